// Helpers of the H.264 tests: synthetic pictures in every input layout, a
// collecting callback, Annex-B parsing, and ffmpeg/ffprobe as child processes.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "encode/pipeline_encode.h"
#include "mfx/control.h"
#include "sim/control.h"

namespace h264test {

using Bytes = std::vector<uint8_t>;

// A smooth moving NV12 pattern: luma falls from top to bottom (so a flipped
// picture is far off) and waves sideways with the frame number t.
inline Bytes MakeNV12(int w, int h, int t) {
    Bytes p(size_t(w) * h * 3 / 2);
    // The waves depend only on the column and t, so they are computed once per picture rather than
    // per pixel.
    std::vector<double> wave(static_cast<size_t>(w)), cwave(static_cast<size_t>(w / 2));
    // Luma stays between 25 and 215, because the vertical ramp runs from 50 to just under 190 and
    // the wave adds at most 25 either way. The cast to a byte therefore can't wrap. The pattern
    // repeats after 40 frames.
    for (int x = 0; x < w; ++x) wave[size_t(x)] = 25 * std::sin(6.2832 * (double(x) / w + t / 40.0));
    for (int x = 0; x < w / 2; ++x) cwave[size_t(x)] = 20 * std::sin(6.2832 * (2.0 * x / w + t / 80.0));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) p[size_t(y) * w + x] = uint8_t(50 + 140.0 * y / h + wave[size_t(x)]);
    uint8_t* uv = p.data() + size_t(w) * h;
    for (int y = 0; y < h / 2; ++y) {
        // V varies by row only and U by column only, so swapped chroma planes show up as a
        // different picture.
        uint8_t v = uint8_t(128 + 20 * std::cos(6.2832 * 2.0 * y / h));
        for (int x = 0; x < w / 2; ++x) {
            uv[size_t(y) * w + 2 * x] = uint8_t(128 + cwave[size_t(x)]);
            uv[size_t(y) * w + 2 * x + 1] = v;
        }
    }
    return p;
}

// Planar Y, U, V (what the pipeline takes as "YV12").
inline Bytes ToI420(const Bytes& nv12, int w, int h) {
    // Both layouts hold w * h * 3 / 2 bytes, and only the chroma is rearranged. At 320 x 240, U
    // starts at 76800 and V at 96000. Width and height must be even.
    Bytes p(nv12.size());
    std::copy(nv12.begin(), nv12.begin() + size_t(w) * h, p.begin());
    uint8_t* u = p.data() + size_t(w) * h;
    uint8_t* v = u + size_t(w / 2) * (h / 2);
    const uint8_t* uv = nv12.data() + size_t(w) * h;
    for (int i = 0; i < w / 2 * (h / 2); ++i) {
        u[i] = uv[2 * i];
        v[i] = uv[2 * i + 1];
    }
    return p;
}

inline Bytes ToYUY2(const Bytes& nv12, int w, int h) {
    Bytes p(size_t(w) * h * 2);
    const uint8_t* uv = nv12.data() + size_t(w) * h;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; x += 2) {
            uint8_t* d = p.data() + size_t(y) * w * 2 + size_t(x) * 2;
            // Each chroma row serves two picture rows, through y / 2. As x steps by 2, it is also
            // the byte offset of the U, V pair shared by the two pixels. An odd width would read
            // beyond the row.
            const uint8_t* c = uv + size_t(y / 2) * w + x;
            d[0] = nv12[size_t(y) * w + x];
            d[1] = c[0];
            d[2] = nv12[size_t(y) * w + x + 1];
            d[3] = c[1];
        }
    return p;
}

// B, G, R, A pixels by BT.601 studio range; rows bottom first when asked.
inline Bytes ToRGB4(const Bytes& nv12, int w, int h, bool bottomUp) {
    Bytes p(size_t(w) * h * 4);
    const uint8_t* uv = nv12.data() + size_t(w) * h;
    // Adding 0.5 rounds to nearest, since the cast truncates. Values outside 0 to 255 are cut off
    // first, as converting them directly would not give a usable byte.
    auto clamp = [](double v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v + 0.5); };
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            double Y = 1.164 * (nv12[size_t(y) * w + x] - 16);
            // Clearing the low bit of x finds the pair a pixel shares: x = 5 reads U at 4 and V at
            // 5.
            double U = uv[size_t(y / 2) * w + (x & ~1)] - 128.0, V = uv[size_t(y / 2) * w + (x & ~1) + 1] - 128.0;
            // When bottomUp is set, source row 0 of a 240-row picture is written to row 239.
            uint8_t* d = p.data() + size_t(bottomUp ? h - 1 - y : y) * w * 4 + size_t(x) * 4;
            d[0] = clamp(Y + 2.017 * U);
            d[1] = clamp(Y - 0.392 * U - 0.813 * V);
            d[2] = clamp(Y + 1.596 * V);
            d[3] = 255;
        }
    return p;
}

// Rows of rowBytes spread to `stride` bytes (planes stay one after another).
inline Bytes WithStride(const Bytes& packed, size_t rowBytes, size_t rows, size_t stride) {
    // Padding is filled with 0xEE. The stride must be at least rowBytes, or the last row would run
    // past the end. For NV12, rows counts luma and chroma together, 360 for a height of 240.
    Bytes p(rows * stride, 0xEE);
    for (size_t r = 0; r < rows; ++r) std::copy_n(packed.data() + r * rowBytes, rowBytes, p.data() + r * stride);
    return p;
}

inline double Psnr(const uint8_t* a, const uint8_t* b, size_t n) {
    double se = 0;
    for (size_t i = 0; i < n; ++i) se += double(a[i] - b[i]) * (a[i] - b[i]);
    // Identical input would divide by zero below, so it gets a fixed high score. For scale, a
    // difference of 1 in every byte gives about 48 dB.
    if (se == 0) return 99;
    return 10 * std::log10(255.0 * 255.0 * n / se);
}

// One encoded unit with its own copy of the data and info, so it stays valid after the callback
// returns.
struct Unit {
    Bytes data;
    _ENCODED_FRAME_INFO info;
    DWORD infoBytes;
    DWORD context;
};

struct Collector : IMfxEncoderCallback {
    void OnEncoded(const BYTE* data, DWORD bytes, const _ENCODED_FRAME_INFO* info, DWORD infoBytes,
                   DWORD context) override {
        units.push_back(Unit {Bytes(data, data + bytes), *info, infoBytes, context});
    }
    Bytes Stream() const {
        Bytes all;
        for (const Unit& u : units) all.insert(all.end(), u.data.begin(), u.data.end());
        return all;
    }
    std::vector<Unit> units;
};

// NAL unit types of an access unit in order, with the length of the start
// code each one had.
struct Nal {
    int type;
    int startCode;
    // Position of the start code itself, including the extra zero of a four-byte one, not of the
    // NAL header.
    size_t offset;
};
inline std::vector<Nal> ParseNals(const Bytes& au) {
    std::vector<Nal> nals;
    // The bound leaves room for the header byte, so a start code at the very end yields no entry.
    for (size_t i = 0; i + 3 < au.size(); ++i) {
        if (au[i] || au[i + 1]) continue;
        if (au[i + 2] == 1) {
            // In 00 00 00 01 67 the match is at i = 1. The zero before it makes the start code
            // four bytes long and moves the offset back to 0, and 67 & 1F gives type 7.
            bool four = i > 0 && au[i - 1] == 0;
            nals.push_back(Nal {au[i + 3] & 0x1F, four ? 4 : 3, four ? i - 1 : i});
            // Together with the loop's own step this continues at the header byte.
            i += 2;
        }
    }
    return nals;
}

// A dw or dh of 0 means no scaling in that direction.
inline _ENCODING_PIPELINE_PARAM MakeParam(mfxU32 fourcc, mfxU16 w, mfxU16 h, mfxU16 dw = 0, mfxU16 dh = 0) {
    _ENCODING_PIPELINE_PARAM p {};
    p.targetUsage = 4;
    p.codec = MFX_CODEC_AVC;
    p.inputFourcc = fourcc;
    p.picStruct = MFX_PICSTRUCT_PROGRESSIVE;
    p.srcWidth = w;
    p.srcHeight = h;
    p.frameRate = 30;
    p.bitRate = 6000;
    p.viewCount = 1;
    p.dstWidth = dw ? dw : w;
    p.dstHeight = dh ? dh : h;
    p.hardware = 1;
    p.context = 7;
    return p;
}

inline bool HaveTool(const char* tool) {
    std::string cmd = std::string("command -v ") + tool + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

// Returns standard output only. The exit status is dropped, so a failed command shows up as
// missing or short output, which callers notice through their frame counts.
inline std::string Run(const std::string& cmd) {
    std::string out;
    if (FILE* f = popen(cmd.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
        pclose(f);
    }
    return out;
}

// A fresh directory for the files of one test.
inline std::string MakeTempDir() {
    std::string pattern = testing::TempDir() + "vuv_h264_XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    // mkdtemp writes the final name into its argument, so it needs a writable, null-terminated
    // copy of the pattern. An empty result means that the directory could not be made.
    buf.push_back('\0');
    return mkdtemp(buf.data()) ? std::string(buf.data()) : std::string();
}

inline void WriteFile(const std::string& path, const Bytes& data) {
    // The temporary stream is closed at the end of this statement, so a tool started next reads
    // the complete file.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

// The stream decoded by ffmpeg into NV12 frames of w x h.
inline std::vector<Bytes> DecodeNV12(const std::string& path, int w, int h) {
    std::string all = Run("ffmpeg -v error -i '" + path + "' -f rawvideo -pix_fmt nv12 -");
    // w and h must be the stream's real size, since ffmpeg isn't asked to scale and the output has
    // no frame markers. At 320 x 240 a frame is 115200 bytes. An incomplete frame at the end is
    // dropped.
    size_t frame = size_t(w) * h * 3 / 2;
    std::vector<Bytes> frames;
    for (size_t off = 0; off + frame <= all.size(); off += frame)
        frames.emplace_back(all.begin() + long(off), all.begin() + long(off + frame));
    return frames;
}

struct ProbedFrame {
    int key;
    char type;
};
// Per frame, in decode order: key flag and picture type, as ffprobe reads them.
inline std::vector<ProbedFrame> ProbeFrames(const std::string& path) {
    std::string out = Run("ffprobe -v error -select_streams v:0 -show_entries frame=key_frame,pict_type -of csv=p=0 '" +
                          path + "'");
    std::vector<ProbedFrame> frames;
    size_t pos = 0;
    while (pos < out.size()) {
        size_t end = out.find('\n', pos);
        if (end == std::string::npos) end = out.size();
        std::string line = out.substr(pos, end - pos);
        // A line such as "1,I" has the key flag at index 0 and the picture type at index 2.
        // Shorter lines, such as empty ones, are skipped.
        if (line.size() >= 3) frames.push_back(ProbedFrame {line[0] - '0', line[2]});
        pos = end + 1;
    }
    return frames;
}

inline std::string ProbeStream(const std::string& path) {
    // Without -count_frames, ffprobe would not decode the stream to fill in nb_read_frames. The
    // output has one name=value pair per line, which suits a plain text search.
    return Run("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
               "stream=codec_name,profile,width,height,nb_read_frames -of default=nw=1 '" + path + "'");
}

// The library's debugger output from CaptureDebug to CapturedDebug.
inline std::unique_ptr<vuv::sim::DebugCapture>& DebugCaptureSlot() {
    // A static local of an inline function is one object for the whole program, so both helpers
    // below see the same capture.
    static std::unique_ptr<vuv::sim::DebugCapture> capture;
    return capture;
}
inline void CaptureDebug() { DebugCaptureSlot() = std::make_unique<vuv::sim::DebugCapture>(); }
inline std::string CapturedDebug() {
    // The text has to be read before the reset ends the capture. Without a running capture, the
    // result is empty.
    std::string text = DebugCaptureSlot() ? DebugCaptureSlot()->Text() : std::string();
    DebugCaptureSlot().reset();
    return text;
}

}  // namespace h264test
