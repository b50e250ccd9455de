/* Core types, module interfaces, connectors and library control. */
#ifndef VUV_CORE_H
#define VUV_CORE_H

#include "VuvDefs.h"

#endif
