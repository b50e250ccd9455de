// Writing and reading MP4 files the way the muxer does, for the tests.
#pragma once

#include <string>
#include <vector>

#include "VuvMP4.h"
#include "mp4_fixture.h"

namespace mp4test {

// A recording: tracks added as the muxer adds them, samples stamped by its integer clocks.
class Recording {
public:
    Recording(const std::string& path, const std::string& journal, uint32_t flags, uint32_t timeScale);
    ~Recording();
    bool ok() const { return m_h != nullptr; }
    MP4FileHandle handle() const { return m_h; }
    void AddVideo(const H264Stream& video, int fps);
    void AddAudio(const AacStream& audio, int sampleRate, int channels);
    bool WriteVideo(size_t i);
    bool WriteAudio(size_t i);
    // Writes both tracks in time order until videoEnd and audioEnd samples are written.
    bool WriteInterleaved(size_t videoEnd, size_t audioEnd);
    size_t videoWritten() const { return m_v; }
    size_t audioWritten() const { return m_a; }
    void Close();

private:
    uint64_t AudioTime(size_t n) const { return uint64_t(n) * 1024 * m_ts / uint64_t(m_rate); }
    MP4FileHandle m_h = nullptr;
    uint32_t m_ts;
    const H264Stream* m_video = nullptr;
    const AacStream* m_audio = nullptr;
    int m_fps = 0, m_rate = 0;
    MP4TrackId m_videoTrack = 0, m_audioTrack = 0;
    size_t m_v = 0, m_a = 0;
};

struct Sample {
    std::vector<uint8_t> bytes;
    uint64_t start = 0, duration = 0;
    int64_t offset = 0;
    bool sync = false;
};

// A file opened with the library's readers.
class ReadBack {
public:
    explicit ReadBack(const std::string& path);
    ~ReadBack();
    bool ok() const { return m_h != nullptr; }
    uint32_t Tracks() const;
    MP4TrackId Track(const char* type) const;
    const char* MediaName(MP4TrackId id) const;
    uint32_t TimeScale(MP4TrackId id) const;
    uint64_t Duration(MP4TrackId id) const;
    uint32_t Samples(MP4TrackId id) const;
    Sample Read(MP4TrackId id, uint32_t n) const;
    uint64_t Position(MP4TrackId id, uint32_t n) const;
    std::vector<uint8_t> Config(MP4TrackId id) const;

private:
    MP4FileHandle m_h = nullptr;
};

}  // namespace mp4test
