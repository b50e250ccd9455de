#include <gtest/gtest.h>

#include <cstdio>

#include "encode/aac_encoder.h"
#include "tests/encode/aac_test_util.h"

using namespace audiotest;
using namespace aactest;
using vuv::faac::faacEncEncode;

namespace {

struct Encoded {
    std::vector<BYTE> stream;     // ADTS frames, as written to a .aac file
    std::vector<int64_t> times;   // 90 kHz time of every call
    std::vector<int64_t> frameTimes;  // time of the calls that gave a frame
    int frames = 0;
};

// Encodes `seconds` of a tone, one frame per call, then drains the codec.
Encoded EncodeTone(CAACEncoder& enc, bool adts, double freq, double amplitude, double seconds) {
    Encoded e;
    const int ch = int(enc.Channels()), spc = int(enc.SamplesPerChannel());
    std::vector<BYTE> out(enc.MaxOutputBytes());
    const int calls = int(seconds * enc.SampleRate() / spc);
    for (int k = 0; k < calls + 4; ++k) {
        std::vector<int16_t> pcm = Tone(int(enc.SampleRate()), ch, spc, {freq}, amplitude, int64_t(k) * spc);
        int64_t t = -1;
        int n = k < calls ? faacEncEncode(enc.Handle(), pcm.data(), UINT(ch * spc), out.data(), UINT(out.size()), &t)
                          : faacEncEncode(enc.Handle(), nullptr, 0, out.data(), UINT(out.size()), &t);
        e.times.push_back(t);
        if (n <= 0) continue;
        ++e.frames;
        e.frameTimes.push_back(t);
        if (adts) {
            EXPECT_EQ(out[0], 0xFF);
            EXPECT_EQ(out[1] & 0xF0, 0xF0);
        } else {
            std::vector<BYTE> h = AdtsHeader(enc.DecoderSpecificInfo(), size_t(n));
            e.stream.insert(e.stream.end(), h.begin(), h.end());
        }
        e.stream.insert(e.stream.end(), out.begin(), out.begin() + n);
    }
    return e;
}

TEST(AACEncoder, StereoRawFramesDecodeToTheToneWith90kHzCallTimes) {
    CAACEncoder enc;
    ASSERT_EQ(enc.Open(48000, 2, 128000, 2, 30, 0), 1);
    EXPECT_EQ(enc.SamplesPerChannel(), 1024u);
    EXPECT_GE(enc.MaxOutputBytes(), 1536u);  // 768 per channel at least; FAAC asks for more room
    EXPECT_EQ(enc.SampleRate(), 48000u);
    EXPECT_EQ(enc.Channels(), 2u);
    ASSERT_EQ(enc.DecoderSpecificInfoBytes(), 2u);
    EXPECT_EQ(enc.DecoderSpecificInfo()[0], 0x11);
    EXPECT_EQ(enc.DecoderSpecificInfo()[1], 0x90);
    faacEncConfigurationPtr cfg = vuv::faac::faacEncGetCurrentConfiguration(enc.Handle());
    // The configuration is packed: read its fields by value.
    EXPECT_EQ((unsigned long)(cfg->bitRate), 64000u);
    EXPECT_EQ(unsigned(cfg->outputFormat), unsigned(RAW_STREAM));
    EXPECT_EQ(unsigned(cfg->inputFormat), unsigned(FAAC_INPUT_16BIT));
    EXPECT_EQ(unsigned(cfg->mpegVersion), unsigned(MPEG4));

    Encoded e = EncodeTone(enc, false, 1000, 12000, 2.0);
    // Every call counts, also those that return no frame while the codec fills
    // its delay: the first frame out carries the time of the call that gave it.
    for (size_t k = 0; k < e.times.size(); ++k) EXPECT_EQ(e.times[k], int64_t(k + 1) * 1920) << k;
    ASSERT_GT(e.frames, 80);
    EXPECT_GT(e.frameTimes[0], 1920);
    TempDir dir;
    WriteFile(dir.File("raw.aac"), e.stream);
    ExpectDecodesToTone(dir.File("raw.aac"), 48000, 2, 1000, 12000);
}

TEST(AACEncoder, MonoAdtsFramesAt44100) {
    CAACEncoder enc;
    ASSERT_EQ(enc.Open(44100, 1, 64000, 2, 30, 1), 1);
    EXPECT_GE(enc.MaxOutputBytes(), 768u);
    Encoded e = EncodeTone(enc, true, 440, 8000, 2.0);
    EXPECT_EQ(e.times[0], 2089);
    EXPECT_EQ(e.times[1], 4179);
    TempDir dir;
    WriteFile(dir.File("adts.aac"), e.stream);
    ExpectDecodesToTone(dir.File("adts.aac"), 44100, 1, 440, 8000);
}

TEST(AACEncoder, BitRateSplitsPerChannelRoundingDown) {
    CAACEncoder enc;
    ASSERT_EQ(enc.Open(48000, 2, 128001, 2, 30, 0), 1);
    EXPECT_EQ((unsigned long)(vuv::faac::faacEncGetCurrentConfiguration(enc.Handle())->bitRate), 64000u);
    // Opening again replaces the codec (the first one is closed, not leaked).
    ASSERT_EQ(enc.Open(32000, 1, 48000, 2, 30, 1), 1);
    EXPECT_EQ(enc.SampleRate(), 32000u);
    EXPECT_EQ(unsigned(vuv::faac::faacEncGetCurrentConfiguration(enc.Handle())->outputFormat), unsigned(ADTS_STREAM));
}

TEST(AACEncoder, RefusesFormatsThatCannotBeEncoded) {
    struct Case {
        UINT rate;
        int channels, outputFormat;
    } cases[] = {{0, 2, 0}, {48000, 0, 0}, {48000, -1, 0}, {48000, 2, 2}};
    for (const Case& c : cases) {
        CAACEncoder enc;
        EXPECT_EQ(enc.Open(c.rate, c.channels, 128000, 2, 30, c.outputFormat), 0) << c.rate << " " << c.channels;
        EXPECT_EQ(enc.Handle(), nullptr);
    }
    int64_t t = 7;
    BYTE out[16];
    EXPECT_LT(faacEncEncode(nullptr, nullptr, 0, out, sizeof out, &t), 0);
    EXPECT_EQ(t, 7);
}

}  // namespace
