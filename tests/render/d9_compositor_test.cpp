// The compositor through its exported functions: positions of image and
// capture textures composed by rectangle, depth, opacity and visibility on the
// main window, ticks driven by hand; the picture read back from the window.
#include <condition_variable>
#include <mutex>
#include <thread>

#include "com/stream.h"
#include "d9_test_support.h"
#include "render/d9_image_module.h"

namespace d9_test {
namespace {

struct Marker {
    int calls = 0;
    static void Draw(void* context) {
        auto* m = static_cast<Marker*>(context);
        ++m->calls;
        // The callback draws with the shared device, over the positions.
        const RECT corner{0, 0, 8, 8};
        QD9_GetInstance()->Clear(1, &corner, D3DCLEAR_TARGET, 0xFFFFFF00, 1.0f, 0);
    }
};

TEST_F(Compositor, PositionsAreComposedByRectangleDepthOpacityAndVisibility) {
    Marker marker;
    void* main = MainRenderer(Marker::Draw, &marker);
    ASSERT_NE(main, nullptr);
    void* green = Image(WritePng("green.png", 8, 8, Flat(0xFF00FF00), false));
    void* blue = Image(WriteJpeg("blue.jpg", 8, 8, Flat(0xFF0000FF)));
    void* white = Solid(0xFFFFFF);
    ASSERT_NE(green, nullptr);
    ASSERT_NE(blue, nullptr);
    ASSERT_NE(white, nullptr);

    // Level 0 lies in front of level 255 wherever they overlap, whatever the
    // order they were placed in.
    Place(main, green, 20, 20, 100, 100, 0);
    Place(main, blue, 60, 60, 100, 100, 255);
    // Half opacity over the background, and over another position.
    Place(main, white, 200, 20, 40, 40, 10, 128);
    Place(main, white, 60, 140, 40, 40, 5, 64);
    // Invisible, out of the level range, or partly off the target.
    void* hidden = Place(main, green, 200, 100, 40, 40, 0);
    ASSERT_EQ(QD9_SetPosition(hidden, -1, -1, -1, -1, -1, -1, 0), 1);
    Place(main, green, 260, 100, 40, 40, 256);
    Place(main, blue, -20, 200, 40, 30, 1);

    ASSERT_EQ(Tick(main), 0);  // the renderer is not started: the tick ends its thread
    const Picture p = Read(window);
    EXPECT_EQ(p.At(40, 40), 0x00FF00u);
    EXPECT_EQ(p.At(100, 100), 0x00FF00u);  // both cover it: the front one shows
    EXPECT_LE(Diff(p.At(140, 140), 0x0000FF), 4);
    EXPECT_EQ(p.At(10, 100), kRed);
    EXPECT_LE(Diff(p.At(220, 40), Blend(0xFFFFFF, kRed, 128)), 3);
    EXPECT_LE(Diff(p.At(80, 150), Blend(0xFFFFFF, 0x0000FF, 64)), 5);
    EXPECT_EQ(p.At(220, 120), kRed);
    EXPECT_EQ(p.At(280, 120), kRed);
    EXPECT_LE(Diff(p.At(5, 215), 0x0000FF), 4);
    EXPECT_EQ(p.At(25, 215), kRed);
    EXPECT_EQ(p.At(4, 4), 0xFFFF00u);  // the callback drew last
    EXPECT_EQ(marker.calls, 1);
    EXPECT_EQ(d3d::PresentCount(window), 1u);
}

// Alpha keeps its low 8 bits; -1 keeps a field; a position set invisible
// before it ever was visible gets no quad at all.
TEST_F(Compositor, PositionFieldsFollowTheirArguments) {
    void* main = MainRenderer();
    void* white = Solid(0xFFFFFF);
    void* p = QD9_CreatePosition(main, white);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(QD9_SetPosition(p, 10, 10, 50, 50, 3, 300, -1), 1);  // visible stays 0
    EXPECT_EQ(d3d::Live().vertexBuffers, 0);
    ASSERT_EQ(QD9_SetPosition(p, -1, -1, -1, -1, -1, -1, 1), 1);
    EXPECT_EQ(d3d::Live().vertexBuffers, 1);
    Tick(main);
    EXPECT_LE(Diff(Read(window).At(30, 30), Blend(0xFFFFFF, kRed, 44)), 3);
    ASSERT_EQ(QD9_SetPosition(p, 100, -1, -1, -1, -1, 255, -1), 1);
    Tick(main);
    EXPECT_EQ(Read(window).At(30, 30), kRed);
    EXPECT_EQ(Read(window).At(130, 30), 0xFFFFFFu);
    ASSERT_EQ(QD9_SetPosition(p, -1, -1, -1, -1, -1, -1, 0), 1);
    EXPECT_EQ(d3d::Live().vertexBuffers, 0);

    // Two positions of one texture: each drawn once per tick, one left after
    // the other goes.
    ASSERT_EQ(QD9_SetPosition(p, -1, -1, -1, -1, -1, -1, 1), 1);
    void* q = Place(main, white, 200, 100, 20, 20, 3);
    int before = d3d::CallCount("DrawPrimitive");
    Tick(main);
    EXPECT_EQ(d3d::CallCount("DrawPrimitive") - before, 2);
    QD9_DestroyPosition(q);
    before = d3d::CallCount("DrawPrimitive");
    Tick(main);
    EXPECT_EQ(d3d::CallCount("DrawPrimitive") - before, 1);
    EXPECT_EQ(Read(window).At(210, 110), kRed);
}

// Image files of every kind GDI+ reads come out upright and unsheared; the
// BMP form of a palette picture (8 bits) is refused.
TEST_F(Compositor, ImagesLoadFromPngJpegAndBmpFiles) {
    void* main = MainRenderer();
    // Columns of three colours and a marked top row show shear and orientation.
    const Pixels bars = [](int x, int y) -> uint32_t {
        if (y == 0) return 0xFFFFFFFF;
        return x % 3 == 0 ? 0xFFFF0000 : x % 3 == 1 ? 0xFF00FF00 : 0xFF0000FF;
    };
    struct Case {
        const char* name;
        std::string path;
        bool alpha;
    };
    const Case cases[] = {
        {"24-bit BMP of width 3", WriteBmp("w3.bmp", 3, 6, 24, bars), false},
        {"32-bit BMP", WriteBmp("w32.bmp", 3, 6, 32, bars), false},
        {"top-down BMP", WriteBmp("td.bmp", 3, 6, 24, bars, true), false},
        {"PNG", WritePng("bars.png", 3, 6, bars, false), false},
        {"PNG with alpha", WritePng("alpha.png", 3, 6, [&](int x, int y) { return (bars(x, y) & 0xFFFFFF) | 0x80000000; }, true), true},
    };
    int column = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        void* image = Image(c.path);
        ASSERT_NE(image, nullptr);
        // Each texel 10 x 10 pixels; point at the texel centres.
        Place(main, image, column * 40, 0, 30, 60, 0);
        Tick(main);
        const Picture p = Read(window);
        for (int x = 0; x < 3; ++x) {
            const uint32_t colour = bars(x, 3) & 0xFFFFFF;
            EXPECT_LE(Diff(p.At(column * 40 + x * 10 + 5, 35), c.alpha ? Blend(colour, kRed, 128) : colour), 3) << x;
            EXPECT_LE(Diff(p.At(column * 40 + x * 10 + 5, 3), c.alpha ? Blend(0xFFFFFF, kRed, 128) : 0xFFFFFF), 3);
        }
        ++column;
    }
    EXPECT_EQ(Image(WriteBmp("palette.bmp", 4, 4, 8, Flat(0x80))), nullptr);
    png_image palette;  // a palette PNG: GDI+ keeps it indexed
    std::memset(&palette, 0, sizeof palette);
    palette.version = PNG_IMAGE_VERSION;
    palette.width = 4, palette.height = 4, palette.format = PNG_FORMAT_RGB_COLORMAP, palette.colormap_entries = 2;
    const uint8_t indices[16] = {0, 1, 0, 1, 1, 0, 1, 0, 0, 1, 0, 1, 1, 0, 1, 0}, colours[6] = {255, 0, 0, 0, 0, 255};
    const std::string indexed = Keep(TempPath("indexed.png"));
    ASSERT_TRUE(png_image_write_to_file(&palette, indexed.c_str(), 0, indices, 4, colours));
    EXPECT_EQ(QD9_CreateImage(Wide(indexed).c_str()), nullptr);
    EXPECT_EQ(QD9_CreateImage(u"/no/such/picture.png"), nullptr);
    EXPECT_EQ(d3d::Live().textures, 2 * 5);
}

// The BMP reader checks what it reads: the pixels start at bfOffBits, a
// larger header and bit fields of the standard masks are understood, and a
// header that does not match the picture, or a short file, is refused.
TEST(D9BmpReader, ReadsWhatTheHeaderSaysAndRefusesWhatDoesNotFit) {
    struct Case {
        const char* name;
        uint32_t header, gap, compression;
        int32_t height;
        uint32_t bits, redMask;
        size_t cut;  // bytes left out at the end
        bool ok;
    };
    const Case cases[] = {
        {"plain", 40, 0, 0, 2, 24, 0, 0, true},
        {"gap before the pixels", 40, 16, 0, 2, 24, 0, 0, true},
        {"V5 header with bit fields", 124, 0, 3, 2, 32, 0xFF0000, 0, true},
        {"bit fields after a 40-byte header", 40, 0, 3, 2, 32, 0xFF0000, 0, true},
        {"top-down", 40, 0, 0, -2, 24, 0, 0, true},
        {"other masks", 124, 0, 3, 2, 32, 0xF800, 0, false},
        {"RLE", 40, 0, 1, 2, 24, 0, 0, false},
        {"16 bits", 40, 0, 0, 2, 16, 0, 0, false},
        {"other height", 40, 0, 0, 3, 24, 0, 0, false},
        {"short file", 40, 0, 0, 2, 24, 0, 5, false},
        {"header too small", 12, 0, 0, 2, 24, 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> f;
        auto put = [&](uint32_t v, int n) {
            for (int i = 0; i < n; ++i) f.push_back(uint8_t(v >> (8 * i)));
        };
        const bool trailingMasks = c.compression == 3 && c.header == 40;
        const uint32_t offset = 14 + c.header + (trailingMasks ? 12 : 0) + c.gap;
        f = {'B', 'M'};
        put(0, 4), put(0, 4), put(offset, 4);
        put(c.header, 4), put(3, 4), put(uint32_t(c.height), 4), put(1, 2), put(c.bits, 2), put(c.compression, 4);
        while (f.size() < 14 + 40) f.push_back(0);
        if (c.compression == 3) put(c.redMask, 4), put(0xFF00, 4), put(0xFF, 4);
        while (f.size() < offset) f.push_back(0xEE);
        const size_t row = (3 * c.bits / 8 + 3) & ~size_t(3);
        for (int y = 0; y < 2; ++y)
            for (size_t i = 0; i < row; ++i) f.push_back(uint8_t(y * 100 + int(i)));
        f.resize(f.size() - c.cut);
        CComPtr<IStream> stream;
        ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &stream), S_OK);
        stream->Write(f.data(), ULONG(f.size()), nullptr);
        std::vector<BYTE> pixels;
        BOOL topDown = FALSE;
        ASSERT_EQ(ReadBmp(stream, 3, 2, &pixels, &topDown), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(topDown, c.height < 0);
        // The second row's first pixel as read, alpha 255 for 24 bits.
        const BYTE* second = pixels.data() + 3 * 4;
        EXPECT_EQ(second[0], 100);
        EXPECT_EQ(second[2], 102);
        EXPECT_EQ(second[3], c.bits == 24 ? 255 : 103);
    }
}

// A capture texture shows the captured frames upright after an upload; it is
// grey-green (bytes of 30) until then.
TEST_F(Compositor, CaptureTexturesShowTheirFramesUpright) {
    struct Case {
        DWORD fourccOrBits;
        _QV_COLOR_FORMAT format;
    };
    const Case cases[] = {{32, QV_COLOR_FORMAT_RGB32}, {24, QV_COLOR_FORMAT_RGB24},
                          {MAKEFOURCC('Y', 'U', 'Y', '2'), QV_COLOR_FORMAT_YUY2},
                          {MAKEFOURCC('U', 'Y', 'V', 'Y'), QV_COLOR_FORMAT_UYVY}};
    void* main = MainRenderer();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        const int id = Camera(c.fourccOrBits, 64, 48, 0xFF0000FF);
        // The top 8 lines of each frame are white: bottom-up frames hold them last.
        const bool bottomUp = c.format == QV_COLOR_FORMAT_RGB24 || c.format == QV_COLOR_FORMAT_RGB32;
        sim::SetCameraFrameHook(id, [&](sim::FrameEdit& e) {
            const size_t line = size_t(e.actualLength) / 48;
            for (int y = 0; y < 8; ++y) {
                BYTE* row = e.data + line * size_t(bottomUp ? 47 - y : y);
                if (c.format == QV_COLOR_FORMAT_YUY2 || c.format == QV_COLOR_FORMAT_UYVY)
                    for (size_t i = 0; i < line; i += 2) row[i + (c.format == QV_COLOR_FORMAT_UYVY)] = 235, row[i + (c.format != QV_COLOR_FORMAT_UYVY)] = 128;
                else
                    std::memset(row, 0xFF, line);
            }
        });
        void* capture = QD9_CreateCapture(PathOf(id).c_str(), 64, 48, c.format, kFrame);
        ASSERT_NE(capture, nullptr);
        void* p = Place(main, capture, 0, 0, 128, 96, 0);
        Tick(main);
        const uint32_t filled = Read(window).At(64, 48);
        if (c.format == QV_COLOR_FORMAT_YUY2) {
            EXPECT_LE(Diff(filled, 0x008600), 6);
        } else if (c.format == QV_COLOR_FORMAT_RGB24) {
            EXPECT_EQ(filled, 0x1E1E1Eu);
        }
        Upload(capture);  // no sample yet: nothing changes
        Tick(main);
        EXPECT_EQ(Read(window).At(64, 48), filled);
        ASSERT_EQ(sim::DeliverFrames(id, 2), 2);
        Upload(capture);
        Tick(main);
        const Picture shown = Read(window);
        EXPECT_LE(Diff(shown.At(64, 60), 0x0000FF), 4);
        EXPECT_LE(Diff(shown.At(64, 4), 0xFFFFFF), 4);
        EXPECT_LE(Diff(shown.At(64, 90), 0x0000FF), 4);
        QD9_DestroyPosition(p);
        QD9_DestroyCapture(capture);
    }
    EXPECT_EQ(QD9_CreateCapture(PathOf(Camera(MAKEFOURCC('N', 'V', '1', '2'))).c_str(), kW, kH,
                                QV_COLOR_FORMAT_NV12, kFrame),
              nullptr);
    for (auto format : {QV_COLOR_FORMAT_YVYU, QV_COLOR_FORMAT_VYUY, QV_COLOR_FORMAT_I420})
        EXPECT_EQ(QD9_CreateCapture(PathOf(Camera(32)).c_str(), kW, kH, format, kFrame), nullptr);
}

// While a renderer holds the texture, an upload cannot exchange; a second
// upload then copies nothing (the back is still to be shown) and the frame
// after it is not lost: the next present shows the first, the next upload the
// second.
TEST_F(Compositor, UploadsWaitForTheExchangeWhileTheTextureIsDrawn) {
    const uint32_t colours[3] = {0xFFFF00FF, 0xFF00FFFF, 0xFFFFFF00};
    const int id = Camera(32, 32, 32);
    sim::SetCameraFrameHook(id, [&](sim::FrameEdit& e) {
        for (LONG i = 0; i + 4 <= e.actualLength; i += 4) std::memcpy(e.data + i, &colours[e.frameNumber % 3], 4);
    });
    void* main = MainRenderer();
    void* capture = QD9_CreateCapture(PathOf(id).c_str(), 32, 32, QV_COLOR_FORMAT_RGB32, kFrame);
    ASSERT_NE(capture, nullptr);
    Place(main, capture, 0, 0, 32, 32, 0);
    ASSERT_EQ(sim::DeliverFrames(id, 3), 3);
    {
        std::mutex m;
        std::condition_variable cv;
        bool held = false, done = false;
        std::thread renderer([&] {
            CVoIPAutoLock lock(&static_cast<CD9TextureModule*>(capture)->TextureLock());
            std::unique_lock<std::mutex> l(m);
            held = true;
            cv.notify_all();
            cv.wait(l, [&] { return done; });
        });
        {
            std::unique_lock<std::mutex> l(m);
            cv.wait(l, [&] { return held; });
        }
        Upload(capture);
        Upload(capture);
        {
            std::lock_guard<std::mutex> l(m);
            done = true;
        }
        cv.notify_all();
        renderer.join();
    }
    Tick(main);  // draws the old front, then exchanges
    Tick(main);
    EXPECT_EQ(Read(window).At(16, 16), colours[0] & 0xFFFFFF);
    Upload(capture);
    Tick(main);
    EXPECT_EQ(Read(window).At(16, 16), colours[1] & 0xFFFFFF);
}

// A failed lock of the back texture writes its reason and keeps the front; a
// frame shorter than the format's is skipped; rows never overrun the texture
// even when its pitch is shorter than the capture's stride.
TEST_F(Compositor, UploadFailuresKeepWhatIsShown) {
    d3d::SetPitchAlignment(1);  // RGB24 rows of 3 x 30 bytes; the capture's stride is 92
    const int id = Camera(24, 30, 20, 0xFF00FF00);
    void* main = MainRenderer();
    void* capture = QD9_CreateCapture(PathOf(id).c_str(), 30, 20, QV_COLOR_FORMAT_RGB24, kFrame);
    ASSERT_NE(capture, nullptr);
    Place(main, capture, 0, 0, 60, 40, 0);
    // Each phase delivers two frames (the sample buffer gives frames once it
    // holds two) and uploads both.
    ASSERT_EQ(sim::DeliverFrames(id, 2), 2);
    Upload(capture);
    Upload(capture);
    Tick(main);
    EXPECT_EQ(Read(window).At(30, 20), 0x00FF00u);

    sim::SetCameraFrameHook(id, [](sim::FrameEdit& e) {
        std::memset(e.data, 0xFF, size_t(e.actualLength));
        e.actualLength -= 1;
    });
    ASSERT_EQ(sim::DeliverFrames(id, 2), 2);
    Upload(capture);
    Upload(capture);
    Tick(main);
    EXPECT_EQ(Read(window).At(30, 20), 0x00FF00u);

    sim::SetCameraFrameHook(id, [](sim::FrameEdit& e) { std::memset(e.data, 0xFF, size_t(e.actualLength)); });
    ASSERT_EQ(sim::DeliverFrames(id, 2), 2);
    const std::pair<HRESULT, const char*> failures[] = {
        {D3DERR_INVALIDCALL, "Lock Ret error : D3DERR_INVALIDCALL\n"},
        {D3DERR_WASSTILLDRAWING, "Lock Ret error : D3DERR_WASSTILLDRAWING\n"},
        {E_OUTOFMEMORY, "Lock Ret error : unknown\n"}};
    for (const auto& [hr, line] : failures) {
        sim::DebugCapture debug;
        d3d::ArmFailure("Texture.LockRect", hr);
        Upload(capture);
        Tick(main);
        EXPECT_EQ(debug.Text(), line);
        EXPECT_EQ(Read(window).At(30, 20), 0x00FF00u);
    }
    Upload(capture);
    Tick(main);
    EXPECT_EQ(Read(window).At(30, 20), 0xFFFFFFu);
}

// The device lost: every tick is skipped with its message, nothing is
// presented; when it answers again, composing resumes.
TEST_F(Compositor, ALostDeviceSkipsTicksUntilItIsBack) {
    void* main = MainRenderer();
    Place(main, Solid(0x00FF00), 0, 0, 50, 50, 0);
    Tick(main);
    d3d::SetDeviceState(D3DERR_DEVICELOST);
    {
        sim::DebugCapture debug;
        EXPECT_EQ(Tick(main), 1);
        EXPECT_EQ(Tick(main), 1);
        EXPECT_EQ(debug.Text(),
                  "CD9MainRendererModule::OnTimedTask : device lost!!!\n"
                  "CD9MainRendererModule::OnTimedTask : device lost!!!\n");
    }
    EXPECT_EQ(d3d::PresentCount(window), 1u);
    d3d::SetDeviceState(S_OK);
    Tick(main);
    EXPECT_EQ(d3d::PresentCount(window), 2u);
    EXPECT_EQ(Read(window).At(25, 25), 0x00FF00u);
}

}  // namespace
}  // namespace d9_test
