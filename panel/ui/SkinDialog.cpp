// The skinned dialog base, window regions from mask bitmaps, and the docked
// active panel.
#include "SkinDialog.h"

#include "SkinComboBox.h"

#include "LxLog.h"
#include "SkinImage.h"

#include <gdiplus.h>

#include <algorithm>
#include <climits>
#include <vector>

// One flag for the whole process, not one per panel: the first WM_MOVE that reaches
// CActivePanel::OnMove clears it.
BOOL g_bFirstPanelMove = TRUE;

namespace {

const DWORD kRectsPerStep = 100;
// The buffer starts at 100 rectangles and grows in steps of 100. A flush at 2000 empties it, so it
// never grows past that.
const DWORD kRectsPerBatch = 2000;

// Turns the collected rectangles into a region and merges it into result.
void FlushRects(std::vector<BYTE>& block, HRGN& result) {
    auto* data = reinterpret_cast<RGNDATA*>(block.data());
    // The size is worked out from the rectangle count, because the block usually has spare room
    // behind the last one.
    HRGN part =
        ::ExtCreateRegion(nullptr, static_cast<DWORD>(sizeof(RGNDATAHEADER) + data->rdh.nCount * sizeof(RECT)), data);
    // The first part becomes the result itself; later ones are merged into it and deleted. A part
    // that could not be created is left out.
    if (!result) {
        result = part;
    } else if (part) {
        ::CombineRgn(result, result, part, RGN_OR);
        ::DeleteObject(part);
    }
    // The block is reused: the count returns to zero and the bounds are turned inside out, so that
    // the next rectangle's min and max set them afresh.
    data->rdh.nCount = 0;
    ::SetRect(&data->rdh.rcBound, LONG_MAX, LONG_MAX, 0, 0);
}

}  // namespace

// Returns the region of all pixels outside the transparent colour range, or null on failure. The
// picture is copied into a 32-bit DIB whose bytes can be read directly, and every run of opaque
// pixels in a scan line becomes a rectangle one pixel high. The caller owns the region.
HRGN BitmapToRegion(HBITMAP hBmp, COLORREF crTransparent, COLORREF crTolerance) {
    if (!hBmp)
        return nullptr;
    HDC hMemDC = ::CreateCompatibleDC(nullptr);
    if (!hMemDC)
        return nullptr;
    BITMAP bm{};
    ::GetObjectW(hBmp, sizeof bm, &bm);

    BITMAPINFOHEADER bih{sizeof(BITMAPINFOHEADER), bm.bmWidth, bm.bmHeight, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
    void* bits = nullptr;
    HBITMAP hDib = ::CreateDIBSection(hMemDC, reinterpret_cast<BITMAPINFO*>(&bih), DIB_RGB_COLORS, &bits, nullptr, 0);
    HRGN result = nullptr;
    if (hDib) {
        HGDIOBJ oldDib = ::SelectObject(hMemDC, hDib);
        HDC hSrcDC = ::CreateCompatibleDC(hMemDC);
        if (hSrcDC) {
            // BitBlt converts whatever format hBmp has to 32 bits. GDI may batch the call, so
            // GdiFlush has to come before the bits are read.
            HGDIOBJ oldSrc = ::SelectObject(hSrcDC, hBmp);
            ::BitBlt(hMemDC, 0, 0, bm.bmWidth, bm.bmHeight, hSrcDC, 0, 0, SRCCOPY);
            ::GdiFlush();

            // The tolerance only reaches upwards from the given colour and stops at 255. For white
            // with 0x101010, 255 + 16 is cut to 255, so only pure white is transparent.
            auto range = [](BYTE low, BYTE tol) { return std::min(255, low + tol); };
            const BYTE lr = GetRValue(crTransparent), lg = GetGValue(crTransparent), lb = GetBValue(crTransparent);
            const int hr = range(lr, GetRValue(crTolerance)), hg = range(lg, GetGValue(crTolerance)),
                      hb = range(lb, GetBValue(crTolerance));

            DWORD capacity = kRectsPerStep;
            std::vector<BYTE> block(sizeof(RGNDATAHEADER) + capacity * sizeof(RECT));
            // Fetched anew through the lambda because resize may move the block and leave older
            // pointers dangling.
            auto header = [&]() -> RGNDATAHEADER& { return reinterpret_cast<RGNDATA*>(block.data())->rdh; };
            header() = {sizeof(RGNDATAHEADER), RDH_RECTANGLES, 0, 0, {LONG_MAX, LONG_MAX, 0, 0}};

            // Bottom-up DIB: scan line y of the picture is row height-1-y.
            const int stride = ((bm.bmWidth * 32 + 31) / 32) * 4;
            for (int y = 0; y < bm.bmHeight; ++y) {
                const BYTE* row = static_cast<const BYTE*>(bits) + static_cast<size_t>(bm.bmHeight - 1 - y) * stride;
                for (int x = 0; x < bm.bmWidth; ++x) {
                    auto transparent = [&](int px) {
                        const BYTE* p = row + px * 4;
                        // The bytes of a 32-bit DIB pixel lie in the order blue, green, red.
                        return p[2] >= lr && p[2] <= hr && p[1] >= lg && p[1] <= hg && p[0] >= lb && p[0] <= hb;
                    };
                    if (transparent(x))
                        continue;
                    // With opaque pixels 2 to 4, x1 is 2 and x stops at 5, giving the rectangle 2
                    // to 5 with its right edge excluded. The outer loop then steps over pixel 5,
                    // already known to be transparent or past the end.
                    const int x1 = x;
                    while (x < bm.bmWidth && !transparent(x))
                        ++x;
                    if (header().nCount >= capacity) {
                        capacity += kRectsPerStep;
                        block.resize(sizeof(RGNDATAHEADER) + capacity * sizeof(RECT));
                    }
                    RGNDATAHEADER& h = header();
                    RECT* rects = reinterpret_cast<RECT*>(reinterpret_cast<RGNDATA*>(block.data())->Buffer);
                    ::SetRect(&rects[h.nCount++], x1, y, x, y + 1);
                    h.rcBound.left = std::min<LONG>(h.rcBound.left, x1);
                    h.rcBound.top = std::min<LONG>(h.rcBound.top, y);
                    h.rcBound.right = std::max<LONG>(h.rcBound.right, x);
                    h.rcBound.bottom = std::max<LONG>(h.rcBound.bottom, y + 1);
                    if (h.nCount == kRectsPerBatch)
                        FlushRects(block, result);
                }
            }
            // Takes in the rectangles left since the last full batch.
            FlushRects(block, result);
            ::SelectObject(hSrcDC, oldSrc);
            ::DeleteDC(hSrcDC);
        }
        ::SelectObject(hMemDC, oldDib);
        ::DeleteObject(hDib);
    }
    ::DeleteDC(hMemDC);
    return result;
}

// On failure size keeps the caller's values, which LoadSkin relies on. The caller deletes the
// bitmap.
HBITMAP LoadMaskBitmap(LPCWSTR path, SIZE* size) {
    auto hBmp = static_cast<HBITMAP>(
        ::LoadImageW(nullptr, path, IMAGE_BITMAP, 0, 0, LR_CREATEDIBSECTION | LR_DEFAULTSIZE | LR_LOADFROMFILE));
    BITMAP bm{};
    if (hBmp && size && ::GetObjectW(hBmp, sizeof bm, &bm)) {
        size->cx = bm.bmWidth;
        size->cy = bm.bmHeight;
    }
    return hBmp;
}

// ---------------------------------------------------------------- CSkinDialog

IMPLEMENT_DYNAMIC(CSkinDialog, CDialog)

BEGIN_MESSAGE_MAP(CSkinDialog, CDialog)
ON_WM_PAINT()
ON_WM_ERASEBKGND()
ON_WM_LBUTTONDOWN()
ON_WM_RBUTTONDOWN()
ON_WM_MOUSEMOVE()
ON_WM_NCLBUTTONDOWN()
ON_WM_DESTROY()
END_MESSAGE_MAP()

CSkinDialog::CSkinDialog(UINT nIDTemplate, CWnd* pParent) : CDialog(nIDTemplate, pParent) {
    m_rgnWindow.CreateRectRgn(0, 0, 0, 0);
}

CSkinDialog::~CSkinDialog() {
    if (m_toolTip.GetSafeHwnd())
        m_toolTip.DestroyWindow();
    // A region accepted by SetWindowRgn belongs to the system, so the handle is let go before the
    // CRgn destructor could delete it.
    if (m_bRegionGiven)
        m_rgnWindow.Detach();
}

BOOL CSkinDialog::OnInitDialog() {
    CDialog::OnInitDialog();
    return TRUE;
}

// bGivenToWindow records who owns hRgn, and so whether the next replacement detaches it or deletes
// it.
void CSkinDialog::ReplaceRegion(HRGN hRgn, BOOL bGivenToWindow) {
    if (m_bRegionGiven)
        m_rgnWindow.Detach();
    else
        m_rgnWindow.DeleteObject();
    m_rgnWindow.Attach(hRgn);
    m_bRegionGiven = bGivenToWindow;
}

void CSkinDialog::SetSkinRegion(HBITMAP hMask) {
    if (!GetSafeHwnd())
        return;
    HRGN hRgn = BitmapToRegion(hMask, RGB(255, 255, 255), 0x101010);
    // A failed region leaves the window rectangular; it is logged, never
    // shown as a modal box in the middle of building the window.
    if (!hRgn) {
        LXLOG(L"[CSkinDialog::SetSkinRegion] the mask gives no region\n");
        return;
    }
    // On success the window owns the region and it must not be touched again; on failure it is
    // still ours to delete. It is not kept in m_rgnWindow.
    if (!SetWindowRgn(hRgn, FALSE)) {
        LXLOG(L"[CSkinDialog::SetSkinRegion] SetWindowRgn failed\n");
        ::DeleteObject(hRgn);
    }
}

void CSkinDialog::LoadSkin(CString strBkImage, CString strMaskBmp) {
    CDC* pWindowDC = GetDC();
    Gdiplus::Bitmap* pBackground = LoadImageFile(strBkImage);
    int width = pBackground ? static_cast<int>(pBackground->GetWidth()) : 0;
    int height = pBackground ? static_cast<int>(pBackground->GetHeight()) : 0;

    if (!strMaskBmp.IsEmpty()) {
        // Starts as the picture's size, which therefore stands if the mask fails to load.
        // Otherwise the mask's size wins: a 400x300 picture with a 420x300 mask is stretched to
        // 420x300.
        SIZE size{width, height};
        HBITMAP hMask = LoadMaskBitmap(strMaskBmp, &size);
        width = size.cx;
        height = size.cy;
        SetSkinRegion(hMask);
        if (hMask)
            ::DeleteObject(hMask);
    }

    if (pBackground) {
        if (m_dcBackground.GetSafeHdc()) {
            // GDI does not delete a bitmap that is still selected into a DC, so the old one is put
            // back first.
            m_dcBackground.SelectObject(m_hOldBackground);
            m_dcBackground.DeleteDC();
            m_bmpBackground.DeleteObject();
        }
        m_dcBackground.CreateCompatibleDC(pWindowDC);
        // Made from the window's DC, since a new memory DC holds a monochrome bitmap and would
        // yield another monochrome one.
        m_bmpBackground.CreateCompatibleBitmap(pWindowDC, width, height);
        m_hOldBackground = ::SelectObject(m_dcBackground, m_bmpBackground);
        {
            Gdiplus::Graphics g(m_dcBackground.GetSafeHdc());
            g.DrawImage(pBackground, 0, 0, width, height);
        }
        delete pBackground;
    }
    ReleaseDC(pWindowDC);

    // Neither a picture nor a mask: keep the template's size rather than
    // shrink the window to nothing.
    if (width <= 0 || height <= 0) {
        LXLOG(L"[CSkinDialog::LoadSkin] no background and no mask; the window keeps its size\n");
        CRect rc;
        GetWindowRect(&rc);
        width = rc.Width();
        height = rc.Height();
    }
    CRect rcWindow;
    GetWindowRect(&rcWindow);
    CWnd* pParent = GetParent();
    // GetWindowRect gives screen coordinates, but a child is positioned in its parent's client
    // coordinates.
    if ((GetStyle() & WS_CHILD) && pParent)
        pParent->ScreenToClient(&rcWindow);
    ::SetWindowPos(m_hWnd, HWND_TOP, rcWindow.left, rcWindow.top, width, height, SWP_NOACTIVATE | SWP_NOOWNERZORDER);
    m_nSkinWidth = width;
    m_nSkinHeight = height;
}

int CSkinDialog::SetRoundRegion(int nEllipse) {
    CRect rc;
    GetClientRect(&rc);
    HRGN hRgn = nEllipse ? ::CreateRoundRectRgn(rc.left, rc.top, rc.right + 1, rc.bottom + 1, nEllipse, nEllipse)
                         : ::CreateRectRgn(rc.left, rc.top, rc.right + 1, rc.bottom + 1);
    int result = SetWindowRgn(hRgn, TRUE);
    // If SetWindowRgn failed, the region stays ours and m_rgnWindow deletes it later.
    ReplaceRegion(hRgn, result != 0);
    return result;
}

void CSkinDialog::CreateFonts() {
    struct {
        CFont* font;
        int weight;
        BYTE italic;
    } const fonts[] = {
        {&m_fontNormal, FW_NORMAL, FALSE}, {&m_fontItalic, FW_NORMAL, TRUE}, {&m_fontBold, FW_BOLD, FALSE}};
    for (const auto& f : fonts) {
        // Fonts that exist are kept, so each control creator can call this first.
        if (!f.font->GetSafeHandle())
            f.font->CreateFont(14, 0, 0, 0, f.weight, f.italic, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                               CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, FF_SWISS, L"Tahoma");
    }
}

std::unique_ptr<CxSkinComboBox> CSkinDialog::CreateSkinComboBox(UINT nID, const RECT& rc) {
    CreateFonts();
    auto pCombo = std::make_unique<CxSkinComboBox>();
    // The combo holds pointers to these fonts, so they must live as long as it uses them. The skin
    // has to be loaded before this call for m_dcBackground to hold a picture.
    SetUpSkinComboBox(SkinContextOf(this), pCombo.get(), rc, &m_fontNormal, &m_fontItalic);
    pCombo->Create(nullptr, L"", WS_CHILD | WS_VISIBLE, rc, this, nID);
    pCombo->SetBackground(&m_dcBackground, rc.left, rc.top);
    return pCombo;
}

std::unique_ptr<CxSkinListBox> CSkinDialog::CreateSkinListBox(UINT nID, const RECT& rc) {
    CreateFonts();
    auto pList = std::make_unique<CxSkinListBox>();
    SetUpSkinListBox(SkinContextOf(this), pList.get(), &m_fontNormal);
    pList->Create(nullptr, L"", WS_CHILD | WS_VISIBLE | WS_TABSTOP, rc, this, nID);
    return pList;
}

void CSkinDialog::RelayToolTipEvent(UINT msg, WPARAM wParam, LPARAM lParam) {
    if (!m_toolTip.GetSafeHwnd())
        return;
    MSG m{m_hWnd, msg, wParam, lParam, 0, {static_cast<short>(LOWORD(lParam)), static_cast<short>(HIWORD(lParam))}};
    CRect rc;
    GetClientRect(&rc);
    // LOWORD is unsigned, so a position left of the window, such as -1, reads as 65535 and also
    // switches the tip off.
    if (LOWORD(lParam) > rc.Width() + 2) {
        m_toolTip.Activate(FALSE);
        return;
    }
    m_toolTip.Activate(TRUE);
    m_toolTip.RelayEvent(&m);
}

void CSkinDialog::OnPaint() {
    // Nothing is drawn here, as the picture comes from OnEraseBkgnd. The CPaintDC is still needed:
    // it validates the window, which would otherwise keep getting WM_PAINT.
    CPaintDC dc(this);
}

BOOL CSkinDialog::OnEraseBkgnd(CDC* pDC) {
    CRect rc;
    GetClientRect(&rc);
    pDC->BitBlt(0, 0, rc.Width(), rc.Height(), &m_dcBackground, 0, 0, SRCCOPY);
    return TRUE;
}

void CSkinDialog::OnLButtonDown(UINT, CPoint point) {
    // Posing as a caption press lets the user drag the window by its face. It is posted, so
    // OnNcLButtonDown runs only after this handler has returned.
    PostMessage(WM_NCLBUTTONDOWN, HTCAPTION, MAKELPARAM(point.x, point.y));
    const MSG* pMsg = AfxGetCurrentMessage();
    RelayToolTipEvent(WM_LBUTTONDOWN, pMsg->wParam, pMsg->lParam);
    Default();
}

void CSkinDialog::OnRButtonDown(UINT, CPoint) {
    Default();
}

void CSkinDialog::OnMouseMove(UINT, CPoint) {
    const MSG* pMsg = AfxGetCurrentMessage();
    RelayToolTipEvent(WM_MOUSEMOVE, pMsg->wParam, pMsg->lParam);
    Default();
}

void CSkinDialog::OnNcLButtonDown(UINT, CPoint) {
    // The system's move loop paints nothing of ours: repaint what is waiting
    // first so uncovered windows do not stay blank.
    MSG msg;
    // The null window takes in every window of this thread. The loop ends once each dispatched
    // paint has validated its window.
    while (::PeekMessageW(&msg, nullptr, WM_PAINT, WM_PAINT, PM_REMOVE)) {
        ::TranslateMessage(&msg);
        ::DispatchMessageW(&msg);
    }
    Default();
}

void CSkinDialog::OnDestroy() {
    Default();
    if (m_bRegionGiven) {
        m_rgnWindow.Detach();
        // Cleared so that the destructor does not treat the region as given away a second time.
        m_bRegionGiven = FALSE;
    } else {
        m_rgnWindow.DeleteObject();
    }
    if (m_dcBackground.GetSafeHdc()) {
        ::SelectObject(m_dcBackground, m_hOldBackground);
        m_dcBackground.DeleteDC();
    }
    m_bmpBackground.DeleteObject();
    if (m_toolTip.GetSafeHwnd())
        m_toolTip.DestroyWindow();
}

// ---------------------------------------------------------------- CActivePanel

IMPLEMENT_DYNAMIC(CActivePanel, CSkinDialog)

BEGIN_MESSAGE_MAP(CActivePanel, CSkinDialog)
ON_WM_LBUTTONDOWN()
ON_WM_MOVE()
ON_WM_MOUSEMOVE()
END_MESSAGE_MAP()

CActivePanel::CActivePanel(UINT nIDTemplate, CWnd* pParent) : CSkinDialog(nIDTemplate, pParent) {}

BOOL CActivePanel::OnInitDialog() {
    CSkinDialog::OnInitDialog();
    m_hArrowCursor = ::LoadCursorW(nullptr, IDC_ARROW);
    return TRUE;
}

BOOL CActivePanel::PreTranslateMessage(MSG* pMsg) {
    // A caption double click would maximise the docked panel.
    if (pMsg->message == WM_NCLBUTTONDBLCLK)
        return TRUE;
    return CDialog::PreTranslateMessage(pMsg);
}

void CActivePanel::OnCancel() {
    // The base class is not called, so the panel does not close itself; the parent gets the cancel
    // command and decides.
    if (CWnd* pParent = GetParent())
        pParent->SendMessage(WM_COMMAND, IDCANCEL, 0);
}

void CActivePanel::OnMove(int x, int y) {
    Default();
    // This test comes before the lock, so even a locked panel's move uses up the flag.
    if (g_bFirstPanelMove) {
        g_bFirstPanelMove = FALSE;
        return;
    }
    if (m_bLocked)
        return;
    CRect rc;
    GetWindowRect(&rc);
    // Shifts the rectangle to x, y and keeps its size: 100,100 to 300,400 with x 120 and y 130
    // becomes 120,130 to 320,430.
    rc.OffsetRect(x - rc.left, y - rc.top);
    MoveParentTo(&rc);
}
