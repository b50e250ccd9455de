// Writing MP4 files: the file object, its tracks and chunks, the recovery journal and the final index.
#include "record/mp4/mp4_file.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "record/mp4/mp4_bytes.h"
#include "record/mp4/mp4_h264.h"

namespace vuv::mp4 {

namespace {

constexpr uint32_t kVide = FourCC("vide");
constexpr uint32_t kSoun = FourCC("soun");
constexpr uint32_t kAvc1 = FourCC("avc1");
constexpr uint32_t kMp4a = FourCC("mp4a");

uint64_t Now1904() { return uint64_t(time(nullptr)) + kSecondsFrom1904To1970; }

uint64_t Rescale(uint64_t v, uint32_t to, uint32_t from) {
    if (from == 0) return 0;
    unsigned __int128 r = (unsigned __int128)v * to / from;
    return r > UINT64_MAX ? UINT64_MAX : uint64_t(r);
}

void Matrix(AtomWriter& w) {
    const uint32_t m[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};
    for (uint32_t v : m) w.U32(v);
}

// The first syntactic element of a raw AAC frame after its fill elements: 0 (SCE), 1 (CPE), or -1.
int FirstAacChannelElement(const uint8_t* b, size_t n) {
    size_t bit = 0;
    auto bits = [&](int count) {
        uint32_t v = 0;
        for (int i = 0; i < count; ++i, ++bit) v = v << 1 | ((bit < n * 8) ? (b[bit >> 3] >> (7 - (bit & 7))) & 1 : 0);
        return v;
    };
    while (bit + 3 <= n * 8) {
        uint32_t id = bits(3);
        if (id <= 1) return int(id);
        if (id != 6) return -1;  // FIL: a 4-bit count (15 escapes to 8 more bits), then count bytes
        uint32_t count = bits(4);
        if (count == 15) count += bits(8) - 1;
        bit += 8 * size_t(count);
    }
    return -1;
}

}  // namespace

bool MP4Track::ChunkFull() const {
    if (pending.empty()) return false;
    if (chunkSampleDuration > 0 && chunkTimeScale > 0)
        return (unsigned __int128)pending.size() * chunkSampleDuration >= chunkTimeScale;
    return pendingDuration >= timeScale;
}

void MP4Track::Commit(const PendingSample& s) {
    sizes.push_back(s.size);
    if (!stts.empty() && stts.back().second == s.duration)
        ++stts.back().first;
    else
        stts.emplace_back(1, s.duration);
    if (!ctts.empty() && ctts.back().second == s.renderingOffset)
        ++ctts.back().first;
    else
        ctts.emplace_back(1, s.renderingOffset);
    if (s.renderingOffset != 0) anyRenderingOffset = true;
    if (s.sync) syncSamples.push_back(uint32_t(sizes.size()));
    uint64_t at = timeScale ? totalDuration / timeScale : 0;
    if (at != second) {
        second = at;
        secondBytes = 0;
    }
    secondBytes += s.size;
    maxSecondBytes = std::max(maxSecondBytes, secondBytes);
    compositionEnd = std::max<uint64_t>(compositionEnd, uint64_t(int64_t(totalDuration) + s.renderingOffset) + s.duration);
    totalDuration += s.duration;
    totalBytes += s.size;
    maxSampleSize = std::max(maxSampleSize, s.size);
}

MP4File::MP4File() = default;

MP4File::~MP4File() {
    if (m_journal) fclose(m_journal);
    if (m_fd >= 0) close(m_fd);
}

bool MP4File::Fail(const char* what) {
    Log(MP4_LOG_ERROR, "%s: %s: %s", what, m_path.c_str(), errno ? strerror(errno) : "failed");
    m_failed = true;
    return false;
}

bool MP4File::Create(const std::string& path, const std::string& journal, uint32_t flags, bool addFtyp,
                     bool addIods, const char* majorBrand, uint32_t minorVersion, char** brands,
                     uint32_t brandCount) {
    m_path = path;
    m_flags = flags;
    m_addIods = addIods;
    m_creationTime = m_modificationTime = Now1904();
    m_fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (m_fd < 0) return Fail("MP4Create: cannot create");

    AtomWriter w;
    if (addFtyp) {
        size_t at = w.Begin(FourCC("ftyp"));
        auto brand = [&](const char* b) {
            char four[4] = {' ', ' ', ' ', ' '};
            for (int i = 0; i < 4 && b[i]; ++i) four[i] = b[i];
            w.Bytes(four, 4);
        };
        brand(majorBrand ? majorBrand : "mp42");
        w.U32(majorBrand ? minorVersion : 0);
        if (majorBrand && brands) {
            for (uint32_t i = 0; i < brandCount; ++i)
                if (brands[i]) brand(brands[i]);
        } else {
            brand("mp42");
            brand("isom");
        }
        w.End(at);
    }
    m_freeStart = w.Data().size();
    w.End(w.Begin(FourCC("free")));
    m_mdatStart = w.Data().size();
    m_mdat64 = (flags & MP4_CREATE_64BIT_DATA) != 0;
    if (m_mdat64) {
        w.U32(1);
        w.U32(FourCC("mdat"));
        w.U64(0);
    } else {
        w.U32(0);
        w.U32(FourCC("mdat"));
    }
    m_pos = m_dataEnd = w.Data().size();
    if (!WriteAt(0, w.Data().data(), w.Data().size())) return Fail("MP4Create: cannot write");

    // The journal is opened last; a journal that cannot be opened leaves the file without one.
    if (!journal.empty()) m_journal = fopen(journal.c_str(), "wb");
    return true;
}

bool MP4File::SetTimeScale(uint32_t value) {
    if (value == 0) {
        Log(MP4_LOG_ERROR, "MP4SetTimeScale: time scale 0");
        return false;
    }
    m_timeScale = value;
    return true;
}

MP4Track* MP4File::FindTrack(MP4TrackId id) {
    for (auto& t : m_tracks)
        if (t->id == id) return t.get();
    return nullptr;
}

MP4Track* MP4File::NewTrack(uint32_t handler, uint32_t entry, uint32_t timeScale, uint64_t sampleDuration) {
    if (m_fd < 0 || timeScale == 0) {
        Log(MP4_LOG_ERROR, "add track: %s", m_fd >= 0 ? "time scale 0" : "file not open for writing");
        return nullptr;
    }
    auto t = std::make_unique<MP4Track>();
    t->id = m_nextTrackId++;
    t->handler = handler;
    t->sampleEntry = entry;
    t->timeScale = timeScale;
    t->fixedSampleDuration = sampleDuration;
    if (sampleDuration != MP4_INVALID_DURATION) t->chunkSampleDuration = sampleDuration;
    t->chunkTimeScale = timeScale;
    m_tracks.push_back(std::move(t));
    return m_tracks.back().get();
}

void MP4File::JournalByte(uint8_t v) {
    if (m_journal) fwrite(&v, 1, 1, m_journal);
}
void MP4File::JournalU16(uint16_t v) {
    uint8_t b[2] = {uint8_t(v >> 8), uint8_t(v)};
    if (m_journal) fwrite(b, 1, 2, m_journal);
}
void MP4File::JournalU32(uint32_t v) {
    uint8_t b[4];
    PutU32(b, v);
    if (m_journal) fwrite(b, 1, 4, m_journal);
}

MP4TrackId MP4File::AddAudioTrack(uint32_t timeScale, uint64_t sampleDuration, uint8_t audioType) {
    MP4Track* t = NewTrack(kSoun, kMp4a, timeScale, sampleDuration);
    if (!t) return MP4_INVALID_TRACK_ID;
    t->audioType = audioType;
    JournalByte('a');
    JournalU32(timeScale);
    JournalU32(uint32_t(sampleDuration));
    JournalByte(0x02);
    m_journalAudioTrack = t->id;
    return t->id;
}

MP4TrackId MP4File::AddH264VideoTrack(uint32_t timeScale, uint64_t sampleDuration, uint16_t width, uint16_t height,
                                      uint8_t profile, uint8_t compatibility, uint8_t level,
                                      uint8_t lengthSizeMinusOne) {
    MP4Track* t = NewTrack(kVide, kAvc1, timeScale, sampleDuration);
    if (!t) return MP4_INVALID_TRACK_ID;
    t->width = width;
    t->height = height;
    t->profile = profile;
    t->compatibility = compatibility;
    t->level = level;
    t->lengthSizeMinusOne = lengthSizeMinusOne & 3;
    JournalByte('v');
    JournalU16(width);
    JournalU16(height);
    JournalU32(uint32_t(sampleDuration));
    JournalByte(0x03);
    JournalByte(0x7F);
    m_journalVideoTrack = t->id;
    return t->id;
}

void MP4File::AddParameterSet(MP4TrackId track, const uint8_t* bytes, uint16_t length, bool sps) {
    if (bytes && length) {
        JournalU16(length);
        if (m_journal) fwrite(bytes, 1, length, m_journal);
    }
    MP4Track* t = FindTrack(track);
    if (!t || t->sampleEntry != kAvc1 || !bytes || !length) {
        Log(MP4_LOG_ERROR, "add parameter set: no H.264 track %u or no bytes", track);
        return;
    }
    auto& list = sps ? t->sps : t->pps;
    if (sps && list.empty()) t->spsParsed = ParseSps(bytes, length, t->spsInfo);
    std::vector<uint8_t> set(bytes, bytes + length);
    if (std::find(list.begin(), list.end(), set) == list.end() && list.size() < (sps ? 31u : 255u))
        list.push_back(std::move(set));
}

void MP4File::AddH264SequenceParameterSet(MP4TrackId track, const uint8_t* bytes, uint16_t length) {
    AddParameterSet(track, bytes, length, true);
}

void MP4File::AddH264PictureParameterSet(MP4TrackId track, const uint8_t* bytes, uint16_t length) {
    AddParameterSet(track, bytes, length, false);
}

bool MP4File::SetTrackESConfiguration(MP4TrackId track, const uint8_t* config, uint32_t size) {
    MP4Track* t = FindTrack(track);
    if (!t || t->sampleEntry != kMp4a || (!config && size) || size > 0xFFFF) {
        Log(MP4_LOG_ERROR, "MP4SetTrackESConfiguration: no audio track %u or bad configuration", track);
        return false;
    }
    t->esConfig.assign(config, config + size);
    return true;
}

bool MP4File::SetTrackIntegerProperty(MP4TrackId track, const char* name, int64_t value) {
    MP4Track* t = FindTrack(track);
    if (t && name && t->sampleEntry == kMp4a && strcmp(name, "mdia.minf.stbl.stsd.mp4a.channels") == 0 &&
        value >= 0 && value <= 0xFFFF) {
        t->channels = uint16_t(value);
        return true;
    }
    Log(MP4_LOG_ERROR, "MP4SetTrackIntegerProperty: no property %s on track %u", name ? name : "(null)", track);
    return false;
}

bool MP4File::SetTrackEditMediaTime(MP4TrackId track, uint64_t mediaTime) {
    MP4Track* t = FindTrack(track);
    if (!t) {
        Log(MP4_LOG_ERROR, "set edit: no track %u", track);
        return false;
    }
    t->editMediaTime = mediaTime;
    return true;
}

bool MP4File::WriteSample(MP4TrackId track, const uint8_t* bytes, uint32_t numBytes, uint64_t duration,
                          uint64_t renderingOffset, bool isSync) {
    MP4Track* t = FindTrack(track);
    if (!t || m_failed || (!bytes && numBytes && !m_repair) || (m_repair && bytes)) {
        Log(MP4_LOG_ERROR, "MP4WriteSample: track %u: %s", track,
            !t ? "no such track" : m_failed ? "file failed" : "no sample bytes");
        return false;
    }
    if (duration == MP4_INVALID_DURATION) duration = t->fixedSampleDuration;
    if (duration > UINT32_MAX) {
        Log(MP4_LOG_ERROR, "MP4WriteSample: track %u: no sample duration", track);
        return false;
    }
    // A written file's samples carry their bytes; a repaired file's samples are only registered.
    t->pending.push_back({numBytes, uint32_t(duration), int32_t(renderingOffset), isSync});
    t->pendingWithData = !m_repair;
    t->pendingBytes += numBytes;
    t->pendingDuration += duration;
    if (bytes) t->chunkData.insert(t->chunkData.end(), bytes, bytes + numBytes);
    if (!m_repair) m_modificationTime = Now1904();  // a repair keeps the time it was made

    JournalByte(track == m_journalAudioTrack ? 1 : track == m_journalVideoTrack ? 2 : 0);
    JournalU32(numBytes);
    if (!t->ChunkFull()) return true;
    // The journal is flushed before a chunk's bytes go out, so it lists every chunk that reaches the disk.
    if (m_journal) fflush(m_journal);
    return WriteChunk(*t);
}

bool MP4File::WriteAt(uint64_t pos, const uint8_t* buf, size_t n) {
    while (n > 0) {
        ssize_t done = pwrite(m_fd, buf, n, off_t(pos));
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) return false;
        buf += done;
        pos += uint64_t(done);
        n -= size_t(done);
    }
    return true;
}

bool MP4File::ReadFully(uint64_t pos, uint8_t* buf, size_t n) {
    while (n > 0) {
        ssize_t got = pread(m_fd, buf, n, off_t(pos));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        buf += got;
        pos += uint64_t(got);
        n -= size_t(got);
    }
    return true;
}

const uint8_t* MP4File::CutBytes(uint64_t pos, size_t n) {
    if (pos + n > m_limit) return nullptr;
    for (const LoadedRange& r : m_loaded)
        if (pos >= r.start && pos + n <= r.end) return m_block.Data() + r.at + (pos - r.start);
    // Bytes the chunk's reading did not foresee (a NAL unit further into a sample, an audio frame).
    m_scratch.resize(n);
    return ReadFully(pos, m_scratch.data(), n) ? m_scratch.data() : nullptr;
}

// Reads what the probes of a video chunk look at, the first bytes of every sample, in as few requests as
// the gaps between them allow: small samples are read through, the inside of large ones is skipped.
void MP4File::LoadChunkHeads(const MP4Track& t, uint64_t offset) {
    constexpr uint64_t kHead = 96, kGap = 32 * 1024, kMostPerRead = 8u << 20;
    m_loaded.clear();
    size_t used = 0;
    uint64_t pos = offset;
    for (const PendingSample& s : t.pending) {
        if (pos + s.size > m_limit) break;
        const uint64_t end = pos + std::min<uint64_t>(s.size, kHead);
        if (!m_loaded.empty() && pos - m_loaded.back().end < kGap &&
            end - m_loaded.back().start <= kMostPerRead) {
            m_loaded.back().end = end;
        } else {
            // Each range lies in the buffer at its file position's place within a page.
            if (!m_loaded.empty()) used = m_loaded.back().at + size_t(m_loaded.back().end - m_loaded.back().start);
            m_loaded.push_back({pos, end, ((used + 4095) & ~size_t(4095)) + size_t(pos & 4095)});
        }
        pos += s.size;
    }
    if (m_loaded.empty()) return;
    uint8_t* block = m_block.Reserve(m_loaded.back().at + size_t(m_loaded.back().end - m_loaded.back().start));
    for (size_t i = 0; i < m_loaded.size(); ++i) {
        const LoadedRange& r = m_loaded[i];
        const size_t n = size_t(r.end - r.start);
        // A file in the page cache gives the ranges alone. Where it is not, the disk reads the file
        // through in large blocks, as one sequential read would, and the ranges come from the cache.
        iovec io{block + r.at, n};
        if (r.start >= m_readThrough && preadv2(m_fd, &io, 1, off_t(r.start), RWF_NOWAIT) == ssize_t(n)) continue;
        while (r.end > m_readThrough) {
            constexpr size_t kThrough = size_t(4) << 20;
            const uint64_t from = std::max(m_readThrough, r.start & ~uint64_t(4095));
            const size_t want = size_t(std::min<uint64_t>(kThrough, m_limit - from));
            if (want == 0 || !ReadFully(from, m_through.Reserve(kThrough), want)) break;
            m_readThrough = from + want;
        }
        if (!ReadFully(r.start, block + r.at, n)) {
            m_loaded.resize(i);  // what did not come in is read on demand (and fails there)
            break;
        }
    }
}

bool MP4File::WriteChunk(MP4Track& t) {
    if (t.pending.empty()) return true;
    bool ok = true;
    if (!t.pendingWithData) {
        CommitRegisteredChunk(t, m_pos);
    } else if (!WriteAt(m_pos, t.chunkData.data(), t.chunkData.size())) {
        ok = Fail("MP4WriteSample: cannot write chunk");
    } else {
        t.chunkOffsets.push_back(m_pos);
        t.chunkSamples.push_back(uint32_t(t.pending.size()));
        for (const PendingSample& s : t.pending) t.Commit(s);
        m_pos += t.chunkData.size();
        m_dataEnd = m_pos;
    }
    t.pending.clear();
    t.chunkData.clear();
    t.pendingBytes = t.pendingDuration = 0;
    return ok;
}

// A chunk of samples already in a cut file: every sample whose bytes lie inside the file is kept, the
// rest (the recording's tail that never reached the disk) is left out. Sync flags and the picture order
// of video samples and a missing audio configuration come from the bytes themselves.
void MP4File::CommitRegisteredChunk(MP4Track& t, uint64_t offset) {
    uint32_t kept = 0;
    uint64_t pos = offset;
    if (t.IsVideo()) LoadChunkHeads(t, offset);
    for (PendingSample s : t.pending) {
        if (m_pastEnd || pos + s.size > m_limit) {
            m_pastEnd = true;
            break;
        }
        if (t.IsVideo()) {
            int32_t poc = 0;
            s.sync = ProbeVideoSample(t, pos, s.size, poc);
            t.pictureOrder.push_back(poc);
        } else if (m_audioProbes < 8 && t.esConfig.empty() && t.ascRateIndex >= 0 && s.size > 0) {
            // A raw AAC frame's first element after any fill is SCE for mono, CPE for stereo.
            ++m_audioProbes;
            size_t n = std::min<size_t>(64, s.size);
            const uint8_t* b = CutBytes(pos, n);
            int element = b ? FirstAacChannelElement(b, n) : -1;
            if (element >= 0) {
                m_audioProbes = 8;
                uint8_t ch = element == 0 ? 1 : 2;
                uint8_t asc[2] = {uint8_t(0x10 | t.ascRateIndex >> 1), uint8_t((t.ascRateIndex & 1) << 7 | ch << 3)};
                t.esConfig.assign(asc, asc + 2);
                t.channels = ch;
            }
        }
        t.Commit(s);
        pos += s.size;
        ++kept;
        m_dataEnd = pos;
    }
    if (kept) {
        t.chunkOffsets.push_back(offset);
        t.chunkSamples.push_back(kept);
    }
    m_pos = offset + t.pendingBytes;
}

// Walks the sample's length-prefixed NAL units to its first slice: an IDR slice makes it a sync sample,
// and its header gives the picture order count (type 0; for the other types decode order is the order).
bool MP4File::ProbeVideoSample(MP4Track& t, uint64_t pos, uint32_t size, int32_t& poc) {
    poc = int32_t(t.pictureOrder.size()) * 2;
    const uint64_t end = pos + size;
    for (int i = 0; i < 16 && pos + 5 <= end; ++i) {
        const uint8_t* h = CutBytes(pos, 4);
        if (!h) return false;
        const uint64_t len = GetU32(h);
        if (len == 0 || pos + 4 + len > end) return false;
        const size_t n = size_t(std::min<uint64_t>(len, 64));
        const uint8_t* nal = CutBytes(pos + 4, n);
        if (!nal) return false;
        const uint8_t type = nal[0] & 0x1F;
        if (type == 1 || type == 5) {
            SliceInfo slice;
            if (!t.spsParsed || t.spsInfo.pocType != 0 || !ParseSliceHeader(nal, n, t.spsInfo, slice))
                return type == 5;
            // Picture order count of type 0: the least significant bits from the slice, the rest carried
            // from the previous reference picture (an IDR picture starts again at 0).
            const int32_t max = int32_t(1) << t.spsInfo.log2MaxPocLsb;
            if (slice.idr) t.prevPocMsb = t.prevPocLsb = 0;
            const int32_t lsb = int32_t(slice.pocLsb);
            int32_t msb = t.prevPocMsb;
            if (lsb < t.prevPocLsb && t.prevPocLsb - lsb >= max / 2)
                msb += max;
            else if (lsb > t.prevPocLsb && lsb - t.prevPocLsb > max / 2)
                msb -= max;
            if (slice.reference) {
                t.prevPocMsb = msb;
                t.prevPocLsb = lsb;
            }
            poc = msb + lsb;
            return slice.idr;
        }
        if (type != 6 && type != 7 && type != 8 && type != 9) return false;
        pos += 4 + len;
    }
    return false;
}

// Pictures between two IDR pictures are shown in the order of their picture order counts: each sample's
// composition offset moves it from its decode place to its presentation place, all shifted by the
// largest reordering delay so that none is negative; the edit then starts at the first picture.
void MP4File::DeriveCompositionOffsets(MP4Track& t) {
    const size_t n = t.pictureOrder.size();
    if (n == 0 || n != t.sizes.size() || !t.fixedSampleDuration || t.fixedSampleDuration > INT32_MAX) return;
    std::vector<size_t> shownAt(n);
    std::vector<size_t> order;
    size_t syncAt = 0;
    auto sequenceEnd = [&](size_t from) {
        while (syncAt < t.syncSamples.size() && t.syncSamples[syncAt] - 1 <= from) ++syncAt;
        return syncAt < t.syncSamples.size() ? size_t(t.syncSamples[syncAt] - 1) : n;
    };
    for (size_t first = 0; first < n;) {
        const size_t last = sequenceEnd(first);
        order.resize(last - first);
        for (size_t i = 0; i < order.size(); ++i) order[i] = first + i;
        std::stable_sort(order.begin(), order.end(),
                         [&](size_t a, size_t b) { return t.pictureOrder[a] < t.pictureOrder[b]; });
        for (size_t k = 0; k < order.size(); ++k) shownAt[order[k]] = first + k;
        first = last;
    }
    int64_t delay = 0;
    for (size_t i = 0; i < n; ++i) delay = std::max<int64_t>(delay, int64_t(i) - int64_t(shownAt[i]));
    if (delay == 0) {
        bool reordered = false;
        for (size_t i = 0; i < n && !reordered; ++i) reordered = shownAt[i] != i;
        if (!reordered) return;
    }
    const int64_t d = int64_t(t.fixedSampleDuration);
    // Orders that would move a picture further than an offset can say come from a stream the repair does
    // not understand: its pictures keep their decode order.
    for (size_t i = 0; i < n; ++i)
        if ((int64_t(shownAt[i]) - int64_t(i) + delay) * d > INT32_MAX) return;
    t.ctts.clear();
    t.compositionEnd = 0;
    uint64_t dts = 0;
    size_t sample = 0;
    for (const auto& run : t.stts) {
        for (uint32_t k = 0; k < run.first; ++k, ++sample) {
            const int32_t offset = int32_t((int64_t(shownAt[sample]) - int64_t(sample) + delay) * d);
            if (!t.ctts.empty() && t.ctts.back().second == offset)
                ++t.ctts.back().first;
            else
                t.ctts.emplace_back(1, offset);
            t.compositionEnd = std::max<uint64_t>(t.compositionEnd, dts + uint64_t(offset) + run.second);
            dts += run.second;
        }
    }
    t.anyRenderingOffset = true;
    if (delay > 0) t.editMediaTime = uint64_t(delay * d);
}

std::vector<uint8_t> MP4File::BuildMoov(bool computeBitRates) const {
    const bool time64 = (m_flags & MP4_CREATE_64BIT_TIME) != 0;
    // A track with an edit is presented from its media time to its last sample's end.
    auto presented = [&](const MP4Track& t) {
        uint64_t d = t.editMediaTime ? t.compositionEnd - std::min(t.compositionEnd, t.editMediaTime) : t.totalDuration;
        return Rescale(d, m_timeScale, t.timeScale);
    };
    uint64_t movieDuration = 0;
    for (auto& t : m_tracks) movieDuration = std::max(movieDuration, presented(*t));
    auto times = [&](AtomWriter& w, bool v1, uint32_t scale, uint64_t duration) {
        if (v1) {
            w.U64(m_creationTime);
            w.U64(m_modificationTime);
            w.U32(scale);
            w.U64(duration);
        } else {
            w.U32(uint32_t(m_creationTime));
            w.U32(uint32_t(m_modificationTime));
            w.U32(scale);
            w.U32(uint32_t(duration));
        }
    };

    AtomWriter w;
    size_t tables = 4096;
    for (auto& t : m_tracks)
        tables += 4 * t->sizes.size() + 8 * (t->stts.size() + t->ctts.size() + t->chunkOffsets.size()) +
                  4 * t->syncSamples.size() + 12 * t->chunkSamples.size();
    w.Data().reserve(tables);
    size_t moov = w.Begin(FourCC("moov"));
    bool v1 = time64 || movieDuration > UINT32_MAX;
    size_t mvhd = w.BeginFull(FourCC("mvhd"), v1, 0);
    times(w, v1, m_timeScale, movieDuration);
    w.U32(0x00010000);
    w.U16(0x0100);
    w.Zeros(10);
    Matrix(w);
    w.Zeros(24);
    w.U32(m_nextTrackId);
    w.End(mvhd);

    if (m_addIods) {
        size_t iods = w.BeginFull(FourCC("iods"), 0, 0);
        size_t od = w.BeginDescriptor(0x10);
        w.U16(0x004F);  // object descriptor 1, no URL, no inline profiles
        w.U8(0xFF);     // OD profile
        w.U8(0xFF);     // scene profile
        w.U8(m_audioProfileLevel);
        w.U8(m_videoProfileLevel);
        w.U8(0xFF);  // graphics profile
        for (auto& t : m_tracks) {
            size_t inc = w.BeginDescriptor(0x0E);
            w.U32(t->id);
            w.EndDescriptor(inc);
        }
        w.EndDescriptor(od);
        w.End(iods);
    }

    for (auto& tp : m_tracks) {
        const MP4Track& t = *tp;
        const bool video = t.IsVideo();
        uint64_t trackDuration = presented(t);
        size_t trak = w.Begin(FourCC("trak"));
        bool tv1 = time64 || trackDuration > UINT32_MAX;
        size_t tkhd = w.BeginFull(FourCC("tkhd"), tv1, 0x000003);
        if (tv1) {
            w.U64(m_creationTime);
            w.U64(m_modificationTime);
            w.U32(t.id);
            w.U32(0);
            w.U64(trackDuration);
        } else {
            w.U32(uint32_t(m_creationTime));
            w.U32(uint32_t(m_modificationTime));
            w.U32(t.id);
            w.U32(0);
            w.U32(uint32_t(trackDuration));
        }
        w.Zeros(8);
        w.U16(0);                     // layer
        w.U16(0);                     // alternate group
        w.U16(video ? 0 : 0x0100);    // volume
        w.U16(0);
        Matrix(w);
        w.U32(video ? uint32_t(t.width) << 16 : 0);
        w.U32(video ? uint32_t(t.height) << 16 : 0);
        w.End(tkhd);

        if (t.editMediaTime) {
            size_t edts = w.Begin(FourCC("edts"));
            bool ev1 = tv1 || t.editMediaTime > INT32_MAX;
            size_t elst = w.BeginFull(FourCC("elst"), ev1, 0);
            w.U32(1);
            if (ev1) {
                w.U64(trackDuration);
                w.U64(t.editMediaTime);
            } else {
                w.U32(uint32_t(trackDuration));
                w.U32(uint32_t(t.editMediaTime));
            }
            w.U32(0x00010000);  // rate 1.0
            w.End(elst);
            w.End(edts);
        }

        size_t mdia = w.Begin(FourCC("mdia"));
        bool mv1 = time64 || t.totalDuration > UINT32_MAX;
        size_t mdhd = w.BeginFull(FourCC("mdhd"), mv1, 0);
        times(w, mv1, t.timeScale, t.totalDuration);
        w.U16(0x55C4);  // "und"
        w.U16(0);
        w.End(mdhd);
        size_t hdlr = w.BeginFull(FourCC("hdlr"), 0, 0);
        w.U32(0);
        w.U32(t.handler);
        w.Zeros(12);
        const char* name = video ? "VideoHandler" : "SoundHandler";
        w.Bytes(name, strlen(name) + 1);
        w.End(hdlr);

        size_t minf = w.Begin(FourCC("minf"));
        if (video) {
            size_t vmhd = w.BeginFull(FourCC("vmhd"), 0, 1);
            w.Zeros(8);
            w.End(vmhd);
        } else {
            size_t smhd = w.BeginFull(FourCC("smhd"), 0, 0);
            w.Zeros(4);
            w.End(smhd);
        }
        size_t dinf = w.Begin(FourCC("dinf"));
        size_t dref = w.BeginFull(FourCC("dref"), 0, 0);
        w.U32(1);
        w.End(w.BeginFull(FourCC("url "), 0, 1));
        w.End(dref);
        w.End(dinf);

        size_t stbl = w.Begin(FourCC("stbl"));
        size_t stsd = w.BeginFull(FourCC("stsd"), 0, 0);
        w.U32(1);
        size_t entry = w.Begin(t.sampleEntry);
        w.Zeros(6);
        w.U16(1);  // data reference index
        if (video) {
            w.Zeros(16);
            w.U16(t.width);
            w.U16(t.height);
            w.U32(0x00480000);
            w.U32(0x00480000);
            w.U32(0);
            w.U16(1);  // frame count
            w.Zeros(32);
            w.U16(0x0018);
            w.U16(0xFFFF);
            size_t avcc = w.Begin(FourCC("avcC"));
            w.U8(1);
            w.U8(t.profile);
            w.U8(t.compatibility);
            w.U8(t.level);
            w.U8(0xFC | t.lengthSizeMinusOne);
            w.U8(0xE0 | uint32_t(t.sps.size()));
            for (auto& s : t.sps) {
                w.U16(uint32_t(s.size()));
                w.Bytes(s.data(), s.size());
            }
            w.U8(uint32_t(t.pps.size()));
            for (auto& p : t.pps) {
                w.U16(uint32_t(p.size()));
                w.Bytes(p.data(), p.size());
            }
            if (AvcConfigHasHighProfileFields(t.profile)) {
                const SpsInfo sps = t.spsParsed ? t.spsInfo : SpsInfo();
                w.U8(0xFC | (sps.chromaFormat & 3));
                w.U8(0xF8 | ((sps.bitDepthLuma - 8) & 7));
                w.U8(0xF8 | ((sps.bitDepthChroma - 8) & 7));
                w.U8(0);  // no SPS extensions
            }
            w.End(avcc);
        } else {
            uint32_t rate = t.timeScale;
            if (t.esConfig.size() >= 2) {
                unsigned index = (t.esConfig[0] & 7) << 1 | t.esConfig[1] >> 7;
                if (index < 13) rate = kAacRates[index];
            }
            w.Zeros(8);
            w.U16(t.channels);
            w.U16(16);
            w.U32(0);
            w.U32(rate < 65536 ? rate << 16 : 0);
            size_t esds = w.BeginFull(FourCC("esds"), 0, 0);
            size_t es = w.BeginDescriptor(0x03);
            w.U16(t.id);
            w.U8(0);
            size_t dc = w.BeginDescriptor(0x04);
            w.U8(t.audioType);
            w.U8(0x15);  // audio stream
            w.U24(t.maxSampleSize);
            uint32_t maxRate = 0, avgRate = 0;
            if (computeBitRates && t.totalDuration) {
                maxRate = uint32_t(std::min<uint64_t>(UINT32_MAX, t.maxSecondBytes * 8));
                unsigned __int128 avg = (unsigned __int128)t.totalBytes * 8 * t.timeScale / t.totalDuration;
                avgRate = uint32_t(avg > UINT32_MAX ? UINT32_MAX : avg);
            }
            w.U32(maxRate);
            w.U32(avgRate);
            if (!t.esConfig.empty()) {
                size_t dsi = w.BeginDescriptor(0x05);
                w.Bytes(t.esConfig.data(), t.esConfig.size());
                w.EndDescriptor(dsi);
            }
            w.EndDescriptor(dc);
            size_t sl = w.BeginDescriptor(0x06);
            w.U8(0x02);
            w.EndDescriptor(sl);
            w.EndDescriptor(es);
            w.End(esds);
        }
        w.End(entry);
        w.End(stsd);

        size_t stts = w.BeginFull(FourCC("stts"), 0, 0);
        w.U32(uint32_t(t.stts.size()));
        for (auto& e : t.stts) {
            w.U32(e.first);
            w.U32(e.second);
        }
        w.End(stts);
        if (t.anyRenderingOffset) {
            bool negative = false;
            for (auto& e : t.ctts) negative |= e.second < 0;
            size_t ctts = w.BeginFull(FourCC("ctts"), negative ? 1 : 0, 0);
            w.U32(uint32_t(t.ctts.size()));
            for (auto& e : t.ctts) {
                w.U32(e.first);
                w.U32(uint32_t(e.second));
            }
            w.End(ctts);
        }
        if (video) {
            size_t stss = w.BeginFull(FourCC("stss"), 0, 0);
            w.U32(uint32_t(t.syncSamples.size()));
            for (uint32_t n : t.syncSamples) w.U32(n);
            w.End(stss);
        }
        size_t stsc = w.BeginFull(FourCC("stsc"), 0, 0);
        size_t countAt = w.Data().size();
        w.U32(0);
        uint32_t runs = 0;
        for (size_t i = 0; i < t.chunkSamples.size(); ++i) {
            if (i > 0 && t.chunkSamples[i] == t.chunkSamples[i - 1]) continue;
            w.U32(uint32_t(i + 1));
            w.U32(t.chunkSamples[i]);
            w.U32(1);
            ++runs;
        }
        PutU32(&w.Data()[countAt], runs);
        w.End(stsc);
        size_t stsz = w.BeginFull(FourCC("stsz"), 0, 0);
        w.U32(0);
        w.U32(uint32_t(t.sizes.size()));
        for (uint32_t s : t.sizes) w.U32(s);
        w.End(stsz);
        bool co64 = (m_flags & MP4_CREATE_64BIT_DATA) || m_mdat64 ||
                    (!t.chunkOffsets.empty() && t.chunkOffsets.back() > UINT32_MAX);
        size_t stco = w.BeginFull(co64 ? FourCC("co64") : FourCC("stco"), 0, 0);
        w.U32(uint32_t(t.chunkOffsets.size()));
        for (uint64_t o : t.chunkOffsets) {
            if (co64)
                w.U64(o);
            else
                w.U32(uint32_t(o));
        }
        w.End(stco);
        w.End(stbl);
        w.End(minf);
        w.End(mdia);
        w.End(trak);
    }
    w.End(moov);
    return std::move(w.Data());
}

// Finishes the file in an order that a kill or a failed write at any step leaves repairable: the last
// chunks and the index go after the samples while the mdat size still reads as unwritten; only when
// they are on the disk does the mdat size make the file a finished one. A repair that finds nothing to
// keep writes nothing.
bool MP4File::Close(uint32_t flags) {
    if (m_journal) fflush(m_journal);  // every sample of the last chunks is listed before their bytes go out
    if (m_fd < 0) return CloseJournal(false);
    bool ok = !m_failed;
    for (auto& t : m_tracks) ok = WriteChunk(*t) && ok;
    if (m_repair && ok && !AnySample()) {
        Log(MP4_LOG_ERROR, "MP4Close2: %s: nothing to recover", m_path.c_str());
        return CloseFile(false);
    }
    if (m_repair)
        for (auto& t : m_tracks)
            if (t->IsVideo()) DeriveCompositionOffsets(*t);

    uint64_t moovPos = m_dataEnd;
    if (m_repair && m_mdat64) {
        // The 8-byte atom that the former 64-bit size field of a cut recording stands for.
        uint8_t empty[8] = {0, 0, 0, 8, 0, 0, 0, 0};
        ok = ok && WriteAt(moovPos, empty, 8);
        moovPos += 8;
    }
    std::vector<uint8_t> moov = BuildMoov(!(flags & MP4_CLOSE_DO_NOT_COMPUTE_BITRATE));
    ok = ok && WriteAt(moovPos, moov.data(), moov.size());
    uint64_t end = moovPos + moov.size();
    if (ok && m_repair && m_limit > end) {
        uint64_t rest = m_limit - end;
        if (rest >= 16 || (rest >= 8 && rest <= UINT32_MAX)) {
            // The old bytes after the new index become a free atom.
            uint8_t fr[16];
            size_t n = 8;
            if (rest <= UINT32_MAX) {
                PutU32(fr, uint32_t(rest));
                PutU32(fr + 4, FourCC("free"));
            } else {
                PutU32(fr, 1);
                PutU32(fr + 4, FourCC("free"));
                PutU64(fr + 8, rest);
                n = 16;
            }
            ok = WriteAt(end, fr, n);
        } else {
            ok = ftruncate(m_fd, off_t(end)) == 0;
        }
    }
    // A recording with a journal and a repair keep their order on the disk too: the index is there
    // before the size that declares the file finished.
    const bool durable = m_journal || (m_repair && !getenv("NOSYNC"));
    if (ok && durable) ok = fdatasync(m_fd) == 0;

    // The mdat size: 64-bit in place, or 32-bit; a 32-bit mdat that outgrew its field takes over the
    // 8-byte free atom before it as a 64-bit header, so no sample moves.
    uint8_t header[16];
    uint64_t mdatSize = m_dataEnd - m_mdatStart;
    if (!ok) {
    } else if (m_mdat64) {
        PutU64(header, mdatSize);
        ok = WriteAt(m_mdatStart + 8, header, 8);
    } else if (mdatSize <= UINT32_MAX) {
        PutU32(header, uint32_t(mdatSize));
        ok = WriteAt(m_mdatStart, header, 4);
    } else if (m_freeStart + 8 == m_mdatStart && !m_repair) {
        PutU32(header, 1);
        PutU32(header + 4, FourCC("mdat"));
        PutU64(header + 8, mdatSize + 8);
        ok = WriteAt(m_freeStart, header, 16);
    } else {
        ok = false;
        Log(MP4_LOG_ERROR, "MP4Close: %s: media data too large for a 32-bit size", m_path.c_str());
    }
    if (ok && durable) ok = fdatasync(m_fd) == 0;
    if (!ok && !m_failed) Fail("MP4Close: cannot write the index");
    return CloseFile(ok);
}

bool MP4File::AnySample() const {
    for (auto& t : m_tracks)
        if (!t->sizes.empty()) return true;
    return false;
}

bool MP4File::CloseFile(bool ok) {
    ok = close(m_fd) == 0 && ok;
    m_fd = -1;
    return CloseJournal(ok);
}

bool MP4File::CloseJournal(bool ok) {
    if (m_journal) {
        fclose(m_journal);
        m_journal = nullptr;
    }
    return ok;
}

}  // namespace vuv::mp4
