// The DirectSound list modules and the DirectSound capture module, driven by
// the virtual capture device under the manual clock.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "VuvIVIderar2.h"
#include "audio/dsound_capture_module.h"
#include "signal_util.h"
#include "sim/control.h"
#include "sim/devices.h"

namespace sim = vuv::sim;

namespace {

// The tests declare or take a virtual capture device, open a module on it, attach a sink and move
// the manual clock; the module's capture thread then pushes whole blocks into the sink. Test
// thread and capture thread share the sink's records, which its mutex guards. Open has to come
// before Start, and each sink is a local that must still exist when the module is destroyed. The
// list modules are tested without a clock, by declaring devices and reading the entries back.
constexpr uint64_t kChunk = 100000;  // the device moves 10 ms at a time

// OnData runs on the capture thread while the test reads, so each method takes the mutex. The
// getters return copies, which stay valid while further blocks arrive.
class RecordingSink : public IVoIPSink {
public:
    void OnData(const void* data, UINT bytes, const void* info, UINT infoBytes) override {
        std::lock_guard<std::mutex> lock(mutex_);
        sizes_.push_back(bytes);
        const auto* s = static_cast<const int16_t*>(data);
        // bytes / 2 turns bytes into 16-bit samples: a 1920-byte block adds 960 samples, or 480
        // stereo frames.
        samples_.insert(samples_.end(), s, s + bytes / 2);
        // Sticky: one block that came with info keeps this true for the life of the sink.
        withInfo_ = withInfo_ || info || infoBytes;
        changed_.notify_all();
    }
    bool WaitFor(size_t blocks) {
        std::unique_lock<std::mutex> lock(mutex_);
        // The count runs over the sink's whole life, so callers pass the total expected so far,
        // and 0 returns at once. The ten seconds are real time, not manual clock, and only bound a
        // failing test.
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return sizes_.size() >= blocks; });
    }
    std::vector<UINT> Sizes() {
        std::lock_guard<std::mutex> lock(mutex_);
        return sizes_;
    }
    std::vector<int16_t> Samples() {
        std::lock_guard<std::mutex> lock(mutex_);
        return samples_;
    }
    bool WithInfo() {
        std::lock_guard<std::mutex> lock(mutex_);
        return withInfo_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<UINT> sizes_;
    std::vector<int16_t> samples_;
    bool withInfo_ = false;
};

class DSoundModules : public ::testing::Test {
protected:
    void SetUp() override { sim::UseManualClock(0); }
    void TearDown() override {
        sim::ResetDevices();
        sim::ResetKernel();
        // Counted after each test, so an object kept past Destroy is reported by the test that
        // leaked it.
        EXPECT_EQ(vuv::dsound::LiveObjects(), 0);
    }
    // Returns null when Create refuses, which lets the caller assert. The cast relies on Create
    // making this concrete class.
    static CDSoundCaptureModule* CreateCapture(const GUID& device = sim::DefaultDSoundCapture().guid) {
        IDSoundCaptureModule* module = nullptr;
        if (!IDSoundCaptureModule::Create(device, module)) return nullptr;
        return static_cast<CDSoundCaptureModule*>(module);
    }
    // One chunk of the device's clock, then until `blocks` reached the sink.
    static void Step(RecordingSink& sink, size_t blocks) {
        // The clock moves first and the sink is awaited second, because delivery happens on
        // another thread. A failed ASSERT here leaves only this helper, not the calling test.
        ASSERT_TRUE(sim::AdvanceAndSettle(kChunk, 1));
        ASSERT_TRUE(sink.WaitFor(blocks));
    }
};

TEST_F(DSoundModules, ListModulesListTheirFlowsDevices) {
    sim::DSoundDevice primary;
    primary.primary = true;
    primary.description = u"Primary Sound Capture Driver";
    primary.dataFlow = sim::kDataFlowCapture;
    // Starts from an empty set, so the counts below depend only on the three declarations: two
    // capture devices and one playback device.
    sim::ClearDSoundDevices();
    sim::DeclareDSoundDevice(primary);
    sim::DeclareDSoundDevice(sim::DefaultDSoundCapture());
    sim::DeclareDSoundDevice(sim::DefaultDSoundPlayback());

    IDSoundCaptureEnumModule* capture = nullptr;
    ASSERT_EQ(IDSoundCaptureEnumModule::Create(capture), 1);
    ASSERT_EQ(capture->GetCount(), 2);
    // The primary device was declared without a GUID, wave id or interface path; the list reports
    // these as a zero GUID, -1 and null.
    EXPECT_EQ(*capture->GetGuid(0), GUID{});
    EXPECT_EQ(std::u16string(capture->GetDescription(0)), u"Primary Sound Capture Driver");
    EXPECT_EQ(capture->GetWaveDeviceId(0), -1);
    EXPECT_EQ(capture->GetInterfacePath(0), nullptr);
    const sim::DSoundDevice device = sim::DefaultDSoundCapture();
    EXPECT_EQ(*capture->GetGuid(1), device.guid);
    EXPECT_EQ(std::u16string(capture->GetDescription(1)), *device.description);
    EXPECT_EQ(capture->GetWaveDeviceId(1), int(device.waveDeviceId));
    EXPECT_EQ(std::u16string(capture->GetInterfacePath(1)), *device.interfacePath);
    // One index below and one past the two entries. For the wave id, -1 is also what the primary
    // entry gives, so that value alone does not tell a bad index from a device without an id.
    for (int index : {-1, 2}) {
        EXPECT_EQ(capture->GetGuid(index), nullptr);
        EXPECT_EQ(capture->GetDescription(index), nullptr);
        EXPECT_EQ(capture->GetWaveDeviceId(index), -1);
        EXPECT_EQ(capture->GetInterfacePath(index), nullptr);
    }
    capture->Destroy();

    IDSoundRendererEnumModule* renderer = nullptr;
    ASSERT_EQ(IDSoundRendererEnumModule::Create(renderer), 1);
    ASSERT_EQ(renderer->GetCount(), 1);
    EXPECT_EQ(std::u16string(renderer->GetDescription(0)), *sim::DefaultDSoundPlayback().description);
    EXPECT_EQ(renderer->GetWaveDeviceId(1), -1);
    renderer->Destroy();
}

TEST_F(DSoundModules, ListModulesFailWithoutDevices) {
    sim::ClearDSoundDevices();
    // A made-up pointer that is compared but never dereferenced: a failed Create must leave the
    // caller's variable as it was.
    auto* untouchedCapture = reinterpret_cast<IDSoundCaptureEnumModule*>(0x10);
    EXPECT_EQ(IDSoundCaptureEnumModule::Create(untouchedCapture), 0);
    EXPECT_EQ(untouchedCapture, reinterpret_cast<IDSoundCaptureEnumModule*>(0x10));
    sim::DeclareDSoundDevice(sim::DefaultDSoundCapture());  // a capture device only
    auto* untouchedRenderer = reinterpret_cast<IDSoundRendererEnumModule*>(0x20);
    EXPECT_EQ(IDSoundRendererEnumModule::Create(untouchedRenderer), 0);
    EXPECT_EQ(untouchedRenderer, reinterpret_cast<IDSoundRendererEnumModule*>(0x20));
}

TEST_F(DSoundModules, CaptureModuleNeedsAKnownDevice) {
    GUID unknown = sim::DefaultDSoundCapture().guid;
    unknown.Data1 ^= 1;
    auto* untouched = reinterpret_cast<IDSoundCaptureModule*>(0x10);
    EXPECT_EQ(IDSoundCaptureModule::Create(unknown, untouched), 0);
    // The device is known this time, so the refusal comes from the armed call. Nothing clears the
    // fault, yet the next Create has to succeed: a fault is spent by the call it fails.
    sim::ArmFault("DirectSoundCaptureCreate");
    EXPECT_EQ(IDSoundCaptureModule::Create(sim::DefaultDSoundCapture().guid, untouched), 0);
    EXPECT_EQ(untouched, reinterpret_cast<IDSoundCaptureModule*>(0x10));
    CDSoundCaptureModule* byDefault = CreateCapture(GUID{});  // the default device
    ASSERT_NE(byDefault, nullptr);
    byDefault->Destroy();
}

TEST_F(DSoundModules, OpenSetsTheBlockLayout) {
    // Block bytes are samples * channels * 2, so 1024 stereo frames make 4096. The block count is
    // held between 8 and 64: 4 becomes 8 and 100 becomes 64. The duration rounds down: 1024 * 1000
    // / 44100 is 23.2, so 23.
    struct Case {
        UINT rate, channels, samples;
        int blocks;
        int result;
        UINT blockBytes, blockCount, blockMs;
    } cases[] = {
        {48000, 2, 480, 10, 1, 1920, 10, 10},
        {48000, 2, 480, 4, 1, 1920, 8, 10},
        {48000, 2, 480, 100, 1, 1920, 64, 10},
        {16000, 1, 160, 8, 1, 320, 8, 10},
        {44100, 2, 1024, 8, 1, 4096, 8, 23},
        {0, 2, 480, 10, 0, 0, 0, 0},
        {48000, 0, 480, 10, 0, 0, 0, 0},
        {48000, 2, 0, 10, 0, 0, 0, 0},
        {48000, 2, 0x40000000, 10, 0, 0, 0, 0},  // a buffer beyond what DirectSound holds
    };
    // One module serves all cases, so each successful Open must replace the layout before it, and
    // a refused one must not prevent the next.
    CDSoundCaptureModule* module = CreateCapture();
    ASSERT_NE(module, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz x" << c.channels << ", " << c.samples << " x " << c.blocks);
        ASSERT_EQ(module->Open(c.rate, c.channels, c.samples, c.blocks), c.result);
        // The zeros in the refused rows are filler; the layout after a failed Open is not checked.
        if (!c.result) continue;
        EXPECT_EQ(module->BlockBytes(), c.blockBytes);
        EXPECT_EQ(module->BlockCount(), c.blockCount);
        EXPECT_EQ(module->BufferBytes(), c.blockBytes * c.blockCount);
        EXPECT_EQ(module->BlockMs(), c.blockMs);
        const WAVEFORMATEX& f = module->Format();
        EXPECT_EQ(f.wFormatTag, WAVE_FORMAT_PCM);
        EXPECT_EQ(f.nBlockAlign, 2 * c.channels);
        EXPECT_EQ(f.nAvgBytesPerSec, 2 * c.channels * c.rate);
    }
    ASSERT_EQ(module->Open(48000, 2, 480, 8), 1);
    ASSERT_EQ(module->Start(), 1);
    std::vector<DWORD> offsets;
    for (DWORD i = 1; i <= 8; ++i) offsets.push_back(1920 * i - 1);
    // Read after Start, which sets the positions. Each lies on the last byte of its block, the
    // eighth on the last byte of the 15360-byte buffer.
    EXPECT_EQ(vuv::dsound::LastNotificationOffsets(), offsets);  // 1919, 3839, ... 15359
    module->Destroy();  // while capturing
}

// Whole blocks of the device's tone reach the sink as the device fills the
// buffer, around its end and back; the module counts the bytes from Start.
TEST_F(DSoundModules, CaptureDeliversTheToneInWholeBlocks) {
    struct Case {
        UINT rate, channels, samples;
        // The runs pass the buffer's end several times: 100 blocks through 8, 25 through 10, and
        // 30 through 8. In the last, 64 chunks of 480 frames are 30720 frames, exactly 30 blocks
        // of 1024.
        int blocks, chunks;
    } cases[] = {{48000, 2, 480, 8, 100}, {16000, 1, 160, 10, 25}, {48000, 2, 1024, 8, 64}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz x" << c.channels << ", " << c.samples);
        CDSoundCaptureModule* module = CreateCapture();
        ASSERT_NE(module, nullptr);
        RecordingSink sink;
        module->SetSink(&sink);
        ASSERT_EQ(module->Open(c.rate, c.channels, c.samples, c.blocks), 1);
        ASSERT_EQ(module->Start(), 1);
        const UINT chunkFrames = c.rate / 100;
        // Chunks and blocks need not line up, so the expected count is all frames so far divided
        // by the block size, rounded down. With 1024-frame blocks, two chunks (960 frames) give
        // none and the third (1440) gives the first.
        for (int k = 1; k <= c.chunks; ++k) Step(sink, size_t(k) * chunkFrames / c.samples);
        const size_t blocks = size_t(c.chunks) * chunkFrames / c.samples;
        EXPECT_EQ(sink.Sizes(), std::vector<UINT>(blocks, module->BlockBytes()));
        EXPECT_FALSE(sink.WithInfo());
        // Comparing the whole stream shows a block that was lost, repeated or read from the wrong
        // offset, which the sizes alone would not.
        EXPECT_EQ(sink.Samples(), audiotest::Tone(int(c.rate), int(c.channels), int(blocks * c.samples), {440.0}, 16384.0));
        UINT total = 0;
        EXPECT_EQ(module->GetTotalBytes(&total), 1);
        EXPECT_EQ(total, blocks * module->BlockBytes());
        EXPECT_EQ(module->GetTotalBytes(nullptr), 1);
        // Made before Stop, because Stop writes the line looked for. Its frame count is in blocks,
        // and its tick runs from Start: the second case expects 250 although the first has already
        // moved the clock by 1000 ms.
        sim::DebugCapture debug;
        module->Stop();
        EXPECT_TRUE(debug.Contains("DSoundCapture Captured Frame Count = " + std::to_string(blocks) + ", dwTick = " +
                                   std::to_string(c.chunks * 10) + "\n"))
            << debug.Text();
        module->Destroy();
    }
}

TEST_F(DSoundModules, CaptureStartsAgainAfterAStopAndCountsFromZero) {
    CDSoundCaptureModule* module = CreateCapture();
    ASSERT_NE(module, nullptr);
    RecordingSink sink;
    EXPECT_EQ(module->Start(), 0);  // no format
    ASSERT_EQ(module->Open(48000, 2, 480, 10), 1);
    ASSERT_EQ(module->Start(), 1);
    EXPECT_EQ(module->Start(), 0);  // running
    ASSERT_TRUE(sim::AdvanceAndSettle(3 * kChunk, 1, kChunk));
    module->Stop();
    // Starts at 1 so that the zero below must have been written by the call.
    UINT total = 1;
    module->GetTotalBytes(&total);
    EXPECT_EQ(total, 0u);  // nothing pushed without a sink
    module->SetSink(&sink);
    ASSERT_EQ(module->Start(), 1);
    Step(sink, 1);
    module->Stop();
    // A repeated Stop is harmless, and the total stays readable afterwards.
    module->Stop();
    module->GetTotalBytes(&total);
    EXPECT_EQ(total, 1920u);
    ASSERT_EQ(module->Start(), 1);
    module->GetTotalBytes(&total);
    EXPECT_EQ(total, 0u);
    // The sink keeps its count across restarts, so this waits for the earlier block plus one new
    // one, while the module's own total covers just the new one.
    Step(sink, 2);
    module->GetTotalBytes(&total);
    EXPECT_EQ(total, 1920u);
    // Called while running: if Open did not stop the capture, the Start after it would return 0.
    ASSERT_EQ(module->Open(16000, 1, 160, 8), 1);  // a new format stops the capture
    ASSERT_EQ(module->Start(), 1);
    Step(sink, 3);
    EXPECT_EQ(sink.Sizes(), (std::vector<UINT>{1920, 1920, 320}));
    module->Destroy();
}

TEST_F(DSoundModules, AFailedStartReleasesWhatItMadeAndDoesNotHang) {
    sim::DSoundDevice monoOnly = sim::DefaultDSoundCapture();
    monoOnly.formats = {sim::AudioFormat{16000, 1, 16, false}};
    sim::ClearDSoundDevices();
    sim::DeclareDSoundDevice(monoOnly);
    CDSoundCaptureModule* module = CreateCapture();
    ASSERT_NE(module, nullptr);
    // Open accepts the layout without asking the device; the format is refused only at Start.
    ASSERT_EQ(module->Open(48000, 2, 480, 8), 1);
    EXPECT_EQ(module->Start(), 0);  // a format the device refuses
    ASSERT_EQ(module->Open(16000, 1, 160, 8), 1);
    // Taken while the module exists but is stopped, so that what it holds for its lifetime is not
    // mistaken for a leak.
    const int alive = vuv::dsound::LiveObjects();
    // Each fault breaks Start at a different call. Whatever was made before that call must be gone
    // again, and the module must still be startable.
    for (const char* fault : {"CreateCaptureBuffer", "SetNotificationPositions", "CreateThread", "CaptureBuffer.Start"}) {
        SCOPED_TRACE(fault);
        sim::ArmFault(fault);
        EXPECT_EQ(module->Start(), 0);
        EXPECT_EQ(vuv::dsound::LiveObjects(), alive);
    }
    RecordingSink sink;
    module->SetSink(&sink);
    ASSERT_EQ(module->Start(), 1);
    Step(sink, 1);
    module->Destroy();
}

TEST_F(DSoundModules, APositionThatCannotBeReadEndsTheCaptureThread) {
    CDSoundCaptureModule* module = CreateCapture();
    ASSERT_NE(module, nullptr);
    RecordingSink sink;
    module->SetSink(&sink);
    ASSERT_EQ(module->Open(48000, 2, 480, 8), 1);
    ASSERT_EQ(module->Start(), 1);
    Step(sink, 1);
    // Armed after one good block, so the thread is known to have worked before a position read
    // fails.
    sim::ArmFault("CaptureBuffer.GetCurrentPosition");
    ASSERT_TRUE(sim::AdvanceAndSettle(5 * kChunk, 1, kChunk));
    // Five more chunks would have brought five more blocks; the count stays at one.
    EXPECT_EQ(sink.Sizes().size(), 1u);
    // The end of the thread does not clear the running state; only Stop does, after which Start
    // works again.
    EXPECT_EQ(module->Start(), 0);  // still running until stopped
    module->Stop();
    EXPECT_EQ(module->Start(), 1);
    module->Destroy();
}

}  // namespace
