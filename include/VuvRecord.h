/* MP4 and AVI recording. */
#ifndef VUV_RECORD_H
#define VUV_RECORD_H

#include "VuvDefs.h"

#endif
