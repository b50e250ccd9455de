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

/* ---- AAC encoder module ------------------------------------------------ */

#ifdef __cplusplus

/* Base of the audio encoder modules; it adds no operation. */
class IAudioEncoderModule {
protected:
    ~IAudioEncoderModule() = default;
};

/* AAC encoder module: 16-bit interleaved PCM blocks pushed into GetSink()
 * become AAC frames of 1024 samples per channel at the output rate, pushed
 * into the sink set by SetSink, each with its _ENCODED_FRAME_INFO (32 bytes;
 * key-frame flag 0, presentation time = the encode call's count x 1024 x
 * 90000 / output rate, decode time 0). The module paces itself: while
 * started, its own thread takes one input block per block period (a missing
 * block is concealed, then silence) and delivers the frames on that thread.
 * Stop ends the stream: what the module still holds comes out during the
 * call, on the caller's thread. Never call Stop or Destroy from the output
 * sink. */
class IAACEncoderModule : public IAudioEncoderModule {
public:
    /* Stops the module, tears the chain down and deletes the module. */
    virtual void Destroy() = 0;
    /* Samples per channel of one AAC frame (1024). */
    virtual DWORD GetFrameSamples() = 0;
    virtual int Reserved1() = 0; /* returns 0 */
    /* The input: blocks of samplesPerBlock x channels samples; the first u32
     * of a non-NULL info record is the block's sequence number. */
    virtual IVoIPSink* GetSink() = 0;
    /* The output; NULL stops it. Once SetSink returns, the previous sink is
     * no longer called. */
    virtual void SetSink(IVoIPSink* sink) = 0;
    virtual int Reserved2() = 0; /* returns 0 */
    /* Starts the module's thread: 1 when it runs (also when it already ran),
     * 0 when it cannot start. */
    virtual int Start() = 0;
    /* Ends the thread, then the stream: the blocks pushed and not yet
     * encoded, the last frame completed with silence, and the codec's delay
     * go to the sink before Stop returns. A new Start begins a new stream
     * (times from the start again). */
    virtual void Stop() = 0;
    /* wFormatTag 0xFF, the output rate and channels, bit rate / 8 bytes per
     * second, block align 1, 16 bits, then cbSize bytes of the
     * AudioSpecificConfig; valid while the module lives. */
    virtual const WAVEFORMATEX* GetWaveFormat() = 0;
    /* Bytes delivered, and the bytes per second of the last closed 5-second
     * window (0 until one has closed); NULL pointers are skipped. Returns 1. */
    virtual int GetStatistics(DWORD* bytes, DWORD* bytesPerSecond) = 0;

    /* inputRate: rate of the pushed PCM; outputRate: rate of the AAC stream;
     * channels: 1 or 2, at input and output; bitRate: bit/s for all channels;
     * samplesPerBlock: samples per channel of one pushed block; adtsFlag:
     * non-zero for ADTS frames, 0 for raw frames. out := the stopped module
     * and 1; on failure (a rate or block size that is not positive, other
     * channel counts, a negative bit rate, no codec or no memory) out := NULL
     * and 0. */
    static VUV_API BOOL Create(int inputRate, int outputRate, int channels, int bitRate, int samplesPerBlock,
                               int adtsFlag, IAACEncoderModule*& out);

protected:
    virtual ~IAACEncoderModule() = default;
};

#endif /* __cplusplus */

/* ---- end of AAC encoder module ----------------------------------------- */

#endif
