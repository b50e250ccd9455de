// The MP4 library's costs: writing a recording (against ffmpeg's stream copy of the same stream into
// MP4) and finishing a cut one-hour two-track recording from its journal.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "VuvMP4.h"

namespace {

constexpr int kSamples = 10000;

std::u16string U16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

std::string Dir() {
    static char dir[] = "/tmp/vuv_bench_mp4_XXXXXX";
    static bool made = [] {
        if (!mkdtemp(dir)) abort();
        // The files (the cut hour is 834.5 MB) go with the program.
        atexit([] { (void)system((std::string("rm -rf '") + dir + "'").c_str()); });
        return true;
    }();
    (void)made;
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

// A one-hour recording at 30 frames per second and 48 kHz, time scale 1000, cut before its close: 834.5 MB
// of samples (length-prefixed slices behind a Main-profile SPS with B-frame picture order, AAC-sized
// frames), and its journal. Written once; each run cuts it again (mdat size 0, no moov).
struct CutHour {
    std::string path;
    uint64_t cutSize = 0;
    size_t records = 0;
};

const CutHour& MakeCutHour() {
    static CutHour* made = [] {
        auto* h = new CutHour;
        h->path = Dir() + "/hour.mp4";
        std::vector<uint8_t> j = {0x76, 0x05, 0x00, 0x02, 0xD0, 0, 0, 0, 33, 0x03, 0x7F, 0, 25,
                                  0x67, 0x4D, 0x40, 0x1F, 0xEC, 0xA0, 0x28, 0x02, 0xDD, 0x80, 0x88, 0x00, 0x00,
                                  0x03, 0x00, 0x08, 0x00, 0x00, 0x03, 0x01, 0xE0, 0x78, 0xC1, 0x8C, 0xB0,
                                  0, 5, 0x68, 0xEB, 0xE3, 0xCB, 0x20,
                                  0x61, 0, 0, 0x03, 0xE8, 0, 0, 0, 21, 0x02};
        const uint8_t head[] = {0, 0, 0, 0x18, 'f', 't', 'y', 'p', 'm', 'p', '4', '2', 0, 0, 0, 0,
                                'm', 'p', '4', '2', 'i', 's', 'o', 'm', 0, 0, 0, 8, 'f', 'r', 'e', 'e',
                                0, 0, 0, 1, 'm', 'd', 'a', 't', 0, 0, 0, 0, 0, 0, 0, 0};
        FILE* f = fopen(h->path.c_str(), "wb");
        if (!f) return h;
        setvbuf(f, nullptr, _IOFBF, 1 << 20);
        fwrite(head, 1, sizeof head, f);
        uint64_t bytes = sizeof head;
        std::vector<uint8_t> sample(40000, 0x5A);
        size_t v = 0, a = 0;
        const size_t frames = 30 * 3600, aacFrames = 48000 * 3600 / 1024;
        while (v < frames || a < aacFrames) {
            bool video = a >= aacFrames || (v < frames && v * 1000 / 30 <= a * 1024 * 1000 / 48000);
            uint32_t size = video ? (v % 30 == 0 ? 40000 : 6000) : 380;
            if (video) {
                // One slice: an IDR picture every 30 frames, the others P and B pictures.
                const uint32_t len = size - 4;
                const uint8_t nal[] = {uint8_t(len >> 24), uint8_t(len >> 16), uint8_t(len >> 8), uint8_t(len),
                                       uint8_t(v % 30 == 0 ? 0x65 : v % 3 == 1 ? 0x41 : 0x01), 0x88,
                                       uint8_t(0x80 | (v % 30) * 4)};
                std::memcpy(sample.data(), nal, sizeof nal);
            }
            fwrite(sample.data(), 1, size, f);
            j.insert(j.end(), {uint8_t(video ? 2 : 1), uint8_t(size >> 24), uint8_t(size >> 16), uint8_t(size >> 8),
                               uint8_t(size)});
            bytes += size;
            ++(video ? v : a);
            ++h->records;
        }
        fclose(f);
        FILE* jf = fopen((h->path + ".info").c_str(), "wb");
        fwrite(j.data(), 1, j.size(), jf);
        fclose(jf);
        h->cutSize = bytes;
        return h;
    }();
    return *made;
}

// Cuts the recording again and, for a cold run, drops its pages from the cache.
void Recut(const CutHour& h, bool cold) {
    int fd = open(h.path.c_str(), O_RDWR);
    const uint8_t zero[8] = {};
    if (fd < 0 || pwrite(fd, zero, 8, 40) != 8 || ftruncate(fd, off_t(h.cutSize)) != 0 || fdatasync(fd) != 0) abort();
    if (cold) posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    close(fd);
    if (cold) {
        int j = open((h.path + ".info").c_str(), O_RDONLY);
        posix_fadvise(j, 0, 0, POSIX_FADV_DONTNEED);
        close(j);
    }
}

// One sequential read of the whole cut file in 4 MiB blocks, into a page-aligned buffer as cat and dd
// read (off the file's alignment the kernel's copy can take several times as long).
void ReadWhole(const std::string& path) {
    constexpr size_t kBlock = size_t(4) << 20;
    static void* block = [] {
        void* p = nullptr;
        return posix_memalign(&p, 4096, kBlock) == 0 ? p : nullptr;
    }();
    int fd = open(path.c_str(), O_RDONLY);
    while (block && read(fd, block, kBlock) > 0) {
    }
    close(fd);
}

double Seconds(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The repair of the cut hour against one sequential read of the same file, alternating, with the file's
// pages dropped from the cache (cold) or left in it (warm); medians of the runs.
void BM_RepairOneHour(benchmark::State& state) {
    const bool cold = state.range(0) != 0;
    const CutHour& h = MakeCutHour();
    if (!h.cutSize) {
        state.SkipWithError("cannot write the cut recording");
        return;
    }
    std::u16string p = U16(h.path), jp = U16(h.path + ".info");
    std::vector<double> repairs, reads;
    for (auto _ : state) {
        Recut(h, cold);
        if (!cold) ReadWhole(h.path);
        auto t0 = std::chrono::steady_clock::now();
        if (!MP4Close2(p.c_str(), jp.c_str(), 0)) state.SkipWithError("repair failed");
        repairs.push_back(Seconds(t0));
        state.SetIterationTime(repairs.back());

        Recut(h, cold);
        if (!cold) ReadWhole(h.path);
        t0 = std::chrono::steady_clock::now();
        ReadWhole(h.path);
        reads.push_back(Seconds(t0));
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0.0 : v[v.size() / 2];
    };
    const double repair = median(repairs), readOnce = median(reads);
    state.counters["repair_ms"] = repair * 1e3;
    state.counters["read_ms"] = readOnce * 1e3;
    state.counters["repair_per_read"] = readOnce > 0 ? repair / readOnce : 0;
    state.counters["file_MB"] = double(h.cutSize) / 1e6;
    state.counters["records"] = double(h.records);
}
BENCHMARK(BM_RepairOneHour)->ArgName("cold")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(9);

}  // namespace
