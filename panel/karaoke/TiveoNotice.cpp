/*
 * Walks the text once and appends arguments to a separate result, so inserted text is not scanned
 * again; surplus "%s" marks are copied unchanged.
 */
#include "TiveoNotice.h"

CString FormatNoticeText(const CString& text, std::initializer_list<CString> args) {
    CString out;
    const CString* next = args.begin();
    for (int i = 0; i < text.GetLength(); ++i) {
        if (text[i] == L'%' && i + 1 < text.GetLength() && text[i + 1] == L's' && next != args.end()) {
            out += *next++;
            ++i;
            continue;
        }
        out += text[i];
    }
    return out;
}
