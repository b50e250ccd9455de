/* H.264 and AAC encoding. */
#ifndef VUV_ENCODE_H
#define VUV_ENCODE_H

#include "VuvCore.h"

/* ---- H.264 ------------------------------------------------------------- */

/* Info record of every encoded unit: an H.264 access unit or an AAC frame.
 * Times are in 90 kHz units. */
typedef struct _ENCODED_FRAME_INFO {
    DWORD keyFrame;      /* 1: an H.264 unit with an I or IDR picture; AAC frames carry 0 */
    DWORD reserved;      /* 0 */
    LONGLONG pts;        /* presentation time */
    LONGLONG dts;        /* decode time */
    ULONGLONG reserved2; /* 0 */
} _ENCODED_FRAME_INFO;
VUV_STATIC_ASSERT(sizeof(_ENCODED_FRAME_INFO) == 32, encoded_frame_info_size);

/* Settings of the H.264 encoder module. */
typedef struct _H264_ENCODER_PARAM {
    DWORD width;         /* picture width (low 16 bits used) */
    DWORD height;        /* picture height (low 16 bits used) */
    LONG frameDuration;  /* one frame in 100 ns units; must be positive */
    DWORD bitRate;       /* kbit/s */
    DWORD targetUsage;   /* 1 best quality ... 7 best speed; 0 the encoder's default */
    DWORD profile;       /* codec profile; 0 the encoder's choice */
    DWORD gopSize;       /* 0 the encoder's default */
    DWORD gopRefDist;    /* 0 the encoder's default */
    DWORD outputWidth;   /* 0: the picture width */
    DWORD outputHeight;  /* 0: the picture height */
    DWORD lowLatency;    /* non-zero: one picture in flight, no B-frames */
} _H264_ENCODER_PARAM;
VUV_STATIC_ASSERT(sizeof(_H264_ENCODER_PARAM) == 44, h264_encoder_param_size);

#ifdef __cplusplus

/* Base of the video encoder modules; it adds no operation. */
class IVideoEncoderModule {
protected:
    ~IVideoEncoderModule() = default;
};

/* H.264 encoder module: raw pictures pushed into GetSink() (each one whole
 * picture of the colour format, tightly packed) become H.264 access units
 * pushed into the sink set by SetSink, each with its _ENCODED_FRAME_INFO
 * (32 bytes). Pictures are encoded zero, one or more times so that the
 * encoder sees the nominal frame rate whatever rate they arrive at. */
class IH264EncoderModule : public IVideoEncoderModule {
public:
    /* Delivers the pending units to the sink, closes the encoder and deletes
     * the module. */
    virtual void Destroy() = 0;
    virtual int Reserved1() = 0; /* returns 0 */
    /* The SPS followed by the PPS, each with a start code; *out points into
     * the module. 0 (out untouched) when no encoder is open. */
    virtual DWORD GetExtraData(BYTE** out) = 0;
    virtual int Reserved2() = 0; /* returns 0 */
    /* The next encoded picture becomes an IDR frame. */
    virtual void ForceKeyFrame() = 0;
    virtual IVoIPSink* GetSink() = 0;
    /* The output; NULL stops it (units encoded meanwhile are dropped). */
    virtual void SetSink(IVoIPSink* sink) = 0;
    /* Units and bytes delivered, and the bytes per second and frames per
     * second of the last 5-second window; NULL pointers are skipped.
     * Returns 1. */
    virtual int GetStatistics(DWORD* accessUnits, DWORD* bytes, DWORD* bytesPerSecond, double* framesPerSecond) = 0;

    /* Accepts YUY2, I420 and NV12 pictures and a positive frame duration.
     * out := the open module and 1 is returned; on failure out is left as
     * it was and 0 is returned. */
    static VUV_API BOOL Create(_QV_COLOR_FORMAT format, const _H264_ENCODER_PARAM* param, IH264EncoderModule*& out);

protected:
    ~IH264EncoderModule() = default;
};

#endif /* __cplusplus */

#endif
