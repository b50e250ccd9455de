/* Export macro and the platform base types used by the public headers. */
#ifndef VUV_DEFS_H
#define VUV_DEFS_H

#include "win/wintypes.h"

#if defined(VUV_BUILDING_LIBRARY)
#define VUV_API __attribute__((visibility("default")))
#else
#define VUV_API
#endif

/* Exported functions with plain names have C linkage. */
#define VUV_EXPORT VUV_EXTERN_C VUV_API

#ifdef __cplusplus
#define VUV_STATIC_ASSERT(cond, msg) static_assert(cond, #msg)
#else
#define VUV_STATIC_ASSERT(cond, msg) typedef char vuv_static_assert_##msg[(cond) ? 1 : -1]
#endif

#endif
