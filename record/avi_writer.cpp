/*
 * Writes an AVI file front to back and goes back at the end to fill in sizes and indexes. Settings
 * and streams come first, then Init, which composes the header in memory and appends it, then the
 * chunks, one at a time, then Finalize. A stream's BeginWrite takes a checkpoint, may switch to a
 * new RIFF segment, records an index entry and appends the chunk header; a failure on the way
 * restores the checkpoint. Finalize turns the recorded entries into indexes, then overwrites the
 * header and the segment sizes in place. The streams share the writer's position, index and
 * segment list, so their chunks must not overlap.
 */
#include "record/avi_writer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "record/async_file_writer.h"

namespace {

// The array of 5 is four characters and the terminator. The first character lands in the low byte,
// so a little-endian write puts the letters in reading order.
constexpr uint32_t FourCC(const char (&s)[5]) { return MAKEFOURCC(s[0], s[1], s[2], s[3]); }

const uint32_t kRIFF = FourCC("RIFF"), kAVI = FourCC("AVI "), kAVIX = FourCC("AVIX"), kLIST = FourCC("LIST");
const uint32_t kMovi = FourCC("movi"), kJUNK = FourCC("JUNK"), kIdx1 = FourCC("idx1"), kIndx = FourCC("indx");
const uint32_t kVids = FourCC("vids");

// Serves both as the flag callers pass to BeginWrite and as the flag word of a legacy index entry.
constexpr uint32_t kKeyFrame = 0x10;
// Shares the size word of an index entry. Standard indexes store that word unchanged, while the
// legacy index masks this bit out and writes a flag word instead.
constexpr uint32_t kNotKey = 0x80000000u;
constexpr uint32_t kHasIndex = 0x10, kInterleaved = 0x100, kWasCaptureFile = 0x10000;
constexpr uint32_t kDmlhBytes = 248;

const char kNotEnoughSlots[] =
    "AVIOutput: Not enough superindex entries to index AVI file.  (%d slots required, %d slots preallocated)";

// These copy byte by byte because the targets need not be aligned, such as the 64-bit value at
// offset 20 of a standard index.
void Put16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }
void Put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
void Put64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }

char HexDigit(uint32_t v) { return "0123456789abcdef"[v & 15]; }

}  // namespace

CAVIWriter* CreateAVIWriter() {
    auto* w = new (std::nothrow) CAVIWriter();
    if (!w) throw MyMemoryError();
    return w;
}

// --- Streams ---------------------------------------------------------------------

void CAVIWriterStreamBase::SetFormat(const void* data, uint32_t size) {
    // Null data gives size zero bytes, which reserves room in the header. For a stream that isn't
    // video, Finalize writes the format again, so it may be filled in after Init.
    const auto* p = static_cast<const uint8_t*>(data);
    if (p)
        format.assign(p, p + size);
    else
        format.assign(size, 0);
}

void CAVIWriterStreamBase::SetStreamInfo(const AVIStreamHeader& info) {
    header = info;
    // BeginWrite accumulates both fields from zero; values brought in by the caller would be
    // counted on top.
    header.dwLength = 0;
    header.dwSuggestedBufferSize = 0;
}

void CAVIWriterStream::Write(uint32_t flags, const void* data, uint32_t bytes, uint32_t samples) {
    BeginWrite(flags, bytes, samples);
    WriteData(data, bytes);
    EndWrite();
}

void CAVIWriterStream::BeginWrite(uint32_t flags, uint32_t bytes, uint32_t samples) {
    // Stays outside the try block: when it throws, no checkpoint is open and nothing has changed.
    // It must also precede the two header updates below, whose old values it saves.
    writer->SaveChunk(number, bytes);
    try {
        header.dwSuggestedBufferSize = std::max(header.dwSuggestedBufferSize, bytes);
        // Added in 64 bits and held at the maximum instead of wrapping: 0xFFFFFFF0 + 0x20 gives
        // 0xFFFFFFFF.
        uint64_t length = uint64_t(header.dwLength) + samples;
        header.dwLength = length > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(length);
        writer->BeginChunk(number, flags, bytes);
    } catch (...) {
        writer->AbortChunk();
        throw;
    }
}

void CAVIWriterStream::WriteData(const void* data, uint32_t bytes) {
    try {
        writer->ChunkData(data, bytes);
    } catch (...) {
        writer->AbortChunk();
        throw;
    }
}

void CAVIWriterStream::EndWrite() {
    try {
        // The padding byte written here can still fail, and then the whole chunk is taken back,
        // not just its end.
        writer->EndChunk();
    } catch (...) {
        writer->AbortChunk();
        throw;
    }
}

// --- Writer ----------------------------------------------------------------------

CAVIWriter::CAVIWriter() { header.reserve(16384); }

// Does not finalize. The streams are owned by their records, so pointers from CreateVideoStream
// and CreateAudioStream end here.
CAVIWriter::~CAVIWriter() {
    streams.clear();
    if (output) {
        output->CloseAtSize(uint64_t(maxPos));
        delete output;
    }
}

// Both values are at least 1, since the entry count ends up as a divisor. The defaults allow 256 *
// 8192 = 2097152 chunks per stream, fewer when large gaps shorten the standard indexes.
void CAVIWriter::SetIndexLimits(uint32_t slots, uint32_t entries) {
    superIndexSlots = std::max<uint32_t>(slots, 1);
    entriesPerIndex = std::max<uint32_t>(entries, 1);
}

void CAVIWriter::SetSegmentInfo(bool flag, const char* text, int size) {
    // Without a block Init writes no 'segm' chunk at all.
    if (size <= 0) {
        segmentInfo.clear();
        return;
    }
    segmentInfo.resize(size_t(size), 0);
    segmentInfo[0] = flag ? 0 : 1;
    if (text && size > 1) {
        // The block has a fixed size: a longer text is cut, keeping a terminator.
        const size_t room = size_t(size) - 1;
        const size_t length = std::strlen(text) + 1;
        // With size 8 and the text "abcdefgh", room is 7 and length 9: seven letters are copied
        // and the last one is then replaced by the terminator, leaving "abcdef".
        std::memcpy(segmentInfo.data() + 1, text, std::min(length, room));
        if (length > room) segmentInfo.back() = 0;
    }
}

CAVIWriterStream* CAVIWriter::CreateStream(bool video) {
    // The number is the stream's place in the vector; chunk calls and the chunk id built by Init
    // both rely on it.
    const uint32_t number = uint32_t(streams.size());
    std::unique_ptr<CAVIWriterStream> stream(new (std::nothrow) CAVIWriterStream(this, number));
    if (!stream) throw MyMemoryError();
    CAVIWriterStream* p = stream.get();
    // The record holds the stream by pointer, so the address handed out survives growth of the
    // vector. The ckid of 0 marks a stream that Init has not yet put in the header, and SaveChunk
    // refuses chunks for it.
    streams.push_back(StreamRecord{std::move(stream), 0, 0, 0, 0, 0, 0, 0, 0, video});
    if (video && !firstVideo) firstVideo = p;
    if (!video && !firstAudio) firstAudio = p;
    return p;
}

CAVIWriterStream* CAVIWriter::CreateVideoStream() { return CreateStream(true); }
CAVIWriterStream* CAVIWriter::CreateAudioStream() { return CreateStream(false); }

void CAVIWriter::Append(const void* data, uint32_t bytes) {
    output->QueueWrite(data, bytes);
    // Advanced after the write is queued, so a throw leaves the position unchanged. maxPos keeps
    // the furthest end, even when Patch moves pos back.
    pos += bytes;
    maxPos = std::max(maxPos, pos);
}

// Leaves pos behind the patched bytes, not at the end of the file. That is why Finalize patches
// after its last Append and after its last use of pos.
void CAVIWriter::Patch(uint64_t position, const void* data, uint32_t bytes) {
    output->WriteAt(position, data, bytes);
    pos = int64_t(position + bytes);
}

void CAVIWriter::HeaderWrite(const void* data, uint32_t bytes) {
    const size_t end = size_t(cursor) + bytes;
    // Grows the image only when the write passes its end, so the same function builds the header
    // and later overwrites parts of it.
    if (end > header.size()) header.resize(end);
    if (data)
        std::memcpy(header.data() + cursor, data, bytes);
    else
        std::memset(header.data() + cursor, 0, bytes);
    cursor = uint32_t(end);
}

void CAVIWriter::HeaderWriteAt(uint32_t offset, const void* data, uint32_t bytes) {
    cursor = offset;
    HeaderWrite(data, bytes);
}

// Returns the offset of the size field for HeaderEndList. An offset stays right when the vector
// reallocates; a pointer would not.
uint32_t CAVIWriter::HeaderBeginList(uint32_t fourcc) {
    const uint32_t sizeOffset = cursor + 4;
    const uint32_t words[3] = {kLIST, 0, fourcc};
    HeaderWrite(words, sizeof words);
    return sizeOffset;
}

void CAVIWriter::HeaderEndList(uint32_t sizeOffset) {
    // The size counts the list type and the contents. For a list at offset 12 holding one 56-byte
    // chunk, sizeOffset is 16 and cursor ends at 88, giving 88 - 24 + 4 = 68.
    const uint32_t size = cursor - (sizeOffset + 8) + 4;
    std::memcpy(header.data() + sizeOffset, &size, 4);
}

// Returns the offset of the chunk's id, so its data starts 8 bytes further on. The padding byte is
// not counted in the stored size.
uint32_t CAVIWriter::HeaderChunk(uint32_t fourcc, const void* data, uint32_t bytes) {
    const uint32_t offset = cursor;
    const uint32_t words[2] = {fourcc, bytes};
    HeaderWrite(words, sizeof words);
    HeaderWrite(data, bytes);
    if (bytes & 1) HeaderWrite(nullptr, 1);
    return offset;
}

bool CAVIWriter::Init(const WCHAR* path) {
    onFAT = IsFATVolume(path);
    index.clear();
    indexCount = 0;
    segments.clear();
    segmentsDone = 0;
    segmentBytes = 0;
    mainHeader = MainAVIHeader{};
    mainHeader.dwFlags = kHasIndex | kInterleaved | (captureFile ? kWasCaptureFile : 0);
    mainHeader.dwStreams = uint32_t(streams.size());
    if (firstVideo) {
        const AVIStreamHeader& h = firstVideo->header;
        // A rate of 0 gives no frame duration: the field stays 0.
        if (h.dwRate) mainHeader.dwMicroSecPerFrame = uint32_t(uint64_t(h.dwScale) * 1000000u / h.dwRate);
        // A format too short for a bitmap header leaves width and height at 0.
        if (firstVideo->format.size() >= sizeof(BITMAPINFOHEADER)) {
            BITMAPINFOHEADER bi;
            std::memcpy(&bi, firstVideo->format.data(), sizeof bi);
            mainHeader.dwWidth = uint32_t(bi.biWidth);
            mainHeader.dwHeight = uint32_t(bi.biHeight);
        }
    }

    if (output) {
        output->CloseAtSize(uint64_t(maxPos));
        delete output;
        output = nullptr;
    }
    output = CreateAsyncFileWriter();
    output->SetPreExtend(true);
    // The second argument is the number of blocks: 0x100000 / 0x40000 = 4 by default. A block size
    // of 0 passes 0 instead of dividing by it.
    output->Open(path, blockBytes ? bufferBytes / blockBytes : 0, blockBytes);
    pos = 0;
    maxPos = 0;

    header.clear();
    cursor = 0;
    // The size stays 0 until Finalize patches it from the first segment.
    const uint32_t riff[3] = {kRIFF, 0, kAVI};
    HeaderWrite(riff, sizeof riff);
    const uint32_t hdrl = HeaderBeginList(FourCC("hdrl"));
    avihOffset = HeaderChunk(FourCC("avih"), &mainHeader, sizeof mainHeader);
    // Room for the super index's 24 fixed bytes and 16 per slot, 4120 bytes with 256 slots.
    // Written as JUNK first, the chunk becomes 'indx' in Finalize without moving what follows.
    const uint32_t reserve = 16 * superIndexSlots + 24;
    for (size_t i = 0; i < streams.size(); ++i) {
        StreamRecord& s = streams[i];
        CAVIWriterStream& st = *s.stream;
        const char* kind = "wb";
        if (s.isVideo) {
            // Any value but 0 selects "dc", so a video format too short to state its compression
            // is labelled as compressed.
            uint32_t compression = 1;
            if (st.format.size() >= sizeof(BITMAPINFOHEADER))
                std::memcpy(&compression, st.format.data() + offsetof(BITMAPINFOHEADER, biCompression), 4);
            kind = compression == 0 ? "db" : "dc";
        }
        // Two hex digits of the stream number and the kind: stream 0 with compressed video gives
        // "00dc", stream 10 with audio "0awb".
        s.ckid = MAKEFOURCC(HexDigit(uint32_t(i) >> 4), HexDigit(uint32_t(i)), kind[0], kind[1]);
        const uint32_t strl = HeaderBeginList(FourCC("strl"));
        s.strhOffset = HeaderChunk(FourCC("strh"), &st.GetStreamInfo(), sizeof(AVIStreamHeader));
        // Fixes the room for the format. SetFormat can still change the length later, and Finalize
        // cuts or zero-fills to this size.
        s.strfSize = st.GetFormatSize();
        s.strfOffset = HeaderChunk(FourCC("strf"), st.GetFormat(), s.strfSize);
        s.indxOffset = HeaderChunk(kJUNK, nullptr, reserve);
        HeaderEndList(strl);
    }
    const uint32_t odml = HeaderBeginList(FourCC("odml"));
    dmlhOffset = HeaderChunk(FourCC("dmlh"), nullptr, kDmlhBytes);
    HeaderEndList(odml);
    segmentInfoRoom = uint32_t(segmentInfo.size());
    if (!segmentInfo.empty()) segmOffset = HeaderChunk(FourCC("segm"), segmentInfo.data(), segmentInfoRoom);
    // Closed before the padding, so that the JUNK chunk below lies outside the list.
    HeaderEndList(hdrl);

    // The header ends at a multiple of 2048 and not before 8192.
    const uint32_t length = cursor;
    if (length % 2048 != 0 || length < 8192) {
        // The 8 leaves space for the JUNK chunk's own header. A length of 9000 gives end 10240 and
        // a payload of 1232 bytes.
        const uint32_t end = std::max<uint32_t>(8192, (length + 8 + 2047) & ~2047u);
        HeaderChunk(kJUNK, nullptr, end - length - 8);
    }

    // Finalize writes the image over the same range, so it must not grow after this point.
    Append(header.data(), uint32_t(header.size()));
    BeginSegment();
    // Set once the header and the first segment are out; SaveChunk refuses chunks while it is
    // false.
    initialised = true;
    return true;
}

void CAVIWriter::BeginSegment() {
    segments.push_back(Segment{});
    Segment& s = segments.back();
    if (segments.size() == 1) {
        s.riffPos = 0;
        s.moviPos = uint64_t(pos);
        // The size is a placeholder until Finalize. moviPos points at the LIST id, so the field to
        // patch is 4 bytes further on.
        const uint32_t words[3] = {kLIST, 0x7FFFFFFF, kMovi};
        Append(words, sizeof words);
    } else {
        s.riffPos = uint64_t(pos);
        const uint32_t words[6] = {kRIFF, 0x7F000000, kAVIX, kLIST, 0x7F000000, kMovi};
        Append(words, sizeof words);
        // Steps back over LIST, its size and 'movi', the last 12 of the 24 bytes just appended.
        s.moviPos = uint64_t(pos) - 12;
    }
}

void CAVIWriter::EndSegment() {
    Segment& s = segments.back();
    // Taken before the legacy index is written, which therefore follows the 'movi' list, while
    // riffSize is taken after it and includes it. Neither size counts its own id and size field,
    // hence the 8.
    s.moviSize = uint32_t(uint64_t(pos) - s.moviPos - 8);
    if (segmentsDone == 0) {
        // The frames of this segment: a chunk that is switching segments counts in the next one.
        for (const StreamRecord& r : streams)
            if (firstVideo && r.stream.get() == firstVideo) mainHeader.dwTotalFrames = r.count;
        WriteLegacyIndex();
    }
    segments.back().riffSize = uint32_t(uint64_t(pos) - segments.back().riffPos - 8);
    // From here on CurrentLimit returns laterLimit, and no further legacy index is written.
    ++segmentsDone;
    segmentBytes = 0;
}

void CAVIWriter::WriteLegacyIndex() {
    const uint32_t words[2] = {kIdx1, 16 * indexCount};
    Append(words, sizeof words);
    // Offsets count from the 'movi' id: the first chunk lies 12 bytes after moviPos and gets
    // offset 4.
    const uint64_t base = segments[0].moviPos + 8;
    uint8_t piece[kEntriesPerBlock * 16];
    for (uint32_t first = 0; first < indexCount; first += kEntriesPerBlock) {
        const uint32_t n = std::min(indexCount - first, kEntriesPerBlock);
        for (uint32_t i = 0; i < n; ++i) {
            const IndexEntry& e = Entry(first + i);
            uint8_t* p = piece + 16 * i;
            Put32(p, e.ckid);
            Put32(p + 4, (e.size & kNotKey) ? 0 : kKeyFrame);
            Put32(p + 8, uint32_t(e.pos - base));
            Put32(p + 12, e.size & ~kNotKey);
        }
        Append(piece, 16 * n);
    }
}

// Entries per standard index for a stream whose chunks lie at most gap bytes
// apart: k entries then span at most (k - 1) * gap bytes, which the 32-bit
// offsets of a standard index can always reach.
uint32_t CAVIWriter::EntriesPerStandardIndex(int64_t gap) const {
    // Without a positive gap the offsets set no limit and the configured count applies.
    if (gap <= 0) return entriesPerIndex;
    // For a gap of 0x10000000 the division gives 15 and k is 16: 15 gaps span 0xF0000000, which
    // fits in 32 bits, and a 16th would not.
    const uint64_t k = 0xFFFFFFFFull / uint64_t(gap) + 1;
    return uint32_t(std::min<uint64_t>(k, entriesPerIndex));
}

void CAVIWriter::SaveChunk(uint32_t streamNumber, uint32_t) {
    if (!initialised || streamNumber >= streams.size() || streams[streamNumber].ckid == 0)
        throw MyError("AVIOutput: The stream was not part of the file when it was opened.");
    const StreamRecord& s = streams[streamNumber];
    chunk.streamNumber = streamNumber;
    chunk.pos = pos;
    chunk.maxPos = maxPos;
    chunk.segmentBytes = segmentBytes;
    chunk.segmentsDone = segmentsDone;
    chunk.indexCount = indexCount;
    chunk.indexAllowance = indexAllowance;
    chunk.segmentCount = segments.size();
    // One saved segment is enough, since a chunk ends at most the current one and appends one
    // after it.
    chunk.lastSegment = segments.back();
    chunk.maxGap = s.maxGap;
    chunk.lastPos = s.lastPos;
    chunk.count = s.count;
    chunk.dwLength = s.stream->header.dwLength;
    chunk.dwSuggestedBufferSize = s.stream->header.dwSuggestedBufferSize;
    chunk.dwTotalFrames = mainHeader.dwTotalFrames;
    chunk.open = true;
}

// Takes back everything the open chunk changed, in memory and in the file.
void CAVIWriter::AbortChunk() {
    // A closed checkpoint makes this a no-op, so a chunk is not taken back twice.
    if (!chunk.open) return;
    chunk.open = false;
    StreamRecord& s = streams[chunk.streamNumber];
    s.maxGap = chunk.maxGap;
    s.lastPos = chunk.lastPos;
    s.count = chunk.count;
    s.stream->header.dwLength = chunk.dwLength;
    s.stream->header.dwSuggestedBufferSize = chunk.dwSuggestedBufferSize;
    mainHeader.dwTotalFrames = chunk.dwTotalFrames;
    // First drops a segment the chunk started, then restores the sizes EndSegment may have set in
    // the one before.
    segments.resize(chunk.segmentCount);
    segments.back() = chunk.lastSegment;
    segmentsDone = chunk.segmentsDone;
    segmentBytes = chunk.segmentBytes;
    // Lowering the count discards the entry. An index block added for it stays allocated, and
    // BeginChunk uses it for the next chunk.
    indexCount = chunk.indexCount;
    indexAllowance = chunk.indexAllowance;
    pos = chunk.pos;
    maxPos = chunk.maxPos;
    output->Rewind(uint64_t(pos));
}

void CAVIWriter::BeginChunk(uint32_t streamNumber, uint32_t flags, uint32_t bytes) {
    StreamRecord& s = streams[streamNumber];
    const uint64_t padded = uint64_t(bytes) + (bytes & 1) + 16;
    const bool switching = segmentBytes + padded > CurrentLimit();
    const int64_t at = pos + (switching ? 24 : 0);
    s.maxGap = std::max<int64_t>(s.maxGap, at - int64_t(s.lastPos));

    // Room the indexes will need: 8 and 16 per chunk match WriteLegacyIndex, and (k + 4) * 8 is a
    // standard index of k entries with its 32-byte head. With 10000 chunks and k 8192 that term
    // counts two indexes, 131136 bytes.
    uint64_t allowance = 8;
    for (const StreamRecord& t : streams) {
        allowance += 16ull * t.count;
        if (t.maxGap > 0) {
            const uint64_t k = EntriesPerStandardIndex(t.maxGap);
            allowance += (t.count + k - 1) / k * (k + 4) * 8 + 8ull * t.count;
        }
    }
    indexAllowance = uint32_t(std::min<uint64_t>(allowance, 0xFFFFFFFFu));

    // A chunk that the super index could not reach is refused, so that the
    // file can always be finished with every chunk indexed.
    const uint64_t k = EntriesPerStandardIndex(s.maxGap);
    // Rounds up with the new chunk included: 8192 chunks already written and k 8192 need 2 slots.
    // A larger gap lowers k for the stream's whole index, so earlier chunks are counted again with
    // the new k.
    const uint64_t slotsNeeded = (uint64_t(s.count) + 1 + k - 1) / k;
    if (slotsNeeded > superIndexSlots) throw MyError(kNotEnoughSlots, int(slotsNeeded), int(superIndexSlots));

    // Adding 6166 and rounding down to 2048 leaves at least 4119 bytes beyond the chunk and the
    // allowance.
    const uint64_t need = (uint64_t(at) + bytes + allowance + 6166) & ~uint64_t(2047);
    if (onFAT && need >= 0xFFFFFFFFull)
        throw MyError("Out of file space: Files cannot exceed 4 gigabytes on a FAT32 partition.");
    // With pre-extension off, the file is enlarged here, while the chunk can still be refused.
    if (!output->IsPreExtendEnabled() && !output->SetSize(need))
        throw MyError("Not enough space to write additional data.");

    // Room for the index entry and the next segment record before any byte goes out.
    if (indexCount % kEntriesPerBlock == 0 && indexCount / kEntriesPerBlock == index.size()) {
        IndexBlock block(new (std::nothrow) IndexEntry[kEntriesPerBlock]);
        if (!block) throw MyMemoryError();
        index.push_back(std::move(block));
    }
    // Makes sure that BeginSegment's push_back needs no allocation after the old segment has been
    // closed.
    if (switching) segments.reserve(segments.size() + 1);

    s.lastPos = uint64_t(at);
    if (switching) {
        EndSegment();
        BeginSegment();
    }
    // Filled in after a switch, so pos is the place in the new segment. EndSegment ran with the
    // old indexCount, which keeps this chunk out of the first segment's legacy index.
    Entry(indexCount) = IndexEntry{uint64_t(pos), s.ckid, bytes | ((flags & kKeyFrame) ? 0 : kNotKey)};
    ++s.count;
    ++indexCount;
    const uint32_t words[2] = {s.ckid, bytes};
    Append(words, sizeof words);
    segmentBytes += uint32_t(padded);
}

void CAVIWriter::ChunkData(const void* data, uint32_t bytes) { Append(data, bytes); }

void CAVIWriter::EndChunk() {
    // The lowest bit of the stored size tells whether the length is odd; the key frame bit does
    // not disturb it. The padding keeps the next chunk at an even offset.
    if (indexCount && (Entry(indexCount - 1).size & 1)) Append(nullptr, 1);
    chunk.open = false;
}

void CAVIWriter::BuildSuperIndex(StreamRecord& s, uint8_t* indxHeader, uint8_t* entries) {
    // Must not be 0, or n - 1 below would wrap; Finalize skips streams without chunks.
    const uint32_t n = s.count;
    MyVector<IndexEntry> own;
    own.reserve(n);
    for (uint32_t i = 0; i < indexCount; ++i)
        if (Entry(i).ckid == s.ckid) own.push_back(Entry(i));
    const uint32_t k = EntriesPerStandardIndex(s.maxGap);
    // With 20000 chunks and k 8192, m is 3 and the last run holds the remaining 3616.
    const uint32_t m = (n - 1) / k + 1;
    if (m > superIndexSlots) throw MyError(kNotEnoughSlots, int(m), int(superIndexSlots));
    std::memset(entries, 0, 16 * size_t(superIndexSlots));
    for (uint32_t r = 0; r < m; ++r)
        WriteStandardIndex(entries + 16 * r, own.data() + size_t(r) * k, std::min(k, n - r * k), s.ckid,
                           s.stream->header.dwSampleSize);
    std::memset(indxHeader, 0, 32);
    Put32(indxHeader, kIndx);
    // The same size Init gave the JUNK chunk, so the header keeps its layout. Unused slots stay
    // zero.
    Put32(indxHeader + 4, 16 * superIndexSlots + 24);
    Put16(indxHeader + 8, 4);  // wLongsPerEntry; bIndexSubType 0, bIndexType 0: index of indexes
    Put32(indxHeader + 12, m);
    Put32(indxHeader + 16, s.ckid);
}

void CAVIWriter::WriteStandardIndex(uint8_t* superEntry, const IndexEntry* run, uint32_t n, uint32_t ckid,
                                    uint32_t sampleSize) {
    if (segmentBytes + 8ull * n + 32 > CurrentLimit()) {
        EndSegment();
        BeginSegment();
    }
    uint64_t bytes = 0;
    for (uint32_t i = 0; i < n; ++i) bytes += run[i].size & ~kNotKey;
    // Read after a possible segment switch, which moves pos.
    Put64(superEntry, uint64_t(pos));
    Put32(superEntry + 8, 8 * n + 32);
    // The duration in samples: 48000 bytes at a sample size of 4 give 12000. A sample size of 0
    // means one sample per chunk.
    Put32(superEntry + 12, sampleSize ? uint32_t(bytes / sampleSize) : n);

    uint8_t head[32] = {};
    // Takes the two digits of the chunk id: "00dc" gives "ix00".
    Put32(head, MAKEFOURCC('i', 'x', char(ckid & 0xFF), char((ckid >> 8) & 0xFF)));
    Put32(head + 4, 8 * n + 24);
    Put16(head + 8, 2);  // wLongsPerEntry
    head[11] = 1;        // bIndexType: index of chunks
    Put32(head + 12, n);
    Put32(head + 16, ckid);
    // The base is the first chunk's data, 8 bytes after its header. The entries subtract header
    // positions, which gives the same distances and 0 for the first.
    Put64(head + 20, run[0].pos + 8);
    Append(head, sizeof head);
    uint8_t piece[64 * 8];
    for (uint32_t first = 0; first < n; first += 64) {
        const uint32_t count = std::min<uint32_t>(n - first, 64);
        for (uint32_t i = 0; i < count; ++i) {
            Put32(piece + 8 * i, uint32_t(run[first + i].pos - run[0].pos));
            Put32(piece + 8 * i + 4, run[first + i].size);
        }
        Append(piece, 8 * count);
    }
}

void CAVIWriter::Finalize() {
    if (!initialised) return;
    if (firstVideo) HeaderWriteAt(dmlhOffset + 8, &firstVideo->header.dwLength, 4);
    // A file with one segment gets just the legacy index. Otherwise the standard indexes go out
    // before EndSegment, so that the last 'movi' list includes them.
    if (segmentsDone > 0) {
        MyByteBuffer entries(16 * size_t(superIndexSlots));
        uint8_t indxHeader[32];
        for (StreamRecord& s : streams) {
            if (s.count == 0) continue;  // nothing to index: its reserve stays JUNK
            BuildSuperIndex(s, indxHeader, entries.data());
            HeaderWriteAt(s.indxOffset, indxHeader, sizeof indxHeader);
            HeaderWrite(entries.data(), uint32_t(entries.size()));
        }
    }
    EndSegment();
    output->Flush();
    // Comes before the patches, while pos is still the end of the data.
    output->Truncate(uint64_t(pos));

    for (const StreamRecord& s : streams) {
        const AVIStreamHeader& h = s.stream->header;
        if (h.fccType != kVids) continue;
        if (s.count && h.dwScale) {
            // Average bytes per second over the whole file: 30000000 bytes in 300 chunks at rate
            // 30 and scale 1 give 3000000. The clamps keep the conversion to 32 bits in range.
            double rate = std::floor(double(pos) / s.count * h.dwRate / h.dwScale + 0.5);
            mainHeader.dwMaxBytesPerSec = rate <= 0 ? 0 : rate >= 4294967295.0 ? 0xFFFFFFFFu : uint32_t(rate);
        }
        break;
    }

    HeaderWriteAt(avihOffset + 8, &mainHeader, sizeof mainHeader);
    for (const StreamRecord& s : streams) {
        CAVIWriterStream& st = *s.stream;
        // Writes the final dwLength and dwSuggestedBufferSize, which were 0 in the header Init
        // wrote if no chunk had come before.
        HeaderWriteAt(s.strhOffset + 8, &st.header, sizeof(AVIStreamHeader));
        if (!s.isVideo) {
            // The format keeps the room it was given in the header.
            MyByteBuffer block(s.strfSize, 0);
            std::memcpy(block.data(), st.format.data(), std::min<size_t>(s.strfSize, st.format.size()));
            HeaderWriteAt(s.strfOffset + 8, block.data(), s.strfSize);
        }
    }
    if (segmentInfoRoom) {
        MyByteBuffer block(segmentInfoRoom, 0);
        std::memcpy(block.data(), segmentInfo.data(), std::min<size_t>(segmentInfoRoom, segmentInfo.size()));
        HeaderWriteAt(segmOffset + 8, block.data(), segmentInfoRoom);
    }
    Patch(0, header.data(), uint32_t(header.size()));
    // Must follow the header patch: the header image still holds 0 as the first RIFF size and
    // would overwrite the real one.
    for (const Segment& s : segments) {
        Patch(s.riffPos + 4, &s.riffSize, 4);
        Patch(s.moviPos + 4, &s.moviSize, 4);
    }
    output->Close();
    initialised = false;
}
