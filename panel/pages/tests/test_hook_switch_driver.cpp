// The hook switch against the real driver: on a host whose driver answers the
// low-latency channel, and on one whose driver does not.
#include "MicNotice.h"
#include "driver_host_fixture.h"

#include <gtest/gtest.h>

namespace {

using HookSwitchDriverTest = DriverHostFixture;
using HookSwitchWithoutChannelTest = DriverHostFixture;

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
