// Every SIMD form of every row converter (SSE2, SSSE3, AVX2) against its
// portable form: every width from 1 to 70 and some longer rows, odd heights,
// aligned and unaligned pointers and strides, strides equal to the row,
// negative strides (a side walked from its bottom row) and both line orders.
// The buffers end exactly where the pictures do, so that a form reading or
// writing past a row shows under the address sanitizer. A level the
// processor does not run is skipped, with the reason.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "imaging/row_converters.h"
#include "simd_level_test.h"

namespace {

// A plane of `rows` rows at |stride| bytes, starting `offset` bytes into a
// 16-byte aligned block that ends with the last row; with a negative stride
// `row0` is its last row.
struct Plane {
    uint8_t* block = nullptr;
    size_t bytes = 0;
    uint8_t* row0 = nullptr;
    int32_t stride = 0;

    Plane(int32_t rowBytes, int32_t rows, int32_t stride_, int offset, uint32_t seed) : stride(stride_) {
        const int32_t a = std::abs(stride_);
        bytes = size_t(offset) + size_t(a) * size_t(rows > 0 ? rows - 1 : 0) + size_t(rowBytes);
        void* p = nullptr;
        if (posix_memalign(&p, 16, bytes ? bytes : 1) != 0)
            std::abort();
        block = static_cast<uint8_t*>(p);
        uint32_t x = seed * 2654435761u + 1;  // noise from a linear congruential generator
        for (size_t i = 0; i < bytes; ++i) {
            x = x * 1664525u + 1013904223u;
            block[i] = uint8_t(x >> 24);
        }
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
    bool tight;     // stride equal to the row length
};
const Layout kLayouts[] = {{0, 0, false, false}, {0, 16, false, false}, {1, 0, false, false},
                           {8, 3, false, false}, {15, 8, true, false},  {0, 0, true, false},
                           {3, 0, false, true},  {0, 0, true, true}};

int32_t StrideFor(int32_t rowBytes, const Layout& l) {
    const int32_t s = l.tight ? rowBytes : ((rowBytes + 15) & ~15) + l.strideAdd;
    return l.negative ? -s : s;
}

template <class Fn>
void ForEachCase(Fn fn) {
    CColorSpaceConverter converter;  // fills the lookup tables of the table forms
    std::vector<int32_t> widths;
    for (int32_t w = 1; w <= 70; ++w)
        widths.push_back(w);
    for (int32_t w : {95, 127, 128, 129, 130, 161, 200})
        widths.push_back(w);
    for (int32_t width : widths)
        for (int32_t rows : {0, 1, 2, 3, 5})
            for (uint8_t flip : {0, 1})
                for (const Layout& l : kLayouts)
                    fn(width, rows, flip, l);
}

// readsNextRow: the converter pairs an odd last row with the row after it in
// reading order, so the source holds one more row on either side.
void CompareToPlanar(ToPlanarFn portable, ToPlanarFn form, bool nv12, int srcBytesPerPixel = 2,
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
        form(first, src.stride, planes[1], w, rows, flip);
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(*out[0][i] == *out[1][i]) << "plane " << i << " width " << w << " rows " << rows
                                                  << " flip " << int(flip) << " offset " << l.offset
                                                  << " tight " << l.tight;
    });
}

void CompareRows(RowFn portable, RowFn form, int dstBytesPerPixel, int srcBytesPerPixel = 2) {
    ForEachCase([&](int32_t w, int32_t rows, uint8_t flip, const Layout& l) {
        const int32_t srcBytes = srcBytesPerPixel * w;
        Plane src(srcBytes, rows, StrideFor(srcBytes, l), l.offset, uint32_t(w * 5 + rows));
        const int32_t rowBytes = dstBytesPerPixel * w;
        // The destination takes the other stride sign, so both directions occur.
        Layout dl = l;
        dl.negative = !l.negative;
        Plane a(rowBytes, rows, StrideFor(rowBytes, dl), l.offset, 9), b(rowBytes, rows, StrideFor(rowBytes, dl), l.offset, 9);
        portable(src.row0, src.stride, a.row0, a.stride, w, rows, flip);
        form(src.row0, src.stride, b.row0, b.stride, w, rows, flip);
        ASSERT_TRUE(a == b) << "width " << w << " rows " << rows << " flip " << int(flip) << " offset " << l.offset
                            << " tight " << l.tight;
    });
}

void CompareFromPlanar(FromPlanarFn portable, FromPlanarFn form, int dstBytesPerPixel, bool nv12 = false) {
    ForEachCase([&](int32_t w, int32_t rows, uint8_t flip, const Layout& l) {
        const int32_t chromaBytes = nv12 ? w : w / 2 + 1;
        Plane y(w, rows, StrideFor(w, l), l.offset, uint32_t(w * 3 + rows));
        Plane u(chromaBytes, rows, StrideFor(chromaBytes, l), l.offset, 4);
        Plane v(chromaBytes, rows, StrideFor(chromaBytes, l), l.offset, 5);
        const PlaneRef planes[3] = {{y.row0, y.stride}, {u.row0, u.stride}, {v.row0, v.stride}};
        const int32_t rowBytes = dstBytesPerPixel * w;
        Plane a(rowBytes, rows, StrideFor(rowBytes, l), l.offset, 9), b(rowBytes, rows, StrideFor(rowBytes, l), l.offset, 9);
        portable(planes, a.row0, a.stride, w, rows, flip);
        form(planes, b.row0, b.stride, w, rows, flip);
        ASSERT_TRUE(a == b) << "width " << w << " rows " << rows << " flip " << int(flip) << " offset " << l.offset
                            << " tight " << l.tight;
    });
}

// Parameter: the level whose forms are held against the portable forms.
class SimdForms : public SimdLevelTest {
protected:
    // Counts the forms a test compared; a test that found none is skipped.
    int forms = 0;
};

#define SKIP_WITHOUT_FORMS(what)                                                 \
    do {                                                                         \
        if (forms == 0)                                                          \
            GTEST_SKIP() << "no " << SimdLevelName(Level()) << " form of " what; \
    } while (0)

TEST_P(SimdForms, RgbToRgb) {
    for (int s = 0; s < kRgbLayouts; ++s)
        for (int d = 0; d < kRgbLayouts; ++d)
            if (RowFn form = RgbToRgbRowForm(s, d, Level())) {
                ++forms;
                CompareRows(RgbToRgbRowForm(s, d, kSimdPortable), form, kRgbBytes[d], kRgbBytes[s]);
            }
    SKIP_WITHOUT_FORMS("the RGB-to-RGB converters");
}

TEST_P(SimdForms, RgbToYuv) {
    for (int s = 0; s < kRgbLayouts; ++s) {
        if (ToPlanarFn form = RgbTo420RowForm(s, Level())) {
            ++forms;
            CompareToPlanar(RgbTo420RowForm(s, kSimdPortable), form, false, kRgbBytes[s]);
        }
        if (RowFn form = RgbToGrayRowForm(s, Level())) {
            ++forms;
            CompareRows(RgbToGrayRowForm(s, kSimdPortable), form, 1, kRgbBytes[s]);
        }
        for (int p = 0; p < kPackedLayouts && s < 2; ++p)
            if (RowFn form = RgbToPackedRowForm(s, p, Level())) {
                ++forms;
                CompareRows(RgbToPackedRowForm(s, p, kSimdPortable), form, 2, kRgbBytes[s]);
            }
    }
    SKIP_WITHOUT_FORMS("the RGB-to-YUV converters");
}

// The YUV-to-RGB forms; each sees every luma and chroma value through the
// noise of the planes.
TEST_P(SimdForms, YuvToRgb) {
    for (int d = 0; d < kRgbLayouts; ++d)
        if (FromPlanarFn form = Yuv420ToRgbRowForm(d, Level())) {
            ++forms;
            CompareFromPlanar(Yuv420ToRgbRowForm(d, kSimdPortable), form, kRgbBytes[d]);
        }
    for (int p = 0; p < kPackedLayouts; ++p)
        for (int d : {kRgb32, kRgb24})
            if (RowFn form = PackedToRgbRowForm(p, d, Level())) {
                ++forms;
                CompareRows(PackedToRgbRowForm(p, d, kSimdPortable), form, kRgbBytes[d]);
            }
    SKIP_WITHOUT_FORMS("the YUV-to-RGB converters");
}

// Every luma with every U, and V at its ends and middle: the sums that leave
// 16 bits in the SIMD forms.
TEST_P(SimdForms, YuvToRgbEveryLumaAndChroma) {
    const RowFn form = PackedToRgbRowForm(kPackedYuy2, kRgb32, Level());
    if (!form)
        GTEST_SKIP() << "no " << SimdLevelName(Level()) << " form of YUY2 to RG32";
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
            PackedToRgbRowForm(kPackedYuy2, kRgb32, kSimdPortable)(src.data(), 512, a.data(), 1024, 256, 1, 0);
            form(src.data(), 512, b.data(), 1024, 256, 1, 0);
            ASSERT_EQ(a, b) << "u " << u << " v " << v;
        }
}

TEST_P(SimdForms, YuvToYuv) {
    for (int id = 0; id < kYuvToPlanarRows; ++id)
        if (ToPlanarFn form = YuvToPlanarRowForm(id, Level())) {
            ++forms;
            const bool allRows = id == kUyvyTo420 || id == kVyuyTo420 || id == kUyvyToNv12;
            CompareToPlanar(YuvToPlanarRowForm(id, kSimdPortable), form, id == kYuy2ToNv12 || id == kUyvyToNv12,
                            2, allRows);
        }
    for (int id = 0; id < kYuvFromPlanarRows; ++id)
        if (FromPlanarFn form = YuvFromPlanarRowForm(id, Level())) {
            ++forms;
            CompareFromPlanar(YuvFromPlanarRowForm(id, kSimdPortable), form, 2,
                              id == kNv12ToYuy2 || id == kNv12ToUyvy);
        }
    for (int id = 0; id < kYuvRows; ++id)
        if (RowFn form = YuvRowForm(id, Level())) {
            ++forms;
            CompareRows(YuvRowForm(id, kSimdPortable), form, id == kYuy2UyvySwap ? 2 : 1);
        }
    SKIP_WITHOUT_FORMS("the YUV-to-YUV converters");
}

INSTANTIATE_TEST_SUITE_P(Levels, SimdForms, testing::Values(kSimdSse2, kSimdSsse3, kSimdAvx2), SimdLevelParamName);

// The converter installs, behind every pointer, the form of the highest level
// the processor runs that has one; at AVX2 every pointer has a form of its own.
TEST(SimdFormsInstalled, FastestFormBehindEveryPointer) {
    CColorSpaceConverter converter;
    const SimdLevel level = ProcessorSimdLevel();
    const auto check = [&](auto installed, auto formAt, const char* what, int a, int b, bool avx2 = true) {
        using Fn = decltype(installed);
        EXPECT_EQ(installed, FastestForm<Fn>(formAt)) << what << " " << a << " " << b;
        if (level == kSimdAvx2 && avx2) {
            EXPECT_NE(formAt(kSimdAvx2), nullptr) << what << " " << a << " " << b << " has no AVX2 form";
        }
    };
    for (int s = 0; s < kRgbLayouts; ++s) {
        for (int d = 0; d < kRgbLayouts; ++d)
            if (s != d)
                check(g_rgbToRgbRow[s][d], [&](SimdLevel l) { return RgbToRgbRowForm(s, d, l); }, "RGB to RGB", s, d);
        check(g_rgbTo420Row[s], [&](SimdLevel l) { return RgbTo420RowForm(s, l); }, "RGB to 4:2:0", s, 0);
        check(g_rgbToGrayRow[s], [&](SimdLevel l) { return RgbToGrayRowForm(s, l); }, "RGB to GRAY", s, 0);
        check(g_420ToRgbRow[s], [&](SimdLevel l) { return Yuv420ToRgbRowForm(s, l); }, "4:2:0 to RGB", s, 0);
    }
    for (int s = 0; s < 2; ++s)
        for (int p = 0; p < kPackedLayouts; ++p) {
            check(g_rgbToPackedRow[s][p], [&](SimdLevel l) { return RgbToPackedRowForm(s, p, l); }, "RGB to packed", s, p);
            check(g_packedToRgbRow[p][s], [&](SimdLevel l) { return PackedToRgbRowForm(p, s, l); }, "packed to RGB", p, s);
        }
    for (int id = 0; id < kYuvToPlanarRows; ++id)
        check(g_yuvToPlanarRow[id], [&](SimdLevel l) { return YuvToPlanarRowForm(id, l); }, "YUV to planar", id, 0);
    for (int id = 0; id < kYuvFromPlanarRows; ++id)
        check(g_yuvFromPlanarRow[id], [&](SimdLevel l) { return YuvFromPlanarRowForm(id, l); }, "planar to YUV", id, 0);
    for (int id = 0; id < kYuvRows; ++id)
        check(g_yuvRow[id], [&](SimdLevel l) { return YuvRowForm(id, l); }, "YUV row", id, 0);
}

}  // namespace
