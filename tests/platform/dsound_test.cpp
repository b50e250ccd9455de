// DirectSound enumeration and the private property set of "dsound.dll".
#include "dsound/dsound.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/control.h"
#include "sim/devices.h"

namespace sim = vuv::sim;

namespace {

// Reaches the property set through the DLL's exported class factory instead of CoCreateInstance.
// If any step fails the returned pointer is null, so callers assert it before use.
CComPtr<IKsPropertySet> OpenSet() {
    CComPtr<IKsPropertySet> set;
    HMODULE dll = LoadLibraryW(u"dsound.dll");
    if (!dll) return set;
    auto get = reinterpret_cast<LPFNGETCLASSOBJECT>(reinterpret_cast<void (*)()>(GetProcAddress(dll, "DllGetClassObject")));
    CComPtr<IClassFactory> factory;
    if (get && SUCCEEDED(get(CLSID_DirectSoundPrivate, IID_IClassFactory, reinterpret_cast<void**>(&factory))))
        factory->CreateInstance(nullptr, IID_IKsPropertySet, reinterpret_cast<void**>(&set));
    FreeLibrary(dll);
    return set;
}

class DirectSoundStandIn : public ::testing::Test {
protected:
    // The clock set by a test is process-wide as well as the device list; without the kernel
    // reset, later tests would run on a clock that stands still.
    void TearDown() override {
        sim::ResetDevices();
        sim::ResetKernel();
    }
};

TEST_F(DirectSoundStandIn, EnumerationReportsEachFlowUntilTheCallbackStops) {
    sim::DSoundDevice primary;
    primary.primary = true;
    primary.description = u"Primary Sound Driver";
    primary.dataFlow = sim::kDataFlowRender;
    sim::DeclareDSoundDevice(primary);  // after the default capture and playback devices
    std::vector<std::u16string> seen;
    std::vector<bool> hadGuid;
    struct Ctx {
        std::vector<std::u16string>* seen;
        std::vector<bool>* hadGuid;
        // Number of devices after which the callback asks to stop; 99 is more than are declared,
        // so the first run visits them all.
        size_t stopAfter;
    } ctx{&seen, &hadGuid, 99};
    // The lambda captures nothing, as only then does it convert to a plain callback pointer; its
    // state travels through the context argument.
    auto cb = [](LPGUID guid, LPCWSTR description, LPCWSTR, LPVOID context) -> BOOL {
        auto* c = static_cast<Ctx*>(context);
        c->seen->push_back(description);
        c->hadGuid->push_back(guid != nullptr);
        // With stopAfter at 1 the first call returns 1 < 1, which is FALSE, and the enumeration
        // ends there, still with S_OK.
        return c->seen->size() < c->stopAfter;
    };
    ASSERT_EQ(DirectSoundEnumerateW(cb, &ctx), S_OK);
    // The default capture device is in the registry too but must not be listed: this call reports
    // render devices only.
    EXPECT_EQ(seen, (std::vector<std::u16string>{*sim::DefaultDSoundPlayback().description, u"Primary Sound Driver"}));
    // The primary device is reported with a null GUID, the other one with its own.
    EXPECT_EQ(hadGuid, (std::vector<bool>{true, false}));

    seen.clear();
    ctx.stopAfter = 1;
    ASSERT_EQ(DirectSoundEnumerateW(cb, &ctx), S_OK);
    EXPECT_EQ(seen.size(), 1u);
}

TEST_F(DirectSoundStandIn, DescriptionPropertyTellsTheSizeThenFillsTheStrings) {
    CComPtr<IKsPropertySet> set = OpenSet();
    ASSERT_TRUE(set);
    const sim::DSoundDevice dev = sim::DefaultDSoundPlayback();
    DSPROPERTY_DIRECTSOUNDDEVICE_DESCRIPTION_W_DATA head{};
    head.DeviceId = dev.guid;
    ULONG needed = 0;
    // The first call offers room for the fixed part only. It still succeeds and puts the size
    // including the strings in needed.
    ASSERT_EQ(set->Get(DSPROPSETID_DirectSoundDevice, DSPROPERTY_DIRECTSOUNDDEVICE_DESCRIPTION_W, nullptr, 0, &head,
                       sizeof head, &needed),
              S_OK);
    ASSERT_GT(needed, sizeof head);
    std::vector<BYTE> buffer(needed);
    // The second call finds its device by the DeviceId in the buffer, so the filled-in head has to
    // be copied there first.
    memcpy(buffer.data(), &head, sizeof head);
    auto* full = reinterpret_cast<DSPROPERTY_DIRECTSOUNDDEVICE_DESCRIPTION_W_DATA*>(buffer.data());
    ASSERT_EQ(set->Get(DSPROPSETID_DirectSoundDevice, DSPROPERTY_DIRECTSOUNDDEVICE_DESCRIPTION_W, nullptr, 0, full,
                       needed, &needed),
              S_OK);
    EXPECT_EQ(full->DataFlow, DWORD(DIRECTSOUNDDEVICE_DATAFLOW_RENDER));
    EXPECT_EQ(std::u16string(full->Description), *dev.description);
    EXPECT_EQ(std::u16string(full->Interface), *dev.interfacePath);
    EXPECT_GE(reinterpret_cast<BYTE*>(full->Interface), buffer.data());  // strings live in the buffer
    EXPECT_LT(reinterpret_cast<BYTE*>(full->Interface), buffer.data() + buffer.size());

    // No declared device has this GUID, so the lookup must fail rather than fall back to a
    // default.
    head.DeviceId = GUID{1, 2, 3, {4}};
    EXPECT_TRUE(FAILED(set->Get(DSPROPSETID_DirectSoundDevice, DSPROPERTY_DIRECTSOUNDDEVICE_DESCRIPTION_W, nullptr, 0,
                                &head, sizeof head, &needed)));
}

TEST_F(DirectSoundStandIn, EnumerationPropertyVisitsCaptureAndPlaybackDevices) {
    CComPtr<IKsPropertySet> set = OpenSet();
    ASSERT_TRUE(set);
    std::vector<std::pair<DWORD, std::u16string>> seen;
    DSPROPERTY_DIRECTSOUNDDEVICE_ENUMERATE_W_DATA request{
        [](PDSPROPERTY_DIRECTSOUNDDEVICE_DESCRIPTION_W_DATA d, LPVOID context) -> BOOL {
            // Copies the interface path into a string at once, so the test keeps no pointer into
            // the structure after the callback returns.
            static_cast<decltype(seen)*>(context)->push_back({d->DataFlow, d->Interface});
            return TRUE;
        },
        &seen};
    ULONG got = 0;
    ASSERT_EQ(set->Get(DSPROPSETID_DirectSoundDevice, DSPROPERTY_DIRECTSOUNDDEVICE_ENUMERATE_W, nullptr, 0, &request,
                       sizeof request, &got),
              S_OK);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].first, DWORD(DIRECTSOUNDDEVICE_DATAFLOW_CAPTURE));
    EXPECT_EQ(seen[0].second, *sim::DefaultDSoundCapture().interfacePath);
    EXPECT_EQ(seen[1].first, DWORD(DIRECTSOUNDDEVICE_DATAFLOW_RENDER));
}

}  // namespace

namespace {

// A capture reader that falls a whole ring behind still reads what it locked:
// the device refilling that part meanwhile does not change the bytes in hand.
TEST_F(DirectSoundStandIn, ALockedCapturePartKeepsItsBytesWhileTheDeviceLapsTheRing) {
    sim::ClearDSoundDevices();
    sim::DSoundDevice device = sim::DefaultDSoundCapture();
    device.signal = sim::AudioSignal::Counter;
    sim::DeclareDSoundDevice(device);
    // The clock is fixed before the capture starts, so the device's timing counts from 0 and not
    // from real time.
    sim::UseManualClock(0);
    CComPtr<IDirectSoundCapture> capture;
    ASSERT_EQ(DirectSoundCaptureCreate(&device.guid, &capture, nullptr), S_OK);
    WAVEFORMATEX format = {WAVE_FORMAT_PCM, 2, 48000, 48000 * 4, 4, 16, 0};
    // 480 frames of 4 bytes make 1920 bytes. The ring below holds four such chunks, 7680 bytes or
    // 40 ms.
    constexpr DWORD kChunk = 480 * 4;  // 10 ms
    DSCBUFFERDESC description = {sizeof(DSCBUFFERDESC), 0, 4 * kChunk, 0, &format, 0, nullptr};
    CComPtr<IDirectSoundCaptureBuffer> buffer;
    ASSERT_EQ(capture->CreateCaptureBuffer(&description, &buffer, nullptr), S_OK);
    ASSERT_EQ(buffer->Start(DSCBSTART_LOOPING), S_OK);
    // Lets the device reach its first wait before time moves; otherwise it could count its period
    // from the later time.
    ASSERT_TRUE(sim::WaitForSettledThreads());
    // The step is in units of 100 ns, so 10 * 10000 is 10 ms: just the first chunk is recorded.
    ASSERT_TRUE(sim::AdvanceAndSettleThreads(10 * 10000));
    void* part = nullptr;
    DWORD bytes = 0;
    ASSERT_EQ(buffer->Lock(0, kChunk, &part, &bytes, nullptr, nullptr, 0), S_OK);
    ASSERT_EQ(bytes, kChunk);
    ASSERT_TRUE(sim::AdvanceAndSettleThreads(4 * 10 * 10000));  // the device writes offset 0 again
    const auto* samples = static_cast<const int16_t*>(part);
    // The counter signal makes the left sample equal the frame number. The second write at offset
    // 0 starts with frame 4 * 480 = 1920, so a Lock that exposed the live ring would fail at frame
    // 0.
    for (int frame = 0; frame < 480; ++frame) ASSERT_EQ(samples[2 * frame], frame) << frame;
    EXPECT_EQ(buffer->Unlock(part, bytes, nullptr, 0), S_OK);
    EXPECT_EQ(buffer->Stop(), S_OK);
}

}  // namespace
