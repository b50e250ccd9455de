// The WASAPI capture object under the manual clock: blocks to the PCM
// callbacks, the meter callbacks, the converter, the WAV and AVI files, AAC
// frames and MP4 tracks, and the monitor.
#include "audio/audio_capture_ex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "VuvIVIderar2.h"
#include "audio/active_wave_mixer_module.h"
#include "coreaudio/audioclient.h"
#include "dsound/dsound_buffers.h"
#include "record/avi_file2.h"
#include "record/mp4_muxer_module.h"
#include "signal_util.h"
#include "sim/control.h"
#include "sim/devices.h"

namespace sim = vuv::sim;
using namespace audiotest;

namespace {

constexpr uint64_t kStart = 50000000;  // the manual clock at the library's start (5 s)
constexpr uint64_t kPeriod = 100000;   // 10 ms
constexpr double kToneAmplitude = 16384.0;

// What the callbacks received, in order.
struct Tap {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::vector<BYTE>> blocks;
    std::vector<LONGLONG> times;
    std::vector<void*> contexts;
    std::vector<std::vector<BYTE>> frames;        // AAC
    std::vector<_ENCODED_FRAME_INFO> infos;       // AAC, extended callback
    std::vector<std::pair<short, short>> levels;  // meter: (overall, overall) or (left, right)

    void Add(std::vector<std::vector<BYTE>>& to, const BYTE* d, DWORD n) {
        std::lock_guard<std::mutex> lock(mutex);
        to.emplace_back(d, d + n);
        changed.notify_all();
    }
    bool WaitBlocks(size_t count) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), [&] { return blocks.size() >= count; });
    }
    size_t Blocks() {
        std::lock_guard<std::mutex> lock(mutex);
        return blocks.size();
    }
    std::vector<int16_t> Samples() {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<int16_t> all;
        for (const auto& b : blocks) {
            const auto* s = reinterpret_cast<const int16_t*>(b.data());
            all.insert(all.end(), s, s + b.size() / 2);
        }
        return all;
    }
};

void CALLBACK OnPcm(const BYTE* d, DWORD n, void* context) {
    Tap* tap = static_cast<Tap*>(context);
    {
        std::lock_guard<std::mutex> lock(tap->mutex);
        tap->contexts.push_back(context);
        tap->times.push_back(-1);
    }
    tap->Add(tap->blocks, d, n);
}
void CALLBACK OnPcmEx(const BYTE* d, DWORD n, void* context, LONGLONG time) {
    Tap* tap = static_cast<Tap*>(context);
    {
        std::lock_guard<std::mutex> lock(tap->mutex);
        tap->contexts.push_back(context);
        tap->times.push_back(time);
    }
    tap->Add(tap->blocks, d, n);
}
void CALLBACK OnAac(const BYTE* d, DWORD n, void* context) {
    Tap* tap = static_cast<Tap*>(context);
    tap->Add(tap->frames, d, n);
}
void CALLBACK OnAacEx(const BYTE*, DWORD, const _ENCODED_FRAME_INFO* info, DWORD infoBytes, void* context) {
    Tap* tap = static_cast<Tap*>(context);
    std::lock_guard<std::mutex> lock(tap->mutex);
    EXPECT_EQ(infoBytes, 32u);
    tap->infos.push_back(*info);
}
void CALLBACK OnMeter(short level, void* context) {
    Tap* tap = static_cast<Tap*>(context);
    std::lock_guard<std::mutex> lock(tap->mutex);
    tap->levels.emplace_back(level, level);
}
void CALLBACK OnMeterEx(short left, short right, void* context) {
    Tap* tap = static_cast<Tap*>(context);
    std::lock_guard<std::mutex> lock(tap->mutex);
    tap->levels.emplace_back(left, right);
}

// Counts what the capture thread and the wave-mixer task hand to it.
class CountingCapture : public CAudioCaptureEx {
public:
    // The capture's threads call this object's operations: they end before
    // its members go (the base's destructor would end them only after).
    ~CountingCapture() override { Close(); }
    void OnCapturedData(const BYTE* data, UINT32 bytes, LONGLONG time) override {
        CAudioCaptureEx::OnCapturedData(data, bytes, time);
        packets.fetch_add(1);
    }
    void OnData(const void* data, UINT bytes, const void* info, UINT infoBytes) override {
        CAudioCaptureEx::OnData(data, bytes, info, infoBytes);
        ticks.fetch_add(1);
    }
    // The PCM handed to the AAC codec, one 1024-frame block at a time.
    void OnSourceData(const short* data, int frames) override {
        {
            std::lock_guard<std::mutex> lock(encodedMutex);
            encoded.insert(encoded.end(), data, data + size_t(frames) * Channels());
        }
        CAudioCaptureEx::OnSourceData(data, frames);
    }
    std::vector<int16_t> Encoded() {
        std::lock_guard<std::mutex> lock(encodedMutex);
        return encoded;
    }
    // Capture (and, with the mixer, the wave-mixer task) running.
    void Run(bool mixer, UINT frames = 0) {
        packetFrames = frames ? frames : FramesPerBlock();
        started = sim::ClockNow();
        // The wave-mixer task counts its time from when its thread begins:
        // it waits before the clock moves (a task that began a step late
        // would lag the clock for good).
        ASSERT_EQ(StartCapture(), 1);
        if (mixer) {
            ASSERT_EQ(Mixer()->StartTicking(), 1);
            ticking = true;
        }
        ASSERT_TRUE(sim::WaitForSettledThreads());
    }
    std::atomic<int> packets{0};
    std::atomic<int> ticks{0};
    uint64_t started = 0;
    UINT packetFrames = 0;
    bool ticking = false;
    std::mutex encodedMutex;
    std::vector<int16_t> encoded;
};

class AudioCaptureEx : public ::testing::Test {
protected:
    void SetUp() override {
        sim::ClearEndpoints();
        vuv::dsound::ClearPlayed();
    }
    void TearDown() override {
        QVS_Uninitialize();
        sim::ResetDevices();
        sim::ResetKernel();
        EXPECT_EQ(vuv::coreaudio::LiveAudioClients(), 0);
        EXPECT_EQ(vuv::dsound::LiveObjects(), 0);
    }
    void Start(std::vector<sim::AudioEndpoint> endpoints) {
        for (const auto& e : endpoints) sim::DeclareEndpoint(e);
        sim::UseManualClock(kStart);
        ASSERT_EQ(QVS_Initialize(), 1);
    }
    static sim::AudioEndpoint Endpoint(const std::u16string& path) {
        sim::AudioEndpoint e = sim::DefaultEndpoint();
        e.id = u"id-" + path;
        e.path = path;
        return e;
    }
    // `periods` device periods. After each, every thread has settled: the
    // capture thread has handed on every packet that is due, and the
    // wave-mixer task (when it runs for an AAC encoder) has ticked for every
    // period and waits again from the present time, so that its ticks keep
    // to the clock exactly.
    static void Step(CountingCapture& capture, int periods) {
        for (int k = 0; k < periods; ++k) {
            ASSERT_TRUE(sim::AdvanceAndSettleThreads(kPeriod));
            const uint64_t elapsed = sim::ClockNow() - capture.started;
            const int packets = int(elapsed * capture.SampleRate() / (uint64_t(capture.packetFrames) * 10000000));
            ASSERT_EQ(capture.packets.load(), packets);
            if (capture.Mixer() && capture.ticking) {
                ASSERT_EQ(capture.ticks.load(), int(elapsed / kPeriod));
            }
        }
    }
};


std::u16string U16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// 48000 Hz is taken when the device accepts it, else 44100 Hz; the plain
// callback receives every 10 ms block of the tone. A capture starts once per
// open.
TEST_F(AudioCaptureEx, BlocksOfTheDeviceFormatReachTheCallback) {
    sim::AudioEndpoint only44 = Endpoint(u"only44");
    only44.exclusiveFormats = {sim::AudioFormat{44100, 2, 16, false}};
    sim::AudioEndpoint none = Endpoint(u"none");
    none.exclusiveFormats = {sim::AudioFormat{96000, 2, 16, false}, sim::AudioFormat{48000, 1, 16, false}};
    Start({Endpoint(u"mic"), only44, none});
    struct Case {
        const char16_t* path;
        int opens;
        UINT rate, frames;
    } cases[] = {{u"mic", 1, 48000, 480}, {u"only44", 1, 44100, 441}, {u"none", 0, 0, 0}, {u"unknown", 0, 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path, c.path + std::char_traits<char16_t>::length(c.path)));
        Tap tap;
        CountingCapture capture;
        ASSERT_EQ(capture.Open(c.path), c.opens);
        if (!c.opens) {
            EXPECT_EQ(capture.SetOutputFormat(16000, 1, 160), 0);  // no graph
            EXPECT_EQ(vuv::coreaudio::LiveAudioClients(), 0);
            continue;
        }
        EXPECT_EQ(capture.Open(c.path), 0);  // one endpoint per object
        EXPECT_EQ(capture.SampleRate(), c.rate);
        EXPECT_EQ(capture.FramesPerBlock(), c.frames);
        capture.SetCallback(OnPcm, &tap);
        ASSERT_NO_FATAL_FAILURE(capture.Run(false));
        ASSERT_NO_FATAL_FAILURE(Step(capture, 6));
        ASSERT_TRUE(tap.WaitBlocks(6));
        capture.StopCapture();
        for (const auto& b : tap.blocks) EXPECT_EQ(b.size(), size_t(c.frames) * 4);
        EXPECT_EQ(tap.Samples(), Tone(int(c.rate), 2, 6 * int(c.frames), {440.0}, kToneAmplitude));
        EXPECT_EQ(capture.StartCapture(), 0);  // the client is initialised once per open
        capture.Close();
    }
}

// Both PCM callbacks share the context of the last setter; the extended one
// carries the packet's time.
TEST_F(AudioCaptureEx, ThePcmCallbacksShareOneContext) {
    Start({Endpoint(u"mic")});
    Tap first, second;  // outlive the capture that calls them
    CountingCapture capture;
    ASSERT_EQ(capture.Open(u"mic"), 1);
    capture.SetCallback(OnPcm, &first);
    capture.SetCallbackEx(OnPcmEx, &second);
    ASSERT_NO_FATAL_FAILURE(capture.Run(false));
    ASSERT_NO_FATAL_FAILURE(Step(capture, 3));
    ASSERT_TRUE(second.WaitBlocks(6));
    capture.Close();
    EXPECT_TRUE(first.blocks.empty());
    ASSERT_EQ(second.times.size(), 6u);
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(second.times[2 * k], -1);  // the plain callback first
        EXPECT_EQ(second.times[2 * k + 1] - second.times[1], k * LONGLONG(kPeriod));
        EXPECT_EQ(second.blocks[2 * k], second.blocks[2 * k + 1]);
    }
}

// Another format goes through the converter to the extended callback only,
// in blocks of the asked size with time 0; an unusable format changes
// nothing, and the device's own format removes the converter.
TEST_F(AudioCaptureEx, AnotherOutputFormatIsConvertedForTheExtendedCallbackOnly) {
    Start({Endpoint(u"mic")});
    Tap tap;
    CountingCapture capture;
    ASSERT_EQ(capture.Open(u"mic"), 1);
    capture.SetCallback(OnPcm, &tap);
    capture.SetCallbackEx(OnPcmEx, &tap);
    ASSERT_EQ(capture.SetOutputFormat(16000, 1, 160), 1);
    const UINT bad[][3] = {{0, 1, 160}, {16000, 0, 160}, {16000, 3, 160}, {16000, 1, 0}};
    for (const auto& f : bad) EXPECT_EQ(capture.SetOutputFormat(f[0], f[1], f[2]), 0) << f[0] << " " << f[1];
    ASSERT_NO_FATAL_FAILURE(capture.Run(false));
    ASSERT_NO_FATAL_FAILURE(Step(capture, 30));
    {
        std::lock_guard<std::mutex> lock(tap.mutex);
        ASSERT_GE(tap.blocks.size(), 25u);
        for (size_t k = 0; k < tap.blocks.size(); ++k) {
            EXPECT_EQ(tap.blocks[k].size(), 320u);
            EXPECT_EQ(tap.times[k], 0);
        }
    }
    std::vector<double> x = Channel(tap.Samples(), 1, 0, 1600);
    EXPECT_NEAR(Frequency(x, 16000), 440, 5);  // stereo to mono: twice the left channel, clipped

    ASSERT_EQ(capture.SetOutputFormat(48000, 2, 160), 1);  // the device's format: raw blocks again
    const size_t before = tap.Blocks();
    ASSERT_NO_FATAL_FAILURE(Step(capture, 2));
    ASSERT_TRUE(tap.WaitBlocks(before + 4));
    capture.Close();
    for (size_t k = before; k < tap.blocks.size(); ++k) EXPECT_EQ(tap.blocks[k].size(), 1920u);
    EXPECT_EQ(tap.times[before], -1);
    EXPECT_GT(tap.times[before + 1], 0);
}

// The meter callbacks report the tone's peak (16384: 94) on both channels,
// and the decay to 0 once the capture stops.
TEST_F(AudioCaptureEx, MeterCallbacksReportThePeakAndItsDecay) {
    Start({Endpoint(u"mic")});
    Tap overall, channels;
    CountingCapture capture;
    ASSERT_EQ(capture.Open(u"mic"), 1);
    capture.SetMeterCallback(OnMeter, &overall);
    capture.SetMeterCallbackEx(OnMeterEx, &channels);
    ASSERT_NO_FATAL_FAILURE(capture.Run(false));
    ASSERT_NO_FATAL_FAILURE(Step(capture, 10));
    {
        std::lock_guard<std::mutex> a(overall.mutex), b(channels.mutex);
        ASSERT_FALSE(overall.levels.empty());
        ASSERT_FALSE(channels.levels.empty());
        EXPECT_EQ(overall.levels.back().first, 94);
        EXPECT_EQ(channels.levels.back(), std::make_pair(short(94), short(94)));
    }
    capture.StopCapture();
    for (int k = 0; k < 10; ++k) {
        sim::AdvanceClock(50 * 10000);
        // The meter's timer ends itself once the level stays at 0.
        for (int i = 0; i < 50 && sim::ParkedWaiters() < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    capture.Close();
    EXPECT_EQ(overall.levels.back().first, 0);
    EXPECT_EQ(channels.levels.back(), std::make_pair(short(0), short(0)));
}

// The raw stream into a WAV file, or the converted one while a converter is
// present; read back with ffmpeg.
TEST_F(AudioCaptureEx, WaveFileHoldsTheRawOrTheConvertedStream) {
    Start({Endpoint(u"mic")});
    struct Case {
        UINT rate, channels;
    } cases[] = {{48000, 2}, {16000, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        TempDir dir;
        const std::string path = dir.File("capture.wav");
        CountingCapture capture;
        ASSERT_EQ(capture.Open(u"mic"), 1);
        ASSERT_EQ(capture.SetOutputFormat(c.rate, c.channels, 160), 1);
        EXPECT_EQ(capture.SetWaveFileOutput(nullptr), 0);  // none open
        ASSERT_EQ(capture.SetWaveFileOutput(U16(path).c_str()), 1);
        EXPECT_EQ(capture.SetWaveFileOutput(U16(path + "2").c_str()), 0);  // one at a time
        ASSERT_NO_FATAL_FAILURE(capture.Run(false));
        ASSERT_NO_FATAL_FAILURE(Step(capture, 50));
        capture.StopCapture();
        EXPECT_EQ(capture.SetWaveFileOutput(nullptr), 1);
        capture.Close();
        if (!HaveTool("ffprobe") || !HaveTool("ffmpeg")) GTEST_SKIP() << "ffprobe or ffmpeg is not installed";
        auto probe = ProbeStream(path);
        EXPECT_EQ(probe["codec_name"], "pcm_s16le");
        EXPECT_EQ(probe["sample_rate"], std::to_string(c.rate));
        EXPECT_EQ(probe["channels"], std::to_string(c.channels));
        std::vector<int16_t> pcm;
        ASSERT_TRUE(Decode(path, int(c.channels), &pcm));
        if (c.rate == 48000) {
            EXPECT_EQ(pcm, Tone(48000, 2, 50 * 480, {440.0}, kToneAmplitude));
        } else {
            EXPECT_GE(pcm.size(), size_t(45 * 160));
            std::vector<double> x = Channel(pcm, 1, 0, 1600);
            EXPECT_NEAR(Frequency(x, 16000), 440, 5);
        }
    }
}

// The AVI recorder's audio stream receives every raw block while it runs.
TEST_F(AudioCaptureEx, AviRecorderReceivesTheRawBlocks) {
    Start({Endpoint(u"mic")});
    TempDir dir;
    const std::string path = dir.File("capture.avi");
    CAVIFile2 avi;  // outlives the capture that writes into it
    CountingCapture capture;
    ASSERT_EQ(capture.Open(u"mic"), 1);
    ASSERT_EQ(avi.Open(U16(path).c_str()), 1);
    ASSERT_EQ(capture.AttachAVI(&avi), 1);
    ASSERT_NO_FATAL_FAILURE(capture.Run(false));
    ASSERT_NO_FATAL_FAILURE(Step(capture, 5));  // not started: nothing written
    ASSERT_EQ(avi.Start(), 1);
    ASSERT_NO_FATAL_FAILURE(Step(capture, 40));
    capture.StopCapture();
    EXPECT_EQ(capture.AttachAVI(nullptr), 1);
    capture.Close();
    avi.Close();
    if (!HaveTool("ffprobe") || !HaveTool("ffmpeg")) GTEST_SKIP() << "ffprobe or ffmpeg is not installed";
    auto probe = ProbeStream(path);
    EXPECT_EQ(probe["codec_name"], "pcm_s16le");
    EXPECT_EQ(probe["sample_rate"], "48000");
    EXPECT_EQ(probe["channels"], "2");
    std::vector<int16_t> pcm;
    ASSERT_TRUE(Decode(path, 2, &pcm));
    EXPECT_EQ(pcm, Tone(48000, 2, 40 * 480, {440.0}, kToneAmplitude, 5 * 480));
}

// AAC frames (one per 1024 captured frames, 90 kHz times) reach both AAC
// callbacks and an MP4 track that plays back as the tone, also from a device
// whose packets are not 10 ms long.
class AudioCaptureExAac : public AudioCaptureEx, public ::testing::WithParamInterface<UINT> {};

TEST_P(AudioCaptureExAac, FramesReachTheCallbacksAndAnMP4Track) {
    sim::AudioEndpoint mic = Endpoint(u"mic");
    mic.packetFrames = GetParam();
    Start({mic});
    {
        const char16_t* device = u"mic";
        const struct {
            UINT packetFrames;
        } c = {GetParam()};
        TempDir dir;
        const std::string path = dir.File("capture.mp4");
        auto* muxer = new CMP4MuxerModule;
        ASSERT_EQ(muxer->Open(U16(path).c_str(), 90000, 1, 0), 1);
        Tap tap;
        CountingCapture capture;
        ASSERT_EQ(capture.Open(device), 1);
        const _AAC_ENCODER_PARAM param = {2, 128000, 100, 0};
        EXPECT_EQ(capture.AttachMP4(muxer, 0), 0);  // no encoder yet
        EXPECT_EQ(capture.OpenAACEncoder(nullptr, OnAac, &tap), 0);
        ASSERT_EQ(capture.OpenAACEncoder(&param, OnAac, &tap), 1);
        capture.SetAACCallbackEx(OnAacEx, &tap);
        EXPECT_EQ(capture.AttachMP4(muxer, 4), 0);
        EXPECT_EQ(capture.AttachMP4(muxer, -1), 0);
        ASSERT_EQ(capture.AttachMP4(muxer, 0), 1);
        const WAVEFORMATEX* format = capture.AACFormat();
        ASSERT_NE(format, nullptr);
        EXPECT_EQ(format->wFormatTag, 0xFF);
        EXPECT_EQ(format->nSamplesPerSec, 48000u);
        EXPECT_EQ(format->nChannels, 2);
        EXPECT_EQ(format->cbSize, 2);
        ASSERT_EQ(muxer->Start(), 1);
        ASSERT_NO_FATAL_FAILURE(capture.Run(true, c.packetFrames));
        const int periods = 200;
        ASSERT_NO_FATAL_FAILURE(Step(capture, periods));
        capture.Stop();  // drains the codec
        {
            std::lock_guard<std::mutex> lock(tap.mutex);
            // Every frame of the packets due (a block and a codec frame
            // completed), and the codec's tail after the last.
            const size_t captured = size_t(periods) * 480 / c.packetFrames * c.packetFrames;
            const size_t encoded = ((captured + 479) / 480 * 480 + 1023) / 1024 + 1;
            EXPECT_EQ(tap.frames.size(), encoded);
            ASSERT_EQ(tap.infos.size(), tap.frames.size());
            for (size_t k = 1; k < tap.infos.size(); ++k) {
                EXPECT_EQ(tap.infos[k].pts - tap.infos[k - 1].pts, 1920);
                EXPECT_EQ(tap.infos[k].keyFrame, 0u);
                EXPECT_EQ(tap.infos[k].dts, 0);
            }
        }
        capture.CloseAACEncoder();
        EXPECT_EQ(capture.AttachMP4(muxer, 0), 0);
        capture.Close();
        delete muxer;
        if (!HaveTool("ffprobe") || !HaveTool("ffmpeg")) GTEST_SKIP() << "ffprobe or ffmpeg is not installed";
        auto probe = ProbeStream(path);
        EXPECT_EQ(probe["codec_name"], "aac");
        EXPECT_EQ(probe["sample_rate"], "48000");
        EXPECT_EQ(probe["channels"], "2");
        std::vector<int16_t> pcm;
        ASSERT_TRUE(Decode(path, 2, &pcm));
        std::vector<double> x = Channel(pcm, 2, 0, 48000 / 4);
        x.resize(48000);
        EXPECT_NEAR(MedianFrequency(x, 48000), 440, 3);
        EXPECT_NEAR(MedianPeak(x, 480), kToneAmplitude, 1000);
    }
}

INSTANTIATE_TEST_SUITE_P(PacketFrames, AudioCaptureExAac, ::testing::Values(480u, 512u));

// A counter signal reaches the AAC codec block-exactly: from the first
// captured frame on (not the silence read while the jitter buffer fills),
// with no block dropped, repeated or reordered over 3 s of device packets of
// one block, less than one and several, to the last frame captured before
// the stop; the codec then hands out a frame for every frame it was given,
// and the tail of the last.
class AudioCaptureExContinuity : public AudioCaptureEx, public ::testing::WithParamInterface<UINT> {};

TEST_P(AudioCaptureExContinuity, ACounterReachesTheCodecBlockExactly) {
    sim::AudioEndpoint mic = Endpoint(u"mic");
    mic.packetFrames = GetParam();
    mic.signal = sim::AudioSignal::Counter;
    Start({mic});
    Tap tap;
    CountingCapture capture;
    ASSERT_EQ(capture.Open(u"mic"), 1);
    capture.SetCallback(OnPcm, &tap);
    const _AAC_ENCODER_PARAM param = {2, 128000, 100, 0};
    ASSERT_EQ(capture.OpenAACEncoder(&param, OnAac, &tap), 1);
    ASSERT_NO_FATAL_FAILURE(capture.Run(true, GetParam()));
    const int periods = 300;
    ASSERT_NO_FATAL_FAILURE(Step(capture, periods));
    capture.Stop();
    const std::vector<int16_t> captured = tap.Samples();
    const std::vector<int16_t> encoded = capture.Encoded();
    ASSERT_FALSE(captured.empty());
    // Everything captured, the last packet's frames short of a block and the
    // frames short of a codec frame completed with silence.
    EXPECT_EQ(CounterThenSilenceBreak(encoded, 2, captured[0], captured.size() / 2), -1);
    EXPECT_EQ(encoded.size() / 2, ((captured.size() / 2 + 479) / 480 * 480 + 1023) / 1024 * 1024);
    {
        std::lock_guard<std::mutex> lock(tap.mutex);
        EXPECT_EQ(tap.frames.size(), encoded.size() / 2 / 1024 + 1);  // and the codec's tail
    }
    capture.CloseAACEncoder();
    capture.Close();
}

INSTANTIATE_TEST_SUITE_P(PacketFrames, AudioCaptureExContinuity, ::testing::Values(480u, 512u, 1024u, 2048u));

// The monitor plays the captured tone on the default DirectSound device;
// starting it again replaces it.
TEST_F(AudioCaptureEx, MonitorPlaysTheCaptureAndIsReplacedWhenStartedAgain) {
    Start({Endpoint(u"mic")});
    CountingCapture capture;
    EXPECT_EQ(capture.StartMonitor(nullptr), 0);  // not opened
    ASSERT_EQ(capture.Open(u"mic"), 1);
    ASSERT_EQ(capture.StartMonitor(nullptr), 1);
    const int live = vuv::dsound::LiveObjects();
    EXPECT_GT(live, 0);
    ASSERT_EQ(capture.StartMonitor(nullptr), 1);
    EXPECT_EQ(vuv::dsound::LiveObjects(), live);
    ASSERT_NO_FATAL_FAILURE(capture.Run(false));
    ASSERT_NO_FATAL_FAILURE(Step(capture, 50));  // the playback thread has played what is due
    capture.StopMonitor();
    EXPECT_EQ(vuv::dsound::LiveObjects(), 0);
    capture.Close();
    const std::vector<uint8_t> heard = vuv::dsound::Played(sim::DefaultDSoundPlayback().guid).heard;
    std::vector<int16_t> pcm(heard.size() / 2);
    memcpy(pcm.data(), heard.data(), pcm.size() * 2);
    ASSERT_GE(pcm.size(), size_t(40 * 960));
    std::vector<double> x = Channel(pcm, 2, 1, 15 * 480);  // after the buffers' silence
    // Measures that a block concealed while the playback lags does not move.
    EXPECT_NEAR(MedianFrequency(x, 48000), 440, 3);
    EXPECT_NEAR(MedianPeak(x, 480), kToneAmplitude, 1000);
}

}  // namespace
