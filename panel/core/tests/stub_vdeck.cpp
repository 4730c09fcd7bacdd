// A stand-in Vista endpoint library for the binding's tests: endpoints a
// test sets, each with three input units unless the test names its units,
// and callbacks a test raises to the registered window. A test and the
// program it starts share one state through a named section, and the test
// raises callbacks in the program through the stand-in loaded there.
#include "stub_vdeck.h"

#include <vdeck/RarezE8.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

const int kUnits = 3;
const int kMaxEndpoints = 40;
const int kMaxUnits = 16;
// Sent to a process's raiser window: raise callback wParam for the endpoint
// in lParam's low word, as many times as its high word says, back to back,
// to the window that process registered.
const UINT kMsgRaise = WM_APP + 1;
const wchar_t kRaiserClass[] = L"TiveoXStubVDeckRaiser";

struct State {
    StubEndpoint endpoint;
    float volume;
    BOOL volumeReadable;
    BOOL mute;
    BOOL monitor;
    // Three units "Unit i" carrying i, unless a test names the units.
    int unitCount;
    BOOL namedUnits;
    BOOL units[kMaxUnits];
    // A name fills its slot without a terminator when it is that long.
    char unitNames[kMaxUnits][VDECK_NAME_BYTES];
};

// What every process that loads the stand-in under one section name sees:
// the endpoints and their values, the defaults, the unit writes, and the
// raiser window of the process that registered a callback window last.
struct Shared {
    int endpointCount;
    State endpoints[kMaxEndpoints];
    int defaults[2];
    // The endpoint's speaker channel code; -1: reading it fails.
    int speakerChannel;
    int unitWrites;
    StubUnitWrite lastUnitWrite;
    // The master volume reads of every process.
    LONG volumeReads;
    HWND hRaiser;
};

// Handles and the registered window belong to the process.
int g_openHandles = 0;
HWND g_hCallbackWindow = nullptr;
HWND g_hRaiser = nullptr;
bool g_bShared = false;

void Reset(Shared* s) {
    std::memset(s, 0, sizeof *s);
    s->defaults[0] = s->defaults[1] = -1;
    s->speakerChannel = 2;
    s->lastUnitWrite = {-1, -1, FALSE};
}

// The state: in the section the environment names, which a test and the
// program it starts share, or else the process's own.
Shared* G() {
    static Shared* shared = [] {
        wchar_t name[MAX_PATH] = L"Local\\";
        const DWORD length = ::GetEnvironmentVariableW(kStubSectionVariable, name + 6, MAX_PATH - 6);
        if (length > 0 && length < MAX_PATH - 6) {
            HANDLE hSection =
                ::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(Shared), name);
            const bool created = hSection != nullptr && ::GetLastError() != ERROR_ALREADY_EXISTS;
            void* view =
                hSection != nullptr ? ::MapViewOfFile(hSection, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(Shared)) : nullptr;
            // The handle stays open for the life of the process: the name
            // lasts only while a handle does, views or not.
            if (view != nullptr) {
                if (created)
                    Reset(static_cast<Shared*>(view));
                g_bShared = true;
                return static_cast<Shared*>(view);
            }
            std::fprintf(stderr, "[stub_vdeck] section %ls: error %lu\n", name, ::GetLastError());
        }
        static Shared own;
        Reset(&own);
        return &own;
    }();
    return shared;
}

bool SharedWithOthers() {
    G();
    return g_bShared;
}

struct Handle {
    int index;
};

State* Find(VDECKHANDLE h) {
    auto* handle = static_cast<Handle*>(h);
    if (handle == nullptr || handle->index < 0 || handle->index >= G()->endpointCount)
        return nullptr;
    return &G()->endpoints[handle->index];
}

State* At(int endpoint) {
    return endpoint >= 0 && endpoint < G()->endpointCount ? &G()->endpoints[endpoint] : nullptr;
}

int IndexOf(int flow, int n) {
    for (int i = 0; i < G()->endpointCount; ++i)
        if (G()->endpoints[i].endpoint.flow == flow && n-- == 0)
            return i;
    return -1;
}

VDECKHANDLE Open(int index) {
    ++g_openHandles;
    return new Handle{index};
}

template <class T>
int Access(int set, T& value, T* pointer) {
    if (pointer == nullptr)
        return 0;
    if (set)
        value = *pointer;
    else
        *pointer = value;
    return 1;
}

// Sends the callback `count` times to this process's registered window as
// the library does: the endpoint's GUID as four values, valid for the send.
BOOL RaiseHere(int code, int endpoint, int count) {
    if (g_hCallbackWindow == nullptr)
        return FALSE;
    GUID guid{};
    if (const State* s = At(endpoint))
        guid = s->endpoint.guid;
    for (int i = 0; i < count; ++i)
        ::SendMessageW(g_hCallbackWindow, WM_CALLBACK_MSG, static_cast<WPARAM>(code), reinterpret_cast<LPARAM>(&guid));
    return TRUE;
}

LRESULT CALLBACK RaiserProc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == kMsgRaise)
        return RaiseHere(static_cast<int>(wParam), LOWORD(lParam), HIWORD(lParam));
    return ::DefWindowProcW(hWnd, message, wParam, lParam);
}

// A message-only window on the registering thread, through which another
// process's test raises callbacks in this one.
void CreateRaiser() {
    if (g_hRaiser != nullptr)
        return;
    HMODULE hModule = nullptr;
    ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                         reinterpret_cast<LPCWSTR>(&RaiserProc), &hModule);
    WNDCLASSW wc{};
    wc.lpfnWndProc = RaiserProc;
    wc.hInstance = hModule;
    wc.lpszClassName = kRaiserClass;
    ::RegisterClassW(&wc);
    g_hRaiser = ::CreateWindowExW(0, kRaiserClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, hModule, nullptr);
    if (g_hRaiser == nullptr)
        std::fprintf(stderr, "[stub_vdeck] raiser window: error %lu\n", ::GetLastError());
}

}  // namespace

// The raiser goes with the library when it is freed: left behind, it would
// call into unloaded code as its thread ends.
BOOL WINAPI DllMain(HINSTANCE hInstance, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_DETACH && reserved == nullptr && g_hRaiser != nullptr) {
        ::DestroyWindow(g_hRaiser);
        ::UnregisterClassW(kRaiserClass, hInstance);
    }
    return TRUE;
}

extern "C" {

__declspec(dllexport) void __cdecl StubSetEndpoints(const StubEndpoint* endpoints, int count, int defaultCapture,
                                                    int defaultRender) {
    Shared* g = G();
    g->endpointCount = std::min(count, kMaxEndpoints);
    for (int i = 0; i < g->endpointCount; ++i) {
        State& s = g->endpoints[i];
        std::memset(&s, 0, sizeof s);
        s.endpoint = endpoints[i];
        s.volume = 0.5f;
        s.volumeReadable = TRUE;
        s.unitCount = kUnits;
    }
    g->defaults[0] = defaultCapture;
    g->defaults[1] = defaultRender;
}

__declspec(dllexport) void __cdecl StubSetSpeakerChannel(int code) {
    G()->speakerChannel = code;
}

// The endpoint's units by name, each off. A name of VDECK_NAME_BYTES
// characters or more fills the library's buffer without a terminator.
__declspec(dllexport) void __cdecl StubSetUnits(int endpoint, const char* const* names, int count) {
    State* s = At(endpoint);
    if (s == nullptr || count < 0)
        return;
    s->unitCount = std::min(count, kMaxUnits);
    for (int i = 0; i < s->unitCount; ++i) {
        std::memset(s->unitNames[i], 0, VDECK_NAME_BYTES);
        std::memcpy(s->unitNames[i], names[i], std::min<size_t>(std::strlen(names[i]), VDECK_NAME_BYTES));
        s->units[i] = FALSE;
    }
    s->namedUnits = TRUE;
}

// A unit switched as another program switches it; the test raises the
// callback that tells of it.
__declspec(dllexport) void __cdecl StubSetUnitEnable(int endpoint, int unit, BOOL enable) {
    State* s = At(endpoint);
    if (s != nullptr && unit >= 0 && unit < s->unitCount)
        s->units[unit] = enable;
}

// The writes through VistaSetUnitEnable so far, and the last one.
__declspec(dllexport) int __cdecl StubUnitWrites(StubUnitWrite* last) {
    if (last != nullptr)
        *last = G()->lastUnitWrite;
    return G()->unitWrites;
}

// The endpoint's volume and monitoring as another program leaves them; a
// volume that cannot be read fails every read. The test raises the callback
// that tells of a change.
__declspec(dllexport) void __cdecl StubSetLevels(int endpoint, float volume, BOOL volumeReadable, BOOL monitor) {
    State* s = At(endpoint);
    if (s == nullptr)
        return;
    s->volume = volume;
    s->volumeReadable = volumeReadable != FALSE;
    s->monitor = monitor;
}

__declspec(dllexport) int __cdecl StubOpenHandles() {
    return g_openHandles;
}

// The default endpoint of a flow moves, as another program moves it; the
// test raises the callback that tells of it.
__declspec(dllexport) void __cdecl StubSetDefault(int flow, int index) {
    if (flow == 0 || flow == 1)
        G()->defaults[flow] = index;
}

// Sends the callback `count` times, back to back, to the registered window
// as the library does. Without a window of its own, the process asks the
// one that registered a window last, through its raiser, and waits for the
// sends. FALSE when no window takes them.
__declspec(dllexport) BOOL __cdecl StubRaiseCallbacks(int code, int endpoint, int count) {
    if (g_hCallbackWindow != nullptr)
        return RaiseHere(code, endpoint, count);
    DWORD_PTR raised = FALSE;
    return ::SendMessageTimeoutW(G()->hRaiser, kMsgRaise, static_cast<WPARAM>(code), MAKELPARAM(endpoint, count),
                                 SMTO_ABORTIFHUNG, 10000, &raised) != 0 &&
           raised != FALSE;
}

__declspec(dllexport) BOOL __cdecl StubRaiseCallback(int code, int endpoint) {
    return StubRaiseCallbacks(code, endpoint, 1);
}

__declspec(dllexport) int __cdecl StubVolumeReads() {
    return static_cast<int>(::InterlockedCompareExchange(&G()->volumeReads, 0, 0));
}

__declspec(dllexport) int __cdecl VistaGetNumberAudioDevices(int flow, int* count, const char*) {
    int n = 0;
    for (int i = 0; i < G()->endpointCount; ++i)
        n += G()->endpoints[i].endpoint.flow == flow;
    *count = n;
    return 1;
}

__declspec(dllexport) int __cdecl VistaGetAudioDeviceHandleByIndex(VDECKHANDLE* handle, int flow, int index,
                                                                   const char*) {
    int i = IndexOf(flow, index);
    if (i < 0)
        return 0;
    *handle = Open(i);
    return 1;
}

__declspec(dllexport) int __cdecl VistaGetDefaultAudioDeviceHandle(VDECKHANDLE* handle, int flow) {
    if (flow < 0 || flow > 1 || G()->defaults[flow] < 0)
        return 0;
    *handle = Open(G()->defaults[flow]);
    return 1;
}

__declspec(dllexport) int __cdecl VistaCloseAudioDeviceHandle(VDECKHANDLE* handle) {
    if (handle == nullptr || *handle == nullptr)
        return 0;
    delete static_cast<Handle*>(*handle);
    *handle = nullptr;
    --g_openHandles;
    return 1;
}

__declspec(dllexport) int __cdecl VistaQueryAudioDeviceInfo(VDECKHANDLE handle, int info, void* buffer) {
    State* s = Find(handle);
    if (s == nullptr)
        return 0;
    switch (info) {
    case VDECK_INFO_DEVICE_TYPE:
        *static_cast<DWORD*>(buffer) = s->endpoint.type;
        return 1;
    case VDECK_INFO_NAME:
        strncpy(static_cast<char*>(buffer), s->endpoint.name, VDECK_NAME_BYTES - 1);
        return 1;
    case VDECK_INFO_GUID:
        std::memcpy(buffer, &s->endpoint.guid, sizeof(GUID));
        return 1;
    default:
        return 0;
    }
}

__declspec(dllexport) int __cdecl VistaSetDefaultAudioDevice(VDECKHANDLE handle) {
    State* s = Find(handle);
    if (s == nullptr)
        return 0;
    G()->defaults[s->endpoint.flow] = static_cast<Handle*>(handle)->index;
    return 1;
}

__declspec(dllexport) int __cdecl VistaIsConverterDevice(VDECKHANDLE handle) {
    State* s = Find(handle);
    return s ? s->endpoint.converter : 0;
}

__declspec(dllexport) int __cdecl VistaSetMasterVolumeScalar(VDECKHANDLE handle, int set, float* level) {
    State* s = Find(handle);
    if (!set)
        ::InterlockedIncrement(&G()->volumeReads);
    if (s == nullptr || (!set && !s->volumeReadable))
        return 0;
    return Access(set, s->volume, level);
}

__declspec(dllexport) int __cdecl VistaSetMasterVolumeMute(VDECKHANDLE handle, int set, BOOL* mute) {
    State* s = Find(handle);
    return s ? Access(set, s->mute, mute) : 0;
}

__declspec(dllexport) int __cdecl VistaSetAudioMonitor(VDECKHANDLE handle, int set, BOOL* monitor) {
    State* s = Find(handle);
    return s ? Access(set, s->monitor, monitor) : 0;
}

__declspec(dllexport) int __cdecl VistaSetSpeakerChannel(VDECKHANDLE, int set, int* channel) {
    if (set) {
        G()->speakerChannel = *channel;
        return 1;
    }
    if (G()->speakerChannel < 0)
        return 0;
    *channel = G()->speakerChannel;
    return 1;
}
__declspec(dllexport) int __cdecl VistaSetAudioCallbackMsg(HWND window) {
    g_hCallbackWindow = window;
    // Only a state shared with a test in another process calls for a raiser.
    if (window != nullptr && SharedWithOthers()) {
        CreateRaiser();
        G()->hRaiser = g_hRaiser;
    }
    return 1;
}
__declspec(dllexport) int __cdecl VistaSetAudioCallback(VDECKHANDLE) {
    return 1;
}
__declspec(dllexport) int __cdecl VistaAddAudioCallback(VDECKHANDLE) {
    return 1;
}
__declspec(dllexport) int __cdecl VistaDeleteAudioCallback(VDECKHANDLE) {
    return 1;
}
__declspec(dllexport) int __cdecl VistaGetUnitCount(VDECKHANDLE handle, int, int* count) {
    State* s = Find(handle);
    *count = s != nullptr ? s->unitCount : kUnits;
    return s != nullptr;
}
__declspec(dllexport) int __cdecl VistaGetUnitName(VDECKHANDLE handle, int, int index, char* name, int* value) {
    State* s = Find(handle);
    if (s == nullptr || index < 0 || index >= s->unitCount || name == nullptr || value == nullptr)
        return 0;
    if (s->namedUnits) {
        const char* text = s->unitNames[index];
        std::memcpy(name, text, std::min<size_t>(strnlen(text, VDECK_NAME_BYTES) + 1, VDECK_NAME_BYTES));
        *value = 0;
        return 1;
    }
    std::snprintf(name, VDECK_NAME_BYTES, "Unit %d", index);
    *value = index;
    return 1;
}
__declspec(dllexport) int __cdecl VistaSetUnitEnable(VDECKHANDLE handle, int, int set, int index, BOOL* enable) {
    State* s = Find(handle);
    if (s == nullptr || index < 0 || index >= s->unitCount)
        return 0;
    BOOL value = s->units[index];
    const int result = Access(set, value, enable);
    s->units[index] = value;
    if (set && result) {
        ++G()->unitWrites;
        G()->lastUnitWrite = {static_cast<Handle*>(handle)->index, index, value};
    }
    return result;
}

}  // extern "C"
