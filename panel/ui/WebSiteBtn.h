// The image button of the karaoke information dialogs: an owner-drawn system
// button (push button, check box or radio button) with state images, icons,
// a hand cursor while hovered and a grey face when disabled.
#pragma once

#include <afxcmn.h>
#include <afxwin.h>

#include <gdiplus.h>

// The maker's web site, where the settings name no other address.
inline constexpr wchar_t kMakerWebAddress[] = L"https://www.quorvel.example/";

// Posted to the other members of a radio button's group when it is checked.
#define WM_SKINBUTTON_UNCHECK 0x500

class CWebSiteBtn : public CButton {
    DECLARE_DYNAMIC(CWebSiteBtn)
public:
    enum { KIND_PUSH = 0, KIND_CHECK = 2, KIND_RADIO = 4 };
    enum { ALIGN_LEFT = 1, ALIGN_CENTRE = 2, ALIGN_RIGHT = 3 };

    CWebSiteBtn();
    ~CWebSiteBtn() override;

    void SetSkin(CString icon, CString normal, CString down, CString over, CString disable, CString focus,
                 short nValue1, short nValue2, short nTextMargin);
    // While on, the window shows the hand cursor and asks to hear when the
    // pointer leaves.
    void SetHandCursor(BOOL bOn);
    static int KindFromStyle(DWORD dwStyle);

    void PreSubclassWindow() override;
    void DrawItem(LPDRAWITEMSTRUCT lpDIS) override;
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

    int m_bThreePart = 1;
    int m_nFontSize;
    CDC m_dcBackground;
    CBitmap m_bmpBackground;
    HGDIOBJ m_hOldBackground = nullptr;
    BYTE m_bBgCaptured = FALSE;
    BYTE m_bChecked = FALSE;
    int m_nKind = KIND_PUSH;
    BYTE m_bHover = FALSE;
    BYTE m_bPressedTracking = FALSE;
    CToolTipCtrl m_toolTip;
    Gdiplus::Image* m_pIcon = nullptr;
    Gdiplus::Image* m_pIconChecked = nullptr;
    Gdiplus::Image* m_pIconHover = nullptr;
    Gdiplus::Image* m_pNormal = nullptr;
    Gdiplus::Image* m_pDown = nullptr;
    Gdiplus::Image* m_pDisable = nullptr;
    Gdiplus::Image* m_pOver = nullptr;
    Gdiplus::Image* m_pFocus = nullptr;
    short m_nTextMargin = 0;
    COLORREF m_crText;
    UINT m_nTextFormat = DT_CENTER;
    COLORREF m_crTextDisabled = RGB(50, 50, 50);
    int m_nIconAlign = ALIGN_CENTRE;
    short m_nValue1 = 0;
    short m_nValue2 = 0;
    // The hand is answered through WM_SETCURSOR; the class cursor, shared by
    // every button, is never changed.
    BOOL m_bHandCursorOn = FALSE;
    HCURSOR m_hHandCursor = nullptr;

protected:
    int OnCreate(LPCREATESTRUCT lpcs);
    BOOL OnEraseBkgnd(CDC* pDC);
    void OnMouseMove(UINT nFlags, CPoint point);
    void OnMouseLeave();
    void OnLButtonDown(UINT nFlags, CPoint point);
    void OnLButtonUp(UINT nFlags, CPoint point);
    void OnLButtonDblClk(UINT nFlags, CPoint point);
    void OnKeyDown(UINT nChar, UINT nRepCnt, UINT nFlags);
    void OnKillFocus(CWnd* pNewWnd);
    BOOL OnSetCursor(CWnd* pWnd, UINT nHitTest, UINT message);
    void OnDestroy();

private:
    void ReplaceImage(Gdiplus::Image*& slot, const CString& path);
    void FreeImages();
    void RelayToTip();
    BOOL UnderCursor() const;
    BOOL TrackLeave(DWORD dwFlags);
    void DrawImage(CDC* pDC, Gdiplus::Image* pImage, RECT rc, BOOL bGrey, Gdiplus::Image* pIcon);
    void DrawIcon(Gdiplus::Graphics& g, Gdiplus::Image* pIcon, const RECT& rc, BOOL bGrey);
    LRESULT OnSetCheck(WPARAM wParam);

    DECLARE_MESSAGE_MAP()
};
