// Tests of the skinned list box: row rules, and under real input its
// frame, highlight, scroll bar, keys, wheel and caret.
#include "MySlider.h"
#include "SkinListBox.h"
#include "list_test.h"

#include <gtest/gtest.h>

using namespace uitest;

namespace {

// Tests a list box that draws rows, frame and scroll bar from images. One test calls the row
// methods on a list without a window; the others create the list in a topmost host window and
// drive it with real mouse and keyboard input. The fixture writes one-colour images, so the colour
// of a screen pixel tells which image was drawn there. Make sets margins, colours and images
// before it creates the window and adds rows afterwards. The tests then compare the list's state,
// the notifications the host recorded and the pixels on screen.
const UINT kListId = 77;
// These must match the images SetUp saves, as most pixel checks compare exactly: 0xFF2040A0 is
// RGB(32, 64, 160), 0xFFFF8000 is RGB(255, 128, 0).
const COLORREF kFrame = RGB(32, 64, 160);
const COLORREF kHighlight = RGB(255, 128, 0);
const COLORREF kTrack = RGB(128, 128, 128);

class ListTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = TempFolder(L"skinlist");
        SavePng(m_dir + L"frame.png", 60, 60, 0xFF2040A0);
        SavePng(m_dir + L"highlight.png", 50, 20, 0xFFFF8000);
        SavePng(m_dir + L"track.png", 8, 60, 0xFF808080);
        SavePng(m_dir + L"thumb.png", 8, 10, 0xFFFFFFFF);
        ::SetCursorPos(5, 5);
        // Parks the pointer away from the host, which starts at (300, 200), so that no test begins
        // with the list hovered.
        MouseMoveTo(5, 5);
        ASSERT_TRUE(m_host.CreateEx(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, nullptr, L"host",
                                    WS_POPUP | WS_VISIBLE | WS_CLIPCHILDREN, 300, 200, 300, 200, nullptr, nullptr));
        m_host.SetForegroundWindow();
        Pump();
    }
    // The child goes before its parent. AfxDeleteTempMaps frees MFC's temporary wrapper objects,
    // which MFC's own message loop would free when idle.
    void TearDown() override {
        m_list.DestroyWindow();
        m_host.DestroyWindow();
        AfxDeleteTempMaps();
    }
    void Make(bool scrollImages, int rows, const wchar_t* text2 = nullptr) {
        m_list.SetMargins(2, 2, 2, 2);
        m_list.SetTextColors(RGB(255, 255, 255), RGB(0, 0, 0));
        m_list.SetListImages((m_dir + L"frame.png").c_str(), L"", (m_dir + L"highlight.png").c_str());
        m_list.SetFrameBottomHeight(2);
        if (scrollImages)
            m_list.SetScrollBarImages((m_dir + L"track.png").c_str(), (m_dir + L"thumb.png").c_str(), L"", L"");
        if (text2)
            m_list.m_nRightReserve = 100;
        // The list is 140 x 104; less margins of 2 that leaves 100 pixels of height, exactly five
        // rows of 20.
        ASSERT_TRUE(
            m_list.Create(nullptr, L"", WS_CHILD | WS_VISIBLE | WS_TABSTOP, CRect(10, 10, 150, 114), &m_host, kListId));
        // The number keeps the texts distinct, since AddString refuses a text that is already in
        // the list.
        for (int i = 0; i < rows; ++i) {
            CString text;
            text.Format(L"Row %d", i);
            m_list.AddString(text, text2);
        }
        Redraw();
    }
    // RDW_UPDATENOW paints host and list before the call returns; pumping afterwards lets the
    // result reach the screen before pixels are read.
    void Redraw() {
        m_host.RedrawWindow(nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW | RDW_ALLCHILDREN);
        Pump();
    }
    COLORREF ListPixel(int x, int y) {
        CPoint p(x, y);
        m_list.ClientToScreen(&p);
        return ScreenPixel(p.x, p.y);
    }
    // The list belongs to this thread, so it handles input only while the thread pumps. PumpIdle
    // then works off what is still queued after the last step.
    void Send(std::function<void()> steps) {
        InputScript s(std::move(steps));
        PumpUntil([&] { return s.Finished(); });
        PumpIdle();
    }
    // The inner call needs its namespace, because this method hides the helper of the same name.
    void ClickAt(int x, int y) {
        CPoint p(x, y);
        m_list.ClientToScreen(&p);
        Send([=] { uitest::ClickAt(p.x, p.y); });
    }
    // Builds the expected record of a WM_COMMAND: control id in the low word, notification code in
    // the high word, list handle in lParam.
    Note Command(UINT code) { return {WM_COMMAND, MAKEWPARAM(kListId, code), reinterpret_cast<LPARAM>(m_list.m_hWnd)}; }

    // Declared first, so it is constructed before the list and destroyed after it; GDI+ images
    // must be released before GDI+ shuts down.
    GdiplusSession m_gdiplus;
    std::wstring m_dir;
    CRecordingHost m_host;
    CxSkinListBox m_list;
};

TEST_F(ListTest, RowRules) {
    CxSkinListBox list;
    list.SetItemHeight(20);
    // The unequal margins show which ones count towards the height: 3 + 5 = 8, where 2 + 2 would
    // give 4.
    list.SetMargins(2, 3, 2, 5);
    EXPECT_EQ(list.GetTotalHeight(), 3 * 20 + 8) << "an empty list counts three rows";
    EXPECT_EQ(list.AddString(L"Alpha"), 0);
    EXPECT_EQ(list.AddString(L"ALPHA"), -1);
    EXPECT_EQ(list.AddString(L"Beta"), 1);
    EXPECT_EQ(list.AddString(L"Gamma"), 2);
    EXPECT_EQ(list.GetTotalHeight(), 3 * 20 + 8);
    // "Delta" is in no row and index 5 is past the end, so both give -1; "beta" matches "Beta"
    // without regard to case and gives the row's index, 0.
    struct Case {
        int index;
        const wchar_t* text;
        int result;
    };
    // A row may only take a text that some row already has.
    for (Case c : {Case{0, L"Delta", -1}, Case{5, L"Beta", -1}, Case{0, L"beta", 0}})
        EXPECT_EQ(list.SetItemText(c.index, c.text), c.result) << c.text;
    // Three rows have the indexes 0 to 2, so 3 is refused.
    EXPECT_EQ(list.SetCurSel(3), -1);
    EXPECT_EQ(list.SetCurSel(2), 2);
    // Deleting above the selection moves it up; deleting it clears it.
    EXPECT_EQ(list.DeleteString(0), 2);
    // DeleteString returned 2, the number of rows left. The selected row was 2 and is now 1.
    EXPECT_EQ(list.GetCurSel(), 1);
    EXPECT_EQ(list.DeleteString(1), 1);
    EXPECT_EQ(list.GetCurSel(), -1);
    EXPECT_EQ(list.DeleteString(4), -1);
    // Reading past the end gives -1 for data and 0 for flags, the same flags that mark a row as
    // disabled.
    EXPECT_EQ(list.GetItemData(7), -1);
    EXPECT_EQ(list.GetItemFlags(7), 0);
}

TEST_F(ListTest, FrameHighlightScrollBarKeysAndWheel) {
    Make(true, 10);
    ASSERT_NE(m_list.m_pScrollBar, nullptr);
    EXPECT_TRUE(m_list.m_pScrollBar->IsWindowVisible());
    // The right edge is 140 less the margin of 2 and the 8-pixel bar, so 130; the bottom is 104 -
    // 2 = 102.
    EXPECT_EQ(m_list.m_rcRows, CRect(2, 2, 130, 102));

    // A click selects: LBN_SELCHANGE, then the click code; a disabled row
    // takes no click.
    m_list.SetItemFlags(2, 0);
    // Top margin, one whole row and half a row: the middle of row 1.
    ClickAt(30, 2 + 20 + 10);
    EXPECT_EQ(m_list.GetCurSel(), 1);
    EXPECT_EQ(m_host.notes, (std::vector<Note>{Command(LBN_SELCHANGE), Command(CxSkinListBox::LBN_CLICKED)}));
    // Cleared so that the next check sees just what the disabled row causes.
    m_host.notes.clear();
    ClickAt(30, 2 + 40 + 10);
    EXPECT_EQ(m_list.GetCurSel(), 1);
    EXPECT_TRUE(m_host.notes.empty());
    EXPECT_EQ(::GetFocus(), m_list.m_hWnd);

    // Arrows skip the disabled row; from the fifth row the sixth ends on
    // the bottom edge.
    Send([] { Tap(VK_DOWN); });
    EXPECT_EQ(m_list.GetCurSel(), 3);
    Send([] {
        Tap(VK_DOWN);
        Tap(VK_DOWN);
    });
    EXPECT_EQ(m_list.GetCurSel(), 5);
    // Row 5 ends at 6 * 20 = 120 in a view of 100, so the list scrolls by 20.
    EXPECT_EQ(m_list.m_nScrollOffset, 20);
    // The bar's value runs from 100 at the top down to 0. Ten rows are 200 pixels, of which 100
    // can scroll: 100 - 100 * 20 / 100 = 80.
    EXPECT_EQ(m_list.m_pScrollBar->m_fValue, 80.0f);
    // One LBN_SELCHANGE for each key press; keys send no click code.
    EXPECT_EQ(m_host.notes, (std::vector<Note>(3, Command(LBN_SELCHANGE))));

    Redraw();
    EXPECT_EQ(ListPixel(1, 50), kFrame);
    // Top margin less the scroll offset, five rows and half a row: y 92, the middle of row 5.
    EXPECT_EQ(ListPixel(20, 2 - 20 + 5 * 20 + 10), kHighlight);
    EXPECT_EQ(ListPixel(134, 80), kTrack);
    EXPECT_EQ(ListPixel(134, 23), RGB(255, 255, 255)) << "the thumb sits a fifth down";

    // The wheel scrolls by exactly one row, within the range.
    CPoint over(60, 50);
    m_list.ClientToScreen(&over);
    // The pointer is moved over the list before the wheel turns. The cast keeps the bits of a
    // negative delta in the unsigned mouseData field.
    auto wheel = [&](int delta) {
        Send([=] {
            MouseMoveTo(over.x, over.y);
            INPUT w{};
            w.type = INPUT_MOUSE;
            w.mi.mouseData = static_cast<DWORD>(delta);
            w.mi.dwFlags = MOUSEEVENTF_WHEEL;
            ::SendInput(1, &w, sizeof w);
        });
    };
    wheel(-WHEEL_DELTA);
    EXPECT_EQ(m_list.m_nScrollOffset, 40);
    // Three turns from 40 give 20, 0 and again 0: the third must stop at the top.
    wheel(WHEEL_DELTA);
    wheel(WHEEL_DELTA);
    wheel(WHEEL_DELTA);
    EXPECT_EQ(m_list.m_nScrollOffset, 0);
    EXPECT_EQ(m_list.m_pScrollBar->m_fValue, 100.0f);
}

TEST_F(ListTest, WithoutScrollBarImagesTheRowsAreStillDrawn) {
    Make(false, 10);
    EXPECT_EQ(m_list.m_pScrollBar, nullptr);
    m_list.SetCurSel(0);
    Redraw();
    EXPECT_EQ(ListPixel(20, 12), kHighlight);
    // With a bar, x 132 would lie on it, as the rows would end at 130.
    EXPECT_EQ(ListPixel(132, 12), kHighlight) << "no room is kept for a bar";
    // Ten rows are taller than the view, so without clipping a sixth row would cover y 103.
    EXPECT_EQ(ListPixel(20, 103), kFrame) << "rows end at the margin";
}

TEST_F(ListTest, CaretBlinksInTheSecondText) {
    m_list.m_strEmptyText = L"nothing";
    Make(true, 2, L"Ctrl+Alt+A");
    CSkinListItem* row = m_list.GetItem(0);
    // The click below is placed relative to this box, so the box must have been laid out first.
    ASSERT_GT(row->rcBox.Width(), 10);
    ClickAt(row->rcBox.right - 2, row->y + 10);
    EXPECT_EQ(row->nHitPart, CSkinListItem::PART_END);
    EXPECT_TRUE(m_list.GetBlink());
    const int midY = (row->rcBox.top + row->rcBox.bottom) / 2;
    const COLORREF caret = RGB(40, 40, 40);
    auto at = [&](int x) { return ListPixel(x, midY); };
    const int endX = row->rcBox.right - 4;
    // Seen, gone and seen again: one full blink, which a caret drawn once would not pass.
    EXPECT_TRUE(PumpUntil([&] { return at(endX) == caret; }));
    EXPECT_TRUE(PumpUntil([&] { return at(endX) != caret; }));
    EXPECT_TRUE(PumpUntil([&] { return at(endX) == caret; }));

    // Left: to the part after the last "+".
    Send([] { Tap(VK_LEFT); });
    // The click put the caret at the end, so one step left reaches the "A" of "Ctrl+Alt+A".
    EXPECT_EQ(m_list.m_nBlinkPart, CSkinListItem::PART_LAST);
    EXPECT_TRUE(PumpUntil([&] { return at(row->nPart1X) == caret; }));
    EXPECT_NE(at(endX), caret);
}

}  // namespace
