/*
 * Drives the video mixer with in-memory sources and checks the bytes it leaves on its canvas. A
 * typical test adds channels, turns the returned ids into layout records, passes those to
 * SetChannels, runs a tick by calling OnTimedTask on the test thread, then reads pixels back
 * through Canvas(). The fake source and sink count their calls, so the tests can also check that
 * locks are balanced and output is delivered. The last test starts the mixer's own thread under a
 * simulated clock instead, and one other sends the canvas through a BMP file and ffmpeg.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "imaging/color_space_converter.h"
#include "imaging/video_snapshot_module.h"
#include "mixer/active_video_mixer.h"
#include "sim/control.h"

namespace {

// A file of this process in the temporary folder: test runs of other work trees use the same folder.
std::string ProcessTempPath(const std::string& name) {
    return ::testing::TempDir() + std::to_string(getpid()) + "_" + name;
}

// Clock units per millisecond: a unit is 100 ns, so 40 * kMs is 400000 units.
constexpr uint64_t kMs = 10000;

// A capture stand-in: one frame of B, G, R, X pixels handed out on every
// LockFrame, or none.
class FakeSource : public IVoIPSourceEx {
public:
    // The callback always gets upright coordinates. With topDown false, picture row y is stored at
    // row h - 1 - y, so for h = 8 the top line lands in stored row 7, and info.topDown tells the
    // mixer to undo that.
    FakeSource(int w, int h, std::function<uint32_t(int, int)> pixel, bool topDown = true)
        : width(w), height(h) {
        pixels.resize(size_t(w) * h);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) pixels[size_t(topDown ? y : h - 1 - y) * w + x] = pixel(x, y);
        info.stride = DWORD(w * 4);
        info.topDown = topDown ? 1 : 0;
        // Right and bottom are exclusive here, unlike in the layout rectangles built by Whole and
        // At.
        info.picture = {0, 0, w, h};
        // Kept apart from pixels.size() so that a test can announce a shorter frame than is really
        // stored.
        bytes = UINT(pixels.size() * 4);
    }
    // The atomic counters make this class neither copyable nor movable. Returning the temporary
    // directly works through guaranteed copy elision; a named local returned from here would not
    // compile.
    static FakeSource Solid(int w, int h, uint32_t bgrx) {
        return FakeSource(w, h, [bgrx](int, int) { return bgrx; });
    }

    void* LockFrame(const BYTE** data, UINT* bytesOut, const _VIDEO_FRAME_INFO** infoOut,
                    UINT* infoBytes) override {
        // Counted before the empty check, so a lock that yields no frame still raises the count.
        ++locks;
        *infoOut = &info;
        *infoBytes = 24;
        if (empty) {
            *data = nullptr;
            *bytesOut = 0;
            // A null handle means there is no frame, and the mixer is then expected not to call
            // UnlockFrame.
            return nullptr;
        }
        *data = reinterpret_cast<const BYTE*>(pixels.data());
        *bytesOut = bytes;
        // Any non-null value serves as the handle, since UnlockFrame ignores it.
        return this;
    }
    void UnlockFrame(void*) override { ++unlocks; }

    int width, height;
    std::vector<uint32_t> pixels;
    _VIDEO_FRAME_INFO info{};
    UINT bytes = 0;
    bool empty = false;
    // Atomic because the mixer's own thread does the locking in the manual clock test.
    std::atomic<int> locks{0}, unlocks{0};
};

// Remembers the last delivery. Just the call count is atomic, so the other fields should be read
// when ticks run on the test thread or after the mixer has stopped.
class CountingSink : public IVoIPSink {
public:
    void OnData(const void* data, UINT bytes, const void* info, UINT infoBytes) override {
        ++calls;
        lastBytes = bytes;
        lastInfoBytes = infoBytes;
        // Kept for comparing addresses; the frame itself is not copied.
        lastData = data;
        // Copies a full structure whatever infoBytes says, so the caller must pass at least that
        // much.
        std::memcpy(&lastInfo, info, sizeof lastInfo);
    }
    std::atomic<int> calls{0};
    UINT lastBytes = 0, lastInfoBytes = 0;
    const void* lastData = nullptr;
    _VIDEO_FRAME_INFO lastInfo{};
};

// Builds one record. Channel id and layout key together identify it: sending the same pair again
// replaces the earlier record, while a new key adds another placement of the same channel.
_VIDEO_MIXER_CHANNEL_LAYOUT Layout(int32_t id, RECT src, RECT dst, uint8_t alpha = 255,
                                   int32_t z = 0, int32_t key = 0) {
    _VIDEO_MIXER_CHANNEL_LAYOUT r{};
    r.channelId = id;
    r.layoutKey = key;
    r.source = src;
    r.destination = dst;
    r.alpha = alpha;
    r.zOrder = z;
    return r;
}

// Source rectangle of a whole w x h frame, and that frame placed at (x, y).
RECT Whole(int w, int h) { return {0, 0, w - 1, h - 1}; }
// Right and bottom are inclusive: At(100, 50, 64, 48) gives {100, 50, 163, 97}.
RECT At(int x, int y, int w, int h) { return {x, y, x + w - 1, y + h - 1}; }

// Valid for canvases with four bytes per pixel. The copy avoids an unaligned or wrongly typed
// read, and on a little-endian machine the result reads as 0xXXRRGGBB.
uint32_t Pixel32(const CActiveVideoMixer& m, int x, int y) {
    uint32_t v;
    std::memcpy(&v, m.Canvas().Buffer() + size_t(y) * m.Canvas().Stride() + size_t(x) * 4, 4);
    return v;
}
uint8_t Byte(const CActiveVideoMixer& m, size_t offset) { return m.Canvas().Buffer()[offset]; }

// Encodes the source position in the pixel: (10, 20) gives 0x0055140A. The constant red byte keeps
// even pixel (0, 0) different from the black canvas. Positions must stay below 256 to fit their
// bytes.
uint32_t Pattern(int x, int y) { return uint32_t(x) | uint32_t(y) << 8 | 0x55u << 16; }

// Expected strides are row sizes rounded up to 16 bytes: 1366 pixels of 3 bytes are 4098, which
// becomes 4112, and a single 4-byte pixel becomes 16. For I420 the row counts 12 bits per pixel,
// so 640 gives 960, more than its luma samples need. The 100000 x 100000 case would take
// 40000000000 bytes, beyond 32 bits, and must be refused.
TEST(MixerCanvas, CodesStridesAndBlack) {
    struct Case {
        uint32_t fourcc;
        int32_t width, height;
        bool ok;
        uint32_t stride;
    } cases[] = {
        {FOURCC_NV12, 640, 480, false, 0},  {FOURCC_YV12, 640, 480, false, 0},
        {FOURCC_YUYV, 640, 480, true, 1280}, {FOURCC_RG24, 1366, 768, true, 4112},
        {FOURCC_I420, 640, 480, true, 960},  {FOURCC_RG32, 1, 1, true, 16},
        {FOURCC_RG32, 0, 10, false, 0},      {FOURCC_RG32, -5, 10, false, 0},
        {FOURCC_RG32, 100000, 100000, false, 0},
    };
    for (const auto& c : cases) {
        CVideoMixer canvas;
        EXPECT_EQ(canvas.Init(c.width, c.height, c.fourcc), c.ok ? TRUE : FALSE) << c.width;
        // A refused Init has no meaningful stride; the 0 in those cases is a filler.
        if (c.ok) {
            EXPECT_EQ(canvas.Stride(), c.stride);
        }
    }

    // Black, an odd last pixel included.
    struct Black {
        uint32_t fourcc;
        // Leading bytes of a row three pixels wide. The packed YUV codes store pixels in pairs of
        // four bytes, so the odd third pixel takes a whole pair and 8 bytes must be black; RG24
        // needs 9.
        std::vector<uint8_t> row0;
    } blacks[] = {
        {FOURCC_YUYV, {0x10, 0x80, 0x10, 0x80, 0x10, 0x80, 0x10, 0x80}},
        {FOURCC_YVYU, {0x10, 0x80, 0x10, 0x80, 0x10, 0x80, 0x10, 0x80}},
        {FOURCC_UYVY, {0x80, 0x10, 0x80, 0x10, 0x80, 0x10, 0x80, 0x10}},
        {FOURCC_RG24, {0, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const auto& b : blacks) {
        CVideoMixer canvas;
        ASSERT_TRUE(canvas.Init(3, 2, b.fourcc));
        for (int r = 0; r < 2; ++r)
            EXPECT_EQ(0, std::memcmp(canvas.Buffer() + r * canvas.Stride(), b.row0.data(), b.row0.size()));
    }
    CVideoMixer planar;
    ASSERT_TRUE(planar.Init(5, 4, FOURCC_I420));
    const uint32_t s = planar.Stride();
    // Luma takes 4 rows of s bytes; U and V take 2 rows of s / 2 each, which adds 2 * s, for 6 * s
    // in total.
    EXPECT_EQ(planar.PictureBytes(), s * 4 * 3 / 2);
    // Row 3 is the last luma row, so a fill that stops early shows up here.
    for (int x = 0; x < 5; ++x) EXPECT_EQ(planar.Buffer()[3 * s + x], 16);
    for (int r = 0; r < 4; ++r)  // two U rows, then two V rows, three samples each
        for (int x = 0; x < 3; ++x) EXPECT_EQ(planar.Buffer()[4 * s + r * (s / 2) + x], 128);
}

// Source and destination must have the same size, as nothing is scaled: {100, 50, 164, 97} is 65
// wide against a source of 64 and draws nothing. A destination may hang over the canvas edge and
// is clipped, but a source rectangle that leaves the frame is refused as a whole. With the
// destination at x = -10, source column 10 appears at canvas column 0 and column 63 at 53.
TEST(MixerChannels, PlacementClippingAndRefusedRectangles) {
    FakeSource src(64, 48, Pattern);
    struct Case {
        const char* name;
        RECT source, destination;
        int canvasX, canvasY;  // where source pixel (sx, sy) must be, or -1: nothing drawn
        int sx, sy;
    } cases[] = {
        {"placed", Whole(64, 48), At(100, 50, 64, 48), 100, 50, 0, 0},
        {"placed far corner", Whole(64, 48), At(100, 50, 64, 48), 163, 97, 63, 47},
        {"destination wider", Whole(64, 48), {100, 50, 164, 97}, -1, 0, 0, 0},
        {"left cut", Whole(64, 48), At(-10, 0, 64, 48), 0, 0, 10, 0},
        {"left cut, last column", Whole(64, 48), At(-10, 0, 64, 48), 53, 0, 63, 0},
        {"top and right cut", Whole(64, 48), At(300, -8, 64, 48), 319, 0, 19, 8},
        {"wholly left", Whole(64, 48), At(-64, 0, 64, 48), -1, 0, 0, 0},
        {"wholly above", Whole(64, 48), At(0, -48, 64, 48), -1, 0, 0, 0},
        {"part of the frame", {10, 20, 19, 29}, At(0, 0, 10, 10), 0, 0, 10, 20},
        {"source leaves the frame", {0, 0, 64, 47}, At(0, 0, 65, 48), -1, 0, 0, 0},
        {"source above the frame", {0, -1, 63, 46}, At(0, 0, 64, 48), -1, 0, 0, 0},
    };
    for (const auto& c : cases) {
        CActiveVideoMixer mixer(320, 240, FOURCC_RG32, 25);
        const int32_t id = mixer.AddChannel(64, 48, FOURCC_RG32, &src);
        ASSERT_NE(id, 0);
        auto record = Layout(id, c.source, c.destination);
        mixer.SetChannels(&record, 1);
        mixer.OnTimedTask();
        if (c.canvasX < 0) {
            // Counts over the whole canvas, so a picture drawn in the wrong place is caught as
            // well.
            size_t lit = 0;
            for (int y = 0; y < 240; ++y)
                for (int x = 0; x < 320; ++x) lit += Pixel32(mixer, x, y) != 0;
            EXPECT_EQ(lit, 0u) << c.name;
        } else {
            EXPECT_EQ(Pixel32(mixer, c.canvasX, c.canvasY), Pattern(c.sx, c.sy)) << c.name;
        }
    }
    // Frames smaller than the channel's size and code draw nothing.
    for (int fault = 0; fault < 2; ++fault) {
        FakeSource bad(64, 48, Pattern);
        // Either the buffer is one byte short, or the stride is 252 where 64 pixels of 4 bytes
        // need 256.
        if (fault == 0) bad.bytes -= 1;
        else bad.info.stride -= 4;
        CActiveVideoMixer mixer(320, 240, FOURCC_RG32, 25);
        const int32_t id = mixer.AddChannel(64, 48, FOURCC_RG32, &bad);
        auto record = Layout(id, Whole(64, 48), At(0, 0, 64, 48));
        mixer.SetChannels(&record, 1);
        mixer.OnTimedTask();
        EXPECT_EQ(Pixel32(mixer, 0, 0), 0u) << fault;
        EXPECT_EQ(bad.locks, 1);
        // A frame that is refused after locking must still be given back.
        EXPECT_EQ(bad.unlocks, 1);
    }
}

TEST(MixerChannels, BottomUpFramesComeOutUpright) {
    // White top half, black bottom half, stored bottom line first.
    FakeSource src(16, 8, [](int, int y) { return y < 4 ? 0xFFFFFFFFu : 0u; }, false);
    struct Case {
        uint32_t canvas;
        uint8_t alpha;
    } cases[] = {{FOURCC_RG32, 255}, {FOURCC_RG32, 128}, {FOURCC_YUYV, 255},
                 {FOURCC_YUYV, 128}, {FOURCC_I420, 255}, {FOURCC_I420, 128}};
    for (const auto& c : cases) {
        CActiveVideoMixer mixer(32, 16, c.canvas, 25);
        const int32_t id = mixer.AddChannel(16, 8, FOURCC_RG32, &src);
        ASSERT_NE(id, 0);
        auto record = Layout(id, Whole(16, 8), At(0, 0, 16, 8), c.alpha);
        mixer.SetChannels(&record, 1);
        mixer.OnTimedTask();
        const uint8_t* canvas = mixer.Canvas().Buffer();
        const size_t stride = mixer.Canvas().Stride();
        // The first byte of a row is B on "RG32" and luma on "YUYV" and "I420".
        const int top = canvas[0], bottom = canvas[7 * stride];
        // Opaque white is 255 in RGB and about 235 in luma. At alpha 128 over black these become
        // (255 * 128) >> 8 = 127 and about 125, hence the lower limit of 110.
        EXPECT_GT(top, c.alpha == 255 ? 230 : 110) << c.canvas << " " << int(c.alpha);
        // Row 7 is the last row of the picture. The limit leaves room for luma black, which is 16
        // rather than 0.
        EXPECT_LT(bottom, 20) << c.canvas << " " << int(c.alpha);
    }
}

TEST(MixerChannels, ZOrderAlphaAndLayoutKeys) {
    const uint32_t red = 0x00FF0000, blue = 0x000000FF, green = 0x0000FF00;
    FakeSource a = FakeSource::Solid(8, 8, red), b = FakeSource::Solid(8, 8, blue),
               g = FakeSource::Solid(8, 8, green);
    CActiveVideoMixer mixer(64, 64, FOURCC_RG32, 25);
    const int32_t ia = mixer.AddChannel(8, 8, FOURCC_RG32, &a);
    const int32_t ib = mixer.AddChannel(8, 8, FOURCC_RG32, &b);
    const int32_t ig = mixer.AddChannel(8, 8, FOURCC_RG32, &g);
    ASSERT_TRUE(ia && ib && ig && ia != ib && ib != ig);

    // The front record comes first in the array, so the result shows that zOrder decides and not a
    // plain front-to-back array order.
    _VIDEO_MIXER_CHANNEL_LAYOUT records[] = {Layout(ib, Whole(8, 8), At(0, 0, 8, 8), 255, 1),
                                             Layout(ia, Whole(8, 8), At(0, 0, 8, 8), 255, 0)};
    mixer.SetChannels(records, 2);
    mixer.OnTimedTask();
    EXPECT_EQ(Pixel32(mixer, 3, 3), blue);

    // The same key overwrites: blue now lies behind red.
    auto moved = Layout(ib, Whole(8, 8), At(0, 0, 8, 8), 255, -1);
    // Sends one record; the one for red is not repeated and stays in force.
    mixer.SetChannels(&moved, 1);
    mixer.OnTimedTask();
    EXPECT_EQ(Pixel32(mixer, 3, 3), red);

    // Blue in front at alpha 128: (s * 128 + d * 127) >> 8 per byte.
    auto half = Layout(ib, Whole(8, 8), At(0, 0, 8, 8), 128, 5);
    mixer.SetChannels(&half, 1);
    mixer.OnTimedTask();
    // Red is 32385 >> 8 = 126 and blue 32640 >> 8 = 127, so the pixel is 0x007E007F.
    EXPECT_EQ(Pixel32(mixer, 3, 3), uint32_t((255 * 127) >> 8) << 16 | uint32_t((255 * 128) >> 8));

    // A second key of one channel draws that channel twice.
    auto second = Layout(ia, Whole(8, 8), At(20, 20, 8, 8), 255, 0, 7);
    mixer.SetChannels(&second, 1);
    mixer.OnTimedTask();
    EXPECT_EQ(Pixel32(mixer, 22, 22), red);
    // The record with key 0 is still drawn at the old place.
    EXPECT_NE(Pixel32(mixer, 3, 3), 0u);

    // Equal zOrders: P (1), Q (1), R (0) are drawn R, Q, P, so P ends on top.
    CActiveVideoMixer sorted(16, 16, FOURCC_RG32, 25);
    const int32_t p = sorted.AddChannel(8, 8, FOURCC_RG32, &a);
    const int32_t q = sorted.AddChannel(8, 8, FOURCC_RG32, &b);
    const int32_t r = sorted.AddChannel(8, 8, FOURCC_RG32, &g);
    _VIDEO_MIXER_CHANNEL_LAYOUT pqr[] = {Layout(p, Whole(8, 8), At(0, 0, 8, 8), 255, 1),
                                         Layout(q, Whole(8, 8), At(0, 0, 8, 8), 255, 1),
                                         Layout(r, Whole(8, 8), At(0, 0, 8, 8), 255, 0)};
    sorted.SetChannels(pqr, 3);
    sorted.OnTimedTask();
    EXPECT_EQ(Pixel32(sorted, 0, 0), red);

    // Deleting a channel: its records draw nothing, its id is not handed out again.
    mixer.DelChannel(ia);
    mixer.OnTimedTask();
    EXPECT_EQ(Pixel32(mixer, 22, 22), 0u);
    // With red gone, the half-transparent blue lies over black: 127 in blue and nothing in red.
    // This also needs the canvas to be cleared on each tick, or the old red would shine through.
    EXPECT_EQ(Pixel32(mixer, 3, 3), uint32_t((255 * 128) >> 8));
    const int32_t again = mixer.AddChannel(8, 8, FOURCC_RG32, &a);
    EXPECT_GT(again, ig);
    mixer.SetChannels(nullptr, 3);  // refused, nothing changes
    mixer.OnTimedTask();
    EXPECT_EQ(Pixel32(mixer, 3, 3), uint32_t((255 * 128) >> 8));
}

// Records the calls made before mixing and the argument registered with SetPreMix. Plain integers
// are enough because its test ticks on its own thread.
class PreMixCounter : public IActiveVideoMixerCallback {
public:
    void OnPreMix(uint64_t argument) override {
        ++calls;
        last = argument;
    }
    int calls = 0;
    uint64_t last = 0;
};

TEST(MixerTick, LocksBalanceEmptySourcesAndOutput) {
    FakeSource a = FakeSource::Solid(8, 8, 0x00FFFFFF), b = FakeSource::Solid(8, 8, 0x00FFFFFF);
    b.empty = true;
    CActiveVideoMixer mixer(32, 16, FOURCC_RG32, 25);
    const int32_t ia = mixer.AddChannel(8, 8, FOURCC_RG32, &a);
    const int32_t ib = mixer.AddChannel(8, 8, FOURCC_RG32, &b);
    // Id 0 reports a refused channel, so it can never stand for a real one.
    EXPECT_EQ(mixer.AddChannel(8, 8, FOURCC_RG32, nullptr), 0);
    EXPECT_EQ(mixer.AddChannel(8, 8, FOURCC_GRAY, &a), 0);  // no kernel to "RG32"
    _VIDEO_MIXER_CHANNEL_LAYOUT records[] = {Layout(ia, Whole(8, 8), At(0, 0, 8, 8)),
                                             Layout(ib, Whole(8, 8), At(16, 0, 8, 8))};
    mixer.SetChannels(records, 2);
    mixer.OnTimedTask();  // neither output nor pre-mix interface
    EXPECT_EQ(Pixel32(mixer, 0, 0), 0x00FFFFFFu);
    EXPECT_EQ(Pixel32(mixer, 16, 0), 0u);

    CountingSink sink;
    PreMixCounter preMix;
    mixer.SetOutput(&sink);
    mixer.SetPreMix(&preMix, 42);
    mixer.OnTimedTask();
    mixer.OnTimedTask();
    // Three ticks have run, but the sink and the pre-mix callback were attached after the first
    // and so see two.
    EXPECT_EQ(a.locks, 3);
    EXPECT_EQ(a.unlocks, 3);
    EXPECT_EQ(b.locks, 3);
    EXPECT_EQ(b.unlocks, 0);  // no frame, nothing to give back
    EXPECT_EQ(preMix.calls, 2);
    EXPECT_EQ(preMix.last, 42u);
    EXPECT_EQ(sink.calls, 2);
    EXPECT_EQ(sink.lastData, mixer.Canvas().Buffer());
    // 16 rows of 128 bytes, the stride of 32 pixels at 4 bytes each.
    EXPECT_EQ(sink.lastBytes, 16u * 128u);
    EXPECT_EQ(sink.lastInfoBytes, 24u);
    EXPECT_EQ(sink.lastInfo.stride, 128u);
    EXPECT_EQ(sink.lastInfo.topDown, 1u);
    // The picture handed to the sink has exclusive right and bottom edges, as in FakeSource.
    EXPECT_EQ(sink.lastInfo.picture.right, 32);
    EXPECT_EQ(sink.lastInfo.picture.bottom, 16);
}

TEST(MixerOverlays, CanvasCodesMasksAndPlacements) {
    const uint8_t white[] = {255, 255, 255, 255};
    struct Code {
        uint32_t fourcc;
        bool accepted;
    } codes[] = {{FOURCC_RG32, true},  {FOURCC_YUY2, true},  {FOURCC_YUYV, true},
                 {FOURCC_UYVY, true},  {FOURCC_RG24, false}, {FOURCC_YVYU, false},
                 {FOURCC_VYUY, false}, {FOURCC_I420, false}};
    for (const auto& c : codes) {
        CActiveVideoMixer mixer(16, 16, c.fourcc, 25);
        EXPECT_EQ(mixer.AddAlphaImage(1, 1, white, 4) != 0, c.accepted) << c.fourcc;
    }

    // White at alpha 0, 128 and 255 over grey 100: (255 m + 100 (255 - m)) >> 8.
    FakeSource grey = FakeSource::Solid(16, 4, 0x00646464);
    CActiveVideoMixer mixer(16, 4, FOURCC_RG32, 25);
    const int32_t ch = mixer.AddChannel(16, 4, FOURCC_RG32, &grey);
    auto record = Layout(ch, Whole(16, 4), At(0, 0, 16, 4));
    mixer.SetChannels(&record, 1);
    const uint8_t bgra[] = {255, 255, 255, 0, 255, 255, 255, 128, 255, 255, 255, 255};
    const int32_t img = mixer.AddAlphaImage(3, 1, bgra, 12);
    ASSERT_NE(img, 0);
    EXPECT_EQ(mixer.AddAlphaImage(3, 1, nullptr, 12), 0);
    EXPECT_EQ(mixer.AddAlphaImage(3, 1, bgra, 8), 0);  // rows shorter than the picture
    // Placements are kept per image id, so moved replaces place, while orphan is stored under an
    // id that has no image.
    _IMAGE_PLACEMENT place{img, 0, 0}, moved{img, 4, 2}, orphan{99, 0, 0};
    mixer.SetImagePosition(&orphan);  // no such image: draws nothing
    mixer.SetImagePosition(&place);
    mixer.SetImagePosition(&moved);
    mixer.OnTimedTask();
    // Row 2, column 4 of a canvas with 64-byte rows. Alpha 0 still goes through the formula, so
    // 100 turns into 25500 >> 8 = 99.
    EXPECT_EQ(Byte(mixer, 2 * 64 + 4 * 4), (100 * 255) >> 8);
    // (32640 + 12700) >> 8 = 177.
    EXPECT_EQ(Byte(mixer, 2 * 64 + 5 * 4), (255 * 128 + 100 * 127) >> 8);
    // Even full alpha loses one step: 65025 >> 8 = 254.
    EXPECT_EQ(Byte(mixer, 2 * 64 + 6 * 4), (255 * 255) >> 8);
    // A leftover placement at (0, 0) would give 99 here because of the transparent first pixel.
    EXPECT_EQ(Byte(mixer, 0), 100);  // the first placement was moved

    vuv::sim::DebugCapture debug;
    // The mixer was never started; the call is made for the counts it prints. The two items are
    // the placements of img and orphan, and the map holds the one image.
    mixer.StopMixer();
    EXPECT_TRUE(debug.Contains("overlayitem = 2, overlaymap = 1 \n")) << debug.Text();
    mixer.DelImage(img);
    // Without this the next check could match text from the first stop.
    debug.Clear();
    mixer.StopMixer();
    // Deleting the image removed its placement too, and the orphan remains.
    EXPECT_TRUE(debug.Contains("overlayitem = 1, overlaymap = 0 \n")) << debug.Text();
    mixer.OnTimedTask();
    EXPECT_EQ(Byte(mixer, 2 * 64 + 6 * 4), 100);
}

TEST(MixerOverlays, OddWidthOnPackedCanvasLeavesNoUndefinedBytes) {
    // Checked by the sanitizers: the last column's bytes are defined.
    const std::vector<uint8_t> bgra(3 * 2 * 4, 200);
    CActiveVideoMixer mixer(8, 2, FOURCC_YUYV, 25);
    const int32_t img = mixer.AddAlphaImage(3, 2, bgra.data(), 12);
    ASSERT_NE(img, 0);
    _IMAGE_PLACEMENT place{img, 0, 0};
    mixer.SetImagePosition(&place);
    mixer.OnTimedTask();
    int sum = 0;
    // Reads all 16 bytes of row 0, so the comparison below depends on each of them. A black row
    // already sums to 1152, which makes the value itself secondary.
    for (int i = 0; i < 16; ++i) sum += Byte(mixer, i);
    EXPECT_GT(sum, 0);
}

TEST(MixerChannels, PlanarCanvasBlendsChroma) {
    FakeSource red = FakeSource::Solid(16, 16, 0x00FF0000);
    for (uint8_t alpha : {uint8_t(255), uint8_t(128)}) {
        CActiveVideoMixer mixer(64, 32, FOURCC_I420, 25);
        const int32_t id = mixer.AddChannel(16, 16, FOURCC_RG32, &red);
        ASSERT_NE(id, 0);
        auto record = Layout(id, Whole(16, 16), At(16, 8, 16, 16), alpha);
        mixer.SetChannels(&record, 1);
        mixer.OnTimedTask();
        const size_t s = mixer.Canvas().Stride();
        // V follows 32 luma rows of s bytes and 16 U rows of s / 2, which is s * 32 * 5 / 4.
        const uint8_t* v = mixer.Canvas().Buffer() + s * 32 * 5 / 4;
        const size_t cs = s / 2;
        // Chroma is halved in both directions, so the rectangle at (16, 8) covers chroma columns 8
        // to 15 and rows 4 to 11. Red raises V well above the neutral 128, even at half alpha.
        EXPECT_GT(v[(4 + 3) * cs + 8 + 3], 128 + 20) << int(alpha);  // under the rectangle
        EXPECT_EQ(v[(4 + 3) * cs + 8 + 9], 128) << int(alpha);       // right of it
        EXPECT_EQ(v[1 * cs + 8 + 3], 128) << int(alpha);             // above it
    }
}

// The mixed canvas written as a BMP by the snapshot module and read back by
// ffmpeg: two channels in z order on a "YUYV" canvas, black elsewhere.
TEST(MixerOutput, CanvasSnapshotReadsBackWithFfmpeg) {
    if (std::system("ffmpeg -version > /dev/null 2>&1") != 0) GTEST_SKIP() << "ffmpeg missing";
    FakeSource red = FakeSource::Solid(32, 24, 0x00FF0000), blue = FakeSource::Solid(32, 24, 0x000000FF);
    CActiveVideoMixer mixer(64, 48, FOURCC_YUYV, 25);
    const int32_t ir = mixer.AddChannel(32, 24, FOURCC_RG32, &red);
    const int32_t ib = mixer.AddChannel(32, 24, FOURCC_RG32, &blue);
    // Red covers columns 0 to 31 and blue 24 to 55, so they share columns 24 to 31, where the
    // higher zOrder must win.
    _VIDEO_MIXER_CHANNEL_LAYOUT records[] = {Layout(ir, Whole(32, 24), At(0, 0, 32, 24), 255, 2),
                                             Layout(ib, Whole(32, 24), At(24, 0, 32, 24), 255, 1)};
    mixer.SetChannels(records, 2);
    CVideoSnapshotModule snapshot;
    ASSERT_TRUE(snapshot.SetFormatFourcc(FOURCC_YUYV, 64, 48));
    const std::string path = ProcessTempPath("mixer_canvas.bmp");
    // A file left by an earlier run must not pass for this result.
    std::remove(path.c_str());
    // Widens byte by byte, which is right for ASCII paths.
    const std::u16string wide(path.begin(), path.end());
    ASSERT_TRUE(snapshot.CreateSnapShot(wide.c_str(), 1, 90));
    mixer.SetOutput(&snapshot);
    // Ticks feed the snapshot until it reports that it is done; the limit of 1000 rounds keeps a
    // stuck one from hanging the test.
    for (int i = 0; i < 1000 && snapshot.IsSnapshotRunning(); ++i) {
        mixer.OnTimedTask();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // The snapshot is declared after the mixer and so destroyed first; detaching it keeps the
    // mixer from holding a dangling pointer.
    mixer.SetOutput(nullptr);
    ASSERT_FALSE(snapshot.IsSnapshotRunning());

    const std::string cmd = "ffmpeg -v error -i '" + path + "' -f rawvideo -pix_fmt rgb24 -";
    FILE* pipe = popen(cmd.c_str(), "r");
    ASSERT_TRUE(pipe);
    std::vector<uint8_t> rgb(64 * 48 * 3);
    const size_t got = std::fread(rgb.data(), 1, rgb.size(), pipe);
    // Closed before the size check, since a failing ASSERT returns from the test at once.
    pclose(pipe);
    ASSERT_EQ(got, rgb.size());
    auto at = [&](int x, int y) { return &rgb[(size_t(y) * 64 + x) * 3]; };
    struct Expect {
        int x, y, r, g, b;
    } expects[] = {{4, 4, 255, 0, 0},  {30, 20, 255, 0, 0},  // red is in front where both lie
                   {40, 4, 0, 0, 255}, {55, 23, 0, 0, 255}, {58, 4, 0, 0, 0}, {4, 40, 0, 0, 0}, {60, 40, 0, 0, 0}};
    for (const auto& e : expects) {
        const uint8_t* p = at(e.x, e.y);
        // The wide tolerance absorbs the losses of going from RGB to YUV and back.
        EXPECT_NEAR(p[0], e.r, 40) << e.x << "," << e.y;
        EXPECT_NEAR(p[1], e.g, 40) << e.x << "," << e.y;
        EXPECT_NEAR(p[2], e.b, 40) << e.x << "," << e.y;
    }
}

TEST(MixerThread, TicksAtTheFrameRateUnderTheManualClock) {
    vuv::sim::UseManualClock(0);
    {
        // Source and sink are declared before the mixer so that they outlive it and its thread.
        FakeSource src = FakeSource::Solid(8, 8, 0x00FFFFFF);
        CountingSink sink;
        CActiveVideoMixer mixer(16, 16, FOURCC_RG32, 25);
        mixer.SetOutput(&sink);
        const int32_t id = mixer.AddChannel(8, 8, FOURCC_RG32, &src);
        auto record = Layout(id, Whole(8, 8), At(0, 0, 8, 8));
        mixer.SetChannels(&record, 1);
        ASSERT_EQ(mixer.Start(40000, 1000000), 1);
        // The worker must already be waiting on the clock, or advancing it could pass by ticks the
        // thread has not begun to wait for.
        ASSERT_TRUE(vuv::sim::WaitForParkedWaiters(1));
        // At 25 frames per second a frame lasts 40 ms, so 200 ms taken in steps of 40 ms gives 5
        // ticks.
        ASSERT_TRUE(vuv::sim::AdvanceAndSettle(200 * kMs, 1, 40 * kMs));
        vuv::sim::DebugCapture debug;
        mixer.StopMixer();
        EXPECT_EQ(sink.calls, 5);
        // Compared after StopMixer, so that a tick in progress cannot be caught between its lock
        // and unlock.
        EXPECT_EQ(src.locks, src.unlocks);
        EXPECT_TRUE(debug.Contains("MixStop: Duration 0, overlayitem = 0, overlaymap = 0 \n"))
            << debug.Text();
    }
    // Runs after the inner block has destroyed the mixer, so nothing of this test still uses the
    // manual clock when it is reset.
    vuv::sim::ResetKernel();
}

}  // namespace
