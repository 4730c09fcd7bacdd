// The installed control panel program against the real driver on A102:
// its command line, the single instance, the log rule, the per-user folders
// "-uninstall" removes, the device-missing box and the exit. The test
// starts the program as the user would and reads back the settings file,
// the driver through the facade and the windows on the screen.
#include "DriverInstance2.h"
#include "DspFuncSupport.h"
#include "KestroAudioCenter.h"
#include "MicNotice.h"
#include "MixerSupport.h"
#include "SettingContainer.h"
#include "WndSpkTest.h"
#include "card_wave_sessions.h"
#include "installed_program.h"
#include "karaoke_driver_words.h"
#include "played_signal.h"
#include "record_source.h"
#include "settings_fixture.h"
#include "stub_vdeck.h"
#include "ui_test.h"

#include <shlobj.h>

#include <vdeck/RarezE8.h>
#include <win/devio.h>
#include <win/machine.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <map>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

const wchar_t kProfileList[] = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList";
const wchar_t kCardHostKey[] = L"Software\\TiveoX\\CardHost";

bool FileExists(const CString& path) {
    return ::GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES;
}

bool WriteFileOfSize(const CString& path, DWORD size) {
    HANDLE h = ::CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    ::SetFilePointer(h, static_cast<LONG>(size), nullptr, FILE_BEGIN);
    const BOOL ok = ::SetEndOfFile(h);
    ::CloseHandle(h);
    return ok != FALSE;
}

// A registry value of the prefix changed for one test and put back after.
class RegistryValueOverride {
public:
    RegistryValueOverride(HKEY root, LPCWSTR key, LPCWSTR name, const CString& value)
        : m_root(root), m_key(key), m_name(name) {
        wchar_t old[MAX_PATH] = {};
        DWORD size = sizeof old;
        m_bHadValue = ::RegGetValueW(root, key, name, RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, &m_type, old,
                                     &size) == ERROR_SUCCESS;
        m_old = old;
        Write(REG_SZ, value);
    }
    ~RegistryValueOverride() {
        if (m_bHadValue)
            Write(m_type, m_old);
        else
            ::RegDeleteKeyValueW(m_root, m_key, m_name);
    }
    RegistryValueOverride(const RegistryValueOverride&) = delete;
    RegistryValueOverride& operator=(const RegistryValueOverride&) = delete;

private:
    void Write(DWORD type, const CString& value) {
        EXPECT_EQ(::RegSetKeyValueW(m_root, m_key, m_name, type, value.GetString(),
                                    static_cast<DWORD>((value.GetLength() + 1) * sizeof(wchar_t))),
                  ERROR_SUCCESS);
    }

    HKEY m_root;
    LPCWSTR m_key;
    LPCWSTR m_name;
    DWORD m_type = REG_SZ;
    BOOL m_bHadValue = FALSE;
    CString m_old;
};

// The program's log switch (a ".imi" configuration beside the prefix's
// Windows folder), on or off for one case: the prefix outlives the case, and
// a case that judges the log file needs it in the state it set.
class LogSwitch {
public:
    explicit LogSwitch(bool on) {
        wchar_t windows[MAX_PATH];
        ::GetWindowsDirectoryW(windows, MAX_PATH);
        m_strPath = CString(windows) + L"\\DavIravO.ini.imi";
        ::DeleteFileW(m_strPath);
        if (on)
            m_bSet = ::WritePrivateProfileStringW(L"LX_LOG", L"OUTPUT_LOG", L"1", m_strPath) != FALSE;
    }
    ~LogSwitch() { ::DeleteFileW(m_strPath); }
    LogSwitch(const LogSwitch&) = delete;
    LogSwitch& operator=(const LogSwitch&) = delete;
    bool Set() const { return m_bSet; }

private:
    CString m_strPath;
    bool m_bSet = false;
};

// A profiles root of the test's own: a user with the panel's folder and
// another maker's, special profiles (one spelt in lower case) and a profile
// that is a link to a folder outside the root.
class FakeProfiles {
public:
    FakeProfiles() {
        wchar_t temp[MAX_PATH];
        ::GetTempPathW(MAX_PATH, temp);
        m_root.Format(L"%spanel-app-profiles-%lu\\", temp, ::GetCurrentProcessId());
        m_outside.Format(L"%spanel-app-outside-%lu\\", temp, ::GetCurrentProcessId());
        for (const wchar_t* profile : {L"alice", L"All Users", L"default user", L"NetworkService"})
            AddPanelFolder(m_root + profile);
        ::SHCreateDirectoryExW(nullptr, m_root + L"alice\\AppData\\Roaming\\OtherMaker", nullptr);
        AddPanelFolder(m_outside + L"bob");
        EXPECT_TRUE(::CreateSymbolicLinkW(m_root + L"bob", m_outside + L"bob", SYMBOLIC_LINK_FLAG_DIRECTORY))
            << ::GetLastError();
    }
    ~FakeProfiles() {
        ::RemoveDirectoryW(m_root + L"bob");
        RemoveFolderTree(m_root);
        RemoveFolderTree(m_outside);
    }
    FakeProfiles(const FakeProfiles&) = delete;
    FakeProfiles& operator=(const FakeProfiles&) = delete;

    static CString PanelFolder(const CString& profile) {
        return profile + L"\\AppData\\Roaming\\KESTRO\\" + kTitle + L"\\";
    }
    CString Root() const { return m_root; }
    CString Outside() const { return m_outside; }

private:
    static void AddPanelFolder(const CString& profile) {
        const CString folder = PanelFolder(profile);
        ::SHCreateDirectoryExW(nullptr, folder, nullptr);
        EXPECT_TRUE(WriteFileOfSize(folder + L"KestroAudioCenter.dll", 10));
    }
    CString m_root;
    CString m_outside;
};

void ExpectUninstalledOnly(const FakeProfiles& profiles) {
    EXPECT_FALSE(FileExists(FakeProfiles::PanelFolder(profiles.Root() + L"alice")));
    EXPECT_FALSE(FileExists(profiles.Root() + L"alice\\AppData\\Roaming\\KESTRO"));
    EXPECT_TRUE(FileExists(profiles.Root() + L"alice\\AppData\\Roaming\\OtherMaker"));
    for (const wchar_t* kept : {L"All Users", L"default user", L"NetworkService"})
        EXPECT_TRUE(FileExists(FakeProfiles::PanelFolder(profiles.Root() + kept) + L"KestroAudioCenter.dll")) << kept;
    EXPECT_TRUE(FileExists(FakeProfiles::PanelFolder(profiles.Outside() + L"bob") + L"KestroAudioCenter.dll"));
}

class AppDriverTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(MainWindow(), nullptr) << "a copy of the program is still running";
        ASSERT_TRUE(SUCCEEDED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
        facade = CDriverInstance2::GetInstance();
        ASSERT_NE(facade->GetAudio(), nullptr);
    }
    void TearDown() override {
        CDriverInstance2::DestroyInstance();
        ::CoUninitialize();
    }

    // Plugs exactly the rear jacks of a status word and waits until the
    // driver reports it.
    void PlugJacks(DWORD status) {
        const ULONG kPlugJack = 1;
        for (ULONG jack = 0; jack < 4; ++jack)
            ASSERT_EQ(win::MachineRequestForTest(kPlugJack, jack, (status >> jack) & 1), 0) << jack;
        ASSERT_TRUE(uitest::WaitUntil([&] {
            LxJackChangeInfo info{};
            return facade->GetJackChange(reinterpret_cast<BYTE*>(&info), sizeof info) && info.values[3] == status;
        }));
    }

    // Whether a window of the process is on the driver's list of windows
    // told of its notifications. A count taken before the program started
    // would not tell: the list may still hold the window of a program an
    // earlier case ended, which the new program's registration drops as it
    // adds its own.
    bool NotifiedWindowOf(DWORD pid) {
        DWORD count = 0;
        if (!facade->GetDriverValue("InstCount", &count))
            return false;
        for (DWORD i = 0; i < count; ++i) {
            char name[16];
            std::snprintf(name, sizeof name, "Inst%lu", i);
            DWORD value = 0;
            DWORD owner = 0;
            if (facade->GetDriverValue(name, &value) &&
                ::GetWindowThreadProcessId(reinterpret_cast<HWND>(static_cast<ULONG_PTR>(value)), &owner) &&
                owner == pid)
                return true;
        }
        return false;
    }

    // Waits for the program's main window to show and for a window of the
    // program to be on the driver's list of windows told of its
    // notifications, then moves the main window to (200, 400), with room
    // above it for the open status panel, and waits for the panel to stand
    // there.
    void WaitForNotifiedWindowWithOpenPanel(HWND* phMain, HWND* phPanel) {
        HWND hMain = nullptr;
        ASSERT_TRUE(uitest::WaitUntil([&] { return (hMain = MainWindow()) != nullptr && ::IsWindowVisible(hMain); }));
        DWORD pid = 0;
        ::GetWindowThreadProcessId(hMain, &pid);
        ASSERT_TRUE(uitest::WaitUntil([&] { return NotifiedWindowOf(pid); }))
            << "no window of the program on the driver's list";
        ::SetWindowPos(hMain, nullptr, 200, 400, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
        HWND hPanel = nullptr;
        ASSERT_TRUE(uitest::WaitUntil([&] {
            RECT main{}, panel{};
            hPanel = StatusPanelOf(hMain);
            return hPanel != nullptr && ::GetWindowRect(hMain, &main) && ::GetWindowRect(hPanel, &panel) &&
                   main.top == 400 && panel.top == main.top - 11 - 253;
        })) << "the status panel stands open above the main window";
        *phMain = hMain;
        *phPanel = hPanel;
    }

    // The driver's speaker configuration put back for the cases after on
    // the same card host, however a case that changes it ends.
    static constexpr int kStereoSpeakers = 4;
    struct SpeakerConfigRestore {
        CDriverInstance2* facade;
        int config = 0;
        ~SpeakerConfigRestore() { EXPECT_TRUE(facade->SetSpeakerConfig(config)); }
    };

    CDriverInstance2* facade = nullptr;
    // The test's display has no window manager, for which Wine waits two
    // seconds whenever a managed window goes: the program's windows are
    // left unmanaged, so that its exit takes the time it takes on Windows.
    RegistryValueOverride m_unmanaged{HKEY_CURRENT_USER, kProgramX11Key, L"Managed", L"N"};
};

TEST_F(AppDriverTest, AHiddenCopyWakesForASecondStartAndEndsForUninstall) {
    ::SHCreateDirectoryExW(nullptr, SettingsFolder(), nullptr);
    ASSERT_TRUE(WriteIniString(SettingsIni(), L"AppMain", L"ShowMainDlg", L"0"));
    Program first(L"-h");
    HWND hMain = nullptr;
    ASSERT_TRUE(uitest::WaitUntil([&] { return (hMain = MainWindow()) != nullptr; }));
    EXPECT_FALSE(::IsWindowVisible(hMain));

    {
        Program silent(L"-h");
        EXPECT_TRUE(silent.Ended());
    }
    EXPECT_FALSE(::IsWindowVisible(hMain));
    EXPECT_EQ(ReadSetting(L"AppMain", L"ShowMainDlg"), L"0");

    {
        Program second(L"");
        EXPECT_TRUE(second.Ended());
    }
    EXPECT_TRUE(uitest::WaitUntil([&] { return ::IsWindowVisible(hMain) && ::GetForegroundWindow() == hMain; }));
    EXPECT_EQ(ReadSetting(L"AppMain", L"ShowMainDlg"), L"0");
    EXPECT_EQ(MainWindow(), hMain);

    // Hidden again, the window answers the settings file's request on its
    // own: its polling timer runs.
    ::PostMessageW(hMain, WM_COMMAND, 1001, 0);
    ASSERT_TRUE(uitest::WaitUntil([&] { return !::IsWindowVisible(hMain); }));
    ASSERT_TRUE(WriteIniString(SettingsIni(), L"AppMain", L"ShowMainDlg", L"1"));
    EXPECT_TRUE(uitest::WaitUntil([&] { return ::IsWindowVisible(hMain) != FALSE; }));
    EXPECT_EQ(ReadSetting(L"AppMain", L"ShowMainDlg"), L"0");

    FakeProfiles profiles;
    RegistryValueOverride root(HKEY_LOCAL_MACHINE, kProfileList, L"ProfilesDirectory", profiles.Root());
    {
        Program uninstall(L"-uninstall");
        EXPECT_TRUE(first.Ended());
        // Wine's notification area holds the removal of an icon for two
        // seconds, so the uninstaller may give up waiting and say so; the
        // folders go either way.
        HWND hBox = nullptr;
        EXPECT_TRUE(uitest::WaitUntil(
            [&] { return uninstall.Ended(0) || (hBox = ::FindWindowW(L"#32770", kTitle)) != nullptr; }));
        if (hBox != nullptr) {
            ASSERT_TRUE(uitest::WaitUntil([&] { return ::GetForegroundWindow() == hBox; }));
            uitest::Tap(VK_RETURN);
        }
        EXPECT_TRUE(uninstall.Ended());
    }
    ExpectUninstalledOnly(profiles);
}

TEST_F(AppDriverTest, HiFiModeTogglesFromTheCommandLineAndTheLogKeepsItsLimit) {
    wchar_t temp[MAX_PATH];
    ::GetTempPathW(MAX_PATH, temp);
    const CString log = CString(temp) + L"KestroAudioCenter.log.txt";
    // Logging off: the program would open a log it had just removed.
    LogSwitch logOff(false);
    ::SHCreateDirectoryExW(nullptr, SettingsFolder(), nullptr);
    ::WritePrivateProfileStringW(L"CUSTOMER", L"APP_MODE", nullptr, SettingsIni());
    ASSERT_TRUE(facade->SetDolbyHeadphoneRoom(1));
    ASSERT_TRUE(WriteFileOfSize(log, 1048576));
    {
        Program hifi(L"HiFiMode");
        EXPECT_TRUE(hifi.Ended());
    }
    EXPECT_EQ(MainWindow(), nullptr);
    EXPECT_EQ(ReadSetting(L"CUSTOMER", L"APP_MODE"), L"3");
    int room = 0;
    EXPECT_TRUE(facade->GetDolbyHeadphoneRoom(&room));
    EXPECT_EQ(room, 3);
    EXPECT_TRUE(FileExists(log));

    ASSERT_TRUE(WriteFileOfSize(log, 1048577));
    {
        Program back(L"HiFiMode");
        EXPECT_TRUE(back.Ended());
    }
    EXPECT_EQ(ReadSetting(L"CUSTOMER", L"APP_MODE"), L"-1");
    EXPECT_TRUE(facade->GetDolbyHeadphoneRoom(&room));
    EXPECT_EQ(room, 1);
    EXPECT_FALSE(FileExists(log));
}

TEST_F(AppDriverTest, WithoutTheHostTheBoxAppearsButUninstallGoesOn) {
    // The box's caption is the product name of the installed configuration,
    // which a switched log's configuration would stand in front of.
    LogSwitch logOff(false);
    RegistryValueOverride nowhere(HKEY_LOCAL_MACHINE, kCardHostKey, L"PortFile", L"Z:\\nonexistent\\port");
    {
        Program plain(L"");
        HWND hBox = nullptr;
        ASSERT_TRUE(
            uitest::WaitUntil([&] { return (hBox = ::FindWindowW(L"#32770", L"TiveoX Audio Center")) != nullptr; }));
        ASSERT_TRUE(uitest::WaitUntil([&] { return ::GetForegroundWindow() == hBox; }));
        uitest::Tap(VK_RETURN);
        EXPECT_TRUE(plain.Ended());
    }
    EXPECT_EQ(MainWindow(), nullptr);

    FakeProfiles profiles;
    RegistryValueOverride root(HKEY_LOCAL_MACHINE, kProfileList, L"ProfilesDirectory", profiles.Root());
    {
        Program uninstall(L"-uninstall");
        EXPECT_TRUE(uninstall.Ended());
    }
    ExpectUninstalledOnly(profiles);
}

TEST_F(AppDriverTest, TrayExitTurnsKaraokeOffInTheDriver) {
    Program program(L"");
    HWND hMain = nullptr;
    ASSERT_TRUE(uitest::WaitUntil([&] { return (hMain = MainWindow()) != nullptr && ::IsWindowVisible(hMain); }));
    BOOL karaoke = FALSE;
    ASSERT_TRUE(facade->GetKaraokeEnable(&karaoke));
    EXPECT_TRUE(karaoke);
    ::PostMessageW(hMain, WM_COMMAND, 32888, 0);
    EXPECT_TRUE(program.Ended());
    ASSERT_TRUE(facade->GetKaraokeEnable(&karaoke));
    EXPECT_FALSE(karaoke);
}

// The card's S/PDIF encoder needs a stream to run: where the driver asks for
// it ("PlaySilence"), the program keeps a silent buffer playing on the card
// while the encoder is on, and only then. The encoder's state reaches the
// program as the S/PDIF page announces it, to the window with its title.
TEST_F(AppDriverTest, AnEncoderOnTheDigitalOutputKeepsASilentBufferPlayingOnTheCard) {
    constexpr int kDolbyDigitalLive = 16;
    constexpr int kPlainDigital = 256;
    constexpr UINT kCmdShow = 32887;
    constexpr UINT kCmdHide = 1001;
    // The driver's value and format put back for the cases after, however
    // this one ends.
    struct Restore {
        CDriverInstance2* facade;
        ILxMiscellaneous* misc = nullptr;
        int format = 0;
        ~Restore() {
            if (misc != nullptr) {
                EXPECT_EQ(misc->SetDriverValue("PlaySilence", 0), S_OK);
                misc->Release();
            }
            EXPECT_TRUE(facade->SetOutputFormat(format));
        }
    } restore{facade};
    ASSERT_TRUE(facade->GetOutputFormat(&restore.format));
    ASSERT_TRUE(
        SUCCEEDED(facade->GetAudio()->QueryInterface(IID_ILxMiscellaneous, reinterpret_cast<void**>(&restore.misc))));
    ILxMiscellaneous* misc = restore.misc;
    ASSERT_TRUE(facade->IsOutputFormatSupported(kDolbyDigitalLive));
    ASSERT_EQ(CardWaveSessions(), 0);

    struct Case {
        ULONG playSilence;
        int sessionsWithTheEncoder;
    };
    for (const Case& c : {Case{1, 1}, Case{0, 0}}) {
        SCOPED_TRACE("PlaySilence " + std::to_string(c.playSilence));
        ASSERT_EQ(misc->SetDriverValue("PlaySilence", c.playSilence), S_OK);
        ASSERT_TRUE(facade->SetOutputFormat(kDolbyDigitalLive));
        Program program(L"");
        HWND hMain = nullptr;
        ASSERT_TRUE(uitest::WaitUntil([&] { return (hMain = MainWindow()) != nullptr && ::IsWindowVisible(hMain); }));
        // The state is told by a posted message: a hide or show posted after
        // it is answered after it, so the sessions are looked at once the
        // window has followed.
        const auto toldThenShown = [&](BOOL bShown) {
            NotifySpdifEncoderState(nullptr);
            ::PostMessageW(hMain, WM_COMMAND, bShown ? kCmdShow : kCmdHide, 0);
            return uitest::WaitUntil([&] { return (::IsWindowVisible(hMain) != FALSE) == (bShown != FALSE); });
        };
        ASSERT_TRUE(toldThenShown(FALSE));
        EXPECT_EQ(CardWaveSessions(), c.sessionsWithTheEncoder) << "the encoder is on";
        ASSERT_TRUE(facade->SetOutputFormat(kPlainDigital));
        ASSERT_TRUE(toldThenShown(TRUE));
        EXPECT_EQ(CardWaveSessions(), 0) << "the encoder is off";
        ASSERT_TRUE(facade->SetOutputFormat(kDolbyDigitalLive));
        ASSERT_TRUE(toldThenShown(FALSE));
        EXPECT_EQ(CardWaveSessions(), c.sessionsWithTheEncoder) << "the encoder is on again";

        ::PostMessageW(hMain, WM_COMMAND, 32888, 0);
        EXPECT_TRUE(program.Ended());
        EXPECT_EQ(CardWaveSessions(), 0) << "the program's exit ends its buffer";
    }
}

// A headphone change another program announces, by its registered message
// or as 1288, is passed on to the music side's main page, which shows
// nothing of it: the program's log tells that it arrived.
TEST_F(AppDriverTest, AHeadphoneChangeAnnouncedIsPassedOnToTheMainPage) {
    wchar_t temp[MAX_PATH];
    ::GetTempPathW(MAX_PATH, temp);
    const CString log = CString(temp) + L"KestroAudioCenter.log.txt";
    LogSwitch logOn(true);
    ASSERT_TRUE(logOn.Set());
    ::DeleteFileW(log);
    const auto logHas = [&](const char* text) {
        std::ifstream in(log.ToAnsi(), std::ios::binary);
        const std::string lines((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return lines.find(text) != std::string::npos;
    };
    {
        Program program(L"");
        HWND hMain = nullptr;
        ASSERT_TRUE(uitest::WaitUntil([&] { return (hMain = MainWindow()) != nullptr && ::IsWindowVisible(hMain); }));
        ::PostMessageW(hMain, WM_COMMAND, 1010, 0);
        ::PostMessageW(hMain, ::RegisterWindowMessageW(L"Quorvel USB DH Message to ui"), 1, 0);
        ::PostMessageW(hMain, 1288, 0, 0);
        EXPECT_TRUE(uitest::WaitUntil([&] {
            return logHas("headphone change 1 told") && logHas("headphone change 0 told");
        })) << "the main page was not told";
        ::PostMessageW(hMain, WM_COMMAND, 32888, 0);
        EXPECT_TRUE(program.Ended());
    }
}

// Taken off the bus, the card ends the program cleanly on the Vista path as
// before Vista.
TEST_F(AppDriverTest, TheProgramEndsCleanlyWhenTheCardIsTakenAway) {
    constexpr ULONG kMachineRemoveCard = 17;
    constexpr ULONG kMachineInsertCard = 18;
    Program program(L"");
    ASSERT_NE(ForegroundMainWindow(), nullptr);
    ASSERT_EQ(win::MachineRequestForTest(kMachineRemoveCard, 0, 0), 0);
    EXPECT_TRUE(program.Ended());
    EXPECT_EQ(program.ExitCode(), 0u);
    ASSERT_EQ(win::MachineRequestForTest(kMachineInsertCard, 0, 0), 0);
}

}  // namespace

namespace {

struct SkinImage {
    explicit SkinImage(const wchar_t* name) : bitmap(CString(SKIN_DIR) + L"\\" + name) {}
    Gdiplus::Bitmap bitmap;
};

POINT ClientToScreenPoint(HWND hWnd, int x, int y) {
    POINT pt = {x, y};
    ::ClientToScreen(hWnd, &pt);
    return pt;
}

// The button's centre pixel on the screen against the image's centre over
// the main window's background there.
// The button's image over the dialog's background, judged at its middle
// and, where the face leaves it clear (a round face), at its top-left
// corner, which shows the background.
bool ShowsImage(HWND hMain, const RECT& rc, const wchar_t* image, Gdiplus::Bitmap& background) {
    SkinImage state(image);
    const auto clear = [&](int at) {
        Gdiplus::Color c;
        state.bitmap.GetPixel(at, at, &c);
        return c.GetA() == 0;
    };
    std::vector<POINT> spots = {{(rc.left + rc.right) / 2, (rc.top + rc.bottom) / 2}};
    if (clear(0) && clear(1) && clear(2))
        spots.push_back({rc.left + 1, rc.top + 1});
    return std::all_of(spots.begin(), spots.end(), [&](POINT spot) {
        Gdiplus::Color bg;
        background.GetPixel(spot.x, spot.y, &bg);
        const COLORREF expected =
            uitest::Blended(state.bitmap, spot.x - rc.left, spot.y - rc.top, RGB(bg.GetR(), bg.GetG(), bg.GetB()));
        const POINT pt = ClientToScreenPoint(hMain, spot.x, spot.y);
        return uitest::Near(uitest::ScreenPixel(pt.x, pt.y), expected, 8);
    });
}

// A click at the client point.
void ClickClient(HWND hMain, int x, int y) {
    const POINT pt = ClientToScreenPoint(hMain, x, y);
    uitest::ClickAt(pt.x, pt.y);
}

void MoveAway() {
    uitest::MouseMoveTo(5, 5);
}

}  // namespace

TEST_F(AppDriverTest, TheMainWindowShowsItsSkinAndItsButtonsAct) {
    uitest::GdiplusSession gdiplus;
    ::SHCreateDirectoryExW(nullptr, SettingsFolder(), nullptr);
    ASSERT_TRUE(WriteIniString(SettingsIni(), L"CUSTOMER", L"DDL_UPMIX_PROLIIx", L"1"));
    // The status panel closed: open, it would stand where the pointer is
    // moved out of the way.
    ASSERT_TRUE(WriteIniString(SettingsIni(), L"CUSTOMER", L"STATUS_PANEL_OPEN", L"false"));
    ::WritePrivateProfileStringW(L"CUSTOMER", L"APP_MODE", nullptr, SettingsIni());
    // No jack plugged, as the program last saw them: a change the program
    // finds at its start sets the output, which ends the mode clicked below.
    PlugJacks(0x0);
    ASSERT_TRUE(WriteIniString(SettingsIni(), L"Tiveo", L"JACK_STATUS", L"0"));
    int hookSwitch = 0;
    ASSERT_TRUE(AccessHookSwitch(TRUE, &hookSwitch));
    MoveAway();

    Program program(L"");
    const HWND hMain = ForegroundMainWindow();
    ASSERT_NE(hMain, nullptr);
    ::RedrawWindow(hMain, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN);

    RECT rcWindow;
    ::GetWindowRect(hMain, &rcWindow);
    EXPECT_TRUE(uitest::SaveScreenshot(rcWindow, CString(SCREENSHOT_DIR) + L"\\main_window.png"));

    // The window's shape is the mask's non-white pixels.
    SkinImage mask(L"Mask.bmp");
    SkinImage background(L"main.jpg");
    ASSERT_EQ(mask.bitmap.GetWidth(), static_cast<UINT>(rcWindow.right - rcWindow.left));
    ASSERT_EQ(mask.bitmap.GetHeight(), static_cast<UINT>(rcWindow.bottom - rcWindow.top));
    HRGN region = ::CreateRectRgn(0, 0, 0, 0);
    ASSERT_NE(::GetWindowRgn(hMain, region), ERROR);
    int mismatches = 0;
    POINT plain = {-1, -1};
    for (UINT y = 0; y < mask.bitmap.GetHeight(); y += 7) {
        for (UINT x = 0; x < mask.bitmap.GetWidth(); x += 7) {
            Gdiplus::Color c;
            mask.bitmap.GetPixel(static_cast<INT>(x), static_cast<INT>(y), &c);
            const bool opaque = !(c.GetR() == 255 && c.GetG() == 255 && c.GetB() == 255);
            mismatches += opaque != (::PtInRegion(region, static_cast<int>(x), static_cast<int>(y)) != FALSE);
            const POINT pt = ClientToScreenPoint(hMain, static_cast<int>(x), static_cast<int>(y));
            if (opaque && plain.x < 0 && x > 20 && y > 20 && ::WindowFromPoint(pt) == hMain)
                plain = {static_cast<LONG>(x), static_cast<LONG>(y)};
        }
    }
    ::DeleteObject(region);
    EXPECT_EQ(mismatches, 0);
    // Where no control lies, the background image itself.
    ASSERT_GE(plain.x, 0);
    Gdiplus::Color bg;
    background.bitmap.GetPixel(plain.x, plain.y, &bg);
    const POINT at = ClientToScreenPoint(hMain, plain.x, plain.y);
    EXPECT_TRUE(uitest::Near(uitest::ScreenPixel(at.x, at.y), RGB(bg.GetR(), bg.GetG(), bg.GetB()), 2));
    // The closed status panel lies behind the window, whose top and left
    // edge it would otherwise cover.
    HWND hPanel = nullptr;
    ASSERT_TRUE(
        uitest::WaitUntil([&] { return (hPanel = StatusPanelOf(hMain)) != nullptr && ::IsWindowVisible(hPanel); }));
    HWND below = hMain;
    while (below != nullptr && below != hPanel)
        below = ::GetWindow(below, GW_HWNDNEXT);
    EXPECT_EQ(below, hPanel) << "the main window stands in front of its status panel";

    // The low-latency channel answers here: the hook switch is there and the
    // mode buttons and the volume buttons make room for it.
    ASSERT_NE(::GetDlgItem(hMain, 1066), nullptr);
    const RECT rcMute = {538, 184, 584, 210};
    const RECT rcMusic = {520, 212, 548, 240};
    const RECT rcHook = {536, 250, 564, 278};
    // The application mode's name is wider than its 60-pixel box under the
    // Hi-Fi button: it shows whole, centred on the box, past both its sides.
    const RECT rcModeLabel = {506, 280, 566, 296};
    for (const RECT side : {RECT{rcModeLabel.left - 10, rcModeLabel.top, rcModeLabel.left, rcModeLabel.bottom},
                            RECT{rcModeLabel.right, rcModeLabel.top, rcModeLabel.right + 10, rcModeLabel.bottom}}) {
        const POINT origin = ClientToScreenPoint(hMain, side.left, side.top);
        const std::vector<DWORD> pixels = uitest::ScreenPixels(
            {origin.x, origin.y, origin.x + side.right - side.left, origin.y + side.bottom - side.top});
        int ink = 0;
        for (int y = side.top; y < side.bottom; ++y) {
            for (int x = side.left; x < side.right; ++x) {
                Gdiplus::Color c;
                background.bitmap.GetPixel(x, y, &c);
                const DWORD p = pixels[size_t(y - side.top) * size_t(side.right - side.left) + size_t(x - side.left)];
                ink += std::abs(int((p >> 16) & 0xFF) - c.GetR()) + std::abs(int((p >> 8) & 0xFF) - c.GetG()) +
                           std::abs(int(p & 0xFF) - c.GetB()) >
                       120;
            }
        }
        EXPECT_GT(ink, 0) << "no text left of " << side.right << " beside the application mode's box";
    }
    EXPECT_TRUE(ShowsImage(hMain, rcMute, L"Common\\BtnMute_Normal.png", background.bitmap));
    EXPECT_TRUE(ShowsImage(hMain, rcMusic, L"Common\\BtnMusic_Normal.png", background.bitmap));

    // Mute by a click and back.
    ClickClient(hMain, 561, 197);
    MoveAway();
    EXPECT_TRUE(
        uitest::WaitUntil([&] { return ShowsImage(hMain, rcMute, L"Common\\BtnMute_Click.png", background.bitmap); }));
    ClickClient(hMain, 561, 197);
    MoveAway();
    EXPECT_TRUE(
        uitest::WaitUntil([&] { return ShowsImage(hMain, rcMute, L"Common\\BtnMute_Normal.png", background.bitmap); }));

    // MUSIC twice: on with upmix off, then off with upmix back on.
    ClickClient(hMain, 534, 226);
    MoveAway();
    EXPECT_TRUE(uitest::WaitUntil(
        [&] { return ShowsImage(hMain, rcMusic, L"Common\\BtnMusic_Click.png", background.bitmap); }));
    EXPECT_TRUE(uitest::WaitUntil([&] { return ReadSetting(L"CUSTOMER", L"DDL_UPMIX_PROLIIx") == L"0"; }));
    EXPECT_TRUE(uitest::WaitUntil([&] { return ReadSetting(L"CUSTOMER", L"APP_MODE") == L"1"; }));
    ClickClient(hMain, 534, 226);
    MoveAway();
    EXPECT_TRUE(uitest::WaitUntil(
        [&] { return ShowsImage(hMain, rcMusic, L"Common\\BtnMusic_Normal.png", background.bitmap); }));
    EXPECT_TRUE(uitest::WaitUntil([&] { return ReadSetting(L"CUSTOMER", L"DDL_UPMIX_PROLIIx") == L"1"; }));
    EXPECT_TRUE(uitest::WaitUntil([&] { return ReadSetting(L"CUSTOMER", L"APP_MODE") == L"-1"; }));

    // The hook switch starts the hook monitor and reaches the driver.
    ClickClient(hMain, 550, 264);
    MoveAway();
    EXPECT_TRUE(uitest::WaitUntil([] { return ::FindWindowW(nullptr, L"HookWarden") != nullptr; }));
    EXPECT_TRUE(
        uitest::WaitUntil([&] { return ShowsImage(hMain, rcHook, L"Common\\BtnKz_Click.png", background.bitmap); }));
    EXPECT_TRUE(AccessHookSwitch(FALSE, &hookSwitch));
    EXPECT_EQ(hookSwitch, 1);
    ::GetWindowRect(hMain, &rcWindow);
    EXPECT_TRUE(uitest::SaveScreenshot(rcWindow, CString(SCREENSHOT_DIR) + L"\\main_window_hook_switch_on.png"));
    ClickClient(hMain, 550, 264);
    MoveAway();
    EXPECT_TRUE(
        uitest::WaitUntil([&] { return ShowsImage(hMain, rcHook, L"Common\\BtnKz_Normal.png", background.bitmap); }));
    EXPECT_TRUE(AccessHookSwitch(FALSE, &hookSwitch));
    EXPECT_EQ(hookSwitch, 0);

    ::PostMessageW(hMain, WM_COMMAND, 32888, 0);
    EXPECT_TRUE(program.Ended());
    if (HWND hWarden = ::FindWindowW(nullptr, L"HookWarden"))
        ::PostMessageW(hWarden, WM_CLOSE, 0, 0);
}

namespace {

// Both containers' main pages are child 10007: the karaoke one has the
// stage switches.
HWND KaraokeMainPage(HWND hMain) {
    for (HWND h = ::GetWindow(hMain, GW_CHILD); h != nullptr; h = ::GetWindow(h, GW_HWNDNEXT)) {
        if (::GetDlgCtrlID(h) == 10007 && ::GetDlgItem(h, 2905) != nullptr)
            return h;
    }
    return nullptr;
}

// The switch's karaoke side clicked, then the karaoke container's main
// page once it shows with its stages enabled; null when it does not.
HWND ShowKaraokeMainPage(HWND hMain) {
    ClickClient(hMain, 20, 54 + 180);
    MoveAway();
    HWND hPage = nullptr;
    const bool shown = uitest::WaitUntil([&] {
        hPage = KaraokeMainPage(hMain);
        return hPage != nullptr && ::IsWindowVisible(hPage) && ::IsWindowEnabled(::GetDlgItem(hPage, 2905));
    });
    return shown ? hPage : nullptr;
}

// The centre of a child window, in the main window's client points.
POINT ChildCentre(HWND hMain, HWND hChild) {
    RECT rc;
    ::GetWindowRect(hChild, &rc);
    POINT centre = {(rc.left + rc.right) / 2, (rc.top + rc.bottom) / 2};
    ::ScreenToClient(hMain, &centre);
    return centre;
}

// A point on a vertical slider's thumb as painted, in screen points: the
// middle of the longest run of light grey rows beside the track, where only
// the thumb is wider than the track. {-1, -1} when no thumb is seen.
POINT ThumbPoint(HWND hSlider) {
    RECT rc;
    ::GetWindowRect(hSlider, &rc);
    const int width = rc.right - rc.left, height = rc.bottom - rc.top;
    const std::vector<DWORD> pixels = uitest::ScreenPixels(rc);
    const int column = width / 2 + 5;
    int bestTop = -1, bestLength = 0;
    for (int y = 0, run = 0; y < height; ++y) {
        const DWORD p = pixels[size_t(y) * size_t(width) + size_t(column)];
        const int r = GetBValue(p), g = GetGValue(p), b = GetRValue(p);
        const bool grey = std::min({r, g, b}) > 60 && std::max({r, g, b}) - std::min({r, g, b}) < 30;
        run = grey ? run + 1 : 0;
        if (run > bestLength) {
            bestLength = run;
            bestTop = y - run + 1;
        }
    }
    if (bestLength < 4)
        return {-1, -1};
    return {rc.left + width / 2, rc.top + bestTop + bestLength / 2};
}

// A start on the music side with the microphone as the card mixer's
// recording source, the karaoke input; the karaoke side opens on its main
// page.
void RecordTheMicrophoneOnTheMusicSide() {
    SelectRecordSource(true);
    ::SHCreateDirectoryExW(nullptr, SettingsFolder(), nullptr);
    ASSERT_TRUE(WriteIniString(SettingsIni(), L"CUSTOMER", L"SETTING_TAB_MUSIC_TIVEO", L"0"));
    ASSERT_TRUE(WriteIniString(SettingsIni(), L"CUSTOMER", L"SETTING_TIVEO_INDEX", L"0"));
    MoveAway();
}

}  // namespace

// The karaoke side of the running panel, as Windows XP, where the karaoke
// input is the card mixer's recording source: its main page switches the
// chain in the driver, and when another program moves the source away the
// page disables and the chain goes off; moving it back sends the preset's
// switches again.
TEST_F(AppDriverTest, TheKaraokePageFollowsTheRecordingSourceAnotherProgramMoves) {
    RegistryValueOverride xp{HKEY_CURRENT_USER, L"Software\\Wine\\AppDefaults\\KestroAudioCenter.exe", L"Version",
                             L"winxp64"};
    ASSERT_NO_FATAL_FAILURE(RecordTheMicrophoneOnTheMusicSide());

    Program program(L"");
    const HWND hMain = ForegroundMainWindow();
    ASSERT_NE(hMain, nullptr);
    const HWND hPage = ShowKaraokeMainPage(hMain);
    ASSERT_NE(hPage, nullptr);
    RECT rcWindow;
    ::GetWindowRect(hMain, &rcWindow);
    EXPECT_TRUE(uitest::SaveScreenshot(rcWindow, CString(SCREENSHOT_DIR) + L"\\main_window_karaoke.png"));
    const std::vector<bool> stages = DriverStages();

    // The compressor's switch on the page reaches the driver.
    const bool compressor = stages[2];
    const POINT center = ChildCentre(hMain, ::GetDlgItem(hPage, 2905));
    ClickClient(hMain, center.x, center.y);
    MoveAway();
    EXPECT_TRUE(uitest::WaitUntil([&] { return DriverStages()[2] != compressor; }));
    // Back as the preset has it: a modified preset would be offered for
    // saving at the exit.
    ClickClient(hMain, center.x, center.y);
    MoveAway();
    EXPECT_TRUE(uitest::WaitUntil([&] { return DriverStages()[2] == compressor; }));

    SelectRecordSource(false);
    EXPECT_TRUE(uitest::WaitUntil([&] { return DriverStages() == std::vector<bool>(6, false); }))
        << "the chain goes off when the source leaves the karaoke inputs";
    EXPECT_TRUE(uitest::WaitUntil([&] { return !::IsWindowEnabled(::GetDlgItem(hPage, 2905)); }));
    ::GetWindowRect(hMain, &rcWindow);
    EXPECT_TRUE(uitest::SaveScreenshot(rcWindow, CString(SCREENSHOT_DIR) + L"\\main_window_karaoke_no_input.png"));
    SelectRecordSource(true);
    EXPECT_TRUE(uitest::WaitUntil([&] { return DriverStages() == stages; })) << "the preset's switches are sent again";
    EXPECT_TRUE(uitest::WaitUntil([&] { return ::IsWindowEnabled(::GetDlgItem(hPage, 2905)) != FALSE; }));

    ::PostMessageW(hMain, WM_COMMAND, 32888, 0);
    EXPECT_TRUE(program.Ended());
}

namespace {

// The side's mixer tab clicked; its shown mixer page once it is painted.
HWND ShowMixerPage(HWND hMain, int tab) {
    const HWND hTab = FindVisibleControl(hMain, tab);
    if (hTab == nullptr)
        return nullptr;
    const HWND hOther = FindVisibleControl(hMain, 10006);
    uitest::ClickWindow(hTab);
    MoveAway();
    HWND hPage = nullptr;
    if (!uitest::WaitUntil([&] { return (hPage = FindVisibleControl(hMain, 10006)) != nullptr && hPage != hOther; }))
        return nullptr;
    uitest::ShowPainted(hMain);
    uitest::ShowPainted(hPage);
    return hPage;
}

// The screen under each shown control of the page, in the order of the
// page's children.
std::vector<std::vector<DWORD>> ShownControls(HWND hPage) {
    std::vector<std::vector<DWORD>> shown;
    for (HWND h = ::GetWindow(hPage, GW_CHILD); h != nullptr; h = ::GetWindow(h, GW_HWNDNEXT)) {
        if (!::IsWindowVisible(h))
            continue;
        RECT rc{};
        ::GetWindowRect(h, &rc);
        shown.push_back(uitest::ScreenPixels(rc));
    }
    return shown;
}

}  // namespace

// Both sides' mixer pages show the card's speaker levels in their playback
// view: the karaoke side's page, opened after the music side's was left for
// another tab, draws each of its controls as the music side's page did.
TEST_F(AppDriverTest, TheKaraokeSidesMixerPageDrawsItsControls) {
    ::SHCreateDirectoryExW(nullptr, SettingsFolder(), nullptr);
    ASSERT_TRUE(WriteIniString(SettingsIni(), L"CUSTOMER", L"SETTING_TAB_MUSIC_TIVEO", L"0"));
    ASSERT_TRUE(WriteIniString(SettingsIni(), L"CUSTOMER", L"SETTING_INDEX", L"0"));
    ASSERT_TRUE(WriteIniString(SettingsIni(), L"CUSTOMER", L"SETTING_TIVEO_INDEX", L"0"));
    ASSERT_TRUE(WriteIniString(SettingsIni(), L"CUSTOMER", L"STATUS_PANEL_OPEN", L"false"));
    MoveAway();
    Program program(L"");
    const HWND hMain = ForegroundMainWindow();
    ASSERT_NE(hMain, nullptr);

    const HWND hMusic = ShowMixerPage(hMain, 1011);
    ASSERT_NE(hMusic, nullptr) << "the music side's mixer page shows";
    const std::vector<std::vector<DWORD>> music = ShownControls(hMusic);
    // Another music tab first: the music side's mixer page hides.
    const HWND hEffects = FindVisibleControl(hMain, 1012);
    ASSERT_NE(hEffects, nullptr);
    uitest::ClickWindow(hEffects);
    MoveAway();
    ASSERT_TRUE(uitest::WaitUntil([&] { return !::IsWindowVisible(hMusic); }));
    ASSERT_NE(ShowKaraokeMainPage(hMain), nullptr);
    const HWND hKaraoke = ShowMixerPage(hMain, 1020);
    ASSERT_NE(hKaraoke, nullptr) << "the karaoke side's mixer page shows";
    RECT rcWindow;
    ::GetWindowRect(hMain, &rcWindow);
    EXPECT_TRUE(uitest::SaveScreenshot(rcWindow, CString(SCREENSHOT_DIR) + L"\\main_window_karaoke_mixer.png"));

    const std::vector<std::vector<DWORD>> karaoke = ShownControls(hKaraoke);
    ASSERT_GT(music.size(), 0u);
    ASSERT_EQ(karaoke.size(), music.size());
    for (size_t i = 0; i < karaoke.size(); ++i)
        EXPECT_TRUE(karaoke[i] == music[i]) << "shown control " << i << " as on the music side";

    ::PostMessageW(hMain, WM_COMMAND, 32888, 0);
    EXPECT_TRUE(program.Ended());
}

namespace {

// The card's recording endpoints and its speakers, as the stand-in endpoint
// library lists them.
enum { kVistaMic, kVistaFrontMic, kVistaSpdifIn, kVistaStereoMix, kVistaSpeakers };
StubEndpoint VistaEndpoint(int flow, DWORD type, const char* name, unsigned long id) {
    StubEndpoint e{};
    e.flow = flow;
    e.type = type;
    std::snprintf(e.name, sizeof e.name, "%s", name);
    e.guid.Data1 = id;
    return e;
}
const StubEndpoint kVistaCardEndpoints[] = {
    VistaEndpoint(0, VDECK_TYPE_MICROPHONE, "Microphone (TiveoX)", 1),
    VistaEndpoint(0, VDECK_TYPE_MICROPHONE, "Front Microphone (TiveoX)", 2),
    VistaEndpoint(0, 8, "S/PDIF In (TiveoX)", 3),
    VistaEndpoint(0, VDECK_TYPE_CAPTURE_INPUT, "Stereo Mix (TiveoX)", 4),
    VistaEndpoint(1, VDECK_TYPE_SPEAKERS, "Speakers (TiveoX)", 5),
};

// The stand-in beside the program's second copy, sharing its state with the
// copy started after it: loaded by its path, so that its exports are the
// ones of that file.
class SharedStubVDeck {
public:
    SharedStubVDeck() {
        EXPECT_TRUE(::SetEnvironmentVariableW(kStubSectionVariable, L"panel-app-stub-vdeck"));
        m_hModule = ::LoadLibraryW(STUB_PROGRAM_DIR L"\\RarezE8.dll");
        EXPECT_NE(m_hModule, nullptr) << ::GetLastError();
    }
    ~SharedStubVDeck() {
        if (m_hModule != nullptr)
            ::FreeLibrary(m_hModule);
    }
    SharedStubVDeck(const SharedStubVDeck&) = delete;
    SharedStubVDeck& operator=(const SharedStubVDeck&) = delete;

    template <class F>
    F Export(const char* name) const {
        F f = nullptr;
        FARPROC proc = m_hModule != nullptr ? ::GetProcAddress(m_hModule, name) : nullptr;
        std::memcpy(&f, &proc, sizeof f);
        EXPECT_NE(f, nullptr) << name;
        return f;
    }

private:
    HMODULE m_hModule = nullptr;
};

}  // namespace

// The karaoke side of the running panel as on Vista, where the karaoke input
// is the endpoint library's default recording endpoint: a copy of the
// program beside the stand-in library. When another program moves the
// default off the karaoke inputs and the library tells (callback 2), the
// page disables and the chain goes off; moving it back to one sends the
// preset's switches again.
TEST_F(AppDriverTest, TheKaraokePageFollowsTheDefaultRecordingEndpointOnVista) {
    SharedStubVDeck stub;
    const auto setEndpoints = stub.Export<PFN_StubSetEndpoints>("StubSetEndpoints");
    const auto setDefault = stub.Export<PFN_StubSetDefault>("StubSetDefault");
    const auto raiseCallback = stub.Export<PFN_StubRaiseCallback>("StubRaiseCallback");
    ASSERT_TRUE(setEndpoints != nullptr && setDefault != nullptr && raiseCallback != nullptr);
    setEndpoints(kVistaCardEndpoints, static_cast<int>(std::size(kVistaCardEndpoints)), kVistaMic, kVistaSpeakers);
    ::SHCreateDirectoryExW(nullptr, SettingsFolder(), nullptr);
    ASSERT_TRUE(WriteIniString(SettingsIni(), L"CUSTOMER", L"SETTING_TAB_MUSIC_TIVEO", L"0"));
    ASSERT_TRUE(WriteIniString(SettingsIni(), L"CUSTOMER", L"SETTING_TIVEO_INDEX", L"0"));
    MoveAway();

    Program program(L"", STUB_PROGRAM_DIR L"\\KestroAudioCenter.exe");
    const HWND hMain = ForegroundMainWindow();
    ASSERT_NE(hMain, nullptr);
    const HWND hPage = ShowKaraokeMainPage(hMain);
    ASSERT_NE(hPage, nullptr);
    const std::vector<bool> stages = DriverStages();
    ASSERT_NE(stages, std::vector<bool>(6, false)) << "the preset has the chain on";

    // Another program moves the default recording endpoint and the library
    // tells; either microphone and the stereo mix are karaoke inputs.
    const struct {
        int endpoint;
        bool karaoke;
    } steps[] = {{kVistaSpdifIn, false}, {kVistaStereoMix, true}, {kVistaSpdifIn, false},
                 {kVistaFrontMic, true}, {kVistaSpdifIn, false},  {kVistaMic, true}};
    for (const auto& step : steps) {
        setDefault(0, step.endpoint);
        ASSERT_TRUE(raiseCallback(VDECK_CALLBACK_CAPTURE_DEFAULT_CHANGED, step.endpoint));
        const std::vector<bool> expected = step.karaoke ? stages : std::vector<bool>(6, false);
        EXPECT_TRUE(uitest::WaitUntil([&] { return DriverStages() == expected; }))
            << step.endpoint << (step.karaoke ? ": the preset's switches are sent again" : ": the chain goes off");
        EXPECT_TRUE(uitest::WaitUntil([&] {
            return (::IsWindowEnabled(::GetDlgItem(hPage, 2905)) != FALSE) == step.karaoke;
        })) << step.endpoint;
    }

    ::PostMessageW(hMain, WM_COMMAND, 32888, 0);
    EXPECT_TRUE(program.Ended());
    EXPECT_EQ(program.ExitCode(), 0u);
}

// Volume callbacks from the endpoint library come in bursts: ten back to
// back are handled at most once at once and once more by the flush timer.
// A callback that finds no burst open opens one and waits for the timer;
// one that finds a burst open longer than the hold-off is handled at once
// and closes it. A handling reads the master volume, which the stand-in
// library counts: the first burst, handled once by the timer, tells how many
// reads a handling makes.
TEST_F(AppDriverTest, ABurstOfVolumeCallbacksIsHandledAtMostOnceAtOnceAndOnceByTheTimer) {
    SharedStubVDeck stub;
    const auto setEndpoints = stub.Export<PFN_StubSetEndpoints>("StubSetEndpoints");
    const auto raiseCallbacks = stub.Export<PFN_StubRaiseCallbacks>("StubRaiseCallbacks");
    const auto volumeReads = stub.Export<PFN_StubVolumeReads>("StubVolumeReads");
    ASSERT_TRUE(setEndpoints != nullptr && raiseCallbacks != nullptr && volumeReads != nullptr);
    setEndpoints(kVistaCardEndpoints, static_cast<int>(std::size(kVistaCardEndpoints)), kVistaMic, kVistaSpeakers);
    MoveAway();

    Program program(L"", STUB_PROGRAM_DIR L"\\KestroAudioCenter.exe");
    const HWND hMain = ForegroundMainWindow();
    ASSERT_NE(hMain, nullptr);
    // A raise's reads at once (when it returns, the callbacks have been
    // handled or put off) and in all once `inAll` have come: a handling by
    // the timer has ended once the main window's thread takes a paint after
    // it. Every raise finds the burst before it older than the hold-off.
    ULONGLONG lastRaise = 0;
    const auto raise = [&](int count, int inAll) {
        EXPECT_TRUE(uitest::WaitUntil([&] { return ::GetTickCount64() > lastRaise + 50; }));
        lastRaise = ::GetTickCount64();
        const int before = volumeReads();
        EXPECT_TRUE(raiseCallbacks(VDECK_CALLBACK_VOLUME, kVistaSpeakers, count));
        const int atOnce = volumeReads() - before;
        EXPECT_TRUE(uitest::WaitUntil([&] { return volumeReads() - before >= inAll; })) << "the burst is handled";
        EXPECT_TRUE(uitest::Settle(hMain));
        return std::make_pair(atOnce, volumeReads() - before);
    };
    // Start-up's reads are done once the main window paints.
    ASSERT_TRUE(uitest::Settle(hMain));
    const auto first = raise(10, 1);
    EXPECT_EQ(first.first, 0) << "the first burst is handled at once";
    const int perHandling = first.second;
    ASSERT_GT(perHandling, 0) << "the first burst is never handled";
    const struct {
        const char* what;
        int count;
        int atOnce;
        int inAll;
    } steps[] = {{"a lone callback, the burst open", 1, 1, 1},
                 {"ten, no burst open", 10, 0, 1},
                 {"ten, the burst open", 10, 1, 2}};
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        const auto reads = raise(step.count, step.inAll * perHandling);
        EXPECT_EQ(reads.first, step.atOnce * perHandling) << "handled at once";
        EXPECT_EQ(reads.second, step.inAll * perHandling) << "handled in all";
    }

    ::PostMessageW(hMain, WM_COMMAND, 32888, 0);
    EXPECT_TRUE(program.Ended());
    EXPECT_EQ(program.ExitCode(), 0u);
}

// The control road: the karaoke page's equalizer dialog, one band's slider
// clicked and stepped by keys, reaches the DSP's parameter table in both
// sets as the gain's 2.26 word; the stage's check box flips its mode words
// between on (1, 2) and bypassed (3, 4).
TEST_F(AppDriverTest, TheControlRoadAnEqualizerBandMovedByKeysReachesTheDsp) {
    RegistryValueOverride xp{HKEY_CURRENT_USER, L"Software\\Wine\\AppDefaults\\KestroAudioCenter.exe", L"Version",
                             L"winxp64"};
    ASSERT_NO_FATAL_FAILURE(RecordTheMicrophoneOnTheMusicSide());

    Program program(L"");
    const HWND hMain = ForegroundMainWindow();
    ASSERT_NE(hMain, nullptr);
    const HWND hPage = ShowKaraokeMainPage(hMain);
    ASSERT_NE(hPage, nullptr);
    const int kEqStage = 4, kBand = 3;
    const UINT kEqCheckId = 2907, kEqEditId = 2908;
    const auto bandWords = [&] {
        std::map<ULONG, ULONG> words = DspWords();
        return std::make_pair(words[kEqGainSlots.setA + kBand], words[kEqGainSlots.setB + kBand]);
    };
    const auto eqMode = [] {
        std::map<ULONG, ULONG> words = DspWords();
        return std::make_pair(words[kEqSlots.mode[0]], words[kEqSlots.mode[1]]);
    };

    // The stage's check box: bypassed words, then on again (or the other way).
    const bool on = DriverStages()[kEqStage];
    const std::pair<ULONG, ULONG> onWords{1, 2}, offWords{3, 4};
    EXPECT_EQ(eqMode(), on ? onWords : offWords);
    const POINT check = ChildCentre(hMain, ::GetDlgItem(hPage, kEqCheckId));
    ClickClient(hMain, check.x, check.y);
    MoveAway();
    EXPECT_TRUE(uitest::WaitUntil([&] { return eqMode() == (on ? offWords : onWords); }));
    ClickClient(hMain, check.x, check.y);
    MoveAway();
    EXPECT_TRUE(uitest::WaitUntil([&] { return eqMode() == (on ? onWords : offWords); }));

    // The stage's dialog, from its edit button.
    RECT rcWindow;
    ::GetWindowRect(hMain, &rcWindow);
    EXPECT_TRUE(uitest::SaveScreenshot(rcWindow, CString(SCREENSHOT_DIR) + L"\\control_road_before.png"));
    // The status panel, the program's other dialog until the equalizer's.
    const HWND hPanel = StatusPanelOf(hMain);
    ASSERT_NE(hPanel, nullptr);
    const POINT edit = ChildCentre(hMain, ::GetDlgItem(hPage, kEqEditId));
    ClickClient(hMain, edit.x, edit.y);
    HWND hDialog = nullptr;
    HWND hSlider = nullptr;
    ASSERT_TRUE(uitest::WaitUntil([&] {
        hDialog = ::GetForegroundWindow();
        hSlider = hDialog != nullptr && hDialog != hMain ? ::GetDlgItem(hDialog, 3210 + kBand) : nullptr;
        return hSlider != nullptr && ::IsWindowVisible(hSlider);
    })) << "the equalizer dialog opens in front";
    // While it is open the status panel takes no input.
    EXPECT_FALSE(::IsWindowEnabled(hPanel));

    // A click on the thumb where the profile put it moves nothing: the
    // profile stays selected and no word changes.
    const auto profileName = [&] {
        wchar_t text[64] = {};
        ::GetWindowTextW(::GetDlgItem(hDialog, 3202), text, 64);
        return std::wstring(text);
    };
    const std::wstring profile = profileName();
    ASSERT_NE(profile, L"Manual") << "the dialog opens on a profile";
    const std::pair<ULONG, ULONG> opened = bandWords();
    uitest::ShowPainted(hDialog);
    const POINT thumb = ThumbPoint(hSlider);
    ASSERT_NE(thumb.x, -1) << "the band's thumb is painted";
    // Pressed and held still. The display may report the pointer's last
    // warp after the press, which reaches the slider as a move to the press
    // point with the button down; sent here once the press has taken the
    // capture.
    uitest::MouseMoveTo(thumb.x, thumb.y);
    uitest::MouseButton(MOUSEEVENTF_LEFTDOWN);
    ASSERT_TRUE(uitest::WaitUntil([&] {
        GUITHREADINFO info{};
        info.cbSize = sizeof info;
        return ::GetGUIThreadInfo(::GetWindowThreadProcessId(hSlider, nullptr), &info) && info.hwndCapture == hSlider;
    })) << "the press on the thumb holds the pointer";
    POINT report = uitest::PointerTarget();
    ::ScreenToClient(hSlider, &report);
    ::PostMessageW(hSlider, WM_MOUSEMOVE, MK_LBUTTON, MAKELPARAM(report.x, report.y));
    uitest::ShowPainted(hDialog);
    uitest::MouseButton(MOUSEEVENTF_LEFTUP);
    MoveAway();
    uitest::ShowPainted(hDialog);
    EXPECT_EQ(profileName(), profile) << "a click on the thumb keeps the profile";
    EXPECT_EQ(bandWords(), opened) << "a click on the thumb changes no word";

    // A click low on the band's track moves it and gives it the focus;
    // each Up key then steps it.
    RECT rcSlider;
    ::GetWindowRect(hSlider, &rcSlider);
    POINT low = {(rcSlider.left + rcSlider.right) / 2, rcSlider.top + (rcSlider.bottom - rcSlider.top) * 3 / 4};
    ::ScreenToClient(hMain, &low);
    ClickClient(hMain, low.x, low.y);
    MoveAway();
    std::pair<ULONG, ULONG> clicked;
    ASSERT_TRUE(uitest::WaitUntil([&] {
        clicked = bandWords();
        return clicked.first == clicked.second && static_cast<LONG>(clicked.first) < 0;
    })) << "a click low on the track gives a cut, in both sets";
    // The thumb now stands where the click was: a click on it moves nothing
    // (its centre lies on whole pixels, the value need not), and the keys
    // answer after it.
    ClickClient(hMain, low.x, low.y);
    MoveAway();
    uitest::ShowPainted(hDialog);
    EXPECT_EQ(bandWords(), clicked) << "a click on the thumb changes no word";
    // One key at a time, each step seen before the next.
    std::pair<ULONG, ULONG> stepped = clicked;
    for (int i = 0; i < 5; ++i) {
        const LONG before = static_cast<LONG>(stepped.first);
        uitest::Tap(VK_UP);
        ASSERT_TRUE(uitest::WaitUntil([&] {
            stepped = bandWords();
            return stepped.first == stepped.second && static_cast<LONG>(stepped.first) > before;
        })) << "Up key "
            << i + 1 << " steps the band up, in both sets";
    }
    // Page Down and Page Up move a tenth of the range at once, each reaching
    // both sets as a drag does.
    for (const WORD key : {VK_NEXT, VK_PRIOR}) {
        const LONG before = static_cast<LONG>(stepped.first);
        uitest::Tap(key);
        ASSERT_TRUE(uitest::WaitUntil([&] {
            stepped = bandWords();
            const LONG moved = static_cast<LONG>(stepped.first) - before;
            return stepped.first == stepped.second && (key == VK_NEXT ? moved < 0 : moved > 0);
        })) << (key == VK_NEXT ? "Page Down" : "Page Up")
            << " moves the band in both sets";
        EXPECT_NEAR(std::abs(static_cast<LONG>(stepped.first) - before) / 67108864.0, 2.4, 0.05);
    }
    // Each word is trunc(g * 2^26) of a gain g with one decimal.
    for (ULONG word : {clicked.first, stepped.first}) {
        const double tenths = std::round(static_cast<LONG>(word) / 67108864.0 * 10.0);
        EXPECT_EQ(word, GainWord(static_cast<float>(tenths / 10.0))) << static_cast<LONG>(word);
    }
    ::GetWindowRect(hMain, &rcWindow);
    EXPECT_TRUE(uitest::SaveScreenshot(rcWindow, CString(SCREENSHOT_DIR) + L"\\control_road_after.png"));
    uitest::Tap(VK_ESCAPE);
    EXPECT_TRUE(uitest::WaitUntil([&] { return !::IsWindow(hDialog); }));
    EXPECT_EQ(bandWords(), stepped) << "Esc keeps the change";
    EXPECT_TRUE(uitest::WaitUntil([&] { return ::IsWindowEnabled(hPanel) != FALSE; }));

    // The changed preset is not offered for saving on this way out.
    ::PostMessageW(hMain, WM_COMMAND, 32900, 0);
    EXPECT_TRUE(program.Ended());
}

// A jack plugged while the panel runs reaches it through the device
// library's notification: the music handler sets the output the new jacks
// call for, the music page's output list and the open status panel's output
// row show it, and the status is saved at exit.
TEST_F(AppDriverTest, AJackPluggedWhileRunningSetsTheOutputTheJacksCallFor) {
    PlugJacks(0x1);
    ASSERT_TRUE(CDspFuncSupport::setAnalogChannelByType(1));
    ::SHCreateDirectoryExW(nullptr, SettingsFolder(), nullptr);
    ASSERT_TRUE(WriteIniString(SettingsIni(), L"Tiveo", L"JACK_STATUS", L"1"));
    ASSERT_TRUE(WriteIniString(SettingsIni(), L"CUSTOMER", L"STATUS_PANEL_OPEN", L"true"));
    ASSERT_TRUE(WriteIniString(SettingsIni(), L"CUSTOMER", L"SETTING_TAB_MUSIC_TIVEO", L"0"));
    ASSERT_TRUE(WriteIniString(SettingsIni(), L"CUSTOMER", L"SETTING_INDEX", L"0"));

    // The driver lists every window registered for its notifications: the
    // plug comes once the program's window is on that list, so it is told
    // by notification, not by the look the program takes at start.
    Program program(L"");
    // Room above the main window for the open status panel, whose output
    // row then shows; the music page's main tab shows the output list.
    HWND hMain = nullptr, hPanel = nullptr;
    ASSERT_NO_FATAL_FAILURE(WaitForNotifiedWindowWithOpenPanel(&hMain, &hPanel));
    const HWND hOutputs = FindVisibleControl(hMain, 2401);
    ASSERT_NE(hOutputs, nullptr) << "the music page's analog output list";
    RECT rcOutputs{}, rcPanel{};
    ::GetWindowRect(hOutputs, &rcOutputs);
    ::GetWindowRect(hPanel, &rcPanel);
    // The list's text, not its arrow, which shows disabled while the popup
    // is open.
    rcOutputs.right -= (rcOutputs.right - rcOutputs.left) / 3;
    // The output row's analog line, under the row's label.
    const RECT rcRow = {rcPanel.left + 300, rcPanel.top + 199 + 13, rcPanel.left + 348, rcPanel.top + 199 + 27};
    MoveAway();
    ::RedrawWindow(hMain, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN);
    ::RedrawWindow(hPanel, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN);
    const std::vector<DWORD> outputsBefore = uitest::ScreenPixels(rcOutputs);
    const std::vector<DWORD> rowBefore = uitest::ScreenPixels(rcRow);
    ASSERT_TRUE(std::any_of(rowBefore.begin(), rowBefore.end(), [&](DWORD p) { return p != rowBefore[0]; }))
        << "the output row shows a name";

    // Ctrl+3 opens the analog-channel popup, whose rows depend on the jacks:
    // the plug closes it.
    ASSERT_EQ(ForegroundMainWindow(), hMain);
    uitest::Key(VK_CONTROL, false);
    uitest::Tap('3');
    uitest::Key(VK_CONTROL, true);
    HWND hPopup = nullptr;
    ASSERT_TRUE(uitest::WaitUntil([&] {
        hPopup = ::GetForegroundWindow();
        return hPopup != nullptr && hPopup != hMain && ::GetWindow(hPopup, GW_OWNER) == hMain &&
               ::IsWindowVisible(hPopup);
    })) << "Ctrl+3 opens the popup in front";
    RECT rcWindow, rcBoth;
    ::GetWindowRect(hMain, &rcWindow);
    ::UnionRect(&rcBoth, &rcWindow, &rcPanel);
    EXPECT_TRUE(uitest::SaveScreenshot(rcBoth, CString(SCREENSHOT_DIR) + L"\\notification_road_before.png"));
    const int before = CDspFuncSupport::getAnalogChannelIndex();
    PlugJacks(0x3);
    EXPECT_TRUE(uitest::WaitUntil([&] { return CDspFuncSupport::getAnalogChannelIndex() == 2; }))
        << "four channels for front and rear jacks; before: " << before;
    EXPECT_TRUE(uitest::WaitUntil([&] { return !::IsWindow(hPopup); })) << "the plug closes the popup";
    MoveAway();
    EXPECT_TRUE(uitest::WaitUntil([&] { return uitest::ScreenPixels(rcOutputs) != outputsBefore; }))
        << "the output list shows the new output";
    EXPECT_TRUE(uitest::WaitUntil([&] { return uitest::ScreenPixels(rcRow) != rowBefore; }))
        << "the status panel's output row shows the new output";
    ::GetWindowRect(hMain, &rcWindow);
    ::UnionRect(&rcBoth, &rcWindow, &rcPanel);
    EXPECT_TRUE(uitest::SaveScreenshot(rcBoth, CString(SCREENSHOT_DIR) + L"\\notification_road_after.png"));
    ::PostMessageW(hMain, WM_COMMAND, 32888, 0);
    EXPECT_TRUE(program.Ended());
    EXPECT_EQ(ReadSetting(L"Tiveo", L"JACK_STATUS"), L"3");
    WriteIniString(SettingsIni(), L"CUSTOMER", L"STATUS_PANEL_OPEN", L"false");
    PlugJacks(0x1);
}

// The first start puts the main window and the open status panel above it
// in the middle of the work area; shown again from the tray after it was
// moved off the screen, both are moved back onto it.
TEST_F(AppDriverTest, TheMainWindowAndTheStatusPanelOpenAndComeBackOnTheWorkArea) {
    ::SHCreateDirectoryExW(nullptr, SettingsFolder(), nullptr);
    ASSERT_TRUE(WriteIniString(SettingsIni(), L"CUSTOMER", L"STATUS_PANEL_OPEN", L"true"));
    MoveAway();
    Program program(L"");
    HWND hMain = nullptr, hPanel = nullptr;
    ASSERT_TRUE(uitest::WaitUntil([&] {
        return (hMain = MainWindow()) != nullptr && ::IsWindowVisible(hMain) &&
               (hPanel = StatusPanelOf(hMain)) != nullptr;
    }));
    RECT work{};
    ASSERT_TRUE(::SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0));
    const auto both = [&] {
        RECT main{}, panel{}, all{};
        ::GetWindowRect(hMain, &main);
        ::GetWindowRect(hPanel, &panel);
        ::UnionRect(&all, &main, &panel);
        return all;
    };
    const auto onWorkArea = [&] {
        const RECT all = both();
        return all.left >= work.left && all.top >= work.top && all.right <= work.right && all.bottom <= work.bottom;
    };
    EXPECT_TRUE(uitest::WaitUntil(onWorkArea)) << "both windows on the work area at the first start";
    const RECT all = both();
    EXPECT_NEAR((all.left + all.right) / 2, (work.left + work.right) / 2, 1);
    EXPECT_NEAR((all.top + all.bottom) / 2, (work.top + work.bottom) / 2, 1);
    // As the user sees it: the panel shown and painted above the main window,
    // its top row not covered by another window nor left blank.
    EXPECT_TRUE(uitest::WaitUntil([&] { return ::IsWindowVisible(hPanel) != FALSE; })) << "the panel shows";
    uitest::ShowPainted(hMain);
    uitest::ShowPainted(hPanel);
    RECT panel{};
    ::GetWindowRect(hPanel, &panel);
    const POINT panelTop = {(panel.left + panel.right) / 2, panel.top + 40};
    EXPECT_EQ(::GetAncestor(::WindowFromPoint(panelTop), GA_ROOT), hPanel) << "the panel's top lies in sight";
    const std::vector<DWORD> pixels = uitest::ScreenPixels(panel);
    EXPECT_GT(std::count_if(pixels.begin(), pixels.end(), [&](DWORD p) { return p != pixels.front(); }),
              static_cast<std::ptrdiff_t>(pixels.size() / 10))
        << "the panel is painted";
    EXPECT_TRUE(uitest::SaveScreenshot(work, CString(SCREENSHOT_DIR) + L"\\first_start.png"));

    // Off the top-left corner, hidden, then restored from the tray.
    ::SetWindowPos(hMain, nullptr, work.left - 300, work.top - 200, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    ASSERT_TRUE(uitest::WaitUntil([&] { return !onWorkArea(); }));
    ::SendMessageW(hMain, WM_COMMAND, 1001, 0);
    ASSERT_TRUE(uitest::WaitUntil([&] { return !::IsWindowVisible(hMain); }));
    ::PostMessageW(hMain, WM_COMMAND, 32887, 0);
    EXPECT_TRUE(uitest::WaitUntil([&] { return ::IsWindowVisible(hMain) && onWorkArea(); }))
        << "shown again, both windows are back on the work area";

    ::PostMessageW(hMain, WM_COMMAND, 32888, 0);
    EXPECT_TRUE(program.Ended());
    WriteIniString(SettingsIni(), L"CUSTOMER", L"STATUS_PANEL_OPEN", L"false");
}

// Each jack plugged in, pulled out and plugged in again while the program
// runs: after every event, within half a second of the card taking it, the
// open status panel's output row shows the output the card then has, in and
// out alike; first with the music side's main page not yet made, then with
// it open, when its output list and the picture beside it show the card's
// output too. The program starts on the card's output, not on the jacks it
// remembers. What an output looks like is taken from the program the first
// time the card has it, and must then come back each time it has it.
TEST_F(AppDriverTest, EachJackInOutAndInAgainShowsTheCardsOutputOnThePageAndTheStatusPanel) {
    const ULONG kPlugJack = 1;
    const ULONG kFrontHeadphoneJack = 4;
    const UINT kCmdMusicMainTab = 1010;
    PlugJacks(0x0);
    ASSERT_EQ(win::MachineRequestForTest(kPlugJack, kFrontHeadphoneJack, 0), 0);
    ASSERT_TRUE(CDspFuncSupport::setAnalogChannelByType(1));
    ASSERT_TRUE(facade->SetFrontPanelEnable(FALSE));
    ASSERT_TRUE(facade->SetDolbyHeadphoneEnable(FALSE));
    ::SHCreateDirectoryExW(nullptr, SettingsFolder(), nullptr);
    // The program last saw the first jack plugged; the card has none.
    ASSERT_TRUE(WriteIniString(SettingsIni(), L"Tiveo", L"JACK_STATUS", L"1"));
    ASSERT_TRUE(WriteIniString(SettingsIni(), L"CUSTOMER", L"STATUS_PANEL_OPEN", L"true"));
    // The music side on its mixer page: its main page is made when first shown.
    ASSERT_TRUE(WriteIniString(SettingsIni(), L"CUSTOMER", L"SETTING_TAB_MUSIC_TIVEO", L"0"));
    ASSERT_TRUE(WriteIniString(SettingsIni(), L"CUSTOMER", L"SETTING_INDEX", L"1"));
    MoveAway();

    LogSwitch logOn(true);
    Program program(L"");
    HWND hMain = nullptr, hPanel = nullptr;
    ASSERT_NO_FATAL_FAILURE(WaitForNotifiedWindowWithOpenPanel(&hMain, &hPanel));
    ASSERT_EQ(FindVisibleControl(hMain, 2401), nullptr) << "the music page's analog output list is not made yet";
    RECT rcPanel{};
    ::GetWindowRect(hPanel, &rcPanel);
    // The panel's analog line.
    const RECT rcRow = {rcPanel.left + 300, rcPanel.top + 199 + 13, rcPanel.left + 420, rcPanel.top + 199 + 27};
    // The page's output list and the speaker picture beside it, once shown.
    HWND hOutputs = nullptr;
    RECT rcPicture{};

    struct Shown {
        CString text;
        std::vector<DWORD> picture, row;
        bool operator==(const Shown&) const = default;
    };
    const auto shown = [&] {
        Shown now{CString(), {}, uitest::ScreenPixels(rcRow)};
        if (hOutputs != nullptr) {
            wchar_t text[128] = {};
            ::GetWindowTextW(hOutputs, text, 128);
            now.text = text;
            now.picture = uitest::ScreenPixels(rcPicture);
        }
        return now;
    };
    // The card's output: its analog output type and front-panel headphones.
    using Output = std::pair<int, int>;
    const auto cardOutput = [&] {
        int front = -1;
        EXPECT_TRUE(facade->GetFrontPanelEnable(&front));
        return Output(CDspFuncSupport::getAnalogChannelIndex(), front);
    };
    std::map<Output, Shown> looks;
    // Whether the panel's row shows the output.
    const auto rowShows = [&](const Output& output) {
        const std::vector<DWORD> row = uitest::ScreenPixels(rcRow);
        const auto known = looks.find(output);
        if (known != looks.end())
            return row == known->second.row;
        return std::none_of(looks.begin(), looks.end(), [&](const auto& look) { return look.second.row == row; });
    };
    // Waits until the output shows on the panel and the page; false when it
    // never does.
    const auto waitShown = [&](const Output& output) {
        const auto known = looks.find(output);
        if (known != looks.end())
            return uitest::WaitUntil([&] { return shown() == known->second; });
        // A new output: no part of what shows may be another output's.
        return uitest::WaitUntil([&] {
            const Shown now = shown();
            return (hOutputs == nullptr || !now.text.IsEmpty()) &&
                   std::all_of(looks.begin(), looks.end(), [&](const auto& look) {
                       return look.second.row != now.row &&
                              (hOutputs == nullptr ||
                               (look.second.text != now.text &&
                                (look.first.first == output.first || look.second.picture != now.picture)));
                   });
        });
    };
    const auto remember = [&](const Output& output) {
        uitest::ShowPainted(hMain);
        uitest::ShowPainted(hPanel);
        looks.try_emplace(output, shown());
    };

    EXPECT_EQ(cardOutput(), Output(1, 0)) << "with nothing plugged the card keeps its two speakers";
    EXPECT_TRUE(waitShown(Output(1, 0))) << "the panel shows the two speakers at the start";
    remember(Output(1, 0));

    // Each event changes one jack: 0-3 the rear jacks (0 the front pair,
    // which the others need), 4 the front-panel headphones (status bit 5).
    // The output is the one the jack decision gives; "keep" rows leave it.
    // The events end with nothing plugged, the output of the last kept.
    struct Event {
        DWORD status;
        Output output;
    };
    const Event events[] = {
        {0x01, {0, 0}}, {0x00, {0, 0}}, {0x01, {0, 0}},                  // jack 0: headphones, kept
        {0x03, {2, 0}}, {0x01, {0, 0}}, {0x03, {2, 0}},                  // jack 1: four channels
        {0x07, {3, 0}}, {0x03, {2, 0}}, {0x07, {3, 0}},                  // jack 2: six channels
        {0x03, {2, 0}}, {0x01, {0, 0}},                                  // back to jack 0 alone
        {0x09, {0, 0}}, {0x01, {0, 0}}, {0x09, {0, 0}}, {0x01, {0, 0}},  // jack 3 needs jack 1
        {0x00, {0, 0}},                                                  //
        {0x20, {0, 1}}, {0x00, {0, 1}}, {0x20, {0, 1}}, {0x00, {0, 1}},  // jack 4: front headphones
    };
    const auto playEvents = [&](const char* phase) {
        DWORD status = 0;
        ULONGLONG slowest = 0;
        for (const Event& event : events) {
            const DWORD changed = status ^ event.status;
            const ULONG jack = changed == 0x20 ? kFrontHeadphoneJack : static_cast<ULONG>(std::countr_zero(changed));
            const bool in = (event.status & changed) != 0;
            const std::string step = std::string(phase) + ": jack " + std::to_string(jack) + (in ? " in" : " out") +
                                     " to status " + std::to_string(event.status);
            const ULONGLONG since = ::GetTickCount64();
            ASSERT_EQ(win::MachineRequestForTest(kPlugJack, jack, in ? 1 : 0), 0) << step;
            status = event.status;
            // The card takes the output in the program's jack handler; from
            // there the panel's row has half a second to show it.
            ULONGLONG cardAt = 0, rowAt = 0;
            EXPECT_TRUE(uitest::WaitUntil([&] {
                if (cardAt == 0 && cardOutput() == event.output)
                    cardAt = ::GetTickCount64();
                if (rowAt == 0 && rowShows(event.output))
                    rowAt = ::GetTickCount64();
                return cardAt != 0 && rowAt != 0;
            })) << step
                << ": the card's output " << cardOutput().first << "/" << cardOutput().second
                << ", the panel's row shows output " << event.output.first << "/" << event.output.second << ": "
                << (rowAt != 0);
            const ULONGLONG took = rowAt - std::min(cardAt, rowAt);
            EXPECT_LE(took, 500u) << step << ": the panel's row showed the card's output only after " << took << " ms";
            slowest = std::max(slowest, rowAt - since);
            EXPECT_TRUE(waitShown(event.output))
                << step << ": the output " << event.output.first << "/" << event.output.second << " shows";
            remember(event.output);
        }
        std::printf("%s: slowest from the jack to the panel's row: %llu ms\n", phase, slowest);
    };

    playEvents("the status panel alone");
    EXPECT_EQ(looks.size(), 5u) << "speakers, rear headphones, four and six channels, front headphones";

    // The main page, made now, starts from the card's output.
    looks.clear();
    ::PostMessageW(hMain, WM_COMMAND, kCmdMusicMainTab, 0);
    ASSERT_TRUE(uitest::WaitUntil([&] { return FindVisibleControl(hMain, 2401) != nullptr; }));
    const HWND hPage = ::GetParent(::GetParent(FindVisibleControl(hMain, 2401)));
    RECT rcPage{};
    ::GetWindowRect(hPage, &rcPage);
    rcPicture = {rcPage.left + 225, rcPage.top + 18, rcPage.left + 425, rcPage.top + 218};
    hOutputs = FindVisibleControl(hMain, 2401);
    EXPECT_TRUE(waitShown(Output(0, 1))) << "the page opens on the front headphones the card kept";
    remember(Output(0, 1));
    playEvents("with the main page");
    EXPECT_EQ(looks.size(), 4u) << "rear headphones, four and six channels, front headphones";

    RECT rcWindow{}, rcBoth{};
    ::GetWindowRect(hMain, &rcWindow);
    ::UnionRect(&rcBoth, &rcWindow, &rcPanel);
    EXPECT_TRUE(uitest::SaveScreenshot(rcBoth, CString(SCREENSHOT_DIR) + L"\\jack_both_ways_last.png"));

    ::PostMessageW(hMain, WM_COMMAND, 32888, 0);
    EXPECT_TRUE(program.Ended());
    WriteIniString(SettingsIni(), L"CUSTOMER", L"STATUS_PANEL_OPEN", L"false");
    WriteIniString(SettingsIni(), L"CUSTOMER", L"SETTING_INDEX", L"0");
    PlugJacks(0x1);
}

// The music page's DSP function list in the running program: six channels
// picked by hand from its analog output list reach the driver, the list
// shown before and after; then the power warning box as the main window
// shows it, over the disabled main window until its OK button is clicked.
TEST_F(AppDriverTest, SixChannelsPickedFromTheOutputListReachTheDriverAndTheWarningBoxShows) {
    // Front, rear and centre jacks: six channels may be taken; two are set.
    PlugJacks(0x7);
    ASSERT_TRUE(CDspFuncSupport::setAnalogChannelByType(1));
    ::SHCreateDirectoryExW(nullptr, SettingsFolder(), nullptr);
    ASSERT_TRUE(WriteIniString(SettingsIni(), L"Tiveo", L"JACK_STATUS", L"7"));
    ASSERT_TRUE(WriteIniString(SettingsIni(), L"CUSTOMER", L"SETTING_TAB_MUSIC_TIVEO", L"0"));
    ASSERT_TRUE(WriteIniString(SettingsIni(), L"CUSTOMER", L"SETTING_INDEX", L"0"));
    MoveAway();

    Program program(L"");
    const HWND hMain = ForegroundMainWindow();
    ASSERT_NE(hMain, nullptr);
    HWND hList = nullptr, hOutputs = nullptr;
    ASSERT_TRUE(uitest::WaitUntil([&] {
        hList = FindVisibleControl(hMain, 2400);
        hOutputs = hList != nullptr ? FindVisibleControl(hList, 2401) : nullptr;
        return hOutputs != nullptr;
    })) << "the main page's DSP function list with its analog output list";
    RECT rcList{}, rcOutputs{};
    ::GetWindowRect(hList, &rcList);
    ::GetWindowRect(hOutputs, &rcOutputs);
    // The list's text, not its arrow.
    rcOutputs.right -= (rcOutputs.right - rcOutputs.left) / 3;
    ::RedrawWindow(hMain, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN);
    const std::vector<DWORD> outputsBefore = uitest::ScreenPixels(rcOutputs);
    EXPECT_TRUE(uitest::SaveScreenshot(rcList, CString(SCREENSHOT_DIR) + L"\\dsp_function_list_two_channels.png"));

    // The list opened by a click on its face; six channels are two rows
    // below two, past four (the keys pass over rows the jacks rule out).
    const POINT face = ChildCentre(hMain, hOutputs);
    POINT onScreen = face;
    ::ClientToScreen(hMain, &onScreen);
    const std::string before = InputState(hOutputs, onScreen);
    ClickClient(hMain, face.x, face.y);
    MoveAway();
    EXPECT_TRUE(uitest::WaitUntil([] {
        const HWND hDrop = ::FindWindowW(nullptr, L"Combo_DropList");
        return hDrop != nullptr && ::IsWindowVisible(hDrop);
    })) << "the list does not open; before the click: "
        << before << "; after: " << InputState(hOutputs, onScreen);
    uitest::Tap(VK_DOWN);
    uitest::Tap(VK_DOWN);
    uitest::Tap(VK_RETURN);
    EXPECT_TRUE(uitest::WaitUntil([&] { return CDspFuncSupport::getAnalogChannelIndex() == 3; }))
        << "six channels do not reach the driver: " << CDspFuncSupport::getAnalogChannelIndex();
    EXPECT_TRUE(uitest::WaitUntil([&] { return uitest::ScreenPixels(rcOutputs) != outputsBefore; }))
        << "the list does not show the new output";
    EXPECT_TRUE(uitest::SaveScreenshot(rcList, CString(SCREENSHOT_DIR) + L"\\dsp_function_list_six_channels.png"));

    // The box the main window brings up when the card lacks power.
    ::PostMessageW(hMain, WM_COMMAND, 10021, 0);
    HWND hBox = nullptr;
    const bool boxShown = uitest::WaitUntil([&] {
        hBox = ::FindWindowW(L"#32770", L"LX_MessageDlg_Wnd_Title");
        return hBox != nullptr && ::IsWindowVisible(hBox) && ::GetDlgItem(hBox, IDOK) != nullptr;
    });
    EXPECT_TRUE(boxShown) << "no warning box";
    if (boxShown) {
        EXPECT_FALSE(::IsWindowEnabled(hMain)) << "the box is not modal";
        ::RedrawWindow(hBox, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN);
        RECT rcBox{};
        ::GetWindowRect(hBox, &rcBox);
        EXPECT_TRUE(uitest::SaveScreenshot(rcBox, CString(SCREENSHOT_DIR) + L"\\warning_box.png"));
        const POINT ok = ChildCentre(hMain, ::GetDlgItem(hBox, IDOK));
        ClickClient(hMain, ok.x, ok.y);
        MoveAway();
        EXPECT_TRUE(uitest::WaitUntil([&] { return !::IsWindow(hBox); })) << "OK does not close the box";
        EXPECT_TRUE(uitest::WaitUntil([&] { return ::IsWindowEnabled(hMain) != FALSE; }));
    }

    ::PostMessageW(hMain, WM_COMMAND, 32888, 0);
    EXPECT_TRUE(program.Ended());
    // The rear jack and two channels, as the other tests start.
    PlugJacks(0x1);
    EXPECT_TRUE(CDspFuncSupport::setAnalogChannelByType(1));
    WriteIniString(SettingsIni(), L"Tiveo", L"JACK_STATUS", L"1");
}

namespace {

// The popup a hot key opens in front of the main window, other than the
// one open before; null when none opens. Every key travels as the user's.
HWND PopupAfterHotKey(HWND hMain, WORD key, HWND hBefore = nullptr) {
    uitest::Key(VK_CONTROL, false);
    uitest::Tap(key);
    uitest::Key(VK_CONTROL, true);
    HWND hPopup = nullptr;
    const bool shown = uitest::WaitUntil([&] {
        hPopup = ::GetForegroundWindow();
        return hPopup != nullptr && hPopup != hMain && hPopup != hBefore && ::GetWindow(hPopup, GW_OWNER) == hMain &&
               ::IsWindowVisible(hPopup);
    });
    return shown ? hPopup : nullptr;
}

// The entry one row up or down in the popup, chosen with Enter.
bool ChooseByKeys(HWND hPopup, WORD arrow) {
    uitest::Tap(arrow);
    uitest::Tap(VK_RETURN);
    return uitest::WaitUntil([&] { return !::IsWindow(hPopup); });
}

}  // namespace

// The hot keys' popups by real keys: a choice reaches the driver (sample
// rate, smart volume); another function's hot key pressed inside an open
// popup closes it and opens that function's popup.
TEST_F(AppDriverTest, HotKeyPopupsApplyTheirChoiceAndAHotKeyInsideOneChainsTheNext) {
    DWORD supported = 0;
    ASSERT_TRUE(facade->GetSupportedSampleRates(&supported));
    ASSERT_NE(supported & (supported - 1), 0u) << "at least two rates";
    DWORD before = 0;
    ASSERT_TRUE(CDspFuncSupport::accessSampleRate(FALSE, &before));
    // The list runs from the lowest rate up: the next one a row down, or
    // from the highest the one before it a row up.
    const DWORD higher = supported & ~(before | (before - 1));
    const DWORD lower = supported & (before - 1);
    const WORD arrow = higher != 0 ? VK_DOWN : VK_UP;
    DWORD expected = higher & (~higher + 1);
    for (DWORD bit = 1; higher == 0 && bit != 0 && bit <= lower; bit <<= 1)
        expected = (lower & bit) ? bit : expected;
    // Off; a set of the value in force is refused.
    int smart = 0;
    ASSERT_TRUE(facade->GetSmartVolumeEnable(&smart));
    ASSERT_TRUE(smart == 0 || facade->SetSmartVolumeEnable(0));
    // The music side's main page in view, with its rate list.
    ::SHCreateDirectoryExW(nullptr, SettingsFolder(), nullptr);
    ASSERT_TRUE(WriteIniString(SettingsIni(), L"CUSTOMER", L"SETTING_TAB_MUSIC_TIVEO", L"0"));
    ASSERT_TRUE(WriteIniString(SettingsIni(), L"CUSTOMER", L"SETTING_INDEX", L"0"));
    MoveAway();

    Program program(L"");
    const HWND hMain = ForegroundMainWindow();
    ASSERT_NE(hMain, nullptr);
    HWND hRateList = nullptr;
    ASSERT_TRUE(uitest::WaitUntil([&] {
        const HWND hList = FindVisibleControl(hMain, 2400);
        hRateList = hList != nullptr ? FindVisibleControl(hList, 2428) : nullptr;
        return hRateList != nullptr;
    })) << "the main page's rate list";
    RECT rcRate{};
    ::GetWindowRect(hRateList, &rcRate);
    rcRate.right -= (rcRate.right - rcRate.left) / 3;  // its text, not its arrow
    ::RedrawWindow(hMain, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN);
    const std::vector<DWORD> rateShownBefore = uitest::ScreenPixels(rcRate);

    // Ctrl+1: the presets; Ctrl+2 inside: the rates instead.
    const HWND hPresets = PopupAfterHotKey(hMain, '1');
    ASSERT_NE(hPresets, nullptr) << "Ctrl+1 opens the preset popup";
    const HWND hRates = PopupAfterHotKey(hMain, '2', hPresets);
    EXPECT_FALSE(::IsWindow(hPresets)) << "Ctrl+2 closes the preset popup";
    ASSERT_NE(hRates, nullptr) << "and the rate popup follows";
    ASSERT_TRUE(ChooseByKeys(hRates, arrow));
    EXPECT_TRUE(uitest::WaitUntil([&] {
        DWORD now = 0;
        return CDspFuncSupport::accessSampleRate(FALSE, &now) && now == expected;
    })) << "from 0x"
        << std::hex << before << " the rate 0x" << expected;
    EXPECT_TRUE(uitest::WaitUntil([&] { return uitest::ScreenPixels(rcRate) != rateShownBefore; }))
        << "the main page's rate list shows the new rate";

    // Ctrl+4: smart volume; its list reads on, off.
    const struct {
        WORD key;
        int on;
        const char* what;
    } smartVolume[] = {{VK_UP, 1, "smart volume on"}, {VK_DOWN, 0, "smart volume off"}};
    for (const auto& c : smartVolume) {
        const HWND hSmart = PopupAfterHotKey(hMain, '4');
        ASSERT_NE(hSmart, nullptr);
        ASSERT_TRUE(ChooseByKeys(hSmart, c.key));
        EXPECT_TRUE(uitest::WaitUntil([&] {
            int on = 1 - c.on;
            return facade->GetSmartVolumeEnable(&on) && on == c.on;
        })) << c.what;
    }

    ::PostMessageW(hMain, WM_COMMAND, 32888, 0);
    EXPECT_TRUE(program.Ended());
}

// An analog output picked from the Ctrl+3 popup while a page that shows the
// speakers is in view: the page reads the new speakers back. Two speakers
// become four: the bass page offers the side pair's size, the karaoke
// mixer's playback view a third channel strip.
TEST_F(AppDriverTest, AnAnalogOutputPickedFromItsHotKeyReloadsThePageInView) {
    const struct {
        const char* what;
        const wchar_t* karaokeSide;
        const wchar_t* indexKey;
        const wchar_t* index;
        int control;
    } cases[] = {{"the bass page", L"0", L"SETTING_INDEX", L"4", 8003},
                 {"the karaoke mixer", L"1", L"SETTING_TIVEO_INDEX", L"1", 2182}};
    SpeakerConfigRestore restore{facade};
    ASSERT_TRUE(facade->GetSpeakerConfig(&restore.config));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PlugJacks(0x3);
        ASSERT_TRUE(CDspFuncSupport::setAnalogChannelByType(1));
        const int before = CDspFuncSupport::getAnalogChannelIndex();
        ::SHCreateDirectoryExW(nullptr, SettingsFolder(), nullptr);
        ASSERT_TRUE(WriteIniString(SettingsIni(), L"Tiveo", L"JACK_STATUS", L"3"));
        ASSERT_TRUE(WriteIniString(SettingsIni(), L"CUSTOMER", L"SETTING_TAB_MUSIC_TIVEO", c.karaokeSide));
        ASSERT_TRUE(WriteIniString(SettingsIni(), L"CUSTOMER", c.indexKey, c.index));
        MoveAway();

        Program program(L"");
        const HWND hMain = ForegroundMainWindow();
        ASSERT_NE(hMain, nullptr);
        ASSERT_TRUE(uitest::WaitUntil([&] { return ::GetForegroundWindow() == hMain; }));
        EXPECT_EQ(FindVisibleControl(hMain, c.control), nullptr) << "two speakers show it already";

        const HWND hPopup = PopupAfterHotKey(hMain, '3');
        ASSERT_NE(hPopup, nullptr) << "Ctrl+3 opens the analog output popup";
        ASSERT_TRUE(ChooseByKeys(hPopup, VK_DOWN));
        ASSERT_TRUE(uitest::WaitUntil([&] { return CDspFuncSupport::getAnalogChannelIndex() != before; }))
            << "the pick did not reach the driver";
        int config = 0;
        ASSERT_TRUE(facade->GetSpeakerConfig(&config));
        EXPECT_TRUE(config == 3 || config == 5) << "speaker configuration " << config;
        EXPECT_TRUE(uitest::WaitUntil([&] { return FindVisibleControl(hMain, c.control) != nullptr; }))
            << "the page still shows two speakers";

        ::PostMessageW(hMain, WM_COMMAND, 32888, 0);
        EXPECT_TRUE(program.Ended());
    }
    PlugJacks(0x1);
}

// The hot-key editor the tray menu opens, by real keys in the program:
// Ctrl+7 typed on the preset row and OK store it, and the main window
// answers Ctrl+7 with the preset popup from then on. The tray's Exit while
// the editor holds a refusal's notice still ends the program, and stores
// nothing more.
TEST_F(AppDriverTest, TheHotKeyEditorStoresKeysTheMainWindowThenObeys) {
    constexpr UINT kCmdEditHotKeys = 32775;
    constexpr int kKeyList = 3070;
    constexpr int kOk = 3061;
    ::WritePrivateProfileStringW(L"Tiveo_HotKey", nullptr, nullptr, SettingsIni());
    MoveAway();
    Program program(L"");
    const HWND hMain = ForegroundMainWindow();
    ASSERT_NE(hMain, nullptr);

    const auto openEditor = [&] {
        ::PostMessageW(hMain, WM_COMMAND, kCmdEditHotKeys, 0);
        HWND hEditor = nullptr;
        uitest::WaitUntil([&] {
            hEditor = ::GetForegroundWindow();
            return hEditor != hMain && ::GetDlgItem(hEditor, kKeyList) != nullptr && ::IsWindowVisible(hEditor);
        });
        return ::GetDlgItem(hEditor, kKeyList) != nullptr ? hEditor : nullptr;
    };
    // The first row's keys, where a click starts capturing: they stand 100
    // pixels from the row's right end, inside the list's 2-pixel margin, in
    // a box 5 pixels wider; the rows are 25 pixels high. The first row is lit
    // once the list is drawn; capturing shows the box white. The box's
    // pixels while white, or none when capturing did not start.
    const auto capturePresetRowKeys = [&](HWND hEditor) {
        const HWND hList = ::GetDlgItem(hEditor, kKeyList);
        RECT rc;
        ::GetClientRect(hList, &rc);
        const int boxLeft = rc.right - 2 - 100 - 5;
        const POINT lit = ClientToScreenPoint(hList, 5, 2 + 12);
        const POINT boxTopLeft = ClientToScreenPoint(hList, boxLeft + 2, 2 + 5);
        const RECT box = {boxTopLeft.x, boxTopLeft.y, boxTopLeft.x + 60, boxTopLeft.y + 15};
        std::vector<DWORD> pixels;
        if (uitest::WaitUntil([&] { return GetBValue(uitest::ScreenPixel(lit.x, lit.y)) > 100; })) {
            ClickClient(hList, boxLeft + 3, 2 + 12);
            uitest::WaitUntil([&] {
                pixels = uitest::ScreenPixels(box);
                return uitest::ScreenPixel(box.left, box.top) == RGB(255, 255, 255);
            });
        }
        return std::make_pair(
            box, uitest::ScreenPixel(box.left, box.top) == RGB(255, 255, 255) ? pixels : std::vector<DWORD>());
    };

    HWND hEditor = openEditor();
    ASSERT_NE(hEditor, nullptr) << "the tray's command opens the editor";
    const auto [box, ctrl1] = capturePresetRowKeys(hEditor);
    ASSERT_FALSE(ctrl1.empty()) << "capturing on the preset row";
    uitest::Key(VK_CONTROL, false);
    uitest::Tap('7');
    uitest::Key(VK_CONTROL, true);
    EXPECT_TRUE(uitest::WaitUntil([&, box = box, ctrl1 = ctrl1] {
        return uitest::ScreenPixel(box.left, box.top) == RGB(255, 255, 255) && uitest::ScreenPixels(box) != ctrl1;
    })) << "the row shows its new keys";
    RECT rcEditor;
    ::GetWindowRect(hEditor, &rcEditor);
    uitest::SaveScreenshot(rcEditor, SCREENSHOT_DIR L"\\app_hot_key_editor.png");
    RECT rcOk;
    ::GetWindowRect(::GetDlgItem(hEditor, kOk), &rcOk);
    ::MapWindowPoints(nullptr, hEditor, reinterpret_cast<POINT*>(&rcOk), 2);
    ClickClient(hEditor, (rcOk.left + rcOk.right) / 2, (rcOk.top + rcOk.bottom) / 2);
    ASSERT_TRUE(uitest::WaitUntil([&] { return !::IsWindow(hEditor); }));
    EXPECT_EQ(ReadSetting(L"Tiveo_HotKey", L"Switch Master Preset"), L"2,55");
    const HWND hPresets = PopupAfterHotKey(hMain, '7');
    ASSERT_NE(hPresets, nullptr) << "Ctrl+7 opens the preset popup";
    uitest::Tap(VK_ESCAPE);
    ASSERT_TRUE(uitest::WaitUntil([&] { return !::IsWindow(hPresets); }));

    hEditor = openEditor();
    ASSERT_NE(hEditor, nullptr);
    ASSERT_FALSE(capturePresetRowKeys(hEditor).second.empty());
    uitest::Tap('A');  // a key alone: refused with a notice
    HWND hNotice = nullptr;
    ASSERT_TRUE(uitest::WaitUntil([&] {
        hNotice = ::GetForegroundWindow();
        return hNotice != hEditor && ::GetWindow(hNotice, GW_OWNER) == hEditor;
    })) << "the refusal's notice";
    ::PostMessageW(hMain, WM_COMMAND, 32888, 0);
    EXPECT_TRUE(program.Ended());
    EXPECT_EQ(ReadSetting(L"Tiveo_HotKey", L"Switch Master Preset"), L"2,55");
    ::WritePrivateProfileStringW(L"Tiveo_HotKey", nullptr, nullptr, SettingsIni());
}

// What the main window has no use for changes nothing: notifications it
// does not act on, a power notification whose query fails (this board
// answers no power state), Enter, a double click where a caption would be and Alt, after which its
// hot keys still work.
TEST_F(AppDriverTest, WhatTheMainWindowHasNoUseForChangesNothing) {
    const UINT kLxiNotify = 9797;
    // The mixer in front, so that a click on MAIN shows when the input
    // before it has been handled.
    ::SHCreateDirectoryExW(nullptr, SettingsFolder(), nullptr);
    ASSERT_TRUE(WriteIniString(SettingsIni(), L"CUSTOMER", L"SETTING_TAB_MUSIC_TIVEO", L"0"));
    ASSERT_TRUE(WriteIniString(SettingsIni(), L"CUSTOMER", L"SETTING_INDEX", L"1"));
    MoveAway();
    Program program(L"");
    const HWND hMain = ForegroundMainWindow();
    ASSERT_NE(hMain, nullptr);
    RECT before{};
    ::GetWindowRect(hMain, &before);
    auto unchanged = [&] {
        RECT now{};
        return ::IsWindowVisible(hMain) && ::GetForegroundWindow() == hMain && ::GetWindowRect(hMain, &now) &&
               ::EqualRect(&now, &before);
    };

    for (WPARAM code : {266u, 282u, 289u, 294u, 300u})
        ::PostMessageW(hMain, kLxiNotify, code, 0);
    uitest::Tap(VK_RETURN);
    const POINT caption = ClientToScreenPoint(hMain, 200, 12);
    uitest::MouseMoveTo(caption.x, caption.y);
    uitest::DoubleClick();
    uitest::Tap(VK_MENU);
    // The window's input is handled in order, after what was posted to it:
    // once a click on MAIN shows its page, everything before it was handled.
    ASSERT_EQ(FindVisibleControl(hMain, 3390), nullptr);
    const POINT mainTab = ChildCentre(hMain, FindVisibleControl(hMain, 1010));
    ClickClient(hMain, mainTab.x, mainTab.y);
    MoveAway();
    ASSERT_TRUE(uitest::WaitUntil([&] { return FindVisibleControl(hMain, 3390) != nullptr; })) << "MAIN took the click";
    EXPECT_TRUE(unchanged());

    // No menu mode took the keys: Ctrl+5 opens the mute popup.
    const HWND hPopup = PopupAfterHotKey(hMain, '5');
    EXPECT_NE(hPopup, nullptr) << "the hot keys still work";
    if (hPopup != nullptr) {
        uitest::Tap(VK_ESCAPE);
        EXPECT_TRUE(uitest::WaitUntil([&] { return !::IsWindow(hPopup); }));
    }
    EXPECT_TRUE(uitest::WaitUntil(unchanged));
    ::PostMessageW(hMain, WM_COMMAND, 32888, 0);
    EXPECT_TRUE(program.Ended());
}

namespace {

// One spot of a walk: the page's spot, the speaker whose clip it plays and
// the channel of the card's stream that clip must come out on.
struct WalkStep {
    int spot;
    int speaker;
    int slot;
};

// A speaker configuration set in the driver and the walk the play button
// must make in it, in order.
struct SpeakerLayout {
    const wchar_t* name;
    int config;
    std::vector<WalkStep> walk;
};

// Each speaker's clip is its own tone: 250 Hz and 125 Hz more per speaker.
double SpeakerPitch(int speaker) {
    return 250.0 + 125.0 * speaker;
}

// The speaker test page as the screen shows it: which of the spots is lit,
// told by its pixels against those of the idle page. The page is read in
// one piece, so that a spot going dark and the next lighting up are never
// seen half done.
class ShownSpeakerTest {
public:
    ShownSpeakerTest(HWND hPage, const std::vector<WalkStep>& walk) {
        ::GetWindowRect(hPage, &m_rcPage);
        for (const WalkStep& step : walk)
            m_spots.push_back(step.spot);
        m_idle = uitest::ScreenPixels(m_rcPage);
    }

    // The one spot that shows otherwise than idle; -1 when none does, -2
    // when more than one does.
    int LitSpot() const {
        const std::vector<DWORD> now = uitest::ScreenPixels(m_rcPage);
        const int width = m_rcPage.right - m_rcPage.left;
        int lit = -1;
        for (int spot : m_spots) {
            const CRect rc = CWndSpkTest::SpotRect(spot);
            bool changed = false;
            for (int y = rc.top; y < rc.bottom && !changed; ++y) {
                const size_t row = static_cast<size_t>(y) * static_cast<size_t>(width);
                changed = !std::equal(now.begin() + row + rc.left, now.begin() + row + rc.right,
                                      m_idle.begin() + row + rc.left);
            }
            if (changed)
                lit = lit == -1 ? spot : -2;
        }
        return lit;
    }

private:
    RECT m_rcPage{};
    std::vector<int> m_spots;
    std::vector<DWORD> m_idle;
};

}  // namespace

// The speaker test reached and played by the user's clicks: the music
// side's MAIN tab shows the DSP function list with the speaker test beside
// it, set up for the driver's speaker configuration; the play button walks
// the configuration's spots in order, each lit while its speaker's clip
// plays on its own channel of the card and on no other, and the page is
// idle after. Stop, clicked during a walk, ends it: no further clip plays.
TEST_F(AppDriverTest, TheSpeakerTestWalksEachLayoutsSpeakersOnTheirChannels) {
    const SpeakerLayout layouts[] = {
        {L"stereo", 4, {{CWndSpkTest::SPOT_FRONT_LEFT, 0, 0}, {CWndSpkTest::SPOT_FRONT_RIGHT, 1, 1}}},
        // The side speakers' clips go to the third and fourth channel of
        // the four.
        {L"four",
         3,
         {{CWndSpkTest::SPOT_FRONT_LEFT, 0, 0},
          {CWndSpkTest::SPOT_FRONT_RIGHT, 1, 1},
          {CWndSpkTest::SPOT_SIDE_RIGHT, 7, 3},
          {CWndSpkTest::SPOT_SIDE_LEFT, 6, 2}}},
        {L"headphone", 1, {{CWndSpkTest::SPOT_HEADPHONE_LEFT, 0, 0}, {CWndSpkTest::SPOT_HEADPHONE_RIGHT, 1, 1}}},
    };
    // A clip of about a second played out on the wall clock, with room for
    // a loaded machine.
    const int kClipMs = 6000;
    SpeakerConfigRestore restore{facade};
    ASSERT_TRUE(facade->GetSpeakerConfig(&restore.config));
    int format = 0;
    ASSERT_TRUE(facade->GetOutputFormat(&format));
    ASSERT_TRUE(format != 16 && format != 32) << "an encoder on the digital output gives the page six channels";
    ::SHCreateDirectoryExW(nullptr, SettingsFolder(), nullptr);
    // The mixer first: each layout's walk starts from a click on MAIN.
    ASSERT_TRUE(WriteIniString(SettingsIni(), L"CUSTOMER", L"SETTING_TAB_MUSIC_TIVEO", L"0"));
    ASSERT_TRUE(WriteIniString(SettingsIni(), L"CUSTOMER", L"SETTING_INDEX", L"1"));
    ASSERT_TRUE(WriteIniString(SettingsIni(), L"CUSTOMER", L"STATUS_PANEL_OPEN", L"false"));
    MoveAway();

    Program program(L"");
    const HWND hMain = ForegroundMainWindow();
    ASSERT_NE(hMain, nullptr);
    HWND hPage = nullptr;
    for (const SpeakerLayout& layout : layouts) {
        SCOPED_TRACE(layout.name);
        ASSERT_TRUE(facade->SetSpeakerConfig(layout.config));
        ASSERT_TRUE(uitest::WaitUntil([&] {
            int config = 0;
            return facade->GetSpeakerConfig(&config) && config == layout.config;
        }));
        // MAIN reloads its page as it shows it; from the mixer each time.
        if (hPage != nullptr) {
            const POINT mixer = ChildCentre(hMain, FindVisibleControl(hMain, 1011));
            ClickClient(hMain, mixer.x, mixer.y);
            MoveAway();
            ASSERT_TRUE(uitest::WaitUntil([&] { return !::IsWindowVisible(hPage); }));
        }
        const POINT mainTab = ChildCentre(hMain, FindVisibleControl(hMain, 1010));
        ClickClient(hMain, mainTab.x, mainTab.y);
        MoveAway();
        ASSERT_TRUE(uitest::WaitUntil([&] {
            hPage = FindVisibleControl(hMain, 3390);
            return hPage != nullptr && FindVisibleControl(hMain, 2400) != nullptr;
        })) << "MAIN shows the DSP function list and the speaker test";
        ::RedrawWindow(hMain, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN);
        const ShownSpeakerTest shown(hPage, layout.walk);
        RECT rcPage{};
        ::GetWindowRect(hPage, &rcPage);
        EXPECT_TRUE(
            uitest::SaveScreenshot(rcPage, CString(SCREENSHOT_DIR) + L"\\speaker_test_" + layout.name + L".png"));

        TakePlayed();
        const POINT play = ChildCentre(hMain, ::GetDlgItem(hPage, CWndSpkTest::kPlayId));
        ClickClient(hMain, play.x, play.y);
        MoveAway();
        int lit = -1;
        ASSERT_TRUE(uitest::WaitUntil([&] { return (lit = shown.LitSpot()) != -1; })) << "the walk starts";
        for (const WalkStep& step : layout.walk) {
            SCOPED_TRACE(step.spot);
            ASSERT_EQ(lit, step.spot);
            ASSERT_TRUE(uitest::WaitUntil([&] { return (lit = shown.LitSpot()) != step.spot; }, kClipMs))
                << "the spot stays lit";
            // While its clip sounded its own tone played on its channel and
            // nothing on the others; the next clip may have begun since.
            const PlayedSignal played = TakePlayed();
            ASSERT_GT(played.channels, step.slot);
            const std::vector<int> own = played.Channel(step.slot);
            EXPECT_GT(ToneLevel(own, SpeakerPitch(step.speaker), played.rate), 1000.0);
            const size_t end = LastSound(own);
            for (int other = 0; other < played.channels; ++other) {
                if (other == step.slot)
                    continue;
                std::vector<int> samples = played.Channel(other);
                samples.resize(std::min(samples.size(), end));
                EXPECT_LT(Rms(samples), 1.0) << "channel " << other;
            }
        }
        EXPECT_EQ(lit, -1) << "the page is idle after the walk";
    }

    // Stop while the first spot plays: it goes dark, the card falls silent
    // and no next spot lights up in the time of a clip.
    const ShownSpeakerTest shown(hPage, layouts[std::size(layouts) - 1].walk);
    const POINT play = ChildCentre(hMain, ::GetDlgItem(hPage, CWndSpkTest::kPlayId));
    const POINT stop = ChildCentre(hMain, ::GetDlgItem(hPage, CWndSpkTest::kStopId));
    ClickClient(hMain, play.x, play.y);
    MoveAway();
    ASSERT_TRUE(uitest::WaitUntil([&] { return shown.LitSpot() != -1; })) << "the walk starts";
    // Spaced as every click: a click right after play's could land on
    // play's tip before it has gone. A clip lasts past the spacing.
    ClickClient(hMain, stop.x, stop.y);
    MoveAway();
    EXPECT_TRUE(uitest::WaitUntil([&] { return shown.LitSpot() == -1; }, 500)) << "the spot goes dark at once";
    TakePlayed();
    EXPECT_FALSE(uitest::WaitUntil([&] { return shown.LitSpot() != -1; }, 1500)) << "the walk goes on";
    const PlayedSignal after = TakePlayed();
    for (int channel = 0; channel < after.channels; ++channel)
        EXPECT_LT(Rms(after.Channel(channel)), 1.0) << "channel " << channel << " after the stop";

    ::PostMessageW(hMain, WM_COMMAND, 32888, 0);
    EXPECT_TRUE(program.Ended());
}

namespace {

// Both setting containers' page rectangle in the main window's client.
const RECT kPageRect = {40, 54, 466, 251};

// The backgrounds a page shows where it paints nothing of its own, built as
// the program builds them: the main window's background under the page
// rectangle with the black sub-panel drawn over it (the container's), that
// with the sub-panel drawn once more (the mixer redraws its view's panel
// over its view's DC), and with the sub-panel stretched over the DSP
// function list's width (the list draws its own).
class PageBackgrounds {
public:
    enum Kind { CONTAINER, PANEL_TWICE, LIST_PANEL, KINDS };

    PageBackgrounds() {
        SkinImage main(L"main.jpg");
        SkinImage panel(L"subPanel_Black.png");
        const INT width = kPageRect.right - kPageRect.left, height = kPageRect.bottom - kPageRect.top;
        for (auto& bitmap : m_bitmaps) {
            bitmap = std::make_unique<Gdiplus::Bitmap>(width, height, PixelFormat32bppRGB);
            Gdiplus::Graphics g(bitmap.get());
            g.DrawImage(&main.bitmap, Gdiplus::Rect(0, 0, width, height), kPageRect.left, kPageRect.top, width, height,
                        Gdiplus::UnitPixel);
            g.DrawImage(&panel.bitmap, 0, 0, static_cast<INT>(panel.bitmap.GetWidth()),
                        static_cast<INT>(panel.bitmap.GetHeight()));
        }
        Gdiplus::Graphics twice(m_bitmaps[PANEL_TWICE].get());
        twice.DrawImage(&panel.bitmap, 0, 0, static_cast<INT>(panel.bitmap.GetWidth()),
                        static_cast<INT>(panel.bitmap.GetHeight()));
        Gdiplus::Graphics list(m_bitmaps[LIST_PANEL].get());
        list.SetInterpolationMode(Gdiplus::InterpolationModeHighQualityBicubic);
        list.DrawImage(&panel.bitmap, 0, 0, kListWidth, height);
    }

    COLORREF Pixel(Kind kind, int x, int y) const {
        Gdiplus::Color c;
        m_bitmaps[kind]->GetPixel(x, y, &c);
        return RGB(c.GetR(), c.GetG(), c.GetB());
    }

    // The DSP function list's width on the MAIN page.
    static const INT kListWidth = 210;

private:
    std::unique_ptr<Gdiplus::Bitmap> m_bitmaps[KINDS];
};

// A part of a page its own layout leaves empty, in page points, and the
// background that shows there; a child page that copies its background from
// its own origin shows it moved by that child's place.
struct EmptyArea {
    RECT rc;
    PageBackgrounds::Kind kind;
    POINT from;
};

// The count of the area's pixels on the screen further than a few levels
// (GDI+ blending) from the background there.
int BackgroundMismatches(const std::vector<DWORD>& screen, const PageBackgrounds& backgrounds, const EmptyArea& area) {
    const int width = kPageRect.right - kPageRect.left;
    int mismatches = 0;
    for (int y = area.rc.top; y < area.rc.bottom; ++y) {
        for (int x = area.rc.left; x < area.rc.right; ++x) {
            const DWORD shown = screen[static_cast<size_t>(y) * width + x];
            const COLORREF expected = backgrounds.Pixel(area.kind, x - area.from.x, y - area.from.y);
            const COLORREF pixel = RGB((shown >> 16) & 0xFF, (shown >> 8) & 0xFF, shown & 0xFF);
            mismatches += !uitest::Near(pixel, expected, 4);
        }
    }
    return mismatches;
}

// The tab button's face above its caption (a long one fills the button's
// width) against the image's pixel there, the face being stretched over the
// button.
bool TabShowsImage(HWND hTab, const wchar_t* image) {
    SkinImage face(image);
    RECT rc;
    ::GetWindowRect(hTab, &rc);
    const int x = (rc.right - rc.left) / 2, y = 3;
    const int ix = x * static_cast<int>(face.bitmap.GetWidth()) / (rc.right - rc.left);
    const int iy = y * static_cast<int>(face.bitmap.GetHeight()) / (rc.bottom - rc.top);
    Gdiplus::Color c;
    face.bitmap.GetPixel(ix, iy, &c);
    return uitest::Near(uitest::ScreenPixel(rc.left + x, rc.top + y), RGB(c.GetR(), c.GetG(), c.GetB()), 8);
}

}  // namespace

// Each tab of both containers clicked: its page shows the container's
// background where its own layout paints nothing, and the tab its checked
// face.
TEST_F(AppDriverTest, EachPageShowsItsBackgroundWhereItPaintsNothing) {
    uitest::GdiplusSession gdiplus;
    ::SHCreateDirectoryExW(nullptr, SettingsFolder(), nullptr);
    // Both sides start on their mixers and end on MAIN, where the program
    // opens them by default: every click changes the page.
    ASSERT_TRUE(WriteIniString(SettingsIni(), L"CUSTOMER", L"SETTING_TAB_MUSIC_TIVEO", L"0"));
    ASSERT_TRUE(WriteIniString(SettingsIni(), L"CUSTOMER", L"SETTING_INDEX", L"1"));
    ASSERT_TRUE(WriteIniString(SettingsIni(), L"CUSTOMER", L"SETTING_TIVEO_INDEX", L"1"));
    ASSERT_TRUE(WriteIniString(SettingsIni(), L"CUSTOMER", L"STATUS_PANEL_OPEN", L"false"));
    MoveAway();
    using B = PageBackgrounds;
    const int W = kPageRect.right - kPageRect.left, H = kPageRect.bottom - kPageRect.top;
    // The speaker test stands at (225, 18) on MAIN and copies the page's
    // background from its own origin.
    const POINT speakerTest = {225, 18};
    struct Page {
        const wchar_t* name;
        bool karaoke;
        int tab;
        int child;
        std::vector<EmptyArea> empty;
    };
    const Page pages[] = {
        // Above the room effect's title and below its size choice; right
        // of the equalizer's highest band (that half copies the background
        // behind it).
        {L"music_effect",
         false,
         1012,
         10002,
         {{{0, 0, 184, 5}, B::CONTAINER, {}},
          {{0, 175, 184, H}, B::CONTAINER, {}},
          {{410, 0, W, 80}, B::CONTAINER, {}},
          {{0, 0, 5, 78}, B::CONTAINER, {}}}},
        // Above the switch buttons; between their row and the crossover
        // slider; left of the room below the speaker choice.
        {L"music_flexbass",
         false,
         1014,
         10005,
         {{{0, 0, W, 10}, B::CONTAINER, {}}, {{0, 30, W, 35}, B::CONTAINER, {}}, {{0, 110, 150, H}, B::CONTAINER, {}}}},
        // Above the view tabs; right of the reset button; below the strips.
        {L"music_mixer",
         false,
         1011,
         10006,
         {{{0, 0, W, 12}, B::PANEL_TWICE, {}},
          {{372, 0, W, H}, B::PANEL_TWICE, {}},
          {{0, 180, W, H}, B::PANEL_TWICE, {}}}},
        // The list's margin left of and above its dark panel; the gap
        // between the list and the speaker test; the speaker test right of
        // its room picture and left of its buttons below it.
        {L"music_main",
         false,
         1010,
         10007,
         {{{0, 0, 18, H}, B::LIST_PANEL, {}},
          {{0, 0, B::kListWidth, 8}, B::LIST_PANEL, {}},
          {{B::kListWidth, 0, 225, H}, B::CONTAINER, {}},
          {{397, 18, 425, H}, B::CONTAINER, speakerTest},
          {{225, 148, 310, H}, B::CONTAINER, speakerTest}}},
        // Above the switch buttons; between them and the key shifting row;
        // below the vocal cancellation row.
        {L"karaoke_enhancer",
         true,
         1021,
         10001,
         {{{0, 0, W, 10}, B::CONTAINER, {}}, {{0, 30, W, 40}, B::CONTAINER, {}}, {{0, 110, W, H}, B::CONTAINER, {}}}},
        {L"karaoke_mixer",
         true,
         1020,
         10006,
         {{{0, 0, W, 12}, B::PANEL_TWICE, {}},
          {{372, 0, W, H}, B::PANEL_TWICE, {}},
          {{0, 180, W, H}, B::PANEL_TWICE, {}}}},
        // Above the profile row; right of the bypass and edit buttons;
        // below the reverb row.
        {L"karaoke_main",
         true,
         1019,
         10007,
         {{{0, 0, W, 16}, B::CONTAINER, {}}, {{412, 0, W, H}, B::CONTAINER, {}}, {{0, 190, W, H}, B::CONTAINER, {}}}},
    };
    const PageBackgrounds backgrounds;
    // The empty areas are the two-speaker layout's: the bass page shows a
    // row for the side pair with four speakers, whatever a case before left.
    SpeakerConfigRestore restore{facade};
    ASSERT_TRUE(facade->GetSpeakerConfig(&restore.config));
    ASSERT_TRUE(facade->SetSpeakerConfig(kStereoSpeakers));

    Program program(L"");
    const HWND hMain = ForegroundMainWindow();
    ASSERT_NE(hMain, nullptr);
    for (const Page& page : pages) {
        SCOPED_TRACE(page.name);
        if (page.karaoke && FindVisibleControl(hMain, page.tab) == nullptr) {
            ClickClient(hMain, 20, 54 + 180);
            MoveAway();
            ASSERT_TRUE(uitest::WaitUntil([&] { return FindVisibleControl(hMain, page.tab) != nullptr; }));
        }
        const HWND hTab = FindVisibleControl(hMain, page.tab);
        ASSERT_NE(hTab, nullptr) << "the container offers the tab";
        const POINT tab = ChildCentre(hMain, hTab);
        ClickClient(hMain, tab.x, tab.y);
        MoveAway();
        HWND hPage = nullptr;
        ASSERT_TRUE(uitest::WaitUntil([&] { return (hPage = FindVisibleControl(hMain, page.child)) != nullptr; }));
        ::RedrawWindow(hMain, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN);

        RECT rcPage{};
        ::GetWindowRect(hPage, &rcPage);
        const POINT origin = ClientToScreenPoint(hMain, kPageRect.left, kPageRect.top);
        ASSERT_EQ(rcPage.left, origin.x);
        ASSERT_EQ(rcPage.top, origin.y);
        ASSERT_EQ(rcPage.right - rcPage.left, W);
        ASSERT_EQ(rcPage.bottom - rcPage.top, H);
        EXPECT_TRUE(uitest::SaveScreenshot(rcPage, CString(SCREENSHOT_DIR) + L"\\page_" + page.name + L".png"));
        const std::vector<DWORD> screen = uitest::ScreenPixels(rcPage);
        for (const EmptyArea& area : page.empty) {
            EXPECT_EQ(BackgroundMismatches(screen, backgrounds, area), 0)
                << "(" << area.rc.left << ", " << area.rc.top << ")-(" << area.rc.right << ", " << area.rc.bottom
                << ")";
        }
        EXPECT_TRUE(TabShowsImage(hTab, L"Common\\Btn1_Power.png"));
    }
    ::PostMessageW(hMain, WM_COMMAND, 32888, 0);
    EXPECT_TRUE(program.Ended());
}
