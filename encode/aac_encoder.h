// One AAC codec configured the way every AAC producer of the library needs it:
// MPEG-4 AAC from 16-bit interleaved PCM, one frame per 1024 samples per
// channel, raw or ADTS frames, and the AudioSpecificConfig kept for muxers.
// Users encode one frame per call:
//   faacEncEncode(enc.Handle(), pcm, enc.Channels() * enc.SamplesPerChannel(),
//                 out, enc.MaxOutputBytes(), &time90k)
// where a result of 0 means no frame is out yet.
#pragma once

#include "encode/aac_codec.h"

class CAACEncoder {
public:
    CAACEncoder() = default;
    virtual ~CAACEncoder();
    CAACEncoder(const CAACEncoder&) = delete;
    CAACEncoder& operator=(const CAACEncoder&) = delete;

    // totalBitRate: bit/s for all channels; objectType: FAAC object type (2 =
    // AAC LC); quality: FAAC's quantiser quality; outputFormat: 0 raw, 1 ADTS.
    int Open(UINT sampleRate, int channels, int totalBitRate, int objectType, int quality, int outputFormat);
    void Close();

    // Ends the stream: each frame still held in the codec's delay is encoded
    // into output (MaxOutputBytes) and handed to emit(bytes, time90k); then
    // the codec is opened again with the same settings, for a new stream.
    // 0 when it could not be opened again (it is closed then).
    template <class Emit>
    int Drain(BYTE* output, Emit&& emit) {
        if (!m_handle || !output) return 0;
        for (int i = 0; i < kMaxDrainFrames; ++i) {
            int64_t time = 0;
            const int n = vuv::faac::faacEncEncode(m_handle, nullptr, 0, output, m_maxOutputBytes, &time);
            if (n <= 0) break;
            emit(n, time);
        }
        return Open(m_openSettings.sampleRate, m_openSettings.channels, m_openSettings.totalBitRate,
                    m_openSettings.objectType, m_openSettings.quality, m_openSettings.outputFormat);
    }

    vuv::faac::Handle Handle() const { return m_handle; }
    UINT SamplesPerChannel() const { return m_samplesPerChannel; }
    UINT SampleRate() const { return m_sampleRate; }
    UINT Channels() const { return m_channels; }
    UINT MaxOutputBytes() const { return m_maxOutputBytes; }
    const BYTE* DecoderSpecificInfo() const { return m_config; }
    UINT DecoderSpecificInfoBytes() const { return m_configBytes; }

private:
    enum { kMaxDrainFrames = 8 };  // more than the codec's delay
    struct Settings {
        UINT sampleRate;
        int channels, totalBitRate, objectType, quality, outputFormat;
    };

    vuv::faac::Handle m_handle = nullptr;
    Settings m_openSettings = {};
    UINT m_samplesPerChannel = 0;
    UINT m_sampleRate = 0;
    UINT m_channels = 0;
    UINT m_maxOutputBytes = 0;
    BYTE* m_config = nullptr;  // AudioSpecificConfig (2 bytes for AAC LC)
    UINT m_configBytes = 0;
};
