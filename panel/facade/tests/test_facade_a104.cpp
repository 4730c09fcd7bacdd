// The facade's power query against the real driver on a board with
// headphone sense, where the driver's power state is the headphone jack: a
// level read is never a missing power cable, so headphones in or out the
// card counts as powered.
#include "DriverInstance2.h"
#include "DspFuncSupport.h"
#include "driverhost.h"

#include "com/classfactory.h"

#include <win/machine.h>

#include <gtest/gtest.h>

namespace {

constexpr ULONG kMachinePlugHeadphone = 2;

TEST(FacadeHeadphoneSenseTest, HeadphonesInOrOutTheCardCountsAsPowered) {
    ASSERT_TRUE(UseDriverHost()) << "no card host fixture";
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
    auto* factory = new CClassFactory;
    factory->AddRef();
    DWORD cookie = 0;
    ASSERT_EQ(CoRegisterClassObject(CLSID_LxDevice, factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie), S_OK);
    factory->Release();
    ASSERT_NE(CDriverInstance2::GetInstance()->GetAudio(), nullptr);

    for (ULONG plugged : {0u, 1u, 0u}) {
        SCOPED_TRACE(plugged);
        ASSERT_EQ(win::MachineRequestForTest(kMachinePlugHeadphone, plugged, 0), 0);
        int connected = -1;
        EXPECT_TRUE(CDspFuncSupport::getAuxPowerConnected(&connected));
        EXPECT_EQ(connected, 1);
        EXPECT_TRUE(CDspFuncSupport::isAuxPowerConnected());
    }

    CDriverInstance2::DestroyInstance();
    CoRevokeClassObject(cookie);
    CoUninitialize();
}

}  // namespace
