// The handle families of the exported functions, one line each: the class of
// the objects behind the handles, a name for the debugger output, the
// function that closes an object, where it has threads of its own the test
// for them, and, for objects that hold handles of other families, the
// functions that drop them (see api/handle_registry.h). Each family's
// functions live beside its exported functions.
#pragma once

#include "api/handle_registry.h"

class CDShowCaptureEx;
class CAudioCaptureEx;
class CDSoundCaptureEx;
class IDDrawRendererModule;
class CAVIFile2;
class CMP4MuxerModule;
class CActiveVideoMixerModule;
class CD3DRenderer;
class CD3DRendererEx;

void CloseVideoCapture(void* object);
bool OnVideoCaptureThread(void* object);
void CloseWasapiCapture(void* object);
bool OnWasapiCaptureThread(void* object);
void CloseDSoundCapture(void* object);
bool OnDSoundCaptureThread(void* object);
void CloseVideoRenderer(void* object);
void CloseAviRecorder(void* object);
void StopAviRecorder(void* object);
void ForgetAviSource(void* recorder, void* dying, const HandleFamily& family);
void CloseMp4Muxer(void* object);
void StopMp4Muxer(void* object);
void ForgetMp4Producer(void* muxer, void* dying, const HandleFamily& family);
void CloseVideoMixer(void* object);
bool OnVideoMixerThread(void* object);
void CloseD3DRenderer(void* object);
void CloseD3DRendererEx(void* object);
void ForgetMixerSource(void* mixer, void* dying, const HandleFamily& family);

// clang-format off
template <> inline const HandleFamily kHandleFamily<CDShowCaptureEx>{"video capture", CloseVideoCapture, OnVideoCaptureThread};
template <> inline const HandleFamily kHandleFamily<CAudioCaptureEx>{"WASAPI audio capture", CloseWasapiCapture, OnWasapiCaptureThread};
template <> inline const HandleFamily kHandleFamily<CDSoundCaptureEx>{"DirectSound audio capture", CloseDSoundCapture, OnDSoundCaptureThread};
template <> inline const HandleFamily kHandleFamily<IDDrawRendererModule>{"video renderer", CloseVideoRenderer};
template <> inline const HandleFamily kHandleFamily<CAVIFile2>{"AVI muxer", CloseAviRecorder, nullptr, StopAviRecorder, ForgetAviSource};
template <> inline const HandleFamily kHandleFamily<CMP4MuxerModule>{"MP4 muxer", CloseMp4Muxer, nullptr, StopMp4Muxer, ForgetMp4Producer};
template <> inline const HandleFamily kHandleFamily<CActiveVideoMixerModule>{"video mixer", CloseVideoMixer, OnVideoMixerThread, nullptr, ForgetMixerSource};
template <> inline const HandleFamily kHandleFamily<CD3DRenderer>{"Direct3D renderer", CloseD3DRenderer};
template <> inline const HandleFamily kHandleFamily<CD3DRendererEx>{"Direct3D surface renderer", CloseD3DRendererEx};
// clang-format on
