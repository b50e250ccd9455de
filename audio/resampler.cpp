/*
 * Converts 16-bit PCM to another rate and channel count, with a ring between input and output.
 * Write resamples straight into the ring, which holds frames in the input's channel count; Read
 * changes the channel count on the way out. At equal rates no resampler states exist, and a null
 * m_resamplers selects plain copying. Each input channel has its own libresample state, which
 * carries filter history from one Write to the next, so one object serves one continuous stream.
 * Init must succeed first.
 */
#include "audio/resampler.h"

#include <libresample.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

// Scales to 32 bits and keeps the upper 16: 0.5 becomes 1073741824, then 16384. The limits are
// tested before the cast, because converting an out-of-range float to an integer is undefined.
short ToSample(float x) {
    const float y = x * 2147483648.0f;
    if (y >= 2147483647.0f) return 32767;
    if (y < -2147483648.0f) return -32768;
    return short(int32_t(y) >> 16);
}

short Clip(int v) { return short(std::min(std::max(v, -32768), 32767)); }

}  // namespace

int CResampler::Init(int inRate, int inChannels, int outRate, int outChannels, int maxInFrames, int maxOutFrames) {
    Free();
    if (inChannels < 1 || inChannels > 2 || outChannels < 1 || outChannels > 2) return 0;
    // Zero rates or sizes would make every later pass convert nothing for ever.
    if (inRate < 1 || outRate < 1 || maxInFrames < 1 || maxOutFrames < 1) return 0;
    m_factor = double(outRate) / double(inRate);
    // The most one full input pass can yield, plus one for rounding: 8000 frames from 8000 to
    // 16000 Hz give 16001. With blocks of 320 frames the ring then holds 32002.
    const int64_t maxResampled = int64_t(double(maxInFrames) * m_factor) + 1;
    const int64_t capacity = 2 * std::max<int64_t>(maxOutFrames, maxResampled);
    if (maxResampled > 0x3FFFFFFF || capacity > 0x3FFFFFFF) return 0;
    m_maxInFrames = maxInFrames;
    m_maxResampled = int(maxResampled);
    if (inRate != outRate) {
        // Zeroed, so that Free can tell the states that were opened from those that were not when
        // an open fails halfway.
        m_resamplers = static_cast<void**>(calloc(size_t(inChannels), sizeof(void*)));
        m_floatIn = static_cast<float*>(malloc(size_t(maxInFrames) * sizeof(float)));
        m_floatOut = static_cast<float*>(malloc(size_t(m_maxResampled) * sizeof(float)));
        if (!m_resamplers || !m_floatIn || !m_floatOut) {
            Free();
            return 0;
        }
        m_inChannels = inChannels;  // Free closes this many states
        for (int c = 0; c < inChannels; ++c)
            if (!(m_resamplers[c] = resample_open(1, m_factor, m_factor))) {
                Free();
                return 0;
            }
    }
    if (!m_ring.Alloc(int(capacity), inChannels)) {
        Free();
        return 0;
    }
    m_inRate = inRate;
    m_inChannels = inChannels;
    m_outRate = outRate;
    m_outChannels = outChannels;
    return 1;
}

// Works on a half-built object too, which Init relies on when it fails. The channel count is
// cleared only after the states are closed, since it bounds that loop.
void CResampler::Free() {
    m_ring.Free();
    if (m_resamplers) {
        for (int c = 0; c < m_inChannels; ++c)
            if (m_resamplers[c]) resample_close(m_resamplers[c]);
        free(m_resamplers);
        m_resamplers = nullptr;
    }
    free(m_floatIn);
    free(m_floatOut);
    m_floatIn = m_floatOut = nullptr;
    m_inRate = m_inChannels = m_outRate = m_outChannels = 0;
    m_maxInFrames = m_maxResampled = 0;
}

// Converts up to *inFrames frames into room for *outFrames; both counts are
// updated to what was consumed and produced. 0 when the resampler failed.
int CResampler::Convert(const short* in, int* inFrames, short* out, int* outFrames) {
    const int ch = m_inChannels;
    if (!m_resamplers) {
        const int n = std::min(*inFrames, *outFrames);
        memcpy(out, in, size_t(n) * ch * sizeof(short));
        *inFrames = *outFrames = n;
        return 1;
    }
    int offered = std::min(*inFrames, m_maxInFrames);
    int room = std::min(*outFrames, m_maxResampled);
    for (int c = 0; c < ch; ++c) {
        // Picks one channel out of the interleaved input and scales it by 1/32768 to the range -1
        // to 1; ToSample reverses this.
        for (int i = 0; i < offered; ++i) m_floatIn[i] = float(in[size_t(i) * ch + c]) * 3.0517578125e-5f;
        int used = 0;
        // The 0 says that more input may follow, so the library holds back what its filter still
        // needs instead of flushing it.
        const int produced = resample_process(m_resamplers[c], m_factor, m_floatIn, offered, 0, &used,
                                              m_floatOut, room);
        if (produced < 0 || produced > room || used < 0 || used > offered) return 0;
        // Every channel sees the same counts, so every channel after the first
        // must consume and produce what the first did.
        if (c > 0 && (produced != room || used != offered)) return 0;
        for (int i = 0; i < produced; ++i) out[size_t(i) * ch + c] = ToSample(m_floatOut[i]);
        // The first channel's counts become the limits for the next one, which keeps the channels
        // of a frame aligned.
        offered = used;
        room = produced;
    }
    *inFrames = offered;
    *outFrames = room;
    return 1;
}

// Returns 0 when the ring lacks room or the conversion fails; passes completed before that stay in
// the ring and can still be read.
int CResampler::Write(const short* data, int frames) {
    if (!IsInitialized() || frames < 0) return 0;
    if (!m_resamplers) return m_ring.Write(data, frames);
    while (frames > 0) {
        // An upper estimate of the output: 320 frames from 8000 to 16000 Hz need 641.
        const int64_t need = int64_t(frames) * m_outRate / m_inRate + 1;
        if (m_ring.FreeFrames() < need) return 0;
        int consumed = frames;
        // Convert writes one contiguous run, so a pass stops at the ring's physical end and the
        // loop carries on from its start.
        int produced = int(std::min<int64_t>(need, m_ring.Capacity() - m_ring.WriteIndex()));
        if (!Convert(data, &consumed, m_ring.FrameAt(m_ring.WriteIndex()), &produced)) return 0;
        if (consumed == 0 && produced == 0) return 0;  // no progress: refuse rather than spin
        m_ring.Produced(produced);
        data += size_t(consumed) * m_inChannels;
        // One pass may take less than was offered, limited by m_maxInFrames or by the room up to
        // the ring's end.
        frames -= consumed;
    }
    return 1;
}

int CResampler::Read(short* out, int frames) {
    if (!IsInitialized() || frames < 1) return 0;
    if (m_inChannels == m_outChannels) return m_ring.Read(out, frames);
    // All or nothing: with fewer frames buffered than asked for, none are taken and out is left
    // untouched.
    if (m_ring.Count() < frames) return 0;
    int at = m_ring.ReadIndex();
    for (int i = 0; i < frames; ++i) {
        const short* f = m_ring.FrameAt(at);
        if (m_outChannels == 2) {
            out[2 * i] = out[2 * i + 1] = f[0];
        } else {
            out[i] = Clip(2 * int(f[0]));
        }
        // The frames asked for may run over the ring's end, so the index wraps one frame at a
        // time.
        if (++at == m_ring.Capacity()) at = 0;
    }
    // Frees the frames for Write only after the loop has copied them out.
    m_ring.Consumed(frames);
    return 1;
}
