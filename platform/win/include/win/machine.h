// Test-only requests about the machine itself (plug a jack, plug the
// headphones), which a card host started with --test-hooks answers from the
// card; they never reach the driver. Programs do not call this.
#pragma once

#include <windows.h>

#include <cstring>
#include <map>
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

// The DSP's parameter words by slot (machine request 3); the status as
// above.
inline LONG DspParametersForTest(std::map<ULONG, ULONG>* words) {
    std::vector<BYTE> data;
    LONG status = MachineRequestForTest(3, 0, 0, &data);
    words->clear();
    for (size_t i = 0; i + 8 <= data.size(); i += 8) {
        ULONG pair[2];
        std::memcpy(pair, data.data() + i, sizeof(pair));
        (*words)[pair[0]] = pair[1];
    }
    return status;
}

}  // namespace win
