/*
 * Writes H.264 and AAC test streams into an MP4 through the MP4 C API, then reads tracks and
 * samples back for checking. A track must be added before its samples are written, because the
 * write calls use the stream pointer and track id stored then. Both write paths share the cursors
 * m_v and m_a, so single writes and interleaved runs can be mixed.
 */
#include "mp4_recording.h"

#include <cstdlib>

#include "record/mp4/mp4_reader.h"

namespace mp4test {

Recording::Recording(const std::string& path, const std::string& journal, uint32_t flags, uint32_t timeScale)
    : m_ts(timeScale) {
    std::u16string p = U16(path), j = U16(journal);
    // An empty journal path is passed as null, not as an empty string.
    m_h = MP4Create(p.c_str(), journal.empty() ? nullptr : j.c_str(), flags);
    if (m_h) MP4SetTimeScale(m_h, timeScale);
}

Recording::~Recording() { Close(); }

void Recording::AddVideo(const H264Stream& video, int fps) {
    // Only the address is kept, so the stream must outlive every later WriteVideo call.
    m_video = &video;
    m_fps = fps;
    MP4SetVideoProfileLevel(m_h, 0x7F);
    // The SPS starts at its NAL header, so bytes 1 to 3 are profile, compatibility and level. The
    // final 3 is the length size minus one, meaning 4-byte NAL lengths.
    m_videoTrack = MP4AddH264VideoTrack(m_h, m_ts, m_ts / uint32_t(fps), uint16_t(video.width),
                                        uint16_t(video.height), video.sps[1], video.sps[2], video.sps[3], 3);
    MP4AddH264SequenceParameterSet(m_h, m_videoTrack, video.sps.data(), uint16_t(video.sps.size()));
    MP4AddH264PictureParameterSet(m_h, m_videoTrack, video.pps.data(), uint16_t(video.pps.size()));
}

void Recording::AddAudio(const AacStream& audio, int sampleRate, int channels) {
    m_audio = &audio;
    m_rate = sampleRate;
    // An AAC frame holds 1024 samples: at time scale 90000 and 48000 Hz that gives 1920 ticks.
    // Widening first keeps the product from overflowing 32 bits.
    m_audioTrack = MP4AddAudioTrack(m_h, m_ts, uint64_t(m_ts) * 1024 / uint32_t(sampleRate), MP4_MPEG4_AUDIO_TYPE);
    MP4SetAudioProfileLevel(m_h, 2);
    MP4SetTrackESConfiguration(m_h, m_audioTrack, audio.config.data(), uint32_t(audio.config.size()));
    MP4SetTrackIntegerProperty(m_h, m_audioTrack, "mdia.minf.stbl.stsd.mp4a.channels", channels);
}

bool Recording::WriteVideo(size_t i) {
    const AccessUnit& au = m_video->units[i];
    // Subtracting neighbouring absolute times makes the durations add up to the exact end time, so
    // rounding never accumulates.
    uint64_t duration = FrameTime(int64_t(i) + 1, m_fps, m_ts) - FrameTime(int64_t(i), m_fps, m_ts);
    // Units are stored in decode order. With reorderDelay 2, unit 3 with pts 1 gets offset 0.
    uint64_t offset = FrameTime(au.pts + m_video->reorderDelay, m_fps, m_ts) - FrameTime(int64_t(i), m_fps, m_ts);
    m_v = i + 1;
    return MP4WriteSample(m_h, m_videoTrack, au.sample.data(), uint32_t(au.sample.size()), duration, offset, au.idr);
}

bool Recording::WriteAudio(size_t i) {
    const std::vector<uint8_t>& f = m_audio->frames[i];
    m_a = i + 1;
    return MP4WriteSample(m_h, m_audioTrack, f.data(), uint32_t(f.size()), AudioTime(i + 1) - AudioTime(i), 0, true);
}

// The ends are exclusive absolute indexes, not counts. On equal times video goes first.
bool Recording::WriteInterleaved(size_t videoEnd, size_t audioEnd) {
    while (m_v < videoEnd || m_a < audioEnd) {
        bool video = m_a >= audioEnd ||
                     (m_v < videoEnd && FrameTime(int64_t(m_v), m_fps, m_ts) <= AudioTime(m_a));
        if (!(video ? WriteVideo(m_v) : WriteAudio(m_a))) return false;
    }
    return true;
}

void Recording::Close() {
    if (m_h) MP4Close(m_h, 0);
    m_h = nullptr;
}

ReadBack::ReadBack(const std::string& path) {
    std::u16string p = U16(path);
    m_h = MP4Read(p.c_str());
}

ReadBack::~ReadBack() { MP4Close(m_h, 0); }

uint32_t ReadBack::Tracks() const { return MP4GetNumberOfTracks(m_h, nullptr, 0); }
MP4TrackId ReadBack::Track(const char* type) const { return MP4FindTrackId(m_h, 0, type, 0); }
const char* ReadBack::MediaName(MP4TrackId id) const { return MP4GetTrackMediaDataName(m_h, id); }
uint32_t ReadBack::TimeScale(MP4TrackId id) const { return MP4GetTrackTimeScale(m_h, id); }
uint64_t ReadBack::Duration(MP4TrackId id) const { return MP4GetTrackDuration(m_h, id); }
uint32_t ReadBack::Samples(MP4TrackId id) const { return MP4GetTrackNumberOfSamples(m_h, id); }

Sample ReadBack::Read(MP4TrackId id, uint32_t n) const {
    Sample s;
    uint8_t* bytes = nullptr;
    uint32_t size = 0;
    MP4Duration offset = 0;
    if (MP4ReadSample(m_h, id, n, &bytes, &size, &s.start, &s.duration, &offset, &s.sync)) {
        s.bytes.assign(bytes, bytes + size);
        s.offset = int64_t(offset);
    }
    MP4Free(bytes);
    return s;
}

uint64_t ReadBack::Position(MP4TrackId id, uint32_t n) const {
    // The static casts check nothing, so the handle must be a reader's.
    auto* reader = static_cast<vuv::mp4::MP4Reader*>(static_cast<vuv::mp4::MP4Handle*>(m_h));
    const vuv::mp4::ReadTrack* t = reader ? reader->Track(id) : nullptr;
    // Sample numbers start at 1; 0 reports an unknown track or sample.
    return t && n >= 1 && n <= t->positions.size() ? t->positions[n - 1] : 0;
}

std::vector<uint8_t> ReadBack::Config(MP4TrackId id) const {
    uint8_t* config = nullptr;
    uint32_t size = 0;
    std::vector<uint8_t> out;
    if (MP4GetTrackESConfiguration(m_h, id, &config, &size)) out.assign(config, config + size);
    MP4Free(config);
    return out;
}

}  // namespace mp4test
