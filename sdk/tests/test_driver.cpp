// The device library's objects against the card host running the real
// driver: the card is found through its analog topology filter and named
// from what the driver reports.
#include "device/lxdevice.h"

#include <win/devio.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

namespace {

constexpr char kInstanceIdPrefix[] = "PCI\\VEN_1B00&DEV_7319&SUBSYS_A1015E27&REV_00\\";

class DriverTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* runDir = std::getenv("TIVEOX_DRIVER_RUN_DIR");
        if (runDir == nullptr) {
            GTEST_SKIP() << "no card host with the driver runs: configure the Windows tree with TIVEOX_CARDHOST";
        }
        win::CardHostSettings settings;
        settings.address = "127.0.0.1";
        settings.portFile = std::string(runDir) + "\\port";
        settings.secretFile = std::string(runDir) + "\\secret";
        ASSERT_NE(GetFileAttributesA(settings.portFile.c_str()), INVALID_FILE_ATTRIBUTES) << settings.portFile;
        win::UseCardHost(settings);
        device = new CLxDevice;
        device->AddRef();
    }

    void TearDown() override {
        if (device != nullptr) {
            EXPECT_EQ(device->Release(), 0u);
        }
    }

    CLxDevice* device = nullptr;
};

TEST_F(DriverTest, InstanceZeroIsTheCardsAnalogFilterAndNamesTheCard) {
    auto start = std::chrono::steady_clock::now();
    ILxDeviceCategory* category = nullptr;
    ASSERT_EQ(device->QueryInterface(LXCATEGORY_LxAudio, reinterpret_cast<void**>(&category)), S_OK);
    ILxDeviceInstance* instance = nullptr;
    ASSERT_EQ(category->GetInstance(0, &instance), S_OK);
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    RecordProperty("ms_to_instance_0", static_cast<int>(elapsed.count()));
    std::printf("from the device object to instance 0 with its monitors: %lld ms\n",
                static_cast<long long>(elapsed.count()));

    LxDevicePathRecord record{};
    ASSERT_EQ(instance->GetDeviceInterfaceDetail(&record), S_OK);
    std::string path = record.DevicePath;
    EXPECT_EQ(path.substr(path.size() - 12), "\\aa_topology") << path;
    EXPECT_EQ(record.cbSize, 4 + path.size() + 1);
    char text[512] = "";
    EXPECT_EQ(instance->GetHardwareId(text), S_OK);
    EXPECT_EQ(std::string(text).rfind(kInstanceIdPrefix, 0), 0u) << text;
    EXPECT_EQ(instance->GetChipName(text), S_OK);
    EXPECT_STREQ(text, "LXI7319");
    EXPECT_EQ(instance->GetControllerName(text), S_OK);
    EXPECT_STREQ(text, "Quorvel Audio Controller");
    EXPECT_EQ(instance->GetDriverFileName(text), S_OK);
    EXPECT_STREQ(text, "TiveoX.SYS");
    // The analog filter has no selector 10; the converter filter answers it.
    EXPECT_EQ(instance->GetInfoString10(text), E_FAIL);

    EXPECT_EQ(instance->Release(), 0u);
    EXPECT_EQ(category->Release(), 0u);
}

}  // namespace
