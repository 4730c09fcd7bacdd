// Stand-in for the driver package's mixer monitor: a hidden dialog titled
// "MixerMonitor" that the control panel finds by its title, kept until it is
// closed. It never shows, so it never takes the foreground from the panel.
#include <windows.h>

#include <cstddef>

namespace {

INT_PTR CALLBACK MonitorProc(HWND hDlg, UINT message, WPARAM, LPARAM) {
    switch (message) {
    case WM_INITDIALOG:
        return TRUE;
    case WM_CLOSE:
        ::DestroyWindow(hDlg);
        return TRUE;
    case WM_DESTROY:
        ::PostQuitMessage(0);
        return TRUE;
    default:
        return FALSE;
    }
}

// A dialog template with no controls: the header, then no menu, the
// system's dialog class and the title, packed as the header is.
struct MonitorTemplate {
    DLGTEMPLATE header;
    WORD menu;
    WORD windowClass;
    WCHAR title[13];
};
static_assert(offsetof(MonitorTemplate, title) == sizeof(DLGTEMPLATE) + 2 * sizeof(WORD), "no padding in the template");

}  // namespace

int WINAPI wWinMain(HINSTANCE hInstance, HINSTANCE, LPWSTR, int) {
    alignas(DWORD)
        MonitorTemplate dialog = {{WS_POPUP | WS_CAPTION | WS_SYSMENU, 0, 0, 0, 0, 120, 40}, 0, 0, L"MixerMonitor"};
    HWND hDlg = ::CreateDialogIndirectParamW(hInstance, &dialog.header, nullptr, MonitorProc, 0);
    if (hDlg == nullptr)
        return 1;
    MSG msg;
    while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
        if (!::IsDialogMessageW(hDlg, &msg)) {
            ::TranslateMessage(&msg);
            ::DispatchMessageW(&msg);
        }
    }
    return 0;
}
