// The exported compositor functions: the one compositor core between QD9_Init
// and QD9_Exit, and thin wrappers over it; the handles are the objects it
// lists, and a handle it does not list is ignored.
#include <atomic>
#include <new>

#include "api/d9_compositor_exports.h"

#include "VuvIVIderar2.h"
#include "api/handle_families.h"
#include "api/recording_exports.h"
#include "audio/audio_capture_ex.h"
#include "core/export_guard.h"
#include "record/mp4_muxer_module.h"
#include "render/d9_core_module.h"
#include "render/d9_position_module.h"
#include "render/d9_texture_module.h"

namespace {
// The core that all functions here share, owned by this pointer. It is set by QD9_Init and taken
// out by QD9_Exit, each in one atomic step, so two threads can't both install or both delete the
// same core.
std::atomic<CD9CoreModule*> g_core{nullptr};

// The acquire load pairs with the exchange in QD9_Init: a thread that sees the pointer also sees
// the finished core behind it.
CD9CoreModule* Core() { return g_core.load(std::memory_order_acquire); }
}  // namespace

BOOL QD9_Init(void) try {
    // Calls aren't counted: a second QD9_Init keeps the existing core, and a single QD9_Exit ends
    // it however many calls came before.
    if (Core()) return TRUE;
    auto* core = new (std::nothrow) CD9CoreModule;
    if (!core) return FALSE;
    CD9CoreModule* none = nullptr;
    // Two threads may both find no core and both make one. The first exchange wins; the other
    // finds the pointer no longer NULL, deletes its own core and still reports TRUE, since a core
    // is there.
    if (!g_core.compare_exchange_strong(none, core)) delete core;  // another thread made it first
    return TRUE;
} VUV_EXPORT_CATCH(FALSE)

void QD9_Exit(void) try {
    // Everything stops and goes, the main renderer too: its thread would
    // call into the deleted core.
    delete g_core.exchange(nullptr);
} VUV_EXPORT_CATCH()

BOOL QD9_Start(UINT period) try {
    CD9CoreModule* core = Core();
    // Without a core, before QD9_Init or after QD9_Exit, this and the functions below do nothing
    // and give FALSE, 0 or NULL.
    return core ? core->Start(period) : FALSE;
} VUV_EXPORT_CATCH(FALSE)

void QD9_Stop(void) try {
    if (CD9CoreModule* core = Core()) core->StopAll();
} VUV_EXPORT_CATCH()

void* QD9_CreateMainRenderer(UINT width, UINT height, UINT, UINT frameDuration, HWND window,
                             D9_RENDER_CALLBACK callback, void* context) try {
    CD9CoreModule* core = Core();
    // The third argument of the export has no name and is not passed on.
    return core ? core->CreateMainRenderer(width, height, frameDuration, window, callback, context) : nullptr;
} VUV_EXPORT_CATCH(nullptr)

void* QD9_CreateChildRenderer(UINT width, UINT height, HWND window, D9_RENDER_CALLBACK callback, void* context) try {
    CD9CoreModule* core = Core();
    return core ? core->CreateChildRenderer(width, height, window, callback, context) : nullptr;
} VUV_EXPORT_CATCH(nullptr)

BOOL QD9_MapChildRenderer(void* child, HWND window) try {
    CD9CoreModule* core = Core();
    // A NULL child is turned away here, so the core is asked only about a real pointer.
    return core && child ? core->MapChildRenderer(child, window) : FALSE;
} VUV_EXPORT_CATCH(FALSE)

BOOL QD9_UnmapChildRenderer(void* child, HWND window) try {
    CD9CoreModule* core = Core();
    return core && child ? core->UnmapChildRenderer(child, window) : FALSE;
} VUV_EXPORT_CATCH(FALSE)

IDirect3DDevice9Ex* QD9_GetInstance(void) try {
    CD9CoreModule* core = Core();
    return core ? core->Device() : nullptr;
} VUV_EXPORT_CATCH(nullptr)

void QD9_DestroyRenderer(void* renderer) try {
    if (CD9CoreModule* core = Core()) core->DestroyRenderer(renderer);
} VUV_EXPORT_CATCH()

BOOL QD9_StartRenderer(void) try {
    CD9CoreModule* core = Core();
    // There are two ways to have nothing to start: no core, or a core without a main renderer. The
    // function takes no handle and acts on whichever main renderer is current.
    CD9MainRendererModule* main = core ? core->MainRenderer() : nullptr;
    return main ? main->StartRenderer() : FALSE;
} VUV_EXPORT_CATCH(FALSE)

void QD9_StopRenderer(void) try {
    CD9CoreModule* core = Core();
    if (CD9MainRendererModule* main = core ? core->MainRenderer() : nullptr) main->StopRenderer();
} VUV_EXPORT_CATCH()

int QVS_StartD9Renderer(void* renderer) try {
    CD9CoreModule* core = Core();
    // Unlike QD9_StartRenderer, this one names its renderer, and the core is asked whether that
    // pointer is its main renderer. The condition reads as (core && renderer), so NULL never
    // reaches the lookup.
    CD9MainRendererModule* main = core && renderer ? core->MainRenderer(renderer) : nullptr;
    return main ? main->StartRenderer() : 0;
} VUV_EXPORT_CATCH(0)

void QVS_StopD9Renderer(void* renderer) try {
    CD9CoreModule* core = Core();
    if (CD9MainRendererModule* main = core && renderer ? core->MainRenderer(renderer) : nullptr) main->StopRenderer();
} VUV_EXPORT_CATCH()

void* QD9_CreateCapture(const WCHAR* devicePath, UINT width, UINT height, _QV_COLOR_FORMAT format,
                        UINT frameDuration) try {
    CD9CoreModule* core = Core();
    return core ? core->CreateCapture(devicePath, width, height, format, frameDuration) : nullptr;
} VUV_EXPORT_CATCH(nullptr)

void QD9_DestroyCapture(void* texture) try {
    // Captures and images end through the same DestroyTexture call, so QD9_DestroyImage does
    // exactly the same with the pointer it gets.
    if (CD9CoreModule* core = Core()) core->DestroyTexture(texture);
} VUV_EXPORT_CATCH()

void* QD9_CreateImage(const WCHAR* path) try {
    CD9CoreModule* core = Core();
    return core ? core->CreateImage(path) : nullptr;
} VUV_EXPORT_CATCH(nullptr)

void QD9_DestroyImage(void* texture) try {
    if (CD9CoreModule* core = Core()) core->DestroyTexture(texture);
} VUV_EXPORT_CATCH()

void* QD9_CreatePosition(void* renderer, void* texture) try {
    CD9CoreModule* core = Core();
    // Neither pointer is tested here; sorting out a renderer or texture it doesn't list is left to
    // the core.
    return core ? core->CreatePosition(renderer, texture) : nullptr;
} VUV_EXPORT_CATCH(nullptr)

BOOL QD9_SetPosition(void* position, int x, int y, int width, int height, int z, int alpha, int visible) try {
    CD9CoreModule* core = Core();
    return core ? core->SetPosition(position, x, y, width, height, z, alpha, visible) : FALSE;
} VUV_EXPORT_CATCH(FALSE)

void QD9_DestroyPosition(void* position) try {
    if (CD9CoreModule* core = Core()) core->DestroyPosition(position);
} VUV_EXPORT_CATCH()

BOOL QD9_OpenH264Encoder(void* renderer, const _H264_ENCODER_PARAM* param, H264_ENCODER_CALLBACK callback,
                         void* context) try {
    CD9CoreModule* core = Core();
    // The encoder belongs to the main renderer, so a pointer that isn't one, such as a child
    // renderer's, gives FALSE.
    CD9MainRendererModule* main = core && renderer ? core->MainRenderer(renderer) : nullptr;
    return main ? main->OpenH264Encoder(param, callback, context) : FALSE;
} VUV_EXPORT_CATCH(FALSE)

void QD9_CloseH264Encoder(void* renderer) try {
    CD9CoreModule* core = Core();
    if (CD9MainRendererModule* main = core && renderer ? core->MainRenderer(renderer) : nullptr)
        main->CloseH264Encoder();
} VUV_EXPORT_CATCH()

void* QD9_CreateMP4Muxer(const WCHAR* path, UINT timescale, void* renderer, void* audioCapture) try {
    CD9CoreModule* core = Core();
    CD9MainRendererModule* main = core && renderer ? core->MainRenderer(renderer) : nullptr;
    // The reference lasts to the end of the function, so the capture can't be deleted between the
    // check below and the attaching. A NULL capture makes an empty reference and no debugger
    // output.
    HandleRef<CAudioCaptureEx> audio(audioCapture);
    // NULL means that the source is not wanted, while a pointer that is given but not live fails
    // the whole call. A NULL renderer with a live capture goes on with audio alone; a stale
    // renderer with the same capture gives NULL. This comes before Open, so a bad handle leaves no
    // file behind.
    if (!core || (renderer && !main) || (audioCapture && !audio)) return nullptr;
    CMp4MuxerBeingMade muxer;
    // The file is opened before either source is attached, so a source is never given a muxer
    // whose opening failed.
    if (!muxer.Open(path, timescale, TRUE)) return nullptr;
    if (main) {
        muxer->m_mainRenderer = main;  // recorded, never followed: the detach asks the compositor
        main->AttachMP4Muxer(muxer.get());  // without an open encoder the file has no video track
    }
    if (audio) {
        // The muxer records its capture before the capture learns of the muxer, the same order as
        // for the renderer above.
        muxer->m_audioCapture = audio.get();
        audio->AttachMP4(muxer.get(), 0);
    }
    // Publishing comes last, so the caller gets the handle only once the sources are attached.
    return muxer.Publish();  // a handle of the MP4 muxer functions
} VUV_EXPORT_CATCH(nullptr)

void DetachMP4FromCompositor(CMP4MuxerModule* muxer) {
    // Only the current main renderer can feed it; it lets go only of this muxer's track.
    CD9CoreModule* core = Core();
    // The core is asked for its renderer afresh, because the one recorded in the muxer may be gone
    // by now. With no core or no main renderer there is nothing to detach, so a muxer may outlive
    // QD9_Exit.
    if (CD9MainRendererModule* main = core ? core->MainRenderer() : nullptr) main->DetachMP4Muxer(muxer);
}

// Finds the renderer the same way as the detach, and does nothing without one. The muxer goes
// along because the request counts only when that renderer feeds it.
void ForceKeyFrameForCompositor(CMP4MuxerModule* muxer) {
    CD9CoreModule* core = Core();
    if (CD9MainRendererModule* main = core ? core->MainRenderer() : nullptr) main->ForceKeyFrame(muxer);
}
