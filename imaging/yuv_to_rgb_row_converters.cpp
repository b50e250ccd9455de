// YUV to RGB: inverse studio-range BT.601 in 6-bit fixed point through five
// lookup tables, clamped to 0..255.
#include <cstring>
#include <mutex>

#include "imaging/rgb_pixels.h"
#include "imaging/row_converters.h"

#include "imaging/simd.h"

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

#if defined(VUV_HAVE_SSE2)
// The SSE2 form works on 8 pixels at a time in 16-bit lanes. Every product
// and every sum of G and R fits 16 bits; a sum of B beyond 32767 saturates,
// which still clamps to 255 after the shift. So its bytes equal the table
// form's: the same products, the same arithmetic shift, the same clamp.

// B, G, R of 8 pixels in 16-bit lanes, shifted but not yet clamped: the
// saturating packs to bytes clamp them to 0..255.
struct Bgr8 {
    __m128i b, g, r;
};

inline __m128i Mul(__m128i x, int k) { return _mm_mullo_epi16(x, _mm_set1_epi16(int16_t(k))); }

// The chroma terms of 8 pixels (U and V repeated per pixel, 16-bit lanes),
// shared by the rows a block covers.
struct ChromaTerms {
    __m128i ub, uvg, vr;
};
inline ChromaTerms TermsOf(__m128i u, __m128i v) {
    u = _mm_sub_epi16(u, _mm_set1_epi16(128));
    v = _mm_sub_epi16(v, _mm_set1_epi16(128));
    return {Mul(u, 129), _mm_add_epi16(Mul(u, 25), Mul(v, 52)), Mul(v, 102)};
}

// y: 8 luma values in 16-bit lanes.
inline Bgr8 Convert8(__m128i y, const ChromaTerms& c) {
    const __m128i ly = Mul(_mm_sub_epi16(y, _mm_set1_epi16(16)), 74);
    return {_mm_srai_epi16(_mm_adds_epi16(ly, c.ub), 6), _mm_srai_epi16(_mm_subs_epi16(ly, c.uvg), 6),
            _mm_srai_epi16(_mm_adds_epi16(ly, c.vr), 6)};
}

// 8 pixels B, G, R, 0 as two vectors of 4.
inline void Bgrx8(const Bgr8& c, __m128i out[2]) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i br = _mm_packus_epi16(c.b, c.r);  // B0..B7 R0..R7
    const __m128i bg = _mm_unpacklo_epi8(br, _mm_packus_epi16(c.g, zero));
    const __m128i rx = _mm_unpacklo_epi8(_mm_srli_si128(br, 8), zero);
    out[0] = _mm_unpacklo_epi16(bg, rx);
    out[1] = _mm_unpackhi_epi16(bg, rx);
}

// Chroma of 4 pixel pairs (4 bytes) repeated for each pixel.
inline __m128i Chroma4(const uint8_t* p) {
    const __m128i c = Load32(p);
    return _mm_unpacklo_epi8(_mm_unpacklo_epi8(c, c), _mm_setzero_si128());
}

// 8 pixels into the destination layout.
template <int D>
inline void Store8(uint8_t* d, __m128i y, const ChromaTerms& terms) {
    const Bgr8 c = Convert8(y, terms);
    if (D == kRgb32 || D == kRgb24) {
        __m128i px[2];
        Bgrx8(c, px);
        if (D == kRgb32) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d), px[0]);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 16), px[1]);
        } else {
            const __m128i first = BgrxToBgr4(px[0]), second = BgrxToBgr4(px[1]);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm_or_si128(first, _mm_slli_si128(second, 12)));
            _mm_storel_epi64(reinterpret_cast<__m128i*>(d + 16), _mm_srli_si128(second, 4));
        }
    } else {
        // Clamped to 0..255 through a saturating pack and back to 16 bits.
        const __m128i zero = _mm_setzero_si128();
        const auto clamp = [&](__m128i x) { return _mm_unpacklo_epi8(_mm_packus_epi16(x, x), zero); };
        const Bgr8 k{clamp(c.b), clamp(c.g), clamp(c.r)};
        const int rShift = D == kRgb16 ? 8 : 7, gShift = D == kRgb16 ? 3 : 2;
        const __m128i gMask = _mm_set1_epi16(D == kRgb16 ? 0xFC : 0xF8);
        const __m128i r = _mm_slli_epi16(_mm_and_si128(k.r, _mm_set1_epi16(0xF8)), rShift);
        const __m128i g = _mm_slli_epi16(_mm_and_si128(k.g, gMask), gShift);
        const __m128i w = _mm_or_si128(_mm_or_si128(r, g), _mm_srli_epi16(k.b, 3));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d), w);
    }
}
#endif

// Row pairs and pixel pairs; the U, V at row k, column i serve the 2 x 2
// block. Flip reverses the destination.
template <int D, bool Simd>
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
        int32_t i = 0;
#if defined(VUV_HAVE_SSE2)
        const __m128i zero = _mm_setzero_si128();
        for (; Simd && i + 4 <= width / 2; i += 4, d0 += 8 * b, d1 += 8 * b) {
            const ChromaTerms terms = TermsOf(Chroma4(u + i), Chroma4(v + i));
            const auto luma = [&](const uint8_t* p) {
                return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), zero);
            };
            Store8<D>(d0, luma(y0 + 2 * i), terms);
            Store8<D>(d1, luma(y1 + 2 * i), terms);
        }
#endif
        for (; i < width / 2; ++i, d0 += 2 * b, d1 += 2 * b) {
            const int ub = g_TUB[u[i]], uvg = g_TUG[u[i]] + g_TVG[v[i]], vr = g_TVR[v[i]];
            StorePixel<D>(d0, y0[2 * i], ub, uvg, vr);
            StorePixel<D>(d0 + b, y0[2 * i + 1], ub, uvg, vr);
            StorePixel<D>(d1, y1[2 * i], ub, uvg, vr);
            StorePixel<D>(d1 + b, y1[2 * i + 1], ub, uvg, vr);
        }
    }
}

template <int P, int D, bool Simd>
void PackedToRgbRow(const uint8_t* src, int32_t srcStride, uint8_t* dst, int32_t dstStride,
                    int32_t width, int32_t rows, uint8_t flip) {
    dst = FirstRow(dst, dstStride, rows, flip);
    const ptrdiff_t step = RowStep(dstStride, flip);
    const int b = kRgbBytes[D];
    const int* o = kPackedOrder[P];
    for (int32_t j = 0; j < rows; ++j, src += srcStride, dst += step) {
        const uint8_t* s = src;
        uint8_t* d = dst;
        int32_t i = 0;
#if defined(VUV_HAVE_SSE2)
        for (; Simd && i + 4 <= width / 2; i += 4, s += 16, d += 8 * b) {
            const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
            const __m128i low = _mm_set1_epi16(0x00FF);
            const __m128i y = P == kPackedYuy2 ? _mm_and_si128(x, low) : _mm_srli_epi16(x, 8);
            const __m128i uv = P == kPackedYuy2 ? _mm_srli_epi16(x, 8) : _mm_and_si128(x, low);
            const __m128i u = _mm_shufflehi_epi16(_mm_shufflelo_epi16(uv, 0xA0), 0xA0);  // lanes 0,0,2,2
            const __m128i v = _mm_shufflehi_epi16(_mm_shufflelo_epi16(uv, 0xF5), 0xF5);  // lanes 1,1,3,3
            Store8<D>(d, y, TermsOf(u, v));
        }
#endif
        for (; i < width / 2; ++i, s += 4, d += 2 * b) {
            const int u = s[o[1]], v = s[o[3]];
            const int ub = g_TUB[u], uvg = g_TUG[u] + g_TVG[v], vr = g_TVR[v];
            StorePixel<D>(d, s[o[0]], ub, uvg, vr);
            StorePixel<D>(d + b, s[o[2]], ub, uvg, vr);
        }
    }
}

template <bool Simd>
struct Forms {
    static constexpr FromPlanarFn planar[kRgbLayouts] = {
        Yuv420ToRgbRow<kRgb32, Simd>, Yuv420ToRgbRow<kRgb24, Simd>, Yuv420ToRgbRow<kRgb16, Simd>,
        Yuv420ToRgbRow<kRgb15, Simd>};
    static constexpr RowFn packed[kPackedLayouts][2] = {
        {PackedToRgbRow<kPackedYuy2, kRgb32, Simd>, PackedToRgbRow<kPackedYuy2, kRgb24, Simd>},
        {PackedToRgbRow<kPackedUyvy, kRgb32, Simd>, PackedToRgbRow<kPackedUyvy, kRgb24, Simd>}};
};

}  // namespace

FromPlanarFn Yuv420ToRgbRowForm(int d, SimdLevel level) {
    return FormAt(level, Forms<false>::planar[d], VUV_IF_SSE2(Forms<true>::planar[d]),
                  [d](const SimdRowForms& t) { return t.yuv420ToRgb[d]; });
}
RowFn PackedToRgbRowForm(int p, int d, SimdLevel level) {
    return FormAt(level, Forms<false>::packed[p][d], VUV_IF_SSE2(Forms<true>::packed[p][d]),
                  [p, d](const SimdRowForms& t) { return t.packedToRgb[p][d]; });
}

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
        for (int d = 0; d < kRgbLayouts; ++d)
            g_420ToRgbRow[d] = FastestForm<FromPlanarFn>([d](SimdLevel l) { return Yuv420ToRgbRowForm(d, l); });
        for (int p = 0; p < kPackedLayouts; ++p)
            for (int d : {kRgb32, kRgb24})
                g_packedToRgbRow[p][d] =
                    FastestForm<RowFn>([p, d](SimdLevel l) { return PackedToRgbRowForm(p, d, l); });
    });
}
