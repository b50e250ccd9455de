/* The public interface of VuvIVIderar2. */
#ifndef VUVIVIDERAR2_H
#define VUVIVIDERAR2_H

#include "VuvDefs.h"
#include "VuvCore.h"
#include "VuvCapture.h"
#include "VuvAudio.h"
#include "VuvImaging.h"
#include "VuvRender.h"
#include "VuvEncode.h"
#include "VuvRecord.h"
#include "VuvMixer.h"
#include "VuvMP4.h"

#endif
