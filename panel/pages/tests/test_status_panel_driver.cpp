// The status panel in the installed program against the real driver on A102:
// where it stands beside the main window, the arrow that slides it and
// keeps its state, dragging it (and not, while the main window is
// minimised), the converter screen while another client streams from the
// converter, and the movie button that loads its mode file into the driver
// and, pressed again, the user's own values. Every step is real input; the
// driver is read back through the facade.
#include "DriverInstance2.h"
#include "KestroAudioCenter.h"
#include "LxAudio.h"
#include "installed_program.h"
#include "ui_test.h"

#include <shlobj.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace {

// The skin's panel and its place beside the main window.
const int kPanelWidth = 660;
const int kPanelHeight = 300;
const int kOffsetX = 7;
const int kOffsetY = 11;
const int kExpandHeight = 253;
// The arrow's centre: 27-pixel button, 16 from the right, 10 from the bottom.
const POINT kArrow = {kPanelWidth - 16 - 14, kPanelHeight - 10 - 14};

// Where the minimise and information buttons (27 pixels, from 8 below the
// top, left of the close button) show above the collapsed main window.
const POINT kMinimize = {kPanelWidth - 15 - 27 - 29 + 13, 9};
const POINT kInformation = {kPanelWidth - 15 - 27 - 2 * 29 + 13, 9};

// The program's other visible dialog: the status panel.
HWND PanelOf(HWND hMain) {
    struct Search {
        HWND hMain;
        DWORD pid;
        HWND found;
    } search = {hMain, 0, nullptr};
    ::GetWindowThreadProcessId(hMain, &search.pid);
    ::EnumWindows(
        [](HWND h, LPARAM p) -> BOOL {
            auto* s = reinterpret_cast<Search*>(p);
            DWORD pid = 0;
            ::GetWindowThreadProcessId(h, &pid);
            wchar_t cls[16] = {};
            ::GetClassNameW(h, cls, 16);
            if (h != s->hMain && pid == s->pid && ::IsWindowVisible(h) && wcscmp(cls, L"#32770") == 0) {
                s->found = h;
                return FALSE;
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

// The information panel, once it shows.
HWND InformationPanel() {
    for (HWND h = ::FindWindowW(L"#32770", nullptr); h != nullptr;
         h = ::FindWindowExW(nullptr, h, L"#32770", nullptr)) {
        if (::IsWindowVisible(h) && ::GetDlgItem(h, 5062) != nullptr)
            return h;
    }
    return nullptr;
}

RECT WindowRect(HWND h) {
    RECT rc{};
    ::GetWindowRect(h, &rc);
    return rc;
}

// A click at the screen point, spaced from the last one past the
// double-click time.
void ClickAt(int x, int y) {
    static ULONGLONG last = 0;
    const ULONGLONG spacing = ::GetDoubleClickTime() + 50;
    uitest::WaitUntil([&] { return ::GetTickCount64() >= last + spacing; });
    uitest::MouseMoveTo(x, y);
    uitest::MouseButton(MOUSEEVENTF_LEFTDOWN);
    uitest::MouseButton(MOUSEEVENTF_LEFTUP);
    last = ::GetTickCount64();
    uitest::MouseMoveTo(5, 5);
}

void ClickControl(HWND hMain, int id) {
    RECT rc = WindowRect(::GetDlgItem(hMain, id));
    ClickAt((rc.left + rc.right) / 2, (rc.top + rc.bottom) / 2);
}

bool PanelStandsAt(HWND hMain, HWND hPanel, bool expanded) {
    const RECT main = WindowRect(hMain);
    const RECT panel = WindowRect(hPanel);
    return panel.left == main.left - kOffsetX && panel.top == main.top - kOffsetY - (expanded ? kExpandHeight : 0);
}

RECT Union(HWND a, HWND b) {
    const RECT ra = WindowRect(a), rb = WindowRect(b);
    RECT u;
    ::UnionRect(&u, &ra, &rb);
    return u;
}

// The screen under the rectangle, row by row, as 0x00RRGGBB.
std::vector<DWORD> ScreenPixels(const RECT& rc) {
    const int w = rc.right - rc.left, h = rc.bottom - rc.top;
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = w;
    info.bmiHeader.biHeight = -h;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    void* bits = nullptr;
    HDC screen = ::GetDC(nullptr);
    HDC mem = ::CreateCompatibleDC(screen);
    HBITMAP bitmap = ::CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    HGDIOBJ old = ::SelectObject(mem, bitmap);
    ::BitBlt(mem, 0, 0, w, h, screen, rc.left, rc.top, SRCCOPY);
    ::GdiFlush();
    const auto* pixels = static_cast<const DWORD*>(bits);
    std::vector<DWORD> copy(pixels, pixels + static_cast<size_t>(w) * h);
    ::SelectObject(mem, old);
    ::DeleteObject(bitmap);
    ::DeleteDC(mem);
    ::ReleaseDC(nullptr, screen);
    return copy;
}

// As white as the converter screen's text.
bool IsWhite(DWORD p) {
    return (p & 0xFF) >= 240 && ((p >> 8) & 0xFF) >= 240 && ((p >> 16) & 0xFF) >= 240;
}

// The panel's accent blue over its dark skin, antialiased edges included:
// red under 0.4 of blue (the meter's lit blue has more red).
bool IsAccent(DWORD p) {
    const int b = p & 0xFF, r = (p >> 16) & 0xFF;
    return b >= 80 && r * 10 < b * 4;
}

int CountPixels(const RECT& rc, bool (*is)(DWORD)) {
    const std::vector<DWORD> pixels = ScreenPixels(rc);
    return static_cast<int>(std::count_if(pixels.begin(), pixels.end(), is));
}

// The lines the web handler's stand-in recorded.
int RecordedLines(const CString& file) {
    FILE* f = _wfopen(file, L"rb");
    if (f == nullptr)
        return 0;
    int lines = 0;
    for (int c = fgetc(f); c != EOF; c = fgetc(f))
        lines += c == '\n';
    fclose(f);
    return lines;
}

// The stand-ins (command interpreters) still running.
int RunningHandlers() {
    HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return -1;
    int count = 0;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Process32FirstW(snapshot, &entry); more; more = ::Process32NextW(snapshot, &entry))
        count += _wcsicmp(entry.szExeFile, L"cmd.exe") == 0;
    ::CloseHandle(snapshot);
    return count;
}

// A converter stream of this process, a second client of the library beside
// the program: its start and stop tell the program's window.
class ConverterStream {
public:
    explicit ConverterStream(ILxAudio* audio) {
        if (audio != nullptr)
            audio->QueryInterface(IID_ILxAudioStream, reinterpret_cast<void**>(&m_pStream));
    }
    ~ConverterStream() {
        Stop();
        if (m_pStream != nullptr)
            m_pStream->Release();
    }
    ConverterStream(const ConverterStream&) = delete;
    ConverterStream& operator=(const ConverterStream&) = delete;

    bool Start() {
        return m_pStream != nullptr && m_pStream->OpenStream(&m_pRecord) == S_OK &&
               m_pStream->StartStream(m_pRecord, Discard) == S_OK;
    }
    bool Stop() { return m_pRecord == nullptr || m_pStream->StopStream(&m_pRecord) == S_OK; }

private:
    static void CALLBACK Discard(BYTE*, BYTE*, ULONG) {}

    ILxAudioStream* m_pStream = nullptr;
    LxStreamRecord* m_pRecord = nullptr;
};

class StatusPanelDriverTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(MainWindow(), nullptr) << "a copy of the program is still running";
        ASSERT_TRUE(SUCCEEDED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
        facade = CDriverInstance2::GetInstance();
        ASSERT_NE(facade->GetAudio(), nullptr);
        ::SHCreateDirectoryExW(nullptr, SettingsFolder(), nullptr);
        ASSERT_TRUE(WriteIniString(SettingsIni(), L"CUSTOMER", L"STATUS_PANEL_OPEN", L"false"));
        ::WritePrivateProfileStringW(L"CUSTOMER", L"APP_MODE", nullptr, SettingsIni());
        ::RegSetKeyValueW(HKEY_CURRENT_USER, kProgramX11Key, L"Managed", REG_SZ, L"N", 4);
        uitest::MouseMoveTo(5, 5);
    }
    void TearDown() override {
        RestoreWebHandler();
        ::WritePrivateProfileStringW(L"WEB", L"Website", nullptr, SettingsIni());
        ::RegDeleteKeyValueW(HKEY_CURRENT_USER, kProgramX11Key, L"Managed");
        CDriverInstance2::DestroyInstance();
        ::CoUninitialize();
    }
    // The system's handler of http addresses adds the address it is given
    // to a file, a line each; the browser it replaces comes back after the
    // test.
    void RegisterRecorder(const CString& file) {
        wchar_t previous[MAX_PATH] = L"";
        LONG size = sizeof previous;
        ASSERT_EQ(::RegQueryValueW(HKEY_CLASSES_ROOT, kHandlerKey, previous, &size), ERROR_SUCCESS);
        m_strPreviousHandler = previous;
        m_bRecorder = true;
        SetHandler(L"C:\\windows\\system32\\cmd.exe /c echo %1>>\"" + file + L"\"");
    }
    void RestoreWebHandler() {
        if (m_bRecorder)
            SetHandler(m_strPreviousHandler);
        m_bRecorder = false;
    }
    static void SetHandler(const CString& command) {
        HKEY key = nullptr;
        ASSERT_EQ(::RegCreateKeyExW(HKEY_CLASSES_ROOT, kHandlerKey, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        ::RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(command.GetString()),
                         (command.GetLength() + 1) * sizeof(wchar_t));
        ::RegCloseKey(key);
    }
    // Started, shown in front, with its panel.
    bool Start(Program&, HWND* phMain, HWND* phPanel) {
        return uitest::WaitUntil(
            [&] {
                *phMain = MainWindow();
                *phPanel = *phMain != nullptr ? PanelOf(*phMain) : nullptr;
                return *phPanel != nullptr && ::IsWindowVisible(*phMain) && ::GetForegroundWindow() == *phMain;
            },
            kWaitMs);
    }
    void Exit(HWND hMain, Program& program) {
        ::PostMessageW(hMain, WM_COMMAND, 32888, 0);
        EXPECT_TRUE(program.Ended());
    }

    CDriverInstance2* facade = nullptr;
    static constexpr const wchar_t* kHandlerKey = L"http\\shell\\open\\command";
    CString m_strPreviousHandler;
    bool m_bRecorder = false;
};

TEST_F(StatusPanelDriverTest, TheArrowSlidesThePanelFromBehindTheMainWindowAndKeepsItsState) {
    Program program;
    HWND hMain = nullptr, hPanel = nullptr;
    ASSERT_TRUE(Start(program, &hMain, &hPanel));
    // Room above the main window for the open panel; the panel follows.
    ::SetWindowPos(hMain, nullptr, 200, 400, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
    ASSERT_TRUE(uitest::WaitUntil([&] { return WindowRect(hMain).top == 400 && PanelStandsAt(hMain, hPanel, false); }));
    RECT panel = WindowRect(hPanel);
    EXPECT_EQ(panel.right - panel.left, kPanelWidth);
    EXPECT_EQ(panel.bottom - panel.top, kPanelHeight);
    // Collapsed, the main window covers the panel; its right column shows.
    const RECT main = WindowRect(hMain);
    const POINT inside = {(main.left + main.right) / 2, main.top + 100};
    EXPECT_EQ(::GetAncestor(::WindowFromPoint(inside), GA_ROOT), hMain);
    const POINT arrow = {panel.left + kArrow.x, panel.top + kArrow.y};
    EXPECT_EQ(::GetAncestor(::WindowFromPoint(arrow), GA_ROOT), hPanel);
    EXPECT_TRUE(
        uitest::SaveScreenshot(Union(hMain, hPanel), CString(SCREENSHOT_DIR) + L"\\status_panel_collapsed.png"));

    ClickAt(arrow.x, arrow.y);
    EXPECT_TRUE(uitest::WaitUntil([&] { return ReadSetting(L"CUSTOMER", L"STATUS_PANEL_OPEN") == L"true"; }));
    EXPECT_TRUE(uitest::WaitUntil([&] { return PanelStandsAt(hMain, hPanel, true); }));
    // Open, the main window is still in front where they meet.
    const POINT meeting = {main.left + 300, main.top + 20};
    EXPECT_TRUE(uitest::WaitUntil([&] { return ::GetAncestor(::WindowFromPoint(meeting), GA_ROOT) == hMain; }));
    ::RedrawWindow(hMain, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN);
    ::RedrawWindow(hPanel, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN);
    EXPECT_TRUE(uitest::SaveScreenshot(Union(hMain, hPanel), CString(SCREENSHOT_DIR) + L"\\status_panel_expanded.png"));

    // Dragging the panel's surface takes the main window along.
    panel = WindowRect(hPanel);
    const RECT before = WindowRect(hMain);
    const POINT grip = {panel.left + kPanelWidth - 20, panel.top + 120};
    ASSERT_EQ(::GetAncestor(::WindowFromPoint(grip), GA_ROOT), hPanel);
    uitest::MouseMoveTo(grip.x, grip.y);
    uitest::MouseButton(MOUSEEVENTF_LEFTDOWN);
    for (int step = 1; step <= 4; ++step) {
        uitest::MouseMoveTo(grip.x - 10 * step, grip.y + 10 * step);
        ::Sleep(50);
    }
    uitest::MouseButton(MOUSEEVENTF_LEFTUP);
    // The system's move loop takes the first steps as the start of the
    // drag: the windows move most of the way, and together.
    EXPECT_TRUE(uitest::WaitUntil([&] {
        const RECT now = WindowRect(hMain);
        return now.left <= before.left - 20 && now.top >= before.top + 20;
    })) << "the main window stays at "
        << WindowRect(hMain).left << "," << WindowRect(hMain).top << " from " << before.left << "," << before.top;
    EXPECT_TRUE(uitest::WaitUntil([&] { return PanelStandsAt(hMain, hPanel, true); }));

    panel = WindowRect(hPanel);
    ClickAt(panel.left + kArrow.x, panel.top + kArrow.y);
    EXPECT_TRUE(uitest::WaitUntil([&] { return ReadSetting(L"CUSTOMER", L"STATUS_PANEL_OPEN") == L"false"; }));
    EXPECT_TRUE(uitest::WaitUntil([&] { return PanelStandsAt(hMain, hPanel, false); }));
    Exit(hMain, program);
}

// The open panel's information button opens the information panel over the
// program, with the card's driver in its rows; its close button ends it.
TEST_F(StatusPanelDriverTest, TheInformationButtonOpensTheInformationPanel) {
    Program program;
    HWND hMain = nullptr, hPanel = nullptr;
    ASSERT_TRUE(Start(program, &hMain, &hPanel));
    ::SetWindowPos(hMain, nullptr, 200, 400, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
    ASSERT_TRUE(uitest::WaitUntil([&] { return PanelStandsAt(hMain, hPanel, false); }));
    const RECT panel = WindowRect(hPanel);
    ClickAt(panel.left + kArrow.x, panel.top + kArrow.y);
    ASSERT_TRUE(uitest::WaitUntil([&] { return PanelStandsAt(hMain, hPanel, true); }));
    ClickControl(hPanel, 1060);
    HWND hInfo = nullptr;
    const bool shown = uitest::WaitUntil([&] {
        hInfo = ::FindWindowW(L"#32770", nullptr);
        for (HWND h = hInfo; h != nullptr; h = ::FindWindowExW(nullptr, h, L"#32770", nullptr)) {
            if (::IsWindowVisible(h) && ::GetDlgItem(h, 5062) != nullptr) {
                hInfo = h;
                return true;
            }
        }
        return false;
    });
    if (!shown)
        Exit(hMain, program);
    ASSERT_TRUE(shown) << "no information panel";
    wchar_t controller[64] = L"", driver[64] = L"";
    ::GetDlgItemTextW(hInfo, 3603, controller, 64);
    ::GetDlgItemTextW(hInfo, 3602, driver, 64);
    EXPECT_STREQ(controller, L"Pellar Audio Processing Unit");
    EXPECT_NE(driver[0], L'\0') << "no driver version";
    // The program runs as Windows 7 here, and the prefix holds neither the
    // hook service's libraries nor the ASIO driver's.
    wchar_t directx[64] = L"", hook[64] = L"", asio[64] = L"";
    ::GetDlgItemTextW(hInfo, 3604, directx, 64);
    ::GetDlgItemTextW(hInfo, 3605, hook, 64);
    ::GetDlgItemTextW(hInfo, 3606, asio, 64);
    EXPECT_STREQ(directx, L"DirectX 11");
    EXPECT_STREQ(hook, L"N/A");
    EXPECT_STREQ(asio, L"N/A");
    ::RedrawWindow(hInfo, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN);
    EXPECT_TRUE(uitest::SaveScreenshot(WindowRect(hInfo), CString(SCREENSHOT_DIR) + L"\\information_panel.png"));
    ClickControl(hInfo, IDOK);
    EXPECT_TRUE(uitest::WaitUntil([&] { return !::IsWindow(hInfo); }));
    Exit(hMain, program);
}

// Another client's converter stream takes the panel over: the converter
// screen stands in its status while the stream runs, and a real click on the
// arrow or on the web link does nothing; the stream's stop brings the status
// back, and both work again.
TEST_F(StatusPanelDriverTest, AConverterStreamShowsTheConverterScreenAndBlocksArrowAndLink) {
    ASSERT_TRUE(WriteIniString(SettingsIni(), L"WEB", L"Website", L"http://www.example.com/kestro"));
    const CString opened = SettingsFolder() + L"opened.txt";
    ::DeleteFileW(opened);
    RegisterRecorder(opened);
    ConverterStream stream(facade->GetAudio());

    Program program;
    HWND hMain = nullptr, hPanel = nullptr;
    ASSERT_TRUE(Start(program, &hMain, &hPanel));
    ::SetWindowPos(hMain, nullptr, 200, 400, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
    ASSERT_TRUE(uitest::WaitUntil([&] { return PanelStandsAt(hMain, hPanel, false); }));
    const RECT panel = WindowRect(hPanel);
    const RECT title = {panel.left + 144, panel.top + 104, panel.left + 300, panel.top + 120};
    // The preset row's name in the accent blue (the first master preset).
    const RECT presetRow = {panel.left + 120, panel.top + 95, panel.left + 236, panel.top + 108};
    auto statusShown = [&] { return CountPixels(title, IsWhite) == 0 && CountPixels(presetRow, IsAccent) > 10; };
    auto converterShown = [&] { return CountPixels(title, IsWhite) > 100 && CountPixels(presetRow, IsAccent) == 0; };
    const POINT arrow = {panel.left + kArrow.x, panel.top + kArrow.y};
    const POINT link = {panel.left + 38, panel.top + 38};
    // Collapsed, the main window covers the panel's status and its link: it
    // steps aside while the test looks and clicks, and comes back without
    // being activated. What shows is what the panel painted by itself.
    auto stepAside = [&](const std::function<bool()>& shown, const wchar_t* shot) {
        ::ShowWindow(hMain, SW_HIDE);
        const bool seen = uitest::WaitUntil(shown);
        EXPECT_TRUE(uitest::SaveScreenshot(panel, CString(SCREENSHOT_DIR) + shot));
        EXPECT_EQ(::GetAncestor(::WindowFromPoint(link), GA_ROOT), hPanel);
        return seen;
    };
    auto comeBack = [&] {
        ::ShowWindow(hMain, SW_SHOWNA);
        EXPECT_TRUE(uitest::WaitUntil([&] { return ::IsWindowVisible(hMain) != FALSE; }));
    };
    EXPECT_TRUE(stepAside(statusShown, L"\\status_panel_before_converter.png"))
        << "no status: " << CountPixels(presetRow, IsAccent) << " accent pixels in the preset row";
    comeBack();

    ASSERT_TRUE(stream.Start()) << "no converter stream";
    EXPECT_TRUE(stepAside(converterShown, L"\\status_panel_converter.png"))
        << "no converter screen: " << CountPixels(title, IsWhite) << " white pixels in its title";
    ClickAt(arrow.x, arrow.y);
    ClickAt(link.x, link.y);
    // The information button still works; its panel opening says the clicks
    // before it were handled, before the main window comes back over the
    // link.
    ClickAt(panel.left + kInformation.x, panel.top + kInformation.y);
    HWND hInfo = nullptr;
    const bool info = uitest::WaitUntil([&] { return (hInfo = InformationPanel()) != nullptr; }, kWaitMs);
    EXPECT_TRUE(info) << "no information panel";
    if (info) {
        ClickControl(hInfo, IDOK);
        EXPECT_TRUE(uitest::WaitUntil([&] { return !::IsWindow(hInfo); }));
    }
    comeBack();
    EXPECT_EQ(ReadSetting(L"CUSTOMER", L"STATUS_PANEL_OPEN"), L"false");
    EXPECT_TRUE(PanelStandsAt(hMain, hPanel, false));

    ASSERT_TRUE(stream.Stop());
    EXPECT_TRUE(stepAside(statusShown, L"\\status_panel_converter_ended.png"))
        << "the converter screen stays: " << CountPixels(title, IsWhite) << " white pixels in its title";
    ClickAt(link.x, link.y);
    EXPECT_TRUE(uitest::WaitUntil([&] { return RecordedLines(opened) > 0; }, kWaitMs))
        << "the link opens nothing after the stream's stop";
    comeBack();
    ClickAt(arrow.x, arrow.y);
    EXPECT_TRUE(uitest::WaitUntil([&] { return ReadSetting(L"CUSTOMER", L"STATUS_PANEL_OPEN") == L"true"; }));
    EXPECT_TRUE(uitest::WaitUntil([&] { return PanelStandsAt(hMain, hPanel, true); }));
    Exit(hMain, program);
    // Whatever handler a click while converting started, the program started
    // it before it ended: once every handler has ended, one address is
    // recorded.
    EXPECT_TRUE(uitest::WaitUntil([] { return RunningHandlers() == 0; }, kWaitMs));
    EXPECT_EQ(RecordedLines(opened), 1) << "the link opened while converting";
}

// A minimised main window takes the panel out of sight; dragged all the
// same, the panel leaves the main window where it is, and the restored main
// window has it back at its side.
TEST_F(StatusPanelDriverTest, DraggingThePanelLeavesAMinimisedMainWindowAlone) {
    Program program;
    HWND hMain = nullptr, hPanel = nullptr;
    ASSERT_TRUE(Start(program, &hMain, &hPanel));
    ::SetWindowPos(hMain, nullptr, 200, 400, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
    ASSERT_TRUE(uitest::WaitUntil([&] { return PanelStandsAt(hMain, hPanel, false); }));
    const RECT panel = WindowRect(hPanel);
    ClickAt(panel.left + kMinimize.x, panel.top + kMinimize.y);
    ASSERT_TRUE(uitest::WaitUntil([&] { return ::IsIconic(hMain) != FALSE; })) << "not minimised";
    EXPECT_TRUE(uitest::WaitUntil([&] { return !::IsWindowVisible(hPanel); })) << "the panel stays in sight";
    WINDOWPLACEMENT before{};
    before.length = sizeof before;
    ASSERT_TRUE(::GetWindowPlacement(hMain, &before));
    const RECT minimised = WindowRect(hMain);

    // Shown again by hand and dragged by its right column.
    ::ShowWindow(hPanel, SW_SHOWNA);
    ASSERT_TRUE(uitest::WaitUntil([&] { return ::IsWindowVisible(hPanel) != FALSE; }));
    const POINT grip = {panel.left + kPanelWidth - 20, panel.top + 120};
    ASSERT_TRUE(uitest::WaitUntil([&] { return ::GetAncestor(::WindowFromPoint(grip), GA_ROOT) == hPanel; }));
    uitest::MouseMoveTo(grip.x, grip.y);
    uitest::MouseButton(MOUSEEVENTF_LEFTDOWN);
    for (int step = 1; step <= 4; ++step) {
        uitest::MouseMoveTo(grip.x - 10 * step, grip.y + 10 * step);
        ::Sleep(50);
    }
    uitest::MouseButton(MOUSEEVENTF_LEFTUP);
    // The panel itself moves: the drag reached it.
    EXPECT_TRUE(uitest::WaitUntil([&] { return WindowRect(hPanel).top >= panel.top + 20; }))
        << "the drag did not reach the panel";
    WINDOWPLACEMENT after{};
    after.length = sizeof after;
    ASSERT_TRUE(::GetWindowPlacement(hMain, &after));
    EXPECT_TRUE(::IsIconic(hMain));
    EXPECT_TRUE(::EqualRect(&after.rcNormalPosition, &before.rcNormalPosition))
        << "restored it would stand at " << after.rcNormalPosition.left << "," << after.rcNormalPosition.top;
    const RECT now = WindowRect(hMain);
    EXPECT_TRUE(::EqualRect(&now, &minimised)) << "the minimised main window moved to " << now.left << "," << now.top;

    ::ShowWindow(hMain, SW_RESTORE);
    EXPECT_TRUE(uitest::WaitUntil([&] { return !::IsIconic(hMain) && ::IsWindowVisible(hPanel); }));
    EXPECT_TRUE(uitest::WaitUntil([&] { return PanelStandsAt(hMain, hPanel, false); }));
    Exit(hMain, program);
}

TEST_F(StatusPanelDriverTest, TheMovieButtonLoadsItsFileAndPressedAgainTheUsersValuesReturn) {
    // Two speakers: the movie file is DVD2CH, which switches the virtual
    // speaker on in its mode 5. The user's values differ.
    ASSERT_TRUE(facade->SetSpeakerConfig(4));
    ASSERT_TRUE(facade->SetDVSEnable(0));
    ASSERT_TRUE(facade->SetDVSMode(4));
    const CString backup = SettingsFolder() + L"PARAMS_KESTRO.DAT";
    ::DeleteFileW(backup);

    auto dvs = [&](DWORD enable, DWORD mode) {
        DWORD e = 99, m = 99;
        return facade->GetDVSEnable(&e) && facade->GetDVSMode(&m) && e == enable && m == mode;
    };
    ASSERT_TRUE(dvs(0, 4));

    Program program;
    HWND hMain = nullptr, hPanel = nullptr;
    ASSERT_TRUE(Start(program, &hMain, &hPanel));
    ASSERT_TRUE(dvs(0, 4)) << "the program's start changed them";
    ClickControl(hMain, 1062);
    EXPECT_TRUE(uitest::WaitUntil([&] { return ReadSetting(L"CUSTOMER", L"APP_MODE") == L"0"; }));
    EXPECT_TRUE(uitest::WaitUntil([&] { return dvs(1, 5); })) << "DVD2CH's virtual speaker";
    EXPECT_NE(::GetFileAttributesW(backup), INVALID_FILE_ATTRIBUTES);

    ClickControl(hMain, 1062);
    EXPECT_TRUE(uitest::WaitUntil([&] { return ReadSetting(L"CUSTOMER", L"APP_MODE") == L"-1"; }));
    EXPECT_TRUE(uitest::WaitUntil([&] { return dvs(0, 4); })) << "the user's values";
    Exit(hMain, program);
}

}  // namespace
