// The exported video capture functions over the virtual camera: formats,
// start and stop, pacing, stamps, callbacks, zero-copy frames, ProcAmp,
// property pages, interfaces, device information and related sound devices.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "RorUVUvuzuzud.h"
#include "companion_control.h"
#include "capture/dshow_capture.h"
#include "capture/dshow_capture_ex.h"
#include "capture_support.h"
#include "core/color_format.h"
#include "d3d9/d3d9.h"
#include "dshow/dshow.h"
#include "tests/hang_guard.h"

namespace {

using namespace capture_test;

constexpr DWORD kYUY2 = MAKEFOURCC('Y', 'U', 'Y', '2');

sim::Camera RangeCamera() {
    // One capability replaces the default list: 640 x 480 to 1920 x 1080 in steps of 8, with frame
    // durations of 333333 to 666666 units of 100 ns, about 30 down to 15 fps. With nothing else on
    // offer, a refusal can only come from this range.
    sim::Camera c = sim::DefaultCamera();
    sim::VideoCapability cap = sim::MakeVideoCapability(kYUY2, 640, 480, 333333);
    cap.range->minOutputSize = {640, 480};
    cap.range->maxOutputSize = {1920, 1080};
    cap.range->granularityX = 8;
    cap.range->granularityY = 8;
    cap.range->minFrameInterval = 333333;
    cap.range->maxFrameInterval = 666666;
    c.pins[0].capabilities = {cap};
    return c;
}

TEST_F(CaptureTest, TestFormatFollowsTheCapabilityRanges) {
    const int id = OnlyCamera(RangeCamera());
    void* h = QVS_OpenVideoCapture(PathOf(id).c_str());
    ASSERT_NE(h, nullptr);
    // Each refused row breaks one rule. 1281 - 640 = 641 and 721 - 480 = 241 are no multiples of
    // 8; 333332 and 666667 lie one unit outside the duration limits; 632 is on the grid of 8 but
    // below the smallest width; UYVY fits in its numbers but is not the offered format. 1920 x
    // 1080 at 666666 shows that the upper limits are included.
    struct Case {
        _QV_COLOR_FORMAT format;
        int width, height, duration, admitted;
    } cases[] = {
        {QV_COLOR_FORMAT_YUY2, 1280, 720, 333333, 1}, {QV_COLOR_FORMAT_YUY2, 1280, 720, 400000, 1},
        {QV_COLOR_FORMAT_YUY2, 1920, 1080, 666666, 1}, {QV_COLOR_FORMAT_YUY2, 1281, 720, 333333, 0},
        {QV_COLOR_FORMAT_YUY2, 1280, 721, 333333, 0}, {QV_COLOR_FORMAT_YUY2, 1280, 720, 333332, 0},
        {QV_COLOR_FORMAT_YUY2, 1280, 720, 666667, 0}, {QV_COLOR_FORMAT_YUY2, 632, 480, 333333, 0},
        {QV_COLOR_FORMAT_UYVY, 1280, 720, 333333, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(QVS_TestVideoCaptureFormat(h, c.format, c.width, c.height, c.duration), c.admitted)
            << c.width << "x" << c.height << " @" << c.duration;
    // Setting a format changes the pin; a refused one keeps the previous format.
    ASSERT_EQ(QVS_SetVideoCaptureFormat(h, QV_COLOR_FORMAT_YUY2, 1280, 720, 400000), 1);
    EXPECT_EQ(QVS_SetVideoCaptureFormat(h, QV_COLOR_FORMAT_YUY2, 1281, 720, 400000), 0);
    _QV_COLOR_FORMAT f = QV_COLOR_FORMAT_NONE;
    int w = 0, hh = 0, d = 0;
    ASSERT_EQ(QVS_GetVideoCaptureFormat(h, &f, &w, &hh, &d), 1);
    EXPECT_EQ(f, QV_COLOR_FORMAT_YUY2);
    EXPECT_EQ(w, 1280);
    EXPECT_EQ(hh, 720);
    EXPECT_EQ(d, 400000);
    EXPECT_EQ(QVS_GetVideoCaptureFormat(h, nullptr, nullptr, nullptr, nullptr), 1);
    QVS_CloseVideoCapture(h);
}

// Capabilities read from the pin's own media types: a pin without
// IAMStreamConfig, or one whose capability records cannot be read. Only its
// own types are admitted, the chosen one is what the pin's format reads as,
// and the frames come in it.
TEST_F(CaptureTest, APinsOwnTypesAdmitOnlyThemselvesAndSetThePinsFormat) {
    for (bool streamConfig : {false, true}) {
        SCOPED_TRACE(streamConfig ? "records unreadable" : "no IAMStreamConfig");
        sim::Camera c = sim::DefaultCamera();
        c.pins[0].hasStreamConfig = streamConfig;
        const int id = OnlyCamera(c);
        // Armed before the open, because the open already reads the capabilities and fails when it
        // finds none; the single failure sends it to the pin's own types.
        if (streamConfig) sim::ArmFault("IAMStreamConfig.GetNumberOfCapabilities", 1);
        void* h = QVS_OpenVideoCapture(PathOf(id).c_str());
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(QVS_TestVideoCaptureFormat(h, QV_COLOR_FORMAT_NV12, 1280, 720, 166666), 1);
        // 712 is one step of 8 below 720, and 200000 is just another duration. A range could admit
        // both, but a single media type describes one size and one rate.
        EXPECT_EQ(QVS_TestVideoCaptureFormat(h, QV_COLOR_FORMAT_NV12, 1280, 720, 200000), 0);
        EXPECT_EQ(QVS_TestVideoCaptureFormat(h, QV_COLOR_FORMAT_NV12, 1280, 712, 166666), 0);
        ASSERT_EQ(QVS_SetVideoCaptureFormat(h, QV_COLOR_FORMAT_NV12, 1280, 720, 166666), 1);
        // The chosen format is what the pin's format reads as; the graph connects with it.
        int w = 0, d = 0;
        _QV_COLOR_FORMAT f = QV_COLOR_FORMAT_NONE;
        ASSERT_EQ(QVS_GetVideoCaptureFormat(h, &f, &w, nullptr, &d), 1);
        EXPECT_EQ(f, QV_COLOR_FORMAT_NV12);
        EXPECT_EQ(w, 1280);
        EXPECT_EQ(d, 166666);
        sim::SetCameraStepMode(id, true);
        Recorder rec;
        // NV12 takes 12 bits per pixel: 1280 x 720 x 3 / 2 = 1382400 bytes. The recorder reads the
        // pattern over this length, so it has to match the chosen format.
        rec.frameBytes = 1280 * 720 * 3 / 2;
        QVS_SetVideoCaptureCallbackEx(h, Recorder::Extended, &rec, TRUE);
        ASSERT_EQ(QVS_StartVideoCapture(h), 1);
        EXPECT_EQ(sim::DeliverFrames(id, 2), 2);
        QVS_StopVideoCapture(h);
        const auto frames = rec.Frames();
        ASSERT_EQ(frames.size(), 2u);
        EXPECT_EQ(frames[1].number, 1);  // a whole frame of the chosen format
        EXPECT_EQ(frames[1].stride, 1280);
        QVS_CloseVideoCapture(h);
    }
}

TEST_F(CaptureTest, OpenRefusesWhatItCannotUseAndLeavesNothingBehind) {
    sim::Camera noProcAmp = sim::DefaultCamera();
    noProcAmp.hasProcAmp = false;
    noProcAmp.displayName = u"@device:pnp:no-procamp";
    sim::Camera noCaps = sim::DefaultCamera();
    noCaps.pins[0].capabilities.clear();
    noCaps.displayName = u"@device:pnp:no-caps";
    sim::Camera noPin = sim::DefaultCamera();
    noPin.pins.clear();
    noPin.displayName = u"@device:pnp:no-pin";
    sim::Camera noBind = sim::DefaultCamera();
    noBind.failBindToObject = true;
    noBind.displayName = u"@device:pnp:no-bind";
    sim::Camera otherCategory = sim::DefaultCamera();
    otherCategory.pins[0].category = sim::PinCategory::None;
    otherCategory.displayName = u"@device:pnp:no-category";
    const int ids[] = {sim::DeclareCamera(noProcAmp), sim::DeclareCamera(noCaps), sim::DeclareCamera(noPin),
                       sim::DeclareCamera(noBind)};
    for (int id : ids) {
        EXPECT_EQ(QVS_OpenVideoCapture(PathOf(id).c_str()), nullptr);
        // A refused open has to release the filter it may already have created; a count above 0
        // would mean a leaked reference.
        EXPECT_EQ(sim::GetCameraStats(id).filtersAlive, 0);
    }
    EXPECT_EQ(QVS_OpenVideoCapture(u"@device:pnp:nothing-there"), nullptr);
    EXPECT_EQ(QVS_OpenVideoCapture(nullptr), nullptr);
    // A capture pin without the capture category is found by the second search.
    const int fallback = sim::DeclareCamera(otherCategory);
    void* h = QVS_OpenVideoCapture(PathOf(fallback).c_str());
    EXPECT_NE(h, nullptr);
    QVS_CloseVideoCapture(h);
    EXPECT_EQ(sim::GetCameraStats(fallback).filtersAlive, 0);
}

TEST_F(CaptureTest, StartNeedsAFormatWithAFrameDuration) {
    sim::Camera c = sim::DefaultCamera();
    c.pins[0].capabilities[0].range->minFrameInterval = 0;  // admits a duration of 0
    const int id = OnlyCamera(c);
    void* h = QVS_OpenVideoCapture(PathOf(id).c_str());
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(QVS_StartVideoCapture(h), 0);
    EXPECT_EQ(QVS_IsVideoCaptureStarted(h), 0);
    // The capability admits a duration of 0, so this refusal comes from the capture's own check
    // and not from the range. The Start after it still has no usable format.
    EXPECT_EQ(QVS_SetVideoCaptureFormat(h, QV_COLOR_FORMAT_YUY2, 640, 480, 0), 0);
    EXPECT_EQ(QVS_StartVideoCapture(h), 0);
    ASSERT_EQ(QVS_SetVideoCaptureFormat(h, QV_COLOR_FORMAT_YUY2, 640, 480, 333333), 1);
    EXPECT_EQ(QVS_StartVideoCapture(h), 1);
    // Start on a running capture and Stop on a stopped one both return 1 and leave the state as it
    // is; StartAndStopFromTwoThreadsAtOnce depends on this.
    EXPECT_EQ(QVS_StartVideoCapture(h), 1);
    EXPECT_EQ(QVS_IsVideoCaptureStarted(h), 1);
    EXPECT_EQ(QVS_StopVideoCapture(h), 1);
    EXPECT_EQ(QVS_StopVideoCapture(h), 1);
    EXPECT_EQ(QVS_IsVideoCaptureStarted(h), 0);
    QVS_CloseVideoCapture(h);
}

TEST_F(CaptureTest, ConnectionIsTriedTwiceAndAFailedStartLeavesThePinsFree) {
    const int id = DefaultCameraId();
    void* h = QVS_OpenVideoCapture(PathOf(id).c_str());
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(QVS_SetVideoCaptureFormat(h, QV_COLOR_FORMAT_YUY2, 640, 480, 333333), 1);
    // The count says how many calls fail. With 1 the second attempt connects and Start succeeds;
    // with 2 both attempts are used up and Start returns 0. The Run fault then lets the connection
    // succeed and fails the step after it.
    sim::ArmFault("CaptureFilter.Connect", 1);
    EXPECT_EQ(QVS_StartVideoCapture(h), 1);
    QVS_StopVideoCapture(h);
    sim::ArmFault("CaptureFilter.Connect", 2);
    EXPECT_EQ(QVS_StartVideoCapture(h), 0);
    sim::ArmFault("CaptureFilter.Run", 1);
    EXPECT_EQ(QVS_StartVideoCapture(h), 0);
    EXPECT_EQ(sim::GetCameraStats(id).runningFilters, 0);
    // The pins were disconnected: the next start connects again.
    const int before = sim::GetCameraStats(id).connections;
    EXPECT_EQ(QVS_StartVideoCapture(h), 1);
    EXPECT_EQ(sim::GetCameraStats(id).connections, before + 1);
    QVS_StopVideoCapture(h);
    QVS_CloseVideoCapture(h);
}

TEST_F(CaptureTest, AnAllocatorRequestTheSinkRefusesFailsTheStart) {
    const int id = DefaultCameraId();
    void* h = QVS_OpenVideoCapture(PathOf(id).c_str());
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(QVS_SetVideoCaptureFormat(h, QV_COLOR_FORMAT_YUY2, 640, 480, 333333), 1);
    // The fields are buffer count, size, alignment and prefix. Alignment 4 and prefix 16 are
    // refused by the sink's allocator and turn into a Start that returns 0. Asking for 20 buffers
    // is no obstacle, since the sink makes eight whatever the count.
    sim::SetCameraAllocatorRequest(id, ALLOCATOR_PROPERTIES{4, 0, 4, 0});
    EXPECT_EQ(QVS_StartVideoCapture(h), 0);
    sim::SetCameraAllocatorRequest(id, ALLOCATOR_PROPERTIES{4, 0, 1, 16});
    EXPECT_EQ(QVS_StartVideoCapture(h), 0);
    sim::SetCameraAllocatorRequest(id, ALLOCATOR_PROPERTIES{20, 0, 1, 0});
    EXPECT_EQ(QVS_StartVideoCapture(h), 1);
    QVS_CloseVideoCapture(h);  // closing a started capture stops it first
}

// Every colour format the default camera offers arrives with the stride and
// line order of its format, and the frame pattern whole.
TEST_F(CaptureTest, EveryFormatArrivesWithItsStrideLineOrderAndAWholePicture) {
    const int id = DefaultCameraId();
    sim::SetCameraStepMode(id, true);
    const _QV_COLOR_FORMAT formats[] = {QV_COLOR_FORMAT_YUY2, QV_COLOR_FORMAT_UYVY, QV_COLOR_FORMAT_NV12,
                                        QV_COLOR_FORMAT_I420, QV_COLOR_FORMAT_RGB24, QV_COLOR_FORMAT_RGB32};
    void* h = QVS_OpenVideoCapture(PathOf(id).c_str());
    ASSERT_NE(h, nullptr);
    for (_QV_COLOR_FORMAT f : formats) {
        ASSERT_EQ(QVS_SetVideoCaptureFormat(h, f, 1280, 720, 333333), 1) << f;
        // The recorder lives for one pass of the loop. The capture is stopped before it goes out
        // of scope, and the next pass installs its own recorder before starting, so no callback
        // reaches a destroyed one.
        Recorder rec;
        rec.frameBytes = ColorFormatFrameBytes(f, 1280, 720);
        QVS_SetVideoCaptureCallbackEx(h, Recorder::Extended, &rec, TRUE);
        ASSERT_EQ(QVS_StartVideoCapture(h), 1);
        EXPECT_EQ(sim::DeliverFrames(id, 3), 3);
        const _VIDEO_FRAME_INFO* info = nullptr;
        UINT infoBytes = 0;
        // The handle is a void pointer to a CDShowCaptureEx, so it has to be cast to exactly that
        // class first. The second cast then adjusts the address to the base class; going from void
        // straight to IVoIPSourceEx could give a wrong pointer.
        auto* source = static_cast<IVoIPSourceEx*>(static_cast<CDShowCaptureEx*>(h));
        EXPECT_EQ(source->LockFrame(nullptr, nullptr, &info, &infoBytes), nullptr);  // direct: the queues stay empty
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(infoBytes, 24u);
        EXPECT_EQ(info->stride, ColorFormatStride(f, 1280));
        // The expected line order follows the order of the enum: values from QV_COLOR_FORMAT_YUY2
        // up are top-down, lower ones bottom-up. An enumerator inserted on the wrong side of YUY2
        // would break this check.
        EXPECT_EQ(info->topDown, f >= QV_COLOR_FORMAT_YUY2 ? 1u : 0u);
        EXPECT_EQ(info->picture.right, 1280);
        EXPECT_EQ(info->picture.bottom, 720);
        QVS_StopVideoCapture(h);
        const auto frames = rec.Frames();
        ASSERT_EQ(frames.size(), 3u) << f;
        for (size_t i = 0; i < frames.size(); ++i) {
            EXPECT_EQ(frames[i].number, int64_t(i)) << "format " << f;
            EXPECT_EQ(frames[i].stride, int(ColorFormatStride(f, 1280)));
            EXPECT_EQ(frames[i].thread, sim::GetCameraStats(id).streamingThreadId);
        }
    }
    QVS_CloseVideoCapture(h);
}

// Paced delivery under the manual clock: a camera at the paced rate gives
// every frame once; a faster one is dropped to the pace, a slower one repeated
// with the same stamp.
TEST_F(CaptureTest, PacingDropsAndRepeatsToTheFrameRate) {
    struct Case {
        LONGLONG deviceInterval;
        const char* name;
    } cases[] = {{333333, "same rate"}, {166666, "60 fps device"}, {666666, "15 fps device"}};
    for (const Case& c : cases) {
        sim::ResetDevices();
        // The clock has to be set before QVS_Initialize, which takes the library's time origin
        // from it; the last check of the loop subtracts the same 5,000,000,000.
        sim::UseManualClock(5'000'000'000);
        ASSERT_EQ(QVS_Initialize(), 1);
        const int id = DefaultCameraId();
        // Only the device's own rate changes. The format set below stays at 333333, so the capture
        // paces at 30 fps whatever the camera delivers.
        sim::UpdateCamera(id, [&](sim::Camera& cam) { cam.frameInterval = c.deviceInterval; });
        sim::SetCameraStepMode(id, true);
        void* h = QVS_OpenVideoCapture(PathOf(id).c_str());
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(QVS_SetVideoCaptureFormat(h, QV_COLOR_FORMAT_YUY2, 640, 480, 333333), 1);
        Recorder rec;
        rec.frameBytes = 1280 * 480;
        QVS_SetVideoCaptureCallbackEx(h, Recorder::Extended, &rec, FALSE);
        ASSERT_EQ(QVS_StartVideoCapture(h), 1);
        // The pacing thread must be waiting on the clock before the start time is read and the
        // clock moves; otherwise it could miss the first steps and the counts would vary from run
        // to run.
        ASSERT_TRUE(sim::WaitForParkedWaiters(1));
        const LONGLONG start = LONGLONG(sim::ClockNow());
        uint64_t delivered = 0;
        // 1000 ms are 10,000,000 units. Frames fall due at 0, 1, 2 and further multiples of the
        // interval, so the camera delivers 31 frames at 333333, 61 at 166666 and 16 at 666666.
        Drive(id, 1000, c.deviceInterval, start, &delivered);
        QVS_StopVideoCapture(h);
        QVS_CloseVideoCapture(h);
        QVS_Uninitialize();
        sim::UseRealClock();

        const auto frames = rec.Frames();
        // One callback per period from the second period on (two frames queue first).
        ASSERT_GE(frames.size(), 27u) << c.name;
        ASSERT_LE(frames.size(), 30u) << c.name;
        std::set<int64_t> numbers;
        for (size_t i = 0; i < frames.size(); ++i) {
            ASSERT_GE(frames[i].number, 0) << c.name << ": torn frame " << i;
            numbers.insert(frames[i].number);
            // A frame's stamp follows the device clock from the first frame on.
            EXPECT_EQ(frames[i].time - frames[0].time, (frames[i].number - frames[0].number) * c.deviceInterval)
                << c.name;
            if (i == 0) continue;
            const int64_t step = frames[i].number - frames[i - 1].number;
            // The step between callbacks shows what the pacing did: 1 is the next frame, 0 a
            // repeat, above 1 a drop. At equal rates neither drops nor repeats are allowed.
            if (c.deviceInterval == 333333) {
                EXPECT_EQ(step, 1) << c.name << " at " << i;
            } else if (c.deviceInterval == 166666) {
                EXPECT_GE(step, 1) << c.name;
            } else {
                EXPECT_LE(step, 1) << c.name;
            }
            EXPECT_GE(step, 0) << c.name;
        }
        if (c.deviceInterval == 166666) {
            // About 30 callbacks share 61 frames numbered 0 to 60, so the last number has to run
            // well ahead of the callback count.
            EXPECT_GT(frames.back().number, int64_t(frames.size()) + 10) << c.name;
        } else if (c.deviceInterval == 666666) {
            // At most 16 different frames serve 27 or more callbacks. With 27 the limit is 18, so
            // frames have to repeat.
            EXPECT_LT(numbers.size(), frames.size() * 2 / 3) << c.name;
        }
        // The first frame is stamped by the performance counter against the library origin.
        EXPECT_EQ(frames[0].time, frames[0].counter - 5'000'000'000) << c.name;
    }
}

// Stop and close from inside a frame callback would wait for the thread the
// callback runs on (the pacing thread, or the device's streaming thread with
// direct delivery): they refuse at once, say so on the debugger output, and
// the capture runs on.
TEST_F(CaptureTest, StopAndCloseFromAFrameCallbackAreRefused) {
    struct Inside {
        void* capture = nullptr;
        std::atomic<int> frames{0};
        // -1 means that the callback never tried; a refused stop returns 0, so the two cases stay
        // apart.
        int stopped = -1;
        static int OnFrame(const BYTE*, int, void* self, LONGLONG) {
            auto* in = static_cast<Inside*>(self);
            // Only the first frame tries to stop and close. Later frames just count, and their
            // arrival shows that the capture is still running and the handle still valid.
            if (in->frames++ == 0) {
                in->stopped = QVS_StopVideoCapture(in->capture);
                QVS_CloseVideoCapture(in->capture);
            }
            return 0;
        }
    };
    for (BOOL direct : {FALSE, TRUE}) {
        SCOPED_TRACE(direct ? "direct" : "paced");
        sim::UseManualClock(1'000'000);
        const int id = DefaultCameraId();
        Inside in;
        in.capture = OpenStepped(id);
        QVS_SetVideoCaptureCallbackEx(in.capture, Inside::OnFrame, &in, direct);
        sim::DebugCapture debug;
        ASSERT_EQ(QVS_StartVideoCapture(in.capture), 1);
        // A stop that waited for its own thread would block forever, so the calls run under a
        // guard that expects them to return.
        hang_guard::MustReturn("a stop from the frame callback", [&] {
            EXPECT_EQ(sim::DeliverFrames(id, 3), 3);
            // Direct callbacks have already run inside DeliverFrames. Paced ones come only as the
            // clock moves, so it is advanced by four periods of 333333, enough for the two frames
            // expected below.
            if (!direct) {
                EXPECT_TRUE(sim::AdvanceAndSettle(4 * 333333, 1, 333333));
            }
        });
        EXPECT_GE(in.frames, 2);
        EXPECT_EQ(in.stopped, 0);
        EXPECT_EQ(QVS_IsVideoCaptureStarted(in.capture), 1);
        EXPECT_TRUE(debug.Contains("video capture Stop: called on the object's own callback thread"));
        EXPECT_TRUE(debug.Contains("QVS_CloseVideoCapture: called on the object's own callback thread"));
        EXPECT_EQ(QVS_StopVideoCapture(in.capture), 1);
        QVS_CloseVideoCapture(in.capture);
        sim::ResetKernel();
    }
}

// Two threads starting and stopping one capture: each call runs whole,
// after the other.
TEST_F(CaptureTest, StartAndStopFromTwoThreadsAtOnce) {
    const int id = DefaultCameraId();
    void* h = OpenStepped(id);
    Recorder rec;
    rec.frameBytes = 1280 * 480;
    QVS_SetVideoCaptureCallback(h, Recorder::Plain, &rec);
    // Each call returns 1 whether or not it changes the state, so the interleaving does not
    // matter. Each thread ends with a Stop and nobody starts after the later of the two, so the
    // capture is stopped at the end whichever thread finishes last.
    auto churn = [h] {
        for (int i = 0; i < 50; ++i) {
            EXPECT_EQ(QVS_StartVideoCapture(h), 1);
            EXPECT_EQ(QVS_StopVideoCapture(h), 1);
        }
    };
    std::thread a(churn), b(churn);
    a.join();
    b.join();
    EXPECT_EQ(QVS_IsVideoCaptureStarted(h), 0);
    EXPECT_EQ(sim::GetCameraStats(id).runningFilters, 0);
    QVS_CloseVideoCapture(h);
}

// The frames of the second queue, without copying, oldest first; the last
// one again while the queue waits.
TEST_F(CaptureTest, LockFrameHandsOutTheOldestQueuedFrame) {
    const int id = DefaultCameraId();
    sim::SetCameraStepMode(id, true);
    auto* capture = static_cast<CDShowCaptureEx*>(QVS_OpenVideoCapture(PathOf(id).c_str()));
    ASSERT_NE(capture, nullptr);
    ASSERT_EQ(QVS_SetVideoCaptureFormat(capture, QV_COLOR_FORMAT_YUY2, 640, 480, 333333), 1);
    ASSERT_EQ(QVS_StartVideoCapture(capture), 1);
    IVoIPSourceEx* source = capture;
    const BYTE* data = nullptr;
    UINT bytes = 0;
    const _VIDEO_FRAME_INFO* info = nullptr;
    UINT infoBytes = 0;
    EXPECT_EQ(source->LockFrame(&data, &bytes, &info, &infoBytes), nullptr);
    EXPECT_EQ(infoBytes, 24u);
    ASSERT_EQ(sim::DeliverFrames(id, 3), 3);
    std::vector<int64_t> seen;
    std::vector<void*> held;
    std::vector<const BYTE*> pictures;
    // Frames 0, 1 and 2 are queued. The fourth call finds the queue empty and returns 2 again, as
    // a further hold on the same buffer.
    for (int i = 0; i < 4; ++i) {
        void* frame = source->LockFrame(&data, &bytes, &info, &infoBytes);
        ASSERT_NE(frame, nullptr);
        EXPECT_EQ(bytes, 1280u * 480u);
        seen.push_back(sim::ReadFramePattern(data, bytes, info->stride));
        held.push_back(frame);
        pictures.push_back(data);
    }
    EXPECT_EQ(seen, (std::vector<int64_t>{0, 1, 2, 2}));
    // Held frames stay unchanged while the camera goes on (8 buffers: 3 held, 5 free).
    ASSERT_EQ(sim::DeliverFrames(id, 5), 5);
    for (size_t i = 0; i < held.size(); ++i)
        EXPECT_EQ(sim::ReadFramePattern(pictures[i], 1280 * 480, 1280), seen[i]);
    void* next = source->LockFrame(&data, &bytes, &info, &infoBytes);
    EXPECT_EQ(sim::ReadFramePattern(data, bytes, 1280), 4);  // 3 was pushed out of the full queue
    source->UnlockFrame(next);
    // Each LockFrame needs its own UnlockFrame, including the repeated one, though two of the
    // holds share a buffer.
    for (void* f : held) source->UnlockFrame(f);
    QVS_StopVideoCapture(capture);
    QVS_CloseVideoCapture(capture);
}

// A frame taken with LockFrame and held across a stop keeps a buffer of the
// device's allocator: the next start fails, saying why on the debugger
// output, until the frame is given back; then the capture starts again.
TEST_F(CaptureTest, AFrameHeldAcrossAStopDelaysTheNextStartUntilItIsGivenBack) {
    const int id = DefaultCameraId();
    void* h = OpenStepped(id);
    IVoIPSourceEx* source = static_cast<CDShowCaptureEx*>(h);
    ASSERT_EQ(QVS_StartVideoCapture(h), 1);
    // Two frames are needed, since the queue hands out nothing until two are waiting.
    ASSERT_EQ(sim::DeliverFrames(id, 2), 2);
    const BYTE* data = nullptr;
    UINT bytes = 0, infoBytes = 0;
    const _VIDEO_FRAME_INFO* info = nullptr;
    void* held = source->LockFrame(&data, &bytes, &info, &infoBytes);
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(QVS_StopVideoCapture(h), 1);
    {
        sim::DebugCapture debug;
        EXPECT_EQ(QVS_StartVideoCapture(h), 0);
        EXPECT_TRUE(debug.Contains("a frame taken with LockFrame has not been given back")) << debug.Text();
        EXPECT_EQ(QVS_IsVideoCaptureStarted(h), 0);
    }
    source->UnlockFrame(held);
    ASSERT_EQ(QVS_StartVideoCapture(h), 1);
    ASSERT_EQ(sim::DeliverFrames(id, 2), 2);
    held = source->LockFrame(&data, &bytes, &info, &infoBytes);
    ASSERT_NE(held, nullptr);
    // Frame 1 of the first run was still queued at the stop. Reading 0 here shows that it was
    // dropped and that the numbering started again with the new run.
    EXPECT_EQ(sim::ReadFramePattern(data, bytes, info->stride), 0);  // the new run's first frame
    source->UnlockFrame(held);
    EXPECT_EQ(QVS_StopVideoCapture(h), 1);
    QVS_CloseVideoCapture(h);
}

// Samples shorter than a frame of the chosen format are never handed on.
TEST_F(CaptureTest, ShortSamplesAreNotDelivered) {
    const int id = DefaultCameraId();
    sim::SetCameraStepMode(id, true);
    sim::SetCameraFrameHook(id, [](sim::FrameEdit& e) {
        // Frame 1 comes empty and frame 2 one line short: 1280 x 479 = 613120 bytes of the 614400
        // that YUY2 needs at 640 x 480.
        if (e.frameNumber == 1) e.actualLength = 0;
        if (e.frameNumber == 2) e.actualLength = 1280 * 479;
    });
    void* h = QVS_OpenVideoCapture(PathOf(id).c_str());
    ASSERT_EQ(QVS_SetVideoCaptureFormat(h, QV_COLOR_FORMAT_YUY2, 640, 480, 333333), 1);
    Recorder rec;
    rec.frameBytes = 1280 * 480;
    QVS_SetVideoCaptureCallbackEx(h, Recorder::Extended, &rec, TRUE);
    ASSERT_EQ(QVS_StartVideoCapture(h), 1);
    ASSERT_EQ(sim::DeliverFrames(id, 4), 4);
    QVS_StopVideoCapture(h);
    const auto frames = rec.Frames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].number, 0);
    EXPECT_EQ(frames[1].number, 3);
    QVS_CloseVideoCapture(h);
}

TEST_F(CaptureTest, StampsFollowTheSampleTimesAndCallbacksRunInOrder) {
    sim::UseManualClock(1'000'000);
    ASSERT_EQ(QVS_Initialize(), 1);
    // Moved after QVS_Initialize has taken the origin, so the counter reads 123456 past it while
    // the frames are delivered. The clock does not move again during that run.
    sim::AdvanceClock(123456);
    const int id = DefaultCameraId();
    sim::SetCameraStepMode(id, true);
    sim::SetCameraFrameHook(id, [](sim::FrameEdit& e) {
        // The sample times start far from zero and are 400000 apart, unlike the format's 333333.
        // The stamps below can thus only come from differences of sample times: 7,400,000 -
        // 7,000,000 + 123456 = 523456 for the second frame.
        e.start = 7'000'000 + LONGLONG(e.frameNumber) * 400000;
        if (e.frameNumber == 3) e.hasTime = false;
    });
    void* h = QVS_OpenVideoCapture(PathOf(id).c_str());
    ASSERT_EQ(QVS_SetVideoCaptureFormat(h, QV_COLOR_FORMAT_YUY2, 640, 480, 333333), 1);
    Recorder rec;
    rec.frameBytes = 1280 * 480;
    QVS_SetVideoCaptureCallback(h, Recorder::Plain, &rec);
    QVS_SetVideoCaptureCallbackEx(h, Recorder::Extended, &rec, TRUE);
    ASSERT_EQ(QVS_StartVideoCapture(h), 1);
    ASSERT_EQ(sim::DeliverFrames(id, 4), 4);
    QVS_StopVideoCapture(h);
    const auto frames = rec.Frames();
    ASSERT_EQ(frames.size(), 8u);
    // The plain callback comes first for each frame, so the extended ones, which carry a time, are
    // at the odd indexes; the plain ones record -1.
    EXPECT_EQ(rec.order, (std::vector<char>{'p', 'x', 'p', 'x', 'p', 'x', 'p', 'x'}));
    EXPECT_EQ(frames[1].time, 123456);               // elapsed counter time since initialisation
    EXPECT_EQ(frames[3].time, 123456 + 400000);      // then the sample clock
    EXPECT_EQ(frames[5].time, 123456 + 2 * 400000);
    EXPECT_EQ(frames[7].time, 123456);               // no sample time: stamped by the counter
    // With one callback set the other is not called.
    struct Only {
        VIDEO_CAPTURE_CALLBACK plain;
        VIDEO_CAPTURE_CALLBACK_EX extended;
        std::vector<char> order;
    } cases[] = {{Recorder::Plain, nullptr, {'p', 'p'}}, {nullptr, Recorder::Extended, {'x', 'x'}}};
    for (const Only& only : cases) {
        // Cleared while the capture is stopped, so no callback is writing to it. Passing null then
        // removes the callback that the case leaves out.
        rec.order.clear();
        QVS_SetVideoCaptureCallback(h, only.plain, &rec);
        QVS_SetVideoCaptureCallbackEx(h, only.extended, &rec, TRUE);
        ASSERT_EQ(QVS_StartVideoCapture(h), 1);
        ASSERT_EQ(sim::DeliverFrames(id, 2), 2);
        QVS_StopVideoCapture(h);
        EXPECT_EQ(rec.order, only.order);
    }
    QVS_CloseVideoCapture(h);
}

TEST_F(CaptureTest, ARestartedCaptureStampsFromTheLibraryOriginAgain) {
    sim::UseManualClock(1'000'000);
    ASSERT_EQ(QVS_Initialize(), 1);
    const int id = DefaultCameraId();
    void* h = OpenStepped(id);
    Recorder rec;
    rec.frameBytes = 1280 * 480;
    QVS_SetVideoCaptureCallbackEx(h, Recorder::Extended, &rec, TRUE);
    for (int run = 0; run < 2; ++run) {
        // The origin stays at 1,000,000, so the first run begins 10,000,000 past it and the second
        // 20,000,000. If the first run's base were kept, the third stamp would not move with the
        // counter.
        sim::AdvanceClock(10'000'000);
        ASSERT_EQ(QVS_StartVideoCapture(h), 1);
        ASSERT_EQ(sim::DeliverFrames(id, 2), 2);
        QVS_StopVideoCapture(h);
    }
    const auto frames = rec.Frames();
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(frames[0].time, 10'000'000);
    EXPECT_EQ(frames[1].time, 10'000'000 + 333333);
    EXPECT_EQ(frames[2].time, 20'000'000);
    EXPECT_EQ(frames[3].time, 20'000'000 + 333333);
    QVS_CloseVideoCapture(h);
}

TEST_F(CaptureTest, ProcAmpValuesAreReadAndWritten) {
    void* h = QVS_OpenVideoCapture(PathOf(DefaultCameraId()).c_str());
    ASSERT_NE(h, nullptr);
    _VIDEO_CAPTURE_AMP_VALUE v{};
    ASSERT_EQ(QVS_GetVideoCaptureAMPValue(h, VideoProcAmp_Hue, &v), 1);
    EXPECT_EQ(v.min, -180);
    EXPECT_EQ(v.max, 180);
    EXPECT_EQ(v.step, 1);
    EXPECT_EQ(v.defaultValue, 0);
    EXPECT_EQ(v.flags, VideoProcAmp_Flags_Manual);
    EXPECT_EQ(v.value, 0);
    EXPECT_EQ(QVS_SetVideoCaptureAMPValue(h, VideoProcAmp_Hue, 45, VideoProcAmp_Flags_Manual), 1);
    ASSERT_EQ(QVS_GetVideoCaptureAMPValue(h, VideoProcAmp_Hue, &v), 1);
    EXPECT_EQ(v.value, 45);
    EXPECT_EQ(QVS_SetVideoCaptureAMPValue(h, VideoProcAmp_Hue, 181, VideoProcAmp_Flags_Manual), 0);
    // The value is the last field and starts at 6; it has to keep that when the query fails.
    _VIDEO_CAPTURE_AMP_VALUE untouched{1, 2, 3, 4, 5, 6};
    EXPECT_EQ(QVS_GetVideoCaptureAMPValue(h, VideoProcAmp_Gain, &untouched), 0);  // not on this device
    EXPECT_EQ(untouched.value, 6);
    EXPECT_EQ(QVS_GetVideoCaptureAMPValue(h, VideoProcAmp_Hue, nullptr), 0);
    QVS_CloseVideoCapture(h);
}

TEST_F(CaptureTest, PropertyPagesAreShownForTheFilterAndThePin) {
    sim::ClearPropertyFrames();
    void* h = QVS_OpenVideoCapture(PathOf(DefaultCameraId()).c_str());
    ASSERT_NE(h, nullptr);
    const HWND owner = reinterpret_cast<HWND>(0x1234);
    EXPECT_EQ(QVS_ShowVideoCapturePropertyDialog(h, owner), 1);
    EXPECT_EQ(QVS_ShowVideoCapturePinPropertyDialog(h, owner), 1);
    // The two faults strike at different points. Without pages no property frame is opened, so
    // nothing is recorded; a failing OleCreatePropertyFrame is recorded with E_FAIL. Four dialog
    // calls therefore leave three entries.
    sim::ArmFault("ISpecifyPropertyPages.GetPages", 1);
    EXPECT_EQ(QVS_ShowVideoCapturePropertyDialog(h, owner), 0);
    sim::ArmFault("OleCreatePropertyFrame", 1);
    EXPECT_EQ(QVS_ShowVideoCapturePinPropertyDialog(h, owner), 0);
    const auto calls = sim::PropertyFrames();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].caption, u"Capture Filter");
    EXPECT_EQ(calls[0].owner, owner);
    EXPECT_EQ(calls[0].objects, 1u);
    EXPECT_EQ(calls[0].pages.size(), 2u);
    CComPtr<IUnknown> filter;
    // COM guarantees one identity pointer for an object only through IUnknown, so both sides are
    // compared as that; other interface pointers to the same filter may differ.
    static_cast<CDShowCaptureEx*>(h)->CaptureFilter()->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&filter));
    EXPECT_EQ(calls[0].object, static_cast<IUnknown*>(filter));
    EXPECT_EQ(calls[1].caption, u"Capture");
    EXPECT_EQ(calls[1].pages.size(), 1u);
    EXPECT_EQ(calls[2].result, E_FAIL);
    filter.Release();
    QVS_CloseVideoCapture(h);
}

TEST_F(CaptureTest, QueryInterfaceFindsInterfacesOfTheGraphsFiltersAndPins) {
    void* h = QVS_OpenVideoCapture(PathOf(DefaultCameraId()).c_str());
    ASSERT_NE(h, nullptr);
    IAMStreamConfig* config = nullptr;
    // A found interface comes with a reference that the caller has to release, as done below for
    // the stream configuration and the ProcAmp.
    EXPECT_EQ(QVS_QueryInterface(h, IID_IAMStreamConfig, reinterpret_cast<void**>(&config)), 1);
    ASSERT_NE(config, nullptr);
    int count = 0, size = 0;
    EXPECT_EQ(config->GetNumberOfCapabilities(&count, &size), S_OK);
    EXPECT_EQ(count, 36);
    config->Release();
    IAMVideoProcAmp* amp = nullptr;
    EXPECT_EQ(QVS_QueryInterface(h, IID_IAMVideoProcAmp, reinterpret_cast<void**>(&amp)), 1);
    amp->Release();
    void* none = nullptr;
    EXPECT_EQ(QVS_QueryInterface(h, IID_IClassFactory, &none), 0);
    EXPECT_EQ(none, nullptr);
    QVS_CloseVideoCapture(h);
}

TEST_F(CaptureTest, NullHandlesAndPointersGiveZero) {
    EXPECT_EQ(QVS_StartVideoCapture(nullptr), 0);
    EXPECT_EQ(QVS_StopVideoCapture(nullptr), 0);
    EXPECT_EQ(QVS_IsVideoCaptureStarted(nullptr), 0);
    EXPECT_EQ(QVS_SetVideoCaptureFormat(nullptr, QV_COLOR_FORMAT_YUY2, 640, 480, 333333), 0);
    EXPECT_EQ(QVS_TestVideoCaptureFormat(nullptr, QV_COLOR_FORMAT_YUY2, 640, 480, 333333), 0);
    EXPECT_EQ(QVS_GetVideoCaptureFormat(nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(QVS_SetVideoCaptureBuffering(nullptr, 0), 0);
    EXPECT_EQ(QVS_SetVideoCaptureCallback(nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(QVS_SetVideoCaptureCallbackEx(nullptr, nullptr, nullptr, 0), 0);
    EXPECT_EQ(QVS_ShowVideoCapturePropertyDialog(nullptr, nullptr), 0);
    EXPECT_EQ(QVS_ShowVideoCapturePinPropertyDialog(nullptr, nullptr), 0);
    EXPECT_EQ(QVS_OpenVideoCapturePropertyHandle(nullptr), nullptr);
    EXPECT_EQ(QVS_QueryInterface(nullptr, IID_IUnknown, nullptr), 0);
    EXPECT_EQ(QVS_GetVideoCaptureAMPValue(nullptr, 0, nullptr), 0);
    EXPECT_EQ(QVS_SetVideoCaptureAMPValue(nullptr, 0, 0, 0), 0);
    QVS_CloseVideoCapture(nullptr);
    EXPECT_EQ(QVS_GetVideoCaptureInfoEx(0, nullptr), 0);
    EXPECT_EQ(QVS_EnumRelatedAudioDevice(nullptr, nullptr, nullptr), 0);
}

TEST_F(CaptureTest, DeviceInformationOpensTheDevice) {
    sim::Camera noConfig = sim::DefaultCamera();
    noConfig.pins[0].hasStreamConfig = false;
    noConfig.displayName = u"@device:pnp:\\\\?\\usb#vid_1234&pid_6203#no-config#{x}";
    noConfig.friendlyName = u"No config";
    sim::Camera closed = sim::DefaultCamera();
    closed.failBindToObject = true;
    closed.displayName = u"@device:pnp:\\\\?\\usb#vid_1234&pid_6205#closed#{x}";
    closed.friendlyName = u"Closed";
    closed.deviceType = 7;
    // The order of declaration sets the indexes: 0 is the default camera, 1 the one without stream
    // configuration, 2 the one that cannot be bound.
    sim::DeclareCamera(noConfig);
    sim::DeclareCamera(closed);
    ASSERT_EQ(QVS_Initialize(), 1);
    ASSERT_EQ(QVS_GetVideoCaptureCount(), 3);
    const int before = vuv::companion::HandlesOpened();

    _VIDEO_CAPTURE_INFO_EX ex{};
    ASSERT_EQ(QVS_GetVideoCaptureInfoEx(0, &ex), 1);
    EXPECT_EQ(ex.model, 10u);  // "dev_7109&subsys_7109"
    EXPECT_EQ(ex.deviceType, 1u);
    EXPECT_EQ(std::u16string(ex.name), u"Vuv Virtual Camera");
    EXPECT_EQ(ex.minWidth, 640u);
    EXPECT_EQ(ex.maxWidth, 640u);
    EXPECT_EQ(ex.minHeight, 480u);
    EXPECT_EQ(ex.minFrameDuration, 333333u);
    EXPECT_EQ(ex.maxFrameDuration, 333333u);
    const DWORD offered = (1u << QV_COLOR_FORMAT_YUY2) | (1u << QV_COLOR_FORMAT_UYVY) | (1u << QV_COLOR_FORMAT_NV12) |
                          (1u << QV_COLOR_FORMAT_I420) | (1u << QV_COLOR_FORMAT_RGB24) | (1u << QV_COLOR_FORMAT_RGB32);
    EXPECT_EQ(ex.colorFormatMask, offered);
    EXPECT_EQ(vuv::companion::HandlesOpened(), before + 1);
    EXPECT_EQ(vuv::companion::OpenHandles(), 0);

    _VIDEO_CAPTURE_INFO_EX none;
    // Filled with 0xAB so that the zeros expected below must have been written by the call and not
    // left over from the initialisation.
    memset(&none, 0xAB, sizeof none);
    ASSERT_EQ(QVS_GetVideoCaptureInfoEx(1, &none), 1);
    EXPECT_EQ(none.model, 15u);
    EXPECT_EQ(none.minWidth, 0u);  // capabilities without records give no ranges
    EXPECT_EQ(none.maxFrameDuration, 0u);
    EXPECT_EQ(none.colorFormatMask, offered);

    _VIDEO_CAPTURE_INFO info{};
    // A device that cannot be opened still has a name and model, so the call succeeds; its device
    // type reads 0 although the camera is declared with 7.
    ASSERT_EQ(QVS_GetVideoCaptureInfo(2, &info), 1);
    EXPECT_EQ(std::u16string(info.name), u"Closed");
    EXPECT_EQ(info.model, 17u);
    EXPECT_EQ(info.deviceType, 0u);  // the device could not be opened
    EXPECT_EQ(QVS_GetVideoCaptureInfo(0, &info), 1);
    EXPECT_EQ(info.deviceType, 1u);
    EXPECT_EQ(QVS_GetVideoCaptureInfoEx(3, &ex), 0);
    EXPECT_EQ(QVS_GetVideoCaptureInfoEx(-1, &ex), 0);
}

TEST_F(CaptureTest, ThePropertyHandleBelongsToTheCaller) {
    void* h = QVS_OpenVideoCapture(PathOf(DefaultCameraId()).c_str());
    void* property = QVS_OpenVideoCapturePropertyHandle(h);
    ASSERT_NE(property, nullptr);
    EXPECT_EQ(QVP_GetDeviceType(property), 1u);
    EXPECT_EQ(vuv::companion::OpenHandles(), 1);
    // Closing the capture leaves the handle open: the count stays at 1 until the caller closes it,
    // and forgetting that would leak it.
    QVS_CloseVideoCapture(h);
    EXPECT_EQ(vuv::companion::OpenHandles(), 1);
    QVP_ClosePropertyHandle(property);
    EXPECT_EQ(vuv::companion::OpenHandles(), 0);
}

struct Related {
    std::vector<_RELATED_AUDIO_DEVICE_INFO> infos;
    std::vector<std::u16string> descriptions;
    static int Found(const _RELATED_AUDIO_DEVICE_INFO* info, void* self) {
        auto* r = static_cast<Related*>(self);
        r->infos.push_back(*info);
        // The text is copied into a string of its own during the callback, so the checks do not
        // depend on how long the memory behind info lives.
        r->descriptions.emplace_back(info->description);
        return 0;
    }
};

TEST_F(CaptureTest, RelatedSoundDevicesShareTheDeviceInstance) {
    Related related;
    std::u16string path = PathOf(DefaultCameraId());
    // The search ignores case.
    for (auto& ch : path)
        if (ch >= u'a' && ch <= u'z') ch = char16_t(ch - u'a' + u'A');
    ASSERT_EQ(QVS_EnumRelatedAudioDevice(path.c_str(), Related::Found, &related), 1);
    ASSERT_EQ(related.infos.size(), 2u);
    EXPECT_EQ(related.infos[0].isCapture, 1u);
    EXPECT_EQ(related.descriptions[0], u"Line In (Vuv Virtual Audio)");
    EXPECT_EQ(related.infos[1].isCapture, 0u);
    EXPECT_EQ(related.descriptions[1], u"Speakers (Vuv Virtual Audio)");

    Related none;
    // A well-formed path that matches no sound device is a success without callbacks. Paths from
    // which no usable device instance can be taken return 0 instead, such as one with no #, one
    // with the # before the backslash, and one with 300 characters between the two.
    EXPECT_EQ(QVS_EnumRelatedAudioDevice(u"@device:pnp:\\\\?\\usb#vid_1#other#{x}", Related::Found, &none), 1);
    EXPECT_TRUE(none.infos.empty());
    EXPECT_EQ(QVS_EnumRelatedAudioDevice(u"@device:pnp:no-hash\\at-all", Related::Found, &none), 0);
    EXPECT_EQ(QVS_EnumRelatedAudioDevice(u"#before\\after", Related::Found, &none), 0);
    EXPECT_EQ(QVS_EnumRelatedAudioDevice(u"", Related::Found, &none), 0);
    std::u16string longPath = u"@device:pnp:\\" + std::u16string(300, u'x') + u"#";
    EXPECT_EQ(QVS_EnumRelatedAudioDevice(longPath.c_str(), Related::Found, &none), 0);
    EXPECT_TRUE(none.infos.empty());
}

// Start, stop, restart and close in every order the functions allow, with
// frames in flight; nothing may hang, leak or outlive the capture.
TEST_F(CaptureTest, StartStopAndCloseInAnyOrderLeaveNothingRunning) {
    const int id = DefaultCameraId();
    for (int round = 0; round < 3; ++round) {
        void* h = QVS_OpenVideoCapture(PathOf(id).c_str());
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(QVS_SetVideoCaptureFormat(h, QV_COLOR_FORMAT_NV12, 640, 480, 166666), 1);
        Recorder rec;
        rec.frameBytes = 640 * 480 * 3 / 2;
        QVS_SetVideoCaptureCallbackEx(h, Recorder::Extended, &rec, round == 1);
        // Round 0 has one run, round 1 two and round 2 three. Each run but the last is stopped,
        // and the last is left for the close to end. Round 1 uses direct delivery, the others the
        // pacing thread, so both paths are torn down while frames arrive.
        for (int run = 0; run <= round; ++run) {
            ASSERT_EQ(QVS_StartVideoCapture(h), 1);
            // The camera runs on its own here, not in step mode; 60 ms are a little over three
            // frame durations of 16.7 ms.
            std::this_thread::sleep_for(std::chrono::milliseconds(60));
            if (run < round) QVS_StopVideoCapture(h);
        }
        QVS_CloseVideoCapture(h);  // round 0..2: closed while started
        EXPECT_EQ(sim::GetCameraStats(id).runningFilters, 0);
        EXPECT_EQ(sim::GetCameraStats(id).filtersAlive, 0);
        // The recorder is declared outside the run loop and outlives the close, so the callbacks
        // have a valid target throughout; a torn frame would read -1.
        for (const Frame& f : rec.Frames()) EXPECT_GE(f.number, 0);
    }
}

}  // namespace

namespace {

// Frames that come as Direct3D surfaces: each must be one of the capture's
// surfaces and unlocked, so that the callback can lock it and read the frame.
struct SurfaceFrames {
    std::mutex mutex;
    std::vector<const BYTE*> seen;
    std::vector<int64_t> numbers;  // from the frame pattern; -1: torn or still locked
    static int Add(const BYTE* frame, int stride, void* self, LONGLONG) {
        auto* p = static_cast<SurfaceFrames*>(self);
        // The callback's data pointer is the surface itself, passed as bytes. It has to be turned
        // back into an interface; reading picture bytes straight from it would read the object.
        auto* surface = reinterpret_cast<IDirect3DSurface9*>(const_cast<BYTE*>(frame));
        // Stays -1 when LockRect fails, which is what a surface still locked by the capture would
        // give.
        int64_t number = -1;
        D3DLOCKED_RECT locked{};
        if (SUCCEEDED(surface->LockRect(&locked, nullptr, D3DLOCK_READONLY))) {
            number = sim::ReadFramePattern(static_cast<const BYTE*>(locked.pBits), size_t(stride) * 480,
                                           uint32_t(stride));
            surface->UnlockRect();
        }
        std::lock_guard<std::mutex> lock(p->mutex);
        p->seen.push_back(frame);
        p->numbers.push_back(number);
        return 0;
    }
    // Has to be called before the capture is deleted, since it asks the capture for its eight
    // surfaces and compares each frame pointer with them. It also checks the numbers: one below 0
    // means a frame that was torn or could not be locked.
    void ExpectSurfacesOf(CDShowCaptureEx* capture) {
        std::lock_guard<std::mutex> lock(mutex);
        for (const BYTE* f : seen) {
            bool isSurface = false;
            for (int i = 0; i < 8; ++i) isSurface |= f == reinterpret_cast<const BYTE*>(capture->GetSurface(i));
            EXPECT_TRUE(isSurface);
        }
        for (int64_t n : numbers) EXPECT_GE(n, 0);
    }
};

// A device whose surfaces the capture may use as sample buffers.
CComPtr<IDirect3DDevice9Ex> WindowlessDevice() {
    CComPtr<IDirect3D9Ex> d3d;
    CComPtr<IDirect3DDevice9Ex> device;
    D3DPRESENT_PARAMETERS pp{};
    pp.Windowed = TRUE;
    // The result is an empty pointer when either step fails; the callers assert on it before going
    // on. The local Direct3D object may go, because the device holds its own reference to it.
    if (SUCCEEDED(Direct3DCreate9Ex(D3D_SDK_VERSION, &d3d)))
        d3d->CreateDeviceEx(D3DADAPTER_DEFAULT, D3DDEVTYPE_HAL, nullptr, 0, &pp, nullptr, &device);
    return device;
}

// An owner with a Direct3D device lends the allocator its surfaces: each is
// locked while the device fills it and unlocked when it is handed on, paced
// or direct, as the surface itself; a paced run outlasts the eight buffers.
TEST_F(CaptureTest, SurfaceBuffersAreLockedForTheDeviceAndHandedOnUnlocked) {
    CComPtr<IDirect3DDevice9Ex> device = WindowlessDevice();
    ASSERT_TRUE(device);

    sim::UseManualClock(1'000'000'000);
    const int id = DefaultCameraId();
    sim::SetCameraStepMode(id, true);
    // Made directly instead of with QVS_OpenVideoCapture, so that the surface target can be set
    // before Open. The test then owns the object and deletes it itself.
    auto* capture = new CDShowCaptureEx;
    capture->SetSurfaceTarget(device, 640, 480, D3DFMT_YUY2);
    ASSERT_EQ(capture->Open(PathOf(id).c_str()), 1);
    ASSERT_EQ(capture->SetVideoFormat(QV_COLOR_FORMAT_YUY2, 640, 480, 333333), 1);
    SurfaceFrames paced;
    capture->SetCallbackEx(SurfaceFrames::Add, &paced, FALSE);
    ASSERT_EQ(capture->Start(TRUE), 1);
    ASSERT_TRUE(sim::WaitForParkedWaiters(1));
    uint64_t delivered = 0;
    // 700 ms are 7,000,000 units, or 21 periods. More than 12 callbacks are more than the eight
    // surfaces could serve once each, so surfaces must have come back and been locked again.
    Drive(id, 700, 333333, LONGLONG(sim::ClockNow()), &delivered);
    capture->Stop();
    EXPECT_GT(paced.seen.size(), 12u);
    paced.ExpectSurfacesOf(capture);
    EXPECT_EQ(sim::GetCameraStats(id).bufferFailures, 0u);

    SurfaceFrames direct;
    capture->SetCallbackEx(SurfaceFrames::Add, &direct, TRUE);
    ASSERT_EQ(capture->Start(TRUE), 1);
    EXPECT_EQ(sim::ParkedWaiters(), 0);  // direct delivery runs no pacing thread
    ASSERT_EQ(sim::DeliverFrames(id, 10), 10);
    // A surface that cannot be locked is never handed to the device.
    sim::ArmFault("d3d9.LockRect", 1);
    EXPECT_EQ(sim::DeliverFrames(id, 1), 0);
    EXPECT_EQ(sim::GetCameraStats(id).bufferFailures, 1u);
    capture->Stop();
    EXPECT_EQ(direct.seen.size(), 10u);
    direct.ExpectSurfacesOf(capture);
    delete capture;
    sim::UseRealClock();
}

// Surfaces smaller than the frames the device writes (here the capture's
// format is larger than the surfaces) are never lent: nothing is written past
// them and no frame is delivered.
TEST_F(CaptureTest, SurfacesTooSmallForTheFramesAreNotLent) {
    CComPtr<IDirect3DDevice9Ex> device = WindowlessDevice();
    ASSERT_TRUE(device);
    const int id = DefaultCameraId();
    sim::SetCameraStepMode(id, true);
    auto* capture = new CDShowCaptureEx;
    capture->SetSurfaceTarget(device, 640, 480, D3DFMT_YUY2);
    ASSERT_EQ(capture->Open(PathOf(id).c_str()), 1);
    // An RGB32 frame of 1280 x 720 takes 3,686,400 bytes, the picture of a YUY2 surface of 640 x
    // 480 only 614,400. SetVideoFormat accepts the mismatch and so does Start.
    ASSERT_EQ(capture->SetVideoFormat(QV_COLOR_FORMAT_RGB32, 1280, 720, 333333), 1);
    SurfaceFrames frames;
    capture->SetCallbackEx(SurfaceFrames::Add, &frames, TRUE);
    ASSERT_EQ(capture->Start(TRUE), 1);
    // The refusal comes when a buffer is requested for each frame: both requests fail, so no
    // sample exists that the callback could receive.
    EXPECT_EQ(sim::DeliverFrames(id, 2, 200), 0);
    EXPECT_EQ(sim::GetCameraStats(id).bufferFailures, 2u);
    capture->Stop();
    EXPECT_TRUE(frames.seen.empty());
    delete capture;
}

}  // namespace
