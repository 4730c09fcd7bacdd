// Tests of the windowless skin objects and the page base.
#include "SkinObjects.h"
#include "ui_test.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

using namespace uitest;

namespace {

// Tests an object that has no window and paints itself into a device context it is given.
// SetImages loads its faces and icon, Init places it and makes it visible, SetState picks the face
// and Draw paints it. Size and hit tests need no window; the drawing test paints over a topmost
// window of known colour and compares screen pixels with values worked out from the same image
// files. A further test checks the shared layout object.
const COLORREF kOwnerColour = RGB(30, 60, 20);

// The name is appended without a separator, so the skin directory must end in one.
CString SkinFile(LPCWSTR name) {
    return CString(TIVEOX_SKIN_DIR) + name;
}

TEST(BaseObj, RectangleIsTwoPixelsLargerThanTheImageAroundItsCentre) {
    struct Case {
        int width, height, cx, cy;
        RECT want;
    };
    // Left is the centre less half the size, rounded down, and right is left + width + 2. For
    // width 11 at 50: 50 - 5 = 45, then 45 + 11 + 2 = 58. An empty image still gives a 2 x 2
    // rectangle.
    const Case cases[] = {
        {10, 10, 50, 50, {45, 45, 57, 57}},
        {11, 7, 50, 50, {45, 47, 58, 56}},
        {27, 27, 0, 0, {-13, -13, 16, 16}},
        {0, 0, 5, 6, {5, 6, 7, 8}},
    };
    for (const Case& c : cases) {
        CBaseObj obj;
        // The size is set directly, so this test needs neither image files nor GDI+.
        obj.m_nWidth = c.width;
        obj.m_nHeight = c.height;
        obj.Init(7, c.cx, c.cy);
        RECT rc;
        obj.GetRect(&rc);
        EXPECT_EQ(CRect(rc), CRect(c.want)) << c.width << "x" << c.height << " at " << c.cx << "," << c.cy;
    }
}

TEST(BaseObj, ImagesLoadFromTheirPathsAndNullMeansNone) {
    // Declared before the object, so that the object's images are released while GDI+ is still
    // running.
    GdiplusSession gdiplus;
    CBaseObj obj;
    // The first face is required: the word for "none" or a file that does not exist makes the call
    // fail and leaves the face null.
    EXPECT_FALSE(obj.SetImages(L"NULL", L"", L"", L"", L"", 0, 0));
    EXPECT_FALSE(obj.SetImages(SkinFile(L"Common\\NoSuchFace.png"), L"", L"", L"", L"", 0, 0));
    EXPECT_EQ(obj.m_pImages[0], nullptr);

    obj.m_nCenterX = -1;  // not placed yet: the centre follows the image
    ASSERT_TRUE(obj.SetImages(SkinFile(L"Common\\Btn5_Normal.png"), L"null", L"NULL",
                              SkinFile(L"Common\\Btn5_Down.png"), L"Null", 0, 0));
    // "null" means none in whatever case it is written; the other faces and the icon may be
    // missing.
    EXPECT_EQ(obj.m_pImages[1], nullptr);
    EXPECT_EQ(obj.m_pImages[2], nullptr);
    EXPECT_NE(obj.m_pImages[3], nullptr);
    EXPECT_EQ(obj.m_pIcon, nullptr);
    POINT centre;
    obj.GetCenter(&centre);
    // The face is 27 pixels wide, so its centre is at 27 / 2 = 13 and the rectangle runs from 0 to
    // 27 + 2 = 29.
    EXPECT_EQ(centre.x, 13);
    EXPECT_EQ(centre.y, 13);
    RECT rc;
    obj.GetRect(&rc);
    EXPECT_EQ(CRect(rc), CRect(0, 0, 29, 29));

    EXPECT_FALSE(obj.HitTest({5, 5}));  // not visible before Init
    obj.Init(1, 100, 100);
    EXPECT_TRUE(obj.HitTest({100, 100}));
    // Placed at (100, 100) the rectangle starts at 100 - 13 = 87, so x 80 misses it.
    EXPECT_FALSE(obj.HitTest({80, 100}));
    obj.SetState(CBaseObj::STATE_DISABLED);
    EXPECT_FALSE(obj.HitTest({100, 100}));
}

TEST(Layout, OneInstanceWithThePageArea) {
    CLayout* layout = CLayout::GetInstance();
    // Compares addresses, so a second call must return the same object and not an equal one.
    EXPECT_EQ(layout, CLayout::GetInstance());
    EXPECT_EQ(CRect(layout->m_rcPage), CRect(27, 54, 466, 251));
}

TEST(BaseObj, EachStateIsDrawnFromItsImageAndDisabledGreysTheIcon) {
    GdiplusSession gdiplus;
    // Partly transparent pixels blend with what lies beneath, so the background must be a known
    // colour.
    CColourWnd owner(kOwnerColour);
    ASSERT_TRUE(owner.CreateEx(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, nullptr, L"scene", WS_POPUP | WS_VISIBLE, 300, 300,
                               100, 100, nullptr, nullptr));
    owner.UpdateWindow();
    CBaseObj obj;
    obj.Init(1, 40, 40);
    // No hover image: hovering shows the normal one.
    ASSERT_TRUE(obj.SetImages(SkinFile(L"Common\\Btn5_Normal.png"), L"null", SkinFile(L"Common\\Btn5_Over.png"),
                              SkinFile(L"Common\\Btn5_Down.png"), SkinFile(L"Common\\btnWheel_mute.png"), -1, -1));
    // Loaded separately from the object's own images, as the reference for the expected pixels.
    Gdiplus::Bitmap normal(SkinFile(L"Common\\Btn5_Normal.png").GetString());
    Gdiplus::Bitmap disabled(SkinFile(L"Common\\Btn5_Over.png").GetString());
    Gdiplus::Bitmap pressed(SkinFile(L"Common\\Btn5_Down.png").GetString());
    Gdiplus::Bitmap icon(SkinFile(L"Common\\btnWheel_mute.png").GetString());
    RECT rc;
    obj.GetRect(&rc);
    ASSERT_EQ(CRect(rc), CRect(27, 27, 56, 56));
    CPoint origin(rc.left, rc.top);
    owner.ClientToScreen(&origin);

    struct Step {
        int state;
        Gdiplus::Bitmap* face;
        bool greyIcon;
    };
    // The hover row expects the normal face; the icon turns grey in the disabled state alone.
    const Step steps[] = {{CBaseObj::STATE_NORMAL, &normal, false},
                          {CBaseObj::STATE_HOVER, &normal, false},
                          {CBaseObj::STATE_DISABLED, &disabled, true},
                          {CBaseObj::STATE_PRESSED, &pressed, false}};
    for (const Step& s : steps) {
        SCOPED_TRACE(s.state);
        obj.SetState(s.state);
        CDC* pDC = owner.GetDC();
        CRect client;
        owner.GetClientRect(&client);
        // Wipes the previous step's drawing; otherwise translucent pixels would blend with the old
        // face instead of the owner's colour.
        pDC->FillSolidRect(&client, kOwnerColour);
        obj.Draw(pDC);
        owner.ReleaseDC(pDC);
        // What the owner should now show: the face, stretched by two pixels,
        // away from the icon; and the icon's centre, centred in the
        // rectangle at (29 - 12) / 2 = 8.
        std::vector<std::pair<POINT, COLORREF>> wants;
        // Maps a point of the 29-pixel rectangle back to the 27-pixel image: 5 * 27 / 29 = 4 and
        // 21 * 27 / 29 = 19. All three points lie outside the icon, which covers 8 to 20.
        for (POINT p : {POINT{5, 21}, POINT{22, 6}, POINT{14, 4}})
            wants.push_back({p, Blended(*s.face, p.x * 27 / 29, p.y * 27 / 29, kOwnerColour)});
        Gdiplus::Color c;
        icon.GetPixel(6, 6, &c);
        // The usual luminance weights; adding 0.5 rounds to the nearest value instead of cutting
        // off.
        const BYTE grey = static_cast<BYTE>(0.299 * c.GetR() + 0.587 * c.GetG() + 0.114 * c.GetB() + 0.5);
        wants.push_back({POINT{14, 14}, s.greyIcon ? RGB(grey, grey, grey) : RGB(c.GetR(), c.GetG(), c.GetB())});
        // The tolerance of 8 allows for colours mixed by the stretch.
        auto shown = [&](const std::pair<POINT, COLORREF>& w) {
            return Near(ScreenPixel(origin.x + w.first.x, origin.y + w.first.y), w.second, 8);
        };
        // The window's surface reaches the screen as messages are handled.
        PumpUntil([&] { return std::all_of(wants.begin(), wants.end(), shown); });
        for (const auto& w : wants)
            EXPECT_TRUE(shown(w)) << w.first.x << "," << w.first.y << " got 0x" << std::hex
                                  << ScreenPixel(origin.x + w.first.x, origin.y + w.first.y) << " want 0x" << w.second;
    }
    owner.DestroyWindow();
    AfxDeleteTempMaps();
}

}  // namespace
