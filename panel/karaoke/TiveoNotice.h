// Notice texts with arguments: each "%s" of a language text takes the next
// argument as it stands. A language text is never used as a printf format,
// so any other "%" in it, or an argument's own "%s", stays as written.
#pragma once

#include <afx.h>

#include <initializer_list>

CString FormatNoticeText(const CString& text, std::initializer_list<CString> args);
