// Stand-in for the driver package's hook monitor: a window titled
// "HookWarden" that the control panel looks for, kept until it is closed.
#include <windows.h>

int WINAPI wWinMain(HINSTANCE hInstance, HINSTANCE, LPWSTR, int) {
    WNDCLASSW wc{};
    wc.lpfnWndProc = ::DefWindowProcW;
    wc.hInstance = hInstance;
    wc.lpszClassName = L"HookWardenWindow";
    if (!::RegisterClassW(&wc))
        return 1;
    // Closing the window ends the program.
    HWND hwnd = ::CreateWindowExW(0, wc.lpszClassName, L"HookWarden", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, hInstance,
                                  nullptr);
    if (hwnd == nullptr)
        return 1;
    MSG msg;
    while (::IsWindow(hwnd) && ::GetMessageW(&msg, nullptr, 0, 0) > 0) {
        if (msg.hwnd == hwnd && msg.message == WM_CLOSE) {
            ::DestroyWindow(hwnd);
            break;
        }
        ::TranslateMessage(&msg);
        ::DispatchMessageW(&msg);
    }
    return 0;
}
