// The exported video capture functions: thin wrappers over the capture
// object behind each handle, the device information that opens the device,
// and the search for the sound devices of the same hardware.
#include <memory>
#include <new>

#include "RorUVUvuzuzud.h"
#include "VuvCapture.h"
#include "VuvRender.h"
#include "capture/dshow_capture_enum.h"
#include "capture/dshow_capture_ex.h"
#include "api/handle_families.h"
#include "api/video_device_exports.h"
#include "core/export_guard.h"
#include "core/library_state.h"
#include "dsound/dsound.h"
#include "render/d3d_renderer_ex.h"

namespace {

using VideoCapture = HandleRef<CDShowCaptureEx>;

// --- Related sound devices ----------------------------------------------------------

constexpr int kPrefixCapacity = 260;

// What one enumeration carries to RelatedDeviceFound through its context pointer. The prefix is
// borrowed from the caller's stack, and length leaves out its terminating 0.
struct RelatedSearch {
    const WCHAR* prefix;
    int length;
    RELATED_AUDIO_DEVICE_CALLBACK callback;
    void* context;
};

// Folds the ASCII letters A to Z only; other characters, accented letters included, compare
// exactly.
WCHAR Lower(WCHAR c) { return (c >= u'A' && c <= u'Z') ? WCHAR(c - u'A' + u'a') : c; }

// Called once for each sound device. Every path returns TRUE, so a device that does not match is
// passed over and the enumeration goes on; the user's callback may therefore run several times or
// not at all.
BOOL CALLBACK RelatedDeviceFound(PDSPROPERTY_DIRECTSOUNDDEVICE_DESCRIPTION_W_DATA data, LPVOID context) {
    const auto* search = static_cast<const RelatedSearch*>(context);
    if (!data || !data->Interface) return TRUE;
    // An interface path shorter than the prefix meets its terminating 0 inside the loop and counts
    // as no match, so nothing is read past its end.
    for (int i = 0; i < search->length; ++i)
        if (!data->Interface[i] || Lower(data->Interface[i]) != Lower(search->prefix[i])) return TRUE;
    // This record lives only for the callback's duration; a callback that wants to keep it must
    // copy it before returning.
    _RELATED_AUDIO_DEVICE_INFO info{};
    info.isCapture = data->DataFlow == DIRECTSOUNDDEVICE_DATAFLOW_CAPTURE ? 1 : 0;
    info.waveDeviceId = data->WaveDeviceId;
    info.deviceGuid = data->DeviceId;
    info.description = data->Description;
    info.interfacePath = data->Interface;
    search->callback(&info, search->context);
    return TRUE;
}

}  // namespace

int QVS_GetVideoCaptureInfoEx(int index, _VIDEO_CAPTURE_INFO_EX* info) try {
    const CDShowCaptureEnum* list = VideoCaptureDeviceList();
    if (!info || !list || index < 0 || index >= list->GetCount()) return 0;
    // The work is done on a copy that is stored back only at the end. Fields not set below keep
    // the caller's values, which includes the size, duration and colour format fields when the
    // device cannot be opened; the call still returns 1 then.
    _VIDEO_CAPTURE_INFO_EX out = *info;
    const WCHAR* path = list->GetDevicePath(index);
    CopyDeviceString(out.name, 256, list->GetDeviceName(index));
    CopyDeviceString(out.devicePath, 256, path);
    out.deviceType = 0;
    // A temporary capture object that is never recorded as a handle; it serves only to question
    // the device.
    std::unique_ptr<CDShowCaptureEx> capture(new (std::nothrow) CDShowCaptureEx);
    if (capture && capture->Open(path)) {
        if (void* handle = QVP_OpenPropertyHandle(capture->CaptureFilter(), capture->DevicePath())) {
            out.deviceType = QVP_GetDeviceType(handle);
            QVP_ClosePropertyHandle(handle);
        }
        // The ranges of the first capability record; a device whose list has no
        // records (no IAMStreamConfig) gives none.
        const auto& caps = capture->Capabilities();
        const VIDEO_STREAM_CONFIG_CAPS* first = caps.empty() ? nullptr : caps[0].caps;
        out.minWidth = first ? DWORD(first->MinOutputSize.cx) : 0;
        out.maxWidth = first ? DWORD(first->MaxOutputSize.cx) : 0;
        out.widthGranularity = first ? DWORD(first->OutputGranularityX) : 0;
        out.minHeight = first ? DWORD(first->MinOutputSize.cy) : 0;
        out.maxHeight = first ? DWORD(first->MaxOutputSize.cy) : 0;
        out.heightGranularity = first ? DWORD(first->OutputGranularityY) : 0;
        // Only the low 32 bits of the interval are kept. In units of 100 ns, 30 frames a second is
        // 333333, which fits.
        out.minFrameDuration = first ? DWORD(uint64_t(first->MinFrameInterval)) : 0;
        out.maxFrameDuration = first ? DWORD(uint64_t(first->MaxFrameInterval)) : 0;
        out.colorFormatMask = 0;
        // Each capability record sets the bit numbered by its colour format: formats 0 and 2 give
        // 1 | 4 = 5, and a repeated format changes nothing.
        for (const auto& c : caps) {
            _VIDEO_FORMAT f;
            GetMediaTypeFormat(c.mt, &f);
            out.colorFormatMask |= 1u << f.colorFormat;
        }
    }
    capture.reset();
    // The model comes from the path text alone, so it is filled in even when the device did not
    // open.
    out.model = VideoDeviceModel(path);
    *info = out;
    return 1;
} VUV_EXPORT_CATCH(0)

int QVS_EnumRelatedAudioDevice(const WCHAR* videoPath, RELATED_AUDIO_DEVICE_CALLBACK callback, void* context) try {
    if (!videoPath || !callback || !videoPath[0]) return 0;
    const int n = lstrlenW(videoPath);
    int first = -1, last = -1;
    for (int i = 0; i < n && first < 0; ++i)
        if (videoPath[i] == u'\\') first = i;
    for (int i = n - 1; i >= 0 && last < 0; --i)
        if (videoPath[i] == u'#') last = i;
    // One test covers both missing marks: without a # last stays -1, which is below any valid
    // first.
    if (first < 0 || last < first) return 0;
    const int length = last - first + 1;
    if (length >= kPrefixCapacity) return 0;  // the prefix must fit its buffer
    WCHAR prefix[kPrefixCapacity];
    for (int i = 0; i < length; ++i) prefix[i] = videoPath[first + i];
    prefix[length] = 0;

    // The class object is taken straight from the DLL's own DllGetClassObject, so the class needs
    // no registration with COM.
    HMODULE dsound = LoadLibraryW(u"dsound.dll");
    if (!dsound) return 0;
    auto getClassObject = reinterpret_cast<LPFNGETCLASSOBJECT>(
        reinterpret_cast<void (*)()>(GetProcAddress(dsound, "DllGetClassObject")));
    if (!getClassObject) {
        FreeLibrary(dsound);
        return 0;
    }
    IClassFactory* factory = nullptr;
    IKsPropertySet* properties = nullptr;
    if (SUCCEEDED(getClassObject(CLSID_DirectSoundPrivate, IID_IClassFactory, reinterpret_cast<void**>(&factory))) &&
        factory)
        factory->CreateInstance(nullptr, IID_IKsPropertySet, reinterpret_cast<void**>(&properties));
    if (factory) factory->Release();
    FreeLibrary(dsound);
    // NULL here covers a failure to get the factory as well as a failure to create the object from
    // it.
    if (!properties) return 0;
    // The search and its prefix may live on this stack because RelatedDeviceFound is called before
    // Get returns.
    RelatedSearch search{prefix, length, callback, context};
    DSPROPERTY_DIRECTSOUNDDEVICE_ENUMERATE_W_DATA data{RelatedDeviceFound, &search};
    const HRESULT hr = properties->Get(DSPROPSETID_DirectSoundDevice, DSPROPERTY_DIRECTSOUNDDEVICE_ENUMERATE_W,
                                       nullptr, 0, &data, sizeof data, nullptr);
    properties->Release();
    // 1 means that the enumeration ran, not that a related device was found.
    return SUCCEEDED(hr) ? 1 : 0;
} VUV_EXPORT_CATCH(0)

void CloseVideoCapture(void* object) {
    auto* capture = static_cast<CDShowCaptureEx*>(object);
    // The object is dead to everyone after this, so it may run only once no HandleRef uses it any
    // more.
    capture->Close();
    delete capture;
}

// Answers the onOwnThread question of HandleFamily: a close on such a thread would wait for
// itself.
bool OnVideoCaptureThread(void* object) { return static_cast<CDShowCaptureEx*>(object)->OnCallbackThread(); }

namespace {

// A capture object opened on the device; with a renderer, its sink's buffers
// are Direct3D surfaces of the renderer's size and format on its device.
void* OpenCapture(const WCHAR* devicePath, const CD3DRendererEx* renderer) {
    if (!devicePath) return nullptr;
    // Held until it is a handle: a failure (or an exception) on the way deletes it.
    std::unique_ptr<CDShowCaptureEx> capture(new (std::nothrow) CDShowCaptureEx);
    if (!capture) return nullptr;
    if (renderer)
        capture->SetSurfaceTarget(renderer->Device(), renderer->Width(), renderer->Height(), renderer->Format());
    // Recording comes last, so only an opened device becomes a handle. After it, release gives up
    // ownership, and closing the handle is what deletes the object.
    if (!capture->Open(devicePath) || !CHandleRegistry::Add(capture.get())) return nullptr;
    return capture.release();
}

}  // namespace

void* QVS_OpenVideoCapture(const WCHAR* devicePath) try { return OpenCapture(devicePath, nullptr); } VUV_EXPORT_CATCH(nullptr)

void* QVS_OpenVideoCaptureEx(const WCHAR* devicePath, void* rendererEx) try {
    // The capture keeps its own reference on the renderer's device.
    HandleRef<CD3DRendererEx> renderer(rendererEx);
    // The HandleRef keeps the renderer from being closed while OpenCapture reads its device, size
    // and format. A dead handle or a renderer without a device gives NULL, not a plain capture.
    return renderer && renderer->Device() ? OpenCapture(devicePath, renderer.get()) : nullptr;
} VUV_EXPORT_CATCH(nullptr)

void QVS_CloseVideoCapture(void* handle) try { CHandleRegistry::Close<CDShowCaptureEx>(handle, __func__); } VUV_EXPORT_CATCH()

int QVS_ShowVideoCapturePropertyDialog(void* handle, HWND owner) try {
    // As in the wrappers below, the HandleRef lasts until the return, so a close on another thread
    // waits for this call to end; a dead handle yields the failure value.
    VideoCapture capture(handle);
    return capture ? capture->ShowFilterPropertyPages(owner) : 0;
} VUV_EXPORT_CATCH(0)

int QVS_ShowVideoCapturePinPropertyDialog(void* handle, HWND owner) try {
    VideoCapture capture(handle);
    return capture ? capture->ShowPinPropertyPages(owner) : 0;
} VUV_EXPORT_CATCH(0)

void* QVS_OpenVideoCapturePropertyHandle(void* handle) try {
    VideoCapture capture(handle);
    // The property handle is not in the registry; it is ended with QVP_ClosePropertyHandle, as
    // QVS_GetVideoCaptureInfoEx does.
    return capture ? QVP_OpenPropertyHandle(capture->CaptureFilter(), capture->DevicePath()) : nullptr;
} VUV_EXPORT_CATCH(nullptr)

int QVS_QueryInterface(void* handle, REFIID iid, void** out) try {
    VideoCapture capture(handle);
    return capture && out ? capture->FindGraphInterface(iid, out) : 0;
} VUV_EXPORT_CATCH(0)

int QVS_TestVideoCaptureFormat(void* handle, _QV_COLOR_FORMAT format, int width, int height, int frameDuration) try {
    VideoCapture capture(handle);
    if (!capture) return 0;
    // Filled by position: width and height come before the format, unlike in the parameter list.
    const _VIDEO_FORMAT f{DWORD(width), DWORD(height), DWORD(format), DWORD(frameDuration)};
    // A result of 0 or more counts as accepted, so 0 becomes 1 and -1 becomes 0.
    return capture->TestFormat(&f) >= 0 ? 1 : 0;
} VUV_EXPORT_CATCH(0)

int QVS_SetVideoCaptureFormat(void* handle, _QV_COLOR_FORMAT format, int width, int height, int frameDuration) try {
    VideoCapture capture(handle);
    if (!capture || frameDuration <= 0) return 0;
    return capture->SetVideoFormat(format, width, height, frameDuration);
} VUV_EXPORT_CATCH(0)

int QVS_GetVideoCaptureFormat(void* handle, _QV_COLOR_FORMAT* format, int* width, int* height, int* frameDuration) try {
    VideoCapture capture(handle);
    if (!capture) return 0;
    _VIDEO_FORMAT f;
    // The outputs are written only after this succeeds, and each may be NULL when the caller does
    // not need it.
    if (!capture->GetCurrentFormat(&f)) return 0;
    if (format) *format = _QV_COLOR_FORMAT(f.colorFormat);
    if (width) *width = int(f.width);
    if (height) *height = int(f.height);
    if (frameDuration) *frameDuration = int(f.frameDuration);
    return 1;
} VUV_EXPORT_CATCH(0)

int QVS_SetVideoCaptureBuffering(void* handle, BOOL buffering) try {
    VideoCapture capture(handle);
    if (!capture) return 0;
    capture->SetBuffering(buffering);
    // Says only that the handle was live.
    return 1;
} VUV_EXPORT_CATCH(0)

int QVS_GetVideoCaptureAMPValue(void* handle, LONG property, _VIDEO_CAPTURE_AMP_VALUE* value) try {
    VideoCapture capture(handle);
    return capture ? capture->GetProcAmpValue(property, value) : 0;
} VUV_EXPORT_CATCH(0)

int QVS_SetVideoCaptureAMPValue(void* handle, LONG property, LONG value, LONG flags) try {
    VideoCapture capture(handle);
    return capture ? capture->SetProcAmpValue(property, value, flags) : 0;
} VUV_EXPORT_CATCH(0)

int QVS_SetVideoCaptureCallback(void* handle, VIDEO_CAPTURE_CALLBACK callback, void* context) try {
    VideoCapture capture(handle);
    return capture ? capture->SetCallback(callback, context) : 0;
} VUV_EXPORT_CATCH(0)

int QVS_SetVideoCaptureCallbackEx(void* handle, VIDEO_CAPTURE_CALLBACK_EX callback, void* context, BOOL direct) try {
    VideoCapture capture(handle);
    return capture ? capture->SetCallbackEx(callback, context, direct) : 0;
} VUV_EXPORT_CATCH(0)

int QVS_StartVideoCapture(void* handle) try {
    VideoCapture capture(handle);
    return capture ? capture->Start(TRUE) : 0;
} VUV_EXPORT_CATCH(0)

int QVS_StopVideoCapture(void* handle) try {
    VideoCapture capture(handle);
    if (!capture) return 0;
    // On a callback thread the stop is refused, and the 0 returned below tells the callback to ask
    // from another thread.
    capture->Stop();
    return capture->OnCallbackThread() ? 0 : 1;  // refused there
} VUV_EXPORT_CATCH(0)

int QVS_IsVideoCaptureStarted(void* handle) try {
    VideoCapture capture(handle);
    // 0 stands for a dead handle as well as for a capture that is not started.
    return capture ? capture->IsStarted() : 0;
} VUV_EXPORT_CATCH(0)
