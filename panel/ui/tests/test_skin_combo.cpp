// Tests of the skinned combo box and its drop list under real input: the
// face, the arrow's images, dropping, choosing, closing and renaming.
#include "SkinButton.h"
#include "SkinComboBox.h"
#include "SkinDialog.h"
#include "list_test.h"

#include <gtest/gtest.h>

using namespace uitest;

namespace {

const UINT kComboId = 88;
const COLORREF kListFrame = RGB(16, 16, 96);
const COLORREF kListHighlight = RGB(255, 128, 0);
const COLORREF kArrowNormal = RGB(255, 255, 0), kArrowClick = RGB(0, 255, 255), kArrowHover = RGB(255, 0, 255);

// The face: a red left cap, a green middle and a blue arrow end of 33
// pixels.
void SaveFace(const std::wstring& path) {
    Gdiplus::Bitmap bmp(80, 24, PixelFormat32bppARGB);
    Gdiplus::Graphics g(&bmp);
    g.Clear(Gdiplus::Color(0xFF00FF00));
    Gdiplus::SolidBrush red{Gdiplus::Color(0xFFFF0000)}, blue{Gdiplus::Color(0xFF0000FF)};
    g.FillRectangle(&red, 0, 0, 15, 24);
    g.FillRectangle(&blue, 47, 0, 33, 24);
    const CLSID png = {0x557cf406, 0x1a04, 0x11d3, {0x9a, 0x73, 0x00, 0x00, 0xf8, 0x1e, 0xf3, 0x2e}};
    bmp.Save(path.c_str(), &png, nullptr);
}

class ComboTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = TempFolder(L"skincombo");
        SaveFace(m_dir + L"face.png");
        SavePng(m_dir + L"n.png", 12, 12, 0xFFFFFF00);
        SavePng(m_dir + L"c.png", 12, 12, 0xFF00FFFF);
        SavePng(m_dir + L"h.png", 12, 12, 0xFFFF00FF);
        SavePng(m_dir + L"d.png", 12, 12, 0xFF808080);
        SavePng(m_dir + L"frame.png", 100, 100, 0xFF101060);
        SavePng(m_dir + L"highlight.png", 50, 20, 0xFFFF8000);
        SavePng(m_dir + L"track.png", 8, 60, 0xFF808080);
        SavePng(m_dir + L"thumb.png", 8, 10, 0xFFFFFFFF);
        ::SetCursorPos(5, 5);
        MouseMoveTo(5, 5);
        m_host.record = {WM_DROPLIST_SELECT, WM_DROPLIST_CLOSED};
        ASSERT_TRUE(m_host.CreateEx(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, nullptr, L"host",
                                    WS_POPUP | WS_VISIBLE | WS_CLIPCHILDREN, 300, 200, 320, 260, nullptr, nullptr));
        m_host.SetForegroundWindow();
        m_font.Attach(::GetStockObject(DEFAULT_GUI_FONT));
        auto path = [&](const wchar_t* name) { return CString((m_dir + name).c_str()); };
        m_combo.SetFillColor(RGB(0, 0, 0));
        m_combo.SetFaceImage(path(L"face.png"));
        m_combo.SetArrowImages(path(L"n.png"), path(L"c.png"), path(L"h.png"), path(L"d.png"));
        m_combo.SetTextColors(RGB(255, 255, 255), RGB(128, 128, 128));
        m_combo.SetTextMargins(4, 2, 22, 2);
        m_combo.SetTextFont(&m_font);
        m_combo.SetEditFont(&m_font);
        m_combo.SetListMargins(2, 2, 2, 2);
        m_combo.SetItemHeight(20);
        m_combo.SetListTextColors(RGB(255, 255, 255), RGB(0, 0, 0));
        m_combo.SetListImages(path(L"frame.png"), L"", path(L"highlight.png"));
        m_combo.SetFrameBottomHeight(2);
        m_combo.SetScrollBarImages(path(L"track.png"), path(L"thumb.png"), L"", L"");
        m_combo.SetButtonRect(CRect(182, 4, 198, 20));
        ASSERT_TRUE(m_combo.Create(nullptr, L"", WS_CHILD | WS_VISIBLE, CRect(20, 20, 220, 44), &m_host, kComboId));
        for (const wchar_t* row : {L"  Padded  ", L"Second", L"Third", L"Fourth", L"Fifth"})
            m_combo.AddString(row);
        m_combo.AddItem(501, L"Save as");
        m_combo.AddItem(502, L"Edit");
        Redraw();
    }
    void TearDown() override {
        m_combo.DestroyWindow();
        m_host.DestroyWindow();
        m_font.Detach();
        AfxDeleteTempMaps();
    }
    // The combo alone, then long enough for the screen to show it.
    void Repaint() {
        m_combo.RedrawWindow();
        PumpIdle();
    }
    void Redraw() {
        m_host.RedrawWindow(nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW | RDW_ALLCHILDREN);
        Pump();
    }
    COLORREF Pixel(CWnd* w, int x, int y) {
        CPoint p(x, y);
        w->ClientToScreen(&p);
        return ScreenPixel(p.x, p.y);
    }
    void Send(std::function<void()> steps) {
        InputScript s(std::move(steps));
        PumpUntil([&] { return s.Finished(); });
        PumpIdle();
    }
    void ClickOn(CWnd* w, int x, int y) {
        CPoint p(x, y);
        w->ClientToScreen(&p);
        Send([=] { uitest::ClickAt(p.x, p.y); });
    }
    bool ListOpen() { return m_combo.m_pList->IsWindowVisible() != FALSE; }
    // Each press lands elsewhere on the face, so that two are never taken
    // for a double click.
    void Open() {
        m_nOpenX = m_nOpenX > 150 ? 40 : m_nOpenX + 15;
        ClickOn(&m_combo, m_nOpenX, 12);
        ASSERT_TRUE(PumpUntil([&] { return ListOpen(); }));
        m_host.notes.clear();
    }
    Note Command(UINT code, LPARAM lParam = 0) { return {WM_COMMAND, MAKEWPARAM(kComboId, code), lParam}; }

    GdiplusSession m_gdiplus;
    std::wstring m_dir;
    CRecordingHost m_host;
    CFont m_font;
    CxSkinComboBox m_combo;
    int m_nOpenX = 40;
};

TEST_F(ComboTest, DropsChoosesAndCloses) {
    EXPECT_EQ(m_combo.GetCount(), 5);
    EXPECT_EQ(m_combo.m_pList->GetCount(), 8) << "two commands, a separator and five rows";
    EXPECT_EQ(m_combo.m_nDropHeight, 100) << "taken from the frame image";

    // A click on the face drops the list under it, as high as the frame.
    Open();
    CRect face, list;
    m_combo.GetWindowRect(&face);
    m_combo.m_pList->GetWindowRect(&list);
    EXPECT_EQ(list, CRect(face.left, face.bottom, face.right, face.bottom + 100));
    CxSkinDropList* pList = m_combo.m_pList.get();
    EXPECT_EQ(pList->m_nHot, -1);
    EXPECT_EQ(pList->m_nHotCommand, -1);
    EXPECT_EQ(Pixel(pList, 1, 50), kListFrame);
    EXPECT_EQ(Pixel(pList, 20, 2 + 2 * 20 + 10), RGB(192, 192, 192)) << "the separator line";
    EXPECT_EQ(Pixel(&m_combo, 190, 12), kArrowClick) << "the open list's arrow shows the pressed image";

    // Hovering an ordinary row highlights it; clicking it chooses the row
    // and the face shows its text trimmed.
    CPoint row0(40, 2 + 3 * 20 + 10);
    pList->ClientToScreen(&row0);
    Send([=] { MouseMoveTo(row0.x, row0.y); });
    EXPECT_EQ(pList->m_nHot, 0);
    EXPECT_EQ(ScreenPixel(row0.x, row0.y - 6), kListHighlight);
    Send([] {
        MouseButton(MOUSEEVENTF_LEFTDOWN);
        MouseButton(MOUSEEVENTF_LEFTUP);
    });
    EXPECT_FALSE(ListOpen());
    EXPECT_EQ(m_host.notes, (std::vector<Note>{Command(CBN_SELCHANGE)}));
    CString text;
    m_combo.GetWindowText(text);
    EXPECT_STREQ(text.GetString(), L"Padded");
    m_combo.GetLBText(0, &text);
    EXPECT_STREQ(text.GetString(), L"  Padded  ");
    EXPECT_EQ(m_combo.m_nArrowState, CxSkinComboBox::ARROW_IDLE);

    // A command row sends its value and leaves text and selection alone.
    Open();
    ClickOn(pList, 40, 2 + 20 + 10);
    EXPECT_EQ(m_host.notes, (std::vector<Note>{Command(CBN_DBLCLK, 502)}));
    m_combo.GetWindowText(text);
    EXPECT_STREQ(text.GetString(), L"Padded");
    EXPECT_EQ(m_combo.GetCurSel(), 0);

    // Escape closes with nothing but the closing message to the combo.
    Open();
    Send([] { Tap(VK_ESCAPE); });
    EXPECT_FALSE(ListOpen());
    EXPECT_TRUE(m_host.notes.empty());
    EXPECT_EQ(Pixel(&m_combo, 190, 12), kArrowNormal);

    // Keys: the commands first, then the rows; Enter chooses.
    Open();
    Send([] { Tap(VK_DOWN); });
    EXPECT_EQ(pList->m_nHotCommand, 0);
    pList->UpdateWindow();
    PumpIdle();
    EXPECT_EQ(Pixel(pList, 20, 2 + 4), kListHighlight) << "the hot command row";
    EXPECT_EQ(Pixel(pList, 20, 2 + 20 + 4), kListFrame) << "the other command row";
    Send([] {
        Tap(VK_DOWN);
        Tap(VK_DOWN);
        Tap(VK_DOWN);
    });
    EXPECT_EQ(pList->m_nHot, 1);
    EXPECT_EQ(pList->m_nHotCommand, -1);
    Send([] { Tap(VK_RETURN); });
    EXPECT_EQ(m_host.notes, (std::vector<Note>{Command(CBN_SELCHANGE)}));
    m_combo.GetWindowText(text);
    EXPECT_STREQ(text.GetString(), L"Second");

    // Losing the focus closes the list.
    Open();
    ClickOn(&m_host, 150, 200);
    EXPECT_FALSE(ListOpen());

    // A press on the face of the open list closes it and leaves it closed.
    Open();
    ClickOn(&m_combo, 100, 8);
    PumpIdle();
    EXPECT_FALSE(ListOpen());
    EXPECT_EQ(m_combo.m_nArrowState, CxSkinComboBox::ARROW_IDLE);
}

TEST_F(ComboTest, FaceArrowTextAndRenaming) {
    m_combo.SetCurSel(1);
    Redraw();
    // The caps keep their size, the arrow end of the image is not stretched.
    EXPECT_EQ(Pixel(&m_combo, 5, 2), RGB(255, 0, 0));
    EXPECT_EQ(Pixel(&m_combo, 100, 2), RGB(0, 255, 0));
    EXPECT_EQ(Pixel(&m_combo, 172, 2), RGB(0, 0, 255));
    EXPECT_EQ(Pixel(&m_combo, 190, 12), kArrowNormal);

    // The arrow under the pointer shows its hover image.
    CPoint arrow(190, 12);
    m_combo.ClientToScreen(&arrow);
    Send([=] { MouseMoveTo(arrow.x, arrow.y); });
    EXPECT_TRUE(PumpUntil([&] { return ScreenPixel(arrow.x, arrow.y) == kArrowHover; }))
        << std::hex << ScreenPixel(arrow.x, arrow.y);
    Send([] { MouseMoveTo(5, 5); });

    // A text that fits has no tip; a cut one is shown whole in the tip.
    EXPECT_TRUE(m_combo.m_strTip.IsEmpty());
    const CString longText = L"A name far too long for the face of this box";
    m_combo.SetWindowText(longText);
    Repaint();
    EXPECT_STREQ(m_combo.m_strTip.GetString(), longText.GetString());

    // The modified mark: a "*" after the text.
    m_combo.SetCurSel(1);
    CDC* pDC = m_combo.GetDC();
    CFont* pOld = pDC->SelectObject(&m_font);
    const int textRight = m_combo.m_rcText.left + pDC->GetTextExtent(CString(L"Second")).cx;
    pDC->SelectObject(pOld);
    m_combo.ReleaseDC(pDC);
    auto whiteIn = [&](int x0, int x1) {
        int n = 0;
        for (int x = x0; x < x1; ++x)
            for (int y = 4; y < 20; ++y)
                n += Pixel(&m_combo, x, y) == RGB(255, 255, 255);
        return n;
    };
    Repaint();
    EXPECT_EQ(whiteIn(textRight + 2, textRight + 12), 0);
    m_combo.SetModified(TRUE);
    Repaint();
    EXPECT_GT(whiteIn(textRight + 2, textRight + 12), 0);

    // Renaming: a name no other entry has is taken; another entry's name
    // (in any case) is refused.
    m_combo.ShowEditBox(TRUE);
    Send([] {
        for (WORD k : {'N', 'E', 'W'})
            Tap(k);
    });
    m_host.SetFocus();
    Pump();
    CString text;
    m_combo.GetLBText(1, &text);
    EXPECT_STREQ(text.GetString(), L"new");
    EXPECT_EQ(m_host.notes.back(), Command(CBN_EDITCHANGE));
    m_combo.ShowEditBox(TRUE);
    m_combo.m_edit.SetWindowText(L"THIRD");
    m_host.SetFocus();
    Pump();
    EXPECT_EQ(m_host.notes.back(), Command(CxSkinComboBox::CBN_EDITREFUSED));
    m_combo.GetLBText(1, &text);
    EXPECT_STREQ(text.GetString(), L"new");

    // Deleting the selected entry empties the face; a disabled face fades.
    m_combo.DeleteString(1);
    m_combo.GetWindowText(text);
    EXPECT_TRUE(text.IsEmpty());
    m_combo.EnableWindow(FALSE);
    Repaint();
    EXPECT_TRUE(Near(Pixel(&m_combo, 100, 2), RGB(0, 128, 0))) << std::hex << Pixel(&m_combo, 100, 2);
    EXPECT_TRUE(Near(Pixel(&m_combo, 5, 2), RGB(128, 0, 0))) << std::hex << Pixel(&m_combo, 5, 2);
    EXPECT_TRUE(Near(Pixel(&m_combo, 172, 2), RGB(0, 0, 128)));
}

class CFactoryDialog : public CSkinDialog {
public:
    explicit CFactoryDialog(CSkinContext& skin) : CSkinDialog(100, nullptr), m_skin(skin) {}
    BOOL OnInitDialog() override {
        SetSkinContext(this, m_skin);
        CSkinDialog::OnInitDialog();
        LoadSkin(CString(TIVEOX_SKIN_DIR) + L"Common\\Dialog.png", L"");
        return TRUE;
    }
    CSkinContext& m_skin;
};

TEST(ComboFactory, DialogsBuildTheirCombosAndListsFromTheSkin) {
    GdiplusSession gdiplus;
    CTestSkinContext skin;
    skin.m_strSkinPath = TIVEOX_SKIN_DIR;
    skin.m_strBaseSkinPath = TIVEOX_SKIN_DIR;
    CFactoryDialog dlg(skin);
    ASSERT_TRUE(dlg.Create(100));
    ::SetWindowPos(dlg, HWND_TOPMOST, 100, 100, 0, 0, SWP_NOSIZE | SWP_SHOWWINDOW);
    std::unique_ptr<CxSkinComboBox> combo(dlg.CreateSkinComboBox(50, CRect(20, 20, 170, 44)));
    std::unique_ptr<CxSkinListBox> list(dlg.CreateSkinListBox(51, CRect(20, 60, 170, 140)));
    ASSERT_TRUE(combo->GetSafeHwnd());
    ASSERT_TRUE(list->GetSafeHwnd());
    EXPECT_EQ(combo->GetDlgCtrlID(), 50);
    EXPECT_EQ(combo->m_rcArrow, CRect(132, 2, 148, 22));
    EXPECT_EQ(combo->m_nDropHeight, 160);
    EXPECT_EQ(combo->m_pTextFont, &dlg.m_fontNormal);
    EXPECT_EQ(combo->m_pEditFont, &dlg.m_fontItalic);
    for (CxSkinListBox* l : {static_cast<CxSkinListBox*>(combo->m_pList.get()), list.get()}) {
        EXPECT_NE(l->m_pFrame, nullptr);
        EXPECT_NE(l->m_pHighlightImage, nullptr);
        EXPECT_NE(l->m_pScrollImages[0], nullptr);
        EXPECT_NE(l->m_pScrollImages[1], nullptr);
        EXPECT_EQ(l->m_nItemHeight, 20);
        EXPECT_EQ(l->m_pFont, &dlg.m_fontNormal);
    }
    EXPECT_EQ(list->GetStyle() & WS_TABSTOP, static_cast<DWORD>(WS_TABSTOP));

    // The face is the skin's combo image over the black fill.
    combo->RedrawWindow();
    PumpIdle();
    Gdiplus::Bitmap face(CString(TIVEOX_SKIN_DIR) + L"Tiveo\\ComboBox\\Drop-down-menu.png");
    for (int x : {3, 10}) {
        CPoint p(x, 12);
        combo->ClientToScreen(&p);
        EXPECT_TRUE(Near(ScreenPixel(p.x, p.y), Blended(face, x, 12, RGB(0, 0, 0)))) << x;
    }
    combo->DestroyWindow();
    list->DestroyWindow();
    dlg.DestroyWindow();
    AfxDeleteTempMaps();
}

}  // namespace
