// A ring of interleaved 16-bit frames; reads and writes move whole frames and
// are all or nothing.
#pragma once

#include "win/wintypes.h"

class CAudioRingBuffer {
public:
    CAudioRingBuffer() = default;
    virtual ~CAudioRingBuffer() { Free(); }
    CAudioRingBuffer(const CAudioRingBuffer&) = delete;
    CAudioRingBuffer& operator=(const CAudioRingBuffer&) = delete;

    int Alloc(int capacity, int channels);  // 16-byte aligned, empty
    void Free();
    int Write(const short* data, int frames);
    int Read(short* out, int frames);

    int Capacity() const { return m_capacity; }
    int Channels() const { return m_channels; }
    int Count() const { return m_count; }
    int FreeFrames() const { return m_capacity - m_count; }
    // Direct access for a producer that writes in place (the resampler).
    short* FrameAt(int index) { return m_buffer + size_t(index) * m_channels; }
    int WriteIndex() const { return m_writeIndex; }
    int ReadIndex() const { return m_readIndex; }
    void Produced(int frames);  // frames written in place at the write index
    void Consumed(int frames);  // frames taken in place at the read index

private:
    int m_capacity = 0;
    int m_channels = 0;
    short* m_buffer = nullptr;
    int m_writeIndex = 0;
    int m_readIndex = 0;
    int m_count = 0;
};
