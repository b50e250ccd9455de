// AAC encoding as modules.
//
// CAACEncoderModule is the push encoder: every block pushed into its sink is
// one whole frame (channels x 1024 samples) and gives at most one AAC frame,
// pushed on to its output sink with a 32-byte _ENCODED_FRAME_INFO.
//
// CAACEncoderModuleEx is the exported module. PCM blocks of any size and rate
// go through a fixed chain that its wave mixer's thread paces:
//   input -> jitter buffer -> wave mixer (one block per tick)
//         -> external source (resampled, re-blocked to 1024 frames)
//         -> CAACEncoderModule -> output sink
#pragma once

#include <atomic>
#include <vector>

#include "VuvAudio.h"
#include "VuvEncode.h"
#include "audio/audio_jitter_buffer_module.h"
#include "audio/external_source_module.h"
#include "core/voip_crit_sec.h"
#include "encode/aac_encoder.h"

class CActiveWaveMixerModule;

class CAACEncoderModule : public CAACEncoder, public IVoIPSink {
public:
    CAACEncoderModule() = default;
    ~CAACEncoderModule() override;

    // Opens the codec (AAC LC, quality 30; outputFormat 0 raw, 1 ADTS) and
    // its output buffer.
    int Open(UINT sampleRate, int channels, int totalBitRate, int outputFormat);
    // Not owned. The owner serialises this with OnData.
    virtual void SetSink(IVoIPSink* sink) { m_sink = sink; }
    // One frame per block; a block shorter than a frame is dropped unencoded.
    void OnData(const void* pcm, UINT bytes, const void* info, UINT infoBytes) override;
    // Ends the stream: the frames still in the codec's delay go to the sink,
    // and the codec is ready for a new stream. Nothing when nothing was
    // encoded since the stream began.
    void EndStream();

    UINT TotalBytes() const { return m_totalBytes.load(std::memory_order_relaxed); }
    UINT BytesPerSecond() const { return m_bytesPerSecond.load(std::memory_order_relaxed); }

private:
    // The AAC frame of n bytes in m_output, to the sink and the statistics.
    void Emit(int n, int64_t time);

    IVoIPSink* m_sink = nullptr;
    BYTE* m_output = nullptr;  // MaxOutputBytes()
    bool m_fed = false;        // frames encoded since the stream began
    // Read by any thread without a lock; written by the encoding thread only.
    std::atomic<UINT> m_totalBytes{0};
    std::atomic<UINT> m_bytesPerSecond{0};
    DWORD m_windowStart = 0;  // GetTickCount of the window's start
    UINT m_windowBytes = 0;
};

class CAACEncoderModuleEx : public IAACEncoderModule, public IVoIPSink {
public:
    CAACEncoderModuleEx() = default;
    // Builds the chain; 0 when any part cannot be made (the caller then
    // destroys the module, which tears down what exists).
    int Init(int inputRate, int outputRate, int channels, int bitRate, int samplesPerBlock, int adtsFlag);

    void Destroy() override;
    DWORD GetFrameSamples() override { return m_frameSamples; }
    int Reserved1() override { return 0; }
    IVoIPSink* GetSink() override { return this; }
    void SetSink(IVoIPSink* sink) override;
    int Reserved2() override { return 0; }
    int Start() override;
    // The thread ends; what the chain still holds (the blocks in the jitter
    // buffer, the frames short of an AAC frame, completed with silence, and
    // the codec's delay) comes out now, on the caller's thread, and ends the
    // stream. A new Start begins a new one.
    void Stop() override;
    const WAVEFORMATEX* GetWaveFormat() override;
    int GetStatistics(DWORD* bytes, DWORD* bytesPerSecond) override;

    // The input: handed unchanged to the jitter buffer.
    void OnData(const void* pcm, UINT bytes, const void* info, UINT infoBytes) override;

protected:
    ~CAACEncoderModuleEx() override;

private:
    CAudioJitterBufferModule* m_jitter = nullptr;  // owned
    CActiveWaveMixerModule* m_mixer = nullptr;     // owned
    CExternalSourceModule m_source;
    CAACEncoderModule m_encoder;
    UINT m_frameSamples = 0;
    std::vector<BYTE> m_waveFormat;  // WAVEFORMATEX, then the AudioSpecificConfig
    CVoIPCritSec m_controlLock;      // Start and Stop
    bool m_running = false;
};
