// The application object: start-up, the run loop and exit.
#include <afxwin.h>

#include "dialog_test_res.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> g_events;

// The main window: a modeless dialog that ends the program when closed.
class CMainDialog : public CDialog {
public:
    CMainDialog() : CDialog(IDD_TEST_DIALOG) {}
    BOOL PreTranslateMessage(MSG* pMsg) override {
        if (pMsg->message == WM_KEYDOWN && pMsg->wParam == VK_F5) {
            g_events.push_back("dialog: F5 before dispatch");
            PostMessage(WM_COMMAND, IDCANCEL);
            return TRUE;
        }
        return CDialog::PreTranslateMessage(pMsg);
    }
    void OnCancel() override {
        g_events.push_back("dialog: cancel");
        DestroyWindow();
        if (m_bLoopTakesTheQuit) {
            // As a system loop the handler runs in (Wine's move loop) does:
            // it ends on the quit and does not post it again.
            MSG msg;
            while (::GetMessageW(&msg, nullptr, 0, 0))
                ::DispatchMessageW(&msg);
            g_events.push_back("loop: quit taken");
        }
    }
    void PostNcDestroy() override { g_events.push_back("dialog: gone"); }

    BOOL m_bLoopTakesTheQuit = FALSE;
};

class CTestApp : public CWinApp {
public:
    enum Start { WithMainWindow, WithoutMainWindow, Refused };
    explicit CTestApp(Start start) : CWinApp(L"class layer test"), m_start(start) {}

    BOOL InitInstance() override {
        g_events.push_back("init");
        if (m_start == Refused)
            return FALSE;
        if (m_start == WithMainWindow) {
            m_dialog.Create(IDD_TEST_DIALOG);
            m_pMainWnd = &m_dialog;
            // A key for a control of the main window: the pump offers it to
            // the control's parents first.
            ::PostMessageW(::GetDlgItem(m_dialog.m_hWnd, IDC_TEST_NAME), WM_KEYDOWN, VK_F5, 0);
        }
        return TRUE;
    }
    int ExitInstance() override {
        g_events.push_back("exit");
        CWinApp::ExitInstance();
        return 7;
    }

    Start m_start;
    CMainDialog m_dialog;
};

class AppTest : public ::testing::Test {
protected:
    void SetUp() override { g_events.clear(); }
};

TEST_F(AppTest, ClosingTheMainWindowEndsTheRunLoop) {
    CTestApp app(CTestApp::WithMainWindow);
    EXPECT_EQ(AfxGetApp(), &app);
    EXPECT_EQ(AfxWinMain(::GetModuleHandleW(nullptr), nullptr, const_cast<LPWSTR>(L""), SW_SHOW), 7);
    EXPECT_EQ(g_events, (std::vector<std::string>{"init", "dialog: F5 before dispatch", "dialog: cancel",
                                                  "dialog: gone", "exit"}));
    EXPECT_EQ(app.m_pMainWnd, nullptr);
}

TEST_F(AppTest, AQuitTakenByALoopInsideAHandlerStillEndsTheRunLoop) {
    CTestApp app(CTestApp::WithMainWindow);
    app.m_dialog.m_bLoopTakesTheQuit = TRUE;
    EXPECT_EQ(AfxWinMain(::GetModuleHandleW(nullptr), nullptr, const_cast<LPWSTR>(L""), SW_SHOW), 7);
    EXPECT_EQ(g_events, (std::vector<std::string>{"init", "dialog: F5 before dispatch", "dialog: cancel",
                                                  "dialog: gone", "loop: quit taken", "exit"}));
}

TEST_F(AppTest, StartingWithoutAMainWindowEndsAtOnce) {
    CTestApp app(CTestApp::WithoutMainWindow);
    EXPECT_EQ(AfxWinMain(::GetModuleHandleW(nullptr), nullptr, const_cast<LPWSTR>(L""), SW_SHOW), 7);
    EXPECT_EQ(g_events, (std::vector<std::string>{"init", "exit"}));
}

TEST_F(AppTest, RefusedStartGoesStraightToExit) {
    CTestApp app(CTestApp::Refused);
    EXPECT_EQ(AfxWinMain(::GetModuleHandleW(nullptr), nullptr, const_cast<LPWSTR>(L""), SW_SHOW), 7);
    EXPECT_EQ(g_events, (std::vector<std::string>{"init", "exit"}));
}

}  // namespace
