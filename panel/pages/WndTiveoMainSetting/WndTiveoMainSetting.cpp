/*
 * Builds and runs a settings page for a chain of six audio stages: a preset combo on top, then one
 * row per stage with a check box, a profile combo and an edit button. Control clicks arrive in
 * OnCommand and change the working preset held by CTiveoPresetManager; the modified mark and the
 * host's status panel are then brought up to date. The stage number indexes the tables, control
 * arrays and dialogs alike, so their order must agree. ApplyBypass writes the stage switches to
 * the driver, while RefreshControls only copies the preset into the controls. The page is greyed
 * when no karaoke input is selected or the temporary bypass is on.
 */
#include "WndTiveoMainSetting.h"

#include "DialogTiveoCompressor.h"
#include "DialogTiveoEQ.h"
#include "DialogTiveoEditPreset.h"
#include "DialogTiveoHPFilter.h"
#include "DialogTiveoMessage.h"
#include "DialogTiveoReverb.h"
#include "DialogTiveoSaveAs.h"
#include "DrawHelpers.h"
#include "DriverInstance2.h"
#include "KestroAudioCenter.h"
#include "LxLog.h"
#include "MixerSupport.h"
#include "PageHost.h"
#include "SkinComboBox.h"
#include "SkinImage.h"
#include "TiveoNotice.h"
#include "TiveoPresetFile.h"
#include "TiveoPresetManager.h"
#include "TiveoProfileStore.h"
#include "PageSkinFiles.h"
#include "VDeckFunc.h"

namespace {

// The second argument gives the direction: TRUE reads the preset's value into the pointed
// variable, FALSE stores the variable in the preset.
typedef BOOL (CTiveoData::*EnableAccessor)(BOOL*, BOOL);
typedef BOOL (CTiveoData::*IndexAccessor)(int*, BOOL);

// The order here defines the stage numbers: 0 HP, 1 LP, 2 compressor, 3 dynamic boost, 4 EQ, 5
// reverb. ApplyBypass and RunStageDialog use these numbers as literals, so a reordering must reach
// them too.
const EnableAccessor kEnable[TIVEO_STAGE_COUNT] = {
    &CTiveoData::AccessHPEnable,           &CTiveoData::AccessLPEnable, &CTiveoData::AccessCompressorEnable,
    &CTiveoData::AccessDynamicBoostEnable, &CTiveoData::AccessEQEnable, &CTiveoData::AccessReverbEnable};
// These hold a profile's id, not its place in the list; Find turns an id into a position and IdAt
// a position into an id.
const IndexAccessor kProfileIndex[TIVEO_STAGE_COUNT] = {
    &CTiveoData::AccessHPProfileIndex,         &CTiveoData::AccessLPProfileIndex,
    &CTiveoData::AccessCompressorProfileIndex, &CTiveoData::AccessDynamicBoostProfileIndex,
    &CTiveoData::AccessEQProfileIndex,         &CTiveoData::AccessReverbProfileIndex};
// The stages are the profile types in the same order.
const int kProfileType[TIVEO_STAGE_COUNT] = {TIVEO_EFFECT_HP,         TIVEO_EFFECT_LP,
                                             TIVEO_EFFECT_COMPRESSOR, TIVEO_EFFECT_DYNAMIC_BOOST,
                                             TIVEO_EFFECT_EQ,         TIVEO_EFFECT_REVERB};
// The same text serves as the row's label and as the tip of its check box.
const LPCWSTR kStageLabelKeys[TIVEO_STAGE_COUNT] = {L"IDS_TIVEO_MAIN_HP",    L"IDS_TIVEO_MAIN_LP",
                                                    L"IDS_TIVEO_MAIN_COMPR", L"IDS_TIVEO_MAIN_DYNAM",
                                                    L"IDS_TIVEO_MAIN_EQ",    L"IDS_TIVEO_MAIN_Reverb"};

// Distance in pixels from one stage row to the next; row 5 starts 120 below row 0.
const int kRowStep = 24;
const COLORREF kLabelOn = RGB(255, 255, 255);
const COLORREF kLabelOff = RGB(131, 136, 137);
const int kSwedish = 29;

// May be null, so callers test it. Fetch it again after a modal dialog or a preset change instead
// of keeping the old pointer.
CTiveoData* WorkingCopy() {
    return CTiveoPresetManager::GetInstance()->GetCurrentPreset();
}

// The cast relies on wchar_t being a 16-bit unit on Windows, like char16_t.
CString ProfileName(const std::u16string& name) {
    return CString(reinterpret_cast<const wchar_t*>(name.c_str()));
}

// The display names of a stage's profiles, in list order.
template <class List>
void AddProfileNames(CxSkinComboBox* pCombo, const List& list) {
    // ApplyProfileAt uses the combo's selection as a position in this same list, so no entry may
    // be skipped or sorted elsewhere.
    for (const auto& entry : list)
        pCombo->AddString(ProfileName(entry->strName));
}

}  // namespace

// The ids do not run in stage order, so OnCommand finds the stage by searching these tables rather
// than by subtraction.
const UINT CWndTiveoMainSetting::kCheckIds[TIVEO_STAGE_COUNT] = {2903, 2913, 2905, 2915, 2907, 2909};
const UINT CWndTiveoMainSetting::kComboIds[TIVEO_STAGE_COUNT] = {2920, 2925, 2921, 2926, 2922, 2923};
const UINT CWndTiveoMainSetting::kEditIds[TIVEO_STAGE_COUNT] = {2904, 2914, 2906, 2916, 2908, 2910};

BEGIN_MESSAGE_MAP(CWndTiveoMainSetting, CBaseWnd)
ON_WM_CREATE()
ON_WM_PAINT()
ON_WM_DESTROY()
ON_WM_LBUTTONDOWN()
ON_WM_LBUTTONUP()
ON_WM_LBUTTONDBLCLK()
ON_WM_RBUTTONDOWN()
ON_WM_RBUTTONUP()
ON_WM_MOUSEMOVE()
END_MESSAGE_MAP()

CWndTiveoMainSetting::CWndTiveoMainSetting() = default;

CWndTiveoMainSetting::~CWndTiveoMainSetting() = default;

// ---------------------------------------------------------------- creation

void CWndTiveoMainSetting::CreateComboFonts() {
    // Called for each combo, but a font that already has a handle is kept, so the combos share one
    // pair.
    if (!m_fontCombo.GetSafeHandle())
        m_fontCombo.CreateFont(14, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                               CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, FF_SWISS, L"Tahoma");
    if (!m_fontComboItalic.GetSafeHandle())
        m_fontComboItalic.CreateFont(14, 0, 0, 0, FW_NORMAL, TRUE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                                     CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, FF_SWISS, L"Tahoma");
}

// The caller owns the returned object and must destroy its window before freeing it, as OnDestroy
// does. Fonts and skin are set before the window is created.
std::unique_ptr<CxSkinComboBox> CWndTiveoMainSetting::CreatePageCombo(UINT nID, const RECT& rc) {
    CreateComboFonts();
    auto pCombo = std::make_unique<CxSkinComboBox>();
    SetUpSkinComboBox(SkinContextOf(this), pCombo.get(), rc, &m_fontCombo, &m_fontComboItalic);
    pCombo->Create(nullptr, L"", WS_CHILD | WS_VISIBLE, rc, this, nID);
    // The control's place on the page is passed along so that it can show the part of the page
    // background lying behind it.
    pCombo->SetBackground(m_pBackgroundDC, rc.left, rc.top);
    return pCombo;
}

void CWndTiveoMainSetting::CreateCheckBox(CxSkinButton& button, UINT nID, const RECT& rc, const CString& tip) {
    button.Create(L"", WS_CHILD | WS_VISIBLE, rc, this, nID);
    const CSkinContext& skin = SkinContextOf(this);
    button.SetSkin(L"", skin.SkinFilePath(pageskinfiles::kCheckUnchecked), L"NULL",
                   skin.SkinFilePath(pageskinfiles::kCheckOver), L"", L"", 1, -1, -1);
    button.SetCheckedImages(skin.SkinFilePath(pageskinfiles::kCheckChecked), L"",
                            skin.SkinFilePath(pageskinfiles::kCheckCheckedOver),
                            skin.SkinFilePath(pageskinfiles::kCheckCheckedDisabled));
    button.SetToolTipText(tip);
    button.UpdateBgDC(m_pBackgroundDC, rc.left, rc.top);
}

// Rebuilds the list from the manager. The two commands go in with AddItem under ids of their own
// and do not count as positions: the selection is used directly as a preset index, so presets must
// be added in the manager's order.
void CWndTiveoMainSetting::FillPresetCombo() {
    CTiveoPresetManager* pPresets = CTiveoPresetManager::GetInstance();
    m_pPresetCombo->ResetContent();
    const CSkinContext& skin = SkinContextOf(this);
    m_pPresetCombo->AddItem(kSaveAsItem, skin.GetStringByKey(L"IDS_TIVEO_ComboBox_Saveas"));
    m_pPresetCombo->AddItem(kEditPresetsItem, skin.GetStringByKey(L"IDS_TIVEO_ComboBox_EditPreset"));
    for (int i = 0; i < pPresets->GetPresetCount(); ++i)
        m_pPresetCombo->AddString(pPresets->GetPresetName(i));
    m_pPresetCombo->SetCurSel(pPresets->GetCurrentIndex());
}

// Returning -1 makes Windows give up creating the page. The controls are made first, then the
// input state is read, and only then are bypass and preset applied, since both steps work on
// finished controls.
int CWndTiveoMainSetting::OnCreate(LPCREATESTRUCT lpcs) {
    if (CBaseWnd::OnCreate(lpcs) == -1)
        return -1;
    CreateMemDC();
    const CSkinContext& skin = SkinContextOf(this);
    skin.CreateSkinFont(m_fontPage, skin.m_nFontSize);

    m_pPresetCombo = CreatePageCombo(kPresetComboId, CRect(20, 16, 180, 36));
    FillPresetCombo();

    m_strSelectAll = skin.GetStringByKey(L"IDS_TIVEO_MAIN_SELECT_ALL");
    CreateCheckBox(m_btnSelectAll, kSelectAllId, CRect(186, 16, 208, 38), m_strSelectAll);
    // The text beside the check box is painted by the page itself; this rectangle is kept for
    // drawing and for invalidating it.
    m_rcSelectAll = CRect(210, 19, 330, 39);

    // The Swedish caption gets a button 8 pixels wider, 68 instead of 60.
    const CRect rcBypass(325, 16, skin.m_nLanguageId == kSwedish ? 393 : 385, 36);
    m_btnBypass.Create(skin.GetStringByKey(L"IDS_TIVEO_MAIN_BYPASS_BTN"), WS_CHILD | WS_VISIBLE, rcBypass, this,
                       kBypassId);
    m_btnBypass.SetSkin(L"", skin.SkinFilePath(pageskinfiles::kBypassNormal),
                        skin.SkinFilePath(pageskinfiles::kBypassPressed), skin.SkinFilePath(pageskinfiles::kBypassOver),
                        skin.SkinFilePath(pageskinfiles::kBypassDisabled), L"", -1, -1, -1);
    // The checked face is the pressed one, so the button looks held down while the bypass is on.
    m_btnBypass.SetCheckedImages(skin.SkinFilePath(pageskinfiles::kBypassPressed), L"", L"",
                                 skin.SkinFilePath(pageskinfiles::kBypassDisabled));
    m_btnBypass.SetToolTipText(skin.GetStringByKey(L"IDS_TIVEO_MAIN_BYPASS_TIP"));
    m_btnBypass.SetTextColor(RGB(192, 192, 192));
    m_btnBypass.SetDownTextColor(RGB(192, 192, 192));
    m_btnBypass.SetCheckedTextColor(RGB(192, 192, 192));
    m_btnBypass.SetOverTextColor(RGB(0, 0, 0));
    m_btnBypass.SetFontSize(80);
    m_btnBypass.UpdateBgDC(m_pBackgroundDC, rcBypass.left, rcBypass.top);

    const TiveoProfileLists& lists = CTiveoProfileStore::GetInstance()->m_lists;
    for (int i = 0; i < TIVEO_STAGE_COUNT; ++i) {
        // Row 2, for example, has dy = 48, which puts its check box, combo and edit button at y =
        // 93.
        const int dy = kRowStep * i;
        m_strStage[i] = skin.GetStringByKey(kStageLabelKeys[i]);
        CreateCheckBox(m_btnStage[i], kCheckIds[i], CRect(20, 45 + dy, 42, 67 + dy), m_strStage[i]);
        m_pStageCombos[i] = CreatePageCombo(kComboIds[i], CRect(160, 45 + dy, 320, 65 + dy));
        // Each stage's list has its own entry type, so the list must be named in code and cannot
        // come from a table; the default case is reverb.
        switch (kProfileType[i]) {
        case TIVEO_EFFECT_HP:
            AddProfileNames(m_pStageCombos[i].get(), lists.hp);
            break;
        case TIVEO_EFFECT_LP:
            AddProfileNames(m_pStageCombos[i].get(), lists.lp);
            break;
        case TIVEO_EFFECT_COMPRESSOR:
            AddProfileNames(m_pStageCombos[i].get(), lists.compressor);
            break;
        case TIVEO_EFFECT_DYNAMIC_BOOST:
            AddProfileNames(m_pStageCombos[i].get(), lists.dynamicBoost);
            break;
        case TIVEO_EFFECT_EQ:
            AddProfileNames(m_pStageCombos[i].get(), lists.eq);
            break;
        default:
            AddProfileNames(m_pStageCombos[i].get(), lists.reverb);
            break;
        }
        // A provisional choice; RefreshControls below selects the profile stored in the working
        // preset.
        m_pStageCombos[i]->SetCurSel(0);
        const CRect rcEdit(350, 45 + dy, 370, 65 + dy);
        m_btnEdit[i].Create(L"", WS_CHILD | WS_VISIBLE, rcEdit, this, kEditIds[i]);
        m_btnEdit[i].SetSkin(skin.SkinFilePath(pageskinfiles::kPen), skin.SkinFilePath(pageskinfiles::kEditNormal), L"",
                             L"", skin.SkinFilePath(pageskinfiles::kEditDisabled), L"", -1, -1, -1);
        m_btnEdit[i].SetIconDisable(skin.SkinFilePath(pageskinfiles::kPenDisabled));
        m_btnEdit[i].UpdateBgDC(m_pBackgroundDC, rcEdit.left, rcEdit.top);
    }

    // Must be set before the calls below, because IsPageDisabled reads it.
    m_bMicInCurrentSelect = IsKaraokeInputSelected();
    CTiveoPresetManager* pPresets = CTiveoPresetManager::GetInstance();
    m_btnBypass.SetCheck(pPresets->IsBypassTemporarily() ? 1 : 0);
    // Only a missing input disables this button. The bypass itself leaves it usable, or the user
    // could not switch the bypass off again.
    m_btnBypass.EnableWindow(m_bMicInCurrentSelect);
    // A missing karaoke input counts as a bypass here, though the manager's own bypass flag stays
    // as it was.
    ApplyBypass(!m_bMicInCurrentSelect || pPresets->IsBypassTemporarily());

    CTiveoProfileStore::GetInstance()->SaveAllManualProfiles();
    // ApplyBypass has set the switches but not the profile combos; this call selects their
    // profiles.
    RefreshControls();
    RedrawHostStatusPanel();
    return 0;
}

void CWndTiveoMainSetting::OnDestroy() {
    CBaseWnd::OnDestroy();
    m_fontCombo.DeleteObject();
    m_fontComboItalic.DeleteObject();
    // The null tests cover a page whose creation ended before its combos were made.
    if (m_pPresetCombo != nullptr) {
        m_pPresetCombo->DestroyWindow();
        m_pPresetCombo.reset();
    }
    for (std::unique_ptr<CxSkinComboBox>& pCombo : m_pStageCombos) {
        if (pCombo != nullptr) {
            pCombo->DestroyWindow();
            pCombo.reset();
        }
    }
    m_fontPage.DeleteObject();
}

// ---------------------------------------------------------------- state

BOOL CWndTiveoMainSetting::IsKaraokeInputSelected() {
    // A microphone or the stereo mix counts as karaoke input. From Vista on the default device
    // decides, before that the recording source chosen in the mixer.
    if (IsOSVistaOrLater()) {
        CVistaKaraoakeFunc* pVista = CVistaKaraoakeFunc::GetInstance();
        return pVista->IsMicrophoneDefault() || pVista->IsStereoMixDefault();
    }
    return IsMicRecordSelected() || CMixerSupport::GetInstance()->IsStereoMixSelected();
}

// Uses the input state last noted in m_bMicInCurrentSelect rather than asking the system, so it is
// cheap enough for painting each label.
BOOL CWndTiveoMainSetting::IsPageDisabled() const {
    return !m_bMicInCurrentSelect || CTiveoPresetManager::GetInstance()->IsBypassTemporarily();
}

// Acts like a pick by the user, prompts included. TRUE means only that the index was valid: the
// old preset may still be in force if the load failed or the user cancelled.
BOOL CWndTiveoMainSetting::SelectPreset(int i) {
    if (i < 0 || i >= CTiveoPresetManager::GetInstance()->GetPresetCount() || i >= m_pPresetCombo->GetCount())
        return FALSE;
    m_pPresetCombo->SetCurSel(i);
    if (OnPresetSelChange())
        InvalidateLabel(m_rcSelectAll);
    return TRUE;
}

int CWndTiveoMainSetting::DoSwitchMicInSelect() {
    SwitchMicInSelect();
    return 1;
}

// Compares the system's input with the noted state and does nothing when they agree, so repeated
// calls neither redraw the page nor write to the driver.
void CWndTiveoMainSetting::SwitchMicInSelect() {
    const BOOL bCurrent = IsKaraokeInputSelected();
    if (bCurrent == m_bMicInCurrentSelect)
        return;
    LXLOG(L"[CWndTiveoMainSetting::SwitchMicInSelect] karaoke input %s", bCurrent ? L"selected" : L"deselected");
    m_bMicInCurrentSelect = bCurrent;
    m_btnBypass.EnableWindow(bCurrent);
    m_btnBypass.Invalidate(FALSE);
    ApplyBypass(!bCurrent || CTiveoPresetManager::GetInstance()->IsBypassTemporarily());
}

// The stage's check box is left alone: a stage that is off has a grey combo and edit button but
// can still be switched on.
void CWndTiveoMainSetting::EnableStageRow(int nStage, BOOL bEnable) {
    // The combo draws its face by its state but is not told of a change.
    m_pStageCombos[nStage]->EnableWindow(bEnable);
    m_pStageCombos[nStage]->Invalidate(FALSE);
    m_btnEdit[nStage].EnableWindow(bEnable);
}

// Brings the controls and the driver in line with the bypass state and the preset's switches.
// Without a working preset it returns early and the driver keeps its settings.
void CWndTiveoMainSetting::ApplyBypass(BOOL bBypass) {
    CTiveoData* pWorking = WorkingCopy();
    if (pWorking == nullptr)
        return;
    BOOL enable[TIVEO_STAGE_COUNT] = {};
    for (int i = 0; i < TIVEO_STAGE_COUNT; ++i)
        (pWorking->*kEnable[i])(&enable[i], TRUE);
    m_pPresetCombo->EnableWindow(!bBypass);
    m_btnSelectAll.EnableWindow(!bBypass);
    for (int i = 0; i < TIVEO_STAGE_COUNT; ++i) {
        m_btnStage[i].EnableWindow(!bBypass);
        m_btnStage[i].SetCheck(enable[i] ? 1 : 0);
        // A row is usable only with the page active and its stage on, while its check box shows
        // the preset's switch even under bypass.
        EnableStageRow(i, !bBypass && enable[i]);
        InvalidateLabel(StageLabelRect(i));
    }
    UpdateSelectAll();
    // The chain goes off in the driver only: the preset keeps its switches.
    CDriverInstance2* pFacade = CDriverInstance2::GetInstance();
    // Despite the names, these calls receive the stage's switch, with 0 for off. With EQ on in the
    // preset, SetEQBypass gets 0 under bypass and the nonzero switch otherwise.
    pFacade->SetHPFBypass(bBypass ? 0 : enable[0]);
    pFacade->SetLPFBypass(bBypass ? 0 : enable[1]);
    pFacade->SetCompressorBypass(bBypass ? 0 : enable[2]);
    pFacade->SetDynamicBoostBypass(bBypass ? 0 : enable[3]);
    pFacade->SetEQBypass(bBypass ? 0 : enable[4]);
    pFacade->SetReverbEnable(bBypass ? 0 : enable[5]);
}

void CWndTiveoMainSetting::OnBypassButton() {
    CTiveoPresetManager* pPresets = CTiveoPresetManager::GetInstance();
    // The manager's flag decides, not the button's check state. The input need not be considered
    // here because the button is disabled without a karaoke input.
    const BOOL bWasBypassed = pPresets->IsBypassTemporarily();
    m_btnBypass.SetCheck(bWasBypassed ? 0 : 1);
    pPresets->SetBypassTemporarily(!bWasBypassed);
    ApplyBypass(!bWasBypassed);
}

// Copies the working preset into the controls, profiles included. Unlike ApplyBypass it sends
// nothing to the driver.
void CWndTiveoMainSetting::RefreshControls() {
    CTiveoData* pWorking = WorkingCopy();
    if (pWorking == nullptr)
        return;
    const TiveoProfileLists& lists = CTiveoProfileStore::GetInstance()->m_lists;
    const BOOL bDisabled = IsPageDisabled();
    m_pPresetCombo->EnableWindow(!bDisabled);
    m_btnSelectAll.EnableWindow(!bDisabled);
    for (int i = 0; i < TIVEO_STAGE_COUNT; ++i) {
        BOOL bEnable = FALSE;
        int nIndex = 0;
        (pWorking->*kEnable[i])(&bEnable, TRUE);
        (pWorking->*kProfileIndex[i])(&nIndex, TRUE);
        m_btnStage[i].EnableWindow(!bDisabled);
        m_btnStage[i].SetCheck(bEnable ? 1 : 0);
        // The preset stores a profile id, which has to be translated into the combo's position.
        m_pStageCombos[i]->SetCurSel(lists.Find(kProfileType[i], nIndex));
        EnableStageRow(i, !bDisabled && bEnable);
        InvalidateLabel(StageLabelRect(i));
    }
    UpdateSelectAll();
}

// Derived from the check boxes, not from the preset, so these must be set before the call. One
// unchecked stage clears the box.
void CWndTiveoMainSetting::UpdateSelectAll() {
    BOOL bAll = TRUE;
    for (const CxSkinButton& button : m_btnStage)
        bAll = bAll && button.GetCheck() != 0;
    m_btnSelectAll.SetCheck(bAll ? 1 : 0);
    InvalidateLabel(m_rcSelectAll);
}

// Copies the values of the profile at the list position into the working preset; returns FALSE
// when there is nothing to copy, else the accessor's result. With bSetIndex the preset also
// records the profile's id.
BOOL CWndTiveoMainSetting::ApplyProfileAt(int nStage, int nPosition, BOOL bSetIndex) {
    CTiveoData* pWorking = WorkingCopy();
    TiveoProfileLists& lists = CTiveoProfileStore::GetInstance()->m_lists;
    const int type = kProfileType[nStage];
    // No selection, or an empty list: there is no profile to take.
    if (pWorking == nullptr || nPosition < 0 || nPosition >= lists.GetCount(type))
        return FALSE;
    if (bSetIndex) {
        int nId = *lists.IdAt(type, nPosition);
        (pWorking->*kProfileIndex[nStage])(&nId, FALSE);
    }
    // The values differ in type from stage to stage, hence one accessor per case; the default is
    // reverb.
    switch (type) {
    case TIVEO_EFFECT_HP:
        return pWorking->AccessHPParams(&lists.hp[nPosition]->values, FALSE);
    case TIVEO_EFFECT_LP:
        return pWorking->AccessLPParams(&lists.lp[nPosition]->values, FALSE);
    case TIVEO_EFFECT_COMPRESSOR:
        return pWorking->AccessCompressorParams(&lists.compressor[nPosition]->values, FALSE);
    case TIVEO_EFFECT_DYNAMIC_BOOST:
        return pWorking->AccessDynamicBoostParams(&lists.dynamicBoost[nPosition]->values, FALSE);
    case TIVEO_EFFECT_EQ:
        return pWorking->AccessEQBands(&lists.eq[nPosition]->values, FALSE);
    default:
        return pWorking->AccessReverbParams(&lists.reverb[nPosition]->values, FALSE);
    }
}

// Stores the switch in the working preset. Switching a stage off also marks it as touched, so
// switching it on again keeps the stage's current values instead of loading the profile's.
void CWndTiveoMainSetting::SetStageEnabled(BOOL bEnable, int nStage) {
    CTiveoData* pWorking = WorkingCopy();
    if (pWorking == nullptr)
        return;
    BOOL bValue = bEnable;
    (pWorking->*kEnable[nStage])(&bValue, FALSE);
    if (!bEnable) {
        pWorking->m_bStageTouched[nStage] = TRUE;
    } else if (!pWorking->m_bStageTouched[nStage]) {
        // The first switch-on after a preset pick takes the profile shown.
        pWorking->m_bStageTouched[nStage] = TRUE;
        // FALSE leaves the stored profile id alone: only the values are taken from the profile the
        // combo shows.
        ApplyProfileAt(nStage, m_pStageCombos[nStage]->GetCurSel(), FALSE);
    }
    // The flag has to be recomputed first, since the mark is drawn from it.
    CTiveoPresetManager::GetInstance()->UpdateModifiedFlag();
    RefreshModifiedMark();
}

// Flips the check box by hand, then the preset and the row. The box must change before
// UpdateSelectAll, which reads it.
void CWndTiveoMainSetting::ToggleStage(int nStage) {
    const BOOL bWasOn = m_btnStage[nStage].GetCheck() != 0;
    m_btnStage[nStage].SetCheck(bWasOn ? 0 : 1);
    SetStageEnabled(!bWasOn, nStage);
    EnableStageRow(nStage, !bWasOn);
    // One stage off is enough to clear "select all"; a stage switched on requires a look at the
    // others.
    if (bWasOn)
        m_btnSelectAll.SetCheck(0);
    else
        UpdateSelectAll();
    InvalidateLabel(m_rcSelectAll);
    InvalidateLabel(StageLabelRect(nStage));
}

// Does not skip stages already in the wanted state: one that is on but not yet touched also takes
// the values of the profile shown.
void CWndTiveoMainSetting::SelectAll(BOOL bCheck) {
    m_btnSelectAll.SetCheck(bCheck ? 1 : 0);
    for (int i = 0; i < TIVEO_STAGE_COUNT; ++i) {
        m_btnStage[i].SetCheck(bCheck ? 1 : 0);
        SetStageEnabled(bCheck, i);
        EnableStageRow(i, bCheck);
        InvalidateLabel(StageLabelRect(i));
    }
    InvalidateLabel(m_rcSelectAll);
}

// Unlike a switch-on, a pick stores the profile's id as well as its values. Without a valid
// selection the preset and its mark stay unchanged.
void CWndTiveoMainSetting::OnProfilePicked(int nStage) {
    if (!ApplyProfileAt(nStage, m_pStageCombos[nStage]->GetCurSel(), TRUE))
        return;
    CTiveoPresetManager::GetInstance()->UpdateModifiedFlag();
    RefreshModifiedMark();
}

// The one place that shows the modified state, in the combo and in the host's status panel. Call
// it after the flag has been brought up to date.
void CWndTiveoMainSetting::RefreshModifiedMark() {
    CTiveoData* pWorking = WorkingCopy();
    m_pPresetCombo->SetModified(pWorking != nullptr && pWorking->IsModified());
    m_pPresetCombo->Invalidate(FALSE);
    RedrawHostStatusPanel();
}

// ---------------------------------------------------------------- dialogs

INT_PTR CWndTiveoMainSetting::RunStageDialog(int nStage) {
    // HP and LP share one dialog class, told apart by its first argument: TRUE for stage 0. The
    // dialogs are given no preset; the caller looks for their result in the working preset.
    switch (nStage) {
    case 0:
    case 1: {
        CDialogTiveoHPFilter dlg(nStage == 0, nullptr);
        return dlg.DoModal();
    }
    case 2: {
        CDialogTiveoCompressor dlg(nullptr);
        return dlg.DoModal();
    }
    case 3: {
        CDialogTiveoDynamic dlg(nullptr);
        return dlg.DoModal();
    }
    case 4: {
        CDialogTiveoEQ dlg(nullptr);
        return dlg.DoModal();
    }
    default: {
        CDialogTiveoReverb dlg(nullptr);
        return dlg.DoModal();
    }
    }
}

void CWndTiveoMainSetting::OpenStageDialog(int nStage) {
    // Remembered to tell afterwards whether the dialog chose another profile.
    int nBefore = 0;
    if (CTiveoData* pWorking = WorkingCopy())
        (pWorking->*kProfileIndex[nStage])(&nBefore, TRUE);
    if (RunStageDialog(nStage) != IDOK)
        return;
    // Fetched again because the modal dialog ran in between.
    CTiveoData* pWorking = WorkingCopy();
    if (pWorking == nullptr)
        return;
    int nAfter = 0;
    (pWorking->*kProfileIndex[nStage])(&nAfter, TRUE);
    if (nAfter != nBefore) {
        m_pStageCombos[nStage]->SetCurSel(
            CTiveoProfileStore::GetInstance()->m_lists.Find(kProfileType[nStage], nAfter));
        m_pStageCombos[nStage]->Invalidate(FALSE);
    }
    // Needed even when the id is the same, as the dialog may have changed the values alone.
    RefreshModifiedMark();
}

// Carries out a pick in the preset combo and returns TRUE only when the new preset is in force.
// Loading and all questions come before the manager's SelectPreset, so that each early return can
// still leave the old preset selected.
BOOL CWndTiveoMainSetting::OnPresetSelChange() {
    CTiveoPresetManager* pPresets = CTiveoPresetManager::GetInstance();
    // The combo has already moved to the pick, while the manager still holds the old preset. With
    // preset 0 in force and 3 picked, sel is 3 and cur is 0.
    const int sel = m_pPresetCombo->GetCurSel();
    CTiveoData* pEntry = pPresets->GetPreset(sel);
    const int cur = pPresets->GetCurrentIndex();
    CTiveoData* pWorking = WorkingCopy();
    if (pEntry == nullptr)
        return FALSE;
    const CSkinContext& skin = SkinContextOf(this);
    const CString caption = skin.GetStringByKey(L"IDS_MESSAGEBOX_DEFAULT_CAPTION");
    // The combo goes back to the preset in force.
    auto restore = [&] {
        m_pPresetCombo->SetCurSel(cur);
        if (pWorking != nullptr && pWorking->IsModified())
            RefreshModifiedMark();
    };
    // A preset's file is read when first picked. Doing it before the save question means that a
    // file that fails to load leaves the working changes as they were.
    if (!pEntry->IsLoaded() && !LoadPresetFile(pEntry->GetFilePath(), pEntry)) {
        LXLOG(L"[CWndTiveoMainSetting::OnPresetSelChange] preset %d cannot be loaded", sel);
        const CString text = FormatNoticeText(skin.GetStringByKey(L"IDS_TIVEO_MESSAGE_PRESET_load_error"),
                                              {pPresets->GetPresetName(sel)});
        ShowTiveoMessage(nullptr, caption, text, 0);
        restore();
        return FALSE;
    }
    if (pWorking != nullptr && pWorking->IsModified()) {
        if (pPresets->IsMasterPreset(cur)) {
            const CString text = FormatNoticeText(
                skin.GetStringByKey(L"IDS_TIVEO_MESSAGE_PRESET_master_changed_notify_save"), {pWorking->GetName()});
            // IDOK saves the changes, IDNO drops them, and anything else calls off the pick. The
            // question for other presets below follows the same scheme.
            const INT_PTR answer = ShowTiveoMessage(nullptr, caption, text, 2);
            if (answer == IDOK) {
                // Must come before SaveAs, which takes its suggested name from the combo's
                // selection; otherwise it would start from the picked preset's name.
                restore();
                // A master is never overwritten: a saved copy or a save given
                // up (IDNO) goes on to the pick; only a save-as ended from
                // outside (IDCANCEL) keeps the preset in force.
                const INT_PTR saved = SaveAs();
                if (saved != IDOK && saved != IDNO)
                    return FALSE;
                // The combo was put back to the old preset, and a completed save moves it to the
                // saved one, so the pick has to be selected again.
                m_pPresetCombo->SetCurSel(sel);
            } else if (answer != IDNO) {
                restore();
                return FALSE;
            }
        } else {
            const CString text = FormatNoticeText(skin.GetStringByKey(L"IDS_TIVEO_MESSAGE_PRESET_changed_notify_save"),
                                                  {pWorking->GetName()});
            const INT_PTR answer = ShowTiveoMessage(nullptr, caption, text, 2);
            if (answer == IDOK) {
                // The preset's own file, not one named after it.
                if (!pPresets->SaveWorkingToSelected())
                    LXLOG(L"[CWndTiveoMainSetting::OnPresetSelChange] preset %d: the changes are not saved\n", cur);
            } else if (answer != IDNO) {
                restore();
                return FALSE;
            }
        }
    }
    // A preset Save As added goes to the end of the list: sel still names
    // the pick.
    pPresets->SelectPreset(sel);
    CTiveoProfileStore::GetInstance()->SaveAllManualProfiles();
    RefreshControls();
    RefreshModifiedMark();
    return TRUE;
}

// Saves the working preset under a name asked from the user and makes that preset current. A name
// in use overwrites its entry, a new one is appended. Returns IDCANCEL without a working preset or
// when the list refuses the new entry, else the dialog's result.
INT_PTR CWndTiveoMainSetting::SaveAs() {
    CTiveoPresetManager* pPresets = CTiveoPresetManager::GetInstance();
    CTiveoData* pWorking = WorkingCopy();
    if (pWorking == nullptr)
        return IDCANCEL;
    CString name;
    if (m_pPresetCombo->GetCurSel() >= 0)
        m_pPresetCombo->GetLBText(m_pPresetCombo->GetCurSel(), &name);
    name.Trim();
    CDialogTiveoSaveAs dlg(nullptr);
    // The selected preset's own name is normally in use, so the dialog then opens with a generated
    // one.
    dlg.SetPresetName(pPresets->IsNameUsed(name) ? MakeUniquePresetName() : name);
    const INT_PTR result = dlg.DoModal();
    if (result != IDOK)
        return result;
    CString newName = dlg.GetPresetName();
    newName.Trim();
    int existing = -1;
    if (pPresets->FindPreset(newName, &existing)) {
        CTiveoData* pTarget = pPresets->GetPreset(existing);
        pWorking->SetName(newName);
        pTarget->CopyFrom(pWorking);
        pWorking->SetModified(FALSE);
        SavePresetFile(MakePresetFilePath(newName), pTarget);
        pPresets->SelectPreset(existing);
    } else {
        pWorking->SetName(newName);
        // The list receives a separate copy, so later edits to the working preset do not reach the
        // entry until they are saved.
        auto pRecord = std::make_unique<CTiveoData>();
        pRecord->CopyFrom(pWorking);
        pRecord->SetFilePath(MakePresetFilePath(newName));
        SavePresetFile(pRecord->GetFilePath(), pRecord.get());
        pWorking->SetModified(FALSE);
        if (!pPresets->AddPreset(pRecord.release()))
            return IDCANCEL;
        // The new entry is the last: with five presets before, the count is now 6 and its index 5.
        // Adding the name at the combo's end keeps positions and indexes equal.
        pPresets->SelectPreset(pPresets->GetPresetCount() - 1);
        m_pPresetCombo->AddString(newName);
    }
    m_pPresetCombo->SetCurSel(pPresets->GetCurrentIndex());
    RedrawHostStatusPanel();
    return result;
}

// Notes the name and modified state before the dialog and compares them after OK. The combo is
// refilled in any case, but profiles are saved and controls refreshed only if the name, the list
// or the modified state changed; a change of letter case alone does not count as a new name.
void CWndTiveoMainSetting::EditPresets() {
    CTiveoData* pWorking = WorkingCopy();
    const CString nameBefore = pWorking != nullptr ? pWorking->GetName() : CString();
    const BOOL bModifiedBefore = pWorking != nullptr && pWorking->IsModified();
    CDialogTiveoEditPreset dlg(nullptr);
    const INT_PTR result = dlg.DoModal();
    if (result == IDOK) {
        FillPresetCombo();
        RefreshModifiedMark();
        pWorking = WorkingCopy();
        const CString nameAfter = pWorking != nullptr ? pWorking->GetName() : CString();
        const BOOL bModifiedAfter = pWorking != nullptr && pWorking->IsModified();
        if (nameAfter.CompareNoCase(nameBefore) != 0 || dlg.IsPresetListChanged() ||
            bModifiedAfter != bModifiedBefore) {
            CTiveoProfileStore::GetInstance()->SaveAllManualProfiles();
            RefreshControls();
            RedrawHostStatusPanel();
        }
    }
    if (result != IDCANCEL)
        InvalidateLabel(m_rcSelectAll);
}

// ---------------------------------------------------------------- messages

BOOL CWndTiveoMainSetting::OnCommand(WPARAM wParam, LPARAM lParam) {
    const UINT id = LOWORD(wParam);
    const UINT code = HIWORD(wParam);
    // For the two command entries lParam carries the entry's id, not a window handle as in a
    // standard control notification.
    if (id == kPresetComboId) {
        if (code == CBN_SELCHANGE) {
            if (OnPresetSelChange())
                InvalidateLabel(m_rcSelectAll);
        } else if (code == CBN_DBLCLK && lParam == kSaveAsItem) {
            SaveAs();
        } else if (code == CBN_DBLCLK && lParam == kEditPresetsItem) {
            EditPresets();
        }
        return TRUE;
    }
    // An edit button ends the handling here, while check boxes and combos go on to the base class
    // as well.
    for (int i = 0; i < TIVEO_STAGE_COUNT; ++i) {
        if (id == kEditIds[i]) {
            OpenStageDialog(i);
            return TRUE;
        }
        if (id == kCheckIds[i])
            ToggleStage(i);
        else if (id == kComboIds[i] && code == CBN_SELCHANGE)
            OnProfilePicked(i);
    }
    // The button does not toggle itself: its present state is read and the opposite applied to
    // every stage.
    if (id == kSelectAllId)
        SelectAll(m_btnSelectAll.GetCheck() == 0);
    else if (id == kBypassId)
        OnBypassButton();
    return CBaseWnd::OnCommand(wParam, lParam);
}

// The label sits right of the check box, 3 pixels below the row's top. Stage 3 has dy = 72 and so
// spans y 120 to 140.
RECT CWndTiveoMainSetting::StageLabelRect(int nStage) const {
    const int dy = kRowStep * nStage;
    return CRect(47, 48 + dy, 147, 68 + dy);
}

// Does nothing without a window. The background need not be erased, as OnPaint redraws it.
void CWndTiveoMainSetting::InvalidateLabel(const RECT& rc) {
    if (GetSafeHwnd())
        InvalidateRect(&rc, FALSE);
}

void CWndTiveoMainSetting::DrawLabel(CDC* pDC, const CString& text, const RECT& rc, BOOL bChecked) {
    // DrawTextW takes a non-const rectangle, hence the copy. The label is bright only when checked
    // on an active page, so a checked stage turns grey under bypass.
    RECT box = rc;
    ::SetTextColor(pDC->GetSafeHdc(), bChecked && !IsPageDisabled() ? kLabelOn : kLabelOff);
    ::DrawTextW(pDC->GetSafeHdc(), text, text.GetLength(), &box, DT_VCENTER | DT_SINGLELINE);
}

// Composes background and labels in the memory DC and copies the result in one go, which avoids
// flicker. The check boxes, combos and buttons are child windows and paint themselves.
void CWndTiveoMainSetting::OnPaint() {
    CPaintDC dc(this);
    CRect rc;
    GetClientRect(&rc);
    // CPaintDC has already validated the update region, so returning here does not bring on
    // endless paint messages.
    if (m_pMemDC == nullptr)
        return;
    if (m_pBackgroundDC != nullptr)
        m_pMemDC->BitBlt(0, 0, rc.Width(), rc.Height(), m_pBackgroundDC, 0, 0, SRCCOPY);
    const HDC hdc = m_pMemDC->GetSafeHdc();
    ::SetBkMode(hdc, TRANSPARENT);
    // The old font is selected back after drawing; GDI cannot delete a font that is still
    // selected, and OnDestroy deletes m_fontPage.
    const HGDIOBJ hOldFont = ::SelectObject(hdc, m_fontPage.GetSafeHandle());
    DrawLabel(m_pMemDC.get(), m_strSelectAll, m_rcSelectAll, m_btnSelectAll.GetCheck() != 0);
    for (int i = 0; i < TIVEO_STAGE_COUNT; ++i)
        DrawLabel(m_pMemDC.get(), m_strStage[i], StageLabelRect(i), m_btnStage[i].GetCheck() != 0);
    ::SelectObject(hdc, hOldFont);
    dc.BitBlt(0, 0, rc.Width(), rc.Height(), m_pMemDC.get(), 0, 0, SRCCOPY);
}
