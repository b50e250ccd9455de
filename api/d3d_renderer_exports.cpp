// The exported Direct3D window renderer functions: thin wrappers over the
// renderer behind each handle (CD3DRenderer for frames in memory,
// CD3DRendererEx for frames in Direct3D surfaces).
#include <new>

#include "VuvRender.h"
#include "render/d3d_renderer.h"

namespace {

template <class Renderer>
Renderer* CreateRenderer(UINT width, UINT height, HWND window, UINT reserved, _QV_COLOR_FORMAT format) {
    auto* renderer = new (std::nothrow) Renderer;
    if (renderer && !renderer->Create(width, height, window, reserved, format)) {
        delete renderer;  // releases what was made
        return nullptr;
    }
    return renderer;
}

CD3DRenderer* Renderer(void* handle) { return static_cast<CD3DRenderer*>(handle); }
CD3DRendererEx* RendererEx(void* handle) { return static_cast<CD3DRendererEx*>(handle); }

}  // namespace

void* QVS_CreateD3DRenderer(UINT width, UINT height, HWND window, UINT reserved, _QV_COLOR_FORMAT format) {
    return CreateRenderer<CD3DRenderer>(width, height, window, reserved, format);
}

BOOL QVS_DestroyD3DRenderer(void* renderer) {
    if (!renderer) return FALSE;
    delete Renderer(renderer);
    return TRUE;
}

BOOL QVS_D3DRendererSetPos(void* renderer, const RECT* source, const RECT* destination) {
    return renderer ? Renderer(renderer)->SetPos(source, destination) : FALSE;
}

BOOL QVS_D3DRendererDrawImage(void* renderer, const BYTE* data, int stride, BOOL topDown) {
    return renderer ? Renderer(renderer)->Draw(data, stride, topDown) : FALSE;
}

void* QVS_CreateD3DRendererEx(UINT width, UINT height, HWND window, UINT reserved, _QV_COLOR_FORMAT format) {
    return CreateRenderer<CD3DRendererEx>(width, height, window, reserved, format);
}

BOOL QVS_DestroyD3DRendererEx(void* renderer) {
    if (!renderer) return FALSE;
    delete RendererEx(renderer);
    return TRUE;
}

BOOL QVS_D3DRendererDrawImageEx(void* renderer, IDirect3DSurface9* surface) {
    return renderer ? RendererEx(renderer)->DrawEx(surface) : FALSE;
}
