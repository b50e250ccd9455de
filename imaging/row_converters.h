// Row converters: the per-family loops behind the frame kernels, reached
// through process-wide pointers that the Init functions fill once.
//
// With flip set a row converter walks one side from its last row backwards:
// the source for copies, RGB to RGB, RGB to YUV, packed to planar/GRAY and
// the byte swap; the destination for YUV to RGB and planar to packed.
#ifndef VUV_IMAGING_ROW_CONVERTERS_H
#define VUV_IMAGING_ROW_CONVERTERS_H

#include <cstddef>
#include <cstdint>

#include "imaging/color_space_converter.h"
#include "imaging/simd_level.h"

#if defined(__SSE2__)
#define VUV_HAVE_SSE2 1
#define VUV_IF_SSE2(form) (form)
#else
#define VUV_IF_SSE2(form) nullptr
#endif

// One plane to one plane.
typedef void (*RowFn)(const uint8_t* src, int32_t srcStride, uint8_t* dst, int32_t dstStride,
                      int32_t width, int32_t rows, uint8_t flip);
// One plane to planes Y, U, V (or Y, UV for "NV12").
typedef void (*ToPlanarFn)(const uint8_t* src, int32_t srcStride, const PlaneRef* planes,
                           int32_t width, int32_t rows, uint8_t flip);
// Planes Y, U, V (or Y, UV) to one plane.
typedef void (*FromPlanarFn)(const PlaneRef* planes, uint8_t* dst, int32_t dstStride,
                             int32_t width, int32_t rows, uint8_t flip);

// The RGB layouts, as indices of the pointer tables.
enum RgbLayout { kRgb32 = 0, kRgb24 = 1, kRgb16 = 2, kRgb15 = 3, kRgbLayouts = 4 };
constexpr int kRgbBytes[kRgbLayouts] = {4, 3, 2, 2};
// The packed 4:2:2 layouts that RGB converts to and from.
enum PackedLayout { kPackedYuy2 = 0, kPackedUyvy = 1, kPackedLayouts = 2 };
// Byte positions of Y0, U, Y1, V inside one pixel pair of "YUY2" or "UYVY".
constexpr int kPackedOrder[kPackedLayouts][4] = {{0, 1, 2, 3}, {1, 0, 3, 2}};

// Copies and RGB to RGB.
void InitRgbRowConverters();
extern RowFn g_rgbToRgbRow[kRgbLayouts][kRgbLayouts];  // [source][destination]
// The form of each at a SIMD level, null where there is none (and for S == D).
RowFn RgbToRgbRowForm(int srcLayout, int dstLayout, SimdLevel level);

void CopyPlane(uint8_t* dst, const uint8_t* src, int32_t dstStride, int32_t srcStride,
               int32_t rowBytes, int32_t rows, uint8_t flip);
// Planes in memory order: Y width x height, the others (width >> 1) x (height >> 1).
void CopyPlanes420(const PlaneRef src[3], const PlaneRef dst[3], int32_t width, int32_t height,
                   uint8_t flip);
// Y width x height, UV width x (height >> 1).
void CopyPlanesNV12(const PlaneRef src[2], const PlaneRef dst[2], int32_t width, int32_t height,
                    uint8_t flip);

// RGB to YUV.
void InitRgbToYuvRowConverters();
extern ToPlanarFn g_rgbTo420Row[kRgbLayouts];
extern RowFn g_rgbToGrayRow[kRgbLayouts];
extern RowFn g_rgbToPackedRow[2][kPackedLayouts];  // [kRgb32 or kRgb24][packed]
// The form of each at a SIMD level, null where there is none.
ToPlanarFn RgbTo420RowForm(int rgbLayout, SimdLevel level);
RowFn RgbToGrayRowForm(int rgbLayout, SimdLevel level);
RowFn RgbToPackedRowForm(int rgbLayout, int packedLayout, SimdLevel level);  // rgbLayout kRgb32 or kRgb24

// YUV to RGB.
void InitYuvToRgbRowConverters();
extern FromPlanarFn g_420ToRgbRow[kRgbLayouts];
extern RowFn g_packedToRgbRow[kPackedLayouts][2];  // [packed][kRgb32 or kRgb24]
extern int32_t g_TY[256], g_TUB[256], g_TUG[256], g_TVG[256], g_TVR[256];
// The form of each at a SIMD level (the portable one reads the tables), null
// where there is none.
FromPlanarFn Yuv420ToRgbRowForm(int rgbLayout, SimdLevel level);
RowFn PackedToRgbRowForm(int packedLayout, int rgbLayout, SimdLevel level);  // rgbLayout kRgb32 or kRgb24

// YUV to YUV.
void InitYuvRowConverters();
enum YuvToPlanarRow {
    kYuy2To420, kYvyuTo420, kUyvyTo420, kVyuyTo420, kYuy2ToNv12, kUyvyToNv12, kYuvToPlanarRows
};
enum YuvFromPlanarRow {
    kNv12ToYuy2, kNv12ToUyvy, k420ToYuy2, k420ToYvyu, k420ToUyvy, k420ToVyuy, kYuvFromPlanarRows
};
enum YuvRow { kYuy2ToGray, kYvyuToGray, kUyvyToGray, kVyuyToGray, kYuy2UyvySwap, kYuvRows };
extern ToPlanarFn g_yuvToPlanarRow[kYuvToPlanarRows];
extern FromPlanarFn g_yuvFromPlanarRow[kYuvFromPlanarRows];
extern RowFn g_yuvRow[kYuvRows];
// The form behind each pointer at a SIMD level, null where there is none.
ToPlanarFn YuvToPlanarRowForm(int id, SimdLevel level);
FromPlanarFn YuvFromPlanarRowForm(int id, SimdLevel level);
RowFn YuvRowForm(int id, SimdLevel level);

// The row converters of the SSSE3 and the AVX2 level, each built from one
// source for both (simd_forms.inc); null where a level has no form, and every
// entry null where the build has no such instructions.
struct SimdRowForms {
    RowFn rgbToRgb[kRgbLayouts][kRgbLayouts];
    ToPlanarFn rgbTo420[kRgbLayouts];
    RowFn rgbToGray[kRgbLayouts];
    RowFn rgbToPacked[2][kPackedLayouts];
    FromPlanarFn yuv420ToRgb[kRgbLayouts];
    RowFn packedToRgb[kPackedLayouts][2];
    ToPlanarFn yuvToPlanar[kYuvToPlanarRows];
    FromPlanarFn yuvFromPlanar[kYuvFromPlanarRows];
    RowFn yuvRow[kYuvRows];
};
const SimdRowForms& RowFormsSsse3();
const SimdRowForms& RowFormsAvx2();
// The form at `level` of a pointer with the given portable and SSE2 forms
// (null where there is none); above SSE2,
// fromTable(table of the level).
template <class T>
struct NotDeduced {
    using Type = T;
};
template <class Fn, class FromTable>
Fn FormAt(SimdLevel level, Fn portable, typename NotDeduced<Fn>::Type sse2, FromTable fromTable) {
    switch (level) {
    case kSimdPortable:
        return portable;
    case kSimdSse2:
        return sse2;
    case kSimdSsse3:
        return fromTable(RowFormsSsse3());
    default:
        return fromTable(RowFormsAvx2());
    }
}

// The portable functions behind the YUV pointers that have an SSE2 form, and
// those forms; both stay callable so that they can be compared.
#define VUV_YUV_TO_PLANAR_ROW(name)                                                            \
    void name(const uint8_t* src, int32_t srcStride, const PlaneRef* planes, int32_t width, \
              int32_t rows, uint8_t flip)
#define VUV_YUV_ROW(name)                                                                   \
    void name(const uint8_t* src, int32_t srcStride, uint8_t* dst, int32_t dstStride,    \
              int32_t width, int32_t rows, uint8_t flip)

VUV_YUV_TO_PLANAR_ROW(Yuy2To420Row_C);
VUV_YUV_TO_PLANAR_ROW(YvyuTo420Row_C);
VUV_YUV_TO_PLANAR_ROW(Yuy2ToNv12Row_C);
VUV_YUV_ROW(Yuy2ToGrayRow_C);  // luma at bytes 0 and 2: "YUY2", "YVYU"
VUV_YUV_ROW(UyvyToGrayRow_C);  // luma at bytes 1 and 3: "UYVY", "VYUY"
VUV_YUV_ROW(SwapYuy2UyvyRow_C);
#if defined(VUV_HAVE_SSE2)
VUV_YUV_TO_PLANAR_ROW(Yuy2To420Row_SSE2);
VUV_YUV_TO_PLANAR_ROW(YvyuTo420Row_SSE2);
VUV_YUV_TO_PLANAR_ROW(Yuy2ToNv12Row_SSE2);
VUV_YUV_ROW(Yuy2ToGrayRow_SSE2);
VUV_YUV_ROW(UyvyToGrayRow_SSE2);
VUV_YUV_ROW(SwapYuy2UyvyRow_SSE2);
#endif

// Where row `index` of a walk over `rows` rows starts, and the step between
// rows: with flip the walk starts at the last row and goes backwards.
template <class T>
inline T* FirstRow(T* base, int32_t stride, int32_t rows, uint8_t flip) {
    return flip && rows > 0 ? base + ptrdiff_t(rows - 1) * stride : base;
}
inline ptrdiff_t RowStep(int32_t stride, uint8_t flip) { return flip ? -ptrdiff_t(stride) : stride; }

#endif
