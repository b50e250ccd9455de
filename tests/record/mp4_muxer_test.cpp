// The MP4 muxer and its stream sinks, fed with H.264 access units and AAC
// frames the way the producers push them; the files are read back by our
// readers and checked with ffprobe/ffmpeg.
#include <gtest/gtest.h>
#include <signal.h>
#include <sched.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "VuvEncode.h"
#include "VuvRecord.h"
#include "encode/aac_encoder.h"
#include "mp4_fixture.h"
#include "mp4_recording.h"
#include "record/mp4_muxer_module.h"
#include "sim/control.h"

using namespace mp4test;

namespace {

using Bytes = std::vector<uint8_t>;

const Bytes kStart = {0, 0, 0, 1};
const Bytes kAud = {0x09, 0xF0};
const Bytes kSei = {0x06, 0x05, 0x01, 0x00, 0x80};

bool Exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Annex B form of NAL units, each behind a 4-byte start code.
Bytes AnnexB(const std::vector<Bytes>& nals) {
    Bytes out;
    for (const Bytes& n : nals) {
        out.insert(out.end(), kStart.begin(), kStart.end());
        out.insert(out.end(), n.begin(), n.end());
    }
    return out;
}

// The NAL units of a length-prefixed sample.
std::vector<Bytes> SplitSample(const Bytes& s) {
    std::vector<Bytes> nals;
    for (size_t at = 0; at + 4 <= s.size();) {
        size_t n = size_t(s[at]) << 24 | size_t(s[at + 1]) << 16 | size_t(s[at + 2]) << 8 | s[at + 3];
        nals.emplace_back(s.begin() + long(at + 4), s.begin() + long(at + 4 + n));
        at += 4 + n;
    }
    return nals;
}

Bytes LengthPrefixed(const std::vector<Bytes>& nals) {
    Bytes out;
    for (const Bytes& n : nals) {
        uint32_t len = uint32_t(n.size());
        out.insert(out.end(), {uint8_t(len >> 24), uint8_t(len >> 16), uint8_t(len >> 8), uint8_t(len)});
        out.insert(out.end(), n.begin(), n.end());
    }
    return out;
}

// An access unit as the encoder hands it out: IDR units carry a delimiter,
// the parameter sets and an SEI before their slices.
Bytes EncoderUnit(const H264Stream& v, size_t i) {
    std::vector<Bytes> nals;
    if (v.units[i].idr) nals = {kAud, v.sps, v.pps, kSei};
    for (Bytes& n : SplitSample(v.units[i].sample)) nals.push_back(std::move(n));
    return AnnexB(nals);
}

// The info record of unit i at 30 frames per second, stamped as the producers do.
_ENCODED_FRAME_INFO UnitInfo(const H264Stream& v, size_t i) {
    _ENCODED_FRAME_INFO info = {};
    info.keyFrame = v.units[i].idr ? 1 : 0;
    info.dts = (LONGLONG(i) - 1) * 333333 * 9 / 1000;
    info.pts = info.dts + (v.units[i].pts - v.units[i].dts + v.reorderDelay) * 2999;
    return info;
}

// ADTS header of one raw AAC LC frame (7 bytes, or 9 with a CRC).
Bytes Adts(const Bytes& raw, int rateIndex, int channels, bool crc) {
    size_t len = raw.size() + (crc ? 9 : 7);
    Bytes out = {0xFF, uint8_t(0xF0 | (crc ? 0 : 1)), uint8_t(0x40 | (rateIndex << 2) | (channels >> 2)),
                 uint8_t(((channels & 3) << 6) | (len >> 11)), uint8_t(len >> 3), uint8_t(((len & 7) << 5) | 0x1F),
                 0xFC};
    if (crc) out.insert(out.end(), {0x12, 0x34});
    out.insert(out.end(), raw.begin(), raw.end());
    return out;
}

WAVEFORMATEX AacFormat(DWORD rate, WORD channels) {
    WAVEFORMATEX f = {};
    f.wFormatTag = 0xFF;
    f.nChannels = channels;
    f.nSamplesPerSec = rate;
    return f;
}

const _ENCODED_FRAME_INFO kAudioInfo = {};

BOOL PushVideo(CStreamSink* sink, const Bytes& unit, const _ENCODED_FRAME_INFO& info) {
    return sink->Write(unit.data(), UINT(unit.size()), &info, sizeof info);
}

BOOL PushAudio(CStreamSink* sink, const Bytes& frame) {
    return sink->Write(frame.data(), UINT(frame.size()), &kAudioInfo, sizeof kAudioInfo);
}

_ENCODED_FRAME_INFO Key(bool key) {
    _ENCODED_FRAME_INFO info = {};
    info.keyFrame = key ? 1 : 0;
    return info;
}

// Track time of the end of frame n on the sink's clock: 33, 66, 100 at 30 frames per second and 1000.
uint64_t VideoT(uint64_t n, uint64_t ts = 1000, double frameDuration = 10000000.0 / 30) {
    return uint64_t(double(n) * frameDuration) * ts / 10000000;
}
uint64_t ExactT(uint64_t n) { return VideoT(n, 1000, 333333); }
uint64_t AudioT(uint64_t n, uint64_t rate = 48000, uint64_t ts = 1000) { return 1024 * ts * n / rate; }

#define NEED_FFMPEG() \
    if (!ToolAvailable("ffprobe") || !ToolAvailable("ffmpeg")) GTEST_SKIP() << "ffmpeg not installed"

class Mp4MuxerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        video = new H264Stream(EncodeH264(150, 64, 64, 30, 0, 30));
        audio = new AacStream(EncodeAac(240, 48000, 2));
    }
    static void TearDownTestSuite() {
        delete video;
        delete audio;
    }
    void SetUp() override { dir = TempDir(); }
    void TearDown() override { Shell("rm -rf '" + dir + "'"); }

    std::unique_ptr<CMP4MuxerModule> OpenMuxer(const std::string& name, UINT ts = 1000) {
        auto m = std::make_unique<CMP4MuxerModule>();
        EXPECT_TRUE(m->Open(U16(dir + "/" + name).c_str(), ts, 1, 1));
        return m;
    }
    CMP4VideoStreamSink* AddVideo(CMP4MuxerModule& m) {
        Bytes first = AnnexB({video->sps, video->pps});
        return m.AddVideoStream(first.data(), UINT(first.size()), 64, 64, 30.0f);
    }
    CMP4AudioStreamSink* AddAudio(CMP4MuxerModule& m, DWORD rate = 48000, WORD channels = 2) {
        WAVEFORMATEX f = AacFormat(rate, channels);
        return m.AddAudioStream(&f, 1024, 20000);
    }
    // A muxer through the module interface with a video stream of frameDuration and 48 kHz stereo AAC.
    static IMP4MuxerModule* CreateModule(const std::string& path, UINT ts, UINT frameDuration, IVoIPSink*& v,
                                         IVoIPSink*& a) {
        IMP4MuxerModule* m = nullptr;
        if (!IMP4MuxerModule::Create(U16(path).c_str(), ts, m)) return nullptr;
        Bytes first = AnnexB({video->sps, video->pps});
        m->AddH264VideoStream(&v, first.data(), UINT(first.size()), 64, 64, frameDuration);
        WAVEFORMATEX f = AacFormat(48000, 2);
        m->AddAACAudioStream(&a, &f, 1024);
        return m;
    }
    // The suite's units and AAC frames (raw, or behind ADTS headers) in time order.
    static void PushInTimeOrder(IVoIPSink* v, IVoIPSink* a, size_t frames, size_t aacFrames, bool adts) {
        for (size_t vi = 0, ai = 0; vi < frames || ai < aacFrames;) {
            if (ai < aacFrames && (vi >= frames || AudioT(ai, 48000, 90000) <= VideoT(vi, 90000))) {
                Bytes frame = adts ? Adts(audio->frames[ai], 3, 2, false) : audio->frames[ai];
                a->OnData(frame.data(), UINT(frame.size()), &kAudioInfo, sizeof kAudioInfo);
                ++ai;
            } else {
                Bytes unit = EncoderUnit(*video, vi);
                _ENCODED_FRAME_INFO info = UnitInfo(*video, vi);
                v->OnData(unit.data(), UINT(unit.size()), &info, sizeof info);
                ++vi;
            }
        }
    }

    static H264Stream* video;
    static AacStream* audio;
    std::string dir;
};

H264Stream* Mp4MuxerTest::video;
AacStream* Mp4MuxerTest::audio;

// Video and audio in time order through the exported module interface: the file
// holds both streams with the muxer's clocks, the samples as they were pushed
// (parameter sets out, ADTS headers off), and no journal once finished.
TEST_F(Mp4MuxerTest, RecordsVideoAndAudioThroughTheModuleInterface) {
    std::string path = dir + "/av.mp4";
    IMP4MuxerModule* m = nullptr;
    ASSERT_TRUE(IMP4MuxerModule::Create(U16(path).c_str(), 1000, m));
    ASSERT_NE(m, nullptr);
    IVoIPSink* v = nullptr;
    IVoIPSink* a = nullptr;
    Bytes first = AnnexB({kAud, video->sps, video->pps});
    EXPECT_EQ(m->AddH264VideoStream(&v, first.data(), UINT(first.size()), 64, 64, 333333), 1);
    WAVEFORMATEX f = AacFormat(48000, 2);
    EXPECT_EQ(m->AddAACAudioStream(&a, &f, 1024), 1);
    ASSERT_TRUE(v && a);
    EXPECT_TRUE(Exists(path + ".info"));
    EXPECT_EQ(m->Start(), 1);

    const size_t frames = 90, aacFrames = 141;  // 3 s
    PushInTimeOrder(v, a, frames, aacFrames, true);
    m->Destroy();
    EXPECT_FALSE(Exists(path + ".info"));

    ReadBack back(path);
    ASSERT_TRUE(back.ok());
    MP4TrackId vt = back.Track(MP4_VIDEO_TRACK_TYPE), at = back.Track(MP4_AUDIO_TRACK_TYPE);
    ASSERT_EQ(back.Samples(vt), frames);
    ASSERT_EQ(back.Samples(at), aacFrames);
    EXPECT_EQ(back.Config(at), (Bytes{0x11, 0x90}));
    for (uint32_t i = 0; i < frames; ++i) {
        Sample s = back.Read(vt, i + 1);
        EXPECT_EQ(s.bytes, video->units[i].sample) << "video " << i;
        EXPECT_EQ(s.sync, video->units[i].idr) << "video " << i;
        EXPECT_EQ(s.duration, ExactT(i + 1) - ExactT(i)) << "video " << i;
        EXPECT_EQ(s.offset, 0);
    }
    // Each audio sample lasts from its frame's start to the next one's: 21, 21, 22, ...
    const uint64_t expected[] = {21, 21, 22, 21, 21, 22, 21};
    for (uint32_t i = 0; i < aacFrames; ++i) {
        Sample s = back.Read(at, i + 1);
        EXPECT_EQ(s.bytes, audio->frames[i]) << "audio " << i;
        EXPECT_EQ(s.duration, AudioT(i + 1) - AudioT(i)) << "audio " << i;
        if (i < 7) {
            EXPECT_EQ(s.duration, expected[i]);
        }
    }
    EXPECT_EQ(back.Duration(vt), ExactT(frames));
    EXPECT_EQ(back.Duration(at), AudioT(aacFrames));

    NEED_FFMPEG();
    auto vs = ProbeStream(path, "v:0");
    EXPECT_EQ(vs["codec_name"], "h264");
    EXPECT_EQ(vs["codec_tag_string"], "avc1");
    EXPECT_EQ(vs["width"], "64");
    EXPECT_EQ(vs["nb_read_packets"], "90");
    auto as = ProbeStream(path, "a:0");
    EXPECT_EQ(as["codec_name"], "aac");
    EXPECT_EQ(as["sample_rate"], "48000");
    EXPECT_EQ(as["channels"], "2");
    EXPECT_EQ(as["nb_read_packets"], "141");
    EXPECT_NEAR(std::stod(vs["duration"]), 3.0, 0.002);
    EXPECT_NEAR(std::stod(as["duration"]), 3.0, 0.05);
    EXPECT_EQ(DecodeErrors(path), "");
}

// What PutFrame makes of an access unit: the NAL units after the leading
// parameter sets, SEI and delimiters, each behind its own length.
TEST_F(Mp4MuxerTest, AccessUnitsBecomeLengthPrefixedSamples) {
    const Bytes idr = {0x65, 0x88, 0x84, 0x21, 0x00, 0x07};
    const Bytes idr2 = {0x65, 0x11, 0x22};
    const Bytes p = {0x41, 0x9A, 0x02};
    struct Case {
        const char* what;
        Bytes unit;
        Bytes sample;  // empty: refused
    } cases[] = {
        {"sps pps sei idr", AnnexB({video->sps, video->pps, kSei, idr}), LengthPrefixed({idr})},
        {"two slices", AnnexB({kAud, idr, idr2}), LengthPrefixed({idr, idr2})},
        {"sei after a slice stays", AnnexB({idr, kSei, idr2}), LengthPrefixed({idr, kSei, idr2})},
        {"3-byte start codes", Bytes{0, 0, 1, 0x09, 0xF0, 0, 0, 1, 0x65, 0x11, 0x22, 0, 0, 1, 0x41, 0x9A, 0x02},
         LengthPrefixed({idr2, p})},
        {"trailing zeros", Bytes{0, 0, 0, 1, 0x65, 0x11, 0x22, 0, 0, 0, 0, 0, 1, 0x41, 0x9A, 0x02, 0},
         LengthPrefixed({idr2, p})},
        {"parameter sets only", AnnexB({video->sps, video->pps}), {}},
        {"empty", {}, {}},
        {"no start code", Bytes{0x65, 0x88, 0x84}, {}},
    };
    auto m = OpenMuxer("nal.mp4");
    CMP4VideoStreamSink* v = AddVideo(*m);
    ASSERT_NE(v, nullptr);
    m->Start();
    for (const Case& c : cases)
        EXPECT_EQ(PushVideo(v, c.unit, Key(true)), c.sample.empty() ? 0 : 1) << c.what;
    m.reset();

    ReadBack back(dir + "/nal.mp4");
    MP4TrackId id = back.Track(MP4_VIDEO_TRACK_TYPE);
    uint32_t n = 0;
    for (const Case& c : cases)
        if (!c.sample.empty()) {
            EXPECT_EQ(back.Read(id, ++n).bytes, c.sample) << c.what;
        }
    EXPECT_EQ(back.Samples(id), n);
}

// Raw frames are written whole; an ADTS header is cut off, with its CRC when it
// has one; a frame that is no more than its header is refused.
TEST_F(Mp4MuxerTest, AudioFramesLoseTheirAdtsHeader) {
    const Bytes raw = audio->frames[5];
    struct Case {
        const char* what;
        Bytes frame;
        bool written;
    } cases[] = {
        {"raw", raw, true},
        {"adts", Adts(raw, 3, 2, false), true},
        {"adts with crc", Adts(raw, 3, 2, true), true},
        {"header only", Adts({}, 3, 2, false), false},
        {"crc header only", Adts({}, 3, 2, true), false},
        {"truncated header", Bytes{0xFF, 0xF1, 0x4C}, false},
    };
    auto m = OpenMuxer("adts.mp4");
    CMP4AudioStreamSink* a = AddAudio(*m);
    m->Start();
    for (const Case& c : cases) EXPECT_EQ(PushAudio(a, c.frame), c.written ? 1 : 0) << c.what;
    m.reset();

    ReadBack back(dir + "/adts.mp4");
    MP4TrackId id = back.Track(MP4_AUDIO_TRACK_TYPE);
    ASSERT_EQ(back.Samples(id), 3u);
    for (uint32_t i = 1; i <= 3; ++i) EXPECT_EQ(back.Read(id, i).bytes, raw) << i;
}

// The audio decoder configuration and channel count for each rate.
TEST_F(Mp4MuxerTest, AudioConfigurationFollowsTheFormat) {
    struct Case {
        DWORD rate;
        WORD channels;
        Bytes config;
    } cases[] = {{48000, 2, {0x11, 0x90}}, {44100, 1, {0x12, 0x08}}, {22050, 2, {0x13, 0x90}},
                 {8000, 1, {0x15, 0x88}},  {7350, 2, {0x12, 0x10}}};
    for (const Case& c : cases) {
        std::string name = "asc" + std::to_string(c.rate) + ".mp4";
        {
            auto m = OpenMuxer(name);
            CMP4AudioStreamSink* a = AddAudio(*m, c.rate, c.channels);
            ASSERT_NE(a, nullptr);
        }
        ReadBack back(dir + "/" + name);
        MP4TrackId id = back.Track(MP4_AUDIO_TRACK_TYPE);
        EXPECT_EQ(back.Config(id), c.config) << c.rate;
        if (ToolAvailable("ffprobe")) {
            EXPECT_EQ(ProbeStream(dir + "/" + name, "a:0")["channels"], std::to_string(c.channels)) << c.rate;
        }
    }
}

// Streams that cannot be made give no sink and no track.
TEST_F(Mp4MuxerTest, StreamsThatCannotBeMadeAreRefused) {
    std::string path = dir + "/refused.mp4";
    IMP4MuxerModule* m = nullptr;
    ASSERT_TRUE(IMP4MuxerModule::Create(U16(path).c_str(), 1000, m));
    IVoIPSink* sink = reinterpret_cast<IVoIPSink*>(1);
    Bytes noPps = AnnexB({video->sps});
    EXPECT_EQ(m->AddH264VideoStream(&sink, noPps.data(), UINT(noPps.size()), 64, 64, 333333), 1);
    EXPECT_EQ(sink, nullptr);
    Bytes shortSps = AnnexB({{0x67, 0x42}, video->pps});
    EXPECT_EQ(m->AddH264VideoStream(&sink, shortSps.data(), UINT(shortSps.size()), 64, 64, 333333), 1);
    EXPECT_EQ(sink, nullptr);
    Bytes bigSps = video->sps;
    bigSps.resize(9000, 0x55);
    Bytes big = AnnexB({bigSps, video->pps});
    EXPECT_EQ(m->AddH264VideoStream(&sink, big.data(), UINT(big.size()), 64, 64, 333333), 1);
    EXPECT_EQ(sink, nullptr);
    Bytes good = AnnexB({video->sps, video->pps});
    EXPECT_EQ(m->AddH264VideoStream(&sink, good.data(), UINT(good.size()), 64, 64, 0), 1);
    EXPECT_EQ(sink, nullptr);
    WAVEFORMATEX noRate = AacFormat(0, 2);
    EXPECT_EQ(m->AddAACAudioStream(&sink, &noRate, 1024), 1);
    EXPECT_EQ(sink, nullptr);
    EXPECT_EQ(m->AddAACAudioStream(&sink, nullptr, 1024), 1);
    EXPECT_EQ(sink, nullptr);
    // The base stream forms add nothing.
    EXPECT_EQ(m->AddVideoStream(&sink, nullptr, 0, 0, 64, 64, 333333), 0);
    EXPECT_EQ(m->AddAudioStream(&sink, 48000, 2, 16), 0);
    m->Destroy();

    ReadBack back(path);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back.Tracks(), 0u);
    EXPECT_FALSE(Exists(path + ".info"));

    CMP4MuxerModule unopened;
    EXPECT_EQ(AddVideo(unopened), nullptr);
}

// Before Start and while paused frames are counted but not written, so the
// pause stays in the file as one long sample of each track; video starts again
// at a key frame, and frames before the very first key frame do not count.
TEST_F(Mp4MuxerTest, PauseKeepsTheIntervalAsOneLongSample) {
    std::string path = dir + "/pause.mp4";
    auto m = OpenMuxer("pause.mp4");
    CMP4VideoStreamSink* v = AddVideo(*m);
    CMP4AudioStreamSink* a = AddAudio(*m);
    ASSERT_TRUE(v && a);
    EXPECT_EQ(m->GetMasterStream(), a);

    // Frames before the first key frame are dropped without moving the clock.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(PushVideo(v, AnnexB({{0x41, 0x9A}}), Key(false)), 0);
    EXPECT_EQ(v->GetEndTime(), 0u);

    // Video units and audio frames in time order. Written while running: video
    // from each key frame after Start (units 0, 30, 60, 90, 120 are key frames).
    size_t vi = 0, ai = 0;
    auto pushUntil = [&](size_t videoEnd, bool running) {
        while (vi < videoEnd) {
            if (AudioT(ai) <= VideoT(vi)) {
                EXPECT_EQ(PushAudio(a, audio->frames[ai]), running ? 1 : 0) << "audio " << ai;
                ++ai;
                continue;
            }
            const bool written = running && ((vi >= 30 && vi < 60) || vi >= 120);
            EXPECT_EQ(PushVideo(v, EncoderUnit(*video, vi), UnitInfo(*video, vi)), written ? 1 : 0) << "video " << vi;
            ++vi;
        }
    };
    pushUntil(1, false);  // before Start: key frame 0 and its audio do not count
    m->Start();
    pushUntil(60, true);  // P-frames 1 to 29 wait for key frame 30
    const size_t audioBeforePause = ai;
    m->Pause();
    pushUntil(110, false);
    const size_t audioResume = ai;
    m->Start();
    pushUntil(150, true);  // P-frames 110 to 119 wait for key frame 120
    m.reset();

    ReadBack back(path);
    MP4TrackId vt = back.Track(MP4_VIDEO_TRACK_TYPE), at = back.Track(MP4_AUDIO_TRACK_TYPE);
    ASSERT_EQ(back.Samples(vt), 60u);
    ASSERT_EQ(back.Samples(at), (audioBeforePause - 1) + (ai - audioResume));
    // The clocks start at Start: audio frame 1 is the track's first, and key frame 30 begins at the
    // audio's newest frame then (audio frame 46, 960 ms in), frame 28 of the video clock.
    auto audioClock = [](size_t frame) { return AudioT(frame - 1); };
    auto videoClock = [](size_t unit) { return VideoT(unit - 2); };
    Sample first = back.Read(vt, 1);
    EXPECT_TRUE(first.sync);
    EXPECT_EQ(first.bytes, video->units[30].sample);
    EXPECT_EQ(first.duration, videoClock(31));  // from the start of the clock
    Sample resumed = back.Read(vt, 31);
    EXPECT_TRUE(resumed.sync);
    EXPECT_EQ(resumed.bytes, video->units[120].sample);
    EXPECT_EQ(resumed.start, videoClock(60));
    EXPECT_EQ(resumed.duration, videoClock(121) - videoClock(60));  // 2 s not written, plus its own frame
    // The last audio frame before the pause lasts until the first one after it.
    Sample audioPaused = back.Read(at, uint32_t(audioBeforePause - 1));
    EXPECT_EQ(audioPaused.duration, audioClock(audioResume) - audioClock(audioBeforePause - 1));
    EXPECT_EQ(back.Read(at, 1).duration, audioClock(2));  // nothing before the first
    EXPECT_GT(audioPaused.duration, 1600u);
    EXPECT_EQ(back.Read(at, uint32_t(audioBeforePause)).start, audioClock(audioResume));
    EXPECT_EQ(back.Duration(vt), videoClock(150));

    NEED_FFMPEG();
    EXPECT_EQ(ProbePackets(path, "v:0", "flags").front().substr(0, 1), "K");
    auto videoDurations = ProbePackets(path, "v:0", "duration");
    ASSERT_EQ(videoDurations.size(), 60u);
    EXPECT_EQ(videoDurations[30], std::to_string(videoClock(121) - videoClock(60)));
    auto audioDurations = ProbePackets(path, "a:0", "duration");
    ASSERT_EQ(audioDurations.size(), back.Samples(at));
    EXPECT_EQ(audioDurations[audioBeforePause - 2], std::to_string(audioPaused.duration));
    EXPECT_EQ(DecodeErrors(path), "");
}

// The video clock stays within 2 seconds of the audio clock.
TEST_F(Mp4MuxerTest, VideoFollowsTheAudioClockWithinTwoSeconds) {
    vuv::sim::DebugCapture debug;
    const Bytes unit = AnnexB({{0x65, 0x88}});
    {
        // Audio added second is the master all the same. Video runs ahead:
        // frames past 2 s get the same time and last 0.
        auto m = OpenMuxer("ahead.mp4");
        CMP4VideoStreamSink* v = AddVideo(*m);
        CMP4AudioStreamSink* a = AddAudio(*m);
        EXPECT_EQ(m->GetMasterStream(), a);
        m->Start();
        for (int i = 0; i < 10; ++i) PushAudio(a, audio->frames[size_t(i)]);
        for (int i = 0; i < 80; ++i) PushVideo(v, unit, Key(true));
        EXPECT_TRUE(debug.Contains("ERROR! llDiff > 20000000LL\n"));
        EXPECT_FALSE(debug.Contains("llDiff <"));
        // The audio catches up, and the video goes on.
        for (int i = 10; i < 150; ++i) PushAudio(a, audio->frames[size_t(i)]);
        for (int i = 0; i < 10; ++i) PushVideo(v, unit, Key(true));
        m.reset();
        ReadBack back(dir + "/ahead.mp4");
        MP4TrackId vt = back.Track(MP4_VIDEO_TRACK_TYPE);
        ASSERT_EQ(back.Samples(vt), 90u);
        // The audio's newest frame starts at 9 x 1024 / 48000 s; the video may lead it by 2 s.
        const uint64_t held = 2000 + 192 + 34;
        int zero = 0;
        for (uint32_t i = 1; i <= 80; ++i) {
            Sample s = back.Read(vt, i);
            EXPECT_LE(s.start, held) << i;
            zero += s.duration == 0;
        }
        EXPECT_GE(zero, 80 - 67);
        EXPECT_GT(back.Read(vt, 90).duration, 0u);
    }
    debug.Clear();
    {
        // Video that stalls for 3 s while the audio goes on jumps to the audio's newest frame.
        auto m = OpenMuxer("behind.mp4");
        CMP4AudioStreamSink* a = AddAudio(*m);
        CMP4VideoStreamSink* v = AddVideo(*m);
        EXPECT_EQ(m->GetMasterStream(), a);
        m->Start();
        for (size_t i = 0; i < 10; ++i) PushAudio(a, audio->frames[i]);
        for (int i = 0; i < 3; ++i) PushVideo(v, unit, Key(true));  // frames 5 to 7 of its clock
        EXPECT_FALSE(debug.Contains("llDiff"));
        for (size_t i = 10; i <= 150; ++i) PushAudio(a, audio->frames[i]);
        for (int i = 0; i < 3; ++i) PushVideo(v, unit, Key(true));
        EXPECT_TRUE(debug.Contains("ERROR! llDiff < -20000000LL\n"));
        m.reset();
        ReadBack back(dir + "/behind.mp4");
        MP4TrackId vt = back.Track(MP4_VIDEO_TRACK_TYPE);
        const uint64_t newest = uint64_t(150 * (1024 * 10000000.0 / 48000));
        const uint64_t jump = uint64_t(int(newest / (10000000.0 / 30)) * (10000000.0 / 30));
        EXPECT_EQ(back.Read(vt, 4).start, VideoT(8));
        EXPECT_EQ(back.Read(vt, 4).duration, jump * 1000 / 10000000 - VideoT(8));
        EXPECT_EQ(back.Read(vt, 5).start, jump * 1000 / 10000000);
    }
    debug.Clear();
    {
        // Video alone follows its own count.
        auto m = OpenMuxer("alone.mp4");
        CMP4VideoStreamSink* v = AddVideo(*m);
        EXPECT_EQ(m->GetMasterStream(), v);
        m->Start();
        for (int i = 0; i < 100; ++i) PushVideo(v, unit, Key(true));
        EXPECT_EQ(v->GetEndTime(), uint64_t(100 * (10000000.0 / 30)));
        EXPECT_FALSE(debug.Contains("llDiff"));
    }
}

// A video far behind the audio jumps to the audio's newest frame whatever the
// frame counts: here more frames of 100 ns than 32 bits count.
TEST_F(Mp4MuxerTest, AJumpToTheAudioHoldsAnyNumberOfFrames) {
    auto m = OpenMuxer("far.mp4");
    WAVEFORMATEX f = AacFormat(8000, 2);
    CMP4AudioStreamSink* a = m->AddAudioStream(&f, 65535, 20000);
    Bytes first = AnnexB({video->sps, video->pps});
    CMP4VideoStreamSink* v = m->AddVideoStreamForDuration(first.data(), UINT(first.size()), 64, 64, 1);
    ASSERT_TRUE(a && v);
    m->Start();
    for (size_t i = 0; i < 30; ++i) PushAudio(a, audio->frames[i]);
    const Bytes unit = AnnexB({{0x65, 0x88}});
    for (int i = 0; i < 2; ++i) PushVideo(v, unit, Key(true));
    m.reset();
    ReadBack back(dir + "/far.mp4");
    const MP4TrackId vt = back.Track(MP4_VIDEO_TRACK_TYPE);
    ASSERT_EQ(back.Samples(vt), 2u);
    const uint64_t newest = 29ull * 65535 * 10000000 / 8000;  // 100 ns, beyond INT_MAX
    EXPECT_EQ(back.Read(vt, 2).start, newest * 1000 / 10000000);
}

// A muxer created paused takes no frame before its Start on any clock, and a
// video whose first key frame comes a second after the Start (nobody asked
// for one) begins at the audio's time on their common line: its first sample
// spans the time before it, and the pictures after it keep their time.
TEST_F(Mp4MuxerTest, TheTracksStartTogetherAtTheStartWhateverCameBefore) {
    const std::string path = dir + "/late.mp4";
    IVoIPSink* v = nullptr;
    IVoIPSink* a = nullptr;
    IMP4MuxerModule* m = CreateModule(path, 1000, 333333, v, a);
    ASSERT_TRUE(m && v && a);
    // Half a second before the Start, from key frame 0 on.
    auto pushFrom = [&](size_t vi, size_t ai, size_t frames, size_t aacFrames) {
        while (vi < frames || ai < aacFrames) {
            if (ai < aacFrames && (vi >= frames || AudioT(ai, 48000, 90000) <= VideoT(vi, 90000))) {
                a->OnData(audio->frames[ai].data(), UINT(audio->frames[ai].size()), &kAudioInfo, sizeof kAudioInfo);
                ++ai;
            } else {
                const Bytes unit = EncoderUnit(*video, vi);
                const _ENCODED_FRAME_INFO info = UnitInfo(*video, vi);
                v->OnData(unit.data(), UINT(unit.size()), &info, sizeof info);
                ++vi;
            }
        }
    };
    pushFrom(0, 0, 15, 24);
    ASSERT_EQ(m->Start(), 1);
    // From the Start on: audio frame 24 and P-frame 15 first, key frame 30 a second later.
    pushFrom(15, 24, 90, 141);
    m->Destroy();

    ReadBack back(path);
    const MP4TrackId vt = back.Track(MP4_VIDEO_TRACK_TYPE), at = back.Track(MP4_AUDIO_TRACK_TYPE);
    ASSERT_EQ(back.Samples(at), 141u - 24);
    EXPECT_EQ(back.Read(at, 1).bytes, audio->frames[24]);
    EXPECT_EQ(back.Read(at, 1).start, 0u);
    EXPECT_EQ(back.Read(at, 1).duration, AudioT(1));
    ASSERT_EQ(back.Samples(vt), 60u);
    const Sample first = back.Read(vt, 1);
    EXPECT_TRUE(first.sync);
    EXPECT_EQ(first.bytes, video->units[30].sample);
    EXPECT_EQ(first.start, 0u);
    // Unit 30 was pushed 0.5 s after the Start's first audio frame; the audio's newest frame then
    // started one AAC frame or less before, and the video clock counts whole frames.
    const Sample second = back.Read(vt, 2);
    EXPECT_EQ(second.start, first.duration);
    EXPECT_NEAR(double(second.start), double(ExactT(31) - AudioT(24)), 1000.0 * (1024 / 48000.0 + 1 / 30.0));
    EXPECT_NEAR(double(back.Read(vt, 60).start - second.start), double(ExactT(89) - ExactT(31)), 1.0);
    EXPECT_EQ(back.Duration(at), AudioT(141 - 24));

    NEED_FFMPEG();
    EXPECT_EQ(ProbeStream(path, "v:0")["start_time"], "0.000000");
    EXPECT_EQ(ProbeStream(path, "a:0")["start_time"], "0.000000");
    EXPECT_EQ(DecodeErrors(path), "");
}

// A frame duration that is not a whole number of frames per second keeps the
// video on the audio's time line for a long recording.
TEST_F(Mp4MuxerTest, FractionalFrameRatesKeepTheirClock) {
    vuv::sim::DebugCapture debug;
    std::string path = dir + "/2997.mp4";
    IVoIPSink* v = nullptr;
    IVoIPSink* a = nullptr;
    IMP4MuxerModule* m = CreateModule(path, 90000, 333667, v, a);
    ASSERT_TRUE(m && v && a);
    m->Start();
    const Bytes unit = AnnexB({{0x65, 0x88}});
    const _ENCODED_FRAME_INFO key = Key(true);
    const size_t frames = 1800;  // 60 s at 29.97
    size_t ai = 0;
    for (size_t vi = 0; vi < frames; ++vi) {
        for (; ai * 1024 * 10000000ULL / 48000 <= vi * 333667ULL; ++ai)
            a->OnData(audio->frames[ai % 200].data(), UINT(audio->frames[ai % 200].size()), &key, sizeof key);
        v->OnData(unit.data(), UINT(unit.size()), &key, sizeof key);
    }
    m->Destroy();
    EXPECT_FALSE(debug.Contains("llDiff"));
    ReadBack back(path);
    MP4TrackId vt = back.Track(MP4_VIDEO_TRACK_TYPE);
    EXPECT_EQ(back.Samples(vt), frames);
    EXPECT_NEAR(double(back.Duration(vt)), frames * 333667 * 9 / 1000.0, 2.0);
}

// Access units in decode order (B-frames) keep their presentation order, and the track's edit list
// shows the first picture at time 0, with the audio.
TEST_F(Mp4MuxerTest, ReorderedUnitsKeepTheirPresentationOrder) {
    H264Stream b = EncodeH264(40, 64, 64, 30, 2, 40);
    ASSERT_GT(b.reorderDelay, 0);
    std::string path = dir + "/b.mp4";
    {
        auto m = std::make_unique<CMP4MuxerModule>();
        ASSERT_TRUE(m->Open(U16(path).c_str(), 1000, 1, 1));
        Bytes first = AnnexB({b.sps, b.pps});
        CMP4VideoStreamSink* v = m->AddVideoStream(first.data(), UINT(first.size()), 64, 64, 30.0f);
        CMP4AudioStreamSink* a = AddAudio(*m);
        m->Start();
        for (size_t i = 0, ai = 0; i < b.units.size(); ++i) {
            for (; AudioT(ai) <= VideoT(i); ++ai) PushAudio(a, audio->frames[ai]);
            EXPECT_TRUE(PushVideo(v, EncoderUnit(b, i), UnitInfo(b, i)));
        }
    }
    ReadBack back(path);
    MP4TrackId vt = back.Track(MP4_VIDEO_TRACK_TYPE);
    ASSERT_EQ(back.Samples(vt), b.units.size());
    std::vector<std::pair<uint64_t, int64_t>> shown;  // (presentation time, picture number)
    for (uint32_t i = 0; i < b.units.size(); ++i) {
        Sample s = back.Read(vt, i + 1);
        shown.emplace_back(s.start + uint64_t(s.offset), b.units[i].pts);
    }
    std::sort(shown.begin(), shown.end());
    for (size_t i = 0; i < shown.size(); ++i) {
        EXPECT_EQ(shown[i].second, int64_t(i));
        if (i) {
            EXPECT_GT(shown[i].first, shown[i - 1].first);
        }
    }
    NEED_FFMPEG();
    EXPECT_EQ(DecodeErrors(path, "warning"), "");
    EXPECT_EQ(ProbeStream(path, "v:0")["start_time"], "0.000000");
    EXPECT_EQ(ProbeStream(path, "a:0")["start_time"], "0.000000");
}

// The sound starts at the first sample given to the encoder: a click 1 s into the PCM decodes 1 s
// into the track, the encoder's start-up silence left out by the track's edit list.
TEST_F(Mp4MuxerTest, TheSoundStartsAtTheFirstSampleGivenToTheEncoder) {
    NEED_FFMPEG();
    for (UINT ts : {1000u, 48000u}) {
        SCOPED_TRACE(ts);
        std::string path = dir + "/click.mp4";
        CAACEncoder enc;
        ASSERT_TRUE(enc.Open(48000, 1, 64000, 2, 100, 0));
        {
            auto m = OpenMuxer("click.mp4", ts);
            CMP4AudioStreamSink* a = AddAudio(*m, 48000, 1);
            m->Start();
            std::vector<short> pcm(enc.SamplesPerChannel());
            Bytes out(enc.MaxOutputBytes());
            for (long call = 0, at = 0; call < 100; ++call) {
                for (short& v : pcm) v = at++ == 48000 ? 20000 : 0;
                int64_t time = 0;
                int n = vuv::faac::faacEncEncode(enc.Handle(), pcm.data(), UINT(pcm.size()), out.data(),
                                                 UINT(out.size()), &time);
                if (n > 0) PushAudio(a, Bytes(out.begin(), out.begin() + n));
            }
        }
        std::string pcm = Shell("ffmpeg -nostdin -v error -i '" + path + "' -f s16le -ac 1 -");
        const int16_t* samples = reinterpret_cast<const int16_t*>(pcm.data());
        size_t click = 0;
        while (click < pcm.size() / 2 && std::abs(samples[click]) < 4000) ++click;
        EXPECT_NEAR(double(click), 48000, 16);
        EXPECT_EQ(ProbeStream(path, "a:0")["start_time"], "0.000000");
    }
}

// Once started the writer thread reads the file's tracks: a stream added then
// is refused, also after a stop, and the recording goes on with its track.
TEST_F(Mp4MuxerTest, StreamsAddedAfterTheFirstStartAreRefused) {
    const std::string path = dir + "/late.mp4";
    IMP4MuxerModule* m = nullptr;
    ASSERT_EQ(IMP4MuxerModule::Create(U16(path).c_str(), 1000, m), 1);
    IVoIPSink* audioSink = nullptr;
    WAVEFORMATEX format = AacFormat(48000, 2);
    m->AddAACAudioStream(&audioSink, &format, 1024);
    ASSERT_NE(audioSink, nullptr);
    m->Start();
    Bytes good = AnnexB({video->sps, video->pps});
    for (int round = 0; round < 2; ++round) {
        for (size_t i = 0; i < 20; ++i)
            audioSink->OnData(audio->frames[i].data(), UINT(audio->frames[i].size()), &kAudioInfo, sizeof kAudioInfo);
        IVoIPSink* late = reinterpret_cast<IVoIPSink*>(1);
        EXPECT_EQ(m->AddH264VideoStream(&late, good.data(), UINT(good.size()), 64, 64, 333333), 1);
        EXPECT_EQ(late, nullptr) << round;
        late = reinterpret_cast<IVoIPSink*>(1);
        EXPECT_EQ(m->AddAACAudioStream(&late, &format, 1024), 1);
        EXPECT_EQ(late, nullptr) << round;
        m->Stop();
    }
    m->Destroy();
    ReadBack back(path);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back.Tracks(), 1u);
    EXPECT_EQ(back.Samples(back.Track(MP4_AUDIO_TRACK_TYPE)), 20u);
}

// Whatever stamps a producer leaves in the info record, the offset stays
// defined: one the file's 32-bit field cannot hold is left out.
TEST_F(Mp4MuxerTest, RenderingOffsetsOfAnyStampsStayDefined) {
    struct Case {
        LONGLONG pts, dts;
        int64_t offset;  // track units at time scale 1000
    } cases[] = {
        {9000, 0, 100},                          // 100 ms
        {LLONG_MAX, LLONG_MIN, 0},               // the difference alone overflows
        {LLONG_MAX, 0, 0},                       // scaling it overflows
        {-90000, 90000, 0},                      // presented before decoded: none
        {LONGLONG(193273528230), 0, INT32_MAX},  // the largest the field holds
        {LONGLONG(193273528320), 0, 0},          // one millisecond more
    };
    const std::string path = dir + "/offsets.mp4";
    IMP4MuxerModule* m = nullptr;
    ASSERT_EQ(IMP4MuxerModule::Create(U16(path).c_str(), 1000, m), 1);
    IVoIPSink* v = nullptr;
    Bytes first = AnnexB({video->sps, video->pps});
    m->AddH264VideoStream(&v, first.data(), UINT(first.size()), 64, 64, 333333);
    ASSERT_NE(v, nullptr);
    m->Start();
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        _ENCODED_FRAME_INFO info = Key(true);
        info.pts = cases[i].pts;
        info.dts = cases[i].dts;
        const Bytes unit = EncoderUnit(*video, 0);
        v->OnData(unit.data(), UINT(unit.size()), &info, sizeof info);
    }
    m->Destroy();
    ReadBack back(path);
    const MP4TrackId id = back.Track(MP4_VIDEO_TRACK_TYPE);
    ASSERT_EQ(back.Samples(id), sizeof cases / sizeof cases[0]);
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i)
        EXPECT_EQ(back.Read(id, uint32_t(i + 1)).offset, cases[i].offset) << i;
}

// Folders missing on the path are made; a path that cannot be made fails
// with both messages and leaves the caller's pointer alone.
TEST_F(Mp4MuxerTest, OpenMakesTheFoldersOfThePath) {
    std::string path = dir + "/a/b/c/rec.mp4";
    IMP4MuxerModule* m = nullptr;
    vuv::sim::DebugCapture made;
    ASSERT_TRUE(IMP4MuxerModule::Create(U16(path).c_str(), 1000, m));
    EXPECT_EQ(made.Text(), "CMP4MuxerModule: Build Path " + path + " \n");
    EXPECT_TRUE(Exists(path));
    EXPECT_TRUE(Exists(path + ".info"));
    m->Destroy();
    EXPECT_FALSE(Exists(path + ".info"));

    WriteFile(dir + "/plain", {1});
    std::string bad = dir + "/plain/sub/rec.mp4";
    IMP4MuxerModule* untouched = reinterpret_cast<IMP4MuxerModule*>(16);
    vuv::sim::DebugCapture refused;
    EXPECT_FALSE(IMP4MuxerModule::Create(U16(bad).c_str(), 1000, untouched));
    EXPECT_EQ(refused.Text(),
              "CMP4MuxerModule: Build Path " + bad + " \nCMP4MuxerModule: Invalid path " + bad + "\n");
    EXPECT_EQ(untouched, reinterpret_cast<IMP4MuxerModule*>(16));

    // Time scale 0 is passed on, and the file refuses it.
    MP4LogSetLevel(MP4_LOG_NONE);
    EXPECT_FALSE(IMP4MuxerModule::Create(U16(dir + "/ts0.mp4").c_str(), 0, untouched));
    MP4LogSetLevel(MP4_LOG_ERROR);
    EXPECT_EQ(untouched, reinterpret_cast<IMP4MuxerModule*>(16));
    EXPECT_FALSE(IMP4MuxerModule::Create(nullptr, 1000, untouched));
}

// A file that cannot be finished (here the file-size limit) keeps its journal,
// and the repair restores the recording from it.
TEST_F(Mp4MuxerTest, AnUnfinishedFileKeepsItsJournal) {
    std::string path = dir + "/full.mp4";
    fflush(nullptr);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        signal(SIGXFSZ, SIG_IGN);
        MP4LogSetLevel(MP4_LOG_NONE);
        CMP4MuxerModule* m = new CMP4MuxerModule();
        bool ok = m->Open(U16(path).c_str(), 1000, 1, 1);
        CMP4AudioStreamSink* a = AddAudio(*m);
        m->Start();
        // Room for the first chunk (one second of frames), not for the second.
        rlim_t room = 1024;
        for (size_t i = 0; i < 60; ++i) room += audio->frames[i].size();
        struct rlimit limit = {room, room};
        setrlimit(RLIMIT_FSIZE, &limit);
        vuv::sim::DebugCapture debug;
        for (size_t i = 0; i < 200; ++i) PushAudio(a, audio->frames[i]);
        // The worker meets the full disk: from then on nothing is taken, the
        // recording cannot be resumed, and the debugger output says so once.
        for (int i = 0; i < 10000 && !m->Failed(); ++i) usleep(1000);
        const bool refused = m->Failed() && !PushAudio(a, audio->frames[0]) && !m->Start();
        delete m;
        const std::string text = debug.Text();
        const std::string line = "recording stopped, a write into the file failed";
        const bool once = text.find(line) != std::string::npos && text.find(line) == text.rfind(line);
        _exit(ok && refused && once ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_TRUE(Exists(path + ".info"));
    MP4LogSetLevel(MP4_LOG_NONE);
    EXPECT_TRUE(MP4Close2(U16(path).c_str(), U16(path + ".info").c_str(), 0));
    MP4LogSetLevel(MP4_LOG_ERROR);
    ReadBack back(path);
    EXPECT_GT(back.Samples(back.Track(MP4_AUDIO_TRACK_TYPE)), 0u);
}

// A disk that takes nothing for a while: the writes wait, the producers do
// not. Every AAC frame is written; video units beyond the queue's budget are
// dropped, counted and reported once, and the track goes on at the next key
// frame, whose sample spans the gap, so the video keeps its length.
class StalledDiskMuxer : public CMP4MuxerModule {
public:
    ~StalledDiskMuxer() override { FinishWriting(); }
    void Hold(bool hold) {
        std::lock_guard<std::mutex> lock(mutex_);
        held_ = hold;
        changed_.notify_all();
    }
    std::atomic<int> written{0};

protected:
    BOOL WriteQueuedSample(const CRecordingQueue::Item& sample) override {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [&] { return !held_; });
        }
        const BOOL ok = CMP4MuxerModule::WriteQueuedSample(sample);
        written.fetch_add(1);
        return ok;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
};

TEST_F(Mp4MuxerTest, AStalledDiskNeverHoldsTheProducers) {
    const std::string path = dir + "/stalled.mp4";
    auto m = std::make_unique<StalledDiskMuxer>();
    ASSERT_TRUE(m->Open(U16(path).c_str(), 1000, 1, 1));
    CMP4VideoStreamSink* v = AddVideo(*m);
    CMP4AudioStreamSink* a = AddAudio(*m);
    ASSERT_TRUE(v && a);
    ASSERT_TRUE(m->Start());
    vuv::sim::DebugCapture debug;
    // Units of 1 MiB, a key frame every tenth: the queue holds about 64 of them.
    auto unit = [](size_t i) {
        Bytes nal(1 << 20, uint8_t(i));
        nal[0] = i % 10 == 0 ? 0x65 : 0x41;
        return AnnexB({nal});
    };
    int accepted = 0, pushedAudio = 0, queued = 0;
    size_t vi = 0, ai = 0;
    // Video and audio in time order up to `frames` units; every AAC frame is taken.
    auto pushUntil = [&](size_t frames) {
        while (vi < frames) {
            if (AudioT(ai, 48000, 90000) <= VideoT(vi, 90000)) {
                ASSERT_EQ(PushAudio(a, audio->frames[ai++]), 1) << ai;
                ++pushedAudio;
                ++queued;
            } else {
                const Bytes u = unit(vi);
                const int took = PushVideo(v, u, Key(vi % 10 == 0));
                accepted += took;
                queued += took;
                ++vi;
            }
        }
    };
    m->Hold(true);
    pushUntil(100);
    EXPECT_GT(accepted, 40);
    EXPECT_LT(accepted, 100);
    EXPECT_EQ(m->DroppedVideoFrames(), UINT(100 - accepted));
    m->Hold(false);
    // Every unit queued and every AAC frame but the newest, which the muxer
    // holds until the next one gives its length.
    for (int i = 0; i < 10000 && m->written.load() < queued - 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(m->written.load(), queued - 1);
    const int before = accepted;
    pushUntil(130);
    EXPECT_EQ(accepted, before + 30);  // from the key frame at 100 on
    EXPECT_EQ(m->DroppedAudioFrames(), 0u);
    m.reset();
    const std::string text = debug.Text();
    const std::string line = "CMP4MuxerModule: the disk is behind, video units are dropped";
    EXPECT_NE(text.find(line), std::string::npos);
    EXPECT_EQ(text.find(line), text.rfind(line));
    EXPECT_NE(text.find(std::to_string(100 - before) + " video units and 0 AAC frames dropped"), std::string::npos);

    ReadBack back(path);
    ASSERT_TRUE(back.ok());
    MP4TrackId vt = back.Track(MP4_VIDEO_TRACK_TYPE), at = back.Track(MP4_AUDIO_TRACK_TYPE);
    EXPECT_EQ(back.Samples(at), uint32_t(pushedAudio));
    ASSERT_EQ(back.Samples(vt), uint32_t(accepted));
    EXPECT_TRUE(back.Read(vt, uint32_t(before) + 1).sync);  // the unit after the gap
    EXPECT_EQ(back.Read(vt, uint32_t(before) + 1).bytes[5], 100);  // after its length and NAL header
    EXPECT_EQ(back.Duration(vt), VideoT(130));
}

// Producers on their own threads: the video capture pushes while the audio
// stream is still being added, then video and audio are pushed at once.
TEST_F(Mp4MuxerTest, ProducersOnTwoThreads) {
    auto m = OpenMuxer("threads.mp4");
    CMP4VideoStreamSink* v = AddVideo(*m);
    std::thread early([&] {
        for (size_t i = 0; i < 30; ++i) EXPECT_EQ(PushVideo(v, EncoderUnit(*video, i), UnitInfo(*video, i)), 0);
    });
    CMP4AudioStreamSink* a = AddAudio(*m);
    early.join();
    EXPECT_EQ(m->GetMasterStream(), a);
    m->Start();
    std::thread audioThread([&] {
        for (size_t i = 0; i < 141; ++i) PushAudio(a, audio->frames[i]);
    });
    std::thread videoThread([&] {
        for (size_t i = 30; i < 90; ++i) PushVideo(v, EncoderUnit(*video, i), UnitInfo(*video, i));
    });
    audioThread.join();
    videoThread.join();
    m.reset();
    ReadBack back(dir + "/threads.mp4");
    EXPECT_EQ(back.Samples(back.Track(MP4_VIDEO_TRACK_TYPE)), 60u);
    EXPECT_EQ(back.Samples(back.Track(MP4_AUDIO_TRACK_TYPE)), 141u);
}

#if defined(__x86_64__)
// Runs f in a traced child and kills it with SIGKILL on entry to its kill-th system call that changes
// files (0: never). Returns the number of such calls made before the kill, or all of them, and the
// counts at which the child called sched_yield, its markers.
struct TracedRun {
    bool traced = false;
    int changes = 0;
    std::vector<int> markers;
};

template <class F>
TracedRun RunKilledAt(int killAt, F&& f) {
    TracedRun run;
    fflush(nullptr);
    pid_t child = fork();
    if (child < 0) return run;
    if (child == 0) {
        if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(3);
        raise(SIGSTOP);
        f();
        _exit(0);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFSTOPPED(status) ||
        ptrace(PTRACE_SETOPTIONS, child, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL) != 0) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        return run;
    }
    run.traced = true;
    bool entering = true;
    int signal = 0;
    for (;;) {
        if (ptrace(PTRACE_SYSCALL, child, nullptr, reinterpret_cast<void*>(intptr_t(signal))) != 0) break;
        signal = 0;
        if (waitpid(child, &status, 0) != child || WIFEXITED(status) || WIFSIGNALED(status)) break;
        if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
            signal = WSTOPSIG(status);  // a signal of the child's own: deliver it
            continue;
        }
        if (entering) {
            user_regs_struct regs;
            ptrace(PTRACE_GETREGS, child, nullptr, &regs);
            switch (regs.orig_rax) {
            case SYS_sched_yield: run.markers.push_back(run.changes); break;
            case SYS_write: case SYS_pwrite64: case SYS_writev: case SYS_pwritev: case SYS_pwritev2:
            case SYS_ftruncate: case SYS_fallocate: case SYS_fsync: case SYS_fdatasync: case SYS_unlink:
            case SYS_unlinkat: case SYS_rename: case SYS_renameat: case SYS_renameat2: case SYS_openat:
                if (++run.changes == killAt) {
                    kill(child, SIGKILL);
                    waitpid(child, &status, 0);
                    return run;
                }
                break;
            default: break;
            }
        }
        entering = !entering;
    }
    waitpid(child, nullptr, WNOHANG);
    return run;
}

// A recording of both tracks with its journal, killed at every change it makes to the disk from its
// first frame through the end of its close: what is left is either finished, or repaired into a file
// that decodes without error (both tracks when the kill came during the close), or, when nothing of
// the recording reached the disk, refused by the repair and left as it was.
TEST_F(Mp4MuxerTest, AKillAtAnyMomentLeavesAFinishedOrRepairableFile) {
    NEED_FFMPEG();
    const std::string path = dir + "/killed.mp4";
    const size_t frames = 75, aacFrames = 118;  // 2.5 s
    auto record = [&] {
        IVoIPSink* v = nullptr;
        IVoIPSink* a = nullptr;
        IMP4MuxerModule* m = CreateModule(path, 1000, 333333, v, a);
        if (!m || !v || !a) _exit(2);
        m->Start();
        sched_yield();  // the first frame follows
        PushInTimeOrder(v, a, frames, aacFrames, false);
        sched_yield();  // the close follows
        m->Destroy();
    };
    TracedRun whole = RunKilledAt(0, record);
    if (!whole.traced) GTEST_SKIP() << "system calls cannot be traced here";
    ASSERT_EQ(whole.markers.size(), 2u);
    const int firstFrame = whole.markers[0], close = whole.markers[1];
    ASSERT_GT(whole.changes, close + 4);
    MP4LogSetLevel(MP4_LOG_NONE);
    for (int k = firstFrame + 1; k <= whole.changes; ++k) {
        SCOPED_TRACE("killed at change " + std::to_string(k) + " of " + std::to_string(whole.changes) +
                     ", the close begins after " + std::to_string(close));
        Shell("rm -f '" + dir + "'/*");
        RunKilledAt(k, record);
        const std::vector<uint8_t> before = ReadFile(path);
        ASSERT_GE(before.size(), 48u);
        const bool repaired = MP4Close2(U16(path).c_str(), U16(path + ".info").c_str(), 0);
        const std::vector<TopAtom> atoms = TopLevelAtoms(path);
        const bool finished = atoms.size() >= 4 && atoms[2].type == "mdat" && atoms[2].size != 0;
        if (!repaired) {
            EXPECT_EQ(ReadFile(path), before);
            if (!finished) {
                EXPECT_EQ(before.size(), 48u) << "a recording with samples on the disk was not repaired";
                continue;
            }
        }
        EXPECT_TRUE(finished);
        EXPECT_EQ(DecodeErrors(path), "");
        const bool both = !ProbeStream(path, "v:0").empty() && !ProbeStream(path, "a:0").empty();
        if (k > close) {
            EXPECT_TRUE(both);
        }
        if (HasFailure()) break;
    }
    MP4LogSetLevel(MP4_LOG_ERROR);
}
#endif

}  // namespace
