// Direct3D 9Ex: the device, surfaces in memory with LockRect/UnlockRect,
// and StretchRect between them.
#pragma once

#include "com/com.h"

typedef DWORD D3DCOLOR;

typedef enum _D3DFORMAT : DWORD {
    D3DFMT_UNKNOWN = 0,
    D3DFMT_R8G8B8 = 20,
    D3DFMT_A8R8G8B8 = 21,
    D3DFMT_X8R8G8B8 = 22,
    D3DFMT_A2R10G10B10 = 35,
    D3DFMT_P8 = 41,
    D3DFMT_NV12 = MAKEFOURCC('N', 'V', '1', '2'),
    D3DFMT_YV12 = MAKEFOURCC('Y', 'V', '1', '2'),
    D3DFMT_YUY2 = MAKEFOURCC('Y', 'U', 'Y', '2'),
} D3DFORMAT;

typedef enum _D3DPOOL : DWORD { D3DPOOL_DEFAULT = 0, D3DPOOL_MANAGED = 1, D3DPOOL_SYSTEMMEM = 2 } D3DPOOL;
typedef enum _D3DRESOURCETYPE : DWORD { D3DRTYPE_SURFACE = 1 } D3DRESOURCETYPE;
typedef enum _D3DDEVTYPE : DWORD { D3DDEVTYPE_HAL = 1, D3DDEVTYPE_REF = 2, D3DDEVTYPE_SW = 3 } D3DDEVTYPE;
typedef enum _D3DTEXTUREFILTERTYPE : DWORD { D3DTEXF_NONE = 0, D3DTEXF_POINT = 1, D3DTEXF_LINEAR = 2 } D3DTEXTUREFILTERTYPE;
typedef enum _D3DSWAPEFFECT : DWORD { D3DSWAPEFFECT_DISCARD = 1, D3DSWAPEFFECT_FLIP = 2, D3DSWAPEFFECT_COPY = 3 } D3DSWAPEFFECT;

#define D3D_SDK_VERSION 32
#define D3DADAPTER_DEFAULT 0
#define D3DLOCK_READONLY 0x00000010L
#define D3DLOCK_NOSYSLOCK 0x00000800L
#define D3DUSAGE_RENDERTARGET 0x00000001L
#define D3DCREATE_FPU_PRESERVE 0x00000002L
#define D3DCREATE_MULTITHREADED 0x00000004L
#define D3DCREATE_SOFTWARE_VERTEXPROCESSING 0x00000020L
#define D3DCREATE_HARDWARE_VERTEXPROCESSING 0x00000040L

#define D3DERR_INVALIDCALL ((HRESULT)0x8876086CL)
#define D3DERR_OUTOFVIDEOMEMORY ((HRESULT)0x8876017CL)
#define D3DERR_NOTAVAILABLE ((HRESULT)0x8876086AL)

typedef struct _D3DSURFACE_DESC {
    D3DFORMAT Format;
    D3DRESOURCETYPE Type;
    DWORD Usage;
    D3DPOOL Pool;
    DWORD MultiSampleType;
    DWORD MultiSampleQuality;
    UINT Width;
    UINT Height;
} D3DSURFACE_DESC;

typedef struct _D3DLOCKED_RECT {
    INT Pitch;
    void* pBits;
} D3DLOCKED_RECT;

typedef struct _D3DPRESENT_PARAMETERS_ {
    UINT BackBufferWidth;
    UINT BackBufferHeight;
    D3DFORMAT BackBufferFormat;
    UINT BackBufferCount;
    DWORD MultiSampleType;
    DWORD MultiSampleQuality;
    D3DSWAPEFFECT SwapEffect;
    HWND hDeviceWindow;
    BOOL Windowed;
    BOOL EnableAutoDepthStencil;
    D3DFORMAT AutoDepthStencilFormat;
    DWORD Flags;
    UINT FullScreen_RefreshRateInHz;
    UINT PresentationInterval;
} D3DPRESENT_PARAMETERS;

typedef struct D3DDISPLAYMODEEX D3DDISPLAYMODEEX;

struct IDirect3DDevice9;
struct IDirect3DSurface9;

struct IDirect3DResource9 : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetDevice(IDirect3DDevice9** device) = 0;
};

struct IDirect3DSurface9 : IDirect3DResource9 {
    virtual HRESULT STDMETHODCALLTYPE GetDesc(D3DSURFACE_DESC* desc) = 0;
    virtual HRESULT STDMETHODCALLTYPE LockRect(D3DLOCKED_RECT* locked, const RECT* rect, DWORD flags) = 0;
    virtual HRESULT STDMETHODCALLTYPE UnlockRect() = 0;
};

struct IDirect3DDevice9 : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE CreateOffscreenPlainSurface(UINT width, UINT height, D3DFORMAT format,
                                                                  D3DPOOL pool, IDirect3DSurface9** surface,
                                                                  HANDLE* sharedHandle) = 0;
    virtual HRESULT STDMETHODCALLTYPE StretchRect(IDirect3DSurface9* source, const RECT* sourceRect,
                                                  IDirect3DSurface9* dest, const RECT* destRect,
                                                  D3DTEXTUREFILTERTYPE filter) = 0;
};

struct IDirect3DDevice9Ex : IDirect3DDevice9 {};

struct IDirect3D9 : IUnknown {
    virtual UINT STDMETHODCALLTYPE GetAdapterCount() = 0;
};

struct IDirect3D9Ex : IDirect3D9 {
    virtual HRESULT STDMETHODCALLTYPE CreateDeviceEx(UINT adapter, D3DDEVTYPE type, HWND focusWindow,
                                                     DWORD behaviorFlags, D3DPRESENT_PARAMETERS* presentation,
                                                     D3DDISPLAYMODEEX* fullscreenMode,
                                                     IDirect3DDevice9Ex** device) = 0;
};

inline constexpr GUID IID_IDirect3DDevice9 = {0x6f2a1c01, 0x5b0e, 0x4a53, {0x9d, 0x10, 0x3e, 0x21, 0x70, 0x01, 0xd3, 0x09}};
inline constexpr GUID IID_IDirect3DDevice9Ex = {0x6f2a1c02, 0x5b0e, 0x4a53, {0x9d, 0x10, 0x3e, 0x21, 0x70, 0x01, 0xd3, 0x09}};
inline constexpr GUID IID_IDirect3DSurface9 = {0x6f2a1c03, 0x5b0e, 0x4a53, {0x9d, 0x10, 0x3e, 0x21, 0x70, 0x01, 0xd3, 0x09}};
inline constexpr GUID IID_IDirect3D9Ex = {0x6f2a1c04, 0x5b0e, 0x4a53, {0x9d, 0x10, 0x3e, 0x21, 0x70, 0x01, 0xd3, 0x09}};
VUV_DECLARE_IID(IDirect3DDevice9, IID_IDirect3DDevice9);
VUV_DECLARE_IID(IDirect3DDevice9Ex, IID_IDirect3DDevice9Ex);
VUV_DECLARE_IID(IDirect3DSurface9, IID_IDirect3DSurface9);
VUV_DECLARE_IID(IDirect3D9Ex, IID_IDirect3D9Ex);

extern "C" HRESULT WINAPI Direct3DCreate9Ex(UINT sdkVersion, IDirect3D9Ex** d3d);
