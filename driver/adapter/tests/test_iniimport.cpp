// The installation INI import: source choice by version, the value rules, the
// board's sections and subkeys, hostile files, and the import at device start.
#include "iniimport.h"

#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "controlcodes.h"
#include "driver_fixture.h"
#include "ini_scramble.h"

namespace {

// The default card's line in the section "QUORVEL".
const std::string kBoardKey = "PCI\\VEN_1b00&DEV_7319&SUBSYS_a1015e27";

std::string Ini(const std::string& version, const std::string& body, const std::string& section = "Board") {
    return "[VERSION]\r\nVersion=" + version + "\r\n[QUORVEL]\r\n" + kBoardKey + " = " + section + " ; the card\r\n" +
           body;
}

struct StoredValue {
    bool present = false;
    ULONG type = 0;
    std::vector<UCHAR> bytes;
};

std::string Repeat(const std::string& piece, size_t times) {
    std::string text;
    for (size_t i = 0; i < times; ++i) {
        text += piece;
    }
    return text;
}

std::vector<UCHAR> Dword(ULONG value) {
    return {UCHAR(value), UCHAR(value >> 8), UCHAR(value >> 16), UCHAR(value >> 24)};
}

std::vector<UCHAR> WideText(const std::string& text) {
    std::vector<UCHAR> bytes;
    for (char c : text) {
        bytes.push_back(UCHAR(c));
        bytes.push_back(0);
    }
    bytes.push_back(0);
    bytes.push_back(0);
    return bytes;
}

class IniImportTest : public DriverTest {
protected:
    void SetUp() override {
        root =
            std::filesystem::temp_directory_path() / ("tiveox-ini-" + std::to_string(::getpid()) + "-" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(root);
        std::filesystem::create_directories(root / "windows" / "system32");
        wdk::SetMachineRoots({root.string(), (root / "windows").string(), ""});
        AddCard();
    }
    void TearDown() override {
        DriverTest::TearDown();
        std::filesystem::remove_all(root);
    }

    void WriteFile(const std::filesystem::path& path, const std::string& bytes) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    }
    void WritePlain(const std::string& text) { WriteFile(root / "windows" / "voroziza_TiveoX.ini", text); }
    void WriteScrambled(const std::string& text, const std::string& host = "MZ\x90\x00 host bytes",
                        long long declared = -1) {
        WriteFile(root / "windows" / "system32" / "voroziza_TiveoX.dll", tiveox::ScrambleIni(text, host, declared));
    }
    void RemoveSources() {
        std::filesystem::remove(root / "windows" / "voroziza_TiveoX.ini");
        std::filesystem::remove(root / "windows" / "system32" / "voroziza_TiveoX.dll");
    }

    void Import() {
        const HardwareIds ids = {0x1B00, 0x7319, 0x5E27, 0xA101};
        ImportInstallationIni(fdo, &ids);
    }

    // The stored value with its type, read straight from the settings key.
    StoredValue Stored(PCWSTR name, PCWSTR subKey = nullptr) {
        StoredValue result;
        PREGISTRYKEY driverKey = NULL;
        if (!NT_SUCCESS(
                PcNewRegistryKey(&driverKey, NULL, DriverRegistryKey, KEY_ALL_ACCESS, fdo, NULL, NULL, 0, NULL))) {
            return result;
        }
        PREGISTRYKEY settings = NULL;
        PREGISTRYKEY named = NULL;
        UNICODE_STRING keyName;
        RtlInitUnicodeString(&keyName, WSTR("Settings"));
        if (NT_SUCCESS(driverKey->NewSubKey(&settings, NULL, PagedPool, &keyName, KEY_ALL_ACCESS, NULL))) {
            PREGISTRYKEY key = settings;
            if (subKey != nullptr) {
                RtlInitUnicodeString(&keyName, subKey);
                key = NT_SUCCESS(settings->NewSubKey(&named, NULL, PagedPool, &keyName, KEY_ALL_ACCESS, NULL)) ? named
                                                                                                               : NULL;
            }
            std::vector<UCHAR> scratch(4096);
            auto info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(scratch.data());
            UNICODE_STRING valueName;
            RtlInitUnicodeString(&valueName, name);
            ULONG length = 0;
            if (key != NULL && NT_SUCCESS(key->QueryValueKey(&valueName, KeyValuePartialInformation, info,
                                                             ULONG(scratch.size()), &length))) {
                result.present = true;
                result.type = info->Type;
                result.bytes.assign(info->Data, info->Data + info->DataLength);
            }
        }
        if (named != NULL) {
            named->Release();
        }
        if (settings != NULL) {
            settings->Release();
        }
        driverKey->Release();
        return result;
    }

    ULONG StoredNumber(PCWSTR name) {
        ULONG value = 0xFFFFFFFF;
        RegAccessDeviceSettingBinary(fdo, REGACCESS_READ, &value, sizeof(value), name);
        return value;
    }

    std::filesystem::path root;
};

TEST_F(IniImportTest, ValuesFollowTheTokenRules) {
    struct Case {
        const char* line;
        PCWSTR name;
        ULONG type;
        std::vector<UCHAR> bytes;
    };
    const std::vector<Case> cases = {
        {"Decimal=10", WSTR("Decimal"), REG_BINARY, Dword(10)},
        {"OneByte=0x0F", WSTR("OneByte"), REG_BINARY, {0x0F}},
        {"LongHex=0x0F0", WSTR("LongHex"), REG_BINARY, Dword(0xF0)},
        {"Pair=0x01,0x02", WSTR("Pair"), REG_BINARY, {0x01, 0x02}},
        {"Commented = 10 ; ten", WSTR("Commented"), REG_BINARY, Dword(10)},
        {"Mixed=0x01 7, 0XAb", WSTR("Mixed"), REG_BINARY, {0x01, 7, 0, 0, 0, 0xAB}},
        {"Wrapped=4294967297", WSTR("Wrapped"), REG_BINARY, Dword(1)},
        {"  Indented\t=\t 3", WSTR("Indented"), REG_BINARY, Dword(3)},
        {"Text=Front Panel", WSTR("Text"), REG_SZ, WideText("FrontPanel")},
        {"Empty=", WSTR("Empty"), REG_BINARY, {}},
        {"\tTabbed=5", WSTR(""), REG_BINARY, Dword(5)},
    };
    std::string body = "[Board]\r\n";
    for (const Case& c : cases) {
        body += std::string(c.line) + "\r\n";
    }
    WritePlain(Ini("1", body));
    Import();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const StoredValue value = Stored(c.name);
        ASSERT_TRUE(value.present);
        EXPECT_EQ(value.type, c.type);
        EXPECT_EQ(value.bytes, c.bytes);
    }
    EXPECT_EQ(StoredNumber(WSTR("IniVersion")), 1u);
}

TEST_F(IniImportTest, TheNewerSourceIsImportedOnlyAboveTheStoredVersion) {
    struct Case {
        const char* plainVersion;      // nullptr: no plain file
        const char* scrambledVersion;  // nullptr: no scrambled file
        ULONG storedVersion;           // "IniVersion" before the import; 0 none
        ULONG importedFrom;            // "Source" after: 1 plain, 2 scrambled, 0 nothing
        ULONG versionAfter;
    };
    const Case cases[] = {
        {"5", "5", 0, 1, 5},       {"5", "6", 0, 2, 6},     {nullptr, "3", 3, 0, 3},
        {nullptr, "3", 0, 2, 3},   {"7", nullptr, 6, 1, 7}, {"7", nullptr, 7, 0, 7},
        {"0x10", "15", 15, 1, 16}, {"4, 9", "8", 0, 2, 8},  {"Text", "1", 0, 2, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.plainVersion ? c.plainVersion : "-") + " / " +
                     (c.scrambledVersion ? c.scrambledVersion : "-") + " / " + std::to_string(c.storedVersion));
        RemoveSources();
        if (c.plainVersion != nullptr) {
            WritePlain(Ini(c.plainVersion, "[Board]\r\nSource=1\r\n"));
        }
        if (c.scrambledVersion != nullptr) {
            WriteScrambled(Ini(c.scrambledVersion, "[Board]\r\nSource=2\r\n"));
        }
        WriteSetting(WSTR("IniVersion"), c.storedVersion);
        WriteSetting(WSTR("Source"), 0);
        Import();
        EXPECT_EQ(StoredNumber(WSTR("Source")), c.importedFrom);
        EXPECT_EQ(StoredNumber(WSTR("IniVersion")), c.versionAfter);
    }
}

TEST_F(IniImportTest, NoSourceWritesNoVersion) {
    Import();
    EXPECT_FALSE(Stored(WSTR("IniVersion")).present);

    // A scrambled file without the marker counts as absent.
    WriteFile(root / "windows" / "system32" / "voroziza_TiveoX.dll", "IniLength=22        \r\n" + Ini("9", ""));
    Import();
    EXPECT_FALSE(Stored(WSTR("IniVersion")).present);
}

TEST_F(IniImportTest, OnlyTheBoardsSectionsAfterItsLineAreImported) {
    WritePlain("[Board]\r\nTooEarly=1\r\n" + Ini("2",
                                                 "[Other]\r\nForeign=1\r\n"
                                                 "[Board]\r\nFirst=1\r\n\r\nAfterBlank=1\r\n"
                                                 "[Other]\r\nForeign2=1\r\n"
                                                 "[Board:Conv]\r\nInConv=0x22\r\n"
                                                 "[Boarding]\r\nPrefix=1\r\n"
                                                 "[Board]\r\nResumed=1\r\n; a comment\r\nAfterComment=1\r\n"
                                                 "[Board]\r\nLast=1",
                                                 "Board"));
    Import();
    for (PCWSTR name : {WSTR("First"), WSTR("Resumed"), WSTR("Last")}) {
        EXPECT_TRUE(Stored(name).present);
    }
    for (PCWSTR name : {WSTR("TooEarly"), WSTR("Foreign"), WSTR("Foreign2"), WSTR("AfterBlank"), WSTR("Prefix"),
                        WSTR("AfterComment"), WSTR("InConv")}) {
        EXPECT_FALSE(Stored(name).present);
    }
    const StoredValue conv = Stored(WSTR("InConv"), WSTR("Conv"));
    ASSERT_TRUE(conv.present);
    EXPECT_EQ(conv.bytes, std::vector<UCHAR>{0x22});
}

TEST_F(IniImportTest, AnUnlistedBoardImportsNothingAndTriesAgainNextTime) {
    WritePlain(
        "[VERSION]\r\nVersion=3\r\n[QUORVEL]\r\nPCI\\VEN_1b00&DEV_7319&SUBSYS_a1025e27=Other\r\n"
        "[Other]\r\nForeign=1\r\n");
    Import();
    EXPECT_FALSE(Stored(WSTR("Foreign")).present);
    EXPECT_FALSE(Stored(WSTR("IniVersion")).present);

    // Listed in upper case now: the key compares case-insensitively.
    WritePlain(
        "[VERSION]\r\nVersion=3\r\n[QUORVEL]\r\nPCI\\VEN_1B00&DEV_7319&SUBSYS_A1015E27\t=\tMine;x\r\n"
        "[Mine]\r\nOwn=1\r\n");
    Import();
    EXPECT_TRUE(Stored(WSTR("Own")).present);
    EXPECT_EQ(StoredNumber(WSTR("IniVersion")), 3u);
}

// Files that once ran scans past the line or the name fields: each bad part is
// dropped and the rest still imports.
TEST_F(IniImportTest, OversizedPartsAreDroppedAndTheRestImports) {
    const std::string longName(60, 'S');
    const std::string body = "[" + longName + "]\r\nLongSection=1\r\n" +            //
                             "[Board]\r\nBeforeLongLine=1\r\n" +                    //
                             "Huge=" + std::string(5000, '7') + "\r\n" +            // a 5,000-byte line
                             "AfterLongLine=1\r\n" +                                //
                             "[Board]\r\nBig=" + std::string(1025, 'v') + "\r\n" +  // a 1,025-byte value
                             "AfterBigValue=1\r\n" +                                //
                             "[Board]\r\n" + std::string(200, 'K') + "=1\r\nAfterLongKey=1\r\n" +
                             "[Board:" + std::string(100, 'C') + "]\r\nInLongSubKey=1\r\n" +
                             "[Board]\r\nFits=" + Repeat("1,", 256) + "\r\n" +  // 1,024 bytes
                             "[Board]\r\nOverflows=" + Repeat("1,", 257) + "\r\n" + "[Board]\r\nEnd=1\r\n";
    // The long name on another board's line is never copied.
    WritePlain("[VERSION]\r\nVersion=1\r\n[QUORVEL]\r\nPCI\\VEN_1b00&DEV_7319&SUBSYS_a1025e27=" + longName + "\r\n" +
               kBoardKey + "=Board\r\n" + body);
    Import();
    EXPECT_TRUE(Stored(WSTR("BeforeLongLine")).present);
    EXPECT_TRUE(Stored(WSTR("End")).present);
    for (PCWSTR name : {WSTR("LongSection"), WSTR("Huge"), WSTR("AfterLongLine"), WSTR("Big"), WSTR("AfterBigValue"),
                        WSTR("AfterLongKey"), WSTR("InLongSubKey")}) {
        EXPECT_FALSE(Stored(name).present);
    }
    EXPECT_EQ(Stored(WSTR("Fits")).bytes.size(), 1024u);
    EXPECT_FALSE(Stored(WSTR("Overflows")).present);

    // The board's own section name over the limit: nothing is imported.
    RemoveSources();
    WritePlain(Ini("2", "[" + longName + "]\r\nLongOwn=1\r\n", longName));
    Import();
    EXPECT_FALSE(Stored(WSTR("LongOwn")).present);
    EXPECT_EQ(StoredNumber(WSTR("IniVersion")), 1u);
}

TEST_F(IniImportTest, AnEmbeddedLengthPastTheFileMakesTheSourceAbsent) {
    const std::string text = Ini("9", "[Board]\r\nScrambled=1\r\n");
    for (long long declared : {static_cast<long long>(text.size()) + 1, 0xFFFFFFF0LL, 0x7FFFFFFFLL}) {
        SCOPED_TRACE(declared);
        WritePlain(Ini("2", "[Board]\r\nPlain=1\r\n"));
        WriteScrambled(text, "host", declared);
        WriteSetting(WSTR("IniVersion"), 0);
        Import();
        EXPECT_TRUE(Stored(WSTR("Plain")).present);
        EXPECT_FALSE(Stored(WSTR("Scrambled")).present);
    }
    // A shorter length ends the text inside its block.
    WriteScrambled(text + "[Board]\r\nBeyond=1\r\n", "host", static_cast<long long>(text.size()));
    WriteSetting(WSTR("IniVersion"), 0);
    Import();
    EXPECT_TRUE(Stored(WSTR("Scrambled")).present);
    EXPECT_FALSE(Stored(WSTR("Beyond")).present);
}

TEST_F(IniImportTest, StartImportsTheBoardsDefaultsOnceAndAgainForANewerFile) {
    WritePlain(Ini("1", "[Board]\r\nSpeakerConfig=6\r\nFrontPanelType=1\r\n"));
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    UCHAR frontPanel[5] = {1, 0, 0, 0, 0xFF};
    ASSERT_EQ(Adapter()->Control(CONTROL_FRONT_PANEL_TYPE, frontPanel, sizeof(frontPanel)), STATUS_SUCCESS);
    EXPECT_EQ(frontPanel[4], 1);
    EXPECT_EQ(StoredNumber(WSTR("SpeakerConfig")), 6u);

    // A user's change survives the next start: the file is not newer.
    WriteSetting(WSTR("SpeakerConfig"), 2);
    DriverTest::TearDown();
    AddCard();
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    EXPECT_EQ(StoredNumber(WSTR("SpeakerConfig")), 2u);

    // A newer scrambled file brings the defaults back.
    WriteScrambled(Ini("2", "[Board]\r\nSpeakerConfig=6\r\n"));
    DriverTest::TearDown();
    AddCard();
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    EXPECT_EQ(StoredNumber(WSTR("SpeakerConfig")), 6u);
    EXPECT_EQ(StoredNumber(WSTR("IniVersion")), 2u);
}

TEST(IniNumberTest, FollowsTheNumberRule) {
    struct Case {
        const char* token;
        ULONG value;
    } cases[] = {{"10", 10},         {"0x1f", 0x1F},
                 {"0XFF", 0xFF},     {"0x", 72 /* decimal: "x" weighs its distance from "0" */},
                 {"x12", 0},         {"", 0},
                 {"0x100000001", 1}, {"007", 7},
                 {"0xFFFFFFFF", ~0u}};
    for (const Case& c : cases) {
        EXPECT_EQ(IniParseNumber(c.token, ULONG(strlen(c.token))), c.value) << c.token;
    }
}

}  // namespace
