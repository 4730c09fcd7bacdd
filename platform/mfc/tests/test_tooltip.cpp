// Tooltips on the panel's controls.
#include <afxcmn.h>
#include <afxdlgs.h>

#include <gtest/gtest.h>

#include <vector>

namespace {

// A button that names itself as the tool under the pointer, the id being the
// point, and supplies the text when the tip asks.
class CTipButton : public CButton {
public:
    INT_PTR OnToolHitTest(CPoint point, TOOLINFOW* pTI) const override {
        pTI->hwnd = m_hWnd;
        pTI->uId = static_cast<UINT_PTR>(MAKELONG(point.x, point.y));
        pTI->lpszText = LPSTR_TEXTCALLBACKW;
        ::SetRect(&pTI->rect, point.x - 1, point.y - 1, point.x + 1, point.y + 1);
        return static_cast<INT_PTR>(pTI->uId);
    }
    BOOL OnNeedText(UINT id, NMHDR* pNMHDR, LRESULT* pResult) {
        auto* pInfo = reinterpret_cast<NMTTDISPINFOW*>(pNMHDR);
        lstrcpynW(pInfo->szText, L"Smart volume", 80);
        m_lastId = id;
        *pResult = 0;
        return TRUE;
    }
    UINT m_lastId = 0;
    DECLARE_MESSAGE_MAP()
};
BEGIN_MESSAGE_MAP(CTipButton, CButton)
ON_NOTIFY_EX_RANGE(TTN_NEEDTEXTW, 0, 0xFFFFFFFF, &CTipButton::OnNeedText)
END_MESSAGE_MAP()

BOOL CALLBACK CollectToolTips(HWND hWnd, LPARAM lParam) {
    wchar_t cls[64] = {};
    ::GetClassNameW(hWnd, cls, 64);
    if (lstrcmpiW(cls, TOOLTIPS_CLASSW) == 0)
        reinterpret_cast<std::vector<HWND>*>(lParam)->push_back(hWnd);
    return TRUE;
}

TEST(ToolTipFilter, MouseMovesRegisterTheHitToolAndItsTextComesFromTheWindow) {
    CWnd host;
    ASSERT_TRUE(host.CreateEx(0, nullptr, L"tips", WS_POPUP, 0, 0, 200, 100, nullptr, nullptr));
    CTipButton button;
    ASSERT_TRUE(button.Create(L"", WS_CHILD | WS_VISIBLE, CRect(10, 10, 60, 40), &host, 1061));
    button.EnableToolTips(TRUE);

    // The message as the pump sees it: pre-translation runs the filter.
    POINT pt{20, 15};
    MSG msg{button.m_hWnd, WM_MOUSEMOVE, 0, MAKELPARAM(pt.x, pt.y), 0, pt};
    button.ClientToScreen(&msg.pt);
    EXPECT_FALSE(CWnd::WalkPreTranslateTree(host.m_hWnd, &msg));

    std::vector<HWND> tips;
    ::EnumThreadWindows(::GetCurrentThreadId(), CollectToolTips, reinterpret_cast<LPARAM>(&tips));
    ASSERT_EQ(tips.size(), 1u);
    ASSERT_EQ(::SendMessageW(tips[0], TTM_GETTOOLCOUNT, 0, 0), 1);
    TOOLINFOW ti{};
    ti.cbSize = sizeof ti;
    ASSERT_TRUE(::SendMessageW(tips[0], TTM_ENUMTOOLSW, 0, reinterpret_cast<LPARAM>(&ti)));
    EXPECT_EQ(ti.hwnd, button.m_hWnd);
    EXPECT_EQ(ti.uId, static_cast<UINT_PTR>(MAKELONG(20, 15)));

    // The tip asks the tool's window for its text.
    NMTTDISPINFOW info{};
    info.hdr = {tips[0], ti.uId, TTN_NEEDTEXTW};
    button.SendMessage(WM_NOTIFY, ti.uId, reinterpret_cast<LPARAM>(&info));
    EXPECT_STREQ(info.szText, L"Smart volume");
    EXPECT_EQ(button.m_lastId, MAKELONG(20, 15));

    // A move elsewhere replaces the tool.
    msg.lParam = MAKELPARAM(30, 20);
    msg.pt = {30, 20};
    button.ClientToScreen(&msg.pt);
    CWnd::WalkPreTranslateTree(host.m_hWnd, &msg);
    EXPECT_EQ(::SendMessageW(tips[0], TTM_GETTOOLCOUNT, 0, 0), 1);
    ASSERT_TRUE(::SendMessageW(tips[0], TTM_ENUMTOOLSW, 0, reinterpret_cast<LPARAM>(&ti)));
    EXPECT_EQ(ti.uId, static_cast<UINT_PTR>(MAKELONG(30, 20)));

    button.DestroyWindow();
    host.DestroyWindow();
    AfxDeleteTempMaps();
}

TEST(ToolTipCtrl, ToolsAddedForAWindowTakeTheirText) {
    CWnd host;
    ASSERT_TRUE(host.CreateEx(0, nullptr, L"tips", WS_POPUP, 0, 0, 200, 100, nullptr, nullptr));
    CToolTipCtrl tip;
    ASSERT_TRUE(tip.Create(&host, TTS_ALWAYSTIP));
    CRect rc(0, 0, 50, 20);
    EXPECT_TRUE(tip.AddTool(&host, L"Close", &rc, 100));
    EXPECT_TRUE(tip.AddTool(&host, L"Minimize", &rc, 101));
    EXPECT_EQ(tip.GetToolCount(), 2);
    tip.UpdateTipText(L"Close window", &host, 100);
    wchar_t text[80] = {};
    TOOLINFOW ti{};
    ti.cbSize = sizeof ti;
    ti.hwnd = host.m_hWnd;
    ti.uId = 100;
    ti.lpszText = text;
    tip.SendMessage(TTM_GETTEXTW, 80, reinterpret_cast<LPARAM>(&ti));
    EXPECT_STREQ(text, L"Close window");
    tip.DelTool(&host, 101);
    EXPECT_EQ(tip.GetToolCount(), 1);
    tip.DestroyWindow();
    host.DestroyWindow();
}

TEST(FileDialog, FilterTextBecomesTheSystemsPairList) {
    CFileDialog dlg(TRUE, nullptr, nullptr, OFN_EXPLORER | OFN_FILEMUSTEXIST, L"Driver Params Files (*.dat)|*.dat||");
    const wchar_t expected[] = L"Driver Params Files (*.dat)\0*.dat\0\0";
    ASSERT_NE(dlg.m_ofn.lpstrFilter, nullptr);
    EXPECT_EQ(memcmp(dlg.m_ofn.lpstrFilter, expected, sizeof expected), 0);
    EXPECT_TRUE(dlg.m_ofn.Flags & OFN_FILEMUSTEXIST);
    EXPECT_EQ(dlg.m_ofn.nMaxFile, static_cast<DWORD>(MAX_PATH));
}

}  // namespace

namespace {

// Stands in for the user: once the dialog is up, types a name and confirms.
UINT_PTR CALLBACK ChooseFile(HWND hdlg, UINT msg, WPARAM, LPARAM lParam) {
    if (msg == WM_INITDIALOG)
        ::PostMessageW(hdlg, WM_APP, 0, 0);
    if (msg == WM_APP) {
        HWND dialog = ::GetParent(hdlg);
        // The file name box is a combo box (cmb13) or, in older layouts, an edit (edt1).
        ::SendMessageW(dialog, CDM_SETCONTROLTEXT, cmb13, reinterpret_cast<LPARAM>(L"C:\\windows\\win.ini"));
        ::SendMessageW(dialog, CDM_SETCONTROLTEXT, edt1, reinterpret_cast<LPARAM>(L"C:\\windows\\win.ini"));
        ::PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED),
                       reinterpret_cast<LPARAM>(::GetDlgItem(dialog, IDOK)));
    }
    return 0;
}

TEST(FileDialog, RunsTheSystemDialogAndReportsTheChosenFile) {
    CFileDialog dlg(TRUE, L"ini", nullptr, OFN_EXPLORER | OFN_FILEMUSTEXIST | OFN_ENABLEHOOK,
                    L"Settings (*.ini)|*.ini||");
    dlg.m_ofn.lpfnHook = ChooseFile;
    ASSERT_EQ(dlg.DoModal(), IDOK);
    EXPECT_EQ(dlg.GetPathName().CompareNoCase(L"C:\\windows\\win.ini"), 0);
    EXPECT_EQ(dlg.GetFileName().CompareNoCase(L"win.ini"), 0);
    EXPECT_EQ(dlg.GetFileExt(), L"ini");
    EXPECT_EQ(dlg.GetFileTitle().CompareNoCase(L"win"), 0);
}

}  // namespace
