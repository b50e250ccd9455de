// Reading and writing one pixel of the RGB layouts. The 16-bit layouts widen
// by shifting left (low bits 0) and narrow by truncating.
#ifndef VUV_IMAGING_RGB_PIXELS_H
#define VUV_IMAGING_RGB_PIXELS_H

#include <cstdint>
#include <cstring>

#include "imaging/row_converters.h"

struct Bgr {
    int b, g, r;
};

inline uint16_t LoadWord(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
inline void StoreWord(uint8_t* p, unsigned v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

template <int Layout>
inline Bgr LoadBgr(const uint8_t* p) {
    if (Layout == kRgb32 || Layout == kRgb24)
        return {p[0], p[1], p[2]};
    const unsigned v = LoadWord(p);
    if (Layout == kRgb16)
        return {int(v & 0x1F) << 3, int((v >> 5) & 0x3F) << 2, int(v >> 11) << 3};
    return {int(v & 0x1F) << 3, int((v >> 5) & 0x1F) << 3, int((v >> 10) & 0x1F) << 3};
}

// "RG32" gets a fourth byte 0; "RG15" gets bit 15 as 0.
template <int Layout>
inline void StoreBgr(uint8_t* p, Bgr c) {
    if (Layout == kRgb32) {
        const uint32_t v = uint32_t(c.b) | uint32_t(c.g) << 8 | uint32_t(c.r) << 16;
        std::memcpy(p, &v, 4);  // B, G, R, 0 in memory
    } else if (Layout == kRgb24) {
        p[0] = uint8_t(c.b);
        p[1] = uint8_t(c.g);
        p[2] = uint8_t(c.r);
    } else if (Layout == kRgb16) {
        StoreWord(p, (c.r >> 3) << 11 | (c.g >> 2) << 5 | c.b >> 3);
    } else {
        StoreWord(p, (c.r >> 3) << 10 | (c.g >> 3) << 5 | c.b >> 3);
    }
}

#endif
