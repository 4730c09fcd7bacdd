// The karaoke main page on its own, under a real desktop, against the real
// driver: the installed library on the karaoke tests' card host (A102), the
// program running as Windows XP so that the karaoke input is the card
// mixer's record source. Every step is real input; what reaches the DSP is
// read back from its parameter table, the reverb's switch from the driver.
#include "DialogTiveoSaveAs.h"
#include "DriverInstance2.h"
#include "KestroAudioCenter.h"
#include "LxLog.h"
#include "MixerSupport.h"
#include "PageHost.h"
#include "SkinComboBox.h"
#include "SkinDropList.h"
#include "TiveoData.h"
#include "TiveoPresetFile.h"
#include "TiveoPresetManager.h"
#include "TiveoProfileStore.h"
#include "WndTiveoMainSetting.h"
#include "karaoke_dialog_test.h"
#include "karaoke_driver_words.h"

#include <win/mixer.h>

#include <gtest/gtest.h>

#include <memory>

using namespace uitest;

namespace {

std::vector<bool> PresetStages() {
    const TiveoPresetGroups& g = CTiveoPresetManager::GetInstance()->GetCurrentPreset()->m_groups;
    return {g.hp.nEnable != 0,           g.lp.nEnable != 0, g.compressor.nEnable != 0,
            g.dynamicBoost.nEnable != 0, g.eq.nEnable != 0, g.reverb.nEnable != 0};
}

class CCountingHost : public CPageHost {
public:
    void RedrawStatusPanel() override { ++redraws; }
    int GetMasterVolume() const override { return 0; }
    BOOL IsMasterMuted() const override { return FALSE; }
    void RefreshSettingContainers() override {}
    int redraws = 0;
};

class KaraokePageDriverTest : public KaraokeDialogTest {
protected:
    void SetUp() override {
        KaraokeDialogTest::SetUp();
        ASSERT_FALSE(IsOSVistaOrLater()) << "the program must run as Windows XP";
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
        ASSERT_NE(CDriverInstance2::GetInstance()->GetAudio(), nullptr);
        // The installed library names no mixer: the card's, by its own name.
        MIXERCAPSA caps{};
        ASSERT_EQ(win::mixerGetDevCapsA(0, &caps, sizeof caps), MMSYSERR_NOERROR);
        theApp.m_strMixerName = AnsiToCString(caps.szPname);
        CMixerSupport* mixer = CMixerSupport::GetInstance();
        ASSERT_GE(mixer->m_nMicIndex, 0);
        ASSERT_TRUE(mixer->SelectMicRecord(TRUE, nullptr));
        CopyFactoryFiles(m_strFactory);
        ASSERT_TRUE(CTiveoProfileStore::GetInstance()->LoadProfiles());
        ASSERT_TRUE(CTiveoPresetManager::GetInstance()->LoadPresets());
        CPageHost::Set(&m_host);
    }
    void TearDown() override {
        if (m_page.GetSafeHwnd())
            m_page.DestroyWindow();
        if (m_frame.GetSafeHwnd())
            m_frame.DestroyWindow();
        CPageHost::Set(nullptr);
        CTiveoPresetManager::GetInstance()->SetBypassTemporarily(FALSE);
        CMixerSupport::DeleteInstance();
        CTiveoPresetManager::DestroyInstance();
        CTiveoProfileStore::DestroyInstance();
        CDriverInstance2::DestroyInstance();
        CoUninitialize();
        KaraokeDialogTest::TearDown();
    }
    // The page on a black frame, as the karaoke container lays it out.
    void CreatePage() {
        ASSERT_TRUE(m_frame.CreateEx(0, AfxRegisterWndClass(0), L"page", WS_POPUP | WS_VISIBLE,
                                     CRect(100, 100, 100 + 493, 100 + 260), nullptr, 0));
        CClientDC dc(&m_frame);
        m_background.CreateCompatibleDC(&dc);
        m_bitmap.CreateCompatibleBitmap(&dc, kPageWidth, kPageHeight);
        m_oldBitmap = ::SelectObject(m_background.GetSafeHdc(), m_bitmap.GetSafeHandle());
        m_background.FillSolidRect(CRect(0, 0, kPageWidth, kPageHeight), RGB(20, 20, 24));
        m_page.m_pBackgroundDC = &m_background;
        ASSERT_TRUE(m_page.Create(nullptr, nullptr, WS_CHILD | WS_VISIBLE,
                                  CRect(27, 54, 27 + kPageWidth, 54 + kPageHeight), &m_frame, 10007));
        PumpIdle();
    }
    // Runs the steps from an input thread while this one pumps.
    void Act(const std::function<void()>& steps) {
        InputScript script(steps);
        PumpUntil([&] { return script.Finished(); });
        PumpIdle();
    }
    void Click(UINT id) {
        HWND page = m_page.GetSafeHwnd();
        Act([=] { ClickControl(page, id); });
    }
    // Opens the combo from its face and takes an ordinary row by keys (the
    // command rows and their separator come first).
    void PickRow(CxSkinComboBox* combo, int row) {
        HWND face = combo->GetSafeHwnd();
        CxSkinDropList* list = combo->m_pList.get();
        Act([=] {
            RECT rc;
            ::GetWindowRect(face, &rc);
            ClickAt(rc.left + 30, (rc.top + rc.bottom) / 2);
            WaitUntil([=] { return ::IsWindowVisible(list->GetSafeHwnd()) != FALSE; });
            const int downs = row + (list->GetCount() > combo->GetCount() ? list->GetCount() - combo->GetCount() : 0);
            for (int i = 0; i < downs; ++i)
                Tap(VK_DOWN);
            Tap(VK_RETURN);
        });
    }
    bool IsChecked(UINT id) { return static_cast<CxSkinButton*>(m_page.GetDlgItem(id))->GetCheck() != 0; }
    bool IsEnabled(UINT id) { return m_page.GetDlgItem(id)->IsWindowEnabled() != FALSE; }
    void Shot(const wchar_t* name) {
        PumpIdle();
        CRect rc;
        m_page.GetWindowRect(&rc);
        SaveScreenshot(rc, CString(SCREENSHOT_DIR) + name);
    }
    static CTiveoData* Working() { return CTiveoPresetManager::GetInstance()->GetCurrentPreset(); }
    // The record source moved to a line that is neither the microphone nor
    // the stereo mix.
    static void MoveRecordSourceOff() {
        CMixerSupport* mixer = CMixerSupport::GetInstance();
        for (int i = 0; i < mixer->GetRecordLineCount(); ++i) {
            if (i != mixer->m_nMicIndex && i != mixer->m_nStereoMixIndex) {
                ASSERT_TRUE(mixer->SetRecordSourceIndex(i));
                return;
            }
        }
        FAIL() << "no record line other than the karaoke inputs";
    }

    static constexpr int kPageWidth = 439;
    static constexpr int kPageHeight = 197;
    CCountingHost m_host;
    CWnd m_frame;
    CDC m_background;
    CBitmap m_bitmap;
    HGDIOBJ m_oldBitmap = nullptr;
    CWndTiveoMainSetting m_page;
};

const int kCompressor = 2;

// After a preset pick the first switch-on of the compressor takes the
// profile its combo shows; off and on again only switch it.
TEST_F(KaraokePageDriverTest, TheFirstSwitchAfterAPickTakesTheCombosProfileTheNextOnlyTheSwitch) {
    CreatePage();
    CTiveoPresetManager* presets = CTiveoPresetManager::GetInstance();
    PickRow(m_page.GetPresetCombo(), 1);
    ASSERT_EQ(presets->GetCurrentIndex(), 1);
    ASSERT_FALSE(Working()->m_bStageTouched[kCompressor]) << "a pick clears the touched flags";
    if (IsChecked(CWndTiveoMainSetting::kCheckIds[kCompressor])) {
        // The preset itself has it on: the test needs it off, untouched.
        Working()->m_groups.compressor.nEnable = FALSE;
        m_page.RefreshControls();
    }
    // The DSP holds other values than the combo's profile.
    const TiveoProfileLists& lists = CTiveoProfileStore::GetInstance()->m_lists;
    const int shown = m_page.GetStageCombo(kCompressor)->GetCurSel();
    ASSERT_GE(shown, 0);
    const TiveoCompressorValues profile = lists.compressor[static_cast<size_t>(shown)]->values;
    TiveoCompressorValues other = profile;
    other.nAttack = profile.nAttack == 10 ? 20 : 10;
    ASSERT_TRUE(Working()->AccessCompressorParams(&other, FALSE));
    ASSERT_TRUE(SetsHold(kCompressorSlots, CompressorWords(other)));

    Click(CWndTiveoMainSetting::kCheckIds[kCompressor]);
    EXPECT_TRUE(IsChecked(CWndTiveoMainSetting::kCheckIds[kCompressor]));
    EXPECT_TRUE(DriverStages()[kCompressor]);
    EXPECT_TRUE(SetsHold(kCompressorSlots, CompressorWords(profile))) << "the combo's profile";
    EXPECT_TRUE(IsEnabled(CWndTiveoMainSetting::kComboIds[kCompressor]));

    ASSERT_TRUE(Working()->AccessCompressorParams(&other, FALSE));
    Click(CWndTiveoMainSetting::kCheckIds[kCompressor]);
    EXPECT_FALSE(DriverStages()[kCompressor]);
    EXPECT_FALSE(IsEnabled(CWndTiveoMainSetting::kComboIds[kCompressor]));
    Click(CWndTiveoMainSetting::kCheckIds[kCompressor]);
    EXPECT_TRUE(DriverStages()[kCompressor]);
    EXPECT_TRUE(SetsHold(kCompressorSlots, CompressorWords(other))) << "only the switch the second time";
}

bool SetsHoldStage(int stage, const TiveoProfileLists& lists, int position) {
    const size_t p = static_cast<size_t>(position);
    switch (stage) {
    case 0:
        return FilterHeld(kHpfSlots, lists.hp[p]->values.nCentreFrequency);
    case 1:
        return FilterHeld(kLpfSlots, lists.lp[p]->values.nCentreFrequency);
    case 2:
        return SetsHold(kCompressorSlots, CompressorWords(lists.compressor[p]->values));
    case 3:
        return SetsHold(kBoostSlots, DynamicBoostWords(lists.dynamicBoost[p]->values));
    default:
        return true;
    }
}

// Select all switches every stage on, the untouched ones with their
// combos' profiles; one stage off unchecks it, the last one on checks it.
TEST_F(KaraokePageDriverTest, SelectAllAndItsBox) {
    CreatePage();
    PickRow(m_page.GetPresetCombo(), 0);
    // Four stages on, HP and LP off and untouched.
    TiveoPresetGroups& g = Working()->m_groups;
    for (int stage : {2, 3, 4, 5}) {
        if (!IsChecked(CWndTiveoMainSetting::kCheckIds[stage]))
            Click(CWndTiveoMainSetting::kCheckIds[stage]);
    }
    for (int stage : {0, 1}) {
        if (IsChecked(CWndTiveoMainSetting::kCheckIds[stage])) {
            (stage == 0 ? g.hp : g.lp).nEnable = FALSE;
            Working()->m_bStageTouched[stage] = FALSE;
        }
    }
    m_page.RefreshControls();
    ASSERT_FALSE(IsChecked(CWndTiveoMainSetting::kSelectAllId));
    // The DSP's filters away from their profiles.
    int hz = 77;
    ASSERT_TRUE(Working()->AccessHPCentreFrequency(&hz, FALSE));
    hz = 17000;
    ASSERT_TRUE(Working()->AccessLPCentreFrequency(&hz, FALSE));

    Click(CWndTiveoMainSetting::kSelectAllId);
    EXPECT_TRUE(IsChecked(CWndTiveoMainSetting::kSelectAllId));
    EXPECT_EQ(PresetStages(), std::vector<bool>(6, true));
    EXPECT_EQ(DriverStages(), std::vector<bool>(6, true));
    const TiveoProfileLists& lists = CTiveoProfileStore::GetInstance()->m_lists;
    for (int stage : {0, 1}) {
        SCOPED_TRACE(stage);
        EXPECT_TRUE(SetsHoldStage(stage, lists, m_page.GetStageCombo(stage)->GetCurSel()))
            << "a newly switched stage takes its combo's profile";
    }

    Click(CWndTiveoMainSetting::kCheckIds[4]);
    EXPECT_FALSE(IsChecked(CWndTiveoMainSetting::kSelectAllId));
    Click(CWndTiveoMainSetting::kCheckIds[4]);
    EXPECT_TRUE(IsChecked(CWndTiveoMainSetting::kSelectAllId));
    Click(CWndTiveoMainSetting::kSelectAllId);
    EXPECT_EQ(PresetStages(), std::vector<bool>(6, false));
    EXPECT_EQ(DriverStages(), std::vector<bool>(6, false));
}

// Bypass and a record source away from the karaoke inputs both take the
// chain off in the driver only; the preset keeps its switches, which come
// back when the page is usable again.
TEST_F(KaraokePageDriverTest, BypassAndAnotherRecordSourceSwitchTheDriverOnly) {
    CreatePage();
    PickRow(m_page.GetPresetCombo(), 0);
    if (!IsChecked(CWndTiveoMainSetting::kCheckIds[0]))
        Click(CWndTiveoMainSetting::kCheckIds[0]);
    const std::vector<bool> stages = PresetStages();
    ASSERT_EQ(DriverStages(), stages);
    Shot(L"karaoke_main_enabled.png");
    const BOOL modified = Working()->IsModified();
    const int redraws = m_host.redraws;

    Click(CWndTiveoMainSetting::kBypassId);
    EXPECT_TRUE(IsChecked(CWndTiveoMainSetting::kBypassId));
    EXPECT_TRUE(CTiveoPresetManager::GetInstance()->IsBypassTemporarily());
    EXPECT_EQ(DriverStages(), std::vector<bool>(6, false));
    EXPECT_EQ(PresetStages(), stages);
    EXPECT_EQ(Working()->IsModified(), modified);
    EXPECT_EQ(m_host.redraws, redraws) << "the status panel is not redrawn";
    EXPECT_FALSE(IsEnabled(CWndTiveoMainSetting::kCheckIds[0]));
    EXPECT_FALSE(IsEnabled(CWndTiveoMainSetting::kPresetComboId));
    Shot(L"karaoke_main_bypassed.png");
    Click(CWndTiveoMainSetting::kBypassId);
    EXPECT_FALSE(CTiveoPresetManager::GetInstance()->IsBypassTemporarily());
    EXPECT_EQ(DriverStages(), stages);
    EXPECT_TRUE(IsEnabled(CWndTiveoMainSetting::kCheckIds[0]));

    MoveRecordSourceOff();
    EXPECT_EQ(m_page.DoSwitchMicInSelect(), 1);
    EXPECT_FALSE(m_page.IsMicInCurrentSelect());
    EXPECT_EQ(DriverStages(), std::vector<bool>(6, false));
    EXPECT_EQ(PresetStages(), stages);
    EXPECT_FALSE(IsEnabled(CWndTiveoMainSetting::kBypassId));
    EXPECT_FALSE(IsEnabled(CWndTiveoMainSetting::kCheckIds[0]));
    Shot(L"karaoke_main_without_input.png");
    ASSERT_TRUE(CMixerSupport::GetInstance()->SelectMicRecord(TRUE, nullptr));
    EXPECT_EQ(m_page.DoSwitchMicInSelect(), 1);
    EXPECT_TRUE(m_page.IsMicInCurrentSelect());
    EXPECT_EQ(DriverStages(), stages) << "the preset's switches are sent again";
    EXPECT_TRUE(IsEnabled(CWndTiveoMainSetting::kBypassId));
}

// A profile pick sends the profile's whole set and marks the preset
// modified; picking another preset then asks first: for a master the yes
// answer proposes "name(n)" to save as; giving that up leaves the master
// unsaved and goes on to the pick.
TEST_F(KaraokePageDriverTest, AModifiedMasterAsksAndAGivenUpSaveAsGoesOnToThePick) {
    CreatePage();
    CTiveoPresetManager* presets = CTiveoPresetManager::GetInstance();
    PickRow(m_page.GetPresetCombo(), 0);
    ASSERT_TRUE(presets->IsMasterPreset(0));
    if (!IsChecked(CWndTiveoMainSetting::kCheckIds[kCompressor]))
        Click(CWndTiveoMainSetting::kCheckIds[kCompressor]);
    const TiveoProfileLists& lists = CTiveoProfileStore::GetInstance()->m_lists;
    const int other = m_page.GetStageCombo(kCompressor)->GetCurSel() == 0 ? 1 : 0;
    PickRow(m_page.GetStageCombo(kCompressor), other);
    EXPECT_EQ(Working()->m_groups.compressor.nIndex, lists.compressor[static_cast<size_t>(other)]->nId);
    EXPECT_TRUE(SetsHold(kCompressorSlots, CompressorWords(lists.compressor[static_cast<size_t>(other)]->values)));
    ASSERT_TRUE(Working()->IsModified());
    EXPECT_TRUE(m_page.GetPresetCombo()->m_bModified) << "the combo shows the mark";
    const TiveoPresetGroups before = Working()->m_groups;
    const CString expected = MakeUniquePresetName();
    const int count = presets->GetPresetCount();

    CString proposed;
    HWND page = m_page.GetSafeHwnd();
    CxSkinComboBox* combo = m_page.GetPresetCombo();
    InputScript script([&] {
        // The question, yes; then the save-as dialog with its proposal.
        HWND box = WaitForForeground(CDialogTiveoMessage::kCloseId, nullptr);
        ASSERT_NE(box, nullptr);
        ClickControl(box, CDialogTiveoMessage::kYesId);
        WaitUntil([&] { return !::IsWindow(box); });
        HWND save = WaitForForeground(CDialogTiveoSaveAs::kEditId, box);
        ASSERT_NE(save, nullptr);
        proposed = ItemText(save, CDialogTiveoSaveAs::kEditId).c_str();
        ClickControl(save, CDialogTiveoSaveAs::kCancelId);
        WaitUntil([&] { return !::IsWindow(save); });
    });
    m_page.GetPresetCombo()->SetCurSel(2);
    ::PostMessageW(page, WM_COMMAND, MAKEWPARAM(CWndTiveoMainSetting::kPresetComboId, CBN_SELCHANGE),
                   reinterpret_cast<LPARAM>(combo->GetSafeHwnd()));
    PumpUntil([&] { return script.Finished(); });
    PumpIdle();
    EXPECT_STREQ(proposed.GetString(), expected.GetString());
    EXPECT_EQ(presets->GetCurrentIndex(), 2);
    EXPECT_EQ(combo->GetCurSel(), 2) << "the combo shows the pick";
    EXPECT_FALSE(Working()->IsModified());
    EXPECT_TRUE(TiveoGroupsSame(Working()->m_groups, presets->GetPreset(2)->m_groups));
    EXPECT_FALSE(TiveoGroupsSame(Working()->m_groups, before));
    EXPECT_EQ(presets->GetPresetCount(), count) << "nothing was saved";
}

// A preset file that cannot be read is told and the combo goes back; the
// hot key's index is checked against the list.
TEST_F(KaraokePageDriverTest, ADamagedPresetIsToldAndIndexesOutsideTheListAreRefused) {
    CTiveoPresetManager* presets = CTiveoPresetManager::GetInstance();
    auto* damaged = new CTiveoData;
    damaged->SetName(L"Damaged");
    damaged->SetFilePath(MakePresetFilePath(L"Damaged"));
    FILE* f = _wfopen(damaged->GetFilePath(), L"wb");
    ASSERT_NE(f, nullptr);
    std::fputs("not a preset", f);
    std::fclose(f);
    ASSERT_TRUE(presets->AddPreset(damaged));
    CreatePage();
    PickRow(m_page.GetPresetCombo(), 0);
    const int last = presets->GetPresetCount() - 1;
    std::wstring message;
    InputScript script([&] {
        HWND box = WaitForForeground(CDialogTiveoMessage::kCloseId, nullptr);
        ASSERT_NE(box, nullptr);
        if (auto* dlg = dynamic_cast<CDialogTiveoMessage*>(theApp.GetTopOpenDialog()))
            message = dlg->GetMessage().GetString();
        ClickControl(box, CDialogTiveoMessage::kYesId);
    });
    EXPECT_TRUE(m_page.SelectPreset(last));
    PumpUntil([&] { return script.Finished(); }, 30000);
    EXPECT_EQ(message, L"The preset Damaged could not be loaded.");
    EXPECT_EQ(presets->GetCurrentIndex(), 0);
    EXPECT_EQ(m_page.GetPresetCombo()->GetCurSel(), 0);

    EXPECT_FALSE(m_page.SelectPreset(-1));
    EXPECT_FALSE(m_page.SelectPreset(presets->GetPresetCount()));
    EXPECT_EQ(presets->GetCurrentIndex(), 0);
}

}  // namespace
