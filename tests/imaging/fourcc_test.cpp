/*
 * Checks the format codes, the helpers that turn them into strides and bit counts, and the mapping
 * between codes and DirectDraw pixel format records in both directions. The Rgb helper builds
 * records for the reading direction; the writing direction is tested by feeding its result back to
 * the reader. What has no counterpart must come back as FOURCC_UNKN, or as 0 with a cleared
 * record.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "imaging/fourcc.h"

TEST(Fourcc, CodesHaveTheirFirstCharacterInTheLowByte) {
    EXPECT_EQ(0x32334752u, FOURCC_RG32);
    EXPECT_EQ(0x3231564Eu, FOURCC_NV12);
    EXPECT_EQ(0x4E4B4E55u, FOURCC_UNKN);
}

TEST(Fourcc, StrideAndBitsPerPixel) {
    // Strides round up to a multiple of 4: five RG24 pixels take 15 bytes, so 16. For I420 and
    // NV12 the stride is that of the luma plane, while the 12 bits cover luma and chroma together.
    // Lower-case rg32 is a different code and gets 0 for both.
    struct Case {
        uint32_t fourcc, width, stride, bits;
    } cases[] = {
        {FOURCC_RG24, 1, 4, 24},  {FOURCC_RG24, 4, 12, 24}, {FOURCC_RG24, 5, 16, 24},
        {FOURCC_YUY2, 3, 8, 16},  {FOURCC_UYVY, 3, 8, 16},  {FOURCC_RG16, 3, 8, 16},
        {FOURCC_I420, 5, 8, 12},  {FOURCC_NV12, 5, 8, 12},  {FOURCC_GRAY, 5, 8, 0},
        {FOURCC_RG32, 5, 20, 32}, {FOURCC_ARGB, 5, 20, 32}, {FOURCC_UNKN, 5, 0, 0},
        {MakeFourcc('r', 'g', '3', '2'), 5, 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.stride, FourccStride(c.fourcc, c.width)) << std::hex << c.fourcc;
        EXPECT_EQ(c.bits, FourccBitsPerPixel(c.fourcc)) << std::hex << c.fourcc;
    }
}

namespace {
DDPIXELFORMAT Rgb(uint32_t flags, uint32_t bits, uint32_t r, uint32_t g, uint32_t b, uint32_t a) {
    DDPIXELFORMAT f{};
    f.dwSize = sizeof(f);
    f.dwFlags = flags;
    f.dwRGBBitCount = bits;
    f.dwRBitMask = r;
    f.dwGBitMask = g;
    f.dwBBitMask = b;
    f.dwRGBAlphaBitMask = a;
    return f;
}
}  // namespace

TEST(Fourcc, DirectDrawPixelFormatToCode) {
    // The alpha mask counts only with DDPF_ALPHAPIXELS: 0x12345678 without the flag is still RG32,
    // while 0xFF with it is refused. Swapped red and blue masks and a record without DDPF_RGB are
    // refused too.
    struct Case {
        DDPIXELFORMAT format;
        uint32_t fourcc;
    } cases[] = {
        {Rgb(DDPF_RGB, 16, 0xF800, 0x07E0, 0x1F, 0), FOURCC_RG16},
        {Rgb(DDPF_RGB | DDPF_ALPHAPIXELS, 16, 0x7C00, 0x03E0, 0x1F, 0x8000), FOURCC_RG15},
        {Rgb(DDPF_RGB, 24, 0xFF0000, 0xFF00, 0xFF, 0), FOURCC_RG24},
        {Rgb(DDPF_RGB, 24, 0xFF, 0xFF00, 0xFF0000, 0), FOURCC_UNKN},
        {Rgb(DDPF_RGB, 32, 0xFF0000, 0xFF00, 0xFF, 0x12345678), FOURCC_RG32},
        {Rgb(DDPF_RGB | DDPF_ALPHAPIXELS, 32, 0xFF0000, 0xFF00, 0xFF, 0xFF000000), FOURCC_ARGB},
        {Rgb(DDPF_RGB | DDPF_ALPHAPIXELS, 32, 0xFF0000, 0xFF00, 0xFF, 0xFF), FOURCC_UNKN},
        {Rgb(DDPF_RGB, 8, 0, 0, 0, 0), FOURCC_UNKN},
        {Rgb(0, 32, 0xFF0000, 0xFF00, 0xFF, 0), FOURCC_UNKN},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.fourcc, DDPixelFormatToFourcc(&c.format)) << c.format.dwRGBBitCount;

    // A FOURCC record is judged by its code alone.
    DDPIXELFORMAT f = Rgb(DDPF_FOURCC | DDPF_RGB, 32, 0xFF0000, 0xFF00, 0xFF, 0);
    f.dwFourCC = FOURCC_NV12;
    EXPECT_EQ(FOURCC_NV12, DDPixelFormatToFourcc(&f));
    for (uint32_t code : {FOURCC_GRAY, FOURCC_RG32, FOURCC_UNKN}) {
        f.dwFourCC = code;
        EXPECT_EQ(FOURCC_UNKN, DDPixelFormatToFourcc(&f));
    }
}

TEST(Fourcc, CodeToDirectDrawPixelFormatRoundTrips) {
    for (uint32_t code : {FOURCC_RG32, FOURCC_RG24, FOURCC_RG16, FOURCC_RG15, FOURCC_ARGB,
                          FOURCC_I420, FOURCC_IYUV, FOURCC_YV12, FOURCC_NV12, FOURCC_YUY2,
                          FOURCC_YUYV, FOURCC_YVYU, FOURCC_UYVY, FOURCC_VYUY}) {
        DDPIXELFORMAT f;
        // Junk in the record beforehand makes a field that the function does not write show up in
        // the checks.
        std::memset(&f, 0xA5, sizeof(f));
        ASSERT_EQ(1u, FourccToDDPixelFormat(code, &f));
        EXPECT_EQ(32u, f.dwSize);
        EXPECT_EQ(code, DDPixelFormatToFourcc(&f)) << std::hex << code;
    }
    DDPIXELFORMAT f;
    FourccToDDPixelFormat(FOURCC_ARGB, &f);
    EXPECT_EQ(0x41u, f.dwFlags);
    EXPECT_EQ(0xFF000000u, f.dwRGBAlphaBitMask);
    FourccToDDPixelFormat(FOURCC_RG15, &f);
    EXPECT_EQ(0x7C00u, f.dwRBitMask);
    EXPECT_EQ(16u, f.dwRGBBitCount);

    for (uint32_t code : {FOURCC_GRAY, FOURCC_UNKN}) {
        std::memset(&f, 0xA5, sizeof(f));
        EXPECT_EQ(0u, FourccToDDPixelFormat(code, &f));
        // Eight 32-bit fields leave no padding, so memcmp compares exactly the fields. A refused
        // code still sets dwSize and clears the rest.
        const DDPIXELFORMAT cleared{32, 0, 0, 0, 0, 0, 0, 0};
        EXPECT_EQ(0, std::memcmp(&cleared, &f, sizeof(f)));
    }
}
