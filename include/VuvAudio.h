/* Audio devices, audio capture and audio processing modules. */
#ifndef VUV_AUDIO_H
#define VUV_AUDIO_H

#include "VuvDefs.h"
#include "VuvCore.h"
#include "VuvEncode.h"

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

/* ---- WASAPI audio capture -------------------------------------------------------- */

/* PCM blocks (on the capture thread: the WASAPI capture thread or the
 * DirectSound capture thread) and AAC frames (on the capture's wave-mixer
 * thread; the last ones of a run on the thread that stops it), with the
 * capture's lock held and the data lent for the call. The
 * rules of the video frame callbacks hold: return soon, never stop or close
 * the capture from it, leave other library objects alone. */
typedef void(CALLBACK* AUDIO_DATA_CALLBACK)(const BYTE* data, DWORD bytes, void* context);
/* Levels, on the capture thread as a block raises them (capture lock held)
 * or on the meter's 50 ms timer thread as they fall. Overall level 0..100. */
typedef void(CALLBACK* AUDIO_METER_CALLBACK)(short level, void* context);
/* Left and right levels 0..100. */
typedef void(CALLBACK* AUDIO_METER_CALLBACK_EX)(short left, short right, void* context);
/* AAC frames with their time record (infoBytes is 32). */
typedef void(CALLBACK* AAC_ENCODER_CALLBACK)(const BYTE* data, DWORD bytes, const _ENCODED_FRAME_INFO* info,
                                             DWORD infoBytes, void* context);

/* Settings of a capture's AAC encoder. */
typedef struct _AAC_ENCODER_PARAM {
    DWORD objectType;   /* 2: AAC LC */
    DWORD bitRate;      /* bit/s for all channels */
    DWORD quality;      /* the codec's quantiser quality */
    DWORD outputFormat; /* 0 raw frames, 1 ADTS */
} _AAC_ENCODER_PARAM;
VUV_STATIC_ASSERT(sizeof(_AAC_ENCODER_PARAM) == 16, aac_encoder_param_size);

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

/* ---- Audio capture functions --------------------------------------------------- */

/* The handle is a WASAPI capture (QVS_OpenAudioCaptureEx) or a DirectSound
 * capture (QVS_OpenAudioCapture3, the functions ending in 3). A handle that
 * is not a live capture of the function's family does nothing and gives 0
 * (see Handles in VuvCore.h).
 * Threads: the PCM callbacks run on the capture thread and the AAC callbacks
 * on the capture's mixer thread, both of which stop and close wait for; so
 * called from inside those callbacks, start, stop and the DirectSound format
 * return 0 at once and close returns, each doing nothing but saying so on
 * the debugger output. Start, stop and close may be called from several
 * threads at once (one runs after the other).
 * The meter callbacks run on the meter's timer thread (or on the capture
 * thread when a block changes the level), without any lock of the library:
 * they may call any function, their own capture's stop and close included.
 * Stop and close never wait for a meter callback running on the timer
 * thread; one may still run when they return, and it is the last. */

/* Always NULL: WASAPI captures open by endpoint path. */
VUV_EXPORT void* QVS_OpenAudioCapture(void);
/* The path from QVS_GetAudioCaptureInfoEx; NULL on failure. */
VUV_EXPORT void* QVS_OpenAudioCaptureEx(const WCHAR* path);
VUV_EXPORT void QVS_CloseAudioCapture(void* handle);
/* The format of the extended callback's blocks (and of an AAC encoder opened
 * afterwards); one other than the device's goes through a converter into
 * blocks of framesPerBlock frames. Called from the converted-block callback,
 * the converter it runs in goes once the captured block is delivered (what it
 * still gives goes nowhere) and the blocks that follow come in the new format. */
VUV_EXPORT int QVS_SetAudioCaptureFormat(void* handle, DWORD rate, DWORD channels, DWORD framesPerBlock);
VUV_EXPORT int QVS_SetAudioCaptureCallback(void* handle, AUDIO_DATA_CALLBACK callback, void* context);
VUV_EXPORT int QVS_SetAudioCaptureCallbackEx(void* handle, AUDIO_DATA_CALLBACK_EX callback,
                                             void* context);
/* Once per open: after a stop the handle is closed and opened again. */
VUV_EXPORT int QVS_StartAudioCapture(void* handle);
VUV_EXPORT int QVS_StopAudioCapture(void* handle);
/* A path starts a WAV file, NULL finishes it. */
VUV_EXPORT int QVS_SetAudioWaveFileOutput(void* handle, const WCHAR* path);
/* The monitor plays the capture on a DirectSound device (NULL: the default);
 * 1 even when it fails to start. */
VUV_EXPORT int QVS_SetAudioMonitor(void* handle, BOOL on);
VUV_EXPORT int QVS_SetAudioMonitorEx(void* handle, BOOL on, const GUID* device);
VUV_EXPORT int QVS_SetAudioMeterCallback(void* handle, AUDIO_METER_CALLBACK callback, void* context);
VUV_EXPORT int QVS_SetAudioMeterCallbackEx(void* handle, AUDIO_METER_CALLBACK_EX callback,
                                           void* context);
/* An encoder already open is replaced. The PCM callbacks may open, reopen
 * and close the encoder (this function and QVS_CloseAudioAACEncoder, and
 * their DirectSound forms) while the capture runs. The AAC callbacks may
 * close or reopen their own encoder: the encoder they run in goes once the
 * delivery of the frame is over, and the frames it still gives go nowhere. */
VUV_EXPORT int QVS_OpenAudioAACEncoder(void* handle, const _AAC_ENCODER_PARAM* param,
                                       AUDIO_DATA_CALLBACK callback, void* context);
VUV_EXPORT int QVS_SetAudioAACEncoderCallback(void* handle, AAC_ENCODER_CALLBACK callback, void* context);
VUV_EXPORT void QVS_CloseAudioAACEncoder(void* handle);

/* DirectSound: the device GUID from QVS_GetAudioCaptureInfo3 (NULL: the
 * default device). QVS_SetAudioCaptureFormat3 comes before the start; a handle
 * may be started and stopped repeatedly. */
VUV_EXPORT void* QVS_OpenAudioCapture3(const GUID* device);
VUV_EXPORT void QVS_CloseAudioCapture3(void* handle);
VUV_EXPORT int QVS_SetAudioCaptureFormat3(void* handle, DWORD rate, DWORD channels,
                                          DWORD samplesPerBlock, int blockCount);
VUV_EXPORT int QVS_SetAudioCaptureCallback3(void* handle, AUDIO_DATA_CALLBACK callback, void* context);
VUV_EXPORT int QVS_StartAudioCapture3(void* handle);
VUV_EXPORT int QVS_StopAudioCapture3(void* handle);
VUV_EXPORT int QVS_SetAudioWaveFileOutput3(void* handle, const WCHAR* path);
VUV_EXPORT int QVS_SetAudioMonitor3(void* handle, BOOL on);
VUV_EXPORT int QVS_SetAudioMonitor3Ex(void* handle, BOOL on, const GUID* device);
VUV_EXPORT int QVS_SetAudioMeterCallback3(void* handle, AUDIO_METER_CALLBACK callback, void* context);
VUV_EXPORT int QVS_SetAudioMeterCallbackEx3(void* handle, AUDIO_METER_CALLBACK_EX callback,
                                            void* context);
/* AAC LC at the capture's format, 320000 bit/s, raw frames; param is not read. */
VUV_EXPORT int QVS_OpenAudioAACEncoder3(void* handle, const void* param, AUDIO_DATA_CALLBACK callback,
                                        void* context);
VUV_EXPORT int QVS_SetAudioAACEncoderCallback3(void* handle, AAC_ENCODER_CALLBACK callback,
                                               void* context);
VUV_EXPORT void QVS_CloseAudioAACEncoder3(void* handle);

/* ---- end of audio capture functions --------------------------------------------- */

/* ---- DirectSound modules ------------------------------------------------------ */

#ifdef __cplusplus
/* The DirectSound capture (or playback) devices, listed once at creation.
 * Indices outside 0..GetCount()-1 give NULL, or -1 for the wave device id;
 * the strings and GUIDs stay valid until Destroy. The device enumerated
 * without GUID (the primary one) has the all-zero GUID. */
class IDSoundCaptureEnumModule {
public:
    virtual void Destroy() = 0;
    virtual int GetCount() = 0;
    virtual const GUID* GetGuid(int index) = 0;
    virtual const WCHAR* GetDescription(int index) = 0;
    virtual int GetWaveDeviceId(int index) = 0;
    virtual const WCHAR* GetInterfacePath(int index) = 0;

    /* 0, leaving out untouched, when no device is listed. */
    static VUV_API BOOL Create(IDSoundCaptureEnumModule*& out);

protected:
    virtual ~IDSoundCaptureEnumModule() = default;
};

class IDSoundRendererEnumModule {
public:
    virtual void Destroy() = 0;
    virtual int GetCount() = 0;
    virtual const GUID* GetGuid(int index) = 0;
    virtual const WCHAR* GetDescription(int index) = 0;
    virtual int GetWaveDeviceId(int index) = 0;
    virtual const WCHAR* GetInterfacePath(int index) = 0;

    static VUV_API BOOL Create(IDSoundRendererEnumModule*& out);

protected:
    virtual ~IDSoundRendererEnumModule() = default;
};

/* Captures 16-bit PCM from one DirectSound capture device in blocks of
 * samplesPerBlock frames (a looping buffer of 8 to 64 blocks) and pushes every
 * block to its sink on a capture thread. */
class IDSoundCaptureModule {
public:
    virtual void Destroy() = 0;
    /* Sets the format (while stopped); 1 or 0. */
    virtual int Open(UINT rate, UINT channels, UINT samplesPerBlock, int blockCount) = 0;
    /* Starts capturing and counting bytes from 0; 1 or 0. */
    virtual int Start() = 0;
    virtual void Stop() = 0;
    /* The bytes pushed to the sink since Start; returns 1. */
    virtual int GetTotalBytes(UINT* totalBytes) = 0;
    /* The sink (not owned) that receives every block; NULL for none. */
    virtual void SetSink(IVoIPSink* sink) = 0;

    /* For the capture device with that GUID (all zero: the default device). */
    static VUV_API BOOL Create(const GUID& device, IDSoundCaptureModule*& out);

protected:
    virtual ~IDSoundCaptureModule() = default;
};

/* Plays 16-bit PCM on one DirectSound playback device through a looping
 * buffer of blocks (3 to 128); each block that has been played is refilled
 * with one block pulled from the source, or with silence without one. */
class IDSoundRendererModule {
public:
    virtual void Destroy() = 0;
    virtual int Start() = 0;
    virtual void Stop() = 0;
    /* -10000 (left) to 10000 (right); 1 when the device takes it. */
    virtual int SetPan(LONG pan) = 0;
    /* Hundredths of a decibel: 0 is full, -10000 silent; 1 when the device takes it. */
    virtual int SetVolume(LONG volume) = 0;
    /* The source (not owned) pulled for every block; NULL for silence. */
    virtual void SetSource(IVoIPSource* source) = 0;

    /* For the playback device with that GUID (all zero: the default device). */
    static VUV_API BOOL Create(const GUID& device, int rate, int channels, int samplesPerBlock, int blockCount,
                               IDSoundRendererModule*& out);

protected:
    virtual ~IDSoundRendererModule() = default;
};
#endif

/* ---- end of DirectSound modules ------------------------------------------------ */

#endif
