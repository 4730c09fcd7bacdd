// A second process for the cross-process tests:
//   peer write <ini> <event>  writes settings in an endless burst, setting
//                             the event after each write, until killed;
//   peer send <hwnd>          sends the show request to the window and exits
//                             with the request's message number;
//   peer dh <event>           sets the event once its top-level window is up
//                             and exits with 100 + the value of the first
//                             Dolby Headphone message it gets (1 after 20 s
//                             without one);
//   peer save <file>          saves the card's parameters to the file over
//                             and over until killed.
#include "DriverInstance2.h"
#include "KestroAudioCenter.h"
#include "SharedStrings.h"

#include <cstdlib>
#include <cwchar>

int wmain(int argc, wchar_t** argv) {
    if (argc == 4 && wcscmp(argv[1], L"write") == 0) {
        HANDLE written = ::OpenEventW(EVENT_MODIFY_STATE, FALSE, argv[3]);
        if (written == nullptr)
            return 2;
        for (unsigned round = 0;; ++round) {
            for (int i = 0; i < 200; ++i) {
                wchar_t key[16];
                swprintf(key, 16, L"K%d", i * 7);
                if (!WriteIniString(argv[2], L"Burst", key, round % 2 ? L"old" : L"new"))
                    return 3;
                ::SetEvent(written);
            }
        }
    }
    if (argc == 3 && wcscmp(argv[1], L"send") == 0) {
        HWND hwnd = reinterpret_cast<HWND>(static_cast<UINT_PTR>(wcstoull(argv[2], nullptr, 10)));
        if (::SendMessageW(hwnd, WM_LX_APP_MONITOR_MAIN_WND, 0x35, 0) != 0x35)
            return 4;
        return static_cast<int>(WM_LX_APP_MONITOR_MAIN_WND);
    }
    if (argc == 3 && wcscmp(argv[1], L"dh") == 0) {
        HWND hwnd =
            ::CreateWindowExW(0, L"STATIC", L"dh peer", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
        HANDLE ready = ::OpenEventW(EVENT_MODIFY_STATE, FALSE, argv[2]);
        if (hwnd == nullptr || ready == nullptr)
            return 2;
        ::SetTimer(hwnd, 1, 20000, nullptr);
        ::SetEvent(ready);
        MSG msg;
        while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
            if (msg.message == WM_QUORVEL_USB_DH)
                return 100 + static_cast<int>(msg.wParam);
            if (msg.message == WM_TIMER)
                return 1;
        }
        return 3;
    }
    if (argc == 3 && wcscmp(argv[1], L"save") == 0) {
        if (FAILED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)))
            return 2;
        CDriverInstance2* facade = CDriverInstance2::GetInstance();
        if (facade->GetAudio() == nullptr)
            return 3;
        while (facade->SaveParamsFile(argv[2])) {
        }
        return 4;
    }
    return 1;
}
