// The power monitor against the real driver on a board with headphone
// sense: a headphone plug raises the driver's key, the instance reads the
// GPIO state again and tells its window.
#include "LxAudio.h"
#include "device/lxdevice.h"
#include "transport/kstransport.h"

#include <win/devio.h>
#include <win/machine.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr ULONG kMachinePlugHeadphone = 2;

TEST(HeadphoneTest, AHeadphonePlugReachesTheWindowAsPower) {
    const char* runDir = std::getenv("TIVEOX_DRIVER_RUN_DIR");
    ASSERT_NE(runDir, nullptr) << "the fixture names the card host's run folder";
    win::CardHostSettings settings;
    settings.address = "127.0.0.1";
    settings.portFile = std::string(runDir) + "\\port";
    settings.secretFile = std::string(runDir) + "\\secret";
    win::UseCardHost(settings);

    auto* device = new CLxDevice;
    device->AddRef();
    ILxDeviceCategory* category = nullptr;
    ASSERT_EQ(device->QueryInterface(LXCATEGORY_LxAudio, reinterpret_cast<void**>(&category)), S_OK);
    ILxDeviceInstance* instance = nullptr;
    ASSERT_EQ(category->GetInstance(0, &instance), S_OK);
    HWND hwnd = CreateWindowExA(0, "STATIC", "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    ASSERT_NE(hwnd, nullptr);
    EXPECT_EQ(instance->RegisterNotifyWindow(hwnd), S_OK);

    ASSERT_EQ(win::MachineRequestForTest(kMachinePlugHeadphone, 1, 0), 0);
    std::vector<WPARAM> got;
    for (int i = 0; i < 30 && std::find(got.begin(), got.end(), MSG_POWER_NOTIFICATION) == got.end(); ++i) {
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 100, QS_POSTMESSAGE);
        MSG msg;
        while (PeekMessageA(&msg, hwnd, WM_LXI_NOTIFY, WM_LXI_NOTIFY, PM_REMOVE)) {
            got.push_back(msg.wParam);
        }
    }
    EXPECT_EQ(std::count(got.begin(), got.end(), MSG_POWER_NOTIFICATION), 1) << got.size();

    // The same state through the power object, which this board offers.
    ILxPower* power = nullptr;
    ASSERT_EQ(instance->QueryInterface(IID_ILxPower, reinterpret_cast<void**>(&power)), S_OK);
    ULONG state = 0xFFFFFFFF;
    EXPECT_EQ(power->GetPowerState(&state), S_OK);
    EXPECT_NE(state, 0xFFFFFFFFu);
    EXPECT_EQ(power->GetPowerState(nullptr), E_FAIL);
    EXPECT_EQ(power->Release(), 0u);

    EXPECT_EQ(instance->Release(), 0u);
    EXPECT_EQ(category->Release(), 0u);
    EXPECT_EQ(device->Release(), 0u);
    DestroyWindow(hwnd);
}

}  // namespace
