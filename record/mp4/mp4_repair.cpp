// Finishing a cut recording in place from its recovery journal.
#include "record/mp4/mp4_repair.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "encode/aac_codec.h"
#include "record/mp4/mp4_bytes.h"
#include "record/mp4/mp4_file.h"
#include "record/mp4/mp4_h264.h"
#include "win/windows.h"

namespace vuv::mp4 {

namespace {

// Rebuilds the index of a recording that was cut off before its movie atom was written. MP4Close2
// loads the journal, which lists the sample sizes in order, then OpenForRepair uses ScanCutFile to
// find where the media data begins. Tracks are recreated from the journal's headers, the sample
// records are replayed against them, and Close finishes the file. One ParseJournal template serves
// journals in memory and on disk through two sources with the same Get. The journal must be parsed
// first, since the tracks have to exist before any sample is replayed.
struct MemorySource {
    const uint8_t* p;
    size_t left;
    // All or nothing: on a shortfall no byte is consumed.
    bool Get(uint8_t* out, size_t n) {
        if (n > left) return false;
        memcpy(out, p, n);
        p += n;
        left -= n;
        return true;
    }
};

// A file read forward through a buffer of 1 MiB.
class FileSource {
public:
    explicit FileSource(int fd) : m_fd(fd), m_buffer(size_t(1) << 20) {}
    // May copy part of the request before it fails. That does no harm here, as ParseJournal stops
    // at the first failed Get and keeps nothing from it.
    bool Get(uint8_t* out, size_t n) {
        while (n > 0) {
            if (m_at == m_end && !Refill()) return false;
            size_t take = std::min(n, m_end - m_at);
            memcpy(out, m_buffer.data() + m_at, take);
            m_at += take;
            out += take;
            n -= take;
        }
        return true;
    }

private:
    // Called with the buffer used up, as it overwrites the contents from the start. End of file
    // and a read error look the same to the caller; an interrupted read is tried again.
    bool Refill() {
        ssize_t got;
        do {
            got = read(m_fd, m_buffer.data(), m_buffer.size());
        } while (got < 0 && errno == EINTR);
        m_at = 0;
        m_end = got > 0 ? size_t(got) : 0;
        return m_end > 0;
    }
    // Borrowed: LoadRecoveryJournal opens and closes it.
    int m_fd;
    std::vector<uint8_t> m_buffer;
    size_t m_at = 0, m_end = 0;
};

// A short read anywhere ends the reading; what was read before stays.
template <class Source>
void ParseJournal(Source& in, RecoveryJournal& j) {
    uint8_t b[11];
    // Reads a 2-byte length and that many bytes. An oversized set is still consumed in full, which
    // keeps the input aligned on the next field; it is then emptied, but parsing goes on. A zero
    // length or a short read ends the whole parse.
    auto readSet = [&](std::vector<uint8_t>& set) {
        if (!in.Get(b, 2)) return false;
        size_t n = GetU16(b);
        if (n == 0) return false;
        set.resize(n);
        if (!in.Get(set.data(), n)) {
            set.clear();
            return false;
        }
        if (n > kMaxJournalParameterSet) set.clear();  // longer than any real set: refused
        return true;
    };
    uint8_t tag;
    if (!in.Get(&tag, 1)) return;
    // The tag is always read one step ahead. The first byte that is neither 'a' nor 'v' ends the
    // headers and is already the kind byte of the first sample record.
    for (;;) {
        if (tag == 'a') {
            if (!in.Get(b, 9)) return;
            j.audioTimeScale = GetU32(b);
            j.audioSampleDuration = GetU32(b + 4);
            j.audioProfileLevel = b[8];
        } else if (tag == 'v') {
            if (!in.Get(b, 10)) return;
            j.width = GetU16(b);
            j.height = GetU16(b + 2);
            j.videoSampleDuration = GetU32(b + 4);
            j.lengthSizeMinusOne = b[8];
            j.videoProfileLevel = b[9];
            // Cleared first, so that a header cut short cannot leave the sets of an earlier one
            // beside its own new dimensions.
            j.sps.clear();
            j.pps.clear();
            if (!readSet(j.sps) || !readSet(j.pps)) return;
        } else {
            break;
        }
        if (!in.Get(&tag, 1)) return;
    }
    // Sample records to the end: a kind byte (low two bits; 3 counts as 0) and a size.
    for (;;) {
        // The kind byte is in tag by now, so 4 bytes of size complete the 5-byte record. Both
        // vectors grow together after that read; a record cut in the middle is dropped and their
        // lengths stay equal.
        if (j.kinds.size() >= kMaxJournalRecords || !in.Get(b, 4)) return;
        uint8_t kind = tag & 3;
        // Keeps kinds within 0 to 2, which MP4Close2 relies on when it indexes perKind: a tag of 7
        // has low bits 3 and is stored as 0.
        j.kinds.push_back(kind == 3 ? 0 : kind);
        j.sizes.push_back(GetU32(b));
        if (!in.Get(&tag, 1)) return;
    }
}

}  // namespace

void ParseRecoveryJournal(const uint8_t* data, size_t size, RecoveryJournal& journal) {
    // A null pointer is read as an empty journal, whatever size says.
    MemorySource in{data, data ? size : 0};
    ParseJournal(in, journal);
}

bool LoadRecoveryJournal(const std::string& path, RecoveryJournal& journal) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    // Just a hint that saves regrowing the vectors: a 5000-byte journal reserves 1000 records. If
    // fstat fails, parsing works the same.
    if (fstat(fd, &st) == 0 && st.st_size > 0) {
        // Nearly every record is a 5-byte sample record.
        size_t records = std::min<size_t>(size_t(st.st_size) / 5, kMaxJournalRecords);
        journal.kinds.reserve(records);
        journal.sizes.reserve(records);
    }
    FileSource in(fd);
    ParseJournal(in, journal);
    close(fd);
    return true;
}

// Walks the top-level atoms up to the first moov or mdat. An mdat whose size is still 0 marks the
// cut recording, and layout is filled in that case alone. For example, a 32-byte ftyp followed by
// an mdat with a 16-byte header gives mdatStart 32 and dataStart 48.
CutState ScanCutFile(const ReadFn& read, uint64_t fileSize, CutLayout& layout) {
    uint64_t pos = 0;
    while (pos + 8 <= fileSize) {
        uint8_t h[16];
        if (!read(pos, h, 8)) return CutState::NotMP4;
        uint64_t size = GetU32(h);
        uint32_t type = GetU32(h + 4);
        uint64_t header = 8;
        if (size == 1) {
            if (pos + 16 > fileSize || !read(pos + 8, h + 8, 8)) return CutState::NotMP4;
            size = GetU64(h + 8);
            header = 16;
        }
        if (type == FourCC("moov")) return CutState::Finished;
        if (type == FourCC("mdat")) {
            if (size != 0) return CutState::Finished;  // the size is written at close
            layout.mdatStart = pos;
            layout.mdat64 = header == 16;
            layout.dataStart = pos + header;
            return CutState::Unfinished;
        }
        // Has to come after the mdat test, because the size of 0 that identifies an unfinished
        // mdat would be rejected here. For other atoms 0 is refused, so pos always advances.
        if (size < header || size > fileSize - pos) return CutState::NotMP4;
        pos += size;
    }
    return CutState::NotMP4;
}

// Leaves timing untouched when it returns false, so the caller can keep its own fallback values.
bool ParseSpsTiming(const uint8_t* sps, size_t size, SpsTiming& timing) {
    SpsInfo info;
    if (!ParseSps(sps, size, info) || !info.frameDuration) return false;
    timing.timeScale = info.timeScale;
    timing.frameDuration = info.frameDuration;
    return true;
}

int AacRateIndexFor(uint32_t timeScale, uint32_t sampleDuration) {
    if (!timeScale || !sampleDuration) return -1;
    double rate = double(timeScale) * 1024.0 / sampleDuration;
    int best = -1;
    double bestGap = 0;
    for (int i = 0; i < 13; ++i) {
        // Truncates as the recorded duration was truncated, so several rates can match on a coarse
        // time scale. With timeScale 100 and sampleDuration 2, both 48000 and 44100 give 2; the
        // implied rate is 100 * 1024 / 2 = 51200, and 48000 is nearer. On a tie the lower index
        // stays.
        if (uint64_t(timeScale) * 1024 / kAacRates[i] != sampleDuration) continue;
        double gap = rate > kAacRates[i] ? rate - kAacRates[i] : kAacRates[i] - rate;
        if (best < 0 || gap < bestGap) {
            best = i;
            bestGap = gap;
        }
    }
    return best;
}

// Takes over an existing file and sets the writer's state to the start of its media data. Nothing
// is written here, and a file that is not a cut recording is closed again.
bool MP4File::OpenForRepair(const std::string& path) {
    m_path = path;
    m_fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    struct stat st;
    if (m_fd < 0 || fstat(m_fd, &st) != 0) return Fail("MP4Close2: cannot open");
    int fd = m_fd;
    CutLayout layout;
    CutState state = ScanCutFile(
        [fd](uint64_t pos, uint8_t* buf, size_t n) { return pread(fd, buf, n, off_t(pos)) == ssize_t(n); },
        uint64_t(st.st_size), layout);
    if (state != CutState::Unfinished) {
        Log(MP4_LOG_ERROR, "MP4Close2: %s: %s", path.c_str(),
            state == CutState::Finished ? "the file is finished already" : "not a cut MP4 recording");
        close(m_fd);
        m_fd = -1;
        return false;
    }
    m_repair = true;
    // The size found at opening, which is how far the recorded data can reach.
    m_limit = uint64_t(st.st_size);
    // The samples are read from the start of the data to its end.
    posix_fadvise(m_fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    m_mdatStart = layout.mdatStart;
    m_mdat64 = layout.mdat64;
    // The flag follows the header form already in the file, since the samples start right behind
    // that header.
    if (m_mdat64) m_flags |= MP4_CREATE_64BIT_DATA;
    m_pos = m_dataEnd = layout.dataStart;
    // Both times are those of the repair; the journal holds no clock time.
    m_creationTime = m_modificationTime = uint64_t(time(nullptr)) + kSecondsFrom1904To1970;
    return true;
}

}  // namespace vuv::mp4

using namespace vuv::mp4;

VUV_EXPORT bool MP4Close2(const WCHAR* mp4Path, const WCHAR* journalPath, uint32_t flags) {
    if (!mp4Path) return false;
    try {
        std::string path = NarrowPath(mp4Path);
        std::string journalName = NarrowPath(journalPath);
        if (path.empty()) return false;
        auto file = std::make_unique<MP4File>();
        auto journal = std::make_unique<RecoveryJournal>();
        // Fails just when the journal can't be opened. One that is empty or cut short goes on with
        // whatever was parsed.
        if (journalName.empty() || !LoadRecoveryJournal(journalName, *journal)) {
            Log(MP4_LOG_ERROR, "MP4Close2: cannot open the journal %s", journalName.c_str());
            return false;
        }
        char line[64];
        snprintf(line, sizeof line, "mp4v2 load info %d \n", int(journal->kinds.size()));
        OutputDebugStringA(line);
        if (!file->OpenForRepair(path)) return false;
        file->SetTimeScale(1000);

        // The recording's time scale: every track of the muxer's file has it, the audio header carries it.
        const RecoveryJournal& j = *journal;
        MP4TrackId audio = MP4_INVALID_TRACK_ID, video = MP4_INVALID_TRACK_ID;
        if (j.audioTimeScale && j.audioSampleDuration) {
            int index = AacRateIndexFor(j.audioTimeScale, j.audioSampleDuration);
            // A recognized rate gives the track exact timing: 21 units at scale 1000 become 1024 /
            // 48000 s, or 21.33 ms. Without a match the journal's own units are used.
            audio = index >= 0 ? file->AddAudioTrack(kAacRates[index], 1024, MP4_MPEG4_AUDIO_TYPE)
                               : file->AddAudioTrack(j.audioTimeScale, j.audioSampleDuration, MP4_MPEG4_AUDIO_TYPE);
            if (MP4Track* t = file->FindTrack(audio)) {
                t->ascRateIndex = index;
                // The chunk fields keep the journal's rounded duration and scale, apart from the
                // track's exact timing.
                t->chunkSampleDuration = j.audioSampleDuration;
                t->chunkTimeScale = j.audioTimeScale;
                // As the recording had it: the sound starts after the encoder's start-up frame.
                if (index >= 0) t->editMediaTime = vuv::faac::kEncoderDelay;
            }
            file->SetAudioProfileLevel(j.audioProfileLevel);
        }
        // The SPS needs 4 bytes because bytes 1 to 3, the profile, constraint flags and level, are
        // passed on below. A set that readSet emptied also rules out the video track.
        if (j.videoSampleDuration && j.width && j.height && j.sps.size() >= 4 && !j.pps.empty()) {
            SpsTiming timing;
            // The video header has no time scale of its own, so the audio header's is used, or
            // 1000 if there is no audio track.
            uint32_t scale = audio ? j.audioTimeScale : 1000, duration = j.videoSampleDuration;
            // The stream's own timing avoids the drift of a truncated duration. At 30 frames per
            // second and scale 1000 a frame counts 33 units, so an hour of 108000 frames would
            // last 3564 s instead of 3600.
            if (ParseSpsTiming(j.sps.data(), j.sps.size(), timing)) {
                scale = timing.timeScale;
                duration = timing.frameDuration;
            }
            video = file->AddH264VideoTrack(scale, duration, j.width, j.height, j.sps[1], j.sps[2], j.sps[3],
                                            j.lengthSizeMinusOne);
            if (MP4Track* t = file->FindTrack(video)) {
                t->chunkSampleDuration = j.videoSampleDuration;
                t->chunkTimeScale = audio ? j.audioTimeScale : 1000;
            }
            file->SetVideoProfileLevel(j.videoProfileLevel);
            // The cast loses nothing: readSet keeps no set longer than 1024 bytes.
            file->AddH264SequenceParameterSet(video, j.sps.data(), uint16_t(j.sps.size()));
            file->AddH264PictureParameterSet(video, j.pps.data(), uint16_t(j.pps.size()));
        }
        size_t perKind[3] = {};
        for (uint8_t kind : j.kinds) ++perKind[kind];
        if (MP4Track* t = file->FindTrack(audio)) t->sizes.reserve(perKind[1]);
        if (MP4Track* t = file->FindTrack(video)) {
            t->sizes.reserve(perKind[2]);
            t->pictureOrder.reserve(perKind[2]);
        }
        // Replays the records in journal order. Each holds just a kind and a size, so no data
        // pointer or real duration can be given, and the offset and sync arguments are the same
        // for all. Records of kind 0, or of a track that was not created, are skipped.
        for (size_t i = 0; i < j.kinds.size(); ++i) {
            MP4TrackId track = j.kinds[i] == 1 ? audio : j.kinds[i] == 2 ? video : MP4_INVALID_TRACK_ID;
            if (track) file->WriteSample(track, nullptr, j.sizes[i], MP4_INVALID_DURATION, 0, true);
        }
        // Frees up to 8388608 records of 5 bytes, 40 MiB, before Close builds its own data. The
        // reference j dangles from here on.
        journal.reset();
        return file->Close(flags);
    } catch (const std::bad_alloc&) {
        Log(MP4_LOG_ERROR, "%s: failed", "MP4Close2");
        return false;
    }
}
