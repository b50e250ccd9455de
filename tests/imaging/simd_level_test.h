// Tests run once per SIMD level of the row converters and blending kernels.
// A level this processor does not run is skipped, with the reason, so that a
// form is never reported as passed without having run.
#ifndef VUV_TESTS_IMAGING_SIMD_LEVEL_TEST_H
#define VUV_TESTS_IMAGING_SIMD_LEVEL_TEST_H

#include <gtest/gtest.h>

#include <string>

#include "imaging/simd_level.h"

class SimdLevelTest : public testing::TestWithParam<SimdLevel> {
protected:
    void SetUp() override {
        if (GetParam() > ProcessorSimdLevel())
            GTEST_SKIP() << SimdLevelName(GetParam()) << " forms not run: this processor runs up to "
                         << SimdLevelName(ProcessorSimdLevel());
    }
    SimdLevel Level() const { return GetParam(); }
};

inline std::string SimdLevelParamName(const testing::TestParamInfo<SimdLevel>& info) {
    return SimdLevelName(info.param);
}

#endif
