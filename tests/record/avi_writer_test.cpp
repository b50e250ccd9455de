/*
 * Records synthetic video and audio through the AVI writer, then checks the resulting files from
 * two sides: walking the RIFF chunks to compare offsets, sizes and header fields, and letting
 * ffmpeg decode the streams. A Recording keeps a copy of each payload whose write returned, and
 * the decoded output has to equal that copy. The usual order of calls is settings, streams, Start,
 * writes, Finalize, then reading back. Failures come from simulated faults, a fake volume or a
 * file size limit, which the fixture resets after each test.
 */
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "avi_test_util.h"
#include "record/avi_writer.h"
#include "record/my_error.h"
#include "sim/control.h"
#include "sim/file_control.h"

// Segment limits small enough for tests to cross them with little data.
struct AviWriterTestAccess {
    // Called after the Recording constructor and before Start. As a guide for choosing limits, a
    // 64x48 YUY2 frame takes 6144 bytes plus an 8-byte chunk header, so 64 KiB has room for ten
    // frames but not eleven.
    static void SetSegmentLimits(CAVIWriter& w, uint32_t first, uint32_t later) {
        w.firstLimit = first;
        w.laterLimit = later;
    }
    static int64_t MaxPos(const CAVIWriter& w) { return w.maxPos; }
};

namespace {

using avitest::Chunk;

constexpr uint32_t kYUY2 = MAKEFOURCC('Y', 'U', 'Y', '2');

// Couples a writer with the bytes it is expected to have stored. AddVideo and AddAudio must come
// before Start, and either may be left out, because WriteFrame and ExpectDecodesTo skip a stream
// whose pointer is null.
struct Recording {
    std::unique_ptr<CAVIWriter> writer{CreateAVIWriter()};
    CAVIWriterStream* video = nullptr;
    CAVIWriterStream* audio = nullptr;
    std::vector<uint8_t> videoBytes, audioBytes;
    // Number that selects the pattern of the next frame and block. It advances only at the end of
    // a WriteFrame that did not throw, so tests that want a new pattern after a failure advance it
    // themselves.
    int frames = 0;
    uint32_t frameBytes = 0, audioBlock = 0;

    // The settings the AVI recorder uses.
    Recording() {
        writer->LimitFirstSegment();
        // Up to 256 super index entries, each covering a standard index of up to 8192 chunks.
        // Tests that need to reach these bounds set smaller ones before Start.
        writer->SetIndexLimits(256, 8192);
        writer->SetCaptureFile(true);
        writer->SetBuffering(0x100000, 0x80000);
        writer->SetSegmentInfo(true, nullptr, 261);
    }
    void AddVideo(int width, int height, uint32_t fourcc, int bits, int fps) {
        video = writer->CreateVideoStream();
        AVIStreamHeader h{};
        h.fccType = MAKEFOURCC('v', 'i', 'd', 's');
        h.fccHandler = fourcc;
        // Rate divided by scale is the frame rate, so a scale of 1 lets dwRate hold the frames per
        // second directly.
        h.dwScale = 1;
        h.dwRate = uint32_t(fps);
        h.rcFrame = {0, 0, int16_t(width), int16_t(height)};
        video->SetStreamInfo(h);
        // For 64x48 at 16 bits this is 64 * 48 * 16 / 8 = 6144 bytes. Rows get no padding here, so
        // the width must give rows that need none.
        frameBytes = uint32_t(width * height * bits / 8);
        BITMAPINFOHEADER bi{40, width, height, 1, WORD(bits), fourcc, frameBytes, 0, 0, 0, 0};
        video->SetFormat(&bi, sizeof bi);
    }
    void AddAudio(uint32_t rate, int channels, int bits, uint32_t blockBytes) {
        audio = writer->CreateAudioStream();
        const WORD align = WORD(channels * bits / 8);
        AVIStreamHeader h{};
        h.fccType = MAKEFOURCC('a', 'u', 'd', 's');
        h.dwScale = 1;
        h.dwRate = rate;
        // A non-zero sample size makes the stream count in sample frames instead of chunks: 16-bit
        // stereo gives 4 bytes for each.
        h.dwSampleSize = align;
        audio->SetStreamInfo(h);
        WAVEFORMATEX wf{WAVE_FORMAT_PCM, WORD(channels), rate, rate * align, align, WORD(bits), 0};
        // 18 bytes are the 16 bytes of PCM fields and the two of cbSize, which is 0 because no
        // extra format data follows.
        audio->SetFormat(&wf, 18);
        audioBlock = blockBytes;
    }
    bool Start(const std::string& path) { return writer->Init(avitest::Wide(path).c_str()); }

    // The bytes depend on position and on n, so a lost, repeated or swapped frame changes the
    // decoded result. Neighbouring frames differ by 13 in each byte, modulo 256, and the pattern
    // repeats after 256 frames.
    std::vector<uint8_t> Frame(int n) const {
        std::vector<uint8_t> f(frameBytes);
        for (size_t i = 0; i < f.size(); ++i) f[i] = uint8_t(i * 7 + size_t(n) * 13 + (i >> 8));
        return f;
    }
    std::vector<uint8_t> Block(int n) const {
        std::vector<uint8_t> b(audioBlock);
        for (size_t i = 0; i < b.size(); ++i) b[i] = uint8_t(i * 3 + size_t(n) * 31);
        return b;
    }
    // One video frame and one audio block; what was written counts only when the calls succeed.
    void WriteFrame() {
        // The copy is appended after Write returns, so an exception leaves it without the refused
        // chunk. If the video write succeeds and the audio write throws, the video bytes stay
        // counted, and they are expected in the file.
        if (video) {
            auto f = Frame(frames);
            video->Write(0x10, f.data(), uint32_t(f.size()), 1);
            videoBytes.insert(videoBytes.end(), f.begin(), f.end());
        }
        if (audio) {
            auto b = Block(frames);
            // The last argument is the length in sample frames: a block of 17640 bytes at 4 bytes
            // each counts as 4410, a tenth of a second at 44100 Hz.
            audio->Write(0x10, b.data(), uint32_t(b.size()), uint32_t(b.size()) / audio->GetStreamInfo().dwSampleSize);
            audioBytes.insert(audioBytes.end(), b.begin(), b.end());
        }
        ++frames;
    }
};

std::vector<Chunk> WalkFile(const std::vector<uint8_t>& bytes) { return avitest::Walk(bytes, 0, bytes.size()); }

// The result points into the given vector, in file order. A caller that keeps the pointers must
// keep the chunks alive too; on a temporary, only the size may be used, within the same
// expression.
std::vector<const Chunk*> Find(const std::vector<Chunk>& chunks, const std::string& id) {
    std::vector<const Chunk*> out;
    for (const Chunk& c : chunks)
        if (c.id == id) out.push_back(&c);
    return out;
}

// Copies the header that follows the 8 bytes of chunk id and size. A stream number past the last
// 'strh' returns a zeroed header, so the caller's comparison fails instead of reading out of
// range.
AVIStreamHeader StreamHeader(const std::vector<uint8_t>& bytes, const std::vector<Chunk>& chunks, size_t stream) {
    AVIStreamHeader h{};
    auto strh = Find(chunks, "strh");
    if (stream < strh.size()) std::memcpy(&h, bytes.data() + strh[stream]->offset + 8, sizeof h);
    return h;
}

// Skips when the ffmpeg tools are absent, since the comparisons depend on them. The simulated
// conditions live outside the Recording, so one left set would carry over into the next test;
// TearDown runs even when a test ends early.
struct AviWriterTest : ::testing::Test {
    void SetUp() override {
        if (!avitest::HaveFFmpeg()) {
            GTEST_SKIP() << "ffmpeg and ffprobe are needed";
        }
    }
    void TearDown() override {
        vuv::sim::ClearFaults();
        vuv::sim::ClearFakeVolumes();
        vuv::sim::LimitFileSize(0);
    }
    // ffmpeg reads the file cleanly and decodes exactly what was written.
    void ExpectDecodesTo(const std::string& path, const Recording& r, const std::string& pixFmt = "yuyv422") {
        EXPECT_EQ(avitest::FFmpegErrors(path), "");
        // The expected packet count follows from the bytes kept: 30 frames of 6144 bytes are
        // 184320 bytes, which divide back into 30. Comparing inside EXPECT_TRUE keeps a mismatch
        // from printing both buffers.
        if (r.video) {
            EXPECT_EQ(avitest::PacketCount(path, "v"), int(r.videoBytes.size() / r.frameBytes));
            EXPECT_TRUE(avitest::Decode(path, "v", pixFmt) == r.videoBytes) << "video of " << path;
        }
        if (r.audio) {
            EXPECT_TRUE(avitest::Decode(path, "a") == r.audioBytes) << "audio of " << path;
        }
    }
    avitest::TempDir dir;
};

TEST_F(AviWriterTest, TheHeaderEndsAtAMultipleOf2048AndNotBefore8192) {
    // Each row adds up to where 'movi' starts, counting the JUNK chunk's own 8-byte header. With
    // audio, 9108 + 8 + 1124 = 10240, the next multiple of 2048. Without it, 4878 + 8 + 3306 =
    // 8192, the minimum.
    struct Case {
        bool audio;
        uint64_t junkAt;
        uint32_t junkBytes;
        uint64_t moviAt;
    } cases[] = {{true, 9108, 1124, 10240}, {false, 4878, 3306, 8192}};
    for (const Case& c : cases) {
        Recording r;
        r.AddVideo(64, 48, kYUY2, 16, 10);
        if (c.audio) r.AddAudio(44100, 2, 16, 17640);
        const std::string path = dir.File(c.audio ? "av.avi" : "v.avi");
        ASSERT_TRUE(r.Start(path));
        r.WriteFrame();
        r.writer->Finalize();
        auto bytes = avitest::ReadAll(path);
        auto chunks = WalkFile(bytes);
        std::vector<std::string> top;
        for (const Chunk& ch : chunks)
            if (ch.depth == 1) top.push_back(ch.id);
        EXPECT_EQ(top, (std::vector<std::string>{"LIST:hdrl", "JUNK", "LIST:movi", "idx1"}));
        auto junk = Find(chunks, "JUNK");
        // The earlier JUNK chunks lie inside the stream lists, so the last one in file order is
        // the padding between the header list and 'movi'.
        const Chunk* afterHeader = junk.back();
        EXPECT_EQ(afterHeader->offset, c.junkAt);
        EXPECT_EQ(afterHeader->size, c.junkBytes);
        EXPECT_EQ(Find(chunks, "LIST:movi")[0]->offset, c.moviAt);
        // Each strl keeps its index reserve as JUNK in a file of one segment.
        EXPECT_EQ(junk.size(), c.audio ? 3u : 2u);
        // The reserve has room for a super index of 256 entries: 256 * 16 bytes plus 24 bytes of
        // fixed fields make 4120.
        EXPECT_EQ(junk[0]->size, 4120u);
        EXPECT_EQ(Find(chunks, "dmlh")[0]->size, 248u);
        EXPECT_EQ(Find(chunks, "segm")[0]->size, 261u);
        // The RIFF size field leaves out its own 8-byte header, so with a single segment it is the
        // file size less 8.
        EXPECT_EQ(avitest::Get32(bytes, 4), bytes.size() - 8);
    }
}

TEST_F(AviWriterTest, AFileOfOneSegmentHoldsEveryFrameAndSampleInOrder) {
    Recording r;
    r.AddVideo(64, 48, kYUY2, 16, 10);
    r.AddAudio(44100, 2, 16, 17640);
    const std::string path = dir.File("one.avi");
    ASSERT_TRUE(r.Start(path));
    for (int i = 0; i < 30; ++i) r.WriteFrame();
    r.writer->Finalize();
    ExpectDecodesTo(path, r);

    auto bytes = avitest::ReadAll(path);
    auto chunks = WalkFile(bytes);
    EXPECT_EQ(Find(chunks, "RIFF:AVIX").size(), 0u);
    // One 16-byte entry for each chunk: 30 video frames and 30 audio blocks.
    EXPECT_EQ(Find(chunks, "idx1")[0]->size, 60u * 16);
    EXPECT_EQ(Find(chunks, "00db").size() + Find(chunks, "00dc").size(), 30u);
    EXPECT_EQ(Find(chunks, "01wb").size(), 30u);
    MainAVIHeader avih;
    std::memcpy(&avih, bytes.data() + Find(chunks, "avih")[0]->offset + 8, sizeof avih);
    EXPECT_EQ(avih.dwTotalFrames, 30u);
    EXPECT_EQ(avih.dwStreams, 2u);
    EXPECT_EQ(avih.dwMicroSecPerFrame, 100000u);
    EXPECT_EQ(avih.dwFlags, 0x10110u);
    EXPECT_EQ(avih.dwWidth, 64u);
    // The expected rate is the whole file, headers and index included, spread over its playing
    // time: the size divided by 30 frames, times 10 frames a second, rounded to the nearest byte.
    EXPECT_EQ(avih.dwMaxBytesPerSec, uint32_t(double(bytes.size()) / 30 * 10 + 0.5));
    EXPECT_EQ(avitest::Get32(bytes, Find(chunks, "dmlh")[0]->offset + 8), 30u);
    AVIStreamHeader v = StreamHeader(bytes, chunks, 0), a = StreamHeader(bytes, chunks, 1);
    EXPECT_EQ(v.dwLength, 30u);
    EXPECT_EQ(v.dwSuggestedBufferSize, r.frameBytes);
    // Audio length is in sample frames, not blocks: 30 * 17640 / 4 = 132300.
    EXPECT_EQ(a.dwLength, 30u * 17640 / 4);
}

TEST_F(AviWriterTest, UncompressedRgbFramesAreStoredBottomUpAsDibChunks) {
    Recording r;
    r.AddVideo(64, 48, 0, 24, 25);
    const std::string path = dir.File("rgb.avi");
    ASSERT_TRUE(r.Start(path));
    for (int i = 0; i < 5; ++i) r.WriteFrame();
    r.writer->Finalize();
    auto chunks = WalkFile(avitest::ReadAll(path));
    EXPECT_EQ(Find(chunks, "00db").size(), 5u);
    // The decoder turns the bottom-up rows round.
    Recording flipped;
    flipped.video = r.video;
    flipped.frameBytes = r.frameBytes;
    const size_t row = 64 * 3;
    for (size_t f = 0; f < 5; ++f)
        for (size_t y = 0; y < 48; ++y) {
            // Output row y comes from stored row 47 - y, so row 0 is the last one written. A row
            // is 64 * 3 = 192 bytes, a multiple of 4, and so needs no padding.
            auto from = r.videoBytes.begin() + long(f * r.frameBytes + (47 - y) * row);
            flipped.videoBytes.insert(flipped.videoBytes.end(), from, from + long(row));
        }
    ExpectDecodesTo(path, flipped, "bgr24");
}

TEST_F(AviWriterTest, DataPastTheSegmentLimitsGoesIntoAvixSegmentsWithOpenDmlIndexes) {
    Recording r;
    r.writer->SetIndexLimits(256, 16);  // several standard indexes per stream
    // Each round adds 6152 bytes of video and 4418 of audio, headers included. 120 rounds come to
    // about 1.27 MB, which a first segment of 64 KiB and later ones of 150 KiB have to split many
    // times.
    AviWriterTestAccess::SetSegmentLimits(*r.writer, 64 * 1024, 150 * 1024);
    r.AddVideo(64, 48, kYUY2, 16, 10);
    r.AddAudio(22050, 1, 16, 4410);
    const std::string path = dir.File("odml.avi");
    ASSERT_TRUE(r.Start(path));
    for (int i = 0; i < 120; ++i) r.WriteFrame();
    r.writer->Finalize();
    ExpectDecodesTo(path, r);

    auto bytes = avitest::ReadAll(path);
    auto chunks = WalkFile(bytes);
    auto riffs = Find(chunks, "RIFF:AVIX");
    EXPECT_GE(riffs.size(), 5u);
    uint64_t end = 0;
    for (const Chunk& c : chunks)
        if (c.depth == 0) end = c.offset + 8 + c.size;
    EXPECT_EQ(end, bytes.size());  // the segments tile the file
    EXPECT_EQ(Find(chunks, "idx1").size(), 1u);
    EXPECT_EQ(Find(chunks, "indx").size(), 2u);
    // 120 chunks at 16 for each index fill seven and leave 8 over for an eighth: 120 / 16 + 1 = 8
    // in integer arithmetic.
    EXPECT_EQ(Find(chunks, "ix00").size(), 120u / 16 + 1);
    EXPECT_EQ(Find(chunks, "ix01").size(), 120u / 16 + 1);
    // Only the first segment's chunks are in idx1, and its frames in the main header.
    EXPECT_LT(Find(chunks, "idx1")[0]->size / 16, 240u);
    uint32_t firstSegmentFrames = 0;
    // The comparison adds 1 for a frame that lies before the first AVIX segment and 0 for the
    // others.
    for (const Chunk* c : Find(chunks, "00dc")) firstSegmentFrames += c->offset < riffs[0]->offset;
    MainAVIHeader avih;
    std::memcpy(&avih, bytes.data() + Find(chunks, "avih")[0]->offset + 8, sizeof avih);
    EXPECT_EQ(avih.dwTotalFrames, firstSegmentFrames);
    // The extra 1024 bytes allow a segment to end somewhat past its limit.
    for (const Chunk* c : riffs) EXPECT_LE(c->size, 150u * 1024 + 1024);
}

TEST_F(AviWriterTest, AFileOverTheFirstGigabyteReadsWhole) {
    struct statvfs fs;
    if (statvfs(dir.path().c_str(), &fs) != 0 || uint64_t(fs.f_bavail) * fs.f_frsize < (3ull << 30)) {
        GTEST_SKIP() << "needs a few GiB free in " << dir.path();
    }
    Recording r;
    r.AddVideo(1920, 1080, kYUY2, 16, 30);
    const std::string path = dir.File("big.avi");
    ASSERT_TRUE(r.Start(path));
    // 0x3F000000 bytes of frames close the first segment.
    const int frames = int(0x3F000000 / (r.frameBytes + 16)) + 4;
    std::vector<uint8_t> frame(r.frameBytes, 0x80);
    for (int i = 0; i < frames; ++i) {
        // Stamps the frame number into the first bytes, so that successive frames differ without
        // refilling 4 MB each time.
        std::memcpy(frame.data(), &i, sizeof i);
        r.video->Write(0x10, frame.data(), r.frameBytes, 1);
    }
    r.writer->Finalize();
    // The second segment follows the first.
    std::ifstream in(path, std::ios::binary);
    uint32_t first[3], second[3];
    in.read(reinterpret_cast<char*>(first), sizeof first);
    // The size at first[1] excludes the 8 bytes of id and size, so adding 8 lands on the next
    // segment. Only the headers are read, which avoids loading more than a gigabyte.
    in.seekg(8 + std::streamoff(first[1]));
    in.read(reinterpret_cast<char*>(second), sizeof second);
    EXPECT_EQ(avitest::FourCC(second[0]) + avitest::FourCC(second[2]), "RIFFAVIX");
    EXPECT_EQ(avitest::FFmpegErrors(path, "-c copy"), "");  // reading every packet is enough here
    EXPECT_EQ(avitest::PacketCount(path, "v"), frames);
    unlink(path.c_str());
}

TEST_F(AviWriterTest, OnAFatVolumeAChunkThatWouldPass4GigabytesIsRefused) {
    vuv::sim::MountFakeVolume(dir.path(), "FAT32");
    Recording r;
    r.AddVideo(64, 48, kYUY2, 16, 10);
    const std::string path = dir.File("fat.avi");
    ASSERT_TRUE(r.Start(path));
    r.WriteFrame();
    try {
        // The length is 4096 short of 4 GiB and the file already holds more than 8192 bytes, so
        // the chunk would pass the limit. With a null pointer as data, the refusal has to come
        // before the payload is touched.
        r.video->Write(0x10, nullptr, 0xFFFFF000u, 1);
        FAIL();
    } catch (const MyError& e) {
        EXPECT_STREQ(e.Message(), "Out of file space: Files cannot exceed 4 gigabytes on a FAT32 partition.");
    }
    r.WriteFrame();
    r.writer->Finalize();
    ExpectDecodesTo(path, r);
    // The refused chunk must not count in the stream length either: only the frames before and
    // after it do.
    EXPECT_EQ(StreamHeader(avitest::ReadAll(path), WalkFile(avitest::ReadAll(path)), 0).dwLength, 2u);
}

TEST_F(AviWriterTest, ChunksTheSuperIndexCouldNotReachAreRefusedAndTheFileStillFinishes) {
    Recording r;
    r.writer->SetIndexLimits(2, 4);  // at most 8 chunks per stream
    AviWriterTestAccess::SetSegmentLimits(*r.writer, 32 * 1024, 32 * 1024);
    r.AddVideo(64, 48, kYUY2, 16, 10);
    const std::string path = dir.File("slots.avi");
    ASSERT_TRUE(r.Start(path));
    std::string message;
    // Two index slots of four chunks take eight frames. The ninth would need a third slot, which
    // is the 3 in the expected message, and the remaining frames are refused as well. Finalize
    // must still produce a file with the first eight.
    for (int i = 0; i < 12; ++i) {
        try {
            r.WriteFrame();
        } catch (const MyError& e) {
            message = e.Message();
        }
    }
    EXPECT_EQ(message,
              "AVIOutput: Not enough superindex entries to index AVI file.  (3 slots required, 2 slots preallocated)");
    r.writer->Finalize();
    EXPECT_EQ(r.videoBytes.size(), 8u * r.frameBytes);
    ExpectDecodesTo(path, r);
}

TEST_F(AviWriterTest, AFailedChunkWriteLeavesIndexAndBytesInAgreement) {
    Recording r;
    r.writer->SetBuffering(0x20000, 0x10000);  // small blocks: the worker writes often
    r.AddVideo(64, 48, kYUY2, 16, 10);
    r.AddAudio(44100, 2, 16, 17640);
    const std::string path = dir.File("failed.avi");
    ASSERT_TRUE(r.Start(path));
    for (int i = 0; i < 10; ++i) r.WriteFrame();
    // Armed once the recording is running. The error may surface in a later call than the one that
    // queued the data, so the loop accepts it in whichever round it appears and afterwards checks
    // that it came exactly once.
    vuv::sim::ArmFault("WriteFile.Overlapped");
    std::string message;
    int failures = 0;
    for (int i = 0; i < 40; ++i) {
        try {
            r.WriteFrame();
        } catch (const MyWin32Error& e) {
            message = e.Message();
            ++failures;
            ++r.frames;
            // WriteFrame counts only what succeeded; the failed chunk must have left nothing.
        }
    }
    EXPECT_EQ(failures, 1);
    EXPECT_EQ(message, "Write error occurred on file \"" + path + "\": There is not enough space on the disk.");
    r.writer->Finalize();
    ExpectDecodesTo(path, r);
}

TEST_F(AviWriterTest, AChunkWhoseWriteFailsIsTakenBackEvenAcrossASegmentSwitch) {
    // Synchronous output, so that the failure hits the chosen chunk: frame 5
    // fails on its header, frame 10 (which closes the first segment) on 'idx1'.
    for (int failing : {5, 10}) {
        // Both faults must be armed before Start, because they act on the opening of the file.
        vuv::sim::ArmFault("CreateFile.NoBuffering");
        vuv::sim::ArmFault("CreateFile.WriteThrough");
        Recording r;
        AviWriterTestAccess::SetSegmentLimits(*r.writer, 64 * 1024, 64 * 1024);
        r.AddVideo(64, 48, kYUY2, 16, 10);
        const std::string path = dir.File("sync" + std::to_string(failing) + ".avi");
        ASSERT_TRUE(r.Start(path));
        for (int i = 0; i < failing; ++i) r.WriteFrame();
        vuv::sim::ArmFault("WriteFile");
        EXPECT_THROW(r.WriteFrame(), MyWin32Error);
        // Moves on to a new pattern, so that bytes left over from the failed frame could not pass
        // for the next one.
        ++r.frames;
        for (int i = 0; i < 20; ++i) r.WriteFrame();
        r.writer->Finalize();
        ExpectDecodesTo(path, r);
        EXPECT_GE(Find(WalkFile(avitest::ReadAll(path)), "RIFF:AVIX").size(), 1u);
    }
}

// Ends at the first error, whose text goes to *message; that string must be empty on entry or
// nothing is written. An exception without text gets a placeholder, because an empty message would
// keep the loop running. The round limit ends the loop if no error comes.
void FillUntilFull(Recording& r, std::string* message) {
    for (int i = 0; i < 100000 && message->empty(); ++i) {
        try {
            r.WriteFrame();
        } catch (const MyError& e) {
            *message = e.Message() ? e.Message() : "(no message)";
        }
    }
}

TEST_F(AviWriterTest, AFullDiskStopsTheRecordingWithNothingLostBeforeIt) {
    vuv::sim::LimitFileSize(3 * 1024 * 1024);
    Recording r;
    r.AddVideo(64, 48, kYUY2, 16, 10);
    const std::string path = dir.File("full.avi");
    ASSERT_TRUE(r.Start(path));
    std::string message;
    FillUntilFull(r, &message);
    EXPECT_EQ(message, "Not enough space to write additional data.");
    // Runs with the size limit still in force, so the index has to fit within the same 3 MiB that
    // stopped the frames.
    r.writer->Finalize();  // the room reserved with each chunk takes the index
    vuv::sim::LimitFileSize(0);
    ExpectDecodesTo(path, r);
    EXPECT_GT(r.videoBytes.size(), 2u * 1024 * 1024);
}

TEST_F(AviWriterTest, ARealFullDiskStopsTheRecordingWithNothingLostBeforeIt) {
    avitest::TempDir mountPoint;
    if (geteuid() != 0 || mount("tmpfs", mountPoint.path().c_str(), "tmpfs", 0, "size=4m") != 0) {
        GTEST_SKIP() << "mounting a small tmpfs needs root";
    }
    // Declared after mountPoint and so destroyed before it: the volume is detached before the
    // directory is cleaned up, also when an assertion returns early. The inner block below
    // destroys the Recording first.
    struct Unmount {
        std::string path;
        ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
    } unmount{mountPoint.path()};
    {
        Recording r;
        r.AddVideo(64, 48, kYUY2, 16, 10);
        r.AddAudio(44100, 2, 16, 17640);
        const std::string path = mountPoint.File("full.avi");
        ASSERT_TRUE(r.Start(path));
        std::string message;
        FillUntilFull(r, &message);
        EXPECT_NE(message, "");
        r.writer->Finalize();
        ExpectDecodesTo(path, r);
    }
}

TEST_F(AviWriterTest, AWriterDeletedWithoutFinalizeCutsTheFileAtItsLastByte) {
    Recording r;
    r.AddVideo(64, 48, kYUY2, 16, 10);
    const std::string path = dir.File("cut.avi");
    ASSERT_TRUE(r.Start(path));
    for (int i = 0; i < 3; ++i) r.WriteFrame();
    // Has to be read before the reset below destroys the writer. The sum is the 'movi' offset, its
    // 12-byte list header and three chunks: 8192 + 12 + 3 * 6152 = 26660, with no index after
    // them.
    const int64_t end = AviWriterTestAccess::MaxPos(*r.writer);
    EXPECT_EQ(end, 8192 + 12 + 3 * (8 + int64_t(r.frameBytes)));
    r.writer.reset();
    EXPECT_EQ(avitest::FileSize(path), uint64_t(end));
}

TEST_F(AviWriterTest, OddChunksArePaddedAndStreamLengthsSaturate) {
    Recording r;
    r.AddAudio(8000, 1, 8, 441);
    const std::string path = dir.File("odd.avi");
    ASSERT_TRUE(r.Start(path));
    for (int i = 0; i < 3; ++i) r.WriteFrame();
    auto b = r.Block(9);
    // The three blocks before count 3 * 441 = 1323 samples. Adding 0xFFFFFFF0 passes 32 bits and
    // would wrap to 1307, so the length has to stay at the largest value.
    r.audio->Write(0x10, b.data(), 441, 0xFFFFFFF0u);
    r.writer->Finalize();
    EXPECT_EQ(avitest::FFmpegErrors(path), "");
    auto bytes = avitest::ReadAll(path);
    auto chunks = WalkFile(bytes);
    auto wb = Find(chunks, "00wb");
    ASSERT_EQ(wb.size(), 4u);
    for (size_t i = 0; i + 1 < wb.size(); ++i) {
        EXPECT_EQ(wb[i]->size, 441u);
        // The size field keeps the true 441 bytes, while the next chunk starts after 442, because
        // RIFF chunks begin at even offsets.
        EXPECT_EQ(wb[i + 1]->offset, wb[i]->offset + 8 + 442);
    }
    EXPECT_EQ(StreamHeader(bytes, chunks, 0).dwLength, 0xFFFFFFFFu);
}

}  // namespace
