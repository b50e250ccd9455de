// SSE2 forms of the YUV row converters. Each gives the same bytes as its
// portable form; it uses aligned loads and stores when all its row pointers
// and strides are multiples of 16.
#include "imaging/row_converters.h"

#if defined(VUV_HAVE_SSE2)
#include <emmintrin.h>

#include <cstdlib>

namespace {

// Splits packed 4:2:2 rows into planes, extracts their luma or swaps their bytes, with vector
// loops for whole blocks and plain loops for the pixels left over. The row functions turn flip
// into a start row and a step, test alignment once for the whole call, and then enter a template
// built for aligned or unaligned access. The YVYU entry point exchanges the chroma planes and
// reuses the YUY2 path. No state is kept between calls, and the code exists only where
// VUV_HAVE_SSE2 is defined.
template <bool Aligned>
inline __m128i Load(const uint8_t* p) {
    // The aligned load faults on an address that is not a multiple of 16, so Aligned may be true
    // only after the pointers and strides have been tested.
    return Aligned ? _mm_load_si128(reinterpret_cast<const __m128i*>(p))
                   : _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
template <bool Aligned>
inline void Store(uint8_t* p, __m128i v) {
    if (Aligned)
        _mm_store_si128(reinterpret_cast<__m128i*>(p), v);
    else
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}
// Works at any address. Separate U and V rows need that: they advance 8 bytes a block, so even in
// an aligned plane every second block starts off a 16-byte boundary.
inline void Store8(uint8_t* p, __m128i v) { _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v); }

inline bool Aligned16(const void* p) { return (reinterpret_cast<uintptr_t>(p) & 15) == 0; }
// A first row and a stride that are both multiples of 16 put every later row on one too, so a
// single test covers the picture. abs lets a negative step pass the same test: -640 counts as 640.
inline bool Aligned16(ptrdiff_t stride) { return (std::abs(stride) & 15) == 0; }

// Must round as _mm_avg_epu8 does, or the tail would differ from the blocks: 4 and 7 give 6.
inline uint8_t Avg(int a, int b) { return uint8_t((a + b + 1) >> 1); }

// "YUY2" row pairs into Y, U, V (or Y, UV): 16 pixels of both rows per step,
// then the remaining pixel pairs one by one.
template <bool Aligned, bool Nv12>
void Yuy2ToPlanar(const uint8_t* src, ptrdiff_t step, const PlaneRef* planes, int32_t width,
                  int32_t rows) {
    const int32_t pairs = width >> 1;
    // A block is 8 pairs: 16 pixels, 32 source bytes. Width 22 gives 11 pairs, so one block and
    // then pairs 8 to 10 in the tail loop; width 23 gives the same, its last pixel left out.
    const int32_t blocks = pairs >> 3;
    const __m128i low = _mm_set1_epi16(0x00FF);
    const __m128i zero = _mm_setzero_si128();
    // An odd last row is dropped: 5 rows make 2 row pairs.
    for (int32_t k = 0; k < rows / 2; ++k) {
        const uint8_t* r0 = src + 2 * k * step;
        // With a negative step this row lies before r0 in memory but is still the next in reading
        // order.
        const uint8_t* r1 = r0 + step;
        uint8_t* y0 = planes[0].data + ptrdiff_t(2 * k) * planes[0].stride;
        uint8_t* y1 = y0 + planes[0].stride;
        uint8_t* u = planes[1].data + ptrdiff_t(k) * planes[1].stride;
        uint8_t* v = Nv12 ? nullptr : planes[2].data + ptrdiff_t(k) * planes[2].stride;
        for (int32_t b = 0; b < blocks; ++b) {
            const __m128i a0 = Load<Aligned>(r0 + 32 * b), a1 = Load<Aligned>(r0 + 32 * b + 16);
            const __m128i c0 = Load<Aligned>(r1 + 32 * b), c1 = Load<Aligned>(r1 + 32 * b + 16);
            // Masking leaves the even bytes, the luma, in 16-bit lanes of at most 255, so the
            // saturating pack is exact.
            Store<Aligned>(y0 + 16 * b, _mm_packus_epi16(_mm_and_si128(a0, low), _mm_and_si128(a1, low)));
            Store<Aligned>(y1 + 16 * b, _mm_packus_epi16(_mm_and_si128(c0, low), _mm_and_si128(c1, low)));
            // The average works byte by byte, so luma cannot carry into chroma. The shift then
            // drops the averaged luma and keeps the odd bytes, U and V.
            const __m128i m0 = _mm_srli_epi16(_mm_avg_epu8(a0, c0), 8);
            const __m128i m1 = _mm_srli_epi16(_mm_avg_epu8(a1, c1), 8);
            const __m128i uv = _mm_packus_epi16(m0, m1);  // U0 V0 U1 V1 ...
            if (Nv12) {
                // Eight UV pairs fill 16 bytes, twice the advance of the separate planes below, so
                // this row can use the full aligned store.
                Store<Aligned>(u + 16 * b, uv);
            } else {
                Store8(u + 8 * b, _mm_packus_epi16(_mm_and_si128(uv, low), zero));
                Store8(v + 8 * b, _mm_packus_epi16(_mm_srli_epi16(uv, 8), zero));
            }
        }
        for (int32_t i = blocks * 8; i < pairs; ++i) {
            y0[2 * i] = r0[4 * i];
            y0[2 * i + 1] = r0[4 * i + 2];
            y1[2 * i] = r1[4 * i];
            y1[2 * i + 1] = r1[4 * i + 2];
            const uint8_t cu = Avg(r0[4 * i + 1], r1[4 * i + 1]);
            const uint8_t cv = Avg(r0[4 * i + 3], r1[4 * i + 3]);
            if (Nv12) {
                u[2 * i] = cu;
                u[2 * i + 1] = cv;
            } else {
                u[i] = cu;
                v[i] = cv;
            }
        }
    }
}

template <bool Nv12>
void Yuy2ToPlanarRow(const uint8_t* src, int32_t srcStride, const PlaneRef* planes, int32_t width,
                     int32_t rows, uint8_t flip) {
    src = FirstRow(src, srcStride, rows, flip);
    const ptrdiff_t step = RowStep(srcStride, flip);
    bool aligned = Aligned16(src) && Aligned16(step);
    // Nv12 leaves planes[2] out of the test, as it is not used and need not be supplied. One
    // misaligned pointer or stride sends the whole call to the unaligned form, with the same
    // output.
    for (int i = 0; i < (Nv12 ? 2 : 3); ++i)
        aligned = aligned && Aligned16(planes[i].data) && Aligned16(ptrdiff_t(planes[i].stride));
    if (aligned)
        Yuy2ToPlanar<true, Nv12>(src, step, planes, width, rows);
    else
        Yuy2ToPlanar<false, Nv12>(src, step, planes, width, rows);
}

// Luma at byte Offset of every 2: 32 pixels per step, then one by one.
template <bool Aligned, int Offset>
void PackedToGray(const uint8_t* src, ptrdiff_t step, uint8_t* dst, int32_t dstStride,
                  int32_t width, int32_t rows) {
    const __m128i low = _mm_set1_epi16(0x00FF);
    // 32 pixels take 64 source bytes. Width 70 gives two blocks and then pixels 64 to 69 one by
    // one; below 32 the plain loop does the whole row.
    const int32_t blocks = width >> 5;
    // In a little-endian 16-bit lane the byte at offset 1 is the high half and is shifted down;
    // the byte at offset 0 is the low half and is masked out.
    auto luma = [&](__m128i a) { return Offset ? _mm_srli_epi16(a, 8) : _mm_and_si128(a, low); };
    for (int32_t r = 0; r < rows; ++r, src += step, dst += dstStride) {
        for (int32_t b = 0; b < blocks; ++b) {
            const uint8_t* in = src + 64 * b;
            const __m128i a0 = Load<Aligned>(in), a1 = Load<Aligned>(in + 16);
            const __m128i a2 = Load<Aligned>(in + 32), a3 = Load<Aligned>(in + 48);
            Store<Aligned>(dst + 32 * b, _mm_packus_epi16(luma(a0), luma(a1)));
            Store<Aligned>(dst + 32 * b + 16, _mm_packus_epi16(luma(a2), luma(a3)));
        }
        for (int32_t j = blocks * 32; j < width; ++j)
            dst[j] = src[2 * j + Offset];
    }
}

template <int Offset>
void PackedToGrayRow(const uint8_t* src, int32_t srcStride, uint8_t* dst, int32_t dstStride,
                     int32_t width, int32_t rows, uint8_t flip) {
    src = FirstRow(src, srcStride, rows, flip);
    const ptrdiff_t step = RowStep(srcStride, flip);
    // The destination is tested too, because the aligned form also stores to it with aligned
    // instructions.
    if (Aligned16(src) && Aligned16(step) && Aligned16(dst) && Aligned16(ptrdiff_t(dstStride)))
        PackedToGray<true, Offset>(src, step, dst, dstStride, width, rows);
    else
        PackedToGray<false, Offset>(src, step, dst, dstStride, width, rows);
}

// The two bytes of every 16-bit word exchanged: 8 pixels per step.
template <bool Aligned>
void Swap(const uint8_t* src, ptrdiff_t step, uint8_t* dst, int32_t dstStride, int32_t width,
          int32_t rows) {
    const int32_t blocks = width >> 3;
    for (int32_t r = 0; r < rows; ++r, src += step, dst += dstStride) {
        for (int32_t b = 0; b < blocks; ++b) {
            const __m128i a = Load<Aligned>(src + 16 * b);
            // A word 0x1234 becomes 0x3400 | 0x0012 = 0x3412. The shifts stay within their lanes,
            // so no byte reaches a neighbouring word.
            Store<Aligned>(dst + 16 * b, _mm_or_si128(_mm_slli_epi16(a, 8), _mm_srli_epi16(a, 8)));
        }
        for (int32_t j = blocks * 8; j < width; ++j) {
            // Saved before the first write, so the pair comes out right even when src and dst are
            // the same row. The portable form needs separate rows, so callers that may get either
            // cannot rely on this.
            const uint8_t first = src[2 * j];
            dst[2 * j] = src[2 * j + 1];
            dst[2 * j + 1] = first;
        }
    }
}

}  // namespace

void Yuy2To420Row_SSE2(const uint8_t* src, int32_t srcStride, const PlaneRef* planes,
                       int32_t width, int32_t rows, uint8_t flip) {
    Yuy2ToPlanarRow<false>(src, srcStride, planes, width, rows, flip);
}

void YvyuTo420Row_SSE2(const uint8_t* src, int32_t srcStride, const PlaneRef* planes,
                       int32_t width, int32_t rows, uint8_t flip) {
    // The YUY2 path writes byte 1 of a pair to planes[1] and byte 3 to planes[2]. In YVYU these
    // are V and U, so exchanging the references, strides included, sends both to the right plane.
    const PlaneRef exchanged[3] = {planes[0], planes[2], planes[1]};
    Yuy2ToPlanarRow<false>(src, srcStride, exchanged, width, rows, flip);
}

void Yuy2ToNv12Row_SSE2(const uint8_t* src, int32_t srcStride, const PlaneRef* planes,
                        int32_t width, int32_t rows, uint8_t flip) {
    Yuy2ToPlanarRow<true>(src, srcStride, planes, width, rows, flip);
}

void Yuy2ToGrayRow_SSE2(const uint8_t* src, int32_t srcStride, uint8_t* dst, int32_t dstStride,
                        int32_t width, int32_t rows, uint8_t flip) {
    PackedToGrayRow<0>(src, srcStride, dst, dstStride, width, rows, flip);
}

void UyvyToGrayRow_SSE2(const uint8_t* src, int32_t srcStride, uint8_t* dst, int32_t dstStride,
                        int32_t width, int32_t rows, uint8_t flip) {
    PackedToGrayRow<1>(src, srcStride, dst, dstStride, width, rows, flip);
}

void SwapYuy2UyvyRow_SSE2(const uint8_t* src, int32_t srcStride, uint8_t* dst, int32_t dstStride,
                          int32_t width, int32_t rows, uint8_t flip) {
    src = FirstRow(src, srcStride, rows, flip);
    const ptrdiff_t step = RowStep(srcStride, flip);
    if (Aligned16(src) && Aligned16(step) && Aligned16(dst) && Aligned16(ptrdiff_t(dstStride)))
        Swap<true>(src, step, dst, dstStride, width, rows);
    else
        Swap<false>(src, step, dst, dstStride, width, rows);
}

#endif
