// The instruction-set levels of the row converters and blending kernels. Every
// converter has a portable form; the faster forms exist where the build and
// the processor have the instructions, and each gives exactly the bytes of the
// portable form. The form a process uses is chosen once, from the processor.
#ifndef VUV_IMAGING_SIMD_LEVEL_H
#define VUV_IMAGING_SIMD_LEVEL_H

enum SimdLevel { kSimdPortable, kSimdSse2, kSimdSsse3, kSimdAvx2, kSimdLevels };

// The highest level this processor runs (read once from CpuFeatureFlags).
SimdLevel ProcessorSimdLevel();

inline const char* SimdLevelName(SimdLevel level) {
    static const char* const names[kSimdLevels] = {"portable", "SSE2", "SSSE3", "AVX2"};
    return names[level];
}

// The form of the highest level up to ProcessorSimdLevel() that exists:
// formAt(level) returns the form of that level, or null where there is none.
template <class Fn, class FormAt>
Fn FastestForm(FormAt formAt) {
    for (int level = ProcessorSimdLevel(); level > kSimdPortable; --level)
        if (const Fn fn = formAt(SimdLevel(level)))
            return fn;
    return formAt(kSimdPortable);
}

#endif
