// Finishing cut recordings with MP4Close2: every kept sample points at its own bytes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "mp4_fixture.h"
#include "mp4_recording.h"
#include "record/mp4/mp4_repair.h"
#include "sim/control.h"

using namespace mp4test;

namespace {

#define NEED_FFMPEG()                                                             \
    if (!ToolAvailable("ffprobe") || !ToolAvailable("ffmpeg")) GTEST_SKIP() << "ffmpeg not installed"

struct Cut {
    const char* name;
    bool video, audio;
    uint32_t timeScale;
    size_t videoFrames, audioFrames;  // written before the cut
    size_t videoKept, audioKept;      // whole chunks on disk at the cut
    uint32_t flags = MP4_CREATE_64BIT_DATA;
};

const Cut kCuts[] = {
    {"video only", true, false, 1000, 100, 0, 93, 0},        // chunks of 31 x 33
    {"audio only", false, true, 1000, 0, 150, 0, 144},       // chunks of 48 x 21
    {"both", true, true, 1000, 100, 156, 93, 144},
    {"both at 90 kHz", true, true, 90000, 100, 156, 90, 141},  // chunks of 30 x 3000 and 47 x 1920
    {"both, 32-bit mdat", true, true, 1000, 100, 156, 93, 144, 0},
};

class Mp4RepairTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        video = new H264Stream(EncodeH264(130, 64, 64, 30, 0, 30));
        audio = new AacStream(EncodeAac(200, 48000, 2));
    }
    static void TearDownTestSuite() {
        delete video;
        delete audio;
    }
    void SetUp() override { dir = TempDir(); }
    void TearDown() override { Shell("rm -rf '" + dir + "'"); }

    // Records c into orig.mp4; the cut copy (file and journal taken mid-recording) is cut.mp4.
    void RecordAndCut(const Cut& c) {
        Recording rec(dir + "/orig.mp4", dir + "/orig.mp4.info", c.flags, c.timeScale);
        if (c.video) rec.AddVideo(*video, 30);
        if (c.audio) rec.AddAudio(*audio, 48000, 2);
        ASSERT_TRUE(rec.WriteInterleaved(c.videoFrames, c.audioFrames));
        Shell("cp '" + dir + "/orig.mp4' '" + cut + "' && cp '" + dir + "/orig.mp4.info' '" + cut + ".info'");
        ASSERT_TRUE(rec.WriteInterleaved(c.videoFrames + c.video * 20, c.audioFrames + c.audio * 30));
    }

    bool Repair(const std::string& path) {
        return MP4Close2(U16(path).c_str(), U16(path + ".info").c_str(), 0);
    }

    // The repaired file holds exactly the kept samples, each read from its own bytes.
    void ExpectKept(const std::string& path, const Cut& c) {
        ReadBack back(path);
        ASSERT_TRUE(back.ok());
        ASSERT_EQ(back.Tracks(), uint32_t(c.video) + uint32_t(c.audio));
        if (c.audio) {
            MP4TrackId a = back.Track(MP4_AUDIO_TRACK_TYPE);
            EXPECT_EQ(a, 1u);  // the audio track is made first
            EXPECT_EQ(back.TimeScale(a), 48000u);
            EXPECT_EQ(back.Config(a), audio->config);
            ASSERT_EQ(back.Samples(a), c.audioKept);
            for (uint32_t i = 0; i < c.audioKept; ++i) {
                Sample s = back.Read(a, i + 1);
                ASSERT_EQ(s.bytes, audio->frames[i]) << "audio sample " << i;
                EXPECT_EQ(s.duration, 1024u);
            }
        }
        if (c.video) {
            MP4TrackId v = back.Track(MP4_VIDEO_TRACK_TYPE);
            EXPECT_EQ(back.TimeScale(v), 60u);  // the SPS's frame timing: 2 / 60 s
            ASSERT_EQ(back.Samples(v), c.videoKept);
            for (uint32_t i = 0; i < c.videoKept; ++i) {
                Sample s = back.Read(v, i + 1);
                ASSERT_EQ(s.bytes, video->units[i].sample) << "video sample " << i;
                EXPECT_EQ(s.sync, video->units[i].idr) << "video sample " << i;
                EXPECT_EQ(s.duration, 2u);
            }
        }
    }

    static H264Stream* video;
    static AacStream* audio;
    std::string dir, cut;
};

H264Stream* Mp4RepairTest::video;
AacStream* Mp4RepairTest::audio;

TEST_F(Mp4RepairTest, CutRecordingsAreFinishedInPlace) {
    for (const Cut& c : kCuts) {
        SCOPED_TRACE(c.name);
        cut = dir + "/cut.mp4";
        RecordAndCut(c);
        uint64_t cutSize = ReadFile(cut).size();
        ASSERT_TRUE(Repair(cut));
        ExpectKept(cut, c);

        // ftyp, free, mdat with its size, [the 8-byte atom of the former 64-bit size field], moov.
        auto atoms = TopLevelAtoms(cut);
        bool large = c.flags & MP4_CREATE_64BIT_DATA;
        ASSERT_EQ(atoms.size(), large ? 5u : 4u);
        EXPECT_EQ(atoms[2].type, "mdat");
        EXPECT_EQ(atoms[2].large, large);
        EXPECT_EQ(atoms[2].pos + atoms[2].size, cutSize);  // nothing was lost at this cut
        if (large) {
            EXPECT_EQ(atoms[3].type, std::string(4, '\0'));
            EXPECT_EQ(atoms[3].size, 8u);
        }
        EXPECT_EQ(atoms.back().type, "moov");

        // A finished file is refused and left as it is: the repaired one, and a normally closed one.
        std::vector<uint8_t> repaired = ReadFile(cut);
        EXPECT_FALSE(Repair(cut));
        EXPECT_EQ(ReadFile(cut), repaired);

        if (ToolAvailable("ffmpeg")) {
            EXPECT_EQ(DecodeErrors(cut), "");
            if (c.video) {
                EXPECT_EQ(ProbeStream(cut, "v:0")["r_frame_rate"], "30/1");
            }
            if (c.audio) {
                EXPECT_EQ(ProbeStream(cut, "a:0")["channels"], "2");
            }
        }
        Shell("rm -f '" + dir + "'/*");
    }
}

TEST_F(Mp4RepairTest, SamplesPastTheEndOfTheFileAreLeftOut) {
    const Cut& c = kCuts[2];
    cut = dir + "/cut.mp4";
    RecordAndCut(c);
    // Cut the file inside its last chunk: only samples whose bytes are all there are kept.
    std::vector<uint8_t> bytes = ReadFile(cut);
    bytes.resize(bytes.size() - 700);
    WriteFile(cut, bytes);
    ASSERT_TRUE(Repair(cut));

    ReadBack orig(dir + "/orig.mp4"), back(cut);
    size_t kept = 0;
    for (const char* type : {MP4_VIDEO_TRACK_TYPE, MP4_AUDIO_TRACK_TYPE}) {
        MP4TrackId o = orig.Track(type), r = back.Track(type);
        uint32_t fit = 0;
        while (fit < orig.Samples(o) &&
               orig.Position(o, fit + 1) + orig.Read(o, fit + 1).bytes.size() <= bytes.size())
            ++fit;
        ASSERT_EQ(back.Samples(r), fit) << type;
        for (uint32_t i = 1; i <= fit; ++i) ASSERT_EQ(back.Read(r, i).bytes, orig.Read(o, i).bytes) << type << i;
        kept += fit;
    }
    EXPECT_LT(kept, c.videoKept + c.audioKept);
    if (ToolAvailable("ffmpeg")) {
        EXPECT_EQ(DecodeErrors(cut), "");
    }
}

TEST_F(Mp4RepairTest, RefusesWhatItCannotRepair) {
    cut = dir + "/cut.mp4";
    RecordAndCut(kCuts[0]);
    // The library's lines go to the debugger output, never to the application's streams.
    vuv::sim::DebugCapture debug;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    struct Case {
        const char* name;
        std::string file, journal;
    } cases[] = {
        {"a normally closed recording", dir + "/orig.mp4", dir + "/orig.mp4.info"},
        {"no journal", cut, dir + "/missing.info"},
        {"not an MP4 file", dir + "/orig.mp4.info", cut + ".info"},
        {"no file", dir + "/missing.mp4", cut + ".info"},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> before = ReadFile(c.file);
        EXPECT_FALSE(MP4Close2(U16(c.file).c_str(), U16(c.journal).c_str(), 0)) << c.name;
        EXPECT_EQ(ReadFile(c.file), before) << c.name;
    }
    EXPECT_FALSE(MP4Close2(U16(cut).c_str(), nullptr, 0));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(debug.Contains("MP4Close2")) << debug.Text();
}

// A recording with B-frames: the journal has no composition offsets, the repair takes the pictures'
// order from their slice headers and starts the presentation at the first picture, with the audio.
TEST_F(Mp4RepairTest, ReorderedPicturesArePresentedInOrder) {
    H264Stream b = EncodeH264(100, 64, 64, 30, 2, 30);
    ASSERT_GT(b.reorderDelay, 0);
    cut = dir + "/cut.mp4";
    {
        Recording rec(dir + "/orig.mp4", dir + "/orig.mp4.info", MP4_CREATE_64BIT_DATA, 1000);
        rec.AddVideo(b, 30);
        rec.AddAudio(*audio, 48000, 2);
        ASSERT_TRUE(rec.WriteInterleaved(80, 125));
        Shell("cp '" + dir + "/orig.mp4' '" + cut + "' && cp '" + dir + "/orig.mp4.info' '" + cut + ".info'");
    }
    ASSERT_TRUE(Repair(cut));
    ReadBack back(cut);
    MP4TrackId v = back.Track(MP4_VIDEO_TRACK_TYPE);
    const uint32_t kept = back.Samples(v);
    ASSERT_GE(kept, 60u);
    std::vector<std::pair<uint64_t, int64_t>> shown;  // (presentation time, picture number)
    for (uint32_t i = 0; i < kept; ++i) {
        Sample s = back.Read(v, i + 1);
        ASSERT_EQ(s.bytes, b.units[i].sample) << i;
        shown.emplace_back(s.start + uint64_t(s.offset), b.units[i].pts);
    }
    std::sort(shown.begin(), shown.end());
    for (size_t i = 1; i < shown.size(); ++i) {
        EXPECT_LT(shown[i - 1].first, shown[i].first) << i;
        EXPECT_LT(shown[i - 1].second, shown[i].second) << i;
    }
    if (ToolAvailable("ffmpeg")) {
        EXPECT_EQ(DecodeErrors(cut, "warning"), "");
        EXPECT_EQ(ProbeStream(cut, "v:0")["start_time"], "0.000000");
        EXPECT_EQ(ProbeStream(cut, "a:0")["start_time"], "0.000000");
    }
}

// A journal that makes no track, or a file that holds none of the listed samples, leaves nothing to
// recover: the repair fails and leaves the file as it was.
TEST_F(Mp4RepairTest, JournalsWithoutUsableHeadersOrSamples) {
    const std::vector<uint8_t> shortSps = {0x76, 0, 64, 0, 64, 0, 0, 0, 33, 3, 0x7F, 0, 2, 0x67, 0x42, 0, 1, 0x68};
    struct Case {
        const char* name;
        size_t cut;  // kCuts entry recorded
        std::vector<uint8_t> prefix;
        bool keepJournal;
        size_t fileBytes;  // 0: the cut file as it is; else cut to this size
        const char* printed;
        uint32_t tracks;  // 0: nothing to recover
    } cases[] = {
        {"empty journal", 0, {}, false, 0, "mp4v2 load info 0 \n", 0},
        {"samples only", 0, {2, 0, 0, 0, 9, 2, 0, 0, 0, 9}, false, 0, "mp4v2 load info 2 \n", 0},
        {"no sample on the disk", 2, {}, true, 48, "mp4v2 load info 237 \n", 0},
        {"SPS shorter than 4 bytes", 1, shortSps, true, 0, "mp4v2 load info 144 \n", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cut = dir + "/cut.mp4";
        RecordAndCut(kCuts[c.cut]);
        std::vector<uint8_t> journal = c.prefix;
        if (c.keepJournal) {
            std::vector<uint8_t> old = ReadFile(cut + ".info");
            journal.insert(journal.end(), old.begin(), old.end());
        }
        WriteFile(cut + ".info", journal);
        if (c.fileBytes) {
            std::vector<uint8_t> head = ReadFile(cut);
            head.resize(c.fileBytes);
            WriteFile(cut, head);
        }
        const std::vector<uint8_t> before = ReadFile(cut);
        vuv::sim::DebugCapture debug;
        bool ok = Repair(cut);
        EXPECT_EQ(debug.Text().substr(0, strlen(c.printed)), c.printed);
        if (!c.tracks) {
            EXPECT_FALSE(ok);
            EXPECT_TRUE(debug.Contains("nothing to recover")) << debug.Text();
            EXPECT_EQ(ReadFile(cut), before);
        } else {
            ASSERT_TRUE(ok);
            ReadBack back(cut);
            EXPECT_EQ(back.Tracks(), c.tracks);
            EXPECT_EQ(back.Samples(back.Track(MP4_AUDIO_TRACK_TYPE)), kCuts[1].audioKept);
        }
        Shell("rm -f '" + dir + "'/*");
    }
}

// A recording cut by killing the writing process: the journal and the file are what reached the disk.
TEST_F(Mp4RepairTest, RecordingsOfAKilledProcess) {
    for (const Cut& c : kCuts) {
        SCOPED_TRACE(c.name);
        std::string path = dir + "/killed.mp4";
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        fflush(nullptr);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            Recording rec(path, path + ".info", c.flags, c.timeScale);
            if (c.video) rec.AddVideo(*video, 30);
            if (c.audio) rec.AddAudio(*audio, 48000, 2);
            bool ok = rec.WriteInterleaved(c.videoFrames, c.audioFrames);
            char b = ok ? 1 : 0;
            if (write(ready[1], &b, 1) != 1) _exit(1);
            for (;;) pause();
        }
        char b = 0;
        ASSERT_EQ(read(ready[0], &b, 1), 1);
        EXPECT_EQ(b, 1);
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        close(ready[0]);
        close(ready[1]);

        ASSERT_TRUE(Repair(path));
        ExpectKept(path, c);
        EXPECT_FALSE(Repair(path));
        if (ToolAvailable("ffmpeg")) {
            EXPECT_EQ(DecodeErrors(path), "");
        }
        Shell("rm -f '" + dir + "'/*");
    }
}

}  // namespace

namespace {

// Bits of an SPS, written most significant first, with Exp-Golomb codes.
class SpsBits {
public:
    SpsBits& Bits(uint32_t v, int n) {
        for (int i = n - 1; i >= 0; --i) {
            if (bit_ % 8 == 0) bytes_.push_back(0);
            bytes_.back() |= uint8_t(((v >> i) & 1) << (7 - bit_ % 8));
            ++bit_;
        }
        return *this;
    }
    SpsBits& Ue(uint32_t v) {
        const uint64_t code = uint64_t(v) + 1;
        int n = 0;
        while ((code >> (n + 1)) != 0) ++n;
        Bits(0, n);
        return Bits(uint32_t(code >> 32), n + 1 > 32 ? n + 1 - 32 : 0).Bits(uint32_t(code), n + 1 > 32 ? 32 : n + 1);
    }
    SpsBits& Se(int64_t v) { return Ue(uint32_t(v > 0 ? 2 * v - 1 : -2 * v)); }
    // The bytes with emulation prevention: a 3 after two zeros that precede 0 to 3.
    std::vector<uint8_t> Bytes() const {
        std::vector<uint8_t> out;
        int zeros = 0;
        for (uint8_t b : bytes_) {
            if (zeros >= 2 && b <= 3) {
                out.push_back(3);
                zeros = 0;
            }
            out.push_back(b);
            zeros = b == 0 ? zeros + 1 : 0;
        }
        return out;
    }

private:
    std::vector<uint8_t> bytes_;
    int bit_ = 0;
};

// A High-profile SPS NAL unit of 30 frames per second whose first 4x4
// scaling list starts with the given delta (zero deltas follow).
std::vector<uint8_t> HighSps(int64_t firstDelta) {
    SpsBits b;
    b.Bits(0x67, 8).Bits(100, 8).Bits(0, 8).Bits(30, 8).Ue(0);  // profile, constraints, level, id
    b.Ue(1).Ue(0).Ue(0).Bits(0, 1);               // 4:2:0, 8-bit, no lossless bypass
    b.Bits(1, 1).Bits(1, 1).Se(firstDelta);       // scaling matrices, list 0 present
    for (int k = 1; k < 16; ++k) b.Se(0);
    b.Bits(0, 7);                                 // lists 1 to 7 absent
    b.Ue(0).Ue(2).Ue(1).Bits(0, 1).Ue(3).Ue(2);   // frame num, poc type 2, refs, gaps, size
    b.Bits(1, 1).Bits(1, 1).Bits(0, 1);           // frames only, direct 8x8, no cropping
    b.Bits(1, 1).Bits(0, 4);                      // VUI: no aspect, overscan, signal type, chroma location
    b.Bits(1, 1).Bits(1, 32).Bits(60, 32).Bits(1, 1);  // timing: 1/60 ticks, fixed rate
    b.Bits(1, 1);                                 // stop bit
    return b.Bytes();
}

}  // namespace

// A scaling list delta outside -128..127 makes the SPS unusable, whatever its size.
TEST(SpsTimingTest, ScalingListDeltasOutsideTheirRangeAreRefused) {
    struct Case {
        int64_t delta;
        bool parsed;
    } cases[] = {{8, true}, {-128, true}, {127, true}, {128, false}, {-129, false},
                 {2147483647, false}, {-2147483647, false}};
    for (const Case& c : cases) {
        const std::vector<uint8_t> sps = HighSps(c.delta);
        vuv::mp4::SpsTiming timing;
        EXPECT_EQ(vuv::mp4::ParseSpsTiming(sps.data(), sps.size(), timing), c.parsed) << c.delta;
        if (c.parsed) {
            EXPECT_EQ(timing.timeScale, 60u);
            EXPECT_EQ(timing.frameDuration, 2u);
        }
    }
}
