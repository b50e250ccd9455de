// Known values of the conversions, each over a uniform 2 x 2 picture.
#include <gtest/gtest.h>

#include <vector>

#include "imaging/color_space_converter.h"
#include "picture.h"

namespace {

// Converts a 2 x 2 picture whose pixels (or pixel pairs, for the packed
// codes) all hold `pixel`, and returns the destination's first bytes.
std::vector<int> Convert2x2(uint32_t sf, uint32_t df, std::vector<uint8_t> pixel) {
    Picture s(sf, 2, 2, false), d(df, 2, 2, false);
    if (IsPlanar420(sf) || sf == FOURCC_NV12) {
        // pixel = Y, U, V
        std::memset(s.data(), pixel[0], s.LumaBytes());
        if (sf == FOURCC_NV12) {
            s.UVPlane()[0] = pixel[1];
            s.UVPlane()[1] = pixel[2];
        } else {
            s.UPlane()[0] = pixel[1];
            s.VPlane()[0] = pixel[2];
        }
    } else {
        for (size_t i = 0; i < s.size; ++i)
            s.data()[i] = pixel[i % pixel.size()];
    }
    d.Fill(0xA5);
    CColorSpaceConverter c;
    EXPECT_EQ(1u, c.SetFormats(sf, df));
    c.Convert(s.data(), s.stride, 2, 2, 0, 0, d.data(), d.stride, 2, 2, 0, 0, 2, 2, 0);
    std::vector<int> out;
    if (IsPlanar420(df)) {
        out = {d.data()[0], d.UPlane()[0], d.VPlane()[0]};
    } else if (df == FOURCC_NV12) {
        out = {d.data()[0], d.UVPlane()[0], d.UVPlane()[1]};
    } else {
        const int n = IsPacked422(df) ? 4 : PixelBytes(df);
        out.assign(d.data(), d.data() + n);
    }
    return out;
}

using V = std::vector<int>;

}  // namespace

TEST(ReferencePoints, RgbToRgb) {
    EXPECT_EQ((V{248, 252, 248, 0}), Convert2x2(FOURCC_RG16, FOURCC_RG32, {0xFF, 0xFF}));
    EXPECT_EQ((V{248, 248, 248}), Convert2x2(FOURCC_RG15, FOURCC_RG24, {0xFF, 0x7F}));
    EXPECT_EQ((V{248, 248, 248}), Convert2x2(FOURCC_RG15, FOURCC_RG24, {0xFF, 0xFF}));
    EXPECT_EQ((V{0xFF, 0xFF}), Convert2x2(FOURCC_RG32, FOURCC_RG16, {255, 255, 255, 9}));
    EXPECT_EQ((V{0xFF, 0x7F}), Convert2x2(FOURCC_RG24, FOURCC_RG15, {255, 255, 255}));
    EXPECT_EQ((V{0xDF, 0xFF}), Convert2x2(FOURCC_RG15, FOURCC_RG16, {0xFF, 0xFF}));
    EXPECT_EQ((V{0xFF, 0x7F}), Convert2x2(FOURCC_RG16, FOURCC_RG15, {0xFF, 0xFF}));
    // A copy keeps the fourth byte; a conversion into "RG32" writes it as 0.
    EXPECT_EQ((V{1, 2, 3, 9}), Convert2x2(FOURCC_RG32, FOURCC_RG32, {1, 2, 3, 9}));
    EXPECT_EQ((V{1, 2, 3, 0}), Convert2x2(FOURCC_RG24, FOURCC_RG32, {1, 2, 3}));
}
