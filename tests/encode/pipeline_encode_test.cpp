/*
 * Runs CEncodingPipeline from input picture to finished H.264 stream and checks what its owner
 * sees. Synthetic pictures from MakeNV12 are converted to the input layout and passed to
 * EncodeFrame between Init and Flush, while a Collector receives the encoded units through the
 * callback. Some tests read the units directly for count, order, times and NAL structure; others
 * write them to a file, decode it with ffmpeg and compare the pictures with the sources by PSNR.
 * Error paths are reached by scripting runtime statuses or arming Direct3D faults, which is global
 * state that the fixture clears after its tests.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>
#include <thread>

#include "encode/pipeline_encode.h"
#include "sim/control.h"
#include "tests/encode/h264_test_util.h"

namespace {

using namespace h264test;

// Holds the sink that the pipelines write to. Pipelines are locals of the test bodies, so they are
// gone before TearDown clears the scripted state and before the sink is destroyed.
class Pipeline : public ::testing::Test {
protected:
    void TearDown() override {
        vuv::mfx::Reset();
        vuv::sim::ClearFaults();
        if (!dir.empty()) std::filesystem::remove_all(dir);
    }

    // Encodes `frames` pictures from make(t), flushes, and keeps the units.
    template <class Make>
    void EncodeAll(CEncodingPipeline& p, int frames, Make make) {
        // A failed ASSERT leaves only this helper, not the test that called it. Callers therefore
        // check the number of units or decoded pictures themselves.
        for (int t = 0; t < frames; ++t) ASSERT_EQ(make(t), MFX_ERR_NONE) << "picture " << t;
        ASSERT_EQ(p.Flush(), MFX_ERR_NONE);
    }

    // Writes everything the sink holds, so a test with several cases must clear sink.units before
    // each one. The directory is made on first use, and tests that write no stream create none.
    std::string WriteStream(const std::string& name) {
        if (dir.empty()) dir = MakeTempDir();
        std::string path = dir + "/" + name;
        WriteFile(path, sink.Stream());
        return path;
    }

    Collector sink;
    std::string dir;
};

// Has to be a macro used directly in the test body: GTEST_SKIP returns from the function it stands
// in, and from a helper the test would simply go on.
#define REQUIRE_FFMPEG()                                                     \
    do {                                                                     \
        if (!HaveTool("ffmpeg") || !HaveTool("ffprobe")) GTEST_SKIP() << "ffmpeg not installed"; \
    } while (0)

// Every input layout the owners feed, at 1280x720, decodes upright and close
// to the source picture.
struct Layout {
    // Serves as both the test name suffix and the stream's file name, so it may hold only letters,
    // digits and underscores.
    const char* name;
    mfxU32 fourcc;
    int pad;          // bytes added to every line (0: packed)
    // Lines are stored last first. Only the RGB4 conversion looks at this.
    bool bottomUp;
    bool packedCall;  // EncodeFrame(picture) rather than the stride form
};

class PipelineLayout : public Pipeline, public ::testing::WithParamInterface<Layout> {};

TEST_P(PipelineLayout, DecodesToTheSourcePicture) {
    REQUIRE_FFMPEG();
    const Layout& c = GetParam();
    const int w = 1280, h = 720, frames = 60;
    // Turns the NV12 source into the layout under test. WithStride sees NV12 as h * 3 / 2 lines of
    // w bytes, 1080 lines for 720 rows, so the chroma lines are padded like the luma lines.
    auto convert = [&](const Bytes& nv12) -> Bytes {
        switch (c.fourcc) {
        case MFX_FOURCC_YUY2: return ToYUY2(nv12, w, h);
        case MFX_FOURCC_YV12: return ToI420(nv12, w, h);
        case MFX_FOURCC_RGB4: return WithStride(ToRGB4(nv12, w, h, c.bottomUp), w * 4, h, w * 4 + c.pad);
        default: return WithStride(nv12, w, h * 3 / 2, w + c.pad);
        }
    };
    // Bytes per line including padding: 1280 + 64 = 1344 for padded NV12 and 1280 * 4 + 32 = 5152
    // for padded RGB4. Layouts without padding use the packed call, which takes no stride.
    mfxU32 stride = c.pad ? (c.fourcc == MFX_FOURCC_RGB4 ? w * 4 : w) + c.pad : 0;
    CEncodingPipeline p;
    _ENCODING_PIPELINE_PARAM par = MakeParam(c.fourcc, w, h);
    ASSERT_EQ(p.Init(&par, &sink), MFX_ERR_NONE);
    std::vector<Bytes> sources;
    EncodeAll(p, frames, [&](int t) {
        sources.push_back(MakeNV12(w, h, t));
        // This buffer is freed when the lambda returns, so EncodeFrame must have finished reading
        // it by then.
        Bytes in = convert(sources.back());
        // The packed call has no direction argument. The RGB4 row that uses it is bottom-up, so
        // that call has to take RGB4 as bottom-up for the picture to decode upright.
        return c.packedCall ? p.EncodeFrame(in.data()) : p.EncodeFrame(in.data(), stride, c.bottomUp);
    });
    ASSERT_EQ(sink.units.size(), size_t(frames));
    std::string path = WriteStream(std::string(c.name) + ".h264");
    std::string probe = ProbeStream(path);
    EXPECT_NE(probe.find("codec_name=h264"), std::string::npos) << probe;
    EXPECT_NE(probe.find("width=1280\nheight=720"), std::string::npos) << probe;
    EXPECT_NE(probe.find("nb_read_frames=60"), std::string::npos) << probe;
    std::vector<Bytes> decoded = DecodeNV12(path, w, h);
    ASSERT_EQ(decoded.size(), size_t(frames));
    // The minimum over the pictures is kept, since an average could hide a single broken one.
    double worst = 99;
    for (int t = 0; t < frames; ++t)
        worst = std::min(worst, Psnr(decoded[t].data(), sources[t].data(), sources[t].size()));
    EXPECT_GE(worst, 35.0);
}

// A row with padding must set packedCall to false, because only the stride form can describe it.
INSTANTIATE_TEST_SUITE_P(Inputs, PipelineLayout,
                         ::testing::Values(Layout {"nv12", MFX_FOURCC_NV12, 0, false, true},
                                           Layout {"nv12_padded", MFX_FOURCC_NV12, 64, false, false},
                                           Layout {"yuy2", MFX_FOURCC_YUY2, 0, false, true},
                                           Layout {"yv12", MFX_FOURCC_YV12, 0, false, true},
                                           Layout {"rgb4_bottom_up", MFX_FOURCC_RGB4, 0, true, true},
                                           Layout {"rgb4_top_down", MFX_FOURCC_RGB4, 32, false, false}),
                         [](const ::testing::TestParamInfo<Layout>& info) { return std::string(info.param.name); });

// Scaling by the VPP stage, down and up, to the output size.
TEST_F(Pipeline, ScalesToTheOutputSize) {
    REQUIRE_FFMPEG();
    struct Case {
        mfxU32 fourcc;
        // Source size, then output size. The last case has a width that is no multiple of 16: 1366
        // is coded as 1376 and must be cropped back, which the probed width confirms.
        int sw, sh, dw, dh;
    } cases[] = {{MFX_FOURCC_NV12, 1280, 720, 640, 360}, {MFX_FOURCC_YUY2, 320, 240, 640, 480},
                 {MFX_FOURCC_NV12, 640, 360, 1366, 768}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.dw) + "x" + std::to_string(c.dh));
        // The cases share one sink; units left from the previous size would end up in this stream.
        sink.units.clear();
        CEncodingPipeline p;
        _ENCODING_PIPELINE_PARAM par = MakeParam(c.fourcc, mfxU16(c.sw), mfxU16(c.sh), mfxU16(c.dw), mfxU16(c.dh));
        ASSERT_EQ(p.Init(&par, &sink), MFX_ERR_NONE);
        EncodeAll(p, 10, [&](int t) {
            Bytes nv12 = MakeNV12(c.sw, c.sh, t);
            Bytes in = c.fourcc == MFX_FOURCC_YUY2 ? ToYUY2(nv12, c.sw, c.sh) : nv12;
            return p.EncodeFrame(in.data());
        });
        std::string path = WriteStream("scaled.h264");
        std::string probe = ProbeStream(path);
        EXPECT_NE(probe.find("width=" + std::to_string(c.dw) + "\nheight=" + std::to_string(c.dh)), std::string::npos)
            << probe;
        std::vector<Bytes> decoded = DecodeNV12(path, c.dw, c.dh);
        ASSERT_EQ(decoded.size(), 10u);
        // The pattern is smooth, so the scaled picture is the pattern drawn
        // at the output size.
        for (int t = 0; t < 10; ++t) {
            Bytes expected = MakeNV12(c.dw, c.dh, t);
            // Only the first dw * dh bytes, the Y plane, are compared. The limit is lower than for
            // unscaled input, as a scaled picture only approximates one drawn at that size.
            EXPECT_GE(Psnr(decoded[t].data(), expected.data(), size_t(c.dw) * c.dh), 30.0) << t;  // luma
        }
    }
}

// Units come out nine pictures late (eight tasks), one per picture, and
// every unit starts with a 4-byte start code; IDR units carry SPS and PPS.
TEST_F(Pipeline, DeliveryLagStartCodesAndParameterSets) {
    CEncodingPipeline p;
    BYTE* extra = nullptr;
    // Before Init there are no parameter sets, and the size returned is 0.
    EXPECT_EQ(p.GetExtraData(&extra), 0u);
    _ENCODING_PIPELINE_PARAM par = MakeParam(MFX_FOURCC_NV12, 320, 240);
    par.gopSize = 10;
    ASSERT_EQ(p.Init(&par, &sink), MFX_ERR_NONE);
    for (int t = 0; t < 20; ++t) {
        Bytes in = MakeNV12(320, 240, t);
        ASSERT_EQ(p.EncodeFrame(in.data()), MFX_ERR_NONE);
        // Pictures 0 to 7 occupy the eight tasks; picture 8 needs the oldest one back, which
        // delivers unit 0 (8 - 7 = 1). After picture 19 twelve units are out, and Flush brings the
        // other eight.
        EXPECT_EQ(sink.units.size(), size_t(t < 8 ? 0 : t - 7)) << "after picture " << t;
    }
    ASSERT_EQ(p.Flush(), MFX_ERR_NONE);
    ASSERT_EQ(sink.units.size(), 20u);
    EXPECT_EQ(p.Flush(), MFX_ERR_NONE);  // nothing pending: no callback
    EXPECT_EQ(sink.units.size(), 20u);

    mfxU32 extraBytes = p.GetExtraData(&extra);
    ASSERT_GT(extraBytes, 8u);
    Bytes sets(extra, extra + extraBytes);
    // The extra data is exactly one SPS followed by one PPS, each with its start code.
    EXPECT_EQ(Bytes(sets.begin(), sets.begin() + 5), (Bytes {0, 0, 0, 1, 0x67}));
    std::vector<Nal> setNals = ParseNals(sets);
    ASSERT_EQ(setNals.size(), 2u);
    EXPECT_EQ(setNals[1].type, 8);

    for (size_t i = 0; i < sink.units.size(); ++i) {
        const Unit& u = sink.units[i];
        std::vector<Nal> nals = ParseNals(u.data);
        ASSERT_FALSE(nals.empty());
        EXPECT_EQ(nals[0].offset, 0u);
        for (const Nal& n : nals) EXPECT_EQ(n.startCode, 4) << "unit " << i << " nal type " << n.type;
        // NAL type 5 is an IDR slice. With a GOP of 10, units 0 and 10 have one.
        bool idr = std::any_of(nals.begin(), nals.end(), [](const Nal& n) { return n.type == 5; });
        EXPECT_EQ(idr, i % 10 == 0) << i;
        EXPECT_EQ(u.info.keyFrame, idr ? 1u : 0u);
        EXPECT_EQ(u.context, 7u);
        if (idr) {
            // The in-stream parameter sets are the ones GetExtraData gives.
            auto sps = std::find_if(nals.begin(), nals.end(), [](const Nal& n) { return n.type == 7; });
            ASSERT_NE(sps, nals.end());
            // Comparing the whole of sets from the SPS onwards also requires the PPS to follow it
            // directly.
            EXPECT_TRUE(std::equal(sets.begin(), sets.end(), u.data.begin() + long(sps->offset)));
        }
        // 90 kHz times of unstamped pictures at 30 fps, no reordering.
        EXPECT_EQ(u.info.pts, LONGLONG(i) * 3000);
        EXPECT_EQ(u.info.dts, u.info.pts);
        EXPECT_EQ(u.info.reserved, 0u);
    }
}

// Here one unit at most is held back: after picture t exactly t units are out, and Flush delivers
// the sixth.
TEST_F(Pipeline, LowLatencyDeliversEachUnitWithTheNextPicture) {
    CEncodingPipeline p;
    _ENCODING_PIPELINE_PARAM par = MakeParam(MFX_FOURCC_YUY2, 320, 240);
    par.lowLatency = 1;
    par.gopRefDist = 3;  // no B-frames in low latency
    ASSERT_EQ(p.Init(&par, &sink), MFX_ERR_NONE);
    for (int t = 0; t < 6; ++t) {
        Bytes in = ToYUY2(MakeNV12(320, 240, t), 320, 240);
        ASSERT_EQ(p.EncodeFrame(in.data()), MFX_ERR_NONE);
        EXPECT_EQ(sink.units.size(), size_t(t));
    }
    ASSERT_EQ(p.Flush(), MFX_ERR_NONE);
    ASSERT_EQ(sink.units.size(), 6u);
    // Equal times on every unit show that nothing was reordered, although a reference distance of
    // 3 was requested.
    for (const Unit& u : sink.units) EXPECT_EQ(u.info.pts, u.info.dts);
}

// GOP size, forced key frames and B-frames, as ffprobe reads the stream.
TEST_F(Pipeline, FrameTypes) {
    REQUIRE_FFMPEG();
    const int w = 320, h = 240, frames = 30;
    struct Case {
        const char* name;
        mfxU32 gop, refDist;
        // Two requests before the same picture must result in one IDR frame, not make the next
        // picture a key frame as well.
        std::set<int> forced;  // ForceKeyFrame before these pictures (twice each)
    } cases[] = {{"gop10", 10, 0, {}}, {"forced", 10, 0, {14}}, {"bframes", 12, 3, {}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sink.units.clear();
        CEncodingPipeline p;
        _ENCODING_PIPELINE_PARAM par = MakeParam(MFX_FOURCC_NV12, w, h);
        par.gopSize = c.gop;
        par.gopRefDist = c.refDist;
        ASSERT_EQ(p.Init(&par, &sink), MFX_ERR_NONE);
        EncodeAll(p, frames, [&](int t) {
            if (c.forced.count(t)) {
                p.ForceKeyFrame();
                p.ForceKeyFrame();
            }
            Bytes in = MakeNV12(w, h, t);
            return p.EncodeFrame(in.data());
        });
        ASSERT_EQ(sink.units.size(), size_t(frames));
        std::vector<ProbedFrame> probed = ProbeFrames(WriteStream(std::string(c.name) + ".h264"));
        ASSERT_EQ(probed.size(), size_t(frames));
        // ffprobe lists frames in presentation order; our units are in decode
        // order, with 90 kHz presentation times.
        std::vector<std::pair<LONGLONG, DWORD>> byPts;
        for (const Unit& u : sink.units) byPts.emplace_back(u.info.pts, u.info.keyFrame);
        // Sorting by presentation time puts index t on the same picture as probed[t].
        std::sort(byPts.begin(), byPts.end());
        int bFrames = 0;
        for (int t = 0; t < frames; ++t) {
            // Also proves that no time is missing or repeated, whatever the decode order.
            EXPECT_EQ(byPts[t].first, LONGLONG(t) * 3000);
            // The GOP restarts at a forced IDR frame.
            bool key = c.forced.empty() ? t % int(c.gop) == 0 : (t == 0 || t == 10 || t == 14 || t == 24);
            EXPECT_EQ(probed[t].key, key ? 1 : 0) << "frame " << t;
            EXPECT_EQ(byPts[t].second, key ? 1u : 0u) << "frame " << t;
            bFrames += probed[t].type == 'B';
        }
        // Starts well below zero because decode times can be negative when there are B-frames.
        LONGLONG lastDts = -1000000;
        for (const Unit& u : sink.units) {
            EXPECT_GT(u.info.dts, lastDts);
            EXPECT_GE(u.info.pts, u.info.dts);
            lastDts = u.info.dts;
        }
        if (c.refDist > 1) {
            // Two B-frames per reference make up nearly two thirds of the 30 pictures; asking for
            // more than 15 leaves room for the GOP ends.
            EXPECT_GT(bFrames, frames / 2);
            // The first picture is shown at time 0, but later references must be decoded ahead of
            // the B-frames shown before them, so decoding has to begin earlier.
            EXPECT_LT(sink.units[0].info.dts, 0);  // decode starts before presentation
        } else {
            EXPECT_EQ(bFrames, 0);
        }
    }
}

// Each block uses its own pipeline, so one failure can't affect the next.
TEST_F(Pipeline, FailuresArePrintedAndReturned) {
    {
        CEncodingPipeline p;
        EXPECT_EQ(p.Init(nullptr, &sink), MFX_ERR_NULL_PTR);
        // A real buffer, so the refusal is due to the missing Init and not to a null picture.
        Bytes in(64);
        EXPECT_EQ(p.EncodeFrame(in.data()), MFX_ERR_NOT_INITIALIZED);
        EXPECT_EQ(p.Flush(), MFX_ERR_NOT_INITIALIZED);
        // Close must accept a pipeline that was never initialized, and a second call as well.
        p.Close();
        p.Close();
    }
    {
        // No hardware at all.
        vuv::mfx::RefuseImplementation(MFX_IMPL_HARDWARE_ANY);
        // Both kinds of hardware implementation are refused, so trying one after the other can't
        // rescue Init.
        vuv::mfx::RefuseImplementation(MFX_IMPL_HARDWARE);
        CEncodingPipeline p;
        _ENCODING_PIPELINE_PARAM par = MakeParam(MFX_FOURCC_NV12, 64, 64);
        // Capturing has to start before the call whose message is wanted.
        h264test::CaptureDebug();
        EXPECT_EQ(p.Init(&par, &sink), MFX_ERR_UNSUPPORTED);
        EXPECT_NE(h264test::CapturedDebug().find("\nReturn on error: error code -3,\tpipeline_encode\t"),
                  std::string::npos);
        // Undone here and not left to TearDown, because the blocks below need a working runtime.
        vuv::mfx::Reset();
    }
    {
        // Unusable encoder parameters.
        CEncodingPipeline p;
        _ENCODING_PIPELINE_PARAM par = MakeParam(MFX_FOURCC_NV12, 64, 64);
        // Reaches the encoder's own parameter check, so its status must come back through Init.
        par.bitRate = 0;
        h264test::CaptureDebug();
        EXPECT_EQ(p.Init(&par, &sink), MFX_ERR_INVALID_VIDEO_PARAM);
        h264test::CapturedDebug();
    }
    {
        // A NULL picture is refused and printed; the pipeline goes on.
        CEncodingPipeline p;
        _ENCODING_PIPELINE_PARAM par = MakeParam(MFX_FOURCC_NV12, 64, 64);
        ASSERT_EQ(p.Init(&par, &sink), MFX_ERR_NONE);
        h264test::CaptureDebug();
        EXPECT_EQ(p.EncodeFrame(nullptr), MFX_ERR_NOT_INITIALIZED);
        EXPECT_NE(h264test::CapturedDebug().find("error code -8,\tpipeline_encode"), std::string::npos);
        Bytes in = MakeNV12(64, 64, 0);
        EXPECT_EQ(p.EncodeFrame(in.data()), MFX_ERR_NONE);
        EXPECT_EQ(p.EncodeFrame(in.data(), 32, false), MFX_ERR_UNSUPPORTED);  // stride below the width
        EXPECT_EQ(p.Flush(), MFX_ERR_NONE);
        // Only the one good picture yields a unit; the null picture and the one with a stride of
        // 32 for a width of 64 leave nothing behind.
        EXPECT_EQ(sink.units.size(), 1u);
    }
}

// Plays runtime statuses against one pipeline in sequence. Each script is set just before the call
// it is meant for, so the order of the steps matters.
TEST_F(Pipeline, RuntimeStatusesAreHandled) {
    using vuv::mfx::Call;
    using vuv::mfx::ScriptStatus;
    CEncodingPipeline p;
    _ENCODING_PIPELINE_PARAM par = MakeParam(MFX_FOURCC_YUY2, 64, 64);
    ScriptStatus(Call::EncodeInit, MFX_WRN_PARTIAL_ACCELERATION);
    h264test::CaptureDebug();
    ASSERT_EQ(p.Init(&par, &sink), MFX_ERR_NONE);
    EXPECT_NE(h264test::CapturedDebug().find("WARNING: partial acceleration\n"), std::string::npos);
    Bytes in = ToYUY2(MakeNV12(64, 64, 0), 64, 64);
    // The number of units expected at the end. The lambda counts every attempt, and each step
    // whose picture or unit is lost takes one off again.
    int encoded = 0;
    auto encode = [&] {
        ++encoded;
        return p.EncodeFrame(in.data());
    };

    // A busy device is retried.
    ScriptStatus(Call::EncodeFrame, MFX_WRN_DEVICE_BUSY, 3);
    EXPECT_EQ(encode(), MFX_ERR_NONE);
    ScriptStatus(Call::VppRun, MFX_WRN_DEVICE_BUSY, 2);
    EXPECT_EQ(encode(), MFX_ERR_NONE);

    // A full buffer grows and the unit is written on the retry.
    ScriptStatus(Call::EncodeFrame, MFX_ERR_NOT_ENOUGH_BUFFER, 1);
    EXPECT_EQ(encode(), MFX_ERR_NONE);

    // The buffer cannot grow: that picture fails, the task keeps its buffer
    // and later pictures are encoded into it.
    ScriptStatus(Call::EncodeFrame, MFX_ERR_NOT_ENOUGH_BUFFER, 1);
    // The pipeline asks GetVideoParam for the size to grow to. When that query fails, its status
    // is what EncodeFrame returns, not the original lack of space.
    ScriptStatus(Call::GetVideoParam, MFX_ERR_DEVICE_FAILED, 1);
    h264test::CaptureDebug();
    EXPECT_EQ(encode(), MFX_ERR_DEVICE_FAILED);
    h264test::CapturedDebug();
    --encoded;

    // A picture the VPP stage holds clears a forced key frame.
    p.ForceKeyFrame();
    // The call succeeds although no unit results: a stage that wants more input is not an error.
    ScriptStatus(Call::VppRun, MFX_ERR_MORE_DATA, 1);
    EXPECT_EQ(encode(), MFX_ERR_NONE);
    --encoded;

    // An aborted encode loses that unit only.
    ScriptStatus(Call::EncodeFrame, MFX_ERR_ABORTED, 1);
    EXPECT_EQ(encode(), MFX_ERR_NONE);
    --encoded;
    ScriptStatus(Call::Sync, MFX_ERR_ABORTED, 1);  // hits the oldest unit at delivery
    // Three units are already waiting, so twelve more pictures exceed the eight tasks. The
    // pipeline then has to wait for the oldest unit, and that wait gets the aborted status.
    for (int i = 0; i < 12; ++i) ASSERT_EQ(encode(), MFX_ERR_NONE);
    --encoded;

    // A wait that does not finish: that picture finds no free task.
    ScriptStatus(Call::Sync, MFX_WRN_IN_EXECUTION, 1);
    h264test::CaptureDebug();
    // Unlike an aborted wait, this loses the new picture and not the pending unit, which stays
    // queued; the next call succeeds.
    EXPECT_EQ(encode(), MFX_ERR_NOT_FOUND);
    h264test::CapturedDebug();
    --encoded;
    EXPECT_EQ(encode(), MFX_ERR_NONE);
    h264test::CaptureDebug();
    ASSERT_EQ(p.Flush(), MFX_ERR_NONE);
    h264test::CapturedDebug();
    // Holds only if every step above lost exactly what it was counted as losing.
    EXPECT_EQ(int(sink.units.size()), encoded);
    // The dropped request made no IDR frame: only the first picture is one.
    for (const Unit& u : sink.units) {
        if (u.info.keyFrame) {
            // An IDR frame made by the dropped request would turn up here with a later time.
            EXPECT_EQ(u.info.pts, 0);
        }
    }
}

// Pictures as Direct3D 9 surfaces, copied onto the pipeline's own surfaces.
TEST_F(Pipeline, VideoMemoryInput) {
    CComPtr<IDirect3D9Ex> d3d;
    ASSERT_EQ(Direct3DCreate9Ex(D3D_SDK_VERSION, &d3d), S_OK);
    D3DPRESENT_PARAMETERS pp {};
    pp.Windowed = TRUE;
    CComPtr<IDirect3DDevice9Ex> device;
    ASSERT_EQ(d3d->CreateDeviceEx(D3DADAPTER_DEFAULT, D3DDEVTYPE_HAL, nullptr, 0, &pp, nullptr, &device), S_OK);
    // The token returned with the manager is needed by ResetDevice, which ties the device to it.
    UINT token = 0;
    CComPtr<IDirect3DDeviceManager9> manager;
    ASSERT_EQ(DXVA2CreateDirect3DDeviceManager9(&token, &manager), S_OK);
    ASSERT_EQ(manager->ResetDevice(device, token), S_OK);

    const int w = 640, h = 360, frames = 12;
    CComPtr<IDirect3DSurface9> picture;
    ASSERT_EQ(device->CreateOffscreenPlainSurface(w, h, D3DFMT_A8R8G8B8, D3DPOOL_DEFAULT, &picture, nullptr), S_OK);

    std::vector<Bytes> sources;
    {
        CEncodingPipeline p;
        _ENCODING_PIPELINE_PARAM par = MakeParam(MFX_FOURCC_RGB4, w, h);
        par.memoryType = 1;
        par.deviceManager = manager;
        ASSERT_EQ(p.Init(&par, &sink), MFX_ERR_NONE);
        // The pipeline must give the runtime this very manager, so that both work on the same
        // device.
        EXPECT_EQ(vuv::mfx::LastDeviceHandle(), static_cast<mfxHDL>(manager.p));
        for (int t = 0; t < frames; ++t) {
            sources.push_back(MakeNV12(w, h, t));
            // Surface lines run top-down, hence bottomUp is false.
            Bytes rgb = ToRGB4(sources.back(), w, h, false);
            D3DLOCKED_RECT lr;
            ASSERT_EQ(picture->LockRect(&lr, nullptr, 0), S_OK);
            // Copied line by line because the surface pitch may be larger than the 640 * 4 = 2560
            // bytes of a picture line.
            for (int y = 0; y < h; ++y)
                std::memcpy(static_cast<BYTE*>(lr.pBits) + size_t(y) * lr.Pitch, rgb.data() + size_t(y) * w * 4, w * 4);
            picture->UnlockRect();
            // The same surface is overwritten for the next picture while earlier units are still
            // pending. The PSNR check below holds only if each picture was copied before this call
            // returned.
            ASSERT_EQ(p.EncodeFrame(picture.p), MFX_ERR_NONE);
        }
        // Makes the copy itself fail, and further down the lookup of the surface's device. Both
        // must come back as errors and add no unit.
        vuv::sim::ArmFault("d3d9.StretchRect");
        h264test::CaptureDebug();
        EXPECT_EQ(p.EncodeFrame(picture.p), MFX_ERR_UNKNOWN);
        vuv::sim::ArmFault("d3d9.GetDevice");
        EXPECT_EQ(p.EncodeFrame(picture.p), MFX_ERR_UNKNOWN);
        h264test::CapturedDebug();
        ASSERT_EQ(p.Flush(), MFX_ERR_NONE);
    }
    ASSERT_EQ(sink.units.size(), size_t(frames));
    // Skips only now, so the number of units is checked even without ffmpeg.
    if (!HaveTool("ffmpeg")) GTEST_SKIP() << "ffmpeg not installed";
    std::vector<Bytes> decoded = DecodeNV12(WriteStream("video_memory.h264"), w, h);
    ASSERT_EQ(decoded.size(), size_t(frames));
    for (int t = 0; t < frames; ++t) EXPECT_GE(Psnr(decoded[t].data(), sources[t].data(), sources[t].size()), 35.0);
}

}  // namespace

namespace {

// Owners run their pipelines on their own threads at the same time.
TEST(PipelineThreads, PipelinesOnSeveralThreads) {
    constexpr int kThreads = 3, kFrames = 15;
    // Sized before the threads start and not resized afterwards: each thread writes only its own
    // element, so no lock is needed.
    std::vector<Collector> sinks(kThreads);
    // Starts as an error, so a thread that never stores its result can't pass.
    std::vector<mfxStatus> results(kThreads, MFX_ERR_UNKNOWN);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            // Lives inside the thread, so the pipeline is closed before join returns.
            CEncodingPipeline p;
            _ENCODING_PIPELINE_PARAM par = MakeParam(i == 1 ? MFX_FOURCC_YUY2 : MFX_FOURCC_NV12, 160, 120);
            par.context = DWORD(i);
            // Thread 0 encodes NV12, thread 1 YUY2 and thread 2 NV12 with low latency, so
            // different paths run side by side.
            par.lowLatency = mfxU16(i == 2);
            mfxStatus status = p.Init(&par, &sinks[size_t(i)]);
            for (int t = 0; t < kFrames && status == MFX_ERR_NONE; ++t) {
                Bytes nv12 = MakeNV12(160, 120, t);
                Bytes in = i == 1 ? ToYUY2(nv12, 160, 120) : nv12;
                status = p.EncodeFrame(in.data());
            }
            if (status == MFX_ERR_NONE) status = p.Flush();
            // The status is stored and checked after the join, which keeps the test assertions on
            // the main thread.
            results[size_t(i)] = status;
        });
    for (std::thread& t : threads) t.join();
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_EQ(results[size_t(i)], MFX_ERR_NONE) << i;
        ASSERT_EQ(sinks[size_t(i)].units.size(), size_t(kFrames)) << i;
        // A unit delivered to another pipeline's sink would carry the wrong context.
        for (const Unit& u : sinks[size_t(i)].units) EXPECT_EQ(u.context, DWORD(i));
    }
    // All pipelines were destroyed in their threads, so none of their sessions may still be open.
    EXPECT_EQ(vuv::mfx::OpenSessions(), 0);
}

}  // namespace
