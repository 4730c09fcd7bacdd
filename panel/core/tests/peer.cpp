// A second process for the cross-process tests:
//   peer write <ini> <event>  writes settings in an endless burst, setting
//                             the event after each write, until killed;
//   peer send <hwnd>          sends the show request to the window and exits
//                             with the request's message number.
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
    return 1;
}
