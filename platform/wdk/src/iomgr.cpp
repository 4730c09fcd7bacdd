// The I/O manager: driver, device and file objects, requests and their
// completion, the bus's physical devices, device interfaces and registry keys,
// client requests, MDLs and user-mode mappings.
#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "wdk/iomgr_internal.h"
#include "wdk/iomgr_sim.h"
#include "wdk/sim.h"

using namespace wdk::iomgr::internal;

namespace {

// Memory goes back through ExFreePoolWithTag under the tag it was allocated with, so both sides
// have to name the same constant. IoFreeIrp releases a system buffer under kBufferTag; code that
// sets IRP_DEALLOCATE_BUFFER must therefore have allocated that buffer under kBufferTag.
constexpr ULONG kDriverTag = Tag("Drvr");
constexpr ULONG kDeviceTag = Tag("Devi");
constexpr ULONG kFileTag = Tag("File");
constexpr ULONG kIrpTag = Tag("Irp ");
constexpr ULONG kMdlTag = Tag("Mdl ");
constexpr ULONG kBufferTag = Tag("IoBf");
constexpr ULONG kIdTag = Tag("PnId");

// AllocationFlags of requests the I/O manager frees when they complete.
constexpr UCHAR kIrpFreeOnCompletion = 0x01;
// A buffered device-control request whose output goes back to the builder.
constexpr UCHAR kIrpCopyOutput = 0x02;

// Start of the made-up user addresses handed out while no mapper is installed: base plus arena
// offset, so offset 0x2000 becomes 0x0000010000002000. The base is nonzero, which keeps a block at
// offset 0 apart from address 0, the sign of a failed mapping.
constexpr ULONGLONG kDefaultUserBase = 0x0000010000000000ULL;

// What the I/O manager keeps with each device object (DeviceObjectExtension).
struct DeviceObjectPrivate {
    // The device directly below, or null at the bottom of a stack. It mirrors the lower device's
    // AttachedDevice, and IoAttachDeviceToDeviceStack and IoDetachDevice change both links
    // together under the state lock.
    PDEVICE_OBJECT AttachedTo;
    BOOLEAN DeletePending;
};

// A device object counts as physical exactly while it has an entry here. AddDevice adds the entry
// before the driver sees the device, and RemoveDevice erases it after the remove request has come
// back.
struct PhysicalDevice {
    PDEVICE_OBJECT pdo;
    wdk::iomgr::PhysicalDeviceDescription description;
    // Built by AddDevice as first hardware ID, backslash, parent prefix, ampersand, instance ID.
    // With hardware ID PCI\A, prefix 3 and instance 0 it is PCI\A\3&0. The registry path and the
    // interface links are derived from it.
    std::u16string deviceInstanceId;
};

// Registration creates the record disabled, and it stays, enabled or not, until RemoveDevice drops
// it with its device. Links are stored in lower case, so anything compared with them has to pass
// through ToLower first.
struct InterfaceRecord {
    GUID category;
    std::u16string symbolicLink;  // "\??\pci#...#{guid}\reference", lower case
    std::u16string referenceString;
    PDEVICE_OBJECT pdo;
    bool enabled;
};

// The table entry behind a handle. It stands for the handle's reference on the file object, which
// CloseFileRecord drops. The target carries no reference of its own here; the matching
// OpenFileObject holds that one.
struct FileRecord {
    ULONG client;
    PFILE_OBJECT file;
    PDEVICE_OBJECT target;  // the device the requests go to (top of the stack)
    PDEVICE_OBJECT pdo;
};

// What a file object's last reference needs: the close request goes to the
// device its create went to.
struct OpenFileObject {
    // Referenced by CreateFileObject and released in FileLastReference after the close request, so
    // the device outlives each file opened on it.
    PDEVICE_OBJECT target;
    ULONG client;
    // False until the create request has succeeded. FileLastReference reads it to decide whether
    // the driver is owed a close.
    bool created;
};

// The MDL is kept beside the mapping because unmapping must match both the MDL and the address,
// and because IoFreeMdl searches by MDL for views that are still in place.
struct MappingRecord {
    wdk::iomgr::UserMapping mapping;
    PMDL mdl;
};

// One lock guards the tables, the bus driver pointer, the mapper and the links between device
// objects. It is not recursive, and drivers and mapper callbacks may call back into this module,
// so code copies what it needs, releases the lock and only then calls out.
struct IoManagerState {
    std::mutex lock;
    PDRIVER_OBJECT busDriver = nullptr;
    ULONG nextPdoNumber = 1;
    std::vector<PhysicalDevice> devices;
    std::vector<InterfaceRecord> interfaces;
    std::map<wdk::iomgr::FileHandle, FileRecord> files;
    // Keyed by file object and separate from the handle table, because a file object can outlive
    // its handle while a request still holds a reference.
    std::map<PFILE_OBJECT, OpenFileObject> fileObjects;
    // Handle 0 means no handle, so numbering starts above it. Reset leaves the counter running,
    // and a handle from before a reset therefore does not match a file opened after it.
    wdk::iomgr::FileHandle nextHandle = 0x100;
    std::vector<MappingRecord> mappings;
    ULONGLONG nextMappingId = 1;
    wdk::iomgr::UserMapper mapper;
};

// The static is constructed on first use, and C++ makes that initialisation happen once even when
// several threads arrive together.
IoManagerState& S() {
    static IoManagerState state;
    return state;
}

// Valid for devices made by IoCreateDevice, which points DeviceObjectExtension at the private part
// at the end of the same block.
DeviceObjectPrivate* Private(PDEVICE_OBJECT device) {
    return static_cast<DeviceObjectPrivate*>(device->DeviceObjectExtension);
}

// The length test comes first so a string shorter than the prefix is rejected outright instead of
// being compared in part. Folding covers ASCII letters, as in ToLower.
bool StartsWithNoCase(const std::u16string& s, const std::u16string& prefix) {
    return s.size() >= prefix.size() && ToLower(s.substr(0, prefix.size())) == ToLower(prefix);
}

// Takes a character count because a UNICODE_STRING need not end in a zero. Callers divide the byte
// length by sizeof(WCHAR) first.
std::u16string FromWide(PCWSTR s, size_t chars) {
    return std::u16string(reinterpret_cast<const char16_t*>(s), chars);
}

// Default handler for each major function. The status goes into the request before completion
// because the request may already be freed when IoCompleteRequest returns; that is also why the
// return value is a constant and not read back from it.
NTSTATUS InvalidDeviceRequest(PDEVICE_OBJECT, PIRP Irp) {
    Irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    Irp->IoStatus.Information = 0;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return STATUS_INVALID_DEVICE_REQUEST;
}

// Copies by length, not up to the first zero, so the embedded zeros of a multi-string survive. One
// more zero is added at the end. The caller owns the block and frees it under the tag it passed;
// null means the pool was exhausted.
PVOID AllocateCopy(const std::u16string& s, ULONG tag, POOL_TYPE pool = PagedPool) {
    const SIZE_T bytes = (s.size() + 1) * sizeof(WCHAR);
    auto* buffer = static_cast<PWCHAR>(ExAllocatePoolWithTag(pool, bytes, tag));
    if (buffer != nullptr) {
        std::memcpy(buffer, s.data(), s.size() * sizeof(WCHAR));
        buffer[s.size()] = 0;
    }
    return buffer;
}

// A zero-terminated list of zero-terminated strings.
std::u16string MultiString(const std::vector<std::u16string>& strings) {
    // The strings A and BC give A, 0, B, C, 0, 0. An empty list still gives one zero, so the
    // result is never an empty string.
    std::u16string out;
    for (const auto& s : strings) {
        out += s;
        out.push_back(0);
    }
    out.push_back(0);
    return out;
}

// The caller must hold the state lock for as long as it uses the result: the pointer leads into a
// vector, and adding or erasing a device can invalidate it.
const PhysicalDevice* FindPhysical(IoManagerState& s, PDEVICE_OBJECT pdo) {
    for (const auto& d : s.devices)
        if (d.pdo == pdo)
            return &d;
    return nullptr;
}

// ------------------------------------------------------------------ the bus's physical devices

NTSTATUS BusDispatchPnp(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    // Bottom of the PnP path: whatever the drivers above pass down ends here and is completed
    // here. The handler works on a copy of the description, so the configuration callbacks run
    // without the state lock and may call back into this module.
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    IoManagerState& s = S();
    wdk::iomgr::PhysicalDeviceDescription description;
    {
        std::lock_guard<std::mutex> lk(s.lock);
        const PhysicalDevice* device = FindPhysical(s, DeviceObject);
        if (device != nullptr)
            description = device->description;
    }
    // Starts from the status the request arrived with, so a minor function or ID type not handled
    // below completes unchanged. For requests from SendRequest that is STATUS_NOT_SUPPORTED unless
    // a driver above changed it.
    NTSTATUS status = Irp->IoStatus.Status;
    switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_REMOVE_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
        status = STATUS_SUCCESS;
        break;
    case IRP_MN_QUERY_ID: {
        std::u16string id;
        switch (stack->Parameters.QueryId.IdType) {
        case BusQueryDeviceID:
            id = description.hardwareIds.empty() ? u"" : description.hardwareIds[0];
            break;
        case BusQueryHardwareIDs:
            id = MultiString(description.hardwareIds);
            break;
        case BusQueryCompatibleIDs:
            id = MultiString(description.compatibleIds);
            break;
        case BusQueryInstanceID:
            id = description.instanceId;
            break;
        default:
            break;
        }
        // Only a device ID, an instance ID or an unknown ID type can be empty here, and each
        // leaves the incoming status in place. An empty list of compatible IDs still holds its
        // closing zero, so that query succeeds with an empty multi-string.
        if (id.empty())
            break;
        PVOID buffer = AllocateCopy(id, kIdTag);
        if (buffer == nullptr) {
            status = STATUS_INSUFFICIENT_RESOURCES;
            break;
        }
        // The paged-pool buffer travels in Information and from then on belongs to whoever asked
        // for the ID. Nothing in the bus driver frees it.
        Irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(buffer);
        status = STATUS_SUCCESS;
        break;
    }
    case IRP_MN_READ_CONFIG:
    case IRP_MN_WRITE_CONFIG: {
        auto& config = stack->Parameters.ReadWriteConfig;
        // Both directions share one parameter block and this check. Other configuration spaces and
        // null buffers fail before a callback could see them.
        if (config.WhichSpace != PCI_WHICHSPACE_CONFIG || config.Buffer == nullptr) {
            status = STATUS_INVALID_PARAMETER;
            break;
        }
        // The full length is the answer when the description has no callback: a four-byte read
        // then returns four zeros and reports 4, and a four-byte write is accepted without effect
        // and reports 4. A callback replaces this with its own count.
        ULONG done = config.Length;
        if (stack->MinorFunction == IRP_MN_READ_CONFIG) {
            if (description.readConfig)
                done = description.readConfig(config.Offset, config.Buffer, config.Length);
            else
                std::memset(config.Buffer, 0, config.Length);
        } else if (description.writeConfig) {
            done = description.writeConfig(config.Offset, config.Buffer, config.Length);
        }
        Irp->IoStatus.Information = done;
        status = STATUS_SUCCESS;
        break;
    }
    case IRP_MN_QUERY_CAPABILITIES: {
        // The caller's structure is filled in place. Working maps to D0 and each state from the
        // first sleeping state up to the maximum maps to D3, so the device is fully off in them.
        // The unspecified wake states say that it cannot wake the system.
        PDEVICE_CAPABILITIES caps = stack->Parameters.DeviceCapabilities.Capabilities;
        caps->DeviceState[PowerSystemWorking] = PowerDeviceD0;
        for (int i = PowerSystemSleeping1; i < PowerSystemMaximum; ++i)
            caps->DeviceState[i] = PowerDeviceD3;
        caps->SystemWake = PowerSystemUnspecified;
        caps->DeviceWake = PowerDeviceUnspecified;
        caps->SurpriseRemovalOK = FALSE;
        status = STATUS_SUCCESS;
        break;
    }
    default:
        break;
    }
    // The status is stored before completion, since completion routines and the sender read it
    // from the request. After the next call the request may be gone, so the local copy is
    // returned.
    Irp->IoStatus.Status = status;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return status;
}

// A power request that reaches the bottom of the stack succeeds. This overwrites the
// STATUS_NOT_SUPPORTED that SetDevicePower puts in beforehand.
NTSTATUS BusDispatchPower(PDEVICE_OBJECT, PIRP Irp) {
    Irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

// Makes three allocations and either returns a complete object or frees whatever it got and
// returns null. The name for service Foo is \Driver\Foo: 11 characters, so Length is 22 bytes and
// MaximumLength 24 with the terminator.
PDRIVER_OBJECT CreateDriverObject(const std::u16string& serviceName) {
    auto* driver = static_cast<PDRIVER_OBJECT>(ExAllocatePoolWithTag(NonPagedPool, sizeof(DRIVER_OBJECT), kDriverTag));
    auto* extension =
        static_cast<PDRIVER_EXTENSION>(ExAllocatePoolWithTag(NonPagedPool, sizeof(DRIVER_EXTENSION), kDriverTag));
    std::u16string name = u"\\Driver\\" + serviceName;
    auto* nameBuffer = static_cast<PWCHAR>(AllocateCopy(name, kDriverTag, NonPagedPool));
    if (driver == nullptr || extension == nullptr || nameBuffer == nullptr) {
        if (driver != nullptr)
            ExFreePoolWithTag(driver, kDriverTag);
        if (extension != nullptr)
            ExFreePoolWithTag(extension, kDriverTag);
        if (nameBuffer != nullptr)
            ExFreePoolWithTag(nameBuffer, kDriverTag);
        return nullptr;
    }
    std::memset(driver, 0, sizeof(*driver));
    std::memset(extension, 0, sizeof(*extension));
    driver->Type = IO_TYPE_DRIVER;
    driver->Size = sizeof(DRIVER_OBJECT);
    driver->DriverExtension = extension;
    extension->DriverObject = driver;
    driver->DriverName.Buffer = nameBuffer;
    driver->DriverName.Length = USHORT(name.size() * sizeof(WCHAR));
    driver->DriverName.MaximumLength = USHORT(driver->DriverName.Length + sizeof(WCHAR));
    // Each slot gets a handler before the driver's entry routine runs, so IofCallDriver can jump
    // through the table without a null test and functions the driver leaves alone are rejected
    // cleanly.
    for (auto& entry : driver->MajorFunction)
        entry = InvalidDeviceRequest;
    return driver;
}

// The name and the extension are reached through the driver object, so they go first. Device
// objects are not touched, although they keep a pointer to the driver; callers check for leftovers
// before coming here.
VOID DeleteDriverObject(PDRIVER_OBJECT driver) {
    ExFreePoolWithTag(driver->DriverName.Buffer, kDriverTag);
    ExFreePoolWithTag(driver->DriverExtension, kDriverTag);
    ExFreePoolWithTag(driver, kDriverTag);
}

// Created on first use and kept until Reset. A failed allocation leaves the pointer null, so the
// next call tries again. Only PnP and power have handlers, so a create or device control that
// falls through to the bus fails with STATUS_INVALID_DEVICE_REQUEST.
PDRIVER_OBJECT BusDriver() {
    IoManagerState& s = S();
    std::lock_guard<std::mutex> lk(s.lock);
    if (s.busDriver == nullptr) {
        s.busDriver = CreateDriverObject(u"PCI");
        if (s.busDriver != nullptr) {
            s.busDriver->MajorFunction[IRP_MJ_PNP] = BusDispatchPnp;
            s.busDriver->MajorFunction[IRP_MJ_POWER] = BusDispatchPower;
        }
    }
    return s.busDriver;
}

// ------------------------------------------------------------------ requests the I/O manager sends

// Sends a request built by `setup` to the top of `device`'s stack and waits
// for its completion. `information` receives IoStatus.Information.
template <typename Setup>
NTSTATUS SendRequest(PDEVICE_OBJECT device, UCHAR major, UCHAR minor, Setup&& setup, ULONG_PTR* information = nullptr) {
    // The reference keeps the top device alive until the request is finished. Its StackSize counts
    // itself and the devices below it, which gives the request one stack location for each of
    // them.
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(device);
    PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
    if (irp == nullptr) {
        ObDereferenceObject(top);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The event and status block live on this stack, so the function must not return while the
    // request is outstanding. The request is not marked to free itself on completion, which allows
    // its status to be read afterwards and makes the IoFreeIrp below necessary.
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    irp->UserEvent = &done;
    irp->UserIosb = &iosb;
    irp->RequestorMode = KernelMode;
    // A PnP request that no driver handles must come back as unsupported, while other requests
    // start from success. The value is set before setup runs, so setup can replace it, as
    // SetDevicePower does.
    irp->IoStatus.Status = major == IRP_MJ_PNP ? STATUS_NOT_SUPPORTED : STATUS_SUCCESS;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = major;
    next->MinorFunction = minor;
    setup(irp, next);
    NTSTATUS status = IoCallDriver(top, irp);
    // A pending request may complete on another thread, so its result is taken from the status
    // block, which completion fills before it signals the event. Otherwise the result is taken
    // from the request itself, not from the value the dispatch routine returned.
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        status = iosb.Status;
    } else {
        status = irp->IoStatus.Status;
        iosb = irp->IoStatus;
    }
    if (information != nullptr)
        *information = iosb.Information;
    IoFreeIrp(irp);
    ObDereferenceObject(top);
    return status;
}

// Produces a list with one full descriptor on the PCI bus. The caller frees it under kBufferTag;
// null means the allocation failed.
PCM_RESOURCE_LIST BuildResourceList(const std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR>& descriptors) {
    const ULONG count = ULONG(descriptors.size());
    // Room for at least one descriptor is kept: three descriptors take the header plus three
    // entries, while none takes the header plus one zeroed entry and a count of 0.
    const SIZE_T bytes = FIELD_OFFSET(CM_RESOURCE_LIST, List[0].PartialResourceList.PartialDescriptors) +
                         std::max<ULONG>(count, 1) * sizeof(CM_PARTIAL_RESOURCE_DESCRIPTOR);
    auto* list = static_cast<PCM_RESOURCE_LIST>(ExAllocatePoolWithTag(PagedPool, bytes, kBufferTag));
    if (list == nullptr)
        return nullptr;
    std::memset(list, 0, bytes);
    list->Count = 1;
    list->List[0].InterfaceType = PCIBus;
    list->List[0].PartialResourceList.Version = 1;
    list->List[0].PartialResourceList.Revision = 1;
    list->List[0].PartialResourceList.Count = count;
    if (count != 0)
        std::memcpy(list->List[0].PartialResourceList.PartialDescriptors, descriptors.data(),
                    count * sizeof(CM_PARTIAL_RESOURCE_DESCRIPTOR));
    return list;
}

// The file object's last reference went: the driver gets the close request
// (as on Windows, only once no request on the file is in progress).
VOID FileLastReference(PVOID object) {
    auto* file = static_cast<PFILE_OBJECT>(object);
    // Zeroed so that a file without a table entry, for instance after Reset cleared the table,
    // skips the close request and just has its memory freed.
    OpenFileObject open{};
    {
        std::lock_guard<std::mutex> lk(S().lock);
        auto it = S().fileObjects.find(file);
        if (it != S().fileObjects.end()) {
            // The entry leaves the table before the request goes out. The lock is already released
            // then, so the driver's close handler can call back into this module.
            open = it->second;
            S().fileObjects.erase(it);
        }
    }
    if (open.target != nullptr) {
        if (open.created) {
            // The close runs as the client that opened the file, even if the last reference is
            // dropped while another client is current.
            wdk::ScopedClient client(open.client);
            SendRequest(open.target, IRP_MJ_CLOSE, 0, [&](PIRP irp, PIO_STACK_LOCATION next) {
                next->FileObject = file;
                irp->Tail.Overlay.OriginalFileObject = file;
            });
        }
        // Gives back the reference CreateFileObject took on the target. It comes after the close
        // request, which still needs the device.
        ObDereferenceObject(open.target);
    }
    if (file->FileName.Buffer != nullptr)
        ExFreePoolWithTag(file->FileName.Buffer, kFileTag);
    ExFreePoolWithTag(file, kFileTag);
}

// The handle goes: cleanup now, close with the file object's last reference.
// The record is already out of the table.
VOID CloseFileRecord(const FileRecord& record) {
    {
        // Cleanup is sent in the context of the client that owned the handle. The scope ends
        // before the dereference below, where FileLastReference sets up its own if a close
        // follows.
        wdk::ScopedClient client(record.client);
        SendRequest(record.target, IRP_MJ_CLEANUP, 0, [&](PIRP irp, PIO_STACK_LOCATION next) {
            next->FileObject = record.file;
            irp->Tail.Overlay.OriginalFileObject = record.file;
        });
    }
    record.file->Flags |= FO_CLEANUP_COMPLETE;
    // Drops the handle's reference. If a device control on another thread still holds the file,
    // the close request waits until that call drops its own reference.
    ObDereferenceObject(record.file);
}

// Takes the handles that Match picks out of the table, in handle order, so the
// caller can close them without holding the lock.
template <typename Predicate>
std::vector<FileRecord> TakeFiles(Predicate Match) {
    // The records are copies, so they stay usable once the lock is gone. Handles rise with each
    // open and the map is sorted, which makes the result oldest first; DisconnectClient relies on
    // this when it walks it backwards.
    std::vector<FileRecord> taken;
    std::lock_guard<std::mutex> lk(S().lock);
    for (auto it = S().files.begin(); it != S().files.end();) {
        if (Match(it->second)) {
            taken.push_back(it->second);
            it = S().files.erase(it);
        } else {
            ++it;
        }
    }
    return taken;
}

VOID EndMapping(const MappingRecord& record) {
    // The mapper is copied under the lock and called without it. With no unmap callback there is
    // nothing to undo, because a default address was only computed.
    wdk::iomgr::UserMapper mapper;
    {
        std::lock_guard<std::mutex> lk(S().lock);
        mapper = S().mapper;
    }
    if (mapper.unmap)
        mapper.unmap(record.mapping);
}

// Builds the file object, records it with created set to false, registers it for reference
// counting, sends the create request to the top of the stack, and publishes a handle only if that
// succeeds. On failure the handle stays 0. The extra bytes are appended to the name unchanged.
NTSTATUS CreateFileObject(ULONG client, PDEVICE_OBJECT pdo, PFILE_OBJECT related, const std::u16string& name,
                          const VOID* extra, ULONG extraBytes, wdk::iomgr::FileHandle* handle) {
    *handle = 0;
    const SIZE_T nameBytes = name.size() * sizeof(WCHAR) + extraBytes;
    // Lengths are held in 16 bits and MaximumLength includes a two-byte terminator, so 65533 bytes
    // is the limit. At 65534, adding the terminator would wrap MaximumLength to 0.
    if (nameBytes > MAXUSHORT - sizeof(WCHAR))
        return STATUS_OBJECT_NAME_INVALID;
    auto* file = static_cast<PFILE_OBJECT>(ExAllocatePoolWithTag(NonPagedPool, sizeof(FILE_OBJECT), kFileTag));
    auto* buffer = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, nameBytes + sizeof(WCHAR), kFileTag));
    if (file == nullptr || buffer == nullptr) {
        if (file != nullptr)
            ExFreePoolWithTag(file, kFileTag);
        if (buffer != nullptr)
            ExFreePoolWithTag(buffer, kFileTag);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::memset(file, 0, sizeof(*file));
    std::memcpy(buffer, name.data(), name.size() * sizeof(WCHAR));
    if (extraBytes != 0)
        std::memcpy(buffer + name.size() * sizeof(WCHAR), extra, extraBytes);
    std::memset(buffer + nameBytes, 0, sizeof(WCHAR));
    file->Type = IO_TYPE_FILE;
    file->Size = sizeof(FILE_OBJECT);
    file->DeviceObject = pdo;
    file->RelatedFileObject = related;
    file->FileName.Buffer = reinterpret_cast<PWSTR>(buffer);
    // Length covers the name and the extra bytes together: a four-character name with 10 extra
    // bytes gives 18, and MaximumLength 20. A driver finds the extra data behind the name by this
    // length, as the data may itself contain zeros.
    file->FileName.Length = USHORT(nameBytes);
    file->FileName.MaximumLength = USHORT(nameBytes + sizeof(WCHAR));
    file->ReadAccess = file->WriteAccess = TRUE;
    file->SharedRead = file->SharedWrite = TRUE;
    PDEVICE_OBJECT target = IoGetAttachedDeviceReference(pdo);
    {
        std::lock_guard<std::mutex> lk(S().lock);
        // The entry takes over the target reference and must be in place before the object is
        // registered, because FileLastReference looks here for the device to release, also when
        // the create fails.
        S().fileObjects[file] = OpenFileObject{target, client, false};
    }
    wdk::RegisterKernelObject(file, FileLastReference);

    NTSTATUS status;
    {
        wdk::ScopedClient scope(client);
        status = SendRequest(target, IRP_MJ_CREATE, 0, [&](PIRP irp, PIO_STACK_LOCATION next) {
            // The create is marked as coming from user mode, overriding the kernel mode that
            // SendRequest set, so a driver that inspects RequestorMode sees a client's request.
            irp->RequestorMode = UserMode;
            irp->Tail.Overlay.OriginalFileObject = file;
            next->FileObject = file;
            // The top byte of Options carries the disposition and the low 24 bits the create
            // options, which stay zero. The device must already exist, hence the plain open.
            next->Parameters.Create.Options = FILE_OPEN << 24;
            next->Parameters.Create.ShareAccess = FILE_SHARE_READ | FILE_SHARE_WRITE;
        });
    }
    if (!NT_SUCCESS(status)) {
        ObDereferenceObject(file);  // no close for a failed create
        return status;
    }
    file->Flags |= FO_HANDLE_CREATED | FO_FILE_OPEN;
    IoManagerState& s = S();
    std::lock_guard<std::mutex> lk(s.lock);
    // Marked as created in the same locked section that publishes the handle. Nobody can therefore
    // close a handle whose file would miss its close request.
    s.fileObjects[file].created = true;
    *handle = s.nextHandle++;
    s.files[*handle] = FileRecord{client, file, target, pdo};
    return status;
}

}  // namespace

// ====================================================================== internal helpers

namespace wdk::iomgr::internal {

// Folds A to Z and leaves other characters alone. Interface links are stored in this form, so both
// sides of a comparison have to use the same folding.
std::u16string ToLower(std::u16string s) {
    for (auto& c : s)
        if (c >= u'A' && c <= u'Z')
            c = char16_t(c - u'A' + u'a');
    return s;
}

// The text is 38 characters long, 32 digits with four dashes and two braces, and fits the 40-byte
// buffer with its terminator. The digits are lower case, like the rest of an interface link.
std::u16string GuidToString(const GUID& g) {
    char text[40];
    std::snprintf(text, sizeof(text), "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", g.Data1, g.Data2, g.Data3,
                  g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return std::u16string(text, text + std::strlen(text));
}

// Creates each level in turn, since creating a key needs its parent to exist. For
// \Registry\Machine\X the calls are for \Registry, \Registry\Machine and the full path. The search
// starts at index 1 to step over the leading backslash. The caller owns the returned handle and
// closes it.
NTSTATUS CreateKeyPath(const std::u16string& path, ACCESS_MASK access, PHANDLE key) {
    *key = nullptr;
    NTSTATUS status = STATUS_OBJECT_NAME_INVALID;
    for (size_t end = path.find(u'\\', 1);; end = path.find(u'\\', end + 1)) {
        std::u16string prefix = path.substr(0, end);
        UNICODE_STRING name{USHORT(prefix.size() * sizeof(WCHAR)), USHORT(prefix.size() * sizeof(WCHAR)),
                            reinterpret_cast<PWSTR>(prefix.data())};
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
        HANDLE handle;
        const bool last = end == std::u16string::npos;
        status = ZwCreateKey(&handle, last ? access : KEY_ALL_ACCESS, &attributes, 0, nullptr, REG_OPTION_NON_VOLATILE,
                             nullptr);
        // A failure above the last level is passed over and the walk goes on with the next, longer
        // prefix. Only the last level's status is returned.
        if (!NT_SUCCESS(status) && !last)
            continue;  // "\Registry" itself cannot be created
        if (last) {
            if (NT_SUCCESS(status))
                *key = handle;
            return status;
        }
        // Parents are opened just to make them exist, so their handles are closed at once.
        ZwClose(handle);
    }
}

PDEVICE_OBJECT LowerDeviceOf(PDEVICE_OBJECT device) {
    return device != nullptr ? Private(device)->AttachedTo : nullptr;
}

// Walks down to the bottom of the stack and accepts that device only if the bus lists it. A stack
// that does not rest on a listed physical device gives null, and so does one whose device has been
// removed.
PDEVICE_OBJECT PhysicalDeviceOf(PDEVICE_OBJECT device) {
    if (device == nullptr)
        return nullptr;
    while (Private(device)->AttachedTo != nullptr)
        device = Private(device)->AttachedTo;
    IoManagerState& s = S();
    std::lock_guard<std::mutex> lk(s.lock);
    return FindPhysical(s, device) != nullptr ? device : nullptr;
}

// Returns a copy, so the text stays valid after the device is removed. An unlisted device gives an
// empty string.
std::u16string DeviceInstanceIdOf(PDEVICE_OBJECT pdo) {
    IoManagerState& s = S();
    std::lock_guard<std::mutex> lk(s.lock);
    const PhysicalDevice* d = FindPhysical(s, pdo);
    return d != nullptr ? d->deviceInstanceId : std::u16string();
}

std::u16string DescriptionOf(PDEVICE_OBJECT pdo) {
    IoManagerState& s = S();
    std::lock_guard<std::mutex> lk(s.lock);
    const PhysicalDevice* d = FindPhysical(s, pdo);
    return d != nullptr ? d->description.description : std::u16string();
}

std::u16string UserPathOfSymbolicLink(const std::u16string& symbolicLink) {
    return StartsWithNoCase(symbolicLink, u"\\??\\") ? u"\\\\?\\" + symbolicLink.substr(4) : symbolicLink;
}

}  // namespace wdk::iomgr::internal

// ====================================================================== device objects

NTSTATUS IoCreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize, PUNICODE_STRING, ULONG DeviceType,
                        ULONG DeviceCharacteristics, BOOLEAN, PDEVICE_OBJECT* DeviceObject) {
    *DeviceObject = nullptr;
    // Rounds up to a multiple of 16, so 20 bytes take 32 while 32 stay 32. The private part behind
    // the driver's extension then starts at an offset that does not depend on odd extension sizes.
    const SIZE_T extension = (SIZE_T(DeviceExtensionSize) + 15) & ~SIZE_T(15);
    const SIZE_T bytes = sizeof(DEVICE_OBJECT) + extension + sizeof(DeviceObjectPrivate);
    auto* block = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, bytes, kDeviceTag));
    if (block == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(block, 0, bytes);
    auto* device = reinterpret_cast<PDEVICE_OBJECT>(block);
    device->Type = IO_TYPE_DEVICE;
    // Counts the extension as the driver asked for it, leaving out the rounding and the private
    // part.
    device->Size = USHORT(sizeof(DEVICE_OBJECT) + DeviceExtensionSize);
    device->DriverObject = DriverObject;
    device->DeviceExtension = DeviceExtensionSize != 0 ? block + sizeof(DEVICE_OBJECT) : nullptr;
    device->DeviceType = DeviceType;
    device->Characteristics = DeviceCharacteristics;
    device->StackSize = 1;
    device->Flags = DO_DEVICE_INITIALIZING;
    device->DeviceObjectExtension = block + sizeof(DEVICE_OBJECT) + extension;
    InitializeListHead(&device->Queue.ListEntry);
    {
        std::lock_guard<std::mutex> lk(S().lock);
        // Linked at the head, so a driver walking its device list meets the newest device first.
        device->NextDevice = DriverObject->DeviceObject;
        DriverObject->DeviceObject = device;
    }
    // The device, the driver's extension and the private part are one block, so a single free at
    // the last reference releases them together.
    wdk::RegisterKernelObject(device, [](PVOID object) { ExFreePoolWithTag(object, kDeviceTag); });
    *DeviceObject = device;
    return STATUS_SUCCESS;
}

// Unlinks the device from its driver and drops the creation reference. The memory stays while
// others still hold the device, such as an open file whose target it is or a request on its way
// through SendRequest.
VOID IoDeleteDevice(PDEVICE_OBJECT DeviceObject) {
    {
        std::lock_guard<std::mutex> lk(S().lock);
        // Walking the address of each link lets the head and the middle of the list be handled
        // alike. A device that is not found leaves the list as it was.
        PDEVICE_OBJECT* link = &DeviceObject->DriverObject->DeviceObject;
        while (*link != nullptr && *link != DeviceObject)
            link = &(*link)->NextDevice;
        if (*link == DeviceObject)
            *link = DeviceObject->NextDevice;
    }
    // The lower device still points up to this one through AttachedDevice, so a driver has to call
    // IoDetachDevice before it deletes the device.
    if (Private(DeviceObject)->AttachedTo != nullptr)
        wdk::ReportVerifierFinding("IoDeleteDevice: the device is still attached to a lower device");
    Private(DeviceObject)->DeletePending = TRUE;
    ObDereferenceObject(DeviceObject);
}

// Attaches to the current top of the stack, which need not be TargetDevice, and returns the device
// it landed on. The driver must pass requests to that returned device, or it would skip the ones
// in between.
PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT SourceDevice, PDEVICE_OBJECT TargetDevice) {
    std::lock_guard<std::mutex> lk(S().lock);
    PDEVICE_OBJECT top = TargetDevice;
    while (top->AttachedDevice != nullptr)
        top = top->AttachedDevice;
    top->AttachedDevice = SourceDevice;
    Private(SourceDevice)->AttachedTo = top;
    // One location more than the device below needs: a physical device has 1, the first device
    // above it 2, a filter above that 3. SendRequest sizes requests by this value.
    SourceDevice->StackSize = CCHAR(top->StackSize + 1);
    SourceDevice->AlignmentRequirement = std::max(SourceDevice->AlignmentRequirement, top->AlignmentRequirement);
    return top;
}

// Takes the lower device and clears both directions of the link to the one above it. With nothing
// attached it has no effect.
VOID IoDetachDevice(PDEVICE_OBJECT TargetDevice) {
    std::lock_guard<std::mutex> lk(S().lock);
    PDEVICE_OBJECT upper = TargetDevice->AttachedDevice;
    if (upper != nullptr)
        Private(upper)->AttachedTo = nullptr;
    TargetDevice->AttachedDevice = nullptr;
}

PDEVICE_OBJECT IoGetAttachedDeviceReference(PDEVICE_OBJECT DeviceObject) {
    PDEVICE_OBJECT top;
    {
        std::lock_guard<std::mutex> lk(S().lock);
        top = DeviceObject;
        while (top->AttachedDevice != nullptr)
            top = top->AttachedDevice;
    }
    // The caller owns this reference and must drop it with ObDereferenceObject.
    ObReferenceObject(top);
    return top;
}

// ====================================================================== requests

PIRP IoAllocateIrp(CCHAR StackSize, BOOLEAN) {
    if (StackSize < 1)
        StackSize = 1;
    // The stack locations follow the header in the same block, so one free releases both. A size
    // below 1 is raised to 1 above, which leaves room for at least one driver.
    const SIZE_T bytes = sizeof(IRP) + SIZE_T(StackSize) * sizeof(IO_STACK_LOCATION);
    auto* irp = static_cast<PIRP>(ExAllocatePoolWithTag(NonPagedPool, bytes, kIrpTag));
    if (irp == nullptr)
        return nullptr;
    std::memset(irp, 0, bytes);
    irp->Type = IO_TYPE_IRP;
    irp->Size = USHORT(bytes);
    irp->StackCount = StackSize;
    // Starts one past the last location, because nobody owns the request yet. With three locations
    // it begins at 4, and the first IofCallDriver moves it to 3, the last array element. The
    // pointer set below moves in step with this number.
    irp->CurrentLocation = CHAR(StackSize + 1);
    InitializeListHead(&irp->ThreadListEntry);
    irp->Tail.Overlay.CurrentStackLocation = reinterpret_cast<PIO_STACK_LOCATION>(irp + 1) + StackSize;
    return irp;
}

// Frees the system buffer only when the flag says that the request owns it. The host-side
// DeviceIoControl leaves the flag clear, because it still has to copy the reply out after the
// request is gone.
VOID IoFreeIrp(PIRP Irp) {
    if (Irp->Flags & IRP_DEALLOCATE_BUFFER && Irp->AssociatedIrp.SystemBuffer != nullptr)
        ExFreePoolWithTag(Irp->AssociatedIrp.SystemBuffer, kBufferTag);
    ExFreePoolWithTag(Irp, kIrpTag);
}

namespace {

// What every IoBuildXxx request shares: a kernel-mode IRP that reports into the
// caller's event and status block and frees itself on completion.
PIRP AllocateBuiltIrp(PDEVICE_OBJECT DeviceObject, PKEVENT Event, PIO_STATUS_BLOCK IoStatusBlock) {
    // Sized by the given device, with no walk to the top of its stack, so the caller should send
    // it to this same device. Once completed, the request is gone; results have to be read from
    // the status block after the event is set.
    PIRP irp = IoAllocateIrp(DeviceObject->StackSize, FALSE);
    if (irp == nullptr)
        return nullptr;
    irp->UserEvent = Event;
    irp->UserIosb = IoStatusBlock;
    irp->RequestorMode = KernelMode;
    irp->AllocationFlags = kIrpFreeOnCompletion;
    return irp;
}

}  // namespace

// Only builds the request; the caller sends it with IoCallDriver and waits on the event. The
// buffer, length and offset are used for reads and writes and ignored for other major functions.
PIRP IoBuildSynchronousFsdRequest(ULONG MajorFunction, PDEVICE_OBJECT DeviceObject, PVOID Buffer, ULONG Length,
                                  PLARGE_INTEGER StartingOffset, PKEVENT Event, PIO_STATUS_BLOCK IoStatusBlock) {
    PIRP irp = AllocateBuiltIrp(DeviceObject, Event, IoStatusBlock);
    if (irp == nullptr)
        return nullptr;
    irp->Flags = IRP_SYNCHRONOUS_API;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = UCHAR(MajorFunction);
    if (MajorFunction == IRP_MJ_READ || MajorFunction == IRP_MJ_WRITE) {
        irp->UserBuffer = Buffer;
        // Serves writes as well, because the read and write parameters have the same layout in a
        // stack location. Without a starting offset the zeroed field means offset 0.
        next->Parameters.Read.Length = Length;
        if (StartingOffset != nullptr)
            next->Parameters.Read.ByteOffset = *StartingOffset;
    }
    return irp;
}

// For buffered codes the request gets its own system buffer, and completion copies the reply back
// to OutputBuffer. For other methods the caller's pointers are passed on as they are, so they must
// stay valid until the request completes.
PIRP IoBuildDeviceIoControlRequest(ULONG IoControlCode, PDEVICE_OBJECT DeviceObject, PVOID InputBuffer,
                                   ULONG InputBufferLength, PVOID OutputBuffer, ULONG OutputBufferLength,
                                   BOOLEAN InternalDeviceIoControl, PKEVENT Event, PIO_STATUS_BLOCK IoStatusBlock) {
    PIRP irp = AllocateBuiltIrp(DeviceObject, Event, IoStatusBlock);
    if (irp == nullptr)
        return nullptr;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = InternalDeviceIoControl ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IoControlCode;
    next->Parameters.DeviceIoControl.InputBufferLength = InputBufferLength;
    next->Parameters.DeviceIoControl.OutputBufferLength = OutputBufferLength;
    if (METHOD_FROM_CTL_CODE(IoControlCode) == METHOD_BUFFERED) {
        // One buffer serves both directions and so takes the larger size. With 8 bytes in and 32
        // out it has 32 bytes, of which the first 8 are the input and the other 24 are zero.
        const ULONG bytes = std::max(InputBufferLength, OutputBufferLength);
        if (bytes != 0) {
            PVOID system = ExAllocatePoolWithTag(NonPagedPool, bytes, kBufferTag);
            if (system == nullptr) {
                IoFreeIrp(irp);
                return nullptr;
            }
            std::memset(system, 0, bytes);
            if (InputBuffer != nullptr && InputBufferLength != 0)
                std::memcpy(system, InputBuffer, InputBufferLength);
            irp->AssociatedIrp.SystemBuffer = system;
            // The first group of flags makes IoFreeIrp release the buffer; the copy flag makes
            // IofCompleteRequest move the reply out before that. Both are set only once the buffer
            // exists, so the failure path above frees the bare request.
            irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
            irp->AllocationFlags |= kIrpCopyOutput;
        }
    } else {
        next->Parameters.DeviceIoControl.Type3InputBuffer = InputBuffer;
        // The deallocate flag stays clear on this path, so the caller's own memory is not freed
        // with the request.
        irp->AssociatedIrp.SystemBuffer = InputBuffer;
    }
    irp->UserBuffer = OutputBuffer;
    return irp;
}

NTSTATUS IofCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    // Location 1 is the lowest one. A request with two locations goes from 3 to 2 to 1, and a
    // further call is refused here. The refused request is not completed and remains the caller's.
    if (Irp->CurrentLocation <= 1) {
        wdk::ReportVerifierFinding("IoCallDriver: the request has no stack location left");
        return STATUS_INVALID_PARAMETER;
    }
    Irp->CurrentLocation--;
    Irp->Tail.Overlay.CurrentStackLocation--;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    // Recorded in the location because IofCompleteRequest later takes from it the device it passes
    // to this driver's completion routine.
    stack->DeviceObject = DeviceObject;
    return DeviceObject->DriverObject->MajorFunction[stack->MajorFunction](DeviceObject, Irp);
}

VOID IofCompleteRequest(PIRP Irp, CCHAR) {
    // Pending is not a final result, so the call is reported and leaves the request exactly as it
    // was: no routine runs and no event is set.
    if (Irp->IoStatus.Status == STATUS_PENDING) {
        wdk::ReportVerifierFinding("IoCompleteRequest: completed with STATUS_PENDING");
        return;
    }
    // Climbs from the completing driver's location to the top. A routine is stored in the location
    // of the driver below the one that set it: with two locations, completion at 1 runs the
    // routine found there with the device of location 2, then the one found in 2 with a null
    // device, as the sender has no location.
    while (Irp->CurrentLocation <= Irp->StackCount) {
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
        const BOOLEAN pending = (stack->Control & SL_PENDING_RETURNED) != 0;
        Irp->PendingReturned = pending;
        const PIO_COMPLETION_ROUTINE routine = stack->CompletionRoutine;
        const PVOID context = stack->Context;
        const UCHAR control = stack->Control;
        const NTSTATUS status = Irp->IoStatus.Status;
        // A routine runs if at least one of its registered conditions holds. Cancellation counts
        // on its own, so a cancelled request can reach a routine that asked neither for success
        // nor for errors.
        const bool invoke = routine != nullptr && ((NT_SUCCESS(status) && (control & SL_INVOKE_ON_SUCCESS)) ||
                                                   (!NT_SUCCESS(status) && (control & SL_INVOKE_ON_ERROR)) ||
                                                   (Irp->Cancel && (control & SL_INVOKE_ON_CANCEL)));
        // Steps up before the routine runs, so that inside it the current location belongs to the
        // driver that registered it. The routine, context and flags were read beforehand for this
        // reason.
        Irp->CurrentLocation++;
        Irp->Tail.Overlay.CurrentStackLocation++;
        const bool atTop = Irp->CurrentLocation > Irp->StackCount;
        if (invoke) {
            PDEVICE_OBJECT device = atTop ? nullptr : IoGetCurrentIrpStackLocation(Irp)->DeviceObject;
            // The routine has taken the request back and may already have freed it, so nothing
            // here may touch it any more. If the owner completes it again later, the climb resumes
            // from the location reached so far.
            if (routine(device, Irp, context) == STATUS_MORE_PROCESSING_REQUIRED)
                return;
        } else if (pending && !atTop) {
            // Without a routine the pending mark is carried up for the driver above. A routine
            // that does run has to pass it on itself, guided by PendingReturned. At the top there
            // is no location left to mark.
            IoMarkIrpPending(Irp);
        }
    }
    if (Irp->AllocationFlags & kIrpCopyOutput && Irp->UserBuffer != nullptr) {
        // After the climb the current location lies above the top one, so the next location is the
        // one the builder filled in. The copy is cut to its output length: a reported 100 bytes
        // with room for 16 copies 16.
        const ULONG out = IoGetNextIrpStackLocation(Irp)[0].Parameters.DeviceIoControl.OutputBufferLength;
        const ULONG_PTR n = std::min<ULONG_PTR>(Irp->IoStatus.Information, out);
        std::memcpy(Irp->UserBuffer, Irp->AssociatedIrp.SystemBuffer, n);
    }
    if (Irp->UserIosb != nullptr)
        *Irp->UserIosb = Irp->IoStatus;
    // The event pointer is saved because the request may be freed before it is used. Signalling
    // comes last: a waiter may release the status block, the event and, in SendRequest, the
    // request itself as soon as it wakes.
    PKEVENT event = Irp->UserEvent;
    if (Irp->AllocationFlags & kIrpFreeOnCompletion)
        IoFreeIrp(Irp);
    if (event != nullptr)
        KeSetEvent(event, IO_NO_INCREMENT, FALSE);
}

POWER_STATE PoSetPowerState(PDEVICE_OBJECT, POWER_STATE_TYPE, POWER_STATE State) {
    return State;
}

// ====================================================================== device properties and keys

NTSTATUS IoGetDeviceProperty(PDEVICE_OBJECT DeviceObject, DEVICE_REGISTRY_PROPERTY DeviceProperty, ULONG BufferLength,
                             PVOID PropertyBuffer, PULONG ResultLength) {
    *ResultLength = 0;
    PDEVICE_OBJECT pdo = PhysicalDeviceOf(DeviceObject);
    // Properties are answered for the physical device itself. A function or filter device above it
    // resolves to a different pointer and is refused.
    if (pdo != DeviceObject)
        return STATUS_INVALID_DEVICE_REQUEST;
    PhysicalDevice device;
    ULONG pdoNumber = 0;
    {
        IoManagerState& s = S();
        std::lock_guard<std::mutex> lk(s.lock);
        device = *FindPhysical(s, pdo);
        // The number is the device's position in the list, so it can change when a device added
        // earlier is removed. Position 0 appears in the object name as \Device\NTPNP_PCI0001.
        while (s.devices[pdoNumber].pdo != pdo)
            ++pdoNumber;
    }
    std::u16string text;
    ULONG number = 0;
    bool isNumber = false;
    const std::u16string mediaClass = u"{4d36e96c-e325-11ce-bfc1-08002be10318}";
    switch (DeviceProperty) {
    case DevicePropertyDeviceDescription:
    case DevicePropertyFriendlyName:
        text = device.description.description;
        // Terminators are added by hand because the byte count below is taken from the string's
        // size, and callers expect the closing zero to be counted.
        text.push_back(0);
        break;
    case DevicePropertyHardwareID:
        text = MultiString(device.description.hardwareIds);
        break;
    case DevicePropertyCompatibleIDs:
        text = MultiString(device.description.compatibleIds);
        break;
    case DevicePropertyClassName:
        text = std::u16string(u"MEDIA") + u'\0';
        break;
    case DevicePropertyClassGuid:
        text = mediaClass + u'\0';
        break;
    case DevicePropertyDriverKeyName: {
        char index[8];
        // Four digits with leading zeros: index 7 gives the class GUID followed by \0007.
        // IoOpenDeviceRegistryKey forms the same name, so the reported driver key and the opened
        // one agree.
        std::snprintf(index, sizeof(index), "\\%04u", device.description.driverKeyIndex);
        text = mediaClass + std::u16string(index, index + std::strlen(index)) + u'\0';
        break;
    }
    case DevicePropertyEnumeratorName:
        text = std::u16string(u"PCI") + u'\0';
        break;
    case DevicePropertyPhysicalDeviceObjectName: {
        char name[32];
        std::snprintf(name, sizeof(name), "\\Device\\NTPNP_PCI%04u", pdoNumber + 1);
        text = std::u16string(name, name + std::strlen(name)) + u'\0';
        break;
    }
    case DevicePropertyBusNumber:
    case DevicePropertyUINumber:
        // Both properties are answered with 0, the value number starts with.
        isNumber = true;
        break;
    case DevicePropertyAddress:
        number = 0x00050000;  // device 5, function 0
        isNumber = true;
        break;
    default:
        return STATUS_INVALID_PARAMETER_2;
    }
    // The needed size is reported before the buffer is checked, so a caller can ask with length 0,
    // allocate and ask again. The enumerator name PCI needs 8 bytes, three characters and a zero.
    const ULONG bytes = isNumber ? sizeof(ULONG) : ULONG(text.size() * sizeof(WCHAR));
    *ResultLength = bytes;
    if (BufferLength < bytes)
        return STATUS_BUFFER_TOO_SMALL;
    if (isNumber)
        std::memcpy(PropertyBuffer, &number, sizeof(number));
    else
        std::memcpy(PropertyBuffer, text.data(), bytes);
    return STATUS_SUCCESS;
}

// Works from any device in the stack, since it resolves to the physical device first. Missing keys
// are created along the way. The driver key wins if both type bits are set, and the caller closes
// the returned handle.
NTSTATUS IoOpenDeviceRegistryKey(PDEVICE_OBJECT DeviceObject, ULONG DevInstKeyType, ACCESS_MASK DesiredAccess,
                                 PHANDLE DevInstRegKey) {
    *DevInstRegKey = nullptr;
    PDEVICE_OBJECT pdo = PhysicalDeviceOf(DeviceObject);
    if (pdo == nullptr)
        return STATUS_INVALID_DEVICE_REQUEST;
    PhysicalDevice device;
    {
        IoManagerState& s = S();
        std::lock_guard<std::mutex> lk(s.lock);
        device = *FindPhysical(s, pdo);
    }
    std::u16string path;
    if (DevInstKeyType & PLUGPLAY_REGKEY_DRIVER) {
        char index[8];
        std::snprintf(index, sizeof(index), "%04u", device.description.driverKeyIndex);
        path =
            u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\"
            u"{4d36e96c-e325-11ce-bfc1-08002be10318}\\" +
            std::u16string(index, index + std::strlen(index));
    } else if (DevInstKeyType & PLUGPLAY_REGKEY_DEVICE) {
        path = u"\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\" + device.deviceInstanceId +
               u"\\Device Parameters";
    } else {
        return STATUS_INVALID_PARAMETER;
    }
    return CreateKeyPath(path, DesiredAccess, DevInstRegKey);
}

// Registering the same interface twice finds the existing record and returns the same link,
// leaving its enabled state alone. The returned string is allocated for the caller, who frees it
// with RtlFreeUnicodeString.
NTSTATUS IoRegisterDeviceInterface(PDEVICE_OBJECT PhysicalDeviceObject, const GUID* InterfaceClassGuid,
                                   PUNICODE_STRING ReferenceString, PUNICODE_STRING SymbolicLinkName) {
    IoManagerState& s = S();
    std::u16string link;
    {
        std::lock_guard<std::mutex> lk(s.lock);
        const PhysicalDevice* device = FindPhysical(s, PhysicalDeviceObject);
        if (device == nullptr)
            return STATUS_INVALID_DEVICE_REQUEST;
        std::u16string instance = device->deviceInstanceId;
        std::replace(instance.begin(), instance.end(), u'\\', u'#');
        std::u16string reference;
        if (ReferenceString != nullptr && ReferenceString->Length != 0)
            reference = FromWide(ReferenceString->Buffer, ReferenceString->Length / sizeof(WCHAR));
        link = ToLower(u"\\??\\" + instance + u"#" + GuidToString(*InterfaceClassGuid) +
                       (reference.empty() ? u"" : u"\\" + reference));
        auto existing = std::find_if(s.interfaces.begin(), s.interfaces.end(),
                                     [&](const InterfaceRecord& r) { return r.symbolicLink == link; });
        if (existing == s.interfaces.end())
            s.interfaces.push_back(InterfaceRecord{*InterfaceClassGuid, link, reference, PhysicalDeviceObject, false});
    }
    // RtlCreateUnicodeString reads up to a zero, so the copy it is given must end in one. The lock
    // is already released during this allocation.
    std::u16string terminated = link + u'\0';
    return RtlCreateUnicodeString(SymbolicLinkName, reinterpret_cast<PCWSTR>(terminated.data()))
               ? STATUS_SUCCESS
               : STATUS_INSUFFICIENT_RESOURCES;
}

NTSTATUS IoSetDeviceInterfaceState(PUNICODE_STRING SymbolicLinkName, BOOLEAN Enable) {
    // Folded because the caller may pass the link in another case than the stored one. Setting the
    // state it already has succeeds; a link whose device was removed is not found.
    const std::u16string link = ToLower(FromWide(SymbolicLinkName->Buffer, SymbolicLinkName->Length / sizeof(WCHAR)));
    IoManagerState& s = S();
    std::lock_guard<std::mutex> lk(s.lock);
    for (auto& r : s.interfaces) {
        if (r.symbolicLink != link)
            continue;
        r.enabled = Enable != FALSE;
        return STATUS_SUCCESS;
    }
    return STATUS_OBJECT_NAME_NOT_FOUND;
}

// ====================================================================== MDLs and mappings

PMDL IoAllocateMdl(PVOID VirtualAddress, ULONG Length, BOOLEAN SecondaryBuffer, BOOLEAN, PIRP Irp) {
    // Counts pages touched, not bytes divided by page size: with 4096-byte pages, 0x20 bytes
    // starting at offset 0xFF0 touch two. The page array behind the header is sized by this and
    // stays zero until MmBuildMdlForNonPagedPool fills it.
    const ULONG pages = ADDRESS_AND_SIZE_TO_SPAN_PAGES(VirtualAddress, Length);
    const SIZE_T bytes = sizeof(MDL) + SIZE_T(pages) * sizeof(ULONG_PTR);
    auto* mdl = static_cast<PMDL>(ExAllocatePoolWithTag(NonPagedPool, bytes, kMdlTag));
    if (mdl == nullptr)
        return nullptr;
    std::memset(mdl, 0, bytes);
    mdl->Size = CSHORT(bytes);
    mdl->StartVa = PAGE_ALIGN(VirtualAddress);
    mdl->ByteOffset = BYTE_OFFSET(VirtualAddress);
    mdl->ByteCount = Length;
    // Only a primary buffer is tied to the request. For a secondary one the caller has to keep the
    // returned pointer itself.
    if (Irp != nullptr && !SecondaryBuffer)
        Irp->MdlAddress = mdl;
    return mdl;
}

VOID IoFreeMdl(PMDL Mdl) {
    {
        // Mapping records refer to the MDL by address, so the driver must unmap first. A leftover
        // view is reported and the MDL is freed all the same.
        std::lock_guard<std::mutex> lk(S().lock);
        for (const auto& m : S().mappings)
            if (m.mdl == Mdl)
                wdk::ReportVerifierFinding("IoFreeMdl: the MDL is still mapped into a client process");
    }
    ExFreePoolWithTag(Mdl, kMdlTag);
}

VOID MmBuildMdlForNonPagedPool(PMDL MemoryDescriptorList) {
    PVOID start = MmGetMdlVirtualAddress(MemoryDescriptorList);
    // A negative offset means that the address lies outside the arena. The finding does not stop
    // the call; the MDL is filled in either way.
    if (wdk::ArenaOffsetOf(start) < 0)
        wdk::ReportVerifierFinding("MmBuildMdlForNonPagedPool: the buffer is not in non-paged pool");
    MemoryDescriptorList->MappedSystemVa = start;
    MemoryDescriptorList->MdlFlags |= MDL_SOURCE_IS_NONPAGED_POOL;
    auto* frames = reinterpret_cast<PULONG_PTR>(MemoryDescriptorList + 1);
    const ULONG pages = ADDRESS_AND_SIZE_TO_SPAN_PAGES(start, MemoryDescriptorList->ByteCount);
    for (ULONG i = 0; i < pages; ++i)
        frames[i] = (reinterpret_cast<ULONG_PTR>(MemoryDescriptorList->StartVa) >> PAGE_SHIFT) + i;
}

PVOID MmMapLockedPagesSpecifyCache(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode, MEMORY_CACHING_TYPE, PVOID,
                                   ULONG, ULONG) {
    PVOID start = MmGetMdlVirtualAddress(MemoryDescriptorList);
    // Kernel code can already use the address, so no record is made. MmUnmapLockedPages then finds
    // no match for it and returns quietly.
    if (AccessMode == KernelMode)
        return start;
    // The view goes to whichever client is current, so a driver has to map while it handles that
    // client's request. Client 0 means no process and is refused.
    const ULONG client = wdk::CurrentClient();
    const LONGLONG offset = wdk::ArenaOffsetOf(start);
    if (client == 0 || offset < 0) {
        DbgPrint("[IoManager::MmMapLockedPagesSpecifyCache] no client process or not non-paged pool\n");
        return nullptr;
    }
    IoManagerState& s = S();
    wdk::iomgr::UserMapping mapping{client, 0, offset, MemoryDescriptorList->ByteCount, 0};
    wdk::iomgr::UserMapper mapper;
    {
        std::lock_guard<std::mutex> lk(s.lock);
        // The ID is drawn before the mapper runs so that the callback already sees it. A mapping
        // that then fails leaves a gap in the numbers.
        mapping.mappingId = s.nextMappingId++;
        mapper = s.mapper;
    }
    // The callback runs without the lock. It reports failure by returning 0, and in that case no
    // record is made and there is nothing to undo.
    mapping.userAddress = mapper.map ? mapper.map(mapping) : kDefaultUserBase + ULONGLONG(offset);
    if (mapping.userAddress == 0)
        return nullptr;
    std::lock_guard<std::mutex> lk(s.lock);
    s.mappings.push_back(MappingRecord{mapping, MemoryDescriptorList});
    return reinterpret_cast<PVOID>(mapping.userAddress);
}

VOID MmUnmapLockedPages(PVOID BaseAddress, PMDL MemoryDescriptorList) {
    IoManagerState& s = S();
    MappingRecord record;
    {
        std::lock_guard<std::mutex> lk(s.lock);
        auto it = std::find_if(s.mappings.begin(), s.mappings.end(), [&](const MappingRecord& m) {
            return m.mdl == MemoryDescriptorList && m.mapping.userAddress == reinterpret_cast<ULONGLONG>(BaseAddress);
        });
        // A kernel address, or a mapping its client's disconnect already undid.
        if (it == s.mappings.end())
            return;
        record = *it;
        // Taken out of the table under the lock before it is undone, so a client disconnecting at
        // the same moment cannot end the same mapping a second time.
        s.mappings.erase(it);
    }
    // A user view is undone in its own process's context.
    if (record.mapping.client != wdk::CurrentClient())
        wdk::ReportVerifierFinding("MmUnmapLockedPages: mapping " + std::to_string(record.mapping.mappingId) +
                                   " of client " + std::to_string(record.mapping.client) +
                                   " unmapped outside its client");
    EndMapping(record);
}

PHYSICAL_ADDRESS MmGetPhysicalAddress(PVOID BaseAddress) {
    PHYSICAL_ADDRESS address;
    // Bus addresses of the arena serve as physical addresses, so the address a driver gives its
    // device and the one it converts back with MmGetVirtualForPhysical belong to one numbering.
    address.QuadPart = LONGLONG(wdk::ArenaBusAddress(BaseAddress));
    return address;
}

PVOID MmGetVirtualForPhysical(PHYSICAL_ADDRESS PhysicalAddress) {
    return wdk::ArenaAtBusAddress(ULONGLONG(PhysicalAddress.QuadPart), 1);
}

// ====================================================================== the host's side

namespace wdk::iomgr {

// Creates the driver object and runs the entry routine. If that fails, the object is deleted at
// once and the unload routine is not called, so the entry routine must first undo what it set up,
// devices included.
NTSTATUS LoadDriver(PDRIVER_INITIALIZE driverEntry, const std::u16string& serviceName, PDRIVER_OBJECT* driver) {
    *driver = nullptr;
    PDRIVER_OBJECT object = CreateDriverObject(serviceName);
    if (object == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    std::u16string path = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" + serviceName + u'\0';
    UNICODE_STRING registryPath;
    if (!RtlCreateUnicodeString(&registryPath, reinterpret_cast<PCWSTR>(path.data()))) {
        DeleteDriverObject(object);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    object->DriverInit = driverEntry;
    const NTSTATUS status = driverEntry(object, &registryPath);
    // The path lives only for the duration of the entry routine. A driver that needs it later has
    // to copy it.
    RtlFreeUnicodeString(&registryPath);
    if (!NT_SUCCESS(status)) {
        DeleteDriverObject(object);
        return status;
    }
    *driver = object;
    return status;
}

// The unload routine runs first because it may still delete devices. Any that remain afterwards
// would point to a freed driver object, hence the finding; the driver object is deleted
// regardless.
VOID UnloadDriver(PDRIVER_OBJECT driver) {
    if (driver->DriverUnload != nullptr)
        driver->DriverUnload(driver);
    if (driver->DeviceObject != nullptr)
        ReportVerifierFinding("DriverUnload: the driver left device objects behind");
    DeleteDriverObject(driver);
}

NTSTATUS AddDevice(PDRIVER_OBJECT driver, const PhysicalDeviceDescription& description, PDEVICE_OBJECT* pdo) {
    *pdo = nullptr;
    PDRIVER_OBJECT bus = BusDriver();
    if (bus == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    PDEVICE_OBJECT device;
    NTSTATUS status =
        IoCreateDevice(bus, 0, nullptr, FILE_DEVICE_UNKNOWN, FILE_AUTOGENERATED_DEVICE_NAME, FALSE, &device);
    if (!NT_SUCCESS(status))
        return status;
    device->Flags |= DO_BUS_ENUMERATED_DEVICE | DO_POWER_PAGABLE;
    // The bus has nothing further to set up, so it clears the initialising flag itself, as a
    // driver does for the devices it creates.
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    std::u16string hardwareId = description.hardwareIds.empty() ? u"PCI\\UNKNOWN" : description.hardwareIds[0];
    {
        std::lock_guard<std::mutex> lk(S().lock);
        // Listed before the driver's AddDevice runs, because that routine may register interfaces,
        // read properties or open registry keys, and these look the device up here. Without
        // hardware IDs the instance path starts with PCI\UNKNOWN.
        S().devices.push_back(PhysicalDevice{
            device, description, hardwareId + u"\\" + description.parentPrefix + u"&" + description.instanceId});
    }
    if (driver->DriverExtension->AddDevice == nullptr) {
        status = STATUS_INVALID_DEVICE_REQUEST;
    } else {
        status = driver->DriverExtension->AddDevice(driver, device);
    }
    if (!NT_SUCCESS(status)) {
        {
            // The list entry goes before the device is deleted, so a lookup cannot return a device
            // whose memory is about to be freed. The driver has to detach and delete its own
            // device before it reports failure.
            std::lock_guard<std::mutex> lk(S().lock);
            auto& devices = S().devices;
            devices.erase(std::remove_if(devices.begin(), devices.end(),
                                         [&](const PhysicalDevice& d) { return d.pdo == device; }),
                          devices.end());
        }
        IoDeleteDevice(device);
        return status;
    }
    *pdo = device;
    return status;
}

CM_PARTIAL_RESOURCE_DESCRIPTOR PortResource(ULONG_PTR base, ULONG length) {
    CM_PARTIAL_RESOURCE_DESCRIPTOR d{};
    d.Type = CmResourceTypePort;
    d.ShareDisposition = CmResourceShareDeviceExclusive;
    d.Flags = CM_RESOURCE_PORT_IO;
    d.u.Port.Start.QuadPart = LONGLONG(base);
    d.u.Port.Length = length;
    return d;
}

CM_PARTIAL_RESOURCE_DESCRIPTOR InterruptResource(ULONG vector, ULONG level, bool shared) {
    CM_PARTIAL_RESOURCE_DESCRIPTOR d{};
    d.Type = CmResourceTypeInterrupt;
    d.ShareDisposition = shared ? CmResourceShareShared : CmResourceShareDeviceExclusive;
    d.Flags = CM_RESOURCE_INTERRUPT_LEVEL_SENSITIVE;
    d.u.Interrupt.Level = level;
    d.u.Interrupt.Vector = vector;
    // The affinity is a bit mask of processors; 1 selects the first.
    d.u.Interrupt.Affinity = 1;
    return d;
}

KIRQL DeviceIrqlForVector(ULONG vector) {
    // Spreads vectors over IRQLs 3 to 22, all above DISPATCH_LEVEL. Vector 49 gives 3 + 9 = 12.
    // Vectors that are 20 apart share a level.
    return KIRQL(3 + vector % 20);
}

// Both lists exist only while the start request is in progress. SendRequest waits for completion,
// so they can be freed right after it, and the driver must copy what it wants to keep. If just one
// list could be built, no request is sent and that list is freed.
NTSTATUS StartDevice(PDEVICE_OBJECT pdo, const std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR>& raw,
                     const std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR>& translated) {
    PCM_RESOURCE_LIST rawList = BuildResourceList(raw);
    PCM_RESOURCE_LIST translatedList = BuildResourceList(translated);
    NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
    if (rawList != nullptr && translatedList != nullptr) {
        status = SendRequest(pdo, IRP_MJ_PNP, IRP_MN_START_DEVICE, [&](PIRP, PIO_STACK_LOCATION next) {
            next->Parameters.StartDevice.AllocatedResources = rawList;
            next->Parameters.StartDevice.AllocatedResourcesTranslated = translatedList;
        });
    }
    if (rawList != nullptr)
        ExFreePoolWithTag(rawList, kBufferTag);
    if (translatedList != nullptr)
        ExFreePoolWithTag(translatedList, kBufferTag);
    return status;
}

NTSTATUS SetDevicePower(PDEVICE_OBJECT pdo, DEVICE_POWER_STATE state) {
    return SendRequest(pdo, IRP_MJ_POWER, IRP_MN_SET_POWER, [&](PIRP irp, PIO_STACK_LOCATION next) {
        // Replaces the success that SendRequest starts non-PnP requests with, so a power request
        // completed by a driver that did not set a status is not taken for handled.
        irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
        next->Parameters.Power.Type = DevicePowerState;
        next->Parameters.Power.State.DeviceState = state;
    });
}

// Files are closed while the stack can still process cleanup and close, then the remove request
// lets the drivers detach and delete their devices, and only then do the records and the physical
// device go. Removal proceeds whatever status the drivers return; the caller merely receives it.
NTSTATUS RemoveDevice(PDEVICE_OBJECT pdo) {
    std::vector<FileRecord> open = TakeFiles([&](const FileRecord& r) { return r.pdo == pdo; });
    for (const auto& record : open)
        CloseFileRecord(record);
    const NTSTATUS status = SendRequest(pdo, IRP_MJ_PNP, IRP_MN_REMOVE_DEVICE, [](PIRP, PIO_STACK_LOCATION) {});
    {
        // Erased after the remove request, since a driver commonly disables its interfaces while
        // handling it and IoSetDeviceInterfaceState must still find them.
        std::lock_guard<std::mutex> lk(S().lock);
        auto& interfaces = S().interfaces;
        interfaces.erase(std::remove_if(interfaces.begin(), interfaces.end(),
                                        [&](const InterfaceRecord& r) { return r.pdo == pdo; }),
                         interfaces.end());
        auto& devices = S().devices;
        devices.erase(
            std::remove_if(devices.begin(), devices.end(), [&](const PhysicalDevice& d) { return d.pdo == pdo; }),
            devices.end());
    }
    if (pdo->AttachedDevice != nullptr)
        ReportVerifierFinding("IRP_MN_REMOVE_DEVICE: a device is still attached to the physical device");
    IoDeleteDevice(pdo);
    return status;
}

// Returns copies of the enabled interfaces in registration order, with links in the form OpenFile
// accepts. A null category selects each class.
std::vector<DeviceInterface> EnumerateInterfaces(const GUID* category) {
    std::vector<DeviceInterface> result;
    IoManagerState& s = S();
    std::lock_guard<std::mutex> lk(s.lock);
    for (const auto& r : s.interfaces) {
        if (!r.enabled || (category != nullptr && !IsEqualGUID(*category, r.category)))
            continue;
        const PhysicalDevice* device = FindPhysical(s, r.pdo);
        result.push_back(DeviceInterface{r.category, UserPathOfSymbolicLink(r.symbolicLink), r.referenceString,
                                         device != nullptr ? device->deviceInstanceId : std::u16string()});
    }
    return result;
}

// Accepts both link prefixes, finds the enabled interface the path begins with and opens a file on
// its physical device. Whatever follows the link becomes part of the file name the driver sees.
NTSTATUS OpenFile(ULONG client, const std::u16string& path, FileHandle* handle, const VOID* extra, ULONG extraBytes) {
    *handle = 0;
    std::u16string rest;
    if (StartsWithNoCase(path, u"\\\\?\\") || StartsWithNoCase(path, u"\\??\\"))
        rest = path.substr(4);
    else
        return STATUS_OBJECT_PATH_SYNTAX_BAD;
    const std::u16string lower = ToLower(rest);
    PDEVICE_OBJECT pdo = nullptr;
    std::u16string name;
    {
        IoManagerState& s = S();
        std::lock_guard<std::mutex> lk(s.lock);
        for (const auto& r : s.interfaces) {
            const std::u16string link = r.symbolicLink.substr(4);
            if (!r.enabled || lower.compare(0, link.size(), link) != 0)
                continue;
            // The match must end at a path boundary: a link ending in \wave fits \wave and \wave\1
            // but not \wave2. A shorter path has already failed the comparison above.
            if (lower.size() > link.size() && lower[link.size()] != u'\\')
                continue;
            pdo = r.pdo;
            // The name starts with the reference string as it was registered and continues with
            // the caller's own spelling, because drivers may care about case there. Link \wave
            // registered as Wave, opened with \Pin, gives \Wave\Pin.
            name = (r.referenceString.empty() ? u"" : u"\\" + r.referenceString) + rest.substr(link.size());
            break;
        }
    }
    if (pdo == nullptr)
        return STATUS_OBJECT_NAME_NOT_FOUND;
    return CreateFileObject(client, pdo, nullptr, name, extra, extraBytes, handle);
}

// The client and the device come from the parent's record, so the new file belongs to the parent's
// client whichever client is current. The name is passed on without prefix handling.
NTSTATUS OpenRelatedFile(FileHandle related, const std::u16string& name, const VOID* extra, ULONG extraBytes,
                         FileHandle* handle) {
    *handle = 0;
    FileRecord parent;
    {
        std::lock_guard<std::mutex> lk(S().lock);
        auto it = S().files.find(related);
        if (it == S().files.end())
            return STATUS_INVALID_HANDLE;
        parent = it->second;
    }
    return CreateFileObject(parent.client, parent.pdo, parent.file, name, extra, extraBytes, handle);
}

NTSTATUS DeviceIoControl(FileHandle handle, ULONG ioControlCode, const VOID* input, ULONG inputBytes, PVOID output,
                         ULONG outputBytes, ULONG* returned, ULONG_PTR* reported) {
    if (returned != nullptr)
        *returned = 0;
    if (reported != nullptr)
        *reported = 0;
    FileRecord record;
    {
        std::lock_guard<std::mutex> lk(S().lock);
        auto it = S().files.find(handle);
        if (it == S().files.end())
            return STATUS_INVALID_HANDLE;
        record = it->second;
        // These references keep the file and its target alive if another thread closes the handle
        // meanwhile. The close request is then sent when this call drops its reference at the end.
        ObReferenceObject(record.file);
        ObReferenceObject(record.target);
    }
    // The driver works on copies in the layer's own memory.
    const ULONG method = METHOD_FROM_CTL_CODE(ioControlCode);
    PUCHAR system = nullptr;
    PUCHAR inputCopy = nullptr;
    PUCHAR outputCopy = nullptr;
    PMDL mdl = nullptr;
    bool ok = true;
    // Zero bytes give null without counting as a failure; a failed allocation gives null and
    // clears ok. Later code tests ok to tell the two apart.
    auto allocate = [&](ULONG bytes) -> PUCHAR {
        if (bytes == 0)
            return nullptr;
        auto* p = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, bytes, kBufferTag));
        if (p == nullptr)
            ok = false;
        else
            std::memset(p, 0, bytes);
        return p;
    };
    if (method == METHOD_BUFFERED) {
        // Input and output share one buffer of the larger size, as in
        // IoBuildDeviceIoControlRequest. The driver must read its input before it writes the reply
        // over it.
        system = allocate(std::max(inputBytes, outputBytes));
        if (system != nullptr && inputBytes != 0)
            std::memcpy(system, input, inputBytes);
    } else {
        inputCopy = allocate(inputBytes);
        if (inputCopy != nullptr)
            std::memcpy(inputCopy, input, inputBytes);
        outputCopy = allocate(outputBytes);
        // The caller's output bytes are copied in too, because with these methods a driver may
        // read that buffer as well as write it.
        if (outputCopy != nullptr)
            std::memcpy(outputCopy, output, outputBytes);
        // Direct methods describe the output by an MDL. METHOD_NEITHER hands over plain pointers
        // and needs none.
        if (ok && outputCopy != nullptr && method != METHOD_NEITHER) {
            mdl = IoAllocateMdl(outputCopy, outputBytes, FALSE, FALSE, nullptr);
            if (mdl == nullptr)
                ok = false;
            else
                MmBuildMdlForNonPagedPool(mdl);
        }
    }
    ULONG_PTR information = 0;
    NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
    if (ok) {
        // The driver runs as the file's client, which is what MmMapLockedPagesSpecifyCache uses to
        // pick the process for a user mapping.
        ScopedClient scope(record.client);
        status = SendRequest(
            record.target, IRP_MJ_DEVICE_CONTROL, 0,
            [&](PIRP irp, PIO_STACK_LOCATION next) {
                irp->RequestorMode = UserMode;
                irp->Tail.Overlay.OriginalFileObject = record.file;
                next->FileObject = record.file;
                next->Parameters.DeviceIoControl.IoControlCode = ioControlCode;
                next->Parameters.DeviceIoControl.InputBufferLength = inputBytes;
                next->Parameters.DeviceIoControl.OutputBufferLength = outputBytes;
                if (method == METHOD_BUFFERED) {
                    irp->AssociatedIrp.SystemBuffer = system;
                } else if (method == METHOD_NEITHER) {
                    next->Parameters.DeviceIoControl.Type3InputBuffer = inputCopy;
                    irp->UserBuffer = outputCopy;
                } else {
                    irp->AssociatedIrp.SystemBuffer = inputCopy;
                    irp->MdlAddress = mdl;
                }
            },
            &information);
    }
    // Only the bytes the driver reported go back, never more than the caller's
    // buffer. The rest of a buffered reply is zeros; an in/out buffer of the
    // other methods keeps the caller's own bytes there.
    const ULONG back = NT_SUCCESS(status) ? ULONG(std::min<ULONG_PTR>(information, outputBytes)) : 0;
    // With room for 64 bytes, a reported 100 copies 64, and a failed request copies nothing.
    const PUCHAR source = method == METHOD_BUFFERED ? system : outputCopy;
    if (outputBytes != 0 && source != nullptr)
        std::memcpy(output, source, back);
    // A buffered reply of 4 bytes into a 16-byte buffer clears bytes 4 to 15. After a failure the
    // whole output is zero.
    if (outputBytes != 0 && method == METHOD_BUFFERED)
        std::memset(static_cast<PUCHAR>(output) + back, 0, outputBytes - back);
    if (returned != nullptr)
        *returned = NT_SUCCESS(status) ? back : 0;
    // The driver's raw count, not cut to the buffer, so a caller can notice a driver that claims
    // more than fits.
    if (reported != nullptr)
        *reported = information;
    // The MDL describes outputCopy, so it goes first. IoFreeMdl also reports the case where the
    // driver left it mapped into a client.
    if (mdl != nullptr)
        IoFreeMdl(mdl);
    if (system != nullptr)
        ExFreePoolWithTag(system, kBufferTag);
    if (inputCopy != nullptr)
        ExFreePoolWithTag(inputCopy, kBufferTag);
    if (outputCopy != nullptr)
        ExFreePoolWithTag(outputCopy, kBufferTag);
    ObDereferenceObject(record.target);
    ObDereferenceObject(record.file);
    return status;
}

NTSTATUS CloseFile(FileHandle handle) {
    FileRecord record;
    {
        std::lock_guard<std::mutex> lk(S().lock);
        auto it = S().files.find(handle);
        if (it == S().files.end())
            return STATUS_INVALID_HANDLE;
        record = it->second;
        // Erased in the same locked section as the lookup, so of two threads closing one handle
        // just one sends the cleanup and the other gets STATUS_INVALID_HANDLE.
        S().files.erase(it);
    }
    CloseFileRecord(record);
    return STATUS_SUCCESS;
}

VOID DisconnectClient(ULONG client) {
    // Files opened relative to others go first, newest first.
    std::vector<FileRecord> open = TakeFiles([&](const FileRecord& r) { return r.client == client; });
    // With handles 0x100 and 0x101 the second is closed first. A related file is opened after its
    // parent, so its handle is higher and it goes before the parent it points to.
    for (auto it = open.rbegin(); it != open.rend(); ++it)
        CloseFileRecord(*it);
    // What the driver keeps per process goes with it, in the process's
    // context, before the layer takes back what the driver left.
    wdk::RaiseProcessExit(client);
    std::vector<MappingRecord> ended;
    {
        std::lock_guard<std::mutex> lk(S().lock);
        auto& mappings = S().mappings;
        for (auto it = mappings.begin(); it != mappings.end();) {
            if (it->mapping.client == client) {
                // Collected first and ended after the lock is released, because EndMapping takes
                // the same non-recursive lock and calls the mapper.
                ended.push_back(*it);
                it = mappings.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const auto& m : ended) {
        ReportVerifierFinding("IoManager: mapping " + std::to_string(m.mapping.mappingId) + " of client " +
                              std::to_string(client) + " is alive after its client's exit");
        EndMapping(m);
    }
}

// No reference is taken for the caller, so the pointer is good only while the handle stays open.
// An unknown handle gives null.
PFILE_OBJECT FileObjectOf(FileHandle handle) {
    std::lock_guard<std::mutex> lk(S().lock);
    auto it = S().files.find(handle);
    return it != S().files.end() ? it->second.file : nullptr;
}

// Existing mappings are not redone. When they end, they go to the unmap callback installed at that
// time, so a mapper should be set before the first mapping.
VOID SetUserMapper(UserMapper mapper) {
    std::lock_guard<std::mutex> lk(S().lock);
    S().mapper = std::move(mapper);
}

// Client 0 asks for the mappings of all clients. It cannot be confused with a real owner, because
// no mapping is made for client 0.
std::vector<UserMapping> UserMappings(ULONG client) {
    std::lock_guard<std::mutex> lk(S().lock);
    std::vector<UserMapping> result;
    for (const auto& m : S().mappings)
        if (client == 0 || m.mapping.client == client)
            result.push_back(m.mapping);
    return result;
}

// Forgets the tables without sending cleanup, close or remove requests, so devices and files
// should be gone by then. Device objects still on the bus driver are reported before it is
// deleted; the next AddDevice creates a new one.
VOID Reset() {
    PDRIVER_OBJECT bus;
    {
        std::lock_guard<std::mutex> lk(S().lock);
        bus = S().busDriver;
        S().busDriver = nullptr;
        S().devices.clear();
        S().interfaces.clear();
        S().files.clear();
        S().fileObjects.clear();
        S().mappings.clear();
        S().mapper = UserMapper{};
        S().nextMappingId = 1;
    }
    if (bus != nullptr) {
        if (bus->DeviceObject != nullptr)
            ReportVerifierFinding("IoManager: physical devices were not removed");
        DeleteDriverObject(bus);
    }
}

}  // namespace wdk::iomgr
