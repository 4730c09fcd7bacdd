// The music container's effects and flex bass pages, under a real desktop,
// against the real driver: the device library linked into the test, the
// card host its fixture started. Every step is real input; what reaches the
// driver is read back through the facade.
#include "DevEvent.h"
#include "DialogTiveoMessage.h"
#include "DriverInstance2.h"
#include "MySlider.h"
#include "EffectWnd.h"
#include "KaraokeWnd.h"
#include "KestroAudioCenter.h"
#include "SettingContainer.h"
#include "SkinButton.h"
#include "SkinComboBox.h"
#include "SkinDropList.h"
#include "WndFlexSetting.h"
#include "WndListDspFunctions.h"
#include "TiveoMusicHandler.h"
#include "driverhost.h"
#include "karaoke_dialog_test.h"
#include "karaoke_layout.h"
#include "registered_library.h"
#include "page_host.h"
#include "settings_fixture.h"

#include <LxAudio.h>
#include <win/machine.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace uitest;

namespace {

const int kSizedSpeakers[] = {0, 1, 2, 4, 5, 6, 7};

// The page the container makes, counting the range notices it shows.
class CNoticeCountingFlexPage : public CWndFlexSetting {
public:
    int notices = 0;

protected:
    void ShowRangeNotice() override {
        ++notices;
        CWndFlexSetting::ShowRangeNotice();
    }
};

class CFlexContainer : public CSettingContainer {
protected:
    CBaseWnd* NewPage(int nIndex) const override {
        if (nIndex == 4)
            return new CNoticeCountingFlexPage;
        return CSettingContainer::NewPage(nIndex);
    }
};

// The main window's part for the music tabs: their buttons' commands go to
// the container.
class CTabHost : public CWnd {
public:
    CSettingContainer* pContainer = nullptr;

protected:
    BOOL OnCommand(WPARAM wParam, LPARAM lParam) override {
        const UINT id = LOWORD(wParam);
        if (pContainer != nullptr && id >= 1010 && id <= 1021)
            pContainer->SelectTabAndSave(id);
        return CWnd::OnCommand(wParam, lParam);
    }
};

// The karaoke page the karaoke container makes, counting its range notices.
class CNoticeCountingKaraokePage : public CKaraokeWnd {
public:
    int notices = 0;

protected:
    void ShowRangeNotice(UINT nEditId) override {
        ++notices;
        CKaraokeWnd::ShowRangeNotice(nEditId);
    }
};

class CKaraokeContainer : public CSettingContainerTiveo {
protected:
    CBaseWnd* NewPage(int nIndex) const override {
        if (nIndex == 3)
            return new CNoticeCountingKaraokePage;
        return CSettingContainerTiveo::NewPage(nIndex);
    }
};

class MusicPageDriverTest : public SettingsFixture {
protected:
    void SetUp() override {
        SettingsFixture::SetUp();
        ASSERT_TRUE(UseDriverHost()) << "no card host fixture";
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
        m_library = std::make_unique<RegisteredLibrary>();
        facade = CDriverInstance2::GetInstance();
        ASSERT_NE(facade->GetAudio(), nullptr);
        m_host.Create(m_dialog, CRect(50, 50, 50 + 650, 50 + 330), RGB(20, 20, 24));
    }
    void TearDown() override {
        m_container.reset();
        m_dialog.pContainer = nullptr;
        m_host.Destroy();
        CDriverInstance2::DestroyInstance();
        m_library.reset();
        CoUninitialize();
        SettingsFixture::TearDown();
    }

    // The driver's state before the page reads it.
    void SetDriver(BOOL bOn, DWORD hertz, DWORD size, int config) {
        ASSERT_TRUE(facade->SetFlexBassEnable(bOn));
        ASSERT_TRUE(facade->SetCrossoverFrequency(hertz));
        for (int speaker : kSizedSpeakers)
            ASSERT_TRUE(facade->SetSpeakerSize(speaker, size)) << speaker;
        ASSERT_TRUE(facade->SetSpeakerConfig(config));
    }
    // The music container with the driver's tabs; the tab by a real click
    // on its button.
    void OpenTab(int nIndex, UINT command = 0) {
        if (command == 0)
            command = 1010 + nIndex;
        m_dialog.pContainer = m_container.get();
        ASSERT_TRUE(m_container->Create(&m_dialog, 40, 54, 466, 251, &m_background, &m_background));
        PumpIdle();
        ASSERT_NE(m_container->GetTabItem(nIndex), nullptr) << "the driver offers tab " << nIndex;
        ASSERT_NE(m_container->GetTabItem(nIndex)->m_pButton, nullptr);
        ASSERT_EQ(m_container->GetTabItem(nIndex)->m_pButton->GetDlgCtrlID(), static_cast<int>(command));
        HWND dialog = m_dialog.GetSafeHwnd();
        Act([=] { ClickControl(dialog, command); });
        ASSERT_TRUE(PumpUntil([&] {
            CWnd* pPage = m_container->GetPage(nIndex);
            return pPage != nullptr && pPage->IsWindowVisible();
        }));
    }
    void OpenFlexTab() { OpenTab(4); }
    // Another tab of the open container, by a real click on its button
    // (1010 + the tab's index unless the container numbers them otherwise).
    void ShowTab(int nIndex, UINT command = 0) {
        HWND dialog = m_dialog.GetSafeHwnd();
        if (command == 0) {
            command = 1010 + nIndex;
        }
        Act([=] { ClickControl(dialog, command); });
        ASSERT_TRUE(PumpUntil([&] {
            CWnd* pPage = m_container->GetPage(nIndex);
            return pPage != nullptr && pPage->IsWindowVisible();
        }));
    }
    int ShownCrossover() {
        CString shown;
        Page()->GetCrossoverEdit().GetWindowText(shown);
        return _wtoi(shown);
    }
    CNoticeCountingFlexPage* Page() const {
        return static_cast<CNoticeCountingFlexPage*>(m_container->GetFlexBassPage());
    }
    CWndEnvironment* Environment() const {
        return static_cast<CEffectWnd*>(m_container->GetEffectPage())->GetEnvironmentPage();
    }
    CWndSoundEffect* Equalizer() const {
        return static_cast<CEffectWnd*>(m_container->GetEffectPage())->GetSoundEffectPage();
    }
    // Runs the steps from an input thread while this one pumps, and what
    // they sent is handled before it returns.
    void Act(const std::function<void()>& steps) {
        InputScript script(steps);
        PumpUntil([&] { return script.Finished(); });
        PumpIdle();
    }
    void Click(UINT id) { ClickOn(Page(), id); }
    void ClickOn(CWnd* pPage, UINT id) {
        HWND page = pPage->GetSafeHwnd();
        Act([=] { ClickControl(page, id); });
    }
    // Types the value into the crossover field and presses Enter; a range
    // notice that comes up is closed with Enter.
    void TypeCrossover(const wchar_t* text, bool refused) {
        HWND page = Page()->GetSafeHwnd();
        Act([=] {
            CommitEdit(page, CWndFlexSetting::kCrossoverEditId, text);
            if (refused) {
                HWND notice = WaitForForeground(CDialogTiveoMessage::kYesId, ::GetAncestor(page, GA_ROOT));
                EXPECT_NE(notice, nullptr) << "no notice in front after " << CString(text).ToAnsi();
                if (notice != nullptr) {
                    Tap(VK_RETURN);
                    WaitUntil([=] { return !::IsWindow(notice); });
                }
            }
        });
    }
    // Opens the size list from its face and takes the row by keys.
    void PickSize(int group, int row) {
        CxSkinComboBox* combo = Page()->GetSizeCombo(group);
        HWND face = combo->GetSafeHwnd();
        CxSkinDropList* list = combo->m_pList.get();
        const int downs = row - combo->GetCurSel();
        Act([=] {
            RECT rc;
            ::GetWindowRect(face, &rc);
            ClickAt(rc.left + 20, (rc.top + rc.bottom) / 2);
            WaitUntil([=] { return ::IsWindowVisible(list->GetSafeHwnd()) != FALSE; });
            for (int i = 0; i < downs; ++i)
                Tap(VK_DOWN);
            for (int i = 0; i < -downs; ++i)
                Tap(VK_UP);
            Tap(VK_RETURN);
        });
    }
    DWORD DriverCrossover() {
        DWORD hertz = 0;
        EXPECT_TRUE(facade->GetCrossoverFrequency(&hertz));
        return hertz;
    }
    // Front, centre, side and back; the subwoofer has no size.
    std::vector<DWORD> DriverSizes() {
        std::vector<DWORD> sizes;
        for (int speaker : kSizedSpeakers) {
            DWORD size = 9;
            EXPECT_TRUE(facade->GetSpeakerSize(speaker, &size)) << speaker;
            sizes.push_back(size);
        }
        return sizes;
    }
    std::vector<bool> ShownGroups() {
        std::vector<bool> shown;
        for (int i = 0; i < CWndFlexSetting::GROUP_COUNT; ++i)
            shown.push_back(Page()->GetSizeCombo(i)->IsWindowVisible() != FALSE);
        return shown;
    }
    void Shot(const wchar_t* name) {
        PumpIdle();
        CRect rc;
        m_container->GetPage(m_container->m_nCurrent)->GetWindowRect(&rc);
        SaveScreenshot(rc, CString(SCREENSHOT_DIR) + name);
    }

    CDriverInstance2* facade = nullptr;
    GdiplusSession m_gdiplus;
    std::unique_ptr<RegisteredLibrary> m_library;
    CTabHost m_dialog;
    TestPageHost m_host;
    CDC& m_background = m_host.background;
    std::unique_ptr<CSettingContainer> m_container = std::make_unique<CFlexContainer>();
};

TEST_F(MusicPageDriverTest, FlexBassTypedCrossoversInRangeReachTheDriverAndOthersAreRefused) {
    SetDriver(TRUE, 80, 0, 6);
    OpenFlexTab();
    EXPECT_EQ(Page()->GetCrossover(), 80);
    const struct {
        const wchar_t* text;
        bool refused;
        DWORD driver;
    } cases[] = {{L"49", true, 80}, {L"251", true, 80}, {L"", true, 80}, {L"50", false, 50}, {L"250", false, 250}};
    int notices = 0;
    for (const auto& c : cases) {
        TypeCrossover(c.text, c.refused);
        PumpIdle();
        notices += c.refused ? 1 : 0;
        EXPECT_EQ(Page()->notices, notices) << CString(c.text).GetString();
        EXPECT_EQ(DriverCrossover(), c.driver) << CString(c.text).GetString();
        // A refused value puts the slider's back into the field.
        CString shown;
        Page()->GetCrossoverEdit().GetWindowText(shown);
        EXPECT_EQ(_wtoi(shown), static_cast<int>(c.driver)) << CString(c.text).GetString();
        EXPECT_EQ(static_cast<DWORD>(Page()->GetCrossoverSlider()->m_fValue), c.driver);
    }
    Shot(L"flexbass-on-6ch.png");
}

TEST_F(MusicPageDriverTest, FlexBassOnOffResetAndSizesReachTheDriver) {
    SetDriver(FALSE, 200, 1, 6);
    OpenFlexTab();
    EXPECT_FALSE(Page()->IsFlexOn());
    // Reset while flex bass is off does nothing.
    Page()->GetDlgItem(CWndFlexSetting::kResetId)->EnableWindow(TRUE);
    Click(CWndFlexSetting::kResetId);
    EXPECT_EQ(DriverCrossover(), 200u);
    EXPECT_EQ(DriverSizes(), std::vector<DWORD>(7, 1));
    Shot(L"flexbass-off-6ch.png");

    Click(CWndFlexSetting::kOnId);
    BOOL bOn = FALSE;
    ASSERT_TRUE(facade->GetFlexBassEnable(&bOn));
    EXPECT_TRUE(bOn);
    EXPECT_TRUE(Page()->IsFlexOn());
    EXPECT_TRUE(Page()->GetDlgItem(CWndFlexSetting::kResetId)->IsWindowEnabled());

    Click(CWndFlexSetting::kResetId);
    EXPECT_EQ(DriverCrossover(), 120u);
    EXPECT_EQ(DriverSizes(), std::vector<DWORD>(7, 0));
    EXPECT_EQ(Page()->GetCrossover(), 120);

    // Large on the side group sets both its speakers, on the centre one.
    PickSize(CWndFlexSetting::GROUP_SIDE, 1);
    EXPECT_EQ(DriverSizes(), (std::vector<DWORD>{0, 0, 0, 1, 1, 0, 0}));
    PickSize(CWndFlexSetting::GROUP_CENTRE, 1);
    EXPECT_EQ(DriverSizes(), (std::vector<DWORD>{0, 0, 1, 1, 1, 0, 0}));

    Click(CWndFlexSetting::kOnId);
    ASSERT_TRUE(facade->GetFlexBassEnable(&bOn));
    EXPECT_FALSE(bOn);
    EXPECT_FALSE(Page()->GetSizeCombo(CWndFlexSetting::GROUP_FRONT)->IsWindowEnabled());
}

// Another client changes the speaker configuration; the page's refresh
// shows the layout it gives.
TEST_F(MusicPageDriverTest, FlexBassSpeakerConfigurationDecidesTheGroupsShown) {
    SetDriver(TRUE, 100, 0, 4);
    OpenFlexTab();
    const struct {
        int config;
        int mode;
        std::vector<bool> shown;  // front, side, centre, back, headphone
    } cases[] = {
        {6, 6, {true, true, true, false, false}},
        {3, 4, {true, true, false, false, false}},
        {4, 2, {true, false, false, false, false}},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(facade->SetSpeakerConfig(c.config)) << c.config;
        Page()->OnRefreshPage(0);
        EXPECT_EQ(Page()->GetSpeakerMode(), c.mode) << c.config;
        EXPECT_EQ(ShownGroups(), c.shown) << c.config;
    }
    // The front pair's size is set on both speakers and read back.
    PickSize(CWndFlexSetting::GROUP_FRONT, 1);
    EXPECT_EQ(DriverSizes(), (std::vector<DWORD>{1, 1, 0, 0, 0, 0, 0}));
    Shot(L"flexbass-on-2ch.png");
}

DWORD DriverEnvironment(CDriverInstance2* facade) {
    DWORD environment = 99;
    EXPECT_TRUE(facade->GetEnvironment(&environment));
    return environment;
}

TEST_F(MusicPageDriverTest, EnvironmentALitButtonClickedAgainTurnsTheRoomEffectOff) {
    ASSERT_TRUE(facade->SetEnvironment(CWndEnvironment::kEnvironmentOff));
    ASSERT_TRUE(facade->SetEnvironmentSize(0));
    OpenTab(2);
    CWndEnvironment* page = Environment();
    // The room effect page is 23 pixels narrower than half the effects
    // page; the equalizer takes the rest.
    CWnd* effects = m_container->GetEffectPage();
    CRect client, environment, equalizer;
    effects->GetClientRect(&client);
    page->GetWindowRect(&environment);
    effects->ScreenToClient(&environment);
    Equalizer()->GetWindowRect(&equalizer);
    effects->ScreenToClient(&equalizer);
    const int split = client.Width() / 2 - 23;
    EXPECT_EQ(environment, CRect(0, 0, split, client.bottom)) << environment.right << " for " << split;
    EXPECT_EQ(equalizer, CRect(split, 0, client.right, client.bottom)) << equalizer.left << " for " << split;
    EXPECT_EQ(page->GetLitIndex(), CWndEnvironment::kNoneLit);
    const struct {
        UINT id;
        DWORD driver;
        int lit;
    } clicks[] = {{7000, 4, 0}, {7000, 28, 5}, {7000, 4, 0}, {7003, 27, 3}, {7004, 1, 4}, {7004, 28, 5}, {7001, 8, 1}};
    for (const auto& c : clicks) {
        ClickOn(page, c.id);
        EXPECT_EQ(DriverEnvironment(facade), c.driver) << c.id;
        EXPECT_EQ(page->GetLitIndex(), c.lit) << c.id;
    }
    ClickOn(page, 7008);
    DWORD size = 9;
    ASSERT_TRUE(facade->GetEnvironmentSize(&size));
    EXPECT_EQ(size, 2u);
    EXPECT_EQ(page->GetEnvironmentSize(), 2);
    Shot(L"effects-page.png");
}

// Another client sets the environment; the page's refresh shows it, and an
// application mode's reload keeps the list's entry.
TEST_F(MusicPageDriverTest, EnvironmentFromTheDriverLightsItsButtonOrListEntry) {
    ASSERT_TRUE(facade->SetEnvironment(CWndEnvironment::kEnvironmentOff));
    OpenTab(2);
    CWndEnvironment* page = Environment();
    CxSkinComboBox* list = page->GetMoreList();
    const struct {
        DWORD environment;
        int lit;
        int active;
        int listEnvironment;  // the list's selected entry after the refresh
    } cases[] = {{23, 2, 23, 1}, {12, 4, 12, 12}, {0, 5, -1, 12}, {5, 5, -1, 12}, {9, 5, -1, 12}, {16, 4, 16, 16}};
    for (const auto& c : cases) {
        ASSERT_TRUE(facade->SetEnvironment(c.environment));
        page->OnRefreshPage(0);
        EXPECT_EQ(page->GetLitIndex(), c.lit) << c.environment;
        EXPECT_EQ(page->GetActiveEnvironment(), c.active) << c.environment;
        EXPECT_EQ(list->GetItemData(list->GetCurSel()), c.listEnvironment) << c.environment;
    }
    CDevEventInstance* events = CDevEventInstance::GetInstance();
    events->FireBeforeParamsReload();
    ASSERT_TRUE(facade->SetEnvironment(20));
    page->OnRefreshPage(0);
    events->FireAfterParamsReload();
    EXPECT_EQ(list->GetItemData(list->GetCurSel()), 16);
    EXPECT_EQ(page->GetActiveEnvironment(), 20);
}

// ---------------------------------------------------------------- equalizer

constexpr int kDb = 65536;
constexpr UINT kRock = 7025;
constexpr int kRockMode = 5;
constexpr UINT kUserDefine = 7032;

struct EqState {
    BOOL on = FALSE;
    int mode = -1;
    std::vector<int> bands;
};

EqState DriverEq(CDriverInstance2* facade) {
    EqState eq;
    int bands[10] = {};
    EXPECT_TRUE(facade->GetEQEnable(&eq.on));
    EXPECT_TRUE(facade->GetEQMode(&eq.mode));
    EXPECT_TRUE(facade->GetEQBands(bands));
    eq.bands.assign(bands, bands + 10);
    return eq;
}

std::vector<int> Lit(CWndSoundEffect* page) {
    std::vector<int> lit;
    for (int k = 0; k < CWndSoundEffect::PRESET_BUTTONS; ++k) {
        if (page->GetPresetButton(k)->GetCheck() == BST_CHECKED)
            lit.push_back(k);
    }
    return lit;
}

std::vector<float> SliderPositions(CWndSoundEffect* page) {
    std::vector<float> shown;
    for (int j = 0; j < CWndSoundEffect::BANDS; ++j)
        shown.push_back(page->GetBandSlider(j)->m_fValue);
    return shown;
}

TEST_F(MusicPageDriverTest, EqualizerALitPresetClickedAgainTurnsTheEqualizerOffThenOnWithIt) {
    const int flat[10] = {};
    ASSERT_TRUE(facade->SetEQBands(flat));
    ASSERT_TRUE(facade->SetEQMode(0));
    ASSERT_TRUE(facade->SetEQEnable(TRUE));
    OpenTab(2);
    CWndSoundEffect* page = Equalizer();
    EXPECT_EQ(Lit(page), std::vector<int>{0});

    const std::vector<int> rock(page->m_aPresetBands[5], page->m_aPresetBands[5] + 10);
    // The sliders show whole decibels, rounded.
    const std::vector<float> rockShown = {6, 3, -8, -12, -4, 3, 8, 10, 10, 7};
    ClickOn(page, kRock);
    EqState eq = DriverEq(facade);
    EXPECT_TRUE(eq.on);
    EXPECT_EQ(eq.mode, kRockMode);
    EXPECT_EQ(eq.bands, rock);
    EXPECT_EQ(Lit(page), std::vector<int>{5});
    EXPECT_EQ(SliderPositions(page), rockShown);
    EXPECT_EQ(page->GetCurrentEqName(), CString(L"ROCK"));

    // Off: nothing lit, flat sliders, the bands kept.
    ClickOn(page, kRock);
    eq = DriverEq(facade);
    EXPECT_FALSE(eq.on);
    EXPECT_EQ(eq.bands, rock);
    EXPECT_TRUE(Lit(page).empty());
    EXPECT_EQ(SliderPositions(page), std::vector<float>(10, 0.0f));
    EXPECT_EQ(std::vector<int>(page->GetBands(), page->GetBands() + 10), rock);
    EXPECT_EQ(page->GetCurrentEqName(), CString());
    Shot(L"equalizer-off.png");

    ClickOn(page, kRock);
    eq = DriverEq(facade);
    EXPECT_TRUE(eq.on);
    EXPECT_EQ(eq.mode, kRockMode);
    EXPECT_EQ(Lit(page), std::vector<int>{5});
    EXPECT_EQ(SliderPositions(page), rockShown);
    Shot(L"equalizer-rock.png");
}

TEST_F(MusicPageDriverTest, EqualizerASliderMovedWhileOffTurnsItOnWithTheOtherBandsFlat) {
    const int bass[10] = {11 * kDb, 7 * kDb, 2 * kDb, 0, 0, -5 * kDb, -10 * kDb, -9 * kDb, -kDb, -kDb};
    ASSERT_TRUE(facade->SetEQBands(bass));
    ASSERT_TRUE(facade->SetEQMode(1));
    ASSERT_TRUE(facade->SetEQEnable(FALSE));
    OpenTab(2);
    CWndSoundEffect* page = Equalizer();
    EXPECT_TRUE(Lit(page).empty());

    // The 250 Hz thumb, dragged up from 0 dB.
    CMySlider* slider = page->GetBandSlider(3);
    CRect thumb = slider->m_rcThumb;
    slider->ClientToScreen(&thumb);
    const POINT from = thumb.CenterPoint();
    Act([=] { DragThumbTo(from, {from.x, from.y - 12}); });
    ASSERT_TRUE(PumpUntil([&] { return DriverEq(facade).on; }));

    const EqState eq = DriverEq(facade);
    const int raised = static_cast<int>(slider->m_fValue);
    EXPECT_GT(raised, 0);
    std::vector<int> expected(10, 0);
    expected[3] = raised * kDb;
    EXPECT_EQ(eq.bands, expected);
    EXPECT_EQ(Lit(page), std::vector<int>{CWndSoundEffect::USER_DEFINE_BUTTON});
    EXPECT_EQ(page->m_nCurPreset, -1);
    EXPECT_EQ(page->GetCurrentEqName(), CString(L"USER DEFINE"));

    // "UserDef" lit: clicked it turns the equalizer off, the bands kept as
    // the manual ones.
    ClickOn(page, kUserDefine);
    EXPECT_FALSE(DriverEq(facade).on);
    EXPECT_EQ(std::vector<int>(page->m_aManualBands, page->m_aManualBands + 10), expected);
}

TEST_F(MusicPageDriverTest, EqualizerUserPresetsAreTypedInAndReservedOrBadNamesRefused) {
    const int flat[10] = {};
    ASSERT_TRUE(facade->SetEQBands(flat));
    ASSERT_TRUE(facade->SetEQEnable(TRUE));
    OpenTab(2);
    CWndSoundEffect* page = Equalizer();
    ClickOn(page, 7021);  // Bass
    CxSkinComboBox* list = page->m_pComboUser.get();
    HWND hPage = page->GetSafeHwnd();
    const struct {
        const wchar_t* name;
        bool refused;
    } cases[] = {{L"rock", true}, {L"s-rock", true},     {L"DEFAULT", true},   {L"  ", true},
                 {L"a/b", true},  {L"soft rock", false}, {L"Soft Rock", true}, {L"Bob's", false}};
    int count = 0;
    for (const auto& c : cases) {
        bool noticed = false;
        Act([&, this] {
            ClickEdit(hPage, CWndSoundEffect::kNameEditId);
            SelectAllKeys();
            Tap(VK_DELETE);
            TypeText(c.name);
            ClickControl(hPage, CWndSoundEffect::kAddId);
            if (c.refused) {
                HWND notice = WaitForForeground(CDialogTiveoMessage::kYesId, ::GetAncestor(hPage, GA_ROOT));
                noticed = notice != nullptr;
                if (noticed)
                    Tap(VK_RETURN);
                WaitUntil([=] { return !::IsWindow(notice); });
            }
        });
        count += c.refused ? 0 : 1;
        EXPECT_EQ(noticed, c.refused) << CString(c.name).GetString();
        ASSERT_EQ(list->GetCount(), count) << CString(c.name).GetString();
        if (!c.refused) {
            CString shown;
            list->GetLBText(list->GetCurSel(), &shown);
            EXPECT_EQ(shown, CString(c.name));
            EXPECT_EQ(page->m_nCurPreset, CWndSoundEffect::FIRST_USER_PRESET + count - 1);
            EXPECT_EQ(page->GetCurrentEqName(), CString(c.name));
            // The new preset holds the bands the equalizer plays.
            EXPECT_EQ(std::vector<int>(page->m_arrUserPresets[count - 1]->m_nBands,
                                       page->m_arrUserPresets[count - 1]->m_nBands + 10),
                      DriverEq(facade).bands);
        }
    }
    const CString ini = theApp.m_strSettingsPath + L"vizuzid.ini";
    EXPECT_EQ(::GetPrivateProfileIntW(L"LXI_EQ", L"CustomerEQCount", -1, ini), 2u);
    wchar_t stored[64] = L"";
    ::GetPrivateProfileStringW(L"LXI_EQ", L"EQITEMNAME1", L"", stored, 64, ini);
    EXPECT_STREQ(stored, L"Bob\\'s");
    Shot(L"equalizer-user-presets.png");

    // Deleting the current one selects the last left and plays its bands.
    ClickOn(page, CWndSoundEffect::kDeleteId);
    ASSERT_EQ(list->GetCount(), 1);
    EXPECT_EQ(page->GetCurrentEqName(), CString(L"soft rock"));
    EXPECT_EQ(::GetPrivateProfileIntW(L"LXI_EQ", L"CustomerEQCount", -1, ini), 1u);
    ClickOn(page, CWndSoundEffect::kDeleteId);
    EXPECT_EQ(list->GetCount(), 0);
    EXPECT_EQ(page->GetCurrentEqName(), CString(L"USER DEFINE"));
}

// Another client sets the environment, the equalizer's preset and the
// crossover while their pages are hidden; a real click on their tab shows
// them with the driver's values.
TEST_F(MusicPageDriverTest, ValuesAnotherClientSetsShowWhenTheirPageIsShownAgain) {
    const int flat[10] = {};
    ASSERT_TRUE(facade->SetEnvironment(CWndEnvironment::kEnvironmentOff));
    ASSERT_TRUE(facade->SetEQBands(flat));
    ASSERT_TRUE(facade->SetEQMode(0));
    ASSERT_TRUE(facade->SetEQEnable(TRUE));
    SetDriver(TRUE, 80, 0, 6);
    OpenTab(2);
    EXPECT_EQ(Environment()->GetLitIndex(), CWndEnvironment::kNoneLit);
    EXPECT_EQ(Lit(Equalizer()), std::vector<int>{0});
    const std::vector<int> rock(Equalizer()->m_aPresetBands[kRockMode], Equalizer()->m_aPresetBands[kRockMode] + 10);

    ShowTab(4);
    EXPECT_EQ(ShownCrossover(), 80);
    ASSERT_TRUE(facade->SetEnvironment(23));
    ASSERT_TRUE(facade->SetEQBands(rock.data()));
    ASSERT_TRUE(facade->SetEQMode(kRockMode));
    ASSERT_TRUE(facade->SetCrossoverFrequency(150));

    ShowTab(2);
    EXPECT_EQ(Environment()->GetLitIndex(), 2);
    EXPECT_EQ(Environment()->GetActiveEnvironment(), 23);
    EXPECT_EQ(Lit(Equalizer()), std::vector<int>{5});
    // An environment of the list lights the list's entry.
    ASSERT_TRUE(facade->SetEnvironment(12));
    ShowTab(4);
    EXPECT_EQ(ShownCrossover(), 150);
    ShowTab(2);
    CxSkinComboBox* list = Environment()->GetMoreList();
    EXPECT_EQ(Environment()->GetActiveEnvironment(), 12);
    EXPECT_EQ(list->GetItemData(list->GetCurSel()), 12);
    Shot(L"effects-page-from-another-client.png");
}

// ---------------------------------------------------------------- DSP function list

constexpr int kHeadphoneConfig = 1;
constexpr int kStereoConfig = 4;
// The jack status: the first rear jack (bit 0) and the front headphones
// (bit 5, the board's fifth jack).
constexpr DWORD kRearAndFrontHeadphone = 0x21;
constexpr ULONG kMachinePlugJack = 1;
constexpr ULONG kFrontHeadphoneJack = 4;

class ListDspFunctionsDriverTest : public MusicPageDriverTest {
protected:
    void TearDown() override {
        if (m_list.GetSafeHwnd())
            m_list.DestroyWindow();
        ::RegDeleteKeyW(HKEY_CURRENT_USER, L"Software\\DezirAD\\ChannelConfig");
        if (m_dwJacksBefore != ~0u)
            PlugJacks(m_dwJacksBefore);
        MusicPageDriverTest::TearDown();
    }
    // The rear line-out jack and the front headphones plugged in the
    // machine: every output the list offers here can be taken.
    void OpenList() {
        m_dwJacksBefore = DriverJackStatus();
        PlugJacks(kRearAndFrontHeadphone);
        m_list.m_pBackgroundDC = &m_background;
        ASSERT_TRUE(m_list.Create(nullptr, nullptr, WS_CHILD | WS_VISIBLE, CRect(0, 0, 210, 230), &m_dialog, 2400));
        PumpIdle();
    }
    // Plugs exactly the jacks of a status word and waits (5 s at most) until
    // the driver reports it.
    void PlugJacks(DWORD status) {
        for (ULONG jack = 0; jack < 4; ++jack)
            ASSERT_EQ(win::MachineRequestForTest(kMachinePlugJack, jack, (status >> jack) & 1), 0) << jack;
        ASSERT_EQ(win::MachineRequestForTest(kMachinePlugJack, kFrontHeadphoneJack, (status >> 5) & 1), 0);
        ASSERT_TRUE(PumpUntil([&] { return DriverJackStatus() == status; })) << std::hex << status;
    }
    DWORD DriverJackStatus() {
        LxJackChangeInfo info{};
        EXPECT_TRUE(facade->GetJackChange(reinterpret_cast<BYTE*>(&info), sizeof(info)));
        return info.values[3];
    }
    // Opens the list from its face and takes the row by keys.
    void PickRow(CxSkinComboBox* combo, int row) {
        HWND face = combo->GetSafeHwnd();
        CxSkinDropList* list = combo->m_pList.get();
        const int downs = row - combo->GetCurSel();
        Act([=, this] {
            RECT rc;
            ::GetWindowRect(face, &rc);
            ClickAt(rc.left + 20, (rc.top + rc.bottom) / 2);
            WaitUntil([=] { return ::IsWindowVisible(list->GetSafeHwnd()) != FALSE; });
            for (int i = 0; i < downs; ++i)
                Tap(VK_DOWN);
            for (int i = 0; i < -downs; ++i)
                Tap(VK_UP);
            Tap(VK_RETURN);
        });
    }
    // Text pixels: light ones in a rectangle of the page, read from the
    // screen.
    int LightPixels(const CRect& rc) {
        CRect screen = rc;
        m_list.ClientToScreen(&screen);
        HDC dc = ::GetDC(nullptr);
        int count = 0;
        for (int y = screen.top; y < screen.bottom; ++y) {
            for (int x = screen.left; x < screen.right; ++x) {
                const COLORREF c = ::GetPixel(dc, x, y);
                if (GetRValue(c) >= 150 && GetGValue(c) >= 150 && GetBValue(c) >= 150)
                    ++count;
            }
        }
        ::ReleaseDC(nullptr, dc);
        return count;
    }

    CWndListDspFunctions m_list;
    DWORD m_dwJacksBefore = ~0u;
};

// With the card the page's blocks carry their titles and the lists show
// the driver's rate and analog output: text is drawn in each title's line
// and on the faces of the two lists.
TEST_F(ListDspFunctionsDriverTest, TheTitlesAndTheChosenEntriesAreDrawn) {
    ASSERT_TRUE(facade->SetSpeakerConfig(kStereoConfig));
    OpenList();
    EXPECT_GE(m_list.GetSampleRateList()->GetCurSel(), 0);
    EXPECT_GE(m_list.GetAnalogOutList()->GetCurSel(), 0);
    const struct {
        const char* what;
        CRect rc;
    } texts[] = {{"system input title", CRect(23, 14, 186, 31)}, {"sample rate title", CRect(23, 66, 209, 81)},
                 {"analog out title", CRect(23, 116, 209, 131)}, {"S/PDIF out title", CRect(50, 164, 150, 184)},
                 {"sample rate entry", CRect(40, 84, 180, 100)}, {"analog out entry", CRect(40, 134, 180, 150)}};
    for (const auto& t : texts)
        EXPECT_GE(LightPixels(t.rc), 15) << t.what;
    CRect screen(0, 0, 210, 230);
    m_list.ClientToScreen(&screen);
    EXPECT_TRUE(SaveScreenshot(screen, CString(SCREENSHOT_DIR) + L"list-dsp-functions.png"));
}

// A rate and analog outputs picked from the lists reach the driver; the
// headphone output forbids Dolby Virtual Speaker, which the driver then has
// off, and the last choice is recorded for other programs.
TEST_F(ListDspFunctionsDriverTest, PickedRateAndAnalogOutputReachTheDriverAndForbiddenFunctionsGoOff) {
    OpenList();
    CxSkinComboBox* rates = m_list.GetSampleRateList();
    ASSERT_GE(rates->GetCount(), 2);
    DWORD before = 0;
    ASSERT_TRUE(facade->GetSampleRate(&before));
    int row = -1;
    for (int i = 0; i < rates->GetCount() && row < 0; ++i) {
        if (static_cast<DWORD>(rates->GetItemData(i)) != before)
            row = i;
    }
    ASSERT_GE(row, 0);
    PickRow(rates, row);
    DWORD rate = 0;
    ASSERT_TRUE(facade->GetSampleRate(&rate));
    EXPECT_EQ(rate, static_cast<DWORD>(rates->GetItemData(row)));
    EXPECT_EQ(rates->GetCurSel(), row);

    // The plugged headphones took the output; two channels picked, then
    // Dolby Virtual Speaker on, then the headphones picked again.
    CxSkinComboBox* outputs = m_list.GetAnalogOutList();
    CTiveoMusicHandler* pHandler = CTiveoMusicHandler::GetInstance();
    const int headphone = pHandler->FindAnalogChannelIndex(0);
    const int stereo = pHandler->FindAnalogChannelIndex(1);
    ASSERT_GE(headphone, 0);
    ASSERT_GE(stereo, 0);
    ASSERT_EQ(outputs->GetCurSel(), headphone);
    PickRow(outputs, stereo);
    int config = 0;
    ASSERT_TRUE(facade->GetSpeakerConfig(&config));
    EXPECT_EQ(config, kStereoConfig);
    EXPECT_EQ(outputs->GetCurSel(), stereo);
    ASSERT_TRUE(facade->SetDVSEnable(1));

    PickRow(outputs, headphone);
    ASSERT_TRUE(facade->GetSpeakerConfig(&config));
    EXPECT_EQ(config, kHeadphoneConfig);
    DWORD dvs = 9;
    ASSERT_TRUE(facade->GetDVSEnable(&dvs));
    EXPECT_EQ(dvs, 0u);
    EXPECT_EQ(outputs->GetCurSel(), headphone);
    DWORD recorded = 99;
    DWORD size = sizeof recorded;
    ASSERT_EQ(::RegGetValueW(HKEY_CURRENT_USER, L"Software\\DezirAD\\ChannelConfig", L"ChannelSetting",
                             RRF_RT_REG_DWORD, nullptr, &recorded, &size),
              ERROR_SUCCESS);
    EXPECT_EQ(recorded, static_cast<DWORD>(headphone));
}

// ---------------------------------------------------------------- karaoke

class KaraokeEnhancerPageDriverTest : public MusicPageDriverTest {
protected:
    // Key shift at -1 and vocal cancel at 30, both on, the page shown.
    void OpenWithBothLevelsOn() {
        ASSERT_TRUE(facade->SetKeyShiftEnable(1));
        ASSERT_TRUE(facade->SetVocalCancelEnable(1));
        ASSERT_TRUE(facade->SetKeyShiftLevel(-1));
        ASSERT_TRUE(facade->SetVocalCancelLevel(30));
        WriteRecKaraokeEnable(1);
        WriteRecKeyshiftEnable(1);
        WriteRecVocalcancelEnable(1);
        OpenKaraokeTab();
    }
    void OpenKaraokeTab() {
        m_container = std::make_unique<CKaraokeContainer>();
        OpenTab(3, 1021);
    }
    CNoticeCountingKaraokePage* Karaoke() const {
        return static_cast<CNoticeCountingKaraokePage*>(m_container->GetPage(3));
    }
    std::wstring EditText(UINT id) {
        CString text;
        Karaoke()->GetEdit(id).GetWindowText(text);
        return text.GetString();
    }
    int DriverSwitch(BOOL (CDriverInstance2::*get)(int*)) {
        int value = -1;
        EXPECT_TRUE((facade->*get)(&value));
        return value;
    }
    // Types into the page's edit and presses Enter, or pastes into it; the
    // range notice a refused text brings up is closed with Enter. The edit
    // takes only digits and one leading minus from the keyboard. A paste
    // commits by itself, and the page reads the pasted text: an Enter after
    // it would commit a second time or meet the notice.
    void TypeLevel(UINT edit, const wchar_t* text, bool paste, bool refused) {
        HWND page = Karaoke()->GetSafeHwnd();
        Act([=] {
            if (paste)
                Paste(page, edit, text);
            else
                CommitEdit(page, edit, text);
            if (refused) {
                HWND notice = WaitForForeground(CDialogTiveoMessage::kYesId, ::GetAncestor(page, GA_ROOT));
                EXPECT_NE(notice, nullptr) << "no notice in front after " << CString(text).ToAnsi();
                if (notice != nullptr) {
                    Tap(VK_RETURN);
                    WaitUntil([=] { return !::IsWindow(notice); });
                }
            }
        });
        PumpIdle();
    }
};

TEST_F(KaraokeEnhancerPageDriverTest, TheMasterSwitchTurnsTheEffectsOffInTheDeviceAndKeepsTheUsersChoices) {
    ASSERT_TRUE(facade->SetKeyShiftEnable(1));
    ASSERT_TRUE(facade->SetVocalCancelEnable(0));
    WriteRecKaraokeEnable(1);
    WriteRecKeyshiftEnable(1);
    WriteRecVocalcancelEnable(0);
    OpenKaraokeTab();
    CKaraokeWnd* page = Karaoke();
    EXPECT_EQ(static_cast<CxSkinButton*>(page->GetDlgItem(CKaraokeWnd::kKaraokeId))->GetCheck(), 1u);
    EXPECT_TRUE(page->GetSlider(CKaraokeWnd::kKeyShiftSliderId)->IsActive());
    Shot(L"karaoke-page-on.png");

    ClickOn(page, CKaraokeWnd::kKaraokeId);
    EXPECT_EQ(DriverSwitch(&CDriverInstance2::GetKeyShiftEnable), 0);
    EXPECT_EQ(ReadRecKeyshiftEnable(), 1);
    EXPECT_EQ(ReadRecKaraokeEnable(), 0);
    EXPECT_FALSE(page->GetSlider(CKaraokeWnd::kKeyShiftSliderId)->IsActive());
    EXPECT_FALSE(page->GetDlgItem(CKaraokeWnd::kKeyShiftId)->IsWindowEnabled());
    Shot(L"karaoke-page-off.png");

    // Reset does nothing while karaoke is off.
    ASSERT_TRUE(facade->SetVocalCancelLevel(80));
    page->GetDlgItem(CKaraokeWnd::kResetId)->EnableWindow(TRUE);
    ClickOn(page, CKaraokeWnd::kResetId);
    EXPECT_EQ(DriverSwitch(&CDriverInstance2::GetVocalCancelLevel), 80);

    ClickOn(page, CKaraokeWnd::kKaraokeId);
    EXPECT_EQ(DriverSwitch(&CDriverInstance2::GetKeyShiftEnable), 1);
    EXPECT_EQ(DriverSwitch(&CDriverInstance2::GetVocalCancelEnable), 0);
    EXPECT_EQ(ReadRecKaraokeEnable(), 1);

    // The vocal-cancel switch reaches the device and the settings.
    ClickOn(page, CKaraokeWnd::kVocalCancelId);
    EXPECT_EQ(DriverSwitch(&CDriverInstance2::GetVocalCancelEnable), 1);
    EXPECT_EQ(ReadRecVocalcancelEnable(), 1);

    ClickOn(page, CKaraokeWnd::kResetId);
    EXPECT_EQ(DriverSwitch(&CDriverInstance2::GetVocalCancelLevel), 50);
    EXPECT_EQ(DriverSwitch(&CDriverInstance2::GetKeyShiftLevel), 0);
    EXPECT_EQ(page->GetVocalCancelLevel(), 50);
}

// A board with the microphone effect and no separate echo: the full layout,
// the microphone effect's row shown and no echo row.
TEST_F(KaraokeEnhancerPageDriverTest, TheFullLayoutShowsTheMicrophoneEffectRow) {
    WriteRecKaraokeEnable(1);
    OpenKaraokeTab();
    CKaraokeWnd* page = Karaoke();
    ASSERT_FALSE(page->IsCompact());
    ExpectKaraokeLayout(page, false);
    Shot(L"karaoke-page-full.png");
}

TEST_F(KaraokeEnhancerPageDriverTest, TypedLevelsInRangeReachTheDeviceAndOthersAreRefused) {
    ASSERT_NO_FATAL_FAILURE(OpenWithBothLevelsOn());
    CNoticeCountingKaraokePage* page = Karaoke();
    const struct {
        UINT edit;
        const wchar_t* text;
        bool paste;
        bool refused;
        int driver;
        const wchar_t* shown;
    } cases[] = {
        {CKaraokeWnd::kKeyShiftEditId, L"+3 #", true, false, 3, L"+3 #"},
        {CKaraokeWnd::kKeyShiftEditId, L"5", false, true, 3, L"+3 #"},
        {CKaraokeWnd::kKeyShiftEditId, L"--1", true, true, 3, L"+3 #"},
        {CKaraokeWnd::kKeyShiftEditId, L"-4", false, false, -4, L"-4 b"},
        {CKaraokeWnd::kKeyShiftEditId, L"-2 b", true, false, -2, L"-2 b"},
        {CKaraokeWnd::kVocalEditId, L"101", false, true, 30, L"30"},
        {CKaraokeWnd::kVocalEditId, L"100", false, false, 100, L"100"},
        {CKaraokeWnd::kVocalEditId, L"", false, true, 100, L"100"},
    };
    int notices = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(CString(c.text).ToAnsi());
        TypeLevel(c.edit, c.text, c.paste, c.refused);
        notices += c.refused ? 1 : 0;
        EXPECT_EQ(page->notices, notices);
        const bool key = c.edit == CKaraokeWnd::kKeyShiftEditId;
        EXPECT_EQ(DriverSwitch(key ? &CDriverInstance2::GetKeyShiftLevel : &CDriverInstance2::GetVocalCancelLevel),
                  c.driver);
        CString shown;
        page->GetEdit(c.edit).GetWindowText(shown);
        EXPECT_EQ(shown, CString(c.shown));
        EXPECT_EQ(page->GetSlider(key ? CKaraokeWnd::kKeyShiftSliderId : CKaraokeWnd::kVocalSliderId)->m_fValue,
                  static_cast<float>(c.driver));
    }
    Shot(L"karaoke-page-levels.png");
}

// Levels another client sets while the page is hidden show once its tab is
// shown again.
TEST_F(KaraokeEnhancerPageDriverTest, LevelsSetElsewhereShowWhenTheTabIsShownAgain) {
    ASSERT_NO_FATAL_FAILURE(OpenWithBothLevelsOn());
    CNoticeCountingKaraokePage* page = Karaoke();
    EXPECT_EQ(EditText(CKaraokeWnd::kKeyShiftEditId), L"-1 b");
    EXPECT_EQ(EditText(CKaraokeWnd::kVocalEditId), L"30");

    ShowTab(1, 1020);
    ASSERT_TRUE(facade->SetKeyShiftLevel(2));
    ASSERT_TRUE(facade->SetVocalCancelLevel(75));
    PumpIdle();
    EXPECT_EQ(page->GetKeyShiftLevel(), -1);  // hidden, the page keeps what it read

    ShowTab(3, 1021);
    EXPECT_EQ(page->GetKeyShiftLevel(), 2);
    EXPECT_EQ(page->GetVocalCancelLevel(), 75);
    EXPECT_EQ(EditText(CKaraokeWnd::kKeyShiftEditId), L"+2 #");
    EXPECT_EQ(EditText(CKaraokeWnd::kVocalEditId), L"75");
    EXPECT_EQ(page->GetSlider(CKaraokeWnd::kKeyShiftSliderId)->m_fValue, 2.0f);
    EXPECT_EQ(page->GetSlider(CKaraokeWnd::kVocalSliderId)->m_fValue, 75.0f);
    Shot(L"karaoke-page-reloaded.png");
}

}  // namespace
