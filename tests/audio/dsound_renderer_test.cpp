// The DirectSound renderer module on the virtual playback device under the
// manual clock: what it pulls from its source is what the device plays.
#include "audio/dsound_renderer_module.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "sim/control.h"
#include "sim/devices.h"

namespace sim = vuv::sim;

namespace {

// The manual clock moves the play cursor of a virtual device, and each time the cursor leaves a
// block the renderer's playback thread reads one new block from the source into it. The tests
// compare the device's record of the bytes played, both as written to the buffer and as heard
// after volume and pan. That record is shared state, cleared around each test and again inside a
// test when only the part that follows matters. The source's counters are shared with the playback
// thread and guarded by its mutex.
constexpr uint64_t kChunk = 100000;  // the device plays 10 ms at a time
constexpr UINT kBlockBytes = 1920;   // 480 stereo frames

// Hands out blocks of a counter pattern: sample n of the stream is n + 1.
class CountingSource : public IVoIPSource {
public:
    void Read(void* buffer, UINT* bytesOut, void*, UINT* infoBytesOut) override {
        std::lock_guard<std::mutex> lock(mutex_);
        auto* s = static_cast<int16_t*>(buffer);
        // The first sample is 1, so the pattern differs from silence from its start. The mask
        // keeps values within 0 to 32767, which fit int16_t; block 1 holds 1 to 960 and block 2
        // starts at 961.
        for (UINT i = 0; i < kBlockBytes / 2; ++i) s[i] = int16_t(++next_ & 0x7FFF);
        *bytesOut = kBlockBytes;
        if (infoBytesOut) *infoBytesOut = 0;
        ++reads_;
        changed_.notify_all();
    }
    bool WaitFor(int reads) {
        std::unique_lock<std::mutex> lock(mutex_);
        // reads_ counts from the source's construction, so callers pass a total, not a number of
        // new reads.
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return reads_ >= reads; });
    }
    int Reads() {
        std::lock_guard<std::mutex> lock(mutex_);
        return reads_;
    }
    // What the first `blocks` reads handed out.
    static std::vector<uint8_t> Expected(int blocks) {
        std::vector<uint8_t> bytes(size_t(blocks) * kBlockBytes);
        auto* s = reinterpret_cast<int16_t*>(bytes.data());
        // Computed from the index rather than by reading a source, so no source's counter moves.
        // Twelve blocks hold samples 1 to 11520, well before the mask wraps.
        for (size_t i = 0; i < bytes.size() / 2; ++i) s[i] = int16_t((i + 1) & 0x7FFF);
        return bytes;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int next_ = 0;
    int reads_ = 0;
};

class DSoundRenderer : public ::testing::Test {
protected:
    void SetUp() override {
        sim::UseManualClock(0);
        vuv::dsound::ClearPlayed();
    }
    void TearDown() override {
        sim::ResetDevices();
        sim::ResetKernel();
        vuv::dsound::ClearPlayed();
        EXPECT_EQ(vuv::dsound::LiveObjects(), 0);
    }
    // The fixed format gives 480 frames * 2 channels * 2 bytes = 1920, which is kBlockBytes; the
    // two must change together.
    static CDSoundRendererModule* Create(int blocks, const GUID& device = GUID{}) {
        IDSoundRendererModule* module = nullptr;
        if (!IDSoundRendererModule::Create(device, 48000, 2, 480, blocks, module)) return nullptr;
        return static_cast<CDSoundRendererModule*>(module);
    }
    // Looks up the default device by its own GUID even when the module was made with GUID{}, and
    // so relies on both naming the same device.
    static std::vector<uint8_t> Written() { return vuv::dsound::Played(sim::DefaultDSoundPlayback().guid).written; }
    static std::vector<uint8_t> Heard() { return vuv::dsound::Played(sim::DefaultDSoundPlayback().guid).heard; }
    // `chunks` chunks of playing, each followed by the refill of the block
    // the cursor left.
    static void Play(CountingSource& source, int chunks) {
        for (int k = 0; k < chunks; ++k) {
            // Taken before the clock moves. Taken after, it could already include this chunk's
            // refill, and the wait would ask for a read that never comes.
            const int reads = source.Reads();
            ASSERT_TRUE(sim::AdvanceAndSettle(kChunk, 1));
            ASSERT_TRUE(source.WaitFor(reads + 1));
        }
    }
};

TEST_F(DSoundRenderer, OpenMakesALoopingBufferOfBlocksOnTheDefaultDevice) {
    // The buffer holds between 3 and 128 blocks: 1 is raised to 3, 500 is cut to 128, and 5 stays,
    // giving 5 * 1920 = 9600 bytes.
    struct Case {
        int blocks;
        UINT bufferBytes;
    } cases[] = {{5, 9600}, {1, 3 * kBlockBytes}, {500, 128 * kBlockBytes}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.blocks);
        CDSoundRendererModule* module = Create(c.blocks);
        ASSERT_NE(module, nullptr);
        EXPECT_EQ(module->BlockBytes(), kBlockBytes);
        EXPECT_EQ(module->BufferBytes(), c.bufferBytes);
        module->Destroy();
    }
    CDSoundRendererModule* module = Create(5, sim::DefaultDSoundPlayback().guid);
    ASSERT_NE(module, nullptr);
    // No Start has been called: the renderer sets its positions during Create, one on the last
    // byte of each block.
    EXPECT_EQ(vuv::dsound::LastNotificationOffsets(), (std::vector<DWORD>{1919, 3839, 5759, 7679, 9599}));
    const vuv::dsound::PlaybackRecord record = vuv::dsound::Played(sim::DefaultDSoundPlayback().guid);
    // The record keeps a list to which the modules in the loop above have added too, so back()
    // picks the newest entry.
    EXPECT_EQ(record.cooperativeLevels.back(), DWORD(DSSCL_PRIORITY));
    // DirectSound allows SetPan only on a buffer created with DSBCAPS_CTRLPAN.
    EXPECT_EQ(record.bufferFlags.back(), 0x18180u | DSBCAPS_CTRLPAN);
    module->Destroy();
}

TEST_F(DSoundRenderer, CreateFailsWithoutADeviceOrWhenDirectSoundRefuses) {
    GUID unknown = sim::DefaultDSoundPlayback().guid;
    unknown.Data1 ^= 1;
    auto* untouched = reinterpret_cast<IDSoundRendererModule*>(0x10);
    EXPECT_EQ(IDSoundRendererModule::Create(unknown, 48000, 2, 480, 5, untouched), 0);
    EXPECT_EQ(IDSoundRendererModule::Create(GUID{}, 0, 2, 480, 5, untouched), 0);
    EXPECT_EQ(IDSoundRendererModule::Create(GUID{}, 48000, 2, -480, 5, untouched), 0);
    // Each fault stops Create at a different call, and what was made before it has to be released,
    // since the caller gets no module to destroy.
    for (const char* fault : {"DirectSoundCreate", "CreateEvent", "SetCooperativeLevel", "CreateSoundBuffer",
                              "SetNotificationPositions"}) {
        SCOPED_TRACE(fault);
        sim::ArmFault(fault);
        EXPECT_EQ(IDSoundRendererModule::Create(GUID{}, 48000, 2, 480, 5, untouched), 0);
        // Drops a fault that may still be armed, so that each pass meets its own fault only.
        sim::ClearFaults();
        EXPECT_EQ(vuv::dsound::LiveObjects(), 0);  // the sound object is released once
    }
    EXPECT_EQ(untouched, reinterpret_cast<IDSoundRendererModule*>(0x10));
}

// Every block the play cursor leaves is refilled from the source, so the
// device plays the buffer's first contents (silence) and then the source's
// blocks in order, around the buffer's end and back.
TEST_F(DSoundRenderer, PlaysWhatItPullsAWholeBufferLater) {
    CDSoundRendererModule* module = Create(5);
    ASSERT_NE(module, nullptr);
    CountingSource source;
    module->SetSource(&source);
    ASSERT_EQ(module->Start(), 1);
    EXPECT_EQ(module->Start(), 0);
    // Seventeen chunks cause seventeen reads, but only twelve of those blocks are played: the
    // first five chunks play the initial silence, and the last five blocks read are still waiting
    // in the buffer.
    Play(source, 17);
    module->Stop();
    std::vector<uint8_t> expected(5 * kBlockBytes, 0);
    const std::vector<uint8_t> pulled = CountingSource::Expected(12);
    expected.insert(expected.end(), pulled.begin(), pulled.end());
    EXPECT_EQ(Written(), expected);
    EXPECT_EQ(Heard(), expected);  // at full volume
    module->Destroy();
}

TEST_F(DSoundRenderer, WithoutASourceItPlaysSilenceAndVolumeAndPanReachTheDevice) {
    CDSoundRendererModule* module = Create(3);
    ASSERT_NE(module, nullptr);
    ASSERT_EQ(module->Start(), 1);
    // Six chunks go twice round the three-block buffer. The second round plays refilled blocks, so
    // it shows that a refill without a source is silence too.
    ASSERT_TRUE(sim::AdvanceAndSettle(6 * kChunk, 1, kChunk));
    EXPECT_EQ(Written(), std::vector<uint8_t>(6 * kBlockBytes, 0));

    module->Stop();

    CountingSource source;
    module->SetSource(&source);
    ASSERT_EQ(module->Start(), 1);  // from position 0 again
    // Volume runs from -10000 to 0. The two refused calls must leave it at the lowest value, as
    // the silence heard below shows.
    EXPECT_EQ(module->SetVolume(-10000), 1);
    EXPECT_EQ(module->SetVolume(-10001), 0);
    EXPECT_EQ(module->SetVolume(1), 0);
    // Cleared once the volume is set, so that everything recorded from here on was played at that
    // volume.
    vuv::dsound::ClearPlayed();
    Play(source, 6);
    const std::vector<uint8_t> written = Written(), heard = Heard();
    ASSERT_EQ(written.size(), 6 * kBlockBytes);
    // The second round of the buffer plays source blocks. Without this check, silence heard could
    // simply mean that silence was written.
    EXPECT_NE(written, std::vector<uint8_t>(written.size(), 0));
    EXPECT_EQ(heard, std::vector<uint8_t>(heard.size(), 0));

    // Full volume comes back first; otherwise the left channel could not match the written samples
    // below.
    EXPECT_EQ(module->SetVolume(0), 1);
    EXPECT_EQ(module->SetPan(-10000), 1);  // left only
    EXPECT_EQ(module->SetPan(10001), 0);
    vuv::dsound::ClearPlayed();
    Play(source, 3);
    const std::vector<uint8_t> played = Written(), h = Heard();
    ASSERT_EQ(h.size(), 3 * kBlockBytes);
    const auto* w = reinterpret_cast<const int16_t*>(played.data());
    const auto* s = reinterpret_cast<const int16_t*>(h.data());
    // Samples are interleaved, left at even and right at odd indexes. The right staying at 0 also
    // shows that the refused pan of 10001 changed nothing.
    for (size_t i = 0; i < h.size() / 2; i += 2) {
        EXPECT_EQ(s[i], w[i]);
        EXPECT_EQ(s[i + 1], 0);
    }
    module->Destroy();
}

TEST_F(DSoundRenderer, ALostBufferIsRestoredOnceAndASecondLossEndsThePlaybackThread) {
    CDSoundRendererModule* module = Create(4);
    ASSERT_NE(module, nullptr);
    CountingSource source;
    module->SetSource(&source);
    ASSERT_EQ(module->Start(), 1);
    Play(source, 2);
    sim::ArmFault("SoundBuffer.Lost");
    Play(source, 2);  // restored: the blocks keep coming

    // Every played block has been refilled: no fill is pending.
    const int reads = source.Reads();
    // With the restore failing as well, the thread has no way to go on and ends.
    sim::ArmFault("SoundBuffer.Lost");
    sim::ArmFault("SoundBuffer.Restore");
    // Play would not do here, as it waits for a read after each chunk and none is expected.
    ASSERT_TRUE(sim::AdvanceAndSettle(4 * kChunk, 1, kChunk));
    // A read that must not happen cannot be waited for, so a thread still alive gets some real
    // time to show itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(source.Reads(), reads);  // the thread has ended
    EXPECT_EQ(module->Start(), 0);     // still running until stopped
    module->Destroy();
}

TEST_F(DSoundRenderer, AFailedStartLeavesItStoppedAndReadyToStart) {
    CDSoundRendererModule* module = Create(4);
    ASSERT_NE(module, nullptr);
    // The first fault leaves no playback thread, the second a buffer that will not play. After
    // either one the same module has to start normally.
    for (const char* fault : {"CreateThread", "SoundBuffer.Play"}) {
        SCOPED_TRACE(fault);
        sim::ArmFault(fault);
        EXPECT_EQ(module->Start(), 0);
    }
    CountingSource source;
    module->SetSource(&source);
    ASSERT_EQ(module->Start(), 1);
    Play(source, 1);
    module->Destroy();  // while playing
}

}  // namespace
