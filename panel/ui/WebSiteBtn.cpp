// The image button: owner drawing, check and radio behaviour, hover and the
// hand cursor.
#include "WebSiteBtn.h"

#include "DrawHelpers.h"
#include "SkinContext.h"
#include "SkinImage.h"

// Wraps a system button so that its looks come from skin images. The style is read for the kind
// and the button made owner-drawn; from then on check, hover and press state live in the class's
// own members. The press, release and key handlers update that state and then call Default, which
// leaves capture, focus and click notification to the system button. Check state goes through
// BM_SETCHECK and BM_GETCHECK, answered in WindowProc. DrawItem restores the background saved by
// the first erase and lays image, icon and caption over it according to that state.
IMPLEMENT_DYNAMIC(CWebSiteBtn, CButton)

BEGIN_MESSAGE_MAP(CWebSiteBtn, CButton)
ON_WM_CREATE()
ON_WM_ERASEBKGND()
ON_WM_MOUSEMOVE()
ON_WM_MOUSELEAVE()
ON_WM_LBUTTONDOWN()
ON_WM_LBUTTONUP()
ON_WM_LBUTTONDBLCLK()
ON_WM_KEYDOWN()
ON_WM_KILLFOCUS()
ON_WM_SETCURSOR()
ON_WM_DESTROY()
END_MESSAGE_MAP()

CWebSiteBtn::CWebSiteBtn() : m_nFontSize(SkinContextOf(this).m_nFontSize), m_crText(SkinContextOf(this).m_crText) {}

CWebSiteBtn::~CWebSiteBtn() {
    FreeImages();
    // m_bmpBackground is declared after m_dcBackground and so is destroyed before it. A bitmap
    // cannot be deleted while a DC holds it, hence the old one is selected back and the DC deleted
    // here.
    if (m_bBgCaptured) {
        ::SelectObject(m_dcBackground, m_hOldBackground);
        m_dcBackground.DeleteDC();
    }
}

// BS_AUTOCHECKBOX is 3 and BS_AUTORADIOBUTTON is 9. For 9, 9 & 3 gives 1, so the first test fails
// and the second matches; BS_CHECKBOX, 2, passes neither and is treated as a push button.
int CWebSiteBtn::KindFromStyle(DWORD dwStyle) {
    if ((dwStyle & 3) == 3)
        return KIND_CHECK;
    if ((dwStyle & 9) == 9)
        return KIND_RADIO;
    return KIND_PUSH;
}

void CWebSiteBtn::PreSubclassWindow() {
    // Must come before BS_OWNERDRAW is added: that value is 11, and 11 & 3 is 3, so a push or
    // radio button would then read as a check box.
    m_nKind = KindFromStyle(GetStyle());
    CButton::PreSubclassWindow();
    ModifyStyle(0, BS_OWNERDRAW);
}

// An empty path keeps the present image. m_pDisable may point to the same object as m_pNormal, so
// a shared image is not deleted through the disabled slot, and replacing m_pNormal first clears
// the alias that would otherwise dangle. Sharing between other slots is not recognised and would
// delete an image twice.
void CWebSiteBtn::ReplaceImage(Gdiplus::Image*& slot, const CString& path) {
    if (path.IsEmpty())
        return;
    if (slot != m_pNormal && &slot == &m_pDisable)
        delete slot;
    else if (&slot != &m_pDisable) {
        if (&slot == &m_pNormal && m_pDisable == m_pNormal)
            m_pDisable = nullptr;
        delete slot;
    }
    slot = LoadImageFile(path);
}

// The button owns the images in its slots, including m_pIconChecked and m_pIconHover, which
// SetSkin does not fill. A shared disabled image is deleted once, as m_pNormal; nulling the slots
// lets both OnDestroy and the destructor call this.
void CWebSiteBtn::FreeImages() {
    if (m_pDisable != m_pNormal)
        delete m_pDisable;
    m_pDisable = nullptr;
    for (Gdiplus::Image** slot :
         {&m_pIcon, &m_pIconChecked, &m_pIconHover, &m_pNormal, &m_pDown, &m_pOver, &m_pFocus}) {
        delete *slot;
        *slot = nullptr;
    }
}

void CWebSiteBtn::SetSkin(CString icon, CString normal, CString down, CString over, CString disable, CString focus,
                          short nValue1, short nValue2, short nTextMargin) {
    ReplaceImage(m_pIcon, icon);
    ReplaceImage(m_pNormal, normal);
    for (auto [slot, path] : {std::pair{&m_pDown, down}, std::pair{&m_pOver, over}}) {
        // The literal text NULL removes the image, so drawing falls back to m_pNormal, whereas an
        // empty path leaves the old image in place.
        if (path == L"NULL") {
            delete *slot;
            *slot = nullptr;
        } else {
            ReplaceImage(*slot, path);
        }
    }
    if (!disable.IsEmpty()) {
        ReplaceImage(m_pDisable, disable);
    } else if (!normal.IsEmpty()) {
        if (m_pDisable != m_pNormal)
            delete m_pDisable;
        m_pDisable = m_pNormal;
    }
    ReplaceImage(m_pFocus, focus);
    m_nValue1 = nValue1;
    m_nValue2 = nValue2;
    m_nTextMargin = nTextMargin < 0 ? 0 : nTextMargin;
}

BOOL CWebSiteBtn::TrackLeave(DWORD dwFlags) {
    TRACKMOUSEEVENT tme{sizeof tme, dwFlags, m_hWnd, 0};
    return ::TrackMouseEvent(&tme);
}

void CWebSiteBtn::SetHandCursor(BOOL bOn) {
    if (bOn) {
        // Loaded on first use and without LR_SHARED, so the handle is the button's own and
        // OnDestroy has to destroy it.
        if (!m_hHandCursor)
            m_hHandCursor = static_cast<HCURSOR>(::LoadImageW(AfxGetResourceHandle(),
                                                              MAKEINTRESOURCEW(SkinContextOf(this).m_nHandCursorId),
                                                              IMAGE_CURSOR, 0, 0, LR_DEFAULTSIZE));
        m_bHandCursorOn = TRUE;
        TrackLeave(TME_LEAVE);
    } else {
        m_bHandCursorOn = FALSE;
        TrackLeave(TME_LEAVE | TME_CANCEL);
    }
}

BOOL CWebSiteBtn::OnSetCursor(CWnd*, UINT nHitTest, UINT) {
    if (m_bHandCursorOn && m_hHandCursor && nHitTest == HTCLIENT) {
        ::SetCursor(m_hHandCursor);
        return TRUE;
    }
    return static_cast<BOOL>(Default());
}

BOOL CWebSiteBtn::UnderCursor() const {
    POINT pt;
    ::GetCursorPos(&pt);
    return ::WindowFromPoint(pt) == m_hWnd;
}

void CWebSiteBtn::RelayToTip() {
    if (!m_toolTip.GetSafeHwnd())
        return;
    const MSG* pMsg = AfxGetCurrentMessage();
    CRect rc;
    GetClientRect(&rc);
    // LOWORD is unsigned: while the mouse is captured, a pointer 5 pixels left of the button gives
    // 65531, which fails this test just as a pointer past the right edge does, and the tip is
    // switched off.
    if (static_cast<int>(LOWORD(pMsg->lParam)) < rc.Width()) {
        m_toolTip.Activate(TRUE);
        MSG msg = *pMsg;
        msg.hwnd = m_hWnd;
        m_toolTip.RelayEvent(&msg);
    } else {
        m_toolTip.Activate(FALSE);
    }
}

int CWebSiteBtn::OnCreate(LPCREATESTRUCT) {
    return Default() == -1 ? -1 : 0;
}

BOOL CWebSiteBtn::OnEraseBkgnd(CDC* pDC) {
    // The first erase copies the pixels already showing in the client area; DrawItem puts them
    // back beneath images with transparent parts. Later erases do nothing and still report the
    // background as done.
    if (!m_bBgCaptured) {
        CRect rc;
        GetClientRect(&rc);
        m_dcBackground.CreateCompatibleDC(pDC);
        m_bmpBackground.CreateCompatibleBitmap(pDC, rc.Width(), rc.Height());
        m_hOldBackground = ::SelectObject(m_dcBackground, m_bmpBackground);
        m_dcBackground.BitBlt(0, 0, rc.Width(), rc.Height(), pDC, 0, 0, SRCCOPY);
        m_bBgCaptured = TRUE;
    }
    return TRUE;
}

void CWebSiteBtn::OnMouseMove(UINT, CPoint) {
    SetHandCursor(TRUE);
    RelayToTip();
    if (m_bPressedTracking && ::GetCapture() == m_hWnd) {
        // BST_PUSHED is 4, so the masked value is reduced to 0 or 1 before the comparison with
        // UnderCursor's result. The two differ when a held press crosses the button's edge.
        const BOOL pushed = (GetState() & BST_PUSHED) != 0;
        const BOOL under = UnderCursor();
        if (pushed != under) {
            SetState(under);
            Invalidate(TRUE);
        }
    } else if (!m_bHover && TrackLeave(TME_LEAVE)) {
        m_bHover = TRUE;
        Invalidate(TRUE);
    }
    Default();
}

void CWebSiteBtn::OnMouseLeave() {
    m_bHover = FALSE;
    Invalidate(TRUE);
    SetHandCursor(FALSE);
}

void CWebSiteBtn::OnLButtonDown(UINT, CPoint) {
    RelayToTip();
    if (m_bHover && TrackLeave(TME_LEAVE | TME_CANCEL))
        m_bHover = FALSE;
    // Set before Default, in which the system button takes the capture and goes into its pushed
    // state, because DrawItem picks the caption colour from this flag.
    m_bPressedTracking = TRUE;
    Default();
}

void CWebSiteBtn::OnLButtonUp(UINT, CPoint) {
    // The check changes before Default lets the system button notify the parent, so a click
    // handler that sends BM_GETCHECK gets the new state. A release off the button leaves the check
    // as it was. A radio button is set to 1, not flipped, so clicking a chosen one keeps it
    // chosen.
    if ((m_nKind == KIND_CHECK || m_nKind == KIND_RADIO) && UnderCursor())
        SendMessage(BM_SETCHECK, m_nKind == KIND_CHECK ? !m_bChecked : 1);
    RelayToTip();
    m_bPressedTracking = FALSE;
    Default();
}

void CWebSiteBtn::OnLButtonDblClk(UINT, CPoint) {
    // A double click is a second press.
    const MSG* pMsg = AfxGetCurrentMessage();
    SendMessage(WM_LBUTTONDOWN, pMsg->wParam, pMsg->lParam);
}

void CWebSiteBtn::OnKeyDown(UINT nChar, UINT, UINT) {
    if (nChar == VK_SPACE && (m_nKind == KIND_CHECK || m_nKind == KIND_RADIO))
        SendMessage(BM_SETCHECK, m_nKind == KIND_CHECK ? !m_bChecked : 1);
    Default();
}

void CWebSiteBtn::OnKillFocus(CWnd*) {
    if (::GetCapture() == m_hWnd) {
        ::ReleaseCapture();
        m_bPressedTracking = FALSE;
    }
    Default();
}

void CWebSiteBtn::OnDestroy() {
    Default();
    FreeImages();
    if (m_hHandCursor) {
        ::DestroyCursor(m_hHandCursor);
        m_hHandCursor = nullptr;
    }
}

LRESULT CWebSiteBtn::OnSetCheck(WPARAM wParam) {
    m_bChecked = m_nKind == KIND_PUSH ? 0 : static_cast<BYTE>(wParam != 0);
    if (m_nKind == KIND_RADIO && m_bChecked) {
        if (CWnd* pParent = GetParent()) {
            // The group walk wraps round and ends on coming back to this button. The message is
            // posted, so the other members clear themselves when the thread next takes messages,
            // and their handling of it does not walk the group again.
            for (HWND h = ::GetNextDlgGroupItem(pParent->m_hWnd, m_hWnd, FALSE); h && h != m_hWnd;
                 h = ::GetNextDlgGroupItem(pParent->m_hWnd, h, FALSE))
                ::PostMessageW(h, WM_SKINBUTTON_UNCHECK, 0, 0);
        }
    }
    Invalidate(TRUE);
    return 0;
}

LRESULT CWebSiteBtn::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    // An owner-drawn system button keeps no check state, so both check messages are answered from
    // m_bChecked instead of being passed to CButton.
    case BM_SETCHECK:
        return OnSetCheck(wParam);
    case BM_GETCHECK:
        return m_bChecked;
    case WM_SKINBUTTON_UNCHECK:
        if (m_bChecked) {
            m_bChecked = FALSE;
            Invalidate(TRUE);
        }
        return 0;
    default:
        return CButton::WindowProc(message, wParam, lParam);
    }
}

void CWebSiteBtn::DrawIcon(Gdiplus::Graphics& g, Gdiplus::Image* pIcon, const RECT& rc, BOOL bGrey) {
    if (!pIcon)
        return;
    const int iw = static_cast<int>(pIcon->GetWidth()), ih = static_cast<int>(pIcon->GetHeight());
    const int w = rc.right - rc.left, h = rc.bottom - rc.top;
    // In a rectangle from 0 to 100, a 20 wide icon gets x = 3 on the left, 77 on the right and 40
    // centred. An odd spare pixel goes above the icon: height 25 and icon 16 give y = (25 - 16 +
    // 1) / 2 = 5.
    const int x = m_nIconAlign == ALIGN_LEFT    ? rc.left + 3
                  : m_nIconAlign == ALIGN_RIGHT ? rc.right - iw - 3
                                                : rc.left + (w - iw) / 2;
    const int y = rc.top + (h - ih + 1) / 2;
    Gdiplus::ImageAttributes grey;
    if (bGrey)
        grey.SetColorMatrix(&GreyscaleMatrix(), Gdiplus::ColorMatrixFlagsDefault, Gdiplus::ColorAdjustTypeBitmap);
    g.DrawImage(pIcon, Gdiplus::Rect(x, y, iw, ih), 0, 0, iw, ih, Gdiplus::UnitPixel, bGrey ? &grey : nullptr);
}

void CWebSiteBtn::DrawImage(CDC* pDC, Gdiplus::Image* pImage, RECT rc, BOOL bGrey, Gdiplus::Image* pIcon) {
    if (!pImage)
        return;
    Gdiplus::Graphics g(pDC->GetSafeHdc());
    g.SetInterpolationMode(Gdiplus::InterpolationModeHighQualityBicubic);
    DrawImageThreePart(&g, pImage, rc.left, rc.top, rc.right, rc.bottom, m_bThreePart, 15, 15);
    DrawIcon(g, pIcon ? pIcon : m_pIcon, rc, bGrey);
}

void CWebSiteBtn::DrawItem(LPDRAWITEMSTRUCT lpDIS) {
    CDC* pDC = CDC::FromHandle(lpDIS->hDC);
    const CRect item(lpDIS->rcItem);
    if (m_bBgCaptured)
        pDC->BitBlt(0, 0, item.Width(), item.Height(), &m_dcBackground, 0, 0, SRCCOPY);
    // The pressed look follows the button's state as the press and the moves
    // set it; a draw never changes it, or a press drawn after the pointer
    // moved on would lose its click.
    CRect text = item;
    text.left += m_nTextMargin + 2;
    text.right -= m_nTextMargin + 2;
    CString caption;
    GetWindowText(caption);
    pDC->SetBkMode(TRANSPARENT);
    CFont pointFont;
    SkinContextOf(this).CreateSkinFont(pointFont, m_nFontSize, pDC);
    CFont* pOldFont = pDC->SelectObject(&pointFont);

    if (lpDIS->itemState & ODS_DISABLED) {
        Gdiplus::Image* pImage = m_pDisable ? m_pDisable : m_pNormal;
        if (!pImage) {
            pDC->FillSolidRect(&item, ::GetSysColor(COLOR_BTNFACE));
        } else if (pImage == m_pDisable) {
            // Also reached when m_pDisable shares the normal image. The matrix halves the alpha,
            // so the restored background shows through.
            Gdiplus::Graphics g(pDC->GetSafeHdc());
            Gdiplus::ColorMatrix half = {
                {{1, 0, 0, 0, 0}, {0, 1, 0, 0, 0}, {0, 0, 1, 0, 0}, {0, 0, 0, 0.5f, 0}, {0, 0, 0, 0, 1}}};
            Gdiplus::ImageAttributes attr;
            attr.SetColorMatrix(&half, Gdiplus::ColorMatrixFlagsDefault, Gdiplus::ColorAdjustTypeBitmap);
            g.DrawImage(pImage, Gdiplus::Rect(0, 0, item.Width(), item.Height()), 0, 0,
                        static_cast<int>(pImage->GetWidth()), static_cast<int>(pImage->GetHeight()), Gdiplus::UnitPixel,
                        &attr);
        } else {
            DrawImage(pDC, pImage, item, TRUE, nullptr);
        }
        if (!caption.IsEmpty()) {
            pDC->SetTextColor(m_crTextDisabled);
            pDC->DrawText(caption, &text, m_nTextFormat | DT_VCENTER | DT_SINGLELINE);
        }
        pDC->SelectObject(pOldFont);
        return;
    }

    if (m_nKind == KIND_CHECK) {
        m_nIconAlign = ALIGN_LEFT;
        m_nTextFormat = DT_LEFT;
        Gdiplus::Image* pIcon = SendMessage(BM_GETCHECK) ? m_pIconChecked : m_pIcon;
        Gdiplus::Graphics g(pDC->GetSafeHdc());
        DrawIcon(g, pIcon, item, TRUE);
    } else {
        Gdiplus::Image* pImage;
        Gdiplus::Image* pIcon = nullptr;
        // The order is the rank: pressed or checked hides hover, and hover hides focus. A state
        // without its own image falls back to m_pNormal, and a null icon makes DrawImage use
        // m_pIcon.
        if ((lpDIS->itemState & ODS_SELECTED) || m_bChecked) {
            pImage = m_pDown ? m_pDown : m_pNormal;
            pIcon = m_pIconChecked;
            text.OffsetRect(1, 1);
        } else if (m_bHover) {
            pImage = m_pOver ? m_pOver : m_pNormal;
            pIcon = m_pIconHover;
        } else if (lpDIS->itemState & ODS_FOCUS) {
            pImage = m_pFocus ? m_pFocus : m_pNormal;
        } else {
            pImage = m_pNormal;
        }
        if (!pImage)
            pDC->FillSolidRect(&item, ::GetSysColor(COLOR_BTNFACE));
        else
            DrawImage(pDC, pImage, item, FALSE, pIcon);
    }
    // The room is measured on m_pIcon whichever icon was drawn, so a change of icon does not move
    // the caption. With no margin and a 16 wide icon on the left, text starts at 2 + 16 + 5 = 23,
    // clear of the icon's end at 19.
    if (m_pIcon) {
        if (m_nIconAlign == ALIGN_LEFT)
            text.left += static_cast<int>(m_pIcon->GetWidth()) + 5;
        else if (m_nIconAlign == ALIGN_RIGHT)
            text.right -= static_cast<int>(m_pIcon->GetWidth());
    }
    if (!caption.IsEmpty()) {
        pDC->SetTextColor(m_bPressedTracking ? RGB(100, 100, 100) : m_crText);
        // A font set on the window replaces the skin font here; without one, pointFont stays
        // selected.
        HFONT own = reinterpret_cast<HFONT>(SendMessage(WM_GETFONT));
        if (own)
            pDC->SelectObject(own);
        pDC->DrawText(caption, &text, m_nTextFormat | DT_VCENTER | DT_SINGLELINE);
        pDC->SelectObject(&pointFont);
    }
    pDC->SelectObject(pOldFont);
}
