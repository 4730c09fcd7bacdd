// A file in the temporary folder named for the running test and this
// process: ctest runs each case as a process of its own, several at once.
#pragma once

#include <afx.h>

#include <gtest/gtest.h>

inline CString TestTempFile(LPCWSTR stem) {
    wchar_t temp[MAX_PATH];
    ::GetTempPathW(MAX_PATH, temp);
    const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
    CString path;
    path.Format(L"%s%s-%hs-%lu.ini", temp, stem, info->name(), ::GetCurrentProcessId());
    ::DeleteFileW(path);
    return path;
}
