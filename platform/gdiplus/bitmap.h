// GDI+ bitmaps as the mixer uses them: pictures loaded from image files
// (PNG, JPEG, BMP), new 32-bit ARGB bitmaps, scaled drawing of one bitmap
// into another, and the pixels read as 32-bit ARGB.
#pragma once

#include <cstdint>
#include <vector>

#include "com/stream.h"
#include "gdiplus/gdiplus.h"

namespace Gdiplus {

typedef INT PixelFormat;
constexpr PixelFormat PixelFormat8bppIndexed = 0x00030803;
constexpr PixelFormat PixelFormat24bppRGB = 0x00021808;
constexpr PixelFormat PixelFormat32bppRGB = 0x00022009;
constexpr PixelFormat PixelFormat32bppARGB = 0x0026200A;

enum ImageLockMode { ImageLockModeRead = 1, ImageLockModeWrite = 2 };
enum SmoothingMode { SmoothingModeDefault = 0, SmoothingModeHighSpeed = 1, SmoothingModeHighQuality = 2 };

struct Rect {
    INT X = 0, Y = 0, Width = 0, Height = 0;
    Rect() = default;
    Rect(INT x, INT y, INT w, INT h) : X(x), Y(y), Width(w), Height(h) {}
};

// An image encoder or decoder: its class and the strings that describe it
// (stored in the block GetImageEncoders fills, after the records).
struct ImageCodecInfo {
    CLSID Clsid;
    GUID FormatID;
    const WCHAR* CodecName;
    const WCHAR* DllName;
    const WCHAR* FormatDescription;
    const WCHAR* FilenameExtension;
    const WCHAR* MimeType;
    DWORD Flags;
    DWORD Version;
    DWORD SigCount;
    DWORD SigSize;
    const BYTE* SigPattern;
    const BYTE* SigMask;
};
struct EncoderParameters;

// The encoders Save offers: their count and the bytes GetImageEncoders needs.
Status WINAPI GetImageEncodersSize(UINT* numEncoders, UINT* size);
Status WINAPI GetImageEncoders(UINT numEncoders, UINT size, ImageCodecInfo* encoders);

struct BitmapData {
    UINT Width;
    UINT Height;
    INT Stride;
    INT PixelFormat;
    void* Scan0;
    UINT_PTR Reserved;
};

// A picture held as B, G, R, A bytes per pixel, alpha not premultiplied,
// rows top-down.
class Bitmap {
public:
    // A fully transparent bitmap; GetLastStatus tells InvalidParameter for a
    // size below 1 or a format other than 32-bit ARGB.
    Bitmap(INT width, INT height, PixelFormat format);
    // Loads a PNG, JPEG or BMP file; a file that cannot be read or decoded
    // gives an empty bitmap (size 0) and a status other than Ok.
    static Bitmap* FromFile(const WCHAR* filename, BOOL useEmbeddedColorManagement = FALSE);

    Status GetLastStatus() const { return status_; }
    UINT GetWidth() const { return width_; }
    UINT GetHeight() const { return height_; }

    // Read access to a rectangle of the pixels as 32-bit ARGB (B, G, R, A in
    // memory, rows top-down, positive stride).
    Status LockBits(const Rect* rect, UINT flags, PixelFormat format, BitmapData* data);
    Status UnlockBits(BitmapData* data);

    // The format the picture came in: 8bppIndexed (a palette PNG), 24bppRGB,
    // 32bppRGB (a 32-bit BMP) or 32bppARGB (alpha); the pixels are 32-bit ARGB
    // whatever it is.
    PixelFormat GetPixelFormat() const { return format_; }
    // Writes the picture to the stream in the format of an encoder of
    // GetImageEncoders (image_codec.cpp; only BMP is offered).
    Status Save(IStream* stream, const CLSID* encoder, const EncoderParameters* parameters = nullptr);

    // Pixels, width x 4 bytes a row.
    std::vector<uint8_t>& Pixels() { return pixels_; }
    const std::vector<uint8_t>& Pixels() const { return pixels_; }

private:
    Bitmap() = default;
    Status status_ = Ok;
    PixelFormat format_ = PixelFormat32bppARGB;
    UINT width_ = 0, height_ = 0;
    std::vector<uint8_t> pixels_;
    bool locked_ = false;
};

class SolidBrush;
class GraphicsPath;

// Draws into a bitmap.
class Graphics {
public:
    static Graphics* FromImage(Bitmap* image);
    Status GetLastStatus() const { return status_; }
    Status SetSmoothingMode(SmoothingMode mode);
    // Draws the whole image stretched into the rectangle, over what is there.
    Status DrawImage(const Bitmap* image, const Rect& rect);
    // Fills the area of a path (of its outline once widened), anti-aliased.
    Status FillPath(const SolidBrush* brush, const GraphicsPath* path);

private:
    explicit Graphics(Bitmap* target) : target_(target) {}
    Bitmap* target_ = nullptr;
    Status status_ = Ok;
    SmoothingMode smoothing_ = SmoothingModeDefault;
};

}  // namespace Gdiplus

struct _cairo_surface;
namespace vuv::gdiplus {
// Decodes a PNG, JPEG or BMP file held in memory, told apart by its first
// bytes, into width x height pixels of B, G, R, A (straight alpha, rows
// top-down); false for anything else or a file that does not decode.
// `format` (may be NULL) receives the format the file holds (see
// Bitmap::GetPixelFormat).
bool DecodeImage(const uint8_t* file, size_t size, UINT* width, UINT* height, std::vector<uint8_t>* pixels,
                 Gdiplus::PixelFormat* format = nullptr);
// A premultiplied copy of a bitmap's pixels as a cairo surface over `store`,
// and the way back once drawn on; the caller destroys the surface.
_cairo_surface* PremultipliedSurface(const Gdiplus::Bitmap& bitmap, std::vector<uint8_t>* store);
void StoreSurface(_cairo_surface* surface, Gdiplus::Bitmap* bitmap);
}  // namespace vuv::gdiplus

// Fault points: "GdipCreateBitmapFromFile", "GdipSaveImageToStream". Every call fails with
// GdiplusNotInitialized while GDI+ is not started.
