// The library's owned string and the plain {text, length} pair.
#include "com/sdkstring.h"

#include <mbstring.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

char* CopyText(const char* text, int* length) {
    size_t n = text != nullptr ? std::strlen(text) : 0;
    char* copy = new char[n + 1];
    if (n != 0) {
        std::memcpy(copy, text, n);
    }
    copy[n] = '\0';
    *length = static_cast<int>(n);
    return copy;
}

}  // namespace

void SdkBuffer::Clear() {
    pszText = nullptr;
    nLength = 0;
}

CSdkString::CSdkString(const char* text) {
    m_pszText = CopyText(text, &m_nLength);
}

CSdkString::~CSdkString() {
    Free();
}

void CSdkString::Assign(const char* text) {
    int length = 0;
    char* copy = CopyText(text, &length);  // before the free: text may be our own
    Free();
    m_pszText = copy;
    m_nLength = length;
}

void CSdkString::Format(const char* format, ...) {
    int cbWork = 100;
    char* work = nullptr;
    for (;;) {
        work = new char[cbWork];
        va_list args;
        va_start(args, format);
        int n = _vsnprintf(work, cbWork, format, args);
        va_end(args);
        // A result that fills the buffer exactly has no terminator either.
        if (n >= 0 && n < cbWork) {
            break;
        }
        delete[] work;
        cbWork += 100;
    }
    Assign(work);
    delete[] work;
}

BOOL CSdkString::IsEqual(const char* text) const {
    if (m_pszText == nullptr || text == nullptr) {
        return m_pszText == text;
    }
    return _mbscmp(reinterpret_cast<const unsigned char*>(m_pszText), reinterpret_cast<const unsigned char*>(text)) ==
           0;
}

void CSdkString::MakeUpper() {
    if (m_pszText != nullptr) {
        _mbsupr(reinterpret_cast<unsigned char*>(m_pszText));
    }
}

void CSdkString::Free() {
    delete[] m_pszText;
    m_pszText = nullptr;
    m_nLength = 0;
}
