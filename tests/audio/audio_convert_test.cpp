/*
 * Pushes a generated tone through the converter and the reblocking module and checks the blocks
 * that come out. PushTone is the common source; OnConverted gathers converter output in a
 * Received, while Sink records block sizes from the reblocking module. Both are filled by the time
 * the pushes return, so the checks follow without any wait. WAV files are read back only after the
 * converter is closed.
 */
#include <gtest/gtest.h>

#include "audio/audio_convert_module.h"
#include "audio/external_source_module.h"
#include "tests/audio/signal_util.h"

using namespace audiotest;

namespace {

struct Received {
    std::vector<int16_t> pcm;
    std::vector<UINT> sizes;
    bool timesZero = true;
};

// The context is the Received given to SetCallbackEx. The samples are 16-bit, so a 4096-byte
// stereo block appends 2048 values, or 1024 frames.
void CALLBACK OnConverted(const BYTE* data, DWORD bytes, void* context, LONGLONG time) {
    auto* r = static_cast<Received*>(context);
    const int16_t* p = reinterpret_cast<const int16_t*>(data);
    r->pcm.insert(r->pcm.end(), p, p + bytes / 2);
    r->sizes.push_back(bytes);
    if (time != 0) r->timesZero = false;
}

// Widens each char by itself, without decoding UTF-8, so it suits ASCII paths.
std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

void PushTone(IVoIPSink* sink, int rate, int channels, int blockFrames, int blocks) {
    for (int b = 0; b < blocks; ++b) {
        // The start frame keeps the phase running from block to block: with 480 frames, block 2
        // starts at frame 960. The pushes then join into one unbroken tone.
        std::vector<int16_t> pcm = Tone(rate, channels, blockFrames, {1000, 1500}, 9000, int64_t(b) * blockFrames);
        sink->OnData(pcm.data(), UINT(pcm.size() * 2), nullptr, 0);
    }
}

TEST(AudioConvertModule, EqualFormatsGive4096ByteBlocksWithTimeZeroAndOneWaveFile) {
    TempDir dir;
    CAudioConvertModule conv;
    ASSERT_EQ(conv.Init(48000, 2, 1024, 48000, 2), 1);
    Received r;
    conv.SetCallbackEx(OnConverted, &r);
    const std::string first = dir.File("first.wav"), second = dir.File("second.wav");
    ASSERT_EQ(conv.SetWaveFile(Wide(first).c_str()), 1);
    EXPECT_EQ(conv.SetWaveFile(Wide(second).c_str()), 0);  // one at a time; the first goes on
    PushTone(&conv, 48000, 2, 480, 100);                     // one second in 10 ms blocks
    // 48000 / 1024 is 46.875, so 46 blocks arrive; the last 896 frames fill no block and are not
    // delivered.
    ASSERT_EQ(r.sizes.size(), size_t(48000 / 1024));
    for (UINT s : r.sizes) EXPECT_EQ(s, 4096u);
    EXPECT_TRUE(r.timesZero);
    // An exact match: equal formats must leave every sample unchanged, also across block edges.
    EXPECT_EQ(r.pcm, Tone(48000, 2, int(r.pcm.size() / 2), {1000, 1500}, 9000));
    // Null ends the open file and gives 1; with no file open it gives 0.
    EXPECT_EQ(conv.SetWaveFile(nullptr), 1);
    EXPECT_EQ(conv.SetWaveFile(nullptr), 0);
    conv.Close();
    std::vector<int16_t> wav;
    if (!HaveTool("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
    ASSERT_TRUE(Decode(first, 2, &wav));
    EXPECT_EQ(wav, r.pcm);
    EXPECT_NE(access(second.c_str(), F_OK), 0);  // the refused file was never made
}

// 44.1 kHz stereo to 48 kHz mono in 960-frame blocks: the WAV file ffprobe reads
// has the converted format and length, and the tone is kept.
TEST(AudioConvertModule, ConvertedWaveFileHasTheRequestedFormat) {
    if (!HaveTool("ffprobe") || !HaveTool("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
    TempDir dir;
    const std::string path = dir.File("converted.wav");
    Received r;
    {
        CAudioConvertModule conv;
        ASSERT_EQ(conv.Init(48000, 1, 960, 44100, 2), 1);
        conv.SetCallbackEx(OnConverted, &r);
        ASSERT_EQ(conv.SetWaveFile(Wide(path).c_str()), 1);
        PushTone(&conv, 44100, 2, 441, 200);  // two seconds
        conv.Close();
    }
    auto probe = ProbeStream(path);
    EXPECT_EQ(probe["sample_rate"], "48000");
    EXPECT_EQ(probe["channels"], "1");
    const double seconds = std::atof(probe["duration"].c_str());
    EXPECT_EQ(seconds * 48000, double(r.pcm.size()));
    // The tail may lack up to one block, 960 / 48000 = 0.02 s, plus 0.01 s of slack.
    EXPECT_NEAR(seconds, 2.0, 960.0 / 48000 + 0.01);
    std::vector<int16_t> wav;
    ASSERT_TRUE(Decode(path, 1, &wav));
    // Skips the first 4800 frames, 0.1 s, so that the start of the conversion does not disturb the
    // measurement.
    std::vector<double> x = Channel(wav, 1, 0, 4800);
    EXPECT_NEAR(Frequency(x, 48000), 1000, 0.5);
    EXPECT_NEAR(Amplitude(x), 18000, 200);  // twice the left channel
}

// Zero is refused as block length, input rate or output channel count, and pushing afterwards must
// deliver nothing.
TEST(AudioConvertModule, AFailedInitConvertsNothing) {
    CAudioConvertModule conv;
    EXPECT_EQ(conv.Init(48000, 2, 0, 48000, 2), 0);
    EXPECT_EQ(conv.Init(48000, 2, 1024, 0, 2), 0);
    EXPECT_EQ(conv.Init(48000, 0, 1024, 48000, 2), 0);
    Received r;
    conv.SetCallbackEx(OnConverted, &r);
    PushTone(&conv, 48000, 2, 480, 10);
    EXPECT_TRUE(r.sizes.empty());
}

struct Sink : IVoIPSink {
    std::vector<UINT> sizes;
    void OnData(const void*, UINT bytes, const void* info, UINT infoBytes) override {
        EXPECT_EQ(info, nullptr);
        EXPECT_EQ(infoBytes, 0u);
        sizes.push_back(bytes);
    }
};

TEST(ExternalSourceModule, ReblocksBetweenTwoSinks) {
    CExternalSourceModule m;
    Sink out;
    m.SetSink(&out);
    PushTone(&m, 48000, 2, 480, 3);  // not configured yet: nothing
    EXPECT_TRUE(out.sizes.empty());
    ASSERT_EQ(m.SetOutputFormat(48000, 1, 1024), 1);
    ASSERT_EQ(m.SetInputFormat(44100, 2), 1);
    PushTone(&m, 44100, 2, 441, 100);
    // One second at 48 kHz holds 46 whole blocks of 1024 frames; one either way leaves room for
    // the rate conversion.
    EXPECT_GE(out.sizes.size(), 45u);
    EXPECT_LE(out.sizes.size(), 47u);
    for (UINT s : out.sizes) EXPECT_EQ(s, 2048u);
}

}  // namespace
