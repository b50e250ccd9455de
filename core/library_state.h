// Process-wide state of the library: the device lists, the library time
// origin and GDI+. Built and freed by the library-control functions on one
// thread while no other thread reads it; no lock.
#pragma once

#include <cstring>
#include <new>

#include "win/windows.h"

class CDShowCaptureEnum;
class CDirectSoundEnum;

// Performance-counter value of the last QVS_Initialize or QVS_InitializeCore;
// 0 before the first. Time stamps handed to callers are measured from it.
LONGLONG LibraryTimeOrigin();

// The lists QVS_RefreshDevices built, or NULL when absent.
CDShowCaptureEnum* VideoCaptureDeviceList();
CDirectSoundEnum* DSoundCaptureDeviceList();
CDirectSoundEnum* DSoundRendererDeviceList();

// Copies src into dst of `capacity` characters: at most capacity - 1 of them
// and the terminator; NULL copies as an empty string.
inline void CopyDeviceString(WCHAR* dst, size_t capacity, const WCHAR* src) {
    size_t n = 0;
    if (src)
        for (; n + 1 < capacity && src[n]; ++n) dst[n] = src[n];
    dst[n] = 0;
}

// A heap copy (new[]) of a device string; NULL for NULL or when memory runs out.
inline WCHAR* DuplicateDeviceString(const WCHAR* s) {
    if (!s) return nullptr;
    const size_t n = size_t(lstrlenW(s)) + 1;
    WCHAR* copy = new (std::nothrow) WCHAR[n];
    if (copy) std::memcpy(copy, s, n * sizeof(WCHAR));
    return copy;
}
