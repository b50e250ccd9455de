// The exported video-renderer functions: thin wrappers over the DirectDraw
// renderer module, whose interface pointer is the handle.
#include "api/handle_families.h"
#include "core/export_guard.h"
#include "render/ddraw_renderer_module.h"

namespace {

// The module behind a live renderer handle, kept while the call uses it.
class Renderer : public HandleRef<IDDrawRendererModule> {
public:
    // Looks the handle up under the interface's family, since the interface pointer is what was
    // registered.
    explicit Renderer(void* handle) : HandleRef(handle) {}
    // The interface is cast down to the module class so that the functions below can call its
    // methods. This relies on IDDrawRendererModule::Create making objects of that class. Test the
    // reference before using the arrow: a handle that isn't live has no object behind it.
    CDDrawRendererModule* operator->() const { return static_cast<CDDrawRendererModule*>(get()); }
};

}  // namespace

// The void pointer goes back to exactly the type it was registered as; a cast straight to the
// module class could give a wrong address. The module ends through its own Destroy, not through
// delete here.
void CloseVideoRenderer(void* object) { static_cast<IDDrawRendererModule*>(object)->Destroy(); }

void* QVS_CreateVideoRenderer(const GUID* device, HWND window, _QV_COLOR_FORMAT format, int width, int height,
                              BOOL allowOverlay, BOOL waitForScanLine) try {
    IDDrawRendererModule* module = nullptr;
    // Create hands the module out through its last argument, which is used only when the call
    // succeeds.
    if (!IDDrawRendererModule::Create(device, window, format, width, height, allowOverlay, waitForScanLine, module))
        return nullptr;
    // A module that can't be registered has no handle that could close it later, so it is
    // destroyed on the spot.
    if (!CHandleRegistry::Add(module)) {
        module->Destroy();
        return nullptr;
    }
    return module;
} VUV_EXPORT_CATCH(nullptr)

void QVS_DestroyVideoRenderer(void* renderer) try { CHandleRegistry::Close<IDDrawRendererModule>(renderer, __func__); } VUV_EXPORT_CATCH()

BOOL QVS_ResetVideoRenderer(void* renderer, const GUID* device, HWND window, _QV_COLOR_FORMAT format, int width,
                            int height, BOOL allowOverlay, BOOL waitForScanLine) try {
    Renderer module(renderer);
    // The reset works on the same object, so the caller's handle stays valid and keeps its value.
    return module ? module->Reset(device, window, format, width, height, allowOverlay, waitForScanLine) : FALSE;
} VUV_EXPORT_CATCH(FALSE)

BOOL QVS_SetVideoRendererPosition(void* renderer, const RECT* source, const RECT* destination) try {
    Renderer module(renderer);
    return module ? module->SetPosition(source, destination) : FALSE;
} VUV_EXPORT_CATCH(FALSE)

BOOL QVS_VideoRendererDrawImage(void* renderer, const BYTE* data, int stride, BOOL topDown) try {
    Renderer module(renderer);
    return module ? module->DrawImage(data, stride, topDown) : FALSE;
} VUV_EXPORT_CATCH(FALSE)

BOOL QVS_VideoRendererClearImage(void* renderer) try {
    Renderer module(renderer);
    return module ? module->ClearImage() : FALSE;
} VUV_EXPORT_CATCH(FALSE)

BOOL QVS_VideoRendererBeginBatchDraw(void* renderer) try {
    Renderer module(renderer);
    return module ? module->BeginBatchDraw() : FALSE;
} VUV_EXPORT_CATCH(FALSE)

BOOL QVS_VideoRendererBatchDrawRect(void* renderer, const BYTE* data, int width, int height, int stride,
                                    BOOL topDown, int x, int y) try {
    Renderer module(renderer);
    // The width and height go in twice, as the size of the data and as the size of the target, so
    // the image is drawn unscaled. A 64 by 32 image at x 10, y 20 is passed as 64, 32, 10, 20, 64,
    // 32.
    return module ? module->BatchDrawRectEx(data, stride, width, height, x, y, width, height, topDown) : FALSE;
} VUV_EXPORT_CATCH(FALSE)

BOOL QVS_VideoRendererEndBatchDraw(void* renderer, BOOL present) try {
    Renderer module(renderer);
    // The caller's choice to present goes through unchanged, so a batch can be ended without
    // asking for it to be shown.
    return module ? module->EndBatchDraw(present) : FALSE;
} VUV_EXPORT_CATCH(FALSE)

BOOL QVS_VideoRendererRepaintRect(void* renderer, const RECT* part) try {
    Renderer module(renderer);
    return module ? module->RepaintRect(part) : FALSE;
} VUV_EXPORT_CATCH(FALSE)

BOOL QVS_GetMonitorGUIDFromWindow(HWND window, GUID* out) try {
    // This asks about a window, not a renderer, so it needs no handle and works before any
    // renderer exists. Its GUID has the type that QVS_CreateVideoRenderer takes as its device.
    return IDDrawRendererModule::GetMonitorGUIDFromWindow(window, out);
} VUV_EXPORT_CATCH(FALSE)
