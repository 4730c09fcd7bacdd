// Dialogs from templates: modal runs, keys and their controls.
#include <afxwin.h>

#include "dialog_test_res.h"

#include <gtest/gtest.h>

namespace {

const UINT WM_TEST_STEP = WM_APP + 7;

// Runs itself: OnInitDialog posts the first step, each step posts the next
// message the way a user's input would arrive.
class CNameDialog : public CDialog {
public:
    enum Script { TypeAndConfirm, PressEscape, QuitWhileOpen };

    explicit CNameDialog(Script script) : CDialog(IDD_TEST_DIALOG), m_script(script) {}

    BOOL OnInitDialog() override {
        CDialog::OnInitDialog();
        m_bInitialised = TRUE;
        m_edit.SubclassDlgItem(IDC_TEST_NAME, this);
        PostMessage(WM_TEST_STEP);
        return TRUE;
    }
    void OnOK() override {
        GetDlgItemText(IDC_TEST_NAME, m_strName);
        CDialog::OnOK();
    }
    void OnCancel() override {
        m_bCancelled = TRUE;
        CDialog::OnCancel();
    }
    BOOL PreTranslateMessage(MSG* pMsg) override {
        if (pMsg->message == WM_KEYDOWN)
            ++m_nKeysSeen;
        return CDialog::PreTranslateMessage(pMsg);
    }
    LRESULT OnStep(WPARAM, LPARAM) {
        switch (m_script) {
        case TypeAndConfirm:
            m_edit.SetWindowText(L"Hall");
            PostMessage(WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(IDOK)->m_hWnd));
            break;
        case PressEscape:
            // Keyboard input goes to the focused control; the dialog manager
            // turns Esc into IDCANCEL.
            m_edit.PostMessage(WM_KEYDOWN, VK_ESCAPE, 0x00010001);
            break;
        case QuitWhileOpen:
            ::PostQuitMessage(3);
            break;
        }
        return 0;
    }

    Script m_script;
    CWnd m_edit;
    CString m_strName;
    BOOL m_bInitialised = FALSE;
    BOOL m_bCancelled = FALSE;
    int m_nKeysSeen = 0;
    DECLARE_MESSAGE_MAP()
};
BEGIN_MESSAGE_MAP(CNameDialog, CDialog)
ON_MESSAGE(WM_TEST_STEP, &CNameDialog::OnStep)
END_MESSAGE_MAP()

TEST(DialogTest, ModalDialogRunsFromItsTemplateAndEndsWithOk) {
    CNameDialog dlg(CNameDialog::TypeAndConfirm);
    EXPECT_EQ(dlg.DoModal(), IDOK);
    EXPECT_TRUE(dlg.m_bInitialised);
    EXPECT_EQ(dlg.m_strName, L"Hall");
    EXPECT_EQ(dlg.m_hWnd, nullptr);  // destroyed on the way out
}

TEST(DialogTest, EscapeReachesTheDialogThroughPreTranslateAndTheDialogManager) {
    CNameDialog dlg(CNameDialog::PressEscape);
    EXPECT_EQ(dlg.DoModal(), IDCANCEL);
    EXPECT_TRUE(dlg.m_bCancelled);
    EXPECT_EQ(dlg.m_nKeysSeen, 1);  // the key passed the dialog's filter
}

TEST(DialogTest, QuitEndsTheModalLoopAndStaysQueued) {
    CNameDialog dlg(CNameDialog::QuitWhileOpen);
    EXPECT_EQ(dlg.DoModal(), -1);
    MSG msg;
    ASSERT_TRUE(::PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));
    EXPECT_EQ(msg.wParam, 3u);
}

// Opens a second modal dialog from its own; the inner one ends both, the
// newest first, as a program closing all its open dialogs does.
class CNestingDialog : public CDialog {
public:
    CNestingDialog(CNestingDialog* pOuter, CWnd* pParent) : CDialog(IDD_TEST_DIALOG, pParent), m_pOuter(pOuter) {}
    BOOL OnInitDialog() override {
        CDialog::OnInitDialog();
        PostMessage(WM_TEST_STEP);
        return TRUE;
    }
    LRESULT OnStep(WPARAM, LPARAM) {
        if (m_pOuter == nullptr) {
            CNestingDialog inner(this, this);
            m_nInnerResult = inner.DoModal();
            m_bOwnerDisabledMeanwhile = inner.m_bOwnerWasDisabled;
        } else {
            m_bOwnerWasDisabled = !m_pOuter->IsWindowEnabled();
            EndDialog(IDCANCEL);
            m_pOuter->EndDialog(IDCANCEL);
        }
        return 0;
    }
    CNestingDialog* m_pOuter;
    INT_PTR m_nInnerResult = 0;
    BOOL m_bOwnerWasDisabled = FALSE;
    BOOL m_bOwnerDisabledMeanwhile = FALSE;
    DECLARE_MESSAGE_MAP()
};
BEGIN_MESSAGE_MAP(CNestingDialog, CDialog)
ON_MESSAGE(WM_TEST_STEP, &CNestingDialog::OnStep)
END_MESSAGE_MAP()

TEST(DialogTest, NestedModalDialogsEndNewestFirst) {
    CNestingDialog outer(nullptr, nullptr);
    EXPECT_EQ(outer.DoModal(), IDCANCEL);
    EXPECT_EQ(outer.m_nInnerResult, IDCANCEL);
    EXPECT_TRUE(outer.m_bOwnerDisabledMeanwhile);
}

// Opens a dialog without a parent from its own, as a program's dialog opens
// a chooser; the chooser notes who owns it and whether its opener waits.
class COpenerDialog : public CDialog {
public:
    explicit COpenerDialog(COpenerDialog* pOpener) : CDialog(IDD_TEST_DIALOG), m_pOpener(pOpener) {}
    BOOL OnInitDialog() override {
        CDialog::OnInitDialog();
        PostMessage(WM_TEST_STEP);
        return TRUE;
    }
    LRESULT OnStep(WPARAM, LPARAM) {
        if (m_pOpener == nullptr) {
            COpenerDialog chooser(this);
            chooser.DoModal();
            m_hChooserOwner = chooser.m_hOwner;
            m_bWaited = chooser.m_bOpenerDisabled;
            m_hActiveAfter = ::GetActiveWindow();
            m_hSelf = m_hWnd;
            EndDialog(IDOK);
        } else {
            m_hOwner = ::GetWindow(m_hWnd, GW_OWNER);
            m_bOpenerDisabled = !m_pOpener->IsWindowEnabled();
            EndDialog(IDCANCEL);
        }
        return 0;
    }
    COpenerDialog* m_pOpener;
    HWND m_hSelf = nullptr;
    HWND m_hOwner = nullptr;
    HWND m_hChooserOwner = nullptr;
    HWND m_hActiveAfter = nullptr;
    BOOL m_bOpenerDisabled = FALSE;
    BOOL m_bWaited = FALSE;
    DECLARE_MESSAGE_MAP()
};
BEGIN_MESSAGE_MAP(COpenerDialog, CDialog)
ON_MESSAGE(WM_TEST_STEP, &COpenerDialog::OnStep)
END_MESSAGE_MAP()

TEST(DialogTest, ADialogWithoutParentBelongsToTheDialogInFrontOfTheMainWindow) {
    CWinApp app(L"dialog test");
    CWnd main;
    ASSERT_TRUE(main.CreateEx(0, nullptr, L"main", WS_OVERLAPPEDWINDOW, 0, 0, 300, 200, nullptr, nullptr));
    main.ShowWindow(SW_SHOW);
    app.m_pMainWnd = &main;
    COpenerDialog opener(nullptr);
    EXPECT_EQ(opener.DoModal(), IDOK);
    // The opener waits for its chooser and is in front again after it, over
    // the main window it belongs to.
    EXPECT_EQ(opener.m_hChooserOwner, opener.m_hSelf);
    EXPECT_TRUE(opener.m_bWaited);
    EXPECT_EQ(opener.m_hActiveAfter, opener.m_hSelf);
    EXPECT_TRUE(main.IsWindowEnabled());
    app.m_pMainWnd = nullptr;
    main.DestroyWindow();
}

TEST(DialogTest, ModelessDialogDisablesItsOwnerOnlyWhenModal) {
    CWnd owner;
    ASSERT_TRUE(owner.CreateEx(0, nullptr, L"owner", WS_OVERLAPPEDWINDOW, 0, 0, 200, 100, nullptr, nullptr));
    CDialog modeless;
    ASSERT_TRUE(modeless.Create(IDD_TEST_DIALOG, &owner));
    EXPECT_EQ(::GetWindow(modeless.m_hWnd, GW_OWNER), owner.m_hWnd);
    EXPECT_TRUE(owner.IsWindowEnabled());
    CString caption;
    modeless.GetWindowText(caption);
    EXPECT_EQ(caption, L"Name");
    modeless.SendMessage(WM_COMMAND, IDCANCEL);  // EndDialog on a modeless dialog hides it
    EXPECT_FALSE(modeless.IsWindowVisible());
    modeless.DestroyWindow();
    owner.DestroyWindow();
}

}  // namespace
