// What the compositor and the Direct3D window renderers share: the colour
// format's Direct3D format, the presentation parameters of their swap chains,
// the device they make (with its DXVA2 device manager), its render states, and
// how a failed lock of a surface or texture is told.
#pragma once

#include "VuvCore.h"
#include "d3d9/dxva2api.h"

// RGB24, RGB32, YUY2 and UYVY have a Direct3D format; every other gives
// D3DFMT_UNKNOWN.
D3DFORMAT ColorFormatToD3DFormat(_QV_COLOR_FORMAT format);

// A width x height A8R8G8B8 back buffer (one, discarded at present) shown in
// the window, with an automatic D16 depth buffer, lockable, for video,
// presented at once.
D3DPRESENT_PARAMETERS D3D9PresentParameters(UINT width, UINT height, HWND window);

// What D3D9Setup makes; the owner releases what is not null.
struct D3D9Device {
    IDirect3DDevice9Ex* device = nullptr;
    IDirect3DDeviceManager9* manager = nullptr;
    UINT resetToken = 0;
    void Release();
};

// Makes a multithreaded device with a width x height back buffer for the
// window (which may be null), reset and cleared to opaque black when there is
// a window, its DXVA2 device manager, and the render states. Without the
// adapter's caps the device does software vertex processing, unless
// capsRequired, which fails. 0 on any failure; what was made stays in *out.
BOOL D3D9Setup(UINT width, UINT height, HWND window, bool capsRequired, D3D9Device* out);

// Linear clamped sampling, colour and alpha of texture times diffuse,
// source-alpha blending (blending itself off), no lighting, white ambient, no
// culling, dithering, no stencil.
void SetD3D9RenderStates(IDirect3DDevice9* device);

// Writes why a lock of a surface or texture failed to the debugger output:
// "Lock Ret error : D3DERR_INVALIDCALL", "... D3DERR_WASSTILLDRAWING" or
// "... unknown".
void OutputLockFailure(HRESULT result);
