/*
 * Shows the device's flex bass state and writes changes back to it. ReloadSettings pulls the state
 * from the driver into the members and then into the controls; it runs at the end of creation and
 * after each accepted on/off click. User changes arrive through OnCommand for the buttons and
 * drop-downs and through WindowProc for the slider and the edit box, and go to the driver from
 * there. OnPaint builds the page in a memory DC from the members and the rows selected in the
 * drop-downs, so a handler that changes a size has to ask for the room's repaint itself.
 */
#include "WndFlexSetting.h"

#include "DevEvent.h"
#include "DialogTiveoMessage.h"
#include "DrawHelpers.h"
#include "DriverInstance2.h"
#include "KestroAudioCenter.h"
#include "LxLog.h"
#include "PageSkinFiles.h"
#include "SkinComboBox.h"
#include "SkinImage.h"
#include "TiveoNotice.h"

#include <memory>

namespace {

const RECT kRoom = {160, 73, 404, 190};
const RECT kSlider = {110, 35, 354, 54};
const RECT kCrossoverEdit = {350, 13, 385, 30};
const COLORREF kGrey = RGB(128, 128, 128);
const int kGermanLike = 16;

// Front and headphone share speakers 0 and 1 and the top at 76. IsGroupShown never offers both in
// one mode, as front needs 2 or more and headphone exactly 1.
struct SizeGroup {
    int nFirstSpeaker;
    int nSecondSpeaker;  // -1: one speaker
    LPCWSTR pszLabel;
    int nTop;
};
// In the order of the page's groups: front, side, centre, back, headphone.
const SizeGroup kGroups[CWndFlexSetting::GROUP_COUNT] = {
    {0, 1, L"L    R", 76}, {4, 5, L"Ls  Rs", 106}, {2, -1, L"C", 136}, {6, 7, L"Lb  Rb", 166}, {0, 1, L"HP", 76}};

// The speakers of the room picture, in the order of their pictures: their
// places inside it (small, large), the least speaker mode they are drawn in,
// and the group whose drop-down decides their size (-1: always large).
struct RoomSpeaker {
    POINT ptSmall;
    POINT ptLarge;
    int nMinMode;
    int nGroup;
};
// The minimum modes add up to the channel count: mode 6 draws the rows with 2, 4 and 6, which is
// six pictures, and mode 8 draws all eight. The row index is also the first index into
// m_pSpeakers, so the order must match pageskinfiles::kFlexSpeakers.
const RoomSpeaker kSpeakers[8] = {
    {{75, 20}, {72, 10}, 2, CWndFlexSetting::GROUP_FRONT}, {{145, 20}, {142, 10}, 2, CWndFlexSetting::GROUP_FRONT},
    {{5, 40}, {0, 40}, 4, CWndFlexSetting::GROUP_SIDE},    {{191, 40}, {193, 40}, 4, CWndFlexSetting::GROUP_SIDE},
    {{62, 74}, {58, 64}, 8, CWndFlexSetting::GROUP_BACK},  {{142, 74}, {137, 64}, 8, CWndFlexSetting::GROUP_BACK},
    {{105, 7}, {97, 4}, 6, CWndFlexSetting::GROUP_CENTRE}, {{168, 37}, {168, 37}, 6, -1},
};
const POINT kHeadphoneAt = {110, 35};

}  // namespace

// Indexed by group. OnCommand turns a control id back into its group through this table, so the
// order must be that of the GROUP_ values.
const UINT CWndFlexSetting::kSizeComboIds[GROUP_COUNT] = {8002, 8003, 8004, 8005, 8001};

// The handlers mapped for mouse moves and for the release of the left button are empty, so those
// messages end here and reach neither the base class nor the default handling.
BEGIN_MESSAGE_MAP(CWndFlexSetting, CBaseWnd)
ON_WM_CREATE()
ON_WM_DESTROY()
ON_WM_PAINT()
ON_WM_LBUTTONUP()
ON_WM_MOUSEMOVE()
END_MESSAGE_MAP()

CWndFlexSetting::CWndFlexSetting() = default;

// Defaulted here and not in the header, because the unique_ptr members need CxSkinComboBox as a
// complete type to delete it.
CWndFlexSetting::~CWndFlexSetting() = default;

// Configurations 3 and 5 both count as four channels. Anything not listed, including an unknown
// value, falls back to 2, so the front group is still shown.
int CWndFlexSetting::SpeakerModeFromConfig(int nConfig) {
    switch (nConfig) {
    case 1:
        return 1;
    case 3:
    case 5:
        return 4;
    case 6:
        return 6;
    case 7:
        return 8;
    default:
        return 2;
    }
}

BOOL CWndFlexSetting::IsGroupShown(int nGroup, int nMode) {
    switch (nGroup) {
    case GROUP_FRONT:
        return nMode >= 2;
    case GROUP_SIDE:
        return nMode >= 4;
    case GROUP_CENTRE:
        return nMode >= 6;
    case GROUP_BACK:
        return nMode == 8;
    case GROUP_HEADPHONE:
        return nMode == 1;
    default:
        return FALSE;
    }
}

// ---------------------------------------------------------------- creation

void CWndFlexSetting::LoadImages() {
    const CSkinContext& skin = SkinContextOf(this);
    m_pRoom = LoadSkinBitmap(skin, pageskinfiles::kFlexRoom);
    m_pSceneMask = LoadSkinBitmap(skin, pageskinfiles::kFlexSceneMask);
    for (int i = 0; i < 8; ++i) {
        m_pSpeakers[i][0] = LoadSkinBitmap(skin, pageskinfiles::kFlexSpeakers[i][0]);
        m_pSpeakers[i][1] = LoadSkinBitmap(skin, pageskinfiles::kFlexSpeakers[i][1]);
    }
    m_pHeadphone[0] = LoadSkinBitmap(skin, pageskinfiles::kFlexHeadphone);
    m_pHeadphone[1] = LoadSkinBitmap(skin, pageskinfiles::kFlexHeadphoneLarge);
    m_pTrack = LoadSkinBitmap(skin, pageskinfiles::kFlexTrack);
    m_pActiveTrack = LoadSkinBitmap(skin, pageskinfiles::kFlexActiveTrack);
    m_pThumb = LoadSkinBitmap(skin, pageskinfiles::kSliderThumb);
    m_pThumbDisabled = LoadSkinBitmap(skin, pageskinfiles::kSliderThumbDisabled);
}

// The buttons are laid out from left to right, so Reset moves with the width of On: On ends at 49
// or, with wide text, at 64, and Reset starts 10 pixels further, at 59 or 74.
void CWndFlexSetting::CreateButtons() {
    const CSkinContext& skin = SkinContextOf(this);
    const int width = skin.IsWideTextLanguage() ? 54 : 39;
    const CString on = skin.GetStringByKey(L"IDS_ON");
    const CRect rcOn(10, 10, 10 + width, 30);
    m_btnOn.Create(on, WS_CHILD | WS_VISIBLE, rcOn, this, kOnId);
    m_btnOn.SetDefaultImages(7);
    m_btnOn.SetFontSize(80);
    m_btnOn.SetToolTipText(on);
    m_btnOn.UpdateBgDC(m_pBackgroundDC, rcOn.left, rcOn.top);

    const CString reset = skin.GetStringByKey(L"IDS_RESET");
    const int resetWidth = skin.IsWideTextLanguageExcept(kGermanLike) ? 69 : width;
    const CRect rcReset(rcOn.right + 10, 10, rcOn.right + 10 + resetWidth, 30);
    m_btnReset.Create(reset, WS_CHILD | WS_VISIBLE, rcReset, this, kResetId);
    m_btnReset.SetDefaultImages(7);
    m_btnReset.SetFontSize(80);
    m_btnReset.SetToolTipText(reset);
    m_btnReset.UpdateBgDC(m_pBackgroundDC, rcReset.left, rcReset.top);
}

// The images are loaded before the slider takes plain pointers to four of them; the page keeps
// owning them, and OnDestroy drops the slider before they go. ReloadSettings comes last because it
// fills controls that must exist by then. The 50 in the edit box and row 0 in the lists are only
// starting values.
int CWndFlexSetting::OnCreate(LPCREATESTRUCT lpcs) {
    if (CBaseWnd::OnCreate(lpcs) == -1)
        return -1;
    CreateMemDC();
    const CSkinContext& skin = SkinContextOf(this);
    skin.CreateSkinFont(m_fontPage, skin.m_nFontSize);

    m_editCrossover.Create(WS_CHILD | WS_VISIBLE | ES_CENTER | ES_AUTOHSCROLL, kCrossoverEdit, this, kCrossoverEditId);
    m_editCrossover.ModifyStyleEx(0, WS_EX_CLIENTEDGE, SWP_FRAMECHANGED);
    m_editCrossover.SetFont(&m_fontPage);
    m_editCrossover.LimitText(3);
    m_editCrossover.SetRestoreOnKillFocus(TRUE);
    m_editCrossover.SetText(L"50");

    LoadImages();
    m_pSlider = std::make_unique<CMySlider>();
    m_pSlider->Create(CMySlider::TYPE_HORIZONTAL, kSlider, this, kCrossoverSliderId);
    m_pSlider->SetSkin(m_pTrack.get(), m_pActiveTrack.get(), m_pThumb.get(),
                       m_pBackgroundDC ? m_pBackgroundDC->GetSafeHdc() : nullptr, kSlider);
    m_pSlider->SetThumbDisableImage(m_pThumbDisabled.get());
    m_pSlider->m_bPercent = FALSE;
    m_pSlider->SetRange(static_cast<float>(kMinCrossover), static_cast<float>(kMaxCrossover),
                        static_cast<float>(kMinCrossover));

    const CString small = skin.GetStringByKey(L"IDS_BASS_SMALL");
    const CString large = skin.GetStringByKey(L"IDS_BASS_Large");
    for (int i = 0; i < GROUP_COUNT; ++i) {
        m_pSizeCombos[i] = CreateSkinComboBox(kSizeComboIds[i], CRect(50, kGroups[i].nTop, 120, kGroups[i].nTop + 20));
        // The row number is the size value itself, 0 for small and 1 for large, both in
        // SetSpeakerSize and in m_nSizes, so the rows must not be swapped or sorted.
        m_pSizeCombos[i]->AddString(small);
        m_pSizeCombos[i]->AddString(large);
        m_pSizeCombos[i]->SetCurSel(0);
    }
    CreateButtons();
    ReloadSettings();
    return 0;
}

void CWndFlexSetting::OnDestroy() {
    CBaseWnd::OnDestroy();
    if (m_pSlider != nullptr) {
        m_pSlider->DestroyWindow();
        m_pSlider.reset();
    }
    for (std::unique_ptr<CxSkinComboBox>& pCombo : m_pSizeCombos) {
        if (pCombo != nullptr) {
            pCombo->DestroyWindow();
            pCombo.reset();
        }
    }
}

// ---------------------------------------------------------------- settings

void CWndFlexSetting::ReloadSettings() {
    // Each value is preset before it is read. If a call fails without writing, flex bass counts as
    // off and a size as small, while the crossover and the speaker mode keep what the page had,
    // since they are stored only on success.
    CDriverInstance2* pDriver = CDriverInstance2::GetInstance();
    BOOL bOn = FALSE;
    pDriver->GetFlexBassEnable(&bOn);
    m_bFlexOn = bOn;
    m_btnReset.EnableWindow(m_bFlexOn);

    // Speakers 0 (front and headphone), 4, 2 and 6 speak for their groups.
    DWORD size = 0;
    for (int i = 0; i < GROUP_COUNT; ++i) {
        size = 0;
        pDriver->GetSpeakerSize(kGroups[i].nFirstSpeaker, &size);
        m_nSizes[i] = size != 0 ? 1 : 0;
    }
    DWORD hertz = 0;
    if (pDriver->GetCrossoverFrequency(&hertz))
        m_nCrossover = static_cast<int>(hertz);

    if (m_pSlider != nullptr) {
        m_pSlider->SetActive(m_bFlexOn);
        m_pSlider->SetPos(static_cast<float>(m_nCrossover));
    }
    CString text;
    text.Format(L"%d", m_nCrossover);
    if (m_editCrossover.GetSafeHwnd()) {
        m_editCrossover.SetText(text);
        m_editCrossover.EnableWindow(m_bFlexOn);
    }

    int config = 0;
    if (pDriver->GetSpeakerConfig(&config))
        m_nSpeakerMode = SpeakerModeFromConfig(config);

    for (int i = 0; i < GROUP_COUNT; ++i) {
        CxSkinComboBox* pCombo = m_pSizeCombos[i].get();
        if (pCombo == nullptr)
            continue;
        pCombo->SetCurSel(m_nSizes[i]);
        const BOOL bShown = IsGroupShown(i, m_nSpeakerMode);
        pCombo->ShowWindow(bShown ? SW_SHOW : SW_HIDE);
        pCombo->EnableWindow(bShown && m_bFlexOn);
    }
    m_btnOn.SetCheck(m_bFlexOn ? BST_CHECKED : BST_UNCHECKED);
    if (GetSafeHwnd())
        Invalidate(FALSE);
}

// Asks for the opposite of the stored state. On refusal no member has changed yet, so there is
// nothing to put back; on success listeners are told only after the page has caught up with the
// device.
void CWndFlexSetting::OnFlexButton() {
    CDriverInstance2* pDriver = CDriverInstance2::GetInstance();
    if (!pDriver->SetFlexBassEnable(!m_bFlexOn)) {
        LXLOG(L"[CWndFlexSetting::OnFlexButton] the device refused flex bass %s", m_bFlexOn ? L"off" : L"on");
        return;
    }
    // The reload reads the state back with everything that follows it.
    ReloadSettings();
    CDevEventInstance::GetInstance()->FireSettingChanged(nullptr, -1, CString());
}

void CWndFlexSetting::OnReset() {
    if (!m_bFlexOn)
        return;
    CDriverInstance2* pDriver = CDriverInstance2::GetInstance();
    // Stored directly and not through SetCrossover, which would skip the device when the page
    // already holds 120.
    m_nCrossover = kResetCrossover;
    pDriver->SetCrossoverFrequency(kResetCrossover);
    for (int speaker : {0, 1, 4, 5, 6, 7, 2})
        pDriver->SetSpeakerSize(speaker, 0);
    ShowCrossover(kResetCrossover);
    for (int i = 0; i < GROUP_COUNT; ++i) {
        m_nSizes[i] = 0;
        if (m_pSizeCombos[i] != nullptr && m_pSizeCombos[i]->GetCurSel() != 0)
            m_pSizeCombos[i]->SetCurSel(0);
    }
    InvalidateRoom();
}

// Writes the chosen row to both speakers of a pair, then reads the first one back, so m_nSizes
// holds what the device reports. If the read writes nothing, the chosen row stands. For the side
// group, picking large sends 1 to speakers 4 and 5 and reads speaker 4.
void CWndFlexSetting::OnSizeChanged(int nGroup) {
    const int sel = m_pSizeCombos[nGroup]->GetCurSel();
    // A list without a selection has nothing to set.
    if (sel == CB_ERR)
        return;
    CDriverInstance2* pDriver = CDriverInstance2::GetInstance();
    const SizeGroup& group = kGroups[nGroup];
    pDriver->SetSpeakerSize(group.nFirstSpeaker, static_cast<DWORD>(sel));
    if (group.nSecondSpeaker >= 0)
        pDriver->SetSpeakerSize(group.nSecondSpeaker, static_cast<DWORD>(sel));
    DWORD size = static_cast<DWORD>(sel);
    pDriver->GetSpeakerSize(group.nFirstSpeaker, &size);
    m_nSizes[nGroup] = size != 0 ? 1 : 0;
    InvalidateRoom();
}

// Drops a repeat of the stored value. Slider positions are cut to whole hertz, so 120.2 followed
// by 120.9 gives 120 twice and is sent to the device at most once.
void CWndFlexSetting::SetCrossover(int nHertz) {
    if (nHertz == m_nCrossover)
        return;
    m_nCrossover = nHertz;
    CDriverInstance2::GetInstance()->SetCrossoverFrequency(static_cast<DWORD>(nHertz));
}

void CWndFlexSetting::ShowCrossover(int nHertz) {
    if (m_pSlider != nullptr)
        m_pSlider->SetPos(static_cast<float>(nHertz));
    CString text;
    text.Format(L"%d", nHertz);
    m_editCrossover.SetText(text);
}

void CWndFlexSetting::OnSliderChanged() {
    const int hertz = static_cast<int>(m_pSlider->m_fValue);
    SetCrossover(hertz);
    ShowCrossover(hertz);
}

void CWndFlexSetting::ShowRangeNotice() {
    // The limits are spelled out as text here and must be changed along with kMinCrossover and
    // kMaxCrossover.
    ShowTiveoMessage(
        nullptr, L"FlexBass",
        FormatNoticeText(SkinContextOf(this).GetStringByKey(L"IDS_TIVEO_MESSAGE_PARAM_RANGE_NOTICE"), {L"50", L"250"}),
        0);
}

// Both limits are accepted: 50 and 250 pass, 49 and 251 do not. Text without a leading number
// reads as 0 and so fails the range test like an empty field.
void CWndFlexSetting::OnEditCommit() {
    CString text = m_editCrossover.m_strCommitted;
    text.Trim();
    const int hertz = text.IsEmpty() ? 0 : _wtoi(text);
    if (text.IsEmpty() || hertz < kMinCrossover || hertz > kMaxCrossover) {
        // The notice is modal, so the old value, the selection and the focus are put back after it
        // closes, ready for another try.
        ShowRangeNotice();
        CString current;
        current.Format(L"%d", m_pSlider != nullptr ? static_cast<int>(m_pSlider->m_fValue) : m_nCrossover);
        m_editCrossover.SetText(current);
        m_editCrossover.SetSel(0, -1);
        m_editCrossover.SetFocus();
        return;
    }
    SetCrossover(hertz);
    ShowCrossover(hertz);
}

// ---------------------------------------------------------------- messages

BOOL CWndFlexSetting::OnCommand(WPARAM wParam, LPARAM lParam) {
    const UINT id = LOWORD(wParam);
    const UINT code = HIWORD(wParam);
    if (id == kOnId && code == BN_CLICKED) {
        OnFlexButton();
        return TRUE;
    }
    if (id == kResetId && code == BN_CLICKED) {
        OnReset();
        return TRUE;
    }
    for (int i = 0; i < GROUP_COUNT; ++i) {
        if (id == kSizeComboIds[i] && code == CBN_SELCHANGE) {
            OnSizeChanged(i);
            return TRUE;
        }
    }
    return CBaseWnd::OnCommand(wParam, lParam);
}

LRESULT CWndFlexSetting::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    // Both controls name themselves by address in wParam. The null check is needed because after
    // OnDestroy a message with wParam 0 would otherwise match the empty pointer.
    if (message == WM_SLIDER_CHANGED && m_pSlider != nullptr && wParam == reinterpret_cast<WPARAM>(m_pSlider.get())) {
        OnSliderChanged();
        return 0;
    }
    if (message == WM_EDIT_COMMIT && wParam == reinterpret_cast<WPARAM>(&m_editCrossover)) {
        OnEditCommit();
        return 0;
    }
    return CBaseWnd::WindowProc(message, wParam, lParam);
}

// ---------------------------------------------------------------- painting

BOOL CWndFlexSetting::IsShownSmall(int nGroup) const {
    // A speaker without a group (-1) and a group hidden in this mode both count as large. The
    // drop-down's current row decides, not m_nSizes, so the selection must be changed before the
    // room is repainted.
    if (nGroup < 0 || !IsGroupShown(nGroup, m_nSpeakerMode))
        return FALSE;
    return m_pSizeCombos[nGroup] != nullptr && m_pSizeCombos[nGroup]->GetCurSel() == 0;
}

void CWndFlexSetting::InvalidateRoom() {
    if (GetSafeHwnd())
        InvalidateRect(&kRoom, FALSE);
}

void CWndFlexSetting::DrawLfePart(CDC* pDC) {
    const HDC hdc = pDC->GetSafeHdc();
    const CSkinContext& skin = SkinContextOf(this);
    ::SetTextColor(hdc, m_bFlexOn ? skin.m_crText : kGrey);
    const CString unit = skin.GetStringByKey(L"IDS_TIVEO_SUFFIX_Hz");
    auto draw = [&](const CString& text, RECT rc, UINT format) {
        ::DrawTextW(hdc, text, text.GetLength(), &rc, format | DT_SINGLELINE | DT_VCENTER);
    };
    draw(skin.GetStringByKey(L"IDS_BASS_LFE"), CRect(110, 13, 345, 30), DT_RIGHT);
    draw(unit, CRect(389, 13, 425, 30), DT_LEFT);
    draw(skin.GetStringByKey(L"IDS_KARAOKE_LOW"), CRect(60, kSlider.top, 106, kSlider.bottom), DT_RIGHT);
    draw(skin.GetStringByKey(L"IDS_KARAOKE_HIGH"), CRect(358, kSlider.top, 420, kSlider.bottom), DT_LEFT);

    CPen pen(PS_SOLID, 1, m_bFlexOn ? skin.m_crText : kGrey);
    CPen* pOldPen = pDC->SelectObject(&pen);
    // Leaves 7 pixels at each end of the slider. The travel is 244 - 14 = 230, so the marks fall
    // at 117 for 50 Hz, at 117 + 230 * 100 / 200 = 232 for 150 Hz and at 347 for 250 Hz, which is
    // 7 short of the right edge at 354.
    const int travel = (kSlider.right - kSlider.left) - 14;
    for (int hertz : {50, 150, 250}) {
        const int x = kSlider.left + 7 + travel * (hertz - kMinCrossover) / (kMaxCrossover - kMinCrossover);
        pDC->MoveTo(x, kSlider.bottom + 1);
        pDC->LineTo(x, kSlider.bottom + 4);
        CString mark;
        mark.Format(L"%d %s", hertz, static_cast<LPCWSTR>(unit));
        draw(mark, CRect(x - 30, kSlider.bottom + 4, x + 30, kSlider.bottom + 17), DT_CENTER);
    }
    pDC->SelectObject(pOldPen);
}

void CWndFlexSetting::DrawGroupLabels(CDC* pDC) {
    const HDC hdc = pDC->GetSafeHdc();
    const CSkinContext& skin = SkinContextOf(this);
    CPen pen(PS_SOLID, 1, m_bFlexOn ? skin.m_crText : kGrey);
    CPen* pOldPen = pDC->SelectObject(&pen);
    CBrush* pOldBrush = static_cast<CBrush*>(pDC->SelectStockObject(NULL_BRUSH));
    ::SetTextColor(hdc, m_bFlexOn ? skin.m_crText : kGrey);
    for (int i = 0; i < GROUP_COUNT; ++i) {
        if (!IsGroupShown(i, m_nSpeakerMode))
            continue;
        const SizeGroup& group = kGroups[i];
        const int width = i == GROUP_CENTRE ? 19 : 37;
        // Each box ends at 47, just left of the lists at 50. A pair's box starts at 10 and is
        // split at (10 + 47) / 2 = 28, which is also where the narrower centre box starts.
        CRect box(47 - width, group.nTop, 47, group.nTop + 20);
        pDC->Rectangle(&box);
        const BOOL bPair = group.nSecondSpeaker >= 0 && i != GROUP_HEADPHONE;
        if (bPair) {
            const int mid = (box.left + box.right) / 2;
            pDC->MoveTo(mid, box.top);
            pDC->LineTo(mid, box.bottom);
        }
        const CString label = group.pszLabel;
        RECT rc = box;
        ::DrawTextW(hdc, label, label.GetLength(), &rc, DT_CENTER | DT_SINGLELINE | DT_VCENTER);
    }
    pDC->SelectObject(pOldBrush);
    pDC->SelectObject(pOldPen);
}

void CWndFlexSetting::DrawRoom(CDC* pDC) {
    Gdiplus::Graphics g(pDC->GetSafeHdc());
    // The clip is set while the origin is still the page's, and the shift that follows does not
    // move it. From then on positions count from the room's corner, and a picture reaching past
    // the edge is cut off.
    g.SetClip(Gdiplus::Rect(kRoom.left, kRoom.top, kRoom.right - kRoom.left, kRoom.bottom - kRoom.top));
    g.TranslateTransform(static_cast<Gdiplus::REAL>(kRoom.left), static_cast<Gdiplus::REAL>(kRoom.top));
    if (m_pRoom != nullptr)
        g.DrawImage(m_pRoom.get(), 0, 0, kRoom.right - kRoom.left, kRoom.bottom - kRoom.top);
    if (m_nSpeakerMode == 1) {
        const int large = IsShownSmall(GROUP_HEADPHONE) ? 0 : 1;
        DrawImageAt(g, m_pHeadphone[large].get(), kHeadphoneAt.x, kHeadphoneAt.y);
    } else {
        for (int i = 0; i < 8; ++i) {
            const RoomSpeaker& s = kSpeakers[i];
            if (m_nSpeakerMode < s.nMinMode)
                continue;
            const BOOL bSmall = IsShownSmall(s.nGroup);
            const POINT& at = bSmall ? s.ptSmall : s.ptLarge;
            DrawImageAt(g, m_pSpeakers[i][bSmall ? 0 : 1].get(), at.x, at.y);
        }
    }
    // Drawn last so that it covers the speakers as well as the room.
    if (!m_bFlexOn && m_pSceneMask != nullptr)
        g.DrawImage(m_pSceneMask.get(), 0, 0, kRoom.right - kRoom.left, kRoom.bottom - kRoom.top);
}

void CWndFlexSetting::OnPaint() {
    // Built before the early return below, because it is what validates the window; without it
    // Windows would keep sending WM_PAINT.
    CPaintDC dc(this);
    CRect rc;
    GetClientRect(&rc);
    if (m_pMemDC == nullptr)
        return;
    if (m_pBackgroundDC != nullptr)
        m_pMemDC->BitBlt(0, 0, rc.Width(), rc.Height(), m_pBackgroundDC, 0, 0, SRCCOPY);
    const HDC hdc = m_pMemDC->GetSafeHdc();
    ::SetBkMode(hdc, TRANSPARENT);
    const HGDIOBJ hOldFont = ::SelectObject(hdc, m_fontPage.GetSafeHandle());
    DrawLfePart(m_pMemDC.get());
    DrawGroupLabels(m_pMemDC.get());
    ::SelectObject(hdc, hOldFont);
    DrawRoom(m_pMemDC.get());
    dc.BitBlt(0, 0, rc.Width(), rc.Height(), m_pMemDC.get(), 0, 0, SRCCOPY);
}
