// The recovery journal: its bytes as written, and its reading bounded against bad input.
#include <gtest/gtest.h>

#include "mp4_fixture.h"
#include "record/mp4/mp4_repair.h"

using namespace mp4test;
using vuv::mp4::ParseRecoveryJournal;
using vuv::mp4::RecoveryJournal;

namespace {

// Checks the journal that MP4Create keeps when it gets a second path: a header for each track,
// followed by five-byte sample records made of a kind and a big-endian size. Two tests write
// through the MP4 calls and compare the journal's bytes after MP4Close. The rest build journal
// bytes by hand and give them to ParseRecoveryJournal or LoadRecoveryJournal. Tests that touch the
// disk use this fixture, whose directory lives for one test; the pure parsing tests need none.
class Mp4JournalTest : public ::testing::Test {
protected:
    void SetUp() override { dir = TempDir(); }
    void TearDown() override { Shell("rm -rf '" + dir + "'"); }
    std::string dir;
};

// Bytes 1 to 3 are the profile, compatibility flags and level, which the first test passes on to
// the video track. The two sets differ in length, 5 and 4 bytes, so their length prefixes cannot
// be mixed up unnoticed.
const std::vector<uint8_t> kSps = {0x67, 0x64, 0x00, 0x1F, 0xAC};
const std::vector<uint8_t> kPps = {0x68, 0xEE, 0x3C, 0x80};

TEST_F(Mp4JournalTest, RecordsAreLaidOutByteForByte) {
    std::string path = dir + "/r.mp4", journal = path + ".info";
    MP4FileHandle h = MP4Create(U16(path).c_str(), U16(journal).c_str(), MP4_CREATE_64BIT_DATA);
    ASSERT_NE(h, nullptr);
    MP4SetTimeScale(h, 1000);
    // The frame duration is cut to a whole number: 1000 / 30 gives 33, journaled as 00 00 00 21.
    MP4TrackId v = MP4AddH264VideoTrack(h, 1000, uint32_t(1000 / 30.0f), 1280, 720, kSps[1], kSps[2], kSps[3], 3);
    MP4AddH264SequenceParameterSet(h, v, kSps.data(), uint16_t(kSps.size()));
    MP4AddH264PictureParameterSet(h, v, kPps.data(), uint16_t(kPps.size()));
    // Integer division again: 1024000 / 48000 gives 21, journaled as 00 00 00 15.
    MP4TrackId a = MP4AddAudioTrack(h, 1000, 1000 * 1024 / 48000, MP4_MPEG4_AUDIO_TYPE);
    const uint8_t bytes[300] = {};
    MP4WriteSample(h, v, bytes, 5, 33, 0, true);
    MP4WriteSample(h, a, bytes, 3, 21, 0, true);
    // 262 is 0x0106, so two bytes of the size are nonzero and a wrong byte order would show.
    // Neither the duration nor the sync flag leaves a trace in the expected record.
    MP4WriteSample(h, v, bytes, 262, 33, 0, false);
    MP4Close(h, 0);

    const std::vector<uint8_t> expected = {
        0x76, 0x05, 0x00, 0x02, 0xD0, 0x00, 0x00, 0x00, 0x21, 0x03, 0x7F,  // 'v' 1280 720 33 03 7F
        0x00, 0x05, 0x67, 0x64, 0x00, 0x1F, 0xAC,                          // SPS
        0x00, 0x04, 0x68, 0xEE, 0x3C, 0x80,                                // PPS
        0x61, 0x00, 0x00, 0x03, 0xE8, 0x00, 0x00, 0x00, 0x15, 0x02,        // 'a' 1000 21 02
        0x02, 0x00, 0x00, 0x00, 0x05,                                      // video, 5 bytes
        0x01, 0x00, 0x00, 0x00, 0x03,                                      // audio, 3 bytes
        0x02, 0x00, 0x00, 0x01, 0x06,                                      // video, 262 bytes
    };
    EXPECT_EQ(ReadFile(journal), expected);  // the library itself never deletes the journal
}

TEST_F(Mp4JournalTest, OneTrackJournalsAndNoJournal) {
    // The video header carries width, height and frame duration but no time scale, while the audio
    // header starts with its time scale: 90000 is 00 01 5F 90 and 1920 is 00 00 07 80.
    struct Case {
        bool video;
        std::vector<uint8_t> header;
        uint8_t kind;
    } cases[] = {
        {true, {0x76, 0x00, 0x40, 0x00, 0x40, 0x00, 0x00, 0x0B, 0xB8, 0x03, 0x7F}, 2},  // 64x64, 3000 at 90 kHz
        {false, {0x61, 0x00, 0x01, 0x5F, 0x90, 0x00, 0x00, 0x07, 0x80, 0x02}, 1},        // 90000, 1920
    };
    for (const Case& c : cases) {
        std::string path = dir + (c.video ? "/v.mp4" : "/a.mp4");
        MP4FileHandle h = MP4Create(U16(path).c_str(), U16(path + ".info").c_str(), 0);
        MP4SetTimeScale(h, 90000);
        MP4TrackId t;
        if (c.video) {
            t = MP4AddH264VideoTrack(h, 90000, 3000, 64, 64, 66, 0xC0, 10, 3);
            MP4AddH264SequenceParameterSet(h, t, kSps.data(), uint16_t(kSps.size()));
            MP4AddH264SequenceParameterSet(h, t, kSps.data(), uint16_t(kSps.size()));  // journaled again
        } else {
            t = MP4AddAudioTrack(h, 90000, 1920, MP4_MPEG4_AUDIO_TYPE);
        }
        const uint8_t s[2] = {1, 2};
        // MP4_INVALID_DURATION asks for the track's default duration; the record still holds just
        // the kind and the size 2.
        MP4WriteSample(h, t, s, 2, MP4_INVALID_DURATION, 0, true);
        MP4Close(h, 0);
        std::vector<uint8_t> expected = c.header;
        // The same SPS was added twice, so two identical records are expected, with no merging of
        // duplicates.
        if (c.video)
            for (int i = 0; i < 2; ++i) {
                expected.insert(expected.end(), {0x00, 0x05});
                expected.insert(expected.end(), kSps.begin(), kSps.end());
            }
        expected.insert(expected.end(), {c.kind, 0, 0, 0, 2});
        EXPECT_EQ(ReadFile(path + ".info"), expected) << (c.video ? "video" : "audio");
    }

    std::string path = dir + "/none.mp4";
    MP4FileHandle h = MP4Create(U16(path).c_str(), nullptr, 0);
    MP4AddAudioTrack(h, 1000, 21, MP4_MPEG4_AUDIO_TYPE);
    MP4Close(h, 0);
    // With a null journal name the track is still made, and exactly one name containing "none" may
    // exist, the MP4 itself.
    EXPECT_EQ(Shell("ls '" + dir + "' | grep -c none"), "1\n");
}

TEST(Mp4JournalParse, BoundsEveryRecord) {
    auto cat = [](std::initializer_list<std::vector<uint8_t>> parts) {
        std::vector<uint8_t> out;
        for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    const std::vector<uint8_t> v = {0x76, 0x00, 0x40, 0x00, 0x30, 0x00, 0x00, 0x00, 0x21, 0x03, 0x7F};
    const std::vector<uint8_t> sps = {0x00, 0x02, 0x67, 0x42}, pps = {0x00, 0x01, 0x68};
    const std::vector<uint8_t> a = {0x61, 0x00, 0x00, 0x03, 0xE8, 0x00, 0x00, 0x00, 0x15, 0x02};
    std::vector<uint8_t> longSet = {0x04, 0x01};  // 1025 bytes: longer than any real parameter set
    // All 1025 announced bytes are present, so the PPS and the sample behind them are found only
    // if the reader steps over the refused set instead of stopping there.
    longSet.resize(2 + 1025, 0x67);
    // The fields after the bytes are what the parser must have stored, with 0 or an empty list for
    // what it never reached. In the case with a tag after the samples, the second audio header's
    // ten bytes count as two records: one starting with 0x61, read as kind 1, and one starting
    // with 0x00, read as kind 0.
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        uint32_t audioScale;
        uint16_t width;
        size_t spsSize, ppsSize;
        std::vector<uint8_t> kinds;
    } cases[] = {
        {"empty", {}, 0, 0, 0, 0, {}},
        {"samples only, kind 3 counts as 0", {3, 0, 0, 0, 9, 2, 0, 0, 0, 1}, 0, 0, 0, 0, {0, 2}},
        {"cut inside the video header", {0x76, 0x00, 0x40}, 0, 0, 0, 0, {}},
        {"cut inside the PPS", cat({v, sps, {0x00, 0x05, 0x68}}), 0, 64, 2, 0, {}},
        {"parameter set of length 0 ends the reading", cat({v, sps, {0x00, 0x00}, a}), 0, 64, 2, 0, {}},
        {"too long a parameter set is refused", cat({v, longSet, pps, {2, 0, 0, 0, 4}}), 0, 64, 0, 1, {2}},
        {"a tag after the samples is a sample", cat({a, {1, 0, 0, 0, 7}, a}), 1000, 0, 0, 0, {1, 1, 0}},
        {"a cut sample record is not counted", cat({a, {1, 0, 0, 0, 7, 1, 0, 0}}), 1000, 0, 0, 0, {1}},
        {"a later header wins", cat({v, sps, pps, {0x76, 0x00, 0x80, 0x00, 0x30, 0, 0, 0, 0x21, 3, 0x7F}, sps, pps}),
         0, 128, 2, 1, {}},
    };
    for (const Case& c : cases) {
        // A fresh journal per case, so nothing stored by an earlier case can satisfy a later one.
        RecoveryJournal j;
        ParseRecoveryJournal(c.bytes.data(), c.bytes.size(), j);
        EXPECT_EQ(j.audioTimeScale, c.audioScale) << c.name;
        EXPECT_EQ(j.width, c.width) << c.name;
        EXPECT_EQ(j.sps.size(), c.spsSize) << c.name;
        EXPECT_EQ(j.pps.size(), c.ppsSize) << c.name;
        EXPECT_EQ(j.kinds, c.kinds) << c.name;
        // The two lists run in parallel, one entry per record, and must stay equally long even
        // when the input is cut.
        EXPECT_EQ(j.sizes.size(), j.kinds.size()) << c.name;
    }
}

// A journal file read through its buffer gives what the same bytes give in memory, across refills.
TEST_F(Mp4JournalTest, AFileReadsAsItsBytes) {
    std::vector<uint8_t> bytes = {0x61, 0, 0, 0x03, 0xE8, 0, 0, 0, 21, 0x02};
    // Kinds alternate 1, 2 and the size equals the index, so a record lost, repeated or shifted at
    // a refill changes the lists. The input is about 1.5 MB, and a buffer whose length is no
    // multiple of 5 splits records across refills.
    for (uint32_t i = 0; i < 300000; ++i)
        bytes.insert(bytes.end(), {uint8_t(1 + i % 2), uint8_t(i >> 24), uint8_t(i >> 16), uint8_t(i >> 8), uint8_t(i)});
    // Three of five bytes, so the count below must stay at 300000.
    bytes.insert(bytes.end(), {2, 0, 0});  // a record cut short
    WriteFile(dir + "/j.info", bytes);
    RecoveryJournal fromFile, fromMemory;
    ASSERT_TRUE(vuv::mp4::LoadRecoveryJournal(dir + "/j.info", fromFile));
    ParseRecoveryJournal(bytes.data(), bytes.size(), fromMemory);
    EXPECT_EQ(fromFile.kinds.size(), 300000u);
    EXPECT_EQ(fromFile.kinds, fromMemory.kinds);
    EXPECT_EQ(fromFile.sizes, fromMemory.sizes);
    EXPECT_EQ(fromFile.audioTimeScale, 1000u);
    // A journal that does not exist is reported as a failure, not as an empty recording.
    EXPECT_FALSE(vuv::mp4::LoadRecoveryJournal(dir + "/none.info", fromFile));
}

TEST(Mp4JournalParse, StopsAtTheTableLimit) {
    // Three records more than the limit, five bytes each. Their sizes stay 0, and records of size
    // 0 still count towards the limit.
    std::vector<uint8_t> bytes((vuv::mp4::kMaxJournalRecords + 3) * 5, 0);
    for (size_t i = 0; i < bytes.size(); i += 5) bytes[i] = 2;
    RecoveryJournal j;
    ParseRecoveryJournal(bytes.data(), bytes.size(), j);
    // The surplus records are left out and those before them are kept, which bounds the tables
    // however long the input is.
    EXPECT_EQ(j.kinds.size(), vuv::mp4::kMaxJournalRecords);
}

}  // namespace
