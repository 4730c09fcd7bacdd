// The kernel-streaming property transport: every feature reaches the driver
// through one GET or SET on a topology filter, opened and closed per call.
// Helpers return 1 on success and 0 on failure.
#pragma once

#include <windows.h>
#include <setupapi.h>

#include "LxDevice.h"

// The property request of the kernel-streaming property model.
struct KSPROPERTY {
    GUID Set;
    ULONG Id;
    ULONG Flags;
};
static_assert(sizeof(KSPROPERTY) == 24);

constexpr ULONG KSPROPERTY_TYPE_GET = 0x00000001;
constexpr ULONG KSPROPERTY_TYPE_SET = 0x00000002;
// CTL_CODE(FILE_DEVICE_KS, 0x000, METHOD_NEITHER, FILE_ANY_ACCESS)
constexpr DWORD IOCTL_KS_PROPERTY = 0x002F0003;

// {DDA54A40-1E4C-11D1-A050-405705C10000}
inline constexpr GUID KSCATEGORY_TOPOLOGY = {
    0xDDA54A40, 0x1E4C, 0x11D1, {0xA0, 0x50, 0x40, 0x57, 0x05, 0xC1, 0x00, 0x00}};
// {51D0011F-CC76-4A8B-9098-D637D44B60CD}
inline constexpr GUID KSPROPSETID_LxAudio = {
    0x51D0011F, 0xCC76, 0x4A8B, {0x90, 0x98, 0xD6, 0x37, 0xD4, 0x4B, 0x60, 0xCD}};
// {3821E0E8-4500-4C52-892B-EDAF71C17ECD}
inline constexpr GUID KSPROPSETID_LxConverter = {
    0x3821E0E8, 0x4500, 0x4C52, {0x89, 0x2B, 0xED, 0xAF, 0x71, 0xC1, 0x7E, 0xCD}};

// Properties of the private sets that the transport itself sends.
constexpr ULONG KSPROPERTY_LXAUDIO_DEVICE_INFO = 1;
constexpr ULONG KSPROPERTY_LXAUDIO_VERSION = 48;
constexpr ULONG KSPROPERTY_LXAUDIO_USER_VALUE = 106;
constexpr ULONG KSPROPERTY_LXAUDIO_HW_STATE_24 = 107;
constexpr ULONG KSPROPERTY_LXAUDIO_EVENT = 109;

// Property 106: a value of the driver's named-value store.
struct LxNamedValueRecord {
    char szName[256];
    ULONG dwValue;
};
static_assert(sizeof(LxNamedValueRecord) == 260);

// Property 109: registers or removes an event under a driver key.
struct LxDriverEventRecord {
    ULONGLONG hEvent;  // the process's own event handle, zero-extended
    ULONG dwOperation;
    ULONG dwReserved;
    ULONG dwCode;
    ULONG dwClass;
};
static_assert(sizeof(LxDriverEventRecord) == 24);

constexpr ULONG LX_EVENT_UNREGISTER = 0;
constexpr ULONG LX_EVENT_REGISTER = 1;

// Held across each select-then-GET pair (selector reads, named values,
// version texts): the driver remembers one selection per client, and every
// thread of this process is the same client.
class CKsSelectionLock {
public:
    CKsSelectionLock();
    ~CKsSelectionLock();
    CKsSelectionLock(const CKsSelectionLock&) = delete;
    CKsSelectionLock& operator=(const CKsSelectionLock&) = delete;
};

BOOL KsPropertyGet(REFGUID set, const LxDevicePathRecord* record, ULONG id, void* buffer, ULONG size);
BOOL KsPropertySet(REFGUID set, const LxDevicePathRecord* record, ULONG id, void* buffer, ULONG size);

// TRUE when the filter answers property 1 of the set.
BOOL KsProbeDevice(REFGUID set, const LxDevicePathRecord* record);

// Stores the topology filters that answer property 1 of the set, at most
// `capacity` of the first 16 interfaces: a heap copy of each detail block
// (its first four bytes holding the block's byte size; free it with
// KsFreeDetailCopy) and the device instance id in an entry `idWidth` bytes
// wide. With `redirect`, the first two characters of each path's reference
// string become "cp": the analog filter's path names the converter filter.
// A filter whose path or instance id does not fit its record is skipped.
BOOL KsEnumerateTopologyFilters(REFGUID set, PSP_DEVICE_INTERFACE_DETAIL_DATA_A* details, char* instanceIds,
                                int idWidth, int capacity, int* count, BOOL redirect);
void KsFreeDetailCopy(PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail);

// Fills a path record from a stored detail copy; FALSE for a null copy.
BOOL KsMakeDevicePathRecord(const SP_DEVICE_INTERFACE_DETAIL_DATA_A* detail, LxDevicePathRecord* record);

// Reads or writes a value of the driver's named-value store.
BOOL AccessDriverValue(REFGUID set, const LxDevicePathRecord* record, BOOL write, const char* name, ULONG* value);

// Posts to the windows of the driver's window list ("InstCount", "Inst%d").
BOOL BroadcastToRegisteredWindows(REFGUID set, const LxDevicePathRecord* record, UINT message, WPARAM wParam,
                                  LPARAM lParam);
BOOL PostNotifyToRegisteredWindows(REFGUID set, const LxDevicePathRecord* record, WPARAM wParam);

// Registers (or removes) an event under a driver key with property 109. The
// event is made known to the transport first, so the driver may set it.
BOOL KsRegisterDriverEvent(REFGUID set, const LxDevicePathRecord* record, HANDLE hEvent, ULONG operation, ULONG code,
                           ULONG eventClass);
