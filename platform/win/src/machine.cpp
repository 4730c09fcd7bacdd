// Machine requests to the card host's test hooks.
// Winsock first (through the link): it must precede windows.h.
#include "cardhostlink.h"

#include "win/machine.h"

#include <algorithm>
#include <cstring>

namespace win {

LONG MachineRequestForTest(ULONG op, ULONG arg0, ULONG arg1) {
    return MachineRequestForTest(op, arg0, arg1, nullptr);
}

LONG MachineRequestForTest(ULONG op, ULONG arg0, ULONG arg1, std::vector<BYTE>* data) {
    return MachineRequestForTest(op, arg0, arg1, {}, data);
}

LONG MachineRequestForTest(ULONG op, ULONG arg0, ULONG arg1, const std::vector<BYTE>& input, std::vector<BYTE>* data) {
    constexpr LONG kStatusDeviceNotConnected = static_cast<LONG>(0xC000009D);
    std::shared_ptr<CCardHostLink> link = CurrentLink();
    if (!link) {
        return kStatusDeviceNotConnected;
    }
    cardhost::MachineRequest request{op, arg0, arg1};
    HostReply reply;
    if (!link->Transact(cardhost::MessageType::Machine, {{&request, sizeof(request)}, {input.data(), input.size()}},
                        &reply)) {
        return kStatusDeviceNotConnected;
    }
    // MachineReply and the Error frame both begin with the status.
    int32_t status = 0;
    if (reply.payload.size() < sizeof(status)) {
        return kStatusDeviceNotConnected;
    }
    std::memcpy(&status, reply.payload.data(), sizeof(status));
    cardhost::MachineReply header{};
    if (data != nullptr && reply.payload.size() >= sizeof(header)) {
        std::memcpy(&header, reply.payload.data(), sizeof(header));
        size_t bytes = std::min<size_t>(header.bytes, reply.payload.size() - sizeof(header));
        data->assign(reply.payload.begin() + sizeof(header), reply.payload.begin() + sizeof(header) + bytes);
    }
    return status;
}

}  // namespace win
