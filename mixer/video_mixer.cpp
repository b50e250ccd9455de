/*
 * Composes video frames and overlay pictures on one canvas buffer. A channel checks a frame
 * against its own size and code, then either converts it straight onto the canvas, converts it
 * into a private buffer and blends that, or blends the frame directly when the codes match. An
 * overlay is converted once, together with a mask, and blended from those two buffers afterwards.
 * The canvas must be initialised before channels and overlays, since they take its code to choose
 * converters and buffer sizes. Blending cuts each rectangle to the canvas before a pointer is
 * formed.
 */
#include "mixer/video_mixer.h"

#include <algorithm>
#include <cstring>

#include "imaging/blend_kernels.h"

namespace {

constexpr int64_t kMaxBytes = INT32_MAX;

bool IsPlanar420(uint32_t fourcc) {
    return fourcc == FOURCC_I420 || fourcc == FOURCC_IYUV || fourcc == FOURCC_YV12;
}

// Bytes a picture of the code needs at this stride: the luma rows, then the
// chroma the converter's kernels read (the second 4:2:0 plane starts at
// stride x height x 5 / 4).
int64_t PictureBytesAt(uint32_t fourcc, int64_t stride, int64_t height) {
    // With stride 16 and height 5 the luma takes 80 bytes, the second chroma plane starts at 100
    // and holds 8 x 2 bytes, so the picture needs 116. The odd height leaves a gap of 4 bytes
    // between the chroma planes.
    if (IsPlanar420(fourcc)) return stride * height * 5 / 4 + (stride / 2) * (height / 2);
    if (fourcc == FOURCC_NV12) return stride * height + stride * (height / 2);
    return stride * height;
}

// Bytes of one line of a channel's frame: whole pixels, the luma line for
// the planar 4:2:0 codes.
int64_t FrameRowBytes(uint32_t fourcc, int64_t width) {
    const uint32_t bpp = FourccBitsPerPixel(fourcc);
    // Packed rows round up to whole bytes: 5 pixels of 24 bits give (120 + 7) / 8 = 15. A 12-bit
    // code stores its chroma elsewhere, so its line is one byte a pixel.
    return bpp == 12 ? width : (width * bpp + 7) / 8;
}

uint8_t* AllocateAligned(int64_t bytes) {
    // The upper bound keeps the byte counts and offsets derived from a buffer within the signed
    // 32-bit values used by the kernels and PictureBytes. Such memory must be released with
    // _aligned_free.
    if (bytes <= 0 || bytes > kMaxBytes) return nullptr;
    return static_cast<uint8_t*>(_aligned_malloc(size_t(bytes), 16));
}

// A rectangle placed on the canvas, cut to the canvas; skipX and skipY are
// the columns and rows cut from its left and top.
struct Clipped {
    int32_t x, y, width, height, skipX, skipY;
};

bool ClipToCanvas(int64_t canvasWidth, int64_t canvasHeight, int64_t x, int64_t y, int64_t width,
                  int64_t height, Clipped* out) {
    // On a canvas 100 wide, x = -10 with width 50 becomes x = 0, width 40, skipX = 10. The skip
    // must be added to the source position, or the picture would shift instead of being cut. The
    // sums are 64-bit because x + width can pass the 32-bit range. A rectangle wholly left of or
    // above the canvas ends with a size below 1 and is refused.
    if (x >= canvasWidth || y >= canvasHeight) return false;
    int64_t skipX = 0, skipY = 0;
    if (x < 0) {
        width += x;
        skipX = -x;
        x = 0;
    }
    if (y < 0) {
        height += y;
        skipY = -y;
        y = 0;
    }
    if (x + width > canvasWidth) width = canvasWidth - x;
    if (y + height > canvasHeight) height = canvasHeight - y;
    if (width < 1 || height < 1) return false;
    *out = {int32_t(x), int32_t(y), int32_t(width), int32_t(height), int32_t(skipX), int32_t(skipY)};
    return true;
}

void FillWords(uint8_t* row, int64_t words, uint32_t word) {
    for (int64_t i = 0; i < words; ++i) std::memcpy(row + i * 4, &word, 4);
}

uint32_t MaskLayoutOf(uint32_t fourcc, bool* ok) {
    *ok = true;
    switch (fourcc) {
    case FOURCC_RG32:
        return kAlphaMaskRg32;
    case FOURCC_YUY2:
    case FOURCC_YUYV:
        return kAlphaMaskYuy2;
    case FOURCC_UYVY:
        return kAlphaMaskUyvy;
    default:
        *ok = false;
        return 0;
    }
}

}  // namespace

// ---- canvas ------------------------------------------------------------------

CVideoMixer::~CVideoMixer() {
    if (buffer_) _aligned_free(buffer_);
}

uint32_t CVideoMixer::CanvasBitsPerPixel(uint32_t fourcc) {
    switch (fourcc) {
    case FOURCC_RG32:
        return 32;
    case FOURCC_RG24:
        return 24;
    case FOURCC_YUY2:
    case FOURCC_YUYV:
    case FOURCC_YVYU:
    case FOURCC_UYVY:
    case FOURCC_VYUY:
        return 16;
    case FOURCC_I420:
        return 12;
    default:
        return 0;
    }
}

int64_t CVideoMixer::RowStride(int64_t width, uint32_t bitsPerPixel) {
    if (width < 1 || bitsPerPixel == 0) return -1;
    // Rounds the row up to 16 bytes: 6 pixels of 24 bits are 144 bits, and (144 + 127) / 128 x 16
    // gives 32. For "I420" the 12 bits count the chroma as well, so 640 pixels give a stride of
    // 960 although a luma row fills only 640 bytes. Code walking the planes must therefore use the
    // stride and not the width.
    const int64_t stride = ((width * bitsPerPixel + 127) / 128) * 16;
    return stride > kMaxBytes ? -1 : stride;
}

BOOL CVideoMixer::Init(int32_t width, int32_t height, uint32_t fourcc) {
    const uint32_t bpp = CanvasBitsPerPixel(fourcc);
    if (bpp == 0 || width < 1 || height < 1) return FALSE;
    const int64_t stride = RowStride(width, bpp);
    if (stride < 0) return FALSE;
    const int64_t bytes = fourcc == FOURCC_I420 ? stride * height * 3 / 2 : stride * height;
    uint8_t* buffer = AllocateAligned(bytes);
    if (!buffer) return FALSE;
    // The old canvas is released only once the new buffer exists, so a failed Init leaves the
    // previous picture and its description intact.
    if (buffer_) _aligned_free(buffer_);
    buffer_ = buffer;
    bitsPerPixel_ = bpp;
    stride_ = uint32_t(stride);
    width_ = uint32_t(width);
    height_ = uint32_t(height);
    fourcc_ = fourcc;
    // Bytes the picture never draws (row padding) are handed out too.
    std::memset(buffer_, 0, size_t(bytes));
    Clear();
    return TRUE;
}

uint32_t CVideoMixer::PictureBytes() const {
    const uint64_t bytes = uint64_t(stride_) * height_;
    // The product fits 32 bits because Init refused larger pictures when it allocated the buffer.
    return uint32_t(fourcc_ == FOURCC_I420 ? bytes * 3 / 2 : bytes);
}

void CVideoMixer::Clear(uint8_t* buffer, int32_t width, int32_t height, uint32_t fourcc,
                        int32_t stride) {
    if (!buffer || width < 1 || height < 1) return;
    uint32_t black = 0;
    switch (fourcc) {
    case FOURCC_YUY2:
    case FOURCC_YUYV:
    case FOURCC_YVYU:
        // In memory the bytes are 10 80 10 80 in hexadecimal: luma 16 and chroma 128, which is
        // black in video range. Both chroma values are equal, so the order of U and V does not
        // matter.
        black = 0x80108010u;
        break;
    case FOURCC_UYVY:
    case FOURCC_VYUY:
        black = 0x10801080u;
        break;
    default:
        break;
    }
    if (black != 0) {
        // A word covers a pixel pair; an odd last pixel gets its whole pair
        // so that no stale byte remains (the stride always has room for it).
        const int64_t words = (int64_t(width) + 1) / 2;
        for (int32_t r = 0; r < height; ++r) FillWords(buffer + int64_t(r) * stride, words, black);
        return;
    }
    if (fourcc == FOURCC_I420) {
        for (int32_t r = 0; r < height; ++r) std::memset(buffer + int64_t(r) * stride, 16, size_t(width));
        // Both chroma planes, where the converter places them: height / 2
        // rows each at stride / 2, an odd last column included.
        const int64_t luma = int64_t(stride) * height;
        // The second plane starts at a quarter of the luma size after the first, not after its
        // last row. BlendPlanarFrame uses the same positions, so the two must change together.
        uint8_t* planes[2] = {buffer + luma, buffer + luma * 5 / 4};
        const int32_t chromaStride = stride / 2;
        const size_t chromaWidth = size_t((int64_t(width) + 1) / 2);
        for (uint8_t* plane : planes)
            for (int32_t r = 0; r < height / 2; ++r) std::memset(plane + int64_t(r) * chromaStride, 128, chromaWidth);
        return;
    }
    // The remaining codes are cleared to zero, and only over the picture's own pixels. The row
    // padding keeps its contents.
    const size_t rowBytes = size_t(int64_t(FourccBitsPerPixel(fourcc)) * width / 8);
    for (int32_t r = 0; r < height; ++r) std::memset(buffer + int64_t(r) * stride, 0, rowBytes);
}

void CVideoMixer::BlendFrame(const uint8_t* src, int32_t srcStride, int32_t width, int32_t height,
                             int32_t x, int32_t y, uint8_t alpha) {
    if (!buffer_ || !src) return;
    Clipped c;
    if (!ClipToCanvas(width_, height_, x, y, width, height, &c)) return;
    // On the planar canvas the rows are the luma plane's, one byte a pixel.
    const int64_t bpp = fourcc_ == FOURCC_I420 ? 8 : bitsPerPixel_;
    // The source moves by the columns and rows that were cut. srcStride may be negative for a
    // bottom-up frame, where src points at the top row and each further row lies lower in memory,
    // so the offset has to stay signed.
    src += bpp * c.skipX / 8 + int64_t(c.skipY) * srcStride;
    BlendConstantAlpha(buffer_ + bpp * c.x / 8 + int64_t(c.y) * stride_, int32_t(stride_), src,
                       srcStride, int32_t(bpp * c.width / 8), uint32_t(c.height), alpha);
}

void CVideoMixer::BlendImage(const uint8_t* src, int32_t srcStride, const uint8_t* mask,
                             int32_t maskStride, int32_t width, int32_t height, int32_t x,
                             int32_t y) {
    // The mask holds one alpha byte per colour byte, so one byte offset serves both. A planar
    // canvas is refused because its chroma lies in separate planes that this single pass would not
    // reach.
    if (!buffer_ || !src || !mask || fourcc_ == FOURCC_I420) return;
    Clipped c;
    if (!ClipToCanvas(width_, height_, x, y, width, height, &c)) return;
    const int64_t skip = int64_t(bitsPerPixel_) * c.skipX / 8;
    src += skip + int64_t(c.skipY) * srcStride;
    mask += skip + int64_t(c.skipY) * maskStride;
    BlendWithMask(buffer_ + int64_t(bitsPerPixel_) * c.x / 8 + int64_t(c.y) * stride_,
                  int32_t(stride_), src, srcStride, mask, maskStride,
                  int32_t(int64_t(bitsPerPixel_) * c.width / 8), uint32_t(c.height));
}

void CVideoMixer::BlendPlanarFrame(const uint8_t* src, int32_t srcStride, int32_t width,
                                   int32_t height, int32_t x, int32_t y, uint8_t alpha) {
    if (!buffer_ || !src || fourcc_ != FOURCC_I420) return;
    Clipped c;
    if (!ClipToCanvas(width_, height_, x, y, width, height, &c)) return;
    BlendConstantAlpha(buffer_ + c.x + int64_t(c.y) * stride_, int32_t(stride_),
                       src + c.skipX + int64_t(c.skipY) * srcStride, srcStride, c.width,
                       uint32_t(c.height), alpha);

    // Chroma: the canvas's chroma samples under the rectangle, each read
    // from the source sample of the same pixel pair.
    const int64_t canvasChromaWidth = (int64_t(width_) + 1) / 2, canvasChromaRows = height_ / 2;
    const int64_t srcChromaWidth = (int64_t(width) + 1) / 2, srcChromaRows = height / 2;
    const int64_t dx0 = c.x >> 1, dy0 = c.y >> 1;
    // The right and bottom edges round up, so a luma pixel on half a pair still takes its chroma
    // sample along. The canvas limit then drops a last row that has no chroma when the height is
    // odd.
    const int64_t dx1 = std::min<int64_t>((int64_t(c.x) + c.width + 1) >> 1, canvasChromaWidth);
    const int64_t dy1 = std::min<int64_t>((int64_t(c.y) + c.height + 1) >> 1, canvasChromaRows);
    // Finds the source sample for the first canvas sample. A 10 pixel wide picture at x = -3 has
    // c.x = 0, skipX = 3 and dx0 = 0, so sx0 = 3 >> 1 = 1, and min(4 - 0, 5 - 1) leaves 4 columns.
    // At x = 5 nothing is cut and dx0 = 2, so (4 - 5) >> 1 is -1, which the limit raises to 0 to
    // stay inside the source plane.
    const int64_t sx0 = std::max<int64_t>(0, (c.skipX + 2 * dx0 - c.x) >> 1);
    const int64_t sy0 = std::max<int64_t>(0, (c.skipY + 2 * dy0 - c.y) >> 1);
    const int64_t columns = std::min(dx1 - dx0, srcChromaWidth - sx0);
    const int64_t rows = std::min(dy1 - dy0, srcChromaRows - sy0);
    if (columns < 1 || rows < 1) return;
    const int32_t dstChromaStride = int32_t(stride_ / 2), srcChromaStride = srcStride / 2;
    // The source planes are located from the full, uncut height. The caller must therefore pass
    // the picture's real height and the start of its luma plane, not an already cut part.
    const int64_t lumaDst = int64_t(stride_) * height_, lumaSrc = int64_t(srcStride) * height;
    const uint8_t* srcPlanes[2] = {src + lumaSrc, src + lumaSrc * 5 / 4};
    uint8_t* dstPlanes[2] = {buffer_ + lumaDst, buffer_ + lumaDst * 5 / 4};
    for (int p = 0; p < 2; ++p)
        BlendConstantAlpha(dstPlanes[p] + dx0 + dy0 * dstChromaStride, dstChromaStride,
                           srcPlanes[p] + sx0 + sy0 * srcChromaStride, srcChromaStride,
                           int32_t(columns), uint32_t(rows), alpha);
}

// ---- channel -----------------------------------------------------------------

CVideoMixerChannel::~CVideoMixerChannel() {
    if (conversionBuffer_) _aligned_free(conversionBuffer_);
}

BOOL CVideoMixerChannel::Init(CVideoMixer* canvas, uint32_t width, uint32_t height,
                              uint32_t fourcc) {
    if (!canvas || width < 1 || height < 1 || width > uint32_t(INT32_MAX) ||
        height > uint32_t(INT32_MAX) || FourccBitsPerPixel(fourcc) == 0)
        return FALSE;
    // A size whose frames no source can hand over (32-bit byte counts and
    // offsets) would make a channel that is never drawn.
    const int64_t rowBytes = FrameRowBytes(fourcc, width);
    if (rowBytes > kMaxBytes || PictureBytesAt(fourcc, rowBytes, height) > kMaxBytes) return FALSE;
    if (!converter_.SetFormats(fourcc, canvas->Fourcc())) return FALSE;
    width_ = width;
    height_ = height;
    fourcc_ = fourcc;
    // Only the pointer is kept and the destructor does not release it, so the canvas must outlive
    // the channel's drawing.
    canvas_ = canvas;
    canvasBitsPerPixel_ = FourccBitsPerPixel(canvas->Fourcc());
    // The planar canvas blends its three planes from a converted copy, so an
    // "I420" canvas keeps a buffer for channels of its own code too.
    if (fourcc != canvas->Fourcc() || canvas->Fourcc() == FOURCC_I420) {
        // Sized for the channel's full frame in the canvas code. Draw accepts only source
        // rectangles inside that frame, so any converted part fits as well.
        const int64_t stride = CVideoMixer::RowStride(width, canvasBitsPerPixel_);
        if (stride < 0) return FALSE;
        int64_t bytes = stride * height;
        if (canvas->Fourcc() == FOURCC_I420) bytes = bytes * 3 / 2;
        conversionBuffer_ = AllocateAligned(bytes);
        if (!conversionBuffer_) return FALSE;
    }
    return TRUE;
}

bool CVideoMixerChannel::FrameFits(uint32_t bytes, int32_t frameStride) const {
    // The stride test comes first because the byte count is computed from the stride: a short
    // stride would make a frame that is too small look large enough.
    if (frameStride <= 0 || frameStride < FrameRowBytes(fourcc_, width_)) return false;
    return int64_t(bytes) >= PictureBytesAt(fourcc_, frameStride, height_);
}

void CVideoMixerChannel::Draw(const uint8_t* frame, uint32_t bytes, int32_t frameStride,
                              uint32_t topDown, const RECT* source, const RECT* destination,
                              uint8_t alpha) {
    if (!canvas_ || !frame || !source || !destination || alpha == 0) return;
    // Both edges belong to the rectangle, so left 0 and right 99 give 100 columns. The 64-bit
    // subtraction keeps extreme coordinates from overflowing.
    const int64_t w = int64_t(source->right) - source->left + 1;
    const int64_t h = int64_t(source->bottom) - source->top + 1;
    if (int64_t(destination->right) - destination->left + 1 != w ||
        int64_t(destination->bottom) - destination->top + 1 != h)
        return;
    // The source rectangle must lie inside the channel's frame, and the frame
    // must hold a whole picture of the channel's size.
    if (source->left < 0 || source->top < 0 || source->right >= int64_t(width_) ||
        source->bottom >= int64_t(height_) || w < 1 || h < 1)
        return;
    if (!FrameFits(bytes, frameStride)) return;

    const uint32_t flags = topDown ? 0 : kConvertSourceBottomUp;
    const uint32_t canvasFourcc = canvas_->Fourcc();
    const bool planarCanvas = canvasFourcc == FOURCC_I420;
    if (fourcc_ != canvasFourcc || planarCanvas) {
        // An opaque frame needs no blending, so it is converted straight onto the canvas. The
        // converter gets the cut rectangle, with the cut columns and rows added to the source
        // position, because this path does not pass through the clipping of the blend methods.
        if (alpha == 255) {
            Clipped c;
            if (!ClipToCanvas(canvas_->Width(), canvas_->Height(), destination->left,
                              destination->top, w, h, &c))
                return;
            converter_.Convert(frame, frameStride, width_, height_, uint32_t(source->left + c.skipX),
                               uint32_t(source->top + c.skipY), canvas_->Buffer(),
                               int32_t(canvas_->Stride()), canvas_->Width(), canvas_->Height(),
                               uint32_t(c.x), uint32_t(c.y), uint32_t(c.width),
                               uint32_t(c.height), flags);
            return;
        }
        // The stride follows the rectangle's width, not the channel's, so the part is packed as a
        // picture of its own. BlendPlanarFrame depends on that, as it finds the chroma planes from
        // this stride and h. The whole part is converted here, and clipping is left to the blend.
        const int32_t cStride = int32_t(CVideoMixer::RowStride(w, canvasBitsPerPixel_));
        converter_.Convert(frame, frameStride, width_, height_, uint32_t(source->left),
                           uint32_t(source->top), conversionBuffer_, cStride, uint32_t(w),
                           uint32_t(h), 0, 0, uint32_t(w), uint32_t(h), flags);
        if (planarCanvas)
            canvas_->BlendPlanarFrame(conversionBuffer_, cStride, int32_t(w), int32_t(h),
                                      destination->left, destination->top, alpha);
        else
            canvas_->BlendFrame(conversionBuffer_, cStride, int32_t(w), int32_t(h),
                                destination->left, destination->top, alpha);
        return;
    }
    const int64_t columnOffset = int64_t(canvasBitsPerPixel_) * source->left / 8;
    const uint8_t* top;
    int32_t stride = frameStride;
    if (topDown) {
        top = frame + columnOffset + int64_t(source->top) * frameStride;
    } else {
        // The frame's top row is its last row in memory.
        top = frame + (int64_t(height_) - 1 - source->top) * frameStride + columnOffset;
        stride = -frameStride;
    }
    canvas_->BlendFrame(top, stride, int32_t(w), int32_t(h), destination->left, destination->top,
                        alpha);
}

// ---- overlay picture ---------------------------------------------------------

CVideoMixerAlphaImage::~CVideoMixerAlphaImage() {
    if (colour_) _aligned_free(colour_);
    if (mask_) _aligned_free(mask_);
}

BOOL CVideoMixerAlphaImage::Init(CVideoMixer* canvas, uint32_t width, uint32_t height,
                                 const uint8_t* bgra, int32_t bgraStride) {
    if (!canvas || !bgra || width < 1 || height < 1 || width > uint32_t(INT32_MAX) ||
        height > uint32_t(INT32_MAX) || int64_t(bgraStride) < int64_t(width) * 4)
        return FALSE;
    bool hasMask = false;
    const uint32_t layout = MaskLayoutOf(canvas->Fourcc(), &hasMask);
    CColorSpaceConverter converter;
    if (!hasMask || !converter.SetFormats(FOURCC_RG32, canvas->Fourcc())) return FALSE;
    const int64_t stride = CVideoMixer::RowStride(width, canvas->BitsPerPixel());
    if (stride < 0) return FALSE;
    colour_ = AllocateAligned(stride * height);
    mask_ = AllocateAligned(stride * height);
    // Both buffers are needed, so a partial allocation is undone. Resetting the pointers keeps the
    // destructor from freeing them a second time.
    if (!colour_ || !mask_) {
        if (colour_) _aligned_free(colour_);
        if (mask_) _aligned_free(mask_);
        colour_ = mask_ = nullptr;
        return FALSE;
    }
    // The 4:2:2 forms fill pixel pairs only: an odd last column stays
    // transparent black instead of undefined.
    std::memset(colour_, 0, size_t(stride * height));
    std::memset(mask_, 0, size_t(stride * height));
    canvas_ = canvas;
    stride_ = uint32_t(stride);
    width_ = width;
    height_ = height;
    converter.Convert(bgra, bgraStride, width, height, 0, 0, colour_, int32_t(stride), width,
                      height, 0, 0, width, height, 0);
    // The mask is built from the original pixels because the converted 4:2:2 picture no longer
    // carries alpha. It uses the colour buffer's stride, so the two planes match byte for byte.
    BuildAlphaMask(layout, bgra, bgraStride, mask_, int32_t(stride), int32_t(width), height);
    return TRUE;
}

void CVideoMixerAlphaImage::BlendInto(CVideoMixer* canvas, int32_t x, int32_t y) const {
    // The canvas must have the code of the one given to Init: the stored bytes are already in that
    // code, while BlendImage computes its offsets from the pixel size of the canvas passed here.
    canvas->BlendImage(colour_, int32_t(stride_), mask_, int32_t(stride_), int32_t(width_),
                       int32_t(height_), x, y);
}
