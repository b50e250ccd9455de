// Direct3D 9Ex: the runtime object, devices with their swap chains, surfaces,
// dynamic textures, vertex buffers, the fixed-function states the library
// sets, StretchRect and Present.
#pragma once

#include "com/com.h"

typedef DWORD D3DCOLOR;
// Each channel is masked to its low 8 bits before shifting, so an oversized value wraps instead of
// spilling into its neighbour: red 0x1FF becomes 0xFF. D3DCOLOR_ARGB(0x80, 0x10, 0x20, 0x30) gives
// 0x80102030.
#define D3DCOLOR_ARGB(a, r, g, b) \
    ((D3DCOLOR)((((a) & 0xff) << 24) | (((r) & 0xff) << 16) | (((g) & 0xff) << 8) | ((b) & 0xff)))
#define D3DCOLOR_XRGB(r, g, b) D3DCOLOR_ARGB(0xff, r, g, b)

// The fixed DWORD base lets small format numbers and four-character codes share one 32-bit type. A
// code keeps its first character in the lowest byte, so NV12 is 0x3231564E.
typedef enum _D3DFORMAT : DWORD {
    D3DFMT_UNKNOWN = 0,
    D3DFMT_R8G8B8 = 20,
    D3DFMT_A8R8G8B8 = 21,
    // Same layout as A8R8G8B8, but the top byte carries no alpha, so its content must not be
    // relied on.
    D3DFMT_X8R8G8B8 = 22,
    D3DFMT_A2R10G10B10 = 35,
    D3DFMT_P8 = 41,
    D3DFMT_D16 = 80,
    // A full-size luma plane is followed by interleaved U and V at half height, both with the same
    // pitch: 48 picture rows take 48 + 24 = 72 rows of memory.
    D3DFMT_NV12 = MAKEFOURCC('N', 'V', '1', '2'),
    // Planar like NV12, but with separate chroma planes, V stored before U; swapping them
    // exchanges the blue and red tints.
    D3DFMT_YV12 = MAKEFOURCC('Y', 'V', '1', '2'),
    // Packed 4:2:2: two pixels share four bytes in the order Y0 U Y1 V, while UYVY orders them U
    // Y0 V Y1.
    D3DFMT_YUY2 = MAKEFOURCC('Y', 'U', 'Y', '2'),
    D3DFMT_UYVY = MAKEFOURCC('U', 'Y', 'V', 'Y'),
} D3DFORMAT;

// Direct3D 9Ex devices do not accept the managed pool, so textures the CPU fills there use the
// default pool with D3DUSAGE_DYNAMIC, or system memory.
typedef enum _D3DPOOL : DWORD { D3DPOOL_DEFAULT = 0, D3DPOOL_MANAGED = 1, D3DPOOL_SYSTEMMEM = 2 } D3DPOOL;
typedef enum _D3DRESOURCETYPE : DWORD {
    D3DRTYPE_SURFACE = 1,
    D3DRTYPE_TEXTURE = 3,
    D3DRTYPE_VERTEXBUFFER = 6,
} D3DRESOURCETYPE;
typedef enum _D3DDEVTYPE : DWORD { D3DDEVTYPE_HAL = 1, D3DDEVTYPE_REF = 2, D3DDEVTYPE_SW = 3 } D3DDEVTYPE;
typedef enum _D3DTEXTUREFILTERTYPE : DWORD { D3DTEXF_NONE = 0, D3DTEXF_POINT = 1, D3DTEXF_LINEAR = 2 } D3DTEXTUREFILTERTYPE;
// After a DISCARD present the back buffer contents are undefined, so every frame has to be drawn
// in full. Numbering starts at 1, so a zeroed D3DPRESENT_PARAMETERS still needs its SwapEffect
// set.
typedef enum _D3DSWAPEFFECT : DWORD { D3DSWAPEFFECT_DISCARD = 1, D3DSWAPEFFECT_FLIP = 2, D3DSWAPEFFECT_COPY = 3 } D3DSWAPEFFECT;
typedef enum _D3DBACKBUFFER_TYPE : DWORD { D3DBACKBUFFER_TYPE_MONO = 0 } D3DBACKBUFFER_TYPE;
typedef enum _D3DPRIMITIVETYPE : DWORD { D3DPT_TRIANGLELIST = 4 } D3DPRIMITIVETYPE;

typedef enum _D3DRENDERSTATETYPE : DWORD {
    D3DRS_ZENABLE = 7,
    D3DRS_ZWRITEENABLE = 14,
    D3DRS_SRCBLEND = 19,
    D3DRS_DESTBLEND = 20,
    D3DRS_CULLMODE = 22,
    D3DRS_ZFUNC = 23,
    D3DRS_DITHERENABLE = 26,
    D3DRS_ALPHABLENDENABLE = 27,
    D3DRS_STENCILENABLE = 52,
    D3DRS_LIGHTING = 137,
    D3DRS_AMBIENT = 139,
} D3DRENDERSTATETYPE;
// With SRCALPHA and INVSRCALPHA the result is source * a + target * (1 - a): source 200 over
// target 100 at a = 0.25 gives 50 + 75 = 125. The factors apply only while D3DRS_ALPHABLENDENABLE
// is on.
typedef enum _D3DBLEND : DWORD {
    D3DBLEND_ZERO = 1,
    D3DBLEND_ONE = 2,
    D3DBLEND_SRCALPHA = 5,
    D3DBLEND_INVSRCALPHA = 6,
} D3DBLEND;
// The value names the winding that is thrown away, not the one that is kept. NONE is 1, so zero is
// not a way to turn culling off.
typedef enum _D3DCULL : DWORD { D3DCULL_NONE = 1, D3DCULL_CW = 2, D3DCULL_CCW = 3 } D3DCULL;
// The new depth stands on the left and the stored depth on the right: LESSEQUAL lets a pixel at
// equal depth overwrite the earlier one, LESS does not.
typedef enum _D3DCMPFUNC : DWORD {
    D3DCMP_NEVER = 1,
    D3DCMP_LESS = 2,
    D3DCMP_EQUAL = 3,
    D3DCMP_LESSEQUAL = 4,
    D3DCMP_GREATER = 5,
    D3DCMP_NOTEQUAL = 6,
    D3DCMP_GREATEREQUAL = 7,
    D3DCMP_ALWAYS = 8,
} D3DCMPFUNC;
typedef enum _D3DSAMPLERSTATETYPE : DWORD {
    D3DSAMP_ADDRESSU = 1,
    D3DSAMP_ADDRESSV = 2,
    D3DSAMP_MAGFILTER = 5,
    D3DSAMP_MINFILTER = 6,
} D3DSAMPLERSTATETYPE;
// For a coordinate of 1.25, WRAP samples at 0.25, MIRROR at 0.75 and CLAMP at the edge texel,
// while BORDER returns the border colour. U and V are set separately.
typedef enum _D3DTEXTUREADDRESS : DWORD {
    D3DTADDRESS_WRAP = 1,
    D3DTADDRESS_MIRROR = 2,
    D3DTADDRESS_CLAMP = 3,
    D3DTADDRESS_BORDER = 4,
} D3DTEXTUREADDRESS;
typedef enum _D3DTEXTURESTAGESTATETYPE : DWORD {
    D3DTSS_COLOROP = 1,
    D3DTSS_COLORARG1 = 2,
    D3DTSS_COLORARG2 = 3,
    D3DTSS_ALPHAOP = 4,
    D3DTSS_ALPHAARG1 = 5,
    D3DTSS_ALPHAARG2 = 6,
} D3DTEXTURESTAGESTATETYPE;
typedef enum _D3DTEXTUREOP : DWORD {
    // Disabling the colour operation of a stage ends the chain there, so later stages have no
    // effect either.
    D3DTOP_DISABLE = 1,
    D3DTOP_SELECTARG1 = 2,
    D3DTOP_SELECTARG2 = 3,
    // Multiplies both arguments as fractions of one: a texel alpha of 0.5 with a diffuse alpha of
    // 0.5 gives 0.25.
    D3DTOP_MODULATE = 4,
} D3DTEXTUREOP;
#define D3DTA_DIFFUSE 0x00000000
// The result of the previous stage; in stage 0 there is none, and it reads as the diffuse colour.
#define D3DTA_CURRENT 0x00000001
#define D3DTA_TEXTURE 0x00000002

#define D3D_SDK_VERSION 32
#define D3DADAPTER_DEFAULT 0

#define D3DLOCK_READONLY 0x00000010L
#define D3DLOCK_NOSYSLOCK 0x00000800L
// Gives up the old contents so the lock need not wait for the GPU. Everything needed must then be
// written again, and the resource must have been created with D3DUSAGE_DYNAMIC.
#define D3DLOCK_DISCARD 0x00002000L

#define D3DUSAGE_RENDERTARGET 0x00000001L
#define D3DUSAGE_DEPTHSTENCIL 0x00000002L
#define D3DUSAGE_WRITEONLY 0x00000008L
#define D3DUSAGE_DYNAMIC 0x00000200L

// Without this flag Direct3D 9 may switch the x87 unit of the calling thread to single precision,
// which changes the results of other double arithmetic on that thread.
#define D3DCREATE_FPU_PRESERVE 0x00000002L
#define D3DCREATE_MULTITHREADED 0x00000004L
#define D3DCREATE_SOFTWARE_VERTEXPROCESSING 0x00000020L
// Exactly one vertex processing mode is chosen at device creation; this one requires
// D3DDEVCAPS_HWTRANSFORMANDLIGHT in DevCaps, otherwise the software mode is the choice.
#define D3DCREATE_HARDWARE_VERTEXPROCESSING 0x00000040L

#define D3DDEVCAPS_HWTRANSFORMANDLIGHT 0x00010000L

#define D3DPRESENTFLAG_LOCKABLE_BACKBUFFER 0x00000001
#define D3DPRESENTFLAG_VIDEO 0x00000010
#define D3DPRESENT_INTERVAL_DEFAULT 0x00000000L
#define D3DPRESENT_INTERVAL_IMMEDIATE 0x80000000L

#define D3DCLEAR_TARGET 0x00000001L
#define D3DCLEAR_ZBUFFER 0x00000002L
#define D3DCLEAR_STENCIL 0x00000004L

// Vertex formats: pre-transformed positions with a diffuse colour and one set
// of texture coordinates is what the library draws.
#define D3DFVF_XYZRHW 0x004
#define D3DFVF_DIFFUSE 0x040
// Together with the two flags above this makes 0x144. One vertex is then four position floats, a
// D3DCOLOR and two texture floats: 16 + 4 + 8 = 28 bytes, in that order, which is the stride
// SetStreamSource needs.
#define D3DFVF_TEX1 0x100

// The literals exceed a signed 32-bit long, so the cast turns them into negative HRESULT values
// that FAILED recognises and that compare equal to returned results.
#define D3DERR_WRONGTEXTUREFORMAT ((HRESULT)0x88760818L)
#define D3DERR_OUTOFVIDEOMEMORY ((HRESULT)0x8876017CL)
#define D3DERR_WASSTILLDRAWING ((HRESULT)0x8876021CL)
#define D3DERR_DEVICELOST ((HRESULT)0x88760868L)
#define D3DERR_DEVICENOTRESET ((HRESULT)0x88760869L)
#define D3DERR_NOTAVAILABLE ((HRESULT)0x8876086AL)
#define D3DERR_INVALIDCALL ((HRESULT)0x8876086CL)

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
    // Bytes from one row to the next, which can exceed the visible row. With 64-byte alignment,
    // 100 pixels of X8R8G8B8 need 400 bytes but have a pitch of 448, so copy row by row and step
    // by Pitch.
    INT Pitch;
    void* pBits;
} D3DLOCKED_RECT;

// Passed by non-const pointer because creation and reset write back the values chosen, such as the
// client size of the window for a zero width or height in windowed mode.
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

typedef struct _D3DVIEWPORT9 {
    DWORD X;
    DWORD Y;
    DWORD Width;
    DWORD Height;
    float MinZ;
    float MaxZ;
} D3DVIEWPORT9;

// The leading fields of the device capabilities; the stand-in fills DevCaps
// and the texture size limits.
typedef struct _D3DCAPS9 {
    D3DDEVTYPE DeviceType;
    UINT AdapterOrdinal;
    DWORD Caps;
    DWORD Caps2;
    DWORD Caps3;
    DWORD PresentationIntervals;
    DWORD CursorCaps;
    DWORD DevCaps;
    DWORD PrimitiveMiscCaps;
    DWORD RasterCaps;
    DWORD ZCmpCaps;
    DWORD SrcBlendCaps;
    DWORD DestBlendCaps;
    DWORD AlphaCmpCaps;
    DWORD ShadeCaps;
    DWORD TextureCaps;
    DWORD TextureFilterCaps;
    DWORD CubeTextureFilterCaps;
    DWORD VolumeTextureFilterCaps;
    DWORD TextureAddressCaps;
    DWORD VolumeTextureAddressCaps;
    DWORD LineCaps;
    DWORD MaxTextureWidth;
    DWORD MaxTextureHeight;
    // The 24 four-byte fields above take 96 bytes and this array 208, which keeps the structure at
    // 304 bytes; a field taken out of it must shorten it by the same amount.
    DWORD Reserved[52];
} D3DCAPS9;

typedef struct D3DDISPLAYMODEEX D3DDISPLAYMODEEX;
typedef struct _RGNDATA RGNDATA;

struct IDirect3DDevice9;
struct IDirect3DSurface9;

// The order of the virtual methods in these interfaces fixes their vtable slots, so inserting or
// moving one breaks callers and implementations not rebuilt with it.
struct IDirect3DResource9 : IUnknown {
    // As with other COM getters, the returned pointer carries its own reference, which the caller
    // has to release.
    virtual HRESULT STDMETHODCALLTYPE GetDevice(IDirect3DDevice9** device) = 0;
};

struct IDirect3DSurface9 : IDirect3DResource9 {
    virtual HRESULT STDMETHODCALLTYPE GetDesc(D3DSURFACE_DESC* desc) = 0;
    // A null rect locks the whole surface; otherwise pBits points at the top left pixel of the
    // rect. Each successful lock needs an UnlockRect before the surface is drawn with.
    virtual HRESULT STDMETHODCALLTYPE LockRect(D3DLOCKED_RECT* locked, const RECT* rect, DWORD flags) = 0;
    virtual HRESULT STDMETHODCALLTYPE UnlockRect() = 0;
};

struct IDirect3DBaseTexture9 : IDirect3DResource9 {
    virtual DWORD STDMETHODCALLTYPE GetLevelCount() = 0;
};

struct IDirect3DTexture9 : IDirect3DBaseTexture9 {
    virtual HRESULT STDMETHODCALLTYPE GetLevelDesc(UINT level, D3DSURFACE_DESC* desc) = 0;
    virtual HRESULT STDMETHODCALLTYPE LockRect(UINT level, D3DLOCKED_RECT* locked, const RECT* rect,
                                               DWORD flags) = 0;
    virtual HRESULT STDMETHODCALLTYPE UnlockRect(UINT level) = 0;
};

struct IDirect3DVertexBuffer9 : IDirect3DResource9 {
    virtual HRESULT STDMETHODCALLTYPE Lock(UINT offset, UINT bytes, void** data, DWORD flags) = 0;
    virtual HRESULT STDMETHODCALLTYPE Unlock() = 0;
};

struct IDirect3DSwapChain9 : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Present(const RECT* sourceRect, const RECT* destRect, HWND overrideWindow,
                                              const RGNDATA* dirtyRegion, DWORD flags) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetBackBuffer(UINT index, D3DBACKBUFFER_TYPE type,
                                                    IDirect3DSurface9** surface) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetDevice(IDirect3DDevice9** device) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetPresentParameters(D3DPRESENT_PARAMETERS* presentation) = 0;
};

struct IDirect3DDevice9 : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE TestCooperativeLevel() = 0;
    virtual HRESULT STDMETHODCALLTYPE CreateAdditionalSwapChain(D3DPRESENT_PARAMETERS* presentation,
                                                                IDirect3DSwapChain9** swapChain) = 0;
    virtual HRESULT STDMETHODCALLTYPE Present(const RECT* sourceRect, const RECT* destRect, HWND overrideWindow,
                                              const RGNDATA* dirtyRegion) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetBackBuffer(UINT swapChain, UINT index, D3DBACKBUFFER_TYPE type,
                                                    IDirect3DSurface9** surface) = 0;
    // Zero levels asks for a full mipmap chain, so a texture with a single image must pass 1.
    virtual HRESULT STDMETHODCALLTYPE CreateTexture(UINT width, UINT height, UINT levels, DWORD usage,
                                                    D3DFORMAT format, D3DPOOL pool, IDirect3DTexture9** texture,
                                                    HANDLE* sharedHandle) = 0;
    virtual HRESULT STDMETHODCALLTYPE CreateVertexBuffer(UINT bytes, DWORD usage, DWORD fvf, D3DPOOL pool,
                                                         IDirect3DVertexBuffer9** buffer, HANDLE* sharedHandle) = 0;
    // Null rects mean the whole surface. Differing rect sizes scale with the given filter, and
    // differing formats convert, which CheckDeviceFormatConversion can be asked about before a
    // device exists.
    virtual HRESULT STDMETHODCALLTYPE StretchRect(IDirect3DSurface9* source, const RECT* sourceRect,
                                                  IDirect3DSurface9* dest, const RECT* destRect,
                                                  D3DTEXTUREFILTERTYPE filter) = 0;
    virtual HRESULT STDMETHODCALLTYPE CreateOffscreenPlainSurface(UINT width, UINT height, D3DFORMAT format,
                                                                  D3DPOOL pool, IDirect3DSurface9** surface,
                                                                  HANDLE* sharedHandle) = 0;
    // Setting target 0 also resets the viewport to the full new surface, so a custom viewport must
    // be set after this call.
    virtual HRESULT STDMETHODCALLTYPE SetRenderTarget(DWORD index, IDirect3DSurface9* surface) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetRenderTarget(DWORD index, IDirect3DSurface9** surface) = 0;
    virtual HRESULT STDMETHODCALLTYPE BeginScene() = 0;
    virtual HRESULT STDMETHODCALLTYPE EndScene() = 0;
    // A zero count with null rects clears the whole viewport, not necessarily the whole target;
    // flags select which of color, z and stencil are used.
    virtual HRESULT STDMETHODCALLTYPE Clear(DWORD count, const RECT* rects, DWORD flags, D3DCOLOR color, float z,
                                            DWORD stencil) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetViewport(const D3DVIEWPORT9* viewport) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetViewport(D3DVIEWPORT9* viewport) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetRenderState(D3DRENDERSTATETYPE state, DWORD value) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetRenderState(D3DRENDERSTATETYPE state, DWORD* value) = 0;
    // The device holds a reference to the bound texture until another one, or null, is set on the
    // stage.
    virtual HRESULT STDMETHODCALLTYPE SetTexture(DWORD stage, IDirect3DBaseTexture9* texture) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetTextureStageState(DWORD stage, D3DTEXTURESTAGESTATETYPE type,
                                                           DWORD value) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetSamplerState(DWORD sampler, D3DSAMPLERSTATETYPE type, DWORD value) = 0;
    // The count is in triangles, not vertices: a rectangle of two triangles passes 2 and reads 6
    // vertices from startVertex on.
    virtual HRESULT STDMETHODCALLTYPE DrawPrimitive(D3DPRIMITIVETYPE type, UINT startVertex,
                                                    UINT primitiveCount) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetFVF(DWORD fvf) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetStreamSource(UINT stream, IDirect3DVertexBuffer9* buffer, UINT offset,
                                                      UINT stride) = 0;
};

struct IDirect3DDevice9Ex : IDirect3DDevice9 {
    // The mode pointer is null for windowed presentation and describes the display mode for full
    // screen.
    virtual HRESULT STDMETHODCALLTYPE ResetEx(D3DPRESENT_PARAMETERS* presentation,
                                              D3DDISPLAYMODEEX* fullscreenMode) = 0;
};

struct IDirect3D9 : IUnknown {
    virtual UINT STDMETHODCALLTYPE GetAdapterCount() = 0;
    virtual HRESULT STDMETHODCALLTYPE GetDeviceCaps(UINT adapter, D3DDEVTYPE type, D3DCAPS9* caps) = 0;
    virtual HRESULT STDMETHODCALLTYPE CheckDeviceFormatConversion(UINT adapter, D3DDEVTYPE type,
                                                                  D3DFORMAT source, D3DFORMAT target) = 0;
};

struct IDirect3D9Ex : IDirect3D9 {
    virtual HRESULT STDMETHODCALLTYPE CreateDeviceEx(UINT adapter, D3DDEVTYPE type, HWND focusWindow,
                                                     DWORD behaviorFlags, D3DPRESENT_PARAMETERS* presentation,
                                                     D3DDISPLAYMODEEX* fullscreenMode,
                                                     IDirect3DDevice9Ex** device) = 0;
};

// These identifiers differ only in the last byte of the first field, 01 to 0a; a new interface
// needs an unused value, or QueryInterface could not tell the two apart.
inline constexpr GUID IID_IDirect3DDevice9 = {0x6f2a1c01, 0x5b0e, 0x4a53, {0x9d, 0x10, 0x3e, 0x21, 0x70, 0x01, 0xd3, 0x09}};
inline constexpr GUID IID_IDirect3DDevice9Ex = {0x6f2a1c02, 0x5b0e, 0x4a53, {0x9d, 0x10, 0x3e, 0x21, 0x70, 0x01, 0xd3, 0x09}};
inline constexpr GUID IID_IDirect3DSurface9 = {0x6f2a1c03, 0x5b0e, 0x4a53, {0x9d, 0x10, 0x3e, 0x21, 0x70, 0x01, 0xd3, 0x09}};
inline constexpr GUID IID_IDirect3D9Ex = {0x6f2a1c04, 0x5b0e, 0x4a53, {0x9d, 0x10, 0x3e, 0x21, 0x70, 0x01, 0xd3, 0x09}};
inline constexpr GUID IID_IDirect3DTexture9 = {0x6f2a1c05, 0x5b0e, 0x4a53, {0x9d, 0x10, 0x3e, 0x21, 0x70, 0x01, 0xd3, 0x09}};
inline constexpr GUID IID_IDirect3DVertexBuffer9 = {0x6f2a1c06, 0x5b0e, 0x4a53, {0x9d, 0x10, 0x3e, 0x21, 0x70, 0x01, 0xd3, 0x09}};
inline constexpr GUID IID_IDirect3DSwapChain9 = {0x6f2a1c07, 0x5b0e, 0x4a53, {0x9d, 0x10, 0x3e, 0x21, 0x70, 0x01, 0xd3, 0x09}};
inline constexpr GUID IID_IDirect3D9 = {0x6f2a1c08, 0x5b0e, 0x4a53, {0x9d, 0x10, 0x3e, 0x21, 0x70, 0x01, 0xd3, 0x09}};
inline constexpr GUID IID_IDirect3DResource9 = {0x6f2a1c09, 0x5b0e, 0x4a53, {0x9d, 0x10, 0x3e, 0x21, 0x70, 0x01, 0xd3, 0x09}};
inline constexpr GUID IID_IDirect3DBaseTexture9 = {0x6f2a1c0a, 0x5b0e, 0x4a53, {0x9d, 0x10, 0x3e, 0x21, 0x70, 0x01, 0xd3, 0x09}};
VUV_DECLARE_IID(IDirect3DDevice9, IID_IDirect3DDevice9);
VUV_DECLARE_IID(IDirect3DDevice9Ex, IID_IDirect3DDevice9Ex);
VUV_DECLARE_IID(IDirect3DSurface9, IID_IDirect3DSurface9);
VUV_DECLARE_IID(IDirect3D9Ex, IID_IDirect3D9Ex);
VUV_DECLARE_IID(IDirect3DTexture9, IID_IDirect3DTexture9);
VUV_DECLARE_IID(IDirect3DVertexBuffer9, IID_IDirect3DVertexBuffer9);
VUV_DECLARE_IID(IDirect3DSwapChain9, IID_IDirect3DSwapChain9);

// C linkage keeps the exported name free of C++ mangling. Callers pass D3D_SDK_VERSION and own the
// reference returned through d3d.
extern "C" HRESULT WINAPI Direct3DCreate9Ex(UINT sdkVersion, IDirect3D9Ex** d3d);
