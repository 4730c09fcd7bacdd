// A settings folder of its own with the log switched on (a ".imi"
// configuration beside the Windows folder) and written to a file there.
// The cases change the prefix's Windows folder, so they run alone.
#pragma once

#include "LxLog.h"
#include "settings_fixture.h"

#include <fstream>
#include <string>
#include <vector>

class LogEnabled : public SettingsFixture {
protected:
    void SetUp() override {
        wchar_t windows[MAX_PATH];
        ::GetWindowsDirectoryW(windows, MAX_PATH);
        m_strOverride = CString(windows) + L"\\DavIravO.ini.imi";
        ASSERT_TRUE(::WritePrivateProfileStringW(L"LX_LOG", L"OUTPUT_LOG", L"1", m_strOverride));
        SettingsFixture::SetUp();
        m_strLog = m_strAppData + L"log.txt";
        ASSERT_TRUE(LxLogImpl::GetInstance()->Open(m_strLog));
    }
    void TearDown() override {
        delete LxLogImpl::GetInstance();
        ::DeleteFileW(m_strOverride);
        SettingsFixture::TearDown();
    }
    // The log's lines so far, without their line ends.
    std::vector<std::string> ReadLogLines() const {
        std::ifstream in(m_strLog.ToAnsi(), std::ios::binary);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) {
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            lines.push_back(line);
        }
        return lines;
    }
    CString m_strOverride;
    CString m_strLog;
};
