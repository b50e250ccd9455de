// Reading MP4 files: the movie's tracks and their samples, by the standard atom rules.
#include "record/mp4/mp4_reader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "record/mp4/mp4_bytes.h"

namespace vuv::mp4 {

namespace {

// Loads the movie atom of an MP4 file into memory and turns each track's sample tables into flat
// per-sample arrays. Open walks the top-level atoms on disk, reads the first moov of at most
// kMaxMoov bytes, and hands every trak in it to ParseTrack. The parsing helpers pass Spans that
// point into that one buffer, so they hold good just while Open runs; what outlives it is copied
// into ReadTrack. Sample data stays on disk and is fetched through ReadAt. Open must have
// succeeded before the tracks or ReadAt are used.
constexpr uint64_t kMaxMoov = 256u << 20;
// Limits the constant-size form of stsz, where a bare count with no table behind it decides how
// much memory is allocated.
constexpr uint32_t kMaxSamples = 1u << 26;

// A bounded view of atom payload bytes.
struct Span {
    const uint8_t* p = nullptr;
    size_t n = 0;
    // Compares len with the room left instead of adding at + len, which could wrap round for a
    // huge len.
    bool Has(size_t at, size_t len) const { return at <= n && len <= n - at; }
};

// Calls f(type, payload) for each child atom of a container payload.
template <class F>
bool ForEachAtom(Span s, F&& f) {
    // Returns false both for a malformed atom and when f asks to stop, so a caller that stops
    // early has to ignore the result. Fewer than 8 trailing bytes are ignored.
    size_t pos = 0;
    while (pos + 8 <= s.n) {
        uint64_t size = GetU32(s.p + pos);
        uint32_t type = GetU32(s.p + pos + 4);
        size_t header = 8;
        // Size 1 means that a 64-bit size follows the type; size 0 means that the atom runs to the
        // end of its container.
        if (size == 1) {
            if (!s.Has(pos, 16)) return false;
            size = GetU64(s.p + pos + 8);
            header = 16;
        } else if (size == 0) {
            size = s.n - pos;
        }
        // A size below the header length would make the payload length wrap, or keep pos from
        // moving on.
        if (size < header || size > s.n - pos) return false;
        if (!f(type, Span{s.p + pos + header, size_t(size - header)})) return false;
        pos += size_t(size);
    }
    return true;
}

// Gives the first match. An absent atom gives a null p, while one that is present but empty has a
// non-null p; ParseTrack relies on this for its optional tables. A null Span has no children, so
// nested calls need no checks between them.
Span Child(Span s, uint32_t type) {
    Span found;
    ForEachAtom(s, [&](uint32_t t, Span c) {
        if (t != type) return true;
        found = c;
        return false;
    });
    return found;
}

// Entries of a full-box table: version/flags, u32 count, then count entries of `entry` bytes after `skip`.
bool Table(Span s, size_t skip, size_t entry, uint32_t& count, const uint8_t*& first) {
    if (!s.Has(0, 8 + skip)) return false;
    count = GetU32(s.p + 4 + skip);
    first = s.p + 8 + skip;
    // Dividing the room avoids an overflow in count * entry. A 24-byte stts payload has 16 bytes
    // after its header, so a count of up to 2 entries of 8 bytes passes.
    return count <= (s.n - 8 - skip) / entry;
}

// The ES_Descriptor's decoder specific information inside an esds payload.
void ParseEsds(Span s, std::vector<uint8_t>& config) {
    // Starts after the version and flags. Each descriptor is a tag, a length and a body; the
    // lambda leaves pos at the body, so the next call reads the descriptor nested there. On an
    // early return config stays as it was.
    size_t pos = 4;
    auto descriptor = [&](uint8_t& tag, size_t& len) {
        if (!s.Has(pos, 1)) return false;
        tag = s.p[pos++];
        len = 0;
        for (int i = 0; i < 4; ++i) {
            if (!s.Has(pos, 1)) return false;
            uint8_t b = s.p[pos++];
            // Seven bits per byte, high bit set while more follow: 0x81 0x05 gives 1 << 7 | 5 =
            // 133.
            len = len << 7 | (b & 0x7F);
            if (!(b & 0x80)) break;
        }
        return s.Has(pos, len);
    };
    uint8_t tag;
    size_t len;
    if (!descriptor(tag, len) || tag != 0x03 || !s.Has(pos, 3)) return;
    uint8_t flags = s.p[pos + 2];
    pos += 3;
    // The flags announce optional fields: a 2-byte stream id, a URL behind its length byte, and a
    // 2-byte clock reference id. They must be stepped over to reach the next tag.
    if (flags & 0x80) pos += 2;
    if (flags & 0x40) {
        if (!s.Has(pos, 1)) return;
        pos += 1 + s.p[pos];
    }
    if (flags & 0x20) pos += 2;
    if (!descriptor(tag, len) || tag != 0x04 || len < 13) return;
    // The decoder config has 13 bytes of fixed fields before its nested descriptors.
    pos += 13;
    if (!descriptor(tag, len) || tag != 0x05) return;
    config.assign(s.p + pos, s.p + pos + len);
}

bool ParseTrack(Span trak, uint64_t fileSize, ReadTrack& t) {
    Span tkhd = Child(trak, FourCC("tkhd"));
    if (!tkhd.Has(0, 4)) return false;
    // Version 1 has 64-bit creation and modification times, which moves the id from 4 + 4 + 4 = 12
    // to 4 + 8 + 8 = 20. The same shift explains the mdhd and mvhd offsets.
    size_t idAt = tkhd.p[0] == 1 ? 20 : 12;
    if (!tkhd.Has(idAt, 4)) return false;
    t.id = GetU32(tkhd.p + idAt);
    Span mdia = Child(trak, FourCC("mdia"));
    Span mdhd = Child(mdia, FourCC("mdhd"));
    if (!mdhd.Has(0, 4)) return false;
    if (mdhd.p[0] == 1) {
        if (!mdhd.Has(20, 12)) return false;
        t.timeScale = GetU32(mdhd.p + 20);
        t.duration = GetU64(mdhd.p + 24);
    } else {
        if (!mdhd.Has(12, 8)) return false;
        t.timeScale = GetU32(mdhd.p + 12);
        t.duration = GetU32(mdhd.p + 16);
    }
    Span hdlr = Child(mdia, FourCC("hdlr"));
    if (!hdlr.Has(8, 4)) return false;
    // The fifth byte of type is zero from its initializer, so the copy stays a terminated string;
    // entry works the same way.
    memcpy(t.type, hdlr.p + 8, 4);
    Span stbl = Child(Child(mdia, FourCC("minf")), FourCC("stbl"));

    Span stsd = Child(stbl, FourCC("stsd"));
    if (stsd.Has(8, 8)) {
        memcpy(t.entry, stsd.p + 12, 4);
        uint32_t entrySize = GetU32(stsd.p + 8);
        if (entrySize >= 8 && stsd.Has(8, entrySize)) {
            Span entry{stsd.p + 16, entrySize - 8};
            // An audio sample entry has 28 bytes of fixed fields after its atom header; child
            // atoms such as esds start behind them.
            if (GetU32(stsd.p + 12) == FourCC("mp4a") && entry.n > 28) {
                Span esds = Child(Span{entry.p + 28, entry.n - 28}, FourCC("esds"));
                ParseEsds(esds, t.esConfig);
            }
        }
    }

    uint32_t count;
    const uint8_t* e;
    Span stsz = Child(stbl, FourCC("stsz"));
    if (!stsz.Has(0, 12)) return false;
    uint32_t constant = GetU32(stsz.p + 4);
    if (constant) {
        count = GetU32(stsz.p + 8);
        // Checked before the allocation: samples of this size must fit in the file, with the
        // product taken in 64 bits.
        if (count > kMaxSamples || uint64_t(count) * constant > fileSize) return false;
        t.sizes.assign(count, constant);
    } else {
        if (!Table(stsz, 4, 4, count, e)) return false;
        t.sizes.resize(count);
        for (uint32_t i = 0; i < count; ++i) t.sizes[i] = GetU32(e + 4 * i);
    }
    const size_t n = t.sizes.size();

    t.durations.assign(n, 0);
    if (!Table(Child(stbl, FourCC("stts")), 0, 8, count, e)) return false;
    // Expands runs of (count, duration). With n = 4, the runs (3, 1024) and (1, 512) give 1024,
    // 1024, 1024, 512, and starts of 0, 1024, 2048, 3072. Surplus run entries are ignored, and
    // samples no run covers keep 0.
    for (size_t i = 0, k = 0; i < count && k < n; ++i)
        for (uint32_t c = GetU32(e + 8 * i); c > 0 && k < n; --c) t.durations[k++] = GetU32(e + 8 * i + 4);

    t.starts.assign(n, 0);
    for (size_t i = 1; i < n; ++i) t.starts[i] = t.starts[i - 1] + t.durations[i - 1];

    t.offsets.assign(n, 0);
    Span ctts = Child(stbl, FourCC("ctts"));
    if (ctts.p) {
        if (!Table(ctts, 0, 8, count, e)) return false;
        for (size_t i = 0, k = 0; i < count && k < n; ++i)
            for (uint32_t c = GetU32(e + 8 * i); c > 0 && k < n; --c) t.offsets[k++] = int32_t(GetU32(e + 8 * i + 4));
    }

    Span stss = Child(stbl, FourCC("stss"));
    // Without an stss every sample is a sync sample; with one, just those it lists. Its numbers
    // count from 1.
    t.sync.assign(n, stss.p == nullptr);
    if (stss.p) {
        if (!Table(stss, 0, 4, count, e)) return false;
        for (uint32_t i = 0; i < count; ++i) {
            uint32_t s = GetU32(e + 4 * i);
            if (s >= 1 && s <= n) t.sync[s - 1] = true;
        }
    }

    // Sample positions from the chunk offsets and the samples-per-chunk runs.
    std::vector<uint64_t> chunks;
    Span stco = Child(stbl, FourCC("stco"));
    Span co64 = Child(stbl, FourCC("co64"));
    if (co64.p) {
        if (!Table(co64, 0, 8, count, e)) return false;
        for (uint32_t i = 0; i < count; ++i) chunks.push_back(GetU64(e + 8 * i));
    } else {
        if (!Table(stco, 0, 4, count, e)) return false;
        for (uint32_t i = 0; i < count; ++i) chunks.push_back(GetU32(e + 4 * i));
    }
    uint32_t runs;
    const uint8_t* r;
    if (!Table(Child(stbl, FourCC("stsc")), 0, 12, runs, r)) return false;
    t.positions.assign(n, 0);
    size_t k = 0;
    for (uint32_t i = 0; i < runs && k < n; ++i) {
        uint64_t first = GetU32(r + 12 * i), perChunk = GetU32(r + 12 * i + 4);
        // A run lasts until the first chunk of the next run, the final one through the last chunk.
        // With 3 chunks, the runs (first 1, 3 per chunk) and (first 3, 2 per chunk) put 3, 3 and 2
        // samples in them.
        uint64_t last = i + 1 < runs ? GetU32(r + 12 * (i + 1)) : chunks.size() + 1;
        if (first == 0 || last < first) return false;
        for (uint64_t c = first; c < last && c <= chunks.size() && k < n; ++c) {
            uint64_t pos = chunks[c - 1];
            for (uint64_t s = 0; s < perChunk && k < n; ++s) {
                t.positions[k] = pos;
                // Samples lie back to back within a chunk, so each position is the chunk's offset
                // plus the sizes before it.
                pos += t.sizes[k++];
            }
        }
    }
    // Fails when the chunks hold fewer samples than stsz declares, as the rest would have no
    // position.
    return k == n;
}

}  // namespace

MP4Reader::~MP4Reader() {
    if (m_fp) fclose(m_fp);
}

bool MP4Reader::Open(const std::string& path) {
    m_fp = fopen(path.c_str(), "rb");
    struct stat st;
    if (!m_fp || fstat(fileno(m_fp), &st) != 0) {
        Log(MP4_LOG_ERROR, "MP4Read: cannot open %s", path.c_str());
        return false;
    }
    uint64_t fileSize = m_fileSize = uint64_t(st.st_size), pos = 0;
    std::vector<uint8_t> moov;
    while (pos + 8 <= fileSize) {
        uint8_t h[16];
        if (pread(fileno(m_fp), h, 8, off_t(pos)) != 8) break;
        uint64_t size = GetU32(h);
        size_t header = 8;
        if (size == 1) {
            if (pread(fileno(m_fp), h + 8, 8, off_t(pos + 8)) != 8) break;
            size = GetU64(h + 8);
            header = 16;
        } else if (size == 0) {
            size = fileSize - pos;
        }
        if (size < header || size > fileSize - pos) break;
        if (GetU32(h + 4) == FourCC("moov")) {
            if (size - header > kMaxMoov) break;
            moov.resize(size - header);
            if (pread(fileno(m_fp), moov.data(), moov.size(), off_t(pos + header)) != ssize_t(moov.size()))
                moov.clear();
            break;
        }
        // Steps over the atom without reading its payload, so a large mdat costs one header read.
        pos += size;
    }
    if (moov.empty()) {
        Log(MP4_LOG_ERROR, "MP4Read: %s: no movie", path.c_str());
        return false;
    }
    Span movie{moov.data(), moov.size()};
    Span mvhd = Child(movie, FourCC("mvhd"));
    if (mvhd.Has(0, 4) && mvhd.p[0] == 1 && mvhd.Has(20, 12)) {
        m_timeScale = GetU32(mvhd.p + 20);
        m_duration = GetU64(mvhd.p + 24);
    } else if (mvhd.Has(12, 8)) {
        m_timeScale = GetU32(mvhd.p + 12);
        m_duration = GetU32(mvhd.p + 16);
    }
    // One bad track fails the whole Open, though tracks parsed before it remain in m_tracks.
    bool ok = ForEachAtom(movie, [&](uint32_t type, Span c) {
        if (type != FourCC("trak")) return true;
        ReadTrack t;
        if (!ParseTrack(c, fileSize, t)) return false;
        m_tracks.push_back(std::move(t));
        return true;
    });
    if (!ok) Log(MP4_LOG_ERROR, "MP4Read: %s: bad track", path.c_str());
    return ok;
}

// The pointer refers into m_tracks and lives no longer than the reader. If ids repeat, the first
// track wins.
const ReadTrack* MP4Reader::Track(MP4TrackId id) const {
    for (const ReadTrack& t : m_tracks)
        if (t.id == id) return &t;
    return nullptr;
}

bool MP4Reader::Inside(uint64_t pos, uint64_t n) const { return pos <= m_fileSize && n <= m_fileSize - pos; }

// A short read counts as failure. pread takes its own offset, so calls don't depend on a shared
// file position.
bool MP4Reader::ReadAt(uint64_t pos, uint8_t* buf, size_t n) const {
    return pread(fileno(m_fp), buf, n, off_t(pos)) == ssize_t(n);
}

}  // namespace vuv::mp4
