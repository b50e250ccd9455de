// A child renderer: its own positions composed into an additional swap chain
// of the shared device and presented in its window, then copied, stretched,
// into any number of mapped windows. It has no thread: the core renders it
// on the render thread after every main present.
#pragma once

#include <utility>
#include <vector>

#include "VuvRender.h"
#include "core/voip_crit_sec.h"
#include "d3d9/d3d9.h"

class CD9TextureModule;

class CD9ChildRendererModule {
public:
    explicit CD9ChildRendererModule(IDirect3DDevice9Ex* device) : m_device(device) {}
    virtual ~CD9ChildRendererModule() { Release(); }
    CD9ChildRendererModule(const CD9ChildRendererModule&) = delete;
    CD9ChildRendererModule& operator=(const CD9ChildRendererModule&) = delete;

    // The own swap chain of width x height (not rounded) for the window.
    BOOL Initialize(UINT width, UINT height, HWND window, D9_RENDER_CALLBACK callback, void* context);
    // A further window showing the child's picture; one window mapped twice
    // shows it twice.
    BOOL Map(HWND window);
    // Forgets the first mapping of the window; 1 whether there was one or not.
    BOOL Unmap(HWND window);
    // One frame: compose, present, copy to the mapped windows (render thread,
    // under the core lock).
    void RenderChild();
    // Forgets the textures and releases every swap chain.
    void Release();

    BOOL AddTexture(CD9TextureModule* texture);
    // Removes one entry, or with all every entry of the texture.
    void RemoveTexture(CD9TextureModule* texture, bool all = false);

private:
    IDirect3DDevice9Ex* m_device;
    IDirect3DSwapChain9* m_swapChain = nullptr;
    std::vector<CD9TextureModule*> m_textures;
    std::vector<std::pair<HWND, IDirect3DSwapChain9*>> m_mapped;
    UINT m_width = 0;
    UINT m_height = 0;
    D9_RENDER_CALLBACK m_callback = nullptr;
    void* m_callbackContext = nullptr;
    CVoIPCritSec m_lock;  // the texture list and the mapped windows
};
