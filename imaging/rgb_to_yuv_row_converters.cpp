// RGB to YUV: studio-range BT.601 in 8-bit fixed point, no rounding term.
#include <mutex>

#include "imaging/rgb_pixels.h"
#include "imaging/row_converters.h"

ToPlanarFn g_rgbTo420Row[kRgbLayouts];
RowFn g_rgbToGrayRow[kRgbLayouts];
RowFn g_rgbToPackedRow[2][kPackedLayouts];

namespace {

// The shifts floor (arithmetic shifts of signed values); the results always
// lie in 16..235 (Y) and 16..239 (U, V), so no clamp is needed.
inline uint8_t LumaOf(Bgr c) { return uint8_t(((66 * c.r + 129 * c.g + 25 * c.b) >> 8) + 16); }
template <int Shift>
inline uint8_t UOf(int sb, int sg, int sr) {
    return uint8_t(((112 * sb - 74 * sg - 38 * sr) >> Shift) + 128);
}
template <int Shift>
inline uint8_t VOf(int sb, int sg, int sr) {
    return uint8_t(((112 * sr - 94 * sg - 18 * sb) >> Shift) + 128);
}

// Row pairs and pixel pairs; each 2 x 2 block gives four Y and one U, V.
template <int S>
void RgbTo420Row(const uint8_t* src, int32_t srcStride, const PlaneRef* planes, int32_t width,
                 int32_t rows, uint8_t flip) {
    src = FirstRow(src, srcStride, rows, flip);
    const ptrdiff_t step = RowStep(srcStride, flip);
    const int b = kRgbBytes[S];
    uint8_t* y = planes[0].data;
    uint8_t* u = planes[1].data;
    uint8_t* v = planes[2].data;
    for (int32_t k = 0; k < rows / 2; ++k, src += 2 * step) {
        const uint8_t* r0 = src;
        const uint8_t* r1 = src + step;
        uint8_t* y0 = y + ptrdiff_t(2 * k) * planes[0].stride;
        uint8_t* y1 = y0 + planes[0].stride;
        uint8_t* uk = u + ptrdiff_t(k) * planes[1].stride;
        uint8_t* vk = v + ptrdiff_t(k) * planes[2].stride;
        for (int32_t i = 0; i < width / 2; ++i, r0 += 2 * b, r1 += 2 * b) {
            const Bgr a = LoadBgr<S>(r0), c = LoadBgr<S>(r0 + b);
            const Bgr d = LoadBgr<S>(r1), e = LoadBgr<S>(r1 + b);
            y0[2 * i] = LumaOf(a);
            y0[2 * i + 1] = LumaOf(c);
            y1[2 * i] = LumaOf(d);
            y1[2 * i + 1] = LumaOf(e);
            const int sb = a.b + c.b + d.b + e.b, sg = a.g + c.g + d.g + e.g,
                      sr = a.r + c.r + d.r + e.r;
            uk[i] = UOf<10>(sb, sg, sr);
            vk[i] = VOf<10>(sb, sg, sr);
        }
    }
}

template <int S>
void RgbToGrayRow(const uint8_t* src, int32_t srcStride, uint8_t* dst, int32_t dstStride,
                  int32_t width, int32_t rows, uint8_t flip) {
    src = FirstRow(src, srcStride, rows, flip);
    const ptrdiff_t step = RowStep(srcStride, flip);
    for (int32_t j = 0; j < rows; ++j, src += step, dst += dstStride)
        for (int32_t i = 0; i < width; ++i)
            dst[i] = LumaOf(LoadBgr<S>(src + i * kRgbBytes[S]));
}

template <int S, int P>
void RgbToPackedRow(const uint8_t* src, int32_t srcStride, uint8_t* dst, int32_t dstStride,
                    int32_t width, int32_t rows, uint8_t flip) {
    src = FirstRow(src, srcStride, rows, flip);
    const ptrdiff_t step = RowStep(srcStride, flip);
    const int b = kRgbBytes[S];
    const int* o = kPackedOrder[P];
    for (int32_t j = 0; j < rows; ++j, src += step, dst += dstStride) {
        const uint8_t* s = src;
        uint8_t* d = dst;
        for (int32_t i = 0; i < width / 2; ++i, s += 2 * b, d += 4) {
            const Bgr a = LoadBgr<S>(s), c = LoadBgr<S>(s + b);
            d[o[0]] = LumaOf(a);
            d[o[2]] = LumaOf(c);
            d[o[1]] = UOf<9>(a.b + c.b, a.g + c.g, a.r + c.r);
            d[o[3]] = VOf<9>(a.b + c.b, a.g + c.g, a.r + c.r);
        }
    }
}

}  // namespace

void InitRgbToYuvRowConverters() {
    static std::once_flag once;
    std::call_once(once, [] {
        g_rgbTo420Row[kRgb32] = RgbTo420Row<kRgb32>;
        g_rgbTo420Row[kRgb24] = RgbTo420Row<kRgb24>;
        g_rgbTo420Row[kRgb16] = RgbTo420Row<kRgb16>;
        g_rgbTo420Row[kRgb15] = RgbTo420Row<kRgb15>;
        g_rgbToGrayRow[kRgb32] = RgbToGrayRow<kRgb32>;
        g_rgbToGrayRow[kRgb24] = RgbToGrayRow<kRgb24>;
        g_rgbToGrayRow[kRgb16] = RgbToGrayRow<kRgb16>;
        g_rgbToGrayRow[kRgb15] = RgbToGrayRow<kRgb15>;
        g_rgbToPackedRow[kRgb32][kPackedYuy2] = RgbToPackedRow<kRgb32, kPackedYuy2>;
        g_rgbToPackedRow[kRgb24][kPackedYuy2] = RgbToPackedRow<kRgb24, kPackedYuy2>;
        g_rgbToPackedRow[kRgb32][kPackedUyvy] = RgbToPackedRow<kRgb32, kPackedUyvy>;
        g_rgbToPackedRow[kRgb24][kPackedUyvy] = RgbToPackedRow<kRgb24, kPackedUyvy>;
    });
}
