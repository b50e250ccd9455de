// The exported audio capture functions: NULL handles, and one capture per
// family from open to close under the manual clock.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "VuvIVIderar2.h"
#include "coreaudio/audioclient.h"
#include "dsound/dsound_buffers.h"
#include "sim/control.h"
#include "sim/devices.h"

namespace sim = vuv::sim;

namespace {

constexpr uint64_t kPeriod = 100000;  // 10 ms

struct Blocks {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<DWORD> sizes;

    static void CALLBACK OnPcm(const BYTE*, DWORD bytes, void* context) {
        auto* b = static_cast<Blocks*>(context);
        std::lock_guard<std::mutex> lock(b->mutex);
        b->sizes.push_back(bytes);
        b->changed.notify_all();
    }
    bool Wait(size_t count) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), [&] { return sizes.size() >= count; });
    }
};

class AudioCaptureExports : public ::testing::Test {
protected:
    void SetUp() override {
        sim::ClearEndpoints();
        vuv::dsound::ClearPlayed();
    }
    void TearDown() override {
        QVS_Uninitialize();
        sim::ResetDevices();
        sim::ResetKernel();
        EXPECT_EQ(vuv::coreaudio::LiveAudioClients(), 0);
        EXPECT_EQ(vuv::dsound::LiveObjects(), 0);  // each capture object released exactly once
    }
};

TEST_F(AudioCaptureExports, NullHandlesDoNothing) {
    const GUID device = {};
    _AAC_ENCODER_PARAM param = {2, 128000, 30, 0};
    Blocks b;
    const std::vector<std::function<int()>> calls = {
        [&] { return QVS_SetAudioCaptureFormat(nullptr, 16000, 1, 160); },
        [&] { return QVS_SetAudioCaptureCallback(nullptr, Blocks::OnPcm, &b); },
        [&] { return QVS_SetAudioCaptureCallbackEx(nullptr, nullptr, &b); },
        [&] { return QVS_StartAudioCapture(nullptr); },
        [&] { return QVS_StopAudioCapture(nullptr); },
        [&] { return QVS_SetAudioWaveFileOutput(nullptr, u"x.wav"); },
        [&] { return QVS_SetAudioMonitor(nullptr, TRUE); },
        [&] { return QVS_SetAudioMonitorEx(nullptr, TRUE, &device); },
        [&] { return QVS_SetAudioMeterCallback(nullptr, nullptr, &b); },
        [&] { return QVS_SetAudioMeterCallbackEx(nullptr, nullptr, &b); },
        [&] { return QVS_OpenAudioAACEncoder(nullptr, &param, Blocks::OnPcm, &b); },
        [&] { return QVS_SetAudioAACEncoderCallback(nullptr, nullptr, &b); },
        [&] { return QVS_OpenAudioCaptureEx(nullptr) ? 1 : 0; },
        [&] { return QVS_OpenAudioCapture() ? 1 : 0; },
        [&] { return QVS_SetAudioCaptureFormat3(nullptr, 48000, 2, 480, 10); },
        [&] { return QVS_SetAudioCaptureCallback3(nullptr, Blocks::OnPcm, &b); },
        [&] { return QVS_StartAudioCapture3(nullptr); },
        [&] { return QVS_StopAudioCapture3(nullptr); },
        [&] { return QVS_SetAudioWaveFileOutput3(nullptr, u"x.wav"); },
        [&] { return QVS_SetAudioMonitor3(nullptr, TRUE); },
        [&] { return QVS_SetAudioMonitor3Ex(nullptr, FALSE, &device); },
        [&] { return QVS_SetAudioMeterCallback3(nullptr, nullptr, &b); },
        [&] { return QVS_SetAudioMeterCallbackEx3(nullptr, nullptr, &b); },
        [&] { return QVS_OpenAudioAACEncoder3(nullptr, nullptr, Blocks::OnPcm, &b); },
        [&] { return QVS_SetAudioAACEncoderCallback3(nullptr, nullptr, &b); },
    };
    for (size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(calls[i](), 0) << "call " << i;
    QVS_CloseAudioCapture(nullptr);
    QVS_CloseAudioAACEncoder(nullptr);
    QVS_CloseAudioCapture3(nullptr);
    QVS_CloseAudioAACEncoder3(nullptr);
    EXPECT_TRUE(b.sizes.empty());
}

// Open by endpoint path, blocks reach the callback, stop, and a second start
// on the same open is refused; a stop before any start leaves nothing behind.
TEST_F(AudioCaptureExports, WasapiCaptureFromOpenToClose) {
    sim::AudioEndpoint mic = sim::DefaultEndpoint();
    mic.id = u"id-mic";
    mic.path = u"mic";
    sim::DeclareEndpoint(mic);
    sim::UseManualClock(50000000);
    ASSERT_EQ(QVS_Initialize(), 1);
    EXPECT_EQ(QVS_OpenAudioCaptureEx(u"unknown"), nullptr);

    void* capture = QVS_OpenAudioCaptureEx(u"mic");
    ASSERT_NE(capture, nullptr);
    EXPECT_EQ(QVS_StopAudioCapture(capture), 1);  // nothing running yet
    Blocks b;
    EXPECT_EQ(QVS_SetAudioCaptureCallback(capture, Blocks::OnPcm, &b), 1);
    ASSERT_EQ(QVS_StartAudioCapture(capture), 1);
    for (size_t k = 1; k <= 5; ++k) {
        sim::AdvanceClock(kPeriod);
        ASSERT_TRUE(b.Wait(k)) << k;
    }
    EXPECT_EQ(QVS_StopAudioCapture(capture), 1);
    {
        std::lock_guard<std::mutex> lock(b.mutex);
        for (DWORD bytes : b.sizes) EXPECT_EQ(bytes, 480u * 4);
    }
    EXPECT_EQ(QVS_StartAudioCapture(capture), 0);  // once per open
    EXPECT_EQ(QVS_StopAudioCapture(capture), 1);
    QVS_CloseAudioCapture(capture);
}

// The default DirectSound device: format, blocks to the callback, stop and
// start again, close.
TEST_F(AudioCaptureExports, DSoundCaptureFromOpenToClose) {
    sim::UseManualClock(0);
    void* capture = QVS_OpenAudioCapture3(nullptr);
    ASSERT_NE(capture, nullptr);
    EXPECT_EQ(QVS_StartAudioCapture3(capture), 0);  // no format yet
    ASSERT_EQ(QVS_SetAudioCaptureFormat3(capture, 48000, 2, 480, 100), 1);  // blocks clamped to 64
    Blocks b;
    EXPECT_EQ(QVS_SetAudioCaptureCallback3(capture, Blocks::OnPcm, &b), 1);
    for (int run = 0; run < 2; ++run) {
        ASSERT_EQ(QVS_StartAudioCapture3(capture), 1);
        const size_t before = b.sizes.size();
        for (size_t k = 1; k <= 5; ++k) {
            ASSERT_TRUE(sim::AdvanceAndSettle(kPeriod, 2));
            ASSERT_TRUE(b.Wait(before + k)) << k;
        }
        EXPECT_EQ(QVS_StopAudioCapture3(capture), 1);
    }
    {
        std::lock_guard<std::mutex> lock(b.mutex);
        for (DWORD bytes : b.sizes) EXPECT_EQ(bytes, 480u * 4);
    }
    QVS_CloseAudioCapture3(capture);
}

}  // namespace
