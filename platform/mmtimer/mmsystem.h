/* Multimedia timers: periodic and one-shot callbacks on a timer thread. */
#ifndef VUV_PLATFORM_MMSYSTEM_H
#define VUV_PLATFORM_MMSYSTEM_H

#include "win/wintypes.h"

VUV_EXTERN_C_BEGIN

typedef UINT MMRESULT;

#define TIMERR_NOERROR 0u
#define TIMERR_BASE 96u
#define TIMERR_NOCANDO (TIMERR_BASE + 1u)
#define MMSYSERR_INVALPARAM 11u

#define TIME_ONESHOT 0x0000u
#define TIME_PERIODIC 0x0001u
#define TIME_CALLBACK_FUNCTION 0x0000u
#define TIME_KILL_SYNCHRONOUS 0x0100u

typedef void(CALLBACK TIMECALLBACK)(UINT timerId, UINT message, DWORD_PTR user, DWORD_PTR reserved1,
                                    DWORD_PTR reserved2);
typedef TIMECALLBACK* LPTIMECALLBACK;

/* Starts a timer that calls `callback` after `delay` ms, and every `delay` ms
 * with TIME_PERIODIC. Returns its id, or 0 when it cannot be made. All
 * callbacks run one after another on one timer thread. */
MMRESULT WINAPI timeSetEvent(UINT delay, UINT resolution, LPTIMECALLBACK callback, DWORD_PTR user, UINT flags);

/* Ends a timer. Called from another thread while the timer's callback runs, it
 * returns only after that callback has returned; called from inside the
 * callback it returns at once. No callback of the timer starts afterwards. */
MMRESULT WINAPI timeKillEvent(UINT timerId);

MMRESULT WINAPI timeBeginPeriod(UINT period);
MMRESULT WINAPI timeEndPeriod(UINT period);

VUV_EXTERN_C_END

#ifdef __cplusplus
namespace vuv::sim {
/* Timers alive now (started and not killed; a one-shot until its callback has run). */
int ActiveTimerCount();
/* Waits in real time until at most `count` timers are alive. */
bool WaitForActiveTimers(int count, uint32_t realTimeoutMs = 10000);
}  // namespace vuv::sim
#endif

#endif
