// Control interface of the virtual desktop: monitors (a rectangle of the
// virtual screen, a pixel depth and the GUID of the DirectDraw device that
// drives it) and windows (a client rectangle on the screen with a pixel
// buffer in its monitor's format). What a renderer shows in a window lands in
// that buffer, where a test reads it back.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "user/winuser.h"

namespace vuv::user {

struct MonitorDesc {
    RECT rect;           // in virtual-screen coordinates; the first monitor is the primary
    DWORD bitsPerPixel;  // 32, 24, 16 (5-6-5) or 15 (x-5-5-5)
    GUID ddrawGuid;      // the device that drives it; GUID_NULL: none that DirectDraw reports
};

// Replaces every monitor and window by the default desktop: one 1920 x 1080
// monitor at 32 bits per pixel.
void ResetDesktop();
// Replaces the monitors (windows are destroyed).
void SetMonitors(const std::vector<MonitorDesc>& monitors);
std::vector<MonitorDesc> Monitors();
HMONITOR MonitorHandle(size_t index);
// Index of a monitor handle, -1 when it is none.
int MonitorIndex(HMONITOR monitor);
// A display-mode change: the monitor's depth changes, and the buffers of the
// windows on it are cleared in the new format.
void SetMonitorDepth(size_t index, DWORD bitsPerPixel);

// A window whose client area covers `clientOnScreen`.
HWND CreateTestWindow(const RECT& clientOnScreen);
void DestroyTestWindow(HWND window);
void MoveTestWindow(HWND window, const RECT& clientOnScreen);

// The client buffer: width x height pixels of `bitsPerPixel`, rows top first,
// each row padded to a multiple of 4 bytes.
struct WindowBuffer {
    int width = 0;
    int height = 0;
    DWORD bitsPerPixel = 32;
    int pitch = 0;
    std::vector<uint8_t> bytes;
};
// Runs `fn` on the window's buffer under the desktop lock; false for no window.
bool WithWindowBuffer(HWND window, const std::function<void(WindowBuffer&, const RECT& clientOnScreen)>& fn);

// One pixel value of a depth as 0x00RRGGBB.
uint32_t PixelToRgb(uint32_t value, DWORD bitsPerPixel);

// The client area as it stands, 0x00RRGGBB pixels with rows top first; empty
// for no window.
std::vector<uint32_t> ReadWindowPixels(HWND window, int* width = nullptr, int* height = nullptr);
// The client area saved as an 8-bit RGB PNG file; false when there is no
// window or the file cannot be written.
bool SaveWindowPng(HWND window, const std::string& path);

}  // namespace vuv::user
