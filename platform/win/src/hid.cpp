// HID collections of the card host's USB devices: the HID class's calls and
// the overlapped reads and writes of their handles. Input reports arrive on
// the connection's reader thread and wait in the handle's queue, or complete
// the oldest read in progress.
// Winsock (through the link's header) before windows.h.
#include "cardhostlink.h"

#include "win/hid.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <set>

namespace win {

using cardhost::MessageType;

namespace {

const GUID kHidClass = {0x4D1E55B2, 0xF16F, 0x11CF, {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};
constexpr DWORD kCollectionInformation = 0x000B01A8;
constexpr DWORD kCollectionDescriptor = 0x000B0193;
constexpr DWORD kFlushQueue = 0x000B0197;
// Reports nobody reads are dropped oldest first past this many.
constexpr size_t kMaxQueuedReports = 256;
constexpr ULONG_PTR kStatusPending = 0x00000103;
constexpr ULONG_PTR kStatusCancelled = 0xC0000120;
constexpr ULONG_PTR kStatusDeviceGone = 0xC00000C0;

#pragma pack(push, 1)
struct CollectionInformation {
    ULONG descriptorSize;
    BYTE polled;
    BYTE reserved;
    USHORT vendorId;
    USHORT productId;
    USHORT versionNumber;
};
#pragma pack(pop)

struct PendingRead {
    LPOVERLAPPED overlapped;
    BYTE* buffer;
    DWORD bytes;
};

// One open HID collection.
struct HidHandle {
    CCardHostLink* link;
    uint64_t hostHandle;
    bool bGone = false;
    std::deque<std::vector<BYTE>> reports;
    std::deque<PendingRead> reads;
};

std::mutex g_hidLock;  // guards the tables and every HidHandle's fields
std::map<HANDLE, HidHandle> g_hidHandles;
std::set<const void*> g_preparsed;  // preparsed data this seam made

// Ends a read: the report's bytes (as many as fit), or a status without any.
void Complete(const PendingRead& read, ULONG_PTR status, const std::vector<BYTE>* report) {
    DWORD copied = 0;
    if (report != nullptr) {
        copied = static_cast<DWORD>(std::min<size_t>(read.bytes, report->size()));
        std::memcpy(read.buffer, report->data(), copied);
    }
    read.overlapped->Internal = status;
    read.overlapped->InternalHigh = copied;
    if (read.overlapped->hEvent != nullptr) {
        SetEvent(read.overlapped->hEvent);
    }
}

// Ends the handle's reads (all when `overlapped` is null) with `status`.
bool EndReads(HidHandle* hid, LPOVERLAPPED overlapped, ULONG_PTR status) {
    bool ended = false;
    for (auto it = hid->reads.begin(); it != hid->reads.end();) {
        if (overlapped == nullptr || it->overlapped == overlapped) {
            Complete(*it, status, nullptr);
            it = hid->reads.erase(it);
            ended = true;
        } else {
            ++it;
        }
    }
    return ended;
}

DWORD ReadError(ULONG_PTR status) {
    return status == kStatusCancelled ? ERROR_OPERATION_ABORTED : ERROR_DEVICE_NOT_CONNECTED;
}

// The system's hid.dll entry `name`, for handles that are not the card host's.
template <class Function>
Function SystemHid(const char* name) {
    static HMODULE module = LoadLibraryA("hid.dll");
    FARPROC proc = module != nullptr ? GetProcAddress(module, name) : nullptr;
    return reinterpret_cast<Function>(reinterpret_cast<void*>(proc));
}

bool IsHidHandle(HANDLE h) {
    std::lock_guard<std::mutex> guard(g_hidLock);
    return g_hidHandles.count(h) != 0;
}

}  // namespace

bool IsHidInterfacePath(LPCSTR path) {
    const char kClass[] = "{4d1e55b2-f16f-11cf-88cb-001111000030}";
    const size_t length = std::strlen(path);
    const size_t classLength = sizeof(kClass) - 1;
    return length >= classLength && lstrcmpiA(path + length - classLength, kClass) == 0;
}

void RegisterHidHandle(HANDLE hLocal, CCardHostLink* link, uint64_t hostHandle) {
    std::lock_guard<std::mutex> guard(g_hidLock);
    HidHandle& hid = g_hidHandles[hLocal];
    hid.link = link;
    hid.hostHandle = hostHandle;
}

void ForgetHidHandle(HANDLE hLocal) {
    std::lock_guard<std::mutex> guard(g_hidLock);
    auto it = g_hidHandles.find(hLocal);
    if (it != g_hidHandles.end()) {
        EndReads(&it->second, nullptr, kStatusCancelled);
        g_hidHandles.erase(it);
    }
}

void DeliverHidInput(CCardHostLink* link, uint64_t hostHandle, std::vector<BYTE> report) {
    std::lock_guard<std::mutex> guard(g_hidLock);
    for (auto& [local, hid] : g_hidHandles) {
        if (hid.link != link || hid.hostHandle != hostHandle || hid.bGone) {
            continue;
        }
        if (report.empty()) {
            hid.bGone = true;
            hid.reports.clear();
            EndReads(&hid, nullptr, kStatusDeviceGone);
        } else if (!hid.reads.empty()) {
            Complete(hid.reads.front(), 0, &report);
            hid.reads.pop_front();
        } else {
            if (hid.reports.size() == kMaxQueuedReports) {
                hid.reports.pop_front();
            }
            hid.reports.push_back(std::move(report));
        }
        return;
    }
}

void HidLinkLost(CCardHostLink* link) {
    std::lock_guard<std::mutex> guard(g_hidLock);
    for (auto& [local, hid] : g_hidHandles) {
        if (hid.link == link && !hid.bGone) {
            hid.bGone = true;
            hid.reports.clear();
            EndReads(&hid, nullptr, kStatusDeviceGone);
        }
    }
}

void HidD_GetHidGuid(LPGUID HidGuid) {
    if (HidGuid != nullptr) {
        *HidGuid = kHidClass;
    }
}

BOOLEAN HidD_GetAttributes(HANDLE HidDeviceObject, PHIDD_ATTRIBUTES Attributes) {
    if (!IsHidHandle(HidDeviceObject)) {
        auto system = SystemHid<BOOLEAN(NTAPI*)(HANDLE, PHIDD_ATTRIBUTES)>("HidD_GetAttributes");
        return system != nullptr && system(HidDeviceObject, Attributes);
    }
    CollectionInformation information{};
    DWORD returned = 0;
    if (Attributes == nullptr ||
        !DeviceIoControl(HidDeviceObject, kCollectionInformation, nullptr, 0, &information, sizeof(information),
                         &returned, nullptr) ||
        returned != sizeof(information)) {
        return FALSE;
    }
    Attributes->Size = sizeof(HIDD_ATTRIBUTES);
    Attributes->VendorID = information.vendorId;
    Attributes->ProductID = information.productId;
    Attributes->VersionNumber = information.versionNumber;
    return TRUE;
}

BOOLEAN HidD_FlushQueue(HANDLE HidDeviceObject) {
    if (!IsHidHandle(HidDeviceObject)) {
        auto system = SystemHid<BOOLEAN(NTAPI*)(HANDLE)>("HidD_FlushQueue");
        return system != nullptr && system(HidDeviceObject);
    }
    DWORD returned = 0;
    if (!DeviceIoControl(HidDeviceObject, kFlushQueue, nullptr, 0, nullptr, 0, &returned, nullptr)) {
        return FALSE;
    }
    std::lock_guard<std::mutex> guard(g_hidLock);
    auto it = g_hidHandles.find(HidDeviceObject);
    if (it != g_hidHandles.end()) {
        it->second.reports.clear();
    }
    return TRUE;
}

BOOLEAN HidD_GetPreparsedData(HANDLE HidDeviceObject, PHIDP_PREPARSED_DATA* PreparsedData) {
    if (!IsHidHandle(HidDeviceObject)) {
        auto system = SystemHid<BOOLEAN(NTAPI*)(HANDLE, PHIDP_PREPARSED_DATA*)>("HidD_GetPreparsedData");
        return system != nullptr && system(HidDeviceObject, PreparsedData);
    }
    if (PreparsedData == nullptr) {
        return FALSE;
    }
    auto* descriptor = static_cast<cardhost::HidCollectionDescriptor*>(
        LocalAlloc(LMEM_FIXED | LMEM_ZEROINIT, sizeof(cardhost::HidCollectionDescriptor)));
    DWORD returned = 0;
    if (descriptor == nullptr ||
        !DeviceIoControl(HidDeviceObject, kCollectionDescriptor, nullptr, 0, descriptor, sizeof(*descriptor), &returned,
                         nullptr) ||
        returned != sizeof(*descriptor) || descriptor->magic != cardhost::kHidDescriptorMagic) {
        LocalFree(descriptor);
        return FALSE;
    }
    std::lock_guard<std::mutex> guard(g_hidLock);
    g_preparsed.insert(descriptor);
    *PreparsedData = reinterpret_cast<PHIDP_PREPARSED_DATA>(descriptor);
    return TRUE;
}

BOOLEAN HidD_FreePreparsedData(PHIDP_PREPARSED_DATA PreparsedData) {
    {
        std::lock_guard<std::mutex> guard(g_hidLock);
        if (g_preparsed.erase(PreparsedData) == 0) {
            auto system = SystemHid<BOOLEAN(NTAPI*)(PHIDP_PREPARSED_DATA)>("HidD_FreePreparsedData");
            return system != nullptr && system(PreparsedData);
        }
    }
    LocalFree(PreparsedData);
    return TRUE;
}

NTSTATUS HidP_GetCaps(PHIDP_PREPARSED_DATA PreparsedData, PHIDP_CAPS Capabilities) {
    cardhost::HidCollectionDescriptor descriptor{};
    {
        std::lock_guard<std::mutex> guard(g_hidLock);
        if (g_preparsed.count(PreparsedData) == 0) {
            auto system = SystemHid<NTSTATUS(NTAPI*)(PHIDP_PREPARSED_DATA, PHIDP_CAPS)>("HidP_GetCaps");
            return system != nullptr ? system(PreparsedData, Capabilities) : HIDP_STATUS_INVALID_PREPARSED_DATA;
        }
        std::memcpy(&descriptor, PreparsedData, sizeof(descriptor));
    }
    if (Capabilities == nullptr) {
        return HIDP_STATUS_INVALID_PREPARSED_DATA;
    }
    *Capabilities = HIDP_CAPS{};
    Capabilities->Usage = descriptor.usage;
    Capabilities->UsagePage = descriptor.usagePage;
    Capabilities->InputReportByteLength = descriptor.inputReportBytes;
    Capabilities->OutputReportByteLength = descriptor.outputReportBytes;
    Capabilities->FeatureReportByteLength = descriptor.featureReportBytes;
    Capabilities->NumberLinkCollectionNodes = 1;
    return HIDP_STATUS_SUCCESS;
}

BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
              LPOVERLAPPED lpOverlapped) {
    if (!IsHidHandle(hFile)) {
        return ::ReadFile(hFile, lpBuffer, nNumberOfBytesToRead, lpNumberOfBytesRead, lpOverlapped);
    }
    if (lpBuffer == nullptr && nNumberOfBytesToRead != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Without an OVERLAPPED the read waits for its report on an event of its own.
    OVERLAPPED own{};
    LPOVERLAPPED overlapped = lpOverlapped;
    if (overlapped == nullptr) {
        own.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (own.hEvent == nullptr) {
            return FALSE;
        }
        overlapped = &own;
    }
    BOOL done = FALSE;
    DWORD error = ERROR_IO_PENDING;
    {
        std::lock_guard<std::mutex> guard(g_hidLock);
        auto it = g_hidHandles.find(hFile);
        if (it == g_hidHandles.end() || it->second.bGone) {
            error = ERROR_DEVICE_NOT_CONNECTED;
        } else {
            HidHandle& hid = it->second;
            const PendingRead read{overlapped, static_cast<BYTE*>(lpBuffer), nNumberOfBytesToRead};
            if (overlapped->hEvent != nullptr) {
                ResetEvent(overlapped->hEvent);
            }
            if (!hid.reports.empty()) {
                Complete(read, 0, &hid.reports.front());
                hid.reports.pop_front();
                done = TRUE;
            } else {
                overlapped->Internal = kStatusPending;
                overlapped->InternalHigh = 0;
                hid.reads.push_back(read);
            }
        }
    }
    if (overlapped == &own) {
        BOOL ok = FALSE;
        if (error == ERROR_IO_PENDING) {
            ok = win::GetOverlappedResult(hFile, &own, lpNumberOfBytesRead, TRUE);
            error = GetLastError();
        }
        ::CloseHandle(own.hEvent);
        SetLastError(error);
        return ok;
    }
    if (done) {
        if (lpNumberOfBytesRead != nullptr) {
            *lpNumberOfBytesRead = static_cast<DWORD>(overlapped->InternalHigh);
        }
        return TRUE;
    }
    SetLastError(error);
    return FALSE;
}

BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPDWORD lpNumberOfBytesWritten,
               LPOVERLAPPED lpOverlapped) {
    std::shared_ptr<CCardHostLink> link;
    uint64_t hostHandle = 0;
    if (!IsHidHandle(hFile) || !LookupCardHandle(hFile, &link, &hostHandle)) {
        return ::WriteFile(hFile, lpBuffer, nNumberOfBytesToWrite, lpNumberOfBytesWritten, lpOverlapped);
    }
    if (lpNumberOfBytesWritten != nullptr) {
        *lpNumberOfBytesWritten = 0;
    }
    if (lpBuffer == nullptr || nNumberOfBytesToWrite == 0 ||
        nNumberOfBytesToWrite > cardhost::kMaxPayload - sizeof(cardhost::HidWriteRequest)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const cardhost::HidWriteRequest request{hostHandle};
    HostReply reply;
    int32_t status = 0;
    if (!link->Transact(MessageType::HidWrite, {{&request, sizeof(request)}, {lpBuffer, nNumberOfBytesToWrite}},
                        &reply) ||
        reply.payload.size() < sizeof(status)) {
        SetLastError(ERROR_DEVICE_NOT_CONNECTED);
        return FALSE;
    }
    std::memcpy(&status, reply.payload.data(), sizeof(status));
    if (status < 0) {
        SetLastError(NtStatusToWin32(status));
        return FALSE;
    }
    // The report is out when the reply comes: the write is complete.
    if (lpOverlapped != nullptr) {
        lpOverlapped->Internal = 0;
        lpOverlapped->InternalHigh = nNumberOfBytesToWrite;
        if (lpOverlapped->hEvent != nullptr) {
            SetEvent(lpOverlapped->hEvent);
        }
    }
    if (lpNumberOfBytesWritten != nullptr) {
        *lpNumberOfBytesWritten = nNumberOfBytesToWrite;
    }
    return TRUE;
}

BOOL GetOverlappedResult(HANDLE hFile, LPOVERLAPPED lpOverlapped, LPDWORD lpNumberOfBytesTransferred, BOOL bWait) {
    if (!IsHidHandle(hFile)) {
        return ::GetOverlappedResult(hFile, lpOverlapped, lpNumberOfBytesTransferred, bWait);
    }
    if (lpOverlapped == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto status = [lpOverlapped] {
        std::lock_guard<std::mutex> guard(g_hidLock);
        return lpOverlapped->Internal;
    };
    ULONG_PTR now = status();
    while (now == kStatusPending && bWait && lpOverlapped->hEvent != nullptr) {
        WaitForSingleObject(lpOverlapped->hEvent, INFINITE);
        now = status();
    }
    if (now == kStatusPending) {
        SetLastError(ERROR_IO_INCOMPLETE);
        return FALSE;
    }
    if (lpNumberOfBytesTransferred != nullptr) {
        *lpNumberOfBytesTransferred = static_cast<DWORD>(lpOverlapped->InternalHigh);
    }
    if (now != 0) {
        SetLastError(ReadError(now));
        return FALSE;
    }
    return TRUE;
}

BOOL CancelIo(HANDLE hFile) {
    return IsHidHandle(hFile) ? CancelIoEx(hFile, nullptr) : ::CancelIo(hFile);
}

BOOL CancelIoEx(HANDLE hFile, LPOVERLAPPED lpOverlapped) {
    {
        std::lock_guard<std::mutex> guard(g_hidLock);
        auto it = g_hidHandles.find(hFile);
        if (it != g_hidHandles.end()) {
            if (EndReads(&it->second, lpOverlapped, kStatusCancelled)) {
                return TRUE;
            }
            SetLastError(ERROR_NOT_FOUND);
            return FALSE;
        }
    }
    return ::CancelIoEx(hFile, lpOverlapped);
}

size_t HidReadsInFlightForTest() {
    std::lock_guard<std::mutex> guard(g_hidLock);
    size_t reads = 0;
    for (const auto& [local, hid] : g_hidHandles) {
        reads += hid.reads.size();
    }
    return reads;
}

}  // namespace win
