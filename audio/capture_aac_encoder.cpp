/*
 * Sets up an AAC encoder, encodes PCM blocks and works out with which frame a track begins when it
 * joins a running stream. Open starts with the codec, since its frame length sets the re-blocker's
 * block size. Pushed PCM then reaches the owner's callback in codec-sized blocks, which the owner
 * passes to Encode. The pushed and emitted counts describe one stream and restart together in
 * BeginStream.
 */
#include "audio/capture_aac_encoder.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

namespace {

const WORD kWaveFormatAAC = 0xFF;

// Incremented before use, so no stream gets number 0, which CAACTrackStart reserves for a track
// that takes every frame.
std::atomic<ULONGLONG> g_streams{0};

}  // namespace

CCaptureAACEncoder* CCaptureAACEncoder::Open(const Settings& s, IExternalSourceCallback* frames) {
    // The destructor is private, so the pointer needs the friend function as its deleter. It frees
    // the half-built encoder on each early return below.
    std::unique_ptr<CCaptureAACEncoder, void (*)(CCaptureAACEncoder*)> e(new (std::nothrow) CCaptureAACEncoder,
                                                                          DeleteCaptureAACEncoder);
    if (!e || !e->m_codec.Open(s.outRate, int(s.outChannels), s.bitRate, s.objectType, s.quality, s.outputFormat))
        return nullptr;
    if (!e->m_source.SetOutputFormat(s.outRate, s.outChannels, e->m_codec.SamplesPerChannel())) return nullptr;
    e->m_source.SetCallback(frames);
    if (!e->m_source.SetInputFormat(s.inRate, s.inChannels)) return nullptr;
    e->BeginStream();
    e->m_output = static_cast<BYTE*>(malloc(e->m_codec.MaxOutputBytes()));
    if (!e->m_output) return nullptr;

    const UINT configBytes = e->m_codec.DecoderSpecificInfoBytes();
    WAVEFORMATEX format;
    format.wFormatTag = kWaveFormatAAC;
    format.nChannels = WORD(s.outChannels);
    format.nSamplesPerSec = s.outRate;
    format.nAvgBytesPerSec = s.avgBytesPerSec;
    format.nBlockAlign = 1;
    format.wBitsPerSample = 16;
    // cbSize counts only the decoder configuration that follows the structure, not the structure
    // itself.
    format.cbSize = WORD(configBytes);
    try {
        e->m_format.resize(sizeof format + configBytes);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    memcpy(e->m_format.data(), &format, sizeof format);
    if (configBytes) memcpy(e->m_format.data() + sizeof format, e->m_codec.DecoderSpecificInfo(), configBytes);
    return e.release();
}

CCaptureAACEncoder::~CCaptureAACEncoder() { free(m_output); }

void DeleteCaptureAACEncoder(CCaptureAACEncoder* encoder) { delete encoder; }

int CCaptureAACEncoder::Encode(const short* pcm, int64_t* time) {
    if (!m_codec.Handle()) return 0;
    const UINT samples = m_codec.SamplesPerChannel() * m_codec.Channels();
    // Set before the result is known: a call that returns 0 may still have left sound in the
    // codec, which Finish must drain.
    m_fed = true;
    const int n = vuv::faac::faacEncEncode(m_codec.Handle(), pcm, samples, m_output, m_codec.MaxOutputBytes(), time);
    // Counted only when bytes came out, so OutputNumber keeps naming the frame in m_output.
    if (n >= 1) ++m_frames;
    return n;
}

void CCaptureAACEncoder::BeginStream() {
    m_stream = ++g_streams;
    m_pushed = 0;
    m_frames = 0;
}

ULONGLONG CCaptureAACEncoder::FrameShowing(ULONGLONG aheadBytes) const {
    // Frame k decodes to the sound from k frames minus the codec's delay on,
    // which the edit list cuts: shown from its start, k frames in.
    const UINT frame = m_codec.SamplesPerChannel();
    const UINT inRate = m_source.InRate(), outRate = m_source.OutRate(), channels = m_source.InChannels();
    if (!frame || !inRate || !channels) return 0;
    const ULONGLONG ahead = aheadBytes / (2 * channels);
    // Multiplying first keeps the fraction, and 128 bits keep the product from overflowing. At
    // 48000 Hz in and 44100 Hz out, 48000 frames map to 44100; with 1024 samples a frame, (44100 +
    // 512) / 1024 gives frame 43, the nearest.
    const unsigned __int128 at = static_cast<unsigned __int128>(m_pushed + ahead) * outRate / inRate;
    return ULONGLONG((at + frame / 2) / frame);
}
