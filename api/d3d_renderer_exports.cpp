// The exported Direct3D window renderer functions: thin wrappers over the
// renderer behind each handle (CD3DRenderer for frames in memory,
// CD3DRendererEx for frames in Direct3D surfaces).
#include <memory>
#include <new>

#include "VuvRender.h"
#include "api/handle_families.h"
#include "core/export_guard.h"
#include "render/d3d_renderer.h"

namespace {

using Renderer = HandleRef<CD3DRenderer>;
using RendererEx = HandleRef<CD3DRendererEx>;

// Shared by both families. Inside the template, the parameter Renderer hides the handle reference
// of the same name above. The class also settles the family that the handle is recorded under.
template <class Renderer>
Renderer* CreateRenderer(UINT width, UINT height, HWND window, UINT reserved, _QV_COLOR_FORMAT format) {
    // Held until it is a handle: a failure (or an exception) on the way deletes it.
    std::unique_ptr<Renderer> renderer(new (std::nothrow) Renderer);
    // Create has to succeed before Add, so a renderer that never got ready is never a live handle.
    if (!renderer || !renderer->Create(width, height, window, reserved, format) || !CHandleRegistry::Add(renderer.get()))
        return nullptr;
    return renderer.release();
}

}  // namespace

// Deleting needs the real class, which a void pointer doesn't carry, so each family has its own
// function. Neither family names a thread test, so the registry refuses no close on account of the
// calling thread.
void CloseD3DRenderer(void* object) { delete static_cast<CD3DRenderer*>(object); }
void CloseD3DRendererEx(void* object) { delete static_cast<CD3DRendererEx*>(object); }

void* QVS_CreateD3DRenderer(UINT width, UINT height, HWND window, UINT reserved, _QV_COLOR_FORMAT format) try {
    // The handle belongs to the CD3DRenderer family alone: the Ex functions compare families and
    // don't take it.
    return CreateRenderer<CD3DRenderer>(width, height, window, reserved, format);
} VUV_EXPORT_CATCH(nullptr)

BOOL QVS_DestroyD3DRenderer(void* renderer) try {
    // TRUE also covers a close that is put off because this thread is inside a call on the same
    // renderer; the object then lives until that call ends. A NULL, dead or foreign handle gives
    // FALSE.
    return CHandleRegistry::Close<CD3DRenderer>(renderer, __func__) ? TRUE : FALSE;
} VUV_EXPORT_CATCH(FALSE)

BOOL QVS_D3DRendererSetPos(void* handle, const RECT* source, const RECT* destination) try {
    Renderer renderer(handle);
    return renderer ? renderer->SetPos(source, destination) : FALSE;
} VUV_EXPORT_CATCH(FALSE)

BOOL QVS_D3DRendererDrawImage(void* handle, const BYTE* data, int stride, BOOL topDown) try {
    Renderer renderer(handle);
    return renderer ? renderer->Draw(data, stride, topDown) : FALSE;
} VUV_EXPORT_CATCH(FALSE)

void* QVS_CreateD3DRendererEx(UINT width, UINT height, HWND window, UINT reserved, _QV_COLOR_FORMAT format) try {
    return CreateRenderer<CD3DRendererEx>(width, height, window, reserved, format);
} VUV_EXPORT_CATCH(nullptr)

BOOL QVS_DestroyD3DRendererEx(void* renderer) try {
    return CHandleRegistry::Close<CD3DRendererEx>(renderer, __func__) ? TRUE : FALSE;
} VUV_EXPORT_CATCH(FALSE)

BOOL QVS_D3DRendererDrawImageEx(void* handle, IDirect3DSurface9* surface) try {
    RendererEx renderer(handle);
    // The reference keeps the renderer alive during the call, but it does nothing for the surface,
    // which is the caller's to keep.
    return renderer ? renderer->DrawEx(surface) : FALSE;
} VUV_EXPORT_CATCH(FALSE)
