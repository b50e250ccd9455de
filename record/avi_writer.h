// AVI writer with the OpenDML extensions: a first RIFF 'AVI ' segment
// (header, 'movi' list, legacy 'idx1'), further 'AVIX' segments as the data
// outgrows the segment limits, a super index per stream in the header and
// standard indexes at the end. Chunks of any number of streams arrive one at
// a time, interleaved in arrival order. Every failure is raised as a MyError;
// a chunk that fails leaves neither bytes nor an index entry behind.
#pragma once

#include <cstdint>
#include <memory>

#include "record/my_error.h"
#include "win/windows.h"

class IAsyncFileWriter;
class CAVIWriter;

#pragma pack(push, 2)
struct AVIStreamHeader {
    uint32_t fccType;
    uint32_t fccHandler;
    uint32_t dwFlags;
    uint16_t wPriority;
    uint16_t wLanguage;
    uint32_t dwInitialFrames;
    uint32_t dwScale;
    uint32_t dwRate;
    uint32_t dwStart;
    uint32_t dwLength;
    uint32_t dwSuggestedBufferSize;
    uint32_t dwQuality;
    uint32_t dwSampleSize;
    struct {
        int16_t left, top, right, bottom;
    } rcFrame;
};
#pragma pack(pop)
static_assert(sizeof(AVIStreamHeader) == 56, "strh is 56 bytes");

struct MainAVIHeader {
    uint32_t dwMicroSecPerFrame;
    uint32_t dwMaxBytesPerSec;
    uint32_t dwPaddingGranularity;
    uint32_t dwFlags;
    uint32_t dwTotalFrames;
    uint32_t dwInitialFrames;
    uint32_t dwStreams;
    uint32_t dwSuggestedBufferSize;
    uint32_t dwWidth;
    uint32_t dwHeight;
    uint32_t dwReserved[4];
};
static_assert(sizeof(MainAVIHeader) == 56, "avih is 56 bytes");

class IAVIWriterStream {
public:
    virtual ~IAVIWriterStream() = default;
    virtual const void* GetFormat() = 0;
    virtual uint32_t GetFormatSize() = 0;
    virtual void SetFormat(const void* data, uint32_t size) = 0;
    virtual const AVIStreamHeader& GetStreamInfo() = 0;
    virtual void SetStreamInfo(const AVIStreamHeader& header) = 0;
    // One chunk: BeginWrite, WriteData, EndWrite. Flag 0x10 marks a key frame.
    virtual void Write(uint32_t flags, const void* data, uint32_t bytes, uint32_t samples) = 0;
    virtual void BeginWrite(uint32_t flags, uint32_t bytes, uint32_t samples) = 0;
    // Appends bytes of the chunk (zeros for null data); the caller writes
    // exactly the byte count announced to BeginWrite.
    virtual void WriteData(const void* data, uint32_t bytes) = 0;
    virtual void EndWrite() = 0;
};

// The stream's format block and header.
class CAVIWriterStreamBase : public IAVIWriterStream {
public:
    const void* GetFormat() override { return format.data(); }
    uint32_t GetFormatSize() override { return uint32_t(format.size()); }
    void SetFormat(const void* data, uint32_t size) override;
    const AVIStreamHeader& GetStreamInfo() override { return header; }
    // Copies a header, clearing its dwLength and dwSuggestedBufferSize.
    void SetStreamInfo(const AVIStreamHeader& info) override;

protected:
    friend class CAVIWriter;
    MyByteBuffer format;
    AVIStreamHeader header{};
};

class CAVIWriterStream : public CAVIWriterStreamBase {
public:
    CAVIWriterStream(CAVIWriter* writer, uint32_t number) : writer(writer), number(number) {}
    void Write(uint32_t flags, const void* data, uint32_t bytes, uint32_t samples) override;
    void BeginWrite(uint32_t flags, uint32_t bytes, uint32_t samples) override;
    void WriteData(const void* data, uint32_t bytes) override;
    void EndWrite() override;

private:
    CAVIWriter* writer;
    uint32_t number;
};

class CAVIWriter {
public:
    CAVIWriter();
    ~CAVIWriter();
    CAVIWriter(const CAVIWriter&) = delete;
    CAVIWriter& operator=(const CAVIWriter&) = delete;

    // Settings, called before Init.
    void LimitFirstSegment() { firstLimit = 0x3F000000; }
    void SetIndexLimits(uint32_t slots, uint32_t entries);
    void SetCaptureFile(bool capture) { captureFile = capture; }
    void SetBuffering(uint32_t bytes, uint32_t block) {
        bufferBytes = bytes;
        blockBytes = block;
    }
    // Makes the 'segm' block exactly size bytes: first byte 1 when flag is
    // false, 0 when true; text with its terminator from the second byte on.
    void SetSegmentInfo(bool flag, const char* text, int size);

    // Streams are created before Init; the header holds exactly those.
    CAVIWriterStream* CreateVideoStream();
    CAVIWriterStream* CreateAudioStream();

    // Creates the file and writes the header; true.
    bool Init(const WCHAR* path);
    // Writes the indexes, patches the header and sizes and closes the file.
    void Finalize();

private:
    friend class CAVIWriterStream;
    friend struct AviWriterTestAccess;

    struct IndexEntry {
        uint64_t pos;  // of the chunk's header
        uint32_t ckid;
        uint32_t size;  // bit 31: not a key frame
    };
    static constexpr uint32_t kEntriesPerBlock = 1024;
    using IndexBlock = std::unique_ptr<IndexEntry[]>;

    struct Segment {
        uint64_t riffPos;
        uint64_t moviPos;
        uint32_t riffSize;
        uint32_t moviSize;
    };

    struct StreamRecord {
        std::unique_ptr<CAVIWriterStream> stream;
        int64_t maxGap;
        uint64_t lastPos;
        uint32_t count;
        uint32_t ckid;
        uint32_t strhOffset, strfOffset, indxOffset;
        uint32_t strfSize;  // room for 'strf' in the header
        bool isVideo;
    };

    // What one chunk changes, so that a chunk that fails can be taken back.
    struct ChunkCheckpoint {
        uint32_t streamNumber;
        int64_t pos, maxPos;
        uint32_t segmentBytes, segmentsDone, indexCount, indexAllowance;
        size_t segmentCount;
        Segment lastSegment;
        int64_t maxGap;
        uint64_t lastPos;
        uint32_t count;
        uint32_t dwLength, dwSuggestedBufferSize;
        uint32_t dwTotalFrames;
        bool open;
    };

    CAVIWriterStream* CreateStream(bool video);
    void Append(const void* data, uint32_t bytes);
    void Patch(uint64_t position, const void* data, uint32_t bytes);
    void HeaderWrite(const void* data, uint32_t bytes);
    void HeaderWriteAt(uint32_t offset, const void* data, uint32_t bytes);
    uint32_t HeaderBeginList(uint32_t fourcc);
    void HeaderEndList(uint32_t sizeOffset);
    uint32_t HeaderChunk(uint32_t fourcc, const void* data, uint32_t bytes);
    uint32_t CurrentLimit() const { return segmentsDone ? laterLimit : firstLimit; }
    uint32_t EntriesPerStandardIndex(int64_t gap) const;
    IndexEntry& Entry(uint32_t i) { return index[i / kEntriesPerBlock][i % kEntriesPerBlock]; }

    void BeginSegment();
    void EndSegment();
    void WriteLegacyIndex();

    // Chunk steps, called by the streams.
    void SaveChunk(uint32_t streamNumber, uint32_t bytes);
    void BeginChunk(uint32_t streamNumber, uint32_t flags, uint32_t bytes);
    void ChunkData(const void* data, uint32_t bytes);
    void EndChunk();
    void AbortChunk();

    void BuildSuperIndex(StreamRecord& s, uint8_t* indxHeader, uint8_t* entries);
    void WriteStandardIndex(uint8_t* superEntry, const IndexEntry* run, uint32_t n, uint32_t ckid,
                            uint32_t sampleSize);

    IAsyncFileWriter* output = nullptr;
    int64_t pos = 0;
    uint32_t segmentBytes = 0;
    MyVector<Segment> segments;
    uint32_t segmentsDone = 0;
    uint32_t cursor = 0;
    uint32_t avihOffset = 0, dmlhOffset = 0, segmOffset = 0;
    uint32_t superIndexSlots = 256, entriesPerIndex = 8192;
    MyVector<IndexBlock> index;
    uint32_t indexCount = 0;
    MyByteBuffer header;
    MainAVIHeader mainHeader{};
    uint32_t bufferBytes = 0x100000, blockBytes = 0x40000;
    uint32_t firstLimit = 0x7F000000, laterLimit = 0x7F000000;
    bool captureFile = false;
    bool initialised = false;
    MyByteBuffer segmentInfo;
    uint32_t segmentInfoRoom = 0;  // size of the 'segm' chunk in the header
    int64_t maxPos = 0;
    MyVector<StreamRecord> streams;
    CAVIWriterStream* firstVideo = nullptr;
    CAVIWriterStream* firstAudio = nullptr;
    uint32_t indexAllowance = 0;
    bool onFAT = false;
    ChunkCheckpoint chunk{};
};

CAVIWriter* CreateAVIWriter();
