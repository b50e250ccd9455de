// DirectDraw 7 in software. Surfaces are memory; the primary surface is the
// screen of one monitor of the virtual desktop, of which only the window bound
// to its clipper is drawn; overlays keep their placement and colour key and
// are composed into a window when a test reads it.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <set>

#include "ddraw/ddraw_control.h"
#include "sim/control.h"
#include "user/desktop.h"

// Emulates a display driver that a renderer can draw through and a test can steer and inspect.
// DirectDrawCreateEx ties a DirectDraw to one monitor; that object creates clippers and surfaces,
// and each surface keeps its DirectDraw alive. Blt on the primary surface goes through
// DrawToWindow straight into the clipper window's pixels, whereas UpdateOverlay just records a
// placement that ReadWindow resolves later; both read source pixels with DecodePixel. Driver
// settings, the request log and the set of surfaces are shared under g_mutex. A monitor depth that
// differs from the one seen at creation makes the surfaces of that DirectDraw report themselves
// lost.
const GUID IID_IDirectDraw7 = {0x15e65ec0, 0x3b9c, 0x11d2, {0xb9, 0x2f, 0x00, 0x60, 0x97, 0x97, 0xea, 0x5b}};
const GUID IID_IDirectDrawSurface7 = {0x06675a80, 0x3b9b, 0x11d2, {0xb9, 0x2f, 0x00, 0x60, 0x97, 0x97, 0xea, 0x5b}};
const GUID IID_IDirectDrawClipper = {0x6c14db85, 0xa733, 0x11ce, {0xa5, 0x21, 0x00, 0x20, 0xaf, 0x0b, 0xe5, 0x60}};

namespace vuv::ddraw {
namespace {

constexpr DWORD Code(char a, char b, char c, char d) {
    // The first character lands in the lowest byte, as in a FOURCC: 'Y','U','Y','2' gives
    // 0x32595559. Casting through uint8_t keeps a negative char from spreading sign bits over the
    // other bytes.
    return DWORD(uint8_t(a)) | DWORD(uint8_t(b)) << 8 | DWORD(uint8_t(c)) << 16 | DWORD(uint8_t(d)) << 24;
}
// The RG and ARGB codes name formats that DirectDraw describes by bit masks, so that a single
// DWORD can identify RGB and YUV formats alike. FormatCode and FormatOf translate between the two
// descriptions.
constexpr DWORD kRG32 = Code('R', 'G', '3', '2'), kARGB = Code('A', 'R', 'G', 'B'), kRG24 = Code('R', 'G', '2', '4'),
                kRG16 = Code('R', 'G', '1', '6'), kRG15 = Code('R', 'G', '1', '5'), kYUY2 = Code('Y', 'U', 'Y', '2'),
                kYUYV = Code('Y', 'U', 'Y', 'V'), kYVYU = Code('Y', 'V', 'Y', 'U'), kUYVY = Code('U', 'Y', 'V', 'Y'),
                kVYUY = Code('V', 'Y', 'U', 'Y'), kI420 = Code('I', '4', '2', '0'), kIYUV = Code('I', 'Y', 'U', 'V'),
                kYV12 = Code('Y', 'V', '1', '2'), kNV12 = Code('N', 'V', '1', '2');

bool IsRgb(DWORD c) { return c == kRG32 || c == kARGB || c == kRG24 || c == kRG16 || c == kRG15; }
// Planar here means 4:2:0 with a full-size luma plane followed by chroma. It decides row size,
// memory size and the even-size rule in CreateSurface.
bool IsPlanar(DWORD c) { return c == kI420 || c == kIYUV || c == kYV12 || c == kNV12; }

// Whatever is not 32, 24 or 16 becomes kRG15, including the depth 0 reported for a monitor that no
// longer exists.
DWORD DepthCode(DWORD bits) { return bits == 32 ? kRG32 : bits == 24 ? kRG24 : bits == 16 ? kRG16 : kRG15; }

// The code of a pixel format; 0 when the stand-in does not know it.
DWORD FormatCode(const DDPIXELFORMAT& f) {
    // A FOURCC passes through unchecked here; CreateSurface decides later whether the surface kind
    // may use it.
    if (f.dwFlags & DDPF_FOURCC) return f.dwFourCC;
    if (!(f.dwFlags & DDPF_RGB)) return 0;
    if (f.dwRGBBitCount == 32) return (f.dwFlags & DDPF_ALPHAPIXELS) ? kARGB : kRG32;
    if (f.dwRGBBitCount == 24) return kRG24;
    // Both 16-bit layouts report 16 bits, so the green mask tells them apart: six green bits mean
    // 5-6-5, and other masks are taken as 5-5-5.
    if (f.dwRGBBitCount == 16) return f.dwGBitMask == 0x07E0 ? kRG16 : kRG15;
    return 0;
}

// The inverse of FormatCode. kRG15 is described as 16 bits with green mask 0x03E0, which
// FormatCode maps back to kRG15.
DDPIXELFORMAT FormatOf(DWORD code) {
    DDPIXELFORMAT f{};
    f.dwSize = sizeof(f);
    auto rgb = [&](DWORD bits, DWORD r, DWORD g, DWORD b) {
        f.dwFlags = DDPF_RGB, f.dwRGBBitCount = bits, f.dwRBitMask = r, f.dwGBitMask = g, f.dwBBitMask = b;
    };
    if (code == kRG32 || code == kARGB) rgb(32, 0xFF0000, 0xFF00, 0xFF);
    else if (code == kRG24) rgb(24, 0xFF0000, 0xFF00, 0xFF);
    else if (code == kRG16) rgb(16, 0xF800, 0x07E0, 0x001F);
    else if (code == kRG15) rgb(16, 0x7C00, 0x03E0, 0x001F);
    else f.dwFlags = DDPF_FOURCC, f.dwFourCC = code;
    if (code == kARGB) f.dwFlags |= DDPF_ALPHAPIXELS, f.dwRGBAlphaBitMask = 0xFF000000u;
    return f;
}

// For planar formats this counts the luma plane alone. The final 2 covers the 16-bit RGB formats
// and the packed YUV ones, where two pixels share four bytes.
int BytesPerPixel(DWORD code) {
    if (code == kRG32 || code == kARGB) return 4;
    if (code == kRG24) return 3;
    if (IsPlanar(code)) return 1;
    return 2;
}

uint8_t Clamp(int v) { return uint8_t(std::clamp(v, 0, 255)); }

// Fixed-point BT.601 conversion from limited range, scaled by 256, where adding 128 rounds before
// the shift. For y = 235 and u = v = 128, c is 298 * 219 = 65262, and (65262 + 128) >> 8 gives 255
// in each channel, so white. Inputs outside the nominal range can overshoot, hence Clamp.
uint32_t YuvToRgb(int y, int u, int v) {
    int c = 298 * (y - 16), d = u - 128, e = v - 128;
    return uint32_t(Clamp((c + 409 * e + 128) >> 8)) << 16 | uint32_t(Clamp((c - 100 * d - 208 * e + 128) >> 8)) << 8 |
           Clamp((c + 516 * d + 128) >> 8);
}

// Writes a 0x00RRGGBB colour at a depth.
void StorePixel(uint8_t* p, DWORD bits, uint32_t rgb) {
    uint32_t r = rgb >> 16 & 255, g = rgb >> 8 & 255, b = rgb & 255;
    switch (bits) {
        case 32: std::memcpy(p, &rgb, 4); break;
        // Blue goes first, matching the byte order that a little-endian 32-bit value has in
        // memory.
        case 24: p[0] = uint8_t(b), p[1] = uint8_t(g), p[2] = uint8_t(r); break;
        case 16: {
            // Low bits are dropped, not rounded: 0xFF8040 becomes 31 << 11 | 32 << 5 | 8 = 0xFC08.
            // The memcpy below avoids any alignment demand on p.
            uint16_t v = uint16_t((r >> 3) << 11 | (g >> 2) << 5 | b >> 3);
            std::memcpy(p, &v, 2);
            break;
        }
        default: {
            // Depth 15 arrives here with five green bits: 0xFF8040 becomes 31 << 10 | 16 << 5 | 8
            // = 0x7E08.
            uint16_t v = uint16_t((r >> 3) << 10 | (g >> 3) << 5 | b >> 3);
            std::memcpy(p, &v, 2);
        }
    }
}

// Returns the pixel in its native layout. Since v starts at zero, bytes beyond the pixel's own
// size read as zero, for instance the top byte at depth 24.
uint32_t LoadRaw(const uint8_t* p, DWORD bits) {
    uint32_t v = 0;
    std::memcpy(&v, p, bits == 15 ? 2 : bits / 8);
    return v;
}

// Depth 15 needs its own case because 15 / 8 truncates to 1, while such a pixel occupies two
// bytes.
int BytesOfDepth(DWORD bits) { return bits == 15 ? 2 : int(bits / 8); }

// --- Objects -------------------------------------------------------------------

std::recursive_mutex g_mutex;
// Guarded by g_mutex, as are the result, log and surface set below. The mutex is recursive because
// Lock, Flip, Blt and UpdateOverlay call IsLost, which takes it again.
DriverConfig g_config;
HRESULT g_cooperative = DD_OK;
// Each CreateSurface call that passes its null checks adds an entry, even when it is then refused.
std::vector<SurfaceRequest> g_requests;
// Atomic because constructors and destructors change it without necessarily holding g_mutex.
std::atomic<int> g_live{0};

class DirectDraw;
class Surface;
// Holds plain pointers without references: the Surface constructor enters itself and the
// destructor leaves. The order is by address, not by creation.
std::set<Surface*> g_surfaces;

// Carries the window that DrawToWindow paints into; it does no clipping itself.
class Clipper final : public ComObject<IDirectDrawClipper> {
public:
    Clipper() { ++g_live; }
    ~Clipper() override { --g_live; }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        if (!out) return E_POINTER;
        if (iid == IID_IUnknown || iid == IID_IDirectDrawClipper) {
            *out = static_cast<IDirectDrawClipper*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    HRESULT STDMETHODCALLTYPE SetHWnd(DWORD, HWND window) override {
        // Null is accepted and unbinds the window, after which drawing through this clipper
        // succeeds without painting. A bad handle is refused before the old binding is touched.
        if (window && !IsWindow(window)) return DDERR_INVALIDPARAMS;
        std::lock_guard<std::recursive_mutex> lock(g_mutex);
        window_ = window;
        return DD_OK;
    }
    HWND Window() const { return window_; }

private:
    HWND window_ = nullptr;
};

// Represents one monitor, identified by its index in the desktop's list. The depth is remembered
// at creation and compared with the live one to notice a mode change.
class DirectDraw final : public ComObject<IDirectDraw7> {
public:
    explicit DirectDraw(size_t monitor) : monitor_(monitor), depth_(Depth()) { ++g_live; }
    ~DirectDraw() override { --g_live; }

    size_t Monitor() const { return monitor_; }
    // Asks the desktop on each call, so the answer follows later depth changes; 0 means the index
    // is past the end of the list.
    DWORD Depth() const {
        auto monitors = vuv::user::Monitors();
        return monitor_ < monitors.size() ? monitors[monitor_].bitsPerPixel : 0;
    }
    // Looks at depth alone, so a new resolution does not count. Returning to the original depth
    // clears the condition without a Restore call.
    bool ModeChanged() const { return Depth() != depth_; }
    // A missing monitor yields an empty rectangle, which makes a Blt without a destination
    // rectangle fail with DDERR_INVALIDRECT.
    RECT MonitorRect() const {
        auto monitors = vuv::user::Monitors();
        return monitor_ < monitors.size() ? monitors[monitor_].rect : RECT{0, 0, 0, 0};
    }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        if (!out) return E_POINTER;
        if (iid == IID_IUnknown || iid == IID_IDirectDraw7) {
            *out = static_cast<IDirectDraw7*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    HRESULT STDMETHODCALLTYPE CreateClipper(DWORD, IDirectDrawClipper** out, IUnknown*) override {
        if (!out) return DDERR_INVALIDPARAMS;
        if (vuv::sim::Fault("DirectDraw.CreateClipper")) return DDERR_OUTOFVIDEOMEMORY;
        *out = new Clipper;
        return DD_OK;
    }
    HRESULT STDMETHODCALLTYPE CreateSurface(LPDDSURFACEDESC2 desc, IDirectDrawSurface7** out, IUnknown*) override;
    HRESULT STDMETHODCALLTYPE GetCaps(DDCAPS* caps, DDCAPS* emulation) override;
    HRESULT STDMETHODCALLTYPE GetFourCCCodes(DWORD* count, DWORD* codes) override {
        if (!count) return DDERR_INVALIDPARAMS;
        if (vuv::sim::Fault("DirectDraw.GetFourCCCodes")) return DDERR_UNSUPPORTED;
        std::lock_guard<std::recursive_mutex> lock(g_mutex);
        DWORD n = DWORD(g_config.fourccs.size());
        // Supports the usual two calls: a null codes pointer just asks for the count, and the
        // second call must offer room for at least n entries. Too small a count fails without
        // copying anything.
        if (codes) {
            if (*count < n) return DDERR_INVALIDPARAMS;
            std::copy(g_config.fourccs.begin(), g_config.fourccs.end(), codes);
        }
        *count = n;
        return DD_OK;
    }
    HRESULT STDMETHODCALLTYPE GetScanLine(DWORD* line) override {
        if (!line) return DDERR_INVALIDPARAMS;
        if (vuv::sim::Fault("DirectDraw.GetScanLine")) return DDERR_VERTICALBLANKINPROGRESS;
        RECT m = MonitorRect();
        // At least 1, so the modulo below cannot divide by zero. At height 1080 the step is 1080 /
        // 7 + 1 = 155: readings go 155, 310 up to 930, then 1085 wraps to 5. The extra 1 keeps the
        // line moving on screens under seven rows.
        DWORD h = DWORD(std::max<LONG>(1, m.bottom - m.top));
        // The beam moves a seventh of the screen between two readings.
        scanLine_ = (scanLine_ + h / 7 + 1) % h;
        *line = scanLine_;
        ++scanReads_;
        return DD_OK;
    }
    HRESULT STDMETHODCALLTYPE RestoreAllSurfaces() override;
    HRESULT STDMETHODCALLTYPE SetCooperativeLevel(HWND window, DWORD flags) override {
        // Accepts DDSCL_NORMAL on its own and refuses any other flag value. Nothing is stored, so
        // the call is purely a check.
        if (flags != DDSCL_NORMAL || (window && !IsWindow(window))) return DDERR_INVALIDPARAMS;
        return DD_OK;
    }
    HRESULT STDMETHODCALLTYPE TestCooperativeLevel() override {
        std::lock_guard<std::recursive_mutex> lock(g_mutex);
        // A failure set through SetCooperativeResult takes precedence over a real mode change.
        if (g_cooperative != DD_OK) return g_cooperative;
        return ModeChanged() ? DDERR_WRONGMODE : DD_OK;
    }

private:
    // Must stay declared before depth_: members initialise in declaration order, and the
    // constructor fills depth_ by calling Depth(), which reads monitor_.
    size_t monitor_;
    DWORD depth_;
    DWORD scanLine_ = 0;
    DWORD scanReads_ = 0;
};

// A Primary surface owns no pixels and is drawn to through Blt; Overlay and Offscreen surfaces own
// memory that callers fill through Lock.
enum class Kind { Primary, Overlay, Offscreen };

// One class serves the three kinds, and its methods check kind_ where they differ. The fields are
// public because DirectDraw and the free functions below read and set them directly.
class Surface final : public ComObject<IDirectDrawSurface7> {
public:
    Surface(DirectDraw* owner, Kind kind, DWORD code, int width, int height, DWORD caps)
        : owner_(owner), kind_(kind), code_(code), width_(width), height_(height), caps_(caps) {
        // The surface keeps asking its owner for depth and monitor rectangle, so the owner must
        // outlive it even if the caller releases the DirectDraw first.
        owner_->AddRef();
        ++g_live;
        if (kind != Kind::Primary) {
            // Rounded up to a multiple of 16 below: a 24-bit surface 101 pixels wide needs 303
            // bytes and gets a pitch of 304. Callers must step by the pitch, not by the width.
            int rowBytes = IsPlanar(code) ? width : width * BytesPerPixel(code);
            pitch_ = (rowBytes + 15) & ~15;  // rows padded as drivers do
            // Chroma adds half as many rows again. A 64 by 48 NV12 surface has 72 rows of 64
            // bytes, 4608 in all, plus the one spare row added below.
            size_t rows = IsPlanar(code) ? size_t(height) * 3 / 2 : size_t(height);
            // The fill is not zero, so a surface read before it was written does not come out
            // black.
            memory_.assign(size_t(pitch_) * rows + size_t(pitch_), 0xCD);
        }
        g_surfaces.insert(this);
    }
    ~Surface() override {
        {
            // Leaves the set before its parts are released, so that code walking g_surfaces under
            // the lock no longer finds a half-destroyed surface.
            std::lock_guard<std::recursive_mutex> lock(g_mutex);
            g_surfaces.erase(this);
        }
        // Drops the front surface's reference to its back buffer. A caller that fetched the back
        // buffer through GetAttachedSurface can still hold it afterwards.
        if (back_) back_->Release();
        if (clipper_) clipper_->Release();
        owner_->Release();
        --g_live;
    }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        if (!out) return E_POINTER;
        if (iid == IID_IUnknown || iid == IID_IDirectDrawSurface7) {
            *out = static_cast<IDirectDrawSurface7*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }

    HRESULT STDMETHODCALLTYPE Blt(LPRECT destRect, IDirectDrawSurface7* source, LPRECT sourceRect, DWORD flags,
                                  LPDDBLTFX fx) override;
    HRESULT STDMETHODCALLTYPE Flip(IDirectDrawSurface7* override, DWORD) override {
        std::lock_guard<std::recursive_mutex> lock(g_mutex);
        if (override || !back_) return DDERR_INVALIDPARAMS;
        if (HRESULT hr = IsLost(); hr != DD_OK) return hr;
        // A locked caller holds a pointer into one of the two buffers; swapping then would move
        // that buffer to the other surface while it is being written.
        if (locked_ || back_->locked_) return DDERR_SURFACEBUSY;
        // Exchanges the pixel storage and leaves the objects alone, so the caller's front and back
        // pointers keep their roles. This relies on CreateSurface giving both the same size and
        // format, as the pitch is not swapped.
        std::swap(memory_, back_->memory_);
        ++flips_;
        return DD_OK;
    }
    HRESULT STDMETHODCALLTYPE GetAttachedSurface(DDSCAPS2* caps, IDirectDrawSurface7** out) override {
        if (!caps || !out) return DDERR_INVALIDPARAMS;
        // A back buffer has no back_ of its own, so asking one for a further back buffer also ends
        // here.
        if (!(caps->dwCaps & DDSCAPS_BACKBUFFER) || !back_) return DDERR_NOTFOUND;
        back_->AddRef();
        *out = back_;
        return DD_OK;
    }
    HRESULT STDMETHODCALLTYPE GetPixelFormat(LPDDPIXELFORMAT format) override {
        // The primary surface reports the monitor's present depth, which may have changed since it
        // was created; other kinds report the format they were made with.
        if (!format) return DDERR_INVALIDPARAMS;
        *format = FormatOf(kind_ == Kind::Primary ? DepthCode(owner_->Depth()) : code_);
        return DD_OK;
    }
    // Combines a loss forced by LoseSurfaces, which lasts until a restore, with a depth mismatch,
    // which lasts as long as the mismatch does.
    HRESULT STDMETHODCALLTYPE IsLost() override {
        std::lock_guard<std::recursive_mutex> lock(g_mutex);
        return lost_ || owner_->ModeChanged() ? DDERR_SURFACELOST : DD_OK;
    }
    HRESULT STDMETHODCALLTYPE Lock(LPRECT rect, LPDDSURFACEDESC2 desc, DWORD, HANDLE) override {
        std::lock_guard<std::recursive_mutex> lock(g_mutex);
        // Locks cover the whole surface; a rectangle is refused instead of being ignored.
        if (rect || !desc) return DDERR_INVALIDPARAMS;
        if (kind_ == Kind::Primary) return DDERR_UNSUPPORTED;
        if (vuv::sim::Fault("DirectDrawSurface.Lock")) return DDERR_SURFACEBUSY;
        if (HRESULT hr = IsLost(); hr != DD_OK) return hr;
        if (locked_) return DDERR_SURFACEBUSY;
        // From here until Unlock, a second Lock, a Flip and a Blt from this surface return
        // DDERR_SURFACEBUSY.
        locked_ = true;
        desc->dwFlags = DDSD_CAPS | DDSD_WIDTH | DDSD_HEIGHT | DDSD_PITCH | DDSD_PIXELFORMAT | DDSD_LPSURFACE;
        desc->dwWidth = DWORD(width_);
        desc->dwHeight = DWORD(height_);
        desc->lPitch = pitch_;
        // The pointer goes straight into the surface's storage, with no copy, so writes take
        // effect at once.
        desc->lpSurface = memory_.data();
        desc->ddpfPixelFormat = FormatOf(code_);
        desc->ddsCaps.dwCaps = caps_;
        return DD_OK;
    }
    HRESULT STDMETHODCALLTYPE Restore() override {
        std::lock_guard<std::recursive_mutex> lock(g_mutex);
        // A depth mismatch cannot be restored away: either the depth goes back or a new DirectDraw
        // is needed.
        if (owner_->ModeChanged()) return DDERR_WRONGMODE;
        lost_ = false;
        // Front and back are restored together, because Flip and Lock would otherwise still fail
        // on one of them. Pixel contents are left as they were.
        if (back_) back_->lost_ = false;
        return DD_OK;
    }
    HRESULT STDMETHODCALLTYPE SetClipper(IDirectDrawClipper* clipper) override {
        std::lock_guard<std::recursive_mutex> lock(g_mutex);
        // Taking the new reference before dropping the old one matters when the same clipper is
        // set again: releasing first could destroy it.
        if (clipper) clipper->AddRef();
        if (clipper_) clipper_->Release();
        clipper_ = static_cast<Clipper*>(clipper);
        return DD_OK;
    }
    HRESULT STDMETHODCALLTYPE Unlock(LPRECT) override {
        std::lock_guard<std::recursive_mutex> lock(g_mutex);
        if (!locked_) return DDERR_NOTLOCKED;
        locked_ = false;
        return DD_OK;
    }
    HRESULT STDMETHODCALLTYPE UpdateOverlay(LPRECT sourceRect, IDirectDrawSurface7* destSurface, LPRECT destRect,
                                            DWORD flags, LPDDOVERLAYFX fx) override {
        std::lock_guard<std::recursive_mutex> lock(g_mutex);
        auto* primary = static_cast<Surface*>(destSurface);
        // The destination must be a primary surface, since the placement is recorded relative to
        // the monitor.
        if (kind_ != Kind::Overlay || !primary || primary->kind_ != Kind::Primary) return DDERR_INVALIDPARAMS;
        // Hiding is handled before the lost check, so a lost overlay can still be hidden. The
        // stored rectangles stay but are ignored while shown_ is false.
        if (flags & DDOVER_HIDE) {
            shown_ = false;
            return DD_OK;
        }
        if (!(flags & DDOVER_SHOW)) return DDERR_INVALIDPARAMS;
        if (HRESULT hr = IsLost(); hr != DD_OK) return hr;
        RECT src = sourceRect ? *sourceRect : RECT{0, 0, width_, height_};
        RECT monitor = owner_->MonitorRect();
        // Destination coordinates start at the monitor's top left corner, not at the desktop's
        // origin.
        RECT dst = destRect ? *destRect : RECT{0, 0, monitor.right - monitor.left, monitor.bottom - monitor.top};
        if (IsRectEmpty(&src) || src.left < 0 || src.top < 0 || src.right > width_ || src.bottom > height_)
            return DDERR_INVALIDRECT;
        if (IsRectEmpty(&dst) || dst.left < 0 || dst.top < 0 || dst.right > monitor.right - monitor.left ||
            dst.bottom > monitor.bottom - monitor.top)
            return DDERR_INVALIDRECT;
        // An overlay that is already shown skips the limit, so it can be moved or resized when all
        // slots are taken. With a limit of 1, a second overlay on the same monitor is refused
        // until the first is hidden.
        if (!shown_ && VisibleOverlays(owner_->Monitor()) >= g_config.maxVisibleOverlays) return DDERR_NOOVERLAYHW;
        // Without an override key the key is 0, so ReadWindow shows the overlay where the window's
        // raw pixel value is 0.
        DWORD key = (flags & DDOVER_KEYDESTOVERRIDE) && fx ? fx->dckDestColorkey.dwColorSpaceLowValue : 0;
        // State changes only after the checks above, so a refused call leaves the previous
        // placement in force.
        shown_ = true;
        overlaySource_ = src, overlayDestination_ = dst, key_ = key;
        return DD_OK;
    }

    // Counts per monitor across DirectDraw objects. It walks g_surfaces, so the caller must hold
    // g_mutex.
    static DWORD VisibleOverlays(size_t monitor) {
        DWORD n = 0;
        for (Surface* s : g_surfaces)
            if (s->kind_ == Kind::Overlay && s->shown_ && s->owner_->Monitor() == monitor) ++n;
        return n;
    }

    DirectDraw* owner_;
    Kind kind_;
    DWORD code_;
    LONG width_, height_;
    DWORD caps_;
    int pitch_ = 0;
    std::vector<uint8_t> memory_;
    bool locked_ = false;
    bool lost_ = false;
    Surface* back_ = nullptr;
    Clipper* clipper_ = nullptr;
    int flips_ = 0;
    bool shown_ = false;
    RECT overlaySource_{}, overlayDestination_{};
    DWORD key_ = 0;
};

// Reads g_config without locking, so callers must already hold g_mutex.
bool Listed(DWORD code) {
    return std::find(g_config.fourccs.begin(), g_config.fourccs.end(), code) != g_config.fourccs.end();
}

HRESULT DirectDraw::CreateSurface(LPDDSURFACEDESC2 desc, IDirectDrawSurface7** out, IUnknown*) {
    if (!desc || !out) return DDERR_INVALIDPARAMS;
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    // Caps count only when the descriptor marks them as valid; otherwise they are treated as 0,
    // which ends in DDERR_INVALIDPARAMS below.
    DWORD caps = (desc->dwFlags & DDSD_CAPS) ? desc->ddsCaps.dwCaps : 0;
    // The primary takes its size and format from the monitor, so size and pixel format in the
    // descriptor are not examined, and the request is logged as created at once.
    if (caps & DDSCAPS_PRIMARYSURFACE) {
        g_requests.push_back({desc->dwFlags, caps, 0, true});
        RECT m = MonitorRect();
        *out = new Surface(this, Kind::Primary, DepthCode(Depth()), m.right - m.left, m.bottom - m.top, caps);
        return DD_OK;
    }
    // With no pixel format given, the surface takes the monitor's own format.
    DWORD code = (desc->dwFlags & DDSD_PIXELFORMAT) ? FormatCode(desc->ddpfPixelFormat) : DepthCode(Depth());
    // Logged ahead of the checks so that refused requests show up as well, with created still
    // false.
    g_requests.push_back({desc->dwFlags, caps, code, false});
    const DWORD needed = DDSD_CAPS | DDSD_WIDTH | DDSD_HEIGHT;
    if ((desc->dwFlags & needed) != needed || desc->dwWidth == 0 || desc->dwHeight == 0 ||
        desc->dwWidth > 8192 || desc->dwHeight > 8192)
        return DDERR_INVALIDPARAMS;
    if (code == 0) return DDERR_INVALIDPIXELFORMAT;
    // Chroma is halved in both directions, so both sizes must be even. The OR joins their lowest
    // bits: 640 | 481 is odd, so the request is refused.
    if (IsPlanar(code) && ((desc->dwWidth | desc->dwHeight) & 1)) return DDERR_INVALIDPARAMS;
    if (ModeChanged()) return DDERR_WRONGMODE;
    // Lets an offscreen surface use the monitor's format without its being in the configured list.
    // Overlays get no such exemption.
    bool primaryFormat = code == DepthCode(Depth());
    bool flip = (caps & (DDSCAPS_FLIP | DDSCAPS_COMPLEX)) != 0;
    Kind kind;
    if (caps & DDSCAPS_OVERLAY) {
        if (!g_config.overlay) return DDERR_NOOVERLAYHW;
        if (!Listed(code)) return DDERR_INVALIDPIXELFORMAT;
        // A flip chain needs an explicit back buffer count of exactly 1, because a Surface has
        // room for a single back_.
        if (flip && (!g_config.flipChains || !(desc->dwFlags & DDSD_BACKBUFFERCOUNT) || desc->dwBackBufferCount != 1))
            return DDERR_INVALIDPARAMS;
        kind = Kind::Overlay;
    } else if (caps & DDSCAPS_OFFSCREENPLAIN) {
        if (flip) return DDERR_INVALIDPARAMS;
        // System memory surfaces may use any known RGB format regardless of the configured list,
        // but no YUV format.
        if (caps & DDSCAPS_SYSTEMMEMORY) {
            if (!IsRgb(code)) return DDERR_INVALIDPIXELFORMAT;
        } else if (!(primaryFormat || Listed(code))) {
            return DDERR_INVALIDPIXELFORMAT;
        }
        kind = Kind::Offscreen;
    } else {
        return DDERR_INVALIDPARAMS;
    }
    // The configured hook, if set, gets the last word on a request that is otherwise valid, so a
    // test can refuse particular caps and formats.
    if (g_config.accept && !g_config.accept(caps, code)) return DDERR_OUTOFVIDEOMEMORY;
    if (vuv::sim::Fault("DirectDraw.CreateSurface")) return DDERR_OUTOFVIDEOMEMORY;
    // Multiplying by the bool adds the front buffer flag for a flip chain and 0 otherwise.
    auto* s = new Surface(this, kind, code, int(desc->dwWidth), int(desc->dwHeight), caps | DDSCAPS_FRONTBUFFER * flip);
    // The reference from creation belongs to the front surface, whose destructor releases it.
    if (flip) s->back_ = new Surface(this, kind, code, int(desc->dwWidth), int(desc->dwHeight), DDSCAPS_BACKBUFFER);
    // The last entry is still this request, because g_mutex has been held since it was added.
    g_requests.back().created = true;
    *out = s;
    return DD_OK;
}

HRESULT DirectDraw::GetCaps(DDCAPS* caps, DDCAPS* emulation) {
    if (!caps && !emulation) return DDERR_INVALIDPARAMS;
    if (vuv::sim::Fault("DirectDraw.GetCaps")) return DDERR_INVALIDPARAMS;
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    // The emulation caps come back zeroed apart from their size, so they promise no features.
    if (emulation) std::memset(emulation, 0, sizeof(*emulation)), emulation->dwSize = sizeof(DDCAPS);
    if (!caps) return DD_OK;
    std::memset(caps, 0, sizeof(*caps));
    caps->dwSize = sizeof(DDCAPS);
    caps->dwCaps = DDCAPS_BLT | g_config.alignCaps;
    // Without overlay support these fields stay at the zeros written above.
    if (g_config.overlay) {
        caps->dwCaps |= DDCAPS_OVERLAY | DDCAPS_OVERLAYSTRETCH | DDCAPS_OVERLAYFOURCC;
        caps->dwCKeyCaps = DDCKEYCAPS_DESTOVERLAY;
        caps->dwMaxVisibleOverlays = g_config.maxVisibleOverlays;
        caps->dwCurrVisibleOverlays = Surface::VisibleOverlays(monitor_);
        caps->dwMinOverlayStretch = g_config.minOverlayStretch;
        caps->dwMaxOverlayStretch = g_config.maxOverlayStretch;
    }
    if (g_config.readScanLine) caps->dwCaps |= DDCAPS_READSCANLINE;
    caps->dwNumFourCCCodes = DWORD(g_config.fourccs.size());
    caps->dwAlignBoundarySrc = g_config.alignBoundarySrc;
    caps->dwAlignSizeSrc = g_config.alignSizeSrc;
    caps->dwAlignBoundaryDest = g_config.alignBoundaryDest;
    caps->dwAlignSizeDest = g_config.alignSizeDest;
    return DD_OK;
}

HRESULT DirectDraw::RestoreAllSurfaces() {
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    if (ModeChanged()) return DDERR_WRONGMODE;
    // Touches only surfaces made by this object; those of another DirectDraw stay lost until they
    // are restored themselves.
    for (Surface* s : g_surfaces)
        if (s->owner_ == this) s->lost_ = false;
    return DD_OK;
}

// Draws into the clipper window's buffer: `colour` (a primary-format value)
// over `dst`, or the point-stretched `src` of `source`; dst is in monitor
// coordinates.
HRESULT DrawToWindow(Surface& primary, const RECT& dst, Surface* source, const RECT& src, DWORD colour) {
    // With no clipper or no bound window there is nowhere to draw, and the call still counts as a
    // success.
    if (!primary.clipper_ || !primary.clipper_->Window()) return DD_OK;
    RECT monitor = primary.owner_->MonitorRect();
    DWORD depth = primary.owner_->Depth();
    vuv::user::WithWindowBuffer(primary.clipper_->Window(), [&](vuv::user::WindowBuffer& buffer, const RECT& client) {
        // The pixels are written in the monitor's format, so a buffer of another depth is left
        // alone.
        if (buffer.bitsPerPixel != depth) return;
        RECT screenDst = dst;
        OffsetRect(&screenDst, monitor.left, monitor.top);
        RECT visible;
        // Clips to the window's client area and then to this monitor, so a window lying across two
        // monitors receives just the part on this one.
        if (!IntersectRect(&visible, &screenDst, &client) || !IntersectRect(&visible, &visible, &monitor)) return;
        int bpp = BytesOfDepth(depth);
        // Taken from the unclipped destination. Both are nonzero because Blt has already refused
        // an empty rectangle.
        LONG dw = dst.right - dst.left, dh = dst.bottom - dst.top;
        for (LONG y = visible.top; y < visible.bottom; ++y) {
            uint8_t* row = buffer.bytes.data() + size_t(y - client.top) * size_t(buffer.pitch);
            for (LONG x = visible.left; x < visible.right; ++x) {
                uint8_t* p = row + size_t(x - client.left) * size_t(bpp);
                if (!source) {
                    // The fill value is already in the monitor's format, so its low bytes are
                    // copied without conversion.
                    std::memcpy(p, &colour, size_t(bpp));
                    continue;
                }
                // Measured from the unclipped edge, so hiding part of the destination does not
                // shift the picture. For a source 100 wide stretched to 200, the pixel 50 from the
                // left edge reads source column 50 * 100 / 200 = 25.
                LONG sx = src.left + (x - screenDst.left) * (src.right - src.left) / dw;
                LONG sy = src.top + (y - screenDst.top) * (src.bottom - src.top) / dh;
                StorePixel(p, depth, DecodePixel(source->code_, source->memory_.data(), source->pitch_,
                                                  source->height_, int(sx), int(sy)));
            }
        }
    });
    return DD_OK;
}

HRESULT Surface::Blt(LPRECT destRect, IDirectDrawSurface7* sourceSurface, LPRECT sourceRect, DWORD flags,
                     LPDDBLTFX fx) {
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    if (kind_ != Kind::Primary) return DDERR_UNSUPPORTED;  // the renderer draws only to the primary surface
    if (HRESULT hr = IsLost(); hr != DD_OK) return hr;
    RECT monitor = owner_->MonitorRect();
    RECT dst = destRect ? *destRect : RECT{0, 0, monitor.right - monitor.left, monitor.bottom - monitor.top};
    // Unlike in UpdateOverlay, the destination may reach past the monitor, because DrawToWindow
    // clips it.
    if (IsRectEmpty(&dst)) return DDERR_INVALIDRECT;
    // Handled before the source checks, as a fill needs no source surface.
    if (flags & DDBLT_COLORFILL) {
        if (!fx) return DDERR_INVALIDPARAMS;
        return DrawToWindow(*this, dst, nullptr, RECT{}, fx->dwFillColor);
    }
    auto* source = static_cast<Surface*>(sourceSurface);
    // A primary surface has no memory to copy from.
    if (!source || source->kind_ == Kind::Primary) return DDERR_INVALIDPARAMS;
    if (HRESULT hr = source->IsLost(); hr != DD_OK) return hr;
    if (source->locked_) return DDERR_SURFACEBUSY;
    RECT src = sourceRect ? *sourceRect : RECT{0, 0, source->width_, source->height_};
    if (IsRectEmpty(&src) || src.left < 0 || src.top < 0 || src.right > source->width_ || src.bottom > source->height_)
        return DDERR_INVALIDRECT;
    if (vuv::sim::Fault("DirectDrawSurface.Blt")) return DDERR_SURFACEBUSY;
    return DrawToWindow(*this, dst, source, src, 0);
}


// --- Entry points -------------------------------------------------------------


HRESULT WINAPI DirectDrawEnumerateExA(LPDDENUMCALLBACKEXA callback, LPVOID context, DWORD flags) {
    if (!callback) return DDERR_INVALIDPARAMS;
    if (vuv::sim::Fault("DirectDrawEnumerateEx")) return DDERR_UNSUPPORTED;
    char description[] = "Primary Display Driver";
    char name[] = "display";
    // The primary driver comes first, with a null GUID. A callback that returns zero ends the
    // enumeration, and that still counts as success.
    if (!callback(nullptr, description, name, context, nullptr)) return DD_OK;
    if (!(flags & DDENUM_ATTACHEDSECONDARYDEVICES)) return DD_OK;
    auto monitors = vuv::user::Monitors();
    for (size_t i = 0; i < monitors.size(); ++i) {
        GUID guid = monitors[i].ddrawGuid;
        if (guid == GUID_NULL) continue;  // a monitor no DirectDraw device reports
        char adapter[] = "Virtual Display Adapter";
        char device[32];
        // Numbers start at 1 and follow the monitor's position in the list, so skipping one leaves
        // a gap instead of renumbering the rest.
        std::snprintf(device, sizeof(device), "\\\\.\\DISPLAY%zu", i + 1);
        if (!callback(&guid, adapter, device, context, vuv::user::MonitorHandle(i))) break;
    }
    return DD_OK;
}

HRESULT WINAPI DirectDrawCreateEx(GUID* guid, LPVOID* out, REFIID iid, IUnknown* outer) {
    if (!out || outer || !(iid == IID_IDirectDraw7)) return DDERR_INVALIDPARAMS;
    *out = nullptr;
    if (vuv::sim::Fault("DirectDrawCreateEx")) return DDERR_OUTOFVIDEOMEMORY;
    auto monitors = vuv::user::Monitors();
    if (monitors.empty()) return DDERR_INVALIDDIRECTDRAWGUID;
    // A null GUID selects the first monitor in the list.
    size_t index = 0;
    if (guid) {
        auto it = std::find_if(monitors.begin(), monitors.end(),
                               [&](const vuv::user::MonitorDesc& m) { return m.ddrawGuid == *guid; });
        if (it == monitors.end()) return DDERR_INVALIDDIRECTDRAWGUID;
        index = size_t(it - monitors.begin());
    }
    *out = static_cast<IDirectDraw7*>(new DirectDraw(index));
    return DD_OK;
}

// Initialising this constant registers the module during static initialisation; the comma operator
// supplies the bool.
[[maybe_unused]] const bool g_registered = (RegisterDDrawModule(), true);

}  // namespace

void RegisterDDrawModule() {
    vuv::sim::RegisterModule(
        u"ddraw.dll",
        {{"DirectDrawCreateEx", reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(&DirectDrawCreateEx))},
         {"DirectDrawEnumerateExA",
          reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(&DirectDrawEnumerateExA))}});
}

// Restores settings, cooperative result and log. Live objects, shown overlays and lost marks are
// not touched.
void ResetDirectDraw() {
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    g_config = DriverConfig{};
    g_cooperative = DD_OK;
    g_requests.clear();
}

// Applies to later calls only: lowering the overlay limit, for instance, does not hide overlays
// already shown.
void SetDriverConfig(const DriverConfig& config) {
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    g_config = config;
}

void SetCooperativeResult(HRESULT result) {
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    g_cooperative = result;
}

// Marks the surfaces of every DirectDraw, back buffers included; their pixels are kept.
void LoseSurfaces() {
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    for (Surface* s : g_surfaces) s->lost_ = true;
}

std::vector<SurfaceRequest> SurfaceRequests() {
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    return g_requests;
}

// Counts clippers, DirectDraw objects and surfaces together; a flip chain counts as two.
int LiveObjects() { return g_live.load(); }

std::vector<OverlayState> ShownOverlays() {
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    std::vector<OverlayState> out;
    for (Surface* s : g_surfaces)
        if (s->kind_ == Kind::Overlay && s->shown_)
            out.push_back({true, s->overlaySource_, s->overlayDestination_, s->key_, s->code_});
    return out;
}

// Returns the window as 0x00RRGGBB pixels in rows without padding, with shown overlays laid over
// it. The window's own buffer is not changed.
std::vector<uint32_t> ReadWindow(HWND window, int* width, int* height) {
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    std::vector<uint32_t> out;
    auto monitors = vuv::user::Monitors();
    vuv::user::WithWindowBuffer(window, [&](vuv::user::WindowBuffer& b, const RECT& client) {
        if (width) *width = b.width;
        if (height) *height = b.height;
        out.resize(size_t(b.width) * size_t(b.height));
        int bpp = BytesOfDepth(b.bitsPerPixel);
        for (int y = 0; y < b.height; ++y) {
            for (int x = 0; x < b.width; ++x) {
                // Kept in native form because the colour key is compared with the raw value, not
                // with the converted colour.
                uint32_t raw = LoadRaw(b.bytes.data() + size_t(y) * size_t(b.pitch) + size_t(x * bpp), b.bitsPerPixel);
                uint32_t rgb = vuv::user::PixelToRgb(raw, b.bitsPerPixel);
                LONG sxScreen = client.left + x, syScreen = client.top + y;
                // The first overlay in set order that matches both key and area supplies the
                // pixel. Where two overlap, that order depends on their addresses.
                for (Surface* s : g_surfaces) {
                    if (s->kind_ != Kind::Overlay || !s->shown_ || raw != s->key_) continue;
                    const RECT& m = monitors[s->owner_->Monitor()].rect;
                    LONG mx = sxScreen - m.left, my = syScreen - m.top;
                    const RECT& d = s->overlayDestination_;
                    // Right and bottom edges are exclusive, so ox and oy below stay inside the
                    // source rectangle.
                    if (mx < d.left || mx >= d.right || my < d.top || my >= d.bottom) continue;
                    const RECT& r = s->overlaySource_;
                    // The divisors cannot be zero, because UpdateOverlay refuses an empty
                    // destination.
                    LONG ox = r.left + (mx - d.left) * (r.right - r.left) / (d.right - d.left);
                    LONG oy = r.top + (my - d.top) * (r.bottom - r.top) / (d.bottom - d.top);
                    rgb = DecodePixel(s->code_, s->memory_.data(), s->pitch_, s->height_, int(ox), int(oy));
                    break;
                }
                out[size_t(y) * size_t(b.width) + size_t(x)] = rgb;
            }
        }
    });
    return out;
}

// Coordinates are not checked, so callers must keep x and y inside the surface, and pitch and
// height must describe the layout the surface was allocated with.
uint32_t DecodePixel(DWORD code, const uint8_t* memory, int pitch, int height, int x, int y) {
    const uint8_t* row = memory + size_t(y) * size_t(pitch);
    switch (code) {
        case kRG32:
        // The mask drops the top byte, so alpha does not reach the result.
        case kARGB: return LoadRaw(row + x * 4, 32) & 0xFFFFFF;
        case kRG24: return LoadRaw(row + x * 3, 24);
        case kRG16: return vuv::user::PixelToRgb(LoadRaw(row + x * 2, 16), 16);
        case kRG15: return vuv::user::PixelToRgb(LoadRaw(row + x * 2, 16), 15);
        case kYUY2:
        case kYUYV:
        case kYVYU:
        case kUYVY:
        case kVYUY: {
            // Two neighbouring pixels share a four-byte group. For x = 5 the group starts at byte
            // 8, and the luma is p[2] in YUY2 but p[3] in UYVY.
            const uint8_t* p = row + (x & ~1) * 2;
            bool lumaFirst = code == kYUY2 || code == kYUYV || code == kYVYU;
            int luma = lumaFirst ? p[(x & 1) * 2] : p[1 + (x & 1) * 2];
            int c0 = lumaFirst ? p[1] : p[0], c1 = lumaFirst ? p[3] : p[2];
            bool uFirst = code == kYUY2 || code == kYUYV || code == kUYVY;
            return YuvToRgb(luma, uFirst ? c0 : c1, uFirst ? c1 : c0);
        }
        case kI420:
        case kIYUV:
        case kYV12: {
            // Chroma starts right after the luma rows, and each chroma row takes half the pitch.
            // With pitch 64 and height 48, the first plane starts at 3072 and the second at 3072 +
            // 32 * 24 = 3840.
            const uint8_t* chroma = memory + size_t(pitch) * size_t(height);
            int cp = pitch / 2;
            const uint8_t* first = chroma + size_t(y / 2) * size_t(cp) + size_t(x / 2);
            const uint8_t* second = first + size_t(cp) * size_t(height / 2);
            // YV12 stores V before U; the other two store U first.
            bool uFirst = code != kYV12;
            return YuvToRgb(row[x], uFirst ? *first : *second, uFirst ? *second : *first);
        }
        case kNV12: {
            // U and V alternate in rows of full pitch, so x is rounded down to an even number to
            // land on a U byte: x = 5, y = 3 reads bytes 4 and 5 of chroma row 1.
            const uint8_t* uv = memory + size_t(pitch) * size_t(height) + size_t(y / 2) * size_t(pitch) + size_t(x & ~1);
            return YuvToRgb(row[x], uv[0], uv[1]);
        }
        // An unknown code decodes as black.
        default: return 0;
    }
}

}  // namespace vuv::ddraw
