// Pixel-format codes (FOURCC) known to the image-processing code, and the
// helpers that give a code's line stride, bits per pixel and DirectDraw form.
#ifndef VUV_IMAGING_FOURCC_H
#define VUV_IMAGING_FOURCC_H

#include <cstdint>

#include "ddraw/ddraw.h"

// First character in the low byte: "RG32" is 0x32334752.
constexpr uint32_t MakeFourcc(char a, char b, char c, char d) {
    return uint32_t(uint8_t(a)) | uint32_t(uint8_t(b)) << 8 | uint32_t(uint8_t(c)) << 16 |
           uint32_t(uint8_t(d)) << 24;
}

constexpr uint32_t FOURCC_RG32 = MakeFourcc('R', 'G', '3', '2');  // B, G, R, X
constexpr uint32_t FOURCC_ARGB = MakeFourcc('A', 'R', 'G', 'B');  // B, G, R, A
constexpr uint32_t FOURCC_RG24 = MakeFourcc('R', 'G', '2', '4');  // B, G, R
constexpr uint32_t FOURCC_RG16 = MakeFourcc('R', 'G', '1', '6');  // 5-6-5
constexpr uint32_t FOURCC_RG15 = MakeFourcc('R', 'G', '1', '5');  // x-5-5-5
constexpr uint32_t FOURCC_YUY2 = MakeFourcc('Y', 'U', 'Y', '2');  // Y0, U, Y1, V
constexpr uint32_t FOURCC_YUYV = MakeFourcc('Y', 'U', 'Y', 'V');  // same layout as YUY2
constexpr uint32_t FOURCC_YVYU = MakeFourcc('Y', 'V', 'Y', 'U');  // Y0, V, Y1, U
constexpr uint32_t FOURCC_UYVY = MakeFourcc('U', 'Y', 'V', 'Y');  // U, Y0, V, Y1
constexpr uint32_t FOURCC_VYUY = MakeFourcc('V', 'Y', 'U', 'Y');  // V, Y0, U, Y1
constexpr uint32_t FOURCC_YV12 = MakeFourcc('Y', 'V', '1', '2');  // Y, V, U planes
constexpr uint32_t FOURCC_I420 = MakeFourcc('I', '4', '2', '0');  // Y, U, V planes
constexpr uint32_t FOURCC_IYUV = MakeFourcc('I', 'Y', 'U', 'V');  // same layout as I420
constexpr uint32_t FOURCC_NV12 = MakeFourcc('N', 'V', '1', '2');  // Y plane, then U,V pairs
constexpr uint32_t FOURCC_GRAY = MakeFourcc('G', 'R', 'A', 'Y');  // 8-bit studio-range luma
constexpr uint32_t FOURCC_UNKN = MakeFourcc('U', 'N', 'K', 'N');  // none

// Row stride in bytes of a picture `width` pixels wide (the luma stride for
// the planar codes); 0 for a code that is not known.
uint32_t FourccStride(uint32_t fourcc, uint32_t width);

// 32, 24, 16 or 12; 0 for every other code ("GRAY" and "UNKN" included).
uint32_t FourccBitsPerPixel(uint32_t fourcc);

// The code a DirectDraw pixel format stands for, "UNKN" when none.
uint32_t DDPixelFormatToFourcc(const DDPIXELFORMAT* format);

// Fills `out` with the DirectDraw form of a code: 1, or 0 when the code has
// none (the record is then cleared, with dwSize 32).
uint32_t FourccToDDPixelFormat(uint32_t fourcc, DDPIXELFORMAT* out);

#endif
