// Blending one 1920x1080 RG32 canvas: the constant-alpha and the mask kernel,
// plain loop against SSE2 form, with the aligned canvas and an unaligned
// source (a picture that starts at an arbitrary column of a capture frame).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <random>

#include "imaging/blend_kernels.h"

namespace {

constexpr int kW = 1920 * 4, kH = 1080, kStride = kW + 64;

struct Planes {
    uint8_t* dst;
    uint8_t* src;
    uint8_t* mask;
    Planes() {
        dst = Alloc();
        src = Alloc();
        mask = Alloc();
    }
    ~Planes() {
        std::free(dst);
        std::free(src);
        std::free(mask);
    }
    static uint8_t* Alloc() {
        auto* p = static_cast<uint8_t*>(std::aligned_alloc(64, size_t(kStride) * kH + 64));
        std::mt19937 rng(3);
        for (size_t i = 0; i < size_t(kStride) * kH + 64; ++i) p[i] = uint8_t(rng());
        return p;
    }
};

// range(0): 0 plain, 1 SSE2; range(1): source offset in bytes.
void BM_BlendConstantAlpha(benchmark::State& state) {
    Planes p;
    auto kernel = state.range(0) ? BlendConstantAlphaSse2 : BlendConstantAlphaPlain;
    const uint8_t* src = p.src + state.range(1);
    for (auto _ : state) {
        kernel(p.dst, kStride, src, kStride, kW, kH, 100);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * int64_t(kW) * kH);
}
BENCHMARK(BM_BlendConstantAlpha)->ArgNames({"sse2", "srcOffset"})->Args({0, 0})->Args({1, 0})->Args({1, 4});

void BM_BlendWithMask(benchmark::State& state) {
    Planes p;
    auto kernel = state.range(0) ? BlendWithMaskSse2 : BlendWithMaskPlain;
    const uint8_t* src = p.src + state.range(1);
    for (auto _ : state) {
        kernel(p.dst, kStride, src, kStride, p.mask, kStride, kW, kH);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * int64_t(kW) * kH);
}
BENCHMARK(BM_BlendWithMask)->ArgNames({"sse2", "srcOffset"})->Args({0, 0})->Args({1, 0})->Args({1, 4});

}  // namespace
