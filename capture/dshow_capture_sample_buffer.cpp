/*
 * Push and Pop share one queue under m_lock, and each pointer in m_queue or m_kept owns one
 * reference. Delivery starts once m_readyAt samples wait and goes on until Pop finds the queue
 * empty while buffering.
 */
#include "capture/dshow_capture_sample_buffer.h"

CDShowCaptureSampleBuffer::~CDShowCaptureSampleBuffer() { Flush(); }

void CDShowCaptureSampleBuffer::Push(IMediaSample* sample) {
    if (!sample) return;
    CVoIPAutoLock lock(&m_lock);
    int n = int(m_queue.size());
    if (n >= m_limit) {
        if (m_kept) m_kept->Release();
        // The dropped sample becomes the kept one, its reference moving along: a fifth push leaves
        // four queued.
        m_kept = m_queue.front();
        m_queue.pop_front();
    } else {
        ++n;
    }
    sample->AddRef();
    m_queue.push_back(sample);
    if (n >= m_readyAt) m_ready = 1;
}

IMediaSample* CDShowCaptureSampleBuffer::Pop() {
    CVoIPAutoLock lock(&m_lock);
    if (m_queue.empty()) {
        if (!m_buffering) return nullptr;
        // Having run dry, the queue must fill to two again; until then Pop repeats m_kept.
        m_ready = 0;
    } else if (m_ready) {
        if (m_kept) m_kept->Release();
        m_kept = m_queue.front();
        m_queue.pop_front();
    }
    if (!m_kept) return nullptr;
    m_kept->AddRef();
    return m_kept;
}

void CDShowCaptureSampleBuffer::Flush() {
    CVoIPAutoLock lock(&m_lock);
    for (IMediaSample* s : m_queue) s->Release();
    m_queue.clear();
    if (m_kept) m_kept->Release();
    m_kept = nullptr;
    m_ready = 0;
}

void CDShowCaptureSampleBuffer::SetBuffering(BOOL buffering) {
    CVoIPAutoLock lock(&m_lock);
    m_buffering = buffering ? 1 : 0;
}
