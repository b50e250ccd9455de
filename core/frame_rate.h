// The frame rate that a frame duration in 100-ns units stands for, as a fraction: a whole number of
// frames per second when the duration is that rate's (333333 or 333334 for 30), one of the NTSC rates
// n x 1000/1001 when it is theirs (333667 for 30000/1001), else 10000000 / duration reduced.
#pragma once

#include <cstdint>

struct FrameRate {
    uint32_t rate = 0;   // frames per scale seconds
    uint32_t scale = 1;
};

inline FrameRate FrameRateOfDuration(uint32_t duration) {
    FrameRate out;
    if (duration == 0) return out;
    const uint64_t second = 10000000;
    // The rate r/s whose exact duration second x s / r lies within one unit of the given one.
    auto near = [&](uint64_t rate, uint64_t scale) {
        const uint64_t exact = second * scale, got = uint64_t(duration) * rate;
        return rate && (exact > got ? exact - got : got - exact) < rate;
    };
    const uint64_t whole = (second + duration / 2) / duration;
    if (near(whole, 1)) return {uint32_t(whole), 1};
    const uint64_t ntsc = (second * 1001 / 1000 + duration / 2) / duration * 1000;
    if (ntsc <= UINT32_MAX && near(ntsc, 1001)) return {uint32_t(ntsc), 1001};
    uint32_t a = uint32_t(second), b = duration;
    while (b) {
        const uint32_t t = a % b;
        a = b;
        b = t;
    }
    return {uint32_t(second / a), duration / a};
}
