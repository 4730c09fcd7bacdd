// The client's side of port-class pins, for the card host and tests: create a
// pin on an open filter, and hand audio (or MIDI bytes) to a render pin or take
// them from a capture pin. A wave pin keeps the client's audio in a cyclic
// buffer; the port moves it through the stream's DMA channel each time the
// stream's service group is notified, writing silence when the client is late.
#pragma once

#include "ks.h"
#include "wdk/iomgr_sim.h"

namespace wdk::portcls {

// Opens a pin of the filter `filter` with `connect` followed by `format` (its
// FormatSize bytes), as KsCreatePin does.
NTSTATUS CreatePin(iomgr::FileHandle filter, const KSPIN_CONNECT* connect, const KSDATAFORMAT* format,
                   iomgr::FileHandle* pin);
// Bytes the render pin took (its buffer holds a few DMA buffers' worth).
ULONG WritePinData(iomgr::FileHandle pin, const VOID* data, ULONG bytes);
// Bytes the capture pin delivered.
ULONG ReadPinData(iomgr::FileHandle pin, PVOID data, ULONG bytes);

}  // namespace wdk::portcls
