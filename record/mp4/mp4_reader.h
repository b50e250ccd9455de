// An MP4 file opened for reading: its tracks with their sample tables.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "record/mp4/mp4_file.h"

namespace vuv::mp4 {

struct ReadTrack {
    MP4TrackId id = 0;
    char type[5] = {};   // handler: "vide", "soun", ...
    char entry[5] = {};  // sample entry: "avc1", "mp4a", ...
    uint32_t timeScale = 0;
    uint64_t duration = 0;
    std::vector<uint32_t> sizes, durations;
    std::vector<int32_t> offsets;
    std::vector<uint64_t> positions, starts;
    std::vector<bool> sync;
    std::vector<uint8_t> esConfig;
};

class MP4Reader final : public MP4Handle {
public:
    ~MP4Reader() override;
    bool IsReader() const override { return true; }
    bool Open(const std::string& path);
    const ReadTrack* Track(MP4TrackId id) const;
    const std::vector<ReadTrack>& Tracks() const { return m_tracks; }
    uint32_t TimeScale() const { return m_timeScale; }
    uint64_t Duration() const { return m_duration; }
    bool Inside(uint64_t pos, uint64_t n) const;  // the n bytes at pos lie in the file
    bool ReadAt(uint64_t pos, uint8_t* buf, size_t n) const;

private:
    FILE* m_fp = nullptr;
    uint32_t m_timeScale = 0;
    uint64_t m_duration = 0;
    uint64_t m_fileSize = 0;
    std::vector<ReadTrack> m_tracks;
};

}  // namespace vuv::mp4
