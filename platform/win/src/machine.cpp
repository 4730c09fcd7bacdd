// Machine requests to the card host's test hooks.
// Winsock first (through the link): it must precede windows.h.
#include "cardhostlink.h"

#include "win/machine.h"

#include <cstring>

namespace win {

LONG MachineRequestForTest(ULONG op, ULONG arg0, ULONG arg1) {
    constexpr LONG kStatusDeviceNotConnected = static_cast<LONG>(0xC000009D);
    std::shared_ptr<CCardHostLink> link = CurrentLink();
    if (!link) {
        return kStatusDeviceNotConnected;
    }
    cardhost::MachineRequest request{op, arg0, arg1};
    HostReply reply;
    if (!link->Transact(cardhost::MessageType::Machine, {{&request, sizeof(request)}}, &reply)) {
        return kStatusDeviceNotConnected;
    }
    // MachineReply and the Error frame both begin with the status.
    int32_t status = 0;
    if (reply.payload.size() < sizeof(status)) {
        return kStatusDeviceNotConnected;
    }
    std::memcpy(&status, reply.payload.data(), sizeof(status));
    return status;
}

}  // namespace win
