/*
 * Sorts pixel-format codes into storage layouts and derives row stride and bits per pixel from the
 * layout, so codes that differ only in channel order share one rule. The rest translates between
 * codes and DirectDraw pixel formats in both directions: YUV codes pass through unchanged after a
 * shared membership test, while RGB codes are matched or written as a bit count with channel
 * masks. The functions keep no state, so they can be called in any order.
 */
#include "imaging/fourcc.h"

#include <cstring>

namespace {

// kGray shares its stride rule with kPlanar but stays separate because it has no chroma, so the 12
// bits per pixel would be wrong for it.
enum class Layout { kNone, k32, k24, k16, kPlanar, kGray };

Layout LayoutOf(uint32_t fourcc) {
    switch (fourcc) {
    case FOURCC_RG32:
    case FOURCC_ARGB:
        return Layout::k32;
    case FOURCC_RG24:
        return Layout::k24;
    case FOURCC_RG16:
    case FOURCC_RG15:
    case FOURCC_YUY2:
    case FOURCC_YUYV:
    case FOURCC_YVYU:
    case FOURCC_UYVY:
    case FOURCC_VYUY:
        return Layout::k16;
    case FOURCC_YV12:
    case FOURCC_I420:
    case FOURCC_IYUV:
    case FOURCC_NV12:
        return Layout::kPlanar;
    case FOURCC_GRAY:
        return Layout::kGray;
    default:
        return Layout::kNone;
    }
}

}  // namespace

uint32_t FourccStride(uint32_t fourcc, uint32_t width) {
    switch (LayoutOf(fourcc)) {
    case Layout::k32:
        return 4 * width;
    case Layout::k24:
        // Rounds the row up to a multiple of four bytes: width 5 gives 15 + 3 = 18, masked to 16.
        // The arithmetic is 32-bit and wraps for huge widths, so callers must bound the width
        // first.
        return (3 * width + 3) & ~3u;
    case Layout::k16:
        return (2 * width + 3) & ~3u;
    case Layout::kPlanar:
    case Layout::kGray:
        return (width + 3) & ~3u;
    default:
        return 0;
    }
}

uint32_t FourccBitsPerPixel(uint32_t fourcc) {
    switch (LayoutOf(fourcc)) {
    case Layout::k32:
        return 32;
    case Layout::k24:
        return 24;
    case Layout::k16:
        return 16;
    // Eight luma bits, plus one U and one V byte shared by four pixels, which adds four.
    case Layout::kPlanar:
        return 12;
    default:
        return 0;
    }
}

namespace {

bool IsDirectDrawYuv(uint32_t fourcc) {
    switch (fourcc) {
    case FOURCC_IYUV:
    case FOURCC_YUYV:
    case FOURCC_VYUY:
    case FOURCC_UYVY:
    case FOURCC_YVYU:
    case FOURCC_I420:
    case FOURCC_NV12:
    case FOURCC_YV12:
    case FOURCC_YUY2:
        return true;
    default:
        return false;
    }
}

bool HasMasks(const DDPIXELFORMAT* f, uint32_t r, uint32_t g, uint32_t b) {
    return f->dwRBitMask == r && f->dwGBitMask == g && f->dwBBitMask == b;
}

void SetRgb(DDPIXELFORMAT* out, uint32_t flags, uint32_t bits, uint32_t r, uint32_t g, uint32_t b,
            uint32_t a) {
    out->dwFlags = flags;
    out->dwRGBBitCount = bits;
    out->dwRBitMask = r;
    out->dwGBitMask = g;
    out->dwBBitMask = b;
    out->dwRGBAlphaBitMask = a;
}

}  // namespace

uint32_t DDPixelFormatToFourcc(const DDPIXELFORMAT* format) {
    if (format->dwFlags & DDPF_FOURCC)
        return IsDirectDrawYuv(format->dwFourCC) ? format->dwFourCC : FOURCC_UNKN;
    if (!(format->dwFlags & DDPF_RGB))
        return FOURCC_UNKN;
    switch (format->dwRGBBitCount) {
    case 16:
        // Both 16-bit layouts report the same bit count, so only the masks tell them apart.
        if (HasMasks(format, 0xF800, 0x07E0, 0x001F))
            return FOURCC_RG16;
        if (HasMasks(format, 0x7C00, 0x03E0, 0x001F))
            return FOURCC_RG15;
        break;
    case 24:
        if (HasMasks(format, 0xFF0000, 0x00FF00, 0x0000FF))
            return FOURCC_RG24;
        break;
    case 32:
        if (!HasMasks(format, 0xFF0000, 0x00FF00, 0x0000FF))
            break;
        // Without the alpha flag the alpha mask is ignored; with it, a mask other than the top
        // byte ends as "UNKN".
        if (!(format->dwFlags & DDPF_ALPHAPIXELS))
            return FOURCC_RG32;
        if (format->dwRGBAlphaBitMask == 0xFF000000u)
            return FOURCC_ARGB;
        break;
    }
    return FOURCC_UNKN;
}

uint32_t FourccToDDPixelFormat(uint32_t fourcc, DDPIXELFORMAT* out) {
    // Clearing comes before the code is examined, so a refused code still leaves a defined record
    // and unused masks stay zero.
    std::memset(out, 0, sizeof(*out));
    out->dwSize = sizeof(*out);
    switch (fourcc) {
    case FOURCC_RG32:
        SetRgb(out, DDPF_RGB, 32, 0xFF0000, 0x00FF00, 0x0000FF, 0);
        return 1;
    case FOURCC_RG24:
        SetRgb(out, DDPF_RGB, 24, 0xFF0000, 0x00FF00, 0x0000FF, 0);
        return 1;
    case FOURCC_RG16:
        SetRgb(out, DDPF_RGB, 16, 0xF800, 0x07E0, 0x001F, 0);
        return 1;
    case FOURCC_RG15:
        SetRgb(out, DDPF_RGB, 16, 0x7C00, 0x03E0, 0x001F, 0);
        return 1;
    case FOURCC_ARGB:
        SetRgb(out, DDPF_RGB | DDPF_ALPHAPIXELS, 32, 0xFF0000, 0x00FF00, 0x0000FF, 0xFF000000u);
        return 1;
    default:
        if (!IsDirectDrawYuv(fourcc))
            return 0;
        out->dwFlags = DDPF_FOURCC;
        out->dwFourCC = fourcc;
        return 1;
    }
}
