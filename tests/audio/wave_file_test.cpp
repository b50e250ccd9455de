/*
 * Checks the WAV files CWaveFile writes, first byte by byte against the 44-byte header, then
 * through ffprobe and ffmpeg, and checks the calls it must refuse. Each run goes Open, Write,
 * Close, and files are inspected after Close, when the header must hold the final sizes. The tests
 * also rely on one object being usable again after Close or after a refused Open.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "audio/wave_file.h"
#include "tests/audio/signal_util.h"

using namespace audiotest;

namespace {

// Turns each char into one UTF-16 unit, which is correct for ASCII paths only.
std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// Gives an empty vector when the file cannot be opened, so callers assert the size before they
// index into it.
std::vector<BYTE> ReadAll(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<BYTE>(std::istreambuf_iterator<char>(f), {});
}

// Reads little-endian: bytes 00 EE 02 00 give 192000. The top byte is made unsigned before the
// shift, because a value of 128 or more would not fit a signed int. The caller must ensure that
// four bytes exist at this offset.
UINT U32(const std::vector<BYTE>& b, size_t at) { return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | UINT(b[at + 3]) << 24; }
UINT U16(const std::vector<BYTE>& b, size_t at) { return b[at] | b[at + 1] << 8; }

TEST(WaveFile, HeaderSizesFollowTheDataWritten) {
    TempDir dir;
    const std::string path = dir.File("empty.wav");
    CWaveFile wav;
    ASSERT_EQ(wav.Open(Wide(path).c_str(), 48000, 2, 16), 1);
    EXPECT_EQ(wav.Open(Wide(path).c_str(), 48000, 2, 16), 0);  // already open
    wav.Close();
    // A second Close must add nothing; the size check below would show extra bytes.
    wav.Close();
    std::vector<BYTE> b = ReadAll(path);
    ASSERT_EQ(b.size(), 44u);
    EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "RIFF");
    // The RIFF size leaves out its own first 8 bytes: 44 - 8 = 36 for a file without data.
    EXPECT_EQ(U32(b, 4), 36u);
    EXPECT_EQ(std::string(b.begin() + 8, b.begin() + 16), "WAVEfmt ");
    EXPECT_EQ(U32(b, 16), 16u);
    EXPECT_EQ(U16(b, 20), 1u);
    EXPECT_EQ(U16(b, 22), 2u);
    EXPECT_EQ(U32(b, 24), 48000u);
    // Bytes per second: 48000 frames of 2 channels x 2 bytes.
    EXPECT_EQ(U32(b, 28), 192000u);
    EXPECT_EQ(U16(b, 32), 4u);
    EXPECT_EQ(U16(b, 34), 16u);
    EXPECT_EQ(std::string(b.begin() + 36, b.begin() + 40), "data");
    EXPECT_EQ(U32(b, 40), 0u);

    std::vector<int16_t> block(480 * 2, 7);
    // Opening the same path again must replace the old file, not append to it.
    ASSERT_EQ(wav.Open(Wide(path).c_str(), 48000, 2, 16), 1);
    ASSERT_EQ(wav.Write(reinterpret_cast<const BYTE*>(block.data()), 1920), 1);
    wav.Close();
    b = ReadAll(path);
    ASSERT_EQ(b.size(), 44u + 1920);
    // 36 header bytes plus 1920 of data.
    EXPECT_EQ(U32(b, 4), 1956u);
    EXPECT_EQ(U32(b, 40), 1920u);
}

// ffprobe reads what we wrote with the right rate, channels and length.
TEST(WaveFile, FfprobeReadsRateChannelsAndDuration) {
    if (!HaveTool("ffprobe")) GTEST_SKIP() << "ffprobe is not installed";
    struct Case {
        UINT rate;
        int channels;
        int frames;
    } cases[] = {{48000, 2, 48000 * 3 / 2}, {44100, 1, 44100 / 2}, {16000, 2, 16000 * 2}};
    TempDir dir;
    for (const Case& c : cases) {
        const std::string path = dir.File("tone" + std::to_string(c.rate) + ".wav");
        CWaveFile wav;
        ASSERT_EQ(wav.Open(Wide(path).c_str(), c.rate, c.channels, 16), 1);
        std::vector<int16_t> pcm = Tone(int(c.rate), c.channels, c.frames, {1000}, 8000);
        // Pieces of 441 frames do not always divide the length: the first case, 72000 frames, ends
        // with a write of 117.
        for (int at = 0; at < c.frames; at += 441) {
            int n = std::min(441, c.frames - at);
            ASSERT_EQ(wav.Write(reinterpret_cast<const BYTE*>(pcm.data() + size_t(at) * c.channels),
                                UINT(n * c.channels * 2)),
                      1);
        }
        wav.Close();
        auto probe = ProbeStream(path);
        EXPECT_EQ(probe["codec_name"], "pcm_s16le");
        EXPECT_EQ(probe["sample_rate"], std::to_string(c.rate));
        EXPECT_EQ(probe["channels"], std::to_string(c.channels));
        EXPECT_NEAR(std::atof(probe["duration"].c_str()), double(c.frames) / c.rate, 1e-3);
        std::vector<int16_t> decoded;
        ASSERT_TRUE(Decode(path, c.channels, &decoded));
        // PCM is stored without loss, so the samples must match exactly, not just closely.
        EXPECT_EQ(decoded, pcm);
    }
}

TEST(WaveFile, RefusesBadFormatsPathsAndOversizedData) {
    TempDir dir;
    const std::u16string ok = Wide(dir.File("x.wav"));
    // One object takes all the refused opens. Each must leave it closed, or the valid Open further
    // down would fail as already open.
    CWaveFile wav;
    EXPECT_EQ(wav.Open(ok.c_str(), 0, 2, 16), 0);
    EXPECT_EQ(wav.Open(ok.c_str(), 48000, 0, 16), 0);
    EXPECT_EQ(wav.Open(ok.c_str(), 48000, 2, 0), 0);
    EXPECT_EQ(wav.Open(nullptr, 48000, 2, 16), 0);
    EXPECT_EQ(wav.Open(Wide(dir.File("missing/x.wav")).c_str(), 48000, 2, 16), 0);
    // 0xD800 needs a low surrogate after it; followed by x it is invalid UTF-16 and has no UTF-8
    // path.
    const char16_t loneSurrogate[] = {u'/', 0xD800, u'x', 0};
    EXPECT_EQ(wav.Open(loneSurrogate, 48000, 2, 16), 0);
    EXPECT_EQ(wav.Write(reinterpret_cast<const BYTE*>("abcd"), 4), 0);  // not open

    // A block that would take the data past the 32-bit sizes is refused whole.
    ASSERT_EQ(wav.Open(ok.c_str(), 48000, 2, 16), 1);
    ASSERT_EQ(wav.Write(reinterpret_cast<const BYTE*>("abcd"), 4), 1);
    // The 4 bytes already written push this block over the limit. The literal is far shorter than
    // the stated length, so the refusal must come before any data is read.
    EXPECT_EQ(wav.Write(reinterpret_cast<const BYTE*>("abcd"), CWaveFile::kMaxDataBytes), 0);
    EXPECT_EQ(wav.DataBytes(), 4u);
    wav.Close();
    struct stat st;
    ASSERT_EQ(stat(dir.File("x.wav").c_str(), &st), 0);
    // 44 header bytes plus the 4 accepted ones; the refused block left nothing behind.
    EXPECT_EQ(st.st_size, 48);
}

// A write that falls short (a full disk) counts only what reached the file.
TEST(WaveFile, ShortWritesCountOnlyBytesWritten) {
    // On Linux this device can be opened, but writes to it fail as if the disk were full.
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    CWaveFile wav;
    // The header goes into the stream's buffer; the data write overflows it.
    ASSERT_EQ(wav.Open(u"/dev/full", 48000, 2, 16), 1);
    std::vector<BYTE> big(1 << 20, 1);
    EXPECT_EQ(wav.Write(big.data(), UINT(big.size())), 0);
    // Some bytes may be counted, but never the whole megabyte.
    EXPECT_LT(wav.DataBytes(), big.size());
    wav.Close();
}

}  // namespace
