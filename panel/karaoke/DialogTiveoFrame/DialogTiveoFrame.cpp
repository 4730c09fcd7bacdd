/*
 * Runs an effect dialog from its TiveoDialogTable. OnInitDialog builds the sliders, edits, profile
 * list, reset button and tips, then shows the selected profile. User input arrives as control
 * messages in WindowProc and OnCommand. A slider move or an accepted commit first switches to the
 * manual entry, then stores the value in the working preset and in that entry, while picking a
 * profile copies its values into the preset alone. The manual file is written only at a drag's end
 * or a commit. m_sliders, m_edits and m_rcLabels run parallel to the table's rows, so one row
 * index serves them all.
 */
#include "DialogTiveoFrame.h"

#include "DialogTiveoMessage.h"
#include "DrawHelpers.h"
#include "KestroAudioCenter.h"
#include "LxLog.h"
#include "MyEdit.h"
#include "MySlider.h"
#include "SkinComboBox.h"
#include "TiveoData.h"
#include "TiveoNotice.h"
#include "TiveoPresetManager.h"
#include "TiveoProfileStore.h"

#include <cfloat>
#include <cmath>
#include <cwchar>

BEGIN_MESSAGE_MAP(CDialogTiveoFrame, CSkinDialog)
ON_WM_PAINT()
ON_WM_DESTROY()
ON_COMMAND(CDialogTiveoFrame::kResetId, &CDialogTiveoFrame::OnReset)
END_MESSAGE_MAP()

namespace {

// The BOOL gives the direction: with TRUE the code below reads the preset's profile index into the
// int, with FALSE it sets the index from it.
typedef BOOL (CTiveoData::*ProfileIndexAccess)(int*, BOOL);

// The type indexes the array directly, so the accessors must stand in the numeric order of the
// TIVEO_EFFECT_ constants, and callers must pass a type from 0 to TIVEO_EFFECT_TYPES - 1.
ProfileIndexAccess IndexAccessOf(int type) {
    static const ProfileIndexAccess accessors[TIVEO_EFFECT_TYPES] = {
        &CTiveoData::AccessHPProfileIndex,         &CTiveoData::AccessLPProfileIndex,
        &CTiveoData::AccessCompressorProfileIndex, &CTiveoData::AccessDynamicBoostProfileIndex,
        &CTiveoData::AccessEQProfileIndex,         &CTiveoData::AccessReverbProfileIndex};
    return accessors[type];
}

TiveoProfileLists& Lists() {
    return CTiveoProfileStore::GetInstance()->m_lists;
}

CTiveoData* WorkingPreset() {
    return CTiveoPresetManager::GetInstance()->GetCurrentPreset();
}

// Runs f on the type's profile list.
template <class F>
void WithList(int type, F f) {
    TiveoProfileLists& lists = Lists();
    // f is compiled once for each list type, so a lambda passed in may use only what the entries
    // of all the lists have in common, such as values and strName.
    switch (type) {
    case TIVEO_EFFECT_HP:
        f(lists.hp);
        break;
    case TIVEO_EFFECT_LP:
        f(lists.lp);
        break;
    case TIVEO_EFFECT_COMPRESSOR:
        f(lists.compressor);
        break;
    case TIVEO_EFFECT_DYNAMIC_BOOST:
        f(lists.dynamicBoost);
        break;
    case TIVEO_EFFECT_EQ:
        f(lists.eq);
        break;
    // Every type not named above ends on the reverb list, so a new effect needs its own case here.
    default:
        f(lists.reverb);
        break;
    }
}

// The entry's values as bytes and its name; NULL and empty for a position
// outside the list or an empty slot.
BYTE* EntryValues(int type, int position, CString* pName = nullptr) {
    BYTE* values = nullptr;
    WithList(type, [&](auto& list) {
        if (position < 0 || position >= static_cast<int>(list.size()) || !list[position]) {
            return;
        }
        // This points into the store's own entry and is no copy: what SetEntryValue writes through
        // it changes the profile in memory.
        values = reinterpret_cast<BYTE*>(&list[position]->values);
        if (pName != nullptr) {
            *pName = FromU16(list[position]->strName);
        }
    });
    return values;
}

BOOL IsIntRow(const TiveoDialogRow& r) {
    return r.pfnAccessInt != nullptr;
}

// The row decides whether the four bytes at nValueOffset are an int32_t or a float. A double holds
// either exactly, so the callers can handle both kinds of row alike.
double GetEntryValue(const BYTE* values, const TiveoDialogRow& r) {
    if (IsIntRow(r)) {
        return *reinterpret_cast<const int32_t*>(values + r.nValueOffset);
    }
    return *reinterpret_cast<const float*>(values + r.nValueOffset);
}

// Int rows lose any fraction toward zero, so 99.7 is stored as 99.
void SetEntryValue(BYTE* values, const TiveoDialogRow& r, double value) {
    if (IsIntRow(r)) {
        *reinterpret_cast<int32_t*>(values + r.nValueOffset) = static_cast<int32_t>(value);
    } else {
        *reinterpret_cast<float*>(values + r.nValueOffset) = static_cast<float>(value);
    }
}

// Sends the value to the driver and stores it in the working preset.
void SetWorkingValue(const TiveoDialogRow& r, double value) {
    CTiveoData* pWorking = WorkingPreset();
    if (pWorking == nullptr) {
        return;
    }
    // The order of the tests picks the accessor: the int one first, then the band one, and the
    // plain float one for whatever is left. A float row must therefore leave pfnAccessInt null,
    // and a row without a band must leave pfnAccessBand null.
    if (IsIntRow(r)) {
        int v = static_cast<int>(value);
        (pWorking->*r.pfnAccessInt)(&v, FALSE);
    } else if (r.pfnAccessBand != nullptr) {
        float v = static_cast<float>(value);
        (pWorking->*r.pfnAccessBand)(&v, r.nBand, FALSE);
    } else {
        float v = static_cast<float>(value);
        (pWorking->*r.pfnAccessFloat)(&v, FALSE);
    }
}

}  // namespace

// The dialog keeps a reference to the table, not a copy, so the table and the rows it points to
// must outlive the dialog.
CDialogTiveoFrame::CDialogTiveoFrame(UINT nIDTemplate, CWnd* pParent, const TiveoDialogTable& table)
    : CSkinDialog(nIDTemplate, pParent),
      m_table(table),
      m_strTitle(SkinContextOf(this).GetStringByKey(table.pszTitleKey)) {}

// Defined here because the header only forward-declares the slider, edit and combo box classes,
// and unique_ptr needs the complete types to delete them.
CDialogTiveoFrame::~CDialogTiveoFrame() = default;

BOOL CDialogTiveoFrame::OnInitDialog() {
    CSkinDialog::OnInitDialog();
    CSkinContext& context = SkinContextOf(this);
    // OnDestroy tests the same flag to take the dialog off the list again. A derived class has to
    // settle it before this point and leave it alone afterwards, or push and pop no longer pair
    // up.
    if (m_bInOpenDialogList) {
        context.PushOpenDialog(this);
    }
    const CString skin = context.m_strSkinPath;
    LoadSkin(context.ResolveSkinFile(skin + m_table.pszBackground), CString());
    SetRoundRegion(12);
    CreateTiveoCloseButton(m_btnClose, this, m_table.nCloseId);
    m_rcTitle = m_table.rcTitle;
    // Filled before the tips are created, which read their rectangles from here. DrawTexts later
    // replaces an element when a label is drawn elsewhere.
    m_rcLabels.clear();
    for (int i = 0; i < m_table.nRows; ++i) {
        m_rcLabels.push_back(m_table.pRows[i].rcLabel);
    }

    CreateTiveoDialogFont(context, m_fontDialog);
    m_pTrack.reset(new Gdiplus::Bitmap(context.ResolveSkinFile(skin + m_table.pszTrack)));
    m_pActiveTrack.reset(new Gdiplus::Bitmap(context.ResolveSkinFile(skin + m_table.pszActiveTrack)));
    m_pThumb.reset(new Gdiplus::Bitmap(context.ResolveSkinFile(skin + m_table.pszThumb)));
    // Without a pressed or hover image the pointer stays empty, and CreateRows passes null for
    // that face.
    if (m_table.pszThumbPressed != nullptr)
        m_pThumbPressed.reset(new Gdiplus::Bitmap(context.ResolveSkinFile(skin + m_table.pszThumbPressed)));
    if (m_table.pszThumbHover != nullptr)
        m_pThumbHover.reset(new Gdiplus::Bitmap(context.ResolveSkinFile(skin + m_table.pszThumbHover)));
    // From here the order matters: the rows need the images and the font loaded above, and
    // ShowSelectedProfile needs the list's selection, the reset button, the sliders and the edits.
    CreateRows();
    CreateProfileList();
    CreateResetButton();
    CreateLabelTips();
    ShowSelectedProfile();
    return TRUE;
}

void CDialogTiveoFrame::CreateRows() {
    for (int i = 0; i < m_table.nRows; ++i) {
        const TiveoDialogRow& r = m_table.pRows[i];
        const CRect rcSlider = SliderRect(i);
        auto pSlider = std::make_unique<CMySlider>();
        pSlider->Create(m_table.nSliderType, rcSlider, this, r.nSliderId);
        // The slider gets bare pointers to bitmaps the dialog owns. They have to outlive it, which
        // is why OnDestroy drops the sliders first.
        pSlider->SetSkin(m_pTrack.get(), m_pActiveTrack.get(), m_pThumb.get(), m_dcBackground.GetSafeHdc(), rcSlider);
        pSlider->SetThumbImages(m_pThumbPressed.get(), m_pThumbHover.get(), nullptr);
        pSlider->m_nDecimals = IsIntRow(r) ? 0 : r.nDecimals;
        pSlider->SetStep(r.fStep);
        pSlider->InitRange(r.fMin, r.fMax);
        // The hook runs after the skin and range are set, so an override can adjust them, and
        // before any value is shown.
        SetUpSlider(i, pSlider.get());
        m_sliders.push_back(std::move(pSlider));

        if (r.nEditId == 0) {
            // The null entry keeps m_edits aligned with the rows. Code that reaches an edit
            // through its row has to allow for it.
            m_edits.push_back(nullptr);
            continue;
        }
        auto pEdit = std::make_unique<CMyEdit>();
        // The edits are narrow: without scrolling, a system edit drops the
        // keys whose digits would not fit its width, before the row's length
        // is reached.
        pEdit->Create(WS_CHILD | WS_VISIBLE | ES_CENTER | ES_AUTOHSCROLL, EditRect(i), this, r.nEditId);
        pEdit->ModifyStyleEx(0, WS_EX_CLIENTEDGE, SWP_FRAMECHANGED);
        pEdit->SendMessage(EM_SETREADONLY, FALSE);
        pEdit->SetFont(&m_fontDialog);
        pEdit->LimitText(20);
        pEdit->LimitText(r.nEditLength);
        pEdit->SetRestoreOnKillFocus(TRUE);
        pEdit->SetInputType(r.nInputType);
        m_edits.push_back(std::move(pEdit));
    }
}

// Rows map to profile positions through their item data: the list refuses
// a text it already has, so a factory profile named like an earlier one, or
// like the manual entry in any case, is left out and the rows after it no
// longer match the positions.
void CDialogTiveoFrame::CreateProfileList() {
    m_pProfileList = CreateSkinComboBox(m_table.nProfileListId, m_table.rcProfileList);
    // This is -1 when the list has no entries, and the loop below then adds nothing.
    const int manual = GetManualPosition();
    CString manualName;
    EntryValues(m_table.nEffectType, manual, &manualName);
    for (int position = 0; position <= manual; ++position) {
        CString name;
        EntryValues(m_table.nEffectType, position, &name);
        int row = -1;
        // The test keeps the manual entry's name free, as it is added last and would itself be
        // refused if a factory profile had taken the text. With Rock, Rock and Manual at positions
        // 0 to 2, row 0 stands for position 0 and row 1 for position 2.
        if (position == manual || name.CompareNoCase(manualName) != 0) {
            row = m_pProfileList->AddString(name);
        }
        if (row < 0) {
            LXLOG(L"CDialogTiveoFrame::CreateProfileList: %s profile \"%s\" is listed already; left out\n",
                  FromU16(kTiveoEffectNames[m_table.nEffectType]).GetString(), name.GetString());
            continue;
        }
        m_pProfileList->SetItemData(row, position);
    }
    // Stays 0 when there is no working preset to ask. The preset holds a profile id rather than a
    // position, so Find translates it before the row is selected.
    int index = 0;
    CTiveoData* pWorking = WorkingPreset();
    if (pWorking != nullptr) {
        (pWorking->*IndexAccessOf(m_table.nEffectType))(&index, TRUE);
    }
    SelectPosition(Lists().Find(m_table.nEffectType, index));
}

void CDialogTiveoFrame::CreateResetButton() {
    const CString text = SkinContextOf(this).GetStringByKey(L"IDS_RESET");
    m_btnReset.Create(text, WS_CHILD | WS_VISIBLE, m_table.rcReset, this, kResetId);
    m_btnReset.SetDefaultImages(7);
    m_btnReset.SetFontSize(80);
    m_btnReset.SetToolTipText(text);
    m_btnReset.UpdateBgDC(&m_dcBackground, 0, 0);
    // Hidden until ShowSelectedProfile or SwitchToManual finds the manual entry selected.
    m_btnReset.ShowWindow(SW_HIDE);
}

CRect CDialogTiveoFrame::SliderRect(int row) const {
    return m_table.pRows[row].rcSlider;
}

CRect CDialogTiveoFrame::EditRect(int row) const {
    return m_table.pRows[row].rcEdit;
}

CRect CDialogTiveoFrame::LabelRect(CDC&, int row, const CString&) const {
    return m_table.pRows[row].rcLabel;
}

CRect CDialogTiveoFrame::UnitRect(CDC&, int row, const CString&) const {
    return m_table.pRows[row].rcUnit;
}

void CDialogTiveoFrame::SetUpSlider(int, CMySlider*) {}

// Rows without a tip key have no label tip, and a dialog without one no tool
// tip control of its own.
void CDialogTiveoFrame::CreateLabelTips() {
    if (m_table.nRows == 0 || m_table.pRows[0].pszTipKey == nullptr) {
        return;
    }
    if (!m_toolTip.GetSafeHwnd()) {
        m_toolTip.Create(this, TTS_ALWAYSTIP);
    }
    for (int i = 0; i < m_table.nRows; ++i) {
        const TiveoDialogRow& r = m_table.pRows[i];
        // DrawTexts uses the same id, kFirstTipId + i, to move the tip with its label: row 3 has
        // tool 103.
        m_toolTip.AddTool(this, SkinContextOf(this).GetStringByKey(r.pszTipKey), &m_rcLabels[i], kFirstTipId + i);
    }
    m_toolTip.SetDelayTime(200);
    m_toolTip.SetMaxTipWidth(300);
    m_toolTip.Activate(TRUE);
}

// The manual entry is the last one of its list. An empty list gives -1, which EntryValues and
// SwitchToManual take as no entry.
int CDialogTiveoFrame::GetManualPosition() const {
    return Lists().GetCount(m_table.nEffectType) - 1;
}

int CDialogTiveoFrame::GetSelectedPosition() const {
    const int row = m_pProfileList != nullptr ? m_pProfileList->GetCurSel() : -1;
    return row < 0 ? -1 : m_pProfileList->GetItemData(row);
}

// The row of the position; row 0 when no row stands for it.
void CDialogTiveoFrame::SelectPosition(int position) {
    int selected = 0;
    for (int row = 0; row < m_pProfileList->GetCount(); ++row) {
        if (m_pProfileList->GetItemData(row) == position) {
            selected = row;
            break;
        }
    }
    if (m_pProfileList->GetCount() > 0) {
        m_pProfileList->SetCurSel(selected);
    }
}

// Only brings the controls in line with the list's selection; the working preset is not touched.
// OnProfileSelChange has to write the preset itself before calling this.
void CDialogTiveoFrame::ShowSelectedProfile() {
    const int position = GetSelectedPosition();
    // The test for 0 or more matters on an empty list, where both positions are -1 and would
    // compare equal.
    m_btnReset.ShowWindow(position >= 0 && position == GetManualPosition() ? SW_SHOW : SW_HIDE);
    const BYTE* values = EntryValues(m_table.nEffectType, position);
    if (values == nullptr) {
        return;
    }
    for (int i = 0; i < m_table.nRows; ++i) {
        ShowRowValue(i, GetEntryValue(values, m_table.pRows[i]));
    }
}

void CDialogTiveoFrame::ShowRowValue(int row, double value) {
    if (m_edits[row] != nullptr) {
        m_edits[row]->SetText(FormatRowValue(row, value));
    }
    m_sliders[row]->SetPos(static_cast<float>(value));
}

// The fraction is cut for an int row and rounded for a float row: 12.9 shows as "12" in the first,
// and 12.36 with one decimal as "12.4" in the second. The precision is cast because the asterisk
// in the format takes an int, while nDecimals is unsigned.
CString CDialogTiveoFrame::FormatRowValue(int row, double value) const {
    const TiveoDialogRow& r = m_table.pRows[row];
    CString text;
    if (IsIntRow(r)) {
        text.Format(L"%d", static_cast<int>(value));
    } else {
        text.Format(L"%.*f", static_cast<int>(r.nDecimals), value);
    }
    return text;
}

// Parsing stops at the first character that does not fit, so "12a" gives 12 and an empty text
// gives 0. CheckRange therefore has to test for an empty text by itself. Base 10 is fixed so that
// "010" reads as ten and not as octal.
double CDialogTiveoFrame::ParseRowText(int row, const CString& text) const {
    if (IsIntRow(m_table.pRows[row])) {
        return static_cast<double>(std::wcstol(text, nullptr, 10));
    }
    return std::wcstod(text, nullptr);
}

// Truncates the way FormatRowValue and SetEntryValue do, so a slider standing at 49.8 gives 49 in
// the edit, the preset and the manual entry alike.
double CDialogTiveoFrame::GetSliderValue(int row) const {
    const double value = m_sliders[row]->m_fValue;
    return IsIntRow(m_table.pRows[row]) ? std::trunc(value) : value;
}

// The controls identify themselves by their window object's address in the message's WPARAM. Both
// kinds are converted to CWnd pointers before the comparison, so a sender has to pass its CWnd
// address. A control that belongs to no row gives -1.
int CDialogTiveoFrame::FindRow(WPARAM control, BOOL bEdit) const {
    for (int i = 0; i < m_table.nRows; ++i) {
        const CWnd* pWnd = bEdit ? static_cast<const CWnd*>(m_edits[i].get()) : m_sliders[i].get();
        if (pWnd != nullptr && reinterpret_cast<WPARAM>(pWnd) == control) {
            return i;
        }
    }
    return -1;
}

// Writes both copies of the value, the working preset and the manual entry in the store's memory,
// but not the file. Call it only while the manual entry is the selected profile, or the entry
// would change behind a factory profile's back.
void CDialogTiveoFrame::StoreRowValue(int row, double value) {
    const TiveoDialogRow& r = m_table.pRows[row];
    SetWorkingValue(r, value);
    if (BYTE* manual = EntryValues(m_table.nEffectType, GetManualPosition())) {
        SetEntryValue(manual, r, value);
    }
}

void CDialogTiveoFrame::OnProfileSelChange() {
    const int position = GetSelectedPosition();
    const BYTE* values = EntryValues(m_table.nEffectType, position);
    CTiveoData* pWorking = WorkingPreset();
    if (values == nullptr || pWorking == nullptr) {
        return;
    }
    // The accessor takes a pointer to a plain int, so the id goes into a local first.
    int id = *Lists().IdAt(m_table.nEffectType, position);
    // The index is set before the values. If the preset does not take it, the old values stay in
    // force.
    if (!(pWorking->*IndexAccessOf(m_table.nEffectType))(&id, FALSE)) {
        return;
    }
    // Uses SetWorkingValue and not StoreRowValue, because the latter would overwrite the user's
    // manual values with those of the profile just picked.
    for (int i = 0; i < m_table.nRows; ++i) {
        SetWorkingValue(m_table.pRows[i], GetEntryValue(values, m_table.pRows[i]));
    }
    CTiveoPresetManager::GetInstance()->UpdateModifiedFlag();
    ShowSelectedProfile();
    Invalidate(FALSE);
}

void CDialogTiveoFrame::SwitchToManual(BOOL bFromSliders) {
    const int manual = GetManualPosition();
    CTiveoData* pWorking = WorkingPreset();
    // With the manual entry already selected, the other rows hold their values there and only the
    // changed one needs storing, which the caller does.
    if (manual < 0 || pWorking == nullptr || GetSelectedPosition() == manual) {
        return;
    }
    SelectPosition(manual);
    m_btnReset.ShowWindow(SW_SHOW);
    int id = *Lists().IdAt(m_table.nEffectType, manual);
    (pWorking->*IndexAccessOf(m_table.nEffectType))(&id, FALSE);
    for (int i = 0; i < m_table.nRows; ++i) {
        // All rows are copied, so the manual entry takes over what the dialog shows and its
        // earlier values are replaced. The sliders serve as the source for a drag. The committed
        // texts serve for a commit, when the row's slider has not moved yet; that way needs an
        // edit in every row.
        StoreRowValue(i, bFromSliders ? GetSliderValue(i) : ParseRowText(i, m_edits[i]->m_strCommitted));
    }
}

void CDialogTiveoFrame::OnSliderChanged(WPARAM slider) {
    const int row = FindRow(slider, FALSE);
    if (row < 0) {
        return;
    }
    // Has to come before the value is stored, so that the preset's index already names the manual
    // entry when the value changes.
    SwitchToManual(TRUE);
    const double value = GetSliderValue(row);
    StoreRowValue(row, value);
    if (m_edits[row] != nullptr) {
        m_edits[row]->SetText(FormatRowValue(row, value));
    }
    // The file is left alone here, as a drag sends many changes; WM_SLIDER_END_TRACK writes it
    // once at the end.
    CTiveoPresetManager::GetInstance()->UpdateModifiedFlag();
}

BOOL CDialogTiveoFrame::CheckRange(int row) {
    const TiveoDialogRow& r = m_table.pRows[row];
    CString text = m_edits[row]->m_strCommitted;
    text.TrimRight();
    text.TrimLeft();
    // Compared as the row stores it: a typed 0.1 is a little below the
    // float limit 0.1f and would be refused as a double.
    const double typed = ParseRowText(row, text);
    // Converting a double beyond the float range is undefined, so the range is tested first. NaN
    // fails both comparisons and is refused with the rest.
    const bool bFitsFloat = typed >= -FLT_MAX && typed <= FLT_MAX;
    const float value = bFitsFloat ? static_cast<float>(typed) : 0.0f;
    // An empty text parses as 0, which a row from -12 to 12 would accept, so it is refused on its
    // own.
    BOOL bAccepted = !text.IsEmpty() && bFitsFloat && value >= r.fMin && value <= r.fMax;
    // A lone minus and a doubled one have to be caught as text, since "-" and "--5" both parse as
    // 0 and may lie within the range.
    if (r.nInputType == 1 && (text == L"-" || text.Find(L"--") >= 0)) {
        bAccepted = FALSE;
    }
    if (bAccepted) {
        return TRUE;
    }
    // The slider still stands at the last accepted value, because OnEditCommit moves it only after
    // this check has passed. It is thus the source for restoring the edit.
    m_edits[row]->SetText(FormatRowValue(row, GetSliderValue(row)));
    CDialogTiveoMessage notice(this);
    notice.SetButtonMode(0);
    const CSkinContext& skin = SkinContextOf(this);
    notice.SetCaption(skin.GetStringByKey(r.pszCaptionKey));
    notice.SetMessage(
        FormatNoticeText(skin.GetStringByKey(L"IDS_TIVEO_MESSAGE_PARAM_RANGE_NOTICE"), {r.pszMinText, r.pszMaxText}));
    // The refused edit takes the keys again with its text selected, so the
    // user types the next value over it; the dialog manager would hand the
    // focus to its first control, the close button.
    if (notice.DoModal() != IDCANCEL) {
        m_edits[row]->SetFocus();
        m_edits[row]->SetSel(0, -1);
    }
    return FALSE;
}

double CDialogTiveoFrame::CommittedValue(int, double typed) const {
    return typed;
}

void CDialogTiveoFrame::OnEditCommit(int row) {
    // Comes before the slider is moved, and reads the committed texts, so the new entry already
    // includes the typed value.
    SwitchToManual(FALSE);
    double value = CommittedValue(row, ParseRowText(row, m_edits[row]->m_strCommitted));
    m_sliders[row]->SetPos(static_cast<float>(value));
    if (!IsIntRow(m_table.pRows[row])) {
        // Reading the value back makes the slider, the edit, the preset and the file agree on the
        // rounded number. An int row keeps the value it parsed.
        value = m_sliders[row]->m_fValue;
    }
    m_edits[row]->SetText(FormatRowValue(row, value));
    StoreRowValue(row, value);
    CTiveoPresetManager::GetInstance()->UpdateModifiedFlag();
    // Must follow StoreRowValue, which puts the new value into the manual entry that is written
    // here.
    CTiveoProfileStore::GetInstance()->WriteManualFile(m_table.nEffectType);
}

// Reset reaches the manual file only with the next drag end or commit.
void CDialogTiveoFrame::OnReset() {
    // There is no SwitchToManual here because the button is visible only while the manual entry is
    // selected.
    for (int i = 0; i < m_table.nRows; ++i) {
        StoreRowValue(i, m_table.pRows[i].fReset);
        ShowRowValue(i, m_table.pRows[i].fReset);
    }
    CTiveoPresetManager::GetInstance()->UpdateModifiedFlag();
}

BOOL CDialogTiveoFrame::PreTranslateMessage(MSG* pMsg) {
    // The focused edit has turned Enter into a commit; no button takes it.
    if (pMsg->message == WM_KEYDOWN && pMsg->wParam == VK_RETURN) {
        return TRUE;
    }
    return CSkinDialog::PreTranslateMessage(pMsg);
}

BOOL CDialogTiveoFrame::OnCommand(WPARAM wParam, LPARAM lParam) {
    if (LOWORD(wParam) == IDCANCEL || LOWORD(wParam) == m_table.nCloseId) {
        // Every change is applied already: Esc closes like the close button.
        OnOK();
        return TRUE;
    }
    // The list's other notifications go on to the base class. So does the reset button's command,
    // which the message map hands to OnReset.
    if (LOWORD(wParam) == m_table.nProfileListId && HIWORD(wParam) == CBN_SELCHANGE && m_pProfileList != nullptr) {
        OnProfileSelChange();
        return TRUE;
    }
    return CSkinDialog::OnCommand(wParam, lParam);
}

LRESULT CDialogTiveoFrame::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_SLIDER_CHANGED:
        OnSliderChanged(wParam);
        break;
    case WM_SLIDER_END_TRACK:
        if (wParam != 0) {
            CTiveoProfileStore::GetInstance()->WriteManualFile(m_table.nEffectType);
        }
        break;
    case WM_EDIT_COMMIT: {
        const int row = FindRow(wParam, TRUE);
        if (row >= 0) {
            if (!CheckRange(row)) {
                // A refused commit ends here with 1 and is not passed on; an accepted one
                // continues to the base class.
                return 1;
            }
            OnEditCommit(row);
        }
        break;
    }
    default:
        break;
    }
    return CSkinDialog::WindowProc(message, wParam, lParam);
}

void CDialogTiveoFrame::PaintOverBackground(const std::function<void(CDC&)>& draw) {
    // The paint DC has to be created even when little is drawn: it validates the update region,
    // without which Windows would keep sending WM_PAINT.
    CPaintDC paint(this);
    CRect rc;
    GetClientRect(&rc);
    // Drawn off screen over the background, then copied in one go.
    CDC dc;
    dc.CreateCompatibleDC(&paint);
    CBitmap bitmap;
    // Made compatible with the paint DC and not the memory DC, which starts out with a monochrome
    // bitmap and would yield another one.
    bitmap.CreateCompatibleBitmap(&paint, rc.Width(), rc.Height());
    CBitmap* pOldBitmap = dc.SelectObject(&bitmap);
    dc.BitBlt(0, 0, rc.Width(), rc.Height(), &m_dcBackground, 0, 0, SRCCOPY);
    // The callback must put back any GDI object it selects, as the DC is destroyed when this
    // method ends.
    draw(dc);
    paint.BitBlt(0, 0, rc.Width(), rc.Height(), &dc, 0, 0, SRCCOPY);
    // A bitmap cannot be deleted while it is selected into a DC, and this one is destroyed before
    // the DC because it was declared later.
    dc.SelectObject(pOldBitmap);
}

void CDialogTiveoFrame::OnPaint() {
    PaintOverBackground([this](CDC& dc) { DrawTexts(dc); });
}

void CDialogTiveoFrame::DrawTexts(CDC& dc) {
    dc.SetBkMode(TRANSPARENT);
    CFont* pOldFont = dc.SelectObject(&m_fontDialog);
    dc.SetTextColor(RGB(255, 255, 255));
    // Measured with the dialog font selected above, so the title fits in any language. Only the
    // table's top left corner is kept: at 25, 25 a text of 60 by 14 gives a right edge of 87 and a
    // bottom of 41.
    const CSize title = dc.GetTextExtent(m_strTitle);
    m_rcTitle.right = m_rcTitle.left + title.cx + 2;
    m_rcTitle.bottom = m_rcTitle.top + title.cy + 2;
    dc.DrawText(m_strTitle, &m_rcTitle, DT_VCENTER);
    const CSkinContext& skin = SkinContextOf(this);
    for (int i = 0; i < m_table.nRows; ++i) {
        const CString name = skin.GetStringByKey(m_table.pRows[i].pszLabelKey);
        CRect label = LabelRect(dc, i, name);
        // A label placed by its text moves its tip along with it.
        if (!label.EqualRect(m_rcLabels[i])) {
            m_rcLabels[i] = label;
            if (m_toolTip.GetSafeHwnd() && m_table.pRows[i].pszTipKey != nullptr) {
                m_toolTip.SetToolRect(this, kFirstTipId + i, &label);
            }
        }
        dc.DrawText(name, &label, DT_VCENTER);
    }
    for (int i = 0; i < m_table.nRows; ++i) {
        if (m_table.pRows[i].pszUnitKey != nullptr) {
            const LPCWSTR key = m_table.pRows[i].pszUnitKey;
            const CString text = std::wcsncmp(key, L"IDS_", 4) == 0 ? skin.GetStringByKey(key) : CString(key);
            CRect unit = UnitRect(dc, i, text);
            dc.DrawText(text, &unit, DT_VCENTER);
        }
    }
    dc.SelectObject(pOldFont);
}

void CDialogTiveoFrame::OnDestroy() {
    // WM_DESTROY reaches a window before its children are destroyed, so the controls below still
    // have their windows.
    CSkinDialog::OnDestroy();
    if (m_bInOpenDialogList) {
        SkinContextOf(this).PopOpenDialog(this);
    }
    for (const std::unique_ptr<CMySlider>& pSlider : m_sliders)
        pSlider->DestroyWindow();
    m_sliders.clear();
    for (const std::unique_ptr<CMyEdit>& pEdit : m_edits) {
        if (pEdit != nullptr)
            pEdit->DestroyWindow();
    }
    m_edits.clear();
    if (m_pProfileList != nullptr) {
        m_pProfileList->DestroyWindow();
        m_pProfileList.reset();
    }
    // The images go only after the sliders that point to them, and the font after the edits that
    // use it.
    m_pTrack.reset();
    m_pActiveTrack.reset();
    m_pThumb.reset();
    m_pThumbPressed.reset();
    m_pThumbHover.reset();
    m_fontDialog.DeleteObject();
}
