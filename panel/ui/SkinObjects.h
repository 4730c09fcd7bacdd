// Windowless skin objects and panels that an owner window positions, hit-
// tests and draws; the base of the setting pages; the page area.
#pragma once

#include "DevEvent.h"

#include <afxwin.h>

#include <gdiplus.h>

#include <memory>

// Code that destroys the pointer returned by CreateSkinComboBox needs the full class from
// SkinComboBox.h.
class CxSkinComboBox;

// A bitmap from the file, or NULL when it is missing or unreadable.
Gdiplus::Bitmap* CreateBitmapFromFile(CString path);

// Has no window of its own: the owner calls HitTest, sets the state and calls Draw. Changing the
// state or position repaints nothing.
class CBaseObj {
public:
    // The values double as indexes into m_pImages and m_strImagePaths.
    enum { STATE_NORMAL = 0, STATE_HOVER = 1, STATE_DISABLED = 2, STATE_PRESSED = 3 };

    CBaseObj() = default;
    virtual ~CBaseObj();
    CBaseObj(const CBaseObj&) = delete;
    CBaseObj& operator=(const CBaseObj&) = delete;

    void ReleaseImages();
    BOOL Init(UINT nType, int x, int y);
    void SetCenter(int x, int y);
    void CalcRect(RECT* out) const;
    void GetRect(RECT* out) const { *out = m_rect; }
    void GetCenter(POINT* out) const { *out = {m_nCenterX, m_nCenterY}; }
    void SetState(int nState) { m_nState = nState; }
    int GetState() const { return m_nState; }
    BOOL HitTest(POINT pt) const;
    static BOOL IsEmptyPath(const CString& path);
    BOOL SetImages(CString normal, CString hover, CString disabled, CString pressed, CString icon, int iconX,
                   int iconY);
    void Draw(CDC* pDC);

    UINT m_nType = 0;
    // Stays FALSE until Init, and until then Draw and HitTest do nothing.
    BOOL m_bVisible = FALSE;
    int m_nState = STATE_NORMAL;
    std::unique_ptr<Gdiplus::Image> m_pImages[4];
    CString m_strImagePaths[4];
    std::unique_ptr<Gdiplus::Image> m_pIcon;
    CString m_strIconPath;
    // Offset from the rectangle's left edge; a negative value centres the icon.
    int m_nIconX = 0;
    int m_nIconY = 0;
    int m_nCenterX = 0;
    int m_nCenterY = 0;
    // Size of the normal image, 2 pixels less each way than m_rect.
    int m_nWidth = 0;
    int m_nHeight = 0;
    // Derived from centre and size. Writing those fields directly leaves it stale; go through
    // SetCenter.
    RECT m_rect{};
    CString m_strText;
    BOOL m_bShowText = FALSE;
};

// Holds only a position, an owner number and a status; what a status looks like is up to the
// derived class.
class CBasePanel {
public:
    virtual ~CBasePanel() = default;
    virtual void SetStatus(int nStatus) = 0;
    BOOL SetPanelRect(int x1, int y1, int x2, int y2, int nOwner);

    int m_nOwner = 0;
    int m_x1 = 0, m_y1 = 0, m_x2 = 0, m_y2 = 0;
    int m_nStatus = 0;
};

// Derived pages override ReloadSettings, which OnRefreshPage calls. A derived class with its own
// create or destroy handler must still reach the ones here, which load and free the cursor.
class CBaseWnd : public CWnd, public CDevEventNotify {
public:
    CBaseWnd() = default;
    ~CBaseWnd() override;

    virtual CString GetTitle() { return m_strTitle; }
    virtual Gdiplus::Bitmap* GetIconImage() { return m_pIconImage.get(); }
    virtual void ReloadSettings() {}
    virtual void OnPageHook(UINT, CPoint) {}

    void OnRefreshPage(int reason) override;

    void SetPageInfo(RECT rc, CString title, CString iconFile, int a, int b, int c, int d);
    void CreateMemDC();
    void DeleteMemDC();
    void CreateSmallFont();
    void DeleteSmallFont();
    // The page's standard skinned combo (small font).
    std::unique_ptr<CxSkinComboBox> CreateSkinComboBox(UINT nID, const RECT& rc);

    HCURSOR m_hHandCursor = nullptr;
    RECT m_rcPage{};
    CString m_strTitle;
    std::unique_ptr<Gdiplus::Bitmap> m_pIconImage;
    int m_nLayout[4] = {};
    // Not owned and never deleted here. Its origin must match the page's client origin, because
    // OnEraseBkgnd copies from 0, 0.
    CDC* m_pBackgroundDC = nullptr;
    CFont m_fontPage;
    CFont m_fontSmall;
    std::unique_ptr<CDC> m_pMemDC;
    // The bitmap the memory DC was created with, kept so that it can be selected back before the
    // DC is deleted.
    HGDIOBJ m_hOldMemBitmap = nullptr;
    std::unique_ptr<CBitmap> m_pMemBitmap;

protected:
    int OnCreate(LPCREATESTRUCT lpcs);
    BOOL OnEraseBkgnd(CDC* pDC);
    void OnDestroy();

    DECLARE_MESSAGE_MAP()
};

// The main window's page area.
class CLayout {
public:
    virtual ~CLayout() = default;
    static CLayout* GetInstance();
    // Left, top, right, bottom: an area 439 wide (466 - 27) and 197 high (251 - 54).
    RECT m_rcPage{27, 54, 466, 251};
};
