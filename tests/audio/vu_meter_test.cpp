#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "audio/vu_meter_ex_module.h"
#include "mmtimer/mmsystem.h"
#include "sim/control.h"
#include "tests/audio/signal_util.h"

namespace {

struct Changes : CVUMeterExModule::IMeterCallback {
    std::atomic<int> count{0};
    void OnMeterChanged(ULONGLONG userValue) override {
        EXPECT_EQ(userValue, 0u);
        ++count;
    }
    void AddRef() override {}
    void Release() override {}
};

struct Meter : ::testing::Test {
    Changes changes;
    CVUMeterExModule* meter = nullptr;
    void SetUp() override { vuv::sim::UseManualClock(1000 * 10000); }
    void TearDown() override {
        delete meter;
        EXPECT_EQ(vuv::sim::ActiveTimerCount(), 0);
        vuv::sim::ResetKernel();
    }
    void Make(int channels) { ASSERT_TRUE(CreateVUMeter(channels, &changes, meter)); }
    void Feed(const std::vector<int16_t>& pcm) { meter->OnData(pcm.data(), DWORD(pcm.size() * 2), nullptr, 0); }
    // Advances one timer period and waits until the timer thread has run it.
    void Period() { ASSERT_TRUE(vuv::sim::AdvanceAndSettle(50 * 10000, 1)); }
};

TEST_F(Meter, PeaksPerChannel) {
    Make(2);
    Feed({1, -1, -1, 1});  // magnitude 1 counts as silence
    EXPECT_EQ(meter->GetLeftLevel(), 0);
    EXPECT_EQ(changes.count, 0);
    Feed({1000, -20000, -300, 5});
    EXPECT_EQ(meter->GetLeftLevel(), 1000);
    EXPECT_EQ(meter->GetRightLevel(), 20000);
    EXPECT_EQ(meter->GetOverallLevel(), 20000);
    EXPECT_EQ(changes.count, 1);
    Feed({-32768, 0});
    EXPECT_EQ(meter->GetLeftLevel(), 32767);
    EXPECT_EQ(changes.count, 2);
}

// Full and half scale tones decay by 6553 a period once the blocks stop, with
// a notification per step; then the timer stops itself.
TEST_F(Meter, ToneLevelsDecayUnderTheManualClock) {
    struct Case {
        double amplitude;
        std::vector<short> decay;
    } cases[] = {{32767, {26214, 19661, 13108, 6555, 2, 0}}, {16384, {9831, 3278, 0}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.amplitude);
        changes.count = 0;
        Make(1);
        for (int block = 0; block < 4; ++block) {  // 10 ms blocks of a 1 kHz tone
            Feed(audiotest::Tone(48000, 1, 480, {1000}, c.amplitude, block * 480));
            vuv::sim::AdvanceClockMs(10);
        }
        EXPECT_EQ(meter->GetLeftLevel(), short(c.amplitude));
        EXPECT_EQ(meter->GetRightLevel(), short(c.amplitude));  // mono: channel 0
        EXPECT_EQ(changes.count, 1);
        ASSERT_TRUE(vuv::sim::WaitForParkedWaiters(1));
        for (size_t step = 0; step < c.decay.size(); ++step) {
            Period();
            EXPECT_EQ(meter->GetLeftLevel(), c.decay[step]) << step;
            EXPECT_EQ(changes.count, int(step) + 2);
        }
        vuv::sim::AdvanceClockMs(50);
        ASSERT_TRUE(vuv::sim::WaitForActiveTimers(0));
        EXPECT_EQ(changes.count, int(c.decay.size()) + 1);
        delete meter;
        meter = nullptr;
    }
}

// While blocks keep coming the timer never fires; a quieter block decays the
// levels only once 50 ms have passed since the last change.
TEST_F(Meter, QuieterBlocksDecayOnlyAfterAPeriod) {
    Make(1);
    Feed({20000});
    ASSERT_TRUE(vuv::sim::WaitForParkedWaiters(1));
    vuv::sim::AdvanceClockMs(30);
    Feed({10});
    EXPECT_EQ(meter->GetLeftLevel(), 20000);
    EXPECT_EQ(changes.count, 1);
    ASSERT_TRUE(vuv::sim::WaitForParkedWaiters(1));
    vuv::sim::AdvanceClockMs(25);
    ASSERT_TRUE(vuv::sim::WaitForParkedWaiters(1));
    Feed({10});
    EXPECT_EQ(meter->GetLeftLevel(), 20000 - 6553);
    EXPECT_EQ(changes.count, 2);
}

TEST_F(Meter, NoTimerOutlivesTheMeter) {
    Make(2);
    Feed({30000, 30000});
    ASSERT_EQ(vuv::sim::ActiveTimerCount(), 1);
    delete meter;
    meter = nullptr;
    EXPECT_EQ(vuv::sim::ActiveTimerCount(), 0);
    vuv::sim::AdvanceClockMs(1000);
    EXPECT_EQ(changes.count, 1);
}

TEST_F(Meter, RefusesAMeterWithoutChannels) {
    CVUMeterExModule* out = reinterpret_cast<CVUMeterExModule*>(0x1);
    EXPECT_FALSE(CreateVUMeter(0, &changes, out));
    EXPECT_EQ(out, nullptr);
}

TEST(MeterReport, LinearToReportedValue) {
    struct Case {
        short linear, report;
    } cases[] = {{0, 0}, {1, 10}, {3276, 80}, {3277, 81}, {16384, 94}, {32767, 100}};
    for (const Case& c : cases) EXPECT_EQ(MeterReportValue(c.linear), c.report) << c.linear;
}

// Blocks arriving while the timer fires and stops itself never lose a timer:
// once the meter is gone no timer is left to fire into it.
TEST(MeterRealTime, TimerIdSurvivesRacingBlocks) {
    Changes changes;
    for (int round = 0; round < 2; ++round) {
        CVUMeterExModule* meter = nullptr;
        ASSERT_TRUE(CreateVUMeter(1, &changes, meter));
        std::vector<int16_t> loud(480, 30000), quiet(480, 0);
        for (int i = 0; i < 10; ++i) {
            meter->OnData((i % 4 ? quiet : loud).data(), 960, nullptr, 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(45 + (i * 7) % 15));
        }
        delete meter;
        EXPECT_EQ(vuv::sim::ActiveTimerCount(), 0);
    }
}

}  // namespace
