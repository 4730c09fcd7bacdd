// Keeps the Wine desktop of a test run in use from its start to its end.
//
// Wine starts the desktop process from the first program that needs a
// desktop, with that program's standard handles, and ends it a moment after
// the last program using the desktop has gone. A test that happened to start
// it would hold ctest's output pipe open for as long as later tests kept the
// desktop in use, and show as a test that ran for a minute. Started first,
// detached from every pipe, this program starts the desktop itself and keeps
// it until the session's wineserver is stopped.
// Usage: keepdesktop.exe READY_FILE  (written once the desktop runs)
#include <windows.h>

#include <cstdio>

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: keepdesktop READY_FILE\n");
        return 2;
    }
    // The desktop window is made, and its process started, on first request.
    if (GetDesktopWindow() == nullptr) {
        std::fprintf(stderr, "keepdesktop: no desktop window (error %lu)\n", GetLastError());
        return 1;
    }
    HANDLE ready = CreateFileW(argv[1], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (ready == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "keepdesktop: cannot write the ready file (error %lu)\n", GetLastError());
        return 1;
    }
    CloseHandle(ready);
    Sleep(INFINITE);
    return 0;
}
