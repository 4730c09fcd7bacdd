#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "settings.h"

namespace {

TEST(CardHostSettings, HardwareIdsGiveThePciIdentity) {
    struct Case {
        const char* id;
        bool valid;
        USHORT subsystemVendor;
        USHORT subsystem;
        UCHAR revision;
    };
    const Case cases[] = {
        {"PCI\\VEN_1B00&DEV_7319&SUBSYS_A1015E27&REV_00", true, 0x5E27, 0xA101, 0},
        {"PCI\\VEN_1B00&DEV_7319&SUBSYS_A10D5E27&REV_03", true, 0x5E27, 0xA10D, 3},
        {"PCI\\VEN_1B00&DEV_7319&SUBSYS_72841B00", true, 0x1B00, 0x7284, 0},
        {"USB\\VID_1B00&PID_7319", false, 0, 0, 0},
        {"PCI\\VEN_1B00&DEV_7319", false, 0, 0, 0},
        {"PCI\\VEN_XYZ&DEV_7319&SUBSYS_A1015E27", false, 0, 0, 0},
    };
    for (const Case& c : cases) {
        card::PciIdentity pci;
        ASSERT_EQ(cardhost::ParseHardwareId(c.id, &pci), c.valid) << c.id;
        if (!c.valid)
            continue;
        EXPECT_EQ(pci.SubsystemVendorId, c.subsystemVendor) << c.id;
        EXPECT_EQ(pci.SubsystemId, c.subsystem) << c.id;
        EXPECT_EQ(pci.Revision, c.revision) << c.id;
        EXPECT_EQ(pci.HardwareId().rfind(c.id, 0), 0u) << c.id;
    }
}

TEST(CardHostSettings, TheCommandLineOverridesTheSettingsFile) {
    const std::string path = ::testing::TempDir() + "cardhost-settings.txt";
    FILE* file = std::fopen(path.c_str(), "w");
    std::fputs(
        "# the board and where the host listens\nhardware-id=PCI\\VEN_1B00&DEV_7319&SUBSYS_A1075E27&REV_00\n"
        "port=4000\ntest-driver\nrun-dir=/tmp/from-file\n",
        file);
    std::fclose(file);
    cardhost::HostSettings settings;
    std::string error;
    ASSERT_TRUE(cardhost::ParseSettings({"--port", "5000", "--settings", path}, &settings, &error)) << error;
    EXPECT_EQ(settings.pci.SubsystemId, 0xA107);
    EXPECT_EQ(settings.port, 5000u);
    EXPECT_TRUE(settings.testDriver);
    EXPECT_EQ(settings.runDir, "/tmp/from-file");
    std::filesystem::remove(path);

    for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
             {"--port", "70000"}, {"--board", "G1"}, {"--colour", "red"}, {"--port"}, {"--settings", "/nonexistent"}}) {
        cardhost::HostSettings ignored;
        EXPECT_FALSE(cardhost::ParseSettings(bad, &ignored, &error)) << bad[0];
    }
}

}  // namespace
