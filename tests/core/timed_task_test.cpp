#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "core/timed_task.h"
#include "sim/control.h"

namespace {

using vuv::sim::AdvanceAndSettle;
using vuv::sim::WaitForParkedWaiters;

constexpr uint64_t kMs = 10000;  // 100 ns units per millisecond

// Polls in real time (the manual clock does not move by itself), 10 s at most.
template <typename Pred>
bool Eventually(Pred pred) {
    for (int i = 0; i < 10000; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return pred();
}

// A task that counts its hooks and can end or block on a chosen tick.
class CountingTask : public CTimedTask {
public:
    ~CountingTask() override {
        Stop();
        if (m_release) CloseHandle(m_release);
    }

    int startResult = 1;
    int endOnTick = 0;    // OnTimedTask returns 0 on this tick (1-based)
    int blockOnTick = 0;  // this tick waits until Release()
    std::atomic<int> starts{0}, ticks{0}, stops{0};
    std::atomic<int> priorityInStart{THREAD_PRIORITY_ERROR_RETURN};
    std::vector<uint64_t> tickTimes;  // the clock at each tick, read after Stop

    void ArmBlock(int tick) {
        blockOnTick = tick;
        m_release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    }
    void Release() { SetEvent(m_release); }
    // True once the blocking tick has been entered.
    bool WaitUntilBlocked() {
        return Eventually([this] { return ticks >= blockOnTick; });
    }

protected:
    int OnStart() override {
        priorityInStart = GetThreadPriority(GetCurrentThread());
        ++starts;
        return startResult;
    }
    int OnTimedTask() override {
        tickTimes.push_back(vuv::sim::ClockNow());
        const int n = ++ticks;
        if (n == blockOnTick) WaitForSingleObject(m_release, INFINITE);
        return n == endOnTick ? 0 : 1;
    }
    void OnStop() override { ++stops; }

private:
    HANDLE m_release = nullptr;
};

struct TimedTaskTest : ::testing::Test {
    void SetUp() override { vuv::sim::UseManualClock(0); }
    void TearDown() override { vuv::sim::ResetKernel(); }

    // Starts the task and waits until its worker sleeps in its first wait.
    void StartParked(CountingTask& task, UINT units, UINT unitsPerSecond) {
        ASSERT_EQ(task.Start(units, unitsPerSecond), 1);
        ASSERT_TRUE(WaitForParkedWaiters(1));
    }
};

TEST_F(TimedTaskTest, TicksExactlyOncePerWholePeriodWithoutDrift) {
    struct Case {
        UINT units, unitsPerSecond;
        uint64_t stepMs, totalMs;
    } cases[] = {
        {333333, 10000000, 7, 10000},  // video at 30 fps in 100 ns units; waits are truncated to 33 ms
        {480, 48000, 3, 2000},         // 10 ms audio blocks
        {33333, 1000000, 33, 5000},    // the mixer's microseconds
        {1, 1000, 1, 50},              // one millisecond
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.units << "/" << c.unitsPerSecond);
        vuv::sim::UseManualClock(0);
        CountingTask task;
        StartParked(task, c.units, c.unitsPerSecond);
        for (uint64_t t = c.stepMs; t <= c.totalMs; t += c.stepMs) {
            ASSERT_TRUE(AdvanceAndSettle(c.stepMs * kMs, 1));
            ASSERT_EQ(uint64_t(task.ticks), c.unitsPerSecond * t / 1000 / c.units) << "at " << t << " ms";
        }
        task.Stop();
        EXPECT_EQ(task.starts, 1);
        EXPECT_EQ(task.stops, 1);
        EXPECT_EQ(task.priorityInStart, THREAD_PRIORITY_HIGHEST);
    }
}

TEST_F(TimedTaskTest, FirstTickComesOnePeriodAfterTheStart) {
    CountingTask task;
    StartParked(task, 100000, 10000000);  // 10 ms
    ASSERT_TRUE(AdvanceAndSettle(9 * kMs, 1));
    EXPECT_EQ(task.ticks, 0);
    ASSERT_TRUE(AdvanceAndSettle(1 * kMs, 1));
    EXPECT_EQ(task.ticks, 1);
}

TEST_F(TimedTaskTest, CatchesUpInABurstAfterAStalledTick) {
    CountingTask task;
    task.ArmBlock(1);
    StartParked(task, 100000, 10000000);  // 10 ms
    vuv::sim::AdvanceClockMs(10);
    ASSERT_TRUE(task.WaitUntilBlocked());
    vuv::sim::AdvanceClockMs(30);  // the first tick takes three periods
    task.Release();
    ASSERT_TRUE(WaitForParkedWaiters(1));
    EXPECT_EQ(task.ticks, 4);
    ASSERT_TRUE(AdvanceAndSettle(10 * kMs, 1));
    EXPECT_EQ(task.ticks, 5);
    task.Stop();
    ASSERT_EQ(task.tickTimes.size(), 5u);
    EXPECT_EQ(task.tickTimes[0], 10 * kMs);
    for (int i = 1; i <= 3; ++i) EXPECT_EQ(task.tickTimes[i], 40 * kMs) << "burst tick " << i;
    EXPECT_EQ(task.tickTimes[4], 50 * kMs);
}

TEST_F(TimedTaskTest, SurvivesTheWrapOfTheTickCount) {
    vuv::sim::UseManualClock((0x100000000ull - 25) * kMs);  // 25 ms before the wrap
    CountingTask task;
    StartParked(task, 100000, 10000000);
    ASSERT_TRUE(AdvanceAndSettle(100 * kMs, 1, 5 * kMs));
    EXPECT_EQ(task.ticks, 10);
}

TEST_F(TimedTaskTest, ATickReturningZeroEndsTheWorkerUntilStopped) {
    CountingTask task;
    task.endOnTick = 3;
    StartParked(task, 100000, 10000000);
    vuv::sim::AdvanceClockMs(100);  // owes ten ticks, makes three
    ASSERT_TRUE(Eventually([&] { return task.stops == 1; }));
    EXPECT_EQ(task.ticks, 3);
    EXPECT_EQ(task.stops, 1);
    EXPECT_EQ(task.Start(100000, 10000000), 0);  // the ended thread is still held
    task.Stop();
    EXPECT_EQ(task.stops, 1);
    task.endOnTick = 0;
    EXPECT_EQ(task.Start(100000, 10000000), 1);
    EXPECT_EQ(task.starts, 2);
}

TEST_F(TimedTaskTest, RefusedStartMakesNoTickAndNoStopAndCanBeRetried) {
    CountingTask task;
    task.startResult = 0;
    EXPECT_EQ(task.Start(100000, 10000000), 0);
    EXPECT_EQ(task.starts, 1);
    vuv::sim::AdvanceClockMs(100);
    EXPECT_EQ(vuv::sim::ParkedWaiters(), 0);  // the worker has gone
    EXPECT_EQ(task.ticks, 0);
    EXPECT_EQ(task.stops, 0);
    task.startResult = 1;
    StartParked(task, 100000, 10000000);
    ASSERT_TRUE(AdvanceAndSettle(10 * kMs, 1));
    EXPECT_EQ(task.ticks, 1);
}

TEST_F(TimedTaskTest, StartRefusesBadArgumentsARunningWorkerAndFailedResources) {
    CountingTask task;
    EXPECT_EQ(task.Start(0, 10000000), 0);  // would tick without waiting
    EXPECT_EQ(task.Start(100000, 0), 0);    // no rate
    vuv::sim::ArmFault("CreateEvent");
    EXPECT_EQ(task.Start(100000, 10000000), 0);
    vuv::sim::ArmFault("CreateThread");
    EXPECT_EQ(task.Start(100000, 10000000), 0);
    EXPECT_EQ(task.starts, 0);

    StartParked(task, 100000, 10000000);
    EXPECT_EQ(task.Start(100000, 10000000), 0);
    EXPECT_EQ(task.starts, 1);
}

TEST_F(TimedTaskTest, StopIsIdempotentAndWaitsForARunningBurst) {
    CountingTask never;
    never.Stop();
    never.Stop();
    EXPECT_EQ(never.stops, 0);

    CountingTask task;
    task.ArmBlock(1);
    StartParked(task, 100000, 10000000);
    vuv::sim::AdvanceClockMs(10);
    ASSERT_TRUE(task.WaitUntilBlocked());
    HANDLE stopper = CreateThread(
        nullptr, 0,
        [](LPVOID p) -> DWORD {
            static_cast<CountingTask*>(p)->Stop();
            return 0;
        },
        &task, 0, nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(WaitForSingleObject(stopper, 0), WAIT_TIMEOUT);  // Stop waits for the tick in progress
    EXPECT_EQ(task.stops, 0);
    task.Release();
    EXPECT_EQ(WaitForSingleObject(stopper, INFINITE), WAIT_OBJECT_0);
    CloseHandle(stopper);
    EXPECT_EQ(task.ticks, 1);
    EXPECT_EQ(task.stops, 1);
    task.Stop();
    EXPECT_EQ(task.stops, 1);
}

TEST(TimedTaskRealClock, TicksAtTheRequestedRate) {
    CountingTask task;
    const DWORD begin = GetTickCount();
    ASSERT_EQ(task.Start(100000, 10000000), 1);  // 10 ms
    Sleep(300);
    task.Stop();
    const DWORD elapsed = GetTickCount() - begin;
    EXPECT_LE(uint64_t(task.ticks), elapsed / 10u);  // never more than the whole periods elapsed
    EXPECT_GE(task.ticks, 10);                        // and it does keep ticking on a busy machine
}

}  // namespace
