// Control interface of the platform stand-in, for tests and the example: the
// process clock, the debug-output sink, the in-process module table and
// named fault points. The virtual device registry extends it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "win/windows.h"

namespace vuv::sim {

// --- Clock -----------------------------------------------------------------
// The process clock, in 100 ns units. It reads CLOCK_MONOTONIC until a test
// installs the manual clock; from then on it moves only when AdvanceClock is
// called, and every timed wait (WaitForSingleObject with a time-out, Sleep,
// ...) ends when the manual clock reaches its deadline.
void UseManualClock(uint64_t start100ns = 0);
void UseRealClock();
bool IsManualClock();
uint64_t ClockNow();
void AdvanceClock(uint64_t delta100ns);
inline void AdvanceClockMs(uint64_t ms) { AdvanceClock(ms * 10000); }

// Threads parked in a timed wait whose deadline the manual clock has not
// reached yet and whose objects are not signalled. A test advances the clock
// (or signals an object), then waits until the workers it drives are parked
// again, which means they have done all the work that time allowed.
int ParkedWaiters();
bool WaitForParkedWaiters(int count, uint32_t realTimeoutMs = 10000);

// Advances the manual clock in steps of at most `step`, waiting after each step
// until `parked` threads are parked again.
bool AdvanceAndSettle(uint64_t delta100ns, int parked, uint64_t step100ns = 0);

// Waits until every thread made by CreateThread, and every other thread that
// has waited on a kernel object, is (other than the caller) suspended,
// parked, or blocked in a wait without time-out on objects that are not
// signalled: each has done all the work that the time and the signals so far
// allowed. Unlike the count above it needs no knowledge of which threads run.
// A thread blocked on anything else (a mutex, a condition variable) counts as
// running.
bool WaitForSettledThreads(uint32_t realTimeoutMs = 10000);
// Advances the manual clock in steps of at most `step`, waiting after each
// step until the threads have settled.
bool AdvanceAndSettleThreads(uint64_t delta100ns, uint64_t step100ns = 0);

// Waits for the object until the process clock reaches the deadline (an
// absolute time, so a clock advanced meanwhile cannot push it later).
// WAIT_OBJECT_0 or WAIT_TIMEOUT, as WaitForSingleObject.
DWORD WaitUntil(HANDLE handle, uint64_t deadline100ns);

// Last priority set on a thread (SetThreadPriority is recorded, not applied).
int RecordedPriority(HANDLE thread);

// --- Debug output ----------------------------------------------------------
// OutputDebugStringA/W go to this sink; without one they are discarded.
using DebugSink = std::function<void(const std::string& utf8)>;
void SetDebugSink(DebugSink sink);

// Collects debug output for its lifetime.
class DebugCapture {
public:
    DebugCapture();
    ~DebugCapture();
    DebugCapture(const DebugCapture&) = delete;
    DebugCapture& operator=(const DebugCapture&) = delete;
    std::string Text() const;
    bool Contains(const std::string& needle) const { return Text().find(needle) != std::string::npos; }
    void Clear();

private:
    mutable std::mutex mutex_;
    std::string text_;
};

// --- Modules -----------------------------------------------------------------
// LoadLibraryW/GetProcAddress/FreeLibrary resolve against this table; names
// match without regard to case.
void RegisterModule(const std::u16string& name, const std::map<std::string, FARPROC>& exports);
void UnregisterModule(const std::u16string& name);
int ModuleLoadCount(const std::u16string& name);

// --- Fault points ----------------------------------------------------------
// A stand-in entry point that can fail asks Fault("name") first. Armed with a
// count it fails that many times, with -1 every time, until cleared.
void ArmFault(const std::string& name, int times = 1);
void ClearFault(const std::string& name);
void ClearFaults();
bool Fault(const std::string& name);

// Restores the clock, the sink and the faults to their defaults.
void ResetKernel();

}  // namespace vuv::sim
