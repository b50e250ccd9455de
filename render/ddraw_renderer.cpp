/*
 * Shows video frames in a window through DirectDraw 7, on an overlay where the hardware offers one
 * and otherwise by blitting an off-screen surface. Open stores the picture's description and
 * CreateSurfaces builds everything from it, so CheckRestore can rebuild after a display mode
 * change. Frames are converted into the back buffer, or into the target when there is none, and
 * Show brings them to the screen. SetPosition keeps the requested rectangles; UpdatePlacement
 * derives the clipped ones that Present uses. Batch drawing writes several rectangles under one
 * lock until EndBatchDraw.
 */
#include "render/ddraw_renderer.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "imaging/picture_bytes.h"

namespace {

// Nulling the pointer turns a second call into a no-op, so Release can run over a partly built set
// of surfaces and again in the destructor.
template <class T>
void SafeRelease(T*& p) {
    if (p) p->Release();
    p = nullptr;
}

// Rectangles come from callers: their sizes and the placement's sums are
// taken in 64 bits and stored back within the range of a LONG.
int64_t RectWidth(const RECT& r) { return int64_t(r.right) - r.left; }
int64_t RectHeight(const RECT& r) { return int64_t(r.bottom) - r.top; }
LONG ToLong(int64_t v) {
    return LONG(std::clamp<int64_t>(v, std::numeric_limits<LONG>::min(), std::numeric_limits<LONG>::max()));
}
RECT Moved(const RECT& r, POINT by) {
    return RECT{ToLong(int64_t(r.left) + by.x), ToLong(int64_t(r.top) + by.y), ToLong(int64_t(r.right) + by.x),
                ToLong(int64_t(r.bottom) + by.y)};
}

// Rounds to the nearest multiple of a power of two.
LONG Align(LONG v, DWORD a) { return (v + LONG(a / 2)) & ~LONG(a - 1); }

bool IsRgbFourcc(uint32_t f) {
    return f == FOURCC_RG32 || f == FOURCC_RG24 || f == FOURCC_RG15 || f == FOURCC_RG16 || f == FOURCC_ARGB;
}

// Up to 3 bytes at the end stay unwritten: with 10 bytes, two words fill the first 8.
void Fill32(BYTE* memory, size_t bytes, uint32_t word) {
    for (size_t i = 0; i + 4 <= bytes; i += 4) std::memcpy(memory + i, &word, 4);
}

}  // namespace

CDDrawRenderer::CDDrawRenderer() {
    m_monitorWidth = GetSystemMetrics(SM_CXSCREEN);
    m_monitorHeight = GetSystemMetrics(SM_CYSCREEN);
}

CDDrawRenderer::~CDDrawRenderer() {
    Release();
    if (m_library) FreeLibrary(m_library);
    m_library = nullptr;
}

// The GUID itself is copied, not the pointer, because CheckRestore may run CreateSurfaces again
// long after this call. GUID_NULL stands for the default device.
BOOL CDDrawRenderer::Open(const GUID* device, HWND window, uint32_t sourceFourcc, int width, int height,
                          BOOL allowOverlay) {
    if (!window) return FALSE;  // there is nothing to show the frames in
    m_device = device ? *device : GUID_NULL;
    m_window = window;
    m_sourceFourcc = sourceFourcc;
    m_width = width;
    m_height = height;
    m_allowOverlay = allowOverlay ? 1 : 0;
    m_source = RECT{0, 0, width, height};
    m_destination = RECT{0, 0, 0, 0};
    m_effectiveSource = m_effectiveDestination = RECT{0, 0, 0, 0};
    m_destinationOrigin = POINT{0, 0};
    if (width <= 0 || height <= 0) return FALSE;
    return CreateSurfaces();
}

// Takes down what CreateSurfaces built, the surfaces before the DirectDraw object that made them.
// The library, the window, the source format and the requested rectangles stay, so CreateSurfaces
// can run again.
void CDDrawRenderer::Release() {
    // A batch still open holds a lock on a surface about to go.
    if (BatchOpen()) UnlockTarget();
    std::memset(&m_batch, 0, sizeof(m_batch));
    delete[] m_fourccs;
    m_fourccs = nullptr;
    m_fourccCount = 0;
    SafeRelease(m_backBuffer);
    SafeRelease(m_target);
    m_restoreNeeded = 0;
    m_overlay = 0;
    m_outputFourcc = FOURCC_UNKN;
    SafeRelease(m_clipper);
    SafeRelease(m_primary);
    SafeRelease(m_directDraw);
}

// Only the capabilities are a must. Without a FourCC list the count stays 0 and TryOutputFourcc
// accepts nothing but RGB formats.
BOOL CDDrawRenderer::ReadCaps() {
    std::memset(&m_caps, 0, sizeof(m_caps));
    m_caps.dwSize = sizeof(m_caps);
    if (FAILED(m_directDraw->GetCaps(&m_caps, nullptr))) return FALSE;
    DWORD count = 0;
    if (SUCCEEDED(m_directDraw->GetFourCCCodes(&count, nullptr)) && count > 0) {
        m_fourccs = new DWORD[count];
        if (SUCCEEDED(m_directDraw->GetFourCCCodes(&count, m_fourccs))) {
            m_fourccCount = count;
        } else {
            delete[] m_fourccs;
            m_fourccs = nullptr;
        }
    }
    return TRUE;
}

uint32_t CDDrawRenderer::GetPrimaryFourcc() {
    DDPIXELFORMAT format{};
    format.dwSize = sizeof(format);
    if (!m_primary || FAILED(m_primary->GetPixelFormat(&format))) return FOURCC_UNKN;
    uint32_t fourcc = DDPixelFormatToFourcc(&format);
    // Both 32-bit layouts get one name, so the comparisons in CreateSurfaces and TryOutputFourcc
    // need to know only RG32.
    return fourcc == FOURCC_ARGB ? FOURCC_RG32 : fourcc;
}

// Builds the chain in the order of its dependencies: DirectDraw object, capabilities, primary with
// clipper, colour key, target, converter. Each failure releases what exists by then, so the result
// is complete or nothing.
BOOL CDDrawRenderer::CreateSurfaces() {
    auto fail = [this] {
        Release();
        return FALSE;
    };
    auto create = reinterpret_cast<LPDIRECTDRAWCREATEEX>(
        m_library ? reinterpret_cast<void*>(GetProcAddress(m_library, "DirectDrawCreateEx")) : nullptr);
    if (!create) return fail();
    GUID device = m_device;
    void* object = nullptr;
    if (FAILED(create(device == GUID_NULL ? nullptr : &device, &object, IID_IDirectDraw7, nullptr)) || !object)
        return fail();
    m_directDraw = static_cast<IDirectDraw7*>(object);
    if (FAILED(m_directDraw->SetCooperativeLevel(m_window, DDSCL_NORMAL))) return fail();
    if (!ReadCaps()) return fail();

    const DWORD overlayCaps = DDCAPS_OVERLAY | DDCAPS_OVERLAYSTRETCH;
    // The overlay needs stretching, a destination colour key to stay behind other windows, and an
    // overlay that is still free.
    bool overlayPossible = m_allowOverlay && (m_caps.dwCaps & overlayCaps) == overlayCaps &&
                           (m_caps.dwCKeyCaps & DDCKEYCAPS_DESTOVERLAY) &&
                           m_caps.dwMaxVisibleOverlays > m_caps.dwCurrVisibleOverlays;
    m_canReadScanLine = (m_caps.dwCaps & DDCAPS_READSCANLINE) ? 1 : 0;

    DDSURFACEDESC2 desc{};
    desc.dwSize = sizeof(desc);
    desc.dwFlags = DDSD_CAPS;
    desc.ddsCaps.dwCaps = DDSCAPS_PRIMARYSURFACE;
    if (FAILED(m_directDraw->CreateSurface(&desc, &m_primary, nullptr))) return fail();
    if (FAILED(m_directDraw->CreateClipper(0, &m_clipper, nullptr))) return fail();
    // The clipper confines blits on the primary to the visible part of the window; without it the
    // picture or the key colour would be painted over windows in front.
    if (FAILED(m_clipper->SetHWnd(0, m_window)) || FAILED(m_primary->SetClipper(m_clipper))) return fail();

    m_colorKey = 0;
    if (overlayPossible) {
        // The key is red 1, green 2, blue 3 in the primary's own layout: in 5-6-5 bits 1 << 11 | 2
        // << 5 | 3 = 0x0843, in 5-5-5 bits 1 << 10 | 2 << 5 | 3 = 0x0443. It has to equal the
        // stored pixel exactly, so with an overlay in prospect any other primary format ends the
        // set-up.
        switch (GetPrimaryFourcc()) {
            case FOURCC_RG32:
            case FOURCC_RG24: m_colorKey = 0x010203; break;
            case FOURCC_RG15: m_colorKey = 0x0443; break;
            case FOURCC_RG16: m_colorKey = 0x0843; break;
            default: return fail();
        }
    }

    uint32_t count = 0;
    const uint32_t* targets = nullptr;
    const FrameKernel* kernels = nullptr;
    if (!CColorSpaceConverter::LookupTargets(m_sourceFourcc, &count, &targets, &kernels)) return fail();
    m_outputFourcc = FOURCC_UNKN;
    // The first format that gets a surface wins, so the order of the list is the order of
    // preference.
    for (uint32_t i = 0; i < count; ++i) {
        if (TryOutputFourcc(targets[i], m_width, m_height, overlayPossible)) {
            m_outputFourcc = targets[i];
            break;
        }
    }
    if (m_outputFourcc == FOURCC_UNKN) return fail();

    // The new surface is blackened before it is first shown. m_outputFourcc has to be set by now,
    // as FillBlack picks its pattern by it.
    DDSURFACEDESC2 locked{};
    if (!LockTarget(&locked)) return fail();
    FillBlack(static_cast<BYTE*>(locked.lpSurface), locked.lPitch);
    UnlockTarget();

    if (!m_converter.SetFormats(m_sourceFourcc, m_outputFourcc)) return fail();
    m_restoreNeeded = 0;
    return TRUE;
}

// Tries the ways to show one format in turn: flipping overlay, single overlay, video memory,
// system memory. On success m_target is set, and m_overlay tells Show and Present which way to go.
BOOL CDDrawRenderer::TryOutputFourcc(uint32_t fourcc, int width, int height, bool overlayPossible) {
    m_overlay = 0;
    // RGB formats are exempt from the lookup in the driver's FourCC list; an empty list gives
    // equal pointers and so no match.
    if (!IsRgbFourcc(fourcc) && std::find(m_fourccs, m_fourccs + m_fourccCount, fourcc) == m_fourccs + m_fourccCount)
        return FALSE;
    if (overlayPossible) {
        if (CreateOverlaySurface(fourcc, width, height, true)) {
            m_overlay = 1;
            DDSCAPS2 caps{};
            caps.dwCaps = DDSCAPS_BACKBUFFER;
            if (SUCCEEDED(m_target->GetAttachedSurface(&caps, &m_backBuffer))) return TRUE;
            // There is no back buffer to write to, so the overlay is dropped and the caller goes
            // on to the next format.
            m_backBuffer = nullptr;
            SafeRelease(m_target);
            m_overlay = 0;
            return FALSE;
        }
        if (CreateOverlaySurface(fourcc, width, height, false)) {
            m_overlay = 1;
            return TRUE;
        }
    }
    if (CreateOffscreenSurface(fourcc, width, height, false)) return TRUE;
    // System memory is the last resort, tried only in the primary's own format, where the blit has
    // no pixels to convert.
    if (fourcc == GetPrimaryFourcc() && CreateOffscreenSurface(fourcc, width, height, true)) return TRUE;
    return FALSE;
}

BOOL CDDrawRenderer::CreateOverlaySurface(uint32_t fourcc, int width, int height, bool withBackBuffer) {
    DDSURFACEDESC2 desc{};
    desc.dwSize = sizeof(desc);
    if (!FourccToDDPixelFormat(fourcc, &desc.ddpfPixelFormat)) return FALSE;
    desc.dwFlags = DDSD_CAPS | DDSD_HEIGHT | DDSD_WIDTH | DDSD_PIXELFORMAT;
    desc.ddsCaps.dwCaps = DDSCAPS_VIDEOMEMORY | DDSCAPS_OVERLAY;
    if (withBackBuffer) {
        // A flipping chain is a complex surface: one call makes the overlay together with its back
        // buffer.
        desc.dwFlags |= DDSD_BACKBUFFERCOUNT;
        desc.dwBackBufferCount = 1;
        desc.ddsCaps.dwCaps |= DDSCAPS_FLIP | DDSCAPS_COMPLEX;
    }
    desc.dwWidth = DWORD(width);
    desc.dwHeight = DWORD(height);
    return SUCCEEDED(m_directDraw->CreateSurface(&desc, &m_target, nullptr)) ? TRUE : FALSE;
}

BOOL CDDrawRenderer::CreateOffscreenSurface(uint32_t fourcc, int width, int height, bool systemMemory) {
    DDSURFACEDESC2 desc{};
    desc.dwSize = sizeof(desc);
    if (!FourccToDDPixelFormat(fourcc, &desc.ddpfPixelFormat)) return FALSE;
    desc.dwFlags = DDSD_CAPS | DDSD_HEIGHT | DDSD_WIDTH | DDSD_PIXELFORMAT;
    desc.ddsCaps.dwCaps =
        (systemMemory ? DDSCAPS_SYSTEMMEMORY : DDSCAPS_VIDEOMEMORY) | DDSCAPS_OFFSCREENPLAIN;
    desc.dwWidth = DWORD(width);
    desc.dwHeight = DWORD(height);
    return SUCCEEDED(m_directDraw->CreateSurface(&desc, &m_target, nullptr)) ? TRUE : FALSE;
}

void CDDrawRenderer::FillBlack(BYTE* memory, int pitch) {
    if (!memory || pitch <= 0) return;
    size_t bytes = size_t(pitch) * size_t(m_height);
    switch (m_outputFourcc) {
        case FOURCC_RG32:
        case FOURCC_RG24:
        case FOURCC_RG16:
        case FOURCC_RG15:
        case FOURCC_ARGB:
        case FOURCC_GRAY: std::memset(memory, 0, bytes); break;
        case FOURCC_YUY2:
        case FOURCC_YUYV:
        // Black is Y 16 with U and V 128. Stored little-endian, 0x80108010 gives the bytes 10 80
        // 10 80, luma first; the UYVY order below needs 0x10801080.
        case FOURCC_YVYU: Fill32(memory, bytes, 0x80108010u); break;
        case FOURCC_UYVY:
        case FOURCC_VYUY: Fill32(memory, bytes, 0x10801080u); break;
        case FOURCC_I420:
        case FOURCC_IYUV:
        case FOURCC_YV12:
        case FOURCC_NV12:
            // In these formats chroma of half the size follows the luma plane: pitch 640 and 480
            // rows give 307200 bytes of 16, then 153600 of 128.
            std::memset(memory, 16, bytes);
            std::memset(memory + bytes, 128, bytes / 2);
            break;
        default: break;
    }
}

void CDDrawRenderer::FillSurfaceBlack(IDirectDrawSurface7* surface) {
    if (!surface) return;
    DDSURFACEDESC2 desc{};
    desc.dwSize = sizeof(desc);
    if (FAILED(surface->Lock(nullptr, &desc, DDLOCK_WAIT | DDLOCK_WRITEONLY, nullptr))) return;
    FillBlack(static_cast<BYTE*>(desc.lpSurface), desc.lPitch);
    surface->Unlock(nullptr);
}

BOOL CDDrawRenderer::SetPosition(const RECT* source, const RECT* destination) {
    RECT src = source ? *source : RECT{0, 0, m_width, m_height};
    // UpdatePlacement divides by the width and height of the source, so an empty one must not get
    // in.
    if (IsRectEmpty(&src)) return FALSE;
    // The rectangles are stored before CheckRestore, because that may itself call UpdatePlacement
    // with them.
    m_source = src;
    m_destination = destination ? *destination : RECT{0, 0, 0, 0};
    if (!CheckRestore()) return FALSE;
    return UpdatePlacement();
}

// Turns the requested rectangles into those on screen: window to monitor coordinates, scale,
// clipping, then overlay alignment. m_source and m_destination stay untouched, so each call starts
// afresh and rounding does not add up.
BOOL CDDrawRenderer::UpdatePlacement() {
    if (!m_primary || !m_target) return FALSE;
    POINT origin{0, 0};
    ClientToScreen(m_window, &origin);
    m_monitorWidth = GetSystemMetrics(SM_CXSCREEN);
    m_monitorHeight = GetSystemMetrics(SM_CYSCREEN);
    MONITORINFO info{};
    info.cbSize = sizeof(info);
    if (GetMonitorInfoW(MonitorFromWindow(m_window, MONITOR_DEFAULTTONEAREST), &info)) {
        // Coordinates are made relative to the monitor: with its left edge at 1920, a window at
        // 2000 lands at 80.
        origin.x -= info.rcMonitor.left;
        origin.y -= info.rcMonitor.top;
        m_monitorWidth = ToLong(RectWidth(info.rcMonitor));
        m_monitorHeight = ToLong(RectHeight(info.rcMonitor));
    }

    RECT& src = m_effectiveSource;
    RECT& dst = m_effectiveDestination;
    src = m_source;
    dst = Moved(m_destination, origin);
    // This is taken before the clipping, since Present's part is relative to the corner of the
    // whole destination, even when that lies off the monitor.
    m_destinationOrigin = POINT{dst.left, dst.top};

    // Scale factors in thousandths; an inverted destination counts as empty.
    int64_t sx = std::max<int64_t>(1, RectWidth(dst) * 1000 / RectWidth(src));
    int64_t sy = std::max<int64_t>(1, RectHeight(dst) * 1000 / RectHeight(src));
    if (m_overlay) {
        // An overlay stretches only within the reported limits, so the destination is computed
        // anew from the allowed scale: a source 320 wide, wanted at 480 (scale 1500) with a
        // minimum of 2000, becomes 640 wide.
        const int64_t low = m_caps.dwMinOverlayStretch;
        const int64_t high = std::max<int64_t>(low, m_caps.dwMaxOverlayStretch);
        sx = std::max<int64_t>(std::clamp(sx, low, high), 1);
        sy = std::max<int64_t>(std::clamp(sy, low, high), 1);
        dst.right = ToLong(dst.left + (RectWidth(src) * sx + 500) / 1000);
        dst.bottom = ToLong(dst.top + (RectHeight(src) * sy + 500) / 1000);
    }

    // Clip to the monitor, moving the source edges by the clipped amount.
    if (dst.left < 0) {
        // At a scale of 2000, 100 destination pixels cut off are 50 source pixels; the rest keeps
        // its scale.
        src.left = ToLong(src.left + -int64_t(dst.left) * 1000 / sx);
        dst.left = 0;
    }
    if (dst.top < 0) {
        src.top = ToLong(src.top + -int64_t(dst.top) * 1000 / sy);
        dst.top = 0;
    }
    if (dst.right > m_monitorWidth) {
        // The lower bound keeps the right edge from passing the left one when the destination lies
        // wholly beyond the monitor.
        src.right = ToLong(std::max<int64_t>(src.left, src.right - (int64_t(dst.right) - m_monitorWidth) * 1000 / sx));
        dst.right = m_monitorWidth;
    }
    if (dst.bottom > m_monitorHeight) {
        src.bottom = ToLong(std::max<int64_t>(src.top, src.bottom - (int64_t(dst.bottom) - m_monitorHeight) * 1000 / sy));
        dst.bottom = m_monitorHeight;
    }

    if (m_overlay) {
        // Each corner pair is rounded where the caps ask for it.
        auto align = [this](DWORD cap, DWORD alignment, LONG& a, LONG& b) {
            // An alignment of 0 or 1 changes nothing; with 8, Align takes 11 to 8 and 13 to 16.
            if (!(m_caps.dwCaps & cap) || alignment < 2) return;
            a = Align(a, alignment);
            b = Align(b, alignment);
        };
        align(DDCAPS_ALIGNBOUNDARYSRC, m_caps.dwAlignBoundarySrc, src.left, src.top);
        align(DDCAPS_ALIGNSIZESRC, m_caps.dwAlignSizeSrc, src.right, src.bottom);
        align(DDCAPS_ALIGNBOUNDARYDEST, m_caps.dwAlignBoundaryDest, dst.left, dst.top);
        align(DDCAPS_ALIGNSIZEDEST, m_caps.dwAlignSizeDest, dst.right, dst.bottom);
        DDOVERLAYFX fx{};
        fx.dwSize = sizeof(fx);
        // Low and high are equal, so the key is one exact colour: the overlay shows only where
        // Present has painted it.
        fx.dckDestColorkey.dwColorSpaceLowValue = m_colorKey;
        fx.dckDestColorkey.dwColorSpaceHighValue = m_colorKey;
        if (FAILED(m_target->UpdateOverlay(&src, m_primary, &dst, DDOVER_SHOW | DDOVER_KEYDESTOVERRIDE, &fx)))
            return FALSE;
    }
    return Present(nullptr);
}

// An overlay needs its key colour painted on the primary, anything else a blit of the target. With
// a part, nothing happens unless it meets the visible destination.
BOOL CDDrawRenderer::Present(const RECT* part) {
    if (!m_primary || !m_target) return FALSE;
    RECT show = m_effectiveDestination;
    if (part) {
        const RECT moved = Moved(*part, m_destinationOrigin);
        if (!IntersectRect(&show, &moved, &m_effectiveDestination)) return TRUE;
    }
    if (IsRectEmpty(&show)) return TRUE;
    if (m_overlay) {
        DDBLTFX fx{};
        fx.dwSize = sizeof(fx);
        fx.dwFillColor = m_colorKey;
        m_primary->Blt(&show, nullptr, nullptr, DDBLT_COLORFILL | DDBLT_WAIT, &fx);
        return TRUE;
    }
    WaitForScanLine();
    // In this mode the part only decides whether to draw; the blit covers the whole destination,
    // so the source and destination rectangles keep matching.
    return SUCCEEDED(m_primary->Blt(&m_effectiveDestination, m_target, &m_effectiveSource, DDBLT_WAIT, nullptr))
               ? TRUE
               : FALSE;
}

void CDDrawRenderer::WaitForScanLine() {
    if (!m_waitForScanLine || !m_canReadScanLine || !m_directDraw) return;
    LONG h = m_monitorHeight;
    LONG upper = std::min<LONG>(m_effectiveDestination.bottom, std::max<LONG>(5 * h / 6, h - 100));
    LONG lower = std::max<LONG>(m_effectiveDestination.top - std::max<LONG>(h / 4, 100), 0);
    DWORD line = 0;
    // During the vertical blank this call returns an error, and the blit can start at once.
    if (FAILED(m_directDraw->GetScanLine(&line))) return;
    DWORD previous = line;
    // A line number below the previous one means that the beam has begun a new frame; without that
    // test the wait could run on into it.
    while (LONG(line) < upper && LONG(line) >= lower && line >= previous) {
        previous = line;
        Sleep(0);
        if (FAILED(m_directDraw->GetScanLine(&line))) return;
    }
}

BOOL CDDrawRenderer::Show() {
    if (!m_overlay) return Present(nullptr);
    // A flip brings up the back buffer; a single overlay surface is displayed as it is written and
    // needs nothing more.
    if (m_backBuffer) return SUCCEEDED(m_target->Flip(nullptr, DDFLIP_WAIT)) ? TRUE : FALSE;
    return TRUE;
}

bool CDDrawRenderer::IsWholePicture(int stride, int width, int height) const {
    return stride > 0 && width > 0 && height > 0 &&
           PictureBytes(m_sourceFourcc, uint32_t(width), uint32_t(height), uint32_t(stride)) != 0;
}

BOOL CDDrawRenderer::DrawImage(const BYTE* data, int stride, int sourceWidth, int sourceHeight, int width,
                               int height, BOOL topDown) {
    // A stride shorter than a line of the format cannot hold the picture.
    if (!data || !IsWholePicture(stride, sourceWidth, sourceHeight)) return FALSE;
    if (!CheckRestore()) return FALSE;
    IDirectDrawSurface7* surface = m_backBuffer ? m_backBuffer : m_target;
    if (!surface) return FALSE;
    DDSURFACEDESC2 desc{};
    desc.dwSize = sizeof(desc);
    if (FAILED(surface->Lock(nullptr, &desc, DDLOCK_WAIT | DDLOCK_WRITEONLY, nullptr))) return FALSE;
    m_converter.Convert(data, stride, uint32_t(sourceWidth), uint32_t(sourceHeight), 0, 0,
                        static_cast<uint8_t*>(desc.lpSurface), desc.lPitch, uint32_t(m_width), uint32_t(m_height), 0,
                        0, uint32_t(width), uint32_t(height), topDown ? 0 : kConvertSourceBottomUp);
    surface->Unlock(nullptr);
    return Show();
}

BOOL CDDrawRenderer::ClearImage() {
    if (!CheckRestore()) return FALSE;
    // Both surfaces are cleared, so the flip in Show brings up black as well.
    FillSurfaceBlack(m_backBuffer);
    FillSurfaceBlack(m_target);
    return Show();
}

// UnlockTarget makes the same choice of surface, so m_backBuffer and m_target must not change
// between the two calls.
BOOL CDDrawRenderer::LockTarget(DDSURFACEDESC2* desc) {
    IDirectDrawSurface7* surface = m_backBuffer ? m_backBuffer : m_target;
    if (!surface || !desc) return FALSE;
    std::memset(desc, 0, sizeof(*desc));
    desc->dwSize = sizeof(*desc);
    if (FAILED(surface->Lock(nullptr, desc, DDLOCK_WAIT | DDLOCK_WRITEONLY, nullptr))) {
        desc->lpSurface = nullptr;
        return FALSE;
    }
    return TRUE;
}

void CDDrawRenderer::UnlockTarget() {
    IDirectDrawSurface7* surface = m_backBuffer ? m_backBuffer : m_target;
    if (surface) surface->Unlock(nullptr);
}

BOOL CDDrawRenderer::BatchDrawRect(const BYTE* data, int stride, int sourceWidth, int sourceHeight, int x, int y,
                                   int width, int height, BOOL topDown) {
    // The test below compares with m_width - x because x + width could overflow, while x is known
    // not to be negative: in a frame 640 wide, x 600 takes a width of 40 but not 41.
    if (!BatchOpen() || !data || !IsWholePicture(stride, sourceWidth, sourceHeight)) return FALSE;
    // Only rectangles inside both the frame and the source picture are drawn.
    if (x < 0 || y < 0 || width <= 0 || height <= 0 || width > m_width - x || height > m_height - y ||
        width > sourceWidth || height > sourceHeight)
        return FALSE;
    m_converter.Convert(data, stride, uint32_t(sourceWidth), uint32_t(sourceHeight), 0, 0,
                        static_cast<uint8_t*>(m_batch.lpSurface), m_batch.lPitch, uint32_t(m_width),
                        uint32_t(m_height), uint32_t(x), uint32_t(y), uint32_t(width), uint32_t(height),
                        topDown ? 0 : kConvertSourceBottomUp);
    return TRUE;
}

BOOL CDDrawRenderer::EndBatchDraw(BOOL present) {
    if (!BatchOpen()) return FALSE;
    // A locked surface can be neither flipped nor blitted, so the lock goes before Show. Clearing
    // the description then removes the pointer that BatchDrawRect writes through.
    UnlockTarget();
    std::memset(&m_batch, 0, sizeof(m_batch));
    if (!present) return TRUE;
    return Show();
}

// Gives TRUE when the surfaces can be used, after rebuilding or restoring them where necessary.
// Surfaces may be replaced here, so callers run it before they pick the one to lock.
BOOL CDDrawRenderer::CheckRestore() {
    if (!m_directDraw) return FALSE;
    HRESULT hr = m_directDraw->TestCooperativeLevel();
    if (hr == DDERR_EXCLUSIVEMODEALREADYSET) {
        m_restoreNeeded = 1;
        return FALSE;
    }
    if (hr == DDERR_WRONGMODE) {
        // After a change of the display mode the colour key and the best output format may differ,
        // so everything is made anew.
        Release();
        if (!CreateSurfaces()) return FALSE;
    } else if (hr == DD_OK) {
        bool lost = (m_primary && m_primary->IsLost() == DDERR_SURFACELOST) ||
                    (m_target && m_target->IsLost() == DDERR_SURFACELOST) ||
                    (m_backBuffer && m_backBuffer->IsLost() == DDERR_SURFACELOST);
        if (!lost) return TRUE;
        m_restoreNeeded = 1;
    } else {
        return FALSE;
    }
    if (m_restoreNeeded) {
        // Restoring gives the surfaces their memory back, but not the picture they held.
        if (FAILED(m_directDraw->RestoreAllSurfaces())) return FALSE;
        m_restoreNeeded = 0;
    }
    OnReset();
    return UpdatePlacement();
}

// Returning FALSE ends the enumeration. The default device comes with a null GUID and is passed
// over.
BOOL WINAPI CDDrawRenderer::MonitorEnumCallback(GUID* guid, LPSTR, LPSTR, LPVOID context, HMONITOR monitor) {
    auto* self = static_cast<CDDrawRenderer*>(context);
    if (guid && monitor && monitor == self->m_searchMonitor) {
        self->m_foundGuid = *guid;
        return FALSE;
    }
    return TRUE;
}

BOOL CDDrawRenderer::GetMonitorGUID(HWND window, GUID* out, LPDIRECTDRAWENUMERATEEXA enumerate) {
    // This stays GUID_NULL when no device matches, which Open takes as the default device; *out is
    // written even then, but the result is FALSE.
    m_foundGuid = GUID_NULL;
    m_searchMonitor = MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST);
    if (enumerate && m_searchMonitor) enumerate(&MonitorEnumCallback, this, DDENUM_ATTACHEDSECONDARYDEVICES);
    if (out) *out = m_foundGuid;
    return out && !(m_foundGuid == GUID_NULL) ? TRUE : FALSE;
}
