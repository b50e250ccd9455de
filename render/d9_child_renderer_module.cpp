/*
 * Composes the child's textures into the back buffer of its own swap chain, presents it, and
 * stretches the same picture into one further swap chain for each mapped window. Initialize has to
 * succeed before Map or RenderChild do anything. The device is shared and not owned, so
 * RenderChild puts the main back buffer back as render target when the scene is done. One lock
 * guards the texture list and the mapped windows against a frame being drawn.
 */
#include "render/d9_child_renderer_module.h"

#include <algorithm>

#include "render/d3d9_device.h"
#include "render/d9_texture_module.h"

BOOL CD9ChildRendererModule::Initialize(UINT width, UINT height, HWND window, D9_RENDER_CALLBACK callback,
                                        void* context) {
    if (!m_device) return FALSE;
    D3DPRESENT_PARAMETERS pp = D3D9PresentParameters(width, height, window);
    if (FAILED(m_device->CreateAdditionalSwapChain(&pp, &m_swapChain)) || !m_swapChain) return FALSE;
    m_width = width;
    m_height = height;
    if (callback) {
        m_callback = callback;
        m_callbackContext = context;
    }
    return TRUE;
}

BOOL CD9ChildRendererModule::Map(HWND window) {
    if (!m_swapChain) return FALSE;
    // The chain gets the child's size, not the window's, and is made before the lock is taken, so
    // that a frame is not held up by it.
    D3DPRESENT_PARAMETERS pp = D3D9PresentParameters(m_width, m_height, window);
    IDirect3DSwapChain9* chain = nullptr;
    if (FAILED(m_device->CreateAdditionalSwapChain(&pp, &chain)) || !chain) return FALSE;
    CVoIPAutoLock lock(&m_lock);
    m_mapped.emplace_back(window, chain);
    return TRUE;
}

BOOL CD9ChildRendererModule::Unmap(HWND window) {
    CVoIPAutoLock lock(&m_lock);
    auto it = std::find_if(m_mapped.begin(), m_mapped.end(), [&](const auto& m) { return m.first == window; });
    if (it != m_mapped.end()) {
        it->second->Release();
        m_mapped.erase(it);
    }
    return TRUE;
}

void CD9ChildRendererModule::RenderChild() {
    if (!m_swapChain) return;
    // Every path out releases the lock and the back buffers.
    CVoIPAutoLock lock(&m_lock);
    CComPtr<IDirect3DSurface9> childBack, mainBack;
    if (FAILED(m_swapChain->GetBackBuffer(0, D3DBACKBUFFER_TYPE_MONO, &childBack)) ||
        FAILED(m_device->GetBackBuffer(0, 0, D3DBACKBUFFER_TYPE_MONO, &mainBack)))
        return;
    m_device->SetRenderTarget(0, childBack);
    ComposeScene(m_device, m_textures, this, m_callback, m_callbackContext);
    m_swapChain->Present(nullptr, nullptr, nullptr, nullptr, 0);
    // The render target is state of the shared device: left as it was, later drawing on the device
    // would land in the child's back buffer.
    m_device->SetRenderTarget(0, mainBack);
    for (auto& [window, chain] : m_mapped) {
        CComPtr<IDirect3DSurface9> back;
        // A window whose chain fails is passed over for this frame; the others still get the
        // picture.
        if (FAILED(chain->GetBackBuffer(0, D3DBACKBUFFER_TYPE_MONO, &back))) continue;
        if (SUCCEEDED(m_device->StretchRect(childBack, nullptr, back, nullptr, D3DTEXF_NONE)))
            chain->Present(nullptr, nullptr, nullptr, nullptr, 0);
    }
}

void CD9ChildRendererModule::Release() {
    CVoIPAutoLock lock(&m_lock);
    m_textures.clear();
    for (auto& mapped : m_mapped) mapped.second->Release();
    m_mapped.clear();
    if (m_swapChain) m_swapChain->Release();
    // Null makes Map and RenderChild return early and a repeated Release harmless; the destructor
    // calls it again after the core has.
    m_swapChain = nullptr;
}

BOOL CD9ChildRendererModule::AddTexture(CD9TextureModule* texture) {
    CVoIPAutoLock lock(&m_lock);
    // Duplicates are kept on purpose of the count: the core adds one entry per position, and
    // RemoveTexture without `all` takes one out again.
    m_textures.push_back(texture);
    return TRUE;
}

void CD9ChildRendererModule::RemoveTexture(CD9TextureModule* texture, bool all) {
    CVoIPAutoLock lock(&m_lock);
    RemoveTextureEntry(m_textures, texture, all);
}
