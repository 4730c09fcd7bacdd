// The hook switch against the real driver: on a host whose driver answers the
// low-latency channel, and on one whose driver does not.
#include "DriverInstance2.h"
#include "MicNotice.h"
#include "driverhost.h"
#include "registered_library.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

class HookSwitchFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(UseDriverHost()) << "no card host fixture";
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
        library = std::make_unique<RegisteredLibrary>();
        ASSERT_NE(CDriverInstance2::GetInstance()->GetAudio(), nullptr);
    }
    void TearDown() override {
        CDriverInstance2::DestroyInstance();
        library.reset();
        CoUninitialize();
    }

    std::unique_ptr<RegisteredLibrary> library;
};

using HookSwitchDriverTest = HookSwitchFixture;
using HookSwitchWithoutChannelTest = HookSwitchFixture;

TEST_F(HookSwitchDriverTest, ASetValueReadsBackAsOnOrOff) {
    for (int set : {0, 1, 5, 0}) {
        int value = set;
        ASSERT_TRUE(AccessHookSwitch(TRUE, &value)) << set;
        value = -1;
        ASSERT_TRUE(AccessHookSwitch(FALSE, &value)) << set;
        EXPECT_EQ(value, set != 0 ? 1 : 0) << set;
    }
}

TEST_F(HookSwitchWithoutChannelTest, NeitherGetNorSetSucceedsAndTheValueStays) {
    int value = 7;
    EXPECT_FALSE(AccessHookSwitch(FALSE, &value));
    EXPECT_EQ(value, 7);
    EXPECT_FALSE(AccessHookSwitch(TRUE, &value));
    EXPECT_EQ(value, 7);
}

}  // namespace
