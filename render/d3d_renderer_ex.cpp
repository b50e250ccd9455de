/*
 * Makes a device with one off-screen surface and puts surfaces on its back buffer. A draw goes in
 * two steps, which a derived renderer can use as well: LostOrCleared ends it early on a lost
 * device or clears the target, then Show copies and presents. Create has to come first, as both
 * steps use the device unchecked.
 */
#include "render/d3d_renderer_ex.h"

#include "render/d3d9_device.h"

namespace {
constexpr D3DCOLOR kOpaqueBlack = D3DCOLOR_ARGB(255, 0, 0, 0);  // the black of the fixed colour table
}  // namespace

CD3DRendererEx::~CD3DRendererEx() { Release(); }

BOOL CD3DRendererEx::Create(UINT width, UINT height, HWND window, UINT reserved, _QV_COLOR_FORMAT format) {
    m_width = width;
    m_height = height;
    m_window = window;
    m_reserved = reserved;
    m_format = ColorFormatToD3DFormat(format);
    D3D9Device made;
    const BOOL ok = D3D9Setup(width, height, window, true, &made);
    // Taken over before the result is looked at: a setup that failed half-way leaves objects
    // behind, and Release can only free what the members hold.
    m_device = made.device;
    m_manager = made.manager;
    m_resetToken = made.resetToken;
    if (!ok) return FALSE;
    return SUCCEEDED(
        m_device->CreateOffscreenPlainSurface(width, height, m_format, D3DPOOL_DEFAULT, &m_surface, nullptr));
}

void CD3DRendererEx::Release() {
    CVoIPAutoLock lock(&m_lock);
    if (m_surface) m_surface->Release();
    if (m_manager) m_manager->Release();
    if (m_device) m_device->Release();
    // Nulled so that a second Release, such as the destructor's after an explicit one, finds
    // nothing, and so that DrawEx returns 0 from now on.
    m_surface = nullptr;
    m_manager = nullptr;
    m_device = nullptr;
}

BOOL CD3DRendererEx::DrawEx(IDirect3DSurface9* surface) {
    if (!m_device || !surface) return FALSE;
    if (LostOrCleared()) return TRUE;
    return Show(surface, nullptr, nullptr);
}

bool CD3DRendererEx::LostOrCleared() {
    if (m_device->TestCooperativeLevel() == D3DERR_DEVICELOST) return true;
    m_device->Clear(0, nullptr, D3DCLEAR_TARGET | D3DCLEAR_ZBUFFER, kOpaqueBlack, 1.0f, 0);
    return false;
}

BOOL CD3DRendererEx::Show(IDirect3DSurface9* surface, const RECT* source, const RECT* destination) {
    IDirect3DSurface9* back = nullptr;
    if (FAILED(m_device->GetBackBuffer(0, 0, D3DBACKBUFFER_TYPE_MONO, &back)) || !back) {
        m_device->Present(nullptr, nullptr, nullptr, nullptr);
        return FALSE;
    }
    const HRESULT copied = m_device->StretchRect(surface, source, back, destination, D3DTEXF_NONE);
    // GetBackBuffer added a reference; dropping it before the result is tested covers both ways
    // out.
    back->Release();
    if (FAILED(copied)) return FALSE;
    m_device->Present(nullptr, nullptr, nullptr, nullptr);
    return TRUE;
}
