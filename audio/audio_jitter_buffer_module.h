// The jitter buffer as a module: a lock, a push input with sequence numbers,
// a pull output with loss concealment, and the exported control interface.
#pragma once

#include "VuvAudio.h"
#include "audio/jitter_buffer.h"
#include "core/voip_crit_sec.h"

// The jitter buffers of the audio capture objects: a delay of five blocks and
// room beyond it for bursts (the blocks of a large device packet, a capture
// thread that was late), so that the level swinging around the delay never
// drops the oldest block.
constexpr int kCaptureJitterDelay = 5;
constexpr int kCaptureJitterCapacity = kCaptureJitterDelay + 11;

class CAudioJitterBufferModule : public IVoIPSink, public IVoIPSource, public IAudioJitterBufferModule {
public:
    CAudioJitterBufferModule() = default;
    virtual ~CAudioJitterBufferModule() = default;
    int Init(int samplesPerFrame, int channels, int capacityFrames);
    // A module as Create makes it; NULL when it cannot be made.
    static CAudioJitterBufferModule* Make(int samplesPerFrame, int channels, int capacityFrames);

    // Whether a Read delivered a stored frame since the creation or the last
    // Reset: the blocks read before it are the pre-roll's silence.
    bool HasDelivered();

    // IVoIPSink: the sequence number is the first u32 of info, else the
    // module's own counter.
    void OnData(const void* data, UINT bytes, const void* info, UINT infoBytes) override;
    // IVoIPSource: always one block of frameBytes: a due frame, a faded
    // repetition of the last one, or silence.
    void Read(void* buffer, UINT* bytesOut, void* info, UINT* infoBytesOut) override;
    // At the end of a stream: what is stored goes into sink block by block,
    // as Read gives it but without waiting for the delay (where a mixer's
    // ticks would have taken it). Nothing when memory for a block is short.
    void DrainInto(IVoIPSink* sink);
    UINT FrameBytes() const { return m_frameBytes; }

    void Destroy() override;
    void Reset() override;
    IVoIPSink* GetSink() override { return this; }
    IVoIPSource* GetSource() override { return this; }
    int SetDelayRange(int target, int minDepth, int maxDepth) override;
    int SetDelay(int frames) override;
    int GetBufferedCount() override;

private:
    // The next block of what is stored, without waiting for the delay; false
    // (and nothing read) once nothing is left.
    bool ReadStored(void* buffer);
    // The block for a slot Get or TakeOldest gave as `state`: a missing frame
    // is concealed. Under the lock.
    void ConcealIfMissing(void* buffer, int state);

    CJitterBuffer m_buffer;
    CVoIPCritSec m_lock;
    UINT m_nextSeq = 0;
    UINT m_frameBytes = 0;
    int m_concealCount = 0;
    bool m_delivered = false;
};
