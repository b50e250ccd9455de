// Shared fixture of the capture tests: the default devices, the virtual
// camera's controls, and a recorder of delivered frames.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "VuvIVIderar2.h"
#include "dshow/capture_control.h"
#include "sim/control.h"
#include "sim/devices.h"

namespace capture_test {

namespace sim = vuv::sim;

class CaptureTest : public ::testing::Test {
protected:
    void SetUp() override {
        sim::ResetKernel();
        sim::ResetDevices();
        sim::ResetCameraControls();
    }
    void TearDown() override {
        QVS_Uninitialize();
        sim::ResetCameraControls();
        sim::ResetDevices();
        sim::ResetKernel();
    }
    static int DefaultCameraId() { return sim::CameraIds().at(0); }
    static std::u16string PathOf(int id) { return sim::GetCamera(id)->displayName.value(); }
    // Replaces the cameras by one.
    static int OnlyCamera(const sim::Camera& camera) {
        sim::ClearCameras();
        return sim::DeclareCamera(camera);
    }
    // The camera in step mode, opened and set to YUY2 640 x 480 at 30 fps.
    static void* OpenStepped(int cameraId) {
        sim::SetCameraStepMode(cameraId, true);
        void* h = QVS_OpenVideoCapture(PathOf(cameraId).c_str());
        EXPECT_EQ(QVS_SetVideoCaptureFormat(h, QV_COLOR_FORMAT_YUY2, 640, 480, 333333), 1);
        return h;
    }
    // Replaces the cameras by one in step mode with a single capability.
    static int OnlyStepCamera(DWORD fourcc, LONG width, LONG height, int64_t frameDuration) {
        sim::Camera c = sim::DefaultCamera();
        c.pins[0].capabilities.assign(1, sim::MakeVideoCapability(fourcc, width, height, frameDuration));
        const int id = OnlyCamera(c);
        sim::SetCameraStepMode(id, true);
        return id;
    }
    // Runs the manual clock forward `ms` milliseconds in steps of 1 ms; after
    // each step the pacing thread has settled and the camera delivers the
    // frames its own clock (`interval`, 100 ns) has made due since `start`.
    static void Drive(int cameraId, int ms, LONGLONG interval, LONGLONG start, uint64_t* delivered) {
        for (int i = 0; i < ms; ++i) {
            ASSERT_TRUE(sim::AdvanceAndSettle(10000, 1));
            const LONGLONG now = LONGLONG(sim::ClockNow()) - start;
            while (LONGLONG(*delivered) * interval <= now) {
                ASSERT_EQ(sim::DeliverFrames(cameraId, 1), 1);
                ++*delivered;
            }
        }
    }
};

// What a frame callback saw.
struct Frame {
    int64_t number;  // from the frame pattern; -1: torn
    int stride;
    LONGLONG time;
    LONGLONG counter;  // performance counter during the callback
    DWORD thread;
};

struct Recorder {
    std::mutex mutex;
    std::vector<Frame> frames;
    size_t frameBytes = 0;
    std::vector<char> order;  // 'p' plain callback, 'x' extended callback

    void Add(const BYTE* data, int stride, LONGLONG time, char kind) {
        LARGE_INTEGER c;
        QueryPerformanceCounter(&c);
        std::lock_guard<std::mutex> lock(mutex);
        frames.push_back({sim::ReadFramePattern(data, frameBytes, uint32_t(stride)), stride, time, c.QuadPart,
                          GetCurrentThreadId()});
        order.push_back(kind);
    }
    std::vector<Frame> Frames() {
        std::lock_guard<std::mutex> lock(mutex);
        return frames;
    }
    static int Plain(const BYTE* data, int stride, void* self) {
        static_cast<Recorder*>(self)->Add(data, stride, -1, 'p');
        return 0;
    }
    static int Extended(const BYTE* data, int stride, void* self, LONGLONG time) {
        static_cast<Recorder*>(self)->Add(data, stride, time, 'x');
        return 0;
    }
};

}  // namespace capture_test
