/*
 * Parses INI text as a decimal number; text without leading digits gives 0, and 3000000000 is
 * clamped to 2147483647.
 */
#include "PageSettings.h"

#include <algorithm>
#include <climits>
#include <cwchar>

int ReadIniNumber(LPCWSTR path, LPCWSTR section, LPCWSTR key, int nDefault) {
    wchar_t text[32] = {};
    ::GetPrivateProfileStringW(section, key, L"", text, 32, path);
    if (text[0] == L'\0')
        return nDefault;
    const long long value = std::wcstoll(text, nullptr, 10);
    return static_cast<int>(std::clamp<long long>(value, INT_MIN, INT_MAX));
}
