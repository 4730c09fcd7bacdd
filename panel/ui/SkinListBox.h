// The skinned list box: a frame image, a column of rows with an optional
// second text at their right, an image scroll bar, tooltips for cut rows and
// a caret that blinks in the selected row's second text.
#pragma once

#include <afxcmn.h>
#include <afxwin.h>

#include "SkinContext.h"

#include <gdiplus.h>

#include <memory>
#include <vector>

class CMySlider;

// One row of a skinned list.
struct CSkinListItem {
    enum { PART_NONE = -1, PART_LEFT = 0, PART_LAST = 1, PART_END = 2 };

    void Draw(CDC* pDC, BOOL bHighlight);
    // Inside the row (height > 0, text not empty); sets the hit part.
    BOOL HitTest(POINT pt);
    void DrawCaret(CDC* pDC, BOOL bOn, int part);
    CRect GetRect() const { return CRect(x, y, x + width, y + height); }

    int bBlinkVisible = 0;
    int nHitPart = PART_NONE;
    DWORD_PTR dwCommandData = 0;
    int bEnabled = 1;
    int x = 0, y = 0, width = 0, height = 0;
    CString strText;
    CString strText2;
    int nRightReserve = 0;
    CRect rcBox;
    int nPart1X = 0;
    int nText2Right = 0;
    int nItemData = 0;
    int nUserValue = 0;
    int bHighlighted = 0;
    int bTextCut = 0;
    CFont* pFont = nullptr;
    CFont* pFontHighlight = nullptr;
    Gdiplus::Image* pRowImage = nullptr;
    Gdiplus::Image* pHighlightImage = nullptr;
    COLORREF crHighlight = RGB(16, 42, 69);
    COLORREF crText = RGB(0, 0, 0);
    COLORREF crTextHighlight = RGB(255, 255, 255);
    COLORREF crTextDisabled = RGB(128, 128, 128);
};

class CxSkinListBox : public CWnd {
    DECLARE_DYNAMIC(CxSkinListBox)
public:
    enum { ID_SCROLL_UP = 1000, ID_SCROLL_DOWN = 1001, ID_SCROLL_BAR = 1002 };
    enum { LBN_CLICKED = 6 };

    CxSkinListBox();
    ~CxSkinListBox() override;

    int AddString(LPCWSTR text, LPCWSTR text2 = nullptr);
    int DeleteString(int nIndex);
    void ResetContent();
    int SetItemText(int nIndex, LPCWSTR text, LPCWSTR text2 = nullptr);
    void GetText(int nIndex, CString* out) const;
    int FindStringExact(LPCWSTR text) const;
    virtual void Refresh();
    virtual int GetCount() const { return static_cast<int>(m_rows.size()); }
    int GetCurSel() const { return m_nSel; }
    int SetCurSel(int nIndex);
    CSkinListItem* GetItem(int nIndex) const;
    int GetItemData(int nIndex) const;
    int SetItemData(int nIndex, DWORD_PTR data);
    int SetItemUserValue(int nIndex, int value);
    int GetItemUserValue(int nIndex) const;
    int GetItemFlags(int nIndex) const;
    void SetItemFlags(int nIndex, int nEnabled);
    void SetItemHeight(int h) { m_nItemHeight = h; }
    void SetMargins(int l, int t, int r, int b);
    void SetHighlightColor(COLORREF cr) { m_crHighlight = cr; }
    void SetTextColors(COLORREF normal, COLORREF highlighted);
    void SetFont(CFont* pNormal, CFont* pHighlighted);
    void SetFrameBottomHeight(int h) { m_nFrameBottom = h; }
    void SetListImages(CString frame, LPCWSTR rowImage, LPCWSTR highlightImage);
    void SetScrollBarImages(LPCWSTR track, LPCWSTR thumb, LPCWSTR third, LPCWSTR fourth);
    void SetScrollOffset(int offset);
    int GetTotalHeight() const;
    int ScrollByItem(BOOL bDown);
    void SetBlink(BOOL bOn);
    int GetBlink() const { return m_bBlink; }

    BOOL PreTranslateMessage(MSG* pMsg) override;
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

    CWnd* m_pOwner = nullptr;
    std::unique_ptr<CDC> m_pBgDC;
    std::unique_ptr<CBitmap> m_pBgBitmap;
    HGDIOBJ m_hOldBg = nullptr;
    CString m_strScrollPaths[4];
    std::unique_ptr<Gdiplus::Image> m_pScrollImages[4];
    std::unique_ptr<Gdiplus::Image> m_pFrame;
    int m_nFrameBottom = 0;
    std::unique_ptr<Gdiplus::Image> m_pRowImage;
    std::unique_ptr<Gdiplus::Image> m_pHighlightImage;
    COLORREF m_crHighlight = RGB(16, 42, 69);
    COLORREF m_crText = RGB(0, 0, 0);
    COLORREF m_crTextHighlight = RGB(255, 255, 255);
    COLORREF m_crTextDisabled = RGB(128, 128, 128);
    CFont* m_pFont = nullptr;
    CFont* m_pFontHighlight = nullptr;
    CString m_strEmptyText;
    int m_nRightReserve = 0;
    CToolTipCtrl m_toolTip;
    int m_nToolCount = 0;
    std::unique_ptr<CMySlider> m_pScrollBar;
    int m_nMarginLeft = 0, m_nMarginTop = 0, m_nMarginRight = 0, m_nMarginBottom = 0;
    CRect m_rcRows;
    int m_nRowWidth = 0;
    int m_nItemHeight = 0;
    int m_nScrollOffset = 0;
    int m_nSel = -1;
    int m_nHot = -1;
    std::vector<std::unique_ptr<CSkinListItem>> m_rows;
    int m_bBlink = 0;
    int m_nBlinkPhase = 1;
    int m_nBlinkPart = 0;

protected:
    int OnCreate(LPCREATESTRUCT lpcs);
    void OnDestroy();
    BOOL OnEraseBkgnd(CDC*) { return TRUE; }
    void OnLButtonDown(UINT nFlags, CPoint point);
    void OnLButtonDblClk(UINT nFlags, CPoint point);
    void OnPaint();
    void OnShowWindow(BOOL bShow, UINT nStatus);
    void OnClose() {}
    BOOL OnMouseWheel(UINT nFlags, short zDelta, CPoint pt);
    void OnTimer(UINT_PTR nIDEvent);
    void OnKillFocus(CWnd* pNewWnd);
    void OnScrollUp() { ScrollBarTo(ScrollByItem(FALSE)); }
    void OnScrollDown() { ScrollBarTo(ScrollByItem(TRUE)); }

    // Row area, background and scroll bar for the current rows.
    void Layout();
    void BuildBackground();
    void FreeBackground();
    std::unique_ptr<CSkinListItem> NewRow(LPCWSTR text, LPCWSTR text2) const;
    // Copies the finished memory image of the rows to the screen, the
    // margins straight from the background so rows are clipped there.
    void Present(CDC* pDC, CDC* pMem);
    void ClearTools();
    void AddTool(const CSkinListItem* pRow);
    BOOL ScrollBarShown() const;
    int ScrollMax() const;
    void ScrollBarTo(int pos);
    void Notify(UINT code) const;
    void RepaintRow(int nIndex);
    void DispatchOwnPaints();

    DECLARE_MESSAGE_MAP()
};

// The standard list of the dialogs: the list images of the context's skin, black text
// turning white when highlighted, 20-pixel rows.
void SetUpSkinListBox(const CSkinContext& context, CxSkinListBox* pList, CFont* pFont);
