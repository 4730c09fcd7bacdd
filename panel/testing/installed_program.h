// The installed control panel program as a test starts it: its main window,
// a started copy that the test ends, and its settings file. The test's
// target names the program with PROGRAM_PATH; a test may start a copy from
// another folder.
#pragma once

#include "KestroAudioCenter.h"
#include "ui_test.h"

#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

inline constexpr wchar_t kTitle[] = L"Pellar TiveoX Audio Center";
inline constexpr wchar_t kProgramX11Key[] = L"Software\\Wine\\AppDefaults\\KestroAudioCenter.exe\\X11 Driver";

inline HWND MainWindow() {
    return ::FindWindowW(L"#32770", kTitle);
}

// The program's status panel: its other visible dialog while no dialog of
// its own is open.
inline HWND StatusPanelOf(HWND hMain) {
    struct Search {
        HWND hMain;
        DWORD pid;
        HWND found;
    } search = {hMain, 0, nullptr};
    ::GetWindowThreadProcessId(hMain, &search.pid);
    ::EnumWindows(
        [](HWND h, LPARAM p) -> BOOL {
            auto* s = reinterpret_cast<Search*>(p);
            DWORD pid = 0;
            ::GetWindowThreadProcessId(h, &pid);
            wchar_t cls[16] = {};
            ::GetClassNameW(h, cls, 16);
            if (h != s->hMain && pid == s->pid && ::IsWindowVisible(h) && wcscmp(cls, L"#32770") == 0) {
                s->found = h;
                return FALSE;
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

// The first visible descendant of the window with the control id.
inline HWND FindVisibleControl(HWND hParent, int id) {
    struct Search {
        int id;
        HWND found;
    } search = {id, nullptr};
    ::EnumChildWindows(
        hParent,
        [](HWND h, LPARAM p) -> BOOL {
            auto* s = reinterpret_cast<Search*>(p);
            if (::GetDlgCtrlID(h) == s->id && ::IsWindowVisible(h)) {
                s->found = h;
                return FALSE;
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

// The program's main window once it is shown in front; NULL when it is not
// within the test's wait.
inline HWND ForegroundMainWindow() {
    HWND hMain = nullptr;
    const bool shown = uitest::WaitUntil([&] {
        return (hMain = MainWindow()) != nullptr && ::IsWindowVisible(hMain) && ::GetForegroundWindow() == hMain;
    });
    return shown ? hMain : nullptr;
}

// What decides where a click goes, for a click that did nothing: the
// window's state, its thread's active, focus and capture windows, the
// foreground window and the cursor, and the window under the point.
inline std::string InputState(HWND hWindow, POINT at) {
    GUITHREADINFO info{};
    info.cbSize = sizeof info;
    ::GetGUIThreadInfo(::GetWindowThreadProcessId(hWindow, nullptr), &info);
    POINT cursor{};
    ::GetCursorPos(&cursor);
    char text[320];
    std::snprintf(text, sizeof text,
                  "window %p %s; its thread: active %p, focus %p, capture %p; foreground %p; cursor %ld,%ld; under "
                  "%ld,%ld: %p",
                  static_cast<void*>(hWindow), ::IsWindowEnabled(hWindow) ? "enabled" : "disabled",
                  static_cast<void*>(info.hwndActive), static_cast<void*>(info.hwndFocus),
                  static_cast<void*>(info.hwndCapture), static_cast<void*>(::GetForegroundWindow()), cursor.x, cursor.y,
                  at.x, at.y, static_cast<void*>(::WindowFromPoint(at)));
    return std::string(text) + "; shown, top first:" + uitest::ShownWindowsTopFirst();
}

// Ends the programs the panel starts beside it, when running.
inline void EndHelperPrograms() {
    HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Process32FirstW(snapshot, &entry); more; more = ::Process32NextW(snapshot, &entry)) {
        if (_wcsicmp(entry.szExeFile, L"MixWard.exe") != 0 && _wcsicmp(entry.szExeFile, L"HookWarden.exe") != 0)
            continue;
        if (HANDLE process = ::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, entry.th32ProcessID)) {
            ::TerminateProcess(process, 1);
            ::WaitForSingleObject(process, 10000);
            ::CloseHandle(process);
        }
    }
    ::CloseHandle(snapshot);
}

// The process's top-level windows, shown or hidden, in z-order.
inline std::vector<HWND> TopWindowsOf(DWORD pid) {
    std::vector<HWND> found = uitest::TopWindows();
    std::erase_if(found, [pid](HWND h) {
        DWORD owner = 0;
        ::GetWindowThreadProcessId(h, &owner);
        return owner != pid;
    });
    return found;
}

// The process's top-level windows, as class "title" pairs, hidden ones
// marked: what a program that did not end was showing, and what it kept.
inline std::string ShownWindowsOf(DWORD pid) {
    std::string shown;
    for (HWND h : TopWindowsOf(pid)) {
        char cls[64] = "", title[128] = "";
        ::GetClassNameA(h, cls, sizeof cls);
        ::GetWindowTextA(h, title, sizeof title);
        shown += std::string(shown.empty() ? "" : ", ") + cls + " \"" + title + "\"" +
                 (::IsWindowVisible(h) ? "" : " (hidden)");
    }
    return shown.empty() ? "no window" : shown;
}

// What the thread of the process's first top-level window is doing: in a
// move loop, a menu, holding the capture.
inline std::string GuiStateOf(DWORD pid) {
    struct Search {
        DWORD pid;
        DWORD thread;
    } search = {pid, 0};
    ::EnumWindows(
        [](HWND h, LPARAM p) -> BOOL {
            auto* s = reinterpret_cast<Search*>(p);
            DWORD owner = 0;
            const DWORD thread = ::GetWindowThreadProcessId(h, &owner);
            if (owner != s->pid)
                return TRUE;
            s->thread = thread;
            return FALSE;
        },
        reinterpret_cast<LPARAM>(&search));
    GUITHREADINFO info{};
    info.cbSize = sizeof info;
    if (search.thread == 0 || !::GetGUIThreadInfo(search.thread, &info))
        return "no thread state";
    std::string state;
    if (info.flags & GUI_INMOVESIZE)
        state += " in a move loop";
    if (info.flags & GUI_INMENUMODE)
        state += " in a menu";
    if (info.hwndCapture != nullptr)
        state += " holding the capture";
    return state.empty() ? "idle" : state.substr(1);
}

// A started copy of the program; the test ends what it started.
class Program {
public:
    explicit Program(const wchar_t* arguments = L"", const wchar_t* path = PROGRAM_PATH) {
        std::wstring commandLine = std::wstring(L"\"") + path + L"\" " + arguments;
        STARTUPINFOW si{};
        si.cb = sizeof si;
        m_bStarted = ::CreateProcessW(path, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                                      &m_pi) != FALSE;
        EXPECT_TRUE(m_bStarted) << ::GetLastError();
        if (m_bStarted)
            ::CloseHandle(m_pi.hThread);
    }
    ~Program() {
        if (!m_bStarted)
            return;
        if (::WaitForSingleObject(m_pi.hProcess, 0) == WAIT_TIMEOUT) {
            ADD_FAILURE() << "the program was still running, showing " << ShownWindowsOf(m_pi.dwProcessId) << ", "
                          << GuiStateOf(m_pi.dwProcessId);
            ::TerminateProcess(m_pi.hProcess, 1);
            // The mixer monitor and the hook monitor the program started
            // would outlive it, holding the test's output open.
            EndHelperPrograms();
        }
        ::CloseHandle(m_pi.hProcess);
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    bool Ended(int timeoutMs = uitest::kUntilWatchdog) const {
        return m_bStarted && uitest::WaitForObject(m_pi.hProcess, timeoutMs);
    }
    DWORD ExitCode() const {
        DWORD code = STILL_ACTIVE;
        return m_bStarted && ::GetExitCodeProcess(m_pi.hProcess, &code) ? code : STILL_ACTIVE;
    }

private:
    BOOL m_bStarted = FALSE;
    PROCESS_INFORMATION m_pi{};
};

inline CString SettingsFolder() {
    return GetAppDataFolder(L"") + L"KESTRO\\" + kTitle + L"\\";
}

inline CString SettingsIni() {
    return SettingsFolder() + L"KestroAudioCenter.dll";
}

inline CString ReadSetting(LPCWSTR section, LPCWSTR key) {
    wchar_t value[64] = {};
    ::GetPrivateProfileStringW(section, key, L"<none>", value, 64, SettingsIni());
    return value;
}
