// The disk side of a recording. Producers hand every frame and block to
// Push, which copies it and returns at once; a worker thread writes the
// items in order through the writer given to Start, so a capture thread never
// waits for the disk. Video and audio have byte budgets of their own: an item
// that does not fit its budget is refused, and the producer drops (and
// counts) it. After a failed write the worker writes nothing more and every
// Push is refused.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <vector>

#include "core/voip_crit_sec.h"
#include "record/source/thread.h"

class CRecordingQueue : private CWorkerThread {
public:
    struct Item {
        uint32_t stream = 0;      // the writer's stream or track
        bool audio = false;
        bool sync = false;        // a key frame
        uint64_t duration = 0;    // in the writer's time units
        int64_t offset = 0;       // rendering offset, in the same units
        std::vector<uint8_t> data;
    };
    // Writes one item on the worker thread; false when the write failed.
    using Writer = std::function<bool(const Item&)>;

    CRecordingQueue();
    // Stops (writing what is queued).
    ~CRecordingQueue() override;

    // Starts the worker; budgets in bytes of queued data. False when the
    // worker cannot start (nothing is queued then).
    bool Start(Writer writer, uint64_t videoBudget, uint64_t audioBudget);
    // Queues an item whose `bytes` bytes fill(uint8_t*) writes; false (fill
    // not called) when its budget is full, the queue has failed or does not run.
    template <class Fill>
    bool Push(const Item& header, size_t bytes, Fill&& fill) {
        Item* item = Reserve(header, bytes);
        if (!item) return false;
        if (bytes) fill(item->data.data());
        Commit(item);
        return true;
    }
    bool Push(const Item& header, const void* data, size_t bytes) {
        return Push(header, bytes, [&](uint8_t* to) { memcpy(to, data, bytes); });
    }
    // Writes everything queued, then ends the worker. Push is refused after
    // it, until the next Start.
    void Stop();
    // A write failed: nothing is written any more.
    bool Failed() const { return m_failed.load(std::memory_order_acquire); }

private:
    void ThreadRun() override;
    Item* Reserve(const Item& header, size_t bytes);
    void Commit(Item* item);
    void Recycle(Item* item);  // under the lock

    CVoIPCritSec m_lock;  // everything below but the writer
    std::deque<Item*> m_queue;
    std::vector<Item*> m_spare;  // items kept for reuse, their buffers with them
    uint64_t m_budget[2] = {};   // video, audio
    uint64_t m_queued[2] = {};   // bytes reserved or queued, video and audio
    bool m_running = false;
    bool m_stopping = false;
    std::atomic<bool> m_failed{false};
    HANDLE m_wake = nullptr;     // auto-reset: an item was queued, or Stop
    Writer m_writer;             // used by the worker only
};
