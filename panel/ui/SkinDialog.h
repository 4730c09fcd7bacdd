// The skinned dialog base: background picture, window shape from a mask or a
// rounded rectangle, background drag, dialog fonts; and the docked panel that
// moves its owner along with itself.
#pragma once

#include <afxcmn.h>
#include <afxwin.h>

#include <memory>

class CxSkinComboBox;
class CxSkinListBox;

// The region of the bitmap's pixels that are not transparent: a pixel is
// transparent when each channel lies in [transparent, transparent +
// tolerance]. NULL for a NULL bitmap or when no DC can be made.
HRGN BitmapToRegion(HBITMAP hBmp, COLORREF crTransparent, COLORREF crTolerance);
// A mask bitmap from file as a DIB section; size receives its dimensions
// when they can be read. The caller deletes the bitmap.
HBITMAP LoadMaskBitmap(LPCWSTR path, SIZE* size);

class CSkinDialog : public CDialog {
    DECLARE_DYNAMIC(CSkinDialog)
public:
    CSkinDialog(UINT nIDTemplate, CWnd* pParent);
    ~CSkinDialog() override;

    BOOL OnInitDialog() override;
    // Cuts the window to the non-white pixels of the mask.
    virtual void SetSkinRegion(HBITMAP hMask);
    // Background picture and optional mask; the mask decides the window size,
    // else the picture does.
    virtual void LoadSkin(CString strBkImage, CString strMaskBmp);

    int SetRoundRegion(int nEllipse);
    void CreateFonts();
    // The dialog's standard skinned combo and list.
    std::unique_ptr<CxSkinComboBox> CreateSkinComboBox(UINT nID, const RECT& rc);
    std::unique_ptr<CxSkinListBox> CreateSkinListBox(UINT nID, const RECT& rc);
    void RelayToolTipEvent(UINT msg, WPARAM wParam, LPARAM lParam);

    int m_nSkinWidth = 0;
    int m_nSkinHeight = 0;
    CRgn m_rgnWindow;
    CDC m_dcBackground;
    CBitmap m_bmpBackground;
    HGDIOBJ m_hOldBackground = nullptr;
    CFont m_fontNormal;
    CFont m_fontItalic;
    CFont m_fontBold;
    CToolTipCtrl m_toolTip;

protected:
    void OnPaint();
    BOOL OnEraseBkgnd(CDC* pDC);
    void OnLButtonDown(UINT nFlags, CPoint point);
    void OnRButtonDown(UINT nFlags, CPoint point);
    void OnMouseMove(UINT nFlags, CPoint point);
    void OnNcLButtonDown(UINT nHitTest, CPoint point);
    void OnDestroy();

private:
    // Replaces the region member by hRgn; a region the window holds is the
    // window's and is only forgotten.
    void ReplaceRegion(HRGN hRgn, BOOL bGivenToWindow);
    BOOL m_bRegionGiven = FALSE;

    DECLARE_MESSAGE_MAP()
};

// Set until the first WM_MOVE any active panel receives after start.
extern BOOL g_bFirstPanelMove;

class CActivePanel : public CSkinDialog {
    DECLARE_DYNAMIC(CActivePanel)
public:
    CActivePanel(UINT nIDTemplate, CWnd* pParent);

    BOOL PreTranslateMessage(MSG* pMsg) override;
    BOOL OnInitDialog() override;
    void OnCancel() override;

    // The owner has moved; the panel re-positions itself.
    virtual void OnParentMoved(int x, int y, int cx, int cy) = 0;
    // The panel is now at rcPanel; move the owner to keep its offset.
    virtual void MoveParentTo(LPRECT rcPanel) = 0;
    virtual void RefreshStatus() {}

    HCURSOR m_hArrowCursor = nullptr;
    BOOL m_bLocked = FALSE;

protected:
    void OnMove(int x, int y);
    // Panels relay nothing to a tip.
    void OnMouseMove(UINT, CPoint) { Default(); }

    DECLARE_MESSAGE_MAP()
};
