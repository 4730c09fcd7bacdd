// The image slider and knob.
#include "MySlider.h"

#include "DrawHelpers.h"
#include "SkinContext.h"
#include "LxLog.h"
#include "SkinFiles.h"
#include "SkinImage.h"

#include <cmath>

namespace {

const double kPi = 3.14159265358979323846;

bool Usable(Gdiplus::Image* pImage) {
    return pImage && pImage->GetLastStatus() == Gdiplus::Ok && pImage->GetWidth() && pImage->GetHeight();
}

void DrawStretched(HDC hdc, Gdiplus::Image* pImage, const CRect& rc) {
    Gdiplus::Graphics g(hdc);
    g.SetInterpolationMode(Gdiplus::InterpolationModeHighQualityBicubic);
    g.DrawImage(pImage, Gdiplus::Rect(rc.left, rc.top, rc.Width(), rc.Height()));
}

}  // namespace

BEGIN_MESSAGE_MAP(CMySlider, CWnd)
ON_WM_ERASEBKGND()
ON_WM_PAINT()
ON_WM_LBUTTONDOWN()
ON_WM_LBUTTONDBLCLK()
ON_WM_LBUTTONUP()
ON_WM_MOUSEMOVE()
ON_WM_MOUSEWHEEL()
ON_WM_TIMER()
ON_WM_SETFOCUS()
ON_WM_KILLFOCUS()
ON_WM_SETCURSOR()
ON_WM_MOUSELEAVE()
ON_WM_DESTROY()
END_MESSAGE_MAP()

CMySlider::~CMySlider() {
    m_pTip.reset();
    ClearSnapPoints();
    FreeDCs();
}

int CMySlider::Create(int nType, RECT rc, CWnd* pParent, UINT nID) {
    if (!pParent)
        return -1;
    m_nType = nType;
    return CWnd::Create(nullptr, nullptr, WS_CHILD | WS_VISIBLE, rc, pParent, nID) ? 1 : -1;
}

void CMySlider::FreeDCs() {
    // The DCs before the bitmaps selected into them.
    m_pBgDC.reset();
    m_pActiveDC.reset();
    m_pBgBitmap.reset();
    m_pActiveBitmap.reset();
}

BOOL CMySlider::SetSkin(Gdiplus::Image* pTrack, Gdiplus::Image* pActiveTrack, Gdiplus::Image* pThumb, HDC hdcParent,
                        RECT rcIn) {
    if (!GetSafeHwnd() || !hdcParent)
        return FALSE;
    if (m_nType != TYPE_KNOB && (!pTrack || pTrack->GetLastStatus() != Gdiplus::Ok))
        return FALSE;
    if (!pThumb || pThumb->GetLastStatus() != Gdiplus::Ok)
        return FALSE;
    m_bFirstPosPending = FALSE;
    CRect rc(rcIn);
    rc.NormalizeRect();
    FreeDCs();
    m_pActiveTrack = pActiveTrack;
    m_pThumb = pThumb;
    const int w = rc.Width(), h = rc.Height();
    m_rcControl.SetRect(0, 0, w, h);
    const int thumbW = static_cast<int>(pThumb->GetWidth()), thumbH = static_cast<int>(pThumb->GetHeight());
    const int trackW = pTrack ? static_cast<int>(pTrack->GetWidth()) : 0;
    const int trackH = pTrack ? static_cast<int>(pTrack->GetHeight()) : 0;
    if (m_nType == TYPE_VERTICAL) {
        const int x = std::max(0, (thumbW - trackW) / 2);
        m_rcTrack.SetRect(x, 0, x + trackW, h);
    } else if (m_nType == TYPE_HORIZONTAL) {
        const int y = std::max(0, (thumbH - trackH) / 2);
        m_rcTrack.SetRect(0, y, w, y + trackH);
    } else {
        m_rcTrack = m_rcControl;
    }

    CDC* pParentDC = CDC::FromHandle(hdcParent);
    m_pBgDC = std::make_unique<CDC>();
    m_pBgDC->CreateCompatibleDC(pParentDC);
    m_pBgBitmap = std::make_unique<CBitmap>();
    m_pBgBitmap->CreateCompatibleBitmap(pParentDC, w, h);
    m_pBgDC->SelectObject(m_pBgBitmap.get());
    m_pBgDC->BitBlt(0, 0, w, h, pParentDC, rc.left, rc.top, SRCCOPY);
    if (pTrack)
        DrawStretched(m_pBgDC->GetSafeHdc(), pTrack, m_rcTrack);
    if (pActiveTrack) {
        m_pActiveDC = std::make_unique<CDC>();
        m_pActiveDC->CreateCompatibleDC(pParentDC);
        m_pActiveBitmap = std::make_unique<CBitmap>();
        m_pActiveBitmap->CreateCompatibleBitmap(pParentDC, w, h);
        m_pActiveDC->SelectObject(m_pActiveBitmap.get());
        m_pActiveDC->BitBlt(0, 0, w, h, m_pBgDC.get(), 0, 0, SRCCOPY);
        DrawStretched(m_pActiveDC->GetSafeHdc(), pActiveTrack, m_rcTrack);
    }

    const CPoint centre = m_rcTrack.CenterPoint();
    m_rcThumb.left = std::max<LONG>(0, centre.x - thumbW / 2);
    m_rcThumb.top = std::max<LONG>(0, centre.y - thumbH / 2);
    m_rcThumb.right = m_rcThumb.left + thumbW;
    m_rcThumb.bottom = m_rcThumb.top + thumbH;
    if (m_nType == TYPE_VERTICAL)
        m_rcTravel.SetRect(m_rcThumb.left, m_rcTrack.top + (thumbH + 1) / 2, m_rcThumb.right,
                           m_rcTrack.bottom - (thumbH + 1) / 2);
    else if (m_nType == TYPE_HORIZONTAL)
        m_rcTravel.SetRect(m_rcTrack.left + (thumbW + 1) / 2, m_rcThumb.top, m_rcTrack.right - (thumbW + 1) / 2,
                           m_rcThumb.bottom);
    else
        m_rcTravel.SetRect(m_rcTrack.left + thumbW / 2, m_rcTrack.top + thumbH / 2, m_rcTrack.right - thumbW / 2,
                           m_rcTrack.bottom - thumbH / 2);
    return TRUE;
}

void CMySlider::SetThumbImage(Gdiplus::Image* pThumb) {
    m_pThumb = pThumb;
    if (GetSafeHwnd())
        Invalidate();
}

void CMySlider::SetThumbImages(Gdiplus::Image* pPressed, Gdiplus::Image* pHover, Gdiplus::Image* pDisabled) {
    m_pThumbPressed = Usable(pPressed) ? pPressed : m_pThumb;
    m_pThumbHover = Usable(pHover) ? pHover : m_pThumb;
    m_pThumbDisabled = Usable(pDisabled) ? pDisabled : m_pThumb;
}

void CMySlider::SetActive(BOOL bActive) {
    m_bActive = bActive;
    if (GetSafeHwnd()) {
        Invalidate(TRUE);
        UpdateWindow();
    }
}

BOOL CMySlider::SetRange(float a, float b, float pos) {
    m_fMax = std::max(a, b);
    m_fMin = std::min(a, b);
    return SetPos(std::clamp(pos, m_fMin, m_fMax));
}

void CMySlider::PlaceThumbAt(double x, double y) {
    const int thumbW = m_rcThumb.Width(), thumbH = m_rcThumb.Height();
    m_rcThumb.left = static_cast<int>(x - thumbW / 2);
    m_rcThumb.top = static_cast<int>(y - thumbH / 2);
    m_rcThumb.right = m_rcThumb.left + thumbW;
    m_rcThumb.bottom = m_rcThumb.top + thumbH;
}

void CMySlider::PlaceThumb() {
    // An empty range puts the thumb at the minimum end.
    const float range = m_fMax - m_fMin;
    const float t = range > 0 ? (m_fValue - m_fMin) / range : 0.0f;
    const int thumbW = m_rcThumb.Width(), thumbH = m_rcThumb.Height();
    if (m_nType == TYPE_VERTICAL) {
        m_rcThumb.top =
            static_cast<int>(static_cast<float>(m_rcTravel.Height()) * (1.0f - t)) + m_rcTravel.top - thumbH / 2;
        m_rcThumb.bottom = m_rcThumb.top + thumbH;
    } else if (m_nType == TYPE_HORIZONTAL) {
        m_rcThumb.left =
            static_cast<int>(t * static_cast<float>(m_rcTravel.Width())) + m_rcTravel.left - (thumbW + 1) / 2;
        m_rcThumb.right = m_rcThumb.left + thumbW;
    } else if (m_nType == TYPE_KNOB) {
        const double a = 5 * kPi / 4 - t * 3 * kPi / 2;
        const double r = KnobRadius();
        const CPoint centre = m_rcTravel.CenterPoint();
        PlaceThumbAt(centre.x + r * std::cos(a), centre.y - r * std::sin(a));
    }
}

BOOL CMySlider::SetPos(float v) {
    v = std::min(v, m_fMax);
    v = std::max(v, m_fMin);
    if (v == m_fValue) {
        if (m_bFirstPosPending)
            return FALSE;
        m_bFirstPosPending = TRUE;
    }
    m_fValue = v;
    SnapToPoints();
    PlaceThumb();
    Draw(nullptr);
    return TRUE;
}

void CMySlider::SnapToPoints() {
    for (const SnapPoint* p : m_snapPoints) {
        if (p->value - p->tolerance < m_fValue && m_fValue < p->value + p->tolerance) {
            m_fValue = std::clamp(p->value, m_fMin, m_fMax);
            return;
        }
    }
    const double scale = std::pow(10.0, m_nDecimals);
    const double scaled = m_fValue * scale + (m_fValue > 0 ? 0.5 : -0.5);
    m_fValue = static_cast<float>(std::trunc(scaled) / scale);
}

void CMySlider::AddSnapPoint(float value, float tolerance) {
    m_snapPoints.push_back(new SnapPoint{value, tolerance});
}

void CMySlider::ClearSnapPoints() {
    for (SnapPoint* p : m_snapPoints)
        delete p;
    m_snapPoints.clear();
}

BOOL CMySlider::Step(BOOL bUp) {
    const int travel = m_nType == TYPE_VERTICAL     ? m_rcTrack.Height()
                       : m_nType == TYPE_HORIZONTAL ? m_rcTrack.Width()
                                                    : 36;
    const float range = m_fMax - m_fMin;
    // No range or no travel: there is nothing to step through.
    if (range <= 0 || travel <= 0)
        return FALSE;
    const float pixelStep = range / static_cast<float>(travel);
    float start = m_fValue;
    float step = pixelStep;
    if (m_nDecimals == 0) {
        if (m_fStep >= 1.0f) {
            start = std::round(m_fValue);
            step = std::max(pixelStep, 1.01f);
        } else {
            step = m_fStep;
        }
    }
    if (!SetPos(bUp ? start + step : start - step))
        return FALSE;
    Notify(WM_SLIDER_CHANGED);
    Notify(WM_SLIDER_END_TRACK);
    return TRUE;
}

BOOL CMySlider::PageStep(BOOL bUp) {
    const float page = (m_fMax - m_fMin) / 10.0f;
    if (page <= 0)
        return FALSE;
    // Whole steps where the slider has them; SetPos snaps as a drag does.
    float target = bUp ? m_fValue + page : m_fValue - page;
    if (m_nDecimals == 0 && m_fStep >= 1.0f)
        target = std::round(target);
    const float before = m_fValue;
    if (!SetPos(target) || m_fValue == before)
        return FALSE;
    Notify(WM_SLIDER_CHANGED);
    Notify(WM_SLIDER_END_TRACK);
    return TRUE;
}

void CMySlider::FormatValue(CString* out, float v) const {
    if (m_nDecimals > 0) {
        CString format;
        format.Format(L"%%.%df", m_nDecimals);
        out->Format(format, static_cast<double>(v));
    } else {
        out->Format(L"%d", static_cast<int>(std::round(v)));
    }
}

float CMySlider::GetDisplayValue() const {
    const float range = m_fMax - m_fMin;
    if (m_bPercent)
        return range > 0 ? (m_fValue - m_fMin) * 100.0f / range : 0.0f;
    return m_fValue;
}

void CMySlider::Draw(CDC* pDC) {
    if (!m_pBgDC || !GetSafeHwnd())
        return;
    CDC* pTarget = pDC ? pDC : GetDC();
    const int w = m_rcControl.Width(), h = m_rcControl.Height();
    CDC mem;
    mem.CreateCompatibleDC(pTarget);
    CBitmap bmp;
    bmp.CreateCompatibleBitmap(pTarget, w, h);
    HGDIOBJ old = ::SelectObject(mem, bmp);
    mem.BitBlt(0, 0, w, h, m_pBgDC.get(), 0, 0, SRCCOPY);
    const CPoint centre = m_rcThumb.CenterPoint();
    if (m_bActive && m_pActiveDC && m_bShowActiveTrack) {
        if (m_nType == TYPE_VERTICAL)
            mem.BitBlt(0, centre.y, w, m_rcTrack.bottom - centre.y, m_pActiveDC.get(), 0, centre.y, SRCCOPY);
        else if (m_nType == TYPE_HORIZONTAL)
            mem.BitBlt(0, 0, centre.x - m_rcTrack.left, h, m_pActiveDC.get(), 0, 0, SRCCOPY);
    }
    Gdiplus::Image* pThumb = m_pThumb;
    if (!m_bActive)
        pThumb = m_pThumbDisabled;
    else if (m_nHoverState == 1)
        pThumb = m_pThumbHover;
    else if (m_nHoverState == 2)
        pThumb = m_pThumbPressed;
    if (!Usable(pThumb))
        pThumb = m_pThumb;
    if (pThumb) {
        const int tw = static_cast<int>(pThumb->GetWidth()), th = static_cast<int>(pThumb->GetHeight());
        Gdiplus::Graphics g(mem.GetSafeHdc());
        g.DrawImage(pThumb, Gdiplus::Rect(centre.x - tw / 2, centre.y - th / 2, tw, th), 0, 0, tw, th,
                    Gdiplus::UnitPixel);
    }
    pTarget->BitBlt(0, 0, w, h, &mem, 0, 0, SRCCOPY);
    ::SelectObject(mem, old);
    if (!pDC)
        ReleaseDC(pTarget);
}

CRect CMySlider::ThumbHitArea() const {
    CRect hit = m_rcThumb;
    if (m_nType == TYPE_VERTICAL) {
        hit.top = std::max(hit.top, m_rcTrack.top - 5);
        hit.bottom = std::min(hit.bottom, m_rcTrack.bottom + 5);
    } else if (m_nType == TYPE_HORIZONTAL) {
        hit.left = std::max(hit.left, m_rcTrack.left - 5);
        hit.right = std::min(hit.right, m_rcTrack.right + 5);
    }
    return hit;
}

void CMySlider::DragTo(int x, int y) {
    const float before = m_fValue;
    const float range = m_fMax - m_fMin;
    if (m_nType == TYPE_VERTICAL) {
        // Signed and clamped: a pointer past the top edge pins the maximum.
        const LONG yy = std::clamp<LONG>(y - m_nDragOffsetY, m_rcTravel.top, m_rcTravel.bottom);
        const int travel = m_rcTravel.Height();
        m_fValue =
            travel > 0 ? m_fMax - range * static_cast<float>(yy - m_rcTravel.top) / static_cast<float>(travel) : m_fMax;
        SnapToPoints();
        PlaceThumb();
    } else if (m_nType == TYPE_HORIZONTAL) {
        const LONG xx = std::clamp<LONG>(x - m_nDragOffsetX, m_rcTravel.left, m_rcTravel.right);
        const int travel = m_rcTravel.Width();
        m_fValue = travel > 0 ? m_fMin + range * static_cast<float>(xx - m_rcTravel.left) / static_cast<float>(travel)
                              : m_fMin;
        SnapToPoints();
        PlaceThumb();
    } else {
        const CPoint centre = m_rcTravel.CenterPoint();
        double a = std::atan2(centre.y - (y - m_nDragOffsetY), (x - m_nDragOffsetX) - centre.x);
        const bool leftOfCentre = m_rcThumb.left < centre.x;
        const bool rightOfCentre = m_rcThumb.left > centre.x;
        if (a > -3 * kPi / 4 && a < -kPi / 4) {
            a = leftOfCentre ? -3 * kPi / 4 : -kPi / 4;
        } else if (a < 0) {
            if (rightOfCentre && a <= -3 * kPi / 4)
                a = -kPi / 4;
            else if (leftOfCentre && a >= -kPi / 4)
                a = -3 * kPi / 4;
            else if (!leftOfCentre && !rightOfCentre)
                a = a <= -3 * kPi / 4 ? -kPi / 4 : -3 * kPi / 4;
        }
        if (a < 0 && a <= -3 * kPi / 4)
            a += 2 * kPi;
        const float value = m_fMin + range * static_cast<float>((5 * kPi / 4 - a) / (3 * kPi / 2));
        if (std::fabs(value - m_fValue) > range / 8)
            return;
        m_fValue = value;
        SnapToPoints();
        // One radius for setting and dragging.
        PlaceThumb();
    }
    ShowToolTip(m_rcThumb.left, m_rcThumb.top, TRUE);
    m_nHoverState = 2;
    if (m_fValue != before) {
        Notify(WM_SLIDER_CHANGED);
        Draw(nullptr);
    }
}

void CMySlider::OnLButtonDown(UINT, CPoint point) {
    if (!IsWindowEnabled() || m_fMax - m_fMin <= 0 || !m_bActive) {
        Default();
        return;
    }
    const int hoverBefore = m_nHoverState;
    CRect track = m_rcTrack;
    track.InflateRect(2, 2);
    if (ThumbHitArea().PtInRect(point)) {
        m_bTracking = TRUE;
        Notify(WM_SLIDER_BEGIN_TRACK);
        KillTimer(kHoverTimer);
        const CPoint centre = m_rcThumb.CenterPoint();
        m_nDragOffsetX = point.x - centre.x;
        m_nDragOffsetY = point.y - centre.y;
        m_ptThumbPress = point;
        SetCapture();
        m_nHoverState = 2;
    } else if (track.PtInRect(point) && m_nType != TYPE_KNOB) {
        m_bTracking = TRUE;
        Notify(WM_SLIDER_BEGIN_TRACK);
        m_nHoverState = 0;
        m_nDragOffsetX = m_nDragOffsetY = 0;
        SetCapture();
        DragTo(point.x, point.y);
        Notify(WM_SLIDER_END_TRACK);
    }
    if (m_bTracking)
        ShowToolTip(m_rcThumb.left, m_rcThumb.top, TRUE);
    if (m_nHoverState != hoverBefore)
        Draw(nullptr);
    if (m_bFocusOnClick)
        SetFocus();
    Default();
}

void CMySlider::OnLButtonUp(UINT, CPoint) {
    if (m_nHoverState != 0) {
        m_nHoverState = 0;
        Draw(nullptr);
    }
    if (m_bTracking) {
        m_bTracking = FALSE;
        m_nDragOffsetX = m_nDragOffsetY = 0;
        m_ptThumbPress = CPoint(-1, -1);
        ::ReleaseCapture();
        Notify(WM_SLIDER_END_TRACK);
    }
    if (m_bTipEnabled) {
        KillTimer(kTipDelayTimer);
        SetTimer(kTipHideTimer, 500);
    }
    Default();
}

void CMySlider::OnMouseMove(UINT nFlags, CPoint) {
    // Signed client coordinates: left of or above the control they are negative.
    const MSG* pMsg = AfxGetCurrentMessage();
    const int x = static_cast<short>(LOWORD(pMsg->lParam));
    const int y = static_cast<short>(HIWORD(pMsg->lParam));
    if (m_bTracking && (nFlags & MK_LBUTTON)) {
        KillTimer(kHoverTimer);
        // The thumb's centre lies on whole pixels, its value need not: a
        // drag to the press point itself would round the value off.
        if (m_ptThumbPress != CPoint(x, y))
            DragTo(x, y);
        m_ptThumbPress = CPoint(-1, -1);
    } else if (!m_bTracking && m_bActive) {
        if (m_bTipEnabled) {
            if (m_rcThumb.PtInRect(CPoint(x, y))) {
                if (std::abs(x - m_nLastHoverX) > 1 || std::abs(y - m_nLastHoverY) > 1) {
                    m_nLastHoverX = x;
                    m_nLastHoverY = y;
                    // Held so that leaving the thumb is seen.
                    SetCapture();
                    ShowToolTip(m_rcThumb.left, m_rcThumb.top, TRUE);
                }
            } else {
                if (::GetCapture() == m_hWnd)
                    ::ReleaseCapture();
                HideToolTip();
            }
        }
        const int state = ThumbHitArea().PtInRect(CPoint(x, y)) ? 1 : 0;
        if (state != m_nHoverState) {
            m_nHoverState = state;
            Invalidate(FALSE);
        }
        SetTimer(kHoverTimer, 200);
    }
    Default();
}

void CMySlider::OnTimer(UINT_PTR nIDEvent) {
    if (nIDEvent == kTipDelayTimer) {
        KillTimer(kTipDelayTimer);
        if (m_pTip)
            m_pTip->Show();
        SetTimer(kTipHideTimer, 1000);
        return;
    }
    if (nIDEvent == kTipHideTimer) {
        if (!m_bTracking) {
            KillTimer(kTipHideTimer);
            HideToolTip();
        }
        return;
    }
    if (nIDEvent != kHoverTimer)
        return;
    KillTimer(kHoverTimer);
    CPoint pt;
    ::GetCursorPos(&pt);
    ScreenToClient(&pt);
    const int state = m_rcThumb.PtInRect(pt) ? 1 : 0;
    if (state)
        SetTimer(kHoverTimer, 200);
    if (state != m_nHoverState && !m_bTracking) {
        m_nHoverState = state;
        Invalidate(FALSE);
    }
}

BOOL CMySlider::OnMouseWheel(UINT, short zDelta, CPoint) {
    if (IsWindowEnabled() && Step(zDelta > 0))
        HideToolTip();
    return static_cast<BOOL>(Default());
}

BOOL CMySlider::PreTranslateMessage(MSG* pMsg) {
    if (pMsg->message == WM_KEYDOWN && pMsg->hwnd == m_hWnd && IsWindowEnabled() && m_bHasFocus) {
        switch (pMsg->wParam) {
        case VK_UP:
        case VK_RIGHT:
        case VK_DOWN:
        case VK_LEFT:
            if (Step(pMsg->wParam == VK_UP || pMsg->wParam == VK_RIGHT))
                HideToolTip();
            return TRUE;
        case VK_PRIOR:
        case VK_NEXT:
            if (PageStep(pMsg->wParam == VK_PRIOR))
                HideToolTip();
            return TRUE;
        default:
            break;
        }
    }
    return CWnd::PreTranslateMessage(pMsg);
}

BOOL CMySlider::OnEraseBkgnd(CDC* pDC) {
    if (m_pBgDC)
        pDC->BitBlt(0, 0, m_rcControl.Width(), m_rcControl.Height(), m_pBgDC.get(), 0, 0, SRCCOPY);
    return TRUE;
}

void CMySlider::OnPaint() {
    CPaintDC dc(this);
    Draw(&dc);
}

void CMySlider::OnSetFocus(CWnd*) {
    m_bHasFocus = TRUE;
    Default();
}

void CMySlider::OnKillFocus(CWnd*) {
    m_bHasFocus = FALSE;
    if (m_bTracking) {
        m_bTracking = FALSE;
        if (::GetCapture() == m_hWnd)
            ::ReleaseCapture();
    }
    HideToolTip();
    Default();
}

void CMySlider::OnMouseLeave() {
    HideToolTip();
    Default();
}

void CMySlider::ShowToolTip(int x, int y, BOOL bImmediate) {
    if (!m_bTipEnabled)
        return;
    if (!m_pTip) {
        m_pTip = std::make_unique<CIntelliTip>();
        if (!m_pTip->Create(this)) {
            m_pTip.reset();
            return;
        }
    }
    const float v = GetDisplayValue();
    if (bImmediate || v != m_fLastTipValue) {
        m_fLastTipValue = v;
        CString text;
        FormatValue(&text, v);
        m_pTip->SetText(text);
        KillTimer(kTipHideTimer);
        SetTimer(kTipDelayTimer, bImmediate ? 100 : 1000);
    }
    CPoint anchor = m_nType == TYPE_KNOB ? CPoint(m_rcThumb.left - 1, m_rcThumb.top - 4) : CPoint(x + 10, y + 20);
    ClientToScreen(&anchor);
    m_pTip->MoveTo(anchor.x, anchor.y);
}

void CMySlider::HideToolTip() {
    if (!m_bTipEnabled)
        return;
    KillTimer(kTipDelayTimer);
    if (m_pTip) {
        m_pTip->DestroyWindow();
        m_pTip.reset();
    }
}

BOOL CMySlider::OnSetCursor(CWnd*, UINT nHitTest, UINT) {
    if (!m_bActive)
        return TRUE;
    if (nHitTest != HTCLIENT)
        return static_cast<BOOL>(Default());
    CPoint pt;
    ::GetCursorPos(&pt);
    ScreenToClient(&pt);
    CRect track = m_rcTrack;
    track.InflateRect(2, 2);
    if (m_rcThumb.PtInRect(pt) || (m_nType != TYPE_KNOB && track.PtInRect(pt))) {
        if (!m_hHandCursor)
            m_hHandCursor = static_cast<HCURSOR>(::LoadImageW(AfxGetResourceHandle(),
                                                              MAKEINTRESOURCEW(SkinContextOf(this).m_nHandCursorId),
                                                              IMAGE_CURSOR, 0, 0, LR_DEFAULTSIZE));
        ::SetCursor(m_hHandCursor);
    } else {
        ::SetCursor(::LoadCursorW(nullptr, IDC_ARROW));
    }
    return TRUE;
}

void CMySlider::OnDestroy() {
    Default();
    if (m_pTip) {
        m_pTip->DestroyWindow();
        m_pTip.reset();
    }
    FreeDCs();
    if (m_hHandCursor) {
        ::DestroyCursor(m_hHandCursor);
        m_hHandCursor = nullptr;
    }
}

// ---------------------------------------------------------------- CMasterVolumeCtrlSet

CMasterVolumeCtrlSet::CMasterVolumeCtrlSet() : m_bEnabled(!IsOSVistaOrLater()) {}

CMasterVolumeCtrlSet::~CMasterVolumeCtrlSet() {
    if (m_bEnabled && m_slider.GetSafeHwnd())
        m_slider.DestroyWindow();
}

BOOL CMasterVolumeCtrlSet::Create(int x1, int y1, int x2, int y2, CWnd* pParent, HDC hdcBk, UINT nID) {
    if (!m_bEnabled || !pParent)
        return FALSE;
    m_rc.SetRect(x1, y1, x2, y2);
    const CSkinContext& skin = SkinContextOf(pParent);
    m_pTrack.reset(LoadImageFile(skin.SkinFilePath(skinfiles::kMasterBalance)));
    m_pThumb.reset(LoadImageFile(skin.SkinFilePath(skinfiles::kMasterBalanceThumb)));
    const CRect rc(x1, y1 + 12, x2, y2);
    m_slider.Create(CMySlider::TYPE_HORIZONTAL, rc, pParent, nID);
    m_slider.SetSkin(m_pTrack.get(), m_pTrack.get(), m_pThumb.get(), hdcBk, rc);
    m_slider.SetThumbDisableImage(m_pThumb.get());
    return TRUE;
}

void CMasterVolumeCtrlSet::SetVolume(int nVolume) {
    if (m_bEnabled)
        m_slider.SetPos(static_cast<float>(nVolume));
}

void CMasterVolumeCtrlSet::EnableWindow(BOOL bEnable) {
    if (m_bEnabled && m_slider.GetSafeHwnd())
        m_slider.EnableWindow(bEnable);
}

void CMasterVolumeCtrlSet::DrawLabels(CDC* pDC) {
    if (!m_bEnabled || !pDC)
        return;
    // The set is no window: the slider's chain gives the context.
    const CSkinContext& skin = SkinContextOf(&m_slider);
    CFont font;
    skin.CreateSkinFont(font, 80, pDC);
    CFont* pOld = pDC->SelectObject(&font);
    pDC->SetBkMode(TRANSPARENT);
    pDC->SetTextColor(RGB(120, 120, 120));
    CRect marks = m_rc;
    marks.left -= 2;
    marks.right += 4;
    pDC->DrawText(CString(L"L"), &marks, DT_LEFT | DT_SINGLELINE);
    pDC->DrawText(CString(L"R"), &marks, DT_RIGHT | DT_SINGLELINE);
    CRect centre = marks;
    centre.OffsetRect(0, 4);
    pDC->DrawText(CString(L"I"), &centre, DT_CENTER | DT_SINGLELINE);
    pDC->SetTextColor(skin.m_crText);
    CRect ends = m_rc;
    ends.InflateRect(30, 2);
    pDC->DrawText(skin.GetStringByKey(L"IDS_VOLUME_MIN"), &ends, DT_LEFT | DT_SINGLELINE);
    pDC->DrawText(skin.GetStringByKey(L"IDS_VOLUME_MAX"), &ends, DT_RIGHT | DT_SINGLELINE);
    pDC->SelectObject(pOld);
}
