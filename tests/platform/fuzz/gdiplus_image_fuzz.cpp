// libFuzzer target: the GDI+ stand-in's picture loaders (PNG, JPEG, BMP),
// which read the overlay files a caller hands to the mixer.
#include <cstdint>
#include <cstdio>
#include <vector>

#include "gdiplus/bitmap.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    UINT width = 0, height = 0;
    std::vector<uint8_t> pixels;
    if (vuv::gdiplus::DecodeImage(data, size, &width, &height, &pixels) &&
        pixels.size() != size_t(width) * height * 4) {
        std::fprintf(stderr, "%ux%u picture with %zu bytes of pixels\n", width, height, pixels.size());
        __builtin_trap();
    }
    return 0;
}
