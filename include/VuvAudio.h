/* Audio devices, audio capture and audio processing modules. */
#ifndef VUV_AUDIO_H
#define VUV_AUDIO_H

#include "VuvDefs.h"
#include "VuvCore.h"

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

/* ---- Audio processing blocks ----------------------------------------------- */

/* Converted PCM blocks with their time in 100-ns units (0 for converted blocks). */
typedef void(CALLBACK* AUDIO_DATA_CALLBACK_EX)(const BYTE* data, DWORD bytes, void* context, LONGLONG time);

#ifdef __cplusplus
/* A jitter buffer: PCM blocks pushed into its sink (with a 4-byte sequence
 * number as info, or numbered in arrival order) are pulled from its source one
 * block per call, in sequence order after an adaptive pre-roll; a missing
 * block is replaced by the last one faded by 10 dB a step, then by silence. */
class IAudioJitterBufferModule {
public:
    virtual void Destroy() = 0;
    virtual void Reset() = 0;
    virtual IVoIPSink* GetSink() = 0;
    virtual IVoIPSource* GetSource() = 0;
    virtual int SetDelayRange(int target, int minDepth, int maxDepth) = 0;
    virtual int SetDelay(int frames) = 0;
    virtual int GetBufferedCount() = 0;

    /* Blocks of samplesPerFrame x channels 16-bit samples, capacityFrames
     * slots. On failure returns 0 and leaves out untouched. */
    static VUV_API BOOL Create(int samplesPerFrame, int channels, int capacityFrames, IAudioJitterBufferModule*& out);

protected:
    ~IAudioJitterBufferModule() = default;
};
#endif

/* ---- end of audio processing blocks ------------------------------------------ */

#endif
