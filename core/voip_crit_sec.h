// The library's one lock type, re-entrant, and its scoped holder.
#pragma once

#include "win/windows.h"

class CVoIPCritSec {
public:
    CVoIPCritSec() { InitializeCriticalSection(&m_cs); }
    virtual ~CVoIPCritSec() { DeleteCriticalSection(&m_cs); }
    CVoIPCritSec(const CVoIPCritSec&) = delete;
    CVoIPCritSec& operator=(const CVoIPCritSec&) = delete;

    void Lock() { EnterCriticalSection(&m_cs); }
    void Unlock() { LeaveCriticalSection(&m_cs); }
    // Takes the lock only when that needs no wait (also when this thread
    // holds it already); 1 when taken, to be released by Unlock.
    BOOL TryLock() { return TryEnterCriticalSection(&m_cs); }

private:
    CRITICAL_SECTION m_cs;
};

class CVoIPAutoLock {
public:
    explicit CVoIPAutoLock(CVoIPCritSec* lock) : m_lock(lock) { m_lock->Lock(); }
    virtual ~CVoIPAutoLock() { m_lock->Unlock(); }
    CVoIPAutoLock(const CVoIPAutoLock&) = delete;
    CVoIPAutoLock& operator=(const CVoIPAutoLock&) = delete;

private:
    CVoIPCritSec* m_lock;
};
