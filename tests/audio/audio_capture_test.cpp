// Exclusive WASAPI capture: opening by path, format negotiation, and packets
// stamped on the device clock under the manual clock.
#include "audio/audio_capture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "VuvIVIderar2.h"
#include "audio/audio_device_list.h"
#include "signal_util.h"
#include "sim/control.h"
#include "sim/devices.h"

namespace sim = vuv::sim;

namespace {

// Times here count units of 100 ns, so 50000000 is 5 s. A stamp or clock reading becomes time
// since the library started by subtracting this value.
constexpr uint64_t kStart = 50000000;  // the manual clock at the library's start (5 s)
constexpr uint64_t kPeriod = 100000;   // 10 ms

struct Packet {
    std::vector<BYTE> data;
    LONGLONG time;
};

// Stands between the capture thread and the test: the callback stores each packet under the mutex,
// and the test waits for a count and reads copies. One condition variable serves both directions,
// a new packet for the test and a released hold for the callback, so every signal is notify_all.
class RecordingCapture : public CAudioCapture {
public:
    void OnCapturedData(const BYTE* data, UINT32 bytes, LONGLONG time) override {
        std::unique_lock<std::mutex> lock(mutex_);
        // The bytes are copied, so a packet stays readable after the callback returns. It is
        // stored before the hold is tested, which lets WaitFor return while the callback is still
        // parked on the line below.
        packets_.push_back({std::vector<BYTE>(data, data + bytes), time});
        changed_.notify_all();
        // Waiting gives up the mutex, so WaitFor, Packets and Hold(false) can still run while the
        // capture thread is held here.
        changed_.wait(lock, [this] { return !hold_; });
    }
    bool WaitFor(size_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        // The limit is 10 s of real time, not of the manual clock, so a packet that never comes
        // fails the test instead of hanging it. More packets than asked for also satisfy the wait.
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return packets_.size() >= count; });
    }
    std::vector<Packet> Packets() {
        std::lock_guard<std::mutex> lock(mutex_);
        return packets_;
    }
    // While held, the capture thread stays inside its callback.
    void Hold(bool hold) {
        std::lock_guard<std::mutex> lock(mutex_);
        hold_ = hold;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Packet> packets_;
    bool hold_ = false;
};

class WasapiCapture : public ::testing::Test {
protected:
    void SetUp() override { sim::ClearEndpoints(); }
    // Runs after the test body's local captures are destroyed. The library is shut down before the
    // simulated devices and kernel are reset, and the final count then catches any audio client a
    // test left alive.
    void TearDown() override {
        QVS_Uninitialize();
        sim::ResetDevices();
        sim::ResetKernel();
        EXPECT_EQ(vuv::coreaudio::LiveAudioClients(), 0);
    }
    // Declares the endpoints, then starts the library on the manual clock.
    void Start(std::vector<sim::AudioEndpoint> endpoints) {
        // Endpoints and clock must be in place before QVS_Initialize, since the tests expect
        // stamps to count from kStart.
        for (const auto& e : endpoints) sim::DeclareEndpoint(e);
        sim::UseManualClock(kStart);
        ASSERT_EQ(QVS_Initialize(), 1);
    }
    static sim::AudioEndpoint Endpoint(const std::u16string& path) {
        sim::AudioEndpoint e = sim::DefaultEndpoint();
        // The id differs from the path, so a lookup that compared ids would not pass for one that
        // compares paths.
        e.id = u"id-" + path;
        e.path = path;
        return e;
    }
    // One device period: the endpoint's clock moves and is parked again.
    static void Step(uint64_t delta = kPeriod) { ASSERT_TRUE(sim::AdvanceAndSettle(delta, 1)); }
};

TEST_F(WasapiCapture, OpensByPathIgnoringTheCaseOfAsciiLettersOnly) {
    Start({Endpoint(u"\\\\?\\SWD#MMDEVAPI#Mic\u00e9"), Endpoint(u"second")});
    // Besides letter case, the table pins whole-string matching: a path that is only the beginning
    // of a declared one, and an empty path, open nothing.
    struct Case {
        const char16_t* path;
        int opens;
    } cases[] = {
        {u"\\\\?\\swd#mmdevapi#MIC\u00e9", 1},  // ASCII letters in another case
        {u"\\\\?\\SWD#MMDEVAPI#Mic\u00c9", 0},  // a non-ASCII letter in another case
        {u"\\\\?\\SWD#MMDEVAPI#Mi", 0},
        {u"", 0},
    };
    for (const Case& c : cases) {
        RecordingCapture capture;
        EXPECT_EQ(capture.Open(c.path), c.opens) << std::string(c.path, c.path + std::char_traits<char16_t>::length(c.path));
    }

    RecordingCapture capture;
    ASSERT_EQ(capture.Open(u"SECOND"), 1);
    EXPECT_EQ(capture.Open(u"\\\\?\\SWD#MMDEVAPI#Mic\u00e9"), 0);  // one endpoint per object
    ASSERT_EQ(capture.SetFormat(48000, 16, 2), 1);                 // the first endpoint stays open
    // The refused second Open must neither replace the first client nor leave another one behind.
    EXPECT_EQ(vuv::coreaudio::LiveAudioClients(), 1);
}

TEST_F(WasapiCapture, AnEndpointWithoutPathOrWhoseClientCannotBeActivatedIsNotOpened) {
    sim::AudioEndpoint noPath = Endpoint(u"x");
    // The path becomes absent rather than empty, so the empty string opened below must not be
    // taken as matching it.
    noPath.path.reset();
    Start({noPath, Endpoint(u"mic")});
    RecordingCapture capture;
    EXPECT_EQ(capture.Open(u""), 0);
    // The armed fault hits one activation only: the second Open succeeds without ClearFaults.
    sim::ArmFault("IMMDevice.Activate");
    EXPECT_EQ(capture.Open(u"mic"), 0);
    EXPECT_EQ(capture.Open(u"mic"), 1);  // nothing of the failed open is held
}

TEST_F(WasapiCapture, NegotiatesSixteenBitPcmAtTheRequestedRateOrFails) {
    sim::AudioEndpoint floatOnly = Endpoint(u"float");
    floatOnly.exclusiveFormats = {sim::AudioFormat{48000, 2, 32, true}};  // its float mix format only
    Start({Endpoint(u"mic"), floatOnly});
    struct Case {
        const char16_t* path;
        UINT32 rate, channels;
        const char* fault;
        int result;
    } cases[] = {
        {u"mic", 48000, 2, nullptr, 1},
        {u"mic", 44100, 2, nullptr, 1},
        {u"mic", 48000, 1, nullptr, 1},
        {u"mic", 96000, 2, nullptr, 0},
        {u"mic", 0, 2, nullptr, 0},
        {u"mic", 48000, 2, "AudioClient.IsFormatSupported", 0},  // an error is no acceptance
        {u"mic", 48000, 2, "AudioClient.GetMixFormat", 0},
        {u"float", 48000, 2, nullptr, 0},  // float would be taken for PCM downstream
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz x" << c.channels << " " << (c.fault ? c.fault : ""));
        RecordingCapture capture;
        ASSERT_EQ(capture.Open(c.path), 1);
        // Armed after Open, so the fault falls on the negotiation in SetFormat and not on opening.
        if (c.fault) sim::ArmFault(c.fault);
        EXPECT_EQ(capture.SetFormat(c.rate, 16, c.channels), c.result);
        sim::ClearFaults();
        if (c.result) {
            // SubFormat and Samples exist only in the extensible layout, which is why the format
            // tag is checked first.
            const auto* x = reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(capture.Format());
            EXPECT_EQ(x->Format.wFormatTag, WAVE_FORMAT_EXTENSIBLE);
            EXPECT_EQ(x->SubFormat, KSDATAFORMAT_SUBTYPE_PCM);
            EXPECT_EQ(x->Samples.wValidBitsPerSample, 16);
            EXPECT_EQ(x->Format.nSamplesPerSec, c.rate);
            EXPECT_EQ(x->Format.nChannels, c.channels);
            // A 16-bit sample takes 2 bytes: stereo gives 4 bytes per frame and, at 48000 Hz,
            // 192000 bytes per second.
            EXPECT_EQ(x->Format.nBlockAlign, 2 * c.channels);
            EXPECT_EQ(x->Format.nAvgBytesPerSec, 2 * c.channels * c.rate);
        }
    }
    RecordingCapture unopened;
    EXPECT_EQ(unopened.SetFormat(48000, 16, 2), 0);
}

// Packets arrive once per period with the packet's frames, stamped from the
// library time origin and then by the device clock; the tone arrives intact.
TEST_F(WasapiCapture, PacketsCarryTheToneStampedOnTheDeviceClock) {
    sim::AudioEndpoint forced = Endpoint(u"forced");
    // 512 frames at 48000 Hz last about 10.67 ms, so this endpoint's packets do not line up with
    // the 10 ms period.
    forced.packetFrames = 512;
    Start({Endpoint(u"mic"), forced});
    struct Case {
        const char16_t* path;
        UINT32 rate, channels, frames;
    } cases[] = {{u"mic", 48000, 2, 480}, {u"mic", 44100, 2, 441}, {u"mic", 48000, 1, 480}, {u"forced", 48000, 2, 512}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz x" << c.channels << ", " << c.frames << " frames");
        RecordingCapture capture;
        ASSERT_EQ(capture.Open(c.path), 1);
        ASSERT_EQ(capture.SetFormat(c.rate, 16, c.channels), 1);
        // Moving 100 ms between library start and capture start separates the two origins; stamps
        // counted from StartCapture would fail below.
        sim::AdvanceClock(10 * kPeriod);  // stamps count from the library start
        ASSERT_EQ(capture.StartCapture(), 1);
        // Steps a little longer than a packet: one packet each.
        const int count = 6;
        uint64_t firstArrival = 0;
        for (int k = 1; k <= count; ++k) {
            // A step is 11 ms, so six steps make 66 ms. That covers six packets of 512 frames (64
            // ms) but not a seventh 10 ms packet (70 ms), hence exactly six for every case.
            Step(11 * 10000);
            ASSERT_TRUE(capture.WaitFor(size_t(k)));
            if (k == 1) firstArrival = sim::ClockNow();
        }
        capture.StopCapture();
        const std::vector<Packet> packets = capture.Packets();
        ASSERT_EQ(packets.size(), size_t(count));
        // Offset of packet k in 100 ns units, computed from the total frame count so that rounding
        // does not add up. With 512 frames at 48000 Hz, k = 1 gives 106666 and k = 3 gives 320000,
        // not 3 x 106666 = 319998.
        const auto qpc = [&](int k) { return int64_t(uint64_t(k) * c.frames * 10000000 / c.rate); };
        const LONGLONG first = LONGLONG(firstArrival - kStart);  // read when the first packet came
        std::vector<int16_t> all;
        for (int k = 0; k < count; ++k) {
            ASSERT_EQ(packets[k].data.size(), size_t(c.frames) * 2 * c.channels);
            EXPECT_EQ(packets[k].time, first + qpc(k)) << k;
            const auto* s = reinterpret_cast<const int16_t*>(packets[k].data.data());
            all.insert(all.end(), s, s + packets[k].data.size() / 2);
        }
        // The joined packets are compared with one continuous tone, so a frame lost, repeated or
        // swapped at a packet boundary shows up.
        EXPECT_EQ(all, audiotest::Tone(int(c.rate), int(c.channels), count * int(c.frames), {440.0}, 16384.0));
    }
}

TEST_F(WasapiCapture, StampsStayExactLongAfterTheLibraryStarted) {
    Start({Endpoint(u"mic")});
    // 30 hours are 1.08 x 10^12 units; times 10^7 that is 1.08 x 10^19, above the signed 64-bit
    // limit of about 9.22 x 10^18. The ull suffix keeps the product itself out of 32-bit
    // arithmetic.
    sim::AdvanceClock(30ull * 3600 * 10000000);  // 30 hours: ticks x 10^7 would leave 64 bits
    RecordingCapture capture;
    ASSERT_EQ(capture.Open(u"mic"), 1);
    ASSERT_EQ(capture.SetFormat(48000, 16, 2), 1);
    ASSERT_EQ(capture.StartCapture(), 1);
    Step();
    ASSERT_TRUE(capture.WaitFor(1));
    capture.StopCapture();
    EXPECT_EQ(capture.Packets()[0].time, LONGLONG(sim::ClockNow() - kStart));
}

TEST_F(WasapiCapture, APacketMarkedSilentArrivesAsZeros) {
    Start({Endpoint(u"mic")});
    RecordingCapture capture;
    ASSERT_EQ(capture.Open(u"mic"), 1);
    ASSERT_EQ(capture.SetFormat(48000, 16, 2), 1);
    ASSERT_EQ(capture.StartCapture(), 1);
    Step();
    ASSERT_TRUE(capture.WaitFor(1));
    // Armed between two ordinary packets, so the neighbours prove that only the marked packet is
    // zeroed.
    sim::ArmFault("AudioCaptureClient.SilentPacket");
    Step();
    ASSERT_TRUE(capture.WaitFor(2));
    Step();
    ASSERT_TRUE(capture.WaitFor(3));
    capture.StopCapture();
    const auto packets = capture.Packets();
    const auto silent = [](const Packet& p) {
        for (BYTE b : p.data)
            if (b) return false;
        return true;
    };
    EXPECT_FALSE(silent(packets[0]));
    EXPECT_TRUE(silent(packets[1]));
    // An empty packet would also count as silent, so the length is checked: 480 frames x 4 bytes =
    // 1920.
    EXPECT_EQ(packets[1].data.size(), 1920u);
    EXPECT_FALSE(silent(packets[2]));
}

// A capture thread that was late takes every waiting packet on its next wake,
// so two late wakes lose nothing.
TEST_F(WasapiCapture, ALateCaptureThreadCatchesUpWithoutLoss) {
    Start({Endpoint(u"mic")});
    RecordingCapture capture;
    ASSERT_EQ(capture.Open(u"mic"), 1);
    ASSERT_EQ(capture.SetFormat(48000, 16, 2), 1);
    ASSERT_EQ(capture.StartCapture(), 1);
    size_t expected = 0;
    for (int stall = 0; stall < 2; ++stall) {
        // The hold is set before the step, so the next packet's callback is the one that parks.
        capture.Hold(true);
        Step();
        ASSERT_TRUE(capture.WaitFor(++expected));  // inside the callback
        Step();
        Step();  // two more packets wait
        expected += 2;
        capture.Hold(false);
        ASSERT_TRUE(capture.WaitFor(expected));
        // Once caught up, one step must again bring one packet. Each stall thus adds 1 + 2 + 1 = 4
        // packets, 8 in all.
        Step();
        ASSERT_TRUE(capture.WaitFor(++expected));
    }
    capture.StopCapture();
    const auto packets = capture.Packets();
    ASSERT_EQ(packets.size(), expected);
    // Equal gaps of one period show that the waiting packets kept their own device times instead
    // of the late moment at which they were fetched.
    for (size_t k = 1; k < packets.size(); ++k) EXPECT_EQ(packets[k].time - packets[k - 1].time, LONGLONG(kPeriod)) << k;
}

TEST_F(WasapiCapture, StartsOncePerOpenAndEveryFailedStepFailsTheStart) {
    Start({Endpoint(u"mic")});
    {
        RecordingCapture capture;
        ASSERT_EQ(capture.Open(u"mic"), 1);
        EXPECT_EQ(capture.StartCapture(), 0);  // no format yet
        ASSERT_EQ(capture.SetFormat(48000, 16, 2), 1);
        ASSERT_EQ(capture.StartCapture(), 1);
        EXPECT_EQ(capture.StartCapture(), 0);  // running
        capture.StopCapture();
        EXPECT_EQ(capture.StartCapture(), 0);  // the client was initialised once
        capture.Close();
        ASSERT_EQ(capture.Open(u"mic"), 1);
        ASSERT_EQ(capture.SetFormat(48000, 16, 2), 1);
        EXPECT_EQ(capture.StartCapture(), 1);
    }  // destroyed while running
    for (const char* fault : {"AudioClient.Initialize", "AudioClient.GetBufferSize", "AudioClient.SetEventHandle",
                              "AudioClient.GetService", "AudioClient.Start", "CreateThread"}) {
        SCOPED_TRACE(fault);
        RecordingCapture capture;
        ASSERT_EQ(capture.Open(u"mic"), 1);
        ASSERT_EQ(capture.SetFormat(48000, 16, 2), 1);
        sim::ArmFault(fault);
        EXPECT_EQ(capture.StartCapture(), 0);
        sim::ClearFaults();
        sim::AdvanceClock(2 * kPeriod);  // no device clock runs
        EXPECT_TRUE(capture.Packets().empty());
        capture.Close();
        // Checked while the object still exists, so Close itself must release the client after a
        // failed start, not the destructor.
        EXPECT_EQ(vuv::coreaudio::LiveAudioClients(), 0);
    }
}

TEST_F(WasapiCapture, AnswersItsInterfaces) {
    // Created on the heap because its life ends through Release; the test never deletes it.
    auto* capture = new RecordingCapture;
    void* p = nullptr;
    EXPECT_EQ(capture->QueryInterface(IID_IMMNotificationClient, &p), S_OK);
    EXPECT_EQ(p, static_cast<IMMNotificationClient*>(capture));
    EXPECT_EQ(capture->QueryInterface(IID_IAudioSessionEvents, &p), S_OK);
    EXPECT_EQ(p, static_cast<IAudioSessionEvents*>(capture));
    EXPECT_EQ(capture->QueryInterface(IID_IAudioClient, &p), E_NOINTERFACE);
    // p still held the previous interface, so this proves that a refused query clears the output.
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(capture->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
    // The count starts at 1 and the two successful queries raise it to 3; the refused ones add
    // nothing. The releases therefore return 2, 1 and 0, and the one made through another
    // interface lowers the same count.
    EXPECT_EQ(capture->Release(), 2u);
    EXPECT_EQ(static_cast<IMMNotificationClient*>(capture)->Release(), 1u);
    EXPECT_EQ(capture->Release(), 0u);
}

}  // namespace
