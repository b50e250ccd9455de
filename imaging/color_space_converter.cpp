/*
 * Finds the kernel that converts frames from one four-character pixel format to another and runs
 * it, and reports which SIMD level the processor supports. Constructing a converter prepares the
 * row converters once per process. SetFormats then looks up the pair in a constant table through
 * LookupTargets and keeps the kernel found, which Convert calls for each picture. SetFormats must
 * have succeeded before Convert can do anything. The processor's features are read once and cached
 * for all callers.
 */
#include "imaging/color_space_converter.h"

#include <mutex>

#include "imaging/frame_kernels.h"
#include "imaging/simd_level.h"

namespace {

// Without VUV_HAVE_SSE2 the result is 0, which ProcessorSimdLevel turns into the portable level.
uint32_t ReadCpuFeatures() {
    uint32_t flags = 0;
#if defined(VUV_HAVE_SSE2)
    // Every x86-64 processor has SSE2; the others are asked of the processor
    // (AVX2 only where the operating system also saves the 256-bit registers).
    flags |= kCpuFeatureSse2;
    // Fills the data that __builtin_cpu_supports reads. The explicit call matters if this runs
    // from a static initialiser, possibly before the start-up code has done the same.
    __builtin_cpu_init();
    if (__builtin_cpu_supports("ssse3"))
        flags |= kCpuFeatureSsse3;
    if (__builtin_cpu_supports("avx2"))
        flags |= kCpuFeatureAvx2;
#endif
    return flags;
}

}  // namespace

// The local static is initialised on the first call, under the language's guard against concurrent
// callers, so this also works while other globals are still being constructed.
uint32_t CpuFeatureFlags() {
    static const uint32_t flags = ReadCpuFeatures();
    return flags;
}

// Tests from the highest level down, because a processor with AVX2 has the lower flags set as
// well. With SSSE3 but no AVX2 the answer is kSimdSsse3.
SimdLevel ProcessorSimdLevel() {
    static const SimdLevel level = [] {
        const uint32_t flags = CpuFeatureFlags();
        if (flags & kCpuFeatureAvx2)
            return kSimdAvx2;
        if (flags & kCpuFeatureSsse3)
            return kSimdSsse3;
        return flags & kCpuFeatureSse2 ? kSimdSse2 : kSimdPortable;
    }();
    return level;
}

namespace {

// The length of the longest rows, those of YV12 and I420. A row with more entries won't compile
// until this is raised.
constexpr int kMaxTargets = 13;

// One source format with its reachable destinations. The two arrays run in parallel: targets[i] is
// produced by kernels[i], so an entry must be added, moved or removed in both.
struct TargetRow {
    uint32_t source;
    // Written by hand and must match the entries given. Too small a count hides the last
    // destinations; too large a count exposes zero codes with null kernels.
    uint32_t count;
    uint32_t targets[kMaxTargets];
    // One template often serves both chroma plane orders through a bool. Copy420Kernel<false>
    // keeps the order, as from I420 to IYUV, and Copy420Kernel<true> goes between YV12 and I420,
    // which store their U and V planes in opposite order.
    FrameKernel kernels[kMaxTargets];
};

// One row per source code; each destination in order of preference with its
// kernel at the same index. "YUYV" shares the row of "YUY2" and "IYUV" that
// of "I420".
const TargetRow kTargetTable[] = {
    {FOURCC_ARGB, 1, {FOURCC_ARGB}, {CopyKernel<4>}},
    {FOURCC_RG32,
     11,
     {FOURCC_RG32, FOURCC_RG24, FOURCC_RG16, FOURCC_RG15, FOURCC_YUY2, FOURCC_YUYV, FOURCC_UYVY,
      FOURCC_YV12, FOURCC_I420, FOURCC_IYUV, FOURCC_GRAY},
     {CopyKernel<4>, RgbToRgbKernel<kRgb32, kRgb24>, RgbToRgbKernel<kRgb32, kRgb16>,
      RgbToRgbKernel<kRgb32, kRgb15>, RgbToPackedKernel<kRgb32, kPackedYuy2>,
      RgbToPackedKernel<kRgb32, kPackedYuy2>, RgbToPackedKernel<kRgb32, kPackedUyvy>,
      RgbTo420Kernel<kRgb32, true>, RgbTo420Kernel<kRgb32, false>, RgbTo420Kernel<kRgb32, false>,
      RgbToGrayKernel<kRgb32>}},
    {FOURCC_RG24,
     11,
     {FOURCC_RG24, FOURCC_RG32, FOURCC_RG16, FOURCC_RG15, FOURCC_YUY2, FOURCC_YUYV, FOURCC_UYVY,
      FOURCC_YV12, FOURCC_I420, FOURCC_IYUV, FOURCC_GRAY},
     {CopyKernel<3>, RgbToRgbKernel<kRgb24, kRgb32>, RgbToRgbKernel<kRgb24, kRgb16>,
      RgbToRgbKernel<kRgb24, kRgb15>, RgbToPackedKernel<kRgb24, kPackedYuy2>,
      RgbToPackedKernel<kRgb24, kPackedYuy2>, RgbToPackedKernel<kRgb24, kPackedUyvy>,
      RgbTo420Kernel<kRgb24, true>, RgbTo420Kernel<kRgb24, false>, RgbTo420Kernel<kRgb24, false>,
      RgbToGrayKernel<kRgb24>}},
    {FOURCC_RG16,
     8,
     {FOURCC_RG16, FOURCC_RG15, FOURCC_RG24, FOURCC_RG32, FOURCC_YV12, FOURCC_I420, FOURCC_IYUV,
      FOURCC_GRAY},
     {CopyKernel<2>, RgbToRgbKernel<kRgb16, kRgb15>, RgbToRgbKernel<kRgb16, kRgb24>,
      RgbToRgbKernel<kRgb16, kRgb32>, RgbTo420Kernel<kRgb16, true>, RgbTo420Kernel<kRgb16, false>,
      RgbTo420Kernel<kRgb16, false>, RgbToGrayKernel<kRgb16>}},
    {FOURCC_RG15,
     8,
     {FOURCC_RG15, FOURCC_RG16, FOURCC_RG24, FOURCC_RG32, FOURCC_YV12, FOURCC_I420, FOURCC_IYUV,
      FOURCC_GRAY},
     {CopyKernel<2>, RgbToRgbKernel<kRgb15, kRgb16>, RgbToRgbKernel<kRgb15, kRgb24>,
      RgbToRgbKernel<kRgb15, kRgb32>, RgbTo420Kernel<kRgb15, true>, RgbTo420Kernel<kRgb15, false>,
      RgbTo420Kernel<kRgb15, false>, RgbToGrayKernel<kRgb15>}},
    {FOURCC_YUY2,
     10,
     {FOURCC_YUY2, FOURCC_YUYV, FOURCC_UYVY, FOURCC_NV12, FOURCC_YV12, FOURCC_I420, FOURCC_IYUV,
      FOURCC_GRAY, FOURCC_RG24, FOURCC_RG32},
     {CopyKernel<2>, CopyKernel<2>, YuvRowKernel<kYuy2UyvySwap>,
      PackedToPlanarKernel<kYuy2ToNv12, false, true>, PackedToPlanarKernel<kYuy2To420, true, false>,
      PackedToPlanarKernel<kYuy2To420, false, false>, PackedToPlanarKernel<kYuy2To420, false, false>,
      YuvRowKernel<kYuy2ToGray>, PackedToRgbKernel<kPackedYuy2, kRgb24>,
      PackedToRgbKernel<kPackedYuy2, kRgb32>}},
    {FOURCC_YVYU,
     5,
     {FOURCC_YVYU, FOURCC_YV12, FOURCC_I420, FOURCC_IYUV, FOURCC_GRAY},
     {CopyKernel<2>, PackedToPlanarKernel<kYvyuTo420, true, false>,
      PackedToPlanarKernel<kYvyuTo420, false, false>, PackedToPlanarKernel<kYvyuTo420, false, false>,
      YuvRowKernel<kYvyuToGray>}},
    {FOURCC_UYVY,
     10,
     {FOURCC_UYVY, FOURCC_YUY2, FOURCC_YUYV, FOURCC_NV12, FOURCC_YV12, FOURCC_I420, FOURCC_IYUV,
      FOURCC_GRAY, FOURCC_RG24, FOURCC_RG32},
     {CopyKernel<2>, YuvRowKernel<kYuy2UyvySwap>, YuvRowKernel<kYuy2UyvySwap>,
      UyvyToPlanarKernel<kUyvyToNv12, false, true>, UyvyToPlanarKernel<kUyvyTo420, true, false>,
      UyvyToPlanarKernel<kUyvyTo420, false, false>, UyvyToPlanarKernel<kUyvyTo420, false, false>,
      YuvRowKernel<kUyvyToGray>, PackedToRgbKernel<kPackedUyvy, kRgb24>,
      PackedToRgbKernel<kPackedUyvy, kRgb32>}},
    {FOURCC_VYUY,
     5,
     {FOURCC_VYUY, FOURCC_YV12, FOURCC_I420, FOURCC_IYUV, FOURCC_GRAY},
     {CopyKernel<2>, UyvyToPlanarKernel<kVyuyTo420, true, false>,
      UyvyToPlanarKernel<kVyuyTo420, false, false>, UyvyToPlanarKernel<kVyuyTo420, false, false>,
      YuvRowKernel<kVyuyToGray>}},
    {FOURCC_YV12,
     13,
     {FOURCC_YV12, FOURCC_I420, FOURCC_IYUV, FOURCC_YUY2, FOURCC_YUYV, FOURCC_YVYU, FOURCC_UYVY,
      FOURCC_VYUY, FOURCC_RG32, FOURCC_RG24, FOURCC_RG16, FOURCC_RG15, FOURCC_GRAY},
     {Copy420Kernel<false>, Copy420Kernel<true>, Copy420Kernel<true>,
      PlanarToPackedKernel<k420ToYuy2, true, false>, PlanarToPackedKernel<k420ToYuy2, true, false>,
      PlanarToPackedKernel<k420ToYvyu, true, false>, PlanarToPackedKernel<k420ToUyvy, true, false>,
      PlanarToPackedKernel<k420ToVyuy, true, false>, Yuv420ToRgbKernel<true, kRgb32>,
      Yuv420ToRgbKernel<true, kRgb24>, Yuv420ToRgbKernel<true, kRgb16>,
      Yuv420ToRgbKernel<true, kRgb15>, CopyLumaKernel}},
    {FOURCC_I420,
     13,
     {FOURCC_I420, FOURCC_IYUV, FOURCC_YV12, FOURCC_YUY2, FOURCC_YUYV, FOURCC_YVYU, FOURCC_UYVY,
      FOURCC_VYUY, FOURCC_RG32, FOURCC_RG24, FOURCC_RG16, FOURCC_RG15, FOURCC_GRAY},
     {Copy420Kernel<false>, Copy420Kernel<false>, Copy420Kernel<true>,
      PlanarToPackedKernel<k420ToYuy2, false, false>, PlanarToPackedKernel<k420ToYuy2, false, false>,
      PlanarToPackedKernel<k420ToYvyu, false, false>, PlanarToPackedKernel<k420ToUyvy, false, false>,
      PlanarToPackedKernel<k420ToVyuy, false, false>, Yuv420ToRgbKernel<false, kRgb32>,
      Yuv420ToRgbKernel<false, kRgb24>, Yuv420ToRgbKernel<false, kRgb16>,
      Yuv420ToRgbKernel<false, kRgb15>, CopyLumaKernel}},
    {FOURCC_NV12,
     3,
     {FOURCC_NV12, FOURCC_YUY2, FOURCC_UYVY},
     {CopyNV12Kernel, PlanarToPackedKernel<kNv12ToYuy2, false, true>,
      PlanarToPackedKernel<kNv12ToUyvy, false, true>}},
};

// Called by every constructor, but does its work once per process. Concurrent callers wait until
// all four initialisers are done, and if one of them throws, the next caller tries again.
void InitRowConverters() {
    static std::once_flag ready;
    std::call_once(ready, [] {
        InitRgbRowConverters();
        InitYuvRowConverters();
        InitRgbToYuvRowConverters();
        InitYuvToRgbRowConverters();
    });
}

}  // namespace

// Neither SetFormats nor Convert triggers this set-up, so doing it here has the row converters
// ready before the object can run a kernel.
CColorSpaceConverter::CColorSpaceConverter() { InitRowConverters(); }

CColorSpaceConverter::~CColorSpaceConverter() = default;

// On success the outputs point into the constant table: the caller must not free them, and they
// stay valid for the whole run. On an unknown source it returns 0 and leaves the outputs
// untouched. All three output pointers are written without a check and must be valid.
uint32_t CColorSpaceConverter::LookupTargets(uint32_t srcFourcc, uint32_t* count,
                                             const uint32_t** targets,
                                             const FrameKernel** kernels) {
    // The table has no rows for YUYV and IYUV, so without this step both would be reported as
    // unknown sources.
    if (srcFourcc == FOURCC_YUYV)
        srcFourcc = FOURCC_YUY2;
    else if (srcFourcc == FOURCC_IYUV)
        srcFourcc = FOURCC_I420;
    // Each source code has one row, so the first match is the answer.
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

// Returns 1 if the pair can be converted, else 0. YUYV to I420, for example, is looked up in the
// YUY2 row, where I420 has index 5, and gets PackedToPlanarKernel<kYuy2To420, false, false>. NV12
// to I420 gives 0, as the NV12 row lists only NV12, YUY2 and UYVY.
uint32_t CColorSpaceConverter::SetFormats(uint32_t srcFourcc, uint32_t dstFourcc) {
    // Spares the search when the same pair is set before every picture. The codes are compared as
    // given, so changing from YUY2 to its alias YUYV searches again.
    if (srcFourcc == srcFourcc_ && dstFourcc == dstFourcc_)
        return 1;
    uint32_t count = 0;
    const uint32_t* targets = nullptr;
    const FrameKernel* kernels = nullptr;
    if (!LookupTargets(srcFourcc, &count, &targets, &kernels))
        return 0;
    // Destination codes aren't folded like source codes; that is why the rows list YUYV beside
    // YUY2 and IYUV beside I420 as separate targets.
    for (uint32_t i = 0; i < count; ++i) {
        if (targets[i] != dstFourcc)
            continue;
        // The pair and its kernel change together, and only once both codes are found. A failed
        // call therefore leaves the earlier conversion in force, and callers must check the result
        // before they go on to Convert.
        srcFourcc_ = srcFourcc;
        dstFourcc_ = dstFourcc;
        kernel_ = kernels[i];
        return 1;
    }
    // The source is known but has no kernel for this destination.
    return 0;
}

// Hands the picture sizes, strides, rectangle and flags to the chosen kernel unchanged and returns
// the kernel's own result. The buffers must be in the formats last accepted by SetFormats, since
// the codes aren't passed along.
uint32_t CColorSpaceConverter::Convert(const uint8_t* src, int32_t srcStride, uint32_t srcWidth,
                                       uint32_t srcHeight, uint32_t srcX, uint32_t srcY,
                                       uint8_t* dst, int32_t dstStride, uint32_t dstWidth,
                                       uint32_t dstHeight, uint32_t dstX, uint32_t dstY,
                                       uint32_t width, uint32_t height, uint32_t flags) {
    // No kernel is set until SetFormats has accepted a pair; 0 reports that nothing was converted.
    if (!kernel_)
        return 0;
    return kernel_(src, srcStride, srcWidth, srcHeight, srcX, srcY, dst, dstStride, dstWidth,
                   dstHeight, dstX, dstY, width, height, flags);
}
