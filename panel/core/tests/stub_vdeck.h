// The test stand-in for the Vista endpoint library: endpoints a test sets,
// and a count of the handles it has handed out and not taken back.
#pragma once

#include <windows.h>

#include <cstring>

struct StubEndpoint {
    int flow;
    DWORD type;
    char name[64];
    GUID guid;
    int converter;
};

extern "C" {
typedef void(__cdecl* PFN_StubSetEndpoints)(const StubEndpoint* endpoints, int count, int defaultCapture,
                                            int defaultRender);
typedef int(__cdecl* PFN_StubOpenHandles)();
typedef void(__cdecl* PFN_StubSetSpeakerChannel)(int code);
typedef void(__cdecl* PFN_StubSetDefault)(int flow, int index);
typedef BOOL(__cdecl* PFN_StubRaiseCallback)(int code, int endpoint);
}

// An export of the loaded stand-in, by name.
template <class F>
F StubExport(const char* name) {
    F f = nullptr;
    FARPROC proc = ::GetProcAddress(::GetModuleHandleW(L"RarezE8.dll"), name);
    std::memcpy(&f, &proc, sizeof f);
    return f;
}
