// Sustained write throughput of the AVI writer with the recorder's settings
// (1920x1080 YUY2 frames), against dd writing the same bytes unbuffered to
// the same folder in the same run (dd oflag=direct, 512 KiB blocks: the
// writer's block size). VUV_BENCH_DIR picks the folder (default /tmp).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "record/avi_writer.h"

namespace {

constexpr int kWidth = 1920, kHeight = 1080, kFrames = 120;
constexpr uint32_t kFrameBytes = kWidth * kHeight * 2;

std::string Folder() {
    const char* d = std::getenv("VUV_BENCH_DIR");
    return d && *d ? d : "/tmp";
}

double WriteAvi(const std::string& path, const std::vector<uint8_t>& frame) {
    auto start = std::chrono::steady_clock::now();
    std::unique_ptr<CAVIWriter> w(CreateAVIWriter());
    w->LimitFirstSegment();
    w->SetIndexLimits(256, 8192);
    w->SetCaptureFile(true);
    w->SetBuffering(0x100000, 0x80000);
    w->SetSegmentInfo(true, nullptr, 261);
    CAVIWriterStream* video = w->CreateVideoStream();
    AVIStreamHeader h{};
    h.fccType = MAKEFOURCC('v', 'i', 'd', 's');
    h.fccHandler = MAKEFOURCC('Y', 'U', 'Y', '2');
    h.dwScale = 1;
    h.dwRate = 30;
    video->SetStreamInfo(h);
    BITMAPINFOHEADER bi{40, kWidth, kHeight, 1, 16, MAKEFOURCC('Y', 'U', 'Y', '2'), kFrameBytes, 0, 0, 0, 0};
    video->SetFormat(&bi, sizeof bi);
    std::u16string wide(path.begin(), path.end());
    w->Init(wide.c_str());
    for (int i = 0; i < kFrames; ++i) video->Write(0x10, frame.data(), kFrameBytes, 1);
    w->Finalize();
    w.reset();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double WriteDd(const std::string& path, const char* blockSize, uint64_t blocks) {
    std::string cmd = "dd if=/dev/zero of='" + path + "' bs=" + blockSize + " count=" + std::to_string(blocks) +
                      " oflag=direct status=none";
    auto start = std::chrono::steady_clock::now();
    int rc = std::system(cmd.c_str());
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return rc == 0 ? seconds : 0;
}

// The machine is shared: each iteration writes both ways in turn, and the
// ratio is taken between the best run of each.
void BM_AviWriterAgainstDd(benchmark::State& state) {
    const std::string avi = Folder() + "/vuv-bench-" + std::to_string(getpid()) + ".avi";
    const std::string raw = Folder() + "/vuv-bench-" + std::to_string(getpid()) + ".dd";
    std::vector<uint8_t> frame(kFrameBytes);
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = uint8_t(i * 7);
    const uint64_t bytes = uint64_t(kFrames) * kFrameBytes;
    double bestAvi = 1e9, bestDd = 1e9;
    for (auto _ : state) {
        double dd = WriteDd(raw, "512K", bytes / (512 * 1024));
        unlink(raw.c_str());
        if (dd > 0) bestDd = std::min(bestDd, dd);
        double s = WriteAvi(avi, frame);
        unlink(avi.c_str());
        bestAvi = std::min(bestAvi, s);
        state.SetIterationTime(s);
    }
    state.SetBytesProcessed(int64_t(bytes) * state.iterations());
    state.counters["avi_MBps"] = bytes / bestAvi / 1e6;
    state.counters["dd_MBps"] = bestDd < 1e9 ? bytes / bestDd / 1e6 : 0;
    state.counters["ratio"] = bestDd < 1e9 ? bestDd / bestAvi : 0;
}
BENCHMARK(BM_AviWriterAgainstDd)->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond);

}  // namespace
