// Tests of the skinned message box under real input.
#include "MessageDlg.h"
#include "SharedStrings.h"
#include "SkinContext.h"
#include "ui_test.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

using namespace uitest;

namespace {

// The box's window once it shows (bounded wait from the input thread).
HWND WaitForBox() {
    HWND h = nullptr;
    const bool shown = WaitUntil([&] {
        h = ::FindWindowW(nullptr, g_strMessageDlgTitle);
        return h && ::IsWindowVisible(h);
    });
    return shown ? h : nullptr;
}

HWND FocusOf(DWORD threadId) {
    GUITHREADINFO info{};
    info.cbSize = sizeof info;
    ::GetGUIThreadInfo(threadId, &info);
    return info.hwndFocus;
}

// Records, on the dialog's own thread, what the first paint shows.
class CTestBox : public CMessageDlg {
public:
    explicit CTestBox(CWnd* pParent) : CMessageDlg(pParent) {}
    BOOL OnInitDialog() override {
        CMessageDlg::OnInitDialog();
        openWhileRunning = SkinContextOf(this).GetOpenDialogCount();
        for (UINT id : {IDOK, IDCANCEL, IDRETRY, IDYES, IDNO}) {
            CWnd* pButton = GetDlgItem(static_cast<int>(id));
            if (pButton && (pButton->GetStyle() & WS_VISIBLE)) {
                CRect rc;
                pButton->GetWindowRect(&rc);
                ScreenToClient(&rc);
                shown.push_back({id, rc.CenterPoint().x});
            }
        }
        return TRUE;
    }
    INT_PTR openWhileRunning = -1;
    std::vector<std::pair<UINT, int>> shown;
};

// The boxes belong to a window that gives them the skin, as the program's
// windows give theirs.
class MessageBoxTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_skin.m_strSkinPath = TIVEOX_SKIN_DIR;
        m_skin.m_strBaseSkinPath = TIVEOX_SKIN_DIR;
        ASSERT_TRUE(m_owner.CreateEx(0, nullptr, L"owner", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr));
        SetSkinContext(&m_owner, m_skin);
        CxSkinButton::LoadSharedImages(m_skin);
        ::SetCursorPos(5, 5);
    }
    void TearDown() override {
        CxSkinButton::FreeSharedImages();
        m_owner.DestroyWindow();
        AfxDeleteTempMaps();
    }
    GdiplusSession m_gdiplus;
    CSkinContext m_skin;
    CWnd m_owner;
};

TEST_F(MessageBoxTest, EachTypeShowsItsButtonsFocusesTheDefaultAndEscCancels) {
    struct Case {
        UINT type;
        std::vector<std::pair<UINT, int>> buttons;  // id and centre x (width 340)
        UINT focus;
    };
    const Case cases[] = {
        {MB_OK, {{IDOK, 170}}, IDOK},
        {MB_OKCANCEL, {{IDOK, 113}, {IDCANCEL, 226}}, IDOK},
        {MB_ABORTRETRYIGNORE, {{IDOK, 170}}, IDOK},
        {MB_YESNOCANCEL, {{IDCANCEL, 255}, {IDYES, 85}, {IDNO, 170}}, IDYES},
        {MB_YESNO, {{IDYES, 113}, {IDNO, 226}}, IDYES},
        {MB_RETRYCANCEL, {{IDCANCEL, 226}, {IDRETRY, 113}}, IDRETRY},
    };
    const DWORD thread = ::GetCurrentThreadId();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        CTestBox box(&m_owner);
        box.SetType(c.type);
        std::atomic<int> focusId{-1};
        InputScript input([&] {
            HWND h = WaitForBox();
            if (!h)
                return;
            // The dialog manager focuses the first button; the first paint
            // moves the focus to the type's default. Once it is there and the
            // box is in front it takes keys: one Esc, and IDNO (a failure,
            // not a hang) if it never answers. A second Esc would reach the
            // next case's box.
            WaitUntil([&] {
                return ::GetDlgCtrlID(FocusOf(thread)) == static_cast<int>(c.focus) && ::GetForegroundWindow() == h;
            });
            focusId = ::GetDlgCtrlID(FocusOf(thread));
            Tap(VK_ESCAPE);
            WaitUntil([&] { return !::IsWindow(h); });
            if (::IsWindow(h))
                ::PostMessageW(h, WM_COMMAND, IDNO, 0);
        });
        EXPECT_EQ(box.DoModal(), IDCANCEL);
        EXPECT_EQ(box.openWhileRunning, 1);
        EXPECT_EQ(m_skin.GetOpenDialogCount(), 0);
        std::vector<std::pair<UINT, int>> want = c.buttons;
        EXPECT_EQ(box.shown, want);
        EXPECT_EQ(focusId.load(), static_cast<int>(c.focus));
    }
}

TEST_F(MessageBoxTest, ClickedButtonEndsTheBoxAndRepaintsLeaveTheFocusAlone) {
    const DWORD thread = ::GetCurrentThreadId();
    CTestBox box(&m_owner);
    box.SetType(MB_YESNOCANCEL);
    std::atomic<int> focusAfterRepaint{-1};
    InputScript input([&] {
        HWND h = WaitForBox();
        if (!h)
            return;
        WaitUntil([&] { return ::GetDlgCtrlID(FocusOf(thread)) == IDYES; });
        // A keyboard user moves on to No; a repaint must leave it there.
        Tap(VK_TAB);
        WaitUntil([&] { return ::GetDlgCtrlID(FocusOf(thread)) != IDYES; });
        ::RedrawWindow(h, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW);
        if (WaitUntil([&] { return !::GetUpdateRect(h, nullptr, FALSE); }))
            focusAfterRepaint = ::GetDlgCtrlID(FocusOf(thread));
        // A real click on Yes.
        ClickWindow(::GetDlgItem(h, IDYES));
    });
    EXPECT_EQ(box.DoModal(), IDYES);
    EXPECT_NE(focusAfterRepaint.load(), IDYES);
    EXPECT_NE(focusAfterRepaint.load(), -1);
}

}  // namespace
