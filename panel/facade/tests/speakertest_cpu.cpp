// Measures what the speaker test's players cost the processor while a clip
// plays: the process's CPU time per second from Play's return to the clip's
// end, less the same process's CPU time per second while it only holds the
// device (its monitor threads).
// Usage: panel_speakertest_cpu dx|uvek FOLDER PLAYS
#include "DriverInstance2.h"
#include "SpkTest.h"
#include "process_cpu.h"

#include <cstdio>
#include <cwchar>
#include <memory>

namespace {

double Seconds() {
    LARGE_INTEGER now, frequency;
    QueryPerformanceCounter(&now);
    QueryPerformanceFrequency(&frequency);
    return double(now.QuadPart) / double(frequency.QuadPart);
}

// Waits without spinning until the play's end reaches `window`; FALSE when
// it does not come within `ms`.
BOOL WaitForEnd(HWND window, DWORD ms) {
    const ULONGLONG until = GetTickCount64() + ms;
    while (GetTickCount64() < until) {
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
        MSG msg;
        while (PeekMessageW(&msg, window, 0, 0, PM_REMOVE)) {
            if (msg.message == WM_LOWLATENCY_END) {
                return TRUE;
            }
        }
    }
    return FALSE;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 4 || FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {
        std::fprintf(stderr, "usage: panel_speakertest_cpu dx|uvek FOLDER PLAYS\n");
        return 2;
    }
    if (CDriverInstance2::GetInstance()->GetAudio() == nullptr ||
        !CDriverInstance2::GetInstance()->SetSpeakerConfig(4)) {
        std::fprintf(stderr, "panel_speakertest_cpu: no card\n");
        return 3;
    }
    const bool dx = std::wcscmp(argv[1], L"dx") == 0;
    const int plays = _wtoi(argv[3]);
    HWND window = CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    std::unique_ptr<CWavePlayerDx> dxPlayer;
    std::unique_ptr<CWavePlayerUVEK> uvekPlayer;
    if (dx) {
        dxPlayer = std::make_unique<CWavePlayerDx>(GetModuleHandleW(nullptr));
    } else {
        uvekPlayer = std::make_unique<CWavePlayerUVEK>(GetModuleHandleW(nullptr));
        uvekPlayer->TestRes().SetFolder(argv[2]);
    }

    double cpu = ProcessCpuSeconds();
    double start = Seconds();
    Sleep(3000);
    const double idle = (ProcessCpuSeconds() - cpu) / (Seconds() - start);

    // From each Play's return to its end: the clip plays and its feeder
    // keeps the card fed (the player's set-up inside Play is left out).
    double playCpu = 0;
    double playTime = 0;
    for (int i = 0; i < plays; ++i) {
        const BOOL played = dx ? dxPlayer->Play(i % 2, 2, 0, window) : uvekPlayer->Play(i % 2, 2, 0, window);
        cpu = ProcessCpuSeconds();
        start = Seconds();
        if (!played || !WaitForEnd(window, 5000)) {
            std::fprintf(stderr, "panel_speakertest_cpu: play %d did not end\n", i);
            return 1;
        }
        playCpu += ProcessCpuSeconds() - cpu;
        playTime += Seconds() - start;
    }
    const double busy = playCpu / playTime;
    std::printf("%s: %.1f ms of CPU per second of play (%.1f while playing, %.1f idle), %d plays\n",
                dx ? "DirectSound player" : "low-latency player", 1000.0 * (busy - idle), 1000.0 * busy, 1000.0 * idle,
                plays);
    DestroyWindow(window);
    dxPlayer.reset();
    uvekPlayer.reset();
    CDriverInstance2::DestroyInstance();
    CoUninitialize();
    return 0;
}
