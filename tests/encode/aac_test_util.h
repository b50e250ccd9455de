// Checks shared by the AAC tests: raw frames wrapped as ADTS, and ffmpeg's
// reading of a stream compared with the tone it was made from.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/audio/signal_util.h"
#include "win/wintypes.h"

namespace aactest {

using namespace audiotest;

// An ADTS header for one raw frame of `payload` bytes, from the stream's
// 2-byte AudioSpecificConfig.
inline std::vector<BYTE> AdtsHeader(const BYTE* asc, size_t payload) {
    int objectType = asc[0] >> 3;
    int rateIndex = ((asc[0] & 7) << 1) | (asc[1] >> 7);
    int channels = (asc[1] >> 3) & 15;
    size_t length = payload + 7;
    return {0xFF, 0xF1, BYTE(((objectType - 1) << 6) | (rateIndex << 2) | (channels >> 2)),
            BYTE(((channels & 3) << 6) | (length >> 11)), BYTE(length >> 3), BYTE(((length & 7) << 5) | 0x1F), 0xFC};
}

inline void WriteFile(const std::string& path, const std::vector<BYTE>& bytes) {
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_TRUE(f);
    ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    fclose(f);
}

// ffmpeg must decode the stream without complaint and give the tone back.
inline void ExpectDecodesToTone(const std::string& path, int rate, int channels, double freq, double amplitude) {
    if (!HaveTool("ffmpeg") || !HaveTool("ffprobe")) GTEST_SKIP() << "ffmpeg is not installed";
    std::string errors;
    ASSERT_TRUE(Run("ffmpeg -v error -i '" + path + "' -f null - 2>&1", &errors));
    EXPECT_EQ(errors, "");
    auto probe = ProbeStream(path);
    EXPECT_EQ(probe["codec_name"], "aac");
    EXPECT_EQ(probe["profile"], "LC");
    EXPECT_EQ(probe["sample_rate"], std::to_string(rate));
    EXPECT_EQ(probe["channels"], std::to_string(channels));
    std::vector<int16_t> pcm;
    ASSERT_TRUE(Decode(path, channels, &pcm));
    ASSERT_GT(pcm.size(), size_t(rate) * channels);
    for (int c = 0; c < channels; ++c) {
        // Skip the codec's start-up and stop short of the drained tail.
        std::vector<double> x = Channel(pcm, channels, c, size_t(rate) / 4);
        x.resize(size_t(rate) / 2);
        EXPECT_NEAR(Frequency(x, rate), freq, freq * 0.005);
        EXPECT_NEAR(Amplitude(x), amplitude, amplitude * 0.1);
    }
}

}  // namespace aactest
