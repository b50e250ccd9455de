/*
 * Puts a lock, sequence numbering and loss concealment around a CJitterBuffer. Frames enter
 * through OnData and leave through Read at the consumer's pace, or through DrainInto at the end of
 * a stream. Both ways out give the slot's state to ConcealIfMissing, which keeps a real frame or
 * fills the block with a fading copy of the last one, and later with silence. Init must succeed
 * before anything else is called, since it sets the block size; Make does this for Create.
 */
#include "audio/audio_jitter_buffer_module.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>

#include "core/export_guard.h"

namespace {
// Concealment gains: the last frame at 0, -10, -20, -30 and -40 dB.
const int kConcealBlocks = 5;
}  // namespace

int CAudioJitterBufferModule::Init(int samplesPerFrame, int channels, int capacityFrames) {
    // Computed in 64 bits, where even the largest int arguments fit; the limit below then keeps
    // frameBytes + 4 within an int. 480 stereo samples give 480 * 2 * 2 = 1920 bytes.
    const int64_t frameBytes = int64_t(samplesPerFrame) * channels * 2;
    if (samplesPerFrame < 1 || channels < 1 || frameBytes > 0x7FFFFFFF - 4) return 0;
    m_frameBytes = UINT(frameBytes);
    return m_buffer.Init(int(frameBytes) + 4, capacityFrames);
}

void CAudioJitterBufferModule::OnData(const void* data, UINT bytes, const void* info, UINT) {
    CVoIPAutoLock lock(&m_lock);
    UINT seq;
    // Copied bytewise because info carries no alignment promise. The module's own counter advances
    // only for blocks that come without info.
    if (info)
        memcpy(&seq, info, sizeof seq);
    else
        seq = m_nextSeq++;
    m_buffer.Put(data, bytes, seq);
}

void CAudioJitterBufferModule::Read(void* buffer, UINT* bytesOut, void*, UINT* infoBytesOut) {
    CVoIPAutoLock lock(&m_lock);
    if (infoBytesOut) *infoBytesOut = 0;
    UINT bytes = 0;
    ConcealIfMissing(buffer, m_buffer.Get(buffer, m_frameBytes, &bytes));
    // The full block size is reported even when nothing was stored, because the concealment has
    // filled the whole buffer.
    if (bytesOut) *bytesOut = m_frameBytes;
}

void CAudioJitterBufferModule::DrainInto(IVoIPSink* sink) {
    std::unique_ptr<BYTE[]> block(new (std::nothrow) BYTE[m_frameBytes]);
    if (!block || !sink) return;
    // Not under the lock: the sink may take locks a writer holds before this one.
    while (ReadStored(block.get())) sink->OnData(block.get(), m_frameBytes, nullptr, 0);
}

bool CAudioJitterBufferModule::ReadStored(void* buffer) {
    CVoIPAutoLock lock(&m_lock);
    UINT bytes = 0;
    const int state = m_buffer.TakeOldest(buffer, m_frameBytes, &bytes);
    // Only an empty buffer ends the drain. A gap between stored frames comes back with another
    // state and still yields a concealed block, so the drained sound keeps its timing.
    if (state == CJitterBuffer::kEmpty) return false;
    ConcealIfMissing(buffer, state);
    return true;
}

void CAudioJitterBufferModule::ConcealIfMissing(void* buffer, int state) {
    if (state == CJitterBuffer::kFrame) {
        // A real frame ends the fade, so the next loss starts again at full level.
        m_concealCount = 0;
        m_delivered = true;
        return;
    }
    UINT lastBytes = 0;
    const BYTE* last = m_buffer.LastFrame(&lastBytes);
    if (m_concealCount < kConcealBlocks && last) {
        // A last frame shorter than a block is padded with silence, so no stale bytes of the
        // caller's buffer are played.
        const UINT n = std::min(lastBytes, m_frameBytes);
        memcpy(buffer, last, n);
        memset(static_cast<BYTE*>(buffer) + n, 0, m_frameBytes - n);
        // Loss 0 has gain 1, loss 1 has 10^(-10/20), about 0.316, so a sample of 1000 becomes 316;
        // loss 4 has 0.01. Each repetition is scaled from the stored frame, not from the previous
        // output, so the gains do not multiply up. The divisor must stay a double: in integers -10
        // / 20 would be 0 and the first step would not fade.
        const double gain = std::pow(10.0, m_concealCount * -10 / 20.0);
        short* pcm = static_cast<short*>(buffer);
        for (UINT i = 0; i < m_frameBytes / 2; ++i) pcm[i] = short(pcm[i] * gain);  // truncates toward zero
        ++m_concealCount;
    } else {
        memset(buffer, 0, m_frameBytes);
    }
}

void CAudioJitterBufferModule::Destroy() { delete this; }

void CAudioJitterBufferModule::Reset() {
    CVoIPAutoLock lock(&m_lock);
    m_buffer.Reset();
    m_nextSeq = 0;
    m_concealCount = 0;
    m_delivered = false;
}

bool CAudioJitterBufferModule::HasDelivered() {
    CVoIPAutoLock lock(&m_lock);
    return m_delivered;
}

int CAudioJitterBufferModule::SetDelayRange(int target, int minDepth, int maxDepth) {
    CVoIPAutoLock lock(&m_lock);
    const int lo = std::max(minDepth, 1);
    // The upper bound never falls below the lower one. With capacity 16, a request of target 20 in
    // 0..40 becomes 16 in 1..16; an inverted range of 5..3 collapses to 5..5.
    const int hi = std::max(std::min(maxDepth, m_buffer.Capacity()), lo);
    m_buffer.SetDepths(std::min(std::max(target, lo), hi), lo, hi);
    return 1;
}

int CAudioJitterBufferModule::SetDelay(int frames) {
    CVoIPAutoLock lock(&m_lock);
    const int v = std::min(std::max(frames, 1), m_buffer.Capacity());
    m_buffer.SetDepths(v, v, v);
    return 1;
}

int CAudioJitterBufferModule::GetBufferedCount() {
    CVoIPAutoLock lock(&m_lock);
    return m_buffer.Stored();
}

CAudioJitterBufferModule* CAudioJitterBufferModule::Make(int samplesPerFrame, int channels, int capacityFrames) {
    auto* module = new (std::nothrow) CAudioJitterBufferModule;
    if (module && !module->Init(samplesPerFrame, channels, capacityFrames)) {
        module->Destroy();
        return nullptr;
    }
    return module;
}

BOOL IAudioJitterBufferModule::Create(int samplesPerFrame, int channels, int capacityFrames,
                                      IAudioJitterBufferModule*& out) try {
    CAudioJitterBufferModule* module = CAudioJitterBufferModule::Make(samplesPerFrame, channels, capacityFrames);
    // On failure out is left as the caller had it.
    if (!module) return 0;
    out = module;
    return 1;
} VUV_EXPORT_CATCH(FALSE)
