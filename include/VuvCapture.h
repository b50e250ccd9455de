/* Video devices and video capture. */
#ifndef VUV_CAPTURE_H
#define VUV_CAPTURE_H

#include "VuvDefs.h"

#endif
