/* The MP4 file library's function interface. */
#ifndef VUV_MP4_H
#define VUV_MP4_H

#include "VuvDefs.h"

#endif
