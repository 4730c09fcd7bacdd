// Chip, controller, DirectX and file-version identification.
#include "identification/identification.h"

#include "device/categories.h"
#include "device/devicetree.h"
#include "transport/kswrappers.h"

#include <win/cfgmgr.h>
#include <win/devio.h>
#include <win/dsound.h>

#include <ddraw.h>
#include <dsound.h>
#include <dxdiag.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

namespace {

constexpr USHORT kMakerPciVendor = 0x1B00;
constexpr ULONG KSPROPERTY_LXAUDIO_SPDIF_OUT = 2;
constexpr BYTE kUnsupportedCodeBit = 0x10;

// {A65B8071-3BFE-4213-9A5B-491DA4461CA7}
constexpr CLSID kClsidDxDiagProvider = {0xA65B8071, 0x3BFE, 0x4213, {0x9A, 0x5B, 0x49, 0x1D, 0xA4, 0x46, 0x1C, 0xA7}};
// {9C6B4CB0-23F8-49CC-A3ED-45A55000A6D2}
constexpr IID kIidDxDiagProvider = {0x9C6B4CB0, 0x23F8, 0x49CC, {0xA3, 0xED, 0x45, 0xA5, 0x50, 0x00, 0xA6, 0xD2}};
constexpr DWORD kDxDiagHeaderVersion = 111;
// {B3A6F3E0-2B43-11CF-A2DE-00AA00B93356}
constexpr IID kIidDirectDraw2 = {0xB3A6F3E0, 0x2B43, 0x11CF, {0xA2, 0xDE, 0x00, 0xAA, 0x00, 0xB9, 0x33, 0x56}};
// {DA044E00-69B2-11D0-A1D5-00AA00B8DFBB}
constexpr IID kIidDirectDrawSurface3 = {0xDA044E00, 0x69B2, 0x11D0, {0xA1, 0xD5, 0x00, 0xAA, 0x00, 0xB8, 0xDF, 0xBB}};
// {0B2B8630-AD35-11D0-8EA6-00609797EA5B}
constexpr IID kIidDirectDrawSurface4 = {0x0B2B8630, 0xAD35, 0x11D0, {0x8E, 0xA6, 0x00, 0x60, 0x97, 0x97, 0xEA, 0x5B}};
// {15E65EC0-3B9C-11D2-B92F-00609797EA5B}
constexpr IID kIidDirectDraw7 = {0x15E65EC0, 0x3B9C, 0x11D2, {0xB9, 0x2F, 0x00, 0x60, 0x97, 0x97, 0xEA, 0x5B}};
constexpr DWORD kDirectX9bFileVersionLow = 900;
constexpr size_t kMixerNameBytes = 256;

BOOL IsUsbSet(REFGUID set) {
    return LxIsCategoryOfKind(set, LxCategoryKind::Usb);
}

BOOL IsZephonSet0(REFGUID set) {
    return IsEqualGUID(set, LXCATEGORY_Zephon0);
}

// Property 2: neither unsupported-output mask marks a code as missing.
BOOL ReadPlusFlag(REFGUID set, const LxDevicePathRecord* record) {
    BYTE spdif[12] = {};
    if (!KsPropertyGet(set, record, KSPROPERTY_LXAUDIO_SPDIF_OUT, spdif, sizeof(spdif))) {
        return FALSE;
    }
    return (spdif[1] & kUnsupportedCodeBit) == 0 && (spdif[2] & kUnsupportedCodeBit) == 0;
}

// The system folder's file and its fixed version (0 when it has none).
BOOL ReadFileVersion(const char* name, ULONGLONG* version) {
    char path[MAX_PATH];
    UINT cch = GetSystemDirectoryA(path, sizeof(path));
    if (cch == 0 || cch + 1 + std::strlen(name) >= sizeof(path)) {
        return FALSE;
    }
    std::snprintf(path + cch, sizeof(path) - cch, "\\%s", name);
    if (GetFileAttributesA(path) == INVALID_FILE_ATTRIBUTES) {
        return FALSE;
    }
    *version = 0;
    DWORD handle = 0;
    DWORD bytes = GetFileVersionInfoSizeA(path, &handle);
    if (bytes == 0) {
        return TRUE;
    }
    std::vector<BYTE> info(bytes);
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT fixedBytes = 0;
    if (GetFileVersionInfoA(path, 0, bytes, info.data()) &&
        VerQueryValueA(info.data(), "\\", reinterpret_cast<void**>(&fixed), &fixedBytes) &&
        fixedBytes >= sizeof(VS_FIXEDFILEINFO)) {
        *version = (ULONGLONG{fixed->dwFileVersionMS} << 32) | fixed->dwFileVersionLS;
    }
    return TRUE;
}

constexpr ULONGLONG Ver(ULONGLONG a, ULONGLONG b, ULONGLONG c, ULONGLONG d) {
    return (a << 48) | (b << 32) | (c << 16) | d;
}

constexpr DWORD Packed(DWORD major, DWORD minor, DWORD letter = 0) {
    return (major * 256 + minor) * 256 + letter;
}

// One row: the file, the version it must reach (a second for files that
// carry major version 5; 0 when the file's presence is enough) and the
// DirectX version it proves.
struct DxFileRow {
    const char* file;
    ULONGLONG minimum;
    ULONGLONG minimumMajor5;
    DWORD packed;
};

constexpr DxFileRow kDxFiles[] = {
    {"ddraw.dll", Ver(4, 2, 0, 95), 0, Packed(1, 0)},
    {"ddraw.dll", Ver(4, 3, 0, 1096), 0, Packed(2, 0)},
    {"ddraw.dll", Ver(4, 4, 0, 68), 0, Packed(3, 0)},
    {"d3drg8x.dll", Ver(4, 4, 0, 70), 0, Packed(3, 0, 1)},
    {"ddraw.dll", Ver(4, 5, 0, 155), 0, Packed(5, 0)},
    {"ddraw.dll", Ver(4, 6, 0, 318), 0, Packed(6, 0)},
    {"ddraw.dll", Ver(4, 6, 0, 436), 0, Packed(6, 1)},
    {"dplayx.dll", Ver(4, 6, 3, 518), 0, Packed(6, 1, 1)},
    {"ddraw.dll", Ver(4, 7, 0, 700), 0, Packed(7, 0)},
    {"dinput.dll", Ver(4, 7, 0, 716), 0, Packed(7, 0, 1)},
    {"ddraw.dll", Ver(4, 8, 0, 400), Ver(5, 1, 2258, 400), Packed(8, 0)},
    {"d3d8.dll", Ver(4, 8, 1, 881), Ver(5, 1, 2600, 881), Packed(8, 1)},
    {"d3d8.dll", Ver(4, 8, 1, 901), Ver(5, 1, 2600, 901), Packed(8, 1, 1)},
    {"mpg2splt.ax", Ver(6, 3, 1, 885), 0, Packed(8, 1, 2)},
    {"dpnet.dll", Ver(4, 9, 0, 134), Ver(5, 2, 3677, 134), Packed(8, 2)},
    {"d3d9.dll", 0, 0, Packed(9, 0)},
};

BOOL RowMatches(const DxFileRow& row) {
    ULONGLONG version = 0;
    if (!ReadFileVersion(row.file, &version)) {
        return FALSE;
    }
    if (row.minimum == 0) {
        return TRUE;
    }
    if (row.minimumMajor5 != 0 && (version >> 48) == 5) {
        return version >= row.minimumMajor5;
    }
    return (version >> 48) == (row.minimum >> 48) && version >= row.minimum;
}

void FormatPacked(DWORD packed, char* buffer, size_t size) {
    DWORD major = packed >> 16;
    DWORD minor = (packed >> 8) & 0xFF;
    DWORD letter = packed & 0xFF;
    if (letter != 0) {
        std::snprintf(buffer, size, "DirectX %lu.%lu%c", major, minor, static_cast<char>('a' + letter - 1));
    } else {
        std::snprintf(buffer, size, "DirectX %lu.%lu", major, minor);
    }
}

// An export of a library bound at run time, as its own function type.
template <typename Function>
Function Export(HMODULE library, const char* name) {
    FARPROC address = library != nullptr ? GetProcAddress(library, name) : nullptr;
    Function function = nullptr;
    static_assert(sizeof(function) == sizeof(address));
    std::memcpy(&function, &address, sizeof(function));
    return function;
}

template <typename Interface>
void ReleaseInterface(Interface** object) {
    if (*object != nullptr) {
        (*object)->Release();
        *object = nullptr;
    }
}

// The system's DirectX components, kept from one step to the next and
// released, with every library loaded for them, at the end.
class CSystemDxComponents : public CDxComponents {
public:
    ~CSystemDxComponents() override {
        ReleaseInterface(&m_pSurface);
        ReleaseInterface(&m_pDirectDraw);
        for (HMODULE module : m_modules) {
            FreeLibrary(module);
        }
    }

    BOOL CreateDirectDraw() override {
        using Create = HRESULT(WINAPI*)(GUID*, LPDIRECTDRAW*, IUnknown*);
        auto create = Export<Create>(Load("DDRAW.DLL"), "DirectDrawCreate");
        return create != nullptr && SUCCEEDED(create(nullptr, &m_pDirectDraw, nullptr));
    }
    BOOL QueryDirectDraw2() override { return Answers(m_pDirectDraw, kIidDirectDraw2); }
    BOOL FindDirectInput() override { return Export<FARPROC>(Load("DINPUT.DLL"), "DirectInputCreateA") != nullptr; }
    BOOL CreatePrimarySurface() override {
        if (FAILED(m_pDirectDraw->SetCooperativeLevel(nullptr, DDSCL_NORMAL))) {
            return FALSE;
        }
        DDSURFACEDESC desc = {};
        desc.dwSize = sizeof(desc);
        desc.dwFlags = DDSD_CAPS;
        desc.ddsCaps.dwCaps = DDSCAPS_PRIMARYSURFACE;
        return SUCCEEDED(m_pDirectDraw->CreateSurface(&desc, &m_pSurface, nullptr));
    }
    BOOL QuerySurface3() override { return Answers(m_pSurface, kIidDirectDrawSurface3); }
    BOOL QuerySurface4() override { return Answers(m_pSurface, kIidDirectDrawSurface4); }
    BOOL CreateDirectDraw7() override {
        using CreateEx = HRESULT(WINAPI*)(GUID*, void**, REFIID, IUnknown*);
        auto create = Export<CreateEx>(Load("DDRAW.DLL"), "DirectDrawCreateEx");
        IUnknown* object = nullptr;
        if (create == nullptr || FAILED(create(nullptr, reinterpret_cast<void**>(&object), kIidDirectDraw7, nullptr))) {
            return FALSE;
        }
        object->Release();
        return TRUE;
    }
    BOOL LoadModule(const char* name) override { return Load(name) != nullptr; }
    DWORD FileVersionLow(const char* name) override {
        ULONGLONG version = 0;
        return ReadFileVersion(name, &version) ? static_cast<DWORD>(version) : 0;
    }

private:
    HMODULE Load(const char* name) {
        HMODULE module = LoadLibraryA(name);
        if (module != nullptr) {
            m_modules.push_back(module);
        }
        return module;
    }
    template <typename Interface>
    static BOOL Answers(Interface* object, REFIID iid) {
        IUnknown* other = nullptr;
        if (object == nullptr || FAILED(object->QueryInterface(iid, reinterpret_cast<void**>(&other)))) {
            return FALSE;
        }
        other->Release();
        return TRUE;
    }

    std::vector<HMODULE> m_modules;
    IDirectDraw* m_pDirectDraw = nullptr;
    IDirectDrawSurface* m_pSurface = nullptr;
};

// Reads one property of DxDiag's system-information container.
class CDxDiagSystemInfo {
public:
    CDxDiagSystemInfo() {
        m_bComInitialised = SUCCEEDED(CoInitialize(nullptr));
        IDxDiagProvider* provider = nullptr;
        if (FAILED(CoCreateInstance(kClsidDxDiagProvider, nullptr, CLSCTX_INPROC_SERVER, kIidDxDiagProvider,
                                    reinterpret_cast<void**>(&provider)))) {
            return;
        }
        DXDIAG_INIT_PARAMS params{};
        params.dwSize = sizeof(params);
        params.dwDxDiagHeaderVersion = kDxDiagHeaderVersion;
        params.bAllowWHQLChecks = FALSE;
        IDxDiagContainer* root = nullptr;
        if (SUCCEEDED(provider->Initialize(&params)) && SUCCEEDED(provider->GetRootContainer(&root))) {
            root->GetChildContainer(L"DxDiag_SystemInfo", &m_pInfo);
            root->Release();
        }
        provider->Release();
    }
    ~CDxDiagSystemInfo() {
        if (m_pInfo != nullptr) {
            m_pInfo->Release();
        }
        if (m_bComInitialised) {
            CoUninitialize();
        }
    }
    CDxDiagSystemInfo(const CDxDiagSystemInfo&) = delete;
    CDxDiagSystemInfo& operator=(const CDxDiagSystemInfo&) = delete;

    BOOL Get(const wchar_t* name, VARTYPE type, VARIANT* value) {
        VariantInit(value);
        return m_pInfo != nullptr && SUCCEEDED(m_pInfo->GetProp(name, value)) && value->vt == type;
    }

private:
    BOOL m_bComInitialised = FALSE;
    IDxDiagContainer* m_pInfo = nullptr;
};

}  // namespace

void CopyTextBounded(char* buffer, size_t size, const char* text) {
    if (buffer == nullptr || size == 0) {
        return;
    }
    std::snprintf(buffer, size, "%s", text);
}

void FormatChipName(REFGUID set, USHORT vendorId, USHORT deviceId, ULONG model, BOOL plus, char* buffer, size_t size) {
    if (IsZephonSet0(set)) {
        std::snprintf(buffer, size, "LXI 6182");
        return;
    }
    if (IsUsbSet(set)) {
        int n = static_cast<int>(model & 0xFFFF);
        char high = static_cast<char>(model >> 24);
        char mid = static_cast<char>((model >> 16) & 0xFF);
        if (mid != 0) {
            std::snprintf(buffer, size, "LX%d%c%c", n, high, mid);
        } else if (high != 0) {
            std::snprintf(buffer, size, "LX%d%c", n, high);
        } else {
            std::snprintf(buffer, size, "LX%d", n);
        }
        return;
    }
    const char* suffix = plus ? "+" : "";
    switch (model) {
    case 55481:
        std::snprintf(buffer, size, "LXI5548A");
        return;
    case 5527:
        std::snprintf(buffer, size, "LXI%d ", 5527);
        return;
    case 5528:
        std::snprintf(buffer, size, "LXI%dA%s", 5528, suffix);
        return;
    case 5529:
        std::snprintf(buffer, size, "LXI5527S%s", suffix);
        return;
    case 55501:
        std::snprintf(buffer, size, "LXI5550A%s", suffix);
        return;
    case 55502:
        std::snprintf(buffer, size, "LXI5528A%s", suffix);
        return;
    default:
        break;
    }
    if (vendorId == kMakerPciVendor && deviceId == 1) {
        std::snprintf(buffer, size, "N/A");
    } else if (vendorId == kMakerPciVendor && model < 60) {
        std::snprintf(buffer, size, "LXI%d%s", 6177, suffix);
    } else if (model == 0) {
        std::snprintf(buffer, size, "N/A");
    } else if (model == 7319 || model == 7316 || model == 6185) {
        std::snprintf(buffer, size, "LXI%lu", model);
    } else {
        std::snprintf(buffer, size, "LXI%lu%s", model, suffix);
    }
}

void FormatControllerName(USHORT vendorId, USHORT deviceId, char* buffer, size_t size) {
    struct Row {
        USHORT vendor;
        int device;  // -1: any device of the vendor
        const char* name;
    };
    static constexpr Row kRows[] = {
        {0x1022, 0x746D, "AMD 8111"},
        {0x1022, -1, "AMD Audio Controller"},
        {0x1039, -1, "SIS %4x Series Audio Controller"},
        {0x10B9, 0x5451, "ALi 1535D+ Audio Controller"},
        {0x10B9, 0x5455, "ALi 1563 Audio Controller"},
        {0x10B9, -1, "ALi Audio Controller"},
        {0x10DE, 0x006A, "nVidia MCP2/MCPT Audio Controller"},
        {0x10DE, 0x008A, "nVidia MCP-S Audio Controller"},
        {0x10DE, 0x00DA, "nVidia CK8 Audio Controller"},
        {0x10DE, 0x01B1, "nVidia MCP/MCPD Audio Controller"},
        {0x10DE, -1, "nVidia Audio Controller"},
        {0x1106, -1, "VIA %4x Series Audio Controller"},
        {0x1B00, -1, "Quorvel Audio Controller"},
        {0x8086, 0x2445, "INTEL 82801BA"},
        {0x8086, 0x24C5, "INTEL 82801DB"},
        {0x8086, 0x24D5, "INTEL 82801EB"},
        {0x8086, 0x266E, "INTEL 82801FRW"},
        {0x8086, -1, "INTEL Audio Controller"},
    };
    for (const Row& row : kRows) {
        if (row.vendor == vendorId && (row.device < 0 || row.device == deviceId)) {
            // Only the SIS and VIA rows carry a format: the device id.
            std::snprintf(buffer, size, row.name, deviceId);
            return;
        }
    }
    std::snprintf(buffer, size, "N/A");
}

BOOL GetChipNameText(REFGUID set, const LxDevicePathRecord* record, char* buffer, size_t size) {
    USHORT vendorId = 0;
    USHORT deviceId = 0;
    ULONG model = 0;
    if (buffer == nullptr || !KsGetDeviceInfo(set, record, &vendorId, &deviceId, &model)) {
        return FALSE;
    }
    BOOL plus = IsZephonSet0(set) ? FALSE : ReadPlusFlag(set, record);
    FormatChipName(set, vendorId, deviceId, model, plus, buffer, size);
    return TRUE;
}

BOOL GetControllerNameText(REFGUID set, const LxDevicePathRecord* record, char* buffer, size_t size) {
    USHORT vendorId = 0;
    USHORT deviceId = 0;
    ULONG model = 0;
    if (buffer == nullptr || !KsGetDeviceInfo(set, record, &vendorId, &deviceId, &model)) {
        return FALSE;
    }
    if (IsZephonSet0(set)) {
        CopyTextBounded(buffer, size, "Zephon RTL8722");
    } else if (IsUsbSet(set)) {
        // Without a host controller the buffer stays as it was.
        GetUsbHostControllerName(buffer, size);
    } else {
        FormatControllerName(vendorId, deviceId, buffer, size);
    }
    return TRUE;
}

BOOL GetMixerNameOfDevice(const char* idFragment, char* buffer, size_t size) {
    if (idFragment == nullptr) {
        return FALSE;
    }
    for (const LxPresentDevice& device : LxListPresentDevices()) {
        if (device.instanceId.find(idFragment) == std::string::npos) {
            continue;
        }
        std::string key = device.driverKey;
        CharUpperBuffA(key.data(), static_cast<DWORD>(key.size()));
        return LxReadClassValue(key, "\\Drivers\\Mixer\\wdmaud.drv", "Description", buffer,
                                size < kMixerNameBytes ? size : kMixerNameBytes);
    }
    return FALSE;
}

namespace {

// IOCTL_GET_HCD_DRIVERKEY_NAME answers {ULONG ActualLength; WCHAR name[]}.
constexpr DWORD kIoctlGetHcdDriverKeyName = 0x220424;
constexpr ULONG kMaxHcdAnswerBytes = 4096;
constexpr int kHostControllers = 10;

// The driver key name a host controller reports, in ANSI; empty when none.
std::string HostControllerDriverKey(HANDLE controller) {
    BYTE first[8] = {};
    DWORD returned = 0;
    if (!win::DeviceIoControl(controller, kIoctlGetHcdDriverKeyName, first, sizeof(first), first, sizeof(first),
                              &returned, nullptr)) {
        return std::string();
    }
    ULONG actual = 0;
    std::memcpy(&actual, first, sizeof(actual));
    if (actual <= sizeof(ULONG) || actual > kMaxHcdAnswerBytes) {
        return std::string();
    }
    std::vector<BYTE> answer(actual + sizeof(WCHAR), 0);  // room for a terminator of ours
    if (!win::DeviceIoControl(controller, kIoctlGetHcdDriverKeyName, answer.data(), actual, answer.data(), actual,
                              &returned, nullptr)) {
        return std::string();
    }
    std::wstring name(reinterpret_cast<const wchar_t*>(answer.data() + sizeof(ULONG)),
                      (actual - sizeof(ULONG)) / sizeof(WCHAR));
    name.resize(wcsnlen(name.c_str(), name.size()));
    char ansi[512] = {};
    if (name.empty() || WideCharToMultiByte(CP_ACP, 0, name.c_str(), static_cast<int>(name.size()), ansi,
                                            sizeof(ansi) - 1, nullptr, nullptr) == 0) {
        return std::string();
    }
    return ansi;
}

std::string NodeText(DEVINST node, ULONG property) {
    char text[512] = {};
    ULONG length = sizeof(text) - 1;
    if (win::CM_Get_DevNode_Registry_PropertyA(node, property, nullptr, text, &length, 0) != CR_SUCCESS) {
        return std::string();
    }
    return text;
}

// The description of the node whose driver key is `driverKey`, walking the
// tree depth first from the root; empty when no node has it.
std::string DescriptionOfDriverKey(const std::string& driverKey) {
    DEVINST node = 0;
    if (win::CM_Locate_DevNodeA(&node, nullptr, CM_LOCATE_DEVNODE_NORMAL) != CR_SUCCESS) {
        return std::string();
    }
    DEVINST next = 0;
    for (;;) {
        if (win::CM_Get_Child(&next, node, 0) == CR_SUCCESS) {
            node = next;
        } else {
            for (;;) {
                if (win::CM_Get_Sibling(&next, node, 0) == CR_SUCCESS) {
                    node = next;
                    break;
                }
                if (win::CM_Get_Parent(&next, node, 0) != CR_SUCCESS) {
                    return std::string();
                }
                node = next;
            }
        }
        if (lstrcmpiA(NodeText(node, CM_DRP_DRIVER).c_str(), driverKey.c_str()) == 0) {
            return NodeText(node, CM_DRP_DEVICEDESC);
        }
    }
}

}  // namespace

BOOL GetUsbHostControllerName(char* buffer, size_t length) {
    if (buffer == nullptr) {
        return FALSE;
    }
    for (int n = 0; n < kHostControllers; ++n) {
        char name[16];
        std::snprintf(name, sizeof(name), "\\\\.\\HCD%d", n);
        HANDLE controller = win::CreateFileA(name, GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
        if (controller == INVALID_HANDLE_VALUE) {
            continue;
        }
        std::string driverKey = HostControllerDriverKey(controller);
        win::CloseHandle(controller);
        if (driverKey.empty()) {
            continue;
        }
        std::string description = DescriptionOfDriverKey(driverKey);
        if (!description.empty() && description.size() < length) {
            std::memcpy(buffer, description.c_str(), description.size() + 1);
            return TRUE;
        }
    }
    return FALSE;
}

DWORD GetDirectXVersionFromFiles() {
    DWORD packed = 0;
    for (const DxFileRow& row : kDxFiles) {
        if (RowMatches(row)) {
            packed = row.packed;
        }
    }
    return packed;
}

void GetDirectXVersionText(char* buffer, size_t size) {
    CDxDiagSystemInfo info;
    VARIANT value;
    if (info.Get(L"szDirectXVersionLongEnglish", VT_BSTR, &value)) {
        char text[256] = {};
        WideCharToMultiByte(CP_ACP, 0, value.bstrVal, -1, text, sizeof(text) - 1, nullptr, nullptr);
        VariantClear(&value);
        CopyTextBounded(buffer, size, text);
        return;
    }
    VariantClear(&value);
    DWORD packed = 0;
    VARIANT major;
    VARIANT minor;
    VARIANT letter;
    if (info.Get(L"dwDirectXVersionMajor", VT_UI4, &major) && info.Get(L"dwDirectXVersionMinor", VT_UI4, &minor) &&
        info.Get(L"szDirectXVersionLetter", VT_BSTR, &letter)) {
        DWORD l = letter.bstrVal[0] >= L'a' && letter.bstrVal[0] <= L'z' ? letter.bstrVal[0] - L'a' + 1 : 0;
        packed = Packed(major.ulVal, minor.ulVal, l);
        VariantClear(&letter);
    } else {
        VariantClear(&letter);
        packed = GetDirectXVersionFromFiles();
    }
    if (packed != 0 && packed != 0xFFFFFFFF) {
        FormatPacked(packed, buffer, size);
        return;
    }
    FormatDirectXProbeCode(ProbeSystemDirectXComponents(), buffer, size);
}

DWORD ProbeDirectXComponents(CDxComponents& c) {
    // Each step with the code it gives when it fails.
    const struct {
        std::function<BOOL()> passes;
        DWORD failed;
    } kSteps[] = {
        {[&] { return c.CreateDirectDraw(); }, 0},
        {[&] { return c.QueryDirectDraw2(); }, 0x100},
        {[&] { return c.FindDirectInput(); }, 0x200},
        {[&] { return c.CreatePrimarySurface(); }, 0},
        {[&] { return c.QuerySurface3(); }, 0x300},
        {[&] { return c.QuerySurface4(); }, 0x500},
        {[&] { return c.CreateDirectDraw7(); }, 0x600},
        {[&] { return c.LoadModule("D3D8.DLL"); }, 0x700},
        {[&] { return c.LoadModule("dpnhpast.dll"); }, 0x800},
        {[&] { return c.LoadModule("D3D9.DLL"); }, 0x801},
    };
    for (const auto& step : kSteps) {
        if (!step.passes()) {
            return step.failed;
        }
    }
    return c.FileVersionLow("d3d9.dll") > kDirectX9bFileVersionLow ? 0x902 : 0x900;
}

DWORD ProbeSystemDirectXComponents() {
    CSystemDxComponents components;
    return ProbeDirectXComponents(components);
}

void FormatDirectXProbeCode(DWORD code, char* buffer, size_t size) {
    if (code == 0) {
        CopyTextBounded(buffer, size, "N/A");
    } else if (code == 0x902) {
        CopyTextBounded(buffer, size, "DirectX 9.0b");
    } else {
        std::snprintf(buffer, size, "DirectX %lu.%lu", (code >> 8) & 0xF, code & 0xFF);
    }
}

BOOL GetFileVersionText(const char* path, char* buffer, size_t size, BOOL stringMode) {
    if (path == nullptr || path[0] == '\0') {
        return FALSE;
    }
    DWORD attributes = GetFileAttributesA(path);
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return FALSE;
    }
    DWORD handle = 0;
    DWORD bytes = GetFileVersionInfoSizeA(path, &handle);
    if (bytes == 0) {
        return TRUE;
    }
    std::vector<BYTE> info(bytes);
    if (!GetFileVersionInfoA(path, 0, bytes, info.data())) {
        return TRUE;
    }
    if (stringMode) {
        struct Translation {
            WORD language;
            WORD codePage;
        };
        Translation* translations = nullptr;
        UINT translationBytes = 0;
        if (VerQueryValueA(info.data(), "\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translations),
                           &translationBytes)) {
            for (UINT i = 0; i < translationBytes / sizeof(Translation); ++i) {
                char query[64];
                std::snprintf(query, sizeof(query), "\\StringFileInfo\\%04x%04x\\FileVersion", translations[i].language,
                              translations[i].codePage);
                char* text = nullptr;
                UINT cch = 0;
                if (VerQueryValueA(info.data(), query, reinterpret_cast<void**>(&text), &cch) && text != nullptr) {
                    CopyTextBounded(buffer, size, text);
                    return TRUE;
                }
            }
        }
        return TRUE;
    }
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT fixedBytes = 0;
    if (VerQueryValueA(info.data(), "\\", reinterpret_cast<void**>(&fixed), &fixedBytes) &&
        fixedBytes >= sizeof(VS_FIXEDFILEINFO)) {
        std::snprintf(buffer, size, "%d.%d.%d.%d", HIWORD(fixed->dwFileVersionMS), LOWORD(fixed->dwFileVersionMS),
                      HIWORD(fixed->dwFileVersionLS), LOWORD(fixed->dwFileVersionLS));
    }
    return TRUE;
}

namespace {

using DirectSoundCreateFn = HRESULT(WINAPI*)(LPCGUID, LPDIRECTSOUND*, LPUNKNOWN);
using DirectSoundEnumerateAFn = HRESULT(WINAPI*)(LPDSENUMCALLBACKA, LPVOID);

std::mutex g_dsLock;
HMODULE g_hDsound = nullptr;
IDirectSound* g_pDirectSound = nullptr;
GUID g_dsDevice{};
BOOL g_bDsDeviceFound = FALSE;

struct DsSearch {
    const char* module;
    GUID found;
    BOOL bFound;
};

BOOL CALLBACK FindDsDevice(LPGUID guid, LPCSTR, LPCSTR module, LPVOID context) {
    auto* search = static_cast<DsSearch*>(context);
    if (guid != nullptr && module != nullptr && lstrcmpiA(module, search->module) == 0) {
        search->found = *guid;
        search->bFound = TRUE;
        return FALSE;
    }
    return TRUE;
}

}  // namespace

BOOL OpenDirectSound(HWND hwnd, const char* driverModule) {
    std::lock_guard<std::mutex> guard(g_dsLock);
    if (g_pDirectSound != nullptr) {
        return TRUE;
    }
    if (g_hDsound == nullptr) {
        g_hDsound = win::LoadDirectSoundLibrary();
    }
    auto create = reinterpret_cast<DirectSoundCreateFn>(
        g_hDsound != nullptr ? reinterpret_cast<void*>(win::GetDirectSoundProcAddress(g_hDsound, "DirectSoundCreate"))
                             : nullptr);
    if (create == nullptr) {
        return FALSE;
    }
    if (driverModule != nullptr && !g_bDsDeviceFound) {
        auto enumerate = reinterpret_cast<DirectSoundEnumerateAFn>(
            reinterpret_cast<void*>(win::GetDirectSoundProcAddress(g_hDsound, "DirectSoundEnumerateA")));
        DsSearch search{driverModule, {}, FALSE};
        if (enumerate != nullptr) {
            enumerate(FindDsDevice, &search);
        }
        if (search.bFound) {
            g_dsDevice = search.found;
            g_bDsDeviceFound = TRUE;
        }
    }
    if (FAILED(create(g_bDsDeviceFound ? &g_dsDevice : nullptr, &g_pDirectSound, nullptr))) {
        g_pDirectSound = nullptr;
        return FALSE;
    }
    g_pDirectSound->SetCooperativeLevel(hwnd != nullptr ? hwnd : GetDesktopWindow(), DSSCL_PRIORITY);
    return TRUE;
}

void SetDirectSoundSpeakerConfig(ULONG config) {
    std::lock_guard<std::mutex> guard(g_dsLock);
    if (g_pDirectSound != nullptr) {
        g_pDirectSound->SetSpeakerConfig((config & 0xFF) == DSSPEAKER_STEREO ? 0x140004 : config);
    }
}

void CloseDirectSound() {
    std::lock_guard<std::mutex> guard(g_dsLock);
    if (g_pDirectSound != nullptr) {
        g_pDirectSound->Release();
        g_pDirectSound = nullptr;
    }
    if (g_hDsound != nullptr) {
        win::FreeDirectSoundLibrary(g_hDsound);
        g_hDsound = nullptr;
    }
}

void SetSystemSpeakerConfig(ULONG config) {
    if (OpenDirectSound(nullptr, "TiveoX.sys")) {
        SetDirectSoundSpeakerConfig(config);
    }
    CloseDirectSound();
}

int GetOSVersionClass() {
    OSVERSIONINFOA info{};
    info.dwOSVersionInfoSize = sizeof(info);
    if (!GetVersionExA(&info)) {
        return 20;
    }
    if (info.dwPlatformId == VER_PLATFORM_WIN32_WINDOWS) {
        if (info.dwMajorVersion == 4 && info.dwMinorVersion == 0) {
            return 0;
        }
        if (info.dwMajorVersion == 4 && info.dwMinorVersion == 10) {
            return info.szCSDVersion[0] != '\0' && info.szCSDVersion[1] == 'A' ? 2 : 1;
        }
        if (info.dwMajorVersion == 4 && info.dwMinorVersion == 90) {
            return 3;
        }
        return 20;
    }
    if (info.dwPlatformId != VER_PLATFORM_WIN32_NT) {
        return 20;
    }
    if (info.dwMajorVersion <= 4) {
        return 4;
    }
    if (info.dwMajorVersion == 5) {
        return info.dwMinorVersion == 0 ? 5 : 6;
    }
    if (info.dwMajorVersion == 6 && info.dwMinorVersion == 0) {
        return 7;
    }
    return 20;
}
