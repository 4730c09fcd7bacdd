// The application object: folders, settings INI, skin folder, text colours,
// UI language and texts, and the list of open dialogs every window reads.
#pragma once

#include <afxwin.h>

#include "SkinContext.h"

// The control panel's window title; it also names the single-instance mutex.
CString GetAppWindowTitle();
// The board model code: -1 before the start-up check, 152 after it.
int GetBoardModelCode();

// The user's application-data folder (with a trailing "\") from the shell
// folders key, or fallback when it cannot be read.
CString GetAppDataFolder(const CString& fallback);
// A shell-folder value expanded as the registry lookups do: "%NAME%rest"
// gives the variable's value + rest + "\", a plain value gets a "\",
// anything unusable gives fallback.
CString ExpandShellFolderValue(const CString& value, const CString& fallback);

// Fills the map (created when NULL) from the [STRING] section of the file;
// FALSE only for an empty path.
BOOL LoadStringSection(CMapStringToString*& pMap, const CString& path);

// Every write of the settings INI: the file is copied, the copy changed and
// renamed over the original, so a crash leaves either the old or the new
// file, never a cut one. Writers in all processes are serialised.
BOOL WriteIniString(LPCWSTR path, LPCWSTR section, LPCWSTR key, LPCWSTR value);
// Several values of one section in the same way: one copy, one rename.
BOOL WriteIniStrings(LPCWSTR path, LPCWSTR section, const CStringArray& keys, const CStringArray& values);
// Replaces target with a copy of source in the same way.
BOOL CopyFileReplacing(LPCWSTR source, LPCWSTR target);

// [TiveoX] Rec_Karaoke_Enable, Rec_Keyshift_Enable, Rec_Vocalcancel_Enable:
// the karaoke page's switches as the user left them, 0 or 1 (0 when absent).
int ReadRecKaraokeEnable();
void WriteRecKaraokeEnable(int value);
int ReadRecKeyshiftEnable();
void WriteRecKeyshiftEnable(int value);
int ReadRecVocalcancelEnable();
void WriteRecVocalcancelEnable(int value);

// The application is the skin context of the program's windows (the skin,
// fonts, scale, colours, language and folders are its own) and the root
// context of windows outside the main window's chain.
class CKestroAudioCenterApp : public CWinApp, public CSkinContext {
public:
    CKestroAudioCenterApp();
    ~CKestroAudioCenterApp() override;

    // The registered program's start-up and exit (CAppProgram); without a
    // program the application does not run.
    BOOL InitInstance() override;
    int ExitInstance() override;

    // The program's own start-up and exit, which it runs from those two.
    // Decides whether this process runs ("-h", "-uninstall", "HiFiMode", a
    // second copy) and creates the main window.
    BOOL StartProgram();
    // Karaoke off in the driver, then the library and the log released.
    int EndProgram();

    // The main window's current mode (0-3, else -1); before it exists the
    // one the settings keep.
    int GetCurrentAppMode() const;
    // The effect page's equalizer preset name; FALSE without that page.
    BOOL GetEffectPageEqName(CString& name) const;

    // Texts by key from the selected language's table ("" when missing); the
    // message-box caption key gives the product name.
    CString GetStringByKey(const CString& key) const override;
    CString LookupStringTable(const CString& key) const;

    // Open modal dialogs (karaoke, presets): while any is open the main
    // window's panels take no input.
    void PushOpenDialog(CDialog* pDlg) override;
    void PopOpenDialog(CDialog* pDlg) override;

    // Start-up steps for folders, settings, skin and texts.
    void SetModulePaths();
    void SetUpSettingsFiles();
    void SetUpSettingsFiles(const CString& appDataFolder);
    void SetUpSkin();
    BOOL LoadLanguage(int index);
    BOOL CheckBoardModel();
    // [LANGUAGE] DEFAULT as an index, -1 when absent, empty or damaged.
    int ReadLanguageSetting() const;
    // Wakes the running copy's main window.
    void ShowRunningInstance();
    // The temporary folder's log: a file over 1,048,576 bytes is started
    // anew; written only when the configuration turns the log on.
    void SetUpLog();
    void ShowDeviceMissingMessage();
    // Asks the running copy to exit and waits a while for it.
    void CloseRunningInstance();
    // The settings folders of every profile the system lists, except the
    // special profiles and anything reached through a link.
    void DeleteUserSettingsFolders();
    void DeleteFilesInFolder(const CString& folder);
    void StartMixerMonitor();
    void CloseMixerMonitor();
    // Karaoke on; key shift and vocal cancel off unless karaoke was left on.
    void SetKaraokeStartState();
    // A settings INI value through the one safe writer.
    BOOL WriteSetting(LPCWSTR section, LPCWSTR key, LPCWSTR value) const;

    CString m_strModulePath;
    CString m_strAppDataPath;
    CString m_strLanguageCode;
    CString m_strMixerName = L"Quorvel Audio";
    CString m_strVendorFolder = L"KESTRO";
    CString m_strWindowTitle;
    BOOL m_bHiddenStart = FALSE;
    int m_nLanguageIndex = -1;
    CMapStringToString* m_pStringTable = nullptr;
    BOOL m_bConverterOn = FALSE;
    BOOL m_bPerUserFolder = TRUE;
    BOOL m_bQuietExit = FALSE;
};

extern CKestroAudioCenterApp theApp;
