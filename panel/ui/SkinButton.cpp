// The skinned button: state images, icons, caption, overlapping siblings and
// the shared default faces.
#include "SkinButton.h"

#include "DrawHelpers.h"
#include "SkinContext.h"
#include "SkinFiles.h"
#include "SkinImage.h"

#include <cwchar>

namespace {

// The shared faces: sets 1, 3 and 7 (normal, down, disable, over, checked
// normal); set 3 and 7 have no disable image.
struct SharedImages {
    Gdiplus::Image* normal1 = nullptr;
    Gdiplus::Image* down1 = nullptr;
    Gdiplus::Image* disable1 = nullptr;
    Gdiplus::Image* over1 = nullptr;
    Gdiplus::Image* power1 = nullptr;
    Gdiplus::Image* normal3 = nullptr;
    Gdiplus::Image* click3 = nullptr;
    Gdiplus::Image* over3 = nullptr;
    Gdiplus::Image* normal7 = nullptr;
    Gdiplus::Image* click7 = nullptr;
    Gdiplus::Image* over7 = nullptr;
    Gdiplus::Image** All() { return &normal1; }
    // Must equal the number of pointers above: 5 of set 1 and 3 each of sets 3 and 7. All() starts
    // at normal1, so that member stays first. An image left out of the count would be neither
    // freed nor recognised as shared, and a button would delete it.
    static const int kCount = 11;
} g_shared;

Gdiplus::Image* LoadSkinFile(const CSkinContext& skin, LPCWSTR name) {
    return LoadImageFile(skin.SkinFilePath(name));
}

}  // namespace

IMPLEMENT_DYNAMIC(CxSkinButton, CWnd)

BEGIN_MESSAGE_MAP(CxSkinButton, CWnd)
ON_WM_CREATE()
ON_WM_ERASEBKGND()
ON_WM_PAINT()
ON_WM_MOUSEMOVE()
ON_WM_MOUSELEAVE()
ON_WM_LBUTTONDOWN()
ON_WM_LBUTTONUP()
ON_WM_LBUTTONDBLCLK()
ON_WM_KILLFOCUS()
ON_WM_SETCURSOR()
ON_WM_DESTROY()
ON_NOTIFY_EX_RANGE(TTN_NEEDTEXTW, 0, 0xFFFF, &CxSkinButton::OnNeedText)
ON_NOTIFY_EX_RANGE(TTN_NEEDTEXTA, 0, 0xFFFF, &CxSkinButton::OnNeedText)
END_MESSAGE_MAP()

CxSkinButton::CxSkinButton()
    : m_pNormal(g_shared.normal1),
      m_pDown(g_shared.down1),
      m_pDisable(g_shared.disable1),
      m_pOver(g_shared.over1),
      m_pCheckedNormal(g_shared.power1),
      m_crText(SkinContextOf(this).m_crText),
      m_crTextOver(SkinContextOf(this).m_crText),
      m_nFontSize(SkinContextOf(this).m_nFontSize) {}

// The old bitmap goes back into the DC before the DC goes, which leaves m_bmpBackground free to be
// deleted by its own destructor.
CxSkinButton::~CxSkinButton() {
    FreeOwnedImages();
    if (m_bBgValid) {
        ::SelectObject(m_dcBackground, m_hOldBackground);
        m_dcBackground.DeleteDC();
    }
}

// Empties all slots first, set 3 included, so it has to run before LoadSharedImages3 and while no
// button still points at an image of an earlier load.
void CxSkinButton::LoadSharedImages(const CSkinContext& skin) {
    FreeSharedImages();
    g_shared.normal1 = LoadSkinFile(skin, skinfiles::kBtn1Normal);
    g_shared.down1 = LoadSkinFile(skin, skinfiles::kBtn1Down);
    g_shared.disable1 = LoadSkinFile(skin, skinfiles::kBtn1Disable);
    g_shared.over1 = LoadSkinFile(skin, skinfiles::kBtn1Over);
    g_shared.power1 = LoadSkinFile(skin, skinfiles::kBtn1Power);
    g_shared.normal7 = LoadSkinFile(skin, skinfiles::kBtn7Normal);
    g_shared.click7 = LoadSkinFile(skin, skinfiles::kBtn7Click);
    g_shared.over7 = LoadSkinFile(skin, skinfiles::kBtn7Over);
}

void CxSkinButton::LoadSharedImages3(const CSkinContext& skin) {
    g_shared.normal3 = LoadSkinFile(skin, skinfiles::kBtn3Normal);
    g_shared.click3 = LoadSkinFile(skin, skinfiles::kBtn3Click);
    g_shared.over3 = LoadSkinFile(skin, skinfiles::kBtn3Over);
}

// Every button must have let go of the shared images before this runs. Once the slots are null,
// IsShared no longer recognises such a pointer, and a button that kept one would delete it a
// second time.
void CxSkinButton::FreeSharedImages() {
    Gdiplus::Image** all = g_shared.All();
    for (int i = 0; i < SharedImages::kCount; ++i) {
        delete all[i];
        all[i] = nullptr;
    }
}

BOOL CxSkinButton::IsShared(const Gdiplus::Image* pImage) {
    Gdiplus::Image** all = g_shared.All();
    for (int i = 0; i < SharedImages::kCount; ++i)
        if (pImage && all[i] == pImage)
            return TRUE;
    return FALSE;
}

// Only one kind of sharing within a button is known here, m_pDisable pointing at m_pNormal's
// image. Free m_pDisable before m_pNormal changes, or the test no longer matches and the image is
// deleted twice.
void CxSkinButton::FreeImage(Gdiplus::Image*& slot) {
    // The disable slot may share the button's own normal image.
    if (slot && !IsShared(slot) && !(&slot == &m_pDisable && slot == m_pNormal))
        delete slot;
    slot = nullptr;
}

// An empty path keeps the current image. With any other path the old image is gone before the new
// one is loaded, so a failed load does not bring it back.
void CxSkinButton::ReplaceImage(Gdiplus::Image*& slot, const CString& path) {
    if (path.IsEmpty())
        return;
    if (m_pDisable == slot && &slot == &m_pNormal)
        m_pDisable = nullptr;  // it shared the old normal image
    FreeImage(slot);
    slot = LoadImageFile(path);
}

void CxSkinButton::ReplaceIcon(Gdiplus::Image*& slot, const CString& path) {
    if (path.IsEmpty())
        return;
    FreeImage(slot);
    slot = LoadImageFile(path);
}

// m_pDisable goes first because it may borrow m_pNormal's image, and FreeImage can see that only
// while m_pNormal still holds it. The slots end up null, so a second call does nothing.
void CxSkinButton::FreeOwnedImages() {
    FreeImage(m_pDisable);
    for (Gdiplus::Image** slot : {&m_pIcon, &m_pIconDown, &m_pIconOver, &m_pIconDisable, &m_pNormal, &m_pDown, &m_pOver,
                                  &m_pCheckedNormal, &m_pCheckedDown, &m_pCheckedOver, &m_pCheckedDisable, &m_pSixth})
        FreeImage(*slot);
}

BOOL CxSkinButton::Create(LPCWSTR caption, DWORD dwStyle, const RECT& rc, CWnd* pParent, UINT nID) {
    if (!CWnd::Create(L"button", nullptr, dwStyle, rc, pParent, nID))
        return FALSE;
    SetWindowText(caption);
    return TRUE;
}

// An empty path keeps a slot as it is; the text NULL empties the down or over slot, and DrawButton
// then falls back to the normal image. Without a disable path, a new normal image also serves as
// the disabled one.
void CxSkinButton::SetSkin(CString icon, CString normal, CString down, CString over, CString disable, CString sixth,
                           short nIconMode, short nFlag, short nTextMargin) {
    ReplaceIcon(m_pIcon, icon);
    ReplaceImage(m_pNormal, normal);
    if (down == L"NULL")
        FreeImage(m_pDown);
    else
        ReplaceImage(m_pDown, down);
    if (over == L"NULL")
        FreeImage(m_pOver);
    else
        ReplaceImage(m_pOver, over);
    if (!disable.IsEmpty()) {
        ReplaceImage(m_pDisable, disable);
    } else if (!normal.IsEmpty()) {
        // ReplaceImage has already cleared m_pDisable if it borrowed the old normal image, so what
        // is freed here is a separate image or nothing.
        FreeImage(m_pDisable);
        m_pDisable = m_pNormal;
    }
    ReplaceImage(m_pSixth, sixth);
    // Values out of range are ignored, so passing -1 keeps a setting.
    if (nIconMode >= 0 && nIconMode <= 2)
        m_nIconMode = nIconMode;
    if (nFlag >= 0 && nFlag <= 1)
        m_nFlag = nFlag;
    if (nTextMargin >= 0 && nTextMargin <= 100)
        m_nTextMargin = nTextMargin;
}

void CxSkinButton::SetCheckedImages(CString normal, CString down, CString over, CString disable) {
    ReplaceImage(m_pCheckedNormal, normal);
    ReplaceImage(m_pCheckedDown, down);
    ReplaceImage(m_pCheckedOver, over);
    ReplaceImage(m_pCheckedDisable, disable);
}

// Types other than 3 and 7 change nothing. The slots receive borrowed pointers from g_shared, so
// LoadSharedImages, and for type 3 also LoadSharedImages3, must have run before.
void CxSkinButton::SetDefaultImages(int nType) {
    if (nType != 3 && nType != 7)
        return;
    // m_pDisable may borrow the normal image, so it is freed first. It stays null, because sets 3
    // and 7 bring no disabled face, and DrawButton then uses the normal one.
    FreeImage(m_pDisable);
    FreeImage(m_pNormal);
    FreeImage(m_pDown);
    FreeImage(m_pOver);
    FreeImage(m_pCheckedNormal);
    const bool three = nType == 3;
    m_pNormal = three ? g_shared.normal3 : g_shared.normal7;
    m_pDown = three ? g_shared.click3 : g_shared.click7;
    m_pOver = three ? g_shared.over3 : g_shared.over7;
    // The checked face is the pressed face. Both slots hold the same shared pointer, which
    // FreeImage clears without deleting.
    m_pCheckedNormal = m_pDown;
    m_crTextChecked = three ? RGB(255, 147, 0) : RGB(64, 196, 204);
}

// Drops pointers to set 1 only; images loaded from files stay, and so do those of sets 3 and 7.
void CxSkinButton::DetachSharedImages() {
    for (Gdiplus::Image** slot : {&m_pNormal, &m_pDown, &m_pDisable, &m_pOver, &m_pCheckedNormal}) {
        if (*slot && (*slot == g_shared.normal1 || *slot == g_shared.down1 || *slot == g_shared.disable1 ||
                      *slot == g_shared.over1 || *slot == g_shared.power1))
            *slot = nullptr;
    }
}

void CxSkinButton::SetFontSize(UINT nPointSize10) {
    if (nPointSize10 <= 500)
        m_nFontSize = static_cast<int>(nPointSize10);
}

void CxSkinButton::SetPressed(BOOL bPressed) {
    if (m_nPressed == bPressed)
        return;
    m_nPressed = bPressed;
    Repaint();
}

void CxSkinButton::SetCheck(UINT nCheck) {
    if (m_nChecked == static_cast<int>(nCheck))
        return;
    m_nChecked = static_cast<int>(nCheck);
    Repaint();
}

// Copies the patch of the parent's picture that lies under the button. A button at (40, 10) in its
// parent with offsets (100, 50) reads from (140, 60) in pParentDC. The copy has the button's
// current size and place, so call this again after a move or a resize.
void CxSkinButton::UpdateBgDC(CDC* pParentDC, int offsetX, int offsetY) {
    if (!pParentDC || !GetSafeHwnd())
        return;
    if (m_bBgValid) {
        ::SelectObject(m_dcBackground, m_hOldBackground);
        m_dcBackground.DeleteDC();
        m_bmpBackground.DeleteObject();
    }
    CRect rc;
    GetWindowRect(&rc);
    GetParent()->ScreenToClient(&rc);
    m_dcBackground.CreateCompatibleDC(pParentDC);
    m_bmpBackground.CreateCompatibleBitmap(pParentDC, rc.Width(), rc.Height());
    m_hOldBackground = ::SelectObject(m_dcBackground, m_bmpBackground);
    m_dcBackground.BitBlt(0, 0, rc.Width(), rc.Height(), pParentDC, rc.left + offsetX, rc.top + offsetY, SRCCOPY);
    m_bBgValid = TRUE;
    m_bBgCaptured = TRUE;
}

// Runs for created and for subclassed buttons alike, so both get the owner-draw style.
void CxSkinButton::PreSubclassWindow() {
    CWnd::PreSubclassWindow();
    ModifyStyle(0, BS_OWNERDRAW);
}

// The position itself serves as the tool id, so each new point counts as another tool: (12, 3)
// gives 3 * 65536 + 12 = 196620. The text is left as a callback, which OnNeedText answers from
// m_strToolTip.
INT_PTR CxSkinButton::OnToolHitTest(CPoint point, TOOLINFOW* pTI) const {
    pTI->hwnd = m_hWnd;
    pTI->uId = static_cast<UINT_PTR>(MAKELONG(point.x, point.y));
    pTI->uFlags = 0;
    ::SetRect(&pTI->rect, point.x - 1, point.y - 1, point.x + 1, point.y + 1);
    pTI->lpszText = LPSTR_TEXTCALLBACKW;
    return MAKELONG(point.x, point.y);
}

BOOL CxSkinButton::PreTranslateMessage(MSG* pMsg) {
    // The space bar never presses a skinned button.
    if (pMsg->message == WM_KEYDOWN && pMsg->wParam == VK_SPACE && pMsg->hwnd == m_hWnd && IsWindowEnabled())
        return TRUE;
    return CWnd::PreTranslateMessage(pMsg);
}

BOOL CxSkinButton::OnChildNotify(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* pResult) {
    if (message == WM_DRAWITEM) {
        DrawItem(reinterpret_cast<LPDRAWITEMSTRUCT>(lParam));
        if (pResult)
            *pResult = TRUE;
        return TRUE;
    }
    return CWnd::OnChildNotify(message, wParam, lParam, pResult);
}

// Text-only buttons ignore WM_DRAWITEM; their background and caption still come from OnPaint.
void CxSkinButton::DrawItem(LPDRAWITEMSTRUCT lpDIS) {
    if (!lpDIS || m_bTextOnly)
        return;
    DrawButton(CDC::FromHandle(lpDIS->hDC), lpDIS->rcItem, TRUE);
}

// FromHandlePermanent gives null for windows without a lasting MFC object, so plain controls are
// skipped. Rectangles that merely touch do not count: the intersection is empty for one ending at
// x = 50 and one starting there.
BOOL CxSkinButton::HasOverlappingButton() {
    CWnd* pParent = GetParent();
    if (!pParent)
        return FALSE;
    CRect own;
    GetWindowRect(&own);
    for (HWND h = ::GetTopWindow(pParent->m_hWnd); h; h = ::GetWindow(h, GW_HWNDNEXT)) {
        CWnd* pWnd = CWnd::FromHandlePermanent(h);
        if (h == m_hWnd || !pWnd || !pWnd->IsKindOf(RUNTIME_CLASS(CxSkinButton)) || !::IsWindowVisible(h))
            continue;
        CRect other, common;
        ::GetWindowRect(h, &other);
        if (common.IntersectRect(&own, &other))
            return TRUE;
    }
    return FALSE;
}

// Draws the visible overlapping siblings into this button's picture at their real places. Shifting
// the viewport lets a sibling draw from (0, 0): with this button at x = 100 and the sibling at
// 130, its pixels start at 30.
void CxSkinButton::DrawOverlappingButtons(CDC* pDC) {
    CWnd* pParent = GetParent();
    CRect own;
    GetWindowRect(&own);
    for (HWND h = ::GetTopWindow(pParent->m_hWnd); h; h = ::GetWindow(h, GW_HWNDNEXT)) {
        CWnd* pWnd = CWnd::FromHandlePermanent(h);
        if (h == m_hWnd || !pWnd || !pWnd->IsKindOf(RUNTIME_CLASS(CxSkinButton)) || !::IsWindowVisible(h))
            continue;
        CRect other, common;
        ::GetWindowRect(h, &other);
        if (!common.IntersectRect(&own, &other))
            continue;
        auto* pSibling = static_cast<CxSkinButton*>(pWnd);
        ::SetViewportOrgEx(pDC->GetSafeHdc(), other.left - own.left, other.top - own.top, nullptr);
        CRect client;
        pSibling->GetClientRect(&client);
        // FALSE keeps the sibling from drawing its own siblings, which would lead back to this
        // button and recurse without end.
        pSibling->DrawButton(pDC, client, FALSE);
        ::SetViewportOrgEx(pDC->GetSafeHdc(), 0, 0, nullptr);
    }
}

// Takes the siblings' areas out of the clip region, so the background copy leaves them alone.
// DrawButton has to reset the clip before it draws the siblings there. SelectClipRgn works on a
// copy, so the region is deleted at the end.
void CxSkinButton::ClipOverlappingButtons(CDC* pDC) {
    CRect own, client;
    GetWindowRect(&own);
    GetClientRect(&client);
    HRGN clip = ::CreateRectRgnIndirect(&client);
    for (HWND h = ::GetTopWindow(GetParent()->m_hWnd); h; h = ::GetWindow(h, GW_HWNDNEXT)) {
        CWnd* pWnd = CWnd::FromHandlePermanent(h);
        if (h == m_hWnd || !pWnd || !pWnd->IsKindOf(RUNTIME_CLASS(CxSkinButton)) || !::IsWindowVisible(h))
            continue;
        CRect other, common;
        ::GetWindowRect(h, &other);
        if (!common.IntersectRect(&own, &other))
            continue;
        common.OffsetRect(-own.left, -own.top);
        HRGN part = ::CreateRectRgnIndirect(&common);
        ::CombineRgn(clip, clip, part, RGN_DIFF);
        ::DeleteObject(part);
    }
    ::SelectClipRgn(pDC->GetSafeHdc(), clip);
    ::DeleteObject(clip);
}

void CxSkinButton::DrawImageAndIcon(CDC* pDC, Gdiplus::Image* pImage, RECT rc, Gdiplus::Image* pIcon) {
    Gdiplus::Graphics g(pDC->GetSafeHdc());
    g.SetInterpolationMode(Gdiplus::InterpolationModeHighQualityBicubic);
    if (pImage)
        DrawImageEx(&g, pImage, rc.left, rc.top, rc.right, rc.bottom, m_nTransparency, FALSE, FALSE, 15, 15);
    if (!pIcon)
        pIcon = m_pIcon;
    if (!pIcon)
        return;
    const int iconW = static_cast<int>(pIcon->GetWidth());
    const int iconH = static_cast<int>(pIcon->GetHeight());
    const int x = rc.left + (rc.right - rc.left - iconW) / 2;
    // The + 1 rounds an odd gap up: an icon 21 high in a button 30 high starts at 5, where the
    // formula for x would turn a gap of 9 into 4.
    const int y = rc.top + (rc.bottom - rc.top - iconH + 1) / 2;
    g.DrawImage(pIcon, Gdiplus::Rect(x, y, iconW, iconH), 0, 0, iconW, iconH, Gdiplus::UnitPixel);
}

// The states rank disabled, pressed, hover, normal; the first that holds picks the image, the icon
// and the text colour. bSiblings is TRUE when the button paints itself and FALSE when it is drawn
// into another button's picture.
void CxSkinButton::DrawButton(CDC* pDC, RECT rc, BOOL bSiblings) {
    const int width = rc.right - rc.left;
    const int height = rc.bottom - rc.top;
    // Everything is composed off screen and copied once.
    CDC mem;
    mem.CreateCompatibleDC(pDC);
    CBitmap bmp;
    bmp.CreateCompatibleBitmap(pDC, width, height);
    HGDIOBJ oldBmp = ::SelectObject(mem, bmp);
    CRect local(0, 0, width, height);

    const BOOL bOverlap = bSiblings && HasOverlappingButton();
    if (m_bBgValid) {
        if (bOverlap)
            ClipOverlappingButtons(&mem);
        mem.BitBlt(0, 0, width, height, &m_dcBackground, 0, 0, SRCCOPY);
        if (bOverlap) {
            ::SelectClipRgn(mem, nullptr);
            // Siblings come after the background and before this button's own image, so this
            // button ends up on top of them.
            DrawOverlappingButtons(&mem);
        }
    } else if (bOverlap) {
        DrawOverlappingButtons(&mem);
    }

    CRect rcText = local;
    rcText.left += m_nTextMargin + 2;
    rcText.right -= m_nTextMargin + 2;
    CString caption;
    GetWindowText(caption);
    mem.SetBkMode(TRANSPARENT);
    // font is declared after mem and so destroyed before it, which is why the old font has to go
    // back into mem before the function ends.
    CFont font;
    SkinContextOf(this).CreateSkinFont(font, m_nFontSize);
    HGDIOBJ oldFont = ::SelectObject(mem, font);

    const BOOL bEnabled = IsWindowEnabled();
    Gdiplus::Image* pImage = nullptr;
    Gdiplus::Image* pIcon = nullptr;
    COLORREF crText = m_crText;
    // Takes the first image that exists. A checked button without a checked hover image shows the
    // checked normal one, or else the plain normal one, so a partly filled set still draws.
    auto pick = [](Gdiplus::Image* a, Gdiplus::Image* b) { return a ? a : b; };
    if (!bEnabled) {
        pImage = m_nChecked ? pick(m_pCheckedDisable, pick(m_pCheckedNormal, m_pNormal)) : pick(m_pDisable, m_pNormal);
        pIcon = pick(m_pIconDisable, m_pIcon);
        crText = m_crTextDisabled;
    } else if (m_nPressed) {
        pImage = m_nChecked ? pick(m_pCheckedDown, pick(m_pCheckedNormal, m_pNormal)) : pick(m_pDown, m_pNormal);
        pIcon = pick(m_pIconDown, m_pIcon);
        crText = m_nChecked ? m_crTextChecked : m_crTextDown;
    } else if (m_bHover) {
        pImage = m_nChecked ? pick(m_pCheckedOver, pick(m_pCheckedNormal, m_pNormal)) : pick(m_pOver, m_pNormal);
        pIcon = pick(m_pIconOver, m_pIcon);
        crText = m_nChecked ? m_crTextChecked : m_crTextOver;
    } else {
        pImage = m_nChecked ? pick(m_pCheckedNormal, m_pNormal) : m_pNormal;
        pIcon = m_pIcon;
        crText = m_nChecked ? m_crTextChecked : m_crText;
    }
    if (!m_bTextOnly)
        DrawImageAndIcon(&mem, pImage, local, pIcon);
    if (!caption.IsEmpty()) {
        mem.SetTextColor(crText);
        mem.DrawText(caption, &rcText, m_nTextFormat | DT_VCENTER | DT_SINGLELINE);
    }
    ::SelectObject(mem, oldFont);
    pDC->BitBlt(rc.left, rc.top, width, height, &mem, 0, 0, SRCCOPY);
    ::SelectObject(mem, oldBmp);
}

// Default passes WM_CREATE on to the system button. A button attached by subclassing gets no
// WM_CREATE, so tooltips are not enabled here for it.
int CxSkinButton::OnCreate(LPCREATESTRUCT) {
    if (Default() == -1)
        return -1;
    EnableToolTips(TRUE);
    return 0;
}

BOOL CxSkinButton::OnEraseBkgnd(CDC* pDC) {
    if (m_bBgValid) {
        CRect rc;
        GetClientRect(&rc);
        pDC->BitBlt(0, 0, rc.Width(), rc.Height(), &m_dcBackground, 0, 0, SRCCOPY);
    }
    return TRUE;
}

void CxSkinButton::OnPaint() {
    CPaintDC dc(this);
    CRect rc;
    GetClientRect(&rc);
    DrawButton(&dc, rc, TRUE);
}

// m_bHover is set only when leave tracking was started; otherwise no WM_MOUSELEAVE would come to
// clear it.
void CxSkinButton::OnMouseMove(UINT, CPoint) {
    if (!m_bHover) {
        TRACKMOUSEEVENT tme{sizeof tme, TME_LEAVE, m_hWnd, 0};
        if (::TrackMouseEvent(&tme)) {
            m_bHover = TRUE;
            Repaint();
        }
    }
    Default();
}

void CxSkinButton::OnMouseLeave() {
    m_bHover = FALSE;
    m_nPressed = FALSE;
    Repaint();
}

// Cancels leave tracking for the press; the next mouse move finds m_bHover false and starts it
// again. The parent's message is posted, so it is handled after this press has been processed.
void CxSkinButton::OnLButtonDown(UINT, CPoint) {
    if (m_bHover) {
        TRACKMOUSEEVENT tme{sizeof tme, TME_CANCEL | TME_LEAVE, m_hWnd, 0};
        if (::TrackMouseEvent(&tme))
            m_bHover = FALSE;
    }
    SetPressed(TRUE);
    if (CWnd* pParent = GetParent())
        pParent->PostMessage(WM_SKINBUTTON_PRESS, static_cast<WPARAM>(GetDlgCtrlID()), 100);
    Default();
}

// The post comes before Default, in which the system button sends BN_CLICKED. A posted message
// waits in the queue, so the parent still gets the click first and the 101 later.
void CxSkinButton::OnLButtonUp(UINT, CPoint) {
    SetPressed(FALSE);
    if (CWnd* pParent = GetParent())
        pParent->PostMessage(WM_SKINBUTTON_PRESS, static_cast<WPARAM>(GetDlgCtrlID()), 101);
    Default();
}

void CxSkinButton::OnKillFocus(CWnd*) {
    if (::GetCapture() == m_hWnd) {
        ::ReleaseCapture();
    } else {
        m_nPressed = FALSE;
        Repaint();
    }
    Default();
}

BOOL CxSkinButton::OnSetCursor(CWnd*, UINT, UINT) {
    if (!IsWindowEnabled())
        return static_cast<BOOL>(Default());
    if (!m_hHandCursor)
        m_hHandCursor = static_cast<HCURSOR>(::LoadImageW(AfxGetResourceHandle(),
                                                          MAKEINTRESOURCEW(SkinContextOf(this).m_nHandCursorId),
                                                          IMAGE_CURSOR, 0, 0, LR_DEFAULTSIZE));
    ::SetCursor(m_hHandCursor);
    return TRUE;
}

// Leaves the slots null, so a window created again on this object has no images, not even the
// shared ones, until they are set.
void CxSkinButton::OnDestroy() {
    Default();
    FreeOwnedImages();
    if (m_hHandCursor) {
        ::DestroyCursor(m_hHandCursor);
        m_hHandCursor = nullptr;
    }
}

BOOL CxSkinButton::OnNeedText(UINT, NMHDR* pNMHDR, LRESULT* pResult) {
    // The text is cut to the notification's own buffer.
    if (pNMHDR->code == TTN_NEEDTEXTW) {
        auto* pTTT = reinterpret_cast<NMTTDISPINFOW*>(pNMHDR);
        wcsncpy(pTTT->szText, m_strToolTip.GetString(), _countof(pTTT->szText) - 1);
        // wcsncpy adds no terminator when it fills its count. The buffer holds 80 characters, so a
        // tip of 100 keeps its first 79.
        pTTT->szText[_countof(pTTT->szText) - 1] = 0;
    } else {
        auto* pTTT = reinterpret_cast<NMTTDISPINFOA*>(pNMHDR);
        ::WideCharToMultiByte(CP_ACP, 0, m_strToolTip.GetString(), -1, pTTT->szText, _countof(pTTT->szText) - 1,
                              nullptr, nullptr);
        pTTT->szText[_countof(pTTT->szText) - 1] = 0;
    }
    *pResult = 0;
    return TRUE;
}
