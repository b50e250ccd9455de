/* Colour-space conversion and snapshots. */
#ifndef VUV_IMAGING_H
#define VUV_IMAGING_H

#include "VuvDefs.h"

#endif
