// Settings store: the registry and device-query helpers the whole driver uses.
#include "regaccess.h"

#include "pooltag.h"

#include <portcls.h>

// Reads and writes registry settings and answers questions about the device and the system.
// Per-device settings go through a PortCls key object, absolute paths through the Zw registry
// calls; either way a read fetches the whole record into a temporary pool block and copies out
// just the data. The device queries share one helper that sends a PnP request and waits for it.
// The system's version level is worked out once and cached until ForgetOsVersionLevel resets it.
#define HELP_POOL_TAG PoolTag("help")

namespace {

// Header of KEY_VALUE_PARTIAL_INFORMATION before its data.
constexpr ULONG PartialInfoHeader = FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, Data);

ULONG g_OsVersionLevel = OS_LEVEL_UNKNOWN;

SIZE_T WideLength(PCWSTR Text) {
    SIZE_T n = 0;
    while (Text[n] != 0) {
        ++n;
    }
    return n;
}

}  // namespace

// Opens the driver key, its Settings subkey and, when given, SubKeyName below that, then works on
// the innermost key. NewSubKey creates a key that is absent, so even a read can leave empty keys
// behind. An Operation other than read or write stops there and reports success. ValueType is
// checked for every operation but used only by a write; a read accepts whatever type is stored.
NTSTATUS RegAccessDeviceSetting(PDEVICE_OBJECT DeviceObject, ULONG Operation, PCWSTR SubKeyName, PCWSTR ValueName,
                                ULONG ValueType, PVOID Buffer, ULONG Size) {
    PAGED_CODE();
    if (ValueType != REG_SZ && ValueType != REG_BINARY && ValueType != REG_DWORD) {
        return STATUS_UNSUCCESSFUL;
    }

    PREGISTRYKEY driverKey = NULL;
    NTSTATUS status =
        PcNewRegistryKey(&driverKey, NULL, DriverRegistryKey, KEY_ALL_ACCESS, DeviceObject, NULL, NULL, 0, NULL);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    PREGISTRYKEY settingsKey = NULL;
    PREGISTRYKEY namedKey = NULL;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, WSTR("Settings"));
    // Non-volatile: the settings must outlive the machine's restart.
    status = driverKey->NewSubKey(&settingsKey, NULL, KEY_ALL_ACCESS, &name, REG_OPTION_NON_VOLATILE, NULL);
    if (NT_SUCCESS(status) && SubKeyName != NULL) {
        RtlInitUnicodeString(&name, SubKeyName);
        status = settingsKey->NewSubKey(&namedKey, NULL, KEY_ALL_ACCESS, &name, REG_OPTION_NON_VOLATILE, NULL);
    }

    if (NT_SUCCESS(status)) {
        PREGISTRYKEY key = namedKey != NULL ? namedKey : settingsKey;
        UNICODE_STRING valueName;
        RtlInitUnicodeString(&valueName, ValueName);

        if (Operation == REGACCESS_READ) {
            // The record header takes 12 of the 16 extra bytes. With Size 4 the block is 20 bytes
            // and has room for 8 bytes of data, so a value slightly too long still reads
            // successfully; the DataLength check below rejects it.
            ULONG scratchSize = Size + 16;
            auto info = static_cast<PKEY_VALUE_PARTIAL_INFORMATION>(
                ExAllocatePoolWithTag(PagedPool, scratchSize, HELP_POOL_TAG));
            if (info == NULL) {
                status = STATUS_INSUFFICIENT_RESOURCES;
            } else {
                ULONG resultLength = 0;
                status = key->QueryValueKey(&valueName, KeyValuePartialInformation, info, scratchSize, &resultLength);
                if (status == STATUS_BUFFER_OVERFLOW || status == STATUS_BUFFER_TOO_SMALL) {
                    // The stored value is longer than the caller's buffer.
                    status = STATUS_UNSUCCESSFUL;
                } else if (NT_SUCCESS(status)) {
                    if (info->DataLength > Size) {
                        status = STATUS_UNSUCCESSFUL;
                    } else {
                        RtlCopyMemory(Buffer, info->Data, info->DataLength);
                        status = STATUS_SUCCESS;
                    }
                }
                ExFreePoolWithTag(info, HELP_POOL_TAG);
            }
        } else if (Operation == REGACCESS_WRITE) {
            status = key->SetValueKey(&valueName, ValueType, Buffer, Size);
        } else {
            status = STATUS_SUCCESS;
        }
    }

    // namedKey stays NULL when no subkey was asked for, so this shared exit releases only what was
    // opened.
    if (namedKey != NULL) {
        namedKey->Release();
    }
    if (settingsKey != NULL) {
        settingsKey->Release();
    }
    driverKey->Release();
    return status;
}

NTSTATUS RegAccessDeviceSettingBinary(PDEVICE_OBJECT DeviceObject, ULONG Operation, PVOID Buffer, ULONG Size,
                                      PCWSTR ValueName) {
    PAGED_CODE();
    return RegAccessDeviceSetting(DeviceObject, Operation, NULL, ValueName, REG_BINARY, Buffer, Size);
}

// Asks first for the value's size, then for its data. Without a value name, success just means
// that the key could be opened.
NTSTATUS RegReadAbsoluteValue(PCWSTR KeyPath, PCWSTR ValueName, PVOID Buffer) {
    PAGED_CODE();
    UNICODE_STRING path;
    RtlInitUnicodeString(&path, KeyPath);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &path, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);

    HANDLE key = NULL;
    NTSTATUS status = ZwOpenKey(&key, KEY_READ, &attributes);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (ValueName == NULL || ValueName[0] == 0) {
        ZwClose(key);
        return STATUS_SUCCESS;
    }

    UNICODE_STRING valueName;
    RtlInitUnicodeString(&valueName, ValueName);
    ULONG needed = 0;
    // This query is meant to fail: a too-small status is the good outcome and leaves the full
    // record size, header included, in needed. Another error, such as a missing value, skips the
    // block below and is returned unchanged.
    status = ZwQueryValueKey(key, &valueName, KeyValuePartialInformation, NULL, 0, &needed);
    PKEY_VALUE_PARTIAL_INFORMATION info = NULL;
    if (status == STATUS_BUFFER_TOO_SMALL || status == STATUS_BUFFER_OVERFLOW) {
        info =
            static_cast<PKEY_VALUE_PARTIAL_INFORMATION>(ExAllocatePoolWithTag(PagedPool, needed + 16, HELP_POOL_TAG));
        if (info == NULL) {
            status = STATUS_INSUFFICIENT_RESOURCES;
        } else {
            // If the value has meanwhile grown by more than the 16 spare bytes, this fails and
            // nothing is copied.
            status = ZwQueryValueKey(key, &valueName, KeyValuePartialInformation, info, needed + 16, &needed);
            if (NT_SUCCESS(status) && Buffer != NULL) {
                RtlCopyMemory(Buffer, info->Data, info->DataLength);
            }
        }
    }

    ZwClose(key);
    if (info != NULL) {
        ExFreePoolWithTag(info, HELP_POOL_TAG);
    }
    return status;
}

// A read only opens the key, and with a NULL ValueName just tests that it can be opened; a write
// creates the key when absent. Apart from a failed open on a read, whose status is passed on,
// failures come back as STATUS_UNSUCCESSFUL, and so does an unknown Operation.
NTSTATUS RegAccessAbsoluteValue(PCWSTR KeyPath, ULONG Operation, PCWSTR SubKeyName, PCWSTR ValueName, ULONG ValueType,
                                PVOID Buffer, ULONG Size) {
    PAGED_CODE();
    if (KeyPath == NULL) {
        return STATUS_UNSUCCESSFUL;
    }

    PWCHAR pathBlock = NULL;
    UNICODE_STRING path;
    if (SubKeyName != NULL && SubKeyName[0] != 0) {
        SIZE_T keyChars = WideLength(KeyPath);
        SIZE_T subChars = WideLength(SubKeyName);
        // The 4 extra bytes hold the backslash and the terminator: a 10-character key and a
        // 5-character subkey need 15 * 2 + 4 = 34 bytes. UNICODE_STRING keeps its lengths in 16
        // bits, hence the limit that follows.
        SIZE_T bytes = (keyChars + subChars) * sizeof(WCHAR) + 4;
        if (bytes > MAXUSHORT) {
            return STATUS_UNSUCCESSFUL;
        }
        pathBlock = static_cast<PWCHAR>(ExAllocatePoolWithTag(PagedPool, bytes, HELP_POOL_TAG));
        if (pathBlock == NULL) {
            return STATUS_UNSUCCESSFUL;
        }
        RtlCopyMemory(pathBlock, KeyPath, keyChars * sizeof(WCHAR));
        pathBlock[keyChars] = L'\\';
        RtlCopyMemory(pathBlock + keyChars + 1, SubKeyName, subChars * sizeof(WCHAR));
        pathBlock[keyChars + 1 + subChars] = 0;
        RtlInitUnicodeString(&path, pathBlock);
    } else {
        RtlInitUnicodeString(&path, KeyPath);
    }

    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &path, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);

    NTSTATUS status = STATUS_UNSUCCESSFUL;
    HANDLE key = NULL;
    PKEY_VALUE_PARTIAL_INFORMATION info = NULL;
    UNICODE_STRING valueName;

    if (Operation == REGACCESS_READ) {
        status = ZwOpenKey(&key, KEY_READ, &attributes);
        if (!NT_SUCCESS(status)) {
            key = NULL;
        } else if (ValueName == NULL) {
            status = STATUS_SUCCESS;
        } else {
            info =
                static_cast<PKEY_VALUE_PARTIAL_INFORMATION>(ExAllocatePoolWithTag(PagedPool, Size + 16, HELP_POOL_TAG));
            if (info == NULL) {
                status = STATUS_UNSUCCESSFUL;
            } else {
                // The record header counts against the caller's size.
                RtlInitUnicodeString(&valueName, ValueName);
                ULONG resultLength = 0;
                // A DWORD read thus needs a Size of at least 16: 12 bytes of header plus 4 of
                // data.
                status = ZwQueryValueKey(key, &valueName, KeyValuePartialInformation, info, Size, &resultLength);
                if (!NT_SUCCESS(status)) {
                    status = STATUS_UNSUCCESSFUL;
                } else {
                    if (Buffer != NULL && info->DataLength <= Size) {
                        RtlCopyMemory(Buffer, info->Data, info->DataLength);
                    }
                    status = STATUS_SUCCESS;
                }
            }
        }
    } else if (Operation == REGACCESS_WRITE) {
        status = ZwCreateKey(&key, KEY_ALL_ACCESS, &attributes, 0, NULL, REG_OPTION_NON_VOLATILE, NULL);
        if (!NT_SUCCESS(status)) {
            key = NULL;
            status = STATUS_UNSUCCESSFUL;
        } else {
            RtlInitUnicodeString(&valueName, ValueName);
            status = NT_SUCCESS(ZwSetValueKey(key, &valueName, 0, ValueType, Buffer, Size)) ? STATUS_SUCCESS
                                                                                            : STATUS_UNSUCCESSFUL;
        }
    }

    if (info != NULL) {
        ExFreePoolWithTag(info, HELP_POOL_TAG);
    }
    if (key != NULL) {
        ZwClose(key);
    }
    if (pathBlock != NULL) {
        ExFreePoolWithTag(pathBlock, HELP_POOL_TAG);
    }
    return status;
}

namespace {

// Sends one synchronous PnP request to the top of the device's stack; the
// caller fills in the stack location. Returns the request's final status.
template <typename FillStack>
NTSTATUS SendPnpRequest(PDEVICE_OBJECT DeviceObject, FillStack fill, PIO_STATUS_BLOCK IoStatus) {
    PAGED_CODE();
    // The reference keeps the top device object alive until the request is done; both exits drop
    // it.
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(DeviceObject);

    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_PNP, top, NULL, 0, NULL, &event, IoStatus);
    if (irp == NULL) {
        ObDereferenceObject(top);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // PnP requests must start out with this status; it is what comes back when no driver handles
    // the request.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    fill(IoGetNextIrpStackLocation(irp));

    NTSTATUS status = IoCallDriver(top, irp);
    // The event lives on this stack, so a pending request has to be waited out before returning.
    // Its final status is in IoStatus only after completion.
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);
        status = IoStatus->Status;
    }
    ObDereferenceObject(top);
    return status;
}

}  // namespace

// Buffer must have room for 128 bytes. Length is output only, may be NULL, and receives the needed
// size even when the id is too long to copy.
NTSTATUS QueryDeviceInstanceId(PDEVICE_OBJECT DeviceObject, PWCHAR Buffer, PULONG Length) {
    PAGED_CODE();
    if (DeviceObject == NULL || Buffer == NULL) {
        return STATUS_UNSUCCESSFUL;
    }

    IO_STATUS_BLOCK ioStatus = {};
    NTSTATUS status = SendPnpRequest(
        DeviceObject,
        [](PIO_STACK_LOCATION stack) {
            stack->MajorFunction = IRP_MJ_PNP;
            stack->MinorFunction = IRP_MN_QUERY_ID;
            stack->Parameters.QueryId.IdType = BusQueryInstanceID;
        },
        &ioStatus);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    // For this request Information carries a pointer to the id string, not a byte count.
    auto id = reinterpret_cast<PWCHAR>(ioStatus.Information);
    if (id == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    ULONG bytes = static_cast<ULONG>((WideLength(id) + 1) * sizeof(WCHAR));
    if (Length != NULL) {
        *Length = bytes;
    }
    // 128 bytes hold 63 characters and the terminator; a 64-character id needs 130 and is refused.
    if (bytes <= 128) {
        RtlCopyMemory(Buffer, id, bytes);
        status = STATUS_SUCCESS;
    } else {
        status = STATUS_BUFFER_TOO_SMALL;
    }
    // The driver that answered allocated the string; the requester has to free it, copied or not.
    ExFreePool(id);
    return status;
}

// Source has to stay valid only during the call, since SendPnpRequest waits for completion. The
// caller gets the status but not the number of bytes written.
NTSTATUS WritePciConfig(PDEVICE_OBJECT DeviceObject, PVOID Source, ULONG Offset, ULONG Length) {
    PAGED_CODE();
    IO_STATUS_BLOCK ioStatus = {};
    return SendPnpRequest(
        DeviceObject,
        [&](PIO_STACK_LOCATION stack) {
            stack->MajorFunction = IRP_MJ_PNP;
            stack->MinorFunction = IRP_MN_WRITE_CONFIG;
            stack->Parameters.ReadWriteConfig.WhichSpace = PCI_WHICHSPACE_CONFIG;
            stack->Parameters.ReadWriteConfig.Buffer = Source;
            stack->Parameters.ReadWriteConfig.Offset = Offset;
            stack->Parameters.ReadWriteConfig.Length = Length;
        },
        &ioStatus);
}

NTSTATUS AnsiToWide(PCSTR Narrow, PWCHAR Wide, ULONG BufferSize) {
    if (Narrow == NULL || Wide == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    SIZE_T chars = std::strlen(Narrow);
    if (BufferSize < 2 * chars) {
        return STATUS_UNSUCCESSFUL;
    }
    RtlZeroMemory(Wide, BufferSize);
    for (SIZE_T i = 0; i < chars; ++i) {
        // No code page is applied. The UCHAR cast prevents sign extension: byte 0xE9 becomes
        // 0x00E9, where a signed char would give 0xFFE9.
        Wide[i] = static_cast<UCHAR>(Narrow[i]);
    }
    return STATUS_SUCCESS;
}

VOID ForgetOsVersionLevel() {
    g_OsVersionLevel = OS_LEVEL_UNKNOWN;
}

// A port without IPortEvents settles the level at 6. Otherwise, or when no port can be created,
// the WDM version decides, and a newer version gives a lower level.
ULONG GetOsVersionLevel() {
    PAGED_CODE();
    if (g_OsVersionLevel != OS_LEVEL_UNKNOWN) {
        return g_OsVersionLevel;
    }

    PPORT port = NULL;
    if (NT_SUCCESS(PcNewPort(&port, CLSID_PortWaveCyclic))) {
        PUNKNOWN portEvents = NULL;
        NTSTATUS status = port->QueryInterface(IID_IPortEvents, reinterpret_cast<PVOID*>(&portEvents));
        if (NT_SUCCESS(status) && portEvents != NULL) {
            portEvents->Release();
        } else {
            g_OsVersionLevel = 6;
        }
        port->Release();
        if (g_OsVersionLevel == 6) {
            return g_OsVersionLevel;
        }
    }

    // IoIsWdmVersionAvailable also succeeds for versions older than the system's, so the newest
    // must be tried first: a system at 1.0x10 would pass the 1.0x05 test too, but gets level 3
    // here.
    if (IoIsWdmVersionAvailable(6, 0)) {
        g_OsVersionLevel = 1;
    } else if (IoIsWdmVersionAvailable(1, 0x20)) {
        g_OsVersionLevel = 2;
    } else if (IoIsWdmVersionAvailable(1, 0x10)) {
        g_OsVersionLevel = 3;
    } else if (IoIsWdmVersionAvailable(1, 0x05)) {
        g_OsVersionLevel = 4;
    } else if (IoIsWdmVersionAvailable(1, 0x00)) {
        g_OsVersionLevel = 5;
    }
    return g_OsVersionLevel;
}

BOOLEAN IsNtDdiVersionAvailable(ULONG Version) {
    typedef BOOLEAN (*PFN_IS_NTDDI_VERSION_AVAILABLE)(ULONG);
    UNICODE_STRING routineName;
    RtlInitUnicodeString(&routineName, WSTR("RtlIsNtDdiVersionAvailable"));
    // Looked up at run time, so the driver still loads on a kernel that lacks the routine.
    auto isAvailable = reinterpret_cast<PFN_IS_NTDDI_VERSION_AVAILABLE>(MmGetSystemRoutineAddress(&routineName));
    if (isAvailable != NULL) {
        return isAvailable(Version);
    }
    // The fallback compares only major and minor numbers, so a Version with anything in its low 16
    // bits can't be judged and is refused.
    if ((Version & 0xFFFF) != 0) {
        return FALSE;
    }
    ULONG major = 0;
    ULONG minor = 0;
    PsGetVersion(&major, &minor, NULL, NULL);
    // Major and minor fill the top two bytes, as in Version: 5.1 gives 0x05010000, which satisfies
    // 0x05000000 but not 0x06000000.
    return (((major << 8) + minor) << 16) >= Version;
}
