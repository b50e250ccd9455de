/* The maker's companion library: a property handle on a capture device and
 * the device's type. */
#ifndef RORUVUVUZUZUD_H
#define RORUVUVUZUZUD_H

#include "win/wintypes.h"

#if defined(VUV_BUILDING_COMPANION)
#define QVP_API VUV_EXTERN_C __attribute__((visibility("default")))
#else
#define QVP_API VUV_EXTERN_C
#endif

#ifdef __cplusplus
struct IBaseFilter;
#else
typedef struct IBaseFilter IBaseFilter;
#endif

/* NULL when the library cannot serve the device. */
QVP_API void* QVP_OpenPropertyHandle(IBaseFilter* captureFilter, const WCHAR* devicePath);
QVP_API DWORD QVP_GetDeviceType(void* handle);
QVP_API void QVP_ClosePropertyHandle(void* handle);

#endif
