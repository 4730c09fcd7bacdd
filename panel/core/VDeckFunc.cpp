// Run-time binding of the Vista endpoint library and the endpoint records
// built on it.
#include "VDeckFunc.h"

#include "KestroAudioCenter.h"
#include "LxLog.h"

#include <cstring>

namespace {

HMODULE g_hModule = nullptr;
bool g_bLoadedOnce = false;
VDECKHANDLE g_hRenderDevice = nullptr;
CVistaKaraoakeFunc* g_pKaraoke = nullptr;

struct Bindings {
    PFN_VistaGetNumberAudioDevices VistaGetNumberAudioDevices;
    PFN_VistaGetAudioDeviceHandleByIndex VistaGetAudioDeviceHandleByIndex;
    PFN_VistaQueryAudioDeviceInfo VistaQueryAudioDeviceInfo;
    PFN_VistaGetDefaultAudioDeviceHandle VistaGetDefaultAudioDeviceHandle;
    PFN_VistaCloseAudioDeviceHandle VistaCloseAudioDeviceHandle;
    PFN_VistaSetDefaultAudioDevice VistaSetDefaultAudioDevice;
    PFN_VistaIsConverterDevice VistaIsConverterDevice;
    PFN_VistaSetSpeakerChannel VistaSetSpeakerChannel;
    PFN_VistaSetMasterVolumeScalar VistaSetMasterVolumeScalar;
    PFN_VistaSetMasterVolumeMute VistaSetMasterVolumeMute;
    PFN_VistaSetAudioMonitor VistaSetAudioMonitor;
    PFN_VistaSetAudioCallback VistaSetAudioCallback;
    PFN_VistaAddAudioCallback VistaAddAudioCallback;
    PFN_VistaDeleteAudioCallback VistaDeleteAudioCallback;
    PFN_VistaGetUnitCount VistaGetUnitCount;
    PFN_VistaGetUnitName VistaGetUnitName;
    PFN_VistaSetUnitEnable VistaSetUnitEnable;
    PFN_VistaSetAudioCallbackMsg VistaSetAudioCallbackMsg;
};
Bindings g_bind{};

template <class F>
void Bind(F& target, const char* name) {
    FARPROC proc = ::GetProcAddress(g_hModule, name);
    static_assert(sizeof proc == sizeof target);
    std::memcpy(&target, &proc, sizeof target);
}

// Calls the bound export when the library and the export are there.
template <class F, class... A>
int Forward(F Bindings::*member, A... args) {
    if (CVDeckFunc::EnsureLoaded() == nullptr || g_bind.*member == nullptr)
        return 0;
    return (g_bind.*member)(args...);
}

const wchar_t kSection[] = L"vista-device";

bool ContainsNoCase(const char* text, const char* key) {
    CString t(text), k(key);
    t.MakeLower();
    k.MakeLower();
    return t.Find(k) >= 0;
}

}  // namespace

HMODULE CVDeckFunc::EnsureLoaded() {
    if (!IsOSVistaOrLater())
        return nullptr;
    if (g_hModule)
        return g_hModule;
    if (g_bLoadedOnce)
        return nullptr;
    return LoadLibraryAndBind();
}

HMODULE CVDeckFunc::LoadLibraryAndBind() {
    g_hModule = ::LoadLibraryW(L"RarezE8.dll");
    if (g_hModule == nullptr)
        return nullptr;
    g_bLoadedOnce = true;
    Bind(g_bind.VistaGetNumberAudioDevices, "VistaGetNumberAudioDevices");
    Bind(g_bind.VistaGetAudioDeviceHandleByIndex, "VistaGetAudioDeviceHandleByIndex");
    Bind(g_bind.VistaQueryAudioDeviceInfo, "VistaQueryAudioDeviceInfo");
    Bind(g_bind.VistaGetDefaultAudioDeviceHandle, "VistaGetDefaultAudioDeviceHandle");
    Bind(g_bind.VistaCloseAudioDeviceHandle, "VistaCloseAudioDeviceHandle");
    Bind(g_bind.VistaSetDefaultAudioDevice, "VistaSetDefaultAudioDevice");
    Bind(g_bind.VistaIsConverterDevice, "VistaIsConverterDevice");
    Bind(g_bind.VistaSetSpeakerChannel, "VistaSetSpeakerChannel");
    Bind(g_bind.VistaSetMasterVolumeScalar, "VistaSetMasterVolumeScalar");
    Bind(g_bind.VistaSetMasterVolumeMute, "VistaSetMasterVolumeMute");
    Bind(g_bind.VistaSetAudioMonitor, "VistaSetAudioMonitor");
    Bind(g_bind.VistaSetAudioCallback, "VistaSetAudioCallback");
    Bind(g_bind.VistaAddAudioCallback, "VistaAddAudioCallback");
    Bind(g_bind.VistaDeleteAudioCallback, "VistaDeleteAudioCallback");
    Bind(g_bind.VistaGetUnitCount, "VistaGetUnitCount");
    Bind(g_bind.VistaGetUnitName, "VistaGetUnitName");
    Bind(g_bind.VistaSetUnitEnable, "VistaSetUnitEnable");
    Bind(g_bind.VistaSetAudioCallbackMsg, "VistaSetAudioCallbackMsg");
    return g_hModule;
}

void CVDeckFunc::Unload() {
    if (g_hRenderDevice)
        s_VistaCloseAudioDeviceHandle(&g_hRenderDevice);
    g_hRenderDevice = nullptr;
    if (g_hModule) {
        ::FreeLibrary(g_hModule);
        g_hModule = nullptr;
    }
    g_bind = Bindings{};
}

VDECKHANDLE CVDeckFunc::GetDefaultDeviceHandle() {
    if (g_hRenderDevice)
        return g_hRenderDevice;
    int count = 0;
    int rc = s_VistaGetNumberAudioDevices(1, &count, "GetDefaultDeviceHandle");
    LXLOG(L"call CVDeckFunc::s_VistaGetNumberAudioDevices(%d, %d, %hs), return (%d)\n", 1, count,
          "GetDefaultDeviceHandle", rc);
    for (int i = 0; i < count && g_hRenderDevice == nullptr; ++i) {
        VDECKHANDLE handle = nullptr;
        if (!s_VistaGetAudioDeviceHandleByIndex(&handle, 1, i, "GetDefaultDeviceHandle") || handle == nullptr)
            continue;
        DWORD type = 0;
        if (s_VistaQueryAudioDeviceInfo(handle, VDECK_INFO_DEVICE_TYPE, &type) && type == VDECK_TYPE_SPEAKERS &&
            !s_VistaIsConverterDevice(handle))
            g_hRenderDevice = handle;
        else
            s_VistaCloseAudioDeviceHandle(&handle);
    }
    return g_hRenderDevice;
}

int CVDeckFunc::s_VistaGetNumberAudioDevices(int flow, int* count, const char* text) {
    if (EnsureLoaded() == nullptr)
        return 0;
    int rc = g_bind.VistaGetNumberAudioDevices ? g_bind.VistaGetNumberAudioDevices(flow, count, text) : 0;
    if (text)
        ::OutputDebugStringA(text);
    return rc;
}
int CVDeckFunc::s_VistaGetAudioDeviceHandleByIndex(VDECKHANDLE* handle, int flow, int index, const char* text) {
    return Forward(&Bindings::VistaGetAudioDeviceHandleByIndex, handle, flow, index, text);
}
int CVDeckFunc::s_VistaQueryAudioDeviceInfo(VDECKHANDLE handle, int info, void* buffer) {
    return Forward(&Bindings::VistaQueryAudioDeviceInfo, handle, info, buffer);
}
int CVDeckFunc::s_VistaGetDefaultAudioDeviceHandle(VDECKHANDLE* handle, int flow) {
    return Forward(&Bindings::VistaGetDefaultAudioDeviceHandle, handle, flow);
}
int CVDeckFunc::s_VistaCloseAudioDeviceHandle(VDECKHANDLE* handle) {
    return Forward(&Bindings::VistaCloseAudioDeviceHandle, handle);
}
int CVDeckFunc::s_VistaSetDefaultAudioDevice(VDECKHANDLE handle) {
    return Forward(&Bindings::VistaSetDefaultAudioDevice, handle);
}
int CVDeckFunc::s_VistaIsConverterDevice(VDECKHANDLE handle) {
    return Forward(&Bindings::VistaIsConverterDevice, handle);
}
int CVDeckFunc::s_VistaSetSpeakerChannel(VDECKHANDLE handle, int set, int* channel) {
    return Forward(&Bindings::VistaSetSpeakerChannel, handle, set, channel);
}
int CVDeckFunc::s_VistaSetMasterVolumeScalar(VDECKHANDLE handle, int set, float* level) {
    return Forward(&Bindings::VistaSetMasterVolumeScalar, handle, set, level);
}
int CVDeckFunc::s_VistaSetMasterVolumeMute(VDECKHANDLE handle, int set, BOOL* mute) {
    return Forward(&Bindings::VistaSetMasterVolumeMute, handle, set, mute);
}
int CVDeckFunc::s_VistaSetAudioMonitor(VDECKHANDLE handle, int set, BOOL* monitor) {
    return Forward(&Bindings::VistaSetAudioMonitor, handle, set, monitor);
}
int CVDeckFunc::s_VistaSetAudioCallback(VDECKHANDLE handle) {
    return Forward(&Bindings::VistaSetAudioCallback, handle);
}
int CVDeckFunc::s_VistaAddAudioCallback(VDECKHANDLE handle) {
    return Forward(&Bindings::VistaAddAudioCallback, handle);
}
int CVDeckFunc::s_VistaDeleteAudioCallback(VDECKHANDLE handle) {
    return Forward(&Bindings::VistaDeleteAudioCallback, handle);
}
int CVDeckFunc::s_VistaGetUnitCount(VDECKHANDLE handle, int kind, int* count) {
    return Forward(&Bindings::VistaGetUnitCount, handle, kind, count);
}
int CVDeckFunc::s_VistaGetUnitName(VDECKHANDLE handle, int kind, int index, char* name, int* value) {
    return Forward(&Bindings::VistaGetUnitName, handle, kind, index, name, value);
}
int CVDeckFunc::s_VistaSetUnitEnable(VDECKHANDLE handle, int kind, int set, int index, BOOL* enable) {
    return Forward(&Bindings::VistaSetUnitEnable, handle, kind, set, index, enable);
}
int CVDeckFunc::s_VistaSetAudioCallbackMsg(HWND window) {
    return Forward(&Bindings::VistaSetAudioCallbackMsg, window);
}

CVistaKaraoakeFunc* CVistaKaraoakeFunc::GetInstance() {
    if (g_pKaraoke == nullptr) {
        g_pKaraoke = new CVistaKaraoakeFunc;
        g_pKaraoke->CreateVDeckDevHandleRecord();
    }
    return g_pKaraoke;
}

void CVistaKaraoakeFunc::DeleteInstance() {
    delete g_pKaraoke;
    g_pKaraoke = nullptr;
}

CVistaKaraoakeFunc::~CVistaKaraoakeFunc() {
    for (int i = 0; i < m_nDeviceCount; ++i) {
        if (m_handles[i])
            CVDeckFunc::s_VistaCloseAudioDeviceHandle(&m_handles[i]);
        m_handles[i] = nullptr;
    }
    m_nDeviceCount = 0;
    m_microphone = m_frontMicrophone = m_stereoMix = m_aux = m_lineIn = Record{};
}

void CVistaKaraoakeFunc::CreateVDeckDevHandleRecord() {
    int count = 0;
    CVDeckFunc::s_VistaGetNumberAudioDevices(0, &count, "CreateVDeckDevHandleRecord");
    LXLOG(L"CreateVDeckDevHandleRecord, device count:(%d) \n", count);
    if (count > kMaxDevices)
        count = kMaxDevices;
    for (int i = 0; i < count; ++i) {
        VDECKHANDLE handle = nullptr;
        CVDeckFunc::s_VistaGetAudioDeviceHandleByIndex(&handle, 0, i, "CreateVDeckDevHandleRecord");
        m_handles[i] = handle;
        m_nDeviceCount = i + 1;
        DWORD type = 0;
        CVDeckFunc::s_VistaQueryAudioDeviceInfo(handle, VDECK_INFO_DEVICE_TYPE, &type);
        m_types[i] = type;
        LXLOG(L"index(%d), type(%d) \n", i, static_cast<int>(type));
        CVDeckFunc::s_VistaQueryAudioDeviceInfo(handle, VDECK_INFO_GUID, &m_guids[i]);
        char name[VDECK_NAME_BYTES] = {};
        if (type == VDECK_TYPE_MICROPHONE) {
            CVDeckFunc::s_VistaQueryAudioDeviceInfo(handle, VDECK_INFO_NAME, name);
            name[VDECK_NAME_BYTES - 1] = '\0';
            LXLOG(L"found DEVICE_Microphone (%hs), index(%d) \n", name, i);
            Record* target = strstr(name, "Front") || m_microphone.index >= 0 ? &m_frontMicrophone : &m_microphone;
            target->index = i;
            target->guid = m_guids[i];
        } else if (type == VDECK_TYPE_CAPTURE_INPUT) {
            CVDeckFunc::s_VistaQueryAudioDeviceInfo(handle, VDECK_INFO_NAME, name);
            name[VDECK_NAME_BYTES - 1] = '\0';
            LXLOG(L"found DEVICE_ATAPI index(%d), name(%hs) \n", i, name);
            Record* target = nullptr;
            if (ContainsNoCase(name, "Stereo Mix"))
                target = &m_stereoMix;
            else if (ContainsNoCase(name, "Aux"))
                target = &m_aux;
            else if (ContainsNoCase(name, "Line In"))
                target = &m_lineIn;
            if (target) {
                target->index = i;
                target->guid = m_guids[i];
            }
        }
    }
}

BOOL CVistaKaraoakeFunc::GetDefaultCaptureGuid(GUID* guid) {
    VDECKHANDLE handle = nullptr;
    if (!CVDeckFunc::s_VistaGetDefaultAudioDeviceHandle(&handle, 0) || handle == nullptr)
        return FALSE;
    BOOL ok = CVDeckFunc::s_VistaQueryAudioDeviceInfo(handle, VDECK_INFO_GUID, guid) != 0;
    CVDeckFunc::s_VistaCloseAudioDeviceHandle(&handle);
    return ok;
}

BOOL CVistaKaraoakeFunc::IsMicrophoneDefault() {
    GUID guid{};
    if (!GetDefaultCaptureGuid(&guid))
        return FALSE;
    return (m_microphone.index >= 0 && ::IsEqualGUID(guid, m_microphone.guid)) ||
           (m_frontMicrophone.index >= 0 && ::IsEqualGUID(guid, m_frontMicrophone.guid));
}

BOOL CVistaKaraoakeFunc::IsStereoMixDefault() {
    GUID guid{};
    return GetDefaultCaptureGuid(&guid) && m_stereoMix.index >= 0 && ::IsEqualGUID(guid, m_stereoMix.guid);
}

int CVistaKaraoakeFunc::QueryMicVolume(float* level) {
    if (m_microphone.index < 0)
        return 0;
    return CVDeckFunc::s_VistaSetMasterVolumeScalar(m_handles[m_microphone.index], 0, level);
}

int CVistaKaraoakeFunc::SetMicAsDefault() {
    if (m_microphone.index < 0)
        return 0;
    return CVDeckFunc::s_VistaSetDefaultAudioDevice(m_handles[m_microphone.index]);
}

int CVistaKaraoakeFunc::SetStereoMixAsDefault() {
    if (m_stereoMix.index < 0)
        return 0;
    return CVDeckFunc::s_VistaSetDefaultAudioDevice(m_handles[m_stereoMix.index]);
}

BOOL CVistaKaraoakeFunc::FindDefaultDeviceIndex(int* index) {
    GUID guid{};
    if (!GetDefaultCaptureGuid(&guid))
        return FALSE;
    for (int i = 0; i < m_nDeviceCount; ++i) {
        if (::IsEqualGUID(guid, m_guids[i])) {
            *index = i;
            return TRUE;
        }
    }
    return FALSE;
}

void CVistaRecordFunc::LoadDeviceNames() {
    int record = static_cast<int>(::GetPrivateProfileIntW(kSection, L"Record", 0, m_strIniPath));
    int playback = static_cast<int>(::GetPrivateProfileIntW(kSection, L"Playback", 0, m_strIniPath));
    if (record <= 0 && playback <= 0) {
        m_bFirstRun = TRUE;
        return;
    }
    m_bFirstRun = FALSE;
    auto load = [this](DeviceList& list, int count, const wchar_t* guidKey, const wchar_t* nameKey) {
        list = DeviceList{};
        for (int i = 0; i < count && i < CVistaKaraoakeFunc::kMaxDevices; ++i) {
            CString key;
            wchar_t value[MAX_PATH] = {};
            key.Format(guidKey, i);
            ::GetPrivateProfileStringW(kSection, key, L"", value, MAX_PATH, m_strIniPath);
            list.guids.push_back(StringToGuid(value));
            key.Format(nameKey, i);
            ::GetPrivateProfileStringW(kSection, key, L"", value, MAX_PATH, m_strIniPath);
            list.names.push_back(value);
            list.count = i + 1;
        }
    };
    load(m_playback, playback, L"GUID_PB_%d", L"Name_PB_%d");
    load(m_record, record, L"GUID_Rec_%d", L"Name_Rec_%d");
}

BOOL CVistaRecordFunc::SetDeviceList(const GUID* guids, const CString* names, int count) {
    if (!m_bFirstRun)
        return FALSE;
    m_record = DeviceList{};
    for (int i = 0; i < count; ++i) {
        m_record.guids.push_back(guids[i]);
        m_record.names.push_back(names[i]);
    }
    m_record.count = count;
    return TRUE;
}

BOOL CVistaRecordFunc::SaveRecordDeviceNames() {
    if (!m_bFirstRun)
        return FALSE;
    CString value;
    value.Format(L"%d", m_record.count);
    BOOL ok = WriteIniString(m_strIniPath, kSection, L"Record", value);
    for (int i = 0; i < m_record.count; ++i) {
        CString key;
        key.Format(L"GUID_Rec_%d", i);
        ok &= WriteIniString(m_strIniPath, kSection, key, GuidToString(m_record.guids[static_cast<size_t>(i)]));
        key.Format(L"Name_Rec_%d", i);
        ok &= WriteIniString(m_strIniPath, kSection, key, m_record.names[static_cast<size_t>(i)]);
    }
    return ok;
}

BOOL CVistaRecordFunc::FindDeviceName(const GUID& guid, CString& name) const {
    for (const DeviceList* list : {&m_record, &m_playback}) {
        for (int i = 0; i < list->count; ++i) {
            if (::IsEqualGUID(list->guids[static_cast<size_t>(i)], guid)) {
                name = list->names[static_cast<size_t>(i)];
                return TRUE;
            }
        }
    }
    return FALSE;
}

int ReadVerFromInf() {
    wchar_t path[MAX_PATH];
    if (!GetLxiConfigIniPath(path))
        return 1;
    return static_cast<int>(::GetPrivateProfileIntW(L"driver", L"VerFromInf", 1, path));
}

void StartHookWardenIfAbsent() {
    if (::FindWindowW(nullptr, L"HookWarden"))
        return;
    wchar_t windows[256];
    UINT n = ::GetWindowsDirectoryW(windows, 255);
    if (n == 0 || n >= 255)
        return;
    CString program = CString(windows) + L"\\system\\HookWarden.exe";
    // The program by its full path, never a search for the first word of an
    // unquoted path.
    CString command = L"\"" + program + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESHOWWINDOW;
    si.wShowWindow = SW_SHOW;
    PROCESS_INFORMATION pi{};
    if (::CreateProcessW(program, command.GetBuffer(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
        ::CloseHandle(pi.hThread);
        ::CloseHandle(pi.hProcess);
    } else {
        LXLOG(L"[StartHookWardenIfAbsent] cannot start %s (%lu)", program.GetString(), ::GetLastError());
    }
    command.ReleaseBuffer();
}

CString GuidToString(const GUID& g) {
    CString text;
    text.Format(L"{%08lX-%04X-%04x-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3, g.Data4[0],
                g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return text;
}

GUID StringToGuid(const CString& text) {
    CString braced = text;
    if (braced.IsEmpty() || braced.GetAt(0) != L'{')
        braced.Format(L"{%s}", text.GetString());
    GUID guid{};
    if (FAILED(::CLSIDFromString(braced.GetBuffer(), &guid)))
        guid = GUID{};
    braced.ReleaseBuffer();
    return guid;
}
