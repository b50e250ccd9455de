// YUV to YUV: packed 4:2:2 to 4:2:0, "NV12" and "GRAY", 4:2:0 and "NV12" to
// packed, and the "YUY2"/"UYVY" byte swap. No colour arithmetic: luma is
// copied, chroma averaged over two rows going to 4:2:0 and repeated on two
// rows coming back.
#include <mutex>

#include "imaging/row_converters.h"

ToPlanarFn g_yuvToPlanarRow[kYuvToPlanarRows];
FromPlanarFn g_yuvFromPlanarRow[kYuvFromPlanarRows];
RowFn g_yuvRow[kYuvRows];

namespace {

inline uint8_t Avg(int a, int b) { return uint8_t((a + b + 1) >> 1); }

// The chroma of pixel pairs 0 .. pairs-1 of two packed rows into a U and a V
// row (Nv12: into one UV row, U first).
template <int U, int V, bool Nv12>
inline void AverageChroma(const uint8_t* r0, const uint8_t* r1, uint8_t* u, uint8_t* v,
                          int32_t pairs) {
    for (int32_t i = 0; i < pairs; ++i) {
        const uint8_t cu = Avg(r0[4 * i + U], r1[4 * i + U]);
        const uint8_t cv = Avg(r0[4 * i + V], r1[4 * i + V]);
        if (Nv12) {
            u[2 * i] = cu;
            u[2 * i + 1] = cv;
        } else {
            u[i] = cu;
            v[i] = cv;
        }
    }
}

// Packed to planar. Without AllRows ("YUY2"): whole row pairs and pixel pairs
// only. With AllRows ("UYVY"): every row gets the luma of all its pixels, and
// after each even row its chroma row is formed with the next row in reading
// order (for an odd count, the row that follows the rows given).
template <int Y0, int U, int V, bool Nv12, bool AllRows>
void PackedToPlanarRow(const uint8_t* src, int32_t srcStride, const PlaneRef* planes,
                       int32_t width, int32_t rows, uint8_t flip) {
    src = FirstRow(src, srcStride, rows, flip);
    const ptrdiff_t step = RowStep(srcStride, flip);
    const int32_t pairs = width >> 1;
    const int32_t lumaRows = AllRows ? rows : rows & ~1;
    const int32_t lumaCols = AllRows ? width : width & ~1;
    for (int32_t r = 0; r < lumaRows; ++r) {
        const uint8_t* in = src + r * step + Y0;
        uint8_t* y = planes[0].data + ptrdiff_t(r) * planes[0].stride;
        for (int32_t j = 0; j < lumaCols; ++j)
            y[j] = in[2 * j];
        if (r & 1)
            continue;
        const ptrdiff_t k = r >> 1;
        AverageChroma<U, V, Nv12>(src + r * step, src + (r + 1) * step,
                                  planes[1].data + k * planes[1].stride,
                                  Nv12 ? nullptr : planes[2].data + k * planes[2].stride, pairs);
    }
}

// Planar to packed: every row; row r takes chroma row r >> 1 unchanged.
// Flip reverses the destination.
template <int Y0, int U, int Y1, int V, bool Nv12>
void PlanarToPackedRow(const PlaneRef* planes, uint8_t* dst, int32_t dstStride, int32_t width,
                       int32_t rows, uint8_t flip) {
    dst = FirstRow(dst, dstStride, rows, flip);
    const ptrdiff_t step = RowStep(dstStride, flip);
    for (int32_t r = 0; r < rows; ++r, dst += step) {
        const uint8_t* y = planes[0].data + ptrdiff_t(r) * planes[0].stride;
        const uint8_t* u = planes[1].data + ptrdiff_t(r >> 1) * planes[1].stride;
        const uint8_t* v = Nv12 ? u + 1 : planes[2].data + ptrdiff_t(r >> 1) * planes[2].stride;
        for (int32_t i = 0; i < width / 2; ++i) {
            uint8_t* out = dst + 4 * i;
            out[Y0] = y[2 * i];
            out[Y1] = y[2 * i + 1];
            out[U] = Nv12 ? u[2 * i] : u[i];
            out[V] = Nv12 ? v[2 * i] : v[i];
        }
    }
}

// The same function with the U and V planes exchanged.
template <ToPlanarFn Fn>
void ExchangedToPlanar(const uint8_t* src, int32_t srcStride, const PlaneRef* planes,
                       int32_t width, int32_t rows, uint8_t flip) {
    const PlaneRef exchanged[3] = {planes[0], planes[2], planes[1]};
    Fn(src, srcStride, exchanged, width, rows, flip);
}
template <FromPlanarFn Fn>
void ExchangedFromPlanar(const PlaneRef* planes, uint8_t* dst, int32_t dstStride, int32_t width,
                         int32_t rows, uint8_t flip) {
    const PlaneRef exchanged[3] = {planes[0], planes[2], planes[1]};
    Fn(exchanged, dst, dstStride, width, rows, flip);
}

template <int Offset>
void PackedToGrayRow(const uint8_t* src, int32_t srcStride, uint8_t* dst, int32_t dstStride,
                     int32_t width, int32_t rows, uint8_t flip) {
    src = FirstRow(src, srcStride, rows, flip);
    const ptrdiff_t step = RowStep(srcStride, flip);
    for (int32_t r = 0; r < rows; ++r, src += step, dst += dstStride)
        for (int32_t j = 0; j < width; ++j)
            dst[j] = src[2 * j + Offset];
}

constexpr int kY = kPackedOrder[kPackedYuy2][0], kU = kPackedOrder[kPackedYuy2][1],
              kY1 = kPackedOrder[kPackedYuy2][2], kV = kPackedOrder[kPackedYuy2][3];
constexpr int kUY = kPackedOrder[kPackedUyvy][0], kUU = kPackedOrder[kPackedUyvy][1],
              kUY1 = kPackedOrder[kPackedUyvy][2], kUV = kPackedOrder[kPackedUyvy][3];

constexpr ToPlanarFn UyvyTo420Row = PackedToPlanarRow<kUY, kUU, kUV, false, true>;
constexpr FromPlanarFn I420ToYuy2Row = PlanarToPackedRow<kY, kU, kY1, kV, false>;
constexpr FromPlanarFn I420ToUyvyRow = PlanarToPackedRow<kUY, kUU, kUY1, kUV, false>;

}  // namespace

void Yuy2To420Row_C(const uint8_t* src, int32_t srcStride, const PlaneRef* planes, int32_t width,
                    int32_t rows, uint8_t flip) {
    PackedToPlanarRow<kY, kU, kV, false, false>(src, srcStride, planes, width, rows, flip);
}

void YvyuTo420Row_C(const uint8_t* src, int32_t srcStride, const PlaneRef* planes, int32_t width,
                    int32_t rows, uint8_t flip) {
    ExchangedToPlanar<Yuy2To420Row_C>(src, srcStride, planes, width, rows, flip);
}

void Yuy2ToNv12Row_C(const uint8_t* src, int32_t srcStride, const PlaneRef* planes, int32_t width,
                     int32_t rows, uint8_t flip) {
    PackedToPlanarRow<kY, kU, kV, true, false>(src, srcStride, planes, width, rows, flip);
}

void Yuy2ToGrayRow_C(const uint8_t* src, int32_t srcStride, uint8_t* dst, int32_t dstStride,
                     int32_t width, int32_t rows, uint8_t flip) {
    PackedToGrayRow<0>(src, srcStride, dst, dstStride, width, rows, flip);
}

void UyvyToGrayRow_C(const uint8_t* src, int32_t srcStride, uint8_t* dst, int32_t dstStride,
                     int32_t width, int32_t rows, uint8_t flip) {
    PackedToGrayRow<1>(src, srcStride, dst, dstStride, width, rows, flip);
}

void SwapYuy2UyvyRow_C(const uint8_t* src, int32_t srcStride, uint8_t* dst, int32_t dstStride,
                       int32_t width, int32_t rows, uint8_t flip) {
    src = FirstRow(src, srcStride, rows, flip);
    const ptrdiff_t step = RowStep(srcStride, flip);
    for (int32_t r = 0; r < rows; ++r, src += step, dst += dstStride)
        for (int32_t j = 0; j < width; ++j) {
            dst[2 * j] = src[2 * j + 1];
            dst[2 * j + 1] = src[2 * j];
        }
}

void InitYuvRowConverters() {
    static std::once_flag once;
    std::call_once(once, [] {
        g_yuvToPlanarRow[kYuy2To420] = Yuy2To420Row_C;
        g_yuvToPlanarRow[kYvyuTo420] = YvyuTo420Row_C;
        g_yuvToPlanarRow[kUyvyTo420] = UyvyTo420Row;
        g_yuvToPlanarRow[kVyuyTo420] = ExchangedToPlanar<UyvyTo420Row>;
        g_yuvToPlanarRow[kYuy2ToNv12] = Yuy2ToNv12Row_C;
        g_yuvToPlanarRow[kUyvyToNv12] = PackedToPlanarRow<kUY, kUU, kUV, true, true>;
        g_yuvFromPlanarRow[kNv12ToYuy2] = PlanarToPackedRow<kY, kU, kY1, kV, true>;
        g_yuvFromPlanarRow[kNv12ToUyvy] = PlanarToPackedRow<kUY, kUU, kUY1, kUV, true>;
        g_yuvFromPlanarRow[k420ToYuy2] = I420ToYuy2Row;
        g_yuvFromPlanarRow[k420ToYvyu] = ExchangedFromPlanar<I420ToYuy2Row>;
        g_yuvFromPlanarRow[k420ToUyvy] = I420ToUyvyRow;
        g_yuvFromPlanarRow[k420ToVyuy] = ExchangedFromPlanar<I420ToUyvyRow>;
        g_yuvRow[kYuy2ToGray] = Yuy2ToGrayRow_C;
        g_yuvRow[kYvyuToGray] = Yuy2ToGrayRow_C;
        g_yuvRow[kUyvyToGray] = UyvyToGrayRow_C;
        g_yuvRow[kVyuyToGray] = UyvyToGrayRow_C;
        g_yuvRow[kYuy2UyvySwap] = SwapYuy2UyvyRow_C;
#if defined(VUV_HAVE_SSE2)
        if (CpuFeatureFlags() & kCpuFeatureSse2) {
            g_yuvToPlanarRow[kYuy2To420] = Yuy2To420Row_SSE2;
            g_yuvToPlanarRow[kYvyuTo420] = YvyuTo420Row_SSE2;
            g_yuvToPlanarRow[kYuy2ToNv12] = Yuy2ToNv12Row_SSE2;
            g_yuvRow[kYuy2ToGray] = Yuy2ToGrayRow_SSE2;
            g_yuvRow[kYvyuToGray] = Yuy2ToGrayRow_SSE2;
            g_yuvRow[kUyvyToGray] = UyvyToGrayRow_SSE2;
            g_yuvRow[kVyuyToGray] = UyvyToGrayRow_SSE2;
            g_yuvRow[kYuy2UyvySwap] = SwapYuy2UyvyRow_SSE2;
        }
#endif
    });
}
