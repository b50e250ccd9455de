/*
 * Tests CWaveMixer directly with constant ports, then runs CActiveWaveMixerModule on a simulated
 * clock and checks the blocks that reach a recording sink. The clocked tests create the mixer, set
 * the sink, start ticking and wait for the worker to park before they move time, so that no tick
 * is missed or counted early. Clock values are in 100 ns units, so n * 10000 is n milliseconds.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "VuvAudio.h"
#include "audio/active_wave_mixer_module.h"
#include "sim/control.h"

namespace {

// Copies each block, because the tests look at it after the call has returned. No lock guards the
// list, so it is read only once the mixer has settled.
struct Blocks : IVoIPSink {
    std::vector<std::vector<short>> blocks;
    void OnData(const void* data, UINT bytes, const void* info, UINT infoBytes) override {
        EXPECT_EQ(info, nullptr);
        EXPECT_EQ(infoBytes, 0u);
        const short* p = static_cast<const short*>(data);
        blocks.emplace_back(p, p + bytes / 2);
    }
};

struct Constant : CWaveMixer::CPort {
    short value;
    explicit Constant(short v) : value(v) {}
    // Fills two samples per frame, so this port suits only a stereo mixer.
    int Read(BYTE* out, int frames) override {
        short* p = reinterpret_cast<short*>(out);
        for (int i = 0; i < frames * 2; ++i) p[i] = value;
        return 1;
    }
};

TEST(WaveMixer, PortsSilenceSumAndLimits) {
    CWaveMixer mixer;
    ASSERT_EQ(mixer.Init(4, 2), 1);
    short out[8];
    // A non-zero fill proves that Read wrote the silence itself. Its result is the number of ports
    // mixed, here 0.
    memset(out, 0x11, sizeof out);
    EXPECT_EQ(mixer.Read(reinterpret_cast<BYTE*>(out), 4), 0);
    for (short v : out) EXPECT_EQ(v, 0);
    Constant a(20000), b(15000);
    EXPECT_EQ(mixer.AddPort(&a), 1);
    // Were the port entered twice, the sum of 40000 would clip to 32767 and the check for 20000
    // would fail.
    EXPECT_EQ(mixer.AddPort(&a), 1);  // already there: one entry
    EXPECT_EQ(mixer.Read(reinterpret_cast<BYTE*>(out), 4), 1);
    for (short v : out) EXPECT_EQ(v, 20000);
    EXPECT_EQ(mixer.AddPort(&b), 1);
    EXPECT_EQ(mixer.Read(reinterpret_cast<BYTE*>(out), 4), 2);
    for (short v : out) EXPECT_EQ(v, 32767);  // the sum, clipped
    memset(out, 0x22, sizeof out);
    // Five frames exceed the four given to Init, and the buffer holds only four, so Read must
    // refuse before writing.
    EXPECT_EQ(mixer.Read(reinterpret_cast<BYTE*>(out), 5), -1);
    for (short v : out) EXPECT_EQ(v, 0x2222);  // untouched
}

struct Mixer : ::testing::Test {
    Blocks sink;
    CActiveWaveMixerModule* mixer = nullptr;
    void SetUp() override { vuv::sim::UseManualClock(5000 * 10000); }
    void TearDown() override {
        // The mixer goes before the simulated kernel its ticks run on. A test that deletes it
        // early must set the pointer to null, or it would be deleted twice here.
        delete mixer;
        vuv::sim::ResetKernel();
    }
};

// One block per tick of the manual clock: 480 frames at 48 kHz is 10 ms.
TEST_F(Mixer, WithoutAPortEveryTickPushesASilentBlock) {
    ASSERT_TRUE(CreateActiveWaveMixer(48000, 2, 480, mixer));
    mixer->SetSink(&sink);
    ASSERT_EQ(mixer->StartTicking(), 1);
    ASSERT_TRUE(vuv::sim::WaitForParkedWaiters(1));
    vuv::sim::AdvanceClockMs(9);
    ASSERT_TRUE(vuv::sim::WaitForParkedWaiters(1));
    EXPECT_EQ(sink.blocks.size(), 0u);
    // 9 + 91 ms make 100 ms, which is ten ticks of 10 ms.
    ASSERT_TRUE(vuv::sim::AdvanceAndSettle(91 * 10000, 1, 10000));
    ASSERT_EQ(sink.blocks.size(), 10u);
    for (auto& b : sink.blocks) {
        ASSERT_EQ(b.size(), 960u);
        for (short v : b) ASSERT_EQ(v, 0);
    }
    // A late worker makes up the ticks it owes in one burst.
    ASSERT_TRUE(vuv::sim::AdvanceAndSettle(50 * 10000, 1));
    EXPECT_EQ(sink.blocks.size(), 15u);
    mixer->SetSink(nullptr);  // blocks go on and are dropped
    // Three more ticks pass, yet the count stays at 15 because no sink is set.
    ASSERT_TRUE(vuv::sim::AdvanceAndSettle(30 * 10000, 1));
    EXPECT_EQ(sink.blocks.size(), 15u);
}

// With one port the ticks carry exactly the jitter buffer's blocks, the
// concealment blocks included.
TEST_F(Mixer, OnePortPassesTheJitterBuffersBlocks) {
    IAudioJitterBufferModule* jb = nullptr;
    ASSERT_TRUE(IAudioJitterBufferModule::Create(441, 1, 5, jb));
    jb->SetDelay(2);
    ASSERT_TRUE(CreateActiveWaveMixer(44100, 1, 441, mixer));
    CWaveMixerItem* item = nullptr;
    ASSERT_EQ(mixer->AddInput(jb->GetSource(), &item), 1);
    ASSERT_NE(item, nullptr);
    mixer->SetSink(&sink);
    std::vector<short> a(441, 1000), b(441, 2000);
    // 441 mono samples of 2 bytes make 882. Both blocks are queued before ticking starts, so the
    // first two ticks find real data.
    jb->GetSink()->OnData(a.data(), 882, nullptr, 0);
    jb->GetSink()->OnData(b.data(), 882, nullptr, 0);
    ASSERT_EQ(mixer->StartTicking(), 1);
    ASSERT_TRUE(vuv::sim::WaitForParkedWaiters(1));
    ASSERT_TRUE(vuv::sim::AdvanceAndSettle(40 * 10000, 1, 10000));
    ASSERT_EQ(sink.blocks.size(), 4u);
    // The last value is 2000 lowered by 10 dB: 2000 x 0.316 = 632.
    const short firsts[] = {1000, 2000, 2000, 632};  // then the last block at 0 and -10 dB
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(sink.blocks[i].size(), 441u);
        EXPECT_EQ(sink.blocks[i][0], firsts[i]) << i;
        EXPECT_EQ(sink.blocks[i][440], firsts[i]) << i;
    }
    delete mixer;  // stops the ticks before the buffer goes
    mixer = nullptr;
    jb->Destroy();
}

TEST_F(Mixer, RefusesFormatsWithoutABlock) {
    struct Case {
        UINT rate;
        int channels;
        UINT block;
    } cases[] = {{0, 2, 480}, {48000, 2, 0}, {48000, 0, 480}, {48000, 3, 480}};
    for (const Case& c : cases) {
        // The bogus pointer is never followed; it shows that a failed create sets the result to
        // null rather than leaving it alone.
        CActiveWaveMixerModule* out = reinterpret_cast<CActiveWaveMixerModule*>(0x1);
        EXPECT_FALSE(CreateActiveWaveMixer(c.rate, c.channels, c.block, out));
        EXPECT_EQ(out, nullptr);
    }
    // A block longer than a second still fits the output buffer.
    ASSERT_TRUE(CreateActiveWaveMixer(8000, 1, 16000, mixer));
    mixer->SetSink(&sink);
    ASSERT_EQ(mixer->StartTicking(), 1);
    ASSERT_TRUE(vuv::sim::WaitForParkedWaiters(1));
    // 16000 frames at 8000 Hz last 2 s, so this advance reaches exactly one tick.
    ASSERT_TRUE(vuv::sim::AdvanceAndSettle(2000 * 10000, 1));
    ASSERT_EQ(sink.blocks.size(), 1u);
    EXPECT_EQ(sink.blocks[0].size(), 16000u);
}

}  // namespace
