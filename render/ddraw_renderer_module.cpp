/*
 * Puts one DirectDraw renderer behind the exported interface and ties the lifetime of DDRAW.DLL to
 * it. Create allocates a module and opens it, Reset reopens the same module with new settings, and
 * Destroy ends it. Single frames arrive through DrawImage or OnData, while composed pictures go
 * through BeginBatchDraw, BatchDrawRectEx and EndBatchDraw in that order. The lock is held per
 * call and not across a batch, so callers keep the batch order themselves.
 */
#include "render/ddraw_renderer_module.h"

#include <new>

#include "core/color_format.h"
#include "core/export_guard.h"

namespace {
const WCHAR kDDrawLibrary[] = u"DDRAW.DLL";
}

CDDrawRendererModule::~CDDrawRendererModule() {
    // The DirectDraw objects run code inside the library, so they must go before FreeLibrary can
    // unload it.
    m_renderer.Release();
    HMODULE& library = m_renderer.Library();
    if (library) FreeLibrary(library);
    library = nullptr;
}

BOOL CDDrawRendererModule::Open(const GUID* device, HWND window, _QV_COLOR_FORMAT format, int width, int height,
                                int allowOverlay, int waitForScanLine) {
    uint32_t fourcc = ColorFormatToFourcc(format);
    if (fourcc == FOURCC_UNKN) return FALSE;
    CVoIPAutoLock lock(&m_lock);
    HMODULE& library = m_renderer.Library();
    // A handle kept from an earlier call is reused, so one FreeLibrary in the destructor balances
    // the load, even when the renderer's Open fails below.
    if (!library) library = LoadLibraryW(kDDrawLibrary);
    if (!library) return FALSE;
    if (!m_renderer.Open(device, window, fourcc, width, height, allowOverlay)) return FALSE;
    m_renderer.SetWaitForScanLine(waitForScanLine);
    return TRUE;
}

// The module must come from new. The pointer from GetSink is this same object and dies with it.
void CDDrawRendererModule::Destroy() { delete this; }

BOOL CDDrawRendererModule::SetPosition(const RECT* source, const RECT* destination) {
    CVoIPAutoLock lock(&m_lock);
    return m_renderer.SetPosition(source, destination);
}

BOOL CDDrawRendererModule::RepaintRect(const RECT* part) {
    CVoIPAutoLock lock(&m_lock);
    if (!m_renderer.CheckRestore()) return FALSE;
    return m_renderer.Present(part);
}

BOOL CDDrawRendererModule::BeginBatchDraw() {
    CVoIPAutoLock lock(&m_lock);
    if (m_renderer.BatchOpen()) return FALSE;
    if (!m_renderer.CheckRestore()) return FALSE;
    // The descriptor passed here is the one BatchOpen inspects: a non-null lpSurface in it makes a
    // second begin return FALSE.
    return m_renderer.LockTarget(&m_renderer.Batch());
}

BOOL CDDrawRendererModule::BatchDrawRect(const BYTE* data, int stride, int width, int height, int x, int y,
                                         BOOL topDown) {
    // Equal source and destination sizes mean no scaling: 320x240 at (10, 20) spans x 10 to 329
    // and y 20 to 259.
    return BatchDrawRectEx(data, stride, width, height, x, y, width, height, topDown);
}

BOOL CDDrawRendererModule::BatchDrawRectEx(const BYTE* data, int stride, int sourceWidth, int sourceHeight, int x,
                                           int y, int width, int height, BOOL topDown) {
    CVoIPAutoLock lock(&m_lock);
    return m_renderer.BatchDrawRect(data, stride, sourceWidth, sourceHeight, x, y, width, height, topDown);
}

BOOL CDDrawRendererModule::EndBatchDraw(BOOL present) {
    CVoIPAutoLock lock(&m_lock);
    return m_renderer.EndBatchDraw(present);
}

BOOL CDDrawRendererModule::Reset(const GUID* device, HWND window, _QV_COLOR_FORMAT format, int width, int height,
                                 int allowOverlay, int waitForScanLine) {
    // Refused before the renderer is released: a bad request leaves it as it was.
    uint32_t fourcc = ColorFormatToFourcc(format);
    if (fourcc == FOURCC_UNKN || !window) return FALSE;
    CVoIPAutoLock lock(&m_lock);
    // From here a failure no longer keeps the old picture: the module stays alive but its renderer
    // is released.
    m_renderer.Release();
    if (!m_renderer.Open(device, window, fourcc, width, height, allowOverlay)) return FALSE;
    m_renderer.SetWaitForScanLine(waitForScanLine);
    return TRUE;
}

BOOL CDDrawRendererModule::DrawImage(const BYTE* data, int stride, BOOL topDown) {
    CVoIPAutoLock lock(&m_lock);
    // Read under the lock, so a Reset on another thread cannot change the size between here and
    // the draw.
    int w = m_renderer.Width(), h = m_renderer.Height();
    return m_renderer.DrawImage(data, stride, w, h, w, h, topDown);
}

BOOL CDDrawRendererModule::ClearImage() {
    CVoIPAutoLock lock(&m_lock);
    return m_renderer.ClearImage();
}

void CDDrawRendererModule::OnData(const void* data, UINT, const void* info, UINT infoBytes) {
    // A frame without its info record cannot be placed: it is dropped.
    if (!data || !info || infoBytes < sizeof(_VIDEO_FRAME_INFO)) return;
    const auto* frame = static_cast<const _VIDEO_FRAME_INFO*>(info);
    // Only stride and orientation come from the record; the picture size is the one the renderer
    // was opened with. DrawImage takes the lock.
    DrawImage(static_cast<const BYTE*>(data), int(frame->stride), frame->topDown ? TRUE : FALSE);
}

BOOL IDDrawRendererModule::Create(const GUID* device, HWND window, _QV_COLOR_FORMAT format, int width, int height,
                                  int allowOverlay, int waitForScanLine, IDDrawRendererModule*& out) try {
    auto* module = new (std::nothrow) CDDrawRendererModule;
    if (!module) return FALSE;
    if (!module->Open(device, window, format, width, height, allowOverlay, waitForScanLine)) {
        // The destructor also frees the library if Open had loaded it; out is left unwritten.
        delete module;
        return FALSE;
    }
    out = module;
    return TRUE;
} VUV_EXPORT_CATCH(FALSE)

BOOL IDDrawRendererModule::GetMonitorGUIDFromWindow(HWND window, GUID* out) try {
    CDDrawRenderer renderer;
    HMODULE& library = renderer.Library();
    // Windows counts loads per process, so the FreeLibrary below does not unload the DLL under a
    // module still using it.
    library = LoadLibraryW(kDDrawLibrary);
    if (!library) return FALSE;
    auto enumerate = reinterpret_cast<LPDIRECTDRAWENUMERATEEXA>(
        reinterpret_cast<void*>(GetProcAddress(library, "DirectDrawEnumerateExA")));
    BOOL found = enumerate ? renderer.GetMonitorGUID(window, out, enumerate) : FALSE;
    renderer.Release();
    FreeLibrary(library);
    library = nullptr;
    return found;
} VUV_EXPORT_CATCH(FALSE)
