// A device instance: address, identification, the driver's window list and
// the speaker-configuration, power and jack monitors.
#include "device/lxinstance.h"

#include "com/server.h"
#include "control/control.h"
#include "device/devicetree.h"
#include "device/lxcategory.h"
#include "device/lxdevice.h"
#include "features/hub.h"
#include "hid/devicekey.h"
#include "hid/lxhid.h"
#include "identification/identification.h"
#include "transport/kswrappers.h"
#include "wireless/zephonconfig.h"
#include "wireless/zephonconnection.h"

#include <win/devio.h>

#include <cstdio>
#include <cstring>
#include <new>

namespace {

constexpr ULONG KSPROPERTY_LXAUDIO_STATE_104 = 104;
constexpr ULONG kSelectorInfoString10 = 10;
constexpr ULONG kSelectorDriverFileName = 9;

// Driver keys (class, code) the monitors register for.
constexpr ULONG kClassAdapter = 1;
constexpr ULONG kCodeJack = 3;
constexpr ULONG kCodePower = 4;
constexpr ULONG kClassTopology = 2;
constexpr ULONG kCodeSpeakerConfig = 3;

constexpr int kOsClassXp = 6;
constexpr int kOsClassVista = 7;

constexpr DWORD kMonitorWaitMs = 100;
// After the driver accepted an unregistration, time for a signal in flight.
constexpr DWORD kUnregisterSettleMs = 200;
// Bounds a walk of a damaged window list.
constexpr ULONG kMaxListWalk = 1024;

constexpr size_t kNameBytes = 64;
constexpr size_t kCapabilityBytes = 32;
constexpr size_t kVersionTextBytes = 64;
constexpr size_t kDriverVersionBytes = 1024;

ULONG ValueFromWindow(HWND hwnd) {
    return static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(hwnd));
}

HWND WindowFromValue(ULONG value) {
    return reinterpret_cast<HWND>(static_cast<ULONG_PTR>(value));
}

BOOL ReadListEntry(REFGUID set, const LxDevicePathRecord* record, ULONG i, ULONG* value) {
    char name[16];
    std::snprintf(name, sizeof(name), "Inst%lu", i);
    return AccessDriverValue(set, record, FALSE, name, value);
}

void WriteListEntry(REFGUID set, const LxDevicePathRecord* record, ULONG i, ULONG value) {
    char name[16];
    std::snprintf(name, sizeof(name), "Inst%lu", i);
    AccessDriverValue(set, record, TRUE, name, &value);
}

}  // namespace

CLxDeviceInstance::CLxDeviceInstance(CLxDeviceCategory* category, int index, int kind)
    : m_pCategory(category), m_index(index), m_kind(kind) {
    LxModuleLock();
    const LxDeviceRow& row = category->Row(index);
    m_set = row.set;
    m_bHasRecord = KsMakeDevicePathRecord(row.detail, &m_record);
    std::memcpy(m_instanceId, row.instanceId, sizeof(m_instanceId));
    m_instanceId[sizeof(m_instanceId) - 1] = '\0';
    StartMonitors();
}

CLxDeviceInstance::CLxDeviceInstance(CLxZephonConnection* connection)
    : m_pConnection(connection), m_index(0), m_kind(3) {
    LxModuleLock();
    m_set = connection->Set();
    if (const LxDevicePathRecord* record = connection->Record()) {
        m_record = *record;
        m_bHasRecord = TRUE;
    }
    StartMonitors();
}

void CLxDeviceInstance::StartMonitors() {
    m_osClass = GetOSVersionClass();

    m_speaker = {this,       kClassTopology, kCodeSpeakerConfig, MSG_DRIVER_NOTIFICATION, KSPROPERTY_LXAUDIO_STATE_104,
                 &m_state104};
    m_power = {this, kClassAdapter, kCodePower, MSG_POWER_NOTIFICATION, KSPROPERTY_LXAUDIO_HW_STATE_24, &m_state107};
    m_jack = {this, kClassAdapter, kCodeJack, MSG_JACK_NOTIFICATION};

    if (m_osClass == kOsClassVista) {
        StartMonitor(&m_speaker);
        KsPropertyGet(m_set, Record(), KSPROPERTY_LXAUDIO_STATE_104, &m_state104, sizeof(m_state104));
    }
    if (KsGetHwState(m_set, Record(), &m_state107)) {
        m_bHas107 = TRUE;
        StartMonitor(&m_power);
    }
    StartMonitor(&m_jack);
}

CLxDeviceInstance::~CLxDeviceInstance() {
    LxModuleUnlock();
}

void CLxDeviceInstance::StartMonitor(Monitor* monitor) {
    if (monitor->hDriverEvent != nullptr) {
        return;
    }
    HANDLE hEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (hEvent == nullptr) {
        return;
    }
    if (!KsRegisterDriverEvent(m_set, Record(), hEvent, LX_EVENT_REGISTER, monitor->code, monitor->eventClass)) {
        win::CloseHandle(hEvent);
        return;
    }
    monitor->hDriverEvent = hEvent;
    monitor->hStop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (monitor->hStop != nullptr) {
        monitor->hThread = CreateThread(nullptr, 0, MonitorThread, monitor, 0, nullptr);
    }
}

DWORD WINAPI CLxDeviceInstance::MonitorThread(LPVOID parameter) {
    auto* monitor = static_cast<Monitor*>(parameter);
    CLxDeviceInstance* self = monitor->owner;
    do {
        if (WaitForSingleObject(monitor->hDriverEvent, kMonitorWaitMs) == WAIT_OBJECT_0) {
            if (monitor->reread != 0) {
                ULONG value = 0;
                if (KsPropertyGet(self->m_set, self->Record(), monitor->reread, &value, sizeof(value))) {
                    *monitor->value = value;
                }
            }
            HWND hwnd = self->m_hwndNotify;
            if (hwnd != nullptr && IsWindow(hwnd)) {
                PostMessageA(hwnd, WM_LXI_NOTIFY, monitor->subCode, 0);
            }
        }
    } while (WaitForSingleObject(monitor->hStop, 0) != WAIT_OBJECT_0);
    return 0;
}

// Removes the driver's registration, then ends the thread. The thread is
// joined, not merely waited for: it reads this object until it returns.
void CLxDeviceInstance::UnregisterAndStop(Monitor* monitor, BOOL settle) {
    if (monitor->hDriverEvent == nullptr) {
        return;
    }
    if (KsRegisterDriverEvent(m_set, Record(), monitor->hDriverEvent, LX_EVENT_UNREGISTER, monitor->code,
                              monitor->eventClass) &&
        settle) {
        Sleep(kUnregisterSettleMs);
    }
    if (monitor->hThread != nullptr) {
        SetEvent(monitor->hStop);
        WaitForSingleObject(monitor->hThread, INFINITE);
        CloseHandle(monitor->hThread);
    }
    win::CloseHandle(monitor->hDriverEvent);
    if (monitor->hStop != nullptr) {
        CloseHandle(monitor->hStop);
    }
    monitor->hDriverEvent = nullptr;
    monitor->hStop = nullptr;
    monitor->hThread = nullptr;
}

HRESULT STDMETHODCALLTYPE CLxDeviceInstance::QueryInterface(REFIID riid, void** ppv) {
    if (ppv == nullptr) {
        return E_POINTER;
    }
    if (IsEqualIID16(&riid, &IID_IUnknown)) {
        *ppv = static_cast<ILxDeviceInstance*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    if (IsEqualIID16(&riid, &IID_ILxAudio)) {
        return QueryAudioHub(ppv);
    }
    if (IsEqualIID16(&riid, &IID_ILxPower)) {
        return QueryControl<CLxPower>(&m_pPower, riid, ppv);
    }
    if (IsEqualIID16(&riid, &IID_ILxUartCtrl)) {
        return QueryControl<CLxUartCtrl>(&m_pUart, riid, ppv);
    }
    if (IsEqualIID16(&riid, &IID_ILxJackCtrl)) {
        return QueryControl<CLxJackCtrl>(&m_pJackCtrl, riid, ppv);
    }
    if (IsEqualIID16(&riid, &IID_ILxJack)) {
        return QueryControl<CLxJack>(&m_pJack, riid, ppv);
    }
    if (IsEqualIID16(&riid, &IID_ILxHID)) {
        CLxHID* hid = AcquireHid();
        if (hid == nullptr) {
            return E_OUTOFMEMORY;
        }
        *ppv = static_cast<ILxHID*>(hid);
        return S_OK;
    }
    if (IsEqualIID16(&riid, &IID_ILxZephonConfiguration)) {
        return QueryConfiguration(ppv);
    }
    if (IsEqualIID16(&riid, &IID_ILxMireKey)) {
        LxLockTree();
        if (m_pKey == nullptr) {
            m_pKey = new (std::nothrow) CLxMireKey(this);
        }
        HRESULT hr = m_pKey != nullptr ? m_pKey->QueryInterface(riid, ppv) : E_OUTOFMEMORY;
        LxUnlockTree();
        return hr;
    }
    return E_NOINTERFACE;
}

CLxHID* CLxDeviceInstance::AcquireHid() {
    LxLockTree();
    if (m_pHid == nullptr) {
        // The USB instance's own ids; other kinds have none, so no HID device matches.
        USHORT vendorId = 0;
        USHORT productId = 0;
        if (m_kind == 1) {
            LxParseUsbIds(m_instanceId, &vendorId, &productId);
        }
        m_pHid = new (std::nothrow) CLxHID(this, vendorId, productId);
    }
    CLxHID* hid = m_pHid;
    if (hid != nullptr) {
        hid->AddRef();
    }
    LxUnlockTree();
    return hid;
}

// The receivers' configuration, on the wireless set's instances and on the
// connection's own: while it lives the connection's engine is stopped.
HRESULT CLxDeviceInstance::QueryConfiguration(void** ppv) {
    if (m_kind != 3 && !IsEqualGUID(m_set, LXCATEGORY_Zephon0)) {
        return E_NOINTERFACE;
    }
    LxLockTree();
    if (m_pConfiguration == nullptr) {
        m_pConfiguration = new (std::nothrow)
            CLxZephonConfiguration(this, m_pConnection != nullptr ? m_pConnection->Skyrel() : nullptr);
    }
    HRESULT hr =
        m_pConfiguration != nullptr ? m_pConfiguration->QueryInterface(IID_ILxZephonConfiguration, ppv) : E_OUTOFMEMORY;
    LxUnlockTree();
    return hr;
}

void CLxDeviceInstance::DetachConnection() {
    m_pConnection = nullptr;
    if (m_pConfiguration != nullptr) {
        m_pConfiguration->DetachEngine();
    }
}

// One hub per instance, cached until its final Release.
HRESULT CLxDeviceInstance::QueryAudioHub(void** ppv) {
    if (!m_bHasRecord) {
        return E_NOINTERFACE;
    }
    LxLockTree();
    HRESULT hr;
    if (m_pAudio == nullptr) {
        m_pAudio = new (std::nothrow) CLxAudio(this, m_set, m_record, m_hwndNotify, m_osClass, m_instanceId);
    }
    hr = m_pAudio != nullptr ? m_pAudio->QueryInterface(IID_ILxAudio, ppv) : E_OUTOFMEMORY;
    LxUnlockTree();
    return hr;
}

// A cached object is handed out again; a new one is cached only when it
// answered its query (a refused one is not kept half-alive).
template <class T>
HRESULT CLxDeviceInstance::QueryControl(CLxControl** slot, REFIID riid, void** ppv) {
    LxLockTree();
    HRESULT hr;
    if (*slot != nullptr) {
        auto* cached = static_cast<IUnknown*>(static_cast<T*>(*slot));
        cached->AddRef();
        *ppv = cached;
        hr = S_OK;
    } else {
        LxControlContext context{this, m_set, m_record, m_hwndNotify};
        auto* created = new (std::nothrow) T(context);
        if (created == nullptr) {
            hr = E_OUTOFMEMORY;
        } else {
            *slot = created;
            hr = created->QueryInterface(riid, ppv);
            if (FAILED(hr)) {
                *slot = nullptr;
                delete created;
            }
        }
    }
    LxUnlockTree();
    return hr;
}

void CLxDeviceInstance::ForgetControl(CLxControl* control) {
    for (CLxControl** slot : {&m_pPower, &m_pUart, &m_pJackCtrl, &m_pJack}) {
        if (*slot == control) {
            *slot = nullptr;
        }
    }
}

ULONG STDMETHODCALLTYPE CLxDeviceInstance::AddRef() {
    return InterlockedIncrement(&m_cRef);
}

ULONG STDMETHODCALLTYPE CLxDeviceInstance::Release() {
    LONG cRef = InterlockedDecrement(&m_cRef);
    if (cRef != 0) {
        return cRef;
    }
    UnregisterAndStop(&m_power, TRUE);
    UnregisterAndStop(&m_speaker, FALSE);
    UnregisterAndStop(&m_jack, TRUE);
    LxLockTree();
    if (m_pCategory != nullptr) {
        m_pCategory->ForgetInstance(m_index);
    }
    if (m_pConnection != nullptr) {
        m_pConnection->ForgetInstance(this);
    }
    if (m_pConfiguration != nullptr) {
        m_pConfiguration->DetachInstance();
    }
    if (m_pAudio != nullptr) {
        m_pAudio->DetachInstance();
    }
    if (m_pKey != nullptr) {
        m_pKey->DetachInstance();
    }
    if (m_pHid != nullptr) {
        m_pHid->DetachInstance();
    }
    // These keep their own copy of the device address and may outlive us.
    for (CLxControl* control : {m_pPower, m_pUart, m_pJackCtrl, m_pJack}) {
        if (control != nullptr) {
            control->DetachInstance();
        }
    }
    LxUnlockTree();
    if (m_hwndNotify != nullptr) {
        RemoveFromWindowList(m_hwndNotify);
    }
    delete this;
    return 0;
}

BOOL CLxDeviceInstance::SetKeyText(const char* text) {
    const size_t length = std::strlen(text);
    if (length >= sizeof(m_keyText)) {
        return FALSE;
    }
    std::lock_guard<std::mutex> guard(m_keyLock);
    std::memcpy(m_keyText, text, length + 1);
    return TRUE;
}

void CLxDeviceInstance::CopyKeyText(char* buffer, size_t size) {
    std::lock_guard<std::mutex> guard(m_keyLock);
    lstrcpynA(buffer, m_keyText, static_cast<int>(size));
}

void CLxDeviceInstance::RemoveFromWindowList(HWND hwnd) {
    ULONG count = 0;
    if (!AccessDriverValue(m_set, Record(), FALSE, "InstCount", &count) || count < 1 || count > kMaxListedWindows) {
        return;
    }
    ULONG kept = 0;
    ULONG dropped = 0;
    for (ULONG i = 0; i < count; ++i) {
        ULONG value = 0;
        if (!ReadListEntry(m_set, Record(), i, &value)) {
            break;
        }
        if (value == ValueFromWindow(hwnd)) {
            ++dropped;
            continue;
        }
        WriteListEntry(m_set, Record(), kept++, value);
    }
    if (dropped != 0) {
        ULONG newCount = count - dropped;
        AccessDriverValue(m_set, Record(), TRUE, "InstCount", &newCount);
    }
}

HRESULT STDMETHODCALLTYPE CLxDeviceInstance::RegisterNotifyWindow(HWND hwnd) {
    m_hwndNotify = hwnd;
    ULONG converter = 0;
    if (FindWindowA(nullptr, "ZUD") != nullptr &&
        AccessDriverValue(m_set, Record(), FALSE, "EnableConverter", &converter) && converter == 1) {
        PostMessageA(hwnd, WM_LXI_NOTIFY, MSG_CONVERTER_ON_NOTIFICATION, 0);
    }
    // Keep the live windows in order; the list never holds more than the
    // broadcast reads, so a full list takes no new window.
    ULONG kept = 0;
    ULONG count = 0;
    if (AccessDriverValue(m_set, Record(), FALSE, "InstCount", &count)) {
        for (ULONG i = 0; i < count && i < kMaxListWalk; ++i) {
            ULONG value = 0;
            if (ReadListEntry(m_set, Record(), i, &value) && IsWindow(WindowFromValue(value)) &&
                kept < kMaxListedWindows) {
                WriteListEntry(m_set, Record(), kept++, value);
            }
        }
    }
    if (kept < kMaxListedWindows) {
        WriteListEntry(m_set, Record(), kept++, ValueFromWindow(hwnd));
    }
    AccessDriverValue(m_set, Record(), TRUE, "InstCount", &kept);
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CLxDeviceInstance::GetDriverVersion(char* buffer) {
    if (buffer == nullptr || !m_bHasRecord) {
        return E_FAIL;
    }
    std::string driverKey = LxDriverKeyOfInterface(m_record.DevicePath);
    return LxReadClassValue(driverKey, "", "DriverVersion", buffer, kDriverVersionBytes) ? S_OK : E_FAIL;
}

HRESULT STDMETHODCALLTYPE CLxDeviceInstance::GetInfoString10(char* buffer) {
    char text[kVersionTextBytes] = {};
    if (buffer == nullptr || !KsGetVersionText(m_set, Record(), kSelectorInfoString10, text)) {
        return E_FAIL;
    }
    CopyTextBounded(buffer, kVersionTextBytes, text);
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CLxDeviceInstance::GetChipName(char* buffer) {
    return GetChipNameText(m_set, Record(), buffer, kNameBytes) ? S_OK : E_FAIL;
}

HRESULT STDMETHODCALLTYPE CLxDeviceInstance::GetControllerName(char* buffer) {
    return GetControllerNameText(m_set, Record(), buffer, kNameBytes) ? S_OK : E_FAIL;
}

HRESULT STDMETHODCALLTYPE CLxDeviceInstance::GetHardwareId(char* buffer) {
    if (buffer != nullptr && m_instanceId[0] != '\0') {
        CopyTextBounded(buffer, sizeof(m_instanceId), m_instanceId);
    }
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CLxDeviceInstance::Get3DCapability(char* buffer) {
    CopyTextBounded(buffer, kCapabilityBytes, m_osClass == kOsClassXp ? "Orbel3D DS3D EAX2.0" : "Orbel3D DS3D");
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CLxDeviceInstance::BroadcastNotify(UINT subCode) {
    PostNotifyToRegisteredWindows(m_set, Record(), subCode);
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CLxDeviceInstance::CheckUsbAudioService() {
    return IsUsbAudioClassDevice(m_instanceId) ? S_OK : E_FAIL;
}

HRESULT STDMETHODCALLTYPE CLxDeviceInstance::GetDeviceInterfaceDetail(LxDevicePathRecord* record) {
    if (record == nullptr || !m_bHasRecord) {
        return E_FAIL;
    }
    record->cbSize = m_record.cbSize;
    size_t bytes = m_record.cbSize < sizeof(record->DevicePath) ? m_record.cbSize : sizeof(record->DevicePath);
    std::memcpy(record->DevicePath, m_record.DevicePath, bytes);
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CLxDeviceInstance::GetDriverFileName(char* buffer) {
    char text[kVersionTextBytes] = {};
    if (buffer == nullptr || !KsGetVersionText(m_set, Record(), kSelectorDriverFileName, text)) {
        return E_FAIL;
    }
    CopyTextBounded(buffer, kVersionTextBytes, text);
    return S_OK;
}
