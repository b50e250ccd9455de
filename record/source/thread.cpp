/*
 * Runs a derived class's ThreadRun on a C runtime thread.
 */
#include "record/source/thread.h"

#include "win/process.h"

CWorkerThread::~CWorkerThread() { Join(); }

unsigned WINAPI CWorkerThread::ThreadProc(void* self) {
    static_cast<CWorkerThread*>(self)->ThreadRun();
    return 0;
}

bool CWorkerThread::Start() {
    // A thread that has ended but was not joined still holds its handle, so no new one starts
    // before Join.
    if (!thread) {
        unsigned id = 0;
        thread = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, ThreadProc, this, 0, &id));
        threadId = thread ? id : 0;
    }
    return thread != nullptr;
}

void CWorkerThread::Join() {
    if (!thread) return;
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    thread = nullptr;
    threadId = 0;
}
