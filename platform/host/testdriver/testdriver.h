// A small port-class driver the card host loads with --test-driver until the
// real driver registers its filters: a topology filter with a master volume
// node and a WaveCyclic filter whose render pin plays through the card's
// multichannel playback DMA channel and whose capture pin records through its
// first capture channel. No interrupt: a periodic timer notifies the port.
#pragma once

#include "portcls.h"

namespace hosttestdriver {

// Private codes on either filter, METHOD_BUFFERED:
// - SIGNAL_EVENT: input is a user event handle (8 bytes); the driver references
//   it, sets it and drops it.
// - MAP_BLOCK: maps an 8 KiB non-paged block (bytes 0, 1, 2, ... 255, 0, ...)
//   into the caller and returns its user address (8 bytes). One block at a
//   time; the next request or the device's removal ends the mapping.
#define IOCTL_HOSTTEST_SIGNAL_EVENT CTL_CODE(FILE_DEVICE_UNKNOWN, 0x901, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_HOSTTEST_MAP_BLOCK    CTL_CODE(FILE_DEVICE_UNKNOWN, 0x902, METHOD_BUFFERED, FILE_ANY_ACCESS)
constexpr ULONG kMappedBlockBytes = 8192;

// Wave filter pins.
constexpr ULONG kRenderPin = 0;
constexpr ULONG kCapturePin = 2;

NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

}  // namespace hosttestdriver
