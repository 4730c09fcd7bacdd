// The skinned button: a system button painted from up to eight state images,
// icons and a caption over a copy of the parent's pixels.
#pragma once

#include <afxwin.h>

#include "SkinContext.h"

#include <gdiplus.h>

// Posted to the parent on press (lParam 100) and release (101); wParam is the
// control id.
#define WM_SKINBUTTON_PRESS 0x620

// The image slots hold either images this button owns or pointers borrowed from the shared sets,
// and FreeImage tells them apart. Pressed, hover and checked state are kept here and not read from
// the system button; a change of state reaches the screen through Repaint and DrawButton.
class CxSkinButton : public CWnd {
    DECLARE_DYNAMIC(CxSkinButton)
public:
    // Copies the set 1 pointers loaded at that moment, so a button built before LoadSharedImages
    // starts with empty slots.
    CxSkinButton();
    ~CxSkinButton() override;

    BOOL Create(LPCWSTR caption, DWORD dwStyle, const RECT& rc, CWnd* pParent, UINT nID);
    void SetSkin(CString icon, CString normal, CString down, CString over, CString disable, CString sixth,
                 short nIconMode, short nFlag, short nTextMargin);
    void SetCheckedImages(CString normal, CString down, CString over, CString disable);
    void SetDefaultImages(int nType);
    // The setters for icons, colours and text-only mode just store the value; the caller has to
    // invalidate the button, which SetCheck and SetPressed do themselves.
    void SetIcon(CString path) { ReplaceIcon(m_pIcon, path); }
    void SetIconDown(CString path) { ReplaceIcon(m_pIconDown, path); }
    void SetIconOver(CString path) { ReplaceIcon(m_pIconOver, path); }
    void SetIconDisable(CString path) { ReplaceIcon(m_pIconDisable, path); }
    void SetTextColor(COLORREF cr) { m_crText = cr; }
    void SetCheckedTextColor(COLORREF cr) { m_crTextChecked = cr; }
    void SetDownTextColor(COLORREF cr) { m_crTextDown = cr; }
    void SetOverTextColor(COLORREF cr) { m_crTextOver = cr; }
    void SetTransparency(int nPercent) { m_nTransparency = nPercent; }
    void SetFontSize(UINT nPointSize10);
    void SetPressed(BOOL bPressed);
    void SetCheck(UINT nCheck);
    UINT GetCheck() const { return static_cast<UINT>(m_nChecked); }
    void SetTextOnly(BOOL bTextOnly) { m_bTextOnly = bTextOnly; }
    void SetToolTipText(CString text) { m_strToolTip = text; }
    void UpdateBgDC(CDC* pParentDC, int offsetX, int offsetY);
    virtual void DrawItem(LPDRAWITEMSTRUCT lpDIS);
    void DetachSharedImages();

    // The images every button of a kind shares, from the context's skin;
    // loaded before the first window that shows them.
    static void LoadSharedImages(const CSkinContext& skin);
    static void LoadSharedImages3(const CSkinContext& skin);
    static void FreeSharedImages();

    void DrawButton(CDC* pDC, RECT rc, BOOL bSiblings);
    BOOL HasOverlappingButton();
    void DrawOverlappingButtons(CDC* pDC);
    void ClipOverlappingButtons(CDC* pDC);

    void PreSubclassWindow() override;
    INT_PTR OnToolHitTest(CPoint point, TOOLINFOW* pTI) const override;
    BOOL PreTranslateMessage(MSG* pMsg) override;
    BOOL OnChildNotify(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* pResult) override;

    BYTE m_bHover = FALSE;
    CString m_strToolTip;
    Gdiplus::Image* m_pIcon = nullptr;
    Gdiplus::Image* m_pIconDown = nullptr;
    Gdiplus::Image* m_pIconOver = nullptr;
    Gdiplus::Image* m_pIconDisable = nullptr;
    // Last fallback for every state; when it is null too, no face is drawn.
    Gdiplus::Image* m_pNormal;
    Gdiplus::Image* m_pDown;
    // May be m_pNormal's own image, borrowed when SetSkin gets no disable path.
    Gdiplus::Image* m_pDisable;
    Gdiplus::Image* m_pOver;
    Gdiplus::Image* m_pCheckedNormal;
    Gdiplus::Image* m_pCheckedDown = nullptr;
    Gdiplus::Image* m_pCheckedOver = nullptr;
    Gdiplus::Image* m_pCheckedDisable = nullptr;
    Gdiplus::Image* m_pSixth = nullptr;
    // DrawButton insets the caption by this plus 2 pixels on each side: a margin of 4 in a button
    // 100 wide leaves x = 6 to 94.
    short m_nTextMargin = 0;
    COLORREF m_crText;
    // DrawButton adds vertical centring and the single-line flag to this.
    UINT m_nTextFormat = DT_CENTER;
    COLORREF m_crTextChecked = RGB(0, 240, 255);
    COLORREF m_crTextDisabled = RGB(50, 50, 50);
    COLORREF m_crTextDown = RGB(96, 96, 96);
    COLORREF m_crTextOver;
    HCURSOR m_hHandCursor = nullptr;
    int m_nPressed = 0;
    // Any nonzero value draws as checked; GetCheck returns the value as it was set.
    int m_nChecked = 0;
    // Goes to DrawImageEx for the state image only; the icon is drawn without it.
    int m_nTransparency = 1;
    int m_nFontSize;
    CDC m_dcBackground;
    CBitmap m_bmpBackground;
    HGDIOBJ m_hOldBackground = nullptr;
    // TRUE while m_bmpBackground is selected into m_dcBackground; only then may m_hOldBackground
    // be put back.
    BYTE m_bBgValid = FALSE;
    BYTE m_bBgCaptured = FALSE;
    int m_bTextOnly = 0;
    short m_nIconMode = 0;
    short m_nFlag = 0;

protected:
    int OnCreate(LPCREATESTRUCT lpcs);
    BOOL OnEraseBkgnd(CDC* pDC);
    void OnPaint();
    void OnMouseMove(UINT nFlags, CPoint point);
    void OnMouseLeave();
    void OnLButtonDown(UINT nFlags, CPoint point);
    void OnLButtonUp(UINT nFlags, CPoint point);
    // Swallows the second press of a double-click, so it posts no press message; its release still
    // runs OnLButtonUp and posts 101.
    void OnLButtonDblClk(UINT, CPoint) {}
    void OnKillFocus(CWnd* pNewWnd);
    BOOL OnSetCursor(CWnd* pWnd, UINT nHitTest, UINT message);
    void OnDestroy();
    BOOL OnNeedText(UINT id, NMHDR* pNMHDR, LRESULT* pResult);

private:
    static BOOL IsShared(const Gdiplus::Image* pImage);
    // Frees an owned image (never a shared one) and clears the slot.
    void FreeImage(Gdiplus::Image*& slot);
    void ReplaceImage(Gdiplus::Image*& slot, const CString& path);
    void ReplaceIcon(Gdiplus::Image*& slot, const CString& path);
    void FreeOwnedImages();
    void DrawImageAndIcon(CDC* pDC, Gdiplus::Image* pImage, RECT rc, Gdiplus::Image* pIcon);
    // Asks for no erasing, since DrawButton copies a picture over the whole client area; does
    // nothing before the window exists.
    void Repaint() {
        if (GetSafeHwnd())
            ::InvalidateRect(m_hWnd, nullptr, FALSE);
    }

    DECLARE_MESSAGE_MAP()
};
