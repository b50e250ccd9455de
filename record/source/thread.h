// A worker thread whose body a derived class supplies.
#pragma once

#include <cstdint>

#include "win/windows.h"

class CWorkerThread {
public:
    CWorkerThread() = default;
    // Joins a thread that still runs; a derived class whose body uses its own
    // members joins in its own destructor.
    virtual ~CWorkerThread();
    CWorkerThread(const CWorkerThread&) = delete;
    CWorkerThread& operator=(const CWorkerThread&) = delete;

    // Starts the thread when none runs; true when a thread exists afterwards.
    bool Start();
    // Waits for the thread to end and closes its handle; nothing when none runs.
    // Never called by the thread itself.
    void Join();
    bool IsThreadStarted() const { return thread != nullptr; }

protected:
    virtual void ThreadRun() = 0;

private:
    static unsigned WINAPI ThreadProc(void* self);

    const char* name = nullptr;
    HANDLE thread = nullptr;
    uint32_t threadId = 0;
};
