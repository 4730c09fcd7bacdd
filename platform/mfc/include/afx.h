// Class layer for the control panel: the object model, strings, files and
// archives, and the collections. Windows, dialogs and GDI are in afxwin.h.
#pragma once

#include <windows.h>

#include <cstdarg>
#include <string>
#include <vector>
#include <map>

class CArchive;

// ---------------------------------------------------------------- CString

// A UTF-16 string with value semantics; 8-bit text converts through the
// system's ANSI code page.
class CString {
public:
    CString() = default;
    CString(const CString&) = default;
    CString(CString&&) noexcept = default;
    CString(LPCWSTR psz) : m_str(psz ? psz : L"") {}
    CString(LPCWSTR pch, int nLength)
        : m_str(pch ? std::wstring(pch, static_cast<size_t>(nLength < 0 ? 0 : nLength)) : std::wstring()) {}
    CString(LPCSTR psz);
    CString(LPCSTR pch, int nLength);
    CString(wchar_t ch, int nRepeat = 1) : m_str(static_cast<size_t>(nRepeat < 0 ? 0 : nRepeat), ch) {}
    explicit CString(const std::wstring& s) : m_str(s) {}

    CString& operator=(const CString&) = default;
    CString& operator=(CString&&) noexcept = default;
    CString& operator=(LPCWSTR psz) {
        m_str = psz ? psz : L"";
        return *this;
    }
    CString& operator=(LPCSTR psz) { return *this = CString(psz); }
    CString& operator=(wchar_t ch) {
        m_str.assign(1, ch);
        return *this;
    }

    CString& operator+=(const CString& s) {
        m_str += s.m_str;
        return *this;
    }
    CString& operator+=(LPCWSTR psz) {
        if (psz)
            m_str += psz;
        return *this;
    }
    CString& operator+=(wchar_t ch) {
        m_str += ch;
        return *this;
    }

    operator LPCWSTR() const { return m_str.c_str(); }
    LPCWSTR GetString() const { return m_str.c_str(); }
    const std::wstring& str() const { return m_str; }

    int GetLength() const { return static_cast<int>(m_str.size()); }
    BOOL IsEmpty() const { return m_str.empty(); }
    void Empty() { m_str.clear(); }
    wchar_t GetAt(int i) const { return m_str.at(static_cast<size_t>(i)); }
    void SetAt(int i, wchar_t ch) { m_str.at(static_cast<size_t>(i)) = ch; }
    wchar_t operator[](int i) const { return GetAt(i); }

    int Compare(LPCWSTR psz) const { return wcscmp(m_str.c_str(), psz ? psz : L""); }
    int CompareNoCase(LPCWSTR psz) const;
    int Collate(LPCWSTR psz) const { return wcscoll(m_str.c_str(), psz ? psz : L""); }

    int Find(wchar_t ch, int nStart = 0) const;
    int Find(LPCWSTR psz, int nStart = 0) const;
    int ReverseFind(wchar_t ch) const;
    int FindOneOf(LPCWSTR chars) const;

    CString Left(int nCount) const;
    CString Right(int nCount) const;
    CString Mid(int nFirst) const;
    CString Mid(int nFirst, int nCount) const;
    CString SpanIncluding(LPCWSTR chars) const;
    CString SpanExcluding(LPCWSTR chars) const;
    CString Tokenize(LPCWSTR tokens, int& iStart) const;

    CString& MakeUpper();
    CString& MakeLower();
    CString& MakeReverse();
    CString& Trim();
    CString& Trim(wchar_t ch);
    CString& Trim(LPCWSTR chars);
    CString& TrimLeft();
    CString& TrimLeft(wchar_t ch);
    CString& TrimLeft(LPCWSTR chars);
    CString& TrimRight();
    CString& TrimRight(wchar_t ch);
    CString& TrimRight(LPCWSTR chars);

    int Replace(wchar_t chOld, wchar_t chNew);
    int Replace(LPCWSTR pszOld, LPCWSTR pszNew);
    int Remove(wchar_t ch);
    int Insert(int nIndex, wchar_t ch);
    int Insert(int nIndex, LPCWSTR psz);
    int Delete(int nIndex, int nCount = 1);

    void Format(LPCWSTR pszFormat, ...);
    void FormatV(LPCWSTR pszFormat, va_list args);
    void AppendFormat(LPCWSTR pszFormat, ...);
    void Append(LPCWSTR psz) { *this += psz; }
    void AppendChar(wchar_t ch) { m_str += ch; }

    BOOL LoadString(UINT nID);

    // Direct access to the characters; ReleaseBuffer re-reads the length.
    LPWSTR GetBuffer(int nMinBufLength = 0);
    LPWSTR GetBufferSetLength(int nLength);
    void ReleaseBuffer(int nNewLength = -1);

    // The text in the ANSI code page (the conversion the archive and the
    // 8-bit Win32 entry points use).
    std::string ToAnsi() const;

    friend CString operator+(const CString& a, const CString& b) {
        CString r(a);
        r += b;
        return r;
    }
    friend CString operator+(const CString& a, LPCWSTR b) {
        CString r(a);
        r += b;
        return r;
    }
    friend CString operator+(LPCWSTR a, const CString& b) {
        CString r(a);
        r += b;
        return r;
    }
    friend CString operator+(const CString& a, wchar_t b) {
        CString r(a);
        r += b;
        return r;
    }
    friend CString operator+(wchar_t a, const CString& b) {
        CString r(a);
        r += b;
        return r;
    }
    friend bool operator==(const CString& a, const CString& b) { return a.m_str == b.m_str; }
    friend bool operator==(const CString& a, LPCWSTR b) { return a.Compare(b) == 0; }
    friend bool operator==(LPCWSTR a, const CString& b) { return b.Compare(a) == 0; }
    friend bool operator!=(const CString& a, const CString& b) { return !(a == b); }
    friend bool operator!=(const CString& a, LPCWSTR b) { return !(a == b); }
    friend bool operator!=(LPCWSTR a, const CString& b) { return !(a == b); }
    friend bool operator<(const CString& a, const CString& b) { return a.m_str < b.m_str; }

private:
    std::wstring m_str;
};

using CStringW = CString;

// Converts between UTF-16 and the ANSI code page.
std::string AfxWideToAnsi(LPCWSTR psz, int nLength = -1);
std::wstring AfxAnsiToWide(LPCSTR psz, int nLength = -1);

// ---------------------------------------------------------------- CObject

class CObject;

struct CRuntimeClass {
    LPCSTR m_lpszClassName;
    int m_nObjectSize;
    UINT m_wSchema;
    CObject* (*m_pfnCreateObject)();
    CRuntimeClass* m_pBaseClass;

    CObject* CreateObject() const { return m_pfnCreateObject ? m_pfnCreateObject() : nullptr; }
    BOOL IsDerivedFrom(const CRuntimeClass* pBaseClass) const;
};

#define RUNTIME_CLASS(class_name) (&class_name::class##class_name)

#define DECLARE_DYNAMIC(class_name)         \
public:                                     \
    static CRuntimeClass class##class_name; \
    CRuntimeClass* GetRuntimeClass() const override;

#define DECLARE_DYNCREATE(class_name) \
    DECLARE_DYNAMIC(class_name)       \
    static CObject* CreateObject();

#define DECLARE_SERIAL(class_name) DECLARE_DYNCREATE(class_name)

#define AFX_IMPLEMENT_RUNTIMECLASS(class_name, base_class_name, wSchema, pfnNew)                                       \
    CRuntimeClass class_name::class##class_name = {#class_name, static_cast<int>(sizeof(class_name)), wSchema, pfnNew, \
                                                   RUNTIME_CLASS(base_class_name)};                                    \
    CRuntimeClass* class_name::GetRuntimeClass() const {                                                               \
        return RUNTIME_CLASS(class_name);                                                                              \
    }

#define IMPLEMENT_DYNAMIC(class_name, base_class_name) \
    AFX_IMPLEMENT_RUNTIMECLASS(class_name, base_class_name, 0xFFFF, nullptr)

#define IMPLEMENT_DYNCREATE(class_name, base_class_name) \
    CObject* class_name::CreateObject() {                \
        return new class_name;                           \
    }                                                    \
    AFX_IMPLEMENT_RUNTIMECLASS(class_name, base_class_name, 0xFFFF, class_name::CreateObject)

#define IMPLEMENT_SERIAL(class_name, base_class_name, wSchema) \
    CObject* class_name::CreateObject() {                      \
        return new class_name;                                 \
    }                                                          \
    AFX_IMPLEMENT_RUNTIMECLASS(class_name, base_class_name, wSchema, class_name::CreateObject)

class CObject {
public:
    static CRuntimeClass classCObject;

    virtual CRuntimeClass* GetRuntimeClass() const;
    virtual ~CObject() = default;
    virtual void Serialize(CArchive& ar);

    BOOL IsKindOf(const CRuntimeClass* pClass) const { return GetRuntimeClass()->IsDerivedFrom(pClass); }
    BOOL IsSerializable() const { return GetRuntimeClass()->m_wSchema != 0xFFFF; }

protected:
    CObject() = default;

private:
    CObject(const CObject&) = delete;
    CObject& operator=(const CObject&) = delete;
};

// ---------------------------------------------------------------- exceptions

// Thrown as pointers, caught as CException*, ended with Delete().
class CException : public CObject {
    DECLARE_DYNAMIC(CException)
public:
    void Delete() { delete this; }
    virtual BOOL GetErrorMessage(LPWSTR lpszError, UINT nMaxError, PUINT pnHelpContext = nullptr) const;
};

class CMemoryException : public CException {
    DECLARE_DYNAMIC(CMemoryException)
};

class CFileException : public CException {
    DECLARE_DYNAMIC(CFileException)
public:
    enum {
        none,
        genericException,
        fileNotFound,
        badPath,
        tooManyOpenFiles,
        accessDenied,
        invalidFile,
        removeCurrentDir,
        directoryFull,
        badSeek,
        hardIO,
        sharingViolation,
        lockViolation,
        diskFull,
        endOfFile
    };
    explicit CFileException(int cause = none, LONG lOsError = -1, LPCWSTR lpszFileName = nullptr)
        : m_cause(cause), m_lOsError(lOsError), m_strFileName(lpszFileName) {}
    static int OsErrorToException(LONG lOsError);
    int m_cause;
    LONG m_lOsError;
    CString m_strFileName;
};

class CArchiveException : public CException {
    DECLARE_DYNAMIC(CArchiveException)
public:
    enum { none, genericException, readOnly, endOfFile, writeOnly, badIndex, badClass, badSchema };
    explicit CArchiveException(int cause = none, LPCWSTR lpszArchiveName = nullptr)
        : m_cause(cause), m_strFileName(lpszArchiveName) {}
    int m_cause;
    CString m_strFileName;
};

void AfxThrowFileException(int cause, LONG lOsError = -1, LPCWSTR lpszFileName = nullptr);
void AfxThrowArchiveException(int cause, LPCWSTR lpszArchiveName = nullptr);

// ---------------------------------------------------------------- CFile

class CFile : public CObject {
    DECLARE_DYNAMIC(CFile)
public:
    enum OpenFlags : UINT {
        modeRead = 0x0000,
        modeWrite = 0x0001,
        modeReadWrite = 0x0002,
        shareCompat = 0x0000,
        shareExclusive = 0x0010,
        shareDenyWrite = 0x0020,
        shareDenyRead = 0x0030,
        shareDenyNone = 0x0040,
        modeNoInherit = 0x0080,
        modeCreate = 0x1000,
        modeNoTruncate = 0x2000,
        typeText = 0x4000,
        typeBinary = 0x8000,
    };
    enum SeekPosition { begin = 0x0, current = 0x1, end = 0x2 };

    CFile() = default;
    explicit CFile(HANDLE hFile) : m_hFile(hFile) {}
    CFile(LPCWSTR lpszFileName, UINT nOpenFlags);
    ~CFile() override;

    virtual BOOL Open(LPCWSTR lpszFileName, UINT nOpenFlags, CFileException* pError = nullptr);
    virtual void Close();
    virtual void Abort();
    virtual UINT Read(void* lpBuf, UINT nCount);
    virtual void Write(const void* lpBuf, UINT nCount);
    virtual ULONGLONG Seek(LONGLONG lOff, UINT nFrom);
    virtual ULONGLONG GetPosition() const;
    virtual ULONGLONG GetLength() const;
    virtual void SetLength(ULONGLONG dwNewLen);
    virtual void Flush();
    void SeekToBegin() { Seek(0, begin); }
    ULONGLONG SeekToEnd() { return Seek(0, end); }
    CString GetFilePath() const { return m_strFileName; }
    HANDLE m_hFile = INVALID_HANDLE_VALUE;

    static void Remove(LPCWSTR lpszFileName);
    static void Rename(LPCWSTR lpszOldName, LPCWSTR lpszNewName);

protected:
    CString m_strFileName;
};

// ---------------------------------------------------------------- CArchive

// A buffered binary stream over a CFile in the class library's format:
// numbers little-endian without padding; strings as a length prefix
// (0xFF 0xFFFE marks UTF-16) followed by the characters.
class CArchive {
public:
    enum Mode { store = 0, load = 1, bNoFlushOnDelete = 2 };

    CArchive(CFile* pFile, UINT nMode, int nBufSize = 4096, void* lpBuf = nullptr);
    ~CArchive();
    CArchive(const CArchive&) = delete;
    CArchive& operator=(const CArchive&) = delete;

    BOOL IsLoading() const { return (m_nMode & load) != 0; }
    BOOL IsStoring() const { return (m_nMode & load) == 0; }
    CFile* GetFile() const { return m_pFile; }

    UINT Read(void* lpBuf, UINT nMax);
    void Write(const void* lpBuf, UINT nMax);
    void Flush();
    void Close();
    void Abort();

    void WriteString(LPCWSTR lpsz);
    void WriteObject(const CObject* pOb);

    CArchive& operator<<(BYTE by) { return WriteRaw(&by, sizeof by); }
    CArchive& operator<<(WORD w) { return WriteRaw(&w, sizeof w); }
    CArchive& operator<<(LONG l) { return WriteRaw(&l, sizeof l); }
    CArchive& operator<<(DWORD dw) { return WriteRaw(&dw, sizeof dw); }
    CArchive& operator<<(int i) { return WriteRaw(&i, sizeof i); }
    CArchive& operator<<(unsigned u) { return WriteRaw(&u, sizeof u); }
    CArchive& operator<<(short s) { return WriteRaw(&s, sizeof s); }
    CArchive& operator<<(char ch) { return WriteRaw(&ch, sizeof ch); }
    CArchive& operator<<(wchar_t ch) { return WriteRaw(&ch, sizeof ch); }
    CArchive& operator<<(bool b) {
        BYTE by = b ? 1 : 0;
        return WriteRaw(&by, 1);
    }
    CArchive& operator<<(float f) { return WriteRaw(&f, sizeof f); }
    CArchive& operator<<(double d) { return WriteRaw(&d, sizeof d); }
    CArchive& operator<<(LONGLONG ll) { return WriteRaw(&ll, sizeof ll); }
    CArchive& operator<<(ULONGLONG ull) { return WriteRaw(&ull, sizeof ull); }
    CArchive& operator<<(const CString& str);
    CArchive& operator<<(LPCWSTR psz) { return *this << CString(psz); }

    CArchive& operator>>(BYTE& by) { return ReadRaw(&by, sizeof by); }
    CArchive& operator>>(WORD& w) { return ReadRaw(&w, sizeof w); }
    CArchive& operator>>(LONG& l) { return ReadRaw(&l, sizeof l); }
    CArchive& operator>>(DWORD& dw) { return ReadRaw(&dw, sizeof dw); }
    CArchive& operator>>(int& i) { return ReadRaw(&i, sizeof i); }
    CArchive& operator>>(unsigned& u) { return ReadRaw(&u, sizeof u); }
    CArchive& operator>>(short& s) { return ReadRaw(&s, sizeof s); }
    CArchive& operator>>(char& ch) { return ReadRaw(&ch, sizeof ch); }
    CArchive& operator>>(wchar_t& ch) { return ReadRaw(&ch, sizeof ch); }
    CArchive& operator>>(bool& b) {
        BYTE by = 0;
        ReadRaw(&by, 1);
        b = by != 0;
        return *this;
    }
    CArchive& operator>>(float& f) { return ReadRaw(&f, sizeof f); }
    CArchive& operator>>(double& d) { return ReadRaw(&d, sizeof d); }
    CArchive& operator>>(LONGLONG& ll) { return ReadRaw(&ll, sizeof ll); }
    CArchive& operator>>(ULONGLONG& ull) { return ReadRaw(&ull, sizeof ull); }
    CArchive& operator>>(CString& str);

    CString m_strFileName;

private:
    CArchive& WriteRaw(const void* p, UINT n) {
        Write(p, n);
        return *this;
    }
    CArchive& ReadRaw(void* p, UINT n);
    void FillBuffer();

    CFile* m_pFile;
    UINT m_nMode;
    std::vector<BYTE> m_buf;
    size_t m_nPos = 0;  // next byte in the buffer
    size_t m_nEnd = 0;  // loading: bytes valid in the buffer
    bool m_bClosed = false;
};

// ---------------------------------------------------------------- collections

struct __POSITION {};
typedef __POSITION* POSITION;
#define BEFORE_START_POSITION (reinterpret_cast<POSITION>(-1))

template <class TYPE, class ARG_TYPE = const TYPE&>
class CArray : public CObject {
public:
    CArray() = default;
    INT_PTR GetSize() const { return static_cast<INT_PTR>(m_data.size()); }
    INT_PTR GetCount() const { return GetSize(); }
    BOOL IsEmpty() const { return m_data.empty(); }
    INT_PTR GetUpperBound() const { return GetSize() - 1; }
    void SetSize(INT_PTR nNewSize, INT_PTR nGrowBy = -1) { m_data.resize(static_cast<size_t>(nNewSize)); }
    void RemoveAll() { m_data.clear(); }
    void FreeExtra() { m_data.shrink_to_fit(); }
    const TYPE& GetAt(INT_PTR i) const { return m_data.at(static_cast<size_t>(i)); }
    TYPE& GetAt(INT_PTR i) { return m_data.at(static_cast<size_t>(i)); }
    void SetAt(INT_PTR i, ARG_TYPE e) { m_data.at(static_cast<size_t>(i)) = e; }
    TYPE& ElementAt(INT_PTR i) { return GetAt(i); }
    const TYPE& operator[](INT_PTR i) const { return GetAt(i); }
    TYPE& operator[](INT_PTR i) { return GetAt(i); }
    TYPE* GetData() { return m_data.data(); }
    const TYPE* GetData() const { return m_data.data(); }
    void SetAtGrow(INT_PTR i, ARG_TYPE e) {
        if (i >= GetSize())
            m_data.resize(static_cast<size_t>(i) + 1);
        m_data[static_cast<size_t>(i)] = e;
    }
    INT_PTR Add(ARG_TYPE e) {
        m_data.push_back(e);
        return GetSize() - 1;
    }
    INT_PTR Append(const CArray& src) {
        INT_PTR n = GetSize();
        m_data.insert(m_data.end(), src.m_data.begin(), src.m_data.end());
        return n;
    }
    void Copy(const CArray& src) { m_data = src.m_data; }
    void InsertAt(INT_PTR i, ARG_TYPE e, INT_PTR nCount = 1) {
        if (i > GetSize())
            m_data.resize(static_cast<size_t>(i));
        m_data.insert(m_data.begin() + i, static_cast<size_t>(nCount), e);
    }
    void RemoveAt(INT_PTR i, INT_PTR nCount = 1) { m_data.erase(m_data.begin() + i, m_data.begin() + i + nCount); }

private:
    std::vector<TYPE> m_data;
};

class CPtrArray : public CArray<void*, void*> {};
class CObArray : public CArray<CObject*, CObject*> {};
class CDWordArray : public CArray<DWORD, DWORD> {};
class CUIntArray : public CArray<UINT, UINT> {};
class CStringArray : public CArray<CString, LPCWSTR> {};

// An array of pointers of one type over a pointer-array base.
template <class BASE_CLASS, class TYPE>
class CTypedPtrArray : public BASE_CLASS {
public:
    TYPE GetAt(INT_PTR i) const { return static_cast<TYPE>(BASE_CLASS::GetAt(i)); }
    TYPE& ElementAt(INT_PTR i) { return reinterpret_cast<TYPE&>(BASE_CLASS::ElementAt(i)); }
    void SetAt(INT_PTR i, TYPE p) { BASE_CLASS::SetAt(i, p); }
    void SetAtGrow(INT_PTR i, TYPE p) { BASE_CLASS::SetAtGrow(i, p); }
    INT_PTR Add(TYPE p) { return BASE_CLASS::Add(p); }
    void InsertAt(INT_PTR i, TYPE p, INT_PTR nCount = 1) { BASE_CLASS::InsertAt(i, p, nCount); }
    TYPE operator[](INT_PTR i) const { return GetAt(i); }
    TYPE& operator[](INT_PTR i) { return ElementAt(i); }
};

// String-to-string map; iteration order is the keys' order.
class CMapStringToString : public CObject {
public:
    INT_PTR GetCount() const { return static_cast<INT_PTR>(m_map.size()); }
    INT_PTR GetSize() const { return GetCount(); }
    BOOL IsEmpty() const { return m_map.empty(); }
    BOOL Lookup(LPCWSTR key, CString& rValue) const;
    void SetAt(LPCWSTR key, LPCWSTR newValue) { m_map[CString(key)] = newValue; }
    CString& operator[](LPCWSTR key) { return m_map[CString(key)]; }
    BOOL RemoveKey(LPCWSTR key) { return m_map.erase(CString(key)) != 0; }
    void RemoveAll() { m_map.clear(); }
    POSITION GetStartPosition() const;
    void GetNextAssoc(POSITION& rNextPosition, CString& rKey, CString& rValue) const;

private:
    std::map<CString, CString> m_map;
};
