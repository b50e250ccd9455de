/* H.264 and AAC encoding. */
#ifndef VUV_ENCODE_H
#define VUV_ENCODE_H

#include "VuvDefs.h"

#endif
