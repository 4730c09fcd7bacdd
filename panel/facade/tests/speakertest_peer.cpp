// A control panel stand-in for the speaker tests: plays one speaker's clip
// with the Vista path's low-latency player or the DirectSound player and
// waits to be ended from outside.
// Usage: panel_speakertest_peer lowlatency|dsound SPEAKER FOLDER
#include "DriverInstance2.h"
#include "SpkTest.h"

#include <cstdio>
#include <cstdlib>
#include <cwchar>

int wmain(int argc, wchar_t** argv) {
    if (argc < 4 || FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {
        return 2;
    }
    if (CDriverInstance2::GetInstance()->GetAudio() == nullptr) {
        return 3;
    }
    const int speaker = _wtoi(argv[2]);
    BOOL playing = FALSE;
    if (std::wcscmp(argv[1], L"dsound") == 0) {
        // DirectSound cooperates with a window of the process.
        HWND window = CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
        static CWavePlayerDx player(GetModuleHandleW(nullptr));
        playing = player.Play(speaker, 2, 0, window);
    } else {
        static CWavePlayerUVEK player(GetModuleHandleW(nullptr));
        player.TestRes().SetFolder(argv[3]);
        playing = player.Play(speaker, 2, 0, nullptr);
    }
    if (!playing) {
        return 1;
    }
    std::printf("playing\n");
    std::fflush(stdout);
    Sleep(INFINITE);
    return 0;
}
