// The I/O manager as the card host (and tests) drive it: load a driver by its
// entry point, present a physical device and start it with resources, list the
// device interfaces the driver registered, open file objects on behalf of
// client processes, send them device-control requests, close them, take a
// client's files and mappings away when it disconnects, remove the device and
// unload the driver. Driver code never uses this.
//
// Every request reaches the driver as a copy in the layer's own memory with
// its true input and output lengths. The answer holds exactly the bytes the
// driver reported (Information, clamped to the output buffer); nothing beyond
// them comes back.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "ntddk.h"

namespace wdk::iomgr {

// A client's open file object; 0 is no handle.
using FileHandle = ULONGLONG;

// The PCI function the bus reports for a card.
struct PhysicalDeviceDescription {
    // Hardware ids, most specific first ("PCI\VEN_1B00&DEV_7319&SUBSYS_A1015E27&REV_00", ...).
    std::vector<std::u16string> hardwareIds;
    std::vector<std::u16string> compatibleIds;
    // The bus's instance id (BusQueryInstanceID) and the parent's prefix; the
    // device instance is "<VEN..REV part of hardwareIds[0]>\<parentPrefix>&<instanceId>".
    std::u16string parentPrefix = u"4&1A2B3C4D&0";
    std::u16string instanceId = u"00E0";
    std::u16string description = u"PCI Multimedia Audio Device";
    // Index of the driver's software key under the media class key.
    ULONG driverKeyIndex = 0;
    // PCI configuration space for IRP_MN_READ_CONFIG / IRP_MN_WRITE_CONFIG; each
    // returns the bytes transferred. Without them the space reads as zeros and
    // writes are dropped.
    std::function<ULONG(ULONG offset, PVOID buffer, ULONG length)> readConfig;
    std::function<ULONG(ULONG offset, const VOID* buffer, ULONG length)> writeConfig;
};

// ------------------------------------------------------------------ drivers and devices

// Creates the driver object ("\Driver\<serviceName>") and calls the entry with
// the service's registry path.
NTSTATUS LoadDriver(PDRIVER_INITIALIZE driverEntry, const std::u16string& serviceName, PDRIVER_OBJECT* driver);
// Calls the driver's unload routine and deletes the driver object. Devices the
// driver still has are reported to the verifier.
VOID UnloadDriver(PDRIVER_OBJECT driver);

// Creates the physical device object and calls the driver's AddDevice with it.
NTSTATUS AddDevice(PDRIVER_OBJECT driver, const PhysicalDeviceDescription& description, PDEVICE_OBJECT* pdo);
// Sends IRP_MN_START_DEVICE down the device's stack with these resources. The
// translated list gives interrupts their vector (the machine's line) and IRQL.
NTSTATUS StartDevice(PDEVICE_OBJECT pdo, const std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR>& raw,
                     const std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR>& translated);
// Helpers for the resource descriptors.
CM_PARTIAL_RESOURCE_DESCRIPTOR PortResource(ULONG_PTR base, ULONG length);
CM_PARTIAL_RESOURCE_DESCRIPTOR InterruptResource(ULONG vector, ULONG level, bool shared = true);
// Device IRQL the machine gives an interrupt line (the translated level).
KIRQL DeviceIrqlForVector(ULONG vector);
// Sends IRP_MN_SET_POWER (device power) down the device's stack.
NTSTATUS SetDevicePower(PDEVICE_OBJECT pdo, DEVICE_POWER_STATE state);
// Closes every file open on the device, sends IRP_MN_REMOVE_DEVICE and deletes
// the physical device object.
NTSTATUS RemoveDevice(PDEVICE_OBJECT pdo);

// ------------------------------------------------------------------ device interfaces

struct DeviceInterface {
    GUID category;
    std::u16string path;             // "\\?\PCI#VEN_...#<instance>#{category}\<reference>"
    std::u16string referenceString;  // "AA_Wave"
    std::u16string instanceId;       // the device instance id
};
// The enabled interfaces, in registration order; with a category only those.
std::vector<DeviceInterface> EnumerateInterfaces(const GUID* category = nullptr);

// ------------------------------------------------------------------ client requests

// Opens `path` (an interface path from EnumerateInterfaces, in either the
// "\\?\" or the "\??\" form, case-insensitive, optionally followed by further
// name) for the client. The driver sees the file name that follows the
// interface's symbolic link ("\AA_Wave..."), then `extra` bytes when given.
NTSTATUS OpenFile(ULONG client, const std::u16string& path, FileHandle* handle, const VOID* extra = nullptr,
                  ULONG extraBytes = 0);
// Opens a file relative to an open one (a kernel-streaming pin on a filter):
// the driver sees `name` followed by `extra` bytes, with the related file.
NTSTATUS OpenRelatedFile(FileHandle related, const std::u16string& name, const VOID* extra, ULONG extraBytes,
                         FileHandle* handle);
// Sends IRP_MJ_DEVICE_CONTROL for the file's client. `input` is copied in;
// `output` is in/out: for METHOD_NEITHER and the direct methods its bytes go
// in too (a kernel-streaming SET carries its value, an event enable its
// KSEVENTDATA there), for METHOD_BUFFERED the output starts as the input
// followed by zeros. On return the first *returned bytes of `output` are the
// driver's; after them a buffered reply is zeros, and the other methods leave
// the caller's bytes as they were. `information`, when given, gets
// IoStatus.Information as the driver set it: a kernel-streaming size query
// (empty output buffer) answers STATUS_BUFFER_OVERFLOW with the size it needs.
NTSTATUS DeviceIoControl(FileHandle handle, ULONG ioControlCode, const VOID* input, ULONG inputBytes, PVOID output,
                         ULONG outputBytes, ULONG* returned, ULONG_PTR* information = nullptr);
// Sends cleanup and forgets the handle; the close request follows once no
// request on the file is in progress any more (at once, normally).
NTSTATUS CloseFile(FileHandle handle);
// The client's process went away: its files are cleaned up and closed and its
// user-mode mappings undone.
VOID DisconnectClient(ULONG client);
// The file object behind a handle (tests look at what the driver set).
PFILE_OBJECT FileObjectOf(FileHandle handle);

// ------------------------------------------------------------------ user-mode mappings

struct UserMapping {
    ULONG client;
    ULONGLONG mappingId;
    LONGLONG arenaOffset;  // offset of the mapped block in the shared arena
    SIZE_T length;
    ULONGLONG userAddress;  // where the block lies in the client's process
};
// How mappings reach the client processes. `map` returns the address in the
// client's process (0 when the client could not map it); `unmap` is told when
// the driver or a disconnect ends a mapping. Without a mapper the layer hands
// out addresses of its own choosing.
struct UserMapper {
    std::function<ULONGLONG(const UserMapping& mapping)> map;
    std::function<void(const UserMapping& mapping)> unmap;
};
VOID SetUserMapper(UserMapper mapper);
// The live mappings, of one client or (client 0) of all.
std::vector<UserMapping> UserMappings(ULONG client = 0);

// Forgets every driver, device, interface, file and mapping (between tests,
// before wdk::ResetMachine).
VOID Reset();

}  // namespace wdk::iomgr
