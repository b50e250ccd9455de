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
    void Push(const short* data, int frames) {
        m_pushed += ULONGLONG(frames > 0 ? frames : 0);
        m_source.Push(data, frames);
    }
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
        if (!m_fed) {
            BeginStream();
            return true;
        }
        m_fed = false;  // first: a callback of the drain that ends the run finds nothing to end
        const bool reopened = m_codec.Drain(m_output, [&](int bytes, int64_t time) {
                                  ++m_frames;
                                  emit(bytes, time);
                              }) != 0;
        BeginStream();
        return reopened;
    }

    // Frames of a stream are numbered from 0, its first (the codec's start-up
    // silence, which a track's edit list leaves out). The stream in which the
    // frame in Output() has number OutputNumber().
    ULONGLONG Stream() const { return m_stream; }
    ULONGLONG OutputNumber() const { return m_frames - 1; }
    // The number of the frame a track starts with so that it shows, after the
    // codec's delay, the sample captured `aheadBytes` of PCM (the mixer's
    // format) after what was pushed so far: the one whose sound begins
    // nearest to it.
    ULONGLONG FrameShowing(ULONGLONG aheadBytes) const;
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
    ULONGLONG m_stream = 0;      // unique among all encoders' streams
    ULONGLONG m_pushed = 0;      // frames of PCM pushed in this stream (the mixer's format)
    ULONGLONG m_frames = 0;      // AAC frames put out in this stream

    void BeginStream();
};

// Where an MP4 track that starts while the stream runs begins: the frames of
// the stream before it hold sound captured before the track's start.
struct CAACTrackStart {
    ULONGLONG stream = 0;  // 0: the track takes every frame
    ULONGLONG first = 0;

    // The track begins with the sound captured `aheadBytes` of PCM after what was pushed into the encoder.
    void Set(const CCaptureAACEncoder* encoder, ULONGLONG aheadBytes) {
        stream = encoder ? encoder->Stream() : 0;
        first = encoder ? encoder->FrameShowing(aheadBytes) : 0;
    }
    // Whether the frame in the encoder's output goes to the track.
    bool Takes(const CCaptureAACEncoder* encoder) const {
        return encoder->Stream() != stream || encoder->OutputNumber() >= first;
    }
};

void DeleteCaptureAACEncoder(CCaptureAACEncoder* encoder);

using CCaptureAACFeed = CCallFeed<CCaptureAACEncoder, DeleteCaptureAACEncoder>;

// The end of a run's AAC stream, under its owner's locks: each frame the codec
// still holds goes to deliver(encoder, bytes, time90k). `current` is the
// owner's encoder, which a callback may close or replace meanwhile; a codec
// that cannot start a new stream goes through release(), unless a callback
// replaced it.
template <class Deliver, class Release>
void FinishAACStream(CCaptureAACFeed& feed, CCaptureAACEncoder* const& current, Deliver&& deliver, Release&& release) {
    CCaptureAACEncoder* encoder = current;
    if (!encoder) return;
    bool ended = true;
    feed.Call(encoder, [&](CCaptureAACEncoder* e) {
        ended = e->Finish([&](int bytes, int64_t time) { deliver(e, bytes, time); });
    });
    if (!ended && current == encoder) release();
}
