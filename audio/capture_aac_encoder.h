// The AAC encoder of an audio capture object: a re-blocker that cuts the wave
// mixer's blocks into codec frames (converted to the stream's format when it
// differs from the capture's), the codec with its output buffer, and the
// format block its MP4 tracks are made from.
//
// The owner's callbacks receive the frames and may close or replace the
// encoder while it delivers: the owner calls it through a CCaptureAACFeed.
#pragma once

#include <vector>

#include "VuvAudio.h"
#include "audio/external_source.h"
#include "core/call_feed.h"
#include "encode/aac_encoder.h"

class CCaptureAACEncoder {
public:
    struct Settings {
        UINT inRate, inChannels;    // the mixer's blocks
        UINT outRate, outChannels;  // the AAC stream
        int bitRate, objectType, quality, outputFormat;
        DWORD avgBytesPerSec;  // for the format block
    };
    // Whole codec frames of what is pushed go to frames->OnSourceData, which
    // hands each to Encode. NULL when the codec or memory fails.
    static CCaptureAACEncoder* Open(const Settings& settings, IExternalSourceCallback* frames);
    CCaptureAACEncoder(const CCaptureAACEncoder&) = delete;
    CCaptureAACEncoder& operator=(const CCaptureAACEncoder&) = delete;

    // PCM of the mixer's format.
    void Push(const short* data, int frames) { m_source.Push(data, frames); }
    // A new run: the frames short of a codec frame are dropped.
    void ResetInput() { m_source.SetInputFormat(m_source.InRate(), m_source.InChannels()); }
    // One codec frame of PCM: the byte count of the AAC frame now in
    // Output() (0 while the codec fills its delay, or on an error), and its
    // 90 kHz time.
    int Encode(const short* pcm, int64_t* time);
    // Ends the stream: the frames short of a codec frame are completed with
    // silence and pushed (to OnSourceData), then each frame still in the
    // codec's delay is handed to emit(bytes, time90k) from Output(). The
    // codec is then ready for a new stream. false when it could not be
    // opened again (nothing more is encoded then). Nothing to do when nothing
    // was encoded or pushed since the last end.
    template <class Emit>
    bool Finish(Emit&& emit) {
        m_source.CompleteBlock();
        if (!m_fed) return true;
        m_fed = false;  // first: a callback of the drain that ends the run finds nothing to end
        return m_codec.Drain(m_output, emit) != 0;
    }

    const BYTE* Output() const { return m_output; }
    const WAVEFORMATEX* Format() const { return reinterpret_cast<const WAVEFORMATEX*>(m_format.data()); }
    UINT SamplesPerChannel() const { return m_codec.SamplesPerChannel(); }
    UINT InChannels() const { return m_source.InChannels(); }

    CCaptureAACEncoder* retiredNext = nullptr;  // CCaptureAACFeed's list

private:
    friend void DeleteCaptureAACEncoder(CCaptureAACEncoder* encoder);
    CCaptureAACEncoder() = default;
    ~CCaptureAACEncoder();

    CAACEncoder m_codec;
    CExternalSource m_source;
    BYTE* m_output = nullptr;   // the codec's maximum output
    std::vector<BYTE> m_format;  // WAVEFORMATEX and the decoder configuration
    bool m_fed = false;          // frames encoded since the stream began
};

void DeleteCaptureAACEncoder(CCaptureAACEncoder* encoder);

using CCaptureAACFeed = CCallFeed<CCaptureAACEncoder, DeleteCaptureAACEncoder>;
