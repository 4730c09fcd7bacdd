// CString: the UTF-16 string with formatting, searching and conversions.
#include <afx.h>

#include <algorithm>
#include <cwctype>

std::string AfxWideToAnsi(LPCWSTR psz, int nLength) {
    if (psz == nullptr || nLength == 0)
        return {};
    if (nLength < 0)
        nLength = static_cast<int>(wcslen(psz));
    int n = WideCharToMultiByte(CP_ACP, 0, psz, nLength, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_ACP, 0, psz, nLength, out.data(), n, nullptr, nullptr);
    return out;
}

std::wstring AfxAnsiToWide(LPCSTR psz, int nLength) {
    if (psz == nullptr || nLength == 0)
        return {};
    if (nLength < 0)
        nLength = static_cast<int>(strlen(psz));
    int n = MultiByteToWideChar(CP_ACP, 0, psz, nLength, nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_ACP, 0, psz, nLength, out.data(), n);
    return out;
}

CString::CString(LPCSTR psz) : m_str(AfxAnsiToWide(psz)) {}
CString::CString(LPCSTR pch, int nLength) : m_str(AfxAnsiToWide(pch, nLength < 0 ? 0 : nLength)) {}

std::string CString::ToAnsi() const {
    return AfxWideToAnsi(m_str.c_str(), GetLength());
}

int CString::CompareNoCase(LPCWSTR psz) const {
    // The user's locale decides case, as the system's own comparison does.
    int r = CompareStringW(LOCALE_USER_DEFAULT, NORM_IGNORECASE, m_str.c_str(), -1, psz ? psz : L"", -1);
    return r - CSTR_EQUAL;
}

int CString::Find(wchar_t ch, int nStart) const {
    if (nStart < 0 || nStart >= GetLength())
        return -1;
    size_t p = m_str.find(ch, static_cast<size_t>(nStart));
    return p == std::wstring::npos ? -1 : static_cast<int>(p);
}

int CString::Find(LPCWSTR psz, int nStart) const {
    if (psz == nullptr || nStart < 0 || nStart > GetLength())
        return -1;
    size_t p = m_str.find(psz, static_cast<size_t>(nStart));
    return p == std::wstring::npos ? -1 : static_cast<int>(p);
}

int CString::ReverseFind(wchar_t ch) const {
    size_t p = m_str.rfind(ch);
    return p == std::wstring::npos ? -1 : static_cast<int>(p);
}

int CString::FindOneOf(LPCWSTR chars) const {
    size_t p = m_str.find_first_of(chars ? chars : L"");
    return p == std::wstring::npos ? -1 : static_cast<int>(p);
}

CString CString::Left(int nCount) const {
    nCount = std::clamp(nCount, 0, GetLength());
    return CString(m_str.substr(0, static_cast<size_t>(nCount)));
}

CString CString::Right(int nCount) const {
    nCount = std::clamp(nCount, 0, GetLength());
    return CString(m_str.substr(m_str.size() - static_cast<size_t>(nCount)));
}

CString CString::Mid(int nFirst) const {
    return Mid(nFirst, GetLength() - nFirst);
}

CString CString::Mid(int nFirst, int nCount) const {
    nFirst = std::clamp(nFirst, 0, GetLength());
    nCount = std::clamp(nCount, 0, GetLength() - nFirst);
    return CString(m_str.substr(static_cast<size_t>(nFirst), static_cast<size_t>(nCount)));
}

CString CString::SpanIncluding(LPCWSTR chars) const {
    size_t p = m_str.find_first_not_of(chars ? chars : L"");
    return p == std::wstring::npos ? *this : Left(static_cast<int>(p));
}

CString CString::SpanExcluding(LPCWSTR chars) const {
    size_t p = m_str.find_first_of(chars ? chars : L"");
    return p == std::wstring::npos ? *this : Left(static_cast<int>(p));
}

CString CString::Tokenize(LPCWSTR tokens, int& iStart) const {
    if (iStart < 0 || tokens == nullptr) {
        iStart = -1;
        return CString();
    }
    size_t begin = m_str.find_first_not_of(tokens, static_cast<size_t>(iStart));
    if (begin == std::wstring::npos) {
        iStart = -1;
        return CString();
    }
    size_t end = m_str.find_first_of(tokens, begin);
    if (end == std::wstring::npos)
        end = m_str.size();
    iStart = static_cast<int>(end == m_str.size() ? end : end + 1);
    return CString(m_str.substr(begin, end - begin));
}

CString& CString::MakeUpper() {
    if (!m_str.empty())
        CharUpperBuffW(m_str.data(), static_cast<DWORD>(m_str.size()));
    return *this;
}

CString& CString::MakeLower() {
    if (!m_str.empty())
        CharLowerBuffW(m_str.data(), static_cast<DWORD>(m_str.size()));
    return *this;
}

CString& CString::MakeReverse() {
    std::reverse(m_str.begin(), m_str.end());
    return *this;
}

static const wchar_t kSpace[] = L" \t\r\n\v\f";

CString& CString::Trim() {
    return TrimRight().TrimLeft();
}
CString& CString::Trim(wchar_t ch) {
    return TrimRight(ch).TrimLeft(ch);
}
CString& CString::Trim(LPCWSTR chars) {
    return TrimRight(chars).TrimLeft(chars);
}
CString& CString::TrimLeft() {
    return TrimLeft(kSpace);
}
CString& CString::TrimRight() {
    return TrimRight(kSpace);
}
CString& CString::TrimLeft(wchar_t ch) {
    const wchar_t s[2] = {ch, 0};
    return TrimLeft(s);
}
CString& CString::TrimRight(wchar_t ch) {
    const wchar_t s[2] = {ch, 0};
    return TrimRight(s);
}

CString& CString::TrimLeft(LPCWSTR chars) {
    size_t p = m_str.find_first_not_of(chars ? chars : L"");
    m_str.erase(0, p == std::wstring::npos ? m_str.size() : p);
    return *this;
}

CString& CString::TrimRight(LPCWSTR chars) {
    size_t p = m_str.find_last_not_of(chars ? chars : L"");
    m_str.erase(p == std::wstring::npos ? 0 : p + 1);
    return *this;
}

int CString::Replace(wchar_t chOld, wchar_t chNew) {
    int n = 0;
    for (auto& c : m_str)
        if (c == chOld) {
            c = chNew;
            ++n;
        }
    return n;
}

int CString::Replace(LPCWSTR pszOld, LPCWSTR pszNew) {
    if (pszOld == nullptr || *pszOld == 0)
        return 0;
    std::wstring from(pszOld), to(pszNew ? pszNew : L"");
    int n = 0;
    for (size_t p = m_str.find(from); p != std::wstring::npos; p = m_str.find(from, p + to.size())) {
        m_str.replace(p, from.size(), to);
        ++n;
    }
    return n;
}

int CString::Remove(wchar_t ch) {
    size_t before = m_str.size();
    m_str.erase(std::remove(m_str.begin(), m_str.end(), ch), m_str.end());
    return static_cast<int>(before - m_str.size());
}

int CString::Insert(int nIndex, wchar_t ch) {
    nIndex = std::clamp(nIndex, 0, GetLength());
    m_str.insert(static_cast<size_t>(nIndex), 1, ch);
    return GetLength();
}

int CString::Insert(int nIndex, LPCWSTR psz) {
    nIndex = std::clamp(nIndex, 0, GetLength());
    m_str.insert(static_cast<size_t>(nIndex), psz ? psz : L"");
    return GetLength();
}

int CString::Delete(int nIndex, int nCount) {
    if (nIndex >= 0 && nIndex < GetLength() && nCount > 0)
        m_str.erase(static_cast<size_t>(nIndex), static_cast<size_t>(nCount));
    return GetLength();
}

void CString::FormatV(LPCWSTR pszFormat, va_list args) {
    // The system C library's wide formatter: %s takes a wide string and %hs
    // an 8-bit one, as the Windows programs expect.
    std::vector<wchar_t> buf(256);
    for (;;) {
        va_list copy;
        va_copy(copy, args);
        int n = _vsnwprintf(buf.data(), buf.size() - 1, pszFormat, copy);
        va_end(copy);
        if (n >= 0 && static_cast<size_t>(n) < buf.size() - 1) {
            m_str.assign(buf.data(), static_cast<size_t>(n));
            return;
        }
        buf.resize(buf.size() * 2);
    }
}

void CString::Format(LPCWSTR pszFormat, ...) {
    va_list args;
    va_start(args, pszFormat);
    FormatV(pszFormat, args);
    va_end(args);
}

void CString::AppendFormat(LPCWSTR pszFormat, ...) {
    CString tail;
    va_list args;
    va_start(args, pszFormat);
    tail.FormatV(pszFormat, args);
    va_end(args);
    *this += tail;
}

BOOL CString::LoadString(UINT nID) {
    const wchar_t* p = nullptr;
    int n = ::LoadStringW(GetModuleHandleW(nullptr), nID, reinterpret_cast<LPWSTR>(&p), 0);
    if (n <= 0) {
        Empty();
        return FALSE;
    }
    m_str.assign(p, static_cast<size_t>(n));
    return TRUE;
}

LPWSTR CString::GetBuffer(int nMinBufLength) {
    if (nMinBufLength > GetLength())
        m_str.resize(static_cast<size_t>(nMinBufLength));
    return m_str.data();
}

LPWSTR CString::GetBufferSetLength(int nLength) {
    m_str.resize(static_cast<size_t>(nLength < 0 ? 0 : nLength));
    return m_str.data();
}

void CString::ReleaseBuffer(int nNewLength) {
    if (nNewLength < 0)
        nNewLength = static_cast<int>(wcsnlen(m_str.c_str(), m_str.size()));
    m_str.resize(static_cast<size_t>(std::min(nNewLength, GetLength())));
}
