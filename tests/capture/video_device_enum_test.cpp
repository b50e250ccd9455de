// Video device enumeration, the exported list module and the device model table.
#include <gtest/gtest.h>

#include <string>

#include "VuvIVIderar2.h"
#include "capture/dshow_capture_enum.h"
#include "api/video_device_exports.h"
#include "com/com.h"
#include "sim/control.h"
#include "sim/devices.h"

namespace sim = vuv::sim;

namespace {

// A null argument clears that property altogether. This is a different case from friendlyNameNull,
// where the property is there but its string is NULL.
sim::Camera Cam(const char16_t* name, const char16_t* path) {
    sim::Camera c = sim::DefaultCamera();
    if (name) c.friendlyName = std::u16string(name); else c.friendlyName.reset();
    if (path) c.displayName = std::u16string(path); else c.displayName.reset();
    return c;
}

// SetUp empties the camera list, so device indices in a test count only the cameras that test
// declares. TearDown also runs after tests that never called QVS_Initialize, so QVS_Uninitialize
// must tolerate that. It comes before the resets so that the exported list is gone before the
// simulated devices and kernel are.
class VideoDeviceEnum : public ::testing::Test {
protected:
    void SetUp() override { sim::ClearCameras(); }
    void TearDown() override {
        QVS_Uninitialize();
        sim::ResetDevices();
        sim::ResetKernel();
    }
};

TEST_F(VideoDeviceEnum, ListsDevicesWithNameAndPathAndSkipsTheOthers) {
    sim::DeclareCamera(Cam(u"First", u"@device:pnp:first"));
    sim::DeclareCamera(Cam(nullptr, u"@device:pnp:no-name"));   // no "FriendlyName": skipped
    sim::DeclareCamera(Cam(u"No path", nullptr));                // no display name: skipped
    sim::Camera noStorage = Cam(u"No bag", u"@device:pnp:no-bag");
    noStorage.failBindToStorage = true;                          // no property bag: skipped
    sim::DeclareCamera(noStorage);
    sim::Camera nullName = Cam(nullptr, u"@device:pnp:null-name");
    nullName.friendlyNameNull = true;                            // a NULL name string: listed, name NULL
    sim::DeclareCamera(nullName);
    sim::DeclareCamera(Cam(u"Last", u"@device:pnp:last"));

    // Six cameras are declared and three are skipped. Skipped ones leave no gap: the fifth
    // declared becomes index 1 and the sixth index 2.
    CDShowCaptureEnum list;
    // The return value is a success flag, not the number of devices; GetCount gives that.
    ASSERT_EQ(list.Enumerate(), 1);
    ASSERT_EQ(list.GetCount(), 3);
    EXPECT_EQ(std::u16string(list.GetDevicePath(0)), u"@device:pnp:first");
    EXPECT_EQ(std::u16string(list.GetDeviceName(0)), u"First");
    EXPECT_EQ(std::u16string(list.GetDevicePath(1)), u"@device:pnp:null-name");
    EXPECT_EQ(list.GetDeviceName(1), nullptr);
    EXPECT_EQ(std::u16string(list.GetDeviceName(2)), u"Last");
    // Index 3 is one past the end. An index outside the list, negative ones included, gives NULL.
    EXPECT_EQ(list.GetDevicePath(3), nullptr);
    EXPECT_EQ(list.GetDevicePath(-1), nullptr);
    EXPECT_EQ(list.GetDeviceName(3), nullptr);
    list.Clear();
    EXPECT_EQ(list.GetCount(), 0);

    // The exported list gives the NULL name as an empty string.
    ASSERT_EQ(QVS_Initialize(), 1);
    // The local list was cleared above, so entry 1 must come from the list the exported module
    // built itself. The record starts uninitialised, so a zero in name[0] must have been written
    // by the call.
    _VIDEO_CAPTURE_INFO info;
    ASSERT_EQ(QVS_GetVideoCaptureInfo(1, &info), 1);
    EXPECT_EQ(info.name[0], 0);
    EXPECT_EQ(std::u16string(info.devicePath), u"@device:pnp:null-name");
}

TEST_F(VideoDeviceEnum, NoDeviceIsSuccessAndNoEnumeratorIsFailure) {
    CDShowCaptureEnum empty;
    EXPECT_EQ(empty.Enumerate(), 1);
    EXPECT_EQ(empty.GetCount(), 0);

    sim::ArmFault("CreateClassEnumerator");  // a category that cannot be listed counts as empty
    EXPECT_EQ(empty.Enumerate(), 1);

    // With a camera declared, the zero count below can only come from the failed creation, not
    // from a lack of devices.
    sim::DeclareCamera(Cam(u"A", u"@device:pnp:a"));
    sim::ArmFault("SystemDeviceEnum.Create");
    CDShowCaptureEnum failed;
    EXPECT_EQ(failed.Enumerate(), 0);
    EXPECT_EQ(failed.GetCount(), 0);
}

// Create hands the module back through its reference argument, and the caller ends each one with
// Destroy.
TEST_F(VideoDeviceEnum, ModuleHoldsItsOwnList) {
    IDShowCaptureEnumModule* module = nullptr;
    ASSERT_EQ(IDShowCaptureEnumModule::Create(module), 1);  // empty, still a module
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(module->GetCount(), 0);
    module->Destroy();

    sim::DeclareCamera(Cam(u"A", u"@device:pnp:a"));
    ASSERT_EQ(IDShowCaptureEnumModule::Create(module), 1);
    sim::DeclareCamera(Cam(u"B", u"@device:pnp:b"));  // not seen: the list is never refreshed
    EXPECT_EQ(module->GetCount(), 1);
    EXPECT_EQ(std::u16string(module->GetDevicePath(0)), u"@device:pnp:a");
    EXPECT_EQ(std::u16string(module->GetDeviceName(0)), u"A");
    EXPECT_EQ(module->GetDevicePath(1), nullptr);
    EXPECT_EQ(module->GetDeviceName(-1), nullptr);
    module->Destroy();

    // A marker value that is never dereferenced. A failed Create leaves the caller's pointer as it
    // was, so callers must test the return value and not the pointer.
    auto* untouched = reinterpret_cast<IDShowCaptureEnumModule*>(0x1234);
    module = untouched;
    sim::ArmFault("SystemDeviceEnum.Create");
    EXPECT_EQ(IDShowCaptureEnumModule::Create(module), 0);
    EXPECT_EQ(module, untouched);
}

// Table order decides when a path holds several known fragments. The third path has both dev_7101
// and pid_6201. The fourth shows that pid_6201 yields 9 there, so the 3 must come from a row
// placed before it. Reordering the table can therefore change the model of an existing device. No
// match, an empty path and NULL all give 0.
TEST(VideoDeviceModel, FirstFragmentOfTheTableWins) {
    const struct {
        const char16_t* path;
        DWORD model;
    } cases[] = {
        {u"\\\\?\\pci#ven_1f4e&dev_7109&subsys_71001f4e#4&1#{guid}", 13},
        {u"\\\\?\\pci#ven_1f4e&dev_7109&subsys_71091f4e#4&1#{guid}", 10},
        {u"\\\\?\\usb#dev_7101&pid_6201#x#{guid}", 3},  // the earlier row wins
        {u"\\\\?\\usb#vid_1f4e&pid_6201#x#{guid}", 9},
        {u"\\\\?\\pci#ven_1f4e&dev_710b#x", 12},
        {u"\\\\?\\usb#pid_620&subsys_6205#x", 20},
        {u"\\\\?\\usb#PID_6201#x", 0},  // matching is case-sensitive
        {u"\\\\?\\usb#vid_046d&pid_0825#x", 0},
        {u"", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(VideoDeviceModel(c.path), c.model) << std::string(c.path, c.path + 20);
    EXPECT_EQ(VideoDeviceModel(nullptr), 0u);
}

TEST_F(VideoDeviceEnum, LongNamesAndPathsAreCutTo255) {
    const std::u16string name(300, u'n');
    // The prefix takes 12 characters, so the cut path keeps it plus 243 of the 300 p's.
    const std::u16string path = u"@device:pnp:" + std::u16string(300, u'p');
    sim::DeclareCamera(Cam(name.c_str(), path.c_str()));
    ASSERT_EQ(QVS_Initialize(), 1);
    _VIDEO_CAPTURE_INFO info;
    ASSERT_EQ(QVS_GetVideoCaptureInfo(0, &info), 1);
    // The string is built up to the first zero, so equality also proves that a terminator follows
    // the 255 characters.
    EXPECT_EQ(std::u16string(info.name), name.substr(0, 255));
    EXPECT_EQ(std::u16string(info.devicePath), path.substr(0, 255));
}

}  // namespace
