// Debug log with elapsed-time prefixes, configuration INI lookup, OS probes
// and string utilities.
#include "LxLog.h"

#include <cstring>
#include <cwchar>

namespace {

LxLogImpl* g_pLog = nullptr;
bool g_bLogCreated = false;
LxLogImpl::TickSource g_pfnTicks = &::GetTickCount;

int g_nLogSwitch = 0;
bool g_bLogSwitchRead = false;

// 1: Vista (6.0) or later, 0: older, -1: not yet asked.
int g_nVistaOrLater = -1;

const wchar_t kConfigIni[] = L"DavIravO.ini";

// One part of the line prefix: milliseconds below 20 s, seconds below
// 20 min, hours from 20 h on, minutes between.
void AppendTime(CString& out, DWORD t, const wchar_t* const formats[4]) {
    if (t < 20000)
        out.AppendFormat(formats[0], static_cast<int>(t));
    else if (t < 1200000)
        out.AppendFormat(formats[1], static_cast<int>(t / 1000));
    else if (t >= 72000000)
        out.AppendFormat(formats[3], static_cast<int>(t / 3600000));
    else
        out.AppendFormat(formats[2], static_cast<int>(t / 60000));
}

void WriteAnsi(FILE* file, LPCWSTR text) {
    char* ansi = CStringToAnsi(text);
    fputs(ansi, file);
    delete[] ansi;
}

}  // namespace

OSVERSIONINFOW QueryWindowsVersion() {
    OSVERSIONINFOW vi{};
    vi.dwOSVersionInfoSize = sizeof vi;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    ::GetVersionExW(&vi);
#pragma GCC diagnostic pop
    return vi;
}

LxLogImpl* LxLogImpl::GetInstance() {
    if (!g_bLogCreated) {
        g_bLogCreated = true;
        g_pLog = new LxLogImpl;
    }
    return g_pLog;
}

LxLogImpl::~LxLogImpl() {
    if (m_pFile)
        fclose(m_pFile);
    if (g_pLog == this)
        g_pLog = nullptr;
}

void LxLogImpl::SetTickSource(TickSource source) {
    g_pfnTicks = source ? source : &::GetTickCount;
}

BOOL LxLogImpl::Open(LPCWSTR path) {
    if (m_pFile) {
        fclose(m_pFile);
        m_pFile = nullptr;
    }
    m_pFile = _wfopen(path, L"at");
    if (m_pFile == nullptr)
        return FALSE;
    m_dwStartTime = g_pfnTicks();
    m_strPath = path;
    return TRUE;
}

int FormatLogMessage(wchar_t (&buffer)[LXLOG_MESSAGE_CHARS + 1], LPCWSTR format, va_list args) {
    // A message that fills the line is left unterminated by the formatter.
    int n = _vsnwprintf(buffer, LXLOG_MESSAGE_CHARS, format, args);
    buffer[LXLOG_MESSAGE_CHARS] = L'\0';
    return n < 0 ? LXLOG_MESSAGE_CHARS : n;
}

int LxLogImpl::Printf(LPCWSTR format, ...) {
    if (IsLogOutputEnabled() == 0)
        return 0;
    wchar_t buffer[LXLOG_MESSAGE_CHARS + 1];
    va_list args;
    va_start(args, format);
    int n = FormatLogMessage(buffer, format, args);
    va_end(args);
    WriteLine(buffer);
    return n;
}

void LxLogImpl::WriteLine(LPCWSTR text) {
    static const wchar_t* const kElapsed[4] = {L"%d:", L"%ds:", L"%dm:", L"%dh:"};
    static const wchar_t* const kDelta[4] = {L"%dms: ", L"%ds: ", L"%dm: ", L"%dh: "};
    DWORD elapsed = g_pfnTicks() - m_dwStartTime;
    DWORD delta = elapsed - m_dwPrevElapsed;
    m_dwPrevElapsed = elapsed;
    CString prefix;
    AppendTime(prefix, elapsed, kElapsed);
    AppendTime(prefix, delta, kDelta);
    if (m_pFile == nullptr)
        return;
    WriteAnsi(m_pFile, prefix);
    WriteAnsi(m_pFile, text);
    fputs("\n", m_pFile);
    fflush(m_pFile);
}

BOOL GetLxiConfigIniPath(wchar_t* buffer) {
    if (buffer == nullptr)
        return FALSE;
    wchar_t windows[MAX_PATH];
    UINT n = ::GetWindowsDirectoryW(windows, MAX_PATH);
    if (n == 0 || n >= MAX_PATH)
        return FALSE;
    if (IsOSVistaOrLater()) {
        _snwprintf(buffer, MAX_PATH, L"%ls\\%ls.imi", windows, kConfigIni);
        buffer[MAX_PATH - 1] = L'\0';
        if (::GetFileAttributesW(buffer) != INVALID_FILE_ATTRIBUTES)
            return TRUE;
    }
    _snwprintf(buffer, MAX_PATH, L"%ls\\system\\%ls", windows, kConfigIni);
    buffer[MAX_PATH - 1] = L'\0';
    return TRUE;
}

int IsLogOutputEnabled() {
    if (!g_bLogSwitchRead) {
        g_bLogSwitchRead = true;
        wchar_t path[MAX_PATH];
        if (GetLxiConfigIniPath(path))
            g_nLogSwitch = static_cast<int>(::GetPrivateProfileIntW(L"LX_LOG", L"OUTPUT_LOG", 0, path));
    }
    return g_nLogSwitch;
}

// Vista is 6.0; later versions (6.x, 10.0) take the same paths.
BOOL IsOSVistaOrLater() {
    if (g_nVistaOrLater < 0) {
        OSVERSIONINFOW vi = QueryWindowsVersion();
        g_nVistaOrLater = vi.dwPlatformId == VER_PLATFORM_WIN32_NT && vi.dwMajorVersion >= 6 ? 1 : 0;
    }
    return g_nVistaOrLater;
}

BOOL IsOSWin7OrLater() {
    if (!IsOSVistaOrLater())
        return FALSE;
    OSVERSIONINFOW vi = QueryWindowsVersion();
    return vi.dwPlatformId == VER_PLATFORM_WIN32_NT &&
           (vi.dwMajorVersion > 6 || (vi.dwMajorVersion == 6 && vi.dwMinorVersion >= 1));
}

BOOL IsRunningUnderWow64() {
    wchar_t system[MAX_PATH];
    HMODULE hKernel = nullptr;
    UINT n = ::GetSystemDirectoryW(system, MAX_PATH);
    if (n > 0 && n < MAX_PATH) {
        CString path;
        path.Format(L"%s\\kernel32.dll", system);
        hKernel = ::LoadLibraryW(path);
    }
    if (hKernel == nullptr)
        hKernel = ::LoadLibraryW(L"kernel32.dll");
    if (hKernel == nullptr)
        return FALSE;
    typedef BOOL(WINAPI * IsWow64ProcessFn)(HANDLE, PBOOL);
    IsWow64ProcessFn pfn = nullptr;
    FARPROC proc = ::GetProcAddress(hKernel, "IsWow64Process");
    static_assert(sizeof proc == sizeof pfn);
    memcpy(&pfn, &proc, sizeof pfn);
    BOOL wow64 = FALSE;
    if (pfn == nullptr || !pfn(::GetCurrentProcess(), &wow64))
        wow64 = FALSE;
    ::FreeLibrary(hKernel);
    return wow64;
}

char* CStringToAnsi(const CString& text) {
    int n = ::WideCharToMultiByte(CP_ACP, 0, text, -1, nullptr, 0, nullptr, nullptr);
    auto* out = new char[static_cast<size_t>(n > 0 ? n : 1)];
    out[0] = '\0';
    if (n > 0)
        ::WideCharToMultiByte(CP_ACP, 0, text, -1, out, n, nullptr, nullptr);
    return out;
}

CString AnsiToCString(const char* text) {
    return CString(text);
}

CString TruncateWithEllipsis(const CString& text, int n) {
    if (n >= text.GetLength())
        return text;
    CString out;
    out.Format(L"%s...", text.Left(n - 2 < 0 ? 0 : n - 2).GetString());
    return out;
}

void DrawTextWrapIfTooWide(CDC* pDC, const CString& text, CRect rect, UINT format, int margin) {
    SIZE size{};
    ::GetTextExtentPoint32W(pDC->GetSafeHdc(), text, text.GetLength(), &size);
    if (size.cx > rect.Width()) {
        rect.top -= margin;
        rect.bottom += margin;
        format |= DT_WORDBREAK;
    }
    ::DrawTextW(pDC->GetSafeHdc(), text, text.GetLength(), &rect, format);
}

BOOL GetFileVersionString(LPCWSTR path, CString& version) {
    DWORD handle = 0;
    DWORD size = ::GetFileVersionInfoSizeW(path, &handle);
    if (size == 0)
        return FALSE;
    std::vector<BYTE> data(size);
    if (!::GetFileVersionInfoW(path, 0, size, data.data()))
        return FALSE;
    VS_FIXEDFILEINFO* info = nullptr;
    UINT len = 0;
    if (!::VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&info), &len) || info == nullptr)
        return FALSE;
    int last = LOWORD(info->dwFileVersionLS);
    version.Format(L"%d.%d.%d.%s%d", HIWORD(info->dwFileVersionMS), LOWORD(info->dwFileVersionMS),
                   HIWORD(info->dwFileVersionLS), last < 10 ? L"0" : L"", last);
    return TRUE;
}
