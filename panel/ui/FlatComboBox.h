// A system combo box drawn flat: thin frames that rise under the pointer or
// with the focus and sink while pressed, a painted arrow, completion of
// typed text, and Delete removing the selected user mode with its file.
#pragma once

#include <afxwin.h>

#include "SkinContext.h"

class CCJFlatComboBox : public CComboBox {
    DECLARE_DYNAMIC(CCJFlatComboBox)
public:
    enum { STATE_FLAT = 1, STATE_RAISED = 2, STATE_PRESSED = 3 };
    enum { HOVER_TIMER = 1 };

    CCJFlatComboBox();

    void DrawCombo(int nState, COLORREF clrTopLeft, COLORREF clrBottomRight);
    void DrawArrow();
    BOOL PreTranslateMessage(MSG* pMsg) override;

    // The parameter file of a user mode in the context's settings folder, or
    // "" when the name is not a plain file name (it could reach outside it).
    static CString ModeFilePath(const CSkinContext& skin, const CString& entry);

    int m_nButtonWidth;
    BOOL m_bLBtnDown = FALSE;
    BOOL m_bPainted = FALSE;
    BOOL m_bHasFocus = FALSE;
    BOOL m_bAutoComplete = TRUE;
    COLORREF m_clrHighlight;
    COLORREF m_clrShadow;
    COLORREF m_clrFace = RGB(100, 100, 100);

protected:
    void OnMouseMove(UINT nFlags, CPoint point);
    void OnLButtonDown(UINT nFlags, CPoint point);
    void OnLButtonUp(UINT nFlags, CPoint point);
    void OnTimer(UINT_PTR nIDEvent);
    void OnPaint();
    BOOL OnSetFocus();
    BOOL OnKillFocus();
    BOOL OnEditUpdate();
    void OnSysColorChange();

private:
    void TimerLogic();
    BOOL PointerInside() const;
    void DeleteSelectedMode();

    DECLARE_MESSAGE_MAP()
};
