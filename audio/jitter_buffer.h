// A ring of fixed-size slots addressed by sequence number, with an adaptive
// pre-roll depth. It decouples a pushing producer from a pulling consumer.
#pragma once

#include "win/wintypes.h"

class CJitterBuffer {
public:
    enum { kFrame = 1, kLost = 0, kEmpty = 2, kPreRolling = 3 };

    CJitterBuffer() = default;
    ~CJitterBuffer();
    CJitterBuffer(const CJitterBuffer&) = delete;
    CJitterBuffer& operator=(const CJitterBuffer&) = delete;

    // slotBytes and capacity must be at least 1.
    int Init(int slotBytes, int capacity);
    void Reset();
    // 1 when the frame was taken; 0 when it is longer than a slot or lies
    // before the oldest slot.
    int Put(const void* data, UINT bytes, UINT seq);
    // Delivers the oldest slot into out (room for maxBytes): a frame is copied
    // up to maxBytes and the rest of maxBytes is zeroed; bytesOut receives
    // maxBytes. Returns kFrame, kLost (the slot was never filled), kEmpty or
    // kPreRolling (nothing delivered).
    int Get(void* out, UINT maxBytes, UINT* bytesOut);
    // The oldest slot as Get delivers it, without waiting for the pre-roll
    // (what is left when the stream ends); kEmpty when nothing is stored.
    int TakeOldest(void* out, UINT maxBytes, UINT* bytesOut);

    int Stored() const;
    int Capacity() const { return m_capacity; }
    int Target() const { return m_target; }
    int MinDepth() const { return m_minDepth; }
    int MaxDepth() const { return m_maxDepth; }
    void SetDepths(int target, int minDepth, int maxDepth);
    // The last delivered frame, NULL when there is none.
    const BYTE* LastFrame(UINT* bytes) const;

private:
    struct Slot {
        UINT state;  // 1 holds a frame, 0 empty
        UINT bytes;
        BYTE* buffer;
    };
    int Store(const void* data, UINT bytes, UINT seq);
    int DeliverOldest(void* out, UINT maxBytes, UINT* bytesOut);
    void Adapt();
    void DropOldest();

    int m_slotBytes = 0;
    int m_capacity = 0;
    int m_target = 0;
    Slot* m_slots = nullptr;
    Slot m_last = {};
    BYTE* m_storage = nullptr;
    UINT m_empty = 1;
    int m_readIndex = 0;
    int m_writeIndex = 0;
    UINT m_headSeq = 0xFFFFFFFFu;
    UINT m_highestSeq = 0xFFFFFFFFu;
    int m_fill = 0;
    int m_initialTarget = 0;
    int m_minDepth = 0;
    int m_maxDepth = 0;
    int m_net = 0;
    int m_lastNet = 0;
    int m_jitter = 0;
    int m_peak = 0;
    int m_calm = 0;
    UINT m_lastOp = 0;  // 0 none, 1 pull, 2 put
};
