// Files of the parameter tests: in the user's temporary folder, read and
// written whole, and snapshots stored to and loaded from them.
#pragma once

#include "DeviceParameters.h"

#include <windows.h>

#include <string>
#include <vector>

// Named for this process too: ctest runs each case as a process of its own,
// several at once, and two cases must never share a file.
inline std::wstring TempPath(const wchar_t* name) {
    wchar_t folder[MAX_PATH];
    GetTempPathW(MAX_PATH, folder);
    return std::wstring(folder) + std::to_wstring(GetCurrentProcessId()) + L"_" + name;
}

inline bool WriteBytes(const std::wstring& path, const std::vector<BYTE>& bytes) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return false;
    }
    DWORD written = 0;
    BOOL ok = WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    CloseHandle(h);
    return ok && written == bytes.size();
}

// Empty when the file cannot be read.
inline std::vector<BYTE> ReadBytes(const std::wstring& path) {
    std::vector<BYTE> bytes;
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return bytes;
    }
    bytes.resize(GetFileSize(h, nullptr));
    DWORD read = 0;
    ReadFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &read, nullptr);
    CloseHandle(h);
    bytes.resize(read);
    return bytes;
}

// Loads a snapshot from bytes through the class library's archive; FALSE
// when the archive gave up.
inline BOOL LoadSnapshot(const std::vector<BYTE>& bytes, CDeviceParameters* params) {
    std::wstring path = TempPath(L"facade_snapshot.dat");
    if (!WriteBytes(path, bytes)) {
        return FALSE;
    }
    CFile file;
    if (!file.Open(path.c_str(), CFile::modeRead)) {
        return FALSE;
    }
    try {
        CArchive ar(&file, CArchive::load);
        params->Serialize(ar);
    } catch (CException* e) {
        e->Delete();
        return FALSE;
    }
    return TRUE;
}

inline std::vector<BYTE> StoreSnapshot(CDeviceParameters& params) {
    std::wstring path = TempPath(L"facade_snapshot.dat");
    {
        CFile file(path.c_str(), CFile::modeCreate | CFile::modeWrite);
        CArchive ar(&file, CArchive::store);
        params.Serialize(ar);
        ar.Close();
    }
    return ReadBytes(path);
}
