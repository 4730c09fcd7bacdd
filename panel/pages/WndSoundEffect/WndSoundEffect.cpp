/*
 * Runs the ten-band equalizer page: it keeps the bands, the chosen preset and the on/off state in
 * step between the device, the ini file and the controls. m_aBands holds the working bands in
 * 1/65536 dB. m_nCurPreset is a button index for a built-in preset, FIRST_USER_PRESET plus a list
 * position for a user preset, or -1 for bands set by hand. User actions change this state, send it
 * to the driver, redraw through ShowState and tell the listeners. User presets live twice, as
 * CEqData objects in m_arrUserPresets and as heap arrays attached to the list entries, so both
 * copies must be added and removed together.
 */
#include "WndSoundEffect.h"

#include "DevEvent.h"
#include "DialogTiveoMessage.h"
#include "DrawHelpers.h"
#include "DriverInstance2.h"
#include "KestroAudioCenter.h"
#include "LxLog.h"
#include "MySlider.h"
#include "PageSettings.h"
#include "PageSkinFiles.h"
#include "SkinComboBox.h"
#include "SkinImage.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr wchar_t kSection[] = L"LXI_EQ";
// One dB in the units used for bands; 6 dB is 393216.
constexpr int kFixedOne = 65536;
constexpr int kBandLimit = 20 * kFixedOne;
constexpr int kNameChars = 260;

// Button order: the device's equalizer mode and the name it reports.
struct BuiltInPreset {
    int nEqMode;
    const wchar_t* pszName;
    short bands[CWndSoundEffect::BANDS];  // tenths of a dB, 30 Hz to 16 kHz
};
// The row is the button index, and the first column is the device's number for it. The two differ
// in places: TREBLE is row 2 but mode 3, and METAL is row 10 but mode 8. Use ButtonOfEqMode to go
// from mode to row.
const BuiltInPreset kBuiltIn[CWndSoundEffect::BUILT_IN_PRESETS] = {
    {0, L"DEFAULT", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    {1, L"BASS", {112, 72, 28, 0, 0, -56, -100, -96, -16, -16}},
    {3, L"TREBLE", {-96, -108, -120, -60, 24, 76, 128, 132, 108, 140}},
    {2, L"DANCE", {52, 20, 0, -100, -48, -4, 56, 96, 116, 112}},
    {4, L"OPERA", {-60, 0, 44, 76, 92, 88, 48, 28, 24, 8}},
    {5, L"ROCK", {60, 28, -80, -120, -44, 32, 80, 104, 100, 68}},
    {6, L"SOFT ROCK", {52, 48, 20, -20, -76, -116, -44, 0, 44, 88}},
    {7, L"JAZZ", {-84, 60, 0, 80, -80, 96, -16, 128, 84, 8}},
    {10, L"CLASSIC", {0, 72, -8, -68, -124, -76, 0, 104, 44, -52}},
    {9, L"RAP", {-128, -92, -40, 20, 76, 116, 24, -112, -20, 84}},
    {8, L"METAL", {124, 72, -28, 44, 132, 80, 28, -28, 80, 116}},
    {11, L"HEAVY METAL", {-132, -80, 0, 56, 140, 44, -36, -72, -80, -96}},
};
constexpr wchar_t kUserDefine[] = L"USER DEFINE";

// The buttons' captions and tips, the user-defined button's last.
struct PresetButton {
    const wchar_t* pszCaption;
    const wchar_t* pszTipKey;
};
// Rows must stay in the order of kBuiltIn, because a button's index is used directly as its preset
// index.
const PresetButton kButtons[CWndSoundEffect::PRESET_BUTTONS] = {
    {L"Default", L"IDS_EFFECT_EQ_DEFAULT"}, {L"Bass", L"IDS_EFFECT_EQ_BASS"},   {L"Treble", L"IDS_EFFECT_EQ_TREBLE"},
    {L"Dance", L"IDS_EFFECT_EQ_DANCE"},     {L"Opera", L"IDS_EFFECT_EQ_LIVE"},  {L"Rock", L"IDS_EFFECT_EQ_ROCK"},
    {L"S-Rock", L"IDS_EFFECT_EQ_SOFTROCK"}, {L"Jazz", L"IDS_EFFECT_EQ_JAZZ"},   {L"Classic", L"IDS_EFFECT_EQ_CLASSIC"},
    {L"Rap", L"IDS_EFFECT_EQ_RAP"},         {L"Metal", L"IDS_EFFECT_EQ_METAL"}, {L"H-Metal", L"IDS_EFFECT_EQ_VOCAL"},
    {L"UserDef", L"IDS_EFFECT_EQ_USERDEF"}};

// Window messages that pick a built-in preset as its button does.
struct PresetMessage {
    UINT message;
    int nButton;
};
// Buttons 1 to 11 can be reached this way; Default and the user-defined button have no message
// here.
const PresetMessage kPresetMessages[] = {{3424, 1}, {3425, 2}, {3417, 3}, {3426, 4},  {3427, 5}, {3428, 6},
                                         {3429, 7}, {3432, 8}, {3431, 9}, {3430, 10}, {3433, 11}};

// Names a user preset may not take: the built-in buttons' captions.
const wchar_t* const kReservedNames[] = {L"JAZZ",  L"CLASSIC", L"ROCK",   L"RAP",   L"TREBLE",  L"METAL",
                                         L"DANCE", L"BASS",    L"S-ROCK", L"OPERA", L"H-METAL", L"DEFAULT"};
constexpr wchar_t kForbiddenNameChars[] = L"\\/:*?\"<>|";

const wchar_t* const kBandLabels[CWndSoundEffect::BANDS] = {L"30", L"60", L"120", L"250", L"500",
                                                            L"1K", L"2K", L"4K",  L"8K",  L"16K"};
// The band labels' cells: 21 px apart, the last three closer.
const int kLabelLefts[CWndSoundEffect::BANDS] = {16, 37, 58, 79, 100, 121, 142, 162, 181, 199};
constexpr RECT kNameEdit = {56, 163, 154, 179};

int ReadInt(const CString& path, const CString& key, int nDefault) {
    return ReadIniNumber(path, kSection, key, nDefault);
}

// Limits a stored band to 20 dB either way, so a hand-edited 1500000 becomes 1310720. The default
// passed for a missing key is 0, which is flat.
int ReadBand(const CString& path, const CString& key) {
    const int nValue = ReadInt(path, key, 0);
    if (nValue < -kBandLimit || nValue > kBandLimit)
        LXLOG(L"[CWndSoundEffect::LoadEqIni] %s = %d is outside +-20 dB; clamped\n", key.GetString(), nValue);
    return std::clamp(nValue, -kBandLimit, kBandLimit);
}

CString Number(int n) {
    CString text;
    text.Format(L"%d", n);
    return text;
}

CString NameKey(int i) {
    CString key;
    key.Format(L"EQITEMNAME%d", i);
    return key;
}

// Builds on the preset's name key, giving for example EQITEMNAME0_Data3 for the fourth band of the
// first preset.
CString DataKey(const CString& nameKey, int j) {
    CString key;
    key.Format(L"%s_Data%d", nameKey.GetString(), j);
    return key;
}

CString GainKey(int j) {
    CString key;
    key.Format(L"ComboGain%d", j);
    return key;
}

}  // namespace

BEGIN_MESSAGE_MAP(CWndSoundEffect, CBaseWnd)
ON_WM_CREATE()
ON_WM_DESTROY()
ON_WM_PAINT()
ON_WM_ERASEBKGND()
ON_WM_CTLCOLOR()
END_MESSAGE_MAP()

CWndSoundEffect::CWndSoundEffect() {
    for (int k = 0; k < BUILT_IN_PRESETS; ++k) {
        // Multiplying before dividing keeps the tenths: 112 becomes 112 * 65536 / 10 = 734003,
        // about 11.2 dB. MatchBands compares these integers exactly, so a different rounding here
        // would stop presets from being recognised.
        for (int j = 0; j < BANDS; ++j)
            m_aPresetBands[k][j] = kBuiltIn[k].bands[j] * kFixedOne / 10;
    }
}

CWndSoundEffect::~CWndSoundEffect() {
    // The list goes here: left to the members, it would outlive the
    // background it draws from.
    if (m_pComboUser) {
        // The list holds its value arrays only as numbers in the item data, so nothing frees them
        // unless this runs before the reset. After OnDestroy the pointer is already null and the
        // block is skipped.
        FreeListValues();
        m_pComboUser.reset();
    }
    DeleteUserPresets();
}

// Gives an empty string while the equalizer is off, which listeners receive as the state text.
// Bands set by hand, or a user position outside the list, give USER DEFINE.
CString CWndSoundEffect::GetCurrentEqName() {
    if (!m_bEqOn)
        return L"";
    if (m_nCurPreset >= 0 && m_nCurPreset < BUILT_IN_PRESETS)
        return kBuiltIn[m_nCurPreset].pszName;
    CString name = kUserDefine;
    const int nItem = m_nCurPreset - FIRST_USER_PRESET;
    if (m_pComboUser && nItem >= 0 && nItem < m_pComboUser->GetCount())
        m_pComboUser->GetLBText(nItem, &name);
    return name;
}

// The array owns its objects but stores bare pointers, so RemoveAll alone would leak them. A
// second call finds the array empty and does nothing.
void CWndSoundEffect::DeleteUserPresets() {
    for (INT_PTR i = 0; i < m_arrUserPresets.GetSize(); ++i)
        delete m_arrUserPresets[i];
    m_arrUserPresets.RemoveAll();
}

// Needs an existing list, which callers must check. Each item's data is set to 0 after the delete,
// so a repeated call deletes only null pointers.
void CWndSoundEffect::FreeListValues() {
    for (int i = 0; i < m_pComboUser->GetCount(); ++i) {
        delete[] reinterpret_cast<int*>(static_cast<DWORD_PTR>(m_pComboUser->GetItemData(i)));
        m_pComboUser->SetItemData(i, 0);
    }
}

void CWndSoundEffect::FillUserPresetList() {
    // Must come before ResetContent, while the entries and the addresses they carry can still be
    // walked.
    FreeListValues();
    m_pComboUser->ResetContent();
    for (INT_PTR i = 0; i < m_arrUserPresets.GetSize(); ++i) {
        const CEqData* pPreset = m_arrUserPresets[i];
        const int nItem = m_pComboUser->AddString(pPreset->m_strName);
        if (nItem < 0)
            continue;
        int* pValues = new int[BANDS];
        // Each entry gets its own copy of the bands, so freeing the list's values never touches
        // the CEqData objects.
        std::copy(pPreset->m_nBands, pPreset->m_nBands + BANDS, pValues);
        m_pComboUser->SetItemData(nItem, reinterpret_cast<DWORD_PTR>(pValues));
    }
    m_pComboUser->SetCurSel(-1);
}

// Replaces the user presets, the current preset, the list selection and the manual bands with what
// the ini file holds. It changes members and the list only; the caller has to bring the device and
// the sliders into line.
void CWndSoundEffect::LoadEqIni() {
    int nCount = ReadInt(m_strIniPath, L"CustomerEQCount", 0);
    if (nCount < 0 || nCount > MAX_USER_PRESETS) {
        LXLOG(L"[CWndSoundEffect::LoadEqIni] CustomerEQCount %d; reading at most %d presets\n", nCount,
              static_cast<int>(MAX_USER_PRESETS));
        // Bounds the loop below, so a damaged count cannot make it read an arbitrary number of
        // keys.
        nCount = std::clamp(nCount, 0, static_cast<int>(MAX_USER_PRESETS));
    }
    DeleteUserPresets();

    m_nCurPreset = ReadInt(m_strIniPath, L"CurrentEQMode", m_nCurPreset);
    // Bands set by hand (-1) and user presets both count as custom; only 0 to BUILT_IN_PRESETS - 1
    // do not.
    m_bCustom = m_nCurPreset < 0 || m_nCurPreset >= BUILT_IN_PRESETS;

    for (int i = 0; i < nCount; ++i) {
        const CString nameKey = NameKey(i);
        wchar_t name[kNameChars + 1] = {};
        ::GetPrivateProfileStringW(kSection, nameKey, L"", name, kNameChars + 1, m_strIniPath);
        if (name[0] == L'\0')
            continue;
        auto* pPreset = new CEqData;
        pPreset->m_strName = name;
        // Undoes the escaping from SaveEqIni, so Rock\'n in the file becomes Rock'n again.
        pPreset->m_strName.Replace(L"\\'", L"'");
        for (int j = 0; j < BANDS; ++j)
            pPreset->m_nBands[j] = ReadBand(m_strIniPath, DataKey(nameKey, j));
        m_arrUserPresets.Add(pPreset);
    }

    if (m_pComboUser) {
        FillUserPresetList();
        const int nSelect = ReadInt(m_strIniPath, L"ComboSelectMode", -1);
        // -1 is accepted because it means no selection. A position past the end is logged, and the
        // list keeps the empty selection from FillUserPresetList.
        if (nSelect >= -1 && nSelect < m_pComboUser->GetCount())
            m_pComboUser->SetCurSel(nSelect);
        else
            LXLOG(L"[CWndSoundEffect::LoadEqIni] ComboSelectMode %d names no preset; ignored\n", nSelect);
    }

    for (int j = 0; j < BANDS; ++j)
        m_aManualBands[j] = ReadBand(m_strIniPath, GainKey(j));
}

// Gathers every key and value first and hands them over in one write. The path stays empty until
// OnCreate sets it, and a call before that returns FALSE without writing. Bands are stored in raw
// units, so 6 dB is written as 393216.
BOOL CWndSoundEffect::SaveEqIni() {
    if (m_strIniPath.IsEmpty())
        return FALSE;
    CStringArray keys;
    CStringArray values;
    auto put = [&](const CString& key, const CString& value) {
        keys.Add(key);
        values.Add(value);
    };
    put(L"CustomerEQCount", Number(static_cast<int>(m_arrUserPresets.GetSize())));
    put(L"CurrentEQMode", Number(m_nCurPreset));
    put(L"ComboSelectMode", Number(m_pComboUser ? m_pComboUser->GetCurSel() : -1));
    for (int j = 0; j < BANDS; ++j)
        put(GainKey(j), Number(m_aManualBands[j]));
    for (INT_PTR i = 0; i < m_arrUserPresets.GetSize(); ++i) {
        const CEqData* pPreset = m_arrUserPresets[i];
        if (pPreset->m_strName.IsEmpty())
            continue;
        const CString nameKey = NameKey(static_cast<int>(i));
        // The reader strips quotes around a value; the back slash keeps them.
        CString name = pPreset->m_strName;
        name.Replace(L"'", L"\\'");
        put(nameKey, name);
        for (int j = 0; j < BANDS; ++j)
            put(DataKey(nameKey, j), Number(pPreset->m_nBands[j]));
    }
    if (!WriteIniStrings(m_strIniPath, kSection, keys, values)) {
        LXLOG(L"[CWndSoundEffect::SaveEqIni] cannot write %s\n", m_strIniPath.GetString());
        return FALSE;
    }
    return TRUE;
}

// Entering a mode of 0 or more from a negative one saves the preset choice, and going back to a
// negative one restores it. A switch between two such modes, say 0 to 1, matches neither branch,
// so the choice saved on entry survives. Saving matters because ReloadSettings overwrites both
// members while an app mode is active. Only members change here; nothing is sent to the device or
// redrawn.
void CWndSoundEffect::ApplyModelEqPreset(int nPreviousMode, int nNewMode) {
    if (nPreviousMode < 0 && nNewMode >= 0) {
        m_bSavedCustom = m_bCustom;
        m_nSavedPreset = m_nCurPreset;
        m_bSaved = TRUE;
    } else if (nPreviousMode >= 0 && nNewMode < 0 && m_bSaved) {
        m_bCustom = m_bSavedCustom;
        m_nCurPreset = m_nSavedPreset;
        m_bSaved = FALSE;
    }
}

// ---------------------------------------------------------------- creation

int CWndSoundEffect::OnCreate(LPCREATESTRUCT lpcs) {
    if (CBaseWnd::OnCreate(lpcs) == -1)
        return -1;
    CreateMemDC();
    // The container's pixels behind this page, kept for every redraw.
    CRect client;
    GetClientRect(&client);
    CDC* pWindowDC = GetDC();
    m_pSavedBackground = std::make_unique<CDC>();
    m_pSavedBackground->CreateCompatibleDC(pWindowDC);
    m_pSavedBitmap = std::make_unique<CBitmap>();
    // Made from the window's DC, because a new memory DC starts out monochrome and a bitmap made
    // from it would lose the colours.
    m_pSavedBitmap->CreateCompatibleBitmap(pWindowDC, client.Width(), client.Height());
    m_pSavedBackground->SelectObject(m_pSavedBitmap.get());
    ReleaseDC(pWindowDC);
    // The container's DC covers more than this page, so the copy starts at the page's own position
    // within it.
    if (m_pBackgroundDC != nullptr)
        m_pSavedBackground->BitBlt(0, 0, client.Width(), client.Height(), m_pBackgroundDC, m_rcPage.left, m_rcPage.top,
                                   SRCCOPY);

    // The order from here on matters. Controls take the saved background, sliders also need the
    // two images, and InitFromDevice needs the ini path and the list in place, since LoadEqIni
    // fills that list.
    CreatePresetButtons();
    const CSkinContext& skin = SkinContextOf(this);
    m_pTrackImage.reset(LoadImageFile(skin.SkinFilePath(pageskinfiles::kEqSliderTrack)));
    m_pThumbImage.reset(LoadImageFile(skin.SkinFilePath(pageskinfiles::kEqSliderThumb)));
    m_strIniPath = skin.m_strSettingsPath + L"vizuzid.ini";
    CreateUserPresetControls();
    CreateBandSliders();
    InitFromDevice();
    ReloadSettings();
    return 0;
}

void CWndSoundEffect::CreatePresetButtons() {
    const CSkinContext& skin = SkinContextOf(this);
    // The preset buttons' faces are the shared set 3, which only this page
    // uses.
    CxSkinButton::LoadSharedImages3(skin);
    // Lays the buttons out four to a row, 53 px apart across and 18 px down. Button 5 falls in
    // column 1 of row 1, so its corner is at 2 + 53 = 55 and 81 + 18 = 99.
    for (int k = 0; k < PRESET_BUTTONS; ++k) {
        const int left = 2 + 53 * (k % 4);
        const int top = 81 + 18 * (k / 4);
        const CRect rc(left, top, left + 50, top + 16);
        auto pButton = std::make_unique<CxSkinButton>();
        pButton->Create(kButtons[k].pszCaption, WS_CHILD | WS_VISIBLE, rc, this, kFirstPresetId + k);
        pButton->SetFontSize(80);
        pButton->SetDefaultImages(3);
        pButton->SetToolTipText(skin.GetStringByKey(kButtons[k].pszTipKey));
        pButton->UpdateBgDC(m_pSavedBackground.get(), rc.left, rc.top);
        m_arrPresetButtons[k] = std::move(pButton);
    }
}

void CWndSoundEffect::CreateUserPresetControls() {
    const CRect rcList(55, 137, 155, 157);
    m_pComboUser = CreateSkinComboBox(kUserListId, rcList);
    m_pComboUser->SetBackground(m_pSavedBackground.get(), rcList.left, rcList.top);

    LOGFONTW lf = {};
    lf.lfHeight = 14;
    lf.lfWeight = FW_NORMAL;
    lf.lfQuality = CLEARTYPE_QUALITY;
    const CSkinContext& skin = SkinContextOf(this);
    lstrcpynW(lf.lfFaceName, skin.m_pszFontName, LF_FACESIZE);
    m_fontEdit.CreateFontIndirect(&lf);
    m_editName.Create(WS_CHILD | WS_VISIBLE | ES_AUTOHSCROLL, kNameEdit, this, kNameEditId);
    // The edit control uses the font without owning it, so m_fontEdit must last until the control
    // is destroyed.
    m_editName.SetFont(&m_fontEdit);

    struct {
        CxSkinButton* pButton;
        RECT rc;
        UINT nID;
        const wchar_t* pszIcon;
        const wchar_t* pszTipKey;
    } buttons[] = {{&m_btnAdd, {157, 160, 176, 180}, kAddId, pageskinfiles::kIconPlus, L"IDS_TIP_EQ_USERADD"},
                   {&m_btnDelete, {157, 137, 176, 157}, kDeleteId, pageskinfiles::kIconMinus, L"IDS_TIP_EQ_USERDEL"}};
    for (auto& b : buttons) {
        b.pButton->Create(L"", WS_CHILD | WS_VISIBLE, b.rc, this, b.nID);
        b.pButton->SetSkin(skin.SkinFilePath(b.pszIcon), skin.SkinFilePath(pageskinfiles::kSmallButtonNormal),
                           skin.SkinFilePath(pageskinfiles::kSmallButtonDown),
                           skin.SkinFilePath(pageskinfiles::kSmallButtonOver), L"", L"", 0, -1, -1);
        b.pButton->SetToolTipText(skin.GetStringByKey(b.pszTipKey));
        b.pButton->UpdateBgDC(m_pSavedBackground.get(), b.rc.left, b.rc.top);
    }
}

void CWndSoundEffect::CreateBandSliders() {
    for (int j = 0; j < BANDS; ++j) {
        const RECT rc = {22 + 20 * j, 16, 36 + 20 * j, 67};
        auto pSlider = std::make_unique<CMySlider>();
        pSlider->Create(CMySlider::TYPE_VERTICAL, rc, this, kFirstBandSliderId + j);
        pSlider->SetSkin(m_pTrackImage.get(), nullptr, m_pThumbImage.get(), m_pSavedBackground->GetSafeHdc(), rc);
        pSlider->SetShowActiveTrack(FALSE);
        pSlider->m_bPercent = FALSE;
        // The sliders work in dB, not in fixed-point units; ShowSliders and OnBandSliderChanged
        // convert between the two.
        pSlider->SetRange(-20.0f, 20.0f, 0.0f);
        m_pSliders[j] = std::move(pSlider);
    }
}

void CWndSoundEffect::OnDestroy() {
    // Saved first, while the presets and the list still exist; once they are gone, a count of 0
    // and no selection would be written.
    SaveEqIni();
    for (std::unique_ptr<CMySlider>& pSlider : m_pSliders) {
        if (pSlider != nullptr) {
            pSlider->DestroyWindow();
            pSlider.reset();
        }
    }
    m_editName.DestroyWindow();
    if (m_pComboUser != nullptr) {
        // Has to run while the list window still exists, as the arrays are reached through its
        // item data.
        FreeListValues();
        m_pComboUser->DestroyWindow();
        m_pComboUser.reset();
    }
    for (std::unique_ptr<CxSkinButton>& pButton : m_arrPresetButtons) {
        if (pButton != nullptr) {
            pButton->DestroyWindow();
            pButton.reset();
        }
    }
    DeleteUserPresets();
    m_brEdit.DeleteObject();
    m_fontEdit.DeleteObject();
    CBaseWnd::OnDestroy();
}

// ---------------------------------------------------------------- device state

int CWndSoundEffect::ButtonOfEqMode(int nEqMode) {
    // Searches the mode column, so mode 3 gives button 2, TREBLE. An unknown mode comes back
    // unchanged, which lets -1 pass through as bands set by hand.
    for (int k = 0; k < BUILT_IN_PRESETS; ++k) {
        if (kBuiltIn[k].nEqMode == nEqMode)
            return k;
    }
    return nEqMode;
}

// Returns a pointer into the built-in table or into a list entry's array, or null when the number
// fits neither. A pointer to a list entry's values is good only until that entry is deleted or the
// list is refilled.
const int* CWndSoundEffect::PresetValues(int nPreset) const {
    if (nPreset >= 0 && nPreset < BUILT_IN_PRESETS)
        return m_aPresetBands[nPreset];
    const int nItem = nPreset - FIRST_USER_PRESET;
    if (m_pComboUser != nullptr && nItem >= 0 && nItem < m_pComboUser->GetCount())
        return reinterpret_cast<const int*>(static_cast<DWORD_PTR>(m_pComboUser->GetItemData(nItem)));
    return nullptr;
}

// Makes m_nCurPreset agree with m_aBands. The present choice is tested first, so a user preset
// holding the same bands as a built-in one keeps its place. After that, the first equal built-in
// preset wins, then the first equal user preset, and failing those the bands count as set by hand.
// A value already below 0 is left alone.
void CWndSoundEffect::MatchBands() {
    if (m_nCurPreset < 0)
        return;
    auto equal = [this](const int* pValues) {
        return pValues != nullptr && std::equal(m_aBands, m_aBands + BANDS, pValues);
    };
    if (equal(PresetValues(m_nCurPreset)))
        return;
    for (int k = 0; k < BUILT_IN_PRESETS; ++k) {
        if (equal(m_aPresetBands[k])) {
            m_nCurPreset = k;
            return;
        }
    }
    const int nItems = m_pComboUser != nullptr ? m_pComboUser->GetCount() : 0;
    for (int i = 0; i < nItems; ++i) {
        if (equal(PresetValues(FIRST_USER_PRESET + i))) {
            m_nCurPreset = FIRST_USER_PRESET + i;
            return;
        }
    }
    m_nCurPreset = -1;
}

void CWndSoundEffect::InitFromDevice() {
    LoadEqIni();
    CDriverInstance2* pDriver = CDriverInstance2::GetInstance();
    int mode = -1;
    // The device's mode replaces a built-in or manual choice, but the mode table has no user
    // presets, so a user choice from the ini file stays. MatchBands then checks either against the
    // real bands.
    if (pDriver->GetEQMode(&mode) && m_nCurPreset <= 11)
        m_nCurPreset = ButtonOfEqMode(mode);
    pDriver->GetEQBands(m_aBands);
    if (!pDriver->GetEQEnable(&m_bEqOn)) {
        LXLOG(L"[CWndSoundEffect::InitFromDevice] the equalizer state cannot be read\n");
        return;
    }
    MatchBands();
    ShowSliders(m_aBands);
    ShowState();
    CDevEventInstance::GetInstance()->FireStatusItemChanged(this, kSettingCodeEq, GetCurrentEqName());
}

void CWndSoundEffect::ReloadSettings() {
    CDriverInstance2* pDriver = CDriverInstance2::GetInstance();
    int mode = -1;
    if (!pDriver->GetEQMode(&mode))
        mode = -1;
    // While an app mode is active, the device's mode decides the preset even over a user choice,
    // and the custom flag is dropped.
    if (theApp.GetCurrentAppMode() >= 0) {
        m_bCustom = FALSE;
        m_nCurPreset = ButtonOfEqMode(mode);
    }
    if (m_nCurPreset <= 11)
        m_nCurPreset = ButtonOfEqMode(mode);
    // Read into locals first, so a failed read leaves the shown bands and on/off state as they
    // were.
    int bands[BANDS] = {};
    BOOL bOn = FALSE;
    if (!pDriver->GetEQBands(bands) || !pDriver->GetEQEnable(&bOn)) {
        LXLOG(L"[CWndSoundEffect::ReloadSettings] the equalizer cannot be read; the page stays\n");
        return;
    }
    std::copy(bands, bands + BANDS, m_aBands);
    m_bEqOn = bOn;
    MatchBands();
    ShowSliders(m_aBands);
    // Bands the user set may happen to equal a built-in preset: all flat is also DEFAULT. With the
    // custom flag set, they still show under the user-defined button.
    if (m_bCustom && m_nCurPreset <= 11)
        m_nCurPreset = -1;
    ShowState();
}

void CWndSoundEffect::ShowSliders(const int* pBands) {
    for (int j = 0; j < BANDS; ++j) {
        // Turns fixed point into dB, so 131072 puts the slider at 2.0.
        if (m_pSliders[j] != nullptr)
            m_pSliders[j]->SetPos(static_cast<float>(pBands[j]) / kFixedOne);
    }
}

void CWndSoundEffect::ShowState() {
    for (int k = 0; k < PRESET_BUTTONS; ++k) {
        if (m_arrPresetButtons[k] == nullptr)
            continue;
        BOOL bLit = FALSE;
        // While on, a built-in preset lights its own button, and everything else, including -1,
        // lights the user-defined one. While off, no button is lit.
        if (m_bEqOn)
            bLit = m_nCurPreset >= 0 && m_nCurPreset < BUILT_IN_PRESETS ? k == m_nCurPreset : k == USER_DEFINE_BUTTON;
        m_arrPresetButtons[k]->SetCheck(bLit ? BST_CHECKED : BST_UNCHECKED);
    }
    // The selection moves only for a user preset. In other cases it stays, so ToggleUserDefine can
    // still pick the entry selected before.
    if (m_pComboUser != nullptr && m_nCurPreset >= FIRST_USER_PRESET)
        m_pComboUser->SetCurSel(m_nCurPreset - FIRST_USER_PRESET);
    // Off shows flat sliders; the stored bands stay.
    if (m_bEqOn) {
        ShowSliders(m_aBands);
    } else {
        const int flat[BANDS] = {};
        ShowSliders(flat);
    }
}

void CWndSoundEffect::ApplyBands(const int* pBands) {
    // The page takes over the bands before the device answers, so a refusal does not bring the
    // former ones back. The values are copied, and the caller's array is not needed afterwards.
    std::copy(pBands, pBands + BANDS, m_aBands);
    if (CDriverInstance2::GetInstance()->SetEQBands(m_aBands))
        ShowSliders(m_aBands);
    else
        LXLOG(L"[CWndSoundEffect::ApplyBands] the device refused the bands\n");
}

void CWndSoundEffect::TurnEqualizerOn() {
    // Set whatever the device answers; a refusal is only logged.
    m_bEqOn = TRUE;
    if (!CDriverInstance2::GetInstance()->SetEQEnable(TRUE))
        LXLOG(L"[CWndSoundEffect::TurnEqualizerOn] the device refused\n");
}

void CWndSoundEffect::FireEqChanged(const CString& text) {
    CDevEventInstance::GetInstance()->FireSettingChanged(this, kSettingCodeEq, text);
}

CString CWndSoundEffect::SelectedItemText() const {
    CString text = kUserDefine;
    const int nItem = m_pComboUser != nullptr ? m_pComboUser->GetCurSel() : -1;
    if (nItem >= 0)
        m_pComboUser->GetLBText(nItem, &text);
    return text;
}

// ---------------------------------------------------------------- user actions

void CWndSoundEffect::SelectBuiltInPreset(int nButton) {
    if (nButton < 0 || nButton >= BUILT_IN_PRESETS)
        return;
    if (theApp.GetCurrentAppMode() >= 0)
        FireEqChanged(CString());
    m_bCustom = FALSE;
    if (!m_bEqOn) {
        m_nCurPreset = nButton;
        // Bands go out before the equalizer is switched on, so it does not start with the former
        // ones.
        ApplyBands(m_aPresetBands[nButton]);
        TurnEqualizerOn();
    } else if (nButton == m_nCurPreset) {
        // A second click on the lit preset turns the equalizer off.
        m_bEqOn = FALSE;
        CDriverInstance2::GetInstance()->SetEQEnable(FALSE);
    } else {
        m_nCurPreset = nButton;
        ApplyBands(m_aPresetBands[nButton]);
    }
    ShowState();
    if (CDriverInstance2::GetInstance()->SetEQMode(kBuiltIn[nButton].nEqMode))
        FireEqChanged(CString());
}

void CWndSoundEffect::ToggleUserDefine() {
    if (theApp.GetCurrentAppMode() >= 0) {
        FireEqChanged(CString());
        // Cleared so that the switch-off branch below is skipped; SelectUserPreset then turns the
        // equalizer on again with the user's bands.
        m_bEqOn = FALSE;
    }
    if (m_bEqOn && (m_nCurPreset == -1 || m_nCurPreset >= FIRST_USER_PRESET)) {
        // Keeps the current bands, so that a later press with no list entry selected brings them
        // back. With an entry selected, that entry's values are used instead.
        std::copy(m_aBands, m_aBands + BANDS, m_aManualBands);
        m_bEqOn = FALSE;
        CDriverInstance2::GetInstance()->SetEQEnable(FALSE);
        ShowState();
        FireEqChanged(CString());
        m_bCustom = FALSE;
        return;
    }
    SelectUserPreset(m_pComboUser != nullptr ? m_pComboUser->GetCurSel() : -1);
    FireEqChanged(SelectedItemText());
    m_bCustom = TRUE;
}

// A negative position applies the manual bands; otherwise the entry's values are used. If the
// entry has no values, the bands and preset stay as they are. In every case the equalizer ends up
// on and the page is redrawn.
void CWndSoundEffect::SelectUserPreset(int nItem) {
    if (nItem < 0) {
        m_nCurPreset = -1;
        ApplyBands(m_aManualBands);
    } else if (const int* pValues = PresetValues(FIRST_USER_PRESET + nItem)) {
        m_nCurPreset = FIRST_USER_PRESET + nItem;
        ApplyBands(pValues);
        // Written at once, whereas the other settings wait for SaveEqIni.
        WriteIniString(m_strIniPath, kSection, L"ComboSelectMode", Number(nItem));
    }
    if (!m_bEqOn)
        TurnEqualizerOn();
    ShowState();
}

void CWndSoundEffect::OnBandSliderChanged(CMySlider* pSlider) {
    const int nBand = pSlider->GetDlgCtrlID() - kFirstBandSliderId;
    if (nBand < 0 || nBand >= BANDS)
        return;
    const BOOL bWasOff = !m_bEqOn;
    // While off, the sliders show flat, so the move starts from zeros and not from the stored
    // bands. TurnEqualizerOn sets m_bEqOn, which is why the earlier state was noted first.
    if (bWasOff) {
        TurnEqualizerOn();
        std::fill(m_aBands, m_aBands + BANDS, 0);
    }
    // Only whole dB are applied, cut toward zero: 5.7 becomes 5 * 65536 = 327680, and -5.7 becomes
    // -5 dB. ShowState later moves the slider to that whole value.
    m_aBands[nBand] = static_cast<int>(std::trunc(pSlider->m_fValue)) * kFixedOne;
    const BOOL bHadPreset = m_nCurPreset != -1;
    m_nCurPreset = -1;

    // Switched on by this move, the device still holds the bands of before:
    // all ten go, the others flat as shown.
    CDriverInstance2* pDriver = CDriverInstance2::GetInstance();
    int device[BANDS] = {};
    if (bWasOff) {
        pDriver->SetEQBands(m_aBands);
    } else if (pDriver->GetEQBands(device)) {
        // Only the moved band is replaced in what the device reports, so its other nine go back
        // unchanged.
        device[nBand] = m_aBands[nBand];
        pDriver->SetEQBands(device);
    }
    ShowState();
    std::copy(m_aBands, m_aBands + BANDS, m_aManualBands);
    // With no entry selected, the user-defined button returns to these manual bands and not to a
    // stored preset.
    m_pComboUser->SetCurSel(-1);
    // A drag sends many changes; listeners hear only of the one that left a preset, since
    // m_nCurPreset is -1 from then on.
    if (bHadPreset)
        FireEqChanged(CString());
}

// Stores the current bands under the typed name and makes the result the current preset. A name is
// refused if it is blank after trimming, has a forbidden character, is already taken by a user
// preset, or equals a built-in caption in any letter case, so "rock" is refused too. A refusal
// shows a message and changes nothing.
void CWndSoundEffect::AddUserPreset() {
    CString name;
    m_editName.GetWindowText(name);
    name.Trim();
    LPCWSTR refusal = nullptr;
    if (name.IsEmpty()) {
        refusal = L"IDS_EQNAMEEMPTY";
    } else if (name.FindOneOf(kForbiddenNameChars) >= 0) {
        refusal = L"IDS_TIVEO_MESSAGE_PRESET_Name_Invalid";
    } else if (FindEqDataByName(&m_arrUserPresets, name) >= 0) {
        refusal = L"IDS_EQNAMEEXIST";
    } else {
        for (const wchar_t* reserved : kReservedNames) {
            if (name.CompareNoCase(reserved) == 0)
                refusal = L"IDS_EQNAMEREPETITION";
        }
    }
    const CSkinContext& skin = SkinContextOf(this);
    if (refusal != nullptr) {
        ShowTiveoMessage(nullptr, skin.GetStringByKey(L"IDS_MESSAGEBOX_DEFAULT_CAPTION"), skin.GetStringByKey(refusal),
                         0);
        return;
    }

    // The sliders show flat while the equalizer is off, so the preset is stored flat as seen.
    if (!m_bEqOn)
        std::fill(m_aBands, m_aBands + BANDS, 0);
    // Done before anything is allocated, so a refusal by the list leaves neither copy of the
    // preset behind.
    const int nItem = m_pComboUser->AddString(name);
    if (nItem < 0)
        return;
    auto* pPreset = new CEqData;
    pPreset->m_strName = name;
    std::copy(m_aBands, m_aBands + BANDS, pPreset->m_nBands);
    m_arrUserPresets.Add(pPreset);
    // The second copy belongs to the list entry; FreeListValues or DeleteUserPreset frees it,
    // apart from the CEqData object.
    int* pValues = new int[BANDS];
    std::copy(m_aBands, m_aBands + BANDS, pValues);
    m_pComboUser->SetItemData(nItem, reinterpret_cast<DWORD_PTR>(pValues));
    m_pComboUser->SetCurSel(nItem);
    m_nCurPreset = FIRST_USER_PRESET + nItem;
    if (!m_bEqOn)
        TurnEqualizerOn();
    ShowState();
    FireEqChanged(name);
    m_editName.SetWindowText(L"");
    m_bCustom = TRUE;
    SaveEqIni();
}

void CWndSoundEffect::DeleteUserPreset() {
    const int nItem = m_pComboUser->GetCurSel();
    if (nItem < 0)
        return;
    CString name;
    m_pComboUser->GetLBText(nItem, &name);
    // Freed before DeleteString, after which the entry and the address it holds are gone.
    delete[] reinterpret_cast<int*>(static_cast<DWORD_PTR>(m_pComboUser->GetItemData(nItem)));
    m_pComboUser->SetItemData(nItem, 0);
    // Removed by name, since positions in the list and the array can differ when the list refused
    // an entry.
    RemoveEqDataByName(&m_arrUserPresets, name);
    m_pComboUser->DeleteString(nItem);

    const int nLeft = m_pComboUser->GetCount();
    CString notified;
    if (m_bEqOn && m_nCurPreset >= FIRST_USER_PRESET) {
        // The last remaining entry becomes current. After deleting the first of three, nLeft is 2
        // and the choice is FIRST_USER_PRESET + 1. With none left, the SelectUserPreset call below
        // receives -1 and applies flat manual bands.
        m_nCurPreset = FIRST_USER_PRESET + nLeft - 1;
        if (nLeft > 0) {
            m_pComboUser->SetCurSel(nLeft - 1);
            m_pComboUser->GetLBText(nLeft - 1, &notified);
            std::copy_n(PresetValues(m_nCurPreset), BANDS, m_aManualBands);
        } else {
            m_pComboUser->SetCurSel(-1);
            notified = kUserDefine;
            std::fill(m_aManualBands, m_aManualBands + BANDS, 0);
        }
        ShowState();
        SelectUserPreset(m_pComboUser->GetCurSel());
    } else {
        // The deleted entry was not in use, so the device's bands stay as they are. When the list
        // is now empty, nLeft - 1 is -1, which means no selection.
        m_pComboUser->SetCurSel(nLeft - 1);
        m_pComboUser->Invalidate();
        std::fill(m_aManualBands, m_aManualBands + BANDS, 0);
    }
    FireEqChanged(notified);
    SaveEqIni();
}

// ---------------------------------------------------------------- messages

BOOL CWndSoundEffect::OnCommand(WPARAM wParam, LPARAM lParam) {
    const UINT id = LOWORD(wParam);
    const UINT code = HIWORD(wParam);
    if (id == kUserListId && code == CBN_SELCHANGE) {
        // Choosing an entry also switches the equalizer on if it was off. Unlike the button cases,
        // this one goes on to the base class.
        SelectUserPreset(m_pComboUser->GetCurSel());
        FireEqChanged(SelectedItemText());
    } else if (code == BN_CLICKED && id == kAddId) {
        AddUserPreset();
        return TRUE;
    } else if (code == BN_CLICKED && id == kDeleteId) {
        DeleteUserPreset();
        return TRUE;
    } else if (code == BN_CLICKED && id >= kFirstPresetId && id < kFirstPresetId + PRESET_BUTTONS) {
        const int nButton = static_cast<int>(id - kFirstPresetId);
        if (nButton == USER_DEFINE_BUTTON)
            ToggleUserDefine();
        else
            SelectBuiltInPreset(nButton);
        return TRUE;
    }
    return CBaseWnd::OnCommand(wParam, lParam);
}

LRESULT CWndSoundEffect::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_SLIDER_CHANGED) {
        auto* pSlider = reinterpret_cast<CMySlider*>(wParam);
        // Compares addresses only, so the pointer from the message is not used until it proves to
        // be one of this page's sliders.
        if (std::any_of(std::begin(m_pSliders), std::end(m_pSliders),
                        [pSlider](const std::unique_ptr<CMySlider>& p) { return p.get() == pSlider; }))
            OnBandSliderChanged(pSlider);
    }
    // A matching message acts like a click, so sending the same one twice turns the equalizer off.
    // It still reaches the base class afterwards.
    for (const PresetMessage& m : kPresetMessages) {
        if (m.message == message)
            SelectBuiltInPreset(m.nButton);
    }
    return CBaseWnd::WindowProc(message, wParam, lParam);
}

// ---------------------------------------------------------------- painting

void CWndSoundEffect::OnPaint() {
    // Everything is drawn on erase, which beginning the paint asks for.
    CPaintDC dc(this);
}

BOOL CWndSoundEffect::OnEraseBkgnd(CDC* pDC) {
    CRect rc;
    GetClientRect(&rc);
    // An erase that comes before OnCreate has made both DCs draws nothing.
    if (m_pMemDC == nullptr || m_pSavedBackground == nullptr)
        return TRUE;
    // Background and scale are put together in memory and copied to the screen once, which avoids
    // flicker.
    m_pMemDC->BitBlt(0, 0, rc.Width(), rc.Height(), m_pSavedBackground.get(), 0, 0, SRCCOPY);
    DrawScale(m_pMemDC.get());
    pDC->BitBlt(0, 0, rc.Width(), rc.Height(), m_pMemDC.get(), 0, 0, SRCCOPY);
    return TRUE;
}

void CWndSoundEffect::DrawScale(CDC* pDC) {
    CFont font;
    const CSkinContext& skin = SkinContextOf(this);
    skin.CreateSkinFont(font, 70);
    CPen pen(PS_SOLID, 2, skin.m_crText);
    CFont* pOldFont = pDC->SelectObject(&font);
    CPen* pOldPen = pDC->SelectObject(&pen);
    pDC->SetBkMode(TRANSPARENT);
    pDC->SetTextColor(skin.m_crText);

    const struct {
        const wchar_t* pszText;
        int y;
    } levels[] = {{L"+20 dB", 19}, {L"0 dB", 41}, {L"-20 dB", 64}};
    for (const auto& level : levels) {
        CRect label(0, level.y - 6, 18, level.y + 6);
        pDC->DrawText(level.pszText, &label, DT_RIGHT | DT_VCENTER | DT_SINGLELINE | DT_NOCLIP);
        pDC->MoveTo(18, level.y);
        pDC->LineTo(212, level.y);
    }
    for (int j = 0; j < BANDS; ++j) {
        CRect cell(kLabelLefts[j], 66, kLabelLefts[j] + 21, 86);
        pDC->DrawText(kBandLabels[j], &cell, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
    }
    // The name field's frame, one pixel outside it (two above).
    CPen frame(PS_SOLID, 1, RGB(64, 64, 64));
    // The pen selected before is not saved here, because pOldPen already holds the DC's original
    // one.
    pDC->SelectObject(&frame);
    pDC->SelectStockObject(NULL_BRUSH);
    // Rectangle leaves out its right and bottom coordinates, so adding 1 puts those lines at x 154
    // and y 179, the first pixels past the field. The null brush keeps the inside unpainted.
    pDC->Rectangle(kNameEdit.left - 1, kNameEdit.top - 2, kNameEdit.right + 1, kNameEdit.bottom + 1);

    // Puts the original pen and font back before the local ones are destroyed at the end, since a
    // GDI object must not be deleted while a DC holds it.
    pDC->SelectObject(pOldPen);
    pDC->SelectObject(pOldFont);
}

HBRUSH CWndSoundEffect::OnCtlColor(CDC* pDC, CWnd* pWnd, UINT nCtlColor) {
    if (pWnd != nullptr && pWnd->GetSafeHwnd() == m_editName.GetSafeHwnd()) {
        // Made once and kept, because the system paints with the brush after this returns. The
        // page still owns it, and OnDestroy deletes it.
        if (m_brEdit.GetSafeHandle() == nullptr)
            m_brEdit.CreateSolidBrush(RGB(0, 0, 0));
        pDC->SetTextColor(RGB(255, 255, 255));
        pDC->SetBkColor(RGB(0, 0, 0));
        return static_cast<HBRUSH>(m_brEdit.GetSafeHandle());
    }
    return CBaseWnd::OnCtlColor(pDC, pWnd, nCtlColor);
}
