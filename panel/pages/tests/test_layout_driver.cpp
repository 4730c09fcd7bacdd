// The installed program's layout against the real driver, page by page on
// both sides of the main window: no two shown sibling controls overlap
// unless the layout lays one on the other, every caption fits its button in
// the font the button draws it with, and no control reaches outside its
// parent's client area. A failure names the page, the controls' ids,
// classes and captions and their rectangles in the main window's client
// points; each page's screenshot lies beside the other program shots.
#include "KestroAudioCenter.h"
#include "installed_program.h"
#include "ui_test.h"

#include <shlobj.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

namespace {

// Controls the layout places on or beyond another, as pairs of control ids:
// one drawn over its sibling, or a child reaching past its parent's edge.
struct Placed {
    int first;
    int second;
};
// The mode buttons' diamond with the hook-switch button: the game and movie
// buttons' bottom rows run 2 pixels into the tops of the Hi-Fi and
// hook-switch buttons below them.
const Placed kPlacedOverlaps[] = {{1064, 1065}, {1062, 1066}};
const Placed kPlacedOutside[] = {
    // The DSP function list's information button ends 1 pixel right of the
    // 210-pixel list, beside the system-input drop-down.
    {2400, 2407},
    // The speaker test's 200-pixel square starts 18 pixels down the main
    // page and reaches below it; the page clips its foot.
    {10007, 3390},
};

// The buttons the pages give an 8-point caption (the flex bass and karaoke
// switch and reset buttons, the mixer's view tabs and reset, the
// environment's "more" button, the effect presets); every other caption is
// drawn at the skin's 9 points.
bool HasSmallCaption(int id) {
    return id == 5005 || id == 5006 || (id >= 2380 && id <= 2382) || id == 7004 || (id >= 7020 && id <= 7032);
}

std::string Narrow(const std::wstring& text) {
    std::string out;
    for (wchar_t c : text)
        out += c < 0x80 ? static_cast<char>(c) : '?';
    return out;
}

std::wstring ClassOf(HWND h) {
    wchar_t name[64] = {};
    ::GetClassNameW(h, name, 64);
    return name;
}

std::wstring TextOf(HWND h) {
    wchar_t text[256] = {};
    ::SendMessageTimeoutW(h, WM_GETTEXT, 256, reinterpret_cast<LPARAM>(text), SMTO_BLOCK, 5000, nullptr);
    return text;
}

// The window's rectangle in the main window's client points.
RECT InMain(HWND hMain, const RECT& screen) {
    RECT rc = screen;
    ::MapWindowPoints(nullptr, hMain, reinterpret_cast<POINT*>(&rc), 2);
    return rc;
}

std::string Describe(HWND hMain, HWND h) {
    RECT rc{};
    ::GetWindowRect(h, &rc);
    rc = InMain(hMain, rc);
    char text[400];
    std::snprintf(text, sizeof text, "%s %d \"%s\" (%ld,%ld)-(%ld,%ld)", Narrow(ClassOf(h)).c_str(), ::GetDlgCtrlID(h),
                  Narrow(TextOf(h)).c_str(), rc.left, rc.top, rc.right, rc.bottom);
    return text;
}

bool PlacedOver(int a, int b) {
    return std::any_of(std::begin(kPlacedOverlaps), std::end(kPlacedOverlaps), [&](const Placed& p) {
        return (p.first == a && p.second == b) || (p.first == b && p.second == a);
    });
}

bool PlacedOutside(int parent, int child) {
    return std::any_of(std::begin(kPlacedOutside), std::end(kPlacedOutside),
                       [&](const Placed& p) { return p.first == parent && p.second == child; });
}

std::vector<HWND> ShownChildren(HWND hParent) {
    std::vector<HWND> children;
    for (HWND h = ::GetWindow(hParent, GW_CHILD); h != nullptr; h = ::GetWindow(h, GW_HWNDNEXT)) {
        if (::IsWindowVisible(h))
            children.push_back(h);
    }
    return children;
}

// The width the caption takes in the skin's font at the size the button
// draws it, measured on a DC of the program's window.
int CaptionWidth(HWND hMain, const std::wstring& caption, int pointSize10) {
    HDC dc = ::GetDC(hMain);
    LOGFONTW lf{};
    lf.lfHeight = -::MulDiv(pointSize10, ::GetDeviceCaps(dc, LOGPIXELSY), 720);
    lf.lfCharSet = DEFAULT_CHARSET;
    wcsncpy_s(lf.lfFaceName, L"Tahoma", _TRUNCATE);
    HFONT font = ::CreateFontIndirectW(&lf);
    HGDIOBJ old = ::SelectObject(dc, font);
    RECT rc = {0, 0, 0, 0};
    ::DrawTextW(dc, caption.c_str(), static_cast<int>(caption.size()), &rc, DT_CALCRECT | DT_SINGLELINE);
    ::SelectObject(dc, old);
    ::DeleteObject(font);
    ::ReleaseDC(hMain, dc);
    return rc.right - rc.left;
}

// The layout's faults under the window and its shown descendants.
void CheckLayout(HWND hMain, HWND hParent, std::vector<std::string>* faults) {
    RECT client{};
    ::GetClientRect(hParent, &client);
    ::MapWindowPoints(hParent, nullptr, reinterpret_cast<POINT*>(&client), 2);
    const std::vector<HWND> children = ShownChildren(hParent);
    for (size_t i = 0; i < children.size(); ++i) {
        const HWND h = children[i];
        RECT rc{};
        ::GetWindowRect(h, &rc);
        RECT inside{};
        if ((!::IntersectRect(&inside, &rc, &client) || !::EqualRect(&inside, &rc)) &&
            !PlacedOutside(::GetDlgCtrlID(hParent), ::GetDlgCtrlID(h)))
            faults->push_back("outside its parent " + Describe(hMain, hParent) + ": " + Describe(hMain, h));
        for (size_t j = i + 1; j < children.size(); ++j) {
            RECT other{}, both{};
            ::GetWindowRect(children[j], &other);
            if (::IntersectRect(&both, &rc, &other) && !PlacedOver(::GetDlgCtrlID(h), ::GetDlgCtrlID(children[j])))
                faults->push_back("overlap: " + Describe(hMain, h) + " and " + Describe(hMain, children[j]));
        }
        const std::wstring caption = TextOf(h);
        if (ClassOf(h) == L"Button" && !caption.empty()) {
            // The button draws its caption 2 pixels in from each side.
            const int room = rc.right - rc.left - 4;
            const int width = CaptionWidth(hMain, caption, HasSmallCaption(::GetDlgCtrlID(h)) ? 80 : 90);
            if (width > room)
                faults->push_back("caption " + std::to_string(width) + " px wide in " + std::to_string(room) + ": " +
                                  Describe(hMain, h));
        }
        CheckLayout(hMain, h, faults);
    }
}

// The folder of the host the prefix belongs to ("pages-layout-a101"), which
// names the screenshots of its board.
CString HostFolder() {
    wchar_t prefix[MAX_PATH] = L"";
    ::GetEnvironmentVariableW(L"WINEPREFIX", prefix, MAX_PATH);
    CString folder(prefix);
    folder.TrimRight(L'/');
    folder = folder.Left(std::max(0, folder.ReverseFind(L'/')));
    return folder.Mid(folder.ReverseFind(L'/') + 1);
}

// The page the main window shows: its shown child page window.
HWND ShownPage(HWND hMain) {
    for (int id = 10001; id <= 10010; ++id) {
        if (HWND h = FindVisibleControl(hMain, id))
            return h;
    }
    return nullptr;
}

POINT ClientToScreenPoint(HWND hWnd, int x, int y) {
    POINT pt = {x, y};
    ::ClientToScreen(hWnd, &pt);
    return pt;
}

}  // namespace

class LayoutDriverTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(MainWindow(), nullptr) << "a copy of the program is still running";
        ::SHCreateDirectoryExW(nullptr, SettingsFolder(), nullptr);
        // The music side on its main page, the panel closed: every tab
        // clicked changes the page.
        ASSERT_TRUE(WriteIniString(SettingsIni(), L"CUSTOMER", L"SETTING_TAB_MUSIC_TIVEO", L"0"));
        ASSERT_TRUE(WriteIniString(SettingsIni(), L"CUSTOMER", L"SETTING_INDEX", L"0"));
        ASSERT_TRUE(WriteIniString(SettingsIni(), L"CUSTOMER", L"SETTING_TIVEO_INDEX", L"0"));
        ASSERT_TRUE(WriteIniString(SettingsIni(), L"CUSTOMER", L"STATUS_PANEL_OPEN", L"false"));
        ::RegSetKeyValueW(HKEY_CURRENT_USER, kProgramX11Key, L"Managed", REG_SZ, L"N", 4);
        uitest::MouseMoveTo(5, 5);
    }
    void TearDown() override { ::RegDeleteKeyValueW(HKEY_CURRENT_USER, kProgramX11Key, L"Managed"); }
};

// Each tab of the music side, then of the karaoke side, clicked: the main
// window with the page it shows is laid out without a fault.
TEST_F(LayoutDriverTest, EveryPageOfBothSidesKeepsItsControlsApartWithinTheirParentsAndTheirCaptionsWhole) {
    uitest::GdiplusSession gdiplus;
    Program program(L"");
    const HWND hMain = ForegroundMainWindow();
    ASSERT_NE(hMain, nullptr);
    struct Side {
        const wchar_t* name;
        bool karaoke;
        int firstTab;
        int lastTab;
    };
    const Side sides[] = {{L"music", false, 1010, 1014}, {L"karaoke", true, 1019, 1021}};
    int pages = 0;
    for (const Side& side : sides) {
        if (side.karaoke) {
            // The side switch's karaoke half, left of the tab row.
            const POINT at = ClientToScreenPoint(hMain, 20, 54 + 180);
            uitest::ClickAt(at.x, at.y);
            uitest::MouseMoveTo(5, 5);
            ASSERT_TRUE(uitest::WaitUntil([&] { return FindVisibleControl(hMain, side.firstTab) != nullptr; }))
                << "the karaoke side shows";
        }
        for (int tab = side.firstTab; tab <= side.lastTab; ++tab) {
            const HWND hTab = FindVisibleControl(hMain, tab);
            if (hTab == nullptr)
                continue;
            const std::string page = Narrow(side.name) + " " + Narrow(TextOf(hTab));
            SCOPED_TRACE(page);
            // Each side opens on its first tab's page.
            const HWND hBefore = ShownPage(hMain);
            uitest::ClickWindow(hTab);
            uitest::MouseMoveTo(5, 5);
            ASSERT_TRUE(uitest::WaitUntil([&] {
                const HWND hPage = ShownPage(hMain);
                return hPage != nullptr && (tab == side.firstTab || hPage != hBefore);
            })) << "the tab's page shows";
            uitest::ShowPainted(hMain);
            RECT rcMain{};
            ::GetWindowRect(hMain, &rcMain);
            wchar_t shot[96];
            swprintf_s(shot, L"_%s_%d.png", side.name, tab);
            EXPECT_TRUE(uitest::SaveScreenshot(rcMain, CString(SCREENSHOT_DIR) + L"\\" + HostFolder() + shot));
            std::vector<std::string> faults;
            CheckLayout(hMain, hMain, &faults);
            std::string all;
            for (const std::string& fault : faults)
                all += "\n  " + fault;
            EXPECT_TRUE(faults.empty()) << faults.size() << " layout faults on the " << page << " page:" << all;
            ++pages;
        }
    }
    EXPECT_GE(pages, 6) << "tabs walked";
    // The status panel beside the main window, with its own controls.
    const HWND hPanel = StatusPanelOf(hMain);
    ASSERT_NE(hPanel, nullptr);
    std::vector<std::string> faults;
    CheckLayout(hPanel, hPanel, &faults);
    std::string all;
    for (const std::string& fault : faults)
        all += "\n  " + fault;
    EXPECT_TRUE(faults.empty()) << faults.size() << " layout faults on the status panel:" << all;
    ::PostMessageW(hMain, WM_COMMAND, 32888, 0);
    EXPECT_TRUE(program.Ended());
}
