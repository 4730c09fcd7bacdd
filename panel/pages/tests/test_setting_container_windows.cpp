// The tab containers and the music/karaoke switch with their windows, on a
// plain dialog-sized window, without a card: the offered tabs' buttons, the
// saved tab, page creation and selection, showing and hiding; the switch's
// press and release rules.
#include "KestroAudioCenter.h"
#include "PellarTiveoTab.h"
#include "SettingContainer.h"
#include "SkinButton.h"
#include "SkinObjects.h"
#include "WndTiveoMainSetting.h"
#include "settings_fixture.h"
#include "ui_test.h"

#include "page_host.h"

#include <gtest/gtest.h>

#include <vector>

using namespace uitest;

namespace {

// A page that counts its reloads.
class CCountingPage : public CBaseWnd {
public:
    void ReloadSettings() override { ++reloads; }
    int reloads = 0;
};

class CCountingContainer : public CSettingContainer {
protected:
    CBaseWnd* NewPage(int) const override { return new CCountingPage; }
};

class ContainerWindowTest : public SettingsFixture {
protected:
    void SetUp() override {
        SettingsFixture::SetUp();
        m_host.Create(m_dialog, CRect(50, 50, 50 + 650, 50 + 330));
        ASSERT_FALSE(HasFatalFailure());
    }
    void TearDown() override {
        m_host.Destroy();
        SettingsFixture::TearDown();
    }
    void Create(CSettingContainer& container) {
        ASSERT_TRUE(container.Create(&m_dialog, 40, 54, 466, 251, &m_background, &m_background));
        PumpIdle();
    }
    static std::vector<UINT> ButtonIds(const CSettingContainer& container) {
        std::vector<UINT> ids;
        for (int n = 0; n < CSettingContainer::TABS; ++n) {
            if (CxSkinButton* b = container.GetTabItem(n)->m_pButton.get())
                ids.push_back(static_cast<UINT>(b->GetDlgCtrlID()));
        }
        return ids;
    }
    static CCountingPage* Page(const CSettingContainer& container, int n) {
        return static_cast<CCountingPage*>(container.GetPage(n));
    }
    static void Store(LPCWSTR key, LPCWSTR value) {
        ASSERT_TRUE(::WritePrivateProfileStringW(L"CUSTOMER", key, value, theApp.m_strIniPath));
    }

    GdiplusSession m_gdiplus;
    CWnd m_dialog;
    TestPageHost m_host;
    CDC& m_background = m_host.background;
};

// Without a card neither the flex bass nor the karaoke enhancer is offered.
TEST_F(ContainerWindowTest, TheOfferedTabsAndTheirButtons) {
    CSettingContainer music;
    Create(music);
    EXPECT_EQ(ButtonIds(music), (std::vector<UINT>{1010, 1011, 1012}));
    CRect client;
    m_dialog.GetClientRect(&client);
    for (int n = 0; n < 3; ++n) {
        CRect rc;
        music.GetTabItem(n)->m_pButton->GetWindowRect(&rc);
        m_dialog.ScreenToClient(&rc);
        EXPECT_EQ(rc, CRect(50 + 78 * n, client.bottom - 35, 50 + 78 * n + 70, client.bottom - 11)) << n;
    }
    CString caption;
    music.GetTabItem(1)->m_pButton->GetWindowText(caption);
    EXPECT_STREQ(caption.GetString(), theApp.GetStringByKey(L"IDS_MENU_MIXER").GetString());
    // Tabs 1 and 2 ahead of use, then the saved (missing: main) tab.
    EXPECT_EQ(music.m_nCurrent, 0);
    for (int n : {0, 1, 2})
        EXPECT_NE(music.GetPage(n), nullptr) << n;
    EXPECT_TRUE(music.GetTabItem(0)->m_pButton->GetCheck());
    EXPECT_TRUE(music.GetPage(0)->IsWindowVisible());
    EXPECT_FALSE(music.GetPage(1)->IsWindowVisible());

    CSettingContainerTiveo karaoke;
    Create(karaoke);
    EXPECT_EQ(ButtonIds(karaoke), (std::vector<UINT>{1019, 1020}));
    EXPECT_NE(dynamic_cast<CWndTiveoMainSetting*>(karaoke.GetMainPage()), nullptr);
    EXPECT_EQ(karaoke.GetMainPage()->GetDlgCtrlID(), 10007);
}

// A saved tab that is not offered falls back to the main tab; selecting
// the current tab again does not reload it, another tab reloads before it
// shows; the container hides and shows its buttons and its page.
TEST_F(ContainerWindowTest, SelectionReloadsShowsAndSaves) {
    Store(L"SETTING_INDEX", L"3");
    CCountingContainer music;
    Create(music);
    EXPECT_EQ(music.m_nCurrent, 0);
    CCountingPage* main = Page(music, 0);
    ASSERT_NE(main, nullptr);
    const int reloads = main->reloads;
    music.SelectTab(0);
    EXPECT_EQ(main->reloads, reloads);
    music.SelectTabAndSave(1012);
    EXPECT_EQ(music.m_nCurrent, 2);
    EXPECT_EQ(Page(music, 2)->reloads, 1);
    EXPECT_TRUE(Page(music, 2)->IsWindowVisible());
    EXPECT_FALSE(main->IsWindowVisible());
    EXPECT_FALSE(music.GetTabItem(0)->m_pButton->GetCheck());
    EXPECT_TRUE(music.GetTabItem(2)->m_pButton->GetCheck());
    EXPECT_EQ(::GetPrivateProfileIntW(L"CUSTOMER", L"SETTING_INDEX", -1, theApp.m_strIniPath), 2);

    music.ShowContainer(FALSE);
    EXPECT_FALSE(music.IsShown());
    EXPECT_FALSE(Page(music, 2)->IsWindowVisible());
    EXPECT_FALSE(music.GetTabItem(0)->m_pButton->IsWindowVisible());
    music.ShowContainer(TRUE);
    EXPECT_TRUE(Page(music, 2)->IsWindowVisible());
    EXPECT_TRUE(music.GetTabItem(1)->m_pButton->IsWindowVisible());
}

// Locking the controls greys every offered tab of an enabled item; an item
// kept disabled is left as it stands.
TEST_F(ContainerWindowTest, LockingTheTabsTouchesOnlyEnabledItems) {
    CCountingContainer music;
    Create(music);
    music.GetTabItem(2)->m_bEnabled = FALSE;
    music.EnableTabButtons(FALSE);
    EXPECT_FALSE(music.GetTabItem(0)->m_pButton->IsWindowEnabled());
    EXPECT_FALSE(music.GetTabItem(1)->m_pButton->IsWindowEnabled());
    EXPECT_TRUE(music.GetTabItem(2)->m_pButton->IsWindowEnabled());
    music.GetTabItem(2)->m_bEnabled = TRUE;
    music.GetTabItem(2)->m_pButton->EnableWindow(FALSE);
    music.EnableTabButtons(TRUE);
    for (int n = 0; n < 3; ++n)
        EXPECT_TRUE(music.GetTabItem(n)->m_pButton->IsWindowEnabled()) << n;
}

// The side comes from the settings of the context the dialog is given, which
// the dialog has only once the switch is created with it.
TEST_F(ContainerWindowTest, TheSwitchReadsItsSideFromTheDialogsContext) {
    Store(L"SETTING_TAB_MUSIC_TIVEO", L"0");
    // Outlives the dialog, which keeps it to the end of the case.
    static CTestSkinContext s_context;
    s_context.m_strIniPath = theApp.m_strSettingsPath + L"context.ini";
    ASSERT_TRUE(::WritePrivateProfileStringW(L"CUSTOMER", L"SETTING_TAB_MUSIC_TIVEO", L"1", s_context.m_strIniPath));
    SetSkinContext(&m_dialog, s_context);
    {
        CPellar_TiveoTab tab;
        tab.Create(&m_dialog, 0, 54, 40, 294);
        EXPECT_EQ(tab.GetActiveTab(), 1);
    }
    ::DeleteFileW(s_context.m_strIniPath);
}

// A press and its release must fall in one area of the side not active.
TEST_F(ContainerWindowTest, TheSwitchTakesOnlyAClickCompletedOnTheOtherSide) {
    Store(L"SETTING_TAB_MUSIC_TIVEO", L"0");
    static std::vector<BOOL> s_switches;
    s_switches.clear();
    {
        CPellar_TiveoTab tab;
        EXPECT_EQ(tab.GetActiveTab(), 0);
        tab.Create(&m_dialog, 0, 54, 40, 294);
        tab.SetSwitchHandler([](CWnd*, BOOL bKaraoke) { s_switches.push_back(bKaraoke); });
        const CPoint karaoke = tab.m_rcKaraoke.CenterPoint();
        const CPoint music = tab.m_rcMusic.CenterPoint();
        // Pressed on music, released over karaoke: nothing.
        EXPECT_TRUE(tab.OnLButtonDown(0, music));
        tab.OnLButtonUp(0, karaoke);
        // The active side: nothing.
        EXPECT_TRUE(tab.OnLButtonDown(0, music));
        tab.OnLButtonUp(0, music);
        // Outside both areas: not taken.
        EXPECT_FALSE(tab.OnLButtonDown(0, CPoint(20, 54 + 120)));
        EXPECT_TRUE(s_switches.empty());
        EXPECT_TRUE(tab.OnLButtonDown(0, karaoke));
        tab.OnLButtonUp(0, karaoke);
        EXPECT_EQ(s_switches, std::vector<BOOL>{TRUE});
        tab.SetActiveTab(TRUE);
        EXPECT_EQ(tab.GetActiveTab(), 1);
    }
    EXPECT_EQ(::GetPrivateProfileIntW(L"CUSTOMER", L"SETTING_TAB_MUSIC_TIVEO", -1, theApp.m_strIniPath), 1)
        << "the active side is kept";
}

}  // namespace
