// Frame kernels: locate the rectangle in both pictures (rows stored top-down
// or bottom-up, one plane or several) and hand its rows to a row converter.
#ifndef VUV_IMAGING_FRAME_KERNELS_H
#define VUV_IMAGING_FRAME_KERNELS_H

#include <algorithm>
#include <cstdint>

#include "imaging/row_converters.h"

#define VUV_FRAME_KERNEL(name)                                                               \
    uint32_t name(const uint8_t* src, int32_t srcStride, uint32_t srcWidth, uint32_t srcHeight, \
                  uint32_t srcX, uint32_t srcY, uint8_t* dst, int32_t dstStride,               \
                  uint32_t dstWidth, uint32_t dstHeight, uint32_t dstX, uint32_t dstY,         \
                  uint32_t width, uint32_t height, uint32_t flags)

// One side of a conversion: the picture and the rectangle's place in it.
struct PictureSide {
    uint8_t* base;
    int32_t stride;
    uint32_t pictureHeight;
    uint32_t x;
    int64_t row;  // memory row of the rectangle's first row in memory

    PictureSide(const uint8_t* b, int32_t s, uint32_t H, uint32_t x_, uint32_t y, uint32_t h,
                bool bottomUp)
        : base(const_cast<uint8_t*>(b)), stride(s), pictureHeight(H), x(x_),
          row(bottomUp ? int64_t(H) - y - h : int64_t(y)) {}

    uint8_t* At(int bytesPerPixel) const {
        return base + row * stride + int64_t(x) * bytesPerPixel;
    }
    int64_t ChromaRows() const { return pictureHeight / 2; }

    // Planes Y, U, V of a 4:2:0 picture; vFirst for "YV12", whose V plane
    // comes first in memory (with vFirst false the planes are in memory order).
    void Planes420(bool vFirst, PlaneRef out[3]) const {
        const int64_t lumaBytes = int64_t(stride) * pictureHeight;
        uint8_t* first = base + lumaBytes;
        uint8_t* second = base + lumaBytes * 5 / 4;
        const int32_t chromaStride = stride / 2;
        const int64_t chroma = (row >> 1) * chromaStride + (x >> 1);
        out[0] = {At(1), stride};
        out[1] = {(vFirst ? second : first) + chroma, chromaStride};
        out[2] = {(vFirst ? first : second) + chroma, chromaStride};
    }
    // Planes Y, UV of an "NV12" picture (x is used as is in the UV plane).
    void PlanesNV12(PlaneRef out[2]) const {
        out[0] = {At(1), stride};
        out[1] = {base + int64_t(stride) * pictureHeight + (row >> 1) * stride + x, stride};
    }
};

// The planes of a 4:2:0 (Y, U, V) or "NV12" (Y, UV) side.
template <bool Nv12, bool VFirst>
inline void PlanesOf(const PictureSide& side, PlaneRef out[3]) {
    if (Nv12)
        side.PlanesNV12(out);
    else
        side.Planes420(VFirst, out);
}

struct Frame {
    PictureSide s, d;
    int32_t width, height;
    uint8_t flip;
};

#define VUV_FRAME(f)                                                                         \
    (void)srcWidth;                                                                          \
    (void)dstWidth;                                                                          \
    const Frame f {                                                                          \
        PictureSide(src, srcStride, srcHeight, srcX, srcY, height, flags & 1),              \
            PictureSide(dst, dstStride, dstHeight, dstX, dstY, height, (flags & 2) != 0),    \
            int32_t(width), int32_t(height), uint8_t(((flags & 1) != 0) != ((flags & 2) != 0)) \
    }

// Copies: flip reverses the source.
template <int Bytes>
VUV_FRAME_KERNEL(CopyKernel) {
    VUV_FRAME(f);
    CopyPlane(f.d.At(Bytes), f.s.At(Bytes), dstStride, srcStride, Bytes * f.width, f.height, f.flip);
    return 1;
}

// The luma plane of a planar picture into "GRAY".
inline VUV_FRAME_KERNEL(CopyLumaKernel) {
    VUV_FRAME(f);
    CopyPlane(f.d.At(1), f.s.At(1), dstStride, srcStride, f.width, f.height, f.flip);
    return 1;
}

// Planar copy, each plane to the same place; Crossed exchanges the chroma
// planes between "YV12" and "I420" so that U stays U.
template <bool Crossed>
VUV_FRAME_KERNEL(Copy420Kernel) {
    VUV_FRAME(f);
    PlaneRef s[3], d[3];
    f.s.Planes420(false, s);
    f.d.Planes420(Crossed, d);
    CopyPlanes420(s, d, f.width, f.height, f.flip);
    return 1;
}

inline VUV_FRAME_KERNEL(CopyNV12Kernel) {
    VUV_FRAME(f);
    PlaneRef s[2], d[2];
    f.s.PlanesNV12(s);
    f.d.PlanesNV12(d);
    CopyPlanesNV12(s, d, f.width, f.height, f.flip);
    return 1;
}

template <int S, int D>
VUV_FRAME_KERNEL(RgbToRgbKernel) {
    VUV_FRAME(f);
    g_rgbToRgbRow[S][D](f.s.At(kRgbBytes[S]), srcStride, f.d.At(kRgbBytes[D]), dstStride, f.width,
                        f.height, f.flip);
    return 1;
}

template <int S, bool VFirst>
VUV_FRAME_KERNEL(RgbTo420Kernel) {
    VUV_FRAME(f);
    PlaneRef p[3];
    f.d.Planes420(VFirst, p);
    g_rgbTo420Row[S](f.s.At(kRgbBytes[S]), srcStride, p, f.width, f.height, f.flip);
    return 1;
}

template <int S>
VUV_FRAME_KERNEL(RgbToGrayKernel) {
    VUV_FRAME(f);
    g_rgbToGrayRow[S](f.s.At(kRgbBytes[S]), srcStride, f.d.At(1), dstStride, f.width, f.height,
                      f.flip);
    return 1;
}

template <int S, int P>
VUV_FRAME_KERNEL(RgbToPackedKernel) {
    VUV_FRAME(f);
    g_rgbToPackedRow[S][P](f.s.At(kRgbBytes[S]), srcStride, f.d.At(2), dstStride, f.width,
                           f.height, f.flip);
    return 1;
}

template <bool VFirst, int D>
VUV_FRAME_KERNEL(Yuv420ToRgbKernel) {
    VUV_FRAME(f);
    PlaneRef p[3];
    f.s.Planes420(VFirst, p);
    g_420ToRgbRow[D](p, f.d.At(kRgbBytes[D]), dstStride, f.width, f.height, f.flip);
    return 1;
}

template <int P, int D>
VUV_FRAME_KERNEL(PackedToRgbKernel) {
    VUV_FRAME(f);
    g_packedToRgbRow[P][D](f.s.At(2), srcStride, f.d.At(kRgbBytes[D]), dstStride, f.width,
                           f.height, f.flip);
    return 1;
}

// Packed to "GRAY" and the "YUY2"/"UYVY" byte swap.
template <int Id>
VUV_FRAME_KERNEL(YuvRowKernel) {
    VUV_FRAME(f);
    g_yuvRow[Id](f.s.At(2), srcStride, f.d.At(Id == kYuy2UyvySwap ? 2 : 1), dstStride, f.width,
                 f.height, f.flip);
    return 1;
}

// "YUY2" and "YVYU" to 4:2:0 or "NV12": whole row pairs only.
template <int Id, bool VFirst, bool Nv12>
VUV_FRAME_KERNEL(PackedToPlanarKernel) {
    VUV_FRAME(f);
    PlaneRef p[3];
    PlanesOf<Nv12, VFirst>(f.d, p);
    g_yuvToPlanarRow[Id](f.s.At(2), srcStride, p, f.width, f.height, f.flip);
    return 1;
}

// "UYVY" and "VYUY" to 4:2:0 or "NV12": every row gets its luma. The last row
// of an odd height pairs its chroma with the row that follows the rectangle
// in reading order when that row lies inside the source picture, otherwise
// with itself; its chroma row is written only when the destination's layout
// holds it.
template <int Id, bool VFirst, bool Nv12>
VUV_FRAME_KERNEL(UyvyToPlanarKernel) {
    VUV_FRAME(f);
    PlaneRef p[3];
    PlanesOf<Nv12, VFirst>(f.d, p);
    const uint8_t* in = f.s.At(2);
    const ToPlanarFn row = g_yuvToPlanarRow[Id];
    if (!(f.height & 1)) {
        row(in, srcStride, p, f.width, f.height, f.flip);
        return 1;
    }
    const int32_t last = f.height - 1;
    // With flip the reading order starts at the last memory row, so the row
    // pairs occupy memory rows 1 .. last and the last row read is row 0.
    row(f.flip ? in + srcStride : in, srcStride, p, f.width, last, f.flip);
    const uint8_t* lastIn = f.flip ? in : in + ptrdiff_t(last) * srcStride;
    const int64_t next = f.flip ? f.s.row - 1 : f.s.row + f.height;
    const bool nextInside = next >= 0 && next < int64_t(f.s.pictureHeight);
    PlaneRef q[3] = {p[0], p[1], p[2]};
    q[0].data += ptrdiff_t(last) * q[0].stride;
    for (int i = 1; i < (Nv12 ? 2 : 3); ++i)
        q[i].data += ptrdiff_t(last >> 1) * q[i].stride;
    if ((f.d.row >> 1) + (last >> 1) < f.d.ChromaRows())
        row(lastIn, nextInside ? int32_t(RowStep(srcStride, f.flip)) : 0, q, f.width, 1, 0);
    else
        g_yuvRow[kUyvyToGray](lastIn, srcStride, q[0].data, q[0].stride, f.width, 1, 0);
    return 1;
}

// Neutral chroma for a last row that has no chroma row at all.
struct NeutralChroma {
    uint8_t v[256];
    constexpr NeutralChroma() : v() {
        for (auto& b : v)
            b = 128;
    }
};
inline constexpr NeutralChroma kNeutralChroma{};

// 4:2:0 and "NV12" to packed: every row, chroma row r >> 1. A rectangle that
// ends on the last row of an odd-height picture asks for a chroma row the
// layout does not hold: that row takes the picture's last chroma row, or
// neutral chroma when the picture has only one row.
template <int Id, bool VFirst, bool Nv12>
VUV_FRAME_KERNEL(PlanarToPackedKernel) {
    VUV_FRAME(f);
    PlaneRef p[3];
    PlanesOf<Nv12, VFirst>(f.s, p);
    uint8_t* out = f.d.At(2);
    const FromPlanarFn row = g_yuvFromPlanarRow[Id];
    const int32_t last = f.height - 1;
    if (f.height <= 0 || (f.s.row >> 1) + (last >> 1) < f.s.ChromaRows()) {
        row(p, out, dstStride, f.width, f.height, f.flip);
        return 1;
    }
    // Flip reverses the destination: logical row j lands at memory row h-1-j.
    row(p, f.flip ? out + dstStride : out, dstStride, f.width, last, f.flip);
    uint8_t* lastOut = f.flip ? out : out + ptrdiff_t(last) * dstStride;
    const int planes = Nv12 ? 2 : 3;
    PlaneRef q[3] = {p[0], p[1], p[2]};
    q[0].data += ptrdiff_t(last) * q[0].stride;
    if (f.s.ChromaRows() > 0) {
        const int64_t back = f.s.ChromaRows() - 1 - (f.s.row >> 1);
        for (int i = 1; i < planes; ++i)
            q[i].data += back * q[i].stride;
        row(q, lastOut, 0, f.width, 1, 0);
        return 1;
    }
    for (int32_t done = 0; done < f.width; done += 256) {
        for (int i = 1; i < planes; ++i)
            q[i] = {const_cast<uint8_t*>(kNeutralChroma.v), 0};
        row(q, lastOut + 2 * ptrdiff_t(done), 0, std::min(256, f.width - done), 1, 0);
        q[0].data += 256;
    }
    return 1;
}

#endif
