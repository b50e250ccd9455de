// Helpers of the tests that show a call does not hang: a one-shot flag to
// wait on with a real-time limit, and a guard that ends the test process when
// a call does not come back (a hung thread cannot be taken back, and the
// suite should fail at once rather than at its time-out).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

namespace hang_guard {

class Flag {
public:
    void Set() {
        std::lock_guard<std::mutex> lock(mutex_);
        set_ = true;
        changed_.notify_all();
    }
    bool IsSet() {
        std::lock_guard<std::mutex> lock(mutex_);
        return set_;
    }
    bool Wait(int seconds = 10) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(seconds), [&] { return set_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool set_ = false;
};

// Runs `call` on a thread of its own; when it has not returned after
// `seconds` real seconds the process ends with a message naming `what`.
inline void MustReturn(const char* what, const std::function<void()>& call, int seconds = 20) {
    Flag done;
    std::thread thread([&] {
        call();
        done.Set();
    });
    if (!done.Wait(seconds)) {
        std::fprintf(stderr, "HANG: %s did not return within %d s\n", what, seconds);
        std::fflush(stderr);
        std::_Exit(3);
    }
    thread.join();
}

// Waits for a flag that a library thread sets; when it is not set after
// `seconds` real seconds that thread is taken to hang and the process ends.
inline void MustBeSet(const char* what, Flag& flag, int seconds = 20) {
    if (flag.Wait(seconds)) return;
    std::fprintf(stderr, "HANG: %s did not happen within %d s\n", what, seconds);
    std::fflush(stderr);
    std::_Exit(3);
}

// Ends the process when `held` is false: a wait with its own real-time limit
// for library threads (a settling of the clock's workers, say) found one that
// did not come back.
inline void MustHold(const char* what, bool held) {
    if (held) return;
    std::fprintf(stderr, "HANG: %s did not happen\n", what);
    std::fflush(stderr);
    std::_Exit(3);
}

}  // namespace hang_guard
