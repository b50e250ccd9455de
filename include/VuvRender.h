/* Window renderers and the Direct3D compositor. */
#ifndef VUV_RENDER_H
#define VUV_RENDER_H

#include "VuvDefs.h"

#endif
