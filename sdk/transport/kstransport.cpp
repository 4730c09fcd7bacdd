// The kernel-streaming property transport: one GET or SET per call.
#include "transport/kstransport.h"

#include "LxDevice.h"

#include <win/devio.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// At most this many topology interfaces are examined per enumeration.
constexpr DWORD kMaxInterfacesExamined = 16;
// Bounds the unchecked window-list walk against a damaged count.
constexpr ULONG kMaxListedWindows = 1024;

BOOL KsSendProperty(HANDLE hFilter, REFGUID set, ULONG id, ULONG flags, void* buffer, ULONG size) {
    KSPROPERTY property{set, id, flags};
    DWORD returned = 0;
    return win::DeviceIoControl(hFilter, IOCTL_KS_PROPERTY, &property, sizeof(property), buffer, size, &returned,
                                nullptr)
               ? TRUE
               : FALSE;
}

HANDLE KsOpenFilter(const char* path) {
    return win::CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
}

BOOL KsRequest(REFGUID set, const LxDevicePathRecord* record, ULONG id, ULONG flags, void* buffer, ULONG size) {
    if (record == nullptr) {
        return FALSE;
    }
    HANDLE hFilter = KsOpenFilter(record->DevicePath);
    if (hFilter == INVALID_HANDLE_VALUE) {
        return FALSE;
    }
    BOOL ok = KsSendProperty(hFilter, set, id, flags, buffer, size);
    win::CloseHandle(hFilter);
    return ok;
}

// The reference string is what follows the path's last backslash.
BOOL RedirectToConverter(char* path) {
    char* reference = std::strrchr(path, '\\');
    if (reference == nullptr || reference[1] == '\0' || reference[2] == '\0') {
        return FALSE;
    }
    reference[1] = 'c';
    reference[2] = 'p';
    return TRUE;
}

BOOL AlreadyStored(PSP_DEVICE_INTERFACE_DETAIL_DATA_A* details, int count, const char* path) {
    for (int i = 0; i < count; ++i) {
        if (lstrcmpiA(details[i]->DevicePath, path) == 0) {
            return TRUE;
        }
    }
    return FALSE;
}

// Windows handles stored as 32-bit values widen by sign extension.
HWND WindowFromValue(ULONG value) {
    return reinterpret_cast<HWND>(static_cast<LONG_PTR>(static_cast<LONG>(value)));
}

}  // namespace

BOOL KsPropertyGet(REFGUID set, const LxDevicePathRecord* record, ULONG id, void* buffer, ULONG size) {
    return KsRequest(set, record, id, KSPROPERTY_TYPE_GET, buffer, size);
}

BOOL KsPropertySet(REFGUID set, const LxDevicePathRecord* record, ULONG id, void* buffer, ULONG size) {
    return KsRequest(set, record, id, KSPROPERTY_TYPE_SET, buffer, size);
}

BOOL KsProbeDevice(REFGUID set, const LxDevicePathRecord* record) {
    BYTE info[12];
    return KsPropertyGet(set, record, KSPROPERTY_LXAUDIO_DEVICE_INFO, info, sizeof(info));
}

BOOL KsEnumerateTopologyFilters(REFGUID set, PSP_DEVICE_INTERFACE_DETAIL_DATA_A* details, char* instanceIds,
                                int idWidth, int capacity, int* count, BOOL redirect) {
    *count = 0;
    HDEVINFO hDevInfo =
        win::SetupDiGetClassDevsA(&KSCATEGORY_TOPOLOGY, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (hDevInfo == INVALID_HANDLE_VALUE) {
        return FALSE;
    }
    for (DWORD index = 0; index < kMaxInterfacesExamined && *count < capacity; ++index) {
        SP_DEVICE_INTERFACE_DATA interfaceData{};
        interfaceData.cbSize = sizeof(interfaceData);
        if (!win::SetupDiEnumDeviceInterfaces(hDevInfo, nullptr, &KSCATEGORY_TOPOLOGY, index, &interfaceData)) {
            break;
        }

        // A failure to read the detail or the instance id ends the walk.
        DWORD cbDetail = 0;
        win::SetupDiGetDeviceInterfaceDetailA(hDevInfo, &interfaceData, nullptr, 0, &cbDetail, nullptr);
        if (cbDetail < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) {
            break;
        }
        auto* detail = static_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(std::calloc(1, cbDetail));
        if (detail == nullptr) {
            break;
        }
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
        SP_DEVINFO_DATA devInfo{};
        devInfo.cbSize = sizeof(devInfo);
        char instanceId[512];
        if (!win::SetupDiGetDeviceInterfaceDetailA(hDevInfo, &interfaceData, detail, cbDetail, nullptr, &devInfo) ||
            !win::SetupDiGetDeviceInstanceIdA(hDevInfo, &devInfo, instanceId, sizeof(instanceId), nullptr)) {
            std::free(detail);
            break;
        }

        if (std::strlen(detail->DevicePath) >= sizeof(LxDevicePathRecord::DevicePath) ||
            std::strlen(instanceId) >= static_cast<size_t>(idWidth) ||
            (redirect && !RedirectToConverter(detail->DevicePath))) {
            std::free(detail);
            continue;
        }
        // Every topology filter of a card redirects to the same converter
        // filter; it is one device, stored once.
        if (redirect && AlreadyStored(details, *count, detail->DevicePath)) {
            std::free(detail);
            continue;
        }
        HANDLE hFilter = KsOpenFilter(detail->DevicePath);
        if (hFilter == INVALID_HANDLE_VALUE) {
            DWORD error = GetLastError();
            std::free(detail);
            if (error == ERROR_NO_MORE_ITEMS) {
                break;
            }
            continue;
        }
        BYTE info[12];
        BOOL answered =
            KsSendProperty(hFilter, set, KSPROPERTY_LXAUDIO_DEVICE_INFO, KSPROPERTY_TYPE_GET, info, sizeof(info));
        win::CloseHandle(hFilter);
        if (!answered) {
            std::free(detail);
            continue;
        }
        detail->cbSize = cbDetail;
        details[*count] = detail;
        std::strcpy(instanceIds + static_cast<size_t>(*count) * idWidth, instanceId);
        ++*count;
    }
    win::SetupDiDestroyDeviceInfoList(hDevInfo);
    return *count > 0;
}

void KsFreeDetailCopy(PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail) {
    std::free(detail);
}

BOOL KsMakeDevicePathRecord(const SP_DEVICE_INTERFACE_DETAIL_DATA_A* detail, LxDevicePathRecord* record) {
    if (detail == nullptr) {
        return FALSE;
    }
    std::memset(record, 0, sizeof(*record));
    record->cbSize = detail->cbSize;
    std::strncpy(record->DevicePath, detail->DevicePath, sizeof(record->DevicePath) - 1);
    return TRUE;
}

namespace {

CRITICAL_SECTION g_selectionLock;
INIT_ONCE g_selectionLockOnce = INIT_ONCE_STATIC_INIT;

BOOL CALLBACK InitSelectionLock(PINIT_ONCE, PVOID, PVOID*) {
    InitializeCriticalSection(&g_selectionLock);
    return TRUE;
}

}  // namespace

CKsSelectionLock::CKsSelectionLock() {
    InitOnceExecuteOnce(&g_selectionLockOnce, InitSelectionLock, nullptr, nullptr);
    EnterCriticalSection(&g_selectionLock);
}

CKsSelectionLock::~CKsSelectionLock() {
    LeaveCriticalSection(&g_selectionLock);
}

BOOL AccessDriverValue(REFGUID set, const LxDevicePathRecord* record, BOOL write, const char* name, ULONG* value) {
    LxNamedValueRecord named{};
    if (name == nullptr || std::strlen(name) >= sizeof(named.szName)) {
        return FALSE;
    }
    std::strcpy(named.szName, name);
    if (write) {
        named.dwValue = *value;
        return KsPropertySet(set, record, KSPROPERTY_LXAUDIO_USER_VALUE, &named, sizeof(named));
    }
    // 0xFFFFFFFF is never stored: it selects the name for the GET that follows.
    named.dwValue = 0xFFFFFFFF;
    CKsSelectionLock pair;
    if (!KsPropertySet(set, record, KSPROPERTY_LXAUDIO_USER_VALUE, &named, sizeof(named)) ||
        !KsPropertyGet(set, record, KSPROPERTY_LXAUDIO_USER_VALUE, &named, sizeof(named))) {
        return FALSE;
    }
    *value = named.dwValue;
    return TRUE;
}

BOOL BroadcastToRegisteredWindows(REFGUID set, const LxDevicePathRecord* record, UINT message, WPARAM wParam,
                                  LPARAM lParam) {
    ULONG count = 0;
    if (!AccessDriverValue(set, record, FALSE, "InstCount", &count) || count < 1 || count > 9) {
        return FALSE;
    }
    for (ULONG i = 0; i < count; ++i) {
        char name[16];
        std::snprintf(name, sizeof(name), "Inst%lu", i);
        ULONG value = 0;
        if (AccessDriverValue(set, record, FALSE, name, &value) && IsWindow(WindowFromValue(value))) {
            PostMessageA(WindowFromValue(value), message, wParam, lParam);
        }
    }
    return TRUE;
}

BOOL PostNotifyToRegisteredWindows(REFGUID set, const LxDevicePathRecord* record, WPARAM wParam) {
    ULONG count = 0;
    if (!AccessDriverValue(set, record, FALSE, "InstCount", &count)) {
        return TRUE;
    }
    for (ULONG i = 0; i < count && i < kMaxListedWindows; ++i) {
        char name[16];
        std::snprintf(name, sizeof(name), "Inst%lu", i);
        ULONG value = 0;
        if (AccessDriverValue(set, record, FALSE, name, &value) && value != 0) {
            PostMessageA(WindowFromValue(value), WM_LXI_NOTIFY, wParam, 0);
        }
    }
    return TRUE;
}

BOOL KsRegisterDriverEvent(REFGUID set, const LxDevicePathRecord* record, HANDLE hEvent, ULONG operation, ULONG code,
                           ULONG eventClass) {
    if (operation == LX_EVENT_REGISTER && !win::RegisterEventHandle(hEvent)) {
        return FALSE;
    }
    LxDriverEventRecord event{reinterpret_cast<ULONGLONG>(hEvent), operation, 0, code, eventClass};
    return KsPropertySet(set, record, KSPROPERTY_LXAUDIO_EVENT, &event, sizeof(event));
}
