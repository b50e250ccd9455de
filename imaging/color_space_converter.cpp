#include "imaging/color_space_converter.h"

#include <mutex>

#include "imaging/frame_kernels.h"

uint32_t CpuFeatureFlags() {
#if defined(VUV_HAVE_SSE2)
    // Every x86-64 processor has SSE2.
    static const uint32_t flags = kCpuFeatureSse2;
#else
    static const uint32_t flags = 0;
#endif
    return flags;
}

namespace {

constexpr int kMaxTargets = 13;

struct TargetRow {
    uint32_t source;
    uint32_t count;
    uint32_t targets[kMaxTargets];
    FrameKernel kernels[kMaxTargets];
};

// One row per source code; each destination in order of preference with its
// kernel at the same index. "YUYV" shares the row of "YUY2" and "IYUV" that
// of "I420".
const TargetRow kTargetTable[] = {
    {FOURCC_ARGB, 1, {FOURCC_ARGB}, {CopyKernel<4>}},
    {FOURCC_RG32,
     4,
     {FOURCC_RG32, FOURCC_RG24, FOURCC_RG16, FOURCC_RG15},
     {CopyKernel<4>, RgbToRgbKernel<kRgb32, kRgb24>, RgbToRgbKernel<kRgb32, kRgb16>,
      RgbToRgbKernel<kRgb32, kRgb15>}},
    {FOURCC_RG24,
     4,
     {FOURCC_RG24, FOURCC_RG32, FOURCC_RG16, FOURCC_RG15},
     {CopyKernel<3>, RgbToRgbKernel<kRgb24, kRgb32>, RgbToRgbKernel<kRgb24, kRgb16>,
      RgbToRgbKernel<kRgb24, kRgb15>}},
    {FOURCC_RG16,
     4,
     {FOURCC_RG16, FOURCC_RG15, FOURCC_RG24, FOURCC_RG32},
     {CopyKernel<2>, RgbToRgbKernel<kRgb16, kRgb15>, RgbToRgbKernel<kRgb16, kRgb24>,
      RgbToRgbKernel<kRgb16, kRgb32>}},
    {FOURCC_RG15,
     4,
     {FOURCC_RG15, FOURCC_RG16, FOURCC_RG24, FOURCC_RG32},
     {CopyKernel<2>, RgbToRgbKernel<kRgb15, kRgb16>, RgbToRgbKernel<kRgb15, kRgb24>,
      RgbToRgbKernel<kRgb15, kRgb32>}},
    {FOURCC_YUY2, 2, {FOURCC_YUY2, FOURCC_YUYV}, {CopyKernel<2>, CopyKernel<2>}},
    {FOURCC_YVYU, 1, {FOURCC_YVYU}, {CopyKernel<2>}},
    {FOURCC_UYVY, 1, {FOURCC_UYVY}, {CopyKernel<2>}},
    {FOURCC_VYUY, 1, {FOURCC_VYUY}, {CopyKernel<2>}},
    {FOURCC_YV12,
     4,
     {FOURCC_YV12, FOURCC_I420, FOURCC_IYUV, FOURCC_GRAY},
     {Copy420Kernel<false>, Copy420Kernel<true>, Copy420Kernel<true>, CopyLumaKernel}},
    {FOURCC_I420,
     4,
     {FOURCC_I420, FOURCC_IYUV, FOURCC_YV12, FOURCC_GRAY},
     {Copy420Kernel<false>, Copy420Kernel<false>, Copy420Kernel<true>, CopyLumaKernel}},
    {FOURCC_NV12, 1, {FOURCC_NV12}, {CopyNV12Kernel}},
};

void InitRowConverters() {
    static std::once_flag ready;
    std::call_once(ready, [] {
        InitRgbRowConverters();
    });
}

}  // namespace

CColorSpaceConverter::CColorSpaceConverter() { InitRowConverters(); }

CColorSpaceConverter::~CColorSpaceConverter() = default;

uint32_t CColorSpaceConverter::LookupTargets(uint32_t srcFourcc, uint32_t* count,
                                             const uint32_t** targets,
                                             const FrameKernel** kernels) {
    if (srcFourcc == FOURCC_YUYV)
        srcFourcc = FOURCC_YUY2;
    else if (srcFourcc == FOURCC_IYUV)
        srcFourcc = FOURCC_I420;
    for (const TargetRow& row : kTargetTable) {
        if (row.source != srcFourcc)
            continue;
        *count = row.count;
        *targets = row.targets;
        *kernels = row.kernels;
        return 1;
    }
    return 0;
}

uint32_t CColorSpaceConverter::SetFormats(uint32_t srcFourcc, uint32_t dstFourcc) {
    if (srcFourcc == srcFourcc_ && dstFourcc == dstFourcc_)
        return 1;
    uint32_t count = 0;
    const uint32_t* targets = nullptr;
    const FrameKernel* kernels = nullptr;
    if (!LookupTargets(srcFourcc, &count, &targets, &kernels))
        return 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (targets[i] != dstFourcc)
            continue;
        srcFourcc_ = srcFourcc;
        dstFourcc_ = dstFourcc;
        kernel_ = kernels[i];
        return 1;
    }
    return 0;
}

uint32_t CColorSpaceConverter::Convert(const uint8_t* src, int32_t srcStride, uint32_t srcWidth,
                                       uint32_t srcHeight, uint32_t srcX, uint32_t srcY,
                                       uint8_t* dst, int32_t dstStride, uint32_t dstWidth,
                                       uint32_t dstHeight, uint32_t dstX, uint32_t dstY,
                                       uint32_t width, uint32_t height, uint32_t flags) {
    if (!kernel_)
        return 0;
    return kernel_(src, srcStride, srcWidth, srcHeight, srcX, srcY, dst, dstStride, dstWidth,
                   dstHeight, dstX, dstY, width, height, flags);
}
