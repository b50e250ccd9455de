/*
 * Blends rows of bytes into a destination in place, with one alpha for all bytes or with a mask
 * byte for each, and builds such masks from the alpha of four-byte pixels. InitBlendKernels has to
 * run first: it picks a form of each blend by SIMD level and stores it in the two global pointers
 * that callers go through. The SSE2 forms test alignment once per call, run one of four template
 * loops and leave the end of each row to the portable row code, so they give the same bytes as the
 * portable forms. BuildAlphaMask is independent of that choice and prepares the masks the mask
 * kernels read.
 */
#include "imaging/blend_kernels.h"

#include <emmintrin.h>

#include <cstring>
#include <mutex>


// Read without a lock. A thread that has returned from InitBlendKernels sees the filled pointers,
// because call_once orders the writes before its return.
BlendConstantAlphaKernel BlendConstantAlpha = nullptr;
BlendWithMaskKernel BlendWithMask = nullptr;

namespace {

// The weights add up to 255 but the shift divides by 256, so results come out slightly low: s = d
// = 200 with a = 128 gives 51000 >> 8 = 199. The alpha must not exceed 255, or 255 - a wraps
// around.
inline uint8_t BlendByte(uint8_t s, uint8_t d, uint32_t a) {
    return uint8_t((s * a + d * (255 - a)) >> 8);
}

// Also finishes the rows of BlendConstantAlphaLoop, so its rounding has to stay the same as that
// of Blend16.
inline void BlendRowPlain(uint8_t* dst, const uint8_t* src, int32_t widthBytes, uint32_t alpha) {
    for (int32_t i = 0; i < widthBytes; ++i) dst[i] = BlendByte(src[i], dst[i], alpha);
}

inline void BlendMaskRowPlain(uint8_t* dst, const uint8_t* src, const uint8_t* mask, int32_t widthBytes) {
    for (int32_t i = 0; i < widthBytes; ++i) dst[i] = BlendByte(src[i], dst[i], mask[i]);
}

// Copies row by row because the strides may differ from the width; bytes between the rows stay
// untouched. The strides are signed, so a picture can also be walked upwards.
void CopyRows(uint8_t* dst, int32_t dstStride, const uint8_t* src, int32_t srcStride, int32_t widthBytes,
              uint32_t rows) {
    // A negative width would turn into a huge size_t in memcpy.
    if (widthBytes <= 0) return;
    for (uint32_t y = 0; y < rows; ++y, dst += dstStride, src += srcStride) std::memcpy(dst, src, size_t(widthBytes));
}

// The flag is fixed at compile time, so each instance holds one kind of load. The aligned load
// faults on an address that isn't a multiple of 16.
template <bool kAligned>
inline __m128i Load(const uint8_t* p) {
    return kAligned ? _mm_load_si128(reinterpret_cast<const __m128i*>(p))
                    : _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

template <bool kAligned>
inline void Store(uint8_t* p, __m128i v) {
    if (kAligned)
        _mm_store_si128(reinterpret_cast<__m128i*>(p), v);
    else
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}

// (s * w + d * (255 - w)) >> 8 on 16 bytes; w and its complement are given
// per byte. Every product and their sum stay below 65536, so 16-bit lanes
// hold them exactly.
inline __m128i Blend16(__m128i s, __m128i d, __m128i w, __m128i wc) {
    // Interleaving with zero widens each byte to a 16-bit lane, the low eight bytes into lo and
    // the high eight into hi.
    const __m128i zero = _mm_setzero_si128();
    __m128i lo = _mm_add_epi16(_mm_mullo_epi16(_mm_unpacklo_epi8(s, zero), _mm_unpacklo_epi8(w, zero)),
                               _mm_mullo_epi16(_mm_unpacklo_epi8(d, zero), _mm_unpacklo_epi8(wc, zero)));
    __m128i hi = _mm_add_epi16(_mm_mullo_epi16(_mm_unpackhi_epi8(s, zero), _mm_unpackhi_epi8(w, zero)),
                               _mm_mullo_epi16(_mm_unpackhi_epi8(d, zero), _mm_unpackhi_epi8(wc, zero)));
    // The largest sum is 255 * 255 = 65025, which shifts down to 254, so the saturating pack never
    // clips. It also puts the two halves back in their original byte order.
    return _mm_packus_epi16(_mm_srli_epi16(lo, 8), _mm_srli_epi16(hi, 8));
}

// The flags promise that every 16-byte step on that side is aligned; the caller gets them from
// ChooseBlendLoop.
template <bool kAlignedDst, bool kAlignedSrc>
void BlendConstantAlphaLoop(uint8_t* dst, int32_t dstStride, const uint8_t* src, int32_t srcStride,
                            int32_t widthBytes, uint32_t rows, uint8_t alpha) {
    const __m128i w = _mm_set1_epi8(char(alpha));
    const __m128i wc = _mm_set1_epi8(char(255 - alpha));
    // A width of 100 bytes gives 6 blocks, or 96 bytes, and leaves 4 for the plain row code.
    const int32_t blocks = widthBytes >> 4;
    for (uint32_t y = 0; y < rows; ++y, dst += dstStride, src += srcStride) {
        for (int32_t b = 0; b < blocks; ++b) {
            uint8_t* d = dst + 16 * b;
            Store<kAlignedDst>(d, Blend16(Load<kAlignedSrc>(src + 16 * b), Load<kAlignedDst>(d), w, wc));
        }
        const int32_t done = blocks << 4;
        BlendRowPlain(dst + done, src + done, widthBytes - done, alpha);
    }
}

template <bool kAlignedDst, bool kAlignedSrc>
void BlendWithMaskLoop(uint8_t* dst, int32_t dstStride, const uint8_t* src, int32_t srcStride,
                       const uint8_t* mask, int32_t maskStride, int32_t widthBytes, uint32_t rows) {
    // XOR with 0xFF gives 255 - m in each byte without any borrow: 64 becomes 191.
    const __m128i ones = _mm_set1_epi8(char(0xFF));
    const int32_t blocks = widthBytes >> 4;
    for (uint32_t y = 0; y < rows; ++y, dst += dstStride, src += srcStride, mask += maskStride) {
        for (int32_t b = 0; b < blocks; ++b) {
            uint8_t* d = dst + 16 * b;
            // The mask shares the source's alignment flag, so that flag may be set only when both
            // are aligned.
            const __m128i m = Load<kAlignedSrc>(mask + 16 * b);
            Store<kAlignedDst>(d, Blend16(Load<kAlignedSrc>(src + 16 * b), Load<kAlignedDst>(d), m,
                                          _mm_xor_si128(m, ones)));
        }
        const int32_t done = blocks << 4;
        BlendMaskRowPlain(dst + done, src + done, mask + done, widthBytes - done);
    }
}

// The OR has its low four bits clear only if pointer and stride are both multiples of 16, which
// keeps every row start aligned. A stride of 1288 fails, since 1288 & 15 is 8 and the second row
// would be off. Negative strides work too, as two's complement keeps the low bits.
inline bool Aligned16(const void* p, int32_t stride) {
    return ((reinterpret_cast<uintptr_t>(p) | uintptr_t(uint32_t(stride))) & 15) == 0;
}

void SelectKernels() {
    BlendConstantAlpha = FastestForm<BlendConstantAlphaKernel>(BlendConstantAlphaForm);
    BlendWithMask = FastestForm<BlendWithMaskKernel>(BlendWithMaskForm);
}

std::once_flag g_blendKernelsOnce;

}  // namespace

void InitBlendKernels() {
    // A second first caller waits until the pointers are filled.
    std::call_once(g_blendKernelsOnce, SelectKernels);
}

// The table is indexed by the level itself, so its order must follow the values of SimdLevel, and
// the level must be below kSimdLevels. A level added without a form here would yield a null
// pointer.
BlendConstantAlphaKernel BlendConstantAlphaForm(SimdLevel level) {
    static const BlendConstantAlphaKernel forms[kSimdLevels] = {
        BlendConstantAlphaPlain, BlendConstantAlphaSse2, BlendConstantAlphaSsse3, BlendConstantAlphaAvx2};
    return forms[level];
}

BlendWithMaskKernel BlendWithMaskForm(SimdLevel level) {
    static const BlendWithMaskKernel forms[kSimdLevels] = {BlendWithMaskPlain, BlendWithMaskSse2,
                                                           BlendWithMaskSsse3, BlendWithMaskAvx2};
    return forms[level];
}

void BlendConstantAlphaPlain(uint8_t* dst, int32_t dstStride, const uint8_t* src, int32_t srcStride,
                             int32_t widthBytes, uint32_t rows, uint8_t alpha) {
    // The formula would still change the picture at alpha 0: a destination byte of 200 would
    // become 200 * 255 >> 8 = 199.
    if (alpha == 0) return;
    // Likewise the formula would turn a source byte of 255 into 254, so full alpha is a plain
    // copy.
    if (alpha == 255) {
        CopyRows(dst, dstStride, src, srcStride, widthBytes, rows);
        return;
    }
    for (uint32_t y = 0; y < rows; ++y, dst += dstStride, src += srcStride) BlendRowPlain(dst, src, widthBytes, alpha);
}

void BlendWithMaskPlain(uint8_t* dst, int32_t dstStride, const uint8_t* src, int32_t srcStride,
                        const uint8_t* mask, int32_t maskStride, int32_t widthBytes, uint32_t rows) {
    for (uint32_t y = 0; y < rows; ++y, dst += dstStride, src += srcStride, mask += maskStride)
        BlendMaskRowPlain(dst, src, mask, widthBytes);
}

// Without a mask, the null pointer and stride 0 count as aligned, so the source alone decides bit
// 1. An aligned destination with a misaligned source or mask gives 1,
// kBlendAlignedDstUnalignedSrc.
BlendLoop ChooseBlendLoop(const void* dst, int32_t dstStride, const void* src, int32_t srcStride,
                          const void* mask, int32_t maskStride) {
    const bool alignedDst = Aligned16(dst, dstStride);
    const bool alignedSrc = Aligned16(src, srcStride) && Aligned16(mask, maskStride);
    return BlendLoop((alignedDst ? 1u : 0u) | (alignedSrc ? 2u : 0u));
}

void BlendConstantAlphaSse2(uint8_t* dst, int32_t dstStride, const uint8_t* src, int32_t srcStride,
                            int32_t widthBytes, uint32_t rows, uint8_t alpha) {
    // The same two shortcuts as in the plain form; without them the forms would differ at alpha 0
    // and 255.
    if (alpha == 0) return;
    if (alpha == 255) {
        CopyRows(dst, dstStride, src, srcStride, widthBytes, rows);
        return;
    }
    switch (ChooseBlendLoop(dst, dstStride, src, srcStride)) {
    case kBlendAlignedDstAlignedSrc:
        BlendConstantAlphaLoop<true, true>(dst, dstStride, src, srcStride, widthBytes, rows, alpha);
        break;
    case kBlendUnalignedDstAlignedSrc:
        BlendConstantAlphaLoop<false, true>(dst, dstStride, src, srcStride, widthBytes, rows, alpha);
        break;
    case kBlendAlignedDstUnalignedSrc:
        BlendConstantAlphaLoop<true, false>(dst, dstStride, src, srcStride, widthBytes, rows, alpha);
        break;
    case kBlendUnalignedDstUnalignedSrc:
        BlendConstantAlphaLoop<false, false>(dst, dstStride, src, srcStride, widthBytes, rows, alpha);
        break;
    }
}

void BlendWithMaskSse2(uint8_t* dst, int32_t dstStride, const uint8_t* src, int32_t srcStride,
                       const uint8_t* mask, int32_t maskStride, int32_t widthBytes, uint32_t rows) {
    switch (ChooseBlendLoop(dst, dstStride, src, srcStride, mask, maskStride)) {
    case kBlendAlignedDstAlignedSrc:
        BlendWithMaskLoop<true, true>(dst, dstStride, src, srcStride, mask, maskStride, widthBytes, rows);
        break;
    case kBlendUnalignedDstAlignedSrc:
        BlendWithMaskLoop<false, true>(dst, dstStride, src, srcStride, mask, maskStride, widthBytes, rows);
        break;
    case kBlendAlignedDstUnalignedSrc:
        BlendWithMaskLoop<true, false>(dst, dstStride, src, srcStride, mask, maskStride, widthBytes, rows);
        break;
    case kBlendUnalignedDstUnalignedSrc:
        BlendWithMaskLoop<false, false>(dst, dstStride, src, srcStride, mask, maskStride, widthBytes, rows);
        break;
    }
}

void BuildAlphaMask(uint32_t layout, const uint8_t* bgra, int32_t bgraStride, uint8_t* mask,
                    int32_t maskStride, int32_t widthPixels, uint32_t rows) {
    // kAlphaMaskUyvy is the highest layout number. Without this test an unknown layout would be
    // written as UYVY by the last branch.
    if (layout > kAlphaMaskUyvy) return;
    // Two pixels share their chroma bytes, so the work goes by pairs: a width of 5 gives 2 pairs.
    const int32_t pairs = widthPixels >> 1;
    for (uint32_t y = 0; y < rows; ++y, bgra += bgraStride, mask += maskStride) {
        if (layout == kAlphaMaskRg32) {
            for (int32_t x = 0; x < widthPixels; ++x) std::memset(mask + 4 * x, bgra[4 * x + 3], 4);
            continue;
        }
        for (int32_t p = 0; p < pairs; ++p) {
            const uint8_t a0 = bgra[8 * p + 3];
            const uint8_t a1 = bgra[8 * p + 7];
            // The sum is computed as int and can't overflow; the mean rounds down, so 255 and 0
            // give 127.
            const uint8_t mean = uint8_t((a0 + a1) >> 1);
            uint8_t* m = mask + 4 * p;
            if (layout == kAlphaMaskYuy2) {
                // Each luma byte gets its own pixel's alpha and the shared chroma bytes get the
                // mean: alphas 200 and 100 give 200, 150, 100, 150.
                m[0] = a0, m[1] = mean, m[2] = a1, m[3] = mean;
            } else {
                m[0] = mean, m[1] = a0, m[2] = mean, m[3] = a1;
            }
        }
    }
}
