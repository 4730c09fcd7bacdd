// The connection's side of the wireless engine. Engine notifications arrive
// on the engine's receive threads and its timer; the receiver and output
// lists and their selected indexes are touched only under the table lock.
#include "wireless/skyrel.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "accessors/accessors.h"
#include "features/hub.h"
#include "mixer/mixer.h"
#include "transport/kswrappers.h"
#include "wireless/asiocapture.h"

#include <win/dsound.h>
#include <win/mixer.h>

namespace {

constexpr char kAudioClassKey[] = "SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E96C-E325-11CE-BFC1-08002BE10318}";
constexpr ULONG kSelectorDriverFileName = 9;
// Scan kind of the output-device library: interface and handle notices, any device.
constexpr DWORD kDsDeviceKind = 7;
constexpr DWORD kDsReopenTries = 20;
constexpr DWORD kDsReopenWaitMs = 500;
constexpr int kBridgeCreateTries = 30;
constexpr DWORD kBridgeCreateWaitMs = 100;
constexpr DWORD kBridgeRestartWaitMs = 100;

// The engine each restart timer belongs to, by timer id.
std::mutex g_restartLock;
CSkyrel* g_restartEngines[2] = {};

CSkyrel*& RestartEngine(UINT_PTR timerId) {
    return g_restartEngines[timerId == kRestartAfterSpeakers ? 0 : 1];
}

void SkyrelLog(const char* method, const char* text) {
    char line[300];
    std::snprintf(line, sizeof(line), "[CSkyrel::%s] %s", method, text);
    OutputDebugStringA(line);
}

// Two model codes are equal by value unless both carry '-' as their fifth
// character, when their eight characters decide.
bool SameModelCode(ULONG value1, const char* code1, ULONG value2, const char* code2) {
    const bool dashed1 = code1[4] == '-';
    const bool dashed2 = code2[4] == '-';
    if (!dashed1 && !dashed2) {
        return value1 == value2;
    }
    return dashed1 && dashed2 && std::memcmp(code1, code2, 8) == 0;
}

// Makes the card's mixer the preferred device: the first whose name holds
// the DirectSound description or begins it (mixer names end at 31
// characters, and a description may name the filter after the device's
// name). Nothing changes when no mixer has that name.
void MakePreferred(const char* description, BOOL playback) {
    const UINT count = win::mixerGetNumDevs();
    for (UINT i = 0; i < count; ++i) {
        MIXERCAPSA caps{};
        if (win::mixerGetDevCapsA(i, &caps, sizeof(caps)) != MMSYSERR_NOERROR || caps.szPname[0] == '\0') {
            continue;
        }
        if (std::strstr(caps.szPname, description) != nullptr ||
            std::strncmp(description, caps.szPname, std::strlen(caps.szPname)) == 0) {
            SetPreferredWaveDevice(i, FALSE, playback);
            return;
        }
    }
}

struct DsEnumSearch {
    const char* prefix;
    char* description;
    size_t size;
};

BOOL CALLBACK FindDescription(LPGUID guid, LPCSTR description, LPCSTR, LPVOID context) {
    auto* search = static_cast<DsEnumSearch*>(context);
    if (guid == nullptr || description == nullptr ||
        std::strncmp(description, search->prefix, std::strlen(search->prefix)) != 0) {
        return TRUE;
    }
    lstrcpynA(search->description, description, int(search->size));
    return FALSE;
}

}  // namespace

void CSkyrel::SetAddress(REFGUID set, const LxDevicePathRecord* record) {
    m_set = set;
    m_hasRecord = FALSE;
    if (record != nullptr) {
        m_record = *record;
        m_hasRecord = TRUE;
    }
}

CSkyrel::~CSkyrel() {
    Shutdown();
}

void CSkyrel::CallClient(DWORD code, const void* data) {
    if (m_callback == nullptr) {
        return;
    }
    if (code != ZEPHON_NOTIFY_RECEIVER && code != ZEPHON_NOTIFY_REMOVED) {
        m_callback(code, data, reinterpret_cast<ULONG_PTR>(this));
        return;
    }
    std::vector<ZephonReceiverSummary> summary;
    {
        std::lock_guard<std::recursive_mutex> lock(m_tableLock);
        for (int i = 0; i < m_receiverCount; ++i) {
            const ZephonReceiverRecord& r = m_receivers[i];
            ZephonReceiverSummary s = {};
            std::memcpy(s.mac, r.mac, sizeof(s.mac));
            std::memcpy(s.name, r.name, sizeof(s.name));
            std::memcpy(s.hostName, r.hostName, sizeof(s.hostName));
            std::memcpy(s.description, r.description, sizeof(s.description));
            s.status[0] = r.entryValue;
            s.status[1] = r.modelWords[1];
            s.modelValue = r.modelValue;
            summary.push_back(s);
        }
    }
    m_callback(code, summary.data(), summary.size());
}

void CSkyrel::OnEngineNotify(DWORD code, const void* data, void* context) {
    auto* self = static_cast<CSkyrel*>(context);
    switch (code) {
    case ZEPHON_NOTIFY_RECEIVER: {
        const auto* record = static_cast<const ZephonReceiverRecord*>(data);
        {
            std::lock_guard<std::recursive_mutex> lock(self->m_tableLock);
            int i = 0;
            while (i < self->m_receiverCount && std::memcmp(self->m_receivers[i].mac, record->mac, 6) != 0) {
                ++i;
            }
            if (i < self->m_receiverCount) {
                self->m_receivers[i] = *record;
            } else if (self->m_receiverCount < kMaxReceivers) {
                self->m_receivers[self->m_receiverCount++] = *record;
            }
        }
        self->CallClient(code, data);
        break;
    }
    case ZEPHON_NOTIFY_REMOVED: {
        const auto* mac = static_cast<const BYTE*>(data);
        bool removed = false;
        {
            std::lock_guard<std::recursive_mutex> lock(self->m_tableLock);
            for (int i = 0; i < self->m_receiverCount; ++i) {
                if (std::memcmp(self->m_receivers[i].mac, mac, 6) != 0) {
                    continue;
                }
                for (int j = i + 1; j < self->m_receiverCount; ++j) {
                    self->m_receivers[j - 1] = self->m_receivers[j];
                }
                --self->m_receiverCount;
                if (self->m_selectedReceiver > i) {
                    --self->m_selectedReceiver;
                } else if (self->m_selectedReceiver == i) {
                    self->m_selectedReceiver = -1;
                }
                removed = true;
                break;
            }
        }
        if (removed && self->m_window != nullptr) {
            PostMessageA(self->m_window, WM_ZEPHON_RECEIVER_REMOVED, 0, 0);
        }
        self->CallClient(code, data);
        break;
    }
    case ZEPHON_NOTIFY_STREAMING: {
        const auto* started = static_cast<const ZephonStreamStarted*>(data);
        const int index = self->FindReceiver(started->mac);
        {
            std::lock_guard<std::recursive_mutex> lock(self->m_tableLock);
            self->m_selectedReceiver = index;
        }
        SetEvent(self->m_connectEvent);
        self->PrepareReceiver(index);
        if (self->m_window != nullptr) {
            PostMessageA(self->m_window, WM_ZEPHON_STREAM_STARTED, 0, 0);
        }
        self->CallClient(code, data);
        break;
    }
    case ZEPHON_NOTIFY_STREAM_ENDED: {
        const auto* ended = static_cast<const ZephonStreamEnded*>(data);
        char line[64];
        std::snprintf(line, sizeof(line), "WIRN_NOTIFY_DEVICE_DISCONNECT %lx\n", code);
        SkyrelLog("OnEngineNotify", line);
        {
            std::lock_guard<std::recursive_mutex> lock(self->m_tableLock);
            if (self->m_selectedReceiver >= 0) {
                self->m_receivers[self->m_selectedReceiver].entryValue = ended->receiverId;
            }
            self->m_selectedReceiver = -1;
        }
        self->m_streamingToReceiver = FALSE;
        SetEvent(self->m_disconnectEvent);
        if (self->m_window != nullptr) {
            PostMessageA(self->m_window, WM_ZEPHON_STREAM_DISCONNECTED, 0, 0);
        }
        self->CallClient(code, data);
        break;
    }
    case ZEPHON_NOTIFY_FORMAT: {
        const auto* format = static_cast<const ZephonStreamFormat*>(data);
        if (self->m_window != nullptr) {
            PostMessageA(self->m_window, WM_ZEPHON_FORMAT_CHANGED, format->waveFormatFlag, 0);
        }
        self->CallClient(code, data);
        break;
    }
    default:
        break;
    }
}

BOOL CSkyrel::Start(HWND window, ZEPHON_CLIENT_CALLBACK callback) {
    if (window != nullptr) {
        m_window = window;
    }
    if (m_window == nullptr || !IsWindow(m_window)) {
        return FALSE;
    }
    if (m_connectEvent == nullptr) {
        m_connectEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    }
    if (m_disconnectEvent == nullptr) {
        m_disconnectEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    }
    if (callback != nullptr) {
        m_callback = callback;
    }
    EnumDirectSoundDevices();
    UpdateStreamFormat();
    // Another engine (another process's, or another connection's) leaves
    // this one without streaming.
    if (!m_ownsEngine && ZephonCreateEngine(OnEngineNotify, this) == 0) {
        m_ownsEngine = TRUE;
        ZephonOpenCapture();
        LxSetStreamRestartHook(ArmRestart, this);
    }
    AccessDsDevice(TRUE);
    ScanOutputDevices();
    return TRUE;
}

void CSkyrel::Shutdown() {
    m_closing = TRUE;
    AccessDsDevice(FALSE);
    RunBridge(FALSE);
    if (HasSelectedReceiver()) {
        DisconnectReceiver();
    }
    if (m_ownsEngine) {
        StopRestarts();
        ZephonEngineShutdown();
        m_ownsEngine = FALSE;
    }
    {
        std::lock_guard<std::recursive_mutex> lock(m_tableLock);
        m_receiverCount = 0;
        m_selectedReceiver = -1;
    }
    m_streamingToReceiver = FALSE;
    for (HANDLE* event : {&m_connectEvent, &m_disconnectEvent}) {
        if (*event != nullptr) {
            CloseHandle(*event);
            *event = nullptr;
        }
    }
    AccessBridge(FALSE);
}

// The card's DirectSound device: the first whose description begins with
// the description of the driver key that names the card's driver file.
void CSkyrel::EnumDirectSoundDevices() {
    char driver[64] = {};
    if (!m_hasRecord || !KsGetVersionText(m_set, &m_record, kSelectorDriverFileName, driver)) {
        return;
    }
    char endpoint[260] = {};
    HKEY classKey = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kAudioClassKey, 0, KEY_READ, &classKey) != ERROR_SUCCESS) {
        return;
    }
    char subkey[256];
    for (DWORD i = 0; endpoint[0] == 0 && RegEnumKeyA(classKey, i, subkey, sizeof(subkey)) == ERROR_SUCCESS; ++i) {
        char value[260] = {};
        DWORD bytes = sizeof(value) - 1;
        if (RegGetValueA(classKey, subkey, "Driver", RRF_RT_REG_SZ, nullptr, value, &bytes) == ERROR_SUCCESS &&
            lstrcmpiA(value, driver) == 0) {
            bytes = sizeof(endpoint) - 1;
            RegGetValueA(classKey, subkey, "DriverDesc", RRF_RT_REG_SZ, nullptr, endpoint, &bytes);
        }
    }
    RegCloseKey(classKey);
    if (endpoint[0] == 0) {
        return;
    }
    HMODULE dsound = win::LoadDirectSoundLibrary();
    if (dsound == nullptr) {
        return;
    }
    using EnumerateA = HRESULT(WINAPI*)(LPDSENUMCALLBACKA, LPVOID);
    auto enumerate = reinterpret_cast<EnumerateA>(
        reinterpret_cast<void*>(win::GetDirectSoundProcAddress(dsound, "DirectSoundEnumerateA")));
    if (enumerate != nullptr) {
        DsEnumSearch search = {endpoint, m_deviceDescription, sizeof(m_deviceDescription)};
        enumerate(FindDescription, &search);
    }
    win::FreeDirectSoundLibrary(dsound);
}

void CSkyrel::UpdateStreamFormat() {
    BOOL passThrough = FALSE;
    ULONG rate = 48000;
    ULONG channels = 2;
    if (m_hasRecord && GetDigitalOutState(m_set, &m_record, &passThrough, &rate, &channels) && !passThrough &&
        (channels == 2 || channels == 4 || channels == 6) && rate != 0) {
        m_format = {0, uint16_t(channels), 16, rate};
    } else {
        m_format = {0, 2, 16, 48000};
    }
    m_bytesPerSecond = m_format.channels * m_format.rate * 2;
    if (m_bytesPerSecond != 0) {
        m_receiverBufferTimeMs = DWORD(uint64_t(m_receiverBufferBytes) * 1000 / m_bytesPerSecond);
    }
}

int CSkyrel::FindReceiver(const BYTE mac[6]) {
    std::lock_guard<std::recursive_mutex> lock(m_tableLock);
    for (int i = 0; i < m_receiverCount; ++i) {
        if (std::memcmp(m_receivers[i].mac, mac, 6) == 0) {
            return i;
        }
    }
    return -1;
}

BOOL CSkyrel::HasSelectedReceiver() {
    std::lock_guard<std::recursive_mutex> lock(m_tableLock);
    return m_selectedReceiver >= 0;
}

BOOL CSkyrel::ConnectReceiver(int index) {
    ZephonReceiverRecord record;
    {
        std::lock_guard<std::recursive_mutex> lock(m_tableLock);
        if (index < 0 || index >= m_receiverCount || m_receivers[index].hostName[0] != 0) {
            return FALSE;
        }
        record = m_receivers[index];
    }
    if (m_streamingToReceiver) {
        return TRUE;
    }
    RunBridge(FALSE);
    // The driver may have no model code; the exchange is skipped then.
    ULONG value = 0;
    ULONG value20 = 0;
    ULONG value16 = 0;
    char code[8] = {};
    const char* recordCode = reinterpret_cast<const char*>(record.rest) + sizeof(record.rest) - 8;
    if (m_hasRecord && AccessModelCode(m_set, &m_record, FALSE, &value, code, &value20, &value16) &&
        !SameModelCode(value, code, record.modelValue, recordCode)) {
        ULONG newValue = record.modelValue;
        char newCode[8];
        std::memcpy(newCode, recordCode, sizeof(newCode));
        AccessModelCode(m_set, &m_record, TRUE, &newValue, newCode, &value20, &value16);
        UpdateStreamFormat();
    }
    if (m_hasRecord) {
        GetModelCodeValues(m_set, &m_record, FALSE, &m_modelWords[0], &m_modelWords[1]);
    }
    m_receiverBufferBytes = record.bufferSize;
    m_receiverBufferTimeMs = DWORD(uint64_t(m_receiverBufferBytes) * 1000 / (m_format.channels * 2 * m_format.rate));
    if (m_bufferTimeMs > m_receiverBufferTimeMs) {
        m_bufferTimeMs = m_receiverBufferTimeMs;
    }
    {
        std::lock_guard<std::recursive_mutex> lock(m_tableLock);
        m_selectedReceiver = -1;
    }
    ResetEvent(m_connectEvent);
    const BYTE* mac = reinterpret_cast<const BYTE*>(record.mac);
    if (ZephonConnectStream(mac, m_format, m_bufferTimeMs, TRUE, m_modelWords) != 0) {
        return FALSE;
    }
    return WaitForSingleObject(m_connectEvent, kEventWaitMs) == WAIT_OBJECT_0;
}

BOOL CSkyrel::DisconnectReceiver() {
    BYTE mac[6];
    {
        std::lock_guard<std::recursive_mutex> lock(m_tableLock);
        if (m_selectedReceiver < 0) {
            return FALSE;
        }
        std::memcpy(mac, m_receivers[m_selectedReceiver].mac, sizeof(mac));
    }
    ResetEvent(m_disconnectEvent);
    if (ZephonDisconnectStream(mac) != 0) {
        return FALSE;
    }
    return WaitForSingleObject(m_disconnectEvent, kEventWaitMs) == WAIT_OBJECT_0;
}

void CSkyrel::PrepareReceiver(int index) {
    RunBridge(FALSE);
    m_streamingToReceiver = TRUE;
    std::lock_guard<std::recursive_mutex> lock(m_tableLock);
    if (index >= 0 && index < m_receiverCount) {
        m_receiverBufferBytes = m_receivers[index].bufferSize;
        if (m_bytesPerSecond != 0) {
            m_receiverBufferTimeMs = DWORD(uint64_t(m_receiverBufferBytes) * 1000 / m_bytesPerSecond);
        }
        if (m_bufferTimeMs > m_receiverBufferTimeMs) {
            m_bufferTimeMs = m_receiverBufferTimeMs;
        }
    }
}

BOOL CSkyrel::SetBufferTime(DWORD ms) {
    m_bufferTimeMs = ms;
    if (!HasSelectedReceiver()) {
        return TRUE;
    }
    // A new buffer time takes a new connection; it is done when the
    // receiver streams again.
    ResetEvent(m_connectEvent);
    if (ZephonReconnectWithBuffer(ms, m_modelWords) != 0) {
        return FALSE;
    }
    return WaitForSingleObject(m_connectEvent, kEventWaitMs) == WAIT_OBJECT_0;
}

void CSkyrel::OnFormatChange() {
    UpdateStreamFormat();
    if (HasSelectedReceiver()) {
        SignalAsioThread(1);
    }
}

// Only the device this engine streams from restarts the stream; the output
// format's restart needs a selected receiver. The timer is armed before the
// capture stops, so a restart that cannot be armed leaves the stream as it was.
HRESULT CSkyrel::ArmRestart(void* context, UINT timerId, REFGUID set, const LxDevicePathRecord* record) {
    auto* self = static_cast<CSkyrel*>(context);
    if (!self->m_hasRecord || record == nullptr || !IsEqualGUID(set, self->m_set) ||
        _strnicmp(record->DevicePath, self->m_record.DevicePath, sizeof(record->DevicePath)) != 0) {
        return S_OK;
    }
    if (timerId == kRestartAfterFormat && !self->HasSelectedReceiver()) {
        return S_OK;
    }
    {
        std::lock_guard<std::mutex> lock(g_restartLock);
        RestartEngine(timerId) = self;
    }
    if (SetTimer(self->m_window, timerId, kRestartDelayMs, OnRestartTimer) == 0) {
        const DWORD error = GetLastError();
        std::lock_guard<std::mutex> lock(g_restartLock);
        RestartEngine(timerId) = nullptr;
        return HRESULT_FROM_WIN32(error != ERROR_SUCCESS ? error : ERROR_INVALID_WINDOW_HANDLE);
    }
    self->OnFormatChange();
    return S_OK;
}

void CALLBACK CSkyrel::OnRestartTimer(HWND window, UINT, UINT_PTR timerId, DWORD) {
    KillTimer(window, timerId);
    CSkyrel* self = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_restartLock);
        std::swap(self, RestartEngine(timerId));
    }
    if (self != nullptr) {
        self->RestartStream();
    }
}

// Connecting again with the stored buffer time starts the capture anew; a
// stream that could not connect again keeps the capture it had.
void CSkyrel::RestartStream() {
    SkyrelLog("RestartStream", "the stream connects again after a format change\n");
    if (!SetBufferTime(m_bufferTimeMs) && HasSelectedReceiver()) {
        SignalAsioThread(0);
    }
}

void CSkyrel::StopRestarts() {
    LxSetStreamRestartHook(nullptr, nullptr);
    std::lock_guard<std::mutex> lock(g_restartLock);
    for (UINT timerId : {kRestartAfterSpeakers, kRestartAfterFormat}) {
        if (RestartEngine(timerId) == this) {
            KillTimer(m_window, timerId);
            RestartEngine(timerId) = nullptr;
        }
    }
}

LONG CSkyrel::GetBufferLevelMs() {
    if (!HasSelectedReceiver() || m_bytesPerSecond == 0) {
        return 0;
    }
    return LONG(uint64_t(ZephonReceiverLevel()) * 1000 / m_bytesPerSecond);
}

void CSkyrel::RequestReceiverScan() {
    ZephonScanRequest(TRUE);
}

void CSkyrel::SetPreferredDevice(BOOL flag) {
    if (flag) {
        if (m_preferred[0] && m_preferred[1] && m_deviceDescription[0] != 0) {
            MakePreferred(m_deviceDescription, TRUE);
        }
        return;
    }
    if (!m_closing && m_captureEnabled) {
        RunBridge(TRUE);
    }
    if (m_preferred[1] && m_preferred[2] && m_deviceDescription[0] != 0) {
        MakePreferred(m_deviceDescription, TRUE);
        MakePreferred(m_deviceDescription, FALSE);
    }
}

void CSkyrel::PreferOnOpen() {
    const BOOL saved[2] = {m_preferred[0], m_preferred[1]};
    m_preferred[0] = m_preferred[1] = TRUE;
    SetPreferredDevice(TRUE);
    m_preferred[0] = saved[0];
    m_preferred[1] = saved[1];
    SetPreferredDevice(FALSE);
}

void CSkyrel::AccessDsDevice(BOOL open) {
    if (!open) {
        std::lock_guard<std::mutex> lock(m_dsLock);
        if (m_dsDevice != nullptr) {
            DsDeviceDestroy(m_dsDevice);
            m_dsDevice = nullptr;
        }
        return;
    }
    // Another caller may be closing the handle; give it time.
    for (DWORD i = 0; i < kDsReopenTries; ++i) {
        {
            std::lock_guard<std::mutex> lock(m_dsLock);
            if (m_dsDevice == nullptr) {
                break;
            }
        }
        Sleep(kDsReopenWaitMs);
    }
    if (m_deviceDescription[0] == 0) {
        return;
    }
    std::lock_guard<std::mutex> lock(m_dsLock);
    if (m_dsDevice == nullptr) {
        char error[DSDEVICE_ERROR_TEXT] = "";
        m_dsDevice = DsDeviceCreate(m_window, kDsDeviceKind, m_deviceDescription, error);
        if (m_dsDevice == nullptr) {
            SkyrelLog("AccessDsDevice", error);
        }
    }
}

void CSkyrel::ScanOutputDevices() {
    {
        std::lock_guard<std::mutex> lock(m_dsLock);
        char error[DSDEVICE_ERROR_TEXT] = "";
        if (m_dsDevice != nullptr && DsDeviceScanDevices(m_dsDevice, kDsDeviceKind, error) != 0) {
            SkyrelLog("ScanOutputDevices", error);
        }
    }
    ListOutputDevices();
}

void CSkyrel::ListOutputDevices() {
    {
        std::lock_guard<std::mutex> dsLock(m_dsLock);
        std::lock_guard<std::recursive_mutex> lock(m_tableLock);
        m_outputCount = 0;
        if (m_dsDevice != nullptr) {
            char error[DSDEVICE_ERROR_TEXT] = "";
            DWORD count = DsDeviceGetNumDevice(m_dsDevice, TRUE, error);
            count = count < DWORD(kMaxOutputDevices) ? count : DWORD(kMaxOutputDevices);
            for (DWORD i = 0; i < count; ++i) {
                if (DsDeviceGetDeviceInfo(m_dsDevice, TRUE, i, sizeof(DsDeviceRecord), &m_outputs[m_outputCount],
                                          error) == 0) {
                    ++m_outputCount;
                }
            }
        }
        if (m_selectedOutput >= m_outputCount) {
            m_selectedOutput = -1;
        }
    }
    ChooseOutputDevice();
}

void CSkyrel::ChooseOutputDevice() {
    int count;
    int selected;
    {
        std::lock_guard<std::recursive_mutex> lock(m_tableLock);
        count = m_outputCount;
        selected = m_selectedOutput;
    }
    if (count == 0) {
        return;
    }
    if (selected < 0) {
        for (int i = 0; i < count && !SelectOutputDevice(i); ++i) {
        }
    }
    // The lowest preference value from 1 to 5, else one with none.
    int choice = -1;
    {
        std::lock_guard<std::recursive_mutex> lock(m_tableLock);
        DWORD best = 6;
        for (int i = 0; i < m_outputCount; ++i) {
            const DWORD preference = m_outputs[i].vendorType;
            if (preference >= 1 && preference < best) {
                best = preference;
                choice = i;
            }
        }
        for (int i = 0; choice < 0 && i < m_outputCount; ++i) {
            if (m_outputs[i].vendorType == 0) {
                choice = i;
            }
        }
        if (choice >= 0 && m_outputs[choice].reserved[0] == 0) {
            choice = -1;
        }
    }
    if (choice >= 0) {
        SelectOutputDevice(choice);
    }
}

int CSkyrel::OutputDeviceCount() {
    std::lock_guard<std::recursive_mutex> lock(m_tableLock);
    return m_outputCount;
}

void CSkyrel::OutputDeviceName(int index, char* name, size_t size) {
    std::lock_guard<std::recursive_mutex> lock(m_tableLock);
    lstrcpynA(name, index >= 0 && index < m_outputCount ? m_outputs[index].reserved : "", int(size));
}

BOOL CSkyrel::SelectOutputDevice(int index) {
    {
        std::lock_guard<std::recursive_mutex> lock(m_tableLock);
        if (index < 0 || index >= m_outputCount) {
            return FALSE;
        }
        m_selectedOutput = index;
    }
    if (m_streamingToReceiver) {
        return TRUE;
    }
    RunBridge(FALSE);
    Sleep(kBridgeRestartWaitMs);
    if (RunBridge(TRUE)) {
        return TRUE;
    }
    Sleep(kBridgeRestartWaitMs);
    return RunBridge(TRUE);
}

BOOL CSkyrel::AccessBridge(BOOL create) {
    if (!create) {
        if (m_bridge != nullptr) {
            Asio2DsExDestroy(m_bridge);
            m_bridge = nullptr;
        }
        return TRUE;
    }
    for (int i = 0; m_bridge == nullptr && i < kBridgeCreateTries; ++i) {
        if (i != 0) {
            Sleep(kBridgeCreateWaitMs);
        }
        char error[256] = "";
        m_bridge = Asio2DsExCreate(0, 0, error, sizeof(error));
        if (m_bridge == nullptr && error[0] != 0) {
            SkyrelLog("AccessBridge", error);
        }
    }
    return m_bridge != nullptr;
}

BOOL CSkyrel::RunBridge(BOOL start) {
    if (!start) {
        if (m_bridge != nullptr) {
            Asio2DsExStop(m_bridge);
        }
        AccessBridge(FALSE);
        m_bridgeRunning = FALSE;
        return TRUE;
    }
    if (m_streamingToReceiver || m_closing || !m_captureEnabled) {
        return FALSE;
    }
    if (m_bridgeRunning) {
        return TRUE;
    }
    DsDeviceRecord device;
    int selected;
    {
        std::lock_guard<std::recursive_mutex> lock(m_tableLock);
        selected = m_selectedOutput;
        if (selected < 0) {
            return FALSE;
        }
        device = m_outputs[selected];
    }
    if (!AccessBridge(TRUE)) {
        return FALSE;
    }
    char error[256] = "";
    if (Asio2DsExStart(m_bridge, &device, error, sizeof(error)) != 0) {
        SkyrelLog("RunBridge", error);
        Asio2DsExStop(m_bridge);
        AccessBridge(FALSE);
        return FALSE;
    }
    char line[32];
    std::snprintf(line, sizeof(line), "Start on %d\n", selected);
    SkyrelLog("RunBridge", line);
    m_bridgeRunning = TRUE;
    return TRUE;
}
