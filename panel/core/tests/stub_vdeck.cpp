// A stand-in Vista endpoint library for the binding's tests: endpoints a
// test sets, each with three input units unless the test names its units,
// and callbacks a test raises to the registered window.
#include "stub_vdeck.h"

#include <vdeck/RarezE8.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

const int kUnits = 3;

struct State {
    StubEndpoint endpoint;
    float volume = 0.5f;
    bool volumeReadable = true;
    BOOL mute = FALSE;
    BOOL monitor = FALSE;
    // Three units "Unit i" carrying i, unless a test names the units.
    std::vector<std::string> unitNames{};
    std::vector<BOOL> units = std::vector<BOOL>(kUnits, FALSE);
    bool namedUnits = false;
};
std::vector<State> g_endpoints;
int g_default[2] = {-1, -1};
int g_openHandles = 0;
int g_unitWrites = 0;
StubUnitWrite g_lastUnitWrite{-1, -1, FALSE};
// The endpoint's speaker channel code; -1: reading it fails.
int g_speakerChannel = 2;
HWND g_hCallbackWindow = nullptr;

struct Handle {
    int index;
};

State* Find(VDECKHANDLE h) {
    auto* handle = static_cast<Handle*>(h);
    if (handle == nullptr || handle->index < 0 || handle->index >= static_cast<int>(g_endpoints.size()))
        return nullptr;
    return &g_endpoints[static_cast<size_t>(handle->index)];
}

int IndexOf(int flow, int n) {
    for (size_t i = 0; i < g_endpoints.size(); ++i)
        if (g_endpoints[i].endpoint.flow == flow && n-- == 0)
            return static_cast<int>(i);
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

}  // namespace

extern "C" {

__declspec(dllexport) void __cdecl StubSetEndpoints(const StubEndpoint* endpoints, int count, int defaultCapture,
                                                    int defaultRender) {
    g_endpoints.clear();
    for (int i = 0; i < count; ++i)
        g_endpoints.push_back(State{endpoints[i]});
    g_default[0] = defaultCapture;
    g_default[1] = defaultRender;
}

__declspec(dllexport) void __cdecl StubSetSpeakerChannel(int code) {
    g_speakerChannel = code;
}

// The endpoint's units by name, each off. A name of VDECK_NAME_BYTES
// characters or more fills the library's buffer without a terminator.
__declspec(dllexport) void __cdecl StubSetUnits(int endpoint, const char* const* names, int count) {
    if (endpoint < 0 || endpoint >= static_cast<int>(g_endpoints.size()) || count < 0)
        return;
    State& s = g_endpoints[static_cast<size_t>(endpoint)];
    s.unitNames.assign(names, names + count);
    s.units.assign(static_cast<size_t>(count), FALSE);
    s.namedUnits = true;
}

// A unit switched as another program switches it; the test raises the
// callback that tells of it.
__declspec(dllexport) void __cdecl StubSetUnitEnable(int endpoint, int unit, BOOL enable) {
    if (endpoint >= 0 && endpoint < static_cast<int>(g_endpoints.size())) {
        State& s = g_endpoints[static_cast<size_t>(endpoint)];
        if (unit >= 0 && unit < static_cast<int>(s.units.size()))
            s.units[static_cast<size_t>(unit)] = enable;
    }
}

// The writes through VistaSetUnitEnable so far, and the last one.
__declspec(dllexport) int __cdecl StubUnitWrites(StubUnitWrite* last) {
    if (last != nullptr)
        *last = g_lastUnitWrite;
    return g_unitWrites;
}

// The endpoint's volume and monitoring as another program leaves them; a
// volume that cannot be read fails every read. The test raises the callback
// that tells of a change.
__declspec(dllexport) void __cdecl StubSetLevels(int endpoint, float volume, BOOL volumeReadable, BOOL monitor) {
    if (endpoint < 0 || endpoint >= static_cast<int>(g_endpoints.size()))
        return;
    State& s = g_endpoints[static_cast<size_t>(endpoint)];
    s.volume = volume;
    s.volumeReadable = volumeReadable != FALSE;
    s.monitor = monitor;
}

__declspec(dllexport) int __cdecl StubOpenHandles() {
    return g_openHandles;
}

// The default endpoint of a flow moves, as another program moves it; the
// test raises the callback that tells of it.
__declspec(dllexport) void __cdecl StubSetDefault(int flow, int index) {
    if (flow == 0 || flow == 1)
        g_default[flow] = index;
}

// Sends the callback to the registered window as the library does: the
// endpoint's GUID as four values, valid for the send. FALSE without a window.
__declspec(dllexport) BOOL __cdecl StubRaiseCallback(int code, int endpoint) {
    if (g_hCallbackWindow == nullptr)
        return FALSE;
    GUID guid{};
    if (endpoint >= 0 && endpoint < static_cast<int>(g_endpoints.size()))
        guid = g_endpoints[static_cast<size_t>(endpoint)].endpoint.guid;
    ::SendMessageW(g_hCallbackWindow, WM_CALLBACK_MSG, static_cast<WPARAM>(code), reinterpret_cast<LPARAM>(&guid));
    return TRUE;
}

__declspec(dllexport) int __cdecl VistaGetNumberAudioDevices(int flow, int* count, const char*) {
    int n = 0;
    for (const State& s : g_endpoints)
        n += s.endpoint.flow == flow;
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
    if (flow < 0 || flow > 1 || g_default[flow] < 0)
        return 0;
    *handle = Open(g_default[flow]);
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
    g_default[s->endpoint.flow] = static_cast<Handle*>(handle)->index;
    return 1;
}

__declspec(dllexport) int __cdecl VistaIsConverterDevice(VDECKHANDLE handle) {
    State* s = Find(handle);
    return s ? s->endpoint.converter : 0;
}

__declspec(dllexport) int __cdecl VistaSetMasterVolumeScalar(VDECKHANDLE handle, int set, float* level) {
    State* s = Find(handle);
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
        g_speakerChannel = *channel;
        return 1;
    }
    if (g_speakerChannel < 0)
        return 0;
    *channel = g_speakerChannel;
    return 1;
}
__declspec(dllexport) int __cdecl VistaSetAudioCallbackMsg(HWND window) {
    g_hCallbackWindow = window;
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
    *count = s != nullptr ? static_cast<int>(s->units.size()) : kUnits;
    return s != nullptr;
}
__declspec(dllexport) int __cdecl VistaGetUnitName(VDECKHANDLE handle, int, int index, char* name, int* value) {
    State* s = Find(handle);
    if (s == nullptr || index < 0 || index >= static_cast<int>(s->units.size()) || name == nullptr || value == nullptr)
        return 0;
    if (s->namedUnits) {
        const std::string& text = s->unitNames[static_cast<size_t>(index)];
        std::memcpy(name, text.c_str(), std::min<size_t>(text.size() + 1, VDECK_NAME_BYTES));
        *value = 0;
        return 1;
    }
    std::snprintf(name, VDECK_NAME_BYTES, "Unit %d", index);
    *value = index;
    return 1;
}
__declspec(dllexport) int __cdecl VistaSetUnitEnable(VDECKHANDLE handle, int, int set, int index, BOOL* enable) {
    State* s = Find(handle);
    if (s == nullptr || index < 0 || index >= static_cast<int>(s->units.size()))
        return 0;
    BOOL value = s->units[static_cast<size_t>(index)];
    const int result = Access(set, value, enable);
    s->units[static_cast<size_t>(index)] = value;
    if (set && result) {
        ++g_unitWrites;
        g_lastUnitWrite = {static_cast<Handle*>(handle)->index, index, value};
    }
    return result;
}

}  // extern "C"
