// Multimedia timers on one service thread.
//
// The thread sleeps in a kernel wait until the earliest timer is due, so the
// timers follow the manual clock when a test installs it; without timers it
// waits without a time-out. It is started by the first timeSetEvent and ended
// at process exit, before the kernel's own state goes.
//
// The thread is woken only when its sleep must change: a new timer due before
// it, or no timer left. A thread woken from a timed sleep is waited for until
// it has left that sleep, so whoever sees it parked again knows it sleeps
// for the new timer.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>

#include "mmtimer/mmsystem.h"
#include "sim/control.h"
#include "win/windows.h"

namespace {

struct Timer {
    uint64_t due;     // process clock, 100 ns
    uint64_t period;  // 100 ns
    bool periodic;
    LPTIMECALLBACK callback;
    DWORD_PTR user;
};

struct Service {
    std::mutex mutex;
    std::condition_variable changed;  // a callback ended, a timer went
    std::map<UINT, Timer> timers;
    UINT nextId = 1;
    UINT inFlight = 0;         // timer whose callback runs now
    DWORD serviceThread = 0;   // id of the running service thread, 0 = none
    bool running = false;
    bool shutdown = false;     // process exit: the thread ends
    HANDLE thread = nullptr;   // the service thread, kept to wait for it at exit
    HANDLE wake = nullptr;     // auto-reset: the thread's sleep must change
    bool asleep = false;       // the thread is in (or entering) its kernel wait
    uint64_t sleepUntil = 0;   // due time it sleeps for, UINT64_MAX without time-out
    uint64_t wakeups = 0;      // waits the thread has returned from
    int periods = 0;           // timeBeginPeriod calls not yet ended
};

// Never destroyed: the service thread may outlive static destruction.
Service& S() {
    static Service* s = new Service;
    return *s;
}

// The thread's kernel wait, for the timer due at `until` (UINT64_MAX: none).
// It waits for that time itself, not for a span from when the wait begins:
// a clock moved since the thread read it, or a due time between two
// milliseconds, would otherwise end the sleep after the timer is due (and
// under the manual clock not at all until the clock moves again).
void SleepFor(Service& s, std::unique_lock<std::mutex>& lock, uint64_t until) {
    s.asleep = true;
    s.sleepUntil = until;
    HANDLE wake = s.wake;
    lock.unlock();
    if (until == UINT64_MAX) WaitForSingleObject(wake, INFINITE);
    else vuv::sim::WaitUntil(wake, until);
    lock.lock();
    s.asleep = false;
    ++s.wakeups;
    s.changed.notify_all();
}

// Wakes the sleeping thread. From a timed sleep the caller waits until the
// thread has left it; the thread takes nothing but our mutex on the way out.
void WakeLocked(Service& s, std::unique_lock<std::mutex>& lock) {
    SetEvent(s.wake);
    if (s.sleepUntil == UINT64_MAX || GetCurrentThreadId() == s.serviceThread) return;
    const uint64_t wakeups = s.wakeups;
    s.changed.wait(lock, [&] { return s.wakeups != wakeups || !s.running; });
}

DWORD WINAPI ServiceMain(LPVOID) {
    Service& s = S();
    std::unique_lock<std::mutex> lock(s.mutex);
    s.serviceThread = GetCurrentThreadId();
    for (;;) {
        if (s.shutdown) {
            s.running = false;
            s.serviceThread = 0;
            s.changed.notify_all();
            return 0;
        }
        if (s.timers.empty()) {
            SleepFor(s, lock, UINT64_MAX);
            continue;
        }
        auto next = std::min_element(s.timers.begin(), s.timers.end(),
                                     [](const auto& a, const auto& b) { return a.second.due < b.second.due; });
        const uint64_t now = vuv::sim::ClockNow();
        if (next->second.due <= now) {
            const UINT id = next->first;
            Timer t = next->second;
            // A periodic timer keeps its rate: a late thread fires the missed
            // periods. A one-shot stays listed until its callback has run, so
            // that a kill meanwhile still waits for it.
            next->second.due = t.periodic ? t.due + t.period : UINT64_MAX;
            s.inFlight = id;
            lock.unlock();
            t.callback(id, 0, t.user, 0, 0);
            lock.lock();
            s.inFlight = 0;
            if (!t.periodic) s.timers.erase(id);
            s.changed.notify_all();
            continue;
        }
        SleepFor(s, lock, next->second.due);
    }
}

// At process exit: ends the thread and waits until it has left the kernel.
void StopService() {
    Service& s = S();
    HANDLE thread;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.shutdown = true;
        thread = s.thread;
        s.thread = nullptr;
    }
    if (!thread) return;
    SetEvent(s.wake);
    WaitForSingleObject(thread, 2000);
    CloseHandle(thread);
}

}  // namespace

extern "C" {

MMRESULT WINAPI timeSetEvent(UINT delay, UINT, LPTIMECALLBACK callback, DWORD_PTR user, UINT flags) {
    if (!callback || delay == 0 || vuv::sim::Fault("timeSetEvent")) return 0;
    Service& s = S();
    std::unique_lock<std::mutex> lock(s.mutex);
    if (!s.wake && !(s.wake = CreateEventW(nullptr, FALSE, FALSE, nullptr))) return 0;
    UINT id;
    do {
        id = s.nextId++;
    } while (id == 0 || s.timers.count(id));
    const uint64_t period = uint64_t(delay) * 10000u;
    const uint64_t due = vuv::sim::ClockNow() + period;
    s.timers[id] = Timer{due, period, (flags & TIME_PERIODIC) != 0, callback, user};
    if (!s.running) {
        HANDLE thread = s.shutdown ? nullptr : CreateThread(nullptr, 0, ServiceMain, nullptr, 0, nullptr);
        if (!thread) {
            s.timers.erase(id);
            return 0;
        }
        if (s.thread) CloseHandle(s.thread);  // an earlier thread that has ended
        s.thread = thread;
        s.running = true;
        s.asleep = false;  // it looks at the timers before it sleeps
        static const bool stopAtExit = std::atexit(StopService) == 0;
        (void)stopAtExit;
    } else if (s.asleep && due < s.sleepUntil) {
        WakeLocked(s, lock);
    }
    return id;
}

MMRESULT WINAPI timeKillEvent(UINT timerId) {
    Service& s = S();
    std::unique_lock<std::mutex> lock(s.mutex);
    if (!s.timers.erase(timerId)) return MMSYSERR_INVALPARAM;
    s.changed.notify_all();
    if (GetCurrentThreadId() != s.serviceThread)
        s.changed.wait(lock, [&] { return s.inFlight != timerId; });
    // A sleep for a timer that has gone only ends early when no timer is left.
    if (s.asleep && s.timers.empty()) WakeLocked(s, lock);
    return TIMERR_NOERROR;
}

MMRESULT WINAPI timeBeginPeriod(UINT period) {
    if (period == 0) return TIMERR_NOCANDO;
    std::lock_guard<std::mutex> lock(S().mutex);
    ++S().periods;
    return TIMERR_NOERROR;
}

MMRESULT WINAPI timeEndPeriod(UINT period) {
    std::lock_guard<std::mutex> lock(S().mutex);
    if (period == 0 || S().periods == 0) return TIMERR_NOCANDO;
    --S().periods;
    return TIMERR_NOERROR;
}

}  // extern "C"

namespace vuv::sim {

int ActiveTimerCount() {
    std::lock_guard<std::mutex> lock(S().mutex);
    return int(S().timers.size());
}

bool WaitForActiveTimers(int count, uint32_t realTimeoutMs) {
    std::unique_lock<std::mutex> lock(S().mutex);
    return S().changed.wait_for(lock, std::chrono::milliseconds(realTimeoutMs),
                                [count] { return int(S().timers.size()) <= count; });
}

}  // namespace vuv::sim
