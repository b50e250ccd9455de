// Library start-up, shut-down and the process-wide device lists.
#include "core/export_guard.h"
#include "core/library_state.h"

#include "VuvCore.h"
#include "audio/audio_device_list.h"
#include "audio/direct_sound_enum.h"
#include "capture/dshow_capture_enum.h"
#include "com/com.h"
#include "gdiplus/gdiplus.h"

namespace {

// These pointers own their lists, and NULL means none is held. The accessors below return the bare
// pointer, so a caller must not keep one across a refresh or QVS_Uninitialize, both of which
// delete lists.
CDShowCaptureEnum* g_videoDevices = nullptr;
CDirectSoundEnum* g_dsoundCaptureDevices = nullptr;
CDirectSoundEnum* g_dsoundRendererDevices = nullptr;
LONGLONG g_timeOrigin = 0;
ULONG_PTR g_gdiplusToken = 0;

template <class T>
void Destroy(T*& list) {
    delete list;
    list = nullptr;
}

// COM on this thread, the time origin (on every call) and GDI+ (once).
void StartLibrary() {
    CoInitialize(nullptr);
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    g_timeOrigin = now.QuadPart;
    // A nonzero token marks GDI+ as running, so a repeated start neither starts it again nor
    // overwrites the token that GdiplusShutdown needs.
    if (g_gdiplusToken == 0) {
        Gdiplus::GdiplusStartupInput input;
        input.GdiplusVersion = 1;
        input.DebugEventCallback = nullptr;
        input.SuppressBackgroundThread = FALSE;
        input.SuppressExternalCodecs = FALSE;
        Gdiplus::GdiplusStartup(&g_gdiplusToken, &input, nullptr);
    }
}

int RebuildVideoList() {
    Destroy(g_videoDevices);
    g_videoDevices = new (std::nothrow) CDShowCaptureEnum;
    if (!g_videoDevices) return 0;
    if (!g_videoDevices->Enumerate()) {
        // A list whose enumeration failed is dropped, so VideoCaptureDeviceList gives NULL rather
        // than a partly filled list.
        Destroy(g_videoDevices);
        return 0;
    }
    return 1;
}

int RebuildEndpointList() {
    if (BuildEndpointList()) return 1;
    // The video list built just before goes too, so a failed core build leaves no video list.
    Destroy(g_videoDevices);
    return 0;
}

// A fresh DirectSound list filled by `enumerate`; NULL when memory runs out.
CDirectSoundEnum* EnumerateDirectSound(HRESULT(WINAPI* enumerate)(LPDSENUMCALLBACKW, LPVOID)) {
    auto* list = new (std::nothrow) CDirectSoundEnum;
    // The HRESULT is not kept; callers judge the outcome by GetCount.
    if (list) enumerate(DirectSoundEnumCallback, list);
    return list;
}

int BuildCoreLists() { return RebuildVideoList() && RebuildEndpointList(); }

}  // namespace

// Raw QueryPerformanceCounter ticks, not a time unit; 0 until the first start.
LONGLONG LibraryTimeOrigin() { return g_timeOrigin; }
CDShowCaptureEnum* VideoCaptureDeviceList() { return g_videoDevices; }
CDirectSoundEnum* DSoundCaptureDeviceList() { return g_dsoundCaptureDevices; }
CDirectSoundEnum* DSoundRendererDeviceList() { return g_dsoundRendererDevices; }

int QVS_RefreshDevices(void) try {
    // A failure here leaves both DirectSound lists as they were.
    if (!BuildCoreLists()) return 0;

    Destroy(g_dsoundCaptureDevices);
    g_dsoundCaptureDevices = EnumerateDirectSound(DirectSoundCaptureEnumerateW);
    // Without a capture device the playback list stays as an earlier refresh left it.
    if (!g_dsoundCaptureDevices || g_dsoundCaptureDevices->GetCount() == 0) return 0;

    Destroy(g_dsoundRendererDevices);
    g_dsoundRendererDevices = EnumerateDirectSound(DirectSoundEnumerateW);
    if (!g_dsoundRendererDevices || g_dsoundRendererDevices->GetCount() == 0) {
        // An empty playback list is deleted, whereas an empty capture list stays in place with a
        // count of 0.
        Destroy(g_dsoundRendererDevices);
        return 0;
    }
    return 1;
} VUV_EXPORT_CATCH(0)

int QVS_Initialize(void) try {
    StartLibrary();
    return QVS_RefreshDevices();
} VUV_EXPORT_CATCH(0)

int QVS_InitializeCore() try {
    StartLibrary();
    return BuildCoreLists();
} VUV_EXPORT_CATCH(0)

void QVS_Uninitialize(void) try {
    Destroy(g_videoDevices);
    Destroy(g_dsoundCaptureDevices);
    Destroy(g_dsoundRendererDevices);
    if (g_gdiplusToken != 0) {
        Gdiplus::GdiplusShutdown(g_gdiplusToken);
        g_gdiplusToken = 0;
    }
    FreeEndpointList();
    // COM counts initialisations per thread, so this belongs on the thread that ran the start.
    CoUninitialize();
} VUV_EXPORT_CATCH()
