/* Threads of the C run-time library. */
#ifndef VUV_PLATFORM_PROCESS_H
#define VUV_PLATFORM_PROCESS_H

#include "win/windows.h"

VUV_EXTERN_C_BEGIN

/* Starts a thread on start(argument); returns its handle (closed with
 * CloseHandle) or 0, with errno set. */
uintptr_t _beginthreadex(void* security, unsigned stackSize, unsigned(WINAPI* start)(void*), void* argument,
                         unsigned flags, unsigned* threadId);

VUV_EXTERN_C_END

#endif
