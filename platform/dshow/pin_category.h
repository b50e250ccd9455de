// How a pin of the stand-in reports its category (PIN_CATEGORY_CAPTURE, ...)
// to the capture graph builder's FindPin.
#pragma once

#include "dshow/dshow.h"

namespace vuv::dshow {

inline constexpr GUID IID_IPinCategory = {0x6B1C2E70, 0x3D4A, 0x4F0B, {0x9A, 0x51, 0x2E, 0x7D, 0x10, 0xC4, 0x88, 0x01}};

struct IPinCategory : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetCategory(GUID* category) = 0;
};

}  // namespace vuv::dshow
