/* H.264 and AAC encoding. */
#ifndef VUV_ENCODE_H
#define VUV_ENCODE_H

#include "VuvDefs.h"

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

#endif
