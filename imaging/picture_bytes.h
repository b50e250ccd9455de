// How many bytes a whole picture of a pixel layout occupies in one buffer, so
// that the modules that take pictures from callers refuse short ones before a
// converter reads them.
#ifndef VUV_IMAGING_PICTURE_BYTES_H
#define VUV_IMAGING_PICTURE_BYTES_H

#include <cstdint>

// Pictures handed to the converters stay below 2 GiB: their byte offsets are
// 32-bit signed.
constexpr uint64_t kMaxPictureBytes = 0x7FFFFFFF;

// The bytes of a width x height picture of the code whose lines (the luma
// lines for the planar codes) lie `stride` bytes apart, with the chroma planes
// placed as the layout places them; 0 when the code has no layout, the stride
// is shorter than a line of `width` pixels or larger than kMaxPictureBytes.
// An empty picture gives 0 too. Computed in 64 bits.
uint64_t PictureBytes(uint32_t fourcc, uint32_t width, uint32_t height, uint32_t stride);

#endif
