// The debug log's line prefixes, message bound and switch, the configuration
// INI lookup, the operating-system probes and the string utilities.
#include "LxLog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cwchar>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// Drives the log object on a clock that moves only when a test assigns g_ticks, and compares the
// file it leaves byte for byte. The other cases call free functions and compare their results with
// fixed values or with what Windows itself reports. The prefix case deletes the log and expects
// GetInstance to give null from then on. The silent case needs a live instance, so it passes only
// in a process where the prefix case has not run before it.
DWORD g_ticks = 0;
DWORD WINAPI SteppedTicks() {
    return g_ticks;
}

// Reads in binary so that "\r\n" stays two bytes. A file that cannot be opened reads as an empty
// string, just like an empty file.
std::string ReadFile(const CString& path) {
    std::ifstream in(path.ToAnsi(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The process id keeps parallel runs apart, and deleting a leftover file keeps old lines out of
// the comparison. GetTempPathW ends its path with a backslash, so the format adds none.
CString TempFile(const char* name) {
    wchar_t temp[MAX_PATH];
    ::GetTempPathW(MAX_PATH, temp);
    CString path;
    path.Format(L"%spanel-log-%hs-%lu.txt", temp, name, ::GetCurrentProcessId());
    ::DeleteFileW(path);
    return path;
}

TEST(Log, LinePrefixesShowElapsedAndDifference) {
    LxLogImpl::SetTickSource(&SteppedTicks);
    CString path = TempFile("prefix");
    g_ticks = 0xFFFFF000;  // the tick counter wraps on the way
    LxLogImpl* log = LxLogImpl::GetInstance();
    ASSERT_NE(log, nullptr);
    ASSERT_TRUE(log->Open(path));
    struct Step {
        DWORD at;  // milliseconds after opening
        const char* line;
    };
    // Each line is elapsed time, time since the previous line, then message. Remainders are
    // dropped: from 1,500,000 to 90,000,000 ms is 88,500,000 ms, about 24.6 hours, shown as 24h.
    const Step steps[] = {
        {4960, "4960:4960ms: a"}, {5000, "5000:40ms: b"},  {90000, "90s:85s: c"},
        {120000, "120s:30s: d"},  {1500000, "25m:23m: e"}, {90000000, "25h:24h: f"},
    };
    std::string expected;
    for (const Step& s : steps) {
        // The sum wraps modulo 2^32. The start is 4,096 ms before the wrap, so the first step
        // reads 864, and only unsigned subtraction gives 4,960 back.
        g_ticks = 0xFFFFF000 + s.at;
        log->WriteLine(CString(s.line + std::string(s.line).rfind(' ') + 1));
        expected += std::string(s.line) + "\r\n";
    }
    delete log;
    EXPECT_EQ(ReadFile(path), expected);
    EXPECT_EQ(LxLogImpl::GetInstance(), nullptr);  // never made again
    ::DeleteFileW(path);
}

TEST(Log, SilentWhileTheSwitchIsOff) {
    // The installed configuration file turns the log off.
    ASSERT_EQ(IsLogOutputEnabled(), 0);
    CString path = TempFile("silent");
    LxLogImpl* log = LxLogImpl::GetInstance();
    ASSERT_NE(log, nullptr);
    ASSERT_TRUE(log->Open(path));
    // Open succeeds even with the switch off; it is Printf that holds the text back and returns 0.
    EXPECT_EQ(log->Printf(L"value %d", 5), 0);
    EXPECT_EQ(ReadFile(path), "");
}

// Turns its variable arguments into the va_list that FormatLogMessage takes. The array reference
// fixes the buffer's size, so an array of another length does not compile.
int FormatInto(wchar_t (&buffer)[LXLOG_MESSAGE_CHARS + 1], LPCWSTR format, ...) {
    va_list args;
    va_start(args, format);
    int n = FormatLogMessage(buffer, format, args);
    va_end(args);
    return n;
}

// A message is cut at 255 characters and terminated inside the line's
// buffer: the characters after the buffer stay as they were, whatever the
// message's length.
TEST(Log, AMessageIsCutAndTerminatedInsideItsLine) {
    struct {
        wchar_t text[LXLOG_MESSAGE_CHARS + 1];
        // Follows text directly, so an overrun lands here. An uncut 700-character message would
        // need 445 of these 512 places.
        wchar_t after[512];
    } line;
    // Covers an empty message, one below the bound, the bound itself, one above it and far above
    // it.
    for (size_t length : {0u, 254u, 255u, 256u, 700u}) {
        SCOPED_TRACE(length);
        // Refilled for each length, so a terminator left by the previous round cannot pass for
        // this one's.
        wmemset(line.text, L'?', std::size(line.text));
        wmemset(line.after, L'#', std::size(line.after));
        const std::wstring message(length, L'x');
        const size_t kept = std::min<size_t>(length, LXLOG_MESSAGE_CHARS);
        EXPECT_EQ(FormatInto(line.text, L"%s", message.c_str()), int(kept));
        EXPECT_EQ(std::wstring(line.text, kept), message.substr(0, kept));
        EXPECT_EQ(line.text[kept], L'\0') << "the line is terminated after its message";
        EXPECT_EQ(std::wstring(line.after, std::size(line.after)), std::wstring(std::size(line.after), L'#'))
            << "written past the line's buffer";
    }
}

TEST(ConfigIni, FoundInTheWindowsSystemFolder) {
    wchar_t path[MAX_PATH];
    EXPECT_FALSE(GetLxiConfigIniPath(nullptr));
    ASSERT_TRUE(GetLxiConfigIniPath(path));
    wchar_t windows[MAX_PATH];
    ::GetWindowsDirectoryW(windows, MAX_PATH);
    EXPECT_EQ(CString(path), CString(windows) + L"\\system\\DavIravO.ini");
    EXPECT_EQ(::GetPrivateProfileIntW(L"driver", L"VerFromInf", 0, path), 1u) << "not installed in the prefix";
    wchar_t name[64] = {};
    ::GetPrivateProfileStringW(L"PRODUCT", L"NAME", L"", name, 64, path);
    EXPECT_STREQ(name, L"TiveoX Audio Center");
}

TEST(System, VistaPathsOnThisWine) {
    OSVERSIONINFOW vi{};
    // GetVersionExW fails unless the structure's size is set beforehand.
    vi.dwOSVersionInfoSize = sizeof vi;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    ::GetVersionExW(&vi);
#pragma GCC diagnostic pop
    testing::Test::RecordProperty("windows_version",
                                  std::to_string(vi.dwMajorVersion) + "." + std::to_string(vi.dwMinorVersion));
    EXPECT_GE(vi.dwMajorVersion, 6u);
    EXPECT_TRUE(IsOSVistaOrLater());
    EXPECT_TRUE(IsOSWin7OrLater());
    EXPECT_FALSE(IsRunningUnderWow64());  // a 64-bit program
}

TEST(Strings, TruncateWithEllipsis) {
    struct Case {
        const wchar_t* text;
        int n;
        const wchar_t* expected;
    };
    // A cut text keeps n - 2 characters and gains three dots, so it ends up n + 1 long: 10 gives
    // the 11 characters of "Living R...". A text of exactly n characters stays whole.
    const Case cases[] = {
        {L"Living Room Preset", 10, L"Living R..."},
        {L"Living Room Preset", 18, L"Living Room Preset"},
        {L"Living Room Preset", 30, L"Living Room Preset"},
        {L"Hall", 3, L"H..."},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TruncateWithEllipsis(c.text, c.n), c.expected) << c.n;
    // The caller owns the returned array and must free it with delete[].
    std::unique_ptr<char[]> ansi(CStringToAnsi(L"Mic"));
    EXPECT_STREQ(ansi.get(), "Mic");
    EXPECT_EQ(AnsiToCString("Line"), L"Line");
}

TEST(Files, VersionStringPadsALastNumberBelowTen) {
    wchar_t self[MAX_PATH];
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    CString version;
    ASSERT_TRUE(GetFileVersionString(self, version));  // 1.2.3.12
    EXPECT_EQ(version, L"1.2.3.12");
    // The second program must lie in the same folder as this one; Left keeps the path up to and
    // including its last backslash.
    CString child = CString(self).Left(CString(self).ReverseFind(L'\\') + 1) + L"panel_core_peer.exe";
    ASSERT_TRUE(GetFileVersionString(child, version));  // 6.0.2.5
    EXPECT_EQ(version, L"6.0.2.05");
    EXPECT_FALSE(GetFileVersionString(L"C:\\no\\such.dll", version));
}

TEST(Drawing, WideTextWrapsInsideTheMargin) {
    HDC hdc = ::CreateCompatibleDC(nullptr);
    // Made from the screen's DC, because a bitmap compatible with a fresh memory DC would be
    // monochrome.
    HBITMAP bmp = ::CreateCompatibleBitmap(::GetDC(nullptr), 100, 60);
    HGDIOBJ old = ::SelectObject(hdc, bmp);
    CDC* dc = CDC::FromHandle(hdc);
    ::PatBlt(hdc, 0, 0, 100, 60, BLACKNESS);
    ::SetTextColor(hdc, RGB(255, 255, 255));
    ::SetBkMode(hdc, TRANSPARENT);
    // Too wide for 40 pixels: the text wraps onto lines reaching above the
    // rectangle's top (20) by the margin.
    DrawTextWrapIfTooWide(dc, L"Stereo Mix Input", CRect(0, 20, 40, 40), DT_CENTER, 12);
    bool above = false;
    // Rows 8 to 19 are the 12-pixel margin above the rectangle's top at 20. Text kept on one line
    // inside the rectangle would leave them black.
    for (int y = 8; y < 20 && !above; ++y)
        for (int x = 0; x < 40 && !above; ++x)
            above = ::GetPixel(hdc, x, y) != RGB(0, 0, 0);
    EXPECT_TRUE(above);
    ::SelectObject(hdc, old);
    ::DeleteObject(bmp);
    ::DeleteDC(hdc);
    AfxDeleteTempMaps();
}

}  // namespace
