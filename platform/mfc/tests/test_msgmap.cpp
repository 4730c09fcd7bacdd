// Message maps: which handler each message reaches.
#include <afxwin.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const UINT WM_TEST_PLAIN = WM_APP + 1;
const UINT kButtonReflect = 101;
const UINT kButtonPassOn = 102;
const UINT kButtonPlain = 103;
const UINT kOwnerDrawn = 104;
const UINT kMenuItem = 40001;

std::vector<std::string> g_log;

// Handles its own click (reflection) and keeps it from the parent.
class CReflectButton : public CButton {
public:
    void OnClicked() { g_log.push_back("button: reflected click"); }
    DECLARE_MESSAGE_MAP()
};
BEGIN_MESSAGE_MAP(CReflectButton, CButton)
ON_CONTROL_REFLECT(BN_CLICKED, &CReflectButton::OnClicked)
END_MESSAGE_MAP()

// Sees its click first, then lets the parent have it too.
class CPassOnButton : public CButton {
public:
    BOOL OnClicked() {
        g_log.push_back("button: reflected click, passed on");
        return FALSE;
    }
    DECLARE_MESSAGE_MAP()
};
BEGIN_MESSAGE_MAP(CPassOnButton, CButton)
ON_CONTROL_REFLECT_EX(BN_CLICKED, &CPassOnButton::OnClicked)
END_MESSAGE_MAP()

// Colours itself: the parent's WM_CTLCOLOR reaches it reflected.
class CColourEdit : public CEdit {
public:
    HBRUSH CtlColor(CDC* pDC, UINT nCtlColor) {
        g_log.push_back("edit: CtlColor kind " + std::to_string(nCtlColor));
        pDC->SetTextColor(RGB(255, 255, 255));
        return static_cast<HBRUSH>(::GetStockObject(BLACK_BRUSH));
    }
    DECLARE_MESSAGE_MAP()
};
BEGIN_MESSAGE_MAP(CColourEdit, CEdit)
ON_WM_CTLCOLOR_REFLECT()
END_MESSAGE_MAP()

class COwnerButton : public CButton {
public:
    void DrawItem(LPDRAWITEMSTRUCT lpDIS) override {
        g_log.push_back("owner button: DrawItem id " + std::to_string(lpDIS->CtlID));
        CDC* pDC = CDC::FromHandle(lpDIS->hDC);
        pDC->FillSolidRect(&lpDIS->rcItem, RGB(0, 0, 255));
    }
};

class CTestMenu : public CMenu {
public:
    void MeasureItem(LPMEASUREITEMSTRUCT lpMIS) override {
        g_log.push_back("menu: MeasureItem " + std::to_string(lpMIS->itemID));
        lpMIS->itemWidth = 80;
        lpMIS->itemHeight = 20;
    }
    void DrawItem(LPDRAWITEMSTRUCT lpDIS) override {
        g_log.push_back("menu: DrawItem " + std::to_string(lpDIS->itemID));
    }
};

UINT g_nRegistered = ::RegisterWindowMessageW(L"TiveoX class layer test message");

class CBaseTestWnd : public CWnd {
public:
    LRESULT OnPlain(WPARAM wParam, LPARAM lParam) {
        g_log.push_back("base: plain " + std::to_string(wParam));
        return 11;
    }
    void OnTimer(UINT_PTR nIDEvent) { g_log.push_back("base: timer " + std::to_string(nIDEvent)); }
    DECLARE_MESSAGE_MAP()
};
BEGIN_MESSAGE_MAP(CBaseTestWnd, CWnd)
ON_MESSAGE(WM_TEST_PLAIN, &CBaseTestWnd::OnPlain)
ON_WM_TIMER()
END_MESSAGE_MAP()

class CTestWnd : public CBaseTestWnd {
public:
    CReflectButton m_reflect;
    CPassOnButton m_passOn;
    CButton m_plain;
    COwnerButton m_owner;
    CColourEdit m_edit;
    CTestMenu m_menu;

    int OnCreate(LPCREATESTRUCT lpcs) {
        g_log.push_back("create");
        return CBaseTestWnd::OnCreate(lpcs);
    }
    void OnTimer(UINT_PTR nIDEvent) {
        g_log.push_back("derived: timer " + std::to_string(nIDEvent));
        if (nIDEvent == 2)
            CBaseTestWnd::OnTimer(nIDEvent);
    }
    LRESULT OnRegistered(WPARAM wParam, LPARAM lParam) {
        g_log.push_back("registered " + std::to_string(wParam) + "," + std::to_string(lParam));
        return 42;
    }
    void OnButton(UINT nID) { g_log.push_back("parent: clicked " + std::to_string(nID)); }
    void OnMenuCommand() { g_log.push_back("parent: menu command"); }
    BOOL OnToolTipText(UINT nID, NMHDR* pNMHDR, LRESULT* pResult) {
        g_log.push_back("parent: tooltip text for " + std::to_string(pNMHDR->idFrom));
        *pResult = 5;
        return pNMHDR->idFrom == 7;  // declines the others
    }
    void OnDestroy() {
        g_log.push_back("destroy");
        CBaseTestWnd::OnDestroy();
    }
    DECLARE_MESSAGE_MAP()
};
BEGIN_MESSAGE_MAP(CTestWnd, CBaseTestWnd)
ON_WM_CREATE()
ON_WM_TIMER()
ON_WM_DESTROY()
ON_REGISTERED_MESSAGE(g_nRegistered, &CTestWnd::OnRegistered)
ON_CONTROL_RANGE(BN_CLICKED, kButtonReflect, kButtonPlain, &CTestWnd::OnButton)
ON_COMMAND(kMenuItem, &CTestWnd::OnMenuCommand)
ON_NOTIFY_EX_RANGE(TTN_NEEDTEXTW, 0, 0xFFFF, &CTestWnd::OnToolTipText)
END_MESSAGE_MAP()

// Every standard-message entry with the default handlers: each passes its
// message on to the window's own procedure unchanged.
class CDefaultsWnd : public CWnd {
    DECLARE_MESSAGE_MAP()
};
BEGIN_MESSAGE_MAP(CDefaultsWnd, CWnd)
ON_WM_CREATE()
ON_WM_DESTROY()
ON_WM_NCDESTROY()
ON_WM_CLOSE()
ON_WM_PAINT()
ON_WM_NCPAINT()
ON_WM_ERASEBKGND()
ON_WM_SIZE()
ON_WM_MOVE()
ON_WM_MOVING()
ON_WM_SHOWWINDOW()
ON_WM_TIMER()
ON_WM_SETFOCUS()
ON_WM_KILLFOCUS()
ON_WM_ENABLE()
ON_WM_ACTIVATE()
ON_WM_SETCURSOR()
ON_WM_NCHITTEST()
ON_WM_MOUSEMOVE()
ON_WM_LBUTTONDOWN()
ON_WM_LBUTTONUP()
ON_WM_LBUTTONDBLCLK()
ON_WM_RBUTTONDOWN()
ON_WM_RBUTTONUP()
ON_WM_MOUSEWHEEL()
ON_WM_MOUSELEAVE()
ON_WM_NCLBUTTONDOWN()
ON_WM_NCLBUTTONDBLCLK()
ON_WM_KEYDOWN()
ON_WM_KEYUP()
ON_WM_CHAR()
ON_WM_HSCROLL()
ON_WM_VSCROLL()
ON_WM_SYSCOMMAND()
ON_WM_CAPTURECHANGED()
ON_WM_GETMINMAXINFO()
ON_WM_QUERYDRAGICON()
ON_WM_WINDOWPOSCHANGED()
ON_WM_DEVICECHANGE()
ON_WM_HOTKEY()
ON_WM_SYSKEYDOWN()
ON_WM_SYSKEYUP()
ON_WM_SYSCHAR()
ON_WM_RBUTTONDBLCLK()
ON_WM_MBUTTONDOWN()
ON_WM_MBUTTONUP()
ON_WM_NCMOUSEMOVE()
ON_WM_NCLBUTTONUP()
ON_WM_CONTEXTMENU()
ON_WM_GETDLGCODE()
ON_WM_QUERYENDSESSION()
ON_WM_ENDSESSION()
ON_WM_ACTIVATEAPP()
ON_WM_SYSCOLORCHANGE()
ON_WM_SETTINGCHANGE()
ON_WM_POWERBROADCAST()
ON_WM_CTLCOLOR()
ON_WM_DRAWITEM()
ON_WM_MEASUREITEM()
ON_WM_COMPAREITEM()
ON_WM_DELETEITEM()
END_MESSAGE_MAP()

TEST(DefaultHandlers, PassMessagesOnUnchanged) {
    CDefaultsWnd wnd;
    ASSERT_TRUE(wnd.CreateEx(0, nullptr, L"defaults", WS_OVERLAPPEDWINDOW, 100, 100, 200, 150, nullptr, nullptr));
    CRect rc;
    wnd.GetClientRect(&rc);
    CPoint centre = rc.CenterPoint();
    wnd.ClientToScreen(&centre);
    EXPECT_EQ(wnd.SendMessage(WM_NCHITTEST, 0, MAKELPARAM(centre.x, centre.y)), HTCLIENT);
    EXPECT_EQ(wnd.SendMessage(WM_GETDLGCODE), 0);
    EXPECT_EQ(wnd.SendMessage(WM_QUERYENDSESSION), TRUE);
    wnd.SendMessage(WM_SETTEXT, 0, reinterpret_cast<LPARAM>(L"renamed"));
    CString text;
    wnd.GetWindowText(text);
    EXPECT_EQ(text, L"renamed");
    EXPECT_TRUE(wnd.DestroyWindow());
    EXPECT_EQ(wnd.m_hWnd, nullptr);
}

class MessageMapTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_log.clear();
        ASSERT_TRUE(m_wnd.CreateEx(0, nullptr, L"map test", WS_OVERLAPPEDWINDOW, 0, 0, 300, 200, nullptr, nullptr));
        CRect rc(0, 0, 60, 20);
        ASSERT_TRUE(m_wnd.m_reflect.Create(L"R", WS_CHILD | WS_VISIBLE | BS_PUSHBUTTON, rc, &m_wnd, kButtonReflect));
        ASSERT_TRUE(m_wnd.m_passOn.Create(L"P", WS_CHILD | WS_VISIBLE | BS_PUSHBUTTON, rc, &m_wnd, kButtonPassOn));
        ASSERT_TRUE(m_wnd.m_plain.Create(L"N", WS_CHILD | WS_VISIBLE | BS_PUSHBUTTON, rc, &m_wnd, kButtonPlain));
        ASSERT_TRUE(m_wnd.m_owner.Create(L"O", WS_CHILD | WS_VISIBLE | BS_OWNERDRAW, CRect(70, 0, 130, 20), &m_wnd,
                                         kOwnerDrawn));
        ASSERT_TRUE(m_wnd.m_edit.Create(WS_CHILD | WS_VISIBLE, CRect(0, 40, 100, 60), &m_wnd, 105));
        g_log.clear();
    }
    void TearDown() override {
        if (m_wnd.m_hWnd)
            m_wnd.DestroyWindow();
        AfxDeleteTempMaps();
    }
    CTestWnd m_wnd;
};

TEST_F(MessageMapTest, CreateAndDestroyReachTheObject) {
    CTestWnd other;
    ASSERT_TRUE(other.CreateEx(0, nullptr, L"second", WS_OVERLAPPED, 0, 0, 50, 50, nullptr, nullptr));
    EXPECT_EQ(CWnd::FromHandlePermanent(other.m_hWnd), &other);
    other.DestroyWindow();
    EXPECT_EQ(other.m_hWnd, nullptr);
    EXPECT_EQ(g_log, (std::vector<std::string>{"create", "destroy"}));
}

TEST_F(MessageMapTest, DerivedEntriesComeFirstAndBaseEntriesStillAnswer) {
    EXPECT_EQ(m_wnd.SendMessage(WM_TEST_PLAIN, 3), 11);  // only in the base map
    m_wnd.SendMessage(WM_TIMER, 1);
    m_wnd.SendMessage(WM_TIMER, 2);
    EXPECT_EQ(g_log,
              (std::vector<std::string>{"base: plain 3", "derived: timer 1", "derived: timer 2", "base: timer 2"}));
}

TEST_F(MessageMapTest, RegisteredMessageIsDispatchedByItsRunTimeId) {
    ASSERT_GE(g_nRegistered, 0xC000u);
    EXPECT_EQ(m_wnd.SendMessage(g_nRegistered, 5, 6), 42);
    EXPECT_EQ(g_log, std::vector<std::string>{"registered 5,6"});
}

TEST_F(MessageMapTest, ControlNotificationsAreReflectedBeforeTheParentSeesThem) {
    // A click is what the button sends to its parent: WM_COMMAND BN_CLICKED.
    m_wnd.m_reflect.SendMessage(BM_CLICK);
    m_wnd.m_passOn.SendMessage(BM_CLICK);
    m_wnd.m_plain.SendMessage(BM_CLICK);
    EXPECT_EQ(g_log, (std::vector<std::string>{"button: reflected click", "button: reflected click, passed on",
                                               "parent: clicked 102", "parent: clicked 103"}));
}

TEST_F(MessageMapTest, MenuCommandsAndNotificationsFindTheirRanges) {
    m_wnd.SendMessage(WM_COMMAND, MAKEWPARAM(kMenuItem, 0), 0);
    m_wnd.SendMessage(WM_COMMAND, MAKEWPARAM(kButtonPassOn, 0), 0);

    NMHDR hdr{m_wnd.m_plain.m_hWnd, 7, TTN_NEEDTEXTW};
    EXPECT_EQ(m_wnd.SendMessage(WM_NOTIFY, 7, reinterpret_cast<LPARAM>(&hdr)), 5);
    NMHDR declined{m_wnd.m_plain.m_hWnd, 8, TTN_NEEDTEXTW};
    EXPECT_EQ(m_wnd.SendMessage(WM_NOTIFY, 8, reinterpret_cast<LPARAM>(&declined)), 0);
    EXPECT_EQ(g_log, (std::vector<std::string>{"parent: menu command", "parent: clicked 102",
                                               "parent: tooltip text for 7", "parent: tooltip text for 8"}));
}

TEST_F(MessageMapTest, OwnerDrawGoesToTheControlAndToTheMenu) {
    m_wnd.ShowWindow(SW_SHOWNOACTIVATE);
    m_wnd.m_owner.Invalidate();
    m_wnd.m_owner.UpdateWindow();
    ASSERT_FALSE(g_log.empty());
    EXPECT_EQ(g_log.back(), "owner button: DrawItem id 104");

    ASSERT_TRUE(m_wnd.m_menu.CreatePopupMenu());
    m_wnd.m_menu.AppendMenu(MF_OWNERDRAW, kMenuItem, nullptr);
    MEASUREITEMSTRUCT mis{ODT_MENU, 0, kMenuItem, 0, 0, 0};
    m_wnd.SendMessage(WM_MEASUREITEM, 0, reinterpret_cast<LPARAM>(&mis));
    EXPECT_EQ(mis.itemWidth, 80u);
    DRAWITEMSTRUCT dis{};
    dis.CtlType = ODT_MENU;
    dis.itemID = kMenuItem;
    dis.hwndItem = reinterpret_cast<HWND>(m_wnd.m_menu.m_hMenu);
    m_wnd.SendMessage(WM_DRAWITEM, 0, reinterpret_cast<LPARAM>(&dis));
    EXPECT_EQ(g_log.back(), "menu: DrawItem 40001");
    EXPECT_EQ(g_log[g_log.size() - 2], "menu: MeasureItem 40001");
}

TEST_F(MessageMapTest, ColourMessagesAreReflectedToTheControl) {
    HDC hdc = ::GetDC(m_wnd.m_edit.m_hWnd);
    LRESULT brush = m_wnd.SendMessage(WM_CTLCOLOREDIT, reinterpret_cast<WPARAM>(hdc),
                                      reinterpret_cast<LPARAM>(m_wnd.m_edit.m_hWnd));
    EXPECT_EQ(reinterpret_cast<HBRUSH>(brush), static_cast<HBRUSH>(::GetStockObject(BLACK_BRUSH)));
    EXPECT_EQ(::GetTextColor(hdc), RGB(255, 255, 255));
    ::ReleaseDC(m_wnd.m_edit.m_hWnd, hdc);
    ASSERT_FALSE(g_log.empty());
    EXPECT_EQ(g_log.back(), "edit: CtlColor kind " + std::to_string(CTLCOLOR_EDIT));
}

TEST_F(MessageMapTest, SubclassedWindowsKeepTheirOwnBehaviour) {
    HWND hEdit =
        ::CreateWindowExW(0, L"EDIT", L"typed", WS_CHILD, 0, 30, 100, 20, m_wnd.m_hWnd, nullptr, nullptr, nullptr);
    ASSERT_NE(hEdit, nullptr);
    CWnd* pTemp = CWnd::FromHandle(hEdit);
    EXPECT_EQ(CWnd::FromHandlePermanent(hEdit), nullptr);
    EXPECT_NE(pTemp, nullptr);
    CWnd edit;
    ASSERT_TRUE(edit.SubclassWindow(hEdit));
    EXPECT_EQ(CWnd::FromHandle(hEdit), &edit);
    CString text;
    edit.GetWindowText(text);
    EXPECT_EQ(text, L"typed");
    edit.SetWindowText(L"changed");
    edit.GetWindowText(text);
    EXPECT_EQ(text, L"changed");
    EXPECT_EQ(edit.UnsubclassWindow(), hEdit);
    ::DestroyWindow(hEdit);
}

}  // namespace
