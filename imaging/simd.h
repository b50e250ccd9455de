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
#endif

#endif
