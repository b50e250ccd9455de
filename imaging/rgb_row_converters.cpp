// Copies of every layout onto itself and the conversions among the RGB layouts.
#include <array>
#include <cstring>
#include <mutex>
#include <utility>

#include "imaging/rgb_pixels.h"
#include "imaging/row_converters.h"
#include "imaging/simd.h"

// Indexed by source layout, then destination layout. Entries are null until InitRgbRowConverters
// has run, so it must come before any kernel that calls through this table.
RowFn g_rgbToRgbRow[kRgbLayouts][kRgbLayouts];

void CopyPlane(uint8_t* dst, const uint8_t* src, int32_t dstStride, int32_t srcStride,
               int32_t rowBytes, int32_t rows, uint8_t flip) {
    if (rows <= 0 || rowBytes <= 0)
        return;
    // One block copy is right only when neither side has padding and the row order is kept.
    // Otherwise rows are copied singly, which leaves the destination's padding bytes untouched.
    if (!flip && srcStride == rowBytes && dstStride == rowBytes) {
        std::memcpy(dst, src, size_t(rowBytes) * size_t(rows));
        return;
    }
    // Flip walks the source rows backwards while the destination always advances by its own
    // stride.
    src = FirstRow(src, srcStride, rows, flip);
    const ptrdiff_t step = RowStep(srcStride, flip);
    for (int32_t y = 0; y < rows; ++y, src += step, dst += dstStride)
        std::memcpy(dst, src, size_t(rowBytes));
}

void CopyPlanes420(const PlaneRef src[3], const PlaneRef dst[3], int32_t width, int32_t height,
                   uint8_t flip) {
    CopyPlane(dst[0].data, src[0].data, dst[0].stride, src[0].stride, width, height, flip);
    // Chroma sizes round down: a 5 x 5 rectangle copies 2 x 2 samples per plane, leaving the
    // chroma of the odd last column and row unwritten.
    for (int i = 1; i < 3; ++i)
        CopyPlane(dst[i].data, src[i].data, dst[i].stride, src[i].stride, width >> 1, height >> 1,
                  flip);
}

void CopyPlanesNV12(const PlaneRef src[2], const PlaneRef dst[2], int32_t width, int32_t height,
                    uint8_t flip) {
    CopyPlane(dst[0].data, src[0].data, dst[0].stride, src[0].stride, width, height, flip);
    // A UV row holds half as many pairs as there are pixels, at two bytes each, so its byte count
    // is the width itself and only the height is halved.
    CopyPlane(dst[1].data, src[1].data, dst[1].stride, src[1].stride, width, height >> 1, flip);
}

namespace {

// Every pixel of every row; flip reverses the source.
template <int S, int D>
void RgbToRgbRow(const uint8_t* src, int32_t srcStride, uint8_t* dst, int32_t dstStride,
                 int32_t width, int32_t rows, uint8_t flip) {
    src = FirstRow(src, srcStride, rows, flip);
    const ptrdiff_t step = RowStep(srcStride, flip);
    for (int32_t y = 0; y < rows; ++y, src += step, dst += dstStride) {
        const uint8_t* s = src;
        uint8_t* d = dst;
        // Each pixel passes through 8-bit channels, so 16-bit sources keep their zero low bits: a
        // 5-bit value of 31 becomes 248, not 255.
        for (int32_t x = 0; x < width; ++x, s += kRgbBytes[S], d += kRgbBytes[D])
            StoreBgr<D>(d, LoadBgr<S>(s));
    }
}

// "RG24" to "RG32" and back: 4 pixels at a time with SSE2 (Simd), then whole
// 32-bit words for every pixel but the last of a row (a word there would
// reach past the row).
template <bool Simd>
void Rgb24ToRgb32Row(const uint8_t* src, int32_t srcStride, uint8_t* dst, int32_t dstStride,
                     int32_t width, int32_t rows, uint8_t flip) {
    src = FirstRow(src, srcStride, rows, flip);
    const ptrdiff_t step = RowStep(srcStride, flip);
    // The width test protects the final store below, which would address pixel -1 of an empty row.
    for (int32_t y = 0; y < rows && width > 0; ++y, src += step, dst += dstStride) {
        int32_t x = 0;
#if defined(VUV_HAVE_SSE2)
        // Four source pixels are 12 bytes, loaded as 8 + 4 so that the read ends with the fourth
        // pixel instead of running to 16 bytes. With Simd false the loop never runs and the word
        // loop starts at pixel 0.
        for (; Simd && x + 4 <= width; x += 4) {
            const __m128i v = _mm_unpacklo_epi64(
                _mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + 3 * x)), Load32(src + 3 * x + 8));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 4 * x), BgrToBgrx4(v));
        }
#endif
        for (; x + 1 < width; ++x) {
            uint32_t v;
            std::memcpy(&v, src + 3 * x, 4);
            v &= 0x00FFFFFFu;  // fourth byte 0 (little-endian)
            std::memcpy(dst + 4 * x, &v, 4);
        }
        // Reads exactly three bytes. When the width is a multiple of four, the SSE2 loop has
        // already converted this pixel, and it is simply written again with the same value.
        StoreBgr<kRgb32>(dst + 4 * (width - 1), LoadBgr<kRgb24>(src + 3 * (width - 1)));
    }
}

template <bool Simd>
void Rgb32ToRgb24Row(const uint8_t* src, int32_t srcStride, uint8_t* dst, int32_t dstStride,
                     int32_t width, int32_t rows, uint8_t flip) {
    src = FirstRow(src, srcStride, rows, flip);
    const ptrdiff_t step = RowStep(srcStride, flip);
    for (int32_t y = 0; y < rows && width > 0; ++y, src += step, dst += dstStride) {
        int32_t x = 0;
#if defined(VUV_HAVE_SSE2)
        for (; Simd && x + 4 <= width; x += 4) {
            const __m128i out = BgrxToBgr4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 4 * x)));
            // The 12 result bytes are stored as 8 + 4, because a full 16-byte store would spill
            // past the fourth pixel and, at the end of a row, past the row.
            _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + 3 * x), out);
            Store32(dst + 3 * x + 8, _mm_srli_si128(out, 8));
        }
#endif
        // Each word's fourth byte is overwritten by the next pixel.
        for (; x + 1 < width; ++x)
            std::memcpy(dst + 3 * x, src + 4 * x, 4);
        // The last pixel has no successor to overwrite a fourth byte, so it is stored as three
        // separate bytes.
        StoreBgr<kRgb24>(dst + 3 * (width - 1), LoadBgr<kRgb32>(src + 4 * (width - 1)));
    }
}

// The portable (Simd false) or SSE2 form of a pair; the SSE2 forms exist
// for "RG24" to "RG32" and back.
template <int S, int D, bool Simd>
constexpr RowFn RgbToRgbForm() {
    // Equal layouts need no converter here, as CopyPlane handles them; the diagonal of the table
    // is therefore null in both forms.
    if constexpr (S == D)
        return nullptr;
    else if constexpr (S == kRgb24 && D == kRgb32)
        return Rgb24ToRgb32Row<Simd>;
    else if constexpr (S == kRgb32 && D == kRgb24)
        return Rgb32ToRgb24Row<Simd>;
    else
        return Simd ? nullptr : RgbToRgbRow<S, D>;
}

// Builds one table row: S stays fixed while the pack D runs over the destinations.
template <bool Simd, int S, int... D>
constexpr std::array<RowFn, kRgbLayouts> FormsFrom(std::integer_sequence<int, D...>) {
    return {RgbToRgbForm<S, D, Simd>()...};
}

template <bool Simd>
struct Forms {
    using Layouts = std::integer_sequence<int, kRgb32, kRgb24, kRgb16, kRgb15>;
    // The rows here and the sequence in Layouts must both follow the numeric order of the layout
    // constants, since lookups use those constants directly as indexes.
    static constexpr std::array<RowFn, kRgbLayouts> forms[kRgbLayouts] = {
        FormsFrom<Simd, kRgb32>(Layouts{}), FormsFrom<Simd, kRgb24>(Layouts{}),
        FormsFrom<Simd, kRgb16>(Layouts{}), FormsFrom<Simd, kRgb15>(Layouts{})};
};

}  // namespace

// Hands FormAt the candidates for one pair: the portable entry, the SSE2 entry and a getter for
// tables of type SimdRowForms. The indexes are not checked, so s and d must be below kRgbLayouts.
RowFn RgbToRgbRowForm(int s, int d, SimdLevel level) {
    return FormAt(level, Forms<false>::forms[s][d], VUV_IF_SSE2(Forms<true>::forms[s][d]),
                  [s, d](const SimdRowForms& t) { return t.rgbToRgb[s][d]; });
}

// May be called repeatedly and from several threads: the table is filled once, and a concurrent
// caller waits in call_once until it is complete. FastestForm receives a callback that yields the
// pair's form for a given level.
void InitRgbRowConverters() {
    static std::once_flag once;
    std::call_once(once, [] {
        for (int s = 0; s < kRgbLayouts; ++s)
            for (int d = 0; d < kRgbLayouts; ++d)
                g_rgbToRgbRow[s][d] =
                    FastestForm<RowFn>([s, d](SimdLevel l) { return RgbToRgbRowForm(s, d, l); });
    });
}
