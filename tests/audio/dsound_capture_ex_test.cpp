// The DirectSound capture object driven by the virtual capture device under
// the manual clock: blocks to the callback, meter reports, start and stop,
// WAV, AAC and an MP4 track, and the monitor.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "VuvIVIderar2.h"
#include "audio/dsound_capture_ex.h"
#include "record/mp4_muxer_module.h"
#include "signal_util.h"
#include "sim/control.h"
#include "sim/devices.h"

namespace sim = vuv::sim;

namespace {

constexpr uint64_t kChunk = 100000;  // the device moves 10 ms at a time

std::u16string U16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// The tone's level, which like audiotest::MedianFrequency holds across a block
// the jitter buffer drops or conceals (it runs at a delay equal to its
// capacity, so the order of the capture and the mixer within one tick decides
// whether a block fits). The 90th percentile of the magnitude: 0.988 of a
// sine's peak, and blind to the codec's ringing at such a block.
double Percentile90(std::vector<double> x) {
    if (x.empty()) return 0;
    for (double& v : x) v = std::abs(v);
    std::nth_element(x.begin(), x.begin() + x.size() * 9 / 10, x.end());
    return x[x.size() * 9 / 10];
}
double Peak(const std::vector<double>& x) {
    double peak = 0;
    for (double v : x) peak = std::max(peak, std::abs(v));
    return peak;
}

// What the callbacks received, with a wait for a count.
struct Received {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<DWORD> sizes;
    std::vector<int16_t> samples;
    std::vector<short> levels, left, right;
    std::vector<LONGLONG> aacTimes;
    size_t aacFrames = 0;
    bool contextsRight = true;

    size_t Blocks() {
        std::lock_guard<std::mutex> lock(mutex);
        return sizes.size();
    }
    template <class Pred>
    bool WaitUntil(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, limit, pred);
    }
    static void CALLBACK OnPcm(const BYTE* data, DWORD bytes, void* context) {
        auto* r = static_cast<Received*>(context);
        std::lock_guard<std::mutex> lock(r->mutex);
        r->sizes.push_back(bytes);
        const auto* s = reinterpret_cast<const int16_t*>(data);
        r->samples.insert(r->samples.end(), s, s + bytes / 2);
        r->changed.notify_all();
    }
    static void CALLBACK OnLevel(short level, void* context) {
        auto* r = static_cast<Received*>(context);
        std::lock_guard<std::mutex> lock(r->mutex);
        r->levels.push_back(level);
        r->changed.notify_all();
    }
    static void CALLBACK OnLevels(short left, short right, void* context) {
        auto* r = static_cast<Received*>(context);
        std::lock_guard<std::mutex> lock(r->mutex);
        r->left.push_back(left);
        r->right.push_back(right);
        r->changed.notify_all();
    }
    static void CALLBACK OnAAC(const BYTE*, DWORD bytes, void* context) {
        auto* r = static_cast<Received*>(context);
        std::lock_guard<std::mutex> lock(r->mutex);
        if (bytes > 0) ++r->aacFrames;
        r->changed.notify_all();
    }
    static void CALLBACK OnAACEx(const BYTE*, DWORD, const _ENCODED_FRAME_INFO* info, DWORD infoBytes, void* context) {
        auto* r = static_cast<Received*>(context);
        std::lock_guard<std::mutex> lock(r->mutex);
        r->contextsRight = r->contextsRight && infoBytes == 32 && info && info->keyFrame == 0 && info->dts == 0;
        if (info) r->aacTimes.push_back(info->pts);
        r->changed.notify_all();
    }
};

class DSoundCaptureEx : public ::testing::Test {
protected:
    void SetUp() override { sim::UseManualClock(0); }
    void TearDown() override {
        sim::ResetDevices();
        sim::ResetKernel();
        EXPECT_EQ(vuv::dsound::LiveObjects(), 0);
    }
    // One 10 ms block per chunk of the device. Before the first chunk and
    // after each every thread has settled: what was started waits from the
    // present time (the wave mixer's task counts its time from when its
    // thread begins), the capture thread has delivered the chunk's block,
    // the mixer's task has ticked for it and a monitor has played what is
    // due, before the clock moves on.
    static void Run(Received& r, int chunks) {
        ASSERT_TRUE(sim::WaitForSettledThreads());
        for (int k = 0; k < chunks; ++k) {
            const size_t before = r.Blocks();
            ASSERT_TRUE(sim::AdvanceAndSettleThreads(kChunk));
            ASSERT_EQ(r.Blocks(), before + 1);
        }
    }
    // While stopped only the clock moves.
    static void Idle(int chunks) { ASSERT_TRUE(sim::AdvanceAndSettleThreads(kChunk * uint64_t(chunks))); }
    static std::unique_ptr<CDSoundCaptureEx> Create() {
        auto capture = std::make_unique<CDSoundCaptureEx>();
        const GUID device = sim::DefaultDSoundCapture().guid;
        EXPECT_EQ(capture->OpenDevice(&device), 1);
        return capture;
    }
};

TEST_F(DSoundCaptureEx, OpenDeviceNeedsAKnownDevice) {
    GUID unknown = sim::DefaultDSoundCapture().guid;
    unknown.Data1 ^= 1;
    CDSoundCaptureEx a, b;
    EXPECT_EQ(a.OpenDevice(&unknown), 0);
    EXPECT_EQ(a.Open(48000, 2, 480, 10), 0);  // no capture object
    EXPECT_EQ(a.Start(), 0);
    EXPECT_EQ(b.OpenDevice(nullptr), 1);  // the default device
}

// Whole blocks of the device's tone reach the callback; the meter reports the
// tone's level (16384 is -6 dB, so 94) on both channels.
TEST_F(DSoundCaptureEx, BlocksAndLevelsReachTheCallbacks) {
    struct Case {
        UINT rate, channels, samples;
        int chunks;
    } cases[] = {{48000, 2, 480, 30}, {16000, 1, 160, 30}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz x" << c.channels);
        Received r;  // outlives the capture that calls it
        auto capture = Create();
        capture->SetDataCallback(Received::OnPcm, &r);
        capture->SetMeterCallback(Received::OnLevel, &r);
        capture->SetMeterCallbackEx(Received::OnLevels, &r);
        ASSERT_EQ(capture->Open(c.rate, c.channels, c.samples, 10), 1);
        ASSERT_EQ(capture->Start(), 1);
        const size_t blocks = size_t(c.chunks) * (c.rate / 100) / c.samples;
        Run(r, c.chunks);
        ASSERT_TRUE(r.WaitUntil([&] { return r.sizes.size() >= blocks && !r.levels.empty() && !r.left.empty(); }));
        capture->Stop();
        std::lock_guard<std::mutex> lock(r.mutex);
        EXPECT_EQ(r.sizes, std::vector<DWORD>(blocks, c.channels * c.samples * 2));
        EXPECT_EQ(r.samples, audiotest::Tone(int(c.rate), int(c.channels), int(blocks * c.samples), {440.0}, 16384.0));
        EXPECT_EQ(r.levels.front(), 94);
        EXPECT_EQ(r.left.front(), 94);
        EXPECT_EQ(r.right.front(), 94);
    }
}

// Start, stop and start again on one format; a second format while running
// stops the capture, and it starts again on the new graph.
TEST_F(DSoundCaptureEx, StartStopStartAndReformat) {
    Received r;  // outlives the capture that calls it
    auto capture = Create();
    capture->SetDataCallback(Received::OnPcm, &r);
    EXPECT_EQ(capture->Start(), 0);  // no format
    ASSERT_EQ(capture->Open(48000, 2, 480, 10), 1);
    size_t expected = 0;
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(capture->Start(), 1);
        EXPECT_EQ(capture->Start(), 0);  // already running
        Run(r, 5);
        expected += 5;
        ASSERT_TRUE(r.WaitUntil([&] { return r.sizes.size() >= expected; }));
        capture->Stop();
        expected = r.sizes.size();
        Idle(5);
        std::lock_guard<std::mutex> lock(r.mutex);
        EXPECT_EQ(r.sizes.size(), expected);  // nothing while stopped
    }
    ASSERT_EQ(capture->Start(), 1);
    ASSERT_EQ(capture->Open(16000, 1, 160, 10), 1);  // stops the capture
    Idle(5);
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        EXPECT_EQ(r.sizes.size(), expected);
        r.sizes.clear();
    }
    ASSERT_EQ(capture->Start(), 1);
    Run(r, 5);
    ASSERT_TRUE(r.WaitUntil([&] { return r.sizes.size() >= 5; }));
    capture->Stop();
    std::lock_guard<std::mutex> lock(r.mutex);
    EXPECT_EQ(r.sizes, std::vector<DWORD>(r.sizes.size(), 320u));
}

TEST_F(DSoundCaptureEx, RefusesWhatNeedsAFormatOrAnEncoder) {
    Received r;  // outlives the capture that calls it
    auto capture = Create();
    audiotest::TempDir dir;
    EXPECT_EQ(capture->OpenAACEncoder(Received::OnAAC, &r), 0);  // no rate or channels yet
    EXPECT_EQ(capture->SetWaveFileOutput(U16(dir.File("a.wav")).c_str()), 0);
    EXPECT_EQ(capture->StartMonitor(nullptr), 0);
    capture->StopMonitor();
    capture->CloseAACEncoder();
    ASSERT_EQ(capture->Open(48000, 2, 480, 10), 1);
    CMP4MuxerModule muxer;
    ASSERT_TRUE(muxer.Open(U16(dir.File("a.mp4")).c_str(), 1000, 0, FALSE));
    EXPECT_EQ(capture->AttachMP4(&muxer), 0);  // no AAC encoder open
    EXPECT_EQ(capture->AttachMP4(nullptr), 1);
    EXPECT_EQ(capture->SetWaveFileOutput(nullptr), 0);  // none open
    capture->Close();
    capture->CloseAACEncoder();  // after the mixer is gone
}

// The captured tone in a WAV file, read back by ffmpeg.
TEST_F(DSoundCaptureEx, WritesTheToneToAWaveFile) {
    audiotest::TempDir dir;
    const std::string path = dir.File("capture.wav");
    Received r;  // outlives the capture that calls it
    auto capture = Create();
    capture->SetDataCallback(Received::OnPcm, &r);
    ASSERT_EQ(capture->Open(48000, 2, 480, 10), 1);
    ASSERT_EQ(capture->SetWaveFileOutput(U16(path).c_str()), 1);
    EXPECT_EQ(capture->SetWaveFileOutput(U16(dir.File("other.wav")).c_str()), 0);  // one file at a time
    ASSERT_EQ(capture->Start(), 1);
    Run(r, 20);
    ASSERT_TRUE(r.WaitUntil([&] { return r.sizes.size() >= 20; }));
    capture->Stop();
    EXPECT_EQ(capture->SetWaveFileOutput(nullptr), 1);
    if (!audiotest::HaveTool("ffmpeg") || !audiotest::HaveTool("ffprobe")) GTEST_SKIP() << "ffmpeg missing";
    auto probe = audiotest::ProbeStream(path);
    EXPECT_EQ(probe["codec_name"], "pcm_s16le");
    EXPECT_EQ(probe["sample_rate"], "48000");
    EXPECT_EQ(probe["channels"], "2");
    std::vector<int16_t> pcm;
    ASSERT_TRUE(audiotest::Decode(path, 2, &pcm));
    std::lock_guard<std::mutex> lock(r.mutex);
    EXPECT_EQ(pcm, r.samples);
}

// AAC LC frames at the capture's format reach both AAC callbacks (each with
// its context) and an MP4 track that ffmpeg decodes back to the tone.
TEST_F(DSoundCaptureEx, EncodesAACIntoTheCallbacksAndAnMP4Track) {
    struct Case {
        UINT rate, channels, samples;
    } cases[] = {{16000, 1, 160}, {48000, 2, 480}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz x" << c.channels);
        audiotest::TempDir dir;
        const std::string path = dir.File("capture.mp4");
        Received plain, extended;
        auto muxer = std::make_unique<CMP4MuxerModule>();  // outlives the capture that feeds it
        auto capture = Create();
        ASSERT_EQ(capture->Open(c.rate, c.channels, c.samples, 10), 1);
        capture->SetDataCallback(Received::OnPcm, &plain);  // paces the steps
        ASSERT_EQ(capture->OpenAACEncoder(Received::OnAAC, &plain), 1);
        capture->SetAACCallbackEx(Received::OnAACEx, &extended);
        const WAVEFORMATEX* format = capture->AACFormat();
        ASSERT_NE(format, nullptr);
        EXPECT_EQ(format->wFormatTag, 0xFF);
        EXPECT_EQ(format->nSamplesPerSec, c.rate);
        EXPECT_EQ(format->nChannels, c.channels);
        EXPECT_EQ(format->nAvgBytesPerSec, 40000u);
        EXPECT_EQ(format->cbSize, 2);
        ASSERT_TRUE(muxer->Open(U16(path).c_str(), 1000, 0, FALSE));
        ASSERT_EQ(capture->AttachMP4(muxer.get()), 1);
        ASSERT_TRUE(muxer->Start());
        ASSERT_EQ(capture->Start(), 1);
        const int chunks = 200;  // 2 s
        // The wave-mixer task and the encoder keep up with each chunk (less
        // 300 ms: the jitter buffer's pre-roll, the codec's delay of two to
        // three frames and a late tick) before the clock moves on, so the
        // mixer never reads in a burst that empties the jitter buffer.
        for (int k = 1; k <= chunks; ++k) {
            ASSERT_NO_FATAL_FAILURE(Run(plain, 1));
            const long due = (long(k) - 30) * long(c.samples) / 1024;
            // Pacing only: the total is checked below.
            plain.WaitUntil([&] { return long(plain.aacFrames) >= due; }, std::chrono::milliseconds(200));
        }
        // 2 s less the jitter buffer's pre-roll and the codec's delay.
        const size_t least = size_t(c.rate) * 3 / 2 / 1024;
        ASSERT_TRUE(plain.WaitUntil([&] { return plain.aacFrames >= least; }));
        capture->Stop();
        EXPECT_EQ(capture->AttachMP4(nullptr), 1);
        muxer.reset();  // finishes the file
        capture->CloseAACEncoder();
        {
            std::lock_guard<std::mutex> a(plain.mutex), b(extended.mutex);
            EXPECT_TRUE(extended.contextsRight);
            EXPECT_EQ(extended.aacTimes.size(), plain.aacFrames);
            for (size_t i = 1; i < extended.aacTimes.size(); ++i)
                EXPECT_EQ(extended.aacTimes[i] - extended.aacTimes[i - 1], int64_t(1024) * 90000 / c.rate);
        }
        if (!audiotest::HaveTool("ffmpeg") || !audiotest::HaveTool("ffprobe")) continue;
        auto probe = audiotest::ProbeStream(path);
        EXPECT_EQ(probe["codec_name"], "aac");
        EXPECT_EQ(probe["profile"], "LC");
        EXPECT_EQ(probe["sample_rate"], std::to_string(c.rate));
        EXPECT_EQ(probe["channels"], std::to_string(c.channels));
        std::vector<int16_t> pcm;
        ASSERT_TRUE(audiotest::Decode(path, int(c.channels), &pcm));
        auto left = audiotest::Channel(pcm, int(c.channels), 0, c.rate / 2);
        EXPECT_NEAR(audiotest::MedianFrequency(left, int(c.rate)), 440.0, 2.0);
        EXPECT_NEAR(Percentile90(left), 0.988 * 16384.0, 800.0);
    }
}

// Records the PCM handed to the AAC codec.
class EncoderProbe : public CDSoundCaptureEx {
public:
    // The capture's threads call this object's operations: they end before
    // its members go (the base's destructor would end them only after).
    ~EncoderProbe() override { Close(); }
    void OnSourceData(const short* data, int frames) override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            encoded.insert(encoded.end(), data, data + size_t(frames) * Format().nChannels);
        }
        CDSoundCaptureEx::OnSourceData(data, frames);
    }
    // The wave mixer's ticks.
    void OnData(const void* data, UINT bytes, const void* info, UINT infoBytes) override {
        CDSoundCaptureEx::OnData(data, bytes, info, infoBytes);
        ticks.fetch_add(1);
    }
    std::vector<int16_t> Take() {
        std::lock_guard<std::mutex> lock(mutex);
        return std::move(encoded);
    }
    std::mutex mutex;
    std::vector<int16_t> encoded;
    std::atomic<int> ticks{0};
};

// A counter signal reaches the AAC codec block-exactly from the first
// captured frame on; an encoder opened without a callback encodes for its MP4
// track alone, and at the stop the codec's last frames reach the track. A
// second run starts at its own first block: nothing of the first is spliced
// into it.
TEST_F(DSoundCaptureEx, ACounterReachesTheCodecBlockExactlyInEveryRun) {
    sim::ClearDSoundDevices();
    sim::DSoundDevice device = sim::DefaultDSoundCapture();
    device.signal = sim::AudioSignal::Counter;
    sim::DeclareDSoundDevice(device);
    audiotest::TempDir dir;
    const std::string path = dir.File("capture.mp4");
    auto muxer = std::make_unique<CMP4MuxerModule>();  // outlives the capture that feeds it
    ASSERT_TRUE(muxer->Open(U16(path).c_str(), 48000, 0, FALSE));
    Received r;  // outlives the capture that calls it
    EncoderProbe capture;
    ASSERT_EQ(capture.OpenDevice(&device.guid), 1);
    capture.SetDataCallback(Received::OnPcm, &r);
    ASSERT_EQ(capture.Open(48000, 2, 480, 10), 1);
    ASSERT_EQ(capture.OpenAACEncoder(nullptr, nullptr), 1);
    ASSERT_EQ(capture.AttachMP4(muxer.get()), 1);
    ASSERT_TRUE(muxer->Start());
    size_t encodedFrames = 0;
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        if (run == 1) capture.SetAACCallbackEx(Received::OnAACEx, &r);  // the track is gone
        const size_t firstBlock = r.sizes.size();
        // The wave mixer's task ticks for every chunk before the clock moves
        // on, so that it keeps to the clock.
        ASSERT_EQ(capture.Start(), 1);
        ASSERT_TRUE(sim::WaitForSettledThreads());
        const int ticks = capture.ticks.load();
        for (int k = 1; k <= 150; ++k) {
            ASSERT_NO_FATAL_FAILURE(Run(r, 1));
            ASSERT_EQ(capture.ticks.load(), ticks + k);
        }
        capture.Stop();
        const std::vector<int16_t> encoded = capture.Take();
        std::unique_lock<std::mutex> lock(r.mutex);
        ASSERT_GT(r.samples.size(), firstBlock * 960);
        // The run's every block, the frames short of a codec frame completed with silence.
        const size_t captured = r.samples.size() - firstBlock * 960;
        const long at = audiotest::CounterThenSilenceBreak(encoded, 2, r.samples[firstBlock * 960], captured / 2);
        EXPECT_EQ(at, -1) << "first " << r.samples[firstBlock * 960] << " got "
                          << (at >= 0 ? encoded[size_t(at) * 2] : 0) << " before "
                          << (at > 0 ? encoded[size_t(at) * 2 - 2] : 0) << " of " << encoded.size() / 2;
        EXPECT_EQ(encoded.size(), (captured + 2047) / 2048 * 2048);
        if (run == 0) {
            encodedFrames = encoded.size() / 2048;
            lock.unlock();  // the capture's lock comes before the callbacks' one
            capture.DetachMP4(muxer.get());
            muxer.reset();  // finishes the file
        } else {
            EXPECT_EQ(r.aacTimes.size(), encoded.size() / 2048 + 1);  // and the codec's tail
        }
    }
    capture.CloseAACEncoder();
    capture.Close();
    if (!audiotest::HaveTool("ffprobe")) return;
    std::string out;
    ASSERT_TRUE(audiotest::Run("ffprobe -v error -count_packets -show_entries stream=nb_read_packets -of csv=p=0 '" +
                                   path + "'",
                               &out));
    EXPECT_EQ(std::atoi(out.c_str()), int(encodedFrames + 1));
}

// The monitor plays the captured tone on the default playback device; a
// second start replaces the first monitor, and stopping it leaves the capture
// running.
TEST_F(DSoundCaptureEx, MonitorPlaysTheCapturedTone) {
    vuv::dsound::ClearPlayed();
    Received r;  // outlives the capture that calls it
    auto capture = Create();
    capture->SetDataCallback(Received::OnPcm, &r);
    ASSERT_EQ(capture->Open(48000, 2, 480, 10), 1);
    ASSERT_EQ(capture->Start(), 1);
    ASSERT_EQ(capture->StartMonitor(nullptr), 1);
    ASSERT_EQ(capture->StartMonitor(nullptr), 1);  // one monitor, the second
    Run(r, 50);
    capture->StopMonitor();
    const std::vector<uint8_t> bytes = vuv::dsound::Played(sim::DefaultDSoundPlayback().guid).written;
    std::vector<int16_t> pcm(bytes.size() / 2);
    memcpy(pcm.data(), bytes.data(), pcm.size() * 2);
    ASSERT_GE(pcm.size(), size_t(2 * 48000 * 40 / 100));
    for (int c = 0; c < 2; ++c) {
        // The last 0.2 s: after the renderer's lead-in and the jitter buffer's pre-roll.
        auto channel = audiotest::Channel(pcm, 2, c, pcm.size() / 2 - 9600);
        EXPECT_NEAR(audiotest::MedianFrequency(channel, 48000), 440.0, 1.0);
        EXPECT_NEAR(Peak(channel), vuv::dsound::kCaptureToneAmplitude, 2.0);
    }
    Run(r, 3);  // the capture runs on
    capture->Close();
}

}  // namespace
