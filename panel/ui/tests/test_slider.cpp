// Tests of the image slider and rotary knob under real input.
#include "LxLog.h"
#include "MySlider.h"
#include "ui_test.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

using namespace uitest;

namespace {

// Tests a slider control in its vertical, horizontal and knob forms, and a master volume set built
// on it. Create makes the child window, SetSkin hands over the images and the parent's pixels, and
// SetRange, SetPos or real input then changes the value, from which the thumb's place follows. The
// host records the slider's notifications in order. Some tests check numbers and rectangles,
// others read the screen and compare it with pixels blended from the skin images.
const COLORREF kParentColour = RGB(40, 44, 52);

std::unique_ptr<Gdiplus::Bitmap> Solid(int w, int h, Gdiplus::ARGB colour) {
    auto image = std::make_unique<Gdiplus::Bitmap>(w, h, PixelFormat32bppARGB);
    // The temporary Graphics is gone at the end of the statement, so the bitmap has no drawing
    // object attached when it is returned.
    Gdiplus::Graphics(image.get()).Clear(Gdiplus::Color(colour));
    return image;
}

// The parent: counts the slider's notifications in order.
class CSliderHost : public CWnd {
public:
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override {
        // Takes a range of message ids, so the begin message must be numbered between these two to
        // be recorded. Messages still go on to CWnd.
        if (message >= WM_SLIDER_CHANGED && message <= WM_SLIDER_END_TRACK)
            messages.push_back(message);
        return CWnd::WindowProc(message, wParam, lParam);
    }
    std::vector<UINT> messages;
};

class SliderTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_track = Solid(6, 100, 0xFF808080);
        m_active = Solid(6, 100, 0xFF2F7FC0);
        m_thumb = Solid(14, 14, 0xFFD0D4DA);
        m_knob = Solid(60, 60, 0xFF303030);
        ::SetCursorPos(5, 5);
        MouseMoveTo(5, 5);
        ASSERT_TRUE(m_host.CreateEx(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, nullptr, L"host",
                                    WS_POPUP | WS_VISIBLE | WS_CLIPCHILDREN, 300, 200, 200, 200, nullptr, nullptr));
        // The skin context is tied to the host before a test creates its slider there.
        SetSkinContext(&m_host, m_skin);
        m_host.SetForegroundWindow();
    }
    // The sliders are locals of the test bodies, so they are destroyed before this runs.
    void TearDown() override {
        m_host.DestroyWindow();
        AfxDeleteTempMaps();
    }
    // A knob gets no track images, just the thumb as its dot. Create and SetSkin take the same
    // rectangle, in the host's coordinates.
    void Make(CMySlider& slider, int type, CRect rc) {
        ASSERT_EQ(slider.Create(type, rc, &m_host, 100), 1);
        CDC* pDC = m_host.GetDC();
        ASSERT_TRUE(slider.SetSkin(type == CMySlider::TYPE_KNOB ? nullptr : m_track.get(),
                                   type == CMySlider::TYPE_KNOB ? nullptr : m_active.get(), m_thumb.get(),
                                   pDC->GetSafeHdc(), rc));
        // The DC is given back at once, so the slider can use it only during SetSkin.
        m_host.ReleaseDC(pDC);
    }
    // The thumb rectangle is in the slider's client coordinates, while real input needs screen
    // coordinates.
    CPoint ThumbCentreOnScreen(CMySlider& slider) {
        CPoint c = slider.m_rcThumb.CenterPoint();
        slider.ClientToScreen(&c);
        return c;
    }

    // Declared first and so destroyed last, after the bitmaps, which must go before GDI+ shuts
    // down.
    GdiplusSession m_gdiplus;
    std::unique_ptr<Gdiplus::Bitmap> m_track, m_active, m_thumb, m_knob;
    CTestSkinContext m_skin;
    CSliderHost m_host;
};

TEST_F(SliderTest, ThumbSitsWhereTheValueSays) {
    CMySlider vertical;
    Make(vertical, CMySlider::TYPE_VERTICAL, CRect(10, 10, 24, 110));
    // Travel: from half a thumb below the top to half a thumb above the bottom.
    EXPECT_EQ(vertical.m_rcTravel, CRect(0, 7, 14, 93));
    vertical.SetRange(0, 100, 50);
    // Halfway along the travel: 7 + 86 / 2 = 50.
    EXPECT_EQ(vertical.m_rcThumb.CenterPoint().y, 50);
    vertical.SetPos(100);
    // A vertical slider has its maximum at the top, against the direction of y.
    EXPECT_EQ(vertical.m_rcThumb.CenterPoint().y, vertical.m_rcTravel.top);
    vertical.SetPos(0);
    EXPECT_EQ(vertical.m_rcThumb.CenterPoint().y, vertical.m_rcTravel.bottom);

    CMySlider knob;
    Make(knob, CMySlider::TYPE_KNOB, CRect(40, 10, 100, 70));
    const CPoint centre = knob.m_rcTravel.CenterPoint();
    // The dot moves on the largest circle that fits the travel rectangle.
    const double r = std::min(knob.m_rcTravel.Width(), knob.m_rcTravel.Height()) / 2.0;
    struct Case {
        float value;
        double degrees;
    };
    // The value sweeps 270 degrees clockwise from the lower left: 225 - 2.7 * 50 = 90, straight
    // up, and 225 - 270 = -45, the lower right. The knob is used with its default range.
    for (Case c : {Case{0, 225}, Case{50, 90}, Case{100, -45}}) {
        knob.SetPos(c.value);
        const double a = c.degrees * 3.14159265358979 / 180;
        const CPoint got = knob.m_rcThumb.CenterPoint();
        EXPECT_NEAR(got.x, centre.x + r * std::cos(a), 1.5) << c.degrees;
        // The sine is subtracted because y grows downwards on screen; 1.5 pixels allow for
        // rounding to whole pixels.
        EXPECT_NEAR(got.y, centre.y - r * std::sin(a), 1.5) << c.degrees;
    }
}

TEST_F(SliderTest, EmptyRangesOverlappingSnapsAndRoundingAreSafe) {
    CMySlider slider;
    Make(slider, CMySlider::TYPE_HORIZONTAL, CRect(10, 10, 110, 24));
    // A range of one value: positions and steps without dividing by zero.
    EXPECT_TRUE(slider.SetRange(5, 5, 5));
    EXPECT_EQ(slider.m_fValue, 5.0f);
    // Step reports FALSE because the value has nowhere to go.
    EXPECT_FALSE(slider.Step(TRUE));
    EXPECT_EQ(slider.m_rcThumb.CenterPoint().x, slider.m_rcTravel.left);

    // Overlapping snap points snap once and stop.
    slider.SetRange(-50, 50, 20);
    // The second argument is the reach. 2.0 lies within 3 of both points and ends at 0, although 1
    // is nearer; having landed on 0, which is within reach of 1, it must not move again.
    slider.AddSnapPoint(0, 3);
    slider.AddSnapPoint(1, 3);
    EXPECT_TRUE(slider.SetPos(2.0f));
    EXPECT_EQ(slider.m_fValue, 0.0f);
    // 2.9 below 0 is still within the reach of 3, but 3.9 away from 1.
    EXPECT_TRUE(slider.SetPos(-2.9f));
    EXPECT_EQ(slider.m_fValue, 0.0f);
    slider.ClearSnapPoints();
    // With the points still set, 3.0 would have snapped, since 1 is 2 away.
    EXPECT_TRUE(slider.SetPos(3.0f));
    EXPECT_EQ(slider.m_fValue, 3.0f);

    struct Case {
        UINT decimals;
        float value;
        const wchar_t* text;
    };
    // Halves round away from zero. The negative case matters: adding 0.5 and cutting off would
    // turn -49.5 into -49. With two decimals the trailing zero stays.
    for (Case c : {Case{0, 49.5f, L"50"}, Case{0, -49.5f, L"-50"}, Case{2, 1.5f, L"1.50"}}) {
        slider.m_nDecimals = c.decimals;
        CString text;
        slider.FormatValue(&text, c.value);
        EXPECT_STREQ(text.GetString(), c.text);
    }
}

TEST_F(SliderTest, TrackClickDragKeysAndWheelUnderRealInput) {
    CMySlider slider;
    Make(slider, CMySlider::TYPE_VERTICAL, CRect(20, 40, 34, 140));
    slider.SetRange(0, 100, 50);
    m_host.RedrawWindow(nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW | RDW_ALLCHILDREN);
    Pump();

    // A click on the track jumps there: begin, changed, end; the release
    // ends once more.
    CPoint onTrack(7, 80);
    slider.ClientToScreen(&onTrack);
    {
        InputScript click([=] { ClickAt(onTrack.x, onTrack.y); });
        // Waits for the fourth message too, because the script can finish before the slider has
        // handled the release.
        PumpUntil([&] { return click.Finished() && m_host.messages.size() >= 4; });
    }
    EXPECT_EQ(m_host.messages,
              (std::vector<UINT>{WM_SLIDER_BEGIN_TRACK, WM_SLIDER_CHANGED, WM_SLIDER_END_TRACK, WM_SLIDER_END_TRACK}));
    EXPECT_LT(slider.m_fValue, 50.0f);
    // The click must give the slider the focus, or the key presses below would not reach it.
    EXPECT_EQ(::GetFocus(), slider.m_hWnd);

    // Arrows and the wheel step an integer slider by exactly one.
    const float before = slider.m_fValue;
    m_host.messages.clear();
    // A key of 0 means the wheel is turned instead.
    struct Input {
        WORD key;
        int wheel;
        float delta;
    };
    // The steps are added up, so the value runs +1, +2, +1, +2, +1 and back to where it started.
    float expected = before;
    for (Input in : {Input{VK_UP, 0, 1}, Input{VK_RIGHT, 0, 1}, Input{VK_DOWN, 0, -1}, Input{0, WHEEL_DELTA, 1},
                     Input{0, -WHEEL_DELTA, -1}, Input{VK_LEFT, 0, -1}}) {
        expected += in.delta;
        InputScript send([=] {
            if (in.key)
                Tap(in.key);
            else
                MouseWheel(in.wheel);
        });
        PumpUntil([&] { return send.Finished() && slider.m_fValue == expected; });
        EXPECT_EQ(slider.m_fValue, expected) << in.key << " " << in.wheel;
    }

    // Dragging the thumb past the top edge pins the maximum. (The press is
    // away from the earlier click, so it is no double click.)
    CPoint thumb = ThumbCentreOnScreen(slider);
    // Half the thumb is 7 pixels high, so 5 above its centre still grabs the thumb.
    thumb.y -= 5;
    CRect rc;
    slider.GetWindowRect(&rc);
    {
        // The button stays down when the script ends, so the value is checked in the middle of the
        // drag. The pointer finishes 20 pixels above the window, where the slider must still
        // follow it.
        InputScript drag([=] {
            MouseMoveTo(thumb.x, thumb.y);
            MouseButton(MOUSEEVENTF_LEFTDOWN);
            MouseMoveTo(thumb.x, rc.top - 20);
        });
        PumpUntil([&] { return drag.Finished() && slider.m_fValue == 100.0f; });
    }
    EXPECT_EQ(slider.m_fValue, 100.0f);
    EXPECT_EQ(slider.m_rcThumb.CenterPoint().y, slider.m_rcTravel.top);
    {
        // Released in a script of its own, so that the button is up again before the window goes.
        InputScript release([] { MouseButton(MOUSEEVENTF_LEFTUP); });
        PumpUntil([&] { return release.Finished() && !slider.m_bTracking; });
    }
    EXPECT_FALSE(slider.m_bTracking);
    slider.DestroyWindow();
}

TEST_F(SliderTest, KnobDraggedIntoTheGapHoldsItsEnd) {
    CMySlider knob;
    Make(knob, CMySlider::TYPE_KNOB, CRect(40, 10, 100, 70));
    // 95 puts the dot at 225 - 2.7 * 95 = -31.5 degrees, just short of the end at -45.
    knob.SetRange(0, 100, 95);
    m_host.RedrawWindow(nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW | RDW_ALLCHILDREN);
    Pump();
    CPoint centre = knob.m_rcTravel.CenterPoint();
    knob.ClientToScreen(&centre);
    const CPoint thumb = ThumbCentreOnScreen(knob);
    // The distance from the centre to the dot, so the drag follows the dot's own circle.
    const double r = std::hypot(thumb.x - centre.x, thumb.y - centre.y);
    {
        // Along the arc from the lower right down into the gap at the bottom,
        // each step handled before the next, as a hand's.
        const HWND hKnob = knob.m_hWnd;
        InputScript drag([=] {
            MouseMoveTo(thumb.x, thumb.y);
            MouseButton(MOUSEEVENTF_LEFTDOWN);
            Settle(hKnob);
            // -40 is still on the arc; from -50 on the pointer is in the gap, where the value must
            // stay at 100 and not jump to 0 on the other side.
            for (int degrees : {-40, -50, -60, -75, -90}) {
                const double a = degrees * 3.14159265358979 / 180;
                MouseMoveTo(centre.x + static_cast<int>(r * std::cos(a)), centre.y - static_cast<int>(r * std::sin(a)));
                Settle(hKnob);
            }
        });
        PumpUntil([&] { return drag.Finished(); });
        PumpIdle();
    }
    // The button has not been released yet, so tracking is still on.
    EXPECT_TRUE(knob.m_bTracking);
    EXPECT_EQ(knob.m_fValue, 100.0f);
    const CPoint end = knob.m_rcThumb.CenterPoint();
    const CPoint c = knob.m_rcTravel.CenterPoint();
    // The minimum end would be left of the centre, so this tells the two ends apart.
    EXPECT_GT(end.x, c.x) << "held at the maximum end, right of the gap";
    EXPECT_GT(end.y, c.y);
    {
        InputScript release([] { MouseButton(MOUSEEVENTF_LEFTUP); });
        PumpUntil([&] { return release.Finished() && !knob.m_bTracking; });
    }
    knob.DestroyWindow();
}

TEST_F(SliderTest, SkinImagesOnScreenAtTheEndsAndTheMiddle) {
    auto skin = [](const wchar_t* name) {
        return std::make_unique<Gdiplus::Bitmap>((CString(TIVEOX_SKIN_DIR) + L"Mixer\\Slider\\" + name).GetString());
    };
    auto track = skin(L"SliderTrack_V_Black.png"), active = skin(L"SliderTrack_V_Green.png");
    auto thumb = skin(L"ThumbBtn_V_Green.png"), pressed = skin(L"ThumbBtn_V_Red.png"),
         grey = skin(L"ThumbBtn_V_Gray.png");
    // The sample points below rely on these sizes: thumb and track together fit the 18 x 120
    // control.
    ASSERT_EQ(thumb->GetWidth(), 18u);
    ASSERT_EQ(track->GetHeight(), 120u);
    // The parent's pixels: one colour in a memory DC.
    CDC* pDC = m_host.GetDC();
    // SetSkin takes the parent's pixels from this DC, so the expected blends do not depend on what
    // the host has painted.
    CDC parent;
    parent.CreateCompatibleDC(pDC);
    CBitmap bmp;
    // Made from the window's DC: a new memory DC holds a monochrome bitmap, and a bitmap
    // compatible with it would be monochrome too.
    bmp.CreateCompatibleBitmap(pDC, 200, 200);
    HGDIOBJ old = parent.SelectObject(bmp.GetSafeHandle());
    parent.FillSolidRect(0, 0, 200, 200, kParentColour);
    m_host.ReleaseDC(pDC);
    const CRect rc(30, 40, 48, 160);
    CMySlider slider;
    ASSERT_EQ(slider.Create(CMySlider::TYPE_VERTICAL, rc, &m_host, 100), 1);
    ASSERT_TRUE(slider.SetSkin(track.get(), active.get(), thumb.get(), parent.GetSafeHdc(), rc));
    slider.SetThumbImages(pressed.get(), nullptr, grey.get());
    // Selects the bitmap out before it is destroyed, as GDI does not delete a bitmap that is
    // selected into a DC.
    parent.SelectObject(old);

    auto at = [&](int x, int y) {
        CPoint p(x, y);
        slider.ClientToScreen(&p);
        return ScreenPixel(p.x, p.y);
    };
    // Over the track (x 6..12): the active image below the thumb, the track
    // image above it; the thumb's edge (x 1) over the parent's colour.
    auto expectShown = [&](Gdiplus::Bitmap& face, bool activeBelow, const char* what) {
        SCOPED_TRACE(what);
        slider.RedrawWindow();
        PumpIdle();
        const int cy = slider.m_rcThumb.CenterPoint().y;
        EXPECT_TRUE(Near(at(1, cy), Blended(face, 1, 5, kParentColour))) << std::hex << at(1, cy);
        // At either end of the travel one of the two points falls outside the 120-pixel track and
        // is left out.
        if (cy - 15 > 0) {
            EXPECT_TRUE(Near(at(8, cy - 15), Blended(*track, 2, cy - 15, kParentColour))) << std::hex << at(8, cy - 15);
        }
        if (cy + 15 < 120) {
            EXPECT_TRUE(Near(at(8, cy + 15), Blended(activeBelow ? *active : *track, 2, cy + 15, kParentColour)))
                << std::hex << at(8, cy + 15);
        }
    };
    slider.SetRange(0, 100, 0);
    expectShown(*thumb, true, "minimum");
    slider.SetPos(50);
    expectShown(*thumb, true, "middle");
    slider.SetPos(100);
    expectShown(*thumb, true, "maximum");
    EXPECT_EQ(slider.m_rcThumb.CenterPoint().y, slider.m_rcTravel.top);

    // Held down by a real press: the pressed thumb.
    slider.SetPos(50);
    // A press on the thumb's centre grabs it.
    const CPoint centre = ThumbCentreOnScreen(slider);
    {
        InputScript press([=] {
            MouseMoveTo(centre.x, centre.y);
            MouseButton(MOUSEEVENTF_LEFTDOWN);
        });
        PumpUntil([&] { return press.Finished() && slider.m_bTracking; });
    }
    expectShown(*pressed, true, "pressed");
    {
        InputScript release([] { MouseButton(MOUSEEVENTF_LEFTUP); });
        PumpUntil([&] { return release.Finished() && !slider.m_bTracking; });
    }
    // The pointer must have left first, so that no hover remains when the inactive look is
    // checked.
    MouseMoveTo(5, 5);
    PumpUntil([&] { return slider.m_nHoverState == 0; });
    // Inactive: the disabled thumb and no active track.
    slider.SetActive(FALSE);
    expectShown(*grey, false, "inactive");
    slider.DestroyWindow();
}

TEST_F(SliderTest, KnobDotOnScreenAtItsThreeAngles) {
    Gdiplus::Bitmap dot((CString(TIVEOX_SKIN_DIR) + L"Common\\btnWheel_blue.png").GetString());
    // The 12-pixel dot leaves a border of 6 inside the 60-pixel knob, which gives the travel used
    // below.
    ASSERT_EQ(dot.GetWidth(), 12u);
    CDC* pDC = m_host.GetDC();
    CDC parent;
    parent.CreateCompatibleDC(pDC);
    CBitmap bmp;
    bmp.CreateCompatibleBitmap(pDC, 200, 200);
    HGDIOBJ old = parent.SelectObject(bmp.GetSafeHandle());
    parent.FillSolidRect(0, 0, 200, 200, kParentColour);
    m_host.ReleaseDC(pDC);
    const CRect rc(40, 20, 100, 80);
    CMySlider knob;
    ASSERT_EQ(knob.Create(CMySlider::TYPE_KNOB, rc, &m_host, 100), 1);
    ASSERT_TRUE(knob.SetSkin(nullptr, nullptr, &dot, parent.GetSafeHdc(), rc));
    parent.SelectObject(old);
    // Travel (6, 6)-(54, 54): centre (30, 30), radius 24.
    const COLORREF centreOfDot = Blended(dot, 6, 6, kParentColour);
    // If the dot looked like the background, the checks for its absence would prove nothing.
    ASSERT_FALSE(Near(centreOfDot, kParentColour));
    struct Case {
        float value;
        double degrees;
    };
    knob.SetRange(0, 100, 0);
    for (Case c : {Case{0, 225}, Case{50, 90}, Case{100, -45}}) {
        knob.SetPos(c.value);
        knob.RedrawWindow();
        PumpIdle();
        // Looks at all three places for each value: the dot must show at its own and be gone from
        // the other two, so an old dot left behind fails.
        for (Case other : {Case{0, 225}, Case{50, 90}, Case{100, -45}}) {
            const double a = other.degrees * 3.14159265358979 / 180;
            // For 225 degrees: 24 * cos is -16.97, so x is 30 - 17 = 13 and y is 30 + 17 = 47.
            CPoint p(30 + static_cast<int>(std::lround(24 * std::cos(a))),
                     30 - static_cast<int>(std::lround(24 * std::sin(a))));
            knob.ClientToScreen(&p);
            const COLORREF got = ScreenPixel(p.x, p.y);
            if (other.value == c.value) {
                EXPECT_TRUE(Near(got, centreOfDot, 12)) << c.degrees << " 0x" << std::hex << got;
            } else {
                EXPECT_TRUE(Near(got, kParentColour)) << c.degrees << " at " << other.degrees;
            }
        }
    }
    knob.DestroyWindow();
}

TEST_F(SliderTest, MasterVolumeOnlyBeforeVista) {
    m_skin.m_strSkinPath = TIVEOX_SKIN_DIR;
    m_skin.m_strBaseSkinPath = TIVEOX_SKIN_DIR;
    CDC* pDC = m_host.GetDC();
    {
        // The constructor sets m_bEnabled from the system version. The test then overrides it, so
        // both cases run on any system.
        CMasterVolumeCtrlSet later;
        EXPECT_EQ(later.m_bEnabled, !IsOSVistaOrLater());
        later.m_bEnabled = FALSE;
        // When disabled, Create makes nothing, and the calls that follow must cope with a slider
        // that has no window.
        EXPECT_FALSE(later.Create(20, 20, 120, 40, &m_host, pDC->GetSafeHdc(), 300));
        later.SetVolume(30);
        later.EnableWindow(FALSE);
        later.DrawLabels(pDC);
        EXPECT_EQ(later.m_slider.GetSafeHwnd(), nullptr);
        EXPECT_EQ(later.m_pTrack, nullptr);
    }
    // Before Vista: a horizontal slider 12 pixels below the top, skinned
    // from the mixer's balance images.
    CMasterVolumeCtrlSet earlier;
    // Must be set before Create, which decides by it whether to build the slider.
    earlier.m_bEnabled = TRUE;
    ASSERT_TRUE(earlier.Create(20, 20, 120, 40, &m_host, pDC->GetSafeHdc(), 300));
    m_host.ReleaseDC(pDC);
    CRect rc;
    earlier.m_slider.GetWindowRect(&rc);
    m_host.ScreenToClient(&rc);
    EXPECT_EQ(rc, CRect(20, 32, 120, 40));
    EXPECT_EQ(earlier.m_slider.m_nType, CMySlider::TYPE_HORIZONTAL);
    ASSERT_NE(earlier.m_pTrack, nullptr);
    ASSERT_NE(earlier.m_pThumb, nullptr);
    // No separate disabled image is used: the same thumb serves for both.
    EXPECT_EQ(earlier.m_slider.m_pThumbDisabled, earlier.m_pThumb.get());
    earlier.SetVolume(30);
    EXPECT_EQ(earlier.m_slider.m_fValue, 30.0f);
    earlier.EnableWindow(FALSE);
    EXPECT_FALSE(earlier.m_slider.IsWindowEnabled());

    // The balance marks in grey: "L" at the left end, "R" at the right end,
    // "I" in the middle four pixels lower.
    CDC* pScreen = m_host.GetDC();
    CDC mem;
    mem.CreateCompatibleDC(pScreen);
    CBitmap bmp;
    bmp.CreateCompatibleBitmap(pScreen, 200, 80);
    m_host.ReleaseDC(pScreen);
    HGDIOBJ old = mem.SelectObject(bmp.GetSafeHandle());
    // Black, so that the grey of the letters can be counted.
    mem.FillSolidRect(0, 0, 200, 80, RGB(0, 0, 0));
    earlier.DrawLabels(&mem);
    // Counts pixels within 40 of RGB(120, 120, 120) in a rectangle whose right and bottom edges
    // are left out. The tolerance takes in smoothed letter edges.
    auto greyIn = [&](int x0, int x1, int y0, int y1) {
        int n = 0;
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x)
                n += Near(mem.GetPixel(x, y), RGB(120, 120, 120), 40) && mem.GetPixel(x, y) != RGB(0, 0, 0);
        return n;
    };
    EXPECT_GT(greyIn(18, 28, 20, 34), 0) << "L";
    EXPECT_GT(greyIn(114, 124, 20, 34), 0) << "R";
    // The middle of 20 to 120 is 70, and the region starts four pixels lower than the other two.
    EXPECT_GT(greyIn(66, 76, 24, 40), 0) << "I";
    // The stretch between "L" and "I" must stay empty.
    EXPECT_EQ(greyIn(35, 60, 20, 40), 0);
    mem.SelectObject(old);
}

}  // namespace
