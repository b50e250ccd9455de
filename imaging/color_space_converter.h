// Converts a rectangle between two pixel layouts, without scaling or
// clipping, through a static table of supported pairs in order of preference.
#ifndef VUV_IMAGING_COLOR_SPACE_CONVERTER_H
#define VUV_IMAGING_COLOR_SPACE_CONVERTER_H

#include <cstdint>

#include "imaging/fourcc.h"

// One plane of a picture.
struct PlaneRef {
    uint8_t* data;
    int32_t stride;
};

// Frame kernel: places the rectangle in both pictures and converts it.
// flags bit 0: the source is stored bottom-up; bit 1: the destination is.
// srcWidth and dstWidth are not used. Returns 1.
typedef uint32_t (*FrameKernel)(const uint8_t* src, int32_t srcStride, uint32_t srcWidth,
                                uint32_t srcHeight, uint32_t srcX, uint32_t srcY, uint8_t* dst,
                                int32_t dstStride, uint32_t dstWidth, uint32_t dstHeight,
                                uint32_t dstX, uint32_t dstY, uint32_t width, uint32_t height,
                                uint32_t flags);

constexpr uint32_t kConvertSourceBottomUp = 1;
constexpr uint32_t kConvertDestinationBottomUp = 2;

// Process-wide processor-feature word, read from the processor once: bit 3
// means SSE2 (always set on x86-64), bit 4 SSSE3, bit 5 AVX2 (with the
// operating system saving the 256-bit registers).
constexpr uint32_t kCpuFeatureSse2 = 8;
constexpr uint32_t kCpuFeatureSsse3 = 16;
constexpr uint32_t kCpuFeatureAvx2 = 32;
uint32_t CpuFeatureFlags();

class CColorSpaceConverter {
public:
    CColorSpaceConverter();
    virtual ~CColorSpaceConverter();

    // The destinations of a source code in order of preference, with the
    // parallel kernels: 1, or 0 (outputs untouched) for an unknown source.
    static uint32_t LookupTargets(uint32_t srcFourcc, uint32_t* count, const uint32_t** targets,
                                  const FrameKernel** kernels);

    // 1 when the pair is now set; 0 when it is not supported (the previous
    // pair stays).
    uint32_t SetFormats(uint32_t srcFourcc, uint32_t dstFourcc);

    // Runs the kernel of the current pair; 0 when no pair is set.
    uint32_t Convert(const uint8_t* src, int32_t srcStride, uint32_t srcWidth, uint32_t srcHeight,
                     uint32_t srcX, uint32_t srcY, uint8_t* dst, int32_t dstStride,
                     uint32_t dstWidth, uint32_t dstHeight, uint32_t dstX, uint32_t dstY,
                     uint32_t width, uint32_t height, uint32_t flags);

    uint32_t SourceFourcc() const { return srcFourcc_; }
    uint32_t DestinationFourcc() const { return dstFourcc_; }

private:
    uint32_t srcFourcc_ = FOURCC_UNKN;
    uint32_t dstFourcc_ = FOURCC_UNKN;
    FrameKernel kernel_ = nullptr;
};

#endif
