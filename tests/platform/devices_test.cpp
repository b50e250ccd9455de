// The virtual device registry: default set, declaring, clearing, resetting.
#include "sim/devices.h"

#include <gtest/gtest.h>

namespace sim = vuv::sim;

class DeviceRegistry : public ::testing::Test {
protected:
    // Runs after each test, also one that a failed ASSERT cut short, so what one test declares or
    // clears does not reach the next.
    void TearDown() override { sim::ResetDevices(); }
};

TEST_F(DeviceRegistry, DefaultSetHoldsOneOfEachKind) {
    sim::ResetDevices();
    ASSERT_EQ(sim::CameraIds().size(), 1u);
    auto cam = sim::GetCamera(sim::CameraIds()[0]);
    ASSERT_TRUE(cam);
    ASSERT_TRUE(cam->friendlyName && cam->displayName);
    ASSERT_EQ(cam->pins.size(), 1u);
    const auto& caps = cam->pins[0].capabilities;
    ASSERT_EQ(caps.size(), 36u);  // 6 formats x 3 sizes x 2 rates
    EXPECT_EQ(caps[0].compression, MAKEFOURCC('Y', 'U', 'Y', '2'));
    EXPECT_EQ(caps[0].width, 640);
    // The rate varies fastest: entries 0 and 1 hold 333333 and 166666 units of 100 ns, about 30
    // and 60 frames a second.
    EXPECT_EQ(caps[0].frameDuration, 333333);
    EXPECT_EQ(caps[1].frameDuration, 166666);
    EXPECT_EQ(caps[35].bitCount, 32);
    EXPECT_EQ(caps[35].compression, DWORD(BI_RGB));
    EXPECT_EQ(caps[35].height, 1080);
    EXPECT_TRUE(caps[35].range.has_value());
    EXPECT_EQ(sim::FindCameraByDisplayName(*cam->displayName), sim::CameraIds()[0]);

    ASSERT_EQ(sim::Endpoints().size(), 1u);
    auto ds = sim::DSoundDevices();
    ASSERT_EQ(ds.size(), 2u);
    EXPECT_EQ(ds[0].dataFlow, sim::kDataFlowCapture);
    EXPECT_EQ(ds[1].dataFlow, sim::kDataFlowRender);
}

TEST_F(DeviceRegistry, DeclareClearAndReset) {
    sim::ClearDevices();
    EXPECT_TRUE(sim::CameraIds().empty());
    EXPECT_TRUE(sim::Endpoints().empty());
    EXPECT_TRUE(sim::DSoundDevices().empty());

    sim::Camera c;
    c.friendlyName = std::u16string(u"A");
    int a = sim::DeclareCamera(c);
    // The same struct is declared again under another name. The two ids must still differ, and
    // CameraIds lists them in the order of declaration.
    c.friendlyName = std::u16string(u"B");
    int b = sim::DeclareCamera(c);
    EXPECT_NE(a, b);
    EXPECT_EQ(sim::CameraIds(), (std::vector<int>{a, b}));
    EXPECT_TRUE(sim::UpdateCamera(b, [](sim::Camera& cam) { cam.deviceType = 7; }));
    EXPECT_EQ(sim::GetCamera(b)->deviceType, 7u);
    EXPECT_FALSE(sim::FindCameraByDisplayName(u"nothing"));

    sim::ResetDevices();
    // An id from before the reset must not name the default camera that replaces it, or a stale id
    // would read or change another device. Both calls report the unknown id with a false result.
    EXPECT_FALSE(sim::GetCamera(a));
    EXPECT_FALSE(sim::UpdateCamera(a, [](sim::Camera&) {}));
    EXPECT_EQ(sim::CameraIds().size(), 1u);
}
