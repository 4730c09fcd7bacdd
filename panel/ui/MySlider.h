// The image slider: a vertical or horizontal slider or a rotary knob drawn
// from skin images over the parent's pixels, with snap points, keyboard and
// wheel steps.
#pragma once

#include <afxwin.h>

#include "GraphicControls.h"

#include <gdiplus.h>

#include <algorithm>
#include <memory>
#include <vector>

#define WM_SLIDER_CHANGED     0x600
#define WM_SLIDER_BEGIN_TRACK 0x601
#define WM_SLIDER_END_TRACK   0x602

class CMySlider : public CWnd {
public:
    enum { TYPE_VERTICAL = 0, TYPE_HORIZONTAL = 1, TYPE_KNOB = 2, TYPE_NONE = 4 };
    // The hover look's check, the tip's delay before it shows and its linger.
    enum : UINT_PTR { kHoverTimer = 1001, kTipDelayTimer = 1002, kTipHideTimer = 1003 };
    struct SnapPoint {
        float value;
        float tolerance;
    };

    CMySlider() = default;
    ~CMySlider() override;

    int Create(int nType, RECT rc, CWnd* pParent, UINT nID);
    BOOL SetSkin(Gdiplus::Image* pTrack, Gdiplus::Image* pActiveTrack, Gdiplus::Image* pThumb, HDC hdcParent, RECT rc);
    void SetThumbImage(Gdiplus::Image* pThumb);
    void SetThumbImages(Gdiplus::Image* pPressed, Gdiplus::Image* pHover, Gdiplus::Image* pDisabled);
    void SetThumbDisableImage(Gdiplus::Image* pImage) { m_pThumbDisabled = pImage; }
    void SetActive(BOOL bActive);
    BOOL IsActive() const { return m_bActive; }
    void SetStep(float step) { m_fStep = step; }
    void SetShowActiveTrack(BOOL bShow) { m_bShowActiveTrack = bShow; }
    void SetFocusOnClick(BOOL bFocus) { m_bFocusOnClick = bFocus; }
    void EnableToolTip(BOOL bEnable) { m_bTipEnabled = bEnable; }
    BOOL SetRange(float a, float b, float pos);
    void InitRange(float a, float b) { SetRange(a, b, a); }
    BOOL SetPos(float v);
    void AddSnapPoint(float value, float tolerance);
    void ClearSnapPoints();
    BOOL Step(BOOL bUp);
    // A tenth of the range at once, for Page Up and Page Down.
    BOOL PageStep(BOOL bUp);
    void Draw(CDC* pDC);
    void FormatValue(CString* out, float v) const;
    float GetDisplayValue() const;
    void ShowToolTip(int x, int y, BOOL bImmediate);
    void HideToolTip();

    BOOL PreTranslateMessage(MSG* pMsg) override;

    int m_nType = TYPE_NONE;
    float m_fValue = 50.0f;
    float m_fMax = 100.0f;
    float m_fMin = 0.0f;
    float m_fStep = 1.0f;
    BOOL m_bActive = TRUE;
    std::unique_ptr<CIntelliTip> m_pTip;
    BOOL m_bTipEnabled = FALSE;
    BOOL m_bHasFocus = FALSE;
    BOOL m_bTracking = FALSE;
    int m_nDragOffsetX = 0;
    // Where a press on the thumb was made: until the pointer leaves it the
    // thumb stays where the value puts it.
    CPoint m_ptThumbPress{-1, -1};
    int m_nDragOffsetY = 0;
    BOOL m_bFirstPosPending = FALSE;
    CRect m_rcThumb;
    CRect m_rcTravel;
    CRect m_rcControl;
    CRect m_rcTrack;
    Gdiplus::Image* m_pActiveTrack = nullptr;
    Gdiplus::Image* m_pThumb = nullptr;
    Gdiplus::Image* m_pThumbPressed = nullptr;
    Gdiplus::Image* m_pThumbHover = nullptr;
    Gdiplus::Image* m_pThumbDisabled = nullptr;
    int m_nHoverState = 0;
    std::unique_ptr<CDC> m_pBgDC;
    std::unique_ptr<CBitmap> m_pBgBitmap;
    std::unique_ptr<CDC> m_pActiveDC;
    std::unique_ptr<CBitmap> m_pActiveBitmap;
    BOOL m_bShowActiveTrack = TRUE;
    BOOL m_bPercent = TRUE;
    float m_fLastTipValue = -1.0f;
    UINT m_nDecimals = 0;
    HCURSOR m_hHandCursor = nullptr;
    int m_nLastHoverX = -1;
    int m_nLastHoverY = -1;
    BOOL m_bFocusOnClick = TRUE;
    std::vector<SnapPoint*> m_snapPoints;

protected:
    BOOL OnEraseBkgnd(CDC* pDC);
    void OnPaint();
    void OnLButtonDown(UINT nFlags, CPoint point);
    // A quick second press on a slider is a press like the first.
    void OnLButtonDblClk(UINT nFlags, CPoint point) { OnLButtonDown(nFlags, point); }
    void OnLButtonUp(UINT nFlags, CPoint point);
    void OnMouseMove(UINT nFlags, CPoint point);
    BOOL OnMouseWheel(UINT nFlags, short zDelta, CPoint pt);
    void OnTimer(UINT_PTR nIDEvent);
    void OnSetFocus(CWnd*);
    void OnKillFocus(CWnd*);
    void OnMouseLeave();
    BOOL OnSetCursor(CWnd* pWnd, UINT nHitTest, UINT message);
    void OnDestroy();

private:
    // Places the thumb for the current value (no redraw).
    void PlaceThumb();
    void PlaceThumbAt(double x, double y);
    // Snaps the value to the first snap point whose range holds it, else
    // rounds it to the decimals. Never recurses.
    void SnapToPoints();
    void DragTo(int x, int y);
    CRect ThumbHitArea() const;
    void FreeDCs();
    void Notify(UINT message) {
        if (CWnd* pParent = GetParent())
            pParent->PostMessage(message, reinterpret_cast<WPARAM>(this), 0);
    }
    double KnobRadius() const { return std::min(m_rcTravel.Width(), m_rcTravel.Height()) / 2.0; }

    DECLARE_MESSAGE_MAP()
};

// The main window's master volume and balance slider on systems before
// Vista; on later systems it creates nothing and ignores every call.
class CMasterVolumeCtrlSet {
public:
    CMasterVolumeCtrlSet();
    virtual ~CMasterVolumeCtrlSet();

    BOOL Create(int x1, int y1, int x2, int y2, CWnd* pParent, HDC hdcBk, UINT nID);
    void SetVolume(int nVolume);
    void EnableWindow(BOOL bEnable);
    void DrawLabels(CDC* pDC);

    CMySlider m_slider;
    CRect m_rc;
    std::unique_ptr<Gdiplus::Image> m_pTrack;
    std::unique_ptr<Gdiplus::Image> m_pThumb;
    BOOL m_bEnabled;
};
