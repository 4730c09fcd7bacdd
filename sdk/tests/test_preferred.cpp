// The Sound Mapper values and interface friendly names in the prefix's
// registry.
#include "mixer/preferred.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

constexpr char kClassKey[] = "SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E96C-E325-11CE-BFC1-08002BE10318}\\0042";
constexpr char kPath[] = "\\\\?\\pci#ven_1b00&dev_7319#4&1&0#{dda54a40-1e4c-11d1-a050-405705c10000}\\aa_topology";
constexpr char kInterfaceKey[] =
    "System\\CurrentControlSet\\Control\\DeviceClasses\\{dda54a40-1e4c-11d1-a050-405705c10000}\\"
    "##?#pci#ven_1b00&dev_7319#4&1&0#{dda54a40-1e4c-11d1-a050-405705c10000}\\#aa_topology\\Device Parameters";

class PreferredTest : public ::testing::Test {
protected:
    void SetUp() override {
        RegDeleteTreeA(HKEY_CURRENT_USER, kSoundMapperKey);
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kClassKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        DWORD count = 7;
        RegSetValueExA(key, "SetupPreferredAudioDevicesCount", 0, REG_DWORD, reinterpret_cast<BYTE*>(&count),
                       sizeof(count));
        RegCloseKey(key);
    }
    void TearDown() override {
        RegDeleteTreeA(HKEY_CURRENT_USER, kSoundMapperKey);
        RegDeleteKeyA(HKEY_LOCAL_MACHINE, kClassKey);
        RegDeleteTreeA(HKEY_LOCAL_MACHINE, kInterfaceKey);
    }

    static DWORD MapperDword(const char* name) {
        DWORD value = 0xFFFFFFFF;
        DWORD bytes = sizeof(value);
        RegGetValueA(HKEY_CURRENT_USER, kSoundMapperKey, name, RRF_RT_REG_DWORD, nullptr, &value, &bytes);
        return value;
    }
};

TEST_F(PreferredTest, TheKeyIsMadeOnceAndKeepsItsDevices) {
    char text[260] = "";
    EXPECT_FALSE(AccessPreferredDevice(FALSE, TRUE, text));  // no key yet
    EXPECT_TRUE(EnsureSoundMapperKey("Card Out", "Card In"));
    EXPECT_EQ(MapperDword("PreferredOnly"), 0u);
    EXPECT_EQ(MapperDword("SetupPreferredAudioDevicesCount"), 7u);
    EXPECT_TRUE(EnsureSoundMapperKey("Other", "Other"));
    EXPECT_TRUE(AccessPreferredDevice(FALSE, TRUE, text));
    EXPECT_STREQ(text, "Card Out");
    EXPECT_TRUE(AccessPreferredDevice(FALSE, FALSE, text));
    EXPECT_STREQ(text, "Card In");

    std::strcpy(text, "Second Card");
    EXPECT_TRUE(AccessPreferredDevice(TRUE, FALSE, text));
    char back[260] = "";
    EXPECT_TRUE(AccessPreferredDevice(FALSE, FALSE, back));
    EXPECT_STREQ(back, "Second Card");
    EXPECT_TRUE(AccessPreferredDevice(FALSE, TRUE, back));
    EXPECT_STREQ(back, "Card Out");
    EXPECT_FALSE(AccessPreferredDevice(FALSE, TRUE, nullptr));
}

TEST_F(PreferredTest, TheFriendlyNameComesFromTheInterfaceKey) {
    LxDevicePathRecord record{};
    std::strcpy(record.DevicePath, kPath);
    record.cbSize = 4 + sizeof(kPath);
    char name[300];
    EXPECT_FALSE(GetInterfaceFriendlyName(&record, name));  // no key
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kInterfaceKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const char kName[] = "Quorvel Audio Mixer";
    RegSetValueExA(key, "FriendlyName", 0, REG_SZ, reinterpret_cast<const BYTE*>(kName), sizeof(kName));
    EXPECT_TRUE(GetInterfaceFriendlyName(&record, name));
    EXPECT_STREQ(name, kName);
    // A name longer than 256 bytes does not fit.
    std::string longName(300, 'n');
    RegSetValueExA(key, "FriendlyName", 0, REG_SZ, reinterpret_cast<const BYTE*>(longName.c_str()),
                   static_cast<DWORD>(longName.size() + 1));
    EXPECT_FALSE(GetInterfaceFriendlyName(&record, name));
    RegCloseKey(key);
    EXPECT_FALSE(GetInterfaceFriendlyName(nullptr, name));
}

}  // namespace
