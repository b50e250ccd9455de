// The periodic worker thread that every paced part of the library derives
// from: the base owns the thread and keeps the ticks on a fixed rate measured
// by the system tick count, catching up in a burst when a tick ran late.
#pragma once

#include <atomic>

#include "core/voip_crit_sec.h"
#include "win/windows.h"

class CTimedTask {
public:
    CTimedTask() = default;
    // Stops the worker. A derived class whose hooks use its own members stops
    // the worker in its own destructor, before those members go.
    virtual ~CTimedTask();
    CTimedTask(const CTimedTask&) = delete;
    CTimedTask& operator=(const CTimedTask&) = delete;

    // Starts the worker with a period of `units` / `unitsPerSecond` seconds and
    // waits until OnStart has run on it. Returns 1 when OnStart accepted, 0 when
    // it refused, when a thread is still held (call Stop first), when either
    // argument is 0, when called on the worker itself, or when the thread or
    // its events cannot be made.
    int Start(UINT units, UINT unitsPerSecond);

    // Makes the worker leave at its next wait (a running burst of ticks
    // finishes first), waits for it and releases it. Does nothing when no
    // worker is held, or when called on the worker itself (it would wait for
    // itself). Start and Stop may be called from several threads at once:
    // one runs after the other.
    void Stop();

    // 1 on the worker thread (in its hooks).
    bool IsWorkerThread() const;

protected:
    // Runs on the worker before the first tick; 0 refuses the start (then
    // neither a tick nor OnStop follows).
    virtual int OnStart() { return 1; }
    // One tick; 0 ends the worker (OnStop follows).
    virtual int OnTimedTask() { return 1; }
    // Runs on the worker after the last tick.
    virtual void OnStop() {}
    // The thread body; derived classes do not replace it.
    virtual int Run();

private:
    static DWORD WINAPI ThreadEntry(LPVOID self);

    UINT m_period = 0;
    UINT m_unitsPerSecond = 0;
    HANDLE m_thread = nullptr;
    HANDLE m_stopEvent = nullptr;
    HANDLE m_startedEvent = nullptr;
    UINT m_startResult = 0;
    std::atomic<DWORD> m_threadId{0};  // of the held worker, 0 = none
    CVoIPCritSec m_control;            // serialises Start and Stop
};
