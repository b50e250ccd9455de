// The compositor's renderers and lifecycle: child renderers with their mapped
// windows, the main renderer's creation rules, every function inert without
// the compositor or with unknown handles, and the threads running together.
#include <atomic>
#include <thread>

#include "d9_test_support.h"

namespace d9_test {
namespace {

struct Marker {
    std::atomic<int> calls{0};
    static void Draw(void* context) {
        ++static_cast<Marker*>(context)->calls;
        const RECT corner{0, 0, 4, 4};
        QD9_GetInstance()->Clear(1, &corner, D3DCLEAR_TARGET, 0xFFFFFF00, 1.0f, 0);
    }
};

TEST_F(Compositor, ChildRenderersShowTheirPositionsInTheirOwnAndMappedWindows) {
    void* main = MainRenderer();
    HWND own = vuv::user::CreateTestWindow(RECT{400, 0, 560, 120});
    HWND small = vuv::user::CreateTestWindow(RECT{0, 300, 80, 360});
    HWND large = vuv::user::CreateTestWindow(RECT{100, 300, 420, 540});
    Marker marker;
    void* child = QD9_CreateChildRenderer(160, 120, own, Marker::Draw, &marker);
    ASSERT_NE(child, nullptr);
    void* green = Solid(0x00FF00);
    Place(child, green, 20, 20, 40, 40, 0);
    Place(main, green, 200, 100, 20, 20, 0);
    ASSERT_EQ(QD9_MapChildRenderer(child, small), 1);
    ASSERT_EQ(QD9_MapChildRenderer(child, large), 1);
    ASSERT_EQ(QD9_MapChildRenderer(child, large), 1);  // shown there twice
    Tick(main);

    const Picture c = Read(own), m = Read(window), s = Read(small), l = Read(large);
    EXPECT_EQ(c.At(40, 40), 0x00FF00u);
    EXPECT_EQ(c.At(100, 100), kRed);
    EXPECT_EQ(c.At(1, 1), 0xFFFF00u);  // the child's callback
    EXPECT_EQ(m.At(40, 40), kRed);     // the main window shows only its own positions
    EXPECT_EQ(m.At(210, 110), 0x00FF00u);
    // Mapped windows show the whole picture stretched to their size.
    EXPECT_EQ(s.At(20, 20), 0x00FF00u);
    EXPECT_EQ(s.At(50, 50), kRed);
    EXPECT_EQ(l.At(80, 80), 0x00FF00u);
    EXPECT_EQ(l.At(200, 200), kRed);
    EXPECT_EQ(marker.calls, 1);
    EXPECT_EQ(d3d::PresentCount(own), 1u);
    EXPECT_EQ(d3d::PresentCount(small), 1u);
    EXPECT_EQ(d3d::PresentCount(large), 2u);

    // Unmapping takes one mapping away and answers 1 also for a window never
    // mapped; a renderer the compositor does not hold gets 0.
    EXPECT_EQ(QD9_UnmapChildRenderer(child, large), 1);
    EXPECT_EQ(QD9_UnmapChildRenderer(child, window), 1);
    int notAChild = 0;
    EXPECT_EQ(QD9_UnmapChildRenderer(&notAChild, small), 0);
    EXPECT_EQ(QD9_MapChildRenderer(&notAChild, small), 0);
    EXPECT_EQ(QD9_MapChildRenderer(main, small), 0);
    Tick(main);
    EXPECT_EQ(d3d::PresentCount(large), 3u);

    // A child's frame ends early when its back buffer cannot be had; it leaves
    // nothing held, so another thread can still map and unmap.
    d3d::ArmFailure("GetBackBuffer", D3DERR_INVALIDCALL);
    std::thread renderThread([&] { Tick(main); });
    renderThread.join();
    EXPECT_EQ(d3d::PresentCount(own), 2u);
    EXPECT_EQ(QD9_MapChildRenderer(child, small), 1);
    Tick(main);
    EXPECT_EQ(d3d::PresentCount(own), 3u);
    EXPECT_EQ(d3d::PresentCount(small), 4u);

    // Without main ticks children are not updated; once destroyed, never again.
    QD9_DestroyRenderer(child);
    Tick(main);
    EXPECT_EQ(d3d::PresentCount(own), 3u);
    EXPECT_EQ(QD9_MapChildRenderer(child, small), 0);
}

// One main renderer at a time, of a size rounded up to multiples of 16; a
// window brings a reset and a first clear; a frame duration of 0 is refused.
TEST_F(Compositor, MainRendererCreation) {
    EXPECT_EQ(QD9_GetInstance(), nullptr);
    EXPECT_EQ(QD9_CreateMainRenderer(320, 240, 0, 0, window, nullptr, nullptr), nullptr);
    EXPECT_EQ(QD9_CreateChildRenderer(32, 32, window, nullptr, nullptr), nullptr);  // no device yet
    void* windowless = QD9_CreateMainRenderer(100, 50, 7, kFrame, nullptr, nullptr, nullptr);
    ASSERT_NE(windowless, nullptr);
    EXPECT_EQ(d3d::CallCount("ResetEx"), 0);
    const auto devices = d3d::CreatedDevices();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].parameters.BackBufferWidth, 112u);
    EXPECT_EQ(devices[0].parameters.BackBufferHeight, 64u);
    EXPECT_EQ(devices[0].behaviorFlags, 0x46u);
    IDirect3DDevice9Ex* device = QD9_GetInstance();
    EXPECT_NE(device, nullptr);
    // A second one is refused: the first keeps its device and thread.
    EXPECT_EQ(MainRenderer(), nullptr);
    EXPECT_EQ(QD9_GetInstance(), device);
    EXPECT_EQ(QD9_Init(), 1);  // the compositor stays as it is
    EXPECT_EQ(QD9_GetInstance(), device);
    QD9_DestroyRenderer(windowless);
    EXPECT_EQ(QD9_GetInstance(), nullptr);

    d3d::SetHardwareTransformAndLight(false);
    void* main = MainRenderer();
    ASSERT_NE(main, nullptr);
    EXPECT_EQ(d3d::CallCount("ResetEx"), 1);
    EXPECT_EQ(d3d::CreatedDevices().back().behaviorFlags, 0x26u);
    QD9_DestroyRenderer(main);
    d3d::ArmFailure("CreateDeviceEx", D3DERR_NOTAVAILABLE);
    EXPECT_EQ(MainRenderer(), nullptr);
    vuv::sim::ArmFault("dxva2.DXVA2CreateDirect3DDeviceManager9");
    EXPECT_EQ(MainRenderer(), nullptr);
    EXPECT_EQ(QD9_GetInstance(), nullptr);
}

// Before QD9_Init, after QD9_Exit, and for handles the compositor does not
// hold (NULL, never made, destroyed), every function does nothing.
TEST_F(Compositor, EveryFunctionIsInertWithoutTheCompositorOrForUnknownHandles) {
    int bogus = 0;
    void* main = MainRenderer();
    void* image = Solid(0x00FF00);
    void* position = Place(main, image, 0, 0, 10, 10, 0);
    void* child = QD9_CreateChildRenderer(32, 32, window, nullptr, nullptr);
    QD9_DestroyPosition(position);
    QD9_DestroyRenderer(child);
    void* gone = Solid(0x0000FF);
    QD9_DestroyImage(gone);
    const _H264_ENCODER_PARAM param = {320, 240, LONG(kFrame), 1000, 0, 0, 0, 0, 0, 0, 0};
    const std::string mp4 = Keep(TempPath("inert.mp4"));

    // Each handle the compositor does not hold, in every place a handle goes.
    auto calls = [&](void* h) {
        QD9_MapChildRenderer(h, window);
        QD9_UnmapChildRenderer(h, window);
        QD9_DestroyRenderer(h);
        QD9_DestroyCapture(h);
        QD9_DestroyImage(h);
        QD9_DestroyPosition(h);
        QD9_CloseH264Encoder(h);
        QVS_StopD9Renderer(h);
        return intptr_t(QD9_MapChildRenderer(h, window)) | intptr_t(QD9_UnmapChildRenderer(h, window)) |
               intptr_t(QD9_CreatePosition(h, image)) | intptr_t(QD9_CreatePosition(main, h)) |
               intptr_t(QD9_SetPosition(h, 1, 1, 1, 1, 1, 1, 1)) |
               intptr_t(QD9_OpenH264Encoder(h, &param, nullptr, nullptr)) | intptr_t(QVS_StartD9Renderer(h)) |
               // (without a renderer a muxer is made, with no video track)
               (h ? intptr_t(QD9_CreateMP4Muxer(Wide(mp4).c_str(), 0, h, nullptr)) : 0);
    };
    for (void* h : {static_cast<void*>(nullptr), static_cast<void*>(&bogus), position, child, gone}) {
        SCOPED_TRACE(h ? "unknown handle" : "NULL");
        EXPECT_EQ(calls(h), 0);
    }
    EXPECT_EQ(QD9_CreateCapture(nullptr, kW, kH, QV_COLOR_FORMAT_RGB32, kFrame), nullptr);
    EXPECT_EQ(QD9_CreateImage(nullptr), nullptr);
    EXPECT_EQ(QD9_CreateMP4Muxer(nullptr, 0, main, nullptr), nullptr);
    EXPECT_EQ(QD9_Start(0), 0);  // a timer without a period would spin

    QD9_Exit();
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round ? "after QD9_Exit" : "before QD9_Init");
        EXPECT_EQ(calls(main) | calls(image) | calls(nullptr), 0);
        EXPECT_EQ(QD9_Start(100000), 0);
        QD9_Stop();
        EXPECT_EQ(QD9_StartRenderer(), 0);
        QD9_StopRenderer();
        EXPECT_EQ(QD9_GetInstance(), nullptr);
        EXPECT_EQ(MainRenderer(), nullptr);
        EXPECT_EQ(QD9_CreateChildRenderer(32, 32, window, nullptr, nullptr), nullptr);
        EXPECT_EQ(QD9_CreateImage(u"x.png"), nullptr);
        EXPECT_EQ(QD9_CreateCapture(u"x", kW, kH, QV_COLOR_FORMAT_RGB32, kFrame), nullptr);
        EXPECT_EQ(QD9_CreateMP4Muxer(Wide(mp4).c_str(), 0, nullptr, nullptr), nullptr);
        QD9_Exit();
        ASSERT_EQ(QD9_Init(), 1);
        QD9_Exit();
    }
    ASSERT_EQ(QD9_Init(), 1);  // for TearDown
}

// Destroying a texture or a child before its positions: the positions show
// nothing, setting them gives 0, destroying them is safe.
TEST_F(Compositor, PositionsOutliveTheirTextureOrRenderer) {
    void* main = MainRenderer();
    void* image = Solid(0x00FF00);
    void* onMain = Place(main, image, 0, 0, 50, 50, 0);
    void* child = QD9_CreateChildRenderer(64, 64, window, nullptr, nullptr);
    void* onChild = Place(child, image, 0, 0, 50, 50, 0);
    QD9_DestroyRenderer(child);
    EXPECT_EQ(QD9_SetPosition(onChild, 1, -1, -1, -1, -1, -1, -1), 1);
    QD9_DestroyImage(image);
    EXPECT_EQ(d3d::Live().textures, 0);
    EXPECT_EQ(d3d::Live().vertexBuffers, 0);
    Tick(main);
    EXPECT_EQ(Read(window).At(25, 25), kRed);
    EXPECT_EQ(QD9_SetPosition(onMain, 10, -1, -1, -1, -1, -1, 1), 0);
    QD9_DestroyPosition(onMain);
    QD9_DestroyPosition(onChild);
}

// The upload and render threads, a streaming camera and a caller changing
// positions all at once; the capture's colour reaches the window. Exiting
// with everything running stops it all (run under TSan and ASan).
TEST_F(Compositor, ThreadsRunTogetherAndExitStopsThemAll) {
    sim::Camera camera = sim::DefaultCamera();
    camera.pins[0].capabilities = {sim::MakeVideoCapability(MAKEFOURCC('Y', 'U', 'Y', '2'), 64, 48, 100000)};
    camera.pattern = sim::FramePattern::Solid;
    camera.solidColor = 0xFF0000FF;
    sim::ClearCameras();
    const int id = sim::DeclareCamera(camera);
    void* main = QD9_CreateMainRenderer(kW, kH, 0, 100000, window, nullptr, nullptr);
    ASSERT_NE(main, nullptr);
    void* capture = QD9_CreateCapture(PathOf(id).c_str(), 64, 48, QV_COLOR_FORMAT_YUY2, 100000);
    ASSERT_NE(capture, nullptr);
    void* image = Solid(0x00FF00);
    Place(main, capture, 0, 0, 160, 120, 1);
    ASSERT_EQ(QD9_Start(100000), 1);
    ASSERT_EQ(QD9_Start(100000), 1);  // running already: no second thread
    ASSERT_EQ(QVS_StartD9Renderer(main), 1);
    ASSERT_EQ(QD9_StartRenderer(), 1);
    std::atomic<bool> stop{false};
    std::thread caller([&] {
        void* p = Place(main, image, 100, 100, 100, 100, 0);
        for (int i = 0; !stop; ++i) {
            QD9_SetPosition(p, -1, -1, -1, -1, -1, i & 255, i & 1);
            if (i % 16 == 0) {
                QD9_DestroyPosition(p);
                p = Place(main, image, 100 + i % 7, 100, 100, 100, i % 3);
            }
            std::this_thread::yield();
        }
    });
    ASSERT_TRUE(d3d::WaitForPresents(window, 5));
    // The camera's blue comes through once frames have been uploaded.
    bool blue = false;
    for (int i = 0; i < 200 && !blue; ++i) {
        const uint64_t n = d3d::PresentCount(window);
        ASSERT_TRUE(d3d::WaitForPresents(window, n + 1));
        blue = Diff(Read(window).At(80, 60), 0x0000FF) <= 4;
    }
    EXPECT_TRUE(blue);
    stop = true;
    caller.join();
    QVS_StopD9Renderer(main);
    const uint64_t presents = d3d::PresentCount(window);
    ASSERT_EQ(QVS_StartD9Renderer(main), 1);
    ASSERT_TRUE(d3d::WaitForPresents(window, presents + 2));
    QD9_Exit();  // the render and upload threads still run
    EXPECT_EQ(d3d::Live().Total(), 0);
    ASSERT_EQ(QD9_Init(), 1);
}

}  // namespace
}  // namespace d9_test
