// Tests of the fading hot-key popup list under real input: its size and
// bands, choosing, fading, and the hot keys of other functions.
#include "MySlider.h"
#include "PopupListDlg.h"
#include "SkinListBox.h"
#include "TiveoHotKey.h"
#include "ui_test.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

using namespace uitest;

namespace {

// The popup's window once it shows in front, where keys reach it (from the
// input thread).
HWND WaitForPopup(DWORD thread) {
    HWND popup = nullptr;
    WaitUntil([&] {
        GUITHREADINFO info{};
        info.cbSize = sizeof info;
        if (::GetGUIThreadInfo(thread, &info) && info.hwndActive && ::IsWindowVisible(info.hwndActive) &&
            (::GetWindowLongPtrW(info.hwndActive, GWL_EXSTYLE) & WS_EX_LAYERED) &&
            ::GetForegroundWindow() == info.hwndActive)
            popup = info.hwndActive;
        return popup != nullptr;
    });
    return popup;
}

BYTE AlphaOf(HWND h) {
    BYTE alpha = 0;
    DWORD flags = 0;
    ::GetLayeredWindowAttributes(h, nullptr, &alpha, &flags);
    return alpha;
}

// Ends a popup that outlived its test (a failure, not a hang).
void EndIfOpen(HWND h) {
    if (h && ::IsWindow(h))
        ::PostMessageW(h, WM_COMMAND, IDABORT, 0);
}

class CTestPopup : public CPopupListDlg {
public:
    explicit CTestPopup(CSkinContext& skin) : CPopupListDlg(nullptr), m_skin(skin) {}
    BOOL OnInitDialog() override {
        // The popup has no owner: the test gives it its context.
        SetSkinContext(this, m_skin);
        CPopupListDlg::OnInitDialog();
        GetWindowRect(&window);
        m_pList->GetWindowRect(&list);
        ScreenToClient(&list);
        openWhileRunning = m_skin.GetOpenDialogCount();
        scrollBar = m_pList->m_pScrollBar && (m_pList->m_pScrollBar->GetStyle() & WS_VISIBLE);
        return TRUE;
    }
    // The popup's own timer ticks, in order, each with the phase the input
    // script was in when it came: the fade is judged by them, not by time.
    BOOL PreTranslateMessage(MSG* pMsg) override {
        if (pMsg->message == WM_TIMER && pMsg->hwnd == m_hWnd)
            ticks.push_back({phase.load(), pMsg->wParam == IDLE_TIMER ? 'I' : 'F'});
        return CPopupListDlg::PreTranslateMessage(pMsg);
    }
    struct Tick {
        int phase;
        char timer;
    };
    CSkinContext& m_skin;
    CRect window, list;
    INT_PTR openWhileRunning = -1;
    bool scrollBar = false;
    std::atomic<int> phase{0};
    std::vector<Tick> ticks;
};

// The timers of `ticks` that came in `phase`, as a string ("IFF...").
std::string TicksOf(const std::vector<CTestPopup::Tick>& ticks, int phase) {
    std::string timers;
    for (const CTestPopup::Tick& tick : ticks)
        if (tick.phase == phase)
            timers += tick.timer;
    return timers;
}

class PopupTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_skin.m_strSkinPath = TIVEOX_SKIN_DIR;
        m_skin.m_strBaseSkinPath = TIVEOX_SKIN_DIR;
        CTiveoHotKey::GetInstance()->LoadHotKeys();
        CPopupListDlg::SetHotKeyLookup([](int key) { return CTiveoHotKey::GetInstance()->FindFunctionByKey(key); });
        ::SetCursorPos(5, 5);
        MouseMoveTo(5, 5);
    }
    void TearDown() override { AfxDeleteTempMaps(); }
    static void Fill(CTestPopup& popup, int n) {
        for (int i = 0; i < n; ++i) {
            CString text;
            text.Format(L"Choice %d", i);
            popup.AddItem(text, 1);
        }
    }
    GdiplusSession m_gdiplus;
    CTestSkinContext m_skin;
};

TEST_F(PopupTest, SizeFollowsTheRowsAndTheBandsComeFromTheSkin) {
    const DWORD thread = ::GetCurrentThreadId();
    Gdiplus::Bitmap bg(CString(TIVEOX_SKIN_DIR) + L"Tiveo\\HotkeyPopupBg.png");
    const int ih = static_cast<int>(bg.GetHeight());
    struct Case {
        int rows;
        int height;
        bool bar;
    };
    for (Case c : {Case{3, 108, false}, Case{25, 276, true}}) {
        CTestPopup popup(m_skin);
        Fill(popup, c.rows);
        std::atomic<bool> bandsMatch{false};
        InputScript input([&] {
            HWND h = WaitForPopup(thread);
            if (!h)
                return;
            RECT rc;
            ::GetWindowRect(h, &rc);
            // Top and bottom bands unstretched in height, over black, once
            // the first paint reaches the screen.
            bandsMatch = WaitUntil([&] {
                bool match = true;
                for (int x : {60, 100, 140}) {
                    match &= Near(ScreenPixel(rc.left + x, rc.top + 8), Blended(bg, x, 8, RGB(0, 0, 0)));
                    match &= Near(ScreenPixel(rc.left + x, rc.bottom - 8), Blended(bg, x, ih - 8, RGB(0, 0, 0)));
                }
                return match;
            });
            Tap(VK_ESCAPE);
            WaitUntil([&] { return !::IsWindow(h); });
            EndIfOpen(h);
        });
        EXPECT_EQ(popup.DoModal(), IDCANCEL);
        EXPECT_EQ(popup.window.Width(), 200);
        EXPECT_EQ(popup.window.Height(), c.height);
        EXPECT_EQ(popup.list, CRect(16, 16, 184, c.height - 16));
        EXPECT_EQ(popup.scrollBar, c.bar);
        EXPECT_EQ(popup.openWhileRunning, 1);
        EXPECT_EQ(m_skin.GetOpenDialogCount(), 0);
        EXPECT_TRUE(bandsMatch.load()) << c.rows;
    }
}

TEST_F(PopupTest, ClicksAndArrowsSkipDisabledRows) {
    const DWORD thread = ::GetCurrentThreadId();
    for (bool byKeys : {false, true}) {
        CTestPopup popup(m_skin);
        popup.AddItem(L"First", 1);
        popup.AddItem(L"Off", 0);
        popup.AddItem(L"Third", 1);
        popup.SetCurSel(0);
        std::atomic<bool> stayedOpen{false};
        InputScript input([&] {
            HWND h = WaitForPopup(thread);
            if (!h)
                return;
            RECT rc;
            ::GetWindowRect(h, &rc);
            // Rows of 24 from 18 pixels down (list at 16, margin 2).
            auto rowY = [&](int row) { return rc.top + 18 + row * 24 + 12; };
            if (byKeys) {
                Tap(VK_DOWN);
                Tap(VK_RETURN);
            } else {
                ClickAt(rc.left + 60, rowY(1));
                Settle(h);
                stayedOpen = ::IsWindow(h) != FALSE;
                ClickAt(rc.left + 80, rowY(2));
            }
            WaitUntil([&] { return !::IsWindow(h); });
            EndIfOpen(h);
        });
        EXPECT_EQ(popup.DoModal(), IDOK) << byKeys;
        EXPECT_EQ(popup.GetCurSel(), 2) << byKeys;
        if (!byKeys) {
            EXPECT_TRUE(stayedOpen.load()) << "a disabled row takes no click";
        }
    }
}

TEST_F(PopupTest, HotKeyOfAnotherFunctionEndsIt) {
    const DWORD thread = ::GetCurrentThreadId();
    CTestPopup popup(m_skin);
    Fill(popup, 3);
    popup.m_nFunctionId = 2001;
    std::atomic<bool> openAfterOwnKey{false}, openAfterShifted{false};
    InputScript input([&] {
        HWND h = WaitForPopup(thread);
        if (!h)
            return;
        auto chord = [](std::initializer_list<WORD> keys) {
            for (WORD k : keys)
                Key(k, false);
            for (auto it = std::rbegin(keys); it != std::rend(keys); ++it)
                Key(*it, true);
        };
        // A key that must leave it open has been handled once the popup
        // paints after it.
        chord({VK_CONTROL, '1'});
        Settle(h);
        openAfterOwnKey = ::IsWindow(h) != FALSE;
        chord({VK_CONTROL, VK_SHIFT, '2'});
        Settle(h);
        openAfterShifted = ::IsWindow(h) != FALSE;
        chord({VK_CONTROL, '2'});
        WaitUntil([&] { return !::IsWindow(h); });
        EndIfOpen(h);
    });
    EXPECT_EQ(popup.DoModal(), IDOK);
    EXPECT_EQ(popup.m_nFunctionId, 2002);
    EXPECT_TRUE(openAfterOwnKey.load());
    EXPECT_TRUE(openAfterShifted.load());
}

// The fade runs on the popup's own timers: left alone for four seconds it
// fades, in thirteen steps of 100 ms, and the pointer over it makes it
// opaque again at once.
TEST_F(PopupTest, LeftAloneItFadesAndMouseActivityRestoresIt) {
    const DWORD thread = ::GetCurrentThreadId();
    CTestPopup popup(m_skin);
    Fill(popup, 3);
    std::atomic<int> alphaAfterMove{0};
    InputScript input([&] {
        HWND h = WaitForPopup(thread);
        if (!h)
            return;
        WaitUntil([&] { return !::IsWindow(h) || AlphaOf(h) < 255; });
        // The pointer over the list: opaque again at once.
        popup.phase = 1;
        RECT rc;
        ::GetWindowRect(h, &rc);
        MouseMoveTo(rc.left + 100, rc.top + 30);
        WaitUntil([&] { return !::IsWindow(h) || AlphaOf(h) == 255; });
        alphaAfterMove = ::IsWindow(h) ? AlphaOf(h) : 0;
        // Left again: the next idle tick starts the fade.
        popup.phase = 2;
        MouseMoveTo(5, 5);
        WaitUntil([&] { return !::IsWindow(h); });
        EndIfOpen(h);
    });
    EXPECT_EQ(popup.DoModal(), IDCANCEL);
    // Left alone, the idle timer's tick starts the fade: none before it.
    const std::string alone = TicksOf(popup.ticks, 0);
    EXPECT_EQ(alone.substr(0, 2), "IF") << alone;
    EXPECT_EQ(alphaAfterMove.load(), 255);
    // After the pointer left: idle ticks (none fading), then the thirteen
    // fade steps of 20 from opaque, and the popup is gone.
    const std::string left = TicksOf(popup.ticks, 2);
    const size_t fading = left.find('F');
    ASSERT_NE(fading, std::string::npos) << left;
    EXPECT_GE(fading, 1u) << left;
    EXPECT_EQ(left.substr(fading), std::string(13, 'F')) << left;
}

}  // namespace
