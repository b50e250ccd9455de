// The exported audio device list functions: WASAPI capture endpoints,
// DirectSound capture devices and DirectSound playback devices.
#include "VuvAudio.h"
#include "audio/audio_device_list.h"
#include "audio/direct_sound_enum.h"
#include "core/export_guard.h"
#include "core/library_state.h"

namespace {

// Gives NULL for an index outside the list, so the callers need a single test. With three
// endpoints, 0 to 2 give an entry, while 3 and -1 give NULL.
const _AUDIO_ENDPOINT_ENTRY* Endpoint(int index) {
    const auto& list = EndpointList();
    return index >= 0 && size_t(index) < list.size() ? list[size_t(index)] : nullptr;
}

// A missing list and a missing entry both come out as NULL. The index goes to GetEntry as it is.
const _DSOUND_DEVICE_ENTRY* DSoundEntry(const CDirectSoundEnum* list, int index) {
    return list ? list->GetEntry(index) : nullptr;
}

}  // namespace

// The count comes from the same EndpointList() that Endpoint() indexes, so valid indexes run from
// 0 to the count less one.
int QVS_GetAudioCaptureCount(void) try { return int(EndpointList().size()); } VUV_EXPORT_CATCH(0)

int QVS_GetAudioCaptureInfo(int index, _AUDIO_DEVICE_INFO* info) try {
    const _AUDIO_ENDPOINT_ENTRY* e = Endpoint(index);
    // Both tests come before the first write, so a call that gives 0 leaves the caller's structure
    // untouched.
    if (!e || !info) return 0;
    // Only the name is filled in; the path and the guid keep what the caller had there.
    CopyDeviceString(info->name, 256, e->friendlyName);
    return 1;
} VUV_EXPORT_CATCH(0)

int QVS_GetAudioCaptureInfoEx(int index, _AUDIO_DEVICE_INFO* info) try {
    const _AUDIO_ENDPOINT_ENTRY* e = Endpoint(index);
    if (!e || !info) return 0;
    CopyDeviceString(info->name, 256, e->friendlyName);
    // This is the endpoint path, the kind of string QVS_OpenAudioCaptureEx takes. The guid stays
    // unset, as this family doesn't open by it.
    CopyDeviceString(info->path, 256, e->path);
    return 1;
} VUV_EXPORT_CATCH(0)

int QVS_GetAudioCaptureCount3(void) try {
    const CDirectSoundEnum* list = DSoundCaptureDeviceList();
    // A list that could not be had counts as no devices; the caller can't tell the two apart.
    return list ? list->GetCount() : 0;
} VUV_EXPORT_CATCH(0)

int QVS_GetAudioCaptureInfo3(int index, _AUDIO_DEVICE_INFO* info) try {
    const _DSOUND_DEVICE_ENTRY* e = DSoundEntry(DSoundCaptureDeviceList(), index);
    if (!e || !info) return 0;
    CopyDeviceString(info->name, 256, e->description);  // a device without description: empty
    // This guid is what QVS_OpenAudioCapture3 takes to choose the device. The path is left as it
    // was.
    info->guid = e->guid;
    return 1;
} VUV_EXPORT_CATCH(0)

int QVS_GetDSoundRendererCount(void) try {
    const CDirectSoundEnum* list = DSoundRendererDeviceList();
    return list ? list->GetCount() : 0;
} VUV_EXPORT_CATCH(0)

int QVS_GetDSoundRendererInfo(int index, _AUDIO_DEVICE_INFO* info) try {
    const _DSOUND_DEVICE_ENTRY* e = DSoundEntry(DSoundRendererDeviceList(), index);
    if (!e || !info) return 0;
    CopyDeviceString(info->name, 256, e->description);
    CopyDeviceString(info->path, 256, e->interfacePath);
    // Playback devices fill all three fields: name, path and guid.
    info->guid = e->guid;
    return 1;
} VUV_EXPORT_CATCH(0)
