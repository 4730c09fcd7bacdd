/*
 * Shows the karaoke settings and carries the user's changes to the driver. OnCreate picks a full
 * or a compact form, lays out and creates the controls, then calls ReloadSettings, which reads
 * driver and recorded settings into members and refreshes the controls from them. Clicks arrive
 * through OnCommand, slider moves and edit commits through WindowProc; a handler tries the driver
 * and then brings the members and controls into line. The recorded switches hold the user's
 * choices while the master switch has the device's key shift and vocal cancel off, so the two can
 * differ on purpose.
 */
#include "KaraokeWnd.h"

#include "DevEvent.h"
#include "DrawHelpers.h"
#include "DialogTiveoMessage.h"
#include "DriverInstance2.h"
#include "DspFuncSupport.h"
#include "KestroAudioCenter.h"
#include "LxLog.h"
#include "MicNotice.h"
#include "MixerSupport.h"
#include "MySlider.h"
#include "NoticeDlg.h"
#include "PageSkinFiles.h"
#include "SkinImage.h"
#include "TiveoNotice.h"
#include "VDeckFunc.h"

#include <cmath>
#include <tuple>

namespace {

// Top of the microphone row; the key shift and vocal rows are placed relative to it. The compact
// value puts the hidden microphone row partly above the page and moves the other two up by 60
// pixels.
constexpr int kCompactBase = -10;
constexpr int kFullBase = 50;
// A COLORREF holds blue, green, red from the high byte down, so this is red 0x83, green 0x88, blue
// 0x89.
constexpr COLORREF kGainBoxColour = 0x898883;

void FireChanged() {
    CDevEventInstance::GetInstance()->FireSettingChanged(nullptr, -1, CString());
}

CString Number(int n) {
    CString text;
    text.Format(L"%d", n);
    return text;
}

}  // namespace

// ---------------------------------------------------------------- device access

BOOL AccessKaraokeSwitch(BOOL bSet, int nKind, int* pValue) {
    // pValue is the input when bSet is true and the output otherwise. An unknown kind returns
    // FALSE without a driver call or a change event.
    CDriverInstance2* pDriver = CDriverInstance2::GetInstance();
    BOOL bOk = FALSE;
    switch (nKind) {
    case KARAOKE_ENABLE:
        if (bSet) {
            // The switch counts only when the device took it.
            BOOL bNow = FALSE;
            // Both sides are compared as zero or non-zero, because a BOOL that is on need not be
            // exactly 1. A set that is accepted but reads back differently counts as failed.
            bOk =
                pDriver->SetKaraokeEnable(*pValue) && pDriver->GetKaraokeEnable(&bNow) && (bNow != 0) == (*pValue != 0);
        } else {
            BOOL bNow = FALSE;
            bOk = pDriver->GetKaraokeEnable(&bNow);
            // On a failed read the caller's value stays as it was.
            if (bOk)
                *pValue = bNow;
        }
        break;
    case KARAOKE_MIC_EFFECT_ENABLE:
        bOk = bSet ? pDriver->SetMicEffectEnable(*pValue) : pDriver->GetMicEffectEnable(pValue);
        break;
    case KARAOKE_KEYSHIFT_ENABLE:
        bOk = bSet ? pDriver->SetKeyShiftEnable(*pValue) : pDriver->GetKeyShiftEnable(pValue);
        break;
    case KARAOKE_VOCALCANCEL_ENABLE:
        bOk = bSet ? pDriver->SetVocalCancelEnable(*pValue) : pDriver->GetVocalCancelEnable(pValue);
        break;
    default:
        return FALSE;
    }
    // The event follows a set attempt whatever its result, so listeners have to read the state
    // again rather than take the change as done.
    if (bSet)
        FireChanged();
    return bOk;
}

// Follows the same contract as AccessKaraokeSwitch for the numeric levels. It does no range check:
// the bounds come from the callers, through the slider ranges, ParseLevel or the fixed reset
// values.
BOOL AccessKaraokeLevel(BOOL bSet, int nKind, int* pValue) {
    CDriverInstance2* pDriver = CDriverInstance2::GetInstance();
    BOOL bOk = FALSE;
    switch (nKind) {
    case KARAOKE_MIC_EFFECT_GAIN:
        bOk = bSet ? pDriver->SetMicEffectGain(*pValue) : pDriver->GetMicEffectGain(pValue);
        break;
    case KARAOKE_KEYSHIFT_LEVEL:
        bOk = bSet ? pDriver->SetKeyShiftLevel(*pValue) : pDriver->GetKeyShiftLevel(pValue);
        break;
    case KARAOKE_VOCALCANCEL_LEVEL:
        bOk = bSet ? pDriver->SetVocalCancelLevel(*pValue) : pDriver->GetVocalCancelLevel(pValue);
        break;
    default:
        return FALSE;
    }
    if (bSet)
        FireChanged();
    return bOk;
}

// ---------------------------------------------------------------- the page

BEGIN_MESSAGE_MAP(CKaraokeWnd, CBaseWnd)
ON_WM_CREATE()
ON_WM_DESTROY()
ON_WM_PAINT()
END_MESSAGE_MAP()

CKaraokeWnd::CKaraokeWnd() = default;

CKaraokeWnd::~CKaraokeWnd() = default;

// Gives "+3 #" for 3, "-2 b" for -2 and "0" for 0. ParseLevel strips the two marks, so text shown
// in the edit can be committed again unchanged.
CString CKaraokeWnd::FormatKeyShift(int nLevel) {
    CString text;
    if (nLevel > 0)
        text.Format(L"+%d #", nLevel);
    else if (nLevel < 0)
        text.Format(L"%d b", nLevel);
    else
        text = L"0";
    return text;
}

// Reads an edit's text as a whole number within that edit's range and leaves *pValue untouched on
// failure. "-2 b" loses its mark, then the blank before it, and gives -2; "101" is refused for
// vocal cancel and "5" for key shift. The text comes by value, so the trimming does not reach the
// caller.
BOOL CKaraokeWnd::ParseLevel(UINT nEditId, CString text, int* pValue) {
    text.Trim();
    text.Remove(L'#');
    text.Remove(L'b');
    text.Trim();
    if (text.IsEmpty())
        return FALSE;
    if (nEditId == kKeyShiftEditId && (text == L"-" || text.Find(L"--") >= 0))
        return FALSE;
    // Read as a decimal number: a sign, then digits and nothing else.
    int i = 0;
    if (text[0] == L'+' || text[0] == L'-')
        i = 1;
    if (i >= text.GetLength())
        return FALSE;
    for (int k = i; k < text.GetLength(); ++k) {
        if (text[k] < L'0' || text[k] > L'9')
            return FALSE;
    }
    // At most four digits, leading zeros included, go to _wtoi, so the conversion cannot overflow;
    // "0004" passes as 4 and "00004" is refused.
    if (text.GetLength() - i > 4)
        return FALSE;
    const int value = _wtoi(text);
    const int lo = nEditId == kKeyShiftEditId ? -4 : 0;
    const int hi = nEditId == kKeyShiftEditId ? 4 : 100;
    if (value < lo || value > hi)
        return FALSE;
    *pValue = value;
    return TRUE;
}

// Gives null for an unknown id and for a slider that does not exist, as the echo slider when its
// row is absent.
CMySlider* CKaraokeWnd::GetSlider(UINT nID) const {
    switch (nID) {
    case kMicGainSliderId:
        return m_pMicGainSlider.get();
    case kVocalSliderId:
        return m_pVocalSlider.get();
    case kKeyShiftSliderId:
        return m_pKeyShiftSlider.get();
    case kMicEchoSliderId:
        return m_pMicEchoSlider.get();
    default:
        return nullptr;
    }
}

// ---------------------------------------------------------------- creation

void CKaraokeWnd::LayoutControls() {
    // Fills the rectangles that both the creation of the controls and the drawing of the labels
    // use. It depends on m_bCompact and m_nCheckSize, so both must be set before. With base 50 the
    // key shift slider starts at y 120 and the vocal slider at 150; with base -10 they start at 60
    // and 90.
    const int a = m_nBase = m_bCompact ? kCompactBase : kFullBase;
    m_rcMicLow.SetRect(130, a - 2, 190, a + 28);
    m_rcMicSlider.SetRect(196, a, 321, a + 25);
    m_rcMicHigh.SetRect(330, a - 2, 380, a + 28);
    m_rcMicBox.SetRect(385, a - 2, 420, a + 18);
    m_rcKeyLow.SetRect(130, a + 68, 190, a + 98);
    m_rcKeySlider.SetRect(196, a + 70, 321, a + 95);
    m_rcKeyHigh.SetRect(330, a + 68, 380, a + 98);
    m_rcKeyEdit.SetRect(385, a + 68, 420, a + 88);
    m_rcVocalLow.SetRect(130, a + 100, 190, a + 130);
    m_rcVocalSlider.SetRect(196, a + 100, 321, a + 125);
    m_rcVocalHigh.SetRect(330, a + 100, 380, a + 130);
    m_rcVocalEdit.SetRect(385, a + 98, 420, a + 118);
    // The echo row has fixed places because it exists only in the compact form. In the full form
    // the key shift slider covers y 120 to 145, the same ground.
    m_rcEchoLow.SetRect(130, 122, 190, 152);
    m_rcEchoSlider.SetRect(196, 124, 321, 149);
    m_rcEchoHigh.SetRect(330, 122, 380, 152);
    m_rcEchoBox.SetRect(385, 122, 420, 142);

    const BOOL bWide = SkinContextOf(this).IsWideTextLanguage();
    // A wide-text language gives this button x 10 to 64 and the reset button 74 to 143; otherwise
    // they take 10 to 49 and 59 to 98.
    m_rcKaraoke.SetRect(10, 10, bWide ? 64 : 49, 30);
    const int resetLeft = m_rcKaraoke.right + 10;
    m_rcReset.SetRect(resetLeft, 10, bWide ? resetLeft + 69 : resetLeft + m_rcKaraoke.Width(), 30);
    const int s = m_nCheckSize;
    m_rcMicEffect.SetRect(10, 45, 10 + s, 45 + s);
    m_rcEchoMode.SetRect(m_rcMicEffect.right + 2, 45, m_rcMicEffect.right + 2 + s, 45 + s);
    m_rcMagicMode = m_rcEchoMode;
    m_rcMagicMode.OffsetRect(0, 35);
    for (int i = 0; i < MAGIC_TYPES; ++i)
        m_rcMagic[i].SetRect(152 + 55 * i, 80, 202 + 55 * i, 104);
    // The 60 is the distance between the two bases, so the check box stays 5 pixels above the top
    // of its slider in both forms: 115 against 120, and 55 against 60.
    const int keyTop = m_bCompact ? 115 - 60 : 115;
    m_rcKeyShift.SetRect(10, keyTop, 10 + s, keyTop + s);
    m_rcVocalCancel = m_rcKeyShift;
    m_rcVocalCancel.OffsetRect(0, 30);
    m_rcMicEcho.SetRect(10, 120, 28, 138);
}

// bFullSet adds the pictures for hovering and for a checked box that is disabled; without it the
// box has just the unchecked and checked ones. The rectangle's corner tells the button which part
// of the page background lies beneath it.
void CKaraokeWnd::CreateCheckBox(CxSkinButton& button, UINT nID, const RECT& rc, BOOL bFullSet) {
    button.Create(L"", WS_CHILD | WS_VISIBLE, rc, this, nID);
    const CSkinContext& skin = SkinContextOf(this);
    if (bFullSet) {
        button.SetSkin(L"", skin.SkinFilePath(pageskinfiles::kCheckUnchecked), L"NULL",
                       skin.SkinFilePath(pageskinfiles::kCheckOver), L"", L"", 1, -1, -1);
        button.SetCheckedImages(skin.SkinFilePath(pageskinfiles::kCheckChecked), L"",
                                skin.SkinFilePath(pageskinfiles::kCheckCheckedOver),
                                skin.SkinFilePath(pageskinfiles::kCheckCheckedDisabled));
    } else {
        button.SetSkin(L"", skin.SkinFilePath(pageskinfiles::kCheckUnchecked), L"", L"", L"", L"", 1, -1, -1);
        button.SetCheckedImages(skin.SkinFilePath(pageskinfiles::kCheckChecked), L"", L"", L"");
    }
    button.UpdateBgDC(m_pBackgroundDC, rc.left, rc.top);
}

void CKaraokeWnd::CreateButtons() {
    struct {
        CxSkinButton* pButton;
        const CRect* pRect;
        UINT nID;
        LPCWSTR pszCaptionKey;
    } plain[] = {{&m_btnKaraoke, &m_rcKaraoke, kKaraokeId, L"IDS_ON"},
                 {&m_btnReset, &m_rcReset, kResetId, L"IDS_RESET"}};
    const CSkinContext& skin = SkinContextOf(this);
    for (auto& b : plain) {
        b.pButton->Create(skin.GetStringByKey(b.pszCaptionKey), WS_CHILD | WS_VISIBLE, *b.pRect, this, b.nID);
        b.pButton->SetDefaultImages(7);
        b.pButton->SetFontSize(80);
        b.pButton->UpdateBgDC(m_pBackgroundDC, b.pRect->left, b.pRect->top);
    }

    CreateCheckBox(m_btnMicEffect, kMicEffectId, m_rcMicEffect, FALSE);
    for (auto [pButton, pRect, nID] : {std::tuple{&m_btnEchoMode, &m_rcEchoMode, UINT(kEchoModeId)},
                                       std::tuple{&m_btnMagicMode, &m_rcMagicMode, UINT(kMagicModeId)}}) {
        pButton->Create(L"", WS_CHILD | WS_VISIBLE, *pRect, this, nID);
        pButton->SetSkin(L"", skin.SkinFilePath(pageskinfiles::kRadioNormal), L"", L"", L"", L"", 1, -1, -1);
        pButton->SetCheckedImages(skin.SkinFilePath(pageskinfiles::kRadioChecked), L"", L"", L"");
        pButton->UpdateBgDC(m_pBackgroundDC, pRect->left, pRect->top);
    }

    // The first entry is null because button 0 carries a text caption and gets neither icon nor
    // tooltip. The icon table therefore starts with type 1, which is why it is indexed with i - 1.
    static const LPCWSTR kMagicTips[MAGIC_TYPES] = {nullptr, L"IDS_KARAOKE_MAGIC_MONSTER", L"IDS_KARAOKE_MAGIC_CARTOON",
                                                    L"IDS_KARAOKE_MAGIC_MALE", L"IDS_KARAOKE_MAGIC_FEMALE"};
    for (int i = 0; i < MAGIC_TYPES; ++i) {
        CxSkinButton& button = m_btnMagic[i];
        button.Create(i == 0 ? L"Default" : L"", WS_CHILD | WS_VISIBLE, m_rcMagic[i], this, kFirstMagicId + i);
        button.SetDefaultImages(7);
        button.SetFontSize(80);
        if (i > 0) {
            button.SetIcon(skin.SkinFilePath(pageskinfiles::kMagicVoiceIcons[i - 1][0]));
            button.SetIconDown(skin.SkinFilePath(pageskinfiles::kMagicVoiceIcons[i - 1][1]));
            button.SetToolTipText(skin.GetStringByKey(kMagicTips[i]));
        }
        button.UpdateBgDC(m_pBackgroundDC, m_rcMagic[i].left, m_rcMagic[i].top);
    }

    CreateCheckBox(m_btnKeyShift, kKeyShiftId, m_rcKeyShift, TRUE);
    CreateCheckBox(m_btnVocalCancel, kVocalCancelId, m_rcVocalCancel, TRUE);
}

// Needs the rectangles from LayoutControls and the bitmaps from CreateSliders. The slider gets
// plain pointers to the bitmaps, which the page goes on owning, so they have to outlive it. An id
// not listed takes the echo slider's rectangle.
std::unique_ptr<CMySlider> CKaraokeWnd::NewSlider(UINT nID, float fMin, float fMax) {
    CRect rc;
    switch (nID) {
    case kMicGainSliderId:
        rc = m_rcMicSlider;
        break;
    case kKeyShiftSliderId:
        rc = m_rcKeySlider;
        break;
    case kVocalSliderId:
        rc = m_rcVocalSlider;
        break;
    default:
        rc = m_rcEchoSlider;
        break;
    }
    auto pSlider = std::make_unique<CMySlider>();
    pSlider->Create(CMySlider::TYPE_HORIZONTAL, rc, this, nID);
    pSlider->SetSkin(m_pTrack.get(), m_pActiveTrack.get(), m_pThumb.get(),
                     m_pBackgroundDC ? m_pBackgroundDC->GetSafeHdc() : nullptr, rc);
    pSlider->SetThumbDisableImage(m_pThumbDisabled.get());
    pSlider->m_bPercent = FALSE;
    // The third argument is 0 where the range reaches below zero and the minimum otherwise; for
    // the ranges used here, -12 to 12, -4 to 4 and 0 to 100, that is 0 each time.
    pSlider->SetRange(fMin, fMax, fMin < 0 ? 0.0f : fMin);
    return pSlider;
}

void CKaraokeWnd::CreateSliders() {
    const CSkinContext& skin = SkinContextOf(this);
    m_pTrack = LoadSkinBitmap(skin, pageskinfiles::kSliderTrack);
    m_pActiveTrack = LoadSkinBitmap(skin, pageskinfiles::kSliderActiveTrack);
    m_pThumb = LoadSkinBitmap(skin, pageskinfiles::kSliderThumb);
    m_pThumbDisabled = LoadSkinBitmap(skin, pageskinfiles::kSliderThumbDisabled);
    m_pMicGainSlider = NewSlider(kMicGainSliderId, -12.0f, 12.0f);
    m_pKeyShiftSlider = NewSlider(kKeyShiftSliderId, -4.0f, 4.0f);
    // Adds nine snap points one step apart; the 0.5 is half that distance, so neighbouring points
    // meet midway.
    for (int step = -4; step <= 4; ++step)
        m_pKeyShiftSlider->AddSnapPoint(static_cast<float>(step), 0.5f);
    m_pVocalSlider = NewSlider(kVocalSliderId, 0.0f, 100.0f);
}

// Runs after CreateSliders, whose bitmaps the echo slider shares. OnCreate calls it only when the
// row is present, and elsewhere a null slider pointer stands for an absent row.
void CKaraokeWnd::CreateMicEcho() {
    CreateCheckBox(m_btnMicEcho, kMicEchoId, m_rcMicEcho, FALSE);
    m_btnMicEcho.SetToolTipText(SkinContextOf(this).GetStringByKey(L"IDS_KARAOKE_MIC_ECHO"));
    m_pMicEchoSlider = NewSlider(kMicEchoSliderId, -12.0f, 12.0f);
}

void CKaraokeWnd::CreateEdits() {
    const CSkinContext& skin = SkinContextOf(this);
    // DrawLabels uses this font too, so it has to exist before the first ReloadSettings, which
    // draws the labels.
    skin.CreateSkinFont(m_fontPage, skin.m_nFontSize);
    struct {
        CMyEdit* pEdit;
        const CRect* pRect;
        UINT nID;
        int nInputType;
    } edits[] = {{&m_editKeyShift, &m_rcKeyEdit, kKeyShiftEditId, 1}, {&m_editVocal, &m_rcVocalEdit, kVocalEditId, 0}};
    for (auto& e : edits) {
        e.pEdit->Create(WS_CHILD | WS_VISIBLE | ES_CENTER | ES_AUTOHSCROLL, *e.pRect, this, e.nID);
        e.pEdit->ModifyStyleEx(0, WS_EX_CLIENTEDGE, SWP_FRAMECHANGED);
        e.pEdit->SetFont(&m_fontPage);
        e.pEdit->SetInputType(e.nInputType);
        e.pEdit->SetRestoreOnKillFocus(TRUE);
    }
}

// The order matters: the driver's answers decide the form, the form decides the layout, and the
// controls are created from the layout. ReloadSettings comes last because it uses the sliders,
// buttons and edits without checking that they exist.
int CKaraokeWnd::OnCreate(LPCREATESTRUCT lpcs) {
    if (CBaseWnd::OnCreate(lpcs) == -1)
        return -1;
    m_bKaraoke = ReadRecKaraokeEnable() != 0;
    m_bVocalCancel = ReadRecVocalcancelEnable() != 0;
    m_bMicEffectRead = AccessKaraokeSwitch(FALSE, KARAOKE_MIC_EFFECT_ENABLE, &m_nMicEffectEnable);
    const BOOL bVocalFx = CDspFuncSupport::getVocalFxState();
    // The compact form is taken when the driver cannot report the microphone effect or when the
    // vocal effects state is on.
    m_bCompact = !m_bMicEffectRead || bVocalFx;
    m_nCheckSize = 22;
    LayoutControls();
    CreateSliders();
    CreateButtons();
    // The microphone controls are hidden rather than left out, because UpdateControlStates and
    // UpdateSliders work on them in both forms.
    if (m_bCompact) {
        for (CWnd* pWnd : {static_cast<CWnd*>(&m_btnMicEffect), static_cast<CWnd*>(&m_btnEchoMode),
                           static_cast<CWnd*>(&m_btnMagicMode), static_cast<CWnd*>(m_pMicGainSlider.get())})
            pWnd->ShowWindow(SW_HIDE);
        for (CxSkinButton& button : m_btnMagic)
            button.ShowWindow(SW_HIDE);
    }

    int echo = 0;
    if (CDriverInstance2::GetInstance()->GetMicEchoEnable(&echo)) {
        // Echo is not left running without a microphone input. If the driver refuses to switch it
        // off, echo keeps its value and the page shows it as on.
        if (echo && IsInputMissing() && CDriverInstance2::GetInstance()->SetMicEchoEnable(0))
            echo = 0;
        m_nMicEchoEnable = echo;
        m_nMicEchoRemembered = echo;
        m_bMicEchoPresent = m_bCompact && bVocalFx;
        if (m_bMicEchoPresent)
            CreateMicEcho();
    }
    CreateEdits();
    ReloadSettings();
    return 0;
}

void CKaraokeWnd::OnDestroy() {
    // The device keeps the user's choices, whatever the master switch did.
    CDriverInstance2* pDriver = CDriverInstance2::GetInstance();
    int keyShift = 0;
    // Writes only where device and record disagree. After the master switch turned key shift off,
    // the device reads 0 while the record may say 1, and this puts the 1 back. A failed read skips
    // the write.
    if (pDriver->GetKeyShiftEnable(&keyShift) && (keyShift != 0) != (ReadRecKeyshiftEnable() != 0))
        pDriver->SetKeyShiftEnable(ReadRecKeyshiftEnable());
    int vocal = 0;
    if (pDriver->GetVocalCancelEnable(&vocal) && (vocal != 0) != (ReadRecVocalcancelEnable() != 0))
        pDriver->SetVocalCancelEnable(ReadRecVocalcancelEnable());
    CBaseWnd::OnDestroy();
    m_fontPage.DeleteObject();
    // The sliders go while the bitmaps they point to are still alive; those are members and last
    // until the page object is destroyed.
    for (std::unique_ptr<CMySlider>* ppSlider :
         {&m_pVocalSlider, &m_pKeyShiftSlider, &m_pMicGainSlider, &m_pMicEchoSlider}) {
        if (*ppSlider != nullptr) {
            (*ppSlider)->DestroyWindow();
            ppSlider->reset();
        }
    }
    if (::GetCapture() == GetSafeHwnd())
        ::ReleaseCapture();
}

// ---------------------------------------------------------------- input

BOOL CKaraokeWnd::IsInputMissing() const {
    return !IsMicRecordSelected();
}

// Returns FALSE only when the user declines the notice, and the callers then leave the device
// alone. TRUE does not report whether a microphone was really selected. Before Vista the input is
// changed only if the caller asks for it: the echo switch does, the microphone effect switch does
// not.
BOOL CKaraokeWnd::PrepareMicInput(BOOL bSelectBeforeVista) {
    if (!IsInputMissing())
        return TRUE;
    if (GetShowMicNotice()) {
        CNoticeDlg notice(2, this);
        if (notice.DoModal() != IDOK)
            return FALSE;
    }
    if (IsOSVistaOrLater()) {
        CVistaKaraoakeFunc::GetInstance()->SetMicAsDefault();
    } else if (bSelectBeforeVista) {
        BOOL bIsMic = FALSE;
        CMixerSupport::GetInstance()->SelectMicRecord(TRUE, &bIsMic);
    }
    return TRUE;
}

// Turns echo off once the microphone input has gone. With echo off in the device and nothing
// remembered there is nothing to do. Otherwise the remembered state is cleared as well, or the
// next switching on of the master would bring echo back without an input.
void CKaraokeWnd::CheckMicEchoInput() {
    if (!IsInputMissing())
        return;
    int echo = 0;
    if (!CDriverInstance2::GetInstance()->GetMicEchoEnable(&echo))
        return;
    if (echo)
        CDriverInstance2::GetInstance()->SetMicEchoEnable(0);
    else if (!m_nMicEchoRemembered)
        return;
    m_nMicEchoEnable = 0;
    m_nMicEchoRemembered = 0;
    UpdateMicEchoRow();
}

int CKaraokeWnd::OnCallbackNotify(int code, int p1, int p2, int p3, int p4) {
    // Notifications can come while the page has no window, hence the handle test. The base class
    // gets the notification in either case.
    if (m_bMicEchoPresent && GetSafeHwnd())
        CheckMicEchoInput();
    return CBaseWnd::OnCallbackNotify(code, p1, p2, p3, p4);
}

void CKaraokeWnd::OnMixerChanged() {
    // From Vista on the mixer is not the trigger; there the check hangs on OnCallbackNotify.
    if (m_bMicEchoPresent && !IsOSVistaOrLater() && GetSafeHwnd())
        CheckMicEchoInput();
}

// ---------------------------------------------------------------- refresh

void CKaraokeWnd::ReloadSettings() {
    // Brings the whole page up to date. The switches that need a microphone are turned off first,
    // so the reads below already see the result. Master, key shift and vocal cancel come from the
    // record, because the device's own switches are off while the master is off; levels, modes and
    // the microphone switches come from the driver.
    CDriverInstance2* pDriver = CDriverInstance2::GetInstance();
    if (IsInputMissing()) {
        int effect = 0;
        if (pDriver->GetMicEffectEnable(&effect) && effect)
            pDriver->SetMicEffectEnable(0);
        if (m_bMicEchoPresent && m_nMicEchoEnable && pDriver->SetMicEchoEnable(0))
            m_nMicEchoEnable = 0;
        // Without an input a remembered echo is dropped too, unless the driver refused to turn
        // echo off.
        m_nMicEchoRemembered = m_nMicEchoEnable;
    }
    m_bKaraoke = ReadRecKaraokeEnable() != 0;
    m_bKeyShift = ReadRecKeyshiftEnable() != 0;
    m_bVocalCancel = ReadRecVocalcancelEnable() != 0;

    m_bMicEffectRead = AccessKaraokeSwitch(FALSE, KARAOKE_MIC_EFFECT_ENABLE, &m_nMicEffectEnable);
    if (m_bMicEffectRead)
        m_nMicEffectRemembered = m_nMicEffectEnable;
    AccessKaraokeLevel(FALSE, KARAOKE_KEYSHIFT_LEVEL, &m_nKeyShiftLevel);
    AccessKaraokeLevel(FALSE, KARAOKE_VOCALCANCEL_LEVEL, &m_nVocalLevel);
    AccessKaraokeLevel(FALSE, KARAOKE_MIC_EFFECT_GAIN, &m_nMicGain);
    pDriver->GetMagicVoiceType(&m_nMagicType);
    // -1 matches neither mode, so both radio buttons stay unchecked, and the gain slider and the
    // voice buttons stay off.
    if (!pDriver->GetMicEchoLevel(&m_nMode))
        m_nMode = -1;
    if (m_bMicEchoPresent) {
        pDriver->GetMicEchoEnable(&m_nMicEchoEnable);
        pDriver->GetMicEchoGain(&m_nMicEchoGain);
    }
    UpdateControlStates();
    UpdateSliders();
    UpdateEdits();
    RedrawLabels();
}

void CKaraokeWnd::UpdateControlStates() {
    // K is the master switch and E the microphone effect. With both on and mode 1, the magic radio
    // is checked and the voice buttons are enabled; with mode 0 the echo radio is checked and the
    // voice buttons are disabled. Check boxes keep showing the user's choice while the master is
    // off and are just disabled.
    const BOOL K = m_bKaraoke;
    const BOOL E = m_nMicEffectEnable != 0;
    m_btnKaraoke.SetCheck(K ? BST_CHECKED : BST_UNCHECKED);
    m_btnReset.EnableWindow(K);
    m_btnMicEffect.EnableWindow(K);
    m_btnMicEffect.SetCheck(E || m_nMicEffectRemembered ? BST_CHECKED : BST_UNCHECKED);
    m_btnEchoMode.EnableWindow(K && E);
    m_btnMagicMode.EnableWindow(K && E);
    m_btnEchoMode.SetCheck(K && E && m_nMode == 0 ? BST_CHECKED : BST_UNCHECKED);
    m_btnMagicMode.SetCheck(K && E && m_nMode == 1 ? BST_CHECKED : BST_UNCHECKED);
    for (int i = 0; i < MAGIC_TYPES; ++i) {
        m_btnMagic[i].EnableWindow(K && E && m_nMode == 1);
        m_btnMagic[i].SetCheck(i == m_nMagicType ? BST_CHECKED : BST_UNCHECKED);
    }
    m_btnKeyShift.EnableWindow(K);
    m_btnKeyShift.SetCheck(m_bKeyShift ? BST_CHECKED : BST_UNCHECKED);
    m_btnVocalCancel.EnableWindow(K);
    m_btnVocalCancel.SetCheck(m_bVocalCancel ? BST_CHECKED : BST_UNCHECKED);
    if (m_bMicEchoPresent) {
        m_btnMicEcho.EnableWindow(K);
        // The remembered state counts here, so the box stays checked while the master switch holds
        // echo off.
        m_btnMicEcho.SetCheck(m_nMicEchoEnable || m_nMicEchoRemembered ? BST_CHECKED : BST_UNCHECKED);
    }
    m_editVocal.EnableWindow(IsVocalRowOn());
    m_editKeyShift.EnableWindow(IsKeyShiftRowOn());
}

void CKaraokeWnd::UpdateSliders() {
    // The gain belongs to mode 0; in mode 1 the slider still shows its value but is inactive.
    m_pMicGainSlider->SetActive(m_bKaraoke && m_nMicEffectEnable && m_nMode == 0);
    m_pMicGainSlider->SetPos(static_cast<float>(m_nMicGain));
    m_pVocalSlider->SetActive(IsVocalRowOn());
    m_pVocalSlider->SetPos(static_cast<float>(m_nVocalLevel));
    m_pKeyShiftSlider->SetActive(IsKeyShiftRowOn());
    m_pKeyShiftSlider->SetPos(static_cast<float>(m_nKeyShiftLevel));
    if (m_pMicEchoSlider != nullptr) {
        m_pMicEchoSlider->SetActive(IsMicEchoRowOn());
        m_pMicEchoSlider->SetPos(static_cast<float>(m_nMicEchoGain));
    }
}

void CKaraokeWnd::UpdateEdits() {
    m_editVocal.SetText(Number(m_nVocalLevel));
    m_editKeyShift.SetText(FormatKeyShift(m_nKeyShiftLevel));
}

// Refreshes the echo row from the members without asking the driver. It leaves the enabled state
// of the check box alone, since that depends on the master switch and is set in
// UpdateControlStates.
void CKaraokeWnd::UpdateMicEchoRow() {
    if (!m_bMicEchoPresent)
        return;
    m_btnMicEcho.SetCheck(m_nMicEchoEnable || m_nMicEchoRemembered ? BST_CHECKED : BST_UNCHECKED);
    m_pMicEchoSlider->SetActive(IsMicEchoRowOn());
    m_pMicEchoSlider->SetPos(static_cast<float>(m_nMicEchoGain));
    RedrawLabels();
}

// ---------------------------------------------------------------- commands

BOOL CKaraokeWnd::OnCommand(WPARAM wParam, LPARAM lParam) {
    const UINT id = LOWORD(wParam);
    if (HIWORD(wParam) == BN_CLICKED) {
        switch (id) {
        case kKaraokeId:
            OnKaraokeSwitch();
            return TRUE;
        case kResetId:
            OnReset();
            return TRUE;
        case kMicEffectId:
            OnMicEffectSwitch();
            return TRUE;
        case kEchoModeId:
            OnMode(0);
            return TRUE;
        case kMagicModeId:
            OnMode(1);
            return TRUE;
        case kKeyShiftId:
            OnKeyShiftSwitch();
            return TRUE;
        case kVocalCancelId:
            OnVocalCancelSwitch();
            return TRUE;
        case kMicEchoId:
            OnMicEchoSwitch();
            return TRUE;
        default:
            // The voice buttons have consecutive ids from kFirstMagicId in the order of the types,
            // so kFirstMagicId + 3 selects type 3.
            if (id >= kFirstMagicId && id < kFirstMagicId + MAGIC_TYPES) {
                OnMagicVoiceType(static_cast<int>(id - kFirstMagicId));
                return TRUE;
            }
        }
    }
    return CBaseWnd::OnCommand(wParam, lParam);
}

// Records the new master state first, because ReloadSettings at the end takes m_bKaraoke from the
// record. Suppose key shift is recorded as 1 and vocal cancel as 0: switching off clears key shift
// in the device but not in the record, and switching on sends key shift 1 again and nothing for
// vocal cancel, which already agrees.
void CKaraokeWnd::OnKaraokeSwitch() {
    const BOOL bOn = !m_bKaraoke;
    WriteRecKaraokeEnable(bOn);
    CDriverInstance2* pDriver = CDriverInstance2::GetInstance();
    int keyShift = 0;
    int vocal = 0;
    const BOOL bKeyRead = AccessKaraokeSwitch(FALSE, KARAOKE_KEYSHIFT_ENABLE, &keyShift);
    const BOOL bVocalRead = AccessKaraokeSwitch(FALSE, KARAOKE_VOCALCANCEL_ENABLE, &vocal);
    if (!bOn) {
        // Off in the device; the user's choices stay in the settings.
        int off = 0;
        if (bKeyRead && keyShift)
            AccessKaraokeSwitch(TRUE, KARAOKE_KEYSHIFT_ENABLE, &off);
        if (bVocalRead && vocal)
            AccessKaraokeSwitch(TRUE, KARAOKE_VOCALCANCEL_ENABLE, &off);
        if (m_bMicEchoPresent) {
            // Echo has no recorded setting here, so its state is kept in this member for the next
            // switching on.
            m_nMicEchoRemembered = m_nMicEchoEnable;
            if (pDriver->SetMicEchoEnable(0))
                m_nMicEchoEnable = 0;
        }
    } else {
        int wanted = ReadRecKeyshiftEnable();
        if (bKeyRead && (keyShift != 0) != (wanted != 0))
            AccessKaraokeSwitch(TRUE, KARAOKE_KEYSHIFT_ENABLE, &wanted);
        wanted = ReadRecVocalcancelEnable();
        if (bVocalRead && (vocal != 0) != (wanted != 0))
            AccessKaraokeSwitch(TRUE, KARAOKE_VOCALCANCEL_ENABLE, &wanted);
        if (m_bMicEchoPresent && m_nMicEchoRemembered && pDriver->SetMicEchoEnable(1))
            m_nMicEchoEnable = 1;
    }
    ReloadSettings();
}

// Tries the driver first and records the value only if it was taken, so a refused change leaves
// both the member and the record as they were, and the button goes back to the old state. The
// record must be written before ReloadSettings, which reads the switch back from it and would
// otherwise undo the change on the page.
void CKaraokeWnd::ToggleRecordedSwitch(int nKind, BOOL* pbSwitch, CxSkinButton& button, void (*write)(int)) {
    int value = !*pbSwitch;
    if (!AccessKaraokeSwitch(TRUE, nKind, &value)) {
        LXLOG(L"[CKaraokeWnd::ToggleRecordedSwitch] the device refused %d for kind %d\n", value, nKind);
        button.SetCheck(*pbSwitch ? BST_CHECKED : BST_UNCHECKED);
        return;
    }
    *pbSwitch = value;
    write(value);
    ReloadSettings();
}

void CKaraokeWnd::OnKeyShiftSwitch() {
    ToggleRecordedSwitch(KARAOKE_KEYSHIFT_ENABLE, &m_bKeyShift, m_btnKeyShift, WriteRecKeyshiftEnable);
}

void CKaraokeWnd::OnVocalCancelSwitch() {
    ToggleRecordedSwitch(KARAOKE_VOCALCANCEL_ENABLE, &m_bVocalCancel, m_btnVocalCancel, WriteRecVocalcancelEnable);
}

void CKaraokeWnd::OnMicEffectSwitch() {
    int value = !m_nMicEffectEnable;
    // Only switching on needs an input. If the user declines, the refresh sets the check box back
    // to the state that still holds.
    if (value && !PrepareMicInput(FALSE)) {
        UpdateControlStates();
        return;
    }
    if (AccessKaraokeSwitch(TRUE, KARAOKE_MIC_EFFECT_ENABLE, &value)) {
        m_nMicEffectEnable = value;
        m_nMicEffectRemembered = value;
        // If the input is still missing at this point, ReloadSettings turns the effect off again.
        ReloadSettings();
    } else {
        UpdateControlStates();
    }
}

void CKaraokeWnd::OnMicEchoSwitch() {
    const int value = !m_nMicEchoEnable;
    // Cleared before anything can fail, so after a refusal the check box follows m_nMicEchoEnable
    // alone: unchecked if echo could not be switched on, still checked if it could not be switched
    // off.
    m_nMicEchoRemembered = 0;
    if (value && !PrepareMicInput(TRUE)) {
        UpdateMicEchoRow();
        return;
    }
    if (CDriverInstance2::GetInstance()->SetMicEchoEnable(value)) {
        m_nMicEchoEnable = value;
        m_nMicEchoRemembered = value;
    }
    UpdateMicEchoRow();
}

// Mode 0 is echo and 1 is magic voice; the driver holds the choice as the echo level. On a refusal
// the refresh returns the radio buttons to the mode that is still in force.
void CKaraokeWnd::OnMode(int nMode) {
    if (CDriverInstance2::GetInstance()->SetMicEchoLevel(nMode)) {
        m_nMode = nMode;
        UpdateControlStates();
        UpdateSliders();
        RedrawLabels();
    } else {
        UpdateControlStates();
    }
}

void CKaraokeWnd::OnMagicVoiceType(int nType) {
    // A click on the type already chosen sends nothing, but the refresh is still needed to keep
    // that button checked.
    if (!m_bKaraoke || m_nMode != 1 || nType == m_nMagicType) {
        UpdateControlStates();
        return;
    }
    if (CDriverInstance2::GetInstance()->SetMagicVoiceType(nType)) {
        m_btnMagic[m_nMagicType].SetCheck(BST_UNCHECKED);
        m_btnMagic[nType].SetCheck(BST_CHECKED);
        m_nMagicType = nType;
    } else {
        UpdateControlStates();
    }
}

// Puts both gains and the key shift to 0, vocal cancel to 50, the middle of its range, and the
// voice to type 0. The switches and the mode stay as they are, and with the master off nothing
// happens.
void CKaraokeWnd::OnReset() {
    if (!m_bKaraoke)
        return;
    int gain = 0;
    AccessKaraokeLevel(TRUE, KARAOKE_MIC_EFFECT_GAIN, &gain);
    m_nMicGain = 0;
    int key = 0;
    AccessKaraokeLevel(TRUE, KARAOKE_KEYSHIFT_LEVEL, &key);
    m_nKeyShiftLevel = 0;
    int vocal = 50;
    AccessKaraokeLevel(TRUE, KARAOKE_VOCALCANCEL_LEVEL, &vocal);
    m_nVocalLevel = 50;
    m_btnMagic[m_nMagicType].SetCheck(BST_UNCHECKED);
    if (CDriverInstance2::GetInstance()->SetMagicVoiceType(0)) {
        m_nMagicType = 0;
        m_btnMagic[0].SetCheck(BST_CHECKED);
    }
    if (m_bMicEchoPresent && CDriverInstance2::GetInstance()->SetMicEchoGain(0))
        m_nMicEchoGain = 0;
    UpdateSliders();
    UpdateMicEchoRow();
    UpdateEdits();
    RedrawLabels();
}

// ---------------------------------------------------------------- sliders and edits

LRESULT CKaraokeWnd::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    // Both messages carry the sending control's pointer in wParam. A slider message still goes on
    // to the base class, while an edit commit stops here with 0 when OnEditCommit refused the
    // text.
    if (message == WM_SLIDER_CHANGED) {
        OnSliderChanged(reinterpret_cast<CMySlider*>(wParam));
    } else if (message == WM_EDIT_COMMIT) {
        if (OnEditCommit(reinterpret_cast<CMyEdit*>(wParam)))
            return 0;
    }
    return CBaseWnd::WindowProc(message, wParam, lParam);
}

// Sends the new position to the driver, which takes whole numbers. A handled change returns from
// its branch; a refused one falls through to SetPos, which moves the thumb back to the last
// accepted value.
void CKaraokeWnd::OnSliderChanged(CMySlider* pSlider) {
    if (pSlider == nullptr)
        return;
    const float position = pSlider->m_fValue;
    // Key shift is rounded to the nearest step, so 2.6 becomes 3 and -2.6 becomes -3. The others
    // drop the fraction towards zero: 49.9 gives 49 and -3.7 gives -3.
    int value =
        pSlider == m_pKeyShiftSlider.get() ? static_cast<int>(std::lround(position)) : static_cast<int>(position);
    if (pSlider == m_pMicGainSlider.get()) {
        if (AccessKaraokeLevel(TRUE, KARAOKE_MIC_EFFECT_GAIN, &value)) {
            m_nMicGain = value;
            RedrawLabels();
            return;
        }
        pSlider->SetPos(static_cast<float>(m_nMicGain));
    } else if (pSlider == m_pVocalSlider.get()) {
        if (AccessKaraokeLevel(TRUE, KARAOKE_VOCALCANCEL_LEVEL, &value)) {
            m_nVocalLevel = value;
            m_editVocal.SetText(Number(value));
            return;
        }
        pSlider->SetPos(static_cast<float>(m_nVocalLevel));
    } else if (pSlider == m_pKeyShiftSlider.get()) {
        if (AccessKaraokeLevel(TRUE, KARAOKE_KEYSHIFT_LEVEL, &value)) {
            m_nKeyShiftLevel = value;
            m_editKeyShift.SetText(FormatKeyShift(value));
            return;
        }
        pSlider->SetPos(static_cast<float>(m_nKeyShiftLevel));
    } else if (pSlider == m_pMicEchoSlider.get()) {
        if (CDriverInstance2::GetInstance()->SetMicEchoGain(value)) {
            m_nMicEchoGain = value;
            RedrawLabels();
            return;
        }
        LXLOG(L"[CKaraokeWnd::OnSliderChanged] the device refused echo gain %d\n", value);
        pSlider->SetPos(static_cast<float>(m_nMicEchoGain));
    }
}

// The limits named here have to match those in ParseLevel: 0 to 100 for vocal cancel, -4 to 4 for
// key shift.
void CKaraokeWnd::ShowRangeNotice(UINT nEditId) {
    const BOOL bVocal = nEditId == kVocalEditId;
    const CSkinContext& skin = SkinContextOf(this);
    const CString caption =
        skin.GetStringByKey(bVocal ? L"IDS_KARAOKE_VOCAL_CANCELLATION" : L"IDS_KARAOKE_KEY_SHIFTING");
    const CString text = FormatNoticeText(skin.GetStringByKey(L"IDS_TIVEO_MESSAGE_PARAM_RANGE_NOTICE"),
                                          {bVocal ? L"0" : L"-4", bVocal ? L"100" : L"4"});
    ShowTiveoMessage(this, caption, text, 0);
}

// Returns TRUE only for text that was refused; an edit of another owner and a valid number both
// give FALSE, and the message goes on to the base class.
BOOL CKaraokeWnd::OnEditCommit(CMyEdit* pEdit) {
    if (pEdit != &m_editVocal && pEdit != &m_editKeyShift)
        return FALSE;
    const BOOL bVocal = pEdit == &m_editVocal;
    const UINT nID = bVocal ? kVocalEditId : kKeyShiftEditId;
    CString text;
    pEdit->GetWindowText(text);
    int value = 0;
    if (!ParseLevel(nID, text, &value)) {
        // The old value is put back before the notice opens, so the bad text is not left standing
        // behind it.
        UpdateEdits();
        ShowRangeNotice(nID);
        return TRUE;
    }
    const int kind = bVocal ? KARAOKE_VOCALCANCEL_LEVEL : KARAOKE_KEYSHIFT_LEVEL;
    if (AccessKaraokeLevel(TRUE, kind, &value)) {
        (bVocal ? m_nVocalLevel : m_nKeyShiftLevel) = value;
        (bVocal ? m_pVocalSlider : m_pKeyShiftSlider)->SetPos(static_cast<float>(value));
    }
    // Also runs when the driver refused, and then restores the old number because the member was
    // not changed. After a success it adds the marks, so a typed "3" becomes "+3 #" in the key
    // shift edit.
    UpdateEdits();
    return FALSE;
}

// ---------------------------------------------------------------- drawing

void CKaraokeWnd::OnPaint() {
    CPaintDC dc(this);
    CRect rc;
    GetClientRect(&rc);
    if (m_pBackgroundDC != nullptr)
        dc.BitBlt(0, 0, rc.Width(), rc.Height(), m_pBackgroundDC, 0, 0, SRCCOPY);
    // The whole background has just been copied, so the labels need not restore theirs.
    DrawLabels(&dc, FALSE);
}

void CKaraokeWnd::RedrawLabels() {
    // ReloadSettings and others may come here without a window, and then there is nothing to draw
    // on.
    if (GetSafeHwnd() == nullptr)
        return;
    CClientDC dc(this);
    // Outside WM_PAINT the old text is still on the screen. The labels are drawn transparently, so
    // without restoring the background new text would land on top of the old.
    DrawLabels(&dc, TRUE);
}

void CKaraokeWnd::DrawLabel(CDC* pDC, const CString& text, const CRect& rc, UINT format, BOOL bActive, BOOL bRestore) {
    // The background DC uses the page's own coordinates, so the same corner serves as source and
    // target.
    if (bRestore && m_pBackgroundDC != nullptr)
        pDC->BitBlt(rc.left, rc.top, rc.Width(), rc.Height(), m_pBackgroundDC, rc.left, rc.top, SRCCOPY);
    const CSkinContext& skin = SkinContextOf(this);
    pDC->SetTextColor(bActive ? skin.m_crTextActive : skin.m_crTextDisable);
    CRect box = rc;
    pDC->DrawText(text, &box, format);
}

// nTextDrop moves the text down inside the box without moving the box itself. An inactive value is
// drawn black, unlike the labels, which take the skin's disabled colour.
void CKaraokeWnd::DrawGainBox(CDC* pDC, const CRect& rc, int nValue, BOOL bActive, BOOL bRestore, int nTextDrop) {
    if (bRestore && m_pBackgroundDC != nullptr)
        pDC->BitBlt(rc.left, rc.top, rc.Width(), rc.Height(), m_pBackgroundDC, rc.left, rc.top, SRCCOPY);
    pDC->FillSolidRect(rc, kGainBoxColour);
    pDC->SetBkMode(TRANSPARENT);
    pDC->SetTextColor(bActive ? SkinContextOf(this).m_crTextActive : RGB(0, 0, 0));
    CRect box = rc;
    box.OffsetRect(0, nTextDrop);
    pDC->DrawText(Number(nValue), &box, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
}

// Draws the labels and gain boxes for the current form, with colours that follow whether their row
// is on. The caller's font is selected back at the end so that m_fontPage is not left selected in
// the device context.
void CKaraokeWnd::DrawLabels(CDC* pDC, BOOL bRestore) {
    CFont* pOldFont = pDC->SelectObject(&m_fontPage);
    pDC->SetBkMode(TRANSPARENT);
    // The two names tell the side of the slider, not the alignment: text left of a slider is
    // right-aligned so that it ends near the track, and text on the right starts near it.
    const UINT left = DT_RIGHT | DT_WORDBREAK;
    const UINT right = DT_LEFT | DT_WORDBREAK;
    const CSkinContext& skin = SkinContextOf(this);
    const CString low = skin.GetStringByKey(L"IDS_KARAOKE_LOW");
    const CString high = skin.GetStringByKey(L"IDS_KARAOKE_HIGH");
    // Beside a check box or radio: 20 px right, 2 px down, 90 px wide.
    auto beside = [](const CRect& control) {
        // For the echo check box at (10, 120, 28, 138) this gives (30, 122, 120, 140).
        return CRect(control.left + 20, control.top + 2, control.left + 110, control.bottom + 2);
    };
    const UINT besideFormat = DT_LEFT | DT_VCENTER | DT_SINGLELINE;

    if (!m_bCompact) {
        const BOOL bMic = IsMicEffectRowOn();
        DrawLabel(pDC, skin.GetStringByKey(L"IDS_KARAOKE_MIC_ECHO"), beside(m_rcEchoMode), besideFormat, bMic,
                  bRestore);
        DrawLabel(pDC, skin.GetStringByKey(L"IDS_KARAOKE_MAGIC_VOICE"), beside(m_rcMagicMode), besideFormat, bMic,
                  bRestore);
        DrawLabel(pDC, low, m_rcMicLow, left, bMic, bRestore);
        DrawLabel(pDC, high, m_rcMicHigh, right, bMic, bRestore);
        // The box is 20 high, so the number is drawn 4 pixels below the middle.
        DrawGainBox(pDC, m_rcMicBox, m_nMicGain, bMic, bRestore, m_rcMicBox.Height() / 5);
    }

    const BOOL bKey = IsKeyShiftRowOn();
    CRect keyLabel(m_rcKeyShift.right + 2, m_rcKeyShift.top + 3, m_rcKeyShift.right + 117, m_rcKeyShift.top + 33);
    DrawLabel(pDC, skin.GetStringByKey(L"IDS_KARAOKE_KEY_SHIFTING"), keyLabel, DT_LEFT | DT_SINGLELINE, bKey, bRestore);
    DrawLabel(pDC, low, m_rcKeyLow, left, bKey, bRestore);
    DrawLabel(pDC, high, m_rcKeyHigh, right, bKey, bRestore);

    const BOOL bVocal = IsVocalRowOn();
    // The label starts 2 pixels right of the check box and is 115 wide and 30 high. Unlike the key
    // shift label it may wrap onto a second line.
    CRect vocalLabel(m_rcVocalCancel.right + 2, m_rcVocalCancel.top + 3, m_rcVocalCancel.right + 117,
                     m_rcVocalCancel.top + 33);
    DrawLabel(pDC, skin.GetStringByKey(L"IDS_KARAOKE_VOCAL_CANCELLATION"), vocalLabel, DT_LEFT | DT_WORDBREAK, bVocal,
              bRestore);
    DrawLabel(pDC, skin.GetStringByKey(L"IDS_KARAOKE_VOICE"), m_rcVocalLow, left, bVocal, bRestore);
    DrawLabel(pDC, skin.GetStringByKey(L"IDS_KARAOKE_NOVOICE"), m_rcVocalHigh, right, bVocal, bRestore);

    // The echo rectangles are laid out in both forms, so this flag alone keeps the row from being
    // drawn where its controls were not created.
    if (m_bMicEchoPresent) {
        const BOOL bEcho = IsMicEchoRowOn();
        DrawLabel(pDC, skin.GetStringByKey(L"IDS_KARAOKE_MIC_ECHO"), beside(m_rcMicEcho), besideFormat, bEcho,
                  bRestore);
        DrawLabel(pDC, low, m_rcEchoLow, left, bEcho, bRestore);
        DrawLabel(pDC, high, m_rcEchoHigh, right, bEcho, bRestore);
        DrawGainBox(pDC, m_rcEchoBox, m_nMicEchoGain, bEcho, bRestore);
    }
    pDC->SelectObject(pOldFont);
}
