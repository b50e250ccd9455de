// Small SSE2 helpers shared by the row converters' SSE2 forms.
#ifndef VUV_IMAGING_SIMD_H
#define VUV_IMAGING_SIMD_H

#include "imaging/row_converters.h"

#if defined(VUV_HAVE_SSE2)
#include <emmintrin.h>

#include <cstring>

// Multiplies the 16-bit pairs (a, b) of `pairs` by (ca, cb) and adds each
// pair's products: a * ca + b * cb in 32-bit lanes.
inline __m128i MulAdd(__m128i pairs, int ca, int cb) {
    return _mm_madd_epi16(
        pairs, _mm_set1_epi32(int32_t(uint32_t(uint16_t(ca)) | uint32_t(uint16_t(cb)) << 16)));
}

inline __m128i Load32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return _mm_cvtsi32_si128(int(v));
}
inline void Store32(uint8_t* p, __m128i v) {
    const uint32_t w = uint32_t(_mm_cvtsi128_si32(v));
    std::memcpy(p, &w, 4);
}

// 4 pixels B, G, R (the low 12 bytes of v) spread to B, G, R, 0.
inline __m128i BgrToBgrx4(__m128i v) {
    const __m128i q = _mm_unpacklo_epi64(v, _mm_srli_si128(v, 6));  // pixels 0,1 | 2,3
    return _mm_or_si128(_mm_and_si128(q, _mm_set1_epi64x(0x0000000000FFFFFFLL)),
                        _mm_and_si128(_mm_slli_epi64(q, 8), _mm_set1_epi64x(0x00FFFFFF00000000LL)));
}

// 4 pixels B, G, R, X packed to B, G, R in the low 12 bytes (the rest 0).
inline __m128i BgrxToBgr4(__m128i q) {
    // Per 64-bit lane: B, G, R of both pixels in bytes 0-5.
    const __m128i v = _mm_or_si128(_mm_and_si128(q, _mm_set1_epi64x(0x0000000000FFFFFFLL)),
                                   _mm_and_si128(_mm_srli_epi64(q, 8), _mm_set1_epi64x(0x0000FFFFFF000000LL)));
    return _mm_or_si128(_mm_and_si128(v, _mm_set_epi64x(0, -1)), _mm_slli_si128(_mm_srli_si128(v, 8), 6));
}
#endif

#endif
