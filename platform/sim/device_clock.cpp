/*
 * Calls a function at evenly spaced times on its own thread. Start stores everything the thread
 * reads before creating it, and Stop signals the event that ends the wait, then joins before
 * releasing the handles and the callback.
 */
#include "sim/device_clock.h"

#include "sim/control.h"

namespace vuv::sim {

bool DeviceClock::Start(uint32_t chunkFrames, uint32_t rate,
                        std::function<void(uint64_t tick, uint64_t start100ns)> onTick) {
    if (Running() || chunkFrames == 0 || rate == 0) return false;
    stop_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!stop_) return false;
    onTick_ = std::move(onTick);
    chunkFrames_ = chunkFrames;
    rate_ = rate;
    start_ = ClockNow();
    thread_ = CreateThread(nullptr, 0, ThreadMain, this, 0, nullptr);
    if (thread_) return true;
    CloseHandle(stop_);
    stop_ = nullptr;
    onTick_ = nullptr;
    return false;
}

void DeviceClock::Stop() {
    if (!Running()) return;
    SetEvent(stop_);
    WaitForSingleObject(thread_, INFINITE);
    CloseHandle(thread_);
    thread_ = nullptr;
    CloseHandle(stop_);
    stop_ = nullptr;
    onTick_ = nullptr;
}

DWORD WINAPI DeviceClock::ThreadMain(LPVOID self) {
    static_cast<DeviceClock*>(self)->Run();
    return 0;
}

void DeviceClock::Run() {
    for (uint64_t tick = 0;;) {
        // Computed from the fixed start, so rounding does not add up: 480 frames at 48000 fall due
        // at 10 ms, 20 ms and so on.
        const uint64_t due = DueTime(start_, tick, chunkFrames_, rate_);
        if (WaitUntil(stop_, due) == WAIT_OBJECT_0) return;
        onTick_(tick++, start_);
    }
}

}  // namespace vuv::sim
