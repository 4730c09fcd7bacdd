// Tests of the image button under real input: faces by state, check and
// radio behaviour, double clicks and the hand cursor.
#include "WebSiteBtn.h"
#include "ui_test.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <vector>

using namespace uitest;

namespace {

// Tests a button drawn from image files, with push, radio and check behaviour. Add creates a
// button in the host and gives it its faces and icon; scripted mouse and keyboard input then
// drives it while the test pumps messages. The host notes the id of each click it is told of and
// paints a plain background. Results are read from the screen, from that list of clicks, from the
// buttons' check state and from the current cursor.
const COLORREF kParentColour = RGB(21, 24, 28);

// A 40 x 20 face with end caps of its own colour: left cap, middle, right cap.
void SaveFace(const std::wstring& path, Gdiplus::ARGB left, Gdiplus::ARGB middle, Gdiplus::ARGB right, int w = 40,
              int h = 20) {
    Gdiplus::Bitmap bmp(w, h, PixelFormat32bppARGB);
    Gdiplus::Graphics g(&bmp);
    g.Clear(Gdiplus::Color(middle));
    Gdiplus::SolidBrush l{Gdiplus::Color(left)}, r{Gdiplus::Color(right)};
    // An image of 30 pixels or less gets no right cap, so caps never overlap; the 10-pixel icon
    // lies wholly under the left fill.
    g.FillRectangle(&l, 0, 0, std::min(15, w), h);
    if (w > 30)
        g.FillRectangle(&r, w - 15, 0, 15, h);
    // image/png
    const CLSID png = {0x557cf406, 0x1a04, 0x11d3, {0x9a, 0x73, 0x00, 0x00, 0xf8, 0x1e, 0xf3, 0x2e}};
    bmp.Save(path.c_str(), &png, nullptr);
}

class CHost : public CWnd {
public:
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override {
        // BN_CLICKED arrives in the high word of WM_COMMAND, with the control's id in the low
        // word.
        if (message == WM_COMMAND && HIWORD(wParam) == BN_CLICKED)
            clicks.push_back(LOWORD(wParam));
        if (message == WM_ERASEBKGND) {
            CRect rc;
            GetClientRect(&rc);
            ::FillRect(reinterpret_cast<HDC>(wParam), &rc, m_brush);
            // TRUE tells Windows that the background is done, so it is not erased again.
            return TRUE;
        }
        return CWnd::WindowProc(message, wParam, lParam);
    }
    std::vector<int> clicks;
    CBrush m_brush{kParentColour};
};

class WebSiteBtnTest : public ::testing::Test {
protected:
    void SetUp() override {
        wchar_t temp[MAX_PATH];
        ::GetTempPathW(MAX_PATH, temp);
        m_dir = std::wstring(temp) + L"websitebtn\\";
        // Does nothing when an earlier test has already made the folder; the images are then saved
        // again.
        std::filesystem::create_directories(m_dir);
        // The three colours show where each part of the normal face lands. The over face is all
        // yellow and the down face all cyan, so one pixel is enough to tell the state.
        SaveFace(m_dir + L"n.png", 0xFFFF0000, 0xFF00FF00, 0xFF0000FF);
        SaveFace(m_dir + L"o.png", 0xFFFFFF00, 0xFFFFFF00, 0xFFFFFF00);
        SaveFace(m_dir + L"d.png", 0xFF00FFFF, 0xFF00FFFF, 0xFF00FFFF);
        SaveFace(m_dir + L"icon.png", 0xFFFF0000, 0xFFFF0000, 0xFFFF0000, 10, 10);
        ::SetCursorPos(5, 5);
        MouseMoveTo(5, 5);
        ASSERT_TRUE(m_host.CreateEx(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, nullptr, L"host", WS_POPUP | WS_VISIBLE, 400, 300,
                                    360, 140, nullptr, nullptr));
        m_host.SetForegroundWindow();
        Pump();
    }
    // Windows go first, then the button objects, then the parent.
    void TearDown() override {
        for (auto& b : m_buttons)
            b->DestroyWindow();
        m_buttons.clear();
        m_host.DestroyWindow();
        AfxDeleteTempMaps();
    }
    CWebSiteBtn* Add(DWORD style, CRect rc, UINT id) {
        // Held by pointer, so a button keeps its address when the vector grows; MFC maps the
        // window handle to that address.
        m_buttons.push_back(std::make_unique<CWebSiteBtn>());
        CWebSiteBtn* b = m_buttons.back().get();
        EXPECT_TRUE(b->Create(L"", WS_CHILD | WS_VISIBLE | style, rc, &m_host, id));
        b->SetSkin(m_dir.c_str() + CString(L"icon.png"), m_dir.c_str() + CString(L"n.png"),
                   m_dir.c_str() + CString(L"d.png"), m_dir.c_str() + CString(L"o.png"), L"", L"", 0, 0, 0);
        return b;
    }
    CPoint Screen(CWnd* w, int x, int y) {
        CPoint p(x, y);
        w->ClientToScreen(&p);
        return p;
    }
    void Redraw() {
        m_host.RedrawWindow(nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW | RDW_ALLCHILDREN);
        Pump();
    }
    // The point is in screen coordinates. The inner single click needs its namespace because this
    // method hides that helper.
    void Click(CPoint p, bool twice = false) {
        InputScript click([=] {
            MouseMoveTo(p.x, p.y);
            if (twice)
                DoubleClick();
            else
                uitest::Click();
        });
        PumpUntil([&] { return click.Finished(); });
        PumpIdle();
    }

    GdiplusSession m_gdiplus;
    std::wstring m_dir;
    CHost m_host;
    std::vector<std::unique_ptr<CWebSiteBtn>> m_buttons;
};

TEST_F(WebSiteBtnTest, FacesFollowTheStateWithCapsKept) {
    CWebSiteBtn* b = Add(BS_PUSHBUTTON, CRect(20, 20, 140, 50), 1);
    Redraw();
    // 120 pixels wide from a 40-pixel face: the caps keep their 15 pixels
    // (a plain stretch would make them 45).
    struct Probe {
        int x;
        COLORREF colour;
    };
    // The caps are 0 to 14 and 105 to 119. x 30 tells the two ways of drawing apart: it would be
    // red under a plain stretch. At y 3 the probes pass above the icon.
    for (Probe p : {Probe{3, RGB(255, 0, 0)}, Probe{14, RGB(255, 0, 0)}, Probe{30, RGB(0, 255, 0)},
                    Probe{60, RGB(0, 255, 0)}, Probe{106, RGB(0, 0, 255)}, Probe{117, RGB(0, 0, 255)}}) {
        const CPoint s = Screen(b, p.x, 3);
        EXPECT_TRUE(Near(ScreenPixel(s.x, s.y), p.colour)) << p.x << " " << std::hex << ScreenPixel(s.x, s.y);
    }
    // The icon sits in the middle, in its own colour.
    const CPoint icon = Screen(b, 60, 15);
    EXPECT_EQ(ScreenPixel(icon.x, icon.y), RGB(255, 0, 0));

    // Hovered by a real move: the over face; held down: the down face.
    const CPoint inside = Screen(b, 30, 5);
    InputScript over([=] { MouseMoveTo(inside.x, inside.y); });
    ASSERT_TRUE(PumpUntil([&] { return over.Finished() && b->m_bHover; }));
    Pump();
    // Paints the pending change now, so that the pixel read next is the over face.
    b->UpdateWindow();
    EXPECT_EQ(ScreenPixel(inside.x, inside.y), RGB(255, 255, 0));
    InputScript down([] { MouseButton(MOUSEEVENTF_LEFTDOWN); });
    // Waits for the button's own pushed state, since the script can finish before the press is
    // handled.
    ASSERT_TRUE(PumpUntil([&] { return down.Finished() && (b->GetState() & BST_PUSHED); }));
    PumpUntil([&] { return ScreenPixel(inside.x, inside.y) == RGB(0, 255, 255); });
    EXPECT_EQ(ScreenPixel(inside.x, inside.y), RGB(0, 255, 255));
    // Lets go of the button, which would otherwise stay down for what follows.
    InputScript up([] { MouseButton(MOUSEEVENTF_LEFTUP); });
    PumpUntil([&] { return up.Finished() && !(b->GetState() & BST_PUSHED); });

    // Disabled with the normal face standing in: the icon turns grey.
    ASSERT_EQ(b->m_pDisable, b->m_pNormal);
    // With no disabled face the button must fall back on the normal one and grey the icon itself.
    b->m_pDisable = nullptr;
    b->EnableWindow(FALSE);
    Redraw();
    // Pure red by its luminance weight: 0.299 * 255 = 76.
    EXPECT_EQ(ScreenPixel(icon.x, icon.y), RGB(76, 76, 76));
}

TEST_F(WebSiteBtnTest, DoubleClickIsTwoPressesAndRadiosUncheckTheirGroup) {
    CWebSiteBtn* push = Add(BS_PUSHBUTTON, CRect(20, 20, 100, 44), 1);
    // WS_GROUP starts a group that runs to the next control with that style, so the three radios
    // belong together and the check box starts another.
    CWebSiteBtn* r1 = Add(BS_AUTORADIOBUTTON | WS_GROUP, CRect(20, 60, 100, 84), 2);
    CWebSiteBtn* r2 = Add(BS_AUTORADIOBUTTON, CRect(120, 60, 200, 84), 3);
    CWebSiteBtn* r3 = Add(BS_AUTORADIOBUTTON, CRect(220, 60, 300, 84), 4);
    CWebSiteBtn* check = Add(BS_AUTOCHECKBOX | WS_GROUP | WS_TABSTOP, CRect(20, 100, 100, 124), 5);
    EXPECT_EQ(r1->m_nKind, CWebSiteBtn::KIND_RADIO);
    EXPECT_EQ(check->m_nKind, CWebSiteBtn::KIND_CHECK);
    EXPECT_EQ(push->m_nKind, CWebSiteBtn::KIND_PUSH);
    Redraw();

    Click(Screen(push, 40, 12), true);
    // Windows reports the second press of a double click with a message of its own; the button
    // must count it as a click all the same.
    EXPECT_EQ(m_host.clicks, (std::vector<int>{1, 1}));

    Click(Screen(r1, 40, 12));
    EXPECT_TRUE(r1->GetCheck());
    // Skips r2, so that a button which is not the neighbour has to be unchecked.
    Click(Screen(r3, 40, 12));
    EXPECT_TRUE(r3->GetCheck());
    EXPECT_FALSE(r1->GetCheck());
    EXPECT_FALSE(r2->GetCheck());
    // A push button never holds a check.
    push->SendMessage(BM_SETCHECK, 1);
    EXPECT_FALSE(push->GetCheck());

    // The check box toggles on a click and on the space bar.
    Click(Screen(check, 40, 12));
    EXPECT_TRUE(check->GetCheck());
    // The space bar goes to the window with the focus.
    check->SetFocus();
    InputScript space([] { Tap(VK_SPACE); });
    // The click had set the check, so the space bar must clear it.
    ASSERT_TRUE(PumpUntil([&] { return space.Finished() && !check->GetCheck(); }));
    EXPECT_TRUE(r3->GetCheck()) << "another group is left alone";
}

TEST_F(WebSiteBtnTest, HandCursorWithoutTouchingTheClassCursor) {
    CWebSiteBtn* b = Add(BS_PUSHBUTTON, CRect(20, 20, 100, 44), 1);
    // An ordinary button of the same window class: if the hand were set on the class, it would
    // show here as well.
    CButton plain;
    ASSERT_TRUE(plain.Create(L"plain", WS_CHILD | WS_VISIBLE, CRect(200, 20, 280, 44), &m_host, 9));
    Redraw();
    const ULONG_PTR classCursor = ::GetClassLongPtrW(plain.m_hWnd, GCLP_HCURSOR);

    // The cursor is asked for before the move that starts the hover is
    // handled: the hand shows from the next move on.
    const CPoint inside = Screen(b, 30, 10);
    InputScript over([=] { MouseMoveTo(inside.x, inside.y); });
    ASSERT_TRUE(PumpUntil([&] { return over.Finished() && b->m_bHover; }));
    ASSERT_NE(b->m_hHandCursor, nullptr);
    // A second small move inside the button makes Windows ask for the cursor again, now with the
    // hover on.
    InputScript on([=] { MouseMoveTo(inside.x + 2, inside.y); });
    PumpUntil([&] { return on.Finished() && ::GetCursor() == b->m_hHandCursor; });
    EXPECT_EQ(::GetCursor(), b->m_hHandCursor);
    // Both windows must still have the class cursor read at the start.
    EXPECT_EQ(::GetClassLongPtrW(plain.m_hWnd, GCLP_HCURSOR), classCursor);
    EXPECT_EQ(::GetClassLongPtrW(b->m_hWnd, GCLP_HCURSOR), classCursor);

    // Over the plain button the system's own cursor shows.
    const CPoint other = Screen(&plain, 30, 10);
    InputScript away([=] { MouseMoveTo(other.x, other.y); });
    // Waits until the button has noticed that the pointer left.
    ASSERT_TRUE(PumpUntil([&] { return away.Finished() && !b->m_bHover; }));
    PumpUntil([&] { return ::GetCursor() != b->m_hHandCursor; });
    EXPECT_NE(::GetCursor(), b->m_hHandCursor);
    EXPECT_FALSE(b->m_bHandCursorOn);
    plain.DestroyWindow();
}

}  // namespace
