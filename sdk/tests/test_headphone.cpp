// The power monitor against the real driver on a board with headphone
// sense: a headphone plug raises the driver's key, the instance reads the
// GPIO state again and tells its window.
#include "driverhost.h"

#include <win/machine.h>

namespace {

constexpr ULONG kMachinePlugHeadphone = 2;

using HeadphoneTest = DriverHostTest;

TEST_F(HeadphoneTest, AHeadphonePlugReachesTheWindowAsPower) {
    ASSERT_EQ(win::MachineRequestForTest(kMachinePlugHeadphone, 1, 0), 0);
    const std::vector<WPARAM> got = window.WaitFor(MSG_POWER_NOTIFICATION);
    EXPECT_EQ(std::count(got.begin(), got.end(), MSG_POWER_NOTIFICATION), 1) << got.size();

    // The same state through the power object, which this board offers.
    ILxPower* power = nullptr;
    ASSERT_EQ(instance->QueryInterface(IID_ILxPower, reinterpret_cast<void**>(&power)), S_OK);
    ULONG state = 0xFFFFFFFF;
    EXPECT_EQ(power->GetPowerState(&state), S_OK);
    EXPECT_NE(state, 0xFFFFFFFFu);
    EXPECT_EQ(power->GetPowerState(nullptr), E_FAIL);
    EXPECT_EQ(power->Release(), 0u);
}

}  // namespace
