// CDialogTiveoHotKey: the hot keys retyped row by row, checked as they come.
#include "DialogTiveoHotKey.h"

#include "DialogTiveoMessage.h"
#include "DrawHelpers.h"
#include "KestroAudioCenter.h"
#include "TiveoNotice.h"
#include "TiveoSkinFiles.h"
#include "resource.h"

// The OK button goes to OnDone, which writes the table, while the close button goes straight to
// OnOK and so ends the dialog without that step.
BEGIN_MESSAGE_MAP(CDialogTiveoHotKey, CSkinDialog)
ON_WM_PAINT()
ON_WM_DESTROY()
ON_COMMAND(CDialogTiveoHotKey::kCloseId, &CDialogTiveoHotKey::OnOK)
ON_COMMAND(CDialogTiveoHotKey::kOkId, &CDialogTiveoHotKey::OnDone)
ON_COMMAND(CDialogTiveoHotKey::kCancelId, &CDialogTiveoHotKey::OnCancelButton)
ON_LBN_SELCHANGE(CDialogTiveoHotKey::kListId, &CDialogTiveoHotKey::OnListSelChange)
ON_WM_ACTIVATEAPP()
END_MESSAGE_MAP()

namespace {

// The high bit of GetKeyState is the "down" flag, as of the message being handled, so it agrees
// with the key press under examination.
bool IsDown(int vk) {
    return (::GetKeyState(vk) & 0x8000) != 0;
}

// The modifier bit of a modifier key, 0 for any other key.
int ModifierOf(WPARAM vk) {
    // Key messages carry these generic codes for the left and the right key alike, so both sides
    // of the keyboard count as one modifier.
    switch (vk) {
    case VK_SHIFT:
        return MOD_SHIFT;
    case VK_CONTROL:
        return MOD_CONTROL;
    case VK_MENU:
        return MOD_ALT;
    default:
        return 0;
    }
}

}  // namespace

CDialogTiveoHotKey::CDialogTiveoHotKey(CWnd* pParent)
    : CSkinDialog(IDD_TIVEO_DIALOG, pParent),
      m_strTitle(SkinContextOf(this).GetStringByKey(L"IDS_TIVEO_TITLE_EDIT_HOT_KEY")) {}

CDialogTiveoHotKey::~CDialogTiveoHotKey() = default;

BOOL CDialogTiveoHotKey::OnInitDialog() {
    CSkinDialog::OnInitDialog();
    SkinContextOf(this).PushOpenDialog(this);
    m_fontDialog.CreateFont(14, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                            CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, FF_SWISS, L"Tahoma");
    LoadSkin(SkinContextOf(this).SkinFilePath(tiveoskinfiles::kDialogHotKey), CString());
    SetRoundRegion(12);
    CreateTiveoCloseButton(m_btnClose, this, kCloseId);
    CreateControls();
    // Key presses reach the list as plain virtual keys, not through an
    // input method.
    m_hImc = ::ImmGetContext(m_pList->GetSafeHwnd());
    if (m_hImc != nullptr) {
        ::ImmAssociateContext(m_pList->GetSafeHwnd(), nullptr);
        ::ImmReleaseContext(m_pList->GetSafeHwnd(), m_hImc);
    }
    return TRUE;
}

// Fills the list from the hot-key table and keeps a private copy of each row. Typing changes only
// the copies until OnDone writes them back.
void CDialogTiveoHotKey::CreateControls() {
    CreateTiveoAnswerButton(m_btnCancel, this, SkinContextOf(this).GetStringByKey(L"IDS_TIVEO_COMMON_CANCEL"),
                            CRect(275, 150, 345, 178), kCancelId);
    CreateTiveoAnswerButton(m_btnOk, this, SkinContextOf(this).GetStringByKey(L"IDS_OK"), CRect(275, 110, 345, 138),
                            kOkId);
    m_pList = CreateSkinListBox(kListId, CRect(15, 50, 260, 179));
    m_pList->m_nRightReserve = 100;
    CTiveoHotKey* table = CTiveoHotKey::GetInstance();
    // The row arrays hold kRows entries, so a longer table is cut to fit: 7 entries give 5 rows, 3
    // entries give 3. Loops over the rows run to m_nRows, not kRows.
    m_nRows = table->GetCount() < kRows ? table->GetCount() : kRows;
    for (int i = 0; i < m_nRows; ++i) {
        m_bChanged[i] = FALSE;
        m_rowItems[i].CopyFrom(*table->GetItem(i));
        if (i == 0) {
            m_workItem.CopyFrom(m_rowItems[0]);
        }
        CString title, keys;
        table->GetItemTitle(title, i);
        table->GetItemKeyText(keys, i);
        m_pList->AddString(title, keys);
        m_pList->SetItemHeight(25);
    }
    // Selecting a row from code sends no LBN_SELCHANGE, so OnListSelChange does not run here. That
    // is why m_nSelected is set by hand and row 0 was copied to the working item in the loop.
    m_pList->SetCurSel(0);
    m_nSelected = 0;
    m_bKeyTextValid = FALSE;
}

int CDialogTiveoHotKey::GetPhase() const {
    return m_pList->m_nBlinkPart;
}

void CDialogTiveoHotKey::SetPhase(int nPhase) {
    m_pList->m_nBlinkPart = nPhase;
    m_pList->Invalidate(FALSE);
}

void CDialogTiveoHotKey::OnListSelChange() {
    const int row = m_pList->GetCurSel();
    // Only a move to another row reloads the working item; a second click on the same row leaves
    // what was typed so far.
    if (row >= 0 && row < m_nRows && row != m_nSelected) {
        m_nSelected = row;
        m_workItem.CopyFrom(m_rowItems[row]);
    }
}

// Runs the notice modally and publishes its address in m_pOpenNotice, so that WindowProc can end
// it from outside. The notice lives on this stack frame, so the pointer must be cleared before
// returning. Callers read IDCANCEL as "do not resume the capture".
INT_PTR CDialogTiveoHotKey::ShowNotice(const CString& text, BOOL bDefaultCaption) {
    CDialogTiveoMessage notice(this);
    notice.SetButtonMode(0);
    if (!bDefaultCaption) {
        notice.SetCaption(CString());
    }
    notice.SetMessage(text);
    m_pOpenNotice = &notice;
    const INT_PTR result = notice.DoModal();
    m_pOpenNotice = nullptr;
    return result;
}

void CDialogTiveoHotKey::ResumeCapture() {
    m_pList->SetFocus();
    m_pList->SetBlink(TRUE);
    m_pList->Invalidate(FALSE);
}

// Shows the working item first, then looks for a clash, and copies the keys into m_rowItems only
// if there is none. Its result is what PreTranslateMessage returns: TRUE swallows the key press.
BOOL CDialogTiveoHotKey::UpdateRow() {
    CTiveoHotKey* table = CTiveoHotKey::GetInstance();
    m_bKeyTextValid = table->GetKeyText(m_workItem.m_strKeyText, m_workItem.m_nModifiers, m_workItem.m_nKey);
    if (!m_bKeyTextValid) {
        return FALSE;
    }
    const int row = m_nSelected;
    m_bChanged[row] = TRUE;
    CString title;
    table->GetItemTitle(title, row);
    m_pList->SetItemText(row, title, m_workItem.m_strKeyText);
    // The comparison is with the pending keys of the other rows, not with the table. If row 0 has
    // just moved from F5 to F6, row 1 may take F5 at once but not F6.
    for (int i = 0; i < m_nRows; ++i) {
        if (i != row && m_workItem.IsSameKey(m_rowItems[i])) {
            // Another function has these keys: the row goes back to its own.
            if (ShowNotice(SkinContextOf(this).GetStringByKey(L"IDS_TIVEO_MESSAGE_HOTKEY_SAME_AS_OTHERS"), FALSE) !=
                IDCANCEL) {
                ResumeCapture();
                m_bChanged[row] = FALSE;
                m_workItem.CopyFrom(m_rowItems[row]);
                CString keys;
                table->GetKeyText(keys, m_rowItems[row].m_nModifiers, m_rowItems[row].m_nKey);
                m_pList->SetItemText(row, title, keys);
                // Back to phase 0, so the next press starts a new combination.
                SetPhase(0);
            }
            return TRUE;
        }
    }
    m_rowItems[row].m_nModifiers = m_workItem.m_nModifiers;
    m_rowItems[row].m_nKey = m_workItem.m_nKey;
    return TRUE;
}

// Turns key presses into a combination, one step per phase. F5 in phase 0 clears the modifier and
// ends in phase 2. Ctrl in phase 0 stores MOD_CONTROL and moves to phase 1, where a key known to
// the table completes the pair. Any other phase refuses every key with a notice.
BOOL CDialogTiveoHotKey::PreTranslateMessage(MSG* pMsg) {
    // Tested before the capture, so Escape keeps its normal dialog meaning even while the list is
    // blinking.
    if (pMsg->message == WM_KEYDOWN && pMsg->wParam == VK_ESCAPE) {
        return CSkinDialog::PreTranslateMessage(pMsg);
    }
    // WM_SYSKEYDOWN is needed as well: Alt, keys pressed with Alt held, and F10 arrive that way.
    // Without a blinking list the keys belong to the dialog.
    if (m_pList == nullptr || m_nSelected < 0 || !m_pList->GetBlink() ||
        (pMsg->message != WM_KEYDOWN && pMsg->message != WM_SYSKEYDOWN)) {
        return CSkinDialog::PreTranslateMessage(pMsg);
    }
    CTiveoHotKey* table = CTiveoHotKey::GetInstance();
    const int phase = GetPhase();
    const WPARAM vk = pMsg->wParam;
    CString notice;
    if (phase != 0 && phase != 1) {
        notice = SkinContextOf(this).GetStringByKey(L"IDS_TIVEO_HOTKEY_CANT_ACCEPT_ANY_KEY");
    } else if (const int modifier = ModifierOf(vk); modifier != 0) {
        // The key being pressed already counts as held, so its own bit is masked out below. Shift
        // pressed while Ctrl is down gives 2 | 4 = 6; without Shift's 4 a 2 remains, and the press
        // is refused.
        const int held = (IsDown(VK_CONTROL) ? MOD_CONTROL : 0) | (IsDown(VK_MENU) ? MOD_ALT : 0) |
                         (IsDown(VK_SHIFT) ? MOD_SHIFT : 0);
        CString text;
        if ((held & ~modifier) != 0) {
            notice = SkinContextOf(this).GetStringByKey(L"IDS_TIVEO_HOTKEY_CANT_PRESS_2_FUNC_KEY_AT_A_TIME");
        } else if (phase == 1) {
            notice = SkinContextOf(this).GetStringByKey(L"IDS_TIVEO_HOTKEY_CANT_ACCEPT_FUNC_KEY");
        } else if (!table->GetKeyText(text, modifier, m_workItem.m_nKey)) {
            notice = FormatNoticeText(SkinContextOf(this).GetStringByKey(L"IDS_TIVEO_HOTKEY_ILEAGAL_HOTKEY"), {text});
        } else {
            // Until the second press the row pairs the new modifier with its former key: Alt on a
            // Ctrl+K row shows Alt+K.
            m_workItem.m_nModifiers = modifier;
            SetPhase(1);
            return UpdateRow();
        }
    } else if (phase == 0) {
        if (vk >= VK_F1 && vk <= VK_F12) {
            m_workItem.m_nModifiers = 0;
            m_workItem.m_nKey = static_cast<int>(vk);
            SetPhase(2);
            return UpdateRow();
        }
        notice = SkinContextOf(this).GetStringByKey(L"IDS_TIVEO_HOTKEY_CANT_ACCEPT_EXCEPT_FUNC_KEY");
    } else {
        // Phase 1: the key after the modifier.
        if (table->FindKeyIndex(static_cast<int>(vk)) < 0) {
            return CSkinDialog::PreTranslateMessage(pMsg);
        }
        CString text;
        // Ctrl with C, V or X stays the clipboard's: the table would refuse
        // it at the next start and put the default back.
        if (!table->GetKeyText(text, m_workItem.m_nModifiers, static_cast<int>(vk)) ||
            IsReservedHotKey(m_workItem.m_nModifiers, static_cast<int>(vk))) {
            notice = FormatNoticeText(SkinContextOf(this).GetStringByKey(L"IDS_TIVEO_HOTKEY_ILEAGAL_HOTKEY"), {text});
        } else {
            m_workItem.m_nKey = static_cast<int>(vk);
            SetPhase(2);
            return UpdateRow();
        }
    }
    // Each refusal above ends here with its text in notice. The press is swallowed whatever the
    // answer, so the dialog never acts on a refused key.
    if (ShowNotice(notice) != IDCANCEL) {
        ResumeCapture();
    }
    return TRUE;
}

LRESULT CDialogTiveoHotKey::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    // EndDialog makes DoModal return IDCANCEL in ShowNotice, which keeps the capture from resuming
    // in a dialog that is about to close. The answer is 1 even when no notice was open.
    if (message == WM_HOTKEYDLG_CLOSE_NOTICE) {
        if (m_pOpenNotice != nullptr) {
            m_pOpenNotice->EndDialog(IDCANCEL);
            m_pOpenNotice = nullptr;
        }
        return 1;
    }
    return CSkinDialog::WindowProc(message, wParam, lParam);
}

// Writes only the rows flagged as changed; the others are left alone in the table.
void CDialogTiveoHotKey::OnDone() {
    CTiveoHotKey* table = CTiveoHotKey::GetInstance();
    for (int i = 0; i < m_nRows; ++i) {
        if (m_bChanged[i]) {
            table->SetHotKey(&m_rowItems[i], i);
        }
    }
    OnOK();
}

void CDialogTiveoHotKey::OnCancelButton() {
    OnCancel();
}

void CDialogTiveoHotKey::OnActivateApp(BOOL bActive, DWORD dwThreadId) {
    CSkinDialog::OnActivateApp(bActive, dwThreadId);
    // The list is null before CreateControls has run and after OnDestroy, and an activation
    // message may come at either time.
    if (!bActive && m_pList != nullptr) {
        // Capture starts again only from a click on a row's keys.
        m_pList->SetBlink(FALSE);
        m_pList->Invalidate(FALSE);
    }
}

void CDialogTiveoHotKey::OnPaint() {
    CPaintDC dc(this);
    dc.SetBkMode(TRANSPARENT);
    CFont* pOld = dc.SelectObject(&m_fontDialog);
    dc.SetTextColor(RGB(255, 255, 255));
    dc.DrawText(m_strTitle, &m_rcTitle, DT_VCENTER | DT_SINGLELINE);
    dc.SelectObject(pOld);
}

void CDialogTiveoHotKey::OnDestroy() {
    CSkinDialog::OnDestroy();
    if (m_bInOpenDialogList) {
        SkinContextOf(this).PopOpenDialog(this);
    }
    // Resetting the pointer also disarms the code that tests m_pList for null, should a late
    // message still arrive.
    if (m_pList != nullptr) {
        m_pList->DestroyWindow();
        m_pList.reset();
    }
    m_fontDialog.DeleteObject();
}
