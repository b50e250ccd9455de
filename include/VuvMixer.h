/* The video mixer. */
#ifndef VUV_MIXER_H
#define VUV_MIXER_H

#include "VuvDefs.h"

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

#endif
