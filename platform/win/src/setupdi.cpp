// Device-interface sets as the card host lists them.
#include "cardhostlink.h"

#include <cstddef>
#include <cstring>
#include <set>

namespace win {

using cardhost::MessageType;

namespace {

struct InterfaceEntry {
    GUID category;
    std::string path;
    std::string instanceId;
};

struct DeviceInterfaceSet {
    std::vector<InterfaceEntry> entries;
};

std::mutex g_setLock;
std::set<DeviceInterfaceSet*> g_sets;  // the live sets, so a stale HDEVINFO is refused

DeviceInterfaceSet* LookupSet(HDEVINFO h) {
    std::lock_guard<std::mutex> guard(g_setLock);
    auto it = g_sets.find(static_cast<DeviceInterfaceSet*>(h));
    if (it == g_sets.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return *it;
}

// EnumReply: u32 count, then per interface an EnumEntry, its path and its
// instance id. A malformed list yields nothing rather than a partial one.
bool ParseEnumReply(const std::vector<BYTE>& payload, std::vector<InterfaceEntry>* entries) {
    size_t at = 0;
    auto take = [&](void* out, size_t bytes) {
        if (payload.size() - at < bytes) {
            return false;
        }
        std::memcpy(out, payload.data() + at, bytes);
        at += bytes;
        return true;
    };
    uint32_t count = 0;
    if (!take(&count, sizeof(count))) {
        return false;
    }
    for (uint32_t i = 0; i < count; ++i) {
        cardhost::EnumEntry entry;
        if (!take(&entry, sizeof(entry)) || payload.size() - at < uint64_t{entry.pathBytes} + entry.instanceIdBytes) {
            return false;
        }
        InterfaceEntry parsed;
        std::memcpy(&parsed.category, entry.category, sizeof(GUID));
        parsed.path.assign(reinterpret_cast<const char*>(payload.data() + at), entry.pathBytes);
        at += entry.pathBytes;
        parsed.instanceId.assign(reinterpret_cast<const char*>(payload.data() + at), entry.instanceIdBytes);
        at += entry.instanceIdBytes;
        entries->push_back(std::move(parsed));
    }
    return true;
}

void ListInterfaces(const GUID& category, std::vector<InterfaceEntry>* entries) {
    std::shared_ptr<CCardHostLink> link = CurrentLink();
    if (!link) {
        return;
    }
    cardhost::EnumRequest request;
    std::memcpy(request.category, &category, sizeof(request.category));
    HostReply reply;
    if (!link->Transact(MessageType::EnumInterfaces, {{&request, sizeof(request)}}, &reply) ||
        reply.type != MessageType::EnumReply || !ParseEnumReply(reply.payload, entries)) {
        SeamTrace("[win::SetupDiGetClassDevsA] the card host gave no interface list\n");
        entries->clear();
    }
}

const InterfaceEntry* EntryOf(DeviceInterfaceSet* set, ULONG_PTR reserved) {
    if (reserved == 0 || reserved > set->entries.size()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return &set->entries[reserved - 1];
}

}  // namespace

HDEVINFO SetupDiGetClassDevsA(const GUID* ClassGuid, PCSTR Enumerator, HWND hwndParent, DWORD Flags) {
    auto* set = new DeviceInterfaceSet;
    if (ClassGuid != nullptr && (Flags & DIGCF_DEVICEINTERFACE) != 0 && (Flags & DIGCF_ALLCLASSES) == 0) {
        ListInterfaces(*ClassGuid, &set->entries);
        if (Enumerator != nullptr) {
            std::erase_if(set->entries, [Enumerator](const InterfaceEntry& e) {
                return lstrcmpiA(e.instanceId.c_str(), Enumerator) != 0;
            });
        }
    }
    std::lock_guard<std::mutex> guard(g_setLock);
    g_sets.insert(set);
    return set;
}

BOOL SetupDiEnumDeviceInterfaces(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                 const GUID* InterfaceClassGuid, DWORD MemberIndex,
                                 PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData) {
    DeviceInterfaceSet* set = LookupSet(DeviceInfoSet);
    if (set == nullptr) {
        return FALSE;
    }
    if (InterfaceClassGuid == nullptr || DeviceInterfaceData == nullptr ||
        DeviceInterfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) {
        SetLastError(ERROR_INVALID_USER_BUFFER);
        return FALSE;
    }
    DWORD seen = 0;
    for (size_t i = 0; i < set->entries.size(); ++i) {
        const InterfaceEntry& entry = set->entries[i];
        if (DeviceInfoData != nullptr && DeviceInfoData->Reserved != i + 1) {
            continue;
        }
        if (!IsEqualGUID(entry.category, *InterfaceClassGuid) || seen++ != MemberIndex) {
            continue;
        }
        DeviceInterfaceData->InterfaceClassGuid = entry.category;
        DeviceInterfaceData->Flags = SPINT_ACTIVE;
        DeviceInterfaceData->Reserved = i + 1;
        return TRUE;
    }
    SetLastError(ERROR_NO_MORE_ITEMS);
    return FALSE;
}

BOOL SetupDiGetDeviceInterfaceDetailA(HDEVINFO DeviceInfoSet, PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData,
                                      PSP_DEVICE_INTERFACE_DETAIL_DATA_A DeviceInterfaceDetailData,
                                      DWORD DeviceInterfaceDetailDataSize, PDWORD RequiredSize,
                                      PSP_DEVINFO_DATA DeviceInfoData) {
    DeviceInterfaceSet* set = LookupSet(DeviceInfoSet);
    if (set == nullptr) {
        return FALSE;
    }
    if (DeviceInterfaceData == nullptr || DeviceInterfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA) ||
        (DeviceInfoData != nullptr && DeviceInfoData->cbSize != sizeof(SP_DEVINFO_DATA))) {
        SetLastError(ERROR_INVALID_USER_BUFFER);
        return FALSE;
    }
    const InterfaceEntry* entry = EntryOf(set, DeviceInterfaceData->Reserved);
    if (entry == nullptr) {
        return FALSE;
    }
    DWORD required =
        static_cast<DWORD>(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath) + entry->path.size() + 1);
    if (RequiredSize != nullptr) {
        *RequiredSize = required;
    }
    if (DeviceInfoData != nullptr) {
        DeviceInfoData->ClassGuid = GUID{};
        DeviceInfoData->DevInst = static_cast<DWORD>(DeviceInterfaceData->Reserved);
        DeviceInfoData->Reserved = DeviceInterfaceData->Reserved;
    }
    if (DeviceInterfaceDetailData == nullptr) {
        SetLastError(DeviceInterfaceDetailDataSize == 0 ? ERROR_INSUFFICIENT_BUFFER : ERROR_INVALID_USER_BUFFER);
        return FALSE;
    }
    if (DeviceInterfaceDetailData->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) {
        SetLastError(ERROR_INVALID_USER_BUFFER);
        return FALSE;
    }
    if (DeviceInterfaceDetailDataSize < required) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(DeviceInterfaceDetailData->DevicePath, entry->path.c_str(), entry->path.size() + 1);
    return TRUE;
}

BOOL SetupDiGetDeviceInstanceIdA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, PSTR DeviceInstanceId,
                                 DWORD DeviceInstanceIdSize, PDWORD RequiredSize) {
    DeviceInterfaceSet* set = LookupSet(DeviceInfoSet);
    if (set == nullptr) {
        return FALSE;
    }
    if (DeviceInfoData == nullptr || DeviceInfoData->cbSize != sizeof(SP_DEVINFO_DATA)) {
        SetLastError(ERROR_INVALID_USER_BUFFER);
        return FALSE;
    }
    const InterfaceEntry* entry = EntryOf(set, DeviceInfoData->Reserved);
    if (entry == nullptr) {
        return FALSE;
    }
    DWORD required = static_cast<DWORD>(entry->instanceId.size() + 1);
    if (RequiredSize != nullptr) {
        *RequiredSize = required;
    }
    if (DeviceInstanceId == nullptr || DeviceInstanceIdSize < required) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(DeviceInstanceId, entry->instanceId.c_str(), required);
    return TRUE;
}

BOOL SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet) {
    std::lock_guard<std::mutex> guard(g_setLock);
    auto it = g_sets.find(static_cast<DeviceInterfaceSet*>(DeviceInfoSet));
    if (it == g_sets.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    delete *it;
    g_sets.erase(it);
    return TRUE;
}

}  // namespace win
