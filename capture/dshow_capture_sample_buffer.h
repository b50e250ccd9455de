// A small queue of captured samples that turns a device's irregular delivery
// into a steady one: when the device is early the oldest waiting sample is
// dropped, when it is late the last one is delivered again.
#pragma once

#include <deque>

#include "core/voip_crit_sec.h"
#include "dshow/dshow.h"

class CDShowCaptureSampleBuffer {
public:
    CDShowCaptureSampleBuffer() = default;
    CDShowCaptureSampleBuffer(const CDShowCaptureSampleBuffer&) = delete;
    CDShowCaptureSampleBuffer& operator=(const CDShowCaptureSampleBuffer&) = delete;
    virtual ~CDShowCaptureSampleBuffer();

    // Adds a reference and appends; a full queue drops its oldest sample.
    void Push(IMediaSample* sample);
    // The next sample with a reference for the caller, the kept one again when
    // the queue waits, or NULL.
    IMediaSample* Pop();
    // Releases everything; the queue is empty and not ready.
    void Flush();
    // 1 (default): an empty queue repeats the kept sample; 0: it gives nothing.
    void SetBuffering(BOOL buffering);

private:
    IMediaSample* m_kept = nullptr;
    std::deque<IMediaSample*> m_queue;
    int m_limit = 4;
    int m_readyAt = 2;
    DWORD m_ready = 0;
    CVoIPCritSec m_lock;
    DWORD m_buffering = 1;
};
