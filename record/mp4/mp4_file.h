// The MP4 file object: writes a file (ftyp, free, mdat with the samples in chunks, moov at close),
// keeps the recovery journal of a recording, and finishes a cut recording in place.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "VuvMP4.h"
#include "record/mp4/mp4_h264.h"

namespace vuv::mp4 {

// One sample waiting in a track's current chunk.
struct PendingSample {
    uint32_t size;
    uint32_t duration;
    int32_t renderingOffset;
    bool sync;
};

// A page-aligned byte buffer that only grows; its contents do not survive a growth. The kernel copies file
// pages into it at full speed (a destination off the source's alignment can cost several times as much).
class PageBuffer {
public:
    PageBuffer() = default;
    ~PageBuffer() { free(m_p); }
    PageBuffer(const PageBuffer&) = delete;
    PageBuffer& operator=(const PageBuffer&) = delete;
    uint8_t* Reserve(size_t n) {
        if (n > m_capacity) {
            void* p = nullptr;
            if (posix_memalign(&p, 4096, n) != 0) throw std::bad_alloc();
            free(m_p);
            m_p = static_cast<uint8_t*>(p);
            m_capacity = n;
        }
        return m_p;
    }
    uint8_t* Data() const { return m_p; }

private:
    uint8_t* m_p = nullptr;
    size_t m_capacity = 0;
};

// A track being written: its description and sample tables, and the chunk being filled.
struct MP4Track {
    MP4TrackId id = 0;
    uint32_t handler = 0;      // 'vide' or 'soun'
    uint32_t sampleEntry = 0;  // 'avc1' or 'mp4a'
    uint32_t timeScale = 0;
    uint64_t fixedSampleDuration = 0;

    // A chunk is full when its sample count times chunkSampleDuration reaches chunkTimeScale
    // (the track's fixed duration and time scale unless the repair sets the recording's rule).
    uint64_t chunkSampleDuration = 0;
    uint32_t chunkTimeScale = 0;

    // avc1
    uint16_t width = 0, height = 0;
    uint8_t profile = 0, compatibility = 0, level = 0, lengthSizeMinusOne = 3;
    std::vector<std::vector<uint8_t>> sps, pps;
    SpsInfo spsInfo;  // of the first SPS
    bool spsParsed = false;
    // mp4a
    uint8_t audioType = 0;
    uint16_t channels = 2;
    std::vector<uint8_t> esConfig;
    int ascRateIndex = -1;  // repair: sampling-frequency index for the configuration built from the data
    // Repair: the picture order count of every kept video sample, and what it is counted from.
    std::vector<int32_t> pictureOrder;
    int32_t prevPocMsb = 0, prevPocLsb = 0;

    // Sample tables.
    std::vector<uint32_t> sizes;
    std::vector<std::pair<uint32_t, uint32_t>> stts;  // (count, delta)
    std::vector<std::pair<uint32_t, int32_t>> ctts;   // (count, offset)
    bool anyRenderingOffset = false;
    std::vector<uint32_t> syncSamples;  // 1-based sample numbers
    std::vector<uint64_t> chunkOffsets;
    std::vector<uint32_t> chunkSamples;
    uint64_t totalDuration = 0;
    uint64_t compositionEnd = 0;  // the latest end of a sample in presentation order
    // The media time at which presentation begins (an edit list), 0 for none: the first picture of a
    // reordered stream, or the AAC encoder's delay.
    uint64_t editMediaTime = 0;
    uint64_t totalBytes = 0;
    uint32_t maxSampleSize = 0;
    uint64_t second = 0, secondBytes = 0, maxSecondBytes = 0;  // bytes per second of decode time

    // Current chunk.
    std::vector<PendingSample> pending;
    std::vector<uint8_t> chunkData;
    uint64_t pendingBytes = 0;
    uint64_t pendingDuration = 0;
    bool pendingWithData = false;

    bool IsVideo() const { return handler == 0x76696465; }
    bool ChunkFull() const;
    void Commit(const PendingSample& s);
};

// What an exported handle points at: a file being written or a file being read.
class MP4Handle {
public:
    virtual ~MP4Handle() = default;
    virtual bool IsReader() const = 0;
};

class MP4File final : public MP4Handle {
public:
    MP4File();
    ~MP4File() override;
    bool IsReader() const override { return false; }

    // Creation of a new file; journal may be empty (no journal).
    bool Create(const std::string& path, const std::string& journal, uint32_t flags, bool addFtyp, bool addIods,
                const char* majorBrand, uint32_t minorVersion, char** brands, uint32_t brandCount);
    // Opens a cut recording for its repair: refuses a file that has a moov or a set mdat size.
    bool OpenForRepair(const std::string& path);

    bool SetTimeScale(uint32_t value);
    uint32_t TimeScale() const { return m_timeScale; }
    MP4TrackId AddAudioTrack(uint32_t timeScale, uint64_t sampleDuration, uint8_t audioType);
    MP4TrackId AddH264VideoTrack(uint32_t timeScale, uint64_t sampleDuration, uint16_t width, uint16_t height,
                                 uint8_t profile, uint8_t compatibility, uint8_t level, uint8_t lengthSizeMinusOne);
    void AddH264SequenceParameterSet(MP4TrackId track, const uint8_t* bytes, uint16_t length);
    void AddH264PictureParameterSet(MP4TrackId track, const uint8_t* bytes, uint16_t length);
    void SetVideoProfileLevel(uint8_t v) { m_videoProfileLevel = v; }
    void SetAudioProfileLevel(uint8_t v) { m_audioProfileLevel = v; }
    uint8_t VideoProfileLevel() const { return m_videoProfileLevel; }
    uint8_t AudioProfileLevel() const { return m_audioProfileLevel; }
    bool SetTrackESConfiguration(MP4TrackId track, const uint8_t* config, uint32_t size);
    bool SetTrackIntegerProperty(MP4TrackId track, const char* name, int64_t value);
    // Presentation of the track begins at mediaTime (track units) and runs to its last sample's end.
    bool SetTrackEditMediaTime(MP4TrackId track, uint64_t mediaTime);
    // bytes NULL with numBytes > 0 registers a sample already in the file (repair only).
    bool WriteSample(MP4TrackId track, const uint8_t* bytes, uint32_t numBytes, uint64_t duration,
                     uint64_t renderingOffset, bool isSync);
    // Finishes the file: last chunks, mdat size, moov. False when anything failed.
    bool Close(uint32_t flags);

    MP4Track* FindTrack(MP4TrackId id);

private:
    void JournalByte(uint8_t v);
    void JournalU16(uint16_t v);
    void JournalU32(uint32_t v);
    void AddParameterSet(MP4TrackId track, const uint8_t* bytes, uint16_t length, bool sps);
    MP4Track* NewTrack(uint32_t handler, uint32_t entry, uint32_t timeScale, uint64_t sampleDuration);
    bool WriteChunk(MP4Track& t);
    void CommitRegisteredChunk(MP4Track& t, uint64_t offset);
    bool ReadFully(uint64_t pos, uint8_t* buf, size_t n);
    // Repair: n bytes of the cut file at pos, from what the current chunk's reading brought in or read
    // on their own; null past the file's end.
    const uint8_t* CutBytes(uint64_t pos, size_t n);
    void LoadChunkHeads(const MP4Track& t, uint64_t offset);
    // Repair: the picture order count of a kept video sample at pos, and whether it is an IDR picture.
    bool ProbeVideoSample(MP4Track& t, uint64_t pos, uint32_t size, int32_t& poc);
    // Repair: composition offsets from the pictures' order and an edit that starts at the first picture.
    void DeriveCompositionOffsets(MP4Track& t);
    bool WriteAt(uint64_t pos, const uint8_t* buf, size_t n);
    bool Fail(const char* what);
    std::vector<uint8_t> BuildMoov(bool computeBitRates) const;
    bool AnySample() const;
    // Close the file and the journal; both return ok, or false when closing the file failed.
    bool CloseFile(bool ok);
    bool CloseJournal(bool ok);

    int m_fd = -1;
    std::string m_path;
    FILE* m_journal = nullptr;
    MP4TrackId m_journalVideoTrack = 0;
    MP4TrackId m_journalAudioTrack = 0;

    uint32_t m_flags = 0;
    uint32_t m_timeScale = 1000;
    uint64_t m_creationTime = 0;
    uint64_t m_modificationTime = 0;
    bool m_addIods = true;
    uint8_t m_videoProfileLevel = 0xFF;
    uint8_t m_audioProfileLevel = 0xFF;
    std::vector<std::unique_ptr<MP4Track>> m_tracks;
    MP4TrackId m_nextTrackId = 1;

    uint64_t m_mdatStart = 0;   // position of the mdat header
    bool m_mdat64 = false;      // 64-bit mdat header
    uint64_t m_freeStart = 0;   // position of the 8-byte free atom written before mdat
    uint64_t m_pos = 0;         // where the next chunk goes
    uint64_t m_dataEnd = 0;     // end of the samples kept in the file
    bool m_failed = false;

    // Repair: samples are registered over the bytes of a cut file of m_limit bytes.
    bool m_repair = false;
    uint64_t m_limit = UINT64_MAX;
    bool m_pastEnd = false;
    int m_audioProbes = 0;
    // Repair: the cut file's bytes [start, end) of the chunk being registered, at `at` in m_block.
    struct LoadedRange {
        uint64_t start, end;
        size_t at;
    };
    std::vector<LoadedRange> m_loaded;
    PageBuffer m_block, m_through;
    std::vector<uint8_t> m_scratch;
    uint64_t m_readThrough = 0;  // the file was read through up to here
};

// Log through the library's log (level and callback).
void Log(MP4LogLevel level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// UTF-16 file name to the narrow (ANSI) form; empty for NULL or an unconvertible name.
std::string NarrowPath(const WCHAR* path);

}  // namespace vuv::mp4
