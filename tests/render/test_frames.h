// Test pictures of the window renderer tests: colour bars in any colour
// format, laid out as that format's frames come, and what the window should
// show of them.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "VuvIVIderar2.h"
#include "core/color_format.h"
#include "imaging/color_space_converter.h"
#include "imaging/fourcc.h"

namespace render_test {

// Eight vertical colour bars, top row first, as 0x00RRGGBB.
inline uint32_t Bar(int x, int y, int w) {
    static const uint32_t bars[8] = {0xFFFFFF, 0xFFFF00, 0x00FFFF, 0x00FF00, 0xFF00FF, 0xFF0000, 0x0000FF, 0x000000};
    uint32_t c = bars[x * 8 / w];
    return y < 8 ? c ^ 0x404040 : c;  // a marked top band shows which way up the picture is
}

// A frame of a format holding the bars, laid out as the format's frames come
// (the RGB formats bottom line first).
struct Frame {
    _QV_COLOR_FORMAT format;
    int width, height, stride;
    std::vector<uint8_t> bytes;
};

inline Frame MakeFrame(_QV_COLOR_FORMAT format, int w, int h) {
    std::vector<uint8_t> rgb(size_t(w) * size_t(h) * 4);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint32_t c = Bar(x, y, w);
            std::memcpy(&rgb[(size_t(y) * size_t(w) + size_t(x)) * 4], &c, 4);
        }
    Frame f{format, w, h, int(ColorFormatStride(format, DWORD(w))), {}};
    uint32_t fourcc = ColorFormatToFourcc(format);
    bool planar = fourcc == FOURCC_I420 || fourcc == FOURCC_NV12;
    f.bytes.assign(size_t(f.stride) * size_t(h) * (planar ? 3 : 2) / 2 + 64, 0);
    CColorSpaceConverter c;
    // NV12 is made from I420 planes: the U and V planes interleaved.
    EXPECT_TRUE(c.SetFormats(FOURCC_RG32, fourcc == FOURCC_NV12 ? FOURCC_I420 : fourcc));
    c.Convert(rgb.data(), w * 4, uint32_t(w), uint32_t(h), 0, 0, f.bytes.data(), f.stride, uint32_t(w), uint32_t(h), 0, 0,
              uint32_t(w), uint32_t(h), ColorFormatTopDown(format) ? 0 : kConvertDestinationBottomUp);
    if (fourcc == FOURCC_NV12) {
        size_t luma = size_t(f.stride) * size_t(h), plane = size_t(f.stride / 2) * size_t(h / 2);
        std::vector<uint8_t> u(f.bytes.begin() + long(luma), f.bytes.begin() + long(luma + plane));
        std::vector<uint8_t> v(f.bytes.begin() + long(luma + plane), f.bytes.begin() + long(luma + 2 * plane));
        for (int y = 0; y < h / 2; ++y)
            for (int x = 0; x < w / 2; ++x) {
                size_t i = size_t(y) * size_t(f.stride / 2) + size_t(x);
                f.bytes[luma + size_t(y) * size_t(f.stride) + size_t(2 * x)] = u[i];
                f.bytes[luma + size_t(y) * size_t(f.stride) + size_t(2 * x) + 1] = v[i];
            }
    }
    return f;
}

// What an exact conversion of the frame to 32-bit pixels gives, top row first.
inline std::vector<uint32_t> Expected(const Frame& f) {
    std::vector<uint32_t> out(size_t(f.width) * size_t(f.height));
    CColorSpaceConverter c;
    EXPECT_TRUE(c.SetFormats(ColorFormatToFourcc(f.format), FOURCC_RG32));
    c.Convert(f.bytes.data(), f.stride, uint32_t(f.width), uint32_t(f.height), 0, 0, reinterpret_cast<uint8_t*>(out.data()),
              f.width * 4, uint32_t(f.width), uint32_t(f.height), 0, 0, uint32_t(f.width), uint32_t(f.height),
              ColorFormatTopDown(f.format) ? 0 : kConvertSourceBottomUp);
    for (auto& p : out) p &= 0xFFFFFF;
    return out;
}

inline int MaxChannelDiff(uint32_t a, uint32_t b) {
    int d = 0;
    for (int s = 0; s < 24; s += 8) d = std::max(d, std::abs(int(a >> s & 255) - int(b >> s & 255)));
    return d;
}

inline int WorstDiffFromBars(const std::vector<uint32_t>& shown, int w, int h) {
    int worst = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) worst = std::max(worst, MaxChannelDiff(shown[size_t(y) * size_t(w) + size_t(x)], Bar(x, y, w)));
    return worst;
}

}  // namespace render_test
