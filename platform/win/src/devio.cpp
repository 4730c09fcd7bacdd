// The device calls of the seam: which connection serves the process, the
// card's handles and the events the driver may set.
#include "cardhostlink.h"

#include <cstring>

namespace win {

using cardhost::MessageType;

namespace {

std::mutex g_linkLock;           // guards the two fields below
bool g_bSettingsChosen = false;  // UseCardHost replaced the machine's settings
CardHostSettings g_settings;
std::shared_ptr<CCardHostLink> g_link;

struct DeviceHandle {
    std::shared_ptr<CCardHostLink> link;
    uint64_t hostHandle;
};

std::mutex g_handleLock;                   // guards the two tables below
std::map<HANDLE, DeviceHandle> g_devices;  // our local handle -> the host's
std::map<uint64_t, HANDLE> g_events;       // the program's handle value -> our duplicate

bool IsDevicePath(LPCSTR path) {
    return path[0] == '\\' && path[1] == '\\' && (path[2] == '?' || path[2] == '.') && path[3] == '\\';
}

bool LookupDevice(HANDLE h, DeviceHandle* device) {
    std::lock_guard<std::mutex> guard(g_handleLock);
    auto it = g_devices.find(h);
    if (it == g_devices.end()) {
        return false;
    }
    *device = it->second;
    return true;
}

// The status a host reply carries, whether it is the expected reply (which
// starts with its status) or an Error frame.
bool ReplyStatus(const HostReply& reply, MessageType expected, size_t minimumBytes, int32_t* status) {
    if ((reply.type != expected && reply.type != MessageType::Error) || reply.payload.size() < sizeof(int32_t)) {
        return false;
    }
    std::memcpy(status, reply.payload.data(), sizeof(*status));
    if (reply.type == MessageType::Error) {
        return *status < 0;
    }
    return reply.payload.size() >= minimumBytes;
}

// The program's handle for what the host opened (an OpenReply that
// succeeded): a real handle of its own, so its value can never be taken by
// another object while the device stays open.
HANDLE LocalHandleOf(const std::shared_ptr<CCardHostLink>& link, const HostReply& reply) {
    cardhost::OpenReply opened;
    std::memcpy(&opened, reply.payload.data(), sizeof(opened));
    HANDLE hLocal = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (hLocal == nullptr) {
        cardhost::CloseRequest close{opened.handle};
        HostReply closed;
        link->Transact(MessageType::Close, {{&close, sizeof(close)}}, &closed);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
    std::lock_guard<std::mutex> guard(g_handleLock);
    g_devices[hLocal] = DeviceHandle{link, opened.handle};
    return hLocal;
}

// One pin request on a pin handle and its answer's counters.
BOOL PinRequest(HANDLE hPin, MessageType type, const void* body, DWORD bodyBytes, PinSessionStatus* status) {
    DeviceHandle device;
    if (!LookupDevice(hPin, &device)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    HostReply reply;
    int32_t result = 0;
    const uint64_t pin = device.hostHandle;
    const BOOL sent = device.link->Transact(type, {{&pin, sizeof(pin)}, {body, bodyBytes}}, &reply);
    if (!sent || !ReplyStatus(reply, MessageType::PinStatusReply, sizeof(cardhost::PinStatusReply), &result)) {
        SetLastError(ERROR_DEVICE_NOT_CONNECTED);
        return FALSE;
    }
    if (reply.type == MessageType::PinStatusReply && status != nullptr) {
        cardhost::PinStatusReply answer;
        std::memcpy(&answer, reply.payload.data(), sizeof(answer));
        *status = PinSessionStatus{answer.state, answer.queued, answer.transferred, answer.position, answer.underruns};
    }
    if (result < 0) {
        SetLastError(NtStatusToWin32(result));
        return FALSE;
    }
    return TRUE;
}

}  // namespace

bool LookupCardHandle(HANDLE h, std::shared_ptr<CCardHostLink>* link, uint64_t* hostHandle) {
    DeviceHandle device;
    if (!LookupDevice(h, &device)) {
        return false;
    }
    *link = device.link;
    *hostHandle = device.hostHandle;
    return true;
}

std::shared_ptr<CCardHostLink> CurrentLink() {
    std::lock_guard<std::mutex> guard(g_linkLock);
    if (g_link && !g_link->IsBroken()) {
        return g_link;
    }
    g_link.reset();
    if (!g_bSettingsChosen) {
        CardHostSettings settings;
        if (ReadCardHostSettings(HKEY_LOCAL_MACHINE, kCardHostKey, &settings) != ERROR_SUCCESS) {
            return nullptr;
        }
        g_settings = settings;
    }
    g_link = CCardHostLink::Connect(g_settings);
    return g_link;
}

LSTATUS ReadCardHostSettings(HKEY root, LPCSTR subKey, CardHostSettings* settings) {
    HKEY hKey = nullptr;
    LSTATUS status = RegOpenKeyExA(root, subKey, 0, KEY_READ, &hKey);
    if (status != ERROR_SUCCESS) {
        return status;
    }
    auto readText = [hKey](LPCSTR name, std::string* text) {
        char value[MAX_PATH * 2];
        DWORD bytes = sizeof(value);
        LSTATUS result = RegGetValueA(hKey, nullptr, name, RRF_RT_REG_SZ, nullptr, value, &bytes);
        if (result == ERROR_SUCCESS) {
            text->assign(value);
        }
        return result;
    };
    CardHostSettings read;
    read.address = "127.0.0.1";
    readText("Address", &read.address);
    DWORD port = 0;
    DWORD bytes = sizeof(port);
    if (RegGetValueA(hKey, nullptr, "Port", RRF_RT_REG_DWORD, nullptr, &port, &bytes) == ERROR_SUCCESS) {
        read.port = port;
    }
    readText("PortFile", &read.portFile);
    status = readText("SecretFile", &read.secretFile);
    RegCloseKey(hKey);
    if (status == ERROR_SUCCESS) {
        *settings = read;
    }
    return status;
}

void UseCardHost(const CardHostSettings& settings) {
    std::shared_ptr<CCardHostLink> old;
    {
        std::lock_guard<std::mutex> guard(g_linkLock);
        g_bSettingsChosen = true;
        g_settings = settings;
        old = std::move(g_link);
    }
    if (old) {
        old->Shutdown();
    }
}

HANDLE CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes,
                   HANDLE hTemplateFile) {
    if (lpFileName == nullptr || !IsDevicePath(lpFileName)) {
        return ::CreateFileA(lpFileName, dwDesiredAccess, dwShareMode, lpSecurityAttributes, dwCreationDisposition,
                             dwFlagsAndAttributes, hTemplateFile);
    }
    std::shared_ptr<CCardHostLink> link = CurrentLink();
    if (!link) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    cardhost::OpenRequest request{static_cast<uint32_t>(std::strlen(lpFileName))};
    HostReply reply;
    int32_t status = 0;
    if (!link->Transact(MessageType::Open, {{&request, sizeof(request)}, {lpFileName, request.pathBytes}}, &reply) ||
        !ReplyStatus(reply, MessageType::OpenReply, sizeof(cardhost::OpenReply), &status)) {
        SetLastError(ERROR_DEVICE_NOT_CONNECTED);
        return INVALID_HANDLE_VALUE;
    }
    if (status < 0) {
        SetLastError(NtStatusToWin32(status));
        return INVALID_HANDLE_VALUE;
    }
    HANDLE hLocal = LocalHandleOf(link, reply);
    if (hLocal != INVALID_HANDLE_VALUE && IsHidInterfacePath(lpFileName)) {
        cardhost::OpenReply opened;
        std::memcpy(&opened, reply.payload.data(), sizeof(opened));
        RegisterHidHandle(hLocal, link.get(), opened.handle);
    }
    return hLocal;
}

BOOL DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize, LPVOID lpOutBuffer,
                     DWORD nOutBufferSize, LPDWORD lpBytesReturned, LPOVERLAPPED lpOverlapped) {
    DeviceHandle device;
    if (!LookupDevice(hDevice, &device)) {
        return ::DeviceIoControl(hDevice, dwIoControlCode, lpInBuffer, nInBufferSize, lpOutBuffer, nOutBufferSize,
                                 lpBytesReturned, lpOverlapped);
    }
    if (lpBytesReturned != nullptr) {
        *lpBytesReturned = 0;
    }
    if (lpOverlapped != nullptr) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    if ((lpInBuffer == nullptr && nInBufferSize != 0) || (lpOutBuffer == nullptr && nOutBufferSize != 0) ||
        uint64_t{nInBufferSize} + nOutBufferSize + sizeof(cardhost::IoctlRequest) > cardhost::kMaxPayload) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    cardhost::IoctlRequest request{device.hostHandle, dwIoControlCode, nInBufferSize, nOutBufferSize};
    HostReply reply;
    int32_t status = 0;
    if (!device.link->Transact(
            MessageType::DeviceControl,
            {{&request, sizeof(request)}, {lpInBuffer, nInBufferSize}, {lpOutBuffer, nOutBufferSize}}, &reply) ||
        !ReplyStatus(reply, MessageType::IoctlReply, sizeof(cardhost::IoctlReply), &status)) {
        SetLastError(ERROR_DEVICE_NOT_CONNECTED);
        return FALSE;
    }
    if (reply.type == MessageType::IoctlReply) {
        cardhost::IoctlReply answer;
        std::memcpy(&answer, reply.payload.data(), sizeof(answer));
        const size_t bytes = reply.payload.size() - sizeof(answer);
        if (bytes > nOutBufferSize || bytes > answer.information) {
            SeamTrace("[win::DeviceIoControl] reply of %lu bytes for a buffer of %lu\n",
                      static_cast<unsigned long>(bytes), nOutBufferSize);
            SetLastError(ERROR_INVALID_DATA);
            return FALSE;
        }
        if (bytes != 0) {
            std::memcpy(lpOutBuffer, reply.payload.data() + sizeof(answer), bytes);
        }
        // As on Windows, a warning keeps the driver's count: a size query
        // fails with ERROR_MORE_DATA and the size it needs. An error returns none.
        const bool bError = (static_cast<uint32_t>(status) >> 30) == 3;  // severity "error"
        if (lpBytesReturned != nullptr && !bError) {
            *lpBytesReturned = answer.information;
        }
    }
    if (status < 0) {
        SetLastError(NtStatusToWin32(status));
        return FALSE;
    }
    return TRUE;
}

HANDLE PinOpen(HANDLE hFilter, ULONG pinId, const void* format, DWORD formatBytes) {
    DeviceHandle device;
    if (!LookupDevice(hFilter, &device) || format == nullptr || formatBytes == 0 ||
        formatBytes > cardhost::kMaxPayload - sizeof(cardhost::PinOpenRequest)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    cardhost::PinOpenRequest request{device.hostHandle, pinId, formatBytes};
    HostReply reply;
    int32_t status = 0;
    if (!device.link->Transact(MessageType::PinOpen, {{&request, sizeof(request)}, {format, formatBytes}}, &reply) ||
        !ReplyStatus(reply, MessageType::OpenReply, sizeof(cardhost::OpenReply), &status)) {
        SetLastError(ERROR_DEVICE_NOT_CONNECTED);
        return INVALID_HANDLE_VALUE;
    }
    if (status < 0) {
        SetLastError(NtStatusToWin32(status));
        return INVALID_HANDLE_VALUE;
    }
    return LocalHandleOf(device.link, reply);
}

BOOL PinSetState(HANDLE hPin, ULONG state, PinSessionStatus* status) {
    const uint32_t value = state;
    return PinRequest(hPin, MessageType::PinState, &value, sizeof(value), status);
}

BOOL PinWrite(HANDLE hPin, const void* data, DWORD bytes, PinSessionStatus* status) {
    if ((data == nullptr && bytes != 0) || bytes > cardhost::kMaxPayload - sizeof(cardhost::PinHandle)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return PinRequest(hPin, MessageType::PinWrite, data, bytes, status);
}

BOOL PinGetStatus(HANDLE hPin, PinSessionStatus* status) {
    return PinRequest(hPin, MessageType::PinStatus, nullptr, 0, status);
}

BOOL CloseHandle(HANDLE hObject) {
    DeviceHandle device;
    bool bDevice = false;
    {
        std::lock_guard<std::mutex> guard(g_handleLock);
        auto it = g_devices.find(hObject);
        if (it != g_devices.end()) {
            device = std::move(it->second);
            g_devices.erase(it);
            bDevice = true;
        } else {
            auto event = g_events.find(reinterpret_cast<uint64_t>(hObject));
            if (event != g_events.end()) {
                ::CloseHandle(event->second);
                g_events.erase(event);
            }
        }
    }
    if (bDevice) {
        ForgetHidHandle(hObject);
        cardhost::CloseRequest request{device.hostHandle};
        HostReply reply;
        device.link->Transact(MessageType::Close, {{&request, sizeof(request)}}, &reply);
    }
    return ::CloseHandle(hObject);
}

BOOL RegisterEventHandle(HANDLE hEvent) {
    HANDLE hOwn = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), hEvent, GetCurrentProcess(), &hOwn, EVENT_MODIFY_STATE, FALSE, 0)) {
        return FALSE;
    }
    std::lock_guard<std::mutex> guard(g_handleLock);
    HANDLE& slot = g_events[reinterpret_cast<uint64_t>(hEvent)];
    if (slot != nullptr) {
        ::CloseHandle(slot);
    }
    slot = hOwn;
    return TRUE;
}

void SignalRegisteredEvent(uint64_t handleValue) {
    std::lock_guard<std::mutex> guard(g_handleLock);
    auto it = g_events.find(handleValue);
    if (it == g_events.end()) {
        SeamTrace("[win::SignalRegisteredEvent] no event registered as 0x%llX\n",
                  static_cast<unsigned long long>(handleValue));
        return;
    }
    SetEvent(it->second);
}

}  // namespace win
