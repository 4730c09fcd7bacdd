// The Vista endpoint library over the system's audio endpoints (MMDevice
// API). Volume, mute, monitoring, speaker channel and input units are kept
// per endpoint in the library's own store under the current user, since the
// system's endpoint volume may not keep them; changes made through the
// library are sent to the registered window.
#include <vdeck/RarezE8.h>

// The property keys below are defined in this file.
#include <initguid.h>

#include <endpointvolume.h>
#include <functiondiscoverykeys_devpkey.h>
#include <mmdeviceapi.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>

namespace {

const wchar_t kStoreKey[] = L"Software\\TiveoX\\RarezE8\\Endpoints";
const wchar_t kDriverKey[] = L"Software\\Wine\\Drivers\\winealsa.drv";
const int kUnitCount = 2;
const char* const kUnitNames[kUnitCount] = {"Line", "Microphone"};

struct Endpoint {
    IMMDevice* device;
    int flow;
    std::wstring id;
    GUID guid;
};

HWND g_hCallbackWnd = nullptr;
std::set<std::wstring> g_reported;  // endpoint ids whose changes are sent

// COM for the length of one call, on whatever thread calls.
class ComScope {
public:
    ComScope() : m_hr(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)) {}
    ~ComScope() {
        if (SUCCEEDED(m_hr))
            ::CoUninitialize();
    }
    ComScope(const ComScope&) = delete;
    ComScope& operator=(const ComScope&) = delete;

private:
    HRESULT m_hr;
};

IMMDeviceEnumerator* CreateEnumerator() {
    IMMDeviceEnumerator* enumerator = nullptr;
    if (FAILED(::CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL, __uuidof(IMMDeviceEnumerator),
                                  reinterpret_cast<void**>(&enumerator))))
        return nullptr;
    return enumerator;
}

EDataFlow Flow(int flow) {
    return flow == 0 ? eCapture : eRender;
}

// The GUID part of an endpoint id ("{0.0.1.00000000}.{GUID}").
GUID GuidOfId(const std::wstring& id) {
    GUID guid{};
    size_t dot = id.rfind(L'.');
    std::wstring text = dot == std::wstring::npos ? id : id.substr(dot + 1);
    if (FAILED(::CLSIDFromString(text.c_str(), &guid)))
        guid = GUID{};
    return guid;
}

VDECKHANDLE Wrap(IMMDevice* device, int flow) {
    LPWSTR id = nullptr;
    if (FAILED(device->GetId(&id))) {
        device->Release();
        return nullptr;
    }
    auto* e = new Endpoint{device, flow, id, GuidOfId(id)};
    ::CoTaskMemFree(id);
    return e;
}

Endpoint* Unwrap(VDECKHANDLE h) {
    return static_cast<Endpoint*>(h);
}

// The endpoint's own values in the library's store.
std::wstring StoreKey(const Endpoint* e) {
    wchar_t guid[64];
    ::StringFromGUID2(e->guid, guid, 64);
    return std::wstring(kStoreKey) + L"\\" + guid;
}

bool ReadValue(const Endpoint* e, const wchar_t* name, DWORD& value) {
    DWORD size = sizeof value;
    return ::RegGetValueW(HKEY_CURRENT_USER, StoreKey(e).c_str(), name, RRF_RT_REG_DWORD, nullptr, &value, &size) ==
           ERROR_SUCCESS;
}

bool WriteValue(const Endpoint* e, const wchar_t* name, DWORD value) {
    return ::RegSetKeyValueW(HKEY_CURRENT_USER, StoreKey(e).c_str(), name, REG_DWORD, &value, sizeof value) ==
           ERROR_SUCCESS;
}

void SendChange(int code, const GUID& guid) {
    if (g_hCallbackWnd == nullptr || !::IsWindow(g_hCallbackWnd))
        return;
    DWORD record[4];
    static_assert(sizeof record == sizeof guid);
    std::memcpy(record, &guid, sizeof record);
    ::SendMessageW(g_hCallbackWnd, WM_CALLBACK_MSG, static_cast<WPARAM>(code), reinterpret_cast<LPARAM>(record));
}

void ChangedThroughUs(const Endpoint* e, int code) {
    if (g_reported.count(e->id))
        SendChange(code, e->guid);
}

// A stored 32-bit value: read into or written from *pointer.
template <class T>
int Access(Endpoint* e, const wchar_t* name, int set, T* pointer, T fallback, int code) {
    if (e == nullptr || pointer == nullptr)
        return 0;
    static_assert(sizeof(T) == sizeof(DWORD));
    if (set) {
        DWORD raw;
        std::memcpy(&raw, pointer, sizeof raw);
        if (!WriteValue(e, name, raw))
            return 0;
        ChangedThroughUs(e, code);
        return 1;
    }
    DWORD raw;
    if (ReadValue(e, name, raw))
        std::memcpy(pointer, &raw, sizeof raw);
    else
        *pointer = fallback;
    return 1;
}

std::string Narrow(const wchar_t* text) {
    char buffer[VDECK_NAME_BYTES] = {};
    ::WideCharToMultiByte(CP_ACP, 0, text, -1, buffer, VDECK_NAME_BYTES - 1, nullptr, nullptr);
    return buffer;
}

}  // namespace

extern "C" {

__declspec(dllexport) int __cdecl VistaGetNumberAudioDevices(int flow, int* count, const char*) {
    ComScope com;
    if (count == nullptr)
        return 0;
    IMMDeviceEnumerator* enumerator = CreateEnumerator();
    if (enumerator == nullptr)
        return 0;
    IMMDeviceCollection* collection = nullptr;
    UINT n = 0;
    HRESULT hr = enumerator->EnumAudioEndpoints(Flow(flow), DEVICE_STATE_ACTIVE, &collection);
    if (SUCCEEDED(hr)) {
        hr = collection->GetCount(&n);
        collection->Release();
    }
    enumerator->Release();
    if (FAILED(hr))
        return 0;
    *count = static_cast<int>(n);
    return 1;
}

__declspec(dllexport) int __cdecl VistaGetAudioDeviceHandleByIndex(VDECKHANDLE* handle, int flow, int index,
                                                                   const char*) {
    ComScope com;
    if (handle == nullptr || index < 0)
        return 0;
    IMMDeviceEnumerator* enumerator = CreateEnumerator();
    if (enumerator == nullptr)
        return 0;
    IMMDeviceCollection* collection = nullptr;
    IMMDevice* device = nullptr;
    if (SUCCEEDED(enumerator->EnumAudioEndpoints(Flow(flow), DEVICE_STATE_ACTIVE, &collection))) {
        collection->Item(static_cast<UINT>(index), &device);
        collection->Release();
    }
    enumerator->Release();
    if (device == nullptr)
        return 0;
    *handle = Wrap(device, flow);
    return *handle != nullptr;
}

__declspec(dllexport) int __cdecl VistaGetDefaultAudioDeviceHandle(VDECKHANDLE* handle, int flow) {
    ComScope com;
    if (handle == nullptr)
        return 0;
    IMMDeviceEnumerator* enumerator = CreateEnumerator();
    if (enumerator == nullptr)
        return 0;
    IMMDevice* device = nullptr;
    enumerator->GetDefaultAudioEndpoint(Flow(flow), eConsole, &device);
    enumerator->Release();
    if (device == nullptr)
        return 0;
    *handle = Wrap(device, flow);
    return *handle != nullptr;
}

__declspec(dllexport) int __cdecl VistaCloseAudioDeviceHandle(VDECKHANDLE* handle) {
    if (handle == nullptr || *handle == nullptr)
        return 0;
    Endpoint* e = Unwrap(*handle);
    e->device->Release();
    delete e;
    *handle = nullptr;
    return 1;
}

__declspec(dllexport) int __cdecl VistaQueryAudioDeviceInfo(VDECKHANDLE handle, int info, void* buffer) {
    ComScope com;
    Endpoint* e = Unwrap(handle);
    if (e == nullptr || buffer == nullptr)
        return 0;
    if (info == VDECK_INFO_GUID) {
        std::memcpy(buffer, &e->guid, sizeof e->guid);
        return 1;
    }
    IPropertyStore* store = nullptr;
    if (FAILED(e->device->OpenPropertyStore(STGM_READ, &store)))
        return 0;
    int ok = 0;
    PROPVARIANT value;
    ::PropVariantInit(&value);
    if (info == VDECK_INFO_DEVICE_TYPE) {
        // Speakers 1, microphones 4, every other capture input 10; render
        // endpoints other than speakers keep their form factor.
        DWORD type = e->flow == 0 ? VDECK_TYPE_CAPTURE_INPUT : VDECK_TYPE_SPEAKERS;
        if (SUCCEEDED(store->GetValue(PKEY_AudioEndpoint_FormFactor, &value)) && value.vt == VT_UI4) {
            if (e->flow == 0)
                type = value.ulVal == Microphone ? VDECK_TYPE_MICROPHONE : VDECK_TYPE_CAPTURE_INPUT;
            else
                type = value.ulVal;
        }
        *static_cast<DWORD*>(buffer) = type;
        ok = 1;
    } else if (info == VDECK_INFO_NAME) {
        if (SUCCEEDED(store->GetValue(PKEY_Device_FriendlyName, &value)) && value.vt == VT_LPWSTR) {
            std::string name = Narrow(value.pwszVal);
            std::memcpy(buffer, name.c_str(), name.size() + 1);
            ok = 1;
        }
    }
    ::PropVariantClear(&value);
    store->Release();
    return ok;
}

// The system keeps the default endpoint per flow in its audio driver's
// settings, by endpoint id.
__declspec(dllexport) int __cdecl VistaSetDefaultAudioDevice(VDECKHANDLE handle) {
    Endpoint* e = Unwrap(handle);
    if (e == nullptr)
        return 0;
    const wchar_t* value = e->flow == 0 ? L"DefaultInput" : L"DefaultOutput";
    if (::RegSetKeyValueW(HKEY_CURRENT_USER, kDriverKey, value, REG_SZ, e->id.c_str(),
                          static_cast<DWORD>((e->id.size() + 1) * sizeof(wchar_t))) != ERROR_SUCCESS)
        return 0;
    SendChange(e->flow == 0 ? VDECK_CALLBACK_CAPTURE_DEFAULT_CHANGED : VDECK_CALLBACK_DEVICE_CHANGED, e->guid);
    return 1;
}

__declspec(dllexport) int __cdecl VistaIsConverterDevice(VDECKHANDLE handle) {
    Endpoint* e = Unwrap(handle);
    DWORD converter = 0;
    return e && ReadValue(e, L"Converter", converter) ? static_cast<int>(converter != 0) : 0;
}

__declspec(dllexport) int __cdecl VistaSetMasterVolumeScalar(VDECKHANDLE handle, int set, float* level) {
    if (set && level && (*level < 0.0f || *level > 1.0f))
        return 0;
    return Access(Unwrap(handle), L"Volume", set, level, 1.0f, VDECK_CALLBACK_VOLUME);
}

__declspec(dllexport) int __cdecl VistaSetMasterVolumeMute(VDECKHANDLE handle, int set, BOOL* mute) {
    return Access(Unwrap(handle), L"Mute", set, mute, FALSE, VDECK_CALLBACK_VOLUME);
}

__declspec(dllexport) int __cdecl VistaSetAudioMonitor(VDECKHANDLE handle, int set, BOOL* monitor) {
    Endpoint* e = Unwrap(handle);
    if (e == nullptr || e->flow != 0)
        return 0;
    return Access(e, L"Monitor", set, monitor, FALSE, VDECK_CALLBACK_MIXER);
}

__declspec(dllexport) int __cdecl VistaSetSpeakerChannel(VDECKHANDLE handle, int set, int* channel) {
    Endpoint* e = Unwrap(handle);
    if (e == nullptr || e->flow != 1)
        return 0;
    return Access(e, L"SpeakerChannel", set, channel, 2, VDECK_CALLBACK_MIXER);
}

__declspec(dllexport) int __cdecl VistaSetAudioCallbackMsg(HWND window) {
    g_hCallbackWnd = window;
    return 1;
}

__declspec(dllexport) int __cdecl VistaSetAudioCallback(VDECKHANDLE handle) {
    g_reported.clear();
    if (Endpoint* e = Unwrap(handle))
        g_reported.insert(e->id);
    return 1;
}

__declspec(dllexport) int __cdecl VistaAddAudioCallback(VDECKHANDLE handle) {
    Endpoint* e = Unwrap(handle);
    if (e == nullptr)
        return 0;
    g_reported.insert(e->id);
    return 1;
}

__declspec(dllexport) int __cdecl VistaDeleteAudioCallback(VDECKHANDLE handle) {
    Endpoint* e = Unwrap(handle);
    return e && g_reported.erase(e->id) ? 1 : 0;
}

__declspec(dllexport) int __cdecl VistaGetUnitCount(VDECKHANDLE handle, int, int* count) {
    Endpoint* e = Unwrap(handle);
    if (e == nullptr || count == nullptr || e->flow != 0)
        return 0;
    *count = kUnitCount;
    return 1;
}

__declspec(dllexport) int __cdecl VistaGetUnitName(VDECKHANDLE handle, int, int index, char* name, int* value) {
    Endpoint* e = Unwrap(handle);
    if (e == nullptr || e->flow != 0 || index < 0 || index >= kUnitCount || name == nullptr)
        return 0;
    std::snprintf(name, VDECK_NAME_BYTES, "%s", kUnitNames[index]);
    if (value) {
        DWORD enabled = 1;
        wchar_t key[16];
        std::swprintf(key, 16, L"Unit%d", index);
        ReadValue(e, key, enabled);
        *value = static_cast<int>(enabled);
    }
    return 1;
}

__declspec(dllexport) int __cdecl VistaSetUnitEnable(VDECKHANDLE handle, int, int set, int index, BOOL* enable) {
    Endpoint* e = Unwrap(handle);
    if (e == nullptr || e->flow != 0 || index < 0 || index >= kUnitCount)
        return 0;
    wchar_t key[16];
    std::swprintf(key, 16, L"Unit%d", index);
    return Access(e, key, set, enable, TRUE, VDECK_CALLBACK_MIXER);
}

}  // extern "C"
