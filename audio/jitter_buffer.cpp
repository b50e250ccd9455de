/*
 * Keeps frames in a ring ordered by sequence number and delivers the oldest first, reporting gaps
 * as lost. Put places frames through Store; Get and TakeOldest share DeliverOldest, but only Get
 * waits for the target depth. Adapt moves that depth whenever the calls switch between Put and
 * Get. Equal read and write indexes mean either full or empty, and m_empty tells which. There is
 * no locking here, so a producer and a consumer on different threads must serialize their calls.
 */
#include "audio/jitter_buffer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "win/windows.h"

namespace {
enum { kOpNone = 0, kOpPull = 1, kOpPut = 2 };

// Sequence numbers compare as signed 32-bit values; sums are taken wide.
int64_t S(UINT seq) { return int32_t(seq); }
}  // namespace

CJitterBuffer::~CJitterBuffer() {
    _aligned_free(m_storage);
    delete[] m_slots;
}

int CJitterBuffer::Init(int slotBytes, int capacity) {
    // The ring divides by its capacity.
    if (slotBytes < 1 || capacity < 1) return 0;
    // One buffer more than the capacity: the extra one belongs to m_last, which trades buffers
    // with the slots.
    const uint64_t storageBytes = (uint64_t(capacity) + 1) * uint64_t(slotBytes);
    if (storageBytes > 0x7FFFFFFFu) return 0;
    _aligned_free(m_storage);
    delete[] m_slots;
    m_storage = static_cast<BYTE*>(_aligned_malloc(size_t(storageBytes), 16));
    m_slots = new (std::nothrow) Slot[size_t(capacity)];
    if (!m_storage || !m_slots) {
        _aligned_free(m_storage);
        delete[] m_slots;
        m_storage = nullptr;
        m_slots = nullptr;
        m_capacity = 0;
        return 0;
    }
    m_slotBytes = slotBytes;
    m_capacity = capacity;
    m_minDepth = 1;
    // Starting depths: a capacity of 10 gives a target of 5 and a maximum of 8.
    m_target = m_initialTarget = std::max(capacity / 2, 1);
    m_maxDepth = std::max(4 * capacity / 5, 1);
    Reset();
    return 1;
}

void CJitterBuffer::Reset() {
    m_empty = 1;
    m_headSeq = m_highestSeq = 0xFFFFFFFFu;
    m_target = m_initialTarget;
    m_readIndex = m_writeIndex = 0;
    m_fill = m_net = m_lastNet = m_jitter = m_peak = m_calm = 0;
    m_lastOp = kOpNone;
    // Deliveries swap buffers between slots and m_last, so the pointers are dealt out afresh in
    // storage order.
    for (int i = 0; i < m_capacity; ++i) m_slots[i] = Slot{0, 0, m_storage + size_t(i) * m_slotBytes};
    m_last = Slot{0, 0, m_storage + size_t(m_capacity) * m_slotBytes};
}

int CJitterBuffer::Stored() const {
    if (m_empty) return 0;
    if (m_writeIndex == m_readIndex) return m_capacity;
    // With capacity 10, read index 8 and write index 3, (10 - 8 + 3) % 10 = 5 slots, skipped ones
    // included.
    return (m_capacity - m_readIndex + m_writeIndex) % m_capacity;
}

void CJitterBuffer::SetDepths(int target, int minDepth, int maxDepth) {
    m_minDepth = minDepth;
    m_maxDepth = maxDepth;
    m_target = m_initialTarget = target;
}

// The pointer leads into the ring's own storage; once another frame is delivered, that buffer goes
// back to a slot and can be overwritten.
const BYTE* CJitterBuffer::LastFrame(UINT* bytes) const {
    if (!m_last.state) return nullptr;
    *bytes = m_last.bytes;
    return m_last.buffer;
}

void CJitterBuffer::DropOldest() {
    m_slots[m_readIndex].state = 0;
    m_slots[m_readIndex].bytes = 0;
    ++m_headSeq;
    m_readIndex = (m_readIndex + 1) % m_capacity;
    if (m_readIndex == m_writeIndex) m_empty = 1;
}

int CJitterBuffer::Put(const void* data, UINT bytes, UINT seq) {
    if (m_capacity < 1 || bytes > UINT(m_slotBytes) || (bytes && !data)) return 0;
    // Makes the first frame after a reset count as an advance of one, whatever its number.
    if (m_highestSeq == 0xFFFFFFFFu) m_highestSeq = seq - 1;
    const int64_t advance = S(seq) - S(m_highestSeq);
    if (S(seq) > S(m_highestSeq)) m_highestSeq = seq;
    if (advance < 1) return Store(data, bytes, seq);  // late or repeated frame
    // Skipped numbers count as put: going from 10 to 13 adds 3. The limit keeps a huge jump within
    // an int.
    m_net += int(std::min<int64_t>(advance, 0x3FFFFFFF));
    if (m_lastOp != kOpPut) {
        Adapt();
        m_lastOp = kOpPut;
    }
    // Too far ahead: evict the oldest frames until it fits (an empty buffer
    // always takes it).
    while (!Store(data, bytes, seq)) DropOldest();
    return 1;
}

int CJitterBuffer::Store(const void* data, UINT bytes, UINT seq) {
    int index;
    if (m_empty) {
        index = m_writeIndex;
        m_headSeq = seq;
        m_empty = 0;
        m_writeIndex = (m_writeIndex + 1) % m_capacity;
        ++m_fill;
    } else {
        // With the head at 100 and a capacity of 10, only 100 to 109 fit. Put drops a late frame
        // refused here, but evicts old slots for a new one.
        if (S(seq) < S(m_headSeq) || S(seq) > S(m_headSeq) + m_capacity - 1) return 0;
        const int offset = int(S(seq) - S(m_headSeq));
        index = (m_readIndex + offset) % m_capacity;
        const int stored = Stored();
        if (offset >= stored) {
            // The slots skipped on the way stay empty and are delivered as lost.
            const int k = offset - stored + 1;
            // With 3 slots stored and an offset of 5, k is 3: two skipped slots and this one. A
            // smaller offset fills a gap or overwrites a repeated frame, and the counts stay as
            // they are.
            m_fill += k;
            m_writeIndex = (m_writeIndex + k) % m_capacity;
        }
    }
    Slot& slot = m_slots[index];
    if (bytes) memcpy(slot.buffer, data, bytes);
    slot.bytes = bytes;
    slot.state = 1;
    return 1;
}

int CJitterBuffer::Get(void* out, UINT maxBytes, UINT* bytesOut) {
    if (m_capacity < 1) return kEmpty;
    --m_net;
    if (m_lastOp != kOpPull) {
        Adapt();
        m_lastOp = kOpPull;
    }
    if (Stored() < 1) m_fill = 0;
    // m_fill counts slots added and does not fall on delivery. Once it reaches the target, Get
    // keeps delivering until the ring runs empty, unless the target rises above it.
    if (m_fill < m_target) return m_fill > 0 ? kPreRolling : kEmpty;
    return DeliverOldest(out, maxBytes, bytesOut);
}

int CJitterBuffer::TakeOldest(void* out, UINT maxBytes, UINT* bytesOut) {
    if (m_capacity < 1 || Stored() < 1) return kEmpty;
    return DeliverOldest(out, maxBytes, bytesOut);
}

int CJitterBuffer::DeliverOldest(void* out, UINT maxBytes, UINT* bytesOut) {
    Slot& slot = m_slots[m_readIndex];
    const UINT state = slot.state;
    if (state == 1) {
        // A consumer's block is maxBytes long: never copy more, never leave
        // a stale tail after a short frame.
        const UINT n = std::min(slot.bytes, maxBytes);
        memcpy(out, slot.buffer, n);
        memset(static_cast<BYTE*>(out) + n, 0, maxBytes - n);
        if (bytesOut) *bytesOut = maxBytes;
        // Keeps the frame for LastFrame without a second copy. The slot receives the previous
        // frame's buffer, and its stale state is cleared just below.
        std::swap(slot, m_last);
    }
    m_slots[m_readIndex].state = 0;
    m_slots[m_readIndex].bytes = 0;
    ++m_headSeq;
    m_readIndex = (m_readIndex + 1) % m_capacity;
    if (m_readIndex == m_writeIndex) m_empty = 1;
    // The slot states 1 and 0 equal kFrame and kLost. For a lost slot, out and bytesOut are left
    // untouched.
    return int(state);
}

// m_net is frames put minus Get calls, so its change since the last switch measures how uneven the
// traffic is. The target rises at once but falls slowly.
void CJitterBuffer::Adapt() {
    m_jitter = std::abs(m_net - m_lastNet);
    m_lastNet = m_net;
    m_peak = std::max(m_peak, m_jitter);
    if (m_jitter >= m_target) {
        m_target = std::min(m_jitter, m_maxDepth);
        m_peak = 0;
        m_calm = 0;
    } else if (++m_calm > 50) {
        // On the 51st calm switch in a row, the target drops a third of the way to the peak, by at
        // least 1: target 20 and peak 5 give 15.
        m_target = std::max(m_target - std::max((m_target - m_peak) / 3, 1), m_minDepth);
        m_peak = 0;
        m_calm = 0;
    }
}
