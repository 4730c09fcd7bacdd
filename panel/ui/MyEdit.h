// The number-entry box: a system edit that lets through digits (and, when
// allowed, one leading minus and one decimal point) and tells its parent
// when a value is entered.
#pragma once

#include <afxwin.h>

#define WM_EDIT_COMMIT 0x900

class CMyEdit : public CEdit {
public:
    void SetInputType(int nType);
    void SetRestoreOnKillFocus(BOOL bRestore) { m_bRestoreOnKillFocus = bRestore; }
    void SetText(LPCWSTR text);
    void Commit();

    BOOL PreTranslateMessage(MSG* pMsg) override;
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

    CString m_strCopy;
    BOOL m_bAllowMinus = FALSE;
    BOOL m_bAllowPoint = FALSE;
    BOOL m_bAcceptAny = FALSE;
    BOOL m_bRestoreOnKillFocus = FALSE;
    CString m_strCommitted;

protected:
    void OnLButtonDown(UINT nFlags, CPoint point);
    void OnChar(UINT nChar, UINT nRepCnt, UINT nFlags);
    void OnKillFocusReflect();

    DECLARE_MESSAGE_MAP()
};
