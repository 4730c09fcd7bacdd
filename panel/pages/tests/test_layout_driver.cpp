// The installed program's layout against the real driver, page by page on
// both sides of the main window and dialog by dialog as a user opens them:
// no two shown sibling controls overlap unless the layout lays one on the
// other, every caption fits its button in the font the button draws it
// with and every static's or one-line edit's text its box in the font the
// control has, and no control reaches outside its parent's client area. A
// failure names the page or dialog, the controls' ids, classes and
// captions and their rectangles in the window's client points; each page's
// and dialog's screenshot lies beside the other program shots.
#include "KestroAudioCenter.h"
#include "installed_program.h"
#include "ui_test.h"

#include <shlobj.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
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
const Placed kPlacedOverlaps[] = {
    // The mode buttons' diamond with the hook-switch button: the game and
    // movie buttons' bottom rows run 2 pixels into the tops of the Hi-Fi and
    // hook-switch buttons below them.
    {1064, 1065},
    {1062, 1066},
    // The information panel's white frame runs round its six value boxes.
    {3700, 3601},
    {3700, 3602},
    {3700, 3603},
    {3700, 3604},
    {3700, 3605},
    {3700, 3606},
};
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

// The font a static or edit control draws with, made in this program: the
// control's own (WM_GETFONT) as its face, size and weight read back, or the
// skin's Tahoma at 9 points where the control has none. The caller deletes
// it; `name` says which.
HFONT StaticFont(HWND hControl, HDC dc, std::string* name) {
    DWORD_PTR result = 0;
    ::SendMessageTimeoutW(hControl, WM_GETFONT, 0, 0, SMTO_BLOCK, 5000, &result);
    LOGFONTW lf{};
    const HFONT hOwn = reinterpret_cast<HFONT>(result);
    if (hOwn == nullptr || ::GetObjectW(hOwn, sizeof lf, &lf) != sizeof lf || lf.lfFaceName[0] == L'\0') {
        lf = LOGFONTW{};
        lf.lfHeight = -::MulDiv(90, ::GetDeviceCaps(dc, LOGPIXELSY), 720);
        lf.lfCharSet = DEFAULT_CHARSET;
        wcsncpy_s(lf.lfFaceName, L"Tahoma", _TRUNCATE);
        *name = hOwn == nullptr ? "no font, Tahoma 9 pt" : "an unreadable font, Tahoma 9 pt";
    } else {
        *name = Narrow(lf.lfFaceName) + " " + std::to_string(lf.lfHeight);
    }
    return ::CreateFontIndirectW(&lf);
}

// Runs measure(dc) on a DC of the program's window with the control's font
// selected (StaticFont); `name` says which font.
template <class Measure>
void MeasureInControlFont(HWND hMain, HWND hControl, std::string* name, Measure measure) {
    HDC dc = ::GetDC(hMain);
    HFONT font = StaticFont(hControl, dc, name);
    HGDIOBJ old = ::SelectObject(dc, font);
    measure(dc);
    ::SelectObject(dc, old);
    ::DeleteObject(font);
    ::ReleaseDC(hMain, dc);
}

// A text static's caption measured in its font on a DC of the program's
// window, broken at words as the static breaks it: a fault when it needs
// more width or height than the static's client area gives.
void CheckStaticText(HWND hMain, HWND h, std::vector<std::string>* faults) {
    const LONG style = ::GetWindowLongW(h, GWL_STYLE);
    const LONG type = style & SS_TYPEMASK;
    if (type != SS_LEFT && type != SS_CENTER && type != SS_RIGHT && type != SS_SIMPLE && type != SS_LEFTNOWORDWRAP)
        return;
    const std::wstring caption = TextOf(h);
    if (caption.empty())
        return;
    RECT client{};
    ::GetClientRect(h, &client);
    UINT format = DT_CALCRECT | DT_EXPANDTABS | ((style & SS_NOPREFIX) ? DT_NOPREFIX : 0);
    format |= type == SS_SIMPLE || type == SS_LEFTNOWORDWRAP ? DT_SINGLELINE : DT_WORDBREAK;
    RECT need = {0, 0, client.right, 0};
    std::string fontName;
    MeasureInControlFont(hMain, h, &fontName, [&](HDC dc) {
        ::DrawTextW(dc, caption.c_str(), static_cast<int>(caption.size()), &need, format);
    });
    if (need.right > client.right || need.bottom > client.bottom)
        faults->push_back("text " + std::to_string(need.right) + "x" + std::to_string(need.bottom) + " px in " +
                          std::to_string(client.right) + "x" + std::to_string(client.bottom) + " (" + fontName +
                          "): " + Describe(hMain, h));
}

// A one-line edit's text measured in its font on a DC of the program's
// window: a fault when the client area between the edit's margins has no
// column left for the caret after it. An edit that scrolls sideways
// (ES_AUTOHSCROLL) then shows the start and hides the end of its value.
void CheckEditText(HWND hMain, HWND h, std::vector<std::string>* faults) {
    if (::GetWindowLongW(h, GWL_STYLE) & ES_MULTILINE)
        return;
    const std::wstring text = TextOf(h);
    if (text.empty())
        return;
    RECT client{};
    ::GetClientRect(h, &client);
    DWORD_PTR margins = 0;
    ::SendMessageTimeoutW(h, EM_GETMARGINS, 0, 0, SMTO_BLOCK, 5000, &margins);
    const int room = client.right - LOWORD(margins) - HIWORD(margins);
    SIZE need{};
    std::string fontName;
    MeasureInControlFont(hMain, h, &fontName, [&](HDC dc) {
        ::GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(text.size()), &need);
    });
    if (need.cx >= room)
        faults->push_back("edit text " + std::to_string(need.cx) + " px wide and its caret in " + std::to_string(room) +
                          " (" + fontName + "): " + Describe(hMain, h));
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
        } else if (ClassOf(h) == L"Static") {
            CheckStaticText(hMain, h, faults);
        } else if (ClassOf(h) == L"Edit") {
            CheckEditText(hMain, h, faults);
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

std::string FaultList(const std::vector<std::string>& faults) {
    std::string all;
    for (const std::string& fault : faults)
        all += "\n  " + fault;
    return all;
}

// The program's shown dialog windows.
std::vector<HWND> ShownDialogs(DWORD pid) {
    std::vector<HWND> dialogs = uitest::TopWindows(L"#32770");
    std::erase_if(dialogs, [pid](HWND h) {
        DWORD owner = 0;
        ::GetWindowThreadProcessId(h, &owner);
        return owner != pid || !::IsWindowVisible(h);
    });
    return dialogs;
}

// The dialog of the program in front that was not shown before.
HWND NewDialogInFront(DWORD pid, const std::vector<HWND>& before) {
    const HWND h = ::GetForegroundWindow();
    DWORD owner = 0;
    ::GetWindowThreadProcessId(h, &owner);
    if (h == nullptr || owner != pid || !::IsWindowVisible(h) || ClassOf(h) != L"#32770" ||
        std::find(before.begin(), before.end(), h) != before.end())
        return nullptr;
    return h;
}

// The program's top-level window that shows at the screen point and was not
// shown before: a drop list opened under its combo.
HWND NewWindowAt(DWORD pid, POINT at, const std::vector<HWND>& before) {
    const HWND h = ::GetAncestor(::WindowFromPoint(at), GA_ROOT);
    DWORD owner = 0;
    ::GetWindowThreadProcessId(h, &owner);
    return h != nullptr && owner == pid && std::find(before.begin(), before.end(), h) == before.end() ? h : nullptr;
}

// The program's shown top-level windows.
std::vector<HWND> ShownTopWindowsOf(DWORD pid) {
    std::vector<HWND> shown = TopWindowsOf(pid);
    std::erase_if(shown, [](HWND h) { return !::IsWindowVisible(h); });
    return shown;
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
            EXPECT_TRUE(faults.empty()) << faults.size() << " layout faults on the " << page
                                        << " page:" << FaultList(faults);
            ++pages;
        }
    }
    EXPECT_GE(pages, 6) << "tabs walked";
    // The status panel beside the main window, with its own controls.
    const HWND hPanel = StatusPanelOf(hMain);
    ASSERT_NE(hPanel, nullptr);
    std::vector<std::string> faults;
    CheckLayout(hPanel, hPanel, &faults);
    EXPECT_TRUE(faults.empty()) << faults.size() << " layout faults on the status panel:" << FaultList(faults);
    ::PostMessageW(hMain, WM_COMMAND, 32888, 0);
    EXPECT_TRUE(program.Ended());
}

// Every dialog the program opens in normal use, opened as a user opens it
// (a click on its button or its drop list's row, a hot key; the tray menu's
// hot-key editor by the command the menu sends) and closed by its own
// cancel or close button, or Esc where it has none: each is laid out
// without a fault.
TEST_F(LayoutDriverTest, EveryDialogItOpensKeepsItsControlsApartWithinTheirParentsAndTheirTextsWhole) {
    uitest::GdiplusSession gdiplus;
    Program program(L"");
    const HWND hMain = ForegroundMainWindow();
    ASSERT_NE(hMain, nullptr);
    DWORD pid = 0;
    ::GetWindowThreadProcessId(hMain, &pid);
    const HWND hPanel = StatusPanelOf(hMain);
    ASSERT_NE(hPanel, nullptr);
    // The tray menu's "Edit Hot Keys".
    constexpr UINT kCmdEditHotKeys = 32775;
    int dialogs = 0;

    // Opens a dialog by open(), shoots and checks it, and leaves it open;
    // null when none came in front.
    const auto show = [&](const char* name, const std::function<void()>& open) -> HWND {
        SCOPED_TRACE(name);
        std::vector<HWND> before = ShownDialogs(pid);
        // The main window and the panel, even while the display hides one.
        before.push_back(hMain);
        before.push_back(hPanel);
        open();
        uitest::MouseMoveTo(5, 5);
        HWND h = nullptr;
        if (!uitest::WaitUntil([&] { return (h = NewDialogInFront(pid, before)) != nullptr; }, 15000)) {
            POINT cursor{};
            ::GetCursorPos(&cursor);
            ADD_FAILURE() << "the " << name << " dialog did not open; " << InputState(::GetForegroundWindow(), cursor);
            return nullptr;
        }
        uitest::ShowPainted(h);
        RECT rc{};
        ::GetWindowRect(h, &rc);
        EXPECT_TRUE(uitest::SaveScreenshot(
            rc, CString(SCREENSHOT_DIR) + L"\\" + HostFolder() + L"_dialog_" + CString(name) + L".png"));
        std::vector<std::string> faults;
        CheckLayout(h, h, &faults);
        EXPECT_TRUE(faults.empty()) << faults.size() << " layout faults on the " << name
                                    << " dialog:" << FaultList(faults);
        ++dialogs;
        return h;
    };
    // Closes the dialog by a click on its control, or by Esc for 0. A
    // dialog that stays is ended by Esc, failed, so that the dialogs after
    // it are still seen.
    const auto close = [&](HWND h, int id) {
        if (h == nullptr)
            return;
        const auto gone = [&] { return !::IsWindow(h) || !::IsWindowVisible(h); };
        std::string state;
        if (id == 0) {
            uitest::Tap(VK_ESCAPE);
        } else {
            const HWND hControl = ::GetDlgItem(h, id);
            ASSERT_NE(hControl, nullptr) << "no control " << id << " closes " << Describe(h, h);
            RECT rc{};
            ::GetWindowRect(hControl, &rc);
            const POINT at = {(rc.left + rc.right) / 2, (rc.top + rc.bottom) / 2};
            // Once no other window lies over it: a tip the dialog's opener
            // shows for a moment, say.
            uitest::ClickWindow(hControl);
            state = InputState(hControl, at);
            uitest::MouseMoveTo(5, 5);
        }
        if (!uitest::WaitUntil(gone, 15000)) {
            ADD_FAILURE() << "control " << id << " does not close " << Describe(h, h) << "; " << state;
            uitest::Tap(VK_ESCAPE);
            uitest::WaitUntil(gone, 15000);
        }
    };
    const auto clickIn = [&](HWND hParent, int id) {
        return [=] {
            const HWND hControl = FindVisibleControl(hParent, id);
            ASSERT_NE(hControl, nullptr) << "no control " << id;
            // A dialog takes input again once the one it opened has ended.
            const HWND hRoot = ::GetAncestor(hControl, GA_ROOT);
            ASSERT_TRUE(uitest::WaitUntil([&] { return ::IsWindowEnabled(hRoot) != FALSE; }, 15000))
                << Describe(hRoot, hRoot) << " stays disabled";
            uitest::ClickWindow(hControl);
        };
    };
    const auto hotKey = [](WORD key) {
        return [=] {
            uitest::Key(VK_CONTROL, false);
            uitest::Tap(key);
            uitest::Key(VK_CONTROL, true);
        };
    };
    const auto clickTab = [&](int tab) {
        const HWND hTab = FindVisibleControl(hMain, tab);
        ASSERT_NE(hTab, nullptr) << "no tab " << tab;
        const HWND hBefore = ShownPage(hMain);
        uitest::ClickWindow(hTab);
        uitest::MouseMoveTo(5, 5);
        ASSERT_TRUE(uitest::WaitUntil([&] { return ShownPage(hMain) != nullptr && ShownPage(hMain) != hBefore; }))
            << "tab " << tab << " shows its page";
    };

    // The hot keys' lists over the music side's main page.
    const struct {
        const char* name;
        WORD key;
    } popups[] = {
        {"master_presets", '1'}, {"sample_rate", '2'}, {"analog_output", '3'}, {"smart_volume", '4'}, {"mute", '5'}};
    for (const auto& popup : popups)
        close(show(popup.name, hotKey(popup.key)), 0);
    // The status panel's information button; the tray menu's hot-key editor.
    close(show("information",
               [&] {
                   // The collapsed panel shows only the buttons' top rows
                   // above the main window.
                   RECT rc{};
                   ::GetWindowRect(::GetDlgItem(hPanel, 1060), &rc);
                   uitest::ClickAt((rc.left + rc.right) / 2, rc.top + 1);
               }),
          IDOK);
    close(show("hot_keys", [&] { ::PostMessageW(hMain, WM_COMMAND, kCmdEditHotKeys, 0); }), 3060);

    // The mixer's record view: an endpoint's advanced units.
    ASSERT_NO_FATAL_FAILURE(clickTab(1011));
    clickIn(hMain, 2382)();
    uitest::MouseMoveTo(5, 5);
    uitest::Settle(hMain);
    for (int id = 2300; id < 2310; ++id) {
        if (FindVisibleControl(hMain, id) != nullptr) {
            close(show("mixer_record_advanced", clickIn(hMain, id)), 1001);
            break;
        }
    }

    // The karaoke side's main page: each stage's dialog from its pen button.
    const POINT sideSwitch = ClientToScreenPoint(hMain, 20, 54 + 180);
    uitest::ClickAt(sideSwitch.x, sideSwitch.y);
    uitest::MouseMoveTo(5, 5);
    ASSERT_TRUE(uitest::WaitUntil([&] { return FindVisibleControl(hMain, 1019) != nullptr; }))
        << "the karaoke side shows";
    ASSERT_TRUE(uitest::WaitUntil([&] { return FindVisibleControl(hMain, 2904) != nullptr; })) << "its main page";
    const struct {
        const char* name;
        int pen;
        int closeId;
    } stages[] = {{"high_pass", 2904, IDOK},     {"low_pass", 2914, IDOK},  {"compressor", 2906, IDOK},
                  {"dynamic_boost", 2916, IDOK}, {"equalizer", 2908, 1001}, {"reverb", 2910, 1001}};
    for (const auto& stage : stages) {
        // A stage switched off keeps its pen disabled.
        const HWND hPen = FindVisibleControl(hMain, stage.pen);
        if (hPen != nullptr && ::IsWindowEnabled(hPen))
            close(show(stage.name, clickIn(hMain, stage.pen)), stage.closeId);
    }

    // The preset drop list's command rows, 20 pixels each from 2 below the
    // list's top: save as, then the organiser.
    const auto presetCommand = [&](int row) {
        return [=] {
            const HWND hCombo = FindVisibleControl(hMain, 1033);
            ASSERT_NE(hCombo, nullptr);
            RECT face{};
            ::GetWindowRect(hCombo, &face);
            const std::vector<HWND> before = ShownTopWindowsOf(pid);
            uitest::ClickAt(face.left + 30, (face.top + face.bottom) / 2);
            const POINT at = {face.left + 30, face.bottom + 2 + 20 * row + 10};
            HWND hList = nullptr;
            ASSERT_TRUE(uitest::WaitUntil([&] { return (hList = NewWindowAt(pid, at, before)) != nullptr; }, 15000))
                << "the preset list drops";
            // The list places its rows as it paints them; a press before
            // finds none.
            uitest::ShowPainted(hList);
            RECT list{};
            ::GetWindowRect(hList, &list);
            uitest::ClickAt(face.left + 30, list.top + 2 + 20 * row + 10);
        };
    };
    close(show("save_as", presetCommand(0)), 3050);
    const HWND hOrganiser = show("organiser", presetCommand(1));
    if (hOrganiser != nullptr) {
        close(show("import", clickIn(hOrganiser, 3064)), 1001);
        close(show("export", clickIn(hOrganiser, 3065)), 1001);
        close(show("organiser_remove_message", clickIn(hOrganiser, 3062)), 1001);
        close(hOrganiser, 3060);
    }

    // The music side's main page: the DSP function list's audio input
    // notice.
    const POINT musicSwitch = ClientToScreenPoint(hMain, 20, 54 + 60);
    uitest::ClickAt(musicSwitch.x, musicSwitch.y);
    uitest::MouseMoveTo(5, 5);
    ASSERT_TRUE(uitest::WaitUntil([&] { return FindVisibleControl(hMain, 1010) != nullptr; }, 15000))
        << "the music side shows";
    ASSERT_NO_FATAL_FAILURE(clickTab(1010));
    ASSERT_TRUE(uitest::WaitUntil([&] { return FindVisibleControl(hMain, 2407) != nullptr; }, 15000))
        << "the music side's main page";
    close(show("audio_input_notice", clickIn(hMain, 2407)), IDOK);
    EXPECT_GE(dialogs, 18) << "dialogs checked";
    ::PostMessageW(hMain, WM_COMMAND, 32888, 0);
    EXPECT_TRUE(program.Ended());
}
