// The value tip window, the graphic slider, the extent-keeping list box,
// equaliser preset lookups and the DSP slider image set.
#include "GraphicControls.h"

#include "DrawHelpers.h"
#include "LxLog.h"
#include "SkinContext.h"
#include "SkinImage.h"

#include <algorithm>

// ---------------------------------------------------------------- CIntelliTip

BEGIN_MESSAGE_MAP(CIntelliTip, CWnd)
ON_WM_PAINT()
ON_WM_ERASEBKGND()
ON_WM_ACTIVATEAPP()
ON_WM_SHOWWINDOW()
ON_WM_DESTROY()
END_MESSAGE_MAP()

BOOL CIntelliTip::Create(CWnd* pOwner) {
    m_pOwner = pOwner;
    // CS_OWNDC gives the window one lasting DC, so a font selected once is still there after
    // ReleaseDC. InitFont and MoveTo build on this.
    LPCWSTR cls = AfxRegisterWndClass(CS_VREDRAW | CS_HREDRAW | CS_DBLCLKS | CS_OWNDC | CS_GLOBALCLASS);
    // Starts hidden and disabled, so it takes no input; the 10 by 10 size is a placeholder until
    // MoveTo fits the window to its text.
    return CreateEx(WS_EX_TOOLWINDOW, cls, L"", WS_POPUP | WS_DISABLED, 0, 0, 10, 10, pOwner->GetSafeHwnd(), nullptr);
}

// Needs the window to exist, and has to run before MoveTo if the text is to be measured in this
// font.
BOOL CIntelliTip::InitFont() {
    LOGFONTW lf{};
    lf.lfHeight = 15;
    lf.lfCharSet = DEFAULT_CHARSET;
    // Cuts a long font name to the 31 characters that fit the LOGFONT field, instead of failing on
    // it.
    wcsncpy_s(lf.lfFaceName, SkinContextOf(this).m_pszFontName.GetString(), _TRUNCATE);
    m_font.CreateFontIndirect(&lf);
    // The class's own DC keeps the font selected.
    CDC* pDC = GetDC();
    pDC->SelectObject(&m_font);
    ReleaseDC(pDC);
    EnableWindow(FALSE);
    return TRUE;
}

// Changes the text but not the window size, so a MoveTo has to follow for the tip to fit a text of
// another length.
void CIntelliTip::SetText(const CString& text) {
    m_strText = text;
    InvalidateRect(nullptr, FALSE);
}

// Places the tip by its right edge, so it grows to the left as the text gets longer. A text 40
// wide at xRight 200 gives a window from 157 to 200: 2 pixels before the text, where OnPaint
// starts it, and 1 after it for the frame.
void CIntelliTip::MoveTo(int xRight, int y) {
    CDC* pDC = GetDC();
    const CSize size = pDC->GetTextExtent(m_strText);
    ReleaseDC(pDC);
    m_nAnchorX = xRight;
    m_nAnchorY = y;
    MoveWindow(xRight - size.cx - 3, y, size.cx + 3, size.cy + 2, TRUE);
}

void CIntelliTip::Show() {
    // While the application is inactive the request is dropped, not remembered. SWP_NOACTIVATE
    // keeps the focus where it is.
    if (m_bAppActive)
        SetWindowPos(nullptr, 0, 0, 0, 0, SWP_SHOWWINDOW | SWP_NOACTIVATE | SWP_NOMOVE | SWP_NOSIZE);
}

void CIntelliTip::OnPaint() {
    CPaintDC dc(this);
    CRect rc;
    GetClientRect(&rc);
    CDC mem;
    // Everything is composed in memory and copied in one step, so the background fill never shows
    // without the text.
    mem.CreateCompatibleDC(&dc);
    CBitmap bmp;
    bmp.CreateCompatibleBitmap(&dc, rc.Width(), rc.Height());
    HGDIOBJ oldBmp = mem.SelectObject(bmp.GetSafeHandle());
    mem.SetBkMode(TRANSPARENT);
    mem.FillSolidRect(&rc, RGB(255, 255, 200));
    // Without a font of its own the tip draws in the window DC's font.
    HGDIOBJ oldFont =
        mem.SelectObject(m_font.GetSafeHandle() ? m_font.GetSafeHandle() : dc.GetCurrentFont()->GetSafeHandle());
    mem.TextOut(2, 0, m_strText);
    CBrush black;
    black.CreateSolidBrush(RGB(0, 0, 0));
    mem.FrameRect(&rc, &black);
    dc.BitBlt(0, 0, rc.Width(), rc.Height(), &mem, 0, 0, SRCCOPY);
    // Font and bitmap are deselected before the locals go: bmp is destroyed before mem and must
    // not be selected in it then, and the font belongs to the tip or the window DC.
    mem.SelectObject(oldFont);
    mem.SelectObject(oldBmp);
}

void CIntelliTip::OnActivateApp(BOOL bActive, DWORD) {
    Default();
    m_bAppActive = bActive;
    // Arms a one-shot flag that the next OnShowWindow consumes.
    if (!bActive)
        m_bSuppressShow = TRUE;
}

void CIntelliTip::OnShowWindow(BOOL bShow, UINT) {
    if (m_bSuppressShow) {
        // Cleared by the first show or hide that follows, whichever comes. Only a show skips the
        // default handling; a hide goes on to it.
        m_bSuppressShow = FALSE;
        if (bShow)
            return;
    }
    Default();
}

void CIntelliTip::OnDestroy() {
    Default();
    m_font.DeleteObject();
}

// ---------------------------------------------------------------- CGraphicControl

int CGraphicControl::Create(CWnd* pOwner, int x1, int y1, int x2, int y2, int nID, CString name) {
    // Creates no window: the control is a rectangle within the owner's client area, kept by its
    // corners, and the result is 0 in every case.
    m_pOwner = pOwner;
    m_x1 = x1;
    m_y1 = y1;
    m_x2 = x2;
    m_y2 = y2;
    m_nID = nID;
    m_strName = name;
    return 0;
}

void CGraphicControl::Invalidate(BOOL bErase) {
    // Repaints the owner's whole client area, not just this control's rectangle.
    if (m_pOwner)
        m_pOwner->InvalidateRect(nullptr, bErase);
}

// ---------------------------------------------------------------- CGraphicSlider

int CGraphicSlider::Create(CWnd* pOwner, int x1, int y1, int x2, int y2, int nID, int nOrientation, CString subFolder) {
    // Set before SetImages runs, because the offsets and the travel depend on it. The base Create
    // likewise has to come before the skin lookup, which uses m_pOwner.
    m_nOrientation = nOrientation;
    const int result = CGraphicControl::Create(pOwner, x1, y1, x2, y2, nID, L"");
    const CSkinContext& skin = SkinContextOf(m_pOwner);
    // subFolder is joined without separators, so it must be empty or end in a backslash.
    // Horizontal images lie directly in that folder; the other two orientations add a folder of
    // their own.
    CString folder = skin.m_strSkinPath + L"DSP\\Shifter\\" + subFolder;
    if (nOrientation == ORIENT_VERTICAL)
        folder += L"vert\\";
    else if (nOrientation == ORIENT_FIXED)
        folder += L"circle\\";
    SetImages(LoadImageFile(skin.ResolveSkinFile(folder + L"slidebar_dB_1.png")),
              LoadImageFile(skin.ResolveSkinFile(folder + L"slidebar_dB_2.png")),
              LoadImageFile(skin.ResolveSkinFile(folder + L"Thumb.png")));
    return result;
}

// The slider takes over the images, which ReleaseImages later deletes. The old pointers are simply
// overwritten, so ReleaseImages has to come first when images are replaced. A null image counts as
// size 0.
BOOL CGraphicSlider::SetImages(Gdiplus::Image* pTrack, Gdiplus::Image* pFill, Gdiplus::Image* pThumb) {
    m_pTrack = pTrack;
    m_pFill = pFill;
    m_pThumb = pThumb;
    const CSkinContext& skin = SkinContextOf(m_pOwner);
    auto scaledW = [&skin](Gdiplus::Image* p) { return p ? static_cast<int>(p->GetWidth() * skin.m_dScaleX) : 0; };
    auto scaledH = [&skin](Gdiplus::Image* p) { return p ? static_cast<int>(p->GetHeight() * skin.m_dScaleY) : 0; };
    const int tw = scaledW(pThumb), th = scaledH(pThumb);
    const int kw = scaledW(pTrack), kh = scaledH(pTrack);
    // This also puts the thumb back to the start of the track; its place is worked out again at
    // the next SetPos that changes the value.
    m_nTrackOffsetX = m_nTrackOffsetY = m_nThumbOffsetX = m_nThumbOffsetY = 0;
    if (m_nOrientation == ORIENT_VERTICAL) {
        // Centres the narrower of track and thumb on the wider one, and only the narrower gets an
        // offset. A thumb 30 wide on a track 10 wide gives d = 10 and moves the track by 10; with
        // the widths swapped, d = -10 moves the thumb by 10.
        const int d = (tw - kw) / 2;
        (d >= 0 ? m_nTrackOffsetX : m_nThumbOffsetX) = d >= 0 ? d : -d;
        // Starting the track half a thumb further down lets the thumb's centre reach both ends
        // while its offset runs from 0 to the full track length.
        m_nTrackOffsetY = th / 2;
        m_nTravel = kh;
    } else if (m_nOrientation == ORIENT_HORIZONTAL) {
        const int d = (th - kh) / 2;
        (d >= 0 ? m_nTrackOffsetY : m_nThumbOffsetY) = d >= 0 ? d : -d;
        m_nTrackOffsetX = tw / 2;
        m_nTravel = kw;
    } else {
        m_nTravel = kw - th - tw;
    }
    return TRUE;
}

// Takes the limits in either order. Equal limits are ignored and the old range stays, so SetPos
// never divides by zero. The current value and thumb offset are left as they are.
void CGraphicSlider::SetRange(int a, int b) {
    if (a == b)
        return;
    m_nMax = std::max(a, b);
    m_nMin = std::min(a, b);
}

// A value outside the range is refused, not clamped. FALSE also means the value was already set,
// in which case nothing is redrawn.
BOOL CGraphicSlider::SetPos(int pos, BOOL bRedraw) {
    if (pos > m_nMax || pos < m_nMin || m_nMax == m_nMin || pos == m_nValue)
        return FALSE;
    m_nValue = pos;
    const float range = static_cast<float>(m_nMax - m_nMin);
    // The maximum is at the top, so the vertical offset counts down from m_nMax. For a range of 0
    // to 100 and a travel of 200, pos 25 gives 150 vertically and 50 horizontally; adding 0.5
    // rounds to the nearest pixel.
    if (m_nOrientation == ORIENT_VERTICAL)
        m_nThumbOffsetY =
            static_cast<int>(static_cast<float>(m_nMax - pos) / range * static_cast<float>(m_nTravel) + 0.5f);
    else if (m_nOrientation == ORIENT_HORIZONTAL)
        m_nThumbOffsetX =
            static_cast<int>(static_cast<float>(pos - m_nMin) / range * static_cast<float>(m_nTravel) + 0.5f);
    if (bRedraw)
        Invalidate(TRUE);
    return TRUE;
}

// Nulling the pointers makes a second call harmless and lets Draw return early.
void CGraphicSlider::ReleaseImages() {
    for (Gdiplus::Image** pp : {&m_pTrack, &m_pFill, &m_pThumb}) {
        delete *pp;
        *pp = nullptr;
    }
}

// Draws the track and, over it, the fill up to the current position; the thumb is not drawn here.
// Without a track there is nothing to do, and without a fill the track stands alone.
void CGraphicSlider::Draw(CDC* pDC) {
    if (!pDC || !m_pTrack)
        return;
    Gdiplus::Graphics g(pDC->GetSafeHdc());
    g.SetInterpolationMode(Gdiplus::InterpolationModeHighQualityBicubic);
    const CSkinContext& skin = SkinContextOf(m_pOwner);
    const int kw = static_cast<int>(m_pTrack->GetWidth() * skin.m_dScaleX);
    const int kh = static_cast<int>(m_pTrack->GetHeight() * skin.m_dScaleY);
    const int x = m_x1 + m_nTrackOffsetX, y = m_y1 + m_nTrackOffsetY;
    g.DrawImage(m_pTrack, Gdiplus::Rect(x, y, kw, kh));
    if (!m_pFill)
        return;
    // Declared outside the branch because attr points to it until the fill has been drawn.
    Gdiplus::ImageAttributes faded;
    Gdiplus::ImageAttributes* attr = nullptr;
    if (!m_bFullColor) {
        // Keeps the colours and multiplies the alpha by 0.2, so the fill shows only faintly.
        Gdiplus::ColorMatrix m = {
            {{1, 0, 0, 0, 0}, {0, 1, 0, 0, 0}, {0, 0, 1, 0, 0}, {0, 0, 0, 0.2f, 0}, {0, 0, 0, 0, 1}}};
        faded.SetColorMatrix(&m, Gdiplus::ColorMatrixFlagsDefault, Gdiplus::ColorAdjustTypeBitmap);
        attr = &faded;
    }
    const int fw = static_cast<int>(m_pFill->GetWidth()), fh = static_cast<int>(m_pFill->GetHeight());
    if (m_nOrientation == ORIENT_VERTICAL) {
        // The fill covers the part from the thumb offset down to the bottom of the track, so it
        // grows as the value rises. At the minimum nothing is left to draw.
        const int n = m_nThumbOffsetY;
        if (kh - n <= 0 || kh <= 0)
            return;
        const int trackH = static_cast<int>(m_pTrack->GetHeight());
        g.DrawImage(m_pFill, Gdiplus::Rect(x, y + n, kw, kh - n), 0, n, static_cast<int>(m_pTrack->GetWidth()),
                    (kh - n) * trackH / kh, Gdiplus::UnitPixel, attr);
    } else if (m_nOrientation == ORIENT_HORIZONTAL) {
        const int m = m_nThumbOffsetX;
        if (m <= 0 || kw <= 0)
            return;
        // The visible width is converted back to source pixels. With a track drawn 200 wide, a
        // fill image 100 wide and the thumb at 50, the first 25 source pixels cover 50 on screen.
        g.DrawImage(m_pFill, Gdiplus::Rect(x, y, m, kh), 0, 0, m * fw / kw, fh, Gdiplus::UnitPixel, attr);
    } else {
        g.DrawImage(m_pFill, Gdiplus::Rect(x, y, kw, kh), 0, 0, fw, fh, Gdiplus::UnitPixel, attr);
    }
}

// ---------------------------------------------------------------- CExtListBox

int CExtListBox::ScrollBarAllowance() const {
    if (GetCount() < 2)
        return 0;
    SCROLLINFO si{};
    si.cbSize = sizeof si;
    si.fMask = SIF_ALL;
    if (!::GetScrollInfo(m_hWnd, SB_VERT, &si))
        return 0;
    // A bar is needed once the last index no longer fits the page: with a page of 10, ten lines
    // give nMax 9 and no allowance, eleven give 10 and the width of a scroll bar.
    return si.nMax >= static_cast<int>(si.nPage) ? ::GetSystemMetrics(SM_CXVSCROLL) : 0;
}

void CExtListBox::UpdateExtent(int allowance) {
    CRect rc;
    GetWindowRect(&rc);
    // An extent of 0 takes the horizontal scrolling away when the widest line fits. In a box 120
    // wide with an allowance of 17, a line of 110 does not fit in 103, so the extent becomes 116.
    SendMessage(LB_SETHORIZONTALEXTENT, rc.Width() - allowance < m_nWidest ? m_nWidest + 6 : 0);
}

int CExtListBox::AddString(LPCWSTR text) {
    const int result = CListBox::AddString(text);
    if (CFont* pFont = GetFont(); pFont && pFont->GetSafeHandle()) {
        CDC* pDC = GetDC();
        // A DC from GetDC does not carry the control's font, so it is selected for measuring;
        // otherwise the width would be that of another font.
        CFont* pOld = pDC->SelectObject(pFont);
        m_nWidest = std::max<int>(m_nWidest, pDC->GetTextExtent(CString(text)).cx);
        pDC->SelectObject(pOld);
        ReleaseDC(pDC);
        // Asked after the insertion, since the new line may be the one that brings the scroll bar.
        UpdateExtent(ScrollBarAllowance());
    }
    return result;
}

int CExtListBox::DeleteString(int nIndex) {
    const int allowance = ScrollBarAllowance();
    const int result = CListBox::DeleteString(static_cast<UINT>(nIndex));
    // The deleted line may have been the widest, so the maximum is rebuilt from the lines that
    // remain. An empty list ends at 0.
    m_nWidest = 0;
    if (CFont* pFont = GetFont(); pFont && pFont->GetSafeHandle()) {
        CDC* pDC = GetDC();
        CFont* pOld = pDC->SelectObject(pFont);
        for (int i = 0; i < GetCount(); ++i) {
            CString line;
            GetText(i, line);
            m_nWidest = std::max<int>(m_nWidest, pDC->GetTextExtent(line).cx);
        }
        pDC->SelectObject(pOld);
        ReleaseDC(pDC);
    }
    UpdateExtent(allowance);
    return result;
}

void CExtListBox::ResetContent() {
    CListBox::ResetContent();
    m_nWidest = 0;
    SendMessage(LB_SETHORIZONTALEXTENT, 0);
}

// ---------------------------------------------------------------- presets

int FindEqDataByName(CEqDataArray* pArray, CString name) {
    // Returns the first match, ignoring case, or -1. A null array or an empty name never matches.
    if (!pArray || name.IsEmpty())
        return -1;
    for (INT_PTR i = 0; i < pArray->GetSize(); ++i)
        if (pArray->GetAt(i)->m_strName.CompareNoCase(name) == 0)
            return static_cast<int>(i);
    return -1;
}

BOOL RemoveEqDataByName(CEqDataArray* pArray, CString name) {
    const int index = FindEqDataByName(pArray, name);
    if (index < 0)
        return FALSE;
    // The array holds plain pointers and RemoveAt does not delete the object, so the pointer is
    // fetched first. Afterwards other pointers to this preset are invalid. With duplicate names
    // only the first is removed.
    CEqData* pData = pArray->GetAt(index);
    pArray->RemoveAt(index);
    delete pData;
    return TRUE;
}

// ---------------------------------------------------------------- CSldDspSkin

void CSldDspSkin::ReleaseImages() {
    // Goes through all the slots, including those LoadImages does not fill, and nulls them so that
    // a repeated call does no harm.
    for (Gdiplus::Image** pp :
         {&m_pHorzTrack, &m_pHorzThumb, &m_pHorzThumbOver, &m_pHorzThumbDown, &m_pVertTrack, &m_pVertThumb,
          &m_pVertThumbOver, &m_pVertThumbDown, &m_pExtra[0], &m_pExtra[1], &m_pExtra[2], &m_pExtra[3]}) {
        delete *pp;
        *pp = nullptr;
    }
}

void CSldDspSkin::LoadImages(const CSkinContext& skin) {
    // Frees the previous set first, so the method can be called again for another skin. Slots not
    // in the table below stay null.
    ReleaseImages();
    const CString folder = skin.m_strSkinPath + L"DSP\\2xFunc\\";
    const struct {
        LPCWSTR name;
        Gdiplus::Image** slot;
    } files[] = {{L"sliderTrack_H.png", &m_pHorzTrack},
                 {L"SliderThumbBtn_H_Over.png", &m_pHorzThumbOver},
                 {L"SliderThumbBtn_H_Normal.png", &m_pHorzThumb},
                 {L"sliderTrack_V.png", &m_pVertTrack},
                 {L"SliderThumbBtn_V_Over.png", &m_pVertThumbOver},
                 {L"SliderThumbBtn_V_Normal.png", &m_pVertThumb}};
    for (const auto& file : files) {
        const CString path = skin.ResolveSkinFile(folder + file.name);
        *file.slot = LoadImageFile(path);
        // A missing image leaves its slot null and is logged, and the loop goes on with the other
        // files.
        if (*file.slot == nullptr)
            LXLOG(L"[CSldDspSkin::LoadImages] cannot load %s\n", path.GetString());
    }
}
