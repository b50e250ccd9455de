/* Audio devices, audio capture and audio processing modules. */
#ifndef VUV_AUDIO_H
#define VUV_AUDIO_H

#include "VuvDefs.h"

/* ---- Audio devices ------------------------------------------------------------ */

/* An audio device; each info function fills the fields it names. Strings are
 * cut to 255 characters and terminated. */
typedef struct _AUDIO_DEVICE_INFO {
    WCHAR name[256];
    GUID guid;
    WCHAR path[256];
} _AUDIO_DEVICE_INFO;
VUV_STATIC_ASSERT(sizeof(_AUDIO_DEVICE_INFO) == 1040, audio_device_info_size);

/* WASAPI capture endpoints: name (Info), name and path (InfoEx). */
VUV_EXPORT int QVS_GetAudioCaptureCount(void);
VUV_EXPORT int QVS_GetAudioCaptureInfo(int index, _AUDIO_DEVICE_INFO* info);
VUV_EXPORT int QVS_GetAudioCaptureInfoEx(int index, _AUDIO_DEVICE_INFO* info);
/* DirectSound capture devices: name (the description) and guid. */
VUV_EXPORT int QVS_GetAudioCaptureCount3(void);
VUV_EXPORT int QVS_GetAudioCaptureInfo3(int index, _AUDIO_DEVICE_INFO* info);
/* DirectSound playback devices: name, guid and path (the interface path). */
VUV_EXPORT int QVS_GetDSoundRendererCount(void);
VUV_EXPORT int QVS_GetDSoundRendererInfo(int index, _AUDIO_DEVICE_INFO* info);
/* The info functions give 0 and write nothing for an index outside the list,
 * a list that was not built, or a NULL record. */

/* ---- end of audio devices ------------------------------------------------------ */

#endif
