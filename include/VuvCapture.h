/* Video devices and video capture. */
#ifndef VUV_CAPTURE_H
#define VUV_CAPTURE_H

#include "VuvDefs.h"
#include "VuvCore.h"
#include "VuvEncode.h"

/* ---- Video devices ---------------------------------------------------------- */

/* One video input device: strings are cut to 255 characters and terminated. */
typedef struct _VIDEO_CAPTURE_INFO {
    DWORD model;           /* device model number from the device path; 0 = none */
    DWORD deviceType;      /* device type reported by the companion library; 0 = none */
    WCHAR name[256];       /* friendly name */
    WCHAR devicePath[256]; /* device path, as QVS_OpenVideoCapture takes it */
} _VIDEO_CAPTURE_INFO;
VUV_STATIC_ASSERT(sizeof(_VIDEO_CAPTURE_INFO) == 1032, video_capture_info_size);

/* The record above followed by the ranges of the device's capabilities. */
typedef struct _VIDEO_CAPTURE_INFO_EX {
    DWORD model;
    DWORD deviceType;
    WCHAR name[256];
    WCHAR devicePath[256];
    DWORD minWidth;
    DWORD maxWidth;
    DWORD widthGranularity;
    DWORD minHeight;
    DWORD maxHeight;
    DWORD heightGranularity;
    DWORD minFrameDuration; /* 100 ns */
    DWORD maxFrameDuration; /* 100 ns */
    DWORD colorFormatMask;  /* bit (1 << f) for each _QV_COLOR_FORMAT f offered; bit 0: another format */
} _VIDEO_CAPTURE_INFO_EX;
VUV_STATIC_ASSERT(sizeof(_VIDEO_CAPTURE_INFO_EX) == 1068, video_capture_info_ex_size);

/* Number of video input devices in the list QVS_Initialize or
 * QVS_RefreshDevices built; 0 when there is no list. */
VUV_EXPORT int QVS_GetVideoCaptureCount(void);
/* 1 and the record filled; 0 (nothing written) for an index outside the list
 * or a NULL record. */
VUV_EXPORT int QVS_GetVideoCaptureInfo(int index, _VIDEO_CAPTURE_INFO* info);

#ifdef __cplusplus
/* A list of video input devices of the caller's own, taken when it is created
 * and never refreshed. */
class IDShowCaptureEnumModule {
public:
    virtual void Destroy() = 0;
    virtual int GetCount() = 0;
    /* Device path or friendly name i; NULL outside the list. The friendly name
     * may also be NULL when the device gives none. */
    virtual const WCHAR* GetDevicePath(int i) = 0;
    virtual const WCHAR* GetDeviceName(int i) = 0;

    /* 1 and out set, or 0 with out unchanged. */
    static VUV_API int Create(IDShowCaptureEnumModule*& out);

protected:
    virtual ~IDShowCaptureEnumModule() {}
};
#endif
/* ---- end of video devices ---------------------------------------------------- */

/* ---- Video capture ------------------------------------------------------------ */

/* One frame of a capture, on the thread that delivers it (the capture's
 * pacing thread; the device's streaming thread for a direct callback), with
 * the capture's lock held. The frame's length follows from the format the
 * caller set; the frame is lent for the call. time: 100 ns since the library
 * time origin. Results are ignored.
 * A callback returns soon and never stops, closes or destroys the capture,
 * its encoders or its recordings (a stop waits for the thread the callback
 * runs on); on the same capture it may force a key frame, request a snapshot
 * and set callbacks. It leaves other library objects alone: two objects
 * calling into each other from their threads can deadlock. */
typedef int (*VIDEO_CAPTURE_CALLBACK)(const BYTE* frame, int stride, void* context);
typedef int (*VIDEO_CAPTURE_CALLBACK_EX)(const BYTE* frame, int stride, void* context, LONGLONG time);

/* A video processing amplifier property: its range and its value. */
typedef struct _VIDEO_CAPTURE_AMP_VALUE {
    LONG min;
    LONG max;
    LONG step;
    LONG defaultValue;
    LONG flags;
    LONG value;
} _VIDEO_CAPTURE_AMP_VALUE;
VUV_STATIC_ASSERT(sizeof(_VIDEO_CAPTURE_AMP_VALUE) == 24, video_capture_amp_value_size);

/* A DirectShow sound device of the same hardware as a video device; valid
 * only during the callback. */
typedef struct _RELATED_AUDIO_DEVICE_INFO {
    DWORD isCapture;     /* 1: capture device; 0: playback device */
    DWORD waveDeviceId;
    GUID deviceGuid;
    const WCHAR* description;
    const WCHAR* interfacePath;
} _RELATED_AUDIO_DEVICE_INFO;
VUV_STATIC_ASSERT(sizeof(_RELATED_AUDIO_DEVICE_INFO) == 40, related_audio_device_info_size);
typedef int (*RELATED_AUDIO_DEVICE_CALLBACK)(const _RELATED_AUDIO_DEVICE_INFO* info, void* context);

/* 1 and the record filled (the device is opened for its type and ranges); 0,
 * nothing written, for an index outside the list or a NULL record. */
VUV_EXPORT int QVS_GetVideoCaptureInfoEx(int index, _VIDEO_CAPTURE_INFO_EX* info);
/* Calls back, on this thread, for every DirectSound device whose interface
 * path starts with the video path's device instance ("\\...#"). */
VUV_EXPORT int QVS_EnumRelatedAudioDevice(const WCHAR* videoPath, RELATED_AUDIO_DEVICE_CALLBACK callback,
                                          void* context);

/* A capture handle is the capture object; a handle that is not a live video
 * capture gives 0 (see Handles in VuvCore.h). Open, set the format, set a
 * callback, start; stop before close. Start, stop and close
 * may be called from several threads at once (one runs after the other);
 * set format is serialised by the caller.
 * The frame callbacks, and the encoded-data callbacks of the capture's H.264
 * encoders, run on the capture's own threads (the pacing thread, or the
 * device's thread with direct delivery), which stop and close wait for:
 * called from inside those callbacks, QVS_StartVideoCapture and
 * QVS_StopVideoCapture return 0 at once and QVS_CloseVideoCapture returns,
 * each doing nothing but saying so on the debugger output. */
VUV_EXPORT void* QVS_OpenVideoCapture(const WCHAR* devicePath);
VUV_EXPORT void QVS_CloseVideoCapture(void* capture);
VUV_EXPORT int QVS_ShowVideoCapturePropertyDialog(void* capture, HWND owner);
VUV_EXPORT int QVS_ShowVideoCapturePinPropertyDialog(void* capture, HWND owner);
/* The companion library's property handle of the device; the caller closes it
 * with QVP_ClosePropertyHandle. */
VUV_EXPORT void* QVS_OpenVideoCapturePropertyHandle(void* capture);
VUV_EXPORT int QVS_QueryInterface(void* capture, REFIID iid, void** out);
VUV_EXPORT int QVS_TestVideoCaptureFormat(void* capture, _QV_COLOR_FORMAT format, int width, int height,
                                          int frameDuration);
/* frameDuration in 100 ns; 0 or less is refused. */
VUV_EXPORT int QVS_SetVideoCaptureFormat(void* capture, _QV_COLOR_FORMAT format, int width, int height,
                                         int frameDuration);
VUV_EXPORT int QVS_GetVideoCaptureFormat(void* capture, _QV_COLOR_FORMAT* format, int* width, int* height,
                                         int* frameDuration);
/* 1 (default): a late device repeats its last frame; 0: nothing is delivered. */
VUV_EXPORT int QVS_SetVideoCaptureBuffering(void* capture, BOOL buffering);
VUV_EXPORT int QVS_GetVideoCaptureAMPValue(void* capture, LONG property, _VIDEO_CAPTURE_AMP_VALUE* value);
VUV_EXPORT int QVS_SetVideoCaptureAMPValue(void* capture, LONG property, LONG value, LONG flags);
VUV_EXPORT int QVS_SetVideoCaptureCallback(void* capture, VIDEO_CAPTURE_CALLBACK callback, void* context);
/* direct: frames come on the device's thread, unpaced. */
VUV_EXPORT int QVS_SetVideoCaptureCallbackEx(void* capture, VIDEO_CAPTURE_CALLBACK_EX callback, void* context,
                                             BOOL direct);
/* Start without a format set fails, and so does a start while a frame taken
 * with the capture's LockFrame (IVoIPSourceEx) across the last stop has not
 * been given back (it says so on the debugger output). */
VUV_EXPORT int QVS_StartVideoCapture(void* capture);
VUV_EXPORT int QVS_StopVideoCapture(void* capture);
VUV_EXPORT int QVS_IsVideoCaptureStarted(void* capture);

#ifdef __cplusplus
/* A capture that pushes every frame, paced, into an IVoIPSink with its
 * _VIDEO_FRAME_INFO. */
class IDShowCaptureModule {
public:
    virtual void Destroy() = 0;
    virtual int Open(const WCHAR* devicePath) = 0;
    virtual int ShowPropertyDialog(HWND owner) = 0;
    virtual int TestFormat(_QV_COLOR_FORMAT format, int width, int height, int frameDuration) = 0;
    virtual int SetFormat(_QV_COLOR_FORMAT format, int width, int height, int frameDuration) = 0;
    /* The pin's current format; NULL pointers are skipped. */
    virtual int GetFormat(_QV_COLOR_FORMAT* format, int* width, int* height, int* frameDuration) = 0;
    /* Resets the counters, then starts. */
    virtual int Start() = 0;
    virtual void Stop() = 0;
    virtual int GetStatistics(UINT* frames, UINT* bytes) = 0;
    virtual void SetSink(IVoIPSink* sink) = 0;
    virtual int SetBuffering(BOOL buffering) = 0;

    /* 1 and out set (no device opened yet), or 0 with out unchanged. */
    static VUV_API int Create(IDShowCaptureModule*& out);

protected:
    virtual ~IDShowCaptureModule() {}
};
#endif
/* ---- end of video capture ----------------------------------------------------- */

/* ---- Video snapshots and H.264 encoder slots ---------------------------------- */

/* Writes the next frame of a running capture to a picture file: JPEG of the
 * given quality (1 to 100) when the name ends in ".jpg", else 24-bit BMP.
 * 0 while an earlier request of the same capture is still being written, and
 * for a format the writer cannot take.
 * The call returns at once; a worker thread writes the file afterwards. The
 * file is there once it is whole: a JPEG file ends with the bytes FF D9, a
 * BMP file holds 54 + ((3 * width + 3) & ~3) * height bytes. Closing the
 * capture before the picture was taken drops it. */
VUV_EXPORT int QVS_VideoCaptureCreateSnapShot(void* capture, const WCHAR* fileName, int quality);
/* The same for `count` pictures named by a pattern with one integer
 * conversion ("shot%03d.jpg"), numbered 0, 1, 2, ... */
VUV_EXPORT int QVS_VideoCaptureCreateSnapShotEx(void* capture, const WCHAR* namePattern, int count, int quality);

/* One H.264 access unit of an encoder slot (Annex B, 4-byte start codes), on
 * the thread that delivers the capture's frames, with the capture's lock
 * held, under the rules of the frame callbacks; infoBytes is 32. Results are
 * ignored. */
typedef int (*H264_ENCODER_CALLBACK)(const BYTE* data, DWORD bytes, const _ENCODED_FRAME_INFO* info, DWORD infoBytes,
                                     void* context);

/* 1 when a hardware H.264 encoder session can be opened. */
VUV_EXPORT int QVS_IsSupportH264HD(void);
/* Opens encoder slot 0 to 3 of a capture (replacing an encoder already open
 * there): the capture's frames are encoded and every access unit goes to the
 * callback. The capture's format must be set and be NV12, I420, YUY2 or
 * RGB32, and the parameters' picture size must be the capture's; the frame
 * duration must be positive. 1 when the encoder is open. */
VUV_EXPORT int QVS_OpenVideoH264Encoder(void* capture, int slot, const _H264_ENCODER_PARAM* param,
                                        H264_ENCODER_CALLBACK callback, void* context);
/* The next frame the slot encodes becomes an IDR picture; 0 when the slot is
 * not open. Safe from any thread. */
VUV_EXPORT int QVS_H264EncoderForceKeyFrame(void* capture, int slot);
/* Closes the slot's encoder; units it still holds are dropped. */
VUV_EXPORT void QVS_CloseVideoH264Encoder(void* capture, int slot);

/* Older H.264 entry points: they read no argument and do nothing; each
 * returns 0 (NULL for the two create functions). */
#ifdef __cplusplus
#define VUV_UNUSED_ARGS ...
#else
#define VUV_UNUSED_ARGS
#endif
VUV_EXPORT int QVS_IsSupportH264(VUV_UNUSED_ARGS);
VUV_EXPORT void* QVS_CreateH264Encoder(VUV_UNUSED_ARGS);
VUV_EXPORT void* QVS_CreateH264EncoderEx(VUV_UNUSED_ARGS);
VUV_EXPORT void QVS_DestroyH264Encoder(VUV_UNUSED_ARGS);
VUV_EXPORT int QVS_SetH264EncoderCallback(VUV_UNUSED_ARGS);
VUV_EXPORT int QVS_H264EncoderGetExtraData(VUV_UNUSED_ARGS);
VUV_EXPORT int QVS_SetVideoCaptureEncoderOutput(VUV_UNUSED_ARGS);
#undef VUV_UNUSED_ARGS
/* ---- end of video snapshots and H.264 encoder slots --------------------------- */

#endif
