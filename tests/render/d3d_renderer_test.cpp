// The Direct3D window renderers on the software Direct3D 9Ex: frames in
// memory and frames in Direct3D surfaces (from a capture opened on the
// renderer) are read back from the window and compared by pixel; failures,
// a lost device and the stand-in's live-object counts.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "VuvIVIderar2.h"
#include "d3d9/d3d9_control.h"
#include "dshow/capture_control.h"
#include "render/d3d_renderer.h"
#include "sim/control.h"
#include "sim/devices.h"
#include "user/desktop.h"
#include "test_frames.h"

namespace {

using namespace render_test;
namespace d3d = vuv::d3d9;
namespace sim = vuv::sim;
using vuv::user::ReadWindowPixels;

constexpr int kW = 320, kH = 240;
constexpr uint32_t kBlack = 0x000000;

// The same picture with its rows in the other order.
Frame Flipped(Frame f) {
    std::vector<uint8_t> rows(f.bytes.size(), 0);
    for (int y = 0; y < f.height; ++y)
        std::memcpy(&rows[size_t(y) * size_t(f.stride)], &f.bytes[size_t(f.height - 1 - y) * size_t(f.stride)],
                    size_t(f.stride));
    f.bytes = std::move(rows);
    return f;
}

// The same picture with rows `stride` bytes apart (the padding is filled).
Frame Restrided(const Frame& f, int stride) {
    Frame out = f;
    out.stride = stride;
    out.bytes.assign(size_t(stride) * size_t(f.height), 0xA5);
    for (int y = 0; y < f.height; ++y)
        std::memcpy(&out.bytes[size_t(y) * size_t(stride)], &f.bytes[size_t(y) * size_t(f.stride)],
                    size_t(std::min(stride, f.stride)));
    return out;
}

// Pixels whose expected colour is the same two pixels around: what scaling
// and chroma pairs leave exact enough to compare.
int WorstDiff(const std::vector<uint32_t>& shown, int w, int h, const std::function<uint32_t(int, int)>& expected) {
    int worst = 0;
    for (int y = 2; y < h - 2; ++y)
        for (int x = 2; x < w - 2; ++x) {
            const uint32_t e = expected(x, y);
            if (expected(x - 2, y) != e || expected(x + 2, y) != e || expected(x, y - 2) != e ||
                expected(x, y + 2) != e)
                continue;
            worst = std::max(worst, MaxChannelDiff(shown[size_t(y) * size_t(w) + size_t(x)], e));
        }
    return worst;
}

class D3DRendererTest : public ::testing::Test {
protected:
    void SetUp() override {
        vuv::user::ResetDesktop();
        d3d::ResetDirect3D();
        sim::ClearFaults();
        window = vuv::user::CreateTestWindow(RECT{0, 0, kW, kH});
    }
    void TearDown() override {
        if (renderer) QVS_DestroyD3DRenderer(renderer);
        if (rendererEx) QVS_DestroyD3DRendererEx(rendererEx);
        EXPECT_EQ(d3d::Live().Total(), 0);
        d3d::ResetDirect3D();
        sim::ClearFaults();
        vuv::user::ResetDesktop();
    }
    void* Create(_QV_COLOR_FORMAT format, int w = kW, int h = kH) {
        if (renderer) QVS_DestroyD3DRenderer(renderer);
        renderer = QVS_CreateD3DRenderer(UINT(w), UINT(h), window, 7, format);
        return renderer;
    }
    int ShownWorstFromBars() { return WorstDiffFromBars(ReadWindowPixels(window), kW, kH); }

    HWND window = nullptr;
    void* renderer = nullptr;
    void* rendererEx = nullptr;
};

// --- Frames in memory ------------------------------------------------------------

// Every accepted format, with its rows top first or bottom first, is shown
// upright and converted in the window.
TEST_F(D3DRendererTest, EveryFormatIsShownUprightFromEitherRowOrder) {
    for (_QV_COLOR_FORMAT format :
         {QV_COLOR_FORMAT_RGB24, QV_COLOR_FORMAT_RGB32, QV_COLOR_FORMAT_YUY2, QV_COLOR_FORMAT_UYVY}) {
        const Frame native = MakeFrame(format, kW, kH);
        for (BOOL topDown : {FALSE, TRUE}) {
            SCOPED_TRACE(testing::Message() << format << (topDown ? " top-down" : " bottom-up"));
            ASSERT_NE(Create(format), nullptr);
            const Frame f = bool(ColorFormatTopDown(format)) == bool(topDown) ? native : Flipped(native);
            const uint64_t presents = d3d::PresentCount(window);
            EXPECT_EQ(QVS_D3DRendererDrawImage(renderer, f.bytes.data(), f.stride, topDown), 1);
            EXPECT_EQ(d3d::PresentCount(window), presents + 1);
            EXPECT_LE(ShownWorstFromBars(), 6);
        }
    }
}

// The source rectangle is stretched onto the destination rectangle; the
// rest of the back buffer is black. A rectangle without width or height means
// the whole picture, and NULL keeps the rectangle set before.
TEST_F(D3DRendererTest, SourceAndDestinationRectanglesAreHonoured) {
    const Frame f = MakeFrame(QV_COLOR_FORMAT_RGB32, kW, kH);
    auto whole = [](int x, int y) { return Bar(x, y, kW); };
    struct Case {
        const char* name;
        RECT source, destination;
        std::function<uint32_t(int, int)> expected;
    };
    const Case cases[] = {
        {"nothing set", {}, {}, whole},
        {"zero-width destination", {}, {10, 10, 10, 50}, whole},
        {"left half onto the whole", {0, 0, kW / 2, kH}, {}, [](int x, int y) { return Bar(x / 2, y, kW); }},
        {"whole into the middle",
         {},
         {80, 60, 240, 180},
         [](int x, int y) {
             return x >= 80 && x < 240 && y >= 60 && y < 180 ? Bar((x - 80) * 2, (y - 60) * 2, kW) : kBlack;
         }},
        {"right half into the top left",
         {kW / 2, 0, kW, kH},
         {0, 0, kW / 2, kH / 2},
         [](int x, int y) { return x < kW / 2 && y < kH / 2 ? Bar(kW / 2 + x, y * 2, kW) : kBlack; }},
    };
    ASSERT_NE(Create(QV_COLOR_FORMAT_RGB32), nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(QVS_D3DRendererSetPos(renderer, &c.source, &c.destination), 1);
        ASSERT_EQ(QVS_D3DRendererDrawImage(renderer, f.bytes.data(), f.stride, FALSE), 1);
        EXPECT_LE(WorstDiff(ReadWindowPixels(window), kW, kH, c.expected), 2);
        // NULL pointers change nothing.
        ASSERT_EQ(QVS_D3DRendererSetPos(renderer, nullptr, nullptr), 1);
        ASSERT_EQ(QVS_D3DRendererDrawImage(renderer, f.bytes.data(), f.stride, FALSE), 1);
        EXPECT_LE(WorstDiff(ReadWindowPixels(window), kW, kH, c.expected), 2);
    }
    // A rectangle outside the picture cannot be copied: nothing is presented.
    const RECT outside{0, 0, kW + 1, kH};
    QVS_D3DRendererSetPos(renderer, &outside, nullptr);
    const uint64_t presents = d3d::PresentCount(window);
    EXPECT_EQ(QVS_D3DRendererDrawImage(renderer, f.bytes.data(), f.stride, FALSE), 0);
    EXPECT_EQ(d3d::PresentCount(window), presents);
}

// Rows copy what both the caller's stride and the surface's pitch hold:
// strides wider than the pitch write nothing past the surface.
TEST_F(D3DRendererTest, StridesWiderThanThePitchAreCopiedWithinTheSurface) {
    for (UINT alignment : {1u, 64u}) {
        for (_QV_COLOR_FORMAT format : {QV_COLOR_FORMAT_RGB24, QV_COLOR_FORMAT_YUY2}) {
            SCOPED_TRACE(testing::Message() << format << " rows aligned to " << alignment);
            d3d::SetPitchAlignment(alignment);
            ASSERT_NE(Create(format), nullptr);
            const Frame f = MakeFrame(format, kW, kH);
            const Frame wide = Restrided(f, f.stride + 100);
            EXPECT_EQ(QVS_D3DRendererDrawImage(renderer, wide.bytes.data(), wide.stride, ColorFormatTopDown(format)),
                      1);
            EXPECT_LE(ShownWorstFromBars(), 6);
        }
    }
}

// While the device is lost a draw shows nothing and returns 1; once it is
// back, frames are shown again.
TEST_F(D3DRendererTest, LostDeviceDrawsNothingAndSucceeds) {
    ASSERT_NE(Create(QV_COLOR_FORMAT_RGB32), nullptr);
    const Frame f = MakeFrame(QV_COLOR_FORMAT_RGB32, kW, kH);
    const std::vector<uint32_t> before = ReadWindowPixels(window);
    const uint64_t presents = d3d::PresentCount(window);
    d3d::SetDeviceState(D3DERR_DEVICELOST);
    EXPECT_EQ(QVS_D3DRendererDrawImage(renderer, f.bytes.data(), f.stride, FALSE), 1);
    EXPECT_EQ(d3d::PresentCount(window), presents);
    EXPECT_EQ(d3d::CallCount("LockRect"), 0);
    EXPECT_EQ(ReadWindowPixels(window), before);
    d3d::SetDeviceState(S_OK);
    EXPECT_EQ(QVS_D3DRendererDrawImage(renderer, f.bytes.data(), f.stride, FALSE), 1);
    EXPECT_LE(ShownWorstFromBars(), 2);
}

// A surface that cannot be locked: the reason goes to the debugger output
// and the draw gives 0 without presenting.
TEST_F(D3DRendererTest, LockFailuresAreToldToTheDebuggerAndFail) {
    struct Case {
        HRESULT result;
        const char* line;
    };
    const Case cases[] = {{D3DERR_INVALIDCALL, "Lock Ret error : D3DERR_INVALIDCALL\n"},
                          {D3DERR_WASSTILLDRAWING, "Lock Ret error : D3DERR_WASSTILLDRAWING\n"},
                          {E_OUTOFMEMORY, "Lock Ret error : unknown\n"}};
    ASSERT_NE(Create(QV_COLOR_FORMAT_YUY2), nullptr);
    const Frame f = MakeFrame(QV_COLOR_FORMAT_YUY2, kW, kH);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        sim::DebugCapture debug;
        d3d::ArmFailure("LockRect", c.result);
        const uint64_t presents = d3d::PresentCount(window);
        EXPECT_EQ(QVS_D3DRendererDrawImage(renderer, f.bytes.data(), f.stride, TRUE), 0);
        EXPECT_EQ(debug.Text(), c.line);
        EXPECT_EQ(d3d::PresentCount(window), presents);
    }
}

// The other steps of a draw that can fail, and arguments that cannot be drawn.
TEST_F(D3DRendererTest, FailedDrawStepsAndBadArgumentsGiveZero) {
    ASSERT_NE(Create(QV_COLOR_FORMAT_RGB32), nullptr);
    const Frame f = MakeFrame(QV_COLOR_FORMAT_RGB32, kW, kH);
    // No back buffer: presented all the same. A failed copy: not presented.
    uint64_t presents = d3d::PresentCount(window);
    d3d::ArmFailure("GetBackBuffer", D3DERR_INVALIDCALL);
    EXPECT_EQ(QVS_D3DRendererDrawImage(renderer, f.bytes.data(), f.stride, FALSE), 0);
    EXPECT_EQ(d3d::PresentCount(window), presents + 1);
    presents = d3d::PresentCount(window);
    d3d::ArmFailure("StretchRect", D3DERR_INVALIDCALL);
    EXPECT_EQ(QVS_D3DRendererDrawImage(renderer, f.bytes.data(), f.stride, FALSE), 0);
    EXPECT_EQ(d3d::PresentCount(window), presents);

    EXPECT_EQ(QVS_D3DRendererDrawImage(renderer, nullptr, f.stride, FALSE), 0);
    EXPECT_EQ(QVS_D3DRendererDrawImage(renderer, f.bytes.data(), 0, FALSE), 0);
    EXPECT_EQ(QVS_D3DRendererDrawImage(renderer, f.bytes.data(), -f.stride, FALSE), 0);
    EXPECT_EQ(QVS_D3DRendererDrawImageEx(renderer, nullptr), 0);
    EXPECT_EQ(d3d::PresentCount(window), presents);
}

// --- Creation ------------------------------------------------------------------------

// The device: a back buffer of exactly the frame's size, the window's
// parameters, hardware vertex processing when the adapter has it.
TEST_F(D3DRendererTest, DeviceIsMadeForTheFrameSize) {
    ASSERT_NE(Create(QV_COLOR_FORMAT_UYVY, 100, 50), nullptr);
    d3d::SetHardwareTransformAndLight(false);
    rendererEx = QVS_CreateD3DRendererEx(100, 50, nullptr, 0, QV_COLOR_FORMAT_RGB24);
    ASSERT_NE(rendererEx, nullptr);
    const auto devices = d3d::CreatedDevices();
    ASSERT_EQ(devices.size(), 2u);
    for (const auto& d : devices) {
        EXPECT_EQ(d.parameters.BackBufferWidth, 100u);
        EXPECT_EQ(d.parameters.BackBufferHeight, 50u);
        EXPECT_EQ(d.parameters.BackBufferFormat, D3DFMT_A8R8G8B8);
        EXPECT_TRUE(d.parameters.EnableAutoDepthStencil);
        EXPECT_EQ(d.parameters.AutoDepthStencilFormat, D3DFMT_D16);
        EXPECT_EQ(d.parameters.Flags, 0x11u);
        EXPECT_EQ(d.parameters.PresentationInterval, D3DPRESENT_INTERVAL_IMMEDIATE);
    }
    EXPECT_EQ(devices[0].focusWindow, window);
    EXPECT_EQ(devices[0].behaviorFlags, 0x46u);
    EXPECT_EQ(devices[1].focusWindow, nullptr);
    EXPECT_EQ(devices[1].behaviorFlags, 0x26u);
    EXPECT_EQ(d3d::CallCount("ResetEx"), 1);  // only the renderer with a window
    auto* ex = static_cast<CD3DRendererEx*>(rendererEx);
    EXPECT_EQ(ex->Format(), D3DFMT_R8G8B8);
}

// Formats without a Direct3D format, and every creation step that fails,
// give NULL and leave nothing alive.
TEST_F(D3DRendererTest, CreationFailuresGiveNullAndLeaveNothing) {
    for (_QV_COLOR_FORMAT format : {QV_COLOR_FORMAT_YVYU, QV_COLOR_FORMAT_VYUY, QV_COLOR_FORMAT_I420,
                                    QV_COLOR_FORMAT_NV12, _QV_COLOR_FORMAT(0), _QV_COLOR_FORMAT(9)}) {
        SCOPED_TRACE(format);
        EXPECT_EQ(QVS_CreateD3DRenderer(kW, kH, window, 0, format), nullptr);
        EXPECT_EQ(QVS_CreateD3DRendererEx(kW, kH, window, 0, format), nullptr);
        EXPECT_EQ(d3d::Live().Total(), 0);
    }
    for (const char* step : {"Direct3DCreate9Ex", "GetDeviceCaps", "CreateDeviceEx", "ResetEx", "Clear",
                             "DXVA2CreateDirect3DDeviceManager9", "ResetDevice", "CreateOffscreenPlainSurface"}) {
        SCOPED_TRACE(step);
        d3d::ArmFailure(step, E_FAIL);
        EXPECT_EQ(QVS_CreateD3DRenderer(kW, kH, window, 0, QV_COLOR_FORMAT_RGB32), nullptr);
        d3d::ArmFailure(step, E_FAIL);
        EXPECT_EQ(QVS_CreateD3DRendererEx(kW, kH, window, 0, QV_COLOR_FORMAT_YUY2), nullptr);
        EXPECT_EQ(d3d::Live().Total(), 0);
        d3d::ClearFailures();
    }
}

TEST_F(D3DRendererTest, NullHandlesGiveZero) {
    const RECT r{0, 0, 10, 10};
    BYTE pixel[4] = {};
    EXPECT_EQ(QVS_DestroyD3DRenderer(nullptr), 0);
    EXPECT_EQ(QVS_D3DRendererSetPos(nullptr, &r, &r), 0);
    EXPECT_EQ(QVS_D3DRendererDrawImage(nullptr, pixel, 4, TRUE), 0);
    EXPECT_EQ(QVS_DestroyD3DRendererEx(nullptr), 0);
    EXPECT_EQ(QVS_D3DRendererDrawImageEx(nullptr, nullptr), 0);
    EXPECT_EQ(QVS_OpenVideoCaptureEx(u"anything", nullptr), nullptr);
}

// --- Frames in Direct3D surfaces --------------------------------------------------

// Surfaces of the renderer's device in every accepted format are shown
// converted and stretched over the whole window; a surface of another device
// cannot be copied.
TEST_F(D3DRendererTest, SurfacesOfTheDeviceAreShownConverted) {
    for (_QV_COLOR_FORMAT format :
         {QV_COLOR_FORMAT_RGB24, QV_COLOR_FORMAT_RGB32, QV_COLOR_FORMAT_YUY2, QV_COLOR_FORMAT_UYVY}) {
        SCOPED_TRACE(format);
        rendererEx = QVS_CreateD3DRendererEx(kW, kH, window, 0, format);
        ASSERT_NE(rendererEx, nullptr);
        auto* ex = static_cast<CD3DRendererEx*>(rendererEx);
        // A surface of twice the size, holding the bars top row first.
        const Frame native = MakeFrame(format, 2 * kW, 2 * kH);
        const Frame upright = ColorFormatTopDown(format) ? native : Flipped(native);
        CComPtr<IDirect3DSurface9> surface;
        ASSERT_EQ(ex->Device()->CreateOffscreenPlainSurface(2 * kW, 2 * kH, ex->Format(), D3DPOOL_DEFAULT,
                                                           &surface, nullptr),
                  S_OK);
        D3DLOCKED_RECT locked{};
        ASSERT_EQ(surface->LockRect(&locked, nullptr, 0), S_OK);
        for (int y = 0; y < 2 * kH; ++y)
            std::memcpy(static_cast<BYTE*>(locked.pBits) + size_t(y) * size_t(locked.Pitch),
                        &upright.bytes[size_t(y) * size_t(upright.stride)],
                        size_t(std::min(upright.stride, locked.Pitch)));
        surface->UnlockRect();
        EXPECT_EQ(QVS_D3DRendererDrawImageEx(rendererEx, surface), 1);
        EXPECT_LE(WorstDiff(ReadWindowPixels(window), kW, kH, [](int x, int y) { return Bar(x * 2, y * 2, 2 * kW); }),
                  6);
        surface.Release();
        QVS_DestroyD3DRendererEx(rendererEx);
        rendererEx = nullptr;
    }
    // A surface of another renderer's device.
    rendererEx = QVS_CreateD3DRendererEx(kW, kH, window, 0, QV_COLOR_FORMAT_YUY2);
    void* other = QVS_CreateD3DRendererEx(kW, kH, nullptr, 0, QV_COLOR_FORMAT_YUY2);
    ASSERT_NE(other, nullptr);
    CComPtr<IDirect3DSurface9> foreign;
    ASSERT_EQ(static_cast<CD3DRendererEx*>(other)->Device()->CreateOffscreenPlainSurface(
                  kW, kH, D3DFMT_YUY2, D3DPOOL_DEFAULT, &foreign, nullptr),
              S_OK);
    EXPECT_EQ(QVS_D3DRendererDrawImageEx(rendererEx, foreign), 0);
    d3d::SetDeviceState(D3DERR_DEVICELOST);
    EXPECT_EQ(QVS_D3DRendererDrawImageEx(rendererEx, foreign), 1);
    d3d::SetDeviceState(S_OK);
    foreign.Release();
    QVS_DestroyD3DRendererEx(other);
}

// A capture opened on a renderer: its frames are the renderer's surfaces,
// which the callbacks show with QVS_D3DRendererDrawImageEx, paced on the
// pacing thread and direct on the device's thread; a snapshot of the running
// capture reads the same frames.
class CaptureOnRendererTest : public D3DRendererTest {
protected:
    static constexpr int kFrameW = 640, kFrameH = 480;
    void SetUp() override {
        D3DRendererTest::SetUp();
        sim::ResetKernel();
        sim::ResetDevices();
        sim::ResetCameraControls();
        ASSERT_EQ(QVS_Initialize(), 1);
        cameraId = sim::CameraIds().at(0);
        path = sim::GetCamera(cameraId)->displayName.value();
        sim::SetCameraStepMode(cameraId, true);
    }
    void TearDown() override {
        if (capture) QVS_CloseVideoCapture(capture);
        QVS_Uninitialize();
        sim::ResetCameraControls();
        sim::ResetDevices();
        sim::ResetKernel();
        D3DRendererTest::TearDown();
    }
    // A capture of `format` on a renderer of the same size and format whose
    // camera sends the bars in every frame.
    void Open(_QV_COLOR_FORMAT format) {
        rendererEx = QVS_CreateD3DRendererEx(kFrameW, kFrameH, window, 0, format);
        ASSERT_NE(rendererEx, nullptr);
        capture = QVS_OpenVideoCaptureEx(path.c_str(), rendererEx);
        ASSERT_NE(capture, nullptr);
        ASSERT_EQ(QVS_SetVideoCaptureFormat(capture, format, kFrameW, kFrameH, 333333), 1);
        const Frame bars = MakeFrame(format, kFrameW, kFrameH);
        sim::SetCameraFrameHook(cameraId, [bars](sim::FrameEdit& e) {
            std::memcpy(e.data, bars.bytes.data(), std::min(size_t(e.bufferSize), size_t(bars.stride) * kFrameH));
        });
    }
    bool ShowsBars() {
        return WorstDiff(ReadWindowPixels(window), kW, kH,
                         [](int x, int y) { return Bar(x * 2, y * 2, kFrameW); }) <= 6;
    }

    struct Shown {
        void* renderer = nullptr;
        std::atomic<int> frames{0}, drawn{0};
        static int Show(const BYTE* frame, int, void* self, LONGLONG) {
            auto* s = static_cast<Shown*>(self);
            ++s->frames;
            if (QVS_D3DRendererDrawImageEx(s->renderer,
                                           reinterpret_cast<IDirect3DSurface9*>(const_cast<BYTE*>(frame))) == 1)
                ++s->drawn;
            return 0;
        }
    };

    int cameraId = 0;
    std::u16string path;
    void* capture = nullptr;
};

TEST_F(CaptureOnRendererTest, DirectFramesAreShownFromTheCallback) {
    for (_QV_COLOR_FORMAT format : {QV_COLOR_FORMAT_YUY2, QV_COLOR_FORMAT_UYVY}) {
        SCOPED_TRACE(format);
        Open(format);
        Shown shown;
        shown.renderer = rendererEx;
        ASSERT_EQ(QVS_SetVideoCaptureCallbackEx(capture, Shown::Show, &shown, TRUE), 1);
        ASSERT_EQ(QVS_StartVideoCapture(capture), 1);
        ASSERT_EQ(sim::DeliverFrames(cameraId, 12), 12);  // more than the sink's eight buffers
        EXPECT_EQ(shown.frames, 12);
        EXPECT_EQ(shown.drawn, 12);
        EXPECT_TRUE(ShowsBars());
        EXPECT_EQ(sim::GetCameraStats(cameraId).bufferFailures, 0u);
        QVS_StopVideoCapture(capture);
        QVS_CloseVideoCapture(capture);
        capture = nullptr;
        QVS_DestroyD3DRendererEx(rendererEx);
        rendererEx = nullptr;
        EXPECT_EQ(d3d::Live().Total(), 0);
    }
}

TEST_F(CaptureOnRendererTest, PacedFramesAreShownFromTheCallback) {
    sim::UseManualClock(1'000'000'000);
    Open(QV_COLOR_FORMAT_YUY2);
    Shown shown;
    shown.renderer = rendererEx;
    ASSERT_EQ(QVS_SetVideoCaptureCallbackEx(capture, Shown::Show, &shown, FALSE), 1);
    ASSERT_EQ(QVS_StartVideoCapture(capture), 1);
    ASSERT_TRUE(sim::WaitForParkedWaiters(1));
    // One frame per period, past the sink's eight buffers: each surface goes
    // back to the device after it was shown.
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(sim::DeliverFrames(cameraId, 1), 1);
        ASSERT_TRUE(sim::AdvanceAndSettle(333333, 1, 10000));
    }
    QVS_StopVideoCapture(capture);
    sim::UseRealClock();
    EXPECT_GE(shown.frames, 15);
    EXPECT_EQ(shown.drawn, shown.frames.load());
    EXPECT_TRUE(ShowsBars());
    EXPECT_EQ(sim::GetCameraStats(cameraId).bufferFailures, 0u);
}

TEST_F(CaptureOnRendererTest, SnapshotReadsTheSurfaceFrames) {
    Open(QV_COLOR_FORMAT_YUY2);
    ASSERT_EQ(QVS_SetVideoCaptureCallbackEx(capture, nullptr, nullptr, TRUE), 1);
    ASSERT_EQ(QVS_StartVideoCapture(capture), 1);
    const std::string file = testing::TempDir() + "d3dwin_snapshot_" + std::to_string(getpid()) + ".bmp";
    std::remove(file.c_str());
    ASSERT_EQ(QVS_VideoCaptureCreateSnapShot(capture, std::u16string(file.begin(), file.end()).c_str(), 0), 1);
    const size_t whole = 54 + size_t(kFrameW) * 3 * kFrameH;
    std::vector<char> bmp;
    for (int i = 0; i < 500 && bmp.size() != whole; ++i) {
        sim::DeliverFrames(cameraId, 1);
        std::ifstream in(file, std::ios::binary);
        bmp.assign(std::istreambuf_iterator<char>(in), {});
        if (bmp.size() != whole) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(bmp.size(), whole);
    // Bottom row first, blue, green, red: the middle of the bottom row is in
    // the fourth bar.
    const size_t at = 54 + size_t(kFrameW / 8 * 3 + kFrameW / 16) * 3;
    const uint32_t bgr = uint32_t(uint8_t(bmp[at])) | uint32_t(uint8_t(bmp[at + 1])) << 8 |
                         uint32_t(uint8_t(bmp[at + 2])) << 16;
    EXPECT_LE(MaxChannelDiff(bgr, Bar(kFrameW / 8 * 3 + kFrameW / 16, kFrameH - 1, kFrameW)), 6);
    std::remove(file.c_str());
}

}  // namespace
