#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "mmtimer/mmsystem.h"
#include "sim/control.h"
#include "win/windows.h"

namespace {

struct Counter {
    std::atomic<int> calls{0};
    std::atomic<UINT> killSelf{0};  // id to kill from inside the callback
};

void CALLBACK Count(UINT id, UINT, DWORD_PTR user, DWORD_PTR, DWORD_PTR) {
    auto* c = reinterpret_cast<Counter*>(user);
    ++c->calls;
    if (c->killSelf == id) {
        EXPECT_EQ(timeKillEvent(id), TIMERR_NOERROR);
    }
}

struct MultimediaTimer : ::testing::Test {
    void SetUp() override { vuv::sim::UseManualClock(0); }
    void TearDown() override {
        EXPECT_TRUE(vuv::sim::WaitForActiveTimers(0));
        vuv::sim::ResetKernel();
    }
};

TEST_F(MultimediaTimer, PeriodicAndOneShotTimersFollowTheManualClock) {
    Counter periodic, once;
    UINT p = timeSetEvent(50, 0, Count, DWORD_PTR(&periodic), TIME_PERIODIC);
    UINT o = timeSetEvent(120, 0, Count, DWORD_PTR(&once), TIME_ONESHOT);
    ASSERT_NE(p, 0u);
    ASSERT_NE(o, 0u);
    EXPECT_NE(p, o);
    EXPECT_EQ(vuv::sim::ActiveTimerCount(), 2);
    ASSERT_TRUE(vuv::sim::WaitForParkedWaiters(1));
    vuv::sim::AdvanceClockMs(49);
    ASSERT_TRUE(vuv::sim::WaitForParkedWaiters(1));
    EXPECT_EQ(periodic.calls, 0);
    ASSERT_TRUE(vuv::sim::AdvanceAndSettle(1 * 10000, 1));
    EXPECT_EQ(periodic.calls, 1);
    ASSERT_TRUE(vuv::sim::AdvanceAndSettle(200 * 10000, 1, 10 * 10000));
    EXPECT_EQ(periodic.calls, 5);
    EXPECT_EQ(once.calls, 1);
    EXPECT_EQ(vuv::sim::ActiveTimerCount(), 1);
    // A late timer thread makes up the periods it missed.
    ASSERT_TRUE(vuv::sim::AdvanceAndSettle(100 * 10000, 1));
    EXPECT_EQ(periodic.calls, 7);
    EXPECT_EQ(timeKillEvent(p), TIMERR_NOERROR);
    EXPECT_EQ(timeKillEvent(p), MMSYSERR_INVALPARAM);
    EXPECT_EQ(timeKillEvent(o), MMSYSERR_INVALPARAM);  // the one-shot has gone
}

// Setting and killing timers while the thread sleeps: once the thread is seen
// parked again a test may move the clock at once, and every timer still fires
// on time (a later timer leaves the sleep alone, an earlier one ends it).
TEST_F(MultimediaTimer, TimersSetDuringASleepFireOnTime) {
    for (int round = 0; round < 300; ++round) {
        SCOPED_TRACE(round);
        Counter first, later, earlier;
        UINT a = timeSetEvent(50, 0, Count, DWORD_PTR(&first), TIME_PERIODIC);
        ASSERT_TRUE(vuv::sim::WaitForParkedWaiters(1));
        UINT b = timeSetEvent(120, 0, Count, DWORD_PTR(&later), TIME_PERIODIC);
        ASSERT_TRUE(vuv::sim::WaitForParkedWaiters(1));
        ASSERT_NE(timeSetEvent(20, 0, Count, DWORD_PTR(&earlier), TIME_ONESHOT), 0u);
        ASSERT_TRUE(vuv::sim::WaitForParkedWaiters(1));
        vuv::sim::AdvanceClockMs(19);
        ASSERT_TRUE(vuv::sim::AdvanceAndSettle(1 * 10000, 1));
        ASSERT_EQ(earlier.calls, 1);
        vuv::sim::AdvanceClockMs(29);
        ASSERT_TRUE(vuv::sim::AdvanceAndSettle(1 * 10000, 1));
        ASSERT_EQ(first.calls, 1);
        EXPECT_EQ(later.calls, 0);
        EXPECT_EQ(timeKillEvent(a), TIMERR_NOERROR);
        EXPECT_EQ(timeKillEvent(b), TIMERR_NOERROR);
        ASSERT_TRUE(vuv::sim::WaitForActiveTimers(0));
    }
}

// The thread's sleep ends at the timer's due time, whenever it began: here
// it begins at a time off the timer's millisecond grid (after another
// timer), and the clock is moved exactly to the due time.
TEST_F(MultimediaTimer, ASleepThatBeginsBetweenMillisecondsEndsAtTheDueTime) {
    Counter periodic, once;
    UINT p = timeSetEvent(50, 0, Count, DWORD_PTR(&periodic), TIME_PERIODIC);  // due at 50 ms
    ASSERT_TRUE(vuv::sim::WaitForParkedWaiters(1));
    vuv::sim::AdvanceClock(33000);                                                // 3.3 ms
    ASSERT_NE(timeSetEvent(10, 0, Count, DWORD_PTR(&once), TIME_ONESHOT), 0u);  // due at 13.3 ms
    ASSERT_TRUE(vuv::sim::WaitForParkedWaiters(1));
    ASSERT_TRUE(vuv::sim::AdvanceAndSettle(100000, 1));  // 13.3 ms: the thread sleeps on for 36.7 ms
    EXPECT_EQ(once.calls, 1);
    ASSERT_TRUE(vuv::sim::AdvanceAndSettle(367000, 1));  // 50 ms
    EXPECT_EQ(periodic.calls, 1);
    EXPECT_EQ(timeKillEvent(p), TIMERR_NOERROR);
}

TEST_F(MultimediaTimer, ACallbackMayKillItsOwnTimer) {
    Counter c;
    UINT id = timeSetEvent(10, 0, Count, DWORD_PTR(&c), TIME_PERIODIC);
    c.killSelf = id;
    ASSERT_TRUE(vuv::sim::WaitForParkedWaiters(1));
    vuv::sim::AdvanceClockMs(10);
    ASSERT_TRUE(vuv::sim::WaitForActiveTimers(0));
    vuv::sim::AdvanceClockMs(100);
    EXPECT_EQ(c.calls, 1);
}

struct Blocking {
    std::atomic<bool> entered{false}, release{false}, returned{false};
};

void CALLBACK Block(UINT, UINT, DWORD_PTR user, DWORD_PTR, DWORD_PTR) {
    auto* b = reinterpret_cast<Blocking*>(user);
    b->entered = true;
    while (!b->release) std::this_thread::yield();
    b->returned = true;
}

TEST_F(MultimediaTimer, AKillFromAnotherThreadWaitsForTheCallbackInFlight) {
    Blocking b;
    UINT id = timeSetEvent(10, 0, Block, DWORD_PTR(&b), TIME_PERIODIC);
    ASSERT_TRUE(vuv::sim::WaitForParkedWaiters(1));
    vuv::sim::AdvanceClockMs(10);
    while (!b.entered) std::this_thread::yield();
    std::atomic<bool> killed{false};
    std::thread killer([&] {
        EXPECT_EQ(timeKillEvent(id), TIMERR_NOERROR);
        EXPECT_TRUE(b.returned);
        killed = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(killed);
    b.release = true;
    killer.join();
    EXPECT_TRUE(killed);
}

TEST_F(MultimediaTimer, RefusalsAndPeriods) {
    Counter c;
    EXPECT_EQ(timeSetEvent(0, 0, Count, DWORD_PTR(&c), TIME_PERIODIC), 0u);
    EXPECT_EQ(timeSetEvent(10, 0, nullptr, 0, TIME_PERIODIC), 0u);
    vuv::sim::ArmFault("timeSetEvent");
    EXPECT_EQ(timeSetEvent(10, 0, Count, DWORD_PTR(&c), TIME_PERIODIC), 0u);
    EXPECT_EQ(timeKillEvent(0), MMSYSERR_INVALPARAM);
    EXPECT_EQ(timeBeginPeriod(0), TIMERR_NOCANDO);
    EXPECT_EQ(timeBeginPeriod(1), TIMERR_NOERROR);
    EXPECT_EQ(timeEndPeriod(1), TIMERR_NOERROR);
    EXPECT_EQ(timeEndPeriod(1), TIMERR_NOCANDO);
}

}  // namespace
