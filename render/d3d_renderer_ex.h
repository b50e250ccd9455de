// A window renderer on a Direct3D 9Ex device of its own, for frames that
// already are Direct3D surfaces on that device (such as the sample surfaces
// of a capture opened with QVS_OpenVideoCaptureEx). It presents on the
// caller's thread and has no thread of its own.
#pragma once

#include "VuvCore.h"
#include "core/voip_crit_sec.h"
#include "d3d9/dxva2api.h"

class CD3DRendererEx {
public:
    CD3DRendererEx() = default;
    // Releases what Create made.
    virtual ~CD3DRendererEx();
    CD3DRendererEx(const CD3DRendererEx&) = delete;
    CD3DRendererEx& operator=(const CD3DRendererEx&) = delete;

    // A device for the window (which may be NULL) whose back buffer is exactly
    // width x height, its DXVA2 device manager, and an off-screen plain surface
    // of that size in the format's Direct3D format (RGB24, RGB32, YUY2 or
    // UYVY; any other fails). `reserved` is kept and not used. 0 on failure;
    // what was made stays until Release.
    BOOL Create(UINT width, UINT height, HWND window, UINT reserved, _QV_COLOR_FORMAT format);
    // Releases the surface, the device manager and the device.
    void Release();
    // Shows the whole surface, one of this renderer's device, over the whole
    // back buffer and presents it. 1, showing nothing, while the device is lost.
    BOOL DrawEx(IDirect3DSurface9* surface);

    IDirect3DDevice9Ex* Device() const { return m_device; }
    UINT Width() const { return m_width; }
    UINT Height() const { return m_height; }
    D3DFORMAT Format() const { return m_format; }

protected:
    // The start of every draw: true when the device is lost (nothing is to be
    // drawn); otherwise the target and depth buffer are cleared to black.
    bool LostOrCleared();
    // Copies the surface (or its `source` rectangle) onto the back buffer (or
    // its `destination` rectangle) and presents. 0 when the back buffer cannot
    // be had (presented all the same) or the copy fails (not presented).
    BOOL Show(IDirect3DSurface9* surface, const RECT* source, const RECT* destination);

    IDirect3DDevice9Ex* m_device = nullptr;
    IDirect3DDeviceManager9* m_manager = nullptr;
    IDirect3DSurface9* m_surface = nullptr;
    D3DFORMAT m_format = D3DFMT_UNKNOWN;
    UINT m_resetToken = 0;
    UINT m_width = 0;
    UINT m_height = 0;
    HWND m_window = nullptr;
    UINT m_reserved = 0;
    CVoIPCritSec m_lock;  // guards the release (and the draw rectangles of CD3DRenderer)
};
