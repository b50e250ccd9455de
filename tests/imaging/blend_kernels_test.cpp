#include "imaging/blend_kernels.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "simd_level_test.h"

namespace {

// The blending rule, byte by byte, as the mixer relies on it.
uint8_t ModelBlend(uint8_t s, uint8_t d, unsigned w) { return uint8_t((s * w + d * (255 - w)) >> 8); }

uint8_t ModelConstant(uint8_t s, uint8_t d, unsigned alpha) {
    if (alpha == 0) return d;
    if (alpha == 255) return s;
    return ModelBlend(s, d, alpha);
}

// A picture of `rows` rows of `stride` bytes placed `offset` bytes past a
// 16-byte boundary, inside a canary margin. Each byte starts as Initial(its
// position relative to the first byte), whatever the placement in memory.
struct Area {
    Area(int32_t stride_, uint32_t rows, size_t offset, uint32_t seed_)
        : stride(stride_), seed(seed_), storage(size_t(stride_) * rows + 64 + offset) {
        uintptr_t base = reinterpret_cast<uintptr_t>(storage.data()) + 16;
        base = (base + 15) & ~uintptr_t(15);
        first = reinterpret_cast<uint8_t*>(base) + offset;
        for (size_t i = 0; i < storage.size(); ++i) storage[i] = Initial(Pos(i));
    }
    Area(const Area&) = delete;
    ptrdiff_t Pos(size_t i) const { return &storage[i] - first; }
    uint8_t Initial(ptrdiff_t pos) const { return uint8_t((uint32_t(pos + 100) * 2654435761u + seed * 40503u) >> 13); }

    int32_t stride;
    uint32_t seed;
    std::vector<uint8_t> storage;
    uint8_t* first;
};

TEST(BlendKernels, PointersAreFilledOnceEvenByConcurrentFirstCalls) {
    std::vector<std::thread> threads;
    std::vector<int> seen(8, 0);
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&seen, i] {
            InitBlendKernels();
            seen[i] = BlendConstantAlpha != nullptr && BlendWithMask != nullptr;
        });
    for (auto& t : threads) t.join();
    for (int s : seen) EXPECT_EQ(s, 1);
    // The forms of the highest level the processor runs.
    EXPECT_EQ(BlendConstantAlpha, BlendConstantAlphaForm(ProcessorSimdLevel()));
    EXPECT_EQ(BlendWithMask, BlendWithMaskForm(ProcessorSimdLevel()));
    InitBlendKernels();
    EXPECT_EQ(BlendConstantAlpha, BlendConstantAlphaForm(ProcessorSimdLevel()));
}

// Parameter: the level whose blending forms are tested (the portable loops
// included).
using BlendForms = SimdLevelTest;

TEST(BlendKernels, ConstantAlphaReferencePoints) {
    InitBlendKernels();
    struct Case {
        uint8_t alpha, s, d, expected;
    } cases[] = {
        {0, 255, 77, 77},    // nothing is written
        {255, 200, 3, 200},  // a copy
        {128, 255, 0, 127},
        {254, 255, 0, 253},  // a shift by 8, not a division by 255
        {1, 0, 255, 253},
    };
    for (const Case& c : cases) {
        for (int width : {1, 17, 33}) {
            std::vector<uint8_t> src(size_t(width), c.s), dst(size_t(width), c.d);
            BlendConstantAlpha(dst.data(), width, src.data(), width, width, 1, c.alpha);
            for (uint8_t b : dst) ASSERT_EQ(b, c.expected) << "alpha " << int(c.alpha) << " width " << width;
        }
    }
}

TEST(BlendKernels, MaskReferencePoints) {
    InitBlendKernels();
    struct Case {
        uint8_t m, s, d, expected;
    } cases[] = {
        {255, 255, 9, 254},  // a full mask still loses one step
        {0, 200, 16, 15},    // an empty mask darkens by one step
        {0, 200, 0, 0},
        {128, 255, 0, 127},
    };
    for (const Case& c : cases) {
        for (int width : {1, 16, 17, 40}) {
            std::vector<uint8_t> src(size_t(width), c.s), dst(size_t(width), c.d), mask(size_t(width), c.m);
            BlendWithMask(dst.data(), width, src.data(), width, mask.data(), width, width, 1);
            for (uint8_t b : dst) ASSERT_EQ(b, c.expected) << "mask " << int(c.m) << " width " << width;
        }
    }
}

TEST(BlendKernels, ZeroRowsWriteNothing) {
    InitBlendKernels();
    std::vector<uint8_t> src(64, 200), dst(64, 5), mask(64, 128);
    BlendConstantAlpha(dst.data(), 32, src.data(), 32, 32, 0, 255);
    BlendConstantAlpha(dst.data(), 32, src.data(), 32, 32, 0, 100);
    BlendWithMask(dst.data(), 32, src.data(), 32, mask.data(), 32, 32, 0);
    for (uint8_t b : dst) EXPECT_EQ(b, 5);
}

TEST(BlendKernels, DispatcherPicksTheLoopByPointerAndStrideAlignment) {
    alignas(16) static uint8_t block[64];
    uint8_t* a = block;      // aligned
    uint8_t* u = block + 1;  // unaligned
    EXPECT_EQ(ChooseBlendLoop(a, 32, a, 16), kBlendAlignedDstAlignedSrc);
    EXPECT_EQ(ChooseBlendLoop(u, 32, a, 16), kBlendUnalignedDstAlignedSrc);
    EXPECT_EQ(ChooseBlendLoop(a, 8, a, 16), kBlendUnalignedDstAlignedSrc);  // aligned pointer, stride 8
    EXPECT_EQ(ChooseBlendLoop(a, 32, u, 16), kBlendAlignedDstUnalignedSrc);
    EXPECT_EQ(ChooseBlendLoop(a, 32, a, 24), kBlendAlignedDstUnalignedSrc);
    EXPECT_EQ(ChooseBlendLoop(a, -32, a, -48), kBlendAlignedDstAlignedSrc);  // bottom-up walks
    EXPECT_EQ(ChooseBlendLoop(u, 8, u, 8), kBlendUnalignedDstUnalignedSrc);
    // For the mask kernel the mask counts with the source.
    EXPECT_EQ(ChooseBlendLoop(a, 32, a, 32, u, 32), kBlendAlignedDstUnalignedSrc);
    EXPECT_EQ(ChooseBlendLoop(a, 32, a, 32, a, 40), kBlendAlignedDstUnalignedSrc);
    EXPECT_EQ(ChooseBlendLoop(a, 32, a, 32, a, 32), kBlendAlignedDstAlignedSrc);
}

// Every form against the byte model over widths, alignments and strides that
// reach all four SSE2 loops and the tail after the 16- and 32-byte steps;
// bytes outside the rectangle must stay as they were.
TEST_P(BlendForms, MatchTheModelAtEveryAlignment) {
    const SimdLevel level = GetParam();
    const size_t offsets[] = {0, 1, 8, 15};
    const int32_t strideExtras[] = {0, 8};
    const uint8_t alphas[] = {0, 1, 127, 128, 200, 254, 255};
    const uint32_t rows = 3;
    uint32_t seed = 1;
    for (int32_t width = 1; width <= 100; width += (width < 70 ? 1 : 7)) {
        for (size_t dOff : offsets)
            for (size_t sOff : offsets)
                for (int32_t extra : strideExtras) {
                    const int32_t dStride = ((width + 15) & ~15) + extra;
                    const int32_t sStride = ((width + 15) & ~15) + (16 - extra) % 16 + 16;
                    const Area src(sStride, rows, sOff, seed++);
                    const Area mask(sStride + 16, rows, sOff, seed++);
                    const uint32_t dstSeed = seed++;
                    auto check = [&](const Area& got, unsigned alphaOrMask, bool masked, const char* form) {
                        for (size_t i = 0; i < got.storage.size(); ++i) {
                            const ptrdiff_t pos = got.Pos(i);
                            const bool inside = pos >= 0 && pos / dStride < ptrdiff_t(rows) && pos % dStride < width;
                            uint8_t expected = got.Initial(pos);
                            if (inside) {
                                const ptrdiff_t y = pos / dStride, x = pos % dStride;
                                const uint8_t s = src.first[y * sStride + x];
                                expected = masked ? ModelBlend(s, expected, mask.first[y * mask.stride + x])
                                                  : ModelConstant(s, expected, alphaOrMask);
                            }
                            ASSERT_EQ(got.storage[i], expected)
                                << form << " width " << width << " offsets " << dOff << "/" << sOff << " stride+"
                                << extra << " alpha " << alphaOrMask << " at " << pos;
                        }
                    };
                    for (uint8_t alpha : alphas) {
                        Area dst(dStride, rows, dOff, dstSeed);
                        BlendConstantAlphaForm(level)(dst.first, dStride, src.first, sStride, width, rows, alpha);
                        check(dst, alpha, false, "constant alpha");
                    }
                    Area dst(dStride, rows, dOff, dstSeed);
                    BlendWithMaskForm(level)(dst.first, dStride, src.first, sStride, mask.first, mask.stride, width,
                                             rows);
                    check(dst, 0, true, "mask");
                }
    }
}

TEST_P(BlendForms, BottomUpStridesWalkBackwards) {
    const int32_t width = 37, rows = 4, stride = 48;
    std::vector<uint8_t> src(size_t(stride) * rows), dstPlain(src.size(), 40), mask(src.size());
    for (size_t i = 0; i < src.size(); ++i) src[i] = uint8_t(i * 7), mask[i] = uint8_t(i * 13);
    std::vector<uint8_t> dst = dstPlain;
    const size_t last = size_t(stride) * (rows - 1);
    BlendWithMaskPlain(dstPlain.data() + last, -stride, src.data(), stride, mask.data() + last, -stride, width, rows);
    BlendWithMaskForm(GetParam())(dst.data() + last, -stride, src.data(), stride, mask.data() + last, -stride, width,
                                  rows);
    EXPECT_EQ(dstPlain, dst);
    // The first source row went into the last destination row.
    EXPECT_EQ(dstPlain[last + 5], ModelBlend(src[5], 40, mask[last + 5]));
}

INSTANTIATE_TEST_SUITE_P(Levels, BlendForms, testing::Values(kSimdPortable, kSimdSse2, kSimdSsse3, kSimdAvx2),
                         SimdLevelParamName);

TEST(BlendKernels, AlphaMaskLayouts) {
    // Three B, G, R, A pixels with alphas 255, 0 and 77.
    const uint8_t bgra[12] = {1, 2, 3, 255, 4, 5, 6, 0, 7, 8, 9, 77};
    struct Case {
        uint32_t layout;
        uint8_t expected[12];
    } cases[] = {
        {kAlphaMaskRg32, {255, 255, 255, 255, 0, 0, 0, 0, 77, 77, 77, 77}},
        // Only the first pair is written; the odd last pixel keeps what was there.
        {kAlphaMaskYuy2, {255, 127, 0, 127, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5}},
        {kAlphaMaskUyvy, {127, 255, 127, 0, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5}},
        {3, {0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5}},
    };
    for (const Case& c : cases) {
        // Two rows: the second reads the same source row (stride 0) into the
        // mask's second row.
        uint8_t mask[2][16];
        std::memset(mask, 0xA5, sizeof mask);
        BuildAlphaMask(c.layout, bgra, 0, mask[0], 16, 3, 2);
        for (int row = 0; row < 2; ++row) {
            EXPECT_EQ(0, std::memcmp(mask[row], c.expected, 12)) << "layout " << c.layout << " row " << row;
            for (int i = 12; i < 16; ++i) EXPECT_EQ(mask[row][i], 0xA5);
        }
    }
}

}  // namespace
