// The MP4 library's costs: writing a recording (against ffmpeg's stream copy of the same stream into
// MP4) and finishing a cut one-hour two-track recording from its journal.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "VuvMP4.h"

namespace {

constexpr int kSamples = 10000;

std::u16string U16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

std::string Dir() {
    static std::string dir = [] {
        char tmpl[] = "/tmp/vuv_bench_mp4_XXXXXX";
        return std::string(mkdtemp(tmpl) ? tmpl : "/tmp");
    }();
    return dir;
}

struct Stream {
    std::vector<uint8_t> sps, pps;
    std::vector<std::vector<uint8_t>> samples;  // length-prefixed slices
    std::vector<bool> idr;
};

// 10,000 frames of H.264 made by ffmpeg, split at start codes into one sample per slice.
const Stream* Input() {
    static Stream* stream = [] {
        auto* s = new Stream;
        std::string es = Dir() + "/in.h264";
        std::string cmd = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=320x240:rate=30 -frames:v " +
                          std::to_string(kSamples) + " -c:v libx264 -preset ultrafast -threads 1 -bf 0 -g 30 '" +
                          es + "' >/dev/null 2>&1";
        if (system(cmd.c_str()) != 0) return s;
        FILE* f = fopen(es.c_str(), "rb");
        std::vector<uint8_t> b;
        uint8_t buf[65536];
        size_t n;
        while (f && (n = fread(buf, 1, sizeof buf, f)) > 0) b.insert(b.end(), buf, buf + n);
        if (f) fclose(f);
        std::vector<size_t> starts;
        for (size_t i = 0; i + 3 <= b.size(); ++i)
            if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) starts.push_back(i + 3);
        for (size_t k = 0; k < starts.size(); ++k) {
            size_t begin = starts[k], end = k + 1 < starts.size() ? starts[k + 1] - 3 : b.size();
            while (end > begin && b[end - 1] == 0) --end;  // the zero of a following 4-byte start code
            int type = b[begin] & 0x1F;
            std::vector<uint8_t> nal(b.begin() + long(begin), b.begin() + long(end));
            if (type == 7) s->sps = nal;
            if (type == 8) s->pps = nal;
            if (type != 1 && type != 5) continue;
            uint32_t len = uint32_t(nal.size());
            std::vector<uint8_t> sample = {uint8_t(len >> 24), uint8_t(len >> 16), uint8_t(len >> 8), uint8_t(len)};
            sample.insert(sample.end(), nal.begin(), nal.end());
            s->samples.push_back(std::move(sample));
            s->idr.push_back(type == 5);
        }
        return s;
    }();
    return stream;
}

double FfmpegCopySeconds() {
    static double seconds = [] {
        std::string cmd = "ffmpeg -nostdin -v error -y -r 30 -i '" + Dir() + "/in.h264' -c copy '" + Dir() +
                          "/ffmpeg.mp4' >/dev/null 2>&1";
        double best = 1e9;
        for (int i = 0; i < 5; ++i) {
            auto t0 = std::chrono::steady_clock::now();
            if (system(cmd.c_str()) != 0) return 0.0;
            best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        }
        return best;
    }();
    return seconds;
}

void BM_WriteSamples(benchmark::State& state) {
    const Stream* in = Input();
    if (in->samples.size() < size_t(kSamples) || in->sps.size() < 4 || in->pps.empty()) {
        state.SkipWithError("ffmpeg could not make the input stream");
        return;
    }
    std::u16string path = U16(Dir() + "/ours.mp4");
    for (auto _ : state) {
        MP4FileHandle h = MP4Create(path.c_str(), nullptr, MP4_CREATE_64BIT_DATA);
        MP4SetTimeScale(h, 1000);
        MP4TrackId t = MP4AddH264VideoTrack(h, 1000, 33, 320, 240, in->sps[1], in->sps[2], in->sps[3], 3);
        MP4AddH264SequenceParameterSet(h, t, in->sps.data(), uint16_t(in->sps.size()));
        MP4AddH264PictureParameterSet(h, t, in->pps.data(), uint16_t(in->pps.size()));
        for (size_t i = 0; i < in->samples.size(); ++i) {
            uint64_t duration = (i + 1) * 1000 / 30 - i * 1000 / 30;
            MP4WriteSample(h, t, in->samples[i].data(), uint32_t(in->samples[i].size()), duration, 0, in->idr[i]);
        }
        MP4Close(h, 0);
    }
    double ffmpeg = FfmpegCopySeconds();
    state.counters["ffmpeg_copy_s"] = ffmpeg;
    state.counters["ratio_vs_ffmpeg"] =
        benchmark::Counter(ffmpeg, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_WriteSamples)->Unit(benchmark::kMillisecond)->UseRealTime();

// A one-hour recording at 30 frames per second and 48 kHz, time scale 1000, cut before its close:
// the cut file (sparse) and its journal.
void MakeCutHour(const std::string& path, const std::vector<uint8_t>& journal, uint64_t dataBytes) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0644);
    const uint8_t head[] = {0, 0, 0, 0x18, 'f', 't', 'y', 'p', 'm', 'p', '4', '2', 0, 0, 0, 0,
                            'm', 'p', '4', '2', 'i', 's', 'o', 'm', 0, 0, 0, 8, 'f', 'r', 'e', 'e',
                            0, 0, 0, 1, 'm', 'd', 'a', 't', 0, 0, 0, 0, 0, 0, 0, 0};
    if (write(fd, head, sizeof head) != ssize_t(sizeof head) || ftruncate(fd, off_t(sizeof head + dataBytes)) != 0)
        abort();
    close(fd);
    FILE* j = fopen((path + ".info").c_str(), "wb");
    fwrite(journal.data(), 1, journal.size(), j);
    fclose(j);
}

void BM_RepairOneHour(benchmark::State& state) {
    std::vector<uint8_t> j = {0x76, 0x05, 0x00, 0x02, 0xD0, 0, 0, 0, 33, 0x03, 0x7F,
                              0, 4, 0x67, 0x4D, 0x40, 0x1F, 0, 2, 0x68, 0xEE,
                              0x61, 0, 0, 0x03, 0xE8, 0, 0, 0, 21, 0x02};
    uint64_t bytes = 0;
    size_t v = 0, a = 0, records = 0;
    const size_t frames = 30 * 3600, aacFrames = 48000 * 3600 / 1024;
    while (v < frames || a < aacFrames) {
        bool video = a >= aacFrames || (v < frames && v * 1000 / 30 <= a * 1024 * 1000 / 48000);
        uint32_t size = video ? (v % 30 == 0 ? 40000 : 6000) : 380;
        j.insert(j.end(), {uint8_t(video ? 2 : 1), uint8_t(size >> 24), uint8_t(size >> 16), uint8_t(size >> 8),
                           uint8_t(size)});
        bytes += size;
        ++(video ? v : a);
        ++records;
    }
    std::string path = Dir() + "/hour.mp4";
    std::u16string p = U16(path), jp = U16(path + ".info");
    // The repair prints its record count: keep it off the benchmark's output.
    fflush(stdout);
    int saved = dup(1), null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    // One repair outside the timing brings the file's pages into the cache, as a recording just cut has.
    MakeCutHour(path, j, bytes);
    MP4Close2(p.c_str(), jp.c_str(), 0);
    for (auto _ : state) {
        state.PauseTiming();
        MakeCutHour(path, j, bytes);
        state.ResumeTiming();
        if (!MP4Close2(p.c_str(), jp.c_str(), 0)) state.SkipWithError("repair failed");
    }
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    close(null);
    state.counters["records"] = double(records);
    unlink(path.c_str());
    unlink((path + ".info").c_str());
}
BENCHMARK(BM_RepairOneHour)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
