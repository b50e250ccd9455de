// The mixer's canvas, its input channels and its overlay pictures: where the
// frames of the captures and the overlays are converted and blended.
#ifndef VUV_MIXER_VIDEO_MIXER_H
#define VUV_MIXER_VIDEO_MIXER_H

#include <cstdint>

#include "VuvCore.h"
#include "imaging/color_space_converter.h"
#include "win/windows.h"

// One picture in the canvas code, rewritten on every tick.
class CVideoMixer {
public:
    CVideoMixer() = default;
    virtual ~CVideoMixer();
    CVideoMixer(const CVideoMixer&) = delete;
    CVideoMixer& operator=(const CVideoMixer&) = delete;

    // Allocates the canvas and fills it with black. FALSE for a code that is
    // not a canvas code, a size below 1, a picture too large to describe
    // with 32-bit byte counts, or no memory.
    BOOL Init(int32_t width, int32_t height, uint32_t fourcc);

    // Writes black into a picture of the code. Nothing below 1 x 1.
    static void Clear(uint8_t* buffer, int32_t width, int32_t height, uint32_t fourcc,
                      int32_t stride);
    void Clear() { Clear(buffer_, int32_t(width_), int32_t(height_), fourcc_, int32_t(stride_)); }

    // Blends width x height pixels of the source at (x, y) with a constant
    // alpha, clipped to the canvas. On an "I420" canvas the source is the
    // luma plane and the call blends luma only (see BlendPlanarFrame).
    void BlendFrame(const uint8_t* src, int32_t srcStride, int32_t width, int32_t height,
                    int32_t x, int32_t y, uint8_t alpha);
    // Blends through a mask plane laid out as the source, clipped likewise.
    void BlendImage(const uint8_t* src, int32_t srcStride, const uint8_t* mask,
                    int32_t maskStride, int32_t width, int32_t height, int32_t x, int32_t y);
    // "I420" canvas: blends a whole top-down "I420" picture of width x
    // height (luma rows at srcStride, then the U and V planes of height / 2
    // rows at srcStride / 2) at (x, y), luma and chroma alike.
    void BlendPlanarFrame(const uint8_t* src, int32_t srcStride, int32_t width, int32_t height,
                          int32_t x, int32_t y, uint8_t alpha);

    uint8_t* Buffer() const { return buffer_; }
    uint32_t Stride() const { return stride_; }
    uint32_t BitsPerPixel() const { return bitsPerPixel_; }
    uint32_t Width() const { return width_; }
    uint32_t Height() const { return height_; }
    uint32_t Fourcc() const { return fourcc_; }
    // Bytes of one finished picture.
    uint32_t PictureBytes() const;

    // Bits per pixel of a canvas code; 0 for a code the canvas refuses.
    static uint32_t CanvasBitsPerPixel(uint32_t fourcc);
    // ((width x bitsPerPixel + 127) / 128) x 16, or -1 when it does not fit
    // a positive 32-bit value.
    static int64_t RowStride(int64_t width, uint32_t bitsPerPixel);

private:
    uint8_t* buffer_ = nullptr;
    uint32_t stride_ = 0;
    uint32_t bitsPerPixel_ = 0;
    uint32_t width_ = 0;
    uint32_t height_ = 0;
    uint32_t fourcc_ = FOURCC_UNKN;
};

// One input: frames of the channel's code and size, drawn onto the canvas.
class CVideoMixerChannel {
public:
    CVideoMixerChannel() = default;
    virtual ~CVideoMixerChannel();
    CVideoMixerChannel(const CVideoMixerChannel&) = delete;
    CVideoMixerChannel& operator=(const CVideoMixerChannel&) = delete;

    // FALSE when the size is below 1 or too large, the converter has no
    // kernel from the channel code to the canvas code, or no memory.
    BOOL Init(CVideoMixer* canvas, uint32_t width, uint32_t height, uint32_t fourcc);

    // Draws the source rectangle of one frame at the destination rectangle
    // (both inclusive). Nothing when the sizes differ, alpha is 0, the source
    // rectangle leaves the channel's frame, or the frame (bytes, stride) is
    // too small for the channel's size and code.
    void Draw(const uint8_t* frame, uint32_t bytes, int32_t frameStride, uint32_t topDown,
              const RECT* source, const RECT* destination, uint8_t alpha);

    uint32_t Width() const { return width_; }
    uint32_t Height() const { return height_; }
    uint32_t Fourcc() const { return fourcc_; }

    // Frame of the current tick, set by the mixer between LockFrame and
    // UnlockFrame.
    IVoIPSourceEx* source = nullptr;
    void* frameHandle = nullptr;
    const BYTE* frameData = nullptr;
    const _VIDEO_FRAME_INFO* frameInfo = nullptr;
    UINT frameBytes = 0;
    UINT frameInfoBytes = 0;

private:
    bool FrameFits(uint32_t bytes, int32_t frameStride) const;

    CColorSpaceConverter converter_;
    uint32_t width_ = 0;
    uint32_t height_ = 0;
    uint32_t fourcc_ = FOURCC_UNKN;
    uint32_t canvasBitsPerPixel_ = 0;
    uint8_t* conversionBuffer_ = nullptr;
    CVideoMixer* canvas_ = nullptr;
};

// An overlay picture in the canvas code with one alpha byte per colour byte.
class CVideoMixerAlphaImage {
public:
    CVideoMixerAlphaImage() = default;
    virtual ~CVideoMixerAlphaImage();
    CVideoMixerAlphaImage(const CVideoMixerAlphaImage&) = delete;
    CVideoMixerAlphaImage& operator=(const CVideoMixerAlphaImage&) = delete;

    // Converts width x height B, G, R, A pixels (rows top-down) into the
    // canvas code and builds the mask from their alpha. FALSE on a canvas
    // code without overlays ("RG32", "YUY2", "YUYV" and "UYVY" have them),
    // bad arguments or no memory.
    BOOL Init(CVideoMixer* canvas, uint32_t width, uint32_t height, const uint8_t* bgra,
              int32_t bgraStride);

    void BlendInto(CVideoMixer* canvas, int32_t x, int32_t y) const;

private:
    CVideoMixer* canvas_ = nullptr;
    uint8_t* colour_ = nullptr;
    uint8_t* mask_ = nullptr;
    uint32_t stride_ = 0;
    uint32_t width_ = 0;
    uint32_t height_ = 0;
};

#endif
