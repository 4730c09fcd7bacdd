// The value tip window, windowless controls an owner draws into its own DC,
// the list box that keeps a horizontal extent, equaliser preset records and
// the image set of the DSP function sliders.
#pragma once

#include <afxwin.h>

#include <gdiplus.h>

#include "SkinContext.h"

// A small yellow window showing one line of text, its right edge anchored.
class CIntelliTip : public CWnd {
public:
    BOOL Create(CWnd* pOwner);
    virtual BOOL InitFont();
    void SetText(const CString& text);
    void MoveTo(int xRight, int y);
    void Show();

    CWnd* m_pOwner = nullptr;
    CFont m_font;
    int m_nAnchorX = 0;
    int m_nAnchorY = 0;
    CString m_strText;
    BOOL m_bAppActive = TRUE;
    BOOL m_bSuppressShow = FALSE;

protected:
    void OnPaint();
    BOOL OnEraseBkgnd(CDC*) { return TRUE; }
    void OnActivateApp(BOOL bActive, DWORD dwThreadId);
    void OnShowWindow(BOOL bShow, UINT nStatus);
    void OnDestroy();

    DECLARE_MESSAGE_MAP()
};

// A control without a window: its owner forwards paint and mouse messages.
class CGraphicControl {
public:
    virtual void Draw(CDC*) {}
    virtual void OnLButtonDown(UINT, CPoint) {}
    virtual void OnLButtonUp(UINT, CPoint) {}
    virtual void OnMouseMove(UINT, CPoint) {}
    virtual void OnLButtonDblClk(UINT, CPoint) {}
    virtual int CancelTracking() {
        m_bTracking = FALSE;
        return 0;
    }

    int Create(CWnd* pOwner, int x1, int y1, int x2, int y2, int nID, CString name);
    void GetRect(RECT* out) const { *out = {m_x1, m_y1, m_x2, m_y2}; }
    void Invalidate(BOOL bErase);

    int m_x1 = 0, m_y1 = 0, m_x2 = 0, m_y2 = 0;
    int m_nID = 0;
    CString m_strName;
    BOOL m_bTracking = FALSE;
    CWnd* m_pOwner = nullptr;
    CString m_strTipText;
    BOOL m_bEnabled = TRUE;
};

// A level bar: a track with a fill image that covers the part up to the
// value.
class CGraphicSlider : public CGraphicControl {
public:
    enum { ORIENT_VERTICAL = 0, ORIENT_HORIZONTAL = 1, ORIENT_FIXED = 2 };

    virtual ~CGraphicSlider() { ReleaseImages(); }
    void Draw(CDC* pDC) override;

    int Create(CWnd* pOwner, int x1, int y1, int x2, int y2, int nID, int nOrientation, CString subFolder);
    BOOL SetImages(Gdiplus::Image* pTrack, Gdiplus::Image* pFill, Gdiplus::Image* pThumb);
    void SetRange(int a, int b);
    BOOL SetPos(int pos, BOOL bRedraw);
    void ReleaseImages();

    int m_nOrientation = ORIENT_VERTICAL;
    int m_nValue = -10000;
    int m_nMax = 0;
    int m_nMin = 0;
    BOOL m_bFullColor = TRUE;
    Gdiplus::Image* m_pTrack = nullptr;
    Gdiplus::Image* m_pFill = nullptr;
    Gdiplus::Image* m_pThumb = nullptr;
    int m_nTrackOffsetX = 0, m_nTrackOffsetY = 0;
    int m_nThumbOffsetX = 0, m_nThumbOffsetY = 0;
    int m_nTravel = 0;
};

// A system list box whose horizontal extent fits its widest line.
class CExtListBox : public CListBox {
public:
    int AddString(LPCWSTR text);
    int DeleteString(int nIndex);
    void ResetContent();

    int m_nWidest = 0;

private:
    int ScrollBarAllowance() const;
    void UpdateExtent(int allowance);
};

// An equaliser preset: a name and ten band values.
class CEqData {
public:
    virtual ~CEqData() = default;
    CString m_strName;
    int m_nBands[10] = {};
};
typedef CTypedPtrArray<CPtrArray, CEqData*> CEqDataArray;

// Index of the first preset named name (case ignored); -1 for no array, an
// empty name or no match.
int FindEqDataByName(CEqDataArray* pArray, CString name);
// Removes and deletes that preset; FALSE when there is none.
BOOL RemoveEqDataByName(CEqDataArray* pArray, CString name);

// The images of the DSP function sliders; the set owns them.
class CSldDspSkin {
public:
    virtual ~CSldDspSkin() { ReleaseImages(); }
    // Replaces the slider images with those of the skin's "DSP\2xFunc\"
    // folder; a missing file leaves its slot NULL.
    void LoadImages(const CSkinContext& skin);
    void ReleaseImages();

    Gdiplus::Image* m_pHorzTrack = nullptr;
    Gdiplus::Image* m_pHorzThumb = nullptr;
    Gdiplus::Image* m_pHorzThumbOver = nullptr;
    Gdiplus::Image* m_pHorzThumbDown = nullptr;
    Gdiplus::Image* m_pVertTrack = nullptr;
    Gdiplus::Image* m_pVertThumb = nullptr;
    Gdiplus::Image* m_pVertThumbOver = nullptr;
    Gdiplus::Image* m_pVertThumbDown = nullptr;
    Gdiplus::Image* m_pExtra[4] = {};
};
