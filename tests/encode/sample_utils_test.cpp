/*
 * Checks the encoder's helper functions: frame rate ratios, version-gated features, the plug-in
 * table, the search for a free surface, bitstream buffers and the opening of a session. The first
 * four groups compare return values with fixed expectations, while the bitstream test also reads
 * the captured debug text. The session test steers the media library through vuv::mfx, which
 * refuses chosen implementations and counts calls. That state outlives a single test body, so the
 * fixture resets it after each test.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "encode/common/sample_utils.h"
#include "mfx/control.h"
#include "tests/encode/h264_test_util.h"

namespace {

class SampleUtils : public ::testing::Test {
protected:
    void TearDown() override { vuv::mfx::Reset(); }
};

TEST_F(SampleUtils, FrameRateToRatio) {
    // A rate that is neither whole nor close to an NTSC rate becomes rate times 10000 over 10000,
    // without reduction: 12.5 gives 125000/10000, not 25/2. 29.97 is matched to 30000/1001
    // although that quotient is really 29.97003.
    struct Case {
        double rate;
        mfxU32 n, d;
    } cases[] = {{30.0, 30, 1}, {29.97, 30000, 1001}, {12.5, 125000, 10000}, {59.94, 60000, 1001}, {25.0, 25, 1}};
    for (const Case& c : cases) {
        mfxU32 n = 0, d = 0;
        EXPECT_EQ(FrameRateToRatio(c.rate, &n, &d), MFX_ERR_NONE);
        EXPECT_EQ(n, c.n) << c.rate;
        EXPECT_EQ(d, c.d) << c.rate;
    }
    mfxU32 n;
    EXPECT_EQ(FrameRateToRatio(30, &n, nullptr), MFX_ERR_NULL_PTR);
    EXPECT_EQ(FrameRateToRatio(30, nullptr, &n), MFX_ERR_NULL_PTR);
}

TEST_F(SampleUtils, ApiFeaturesFollowTheVersion) {
    struct Case {
        mfxU16 major, minor;
        mfxU32 feature;
        bool expected;
    } cases[] = {
        {1, 0, MFX_API_FEATURE_BASIC, true},         {2, 0, MFX_API_FEATURE_BASIC, false},
        {1, 2, MFX_API_FEATURE_MULTIVIEW_ENCODE, false}, {1, 3, MFX_API_FEATURE_MULTIVIEW_VPP, true},
        {1, 3, MFX_API_FEATURE_MULTIVIEW_OUTPUT, false}, {1, 4, MFX_API_FEATURE_MULTIVIEW_OUTPUT, true},
        {1, 6, MFX_API_FEATURE_JPEG, true},           {1, 6, MFX_API_FEATURE_LOOK_AHEAD, false},
        {1, 7, MFX_API_FEATURE_PLUGINS, false},       {1, 8, MFX_API_FEATURE_PLUGINS, true},
        {1, 35, MFX_API_FEATURE_PLUGINS, true},       {1, 35, 99, false},
    };
    for (const Case& c : cases) {
        // The version struct holds the minor number before the major one, so the order is the
        // reverse of the table's columns.
        mfxVersion v {{c.minor, c.major}};
        EXPECT_EQ(CheckApiFeature(&v, c.feature), c.expected) << c.major << "." << c.minor << " feature " << c.feature;
    }
}

TEST_F(SampleUtils, PluginTableHasNoH264Plugin) {
    EXPECT_EQ(FindPluginUid(MFX_PLUGIN_RECORD_ENCODER, MFX_CODEC_AVC), nullptr);
    EXPECT_EQ(FindPluginUid(MFX_PLUGIN_RECORD_HW_ENCODER, MFX_CODEC_AVC), nullptr);
    EXPECT_NE(FindPluginUid(MFX_PLUGIN_RECORD_ENCODER, MFX_CODEC_HEVC), nullptr);
    EXPECT_NE(FindPluginUid(MFX_PLUGIN_RECORD_DECODER, MFX_CODEC_HEVC), nullptr);
    EXPECT_EQ(FindPluginUid(MFX_PLUGIN_RECORD_DECODER, MFX_CODEC_VC1), nullptr);
    // The lookup by index pins the table's order: a row inserted before index 7 breaks this line.
    // The row is named for AVC, yet the AVC encoder lookups above still give null.
    EXPECT_STREQ(g_MfxPluginTable[7].name, "User defined AVC Plug-in");
}

TEST_F(SampleUtils, FreeSurfaceSearch) {
    mfxFrameSurface1 s[3] {};
    // Locked is a use count, so a surface is free only at zero; the 2 set further down is as busy
    // as this 1.
    s[0].Data.Locked = 1;
    EXPECT_EQ(FindFreeSurface(s, 3), 1);
    EXPECT_EQ(FindFreeSurface(s, 0), MFX_NO_FREE_SURFACE);
    EXPECT_EQ(FindFreeSurface(nullptr, 3), MFX_NO_FREE_SURFACE);
    s[1].Data.Locked = s[2].Data.Locked = 2;
    EXPECT_EQ(FindFreeSurface(s, 3), MFX_NO_FREE_SURFACE);
    s[2].Data.Locked = 0;
    // Surface 2 has just been released, so the wait can succeed on its first look.
    EXPECT_EQ(WaitFreeSurface(s, 3), 2);
}

TEST_F(SampleUtils, BitstreamBuffers) {
    mfxBitstream bs {};
    h264test::CaptureDebug();
    EXPECT_EQ(AllocBitstream(&bs, 0), MFX_ERR_NOT_INITIALIZED);
    std::string out = h264test::CapturedDebug();
    EXPECT_NE(out.find("\nReturn on error: error code -8,\tcommon\\sample_utils\t"), std::string::npos) << out;
    EXPECT_EQ(AllocBitstream(nullptr, 16), MFX_ERR_NULL_PTR);

    ASSERT_EQ(AllocBitstream(&bs, 16), MFX_ERR_NONE);
    EXPECT_EQ(bs.MaxLength, 16u);
    // Four bytes of already consumed data, then six of payload; offset 4 and length 6 below
    // describe exactly the part that must survive growth.
    std::memcpy(bs.Data, "xxxxABCDEF", 10);
    bs.DataOffset = 4;
    bs.DataLength = 6;
    mfxU8* old = bs.Data;

    h264test::CaptureDebug();
    // Growing to the present size is refused, and the buffer pointer and offset must then stay as
    // they were.
    EXPECT_EQ(ExtendBitstream(&bs, 16), MFX_ERR_UNSUPPORTED);
    EXPECT_NE(h264test::CapturedDebug().find("error code -3,\tcommon\\sample_utils"), std::string::npos);
    EXPECT_EQ(bs.Data, old);
    EXPECT_EQ(bs.DataOffset, 4u);

    ASSERT_EQ(ExtendBitstream(&bs, 64), MFX_ERR_NONE);
    EXPECT_EQ(bs.MaxLength, 64u);
    // Growth also compacts: the payload moves from offset 4 to the front, and its length stays 6.
    EXPECT_EQ(bs.DataOffset, 0u);
    EXPECT_EQ(bs.DataLength, 6u);
    EXPECT_EQ(std::memcmp(bs.Data, "ABCDEF", 6), 0);
    ReleaseBitstream(&bs);
    EXPECT_EQ(bs.Data, nullptr);
}

TEST_F(SampleUtils, SessionFallsBackToTheDefaultAdapter) {
    {
        MFXVideoSession session;
        vuv::mfx::RefuseImplementation(MFX_IMPL_HARDWARE_ANY);
        ASSERT_EQ(OpenMfxSession(session, true), MFX_ERR_NONE);
        mfxIMPL impl = 0;
        EXPECT_EQ(session.QueryIMPL(&impl), MFX_ERR_NONE);
        EXPECT_EQ(MFX_IMPL_BASETYPE(impl), MFX_IMPL_HARDWARE);
        // One refused attempt on any adapter, then one on the default adapter that succeeds.
        EXPECT_EQ(vuv::mfx::CallCount(vuv::mfx::Call::Init), 2);
    }
    {
        MFXVideoSession session;
        // With the default adapter refused as well, a hardware request has nothing left to fall
        // back to, and it must not turn to software by itself.
        vuv::mfx::RefuseImplementation(MFX_IMPL_HARDWARE);
        EXPECT_EQ(OpenMfxSession(session, true), MFX_ERR_UNSUPPORTED);
        // Software requests are still served.
        ASSERT_EQ(OpenMfxSession(session, false), MFX_ERR_NONE);
        mfxIMPL impl = 0;
        session.QueryIMPL(&impl);
        EXPECT_EQ(impl, MFX_IMPL_SOFTWARE);
        vuv::mfx::RefuseImplementation(MFX_IMPL_SOFTWARE);
        MFXVideoSession other;
        EXPECT_EQ(OpenMfxSession(other, false), MFX_ERR_UNSUPPORTED);
    }
    // Both blocks have ended, so the session destructors have run, and the failed openings must
    // not have left a session behind.
    EXPECT_EQ(vuv::mfx::OpenSessions(), 0);
    // A closed (zero) session is refused, not crashed on.
    EXPECT_EQ(MFXClose(nullptr), MFX_ERR_INVALID_HANDLE);
}

}  // namespace
