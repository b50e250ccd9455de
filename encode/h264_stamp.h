// The 90 kHz times that every owner of an H.264 encoder gives its access
// units: decode times follow the count of units delivered so far at the
// nominal frame duration, the first unit one frame before zero, and the
// encoder's own reordering offset (presentation minus decode time) is kept.
#pragma once

#include "VuvEncode.h"

// `delivered` units went out before this one; `encoded` is the encoder's
// record of it. Times stay 64-bit so they never jump back.
inline _ENCODED_FRAME_INFO StampH264Unit(DWORD delivered, LONG frameDuration, const _ENCODED_FRAME_INFO& encoded) {
    _ENCODED_FRAME_INFO out {};
    out.keyFrame = encoded.keyFrame;
    out.dts = (LONGLONG(delivered) - 1) * frameDuration * 9 / 1000;
    out.pts = out.dts + (encoded.pts - encoded.dts);
    return out;
}
