// Tests of CxSkinButton's states and clicks under real input.
#include "SkinButton.h"
#include "ui_test.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

using namespace uitest;

namespace {

// Puts a CxSkinButton on a one-colour host window and judges it by the pixels on the screen and by
// the messages the host receives. The fixture loads the shared images, builds the host and its
// background DC, then creates the button and hands it that DC. Expected colours are worked out by
// blending a skin image over kParentColour, so the host's painting and the background DC must both
// use that colour. Clicks and keys are sent by scripts while the test's thread pumps, and checks
// poll because painting follows input with a delay.
const COLORREF kParentColour = RGB(21, 24, 28);
const UINT kButtonId = 1061;

// The owner: paints one colour, keeps it in a background DC for its buttons
// and counts what they tell it.
class CButtonHost : public CWnd {
public:
    // Counting does not consume a message: clicks and press reports still go on to CWnd. Only the
    // erase ends here, with TRUE to say that the background is done. Filtering by kButtonId keeps
    // a second button on the same host out of the counts.
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override {
        if (message == WM_COMMAND && HIWORD(wParam) == BN_CLICKED && LOWORD(wParam) == kButtonId)
            ++clicks;
        if (message == WM_SKINBUTTON_PRESS && wParam == kButtonId)
            presses.push_back(static_cast<int>(lParam));
        if (message == WM_ERASEBKGND) {
            CRect rc;
            GetClientRect(&rc);
            ::FillRect(reinterpret_cast<HDC>(wParam), &rc, m_brush);
            return TRUE;
        }
        return CWnd::WindowProc(message, wParam, lParam);
    }
    // The background the buttons copy from.
    void MakeBackground() {
        // The bitmap has the size of the host's client area, 300 by 120, so offsets of 0, 0 in
        // UpdateBgDC line it up with the host.
        CDC* pDC = GetDC();
        m_bg.CreateCompatibleDC(pDC);
        m_bmp.CreateCompatibleBitmap(pDC, 300, 120);
        ::SelectObject(m_bg, m_bmp);
        m_bg.FillSolidRect(0, 0, 300, 120, kParentColour);
        ReleaseDC(pDC);
    }
    int clicks = 0;
    std::vector<int> presses;
    CBrush m_brush{kParentColour};
    CDC m_bg;
    CBitmap m_bmp;
};

class SkinButtonTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_skin.m_strSkinPath = TIVEOX_SKIN_DIR;
        m_skin.m_strBaseSkinPath = TIVEOX_SKIN_DIR;
        // Start-up loads the shared faces before any button exists.
        CxSkinButton::LoadSharedImages(m_skin);
        m_pButton = std::make_unique<CxSkinButton>();
        ::SetCursorPos(5, 5);
        MouseMoveTo(5, 5);
        // Topmost, because the checks read the screen and an ordinary window in front would be
        // read instead. WS_CLIPCHILDREN keeps the host's erase from painting over its buttons.
        ASSERT_TRUE(m_host.CreateEx(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, nullptr, L"host",
                                    WS_POPUP | WS_VISIBLE | WS_CLIPCHILDREN, 400, 300, 300, 120, nullptr, nullptr));
        SetSkinContext(&m_host, m_skin);
        m_host.MakeBackground();
        ASSERT_TRUE(
            m_pButton->Create(L"", WS_CHILD | WS_VISIBLE | WS_TABSTOP, CRect(20, 20, 100, 46), &m_host, kButtonId));
        m_pButton->UpdateBgDC(&m_host.m_bg, 0, 0);
        m_host.SetForegroundWindow();
        m_host.RedrawWindow(nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW | RDW_ALLCHILDREN);
        Pump();
        // The button's top left corner on the screen. The borderless host stands at 400, 300, so
        // client 20, 20 becomes 420, 320.
        m_origin = CPoint(20, 20);
        m_host.ClientToScreen(&m_origin);
    }
    void TearDown() override {
        // The button goes first, both window and object, so that it is gone before the shared
        // images are freed.
        m_pButton->DestroyWindow();
        m_pButton.reset();
        m_host.DestroyWindow();
        CxSkinButton::FreeSharedImages();
        AfxDeleteTempMaps();
    }
    // Waits (bounded) until the button shows image at 0.99 with caption-free
    // probes, then checks them.
    void ExpectFace(LPCWSTR file, const char* what) {
        SCOPED_TRACE(what);
        Gdiplus::Bitmap image((CString(TIVEOX_SKIN_DIR) + L"Common\\" + file).GetString());
        std::vector<std::pair<POINT, COLORREF>> wants;
        // All five points lie inside the 80 by 26 face, near its edges and away from the middle
        // where a caption is drawn.
        for (POINT p : {POINT{5, 5}, POINT{40, 3}, POINT{75, 20}, POINT{1, 13}, POINT{10, 22}})
            wants.push_back({p, Blended(image, p.x, p.y, kParentColour, 0.99)});
        auto shown = [&](const std::pair<POINT, COLORREF>& w) {
            return Near(ScreenPixel(m_origin.x + w.first.x, m_origin.y + w.first.y), w.second);
        };
        // The result is not needed: after a timeout the loop below reads the screen again and
        // reports each probe that is still wrong.
        PumpUntil([&] { return std::all_of(wants.begin(), wants.end(), shown); });
        for (const auto& w : wants)
            EXPECT_TRUE(shown(w)) << w.first.x << "," << w.first.y << " got 0x" << std::hex
                                  << ScreenPixel(m_origin.x + w.first.x, m_origin.y + w.first.y) << " want 0x"
                                  << w.second;
    }

    GdiplusSession m_gdiplus;
    CTestSkinContext m_skin;
    CButtonHost m_host;
    // Held by pointer so that SetUp can construct it after the shared images are loaded; a plain
    // member would be constructed before SetUp runs.
    std::unique_ptr<CxSkinButton> m_pButton;
    CPoint m_origin;
};

TEST_F(SkinButtonTest, EachStateUnderRealInputShowsItsImage) {
    ExpectFace(L"Btn1_Normal.png", "normal");
    // The centre of the 80 by 26 button.
    MouseMoveTo(m_origin.x + 40, m_origin.y + 13);
    ExpectFace(L"Btn1_Over.png", "over");
    {
        // Press and release are separate scripts, so the button stays held down while its face is
        // checked.
        InputScript press([] { MouseButton(MOUSEEVENTF_LEFTDOWN); });
        PumpUntil([&] { return press.Finished(); });
    }
    ExpectFace(L"Btn1_Down.png", "down");
    {
        InputScript release([] { MouseButton(MOUSEEVENTF_LEFTUP); });
        PumpUntil([&] { return release.Finished(); });
    }
    PumpUntil([&] { return m_host.clicks == 1; });
    EXPECT_EQ(m_host.clicks, 1);

    m_pButton->SetCheck(1);
    // The pointer is still over the button, so the checked face has to win over the hover face.
    ExpectFace(L"Btn1_Power.png", "checked");
    {
        InputScript press([] { MouseButton(MOUSEEVENTF_LEFTDOWN); });
        PumpUntil([&] { return press.Finished(); });
    }
    // No checked-down image: the checked face stays while pressed.
    ExpectFace(L"Btn1_Power.png", "checked and pressed");
    {
        InputScript release([] { MouseButton(MOUSEEVENTF_LEFTUP); });
        PumpUntil([&] { return release.Finished(); });
    }
    m_pButton->SetCheck(0);
    MouseMoveTo(5, 5);
    m_pButton->EnableWindow(FALSE);
    ExpectFace(L"Btn1_Disable.png", "disabled");
}

TEST_F(SkinButtonTest, DisabledWithoutADisableImageShowsTheNormalImageAndAGreyCaption) {
    m_pButton->SetSkin(L"", TIVEOX_SKIN_DIR L"Common\\Btn3_Normal.png", L"NULL", L"", L"", L"", 0, 0, 0);
    m_pButton->SetWindowText(L"\x2588\x2588\x2588\x2588");  // a solid block shows the text colour
    m_pButton->EnableWindow(FALSE);
    m_pButton->Invalidate(FALSE);
    ExpectFace(L"Btn3_Normal.png", "disabled face");
    // The caption's middle is drawn in (50, 50, 50).
    bool grey = false;
    PumpUntil(
        [&] {
            // Row 13 is the middle of the 26 pixel face. One matching pixel is enough, and the
            // scan stops at it.
            for (int x = 30; x < 50 && !grey; ++x)
                grey = Near(ScreenPixel(m_origin.x + x, m_origin.y + 13), RGB(50, 50, 50), 2);
            return grey;
        },
        1500);
    EXPECT_TRUE(grey);
}

// The shared face of set 7 has no disable image: disabled, its normal face
// carries the (50, 50, 50) caption, enabled the skin's light one. Both stand
// out from the face around them by a contrast of at least 2 to 1.
TEST_F(SkinButtonTest, TheSharedFaceOfSetSevenReadsItsCaptionEnabledAndDisabled) {
    // Relative luminance as WCAG defines it, from 0 for black to 1 for white. The caption grey
    // (50, 50, 50) comes to about 0.032.
    const auto luminance = [](COLORREF c) {
        const auto linear = [](int v) {
            const double s = v / 255.0;
            return s <= 0.03928 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * linear(GetRValue(c)) + 0.7152 * linear(GetGValue(c)) + 0.0722 * linear(GetBValue(c));
    };
    m_pButton->SetDefaultImages(7);
    m_pButton->SetWindowText(L"\x2588\x2588\x2588\x2588");  // a solid block shows the text colour
    for (const bool enabled : {true, false}) {
        SCOPED_TRACE(enabled ? "enabled" : "disabled");
        const COLORREF caption = enabled ? m_skin.m_crText : RGB(50, 50, 50);
        m_pButton->EnableWindow(enabled);
        m_pButton->Invalidate(FALSE);
        const auto drawn = [&] {
            for (int x = 30; x < 50; ++x) {
                if (Near(ScreenPixel(m_origin.x + x, m_origin.y + 13), caption, 2))
                    return true;
            }
            return false;
        };
        // Must hold before the contrast is measured, since the text side below uses the nominal
        // caption colour and not a pixel from the screen.
        ASSERT_TRUE(PumpUntil(drawn)) << "the caption's middle in its colour";
        // The face beside the caption, in the caption's rows.
        for (const int y : {9, 13, 17}) {
            const double face = luminance(ScreenPixel(m_origin.x + 8, m_origin.y + y));
            const double text = luminance(caption);
            // The lighter one goes on top, so the ratio is at least 1 whichever it is. For the
            // grey caption, 2 to 1 needs a face luminance of about 0.114 or more; even a black
            // face would give only 0.082 / 0.05, or 1.64.
            const double contrast = (std::max(face, text) + 0.05) / (std::min(face, text) + 0.05);
            EXPECT_GE(contrast, 2.0) << "row " << y;
        }
    }
}

TEST_F(SkinButtonTest, ADoubleClickGivesOneClickAndThePressReportsOfBothPresses) {
    MouseMoveTo(m_origin.x + 40, m_origin.y + 13);
    // Waits for the button itself to notice the pointer, so that the clicks start from a settled
    // hover state.
    PumpUntil([&] { return m_pButton->m_bHover; });
    {
        InputScript clicks([] { DoubleClick(); });
        // The script can finish before its messages are handled, so the third report is awaited
        // too. The Pump that follows lets a surplus report or click arrive and fail the exact
        // comparison.
        PumpUntil([&] { return clicks.Finished() && m_host.presses.size() >= 3; });
    }
    Pump();
    EXPECT_EQ(m_host.clicks, 1);
    EXPECT_EQ(m_host.presses, (std::vector<int>{100, 101, 101}));
}

TEST_F(SkinButtonTest, AnOverlappingButtonShowsThroughTheTransparentPartsOfTheOther) {
    CxSkinButton top;
    // Shares the area 60 to 100 by 30 to 46 with the fixture's button, which is 40 by 16 pixels
    // and sets the limits of the search below. Its own id keeps its clicks out of the host's
    // count.
    ASSERT_TRUE(top.Create(L"", WS_CHILD | WS_VISIBLE, CRect(60, 30, 140, 56), &m_host, kButtonId + 1));
    top.SetDefaultImages(7);
    top.UpdateBgDC(&m_host.m_bg, 0, 0);
    Gdiplus::Bitmap btn1((CString(TIVEOX_SKIN_DIR) + L"Common\\Btn1_Normal.png").GetString());
    Gdiplus::Bitmap btn7((CString(TIVEOX_SKIN_DIR) + L"Common\\Btn7_Normal.png").GetString());
    // A see-through pixel of the top button's face inside the shared area
    // (its rounded corner); the lower button lies 40, 10 further in.
    POINT see{-1, -1};
    for (int y = 0; y < 16 && see.x < 0; ++y)
        for (int x = 0; x < 40 && see.x < 0; ++x) {
            Gdiplus::Color px;
            btn7.GetPixel(x, y, &px);
            if (px.GetA() < 128)
                see = {x, y};
        }
    ASSERT_GE(see.x, 0) << "the face has no transparent corner";
    // Blended in paint order: the lower face over the host's colour, then the top face over that
    // result. Pixel 0, 0 of the top button would lie over pixel 40, 10 of the lower one.
    const COLORREF beneath = Blended(btn1, see.x + 40, see.y + 10, kParentColour, 0.99);
    const COLORREF withSibling = Blended(btn7, see.x, see.y, beneath, 0.99);
    const COLORREF alone = Blended(btn7, see.x, see.y, kParentColour, 0.99);
    // If the two colours were this close, the test could not tell whether the lower button shows
    // through.
    ASSERT_FALSE(Near(withSibling, alone));
    CPoint at(see.x, see.y);
    top.ClientToScreen(&at);
    // The hidden pass is the counterpart: a hidden sibling must leave no trace, only the host's
    // colour beneath the top face.
    for (bool visible : {true, false}) {
        m_pButton->ShowWindow(visible ? SW_SHOW : SW_HIDE);
        m_host.RedrawWindow(nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW | RDW_ALLCHILDREN);
        Pump();
        // Only the top button paints now, over whatever lies there.
        m_pButton->ValidateRect(nullptr);
        top.RedrawWindow(nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW);
        const COLORREF want = visible ? withSibling : alone;
        EXPECT_TRUE(PumpUntil([&] { return Near(ScreenPixel(at.x, at.y), want); }))
            << visible << " got 0x" << std::hex << ScreenPixel(at.x, at.y) << " want 0x" << want;
    }
    top.DestroyWindow();
}

TEST_F(SkinButtonTest, SpaceDoesNotPressTheButton) {
    m_pButton->SetFocus();
    // Without the focus the key would go elsewhere and the test would pass without having tried
    // anything.
    ASSERT_EQ(::GetFocus(), m_pButton->m_hWnd);
    {
        InputScript keys([] { Tap(VK_SPACE); });
        PumpUntil([&] { return keys.Finished(); });
    }
    // The key's messages are all handled here: a click would have come.
    PumpIdle();
    EXPECT_EQ(m_host.clicks, 0);
}

}  // namespace
