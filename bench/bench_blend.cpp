// Blending a 1920x1080 RG32 canvas (and a 640x480 one): the constant-alpha
// and the mask kernel, every form this processor runs (the portable loop,
// SSE2, SSSE3, AVX2) in alternating rounds, with the canvas aligned and the
// source aligned or not (a picture that starts at an arbitrary column of a
// capture frame). Beside each form: its speed-up over the portable loop and
// the memory bandwidth it reaches; and, as the limit of that access pattern,
// the same reads and writes with nothing but an exclusive or in between.
// The goal is every SIMD form 1.5 times faster than the portable loop, or
// its bandwidth near the limit. --rounds N sets the rounds (default 15).
#include <immintrin.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bench_timing.h"
#include "imaging/blend_kernels.h"

namespace {

struct Canvas {
    int32_t width, rows, stride;
    uint8_t *dst, *src, *mask;
    Canvas(int w, int h) : width(4 * w), rows(h), stride(4 * w + 64) {
        dst = Alloc();
        src = Alloc();
        mask = Alloc();
    }
    Canvas(const Canvas&) = delete;
    ~Canvas() {
        std::free(dst);
        std::free(src);
        std::free(mask);
    }
    uint8_t* Alloc() const {
        const size_t bytes = size_t(stride) * rows + 64;
        auto* p = static_cast<uint8_t*>(std::aligned_alloc(64, bytes));
        std::mt19937 rng(3);
        for (size_t i = 0; i < bytes; ++i)
            p[i] = uint8_t(rng());
        return p;
    }
};

// The access pattern of a blend with the arithmetic left out: dst ^= src
// (and ^= mask), 32 bytes at a time.
__attribute__((target("avx2"))) void XorRows(uint8_t* dst, const uint8_t* src, const uint8_t* mask, int32_t stride,
                                             int32_t width, int32_t rows) {
    for (int32_t y = 0; y < rows; ++y, dst += stride, src += stride, mask += mask ? stride : 0)
        for (int32_t i = 0; i + 32 <= width; i += 32) {
            __m256i d = _mm256_xor_si256(_mm256_load_si256(reinterpret_cast<const __m256i*>(dst + i)),
                                         _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i)));
            if (mask)
                d = _mm256_xor_si256(d, _mm256_load_si256(reinterpret_cast<const __m256i*>(mask + i)));
            _mm256_store_si256(reinterpret_cast<__m256i*>(dst + i), d);
        }
}

void Compare(const char* kernel, int w, int h, int srcOffset, bool masked, int rounds) {
    Canvas c(w, h);
    const uint8_t* src = c.src + srcOffset;
    std::vector<std::function<void()>> fns;
    std::vector<SimdLevel> levels;
    for (int l = kSimdPortable; l <= ProcessorSimdLevel(); ++l) {
        levels.push_back(SimdLevel(l));
        if (masked)
            fns.push_back([&, l] {
                BlendWithMaskForm(SimdLevel(l))(c.dst, c.stride, src, c.stride, c.mask, c.stride, c.width, c.rows);
            });
        else
            fns.push_back([&, l] { BlendConstantAlphaForm(SimdLevel(l))(c.dst, c.stride, src, c.stride, c.width, c.rows, 100); });
    }
    const bool avx2 = ProcessorSimdLevel() >= kSimdAvx2;
    if (avx2)
        fns.push_back([&] { XorRows(c.dst, src, masked ? c.mask : nullptr, c.stride, c.width, c.rows); });
    const std::vector<double> m = AlternateMedians(fns, rounds);
    // Bytes moved per canvas: source, canvas and mask read, canvas written.
    const double bytes = double(c.width) * c.rows * (masked ? 4 : 3);
    const auto gbs = [&](double us) { return bytes / us / 1e3; };
    for (size_t i = 0; i < levels.size(); ++i)
        std::printf("%-15s %4dx%-4d src+%d %-9s %9.1f us %6.2fx %6.1f GB/s\n", kernel, w, h, srcOffset,
                    SimdLevelName(levels[i]), m[i], m[0] / m[i], gbs(m[i]));
    if (avx2)
        std::printf("%-15s %4dx%-4d src+%d %-9s %9.1f us %7s %6.1f GB/s  (limit of the access pattern)\n", kernel, w,
                    h, srcOffset, "xor", m.back(), "", gbs(m.back()));
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 15;
    for (int i = 1; i + 1 < argc; ++i)
        if (!std::strcmp(argv[i], "--rounds"))
            rounds = std::max(1, std::atoi(argv[i + 1]));
    InitBlendKernels();
    std::printf("blending: every form against the portable loop, median of %d alternating rounds\n\n", rounds);
    for (const auto& size : {std::pair<int, int>{1920, 1080}, {640, 480}})
        for (int offset : {0, 4}) {
            Compare("constant alpha", size.first, size.second, offset, false, rounds);
            Compare("mask", size.first, size.second, offset, true, rounds);
        }
    return 0;
}
