/*
 * Maps the capture's color formats to FOURCC codes, row sizes and row order, and maps bitmap
 * headers back to formats. The functions keep no state, and what they don't recognize gives a
 * fallback value, not an error.
 */
#include "core/color_format.h"

#include <cstring>

namespace {

// Packs the first character into the lowest byte: "YUY2" becomes 0x32595559. The array bound
// admits only four-character literals.
constexpr DWORD Fourcc(const char (&code)[5]) {
    return DWORD(BYTE(code[0])) | DWORD(BYTE(code[1])) << 8 | DWORD(BYTE(code[2])) << 16 |
           DWORD(BYTE(code[3])) << 24;
}

// The first 32 bits of the RGB24 media subtype identifier, which some capture
// drivers put into biCompression.
constexpr DWORD kRgb24SubtypeData1 = 0xE436EB7D;
constexpr DWORD kHeaderBytes = 40;
constexpr DWORD kMaskBytes = 3 * sizeof(DWORD);

}  // namespace

DWORD ColorFormatToFourcc(_QV_COLOR_FORMAT format) {
    switch (format) {
    case QV_COLOR_FORMAT_RGB24: return Fourcc("RG24");
    case QV_COLOR_FORMAT_RGB32: return Fourcc("RG32");
    // YUY2 is reported as YUYV; BitmapHeaderToColorFormat accepts both spellings.
    case QV_COLOR_FORMAT_YUY2: return Fourcc("YUYV");
    case QV_COLOR_FORMAT_YVYU: return Fourcc("YVYU");
    case QV_COLOR_FORMAT_UYVY: return Fourcc("UYVY");
    case QV_COLOR_FORMAT_VYUY: return Fourcc("VYUY");
    case QV_COLOR_FORMAT_I420: return Fourcc("I420");
    case QV_COLOR_FORMAT_NV12: return Fourcc("NV12");
    default: return Fourcc("UNKN");
    }
}

// Rows are rounded up to 4 bytes: RGB24 at width 5 needs 15 and gets 16. For I420 and NV12 this is
// the row of the luma plane.
DWORD ColorFormatStride(_QV_COLOR_FORMAT format, DWORD width) {
    switch (format) {
    case QV_COLOR_FORMAT_RGB24: return (3 * width + 3) & ~DWORD(3);
    case QV_COLOR_FORMAT_RGB32: return 4 * width;
    case QV_COLOR_FORMAT_YUY2:
    case QV_COLOR_FORMAT_YVYU:
    case QV_COLOR_FORMAT_UYVY:
    case QV_COLOR_FORMAT_VYUY: return (2 * width + 3) & ~DWORD(3);
    case QV_COLOR_FORMAT_I420:
    case QV_COLOR_FORMAT_NV12: return (width + 3) & ~DWORD(3);
    default: return 0;
    }
}

DWORD ColorFormatTopDown(_QV_COLOR_FORMAT format) {
    // Relies on the enum's order: a value placed between YUY2 and NV12 counts as top-down.
    return format >= QV_COLOR_FORMAT_YUY2 && format <= QV_COLOR_FORMAT_NV12 ? 1 : 0;
}

// blockBytes is the size of the whole format block, header included, and bounds what may be read.
_QV_COLOR_FORMAT BitmapHeaderToColorFormat(const BITMAPINFOHEADER* header, DWORD blockBytes) {
    if (!header || blockBytes < kHeaderBytes) return QV_COLOR_FORMAT_NONE;
    const DWORD compression = header->biCompression;
    const WORD bits = header->biBitCount;
    switch (compression) {
    case BI_RGB:
        if (bits == 24) return QV_COLOR_FORMAT_RGB24;
        if (bits == 32) return QV_COLOR_FORMAT_RGB32;
        return QV_COLOR_FORMAT_NONE;
    case BI_BITFIELDS: {
        // The masks follow the 40-byte header, so the block needs at least 52 bytes.
        if (blockBytes < kHeaderBytes + kMaskBytes) return QV_COLOR_FORMAT_NONE;
        DWORD masks[3];
        std::memcpy(masks, reinterpret_cast<const BYTE*>(header) + kHeaderBytes, sizeof masks);
        // Only the usual blue-first byte order is accepted; other masks would swap or distort
        // colors.
        if (masks[0] != 0x00FF0000 || masks[1] != 0x0000FF00 || masks[2] != 0x000000FF) return QV_COLOR_FORMAT_NONE;
        if (bits == 24) return QV_COLOR_FORMAT_RGB24;
        if (bits == 32) return QV_COLOR_FORMAT_RGB32;
        return QV_COLOR_FORMAT_NONE;
    }
    case kRgb24SubtypeData1: return QV_COLOR_FORMAT_RGB24;
    case Fourcc("YUY2"):
    case Fourcc("YUYV"): return QV_COLOR_FORMAT_YUY2;
    case Fourcc("YVYU"): return QV_COLOR_FORMAT_YVYU;
    case Fourcc("UYVY"): return QV_COLOR_FORMAT_UYVY;
    case Fourcc("VYUY"): return QV_COLOR_FORMAT_VYUY;
    case Fourcc("I420"): return QV_COLOR_FORMAT_I420;
    case Fourcc("NV12"): return QV_COLOR_FORMAT_NV12;
    default: return QV_COLOR_FORMAT_NONE;
    }
}
