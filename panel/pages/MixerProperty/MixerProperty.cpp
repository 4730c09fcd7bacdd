/*
 * Shows the switches of one source in a dialog and writes each as soon as it is clicked.
 * CMixerProperty does this for a line of the winmm mixer, CMixerPropertyVistaUnit for the units of
 * a vdeck endpoint. Both fill a fixed set of slots in OnInitDialog, give the shown ones a row with
 * a check button, and read the checks back when a change is reported. A slot is numbered like its
 * control or unit, a row only by what is shown. The mixer name and line, or the endpoint, must be
 * set before the dialog initialises.
 */
#include "MixerProperty.h"

#include "DrawHelpers.h"
#include "KestroAudioCenter.h"
#include "LxLog.h"
#include "MixerSupport.h"
#include "PageSkinFiles.h"
#include "SkinButton.h"
#include "VDeckFunc.h"

#include <win/mixer.h>

#include <algorithm>
#include <cstring>
#include <vector>

using namespace mixerproperty;

namespace {

// The count, name, read and write calls have to pass the same kind, because the unit indexes come
// from the count obtained for it.
const int kVistaUnitKind = 1;
const RECT kTitleRect = {25, 12, 275, 32};

CString Wide(const char* text) {
    return AnsiToCString(text);
}

// The controls are queried through the ANSI call but used as wide structures. The two differ in
// size, so cbStruct must be that of the wide one. Bounds and Metrics hold no text and can be
// copied byte for byte. lstrcpynW counts the terminator, so a name fills at most 15 or 63
// characters.
MIXERCONTROLW ToWide(const MIXERCONTROLA& a) {
    MIXERCONTROLW w{};
    w.cbStruct = sizeof(MIXERCONTROLW);
    w.dwControlID = a.dwControlID;
    w.dwControlType = a.dwControlType;
    w.fdwControl = a.fdwControl;
    w.cMultipleItems = a.cMultipleItems;
    lstrcpynW(w.szShortName, Wide(a.szShortName), MIXER_SHORT_NAME_CHARS);
    lstrcpynW(w.szName, Wide(a.szName), MIXER_LONG_NAME_CHARS);
    static_assert(sizeof w.Bounds == sizeof a.Bounds && sizeof w.Metrics == sizeof a.Metrics);
    std::memcpy(&w.Bounds, &a.Bounds, sizeof w.Bounds);
    std::memcpy(&w.Metrics, &a.Metrics, sizeof w.Metrics);
    return w;
}

// Every control of the line, in the mixer's order; empty when they cannot
// be read.
std::vector<MIXERCONTROLW> GetLineControls(HMIXER hmx, const MIXERLINEW& line) {
    // A line without controls gives an empty vector and returns before the mixer is asked, as
    // there would be no buffer to pass.
    std::vector<MIXERCONTROLA> all(line.cControls);
    std::vector<MIXERCONTROLW> controls;
    if (all.empty())
        return controls;
    MIXERLINECONTROLSA request{};
    request.cbStruct = sizeof request;
    request.dwLineID = line.dwLineID;
    // With MIXER_GETLINECONTROLSF_ALL this has to be the line's own control count, and the array
    // must hold that many. Pass a line that has just been queried, not one kept from earlier.
    request.cControls = line.cControls;
    request.cbmxctrl = sizeof(MIXERCONTROLA);
    request.pamxctrl = all.data();
    if (win::mixerGetLineControlsA(reinterpret_cast<HMIXEROBJ>(hmx), &request,
                                   MIXER_GETLINECONTROLSF_ALL | MIXER_OBJECTF_HMIXER) != MMSYSERR_NOERROR)
        return controls;
    for (const MIXERCONTROLA& control : all)
        controls.push_back(ToWide(control));
    return controls;
}

// One uniform value of the control (one channel, 4 bytes).
BOOL AccessUniformValue(HMIXER hmx, DWORD dwControlId, BOOL bSet, int* pnValue) {
    // *pnValue is read when bSet is TRUE and written otherwise. A failed read leaves it untouched,
    // which is why callers preset it to 0.
    MIXERCONTROLDETAILS_UNSIGNED value{static_cast<DWORD>(bSet ? *pnValue : 0)};
    MIXERCONTROLDETAILS details{};
    details.cbStruct = sizeof details;
    details.dwControlID = dwControlId;
    // One channel tells the mixer to treat the control as uniform, so a write sets all its
    // channels alike. cMultipleItems stays 0 from the initialiser, as it must for a control
    // without multiple items.
    details.cChannels = 1;
    details.cbDetails = sizeof value;
    details.paDetails = &value;
    const HMIXEROBJ object = reinterpret_cast<HMIXEROBJ>(hmx);
    const MMRESULT result =
        bSet ? win::mixerSetControlDetails(object, &details, MIXER_SETCONTROLDETAILSF_VALUE | MIXER_OBJECTF_HMIXER)
             : win::mixerGetControlDetailsA(object, &details, MIXER_GETCONTROLDETAILSF_VALUE | MIXER_OBJECTF_HMIXER);
    if (result != MMSYSERR_NOERROR)
        return FALSE;
    if (!bSet)
        *pnValue = static_cast<int>(value.dwValue);
    return TRUE;
}

// The row label of a switch: the text of its label key when the name is a
// known one, else the name itself.
CString SwitchLabel(const CSkinContext& skin, const CString& name) {
    const CString key = GetSwitchLabelKey(name);
    return key.IsEmpty() ? name : skin.GetStringByKey(key);
}

// A check button of a row over the dialog's background, with the check
// images of the skin; bDisabledFace: the checked-and-disabled face too.
std::unique_ptr<CxSkinButton> NewCheckButton(CWnd* pParent, CDC* pBackground, const RECT& rc, UINT nID, DWORD dwStyle,
                                             BOOL bDisabledFace) {
    const CSkinContext& skin = SkinContextOf(pParent);
    auto pButton = std::make_unique<CxSkinButton>();
    pButton->Create(L"", dwStyle, rc, pParent, nID);
    pButton->SetSkin(L"", skin.SkinFilePath(pageskinfiles::kCheckUnchecked), L"",
                     skin.SkinFilePath(pageskinfiles::kCheckOver), L"", L"", 1, -1, -1);
    pButton->SetCheckedImages(skin.SkinFilePath(pageskinfiles::kCheckChecked), L"",
                              skin.SkinFilePath(pageskinfiles::kCheckCheckedOver),
                              bDisabledFace ? skin.SkinFilePath(pageskinfiles::kCheckCheckedDisabled) : CString());
    // The button's position goes along with the dialog's background, so that the part behind this
    // button can be used; a button that is moved would need the call again.
    pButton->UpdateBgDC(pBackground, rc.left, rc.top);
    return pButton;
}

// The window goes first, through the button's own WM_DESTROY: the object's
// destructor would only detach it and destroy the bare handle.
void FreeButton(std::unique_ptr<CxSkinButton>& pButton) {
    // Once freed, the pointer is null and a second call does nothing. OnDestroy and the destructor
    // can therefore both run this over the same slots.
    if (pButton == nullptr)
        return;
    if (pButton->GetSafeHwnd())
        pButton->DestroyWindow();
    pButton.reset();
}

// The title and each shown row's label, lit when its switch is on.
void PaintTitleAndLabels(const CSkinContext& skin, CDC* pDC, CFont* pFont, const CString* labels, const RECT* rects,
                         CxSkinButton* const* buttons, int count) {
    CFont* pOld = pDC->SelectObject(pFont);
    pDC->SetBkMode(TRANSPARENT);
    pDC->SetTextColor(skin.m_crTextActive);
    // DrawText takes a writable RECT, so the constant is copied.
    RECT title = kTitleRect;
    pDC->DrawText(skin.GetStringByKey(L"IDS_MIXER_RECORD_ADVANCE"), &title, DT_LEFT | DT_VCENTER | DT_SINGLELINE);
    for (int i = 0; i < count; ++i) {
        // Null stands for a slot without a row; both OnPaint methods pass it for controls or units
        // that are not shown.
        if (buttons[i] == nullptr)
            continue;
        // The colour is taken from the button at paint time. Code that changes a check must also
        // invalidate the label's rectangle, or the text keeps its old colour until the next
        // repaint.
        pDC->SetTextColor(buttons[i]->GetCheck() ? skin.m_crTextActive : skin.m_crTextDisable);
        RECT rc = rects[i];
        pDC->DrawText(labels[i], &rc, DT_LEFT | DT_VCENTER | DT_SINGLELINE | DT_END_ELLIPSIS);
    }
    // The font must not stay selected: the DC is about to be released, and OnDestroy could not
    // delete a font that a DC still holds.
    pDC->SelectObject(pOld);
}

// Static controls show the skin under them.
HBRUSH TransparentStatic(CDC* pDC, UINT nCtlColor, BOOL bWhiteText) {
    // Null tells the caller to let the base class choose the brush.
    if (nCtlColor != CTLCOLOR_STATIC)
        return nullptr;
    pDC->SetBkMode(TRANSPARENT);
    if (bWhiteText)
        pDC->SetTextColor(RGB(255, 255, 255));
    // The hollow brush keeps the control from erasing the skin behind it. It is a stock object, so
    // nobody has to delete it.
    return static_cast<HBRUSH>(::GetStockObject(NULL_BRUSH));
}

}  // namespace

// ---------------------------------------------------------------- CMixerProperty

BEGIN_MESSAGE_MAP(CMixerProperty, CMessageDlg)
ON_WM_PAINT()
ON_WM_CTLCOLOR()
ON_WM_DESTROY()
END_MESSAGE_MAP()

CMixerProperty::CMixerProperty(CWnd* pParent) : CMessageDlg(pParent) {
    m_strWindowTitle = L"Advance Setting";
    m_strCaption = L"Advance";
    m_strMessage.Empty();
}

CMixerProperty::~CMixerProperty() {
    for (Slot& slot : m_slots)
        FreeButton(slot.pButton);
}

BOOL CMixerProperty::OnInitDialog() {
    // The image is named before the base class initialises the dialog. The rows come after that,
    // since their buttons are children of this window and take their background from
    // m_dcBackground.
    SetBkImage(SkinContextOf(this).m_strSkinPath + pageskinfiles::kMixerAdvanceDialog);
    CMessageDlg::OnInitDialog();
    // Each switch is written when clicked: there is nothing to confirm.
    m_btnOK.ShowWindow(SW_HIDE);
    SkinContextOf(this).CreateSkinFont(m_font, SkinContextOf(this).m_nFontSize);
    // Changes made elsewhere reach this window as 976/977.
    if (!MixerOpenDevice(&m_hMixer, GetSafeHwnd(), m_szMixerName))
        LXLOG(L"[CMixerProperty::OnInitDialog] the mixer %s cannot be opened\n", m_szMixerName);
    // A failed open does not end the dialog. BuildRows tests the handle itself, and the window
    // then simply has no rows.
    if (!BuildRows())
        LXLOG(L"[CMixerProperty::OnInitDialog] line 0x%08lX shows no switches\n", m_dwLineId);
    return TRUE;
}

// Returns FALSE when the line cannot be read or has no controls. A line whose controls are all
// hidden still counts as success and shows an empty dialog.
BOOL CMixerProperty::BuildRows() {
    MIXERLINEW line{};
    if (m_hMixer == nullptr || !MixerGetSourceLineInfo(m_hMixer, m_dwDstType, m_dwLineId, &line) || line.cControls == 0)
        return FALSE;
    const std::vector<MIXERCONTROLW> controls = GetLineControls(m_hMixer, line);
    // Only the first slots' worth of controls can hold a row.
    const int n = std::min(static_cast<int>(controls.size()), kMaxControlSlots);
    int shown = 0;
    for (int i = 0; i < n; ++i) {
        const MIXERCONTROLW& control = controls[static_cast<size_t>(i)];
        Slot& slot = m_slots[i];
        slot.nButtonId = ID_FIRST_SWITCH + i;
        if (!IsShownControl(control.dwControlType, control.szName))
            continue;
        // The row number advances only for shown controls, while the slot keeps the control's
        // position. If control 0 is hidden and 1 and 2 are shown, they get rows 0 and 1 but the
        // button IDs ID_FIRST_SWITCH + 1 and + 2. OnCommand relies on this to get from the ID
        // straight to the control.
        const Row row = GetRow(shown++);
        slot.bShown = TRUE;
        slot.control = control;
        slot.rcLabel = row.rcLabel;
        slot.strLabel = SwitchLabel(SkinContextOf(this), control.szName);
        slot.pButton =
            NewCheckButton(this, &m_dcBackground, row.rcButton, slot.nButtonId, WS_CHILD | WS_VISIBLE, FALSE);
        int value = 0;
        // When the value cannot be read, the new button is left as it was created.
        if (AccessControl(FALSE, i, &value))
            slot.pButton->SetCheck(value ? 1 : 0);
    }
    // This is the line's full count and may exceed the number of slots, so OnCommand limits it
    // again before it indexes m_slots.
    m_nControlCount = static_cast<int>(line.cControls);
    return TRUE;
}

// Reaches a control by its position in the line, not by its row. Line and controls are queried
// anew on each call, so the control ID is the one valid now. If the line itself cannot be read,
// the mixer is closed as well, not just this access refused.
BOOL CMixerProperty::AccessControl(BOOL bSet, int nSlot, int* pnValue) {
    MIXERLINEW line{};
    if (m_hMixer == nullptr || !MixerGetSourceLineInfo(m_hMixer, m_dwDstType, m_dwLineId, &line)) {
        MixerCloseDevice(&m_hMixer);
        return FALSE;
    }
    const std::vector<MIXERCONTROLW> controls = GetLineControls(m_hMixer, line);
    // The list can be shorter than when the slots were built, and it is empty when the query
    // fails.
    if (nSlot < 0 || nSlot >= static_cast<int>(controls.size()))
        return FALSE;
    return AccessUniformValue(m_hMixer, controls[static_cast<size_t>(nSlot)].dwControlID, bSet, pnValue);
}

BOOL CMixerProperty::OnCommand(WPARAM wParam, LPARAM lParam) {
    const int nID = LOWORD(wParam);
    const int i = nID - ID_FIRST_SWITCH;
    if (i >= 0 && i < std::min(m_nControlCount, kMaxControlSlots)) {
        Slot& slot = m_slots[i];
        // A hidden slot has no button; its ID still counts as handled and does not reach the base
        // class.
        if (slot.pButton == nullptr || slot.pButton->GetDlgCtrlID() != nID)
            return TRUE;
        // The button was created without an auto-check style, so the new state is worked out here:
        // checked gives 0, unchecked gives 1.
        const UINT next = slot.pButton->GetCheck() ? 0 : 1;
        slot.pButton->SetCheck(next);
        InvalidateRect(&slot.rcLabel, TRUE);
        int value = static_cast<int>(next);
        // The write comes after the check and label have changed. When the mixer reports the
        // change, RefreshChecks replaces the check with the value it reads.
        if (!AccessControl(TRUE, i, &value))
            LXLOG(L"[CMixerProperty::OnCommand] switch %d of line 0x%08lX not written\n", i, m_dwLineId);
        return TRUE;
    }
    // The close button (1001) ends the dialog as IDCANCEL.
    return CMessageDlg::OnCommand(wParam, lParam);
}

// Reads all shown switches again, whichever control was reported. It uses the control IDs stored
// by BuildRows and so needs no new line query. A switch that cannot be read keeps its check.
void CMixerProperty::RefreshChecks() {
    for (Slot& slot : m_slots) {
        if (!slot.bShown || slot.pButton == nullptr)
            continue;
        int value = 0;
        if (AccessUniformValue(m_hMixer, slot.control.dwControlID, FALSE, &value))
            slot.pButton->SetCheck(value ? 1 : 0);
        InvalidateRect(&slot.rcLabel, TRUE);
    }
}

LRESULT CMixerProperty::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == MM_MIXM_LINE_CHANGE || message == MM_MIXM_CONTROL_CHANGE) {
        // wParam carries the handle of the reporting mixer. Messages for another handle are
        // dropped, and none of the two kinds goes on to the base class.
        if (m_hMixer != nullptr && reinterpret_cast<HMIXER>(wParam) == m_hMixer)
            RefreshChecks();
        return 0;
    }
    return CMessageDlg::WindowProc(message, wParam, lParam);
}

void CMixerProperty::OnPaint() {
    CPaintDC dc(this);
    // The two dialogs have different Slot types, so each copies its slots into plain arrays for
    // the shared painter. Index i has to mean the same slot in all three.
    CString labels[kMaxControlSlots];
    RECT rects[kMaxControlSlots];
    CxSkinButton* buttons[kMaxControlSlots];
    for (int i = 0; i < kMaxControlSlots; ++i) {
        labels[i] = m_slots[i].strLabel;
        rects[i] = m_slots[i].rcLabel;
        buttons[i] = m_slots[i].bShown ? m_slots[i].pButton.get() : nullptr;
    }
    PaintTitleAndLabels(SkinContextOf(this), &dc, &m_font, labels, rects, buttons, kMaxControlSlots);
}

HBRUSH CMixerProperty::OnCtlColor(CDC* pDC, CWnd* pWnd, UINT nCtlColor) {
    if (HBRUSH brush = TransparentStatic(pDC, nCtlColor, FALSE))
        return brush;
    return CMessageDlg::OnCtlColor(pDC, pWnd, nCtlColor);
}

void CMixerProperty::OnDestroy() {
    CMessageDlg::OnDestroy();
    // A window gets WM_DESTROY before its children do, so the button windows still exist here and
    // FreeButton can destroy them properly.
    for (Slot& slot : m_slots)
        FreeButton(slot.pButton);
    m_font.DeleteObject();
    // Change messages are addressed to this window, so the device must not stay open beyond it.
    MixerCloseDevice(&m_hMixer);
}

// ---------------------------------------------------------------- CMixerPropertyVistaUnit

BEGIN_MESSAGE_MAP(CMixerPropertyVistaUnit, CMessageDlg)
ON_WM_PAINT()
ON_WM_CTLCOLOR()
ON_WM_DESTROY()
END_MESSAGE_MAP()

CMixerPropertyVistaUnit::CMixerPropertyVistaUnit(CWnd* pParent) : CMessageDlg(pParent) {
    m_strWindowTitle = L"Vista Record Advance";
    m_strCaption.Empty();
    m_strMessage.Empty();
}

CMixerPropertyVistaUnit::~CMixerPropertyVistaUnit() {
    for (Slot& slot : m_slots)
        FreeButton(slot.pButton);
}

BOOL CMixerPropertyVistaUnit::OnInitDialog() {
    SetBkImage(SkinContextOf(this).m_strSkinPath + pageskinfiles::kMixerAdvanceDialog);
    CMessageDlg::OnInitDialog();
    m_btnOK.ShowWindow(SW_HIDE);
    int count = 0;
    // Preset to FALSE, so a unit whose state cannot be read starts unchecked.
    BOOL values[kMaxUnitSlots] = {};
    if (m_hEndpoint != nullptr && CVDeckFunc::s_VistaGetUnitCount(m_hEndpoint, kVistaUnitKind, &count) && count > 0) {
        // Units past the dialog's slots get no row.
        m_nUnitCount = std::min(count, kMaxUnitSlots);
        for (int i = 0; i < m_nUnitCount; ++i) {
            // Cleared for each unit, so a failed call cannot leave the previous unit's name in the
            // buffer.
            char name[VDECK_NAME_BYTES] = {};
            int ignored = 0;
            CVDeckFunc::s_VistaGetUnitName(m_hEndpoint, kVistaUnitKind, i, name, &ignored);
            m_slots[i].strName = UnitNameFromAnsi(name, sizeof name);
            // Despite its name this call reads: with FALSE as its third argument it fills
            // values[i], while WindowProc passes TRUE to write. The last argument is therefore a
            // pointer in both cases.
            CVDeckFunc::s_VistaSetUnitEnable(m_hEndpoint, kVistaUnitKind, FALSE, i, &values[i]);
            m_slots[i].nButtonId = ID_FIRST_UNIT + i;
        }
    } else {
        LXLOG(L"[CMixerPropertyVistaUnit::OnInitDialog] the endpoint reports no units\n");
    }
    // Has to exist before the rows are built, as each button is given this font.
    SkinContextOf(this).CreateSkinFont(m_font, SkinContextOf(this).m_nFontSize);
    int shown = 0;
    for (int i = 0; i < m_nUnitCount; ++i) {
        Slot& slot = m_slots[i];
        if (!IsShownUnit(slot.strName))
            continue;
        // As in the mixer dialog, rows close up over hidden units while i stays the unit's index,
        // which the button ID carries to WindowProc.
        const Row row = GetRow(shown++);
        slot.bShown = TRUE;
        slot.rcLabel = row.rcLabel;
        slot.pButton = NewCheckButton(this, &m_dcBackground, row.rcButton, slot.nButtonId,
                                      WS_CHILD | WS_VISIBLE | BS_AUTOCHECKBOX | BS_TOP | BS_MULTILINE, TRUE);
        slot.pButton->SetTextColor(RGB(255, 255, 255));
        slot.pButton->SetFont(&m_font);
        slot.pButton->SetCheck(values[i] ? 1 : 0);
    }
    return TRUE;
}

// Unit clicks are taken here, ahead of MFC's command routing. An ID within the unit range ends
// here even if its unit has no button; other commands, such as closing the dialog, go on to the
// base class.
LRESULT CMixerPropertyVistaUnit::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_COMMAND) {
        const int i = static_cast<int>(LOWORD(wParam)) - ID_FIRST_UNIT;
        if (i >= 0 && i < m_nUnitCount) {
            Slot& slot = m_slots[i];
            if (slot.pButton != nullptr) {
                BOOL value = slot.pButton->GetCheck() ? FALSE : TRUE;
                slot.pButton->SetCheck(value ? 1 : 0);
                if (!CVDeckFunc::s_VistaSetUnitEnable(m_hEndpoint, kVistaUnitKind, TRUE, i, &value))
                    LXLOG(L"[CMixerPropertyVistaUnit::WindowProc] unit %d not written\n", i);
                InvalidateRect(&slot.rcLabel, TRUE);
            }
            return 0;
        }
    }
    return CMessageDlg::WindowProc(message, wParam, lParam);
}

int CMixerPropertyVistaUnit::OnCallbackNotify(int code, int, int, int, int) {
    // A notification can arrive while the dialog object exists without a window, and then there is
    // nothing to refresh. Other codes are ignored.
    if (code == VDECK_CALLBACK_MIXER && GetSafeHwnd())
        RefreshChecks();
    return 0;
}

void CMixerPropertyVistaUnit::RefreshChecks() {
    for (int i = 0; i < m_nUnitCount; ++i) {
        Slot& slot = m_slots[i];
        BOOL value = FALSE;
        // Hidden units have no button and are not queried. A failed read skips the rest too,
        // leaving check and label as they are.
        if (slot.pButton == nullptr || !CVDeckFunc::s_VistaSetUnitEnable(m_hEndpoint, kVistaUnitKind, FALSE, i, &value))
            continue;
        slot.pButton->SetCheck(value ? 1 : 0);
        InvalidateRect(&slot.rcLabel, TRUE);
    }
}

// The label is looked up at each paint from the stored unit name, whereas CMixerProperty keeps the
// finished text in its slot. An index outside the slots gives an empty string.
CString CMixerPropertyVistaUnit::GetLabel(int i) const {
    return i >= 0 && i < kMaxUnitSlots ? SwitchLabel(SkinContextOf(this), m_slots[i].strName) : CString();
}

void CMixerPropertyVistaUnit::OnPaint() {
    CPaintDC dc(this);
    CString labels[kMaxUnitSlots];
    RECT rects[kMaxUnitSlots];
    CxSkinButton* buttons[kMaxUnitSlots];
    for (int i = 0; i < kMaxUnitSlots; ++i) {
        labels[i] = GetLabel(i);
        rects[i] = m_slots[i].rcLabel;
        buttons[i] = m_slots[i].bShown ? m_slots[i].pButton.get() : nullptr;
    }
    PaintTitleAndLabels(SkinContextOf(this), &dc, &m_font, labels, rects, buttons, kMaxUnitSlots);
}

HBRUSH CMixerPropertyVistaUnit::OnCtlColor(CDC* pDC, CWnd* pWnd, UINT nCtlColor) {
    if (HBRUSH brush = TransparentStatic(pDC, nCtlColor, TRUE))
        return brush;
    return CMessageDlg::OnCtlColor(pDC, pWnd, nCtlColor);
}

void CMixerPropertyVistaUnit::OnDestroy() {
    CMessageDlg::OnDestroy();
    for (Slot& slot : m_slots)
        FreeButton(slot.pButton);
    // Deleted only after the buttons, which were given this font in OnInitDialog.
    m_font.DeleteObject();
}
