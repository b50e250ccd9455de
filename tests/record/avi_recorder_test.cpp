/*
 * Exercises the AVI recorder and the muxer module by writing real files and then examining what
 * landed on disk. A typical test opens a recorder, adds streams, starts it, feeds it generated
 * bytes and closes it; only then is the file read, since closing is what finishes it. ffmpeg and
 * ffprobe judge the file from outside, while the chunk walker and the Find and Read helpers look
 * at individual headers and index entries. The simulated platform layer supplies failures, size
 * limits, held writes and captured debug output, and the fixture resets the faults and the size
 * limit after each test.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "VuvRecord.h"
#include "avi_test_util.h"
#include "record/avi_file2.h"
#include "record/avi_muxer_module.h"
#include "record/avi_writer.h"
#include "sim/control.h"
#include "sim/file_control.h"

namespace {

using avitest::Chunk;

// Small frames keep the files short, and a width of 64 makes an RGB24 row 192 bytes, already a
// multiple of four. DIB rows are padded to that multiple, so a width that broke it would upset the
// plain width times height sizes used below.
constexpr int kWidth = 64, kHeight = 48;

// Builds repeatable test data that differs between frames and between rows. Since 7 * 256 wraps to
// zero in a byte, the i >> 8 term is what stops the data from repeating every 256 bytes: with n =
// 1, byte 0 is 13 and byte 256 is 14. Neighbouring values of n shift all bytes by 13, so a swapped
// or repeated frame shows up in a comparison.
std::vector<uint8_t> Pattern(size_t bytes, int n) {
    std::vector<uint8_t> b(bytes);
    for (size_t i = 0; i < b.size(); ++i) b[i] = uint8_t(i * 7 + size_t(n) * 13 + (i >> 8));
    return b;
}

// The rows of a bottom-up picture in top-down order.
std::vector<uint8_t> Flip(const std::vector<uint8_t>& frame, size_t stride) {
    std::vector<uint8_t> out(frame.size());
    // The frame must be a whole number of rows and the stride must not be zero. For a 9216-byte
    // RGB24 frame with a stride of 192 this gives 48 rows, and output row 0 is taken from input
    // row 47.
    const size_t rows = frame.size() / stride;
    for (size_t y = 0; y < rows; ++y)
        std::memcpy(out.data() + y * stride, frame.data() + (rows - 1 - y) * stride, stride);
    return out;
}

// Returns matches in file order as pointers into the given vector, so that vector must outlive the
// result and stay unmodified. The match is on the whole id: lists need their "LIST:xxxx" form, and
// a chunk that the walker marked with "!" for running past its bounds is not found under its plain
// id.
std::vector<const Chunk*> Find(const std::vector<Chunk>& chunks, const std::string& id) {
    std::vector<const Chunk*> out;
    for (const Chunk& c : chunks)
        if (c.id == id) out.push_back(&c);
    return out;
}

// Copies the start of a chunk's data into a plain struct, skipping the 8 bytes of id and size. A
// chunk shorter than T leaves the remaining fields zero, and a null chunk gives an all-zero value.
// The bytes must be the ones the chunk was walked from. Copying also avoids reading a struct at an
// unaligned address.
template <class T>
T Read(const std::vector<uint8_t>& bytes, const Chunk* chunk) {
    T value{};
    if (chunk) std::memcpy(&value, bytes.data() + chunk->offset + 8, std::min<size_t>(sizeof value, chunk->size));
    return value;
}

// Returns the values alone, comma separated, with one line per stream and the final line breaks
// cut off. Run merges stderr into the output, so a complaint from ffprobe ends up in the string
// and makes an exact comparison fail.
std::string Probe(const std::string& file, const std::string& entries) {
    std::string out;
    avitest::Run("ffprobe -v error -show_entries " + entries + " -of csv=p=0 '" + file + "'", &out);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

struct AviRecorderTest : ::testing::Test {
    void SetUp() override {
        if (!avitest::HaveFFmpeg()) GTEST_SKIP() << "ffmpeg and ffprobe are needed";
    }
    // The simulated faults and the size limit outlive a test body, and a failed ASSERT leaves the
    // body early. Resetting them here keeps one failing test from breaking those that run after
    // it.
    void TearDown() override {
        vuv::sim::ClearFaults();
        vuv::sim::LimitFileSize(0);
    }
    std::u16string Path(const std::string& name) const { return avitest::Wide(dir.File(name)); }
    avitest::TempDir dir;
};

// One row of the format table: what goes into the recorder and how the result must look to ffprobe
// and in the raw chunks. With bottomUp set, the picture is stored last row first, so the decoder's
// top-down output has to be compared with a flipped copy.
struct VideoCase {
    uint32_t format;
    const char* tag;  // ffprobe's codec_tag_string
    const char* pixFmt;
    const char* chunkId;
    size_t bytesPerFrame;
    bool bottomUp;
};

TEST_F(AviRecorderTest, EveryVideoFormatIsRecordedFrameByFrame) {
    const size_t pixels = size_t(kWidth) * kHeight;
    // With 64 * 48 = 3072 pixels the frame sizes are 9216, 12288, 6144, 6144 and 4608 bytes. The
    // RGB formats carry a zero compression field, which ffprobe prints as four zero bytes, and use
    // "db" chunks; the YUV formats carry a FourCC and use "dc" chunks.
    const VideoCase cases[] = {
        {QV_COLOR_FORMAT_RGB24, "[0][0][0][0]", "bgr24", "00db", pixels * 3, true},
        {QV_COLOR_FORMAT_RGB32, "[0][0][0][0]", "bgra", "00db", pixels * 4, true},
        {QV_COLOR_FORMAT_YUY2, "YUY2", "yuyv422", "00dc", pixels * 2, false},
        {QV_COLOR_FORMAT_UYVY, "UYVY", "uyvy422", "00dc", pixels * 2, false},
        {QV_COLOR_FORMAT_I420, "I420", "yuv420p", "00dc", pixels * 3 / 2, false},
    };
    for (const VideoCase& c : cases) {
        SCOPED_TRACE(c.tag + std::string(" ") + c.pixFmt);
        const std::string file = dir.File(std::string(c.pixFmt) + ".avi");
        std::vector<uint8_t> expected;
        {
            CAVIFile2 rec;
            ASSERT_EQ(rec.Open(avitest::Wide(file).c_str()), 1);
            ASSERT_EQ(rec.AddVideoStream(c.format, kWidth, kHeight, 25), 1);
            ASSERT_EQ(rec.Start(), 1);
            EXPECT_TRUE(rec.IsStarted());
            for (int i = 0; i < 10; ++i) {
                auto f = Pattern(c.bytesPerFrame, i);
                ASSERT_EQ(rec.WriteStream(0, f.data(), uint32_t(f.size())), 1);
                // The stride is the frame size divided by the height, for example 9216 / 48 = 192
                // for RGB24. The frame itself is handed to the recorder unflipped; only the
                // expectation is turned over.
                auto shown = c.bottomUp ? Flip(f, c.bytesPerFrame / kHeight) : f;
                expected.insert(expected.end(), shown.begin(), shown.end());
            }
            rec.Close();
            EXPECT_FALSE(rec.IsStarted());
        }
        EXPECT_EQ(avitest::FFmpegErrors(file), "");
        EXPECT_EQ(Probe(file, "stream=codec_type,codec_tag_string,width,height,r_frame_rate"),
                  std::string("video,") + c.tag + ",64,48,25/1");
        EXPECT_EQ(avitest::PacketCount(file, "v"), 10);
        if (c.format != QV_COLOR_FORMAT_RGB32) {  // ffmpeg reads the fourth byte as alpha or not by version
            EXPECT_TRUE(avitest::Decode(file, "v", c.pixFmt) == expected);
        }

        const auto bytes = avitest::ReadAll(file);
        const auto chunks = avitest::Walk(bytes, 0, bytes.size());
        EXPECT_EQ(Find(chunks, c.chunkId).size(), 10u);
        const auto strh = Read<AVIStreamHeader>(bytes, Find(chunks, "strh").at(0));
        EXPECT_EQ(strh.dwLength, 10u);
        EXPECT_EQ(strh.dwQuality, 0xFFFFFFFFu);
        EXPECT_EQ(strh.rcFrame.right, kWidth);
        EXPECT_EQ(strh.rcFrame.bottom, kHeight);
        const auto bi = Read<BITMAPINFOHEADER>(bytes, Find(chunks, "strf").at(0));
        EXPECT_EQ(bi.biSizeImage, c.bytesPerFrame);
        // A positive height marks an RGB picture as bottom-up, which is why the flipped copy is
        // the right expectation above.
        EXPECT_EQ(bi.biHeight, kHeight);
        // Every chunk is a key frame in the legacy index.
        const auto idx1 = Find(chunks, "idx1");
        ASSERT_EQ(idx1.size(), 1u);
        // An index entry takes 16 bytes: chunk id, flags, offset and size, four bytes each. The
        // flags of entry i therefore sit 8 + 16 * i + 4 bytes after the chunk header, 44 bytes for
        // entry 2, and 0x10 is the key frame flag.
        ASSERT_EQ(idx1[0]->size, 10u * 16);
        for (uint32_t i = 0; i < 10; ++i)
            EXPECT_EQ(avitest::Get32(bytes, size_t(idx1[0]->offset) + 8 + 16 * i + 4), 0x10u);
    }
}

TEST_F(AviRecorderTest, AnAudioOnlyRecordingHasItsPcmAsStreamZero) {
    const std::string file = dir.File("audio.avi");
    std::vector<uint8_t> expected;
    CAVIFile2 rec;
    ASSERT_EQ(rec.Open(avitest::Wide(file).c_str()), 1);
    ASSERT_EQ(rec.AddAudioStream(44100, 2, 16), 1);
    ASSERT_EQ(rec.Start(), 1);
    EXPECT_EQ(rec.WriteStream(0, "abcd", 4), 0);  // there is no video stream
    for (int i = 0; i < 20; ++i) {
        auto b = Pattern(1764, i);  // 10 ms
        // The number given to WriteStream names the kind of stream, not its place in the file:
        // audio is written as 1 here although it is stored as stream 0, in "00wb" chunks.
        ASSERT_EQ(rec.WriteStream(1, b.data(), uint32_t(b.size())), 1);
        expected.insert(expected.end(), b.begin(), b.end());
    }
    rec.Close();

    EXPECT_EQ(avitest::FFmpegErrors(file), "");
    EXPECT_EQ(Probe(file, "stream=codec_name,codec_type,sample_rate,channels"), "pcm_s16le,audio,44100,2");
    EXPECT_EQ(Probe(file, "format=nb_streams"), "1");
    EXPECT_EQ(avitest::PacketCount(file, "a"), 20);
    EXPECT_TRUE(avitest::Decode(file, "a") == expected);  // 0.2 s

    const auto bytes = avitest::ReadAll(file);
    const auto chunks = avitest::Walk(bytes, 0, bytes.size());
    EXPECT_EQ(Find(chunks, "00wb").size(), 20u);
    const auto strh = Read<AVIStreamHeader>(bytes, Find(chunks, "strh").at(0));
    EXPECT_EQ(strh.dwSampleSize, 4u);
    // Audio length is counted in sample frames, not in blocks. A block of 1764 bytes at 4 bytes
    // per sample frame holds 441 of them, so 20 blocks make 8820, or 0.2 s at 44100 Hz.
    EXPECT_EQ(strh.dwLength, 20u * 441);
    EXPECT_EQ(strh.dwRate, 44100u);
    const auto wf = Read<WAVEFORMATEX>(bytes, Find(chunks, "strf").at(0));
    EXPECT_EQ(Find(chunks, "strf").at(0)->size, 18u);
    EXPECT_EQ(wf.nBlockAlign, 4);
    EXPECT_EQ(wf.nAvgBytesPerSec, 176400u);
    EXPECT_EQ(wf.wFormatTag, WAVE_FORMAT_PCM);
}

TEST_F(AviRecorderTest, VideoAndAudioTogetherAndTheFinishedFileNamesItself) {
    const std::string file = dir.File("both.avi");
    vuv::sim::DebugCapture debug;
    CAVIFile2 rec;
    ASSERT_EQ(rec.Open(avitest::Wide(file).c_str()), 1);
    ASSERT_EQ(rec.AddVideoStream(QV_COLOR_FORMAT_YUY2, kWidth, kHeight, 10), 1);
    ASSERT_EQ(rec.AddAudioStream(8000, 1, 16), 1);
    ASSERT_EQ(rec.Start(), 1);
    std::vector<uint8_t> video, audio;
    for (int i = 0; i < 30; ++i) {
        auto f = Pattern(size_t(kWidth) * kHeight * 2, i);
        // 1600 bytes are 800 mono 16-bit samples, 100 ms at 8000 Hz, and one frame at 10 fps lasts
        // just as long. Both streams thus end together at 3.0 s, which the duration check relies
        // on.
        auto b = Pattern(1600, i);  // 100 ms
        ASSERT_EQ(rec.WriteStream(0, f.data(), uint32_t(f.size())), 1);
        ASSERT_EQ(rec.WriteStream(1, b.data(), uint32_t(b.size())), 1);
        video.insert(video.end(), f.begin(), f.end());
        audio.insert(audio.end(), b.begin(), b.end());
    }
    rec.Close();
    EXPECT_TRUE(debug.Contains("avi2 WriteStream:0-6144\n"));
    EXPECT_TRUE(debug.Contains("avi2 WriteStream:1-1600\n"));

    EXPECT_EQ(avitest::FFmpegErrors(file), "");
    EXPECT_EQ(Probe(file, "format=nb_streams"), "2");
    EXPECT_EQ(avitest::PacketCount(file, "v"), 30);
    EXPECT_TRUE(avitest::Decode(file, "v", "yuyv422") == video);
    EXPECT_TRUE(avitest::Decode(file, "a") == audio);
    EXPECT_NEAR(std::atof(Probe(file, "format=duration").c_str()), 3.0, 0.01);

    const auto bytes = avitest::ReadAll(file);
    const auto chunks = avitest::Walk(bytes, 0, bytes.size());
    EXPECT_EQ(Find(chunks, "00dc").size(), 30u);
    EXPECT_EQ(Find(chunks, "01wb").size(), 30u);
    const auto segm = Find(chunks, "segm");
    ASSERT_EQ(segm.size(), 1u);
    // The chunk holds one leading byte and a 260-byte path field. The path is read as a
    // zero-terminated string from the second data byte, hence offset + 9. As 261 is odd, a padding
    // byte follows, which the walker steps over.
    EXPECT_EQ(segm[0]->size, 261u);
    EXPECT_EQ(bytes[segm[0]->offset + 8], 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data() + segm[0]->offset + 9)), file);
}

TEST_F(AviRecorderTest, WritesOutsideARecordingAndStartTwice) {
    const std::string file = dir.File("order.avi");
    CAVIFile2 rec;
    EXPECT_EQ(rec.Start(), 0);  // no writer yet
    EXPECT_EQ(rec.WriteStream(0, "x", 1), 0);
    ASSERT_EQ(rec.Open(avitest::Wide(file).c_str()), 1);
    EXPECT_EQ(rec.Open(avitest::Wide(file).c_str()), 0);  // one writer at a time
    ASSERT_EQ(rec.AddVideoStream(QV_COLOR_FORMAT_RGB24, kWidth, kHeight, 30), 1);
    auto f = Pattern(size_t(kWidth) * kHeight * 3, 0);
    EXPECT_EQ(rec.WriteStream(0, f.data(), uint32_t(f.size())), 0);  // not started
    // FileSize gives 0 for a missing file as well as for an empty one, so this holds whether or
    // not the file exists before Start.
    EXPECT_EQ(avitest::FileSize(file), 0u);
    ASSERT_EQ(rec.Start(), 1);
    ASSERT_EQ(rec.WriteStream(0, f.data(), uint32_t(f.size())), 1);
    const uint64_t overlapped = vuv::sim::OverlappedWriteCount();
    EXPECT_EQ(rec.Start(), 1);  // the header is not written again
    EXPECT_EQ(vuv::sim::OverlappedWriteCount(), overlapped);
    EXPECT_EQ(rec.AddAudioStream(44100, 2, 16), 0);  // the header is on disk already
    EXPECT_EQ(rec.WriteStream(1, f.data(), 4), 0);
    ASSERT_EQ(rec.WriteStream(0, f.data(), uint32_t(f.size())), 1);
    rec.Close();
    EXPECT_EQ(rec.WriteStream(0, f.data(), uint32_t(f.size())), 0);
    EXPECT_EQ(rec.Start(), 0);
    EXPECT_EQ(rec.AddVideoStream(QV_COLOR_FORMAT_RGB24, kWidth, kHeight, 30), 0);
    rec.Close();  // twice is harmless
    EXPECT_EQ(avitest::FFmpegErrors(file), "");
    // Of all the writes tried above, only the two made between Start and Close may be in the file.
    EXPECT_EQ(avitest::PacketCount(file, "v"), 2);

    // A recorder closed without having been started leaves no file.
    const std::string never = dir.File("never.avi");
    CAVIFile2 unused;
    ASSERT_EQ(unused.Open(avitest::Wide(never).c_str()), 1);
    ASSERT_EQ(unused.AddVideoStream(QV_COLOR_FORMAT_YUY2, kWidth, kHeight, 30), 1);
    unused.Close();
    EXPECT_NE(access(never.c_str(), F_OK), 0);
}

TEST_F(AviRecorderTest, StreamsWithoutAUsableHeaderAndPathsThatDoNotFitAreRefused) {
    CAVIFile2 rec;
    ASSERT_EQ(rec.Open(Path("bad.avi").c_str()), 1);
    EXPECT_EQ(rec.AddVideoStream(QV_COLOR_FORMAT_YUY2, kWidth, kHeight, 0), 0);  // no frame rate
    EXPECT_EQ(rec.AddVideoStream(QV_COLOR_FORMAT_NONE, kWidth, kHeight, 25), 0);
    EXPECT_EQ(rec.AddVideoStream(9, kWidth, kHeight, 25), 0);
    EXPECT_EQ(rec.AddAudioStream(44100, 1, 4), 0);  // a sample frame of no bytes
    EXPECT_EQ(rec.AddAudioStream(0, 2, 16), 0);
    rec.Close();

    CAVIFile2 other;
    EXPECT_EQ(other.Open(nullptr), 0);
    std::u16string longPath = avitest::Wide(dir.path() + "/") + std::u16string(300, u'a');
    EXPECT_EQ(other.Open(longPath.c_str()), 0);
    // 259 characters fit, unless their ANSI form needs more than 259 bytes.
    std::u16string fits = avitest::Wide(dir.path() + "/");
    // Pads the path to exactly 259 characters, which together with the terminating zero fill a
    // buffer of 260. The accented variant has the same number of characters and fails only on its
    // byte length.
    fits += std::u16string(259 - fits.size(), u'b');
    std::u16string wideChars = avitest::Wide(dir.path() + "/");
    wideChars += std::u16string(259 - wideChars.size(), u'\u00e9');
    EXPECT_EQ(other.Open(wideChars.c_str()), 0);
    // Succeeds on the same object that refused three paths before, so a refused Open must not
    // leave a writer behind; otherwise the rule of one writer at a time would reject this call.
    EXPECT_EQ(other.Open(fits.c_str()), 1);
}

// Adds three video streams to one recorder and closes it without writing a frame, because only the
// format headers matter. They are expected in the order of adding, with image sizes from the bit
// depth: 3072 * 16 / 8 = 6144 and 3072 * 12 / 8 = 4608.
TEST_F(AviRecorderTest, TheLabelsOfTheFormatsWithoutAStandardOne) {
    const std::string file = dir.File("labels.avi");
    CAVIFile2 rec;
    ASSERT_EQ(rec.Open(avitest::Wide(file).c_str()), 1);
    ASSERT_EQ(rec.AddVideoStream(QV_COLOR_FORMAT_YVYU, kWidth, kHeight, 25), 1);
    ASSERT_EQ(rec.AddVideoStream(QV_COLOR_FORMAT_VYUY, kWidth, kHeight, 25), 1);
    ASSERT_EQ(rec.AddVideoStream(QV_COLOR_FORMAT_NV12, kWidth, kHeight, 25), 1);
    ASSERT_EQ(rec.Start(), 1);
    rec.Close();
    const auto bytes = avitest::ReadAll(file);
    const auto chunks = avitest::Walk(bytes, 0, bytes.size());
    const auto strf = Find(chunks, "strf");
    ASSERT_EQ(strf.size(), 3u);
    const struct {
        const char* fourcc;
        uint16_t bits;
        uint32_t size;
    } expected[] = {{"YVYU", 16, 6144}, {"VYUY", 16, 6144}, {"NV12", 12, 4608}};
    for (size_t i = 0; i < 3; ++i) {
        const auto bi = Read<BITMAPINFOHEADER>(bytes, strf[i]);
        EXPECT_EQ(avitest::FourCC(bi.biCompression), expected[i].fourcc);
        EXPECT_EQ(bi.biBitCount, expected[i].bits);
        EXPECT_EQ(bi.biSizeImage, expected[i].size);
    }
}

TEST_F(AviRecorderTest, WriterErrorsComeBackAsZeroResults) {
    // The file cannot be created: the recorder stays not started.
    {
        CAVIFile2 rec;
        const std::string file = dir.File("denied.avi");
        ASSERT_EQ(rec.Open(avitest::Wide(file).c_str()), 1);
        ASSERT_EQ(rec.AddVideoStream(QV_COLOR_FORMAT_YUY2, kWidth, kHeight, 25), 1);
        vuv::sim::ArmFault("CreateFile", 100);
        EXPECT_EQ(rec.Start(), 0);
        EXPECT_FALSE(rec.IsStarted());
        EXPECT_EQ(rec.WriteStream(0, "x", 1), 0);
        vuv::sim::ClearFaults();
        rec.Close();
    }
    // A folder that does not exist.
    {
        CAVIFile2 rec;
        ASSERT_EQ(rec.Open(Path("missing/x.avi").c_str()), 1);
        ASSERT_EQ(rec.AddAudioStream(8000, 1, 16), 1);
        EXPECT_EQ(rec.Start(), 0);
    }
    // The disk fills: the first failed write stops the recording, which
    // says so once on the debugger output, refuses every later frame and
    // keeps, finished, what it wrote before.
    {
        const std::string file = dir.File("full.avi");
        CAVIFile2 rec;
        ASSERT_EQ(rec.Open(avitest::Wide(file).c_str()), 1);
        ASSERT_EQ(rec.AddVideoStream(QV_COLOR_FORMAT_YUY2, kWidth, kHeight, 25), 1);
        ASSERT_EQ(rec.Start(), 1);
        vuv::sim::DebugCapture debug;
        vuv::sim::LimitFileSize(3 * 1024 * 1024);
        auto f = Pattern(size_t(kWidth) * kHeight * 2, 1);
        // Writing does not report a full disk at the call that caused it, so the loop keeps
        // feeding frames until Failed turns true. The deadline turns a failure that never comes
        // into a failed assertion instead of an endless loop.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!rec.Failed() && std::chrono::steady_clock::now() < until) rec.WriteStream(0, f.data(), uint32_t(f.size()));
        ASSERT_TRUE(rec.Failed());
        EXPECT_EQ(rec.WriteStream(0, f.data(), uint32_t(f.size())), 0);
        // The size limit is still in force during Close, so the file has to be finished within the
        // space already allowed.
        rec.Close();
        vuv::sim::LimitFileSize(0);
        const std::string text = debug.Text();
        const std::string line = "avi2: recording stopped, a write failed: Not enough space to write additional data.";
        EXPECT_NE(text.find(line), std::string::npos) << text.substr(0, 2000);
        // The first and the last occurrence are the same, so the message was printed exactly once.
        EXPECT_EQ(text.find(line), text.rfind(line));
        EXPECT_EQ(avitest::FFmpegErrors(file), "");
        // At 6144 bytes a frame, 3 MiB has room for at most 512 frames. Asking for more than 100
        // leaves a wide margin for headers and for frames that were queued but never reached the
        // disk.
        EXPECT_GT(avitest::PacketCount(file, "v"), 100);
    }
}

// A disk that takes no writes (the file output's writes held back) never
// holds the producers: every WriteStream returns at once. Every audio block is
// kept; the video frames beyond the queue's budget are dropped, counted,
// reported once, and stand in the file as empty chunks, so the video keeps
// its length and the audio stays with it.
TEST_F(AviRecorderTest, AStalledDiskNeverHoldsTheProducers) {
    const std::string file = dir.File("stalled.avi");
    constexpr int kW = 640, kH = 480, kFrames = 300, kBlocksPerFrame = 3;  // 30 fps, 10 ms blocks, more or less
    CAVIFile2 rec;
    ASSERT_EQ(rec.Open(avitest::Wide(file).c_str()), 1);
    ASSERT_EQ(rec.AddVideoStream(QV_COLOR_FORMAT_YUY2, kW, kH, 30), 1);
    ASSERT_EQ(rec.AddAudioStream(48000, 2, 16), 1);
    ASSERT_EQ(rec.Start(), 1);
    vuv::sim::DebugCapture debug;
    // The hold begins after Start, so creating the file and starting the recording are not
    // affected by it.
    vuv::sim::HoldOverlappedWrites(true);
    const auto frame = Pattern(size_t(kW) * kH * 2, 5);
    std::vector<int16_t> block(960);
    int accepted = 0;
    for (int n = 0; n < kFrames; ++n) {
        // A result of 0 is expected here once the queue is full, so results are summed instead of
        // asserted. The audio writes below must all succeed.
        accepted += rec.WriteStream(0, frame.data(), uint32_t(frame.size()));
        for (int b = 0; b < kBlocksPerFrame; ++b) {
            // Each sample holds its own position in the whole recording, cut to 16 bits: frame 1,
            // block 0 starts at 3 * 960 = 2880. A lost or misplaced block would shift the values
            // after it by a multiple of 960 and be caught by the readback at the end.
            for (size_t i = 0; i < block.size(); ++i) block[i] = int16_t((n * kBlocksPerFrame + b) * 960 + int(i));
            ASSERT_EQ(rec.WriteStream(1, block.data(), 1920), 1);
        }
    }
    EXPECT_EQ(rec.DroppedAudioBlocks(), 0u);
    EXPECT_EQ(rec.DroppedVideoFrames(), uint32_t(kFrames - accepted));
    // A frame is 640 * 480 * 2 = 614400 bytes, so 128 MiB holds about 218 of them. The bounds
    // allow for some variation while still proving that frames were both queued and dropped.
    EXPECT_GT(accepted, 200);  // the queue's budget: 128 MiB of frames
    EXPECT_LT(accepted, kFrames);
    // Writes must flow again before Close, as the queued frames and audio still have to get into
    // the file.
    vuv::sim::HoldOverlappedWrites(false);
    rec.Close();
    const std::string text = debug.Text();
    const std::string line = "avi2: the disk is behind, video frames are dropped";
    EXPECT_NE(text.find(line), std::string::npos);
    EXPECT_EQ(text.find(line), text.rfind(line));
    EXPECT_NE(text.find("avi2: " + std::to_string(kFrames - accepted) + " video frames dropped"), std::string::npos);
    if (!avitest::HaveFFmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    EXPECT_EQ(avitest::FFmpegErrors(file), "");
    // The video counts all 300 frames, the dropped ones included. The audio counts sample frames:
    // 300 * 3 * 480 = 432000.
    EXPECT_EQ(Probe(file, "stream=nb_frames"), std::to_string(kFrames) + "\n" + std::to_string(kFrames * kBlocksPerFrame * 480));
    const auto pcm = avitest::Decode(file, "a");
    ASSERT_EQ(pcm.size(), size_t(kFrames) * kBlocksPerFrame * 1920);
    // Checks a sample of the values to keep the loop short. 97 shares no factor with the block
    // length of 960, so the checks fall on changing positions within the blocks.
    for (size_t i = 0; i < pcm.size() / 2; i += 97) {
        int16_t v;
        std::memcpy(&v, pcm.data() + 2 * i, 2);
        ASSERT_EQ(v, int16_t(i)) << i;
    }
}

TEST_F(AviRecorderTest, ARecorderRecordsAgainAfterClose) {
    CAVIFile2 rec;
    auto f = Pattern(size_t(kWidth) * kHeight * 2, 3);
    // The rounds write 5 and then 10 frames to different files, so frames or counters carried over
    // from the first recording would spoil the second packet count.
    for (int round = 1; round <= 2; ++round) {
        const std::string file = dir.File("round" + std::to_string(round) + ".avi");
        ASSERT_EQ(rec.Open(avitest::Wide(file).c_str()), 1);
        ASSERT_EQ(rec.AddVideoStream(QV_COLOR_FORMAT_UYVY, kWidth, kHeight, 30), 1);
        ASSERT_EQ(rec.Start(), 1);
        for (int i = 0; i < round * 5; ++i) ASSERT_EQ(rec.WriteStream(0, f.data(), uint32_t(f.size())), 1);
        rec.Close();
        EXPECT_EQ(avitest::FFmpegErrors(file), "");
        EXPECT_EQ(avitest::PacketCount(file, "v"), round * 5);
    }
}

TEST_F(AviRecorderTest, TheModuleRecordsWhatItsInputsAreGiven) {
    const std::string file = dir.File("module.avi");
    IAVIMuxerModule* module = nullptr;
    ASSERT_EQ(IAVIMuxerModule::Create(avitest::Wide(file).c_str(), module), 1);
    ASSERT_NE(module, nullptr);
    IVoIPSink* video = nullptr;
    IVoIPSink* audio = nullptr;
    // Starts as a non-null dummy, never dereferenced, to show that a refused AddVideoStream sets
    // the output pointer to null.
    IVoIPSink* none = reinterpret_cast<IVoIPSink*>(1);
    EXPECT_EQ(module->AddVideoStream(&none, nullptr, 0, QV_COLOR_FORMAT_I420, kWidth, kHeight, 0), 0);
    EXPECT_EQ(none, nullptr);
    // The last argument is the time per frame in units of 100 ns: 10000000 / 333333 is about 30,
    // which ffprobe later has to report as 30/1.
    ASSERT_EQ(module->AddVideoStream(&video, nullptr, 0, QV_COLOR_FORMAT_I420, kWidth, kHeight, 333333), 1);
    ASSERT_EQ(module->AddAudioStream(&audio, 48000, 2, 16), 1);
    ASSERT_NE(video, nullptr);
    ASSERT_NE(audio, nullptr);
    EXPECT_NE(video, audio);
    ASSERT_EQ(module->Start(), 1);

    // Video and audio arrive from two threads at once.
    const size_t frameBytes = size_t(kWidth) * kHeight * 3 / 2;
    _VIDEO_FRAME_INFO info{};
    std::thread videoThread([&] {
        for (int i = 0; i < 60; ++i) {
            auto f = Pattern(frameBytes, i);
            video->OnData(f.data(), UINT(f.size()), &info, sizeof info);
        }
    });
    std::thread audioThread([&] {
        for (int i = 0; i < 200; ++i) {
            auto b = Pattern(1920, i);  // 10 ms
            audio->OnData(b.data(), UINT(b.size()), nullptr, 0);
        }
    });
    // Both producers must be done before Stop and the later writes, and their lambdas use locals
    // of this test by reference. OnData's outcome is not looked at, so a lost block would show
    // only in the packet counts.
    videoThread.join();
    audioThread.join();
    module->Stop();  // writing goes on
    EXPECT_EQ(module->Start(), 1);
    auto f = Pattern(frameBytes, 60);
    video->OnData(f.data(), UINT(f.size()), nullptr, 0);

    // A sink that is not one of the module's inputs writes nothing.
    auto* muxer = static_cast<CAVIMuxerModule*>(module);
    // Built on the same muxer but not handed out by an Add call. Write picks the stream by the
    // sink it is given, so an unknown one must be refused even though its data would fit the video
    // stream.
    CMuxerSink stranger(muxer);
    EXPECT_EQ(muxer->Write(&stranger, f.data(), uint32_t(f.size())), 0);
    stranger.OnData(f.data(), UINT(f.size()), nullptr, 0);
    EXPECT_EQ(muxer->Write(video, f.data(), uint32_t(f.size())), 1);
    module->Destroy();

    EXPECT_EQ(avitest::FFmpegErrors(file), "");
    EXPECT_EQ(Probe(file, "stream=codec_type,codec_tag_string,r_frame_rate"), "video,I420,30/1\naudio,[1][0][0][0],0/0");
    // The video stream has neither value, so its line is empty and the expected text begins with a
    // line break.
    EXPECT_EQ(Probe(file, "stream=sample_rate,channels"), "\n48000,2");
    // 60 frames from the thread, one sent after Stop and one written directly through the muxer;
    // the two attempts through the stranger add nothing.
    EXPECT_EQ(avitest::PacketCount(file, "v"), 62);
    EXPECT_EQ(avitest::PacketCount(file, "a"), 200);
    // The 62 video frames last about 2.07 s and outlast the 200 audio blocks of 10 ms, so the
    // video sets the duration.
    EXPECT_NEAR(std::atof(Probe(file, "format=duration").c_str()), 62.0 / 30, 0.05);
}

TEST_F(AviRecorderTest, TheModuleFactoryRefusesPathsItCannotKeep) {
    // A recognisable dummy that is never dereferenced. A refused Create must leave the caller's
    // pointer as it was, unlike AddVideoStream, which clears its output.
    IAVIMuxerModule* module = reinterpret_cast<IAVIMuxerModule*>(8);
    EXPECT_EQ(IAVIMuxerModule::Create(nullptr, module), 0);
    std::u16string longPath = avitest::Wide(dir.path() + "/") + std::u16string(300, u'a');
    EXPECT_EQ(IAVIMuxerModule::Create(longPath.c_str(), module), 0);
    EXPECT_EQ(module, reinterpret_cast<IAVIMuxerModule*>(8));

    // A module destroyed without having been started leaves no file.
    const std::string file = dir.File("unstarted.avi");
    ASSERT_EQ(IAVIMuxerModule::Create(avitest::Wide(file).c_str(), module), 1);
    IVoIPSink* audio = nullptr;
    ASSERT_EQ(module->AddAudioStream(&audio, 44100, 2, 16), 1);
    // An input can be fed before Start; the data is discarded and must not cause the file to be
    // created.
    audio->OnData("abcd", 4, nullptr, 0);
    module->Destroy();
    EXPECT_NE(access(file.c_str(), F_OK), 0);
}

}  // namespace
