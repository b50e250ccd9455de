// Byte-wise blending of one picture's rows into another's, with one constant
// alpha or through a per-byte alpha plane, and the building of such a plane
// from B, G, R, A pixels. The kernels know nothing of pixel formats: every row
// is a run of bytes, so one kernel serves every packed canvas layout.
#ifndef VUV_IMAGING_BLEND_KERNELS_H
#define VUV_IMAGING_BLEND_KERNELS_H

#include <cstdint>

#include "imaging/simd_level.h"

// d = (s * alpha + d * (255 - alpha)) >> 8 for every byte; alpha 0 writes
// nothing and alpha 255 copies the rows.
typedef void (*BlendConstantAlphaKernel)(uint8_t* dst, int32_t dstStride, const uint8_t* src,
                                         int32_t srcStride, int32_t widthBytes, uint32_t rows,
                                         uint8_t alpha);
// d = (s * m + d * (255 - m)) >> 8 for every byte, m the mask byte at the
// same position; no special case for 0 or 255.
typedef void (*BlendWithMaskKernel)(uint8_t* dst, int32_t dstStride, const uint8_t* src,
                                    int32_t srcStride, const uint8_t* mask, int32_t maskStride,
                                    int32_t widthBytes, uint32_t rows);

// The process-wide blending kernels: empty until InitBlendKernels has run,
// then fixed for the life of the process.
extern BlendConstantAlphaKernel BlendConstantAlpha;
extern BlendWithMaskKernel BlendWithMask;

// Fills the two kernel pointers on the first call (the forms of the highest
// SIMD level the processor runs); later calls, also concurrent ones, return
// once the pointers are filled.
void InitBlendKernels();

// Mask layouts of BuildAlphaMask: the canvas byte order a mask serves.
constexpr uint32_t kAlphaMaskRg32 = 0;  // B, G, R, X: A, A, A, A per pixel
constexpr uint32_t kAlphaMaskYuy2 = 1;  // Y0, U, Y1, V: A0, mean, A1, mean per pair
constexpr uint32_t kAlphaMaskUyvy = 2;  // U, Y0, V, Y1: mean, A0, mean, A1 per pair

// Writes the mask bytes of `rows` rows of `widthPixels` B, G, R, A pixels. In
// the 4:2:2 layouts an odd last pixel gets no mask bytes; an unknown layout
// writes nothing.
void BuildAlphaMask(uint32_t layout, const uint8_t* bgra, int32_t bgraStride, uint8_t* mask,
                    int32_t maskStride, int32_t widthPixels, uint32_t rows);

// The forms behind each pointer, callable side by side. The SSSE3 and AVX2
// forms blend with byte multiply-adds, 16 or 32 bytes at a step.
void BlendConstantAlphaPlain(uint8_t* dst, int32_t dstStride, const uint8_t* src, int32_t srcStride,
                             int32_t widthBytes, uint32_t rows, uint8_t alpha);
void BlendConstantAlphaSse2(uint8_t* dst, int32_t dstStride, const uint8_t* src, int32_t srcStride,
                            int32_t widthBytes, uint32_t rows, uint8_t alpha);
void BlendWithMaskPlain(uint8_t* dst, int32_t dstStride, const uint8_t* src, int32_t srcStride,
                        const uint8_t* mask, int32_t maskStride, int32_t widthBytes, uint32_t rows);
void BlendWithMaskSse2(uint8_t* dst, int32_t dstStride, const uint8_t* src, int32_t srcStride,
                       const uint8_t* mask, int32_t maskStride, int32_t widthBytes, uint32_t rows);
void BlendConstantAlphaSsse3(uint8_t* dst, int32_t dstStride, const uint8_t* src, int32_t srcStride,
                             int32_t widthBytes, uint32_t rows, uint8_t alpha);
void BlendWithMaskSsse3(uint8_t* dst, int32_t dstStride, const uint8_t* src, int32_t srcStride,
                        const uint8_t* mask, int32_t maskStride, int32_t widthBytes, uint32_t rows);
void BlendConstantAlphaAvx2(uint8_t* dst, int32_t dstStride, const uint8_t* src, int32_t srcStride,
                            int32_t widthBytes, uint32_t rows, uint8_t alpha);
void BlendWithMaskAvx2(uint8_t* dst, int32_t dstStride, const uint8_t* src, int32_t srcStride,
                       const uint8_t* mask, int32_t maskStride, int32_t widthBytes, uint32_t rows);

// The form of each blend at a SIMD level.
BlendConstantAlphaKernel BlendConstantAlphaForm(SimdLevel level);
BlendWithMaskKernel BlendWithMaskForm(SimdLevel level);

// The loop an SSE2 dispatcher runs: bit 0 set when the destination pointer
// and stride are both multiples of 16 (aligned destination accesses), bit 1
// set when the source's, and for the mask kernel also the mask's, are.
enum BlendLoop : uint32_t {
    kBlendUnalignedDstUnalignedSrc = 0,
    kBlendAlignedDstUnalignedSrc = 1,
    kBlendUnalignedDstAlignedSrc = 2,
    kBlendAlignedDstAlignedSrc = 3,
};
BlendLoop ChooseBlendLoop(const void* dst, int32_t dstStride, const void* src, int32_t srcStride,
                          const void* mask = nullptr, int32_t maskStride = 0);

#endif
