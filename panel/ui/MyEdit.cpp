// The number-entry box.
#include "MyEdit.h"

BEGIN_MESSAGE_MAP(CMyEdit, CEdit)
ON_WM_LBUTTONDOWN()
ON_WM_CHAR()
ON_CONTROL_REFLECT(EN_KILLFOCUS, &CMyEdit::OnKillFocusReflect)
END_MESSAGE_MAP()

void CMyEdit::SetInputType(int nType) {
    if (nType == 1)
        m_bAllowMinus = TRUE;
    else if (nType == 2)
        m_bAllowPoint = TRUE;
    else if (nType == 3)
        m_bAcceptAny = TRUE;
}

void CMyEdit::SetText(LPCWSTR text) {
    m_strCommitted = text;
    SetWindowText(text);
}

void CMyEdit::Commit() {
    GetWindowText(m_strCommitted);
    if (CWnd* pParent = GetParent())
        pParent->PostMessage(WM_EDIT_COMMIT, reinterpret_cast<WPARAM>(this), 0);
}

BOOL CMyEdit::PreTranslateMessage(MSG* pMsg) {
    if (pMsg->message == WM_KEYDOWN && pMsg->wParam == VK_RETURN && pMsg->hwnd == m_hWnd && IsWindowEnabled())
        Commit();
    return CEdit::PreTranslateMessage(pMsg);
}

LRESULT CMyEdit::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    // The text from before the paste is what is committed.
    if (message == WM_PASTE)
        Commit();
    const LRESULT result = CEdit::WindowProc(message, wParam, lParam);
    // A new font brings the system's margins from the font, 3 pixels a side
    // for the dialog font: a value box 45 pixels wide would keep 35 for five
    // digits that need 35 and a column for the caret. One pixel a side.
    if (message == WM_SETFONT)
        CEdit::WindowProc(EM_SETMARGINS, EC_LEFTMARGIN | EC_RIGHTMARGIN, MAKELONG(1, 1));
    return result;
}

void CMyEdit::OnLButtonDown(UINT, CPoint) {
    if (::GetFocus() == m_hWnd) {
        Default();
        return;
    }
    SetFocus();
    SetSel(0, -1);
    SendMessage(EM_SCROLLCARET);
}

void CMyEdit::OnChar(UINT nChar, UINT, UINT) {
    if (m_bAcceptAny) {
        Default();
        GetWindowText(m_strCopy);
        return;
    }
    if (::GetKeyState(VK_CONTROL) < 0 || ::GetKeyState(VK_MENU) < 0) {
        Default();
        return;
    }
    // The text as it is now: Delete, a cut or SetText change it without a
    // character passing here.
    GetWindowText(m_strCopy);
    int start = 0, end = 0;
    GetSel(start, end);
    if (nChar >= L'0' && nChar <= L'9') {
        Default();
    } else if (nChar == L'-') {
        // One minus at most: one outside the selection already there (before
        // or after the caret) refuses another, so "--5" cannot be typed.
        const CString kept = m_strCopy.Left(start) + m_strCopy.Mid(end);
        if (kept.Find(L'-') >= 0)
            return;
        if (m_bAllowMinus && start == 0)
            Default();
    } else if (nChar == L'.') {
        const int earlier = m_strCopy.Find(L'.');
        if (!m_strCopy.IsEmpty() && earlier >= 0 && earlier < start)
            return;
        if (m_bAllowPoint && start >= 1)
            Default();
    } else if (nChar == VK_BACK) {
        Default();
    }
    GetWindowText(m_strCopy);
}

void CMyEdit::OnKillFocusReflect() {
    if (m_bRestoreOnKillFocus)
        SetText(m_strCommitted);
}
