/* The video mixer. */
#ifndef VUV_MIXER_H
#define VUV_MIXER_H

#include "VuvDefs.h"

#endif
