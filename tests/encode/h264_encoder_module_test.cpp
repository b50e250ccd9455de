#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <numeric>

#include "VuvIVIderar2.h"
#include "encode/h264_stamp.h"
#include "sim/control.h"
#include "tests/encode/h264_test_util.h"
#include "tests/hang_guard.h"

namespace {

using namespace h264test;

struct UnitSink : IVoIPSink {
    void OnData(const void* data, UINT bytes, const void* info, UINT infoBytes) override {
        const BYTE* p = static_cast<const BYTE*>(data);
        units.push_back(Unit {p ? Bytes(p, p + bytes) : Bytes(), *static_cast<const _ENCODED_FRAME_INFO*>(info), infoBytes, 0});
    }
    Bytes Stream() const {
        Bytes all;
        for (const Unit& u : units) all.insert(all.end(), u.data.begin(), u.data.end());
        return all;
    }
    std::vector<Unit> units;
};

_H264_ENCODER_PARAM MakeModuleParam(DWORD w, DWORD h, LONG frameDuration = 400000) {
    _H264_ENCODER_PARAM p {};
    p.width = w;
    p.height = h;
    p.frameDuration = frameDuration;
    p.bitRate = 2000;
    p.targetUsage = 4;
    return p;
}

class H264Module : public ::testing::Test {
protected:
    void SetUp() override { vuv::sim::UseManualClock(1000 * 10000); }
    void TearDown() override {
        if (module) module->Destroy();
        vuv::sim::UseRealClock();
        vuv::mfx::Reset();
        if (!dir.empty()) std::filesystem::remove_all(dir);
    }

    void Open(_QV_COLOR_FORMAT format, const _H264_ENCODER_PARAM& p) {
        ASSERT_EQ(IH264EncoderModule::Create(format, &p, module), 1);
        ASSERT_NE(module, nullptr);
        module->SetSink(&sink);
    }

    // One picture `ms` after the previous one; the encodes it caused.
    int Push(const Bytes& picture, uint64_t ms) {
        vuv::sim::AdvanceClockMs(ms);
        int before = vuv::mfx::CallCount(vuv::mfx::Call::EncodeFrame);
        module->GetSink()->OnData(picture.data(), UINT(picture.size()), nullptr, 0);
        return vuv::mfx::CallCount(vuv::mfx::Call::EncodeFrame) - before;
    }

    void DestroyModule() {
        module->Destroy();
        module = nullptr;
    }

    std::string WriteStream(const std::string& name) {
        if (dir.empty()) dir = MakeTempDir();
        std::string path = dir + "/" + name;
        WriteFile(path, sink.Stream());
        return path;
    }

    IH264EncoderModule* module = nullptr;
    UnitSink sink;
    std::string dir;
};

#define REQUIRE_FFMPEG()                                                                        \
    do {                                                                                        \
        if (!HaveTool("ffmpeg") || !HaveTool("ffprobe")) GTEST_SKIP() << "ffmpeg not installed"; \
    } while (0)

TEST(H264Stamp, NinetyKilohertzTimes) {
    struct Case {
        DWORD delivered;
        LONG duration;
        LONGLONG pts, dts;  // the encoder's
        LONGLONG wantDts, wantPts;
    } cases[] = {
        {0, 333333, 0, 0, -2999, -2999},          // the first unit one frame before zero
        {1, 333333, 3000, 3000, 0, 0},
        {2, 333333, 6000, 6000, 2999, 2999},      // truncated toward zero
        {3, 333333, 9000, 9000, 5999, 5999},
        {0, 400000, 3600, -3600, -3600, 3600},    // the reordering offset is kept
        {5, 400000, 9000, 12600, 14400, 10800},
        // Past 2^31 ticks (about 6.6 hours at 30 fps) the times keep growing.
        {800000, 333333, 0, 0, 2399994600, 2399994600},
        {0xFFFFFFFF, 400000, 0, 0, 15461882258400, 15461882258400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.delivered);
        _ENCODED_FRAME_INFO encoded {1, 0xDEAD, c.pts, c.dts, 0xBEEF};
        _ENCODED_FRAME_INFO out = StampH264Unit(c.delivered, c.duration, encoded);
        EXPECT_EQ(out.dts, c.wantDts);
        EXPECT_EQ(out.pts, c.wantPts);
        EXPECT_EQ(out.keyFrame, 1u);
        EXPECT_EQ(out.reserved, 0u);
        EXPECT_EQ(out.reserved2, 0u);
    }
}

// Refused at once: a pipeline that did not initialise is closed, never
// drained (pictures through the video-processing stage would wait for a
// surface that never comes).
TEST_F(H264Module, CreateRefusesWhatCannotBeEncoded) {
    struct Case {
        const char* name;
        int format;
        LONG duration;
        DWORD bitRate;
        const char* message;
        DWORD width = 320, height = 240;
    } cases[] = {
        {"rgb32", QV_COLOR_FORMAT_RGB32, 400000, 2000, "Colorspace is unsupported!\n"},
        {"uyvy", QV_COLOR_FORMAT_UYVY, 400000, 2000, "Colorspace is unsupported!\n"},
        {"none", 0, 400000, 2000, "Colorspace is unknown!\n"},
        {"beyond", 9, 400000, 2000, "Colorspace is unknown!\n"},
        {"zero duration", QV_COLOR_FORMAT_NV12, 0, 2000, nullptr},
        {"negative duration", QV_COLOR_FORMAT_NV12, -400000, 2000, nullptr},
        {"encoder refuses", QV_COLOR_FORMAT_NV12, 400000, 0, nullptr},
        {"I420 width 0", QV_COLOR_FORMAT_I420, 400000, 2000, nullptr, 0, 240},
        {"YUY2 height 0", QV_COLOR_FORMAT_YUY2, 400000, 2000, nullptr, 320, 0},
        {"I420 width 65521", QV_COLOR_FORMAT_I420, 400000, 2000, nullptr, 65521, 240},
        {"YUY2 height 65535", QV_COLOR_FORMAT_YUY2, 400000, 2000, nullptr, 320, 65535},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vuv::sim::DebugCapture debug;
        _H264_ENCODER_PARAM p = MakeModuleParam(c.width, c.height, c.duration);
        p.bitRate = c.bitRate;
        auto* sentinel = reinterpret_cast<IH264EncoderModule*>(0x1234);
        IH264EncoderModule* out = sentinel;
        hang_guard::MustReturn("IH264EncoderModule::Create",
                               [&] { EXPECT_EQ(IH264EncoderModule::Create(_QV_COLOR_FORMAT(c.format), &p, out), 0); });
        EXPECT_EQ(out, sentinel);
        if (c.message) {
            EXPECT_EQ(debug.Text(), c.message);
        }
        EXPECT_EQ(vuv::mfx::OpenSessions(), 0);
    }
    IH264EncoderModule* out = nullptr;
    EXPECT_EQ(IH264EncoderModule::Create(QV_COLOR_FORMAT_NV12, nullptr, out), 0);
    EXPECT_EQ(out, nullptr);
}

// Units, key frames and 90 kHz times of a module fed at its own frame rate,
// and the stream as ffprobe reads it.
TEST_F(H264Module, StampsKeyFramesAndStream) {
    REQUIRE_FFMPEG();
    const int w = 320, h = 240, frames = 24;
    struct Case {
        const char* name;
        DWORD gopRefDist;
        int forced;  // ForceKeyFrame before this picture; -1 none
    } cases[] = {{"ip", 0, 14}, {"bframes", 3, -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sink.units.clear();
        _H264_ENCODER_PARAM p = MakeModuleParam(w, h);
        p.gopSize = 10;
        p.gopRefDist = c.gopRefDist;
        Open(QV_COLOR_FORMAT_NV12, p);
        BYTE* extra = nullptr;
        DWORD extraBytes = module->GetExtraData(&extra);
        ASSERT_GT(extraBytes, 8u);
        Bytes sets(extra, extra + extraBytes);
        for (int t = 0; t < frames; ++t) {
            if (t == c.forced) module->ForceKeyFrame();
            ASSERT_EQ(Push(MakeNV12(w, h, t), 40), 1) << "picture " << t;
        }
        EXPECT_LT(sink.units.size(), size_t(frames));  // the encoder's lag is still pending
        DestroyModule();
        ASSERT_EQ(sink.units.size(), size_t(frames));

        // Decode times step by one frame (3600 ticks at 25 fps) from one frame
        // before zero; presentation times are a permutation of the same grid,
        // shifted by the encoder's reordering offset.
        std::vector<LONGLONG> pts;
        for (size_t i = 0; i < sink.units.size(); ++i) {
            const Unit& u = sink.units[i];
            EXPECT_EQ(u.infoBytes, 32u);
            EXPECT_EQ(u.info.dts, (LONGLONG(i) - 1) * 3600) << i;
            EXPECT_GE(u.info.pts, u.info.dts) << i;
            EXPECT_EQ(u.info.reserved, 0u);
            EXPECT_EQ(u.info.reserved2, 0u);
            pts.push_back(u.info.pts);
        }
        std::sort(pts.begin(), pts.end());
        for (size_t i = 1; i < pts.size(); ++i) EXPECT_EQ(pts[i] - pts[i - 1], 3600) << i;
        if (c.gopRefDist > 1) {
            EXPECT_GT(pts[0], sink.units[0].info.dts);
        } else {
            EXPECT_EQ(pts[0], -3600);
        }

        // Key flags in presentation order against the stream's own frame types.
        std::vector<std::pair<LONGLONG, DWORD>> byPts;
        for (const Unit& u : sink.units) byPts.emplace_back(u.info.pts, u.info.keyFrame);
        std::sort(byPts.begin(), byPts.end());
        std::string path = WriteStream(std::string(c.name) + ".h264");
        std::vector<ProbedFrame> probed = ProbeFrames(path);
        ASSERT_EQ(probed.size(), size_t(frames));
        int bFrames = 0;
        for (int t = 0; t < frames; ++t) {
            bool key = c.forced < 0 ? t % 10 == 0 : (t == 0 || t == 10 || t == 14);
            EXPECT_EQ(probed[size_t(t)].key, key ? 1 : 0) << "frame " << t;
            EXPECT_EQ(byPts[size_t(t)].second, key ? 1u : 0u) << "frame " << t;
            bFrames += probed[size_t(t)].type == 'B';
        }
        EXPECT_EQ(bFrames > 0, c.gopRefDist > 1);
        std::string stream = ProbeStream(path);
        EXPECT_NE(stream.find("codec_name=h264"), std::string::npos) << stream;
        EXPECT_NE(stream.find("width=320"), std::string::npos) << stream;
        EXPECT_NE(stream.find("nb_read_frames=24"), std::string::npos) << stream;
        // The first unit carries the same parameter sets GetExtraData gives.
        const Bytes& first = sink.units[0].data;
        EXPECT_NE(std::search(first.begin(), first.end(), sets.begin(), sets.end()), first.end());
    }
}

// Sync points that keep failing, the video-processing runs' included: every
// task whose encode was aborted is freed and its unit lost (one error line
// each), so later pictures are still encoded and Destroy's drain ends.
TEST_F(H264Module, AbortedTasksAreFreedWhateverTheirVideoProcessingReports) {
    const int w = 160, h = 120;
    const Bytes picture = ToI420(MakeNV12(w, h, 0), w, h);
    Open(QV_COLOR_FORMAT_I420, MakeModuleParam(w, h, 400000));
    for (int i = 0; i < 8; ++i) ASSERT_EQ(Push(picture, 40), 1);  // every task holds a unit
    vuv::sim::DebugCapture debug;
    vuv::mfx::ScriptStatus(vuv::mfx::Call::Sync, MFX_ERR_ABORTED, -1);
    for (int i = 0; i < 4; ++i) ASSERT_EQ(Push(picture, 40), 1);
    EXPECT_TRUE(sink.units.empty());
    const auto lines = [&] {
        const std::string text = debug.Text();
        size_t n = 0;
        for (size_t at = text.find("error code -12"); at != std::string::npos; at = text.find("error code -12", at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(lines(), 4u);  // one per lost unit
    vuv::mfx::ScriptStatus(vuv::mfx::Call::Sync, MFX_ERR_NONE, 0);
    for (int i = 0; i < 8; ++i) ASSERT_EQ(Push(picture, 40), 1);
    EXPECT_EQ(sink.units.size(), 8u);  // the pictures encoded meanwhile
    vuv::mfx::ScriptStatus(vuv::mfx::Call::Sync, MFX_ERR_ABORTED, -1);
    hang_guard::MustReturn("Destroy draining aborted tasks", [&] { DestroyModule(); });
    EXPECT_LE(lines(), 4u + 8u + 4u);  // the eight left, and what the drains report
    EXPECT_EQ(sink.units.size(), 8u);
}

// The encoder sees the nominal frame rate whatever rate pictures come at.
TEST_F(H264Module, PacedInput) {
    const int w = 160, h = 120;
    Bytes picture = MakeNV12(w, h, 0);
    struct Case {
        const char* name;
        LONG duration;
        int intervalMs;
        std::vector<int> settled;  // encodes per picture once the average has settled, repeating
    } cases[] = {
        {"25 fps at 25", 400000, 40, {1}},
        {"25 fps at 12.5", 400000, 80, {2}},
        {"25 fps at 50", 400000, 20, {1, 0}},
        {"30 fps at 15", 333333, 66, {2}},  // 66 ms: mostly two, one now and then
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Open(QV_COLOR_FORMAT_NV12, MakeModuleParam(w, h, c.duration));
        int total = 0;
        for (int i = 0; i < 200; ++i) total += Push(picture, uint64_t(c.intervalMs));
        std::vector<int> got;
        for (int i = 0; i < 12; ++i) got.push_back(Push(picture, uint64_t(c.intervalMs)));
        total += std::accumulate(got.begin(), got.end(), 0);
        if (c.intervalMs != 66) {
            int first = got[0] == c.settled[0] ? 0 : 1;
            for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], c.settled[(i + first) % c.settled.size()]) << i;
        }
        // Over the whole run: elapsed time / frame duration, but for the
        // time the average took to settle from the frame duration to the
        // interval (seven frames' worth of their difference).
        double interval = c.intervalMs * 10000.0;
        double expected = 212.0 * interval / c.duration;
        EXPECT_NEAR(total, expected, 2.0 + 7.0 * std::abs(interval - c.duration) / c.duration) << total;
        DestroyModule();
    }

    // 100 ms after the previous picture at 30 fps: the average becomes 416666
    // and the picture is encoded twice, leaving a credit of -250000, which the
    // next picture 25 ms later does not make up (average 364582 + 31250).
    Open(QV_COLOR_FORMAT_NV12, MakeModuleParam(w, h, 333333));
    EXPECT_EQ(Push(picture, 100), 2);  // the first picture counts the time since Create
    EXPECT_EQ(Push(picture, 25), 1);   // -250000 + 395832 > 0
    EXPECT_EQ(Push(picture, 0), 1);    // -187501 + 346353 > 0
}

TEST_F(H264Module, ShortBlocksAreSkipped) {
    const int w = 160, h = 120;
    Open(QV_COLOR_FORMAT_YUY2, MakeModuleParam(w, h, 400000));
    Bytes picture = ToYUY2(MakeNV12(w, h, 0), w, h);
    Bytes shortPicture(picture.begin(), picture.end() - 1);
    EXPECT_EQ(Push(picture, 40), 1);
    EXPECT_EQ(Push(shortPicture, 40), 0);
    module->GetSink()->OnData(nullptr, UINT(picture.size()), nullptr, 0);
    EXPECT_EQ(Push(picture, 40), 2);  // the skipped block's time too
}

// Statistics, and units dropped while no sink is set.
TEST_F(H264Module, StatisticsAndMissingSink) {
    const int w = 160, h = 120;
    _H264_ENCODER_PARAM p = MakeModuleParam(w, h, 333667);
    p.bitRate = 4000;
    p.lowLatency = 1;  // each unit comes out with the next picture
    Open(QV_COLOR_FORMAT_I420, p);
    EXPECT_EQ(module->GetStatistics(nullptr, nullptr, nullptr, nullptr), 1);
    DWORD units = 1, bytes = 1, bps = 0;
    double fps = 0;
    EXPECT_EQ(module->GetStatistics(&units, &bytes, &bps, &fps), 1);
    EXPECT_EQ(units, 0u);
    EXPECT_EQ(bytes, 0u);
    EXPECT_EQ(bps, 512000u);  // 4000 kbit/s with 1024 bits to the kbit
    EXPECT_EQ(fps, 29.0);     // the whole-number frame rate

    Bytes picture = ToI420(MakeNV12(w, h, 0), w, h);
    module->SetSink(nullptr);
    for (int i = 0; i < 10; ++i) Push(picture, 34);
    EXPECT_EQ(module->GetStatistics(&units, &bytes, nullptr, nullptr), 1);
    EXPECT_EQ(units, 0u);  // nothing counted without a sink
    EXPECT_EQ(bytes, 0u);

    module->SetSink(&sink);
    // 11.5 s at 34 ms a picture: the second 5-second window, all with a
    // sink, closes.
    for (int i = 0; i < 340; ++i) Push(picture, 34);
    ASSERT_FALSE(sink.units.empty());
    EXPECT_EQ(sink.units[0].info.dts, -3003);  // the dropped units did not advance the stamps
    for (size_t i = 0; i < sink.units.size(); ++i) EXPECT_EQ(sink.units[i].info.dts, (LONGLONG(i) - 1) * 333667 * 9 / 1000);
    size_t total = 0;
    for (const Unit& u : sink.units) total += u.data.size();
    EXPECT_EQ(module->GetStatistics(&units, &bytes, &bps, &fps), 1);
    EXPECT_EQ(units, sink.units.size());
    EXPECT_EQ(bytes, total);
    // Paced to the frame duration, not to the arrival rate (29.4 a second).
    EXPECT_NEAR(fps, 10000000.0 / 333667, 0.3);
    double mean = double(total) / (340 * 0.034);
    EXPECT_GT(bps, 0.5 * mean);
    EXPECT_LT(bps, 1.5 * mean);

    // With no sink the pending unit is dropped by Destroy.
    size_t before = sink.units.size();
    module->SetSink(nullptr);
    DestroyModule();
    EXPECT_EQ(sink.units.size(), before);
}

// Every accepted input format decodes to the source picture, at the picture
// size or scaled to the output size.
TEST_F(H264Module, InputFormatsAndOutputSize) {
    REQUIRE_FFMPEG();
    const int w = 320, h = 240, frames = 10;
    struct Case {
        const char* name;
        _QV_COLOR_FORMAT format;
        DWORD outW, outH;
    } cases[] = {
        {"nv12", QV_COLOR_FORMAT_NV12, 0, 0},
        {"i420", QV_COLOR_FORMAT_I420, 0, 0},
        {"yuy2", QV_COLOR_FORMAT_YUY2, 0, 0},
        {"nv12 scaled", QV_COLOR_FORMAT_NV12, 160, 120},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sink.units.clear();
        _H264_ENCODER_PARAM p = MakeModuleParam(w, h);
        p.bitRate = 4000;
        p.outputWidth = c.outW;
        p.outputHeight = c.outH;
        int before = vuv::mfx::CallCount(vuv::mfx::Call::VppRun);
        Open(c.format, p);
        for (int t = 0; t < frames; ++t) {
            Bytes nv12 = MakeNV12(w, h, t);
            Bytes in = c.format == QV_COLOR_FORMAT_I420 ? ToI420(nv12, w, h)
                       : c.format == QV_COLOR_FORMAT_YUY2 ? ToYUY2(nv12, w, h)
                                                          : nv12;
            ASSERT_EQ(Push(in, 40), 1);
        }
        DestroyModule();
        ASSERT_EQ(sink.units.size(), size_t(frames));
        bool direct = c.format == QV_COLOR_FORMAT_NV12 && c.outW == 0;
        EXPECT_EQ(vuv::mfx::CallCount(vuv::mfx::Call::VppRun) == before, direct);

        int dw = c.outW ? int(c.outW) : w, dh = c.outH ? int(c.outH) : h;
        std::vector<Bytes> decoded = DecodeNV12(WriteStream("out.h264"), dw, dh);
        ASSERT_EQ(decoded.size(), size_t(frames));
        if (c.outW == 0) {
            for (int t = 0; t < frames; ++t) {
                Bytes src = MakeNV12(w, h, t);
                EXPECT_GT(Psnr(src.data(), decoded[size_t(t)].data(), src.size()), 32) << "frame " << t;
            }
        }
    }
}

}  // namespace
