/* The video mixer. */
#ifndef VUV_MIXER_H
#define VUV_MIXER_H

#include "VuvDefs.h"
#include "VuvCore.h"
#include "VuvCapture.h"
#include "VuvEncode.h"

/* Places one channel's frame on the mixer canvas. The key of a record is its
 * first 8 bytes (channel id and layout key): several records of one channel
 * with different layout keys are all drawn. Rectangles are inclusive of
 * right and bottom; source and destination have the same size. */
typedef struct _VIDEO_MIXER_CHANNEL_LAYOUT {
    int32_t channelId;  /* the id returned when the channel was added */
    int32_t layoutKey;
    RECT source;      /* rectangle of the channel's frame */
    RECT destination; /* rectangle of the canvas */
    BYTE alpha;       /* 0 hidden, 255 opaque, else constant blend */
    BYTE reserved[3];
    int32_t zOrder; /* lower values are drawn first, further back */
} _VIDEO_MIXER_CHANNEL_LAYOUT;
VUV_STATIC_ASSERT(sizeof(_VIDEO_MIXER_CHANNEL_LAYOUT) == 48, video_mixer_channel_layout_size);

/* Styles a caption: the text is filled with its colour over an outline of
 * outlineWidth pixels in the outline colour. The fourth colour bytes are not
 * read. */
typedef struct _VIDEO_MIXER_CAPTION_PARAM {
    int32_t emSize;       /* font size in pixels (em height) */
    int32_t outlineWidth; /* outline width in pixels */
    BYTE textRed, textGreen, textBlue, textReserved;
    BYTE outlineRed, outlineGreen, outlineBlue, outlineReserved;
    int32_t underline; /* nonzero: underlined */
    int32_t bold;      /* nonzero: bold */
    int32_t italic;    /* nonzero: italic */
} _VIDEO_MIXER_CAPTION_PARAM;
VUV_STATIC_ASSERT(sizeof(_VIDEO_MIXER_CAPTION_PARAM) == 28, video_mixer_caption_param_size);

/* Called on the mixer thread at the start of every tick, before the canvas
 * is cleared: the place to change the layout, images and captions for the
 * coming tick. Neither it nor the frame callback stops or destroys the mixer
 * or its encoder and recording. The result is not used. */
typedef int (*VIDEO_MIXER_PREMIX_CALLBACK)(void* context);
/* Every mixed picture, on the mixer thread; infoBytes is 24 and the picture
 * is top-down. */
typedef int (*VIDEO_MIXER_FRAME_CALLBACK)(const BYTE* data, UINT bytes, const _VIDEO_FRAME_INFO* info,
                                          UINT infoBytes, void* context);

/* A mixer handle; every function taking one does nothing (result 0) for a
 * handle that is not a live mixer (see Handles in VuvCore.h).
 * frameDuration is in 100 ns units, 1 to 10000000. The canvas formats:
 *   RGB32, YUY2, UYVY        images and captions; RGB32 and YUY2 also encode
 *   RGB24, YVYU, VYUY, I420  no images or captions; I420 encodes
 *   NV12                     refused: NULL
 * On the 4:2:2 canvases pixels come in pairs: give even x positions.
 * Run and stop may be called from several threads at once (one runs after
 * the other). Called from the mixer's own callbacks (on the mixer thread,
 * which they would wait for), QVS_VideoMixerStop and QVS_DestroyVideoMixer
 * return at once doing nothing but saying so on the debugger output. */
VUV_EXPORT void* QVS_CreateVideoMixer(int width, int height, int frameDuration, _QV_COLOR_FORMAT format);
VUV_EXPORT void QVS_DestroyVideoMixer(void* mixer);
/* Connects the mixer's output; either callback may be NULL. */
VUV_EXPORT int QVS_SetVideoMixerCallback(void* mixer, VIDEO_MIXER_PREMIX_CALLBACK preMix, void* preMixContext,
                                         VIDEO_MIXER_FRAME_CALLBACK frame, void* frameContext);
/* A channel pulling frames from an open video capture: its id, or 0. */
VUV_EXPORT int QVS_VideoMixerAddChannel(void* mixer, int width, int height, _QV_COLOR_FORMAT format,
                                        void* capture);
VUV_EXPORT void QVS_VideoMixerDelChannel(void* mixer, int channelId);
VUV_EXPORT int QVS_VideoMixerSetChannels(void* mixer, const _VIDEO_MIXER_CHANNEL_LAYOUT* records, int count);
/* An overlay loaded from a picture file, scaled to width x height when both
 * are nonzero: its id, or 0. */
VUV_EXPORT int QVS_VideoMixerAddImage(void* mixer, const WCHAR* path, int width, int height);
/* An overlay rendered from text, one line per '\n' of any length: its id, or
 * 0; size (may be NULL) receives the outline's width and height (the overlay
 * is rounded up to an even width). family is an installed family, found
 * through fontconfig without regard to case; "Arial", "Times New Roman" and
 * "Courier New" (the metric-compatible Liberation Sans, Serif and Mono);
 * "Segoe UI" (fontconfig's system-ui font); or a generic "Sans", "Serif" or
 * "Monospace" (fontconfig's choice). Any other name gives 0. Images and
 * captions need an RGB32, YUY2 or UYVY canvas. */
VUV_EXPORT int QVS_VideoMixerAddCaption(void* mixer, const WCHAR* text, const WCHAR* family,
                                        const _VIDEO_MIXER_CAPTION_PARAM* param, SIZE* size);
VUV_EXPORT void QVS_VideoMixerDelImage(void* mixer, int imageId);
VUV_EXPORT void QVS_VideoMixerDelCaption(void* mixer, int imageId);
/* Places an overlay's top-left pixel at (x, y) of the canvas. */
VUV_EXPORT int QVS_VideoMixerSetImage(void* mixer, int imageId, int x, int y);
VUV_EXPORT int QVS_VideoMixerSetCaption(void* mixer, int imageId, int x, int y);
/* Starts the mixer thread: 1, or 0 when it runs already or cannot start. */
VUV_EXPORT int QVS_VideoMixerRun(void* mixer);
VUV_EXPORT void QVS_VideoMixerStop(void* mixer);
/* One picture of the next mixed frame of the running mixer with its output
 * connected, JPEG for names ending in ".jpg", else BMP: 1 when requested, 0
 * while the previous one still runs or when the request was refused. The
 * file is written after the call returns, as a capture's snapshot is. */
VUV_EXPORT int QVS_VideoMixerCreateSnapShot(void* mixer, const WCHAR* name, int quality);
/* Encodes every mixed picture to H.264; param's width and height must be the
 * canvas's. Access units reach the callback on the mixer thread (infoBytes
 * 32). A canvas of format 1, 4, 5 or 6 cannot be encoded. */
VUV_EXPORT int QVS_OpenVideoMixerH264Encoder(void* mixer, const _H264_ENCODER_PARAM* param,
                                             H264_ENCODER_CALLBACK callback, void* context);
/* Closes the encoder; units still inside it are dropped. */
VUV_EXPORT void QVS_CloseVideoMixerH264Encoder(void* mixer);
/* An MP4 recording (timescale 0: 1000) with an H.264 track of the mixer's
 * open encoder and an AAC track of the WASAPI audio capture, either NULL.
 * The caller starts, stops and destroys it with the MP4 muxer functions. */
VUV_EXPORT void* QVS_CreateVideoMixerMP4Muxer(const WCHAR* path, int timescale, void* mixer, void* audio);

#endif
