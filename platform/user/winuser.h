/* USER declarations of the stand-in: virtual windows and monitors, and the
   rectangle helpers. */
#ifndef VUV_PLATFORM_WINUSER_H
#define VUV_PLATFORM_WINUSER_H

#include "win/wintypes.h"

/* Names the metric indices, monitor flags, MONITORINFO and the window, monitor and rectangle
   functions that callers share. The functions have C linkage, so C and C++ sources link to the
   same symbols. */
#define SM_CXSCREEN 0
#define SM_CYSCREEN 1

#define MONITOR_DEFAULTTONULL 0x00000000u
#define MONITOR_DEFAULTTOPRIMARY 0x00000001u
#define MONITOR_DEFAULTTONEAREST 0x00000002u

#define MONITORINFOF_PRIMARY 0x00000001u

typedef struct tagMONITORINFO {
    /* By Win32 convention the caller sets this to sizeof(MONITORINFO) before asking for monitor
       data. */
    DWORD cbSize;
    RECT rcMonitor;
    RECT rcWork;
    DWORD dwFlags;
} MONITORINFO, *LPMONITORINFO;

#ifdef __cplusplus
extern "C" {
#endif

int WINAPI GetSystemMetrics(int index);
BOOL WINAPI IsWindow(HWND window);
BOOL WINAPI GetClientRect(HWND window, LPRECT rect);
BOOL WINAPI ClientToScreen(HWND window, LPPOINT point);
HMONITOR WINAPI MonitorFromWindow(HWND window, DWORD flags);
BOOL WINAPI GetMonitorInfoW(HMONITOR monitor, LPMONITORINFO info);
BOOL WINAPI GetMonitorInfoA(HMONITOR monitor, LPMONITORINFO info);

/* By Win32 convention right and bottom lie just outside the rectangle, so its width is right -
   left. */
BOOL WINAPI SetRect(LPRECT rect, int left, int top, int right, int bottom);
BOOL WINAPI SetRectEmpty(LPRECT rect);
BOOL WINAPI IsRectEmpty(const RECT* rect);
BOOL WINAPI OffsetRect(LPRECT rect, int dx, int dy);
BOOL WINAPI IntersectRect(LPRECT out, const RECT* a, const RECT* b);

#ifdef __cplusplus
}
#endif

#endif
