/* DirectDraw declarations of the stand-in: the pixel-format record. */
#ifndef VUV_PLATFORM_DDRAW_H
#define VUV_PLATFORM_DDRAW_H

#include "win/wintypes.h"

/* dwFlags of DDPIXELFORMAT */
#define DDPF_ALPHAPIXELS 0x00000001u
#define DDPF_FOURCC 0x00000004u
#define DDPF_RGB 0x00000040u

typedef struct _DDPIXELFORMAT {
    DWORD dwSize;
    DWORD dwFlags;
    DWORD dwFourCC;
    DWORD dwRGBBitCount;
    DWORD dwRBitMask;
    DWORD dwGBitMask;
    DWORD dwBBitMask;
    DWORD dwRGBAlphaBitMask;
} DDPIXELFORMAT, *LPDDPIXELFORMAT;

#ifdef __cplusplus
static_assert(sizeof(DDPIXELFORMAT) == 32, "DDPIXELFORMAT is 32 bytes");
#endif

#endif
