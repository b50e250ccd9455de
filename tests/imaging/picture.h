// Pictures for the conversion tests: exactly sized buffers, so that a read or
// write past a picture shows under the address sanitizer.
#ifndef VUV_TESTS_IMAGING_PICTURE_H
#define VUV_TESTS_IMAGING_PICTURE_H

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>

#include "imaging/fourcc.h"

// NV12 is left out because its U and V share one plane; code that handles both tests for it
// separately.
inline bool IsPlanar420(uint32_t f) {
    return f == FOURCC_YV12 || f == FOURCC_I420 || f == FOURCC_IYUV;
}
inline bool IsPacked422(uint32_t f) {
    return f == FOURCC_YUY2 || f == FOURCC_YUYV || f == FOURCC_YVYU || f == FOURCC_UYVY ||
           f == FOURCC_VYUY;
}
inline bool IsRgb(uint32_t f) {
    return f == FOURCC_RG32 || f == FOURCC_ARGB || f == FOURCC_RG24 || f == FOURCC_RG16 ||
           f == FOURCC_RG15;
}
// Bytes per pixel of the one-plane layouts.
inline int PixelBytes(uint32_t f) {
    if (f == FOURCC_RG32 || f == FOURCC_ARGB)
        return 4;
    if (f == FOURCC_RG24)
        return 3;
    if (f == FOURCC_GRAY)
        return 1;
    // Reached by RG16, RG15 and the packed codes, but also by planar codes, for which the value
    // has no meaning.
    return 2;
}

struct Picture {
    uint32_t fourcc = FOURCC_UNKN;
    int32_t width = 0, height = 0, stride = 0;
    // Says which line memory row 0 shows; it changes neither the layout nor the size.
    bool bottomUp = false;
    size_t size = 0;
    std::unique_ptr<uint8_t[]> mem;

    Picture() = default;
    // extra: bytes of padding added to the layout's own stride.
    Picture(uint32_t f, int32_t w, int32_t h, bool bu, int32_t extra = 0)
        : fourcc(f), width(w), height(h), bottomUp(bu) {
        stride = int32_t(FourccStride(f, uint32_t(w))) + extra;
        // In planar codes the second chroma plane starts at luma x 5 / 4. I420 at 7 x 5 has stride
        // 8 and luma 40, so its planes start at 40 and 50, hold 4 x 2 bytes each, and end at 58.
        // The two bytes from 48 belong to no sample.
        const size_t luma = size_t(stride) * size_t(h);
        if (IsPlanar420(f))
            size = luma * 5 / 4 + size_t(stride / 2) * size_t(h / 2);
        else if (f == FOURCC_NV12)
            size = luma + size_t(stride) * size_t(h / 2);
        else
            size = luma;
        // A picture of size 0 still gets one byte, so data() is never null after this constructor.
        mem.reset(new uint8_t[size ? size : 1]);
    }
    Picture Clone() const {
        Picture p;
        p.fourcc = fourcc;
        p.width = width;
        p.height = height;
        p.stride = stride;
        p.bottomUp = bottomUp;
        p.size = size;
        p.mem.reset(new uint8_t[size ? size : 1]);
        std::memcpy(p.mem.get(), mem.get(), size);
        return p;
    }
    uint8_t* data() { return mem.get(); }
    const uint8_t* data() const { return mem.get(); }
    void Fill(uint8_t v) { std::memset(mem.get(), v, size); }
    // mt19937 yields a fixed sequence for a given seed, so a failure repeats. Line padding is
    // filled as well.
    void Noise(uint32_t seed) {
        std::mt19937 rng(seed);
        for (size_t i = 0; i < size; ++i)
            mem[i] = uint8_t(rng());
    }
    // Plane helpers of the planar layouts (memory order).
    int64_t LumaBytes() const { return int64_t(stride) * height; }
    int32_t ChromaStride() const { return IsPlanar420(fourcc) ? stride / 2 : stride; }
    int32_t ChromaRows() const { return height / 2; }
    // YV12 stores V before U, so the two offsets trade places here and in VPlane.
    uint8_t* UPlane() {
        return mem.get() + (fourcc == FOURCC_YV12 ? LumaBytes() * 5 / 4 : LumaBytes());
    }
    uint8_t* VPlane() {
        return mem.get() + (fourcc == FOURCC_YV12 ? LumaBytes() : LumaBytes() * 5 / 4);
    }
    uint8_t* UVPlane() { return mem.get() + LumaBytes(); }
};

#endif
