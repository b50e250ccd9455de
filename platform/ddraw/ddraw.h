/* DirectDraw 7 declarations of the stand-in: the pixel-format record, and the
   objects, records and codes a windowed video renderer uses. */
#ifndef VUV_PLATFORM_DDRAW_H
#define VUV_PLATFORM_DDRAW_H

#include "win/wintypes.h"

/* dwFlags of DDPIXELFORMAT */
#define DDPF_ALPHAPIXELS 0x00000001u
#define DDPF_FOURCC 0x00000004u
#define DDPF_RGB 0x00000040u

/* dwFlags says which other fields count: DDPF_FOURCC makes dwFourCC the layout code, while
   DDPF_RGB makes the bit count and the masks valid. dwRGBAlphaBitMask has meaning only together
   with DDPF_ALPHAPIXELS. */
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
/* Eight DWORDs of 4 bytes give 32. The record is embedded in DDSURFACEDESC2, so a change of size
   here would also shift the fields after it there. */
static_assert(sizeof(DDPIXELFORMAT) == 32, "DDPIXELFORMAT is 32 bytes");
#endif

#ifdef __cplusplus

#include "com/com.h"

/* Results */
#define DD_OK ((HRESULT)0)
/* The code goes into the low 16 bits, so it must stay below 65536. For example 145 is 0x91 and
   gives 0x88760091; the set top bit makes the HRESULT negative, so FAILED() is true for it. */
#define DDERR_MAKE(code) ((HRESULT)(0x88760000u | (code)))
/* This name and the next are aliases of general COM codes, so a comparison cannot tell them from a
   plain E_INVALIDARG or E_NOTIMPL. */
#define DDERR_INVALIDPARAMS E_INVALIDARG
#define DDERR_UNSUPPORTED E_NOTIMPL
#define DDERR_INVALIDPIXELFORMAT DDERR_MAKE(145)
#define DDERR_INVALIDRECT DDERR_MAKE(150)
#define DDERR_NOTFOUND DDERR_MAKE(255)
#define DDERR_NOOVERLAYHW DDERR_MAKE(360)
#define DDERR_OUTOFVIDEOMEMORY DDERR_MAKE(380)
#define DDERR_SURFACEBUSY DDERR_MAKE(430)
#define DDERR_SURFACELOST DDERR_MAKE(450)
#define DDERR_NOTLOCKED DDERR_MAKE(584)
#define DDERR_VERTICALBLANKINPROGRESS DDERR_MAKE(537)
#define DDERR_INVALIDDIRECTDRAWGUID DDERR_MAKE(561)
#define DDERR_EXCLUSIVEMODEALREADYSET DDERR_MAKE(581)
#define DDERR_WRONGMODE DDERR_MAKE(587)

/* Cooperative levels */
#define DDSCL_NORMAL 0x00000008u

/* DDCAPS.dwCaps */
#define DDCAPS_ALIGNBOUNDARYDEST 0x00000002u
#define DDCAPS_ALIGNSIZEDEST 0x00000004u
#define DDCAPS_ALIGNBOUNDARYSRC 0x00000008u
/* DDCKEYCAPS_DESTOVERLAY has this same value, 0x10, but belongs to dwCKeyCaps. Testing a bit
   against the wrong field compiles and gives an unrelated answer. */
#define DDCAPS_ALIGNSIZESRC 0x00000010u
#define DDCAPS_BLT 0x00000040u
#define DDCAPS_OVERLAY 0x00000800u
#define DDCAPS_OVERLAYFOURCC 0x00002000u
#define DDCAPS_OVERLAYSTRETCH 0x00004000u
#define DDCAPS_READSCANLINE 0x00020000u
/* DDCAPS.dwCKeyCaps */
#define DDCKEYCAPS_DESTOVERLAY 0x00000010u

/* DDSURFACEDESC2.dwFlags */
#define DDSD_CAPS 0x00000001u
/* These bits mark which fields of the descriptor hold a value; a field whose bit is clear is to be
   ignored, whatever it contains. */
#define DDSD_HEIGHT 0x00000002u
#define DDSD_WIDTH 0x00000004u
#define DDSD_PITCH 0x00000008u
#define DDSD_BACKBUFFERCOUNT 0x00000020u
#define DDSD_LPSURFACE 0x00000800u
#define DDSD_PIXELFORMAT 0x00001000u

/* DDSCAPS2.dwCaps */
#define DDSCAPS_BACKBUFFER 0x00000004u
#define DDSCAPS_COMPLEX 0x00000008u
#define DDSCAPS_FLIP 0x00000010u
#define DDSCAPS_FRONTBUFFER 0x00000020u
#define DDSCAPS_OFFSCREENPLAIN 0x00000040u
#define DDSCAPS_OVERLAY 0x00000080u
#define DDSCAPS_PRIMARYSURFACE 0x00000200u
#define DDSCAPS_SYSTEMMEMORY 0x00000800u
#define DDSCAPS_VIDEOMEMORY 0x00004000u

/* Lock, Blt, Flip, UpdateOverlay and enumeration flags */
#define DDLOCK_WAIT 0x00000001u
#define DDLOCK_WRITEONLY 0x00000020u
#define DDBLT_COLORFILL 0x00000400u
#define DDBLT_WAIT 0x01000000u
/* The wait bit differs by call: Lock and Flip use 0x1, but Blt uses 0x01000000. The flags of one
   call must not be passed to another. */
#define DDFLIP_WAIT 0x00000001u
#define DDOVER_HIDE 0x00000200u
#define DDOVER_KEYDESTOVERRIDE 0x00000800u
#define DDOVER_SHOW 0x00004000u
#define DDENUM_ATTACHEDSECONDARYDEVICES 0x00000001u

/* A key is an inclusive range of raw pixel values in the format of the surface; a single colour
   has the same value in both fields. */
typedef struct _DDCOLORKEY {
    DWORD dwColorSpaceLowValue;
    DWORD dwColorSpaceHighValue;
} DDCOLORKEY;

typedef struct _DDSCAPS {
    DWORD dwCaps;
} DDSCAPS;

typedef struct _DDSCAPS2 {
    DWORD dwCaps;
    DWORD dwCaps2;
    DWORD dwCaps3;
    DWORD dwCaps4;
} DDSCAPS2;

/* Driver capabilities, DirectX 7 layout. */
typedef struct _DDCAPS_DX7 {
    DWORD dwSize;
    DWORD dwCaps;
    DWORD dwCaps2;
    DWORD dwCKeyCaps;
    DWORD dwFXCaps;
    DWORD dwFXAlphaCaps;
    DWORD dwPalCaps;
    DWORD dwSVCaps;
    DWORD dwAlphaBltConstBitDepths;
    DWORD dwAlphaBltPixelBitDepths;
    DWORD dwAlphaBltSurfaceBitDepths;
    DWORD dwAlphaOverlayConstBitDepths;
    DWORD dwAlphaOverlayPixelBitDepths;
    DWORD dwAlphaOverlaySurfaceBitDepths;
    DWORD dwZBufferBitDepths;
    DWORD dwVidMemTotal;
    DWORD dwVidMemFree;
    DWORD dwMaxVisibleOverlays;
    DWORD dwCurrVisibleOverlays;
    DWORD dwNumFourCCCodes;
    /* The four alignment values below matter only where the matching DDCAPS_ALIGN bit is set in
       dwCaps. */
    DWORD dwAlignBoundarySrc;
    DWORD dwAlignSizeSrc;
    DWORD dwAlignBoundaryDest;
    DWORD dwAlignSizeDest;
    DWORD dwAlignStrideAlign;
    DWORD dwRops[8];
    /* This is the older one-DWORD form. The four-DWORD ddsCaps stands at the end of the record, so
       the two must not be swapped or merged. */
    DDSCAPS ddsOldCaps;
    /* Overlay stretch limits are factors multiplied by 1000, so 1000 means unscaled and 2000 means
       twice the source size. */
    DWORD dwMinOverlayStretch;
    DWORD dwMaxOverlayStretch;
    DWORD dwMinLiveVideoStretch;
    DWORD dwMaxLiveVideoStretch;
    DWORD dwMinHwCodecStretch;
    DWORD dwMaxHwCodecStretch;
    DWORD dwReserved1;
    DWORD dwReserved2;
    DWORD dwReserved3;
    DWORD dwSVBCaps;
    DWORD dwSVBCKeyCaps;
    DWORD dwSVBFXCaps;
    DWORD dwSVBRops[8];
    DWORD dwVSBCaps;
    DWORD dwVSBCKeyCaps;
    DWORD dwVSBFXCaps;
    DWORD dwVSBRops[8];
    DWORD dwSSBCaps;
    DWORD dwSSBCKeyCaps;
    DWORD dwSSBFXCaps;
    DWORD dwSSBRops[8];
    DWORD dwMaxVideoPorts;
    DWORD dwCurrVideoPorts;
    DWORD dwSVBCaps2;
    DWORD dwNLVBCaps;
    DWORD dwNLVBCaps2;
    DWORD dwNLVBCKeyCaps;
    DWORD dwNLVBFXCaps;
    DWORD dwNLVBRops[8];
    DDSCAPS2 ddsCaps;
} DDCAPS_DX7, DDCAPS;
/* 95 DWORDs of 4 bytes make 380: 59 single ones, four raster-operation tables of 8, and the 4 of
   ddsCaps. Adding or dropping a field breaks this check. */
static_assert(sizeof(DDCAPS) == 380, "DDCAPS (DirectX 7) is 380 bytes");

typedef struct _DDSURFACEDESC2 {
    DWORD dwSize;
    DWORD dwFlags;
    DWORD dwHeight;
    DWORD dwWidth;
    /* The distance in bytes between the starts of two rows. It can exceed the width times the
       pixel size, so rows must be stepped by it and not by dwWidth. */
    LONG lPitch;
    DWORD dwBackBufferCount;
    DWORD dwMipMapCount;
    DWORD dwAlphaBitDepth;
    DWORD dwReserved;
    /* Valid only between Lock and Unlock. Its size follows the pointer width: with natural
       alignment it sits at offset 36 in a 32-bit build and at 40 in a 64-bit one, so dwSize must
       come from sizeof. */
    void* lpSurface;
    DDCOLORKEY ddckCKDestOverlay;
    DDCOLORKEY ddckCKDestBlt;
    DDCOLORKEY ddckCKSrcOverlay;
    DDCOLORKEY ddckCKSrcBlt;
    DDPIXELFORMAT ddpfPixelFormat;
    DDSCAPS2 ddsCaps;
    DWORD dwTextureStage;
} DDSURFACEDESC2, *LPDDSURFACEDESC2;

typedef struct _DDBLTFX {
    DWORD dwSize;
    DWORD dwDDFX;
    DWORD dwROP;
    /* Read for DDBLT_COLORFILL; it is a raw pixel value in the destination's format, not a
       COLORREF. */
    DWORD dwFillColor;
    DDCOLORKEY ddckDestColorkey;
    DDCOLORKEY ddckSrcColorkey;
} DDBLTFX, *LPDDBLTFX;

typedef struct _DDOVERLAYFX {
    DWORD dwSize;
    DDCOLORKEY dckDestColorkey;
    DDCOLORKEY dckSrcColorkey;
    DWORD dwDDFX;
    DWORD dwFlags;
} DDOVERLAYFX, *LPDDOVERLAYFX;

struct IDirectDrawClipper : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE SetHWnd(DWORD flags, HWND window) = 0;
};

/* Calls go through the virtual table in the order declared here, so caller and implementation must
   be built against the same declaration; moving or inserting a method changes the slots after it. */
struct IDirectDrawSurface7 : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Blt(LPRECT destRect, IDirectDrawSurface7* source, LPRECT sourceRect,
                                          DWORD flags, LPDDBLTFX fx) = 0;
    virtual HRESULT STDMETHODCALLTYPE Flip(IDirectDrawSurface7* override, DWORD flags) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetAttachedSurface(DDSCAPS2* caps, IDirectDrawSurface7** out) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetPixelFormat(LPDDPIXELFORMAT format) = 0;
    /* A lost surface has to be brought back with Restore before use, and its pixels must then be
       drawn again. */
    virtual HRESULT STDMETHODCALLTYPE IsLost() = 0;
    virtual HRESULT STDMETHODCALLTYPE Lock(LPRECT rect, LPDDSURFACEDESC2 desc, DWORD flags, HANDLE event) = 0;
    virtual HRESULT STDMETHODCALLTYPE Restore() = 0;
    virtual HRESULT STDMETHODCALLTYPE SetClipper(IDirectDrawClipper* clipper) = 0;
    virtual HRESULT STDMETHODCALLTYPE Unlock(LPRECT rect) = 0;
    virtual HRESULT STDMETHODCALLTYPE UpdateOverlay(LPRECT sourceRect, IDirectDrawSurface7* destSurface,
                                                    LPRECT destRect, DWORD flags, LPDDOVERLAYFX fx) = 0;
};

struct IDirectDraw7 : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE CreateClipper(DWORD flags, IDirectDrawClipper** out, IUnknown* outer) = 0;
    virtual HRESULT STDMETHODCALLTYPE CreateSurface(LPDDSURFACEDESC2 desc, IDirectDrawSurface7** out,
                                                    IUnknown* outer) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetCaps(DDCAPS* driverCaps, DDCAPS* emulationCaps) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetFourCCCodes(DWORD* count, DWORD* codes) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetScanLine(DWORD* line) = 0;
    virtual HRESULT STDMETHODCALLTYPE RestoreAllSurfaces() = 0;
    virtual HRESULT STDMETHODCALLTYPE SetCooperativeLevel(HWND window, DWORD flags) = 0;
    virtual HRESULT STDMETHODCALLTYPE TestCooperativeLevel() = 0;
};

extern const GUID IID_IDirectDraw7;
extern const GUID IID_IDirectDrawSurface7;
extern const GUID IID_IDirectDrawClipper;
VUV_DECLARE_IID(IDirectDraw7, IID_IDirectDraw7);
VUV_DECLARE_IID(IDirectDrawSurface7, IID_IDirectDrawSurface7);
VUV_DECLARE_IID(IDirectDrawClipper, IID_IDirectDrawClipper);

/* The two entry points of "ddraw.dll", reached through GetProcAddress. */
typedef BOOL(WINAPI* LPDDENUMCALLBACKEXA)(GUID* guid, LPSTR description, LPSTR driverName, LPVOID context,
                                           HMONITOR monitor);
typedef HRESULT(WINAPI* LPDIRECTDRAWENUMERATEEXA)(LPDDENUMCALLBACKEXA callback, LPVOID context, DWORD flags);
/* The real entry point accepts only IID_IDirectDraw7 as iid, and the caller must release the
   object it receives. */
typedef HRESULT(WINAPI* LPDIRECTDRAWCREATEEX)(GUID* guid, LPVOID* out, REFIID iid, IUnknown* outer);

#endif /* __cplusplus */

#endif
