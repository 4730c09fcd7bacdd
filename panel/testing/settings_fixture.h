// A settings folder of its own for each test, under the temporary folder.
#pragma once

#include "KestroAudioCenter.h"

#include <gtest/gtest.h>

#include <shellapi.h>

// Deletes the folder (given with its trailing backslash) and all below it.
inline void RemoveFolderTree(const CString& folder) {
    std::wstring from(folder.GetString());
    from.pop_back();  // no trailing backslash
    from.push_back(L'\0');
    SHFILEOPSTRUCTW op{};
    op.wFunc = FO_DELETE;
    op.pFrom = from.c_str();
    op.fFlags = FOF_NO_UI;
    ::SHFileOperationW(&op);
}

class SettingsFixture : public testing::Test {
protected:
    void SetUp() override {
        wchar_t temp[MAX_PATH];
        ::GetTempPathW(MAX_PATH, temp);
        const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
        m_strAppData.Format(L"%spanel-core-%hs-%lu\\", temp, info->name(), ::GetCurrentProcessId());
        RemoveTree(m_strAppData);
        ::CreateDirectoryW(m_strAppData, nullptr);
        theApp.SetModulePaths();
        theApp.SetUpSettingsFiles(m_strAppData);
    }
    void TearDown() override { RemoveTree(m_strAppData); }

    // Writes the settings INI whole.
    void WriteSettings(const char* text) {
        FILE* f = _wfopen(theApp.m_strIniPath, L"wb");
        ASSERT_NE(f, nullptr);
        fputs(text, f);
        fclose(f);
    }
    static void RemoveTree(const CString& folder) { RemoveFolderTree(folder); }

    CString m_strAppData;
};
