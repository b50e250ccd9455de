// Hooks between the kernel stand-in and the other stand-in layers.
#pragma once

namespace vuv::platform {
// Wakes every thread blocked in a kernel wait so that it re-examines its objects.
void WakeWaiters();

// Closes a handle of the file services; false when `h` is not one.
bool CloseFileHandle(void* h);
}  // namespace vuv::platform
