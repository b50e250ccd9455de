#include <gtest/gtest.h>

#include <cstring>

#include "VuvAudio.h"
#include "audio/jitter_buffer.h"

namespace {

const int kSamples = 4;              // per frame, mono: 8-byte frames
const UINT kFrameBytes = kSamples * 2;

struct JitterModule : ::testing::Test {
    IAudioJitterBufferModule* jb = nullptr;
    void Make(int capacity) { ASSERT_TRUE(IAudioJitterBufferModule::Create(kSamples, 1, capacity, jb)); }
    void TearDown() override {
        if (jb) jb->Destroy();
    }
    void Push(UINT seq, short value, UINT bytes = kFrameBytes) {
        short frame[8];
        for (short& s : frame) s = value;
        jb->GetSink()->OnData(frame, bytes, &seq, sizeof seq);
    }
    void PushNumbered(short value) {
        short frame[kSamples] = {value, value, value, value};
        jb->GetSink()->OnData(frame, kFrameBytes, nullptr, 0);
    }
    // One pulled block: its first sample (all samples of a test frame agree).
    short Pull() {
        short block[kSamples + 4];
        for (short& s : block) s = 0x5555;  // guards after the block
        UINT bytes = 0, infoBytes = 99;
        jb->GetSource()->Read(block, &bytes, nullptr, &infoBytes);
        EXPECT_EQ(bytes, kFrameBytes);
        EXPECT_EQ(infoBytes, 0u);
        for (int i = 1; i < kSamples; ++i) EXPECT_EQ(block[i], block[0]);
        for (int i = kSamples; i < kSamples + 4; ++i) EXPECT_EQ(block[i], 0x5555) << "written past the block";
        return block[0];
    }
};

TEST_F(JitterModule, PreRollDeliversInSequenceOrder) {
    Make(5);
    EXPECT_EQ(Pull(), 0);  // nothing yet: silence
    ASSERT_EQ(jb->SetDelay(5), 1);
    for (UINT s = 0; s < 4; ++s) Push(s, short(100 + s));
    EXPECT_EQ(Pull(), 0);  // four of five placed: still pre-rolling
    Push(4, 104);
    EXPECT_EQ(jb->GetBufferedCount(), 5);
    for (short v = 100; v < 105; ++v) EXPECT_EQ(Pull(), v);
    EXPECT_EQ(jb->GetBufferedCount(), 0);

    // Frames 2 and 1 swapped on the way come out in order.
    jb->Reset();
    jb->SetDelay(4);
    for (UINT s : {0u, 2u, 1u, 3u}) Push(s, short(200 + s));
    for (short v = 200; v < 204; ++v) EXPECT_EQ(Pull(), v);

    // Without info the frames are numbered in arrival order, from 0.
    jb->Reset();
    jb->SetDelay(2);
    PushNumbered(7);
    PushNumbered(8);
    EXPECT_EQ(Pull(), 7);
    EXPECT_EQ(Pull(), 8);
}

TEST_F(JitterModule, DefaultAndClampedDelays) {
    // Capacity 5 pre-rolls 2 frames by default.
    Make(5);
    Push(0, 1);
    EXPECT_EQ(Pull(), 0);
    Push(1, 2);
    EXPECT_EQ(Pull(), 1);
    jb->Destroy();
    jb = nullptr;

    // SetDelayRange(10, 0, 100) on capacity 5: minimum 1, maximum and target 5.
    Make(5);
    ASSERT_EQ(jb->SetDelayRange(10, 0, 100), 1);
    for (UINT s = 0; s < 4; ++s) Push(s, short(10 + s));
    EXPECT_EQ(Pull(), 0);
    Push(4, 14);
    EXPECT_EQ(Pull(), 10);
}

TEST_F(JitterModule, AGapIsConcealedWithFadingRepeatsThenSilence) {
    Make(10);
    jb->SetDelay(1);
    Push(0, 10000);
    Push(7, 20000);  // 1..6 never arrive
    EXPECT_EQ(Pull(), 10000);
    for (short expected : {10000, 3162, 1000, 316, 100, 0}) EXPECT_EQ(Pull(), expected);
    EXPECT_EQ(Pull(), 20000);  // a delivered frame restarts the count
    EXPECT_EQ(Pull(), 20000);  // empty now: the last frame at full level again
    EXPECT_EQ(Pull(), 6324);
    jb->Reset();               // forgets the last frame
    EXPECT_EQ(Pull(), 0);
}

TEST_F(JitterModule, AFrameTooFarAheadEvictsExactlyTheOldest) {
    Make(5);
    jb->SetDelay(5);
    for (UINT s = 0; s < 5; ++s) Push(s, short(s + 1));
    Push(5, 6);
    EXPECT_EQ(jb->GetBufferedCount(), 5);
    for (short v = 2; v <= 6; ++v) EXPECT_EQ(Pull(), v);
    // A frame before the oldest slot is dropped.
    Push(10, 11);
    Push(9, 10);
    jb->SetDelay(1);
    EXPECT_EQ(Pull(), 11);
}

TEST_F(JitterModule, BlocksNeverRunPastTheConsumersBuffer) {
    Make(5);
    jb->SetDelay(1);
    Push(0, 77, kFrameBytes + 4);  // a slot holds 4 bytes more than a block
    EXPECT_EQ(Pull(), 77);          // Pull checks the guards after the block
    // A short frame is completed with zeros, not with a stale tail.
    short half[2] = {55, 55};
    UINT seq = 1;
    jb->GetSink()->OnData(half, 4, &seq, 4);
    short block[kSamples] = {9, 9, 9, 9};
    UINT bytes = 0;
    jb->GetSource()->Read(block, &bytes, nullptr, nullptr);
    EXPECT_EQ(bytes, kFrameBytes);
    EXPECT_EQ(block[0], 55);
    EXPECT_EQ(block[1], 55);
    EXPECT_EQ(block[2], 0);
    EXPECT_EQ(block[3], 0);
    // Longer than a slot: dropped.
    Push(2, 99, kFrameBytes + 6);
    EXPECT_EQ(jb->GetBufferedCount(), 0);
}

TEST(JitterModuleCreate, RefusesSizesTheRingCannotHold) {
    IAudioJitterBufferModule* untouched = reinterpret_cast<IAudioJitterBufferModule*>(0x1234);
    struct Case {
        int samples, channels, capacity;
    } cases[] = {{480, 2, 0}, {480, 2, -1}, {0, 2, 5}, {480, 0, 5}, {-480, 2, 5}, {0x40000000, 2, 5}};
    for (const Case& c : cases) {
        IAudioJitterBufferModule* out = untouched;
        EXPECT_FALSE(IAudioJitterBufferModule::Create(c.samples, c.channels, c.capacity, out))
            << c.samples << " " << c.channels << " " << c.capacity;
        EXPECT_EQ(out, untouched);
    }
}

// The adaptive depth, seen on the ring itself.
TEST(JitterBuffer, DepthFollowsBurstsAndRelaxesWhenCalm) {
    CJitterBuffer b;
    ASSERT_EQ(b.Init(8, 10), 1);
    EXPECT_EQ(b.Target(), 5);
    EXPECT_EQ(b.MinDepth(), 1);
    EXPECT_EQ(b.MaxDepth(), 8);
    BYTE frame[8] = {}, out[8];
    UINT seq = 0;
    // Bursts of 9 puts then 9 pulls: the sequence advance between two
    // switches (9 - 2) becomes the depth.
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 9; ++i) b.Put(frame, 8, seq++);
        for (int i = 0; i < 9; ++i) b.Get(out, 8, nullptr);
    }
    EXPECT_EQ(b.Target(), 7);
    // Strict alternation: every 51 calm switches lower it by a third of its
    // distance to the recent peak (1), at least by one.
    for (int i = 0; i < 60; ++i) {
        b.Put(frame, 8, seq++);
        b.Get(out, 8, nullptr);
    }
    EXPECT_EQ(b.Target(), 4);
    // A burst larger than the maximum depth is capped.
    for (int i = 0; i < 10; ++i) b.Put(frame, 8, seq++);
    b.Get(out, 8, nullptr);
    EXPECT_EQ(b.Target(), 8);
}

}  // namespace
