// The Media SDK runtime as the pipeline relies on it: parameter checks,
// reported parameters, surface requests, units that do not fit, sync points.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "mfx/control.h"
#include "mfxvideo++.h"

namespace {

// Builds the smallest parameter set the encoder accepts; each test then alters a copy. The coded
// size is rounded up to whole 16-pixel macroblocks while the crop keeps the real one: a width of
// 50 would give 65 & ~15 = 64 with CropW 50.
mfxVideoParam EncoderParam(mfxU16 w, mfxU16 h) {
    mfxVideoParam par {};
    par.IOPattern = MFX_IOPATTERN_IN_SYSTEM_MEMORY;
    par.mfx.CodecId = MFX_CODEC_AVC;
    par.mfx.TargetUsage = 7;
    par.mfx.TargetKbps = 1000;
    par.mfx.RateControlMethod = MFX_RATECONTROL_CBR;
    mfxFrameInfo& fi = par.mfx.FrameInfo;
    fi.FourCC = MFX_FOURCC_NV12;
    fi.ChromaFormat = MFX_CHROMAFORMAT_YUV420;
    fi.PicStruct = MFX_PICSTRUCT_PROGRESSIVE;
    fi.Width = mfxU16((w + 15) & ~15);
    fi.Height = mfxU16((h + 15) & ~15);
    fi.CropW = w;
    fi.CropH = h;
    fi.FrameRateExtN = 30;
    fi.FrameRateExtD = 1;
    return par;
}

// Opens a fresh session for each test. TearDown runs before the session member is destroyed, so
// Reset happens while that session still exists.
class MfxRuntime : public ::testing::Test {
protected:
    void SetUp() override {
        // Minor number first, then major: this asks for API 1.0.
        mfxVersion v {{0, 1}};
        ASSERT_EQ(session.Init(MFX_IMPL_HARDWARE_ANY, &v), MFX_ERR_NONE);
    }
    void TearDown() override { vuv::mfx::Reset(); }

    MFXVideoSession session;
};

TEST_F(MfxRuntime, EncoderRefusesUnusableParameters) {
    // Each entry spoils one field of a set that is otherwise accepted, so a refusal can only come
    // from that field. Keep the base set valid when adding cases, or they pass for the wrong
    // reason.
    std::vector<std::pair<const char*, std::function<void(mfxVideoParam&)>>> cases = {
        {"frame rate numerator 0", [](mfxVideoParam& p) { p.mfx.FrameInfo.FrameRateExtN = 0; }},
        {"frame rate denominator 0", [](mfxVideoParam& p) { p.mfx.FrameInfo.FrameRateExtD = 0; }},
        {"bit rate 0", [](mfxVideoParam& p) { p.mfx.TargetKbps = 0; }},
        {"odd crop width", [](mfxVideoParam& p) { p.mfx.FrameInfo.CropW = 63; }},
        {"odd crop height", [](mfxVideoParam& p) { p.mfx.FrameInfo.CropH = 47; }},
        {"other codec", [](mfxVideoParam& p) { p.mfx.CodecId = MFX_CODEC_HEVC; }},
        {"other layout", [](mfxVideoParam& p) { p.mfx.FrameInfo.FourCC = MFX_FOURCC_YUY2; }},
        {"width not aligned", [](mfxVideoParam& p) { p.mfx.FrameInfo.Width = 72; }},
        {"unknown profile", [](mfxVideoParam& p) { p.mfx.CodecProfile = 88; }},
        {"no memory pattern", [](mfxVideoParam& p) { p.IOPattern = 0; }},
    };
    for (auto& [name, change] : cases) {
        mfxVideoParam par = EncoderParam(64, 48);
        change(par);
        MFXVideoENCODE enc(session);
        EXPECT_EQ(enc.Init(&par), MFX_ERR_INVALID_VIDEO_PARAM) << name;
    }
    // No Init has succeeded in this test, so there is nothing to close and Close has to say so.
    MFXVideoENCODE enc(session);
    EXPECT_EQ(enc.Close(), MFX_ERR_NOT_INITIALIZED);
}

// Checks both ways of reading the settings back: the fields of mfxVideoParam and the raw SPS and
// PPS bytes from an attached buffer.
TEST_F(MfxRuntime, ReportsWhatTheEncoderUses) {
    struct Case {
        mfxU16 profile;
        mfxU16 reported;
    } cases[] = {{MFX_PROFILE_AVC_BASELINE, 66}, {MFX_PROFILE_AVC_MAIN, 77}, {MFX_PROFILE_AVC_HIGH, 100}};
    for (const Case& c : cases) {
        MFXVideoENCODE enc(session);
        mfxVideoParam par = EncoderParam(64, 48);
        par.mfx.CodecProfile = c.profile;
        ASSERT_EQ(enc.Init(&par), MFX_ERR_NONE);
        mfxU8 sps[128], pps[128];
        mfxExtCodingOptionSPSPPS sets {};
        sets.Header.BufferId = MFX_EXTBUFF_CODING_OPTION_SPSPPS;
        sets.Header.BufferSz = sizeof sets;
        sets.SPSBuffer = sps;
        sets.PPSBuffer = pps;
        // Four bytes hold no more than the start code, so the first query has to fail. The sizes
        // are set again before the second query.
        sets.SPSBufSize = sets.PPSBufSize = 4;  // too small
        mfxExtBuffer* list[] = {&sets.Header};
        mfxVideoParam out {};
        out.ExtParam = list;
        out.NumExtParam = 1;
        EXPECT_EQ(enc.GetVideoParam(&out), MFX_ERR_NOT_ENOUGH_BUFFER);
        sets.SPSBufSize = sets.PPSBufSize = 128;
        ASSERT_EQ(enc.GetVideoParam(&out), MFX_ERR_NONE);
        EXPECT_EQ(out.ExtParam, list);  // the caller's list stays
        EXPECT_EQ(out.mfx.CodecProfile, c.reported);
        // The level was left at 0 on input, so a positive value was chosen by the encoder.
        EXPECT_GT(out.mfx.CodecLevel, 0);
        // The headers contain zero bytes, so they are compared by length and not as strings. After
        // the 4-byte start code, 0x67 is an SPS (type 7) and 0x68 a PPS (type 8).
        EXPECT_EQ(std::memcmp(sps, "\0\0\0\1\x67", 5), 0);
        // The byte behind the NAL header is profile_idc, which must agree with the profile
        // reported above.
        EXPECT_EQ(sps[5], c.reported);
        EXPECT_EQ(std::memcmp(pps, "\0\0\0\1\x68", 5), 0);
        EXPECT_LE(sets.SPSBufSize, 128);
    }
    // Low latency: one reference frame however many were asked for.
    MFXVideoENCODE enc(session);
    mfxVideoParam par = EncoderParam(64, 48);
    par.AsyncDepth = 1;
    par.mfx.NumRefFrame = 5;
    // A distance of 3 would put two B-frames between references. They would delay output, so the
    // encoder must report 1.
    par.mfx.GopRefDist = 3;
    mfxExtCodingOption co {};
    co.Header.BufferId = MFX_EXTBUFF_CODING_OPTION;
    co.Header.BufferSz = sizeof co;
    co.MaxDecFrameBuffering = 1;
    mfxExtBuffer* list[] = {&co.Header};
    par.ExtParam = list;
    par.NumExtParam = 1;
    ASSERT_EQ(enc.Init(&par), MFX_ERR_NONE);
    mfxVideoParam out {};
    ASSERT_EQ(enc.GetVideoParam(&out), MFX_ERR_NONE);
    EXPECT_EQ(out.mfx.NumRefFrame, 1);
    EXPECT_EQ(out.mfx.GopRefDist, 1);
}

TEST_F(MfxRuntime, SurfaceRequestsNameTheirMemory) {
    MFXVideoENCODE enc(session);
    mfxVideoParam par = EncoderParam(64, 48);
    mfxFrameAllocRequest req {};
    ASSERT_EQ(enc.QueryIOSurf(&par, &req), MFX_ERR_NONE);
    EXPECT_EQ(req.Type, MFX_MEMTYPE_EXTERNAL_FRAME | MFX_MEMTYPE_FROM_ENCODE | MFX_MEMTYPE_SYSTEM_MEMORY);
    EXPECT_GE(req.NumFrameSuggested, 1);
    EXPECT_EQ(req.Info.CropW, 64);
    // Only the memory pattern changes, so the different Type can come from nothing else.
    par.IOPattern = MFX_IOPATTERN_IN_VIDEO_MEMORY;
    ASSERT_EQ(enc.QueryIOSurf(&par, &req), MFX_ERR_NONE);
    EXPECT_EQ(req.Type, MFX_MEMTYPE_EXTERNAL_FRAME | MFX_MEMTYPE_FROM_ENCODE | MFX_MEMTYPE_DXVA2_DECODER_TARGET);

    MFXVideoVPP vpp(session);
    mfxVideoParam vp {};
    vp.IOPattern = MFX_IOPATTERN_IN_VIDEO_MEMORY | MFX_IOPATTERN_OUT_VIDEO_MEMORY;
    // VPP fills two requests, input first and output second, so it needs an array of two.
    mfxFrameAllocRequest two[2] {};
    ASSERT_EQ(vpp.QueryIOSurf(&vp, two), MFX_ERR_NONE);
    EXPECT_EQ(two[0].Type & (MFX_MEMTYPE_FROM_VPPIN | MFX_MEMTYPE_DXVA2_PROCESSOR_TARGET),
              MFX_MEMTYPE_FROM_VPPIN | MFX_MEMTYPE_DXVA2_PROCESSOR_TARGET);
    EXPECT_TRUE(two[1].Type & MFX_MEMTYPE_FROM_VPPOUT);
}

// A unit that does not fit is kept and handed out on the retry; the picture
// is not encoded twice.
TEST_F(MfxRuntime, UnitThatDoesNotFitWaitsForALargerBuffer) {
    MFXVideoENCODE enc(session);
    mfxVideoParam par = EncoderParam(64, 48);
    ASSERT_EQ(enc.Init(&par), MFX_ERR_NONE);
    // NV12 at 64x48 takes 3072 luma bytes and 1536 interleaved chroma bytes, 4608 in all; the
    // chroma therefore starts at offset 3072.
    std::vector<mfxU8> pixels(64 * 48 * 3 / 2, 100);
    mfxFrameSurface1 s {};
    s.Info = par.mfx.FrameInfo;
    s.Data.Y = pixels.data();
    s.Data.UV = pixels.data() + 64 * 48;
    s.Data.Pitch = 64;
    std::vector<mfxU8> small(8), large(100000);
    mfxBitstream bs {};
    bs.Data = small.data();
    bs.MaxLength = 8;
    mfxSyncPoint sp = nullptr;
    EXPECT_EQ(enc.EncodeFrameAsync(nullptr, &s, &bs, &sp), MFX_ERR_NOT_ENOUGH_BUFFER);
    EXPECT_EQ(sp, nullptr);
    mfxVideoParam cur {};
    ASSERT_EQ(enc.GetVideoParam(&cur), MFX_ERR_NONE);
    // After the refusal the caller learns from BufferSizeInKB, counted in units of 1000 bytes, how
    // large the new buffer must be.
    EXPECT_GT(cur.mfx.BufferSizeInKB * 1000u, 8u);
    bs.Data = large.data();
    bs.MaxLength = mfxU32(large.size());
    ASSERT_EQ(enc.EncodeFrameAsync(nullptr, &s, &bs, &sp), MFX_ERR_NONE);
    ASSERT_NE(sp, nullptr);
    // Time 0 and the IDR type show that the retry returned the first picture's unit. Had the
    // surface been encoded again, the stamp would be that of a second picture.
    EXPECT_EQ(bs.TimeStamp, 0u);
    EXPECT_EQ(bs.FrameType, MFX_FRAMETYPE_I | MFX_FRAMETYPE_REF | MFX_FRAMETYPE_IDR);
    EXPECT_EQ(session.SyncOperation(sp, 1000), MFX_ERR_NONE);
    EXPECT_EQ(session.SyncOperation(sp, 0), MFX_ERR_NONE);  // stays done

    // The next unit is appended behind the pending bytes.
    mfxU32 first = bs.DataLength;
    ASSERT_EQ(enc.EncodeFrameAsync(nullptr, &s, &bs, &sp), MFX_ERR_NONE);
    EXPECT_GT(bs.DataLength, first);
    // The second unstamped picture at 30 fps lies 90000 / 30 = 3000 ticks after the first.
    EXPECT_EQ(bs.TimeStamp, 3000u);
    bs.DataLength = 0;
    // Draining an encoder with nothing held back.
    EXPECT_EQ(enc.EncodeFrameAsync(nullptr, nullptr, &bs, &sp), MFX_ERR_MORE_DATA);
    // sp still held the previous sync point, so this also shows that the drain call clears it.
    EXPECT_EQ(sp, nullptr);

    EXPECT_EQ(session.SyncOperation(reinterpret_cast<mfxSyncPoint>(uintptr_t(999)), 0), MFX_ERR_NULL_PTR);
    // Both the session and sp are null here, and the session is what gets reported.
    EXPECT_EQ(MFXVideoCORE_SyncOperation(nullptr, sp, 0), MFX_ERR_INVALID_HANDLE);
}

}  // namespace
