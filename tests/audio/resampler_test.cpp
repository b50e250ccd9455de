/*
 * Pushes known PCM through CExternalSource and checks the delivered blocks against a counting
 * ramp, hand-worked samples, or a tone's measured frequency and level. Source::Open sets the
 * output format, then the callback, then the input format; after that Push feeds frames, and
 * Collector has the finished blocks by the time Push returns. Input that does not fill a block is
 * held for a later push, so the expected counts are whole blocks. The refusal test also calls
 * CResampler directly, and the last test works on CAudioRingBuffer alone.
 */
#include <gtest/gtest.h>

#include "audio/external_source.h"
#include "tests/audio/signal_util.h"

using namespace audiotest;

namespace {

// Collects every block a source hands to its callback.
struct Collector : IExternalSourceCallback {
    std::vector<int16_t> pcm;
    int blocks = 0;
    // Samples per frame of the delivered blocks. Open sets it before any push; left at 0, blocks
    // would be counted but no samples kept.
    int channels = 0;
    void OnSourceData(const short* data, int frames) override {
        pcm.insert(pcm.end(), data, data + size_t(frames) * channels);
        ++blocks;
    }
};

struct Source {
    CExternalSource source;
    Collector out;
    int Open(UINT inRate, UINT inCh, UINT outRate, UINT outCh, UINT blockFrames) {
        out.channels = int(outCh);
        // A refused output format returns before the callback is set. A refused input format
        // leaves the callback in place, so zero blocks then means the source itself delivered
        // nothing.
        if (!source.SetOutputFormat(outRate, outCh, blockFrames)) return 0;
        source.SetCallback(&out);
        return source.SetInputFormat(inRate, inCh);
    }
};

TEST(ExternalSource, EqualFormatsReblockUnchangedAndInOrder) {
    Source s;
    ASSERT_EQ(s.Open(48000, 2, 48000, 2, 1024), 1);
    std::vector<int16_t> in(480 * 2);
    int next = 0;
    for (int push = 1; push <= 3; ++push) {
        for (auto& v : in) v = int16_t(next++);
        s.source.Push(in.data(), 480);
        // Two pushes hold 960 frames, short of 1024; the third makes 1440, which gives one block
        // and leaves 416 frames waiting.
        EXPECT_EQ(s.out.blocks, push < 3 ? 0 : 1) << push;
    }
    ASSERT_EQ(s.out.pcm.size(), 2048u);
    for (int i = 0; i < 2048; ++i) ASSERT_EQ(s.out.pcm[i], int16_t(i));

    // One push of 2.5 s goes in one-second chunks, each after the previous.
    std::vector<int16_t> longPush(120000 * 2);
    // The ramp carries on from the three short pushes, so the 416 frames held back must come out
    // first. It wraps at 16 bits, and the check below wraps its index the same way.
    for (auto& v : longPush) v = int16_t(next++);
    s.source.Push(longPush.data(), 120000);
    // 121440 / 1024 gives 118 whole blocks, with 608 frames still held.
    ASSERT_EQ(s.out.blocks, (1440 + 120000) / 1024);
    for (size_t i = 0; i < s.out.pcm.size(); ++i) ASSERT_EQ(s.out.pcm[i], int16_t(i)) << i;
}

TEST(ExternalSource, ChannelRulesAtEqualRates) {
    Source toMono, toStereo;
    ASSERT_EQ(toMono.Open(16000, 2, 16000, 1, 4), 1);
    ASSERT_EQ(toStereo.Open(16000, 1, 16000, 2, 4), 1);
    // The right samples, 5 and 9, must not show in the mono result: 2 x 20000 = 40000 clips to
    // 32767, while 2 x -7 gives -14.
    const int16_t stereo[] = {16000, 5, 20000, 5, -20000, 5, -7, 9};
    toMono.source.Push(stereo, 4);
    EXPECT_EQ(toMono.out.pcm, (std::vector<int16_t>{32000, 32767, -32768, -14}));  // twice the left, clipped
    const int16_t mono[] = {1, -2, 32767, -32768};
    toStereo.source.Push(mono, 4);
    EXPECT_EQ(toStereo.out.pcm, (std::vector<int16_t>{1, 1, -2, -2, 32767, 32767, -32768, -32768}));
}

// Rate and channel conversion keeps a tone's frequency and level; the output
// length is the input's times outRate/inRate, less the filter delay.
TEST(ExternalSource, ConversionKeepsFrequencyLevelAndLength) {
    struct Case {
        int inRate, inCh, outRate, outCh, pushFrames;
        double gain;  // stereo to mono doubles the left channel
    } cases[] = {
        {44100, 2, 48000, 2, 441, 1},  {48000, 2, 44100, 2, 480, 1},  {44100, 1, 48000, 2, 441, 1},
        {48000, 2, 44100, 1, 480, 2},  {16000, 1, 48000, 1, 160, 1},
        // One-second pushes: frames x outRate leaves 32 bits.
        {96000, 2, 48000, 2, 96000, 1}, {44100, 2, 48000, 2, 44100, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.inRate) + "/" + std::to_string(c.inCh) + " -> " + std::to_string(c.outRate) +
                     "/" + std::to_string(c.outCh));
        Source s;
        ASSERT_EQ(s.Open(UINT(c.inRate), UINT(c.inCh), UINT(c.outRate), UINT(c.outCh), 1024), 1);
        const int seconds = 2, total = c.inRate * seconds;
        // Amplitude 10000 leaves headroom for the doubled mono output, 20000. Different tones left
        // and right reveal swapped or mixed channels.
        std::vector<int16_t> tone = Tone(c.inRate, c.inCh, total, {1000, 1500}, 10000);
        for (int at = 0; at < total; at += c.pushFrames)
            s.source.Push(tone.data() + size_t(at) * c.inCh, std::min(c.pushFrames, total - at));
        const double expected = double(total) * c.outRate / c.inRate;
        const double got = double(s.out.pcm.size()) / c.outCh;
        EXPECT_LE(got, expected);
        // For 44100 to 48000, 96000 frames are expected. 93 blocks hold 95232 and pass the lower
        // bound of 94776; 92 blocks would hold 94208 and fail.
        EXPECT_GE(got, expected - 1024 - 200);  // one partial block and the filter delay
        for (int ch = 0; ch < c.outCh; ++ch) {
            // Mono input feeds both channels; otherwise each keeps its own tone.
            const double freq = (c.inCh == 1 || ch == 0) ? 1000 : 1500;
            // The first tenth of a second is skipped so that the start of the stream does not
            // disturb the measurement.
            std::vector<double> x = Channel(s.out.pcm, c.outCh, ch, size_t(c.outRate) / 10);
            EXPECT_NEAR(Frequency(x, c.outRate), freq, 0.5) << ch;
            EXPECT_NEAR(Amplitude(x), 10000 * c.gain, 100 * c.gain) << ch;
        }
    }
}

TEST(ExternalSource, RefusesFormatsThatWouldNeverConvert) {
    struct Case {
        UINT inRate, inCh, outRate, outCh, block;
    } cases[] = {{0, 2, 48000, 2, 1024}, {48000, 2, 0, 2, 1024}, {48000, 2, 48000, 2, 0},
                 {48000, 3, 48000, 2, 1024}, {48000, 2, 48000, 0, 1024}, {44100, 0, 48000, 2, 1024}};
    // Each case spoils one value and keeps the others valid, so a refusal can be traced to that
    // value.
    for (const Case& c : cases) {
        Source s;
        EXPECT_EQ(s.Open(c.inRate, c.inCh, c.outRate, c.outCh, c.block), 0)
            << c.inRate << " " << c.inCh << " " << c.outRate << " " << c.outCh << " " << c.block;
        // A push into an unconfigured source returns and delivers nothing.
        std::vector<int16_t> pcm(4800 * 2, 100);
        s.source.Push(pcm.data(), 4800);
        EXPECT_EQ(s.out.blocks, 0);
    }
    CResampler r;
    EXPECT_EQ(r.Init(44100, 2, 48000, 2, 0, 1024), 0);
    EXPECT_EQ(r.Init(44100, 2, 48000, 2, 44100, 0), 0);
    // Neither Init above succeeded, so this Write meets a resampler without a format.
    EXPECT_EQ(r.Write(nullptr, 10), 0);
}

TEST(AudioRingBuffer, AllOrNothingAcrossTheWrap) {
    CAudioRingBuffer ring;
    // Room for 8 frames of 2 samples. Write, Read and Count work in frames, so 5 frames are 10
    // shorts.
    ASSERT_EQ(ring.Alloc(8, 2), 1);
    const short a[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, b[] = {11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
    short out[16] = {};
    ASSERT_EQ(ring.Write(a, 5), 1);
    EXPECT_EQ(ring.Write(b, 4), 0);  // does not fit: nothing changes
    EXPECT_EQ(ring.Count(), 5);
    EXPECT_EQ(ring.Read(out, 6), 0);
    ASSERT_EQ(ring.Read(out, 4), 1);
    // One frame is left after the read, so 5 more fit. They take the last three slots and then the
    // first two.
    ASSERT_EQ(ring.Write(b, 5), 1);  // wraps past the end
    ASSERT_EQ(ring.Read(out, 6), 1);
    // The frame left over from the first write, 9 and 10, comes out before the second write's ten
    // samples.
    const short expected[] = {9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
    EXPECT_TRUE(std::equal(expected, expected + 12, out));
    EXPECT_EQ(ring.Count(), 0);
}

}  // namespace
