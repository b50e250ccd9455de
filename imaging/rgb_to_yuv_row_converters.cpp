// RGB to YUV: studio-range BT.601 in 8-bit fixed point, no rounding term.
#include <mutex>

#include "imaging/rgb_pixels.h"
#include "imaging/row_converters.h"
#include "imaging/simd.h"

// The three tables are null until InitRgbToYuvRowConverters has run, so that call must come before
// a conversion through any of them.
ToPlanarFn g_rgbTo420Row[kRgbLayouts];
RowFn g_rgbToGrayRow[kRgbLayouts];
RowFn g_rgbToPackedRow[2][kPackedLayouts];

namespace {

// The shifts floor (arithmetic shifts of signed values); the results always
// lie in 16..235 (Y) and 16..239 (U, V), so no clamp is needed.
inline uint8_t LumaOf(Bgr c) { return uint8_t(((66 * c.r + 129 * c.g + 25 * c.b) >> 8) + 16); }
// Takes component sums, not single pixels: Shift is 8 plus the binary logarithm of the pixels
// summed, 9 for two and 10 for four. The weights 112, -74 and -38 add up to 0, so a grey gives
// 128. Four full blue pixels give sb = 1020, 114240 >> 10 = 111 and U = 239.
template <int Shift>
inline uint8_t UOf(int sb, int sg, int sr) {
    return uint8_t(((112 * sb - 74 * sg - 38 * sr) >> Shift) + 128);
}
template <int Shift>
inline uint8_t VOf(int sb, int sg, int sr) {
    return uint8_t(((112 * sr - 94 * sg - 18 * sb) >> Shift) + 128);
}

#if defined(VUV_HAVE_SSE2)
// The SSE2 form works on 8 pixels at a time with the same
// products and arithmetic shifts in 32-bit lanes (multiply-add of 16-bit
// pairs), so its bytes equal the portable form's.
// 8 pixels as 16-bit lanes: br[h] holds B, R and gx[h] G, X of pixels 4h..4h+3.
struct Px8 {
    // B sits beside R and G beside X so that one MulAdd weighs two components at a time; X gets
    // the weight 0 in Luma8 and Chroma8, so its content has no effect.
    __m128i br[2], gx[2];
};

// Reads 8 * kRgbBytes[S] bytes and no more: 32, 24 or 16. The vector loops may therefore run up to
// the last full group of 8 pixels in a row.
template <int S>
inline Px8 Load8(const uint8_t* p) {
    if (S == kRgb16 || S == kRgb15) {
        // Widened as the portable form does: shifted left, low bits 0.
        const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i five = _mm_set1_epi16(0x1F);
        const __m128i b = _mm_slli_epi16(_mm_and_si128(w, five), 3);
        const __m128i g = S == kRgb16 ? _mm_slli_epi16(_mm_and_si128(_mm_srli_epi16(w, 5), _mm_set1_epi16(0x3F)), 2)
                                      : _mm_slli_epi16(_mm_and_si128(_mm_srli_epi16(w, 5), five), 3);
        const __m128i r = S == kRgb16 ? _mm_slli_epi16(_mm_srli_epi16(w, 11), 3)
                                      : _mm_slli_epi16(_mm_and_si128(_mm_srli_epi16(w, 10), five), 3);
        const __m128i zero = _mm_setzero_si128();
        return {{_mm_unpacklo_epi16(b, r), _mm_unpackhi_epi16(b, r)},
                {_mm_unpacklo_epi16(g, zero), _mm_unpackhi_epi16(g, zero)}};
    }
    __m128i a[2];
    if (S == kRgb32) {
        a[0] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        a[1] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
    } else {
        // 24 bytes; each group of 12 (4 pixels) spread over 16 with X = 0.
        const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        // An 8-byte load, since a full one at p + 16 would read 8 bytes past the 24. The second
        // group is then bytes 12..23: 4 from the end of first, 8 from last.
        const __m128i last = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + 16));
        const __m128i groups[2] = {first, _mm_or_si128(_mm_srli_si128(first, 12), _mm_slli_si128(last, 4))};
        for (int h = 0; h < 2; ++h)
            a[h] = BgrToBgrx4(groups[h]);
    }
    const __m128i low = _mm_set1_epi16(0x00FF);
    Px8 x;
    for (int h = 0; h < 2; ++h) {
        // As 16-bit lanes, the first half of a pixel is B + 256 * G and the second R + 256 * X:
        // the mask keeps B and R, the shift G and X.
        x.br[h] = _mm_and_si128(a[h], low);
        x.gx[h] = _mm_srli_epi16(a[h], 8);
    }
    return x;
}

// Y of the 8 pixels in the low 8 bytes.
inline __m128i Luma8(const Px8& x) {
    __m128i y[2];
    for (int h = 0; h < 2; ++h)
        y[h] = _mm_srai_epi32(_mm_add_epi32(MulAdd(x.br[h], 25, 66), MulAdd(x.gx[h], 129, 0)), 8);
    // The products need 32 bits: white gives 220 * 255 = 56100, above the signed 16-bit range.
    // After the shift it is 219, so packing to 16 bits and then to bytes saturates nothing, and Y
    // is 235.
    const __m128i y16 = _mm_add_epi16(_mm_packs_epi32(y[0], y[1]), _mm_set1_epi16(16));
    return _mm_packus_epi16(y16, y16);
}

// U and V of four pixel pairs from the sums br, gx (16-bit lanes, pairs not
// yet added) of 8 pixels: 4 bytes each in u and v.
template <int Shift>
inline void Chroma8(const __m128i br[2], const __m128i gx[2], __m128i& u, __m128i& v) {
    __m128i cu[2], cv[2];
    for (int h = 0; h < 2; ++h) {
        // Lanes 0 and 2 (32-bit) hold the sums of pixel pairs 2h and 2h+1.
        const __m128i sbr = _mm_add_epi16(br[h], _mm_srli_si128(br[h], 4));
        const __m128i sgx = _mm_add_epi16(gx[h], _mm_srli_si128(gx[h], 4));
        // Adding the vector shifted by 4 bytes leaves pixels 0+1, 1+2, 2+3 and 3 alone in the four
        // lanes. The shuffle 0x08 moves lanes 0 and 2 to the low half, the two that are real
        // pairs.
        cu[h] = _mm_shuffle_epi32(_mm_srai_epi32(_mm_add_epi32(MulAdd(sbr, 112, -38), MulAdd(sgx, -74, 0)), Shift), 0x08);
        cv[h] = _mm_shuffle_epi32(_mm_srai_epi32(_mm_add_epi32(MulAdd(sbr, -18, 112), MulAdd(sgx, -94, 0)), Shift), 0x08);
    }
    const __m128i bias = _mm_set1_epi16(128);
    const __m128i u16 = _mm_add_epi16(_mm_packs_epi32(_mm_unpacklo_epi64(cu[0], cu[1]), cu[0]), bias);
    const __m128i v16 = _mm_add_epi16(_mm_packs_epi32(_mm_unpacklo_epi64(cv[0], cv[1]), cv[0]), bias);
    u = _mm_packus_epi16(u16, u16);
    v = _mm_packus_epi16(v16, v16);
}
#endif

// Row pairs and pixel pairs; each 2 x 2 block gives four Y and one U, V.
template <int S, bool Simd>
void RgbTo420Row(const uint8_t* src, int32_t srcStride, const PlaneRef* planes, int32_t width,
                 int32_t rows, uint8_t flip) {
    src = FirstRow(src, srcStride, rows, flip);
    const ptrdiff_t step = RowStep(srcStride, flip);
    const int b = kRgbBytes[S];
    uint8_t* y = planes[0].data;
    uint8_t* u = planes[1].data;
    uint8_t* v = planes[2].data;
    // Integer halving drops an odd last row, and an odd last column below: neither gets any
    // output. With flip the walk starts at the last row, so it is the first source row in memory
    // that drops out.
    for (int32_t k = 0; k < rows / 2; ++k, src += 2 * step) {
        const uint8_t* r0 = src;
        const uint8_t* r1 = src + step;
        uint8_t* y0 = y + ptrdiff_t(2 * k) * planes[0].stride;
        uint8_t* y1 = y0 + planes[0].stride;
        uint8_t* uk = u + ptrdiff_t(k) * planes[1].stride;
        uint8_t* vk = v + ptrdiff_t(k) * planes[2].stride;
        int32_t i = 0;
#if defined(VUV_HAVE_SSE2)
        // i counts pixel pairs, so one round takes 8 pixels. A width of 22 has 11 pairs: two
        // rounds cover 8 of them, and the loop below goes on from the same i, r0 and r1 with the
        // other 3. With Simd false the body never runs.
        for (; Simd && i + 4 <= width / 2; i += 4, r0 += 8 * b, r1 += 8 * b) {
            const Px8 a = Load8<S>(r0), c = Load8<S>(r1);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(y0 + 2 * i), Luma8(a));
            _mm_storel_epi64(reinterpret_cast<__m128i*>(y1 + 2 * i), Luma8(c));
            const __m128i br[2] = {_mm_add_epi16(a.br[0], c.br[0]), _mm_add_epi16(a.br[1], c.br[1])};
            const __m128i gx[2] = {_mm_add_epi16(a.gx[0], c.gx[0]), _mm_add_epi16(a.gx[1], c.gx[1])};
            __m128i cu, cv;
            Chroma8<10>(br, gx, cu, cv);
            Store32(uk + i, cu);
            Store32(vk + i, cv);
        }
#endif
        for (; i < width / 2; ++i, r0 += 2 * b, r1 += 2 * b) {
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

// Has no chroma to share between pixels, so odd widths and heights are converted in full.
template <int S, bool Simd>
void RgbToGrayRow(const uint8_t* src, int32_t srcStride, uint8_t* dst, int32_t dstStride,
                  int32_t width, int32_t rows, uint8_t flip) {
    src = FirstRow(src, srcStride, rows, flip);
    const ptrdiff_t step = RowStep(srcStride, flip);
    for (int32_t j = 0; j < rows; ++j, src += step, dst += dstStride) {
        int32_t i = 0;
#if defined(VUV_HAVE_SSE2)
        for (; Simd && i + 8 <= width; i += 8)
            _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + i), Luma8(Load8<S>(src + i * kRgbBytes[S])));
#endif
        for (; i < width; ++i)
            dst[i] = LumaOf(LoadBgr<S>(src + i * kRgbBytes[S]));
    }
}

template <int S, int P, bool Simd>
void RgbToPackedRow(const uint8_t* src, int32_t srcStride, uint8_t* dst, int32_t dstStride,
                    int32_t width, int32_t rows, uint8_t flip) {
    src = FirstRow(src, srcStride, rows, flip);
    const ptrdiff_t step = RowStep(srcStride, flip);
    const int b = kRgbBytes[S];
    // o maps Y0, U, Y1, V to byte positions: for kPackedUyvy they are 1, 0, 3, 2, which puts U in
    // d[0] and Y0 in d[1].
    const int* o = kPackedOrder[P];
    for (int32_t j = 0; j < rows; ++j, src += step, dst += dstStride) {
        const uint8_t* s = src;
        uint8_t* d = dst;
        int32_t i = 0;
#if defined(VUV_HAVE_SSE2)
        for (; Simd && i + 4 <= width / 2; i += 4, s += 8 * b, d += 16) {
            const Px8 x = Load8<S>(s);
            __m128i cu, cv;
            Chroma8<9>(x.br, x.gx, cu, cv);
            // uv holds U0, V0, U1, V1 and so on, one byte for each Y; interleaving with y first
            // gives Y0, U0, Y1, V0, the order of kPackedYuy2.
            const __m128i uv = _mm_unpacklo_epi8(cu, cv);
            const __m128i y = Luma8(x);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d),
                             P == kPackedYuy2 ? _mm_unpacklo_epi8(y, uv) : _mm_unpacklo_epi8(uv, y));
        }
#endif
        for (; i < width / 2; ++i, s += 2 * b, d += 4) {
            const Bgr a = LoadBgr<S>(s), c = LoadBgr<S>(s + b);
            d[o[0]] = LumaOf(a);
            d[o[2]] = LumaOf(c);
            d[o[1]] = UOf<9>(a.b + c.b, a.g + c.g, a.r + c.r);
            d[o[3]] = VOf<9>(a.b + c.b, a.g + c.g, a.r + c.r);
        }
    }
}

}  // namespace

namespace {

// The entries must stand in the order of RgbLayout and PackedLayout, whose values index them.
// Forms<true> is named through VUV_IF_SSE2, which becomes nullptr in a build without SSE2, so the
// SSE2 level then reports no form.
template <bool Simd>
struct Forms {
    static constexpr ToPlanarFn planar[kRgbLayouts] = {
        RgbTo420Row<kRgb32, Simd>, RgbTo420Row<kRgb24, Simd>, RgbTo420Row<kRgb16, Simd>,
        RgbTo420Row<kRgb15, Simd>};
    static constexpr RowFn gray[kRgbLayouts] = {
        RgbToGrayRow<kRgb32, Simd>, RgbToGrayRow<kRgb24, Simd>, RgbToGrayRow<kRgb16, Simd>,
        RgbToGrayRow<kRgb15, Simd>};
    static constexpr RowFn packed[2][kPackedLayouts] = {
        {RgbToPackedRow<kRgb32, kPackedYuy2, Simd>, RgbToPackedRow<kRgb32, kPackedUyvy, Simd>},
        {RgbToPackedRow<kRgb24, kPackedYuy2, Simd>, RgbToPackedRow<kRgb24, kPackedUyvy, Simd>}};
};

}  // namespace

ToPlanarFn RgbTo420RowForm(int s, SimdLevel level) {
    return FormAt(level, Forms<false>::planar[s], VUV_IF_SSE2(Forms<true>::planar[s]),
                  [s](const SimdRowForms& t) { return t.rgbTo420[s]; });
}
RowFn RgbToGrayRowForm(int s, SimdLevel level) {
    return FormAt(level, Forms<false>::gray[s], VUV_IF_SSE2(Forms<true>::gray[s]),
                  [s](const SimdRowForms& t) { return t.rgbToGray[s]; });
}
// s must be kRgb32 or kRgb24, as the packed table has two rows; neither index is checked.
RowFn RgbToPackedRowForm(int s, int p, SimdLevel level) {
    return FormAt(level, Forms<false>::packed[s][p], VUV_IF_SSE2(Forms<true>::packed[s][p]),
                  [s, p](const SimdRowForms& t) { return t.rgbToPacked[s][p]; });
}

void InitRgbToYuvRowConverters() {
    static std::once_flag once;
    // A caller that arrives during the first run waits until the tables are full; later calls do
    // nothing.
    std::call_once(once, [] {
        for (int s = 0; s < kRgbLayouts; ++s) {
            // FastestForm tries the processor's level first and goes down past null forms; a
            // portable form exists for each layout, so no entry stays null.
            g_rgbTo420Row[s] = FastestForm<ToPlanarFn>([s](SimdLevel l) { return RgbTo420RowForm(s, l); });
            g_rgbToGrayRow[s] = FastestForm<RowFn>([s](SimdLevel l) { return RgbToGrayRowForm(s, l); });
        }
        for (int s = 0; s < 2; ++s)
            for (int p = 0; p < kPackedLayouts; ++p)
                g_rgbToPackedRow[s][p] =
                    FastestForm<RowFn>([s, p](SimdLevel l) { return RgbToPackedRowForm(s, p, l); });
    });
}
