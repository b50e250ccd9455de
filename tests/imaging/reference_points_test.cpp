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
        for (int r = 0; r < 2; ++r)
            for (int i = 0; i < s.stride; ++i)
                s.data()[r * s.stride + i] = pixel[size_t(i) % pixel.size()];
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

TEST(ReferencePoints, RgbToYuv) {
    struct Case {
        std::vector<uint8_t> bgr;
        V yuv;
    } cases[] = {
        {{255, 255, 255}, {235, 128, 128}}, {{0, 0, 0}, {16, 128, 128}},
        {{0, 0, 255}, {81, 90, 239}},       {{255, 0, 0}, {40, 239, 110}},
        {{0, 255, 0}, {144, 54, 34}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.yuv, Convert2x2(FOURCC_RG24, FOURCC_I420, c.bgr));
        std::vector<uint8_t> bgrx = c.bgr;
        bgrx.push_back(77);
        EXPECT_EQ(c.yuv, Convert2x2(FOURCC_RG32, FOURCC_YV12, bgrx));
        // A packed pair: Y0, U, Y1, V and U, Y0, V, Y1.
        EXPECT_EQ((V{c.yuv[0], c.yuv[1], c.yuv[0], c.yuv[2]}), Convert2x2(FOURCC_RG32, FOURCC_YUY2, bgrx));
        EXPECT_EQ((V{c.yuv[1], c.yuv[0], c.yuv[2], c.yuv[0]}), Convert2x2(FOURCC_RG24, FOURCC_UYVY, c.bgr));
        EXPECT_EQ((V{c.yuv[0]}), Convert2x2(FOURCC_RG24, FOURCC_GRAY, c.bgr));
    }
    EXPECT_EQ((V{231, 126, 126}), Convert2x2(FOURCC_RG16, FOURCC_I420, {0xFF, 0xFF}));
    EXPECT_EQ((V{229, 128, 128}), Convert2x2(FOURCC_RG15, FOURCC_I420, {0xFF, 0x7F}));
    EXPECT_EQ((V{16, 128, 128}), Convert2x2(FOURCC_RG15, FOURCC_IYUV, {0, 0}));
}

TEST(ReferencePoints, YuvToRgb) {
    struct Case {
        std::vector<uint8_t> yuv;
        V bgr;
    } cases[] = {
        {{16, 128, 128}, {0, 0, 0}},     {{235, 128, 128}, {253, 253, 253}},
        {{255, 128, 128}, {255, 255, 255}}, {{0, 128, 128}, {0, 0, 0}},
        {{128, 128, 128}, {129, 129, 129}}, {{81, 90, 239}, {0, 0, 252}},
        {{40, 239, 110}, {251, 0, 0}},   {{144, 54, 34}, {0, 253, 0}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.bgr, Convert2x2(FOURCC_I420, FOURCC_RG24, c.yuv));
        V bgrx = c.bgr;
        bgrx.push_back(0);
        EXPECT_EQ(bgrx, Convert2x2(FOURCC_YV12, FOURCC_RG32, c.yuv));
        const uint8_t Y = c.yuv[0], U = c.yuv[1], Vv = c.yuv[2];
        EXPECT_EQ(c.bgr, Convert2x2(FOURCC_YUY2, FOURCC_RG24, {Y, U, Y, Vv}));
        EXPECT_EQ(bgrx, Convert2x2(FOURCC_UYVY, FOURCC_RG32, {U, Y, Vv, Y}));
    }
    EXPECT_EQ((V{0x10, 0x84}), Convert2x2(FOURCC_I420, FOURCC_RG16, {128, 128, 128}));
    EXPECT_EQ((V{0x10, 0x42}), Convert2x2(FOURCC_IYUV, FOURCC_RG15, {128, 128, 128}));
}

TEST(ReferencePoints, YuvToYuv) {
    // Chroma of two rows averages with halves rounding up.
    Picture s(FOURCC_YUY2, 2, 2, false), d(FOURCC_NV12, 2, 2, false);
    const uint8_t rows[8] = {50, 10, 60, 20, 70, 11, 80, 20};
    std::memcpy(s.data(), rows, 8);
    CColorSpaceConverter c;
    ASSERT_EQ(1u, c.SetFormats(FOURCC_YUY2, FOURCC_NV12));
    c.Convert(s.data(), s.stride, 2, 2, 0, 0, d.data(), d.stride, 2, 2, 0, 0, 2, 2, 0);
    EXPECT_EQ((V{50, 60, 70, 80}), (V{d.data()[0], d.data()[1], d.data()[d.stride], d.data()[d.stride + 1]}));
    EXPECT_EQ((V{11, 20}), V(d.UVPlane(), d.UVPlane() + 2));

    EXPECT_EQ((V{20, 10, 40, 30}), Convert2x2(FOURCC_YUY2, FOURCC_UYVY, {10, 20, 30, 40}));
    EXPECT_EQ((V{20, 10, 40, 30}), Convert2x2(FOURCC_UYVY, FOURCC_YUYV, {10, 20, 30, 40}));
    EXPECT_EQ((V{10, 30, 40}), Convert2x2(FOURCC_YUY2, FOURCC_I420, {10, 30, 20, 40}));
    EXPECT_EQ((V{10, 40, 30}), Convert2x2(FOURCC_YVYU, FOURCC_I420, {10, 30, 20, 40}));
    EXPECT_EQ((V{20, 30, 10}), Convert2x2(FOURCC_VYUY, FOURCC_IYUV, {10, 20, 30, 40}));
    EXPECT_EQ((V{200, 60, 200, 70}), Convert2x2(FOURCC_I420, FOURCC_YUY2, {200, 60, 70}));
    EXPECT_EQ((V{200, 70, 200, 60}), Convert2x2(FOURCC_YV12, FOURCC_YVYU, {200, 60, 70}));
    EXPECT_EQ((V{60, 200, 70, 200}), Convert2x2(FOURCC_NV12, FOURCC_UYVY, {200, 60, 70}));
}

// A "UYVY" rectangle of odd height: its last chroma row pairs with the row
// after it when the source holds one, else with itself, and it is written
// only when the destination's layout holds it.
TEST(OddHeights, UyvyTo420LastChromaRow) {
    auto run = [](int sourceRows, int destRows) {
        Picture s(FOURCC_UYVY, 6, sourceRows, false), d(FOURCC_I420, 6, destRows, false);
        for (int r = 0; r < sourceRows; ++r)
            for (int b = 0; b < 12; b += 2)
                s.data()[r * s.stride + b] = uint8_t(10 * r);  // U and V of row r
        d.Fill(0xA5);
        CColorSpaceConverter c;
        c.SetFormats(FOURCC_UYVY, FOURCC_I420);
        c.Convert(s.data(), s.stride, 6, sourceRows, 0, 0, d.data(), d.stride, 6, destRows, 0, 0, 5, 5, 0);
        V u;
        for (int k = 0; k < destRows / 2; ++k)
            u.push_back(d.UPlane()[k * (d.stride / 2)]);
        return u;
    };
    EXPECT_EQ((V{5, 25, 45}), run(6, 6));      // rows 0-1, 2-3, 4-5
    EXPECT_EQ((V{5, 25, 40}), run(5, 6));      // the last row alone
    EXPECT_EQ((V{5, 25}), run(6, 5));          // no third chroma row
}

// 4:2:0 and "NV12" of odd height to packed: the last row takes the last
// chroma row; a one-row picture has none and takes neutral chroma.
TEST(OddHeights, PlanarToPackedLastRow) {
    for (uint32_t sf : {FOURCC_I420, FOURCC_NV12}) {
        Picture s(sf, 4, 3, false), d(FOURCC_YUY2, 4, 3, false);
        s.Fill(90);
        d.Fill(0xA5);
        CColorSpaceConverter c;
        ASSERT_EQ(1u, c.SetFormats(sf, FOURCC_YUY2));
        c.Convert(s.data(), s.stride, 4, 3, 0, 0, d.data(), d.stride, 4, 3, 0, 0, 4, 3, 0);
        EXPECT_EQ((V{90, 90, 90, 90}), V(d.data() + 2 * d.stride, d.data() + 2 * d.stride + 4));

        Picture one(sf, 3, 1, false), out(FOURCC_YUY2, 3, 1, false);
        one.Fill(90);
        out.Fill(0xA5);
        c.Convert(one.data(), one.stride, 3, 1, 0, 0, out.data(), out.stride, 3, 1, 0, 0, 3, 1, 0);
        EXPECT_EQ((V{90, 128, 90, 128, 0xA5, 0xA5}), V(out.data(), out.data() + 6));
    }
}
