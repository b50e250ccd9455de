// Files written by the MP4 library, read back by our readers and checked by ffprobe/ffmpeg.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "mp4_fixture.h"
#include "mp4_recording.h"

using namespace mp4test;

namespace {

// Encodes short H.264 and AAC streams, writes them through Recording into a fresh directory,
// closes the file and compares what comes back with the encoder's own units. The checks go from
// the inside out: atom layout or raw bytes, then the library's readers through ReadBack, then
// ffprobe and ffmpeg where they are installed. Close has to come before these checks, because they
// open the finished file by its path. The last two tests call the C API directly, to pin down
// which calls are refused and how a failed disk write is reported.
class Mp4WriterTest : public ::testing::Test {
protected:
    void SetUp() override { dir = TempDir(); }
    // Googletest runs this after a failed ASSERT too, so a broken test leaves no directory behind.
    void TearDown() override { Shell("rm -rf '" + dir + "'"); }
    std::string dir;
};

// GTEST_SKIP returns from the test body, so this stands after the reader checks, which then run on
// machines without the tools. Inside a loop it would drop the remaining cases; there the tests ask
// ToolAvailable instead.
#define NEED_FFMPEG()                                                             \
    if (!ToolAvailable("ffprobe") || !ToolAvailable("ffmpeg")) GTEST_SKIP() << "ffmpeg not installed"

TEST_F(Mp4WriterTest, VideoTrackReadsBackAndDecodes) {
    H264Stream video = EncodeH264(60, 64, 64, 30, 0, 30);
    std::string path = dir + "/v.mp4";
    Recording rec(path, "", MP4_CREATE_64BIT_DATA, 1000);
    rec.AddVideo(video, 30);
    for (size_t i = 0; i < video.units.size(); ++i) ASSERT_TRUE(rec.WriteVideo(i));
    // The recording stays in scope to the end of the test, so its destructor would come too late
    // for the readers below.
    rec.Close();

    auto atoms = TopLevelAtoms(path);
    ASSERT_EQ(atoms.size(), 4u);
    EXPECT_EQ(atoms[0].type, "ftyp");
    EXPECT_EQ(atoms[1].type, "free");
    EXPECT_EQ(atoms[2].type, "mdat");
    EXPECT_TRUE(atoms[2].large);
    EXPECT_EQ(atoms[3].type, "moov");
    // The index starts at the very byte where the media data ends, so a wrong mdat size shows up
    // here.
    EXPECT_EQ(atoms[3].pos, atoms[2].pos + atoms[2].size);

    ReadBack back(path);
    ASSERT_TRUE(back.ok());
    ASSERT_EQ(back.Tracks(), 1u);
    MP4TrackId id = back.Track(MP4_VIDEO_TRACK_TYPE);
    EXPECT_STREQ(back.MediaName(id), "avc1");
    EXPECT_EQ(back.TimeScale(id), 1000u);
    EXPECT_EQ(back.Duration(id), FrameTime(60, 30, 1000));
    ASSERT_EQ(back.Samples(id), 60u);
    for (size_t i = 0; i < video.units.size(); ++i) {
        // The library numbers samples from 1, the encoder's units from 0.
        Sample s = back.Read(id, uint32_t(i + 1));
        EXPECT_EQ(s.bytes, video.units[i].sample) << "sample " << i;
        EXPECT_EQ(s.sync, video.units[i].idr) << "sample " << i;
        // At 30 fps a frame lasts 33.33 ticks of 1/1000 s, so durations are differences of rounded
        // frame times and cannot all be equal. Sixty samples of a flat 33 would end at 1980
        // instead of the 2000 that ffprobe has to report below.
        EXPECT_EQ(s.duration, FrameTime(i + 1, 30, 1000) - FrameTime(i, 30, 1000));
    }

    NEED_FFMPEG();
    auto v = ProbeStream(path, "v:0");
    EXPECT_EQ(v["codec_name"], "h264");
    EXPECT_EQ(v["codec_tag_string"], "avc1");
    EXPECT_EQ(v["width"], "64");
    EXPECT_EQ(v["height"], "64");
    EXPECT_EQ(v["time_base"], "1/1000");
    EXPECT_EQ(v["nb_read_packets"], "60");
    EXPECT_EQ(v["duration_ts"], "2000");
    EXPECT_EQ(DecodeErrors(path), "");
    auto flags = ProbePackets(path, "v:0", "flags");
    ASSERT_EQ(flags.size(), 60u);
    // In ffprobe's packet flags a leading K marks a key frame.
    for (size_t i = 0; i < flags.size(); ++i) EXPECT_EQ(flags[i][0] == 'K', video.units[i].idr) << i;
}

TEST_F(Mp4WriterTest, BFramesKeepTheirPresentationOrder) {
    H264Stream video = EncodeH264(40, 64, 64, 30, 2, 20);
    ASSERT_GT(video.reorderDelay, 0);
    std::string path = dir + "/b.mp4";
    // At 90000 ticks a frame is exactly 3000, so rounding cannot blur the comparison of times.
    Recording rec(path, "", MP4_CREATE_64BIT_DATA, 90000);
    rec.AddVideo(video, 30);
    for (size_t i = 0; i < video.units.size(); ++i) ASSERT_TRUE(rec.WriteVideo(i));
    rec.Close();

    ReadBack back(path);
    MP4TrackId id = back.Track(MP4_VIDEO_TRACK_TYPE);
    for (size_t i = 0; i < video.units.size(); ++i) {
        Sample s = back.Read(id, uint32_t(i + 1));
        // Presentation time is decode time plus composition offset, and the whole stream is
        // shifted by the reorder delay. With a delay of 1, the picture with pts 0 is due at 3000.
        EXPECT_EQ(s.start + s.offset, FrameTime(video.units[i].pts + video.reorderDelay, 30, 90000)) << i;
    }

    NEED_FFMPEG();
    auto pts = ProbePackets(path, "v:0", "pts");
    auto dts = ProbePackets(path, "v:0", "dts");
    ASSERT_EQ(pts.size(), video.units.size());
    bool reordered = false;
    // Without composition offsets in the file, ffprobe would give each packet a pts equal to its
    // dts.
    for (size_t i = 0; i < pts.size(); ++i) reordered |= pts[i] != dts[i];
    EXPECT_TRUE(reordered);
    EXPECT_EQ(DecodeErrors(path), "");
    // Decoded frames come out in presentation order, one per input picture.
    EXPECT_EQ(Shell("ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 '" +
                  path + "'"),
              "40\n");
}

// The avcC box of a High-profile stream carries chroma format, bit depths and the SPS extension count;
// a Baseline one ends after its picture parameter sets.
TEST_F(Mp4WriterTest, AvcConfigurationOfEachProfile) {
    struct Case {
        const char* profile;
        uint8_t indication;
        std::vector<uint8_t> tail;  // what follows the PPS
    } cases[] = {{"baseline", 66, {}}, {"high", 100, {0xFD, 0xF8, 0xF8, 0x00}}};
    // The tail for High reads as reserved one bits plus a value: 0xFD ends in 01 for 4:2:0, each
    // 0xF8 ends in 000 for 8 bits, and 0x00 counts no SPS extensions.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.profile);
        H264Stream video = EncodeH264(10, 64, 64, 30, 0, 10, c.profile);
        // Byte 1 of an SPS, after the NAL header, is the profile. If the encoder chose another
        // one, the expected tail would not apply.
        ASSERT_EQ(video.sps[1], c.indication);
        std::string path = dir + "/" + c.profile + ".mp4";
        Recording rec(path, "", MP4_CREATE_64BIT_DATA, 1000);
        rec.AddVideo(video, 30);
        for (size_t i = 0; i < video.units.size(); ++i) ASSERT_TRUE(rec.WriteVideo(i));
        rec.Close();

        std::vector<uint8_t> b = ReadFile(path);
        const uint8_t tag[] = {'a', 'v', 'c', 'C'};
        auto at = std::search(b.begin(), b.end(), tag, tag + 4);
        ASSERT_NE(at, b.end());
        // The four size bytes of a box come before its type, and the size counts from there.
        size_t box = size_t(at - b.begin()) - 4;
        uint32_t size = uint32_t(b[box]) << 24 | uint32_t(b[box + 1]) << 16 | uint32_t(b[box + 2]) << 8 | b[box + 3];
        // Skips the box header (8), the fixed fields up to the SPS count (6), the SPS length (2)
        // and the SPS, then the PPS count (1), the PPS length (2) and the PPS. This holds for one
        // set of each kind. An SPS of 20 bytes and a PPS of 4 put the end at box + 43.
        size_t ppsEnd = box + 8 + 6 + 2 + video.sps.size() + 1 + 2 + video.pps.size();
        // Keeps the range below from running backwards; for Baseline both ends meet and the tail
        // is empty.
        ASSERT_LE(ppsEnd, box + size);
        EXPECT_EQ(std::vector<uint8_t>(b.begin() + long(ppsEnd), b.begin() + long(box + size)), c.tail);
        if (ToolAvailable("ffmpeg")) {
            EXPECT_EQ(DecodeErrors(path), "");
        }
    }
}

TEST_F(Mp4WriterTest, AudioTrackCarriesItsConfiguration) {
    AacStream audio = EncodeAac(50, 48000, 2);
    ASSERT_EQ(audio.frames.size(), 50u);
    std::string path = dir + "/a.mp4";
    Recording rec(path, "", MP4_CREATE_64BIT_DATA, 1000);
    rec.AddAudio(audio, 48000, 2);
    for (size_t i = 0; i < audio.frames.size(); ++i) ASSERT_TRUE(rec.WriteAudio(i));
    rec.Close();

    ReadBack back(path);
    MP4TrackId id = back.Track(MP4_AUDIO_TRACK_TYPE);
    EXPECT_STREQ(back.MediaName(id), "mp4a");
    EXPECT_EQ(back.Samples(id), 50u);
    EXPECT_EQ(back.Config(id), audio.config);
    EXPECT_EQ(back.Read(id, 7).bytes, audio.frames[6]);

    NEED_FFMPEG();
    auto a = ProbeStream(path, "a:0");
    EXPECT_EQ(a["codec_name"], "aac");
    EXPECT_EQ(a["codec_tag_string"], "mp4a");
    EXPECT_EQ(a["sample_rate"], "48000");
    EXPECT_EQ(a["channels"], "2");
    // The track runs on the clock of 1000 given to the recording, not on the sample rate, so the
    // 48000 above has to come from the audio description.
    EXPECT_EQ(a["time_base"], "1/1000");
    EXPECT_EQ(a["nb_read_packets"], "50");
    EXPECT_EQ(DecodeErrors(path), "");
}

// Chunks close by the track's fixed sample duration: 31 x 33 and 48 x 21 reach one second at 1000.
TEST_F(Mp4WriterTest, TwoTracksInterleaveWholeChunksIn32BitForm) {
    H264Stream video = EncodeH264(100, 64, 64, 30, 0, 30);
    AacStream audio = EncodeAac(156, 48000, 1);
    std::string path = dir + "/av.mp4";
    Recording rec(path, "", 0, 1000);
    rec.AddVideo(video, 30);
    rec.AddAudio(audio, 48000, 1);
    ASSERT_TRUE(rec.WriteInterleaved(video.units.size(), audio.frames.size()));
    rec.Close();

    auto atoms = TopLevelAtoms(path);
    ASSERT_EQ(atoms.size(), 4u);
    EXPECT_FALSE(atoms[2].large);

    ReadBack back(path);
    ASSERT_EQ(back.Tracks(), 2u);
    struct Expect {
        const char* type;
        size_t perChunk, count;
    } tracks[] = {{MP4_VIDEO_TRACK_TYPE, 31, 100}, {MP4_AUDIO_TRACK_TYPE, 48, 156}};
    for (const Expect& e : tracks) {
        MP4TrackId id = back.Track(e.type);
        ASSERT_EQ(back.Samples(id), e.count);
        // Samples of a chunk follow each other; the other track's chunks come between chunks only.
        size_t jumps = 0;
        for (size_t i = 1; i < e.count; ++i) {
            // End of sample i; sample i + 1 starts there unless a chunk ended between them. As i
            // samples have passed by then, a jump is allowed at multiples of perChunk, for video
            // after 31, 62 and 93.
            uint64_t follows = back.Position(id, uint32_t(i)) + back.Read(id, uint32_t(i)).bytes.size();
            if (back.Position(id, uint32_t(i + 1)) == follows) continue;
            EXPECT_EQ(i % e.perChunk, 0u) << e.type << " sample " << i;
            ++jumps;
        }
        // 100 video samples make chunks of 31, 31, 31 and 7, hence three borders at most, and 156
        // audio samples likewise. Two are enough, since two chunks of one track may also lie side
        // by side.
        EXPECT_GE(jumps, 2u) << e.type;
    }
    MP4TrackId v = back.Track(MP4_VIDEO_TRACK_TYPE);
    MP4TrackId a = back.Track(MP4_AUDIO_TRACK_TYPE);
    for (size_t i = 0; i < 100; ++i) EXPECT_EQ(back.Read(v, uint32_t(i + 1)).bytes, video.units[i].sample);
    for (size_t i = 0; i < 156; ++i) EXPECT_EQ(back.Read(a, uint32_t(i + 1)).bytes, audio.frames[i]);

    NEED_FFMPEG();
    EXPECT_EQ(ProbeStream(path, "v:0")["nb_read_packets"], "100");
    EXPECT_EQ(ProbeStream(path, "a:0")["nb_read_packets"], "156");
    EXPECT_EQ(ProbeStream(path, "a:0")["channels"], "1");
    EXPECT_EQ(DecodeErrors(path), "");
}

TEST_F(Mp4WriterTest, BadCallsFailWithoutHarm) {
    std::u16string path = U16(dir + "/bad.mp4");
    EXPECT_EQ(MP4Create(nullptr, nullptr, 0), nullptr);
    EXPECT_EQ(MP4Create(u"", nullptr, 0), nullptr);
    EXPECT_EQ(MP4Create(U16(dir + "/no/such/dir.mp4").c_str(), nullptr, 0), nullptr);
    EXPECT_FALSE(MP4SetTimeScale(nullptr, 1000));
    EXPECT_FALSE(MP4WriteSample(nullptr, 1, nullptr, 0, 1, 0, true));
    MP4Close(nullptr, 0);
    EXPECT_FALSE(MP4Close2(nullptr, nullptr, 0));

    // The level is set without a file handle, so it is put back after the refused calls.
    MP4LogSetLevel(MP4_LOG_NONE);
    MP4FileHandle h = MP4Create(path.c_str(), nullptr, 0);
    ASSERT_NE(h, nullptr);
    EXPECT_FALSE(MP4SetTimeScale(h, 0));
    EXPECT_EQ(MP4AddAudioTrack(h, 0, 1024, MP4_MPEG4_AUDIO_TYPE), MP4_INVALID_TRACK_ID);
    MP4TrackId v = MP4AddH264VideoTrack(h, 1000, 33, 64, 64, 66, 0xC0, 10, 3);
    MP4TrackId a = MP4AddAudioTrack(h, 1000, 21, MP4_MPEG4_AUDIO_TYPE);
    uint8_t asc[2] = {0x11, 0x90};
    // An ES configuration belongs to the audio track; the same bytes are accepted for it on the
    // next line.
    EXPECT_FALSE(MP4SetTrackESConfiguration(h, v, asc, 2));
    EXPECT_TRUE(MP4SetTrackESConfiguration(h, a, asc, 2));
    EXPECT_FALSE(MP4SetTrackIntegerProperty(h, a, "mdia.minf.stbl.stsd.mp4a.samplesize", 8));
    // The property path names an mp4a entry, which a video track does not have.
    EXPECT_FALSE(MP4SetTrackIntegerProperty(h, v, "mdia.minf.stbl.stsd.mp4a.channels", 1));
    EXPECT_FALSE(MP4SetTrackIntegerProperty(h, a, nullptr, 1));
    EXPECT_TRUE(MP4SetTrackIntegerProperty(h, a, "mdia.minf.stbl.stsd.mp4a.channels", 1));
    EXPECT_FALSE(MP4WriteSample(h, 9, asc, 2, 21, 0, true));
    EXPECT_FALSE(MP4WriteSample(h, a, nullptr, 2, 21, 0, true));
    // MP4_INVALID_DURATION selects the track's fixed duration, read back below as 21.
    EXPECT_TRUE(MP4WriteSample(h, a, asc, 2, MP4_INVALID_DURATION, 0, true));
    EXPECT_EQ(MP4GetNumberOfTracks(h, nullptr, 0), 0u);  // a writer is not a reader
    MP4Close(h, 0);
    MP4LogSetLevel(MP4_LOG_ERROR);

    ReadBack back(dir + "/bad.mp4");
    MP4TrackId id = back.Track(MP4_AUDIO_TRACK_TYPE);
    // The refused writes must leave no trace: the one accepted sample is all the track holds.
    EXPECT_EQ(back.Samples(id), 1u);
    EXPECT_EQ(back.Read(id, 1).duration, 21u);
    EXPECT_EQ(MP4Read(U16(dir + "/none.mp4").c_str()), nullptr);
}

// A chunk that cannot be written (here: the file-size limit) fails that write and every later one.
TEST_F(Mp4WriterTest, AFailedChunkWriteIsReported) {
    std::string path = dir + "/full.mp4";
    // Empties the stdio buffers, or the child would inherit pending output that could be printed
    // twice.
    fflush(nullptr);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    // The size limit and the signal setting hold for a whole process, so they are confined to a
    // child, which reports through its exit code.
    if (child == 0) {
        // By default this signal kills the process at the limit; ignored, it lets the write return
        // an error.
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {20000, 20000};
        setrlimit(RLIMIT_FSIZE, &limit);
        MP4LogSetLevel(MP4_LOG_NONE);
        MP4FileHandle h = MP4Create(U16(path).c_str(), nullptr, MP4_CREATE_64BIT_DATA);
        // Ten samples of 100 ticks fill one second, so a chunk goes to disk with every tenth
        // sample.
        MP4TrackId a = MP4AddAudioTrack(h, 1000, 100, MP4_MPEG4_AUDIO_TYPE);
        std::vector<uint8_t> frame(1000, 0x21);
        int written = 0;
        while (written < 100 && MP4WriteSample(h, a, frame.data(), 1000, 100, 0, true)) ++written;
        // The failure has to stick: this sample alone would not complete a chunk, yet it must be
        // refused.
        bool later = MP4WriteSample(h, a, frame.data(), 1000, 100, 0, true);
        MP4Close(h, 0);
        // Samples 11 to 19 are accepted before their chunk is written; the 20th triggers the
        // write, and 20000 bytes of samples plus the headers exceed the limit. _exit skips the
        // exit handlers inherited from the test process.
        _exit(written == 19 && !later ? 0 : 1);  // the second chunk (samples 11 to 20) passes the limit
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
