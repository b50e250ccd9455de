// Cost of one second of 48 kHz stereo audio through the resampler and the AAC
// encoder. The time per iteration is the cost of one second of audio.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "audio/external_source.h"
#include "encode/aac_encoder.h"

namespace {

// Interleaved stereo with 1000 Hz on the left and 1500 Hz on the right, so the channels differ.
// The peak of 12000 stays well inside the 16-bit range.
std::vector<short> Tone(int rate, int frames) {
    std::vector<short> pcm(size_t(frames) * 2);
    for (int i = 0; i < frames; ++i) {
        pcm[2 * i] = short(12000 * std::sin(2 * M_PI * 1000 * i / rate));
        pcm[2 * i + 1] = short(12000 * std::sin(2 * M_PI * 1500 * i / rate));
    }
    return pcm;
}

// Counts the delivered frames, which gives the benchmark a result to keep alive.
struct Sink : IExternalSourceCallback {
    int64_t frames = 0;
    void OnSourceData(const short*, int n) override { frames += n; }
};

// One second pushed in 10 ms blocks, re-blocked into 1024-frame frames.
void Resample(benchmark::State& state, int inRate, int outRate) {
    CExternalSource source;
    Sink sink;
    source.SetOutputFormat(UINT(outRate), 2, 1024);
    source.SetCallback(&sink);
    if (!source.SetInputFormat(UINT(inRate), 2)) {
        state.SkipWithError("cannot convert");
        return;
    }
    // 480 frames at 48000 and 441 at 44100. Both divide the rate exactly, so 100 pushes cover the
    // second.
    const int block = inRate / 100;
    // Built before the timed loop, so the sine calls do not count.
    std::vector<short> second = Tone(inRate, inRate);
    for (auto _ : state)
        for (int at = 0; at < inRate; at += block) source.Push(second.data() + size_t(at) * 2, block);
    benchmark::DoNotOptimize(sink.frames);
    // An iteration is one second of audio, so iterations per second is the multiple of real time:
    // 5 ms each would show 200.
    state.counters["x realtime"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_Resample48kTo44k1Stereo(benchmark::State& state) { Resample(state, 48000, 44100); }
void BM_Resample44k1To48kStereo(benchmark::State& state) { Resample(state, 44100, 48000); }
// With equal rates no rate change is needed, which leaves the cost of regrouping 480-frame blocks
// into 1024-frame ones as a baseline for the two above.
void BM_Reblock48kStereo(benchmark::State& state) { Resample(state, 48000, 48000); }

void BM_AacEncode48kStereo128k(benchmark::State& state) {
    CAACEncoder enc;
    if (!enc.Open(48000, 2, 128000, 2, 30, 0)) {
        state.SkipWithError("cannot open the codec");
        return;
    }
    // Counted per channel, so a call passes 2 * spc interleaved shorts. The loop takes whole codec
    // frames only: if spc were 1024, it would make 46 calls for 47104 frames.
    const int spc = int(enc.SamplesPerChannel());
    std::vector<short> second = Tone(48000, 48000 + spc);
    // One buffer of the encoder's maximum output size serves every call, each overwriting the
    // last, so no allocation is timed.
    std::vector<BYTE> out(enc.MaxOutputBytes());
    int64_t bytes = 0, time = 0;
    for (auto _ : state)
        for (int at = 0; at + spc <= 48000; at += spc)
            bytes += vuv::faac::faacEncEncode(enc.Handle(), second.data() + size_t(at) * 2, UINT(2 * spc),
                                               out.data(), UINT(out.size()), &time);
    benchmark::DoNotOptimize(bytes);
    state.counters["x realtime"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_Resample48kTo44k1Stereo)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Resample44k1To48kStereo)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Reblock48kStereo)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AacEncode48kStereo128k)->Unit(benchmark::kMillisecond);

}  // namespace
