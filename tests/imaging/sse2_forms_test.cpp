// The SSE2 forms of the YUV row converters against their portable forms:
// every width from 1 to 65, odd heights, aligned and unaligned pointers and
// strides, and negative strides (a side walked from its bottom row).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "imaging/row_converters.h"

#if defined(VUV_HAVE_SSE2)

namespace {

// A plane of `rows` rows at |stride| bytes, starting `offset` bytes into a
// 16-byte aligned block; with a negative stride `row0` is its last row.
struct Plane {
    uint8_t* block = nullptr;
    size_t bytes = 0;
    uint8_t* row0 = nullptr;
    int32_t stride = 0;

    Plane(int32_t rowBytes, int32_t rows, int32_t stride_, int offset, uint32_t seed) : stride(stride_) {
        const int32_t a = std::abs(stride_);
        bytes = size_t(offset) + size_t(a) * size_t(rows > 0 ? rows - 1 : 0) + size_t(rowBytes) + 16;
        block = static_cast<uint8_t*>(std::aligned_alloc(16, (bytes + 15) & ~size_t(15)));
        std::mt19937 rng(seed);
        for (size_t i = 0; i < bytes; ++i)
            block[i] = uint8_t(rng());
        row0 = block + offset + (stride_ < 0 && rows > 0 ? ptrdiff_t(a) * (rows - 1) : 0);
    }
    Plane(const Plane&) = delete;
    Plane& operator=(const Plane&) = delete;
    ~Plane() { std::free(block); }
    bool operator==(const Plane& o) const { return bytes == o.bytes && !std::memcmp(block, o.block, bytes); }
};

struct Layout {
    int offset;     // bytes past a 16-byte boundary
    int strideAdd;  // bytes added to the row length rounded up to 16
    bool negative;  // stride negative
};
const Layout kLayouts[] = {{0, 0, false}, {0, 16, false}, {1, 0, false}, {8, 3, false},
                           {15, 8, true}, {0, 0, true}};

int32_t StrideFor(int32_t rowBytes, const Layout& l) {
    const int32_t s = ((rowBytes + 15) & ~15) + l.strideAdd;
    return l.negative ? -s : s;
}

template <class Fn>
void ForEachCase(Fn fn) {
    CColorSpaceConverter converter;  // fills the lookup tables of the table forms
    for (int32_t width = 1; width <= 65; ++width)
        for (int32_t rows : {0, 1, 2, 3, 5})
            for (uint8_t flip : {0, 1})
                for (const Layout& l : kLayouts)
                    fn(width, rows, flip, l);
}

// readsNextRow: the converter pairs an odd last row with the row after it in
// reading order, so the source holds one more row on either side.
void CompareToPlanar(ToPlanarFn portable, ToPlanarFn sse2, bool nv12, int srcBytesPerPixel = 2,
                     bool readsNextRow = false) {
    ForEachCase([&](int32_t w, int32_t rows, uint8_t flip, const Layout& l) {
        const int32_t chromaBytes = nv12 ? w : w / 2 + 1;
        const int32_t srcBytes = srcBytesPerPixel * w;
        const int extra = readsNextRow ? 2 : 0;
        Plane src(srcBytes, rows + extra, StrideFor(srcBytes, l), l.offset, uint32_t(w * 7 + rows));
        const uint8_t* first = src.row0 + (readsNextRow ? src.stride : 0);
        std::vector<std::unique_ptr<Plane>> out[2];
        for (auto& set : out) {
            set.emplace_back(new Plane(w, rows, StrideFor(w, l), l.offset, 1));
            set.emplace_back(new Plane(chromaBytes, (rows + 1) / 2, StrideFor(chromaBytes, l), l.offset, 2));
            set.emplace_back(new Plane(chromaBytes, (rows + 1) / 2, StrideFor(chromaBytes, l), l.offset, 3));
        }
        PlaneRef planes[2][3];
        for (int s = 0; s < 2; ++s)
            for (int i = 0; i < 3; ++i)
                planes[s][i] = {out[s][i]->row0, out[s][i]->stride};
        portable(first, src.stride, planes[0], w, rows, flip);
        sse2(first, src.stride, planes[1], w, rows, flip);
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(*out[0][i] == *out[1][i]) << "plane " << i << " width " << w << " rows " << rows
                                                  << " flip " << int(flip) << " offset " << l.offset;
    });
}

void CompareRows(RowFn portable, RowFn sse2, int dstBytesPerPixel, int srcBytesPerPixel = 2) {
    ForEachCase([&](int32_t w, int32_t rows, uint8_t flip, const Layout& l) {
        const int32_t srcBytes = srcBytesPerPixel * w;
        Plane src(srcBytes, rows, StrideFor(srcBytes, l), l.offset, uint32_t(w * 5 + rows));
        const int32_t rowBytes = dstBytesPerPixel * w;
        // The destination takes the other stride sign, so both directions occur.
        Layout dl = l;
        dl.negative = !l.negative;
        Plane a(rowBytes, rows, StrideFor(rowBytes, dl), l.offset, 9), b(rowBytes, rows, StrideFor(rowBytes, dl), l.offset, 9);
        portable(src.row0, src.stride, a.row0, a.stride, w, rows, flip);
        sse2(src.row0, src.stride, b.row0, b.stride, w, rows, flip);
        ASSERT_TRUE(a == b) << "width " << w << " rows " << rows << " flip " << int(flip) << " offset " << l.offset;
    });
}

void CompareFromPlanar(FromPlanarFn portable, FromPlanarFn sse2, int dstBytesPerPixel, bool nv12 = false) {
    ForEachCase([&](int32_t w, int32_t rows, uint8_t flip, const Layout& l) {
        const int32_t chromaBytes = nv12 ? w : w / 2 + 1;
        Plane y(w, rows, StrideFor(w, l), l.offset, uint32_t(w * 3 + rows));
        Plane u(chromaBytes, rows, StrideFor(chromaBytes, l), l.offset, 4);
        Plane v(chromaBytes, rows, StrideFor(chromaBytes, l), l.offset, 5);
        const PlaneRef planes[3] = {{y.row0, y.stride}, {u.row0, u.stride}, {v.row0, v.stride}};
        const int32_t rowBytes = dstBytesPerPixel * w;
        Plane a(rowBytes, rows, StrideFor(rowBytes, l), l.offset, 9), b(rowBytes, rows, StrideFor(rowBytes, l), l.offset, 9);
        portable(planes, a.row0, a.stride, w, rows, flip);
        sse2(planes, b.row0, b.stride, w, rows, flip);
        ASSERT_TRUE(a == b) << "width " << w << " rows " << rows << " flip " << int(flip) << " offset " << l.offset;
    });
}

}  // namespace

// The forms of the YUV-to-RGB converters; each sees every luma and chroma
// value through the noise of the planes.
TEST(Sse2Forms, Yuv420ToRgb) {
    for (int d = 0; d < kRgbLayouts; ++d)
        CompareFromPlanar(Yuv420ToRgbRowForm(d, false), Yuv420ToRgbRowForm(d, true), kRgbBytes[d]);
}
// Every luma with every U, and V at its ends and middle: the sums that leave
// 16 bits in the SSE2 form.
TEST(Sse2Forms, YuvToRgbEveryLumaAndChroma) {
    CColorSpaceConverter converter;
    std::vector<uint8_t> src(256 * 2), a(256 * 4), b(256 * 4);
    for (int v : {0, 1, 64, 127, 128, 200, 254, 255})
        for (int u = 0; u < 256; ++u) {
            for (int i = 0; i < 128; ++i) {
                // Pairs Y0, U, Y1, V with Y0 = 2i and Y1 = 2i + 1.
                src[4 * i] = uint8_t(2 * i);
                src[4 * i + 1] = uint8_t(u);
                src[4 * i + 2] = uint8_t(2 * i + 1);
                src[4 * i + 3] = uint8_t(v);
            }
            PackedToRgbRowForm(kPackedYuy2, kRgb32, false)(src.data(), 512, a.data(), 1024, 256, 1, 0);
            PackedToRgbRowForm(kPackedYuy2, kRgb32, true)(src.data(), 512, b.data(), 1024, 256, 1, 0);
            ASSERT_EQ(a, b) << "u " << u << " v " << v;
        }
}

TEST(Sse2Forms, PackedToRgb) {
    for (int p = 0; p < kPackedLayouts; ++p)
        for (int d : {kRgb32, kRgb24})
            CompareRows(PackedToRgbRowForm(p, d, false), PackedToRgbRowForm(p, d, true), kRgbBytes[d]);
}

TEST(Sse2Forms, RgbToYuv) {
    for (int s = 0; s < kRgbLayouts; ++s) {
        CompareToPlanar(RgbTo420RowForm(s, false), RgbTo420RowForm(s, true), false, kRgbBytes[s]);
        CompareRows(RgbToGrayRowForm(s, false), RgbToGrayRowForm(s, true), 1, kRgbBytes[s]);
        for (int p = 0; p < kPackedLayouts && s < 2; ++p)
            CompareRows(RgbToPackedRowForm(s, p, false), RgbToPackedRowForm(s, p, true), 2, kRgbBytes[s]);
    }
}

TEST(Sse2Forms, UyvyToPlanar) {
    CompareToPlanar(YuvToPlanarRowForm(kUyvyTo420, false), YuvToPlanarRowForm(kUyvyTo420, true), false, 2, true);
    CompareToPlanar(YuvToPlanarRowForm(kVyuyTo420, false), YuvToPlanarRowForm(kVyuyTo420, true), false, 2, true);
    CompareToPlanar(YuvToPlanarRowForm(kUyvyToNv12, false), YuvToPlanarRowForm(kUyvyToNv12, true), true, 2, true);
}
TEST(Sse2Forms, PlanarToPacked) {
    for (int id = 0; id < kYuvFromPlanarRows; ++id)
        CompareFromPlanar(YuvFromPlanarRowForm(id, false), YuvFromPlanarRowForm(id, true), 2,
                          id == kNv12ToYuy2 || id == kNv12ToUyvy);
}

TEST(Sse2Forms, Yuy2To420) { CompareToPlanar(Yuy2To420Row_C, Yuy2To420Row_SSE2, false); }
TEST(Sse2Forms, YvyuTo420) { CompareToPlanar(YvyuTo420Row_C, YvyuTo420Row_SSE2, false); }
TEST(Sse2Forms, Yuy2ToNv12) { CompareToPlanar(Yuy2ToNv12Row_C, Yuy2ToNv12Row_SSE2, true); }
TEST(Sse2Forms, Yuy2ToGray) { CompareRows(Yuy2ToGrayRow_C, Yuy2ToGrayRow_SSE2, 1); }
TEST(Sse2Forms, UyvyToGray) { CompareRows(UyvyToGrayRow_C, UyvyToGrayRow_SSE2, 1); }
TEST(Sse2Forms, Swap) { CompareRows(SwapYuy2UyvyRow_C, SwapYuy2UyvyRow_SSE2, 2); }

// The converter uses the SSE2 forms where the processor has them.
TEST(Sse2Forms, InstalledByTheConverter) {
    CColorSpaceConverter converter;
    ASSERT_TRUE(CpuFeatureFlags() & kCpuFeatureSse2);
    EXPECT_EQ(&Yuy2To420Row_SSE2, g_yuvToPlanarRow[kYuy2To420]);
    EXPECT_EQ(&YvyuTo420Row_SSE2, g_yuvToPlanarRow[kYvyuTo420]);
    EXPECT_EQ(&Yuy2ToNv12Row_SSE2, g_yuvToPlanarRow[kYuy2ToNv12]);
    EXPECT_EQ(&Yuy2ToGrayRow_SSE2, g_yuvRow[kYvyuToGray]);
    EXPECT_EQ(&UyvyToGrayRow_SSE2, g_yuvRow[kVyuyToGray]);
    EXPECT_EQ(&SwapYuy2UyvyRow_SSE2, g_yuvRow[kYuy2UyvySwap]);
}

#endif
