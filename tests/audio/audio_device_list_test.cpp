// The WASAPI endpoint list and the DirectSound device lists.
#include <gtest/gtest.h>

#include <string>

#include "VuvIVIderar2.h"
#include "audio/audio_device_list.h"
#include "audio/direct_sound_enum.h"
#include "coreaudio/mmdevice.h"
#include "sim/control.h"
#include "sim/devices.h"

namespace sim = vuv::sim;

namespace {

// The endpoint list and the simulated devices are shared by the whole process, so each test starts
// with no devices and declares its own.
class AudioDeviceLists : public ::testing::Test {
protected:
    void SetUp() override {
        sim::ClearEndpoints();
        sim::ClearDSoundDevices();
    }
    void TearDown() override {
        // Both lists are released before the simulator is reset; the live counts at the end then
        // show whether a device or property set is still referenced.
        FreeEndpointList();
        QVS_Uninitialize();
        sim::ResetDevices();
        sim::ResetKernel();
        // Registered again after the kernel reset, so that the next test finds the simulated
        // dsound.dll.
        vuv::dsound::RegisterDSoundModule();
        EXPECT_EQ(vuv::coreaudio::LiveDevices(), 0);
        EXPECT_EQ(vuv::dsound::LivePropertySets(), 0);
    }
    // The defaults describe an active capture endpoint, so a test changes only what should differ.
    // The path follows from the id: "a" gives "path-a".
    static sim::AudioEndpoint Endpoint(const std::u16string& name, const std::u16string& id) {
        sim::AudioEndpoint e = sim::DefaultEndpoint();
        e.friendlyName = name;
        e.id = id;
        e.path = u"path-" + id;
        return e;
    }
    // The number n goes into the GUID's last byte, the path's last character and the wave id.
    // Devices thus stay distinct, and a test can call this again with the same n to get the
    // expected values. Keep n at 9 or below for the path to end in a digit.
    static sim::DSoundDevice Capture(uint8_t n, const char16_t* description) {
        sim::DSoundDevice d = sim::DefaultDSoundCapture();
        d.guid.Data4[7] = n;
        // Null means that the device has no description at all, which differs from an empty one.
        if (description) d.description = std::u16string(description); else d.description.reset();
        d.interfacePath = u"\\\\?\\pci#dev#" + std::u16string(1, char16_t(u'0' + n));
        d.waveDeviceId = n;
        return d;
    }
};

// Five endpoints are declared; the disabled one and the render one are left out, and the other
// three keep their order.
TEST_F(AudioDeviceLists, EndpointListHoldsActiveCaptureEndpointsInOrder) {
    sim::DeclareEndpoint(Endpoint(u"Mic", u"a"));
    sim::AudioEndpoint disabled = Endpoint(u"Disabled", u"b");
    disabled.state = sim::kEndpointDisabled;
    sim::DeclareEndpoint(disabled);
    sim::AudioEndpoint render = Endpoint(u"Speakers", u"c");
    render.capture = false;
    sim::DeclareEndpoint(render);
    // Both texts are longer than an entry holds: the name is cut from 200 to 127 characters and
    // the path from 300 to 255.
    sim::AudioEndpoint longOne = Endpoint(std::u16string(200, u'n'), u"d");
    longOne.path = std::u16string(300, u'p');
    sim::DeclareEndpoint(longOne);
    sim::AudioEndpoint noPath = Endpoint(u"No path", u"e");
    // A missing path does not fail the build, whereas a friendly name of the wrong type does.
    noPath.path.reset();
    sim::DeclareEndpoint(noPath);

    ASSERT_EQ(BuildEndpointList(), 1);
    EXPECT_NE(EndpointEnumerator(), nullptr);
    const auto& list = EndpointList();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(std::u16string(list[0]->friendlyName), u"Mic");
    EXPECT_EQ(std::u16string(list[0]->path), u"path-a");
    EXPECT_NE(list[0]->device, nullptr);
    EXPECT_EQ(std::u16string(list[1]->friendlyName), std::u16string(127, u'n'));
    EXPECT_EQ(std::u16string(list[1]->path), std::u16string(255, u'p'));
    EXPECT_EQ(list[2]->path[0], 0);  // a path that is no string: empty
    // One live device for each entry: those of the skipped endpoints are not kept.
    EXPECT_EQ(vuv::coreaudio::LiveDevices(), 3);

    FreeEndpointList();
    EXPECT_TRUE(EndpointList().empty());
    EXPECT_EQ(EndpointEnumerator(), nullptr);
    EXPECT_EQ(vuv::coreaudio::LiveDevices(), 0);
}

// Finding nothing counts as success: the build gives 1 with no entries.
TEST_F(AudioDeviceLists, NoCaptureEndpointIsAnEmptyList) {
    sim::AudioEndpoint render = Endpoint(u"Speakers", u"c");
    render.capture = false;
    sim::DeclareEndpoint(render);
    EXPECT_EQ(BuildEndpointList(), 1);
    EXPECT_TRUE(EndpointList().empty());
}

TEST_F(AudioDeviceLists, AFailingEndpointCallEmptiesTheList) {
    sim::DeclareEndpoint(Endpoint(u"One", u"a"));
    sim::DeclareEndpoint(Endpoint(u"Two", u"b"));
    sim::AudioEndpoint wrongType = Endpoint(u"Three", u"c");
    wrongType.friendlyNameWrongType = true;

    // The faults follow the build from creating the enumerator to reading a property, so a failure
    // at each stage must release what the earlier stages took.
    for (const char* fault : {"MMDeviceEnumerator.Create", "EnumAudioEndpoints", "MMDeviceCollection.GetCount",
                              "MMDeviceCollection.Item", "OpenPropertyStore", "PropertyStore.GetValue"}) {
        SCOPED_TRACE(fault);
        // A good build comes first, so that the failing one has an old list and enumerator to
        // drop.
        ASSERT_EQ(BuildEndpointList(), 1);
        sim::ArmFault(fault);
        EXPECT_EQ(BuildEndpointList(), 0);
        EXPECT_TRUE(EndpointList().empty());
        EXPECT_EQ(EndpointEnumerator(), nullptr);
        EXPECT_EQ(vuv::coreaudio::LiveDevices(), 0);
        // Without this the fault could still be armed when the next round needs its good build.
        sim::ClearFaults();
    }
    // Declared last, behind two valid endpoints, so entries already built must be released when
    // the third fails.
    sim::DeclareEndpoint(wrongType);  // a friendly name that is no string fails the build
    EXPECT_EQ(BuildEndpointList(), 0);
    EXPECT_TRUE(EndpointList().empty());
    EXPECT_EQ(vuv::coreaudio::LiveDevices(), 0);
}

TEST_F(AudioDeviceLists, DirectSoundEntriesCarryWaveIdAndInterfacePath) {
    sim::DSoundDevice primary;
    // The primary device keeps its default GUID, which the entry must show as all zero, with wave
    // id -1 and no path.
    primary.primary = true;
    primary.description = u"Primary Sound Capture Driver";
    sim::DeclareDSoundDevice(primary);
    sim::DeclareDSoundDevice(Capture(1, u"Known"));
    sim::DSoundDevice unknown = Capture(2, u"Unknown to the property set");
    // The device is still enumerated, but the property set cannot describe it, so its entry stays
    // without wave id and path.
    unknown.knownToPropertySet = false;
    sim::DeclareDSoundDevice(unknown);
    sim::DeclareDSoundDevice(sim::DefaultDSoundPlayback());  // not a capture device

    CDirectSoundEnum list;
    // The callback receives the list as its context and adds an entry for each device enumerated.
    ASSERT_EQ(DirectSoundCaptureEnumerateW(DirectSoundEnumCallback, &list), S_OK);
    ASSERT_EQ(list.GetCount(), 3);
    const _DSOUND_DEVICE_ENTRY* p = list.GetEntry(0);
    EXPECT_EQ(p->guid, GUID{});
    EXPECT_EQ(p->waveDeviceId, -1);
    EXPECT_EQ(p->interfacePath, nullptr);
    EXPECT_EQ(std::u16string(p->description), u"Primary Sound Capture Driver");

    const _DSOUND_DEVICE_ENTRY* k = list.GetEntry(1);
    // The GUID and path depend on the number alone, so leaving out the description here does not
    // matter.
    EXPECT_EQ(k->guid, Capture(1, nullptr).guid);
    EXPECT_EQ(k->waveDeviceId, 1);
    EXPECT_EQ(std::u16string(k->interfacePath), *Capture(1, nullptr).interfacePath);

    const _DSOUND_DEVICE_ENTRY* u = list.GetEntry(2);
    EXPECT_EQ(u->waveDeviceId, -1);
    EXPECT_EQ(u->interfacePath, nullptr);
    // An index past either end gives null.
    EXPECT_EQ(list.GetEntry(3), nullptr);
    EXPECT_EQ(list.GetEntry(-1), nullptr);
}

// The property set is reached in steps: load the library, find its export, get the class object,
// query the device. Whichever step fails, the device must stay in the list, only without the extra
// details.
TEST_F(AudioDeviceLists, WithoutThePropertySetDevicesHaveNoWaveIdOrPath) {
    sim::DeclareDSoundDevice(Capture(1, u"Known"));
    const auto check = [](const char* what) {
        SCOPED_TRACE(what);
        CDirectSoundEnum list;
        DirectSoundCaptureEnumerateW(DirectSoundEnumCallback, &list);
        ASSERT_EQ(list.GetCount(), 1);
        EXPECT_EQ(list.GetEntry(0)->waveDeviceId, -1);
        EXPECT_EQ(list.GetEntry(0)->interfacePath, nullptr);
        // Checked while the list still exists, so the library must be released during enumeration
        // and not by the list's destructor.
        EXPECT_EQ(sim::ModuleLoadCount(u"dsound.dll"), 0);  // the library reference is given back
    };
    sim::ArmFault("LoadLibrary");
    check("no dsound.dll");
    // The library now loads but exports only an unrelated name, so the search for
    // DllGetClassObject is what fails. The function's address merely fills the table.
    sim::RegisterModule(u"dsound.dll", {{"Other", reinterpret_cast<FARPROC>(&GetTickCount)}});
    check("no DllGetClassObject");
    // Brings back the full module, so that the next two faults strike after the export has been
    // found.
    vuv::dsound::RegisterDSoundModule();
    sim::ArmFault("DllGetClassObject");
    check("no class object");
    sim::ArmFault("KsPropertySet.Get");
    check("no description");
}

TEST_F(AudioDeviceLists, ExportedDirectSoundRecords) {
    const std::u16string longText(300, u'd');
    sim::DeclareDSoundDevice(Capture(1, longText.c_str()));
    sim::DeclareDSoundDevice(Capture(2, nullptr));
    sim::DSoundDevice play = sim::DefaultDSoundPlayback();
    play.description.reset();
    play.interfacePath.reset();
    sim::DeclareDSoundDevice(play);

    ASSERT_EQ(QVS_Initialize(), 1);
    // The playback device is not counted among the two capture devices.
    ASSERT_EQ(QVS_GetAudioCaptureCount3(), 2);
    _AUDIO_DEVICE_INFO info;
    ASSERT_EQ(QVS_GetAudioCaptureInfo3(0, &info), 1);
    // The 300-character description is cut to 255.
    EXPECT_EQ(std::u16string(info.name), longText.substr(0, 255));
    // Filling the record with nonzero bytes first proves that the call itself writes the empty
    // name, rather than leaving a zero that happened to be there.
    memset(&info, 0x55, sizeof info);
    ASSERT_EQ(QVS_GetAudioCaptureInfo3(1, &info), 1);  // no description: an empty name
    EXPECT_EQ(info.name[0], 0);
    EXPECT_EQ(info.guid, Capture(2, nullptr).guid);

    // The same check for playback, where the path is missing too and must also come back empty.
    memset(&info, 0x55, sizeof info);
    ASSERT_EQ(QVS_GetDSoundRendererInfo(0, &info), 1);
    EXPECT_EQ(info.name[0], 0);
    EXPECT_EQ(info.path[0], 0);
    EXPECT_EQ(info.guid, play.guid);
}

}  // namespace
