// A small port-class driver the card host loads with --test-driver until the
// real driver registers its filters: a topology filter with a master volume
// node and a WaveCyclic filter whose render pin plays through the card's
// multichannel playback DMA channel and whose capture pin records through its
// first capture channel. No interrupt: a periodic timer notifies the port.
#pragma once

#include "portcls.h"

namespace hosttestdriver {

// Wave filter pins.
constexpr ULONG kRenderPin = 0;
constexpr ULONG kCapturePin = 2;

NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

}  // namespace hosttestdriver
