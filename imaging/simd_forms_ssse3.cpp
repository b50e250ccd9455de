// The SSSE3 forms of the row converters and blending kernels.
#define VUV_VECTOR_BYTES 16
#include "imaging/simd_forms.inc"
