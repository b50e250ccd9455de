// The MP4 muxer's own cost per frame: pushing access units (Annex B, turned into
// length-prefixed samples) and AAC frames through its stream sinks, against
// writing the same samples with the MP4 library directly.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "VuvEncode.h"
#include "VuvMP4.h"
#include "record/mp4_muxer_module.h"

namespace {

// The video frame count drives both benchmarks, and audio is interleaved by its own clock, so a
// run also carries about 100 s of AAC.
constexpr int kFrames = 3000;  // 100 s of video at 30 frames per second
constexpr size_t kUnitBytes = 20000;
constexpr size_t kAacBytes = 340;

// Each byte becomes one UTF-16 unit, which is right for ASCII paths such as the ones built here,
// but not for multibyte UTF-8.
std::u16string U16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// The directory is made on the first call and kept, so both benchmarks write into the same one;
// mkdtemp replaces the X characters in place, and if it fails the files go straight into /tmp.
std::string Dir() {
    static std::string dir = [] {
        char tmpl[] = "/tmp/vuv_bench_mux_XXXXXX";
        return std::string(mkdtemp(tmpl) ? tmpl : "/tmp");
    }();
    return dir;
}

const std::vector<uint8_t> kSps = {0x67, 0x42, 0xC0, 0x1E, 0xD9, 0x01, 0x41, 0xFB, 0x01, 0x10};
const std::vector<uint8_t> kPps = {0x68, 0xCE, 0x3C, 0x80};

// An access unit as an encoder hands it out: delimiter, parameter sets, one slice.
std::vector<uint8_t> AnnexBUnit() {
    std::vector<uint8_t> u = {0, 0, 0, 1, 0x09, 0xF0, 0, 0, 0, 1};
    u.insert(u.end(), kSps.begin(), kSps.end());
    u.insert(u.end(), {0, 0, 0, 1});
    u.insert(u.end(), kPps.begin(), kPps.end());
    u.insert(u.end(), {0, 0, 0, 1, 0x65});
    // The filler cycles through 0x10 to 0xEF, so it holds no zero byte and the parser has to scan
    // the whole slice.
    for (size_t i = 0; u.size() < kUnitBytes; ++i) u.push_back(uint8_t(0x10 + i % 0xE0));  // no start codes
    return u;
}

void BM_MuxerPush(benchmark::State& state) {
    const std::vector<uint8_t> unit = AnnexBUnit();
    const std::vector<uint8_t> aac(kAacBytes, 0x21);
    _ENCODED_FRAME_INFO key = {};
    key.keyFrame = 1;
    const std::string path = Dir() + "/mux.mp4";
    // Open, the stream setup, Start and the delete all lie inside the timed loop, so their cost is
    // spread over the 3000 frames.
    for (auto _ : state) {
        auto* m = new CMP4MuxerModule();
        m->Open(U16(path).c_str(), 1000, 1, 1);
        CMP4VideoStreamSink* v = m->AddVideoStream(unit.data(), UINT(unit.size()), 320, 240, 30.0f);
        WAVEFORMATEX f = {};
        f.nChannels = 2;
        f.nSamplesPerSec = 48000;
        CMP4AudioStreamSink* a = m->AddAudioStream(&f, 1024, 20000);
        m->Start();
        int audio = 0;
        for (int i = 0; i < kFrames; ++i) {
            // Audio is sent up to the video's time: audio * 1024 / 48000 <= i / 30,
            // cross-multiplied to stay in integers. Frame 0 sends one AAC frame, frame 1 one more
            // and frame 2 two. The largest product, 2999 * 48000, still fits an int.
            for (; audio * 1024 * 30 <= i * 48000; ++audio) a->OnData(aac.data(), UINT(aac.size()), &key, sizeof key);
            v->OnData(unit.data(), UINT(unit.size()), &key, sizeof key);
        }
        delete m;
    }
    // Items are video frames; the audio pushes add time but are not counted.
    state.SetItemsProcessed(state.iterations() * kFrames);
    unlink(path.c_str());
}
BENCHMARK(BM_MuxerPush)->Unit(benchmark::kMillisecond);

// The same samples written with the library alone.
void BM_LibraryWrite(benchmark::State& state) {
    // Four bytes of big-endian length, then the slice: 20000 - 30 = 19970 is 0x4E02, and the
    // sample grows to 19974 bytes, length included.
    std::vector<uint8_t> sample = {0, 0, uint8_t((kUnitBytes - 30) >> 8), uint8_t(kUnitBytes - 30), 0x65};
    for (size_t i = 0; sample.size() < kUnitBytes - 26; ++i) sample.push_back(uint8_t(0x10 + i % 0xE0));
    const std::vector<uint8_t> aac(kAacBytes, 0x21);
    const std::string path = Dir() + "/lib.mp4";
    for (auto _ : state) {
        MP4FileHandle h = MP4Create(U16(path).c_str(), U16(path + ".info").c_str(), MP4_CREATE_64BIT_DATA);
        // At 1000 ticks a second the durations below are whole milliseconds: 33 for a video frame,
        // 21 for 1024 audio samples at 48 kHz (21.33 cut down).
        MP4SetTimeScale(h, 1000);
        MP4TrackId vt = MP4AddH264VideoTrack(h, 1000, 33, 320, 240, 0x42, 0xC0, 0x1E, 3);
        MP4AddH264SequenceParameterSet(h, vt, kSps.data(), uint16_t(kSps.size()));
        MP4AddH264PictureParameterSet(h, vt, kPps.data(), uint16_t(kPps.size()));
        MP4TrackId at = MP4AddAudioTrack(h, 1000, 21, MP4_MPEG4_AUDIO_TYPE);
        int audio = 0;
        for (int i = 0; i < kFrames; ++i) {
            for (; audio * 1024 * 30 <= i * 48000; ++audio)
                MP4WriteSample(h, at, aac.data(), UINT(aac.size()), 21, 0, true);
            MP4WriteSample(h, vt, sample.data(), uint32_t(sample.size()), 33, 0, true);
        }
        MP4Close(h, 0);
        unlink((path + ".info").c_str());
    }
    state.SetItemsProcessed(state.iterations() * kFrames);
    unlink(path.c_str());
}
BENCHMARK(BM_LibraryWrite)->Unit(benchmark::kMillisecond);

}  // namespace
