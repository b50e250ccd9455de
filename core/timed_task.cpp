#include "core/timed_task.h"

#include <cstdint>

namespace {

// Milliseconds for `units` units, truncated, at least 1.
DWORD UnitsToWaitMs(uint64_t units, UINT unitsPerSecond) {
    const uint64_t ms = units * 1000u / unitsPerSecond;
    return ms == 0 ? 1 : DWORD(ms);
}

}  // namespace

CTimedTask::~CTimedTask() { Stop(); }

bool CTimedTask::IsWorkerThread() const {
    const DWORD id = m_threadId.load();
    return id != 0 && id == GetCurrentThreadId();
}

int CTimedTask::Start(UINT units, UINT unitsPerSecond) {
    if (IsWorkerThread()) return 0;
    CVoIPAutoLock lock(&m_control);
    if (m_thread) return 0;
    // A period of 0 would tick without ever looking at the stop event, and a
    // rate of 0 has no period at all.
    if (units == 0 || unitsPerSecond == 0) return 0;
    m_period = units;
    m_unitsPerSecond = unitsPerSecond;
    m_startResult = 0;
    m_stopEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    m_startedEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (m_stopEvent && m_startedEvent) {
        DWORD id = 0;
        m_thread = CreateThread(nullptr, 0, ThreadEntry, this, CREATE_SUSPENDED, &id);
        if (m_thread) {
            m_threadId = id;  // before the worker runs a hook
            ResumeThread(m_thread);
            WaitForSingleObject(m_startedEvent, INFINITE);
            if (m_startResult != 0) return 1;
        }
    }
    Stop();
    return 0;
}

void CTimedTask::Stop() {
    if (IsWorkerThread()) return;
    CVoIPAutoLock lock(&m_control);
    if (m_thread) {
        SetEvent(m_stopEvent);
        WaitForSingleObject(m_thread, INFINITE);
        CloseHandle(m_thread);
        m_thread = nullptr;
        m_threadId = 0;
    }
    if (m_stopEvent) {
        CloseHandle(m_stopEvent);
        m_stopEvent = nullptr;
    }
    if (m_startedEvent) {
        CloseHandle(m_startedEvent);
        m_startedEvent = nullptr;
    }
}

DWORD WINAPI CTimedTask::ThreadEntry(LPVOID self) { return DWORD(static_cast<CTimedTask*>(self)->Run()); }

int CTimedTask::Run() {
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_HIGHEST);
    m_startResult = UINT(OnStart());
    const bool started = m_startResult != 0;
    SetEvent(m_startedEvent);
    if (!started) return -1;

    DWORD wait = UnitsToWaitMs(m_period, m_unitsPerSecond);
    DWORD lastTick = GetTickCount();
    uint64_t elapsedMs = 0;
    int64_t unitsDone = 0;
    UINT owed = 0;
    for (;;) {
        if (WaitForSingleObject(m_stopEvent, wait) == WAIT_OBJECT_0) break;
        // The whole elapsed time is converted each round, so truncation
        // errors never add up; tick differences are taken modulo 2^32 so the
        // wrap of the tick count does no harm.
        bool ended = false;
        for (;;) {
            const DWORD now = GetTickCount();
            elapsedMs += DWORD(now - lastTick);
            lastTick = now;
            const int64_t total = int64_t(uint64_t(m_unitsPerSecond) * elapsedMs / 1000u);
            owed += UINT(total - unitsDone);
            unitsDone = total;
            if (owed < m_period) break;
            int result;
            do {
                result = OnTimedTask();
                owed -= m_period;
            } while (owed >= m_period && result != 0);
            if (result == 0) {
                ended = true;
                break;
            }
        }
        if (ended) break;
        wait = UnitsToWaitMs(m_period - owed, m_unitsPerSecond);
    }
    OnStop();
    return 0;
}
