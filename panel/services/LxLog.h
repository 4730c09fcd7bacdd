// The optional debug log, the maker's configuration INI, operating-system
// probes and small string and drawing utilities.
#pragma once

#include <afxwin.h>

#include <cstdarg>
#include <cstdio>

// The longest message a log line carries.
#define LXLOG_MESSAGE_CHARS 255

// Formats a message for a log line into `buffer`: cut at LXLOG_MESSAGE_CHARS
// characters and always terminated. Returns the message's length, or
// LXLOG_MESSAGE_CHARS for one that was cut.
int FormatLogMessage(wchar_t (&buffer)[LXLOG_MESSAGE_CHARS + 1], LPCWSTR format, va_list args);

class LxLog {
public:
    virtual ~LxLog() = default;
    virtual BOOL Open(LPCWSTR path) = 0;
    virtual int Printf(LPCWSTR format, ...) = 0;
    virtual void WriteLine(LPCWSTR text) = 0;
};

class LxLogImpl : public LxLog {
public:
    // The process's log: created on the first call; NULL once it was deleted.
    static LxLogImpl* GetInstance();
    ~LxLogImpl() override;

    BOOL Open(LPCWSTR path) override;
    // Writes nothing unless the configuration INI turns the log on; a message
    // is cut at LXLOG_MESSAGE_CHARS characters.
    int Printf(LPCWSTR format, ...) override;
    void WriteLine(LPCWSTR text) override;

    // The millisecond clock the line prefixes are taken from (GetTickCount
    // unless a test steps its own).
    typedef DWORD(WINAPI* TickSource)();
    static void SetTickSource(TickSource source);

private:
    LxLogImpl() = default;

    DWORD m_dwStartTime = 0;
    DWORD m_dwPrevElapsed = 0;
    FILE* m_pFile = nullptr;
    CString m_strPath;
};

// The configuration INI "DavIravO.ini": beside the Windows folder's ".imi"
// override when present (Vista on), else in its system folder.
BOOL GetLxiConfigIniPath(wchar_t* buffer /* 260 characters */);
// [LX_LOG] OUTPUT_LOG of that file, read once.
int IsLogOutputEnabled();

// The system's version as the system reports it.
OSVERSIONINFOW QueryWindowsVersion();
BOOL IsOSVistaOrLater();
BOOL IsOSWin7OrLater();
BOOL IsRunningUnderWow64();

char* CStringToAnsi(const CString& text);
CString AnsiToCString(const char* text);
CString TruncateWithEllipsis(const CString& text, int n);
void DrawTextWrapIfTooWide(CDC* pDC, const CString& text, CRect rect, UINT format, int margin);
BOOL GetFileVersionString(LPCWSTR path, CString& version);

// A diagnostic line through the process's log (when there is one).
#define LXLOG(...)                                      \
    do {                                                \
        if (LxLogImpl* log_ = LxLogImpl::GetInstance()) \
            log_->Printf(__VA_ARGS__);                  \
    } while (0)
