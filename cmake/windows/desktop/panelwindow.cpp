// What ./run asks of the control panel's main window, from outside it.
// Usage: panelwindow.exe shown MS   exits 0 once the window is visible,
//                                   1 when MS milliseconds pass first;
//        panelwindow.exe exit MS    asks the program to exit as its
//                                   uninstaller does (WM_COMMAND 32900) and
//                                   exits 0 once the window is gone (or was
//                                   never there), 1 when MS pass first.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <cwctype>

namespace {

// The dialog class and title the program's single-instance rule finds it by.
const wchar_t kTitle[] = L"Pellar TiveoX Audio Center";
const WPARAM kRemoteExit = 32900;

HWND MainWindow() {
    return FindWindowW(L"#32770", kTitle);
}

bool WaitFor(bool (*done)(), DWORD ms) {
    const ULONGLONG end = GetTickCount64() + ms;
    while (!done()) {
        if (GetTickCount64() > end)
            return false;
        Sleep(100);
    }
    return true;
}

bool Shown() {
    HWND h = MainWindow();
    return h != nullptr && IsWindowVisible(h);
}

bool Gone() {
    return MainWindow() == nullptr;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 3 || !std::iswdigit(argv[2][0])) {
        std::fprintf(stderr, "usage: panelwindow shown|exit MS\n");
        return 2;
    }
    const DWORD ms = static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 10));
    if (std::wcscmp(argv[1], L"shown") == 0)
        return WaitFor(Shown, ms) ? 0 : 1;
    if (std::wcscmp(argv[1], L"exit") == 0) {
        if (HWND h = MainWindow()) {
            DWORD_PTR result = 0;
            SendMessageTimeoutW(h, WM_COMMAND, kRemoteExit, 0, SMTO_ABORTIFHUNG, ms, &result);
        }
        return WaitFor(Gone, ms) ? 0 : 1;
    }
    std::fprintf(stderr, "usage: panelwindow shown|exit MS\n");
    return 2;
}
