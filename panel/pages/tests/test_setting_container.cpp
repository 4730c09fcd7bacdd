// The tab containers' command map and the tab they keep in the settings
// INI, without windows.
#include "KestroAudioCenter.h"
#include "SettingContainer.h"
#include "test_temp_file.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

namespace {

// Checks, with no window created, how a command id turns into a tab index and how the two
// container types keep their current tab in the CUSTOMER section. Each case points the global INI
// path at a temporary file, which the containers and the helpers Store and Stored then share. A
// container writes its tab when it is destroyed, so the case that checks this ends the container's
// scope before reading the file. The path must therefore be set before a container is used and
// stay in place until it is gone.
class SettingContainerTest : public ::testing::Test {
protected:
    void SetUp() override { theApp.m_strIniPath = TestTempFile(L"settings"); }
    void TearDown() override { ::DeleteFileW(theApp.m_strIniPath); }

    static void Store(LPCWSTR key, LPCWSTR value) {
        // A failed assertion here leaves only this helper; the calling test goes on with the key
        // unwritten.
        ASSERT_TRUE(::WritePrivateProfileStringW(L"CUSTOMER", key, value, theApp.m_strIniPath));
    }
    static CString Stored(LPCWSTR key) {
        // The fallback text tells a missing key from one stored with an empty value.
        wchar_t value[64] = {};
        ::GetPrivateProfileStringW(L"CUSTOMER", key, L"<none>", value, 64, theApp.m_strIniPath);
        return value;
    }
};

TEST_F(SettingContainerTest, EachTabCommandSelectsItsTabInItsContainer) {
    CSettingContainer music;
    CSettingContainerTiveo karaoke;
    for (UINT id = 1010; id <= 1018; ++id) {
        EXPECT_EQ(music.GetTabIndexOfCommand(id), static_cast<int>(id - 1010)) << id;
        EXPECT_EQ(karaoke.GetTabIndexOfCommand(id), -1) << id;
    }
    // The karaoke indexes have a gap: 1021 gives 3, not 1021 - 1019 = 2, so subtracting a base id
    // does not work here as it does for music.
    const struct {
        UINT id;
        int tab;
    } karaokeTabs[] = {{1019, 0}, {1020, 1}, {1021, 3}};
    for (const auto& c : karaokeTabs) {
        EXPECT_EQ(karaoke.GetTabIndexOfCommand(c.id), c.tab) << c.id;
        EXPECT_EQ(music.GetTabIndexOfCommand(c.id), -1) << c.id;
    }
    // 1009 and 1022 lie just outside the two id ranges, and 0xFFFFFFFF would become -1 if an id
    // were treated as signed.
    for (UINT id : {0u, 1009u, 1022u, 0xFFFFFFFFu}) {
        EXPECT_EQ(music.GetTabIndexOfCommand(id), -1) << id;
        EXPECT_EQ(karaoke.GetTabIndexOfCommand(id), -1) << id;
    }
}

TEST_F(SettingContainerTest, NineItemsAndNoneSelectedAtFirst) {
    CSettingContainer music;
    EXPECT_EQ(music.m_nCurrent, CSettingContainer::NO_TAB);
    for (int n = 0; n < CSettingContainer::TABS; ++n) {
        ASSERT_NE(music.GetTabItem(n), nullptr) << n;
        EXPECT_EQ(music.GetTabItem(n)->m_nIndex, n);
        EXPECT_TRUE(music.GetTabItem(n)->m_bEnabled);
        EXPECT_EQ(music.GetPage(n), nullptr);
    }
    for (int n : {-1, 9, 100}) {
        EXPECT_EQ(music.GetTabItem(n), nullptr) << n;
        EXPECT_EQ(music.GetPage(n), nullptr) << n;
    }
}

// Before its buttons exist a container offers no tab, the main tab
// included: a selection ends with nothing selected.
TEST_F(SettingContainerTest, ASelectionBeforeTheButtonsSelectsNothing) {
    for (int n : {0, 3, 8}) {
        CSettingContainer music;
        CSettingContainerTiveo karaoke;
        music.SelectTab(n);
        karaoke.SelectTab(n);
        EXPECT_EQ(music.m_nCurrent, CSettingContainer::NO_TAB) << n;
        EXPECT_EQ(karaoke.m_nCurrent, CSettingContainer::NO_TAB) << n;
    }
}

TEST_F(SettingContainerTest, OnlyATabIndexIsKept) {
    const struct {
        int current;
        const wchar_t* stored;
    } cases[] = {{0, L"0"}, {4, L"4"}, {8, L"8"}, {-1, L"<none>"}, {9, L"<none>"}, {100, L"<none>"}};
    // Each pass starts without a file; otherwise the 8 written by the third case would still be
    // found where -1 must leave nothing.
    for (const auto& c : cases) {
        ::DeleteFileW(theApp.m_strIniPath);
        {
            // The index is set directly, without SelectTab, and the end of this block destroys
            // both containers, which is what writes the keys.
            CSettingContainer music;
            CSettingContainerTiveo karaoke;
            music.m_nCurrent = c.current;
            karaoke.m_nCurrent = c.current;
        }
        EXPECT_EQ(Stored(L"SETTING_INDEX"), c.stored) << c.current;
        EXPECT_EQ(Stored(L"SETTING_TIVEO_INDEX"), c.stored) << c.current;
    }
    // A container that never selected a tab leaves the saved one alone.
    Store(L"SETTING_INDEX", L"2");
    { CSettingContainer music; }
    EXPECT_EQ(Stored(L"SETTING_INDEX"), L"2");
}

TEST_F(SettingContainerTest, ASavedValueOutsideTheTabsGivesTheMainTab) {
    const struct {
        const wchar_t* stored;
        int tab;
    } cases[] = {{L"0", 0},  {L"3", 3},  {L"8", 8},   {L"9", 0},           {L"100", 0},
                 {L"-1", 0}, {L"-5", 0}, {L"abc", 0}, {L"99999999999", 0}, {L"", 0}};
    // Values outside 0 to 8 give tab 0, as do text and an empty value; 99999999999 does not fit in
    // 32 bits and ends there too.
    for (const auto& c : cases) {
        Store(L"SETTING_INDEX", c.stored);
        Store(L"SETTING_TIVEO_INDEX", c.stored);
        CSettingContainer music;
        CSettingContainerTiveo karaoke;
        EXPECT_EQ(music.ReadSavedTabIndex(), c.tab) << c.stored;
        EXPECT_EQ(karaoke.ReadSavedTabIndex(), c.tab) << c.stored;
    }
    ::DeleteFileW(theApp.m_strIniPath);
    CSettingContainer music;
    EXPECT_EQ(music.ReadSavedTabIndex(), 0);
}

TEST_F(SettingContainerTest, EachContainerKeepsItsOwnKey) {
    Store(L"SETTING_INDEX", L"2");
    Store(L"SETTING_TIVEO_INDEX", L"3");
    CSettingContainer music;
    CSettingContainerTiveo karaoke;
    EXPECT_EQ(music.ReadSavedTabIndex(), 2);
    EXPECT_EQ(karaoke.ReadSavedTabIndex(), 3);
    // This writes at once, while the container is still alive, and must leave the other
    // container's key at 3.
    music.SaveTabIndex(1);
    EXPECT_EQ(Stored(L"SETTING_INDEX"), L"1");
    EXPECT_EQ(Stored(L"SETTING_TIVEO_INDEX"), L"3");
}

}  // namespace
