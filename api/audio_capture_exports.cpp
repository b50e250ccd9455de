// The exported audio capture functions: the WASAPI family on a
// CAudioCaptureEx handle and the DirectSound family (names ending in 3) on a
// CDSoundCaptureEx handle. Handles are the objects themselves, recorded in
// the handle registry; a handle that is not a live one of the family does
// nothing and gives 0.
#include <memory>
#include <new>

#include "VuvAudio.h"
#include "api/handle_families.h"
#include "audio/audio_capture_ex.h"
#include "audio/dsound_capture_ex.h"
#include "core/export_guard.h"

namespace {

using Wasapi = HandleRef<CAudioCaptureEx>;
using DSound = HandleRef<CDSoundCaptureEx>;

}  // namespace

// ---- WASAPI family ----

void* QVS_OpenAudioCapture(void) { return nullptr; }  // the family opens by endpoint path

// The handle given back is the address of the object itself, so later calls find it by looking
// that pointer up in the registry. Registration comes last: no other call can reach the capture
// until it is open.
void* QVS_OpenAudioCaptureEx(const WCHAR* path) try {
    if (!path) return nullptr;
    // Held until it is a handle: a failure (or an exception) on the way deletes it.
    std::unique_ptr<CAudioCaptureEx> capture(new (std::nothrow) CAudioCaptureEx());
    // The tests run left to right and stop at the first failure. Add also refuses an address that
    // is already recorded, or an entry it has no memory for. In each of these cases the unique_ptr
    // still owns the object and deletes it on return.
    if (!capture || !capture->Open(path) || !CHandleRegistry::Add(capture.get())) return nullptr;
    // From here the registry's close owns the object's end: CloseWasapiCapture deletes it, so the
    // unique_ptr has to let go without deleting.
    return capture.release();
} VUV_EXPORT_CATCH(nullptr)

void CloseWasapiCapture(void* object) {
    // The registry calls this once per object, after the last use has ended and the entry is
    // erased, and without holding its lock. The cast fits because only handles of the
    // CAudioCaptureEx family lead here.
    auto* capture = static_cast<CAudioCaptureEx*>(object);
    // Close runs while the object is still whole; the destructor comes after it.
    capture->Close();
    delete capture;
}

// The registry asks this twice. A close called on one of the capture's own threads is refused,
// because it would wait for the very thread it runs on. When the last use of an already closed
// handle ends on such a thread, the close moves to a new thread.
bool OnWasapiCaptureThread(void* object) { return static_cast<CAudioCaptureEx*>(object)->OnOwnThread(); }

// The function's name goes along for the report of a refused close. The result is dropped, so the
// caller doesn't learn of a refusal or a dead handle. A close made inside another call on the same
// handle and thread is put off until that call ends.
void QVS_CloseAudioCapture(void* handle) try { CHandleRegistry::Close<CAudioCaptureEx>(handle, __func__); } VUV_EXPORT_CATCH()

int QVS_SetAudioCaptureFormat(void* handle, DWORD rate, DWORD channels, DWORD framesPerBlock) try {
    // The reference counts as a use until the function returns. A close on another thread marks
    // the handle dead at once, but waits for this use to end before it deletes the object.
    Wasapi capture(handle);
    // A 0 can come from a dead handle or from SetOutputFormat itself. Only the dead handle writes
    // a line to the debugger output, and a NULL handle gives 0 without one.
    return capture ? capture->SetOutputFormat(rate, channels, framesPerBlock) : 0;
} VUV_EXPORT_CATCH(0)

int QVS_SetAudioCaptureCallback(void* handle, AUDIO_DATA_CALLBACK callback, void* context) try {
    Wasapi capture(handle);
    if (!capture) return 0;
    // The setter gives no result to pass on, so the 1 below says only that the handle was live.
    capture->SetCallback(callback, context);
    return 1;
} VUV_EXPORT_CATCH(0)

int QVS_SetAudioCaptureCallbackEx(void* handle, AUDIO_DATA_CALLBACK_EX callback, void* context) try {
    Wasapi capture(handle);
    if (!capture) return 0;
    capture->SetCallbackEx(callback, context);
    return 1;
} VUV_EXPORT_CATCH(0)

int QVS_StartAudioCapture(void* handle) try {
    Wasapi capture(handle);
    return capture ? capture->Start() : 0;
} VUV_EXPORT_CATCH(0)

int QVS_StopAudioCapture(void* handle) try {
    Wasapi capture(handle);
    // Stop's own result goes back to the caller, unlike in QVS_StopAudioCapture3, which works out
    // its result afterwards.
    return capture ? capture->Stop() : 0;
} VUV_EXPORT_CATCH(0)

int QVS_SetAudioWaveFileOutput(void* handle, const WCHAR* path) try {
    Wasapi capture(handle);
    return capture ? capture->SetWaveFileOutput(path) : 0;
} VUV_EXPORT_CATCH(0)

int QVS_SetAudioMonitorEx(void* handle, BOOL on, const GUID* device) try {
    Wasapi capture(handle);
    if (!capture) return 0;
    // Any nonzero value starts the monitor. The device matters only then; a stop ignores it.
    if (on)
        capture->StartMonitor(device);  // 1 whatever the monitor's result
    else
        capture->StopMonitor();
    return 1;
} VUV_EXPORT_CATCH(0)

int QVS_SetAudioMonitor(void* handle, BOOL on) try { return QVS_SetAudioMonitorEx(handle, on, nullptr); } VUV_EXPORT_CATCH(0)

int QVS_SetAudioMeterCallback(void* handle, AUDIO_METER_CALLBACK callback, void* context) try {
    Wasapi capture(handle);
    if (!capture) return 0;
    capture->SetMeterCallback(callback, context);
    return 1;
} VUV_EXPORT_CATCH(0)

int QVS_SetAudioMeterCallbackEx(void* handle, AUDIO_METER_CALLBACK_EX callback, void* context) try {
    Wasapi capture(handle);
    if (!capture) return 0;
    capture->SetMeterCallbackEx(callback, context);
    return 1;
} VUV_EXPORT_CATCH(0)

int QVS_OpenAudioAACEncoder(void* handle, const _AAC_ENCODER_PARAM* param, AUDIO_DATA_CALLBACK callback,
                            void* context) try {
    Wasapi capture(handle);
    // The callback given here goes in with the encoder's settings, while
    // QVS_SetAudioAACEncoderCallback installs one of another type through a separate call.
    return capture ? capture->OpenAACEncoder(param, callback, context) : 0;
} VUV_EXPORT_CATCH(0)

int QVS_SetAudioAACEncoderCallback(void* handle, AAC_ENCODER_CALLBACK callback, void* context) try {
    Wasapi capture(handle);
    if (!capture) return 0;
    capture->SetAACCallbackEx(callback, context);
    return 1;
} VUV_EXPORT_CATCH(0)

void QVS_CloseAudioAACEncoder(void* handle) try {
    // A reference declared in the condition lives to the end of the if statement, so it covers the
    // call. A condition allows no parentheses for the initializer, hence the braces.
    if (Wasapi capture{handle}) capture->CloseAACEncoder();
} VUV_EXPORT_CATCH()

// ---- DirectSound family ----

void* QVS_OpenAudioCapture3(const GUID* device) try {
    // As in the WASAPI family, the object stays owned here until it is registered. This step only
    // picks the device; the format and the blocks come later, through QVS_SetAudioCaptureFormat3.
    std::unique_ptr<CDSoundCaptureEx> capture(new (std::nothrow) CDSoundCaptureEx());
    if (!capture || !capture->OpenDevice(device) || !CHandleRegistry::Add(capture.get())) return nullptr;
    return capture.release();
} VUV_EXPORT_CATCH(nullptr)

void CloseDSoundCapture(void* object) {
    // This runs under the same terms as CloseWasapiCapture: once, with no use left and outside the
    // registry's lock.
    auto* capture = static_cast<CDSoundCaptureEx*>(object);
    capture->Stop();
    capture->Close();
    delete capture;  // releases the DirectSound capture object once
}

// This is the same test as for the WASAPI family, and the registry uses it in the same two places:
// before a close and after the last use.
bool OnDSoundCaptureThread(void* object) { return static_cast<CDSoundCaptureEx*>(object)->OnOwnThread(); }

void QVS_CloseAudioCapture3(void* handle) try { CHandleRegistry::Close<CDSoundCaptureEx>(handle, __func__); } VUV_EXPORT_CATCH()

int QVS_SetAudioCaptureFormat3(void* handle, DWORD rate, DWORD channels, DWORD samplesPerBlock,
                               int blockCount) try {
    DSound capture(handle);
    if (!capture) return 0;
    return capture->Open(rate, channels, samplesPerBlock, blockCount);  // closes first; blocks clamped to 8..64
} VUV_EXPORT_CATCH(0)

int QVS_SetAudioCaptureCallback3(void* handle, AUDIO_DATA_CALLBACK callback, void* context) try {
    DSound capture(handle);
    if (!capture) return 0;
    capture->SetDataCallback(callback, context);
    return 1;
} VUV_EXPORT_CATCH(0)

int QVS_StartAudioCapture3(void* handle) try {
    DSound capture(handle);
    return capture ? capture->Start() : 0;
} VUV_EXPORT_CATCH(0)

int QVS_StopAudioCapture3(void* handle) try {
    DSound capture(handle);
    if (!capture) return 0;
    capture->Stop();
    // Stop has no result used here, so the thread decides it: a call from one of the capture's own
    // threads, such as from inside a callback there, gives 0, and any other gives 1. The 1 doesn't
    // tell whether the capture was running.
    return capture->OnOwnThread() ? 0 : 1;  // refused there
} VUV_EXPORT_CATCH(0)

int QVS_SetAudioWaveFileOutput3(void* handle, const WCHAR* path) try {
    DSound capture(handle);
    return capture ? capture->SetWaveFileOutput(path) : 0;
} VUV_EXPORT_CATCH(0)

int QVS_SetAudioMonitor3Ex(void* handle, BOOL on, const GUID* device) try {
    DSound capture(handle);
    if (!capture) return 0;
    // As with QVS_SetAudioMonitorEx, the monitor's own result is not passed on; 1 means that the
    // handle was live.
    if (on)
        capture->StartMonitor(device);
    else
        capture->StopMonitor();
    return 1;
} VUV_EXPORT_CATCH(0)

int QVS_SetAudioMonitor3(void* handle, BOOL on) try { return QVS_SetAudioMonitor3Ex(handle, on, nullptr); } VUV_EXPORT_CATCH(0)

int QVS_SetAudioMeterCallback3(void* handle, AUDIO_METER_CALLBACK callback, void* context) try {
    DSound capture(handle);
    if (!capture) return 0;
    capture->SetMeterCallback(callback, context);
    return 1;
} VUV_EXPORT_CATCH(0)

int QVS_SetAudioMeterCallbackEx3(void* handle, AUDIO_METER_CALLBACK_EX callback, void* context) try {
    DSound capture(handle);
    if (!capture) return 0;
    capture->SetMeterCallbackEx(callback, context);
    return 1;
} VUV_EXPORT_CATCH(0)

int QVS_OpenAudioAACEncoder3(void* handle, const void* /*unused*/, AUDIO_DATA_CALLBACK callback,
                             void* context) try {
    DSound capture(handle);
    // The second argument has no name and is never read, so whatever a caller passes there changes
    // nothing.
    return capture ? capture->OpenAACEncoder(callback, context) : 0;  // fixed settings
} VUV_EXPORT_CATCH(0)

int QVS_SetAudioAACEncoderCallback3(void* handle, AAC_ENCODER_CALLBACK callback, void* context) try {
    DSound capture(handle);
    if (!capture) return 0;
    capture->SetAACCallbackEx(callback, context);
    return 1;
} VUV_EXPORT_CATCH(0)

void QVS_CloseAudioAACEncoder3(void* handle) try {
    if (DSound capture{handle}) capture->CloseAACEncoder();
} VUV_EXPORT_CATCH()
