// YUV to RGB: inverse studio-range BT.601 in 6-bit fixed point through five
// lookup tables, clamped to 0..255.
#include <mutex>

#include "imaging/rgb_pixels.h"
#include "imaging/row_converters.h"

FromPlanarFn g_420ToRgbRow[kRgbLayouts];
RowFn g_packedToRgbRow[kPackedLayouts][2];
int32_t g_TY[256], g_TUB[256], g_TUG[256], g_TVG[256], g_TVR[256];

namespace {

// Clamps to 0..255 without branches (the inputs are noise-like).
inline int Clamp255(int v) {
    v &= ~(v >> 31);
    return (v | ((255 - v) >> 31)) & 255;
}

// One pixel from its luma and the chroma terms of its block or pair.
template <int D>
inline void StorePixel(uint8_t* p, int luma, int ub, int uvg, int vr) {
    const int y = g_TY[luma];
    StoreBgr<D>(p, Bgr{Clamp255((y + ub) >> 6), Clamp255((y - uvg) >> 6), Clamp255((y + vr) >> 6)});
}

// Row pairs and pixel pairs; the U, V at row k, column i serve the 2 x 2
// block. Flip reverses the destination.
template <int D>
void Yuv420ToRgbRow(const PlaneRef* planes, uint8_t* dst, int32_t dstStride, int32_t width,
                    int32_t rows, uint8_t flip) {
    dst = FirstRow(dst, dstStride, rows, flip);
    const ptrdiff_t step = RowStep(dstStride, flip);
    const int b = kRgbBytes[D];
    for (int32_t k = 0; k < rows / 2; ++k, dst += 2 * step) {
        const uint8_t* y0 = planes[0].data + ptrdiff_t(2 * k) * planes[0].stride;
        const uint8_t* y1 = y0 + planes[0].stride;
        const uint8_t* u = planes[1].data + ptrdiff_t(k) * planes[1].stride;
        const uint8_t* v = planes[2].data + ptrdiff_t(k) * planes[2].stride;
        uint8_t* d0 = dst;
        uint8_t* d1 = dst + step;
        for (int32_t i = 0; i < width / 2; ++i, d0 += 2 * b, d1 += 2 * b) {
            const int ub = g_TUB[u[i]], uvg = g_TUG[u[i]] + g_TVG[v[i]], vr = g_TVR[v[i]];
            StorePixel<D>(d0, y0[2 * i], ub, uvg, vr);
            StorePixel<D>(d0 + b, y0[2 * i + 1], ub, uvg, vr);
            StorePixel<D>(d1, y1[2 * i], ub, uvg, vr);
            StorePixel<D>(d1 + b, y1[2 * i + 1], ub, uvg, vr);
        }
    }
}

template <int P, int D>
void PackedToRgbRow(const uint8_t* src, int32_t srcStride, uint8_t* dst, int32_t dstStride,
                    int32_t width, int32_t rows, uint8_t flip) {
    dst = FirstRow(dst, dstStride, rows, flip);
    const ptrdiff_t step = RowStep(dstStride, flip);
    const int b = kRgbBytes[D];
    const int* o = kPackedOrder[P];
    for (int32_t j = 0; j < rows; ++j, src += srcStride, dst += step) {
        const uint8_t* s = src;
        uint8_t* d = dst;
        for (int32_t i = 0; i < width / 2; ++i, s += 4, d += 2 * b) {
            const int u = s[o[1]], v = s[o[3]];
            const int ub = g_TUB[u], uvg = g_TUG[u] + g_TVG[v], vr = g_TVR[v];
            StorePixel<D>(d, s[o[0]], ub, uvg, vr);
            StorePixel<D>(d + b, s[o[2]], ub, uvg, vr);
        }
    }
}

}  // namespace

void InitYuvToRgbRowConverters() {
    static std::once_flag once;
    std::call_once(once, [] {
        for (int i = 0; i < 256; ++i) {
            g_TY[i] = 74 * (i - 16);
            g_TUB[i] = 129 * (i - 128);
            g_TUG[i] = 25 * (i - 128);
            g_TVG[i] = 52 * (i - 128);
            g_TVR[i] = 102 * (i - 128);
        }
        g_420ToRgbRow[kRgb32] = Yuv420ToRgbRow<kRgb32>;
        g_420ToRgbRow[kRgb24] = Yuv420ToRgbRow<kRgb24>;
        g_420ToRgbRow[kRgb16] = Yuv420ToRgbRow<kRgb16>;
        g_420ToRgbRow[kRgb15] = Yuv420ToRgbRow<kRgb15>;
        g_packedToRgbRow[kPackedYuy2][kRgb32] = PackedToRgbRow<kPackedYuy2, kRgb32>;
        g_packedToRgbRow[kPackedYuy2][kRgb24] = PackedToRgbRow<kPackedYuy2, kRgb24>;
        g_packedToRgbRow[kPackedUyvy][kRgb32] = PackedToRgbRow<kPackedUyvy, kRgb32>;
        g_packedToRgbRow[kPackedUyvy][kRgb24] = PackedToRgbRow<kPackedUyvy, kRgb24>;
    });
}
