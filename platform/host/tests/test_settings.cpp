// Tests of the card host settings: hardware ids, file and command line, driver settings.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "settings.h"

namespace {

// Checks how text becomes the host's settings: a PCI hardware id through ParseHardwareId, and
// command-line arguments through ParseSettings, which fills a HostSettings and an error string.
// Most tests walk a table of inputs. They assert first that the input was accepted or refused as
// expected, and look at parsed values only for accepted rows. The override test also writes a
// temporary settings file, so file and arguments meet in one call.
TEST(CardHostSettings, HardwareIdsGiveThePciIdentity) {
    struct Case {
        const char* id;
        bool valid;
        USHORT subsystemVendor;
        USHORT subsystem;
        UCHAR revision;
    };
    // SUBSYS_ holds the subsystem in its first four digits and the vendor in its last four:
    // A1015E27 gives 0xA101 and 0x5E27. A missing REV_ reads as revision 0, but a missing SUBSYS_
    // refuses the id.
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
        // A prefix match, not equality: the id built back may carry more than the input, as for
        // the row without REV_.
        EXPECT_EQ(pci.HardwareId().rfind(c.id, 0), 0u) << c.id;
    }
}

TEST(CardHostSettings, TheCommandLineOverridesTheSettingsFile) {
    const std::string path = ::testing::TempDir() + "cardhost-settings.txt";
    FILE* file = std::fopen(path.c_str(), "w");
    // File lines are the options without their dashes; flags such as test-driver stand alone,
    // without an equals sign.
    std::fputs(
        "# the board and where the host listens\nhardware-id=PCI\\VEN_1B00&DEV_7319&SUBSYS_A1075E27&REV_00\n"
        "port=4000\ntest-driver\nrun-dir=/tmp/from-file\ntest-hooks\nclock=stepped\n",
        file);
    std::fclose(file);
    cardhost::HostSettings settings;
    std::string error;
    // --port stands before --settings, yet its 5000 must beat the file's 4000, so precedence does
    // not follow argument order.
    ASSERT_TRUE(cardhost::ParseSettings({"--port", "5000", "--settings", path}, &settings, &error)) << error;
    EXPECT_EQ(settings.pci.SubsystemId, 0xA107);
    EXPECT_EQ(settings.port, 5000u);
    EXPECT_TRUE(settings.testDriver);
    EXPECT_EQ(settings.runDir, "/tmp/from-file");
    EXPECT_TRUE(settings.steppedClock);
    std::filesystem::remove(path);

    // 70000 exceeds the 16-bit port range. A stepped clock is refused without --test-hooks, so the
    // last row passes that flag to leave the clock's value as the only fault.
    for (const std::vector<std::string>& bad :
         std::vector<std::vector<std::string>>{{"--port", "70000"},
                                               {"--board", "G1"},
                                               {"--colour", "red"},
                                               {"--port"},
                                               {"--settings", "/nonexistent"},
                                               {"--clock", "stepped"},
                                               {"--test-hooks", "--clock", "sometimes"}}) {
        cardhost::HostSettings ignored;
        EXPECT_FALSE(cardhost::ParseSettings(bad, &ignored, &error)) << bad[0];
    }
}

TEST(CardHostSettings, DriverSettingsAndTestHooks) {
    struct Case {
        const char* value;
        bool valid;
        const char* name;
        uint64_t number;
    };
    // The last colon splits name from number, so "Odd:Name:4294967295" keeps a colon in its name.
    // Ordinary values stop at 32 bits: 4294967295 passes and 4294967296 fails. The check key stops
    // at 64 bits.
    const Case cases[] = {
        {"UvekSys:1", true, "UvekSys", 1},
        {"MaximumDevice:0x2", true, "MaximumDevice", 2},
        {"Odd:Name:4294967295", true, "Odd:Name", 0xFFFFFFFF},
        // The check key alone is 8 bytes wide, whatever the case of its name.
        {"UvekCheckKey:0x0123456789ABCDEF", true, "UvekCheckKey", 0x0123456789ABCDEFull},
        {"uvekcheckkey:18446744073709551615", true, "uvekcheckkey", ~0ull},
        {"UvekCheckKey:18446744073709551616", false, "", 0},
        {"UvekSys:0x100000000", false, "", 0},
        {"UvekSys", false, "", 0},
        {":1", false, "", 0},
        {"UvekSys:", false, "", 0},
        {"UvekSys:-1", false, "", 0},
        {"UvekSys:4294967296", false, "", 0},
        {"UvekSys:1x", false, "", 0},
    };
    for (const Case& c : cases) {
        // Fresh for each row, since settings accumulate and the size check below expects exactly
        // one.
        cardhost::HostSettings settings;
        std::string error;
        ASSERT_EQ(cardhost::ParseSettings({"--driver-setting", c.value}, &settings, &error), c.valid) << c.value;
        if (!c.valid) {
            EXPECT_FALSE(error.empty());
            continue;
        }
        ASSERT_EQ(settings.driverSettings.size(), 1u);
        EXPECT_EQ(settings.driverSettings[0].first, c.name);
        EXPECT_EQ(settings.driverSettings[0].second, c.number);
        // Works because both accepted check key rows hold numbers above 32 bits; the other
        // accepted rows do not, and expect 4 bytes.
        EXPECT_EQ(cardhost::DriverSettingBytes(c.name), c.number > 0xFFFFFFFFull ? 8u : 4u) << c.value;
    }
    EXPECT_EQ(cardhost::DriverSettingBytes("UvekCheckKey"), 8u);
    cardhost::HostSettings settings;
    std::string error;
    // Repeating the option adds an entry instead of replacing the earlier one.
    ASSERT_TRUE(cardhost::ParseSettings({"--test-hooks", "--driver-setting", "A:1", "--driver-setting", "B:2"},
                                        &settings, &error));
    EXPECT_TRUE(settings.testHooks);
    EXPECT_EQ(settings.driverSettings.size(), 2u);
}

TEST(CardHostSettings, KernelVersionsAreThreeDecimalParts) {
    struct Case {
        const char* value;
        bool valid;
        std::array<ULONG, 3> parts;
    };
    // Exactly three parts are needed, each non-empty and unsigned. 2600 and 6000 fit, while 70000
    // is too large for a part.
    const Case cases[] = {
        {"5.1.2600", true, {5, 1, 2600}},
        {"6.0.6000", true, {6, 0, 6000}},
        {"5.1", false, {}},
        {"5.1.2600.1", false, {}},
        {"5.-1.2600", false, {}},
        {"5..2600", false, {}},
        {"a.b.c", false, {}},
        {"5.1.70000", false, {}},
    };
    for (const Case& c : cases) {
        cardhost::HostSettings settings;
        std::string error;
        ASSERT_EQ(cardhost::ParseSettings({"--kernel-version", c.value}, &settings, &error), c.valid) << c.value;
        if (c.valid) {
            // Must stop the test when empty, because the next line dereferences the optional.
            ASSERT_TRUE(settings.kernelVersion.has_value());
            EXPECT_EQ(*settings.kernelVersion, c.parts) << c.value;
        } else {
            EXPECT_FALSE(error.empty()) << c.value;
        }
    }
}

}  // namespace
