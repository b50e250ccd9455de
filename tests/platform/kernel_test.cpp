/*
 * Checks the simulated Win32 kernel: threads, events and waits, fault injection, string
 * conversion, debug output and process exit. The ManualClock tests move time by hand, and between
 * steps they wait until the workers are parked or settled, since a worker that has not yet begun
 * its wait would count its deadline from the later time. Clock and fault settings are
 * process-wide, so that fixture resets the kernel after each test. The tests without it run on the
 * real clock.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "sim/control.h"
#include "win/windows.h"

namespace {

struct ManualClock : ::testing::Test {
    void SetUp() override { vuv::sim::UseManualClock(0); }
    void TearDown() override { vuv::sim::ResetKernel(); }
};

// Each tick marks the end of one sleep, so the test can tell which deadline has passed; the 7 is
// there to be found as the exit code.
DWORD WINAPI SleepTwice(LPVOID p) {
    auto* ticks = static_cast<std::atomic<int>*>(p);
    Sleep(10);
    ++*ticks;
    Sleep(10);
    ++*ticks;
    return 7;
}

TEST_F(ManualClock, TimedWaitsEndOnlyWhenTheClockReachesTheirDeadline) {
    std::atomic<int> ticks{0};
    HANDLE t = CreateThread(nullptr, 0, SleepTwice, &ticks, 0, nullptr);
    // The thread must be inside its first Sleep before the clock moves, so that its deadline is 0
    // + 10 ms.
    ASSERT_TRUE(vuv::sim::WaitForParkedWaiters(1));
    vuv::sim::AdvanceClockMs(9);
    ASSERT_TRUE(vuv::sim::WaitForParkedWaiters(1));
    EXPECT_EQ(ticks, 0);
    vuv::sim::AdvanceClockMs(1);
    // At 10 ms the first sleep ends. Parked again means the tick is counted and the second sleep
    // has begun, with its deadline at 20 ms.
    ASSERT_TRUE(vuv::sim::WaitForParkedWaiters(1));
    EXPECT_EQ(ticks, 1);
    vuv::sim::AdvanceClockMs(10);
    // The last advance reaches 20 ms. This wait has no deadline and ends when the thread exits, so
    // it needs no further step of the clock.
    EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, 7u);
    EXPECT_TRUE(CloseHandle(t));
}

// Waits for its event with a long time-out and counts the wake-ups.
struct EventWaiter {
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    // Manual reset, so the request to quit stays set until the thread looks at it.
    HANDLE quit = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::atomic<int> wakes{0};
    HANDLE thread = nullptr;
    EventWaiter() {
        // Started in the constructor body, after the events and the counter are initialised,
        // because the thread uses them at once.
        thread = CreateThread(
            nullptr, 0,
            [](LPVOID p) -> DWORD {
                auto* self = static_cast<EventWaiter*>(p);
                // quit comes first because the lowest signalled index is reported: with both set,
                // the loop ends instead of counting another wake-up.
                HANDLE both[] = {self->quit, self->event};
                while (WaitForMultipleObjects(2, both, FALSE, 1000) != WAIT_OBJECT_0) ++self->wakes;
                return 0;
            },
            this, 0, nullptr);
    }
    ~EventWaiter() {
        SetEvent(quit);
        // The thread uses this object and its handles, so it must have ended before they are
        // closed.
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
        CloseHandle(event);
        CloseHandle(quit);
    }
};

TEST_F(ManualClock, AWaiterWhoseObjectIsSignalledIsNoLongerParked) {
    EventWaiter waiter;
    // After SetEvent the waiter may not have been scheduled yet. If it still counted as parked,
    // the second wait would return too early and wakes could read i - 1; many rounds give that
    // race a chance to show.
    for (int i = 1; i <= 50; ++i) {
        ASSERT_TRUE(vuv::sim::WaitForParkedWaiters(1));
        SetEvent(waiter.event);
        // Settled means the waiter has taken the event and sleeps again.
        ASSERT_TRUE(vuv::sim::WaitForParkedWaiters(1));
        ASSERT_EQ(waiter.wakes, i);
    }
}

// A chain of workers: a timed one that wakes an untimed one (a thread not
// made by CreateThread), which works a while on the real clock. Settled
// threads have done all that each step of the clock allows, without the
// test knowing how many wait; a suspended thread is settled, one that has
// not reached a wait yet or is held by a mutex is not.
struct Chain {
    HANDLE relay = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE quit = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::atomic<int> worked{0};
    // Lets the test stop the untimed worker at a place that is not a kernel wait.
    std::mutex held;
    HANDLE timed = nullptr;
    std::thread untimed;

    // Sets relay once per 10 ms of manual time until quit is set.
    static DWORD WINAPI Timed(LPVOID p) {
        auto* c = static_cast<Chain*>(p);
        while (WaitForSingleObject(c->quit, 10) == WAIT_TIMEOUT) SetEvent(c->relay);
        return 0;
    }
    Chain() {
        timed = CreateThread(nullptr, 0, Timed, this, CREATE_SUSPENDED, nullptr);
        untimed = std::thread([this] {
            const HANDLE events[2] = {quit, relay};
            while (WaitForMultipleObjects(2, events, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) {
                // This sleep is in real time, outside the simulated kernel. A settle call that
                // returned before the work was done would let the test read the old count.
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                std::lock_guard<std::mutex> lock(held);
                ++worked;
            }
        });
    }
    ~Chain() {
        // quit is set before the resume, so a timed worker that never ran sees it in its first
        // wait and ends. Without the resume the wait below would last forever.
        SetEvent(quit);
        ResumeThread(timed);
        WaitForSingleObject(timed, INFINITE);
        untimed.join();
        CloseHandle(timed);
        CloseHandle(relay);
        CloseHandle(quit);
    }
};

TEST_F(ManualClock, SettledThreadsHaveDoneAllThatTheClockAllowed) {
    Chain chain;
    // The untimed worker is watched once it has waited: after one relay.
    SetEvent(chain.relay);
    // Polls for the first relay on the real clock, with a limit so that a lost wake-up fails the
    // test instead of hanging it.
    for (int i = 0; i < 10000 && chain.worked == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(chain.worked, 1);
    ASSERT_TRUE(vuv::sim::WaitForSettledThreads());  // the timed worker is suspended
    vuv::sim::AdvanceClockMs(30);
    ASSERT_TRUE(vuv::sim::WaitForSettledThreads());
    // The suspended worker has not started its 10 ms wait, so these 30 ms produce no relay.
    EXPECT_EQ(chain.worked, 1);
    ResumeThread(chain.timed);
    ASSERT_TRUE(vuv::sim::WaitForSettledThreads());  // it runs until it waits, from the present time
    for (int k = 1; k <= 20; ++k) {
        ASSERT_TRUE(vuv::sim::AdvanceAndSettleThreads(10 * 10000));
        // One step, one relay, one count, on top of the relay set by hand. Settling after each
        // step matters because relay is an auto-reset event: two sets before a wait would merge
        // into one.
        ASSERT_EQ(chain.worked, 1 + k);
    }
    {
        std::lock_guard<std::mutex> lock(chain.held);
        // The relay fires and the untimed worker takes it, then blocks on the mutex before
        // counting.
        vuv::sim::AdvanceClockMs(10);
        EXPECT_FALSE(vuv::sim::WaitForSettledThreads(100));  // held by the mutex: running
    }
    ASSERT_TRUE(vuv::sim::WaitForSettledThreads());
    // One relay by hand, 20 steps and the one delayed by the mutex: 22.
    EXPECT_EQ(chain.worked, 22);
}

TEST_F(ManualClock, ClocksReadTheManualTimeAndTheTickCountWraps) {
    // The argument is in units of 100 ns. This is 5 ms before the 32-bit millisecond count wraps,
    // so 10 ms later it reads 5, while the 64-bit performance counter runs on.
    vuv::sim::UseManualClock((0x100000000ull - 5) * 10000);
    EXPECT_EQ(GetTickCount(), 0xFFFFFFFBu);
    vuv::sim::AdvanceClockMs(10);
    EXPECT_EQ(GetTickCount(), 5u);
    LARGE_INTEGER f, c;
    QueryPerformanceFrequency(&f);
    QueryPerformanceCounter(&c);
    EXPECT_EQ(f.QuadPart, 10000000);
    EXPECT_EQ(uint64_t(c.QuadPart), (0x100000000ull + 5) * 10000);
}

TEST(Kernel, EventsWaitsAndTimeouts) {
    HANDLE autoEv = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE manualEv = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    EXPECT_EQ(WaitForSingleObject(autoEv, 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(manualEv, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(manualEv, 0), WAIT_OBJECT_0);  // stays set
    SetEvent(autoEv);
    HANDLE both[] = {autoEv, manualEv};
    // Both are signalled and the lower index wins. Only autoEv loses its signal by this, which is
    // why the same call then reports index 1.
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_OBJECT_0 + 1);  // auto reset consumed
    // Waiting for all fails because autoEv is no longer set; the signalled manualEv alone is not
    // enough.
    EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 20), WAIT_TIMEOUT);
    ResetEvent(manualEv);
    EXPECT_EQ(WaitForSingleObject(manualEv, 1), WAIT_TIMEOUT);
    CloseHandle(autoEv);
    CloseHandle(manualEv);
    EXPECT_EQ(WaitForSingleObject(autoEv, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
}

TEST(Kernel, CriticalSectionIsReentrant) {
    CRITICAL_SECTION cs;
    InitializeCriticalSection(&cs);
    EnterCriticalSection(&cs);
    // A lock that is not reentrant would hang here; each Enter needs its own Leave.
    EnterCriticalSection(&cs);
    LeaveCriticalSection(&cs);
    LeaveCriticalSection(&cs);
    DeleteCriticalSection(&cs);
}

TEST(Kernel, FaultPointsFailTheirCountThenClear) {
    vuv::sim::ArmFault("CreateEvent", 2);
    EXPECT_EQ(CreateEventW(nullptr, FALSE, FALSE, nullptr), nullptr);
    EXPECT_EQ(CreateEventW(nullptr, FALSE, FALSE, nullptr), nullptr);
    HANDLE e = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    EXPECT_NE(e, nullptr);
    CloseHandle(e);
}

TEST(Strings, Utf16AndUtf8RoundTrip) {
    const char* utf8 = "K\xC3\xA4mera \xE2\x82\xAC \xF0\x9F\x8E\xA5";
    int n = MultiByteToWideChar(CP_ACP, 0, utf8, -1, nullptr, 0);
    ASSERT_EQ(n, 12);  // 8 BMP characters, a surrogate pair, the terminator... and a space
    std::u16string w(size_t(n), u'\0');
    ASSERT_EQ(MultiByteToWideChar(CP_ACP, 0, utf8, -1, w.data(), n), n);
    EXPECT_EQ(w[1], u'\u00E4');
    // Index 9 is the high half of the surrogate pair, after K, five more letters with the umlaut
    // among them, a space, the euro sign and a space.
    EXPECT_EQ(w[9], char16_t(0xD83C));
    int m = WideCharToMultiByte(CP_ACP, 0, w.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string back(size_t(m), '\0');
    ASSERT_EQ(WideCharToMultiByte(CP_ACP, 0, w.c_str(), -1, back.data(), m, nullptr, nullptr), m);
    EXPECT_STREQ(back.c_str(), utf8);
    // A lead byte without its continuation is an error under this flag, reported as a count of 0.
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, "\xC3", 1, nullptr, 0), 0);
    EXPECT_EQ(MultiByteToWideChar(12345, 0, "a", -1, nullptr, 0), 0);  // unknown code page
    char small[2];
    // "abc" needs 4 bytes with its terminator and only 2 are offered.
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, u"abc", -1, small, 2, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
}

TEST(DebugOutput, GoesToTheInstalledSink) {
    // Sent before a capture exists, so it must not turn up in the text compared below.
    OutputDebugStringA("dropped\n");
    vuv::sim::DebugCapture capture;
    OutputDebugStringA("avi2 WriteStream:1-2\n");
    OutputDebugStringW(u"wide\n");
    EXPECT_EQ(capture.Text(), "avi2 WriteStream:1-2\nwide\n");
}

}  // namespace

namespace {

std::atomic<bool> g_churning{false};

// Keeps using every piece of the kernel's process-wide state, as a worker
// that is still running when the process ends does.
DWORD WINAPI ChurnKernel(LPVOID) {
    for (;;) {
        HANDLE e = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        SetEvent(e);
        WaitForSingleObject(e, 0);
        CloseHandle(e);
        GetTickCount();
        OutputDebugStringA("still running\n");
        vuv::sim::Fault("never armed");
        // Set only after a full round, so the main thread exits once each of these calls has been
        // made at least once.
        g_churning = true;
    }
}

TEST(KernelDeathTest, ThreadsStillRunningAtExitFindTheKernelIntact) {
    // This style runs the test in a freshly started process instead of a bare fork, which is
    // unreliable once threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // std::exit destroys static objects while the worker keeps calling in. If kernel state went
    // with them, the child could crash or hang instead of ending with code 0.
    EXPECT_EXIT(
        {
            HANDLE t = CreateThread(nullptr, 0, ChurnKernel, nullptr, 0, nullptr);
            while (!g_churning) Sleep(1);
            (void)t;
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
