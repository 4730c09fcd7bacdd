// Tests of the number-entry box: key filter, commit and restore.
#include "MyEdit.h"
#include "ui_test.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

using namespace uitest;

namespace {

// Drives a CMyEdit with real key presses and checks the text that stays, the commit messages its
// parent gets and the value it restores. The fixture makes a topmost host that counts
// WM_EDIT_COMMIT, plus a plain edit that serves as somewhere else for the focus to go. Type sends
// the keys from a script while the test's own thread pumps the messages they cause, so the host
// must be in front and the edit focused before typing.
class CEditHost : public CWnd {
public:
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override {
        if (message == WM_EDIT_COMMIT)
            ++commits;
        return CWnd::WindowProc(message, wParam, lParam);
    }
    int commits = 0;
};

// Types the text with real key presses ('<' is Home, '!' Delete).
void Type(const std::wstring& text) {
    InputScript keys([=] {
        for (wchar_t ch : text) {
            // Digits pass through because their character codes equal their virtual key codes. A
            // lowercase letter does not match: 'a' is 0x61, the code of numpad 1, so it is mapped
            // to 'A'.
            WORD vk = ch == L'-'    ? VK_OEM_MINUS
                      : ch == L'.'  ? VK_OEM_PERIOD
                      : ch == L'<'  ? VK_HOME
                      : ch == L'!'  ? VK_DELETE
                      : ch == L'a'  ? 'A'
                      : ch == L'\r' ? VK_RETURN
                                    : ch;
            Tap(vk);
        }
    });
    PumpUntil([&] { return keys.Finished(); });
    // A finished script has only sent its keys; their messages may still be queued, and the
    // callers read the text straight afterwards.
    PumpIdle();
}

class MyEditTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_host.CreateEx(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, nullptr, L"host",
                                    WS_POPUP | WS_VISIBLE | WS_CLIPCHILDREN, 300, 300, 300, 100, nullptr, nullptr));
        m_host.SetForegroundWindow();
        ASSERT_TRUE(m_other.Create(WS_CHILD | WS_VISIBLE | WS_BORDER, CRect(150, 10, 250, 34), &m_host, 2));
    }
    void TearDown() override {
        m_host.DestroyWindow();
        AfxDeleteTempMaps();
    }
    std::unique_ptr<CMyEdit> MakeEdit() {
        auto edit = std::make_unique<CMyEdit>();
        EXPECT_TRUE(edit->Create(WS_CHILD | WS_VISIBLE | WS_BORDER, CRect(10, 10, 110, 34), &m_host, 1));
        edit->SetFocus();
        return edit;
    }
    CEditHost m_host;
    CEdit m_other;
};

TEST_F(MyEditTest, TypedKeysAreFiltered) {
    struct Case {
        const char* name;
        int types[2];
        std::wstring keys;
        const wchar_t* text;
    };
    const Case cases[] = {
        {"digits only", {0, 0}, L"-5.2a", L"52"},
        {"leading minus", {1, 0}, L"-5", L"-5"},
        {"minus after a digit", {1, 0}, L"5-", L"5"},
        {"second minus at the start", {1, 0}, L"-5<-", L"-5"},
        {"point first", {2, 0}, L".5", L"5"},
        {"decimal", {2, 0}, L"0.5", L"0.5"},
        {"second point", {2, 0}, L"0.5.", L"0.5"},
        {"negative decimal", {1, 2}, L"-1.25", L"-1.25"},
        {"anything", {3, 0}, L"a-.", L"a-."},
        // Delete takes the minus away without a character typed: another
        // may be typed then.
        {"minus again after Delete", {1, 0}, L"-5<!-", L"-5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto edit = MakeEdit();
        edit->SetInputType(c.types[0]);
        // The second call must not undo the first: {1, 2} expects -1.25, which needs both the
        // minus and the point, and {1, 0} still expects the minus.
        edit->SetInputType(c.types[1]);
        ASSERT_EQ(::GetFocus(), edit->m_hWnd);
        Type(c.keys);
        CString text;
        edit->GetWindowText(text);
        EXPECT_STREQ(text.GetString(), c.text);
        edit->DestroyWindow();
    }
}

TEST_F(MyEditTest, EnterCommitsUnlessDisabledAndFocusLossRestores) {
    auto edit = MakeEdit();
    edit->SetRestoreOnKillFocus(TRUE);
    Type(L"42");
    Type(L"\r");
    EXPECT_EQ(m_host.commits, 1);
    EXPECT_STREQ(edit->m_strCommitted.GetString(), L"42");

    // Typed but not entered: leaving the box shows the committed value again.
    Type(L"7");
    m_other.SetFocus();
    Pump();
    CString text;
    edit->GetWindowText(text);
    EXPECT_STREQ(text.GetString(), L"42");

    edit->SetFocus();
    edit->EnableWindow(FALSE);
    Type(L"\r");
    // Still 1, the count from the first Enter: the disabled box must add none.
    EXPECT_EQ(m_host.commits, 1);
}

}  // namespace
