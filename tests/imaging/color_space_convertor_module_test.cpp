/*
 * Drives the convertor module the way a pipeline would: Create, SetSink, then OnData on the input
 * sink that GetSink returns. A RecordingSink at the far end copies what arrives, and ModuleHolder
 * destroys the module when a test ends. The output line order is fixed at creation, while the
 * input order comes with each frame's info record. Source frames are Pictures filled with noise,
 * and the expected bytes come from model::Convert rather than from the library.
 */
#include "imaging/color_space_convertor_module.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <vector>

#include "conversion_model.h"
#include "core/color_format.h"
#include "picture.h"

namespace {

// Keeps what the module pushed on.
struct RecordingSink : IVoIPSink {
    void OnData(const void* data, UINT bytes, const void* info, UINT infoBytes) override {
        ++calls;
        // The bytes are copied because the pointer belongs to the caller, and the tests compare
        // them only after OnData has returned.
        last.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + bytes);
        // A record of another size is not copied, so lastInfo keeps its earlier value;
        // lastInfoBytes shows which case it was.
        if (infoBytes == sizeof lastInfo) std::memcpy(&lastInfo, info, sizeof lastInfo);
        lastInfoBytes = infoBytes;
    }
    int calls = 0;
    std::vector<uint8_t> last;
    _VIDEO_FRAME_INFO lastInfo = {};
    UINT lastInfoBytes = 0;
};

// Destroy runs from the destructor, so a test left early by a failed ASSERT still releases its
// module. A null pointer, as expected after a refused Create, is skipped.
struct ModuleHolder {
    IColorSpaceConvertorModule* module = nullptr;
    ~ModuleHolder() {
        if (module) module->Destroy();
    }
};

// The record states the line order the other way round from Picture: bottomUp false gives topDown
// 1. A top-down 6 x 4 I420 picture gives stride 8, topDown 1 and the rectangle 0, 0, 6, 4.
_VIDEO_FRAME_INFO InfoOf(const Picture& p) {
    return {DWORD(p.stride), p.bottomUp ? 0u : 1u, {0, 0, p.width, p.height}};
}

TEST(ColorSpaceConvertorModule, AcceptsExactlyThePairsTheConverterHas) {
    // Destinations accepted for sources 1 (RG24) to 8 (NV12); format 3 is
    // "YUYV", which "NV12" does not convert to.
    const std::vector<int> accepted[9] = {
        {}, {1, 2, 3, 5, 7}, {1, 2, 3, 5, 7}, {1, 2, 3, 5, 7, 8}, {4, 7}, {1, 2, 3, 5, 7, 8}, {6, 7},
        {1, 2, 3, 4, 5, 6, 7}, {5, 8},
    };
    // 0 and 9 lie just outside the codes listed above, so both ends of the range are probed for
    // source and destination.
    for (int s = 0; s <= 9; ++s)
        for (int d = 0; d <= 9; ++d) {
            bool expected = false;
            // The table has entries 0 to 8 only, so source 9 must not index it.
            if (s >= 1 && s <= 8)
                for (int a : accepted[s]) expected |= a == d;
            ModuleHolder h;
            const BOOL ok = IColorSpaceConvertorModule::Create(16, 8, _QV_COLOR_FORMAT(s), _QV_COLOR_FORMAT(d), 1,
                                                               h.module);
            EXPECT_EQ(ok != 0, expected) << s << " -> " << d;
            EXPECT_EQ(h.module != nullptr, expected) << s << " -> " << d;
        }
}

TEST(ColorSpaceConvertorModule, RefusesSizesThatAreNotPositiveOrDoNotFit) {
    // The last three are positive but too large. At 4 bytes per pixel, 0x40000000 pixels make a
    // line of 2^32 bytes, which is 0 in 32 bits, and 40000 x 40000 needs 6,400,000,000 bytes.
    const struct {
        int w, h;
    } sizes[] = {{0, 8}, {8, 0}, {-4, 8}, {8, -1}, {INT_MAX, 1}, {40000, 40000}, {0x40000000, 1}};
    for (auto s : sizes) {
        ModuleHolder h;
        EXPECT_FALSE(IColorSpaceConvertorModule::Create(s.w, s.h, QV_COLOR_FORMAT_RGB32, QV_COLOR_FORMAT_RGB24, 1,
                                                        h.module))
            << s.w << " x " << s.h;
        EXPECT_EQ(h.module, nullptr);
    }
}

TEST(ColorSpaceConvertorModule, OutputRecordAndBufferSize) {
    // Strides are rounded up to 4 bytes: 641 RGB24 pixels take 1923, so 1924, and 480 such lines
    // make 923520. For the 4:2:0 outputs the size is stride x height x 3 / 2, so NV12 at 6 x 5
    // needs 8 x 5 x 3 / 2 = 60.
    const struct {
        _QV_COLOR_FORMAT src, dst;
        int w, h, topDown;
        DWORD stride, bytes;
    } cases[] = {
        {QV_COLOR_FORMAT_RGB32, QV_COLOR_FORMAT_RGB24, 641, 480, 0, 1924, 923520},
        {QV_COLOR_FORMAT_RGB24, QV_COLOR_FORMAT_I420, 640, 480, 1, 640, 460800},
        {QV_COLOR_FORMAT_UYVY, QV_COLOR_FORMAT_NV12, 6, 5, 1, 8, 60},
        {QV_COLOR_FORMAT_I420, QV_COLOR_FORMAT_YVYU, 5, 3, 1, 12, 36},
    };
    for (const auto& c : cases) {
        ModuleHolder h;
        ASSERT_TRUE(IColorSpaceConvertorModule::Create(c.w, c.h, c.src, c.dst, c.topDown, h.module));
        auto* m = static_cast<CColorSpaceConvertorModule*>(h.module);
        EXPECT_EQ(m->OutputInfo().stride, c.stride);
        EXPECT_EQ(m->OutputInfo().topDown, DWORD(c.topDown));
        EXPECT_EQ(m->OutputInfo().picture.right, c.w);
        EXPECT_EQ(m->OutputInfo().picture.bottom, c.h);
        EXPECT_EQ(m->BufferBytes(), c.bytes);
    }
}

// Frames in both line orders into outputs of both line orders, at even and
// odd sizes, against the conversion model; the parts of the output buffer the
// conversion leaves unwritten at odd sizes go out as zeros.
TEST(ColorSpaceConvertorModule, ConvertsEachFrameIntoItsBufferAndPushesItOn) {
    const struct {
        _QV_COLOR_FORMAT src, dst;
        int w, h;
    } cases[] = {
        {QV_COLOR_FORMAT_RGB32, QV_COLOR_FORMAT_RGB24, 641, 480}, {QV_COLOR_FORMAT_RGB24, QV_COLOR_FORMAT_I420, 7, 5},
        {QV_COLOR_FORMAT_YUY2, QV_COLOR_FORMAT_I420, 5, 5},       {QV_COLOR_FORMAT_UYVY, QV_COLOR_FORMAT_NV12, 6, 5},
        {QV_COLOR_FORMAT_I420, QV_COLOR_FORMAT_RGB32, 9, 7},      {QV_COLOR_FORMAT_NV12, QV_COLOR_FORMAT_UYVY, 6, 5},
        {QV_COLOR_FORMAT_VYUY, QV_COLOR_FORMAT_I420, 4, 3},
    };
    for (const auto& c : cases)
        for (int outputTopDown = 0; outputTopDown <= 1; ++outputTopDown)
            for (int inputTopDown = 0; inputTopDown <= 1; ++inputTopDown) {
                SCOPED_TRACE(::testing::Message() << c.src << " -> " << c.dst << " " << c.w << "x" << c.h
                                                  << " in/out top-down " << inputTopDown << outputTopDown);
                ModuleHolder h;
                ASSERT_TRUE(IColorSpaceConvertorModule::Create(c.w, c.h, c.src, c.dst, outputTopDown, h.module));
                RecordingSink sink;
                h.module->SetSink(&sink);
                Picture src(ColorFormatToFourcc(c.src), c.w, c.h, !inputTopDown);
                src.Noise(uint32_t(c.w * 31 + c.h));
                const _VIDEO_FRAME_INFO info = InfoOf(src);
                h.module->GetSink()->OnData(src.data(), UINT(src.size), &info, sizeof info);

                Picture expected(ColorFormatToFourcc(c.dst), c.w, c.h, !outputTopDown);
                expected.Fill(0);
                ASSERT_TRUE(model::Convert(src, 0, 0, expected, 0, 0, c.w, c.h));
                ASSERT_EQ(sink.calls, 1);
                EXPECT_EQ(sink.lastInfoBytes, 24u);
                EXPECT_EQ(sink.lastInfo.topDown, DWORD(outputTopDown));
                // The module's buffer can be longer than the Picture: NV12 at 6 x 5 gives 60 bytes
                // against 40 + 16 = 56. The size check has to come before memcmp, which would
                // otherwise read past a short result.
                ASSERT_GE(sink.last.size(), expected.size);
                EXPECT_EQ(0, std::memcmp(sink.last.data(), expected.data(), expected.size));
                for (size_t i = expected.size; i < sink.last.size(); ++i) ASSERT_EQ(sink.last[i], 0) << i;
            }
}

TEST(ColorSpaceConvertorModule, DropsFramesWithoutSinkOrTooShortForTheFormat) {
    ModuleHolder h;
    ASSERT_TRUE(IColorSpaceConvertorModule::Create(6, 4, QV_COLOR_FORMAT_I420, QV_COLOR_FORMAT_RGB24, 1, h.module));
    Picture src(FOURCC_I420, 6, 4, false);  // stride 8: 32 + 2 x 8 bytes
    src.Noise(3);
    _VIDEO_FRAME_INFO info = InfoOf(src);
    IVoIPSink* input = h.module->GetSink();
    RecordingSink sink;

    // The count checked further down must not include this frame: the module may not hold it back
    // until a sink is set.
    input->OnData(src.data(), UINT(src.size), &info, sizeof info);  // no sink yet
    h.module->SetSink(&sink);
    input->OnData(src.data(), UINT(src.size) - 1, &info, sizeof info);  // one byte short
    input->OnData(src.data(), UINT(src.size), nullptr, 0);              // no info record
    input->OnData(src.data(), UINT(src.size), &info, 4);                // no topDown in it
    _VIDEO_FRAME_INFO narrow = info;
    narrow.stride = 4;  // shorter than a line of 6 pixels
    input->OnData(src.data(), UINT(src.size), &narrow, sizeof narrow);
    EXPECT_EQ(sink.calls, 0);

    input->OnData(src.data(), UINT(src.size), &info, 8);  // stride and topDown suffice
    EXPECT_EQ(sink.calls, 1);
    // A wider stride needs, and reads, the longer frame it implies.
    Picture wide(FOURCC_I420, 6, 4, false, 8);
    wide.Noise(4);
    _VIDEO_FRAME_INFO wideInfo = InfoOf(wide);
    // With stride 16 the layout takes 96 bytes, so the 48 that were enough for stride 8 must be
    // refused.
    input->OnData(wide.data(), UINT(src.size), &wideInfo, sizeof wideInfo);
    EXPECT_EQ(sink.calls, 1);
    input->OnData(wide.data(), UINT(wide.size), &wideInfo, sizeof wideInfo);
    ASSERT_EQ(sink.calls, 2);
    Picture expected(FOURCC_RG24, 6, 4, false);
    expected.Fill(0);
    model::Convert(wide, 0, 0, expected, 0, 0, 6, 4);
    EXPECT_EQ(0, std::memcmp(sink.last.data(), expected.data(), expected.size));

    h.module->SetSink(nullptr);
    input->OnData(src.data(), UINT(src.size), &info, sizeof info);
    EXPECT_EQ(sink.calls, 2);
}

}  // namespace
