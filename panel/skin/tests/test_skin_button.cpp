// Screenshot tests of a skin button's state images as drawn.
#include <afxwin.h>

#include <gdiplus.h>
#include <gtest/gtest.h>

#include <memory>

namespace {

const COLORREF kParentColour = RGB(21, 24, 28);
const UINT kButtonId = 1061;

// An owner-drawn button painted from the skin's state images: normal, hover
// (the pointer over it) and pressed (ODS_SELECTED).
class CImageButton : public CButton {
public:
    void LoadImages(LPCWSTR normal, LPCWSTR over, LPCWSTR down) {
        m_normal.reset(Gdiplus::Bitmap::FromFile(normal));
        m_over.reset(Gdiplus::Bitmap::FromFile(over));
        m_down.reset(Gdiplus::Bitmap::FromFile(down));
    }
    void DrawItem(LPDRAWITEMSTRUCT lpDIS) override {
        Gdiplus::Bitmap* image = m_normal.get();
        if (lpDIS->itemState & ODS_SELECTED)
            image = m_down.get();
        else if (m_bHover)
            image = m_over.get();
        CDC* pDC = CDC::FromHandle(lpDIS->hDC);
        CRect rc(lpDIS->rcItem);
        pDC->FillSolidRect(&rc, kParentColour);
        Gdiplus::Graphics g(lpDIS->hDC);
        g.DrawImage(image, Gdiplus::Rect(rc.left, rc.top, rc.Width(), rc.Height()), 0, 0,
                    static_cast<INT>(image->GetWidth()), static_cast<INT>(image->GetHeight()), Gdiplus::UnitPixel);
    }
    void OnMouseMove(UINT nFlags, CPoint point) {
        if (!m_bHover) {
            m_bHover = TRUE;
            TRACKMOUSEEVENT tme{sizeof tme, TME_LEAVE, m_hWnd, 0};
            ::TrackMouseEvent(&tme);
            Invalidate(FALSE);
        }
        CButton::OnMouseMove(nFlags, point);
    }
    void OnMouseLeave() {
        m_bHover = FALSE;
        Invalidate(FALSE);
        CButton::OnMouseLeave();
    }
    BOOL m_bHover = FALSE;
    std::unique_ptr<Gdiplus::Bitmap> m_normal, m_over, m_down;
    DECLARE_MESSAGE_MAP()
};
BEGIN_MESSAGE_MAP(CImageButton, CButton)
ON_WM_MOUSEMOVE()
ON_WM_MOUSELEAVE()
END_MESSAGE_MAP()

class CHostWnd : public CWnd {
public:
    BOOL OnEraseBkgnd(CDC* pDC) {
        CRect rc;
        GetClientRect(&rc);
        pDC->FillSolidRect(&rc, kParentColour);
        return TRUE;
    }
    DECLARE_MESSAGE_MAP()
};
BEGIN_MESSAGE_MAP(CHostWnd, CWnd)
ON_WM_ERASEBKGND()
END_MESSAGE_MAP()

// The screen's pixels in a rectangle, read back as 32-bit BGRA.
struct Screenshot {
    int width = 0, height = 0;
    std::vector<DWORD> pixels;
    COLORREF At(int x, int y) const {
        DWORD p = pixels[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)];
        return RGB((p >> 16) & 0xFF, (p >> 8) & 0xFF, p & 0xFF);
    }
};

Screenshot Capture(const RECT& screenRect) {
    Screenshot shot;
    shot.width = screenRect.right - screenRect.left;
    shot.height = screenRect.bottom - screenRect.top;
    shot.pixels.resize(static_cast<size_t>(shot.width) * static_cast<size_t>(shot.height));
    HDC hScreen = ::GetDC(nullptr);
    CDC mem;
    mem.CreateCompatibleDC(CDC::FromHandle(hScreen));
    BITMAPINFO bi{};
    bi.bmiHeader = {sizeof(BITMAPINFOHEADER), shot.width, -shot.height, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
    void* bits = nullptr;
    HBITMAP dib = ::CreateDIBSection(hScreen, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
    HGDIOBJ old = mem.SelectObject(dib);
    ::BitBlt(mem, 0, 0, shot.width, shot.height, hScreen, screenRect.left, screenRect.top, SRCCOPY);
    ::GdiFlush();
    memcpy(shot.pixels.data(), bits, shot.pixels.size() * sizeof(DWORD));
    mem.SelectObject(old);
    ::DeleteObject(dib);
    ::ReleaseDC(nullptr, hScreen);
    return shot;
}

// What the image looks like at (x, y) when drawn over the parent's colour.
COLORREF Expected(Gdiplus::Bitmap& image, int x, int y) {
    Gdiplus::Color c;
    image.GetPixel(x, y, &c);
    auto blend = [&](BYTE fg, BYTE bg) {
        return static_cast<BYTE>((fg * c.GetA() + bg * (255 - c.GetA()) + 127) / 255);
    };
    return RGB(blend(c.GetR(), GetRValue(kParentColour)), blend(c.GetG(), GetGValue(kParentColour)),
               blend(c.GetB(), GetBValue(kParentColour)));
}

bool Near(COLORREF a, COLORREF b) {
    return std::abs(GetRValue(a) - GetRValue(b)) <= 3 && std::abs(GetGValue(a) - GetGValue(b)) <= 3 &&
           std::abs(GetBValue(a) - GetBValue(b)) <= 3;
}

void Pump() {
    MSG msg;
    while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        ::TranslateMessage(&msg);
        ::DispatchMessageW(&msg);
    }
}

class SkinButtonTest : public ::testing::Test {
protected:
    void SetUp() override { Gdiplus::GdiplusStartup(&m_token, &m_input, nullptr); }
    void TearDown() override {
        AfxDeleteTempMaps();
        Gdiplus::GdiplusShutdown(m_token);
    }
    Gdiplus::GdiplusStartupInput m_input;
    ULONG_PTR m_token = 0;
};

TEST_F(SkinButtonTest, OwnerDrawnButtonShowsTheSkinImageOfEachState) {
    const CString common = CString(TIVEOX_SKIN_DIR) + L"Common\\";
    CHostWnd host;
    ASSERT_TRUE(host.CreateEx(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, nullptr, L"skin", WS_POPUP | WS_VISIBLE, 400, 300, 120,
                              60, nullptr, nullptr));
    CImageButton button;
    button.LoadImages(common + L"BtnQLV_Normal.png", common + L"BtnQLV_Over.png", common + L"BtnQLV_Click.png");
    ASSERT_EQ(button.m_normal->GetLastStatus(), Gdiplus::Ok);
    ASSERT_TRUE(button.Create(L"", WS_CHILD | WS_VISIBLE | BS_OWNERDRAW, CRect(10, 10, 56, 36), &host, kButtonId));
    CRect rc(10, 10, 56, 36);
    host.ClientToScreen(&rc);

    struct Step {
        const char* name;
        Gdiplus::Bitmap* image;
    };
    const Step steps[] = {
        {"normal", button.m_normal.get()}, {"hover", button.m_over.get()}, {"pressed", button.m_down.get()}};
    // Points inside the face, on the label and on the border.
    const POINT probes[] = {{23, 13}, {5, 5}, {40, 20}, {23, 1}, {12, 13}, {30, 13}};
    std::vector<COLORREF> centres;
    // The pointer starts away from the button and then rests on it, so the
    // hover state is not ended by a real leave.
    ::SetCursorPos(0, 0);
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        if (step.image == button.m_over.get()) {
            ::SetCursorPos(rc.left + 5, rc.top + 5);
            button.SendMessage(WM_MOUSEMOVE, 0, MAKELPARAM(5, 5));
        }
        if (step.image == button.m_down.get())
            button.SendMessage(BM_SETSTATE, TRUE);
        host.RedrawWindow(nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW | RDW_ALLCHILDREN);
        Pump();
        Screenshot shot = Capture(rc);
        for (const POINT& p : probes) {
            COLORREF want = Expected(*step.image, p.x, p.y);
            COLORREF got = shot.At(p.x, p.y);
            EXPECT_TRUE(Near(got, want)) << "at " << p.x << "," << p.y << " screen 0x" << std::hex << got << " image 0x"
                                         << want;
        }
        centres.push_back(shot.At(5, 5));
    }
    // The three states look different where the face is plain.
    EXPECT_NE(centres[0], centres[1]);
    EXPECT_NE(centres[1], centres[2]);
    EXPECT_NE(centres[0], centres[2]);
    button.DestroyWindow();
    host.DestroyWindow();
}

}  // namespace
