// Streams and checks shared by the MP4 tests: H.264 from libx264, raw AAC from FAAC, ffprobe runs.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "VuvMP4.h"

namespace mp4test {

struct AccessUnit {
    std::vector<uint8_t> sample;  // length-prefixed NAL units, parameter sets left out
    int64_t pts = 0, dts = 0;     // in frames
    bool idr = false;
};

struct H264Stream {
    int width = 0, height = 0;
    std::vector<uint8_t> sps, pps;
    std::vector<AccessUnit> units;
    int reorderDelay = 0;  // frames the first presentation follows the first decode
};

// frames pictures of width x height at fps, an IDR every keyint frames, bframes B-frames in a row;
// Baseline profile without B-frames, else Main, unless a profile is named.
H264Stream EncodeH264(int frames, int width, int height, int fps, int bframes, int keyint,
                      const char* profile = nullptr);

struct AacStream {
    std::vector<uint8_t> config;  // audio specific configuration
    std::vector<std::vector<uint8_t>> frames;
};
AacStream EncodeAac(int frames, int sampleRate, int channels);

// Track time of frame n at fps in a time scale: the muxer's integer clock (33, 33, 34 at 1000).
inline uint64_t FrameTime(int64_t n, int fps, uint32_t timeScale) { return uint64_t(n) * timeScale / fps; }

std::u16string U16(const std::string& s);
std::string TempDir();
std::vector<uint8_t> ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes);
bool ToolAvailable(const char* tool);

// Runs a command and returns its standard output (and its error output when mergeErrors).
std::string Shell(const std::string& command, bool mergeErrors = false);
// ffprobe's key=value lines of one stream ("v:0", "a:0").
std::map<std::string, std::string> ProbeStream(const std::string& path, const std::string& stream);
// Decodes the whole file; returns ffmpeg's messages of that level and worse (empty when clean).
std::string DecodeErrors(const std::string& path, const std::string& level = "error");
// Packet fields of one stream in file order, e.g. "pts" or "flags".
std::vector<std::string> ProbePackets(const std::string& path, const std::string& stream, const std::string& field);

// The top-level atoms of a file: (type, position, size as written in the header, 64-bit header).
struct TopAtom {
    std::string type;
    uint64_t pos, size;
    bool large;
};
std::vector<TopAtom> TopLevelAtoms(const std::string& path);

}  // namespace mp4test
