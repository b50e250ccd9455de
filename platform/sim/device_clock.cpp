#include "sim/device_clock.h"

#include "sim/control.h"

namespace vuv::sim {

bool DeviceClock::Start(uint32_t chunkFrames, uint32_t rate,
                        std::function<void(uint64_t tick, uint64_t start100ns)> onTick) {
    if (Running() || chunkFrames == 0 || rate == 0) return false;
    stop_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!stop_) return false;
    onTick_ = std::move(onTick);
    const uint64_t start = ClockNow();
    thread_ = std::thread([this, chunkFrames, rate, start] { Run(chunkFrames, rate, start); });
    return true;
}

void DeviceClock::Stop() {
    if (!Running()) return;
    SetEvent(stop_);
    thread_.join();
    CloseHandle(stop_);
    stop_ = nullptr;
    onTick_ = nullptr;
}

void DeviceClock::Run(uint32_t chunkFrames, uint32_t rate, uint64_t start) {
    for (uint64_t tick = 0;;) {
        const uint64_t due = DueTime(start, tick, chunkFrames, rate);
        if (WaitUntil(stop_, due) == WAIT_OBJECT_0) return;
        onTick_(tick++, start);
    }
}

}  // namespace vuv::sim
