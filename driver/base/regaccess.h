// Settings store: values under the device's driver key "Settings", absolute
// registry access, device queries and the operating-system level tests.
#pragma once

#include <ntddk.h>

// Operation codes of every read/write helper below.
#define REGACCESS_READ  1
#define REGACCESS_WRITE 2

// Reads or writes one value under <driver key>\Settings[\SubKey]. A read copies
// the stored bytes only when they fit, so the caller's default survives a failed
// read. ValueType: REG_SZ, REG_BINARY or REG_DWORD.
NTSTATUS RegAccessDeviceSetting(PDEVICE_OBJECT DeviceObject, ULONG Operation, PCWSTR SubKeyName, PCWSTR ValueName,
                                ULONG ValueType, PVOID Buffer, ULONG Size);

// The common form: no subkey, REG_BINARY.
NTSTATUS RegAccessDeviceSettingBinary(PDEVICE_OBJECT DeviceObject, ULONG Operation, PVOID Buffer, ULONG Size,
                                      PCWSTR ValueName);

// Reads a whole value under an absolute key path; an empty value name only
// tests that the key exists. The buffer must hold the value's data.
NTSTATUS RegReadAbsoluteValue(PCWSTR KeyPath, PCWSTR ValueName, PVOID Buffer);

// Reads or writes a value under KeyPath[\SubKey] (audio-endpoint properties).
NTSTATUS RegAccessAbsoluteValue(PCWSTR KeyPath, ULONG Operation, PCWSTR SubKeyName, PCWSTR ValueName, ULONG ValueType,
                                PVOID Buffer, ULONG Size);

// The device's instance id; Buffer holds at least 128 bytes.
NTSTATUS QueryDeviceInstanceId(PDEVICE_OBJECT DeviceObject, PWCHAR Buffer, PULONG Length);

// Writes bytes into the card's PCI configuration space through its bus driver.
NTSTATUS WritePciConfig(PDEVICE_OBJECT DeviceObject, PVOID Source, ULONG Offset, ULONG Length);

// Widens an ANSI string into a zeroed buffer of BufferSize bytes; the buffer
// must be larger than twice the text to keep a terminator.
NTSTATUS AnsiToWide(PCSTR Narrow, PWCHAR Wide, ULONG BufferSize);

// Operating-system level: 1 WDM 6.0 or later, 2..5 older WDM versions, 6 a
// port class without IPortEvents, 0xFFFFFFFF unknown.
ULONG GetOsVersionLevel();
#define OS_LEVEL_UNKNOWN 0xFFFFFFFFu
// Called by DriverEntry: a freshly loaded driver has not tested the level yet.
VOID ForgetOsVersionLevel();

BOOLEAN IsNtDdiVersionAvailable(ULONG Version);
