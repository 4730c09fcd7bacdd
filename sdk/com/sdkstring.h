// The library's owned string and the plain {text, length} pair.
#pragma once

#include <windows.h>

struct SdkBuffer {
    char* pszText;
    int nLength;

    void Clear();
};

class CSdkString {
public:
    CSdkString() = default;
    explicit CSdkString(const char* text);
    ~CSdkString();
    CSdkString(const CSdkString&) = delete;
    CSdkString& operator=(const CSdkString&) = delete;

    void Assign(const char* text);
    void Format(const char* format, ...);
    BOOL IsEqual(const char* text) const;
    void MakeUpper();
    void Free();

    const char* GetText() const { return m_pszText; }
    int GetLength() const { return m_nLength; }

private:
    char* m_pszText = nullptr;
    int m_nLength = 0;
};
