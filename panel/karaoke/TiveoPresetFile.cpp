/*
 * Saves and loads presets, reads profile files, and supplies the folders they live in. On saving,
 * a record becomes XML text, then ANSI bytes, then scrambled bytes that replace the file by a
 * rename. Loading runs the same steps backwards and stops at the first one that fails. The folder
 * functions build their paths from theApp's strings, and two of them remember the last path to
 * avoid repeating work.
 */
#include "TiveoPresetFile.h"

#include <shlobj.h>

#include <string>
#include <vector>

#include "KestroAudioCenter.h"
#include "LxLog.h"
#include "TiveoData.h"
#include "TiveoPresetFormat.h"
#include "TiveoProfileStore.h"

namespace {

// Optional hook, called after the copy is written and closed and before the rename. A FALSE result
// abandons the replacement.
PFN_TIVEO_BEFORE_REPLACE g_pfnBeforeReplace = nullptr;

// pCreated holds the last folder handled, so the directory call runs again only when the path
// changes, ignoring case.
void CreateFolderOnce(const CString& folder, CString* pCreated) {
    if (folder.CompareNoCase(*pCreated) != 0) {
        ::SHCreateDirectoryExW(nullptr, folder, nullptr);
        *pCreated = folder;
    }
}

// Meant for comparing, not for opening files: the leading double backslash of a network path is
// reduced to one as well.
CString CollapseSeparators(const CString& path) {
    CString out;
    for (int i = 0; i < path.GetLength(); ++i) {
        if (path[i] == L'\\' && i > 0 && path[i - 1] == L'\\') {
            continue;
        }
        out += path[i];
    }
    return out;
}

// The bytes go to a copy beside the file, are flushed and then renamed over
// the file: a writer stopped at any point leaves the old file whole.
BOOL ReplaceFileContents(LPCWSTR path, const std::vector<uint8_t>& bytes) {
    CString copy = CString(path) + L".new";
    HANDLE h = ::CreateFileW(copy, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        LXLOG(L"WriteScrambledTextFile: cannot create %s (%lu)\n", copy.GetString(), ::GetLastError());
        return FALSE;
    }
    DWORD written = 0;
    // A short write counts as a failure. The flush comes before the rename so that the real name
    // does not come to point at data still waiting in the cache.
    BOOL ok = ::WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
              written == bytes.size() && ::FlushFileBuffers(h);
    ::CloseHandle(h);
    if (ok && g_pfnBeforeReplace != nullptr) {
        ok = g_pfnBeforeReplace(copy, path);
    }
    if (ok) {
        ok = ::MoveFileExW(copy, path, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
    }
    // Whichever step failed, only the copy is removed; the file under the real name has not been
    // touched.
    if (!ok) {
        LXLOG(L"WriteScrambledTextFile: %s not replaced (%lu)\n", path, ::GetLastError());
        ::DeleteFileW(copy);
    }
    return ok;
}

}  // namespace

void SetTiveoBeforeReplaceHook(PFN_TIVEO_BEFORE_REPLACE pfn) {
    g_pfnBeforeReplace = pfn;
}

CString GetTiveoDataFolder() {
    static CString s_created;
    CString folder = theApp.m_strAppDataPath + theApp.m_strVendorFolder + L"\\Tiveo\\";
    CreateFolderOnce(folder, &s_created);
    return folder;
}

// Writes the folder to TiveoConfig.ini on the first call and again only if the path changes, so
// repeated calls cost no INI write.
CString GetPresetStoreFolder() {
    static CString s_recorded;
    CString folder = GetTiveoDataFolder();
    if (folder.CompareNoCase(s_recorded) != 0) {
        WriteIniString(theApp.m_strAppPath + L"TiveoConfig.ini", L"Preset Store", L"Path", folder);
        s_recorded = folder;
    }
    return folder;
}

CString GetManualFolder() {
    CString folder = GetTiveoDataFolder() + L"Manual\\";
    ::SHCreateDirectoryExW(nullptr, folder, nullptr);
    return folder;
}

CString GetFactoryTiveoFolder() {
    return theApp.m_strAppPath + L"Tiveo\\";
}

// The store folder already ends in a backslash and the format adds another, so the path holds a
// doubled separator. Compare such paths with IsSamePresetPath rather than as plain strings.
CString MakePresetFilePath(const CString& name) {
    CString path;
    path.Format(L"%s\\%s.preset", GetPresetStoreFolder().GetString(), name.GetString());
    return path;
}

BOOL IsSamePresetPath(const CString& a, const CString& b) {
    return CollapseSeparators(a).CompareNoCase(CollapseSeparators(b)) == 0;
}

BOOL BuildPresetXml(CString& text, const CTiveoData* pRecord) {
    if (pRecord == nullptr) {
        return FALSE;
    }
    text = FromU16(TiveoBuildPresetXml(pRecord->m_groups, ToU16(pRecord->m_strName)));
    return TRUE;
}

BOOL ParsePresetXml(const CString& text, CTiveoData* pRecord) {
    if (text.IsEmpty() || pRecord == nullptr) {
        return FALSE;
    }
    std::string error;
    if (!TiveoParsePresetXml(ToU16(text), &pRecord->m_groups, &error)) {
        LXLOG(L"ParsePresetXml: %hs\n", error.c_str());
        return FALSE;
    }
    return TRUE;
}

// A length of -1 makes the conversion count the terminating null, so n is at least 1 even for
// empty text. The last byte is cut off before scrambling: "abc" gives n = 4 and three bytes are
// stored.
BOOL WriteScrambledTextFile(LPCWSTR path, const CString& text) {
    int n = ::WideCharToMultiByte(CP_ACP, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 0) {
        return FALSE;
    }
    std::string ansi(static_cast<size_t>(n), '\0');
    ::WideCharToMultiByte(CP_ACP, 0, text, -1, ansi.data(), n, nullptr, nullptr);
    ansi.resize(static_cast<size_t>(n - 1));
    return ReplaceFileContents(path, TiveoScrambleText(ansi));
}

BOOL ReadScrambledTextFile(LPCWSTR path, CString* pText) {
    HANDLE h =
        ::CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return FALSE;
    }
    LARGE_INTEGER size{};
    std::vector<uint8_t> bytes;
    // The size is checked before the buffer is allocated, so an oversized file costs no memory. An
    // empty file skips ReadFile and is left to TiveoUnscrambleFile to judge.
    BOOL ok = ::GetFileSizeEx(h, &size) && size.QuadPart <= static_cast<LONGLONG>(TIVEO_MAX_FILE_BYTES);
    if (ok) {
        bytes.resize(static_cast<size_t>(size.QuadPart));
        DWORD read = 0;
        ok = bytes.empty() ||
             (::ReadFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &read, nullptr) && read == bytes.size());
    }
    ::CloseHandle(h);
    if (!ok) {
        LXLOG(L"ReadScrambledTextFile: %s unreadable or over %u bytes\n", path,
              static_cast<unsigned>(TIVEO_MAX_FILE_BYTES));
        return FALSE;
    }
    std::string ansi, error;
    if (!TiveoUnscrambleFile(bytes.data(), bytes.size(), &ansi, &error)) {
        LXLOG(L"ReadScrambledTextFile: %s: %hs\n", path, error.c_str());
        return FALSE;
    }
    // The explicit length means no terminator is counted, so ReleaseBuffer gets exactly n. Empty
    // content gives an empty text and still succeeds here; ParsePresetXml then refuses it.
    int n = ::MultiByteToWideChar(CP_ACP, 0, ansi.data(), static_cast<int>(ansi.size()), nullptr, 0);
    CString text;
    if (n > 0) {
        ::MultiByteToWideChar(CP_ACP, 0, ansi.data(), static_cast<int>(ansi.size()), text.GetBuffer(n), n);
        text.ReleaseBuffer(n);
    }
    *pText = text;
    return TRUE;
}

// The modified mark is cleared only after the file has been replaced, so a failed save leaves the
// record marked as it was. A null record is turned away by BuildPresetXml before it is used here.
BOOL SavePresetFile(LPCWSTR path, CTiveoData* pRecord) {
    CString text;
    if (!BuildPresetXml(text, pRecord) || !WriteScrambledTextFile(path, text)) {
        return FALSE;
    }
    pRecord->SetModified(FALSE);
    return TRUE;
}

// The path is set before reading, so a record whose load failed still knows its file. m_bLoaded is
// set only after parsing succeeds, and a failure does not reset it.
BOOL LoadPresetFile(LPCWSTR path, CTiveoData* pRecord) {
    if (pRecord == nullptr) {
        return FALSE;
    }
    pRecord->SetFilePath(path);
    CString text;
    if (!ReadScrambledTextFile(path, &text)) {
        return FALSE;
    }
    if (!ParsePresetXml(text, pRecord)) {
        LXLOG(L"LoadPresetFile: %s refused\n", path);
        return FALSE;
    }
    pRecord->m_bLoaded = TRUE;
    return TRUE;
}

// Fills the store's lists directly from the parsed text; a null store is refused before the file
// is opened.
BOOL ReadProfileFile(LPCWSTR path, CTiveoProfileStore* pStore) {
    CString text;
    if (pStore == nullptr || !ReadScrambledTextFile(path, &text)) {
        return FALSE;
    }
    std::string error;
    int type = -1;
    if (!TiveoParseProfileXml(ToU16(text), &pStore->m_lists, &type, &error)) {
        LXLOG(L"ReadProfileFile: %s: %hs\n", path, error.c_str());
        return FALSE;
    }
    return TRUE;
}
