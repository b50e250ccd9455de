// The capture module feeding a sink, and capture in real time through the
// exported functions.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "capture_support.h"

namespace {

using namespace capture_test;

class CountingSink : public IVoIPSink {
public:
    void OnData(const void* data, UINT bytes, const void* info, UINT infoBytes) override {
        std::lock_guard<std::mutex> lock(mutex);
        ASSERT_EQ(infoBytes, 24u);
        last = *static_cast<const _VIDEO_FRAME_INFO*>(info);
        numbers.push_back(sim::ReadFramePattern(static_cast<const BYTE*>(data), bytes, last.stride));
        this->bytes += bytes;
    }
    std::mutex mutex;
    std::vector<int64_t> numbers;
    _VIDEO_FRAME_INFO last{};
    UINT bytes = 0;
};

TEST_F(CaptureTest, TheModuleFeedsItsSinkAndCountsWhatItPushed) {
    sim::UseManualClock(1'000'000'000);
    const int id = DefaultCameraId();
    sim::SetCameraStepMode(id, true);
    IDShowCaptureModule* module = nullptr;
    ASSERT_EQ(IDShowCaptureModule::Create(module), 1);
    ASSERT_EQ(module->Open(PathOf(id).c_str()), 1);
    EXPECT_EQ(module->TestFormat(QV_COLOR_FORMAT_RGB24, 640, 480, 333333), 1);
    EXPECT_EQ(module->TestFormat(QV_COLOR_FORMAT_RGB24, 641, 480, 333333), 0);
    ASSERT_EQ(module->SetFormat(QV_COLOR_FORMAT_RGB24, 640, 480, 333333), 1);
    _QV_COLOR_FORMAT f = QV_COLOR_FORMAT_NONE;
    int w = 0;
    ASSERT_EQ(module->GetFormat(&f, &w, nullptr, nullptr), 1);
    EXPECT_EQ(f, QV_COLOR_FORMAT_RGB24);
    EXPECT_EQ(w, 640);
    EXPECT_EQ(module->GetStatistics(nullptr, nullptr), 1);

    // Without a sink the module runs and counts nothing.
    ASSERT_EQ(module->Start(), 1);
    ASSERT_TRUE(sim::WaitForParkedWaiters(1));
    uint64_t delivered = 0;
    Drive(id, 200, 333333, LONGLONG(sim::ClockNow()), &delivered);
    UINT frames = 99, bytes = 99;
    module->GetStatistics(&frames, &bytes);
    EXPECT_EQ(frames, 0u);
    EXPECT_EQ(bytes, 0u);

    CountingSink sink;
    module->SetSink(&sink);
    Drive(id, 300, 333333, LONGLONG(sim::ClockNow()) - LONGLONG(delivered) * 333333, &delivered);
    module->Stop();
    module->GetStatistics(&frames, &bytes);
    EXPECT_GE(frames, 8u);
    EXPECT_EQ(frames, sink.numbers.size());
    EXPECT_EQ(bytes, sink.bytes);
    EXPECT_EQ(bytes, frames * 1920u * 480u);
    EXPECT_EQ(sink.last.stride, 1920u);
    EXPECT_EQ(sink.last.topDown, 0u);
    EXPECT_EQ(sink.last.picture.right, 640);
    for (size_t i = 1; i < sink.numbers.size(); ++i) EXPECT_EQ(sink.numbers[i], sink.numbers[i - 1] + 1);
    // Stop keeps the counters; Start resets them.
    UINT after = 0;
    module->GetStatistics(&after, nullptr);
    EXPECT_EQ(after, frames);
    module->SetSink(nullptr);
    ASSERT_EQ(module->Start(), 1);
    module->GetStatistics(&after, nullptr);
    EXPECT_EQ(after, 0u);
    EXPECT_EQ(module->SetBuffering(FALSE), 1);
    module->Destroy();  // stops and closes
    EXPECT_EQ(sim::GetCameraStats(id).filtersAlive, 0);
    sim::UseRealClock();
}

// Real time: the default camera at 30 frames per second for 2 seconds.
TEST_F(CaptureTest, TwoSecondsAtThirtyFramesPerSecond) {
    ASSERT_EQ(QVS_Initialize(), 1);
    void* h = QVS_OpenVideoCapture(PathOf(DefaultCameraId()).c_str());
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(QVS_SetVideoCaptureFormat(h, QV_COLOR_FORMAT_YUY2, 640, 480, 333333), 1);
    Recorder rec;
    rec.frameBytes = 1280 * 480;
    ASSERT_EQ(QVS_SetVideoCaptureCallbackEx(h, Recorder::Extended, &rec, FALSE), 1);
    LARGE_INTEGER start, stop;
    QueryPerformanceCounter(&start);
    ASSERT_EQ(QVS_StartVideoCapture(h), 1);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    QVS_StopVideoCapture(h);
    QueryPerformanceCounter(&stop);
    QVS_CloseVideoCapture(h);
    const auto frames = rec.Frames();
    // One callback per period once two frames have queued; a busy machine may
    // sleep longer than asked, so the count follows the time that passed.
    const double expected = double(stop.QuadPart - start.QuadPart) / 333333.0 - 1.0;
    EXPECT_GE(frames.size(), 57u);
    EXPECT_NEAR(double(frames.size()), expected, 3.0);
    int outliers = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_GE(frames[i].number, 0) << "torn frame " << i;
        if (i > 0) {
            const LONGLONG step = frames[i].time - frames[i - 1].time;
            if (step < 333333 - 10000 || step > 333333 + 10000) ++outliers;
        }
    }
    // A loaded machine may cost a repeat or a drop now and then; no more.
    EXPECT_LE(outliers, 2);
}

}  // namespace
