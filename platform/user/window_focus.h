/* USER: the foreground window and the desktop window of the virtual desktop. */
#ifndef VUV_PLATFORM_WINDOW_FOCUS_H
#define VUV_PLATFORM_WINDOW_FOCUS_H

#include "win/wintypes.h"

VUV_EXTERN_C_BEGIN

/* The window the user works in; NULL while none has the focus, which on the
 * virtual desktop is always. */
HWND WINAPI GetForegroundWindow(void);
/* The desktop window: never NULL. */
HWND WINAPI GetDesktopWindow(void);

VUV_EXTERN_C_END

#endif
