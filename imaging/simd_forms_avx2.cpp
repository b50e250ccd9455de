// The AVX2 forms of the row converters and blending kernels.
#define VUV_VECTOR_BYTES 32
#include "imaging/simd_forms.inc"
