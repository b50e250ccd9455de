// The virtual desktop: monitors, windows with client pixel buffers, and the
// USER calls that read them.
#include "user/desktop.h"

#include <png.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

namespace vuv::user {
namespace {

// Models a desktop in memory: monitors are rectangles with a pixel depth, and each window owns a
// client buffer in the format of the monitor it mostly lies on. The control functions create, move
// and reformat windows, while the USER calls at the end answer from the same state. That state is
// a single object built on first use and guarded by one lock. Changing a window's rectangle or its
// monitor's depth goes through Allocate(), which replaces the buffer with a zeroed one, so drawing
// has to come after such changes.
struct Window {
    RECT client;  // on the screen
    WindowBuffer buffer;
};

struct Desktop {
    // Recursive because WithWindowBuffer() runs its callback under the lock, and that callback may
    // use other desktop calls on the same thread.
    std::recursive_mutex mutex;
    std::vector<MonitorDesc> monitors;
    std::map<uintptr_t, Window> windows;
    uintptr_t nextWindow = 0x1000;
};

Desktop& State() {
    static Desktop* desktop = [] {
        auto* d = new Desktop;
        d->monitors.push_back({{0, 0, 1920, 1080}, 32, GUID{0x1e5fa3b0, 0x7c2d, 0x4e11, {0x9a, 1, 2, 3, 4, 5, 6, 7}}});
        return d;
    }();
    return *desktop;
}

int Area(const RECT& a, const RECT& b) {
    LONG w = std::min(a.right, b.right) - std::max(a.left, b.left);
    LONG h = std::min(a.bottom, b.bottom) - std::max(a.top, b.top);
    // Both sides must be positive before multiplying: rectangles apart on both axes, with w = -10
    // and h = -5, would otherwise report an overlap of 50.
    return w > 0 && h > 0 ? int(w * h) : 0;
}

// Horizontal gap plus vertical gap, where an axis on which the rectangles overlap adds 0. A
// monitor spanning x 0 to 1920 and a window spanning 2000 to 2100 at the same height are 2000 -
// 1920 = 80 apart.
LONG Distance(const RECT& a, const RECT& b) {
    LONG dx = std::max<LONG>({0, b.left - a.right, a.left - b.right});
    LONG dy = std::max<LONG>({0, b.top - a.bottom, a.top - b.bottom});
    return dx + dy;
}

// Index of the monitor holding most of the rectangle, else the nearest one.
int NearestMonitor(const Desktop& d, const RECT& r) {
    // Starting from area 0 with a strict comparison means that touching edges do not count as
    // overlap, and that a window split evenly between two monitors goes to the lower index.
    int best = -1, bestArea = 0;
    for (size_t i = 0; i < d.monitors.size(); ++i) {
        int a = Area(d.monitors[i].rect, r);
        if (a > bestArea) best = int(i), bestArea = a;
    }
    if (best >= 0) return best;
    LONG bestDistance = 0;
    for (size_t i = 0; i < d.monitors.size(); ++i) {
        LONG dist = Distance(d.monitors[i].rect, r);
        // The test for best < 0 accepts the first monitor whatever its distance; -1 is thus
        // returned only when there are no monitors.
        if (best < 0 || dist < bestDistance) best = int(i), bestDistance = dist;
    }
    return best;
}

void Allocate(const Desktop& d, Window& w) {
    int m = NearestMonitor(d, w.client);
    WindowBuffer& b = w.buffer;
    // An inverted rectangle gives a size of 0 and an empty buffer rather than a negative size.
    b.width = std::max<LONG>(0, w.client.right - w.client.left);
    b.height = std::max<LONG>(0, w.client.bottom - w.client.top);
    b.bitsPerPixel = m >= 0 ? d.monitors[size_t(m)].bitsPerPixel : 32;
    // 15 bits per pixel are stored in two bytes, but 15 / 8 would give 1.
    int bytesPerPixel = b.bitsPerPixel == 15 ? 2 : int(b.bitsPerPixel / 8);
    // Rounds the row up to a multiple of 4 bytes: 101 pixels at 24 bits take 303 bytes, and (303 +
    // 3) & ~3 = 304.
    b.pitch = (b.width * bytesPerPixel + 3) & ~3;
    b.bytes.assign(size_t(b.pitch) * size_t(b.height), 0);
}

Window* Find(Desktop& d, HWND window) {
    auto it = d.windows.find(reinterpret_cast<uintptr_t>(window));
    return it == d.windows.end() ? nullptr : &it->second;
}

}  // namespace

// The monitor repeats the one built in State(), so a change to the default desktop has to be made
// in both places.
void ResetDesktop() { SetMonitors({{{0, 0, 1920, 1080}, 32, GUID{0x1e5fa3b0, 0x7c2d, 0x4e11, {0x9a, 1, 2, 3, 4, 5, 6, 7}}}}); }

void SetMonitors(const std::vector<MonitorDesc>& monitors) {
    Desktop& d = State();
    std::lock_guard<std::recursive_mutex> lock(d.mutex);
    d.monitors = monitors;
    // The handle counter is left running, so a handle from before the change does not come to name
    // a new window.
    d.windows.clear();
}

std::vector<MonitorDesc> Monitors() {
    Desktop& d = State();
    std::lock_guard<std::recursive_mutex> lock(d.mutex);
    return d.monitors;
}

// A handle is the index plus 0x100, which keeps the first monitor's handle from being null. It
// names a position, not a particular monitor: after SetMonitors() it refers to whatever now has
// that index.
HMONITOR MonitorHandle(size_t index) { return reinterpret_cast<HMONITOR>(uintptr_t(0x100 + index)); }

int MonitorIndex(HMONITOR monitor) {
    Desktop& d = State();
    std::lock_guard<std::recursive_mutex> lock(d.mutex);
    uintptr_t v = reinterpret_cast<uintptr_t>(monitor);
    // The lower bound is checked first because the subtraction is unsigned and would wrap for a
    // null handle.
    return v >= 0x100 && v - 0x100 < d.monitors.size() ? int(v - 0x100) : -1;
}

void SetMonitorDepth(size_t index, DWORD bitsPerPixel) {
    Desktop& d = State();
    std::lock_guard<std::recursive_mutex> lock(d.mutex);
    if (index >= d.monitors.size()) return;
    // Must precede the loop, since Allocate() reads the new depth from the monitor. Windows
    // nearest to other monitors keep their contents.
    d.monitors[index].bitsPerPixel = bitsPerPixel;
    for (auto& [id, w] : d.windows)
        if (NearestMonitor(d, w.client) == int(index)) Allocate(d, w);
}

HWND CreateTestWindow(const RECT& clientOnScreen) {
    Desktop& d = State();
    std::lock_guard<std::recursive_mutex> lock(d.mutex);
    uintptr_t id = d.nextWindow += 0x10;
    Window& w = d.windows[id];
    w.client = clientOnScreen;
    Allocate(d, w);
    return reinterpret_cast<HWND>(id);
}

void DestroyTestWindow(HWND window) {
    Desktop& d = State();
    std::lock_guard<std::recursive_mutex> lock(d.mutex);
    d.windows.erase(reinterpret_cast<uintptr_t>(window));
}

void MoveTestWindow(HWND window, const RECT& clientOnScreen) {
    Desktop& d = State();
    std::lock_guard<std::recursive_mutex> lock(d.mutex);
    if (Window* w = Find(d, window)) {
        w->client = clientOnScreen;
        Allocate(d, *w);
    }
}

// The references are valid only during the call. The callback must not destroy, move or reformat
// the window while using its buffer, and the recursive lock will not stop it from doing so.
bool WithWindowBuffer(HWND window, const std::function<void(WindowBuffer&, const RECT&)>& fn) {
    Desktop& d = State();
    std::lock_guard<std::recursive_mutex> lock(d.mutex);
    Window* w = Find(d, window);
    if (!w) return false;
    fn(w->buffer, w->client);
    return true;
}

uint32_t PixelToRgb(uint32_t v, DWORD bitsPerPixel) {
    // Repeats the top bits in the low ones so that full intensity maps to 255: the 5-bit value 31
    // becomes 248 | 7 = 255, and 16 becomes 128 | 4 = 132. A plain shift would leave white at 248.
    auto expand = [](uint32_t c, int bits) { return bits == 5 ? (c << 3 | c >> 2) : (c << 2 | c >> 4); };
    switch (bitsPerPixel) {
        case 16:
            return expand(v >> 11 & 31, 5) << 16 | expand(v >> 5 & 63, 6) << 8 | expand(v & 31, 5);
        case 15:
            return expand(v >> 10 & 31, 5) << 16 | expand(v >> 5 & 31, 5) << 8 | expand(v & 31, 5);
        default:
            return v & 0xFFFFFF;
    }
}

std::vector<uint32_t> ReadWindowPixels(HWND window, int* width, int* height) {
    std::vector<uint32_t> out;
    WithWindowBuffer(window, [&](WindowBuffer& b, const RECT&) {
        if (width) *width = b.width;
        if (height) *height = b.height;
        const int bytes = b.bitsPerPixel == 15 ? 2 : int(b.bitsPerPixel / 8);
        // A window of zero area also yields an empty result; width and height tell it from a
        // missing window, for which they are left untouched.
        out.resize(size_t(b.width) * size_t(b.height));
        for (int y = 0; y < b.height; ++y)
            for (int x = 0; x < b.width; ++x) {
                uint32_t raw = 0;
                // Copies bytewise because a 24-bit pixel need not be aligned. On a little-endian
                // machine the bytes land in the low end of raw, and the zeroed rest keeps stale
                // bits out.
                std::memcpy(&raw, b.bytes.data() + size_t(y) * size_t(b.pitch) + size_t(x * bytes), size_t(bytes));
                out[size_t(y) * size_t(b.width) + size_t(x)] = PixelToRgb(raw, b.bitsPerPixel);
            }
    });
    return out;
}

bool SaveWindowPng(HWND window, const std::string& path) {
    int w = 0, h = 0;
    // Works on a copy, so the desktop lock is not held while the file is written.
    std::vector<uint32_t> pixels = ReadWindowPixels(window, &w, &h);
    if (pixels.empty()) return false;
    std::vector<uint8_t> rgb(pixels.size() * 3);
    for (size_t i = 0; i < pixels.size(); ++i) {
        rgb[i * 3] = uint8_t(pixels[i] >> 16);
        rgb[i * 3 + 1] = uint8_t(pixels[i] >> 8);
        rgb[i * 3 + 2] = uint8_t(pixels[i]);
    }
    png_image image;
    // libpng's simplified API requires the structure to be zeroed, with the version set, before
    // use.
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = png_uint_32(w);
    image.height = png_uint_32(h);
    image.format = PNG_FORMAT_RGB;
    return png_image_write_to_file(&image, path.c_str(), 0, rgb.data(), w * 3, nullptr) != 0;
}

}  // namespace vuv::user



extern "C" {

int WINAPI GetSystemMetrics(int index) {
    auto& d = vuv::user::State();
    std::lock_guard<std::recursive_mutex> lock(d.mutex);
    // Metrics describe the primary monitor only, and an index other than the two screen sizes
    // gives 0.
    if (d.monitors.empty()) return 0;
    const RECT& r = d.monitors[0].rect;
    if (index == SM_CXSCREEN) return int(r.right - r.left);
    if (index == SM_CYSCREEN) return int(r.bottom - r.top);
    return 0;
}

BOOL WINAPI IsWindow(HWND window) {
    auto& d = vuv::user::State();
    std::lock_guard<std::recursive_mutex> lock(d.mutex);
    return vuv::user::Find(d, window) ? TRUE : FALSE;
}

BOOL WINAPI GetClientRect(HWND window, LPRECT rect) {
    auto& d = vuv::user::State();
    std::lock_guard<std::recursive_mutex> lock(d.mutex);
    auto* w = vuv::user::Find(d, window);
    if (!w || !rect) return FALSE;
    *rect = RECT{0, 0, w->client.right - w->client.left, w->client.bottom - w->client.top};
    return TRUE;
}

BOOL WINAPI ClientToScreen(HWND window, LPPOINT point) {
    auto& d = vuv::user::State();
    std::lock_guard<std::recursive_mutex> lock(d.mutex);
    auto* w = vuv::user::Find(d, window);
    if (!w || !point) return FALSE;
    point->x += w->client.left;
    point->y += w->client.top;
    return TRUE;
}

HMONITOR WINAPI MonitorFromWindow(HWND window, DWORD flags) {
    auto& d = vuv::user::State();
    std::lock_guard<std::recursive_mutex> lock(d.mutex);
    auto* w = vuv::user::Find(d, window);
    if (!w || d.monitors.empty()) return nullptr;
    int m = vuv::user::NearestMonitor(d, w->client);
    // The flags matter only when the window overlaps no monitor, which includes a window of zero
    // area. With neither flag below, the nearest monitor found above stands.
    if (vuv::user::Area(d.monitors[size_t(m)].rect, w->client) == 0) {
        if (flags == MONITOR_DEFAULTTONULL) return nullptr;
        if (flags == MONITOR_DEFAULTTOPRIMARY) m = 0;
    }
    return vuv::user::MonitorHandle(size_t(m));
}

BOOL WINAPI GetMonitorInfoW(HMONITOR monitor, LPMONITORINFO info) {
    int m = vuv::user::MonitorIndex(monitor);
    if (m < 0 || !info || info->cbSize < sizeof(MONITORINFO)) return FALSE;
    auto monitors = vuv::user::Monitors();
    // The work area equals the whole monitor, as nothing on this desktop reserves screen space.
    info->rcMonitor = info->rcWork = monitors[size_t(m)].rect;
    info->dwFlags = m == 0 ? MONITORINFOF_PRIMARY : 0;
    return TRUE;
}

// MONITORINFO holds no text, so the ANSI and wide forms can share one implementation.
BOOL WINAPI GetMonitorInfoA(HMONITOR monitor, LPMONITORINFO info) { return GetMonitorInfoW(monitor, info); }

BOOL WINAPI SetRect(LPRECT rect, int left, int top, int right, int bottom) {
    if (!rect) return FALSE;
    *rect = RECT{left, top, right, bottom};
    return TRUE;
}

BOOL WINAPI SetRectEmpty(LPRECT rect) { return SetRect(rect, 0, 0, 0, 0); }

BOOL WINAPI IsRectEmpty(const RECT* rect) {
    // A null pointer counts as empty, and so does an inverted rectangle.
    return !rect || rect->right <= rect->left || rect->bottom <= rect->top;
}

BOOL WINAPI OffsetRect(LPRECT rect, int dx, int dy) {
    // With the unsigned addition below, 2147483647 moved by 1 becomes -2147483648 without signed
    // overflow.
    if (!rect) return FALSE;
    // Sums that leave the range wrap, as the system's own arithmetic does.
    auto add = [](LONG v, int d) { return LONG(uint32_t(v) + uint32_t(d)); };
    rect->left = add(rect->left, dx), rect->right = add(rect->right, dx);
    rect->top = add(rect->top, dy), rect->bottom = add(rect->bottom, dy);
    return TRUE;
}

BOOL WINAPI IntersectRect(LPRECT out, const RECT* a, const RECT* b) {
    if (!out || !a || !b) return FALSE;
    // Built in a local so that out may be the same rectangle as a or b. Spans 0 to 10 and 10 to 20
    // give left = right = 10, which is empty: out is zeroed and the result is FALSE.
    RECT r{std::max(a->left, b->left), std::max(a->top, b->top), std::min(a->right, b->right),
           std::min(a->bottom, b->bottom)};
    if (IsRectEmpty(&r)) {
        SetRectEmpty(out);
        return FALSE;
    }
    *out = r;
    return TRUE;
}

}  // extern "C"
