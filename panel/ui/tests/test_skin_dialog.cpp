// Tests of the skinned dialog base: background, regions and dragging.
#include "SkinDialog.h"
#include "ui_test.h"

#include <gtest/gtest.h>

#include <vector>

using namespace uitest;

namespace {

const UINT kTemplate = 100;
const COLORREF kBeneath = RGB(200, 40, 160);

CString SkinFile(LPCWSTR name) {
    return CString(TIVEOX_SKIN_DIR) + name;
}

// A bitmap of width x height whose pixels come from colour(x, y).
HBITMAP MakeBitmap(int width, int height, const std::function<COLORREF(int, int)>& colour) {
    HDC screen = ::GetDC(nullptr);
    HBITMAP hBmp = ::CreateCompatibleBitmap(screen, width, height);
    HDC dc = ::CreateCompatibleDC(screen);
    HGDIOBJ old = ::SelectObject(dc, hBmp);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            ::SetPixelV(dc, x, y, colour(x, y));
    ::SelectObject(dc, old);
    ::DeleteDC(dc);
    ::ReleaseDC(nullptr, screen);
    return hBmp;
}

TEST(BitmapToRegion, KeepsExactlyTheNonWhitePixels) {
    struct Case {
        const char* name;
        int width, height;
        std::function<COLORREF(int, int)> colour;
    };
    const Case cases[] = {
        // 50 runs a row, 60 rows: more than one batch of rectangles.
        {"alternating columns", 100, 60, [](int x, int) { return x % 2 ? RGB(255, 255, 255) : RGB(0, 0, 0); }},
        {"near-white stays", 8, 4,
         [](int x, int) {
             const COLORREF row[] = {RGB(250, 255, 255), RGB(255, 255, 255), RGB(255, 250, 255), RGB(255, 255, 250),
                                     RGB(255, 255, 255), RGB(0, 0, 0),       RGB(255, 255, 255), RGB(254, 254, 254)};
             return row[x];
         }},
        {"round corners", 40, 30,
         [](int x, int y) { return (x < 3 && y < 3) || (x > 36 && y > 26) ? RGB(255, 255, 255) : RGB(10, 90, 30); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HBITMAP hBmp = MakeBitmap(c.width, c.height, c.colour);
        HRGN hRgn = BitmapToRegion(hBmp, RGB(255, 255, 255), 0x101010);
        ASSERT_NE(hRgn, nullptr);
        for (int y = 0; y < c.height; ++y)
            for (int x = 0; x < c.width; ++x)
                ASSERT_EQ(::PtInRegion(hRgn, x, y) != 0, c.colour(x, y) != RGB(255, 255, 255)) << x << "," << y;
        EXPECT_FALSE(::PtInRegion(hRgn, c.width, 0));
        ::DeleteObject(hRgn);
        ::DeleteObject(hBmp);
    }
    EXPECT_EQ(BitmapToRegion(nullptr, RGB(255, 255, 255), 0x101010), nullptr);
}

class CTestDialog : public CSkinDialog {
public:
    CTestDialog() : CSkinDialog(kTemplate, nullptr) {}
    CString m_background, m_mask;
    int m_nRound = -1;
    BOOL OnInitDialog() override {
        CSkinDialog::OnInitDialog();
        LoadSkin(m_background, m_mask);
        if (m_nRound >= 0)
            SetRoundRegion(m_nRound);
        return TRUE;
    }
};

class CTestPanel : public CActivePanel {
public:
    CTestPanel() : CActivePanel(kTemplate, nullptr) {}
    void OnParentMoved(int, int, int, int) override {}
    void MoveParentTo(LPRECT rcPanel) override {
        ++m_nParentMoves;
        m_pOwner->SetWindowPos(nullptr, rcPanel->left - 50, rcPanel->top - 40, 0, 0,
                               SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    }
    BOOL OnInitDialog() override {
        CActivePanel::OnInitDialog();
        LoadSkin(SkinFile(L"Common\\Dialog.png"), L"");
        return TRUE;
    }
    CWnd* m_pOwner = nullptr;
    int m_nParentMoves = 0;
};

class SkinDialogTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_beneath.CreateEx(WS_EX_TOOLWINDOW, nullptr, L"beneath", WS_POPUP | WS_VISIBLE, 80, 80, 700, 420,
                                       nullptr, nullptr));
        m_beneath.UpdateWindow();
        ::SetCursorPos(5, 5);
    }
    void TearDown() override {
        m_beneath.DestroyWindow();
        AfxDeleteTempMaps();
    }
    // Shows the dialog at (100, 100) above the coloured window and paints it.
    void Show(CSkinDialog& dlg) {
        if (!dlg.GetSafeHwnd()) {
            ASSERT_TRUE(dlg.Create(kTemplate));
        }
        ::SetWindowPos(dlg, HWND_TOPMOST, 100, 100, 0, 0, SWP_NOSIZE | SWP_SHOWWINDOW);
        dlg.RedrawWindow(nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW | RDW_FRAME);
        m_beneath.RedrawWindow();
        Pump();
    }
    // Presses the left button at from (screen), moves to to and releases;
    // the drag holds each step until the window stands there.
    void Drag(POINT from, POINT to) {
        InputScript script([=] { EXPECT_TRUE(DragWindow(from, to, 4)) << "the window did not follow the drag"; });
        PumpUntil([&] { return script.Finished(); });
        Pump();
    }

    GdiplusSession m_gdiplus;
    CColourWnd m_beneath{kBeneath};
};

TEST_F(SkinDialogTest, BackgroundPictureFillsTheWindowAndSetsItsSize) {
    CTestDialog dlg;
    dlg.m_background = SkinFile(L"Common\\Dialog.png");
    Show(dlg);
    Gdiplus::Bitmap image(dlg.m_background.GetString());
    EXPECT_EQ(dlg.m_nSkinWidth, 340);
    EXPECT_EQ(dlg.m_nSkinHeight, 170);
    CRect rc;
    dlg.GetWindowRect(&rc);
    EXPECT_EQ(rc.Width(), 340);
    EXPECT_EQ(rc.Height(), 170);
    CPoint origin(0, 0);
    dlg.ClientToScreen(&origin);
    // The picture is drawn into a fresh (black) bitmap, so its transparent
    // corners come out black.
    for (POINT p : {POINT{170, 85}, POINT{20, 20}, POINT{330, 160}, POINT{1, 1}, POINT{100, 3}}) {
        COLORREF want = Blended(image, p.x, p.y, RGB(0, 0, 0));
        COLORREF got = ScreenPixel(origin.x + p.x, origin.y + p.y);
        EXPECT_TRUE(Near(got, want)) << p.x << "," << p.y << " got 0x" << std::hex << got << " want 0x" << want;
    }
    dlg.DestroyWindow();
}

TEST_F(SkinDialogTest, MaskCutsTheWindowAndWhiteShowsWhatLiesBeneath) {
    CTestDialog dlg;
    dlg.m_background = SkinFile(L"main.jpg");
    dlg.m_mask = SkinFile(L"Mask.bmp");
    Show(dlg);
    EXPECT_EQ(dlg.m_nSkinWidth, 600);
    EXPECT_EQ(dlg.m_nSkinHeight, 320);
    Gdiplus::Bitmap image(dlg.m_background.GetString());
    CRect rc;
    dlg.GetWindowRect(&rc);
    // Corners are white in the mask: the window beneath shows there.
    EXPECT_TRUE(Near(ScreenPixel(rc.left, rc.top), kBeneath));
    EXPECT_TRUE(Near(ScreenPixel(rc.right - 1, rc.bottom - 1), kBeneath));
    for (POINT p : {POINT{300, 160}, POINT{14, 1}, POINT{590, 300}}) {
        COLORREF want = Blended(image, p.x, p.y, RGB(0, 0, 0));
        EXPECT_TRUE(Near(ScreenPixel(rc.left + p.x, rc.top + p.y), want, 6)) << p.x << "," << p.y;
    }
    dlg.DestroyWindow();
}

TEST_F(SkinDialogTest, RoundRegionIsOnePixelLargerThanTheClientArea) {
    for (int ellipse : {0, 40}) {
        SCOPED_TRACE(ellipse);
        CTestDialog dlg;
        dlg.m_background = SkinFile(L"Common\\Dialog.png");
        dlg.m_nRound = ellipse;
        Show(dlg);
        CRgn rgn;
        rgn.CreateRectRgn(0, 0, 0, 0);
        ASSERT_NE(dlg.GetWindowRgn(rgn), ERROR);
        CRect box;
        rgn.GetRgnBox(&box);
        if (ellipse == 0) {
            EXPECT_EQ(box, CRect(0, 0, 341, 171));
        }
        EXPECT_EQ(rgn.PtInRegion(0, 0) != 0, ellipse == 0);
        EXPECT_TRUE(rgn.PtInRegion(170, 0));
        EXPECT_TRUE(rgn.PtInRegion(0, 85));
        EXPECT_TRUE(rgn.PtInRegion(339, 85));
        CRect rc;
        dlg.GetWindowRect(&rc);
        EXPECT_EQ(Near(ScreenPixel(rc.left, rc.top), kBeneath), ellipse != 0);
        dlg.DestroyWindow();
    }
}

TEST_F(SkinDialogTest, NoPictureAndNoMaskKeepTheTemplateSize) {
    CTestDialog dlg;
    dlg.m_background = SkinFile(L"Common\\NoSuchPicture.png");
    Show(dlg);
    CRect rc;
    dlg.GetWindowRect(&rc);
    EXPECT_GT(rc.Width(), 100);
    EXPECT_GT(rc.Height(), 50);
    EXPECT_EQ(dlg.m_nSkinWidth, rc.Width());
    dlg.DestroyWindow();
}

TEST_F(SkinDialogTest, AMaskThatGivesNoRegionLeavesTheWindowRectangularWithoutABox) {
    CTestDialog dlg;
    dlg.m_background = SkinFile(L"Common\\Dialog.png");
    dlg.m_mask = SkinFile(L"Common\\NoSuchMask.bmp");
    Show(dlg);
    CRgn rgn;
    rgn.CreateRectRgn(0, 0, 0, 0);
    EXPECT_EQ(dlg.GetWindowRgn(rgn), ERROR);  // no region set
    // No message box was opened by this thread.
    EXPECT_EQ(::FindWindowW(L"#32770", L"Notify"), nullptr);
    dlg.DestroyWindow();
}

TEST_F(SkinDialogTest, PressingTheBackgroundDragsTheWindow) {
    CTestDialog dlg;
    dlg.m_background = SkinFile(L"Common\\Dialog.png");
    Show(dlg);
    CRect before;
    dlg.GetWindowRect(&before);
    Drag({before.left + 170, before.top + 85}, {before.left + 230, before.top + 125});
    CRect after;
    dlg.GetWindowRect(&after);
    EXPECT_EQ(after.left - before.left, 60);
    EXPECT_EQ(after.top - before.top, 40);
    dlg.DestroyWindow();
}

TEST_F(SkinDialogTest, AnActivePanelMovesItsOwnerExceptOnTheFirstMoveAndWhileLocked) {
    CColourWnd owner(RGB(0, 0, 255));
    ASSERT_TRUE(
        owner.CreateEx(WS_EX_TOOLWINDOW, nullptr, L"owner", WS_POPUP | WS_VISIBLE, 50, 60, 40, 40, nullptr, nullptr));
    CTestPanel panel;
    panel.m_pOwner = &owner;
    ASSERT_TRUE(panel.Create(kTemplate));
    // The first move after start only clears the flag.
    g_bFirstPanelMove = TRUE;
    Show(panel);
    EXPECT_FALSE(g_bFirstPanelMove);
    EXPECT_EQ(panel.m_nParentMoves, 0);
    CRect ownerRc;
    owner.GetWindowRect(&ownerRc);
    EXPECT_EQ(ownerRc.TopLeft(), CPoint(50, 60));

    CRect before;
    panel.GetWindowRect(&before);
    Drag({before.left + 170, before.top + 85}, {before.left + 200, before.top + 105});
    CRect after;
    panel.GetWindowRect(&after);
    ASSERT_EQ(after.TopLeft(), CPoint(before.left + 30, before.top + 20));
    owner.GetWindowRect(&ownerRc);
    EXPECT_EQ(ownerRc.TopLeft(), CPoint(after.left - 50, after.top - 40));

    panel.m_bLocked = TRUE;
    const int moves = panel.m_nParentMoves;
    Drag({after.left + 170, after.top + 85}, {after.left + 150, after.top + 75});
    panel.GetWindowRect(&before);
    EXPECT_EQ(before.TopLeft(), CPoint(after.left - 20, after.top - 10));
    EXPECT_EQ(panel.m_nParentMoves, moves);
    CRect ownerNow;
    owner.GetWindowRect(&ownerNow);
    EXPECT_EQ(ownerNow, ownerRc);
    panel.DestroyWindow();
    owner.DestroyWindow();
}

TEST_F(SkinDialogTest, EscOnAnActivePanelReachesItsOwnerAsCancel) {
    struct COwner : CColourWnd {
        COwner() : CColourWnd(RGB(0, 0, 255)) {}
        BOOL OnCommand(WPARAM wParam, LPARAM) override {
            if (LOWORD(wParam) == IDCANCEL)
                ++cancels;
            return TRUE;
        }
        int cancels = 0;
    } owner;
    ASSERT_TRUE(
        owner.CreateEx(WS_EX_TOOLWINDOW, nullptr, L"owner", WS_POPUP | WS_VISIBLE, 50, 60, 40, 40, nullptr, nullptr));
    CTestPanel panel;
    panel.m_pOwner = &owner;
    panel.m_bLocked = TRUE;
    ASSERT_TRUE(panel.Create(kTemplate, &owner));
    ::SetWindowPos(panel, HWND_TOPMOST, 100, 100, 0, 0, SWP_NOSIZE | SWP_SHOWWINDOW);
    panel.SetForegroundWindow();
    panel.SetFocus();
    Pump();
    ASSERT_EQ(::GetFocus(), panel.m_hWnd);
    InputScript script([] { Tap(VK_ESCAPE); });
    EXPECT_TRUE(PumpUntil([&] { return owner.cancels == 1; }));
    EXPECT_TRUE(panel.IsWindowVisible());
    panel.DestroyWindow();
    owner.DestroyWindow();
}

}  // namespace
