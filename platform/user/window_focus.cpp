#include "user/window_focus.h"

namespace {
// The desktop window stands for the whole virtual desktop; no call draws in
// it, so its handle only needs to be unique.
char g_desktop;
}  // namespace

extern "C" {
HWND WINAPI GetForegroundWindow(void) { return nullptr; }
HWND WINAPI GetDesktopWindow(void) { return reinterpret_cast<HWND>(&g_desktop); }
}
