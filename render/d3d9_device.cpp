/*
 * Sets up a Direct3D 9Ex device for drawing video, together with the DXVA2 device manager that
 * shares it with other users. D3D9Setup creates the device, resets and clears it when there is a
 * window, ties it to the manager and applies the fixed render states.
 */
#include "render/d3d9_device.h"

namespace {
constexpr DWORD kOpaqueBlack = 0xFF000000;  // the black of the fixed colour table
}

// Formats outside the four listed give D3DFMT_UNKNOWN, which the caller has to check for.
D3DFORMAT ColorFormatToD3DFormat(_QV_COLOR_FORMAT format) {
    switch (format) {
    case QV_COLOR_FORMAT_RGB24: return D3DFMT_R8G8B8;
    case QV_COLOR_FORMAT_RGB32: return D3DFMT_A8R8G8B8;
    case QV_COLOR_FORMAT_YUY2: return D3DFMT_YUY2;
    case QV_COLOR_FORMAT_UYVY: return D3DFMT_UYVY;
    default: return D3DFMT_UNKNOWN;
    }
}

D3DPRESENT_PARAMETERS D3D9PresentParameters(UINT width, UINT height, HWND window) {
    D3DPRESENT_PARAMETERS pp{};
    pp.BackBufferWidth = width;
    pp.BackBufferHeight = height;
    pp.BackBufferFormat = D3DFMT_A8R8G8B8;
    pp.BackBufferCount = 1;
    pp.SwapEffect = D3DSWAPEFFECT_DISCARD;
    pp.hDeviceWindow = window;
    pp.Windowed = TRUE;
    pp.EnableAutoDepthStencil = TRUE;
    pp.AutoDepthStencilFormat = D3DFMT_D16;
    pp.Flags = D3DPRESENTFLAG_LOCKABLE_BACKBUFFER | D3DPRESENTFLAG_VIDEO;
    // Must be zero for a windowed swap chain.
    pp.FullScreen_RefreshRateInHz = 0;
    pp.PresentationInterval = D3DPRESENT_INTERVAL_IMMEDIATE;
    return pp;
}

void D3D9Device::Release() {
    // Both pointers are cleared below, so a second call does nothing, and a partly filled object
    // can be released too.
    if (manager) manager->Release();
    if (device) device->Release();
    manager = nullptr;
    device = nullptr;
}

// On FALSE, out may already hold a device or a manager, which remain for the caller to release.
BOOL D3D9Setup(UINT width, UINT height, HWND window, bool capsRequired, D3D9Device* out) {
    CComPtr<IDirect3D9Ex> d3d;
    if (FAILED(Direct3DCreate9Ex(D3D_SDK_VERSION, &d3d))) return FALSE;
    d3d->CheckDeviceFormatConversion(D3DADAPTER_DEFAULT, D3DDEVTYPE_HAL, D3DFMT_YUY2, D3DFMT_A8R8G8B8);  // not used
    D3DPRESENT_PARAMETERS pp = D3D9PresentParameters(width, height, window);
    D3DCAPS9 caps{};
    if (FAILED(d3d->GetDeviceCaps(D3DADAPTER_DEFAULT, D3DDEVTYPE_HAL, &caps))) {
        if (capsRequired) return FALSE;
        // Without caps the hardware flag reads as absent, which selects software vertex processing
        // below.
        caps.DevCaps = 0;
    }
    // The device manager hands the device to several threads, hence MULTITHREADED; FPU_PRESERVE
    // keeps Direct3D from lowering the calling thread's floating-point precision.
    const DWORD flags = D3DCREATE_MULTITHREADED | D3DCREATE_FPU_PRESERVE |
                        ((caps.DevCaps & D3DDEVCAPS_HWTRANSFORMANDLIGHT) ? D3DCREATE_HARDWARE_VERTEXPROCESSING
                                                                         : D3DCREATE_SOFTWARE_VERTEXPROCESSING);
    if (FAILED(d3d->CreateDeviceEx(D3DADAPTER_DEFAULT, D3DDEVTYPE_HAL, window, flags, &pp, nullptr, &out->device)))
        return FALSE;
    if (window) {
        // CreateDeviceEx may write actual back buffer values into pp, so the reset starts from a
        // fresh set.
        pp = D3D9PresentParameters(width, height, window);
        if (FAILED(out->device->ResetEx(&pp, nullptr)) ||
            FAILED(out->device->Clear(0, nullptr, D3DCLEAR_TARGET | D3DCLEAR_ZBUFFER, kOpaqueBlack, 1.0f, 0)))
            return FALSE;
    }
    if (FAILED(DXVA2CreateDirect3DDeviceManager9(&out->resetToken, &out->manager)) ||
        FAILED(out->manager->ResetDevice(out->device, out->resetToken)))
        return FALSE;
    SetD3D9RenderStates(out->device);
    return TRUE;
}

void SetD3D9RenderStates(IDirect3DDevice9* device) {
    device->SetSamplerState(0, D3DSAMP_MAGFILTER, D3DTEXF_LINEAR);
    device->SetSamplerState(0, D3DSAMP_MINFILTER, D3DTEXF_LINEAR);
    // With linear filtering, clamping keeps the edge pixels from blending with the opposite edge
    // of the picture.
    device->SetSamplerState(0, D3DSAMP_ADDRESSU, D3DTADDRESS_CLAMP);
    device->SetSamplerState(0, D3DSAMP_ADDRESSV, D3DTADDRESS_CLAMP);
    // Colour and alpha are both texture times vertex diffuse, so the vertex colour can fade a
    // picture: texture alpha 1.0 with diffuse alpha 0.25 gives 0.25.
    device->SetTextureStageState(0, D3DTSS_COLOROP, D3DTOP_MODULATE);
    device->SetTextureStageState(0, D3DTSS_COLORARG1, D3DTA_TEXTURE);
    device->SetTextureStageState(0, D3DTSS_COLORARG2, D3DTA_DIFFUSE);
    device->SetTextureStageState(0, D3DTSS_ALPHAOP, D3DTOP_MODULATE);
    device->SetTextureStageState(0, D3DTSS_ALPHAARG1, D3DTA_TEXTURE);
    device->SetTextureStageState(0, D3DTSS_ALPHAARG2, D3DTA_DIFFUSE);
    // With that alpha of 0.25 the result is a quarter source and three quarters destination. The
    // factors take effect only while D3DRS_ALPHABLENDENABLE is on, which is not set here.
    device->SetRenderState(D3DRS_SRCBLEND, D3DBLEND_SRCALPHA);
    device->SetRenderState(D3DRS_DESTBLEND, D3DBLEND_INVSRCALPHA);
    device->SetRenderState(D3DRS_LIGHTING, FALSE);
    device->SetRenderState(D3DRS_AMBIENT, 0xFFFFFFFF);
    // Quads are drawn whichever way their vertices wind.
    device->SetRenderState(D3DRS_CULLMODE, D3DCULL_NONE);
    device->SetRenderState(D3DRS_DITHERENABLE, TRUE);
    device->SetRenderState(D3DRS_STENCILENABLE, FALSE);
}

void OutputLockFailure(HRESULT result) {
    if (result == D3DERR_INVALIDCALL)
        OutputDebugStringA("Lock Ret error : D3DERR_INVALIDCALL\n");
    else if (result == D3DERR_WASSTILLDRAWING)
        OutputDebugStringA("Lock Ret error : D3DERR_WASSTILLDRAWING\n");
    else
        OutputDebugStringA("Lock Ret error : unknown\n");
}
