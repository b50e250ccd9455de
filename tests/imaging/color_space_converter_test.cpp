/*
 * Tests the colour space converter at three levels: the choice of a format pair, the table of
 * allowed targets, and the pixels it writes. ForEachPair walks the converter's own table, so a
 * pair added there for a listed source code is tested without further work, while TargetTable
 * holds the full expected table by hand and must be changed with it. Pixel results are compared
 * with an independent model, which writes into a clone of the destination made before the
 * conversion. A converter needs an accepted SetFormats before Convert can succeed, and both return
 * 1 for success and 0 for refusal.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "conversion_model.h"
#include "imaging/color_space_converter.h"

namespace {

// The first character of a code sits in its lowest byte, so shifting right by 8 each time yields
// the letters in reading order.
std::string Name(uint32_t f) {
    return std::string{char(f), char(f >> 8), char(f >> 16), char(f >> 24)};
}

// This list drives both ForEachPair and the refusal check in TargetTable; a code left out here is
// never tried as a source by the first or as a refused target by the second.
const uint32_t kAllCodes[] = {FOURCC_ARGB, FOURCC_RG32, FOURCC_RG24, FOURCC_RG16, FOURCC_RG15,
                              FOURCC_YUY2, FOURCC_YUYV, FOURCC_YVYU, FOURCC_UYVY, FOURCC_VYUY,
                              FOURCC_YV12, FOURCC_I420, FOURCC_IYUV, FOURCC_NV12, FOURCC_GRAY};

uint32_t ConvertPictures(CColorSpaceConverter& c, const Picture& s, int sx, int sy, Picture& d, int dx, int dy,
             int w, int h) {
    // Bit 0 marks a bottom-up source and bit 1 a bottom-up destination, so a top-down source with
    // a bottom-up destination gives 2.
    const uint32_t flags = (s.bottomUp ? 1 : 0) | (d.bottomUp ? 2 : 0);
    return c.Convert(s.data(), s.stride, s.width, s.height, sx, sy, d.data(), d.stride, d.width,
                     d.height, dx, dy, w, h, flags);
}

// Calls fn(source, destination) for every pair of the target table.
template <class Fn>
void ForEachPair(Fn fn) {
    for (uint32_t sf : kAllCodes) {
        uint32_t count = 0;
        const uint32_t* targets;
        const FrameKernel* kernels;
        // A source without targets, such as GRAY, returns 0 and leaves the pointers unset, so they
        // may be read only after success.
        if (CColorSpaceConverter::LookupTargets(sf, &count, &targets, &kernels))
            for (uint32_t i = 0; i < count; ++i)
                fn(sf, targets[i]);
    }
}

}  // namespace

TEST(ColorSpaceConverter, StartsUnsetAndKeepsItsPairOnRefusal) {
    CColorSpaceConverter c;
    uint8_t pixels[16] = {};
    EXPECT_EQ(0u, c.Convert(pixels, 8, 2, 2, 0, 0, pixels, 8, 2, 2, 0, 0, 2, 2, 0));
    // The unknown pair is accepted on a fresh converter, yet it does not make Convert usable. Once
    // a real pair is set, the same request is refused, as the loop below shows.
    EXPECT_EQ(1u, c.SetFormats(FOURCC_UNKN, FOURCC_UNKN));
    EXPECT_EQ(0u, c.Convert(pixels, 8, 2, 2, 0, 0, pixels, 8, 2, 2, 0, 0, 2, 2, 0));

    ASSERT_EQ(1u, c.SetFormats(FOURCC_YUYV, FOURCC_YUY2));
    for (auto pair : {std::pair{FOURCC_RG32, FOURCC_ARGB}, {FOURCC_GRAY, FOURCC_RG32},
                      {FOURCC_NV12, FOURCC_YUYV}, {FOURCC_UNKN, FOURCC_UNKN}}) {
        EXPECT_EQ(0u, c.SetFormats(pair.first, pair.second)) << Name(pair.first) << Name(pair.second);
        EXPECT_EQ(FOURCC_YUYV, c.SourceFourcc());
        EXPECT_EQ(FOURCC_YUY2, c.DestinationFourcc());
    }
    // The kept pair must still convert after four refusals. The rectangle is one row high because
    // the destination starts at byte 8 of 16 with a stride of 8: a second row would begin past the
    // end of the array.
    EXPECT_EQ(1u, c.Convert(pixels, 8, 2, 2, 0, 0, pixels + 8, 8, 2, 2, 0, 0, 2, 1, 0));
}

TEST(ColorSpaceConverter, LookupTargetsGivesTheRowOrLeavesTheOutputs) {
    // An arbitrary non-zero start value, so that a refusal that wrote a count of 0 would be
    // noticed.
    uint32_t count = 77;
    const uint32_t* targets = nullptr;
    const FrameKernel* kernels = nullptr;
    EXPECT_EQ(0u, CColorSpaceConverter::LookupTargets(FOURCC_GRAY, &count, &targets, &kernels));
    EXPECT_EQ(77u, count);
    EXPECT_EQ(nullptr, targets);
    ASSERT_EQ(1u, CColorSpaceConverter::LookupTargets(FOURCC_YUYV, &count, &targets, &kernels));
    // The first target is the preferred one and need not be the source itself: YUYV prefers its
    // twin code YUY2.
    EXPECT_EQ(FOURCC_YUY2, targets[0]);
    uint32_t count2 = 0;
    const uint32_t* targets2 = nullptr;
    ASSERT_EQ(1u, CColorSpaceConverter::LookupTargets(FOURCC_IYUV, &count2, &targets2, &kernels));
    CColorSpaceConverter::LookupTargets(FOURCC_I420, &count, &targets, &kernels);
    EXPECT_EQ(count, count2);
    // Equal pointers, not just equal contents: both codes share one row of the table.
    EXPECT_EQ(targets, targets2);
}

TEST(ColorSpaceConverter, EmptyRectangleWritesNothing) {
    CColorSpaceConverter c;
    ForEachPair([&](uint32_t sf, uint32_t df) {
        ASSERT_EQ(1u, c.SetFormats(sf, df));
        Picture s(sf, 4, 4, false), d(df, 4, 4, true);
        s.Noise(1);
        d.Fill(0xA5);
        const Picture before = d.Clone();
        // An empty rectangle counts as success, not as a refusal, for zero width and for zero
        // height alike.
        EXPECT_EQ(1u, ConvertPictures(c, s, 0, 0, d, 0, 0, 0, 4));
        EXPECT_EQ(1u, ConvertPictures(c, s, 0, 0, d, 0, 0, 4, 0));
        EXPECT_EQ(0, std::memcmp(before.data(), d.data(), d.size)) << Name(sf) << Name(df);
    });
}

// The whole table: every destination of every source, in preference order.
TEST(ColorSpaceConverter, TargetTable) {
    // Order counts, since the names are compared as a sequence. An empty list means that the
    // lookup itself must fail, not that it succeeds with a count of 0.
    const std::pair<const char*, std::vector<const char*>> expected[] = {
        {"ARGB", {"ARGB"}},
        {"RG32", {"RG32", "RG24", "RG16", "RG15", "YUY2", "YUYV", "UYVY", "YV12", "I420", "IYUV", "GRAY"}},
        {"RG24", {"RG24", "RG32", "RG16", "RG15", "YUY2", "YUYV", "UYVY", "YV12", "I420", "IYUV", "GRAY"}},
        {"RG16", {"RG16", "RG15", "RG24", "RG32", "YV12", "I420", "IYUV", "GRAY"}},
        {"RG15", {"RG15", "RG16", "RG24", "RG32", "YV12", "I420", "IYUV", "GRAY"}},
        {"YUY2", {"YUY2", "YUYV", "UYVY", "NV12", "YV12", "I420", "IYUV", "GRAY", "RG24", "RG32"}},
        {"YUYV", {"YUY2", "YUYV", "UYVY", "NV12", "YV12", "I420", "IYUV", "GRAY", "RG24", "RG32"}},
        {"YVYU", {"YVYU", "YV12", "I420", "IYUV", "GRAY"}},
        {"UYVY", {"UYVY", "YUY2", "YUYV", "NV12", "YV12", "I420", "IYUV", "GRAY", "RG24", "RG32"}},
        {"VYUY", {"VYUY", "YV12", "I420", "IYUV", "GRAY"}},
        {"YV12", {"YV12", "I420", "IYUV", "YUY2", "YUYV", "YVYU", "UYVY", "VYUY", "RG32", "RG24", "RG16", "RG15", "GRAY"}},
        {"I420", {"I420", "IYUV", "YV12", "YUY2", "YUYV", "YVYU", "UYVY", "VYUY", "RG32", "RG24", "RG16", "RG15", "GRAY"}},
        {"IYUV", {"I420", "IYUV", "YV12", "YUY2", "YUYV", "YVYU", "UYVY", "VYUY", "RG32", "RG24", "RG16", "RG15", "GRAY"}},
        {"NV12", {"NV12", "YUY2", "UYVY"}},
        {"GRAY", {}},
        {"UNKN", {}},
    };
    auto code = [](const char* n) { return MakeFourcc(n[0], n[1], n[2], n[3]); };
    for (const auto& row : expected) {
        uint32_t count = 0;
        const uint32_t* targets = nullptr;
        const FrameKernel* kernels = nullptr;
        const uint32_t found =
            CColorSpaceConverter::LookupTargets(code(row.first), &count, &targets, &kernels);
        EXPECT_EQ(row.second.empty() ? 0u : 1u, found) << row.first;
        if (!found)
            continue;
        std::vector<std::string> names;
        for (uint32_t i = 0; i < count; ++i)
            names.push_back(Name(targets[i]));
        EXPECT_EQ(std::vector<std::string>(row.second.begin(), row.second.end()), names) << row.first;
        // Every other code is refused, and a refusal keeps the pair.
        for (uint32_t df : kAllCodes) {
            // A new converter for each code starts from a known pair, so a refusal shows as a
            // source still at RG24. In the RG24 row the source is the same either way, and only
            // the return value tells the two apart.
            CColorSpaceConverter c;
            ASSERT_EQ(1u, c.SetFormats(FOURCC_RG24, FOURCC_RG32));
            const bool listed = std::find(names.begin(), names.end(), Name(df)) != names.end();
            EXPECT_EQ(listed ? 1u : 0u, c.SetFormats(code(row.first), df)) << row.first << Name(df);
            EXPECT_EQ(listed ? code(row.first) : FOURCC_RG24, c.SourceFourcc());
        }
    }
}

// Every pair of the table against the model, on noise and on colour bars,
// at even and odd sizes, with offsets, padded strides and all four
// line-order combinations.
TEST(ColorSpaceConverter, EveryPairMatchesTheModel) {
    // Source size and origin, destination size and origin, then the size of the rectangle and the
    // row padding. The rectangle must fit both pictures: in the 70 by 5 case, 3 + 65 = 68 columns
    // and 1 + 4 = 5 rows. Widths of 33 and 65 leave one pixel over after steps of 16 or 32.
    struct Geometry {
        int sw, sh, sx, sy, dw, dh, dx, dy, w, h, pad;
    } geometries[] = {
        {8, 6, 0, 0, 8, 6, 0, 0, 8, 6, 0},    {5, 5, 0, 0, 5, 5, 0, 0, 5, 5, 0},
        {9, 7, 1, 1, 10, 8, 2, 3, 5, 3, 4},   {7, 6, 2, 1, 6, 7, 0, 1, 4, 4, 0},
        {1, 1, 0, 0, 1, 1, 0, 0, 1, 1, 0},    {2, 1, 0, 0, 2, 1, 0, 0, 2, 1, 0},
        {1, 2, 0, 0, 3, 3, 1, 1, 1, 2, 8},    {6, 5, 0, 2, 6, 5, 0, 2, 6, 3, 0},
        {6, 6, 0, 0, 6, 6, 0, 0, 5, 5, 0},    {37, 3, 0, 0, 37, 3, 0, 0, 37, 3, 0},
        {70, 5, 3, 1, 72, 6, 4, 0, 65, 4, 12}, {33, 9, 0, 0, 33, 9, 0, 0, 33, 9, 0},
    };
    // One converter serves all pairs, so anything left over from the previous pair would show up
    // as a mismatch.
    CColorSpaceConverter c;
    int pairs = 0;
    ForEachPair([&](uint32_t sf, uint32_t df) {
        // A failed ASSERT returns from the lambda only: the rest of this pair is skipped and the
        // walk goes on with the next one.
        ASSERT_EQ(1u, c.SetFormats(sf, df));
        ++pairs;
        for (const Geometry& g : geometries) {
            // Bits 0 and 1 choose the line orders and bit 2 the colour bars: 6 is a top-down
            // source, a bottom-up destination and bars.
            for (uint32_t flags = 0; flags < 8; ++flags) {
                Picture s(sf, g.sw, g.sh, flags & 1, g.pad);
                Picture d(df, g.dw, g.dh, flags & 2, g.pad);
                // The seed changes with the geometry and the flags but is fixed for each case, so
                // a failure can be repeated; the first case uses 8 * 131 + 6 + 0 = 1054.
                s.Noise(g.sw * 131 + g.sh + flags);
                if (flags & 4)
                    model::FillBars(s);
                d.Fill(0xA5);
                // The clone must be taken after the fill and before either conversion, so that
                // both results start from the same bytes.
                Picture expected = d.Clone();
                ASSERT_TRUE(model::Convert(s, g.sx, g.sy, expected, g.dx, g.dy, g.w, g.h))
                    << Name(sf) << "->" << Name(df);
                ASSERT_EQ(1u, ConvertPictures(c, s, g.sx, g.sy, d, g.dx, g.dy, g.w, g.h));
                // The whole buffer is compared, not just the rectangle, so a stray write outside
                // it fails too.
                for (size_t i = 0; i < d.size; ++i)
                    ASSERT_EQ(int(expected.data()[i]), int(d.data()[i]))
                        << Name(sf) << "->" << Name(df) << " byte " << i << " flags " << flags
                        << " rect " << g.w << "x" << g.h << " in " << g.sw << "x" << g.sh;
            }
        }
    });
    // Without this an empty table would let the test pass with nothing compared.
    EXPECT_GT(pairs, 0);
}

// Two threads that convert at once for the first time in the process.
TEST(ColorSpaceConverter, ConcurrentFirstUse) {
    // Each thread has its own converter and pictures, which leaves only state common to the whole
    // process for the threads to compete over.
    auto work = [] {
        CColorSpaceConverter c;
        Picture s(FOURCC_RG24, 16, 4, true), d(FOURCC_RG32, 16, 4, false);
        s.Noise(3);
        EXPECT_EQ(1u, c.SetFormats(FOURCC_RG24, FOURCC_RG32));
        EXPECT_EQ(1u, ConvertPictures(c, s, 0, 0, d, 0, 0, 16, 4));
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back(work);
    // The threads must be joined before the vector goes away, as destroying a joinable std::thread
    // ends the process.
    for (auto& t : threads)
        t.join();
}
