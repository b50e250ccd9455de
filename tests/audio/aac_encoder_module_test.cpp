#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "VuvEncode.h"
#include "VuvRecord.h"
#include "audio/aac_encoder_module.h"
#include "sim/control.h"
#include "tests/encode/aac_test_util.h"

using namespace aactest;

namespace {

// Every frame the module delivers, with what came with it.
struct FrameSink : IVoIPSink {
    struct Frame {
        std::vector<BYTE> bytes;
        _ENCODED_FRAME_INFO info;
        UINT infoBytes;
        std::thread::id thread;
    };
    mutable std::mutex mutex;
    std::vector<Frame> frames;

    void OnData(const void* data, UINT bytes, const void* info, UINT infoBytes) override {
        Frame f;
        const BYTE* p = static_cast<const BYTE*>(data);
        f.bytes.assign(p, p + bytes);
        memset(&f.info, 0xEE, sizeof f.info);
        if (info && infoBytes >= sizeof f.info) memcpy(&f.info, info, sizeof f.info);
        f.infoBytes = infoBytes;
        f.thread = std::this_thread::get_id();
        std::lock_guard<std::mutex> lock(mutex);
        frames.push_back(std::move(f));
    }
    size_t Count() const {
        std::lock_guard<std::mutex> lock(mutex);
        return frames.size();
    }
    UINT Bytes() const {
        std::lock_guard<std::mutex> lock(mutex);
        UINT n = 0;
        for (const Frame& f : frames) n += UINT(f.bytes.size());
        return n;
    }
};

struct Format {
    int inRate, outRate, channels, bitRate, block, adts;
};

// Destroys the module at the end of a test.
struct ModuleHolder {
    IAACEncoderModule* m = nullptr;
    ~ModuleHolder() {
        if (m) m->Destroy();
    }
};

// 90 kHz time at the end of the k-th encode call.
int64_t CallTime(int64_t k, int rate) { return int64_t(uint64_t(k) * 1024 * 90000 / uint64_t(rate)); }

// The call that gave a frame of this time.
int64_t CallOf(int64_t time, int rate) { return (time * rate + 1024 * 90000 - 1) / (1024 * 90000); }

int RateIndex(int rate) {
    const int rates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000};
    for (int i = 0; i < 12; ++i)
        if (rates[i] == rate) return i;
    return -1;
}

struct ManualClock : ::testing::Test {
    // Far from 0, so the statistics' first window closes at the first frame.
    void SetUp() override { vuv::sim::UseManualClock(5000ull * 10000000); }
    void TearDown() override { vuv::sim::ResetKernel(); }

    // A module of the format, started, its thread parked, delivering into sink.
    static void StartWithSink(const Format& f, ModuleHolder& mod, FrameSink& sink) {
        ASSERT_TRUE(IAACEncoderModule::Create(f.inRate, f.outRate, f.channels, f.bitRate, f.block, f.adts, mod.m));
        mod.m->SetSink(&sink);
        ASSERT_EQ(mod.m->Start(), 1);
        ASSERT_TRUE(vuv::sim::WaitForParkedWaiters(1));
    }
    // One block period of the manual clock per pushed block (pcm != NULL), or
    // per tick without input.
    static void Tick(IAACEncoderModule* m, const Format& f, const std::vector<int16_t>* pcm) {
        if (pcm) m->GetSink()->OnData(pcm->data(), UINT(pcm->size() * 2), nullptr, 0);
        ASSERT_TRUE(vuv::sim::AdvanceAndSettle(uint64_t(f.block) * 10000000 / uint64_t(f.inRate), 1));
    }
};

struct ChainCase : ManualClock, ::testing::WithParamInterface<std::tuple<Format, double>> {};

// Blocks pushed once per block period come out as consecutive AAC frames on
// the module's own thread at the output rate, stamped by the call count, and
// decode to the tone that went in.
TEST_P(ChainCase, DeliversPacedFramesThatDecodeToTheInputTone) {
    const Format f = std::get<0>(GetParam());
    const double freq = std::get<1>(GetParam());
    const double amplitude = 10000;
    ModuleHolder mod;
    ASSERT_TRUE(IAACEncoderModule::Create(f.inRate, f.outRate, f.channels, f.bitRate, f.block, f.adts, mod.m));
    ASSERT_NE(mod.m, nullptr);
    EXPECT_EQ(mod.m->GetFrameSamples(), 1024u);
    EXPECT_EQ(mod.m->Reserved1(), 0);
    EXPECT_EQ(mod.m->Reserved2(), 0);

    const WAVEFORMATEX* wf = mod.m->GetWaveFormat();
    ASSERT_NE(wf, nullptr);
    EXPECT_EQ(wf->wFormatTag, 0xFF);
    EXPECT_EQ(wf->nChannels, f.channels);
    EXPECT_EQ(wf->nSamplesPerSec, DWORD(f.outRate));
    EXPECT_EQ(wf->nAvgBytesPerSec, DWORD(f.bitRate / 8));
    EXPECT_EQ(wf->nBlockAlign, 1);
    EXPECT_EQ(wf->wBitsPerSample, 16);
    ASSERT_EQ(wf->cbSize, 2);
    // The AudioSpecificConfig follows the 18 bytes directly, raw or ADTS.
    const BYTE* asc = reinterpret_cast<const BYTE*>(wf) + 18;
    EXPECT_EQ(asc[0] >> 3, 2);  // AAC LC
    EXPECT_EQ(((asc[0] & 7) << 1) | (asc[1] >> 7), RateIndex(f.outRate));
    EXPECT_EQ((asc[1] >> 3) & 15, f.channels);

    FrameSink sink;
    mod.m->SetSink(&sink);
    ASSERT_EQ(mod.m->Start(), 1);
    ASSERT_TRUE(vuv::sim::WaitForParkedWaiters(1));
    EXPECT_EQ(sink.Count(), 0u);  // nothing before the clock moves

    const int blocks = int(int64_t(f.inRate) * 3 / 2 / f.block);  // 1.5 s
    const int idle = 10;
    for (int i = 0; i < blocks + idle; ++i) {
        std::vector<int16_t> pcm = Tone(f.inRate, f.channels, f.block, {freq}, amplitude, int64_t(i) * f.block);
        Tick(mod.m, f, i < blocks ? &pcm : nullptr);
        if (HasFatalFailure()) return;
    }
    const size_t paced = sink.Count();
    mod.m->Stop();  // the rest of the stream comes out on this thread

    std::lock_guard<std::mutex> lock(sink.mutex);
    ASSERT_GT(paced, 20u);
    ASSERT_GT(sink.frames.size(), paced);
    // Pacing: one call per 1024 output frames of the ticks so far (the
    // resampler holds back a few frames).
    const int64_t firstCall = CallOf(sink.frames[0].info.pts, f.outRate);
    const int64_t calls = firstCall + int64_t(paced) - 1;
    const int64_t due = int64_t(blocks + idle) * f.block * f.outRate / f.inRate / 1024;
    EXPECT_LE(calls, due);
    EXPECT_GE(calls, due - 1);
    EXPECT_LE(firstCall, 4);  // the codec's delay

    std::vector<BYTE> stream;
    for (size_t i = 0; i < sink.frames.size(); ++i) {
        const FrameSink::Frame& fr = sink.frames[i];
        ASSERT_EQ(fr.infoBytes, 32u);
        EXPECT_EQ(fr.info.keyFrame, 0u);
        EXPECT_EQ(fr.info.reserved, 0u);
        EXPECT_EQ(fr.info.pts, CallTime(firstCall + int64_t(i), f.outRate)) << i;
        EXPECT_EQ(fr.info.dts, 0);
        EXPECT_EQ(fr.info.reserved2, 0u);
        EXPECT_EQ(fr.thread != std::this_thread::get_id(), i < paced) << i;
        ASSERT_GT(fr.bytes.size(), 7u);
        const bool adtsHeader = fr.bytes[0] == 0xFF && (fr.bytes[1] & 0xF6) == 0xF0;
        if (f.adts) {
            ASSERT_TRUE(adtsHeader) << i;
            const size_t length = size_t((fr.bytes[3] & 3) << 11) | size_t(fr.bytes[4] << 3) | (fr.bytes[5] >> 5);
            EXPECT_EQ(length, fr.bytes.size());
        } else {
            ASSERT_FALSE(adtsHeader) << i;
            std::vector<BYTE> h = AdtsHeader(asc, fr.bytes.size());
            stream.insert(stream.end(), h.begin(), h.end());
        }
        stream.insert(stream.end(), fr.bytes.begin(), fr.bytes.end());
    }
    TempDir dir;
    WriteFile(dir.File("out.aac"), stream);
    ExpectDecodesToTone(dir.File("out.aac"), f.outRate, f.channels, freq, amplitude);
}

INSTANTIATE_TEST_SUITE_P(AACEncoderModule, ChainCase,
                         ::testing::Values(std::make_tuple(Format{44100, 48000, 2, 128000, 441, 0}, 1000.0),
                                           std::make_tuple(Format{48000, 48000, 1, 64000, 480, 1}, 440.0),
                                           std::make_tuple(Format{32000, 44100, 2, 96000, 640, 1}, 700.0)),
                         [](const ::testing::TestParamInfo<ChainCase::ParamType>& p) {
                             const Format& f = std::get<0>(p.param);
                             return std::to_string(f.inRate) + "to" + std::to_string(f.outRate) + "x" +
                                    std::to_string(f.channels) + (f.adts ? "Adts" : "Raw");
                         });

using AACEncoderModuleClock = ManualClock;

// The module's wave format and frames are what the MP4 muxer takes: the file
// holds the AAC track at the output rate, and it plays back as the tone.
TEST_F(AACEncoderModuleClock, FramesAndWaveFormatRecordIntoAnMP4File) {
    const Format f{44100, 48000, 2, 128000, 441, 0};
    TempDir dir;
    const std::string path = dir.File("aac.mp4");
    IMP4MuxerModule* mux = nullptr;
    ASSERT_TRUE(IMP4MuxerModule::Create(std::u16string(path.begin(), path.end()).c_str(), 90000, mux));
    ModuleHolder mod;
    ASSERT_TRUE(IAACEncoderModule::Create(f.inRate, f.outRate, f.channels, f.bitRate, f.block, f.adts, mod.m));
    IVoIPSink* track = nullptr;
    EXPECT_EQ(mux->AddAACAudioStream(&track, mod.m->GetWaveFormat(), mod.m->GetFrameSamples()), 1);
    ASSERT_NE(track, nullptr);
    ASSERT_EQ(mux->Start(), 1);
    FrameSink frames;
    struct Tee : IVoIPSink {
        IVoIPSink* a;
        IVoIPSink* b;
        void OnData(const void* d, UINT n, const void* i, UINT ni) override {
            a->OnData(d, n, i, ni);
            b->OnData(d, n, i, ni);
        }
    } tee;
    tee.a = track;
    tee.b = &frames;
    mod.m->SetSink(&tee);
    ASSERT_EQ(mod.m->Start(), 1);
    ASSERT_TRUE(vuv::sim::WaitForParkedWaiters(1));
    for (int i = 0; i < 200; ++i) {
        std::vector<int16_t> pcm = Tone(f.inRate, f.channels, f.block, {1000}, 10000, int64_t(i) * f.block);
        ASSERT_NO_FATAL_FAILURE(Tick(mod.m, f, &pcm));
    }
    mod.m->Stop();
    mux->Destroy();
    if (!HaveTool("ffprobe")) GTEST_SKIP() << "ffprobe is not installed";
    auto probe = ProbeStream(path);
    EXPECT_EQ(probe["codec_name"], "aac");
    EXPECT_EQ(probe["profile"], "LC");
    EXPECT_EQ(probe["sample_rate"], "48000");
    EXPECT_EQ(probe["channels"], "2");
    EXPECT_NEAR(std::stod(probe["duration"]), frames.Count() * 1024 / 48000.0, 0.05);
    std::vector<int16_t> pcm;
    ASSERT_TRUE(Decode(path, 2, &pcm));
    std::vector<double> x = Channel(pcm, 2, 1, 48000 / 4);
    x.resize(48000 / 2);
    EXPECT_NEAR(Frequency(x, 48000), 1000, 5);
    EXPECT_NEAR(Amplitude(x), 10000, 1000);
}

// Stop ends the stream: its last frames come out during the call, nothing
// after it; started again, the module begins a new stream, and a second Start
// keeps the one thread.
TEST_F(AACEncoderModuleClock, StopEndsTheStreamAndStartBeginsANewOne) {
    const Format f{48000, 48000, 1, 64000, 480, 0};
    ModuleHolder mod;
    FrameSink sink;
    ASSERT_NO_FATAL_FAILURE(StartWithSink(f, mod, sink));
    ASSERT_EQ(mod.m->Start(), 1);
    EXPECT_EQ(vuv::sim::ParkedWaiters(), 1);
    // Without input the jitter buffer gives silence, which is encoded all the same.
    for (int i = 0; i < 100; ++i) ASSERT_NO_FATAL_FAILURE(Tick(mod.m, f, nullptr));
    const size_t running = sink.Count();
    ASSERT_GT(running, 40u);

    mod.m->Stop();
    const size_t stopped = sink.Count();
    EXPECT_GT(stopped, running);  // the codec's delay
    mod.m->Stop();
    vuv::sim::AdvanceClockMs(1000);
    EXPECT_EQ(sink.Count(), stopped);

    ASSERT_EQ(mod.m->Start(), 1);
    ASSERT_TRUE(vuv::sim::WaitForParkedWaiters(1));
    for (int i = 0; i < 50; ++i) ASSERT_NO_FATAL_FAILURE(Tick(mod.m, f, nullptr));
    mod.m->Stop();
    std::lock_guard<std::mutex> lock(sink.mutex);
    ASSERT_GT(sink.frames.size(), stopped + 20);
    for (size_t i = 1; i < sink.frames.size(); ++i) {
        if (i == stopped) {
            EXPECT_EQ(sink.frames[i].info.pts, sink.frames[0].info.pts);  // the new stream's first frame
            continue;
        }
        ASSERT_EQ(sink.frames[i].info.pts - sink.frames[i - 1].info.pts, 1920) << i;
    }
}

// A counter pushed in bursts (two blocks in one period now and then, none in
// the next) reaches the decoded stream with no block dropped, repeated or
// reordered, and all of it: what the chain holds at the stop comes out
// during Stop, the last frame completed with silence.
TEST_F(AACEncoderModuleClock, ACounterInBurstsComesOutWholeThroughTheStop) {
    if (!HaveTool("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
    const Format f{48000, 48000, 2, 256000, 480, 1};
    ModuleHolder mod;
    FrameSink sink;
    ASSERT_NO_FATAL_FAILURE(StartWithSink(f, mod, sink));
    // Sample n of channel c holds 20000 + n as a 16-bit value: a ramp that
    // starts away from the silence before it.
    constexpr int kFirst = 20000;
    int pushed = 0;
    auto block = [&] {
        std::vector<int16_t> pcm(size_t(f.block) * f.channels);
        for (int i = 0; i < f.block; ++i)
            for (int c = 0; c < f.channels; ++c) pcm[size_t(i) * f.channels + c] = int16_t(uint16_t(kFirst + pushed * f.block + i));
        ++pushed;
        return pcm;
    };
    for (int period = 0; period < 300; ++period) {
        const int now = period % 40 == 20 ? 2 : period % 40 == 21 ? 0 : 1;
        for (int k = 0; k < now; ++k) {
            const std::vector<int16_t> pcm = block();
            mod.m->GetSink()->OnData(pcm.data(), UINT(pcm.size() * 2), nullptr, 0);
        }
        ASSERT_NO_FATAL_FAILURE(Tick(mod.m, f, nullptr));
    }
    const size_t paced = sink.Count();
    mod.m->Stop();
    const size_t drained = sink.Count() - paced;
    // The blocks in the jitter buffer (its delay of five), the frames short of
    // an AAC frame and the codec's delay.
    EXPECT_GE(drained, size_t(5 * 480 / 1024 + 1));

    std::vector<BYTE> stream;
    {
        std::lock_guard<std::mutex> lock(sink.mutex);
        for (const FrameSink::Frame& fr : sink.frames) stream.insert(stream.end(), fr.bytes.begin(), fr.bytes.end());
    }
    TempDir dir;
    WriteFile(dir.File("counter.aac"), stream);
    std::vector<int16_t> pcm;
    ASSERT_TRUE(Decode(dir.File("counter.aac"), f.channels, &pcm));
    const size_t frames = pcm.size() / size_t(f.channels);
    // Where the ramp begins: the first sample near its first value.
    size_t start = 0;
    while (start < frames && std::abs(pcm[start * size_t(f.channels)] - kFirst) > 300) ++start;
    ASSERT_LT(start, frames);
    const size_t total = size_t(pushed) * size_t(f.block);
    ASSERT_GE(frames, start + total) << "the decoded stream is short of what was pushed";
    EXPECT_LT(frames - (start + total), 2048u);  // the padding of the last frame and the codec's tail
    // Block by block the ramp keeps its place: a dropped or repeated block
    // would move it by a block (the median of each block's offsets stands
    // above the coding noise; blocks around the 16-bit wrap are passed over).
    for (size_t b = 1; b + 1 < size_t(pushed); ++b) {
        const size_t at = start + b * size_t(f.block);
        const uint32_t first = uint32_t(kFirst) + uint32_t(b * size_t(f.block));
        const uint32_t nearWrap = (first + 65536 - (32768 - 1024 - uint32_t(f.block))) % 65536;
        if (nearWrap < 2048 + uint32_t(f.block)) continue;
        std::vector<int> offsets;
        for (size_t i = 0; i < size_t(f.block); ++i)
            offsets.push_back(int16_t(uint16_t(uint16_t(pcm[(at + i) * size_t(f.channels)]) - uint16_t(first + i))));
        std::nth_element(offsets.begin(), offsets.begin() + offsets.size() / 2, offsets.end());
        ASSERT_LT(std::abs(offsets[offsets.size() / 2]), 64) << "block " << b << " of " << pushed;
    }
}

// Bytes count only frames handed to a sink; the first window closes at the
// first frame with 0 bytes per second, the next one after 5 s with its rate.
TEST_F(AACEncoderModuleClock, StatisticsCountDeliveredBytesPerWindow) {
    const Format f{44100, 48000, 2, 128000, 441, 0};
    ModuleHolder mod;
    ASSERT_TRUE(IAACEncoderModule::Create(f.inRate, f.outRate, f.channels, f.bitRate, f.block, f.adts, mod.m));
    EXPECT_EQ(mod.m->GetStatistics(nullptr, nullptr), 1);
    ASSERT_EQ(mod.m->Start(), 1);
    ASSERT_TRUE(vuv::sim::WaitForParkedWaiters(1));
    int64_t at = 0;
    auto run = [&](int ticks) {
        for (int i = 0; i < ticks; ++i, at += f.block) {
            std::vector<int16_t> pcm = Tone(f.inRate, f.channels, f.block, {1000}, 10000, at);
            ASSERT_NO_FATAL_FAILURE(Tick(mod.m, f, &pcm));
        }
    };
    ASSERT_NO_FATAL_FAILURE(run(50));  // frames are encoded but go nowhere
    DWORD bytes = 7, perSecond = 7;
    EXPECT_EQ(mod.m->GetStatistics(&bytes, &perSecond), 1);
    EXPECT_EQ(bytes, 0u);
    EXPECT_EQ(perSecond, 0u);

    FrameSink sink;
    mod.m->SetSink(&sink);
    ASSERT_NO_FATAL_FAILURE(run(400));  // 4 s
    ASSERT_GT(sink.Count(), 150u);
    EXPECT_EQ(mod.m->GetStatistics(&bytes, &perSecond), 1);
    EXPECT_EQ(bytes, sink.Bytes());
    EXPECT_EQ(perSecond, 0u);

    ASSERT_NO_FATAL_FAILURE(run(150));  // past 5 s since the first frame
    EXPECT_EQ(mod.m->GetStatistics(&bytes, &perSecond), 1);
    EXPECT_EQ(bytes, sink.Bytes());
    // About the bit rate asked for: 16000 bytes per second.
    EXPECT_GT(perSecond, 16000u * 6 / 10);
    EXPECT_LT(perSecond, 16000u * 14 / 10);
    mod.m->Stop();
}

TEST(AACEncoderModule, CreateRefusesFormatsWithoutAStream) {
    struct Case {
        int inRate, outRate, channels, bitRate, block;
    } cases[] = {
        {0, 48000, 2, 128000, 480},  {-1, 48000, 2, 128000, 480}, {48000, 0, 2, 128000, 480},
        {48000, 48000, 0, 128000, 480}, {48000, 48000, 3, 128000, 480}, {48000, 48000, 2, 128000, 0},
        {48000, 48000, 2, 128000, -480}, {48000, 48000, 2, -1, 480},
    };
    for (const Case& c : cases) {
        IAACEncoderModule* out = reinterpret_cast<IAACEncoderModule*>(0x1);
        EXPECT_FALSE(IAACEncoderModule::Create(c.inRate, c.outRate, c.channels, c.bitRate, c.block, 0, out))
            << c.inRate << " " << c.outRate << " " << c.channels << " " << c.bitRate << " " << c.block;
        EXPECT_EQ(out, nullptr);
    }
}

// A thread that cannot start is a failed Start, not a silent module.
TEST(AACEncoderModule, StartReportsAThreadThatCannotRun) {
    ModuleHolder mod;
    ASSERT_TRUE(IAACEncoderModule::Create(48000, 48000, 2, 128000, 480, 0, mod.m));
    vuv::sim::ArmFault("CreateThread");
    EXPECT_EQ(mod.m->Start(), 0);
    vuv::sim::ClearFaults();
    EXPECT_EQ(mod.m->Start(), 1);
    mod.m->Stop();
}

// Waits up to 5 s of real time for a condition.
template <class F>
bool WaitFor(F done) {
    for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done();
}

// Real clock: the module's own thread runs while the caller tears it down.
TEST(AACEncoderModule, DestroyStopsTheChainBeforeItGoes) {
    FrameSink sink;
    IAACEncoderModule* m = nullptr;
    ASSERT_TRUE(IAACEncoderModule::Create(48000, 48000, 2, 128000, 480, 0, m));
    m->SetSink(&sink);
    m->Destroy();  // never started: nothing comes out
    EXPECT_EQ(sink.Count(), 0u);

    ASSERT_TRUE(IAACEncoderModule::Create(48000, 48000, 2, 128000, 480, 0, m));
    m->SetSink(&sink);
    ASSERT_EQ(m->Start(), 1);
    std::vector<int16_t> pcm = Tone(48000, 2, 480, {1000}, 8000);
    ASSERT_TRUE(WaitFor([&] {
        m->GetSink()->OnData(pcm.data(), UINT(pcm.size() * 2), nullptr, 0);
        return sink.Count() >= 3;
    }));
    m->Destroy();  // started: the thread stops before the jitter buffer and the codec go
    const size_t delivered = sink.Count();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(sink.Count(), delivered);
}

// A sink that holds the module's thread inside its first frame.
struct BlockingSink : IVoIPSink {
    std::mutex mutex;
    std::condition_variable cv;
    int calls = 0;
    bool released = false;
    void OnData(const void*, UINT, const void*, UINT) override {
        std::unique_lock<std::mutex> lock(mutex);
        if (++calls == 1) {
            cv.notify_all();
            cv.wait(lock, [&] { return released; });
        }
    }
};

// Once SetSink returns, the previous sink is never called again, so its owner
// may free it: SetSink waits for a frame in flight.
TEST(AACEncoderModule, SetSinkWaitsForTheFrameInFlight) {
    ModuleHolder mod;
    ASSERT_TRUE(IAACEncoderModule::Create(48000, 48000, 1, 64000, 480, 0, mod.m));
    BlockingSink first;
    FrameSink second;
    mod.m->SetSink(&first);
    ASSERT_EQ(mod.m->Start(), 1);
    {
        std::unique_lock<std::mutex> lock(first.mutex);
        ASSERT_TRUE(first.cv.wait_for(lock, std::chrono::seconds(5), [&] { return first.calls == 1; }));
    }
    std::atomic<bool> replaced{false};
    std::thread t([&] {
        mod.m->SetSink(&second);
        replaced = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(replaced.load());
    {
        std::lock_guard<std::mutex> lock(first.mutex);
        first.released = true;
    }
    first.cv.notify_all();
    t.join();
    const int callsWhenReplaced = [&] {
        std::lock_guard<std::mutex> lock(first.mutex);
        return first.calls;
    }();
    EXPECT_TRUE(WaitFor([&] { return second.Count() >= 2; }));
    mod.m->Stop();
    std::lock_guard<std::mutex> lock(first.mutex);
    EXPECT_EQ(first.calls, callsWhenReplaced);
}

// The push encoder takes whole frames only: a short block is not read.
TEST(AACEncoderModule, PushEncoderDropsBlocksShorterThanAFrame) {
    CAACEncoderModule enc;
    ASSERT_EQ(enc.Open(48000, 1, 64000, 0), 1);
    FrameSink sink;
    enc.SetSink(&sink);
    std::vector<int16_t> pcm = Tone(48000, 1, 1024, {1000}, 8000);
    enc.OnData(pcm.data(), 2047, nullptr, 0);
    int calls = 0;
    while (sink.Count() == 0 && calls < 10) {
        enc.OnData(pcm.data(), 2048, nullptr, 0);
        ++calls;
    }
    ASSERT_EQ(sink.Count(), 1u);
    // The short block made no encode call: the frame's time counts the whole ones.
    EXPECT_EQ(sink.frames[0].info.pts, CallTime(calls, 48000));
    EXPECT_EQ(enc.TotalBytes(), sink.Bytes());
}

}  // namespace
