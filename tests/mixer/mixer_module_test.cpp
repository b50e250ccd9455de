/*
 * Drives the video mixer through its exported QVS_ functions and, where a test needs finer
 * control, through the module object behind the handle. Pictures run from sources through
 * channels, captions and images onto a canvas, and from there to the frame callback, snapshots,
 * the H.264 encoder and an MP4 muxer. Most tests that call Run use a simulated clock, set up
 * before the mixer exists and reset after it is gone; the others call OnTimedTask themselves, one
 * picture a call. Output has to be connected with QVS_SetVideoMixerCallback first, even if all its
 * callbacks are null.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "imaging/video_snapshot_module.h"
#include "mixer/active_video_mixer_module.h"
#include "gdiplus/gdiplus.h"
#include "sim/control.h"
#include "sim/devices.h"
#include "tests/encode/h264_test_util.h"
#include "tests/hang_guard.h"

namespace {

// A file of this process in the temporary folder: test runs of other work trees use the same folder.
std::string ProcessTempPath(const std::string& name) {
    return ::testing::TempDir() + std::to_string(getpid()) + "_" + name;
}

// Clock units in a millisecond, 100 ns each: a frame duration of 400000 is 40 ms, or 25 pictures a
// second.
constexpr uint64_t kMs = 10000;

// A capture stand-in handing out one solid B, G, R, X frame.
class SolidSource : public IVoIPSourceEx {
public:
    SolidSource(int w, int h, uint32_t bgrx) : pixels(size_t(w) * h, bgrx) {
        info.stride = DWORD(w * 4);
        info.topDown = 1;
        // Right and bottom are exclusive here, w and h themselves, while a channel layout names
        // the last pixel: 7 for a width of 8.
        info.picture = {0, 0, w, h};
    }
    // Lends pointers into this object without copying, so the source must outlive the mixer's use
    // of it. The returned pointer serves as the lock handle, and UnlockFrame has nothing to
    // release.
    void* LockFrame(const BYTE** data, UINT* bytes, const _VIDEO_FRAME_INFO** infoOut, UINT* infoBytes) override {
        *data = reinterpret_cast<const BYTE*>(pixels.data());
        *bytes = UINT(pixels.size() * 4);
        *infoOut = &info;
        *infoBytes = 24;
        return this;
    }
    void UnlockFrame(void*) override {}
    std::vector<uint32_t> pixels;
    _VIDEO_FRAME_INFO info{};
};

// What the frame and pre-mix callbacks saw.
struct Seen {
    // Written by whichever thread ticks the mixer, without a lock. Tests read it after Stop, or
    // tick the mixer on their own thread.
    int frames = 0;
    int preMixes = 0;
    std::vector<uint8_t> last;
    _VIDEO_FRAME_INFO info{};
    UINT infoBytes = 0;
};

// The context is the Seen passed when the callback was set. The picture and its record are copied,
// so a test can look at them after the call has returned and the mixer is destroyed.
int OnFrame(const BYTE* data, UINT bytes, const _VIDEO_FRAME_INFO* info, UINT infoBytes, void* context) {
    auto* seen = static_cast<Seen*>(context);
    ++seen->frames;
    seen->last.assign(data, data + bytes);
    seen->info = *info;
    seen->infoBytes = infoBytes;
    return 0;
}

int OnPreMix(void* context) {
    ++static_cast<Seen*>(context)->preMixes;
    return 0;
}

// The exported handle is the module's own address. Tests use this to add a source object directly,
// to tick by hand and to ask about a snapshot.
CActiveVideoMixerModule* Module(void* handle) { return static_cast<CActiveVideoMixerModule*>(handle); }

// Reads one pixel as 0x00RRGGBB. The mask drops the fourth byte, which carries no colour in RGB32.
// With a stride of 128, pixel 5, 5 starts at byte 5 * 128 + 5 * 4 = 660.
uint32_t Pixel(const std::vector<uint8_t>& canvas, uint32_t stride, int x, int y) {
    uint32_t v;
    std::memcpy(&v, canvas.data() + size_t(y) * stride + size_t(x) * 4, 4);
    return v & 0x00FFFFFF;
}

// Each of B, G, R within 4 of the expected value (opaque overlays blend in
// 8-bit steps).
bool Near(uint32_t pixel, uint32_t bgr) {
    // Goes through blue, green and red in turn: 0x00FCFF03 is near 0x00FFFF00, with differences of
    // 3, 0 and 3. A pixel that is 5 off in one channel is not.
    for (int shift = 0; shift < 24; shift += 8)
        if (std::abs(int(pixel >> shift & 0xFF) - int(bgr >> shift & 0xFF)) > 4) return false;
    return true;
}

// Good for ASCII alone, since every byte turns into one UTF-16 unit.
std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

TEST(MixerModule, CreateRefusesBadFormatsSizesAndDurations) {
    // The duration has to be above 0, and 10000001 is one unit more than a second. Each refused
    // row breaks one condition and keeps the rest valid, so a failure points at the check
    // concerned.
    struct Case {
        int width, height, duration;
        _QV_COLOR_FORMAT format;
        bool ok;
    } cases[] = {
        {64, 48, 400000, QV_COLOR_FORMAT_RGB32, true}, {64, 48, 333333, QV_COLOR_FORMAT_YUY2, true},
        {64, 48, 400000, QV_COLOR_FORMAT_NV12, false}, {64, 48, 0, QV_COLOR_FORMAT_RGB32, false},
        {64, 48, -5, QV_COLOR_FORMAT_RGB32, false},    {64, 48, 10000001, QV_COLOR_FORMAT_RGB32, false},
        {0, 48, 400000, QV_COLOR_FORMAT_RGB32, false}, {-64, 48, 400000, QV_COLOR_FORMAT_RGB32, false},
    };
    for (const auto& c : cases) {
        void* mixer = QVS_CreateVideoMixer(c.width, c.height, c.duration, c.format);
        EXPECT_EQ(mixer != nullptr, c.ok) << c.width << " " << c.duration << " " << c.format;
        // In the refused cases the handle is null here, and destroying it has no effect.
        QVS_DestroyVideoMixer(mixer);
    }
    // A NULL handle does nothing.
    EXPECT_EQ(QVS_SetVideoMixerCallback(nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(QVS_VideoMixerRun(nullptr), 0);
    EXPECT_EQ(QVS_VideoMixerSetImage(nullptr, 1, 0, 0), 0);
    EXPECT_EQ(QVS_VideoMixerCreateSnapShot(nullptr, u"x.bmp", 80), 0);
    QVS_VideoMixerStop(nullptr);
    QVS_DestroyVideoMixer(nullptr);
}

TEST(MixerModule, RunsAtTheIntegerFrameRateAndHandsOutTheCanvas) {
    // Time stands still until the test moves it, so the number of ticks follows from the distance
    // advanced and not from the machine's speed.
    vuv::sim::UseManualClock(0);
    {
        void* mixer = QVS_CreateVideoMixer(32, 16, 400000, QV_COLOR_FORMAT_RGB32);
        ASSERT_TRUE(mixer);
        SolidSource red(8, 8, 0x00FF0000);
        // The module's own AddChannel takes any source object; the exported function wants a
        // capture handle and refuses null.
        const int id = Module(mixer)->AddChannel(8, 8, FOURCC_RG32, &red);
        EXPECT_EQ(QVS_VideoMixerAddChannel(mixer, 8, 8, QV_COLOR_FORMAT_RGB32, nullptr), 0);
        _VIDEO_MIXER_CHANNEL_LAYOUT layout{};
        layout.channelId = id;
        // Corners are inclusive: 8 x 8 source pixels land unscaled on columns and rows 4 to 11.
        // Pixel 5, 5 is therefore red below, and 20, 5 stays black.
        layout.source = {0, 0, 7, 7};
        layout.destination = {4, 4, 11, 11};
        layout.alpha = 255;
        EXPECT_EQ(QVS_VideoMixerSetChannels(mixer, nullptr, 1), 0);
        EXPECT_EQ(QVS_VideoMixerSetChannels(mixer, &layout, 1), 1);
        Seen seen;
        EXPECT_EQ(QVS_SetVideoMixerCallback(mixer, OnPreMix, &seen, OnFrame, &seen), 1);

        ASSERT_EQ(QVS_VideoMixerRun(mixer), 1);
        EXPECT_EQ(QVS_VideoMixerRun(mixer), 0);  // already running
        // The mixer's thread must be waiting on the clock before time moves, or the first steps
        // could pass without it.
        ASSERT_TRUE(vuv::sim::WaitForParkedWaiters(1));
        // 200 ms in steps of 40 ms makes five steps, letting the one waiting thread settle after
        // each, and so five ticks.
        ASSERT_TRUE(vuv::sim::AdvanceAndSettle(200 * kMs, 1, 40 * kMs));
        // Stopped before seen is read, because the mixer's thread fills it without a lock.
        QVS_VideoMixerStop(mixer);
        EXPECT_EQ(seen.frames, 5);  // one tick per 40 ms
        EXPECT_EQ(seen.preMixes, 5);
        EXPECT_EQ(seen.infoBytes, 24u);
        EXPECT_EQ(seen.info.topDown, 1u);
        // A row is 32 pixels of 4 bytes, 128 bytes with no padding.
        EXPECT_EQ(seen.info.stride, 128u);
        EXPECT_EQ(seen.info.picture.right, 32);
        EXPECT_EQ(seen.info.picture.bottom, 16);
        ASSERT_EQ(seen.last.size(), 128u * 16);
        EXPECT_EQ(Pixel(seen.last, 128, 5, 5), 0x00FF0000u);
        EXPECT_EQ(Pixel(seen.last, 128, 20, 5), 0u);

        // Run starts it again.
        ASSERT_EQ(QVS_VideoMixerRun(mixer), 1);
        QVS_DestroyVideoMixer(mixer);  // stops the thread first
    }
    // The inner block ends first, so the mixer and the source it reads are gone before the
    // simulated kernel is reset.
    vuv::sim::ResetKernel();
}

// Stop and destroy from the mixer's own frame callback would wait for the
// tick they are called from: they refuse at once, say so, and the mixer
// ticks on.
TEST(MixerModule, StopAndDestroyFromItsOwnCallbackAreRefused) {
    vuv::sim::UseManualClock(0);
    {
        struct Inside {
            void* mixer = nullptr;
            // Atomic because the mixer's thread counts while the test reads it, before the mixer
            // has been stopped.
            std::atomic<int> frames{0};
            static int OnFrame(const BYTE*, UINT, const _VIDEO_FRAME_INFO*, UINT, void* self) {
                auto* in = static_cast<Inside*>(self);
                // Only the first picture makes the two calls. Pictures two and three then show
                // that the refused calls left the mixer running.
                if (in->frames++ == 0) {
                    QVS_VideoMixerStop(in->mixer);
                    QVS_DestroyVideoMixer(in->mixer);
                }
                return 0;
            }
        } in;
        in.mixer = QVS_CreateVideoMixer(32, 16, 400000, QV_COLOR_FORMAT_RGB32);
        ASSERT_TRUE(in.mixer);
        // Begins before the mixer runs, so that the messages from the first callback are caught.
        vuv::sim::DebugCapture debug;
        EXPECT_EQ(QVS_SetVideoMixerCallback(in.mixer, nullptr, nullptr, Inside::OnFrame, &in), 1);
        ASSERT_EQ(QVS_VideoMixerRun(in.mixer), 1);
        ASSERT_TRUE(vuv::sim::WaitForParkedWaiters(1));
        // A stop that waited for the tick it was called from would never return, so the advance
        // runs under a guard. 120 ms in 40 ms steps gives the three frames expected next.
        hang_guard::MustReturn("a stop from the frame callback",
                               [&] { EXPECT_TRUE(vuv::sim::AdvanceAndSettle(120 * kMs, 1, 40 * kMs)); });
        EXPECT_EQ(in.frames, 3);
        EXPECT_TRUE(debug.Contains("video mixer Stop: called on the object's own callback thread"));
        EXPECT_TRUE(debug.Contains("QVS_DestroyVideoMixer: called on the object's own callback thread"));
        // The text of a stop that went through is absent so far; it appears once the test's own
        // thread, which is not the callback's, calls Stop.
        EXPECT_FALSE(debug.Contains("MixStop"));
        QVS_VideoMixerStop(in.mixer);
        EXPECT_TRUE(debug.Contains("MixStop"));
        QVS_DestroyVideoMixer(in.mixer);
    }
    vuv::sim::ResetKernel();
}

// Two threads running and stopping one mixer: each call runs whole, after
// the other.
TEST(MixerModule, RunAndStopFromTwoThreadsAtOnce) {
    // Uses the real clock, as the point is how the calls of two threads interleave and not how
    // many pictures come out.
    void* mixer = QVS_CreateVideoMixer(32, 16, 400000, QV_COLOR_FORMAT_RGB32);
    ASSERT_TRUE(mixer);
    Seen seen;
    QVS_SetVideoMixerCallback(mixer, nullptr, nullptr, OnFrame, &seen);
    auto churn = [mixer] {
        for (int i = 0; i < 100; ++i) {
            // The result is not checked: the other thread may have the mixer running already, and
            // then this call returns 0.
            QVS_VideoMixerRun(mixer);
            // Both threads finish with a Stop, so the last of all 400 calls is a Stop whichever
            // thread makes it.
            QVS_VideoMixerStop(mixer);
        }
    };
    std::thread a(churn), b(churn);
    a.join();
    b.join();
    EXPECT_EQ(QVS_VideoMixerRun(mixer), 1);  // stopped at the end: it runs again
    QVS_DestroyVideoMixer(mixer);
}

// Channel sizes whose frames no capture can hand over, and negative record
// counts, are refused rather than accepted and never drawn.
TEST(MixerModule, ChannelsNoFrameCanFillAndNegativeCountsAreRefused) {
    void* mixer = QVS_CreateVideoMixer(64, 48, 400000, QV_COLOR_FORMAT_RGB32);
    ASSERT_TRUE(mixer);
    // A real capture handle is needed: with a null one every case would be refused, and the size
    // check would go untested.
    const std::u16string path = vuv::sim::GetCamera(vuv::sim::CameraIds().at(0))->displayName.value();
    void* capture = QVS_OpenVideoCapture(path.c_str());
    ASSERT_NE(capture, nullptr);
    // The sizes are chosen to overflow: 65536 x 65536 x 4 bytes is 2 to the power of 34, whose low
    // 32 bits are 0, so a 32-bit product would look like an empty frame. The 640 x 480 rows show
    // that ordinary sizes still pass with the same capture.
    struct Case {
        int width, height;
        _QV_COLOR_FORMAT format;
        bool accepted;
    } cases[] = {{0x7fffffff, 1, QV_COLOR_FORMAT_RGB32, false}, {1, 0x7fffffff, QV_COLOR_FORMAT_RGB32, false},
                 {0x7fffffff, 0x7fffffff, QV_COLOR_FORMAT_YUY2, false}, {65536, 65536, QV_COLOR_FORMAT_RGB32, false},
                 {640, 480, QV_COLOR_FORMAT_RGB32, true}, {640, 480, QV_COLOR_FORMAT_YUY2, true}};
    for (const Case& c : cases)
        EXPECT_EQ(QVS_VideoMixerAddChannel(mixer, c.width, c.height, c.format, capture) != 0, c.accepted)
            << c.width << " x " << c.height;
    _VIDEO_MIXER_CHANNEL_LAYOUT layout{};
    // A negative count is refused with or without records, while a count of 0 is valid.
    EXPECT_EQ(QVS_VideoMixerSetChannels(mixer, &layout, -1), 0);
    EXPECT_EQ(QVS_VideoMixerSetChannels(mixer, nullptr, -1), 0);
    EXPECT_EQ(QVS_VideoMixerSetChannels(mixer, &layout, 0), 1);
    // The mixer goes first, because its accepted channels were made from this capture.
    QVS_DestroyVideoMixer(mixer);
    QVS_CloseVideoCapture(capture);
}

// Ticks the mixer until its snapshot is written (or a second has passed).
void TickUntilSnapshotDone(void* mixer) {
    // 500 rounds of 2 ms make the second. The pause lets a write finish that is not done when the
    // tick returns. Running out of rounds is not reported, so callers check IsSnapshotRunning
    // afterwards.
    for (int i = 0; i < 500; ++i) {
        Module(mixer)->OnTimedTask();
        if (!Module(mixer)->IsSnapshotRunning()) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

bool FileExists(const std::string& path) {
    // A file counts as existing when it can be opened for reading.
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f) std::fclose(f);
    return f != nullptr;
}

TEST(MixerModule, SnapshotsNeedTheOutputConnectedAndReadBackWithFfprobe) {
    if (std::system("ffprobe -version > /dev/null 2>&1") != 0) GTEST_SKIP() << "ffprobe missing";
    void* mixer = QVS_CreateVideoMixer(64, 48, 400000, QV_COLOR_FORMAT_YUY2);
    ASSERT_TRUE(mixer);
    const std::string bmp = ProcessTempPath("mixer_module_snap.bmp");
    const std::string jpg = ProcessTempPath("mixer_module_snap.jpg");
    // Files left by an earlier run would otherwise pass for new snapshots.
    std::remove(bmp.c_str());
    std::remove(jpg.c_str());

    // Not connected: the request is taken but no picture reaches it.
    EXPECT_EQ(QVS_VideoMixerCreateSnapShot(mixer, Wide(bmp).c_str(), 80), 1);
    // One request at a time: a second is refused until the first has been written.
    EXPECT_EQ(QVS_VideoMixerCreateSnapShot(mixer, Wide(bmp).c_str(), 80), 0);  // still waiting
    for (int i = 0; i < 5; ++i) Module(mixer)->OnTimedTask();
    EXPECT_FALSE(FileExists(bmp));

    // Two NULL callbacks connect the output for snapshots alone.
    EXPECT_EQ(QVS_SetVideoMixerCallback(mixer, nullptr, nullptr, nullptr, nullptr), 1);
    // The request made before the connection is still pending, and these ticks complete it.
    TickUntilSnapshotDone(mixer);
    ASSERT_FALSE(Module(mixer)->IsSnapshotRunning());
    EXPECT_EQ(QVS_VideoMixerCreateSnapShot(mixer, Wide(jpg).c_str(), 80), 1);
    TickUntilSnapshotDone(mixer);
    ASSERT_FALSE(Module(mixer)->IsSnapshotRunning());
    QVS_DestroyVideoMixer(mixer);

    // ffprobe names the codec of a JPEG file "mjpeg". For the first file the whole line must read
    // "bmp,64,48".
    for (const auto& [path, codec] : {std::pair{bmp, "bmp"}, std::pair{jpg, "mjpeg"}}) {
        const std::string cmd = "ffprobe -v error -show_entries stream=codec_name,width,height -of csv=p=0 '" + path + "'";
        FILE* pipe = popen(cmd.c_str(), "r");
        ASSERT_TRUE(pipe);
        char line[128] = {};
        // The result is kept and the pipe closed before anything is asserted, since a failed
        // ASSERT leaves the function at once.
        const bool got = std::fgets(line, sizeof line, pipe) != nullptr;
        pclose(pipe);
        ASSERT_TRUE(got) << path;
        EXPECT_EQ(std::string(line), std::string(codec) + ",64,48\n") << path;
    }
}

TEST(MixerModule, SnapshotRefusedByTheSnapshotModuleReportsFailure) {
    void* mixer = QVS_CreateVideoMixer(64, 48, 400000, QV_COLOR_FORMAT_RGB32);
    ASSERT_TRUE(mixer);
    // Both refusals, for a name of 300 characters and for a quality of 0, come from the call
    // itself. No snapshot may stay pending after them, as it would block the next request.
    const std::u16string tooLong(300, u'a');
    EXPECT_EQ(QVS_VideoMixerCreateSnapShot(mixer, tooLong.c_str(), 80), 0);
    EXPECT_EQ(QVS_VideoMixerCreateSnapShot(mixer, u"quality.jpg", 0), 0);
    EXPECT_FALSE(Module(mixer)->IsSnapshotRunning());
    QVS_DestroyVideoMixer(mixer);
}

// An RGB32 mixer whose pictures the test sees, with GDI+ started for the
// captions and images it renders.
class MixerOverlays : public ::testing::Test {
protected:
    void SetUp() override {
        Gdiplus::GdiplusStartupInput input;
        ASSERT_EQ(Gdiplus::GdiplusStartup(&token_, &input, nullptr), Gdiplus::Ok);
    }
    void TearDown() override {
        // The mixer is destroyed while GDI+ is still running, because it holds captions and images
        // made with it. The handle is null if no mixer was created.
        if (mixer) QVS_DestroyVideoMixer(mixer);
        Gdiplus::GdiplusShutdown(token_);
    }
    // Comes first in a test: it creates the mixer and connects seen, without which a tick delivers
    // no picture.
    void Make(int width, int height) {
        mixer = QVS_CreateVideoMixer(width, height, 400000, QV_COLOR_FORMAT_RGB32);
        ASSERT_TRUE(mixer);
        QVS_SetVideoMixerCallback(mixer, nullptr, nullptr, OnFrame, &seen);
    }
    // Yellow text with a blue outline.
    static _VIDEO_MIXER_CAPTION_PARAM Style(int emSize, int outlineWidth) {
        // Fields not set here stay 0, bold among them. Full red and green make the yellow
        // 0x00FFFF00 and full blue the 0x000000FF that the tests look for.
        _VIDEO_MIXER_CAPTION_PARAM param{};
        param.emSize = emSize;
        param.outlineWidth = outlineWidth;
        param.textRed = param.textGreen = 255;
        param.outlineBlue = 255;
        return param;
    }

    void* mixer = nullptr;
    Seen seen;

private:
    ULONG_PTR token_ = 0;
};

// A caption is laid out on one line of any length: sixty letters are measured
// and drawn whole, not cut off after about ten times the font size.
TEST_F(MixerOverlays, ALongCaptionIsMeasuredAndDrawnWhole) {
    Make(1280, 48);
    const _VIDEO_MIXER_CAPTION_PARAM param = Style(20, 2);
    SIZE ten{}, sixty{};
    const int short_ = QVS_VideoMixerAddCaption(mixer, std::u16string(10, u'H').c_str(), u"DejaVu Sans", &param, &ten);
    ASSERT_NE(short_, 0);
    // The short caption serves only to be measured and is removed so that it cannot add ink to the
    // picture.
    QVS_VideoMixerDelCaption(mixer, short_);
    const int caption = QVS_VideoMixerAddCaption(mixer, std::u16string(60, u'H').c_str(), u"DejaVu Sans", &param, &sixty);
    ASSERT_NE(caption, 0);
    // With 15 per letter and 4 for the outline, ten letters take 154 and sixty take 904, a little
    // under six times as much. Limits of five and seven times catch a text that was cut off or
    // spaced wrongly.
    EXPECT_GT(sixty.cx, 5 * ten.cx);  // six times the letters, one outline
    EXPECT_LT(sixty.cx, 7 * ten.cx);
    EXPECT_EQ(sixty.cy, ten.cy);
    // The scan below reads columns up to this width, so the caption has to fit into one canvas
    // row.
    ASSERT_LT(sixty.cx, 1280);

    QVS_VideoMixerSetCaption(mixer, caption, 0, 0);
    Module(mixer)->OnTimedTask();
    ASSERT_EQ(seen.frames, 1);
    // Every sixth of the caption's width, the last one too, holds text.
    for (int band = 0; band < 6; ++band) {
        // Multiplying before dividing lets the last band end exactly at the caption's width: for
        // 904 it runs from 5 * 904 / 6 = 753 to 903.
        int yellow = 0;
        for (int y = 0; y < sixty.cy; ++y)
            for (int x = band * sixty.cx / 6; x < (band + 1) * sixty.cx / 6; ++x)
                yellow += Near(Pixel(seen.last, seen.info.stride, x, y), 0x00FFFF00u);
        EXPECT_GT(yellow, 100) << "band " << band;
    }
}

// Windows family names resolve to installed fonts: the metric-compatible
// ones measure as their Liberation twins do; the generic names and "Segoe UI"
// take fontconfig's choice; an unknown family is refused.
TEST_F(MixerOverlays, CaptionFamiliesResolveToInstalledFonts) {
    Make(640, 64);
    const _VIDEO_MIXER_CAPTION_PARAM param = Style(24, 2);
    // Text, size and style are the same for every family, so a difference in size comes from the
    // font alone.
    const auto caption = [&](const char16_t* family, SIZE* size) {
        return QVS_VideoMixerAddCaption(mixer, u"Mixed 123", family, &param, size);
    };
    const struct {
        const char* label;
        const char16_t* family;
        const char16_t* twin;  // the installed family of the same metrics
    } cases[] = {
        {"Arial", u"Arial", u"Liberation Sans"},
        {"arial", u"arial", u"Liberation Sans"},
        {"Times New Roman", u"Times New Roman", u"Liberation Serif"},
        {"Courier New", u"Courier New", u"Liberation Mono"},
        {"Segoe UI", u"Segoe UI", nullptr},
        {"Sans", u"Sans", nullptr},
        {"Serif", u"Serif", nullptr},
        {"Monospace", u"Monospace", nullptr},
    };
    for (const auto& c : cases) {
        SIZE size{}, twin{};
        EXPECT_NE(caption(c.family, &size), 0) << c.label;
        // Without a twin it is enough that the name is accepted, since the font chosen depends on
        // what the machine has installed.
        if (!c.twin) continue;
        ASSERT_NE(caption(c.twin, &twin), 0) << c.label;
        EXPECT_EQ(size.cx, twin.cx) << c.label;
        EXPECT_EQ(size.cy, twin.cy) << c.label;
    }
    // Equal sizes would also result if both names of a pair fell back to one font, so Arial must
    // differ in width from DejaVu Sans as well.
    SIZE arial{}, dejaVu{};
    caption(u"Arial", &arial);
    caption(u"DejaVu Sans", &dejaVu);
    EXPECT_NE(arial.cx, dejaVu.cx);  // not the fallback an unknown name would get
    EXPECT_EQ(caption(u"No Such Family Qx", nullptr), 0);
    // Beginning with a known name is not enough; the whole name has to resolve.
    EXPECT_EQ(caption(u"Arial Nonesuch", nullptr), 0);
}

TEST_F(MixerOverlays, CaptionsAndImagesAppearOnTheCanvas) {
    Make(256, 96);
    _VIDEO_MIXER_CAPTION_PARAM param = Style(32, 4);
    param.bold = 1;
    SIZE size{};
    // Each call has one thing wrong: null text, null style, empty text, then an unknown family.
    EXPECT_EQ(QVS_VideoMixerAddCaption(mixer, nullptr, u"DejaVu Sans", &param, &size), 0);
    EXPECT_EQ(QVS_VideoMixerAddCaption(mixer, u"Hi", u"DejaVu Sans", nullptr, &size), 0);
    EXPECT_EQ(QVS_VideoMixerAddCaption(mixer, u"", u"DejaVu Sans", &param, &size), 0);
    EXPECT_EQ(QVS_VideoMixerAddCaption(mixer, u"Hi", u"No Such Family Qx", &param, &size), 0);
    const int caption = QVS_VideoMixerAddCaption(mixer, u"HHH", u"DejaVu Sans", &param, &size);
    ASSERT_NE(caption, 0);
    EXPECT_GT(size.cx, 30);
    EXPECT_GT(size.cy, 15);
    // The upper limits keep the caption inside the 256 x 96 canvas, which the pixel scans below
    // rely on.
    EXPECT_LT(size.cx, 200);
    EXPECT_LT(size.cy, 90);
    EXPECT_EQ(QVS_VideoMixerSetCaption(mixer, caption, 0, 0), 1);
    Module(mixer)->OnTimedTask();
    ASSERT_EQ(seen.frames, 1);
    int yellow = 0, blue = 0;
    for (int y = 0; y < size.cy; ++y)
        for (int x = 0; x < size.cx; ++x) {
            // Smoothed pixels between the two colours match neither and are left out, so the
            // counts asked for are well below the area of the letters.
            const uint32_t p = Pixel(seen.last, seen.info.stride, x, y);
            yellow += Near(p, 0x00FFFF00u);
            blue += Near(p, 0x000000FFu);
        }
    EXPECT_GT(yellow, 50);
    EXPECT_GT(blue, 50);
    // The measured width includes the outline, so row 10 must be black beyond it; two columns are
    // left as a margin.
    for (int x = size.cx + 2; x < 256; ++x) EXPECT_EQ(Pixel(seen.last, seen.info.stride, x, 10), 0u) << x;

    // DelImage and DelCaption are one function.
    QVS_VideoMixerDelImage(mixer, caption);
    Module(mixer)->OnTimedTask();
    // The canvas is built afresh on each tick, so a removed caption leaves black behind and not
    // its last picture.
    EXPECT_EQ(Pixel(seen.last, seen.info.stride, size.cx / 2, size.cy / 2), 0u);

    // A BMP file scaled to 40 x 20, and the same file at its own size.
    const std::string path = ProcessTempPath("mixer_module_image.bmp");
    std::vector<uint8_t> green(size_t(32) * 10);  // 24-bit rows padded to 32 bytes
    // The + 1 picks the green byte of B, G, R: pixel 3 in row 2 sets byte 2 * 32 + 3 * 3 + 1 = 74.
    for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 10; ++x) green[size_t(y) * 32 + x * 3 + 1] = 255;
    ASSERT_TRUE(WriteBmpFile(Wide(path).c_str(), 10, 10, green.data(), UINT(green.size())));
    EXPECT_EQ(QVS_VideoMixerAddImage(mixer, u"/nonexistent/none.bmp", 0, 0), 0);
    EXPECT_EQ(QVS_VideoMixerAddImage(mixer, nullptr, 0, 0), 0);
    // Width and height of 0 mean the file's own size. One file can be loaded twice, each load with
    // its own id and position.
    const int scaled = QVS_VideoMixerAddImage(mixer, Wide(path).c_str(), 40, 20);
    const int natural = QVS_VideoMixerAddImage(mixer, Wide(path).c_str(), 0, 0);
    ASSERT_NE(scaled, 0);
    ASSERT_NE(natural, 0);
    QVS_VideoMixerSetImage(mixer, scaled, 100, 50);
    QVS_VideoMixerSetImage(mixer, natural, 200, 10);
    Module(mixer)->OnTimedTask();
    // Probes on both sides of the edges. The scaled image at 100, 50 covers columns 100 to 139 and
    // rows 50 to 69, so 141 and 71 lie outside; the other at 200, 10 covers 200 to 209 and 10 to
    // 19.
    struct Expect {
        int x, y;
        uint32_t bgr;
    } expects[] = {{101, 51, 0x0000FF00}, {139, 69, 0x0000FF00}, {141, 51, 0}, {101, 71, 0},
                   {200, 10, 0x0000FF00}, {209, 19, 0x0000FF00}, {211, 10, 0}};
    for (const auto& e : expects)
        EXPECT_TRUE(Near(Pixel(seen.last, seen.info.stride, e.x, e.y), e.bgr)) << e.x << "," << e.y;
}

}  // namespace

namespace {

struct Units {
    // infos and data grow together: infos[i] describes the bytes in data[i].
    std::vector<_ENCODED_FRAME_INFO> infos;
    std::vector<std::vector<uint8_t>> data;
    DWORD infoBytes = 0;
};

// Copies the unit and its record, so that both can be examined after the encoder has been closed.
int OnUnit(const BYTE* data, DWORD bytes, const _ENCODED_FRAME_INFO* info, DWORD infoBytes, void* context) {
    auto* units = static_cast<Units*>(context);
    units->infos.push_back(*info);
    units->data.emplace_back(data, data + bytes);
    units->infoBytes = infoBytes;
    return 0;
}

// Settings that suit the 64 x 48 mixers here at about 30 pictures a second. The output size stays
// 0; the test that wants a scaled picture sets it.
_H264_ENCODER_PARAM EncoderParam(DWORD w, DWORD h) {
    _H264_ENCODER_PARAM p{};
    p.width = w;
    p.height = h;
    p.frameDuration = 333333;
    p.bitRate = 500;
    p.gopSize = 30;
    p.gopRefDist = 1;
    p.lowLatency = 1;
    return p;
}

TEST(MixerModule, EncoderTakesOnlyReadableCanvasesOfItsOwnSize) {
    // The canvas is 64 x 48 throughout, while width, height and duration go to the encoder. A
    // mixer can be created in every format listed, including those the encoder refuses, so the
    // refusal has to come from opening the encoder.
    struct Case {
        _QV_COLOR_FORMAT format;
        DWORD width, height;
        LONG duration;
        bool ok;
    } cases[] = {
        {QV_COLOR_FORMAT_YUY2, 64, 48, 333333, true},  {QV_COLOR_FORMAT_RGB32, 64, 48, 333333, true},
        {QV_COLOR_FORMAT_I420, 64, 48, 333333, true},  {QV_COLOR_FORMAT_RGB24, 64, 48, 333333, false},
        {QV_COLOR_FORMAT_YVYU, 64, 48, 333333, false}, {QV_COLOR_FORMAT_UYVY, 64, 48, 333333, false},
        {QV_COLOR_FORMAT_YUY2, 128, 48, 333333, false}, {QV_COLOR_FORMAT_YUY2, 64, 48, 0, false},
    };
    for (const auto& c : cases) {
        void* mixer = QVS_CreateVideoMixer(64, 48, 333333, c.format);
        ASSERT_TRUE(mixer) << c.format;
        _H264_ENCODER_PARAM param = EncoderParam(c.width, c.height);
        param.frameDuration = c.duration;
        EXPECT_EQ(QVS_OpenVideoMixerH264Encoder(mixer, &param, OnUnit, nullptr), c.ok ? 1 : 0) << c.format;
        // Also called where opening failed and there is no encoder to close.
        QVS_CloseVideoMixerH264Encoder(mixer);
        QVS_DestroyVideoMixer(mixer);
    }
    EXPECT_EQ(QVS_OpenVideoMixerH264Encoder(nullptr, nullptr, OnUnit, nullptr), 0);
}

// The encoded-data callback may close or replace the mixer's encoder: the
// encoder it runs in goes once that picture's encode has returned, and a new
// one counts its units from the start.
TEST(MixerModule, TheEncoderClosedOrReplacedFromItsOwnCallback) {
    struct Inside {
        void* mixer = nullptr;
        bool reopen = false;
        int calls = 0;
        Units units;
        static int OnUnit(const BYTE* data, DWORD bytes, const _ENCODED_FRAME_INFO* info, DWORD infoBytes,
                          void* self) {
            // The unit is recorded before the encoder is touched, by the outer function of the
            // same name; the scope operator is needed because this member hides it.
            auto* in = static_cast<Inside*>(self);
            ::OnUnit(data, bytes, info, infoBytes, &in->units);
            // Acts on the first unit only. Otherwise the first unit of each new encoder would
            // replace that encoder again.
            if (in->calls++ != 0) return 0;
            if (in->reopen) {
                const _H264_ENCODER_PARAM param = EncoderParam(64, 48);
                // The new encoder gets the same callback and context, so its units join the old
                // one's in a single list.
                EXPECT_EQ(QVS_OpenVideoMixerH264Encoder(in->mixer, &param, OnUnit, self), 1);
            } else {
                QVS_CloseVideoMixerH264Encoder(in->mixer);
            }
            return 0;
        }
    };
    vuv::sim::UseManualClock(0);
    for (bool reopen : {false, true}) {
        SCOPED_TRACE(reopen ? "reopened" : "closed");
        Inside in;
        in.reopen = reopen;
        in.mixer = QVS_CreateVideoMixer(64, 48, 333333, QV_COLOR_FORMAT_YUY2);
        ASSERT_TRUE(in.mixer);
        // No callback is wanted, but the output must be connected before pictures reach the
        // encoder.
        QVS_SetVideoMixerCallback(in.mixer, nullptr, nullptr, nullptr, nullptr);
        const _H264_ENCODER_PARAM param = EncoderParam(64, 48);
        ASSERT_EQ(QVS_OpenVideoMixerH264Encoder(in.mixer, &param, Inside::OnUnit, &in), 1);
        ASSERT_EQ(QVS_VideoMixerRun(in.mixer), 1);
        ASSERT_TRUE(vuv::sim::WaitForParkedWaiters(1));
        // Six pictures are enough although units lag one behind: the first encoder's unit arrives,
        // and after a replacement the new encoder still gets pictures of its own.
        ASSERT_TRUE(vuv::sim::AdvanceAndSettle(6 * 333333, 1, 333333));
        QVS_VideoMixerStop(in.mixer);
        QVS_CloseVideoMixerH264Encoder(in.mixer);
        QVS_DestroyVideoMixer(in.mixer);
        // Low latency: picture k's unit comes with picture k + 1.
        ASSERT_GE(in.units.infos.size(), 1u);
        // An encoder's first unit carries -2999 and its second 0, so seeing -2999 again shows that
        // counting has restarted.
        EXPECT_EQ(in.units.infos[0].dts, -2999);
        if (reopen) {
            ASSERT_GE(in.units.infos.size(), 2u);
            EXPECT_EQ(in.units.infos[1].dts, -2999);  // the new encoder's first unit
            EXPECT_TRUE(in.units.infos[1].keyFrame);
        } else {
            EXPECT_EQ(in.units.infos.size(), 1u);
        }
    }
    vuv::sim::ResetKernel();
}

TEST(MixerModule, MixedPicturesBecomeStampedAccessUnits) {
    for (_QV_COLOR_FORMAT format : {QV_COLOR_FORMAT_YUY2, QV_COLOR_FORMAT_RGB32, QV_COLOR_FORMAT_I420}) {
        void* mixer = QVS_CreateVideoMixer(64, 48, 333333, format);
        ASSERT_TRUE(mixer);
        // The mixer is valid here and only the settings are missing, which is refused as well.
        EXPECT_EQ(QVS_OpenVideoMixerH264Encoder(mixer, nullptr, OnUnit, nullptr), 0);
        Units units;
        const _H264_ENCODER_PARAM param = EncoderParam(64, 48);
        ASSERT_EQ(QVS_OpenVideoMixerH264Encoder(mixer, &param, OnUnit, &units), 1);
        // Not connected yet: nothing is encoded.
        Module(mixer)->OnTimedTask();
        EXPECT_TRUE(units.infos.empty());
        QVS_SetVideoMixerCallback(mixer, nullptr, nullptr, nullptr, nullptr);
        for (int i = 0; i < 6; ++i) Module(mixer)->OnTimedTask();
        // The two ticks after closing must pass without an encoder and add nothing, which is why
        // at most six units are accepted below.
        QVS_CloseVideoMixerH264Encoder(mixer);
        for (int i = 0; i < 2; ++i) Module(mixer)->OnTimedTask();
        QVS_DestroyVideoMixer(mixer);

        ASSERT_GE(units.infos.size(), 2u) << format;
        EXPECT_LE(units.infos.size(), 6u);
        EXPECT_EQ(units.infoBytes, 32u);
        EXPECT_EQ(units.infos[0].dts, -2999);
        EXPECT_EQ(units.infos[1].dts, 0);
        EXPECT_TRUE(units.infos[0].keyFrame);
        for (size_t i = 0; i < units.infos.size(); ++i) {
            // A picture cannot be shown before it is decoded, so its display time must not come
            // before its decode time.
            EXPECT_GE(units.infos[i].pts, units.infos[i].dts);
            ASSERT_GE(units.data[i].size(), 4u);
            // The OR is 0 only if all three bytes are, as in the four-byte start code 00 00 00 01.
            EXPECT_EQ(units.data[i][0] | units.data[i][1] | units.data[i][2], 0) << "start code";
        }
    }
}

}  // namespace

namespace {

// An "I420" source of one colour, its planes where the converter reads
// them: the second chroma plane at stride x height x 5 / 4.
class PlanarSource : public IVoIPSourceEx {
public:
    PlanarSource(int w, int h, uint8_t y, uint8_t u, uint8_t v)
        : pixels(size_t(w) * h * 5 / 4 + size_t(w / 2) * (h / 2), 0) {
        // At 64 x 47, luma takes 3008 bytes and each chroma plane 32 x 23 = 736. U ends at 3744
        // but V starts at 3008 * 5 / 4 = 3760, leaving a gap of 16 bytes. At an even height of 48
        // both figures are 3840 and the gap vanishes.
        const size_t luma = size_t(w) * h, chroma = size_t(w / 2) * (h / 2);
        std::memset(pixels.data(), y, luma);
        std::memset(pixels.data() + luma, u, chroma);
        std::memset(pixels.data() + luma * 5 / 4, v, chroma);
        info.stride = DWORD(w);
        info.topDown = 1;
        info.picture = {0, 0, w, h};
    }
    // Lends its own buffer, as SolidSource does, and so must live as long as the mixer reads from
    // it.
    void* LockFrame(const BYTE** data, UINT* bytes, const _VIDEO_FRAME_INFO** infoOut, UINT* infoBytes) override {
        *data = pixels.data();
        *bytes = UINT(pixels.size());
        *infoOut = &info;
        *infoBytes = 24;
        return this;
    }
    void UnlockFrame(void*) override {}
    std::vector<uint8_t> pixels;
    _VIDEO_FRAME_INFO info{};
};

// An odd-height "I420" canvas keeps its V plane in one place, where the
// converter puts it (luma bytes x 5 / 4): cleared there, and read from there
// by the encoder.
TEST(MixerModule, AnOddHeightPlanarCanvasKeepsItsVPlaneInOnePlace) {
    constexpr int w = 64, h = 47;
    void* mixer = QVS_CreateVideoMixer(w, h, 333333, QV_COLOR_FORMAT_I420);
    ASSERT_TRUE(mixer);
    Seen seen;
    QVS_SetVideoMixerCallback(mixer, nullptr, nullptr, OnFrame, &seen);
    Module(mixer)->OnTimedTask();
    const size_t stride = seen.info.stride, luma = stride * h;
    ASSERT_GE(seen.last.size(), luma * 5 / 4 + stride / 2 * (h / 2));
    // With no channel the canvas is black, whose chroma is 128 in both planes. Clearing V directly
    // behind U would miss the last 16 bytes read here when the stride is 64.
    for (size_t plane : {luma, luma * 5 / 4})
        for (int r = 0; r < h / 2; ++r)
            for (int x = 0; x < w / 2; ++x)
                ASSERT_EQ(seen.last[plane + size_t(r) * (stride / 2) + size_t(x)], 128) << plane << " " << r << " " << x;

    // Skips only the decoding part; the check of the cleared planes has run by now and needs no
    // tool.
    if (!h264test::HaveTool("ffmpeg")) GTEST_SKIP() << "ffmpeg missing";
    // U and V lie far apart, so planes that are swapped or read from the wrong place show in the
    // decoded colours.
    PlanarSource solid(w, h, 100, 0x40, 0xC0);
    _VIDEO_MIXER_CHANNEL_LAYOUT layout{};
    layout.channelId = Module(mixer)->AddChannel(w, h, FOURCC_I420, &solid);
    ASSERT_NE(layout.channelId, 0);
    // Inclusive corners again, 63 and 46, so the source covers the canvas without scaling.
    layout.source = {0, 0, w - 1, h - 1};
    layout.destination = layout.source;
    layout.alpha = 255;
    ASSERT_EQ(QVS_VideoMixerSetChannels(mixer, &layout, 1), 1);
    _H264_ENCODER_PARAM param = EncoderParam(w, h);
    param.outputWidth = w;
    param.outputHeight = 48;  // the encoder takes even heights: the picture is scaled
    Units units;
    ASSERT_EQ(QVS_OpenVideoMixerH264Encoder(mixer, &param, OnUnit, &units), 1);
    for (int i = 0; i < 6; ++i) Module(mixer)->OnTimedTask();
    QVS_CloseVideoMixerH264Encoder(mixer);
    QVS_DestroyVideoMixer(mixer);
    ASSERT_FALSE(units.data.empty());
    const std::string dir = h264test::MakeTempDir(), path = dir + "/odd.h264";
    h264test::Bytes stream;
    // Each unit brings its own start codes, so joining them in order gives a stream that ffmpeg
    // can decode.
    for (const auto& unit : units.data) stream.insert(stream.end(), unit.begin(), unit.end());
    h264test::WriteFile(path, stream);
    const auto frames = h264test::DecodeNV12(path, w, 48);
    // Removed before the checks, so that a failing one does not leave the folder behind.
    h264test::Run("rm -rf '" + dir + "'");
    ASSERT_FALSE(frames.empty());
    const h264test::Bytes& last = frames.back();
    // In NV12 the chroma follows 64 * 48 = 3072 luma bytes, with U and V alternating. A tolerance
    // of 12 covers the scaling and the lossy encoding.
    for (size_t i = size_t(w) * 48; i + 1 < last.size(); i += 2) {
        ASSERT_NEAR(last[i], 0x40, 12) << "U at " << i;
        ASSERT_NEAR(last[i + 1], 0xC0, 12) << "V at " << i;
    }
}

TEST(MixerModule, EncodedCanvasRecordsIntoAnMp4File) {
    if (std::system("ffprobe -version > /dev/null 2>&1") != 0) GTEST_SKIP() << "ffprobe missing";
    const std::string path = ProcessTempPath("mixer_module.mp4");
    std::remove(path.c_str());
    void* mixer = QVS_CreateVideoMixer(64, 48, 333333, QV_COLOR_FORMAT_YUY2);
    ASSERT_TRUE(mixer);
    // A null path gives no muxer, even with a valid mixer.
    EXPECT_EQ(QVS_CreateVideoMixerMP4Muxer(nullptr, 0, mixer, nullptr), nullptr);

    // Without an open encoder the muxer comes back without a video track.
    auto* empty = static_cast<CMP4MuxerModule*>(
        QVS_CreateVideoMixerMP4Muxer(Wide(ProcessTempPath("mixer_module_empty.mp4")).c_str(), 0, mixer, nullptr));
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->GetMasterStream(), nullptr);
    QVS_DestroyMP4Muxer(empty);

    const _H264_ENCODER_PARAM param = EncoderParam(64, 48);
    // No callback is given, since the units are meant for the file. The encoder must be open
    // before the muxer is created, or the muxer would have no video track.
    ASSERT_EQ(QVS_OpenVideoMixerH264Encoder(mixer, &param, nullptr, nullptr), 1);
    auto* muxer = static_cast<CMP4MuxerModule*>(QVS_CreateVideoMixerMP4Muxer(Wide(path).c_str(), 0, mixer, nullptr));
    ASSERT_TRUE(muxer);
    EXPECT_EQ(muxer->m_videoMixer, Module(mixer));
    // Started before the first tick, so that the file takes the encoder's units from the
    // beginning.
    ASSERT_TRUE(muxer->Start());
    QVS_SetVideoMixerCallback(mixer, nullptr, nullptr, nullptr, nullptr);
    for (int i = 0; i < 10; ++i) Module(mixer)->OnTimedTask();
    // Takes the muxer's stream off the mixer before the muxer is destroyed, as the encoder stays
    // open until after that.
    EXPECT_TRUE(Module(mixer)->AttachMP4VideoStream(nullptr));
    QVS_DestroyMP4Muxer(muxer);
    QVS_CloseVideoMixerH264Encoder(mixer);
    QVS_DestroyVideoMixer(mixer);

    // -count_frames makes ffprobe decode the file and count its pictures, so a broken stream shows
    // as too few.
    const std::string cmd = "ffprobe -v error -count_frames -show_entries stream=codec_name,width,height,nb_read_frames "
                            "-of csv=p=0 '" + path + "'";
    FILE* pipe = popen(cmd.c_str(), "r");
    ASSERT_TRUE(pipe);
    char line[128] = {};
    const bool got = std::fgets(line, sizeof line, pipe) != nullptr;
    pclose(pipe);
    ASSERT_TRUE(got);
    int frames = 0;
    char codec[16] = {};
    int w = 0, h = 0;
    // A line such as "h264,64,48,9" fills all four fields. The limit of 15 leaves room in codec
    // for the closing zero.
    ASSERT_EQ(std::sscanf(line, "%15[^,],%d,%d,%d", codec, &w, &h, &frames), 4) << line;
    EXPECT_STREQ(codec, "h264");
    EXPECT_EQ(w, 64);
    EXPECT_EQ(h, 48);
    // Ten ticks give ten pictures at most. The lower limit allows for some still being in the
    // encoder when the muxer was closed.
    EXPECT_GE(frames, 5);
    EXPECT_LE(frames, 10);
}

}  // namespace
