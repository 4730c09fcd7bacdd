// A control panel stand-in for the speaker tests: plays one speaker's clip
// through the low-latency channel and waits to be ended from outside.
// Usage: panel_speakertest_peer FOLDER SPEAKER
#include "DriverInstance2.h"
#include "SpkTest.h"

#include <cstdio>
#include <cstdlib>

int wmain(int argc, wchar_t** argv) {
    if (argc < 3 || FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {
        return 2;
    }
    if (CDriverInstance2::GetInstance()->GetAudio() == nullptr) {
        return 3;
    }
    CWavePlayerUVEK player(GetModuleHandleW(nullptr));
    player.TestRes().SetFolder(argv[1]);
    if (!player.Play(_wtoi(argv[2]), 2, 0, nullptr)) {
        return 1;
    }
    std::printf("playing\n");
    std::fflush(stdout);
    Sleep(INFINITE);
    return 0;
}
