/* Audio devices, audio capture and audio processing modules. */
#ifndef VUV_AUDIO_H
#define VUV_AUDIO_H

#include "VuvDefs.h"

#endif
