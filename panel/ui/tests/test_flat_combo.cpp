// Tests of the flat combo box under real input: its frames, completion of
// typed text, Alt keys, and deleting a user mode with its file.
#include "FlatComboBox.h"
#include "list_test.h"

#include <gtest/gtest.h>

#include <atomic>

using namespace uitest;

namespace {

// Drives a real combo box in a visible host window with synthetic mouse and key input, then checks
// screen pixels, edit text and a file on disk. The input comes from a script on another thread
// while the test thread pumps messages, so the combo handles it as it would a user's. The fixture
// fills the list in a fixed order that the tests depend on and parks the pointer away from the
// combo beforehand.
const UINT kComboId = 90;

// Counts the Alt characters that reach the combo's edit.
int g_sysChars = 0;
WNDPROC g_editProc = nullptr;
LRESULT CALLBACK CountingEditProc(HWND h, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_SYSCHAR)
        ++g_sysChars;
    return ::CallWindowProcW(g_editProc, h, message, wParam, lParam);
}

// The system message box the combo asks with, once it is in front.
HWND WaitForQuestion() {
    HWND h = nullptr;
    // Being in front matters, since the answer is a key press and goes to the foreground window.
    WaitUntil([&] {
        h = ::FindWindowW(L"#32770", nullptr);
        return h && ::IsWindowVisible(h) && ::GetForegroundWindow() == h;
    });
    return h;
}

class FlatComboTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = TempFolder(L"flatcombo");
        m_skin.m_strSettingsPath = m_dir.c_str();
        ::SetCursorPos(5, 5);
        MouseMoveTo(5, 5);
        ASSERT_TRUE(m_host.CreateEx(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, nullptr, L"host", WS_POPUP | WS_VISIBLE, 300, 200,
                                    320, 240, nullptr, nullptr));
        SetSkinContext(&m_host, m_skin);
        m_host.SetForegroundWindow();
        ASSERT_TRUE(m_combo.Create(WS_CHILD | WS_VISIBLE | CBS_DROPDOWN | WS_VSCROLL, CRect(20, 20, 220, 200), &m_host,
                                   kComboId));
        // Without CBS_SORT the indexes are as listed: Default 0, Second 1, Mine 2, Serene 3.
        // Completion relies on Second coming before Serene, and the delete test on Mine being 2.
        for (const wchar_t* mode : {L"Default", L"Second", L"Mine", L"Serene"})
            m_combo.AddString(mode);
        m_combo.GetClientRect(&m_client);
        Pump();
    }
    void TearDown() override {
        m_combo.DestroyWindow();
        m_host.DestroyWindow();
        AfxDeleteTempMaps();
    }
    COLORREF Pixel(int x, int y) {
        CPoint p(x, y);
        m_combo.ClientToScreen(&p);
        return ScreenPixel(p.x, p.y);
    }
    // Sends the input from an input thread and handles it here.
    void Send(std::function<void()> steps) {
        InputScript s(std::move(steps));
        // The combo belongs to this thread, so messages must be pumped until the script ends; a
        // plain blocking wait would leave the input unhandled.
        PumpUntil([&] { return s.Finished(); });
        PumpIdle();
    }
    void TypeInto(const wchar_t* keys) {
        m_combo.SetFocus();
        m_combo.SetWindowText(L"");
        const std::wstring text = keys;
        Send([=] {
            // The low byte is the virtual key; the high byte, with Shift and the like, is dropped,
            // so the text must need no modifier keys.
            for (wchar_t k : text)
                Tap(static_cast<WORD>(::VkKeyScanW(k) & 0xFF));
        });
    }

    GdiplusSession m_gdiplus;
    std::wstring m_dir;
    uitest::CTestSkinContext m_skin;
    CRecordingHost m_host;
    CCJFlatComboBox m_combo;
    CRect m_client;
};

TEST_F(FlatComboTest, FramesRiseUnderThePointerSinkWhenPressedAndTheTimerStops) {
    const COLORREF shadow = ::GetSysColor(COLOR_BTNSHADOW), highlight = ::GetSysColor(COLOR_BTNHIGHLIGHT);
    const int w = m_client.Width(), h = m_client.Height(), bw = m_combo.m_nButtonWidth;
    m_combo.RedrawWindow();
    Pump();
    EXPECT_EQ(Pixel(0, 0), RGB(100, 100, 100)) << "flat";
    EXPECT_EQ(Pixel(w - bw + 2, h - 5), RGB(100, 100, 100)) << "the arrow's button";

    CPoint over(w - bw / 2 - 2, h / 2);
    m_combo.ClientToScreen(&over);
    EXPECT_TRUE(HoldPointerUntil(over, [&] { return m_combo.m_bPainted && Pixel(0, 0) == shadow; })) << "raised";
    EXPECT_EQ(Pixel(w - 1, h - 1), highlight);
    EXPECT_EQ(Pixel(w - 1 - bw, 2), highlight) << "the raised button";

    Send([] { MouseButton(MOUSEEVENTF_LEFTDOWN); });
    // The raised button showed its edge at (w - 1 - bw, 2); the sunken edge is one pixel right and
    // down. With w 200 and bw 16 that is (183, 2) and then (184, 3).
    EXPECT_TRUE(PumpUntil([&] { return !m_combo.m_bPainted && Pixel(w - bw, 3) == shadow; }))
        << "the button sinks by a pixel";
    Send([] { MouseButton(MOUSEEVENTF_LEFTUP); });
    Send([] { Tap(VK_ESCAPE); });
    m_host.SetFocus();

    // The hover timer finds the pointer gone, lays the frame flat and stops.
    EXPECT_TRUE(HoldPointerUntil({5, 5}, [&] { return !m_combo.m_bPainted && Pixel(0, 0) == RGB(100, 100, 100); }))
        << "flat again";
    // KillTimer fails for a timer that does not exist, so FALSE means the combo had already
    // stopped it.
    EXPECT_FALSE(m_combo.KillTimer(CCJFlatComboBox::HOVER_TIMER)) << "the hover timer has stopped";
}

TEST_F(FlatComboTest, TypingCompletesFromTheListAndAltKeysNeverArrive) {
    TypeInto(L"se");
    CString text;
    m_combo.GetWindowText(text);
    EXPECT_STREQ(text.GetString(), L"Second");
    // The low word is the start and the high word the end: 2 to 6 selects the completed tail
    // "cond". Serene also begins with "se" but comes later in the list.
    EXPECT_EQ(m_combo.GetEditSel(), static_cast<DWORD>(MAKELONG(2, 6)));

    TypeInto(L"zq");
    m_combo.GetWindowText(text);
    EXPECT_STREQ(text.GetString(), L"zq");
    // No entry matches, so start and end meet at 2: a caret after the typed text and no selection.
    EXPECT_EQ(m_combo.GetEditSel(), static_cast<DWORD>(MAKELONG(2, 2)));

    HWND edit = ::GetWindow(m_combo.m_hWnd, GW_CHILD);
    ASSERT_NE(edit, nullptr);
    g_sysChars = 0;
    // The edit is subclassed for this one key press and restored before the check; messages still
    // pass on to the old procedure kept in g_editProc.
    g_editProc = reinterpret_cast<WNDPROC>(
        ::SetWindowLongPtrW(edit, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&CountingEditProc)));
    m_combo.SetFocus();
    Send([] {
        Key(VK_MENU, false);
        Tap('S');
        Key(VK_MENU, true);
    });
    ::SetWindowLongPtrW(edit, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(g_editProc));
    EXPECT_EQ(g_sysChars, 0);
}

TEST_F(FlatComboTest, DeleteAsksAndOnYesRemovesTheModeAndItsFile) {
    struct Case {
        const wchar_t* entry;
        const wchar_t* path;
    };
    // A plain name gives the settings folder plus PARAMS_, the name and .DAT. Names holding a
    // slash, backslash or colon, and the name "..", give an empty path.
    for (Case c : {Case{L"Mine", L"PARAMS_Mine.DAT"}, Case{L"a\\b", L""}, Case{L"a/b", L""}, Case{L"c:x", L""},
                   Case{L"..", L""}})
        EXPECT_STREQ(CCJFlatComboBox::ModeFilePath(m_skin, c.entry).GetString(),
                     *c.path ? (CString(m_dir.c_str()) + c.path).GetString() : L"")
            << c.entry;

    const std::wstring file = m_dir + L"PARAMS_Mine.DAT";
    ::CloseHandle(::CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
    // An answer of 0 means no question is expected, so the script does not wait for one. Otherwise
    // it waits for the box to close, so that the outcome can be checked afterwards. The flag is
    // atomic because the input thread sets it and this one reads it.
    auto pressDelete = [&](int index, WORD answer) {
        m_combo.SetCurSel(index);
        m_combo.SetFocus();
        std::atomic<bool> asked{false};
        Send([&] {
            Tap(VK_DELETE);
            if (HWND box = answer ? WaitForQuestion() : nullptr) {
                asked = true;
                Tap(answer);
                WaitUntil([&] { return !::IsWindow(box); });
            }
        });
        return asked.load();
    };
    // The first entry is never deleted.
    pressDelete(0, 0);
    EXPECT_EQ(m_combo.GetCount(), 4);
    // No keeps both.
    EXPECT_TRUE(pressDelete(2, 'N'));
    EXPECT_EQ(m_combo.GetCount(), 4);
    EXPECT_NE(::GetFileAttributesW(file.c_str()), INVALID_FILE_ATTRIBUTES);
    // Yes removes the entry and its file.
    EXPECT_TRUE(pressDelete(2, 'Y'));
    EXPECT_EQ(m_combo.GetCount(), 3);
    EXPECT_EQ(m_combo.FindStringExact(-1, L"Mine"), CB_ERR);
    EXPECT_EQ(::GetFileAttributesW(file.c_str()), INVALID_FILE_ATTRIBUTES);
}

}  // namespace
