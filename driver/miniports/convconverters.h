// The converter manager's two converters, made for its two slots.
#pragma once

#include <ntddk.h>
#include <portcls.h>

#include "convif.h"
#include "interfaces.h"
#include "timers.h"

// Converter 0: a DSP host that plays the stream and a shared ring that the
// capture router fills.
NTSTATUS CreateAnalogConverter(PADAPTERCOMMON AdapterCommon, PMINIPORTEXT Extension, PKSPIN_LOCK SpinLock,
                               PKMUTEX Mutex, PTIMERPERIODIC Timer, ULONG EngineKind, PCONV_REQUEST_ENTRY Entry,
                               PCONVSTAGE* Converter);
// Converter 1: a ring a client can map; nothing feeds it.
NTSTATUS CreateDigitalConverter(PDEVICE_OBJECT DeviceObject, PMINIPORTEXT Extension, PKMUTEX Mutex,
                                PCONV_REQUEST_ENTRY Entry, PCONVSTAGE* Converter);
