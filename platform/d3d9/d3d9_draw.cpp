// What the software device draws: clears, textured rectangles (pixman:
// scaled, filtered, alpha-masked composites, with D3D9's sampling positions),
// the depth test, StretchRect (libyuv converts and scales) and presents into
// the windows of the virtual desktop.
#include <pixman.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include <libyuv.h>

#include "d3d9/d3d9_internal.h"
#include "user/desktop.h"

namespace vuv::d3d9 {
namespace {

// Draws into plain memory rows by wrapping them as pixman images, and copies between surfaces
// through libyuv. DrawQuad cuts a rectangle to whole pixels, tests its single depth value,
// composites the passing pixels from a solid colour or from the texels of Texture::Drawable, and
// then records the depth. DepthBuffer puts off filling its memory: a whole clear and the writes
// after it are kept as a list, which Materialized replays once real values are needed. Depth
// pixels must therefore be reached through Materialized, because the memory behind them may be
// stale until then.
pixman_image_t* Bits(pixman_format_code_t format, UINT width, UINT height, const void* bits, UINT pitch) {
    // pixman borrows these rows instead of copying them, so they must outlive the image. The const
    // is cast away because the call takes a mutable pointer even for an image that is only read.
    return pixman_image_create_bits(format, int(width), int(height),
                                    reinterpret_cast<uint32_t*>(const_cast<void*>(bits)), int(pitch));
}

// With x8r8g8b8 pixman takes the fourth byte as opaque; any other target format is handled as
// having real alpha.
pixman_format_code_t TargetFormat(const Pixels& p) {
    return p.format == D3DFMT_X8R8G8B8 ? PIXMAN_x8r8g8b8 : PIXMAN_a8r8g8b8;
}

// pixman's fixed point has 16 fraction bits: 1.0 becomes 65536, and kNearestBias becomes 1, the
// smallest step it can hold.
pixman_fixed_t Fixed(double v) { return pixman_double_to_fixed(v); }

// pixman's nearest filter gives a position on a texel boundary to the texel
// before it; point sampling takes the one after (floor).
constexpr double kNearestBias = 1.0 / 65536.0;

// Source position = (sx p + tx, sy q + ty) for destination position (p, q);
// pixman asks at pixel centres (i + 0.5).
void SetTransform(pixman_image_t* image, double sx, double tx, double sy, double ty) {
    pixman_transform_t t = {{{Fixed(sx), 0, Fixed(tx)}, {0, Fixed(sy), Fixed(ty)}, {0, 0, pixman_fixed_1}}};
    pixman_image_set_transform(image, &t);
}

pixman_repeat_t Repeat(DWORD address) {
    switch (address) {
    case D3DTADDRESS_WRAP: return PIXMAN_REPEAT_NORMAL;
    case D3DTADDRESS_MIRROR: return PIXMAN_REPEAT_REFLECT;
    case D3DTADDRESS_BORDER: return PIXMAN_REPEAT_NONE;  // a transparent black border
    // Clamping and any address mode not listed repeat the edge texel.
    default: return PIXMAN_REPEAT_PAD;
    }
}

// z is the incoming depth and stands on the left of each comparison. D3DCMP_ALWAYS and unknown
// values take the default and pass.
bool DepthPasses(DWORD func, uint16_t z, uint16_t stored) {
    switch (func) {
    case D3DCMP_NEVER: return false;
    case D3DCMP_LESS: return z < stored;
    case D3DCMP_EQUAL: return z == stored;
    case D3DCMP_LESSEQUAL: return z <= stored;
    case D3DCMP_GREATER: return z > stored;
    case D3DCMP_NOTEQUAL: return z != stored;
    case D3DCMP_GREATEREQUAL: return z >= stored;
    default: return true;
    }
}

// Whether every stored depth of row[from, to) lets z pass; the usual tests
// look at the row's nearest or farthest value only.
bool RowPasses(DWORD func, uint16_t z, const uint16_t* row, LONG from, LONG to) {
    // z is below every stored value exactly when it is below the smallest one. For a row holding
    // 300 and 500, z = 300 fails LESS but passes LESSEQUAL.
    if (func == D3DCMP_LESS || func == D3DCMP_LESSEQUAL) {
        uint16_t nearest = 0xFFFF;
        for (LONG x = from; x < to; ++x) nearest = std::min(nearest, row[x]);
        return func == D3DCMP_LESS ? z < nearest : z <= nearest;
    }
    if (func == D3DCMP_GREATER || func == D3DCMP_GREATEREQUAL) {
        uint16_t farthest = 0;
        for (LONG x = from; x < to; ++x) farthest = std::max(farthest, row[x]);
        return func == D3DCMP_GREATER ? z > farthest : z >= farthest;
    }
    // EQUAL, NOTEQUAL and NEVER cannot be decided from one extreme value, so each pixel is tested
    // until one fails.
    for (LONG x = from; x < to; ++x)
        if (!DepthPasses(func, z, row[x])) return false;
    return true;
}

// Whole pixels whose centres lie in [lo, hi), clamped to [min, max).
void Span(float lo, float hi, LONG min, LONG max, LONG* first, LONG* end) {
    *first = LONG(std::clamp(std::ceil(double(lo)), double(min), double(max)));
    *end = LONG(std::clamp(std::ceil(double(hi)), double(min), double(max)));
}

}  // namespace

// The rectangle is not clipped here, so it must already lie inside the target; an empty or
// inverted one draws nothing.
void FillRect(Pixels& target, const RECT& r, D3DCOLOR color) {
    const int w = r.right - r.left, h = r.bottom - r.top;
    if (w <= 0 || h <= 0) return;
    // pixman counts the stride in 32-bit words, hence pitch / 4. It returns false when it has no
    // fill routine for the case, and the loop below then does the work.
    if (pixman_fill(reinterpret_cast<uint32_t*>(target.bytes.get()), int(target.pitch / 4), 32, r.left, r.top, w, h,
                    color))
        return;
    for (LONG y = r.top; y < r.bottom; ++y)
        std::fill_n(reinterpret_cast<uint32_t*>(target.Row(UINT(y))) + r.left, w, color);
}

void FillDepth(Pixels& depth, const RECT& r, uint16_t value) {
    for (LONG y = r.top; y < r.bottom; ++y)
        std::fill_n(reinterpret_cast<uint16_t*>(depth.Row(UINT(y))) + r.left, r.right - r.left, value);
}

void DepthBuffer::Clear(const RECT& r, uint16_t value) {
    const RECT whole = Extent();
    // RECT is four LONGs without padding, so comparing the bytes compares the coordinates.
    if (std::memcmp(&r, &whole, sizeof r) == 0) {
        // A whole clear outdates every earlier write, so the list is dropped and no pixel is
        // touched. While lazy_ is set, pixels_ may hold old values.
        lazy_ = true;
        clear_ = value;
        writes_.clear();
        return;
    }
    // A partial clear needs real pixels. This ends the lazy state until the next whole clear.
    FillDepth(Materialized(), r, value);
}

bool DepthBuffer::Passes(DWORD func, uint16_t z, const RECT& r) const {
    if (func == D3DCMP_ALWAYS) return true;
    // False here means "not known", not "fails": the caller must then look at the pixels.
    if (!lazy_ || (func != D3DCMP_LESS && func != D3DCMP_LESSEQUAL)) return false;
    // The nearest depth that may lie in r.
    uint16_t nearest = clear_;
    // A nearer write still counts when a later one has covered it, so the minimum can be too near
    // but never too far, and a true answer holds. With a clear to 65535 and a write of 30000
    // overlapping r, z = 20000 passes LESS and z = 40000 returns false.
    for (const auto& [w, value] : writes_) {
        RECT overlap;
        if (IntersectRect(&overlap, &w, &r)) nearest = std::min(nearest, value);
    }
    return func == D3DCMP_LESS ? z < nearest : z <= nearest;
}

void DepthBuffer::Write(const RECT& r, uint16_t z) {
    constexpr size_t kMostWrites = 64;
    // The cap bounds the list that Passes scans on each call. Once it is reached, the list is
    // replayed into pixels and writes go straight to memory until the next whole clear.
    if (!lazy_ || writes_.size() >= kMostWrites) {
        FillDepth(Materialized(), r, z);
        return;
    }
    writes_.emplace_back(r, z);
}

Pixels& DepthBuffer::Materialized() {
    if (lazy_) {
        FillDepth(pixels_, Extent(), clear_);
        // Replayed in the order they were made, after the clear value, so that the latest write
        // wins where rectangles overlap.
        for (const auto& [w, value] : writes_) FillDepth(pixels_, w, value);
        writes_.clear();
        lazy_ = false;
    }
    return pixels_;
}

Texture::View Texture::Drawable(bool alpha) {
    Pixels& p = pixels_;
    // These rows can be drawn as they are, so the view points straight into the texture's memory
    // and nothing is converted.
    if (p.format == D3DFMT_X8R8G8B8 || (p.format == D3DFMT_A8R8G8B8 && !alpha))
        return View{reinterpret_cast<const uint32_t*>(p.bytes.get()), int(p.pitch), false};
    const int w = int(p.width), h = int(p.height), stride = w * 4;
    // The converted copy is reused while the versions match. drawnVersion_ starts at 0 and
    // version_ at 1, so the first draw converts.
    if (drawnVersion_ != version_) {
        drawable_.resize(size_t(w) * size_t(h));
        auto* out = reinterpret_cast<uint8_t*>(drawable_.data());
        const int pitch = int(p.pitch);
        switch (p.format) {
        // pixman expects colours already multiplied by their alpha, which D3D9 texels are not.
        case D3DFMT_A8R8G8B8: libyuv::ARGBAttenuate(p.bytes.get(), pitch, out, stride, w, h); break;
        case D3DFMT_R8G8B8: libyuv::RGB24ToARGB(p.bytes.get(), pitch, out, stride, w, h); break;
        case D3DFMT_YUY2: libyuv::YUY2ToARGB(p.bytes.get(), pitch, out, stride, w, h); break;
        case D3DFMT_UYVY: libyuv::UYVYToARGB(p.bytes.get(), pitch, out, stride, w, h); break;
        default: std::fill(drawable_.begin(), drawable_.end(), 0xFF000000u); break;
        }
        drawnVersion_ = version_;
    }
    // An A8R8G8B8 texture gets this far only when its alpha counts; the other formats were
    // converted to opaque colour.
    return View{drawable_.data(), stride, p.format == D3DFMT_A8R8G8B8};
}

void DrawQuad(Pixels& target, DepthBuffer* depth, const Quad& q, const DrawState& s) {
    // Depth outside [0, 1] is clipped away.
    if (!(q.z >= 0.0f && q.z <= 1.0f)) return;
    const RECT view{std::max<LONG>(s.viewport.left, 0), std::max<LONG>(s.viewport.top, 0),
                    std::min<LONG>(s.viewport.right, LONG(target.width)),
                    std::min<LONG>(s.viewport.bottom, LONG(target.height))};
    RECT r;
    // D3D9 puts pixel centres on whole coordinates: a quad from -0.5 to 9.5 covers pixels 0 to 9.
    Span(q.x0, q.x1, view.left, view.right, &r.left, &r.right);
    Span(q.y0, q.y1, view.top, view.bottom, &r.top, &r.bottom);
    if (r.left >= r.right || r.top >= r.bottom) return;

    // The depth test, inside the depth buffer only (a target may be larger).
    const uint16_t z = uint16_t(std::lround(double(q.z) * 65535.0));
    RECT dz{};
    const RECT extent = depth ? depth->Extent() : RECT{};
    // Without an overlap there is nothing to test or write, and the quad is drawn whole.
    const bool tested = s.depthTest && depth && IntersectRect(&dz, &r, &extent);
    std::vector<pixman_box32_t> passing;
    bool allPass = true;
    // The cheap answer comes first; only when it is not certain are the depth pixels made and
    // read.
    if (tested && !depth->Passes(s.depthFunc, z, dz)) {
        Pixels& stored = depth->Materialized();
        for (LONG y = dz.top; y < dz.bottom && allPass; ++y)
            allPass = RowPasses(s.depthFunc, z, reinterpret_cast<const uint16_t*>(stored.Row(UINT(y))), dz.left,
                                dz.right);
        if (!allPass) {
            // Builds one-pixel-high boxes of passing pixels, which become the clip region. Rows
            // below the depth buffer are not tested and pass whole.
            for (LONG y = r.top; y < r.bottom; ++y) {
                if (y < dz.top || y >= dz.bottom) {
                    passing.push_back(pixman_box32_t{r.left, y, r.right, y + 1});
                    continue;
                }
                const auto* row = reinterpret_cast<const uint16_t*>(stored.Row(UINT(y)));
                LONG runStart = r.left;
                // Runs one step past the last tested pixel, where pass is false, so that a run
                // reaching the edge is closed as well. r.left is never negative, so dz.left equals
                // r.left and runStart begins on a tested pixel.
                for (LONG x = dz.left; x <= dz.right; ++x) {
                    const bool pass = x < dz.right && DepthPasses(s.depthFunc, z, row[x]);
                    if (!pass) {
                        if (x > runStart) passing.push_back(pixman_box32_t{runStart, y, x, y + 1});
                        runStart = x + 1;
                    }
                }
                // Pixels to the right of the depth buffer are untested and so are drawn.
                if (r.right > dz.right) passing.push_back(pixman_box32_t{dz.right, y, r.right, y + 1});
            }
        }
    }

    pixman_image_t* dst = Bits(TargetFormat(target), target.width, target.height, target.bytes.get(), target.pitch);
    pixman_region32_t clip;
    if (!allPass) {
        pixman_region32_init_rects(&clip, passing.data(), int(passing.size()));
        pixman_image_set_clip_region32(dst, &clip);
    }

    const uint8_t alpha = s.diffuseAlpha ? uint8_t(q.diffuse >> 24) : 255;
    pixman_image_t* src;
    pixman_image_t* mask = nullptr;
    if (s.texture) {
        const Pixels& t = s.texture->Memory();
        const Texture::View v = s.texture->Drawable(s.textureAlpha);
        src = Bits(v.alpha ? PIXMAN_a8r8g8b8 : PIXMAN_x8r8g8b8, t.width, t.height, v.bits, UINT(v.stride));
        // Texel-space position of pixel i (centre at i): size * u(i); pixman
        // asks for the position of i + 0.5.
        const double sx = double(q.u1 - q.u0) * t.width / double(q.x1 - q.x0);
        const double sy = double(q.v1 - q.v0) * t.height / double(q.y1 - q.y0);
        // With x0 = 0, u0 = 0 and a scale of 1, pixel 0 samples position 0, a texel boundary. The
        // bias makes the nearest filter take texel 0 there; bilinear filtering needs the exact
        // position.
        const double bias = s.bilinear ? 0.0 : kNearestBias;
        SetTransform(src, sx, double(q.u0) * t.width - sx * (double(q.x0) + 0.5) + bias, sy,
                     double(q.v0) * t.height - sy * (double(q.y0) + 0.5) + bias);
        pixman_image_set_filter(src, s.bilinear ? PIXMAN_FILTER_BILINEAR : PIXMAN_FILTER_NEAREST, nullptr, 0);
        pixman_image_set_repeat(src, Repeat(s.addressU));
        if (alpha != 255) {
            // Multiplying by 257 widens 8 bits to 16 exactly: 255 becomes 65535 and 128 becomes
            // 32896.
            pixman_color_t m{0, 0, 0, uint16_t(alpha * 257)};
            mask = pixman_image_create_solid_fill(&m);
        }
    } else {
        // The diffuse colour, premultiplied.
        auto channel = [&](int shift) { return uint16_t(((q.diffuse >> shift) & 255) * alpha / 255 * 257); };
        // For a diffuse of 0x80FF0000 with its alpha counted, red is 255 * 128 / 255 = 128, then
        // 32896 in 16 bits.
        pixman_color_t c{channel(16), channel(8), channel(0), uint16_t(alpha * 257)};
        src = pixman_image_create_solid_fill(&c);
    }
    // The source origin equals the destination origin, so the transform receives target
    // coordinates, as its offsets assume. OVER on a premultiplied source gives the SRCALPHA /
    // INVSRCALPHA blend.
    pixman_image_composite32(s.blend ? PIXMAN_OP_OVER : PIXMAN_OP_SRC, src, mask, dst, r.left, r.top, 0, 0, r.left,
                             r.top, r.right - r.left, r.bottom - r.top);
    if (mask) pixman_image_unref(mask);
    pixman_image_unref(src);
    pixman_image_unref(dst);
    // The region was initialised only on this same condition.
    if (!allPass) pixman_region32_fini(&clip);

    if (tested && s.depthWrite) {
        if (allPass) {
            depth->Write(dz, z);
        } else {
            Pixels& stored = depth->Materialized();
            for (LONG y = dz.top; y < dz.bottom; ++y) {
                auto* row = reinterpret_cast<uint16_t*>(stored.Row(UINT(y)));
                // Repeats the test against depths still unchanged since the clip was built, so
                // exactly the pixels drawn inside the buffer are updated.
                for (LONG x = dz.left; x < dz.right; ++x)
                    if (DepthPasses(s.depthFunc, z, row[x])) row[x] = z;
            }
        }
    }
}

HRESULT Stretch(Pixels& src, const RECT& sr, Pixels& dst, const RECT& dr, D3DTEXTUREFILTERTYPE filter) {
    const int sw = sr.right - sr.left, sh = sr.bottom - sr.top, dw = dr.right - dr.left, dh = dr.bottom - dr.top;
    auto mode = filter == D3DTEXF_NONE || filter == D3DTEXF_POINT ? libyuv::kFilterNone : libyuv::kFilterBilinear;
    // With no filter named, a copy that changes size is smoothed; an explicit D3DTEXF_POINT stays
    // unfiltered.
    if (filter == D3DTEXF_NONE && (sw != dw || sh != dh)) mode = libyuv::kFilterBilinear;
    const int sp = int(src.pitch), dp = int(dst.pitch);
    const bool dst32 = dst.format == D3DFMT_A8R8G8B8 || dst.format == D3DFMT_X8R8G8B8;
    uint8_t* d32 = dst.Plane(0) + size_t(dr.top) * size_t(dp) + size_t(dr.left) * 4;
    switch (src.format) {
    case D3DFMT_A8R8G8B8:
    case D3DFMT_X8R8G8B8:
    case D3DFMT_A2R10G10B10: {
        if (!dst32 && dst.format != src.format) return D3DERR_INVALIDCALL;
        // 10-bit channels do not fall on byte borders, so scaling them as four bytes would mix
        // channels. Only a same-size copy to the same format is let through.
        if (src.format == D3DFMT_A2R10G10B10 && (sw != dw || sh != dh || dst.format != src.format))
            return D3DERR_INVALIDCALL;
        const uint8_t* s = src.Plane(0) + size_t(sr.top) * size_t(sp) + size_t(sr.left) * 4;
        return libyuv::ARGBScale(s, sp, sw, sh, d32, dp, dw, dh, mode) == 0 ? S_OK : D3DERR_INVALIDCALL;
    }
    case D3DFMT_R8G8B8:
    case D3DFMT_YUY2:
    case D3DFMT_UYVY: {
        // Other targets go on to the plain copy at the end, which accepts only the same format and
        // size.
        if (!dst32) break;
        // Converted to 32 bits first, from the pixel pair holding the left edge.
        const bool pairs = src.format != D3DFMT_R8G8B8;
        // Two YUY2 or UYVY pixels share one U and V, so conversion must start on an even pixel. A
        // source from 3 to 7 is converted from 2 to 8, and the scaler then skips one pixel, 4
        // bytes, to start at 3.
        const int left = pairs ? sr.left & ~1 : sr.left;
        const int right = pairs ? std::min<int>((sr.right + 1) & ~1, int(src.width)) : sr.right;
        const int cw = right - left, stride = cw * 4;
        std::vector<uint8_t> argb(size_t(stride) * size_t(sh));
        const uint8_t* s = src.Plane(0) + size_t(sr.top) * size_t(sp) + size_t(left) * BytesPerPixel(src.format);
        int failed;
        if (src.format == D3DFMT_R8G8B8)
            failed = libyuv::RGB24ToARGB(s, sp, argb.data(), stride, cw, sh);
        else if (src.format == D3DFMT_YUY2)
            failed = libyuv::YUY2ToARGB(s, sp, argb.data(), stride, cw, sh);
        else
            failed = libyuv::UYVYToARGB(s, sp, argb.data(), stride, cw, sh);
        if (failed) return D3DERR_INVALIDCALL;
        return libyuv::ARGBScale(argb.data() + size_t(sr.left - left) * 4, stride, sw, sh, d32, dp, dw, dh, mode) == 0
                   ? S_OK
                   : D3DERR_INVALIDCALL;
    }
    case D3DFMT_NV12: {
        // Chroma covers blocks of 2 x 2 pixels, so an odd origin would fall inside a block.
        if (dst.format != D3DFMT_NV12 || (sr.left | sr.top | dr.left | dr.top) & 1) return D3DERR_INVALIDCALL;
        const uint8_t* sy = src.Plane(0) + size_t(sr.top) * size_t(sp) + size_t(sr.left);
        // UV pairs take two bytes for two pixels, so the byte offset equals the luma one while the
        // rows halve: an origin of (6, 4) is row 2, byte 6.
        const uint8_t* suv = src.Plane(1) + size_t(sr.top / 2) * size_t(sp) + size_t(sr.left);
        uint8_t* dy = dst.Plane(0) + size_t(dr.top) * size_t(dp) + size_t(dr.left);
        uint8_t* duv = dst.Plane(1) + size_t(dr.top / 2) * size_t(dp) + size_t(dr.left);
        return libyuv::NV12Scale(sy, sp, suv, sp, sw, sh, dy, dp, duv, dp, dw, dh, mode) == 0 ? S_OK
                                                                                               : D3DERR_INVALIDCALL;
    }
    case D3DFMT_YV12: {
        if (dst.format != D3DFMT_YV12 || (sr.left | sr.top | dr.left | dr.top) & 1) return D3DERR_INVALIDCALL;
        // Each chroma plane has half the pitch and half the rows: an origin of (6, 4) is row 2,
        // byte 3. The scaler takes U before V, so plane 2 is passed ahead of plane 1.
        const size_t sc = size_t(sr.top / 2) * size_t(sp / 2) + size_t(sr.left / 2);
        const size_t dc = size_t(dr.top / 2) * size_t(dp / 2) + size_t(dr.left / 2);
        return libyuv::I420Scale(src.Plane(0) + size_t(sr.top) * size_t(sp) + size_t(sr.left), sp,
                                 src.Plane(2) + sc, sp / 2, src.Plane(1) + sc, sp / 2, sw, sh,
                                 dst.Plane(0) + size_t(dr.top) * size_t(dp) + size_t(dr.left), dp, dst.Plane(2) + dc,
                                 dp / 2, dst.Plane(1) + dc, dp / 2, dw, dh, mode) == 0
                   ? S_OK
                   : D3DERR_INVALIDCALL;
    }
    default: break;
    }
    // Other pairs: copies of one format at one size.
    if (dst.format != src.format || sw != dw || sh != dh) return D3DERR_INVALIDCALL;
    const UINT bpp = BytesPerPixel(src.format);
    // An odd start would split a pixel pair and shift the shared U and V bytes out of place.
    if ((src.format == D3DFMT_YUY2 || src.format == D3DFMT_UYVY) && ((sr.left | dr.left) & 1))
        return D3DERR_INVALIDCALL;
    // Copied row by row, since the pitches of the two surfaces may differ.
    for (int y = 0; y < sh; ++y)
        std::memmove(dst.Plane(0) + size_t(dr.top + y) * size_t(dp) + size_t(dr.left) * bpp,
                     src.Plane(0) + size_t(sr.top + y) * size_t(sp) + size_t(sr.left) * bpp, size_t(sw) * bpp);
    return S_OK;
}

void ShowInWindow(Pixels& picture, const RECT& sr, HWND window, const RECT* destRect) {
    vuv::user::WithWindowBuffer(window, [&](vuv::user::WindowBuffer& b, const RECT&) {
        if (b.width <= 0 || b.height <= 0) return;
        pixman_format_code_t format;
        switch (b.bitsPerPixel) {
        case 32: format = PIXMAN_x8r8g8b8; break;
        case 24: format = PIXMAN_r8g8b8; break;
        case 16: format = PIXMAN_r5g6b5; break;
        default: format = PIXMAN_x1r5g5b5; break;
        }
        // Without a rectangle the picture fills the whole client buffer.
        const RECT d = destRect ? *destRect : RECT{0, 0, b.width, b.height};
        pixman_image_t* dst = Bits(format, UINT(b.width), UINT(b.height), b.bytes.data(), UINT(b.pitch));
        pixman_image_t* src = Bits(PIXMAN_x8r8g8b8, picture.width, picture.height, picture.bytes.get(), picture.pitch);
        // Point stretching: window pixel k of the destination shows source
        // pixel floor((k + 0.5) x source size / destination size).
        const double sx = double(sr.right - sr.left) / double(d.right - d.left);
        const double sy = double(sr.bottom - sr.top) / double(d.bottom - d.top);
        // Shrinking 4 pixels to 2 gives a scale of 2, so window pixel 0 asks for position 1.0.
        // That is a boundary, and the bias makes it show source pixel 1, as the floor formula
        // demands.
        SetTransform(src, sx, sr.left - sx * d.left + kNearestBias, sy, sr.top - sy * d.top + kNearestBias);
        pixman_image_set_filter(src, PIXMAN_FILTER_NEAREST, nullptr, 0);
        pixman_image_set_repeat(src, PIXMAN_REPEAT_PAD);
        // pixman clips to the window's image, so a destination rectangle may reach past its edges.
        pixman_image_composite32(PIXMAN_OP_SRC, src, nullptr, dst, d.left, d.top, 0, 0, d.left, d.top,
                                 d.right - d.left, d.bottom - d.top);
        pixman_image_unref(src);
        pixman_image_unref(dst);
    });
}

}  // namespace vuv::d3d9
