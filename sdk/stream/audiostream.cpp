// The audio stream feature: the client of the driver's converter stream
// service, its two mapped rings and the worker that hands new audio to the
// client's callback, embedding the device's key text when one is set.
#include "stream/audiostream.h"

#include "device/lxdevice.h"
#include "device/lxinstance.h"
#include "mixer/preferred.h"
#include "stream/textembedder.h"
#include "transport/kstransport.h"

#include <win/devio.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace {

constexpr DWORD IOCTL_LX_STREAM_REQUEST = 0x222088;
constexpr ULONG kCommandRegister = 1;
constexpr ULONG kCommandUnregister = 2;
constexpr ULONG kCommandOpenChannel = 3;
constexpr ULONG kCommandCloseChannel = 4;
constexpr ULONG kCommandReset = 5;
constexpr ULONG kCommandControl = 6;
constexpr ULONG kDirectionRead = 1;
constexpr ULONG kDirectionWrite = 2;
constexpr ULONG kAnyStream = 0xFFFFFFFF;
constexpr ULONG kHeaderBytes = 16;
constexpr ULONG kRequestBytes = 2560;
constexpr ULONG kChannelPayload = 24;

// The ring header the driver shares with this process.
constexpr ULONG kRingDataSize = 4;
constexpr ULONG kRingWrite = 8;
constexpr ULONG kRingRead = 12;
constexpr ULONG kRingReady = 17;
constexpr ULONG kRingClientArea = 20;
constexpr ULONG kRingData = 32;

constexpr ULONG kMaxSpan = 3000;
constexpr ULONG kFrameBytes = 3600;  // 900 stereo 16-bit sample pairs
constexpr int kFramePairs = 900;
constexpr int kSectionLength = 300;
constexpr double kEmbedStrength = 0.05;
constexpr DWORD kStartSettleMs = 1000;
constexpr DWORD kStopWaitMs = 100;
constexpr DWORD kStopSettleMs = 500;
constexpr DWORD kIdleProbeMs = 200;

// The embedder is one object for the process: one embedding stream at a time.
CAudioTextEmbedder g_embedder;
std::atomic<bool> g_embedderInUse{false};

// An export of a library bound at run time, as its own function type.
template <typename Function>
Function Export(HMODULE library, const char* name) {
    FARPROC address = GetProcAddress(library, name);
    Function function = nullptr;
    static_assert(sizeof(function) == sizeof(address));
    std::memcpy(&function, &address, sizeof(function));
    return function;
}

ULONG LoadUlong(const volatile BYTE* p) {
    ULONG v;
    std::memcpy(&v, const_cast<const BYTE*>(p), sizeof(v));
    return v;
}

}  // namespace

// One opened stream: the record the client holds, what the worker needs
// beside it, and how many of the two (the client's stop, the worker) still
// use it. Its channels stay open, so its rings mapped, while either does.
struct LxStreamRun : LxStreamRecord {
    CLxAudioStream* owner = nullptr;
    ULONG ringBytes[2] = {};  // the mapped size of each channel's ring
    BOOL embedding = FALSE;
    LONG users = 1;
};

namespace {

// A ring is usable when its header fits what the driver mapped: positions
// inside the data area, the data area inside the mapping.
BYTE* ChooseRing(const LxStreamRun* run, ULONG* size, ULONG* read, ULONG* write) {
    const ULONG64 rings[2] = {run->ringA, run->ringB};
    for (int i = 0; i < 2; ++i) {
        auto* ring = reinterpret_cast<volatile BYTE*>(static_cast<ULONG_PTR>(rings[i]));
        if (ring == nullptr || ring[kRingReady] == 0) {
            continue;
        }
        *size = LoadUlong(ring + kRingDataSize);
        *write = LoadUlong(ring + kRingWrite);
        *read = LoadUlong(ring + kRingRead);
        if (*size == 0 || *size > run->ringBytes[i] - kRingData || *write >= *size || *read >= *size) {
            return nullptr;
        }
        return const_cast<BYTE*>(ring);
    }
    return nullptr;
}

}  // namespace

CLxAudioStream::CLxAudioStream(CLxAudio* hub, int row, const LxFeatureContext& context)
    : TLxFeature(hub, row, context) {
    InitializeCriticalSection(&m_lock);
}

// A started stream's worker holds a reference: this runs once it has ended
// or was never started.
CLxAudioStream::~CLxAudioStream() {
    if (m_pRun != nullptr) {
        LxStreamRecord* record = m_pRun;
        StopStream(&record);
    }
    if (m_bRegistered) {
        BYTE payload[8] = {};
        Request(kCommandUnregister, kDirectionWrite, static_cast<ULONG>(m_streamId) << 16, payload, sizeof(payload));
    }
    if (m_hDevice != INVALID_HANDLE_VALUE) {
        win::CloseHandle(m_hDevice);
    }
    if (m_hWorker != nullptr) {
        CloseHandle(m_hWorker);
    }
    DeleteCriticalSection(&m_lock);
}

// The capability probe: the device opens and the stream service registers us.
BOOL CLxAudioStream::Probe() {
    if (m_bRegistered) {
        return TRUE;
    }
    if (m_hDevice == INVALID_HANDLE_VALUE) {
        m_hDevice = win::CreateFileA(Record()->DevicePath, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                     OPEN_EXISTING, 0, nullptr);
        if (m_hDevice == INVALID_HANDLE_VALUE) {
            return FALSE;
        }
    }
    BYTE payload[8] = {};
    if (!Request(kCommandRegister, kDirectionRead, kAnyStream, payload, sizeof(payload))) {
        BYTE none[1] = {};
        if (!Request(kCommandReset, kDirectionWrite, kAnyStream, none, 0) ||
            !Request(kCommandRegister, kDirectionRead, kAnyStream, payload, sizeof(payload))) {
            return FALSE;
        }
    }
    std::memcpy(&m_slotCount, payload, sizeof(m_slotCount));
    std::memcpy(&m_streamId, payload + 4, sizeof(m_streamId));
    m_bRegistered = TRUE;
    return TRUE;
}

BOOL CLxAudioStream::Request(ULONG command, ULONG direction, ULONG word0, BYTE* payload, ULONG length) {
    if (m_hDevice == INVALID_HANDLE_VALUE || length > kRequestBytes - kHeaderBytes) {
        return FALSE;
    }
    std::lock_guard<CSrwLock> guard(m_requestLock);
    std::memset(m_request, 0, sizeof(m_request));
    const ULONG header[4] = {word0, command, direction, length};
    std::memcpy(m_request, header, sizeof(header));
    std::memcpy(m_request + kHeaderBytes, payload, length);
    DWORD returned = 0;
    if (!win::DeviceIoControl(m_hDevice, IOCTL_LX_STREAM_REQUEST, m_request, kHeaderBytes + length, m_request,
                              kHeaderBytes + length, &returned, nullptr)) {
        return FALSE;
    }
    ULONG answered = 0;
    std::memcpy(&answered, m_request + 12, sizeof(answered));
    if (direction == kDirectionRead && answered != 0) {
        std::memcpy(payload, m_request + kHeaderBytes, std::min(answered, length));
    }
    return TRUE;
}

HRESULT STDMETHODCALLTYPE CLxAudioStream::SetAccessStamp(ULONG stamp) {
    m_stamp = stamp;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CLxAudioStream::SetStreamTags(USHORT first, USHORT second) {
    m_tags[0] = first;
    m_tags[1] = second;
    return S_OK;
}

BOOL CLxAudioStream::OpenChannel(int* slot, ULONG64* ring, ULONG* ringBytes) {
    // Channel slots are the driver's converters, claimed below its count.
    int index = 0;
    {
        std::lock_guard<CSrwLock> guard(m_slotLock);
        const int limit = std::min<int>(m_slotCount, kSlots);
        while (index < limit && m_slots[index] != 0) {
            ++index;
        }
        if (index >= limit) {
            return FALSE;
        }
        m_slots[index] = 1;
    }
    BYTE payload[kChannelPayload] = {};
    const ULONG word0 = static_cast<ULONG>(index) | static_cast<ULONG>(m_streamId) << 16;
    ULONG64 address = 0;
    if (Request(kCommandOpenChannel, kDirectionRead, word0, payload, sizeof(payload))) {
        std::memcpy(&address, payload + 16, sizeof(address));
        std::memcpy(ringBytes, payload + 8, sizeof(*ringBytes));
    }
    // A ring too small for its own header is no ring.
    if (address == 0 || *ringBytes < kRingData) {
        if (address != 0) {
            CloseChannel(index);
        }
        std::lock_guard<CSrwLock> guard(m_slotLock);
        m_slots[index] = 0;
        return FALSE;
    }
    *slot = index;
    *ring = address;
    return TRUE;
}

void CLxAudioStream::CloseChannel(int slot) {
    if (slot < 0 || slot >= kSlots) {
        return;
    }
    {
        std::lock_guard<CSrwLock> guard(m_slotLock);
        if (m_slots[slot] == 0) {
            return;
        }
    }
    BYTE payload[kChannelPayload] = {};
    const ULONG word0 = static_cast<ULONG>(slot) | static_cast<ULONG>(m_streamId) << 16;
    Request(kCommandCloseChannel, kDirectionWrite, word0, payload, sizeof(payload));
    std::lock_guard<CSrwLock> guard(m_slotLock);
    m_slots[slot] = 0;
}

void CLxAudioStream::LeaveRun(LxStreamRun* run) {
    if (InterlockedDecrement(&run->users) != 0) {
        return;
    }
    CloseChannel(run->channelA);
    CloseChannel(run->channelB);
    if (run->embedding) {
        g_embedderInUse = false;
    }
    delete run;
}

HRESULT STDMETHODCALLTYPE CLxAudioStream::OpenStream(LxStreamRecord** out) {
    if (out == nullptr || !m_bRegistered || m_pRun != nullptr) {
        return E_FAIL;
    }
    auto* run = new (std::nothrow) LxStreamRun{};
    if (run == nullptr) {
        return E_OUTOFMEMORY;
    }
    run->owner = this;
    run->channelA = -1;
    run->channelB = -1;
    // A half-opened stream closes what it opened.
    if (!OpenChannel(&run->channelA, &run->ringA, &run->ringBytes[0]) ||
        !OpenChannel(&run->channelB, &run->ringB, &run->ringBytes[1])) {
        CloseChannel(run->channelA);
        delete run;
        return E_FAIL;
    }
    LxLockTree();
    CLxAudio* hub = Hub();
    CLxDeviceInstance* instance = hub != nullptr ? hub->Instance() : nullptr;
    if (instance != nullptr) {
        instance->CopyKeyText(run->keyText, sizeof(run->keyText));
    }
    LxUnlockTree();
    m_pRun = run;
    *out = run;
    return S_OK;
}

// Posts to every registered window but this feature's own; nothing when the
// window count cannot be read.
void CLxAudioStream::TellOtherWindows(UINT subCode) {
    ULONG count = 0;
    if (!AccessDriverValue(Set(), Record(), FALSE, "InstCount", &count)) {
        return;
    }
    for (ULONG i = 0; i < count && i < CLxDeviceInstance::kMaxListedWindows; ++i) {
        char name[16];
        wsprintfA(name, "Inst%lu", i);
        ULONG value = 0;
        if (!AccessDriverValue(Set(), Record(), FALSE, name, &value)) {
            continue;
        }
        HWND window = reinterpret_cast<HWND>(static_cast<ULONG_PTR>(value));
        if (window != m_context.hwndNotify && IsWindow(window)) {
            PostMessageA(window, WM_LXI_NOTIFY, subCode, 0);
        }
    }
}

void CLxAudioStream::SwitchConverter(ULONG on) {
    ULONG count = 0;
    if (!AccessDriverValue(Set(), Record(), FALSE, "InstCount", &count)) {
        return;
    }
    AccessDriverValue(Set(), Record(), TRUE, "EnableConverter", &on);
    TellOtherWindows(on != 0 ? MSG_CONVERTER_ON_NOTIFICATION : MSG_CONVERTER_OFF_NOTIFICATION);
}

HRESULT STDMETHODCALLTYPE CLxAudioStream::StartStream(LxStreamRecord* record, LXSTREAMCALLBACK callback) {
    if (record == nullptr || record != m_pRun || record->state != kStreamMade || m_hWorker != nullptr) {
        return E_FAIL;
    }
    LxStreamRun* run = m_pRun;
    const bool embed = record->keyText[0] != '\0';
    if (embed) {
        bool idle = false;
        // A second embedding stream would re-initialise the one that runs.
        if (!g_embedderInUse.compare_exchange_strong(idle, true)) {
            return E_FAIL;
        }
        if (g_embedder.Init(record->keyText, 2, 16, kSectionLength, kEmbedStrength) != 1) {
            g_embedderInUse = false;
            return E_FAIL;
        }
        run->embedding = TRUE;
    }
    m_bRunning = TRUE;
    SwitchConverter(1);
    record->callback = callback;
    record->lock = &m_lock;
    record->state = kStreamRunning;
    // The worker keeps the run and this object until it ends.
    run->users = 2;
    AddRef();
    m_hWorker = CreateThread(nullptr, 0, embed ? EmbeddingWorker : PlainWorker, run, 0, nullptr);
    if (m_hWorker == nullptr) {
        run->users = 1;
        Release();
        record->state = kStreamMade;
        return E_FAIL;
    }
    Sleep(kStartSettleMs);
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CLxAudioStream::StopStream(LxStreamRecord** recordPointer) {
    if (recordPointer == nullptr || *recordPointer == nullptr || *recordPointer != m_pRun) {
        return E_FAIL;
    }
    LxStreamRun* run = m_pRun;
    run->state = kStreamStopping;
    // The worker sees the stop after the callback in progress returns. A stop
    // made from the callback, or by a client that holds the callback's lock,
    // cannot wait for that: after a short wait the worker finishes the run alone.
    if (m_hWorker != nullptr) {
        WaitForSingleObject(m_hWorker, kStopWaitMs);
        CloseHandle(m_hWorker);
        m_hWorker = nullptr;
    }
    m_pRun = nullptr;
    *recordPointer = nullptr;
    LeaveRun(run);
    const BOOL wasRunning = m_bRunning;
    m_bRunning = FALSE;
    if (wasRunning) {
        SwitchConverter(0);
        Sleep(kStopSettleMs);
    }
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CLxAudioStream::SetStreamControl(ULONG value) {
    BYTE payload[4];
    std::memcpy(payload, &value, sizeof(value));
    return Request(kCommandControl, kDirectionWrite, kAnyStream, payload, sizeof(payload)) ? S_OK : E_FAIL;
}

HRESULT STDMETHODCALLTYPE CLxAudioStream::GetStreamControl(ULONG* value) {
    BYTE payload[4] = {};
    if (value == nullptr || !Request(kCommandControl, kDirectionRead, kAnyStream, payload, sizeof(payload))) {
        return E_FAIL;
    }
    std::memcpy(value, payload, sizeof(*value));
    return S_OK;
}

// Before Windows Vista the topology interface's friendly name; later the
// converter endpoint's name from the endpoint library.
HRESULT STDMETHODCALLTYPE CLxAudioStream::GetConverterEndpointName(char* buffer) {
    if (buffer == nullptr) {
        return E_FAIL;
    }
    if (m_context.osCode < 7) {
        return GetInterfaceFriendlyName(Record(), buffer) ? S_OK : E_FAIL;
    }
    using GetCount = int(__cdecl*)(int, int*, const char*);
    using GetHandle = int(__cdecl*)(HANDLE*, int, int, const char*);
    using CloseEndpoint = int(__cdecl*)(HANDLE*);
    using IsConverter = int(__cdecl*)(HANDLE);
    using QueryInfo = int(__cdecl*)(HANDLE, int, void*);
    HMODULE library = LoadLibraryA("VDeck.dll");
    if (library == nullptr) {
        library = LoadLibraryA("RArezE8.dll");
    }
    if (library == nullptr) {
        return E_FAIL;
    }
    auto getCount = Export<GetCount>(library, "VistaGetNumberAudioDevices");
    auto getHandle = Export<GetHandle>(library, "VistaGetAudioDeviceHandleByIndex");
    auto closeEndpoint = Export<CloseEndpoint>(library, "VistaCloseAudioDeviceHandle");
    auto isConverter = Export<IsConverter>(library, "VistaIsConverterDevice");
    auto queryInfo = Export<QueryInfo>(library, "VistaQueryAudioDeviceInfo");
    HRESULT hr = E_FAIL;
    int count = 0;
    constexpr int kCaptureFlow = 0;
    constexpr int kInfoName = 18;
    if (getCount != nullptr && getHandle != nullptr && closeEndpoint != nullptr && isConverter != nullptr &&
        queryInfo != nullptr && getCount(kCaptureFlow, &count, nullptr)) {
        for (int i = 0; i < count && hr != S_OK; ++i) {
            HANDLE endpoint = nullptr;
            if (!getHandle(&endpoint, kCaptureFlow, i, nullptr)) {
                continue;
            }
            if (isConverter(endpoint) && queryInfo(endpoint, kInfoName, buffer)) {
                hr = S_OK;
            }
            closeEndpoint(&endpoint);
        }
    }
    FreeLibrary(library);
    return hr;
}

// A ring without new data is a quiet converter or a card that is gone: once
// it has been idle a while the driver is asked, and a device that no longer
// answers ends the stream.
bool CLxAudioStream::GoneWhileIdle(LxStreamRecord* record, DWORD* idleSince) {
    const DWORD now = GetTickCount();
    if (now - *idleSince < kIdleProbeMs) {
        return false;
    }
    *idleSince = now;
    BYTE payload[4] = {};
    if (Request(kCommandControl, kDirectionRead, kAnyStream, payload, sizeof(payload))) {
        return false;
    }
    OutputDebugStringA("[CLxAudioStream::GoneWhileIdle] the device no longer answers: the stream ends\n");
    record->state = kStreamStopping;
    return true;
}

// Each callback runs under the client's lock. A stop that came while the
// worker waited for it ends the stream there, with no further callback.
DWORD WINAPI CLxAudioStream::PlainWorker(LPVOID parameter) {
    auto* run = static_cast<LxStreamRun*>(parameter);
    CLxAudioStream* self = run->owner;
    DWORD idleSince = GetTickCount();
    while (run->state == kStreamRunning) {
        ULONG size = 0, read = 0, write = 0;
        BYTE* ring = ChooseRing(run, &size, &read, &write);
        if (ring == nullptr || read == write) {
            if (self->GoneWhileIdle(run, &idleSince)) {
                break;
            }
            Sleep(1);
            continue;
        }
        idleSince = GetTickCount();
        const ULONG span = read < write ? std::min(write - read, kMaxSpan) : size - read;
        EnterCriticalSection(&self->m_lock);
        if (run->state != kStreamRunning) {
            LeaveCriticalSection(&self->m_lock);
            break;
        }
        if (run->callback != nullptr) {
            run->callback(ring + kRingData + read, ring + kRingClientArea, span);
        }
        const ULONG next = read + span == size ? 0 : read + span;
        std::memcpy(ring + kRingRead, &next, sizeof(next));
        LeaveCriticalSection(&self->m_lock);
        if (write < read) {
            Sleep(1);
        }
    }
    self->LeaveRun(run);
    self->Release();
    return 0;
}

DWORD WINAPI CLxAudioStream::EmbeddingWorker(LPVOID parameter) {
    auto* run = static_cast<LxStreamRun*>(parameter);
    CLxAudioStream* self = run->owner;
    BYTE frame[kFrameBytes];
    BYTE embedded[kFrameBytes];
    ULONG filled = 0;
    BYTE* clientArea = nullptr;
    DWORD idleSince = GetTickCount();
    while (run->state == kStreamRunning) {
        ULONG size = 0, read = 0, write = 0;
        BYTE* ring = ChooseRing(run, &size, &read, &write);
        if (ring == nullptr || read == write) {
            if (self->GoneWhileIdle(run, &idleSince)) {
                break;
            }
        } else {
            idleSince = GetTickCount();
            clientArea = ring + kRingClientArea;
            const ULONG span = read < write ? write - read : size - read;
            const BYTE* data = ring + kRingData + read;
            for (ULONG taken = 0; taken < span && run->state == kStreamRunning;) {
                const ULONG chunk = std::min(span - taken, kFrameBytes - filled);
                std::memcpy(frame + filled, data + taken, chunk);
                filled += chunk;
                taken += chunk;
                if (filled == kFrameBytes) {
                    g_embedder.ProcessFrame(reinterpret_cast<const int16_t*>(frame),
                                            reinterpret_cast<int16_t*>(embedded), kFramePairs);
                    EnterCriticalSection(&self->m_lock);
                    // Stopped meanwhile: the frame goes out below as it came.
                    if (run->state == kStreamRunning) {
                        if (run->callback != nullptr) {
                            run->callback(embedded, clientArea, kFrameBytes);
                        }
                        filled = 0;
                    }
                    LeaveCriticalSection(&self->m_lock);
                }
            }
            const ULONG next = read + span == size ? 0 : read + span;
            std::memcpy(ring + kRingRead, &next, sizeof(next));
        }
        Sleep(1);
    }
    // The last partial frame goes out as it came, not embedded.
    if (filled != 0 && run->callback != nullptr) {
        EnterCriticalSection(&self->m_lock);
        run->callback(frame, clientArea, filled);
        LeaveCriticalSection(&self->m_lock);
    }
    self->LeaveRun(run);
    self->Release();
    return 0;
}

CLxFeature* MakeAudioStream(CLxAudio* hub, int row, const LxFeatureContext& context) {
    return new (std::nothrow) CLxAudioStream(hub, row, context);
}
