// Test-only requests about the machine itself (plug a jack, plug the
// headphones), which a card host started with --test-hooks answers from the
// card; they never reach the driver. Programs do not call this.
#pragma once

#include <windows.h>

#include <vector>

namespace win {

// The NTSTATUS the card host answered (STATUS_ACCESS_DENIED without its
// test hooks), or STATUS_DEVICE_NOT_CONNECTED when no card host is found.
LONG MachineRequestForTest(ULONG op, ULONG arg0, ULONG arg1);
// The same, keeping the data the reply carries (for the DSP's parameters:
// {u32 slot, u32 value} per parameter).
LONG MachineRequestForTest(ULONG op, ULONG arg0, ULONG arg1, std::vector<BYTE>* data);
// The same with bytes that follow the request (a report a USB chip sends, an
// EEPROM image).
LONG MachineRequestForTest(ULONG op, ULONG arg0, ULONG arg1, const std::vector<BYTE>& input, std::vector<BYTE>* data);

}  // namespace win
