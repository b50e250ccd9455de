#include "imaging/picture_bytes.h"

#include "imaging/fourcc.h"

uint64_t PictureBytes(uint32_t fourcc, uint32_t width, uint32_t height, uint32_t stride) {
    const uint64_t s = stride, h = height, w = width;
    if (s > kMaxPictureBytes) return 0;
    if (fourcc == FOURCC_YV12 || fourcc == FOURCC_I420 || fourcc == FOURCC_IYUV) {
        // The second chroma plane starts at (S x H x 5) / 4 and holds H / 2
        // lines of S / 2 bytes.
        return s < w ? 0 : (s * h * 5) / 4 + (s / 2) * (h / 2);
    }
    if (fourcc == FOURCC_NV12) return s < w ? 0 : s * h + s * (h / 2);
    // The single-plane codes: whole bytes per pixel ("GRAY" one).
    const uint64_t pixelBytes = fourcc == FOURCC_GRAY ? 1 : FourccBitsPerPixel(fourcc) / 8;
    if (pixelBytes == 0 || s < pixelBytes * w) return 0;
    return s * h;
}
