// The skinned combo box: a face with the current text, a skinned arrow
// button, a drop list below the face and an edit laid over the text for
// renaming the current entry.
#pragma once

#include "SkinDropList.h"

#include <afxcmn.h>
#include <afxwin.h>

#include "SkinContext.h"

#include <gdiplus.h>

#include <memory>

class CxSkinButton;

class CxSkinComboBox : public CWnd {
    DECLARE_DYNAMIC(CxSkinComboBox)
public:
    enum { ID_ARROW = 100, ID_EDIT = 101, POLL_TIMER = 10 };
    enum { ARROW_IDLE = 0, ARROW_PRESSED = 1, ARROW_OPEN = 2 };
    // Posted when an edit of the current entry was refused.
    enum { CBN_EDITREFUSED = 0xFFFF };

    CxSkinComboBox();
    ~CxSkinComboBox() override;

    // Ordinary rows only; the drop list's own count adds the command rows.
    int GetCount() const { return m_pList->GetOrdinaryCount(); }
    int GetCurSel() const { return m_pList->GetCurSel(); }
    int AddString(LPCWSTR text) { return m_pList->AddString(text); }
    int GetItemData(int nIndex) const { return m_pList->GetItemData(nIndex); }
    int SetItemData(int nIndex, DWORD_PTR data) { return m_pList->SetItemData(nIndex, data); }
    int GetItemUserValue(int nIndex) const { return m_pList->GetItemUserValue(nIndex); }
    int SetItemUserValue(int nIndex, int value) { return m_pList->SetItemUserValue(nIndex, value); }
    void GetLBText(int nIndex, CString* out) const { m_pList->GetText(nIndex, out); }
    void SetItemFlags(int nIndex, int nEnabled) { m_pList->SetItemFlags(nIndex, nEnabled); }

    BOOL AddItem(DWORD_PTR value, LPCWSTR text) { return m_pList->AddCommandItem(value, text); }
    int DeleteString(int nIndex);
    void ResetContent();
    int SetCurSel(int nIndex);
    int SelectString(LPCWSTR text);
    void SetModified(BOOL bModified) { m_bModified = bModified; }
    void SetFillColor(COLORREF cr) { m_crFill = cr; }
    void SetBackground(CDC* pParentDC, int x, int y);
    void SetFaceImage(LPCWSTR path);
    void SetArrowImages(LPCWSTR normal, LPCWSTR click, LPCWSTR hover, LPCWSTR disable);
    void SetButtonRect(const RECT& rc);
    void SetListImages(LPCWSTR frame, LPCWSTR row, LPCWSTR highlight);
    void SetTextMargins(int l, int t, int r, int b);
    void SetTextFont(CFont* pFont) { m_pTextFont = pFont; }
    void SetEditFont(CFont* pFont) { m_pEditFont = pFont; }
    void SetTextColors(COLORREF enabled, COLORREF disabled);
    void SetDropHeight(int h) { m_nDropHeight = h; }
    void SetItemHeight(int h) { m_pList->SetItemHeight(h); }
    void SetFrameBottomHeight(int h) { m_pList->SetFrameBottomHeight(h); }
    void SetListMargins(int l, int t, int r, int b) { m_pList->SetMargins(l, t, r, b); }
    void SetHighlightColor(COLORREF cr) { m_pList->SetHighlightColor(cr); }
    void SetListTextColors(COLORREF normal, COLORREF highlighted) { m_pList->SetTextColors(normal, highlighted); }
    void SetListFont(CFont* pNormal, CFont* pHighlighted) { m_pList->SetFont(pNormal, pHighlighted); }
    void SetScrollBarImages(LPCWSTR track, LPCWSTR thumb, LPCWSTR third, LPCWSTR fourth) {
        m_pList->SetScrollBarImages(track, thumb, third, fourth);
    }
    void ShowDropDown();
    void CloseDropDown();
    void OnDropDownClosed();
    void ShowEditBox(BOOL bShow);

    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

    std::unique_ptr<CDC> m_pFaceDC;
    std::unique_ptr<CBitmap> m_pFaceBitmap;
    HGDIOBJ m_hOldFace = nullptr;
    std::unique_ptr<Gdiplus::Image> m_pFace;
    COLORREF m_crFill = RGB(255, 255, 255);
    CFont* m_pTextFont = nullptr;
    CFont* m_pEditFont = nullptr;
    COLORREF m_crTextEnabled = RGB(0, 0, 0);
    COLORREF m_crTextDisabled = RGB(128, 128, 128);
    UINT m_nTextFormat = DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX | DT_END_ELLIPSIS;
    int m_nMarginLeft = 0, m_nMarginTop = 0, m_nMarginRight = 0, m_nMarginBottom = 0;
    CRect m_rcText;
    CRect m_rcArrow;
    int m_nDropHeight = 0;
    CToolTipCtrl m_toolTip;
    CString m_strTip;
    std::unique_ptr<CxSkinDropList> m_pList;
    int m_nArrowState = ARROW_IDLE;
    CString m_strArrowNormal, m_strArrowClick, m_strArrowHover, m_strArrowDisable;
    std::unique_ptr<CxSkinButton> m_pArrow;
    int m_bModified = 0;
    // When the list last closed (tick count), so that a face press that
    // took the focus from the open list is seen as closing it.
    DWORD m_dwClosedAt = 0;
    BOOL m_bEverClosed = FALSE;
    CEdit m_edit;
    CBrush m_brushEdit;

protected:
    int OnCreate(LPCREATESTRUCT lpcs);
    void OnDestroy();
    BOOL OnEraseBkgnd(CDC*) { return TRUE; }
    void OnPaint();
    void OnLButtonUp(UINT nFlags, CPoint point);
    void OnLButtonDown(UINT nFlags, CPoint point);
    void OnMove(int x, int y);
    void OnTimer(UINT_PTR nIDEvent);
    void OnArrowClicked() { ShowDropDown(); }
    void OnEditKillFocus() { ShowEditBox(FALSE); }
    HBRUSH OnCtlColor(CDC* pDC, CWnd* pWnd, UINT nCtlColor);

private:
    void ComputeTextRect();
    void FreeFace();
    void Notify(UINT code, LPARAM lParam = 0) const;
    void InvalidateText() { InvalidateRect(&m_rcText, TRUE); }

    DECLARE_MESSAGE_MAP()
};

// The standard combo of the dialogs and pages, before its window exists: the
// combo images of the context's skin, white text on a black fill, a drop list
// of 20-pixel rows, the arrow at the right end of rc (the combo's rectangle).
// No edit font when pEditFont is NULL.
void SetUpSkinComboBox(const CSkinContext& context, CxSkinComboBox* pCombo, const RECT& rc, CFont* pTextFont,
                       CFont* pEditFont);
