// CPU time the capture path spends per frame at 1920x1080 YUY2, 60 frames
// per second, beyond the device's own fill: the streaming thread's hand-over
// into the sink renderer, both sample queues, the pacing thread and the frame
// callback. Reported as a fraction of the frame period.
#include <benchmark/benchmark.h>

#include <time.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "VuvIVIderar2.h"
#include "dshow/capture_control.h"
#include "sim/devices.h"

namespace {

constexpr int kWidth = 1920, kHeight = 1080;
constexpr size_t kFrameBytes = size_t(kWidth) * kHeight * 2;
constexpr double kPeriodUs = 1e6 / 60.0;

double ProcessCpuUs() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

// The device's own work per frame: filling the picture with its pattern.
void BM_DeviceFill(benchmark::State& state) {
    std::vector<BYTE> frame(kFrameBytes);
    uint64_t n = 0;
    for (auto _ : state) {
        vuv::sim::FillFramePattern(frame.data(), frame.size(), kWidth * 2, n++);
        benchmark::DoNotOptimize(frame.data());
    }
}
BENCHMARK(BM_DeviceFill)->Unit(benchmark::kMicrosecond);

std::atomic<uint64_t> g_frames{0};
int OnFrame(const BYTE* frame, int, void*, LONGLONG) {
    benchmark::DoNotOptimize(frame[0]);
    ++g_frames;
    return 0;
}

// A steady second of paced capture in real time; the process CPU time per
// delivered frame less the fill time per frame.
void BM_CapturePath(benchmark::State& state) {
    QVS_Initialize();
    std::vector<BYTE> scratch(kFrameBytes);
    const auto fillStart = ProcessCpuUs();
    for (int i = 0; i < 30; ++i) vuv::sim::FillFramePattern(scratch.data(), scratch.size(), kWidth * 2, uint64_t(i));
    const double fillUs = (ProcessCpuUs() - fillStart) / 30;
    const int id = vuv::sim::CameraIds().at(0);
    const std::u16string path = vuv::sim::GetCamera(id)->displayName.value();
    double pathUs = 0;
    uint64_t produced = 0;
    for (auto _ : state) {
        void* h = QVS_OpenVideoCapture(path.c_str());
        QVS_SetVideoCaptureFormat(h, QV_COLOR_FORMAT_YUY2, kWidth, kHeight, 166666);
        QVS_SetVideoCaptureCallbackEx(h, OnFrame, nullptr, FALSE);
        QVS_StartVideoCapture(h);
        // Past the first touches of the sample buffers, measure a steady second.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        g_frames = 0;
        const auto before = vuv::sim::GetCameraStats(id).framesDelivered;
        const double cpu0 = ProcessCpuUs();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const double cpu = ProcessCpuUs() - cpu0;
        produced = vuv::sim::GetCameraStats(id).framesDelivered - before;
        QVS_StopVideoCapture(h);
        QVS_CloseVideoCapture(h);
        pathUs = produced ? cpu / double(produced) - fillUs : 0;
    }
    QVS_Uninitialize();
    state.counters["frames"] = double(produced);
    state.counters["callbacks"] = double(g_frames.load());
    state.counters["fill_us"] = fillUs;
    state.counters["path_us_per_frame"] = pathUs;
    state.counters["fraction_of_period"] = pathUs / kPeriodUs;
}
BENCHMARK(BM_CapturePath)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
