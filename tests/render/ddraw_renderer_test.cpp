// The DirectDraw window renderer on the software DirectDraw and desktop: what
// reaches the window is read back and compared with the converted picture.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "VuvIVIderar2.h"
#include "ddraw/ddraw_control.h"
#include "render/ddraw_renderer_module.h"
#include "sim/control.h"
#include "user/desktop.h"
#include "test_frames.h"

namespace {

using namespace render_test;
using vuv::ddraw::ReadWindow;

// Both sides divide evenly: a bar is 320 / 8 = 40 pixels wide, and a half-size picture is 160 x
// 120 with no rounding.
constexpr int kW = 320, kH = 240;
const GUID kSecondGuid = {0x5a5a0002, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};

// The simulated desktop, driver and faults are global, so they are put back around each test.
// TearDown also serves as the leak check: whatever a test opened must be gone once the module is
// destroyed.
class DDrawRendererTest : public ::testing::Test {
protected:
    void SetUp() override {
        vuv::user::ResetDesktop();
        vuv::ddraw::ResetDirectDraw();
        vuv::sim::ClearFaults();
        // The window is as large as the picture, so ReadWindow's rows are kW pixels long. Its
        // corner at (100, 100) keeps window and screen coordinates apart, so mixing them up shows
        // in the results.
        window = vuv::user::CreateTestWindow(RECT{100, 100, 100 + kW, 100 + kH});
    }
    void TearDown() override {
        // Destroy must come before the two counts below, which would otherwise include the
        // module's own objects and its hold on the library. A test that destroys the module itself
        // has to set the pointer to null.
        if (module) module->Destroy();
        EXPECT_EQ(vuv::ddraw::LiveObjects(), 0);
        EXPECT_EQ(vuv::sim::ModuleLoadCount(u"ddraw.dll"), 0);
        vuv::user::ResetDesktop();
        vuv::ddraw::ResetDirectDraw();
    }
    // Returns null when creation is refused and then leaves the module member as it was. A
    // successful call overwrites that member, so a test opening a second renderer must destroy the
    // first one beforehand, or TearDown reports a leak.
    CDDrawRendererModule* Open(_QV_COLOR_FORMAT format, int w = kW, int h = kH, int overlay = 1) {
        IDDrawRendererModule* out = nullptr;
        if (!IDDrawRendererModule::Create(nullptr, window, format, w, h, overlay, 1, out)) return nullptr;
        // The cast down from the interface gives the tests Renderer(), through which they read the
        // chosen format, the colour key and the clipped rectangles.
        module = static_cast<CDDrawRendererModule*>(out);
        return module;
    }
    // Replaces the whole driver configuration, so call it before Open, which picks the output
    // format from what the driver offers. minStretch is in thousandths: 500 lets an overlay shrink
    // to half the source width.
    void EnableOverlay(std::vector<DWORD> fourccs, DWORD minStretch = 1, bool onlyYuy2 = false) {
        vuv::ddraw::DriverConfig c;
        if (onlyYuy2) c.accept = [](DWORD, DWORD fourcc) { return fourcc == FOURCC_YUY2; };
        c.overlay = true;
        c.fourccs = std::move(fourccs);
        c.minOverlayStretch = minStretch;
        vuv::ddraw::SetDriverConfig(c);
    }
    HWND window = nullptr;
    CDDrawRendererModule* module = nullptr;
};

TEST_F(DDrawRendererTest, OffscreenSurfaceShowsEachFormatAsConverted) {
    struct Case {
        _QV_COLOR_FORMAT format;
        uint32_t output;  // on a 32-bit desktop whose driver lists "YUY2" only
    };
    const Case cases[] = {{QV_COLOR_FORMAT_RGB24, FOURCC_RG32}, {QV_COLOR_FORMAT_RGB32, FOURCC_RG32},
                          {QV_COLOR_FORMAT_YUY2, FOURCC_YUY2},  {QV_COLOR_FORMAT_UYVY, FOURCC_YUY2},
                          {QV_COLOR_FORMAT_I420, FOURCC_YUY2},  {QV_COLOR_FORMAT_NV12, FOURCC_YUY2}};
    for (const Case& c : cases) {
        // Each format runs against a driver without FOURCC codes and one listing YUY2. The RGB
        // formats must give RG32 both times, while the YUV formats move to YUY2 when it is
        // offered.
        for (bool listYuy2 : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.format << (listYuy2 ? " with YUY2" : ""));
            vuv::ddraw::DriverConfig driver;
            if (listYuy2) driver.fourccs = {FOURCC_YUY2};
            vuv::ddraw::SetDriverConfig(driver);
            // A refused Open leaves the member null here, so going on to the next case needs no
            // Destroy.
            if (!Open(c.format)) {
                EXPECT_TRUE(c.format == QV_COLOR_FORMAT_NV12 && !listYuy2);  // no RGB target for it
                continue;
            }
            // Open asks for an overlay by default, but this driver configuration does not switch
            // one on, so the renderer has to fall back to an ordinary surface.
            EXPECT_FALSE(module->Renderer().IsOverlay());
            EXPECT_EQ(module->Renderer().OutputFourcc(), listYuy2 ? c.output : FOURCC_RG32);
            RECT whole{0, 0, kW, kH};
            ASSERT_TRUE(module->SetPosition(nullptr, &whole));
            Frame f = MakeFrame(c.format, kW, kH);
            // The last argument gives the row order. It has to agree with MakeFrame, which lays
            // RGB frames bottom line first, or the picture would come out upside down.
            ASSERT_TRUE(module->DrawImage(f.bytes.data(), f.stride, ColorFormatTopDown(c.format)));
            auto shown = ReadWindow(window);
            // RG32 output can be compared exactly. YUY2 output passes through YUV rounding, hence
            // the tolerance of 12 per channel. Bars start at multiples of 40, so no pair of pixels
            // sharing chroma spans two colours, and the tolerance need not cover blended edges.
            if (module->Renderer().OutputFourcc() == FOURCC_RG32)
                EXPECT_EQ(shown, Expected(f));  // the converter's own 32-bit pixels
            else
                EXPECT_LE(WorstDiffFromBars(shown, kW, kH), 12);
            module->Destroy();
            module = nullptr;
        }
    }
}

TEST_F(DDrawRendererTest, StretchedIntoPartOfTheWindow) {
    ASSERT_NE(Open(QV_COLOR_FORMAT_RGB32), nullptr);
    RECT dst{10, 20, 10 + kW / 2, 20 + kH / 2};
    // No source rectangle means the whole picture, so 320 x 240 is squeezed into 160 x 120.
    ASSERT_TRUE(module->SetPosition(nullptr, &dst));
    Frame f = MakeFrame(QV_COLOR_FORMAT_RGB32, kW, kH);
    ASSERT_TRUE(module->DrawImage(f.bytes.data(), f.stride, 0));
    auto shown = ReadWindow(window);
    auto expected = Expected(f);
    EXPECT_EQ(shown[0], 0u);  // outside the destination nothing was drawn
    // Halving takes the even pixels of the even rows without blending: window pixel (10, 20) is
    // picture pixel (0, 0), and (169, 139) is (318, 238).
    for (int y = 0; y < kH / 2; ++y)
        for (int x = 0; x < kW / 2; ++x)
            ASSERT_EQ(shown[size_t(20 + y) * kW + size_t(10 + x)], expected[size_t(2 * y) * kW + size_t(2 * x)]) << x << "," << y;
}

TEST_F(DDrawRendererTest, OverlayShowsThroughTheColourKey) {
    struct Case {
        DWORD depth;
        DWORD key;
    };
    // The key is red 1, green 2, blue 3 packed in the desktop's own layout, without scaling. At 16
    // bits that is 1 << 11 | 2 << 5 | 3 = 0x0843; at 15 bits red sits one bit lower, giving 1 <<
    // 10 | 2 << 5 | 3 = 0x0443.
    for (Case c : {Case{32, 0x010203}, Case{24, 0x010203}, Case{16, 0x0843}, Case{15, 0x0443}}) {
        SCOPED_TRACE(c.depth);
        vuv::user::SetMonitors({{{0, 0, 1920, 1080}, c.depth, kSecondGuid}});
        window = vuv::user::CreateTestWindow(RECT{100, 100, 100 + kW, 100 + kH});
        EnableOverlay({FOURCC_YUY2}, 1, true);  // the first target the driver accepts is "YUY2"
        ASSERT_NE(Open(QV_COLOR_FORMAT_RGB24), nullptr);
        EXPECT_TRUE(module->Renderer().IsOverlay());
        EXPECT_EQ(module->Renderer().OutputFourcc(), FOURCC_YUY2);
        EXPECT_EQ(module->Renderer().ColorKey(), c.key);
        RECT whole{0, 0, kW, kH};
        ASSERT_TRUE(module->SetPosition(nullptr, &whole));
        // Placing the renderer is enough to show the overlay; no picture has been drawn yet.
        auto overlays = vuv::ddraw::ShownOverlays();
        ASSERT_EQ(overlays.size(), 1u);
        EXPECT_EQ(overlays[0].key, c.key);
        // Overlays are placed in screen coordinates: the destination starts at 0 in the window,
        // and the window starts at 100.
        EXPECT_EQ(overlays[0].destination.left, 100);
        Frame f = MakeFrame(QV_COLOR_FORMAT_RGB24, kW, kH);
        ASSERT_TRUE(module->DrawImage(f.bytes.data(), f.stride, 0));
        EXPECT_LE(WorstDiffFromBars(ReadWindow(window), kW, kH), 12);
        module->Destroy();
        module = nullptr;
    }
}

TEST_F(DDrawRendererTest, UnlistedFourccMakesNoSurface) {
    EnableOverlay({});
    ASSERT_NE(Open(QV_COLOR_FORMAT_YUY2), nullptr);
    // The renderer must consult the driver's list first. Asking for a YUY2 surface and falling
    // back after a refusal would fail here too, if the request is recorded.
    for (const auto& r : vuv::ddraw::SurfaceRequests()) EXPECT_NE(r.fourcc, FOURCC_YUY2);
    EXPECT_EQ(module->Renderer().OutputFourcc(), FOURCC_RG32);
}

TEST_F(DDrawRendererTest, DestinationHalfOffTheMonitorShowsTheRightHalf) {
    // The window covers screen x from -160 to 160, so its left half lies beyond the monitor's edge
    // at 0.
    vuv::user::MoveTestWindow(window, RECT{-kW / 2, 100, kW / 2, 100 + kH});
    ASSERT_NE(Open(QV_COLOR_FORMAT_RGB32), nullptr);
    RECT whole{0, 0, kW, kH};
    ASSERT_TRUE(module->SetPosition(nullptr, &whole));
    // Cutting 160 pixels off the destination has to cut the same share off the source. Otherwise
    // the whole picture would be squeezed into the visible half.
    EXPECT_EQ(module->Renderer().EffectiveSource().left, kW / 2);
    EXPECT_EQ(module->Renderer().EffectiveDestination().left, 0);
    Frame f = MakeFrame(QV_COLOR_FORMAT_RGB32, kW, kH);
    ASSERT_TRUE(module->DrawImage(f.bytes.data(), f.stride, 0));
    auto shown = ReadWindow(window);
    auto expected = Expected(f);
    // Window x 80 is screen x -80.
    EXPECT_EQ(shown[size_t(kW / 4)], 0u);  // off the monitor: nothing
    for (int x = kW / 2; x < kW; ++x) ASSERT_EQ(shown[size_t(50) * kW + size_t(x)], expected[size_t(50) * kW + size_t(x)]);
}

TEST_F(DDrawRendererTest, ZeroWidthDestination) {
    RECT line{0, 0, 0, kH};
    ASSERT_NE(Open(QV_COLOR_FORMAT_RGB32), nullptr);
    // An empty destination is a valid placement that shows nothing, unlike an empty source, which
    // EmptySourceIsRefused expects to fail.
    EXPECT_TRUE(module->SetPosition(nullptr, &line));
    EXPECT_TRUE(IsRectEmpty(&module->Renderer().EffectiveDestination()));
    // Closed here because the next Open takes over the member and has to see the new driver
    // configuration.
    module->Destroy();
    module = nullptr;

    // An overlay is widened to its smallest stretch.
    EnableOverlay({FOURCC_YUY2}, 500);
    ASSERT_NE(Open(QV_COLOR_FORMAT_YUY2), nullptr);
    ASSERT_TRUE(module->Renderer().IsOverlay());
    EXPECT_TRUE(module->SetPosition(nullptr, &line));
    const RECT& d = module->Renderer().EffectiveDestination();
    // The smallest stretch of 500 thousandths applied to a source 320 wide gives 320 * 500 / 1000
    // = 160.
    EXPECT_EQ(d.right - d.left, kW / 2);
}

TEST_F(DDrawRendererTest, EmptySourceIsRefused) {
    ASSERT_NE(Open(QV_COLOR_FORMAT_RGB32), nullptr);
    RECT whole{0, 0, kW, kH}, empty{5, 5, 5, 50};
    ASSERT_TRUE(module->SetPosition(nullptr, &whole));
    // The source has left equal to right, so there is nothing to scale from. The refusal must
    // leave the earlier placement in force, which the next check reads back as the full width.
    EXPECT_FALSE(module->SetPosition(&empty, &whole));
    EXPECT_EQ(module->Renderer().EffectiveSource().right, kW);
}

TEST_F(DDrawRendererTest, SurvivesLostSurfacesAndModeChanges) {
    ASSERT_NE(Open(QV_COLOR_FORMAT_RGB32), nullptr);
    RECT whole{0, 0, kW, kH};
    ASSERT_TRUE(module->SetPosition(nullptr, &whole));
    Frame f = MakeFrame(QV_COLOR_FORMAT_RGB32, kW, kH);

    // The next DrawImage has to recover the surfaces by itself and still show the complete picture
    // in that same call.
    vuv::ddraw::LoseSurfaces();
    EXPECT_TRUE(module->DrawImage(f.bytes.data(), f.stride, 0));
    EXPECT_EQ(ReadWindow(window), Expected(f));

    // This is what DirectDraw reports while another program holds exclusive mode. Drawing must
    // fail then, and work again once the result is back to DD_OK.
    vuv::ddraw::SetCooperativeResult(DDERR_EXCLUSIVEMODEALREADYSET);
    EXPECT_FALSE(module->DrawImage(f.bytes.data(), f.stride, 0));
    vuv::ddraw::SetCooperativeResult(DD_OK);

    // Counted before the depth changes, so that a larger number afterwards proves the surfaces
    // were made anew rather than reused in the old format.
    size_t before = vuv::ddraw::SurfaceRequests().size();
    vuv::user::SetMonitorDepth(0, 16);  // the window buffer is cleared in the new format
    EXPECT_TRUE(module->DrawImage(f.bytes.data(), f.stride, 0));
    EXPECT_GT(vuv::ddraw::SurfaceRequests().size(), before);
    EXPECT_EQ(module->Renderer().OutputFourcc(), FOURCC_RG16);
    // No SetPosition was called since the mode change, so the placement must have survived it. A
    // five-bit channel drops the low three bits, a loss of up to 7, hence the limit of 8.
    EXPECT_LE(WorstDiffFromBars(ReadWindow(window), kW, kH), 8);
}

TEST_F(DDrawRendererTest, BatchesComposeAFrame) {
    ASSERT_NE(Open(QV_COLOR_FORMAT_RGB32), nullptr);
    RECT whole{0, 0, kW, kH};
    ASSERT_TRUE(module->SetPosition(nullptr, &whole));
    // Ending or drawing without an open batch fails, and so does opening a second one inside the
    // first.
    EXPECT_FALSE(module->EndBatchDraw(1));
    Frame small = MakeFrame(QV_COLOR_FORMAT_RGB32, 64, 48);
    EXPECT_FALSE(module->BatchDrawRect(small.bytes.data(), small.stride, 64, 48, 10, 20, 0));
    ASSERT_TRUE(module->BeginBatchDraw());
    EXPECT_FALSE(module->BeginBatchDraw());
    ASSERT_TRUE(module->BatchDrawRect(small.bytes.data(), small.stride, 64, 48, 10, 20, 0));
    // Rectangles outside the frame are refused rather than written out of bounds.
    EXPECT_FALSE(module->BatchDrawRect(small.bytes.data(), small.stride, 64, 48, kW - 10, 20, 0));
    // The bounds hold on every side: above, x runs from 310 to 374 in a frame 320 wide; here it
    // starts at -1; below, 65 is one more than the small picture's 64 columns.
    EXPECT_FALSE(module->BatchDrawRect(small.bytes.data(), small.stride, 64, 48, -1, 0, 0));
    EXPECT_FALSE(module->BatchDrawRectEx(small.bytes.data(), small.stride, 64, 48, 0, 0, 65, 48, 0));
    // The refused rectangles must not have closed the batch or spoiled what was drawn before them.
    ASSERT_TRUE(module->EndBatchDraw(1));
    auto shown = ReadWindow(window);
    auto expected = Expected(small);
    EXPECT_EQ(shown[0], 0u);
    // The two buffers have different row lengths, 320 for the window and 64 for the small picture.
    // Window pixel (10, 20) matches picture pixel (0, 0).
    for (int y = 0; y < 48; ++y)
        for (int x = 0; x < 64; ++x)
            ASSERT_EQ(shown[size_t(20 + y) * kW + size_t(10 + x)], expected[size_t(y) * 64 + size_t(x)]);

    // A reset during a batch closes it: a new batch can be opened.
    ASSERT_TRUE(module->BeginBatchDraw());
    ASSERT_TRUE(module->Reset(nullptr, window, QV_COLOR_FORMAT_RGB32, kW, kH, 1, 1));
    // Had the batch survived the reset, this rectangle would fit the frame and be accepted.
    EXPECT_FALSE(module->BatchDrawRect(small.bytes.data(), small.stride, 64, 48, 0, 0, 0));
    EXPECT_TRUE(module->BeginBatchDraw());
    EXPECT_TRUE(module->EndBatchDraw(0));
}

TEST_F(DDrawRendererTest, SinkFramesAreUpright) {
    ASSERT_NE(Open(QV_COLOR_FORMAT_RGB32), nullptr);
    RECT whole{0, 0, kW, kH};
    ASSERT_TRUE(module->SetPosition(nullptr, &whole));
    Frame bottomUp = MakeFrame(QV_COLOR_FORMAT_RGB32, kW, kH);
    std::vector<uint8_t> topDown(bottomUp.bytes.size());
    // Copies the rows in reverse order, giving the same picture top line first. Both versions must
    // then look alike in the window.
    for (int y = 0; y < kH; ++y)
        std::memcpy(&topDown[size_t(y) * size_t(bottomUp.stride)], &bottomUp.bytes[size_t(kH - 1 - y) * size_t(bottomUp.stride)],
                    size_t(bottomUp.stride));
    auto expected = Expected(bottomUp);
    _VIDEO_FRAME_INFO info{DWORD(bottomUp.stride), 0, {0, 0, kW, kH}};
    IVoIPSink* sink = module->GetSink();
    sink->OnData(bottomUp.bytes.data(), UINT(bottomUp.bytes.size()), &info, sizeof(info));
    EXPECT_EQ(ReadWindow(window), expected);
    // Blanks the window so that the next comparison cannot pass on pixels left from the first
    // frame.
    module->ClearImage();
    EXPECT_EQ(ReadWindow(window)[0], 0u);
    info.topDown = 1;
    sink->OnData(topDown.data(), UINT(topDown.size()), &info, sizeof(info));
    EXPECT_EQ(ReadWindow(window), expected);
    // Frames without a whole info record are dropped.
    module->ClearImage();
    sink->OnData(topDown.data(), UINT(topDown.size()), nullptr, 0);
    // Eight bytes cannot hold the record, whose rectangle alone takes 16.
    sink->OnData(topDown.data(), UINT(topDown.size()), &info, 8);
    EXPECT_EQ(ReadWindow(window)[0], 0u);
}

TEST_F(DDrawRendererTest, CreateNeedsAFormatAndTheLibrary) {
    for (int format : {0, 9}) EXPECT_EQ(Open(_QV_COLOR_FORMAT(format)), nullptr);
    // Without the library neither a renderer nor a monitor lookup can work. Both must fail
    // cleanly, and the library is registered again before the next case.
    vuv::sim::UnregisterModule(u"ddraw.dll");
    EXPECT_EQ(Open(QV_COLOR_FORMAT_RGB32), nullptr);
    GUID guid{};
    EXPECT_FALSE(IDDrawRendererModule::GetMonitorGUIDFromWindow(window, &guid));
    vuv::ddraw::RegisterDDrawModule();
    // The fault fires once: the Open after the failing one succeeds without clearing it. The count
    // of 2 further down also shows that the failed creation gave back its hold on the library.
    vuv::sim::ArmFault("DirectDrawCreateEx");
    EXPECT_EQ(Open(QV_COLOR_FORMAT_RGB32), nullptr);

    // Two renderers hold the library once each, and free it once each.
    ASSERT_NE(Open(QV_COLOR_FORMAT_RGB32), nullptr);
    IDDrawRendererModule* second = nullptr;
    ASSERT_TRUE(IDDrawRendererModule::Create(nullptr, window, QV_COLOR_FORMAT_YUY2, 64, 48, 0, 0, second));
    EXPECT_EQ(vuv::sim::ModuleLoadCount(u"ddraw.dll"), 2);
    // This renderer is not in the fixture's member, so TearDown would not destroy it.
    second->Destroy();
    EXPECT_EQ(vuv::sim::ModuleLoadCount(u"ddraw.dll"), 1);
}

TEST_F(DDrawRendererTest, ResetStartsWithAnEmptyPlacement) {
    ASSERT_NE(Open(QV_COLOR_FORMAT_RGB32), nullptr);
    RECT whole{0, 0, kW, kH};
    ASSERT_TRUE(module->SetPosition(nullptr, &whole));
    Frame first = MakeFrame(QV_COLOR_FORMAT_RGB32, kW, kH);
    ASSERT_TRUE(module->DrawImage(first.bytes.data(), first.stride, 0));
    // Format 0 is turned down before the old state is let go, so the renderer keeps its size and
    // placement.
    EXPECT_FALSE(module->Reset(nullptr, window, _QV_COLOR_FORMAT(0), 64, 48, 1, 1));
    EXPECT_EQ(module->Renderer().Width(), kW);  // nothing changed
    ASSERT_TRUE(module->Reset(nullptr, window, QV_COLOR_FORMAT_YUY2, 160, 120, 1, 1));
    EXPECT_TRUE(IsRectEmpty(&module->Renderer().EffectiveDestination()));
    Frame f = MakeFrame(QV_COLOR_FORMAT_YUY2, 160, 120);
    module->ClearImage();
    // With an empty placement the frame is accepted and kept but not shown, and the ClearImage
    // before it does not touch the window either.
    EXPECT_TRUE(module->DrawImage(f.bytes.data(), f.stride, 1));
    EXPECT_EQ(ReadWindow(window)[0], 0x00FFFFFFu ^ 0x404040u);  // still the old picture's corner
    RECT small{0, 0, 160, 120};
    // No DrawImage follows: setting the placement must itself show the frame kept from before.
    ASSERT_TRUE(module->SetPosition(nullptr, &small));
    auto shown = ReadWindow(window);
    auto expected = Expected(f);
    for (int y = 0; y < 120; ++y)
        for (int x = 0; x < 160; ++x) ASSERT_EQ(shown[size_t(y) * kW + size_t(x)], expected[size_t(y) * 160 + size_t(x)]);
    // A failed reset leaves a renderer that refuses everything.
    vuv::sim::ArmFault("DirectDrawCreateEx");
    // Unlike the refused format earlier, this failure comes while the device is being made, when
    // the old one is already given up. The module must still be destroyable, which TearDown does.
    EXPECT_FALSE(module->Reset(nullptr, window, QV_COLOR_FORMAT_YUY2, 160, 120, 1, 1));
    EXPECT_FALSE(module->DrawImage(f.bytes.data(), f.stride, 1));
    EXPECT_FALSE(module->RepaintRect(nullptr));
}

TEST_F(DDrawRendererTest, MonitorGuidOfAWindow) {
    vuv::user::SetMonitors({{{0, 0, 1920, 1080}, 32, GUID_NULL}, {{1920, 0, 3200, 1024}, 32, kSecondGuid}});
    HWND onFirst = vuv::user::CreateTestWindow(RECT{100, 100, 400, 300});
    HWND onSecond = vuv::user::CreateTestWindow(RECT{2000, 100, 2300, 300});
    // Filled with another value first, so that reading GUID_NULL afterwards proves the failing
    // call wrote it.
    GUID guid = kSecondGuid;
    EXPECT_TRUE(QVS_GetMonitorGUIDFromWindow(onSecond, &guid));
    EXPECT_EQ(guid, kSecondGuid);
    EXPECT_FALSE(QVS_GetMonitorGUIDFromWindow(onFirst, &guid));  // no device reports that monitor
    EXPECT_EQ(guid, GUID_NULL);
    guid = kSecondGuid;
    EXPECT_FALSE(QVS_GetMonitorGUIDFromWindow(nullptr, &guid));
    EXPECT_EQ(guid, GUID_NULL);
    EXPECT_FALSE(QVS_GetMonitorGUIDFromWindow(onSecond, nullptr));

    // A renderer on the second monitor's device, placed in monitor coordinates.
    void* h = QVS_CreateVideoRenderer(&kSecondGuid, onSecond, QV_COLOR_FORMAT_RGB32, 300, 200, 0, 1);
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(QVS_SetVideoRendererPosition(h, nullptr, nullptr));
    RECT whole{0, 0, 300, 200};
    ASSERT_TRUE(QVS_SetVideoRendererPosition(h, nullptr, &whole));
    // The window's screen x of 2000 on a monitor starting at 1920 gives 80. The handle is a void
    // pointer made from the interface, so it must be cast to the interface first and only then
    // down to the class.
    EXPECT_EQ(static_cast<CDDrawRendererModule*>(static_cast<IDDrawRendererModule*>(h))->Renderer().EffectiveDestination().left, 80);
    Frame f = MakeFrame(QV_COLOR_FORMAT_RGB32, 300, 200);
    ASSERT_TRUE(QVS_VideoRendererDrawImage(h, f.bytes.data(), f.stride, 0));
    EXPECT_EQ(ReadWindow(onSecond), Expected(f));
    QVS_DestroyVideoRenderer(h);
}

// What cannot be shown is refused, not reported as done: no window, a stride
// shorter than a line of the format. A refused reset leaves the renderer as
// it was, and placement rectangles at the limits of their coordinates are
// computed without overflow.
TEST_F(DDrawRendererTest, WhatCannotBeShownIsRefused) {
    EXPECT_EQ(QVS_CreateVideoRenderer(nullptr, nullptr, QV_COLOR_FORMAT_RGB32, kW, kH, 0, 0), nullptr);
    struct Case {
        _QV_COLOR_FORMAT format;
        int shortStride;
    } cases[] = {{QV_COLOR_FORMAT_RGB32, kW * 4 - 1}, {QV_COLOR_FORMAT_YUY2, kW * 2 - 2}, {QV_COLOR_FORMAT_I420, kW - 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        void* h = QVS_CreateVideoRenderer(nullptr, window, c.format, kW, kH, 0, 0);
        ASSERT_NE(h, nullptr);
        RECT whole{0, 0, kW, kH};
        // The width of this rectangle is 2^32 - 1, which does not fit a 32-bit int. The results of
        // the calls are ignored, since the point is that the arithmetic copes; a normal placement
        // is set afterwards.
        const RECT huge{INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX};
        QVS_SetVideoRendererPosition(h, &huge, &whole);
        QVS_SetVideoRendererPosition(h, nullptr, &huge);
        QVS_SetVideoRendererPosition(h, &huge, &huge);
        QVS_VideoRendererRepaintRect(h, &huge);
        ASSERT_TRUE(QVS_SetVideoRendererPosition(h, nullptr, &whole));
        // Reset without a window is refused, and the draw below shows that the renderer still
        // works.
        EXPECT_FALSE(QVS_ResetVideoRenderer(h, nullptr, nullptr, c.format, kW, kH, 0, 0));
        Frame f = MakeFrame(c.format, kW, kH);
        EXPECT_TRUE(QVS_VideoRendererDrawImage(h, f.bytes.data(), f.stride, 1));  // as it was
        // Negative strides are refused as well: row order is passed as a separate argument, not as
        // the stride's sign.
        for (int stride : {c.shortStride, 0, -f.stride}) {
            EXPECT_FALSE(QVS_VideoRendererDrawImage(h, f.bytes.data(), stride, 1)) << stride;
            ASSERT_TRUE(QVS_VideoRendererBeginBatchDraw(h));
            EXPECT_FALSE(QVS_VideoRendererBatchDrawRect(h, f.bytes.data(), kW, kH, stride, 1, 0, 0)) << stride;
            // The refused rectangle leaves the batch open. It has to be ended here, or the next
            // round's begin would fail.
            EXPECT_TRUE(QVS_VideoRendererEndBatchDraw(h, 0));
        }
        QVS_DestroyVideoRenderer(h);
    }
}

TEST_F(DDrawRendererTest, ExportedFunctions) {
    RECT r{0, 0, 10, 10};
    // One 32-bit pixel with a stride of 4 is valid input, which leaves the null handle as the
    // reason for the refusals.
    BYTE pixel[4] = {};
    EXPECT_EQ(QVS_CreateVideoRenderer(nullptr, window, _QV_COLOR_FORMAT(0), kW, kH, 0, 0), nullptr);
    QVS_DestroyVideoRenderer(nullptr);
    EXPECT_FALSE(QVS_ResetVideoRenderer(nullptr, nullptr, window, QV_COLOR_FORMAT_RGB32, kW, kH, 0, 0));
    EXPECT_FALSE(QVS_SetVideoRendererPosition(nullptr, &r, &r));
    EXPECT_FALSE(QVS_VideoRendererDrawImage(nullptr, pixel, 4, 0));
    EXPECT_FALSE(QVS_VideoRendererClearImage(nullptr));
    EXPECT_FALSE(QVS_VideoRendererBeginBatchDraw(nullptr));
    EXPECT_FALSE(QVS_VideoRendererBatchDrawRect(nullptr, pixel, 1, 1, 4, 0, 0, 0));
    EXPECT_FALSE(QVS_VideoRendererEndBatchDraw(nullptr, 1));
    EXPECT_FALSE(QVS_VideoRendererRepaintRect(nullptr, &r));

    // A top-down 320 x 240 picture with a 1280-byte stride lands at (16, 16).
    vuv::user::MoveTestWindow(window, RECT{100, 100, 740, 580});
    void* h = QVS_CreateVideoRenderer(nullptr, window, QV_COLOR_FORMAT_RGB32, 640, 480, 1, 0);
    ASSERT_NE(h, nullptr);
    RECT whole{0, 0, 640, 480};
    ASSERT_TRUE(QVS_SetVideoRendererPosition(h, nullptr, &whole));
    Frame f = MakeFrame(QV_COLOR_FORMAT_RGB32, kW, kH);  // bottom-up: flip it
    std::vector<uint8_t> topDown(f.bytes.size());
    for (int y = 0; y < kH; ++y)
        std::memcpy(&topDown[size_t(y) * 1280], &f.bytes[size_t(kH - 1 - y) * 1280], 1280);
    ASSERT_TRUE(QVS_VideoRendererBeginBatchDraw(h));
    // The exported function takes width, height, stride, row order and then position, a different
    // order from the module's BatchDrawRect.
    ASSERT_TRUE(QVS_VideoRendererBatchDrawRect(h, topDown.data(), kW, kH, 1280, 1, 16, 16));
    ASSERT_TRUE(QVS_VideoRendererEndBatchDraw(h, 1));
    auto shown = ReadWindow(window);
    auto expected = Expected(f);
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) ASSERT_EQ(shown[size_t(16 + y) * 640 + size_t(16 + x)], expected[size_t(y) * kW + size_t(x)]);
    // A repaint of part of the picture shows it again.
    ASSERT_TRUE(QVS_VideoRendererClearImage(h));
    EXPECT_TRUE(QVS_VideoRendererRepaintRect(h, &r));
    // The repainted rectangle covers pixels 0 to 9, so the picture's corner at (16, 16) lies
    // outside it and must stay cleared.
    EXPECT_EQ(ReadWindow(window)[size_t(16) * 640 + 16], 0u);
    QVS_DestroyVideoRenderer(h);
}

}  // namespace
