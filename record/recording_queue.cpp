/*
 * Moves recorded items from the producers to one worker thread through a locked queue. Reserve
 * charges an item's bytes to its kind's budget before the payload is filled outside the lock,
 * Commit queues it and wakes the worker, and Recycle returns the bytes once the worker is done
 * with it.
 */
#include "record/recording_queue.h"

#include <new>

namespace {
const size_t kSpareItems = 8;
}  // namespace

CRecordingQueue::CRecordingQueue() : m_wake(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}

CRecordingQueue::~CRecordingQueue() {
    Stop();
    for (Item* item : m_spare) delete item;
    if (m_wake) CloseHandle(m_wake);
}

bool CRecordingQueue::Start(Writer writer, uint64_t videoBudget, uint64_t audioBudget) {
    CVoIPAutoLock lock(&m_lock);
    if (m_running || !m_wake) return false;
    m_writer = std::move(writer);
    m_failed.store(false, std::memory_order_release);
    m_budget[0] = videoBudget;
    m_budget[1] = audioBudget;
    m_running = CWorkerThread::Start();
    return m_running;
}

CRecordingQueue::Item* CRecordingQueue::Reserve(const Item& header, size_t bytes) {
    Item* item = nullptr;
    const int kind = header.audio ? 1 : 0;
    {
        CVoIPAutoLock lock(&m_lock);
        // Bytes already reserved but not yet queued count too: with a budget of 1000 and 900
        // charged, 100 more fit and 101 are refused.
        if (!m_running || m_stopping || Failed() || m_queued[kind] + bytes > m_budget[kind]) return nullptr;
        if (!m_spare.empty()) {
            item = m_spare.back();
            m_spare.pop_back();
        }
        m_queued[kind] += bytes;
    }
    try {
        if (!item) item = new Item;
        // The assignment below would replace the buffer with the header's own, so it is moved
        // aside first; a reused item thus keeps its capacity.
        std::vector<uint8_t> data = std::move(item->data);
        *item = header;
        data.resize(bytes);
        item->data = std::move(data);
    } catch (const std::bad_alloc&) {
        CVoIPAutoLock lock(&m_lock);
        m_queued[kind] -= bytes;
        delete item;
        return nullptr;
    }
    return item;
}

void CRecordingQueue::Commit(Item* item) {
    {
        CVoIPAutoLock lock(&m_lock);
        try {
            m_queue.push_back(item);
        } catch (const std::bad_alloc&) {
            m_queued[item->audio ? 1 : 0] -= item->data.size();
            delete item;
            return;
        }
    }
    SetEvent(m_wake);
}

void CRecordingQueue::Recycle(Item* item) {
    // The size still equals what Reserve charged, since the writer sees the item as const.
    m_queued[item->audio ? 1 : 0] -= item->data.size();
    if (m_spare.size() < kSpareItems) {
        try {
            m_spare.push_back(item);
            return;
        } catch (const std::bad_alloc&) {
        }
    }
    delete item;
}

void CRecordingQueue::Stop() {
    {
        CVoIPAutoLock lock(&m_lock);
        if (!m_running) return;
        m_stopping = true;
    }
    SetEvent(m_wake);
    Join();
    CVoIPAutoLock lock(&m_lock);
    m_running = false;
    m_stopping = false;
}

void CRecordingQueue::ThreadRun() {
    for (;;) {
        Item* item = nullptr;
        bool stopping;
        {
            // Queue and flag are read under one lock, so the worker ends only when a stop was
            // asked for and nothing was left at that same moment.
            CVoIPAutoLock lock(&m_lock);
            if (!m_queue.empty()) {
                item = m_queue.front();
                m_queue.pop_front();
            }
            stopping = m_stopping;
        }
        if (!item) {
            if (stopping) return;
            // The event stays set if it was signalled after the look above, so no wake-up is lost;
            // several signals may merge into one, which is why the queue is emptied before each
            // wait.
            WaitForSingleObject(m_wake, INFINITE);
            continue;
        }
        // After a failed write the rest is dropped: the file ends where it failed.
        if (!Failed() && !m_writer(*item)) m_failed.store(true, std::memory_order_release);
        CVoIPAutoLock lock(&m_lock);
        Recycle(item);
    }
}
