// Sample-rate and channel conversion of 16-bit PCM into a ring of frames:
// one libresample state per input channel, mono to stereo by duplication,
// stereo to mono as twice the left sample.
#pragma once

#include "audio/audio_ring_buffer.h"

class CResampler {
public:
    CResampler() = default;
    virtual ~CResampler() { Free(); }
    CResampler(const CResampler&) = delete;
    CResampler& operator=(const CResampler&) = delete;

    // Rates and frame counts must be positive, channels 1 or 2. maxInFrames
    // bounds one conversion pass, maxOutFrames one Read.
    int Init(int inRate, int inChannels, int outRate, int outChannels, int maxInFrames, int maxOutFrames);
    void Free();
    // All frames converted into the ring: 1. No room, or the resampler
    // failed: 0 (what was converted before stays in the ring).
    int Write(const short* data, int frames);
    // `frames` output frames, or 0 and nothing when fewer are buffered.
    int Read(short* out, int frames);

    bool IsInitialized() const { return m_ring.Capacity() > 0; }
    int Buffered() const { return m_ring.Count(); }

private:
    int Convert(const short* in, int* inFrames, short* out, int* outFrames);

    int m_inRate = 0, m_inChannels = 0;
    int m_outRate = 0, m_outChannels = 0;
    CAudioRingBuffer m_ring;  // resampled frames, in the input's channel layout
    void** m_resamplers = nullptr;
    double m_factor = 0;
    float* m_floatIn = nullptr;
    float* m_floatOut = nullptr;
    int m_maxInFrames = 0;
    int m_maxResampled = 0;
};
