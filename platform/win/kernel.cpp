// Kernel objects (threads, events, semaphores) and waits on POSIX threads.
//
// All kernel objects share one mutex and one condition variable: a wait
// re-examines its objects whenever any object is signalled or the manual clock
// moves. Processes here hold tens of threads, so the simplicity is worth the
// occasional needless wake-up.
#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "sim/control.h"
#include "win/kernel_internal.h"
#include "win/windows.h"

namespace {

// Implements Windows threads, events, semaphores, critical sections, interlocked operations,
// clocks and aligned memory on POSIX, with a control interface that can swap the clock for one
// moved by hand. A handle is the address of a reference-counted object, looked up in a table
// before use. Sleeps and object waits go through one routine that tests its objects, consumes what
// releases it, or sleeps and tests again. Sleeping waits are also recorded, so the control side
// can advance the clock and then wait until the watched threads are blocked again. Functions with
// Locked in their name expect the kernel mutex to be held.
enum class Kind { Event, Semaphore, Thread };

// One record serves all three kinds: events use the two flags, semaphores the counts, and threads
// the signalled flag, set once the start function has returned, plus the group below.
struct KObject {
    Kind kind;
    // An open handle holds one reference, and so does a running thread on its own object.
    int refs = 1;  // guarded by Kernel().mutex
    bool signalled = false;
    bool manualReset = false;
    LONG count = 0, maximum = 0;
    // threads
    LPTHREAD_START_ROUTINE start = nullptr;
    LPVOID parameter = nullptr;
    // Reads STILL_ACTIVE until ThreadMain stores the start function's result.
    DWORD exitCode = STILL_ACTIVE;
    DWORD threadId = 0;
    bool suspended = false;
    int priority = THREAD_PRIORITY_NORMAL;
};

// A thread in a timed wait under the manual clock, with what it waits for.
struct ParkedWait {
    // In 100 ns units of the manual clock, or kUntimed for a wait without time-out.
    uint64_t deadline;
    // Points into the waiting thread's stack, so the record must be unlinked before Wait returns.
    KObject* const* objects;
    DWORD count;
    bool waitAll;
};

// A thread that the settle check (WaitForSettledThreads) looks at: every
// thread made by CreateThread from its creation on, and every other thread
// once it has waited on a kernel object.
struct Watched {
    KObject* created = nullptr;         // its thread object, when made by CreateThread
    const ParkedWait* wait = nullptr;   // the wait it is blocked in; NULL while it runs
};

// The kernel's state outlives every thread, as an operating system's does:
// it is never destroyed, so threads still running at process exit find it intact.
struct KernelState {
    std::mutex mutex;
    std::condition_variable changed;  // any object signalled, clock moved
    // Wakes the control side when a thread parks, runs on or ends, or when a wait may have become
    // settled again. It is separate from `changed`, which wakes the waiting threads themselves.
    std::condition_variable parkedChanged;
    std::unordered_set<KObject*> objects;
    std::list<ParkedWait> parked;  // waiters in manual-clock timed waits
    std::unordered_map<DWORD, Watched> watched;
};
KernelState& Kernel() {
    static KernelState* state = new KernelState;
    return *state;
}

// The manual flag and time are plain variables, guarded by the kernel mutex.
bool g_manual = false;
uint64_t g_manualNow = 0;
// Atomic because ids are handed out without the kernel mutex, both in CreateThread and on a
// thread's first request for its own id.
std::atomic<DWORD> g_nextThreadId{1000};

// Set by ThreadMain for threads made here, and by SelfLocked on first use for others.
thread_local KObject* t_self = nullptr;
thread_local DWORD t_lastError = 0;
thread_local DWORD t_threadId = 0;

// These are marker values, not addresses of objects. Lookup does not know them, so a function that
// accepts the current-thread marker must test for it first.
HANDLE const kPseudoThread = reinterpret_cast<HANDLE>(intptr_t(-2));
HANDLE const kPseudoProcess = reinterpret_cast<HANDLE>(intptr_t(-1));

uint64_t RealNow100ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // 2 s and 500 ns, for example, give 20000000 + 5 = 20000005 units.
    return uint64_t(ts.tv_sec) * 10000000u + uint64_t(ts.tv_nsec) / 100u;
}

uint64_t NowLocked() { return g_manual ? g_manualNow : RealNow100ns(); }

void ReleaseLocked(KObject* o) {
    if (--o->refs == 0) {
        // The object leaves the table before it is deleted, so Lookup cannot return a deleted one.
        Kernel().objects.erase(o);
        delete o;
    }
}

// Tests the pointer against the table before anything reads through it, so an unknown or closed
// handle yields NULL. No reference is added: the result may be used only while the mutex stays
// held, unless the caller raises the count.
KObject* Lookup(HANDLE h) {
    auto* o = static_cast<KObject*>(h);
    return Kernel().objects.count(o) ? o : nullptr;
}

// The thread object of the calling thread; threads not made by CreateThread
// get one on first use, which lives as long as the thread.
struct ForeignThread {
    KObject* object = nullptr;
    ~ForeignThread() {
        if (object) {
            std::lock_guard<std::mutex> lock(Kernel().mutex);
            // Drops only the thread's own reference; a handle made by DuplicateHandle keeps the
            // object alive beyond the thread.
            ReleaseLocked(object);
        }
    }
};
thread_local ForeignThread t_foreign;

// Ends the settle check's watch of a thread not made by CreateThread when it ends.
struct ForeignWatch {
    DWORD id = 0;
    ~ForeignWatch() {
        if (!id) return;
        std::lock_guard<std::mutex> lock(Kernel().mutex);
        Kernel().watched.erase(id);
        // With this thread gone the remaining ones may all be settled, so the check has to look
        // again.
        Kernel().parkedChanged.notify_all();
    }
};
thread_local ForeignWatch t_foreignWatch;

DWORD CurrentThreadId() {
    // Zero means that no id has been given yet; numbering starts at 1000, so zero is not an early
    // id.
    if (t_threadId == 0) t_threadId = g_nextThreadId++;
    return t_threadId;
}

KObject* SelfLocked() {
    if (t_self) return t_self;
    auto* o = new KObject{Kind::Thread};
    o->threadId = CurrentThreadId();
    Kernel().objects.insert(o);
    // Hands the initial reference to the thread-local owner, which drops it when the thread ends.
    t_foreign.object = o;
    t_self = o;
    return o;
}

bool IsSignalled(const KObject* o) {
    switch (o->kind) {
    // A semaphore's state is its count; its signalled flag is not used.
    case Kind::Semaphore: return o->count > 0;
    default: return o->signalled;
    }
}

// Takes what a successful wait takes: it resets an auto-reset event or removes one unit from a
// semaphore. Manual-reset events and ended threads stay signalled for the next waiter. Call it
// only after IsSignalled held, under the same lock.
void Consume(KObject* o) {
    if (o->kind == Kind::Event && !o->manualReset) o->signalled = false;
    if (o->kind == Kind::Semaphore) --o->count;
    // A parked waiter on the same object may have to sleep on after all.
    Kernel().parkedChanged.notify_all();
}

constexpr uint64_t kUntimed = UINT64_MAX;  // deadline of a wait without time-out

// The calling thread's watch entry; a thread not made by CreateThread is
// watched from its first wait on.
Watched& WatchedSelfLocked() {
    const DWORD id = CurrentThreadId();
    auto it = Kernel().watched.find(id);
    if (it != Kernel().watched.end()) return it->second;
    // Arms the thread-local destructor that removes the entry. Threads made by CreateThread do not
    // get here, because their entry exists before they start and ThreadMain removes it.
    t_foreignWatch.id = id;
    return Kernel().watched[id];
}

void* ThreadMain(void* arg) {
    auto* o = static_cast<KObject*>(arg);
    t_self = o;
    t_threadId = o->threadId;
    {
        std::unique_lock<std::mutex> lock(Kernel().mutex);
        // A thread created suspended already exists as a POSIX thread and is held here until
        // ResumeThread clears the flag. The predicate matters because `changed` is also notified
        // for unrelated objects.
        Kernel().changed.wait(lock, [o] { return !o->suspended; });
    }
    // Runs without the mutex, so the thread's own code can call back into the kernel.
    DWORD code = o->start(o->parameter);
    std::lock_guard<std::mutex> lock(Kernel().mutex);
    o->exitCode = code;
    // The exit code is stored first and both change under one lock, so whoever sees the thread
    // signalled also reads its final code.
    o->signalled = true;
    Kernel().changed.notify_all();
    Kernel().watched.erase(o->threadId);
    Kernel().parkedChanged.notify_all();
    // Comes last because it may delete the object, when the handle was closed before the thread
    // ended.
    ReleaseLocked(o);
    return nullptr;
}

// Waits on `count` objects for `ms`, or until the process clock reaches
// *until when given. Returns WAIT_OBJECT_0 + i, WAIT_TIMEOUT or WAIT_FAILED.
DWORD Wait(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD ms, const uint64_t* until = nullptr) {
    std::unique_lock<std::mutex> lock(Kernel().mutex);
    KObject* objects[MAXIMUM_WAIT_OBJECTS];
    if (count > MAXIMUM_WAIT_OBJECTS || (count > 0 && !handles)) {
        t_lastError = ERROR_INVALID_PARAMETER;
        return WAIT_FAILED;
    }
    for (DWORD i = 0; i < count; ++i) {
        // Resolves all handles before any waiting starts, so one bad handle fails the call without
        // consuming anything.
        KObject* o = handles[i] == kPseudoThread ? SelfLocked() : Lookup(handles[i]);
        if (!o) {
            t_lastError = ERROR_INVALID_HANDLE;
            return WAIT_FAILED;
        }
        objects[i] = o;
    }
    const bool timed = until || ms != INFINITE;
    const bool manualAtStart = g_manual;
    // Start and deadline are in 100 ns units: with the clock at 1000, a wait of 5 ms ends at 1000
    // + 5 * 10000 = 51000. For an untimed wait the deadline is computed but not used.
    const uint64_t start = NowLocked();
    const uint64_t deadline = until ? *until : start + uint64_t(ms) * 10000u;
    // The same span on the steady clock, for waits that do not run on the manual clock. A deadline
    // that has already passed gives a span of zero rather than a wrapped difference.
    const auto realDeadline =
        std::chrono::steady_clock::now() + std::chrono::nanoseconds(timed && deadline > start ? (deadline - start) * 100 : 0);
    for (;;) {
        // Objects are tested before the time on every pass, so a wait of 0 ms still succeeds on a
        // signalled object, and an object signalled right at the deadline wins over the time-out.
        // With no objects, as in Sleep, only the time can end the wait.
        if (count > 0) {
            if (waitAll) {
                // Nothing is consumed until all objects are signalled at the same moment; a partly
                // satisfied wait takes none of them.
                if (std::all_of(objects, objects + count, IsSignalled)) {
                    for (DWORD i = 0; i < count; ++i) Consume(objects[i]);
                    return WAIT_OBJECT_0;
                }
            } else {
                // The lowest index wins and only that object is consumed: if objects 1 and 2 are
                // both signalled, the result is WAIT_OBJECT_0 + 1 and object 2 stays as it is.
                for (DWORD i = 0; i < count; ++i)
                    if (IsSignalled(objects[i])) {
                        Consume(objects[i]);
                        return WAIT_OBJECT_0 + i;
                    }
            }
        }
        if (!timed) {
            // The record lives on this stack frame. Its pointer is published and cleared with the
            // mutex held, so the settle check does not see it after it has gone.
            const ParkedWait blocked{kUntimed, objects, count, waitAll != 0};
            Watched& self = WatchedSelfLocked();
            self.wait = &blocked;
            Kernel().parkedChanged.notify_all();
            // Waking proves nothing about these objects, hence the jump back to test them again.
            Kernel().changed.wait(lock);
            WatchedSelfLocked().wait = nullptr;
            continue;
        }
        // A plain poll ends here. WaitUntil also passes 0 ms, but its deadline decides, so it goes
        // on.
        if (!until && ms == 0) return WAIT_TIMEOUT;
        // Only a wait that began under the manual clock follows it. If the clock is switched to
        // real time meanwhile, the wait goes on against the real deadline computed at its start.
        if (g_manual && manualAtStart) {
            if (g_manualNow >= deadline) return WAIT_TIMEOUT;
            // Listed for ParkedWaiters and also linked to this thread's watch entry for the settle
            // check. The list keeps the element's address stable while other waits come and go.
            auto it =
                Kernel().parked.insert(Kernel().parked.end(), ParkedWait{deadline, objects, count, waitAll != 0});
            WatchedSelfLocked().wait = &*it;
            Kernel().parkedChanged.notify_all();
            Kernel().changed.wait(lock);
            WatchedSelfLocked().wait = nullptr;
            Kernel().parked.erase(it);
            // The number of parked waits has changed, so a control thread counting them must count
            // again.
            Kernel().parkedChanged.notify_all();
        } else {
            if (std::chrono::steady_clock::now() >= realDeadline) return WAIT_TIMEOUT;
            // This wait is not recorded, so the settle check treats a watched thread blocked here
            // as still running.
            Kernel().changed.wait_until(lock, realDeadline);
        }
    }
}

}  // namespace

namespace vuv::platform {
// Lets other stand-in layers build waitable objects on this kernel.
void WakeWaiters() {
    std::lock_guard<std::mutex> lock(Kernel().mutex);
    Kernel().changed.notify_all();
}
}  // namespace vuv::platform

extern "C" {

DWORD WINAPI GetLastError(void) { return t_lastError; }
void WINAPI SetLastError(DWORD error) { t_lastError = error; }

HANDLE WINAPI GetCurrentProcess(void) { return kPseudoProcess; }
HANDLE WINAPI GetCurrentThread(void) { return kPseudoThread; }
DWORD WINAPI GetCurrentThreadId(void) { return CurrentThreadId(); }

BOOL WINAPI CloseHandle(HANDLE h) {
    {
        // The mutex is released at the end of this block, before the file close below, so a slow
        // close does not hold up the whole kernel.
        std::lock_guard<std::mutex> lock(Kernel().mutex);
        if (KObject* o = Lookup(h)) {
            ReleaseLocked(o);
            return TRUE;
        }
    }
    // Not a kernel object: perhaps a file, whose close may wait for its writes.
    if (vuv::platform::CloseFileHandle(h)) return TRUE;
    t_lastError = ERROR_INVALID_HANDLE;
    return FALSE;
}

BOOL WINAPI DuplicateHandle(HANDLE, HANDLE source, HANDLE, LPHANDLE target, DWORD, BOOL, DWORD) {
    std::lock_guard<std::mutex> lock(Kernel().mutex);
    KObject* o = source == kPseudoThread ? SelfLocked() : Lookup(source);
    if (!o || !target) {
        t_lastError = ERROR_INVALID_HANDLE;
        return FALSE;
    }
    // The new handle is the same address with one more reference, so each copy needs its own
    // CloseHandle. For the current-thread marker this yields a handle that other threads can use.
    ++o->refs;
    *target = o;
    return TRUE;
}

HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T stackSize, LPTHREAD_START_ROUTINE start, LPVOID parameter,
                           DWORD flags, LPDWORD threadId) {
    if (!start || vuv::sim::Fault("CreateThread")) {
        t_lastError = ERROR_NOT_ENOUGH_MEMORY;
        return nullptr;
    }
    auto* o = new KObject{Kind::Thread};
    o->start = start;
    o->parameter = parameter;
    o->threadId = g_nextThreadId++;
    o->suspended = (flags & CREATE_SUSPENDED) != 0;
    o->refs = 2;  // the handle and the running thread
    {
        std::lock_guard<std::mutex> lock(Kernel().mutex);
        Kernel().objects.insert(o);
        // Registered before the thread starts, so that the settle check counts it as running from
        // now on and ThreadMain finds an entry to remove.
        Kernel().watched[o->threadId].created = o;
    }
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // Nobody joins these threads; waiting for their end goes through the kernel object instead.
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // A stack size of 0 keeps the platform's default, and smaller requests are raised to 64 KiB.
    if (stackSize) pthread_attr_setstacksize(&attr, std::max<size_t>(stackSize, 64 * 1024));
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, ThreadMain, o);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        std::lock_guard<std::mutex> lock(Kernel().mutex);
        // No thread exists to give back the second reference, so the object is removed directly
        // rather than through ReleaseLocked.
        Kernel().objects.erase(o);
        Kernel().watched.erase(o->threadId);
        delete o;
        t_lastError = ERROR_NOT_ENOUGH_MEMORY;
        return nullptr;
    }
    // The thread may already have ended by now; the handle's reference keeps the object readable.
    if (threadId) *threadId = o->threadId;
    return o;
}

DWORD WINAPI ResumeThread(HANDLE h) {
    std::lock_guard<std::mutex> lock(Kernel().mutex);
    KObject* o = Lookup(h);
    if (!o || o->kind != Kind::Thread) return DWORD(-1);
    // Suspension is a flag, not a nested count, so the previous count is reported as 1 or 0.
    DWORD previous = o->suspended ? 1 : 0;
    o->suspended = false;
    // ThreadMain sleeps on the shared condition, so the notification reaches it along with all
    // other waiters.
    Kernel().changed.notify_all();
    return previous;
}

BOOL WINAPI GetExitCodeThread(HANDLE h, LPDWORD exitCode) {
    std::lock_guard<std::mutex> lock(Kernel().mutex);
    KObject* o = h == kPseudoThread ? SelfLocked() : Lookup(h);
    if (!o || o->kind != Kind::Thread || !exitCode) {
        t_lastError = ERROR_INVALID_HANDLE;
        return FALSE;
    }
    *exitCode = o->exitCode;
    return TRUE;
}

BOOL WINAPI SetThreadPriority(HANDLE h, int priority) {
    std::lock_guard<std::mutex> lock(Kernel().mutex);
    KObject* o = h == kPseudoThread ? SelfLocked() : Lookup(h);
    if (!o || o->kind != Kind::Thread) {
        t_lastError = ERROR_INVALID_HANDLE;
        return FALSE;
    }
    o->priority = priority;  // recorded only: real-time classes would starve a shared machine
    return TRUE;
}

int WINAPI GetThreadPriority(HANDLE h) {
    std::lock_guard<std::mutex> lock(Kernel().mutex);
    KObject* o = h == kPseudoThread ? SelfLocked() : Lookup(h);
    return o && o->kind == Kind::Thread ? o->priority : THREAD_PRIORITY_ERROR_RETURN;
}

DWORD WINAPI GetThreadId(HANDLE h) {
    std::lock_guard<std::mutex> lock(Kernel().mutex);
    KObject* o = h == kPseudoThread ? SelfLocked() : Lookup(h);
    return o && o->kind == Kind::Thread ? o->threadId : 0;
}

void WINAPI Sleep(DWORD ms) {
    if (ms == 0) {
        sched_yield();
        return;
    }
    // A wait on no objects: under the manual clock the sleeper stays parked until the clock is
    // advanced far enough.
    Wait(0, nullptr, FALSE, ms);
}

BOOL WINAPI SwitchToThread(void) { return sched_yield() == 0; }

HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCWSTR) {
    if (vuv::sim::Fault("CreateEvent")) {
        t_lastError = ERROR_NOT_ENOUGH_MEMORY;
        return nullptr;
    }
    auto* o = new KObject{Kind::Event};
    o->manualReset = manualReset != 0;
    o->signalled = initialState != 0;
    std::lock_guard<std::mutex> lock(Kernel().mutex);
    Kernel().objects.insert(o);
    return o;
}

HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES a, BOOL manualReset, BOOL initialState, LPCSTR) {
    return CreateEventW(a, manualReset, initialState, nullptr);
}

HANDLE WINAPI CreateEventExW(LPSECURITY_ATTRIBUTES a, LPCWSTR name, DWORD flags, DWORD) {
    return CreateEventW(a, (flags & CREATE_EVENT_MANUAL_RESET) != 0, (flags & CREATE_EVENT_INITIAL_SET) != 0, name);
}

static BOOL SetEventState(HANDLE h, bool state) {
    std::lock_guard<std::mutex> lock(Kernel().mutex);
    KObject* o = Lookup(h);
    if (!o || o->kind != Kind::Event) {
        t_lastError = ERROR_INVALID_HANDLE;
        return FALSE;
    }
    o->signalled = state;
    // Setting an event can only turn settled waits into released ones, so only the waiting threads
    // need waking. Resetting may settle a wait again, which the control side may be waiting for.
    if (state) Kernel().changed.notify_all();
    else Kernel().parkedChanged.notify_all();  // its parked waiters sleep on
    return TRUE;
}

BOOL WINAPI SetEvent(HANDLE h) { return SetEventState(h, true); }
BOOL WINAPI ResetEvent(HANDLE h) { return SetEventState(h, false); }

HANDLE WINAPI CreateSemaphoreW(LPSECURITY_ATTRIBUTES, LONG initialCount, LONG maximumCount, LPCWSTR) {
    if (maximumCount <= 0 || initialCount < 0 || initialCount > maximumCount) {
        t_lastError = ERROR_INVALID_PARAMETER;
        return nullptr;
    }
    auto* o = new KObject{Kind::Semaphore};
    o->count = initialCount;
    o->maximum = maximumCount;
    std::lock_guard<std::mutex> lock(Kernel().mutex);
    Kernel().objects.insert(o);
    return o;
}

BOOL WINAPI ReleaseSemaphore(HANDLE h, LONG releaseCount, LPLONG previousCount) {
    std::lock_guard<std::mutex> lock(Kernel().mutex);
    KObject* o = Lookup(h);
    if (!o || o->kind != Kind::Semaphore || releaseCount <= 0 || o->count + releaseCount > o->maximum) {
        t_lastError = o ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE;
        return FALSE;
    }
    if (previousCount) *previousCount = o->count;
    o->count += releaseCount;
    // All waiters wake and test again: after releasing 2 units from a count of 0, the first two
    // single waits to get the mutex take one each and the rest sleep on.
    Kernel().changed.notify_all();
    return TRUE;
}

DWORD WINAPI WaitForSingleObject(HANDLE h, DWORD ms) { return Wait(1, &h, FALSE, ms); }

DWORD WINAPI WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD ms) {
    // Refused here because Wait accepts a count of zero, which it needs for Sleep.
    if (count == 0) {
        t_lastError = ERROR_INVALID_PARAMETER;
        return WAIT_FAILED;
    }
    return Wait(count, handles, waitAll, ms);
}

// --- Critical sections -------------------------------------------------------

static_assert(sizeof(pthread_mutex_t) <= sizeof(CRITICAL_SECTION), "critical section too small");

// The pthread mutex is stored inside the caller's structure, which therefore must stay at its
// address between initialization and deletion.
static pthread_mutex_t* Mutex(LPCRITICAL_SECTION cs) { return reinterpret_cast<pthread_mutex_t*>(cs->u.opaque); }

void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION cs) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    // Windows lets the owning thread enter a critical section again, so the mutex must be
    // recursive; each entry needs its own leave.
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(Mutex(cs), &attr);
    pthread_mutexattr_destroy(&attr);
}
void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION cs) { pthread_mutex_destroy(Mutex(cs)); }
void WINAPI EnterCriticalSection(LPCRITICAL_SECTION cs) { pthread_mutex_lock(Mutex(cs)); }
void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION cs) { pthread_mutex_unlock(Mutex(cs)); }
BOOL WINAPI TryEnterCriticalSection(LPCRITICAL_SECTION cs) { return pthread_mutex_trylock(Mutex(cs)) == 0; }

// --- Interlocked -------------------------------------------------------------

LONG WINAPI InterlockedIncrement(LONG volatile* t) { return __atomic_add_fetch(t, 1, __ATOMIC_SEQ_CST); }
LONG WINAPI InterlockedDecrement(LONG volatile* t) { return __atomic_sub_fetch(t, 1, __ATOMIC_SEQ_CST); }
LONG WINAPI InterlockedExchange(LONG volatile* t, LONG v) { return __atomic_exchange_n(t, v, __ATOMIC_SEQ_CST); }
LONG WINAPI InterlockedExchangeAdd(LONG volatile* t, LONG v) { return __atomic_fetch_add(t, v, __ATOMIC_SEQ_CST); }
LONG WINAPI InterlockedCompareExchange(LONG volatile* t, LONG exchange, LONG comparand) {
    // On failure the builtin writes the value it found into comparand; on success comparand
    // already equals the old value. Either way it then holds what the caller expects back.
    __atomic_compare_exchange_n(t, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}
LONGLONG WINAPI InterlockedIncrement64(LONGLONG volatile* t) { return __atomic_add_fetch(t, 1, __ATOMIC_SEQ_CST); }
LONGLONG WINAPI InterlockedExchangeAdd64(LONGLONG volatile* t, LONGLONG v) {
    return __atomic_fetch_add(t, v, __ATOMIC_SEQ_CST);
}
PVOID WINAPI InterlockedExchangePointer(PVOID volatile* t, PVOID v) {
    return __atomic_exchange_n(t, v, __ATOMIC_SEQ_CST);
}
PVOID WINAPI InterlockedCompareExchangePointer(PVOID volatile* t, PVOID exchange, PVOID comparand) {
    __atomic_compare_exchange_n(t, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}

// --- Clocks ------------------------------------------------------------------

BOOL WINAPI QueryPerformanceCounter(LARGE_INTEGER* count) {
    if (!count) return FALSE;
    std::lock_guard<std::mutex> lock(Kernel().mutex);
    count->QuadPart = LONGLONG(NowLocked());
    return TRUE;
}

BOOL WINAPI QueryPerformanceFrequency(LARGE_INTEGER* frequency) {
    if (!frequency) return FALSE;
    // Counter ticks per second; this has to match the 100 ns unit of NowLocked, real or manual.
    frequency->QuadPart = 10000000;
    return TRUE;
}

ULONGLONG WINAPI GetTickCount64(void) {
    std::lock_guard<std::mutex> lock(Kernel().mutex);
    // There are 10000 units to a millisecond, rounded down: 25000 units read as 2.
    return NowLocked() / 10000u;
}

// Keeps the low 32 bits, so the value wraps to 0 after about 49.7 days.
DWORD WINAPI GetTickCount(void) { return DWORD(GetTickCount64()); }

void WINAPI GetSystemTimeAsFileTime(FILETIME* ft) {
    if (!ft) return;
    timespec ts;
    // Reads the wall clock even while the manual clock is in use.
    clock_gettime(CLOCK_REALTIME, &ts);
    // 100 ns intervals since 1601-01-01.
    uint64_t t = (uint64_t(ts.tv_sec) + 11644473600ull) * 10000000ull + uint64_t(ts.tv_nsec) / 100u;
    ft->dwLowDateTime = DWORD(t);
    ft->dwHighDateTime = DWORD(t >> 32);
}

// --- Memory ------------------------------------------------------------------

void* _aligned_malloc(size_t size, size_t alignment) {
    // posix_memalign demands a power of two that is a multiple of the pointer size, so smaller
    // requests are raised first.
    if (alignment < sizeof(void*)) alignment = sizeof(void*);
    // A power of two shares no bit with its predecessor: 16 & 15 is 0, while 24 & 23 is 16 and is
    // refused.
    if (alignment & (alignment - 1)) {
        errno = EINVAL;
        return nullptr;
    }
    void* p = nullptr;
    if (posix_memalign(&p, alignment, size ? size : 1) != 0) return nullptr;
    return p;
}

void _aligned_free(void* block) { free(block); }

}  // extern "C"

// --- Control interface -------------------------------------------------------

namespace vuv::sim {

void UseManualClock(uint64_t start100ns) {
    std::lock_guard<std::mutex> lock(Kernel().mutex);
    g_manual = true;
    g_manualNow = start100ns;
    // Sleeping waits must look at the clock mode again; those begun in real time keep their real
    // deadlines.
    Kernel().changed.notify_all();
}

void UseRealClock() {
    std::lock_guard<std::mutex> lock(Kernel().mutex);
    g_manual = false;
    Kernel().changed.notify_all();
}

bool IsManualClock() {
    std::lock_guard<std::mutex> lock(Kernel().mutex);
    return g_manual;
}

uint64_t ClockNow() {
    std::lock_guard<std::mutex> lock(Kernel().mutex);
    return NowLocked();
}

void AdvanceClock(uint64_t delta) {
    std::lock_guard<std::mutex> lock(Kernel().mutex);
    // Real time cannot be pushed forward, so the call does nothing then.
    if (!g_manual) return;
    g_manualNow += delta;
    Kernel().changed.notify_all();
    // Waits whose deadline has just passed no longer count as parked, even before their threads
    // have run.
    Kernel().parkedChanged.notify_all();
}

// Parked waiters that still have to sleep: their deadline lies ahead and none
// of their objects lets them go yet (a waiter whose event was just set is
// about to run, not settled).
static bool SettledLocked(const ParkedWait& w) {
    // Matches the time-out test in Wait: a deadline equal to the current time is already due.
    if (w.deadline <= g_manualNow) return false;
    const bool released = w.count > 0 && (w.waitAll ? std::all_of(w.objects, w.objects + w.count, IsSignalled)
                                                     : std::any_of(w.objects, w.objects + w.count, IsSignalled));
    return !released;
}

// Every watched thread but the caller is suspended, parked, or blocked in a
// wait without time-out that nothing has released.
static bool AllSettledLocked(DWORD caller) {
    for (const auto& [id, w] : Kernel().watched) {
        // The caller is running by definition, and a suspended thread cannot act until it is
        // resumed.
        if (id == caller || (w.created && w.created->suspended)) continue;
        if (!w.wait || !SettledLocked(*w.wait)) return false;
    }
    return true;
}

static int ParkedLocked() {
    return int(std::count_if(Kernel().parked.begin(), Kernel().parked.end(), SettledLocked));
}

int ParkedWaiters() {
    std::lock_guard<std::mutex> lock(Kernel().mutex);
    return ParkedLocked();
}

bool WaitForParkedWaiters(int count, uint32_t realTimeoutMs) {
    std::unique_lock<std::mutex> lock(Kernel().mutex);
    // The limit is real time, since the manual clock does not move by itself. More waiters than
    // asked for also satisfy the call.
    return Kernel().parkedChanged.wait_for(lock, std::chrono::milliseconds(realTimeoutMs),
                                    [count] { return ParkedLocked() >= count; });
}

bool WaitForSettledThreads(uint32_t realTimeoutMs) {
    const DWORD caller = CurrentThreadId();
    std::unique_lock<std::mutex> lock(Kernel().mutex);
    return Kernel().parkedChanged.wait_for(lock, std::chrono::milliseconds(realTimeoutMs),
                                           [caller] { return AllSettledLocked(caller); });
}

// Advances the clock in steps of at most `step` (0: at once), settling after each.
template <class Settle>
static bool AdvanceInSteps(uint64_t delta, uint64_t step, Settle settle) {
    // For a delta of 25 and a step of 10 the clock moves by 10, 10 and 5. Small steps let threads
    // react to a deadline and set new ones before the clock runs past them.
    if (step == 0) step = delta;
    while (delta > 0) {
        uint64_t d = std::min(delta, step);
        AdvanceClock(d);
        delta -= d;
        // If settling times out, the rest of the delta is not applied.
        if (!settle()) return false;
    }
    // Also covers a delta of 0, where the loop does not run and the call only settles.
    return settle();
}

bool AdvanceAndSettleThreads(uint64_t delta, uint64_t step) {
    return AdvanceInSteps(delta, step, [] { return WaitForSettledThreads(); });
}

bool AdvanceAndSettle(uint64_t delta, int parked, uint64_t step) {
    return AdvanceInSteps(delta, step, [parked] { return WaitForParkedWaiters(parked); });
}

int RecordedPriority(HANDLE thread) { return GetThreadPriority(thread); }

// Takes an absolute clock time instead of a duration; a deadline already past still tests the
// object once.
DWORD WaitUntil(HANDLE handle, uint64_t deadline100ns) { return Wait(1, &handle, FALSE, 0, &deadline100ns); }

}  // namespace vuv::sim
