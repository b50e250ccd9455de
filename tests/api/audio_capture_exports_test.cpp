// The exported audio capture functions: NULL handles, and one capture per
// family from open to close under the manual clock.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <string>
#include <functional>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

#include "VuvIVIderar2.h"
#include "coreaudio/audioclient.h"
#include "dsound/dsound_buffers.h"
#include "sim/control.h"
#include "sim/devices.h"
#include "mmtimer/mmsystem.h"
#include "tests/hang_guard.h"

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

std::u16string U16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// ffprobe's packet count of the file's first audio stream; -1 when it has none.
int AudioPackets(const std::string& path) {
    const std::string cmd = "ffprobe -v error -count_packets -select_streams a:0 -show_entries "
                            "stream=nb_read_packets -of csv=p=0 '" + path + "' 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return -1;
    int n = -1;
    if (fscanf(p, "%d", &n) != 1) n = -1;
    pclose(p);
    return n;
}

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
    // The library started under the manual clock with one endpoint, "mic".
    static void StartWithMic() {
        sim::AudioEndpoint mic = sim::DefaultEndpoint();
        mic.id = u"id-mic";
        mic.path = u"mic";
        sim::DeclareEndpoint(mic);
        sim::UseManualClock(50000000);
        ASSERT_EQ(QVS_Initialize(), 1);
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
    ASSERT_NO_FATAL_FAILURE(StartWithMic());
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
        ASSERT_TRUE(sim::WaitForSettledThreads());
        for (size_t k = 1; k <= 5; ++k) {
            ASSERT_TRUE(sim::AdvanceAndSettleThreads(kPeriod));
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

// Two recordings of one capture, the newer attached after the older: stopping
// the older leaves the capture feeding the newer (an MP4 track of either
// family, an AVI audio stream).
TEST_F(AudioCaptureExports, StoppingTheOlderRecordingLeavesTheAudioToTheNewer) {
    ASSERT_NO_FATAL_FAILURE(StartWithMic());
    char dirTemplate[] = "/tmp/vuv-exports-XXXXXX";
    ASSERT_NE(mkdtemp(dirTemplate), nullptr);
    const std::string dir = dirTemplate;
    const _AAC_ENCODER_PARAM param = {2, 128000, 30, 0};

    void* wasapi = QVS_OpenAudioCaptureEx(u"mic");
    void* dsound = QVS_OpenAudioCapture3(nullptr);
    ASSERT_NE(wasapi, nullptr);
    ASSERT_NE(dsound, nullptr);
    ASSERT_EQ(QVS_SetAudioCaptureFormat3(dsound, 48000, 2, 480, 10), 1);
    ASSERT_EQ(QVS_OpenAudioAACEncoder(wasapi, &param, nullptr, nullptr), 1);
    ASSERT_EQ(QVS_OpenAudioAACEncoder3(dsound, nullptr, nullptr, nullptr), 1);
    struct Pair {
        std::string older, newer;
        void *a, *b;
    };
    auto mp4 = [&](const char* name, void* audio, bool ds) {
        Pair p{dir + "/" + name + "1.mp4", dir + "/" + name + "2.mp4", nullptr, nullptr};
        auto create = ds ? QVS_CreateMP4MuxerEx3 : QVS_CreateMP4MuxerEx;
        p.a = create(U16(p.older).c_str(), 0, FALSE, nullptr, audio, 0);
        p.b = create(U16(p.newer).c_str(), 0, FALSE, nullptr, audio, 0);
        QVS_StartMP4Muxer(p.a);
        QVS_StartMP4Muxer(p.b);
        QVS_StopMP4Muxer(p.a);
        return p;
    };
    Pair m1 = mp4("wasapi", wasapi, false), m2 = mp4("dsound", dsound, true);
    Pair avi{dir + "/1.avi", dir + "/2.avi", nullptr, nullptr};
    avi.a = QVS_CreateAVIMuxer(U16(avi.older).c_str(), nullptr, wasapi);
    avi.b = QVS_CreateAVIMuxer(U16(avi.newer).c_str(), nullptr, wasapi);
    ASSERT_EQ(QVS_StartAVIMuxer(avi.a), 1);
    ASSERT_EQ(QVS_StartAVIMuxer(avi.b), 1);
    QVS_StopAVIMuxer(avi.a);

    // The device clocks, the capture threads and the two wave-mixer tasks
    // settle after each step.
    ASSERT_EQ(QVS_StartAudioCapture(wasapi), 1);
    ASSERT_EQ(QVS_StartAudioCapture3(dsound), 1);
    ASSERT_TRUE(sim::WaitForSettledThreads());
    ASSERT_TRUE(sim::AdvanceAndSettleThreads(100 * kPeriod, kPeriod));
    QVS_StopAudioCapture(wasapi);
    QVS_StopAudioCapture3(dsound);
    for (Pair* p : {&m1, &m2}) {
        QVS_StopMP4Muxer(p->b);
        QVS_DestroyMP4Muxer(p->a);
        QVS_DestroyMP4Muxer(p->b);
    }
    QVS_StopAVIMuxer(avi.b);
    QVS_DestroyAVIMuxer(avi.a);
    QVS_DestroyAVIMuxer(avi.b);
    QVS_CloseAudioAACEncoder(wasapi);
    QVS_CloseAudioAACEncoder3(dsound);
    QVS_CloseAudioCapture(wasapi);
    QVS_CloseAudioCapture3(dsound);
    if (std::system("command -v ffprobe >/dev/null 2>&1") != 0) GTEST_SKIP() << "ffprobe is not installed";
    for (const Pair* p : {&m1, &m2, &avi}) {
        SCOPED_TRACE(p->newer);
        EXPECT_GE(AudioPackets(p->newer), 20);  // 1 s of AAC frames or 10 ms blocks
        EXPECT_LE(AudioPackets(p->older), 0);
    }
    std::system(("rm -rf '" + dir + "'").c_str());
}

// --- Meter callbacks that call the library or wait for the caller --------------

// The callbacks of one meter test. The PCM callback runs on the capture thread
// and can stall on its next block; the meter callback acts once, on the first
// notification that comes from another thread than the capture's: the
// meter's timer.
struct MeterCallbacks {
    std::atomic<DWORD> captureThread{0};
    std::atomic<bool> stallNext{false};
    std::atomic<bool> acted{false};
    hang_guard::Flag stalled, released, entered, left;
    std::function<void()> onTimer = [] {};
    Blocks blocks;

    static void CALLBACK OnPcm(const BYTE* data, DWORD bytes, void* context) {
        auto* m = static_cast<MeterCallbacks*>(context);
        m->captureThread = GetCurrentThreadId();
        Blocks::OnPcm(data, bytes, &m->blocks);
        if (m->stallNext.exchange(false)) {
            m->stalled.Set();
            m->released.Wait();
        }
    }
    static void CALLBACK OnLevel(short, void* context) {
        auto* m = static_cast<MeterCallbacks*>(context);
        if (GetCurrentThreadId() == m->captureThread || m->acted.exchange(true)) return;
        m->entered.Set();
        m->released.Set();
        m->onTimer();
        m->left.Set();
    }
};

class MeterCallbackTest : public AudioCaptureExports {
protected:
    MeterCallbacks m;
    std::mutex appLock;  // a lock of the application's

    // A DirectSound capture running under the manual clock, its level raised.
    void* StartDSound() {
        sim::UseManualClock(0);
        void* h = QVS_OpenAudioCapture3(nullptr);
        EXPECT_NE(h, nullptr);
        EXPECT_EQ(QVS_SetAudioCaptureFormat3(h, 48000, 2, 480, 10), 1);
        QVS_SetAudioCaptureCallback3(h, MeterCallbacks::OnPcm, &m);
        QVS_SetAudioMeterCallback3(h, MeterCallbacks::OnLevel, &m);
        EXPECT_EQ(QVS_StartAudioCapture3(h), 1);
        EXPECT_TRUE(sim::WaitForSettledThreads());
        for (size_t k = 1; k <= 3; ++k) {
            EXPECT_TRUE(sim::AdvanceAndSettleThreads(kPeriod));
            EXPECT_TRUE(m.blocks.Wait(k)) << k;
        }
        return h;
    }
    // The capture thread stalls in its next block while the clock runs on,
    // so that the meter's timer notifies while a block is on its way to the
    // meter.
    void NotifyWhileABlockIsOnItsWay() {
        m.stallNext = true;
        sim::AdvanceClock(kPeriod);
        hang_guard::MustBeSet("the stalled block", m.stalled);
        sim::AdvanceClock(6 * kPeriod);
        hang_guard::MustBeSet("the timer's notification", m.entered);
    }
};

// The timer's notification stops the capture while the capture thread still
// has a block to give the meter.
TEST_F(MeterCallbackTest, AMeterCallbackMayStopItsCapture) {
    void* h = StartDSound();
    int stopped = -1;
    m.onTimer = [&] { stopped = QVS_StopAudioCapture3(h); };
    NotifyWhileABlockIsOnItsWay();
    hang_guard::MustBeSet("QVS_StopAudioCapture3 from the meter callback", m.left);
    EXPECT_EQ(stopped, 1);
    QVS_CloseAudioCapture3(h);
}

// The timer's notification waits for a lock the application holds while it
// stops, and then closes, the capture.
TEST_F(MeterCallbackTest, StopAndCloseDoNotWaitForAMeterCallbackInFlight) {
    void* h = StartDSound();
    m.onTimer = [&] { std::lock_guard<std::mutex> lock(appLock); };
    appLock.lock();
    NotifyWhileABlockIsOnItsWay();
    int stopped = -1;
    hang_guard::MustReturn("QVS_StopAudioCapture3", [&] { stopped = QVS_StopAudioCapture3(h); });
    EXPECT_EQ(stopped, 1);
    hang_guard::MustReturn("QVS_CloseAudioCapture3", [&] { QVS_CloseAudioCapture3(h); });
    appLock.unlock();
    hang_guard::MustBeSet("the meter callback", m.left);
    EXPECT_TRUE(sim::WaitForActiveTimers(0));
}

// The same for a WASAPI capture closed while its meter's timer notifies.
TEST_F(MeterCallbackTest, WasapiCloseDoesNotWaitForAMeterCallbackInFlight) {
    ASSERT_NO_FATAL_FAILURE(StartWithMic());
    void* h = QVS_OpenAudioCaptureEx(u"mic");
    ASSERT_NE(h, nullptr);
    QVS_SetAudioCaptureCallback(h, MeterCallbacks::OnPcm, &m);
    QVS_SetAudioMeterCallback(h, MeterCallbacks::OnLevel, &m);
    ASSERT_EQ(QVS_StartAudioCapture(h), 1);
    for (size_t k = 1; k <= 3; ++k) {
        sim::AdvanceClock(kPeriod);
        ASSERT_TRUE(m.blocks.Wait(k)) << k;
    }
    EXPECT_EQ(QVS_StopAudioCapture(h), 1);
    m.onTimer = [&] { std::lock_guard<std::mutex> lock(appLock); };
    appLock.lock();
    sim::AdvanceClock(6 * kPeriod);
    hang_guard::MustBeSet("the timer's notification", m.entered);
    hang_guard::MustReturn("QVS_CloseAudioCapture", [&] { QVS_CloseAudioCapture(h); });
    appLock.unlock();
    hang_guard::MustBeSet("the meter callback", m.left);
    EXPECT_TRUE(sim::WaitForActiveTimers(0));
}

// --- Calls from inside a capture's own callbacks, and from two threads --------------

// A data callback that stops and closes its own capture (or sets a
// DirectSound capture's format, which closes it first): each would wait for
// the capture thread it runs on, so it refuses at once and says so.
struct StopsItself {
    void* capture = nullptr;
    bool dsound = false;
    std::atomic<int> blocks{0};
    int stopped = -1;
    int formatted = -1;
    static void CALLBACK OnPcm(const BYTE*, DWORD, void* context) {
        auto* s = static_cast<StopsItself*>(context);
        if (s->blocks++ != 0) return;
        if (s->dsound) {
            s->formatted = QVS_SetAudioCaptureFormat3(s->capture, 16000, 1, 160, 10);  // closes first
            s->stopped = QVS_StopAudioCapture3(s->capture);
            QVS_CloseAudioCapture3(s->capture);
        } else {
            s->stopped = QVS_StopAudioCapture(s->capture);
            QVS_CloseAudioCapture(s->capture);
        }
    }
};

TEST_F(AudioCaptureExports, StopAndCloseFromADataCallbackAreRefused) {
    for (bool dsound : {true, false}) {
        SCOPED_TRACE(dsound ? "DirectSound" : "WASAPI");
        StopsItself s;
        s.dsound = dsound;
        if (dsound) {
            sim::UseManualClock(0);
            s.capture = QVS_OpenAudioCapture3(nullptr);
            ASSERT_EQ(QVS_SetAudioCaptureFormat3(s.capture, 48000, 2, 480, 10), 1);
            QVS_SetAudioCaptureCallback3(s.capture, StopsItself::OnPcm, &s);
            ASSERT_EQ(QVS_StartAudioCapture3(s.capture), 1);
        } else {
            ASSERT_NO_FATAL_FAILURE(StartWithMic());
            s.capture = QVS_OpenAudioCaptureEx(u"mic");
            QVS_SetAudioCaptureCallback(s.capture, StopsItself::OnPcm, &s);
            ASSERT_EQ(QVS_StartAudioCapture(s.capture), 1);
        }
        sim::DebugCapture debug;
        hang_guard::MustReturn("a stop from the data callback", [&] {
            for (int k = 0; k < 3; ++k) {
                sim::AdvanceClock(kPeriod);
                for (int i = 0; i < 1000 && s.blocks < k + 1; ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        EXPECT_GE(s.blocks, 3);  // the capture ran on
        EXPECT_EQ(s.stopped, 0);
        EXPECT_TRUE(debug.Contains("audio capture Stop: called on the object's own callback thread"));
        if (dsound) {
            EXPECT_EQ(s.formatted, 0);
            EXPECT_TRUE(debug.Contains("audio capture format: called on the object's own callback thread"));
        }
        EXPECT_TRUE(debug.Contains(std::string(dsound ? "QVS_CloseAudioCapture3" : "QVS_CloseAudioCapture") +
                                   ": called on the object's own callback thread"));
        if (dsound) {
            EXPECT_EQ(QVS_StopAudioCapture3(s.capture), 1);
            QVS_CloseAudioCapture3(s.capture);
        } else {
            EXPECT_EQ(QVS_StopAudioCapture(s.capture), 1);
            QVS_CloseAudioCapture(s.capture);
        }
        QVS_Uninitialize();
        sim::ResetKernel();
    }
}

// An AAC callback that closes or reopens its own encoder, from a frame of the
// running capture or of the stop's drain: the encoder it runs in goes once
// that delivery is over, its later frames go nowhere, and a reopened encoder
// delivers from its own start.
struct ClosesItsEncoder {
    void* capture = nullptr;
    bool dsound = false;
    bool reopen = false;
    std::atomic<int> actAt{0};        // from this frame of the first encoder on, its callback acts
    std::atomic<DWORD> actOn{0};      // on this thread only, when set
    std::atomic<bool> acted{false};
    std::atomic<int> frames{0};       // to the first encoder's callback
    std::atomic<int> after{0};        // to the reopened encoder's callback
    Blocks blocks;                    // captured
    std::vector<BYTE> kept;           // the frame whose callback acted
    std::mutex mutex;
    std::vector<LONGLONG> times;  // of every frame to the extended callback

    static void CALLBACK OnAac(const BYTE* data, DWORD bytes, void* context) {
        auto* c = static_cast<ClosesItsEncoder*>(context);
        const int n = ++c->frames;
        if (!c->actAt || n < c->actAt || (c->actOn && c->actOn != GetCurrentThreadId()) || c->acted.exchange(true))
            return;
        if (!c->reopen) {
            c->dsound ? QVS_CloseAudioAACEncoder3(c->capture) : QVS_CloseAudioAACEncoder(c->capture);
        } else {
            const _AAC_ENCODER_PARAM param = {2, 128000, 30, 0};
            const int opened = c->dsound ? QVS_OpenAudioAACEncoder3(c->capture, nullptr, OnAacAfter, c)
                                         : QVS_OpenAudioAACEncoder(c->capture, &param, OnAacAfter, c);
            EXPECT_EQ(opened, 1);
        }
        // The frame is lent for the whole call.
        c->kept.assign(data, data + bytes);
    }
    static void CALLBACK OnAacAfter(const BYTE*, DWORD, void* context) { ++static_cast<ClosesItsEncoder*>(context)->after; }
    static void CALLBACK OnAacEx(const BYTE*, DWORD, const _ENCODED_FRAME_INFO* info, DWORD, void* context) {
        auto* c = static_cast<ClosesItsEncoder*>(context);
        std::lock_guard<std::mutex> lock(c->mutex);
        c->times.push_back(info->pts);
    }
    size_t Times() {
        std::lock_guard<std::mutex> lock(mutex);
        return times.size();
    }
};

// Family (DirectSound or WASAPI), reopened or closed, at the stop or while running.
class AacEncoderFromItsOwnCallback : public AudioCaptureExports,
                                     public ::testing::WithParamInterface<std::tuple<bool, bool, bool>> {
protected:
    void TearDown() override {
        if (c.dsound) {
            QVS_CloseAudioAACEncoder3(c.capture);
            QVS_CloseAudioCapture3(c.capture);
        } else {
            QVS_CloseAudioAACEncoder(c.capture);
            QVS_CloseAudioCapture(c.capture);
        }
        AudioCaptureExports::TearDown();
    }
    ClosesItsEncoder c;
};

TEST_P(AacEncoderFromItsOwnCallback, GoesOnceTheDeliveryIsOver) {
    const auto [dsound, reopen, atStop] = GetParam();
    c.dsound = dsound;
    c.reopen = reopen;
    const _AAC_ENCODER_PARAM param = {2, 128000, 30, 0};
    ASSERT_NO_FATAL_FAILURE(StartWithMic());
    if (dsound) {
        c.capture = QVS_OpenAudioCapture3(nullptr);
        ASSERT_EQ(QVS_SetAudioCaptureFormat3(c.capture, 48000, 2, 480, 10), 1);
        QVS_SetAudioCaptureCallback3(c.capture, Blocks::OnPcm, &c.blocks);
        ASSERT_EQ(QVS_OpenAudioAACEncoder3(c.capture, nullptr, ClosesItsEncoder::OnAac, &c), 1);
        QVS_SetAudioAACEncoderCallback3(c.capture, ClosesItsEncoder::OnAacEx, &c);
    } else {
        c.capture = QVS_OpenAudioCaptureEx(u"mic");
        QVS_SetAudioCaptureCallback(c.capture, Blocks::OnPcm, &c.blocks);
        ASSERT_EQ(QVS_OpenAudioAACEncoder(c.capture, &param, ClosesItsEncoder::OnAac, &c), 1);
        QVS_SetAudioAACEncoderCallback(c.capture, ClosesItsEncoder::OnAacEx, &c);
    }
    ASSERT_EQ(dsound ? QVS_StartAudioCapture3(c.capture) : QVS_StartAudioCapture(c.capture), 1);
    ASSERT_TRUE(sim::WaitForSettledThreads());
    // Each period's block captured, and the wave mixer's tick for it: every
    // thread has settled before the clock moves on. (A mixer that lagged the
    // clock left blocks in the jitter buffer at the stop, whose frames came
    // out before the codec's drain: a reopen at the stop then began within
    // the stop's own stream.)
    auto run = [&](int periods) {
        for (int k = 1; k <= periods; ++k) {
            ASSERT_TRUE(sim::AdvanceAndSettleThreads(kPeriod));
            ASSERT_TRUE(c.blocks.Wait(size_t(k))) << k;
        }
    };
    // Polls until done(), for 10 s at most.
    auto eventually = [](auto done) {
        for (int i = 0; i < 10000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return done();
    };
    const int kActAt = 5;
    if (!atStop) c.actAt = kActAt;
    ASSERT_NO_FATAL_FAILURE(run(60));
    ASSERT_TRUE(eventually([&] { return c.frames >= kActAt; })) << c.frames;
    if (!atStop) {
        if (reopen) {
            EXPECT_TRUE(eventually([&] { return c.after > 0; }));
        } else {
            ASSERT_NO_FATAL_FAILURE(run(30));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            EXPECT_EQ(c.frames, kActAt);  // closed: nothing more
        }
    }
    if (atStop) {
        c.actOn = GetCurrentThreadId();  // the first frame of the stop's drain
        c.actAt = 1;
    }
    EXPECT_EQ(dsound ? QVS_StopAudioCapture3(c.capture) : QVS_StopAudioCapture(c.capture), 1);
    EXPECT_TRUE(c.acted);
    // The frame whose callback closed its encoder goes no further; a reopened
    // encoder's frames come from its own start: the times rise by 1920 a
    // frame (48000 Hz), but fall back once where a reopened encoder begins.
    std::lock_guard<std::mutex> lock(c.mutex);
    int restarts = 0;
    for (size_t k = 1; k < c.times.size(); ++k) {
        if (c.times[k] - c.times[k - 1] == 1920) continue;
        EXPECT_LT(c.times[k], c.times[k - 1]) << k;
        ++restarts;
    }
    EXPECT_EQ(restarts, reopen && !atStop ? 1 : 0);
    EXPECT_GE(c.times.size(), size_t(kActAt - 1));
}

INSTANTIATE_TEST_SUITE_P(All, AacEncoderFromItsOwnCallback,
                         ::testing::Combine(::testing::Bool(), ::testing::Bool(), ::testing::Bool()));

// A PCM callback that closes and reopens the AAC encoder every few blocks
// while the capture runs. Each time it first moves the clock on by a period,
// so that the wave mixer's next tick falls due, and holds the capture's lock
// long enough for that tick to be waiting for it (the tick holds the mixer's
// output lock, which the close and the open take).
struct TogglesEncoderFromPcm {
    static constexpr int kEvery = 4;  // blocks
    static constexpr int kActs = 8;
    void* capture = nullptr;
    bool dsound = false;
    std::atomic<int> blocks{0};
    std::atomic<int> acts{0};
    std::atomic<int> opened{0};
    std::atomic<int> frames{0};  // AAC frames of the last encoder opened

    static void CALLBACK OnPcm(const BYTE*, DWORD, void* context) {
        auto* t = static_cast<TogglesEncoderFromPcm*>(context);
        if (++t->blocks % kEvery != 0 || t->acts >= kActs) return;
        sim::AdvanceClock(kPeriod);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // real time
        const _AAC_ENCODER_PARAM param = {2, 128000, 30, 0};
        t->frames = 0;
        if (t->dsound) {
            QVS_CloseAudioAACEncoder3(t->capture);
            t->opened += QVS_OpenAudioAACEncoder3(t->capture, nullptr, OnAac, t);
        } else {
            QVS_CloseAudioAACEncoder(t->capture);
            t->opened += QVS_OpenAudioAACEncoder(t->capture, &param, OnAac, t);
        }
        ++t->acts;
    }
    static void CALLBACK OnAac(const BYTE*, DWORD, void* context) {
        ++static_cast<TogglesEncoderFromPcm*>(context)->frames;
    }
};

TEST_F(AudioCaptureExports, APcmCallbackMayCloseAndReopenTheAacEncoder) {
    ASSERT_NO_FATAL_FAILURE(StartWithMic());
    for (bool dsound : {true, false}) {
        SCOPED_TRACE(dsound ? "DirectSound" : "WASAPI");
        const _AAC_ENCODER_PARAM param = {2, 128000, 30, 0};
        TogglesEncoderFromPcm t;
        t.dsound = dsound;
        if (dsound) {
            t.capture = QVS_OpenAudioCapture3(nullptr);
            ASSERT_EQ(QVS_SetAudioCaptureFormat3(t.capture, 48000, 2, 480, 10), 1);
            QVS_SetAudioCaptureCallback3(t.capture, TogglesEncoderFromPcm::OnPcm, &t);
            ASSERT_EQ(QVS_OpenAudioAACEncoder3(t.capture, nullptr, TogglesEncoderFromPcm::OnAac, &t), 1);
            ASSERT_EQ(QVS_StartAudioCapture3(t.capture), 1);
        } else {
            t.capture = QVS_OpenAudioCaptureEx(u"mic");
            QVS_SetAudioCaptureCallback(t.capture, TogglesEncoderFromPcm::OnPcm, &t);
            ASSERT_EQ(QVS_OpenAudioAACEncoder(t.capture, &param, TogglesEncoderFromPcm::OnAac, &t), 1);
            ASSERT_EQ(QVS_StartAudioCapture(t.capture), 1);
        }
        sim::DebugCapture debug;
        // A capture thread and a mixer tick waiting for each other never settle.
        auto step = [] {
            hang_guard::MustHold("the capture and its wave mixer settling after a clock step",
                                 sim::AdvanceAndSettleThreads(kPeriod));
        };
        for (int k = 0; k < 200 && t.acts < TogglesEncoderFromPcm::kActs; ++k) step();
        for (int k = 0; k < 30; ++k) step();  // the last encoder opened delivers
        EXPECT_EQ(t.acts, TogglesEncoderFromPcm::kActs);
        EXPECT_EQ(t.opened, TogglesEncoderFromPcm::kActs);
        EXPECT_GT(t.frames, 0);
        EXPECT_FALSE(debug.Contains("refused"));
        hang_guard::MustReturn("the stop and close", [&] {
            if (dsound) {
                EXPECT_EQ(QVS_StopAudioCapture3(t.capture), 1);
                QVS_CloseAudioAACEncoder3(t.capture);
                QVS_CloseAudioCapture3(t.capture);
            } else {
                EXPECT_EQ(QVS_StopAudioCapture(t.capture), 1);
                QVS_CloseAudioAACEncoder(t.capture);
                QVS_CloseAudioCapture(t.capture);
            }
        });
    }
}

// A converted-block callback that asks for another format: the converter it
// runs in goes once its delivery is over, what that converter still gives
// goes nowhere, and the following blocks come in the new format.
struct ChangesFormatFromItsBlocks {
    void* capture = nullptr;
    DWORD rate = 0, channels = 0, frames = 0;  // the format asked for from the callback
    std::atomic<int> changed{-1};              // its result
    std::mutex mutex;
    std::vector<DWORD> before, after;  // block sizes, either side of the change

    static void CALLBACK OnBlock(const BYTE*, DWORD bytes, void* context, LONGLONG) {
        auto* c = static_cast<ChangesFormatFromItsBlocks*>(context);
        bool change = false;
        {
            std::lock_guard<std::mutex> lock(c->mutex);
            (c->changed < 0 ? c->before : c->after).push_back(bytes);
            change = c->changed < 0 && c->before.size() == 5;
        }
        if (change) c->changed = QVS_SetAudioCaptureFormat(c->capture, c->rate, c->channels, c->frames);
    }
};

TEST_F(AudioCaptureExports, AConvertedBlockCallbackMayChangeTheFormat) {
    ASSERT_NO_FATAL_FAILURE(StartWithMic());
    struct Case {
        const char* name;
        DWORD rate, channels, frames, bytes;  // the new format and its blocks
    };
    const Case cases[] = {
        {"another converted format", 24000, 2, 240, 240 * 4},
        {"the device's format", 48000, 2, 480, 480 * 4},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        ChangesFormatFromItsBlocks c;
        c.rate = k.rate;
        c.channels = k.channels;
        c.frames = k.frames;
        c.capture = QVS_OpenAudioCaptureEx(u"mic");
        ASSERT_NE(c.capture, nullptr);
        // 16000 Hz mono in blocks of 40 frames: four to each captured block
        // (three to the first, the resampler's delay), so the change comes
        // from the second block of a packet and two more follow it.
        ASSERT_EQ(QVS_SetAudioCaptureFormat(c.capture, 16000, 1, 40), 1);
        QVS_SetAudioCaptureCallbackEx(c.capture, ChangesFormatFromItsBlocks::OnBlock, &c);
        ASSERT_EQ(QVS_StartAudioCapture(c.capture), 1);
        for (int p = 0; p < 10; ++p)
            hang_guard::MustHold("the capture settling after a clock step", sim::AdvanceAndSettleThreads(kPeriod));
        EXPECT_EQ(QVS_StopAudioCapture(c.capture), 1);
        QVS_CloseAudioCapture(c.capture);
        EXPECT_EQ(c.changed, 1);
        EXPECT_EQ(c.before, std::vector<DWORD>(5, 40 * 2));
        EXPECT_GE(c.after.size(), 5u);
        EXPECT_EQ(c.after, std::vector<DWORD>(c.after.size(), k.bytes));
    }
}

// Two threads starting and stopping one capture: each call runs whole,
// after the other (a WASAPI capture starts once per open; its later starts
// fail).
TEST_F(AudioCaptureExports, StartAndStopFromTwoThreadsAtOnce) {
    ASSERT_NO_FATAL_FAILURE(StartWithMic());
    sim::UseRealClock();
    void* dsound = QVS_OpenAudioCapture3(nullptr);
    ASSERT_EQ(QVS_SetAudioCaptureFormat3(dsound, 48000, 2, 480, 10), 1);
    void* wasapi = QVS_OpenAudioCaptureEx(u"mic");
    ASSERT_NE(wasapi, nullptr);
    std::atomic<int> wasapiStarts{0};
    auto churn = [&] {
        for (int i = 0; i < 50; ++i) {
            QVS_StartAudioCapture3(dsound);  // 0 while the other thread's start runs
            EXPECT_EQ(QVS_StopAudioCapture3(dsound), 1);
            wasapiStarts += QVS_StartAudioCapture(wasapi);
            EXPECT_EQ(QVS_StopAudioCapture(wasapi), 1);
        }
    };
    std::thread a(churn), b(churn);
    a.join();
    b.join();
    EXPECT_EQ(wasapiStarts, 1);
    EXPECT_EQ(QVS_StartAudioCapture3(dsound), 1);  // stopped at the end: it starts again
    QVS_CloseAudioCapture3(dsound);
    QVS_CloseAudioCapture(wasapi);
}

}  // namespace
