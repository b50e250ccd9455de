// Library start-up, refresh and shut-down over the virtual devices.
#include <gtest/gtest.h>

#include <string>

#include "VuvIVIderar2.h"
#include "com/com.h"
#include "core/library_state.h"
#include "gdiplus/gdiplus.h"
#include "sim/control.h"
#include "sim/devices.h"

namespace sim = vuv::sim;

namespace {

// The four list lengths compare as one value, so a failed expectation prints all of them together
// through the stream operator below.
struct Counts {
    int video, endpoints, dsCapture, dsPlayback;
    bool operator==(const Counts& o) const {
        return video == o.video && endpoints == o.endpoints && dsCapture == o.dsCapture && dsPlayback == o.dsPlayback;
    }
};
std::ostream& operator<<(std::ostream& os, const Counts& c) {
    return os << "{" << c.video << "," << c.endpoints << "," << c.dsCapture << "," << c.dsPlayback << "}";
}
// The initialisers follow the field order of Counts: video, endpoints, DirectSound capture,
// DirectSound playback. Swapping two calls would still compile, since all four are ints.
Counts Lists() {
    return {QVS_GetVideoCaptureCount(), QVS_GetAudioCaptureCount(), QVS_GetAudioCaptureCount3(),
            QVS_GetDSoundRendererCount()};
}

std::u16string Str(const WCHAR* s) { return s; }

class LibraryControl : public ::testing::Test {
protected:
    void SetUp() override {
        sim::ResetDevices();
        sim::ResetKernel();
    }
    // Also runs after a failed ASSERT, so it cannot assume how far a test got. Initialising twice
    // and uninitialising once leaves a COM initialisation on the thread; the loop drains what
    // remains so the next test starts from zero.
    void TearDown() override {
        QVS_Uninitialize();
        while (vuv::com::ThreadInitCount() > 0) CoUninitialize();
        sim::ResetDevices();
        sim::ResetKernel();
    }
};

TEST_F(LibraryControl, DefaultDevicesAreListed) {
    ASSERT_EQ(QVS_Initialize(), 1);
    EXPECT_EQ(Lists(), (Counts{1, 1, 1, 1}));

    const sim::Camera cam = sim::DefaultCamera();
    _VIDEO_CAPTURE_INFO v;
    ASSERT_EQ(QVS_GetVideoCaptureInfo(0, &v), 1);
    EXPECT_EQ(Str(v.name), *cam.friendlyName);
    EXPECT_EQ(Str(v.devicePath), *cam.displayName);
    EXPECT_EQ(v.model, 10u);  // the default card's path holds "dev_7109&subsys_7109"

    const sim::AudioEndpoint ep = sim::DefaultEndpoint();
    _AUDIO_DEVICE_INFO a;
    // The 0x55 fill makes fields that a call leaves alone recognisable; this call must write name
    // and path but keep the guid saved below.
    memset(&a, 0x55, sizeof a);
    const GUID untouched = a.guid;
    ASSERT_EQ(QVS_GetAudioCaptureInfoEx(0, &a), 1);
    EXPECT_EQ(Str(a.name), *ep.friendlyName);
    EXPECT_EQ(Str(a.path), *ep.path);
    EXPECT_EQ(a.guid, untouched);

    const sim::DSoundDevice cap = sim::DefaultDSoundCapture();
    // Filled again because the previous call wrote path; otherwise the 0x5555 check on its first
    // 16-bit character would fail.
    memset(&a, 0x55, sizeof a);
    ASSERT_EQ(QVS_GetAudioCaptureInfo3(0, &a), 1);
    EXPECT_EQ(Str(a.name), *cap.description);
    EXPECT_EQ(a.guid, cap.guid);
    EXPECT_EQ(a.path[0], 0x5555);  // path untouched

    const sim::DSoundDevice play = sim::DefaultDSoundPlayback();
    ASSERT_EQ(QVS_GetDSoundRendererInfo(0, &a), 1);
    EXPECT_EQ(Str(a.name), *play.description);
    EXPECT_EQ(Str(a.path), *play.interfacePath);
    EXPECT_EQ(a.guid, play.guid);

    QVS_Uninitialize();
    EXPECT_EQ(Lists(), (Counts{0, 0, 0, 0}));
}

// With one default device per list only index 0 is valid, so -1 and 1 test both sides of the
// range.
TEST_F(LibraryControl, InfoFunctionsRefuseBadIndexesAndRecords) {
    ASSERT_EQ(QVS_Initialize(), 1);
    using AudioInfo = int (*)(int, _AUDIO_DEVICE_INFO*);
    const AudioInfo audio[] = {QVS_GetAudioCaptureInfo, QVS_GetAudioCaptureInfoEx, QVS_GetAudioCaptureInfo3,
                               QVS_GetDSoundRendererInfo};
    for (AudioInfo f : audio) {
        for (int index : {-1, 1}) {
            _AUDIO_DEVICE_INFO a;
            memset(&a, 0x55, sizeof a);
            EXPECT_EQ(f(index, &a), 0);
            EXPECT_EQ(a.name[0], 0x5555);
        }
        // The index is valid here, so only the null record can cause the refusal.
        EXPECT_EQ(f(0, nullptr), 0);
    }
    for (int index : {-1, 1}) {
        _VIDEO_CAPTURE_INFO v;
        memset(&v, 0x55, sizeof v);
        EXPECT_EQ(QVS_GetVideoCaptureInfo(index, &v), 0);
        EXPECT_EQ(v.model, 0x55555555u);
    }
    EXPECT_EQ(QVS_GetVideoCaptureInfo(0, nullptr), 0);
}

TEST_F(LibraryControl, ListsAreAbsentBeforeInitialisation) {
    EXPECT_EQ(Lists(), (Counts{0, 0, 0, 0}));
    _AUDIO_DEVICE_INFO a;
    EXPECT_EQ(QVS_GetAudioCaptureInfo3(0, &a), 0);
    EXPECT_EQ(QVS_GetDSoundRendererInfo(0, &a), 0);
}

// Each step of the refresh failing, after a first refresh that filled every list.
TEST_F(LibraryControl, FailedRefreshLeavesTheListsOfLaterSteps) {
    struct Case {
        const char* what;
        std::function<void()> arrange;
        // Expected lengths after the failed refresh, starting from {1,1,1,1}. An endpoint failure
        // gives {0,0,1,1}: the video list is emptied too, while both DirectSound lists keep their
        // earlier entries. A missing capture device gives {1,1,0,1}, so playback keeps its old
        // entry.
        Counts after;
    } cases[] = {
        {"video enumerator", [] { sim::ArmFault("SystemDeviceEnum.Create"); }, {0, 1, 1, 1}},
        {"endpoint enumerator", [] { sim::ArmFault("MMDeviceEnumerator.Create"); }, {0, 0, 1, 1}},
        {"endpoint collection", [] { sim::ArmFault("EnumAudioEndpoints"); }, {0, 0, 1, 1}},
        {"endpoint property", [] { sim::ArmFault("PropertyStore.GetValue"); }, {0, 0, 1, 1}},
        {"no DirectSound capture device",
         [] {
             // Clearing removes both directions, so playback is declared again to leave capture as
             // the only one missing.
             sim::ClearDSoundDevices();
             sim::DeclareDSoundDevice(sim::DefaultDSoundPlayback());
         },
         {1, 1, 0, 1}},
        {"no DirectSound playback device",
         [] {
             sim::ClearDSoundDevices();
             sim::DeclareDSoundDevice(sim::DefaultDSoundCapture());
         },
         {1, 1, 1, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Brings back the default devices that an earlier case may have cleared, which the
        // successful initialisation below relies on.
        sim::ResetDevices();
        ASSERT_EQ(QVS_Initialize(), 1);
        // Arranged only after initialisation has filled the lists; otherwise a list that was kept
        // could not be told from one never built.
        c.arrange();
        EXPECT_EQ(QVS_RefreshDevices(), 0);
        EXPECT_EQ(Lists(), c.after);
        sim::ClearFaults();
        QVS_Uninitialize();
    }
}

// Empty video and endpoint lists count as success, unlike a missing DirectSound device, which
// makes a refresh return 0.
TEST_F(LibraryControl, MachineWithoutVideoOrEndpointsStillSucceeds) {
    sim::ClearCameras();
    sim::ClearEndpoints();
    EXPECT_EQ(QVS_Initialize(), 1);
    EXPECT_EQ(Lists(), (Counts{0, 0, 1, 1}));
}

TEST_F(LibraryControl, InitializeCoreBuildsOnlyVideoAndEndpoints) {
    EXPECT_EQ(QVS_InitializeCore(), 1);
    EXPECT_EQ(Lists(), (Counts{1, 1, 0, 0}));
    _AUDIO_DEVICE_INFO a;
    EXPECT_EQ(QVS_GetAudioCaptureInfo3(0, &a), 0);

    // The core is already initialised here, so the failing second call must also drop the video
    // entry it had listed.
    sim::ArmFault("EnumAudioEndpoints");
    EXPECT_EQ(QVS_InitializeCore(), 0);
    EXPECT_EQ(Lists(), (Counts{0, 0, 0, 0}));
}

TEST_F(LibraryControl, InitialisingTwiceMovesTheOriginAndStartsGdiplusOnce) {
    // The manual clock moves only when advanced, so a counter reading taken after initialisation
    // can equal the stored origin exactly.
    sim::UseManualClock(5'000'000);
    // Startups are compared with this baseline because other tests in the same process may already
    // have added to the total.
    const int startups = vuv::gdiplus::TotalStartups();
    ASSERT_EQ(QVS_Initialize(), 1);
    LARGE_INTEGER first;
    QueryPerformanceCounter(&first);
    EXPECT_EQ(LibraryTimeOrigin(), first.QuadPart);
    sim::AdvanceClock(12345);
    ASSERT_EQ(QVS_Initialize(), 1);
    EXPECT_EQ(LibraryTimeOrigin(), first.QuadPart + 12345);
    EXPECT_EQ(vuv::gdiplus::TotalStartups(), startups + 1);
    EXPECT_EQ(vuv::gdiplus::ActiveStartups(), 1);
    EXPECT_EQ(Lists(), (Counts{1, 1, 1, 1}));
    // Unlike GDI+, COM is initialised on each call, so two calls leave a count of 2.
    EXPECT_EQ(vuv::com::ThreadInitCount(), 2);

    // One call ends GDI+ even though the library was initialised twice.
    QVS_Uninitialize();
    EXPECT_EQ(vuv::gdiplus::ActiveStartups(), 0);
    EXPECT_EQ(LibraryTimeOrigin(), first.QuadPart + 12345);  // the origin keeps its value
    ASSERT_EQ(QVS_Initialize(), 1);                           // and initialising again is allowed
    EXPECT_EQ(vuv::gdiplus::ActiveStartups(), 1);
}

TEST_F(LibraryControl, UninitializeWithoutInitialisation) {
    // Gives the thread one COM initialisation, so that the drop from 1 to 0 shows the
    // CoUninitialize call.
    CoInitialize(nullptr);
    ASSERT_EQ(vuv::com::ThreadInitCount(), 1);
    QVS_Uninitialize();
    EXPECT_EQ(vuv::com::ThreadInitCount(), 0);  // CoUninitialize is still called
    EXPECT_EQ(Lists(), (Counts{0, 0, 0, 0}));
}

}  // namespace
