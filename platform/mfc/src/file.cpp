// CFile over Win32 files and CArchive's buffered, typed reads and writes.
#include <afx.h>

#include <cstring>

IMPLEMENT_DYNAMIC(CFile, CObject)

CFile::CFile(LPCWSTR lpszFileName, UINT nOpenFlags) {
    CFileException e;
    if (!Open(lpszFileName, nOpenFlags, &e))
        AfxThrowFileException(e.m_cause, e.m_lOsError, e.m_strFileName);
}

CFile::~CFile() {
    if (m_hFile != INVALID_HANDLE_VALUE)
        Abort();
}

BOOL CFile::Open(LPCWSTR lpszFileName, UINT nOpenFlags, CFileException* pError) {
    m_strFileName = lpszFileName;
    DWORD access = 0;
    switch (nOpenFlags & 3) {
    case modeRead:
        access = GENERIC_READ;
        break;
    case modeWrite:
        access = GENERIC_WRITE;
        break;
    default:
        access = GENERIC_READ | GENERIC_WRITE;
        break;
    }
    DWORD share = 0;
    switch (nOpenFlags & 0x70) {
    case shareDenyWrite:
        share = FILE_SHARE_READ;
        break;
    case shareDenyRead:
        share = FILE_SHARE_WRITE;
        break;
    case shareDenyNone:
        share = FILE_SHARE_READ | FILE_SHARE_WRITE;
        break;
    case shareCompat:
        share = FILE_SHARE_READ | FILE_SHARE_WRITE;
        break;
    default:
        share = 0;
        break;
    }
    DWORD create = OPEN_EXISTING;
    if (nOpenFlags & modeCreate)
        create = (nOpenFlags & modeNoTruncate) ? OPEN_ALWAYS : CREATE_ALWAYS;
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, (nOpenFlags & modeNoInherit) ? FALSE : TRUE};
    HANDLE h = CreateFileW(lpszFileName, access, share, &sa, create, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        if (pError) {
            LONG err = static_cast<LONG>(GetLastError());
            pError->m_lOsError = err;
            pError->m_cause = CFileException::OsErrorToException(err);
            pError->m_strFileName = lpszFileName;
        }
        return FALSE;
    }
    m_hFile = h;
    return TRUE;
}

void CFile::Close() {
    BOOL ok = TRUE;
    if (m_hFile != INVALID_HANDLE_VALUE)
        ok = CloseHandle(m_hFile);
    m_hFile = INVALID_HANDLE_VALUE;
    if (!ok)
        AfxThrowFileException(CFileException::OsErrorToException(static_cast<LONG>(GetLastError())),
                              static_cast<LONG>(GetLastError()), m_strFileName);
}

void CFile::Abort() {
    if (m_hFile != INVALID_HANDLE_VALUE)
        CloseHandle(m_hFile);
    m_hFile = INVALID_HANDLE_VALUE;
}

UINT CFile::Read(void* lpBuf, UINT nCount) {
    DWORD got = 0;
    if (nCount && !ReadFile(m_hFile, lpBuf, nCount, &got, nullptr))
        AfxThrowFileException(CFileException::OsErrorToException(static_cast<LONG>(GetLastError())),
                              static_cast<LONG>(GetLastError()), m_strFileName);
    return got;
}

void CFile::Write(const void* lpBuf, UINT nCount) {
    DWORD done = 0;
    if (nCount == 0)
        return;
    if (!WriteFile(m_hFile, lpBuf, nCount, &done, nullptr))
        AfxThrowFileException(CFileException::OsErrorToException(static_cast<LONG>(GetLastError())),
                              static_cast<LONG>(GetLastError()), m_strFileName);
    if (done != nCount)
        AfxThrowFileException(CFileException::diskFull, ERROR_DISK_FULL, m_strFileName);
}

ULONGLONG CFile::Seek(LONGLONG lOff, UINT nFrom) {
    LARGE_INTEGER dist, pos;
    dist.QuadPart = lOff;
    if (!SetFilePointerEx(m_hFile, dist, &pos, nFrom))
        AfxThrowFileException(CFileException::badSeek, static_cast<LONG>(GetLastError()), m_strFileName);
    return static_cast<ULONGLONG>(pos.QuadPart);
}

ULONGLONG CFile::GetPosition() const {
    LARGE_INTEGER zero{}, pos{};
    SetFilePointerEx(m_hFile, zero, &pos, FILE_CURRENT);
    return static_cast<ULONGLONG>(pos.QuadPart);
}

ULONGLONG CFile::GetLength() const {
    LARGE_INTEGER size{};
    GetFileSizeEx(m_hFile, &size);
    return static_cast<ULONGLONG>(size.QuadPart);
}

void CFile::SetLength(ULONGLONG dwNewLen) {
    Seek(static_cast<LONGLONG>(dwNewLen), begin);
    if (!SetEndOfFile(m_hFile))
        AfxThrowFileException(CFileException::genericException, static_cast<LONG>(GetLastError()), m_strFileName);
}

void CFile::Flush() {
    if (m_hFile != INVALID_HANDLE_VALUE)
        FlushFileBuffers(m_hFile);
}

void CFile::Remove(LPCWSTR lpszFileName) {
    if (!DeleteFileW(lpszFileName))
        AfxThrowFileException(CFileException::OsErrorToException(static_cast<LONG>(GetLastError())),
                              static_cast<LONG>(GetLastError()), lpszFileName);
}

void CFile::Rename(LPCWSTR lpszOldName, LPCWSTR lpszNewName) {
    if (!MoveFileW(lpszOldName, lpszNewName))
        AfxThrowFileException(CFileException::OsErrorToException(static_cast<LONG>(GetLastError())),
                              static_cast<LONG>(GetLastError()), lpszOldName);
}

// ---------------------------------------------------------------- CArchive

CArchive::CArchive(CFile* pFile, UINT nMode, int nBufSize, void*)
    : m_pFile(pFile), m_nMode(nMode), m_buf(static_cast<size_t>(nBufSize < 128 ? 128 : nBufSize)) {
    if (pFile)
        m_strFileName = pFile->GetFilePath();
}

CArchive::~CArchive() {
    // Dropped without Close: what is buffered still goes to the file, unless
    // the archive was made with bNoFlushOnDelete. A failure here is dropped.
    if (m_bClosed)
        return;
    if (m_nMode & bNoFlushOnDelete) {
        Abort();
        return;
    }
    try {
        Close();
    } catch (CException* e) {
        e->Delete();
    }
}

void CArchive::Flush() {
    if (IsStoring() && m_nPos > 0) {
        m_pFile->Write(m_buf.data(), static_cast<UINT>(m_nPos));
        m_nPos = 0;
    }
}

void CArchive::Close() {
    if (m_bClosed)
        return;
    Flush();
    m_bClosed = true;
}

void CArchive::Abort() {
    m_nPos = m_nEnd = 0;
    m_bClosed = true;
}

void CArchive::Write(const void* lpBuf, UINT nMax) {
    if (IsLoading())
        AfxThrowArchiveException(CArchiveException::readOnly, m_strFileName);
    auto p = static_cast<const BYTE*>(lpBuf);
    while (nMax > 0) {
        if (m_nPos == m_buf.size())
            Flush();
        size_t n = std::min<size_t>(nMax, m_buf.size() - m_nPos);
        memcpy(m_buf.data() + m_nPos, p, n);
        m_nPos += n;
        p += n;
        nMax -= static_cast<UINT>(n);
    }
}

void CArchive::FillBuffer() {
    m_nPos = 0;
    m_nEnd = m_pFile->Read(m_buf.data(), static_cast<UINT>(m_buf.size()));
}

UINT CArchive::Read(void* lpBuf, UINT nMax) {
    if (IsStoring())
        AfxThrowArchiveException(CArchiveException::writeOnly, m_strFileName);
    auto p = static_cast<BYTE*>(lpBuf);
    UINT total = 0;
    while (nMax > 0) {
        if (m_nPos == m_nEnd) {
            FillBuffer();
            if (m_nEnd == 0)
                break;
        }
        size_t n = std::min<size_t>(nMax, m_nEnd - m_nPos);
        memcpy(p, m_buf.data() + m_nPos, n);
        m_nPos += n;
        p += n;
        nMax -= static_cast<UINT>(n);
        total += static_cast<UINT>(n);
    }
    return total;
}

CArchive& CArchive::ReadRaw(void* p, UINT n) {
    if (Read(p, n) != n)
        AfxThrowArchiveException(CArchiveException::endOfFile, m_strFileName);
    return *this;
}

CArchive& CArchive::operator<<(const CString& str) {
    // 0xFF, then the UTF-16 marker 0xFFFE, then the length in characters.
    *this << static_cast<BYTE>(0xFF) << static_cast<WORD>(0xFFFE);
    auto len = static_cast<DWORD>(str.GetLength());
    if (len < 0xFF) {
        *this << static_cast<BYTE>(len);
    } else if (len < 0xFFFE) {
        *this << static_cast<BYTE>(0xFF) << static_cast<WORD>(len);
    } else {
        *this << static_cast<BYTE>(0xFF) << static_cast<WORD>(0xFFFF) << len;
    }
    Write(str.GetString(), len * sizeof(wchar_t));
    return *this;
}

void CArchive::WriteString(LPCWSTR lpsz) {
    if (lpsz)
        Write(lpsz, static_cast<UINT>(wcslen(lpsz) * sizeof(wchar_t)));
}

void CArchive::WriteObject(const CObject* pOb) {
    if (pOb)
        const_cast<CObject*>(pOb)->Serialize(*this);
}

CArchive& CArchive::operator>>(CString& str) {
    bool wide = false;
    DWORD len = 0;
    for (;;) {
        BYTE b = 0;
        *this >> b;
        if (b < 0xFF) {
            len = b;
            break;
        }
        WORD w = 0;
        *this >> w;
        if (w == 0xFFFE) {
            // Marker: the characters are UTF-16; the length follows anew.
            wide = true;
            continue;
        }
        if (w < 0xFFFF) {
            len = w;
            break;
        }
        *this >> len;
        break;
    }
    // A length beyond what the file still holds is a damaged file, not an
    // allocation to attempt.
    ULONGLONG remaining = (m_nEnd - m_nPos) + (m_pFile->GetLength() - m_pFile->GetPosition());
    if (static_cast<ULONGLONG>(len) * (wide ? sizeof(wchar_t) : 1) > remaining)
        AfxThrowArchiveException(CArchiveException::endOfFile, m_strFileName);
    if (wide) {
        std::wstring s(len, L'\0');
        ReadRaw(s.data(), len * sizeof(wchar_t));
        str = CString(s);
    } else {
        std::string s(len, '\0');
        ReadRaw(s.data(), len);
        str = CString(s.c_str(), static_cast<int>(len));
    }
    return *this;
}
