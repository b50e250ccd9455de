// Timing for the benchmarks that compare implementations side by side: each
// is run in rounds that alternate with the others (which one runs first
// alternates too), and the median of the rounds is taken. Times are the
// thread's processor time, which on a machine shared with other work leaves
// out the time the thread waits to run.
#ifndef VUV_BENCH_BENCH_TIMING_H
#define VUV_BENCH_BENCH_TIMING_H

#include <benchmark/benchmark.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <vector>

inline double ThreadMicros() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e6 + double(t.tv_nsec) / 1e3;
}

// Microseconds per run of `runs` runs of fn.
inline double TimeRuns(const std::function<void()>& fn, int runs) {
    const double start = ThreadMicros();
    for (int i = 0; i < runs; ++i) {
        fn();
        benchmark::ClobberMemory();
    }
    return (ThreadMicros() - start) / runs;
}

inline double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// The microseconds per run of each function in each of `rounds` rounds that
// alternate them; a round runs each for about 4 ms. times[i][r]: function i,
// round r.
inline std::vector<std::vector<double>> AlternateRounds(const std::vector<std::function<void()>>& fns, int rounds) {
    std::vector<int> runs;
    for (const auto& fn : fns) {
        fn();  // warm the caches and anything filled on first use
        runs.push_back(std::max(1, int(4000.0 / std::max(TimeRuns(fn, 2), 1.0))));
    }
    std::vector<std::vector<double>> times(fns.size());
    for (int r = 0; r < rounds; ++r)
        for (size_t k = 0; k < fns.size(); ++k) {
            const size_t i = r % 2 ? fns.size() - 1 - k : k;
            times[i].push_back(TimeRuns(fns[i], runs[i]));
        }
    return times;
}

// The median of each function's rounds.
inline std::vector<double> AlternateMedians(const std::vector<std::function<void()>>& fns, int rounds) {
    std::vector<double> medians;
    for (const auto& t : AlternateRounds(fns, rounds))
        medians.push_back(Median(t));
    return medians;
}

// The median over the rounds of the ratio of a's time to b's in the same
// round: the two ran back to back, so a load that comes and goes on the
// machine weighs on both.
inline double MedianRatio(const std::vector<double>& a, const std::vector<double>& b) {
    std::vector<double> r;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i)
        r.push_back(a[i] / b[i]);
    return Median(r);
}

#endif
