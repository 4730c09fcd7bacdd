// Tests of the value tip, the graphic slider, the extent-keeping list box,
// the preset lookups, the DSP slider image set, the speaker-shifter scene
// objects and the slider's tip under real input.
#include "GraphicControls.h"
#include "MySlider.h"
#include "ShifterScene.h"
#include "SkinContext.h"
#include "list_test.h"
#include "ui_test.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>

using namespace uitest;

namespace {

std::unique_ptr<Gdiplus::Bitmap> Solid(int w, int h, Gdiplus::ARGB colour) {
    auto image = std::make_unique<Gdiplus::Bitmap>(w, h, PixelFormat32bppARGB);
    Gdiplus::Graphics(image.get()).Clear(Gdiplus::Color(colour));
    return image;
}

// A top-level window that paints a plain colour and then whatever the test
// hands it (the owner of windowless controls).
class COwnerWnd : public CWnd {
public:
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override {
        if (message == WM_PAINT) {
            ++paints;
            CPaintDC dc(this);
            CRect rc;
            GetClientRect(&rc);
            dc.FillSolidRect(&rc, RGB(0, 0, 0));
            if (paint)
                paint(&dc);
            return 0;
        }
        if (message == WM_ERASEBKGND)
            return 1;
        return CWnd::WindowProc(message, wParam, lParam);
    }
    std::function<void(CDC*)> paint;
    int paints = 0;
};

// Counts the show notifications that reach default processing (which, for
// an owned pop-up, re-shows it when its owner is restored).
class CCountingTip : public CIntelliTip {
public:
    LRESULT DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam) override {
        if (message == WM_SHOWWINDOW && wParam)
            ++defaultShows;
        return CIntelliTip::DefWindowProc(message, wParam, lParam);
    }
    int defaultShows = 0;
};

class GraphicTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::SetCursorPos(5, 5);
        MouseMoveTo(5, 5);
        ASSERT_TRUE(m_owner.CreateEx(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, nullptr, L"owner",
                                     WS_POPUP | WS_VISIBLE | WS_CLIPCHILDREN, 300, 200, 200, 200, nullptr, nullptr));
        m_owner.SetForegroundWindow();
        Pump();
    }
    void TearDown() override {
        m_owner.DestroyWindow();
        AfxDeleteTempMaps();
    }
    COLORREF OwnerPixel(int x, int y) {
        CPoint p(x, y);
        m_owner.ClientToScreen(&p);
        return ScreenPixel(p.x, p.y);
    }
    void Repaint() {
        m_owner.RedrawWindow(nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN);
        Pump();
        EXPECT_TRUE(ScreenShows(m_owner.GetSafeHwnd())) << "the screen shows the owner's paint";
    }

    GdiplusSession m_gdiplus;
    COwnerWnd m_owner;
};

TEST_F(GraphicTest, TipFitsItsTextAnchoredAtTheRightAndHonoursTheApplicationState) {
    CCountingTip tip;
    ASSERT_TRUE(tip.Create(&m_owner));
    EXPECT_TRUE(tip.GetStyle() & WS_DISABLED);
    tip.SetText(L"75");
    tip.MoveTo(700, 150);
    CDC* pDC = tip.GetDC();
    const CSize text = pDC->GetTextExtent(CString(L"75"));
    tip.ReleaseDC(pDC);
    CRect rc;
    tip.GetWindowRect(&rc);
    EXPECT_EQ(rc, CRect(700 - text.cx - 3, 150, 700, 150 + text.cy + 2));

    tip.Show();
    ASSERT_TRUE(PumpUntil([&] { return tip.IsWindowVisible() != FALSE; }));
    tip.RedrawWindow();
    Pump();
    // Pale yellow inside a black frame.
    EXPECT_EQ(ScreenPixel(rc.left, rc.top), RGB(0, 0, 0));
    EXPECT_EQ(ScreenPixel(rc.right - 1, rc.bottom - 1), RGB(0, 0, 0));
    EXPECT_EQ(ScreenPixel(rc.left + 1, rc.bottom - 2), RGB(255, 255, 200));
    tip.ShowWindow(SW_HIDE);

    // The application lost the activation: Show does nothing, and the next
    // show notification is kept from default processing, once.
    tip.SendMessage(WM_ACTIVATEAPP, FALSE, 0);
    tip.Show();
    Pump();
    EXPECT_FALSE(tip.IsWindowVisible());
    const int shows = tip.defaultShows;
    tip.ShowWindow(SW_SHOWNOACTIVATE);
    EXPECT_EQ(tip.defaultShows, shows);
    tip.ShowWindow(SW_HIDE);
    tip.ShowWindow(SW_SHOWNOACTIVATE);
    EXPECT_EQ(tip.defaultShows, shows + 1);
    tip.DestroyWindow();
}

TEST_F(GraphicTest, GraphicSliderFillsUpToTheValue) {
    CGraphicSlider slider;
    slider.Create(&m_owner, 20, 20, 40, 140, 7, CGraphicSlider::ORIENT_VERTICAL, L"");
    slider.ReleaseImages();
    // Thumb as wide as the track and 10 high: the track starts 5 lower.
    slider.SetImages(Solid(10, 100, 0xFF808080).release(), Solid(10, 100, 0xFFFF0000).release(),
                     Solid(10, 10, 0xFF00FF00).release());
    EXPECT_EQ(slider.m_nTrackOffsetY, 5);
    EXPECT_EQ(slider.m_nTravel, 100);

    // Before a range every position is refused.
    EXPECT_FALSE(slider.SetPos(0, TRUE));
    slider.SetRange(100, 0);
    m_owner.paint = [&](CDC* pDC) { slider.Draw(pDC); };
    Repaint();
    struct Case {
        int pos;
        BOOL accepted;
    };
    for (Case c : {Case{101, FALSE}, Case{-1, FALSE}, Case{100, TRUE}, Case{100, FALSE}}) {
        const int paintsBefore = m_owner.paints;
        EXPECT_EQ(slider.SetPos(c.pos, TRUE), c.accepted) << c.pos;
        Pump();
        EXPECT_EQ(m_owner.paints > paintsBefore, c.accepted != FALSE) << c.pos;
    }
    // At the maximum the whole bar is filled; at the minimum none of it.
    Repaint();
    EXPECT_EQ(OwnerPixel(25, 27), RGB(255, 0, 0));
    EXPECT_EQ(OwnerPixel(25, 123), RGB(255, 0, 0));
    slider.SetPos(0, TRUE);
    Repaint();
    EXPECT_EQ(OwnerPixel(25, 27), RGB(128, 128, 128));
    EXPECT_EQ(OwnerPixel(25, 123), RGB(128, 128, 128));
    // Half way: the lower half; a faded fill is drawn at alpha 0.2.
    slider.SetPos(50, TRUE);
    Repaint();
    EXPECT_EQ(OwnerPixel(25, 50), RGB(128, 128, 128));
    EXPECT_EQ(OwnerPixel(25, 100), RGB(255, 0, 0));
    slider.m_bFullColor = FALSE;
    Repaint();
    EXPECT_TRUE(Near(OwnerPixel(25, 100), RGB(153, 102, 102))) << std::hex << OwnerPixel(25, 100);
    EXPECT_EQ(OwnerPixel(25, 50), RGB(128, 128, 128));
    m_owner.paint = nullptr;
}

TEST_F(GraphicTest, ListExtentFitsTheWidestLine) {
    CExtListBox list;
    ASSERT_TRUE(list.Create(WS_CHILD | WS_VISIBLE | WS_VSCROLL | WS_HSCROLL | LBS_NOINTEGRALHEIGHT,
                            CRect(0, 0, 120, 60), &m_owner, 5));
    list.SetFont(CFont::FromHandle(static_cast<HFONT>(::GetStockObject(DEFAULT_GUI_FONT))));
    list.AddString(L"short");
    list.AddString(L"fits");
    EXPECT_EQ(list.SendMessage(LB_GETHORIZONTALEXTENT), 0);
    const CString wide = L"a line that is a good deal wider than the list";
    list.AddString(wide);
    CDC* pDC = list.GetDC();
    CFont* pOld = pDC->SelectObject(list.GetFont());
    const int width = pDC->GetTextExtent(wide).cx;
    pDC->SelectObject(pOld);
    list.ReleaseDC(pDC);
    EXPECT_EQ(list.m_nWidest, width);
    EXPECT_EQ(list.SendMessage(LB_GETHORIZONTALEXTENT), width + 6);
    // Deleting the wide line measures the rest again.
    list.DeleteString(2);
    EXPECT_EQ(list.SendMessage(LB_GETHORIZONTALEXTENT), 0);
    list.ResetContent();
    EXPECT_EQ(list.m_nWidest, 0);
    list.DestroyWindow();
}

TEST(EqData, LookupsIgnoreCaseAndRefuseEmptyInput) {
    CEqDataArray presets;
    for (const wchar_t* name : {L"Flat", L"ROCK", L"Jazz"}) {
        auto* p = new CEqData;
        p->m_strName = name;
        presets.Add(p);
    }
    struct Case {
        CEqDataArray* array;
        const wchar_t* name;
        int index;
    };
    for (Case c : {Case{&presets, L"rock", 1}, Case{&presets, L"jazz", 2}, Case{&presets, L"", -1},
                   Case{&presets, L"pop", -1}, Case{nullptr, L"rock", -1}})
        EXPECT_EQ(FindEqDataByName(c.array, c.name), c.index) << c.name;
    EXPECT_TRUE(RemoveEqDataByName(&presets, L"Rock"));
    EXPECT_FALSE(RemoveEqDataByName(&presets, L"Rock"));
    EXPECT_EQ(presets.GetSize(), 2);
    EXPECT_EQ(FindEqDataByName(&presets, L"JAZZ"), 1);
    for (INT_PTR i = 0; i < presets.GetSize(); ++i)
        delete presets[i];
}

TEST(SldDspSkin, LoadsTheSliderImagesIntoTheirSlotsReplacingTheOldOnes) {
    GdiplusSession gdiplus;
    // Each file is as wide as no other, so a slot tells which file it holds.
    struct File {
        const wchar_t* name;
        Gdiplus::Image* CSldDspSkin::*slot;
        int width;
    };
    const File files[] = {{L"sliderTrack_H.png", &CSldDspSkin::m_pHorzTrack, 11},
                          {L"SliderThumbBtn_H_Over.png", &CSldDspSkin::m_pHorzThumbOver, 12},
                          {L"SliderThumbBtn_H_Normal.png", &CSldDspSkin::m_pHorzThumb, 13},
                          {L"sliderTrack_V.png", &CSldDspSkin::m_pVertTrack, 14},
                          {L"SliderThumbBtn_V_Over.png", &CSldDspSkin::m_pVertThumbOver, 15},
                          {L"SliderThumbBtn_V_Normal.png", &CSldDspSkin::m_pVertThumb, 16}};
    // The second skin has a wider horizontal track and lacks the vertical
    // thumb's hover image.
    const std::wstring first = TempFolder(L"sld-dsp-skin-1"), second = TempFolder(L"sld-dsp-skin-2");
    for (const std::wstring& skin : {first, second})
        std::filesystem::create_directories(skin + L"DSP\\2xFunc\\");
    for (const File& f : files) {
        SavePng(first + L"DSP\\2xFunc\\" + f.name, f.width, 4, 0xFF808080);
        if (f.slot != &CSldDspSkin::m_pVertThumbOver)
            SavePng(second + L"DSP\\2xFunc\\" + f.name, f.slot == &CSldDspSkin::m_pHorzTrack ? 21 : f.width, 4,
                    0xFF808080);
    }
    CTestSkinContext skin;
    CSldDspSkin set;
    // An image the loader does not load again must go with the old set.
    set.m_pExtra[0] = new Gdiplus::Bitmap(1, 1, PixelFormat32bppARGB);
    skin.m_strSkinPath = first.c_str();
    set.LoadImages(skin);
    EXPECT_EQ(set.m_pExtra[0], nullptr);
    EXPECT_EQ(set.m_pHorzThumbDown, nullptr);
    EXPECT_EQ(set.m_pVertThumbDown, nullptr);
    for (const File& f : files) {
        ASSERT_NE(set.*f.slot, nullptr) << CString(f.name).ToAnsi();
        EXPECT_EQ((set.*f.slot)->GetWidth(), static_cast<UINT>(f.width)) << CString(f.name).ToAnsi();
    }

    // Loaded again from the second skin: the first skin's images are gone
    // (a loaded image holds its file open), and no image where a file lacks.
    skin.m_strSkinPath = second.c_str();
    set.LoadImages(skin);
    std::error_code error;
    std::filesystem::remove_all(first, error);
    EXPECT_FALSE(error) << error.message();
    ASSERT_NE(set.m_pHorzTrack, nullptr);
    EXPECT_EQ(set.m_pHorzTrack->GetWidth(), 21u);
    EXPECT_EQ(set.m_pVertThumbOver, nullptr);
    ASSERT_NE(set.m_pVertThumb, nullptr);
    EXPECT_EQ(set.m_pVertThumb->GetWidth(), 16u);
}

TEST_F(GraphicTest, ShifterObjectsHitTestAndDrawAtTheirCentreAndTheVolumeBarKeepsItsRange) {
    const std::wstring dir = TempFolder(L"shifter-scene");
    const CString normal = (dir + L"normal.png").c_str(), hover = (dir + L"hover.png").c_str(),
                  pressed = (dir + L"pressed.png").c_str();
    SavePng(normal.GetString(), 20, 16, 0xFFFF0000);
    SavePng(hover.GetString(), 20, 16, 0xFF00FF00);
    SavePng(pressed.GetString(), 20, 16, 0xFF0000FF);
    CShifterHead head;
    CShifterSpeaker speaker;
    ASSERT_TRUE(head.Create(50, 60, normal, hover));
    ASSERT_TRUE(speaker.Create(3, 140, 60, normal, hover, pressed));
    EXPECT_EQ(speaker.m_nType, 3u);
    EXPECT_FALSE(CShifterHead().Create(50, 60, (dir + L"missing.png").c_str(), hover));
    m_owner.paint = [&](CDC* pDC) {
        head.Draw(pDC);
        speaker.Draw(pDC);
    };

    // The head has no pressed image and shows its normal one instead.
    struct Case {
        CBaseObj* object;
        int state;
        COLORREF colour;
    };
    for (Case c :
         {Case{&head, CBaseObj::STATE_NORMAL, RGB(255, 0, 0)}, Case{&head, CBaseObj::STATE_HOVER, RGB(0, 255, 0)},
          Case{&head, CBaseObj::STATE_PRESSED, RGB(255, 0, 0)}, Case{&speaker, CBaseObj::STATE_HOVER, RGB(0, 255, 0)},
          Case{&speaker, CBaseObj::STATE_PRESSED, RGB(0, 0, 255)}}) {
        c.object->SetState(c.state);
        POINT centre;
        c.object->GetCenter(&centre);
        EXPECT_TRUE(c.object->HitTest(centre)) << c.state;
        EXPECT_FALSE(c.object->HitTest({centre.x, centre.y + 12})) << c.state;
        Repaint();
        EXPECT_EQ(OwnerPixel(centre.x, centre.y), c.colour) << c.state;
        EXPECT_EQ(OwnerPixel(centre.x, centre.y + 12), RGB(0, 0, 0)) << c.state;
    }
    // A speaker moved around the head is hit and drawn at its new centre.
    speaker.SetCenter(140, 120);
    EXPECT_FALSE(speaker.HitTest({140, 60}));
    EXPECT_TRUE(speaker.HitTest({140, 120}));
    Repaint();
    EXPECT_EQ(OwnerPixel(140, 120), RGB(0, 0, 255));
    EXPECT_EQ(OwnerPixel(140, 60), RGB(0, 0, 0));
    m_owner.paint = nullptr;

    CShifterVolumePanel panel;
    ASSERT_TRUE(panel.Create(&m_owner, 160, 10, 180, 130, 9, 100, 0, 40));
    EXPECT_EQ(panel.m_slider.m_nMax, 100);
    EXPECT_EQ(panel.m_slider.m_nMin, 0);
    EXPECT_EQ(panel.m_slider.m_nValue, 40);
    for (int refused : {101, -1, 40})
        EXPECT_FALSE(panel.m_slider.SetPos(refused, TRUE)) << refused;
    EXPECT_EQ(panel.m_slider.m_nValue, 40);
    EXPECT_TRUE(panel.m_slider.SetPos(100, TRUE));
    EXPECT_FALSE(CShifterVolumePanel().Create(&m_owner, 160, 10, 180, 130, 9, 0, 100, 150));
}

// The slider's timer ticks, counted by timer: the tip's linger is judged by
// them, not by time.
class CTickSlider : public CMySlider {
public:
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override {
        if (message == WM_TIMER)
            ++ticks[wParam];
        return CMySlider::WindowProc(message, wParam, lParam);
    }
    std::map<WPARAM, int> ticks;
};

TEST_F(GraphicTest, SliderTipFollowsPressReleaseAndHover) {
    auto track = Solid(6, 100, 0xFF808080);
    auto thumb = Solid(14, 14, 0xFFD0D4DA);
    CTickSlider slider;
    const CRect rc(20, 40, 34, 140);
    ASSERT_EQ(slider.Create(CMySlider::TYPE_VERTICAL, rc, &m_owner, 100), 1);
    CDC* pDC = m_owner.GetDC();
    ASSERT_TRUE(slider.SetSkin(track.get(), nullptr, thumb.get(), pDC->GetSafeHdc(), rc));
    m_owner.ReleaseDC(pDC);
    slider.SetRange(0, 100, 50);
    slider.EnableToolTip(TRUE);
    Repaint();
    auto tipVisible = [&] { return slider.m_pTip && slider.m_pTip->IsWindowVisible(); };
    auto hideTicks = [&] { return slider.ticks[CMySlider::kTipHideTimer]; };

    // Pressed on the thumb: the tip shows the value and stays while held,
    // through the ticks that end it after a release.
    CPoint centre = slider.m_rcThumb.CenterPoint();
    slider.ClientToScreen(&centre);
    InputScript press([=] {
        MouseMoveTo(centre.x, centre.y + 2);
        MouseButton(MOUSEEVENTF_LEFTDOWN);
    });
    ASSERT_TRUE(PumpUntil([&] { return press.Finished() && tipVisible(); }));
    EXPECT_STREQ(slider.m_pTip->m_strText.GetString(), L"50");
    ASSERT_TRUE(PumpUntil([&] { return hideTicks() >= 2; }));
    EXPECT_TRUE(tipVisible()) << "the tip stays while the thumb is held";

    // Released: the tip lingers until the next of those ticks.
    InputScript release([] { MouseButton(MOUSEEVENTF_LEFTUP); });
    ASSERT_TRUE(PumpUntil([&] { return release.Finished() && !slider.m_bTracking; }));
    const int released = hideTicks();
    EXPECT_TRUE(tipVisible()) << "the tip outlives the release";
    EXPECT_TRUE(PumpUntil([&] { return !slider.m_pTip; }));
    EXPECT_EQ(hideTicks() - released, 1) << "the tip lingers until the timer's tick";

    // Hovering the thumb holds the capture and shows the tip; leaving the
    // thumb drops both, and the hover look with them.
    InputScript away([=] { MouseMoveTo(centre.x + 2, centre.y - 3); });
    ASSERT_TRUE(PumpUntil([&] { return away.Finished() && tipVisible(); }));
    EXPECT_EQ(::GetCapture(), slider.m_hWnd);
    EXPECT_EQ(slider.m_nHoverState, 1);
    InputScript leave([=] { MouseMoveTo(centre.x + 60, centre.y); });
    ASSERT_TRUE(PumpUntil([&] { return leave.Finished() && !slider.m_pTip; }));
    EXPECT_NE(::GetCapture(), slider.m_hWnd);
    EXPECT_TRUE(PumpUntil([&] { return slider.m_nHoverState == 0; }));
    slider.DestroyWindow();
}

}  // namespace
