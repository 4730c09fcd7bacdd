// GDI wrappers and device contexts.
#include <afxwin.h>

#include <gtest/gtest.h>

namespace {

TEST(GdiWrappers, PointFontsHaveTheSamePixelHeightAtEveryResolution) {
    CFont font;
    CClientDC screen(nullptr);
    ASSERT_TRUE(font.CreatePointFont(90, L"Tahoma", &screen));
    LOGFONTW lf{};
    font.GetLogFont(&lf);
    // 9 points at the screen's pixels per inch.
    EXPECT_EQ(lf.lfHeight, -::MulDiv(90, screen.GetDeviceCaps(LOGPIXELSY), 720));
    EXPECT_STREQ(lf.lfFaceName, L"Tahoma");
}

TEST(GdiWrappers, MemoryDcDrawsIntoItsBitmapAndRestoresTheOldOne) {
    CClientDC screen(nullptr);
    CDC mem;
    ASSERT_TRUE(mem.CreateCompatibleDC(&screen));
    CBitmap bitmap;
    ASSERT_TRUE(bitmap.CreateCompatibleBitmap(&screen, 20, 10));
    CBitmap* pOld = mem.SelectObject(&bitmap);
    ASSERT_NE(pOld, nullptr);
    mem.FillSolidRect(0, 0, 20, 10, RGB(10, 20, 30));
    CBrush red(RGB(255, 0, 0));
    mem.FillRect(CRect(5, 0, 10, 10), &red);
    EXPECT_EQ(mem.GetPixel(1, 1), RGB(10, 20, 30));
    EXPECT_EQ(mem.GetPixel(6, 1), RGB(255, 0, 0));
    mem.SelectObject(pOld);
    EXPECT_EQ(mem.GetCurrentBitmap()->m_hObject, pOld->m_hObject);
    BITMAP bm{};
    bitmap.GetBitmap(&bm);
    EXPECT_EQ(bm.bmWidth, 20);
    AfxDeleteTempMaps();
    // The temporary wrapper is gone, the bitmap it named is not.
    EXPECT_NE(::GetObjectType(bitmap.m_hObject), 0u);
}

TEST(GdiWrappers, RegionsCombineAndHitTest) {
    CRgn a, b, both;
    ASSERT_TRUE(a.CreateRectRgn(0, 0, 10, 10));
    ASSERT_TRUE(b.CreateRoundRectRgn(20, 0, 31, 11, 6, 6));
    ASSERT_TRUE(both.CreateRectRgn(0, 0, 0, 0));
    EXPECT_EQ(both.CombineRgn(&a, &b, RGN_OR), COMPLEXREGION);
    EXPECT_TRUE(both.PtInRegion(5, 5));
    EXPECT_TRUE(both.PtInRegion(25, 5));
    EXPECT_FALSE(both.PtInRegion(15, 5));
    EXPECT_FALSE(both.PtInRegion(20, 0));  // the rounded corner
    CRect box;
    both.GetRgnBox(&box);
    EXPECT_EQ(box, CRect(0, 0, 30, 10));
}

TEST(GdiWrappers, RectArithmetic) {
    CRect rc(40, 54, 466, 251);
    EXPECT_EQ(rc.Width(), 426);
    EXPECT_EQ(rc.Height(), 197);
    rc.DeflateRect(2, 2);
    EXPECT_EQ(rc, CRect(42, 56, 464, 249));
    rc.OffsetRect(-42, -56);
    EXPECT_EQ(rc.TopLeft(), CPoint(0, 0));
    CRect r2(10, 10, 0, 0);
    r2.NormalizeRect();
    EXPECT_EQ(r2, CRect(0, 0, 10, 10));
    EXPECT_TRUE(r2.PtInRect(CPoint(9, 9)));
    EXPECT_FALSE(r2.PtInRect(CPoint(10, 10)));
}

TEST(Menus, PopupMenuItemsAndTheirStates) {
    CMenu menu;
    ASSERT_TRUE(menu.CreatePopupMenu());
    menu.AppendMenu(MF_STRING, 32887, L"Restore");
    menu.AppendMenu(MF_SEPARATOR);
    menu.AppendMenu(MF_STRING, 32888, L"Exit");
    EXPECT_EQ(menu.GetMenuItemCount(), 3);
    EXPECT_EQ(menu.GetMenuItemID(2), 32888u);
    menu.CheckMenuItem(32887, MF_CHECKED | MF_BYCOMMAND);
    EXPECT_TRUE(menu.GetMenuState(32887, MF_BYCOMMAND) & MF_CHECKED);
    CString text;
    menu.GetMenuString(2, text, MF_BYPOSITION);
    EXPECT_EQ(text, L"Exit");
    EXPECT_EQ(CMenu::FromHandlePermanent(menu.m_hMenu), &menu);
    HMENU h = menu.m_hMenu;
    EXPECT_TRUE(menu.DestroyMenu());
    EXPECT_EQ(CMenu::FromHandlePermanent(h), nullptr);
}

}  // namespace
