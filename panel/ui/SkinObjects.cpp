// Windowless skin objects, status panels, the setting-page base and the page
// area.
#include "SkinObjects.h"

#include "SkinComboBox.h"

#include "SkinImage.h"

#include <cstdlib>

// The caller owns the returned bitmap and must delete it. A GDI+ constructor reports failure
// through GetLastStatus, not through a null pointer, so a file that can't be decoded still yields
// an object, which has to be deleted here.
Gdiplus::Bitmap* CreateBitmapFromFile(CString path) {
    auto* pBitmap = new Gdiplus::Bitmap(path.GetString());
    if (pBitmap->GetLastStatus() != Gdiplus::Ok || pBitmap->GetWidth() == 0) {
        delete pBitmap;
        return nullptr;
    }
    return pBitmap;
}

// ---------------------------------------------------------------- CBaseObj

CBaseObj::~CBaseObj() {
    ReleaseImages();
}

// Also runs before every reload in SetImages. The stored paths, size and rectangle stay as they
// were.
void CBaseObj::ReleaseImages() {
    for (std::unique_ptr<Gdiplus::Image>& pImage : m_pImages)
        pImage.reset();
    m_pIcon.reset();
}

// Before SetImages has run the size is 0, so the rectangle computed here is only 2 by 2 pixels;
// SetImages recomputes it around the same centre. A negative coordinate leaves the placing to
// SetImages.
BOOL CBaseObj::Init(UINT nType, int x, int y) {
    m_bVisible = TRUE;
    m_nType = nType;
    SetCenter(x, y);
    return TRUE;
}

void CBaseObj::SetCenter(int x, int y) {
    m_nCenterX = x;
    m_nCenterY = y;
    CalcRect(&m_rect);
}

// Halves are cut to whole pixels, and right and bottom get 2 extra pixels. A 21 by 10 image
// centred at 50, 40 gives left 40, top 35, right 63, bottom 47.
void CBaseObj::CalcRect(RECT* out) const {
    out->left = m_nCenterX - m_nWidth / 2;
    out->top = m_nCenterY - m_nHeight / 2;
    out->right = out->left + m_nWidth + 2;
    out->bottom = out->top + m_nHeight + 2;
}

// Tests the rectangle cached by SetCenter or SetImages. PtInRect counts the left and top edges as
// inside, the right and bottom edges as outside.
BOOL CBaseObj::HitTest(POINT pt) const {
    if (!m_bVisible || m_nState == STATE_DISABLED)
        return FALSE;
    return ::PtInRect(&m_rect, pt);
}

// The word NULL, in any letter case, means "no image" just as an empty string does.
BOOL CBaseObj::IsEmptyPath(const CString& path) {
    return path.IsEmpty() || path.CompareNoCase(L"NULL") == 0;
}

// Only the normal image is required. An empty normal path returns before anything changes, but one
// that fails to load returns FALSE after the old images are gone, with the old size and rectangle
// kept and no icon loaded.
BOOL CBaseObj::SetImages(CString normal, CString hover, CString disabled, CString pressed, CString icon, int iconX,
                         int iconY) {
    if (IsEmptyPath(normal))
        return FALSE;
    m_strImagePaths[0] = normal;
    m_strImagePaths[1] = hover;
    m_strImagePaths[2] = disabled;
    m_strImagePaths[3] = pressed;
    m_strIconPath = icon;
    m_nIconX = iconX;
    m_nIconY = iconY;
    ReleaseImages();
    m_pImages[0].reset(LoadImageFile(normal));
    // A state image that is absent or fails to load stays null, and Draw then falls back to the
    // normal image.
    for (int i = 1; i < 4; ++i) {
        if (!IsEmptyPath(m_strImagePaths[i]))
            m_pImages[i].reset(LoadImageFile(m_strImagePaths[i]));
    }
    if (!m_pImages[0])
        return FALSE;
    m_nWidth = static_cast<int>(m_pImages[0]->GetWidth());
    m_nHeight = static_cast<int>(m_pImages[0]->GetHeight());
    // One negative coordinate is enough to replace both. Half the image size puts the corner at 0,
    // 0: a 21 pixel wide image gets centre 10, and CalcRect subtracts the same 10.
    if (m_nCenterX < 0 || m_nCenterY < 0) {
        m_nCenterX = m_nWidth / 2;
        m_nCenterY = m_nHeight / 2;
    }
    if (!IsEmptyPath(icon))
        m_pIcon.reset(LoadImageFile(icon));
    CalcRect(&m_rect);
    return TRUE;
}

void CBaseObj::Draw(CDC* pDC) {
    if (!pDC || !m_bVisible)
        return;
    Gdiplus::Graphics g(pDC->GetSafeHdc());
    g.SetInterpolationMode(Gdiplus::InterpolationModeHighQualityBicubic);
    // The state is the index into the images, so their order must match the STATE_ values.
    Gdiplus::Image* pImage =
        ((m_nState >= 0 && m_nState < 4 && m_pImages[m_nState]) ? m_pImages[m_nState] : m_pImages[0]).get();
    // These include the 2 extra pixels from CalcRect, so the image is stretched slightly: 40
    // pixels are drawn 42 wide.
    const int width = m_rect.right - m_rect.left;
    const int height = m_rect.bottom - m_rect.top;
    if (pImage)
        g.DrawImage(pImage,
                    Gdiplus::RectF(static_cast<Gdiplus::REAL>(m_rect.left), static_cast<Gdiplus::REAL>(m_rect.top),
                                   static_cast<Gdiplus::REAL>(width), static_cast<Gdiplus::REAL>(height)));
    if (!m_pIcon)
        return;
    const int iconW = static_cast<int>(m_pIcon->GetWidth());
    const int iconH = static_cast<int>(m_pIcon->GetHeight());
    // A negative offset centres the icon on that axis: a 16 pixel icon in a 42 pixel rectangle
    // starts (42 - 16) / 2 = 13 pixels from the left.
    const int x = m_rect.left + (m_nIconX >= 0 ? m_nIconX : (width - iconW) / 2);
    const int y = m_rect.top + (m_nIconY >= 0 ? m_nIconY : (height - iconH) / 2);
    if (m_nState == STATE_DISABLED) {
        Gdiplus::ImageAttributes grey;
        grey.SetColorMatrix(&GreyscaleMatrix(), Gdiplus::ColorMatrixFlagsDefault, Gdiplus::ColorAdjustTypeBitmap);
        g.DrawImage(m_pIcon.get(), Gdiplus::Rect(x, y, iconW, iconH), 0, 0, iconW, iconH, Gdiplus::UnitPixel, &grey);
    } else {
        g.DrawImage(m_pIcon.get(), Gdiplus::Rect(x, y, iconW, iconH), 0, 0, iconW, iconH, Gdiplus::UnitPixel);
    }
}

// ---------------------------------------------------------------- CBasePanel

BOOL CBasePanel::SetPanelRect(int x1, int y1, int x2, int y2, int nOwner) {
    m_x1 = x1;
    m_y1 = y1;
    m_x2 = x2;
    m_y2 = y2;
    m_nOwner = nOwner;
    return TRUE;
}

// ---------------------------------------------------------------- CBaseWnd

BEGIN_MESSAGE_MAP(CBaseWnd, CWnd)
ON_WM_CREATE()
ON_WM_ERASEBKGND()
ON_WM_DESTROY()
END_MESSAGE_MAP()

CBaseWnd::~CBaseWnd() {
    // The bitmap is selected into the DC: it goes back first.
    DeleteMemDC();
}

// The reason is ignored: every refresh rereads the settings through the derived page's override.
void CBaseWnd::OnRefreshPage(int) {
    ReloadSettings();
}

void CBaseWnd::SetPageInfo(RECT rc, CString title, CString iconFile, int a, int b, int c, int d) {
    m_rcPage = rc;
    m_strTitle = title;
    // An empty path keeps the icon already held.
    if (!iconFile.IsEmpty()) {
        m_pIconImage = std::make_unique<Gdiplus::Bitmap>(iconFile.GetString());
    }
    m_nLayout[0] = a;
    m_nLayout[1] = b;
    m_nLayout[2] = c;
    m_nLayout[3] = d;
}

// The bitmap takes the client size at the time of the call, so a resized page needs another call.
void CBaseWnd::CreateMemDC() {
    if (m_pMemDC) {
        m_pMemDC->SelectObject(CGdiObject::FromHandle(m_hOldMemBitmap));
        DeleteMemDC();
    }
    CDC* pWindowDC = GetDC();
    CRect rc;
    GetClientRect(&rc);
    m_pMemDC = std::make_unique<CDC>();
    m_pMemDC->CreateCompatibleDC(pWindowDC);
    m_pMemBitmap = std::make_unique<CBitmap>();
    // Made compatible with the window's DC because a new memory DC holds a monochrome bitmap, and
    // a bitmap compatible with that would have no colours.
    m_pMemBitmap->CreateCompatibleBitmap(pWindowDC, rc.Width(), rc.Height());
    m_hOldMemBitmap = ::SelectObject(m_pMemDC->GetSafeHdc(), m_pMemBitmap->GetSafeHandle());
    ReleaseDC(pWindowDC);
}

// The old bitmap goes back first, since GDI won't delete a bitmap that is still selected into a
// DC. A second call does nothing.
void CBaseWnd::DeleteMemDC() {
    if (m_pMemDC) {
        ::SelectObject(m_pMemDC->GetSafeHdc(), m_hOldMemBitmap);
        m_pMemDC.reset();
    }
    m_pMemBitmap.reset();
}

// Does nothing once the font exists, so each user can call it first.
void CBaseWnd::CreateSmallFont() {
    if (!m_fontSmall.GetSafeHandle())
        m_fontSmall.CreateFont(13, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                               CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, FF_SWISS, L"Tahoma");
}

void CBaseWnd::DeleteSmallFont() {
    m_fontSmall.DeleteObject();
}

// The background DC is handed over as it is now, so m_pBackgroundDC must be set beforehand. The
// combo's left and top tell it which part of the page lies behind it.
std::unique_ptr<CxSkinComboBox> CBaseWnd::CreateSkinComboBox(UINT nID, const RECT& rc) {
    CreateSmallFont();
    auto pCombo = std::make_unique<CxSkinComboBox>();
    SetUpSkinComboBox(SkinContextOf(this), pCombo.get(), rc, &m_fontSmall, nullptr);
    pCombo->Create(nullptr, L"", WS_CHILD | WS_VISIBLE, rc, this, nID);
    pCombo->SetBackground(m_pBackgroundDC, rc.left, rc.top);
    return pCombo;
}

int CBaseWnd::OnCreate(LPCREATESTRUCT) {
    if (Default() == -1)
        return -1;
    // Loaded without LR_SHARED, so this window owns the cursor and OnDestroy must destroy it.
    m_hHandCursor = static_cast<HCURSOR>(
        ::LoadImageW(AfxGetResourceHandle(), MAKEINTRESOURCEW(5049), IMAGE_CURSOR, 0, 0, LR_DEFAULTSIZE));
    return 0;
}

// Returning TRUE tells Windows that erasing is done; without a background DC nothing is painted
// here.
BOOL CBaseWnd::OnEraseBkgnd(CDC* pDC) {
    if (m_pBackgroundDC) {
        CRect rc;
        GetClientRect(&rc);
        pDC->BitBlt(0, 0, rc.Width(), rc.Height(), m_pBackgroundDC, 0, 0, SRCCOPY);
    }
    return TRUE;
}

void CBaseWnd::OnDestroy() {
    Default();
    m_fontPage.DeleteObject();
    if (m_hHandCursor) {
        ::DestroyCursor(m_hHandCursor);
        m_hHandCursor = nullptr;
    }
    DeleteSmallFont();
}

// ---------------------------------------------------------------- CLayout

CLayout* CLayout::GetInstance() {
    static std::unique_ptr<CLayout> s_pInstance;
    if (!s_pInstance) {
        s_pInstance = std::make_unique<CLayout>();
        // Registered after the static pointer was constructed, so it runs before that pointer's
        // destructor, which then finds null.
        std::atexit([] { s_pInstance.reset(); });
    }
    return s_pInstance.get();
}
