// The application's start-up and exit: the command line, the single
// instance, the log, the device library, the per-user folders of
// "-uninstall" and the main window.
#include "AppMode.h"
#include "AppProgram.h"
#include "DrawHelpers.h"
#include "DriverInstance2.h"
#include "DriverMonitor.h"
#include "DspFuncSupport.h"
#include "DevEvent.h"
#include "KestroAudioCenter.h"
#include "KestroAudioCenterDlg.h"
#include "LxLog.h"
#include "MainSkinFiles.h"
#include "MixerSupport.h"
#include "PopupListDlg.h"
#include "SettingContainer.h"
#include "SharedStrings.h"
#include "SkinButton.h"
#include "TiveoHotKey.h"
#include "VDeckFunc.h"
#include "EffectWnd.h"

#include <gdiplus.h>
#include <shellapi.h>

namespace {

// Runs the program's life from the first command-line check to the final clean-up. StartProgram
// works in a fixed order: single-instance check, log, device library, paths and skin, then either
// the work of a command-line switch or the main window. Each early return leaves m_pMainWnd unset,
// and MFC still calls EndProgram afterwards, so m_bQuietExit tells it whether there is anything to
// take down. The static theProgram object at the end hands the framework's calls to theApp and
// answers other modules' questions about the main window.
const wchar_t kLogFileName[] = L"KestroAudioCenter.log.txt";
const ULONGLONG kMaxKeptLogBytes = 1048576;
const wchar_t kMixerMonitorFile[] = L"MixWard.exe";
const wchar_t kMixerMonitorTitle[] = L"MixerMonitor";
const wchar_t kProfileList[] = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList";
const DWORD kCloseWaitMs = 2000;
const UINT kCmdRemoteExit = 32900;

ULONG_PTR g_gdiplusToken = 0;

// Wraps the singleton's member call in a plain function, because the popup list takes its hot-key
// lookup as a function pointer.
int FindHotKeyFunction(int key) {
    return CTiveoHotKey::GetInstance()->FindFunctionByKey(key);
}

// A folder that is a real directory here, not a link to another place.
BOOL IsPlainFolder(const CString& path) {
    // A path that does not exist yields INVALID_FILE_ATTRIBUTES, which has all bits set and would
    // pass the directory test, so it is ruled out first.
    const DWORD attributes = ::GetFileAttributesW(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
           !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// The profiles root the system keeps its users' folders in, with a trailing
// "\"; empty when the list cannot be read.
CString GetProfilesRoot() {
    wchar_t value[MAX_PATH] = {};
    // One character less than the buffer keeps the last element zero. RegGetValueW expands a
    // REG_EXPAND_SZ value before it checks the type, so a path stored with an environment variable
    // also passes as REG_SZ.
    DWORD size = sizeof value - sizeof(wchar_t);
    if (::RegGetValueW(HKEY_LOCAL_MACHINE, kProfileList, L"ProfilesDirectory", RRF_RT_REG_SZ, nullptr, value, &size) !=
        ERROR_SUCCESS)
        return CString();
    CString root = value;
    if (!root.IsEmpty() && root.Right(1) != L"\\")
        root += L"\\";
    return root;
}

BOOL IsSpecialProfile(const CString& path) {
    // Matched as lower-case substrings of the whole path. The last entry catches the "." and ".."
    // that a folder search returns: "C:\Users\.." contains "\.". Without it the deletion could
    // climb out of the profiles root. A folder whose name merely begins with a dot is skipped too.
    static const wchar_t* const kSkipped[] = {L"all users", L"default user", L"localservice", L"networkservice",
                                              L"\\."};
    CString lower = path.Mid(1);
    lower.MakeLower();
    for (const wchar_t* name : kSkipped) {
        if (lower.Find(name) >= 0)
            return TRUE;
    }
    return FALSE;
}

// Returns the argument after the program name, or an empty string when there is none or parsing
// fails; freeing a null argv is harmless.
CString FirstArgument() {
    int count = 0;
    LPWSTR* argv = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    CString first;
    if (argv != nullptr && count > 1)
        first = argv[1];
    ::LocalFree(argv);
    return first;
}

}  // namespace

BOOL CKestroAudioCenterApp::StartProgram() {
    const CString first = FirstArgument();
    const BOOL bUninstall = first == L"-uninstall";
    m_bHiddenStart = first == L"-h";

    // The title names the mutex, so it must be known first. The handle is never closed by hand:
    // the system holds the name until the process ends, which is what a second copy detects.
    m_strWindowTitle = GetAppWindowTitle();
    ::CreateMutexW(nullptr, FALSE, m_strWindowTitle);
    // The error code must be read straight after CreateMutexW, before another call replaces it. An
    // uninstall run goes on despite a running copy, since it has to close that copy itself.
    if (::GetLastError() == ERROR_ALREADY_EXISTS && !bUninstall) {
        if (!m_bHiddenStart)
            ShowRunningInstance();
        // This copy has not yet initialised COM, the log or the device library, so EndProgram must
        // not release them.
        m_bQuietExit = TRUE;
        return FALSE;
    }

    ::CoInitialize(nullptr);
    SetUpLog();

    CDriverInstance2* pFacade = CDriverInstance2::GetInstance();
    // Initialize runs for an uninstall too, but its failure is then ignored: the settings folders
    // must go even when the card is absent.
    if (pFacade->Initialize() == nullptr && !bUninstall) {
        if (!m_bHiddenStart)
            ShowDeviceMissingMessage();
        return FALSE;
    }
    CheckBoardModel();
    SetModulePaths();
    SetUpSettingsFiles();
    SetUpSkin();

    // The running copy is asked to end before the folders are deleted. If it outlasts the wait,
    // the deletion still goes ahead.
    if (bUninstall) {
        CloseRunningInstance();
        DeleteUserSettingsFolders();
        return FALSE;
    }
    // TRUE without a main window still ends the process: CWinApp::Run posts the quit message
    // itself when m_pMainWnd is null. The toggle is reached only when no other copy runs, because
    // the mutex check returns earlier.
    if (first == L"HiFiMode") {
        ToggleHiFiModeFromCommandLine();
        return TRUE;
    }
    if (!IsOSVistaOrLater())
        StartMixerMonitor();

    // Only a query that succeeds and reports no power writes the setting; a card that cannot
    // answer leaves it alone.
    int connected = 0;
    if (CDspFuncSupport::getAuxPowerConnected(&connected) && !connected)
        WriteSetting(L"AppMain", L"ExeCalled", L"1");

    AfxEnableControlContainer();
    pFacade->GetMixerName(m_strMixerName);

    // GDI+ has to be running before the first Image is built below.
    Gdiplus::GdiplusStartupInput input;
    Gdiplus::GdiplusStartup(&g_gdiplusToken, &input, nullptr);

    if (!LoadLanguage(ReadLanguageSetting())) {
        AfxMessageBox(L"Failed to find resource file!");
        return FALSE;
    }

    // Loaded only to prove that the skin can be read. The texts are loaded before this, so the
    // failure message can appear in the user's language; the English one stands in when the key
    // has no text.
    Gdiplus::Image background(ResolveSkinFile(m_strSkinPath + mainskinfiles::kBackground));
    if (background.GetLastStatus() != Gdiplus::Ok) {
        CString text = GetStringByKey(L"IDS_TIVEO_APP_LOAD_FILE_FAIL_AND_EXIT_APP");
        if (text.IsEmpty())
            text = L"File is damaged and can not run the program.";
        AfxMessageBox(text);
        return TRUE;
    }

    CxSkinButton::LoadSharedImages(*this);
    CPopupListDlg::SetHotKeyLookup(&FindHotKeyFunction);
    SetKaraokeStartState();

    // Created last, once texts, skin images, hot-key lookup and karaoke state are in place. The
    // application object itself serves as the dialog's skin context.
    m_pMainWnd = new CKestroAudioCenterDlg(*this, nullptr);
    return TRUE;
}

// The order matters: the driver monitor is told of the exit before the objects it may work with
// go, the mixer goes before the device connection, and the log is deleted after the rest of the
// clean-up. CoUninitialize balances the CoInitialize in StartProgram, which a quiet exit never
// reached.
int CKestroAudioCenterApp::EndProgram() {
    CDriverInstance2::GetInstance()->SetKaraokeEnable(FALSE);
    if (!m_bQuietExit) {
        CloseMixerMonitor();
        CDriverMonitor::GetInstance()->SetExiting();
        CDevEventInstance::DestroyInstance();
        // The card mixer's handle goes while the connection to the card
        // still serves it, not in the exit's own clean-up.
        CMixerSupport::DeleteInstance();
        CDriverInstance2::DestroyInstance();
        CVDeckFunc::Unload();
        ::CoUninitialize();
        delete LxLogImpl::GetInstance();
    }
    return CWinApp::ExitInstance();
}

void CKestroAudioCenterApp::ShowRunningInstance() {
    HWND hRunning = ::FindWindowW(L"#32770", m_strWindowTitle);
    if (hRunning == nullptr)
        return;
    // StartProgram has not set the paths or the settings files at this point, and the request
    // below is written to those settings before the window is told.
    SetModulePaths();
    SetUpSettingsFiles();
    WriteSetting(L"AppMain", L"ShowMainDlg", L"1");
    ::SendMessageW(hRunning, WM_LX_APP_MONITOR_MAIN_WND, 0, 0);
    ::SetForegroundWindow(hRunning);
    ::SetWindowPos(hRunning, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOMOVE);
    ::SetWindowPos(hRunning, HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOMOVE);
}

void CKestroAudioCenterApp::SetUpLog() {
    wchar_t folder[MAX_PATH] = {};
    ::GetTempPathW(MAX_PATH, folder);
    const CString path = CString(folder) + kLogFileName;
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (::GetFileAttributesExW(path, GetFileExInfoStandard, &data)) {
        // The two halves are joined to 64 bits before the comparison. A log of exactly 1048576
        // bytes is kept; one of 1048577 is deleted.
        const ULONGLONG size = (static_cast<ULONGLONG>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
        if (size > kMaxKeptLogBytes)
            ::DeleteFileW(path);
    }
    if (IsLogOutputEnabled()) {
        if (LxLogImpl* pLog = LxLogImpl::GetInstance())
            pLog->Open(path);
    }
}

void CKestroAudioCenterApp::ShowDeviceMissingMessage() {
    // The device check fails before StartProgram reaches these steps, so the message prepares its
    // own paths, settings and skin to find its text.
    SetModulePaths();
    SetUpSettingsFiles();
    SetUpSkin();
    if (!LoadLanguage(ReadLanguageSetting())) {
        AfxMessageBox(L"Failed to find resource file!");
        return;
    }
    CString caption = m_strWindowTitle;
    wchar_t ini[MAX_PATH] = {};
    if (GetLxiConfigIniPath(ini)) {
        wchar_t name[MAX_PATH] = {};
        // The returned length is 0 when the name is missing or empty, and the window title then
        // stays as the caption.
        if (::GetPrivateProfileStringW(L"PRODUCT", L"NAME", L"", name, MAX_PATH, ini) > 0)
            caption = name;
    }
    ::MessageBoxW(nullptr, GetStringByKey(L"IDS_PLUGIN_DEVICE_MSG"), caption, MB_ICONEXCLAMATION);
}

void CKestroAudioCenterApp::CloseRunningInstance() {
    HWND hRunning = ::FindWindowW(L"#32770", m_strWindowTitle);
    if (hRunning == nullptr)
        return;
    // The process handle is opened before the exit request is posted; afterwards the process might
    // be gone and its id no longer valid.
    DWORD pid = 0;
    ::GetWindowThreadProcessId(hRunning, &pid);
    // Waiting for it to end is all this process needs of the other one.
    HANDLE hProcess = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
    ::PostMessageW(hRunning, WM_COMMAND, kCmdRemoteExit, 0);
    if (hProcess == nullptr)
        return;
    // A timeout after 2000 ms is only reported to the user; the caller carries on.
    if (::WaitForSingleObject(hProcess, kCloseWaitMs) != WAIT_OBJECT_0)
        ::MessageBoxW(nullptr, L"Failed to close KestroAudioCenterTiveo.exe!", m_strWindowTitle, MB_OK);
    ::CloseHandle(hProcess);
}

void CKestroAudioCenterApp::DeleteUserSettingsFolders() {
    const CString root = GetProfilesRoot();
    if (root.IsEmpty()) {
        LXLOG(L"[CKestroAudioCenterApp::DeleteUserSettingsFolders] the system lists no profiles folder\n");
        return;
    }
    // The first component is cut from this below. For "\AppData\Roaming\" the search from index 1
    // finds the separator at 8, giving "\AppData"; for "\Application Data\" the cut yields the
    // whole folder, which is then simply checked twice.
    const CString roaming = IsOSVistaOrLater() ? L"\\AppData\\Roaming\\" : L"\\Application Data\\";
    WIN32_FIND_DATAW find{};
    HANDLE hFind = ::FindFirstFileW(root + L"*.*", &find);
    if (hFind == INVALID_HANDLE_VALUE)
        return;
    do {
        const CString profile = root + find.cFileName;
        // In a do-while loop, continue jumps to the FindNextFileW condition, so a skipped entry
        // still advances the search.
        if (!(find.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
            (find.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) || IsSpecialProfile(profile))
            continue;
        // Every step down must stay inside the profile.
        const CString appData = profile + roaming.Left(roaming.Find(L'\\', 1));
        const CString vendor = profile + roaming + m_strVendorFolder;
        const CString settings = vendor + L"\\" + m_strWindowTitle + L"\\";
        if (!IsPlainFolder(appData) || !IsPlainFolder(profile + roaming) || !IsPlainFolder(vendor) ||
            !IsPlainFolder(settings))
            continue;
        // RemoveDirectoryW removes only empty folders, so the files go first. A vendor folder that
        // still holds something else survives.
        DeleteFilesInFolder(settings);
        ::RemoveDirectoryW(settings);
        ::RemoveDirectoryW(vendor);
    } while (::FindNextFileW(hFind, &find));
    ::FindClose(hFind);
}

// The folder must end in a backslash, because each file name is appended to it directly.
// Subfolders are left untouched.
void CKestroAudioCenterApp::DeleteFilesInFolder(const CString& folder) {
    WIN32_FIND_DATAW find{};
    HANDLE hFind = ::FindFirstFileW(folder + L"\\*.*", &find);
    if (hFind == INVALID_HANDLE_VALUE)
        return;
    do {
        if (!(find.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
            ::DeleteFileW(folder + find.cFileName);
    } while (::FindNextFileW(hFind, &find));
    ::FindClose(hFind);
}

void CKestroAudioCenterApp::StartMixerMonitor() {
    const CString path = m_strAppPath + kMixerMonitorFile;
    // The quotes keep a path with spaces in one piece. CreateProcessW may write into the command
    // line, hence a modifiable buffer instead of a constant.
    CString commandLine = L"\"" + path + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESHOWWINDOW;
    si.wShowWindow = SW_SHOW;
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(path, commandLine.GetBuffer(), nullptr, nullptr, FALSE, 0, nullptr, m_strAppPath, &si, &pi)) {
        LXLOG(L"[CKestroAudioCenterApp::StartMixerMonitor] %s did not start (%lu)\n", path.GetString(),
              ::GetLastError());
        return;
    }
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
}

void CKestroAudioCenterApp::CloseMixerMonitor() {
    // Posted, not sent, so the exit does not wait for the monitor. When no such window exists,
    // nothing happens.
    if (HWND hMonitor = ::FindWindowW(L"#32770", kMixerMonitorTitle))
        ::PostMessageW(hMonitor, WM_CLOSE, 1, 1);
}

// Records the key-shift and vocal-cancel states as found, before changing either. With a recorded
// karaoke value of 0, an effect still on is then switched off: key shift 1 and vocal cancel 0 are
// recorded as such, and only key shift is cleared. A nonzero recorded value leaves both running.
void CKestroAudioCenterApp::SetKaraokeStartState() {
    CDriverInstance2* pFacade = CDriverInstance2::GetInstance();
    pFacade->SetKaraokeEnable(TRUE);
    const int recorded = ReadRecKaraokeEnable();
    int keyShift = 0;
    int vocalCancel = 0;
    const BOOL bKeyShift = pFacade->GetKeyShiftEnable(&keyShift);
    const BOOL bVocalCancel = pFacade->GetVocalCancelEnable(&vocalCancel);
    WriteRecKeyshiftEnable(keyShift);
    WriteRecVocalcancelEnable(vocalCancel);
    if (recorded != 0)
        return;
    if (bKeyShift && keyShift)
        pFacade->SetKeyShiftEnable(0);
    if (bVocalCancel && vocalCancel)
        pFacade->SetVocalCancelEnable(0);
}

// The program around the application object: registered while the static
// objects are constructed, before the framework calls InitInstance. Nothing
// names this object, so the executable asks the linker for it by name.
class CKestroAudioCenterProgram : public CAppProgram {
public:
    CKestroAudioCenterProgram() { CAppProgram::Set(this); }

    BOOL InitInstance() override { return theApp.StartProgram(); }
    int ExitInstance() override { return theApp.EndProgram(); }
    void EnablePanels(BOOL bEnable) override {
        // The cast yields null both when no main window exists and when it is of another class, so
        // the call is harmless during start-up.
        if (auto* pMain = dynamic_cast<CKestroAudioCenterDlg*>(theApp.m_pMainWnd))
            pMain->EnablePanels(bEnable);
    }
    int GetCurrentAppMode() override {
        if (auto* pDlg = dynamic_cast<CKestroAudioCenterDlg*>(theApp.m_pMainWnd)) {
            // A mode outside the movie-to-Hi-Fi range, such as the dialog's initial -1, is
            // reported as APP_MODE_NONE. Without a dialog the saved setting answers instead.
            const int mode = pDlg->GetCurrentAppMode();
            return mode >= APP_MODE_MOVIE && mode <= APP_MODE_HIFI ? mode : APP_MODE_NONE;
        }
        int mode = APP_MODE_NONE;
        ReadAppModeSetting(&mode);
        return mode;
    }
    BOOL GetEffectPageEqName(CString& name) override {
        // Each link from dialog to container to effect page may be absent; a gap gives FALSE and
        // leaves name unchanged.
        auto* pDlg = dynamic_cast<CKestroAudioCenterDlg*>(theApp.m_pMainWnd);
        CSettingContainer* pContainer = pDlg != nullptr ? pDlg->GetMusicContainer() : nullptr;
        auto* pPage = pContainer != nullptr ? dynamic_cast<CEffectWnd*>(pContainer->GetEffectPage()) : nullptr;
        if (pPage == nullptr)
            return FALSE;
        name = pPage->GetSoundEffectPage()->GetCurrentEqName();
        return TRUE;
    }
};

CKestroAudioCenterProgram theProgram;
