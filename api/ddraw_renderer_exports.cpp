// The exported video-renderer functions: thin wrappers over the DirectDraw
// renderer module, whose interface pointer is the handle.
#include "render/ddraw_renderer_module.h"

namespace {
CDDrawRendererModule* Module(void* handle) {
    return static_cast<CDDrawRendererModule*>(static_cast<IDDrawRendererModule*>(handle));
}
}  // namespace

void* QVS_CreateVideoRenderer(const GUID* device, HWND window, _QV_COLOR_FORMAT format, int width, int height,
                              BOOL allowOverlay, BOOL waitForScanLine) {
    IDDrawRendererModule* module = nullptr;
    if (!IDDrawRendererModule::Create(device, window, format, width, height, allowOverlay, waitForScanLine, module))
        return nullptr;
    return module;
}

void QVS_DestroyVideoRenderer(void* renderer) {
    if (renderer) Module(renderer)->Destroy();
}

BOOL QVS_ResetVideoRenderer(void* renderer, const GUID* device, HWND window, _QV_COLOR_FORMAT format, int width,
                            int height, BOOL allowOverlay, BOOL waitForScanLine) {
    return renderer ? Module(renderer)->Reset(device, window, format, width, height, allowOverlay, waitForScanLine)
                    : FALSE;
}

BOOL QVS_SetVideoRendererPosition(void* renderer, const RECT* source, const RECT* destination) {
    return renderer ? Module(renderer)->SetPosition(source, destination) : FALSE;
}

BOOL QVS_VideoRendererDrawImage(void* renderer, const BYTE* data, int stride, BOOL topDown) {
    return renderer ? Module(renderer)->DrawImage(data, stride, topDown) : FALSE;
}

BOOL QVS_VideoRendererClearImage(void* renderer) { return renderer ? Module(renderer)->ClearImage() : FALSE; }

BOOL QVS_VideoRendererBeginBatchDraw(void* renderer) {
    return renderer ? Module(renderer)->BeginBatchDraw() : FALSE;
}

BOOL QVS_VideoRendererBatchDrawRect(void* renderer, const BYTE* data, int width, int height, int stride,
                                    BOOL topDown, int x, int y) {
    return renderer ? Module(renderer)->BatchDrawRectEx(data, stride, width, height, x, y, width, height, topDown)
                    : FALSE;
}

BOOL QVS_VideoRendererEndBatchDraw(void* renderer, BOOL present) {
    return renderer ? Module(renderer)->EndBatchDraw(present) : FALSE;
}

BOOL QVS_VideoRendererRepaintRect(void* renderer, const RECT* part) {
    return renderer ? Module(renderer)->RepaintRect(part) : FALSE;
}

BOOL QVS_GetMonitorGUIDFromWindow(HWND window, GUID* out) {
    return IDDrawRendererModule::GetMonitorGUIDFromWindow(window, out);
}
