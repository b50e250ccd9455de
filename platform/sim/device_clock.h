// The clock of a virtual audio device: a thread that runs one tick for every
// whole chunk of frames the device has moved at its sample rate, measured on
// the process clock. It waits with kernel timed waits, so under the manual
// clock the device moves only when the test advances time, and a test can
// wait for it to be parked again.
#pragma once

#include <cstdint>
#include <functional>

#include "win/windows.h"

namespace vuv::sim {

class DeviceClock {
public:
    DeviceClock() = default;
    DeviceClock(const DeviceClock&) = delete;
    DeviceClock& operator=(const DeviceClock&) = delete;
    ~DeviceClock() { Stop(); }

    // Tick k (from 0) runs once the process clock has reached
    // start + (k + 1) x chunkFrames / rate; start is the time of this call,
    // which `started` receives. A late thread catches up tick by tick.
    bool Start(uint32_t chunkFrames, uint32_t rate, std::function<void(uint64_t tick, uint64_t start100ns)> onTick);
    // Joins the thread; no tick runs after it returns. Not from a tick.
    void Stop();
    bool Running() const { return thread_ != nullptr; }

    // The process-clock time at which tick k becomes due.
    static uint64_t DueTime(uint64_t start, uint64_t tick, uint32_t chunkFrames, uint32_t rate) {
        const uint64_t frames = (tick + 1) * chunkFrames;
        return start + frames / rate * 10000000u + frames % rate * 10000000u / rate;
    }

private:
    static DWORD WINAPI ThreadMain(LPVOID self);
    void Run();

    // A kernel thread, so that a test waiting for the threads to settle sees
    // it from its start.
    HANDLE thread_ = nullptr;
    HANDLE stop_ = nullptr;
    uint32_t chunkFrames_ = 0, rate_ = 0;
    uint64_t start_ = 0;
    std::function<void(uint64_t, uint64_t)> onTick_;
};

}  // namespace vuv::sim
