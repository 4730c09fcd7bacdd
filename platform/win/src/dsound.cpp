// The card's render filters as DirectSound devices, beside the system's.
// The link's header first: it brings Winsock ahead of windows.h.
#include "cardhostlink.h"

#include "win/devio.h"
#include "win/dsound.h"

#include <algorithm>
#include <cstring>

namespace win {

namespace {

// {E9D34A80-1E4C-11D1-A050-405705C10000}
constexpr GUID kRenderCategory = {0xE9D34A80, 0x1E4C, 0x11D1, {0xA0, 0x50, 0x40, 0x57, 0x05, 0xC1, 0x00, 0x00}};
// KSCATEGORY_RENDER {65E8773E-8F56-11D0-A3B9-00A0C9223196}, where port class
// registers every wave filter for the device enumeration.
constexpr GUID kKsRenderCategory = {0x65E8773E, 0x8F56, 0x11D0, {0xA3, 0xB9, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
// KSCATEGORY_AUDIO {6994AD04-93EF-11D0-A3CC-00A0C9223196}
constexpr GUID kAudioCategory = {0x6994AD04, 0x93EF, 0x11D0, {0xA3, 0xCC, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
// KSCATEGORY_CAPTURE {65E8773D-8F56-11D0-A3B9-00A0C9223196}
constexpr GUID kCaptureCategory = {0x65E8773D, 0x8F56, 0x11D0, {0xA3, 0xB9, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
// CLSID_DirectSoundPrivate {11AB3EC0-25EC-11D1-A4D8-00C04FC28ACA}
constexpr CLSID kDirectSoundPrivate = {0x11AB3EC0, 0x25EC, 0x11D1, {0xA4, 0xD8, 0x00, 0xC0, 0x4F, 0xC2, 0x8A, 0xCA}};
// DSPROPSETID_DirectSoundDevice {84624F82-25EC-11D1-A4D8-00C04FC28ACA}
constexpr GUID kDirectSoundDeviceSet = {0x84624F82, 0x25EC, 0x11D1, {0xA4, 0xD8, 0x00, 0xC0, 0x4F, 0xC2, 0x8A, 0xCA}};
// IID_IKsPropertySet {31EFAC30-515C-11D0-A9AA-00AA0061BE93}
constexpr IID kIidKsPropertySet = {0x31EFAC30, 0x515C, 0x11D0, {0xA9, 0xAA, 0x00, 0xAA, 0x00, 0x61, 0xBE, 0x93}};
constexpr ULONG kEnumerateA = 7;  // DSPROPERTY_DIRECTSOUNDDEVICE_ENUMERATE_A

// {45FFAAA0-6E1B-11D0-BCF2-444553540000}
constexpr GUID kAudioSet = {0x45FFAAA0, 0x6E1B, 0x11D0, {0xBC, 0xF2, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};
// {720D4AC0-7533-11D0-A5D6-28DB04C10000}
constexpr GUID kTopologySet = {0x720D4AC0, 0x7533, 0x11D0, {0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00}};
// {507AE360-C554-11D0-8A2B-00A0C9255AC1}
constexpr GUID kDacNode = {0x507AE360, 0xC554, 0x11D0, {0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1}};
// {55515860-C559-11D0-8A2B-00A0C9255AC1}
constexpr GUID k3dEffectsNode = {0x55515860, 0xC559, 0x11D0, {0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1}};

// {279AFA83-4981-11CE-A521-0020AF0BE560}
constexpr IID kIidDirectSound = {0x279AFA83, 0x4981, 0x11CE, {0xA5, 0x21, 0x00, 0x20, 0xAF, 0x0B, 0xE5, 0x60}};
// {00000000-0000-0000-C000-000000000046}
constexpr IID kIidUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

constexpr DWORD kIoctlKsProperty = 0x002F0003;
constexpr ULONG kGet = 0x1;
constexpr ULONG kSet = 0x2;
constexpr ULONG kTopologyFlag = 0x10000000;
constexpr ULONG kTopologyNodes = 1;
constexpr ULONG kAudioChannelConfig = 3;
constexpr ULONG kAudioStereoSpeakerGeometry = 34;
constexpr LONG kGeometryHeadphone = -1;

struct KsProperty {
    GUID set;
    ULONG id;
    ULONG flags;
};
struct KsNodeProperty {
    KsProperty property;
    ULONG nodeId;
    ULONG reserved;
};

constexpr char kClassKey[] = "System\\CurrentControlSet\\Control\\Class\\";

// A GUID that is the same for the same path everywhere: two FNV-1a hashes
// of the lower-cased path, marked as a name-based GUID.
GUID GuidOfPath(const std::string& path) {
    ULONGLONG first = 0xCBF29CE484222325ull;
    ULONGLONG second = 0x84222325CBF29CE4ull;
    for (char c : path) {
        BYTE b = static_cast<BYTE>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        first = (first ^ b) * 0x100000001B3ull;
        second = (second ^ b) * 0x100000001B3ull;
        second ^= first >> 29;
    }
    GUID guid;
    guid.Data1 = static_cast<DWORD>(first >> 32);
    guid.Data2 = static_cast<WORD>(first >> 16);
    guid.Data3 = static_cast<WORD>((first & 0x0FFF) | 0x5000);
    for (int i = 0; i < 8; ++i) {
        guid.Data4[i] = static_cast<BYTE>(second >> (56 - 8 * i));
    }
    guid.Data4[0] = static_cast<BYTE>((guid.Data4[0] & 0x3F) | 0x80);
    return guid;
}

std::string TextProperty(HDEVINFO set, SP_DEVINFO_DATA* device, DWORD property) {
    char text[512] = {};
    if (!win::SetupDiGetDeviceRegistryPropertyA(set, device, property, nullptr, reinterpret_cast<BYTE*>(text),
                                                sizeof(text) - 1, nullptr)) {
        return std::string();
    }
    return text;
}

std::string DriverDescription(const std::string& driverKey) {
    char text[256] = {};
    DWORD bytes = sizeof(text) - 1;
    if (driverKey.empty() || RegGetValueA(HKEY_LOCAL_MACHINE, (kClassKey + driverKey).c_str(), "DriverDesc",
                                          RRF_RT_REG_SZ, nullptr, text, &bytes) != ERROR_SUCCESS) {
        return std::string();
    }
    return text;
}

// The system's library, loaded once for the process when first needed.
HMODULE SystemDirectSound() {
    static HMODULE module = LoadLibraryA("dsound.dll");
    return module;
}

template <typename T>
T SystemEntry(const char* name) {
    HMODULE module = SystemDirectSound();
    return module != nullptr ? reinterpret_cast<T>(reinterpret_cast<void*>(GetProcAddress(module, name))) : nullptr;
}

// The DirectSound speaker configuration as the card's channel mask.
LONG ChannelMaskOf(DWORD config) {
    switch (DSSPEAKER_CONFIG(config)) {
    case DSSPEAKER_MONO:
        return 0x4;  // front centre
    case DSSPEAKER_QUAD:
        return 0x33;
    case DSSPEAKER_SURROUND:
        return 0x107;
    case DSSPEAKER_5POINT1:
        return 0x3F;
    case DSSPEAKER_7POINT1:
        return 0xFF;
    case 8:  // 7.1 surround
        return 0x63F;
    case 9:  // 5.1 surround
        return 0x60F;
    default:  // headphones and stereo
        return 0x3;
    }
}

// The card's device object: the speaker configuration reaches the wave
// filter; sound buffers are refused.
class CCardDirectSound final : public IDirectSound {
public:
    explicit CCardDirectSound(std::string path) : m_path(std::move(path)) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) {
            return E_POINTER;
        }
        if (IsEqualIID(riid, kIidUnknown) || IsEqualIID(riid, kIidDirectSound)) {
            *ppv = static_cast<IDirectSound*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return InterlockedIncrement(&m_cRef); }
    ULONG STDMETHODCALLTYPE Release() override {
        LONG cRef = InterlockedDecrement(&m_cRef);
        if (cRef == 0) {
            delete this;
        }
        return cRef;
    }
    HRESULT STDMETHODCALLTYPE CreateSoundBuffer(LPCDSBUFFERDESC, LPDIRECTSOUNDBUFFER* buffer, LPUNKNOWN) override {
        if (buffer != nullptr) {
            *buffer = nullptr;
        }
        return DSERR_UNSUPPORTED;
    }
    HRESULT STDMETHODCALLTYPE GetCaps(LPDSCAPS) override { return DSERR_UNSUPPORTED; }
    HRESULT STDMETHODCALLTYPE DuplicateSoundBuffer(LPDIRECTSOUNDBUFFER, LPDIRECTSOUNDBUFFER* duplicate) override {
        if (duplicate != nullptr) {
            *duplicate = nullptr;
        }
        return DSERR_UNSUPPORTED;
    }
    HRESULT STDMETHODCALLTYPE SetCooperativeLevel(HWND, DWORD) override { return DS_OK; }
    HRESULT STDMETHODCALLTYPE Compact() override { return DS_OK; }
    HRESULT STDMETHODCALLTYPE GetSpeakerConfig(LPDWORD config) override {
        if (config == nullptr) {
            return DSERR_INVALIDPARAM;
        }
        *config = m_config;
        return DS_OK;
    }
    HRESULT STDMETHODCALLTYPE SetSpeakerConfig(DWORD config) override;
    HRESULT STDMETHODCALLTYPE Initialize(LPCGUID) override { return DSERR_ALREADYINITIALIZED; }

private:
    ~CCardDirectSound() = default;

    std::string m_path;
    DWORD m_config = DSSPEAKER_COMBINED(DSSPEAKER_STEREO, DSSPEAKER_GEOMETRY_WIDE);
    LONG m_cRef = 1;
};

// The wave filter's node that takes the speaker configuration: its DAC, else
// its 3D node.
bool FindSpeakerNode(HANDLE filter, ULONG* node) {
    KsProperty request{kTopologySet, kTopologyNodes, kGet};
    BYTE buffer[8 + 64 * sizeof(GUID)] = {};
    DWORD bytes = 0;
    if (!win::DeviceIoControl(filter, kIoctlKsProperty, &request, sizeof(request), buffer, sizeof(buffer), &bytes,
                              nullptr) ||
        bytes < 8) {
        return false;
    }
    ULONG count = 0;
    std::memcpy(&count, buffer + 4, sizeof(count));
    count = count < (bytes - 8) / sizeof(GUID) ? count : (bytes - 8) / sizeof(GUID);
    for (const GUID* type : {&kDacNode, &k3dEffectsNode}) {
        for (ULONG i = 0; i < count; ++i) {
            GUID nodeType;
            std::memcpy(&nodeType, buffer + 8 + i * sizeof(GUID), sizeof(GUID));
            if (IsEqualGUID(nodeType, *type)) {
                *node = i;
                return true;
            }
        }
    }
    return false;
}

HRESULT CCardDirectSound::SetSpeakerConfig(DWORD config) {
    HANDLE filter = win::CreateFileA(m_path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     nullptr, OPEN_EXISTING, 0, nullptr);
    if (filter == INVALID_HANDLE_VALUE) {
        return DSERR_NODRIVER;
    }
    HRESULT hr = DSERR_UNSUPPORTED;
    ULONG node = 0;
    if (FindSpeakerNode(filter, &node)) {
        DWORD bytes = 0;
        KsNodeProperty request{{kAudioSet, kAudioChannelConfig, kSet | kTopologyFlag}, node, 0};
        LONG mask = ChannelMaskOf(config);
        hr = win::DeviceIoControl(filter, kIoctlKsProperty, &request, sizeof(request), &mask, sizeof(mask), &bytes,
                                  nullptr)
                 ? DS_OK
                 : DSERR_GENERIC;
        // A stereo configuration carries its geometry; headphones are their own.
        LONG geometry = DSSPEAKER_CONFIG(config) == DSSPEAKER_HEADPHONE ? kGeometryHeadphone
                                                                        : static_cast<LONG>(DSSPEAKER_GEOMETRY(config));
        if (SUCCEEDED(hr) && (DSSPEAKER_CONFIG(config) == DSSPEAKER_HEADPHONE ||
                              (DSSPEAKER_CONFIG(config) == DSSPEAKER_STEREO && geometry != 0))) {
            request.property.id = kAudioStereoSpeakerGeometry;
            hr = win::DeviceIoControl(filter, kIoctlKsProperty, &request, sizeof(request), &geometry, sizeof(geometry),
                                      &bytes, nullptr)
                     ? DS_OK
                     : DSERR_GENERIC;
        }
    }
    win::CloseHandle(filter);
    if (SUCCEEDED(hr)) {
        m_config = config;
    }
    return hr;
}

}  // namespace

namespace {

// The card's filters of one category as DirectSound devices.
std::vector<DirectSoundCardDevice> CardDevicesOf(const GUID& category) {
    std::vector<DirectSoundCardDevice> devices;
    HDEVINFO set = win::SetupDiGetClassDevsA(&category, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof(data);
    for (DWORD i = 0; win::SetupDiEnumDeviceInterfaces(set, nullptr, &category, i, &data); ++i) {
        BYTE block[1024] = {};
        auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(block);
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
        SP_DEVINFO_DATA device{};
        device.cbSize = sizeof(device);
        if (!win::SetupDiGetDeviceInterfaceDetailA(set, &data, detail, sizeof(block) - 1, nullptr, &device)) {
            continue;
        }
        DirectSoundCardDevice card;
        card.path = detail->DevicePath;
        card.guid = GuidOfPath(card.path);
        std::string description = DriverDescription(TextProperty(set, &device, SPDRP_DRIVER));
        if (description.empty()) {
            description = TextProperty(set, &device, SPDRP_DEVICEDESC);
        }
        // The filter's reference string tells the card's devices apart.
        size_t slash = card.path.find_last_of('\\');
        card.description = description + " (" + card.path.substr(slash + 1) + ")";
        std::string service = TextProperty(set, &device, SPDRP_SERVICE);
        card.module = service.empty() ? std::string() : service + ".sys";
        devices.push_back(std::move(card));
    }
    win::SetupDiDestroyDeviceInfoList(set);
    return devices;
}

// Port class lists every filter of a wave or MIDI port in both categories;
// DirectSound's devices are the wave filters ("..._wave" references).
bool IsWaveFilter(const std::string& path) {
    const size_t slash = path.find_last_of('\\');
    std::string reference = slash == std::string::npos ? std::string() : path.substr(slash + 1);
    for (char& c : reference) {
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    return reference.size() > 5 && reference.compare(reference.size() - 5, 5, "_wave") == 0;
}

// Two interface paths of one filter: the device part before "#{" and the
// reference after "}\\" agree, whatever the category between.
bool SameFilter(const std::string& a, const std::string& b) {
    const size_t aOpen = a.rfind("#{"), bOpen = b.rfind("#{");
    const size_t aClose = a.rfind("}\\"), bClose = b.rfind("}\\");
    if (aOpen == std::string::npos || bOpen == std::string::npos || aClose == std::string::npos ||
        bClose == std::string::npos) {
        return false;
    }
    return lstrcmpiA(a.substr(0, aOpen).c_str(), b.substr(0, bOpen).c_str()) == 0 &&
           lstrcmpiA(a.substr(aClose).c_str(), b.substr(bClose).c_str()) == 0;
}

// DirectSound's private property set: its device enumeration lists the
// card's render and capture filters, then the system's devices; every other
// request is the system's.
class CPrivatePropertySet final : public IKsPropertySet {
public:
    explicit CPrivatePropertySet(IKsPropertySet* system) : m_system(system) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) {
            return E_POINTER;
        }
        if (IsEqualIID(riid, kIidUnknown) || IsEqualIID(riid, kIidKsPropertySet)) {
            *ppv = static_cast<IKsPropertySet*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return InterlockedIncrement(&m_cRef); }
    ULONG STDMETHODCALLTYPE Release() override {
        LONG cRef = InterlockedDecrement(&m_cRef);
        if (cRef == 0) {
            delete this;
        }
        return cRef;
    }
    HRESULT STDMETHODCALLTYPE Get(REFGUID set, ULONG id, LPVOID instance, ULONG instanceLength, LPVOID data,
                                  ULONG dataLength, PULONG returned) override {
        if (!IsEqualGUID(set, kDirectSoundDeviceSet) || id != kEnumerateA) {
            return m_system != nullptr ? m_system->Get(set, id, instance, instanceLength, data, dataLength, returned)
                                       : E_NOTIMPL;
        }
        if (data == nullptr || dataLength < sizeof(DSPROPERTY_DIRECTSOUNDDEVICE_ENUMERATE_A_DATA)) {
            return E_INVALIDARG;
        }
        auto* request = static_cast<PDSPROPERTY_DIRECTSOUNDDEVICE_ENUMERATE_A_DATA>(data);
        if (request->Callback == nullptr) {
            return E_INVALIDARG;
        }
        const struct {
            const GUID* category;
            DIRECTSOUNDDEVICE_DATAFLOW flow;
        } flows[] = {{&kKsRenderCategory, DIRECTSOUNDDEVICE_DATAFLOW_RENDER},
                     {&kCaptureCategory, DIRECTSOUNDDEVICE_DATAFLOW_CAPTURE}};
        // A device's interface is its filter's audio-category path, as the
        // system gives it; the topology filter beside it has one too.
        const std::vector<DirectSoundCardDevice> audio = CardDevicesOf(kAudioCategory);
        for (const auto& flow : flows) {
            ULONG waveId = 0;
            for (DirectSoundCardDevice& card : CardDevicesOf(*flow.category)) {
                if (!IsWaveFilter(card.path)) {
                    continue;
                }
                for (const DirectSoundCardDevice& same : audio) {
                    if (SameFilter(same.path, card.path)) {
                        card.path = same.path;
                        break;
                    }
                }
                DSPROPERTY_DIRECTSOUNDDEVICE_DESCRIPTION_A_DATA row = {};
                row.Type = DIRECTSOUNDDEVICE_TYPE_WDM;
                row.DataFlow = flow.flow;
                row.DeviceId = card.guid;
                row.Description = card.description.data();
                row.Module = card.module.data();
                row.Interface = card.path.data();
                row.WaveDeviceId = waveId++;
                if (!request->Callback(&row, request->Context)) {
                    return S_OK;
                }
            }
        }
        if (returned != nullptr) {
            *returned = 0;
        }
        return m_system != nullptr ? m_system->Get(set, id, instance, instanceLength, data, dataLength, returned)
                                   : S_OK;
    }
    HRESULT STDMETHODCALLTYPE Set(REFGUID set, ULONG id, LPVOID instance, ULONG instanceLength, LPVOID data,
                                  ULONG dataLength) override {
        return m_system != nullptr ? m_system->Set(set, id, instance, instanceLength, data, dataLength) : E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE QuerySupport(REFGUID set, ULONG id, PULONG support) override {
        if (IsEqualGUID(set, kDirectSoundDeviceSet) && id == kEnumerateA && support != nullptr) {
            *support = KSPROPERTY_SUPPORT_GET;
            return S_OK;
        }
        return m_system != nullptr ? m_system->QuerySupport(set, id, support) : E_NOTIMPL;
    }

private:
    ~CPrivatePropertySet() {
        if (m_system != nullptr) {
            m_system->Release();
        }
    }

    IKsPropertySet* m_system;
    LONG m_cRef = 1;
};

class CPrivateFactory final : public IClassFactory {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) {
            return E_POINTER;
        }
        if (IsEqualIID(riid, kIidUnknown) || IsEqualIID(riid, IID_IClassFactory)) {
            *ppv = static_cast<IClassFactory*>(this);
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (ppv == nullptr) {
            return E_POINTER;
        }
        *ppv = nullptr;
        if (outer != nullptr) {
            return CLASS_E_NOAGGREGATION;
        }
        // The system's own set, for its devices and every other request.
        IKsPropertySet* system = nullptr;
        auto getClassObject = SystemEntry<LPFNGETCLASSOBJECT>("DllGetClassObject");
        IClassFactory* factory = nullptr;
        if (getClassObject != nullptr &&
            SUCCEEDED(getClassObject(kDirectSoundPrivate, IID_IClassFactory, reinterpret_cast<void**>(&factory)))) {
            factory->CreateInstance(nullptr, kIidKsPropertySet, reinterpret_cast<void**>(&system));
            factory->Release();
        }
        auto* set = new CPrivatePropertySet(system);
        const HRESULT hr = set->QueryInterface(riid, ppv);
        set->Release();
        return hr;
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }
};

CPrivateFactory g_privateFactory;

}  // namespace

// The card's render devices: its wave filters among the render-category
// interfaces (port class lists its MIDI filters there too), in the order the
// system lists interfaces, by registry key without regard to case.
std::vector<DirectSoundCardDevice> DirectSoundCardDevices() {
    std::vector<DirectSoundCardDevice> devices = CardDevicesOf(kRenderCategory);
    // A port-class driver registers its render wave filters in KSCATEGORY_RENDER only.
    for (DirectSoundCardDevice& card : CardDevicesOf(kKsRenderCategory)) {
        const bool listed = std::any_of(devices.begin(), devices.end(),
                                        [&](const DirectSoundCardDevice& d) { return SameFilter(d.path, card.path); });
        if (IsWaveFilter(card.path) && !listed) {
            devices.push_back(std::move(card));
        }
    }
    std::stable_sort(devices.begin(), devices.end(),
                     [](const DirectSoundCardDevice& a, const DirectSoundCardDevice& b) {
                         return lstrcmpiA(a.path.c_str(), b.path.c_str()) < 0;
                     });
    return devices;
}

HRESULT WINAPI DirectSoundGetClassObject(REFCLSID clsid, REFIID riid, LPVOID* object) {
    if (object == nullptr) {
        return E_POINTER;
    }
    if (IsEqualCLSID(clsid, kDirectSoundPrivate)) {
        return g_privateFactory.QueryInterface(riid, object);
    }
    auto getClassObject = SystemEntry<LPFNGETCLASSOBJECT>("DllGetClassObject");
    if (getClassObject == nullptr) {
        *object = nullptr;
        return CLASS_E_CLASSNOTAVAILABLE;
    }
    return getClassObject(clsid, riid, object);
}

HMODULE LoadDirectSoundLibrary() {
    return LoadLibraryA("dsound.dll");
}

FARPROC GetDirectSoundProcAddress(HMODULE module, LPCSTR name) {
    if (module == nullptr || name == nullptr) {
        return nullptr;
    }
    if (reinterpret_cast<ULONG_PTR>(name) > 0xFFFF) {
        if (lstrcmpA(name, "DirectSoundCreate") == 0) {
            return reinterpret_cast<FARPROC>(reinterpret_cast<void*>(&DirectSoundCreate));
        }
        if (lstrcmpA(name, "DirectSoundEnumerateA") == 0) {
            return reinterpret_cast<FARPROC>(reinterpret_cast<void*>(&DirectSoundEnumerateA));
        }
        if (lstrcmpA(name, "DllGetClassObject") == 0) {
            return reinterpret_cast<FARPROC>(reinterpret_cast<void*>(&DirectSoundGetClassObject));
        }
    }
    return GetProcAddress(module, name);
}

BOOL FreeDirectSoundLibrary(HMODULE module) {
    return FreeLibrary(module);
}

HRESULT WINAPI DirectSoundEnumerateA(LPDSENUMCALLBACKA callback, LPVOID context) {
    if (callback == nullptr) {
        return DSERR_INVALIDPARAM;
    }
    for (DirectSoundCardDevice& card : DirectSoundCardDevices()) {
        if (!callback(&card.guid, card.description.c_str(), card.module.c_str(), context)) {
            return DS_OK;
        }
    }
    auto enumerate = SystemEntry<HRESULT(WINAPI*)(LPDSENUMCALLBACKA, LPVOID)>("DirectSoundEnumerateA");
    return enumerate != nullptr ? enumerate(callback, context) : DS_OK;
}

HRESULT WINAPI DirectSoundCreate(LPCGUID device, LPDIRECTSOUND* directSound, LPUNKNOWN outer) {
    if (directSound == nullptr) {
        return DSERR_INVALIDPARAM;
    }
    *directSound = nullptr;
    if (device != nullptr) {
        for (const DirectSoundCardDevice& card : DirectSoundCardDevices()) {
            if (IsEqualGUID(card.guid, *device)) {
                if (outer != nullptr) {
                    return DSERR_NOAGGREGATION;
                }
                *directSound = new CCardDirectSound(card.path);
                return DS_OK;
            }
        }
    }
    auto create = SystemEntry<HRESULT(WINAPI*)(LPCGUID, LPDIRECTSOUND*, LPUNKNOWN)>("DirectSoundCreate");
    return create != nullptr ? create(device, directSound, outer) : DSERR_NODRIVER;
}

}  // namespace win
