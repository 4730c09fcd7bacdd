// The test stand-in for the Vista endpoint library: endpoints a test sets
// with their input units, a count of the handles it has handed out and not
// taken back, and the unit writes it was given. Processes whose environment
// names one section share the endpoints, defaults, levels, units and writes;
// handles and the registered window stay each process's own.
#pragma once

#include <windows.h>

#include <cstring>

// The environment variable naming the shared section; without it each
// process has a state of its own.
inline constexpr wchar_t kStubSectionVariable[] = L"STUB_VDECK_SECTION";

struct StubEndpoint {
    int flow;
    DWORD type;
    char name[64];
    GUID guid;
    int converter;
};

// A write through the library's unit call: endpoint, unit, value.
struct StubUnitWrite {
    int endpoint;
    int unit;
    BOOL value;
};

extern "C" {
typedef void(__cdecl* PFN_StubSetEndpoints)(const StubEndpoint* endpoints, int count, int defaultCapture,
                                            int defaultRender);
typedef int(__cdecl* PFN_StubOpenHandles)();
typedef void(__cdecl* PFN_StubSetSpeakerChannel)(int code);
typedef void(__cdecl* PFN_StubSetDefault)(int flow, int index);
typedef BOOL(__cdecl* PFN_StubRaiseCallback)(int code, int endpoint);
typedef BOOL(__cdecl* PFN_StubRaiseCallbacks)(int code, int endpoint, int count);
typedef int(__cdecl* PFN_StubVolumeReads)();
typedef void(__cdecl* PFN_StubSetUnits)(int endpoint, const char* const* names, int count);
typedef void(__cdecl* PFN_StubSetUnitEnable)(int endpoint, int unit, BOOL enable);
typedef int(__cdecl* PFN_StubUnitWrites)(StubUnitWrite* last);
typedef void(__cdecl* PFN_StubSetLevels)(int endpoint, float volume, BOOL volumeReadable, BOOL monitor);
}

// An export of the loaded stand-in, by name.
template <class F>
F StubExport(const char* name) {
    F f = nullptr;
    FARPROC proc = ::GetProcAddress(::GetModuleHandleW(L"RarezE8.dll"), name);
    std::memcpy(&f, &proc, sizeof f);
    return f;
}
