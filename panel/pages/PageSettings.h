// Numbers the pages keep in INI files, which are outside input.
#pragma once

#include <afx.h>

// The value as a whole number; nDefault for a missing or empty value, and
// digits past the int range saturate.
int ReadIniNumber(LPCWSTR path, LPCWSTR section, LPCWSTR key, int nDefault);
