/*
 * Stores interleaved 16-bit frames in a circular block, splitting a copy in two where it crosses
 * the end. Equal indices can mean full or empty, so m_count decides. Write and Read check the
 * count, copy, then advance through Produced and Consumed. There is no lock: callers must
 * serialise access.
 */
#include "audio/audio_ring_buffer.h"

#include <cstring>

#include "win/windows.h"

int CAudioRingBuffer::Alloc(int capacity, int channels) {
    // Freed first, so a failed Alloc leaves a ring of capacity 0 that refuses every transfer of
    // one or more frames.
    Free();
    if (capacity < 1 || channels < 1) return 0;
    const uint64_t bytes = uint64_t(capacity) * uint64_t(channels) * sizeof(short);
    if (bytes > 0x7FFFFFFFu) return 0;
    m_buffer = static_cast<short*>(_aligned_malloc(size_t(bytes), 16));
    if (!m_buffer) return 0;
    m_capacity = capacity;
    m_channels = channels;
    return 1;
}

void CAudioRingBuffer::Free() {
    _aligned_free(m_buffer);
    m_buffer = nullptr;
    m_capacity = m_channels = m_writeIndex = m_readIndex = m_count = 0;
}

void CAudioRingBuffer::Produced(int frames) {
    // Nothing is checked here: a producer working in place must stay within FreeFrames and must
    // itself wrap at the end of the block.
    m_writeIndex = (m_writeIndex + frames) % m_capacity;
    m_count += frames;
}

void CAudioRingBuffer::Consumed(int frames) {
    m_readIndex = (m_readIndex + frames) % m_capacity;
    m_count -= frames;
}

int CAudioRingBuffer::Write(const short* data, int frames) {
    if (frames < 0 || m_capacity - m_count < frames) return 0;
    // Returning early also keeps an unallocated ring, whose capacity is 0, away from the modulo in
    // Produced.
    if (frames == 0) return 1;
    const size_t frameBytes = size_t(m_channels) * sizeof(short);
    const int toEnd = m_capacity - m_writeIndex;
    // With capacity 10 and write index 8, five frames split into 2 up to the end and 3 at the
    // start, and the index becomes 13 % 10 = 3.
    if (frames > toEnd) {
        memcpy(FrameAt(m_writeIndex), data, size_t(toEnd) * frameBytes);
        memcpy(m_buffer, data + size_t(toEnd) * m_channels, size_t(frames - toEnd) * frameBytes);
    } else {
        memcpy(FrameAt(m_writeIndex), data, size_t(frames) * frameBytes);
    }
    Produced(frames);
    return 1;
}

int CAudioRingBuffer::Read(short* out, int frames) {
    if (frames < 0 || m_count < frames) return 0;
    if (frames == 0) return 1;
    const size_t frameBytes = size_t(m_channels) * sizeof(short);
    const int toEnd = m_capacity - m_readIndex;
    if (frames > toEnd) {
        memcpy(out, FrameAt(m_readIndex), size_t(toEnd) * frameBytes);
        memcpy(out + size_t(toEnd) * m_channels, m_buffer, size_t(frames - toEnd) * frameBytes);
    } else {
        memcpy(out, FrameAt(m_readIndex), size_t(frames) * frameBytes);
    }
    Consumed(frames);
    return 1;
}
