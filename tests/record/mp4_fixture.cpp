/*
 * Makes small H.264 and AAC streams with x264 and faac, and provides the means to examine files
 * built from them. Video comes out as length-prefixed samples with the parameter sets kept apart,
 * audio as raw frames with its decoder configuration, which is the form MP4 stores. Files are
 * inspected by running command-line tools through Shell and parsing their text, or by walking the
 * top-level atoms directly. The encoders throw when they cannot open, whereas the readers return
 * empty results, so callers must check for those.
 */
#include "mp4_fixture.h"

#include <faac.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern "C" {
#include <x264.h>
}

namespace mp4test {

// Encodes a moving gradient and returns the access units in decoding order. A null profile selects
// main when B-frames are requested and baseline otherwise, since baseline has no B-frames.
H264Stream EncodeH264(int frames, int width, int height, int fps, int bframes, int keyint, const char* profile) {
    x264_param_t param;
    x264_param_default_preset(&param, "ultrafast", nullptr);
    param.i_width = width;
    param.i_height = height;
    param.i_csp = X264_CSP_I420;
    param.i_fps_num = uint32_t(fps);
    param.i_fps_den = 1;
    param.i_keyint_max = keyint;
    // Equal minimum and maximum intervals, with scene cut detection off, put the key frames at
    // fixed distances, so tests can predict them.
    param.i_keyint_min = keyint;
    param.i_scenecut_threshold = 0;
    param.i_bframe = bframes;
    param.i_bframe_pyramid = X264_B_PYRAMID_NONE;
    param.i_threads = 1;
    param.b_vfr_input = 0;  // constant frame rate: the SPS carries the frame timing
    // Keeps SPS and PPS out of the stream itself; they are fetched once from x264_encoder_headers
    // below.
    param.b_repeat_headers = 0;
    param.b_annexb = 1;
    param.i_log_level = X264_LOG_NONE;
    if (profile && strcmp(profile, "high") == 0) {
        // ultrafast leaves out what makes a stream High: x264 would name the lowest profile it fits.
        param.analyse.b_transform_8x8 = 1;
        param.b_cabac = 1;
    }
    x264_param_apply_profile(&param, profile ? profile : bframes ? "main" : "baseline");
    x264_t* enc = x264_encoder_open(&param);
    if (!enc) throw std::runtime_error("x264_encoder_open");

    H264Stream out;
    out.width = width;
    out.height = height;
    // Strips the Annex B start code, which is 00 00 01 or 00 00 00 01: a 1 in the third byte means
    // a prefix of three bytes, otherwise four.
    auto payload = [](const x264_nal_t& nal) {
        int prefix = nal.p_payload[2] == 1 ? 3 : 4;
        return std::vector<uint8_t>(nal.p_payload + prefix, nal.p_payload + nal.i_payload);
    };
    x264_nal_t* nals;
    int count;
    x264_encoder_headers(enc, &nals, &count);
    for (int i = 0; i < count; ++i) {
        if (nals[i].i_type == NAL_SPS) out.sps = payload(nals[i]);
        if (nals[i].i_type == NAL_PPS) out.pps = payload(nals[i]);
    }

    x264_picture_t pic, picOut;
    x264_picture_alloc(&pic, X264_CSP_I420, width, height);
    // Turns the NAL units of one encode call into one sample. The encoder returns 0 while it holds
    // frames back for reordering, and then no unit is added. It reads nals, count and picOut,
    // which that call has just filled.
    auto take = [&](int n) {
        if (n <= 0) return;
        AccessUnit au;
        for (int i = 0; i < count; ++i) {
            int type = nals[i].i_type;
            if (type == NAL_SPS || type == NAL_PPS || type == NAL_SEI || type == NAL_AUD) continue;
            std::vector<uint8_t> p = payload(nals[i]);
            uint32_t len = uint32_t(p.size());
            // Big-endian length in place of the start code: a NAL unit of 4660 bytes gets 00 00 12
            // 34.
            uint8_t h[4] = {uint8_t(len >> 24), uint8_t(len >> 16), uint8_t(len >> 8), uint8_t(len)};
            au.sample.insert(au.sample.end(), h, h + 4);
            au.sample.insert(au.sample.end(), p.begin(), p.end());
            if (type == NAL_SLICE_IDR) au.idr = true;
        }
        au.pts = picOut.i_pts;
        // Units arrive in decoding order, so their index serves as the decoding time, in frames.
        au.dts = int64_t(out.units.size());
        out.units.push_back(std::move(au));
    };
    for (int f = 0; f < frames; ++f) {
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) pic.img.plane[0][y * pic.img.i_stride[0] + x] = uint8_t(x * 3 + y + f * 5);
        for (int p = 1; p < 3; ++p)
            for (int y = 0; y < height / 2; ++y)
                memset(pic.img.plane[p] + y * pic.img.i_stride[p], 128 + ((f * p) & 31), size_t(width / 2));
        pic.i_pts = f;
        take(x264_encoder_encode(enc, &nals, &count, &pic, &picOut));
    }
    while (x264_encoder_delayed_frames(enc)) take(x264_encoder_encode(enc, &nals, &count, nullptr, &picOut));
    x264_picture_clean(&pic);
    x264_encoder_close(enc);
    // Largest amount by which decoding time exceeds presentation time. With one B-frame, units
    // presented as 0, 2, 1 are decoded at 0, 1, 2, so the third gives 2 - 1 = 1. Adding this delay
    // to each pts keeps it from falling before its dts.
    for (const AccessUnit& au : out.units) out.reorderDelay = std::max<int>(out.reorderDelay, int(au.dts - au.pts));
    return out;
}

// Encodes a sine tone, at 440 Hz in the first channel and 220 Hz higher in each further one. The
// result can hold fewer frames than requested if the encoder yields too little within the call
// limit.
AacStream EncodeAac(int frames, int sampleRate, int channels) {
    unsigned long inputSamples = 0, maxBytes = 0;
    faacEncHandle enc = faacEncOpen(unsigned(sampleRate), unsigned(channels), &inputSamples, &maxBytes);
    if (!enc) throw std::runtime_error("faacEncOpen");
    faacEncConfigurationPtr cfg = faacEncGetCurrentConfiguration(enc);
    cfg->mpegVersion = MPEG4;
    cfg->aacObjectType = LOW;
    cfg->outputFormat = 0;  // raw
    cfg->inputFormat = FAAC_INPUT_16BIT;
    cfg->bitRate = 64000;
    faacEncSetConfiguration(enc, cfg);
    AacStream out;
    unsigned char* asc = nullptr;
    unsigned long ascSize = 0;
    faacEncGetDecoderSpecificInfo(enc, &asc, &ascSize);
    out.config.assign(asc, asc + ascSize);
    // The library allocates the configuration and leaves it to the caller to release, so it is
    // copied first.
    free(asc);

    std::vector<short> pcm(inputSamples);
    std::vector<uint8_t> buf(maxBytes);
    long sample = 0;
    // The first calls may return no data while the encoder fills its delay, so the loop counts
    // frames received, not calls. The 100 extra calls bound it if nothing comes out.
    for (int call = 0; int(out.frames.size()) < frames && call < frames + 100; ++call) {
        // inputSamples counts the samples of all channels together, so the index steps by a whole
        // channel group while the time advances by one.
        for (size_t i = 0; i < pcm.size(); i += size_t(channels), ++sample)
            for (int c = 0; c < channels; ++c)
                pcm[i + size_t(c)] = short(8000 * sin(2 * M_PI * (440 + 220 * c) * double(sample) / sampleRate));
        int n = faacEncEncode(enc, reinterpret_cast<int32_t*>(pcm.data()), unsigned(pcm.size()), buf.data(),
                              unsigned(buf.size()));
        if (n > 0) out.frames.emplace_back(buf.begin(), buf.begin() + n);
    }
    faacEncClose(enc);
    return out;
}

// Widens byte by byte without decoding UTF-8, so it suits ASCII paths only.
std::u16string U16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// Creates a new directory on each call and leaves its removal to the caller.
std::string TempDir() {
    char tmpl[] = "/tmp/vuv_mp4_XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
    return tmpl;
}

std::vector<uint8_t> ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

bool ToolAvailable(const char* tool) {
    return system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// Returns what the command printed. The exit status is dropped, so a command that fails without
// output looks the same as one with nothing to report.
std::string Shell(const std::string& command, bool mergeErrors) {
    std::string cmd = command + (mergeErrors ? " 2>&1" : " 2>/dev/null");
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return {};
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

std::map<std::string, std::string> ProbeStream(const std::string& path, const std::string& stream) {
    std::string out = Shell("ffprobe -v error -count_packets -select_streams " + stream +
                          " -show_entries stream -of default=nw=1 '" + path + "'");
    std::map<std::string, std::string> kv;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        // Splits at the first '=', so a value may contain further ones. If the selector matches
        // several streams, later values replace earlier ones under the same key.
        size_t eq = line.find('=');
        if (eq != std::string::npos) kv[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return kv;
}

std::string DecodeErrors(const std::string& path, const std::string& level) {
    return Shell("ffmpeg -nostdin -v " + level + " -i '" + path + "' -f null - 2>&1 >/dev/null", false);
}

std::vector<std::string> ProbePackets(const std::string& path, const std::string& stream, const std::string& field) {
    std::string out = Shell("ffprobe -v error -select_streams " + stream + " -show_entries packet=" + field +
                          " -of csv=p=0 '" + path + "'");
    std::vector<std::string> values;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty()) values.push_back(line);
    return values;
}

// Lists atoms by their declared sizes without entering them. An atom of size 32 at offset 0 puts
// the next at 32. One that claims more than the file holds is still listed, and then ends the
// walk.
std::vector<TopAtom> TopLevelAtoms(const std::string& path) {
    std::vector<uint8_t> b = ReadFile(path);
    auto u32 = [&](size_t at) {
        return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
    };
    std::vector<TopAtom> atoms;
    size_t pos = 0;
    while (pos + 8 <= b.size()) {
        TopAtom a{std::string(reinterpret_cast<const char*>(&b[pos + 4]), 4), pos, u32(pos), false};
        uint64_t span = a.size;
        // A size of 1 means that the real size follows the type as 64 bits, which needs 16 bytes
        // of header.
        if (a.size == 1 && pos + 16 <= b.size()) {
            a.large = true;
            a.size = span = uint64_t(u32(pos + 8)) << 32 | u32(pos + 12);
        }
        atoms.push_back(a);
        // A size below 8 cannot cover its own header. This includes 0, which means up to the end
        // of the file, and stopping here prevents an endless loop.
        if (span < 8) break;
        pos += size_t(span);
    }
    return atoms;
}

}  // namespace mp4test
