// What port class needs from the I/O manager beyond the Windows routines.
#pragma once

#include <string>

#include "ntddk.h"

namespace wdk::iomgr::internal {

// Pool tags are four characters, first character in the lowest byte.
constexpr ULONG Tag(const char (&t)[5]) {
    return ULONG(UCHAR(t[0])) | ULONG(UCHAR(t[1])) << 8 | ULONG(UCHAR(t[2])) << 16 | ULONG(UCHAR(t[3])) << 24;
}

// The physical device at the bottom of `device`'s stack, or NULL.
PDEVICE_OBJECT PhysicalDeviceOf(PDEVICE_OBJECT device);
// The device one below `device` in its stack, or NULL.
PDEVICE_OBJECT LowerDeviceOf(PDEVICE_OBJECT device);
// The device instance id of a physical device ("PCI\VEN_...\4&...&00E0").
std::u16string DeviceInstanceIdOf(PDEVICE_OBJECT pdo);
// The description the bus gave the device.
std::u16string DescriptionOf(PDEVICE_OBJECT pdo);
// The user-mode path ("\\?\...") of a registered interface's symbolic link.
std::u16string UserPathOfSymbolicLink(const std::u16string& symbolicLink);

std::u16string ToLower(std::u16string s);
// Opens an absolute registry key, creating it and any missing parents.
NTSTATUS CreateKeyPath(const std::u16string& path, ACCESS_MASK access, PHANDLE key);
std::u16string GuidToString(const GUID& guid);  // "{xxxxxxxx-...}" lower case

}  // namespace wdk::iomgr::internal
