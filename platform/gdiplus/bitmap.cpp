/*
 * Decodes PNG, JPEG and BMP files into top-down BGRA pixels with straight alpha, and scales one
 * bitmap onto another through cairo. Bitmap::FromFile turns the path into file bytes and hands
 * them to DecodeImage, which picks a decoder by the leading bytes. The library must be started
 * before bitmaps and graphics are made; an object that could not be set up carries the reason in
 * its status, which later calls test first. DrawImage paints on premultiplied copies, and
 * StoreSurface converts the result back into the target.
 */
#include "gdiplus/bitmap.h"

#include <cairo.h>
#include <png.h>
#include <turbojpeg.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "sim/control.h"

namespace Gdiplus {
namespace {

// The first call measures, the second converts. Both count the terminator, which is then cut off:
// a.png measures 6 and ends as 5 bytes. A failure (0) and an empty name (1) both give an empty
// path, which FromFile reports as FileNotFound.
std::string Utf8Path(const WCHAR* name) {
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, name, -1, nullptr, 0, nullptr, nullptr);
    if (bytes <= 1) return std::string();
    std::string out(size_t(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, name, -1, &out[0], bytes, nullptr, nullptr);
    out.resize(size_t(bytes - 1));
    return out;
}

bool ReadFile(const std::string& path, std::vector<uint8_t>* out) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    uint8_t chunk[65536];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) out->insert(out->end(), chunk, chunk + n);
    // fread returns 0 at the end and on an error alike; ferror tells them apart. An empty file
    // succeeds here and is refused later by DecodeImage.
    const bool ok = !std::ferror(f);
    std::fclose(f);
    return ok;
}

// At 4 bytes a pixel this caps a decoded image at 1 GiB; 16384 x 16384 is just allowed.
constexpr uint64_t kMaxPixels = 1u << 28;

bool DecodePng(const uint8_t* file, size_t size, UINT* w, UINT* h, std::vector<uint8_t>* px, PixelFormat* format) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, file, size)) return false;
    *format = (image.format & PNG_FORMAT_FLAG_COLORMAP) ? PixelFormat8bppIndexed
              : (image.format & PNG_FORMAT_FLAG_ALPHA)  ? PixelFormat32bppARGB
                                                        : PixelFormat24bppRGB;
    // From here on the field says what libpng is to deliver, so the file's own format had to be
    // read before this. PNG_IMAGE_SIZE depends on it too.
    image.format = PNG_FORMAT_BGRA;
    if (uint64_t(image.width) * image.height > kMaxPixels) {
        // png_image_finish_read would release libpng's state, but this path never reaches it.
        png_image_free(&image);
        return false;
    }
    px->resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, px->data(), 0, nullptr)) return false;
    *w = image.width;
    *h = image.height;
    return true;
}

bool DecodeJpeg(const uint8_t* file, size_t size, UINT* w, UINT* h, std::vector<uint8_t>* px) {
    tjhandle tj = tjInitDecompress();
    if (!tj) return false;
    int width = 0, height = 0, subsampling = 0, colourspace = 0;
    // Reads just the header, so the size is checked before memory is allocated for it. The width
    // and height go to the caller even on failure; only the result tells whether they count.
    bool ok = tjDecompressHeader3(tj, file, (unsigned long)size, &width, &height,
                                  &subsampling, &colourspace) == 0 &&
              width > 0 && height > 0 && uint64_t(width) * height <= kMaxPixels;
    if (ok) {
        px->resize(size_t(width) * height * 4);
        ok = tjDecompress2(tj, file, (unsigned long)size, px->data(), width, 0, height,
                           TJPF_BGRA, 0) == 0;
    }
    tjDestroy(tj);
    *w = UINT(width);
    *h = UINT(height);
    return ok;
}

uint32_t Le(const uint8_t* f, size_t at, int bytes) {
    uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= uint32_t(f[at + i]) << (8 * i);
    return v;
}

// Uncompressed 24- and 32-bit BMP; the fourth byte of a 32-bit pixel is not
// alpha, so every pixel is opaque.
bool DecodeBmp(const uint8_t* f, size_t size, UINT* w, UINT* h, std::vector<uint8_t>* px) {
    // The 14-byte file header and a 40-byte info header must be there, which covers each fixed
    // field read below.
    if (size < 54) return false;
    const uint32_t offset = Le(f, 10, 4), headerSize = Le(f, 14, 4);
    const int32_t width = int32_t(Le(f, 18, 4)), rawHeight = int32_t(Le(f, 22, 4));
    const uint32_t bits = Le(f, 28, 2), compression = Le(f, 30, 4);
    if (headerSize < 40 || width <= 0 || rawHeight == 0 || rawHeight == INT32_MIN) return false;
    if ((bits != 24 && bits != 32) || compression != 0) return false;
    const bool topDown = rawHeight < 0;
    const uint64_t height = topDown ? uint64_t(-int64_t(rawHeight)) : uint64_t(rawHeight);
    if (uint64_t(width) * height > kMaxPixels) return false;
    // Rows are padded to 4 bytes: 5 pixels of 24 bits fill 15 bytes and take (120 + 31) / 32 * 4 =
    // 16.
    const uint64_t rowBytes = ((uint64_t(width) * bits + 31) / 32) * 4;
    // The offset test comes first because the unsigned subtraction would wrap. The division then
    // counts the whole rows that the file still holds.
    if (offset > size || (size - offset) / rowBytes < height) return false;
    px->resize(size_t(width) * height * 4);
    for (uint64_t r = 0; r < height; ++r) {
        // A positive height means the rows are stored bottom up: with 3 rows, output row 0 comes
        // from stored row 2.
        const uint8_t* src = f + offset + (topDown ? r : height - 1 - r) * rowBytes;
        uint8_t* dst = px->data() + r * width * 4;
        for (int32_t x = 0; x < width; ++x, src += bits / 8, dst += 4) {
            dst[0] = src[0];
            dst[1] = src[1];
            dst[2] = src[2];
            dst[3] = 255;
        }
    }
    *w = UINT(width);
    *h = UINT(height);
    return true;
}

}  // namespace

// cairo keeps premultiplied alpha; the bitmaps keep it straight.

static void Premultiply(const uint8_t* src, uint8_t* dst, UINT w, UINT h, int dstStride) {
    for (UINT r = 0; r < h; ++r) {
        const uint8_t* s = src + size_t(r) * w * 4;
        uint8_t* d = dst + size_t(r) * dstStride;
        for (UINT x = 0; x < w; ++x, s += 4, d += 4) {
            const unsigned a = s[3];
            // Adding 127 rounds to the nearest value: colour 200 at alpha 128 gives 25727 / 255 =
            // 100.
            for (int c = 0; c < 3; ++c) d[c] = uint8_t((s[c] * a + 127) / 255);
            d[3] = uint8_t(a);
        }
    }
}

static void Unpremultiply(const uint8_t* src, int srcStride, uint8_t* dst, UINT w, UINT h) {
    for (UINT r = 0; r < h; ++r) {
        const uint8_t* s = src + size_t(r) * srcStride;
        uint8_t* d = dst + size_t(r) * w * 4;
        for (UINT x = 0; x < w; ++x, s += 4, d += 4) {
            const unsigned a = s[3];
            for (int c = 0; c < 3; ++c) {
                // At alpha 0 the colour is lost and becomes 0, which also avoids a division by
                // zero. Rounding makes the way back inexact: 100 at alpha 128 gives 199, where
                // Premultiply started from 200.
                const unsigned v = a ? (s[c] * 255u + a / 2) / a : 0;
                d[c] = uint8_t(v > 255 ? 255 : v);
            }
            d[3] = uint8_t(a);
        }
    }
}

}  // namespace Gdiplus

bool vuv::gdiplus::DecodeImage(const uint8_t* file, size_t size, UINT* w, UINT* h, std::vector<uint8_t>* px,
                               Gdiplus::PixelFormat* format) {
    using namespace Gdiplus;
    PixelFormat f = PixelFormat24bppRGB;
    bool ok = false;
    if (size >= 8 && std::memcmp(file, "\x89PNG", 4) == 0) {
        ok = DecodePng(file, size, w, h, px, &f);
    } else if (size >= 3 && file[0] == 0xFF && file[1] == 0xD8) {
        ok = DecodeJpeg(file, size, w, h, px);
    } else if (size >= 2 && file[0] == 'B' && file[1] == 'M') {
        ok = DecodeBmp(file, size, w, h, px);
        // DecodeBmp dropped the fourth byte, so the reported format has no alpha.
        if (ok && Le(file, 28, 2) == 32) f = PixelFormat32bppRGB;
    }
    if (ok && format) *format = f;
    return ok;
}

cairo_surface_t* vuv::gdiplus::PremultipliedSurface(const Gdiplus::Bitmap& b, std::vector<uint8_t>* store) {
    using namespace Gdiplus;
    const int stride = cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, int(b.GetWidth()));
    store->assign(size_t(stride) * b.GetHeight(), 0);
    Premultiply(b.Pixels().data(), store->data(), b.GetWidth(), b.GetHeight(), stride);
    // The surface uses store's memory without copying it, so store must outlive the surface and
    // keep its size. The caller destroys the surface.
    return cairo_image_surface_create_for_data(store->data(), CAIRO_FORMAT_ARGB32, int(b.GetWidth()),
                                               int(b.GetHeight()), stride);
}

void vuv::gdiplus::StoreSurface(cairo_surface_t* surface, Gdiplus::Bitmap* bitmap) {
    // Finishes cairo's pending drawing before its memory is read directly.
    cairo_surface_flush(surface);
    Gdiplus::Unpremultiply(cairo_image_surface_get_data(surface), cairo_image_surface_get_stride(surface),
                           bitmap->Pixels().data(), bitmap->GetWidth(), bitmap->GetHeight());
}

namespace Gdiplus {
using vuv::gdiplus::PremultipliedSurface;

Bitmap::Bitmap(INT width, INT height, PixelFormat format) {
    if (!vuv::gdiplus::IsStarted()) {
        status_ = GdiplusNotInitialized;
        return;
    }
    if (width < 1 || height < 1 || format != PixelFormat32bppARGB ||
        uint64_t(width) * uint64_t(height) > kMaxPixels) {
        status_ = InvalidParameter;
        return;
    }
    width_ = UINT(width);
    height_ = UINT(height);
    pixels_.assign(size_t(width_) * height_ * 4, 0);
}

// The caller owns the result even when loading failed. On success format_ tells the file's own
// format, while the pixels are BGRA whatever it says.
Bitmap* Bitmap::FromFile(const WCHAR* filename, BOOL) {
    Bitmap* b = new Bitmap();
    if (!vuv::gdiplus::IsStarted()) {
        b->status_ = GdiplusNotInitialized;
        return b;
    }
    if (!filename || vuv::sim::Fault("GdipCreateBitmapFromFile")) {
        b->status_ = InvalidParameter;
        return b;
    }
    std::vector<uint8_t> file;
    const std::string path = Utf8Path(filename);
    if (path.empty() || !ReadFile(path, &file)) {
        b->status_ = FileNotFound;
        return b;
    }
    UINT w = 0, h = 0;
    std::vector<uint8_t> px;
    if (!vuv::gdiplus::DecodeImage(file.data(), file.size(), &w, &h, &px, &b->format_)) {
        b->status_ = UnknownImageFormat;
        return b;
    }
    b->width_ = w;
    b->height_ = h;
    b->pixels_ = std::move(px);
    return b;
}

Status Bitmap::LockBits(const Rect* rect, UINT flags, PixelFormat format, BitmapData* data) {
    if (status_ != Ok) return status_;
    if (!data || format != PixelFormat32bppARGB || !(flags & ImageLockModeRead)) return InvalidParameter;
    if (locked_) return WrongState;
    Rect all(0, 0, INT(width_), INT(height_));
    const Rect r = rect ? *rect : all;
    // The sums are 64-bit, as X + Width could overflow an INT.
    if (r.X < 0 || r.Y < 0 || r.Width < 1 || r.Height < 1 || int64_t(r.X) + r.Width > width_ ||
        int64_t(r.Y) + r.Height > height_)
        return InvalidParameter;
    data->Width = UINT(r.Width);
    data->Height = UINT(r.Height);
    data->Stride = INT(width_ * 4);
    data->PixelFormat = PixelFormat32bppARGB;
    // Points into the bitmap's own pixels, with the full row as stride: in a bitmap 100 wide, a
    // rectangle at (10, 2) starts (2 * 100 + 10) * 4 = 840 bytes in.
    data->Scan0 = pixels_.data() + (size_t(r.Y) * width_ + size_t(r.X)) * 4;
    data->Reserved = 0;
    locked_ = true;
    return Ok;
}

// LockBits handed out the pixels themselves, so nothing has to be written back.
Status Bitmap::UnlockBits(BitmapData*) {
    if (!locked_) return WrongState;
    locked_ = false;
    return Ok;
}

Graphics* Graphics::FromImage(Bitmap* image) {
    Graphics* g = new Graphics(image);
    if (!vuv::gdiplus::IsStarted())
        g->status_ = GdiplusNotInitialized;
    else if (!image || image->GetLastStatus() != Ok)
        g->status_ = InvalidParameter;
    return g;
}

Status Graphics::SetSmoothingMode(SmoothingMode mode) {
    if (status_ != Ok) return status_;
    smoothing_ = mode;
    return Ok;
}

Status Graphics::DrawImage(const Bitmap* image, const Rect& rect) {
    if (status_ != Ok) return status_;
    if (!image || image->GetLastStatus() != Ok || image->GetWidth() == 0 || rect.Width == 0 ||
        rect.Height == 0)
        return InvalidParameter;
    std::vector<uint8_t> dstStore, srcStore;
    // Both surfaces are copies, so drawing a bitmap onto itself reads its old pixels.
    cairo_surface_t* dst = PremultipliedSurface(*target_, &dstStore);
    cairo_surface_t* src = PremultipliedSurface(*image, &srcStore);
    cairo_t* cr = cairo_create(dst);
    cairo_rectangle(cr, rect.X, rect.Y, rect.Width, rect.Height);
    // Clips in target pixels, before the coordinates change. Without it the padded source below
    // would cover the whole target.
    cairo_clip(cr);
    cairo_translate(cr, rect.X, rect.Y);
    // Maps source pixels to the rectangle: 100 pixels into a width of 50 scale by 0.5, so source x
    // 40 lands at rect.X + 20.
    cairo_scale(cr, double(rect.Width) / image->GetWidth(), double(rect.Height) / image->GetHeight());
    cairo_set_source_surface(cr, src, 0, 0);
    // Repeats the edge pixels outward, so scaling doesn't blend the border with transparency.
    cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);
    cairo_pattern_set_filter(cairo_get_source(cr), smoothing_ == SmoothingModeHighQuality
                                                       ? CAIRO_FILTER_GOOD
                                                       : CAIRO_FILTER_BILINEAR);
    cairo_paint(cr);
    // A cairo context keeps its first error, so one check after the last call covers them all. It
    // must come before cairo_destroy.
    const bool ok = cairo_status(cr) == CAIRO_STATUS_SUCCESS;
    cairo_destroy(cr);
    vuv::gdiplus::StoreSurface(dst, target_);
    cairo_surface_destroy(src);
    cairo_surface_destroy(dst);
    return ok ? Ok : GenericError;
}

}  // namespace Gdiplus
