// The skinned combo box.
#include "SkinComboBox.h"

#include "DrawHelpers.h"
#include "SkinContext.h"
#include "SkinButton.h"
#include "SkinFiles.h"
#include "SkinImage.h"

#include <algorithm>

IMPLEMENT_DYNAMIC(CxSkinComboBox, CWnd)

BEGIN_MESSAGE_MAP(CxSkinComboBox, CWnd)
ON_WM_CREATE()
ON_WM_DESTROY()
ON_WM_ERASEBKGND()
ON_WM_PAINT()
ON_WM_LBUTTONUP()
ON_WM_LBUTTONDOWN()
ON_WM_MOVE()
ON_WM_TIMER()
ON_BN_CLICKED(CxSkinComboBox::ID_ARROW, &CxSkinComboBox::OnArrowClicked)
ON_EN_KILLFOCUS(CxSkinComboBox::ID_EDIT, &CxSkinComboBox::OnEditKillFocus)
ON_WM_CTLCOLOR()
END_MESSAGE_MAP()

CxSkinComboBox::CxSkinComboBox()
    : m_pList(std::make_unique<CxSkinDropList>()), m_pArrow(std::make_unique<CxSkinButton>()) {
    // The arrow shows only its icons.
    m_pArrow->DetachSharedImages();
}

CxSkinComboBox::~CxSkinComboBox() {
    // The bitmap is selected into the face's DC: it goes back first.
    FreeFace();
}

// Packs the control id into the low word and code into the high word, as a system combo box does.
// The message is posted, so the parent sees it after the current handler is done; lParam carries
// the caller's value.
void CxSkinComboBox::Notify(UINT code, LPARAM lParam) const {
    if (CWnd* pParent = GetParent())
        pParent->PostMessage(WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(), code), lParam);
}

// The shown text is cleared only when this deletion took the selection away.
int CxSkinComboBox::DeleteString(int nIndex) {
    const int selBefore = m_pList->GetCurSel();
    const int result = m_pList->DeleteString(nIndex);
    if (selBefore >= 0 && m_pList->GetCurSel() < 0 && GetSafeHwnd()) {
        SetWindowText(L"");
        InvalidateText();
    }
    return result;
}

void CxSkinComboBox::ResetContent() {
    m_pList->ResetContent();
    if (GetSafeHwnd())
        SetWindowText(L"");
}

// An index the list rejects leaves the text as it was, but a request for -1 goes on to update it.
// The text is read from the row the list reports back. Before the list window exists, only the
// list's own selection is touched.
int CxSkinComboBox::SetCurSel(int nIndex) {
    const int result = m_pList->SetCurSel(nIndex);
    if (result == -1 && nIndex != -1)
        return -1;
    if (m_pList->GetSafeHwnd()) {
        CString text;
        m_pList->GetText(result, &text);
        SetWindowText(text);
        m_bModified = 0;
        InvalidateText();
    }
    return result;
}

int CxSkinComboBox::SelectString(LPCWSTR text) {
    const int index = m_pList->FindStringExact(text);
    // Choosing the entry already selected does nothing, so the text and its modified mark stay.
    if (index >= 0 && index != GetCurSel())
        SetCurSel(index);
    return index;
}

void CxSkinComboBox::FreeFace() {
    if (!m_pFaceDC)
        return;
    ::SelectObject(*m_pFaceDC, m_hOldFace);
    m_pFaceDC.reset();
    m_pFaceBitmap.reset();
}

// Rebuilds the whole face in memory: first the parent's pixels or the fill colour, then the face
// image. OnPaint calls it for each paint, so the face follows the box's size and enabled state.
// The arrow copies its background from the finished face, so it is updated last.
void CxSkinComboBox::SetBackground(CDC* pParentDC, int x, int y) {
    if (!GetSafeHwnd())
        return;
    FreeFace();
    CRect client;
    GetClientRect(&client);
    CClientDC dc(this);
    m_pFaceDC = std::make_unique<CDC>();
    m_pFaceDC->CreateCompatibleDC(&dc);
    m_pFaceBitmap = std::make_unique<CBitmap>();
    m_pFaceBitmap->CreateCompatibleBitmap(&dc, std::max(1, client.Width()), std::max(1, client.Height()));
    m_hOldFace = m_pFaceDC->SelectObject(m_pFaceBitmap->GetSafeHandle());
    if (pParentDC)
        m_pFaceDC->BitBlt(0, 0, client.Width(), client.Height(), pParentDC, x, y, SRCCOPY);
    else
        m_pFaceDC->FillSolidRect(&client, m_crFill);
    if (m_pFace) {
        // The arrow end of the image is never stretched; a disabled face
        // fades on all three parts.
        Gdiplus::Graphics g(m_pFaceDC->GetSafeHdc());
        // For a box 200 wide whose arrow starts at 182, the last argument is 200 - 182 + 15 = 33.
        DrawImageEx(&g, m_pFace.get(), 0, 0, client.right, client.bottom, 0, !IsWindowEnabled(), TRUE, 15,
                    client.right - m_rcArrow.left + 15);
    }
    if (m_pArrow->GetSafeHwnd())
        m_pArrow->UpdateBgDC(m_pFaceDC.get(), 0, 0);
}

void CxSkinComboBox::SetFaceImage(LPCWSTR path) {
    m_pFace.reset(LoadImageFile(path));
}

// The paths are kept because press, open and close swap the arrow's icon by loading it again. An
// empty path leaves the icon that is already there.
void CxSkinComboBox::SetArrowImages(LPCWSTR normal, LPCWSTR click, LPCWSTR hover, LPCWSTR disable) {
    m_strArrowNormal = normal;
    m_strArrowClick = click;
    m_strArrowHover = hover;
    m_strArrowDisable = disable;
    m_pArrow->SetIcon(m_strArrowNormal);
    m_pArrow->SetIconDown(m_strArrowClick);
    m_pArrow->SetIconOver(m_strArrowHover);
    m_pArrow->SetIconDisable(m_strArrowDisable);
}

// The arrow covers another part of the face after a move, so its background is copied again.
// Before the arrow's window exists the rectangle is only stored, and OnCreate uses it.
void CxSkinComboBox::SetButtonRect(const RECT& rc) {
    m_rcArrow = rc;
    if (m_pArrow->GetSafeHwnd()) {
        m_pArrow->MoveWindow(&m_rcArrow, TRUE);
        if (m_pFaceDC)
            m_pArrow->UpdateBgDC(m_pFaceDC.get(), 0, 0);
    }
}

void CxSkinComboBox::SetListImages(LPCWSTR frame, LPCWSTR row, LPCWSTR highlight) {
    // A drop height set earlier wins; otherwise the frame image's height is taken, and that has to
    // happen before OnCreate hands the height to the list.
    if (m_nDropHeight == 0) {
        if (Gdiplus::Bitmap* pFrame = LoadImageFile(frame)) {
            m_nDropHeight = static_cast<int>(pFrame->GetHeight());
            delete pFrame;
        }
    }
    m_pList->SetListImages(frame, row, highlight);
}

void CxSkinComboBox::SetTextMargins(int l, int t, int r, int b) {
    m_nMarginLeft = l;
    m_nMarginTop = t;
    m_nMarginRight = r;
    m_nMarginBottom = b;
    ComputeTextRect();
}

void CxSkinComboBox::SetTextColors(COLORREF enabled, COLORREF disabled) {
    m_crTextEnabled = enabled;
    m_crTextDisabled = disabled;
}

// A 200 by 24 box with margins 4, 2, 22, 2 gets the text area (4, 2)-(178, 22). The tooltip's
// rectangle follows it.
void CxSkinComboBox::ComputeTextRect() {
    if (!GetSafeHwnd())
        return;
    GetClientRect(&m_rcText);
    m_rcText.DeflateRect(m_nMarginLeft, m_nMarginTop, m_nMarginRight, m_nMarginBottom);
    if (m_toolTip.GetSafeHwnd())
        m_toolTip.SetToolRect(this, 1, &m_rcText);
}

// Uses the arrow rectangle and the drop height as they are now. The text area is computed before
// the tool is added, because the tool takes m_rcText.
int CxSkinComboBox::OnCreate(LPCREATESTRUCT) {
    if (Default() == -1)
        return -1;
    CRect client;
    GetClientRect(&client);
    m_pList->Create(this, client.Width(), m_nDropHeight);
    m_pArrow->Create(L"", WS_CHILD | WS_VISIBLE, m_rcArrow, this, ID_ARROW);
    if (m_pFaceDC)
        m_pArrow->UpdateBgDC(m_pFaceDC.get(), 0, 0);
    ComputeTextRect();
    m_toolTip.Create(this, TTS_ALWAYSTIP);
    m_toolTip.AddTool(this, L"", &m_rcText, 1);
    m_toolTip.Activate(TRUE);
    return 0;
}

void CxSkinComboBox::OnDestroy() {
    m_pFace.reset();
    FreeFace();
    m_pList->DestroyWindow();
    m_pArrow->DestroyWindow();
    m_brushEdit.DeleteObject();
    Default();
}

void CxSkinComboBox::OnPaint() {
    CPaintDC dc(this);
    SetBackground(nullptr, 0, 0);
    CRect client;
    GetClientRect(&client);
    dc.BitBlt(0, 0, client.Width(), client.Height(), m_pFaceDC.get(), 0, 0, SRCCOPY);
    CString text;
    GetWindowText(text);
    if (text.IsEmpty()) {
        if (!m_strTip.IsEmpty()) {
            m_strTip.Empty();
            m_toolTip.UpdateTipText(L"", this, 1);
        }
        return;
    }
    if (m_edit.GetSafeHwnd() && m_edit.IsWindowVisible())
        return;
    CFont* pOld = m_pTextFont ? dc.SelectObject(m_pTextFont) : nullptr;
    dc.SetBkMode(TRANSPARENT);
    dc.SetTextColor(IsWindowEnabled() ? m_crTextEnabled : m_crTextDisabled);
    CRect rc = m_rcText;
    if (m_bModified)
        rc.right -= 3;
    const int width = dc.GetTextExtent(text).cx;
    const bool cut = width > rc.Width();
    // The full text becomes the tooltip only when it does not fit. m_strTip remembers the last
    // one, so the tooltip is updated on a change and not on every paint.
    const CString tip = cut ? text : CString();
    if (tip != m_strTip) {
        m_strTip = tip;
        m_toolTip.UpdateTipText(m_strTip, this, 1);
    }
    dc.DrawText(text, &rc, m_nTextFormat);
    if (m_bModified) {
        // In a text area from 4 to 178 the modified mark moves the right edge to 175. A text 60
        // wide puts the mark at 4 + 60 + 2 = 66; one 200 wide is cut and the mark stands at 175.
        const int x = cut ? rc.right : rc.left + width + 2;
        CRect star(x, rc.top, x + 10, rc.bottom);
        dc.DrawText(CString(L"*"), &star, DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
    }
    if (pOld)
        dc.SelectObject(pOld);
}

void CxSkinComboBox::OnLButtonDown(UINT, CPoint) {
    // The press took the focus from the open list, which closed before the
    // press arrived here: it counts as a press on the open list.
    const DWORD pressedAt = static_cast<DWORD>(::GetMessageTime());
    // The signed difference survives the wrap of the tick count. A list closed at 5010 after a
    // press stamped 5000 gives 10, so the state becomes open, then idle, and the release does not
    // open the list again. A close at 4000 gives -1000, and the press starts a new opening.
    if (m_nArrowState == ARROW_IDLE && m_bEverClosed && static_cast<LONG>(m_dwClosedAt - pressedAt) >= 0)
        m_nArrowState = ARROW_OPEN;
    m_nArrowState = m_nArrowState == ARROW_IDLE ? ARROW_PRESSED : ARROW_IDLE;
    m_pArrow->SetIcon(m_strArrowClick);
    m_pArrow->Invalidate(FALSE);
    Default();
}

void CxSkinComboBox::OnLButtonUp(UINT, CPoint) {
    if (m_nArrowState == ARROW_PRESSED) {
        ShowDropDown();
    } else {
        m_nArrowState = ARROW_IDLE;
        m_pArrow->SetIcon(m_strArrowNormal);
        m_pArrow->Invalidate(FALSE);
    }
    Default();
}

void CxSkinComboBox::OnMove(int, int) {
    ComputeTextRect();
    Default();
}

// The list goes below the box, as wide as the box and as high as its rows need, up to
// m_nDropHeight: with a limit of 160, a total of 60 gives 60 and one of 400 gives 160.
void CxSkinComboBox::ShowDropDown() {
    m_nArrowState = ARROW_OPEN;
    const int height = static_cast<int>(
        std::min(static_cast<unsigned>(m_pList->GetTotalHeight()), static_cast<unsigned>(m_nDropHeight)));
    CRect rc;
    GetWindowRect(&rc);
    m_pList->SetWindowPos(nullptr, rc.left, rc.bottom, rc.Width(), height, SWP_NOZORDER | SWP_NOACTIVATE);
    m_pList->ShowWindow(SW_SHOW);
    m_pList->SetFocus();
    // While the list is open the disabled arrow shows the pressed image.
    m_pArrow->SetIconDisable(m_strArrowClick);
    // Mouse input over a disabled child goes to its parent, so a press on the arrow now reaches
    // the box's own OnLButtonDown.
    m_pArrow->EnableWindow(FALSE);
    m_pArrow->Invalidate(FALSE);
    SetTimer(POLL_TIMER, 100);
}

// WindowProc calls this when the list reports a choice, a command or its closing. The time kept
// here is what OnLButtonDown compares with the press.
void CxSkinComboBox::OnDropDownClosed() {
    m_nArrowState = ARROW_IDLE;
    m_dwClosedAt = ::GetTickCount();
    m_bEverClosed = TRUE;
    m_pArrow->SetIcon(m_strArrowNormal);
    m_pArrow->SetIconDisable(m_strArrowDisable);
    m_pArrow->EnableWindow(TRUE);
    m_pArrow->Invalidate(FALSE);
}

void CxSkinComboBox::CloseDropDown() {
    if (!m_pList->IsWindowVisible())
        return;
    if (m_nArrowState == ARROW_PRESSED)
        m_nArrowState = ARROW_IDLE;
    m_pList->ShowWindow(SW_HIDE);
    m_pArrow->SetIcon(m_strArrowNormal);
}

void CxSkinComboBox::OnTimer(UINT_PTR nIDEvent) {
    if (nIDEvent != POLL_TIMER)
        return;
    // The timer started in ShowDropDown runs until the list is hidden and the arrow is enabled
    // again, then puts the normal icon back and stops itself.
    if (!m_pList->IsWindowVisible() && m_pArrow->IsWindowEnabled()) {
        if (m_nArrowState == ARROW_PRESSED)
            m_nArrowState = ARROW_IDLE;
        m_pArrow->SetIcon(m_strArrowNormal);
        KillTimer(POLL_TIMER);
    }
}

// TRUE opens the edit box over the text with the whole name selected; FALSE ends the edit and
// takes or refuses the new name. The edit window is made on first use and only hidden afterwards.
void CxSkinComboBox::ShowEditBox(BOOL bShow) {
    if (bShow) {
        LOGFONTW lf{};
        if (m_pEditFont && m_pEditFont->GetSafeHandle())
            ::GetObjectW(m_pEditFont->GetSafeHandle(), sizeof lf, &lf);
        if (!m_edit.GetSafeHwnd()) {
            CRect rc = m_rcText;
            // Centres one line in the text area: a height of 20 with a font height of -14 gives 3,
            // taken off at top and bottom. lfHeight may be negative, hence abs.
            const int shrink = (m_rcText.Height() - std::abs(static_cast<int>(lf.lfHeight))) / 2;
            rc.DeflateRect(0, std::max(0, shrink));
            m_edit.Create(WS_CHILD | ES_AUTOHSCROLL, rc, this, ID_EDIT);
            if (m_pEditFont)
                m_edit.SetFont(m_pEditFont);
        }
        if (!m_brushEdit.GetSafeHandle())
            m_brushEdit.CreateSolidBrush(m_crFill);
        CString text;
        GetWindowText(text);
        m_edit.SetWindowText(text);
        m_edit.ShowWindow(SW_SHOW);
        m_edit.SetSel(0, -1);
        m_edit.SetFocus();
        return;
    }
    if (!m_edit.GetSafeHwnd() || !m_edit.IsWindowVisible())
        return;
    CString text;
    m_edit.GetWindowText(text);
    // The current entry takes a name no other entry has (case ignored); an
    // empty name would turn the row into a separator.
    const int sel = GetCurSel();
    bool accepted = sel >= 0 && !text.IsEmpty();
    for (int i = 0; accepted && i < GetCount(); ++i) {
        CString other;
        m_pList->GetText(i, &other);
        // The entry itself is skipped, so a change of case alone is allowed: with Desk selected
        // and Phone beside it, desk is accepted and PHONE is refused.
        if (i != sel && other.CompareNoCase(text) == 0)
            accepted = false;
    }
    if (accepted) {
        m_pList->GetItem(sel)->strText = text;
        SetWindowText(text);
        m_bModified = 0;
        Notify(CBN_EDITCHANGE);
    } else {
        Notify(CBN_EDITREFUSED);
    }
    m_edit.ShowWindow(SW_HIDE);
    InvalidateText();
}

HBRUSH CxSkinComboBox::OnCtlColor(CDC* pDC, CWnd* pWnd, UINT nCtlColor) {
    if (nCtlColor == CTLCOLOR_EDIT && pWnd && pWnd->m_hWnd == m_edit.m_hWnd) {
        pDC->SetBkMode(TRANSPARENT);
        pDC->SetTextColor(m_crTextEnabled);
        // The edit control paints with this brush after the call returns, so it is a member and
        // lives until OnDestroy.
        return static_cast<HBRUSH>(m_brushEdit.GetSafeHandle());
    }
    return CWnd::OnCtlColor(pDC, pWnd, nCtlColor);
}

LRESULT CxSkinComboBox::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    // The list's messages carry its window handle in lParam; the same message from another sender
    // goes on to the base class.
    const bool fromList = m_pList->GetSafeHwnd() && reinterpret_cast<HWND>(lParam) == m_pList->m_hWnd;
    switch (message) {
    case WM_MOUSEMOVE:
    case WM_LBUTTONDOWN:
    case WM_LBUTTONUP:
    case WM_RBUTTONDOWN:
    case WM_RBUTTONUP:
    case WM_MBUTTONDOWN:
    case WM_MBUTTONUP:
        if (m_toolTip.GetSafeHwnd()) {
            MSG msg{m_hWnd, message, wParam, lParam, 0, {}};
            // The tool was added without subclassing, so the tooltip sees the mouse only through
            // these relayed messages.
            m_toolTip.RelayEvent(&msg);
        }
        break;
    case WM_DROPLIST_SELECT:
        if (wParam == 1 && fromList) {
            CString text;
            m_pList->GetText(m_pList->GetCurSel(), &text);
            text.Trim();
            SetWindowText(text);
            m_bModified = 0;
            InvalidateText();
            OnDropDownClosed();
            Notify(CBN_SELCHANGE);
            return 0;
        }
        break;
    case WM_DROPLIST_COMMAND:
        if (fromList) {
            OnDropDownClosed();
            Notify(CBN_DBLCLK, static_cast<LPARAM>(wParam));
            return 0;
        }
        break;
    case WM_DROPLIST_CLOSED:
        if (fromList) {
            OnDropDownClosed();
            return 0;
        }
        break;
    default:
        break;
    }
    return CWnd::WindowProc(message, wParam, lParam);
}

void SetUpSkinComboBox(const CSkinContext& context, CxSkinComboBox* pCombo, const RECT& rc, CFont* pTextFont,
                       CFont* pEditFont) {
    auto skin = [&context](LPCWSTR name) { return context.SkinFilePath(name); };
    pCombo->SetFillColor(RGB(0, 0, 0));
    pCombo->SetFaceImage(skin(skinfiles::kComboFace));
    pCombo->SetArrowImages(skin(skinfiles::kComboArrowNormal), skin(skinfiles::kComboArrowClick),
                           skin(skinfiles::kComboArrowHover), skin(skinfiles::kComboArrowDisable));
    pCombo->SetTextColors(RGB(255, 255, 255), RGB(128, 128, 128));
    pCombo->SetTextMargins(4, 2, 22, 2);
    pCombo->SetTextFont(pTextFont);
    if (pEditFont)
        pCombo->SetEditFont(pEditFont);
    pCombo->SetListMargins(2, 2, 2, 2);
    pCombo->SetItemHeight(20);
    pCombo->SetDropHeight(160);
    pCombo->SetListTextColors(RGB(0, 0, 0), RGB(255, 255, 255));
    pCombo->SetListImages(skin(skinfiles::kListFrame), L"", skin(skinfiles::kListHighlight));
    pCombo->SetFrameBottomHeight(2);
    pCombo->SetHighlightColor(RGB(16, 42, 69));
    pCombo->SetListFont(pTextFont, nullptr);
    pCombo->SetScrollBarImages(skin(skinfiles::kListScrollTrack), skin(skinfiles::kListScrollThumb), L"", L"");
    // Only the size of rc counts here, as the arrow is placed in client coordinates. A 200 by 24
    // box gives (2, 2)-(198, 22), and the arrow keeps the right 16 pixels, 182 to 198. The right
    // text margin of 22 ends the text at 178, 4 pixels before the arrow.
    CRect arrow(0, 0, rc.right - rc.left, rc.bottom - rc.top);
    arrow.DeflateRect(2, 2);
    arrow.left = arrow.right - 16;
    pCombo->SetButtonRect(arrow);
}
