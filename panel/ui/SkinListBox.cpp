// The skinned list box and its rows.
#include "SkinListBox.h"

#include "DrawHelpers.h"
#include "SkinContext.h"
#include "MySlider.h"
#include "SkinFiles.h"
#include "SkinImage.h"

#include <algorithm>

namespace {

// Draws and runs a scrolling list whose rows are plain objects, not windows. Adding, deleting or
// rewording a row calls Refresh, which drops the cached background and lets Layout work out the
// row area, the scroll bar and the offset. OnPaint then writes each row's rectangle, and clicks
// and single-row repaints read it, so a row must have been painted before it can be hit. The
// offset counts pixels from the top while the bar's value runs the other way, so each is
// ScrollMax() minus the other. Choices reach the owner as posted WM_COMMAND messages.
const UINT_PTR kBlinkTimer = 10;
const UINT kRowFormat = DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX;

void DrawStretched(CDC* pDC, Gdiplus::Image* pImage, const CRect& rc) {
    Gdiplus::Graphics g(pDC->GetSafeHdc());
    g.SetInterpolationMode(Gdiplus::InterpolationModeHighQualityBicubic);
    g.DrawImage(pImage, Gdiplus::Rect(rc.left, rc.top, rc.Width(), rc.Height()), 0, 0,
                static_cast<int>(pImage->GetWidth()), static_cast<int>(pImage->GetHeight()), Gdiplus::UnitPixel);
}

}  // namespace

// ---------------------------------------------------------------- CSkinListItem

void CSkinListItem::Draw(CDC* pDC, BOOL bHighlight) {
    // A disabled row is never drawn highlighted. bHighlighted keeps what was really drawn, and the
    // drop list's mouse handler reads it to tell whether a row is already lit.
    bHighlight = bHighlight && bEnabled;
    bHighlighted = bHighlight;
    const CRect row = GetRect();
    if (bHighlight && !strText.IsEmpty()) {
        if (pHighlightImage) {
            DrawStretched(pDC, pHighlightImage, row);
        } else {
            pDC->FillSolidRect(&row, crHighlight);
            CBrush frame(RGB(192, 192, 192));
            pDC->FrameRect(&row, &frame);
        }
    } else if (pRowImage) {
        DrawStretched(pDC, pRowImage, row);
    }
    if (strText.IsEmpty()) {
        // A separator.
        const int mid = y + height / 2;
        // The line is two pixels high and inset by 2 at both ends: a row at y = 40 with height 20
        // has it at 49 and 50.
        pDC->Draw3dRect(x + 2, mid - 1, width - 4, 2, RGB(192, 192, 192), RGB(192, 192, 192));
        return;
    }
    pDC->SetBkMode(TRANSPARENT);
    CFont* pOldFont = nullptr;
    CFont* pUse = bHighlight && pFontHighlight ? pFontHighlight : pFont;
    if (pUse)
        pOldFont = pDC->SelectObject(pUse);
    pDC->SetTextColor(bHighlight ? crTextHighlight : (bEnabled ? crText : crTextDisabled));
    CRect text = row;
    text.left += 3;
    text.right -= nRightReserve;
    // The width is measured in the font just selected, so this has to follow SelectObject. AddTool
    // gives a tip only to rows whose text was cut.
    bTextCut = pDC->GetTextExtent(strText).cx > text.Width();
    pDC->DrawText(strText, &text, kRowFormat | DT_END_ELLIPSIS);
    if (!strText2.IsEmpty()) {
        // The second text starts where the first one's area ends, and its box is 5 wider on both
        // sides: a start at 150 and a width of 60 give a box from 145 to 215.
        const int spanLeft = text.right;
        const int spanRight = spanLeft + pDC->GetTextExtent(strText2).cx;
        rcBox.SetRect(spanLeft - 5, row.top + 3, spanRight + 5, row.bottom - 3);
        // While the caret is active the second text stands on a white box, so it goes back to the
        // normal font and colour; a white highlight colour would vanish there.
        if (bHighlight && bBlinkVisible) {
            pDC->FillSolidRect(&rcBox, RGB(255, 255, 255));
            pDC->Draw3dRect(&rcBox, RGB(16, 42, 69), RGB(200, 200, 200));
            if (pFont)
                pDC->SelectObject(pFont);
            pDC->SetTextColor(crText);
        }
        int px = spanLeft;
        nPart1X = px;
        int start = 0;
        // Draws the second text piece by piece, with one pixel of air on both sides of each plus.
        // For "Ctrl+F5" the pieces are "Ctrl" and "F5", and nPart1X ends at the start of "F5";
        // without a plus it stays at the start of the text.
        for (;;) {
            const int plus = strText2.Find(L'+', start);
            const CString piece = strText2.Mid(start, plus < 0 ? strText2.GetLength() - start : plus - start);
            CRect r(px, row.top, px + pDC->GetTextExtent(piece).cx, row.bottom);
            pDC->DrawText(piece, &r, kRowFormat);
            px = r.right;
            if (plus < 0)
                break;
            CRect p(px + 1, row.top, px + 1 + pDC->GetTextExtent(CString(L"+")).cx, row.bottom);
            pDC->DrawText(CString(L"+"), &p, kRowFormat);
            px = p.right + 1;
            nPart1X = px;
            start = plus + 1;
        }
        nText2Right = px;
    }
    if (pOldFont)
        pDC->SelectObject(pOldFont);
}

BOOL CSkinListItem::HitTest(POINT pt) {
    if (height <= 0 || strText.IsEmpty() || !GetRect().PtInRect(pt))
        return FALSE;
    // With a box from 145 to 215 and the last piece at 180, x from 210 on is the end, x above 174
    // the last piece, and the rest the left part. nPart1X beyond rcBox.left + 5 means that there
    // is a plus; without one there is no last piece to hit.
    if (strText2.IsEmpty() || !rcBox.PtInRect(pt))
        nHitPart = PART_NONE;
    else if (pt.x >= rcBox.right - 5)
        nHitPart = PART_END;
    else if (pt.x > nPart1X - 6 && nPart1X > rcBox.left + 5)
        nHitPart = PART_LAST;
    else
        nHitPart = PART_LEFT;
    return TRUE;
}

// The caret is painted over the row and removed by drawing the whole row again. Its place comes
// from rcBox and nPart1X, so Draw must have run before.
void CSkinListItem::DrawCaret(CDC* pDC, BOOL bOn, int part) {
    if (strText2.IsEmpty())
        return;
    if (!bOn) {
        Draw(pDC, TRUE);
        return;
    }
    const int cx = part == PART_LAST ? nPart1X : part == PART_END ? rcBox.right - 4 : rcBox.left + 4;
    CPen pen(PS_SOLID, 1, RGB(40, 40, 40));
    CPen* pOld = pDC->SelectObject(&pen);
    pDC->MoveTo(cx, rcBox.top + 3);
    pDC->LineTo(cx, rcBox.bottom - 3);
    // LineTo leaves out its end point, so each tick covers two pixels on either side of the caret
    // column, in the rows just above and just below the stem.
    for (int sy : {static_cast<int>(rcBox.top + 2), static_cast<int>(rcBox.bottom - 3)}) {
        pDC->MoveTo(cx - 2, sy);
        pDC->LineTo(cx, sy);
        pDC->MoveTo(cx + 1, sy);
        pDC->LineTo(cx + 3, sy);
    }
    pDC->SelectObject(pOld);
}

// ---------------------------------------------------------------- CxSkinListBox

IMPLEMENT_DYNAMIC(CxSkinListBox, CWnd)

BEGIN_MESSAGE_MAP(CxSkinListBox, CWnd)
ON_WM_CREATE()
ON_WM_DESTROY()
ON_WM_ERASEBKGND()
ON_WM_LBUTTONDOWN()
ON_WM_LBUTTONDBLCLK()
ON_WM_PAINT()
ON_COMMAND(CxSkinListBox::ID_SCROLL_UP, &CxSkinListBox::OnScrollUp)
ON_COMMAND(CxSkinListBox::ID_SCROLL_DOWN, &CxSkinListBox::OnScrollDown)
ON_WM_SHOWWINDOW()
ON_WM_CLOSE()
ON_WM_MOUSEWHEEL()
ON_WM_TIMER()
ON_WM_KILLFOCUS()
END_MESSAGE_MAP()

CxSkinListBox::CxSkinListBox() = default;

CxSkinListBox::~CxSkinListBox() {
    // The rows and the bar point into the images, and the bitmap is selected
    // into the background's DC: those go first.
    m_rows.clear();
    m_pScrollBar.reset();
    FreeBackground();
}

// A row copies the list's look as it is at this moment, and its image and font pointers are
// borrowed. Images, fonts and colours are therefore set before rows are added: a later change does
// not reach existing rows, and replacing an image deletes the one they point to.
std::unique_ptr<CSkinListItem> CxSkinListBox::NewRow(LPCWSTR text, LPCWSTR text2) const {
    auto p = std::make_unique<CSkinListItem>();
    p->strText = text ? text : L"";
    p->strText2 = text2 ? text2 : L"";
    p->nRightReserve = m_nRightReserve;
    p->pFont = m_pFont;
    p->pFontHighlight = m_pFontHighlight;
    p->pRowImage = m_pRowImage.get();
    p->pHighlightImage = m_pHighlightImage.get();
    p->crHighlight = m_crHighlight;
    p->crText = m_crText;
    p->crTextHighlight = m_crTextHighlight;
    p->crTextDisabled = m_crTextDisabled;
    return p;
}

int CxSkinListBox::FindStringExact(LPCWSTR text) const {
    for (size_t i = 0; i < m_rows.size(); ++i)
        if (m_rows[i]->strText.CompareNoCase(text) == 0)
            return static_cast<int>(i);
    return -1;
}

// Row texts are unique without regard to case: with "Play" in the list, "PLAY" gives -1 and adds
// nothing.
int CxSkinListBox::AddString(LPCWSTR text, LPCWSTR text2) {
    if (FindStringExact(text) >= 0)
        return -1;
    m_rows.push_back(NewRow(text, text2));
    Refresh();
    return static_cast<int>(m_rows.size()) - 1;
}

// Returns the number of rows left, or -1 for a bad index. With row 3 selected, deleting row 1
// moves the selection to 2, and deleting row 3 clears it.
int CxSkinListBox::DeleteString(int nIndex) {
    if (nIndex < 0 || nIndex >= static_cast<int>(m_rows.size()))
        return -1;
    m_rows.erase(m_rows.begin() + nIndex);
    if (m_nSel == nIndex)
        m_nSel = m_nHot = -1;
    else if (m_nSel > nIndex)
        m_nHot = --m_nSel;
    Refresh();
    return static_cast<int>(m_rows.size());
}

void CxSkinListBox::ResetContent() {
    m_rows.clear();
    m_nScrollOffset = 0;
    m_nSel = -1;
    Refresh();
}

int CxSkinListBox::SetItemText(int nIndex, LPCWSTR text, LPCWSTR text2) {
    if (nIndex < 0 || nIndex >= static_cast<int>(m_rows.size()) || FindStringExact(text) < 0)
        return -1;
    CSkinListItem* p = m_rows[nIndex].get();
    const CString second = text2 ? text2 : L"";
    // This comparison does respect case, so a change of case alone is applied. An unchanged row
    // skips Refresh and with it the rebuilt background.
    if (p->strText != text || p->strText2 != second) {
        p->strText = text;
        p->strText2 = second;
        Refresh();
    }
    return nIndex;
}

void CxSkinListBox::GetText(int nIndex, CString* out) const {
    if (CSkinListItem* p = GetItem(nIndex))
        *out = p->strText;
}

// An index of -1 clears the selection, so a return of -1 means either that or a bad index, which
// changes nothing. The owner is not notified.
int CxSkinListBox::SetCurSel(int nIndex) {
    if (nIndex < -1 || nIndex >= static_cast<int>(m_rows.size()))
        return -1;
    m_nSel = m_nHot = nIndex;
    Refresh();
    return m_nSel;
}

CSkinListItem* CxSkinListBox::GetItem(int nIndex) const {
    return nIndex >= 0 && nIndex < static_cast<int>(m_rows.size()) ? m_rows[nIndex].get() : nullptr;
}

int CxSkinListBox::GetItemData(int nIndex) const {
    const CSkinListItem* p = GetItem(nIndex);
    return p ? p->nItemData : -1;
}

int CxSkinListBox::SetItemData(int nIndex, DWORD_PTR data) {
    CSkinListItem* p = GetItem(nIndex);
    if (!p)
        return -1;
    // The value is kept as an int, so only numbers that fit one survive; a 64-bit pointer does
    // not.
    p->nItemData = static_cast<int>(data);
    return 0;
}

int CxSkinListBox::SetItemUserValue(int nIndex, int value) {
    CSkinListItem* p = GetItem(nIndex);
    if (!p)
        return -1;
    p->nUserValue = value;
    return 0;
}

int CxSkinListBox::GetItemUserValue(int nIndex) const {
    const CSkinListItem* p = GetItem(nIndex);
    return p ? p->nUserValue : -1;
}

int CxSkinListBox::GetItemFlags(int nIndex) const {
    const CSkinListItem* p = GetItem(nIndex);
    return p ? p->bEnabled : 0;
}

void CxSkinListBox::SetItemFlags(int nIndex, int nEnabled) {
    if (CSkinListItem* p = GetItem(nIndex))
        p->bEnabled = nEnabled;
}

void CxSkinListBox::SetMargins(int l, int t, int r, int b) {
    m_nMarginLeft = l;
    m_nMarginTop = t;
    m_nMarginRight = r;
    m_nMarginBottom = b;
}

void CxSkinListBox::SetTextColors(COLORREF normal, COLORREF highlighted) {
    m_crText = normal;
    m_crTextHighlight = highlighted;
}

void CxSkinListBox::SetFont(CFont* pNormal, CFont* pHighlighted) {
    m_pFont = pNormal;
    m_pFontHighlight = pHighlighted;
}

// The frame is replaced on each call, even by nothing, while an empty name keeps the current row
// or highlight image. The highlight picture sets the row height only when none has been set
// before.
void CxSkinListBox::SetListImages(CString frame, LPCWSTR rowImage, LPCWSTR highlightImage) {
    m_pFrame.reset(LoadImageFile(frame));
    if (rowImage && *rowImage)
        m_pRowImage.reset(LoadImageFile(rowImage));
    if (highlightImage && *highlightImage)
        m_pHighlightImage.reset(LoadImageFile(highlightImage));
    if (m_nItemHeight == 0 && m_pHighlightImage)
        m_nItemHeight = static_cast<int>(m_pHighlightImage->GetHeight());
}

void CxSkinListBox::SetScrollBarImages(LPCWSTR track, LPCWSTR thumb, LPCWSTR third, LPCWSTR fourth) {
    LPCWSTR paths[4] = {track, thumb, third, fourth};
    for (int i = 0; i < 4; ++i) {
        m_strScrollPaths[i] = paths[i] ? paths[i] : L"";
        m_pScrollImages[i].reset(LoadImageFile(m_strScrollPaths[i]));
    }
}

void CxSkinListBox::SetScrollOffset(int offset) {
    if (offset == m_nScrollOffset)
        return;
    m_nScrollOffset = offset;
    if (GetSafeHwnd())
        InvalidateRect(&m_rcRows, FALSE);
}

// An empty list asks for the height of three rows: with margins of 2 and rows of 20 that is 64,
// and five rows need 104.
int CxSkinListBox::GetTotalHeight() const {
    const int count = GetCount();
    return m_nMarginTop + m_nMarginBottom + (count == 0 ? 3 : count) * m_nItemHeight;
}

int CxSkinListBox::ScrollMax() const {
    return std::max(0, GetCount() * m_nItemHeight - m_rcRows.Height());
}

BOOL CxSkinListBox::ScrollBarShown() const {
    return m_pScrollBar && m_pScrollBar->GetSafeHwnd() && m_pScrollBar->IsWindowVisible();
}

void CxSkinListBox::ScrollBarTo(int pos) {
    if (ScrollBarShown())
        m_pScrollBar->SetPos(static_cast<float>(pos));
}

// Returns the new position of the scroll bar, not the offset: with a maximum of 104 and an offset
// of 40, one step down gives offset 60 and returns 44.
int CxSkinListBox::ScrollByItem(BOOL bDown) {
    const int maximum = ScrollMax();
    SetScrollOffset(std::clamp(m_nScrollOffset + (bDown ? m_nItemHeight : -m_nItemHeight), 0, maximum));
    ShowWindow(SW_SHOW);
    SetFocus();
    return maximum - m_nScrollOffset;
}

// Before the window exists only the selection is corrected, falling back to the last row, or to -1
// in an empty list. Layout builds a background only when there is none, so the old one is freed
// first.
void CxSkinListBox::Refresh() {
    const int count = static_cast<int>(m_rows.size());
    if (m_nSel >= count)
        m_nSel = m_nHot = count - 1;
    if (!GetSafeHwnd())
        return;
    FreeBackground();
    Layout();
    Invalidate(TRUE);
}

// The original bitmap goes back into the DC first, because a bitmap cannot be deleted while it is
// selected.
void CxSkinListBox::FreeBackground() {
    if (!m_pBgDC)
        return;
    ::SelectObject(*m_pBgDC, m_hOldBg);
    m_pBgDC.reset();
    m_pBgBitmap.reset();
}

void CxSkinListBox::BuildBackground() {
    CRect client;
    GetClientRect(&client);
    CClientDC dc(this);
    m_pBgDC = std::make_unique<CDC>();
    m_pBgDC->CreateCompatibleDC(&dc);
    m_pBgBitmap = std::make_unique<CBitmap>();
    m_pBgBitmap->CreateCompatibleBitmap(&dc, std::max(1, client.Width()), std::max(1, client.Height()));
    m_hOldBg = m_pBgDC->SelectObject(m_pBgBitmap->GetSafeHandle());
    m_pBgDC->FillSolidRect(&client, RGB(0, 0, 0));
    if (!m_pFrame)
        return;
    // Three columns (caps of 15, the right one also under the scroll bar) by
    // two rows (the bottom strip kept).
    const int iw = static_cast<int>(m_pFrame->GetWidth()), ih = static_cast<int>(m_pFrame->GetHeight());
    const int w = client.Width(), h = client.Height();
    // Layout sets m_rcRows before it calls this, since the right cap depends on it: with a right
    // margin of 2 the cap is 17, and a window 200 wide gets columns of 15, 168 and 17.
    const int right = client.right - m_rcRows.right + 15;
    // A window lower than the picture takes only as many source lines as it needs, so nothing is
    // squeezed; a higher one stretches. For a picture 100 high with a strip of 2, a height of 60
    // takes 58 lines for 58, and 150 stretches 98 to 148.
    const int upper = std::min(h, ih) - m_nFrameBottom;
    const int colsDst[3][2] = {{0, 15}, {15, w - 15 - right}, {w - right, right}};
    const int colsSrc[3][2] = {{0, 15}, {15, iw - 15 - right}, {iw - right, right}};
    const int rowsDst[2][2] = {{0, h - m_nFrameBottom}, {h - m_nFrameBottom, m_nFrameBottom}};
    const int rowsSrc[2][2] = {{0, upper}, {ih - m_nFrameBottom, m_nFrameBottom}};
    Gdiplus::Graphics g(m_pBgDC->GetSafeHdc());
    g.SetInterpolationMode(Gdiplus::InterpolationModeHighQualityBicubic);
    g.SetPixelOffsetMode(Gdiplus::PixelOffsetModeHalf);
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 3; ++c)
            if (colsDst[c][1] > 0 && rowsDst[r][1] > 0 && colsSrc[c][1] > 0 && rowsSrc[r][1] > 0)
                g.DrawImage(m_pFrame.get(), Gdiplus::Rect(colsDst[c][0], rowsDst[r][0], colsDst[c][1], rowsDst[r][1]),
                            colsSrc[c][0], rowsSrc[r][0], colsSrc[c][1], rowsSrc[r][1], Gdiplus::UnitPixel);
}

void CxSkinListBox::Layout() {
    CRect client;
    GetClientRect(&client);
    m_rcRows.SetRect(client.left + m_nMarginLeft, client.top + m_nMarginTop, client.right - m_nMarginRight,
                     client.bottom - m_nMarginBottom);
    if (!m_pBgDC)
        BuildBackground();
    const int total = GetCount() * m_nItemHeight;
    // Without scroll-bar images the rows are still laid out and drawn, only
    // without a bar.
    Gdiplus::Image* pTrack = m_pScrollImages[0].get();
    Gdiplus::Image* pThumb = m_pScrollImages[1].get();
    if (pTrack && pThumb && !m_pScrollBar) {
        m_pScrollBar = std::make_unique<CMySlider>();
        m_pScrollBar->Create(CMySlider::TYPE_VERTICAL,
                             CRect(0, 0, static_cast<int>(pTrack->GetWidth()), m_rcRows.Height()), this, ID_SCROLL_BAR);
        // Losing the focus hides the drop list, so its bar must not take the focus on a click.
        m_pScrollBar->SetFocusOnClick(FALSE);
        m_pScrollBar->EnableToolTip(FALSE);
        m_pScrollBar->SetShowActiveTrack(FALSE);
        m_nScrollOffset = 0;
    }
    if (total > m_rcRows.Height()) {
        if (m_pScrollBar) {
            const CRect bar(m_rcRows.right - static_cast<int>(pTrack->GetWidth()), m_rcRows.top, m_rcRows.right,
                            m_rcRows.bottom);
            // The bar takes its width from the row area. It is handed the background DC on each
            // such layout, because FreeBackground destroys the one it had.
            m_rcRows.right = bar.left;
            m_pScrollBar->MoveWindow(&bar);
            m_pScrollBar->SetSkin(pTrack, nullptr, pThumb, m_pBgDC->GetSafeHdc(), bar);
        }
        // Brings the hot row to the bottom edge when it lies below the first page: rows of 20
        // between 2 and 98 with row 7 hot give 2 + 160 - 98 = 64. With no hot row, or one on the
        // first page, the offset is only clamped.
        const int below = m_rcRows.top + (m_nHot + 1) * m_nItemHeight - m_rcRows.bottom;
        if (below > 0)
            m_nScrollOffset = below;
        m_nScrollOffset = std::clamp(m_nScrollOffset, 0, ScrollMax());
        if (m_pScrollBar) {
            m_pScrollBar->InitRange(0, static_cast<float>(ScrollMax()));
            m_pScrollBar->SetPos(static_cast<float>(ScrollMax() - m_nScrollOffset));
            m_pScrollBar->ShowWindow(SW_SHOW);
        }
    } else {
        m_nScrollOffset = 0;
        if (m_pScrollBar)
            m_pScrollBar->ShowWindow(SW_HIDE);
    }
    m_nRowWidth = m_rcRows.Width();
}

int CxSkinListBox::OnCreate(LPCREATESTRUCT lpcs) {
    if (Default() == -1)
        return -1;
    // The parent or owner window given at creation receives the notifications.
    m_pOwner = CWnd::FromHandle(lpcs->hwndParent);
    Layout();
    m_toolTip.Create(this, TTS_ALWAYSTIP);
    m_toolTip.Activate(TRUE);
    return 0;
}

void CxSkinListBox::OnDestroy() {
    Default();
    KillTimer(kBlinkTimer);
    for (std::unique_ptr<Gdiplus::Image>& pImage : m_pScrollImages)
        pImage.reset();
    for (std::unique_ptr<Gdiplus::Image>* ppImage : {&m_pFrame, &m_pRowImage, &m_pHighlightImage})
        ppImage->reset();
    // The rows outlive the window, so their pointers to the images just freed are cleared.
    for (const std::unique_ptr<CSkinListItem>& p : m_rows)
        p->pRowImage = p->pHighlightImage = nullptr;
    FreeBackground();
}

// Tips are tied to rectangles that move with scrolling, so each paint removes them all and adds
// them again. Their ids run from 1 to m_nToolCount without gaps, which lets this loop find them.
void CxSkinListBox::ClearTools() {
    for (int i = 1; i <= m_nToolCount; ++i)
        m_toolTip.DelTool(this, static_cast<UINT_PTR>(i));
    m_nToolCount = 0;
}

void CxSkinListBox::AddTool(const CSkinListItem* pRow) {
    if (!pRow->bTextCut || !m_toolTip.GetSafeHwnd())
        return;
    CString text = pRow->strText;
    text.Trim();
    const CRect rc = pRow->GetRect();
    m_toolTip.AddTool(this, text, &rc, static_cast<UINT_PTR>(++m_nToolCount));
}

// A row partly in view is drawn at full height in memory and spills over the margin there. Only
// the row area is copied from that picture; the four bands around it come from the clean
// background, which cuts the spill off.
void CxSkinListBox::Present(CDC* pDC, CDC* pMem) {
    CRect client;
    GetClientRect(&client);
    const CRect& r = m_rcRows;
    pDC->BitBlt(r.left, r.top, r.Width(), r.Height(), pMem, r.left, r.top, SRCCOPY);
    const CRect bands[4] = {CRect(0, 0, client.right, r.top), CRect(0, r.bottom, client.right, client.bottom),
                            CRect(0, r.top, r.left, r.bottom), CRect(r.right, r.top, client.right, r.bottom)};
    for (const CRect& b : bands)
        if (!b.IsRectEmpty())
            pDC->BitBlt(b.left, b.top, b.Width(), b.Height(), m_pBgDC.get(), b.left, b.top, SRCCOPY);
}

void CxSkinListBox::OnPaint() {
    // The paint DC is made before the early return, because it validates the window; otherwise
    // WM_PAINT would keep coming.
    CPaintDC dc(this);
    if (!m_pBgDC)
        return;
    CRect client;
    GetClientRect(&client);
    CDC mem;
    mem.CreateCompatibleDC(&dc);
    CBitmap bmp;
    bmp.CreateCompatibleBitmap(&dc, std::max(1, client.Width()), std::max(1, client.Height()));
    HGDIOBJ old = mem.SelectObject(bmp.GetSafeHandle());
    mem.BitBlt(0, 0, client.Width(), client.Height(), m_pBgDC.get(), 0, 0, SRCCOPY);
    ClearTools();
    int y = m_rcRows.top - m_nScrollOffset;
    for (size_t i = 0; i < m_rows.size(); ++i, y += m_nItemHeight) {
        CSkinListItem* p = m_rows[i].get();
        if (m_rcRows.top - m_nItemHeight < y && y < m_rcRows.bottom) {
            p->x = m_rcRows.left;
            p->y = y;
            p->width = m_nRowWidth;
            p->height = m_nItemHeight;
            p->bBlinkVisible = m_bBlink;
            p->Draw(&mem, static_cast<int>(i) == m_nHot);
            AddTool(p);
        } else {
            p->x = m_rcRows.left;
            p->y = y;
            // Zero size makes HitTest and RepaintRow pass over a row that is out of view, whose
            // old rectangle would now belong to another.
            p->width = p->height = 0;
        }
    }
    if (m_rows.empty() && !m_strEmptyText.IsEmpty()) {
        const std::unique_ptr<CSkinListItem> p = NewRow(m_strEmptyText, nullptr);
        p->x = m_rcRows.left;
        p->y = m_rcRows.top;
        p->width = m_nRowWidth;
        p->height = m_nItemHeight;
        p->Draw(&mem, FALSE);
    }
    Present(&dc, &mem);
    // The bitmap is destroyed before its DC, so it is taken out of the DC here.
    mem.SelectObject(old);
}

void CxSkinListBox::OnShowWindow(BOOL bShow, UINT) {
    Default();
    if (!bShow)
        return;
    m_nHot = m_nSel;
    FreeBackground();
    Layout();
}

void CxSkinListBox::Notify(UINT code) const {
    if (m_pOwner)
        m_pOwner->PostMessage(WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(), code), reinterpret_cast<LPARAM>(m_hWnd));
}

// The rectangle comes from the last paint; an index of -1 and rows out of view are ignored.
void CxSkinListBox::RepaintRow(int nIndex) {
    if (const CSkinListItem* p = GetItem(nIndex); p && p->height > 0) {
        const CRect rc = p->GetRect();
        InvalidateRect(&rc, FALSE);
    }
}

void CxSkinListBox::DispatchOwnPaints() {
    MSG msg;
    while (::PeekMessageW(&msg, m_hWnd, WM_PAINT, WM_PAINT, PM_REMOVE))
        ::DispatchMessageW(&msg);
}

void CxSkinListBox::OnLButtonDown(UINT, CPoint point) {
    if (!m_rcRows.PtInRect(point)) {
        Default();
        return;
    }
    for (size_t i = 0; i < m_rows.size(); ++i) {
        CSkinListItem* p = m_rows[i].get();
        if (!p->HitTest(point))
            continue;
        if (!p->bEnabled)
            break;
        // The old hot row is invalidated before the index changes, so that it loses its highlight.
        RepaintRow(m_nHot);
        m_nSel = m_nHot = static_cast<int>(i);
        RepaintRow(m_nHot);
        if (p->nHitPart != CSkinListItem::PART_NONE) {
            // SetBlink draws straight onto the window, so the pending paint has to run first or it
            // would wipe out the caret.
            DispatchOwnPaints();
            m_nBlinkPart = p->nHitPart;
            SetBlink(TRUE);
        } else {
            SetBlink(FALSE);
        }
        // Both codes are posted on each click on an enabled row, even when that row was selected
        // already.
        Notify(LBN_SELCHANGE);
        Notify(LBN_CLICKED);
        SetFocus();
        return;
    }
    Default();
}

void CxSkinListBox::OnLButtonDblClk(UINT, CPoint point) {
    for (size_t i = 0; i < m_rows.size(); ++i) {
        CSkinListItem* p = m_rows[i].get();
        if (!p->HitTest(point))
            continue;
        if (!p->bEnabled)
            break;
        RepaintRow(m_nHot);
        m_nSel = m_nHot = static_cast<int>(i);
        RepaintRow(m_nHot);
        Notify(LBN_DBLCLK);
        return;
    }
    Default();
}

BOOL CxSkinListBox::OnMouseWheel(UINT, short zDelta, CPoint) {
    if (ScrollBarShown()) {
        // One message scrolls by one row whatever the size of zDelta; only its sign counts.
        const int offset = std::clamp(m_nScrollOffset + (zDelta < 0 ? m_nItemHeight : -m_nItemHeight), 0, ScrollMax());
        if (offset != m_nScrollOffset) {
            SetScrollOffset(offset);
            ScrollBarTo(ScrollMax() - offset);
        }
    }
    return TRUE;
}

// m_bBlink is set first because OnPaint passes it on to the rows. Switching on draws the row and
// caret at once and then toggles every 500 ms; switching off repaints the row, which removes the
// caret.
void CxSkinListBox::SetBlink(BOOL bOn) {
    m_bBlink = bOn;
    CSkinListItem* p = GetItem(m_nSel);
    if (bOn) {
        m_nBlinkPhase = 0;
        if (p && GetSafeHwnd()) {
            CClientDC dc(this);
            p->bBlinkVisible = TRUE;
            p->Draw(&dc, TRUE);
            p->DrawCaret(&dc, TRUE, m_nBlinkPart);
        }
        SetTimer(kBlinkTimer, 500);
    } else {
        if (GetSafeHwnd())
            KillTimer(kBlinkTimer);
        if (p && GetSafeHwnd())
            RepaintRow(m_nSel);
    }
}

void CxSkinListBox::OnTimer(UINT_PTR nIDEvent) {
    if (nIDEvent != kBlinkTimer)
        return;
    CSkinListItem* p = GetItem(m_nSel);
    if (!m_bBlink || !p)
        return;
    // Phase 0 shows the caret. SetBlink starts there, so the first tick hides it.
    m_nBlinkPhase = !m_nBlinkPhase;
    CClientDC dc(this);
    p->DrawCaret(&dc, m_nBlinkPhase == 0, m_nBlinkPart);
}

void CxSkinListBox::OnKillFocus(CWnd*) {
    Default();
    m_bBlink = FALSE;
    KillTimer(kBlinkTimer);
    Invalidate(FALSE);
}

BOOL CxSkinListBox::PreTranslateMessage(MSG* pMsg) {
    if (pMsg->message != WM_KEYDOWN || pMsg->hwnd != m_hWnd)
        return CWnd::PreTranslateMessage(pMsg);
    const int count = static_cast<int>(m_rows.size());
    switch (pMsg->wParam) {
    case VK_UP:
    case VK_DOWN: {
        const int dir = pMsg->wParam == VK_UP ? -1 : 1;
        int hot = m_nHot;
        // Steps over disabled rows; when no enabled one follows, the highlight stays. From -1,
        // Down starts at row 0 and Up does nothing.
        for (int i = m_nHot + dir; i >= 0 && i < count; i += dir) {
            if (m_rows[i]->bEnabled) {
                hot = i;
                break;
            }
        }
        const int before = m_nScrollOffset;
        // Scrolls just far enough to show the row: one above the view goes to the top edge, one
        // below to the bottom edge. Row 5 with rows of 20 between 2 and 98 needs an offset of at
        // least 120 + 2 - 98 = 24.
        if (hot >= 0) {
            if (m_nItemHeight * hot < m_nScrollOffset)
                m_nScrollOffset = m_nItemHeight * hot;
            else if (m_nScrollOffset < m_nItemHeight * (hot + 1) + m_rcRows.top - m_rcRows.bottom)
                m_nScrollOffset = m_nItemHeight * (hot + 1) + m_rcRows.top - m_rcRows.bottom;
        }
        ScrollBarTo(ScrollMax() - m_nScrollOffset);
        if (hot != m_nHot) {
            m_nSel = m_nHot = hot;
            Invalidate(FALSE);
            Notify(LBN_SELCHANGE);
            SetBlink(FALSE);
        } else if (before != m_nScrollOffset) {
            Invalidate(FALSE);
        }
        // The arrow keys end here, so a dialog does not use them to move the focus.
        return TRUE;
    }
    case VK_LEFT:
    case VK_RIGHT: {
        const bool left = pMsg->wParam == VK_LEFT;
        if (m_bBlink && (left ? m_nBlinkPart > 0 : m_nBlinkPart <= 1)) {
            SetBlink(FALSE);
            const CSkinListItem* p = GetItem(m_nSel);
            // Without a plus there is no middle stop, so the caret jumps between 0 and 2;
            // otherwise it moves by one.
            if (p && p->strText2.Find(L'+') < 0)
                m_nBlinkPart = left ? 0 : 2;
            else
                m_nBlinkPart += left ? -1 : 1;
            // Carries out the repaint that SetBlink(FALSE) asked for, before the caret is drawn at
            // its new place.
            UpdateWindow();
            SetBlink(TRUE);
        }
        return TRUE;
    }
    default:
        return CWnd::PreTranslateMessage(pMsg);
    }
}

LRESULT CxSkinListBox::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_MOUSEMOVE:
    case WM_LBUTTONDOWN:
    case WM_LBUTTONUP:
    case WM_RBUTTONDOWN:
    case WM_RBUTTONUP:
    case WM_MBUTTONDOWN:
    case WM_MBUTTONUP:
        if (m_toolTip.GetSafeHwnd()) {
            // The tips belong to rectangles of this window, so the tip control learns of the mouse
            // only through messages relayed to it.
            MSG msg{m_hWnd, message, wParam, lParam, 0, {}};
            m_toolTip.RelayEvent(&msg);
        }
        break;
    case WM_SLIDER_CHANGED:
        if (m_pScrollBar && wParam == reinterpret_cast<WPARAM>(m_pScrollBar.get())) {
            // The bar's value is turned round: at its maximum the list is at the top with offset
            // 0. The owner is told by a posted WM_VSCROLL that carries the list's handle.
            SetScrollOffset(ScrollMax() - static_cast<int>(m_pScrollBar->m_fValue));
            if (m_pOwner)
                m_pOwner->PostMessage(WM_VSCROLL, 0, reinterpret_cast<LPARAM>(m_hWnd));
            return 0;
        }
        break;
    default:
        break;
    }
    return CWnd::WindowProc(message, wParam, lParam);
}

// Call this before adding rows, as they copy the look when they are made. The row height is fixed
// at 20 before the images load, so the highlight picture does not decide it. The font is borrowed
// and has to outlive its use by the list.
void SetUpSkinListBox(const CSkinContext& context, CxSkinListBox* pList, CFont* pFont) {
    auto skin = [&context](LPCWSTR name) { return context.SkinFilePath(name); };
    pList->SetMargins(2, 2, 2, 2);
    pList->SetItemHeight(20);
    pList->SetTextColors(RGB(0, 0, 0), RGB(255, 255, 255));
    pList->SetListImages(skin(skinfiles::kListFrame), L"", skin(skinfiles::kListHighlight));
    pList->SetFrameBottomHeight(2);
    pList->SetHighlightColor(RGB(16, 42, 69));
    pList->SetFont(pFont, nullptr);
    pList->SetScrollBarImages(skin(skinfiles::kListScrollTrack), skin(skinfiles::kListScrollThumb), L"", L"");
}
