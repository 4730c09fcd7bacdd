// The application object's defaults, texts, open-dialog list and start-up
// set-up of folders, settings, skin and UI language.
#include "KestroAudioCenter.h"

#include "AppProgram.h"
#include "DrawHelpers.h"
#include "LxLog.h"

#include <shlobj.h>

CKestroAudioCenterApp theApp;

namespace {

int g_nBoardModelCode = -1;

const wchar_t kWindowTitle[] = L"Pellar TiveoX Audio Center";
const wchar_t kProductName[] = L"TiveoX";
// The settings and language files carry a .dll extension but are read as INI text through the
// profile functions.
const wchar_t kSettingsFile[] = L"KestroAudioCenter.dll";
const wchar_t kLanguageFilePrefix[] = L"KestroAudioCenterRes";
const wchar_t kShellFolders[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";
// Profile reads use buffers of this many characters; a value that fills one
// was cut and is treated as damaged.
const DWORD kValueChars = 260;
const DWORD kStringSectionChars = 80240;
// The limit covers the whole "key=text" entry: a key of 9 characters leaves 249 - 9 - 1 = 239 for
// its text.
const int kMaxStringEntry = 249;

struct LanguageRow {
    const wchar_t* code;
    int id;
};
// The position in this table is the number kept in [LANGUAGE] DEFAULT, so 0 is Enu and 4 is Deu.
// Reordering or inserting rows would change the language of existing settings; new rows belong at
// the end. The id is what LoadLanguage stores in m_nLanguageId, and rows may share one.
const LanguageRow kLanguages[] = {
    {L"Enu", 9},  {L"Chs", 4},     {L"Cht", 4},  {L"Fra", 12}, {L"Deu", 7},  {L"Ita", 16}, {L"Jpn", 17},
    {L"Esp", 10}, {L"EspLat", 10}, {L"Ara", 1},  {L"Dan", 6},  {L"Dut", 19}, {L"Kor", 18}, {L"Ptg", 22},
    {L"Ptb", 22}, {L"Sve", 29},    {L"Tha", 30}, {L"Trk", 31}, {L"Ind", 33}, {L"Rus", 25}, {L"Bulgarian", 0},
};
const int kLanguageCount = static_cast<int>(sizeof kLanguages / sizeof kLanguages[0]);

// The system's language as a language code (Enu for every language without
// a file of its own).
const wchar_t* SystemLanguageCode(LCID lcid) {
    // The cases below are Windows primary language identifiers. EspLat, Ptb and Bulgarian are not
    // returned from here, so they are reached only by an index in the settings.
    const int primary = PRIMARYLANGID(LANGIDFROMLCID(lcid));
    const int sub = SUBLANGID(LANGIDFROMLCID(lcid));
    switch (primary) {
    case 1:
        return L"Ara";
    case 4:
        // Sublanguages 1, 3 and 5 are Taiwan, Hong Kong and Macau, which write traditional
        // Chinese. Locale 0x0C04 has primary 4 and sublanguage 3 and gives Cht; 0x0804 has
        // sublanguage 2 and gives Chs.
        return sub == 1 || sub == 3 || sub == 5 ? L"Cht" : L"Chs";
    case 6:
        return L"Dan";
    case 7:
        return L"Deu";
    case 10:
        return L"Esp";
    case 12:
        return L"Fra";
    case 16:
        return L"Ita";
    case 17:
        return L"Jpn";
    case 18:
        return L"Kor";
    case 19:
        return L"Dut";
    case 22:
        return L"Ptg";
    case 25:
        return L"Rus";
    case 29:
        return L"Sve";
    case 30:
        return L"Tha";
    case 31:
        return L"Trk";
    case 33:
        return L"Ind";
    default:
        return L"Enu";
    }
}

BOOL FileExists(const CString& path) {
    return ::GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES;
}

// A settings value; FALSE (and a log line) when it filled the buffer.
BOOL ReadIniValue(LPCWSTR section, LPCWSTR key, const CString& ini, CString& value) {
    wchar_t buffer[kValueChars] = {};
    DWORD n = ::GetPrivateProfileStringW(section, key, L"", buffer, kValueChars, ini);
    // The profile call reports a cut value as buffer size minus one, here 259. A value of exactly
    // 259 characters looks the same and is refused too. An absent key is no failure: it gives TRUE
    // with an empty value, so callers test for that as well.
    if (n >= kValueChars - 1) {
        LXLOG(L"[CKestroAudioCenterApp::ReadIniValue] [%s] %s is too long, using the default", section, key);
        value.Empty();
        return FALSE;
    }
    value = buffer;
    return TRUE;
}

// A skin folder name that stays inside the application folder.
BOOL IsSafeSubFolder(const CString& name) {
    // A colon would allow a drive, and a leading separator a root or network path; both would lead
    // away from the application folder.
    if (name.Find(L':') >= 0 || name.GetAt(0) == L'\\' || name.GetAt(0) == L'/')
        return FALSE;
    CString parts = name;
    parts.Replace(L'/', L'\\');
    int pos = 0;
    // Tokenize skips empty parts and sets pos to -1 at the end. "a/../b" is split into "a", ".."
    // and "b" and refused at the second part; trimming catches dots padded with blanks.
    for (CString part = parts.Tokenize(L"\\", pos); pos >= 0; part = parts.Tokenize(L"\\", pos)) {
        CString trimmed = part;
        trimmed.Trim();
        if (trimmed == L".." || trimmed == L".")
            return FALSE;
    }
    return TRUE;
}

// Serialises settings writers of every process of the session.
class CSettingsWriteLock {
public:
    CSettingsWriteLock() : m_hMutex(::CreateMutexW(nullptr, FALSE, L"KestroAudioCenter settings writer")) {
        // If a writer dies while holding the mutex, the wait still returns with ownership, so
        // later writers are not blocked for good.
        if (m_hMutex)
            ::WaitForSingleObject(m_hMutex, INFINITE);
    }
    ~CSettingsWriteLock() {
        if (m_hMutex) {
            ::ReleaseMutex(m_hMutex);
            ::CloseHandle(m_hMutex);
        }
    }
    CSettingsWriteLock(const CSettingsWriteLock&) = delete;
    CSettingsWriteLock& operator=(const CSettingsWriteLock&) = delete;

private:
    HANDLE m_hMutex;
};

// Puts the prepared copy in place of the target in one rename. A reader that
// has the file open at that moment holds the rename off briefly.
BOOL ReplaceWithCopy(const CString& copy, LPCWSTR target) {
    // Only sharing and access errors are retried, up to 100 times with 5 ms between, so a caller
    // can be held for half a second or more. Any other error ends the loop at once.
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (::MoveFileExW(copy, target, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            return TRUE;
        DWORD error = ::GetLastError();
        if (error != ERROR_SHARING_VIOLATION && error != ERROR_ACCESS_DENIED)
            break;
        ::Sleep(5);
    }
    LXLOG(L"[WriteIniString] cannot replace %s (%lu)", target, ::GetLastError());
    ::DeleteFileW(copy);
    // The prepared copy is gone and the target still has its former content.
    return FALSE;
}

}  // namespace

CString GetAppWindowTitle() {
    return kWindowTitle;
}

int GetBoardModelCode() {
    return g_nBoardModelCode;
}

CString ExpandShellFolderValue(const CString& value, const CString& fallback) {
    int first = value.Find(L'%');
    if (value.IsEmpty())
        return fallback;
    if (first < 0)
        return value + L"\\";
    // Only the first pair of percent signs is expanded. With NAME set to "C:\Base", "%NAME%\Data"
    // becomes "C:\Base\Data\".
    int second = value.Find(L'%', first + 1);
    if (second < 0)
        return fallback;
    CString name = value.Mid(first + 1, second - first - 1);
    wchar_t expanded[kValueChars] = {};
    DWORD n = name.IsEmpty() ? 0 : ::GetEnvironmentVariableW(name, expanded, kValueChars);
    // The call returns 0 for an unset variable and the size needed when the buffer is too small,
    // so both ends of the range mean there is no usable text.
    if (n == 0 || n >= kValueChars)
        return fallback;
    return CString(expanded) + value.Mid(second + 1) + L"\\";
}

CString GetAppDataFolder(const CString& fallback) {
    HKEY hKey = nullptr;
    if (::RegOpenKeyExW(HKEY_CURRENT_USER, kShellFolders, 0, KEY_READ, &hKey) != ERROR_SUCCESS)
        return fallback;
    wchar_t value[kValueChars] = {};
    DWORD type = 0;
    // Registry strings need not end in a null, so one character is held back for it. At most 518
    // bytes are read, which puts the terminator at index 259, the last one. A longer value makes
    // the query fail and ends in the fallback.
    DWORD size = sizeof value - sizeof(wchar_t);
    LONG rc = ::RegQueryValueExW(hKey, L"AppData", nullptr, &type, reinterpret_cast<BYTE*>(value), &size);
    ::RegCloseKey(hKey);
    // A missing value is an ordinary case and is not logged, unlike a value of the wrong type or
    // size.
    if (rc == ERROR_FILE_NOT_FOUND)
        return fallback;
    if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) {
        LXLOG(L"[GetAppDataFolder] unusable AppData value (%ld, type %lu)", rc, type);
        return fallback;
    }
    value[size / sizeof(wchar_t)] = L'\0';
    return ExpandShellFolderValue(value, fallback);
}

BOOL LoadStringSection(CMapStringToString*& pMap, const CString& path) {
    if (path.IsEmpty())
        return FALSE;
    std::vector<wchar_t> buffer(kStringSectionChars);
    DWORD used = ::GetPrivateProfileSectionW(L"STRING", buffer.data(), kStringSectionChars, path);
    // For a section that does not fit, the profile call returns the buffer size minus two. What
    // did fit is still loaded.
    if (used >= kStringSectionChars - 2)
        LXLOG(L"[LoadStringSection] the [STRING] section of %s is cut at %lu characters", path.GetString(), used);
    // A map passed in is added to, not cleared: equal keys get the new text and the others stay. A
    // new map belongs to the caller.
    if (pMap == nullptr)
        pMap = new CMapStringToString;
    // The section arrives as null-terminated entries closed by an empty one. A missing section
    // leaves the first character zero, so the loop does not run and the map gains nothing.
    for (const wchar_t* entry = buffer.data(); *entry; entry += wcslen(entry) + 1) {
        CString text(entry);
        if (text.GetLength() > kMaxStringEntry) {
            LXLOG(L"[LoadStringSection] entry cut at %d characters: %.40s", kMaxStringEntry, entry);
            text = text.Left(kMaxStringEntry);
        }
        // Only the first "=" separates, so the text may contain more of them. Lines without one
        // share the empty key, where the last one wins.
        int eq = text.Find(L'=');
        if (eq < 0)
            pMap->SetAt(L"", text);
        else
            pMap->SetAt(text.Left(eq), text.Mid(eq + 1));
    }
    return TRUE;
}

// A NULL value turns into an empty string in the array, so this sets the key to empty and does not
// delete it as the profile call would.
BOOL WriteIniString(LPCWSTR path, LPCWSTR section, LPCWSTR key, LPCWSTR value) {
    CStringArray keys;
    CStringArray values;
    keys.Add(key);
    values.Add(value);
    return WriteIniStrings(path, section, keys, values);
}

BOOL WriteIniStrings(LPCWSTR path, LPCWSTR section, const CStringArray& keys, const CStringArray& values) {
    if (keys.GetSize() != values.GetSize())
        return FALSE;
    // The lock is held from the copy to the rename. Otherwise two writers could start from the
    // same old file and one change would be lost; they would also collide on the shared ".new"
    // name.
    CSettingsWriteLock lock;
    CString copy = CString(path) + L".new";
    if (FileExists(path)) {
        // CopyFile carries the attributes over, so they are reset afterwards: a read-only copy
        // could not be edited.
        if (!::CopyFileW(path, copy, FALSE)) {
            LXLOG(L"[WriteIniString] cannot copy %s (%lu)", path, ::GetLastError());
            return FALSE;
        }
        ::SetFileAttributesW(copy, FILE_ATTRIBUTE_NORMAL);
    } else {
        // With no target yet, the edits start from an empty file. CREATE_ALWAYS also empties a
        // ".new" left behind by an interrupted write.
        HANDLE h = ::CreateFileW(copy, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE)
            return FALSE;
        ::CloseHandle(h);
    }
    for (INT_PTR i = 0; i < keys.GetSize(); ++i) {
        // One failed value drops the whole set, so the target never holds just some of the values.
        if (!::WritePrivateProfileStringW(section, keys[i], values[i], copy)) {
            ::DeleteFileW(copy);
            return FALSE;
        }
    }
    return ReplaceWithCopy(copy, path);
}

BOOL CopyFileReplacing(LPCWSTR source, LPCWSTR target) {
    CSettingsWriteLock lock;
    CString copy = CString(target) + L".new";
    if (!::CopyFileW(source, copy, FALSE))
        return FALSE;
    ::SetFileAttributesW(copy, FILE_ATTRIBUTE_NORMAL);
    return ReplaceWithCopy(copy, target);
}

CKestroAudioCenterApp::CKestroAudioCenterApp() = default;

CKestroAudioCenterApp::~CKestroAudioCenterApp() {
    delete m_pStringTable;
}

BOOL CKestroAudioCenterApp::InitInstance() {
    CAppProgram* pProgram = CAppProgram::Get();
    // FALSE here makes the framework end the application without entering the message loop.
    return pProgram != nullptr && pProgram->InitInstance();
}

int CKestroAudioCenterApp::ExitInstance() {
    CAppProgram* pProgram = CAppProgram::Get();
    return pProgram != nullptr ? pProgram->ExitInstance() : CWinApp::ExitInstance();
}

CString CKestroAudioCenterApp::GetStringByKey(const CString& key) const {
    // The caption key is matched without regard to case and needs no loaded table; other keys must
    // match the table's spelling exactly.
    if (key.CompareNoCase(L"IDS_MESSAGEBOX_DEFAULT_CAPTION") == 0)
        return kProductName;
    return LookupStringTable(key);
}

CString CKestroAudioCenterApp::LookupStringTable(const CString& key) const {
    CString value;
    if (m_pStringTable == nullptr || !m_pStringTable->Lookup(key, value))
        return CString();
    return value;
}

void CKestroAudioCenterApp::PushOpenDialog(CDialog* pDlg) {
    CSkinContext::PushOpenDialog(pDlg);
    if (CAppProgram* pProgram = CAppProgram::Get())
        pProgram->EnablePanels(FALSE);
}

void CKestroAudioCenterApp::PopOpenDialog(CDialog* pDlg) {
    CSkinContext::PopOpenDialog(pDlg);
    // Only the last dialog to close gives the panels back: with two open, closing one leaves a
    // count of 1 and the panels stay disabled.
    if (GetOpenDialogCount() != 0)
        return;
    if (CAppProgram* pProgram = CAppProgram::Get())
        pProgram->EnablePanels(TRUE);
}

// Without the program there is no main window, so no mode and no effects
// page.
int CKestroAudioCenterApp::GetCurrentAppMode() const {
    CAppProgram* pProgram = CAppProgram::Get();
    return pProgram != nullptr ? pProgram->GetCurrentAppMode() : -1;
}

BOOL CKestroAudioCenterApp::GetEffectPageEqName(CString& name) const {
    CAppProgram* pProgram = CAppProgram::Get();
    return pProgram != nullptr && pProgram->GetEffectPageEqName(name);
}

void CKestroAudioCenterApp::SetModulePaths() {
    wchar_t path[MAX_PATH] = {};
    ::GetModuleFileNameW(nullptr, path, MAX_PATH);
    m_strModulePath = path;
    // The trailing backslash is kept, so file names can be appended directly: "C:\App\x.exe" gives
    // "C:\App\".
    m_strAppPath = m_strModulePath.Left(m_strModulePath.ReverseFind(L'\\') + 1);
}

void CKestroAudioCenterApp::SetUpSettingsFiles() {
    // The application folder is the fallback, so SetModulePaths must have run before this.
    SetUpSettingsFiles(GetAppDataFolder(m_strAppPath));
}

void CKestroAudioCenterApp::SetUpSettingsFiles(const CString& appDataFolder) {
    m_strWindowTitle = GetAppWindowTitle();
    m_strAppDataPath = appDataFolder;
    // The folder passed in must end in a backslash. "C:\Data\" gives "C:\Data\KESTRO\Pellar TiveoX
    // Audio Center\".
    m_strSettingsPath = m_strAppDataPath + m_strVendorFolder + L"\\" + m_strWindowTitle + L"\\";
    ::SHCreateDirectoryExW(nullptr, m_strSettingsPath, nullptr);
    m_strIniPath = m_strSettingsPath + kSettingsFile;

    DWORD attributes = ::GetFileAttributesW(m_strIniPath);
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        // Settings are saved by renaming a copy over this file, which Windows refuses for a
        // read-only target. An existing file is otherwise left as it is.
        if (attributes & FILE_ATTRIBUTE_READONLY)
            ::SetFileAttributesW(m_strIniPath, attributes & ~FILE_ATTRIBUTE_READONLY);
        return;
    }
    // The first start takes the settings file from the application folder. What counts is whether
    // the target exists afterwards, not the copy's result; failing that, an empty file is made,
    // and CREATE_NEW keeps one that another process has created in the meantime.
    CopyFileReplacing(m_strAppPath + kSettingsFile, m_strIniPath);
    if (!FileExists(m_strIniPath)) {
        HANDLE h = ::CreateFileW(m_strIniPath, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h != INVALID_HANDLE_VALUE)
            ::CloseHandle(h);
    }
}

void CKestroAudioCenterApp::SetUpSkin() {
    m_strWindowTitle = GetAppWindowTitle();
    SetModulePaths();
    m_strBaseSkinPath = m_strAppPath + L"Skin\\";

    CString skin;
    // m_strIniPath must be set by SetUpSettingsFiles before this. A value too long to read comes
    // back empty and leads to the default skin.
    ReadIniValue(L"SKIN", L"DEFAULT", m_strIniPath, skin);
    if (!skin.IsEmpty() && !IsSafeSubFolder(skin)) {
        LXLOG(
            L"[CKestroAudioCenterApp::SetUpSkin] skin folder \"%s\" leaves the application folder, using the "
            L"default skin",
            skin.GetString());
        skin.Empty();
    }
    // A configured name is relative to the application folder, not to its Skin folder: "Blue"
    // gives the application folder plus "Blue\".
    if (skin.IsEmpty())
        m_strSkinPath = m_strBaseSkinPath;
    else
        m_strSkinPath.Format(L"%s%s\\", m_strAppPath.GetString(), skin.GetString());

    // These defaults stay for a colour whose key is absent, empty or too long.
    m_crText = RGB(192, 192, 192);
    m_crTextActive = RGB(255, 255, 255);
    m_crTextDisable = RGB(128, 128, 128);
    struct ColourKey {
        const wchar_t* key;
        COLORREF* colour;
    };
    const ColourKey colours[] = {
        {L"TEXT_COLOR", &m_crText},
        {L"TEXT_ACTIVE_COLOR", &m_crTextActive},
        {L"TEXT_DISABLE_COLOR", &m_crTextDisable},
    };
    for (const ColourKey& c : colours) {
        CString value;
        if (!ReadIniValue(L"COLOR", c.key, m_strIniPath, value) || value.IsEmpty())
            continue;
        *c.colour = ParseColorValue(value);
        // The colour is already stored; the value is split again only to decide whether to log it.
        CArray<int, int> numbers;
        SplitNumberList(value, L',', numbers);
        if (numbers.GetSize() != 3)
            LXLOG(L"[CKestroAudioCenterApp::SetUpSkin] [COLOR] %s \"%s\" is not three numbers, using white", c.key,
                  value.GetString());
    }
}

int CKestroAudioCenterApp::ReadLanguageSetting() const {
    CString value;
    if (!ReadIniValue(L"LANGUAGE", L"DEFAULT", m_strIniPath, value))
        return -1;
    value.Trim();
    if (value.IsEmpty())
        return -1;
    const wchar_t* p = value.GetString();
    if (*p == L'-' || *p == L'+')
        ++p;
    // The sign is skipped before the digits are counted. Nine digits reach 999999999 at most,
    // which fits an int, so the conversion cannot overflow. "+4" gives 4, and "-3" gives -3, which
    // LoadLanguage treats like any negative index: as the system language.
    if (*p == L'\0' || wcsspn(p, L"0123456789") != wcslen(p) || wcslen(p) > 9) {
        LXLOG(
            L"[CKestroAudioCenterApp::ReadLanguageSetting] [LANGUAGE] DEFAULT \"%s\" is not a number, using the "
            L"system language",
            value.GetString());
        return -1;
    }
    return _wtoi(value);
}

BOOL CKestroAudioCenterApp::LoadLanguage(int index) {
    CString code;
    if (index < 0) {
        LCID lcid = ::GetSystemDefaultLCID();
        code = SystemLanguageCode(lcid);
        // The id is the system's own even where the code falls back to Enu. A system with primary
        // language 21 loads the English texts but keeps 21, unless the English file is missing
        // too.
        m_nLanguageId = PRIMARYLANGID(LANGIDFROMLCID(lcid));
        index = 0;
        for (int i = 0; i < kLanguageCount; ++i) {
            if (code == kLanguages[i].code) {
                index = i;
                break;
            }
        }
    } else if (index < kLanguageCount) {
        code = kLanguages[index].code;
        m_nLanguageId = kLanguages[index].id;
    } else {
        // The code stays empty here, which sends an index past the table into the English fallback
        // below.
        LXLOG(L"[CKestroAudioCenterApp::LoadLanguage] no language %d, using English", index);
    }

    CString file = m_strAppPath + kLanguageFilePrefix + code + L".dll";
    // Code, id and index change together, so the members describe the language really loaded:
    // index 4 without a Deu file ends as Enu, 9 and 0. If the English file is missing as well, the
    // result is still TRUE and lookups give empty texts.
    if (code.IsEmpty() || !FileExists(file)) {
        code = L"Enu";
        m_nLanguageId = 9;
        index = 0;
        file = m_strAppPath + kLanguageFilePrefix + code + L".dll";
    }
    m_strLanguageCode = code;
    m_nLanguageIndex = index;
    return LoadStringSection(m_pStringTable, file);
}

BOOL CKestroAudioCenterApp::CheckBoardModel() {
    g_nBoardModelCode = 152;
    return TRUE;
}

BOOL CKestroAudioCenterApp::WriteSetting(LPCWSTR section, LPCWSTR key, LPCWSTR value) const {
    return WriteIniString(m_strIniPath, section, key, value);
}

// ---------------------------------------------------------------- karaoke switches

namespace {

int ReadTiveoXSwitch(LPCWSTR key) {
    // Needs the path from SetUpSettingsFiles. Reading takes no lock, because writers swap in a
    // complete file by rename. The stored number is returned as it is, not reduced to 0 or 1.
    return static_cast<int>(::GetPrivateProfileIntW(L"TiveoX", key, 0, theApp.m_strIniPath));
}

void WriteTiveoXSwitch(LPCWSTR key, int value) {
    CString text;
    text.Format(L"%d", value);
    // Each call copies and replaces the whole settings file, so switches written one after another
    // are separate replacements and a reader may see the first without the second.
    theApp.WriteSetting(L"TiveoX", key, text);
}

}  // namespace

int ReadRecKaraokeEnable() {
    return ReadTiveoXSwitch(L"Rec_Karaoke_Enable");
}

void WriteRecKaraokeEnable(int value) {
    WriteTiveoXSwitch(L"Rec_Karaoke_Enable", value);
}

int ReadRecKeyshiftEnable() {
    return ReadTiveoXSwitch(L"Rec_Keyshift_Enable");
}

void WriteRecKeyshiftEnable(int value) {
    WriteTiveoXSwitch(L"Rec_Keyshift_Enable", value);
}

int ReadRecVocalcancelEnable() {
    return ReadTiveoXSwitch(L"Rec_Vocalcancel_Enable");
}

void WriteRecVocalcancelEnable(int value) {
    WriteTiveoXSwitch(L"Rec_Vocalcancel_Enable", value);
}
