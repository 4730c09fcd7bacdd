// Stand-in for the wireless audio library "VIRN.dll": sessions are UDP
// sockets on 127.0.0.1, a receiver's id is its port, and a scan goes to
// every port of the network range in the settings key.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>
#include <new>
#include <vector>

#include "settings.h"
#include "virn.h"
#include "virnwire.h"

#define EXPORT extern "C" __declspec(dllexport)

namespace {

// The status callback of the last VIRN_Initialize.
VIRN_STATUS_CALLBACK g_statusCallback = nullptr;
void* g_statusContext = nullptr;

struct VirnSession {
    SOCKET socket = INVALID_SOCKET;
    int kind = 0;  // 0 base, 1 configuration, 2 stream
    uint16_t peerPort = 0;
    uint32_t connectionId = 0;
};

sockaddr_in Loopback(uint16_t port) {
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

bool SendWire(VirnSession* session, uint16_t port, VirnWire wire, const void* payload, uint32_t length) {
    if (port == 0 || length > VIRN_MAX_PAYLOAD) {
        return false;
    }
    wire.magic = VIRN_WIRE_MAGIC;
    wire.service = uint32_t(session->kind);
    wire.connectionId = session->connectionId;
    wire.length = length;
    std::vector<char> datagram(sizeof(wire) + length);
    std::memcpy(datagram.data(), &wire, sizeof(wire));
    if (length > 0) {
        std::memcpy(datagram.data() + sizeof(wire), payload, length);
    }
    const sockaddr_in to = Loopback(port);
    return sendto(session->socket, datagram.data(), int(datagram.size()), 0, reinterpret_cast<const sockaddr*>(&to),
                  sizeof(to)) == int(datagram.size());
}

}  // namespace

EXPORT int VIRN_Initialize(uint16_t, VIRN_STATUS_CALLBACK callback, void* context) {
    g_statusCallback = callback;
    g_statusContext = context;
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0 ? 1 : 0;
}

EXPORT int VIRN_Exit(void) {
    return WSACleanup() == 0 ? 1 : 0;
}

EXPORT void* VIRN_Create_Session(int kind, int, int) {
    auto* session = new (std::nothrow) VirnSession;
    if (session == nullptr) {
        return nullptr;
    }
    session->kind = kind;
    session->socket = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    const sockaddr_in any = Loopback(0);
    const DWORD timeout = VirnSetting(VIRN_RECV_TIMEOUT_MS, VIRN_DEFAULT_RECV_TIMEOUT_MS);
    if (session->socket == INVALID_SOCKET ||
        bind(session->socket, reinterpret_cast<const sockaddr*>(&any), sizeof(any)) != 0 ||
        setsockopt(session->socket, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout),
                   sizeof(timeout)) != 0) {
        if (session->socket != INVALID_SOCKET) {
            closesocket(session->socket);
        }
        delete session;
        return nullptr;
    }
    return session;
}

EXPORT int VIRN_Destroy_Session(void* handle) {
    auto* session = static_cast<VirnSession*>(handle);
    if (session == nullptr) {
        return 0;
    }
    closesocket(session->socket);
    delete session;
    return 1;
}

EXPORT void* VIRN_Duplicate_Session(void*) {
    return nullptr;
}

// header: {1, request code} with three 16-bit fields (or none: a scan of
// the whole network), or {2, flags, block length, coded length} with a block.
EXPORT int VIRN_Send_Data(void* handle, const void* header, const void* payload, int length) {
    auto* session = static_cast<VirnSession*>(handle);
    if (session == nullptr || header == nullptr || length < 0 || (length > 0 && payload == nullptr)) {
        return 0;
    }
    uint32_t fields[4] = {};
    std::memcpy(fields, header, sizeof(uint32_t));
    VirnWire wire = {};
    if (fields[0] == 1) {
        std::memcpy(fields, header, 2 * sizeof(uint32_t));
        wire.type = VIRN_TYPE_REQUEST;
        wire.code = fields[1];
        if (length == 0) {
            const DWORD first = VirnSetting(VIRN_NETWORK_PORT, VIRN_DEFAULT_NETWORK_PORT);
            const DWORD size = VirnSetting(VIRN_NETWORK_SIZE, VIRN_DEFAULT_NETWORK_SIZE);
            bool any = false;
            for (DWORD port = first; port < first + size && port <= 0xFFFF; ++port) {
                any = SendWire(session, uint16_t(port), wire, nullptr, 0) || any;
            }
            return any ? 1 : 0;
        }
        if (length < int(sizeof(uint16_t))) {
            return 0;
        }
        uint16_t receiver = 0;
        std::memcpy(&receiver, payload, sizeof(receiver));
        wire.receiverId = receiver;
        return SendWire(session, receiver, wire, payload, uint32_t(length)) ? 1 : 0;
    }
    if (fields[0] == 2) {
        std::memcpy(fields, header, 4 * sizeof(uint32_t));
        wire.type = VIRN_TYPE_AUDIO;
        wire.flags = fields[1];
        wire.value = fields[2];
        return SendWire(session, session->peerPort, wire, payload, uint32_t(length)) ? 1 : 0;
    }
    return 0;
}

// Waits up to the settings' time-out for one message: its payload length,
// or -1 when none came.
EXPORT int VIRN_Recv_Data(void* handle, VIRN_RECV_HEADER* header, void* payload, int length) {
    auto* session = static_cast<VirnSession*>(handle);
    if (session == nullptr || header == nullptr || length < 0) {
        return -1;
    }
    std::vector<char> datagram(sizeof(VirnWire) + VIRN_MAX_PAYLOAD);
    const int got = recv(session->socket, datagram.data(), int(datagram.size()), 0);
    if (got < int(sizeof(VirnWire))) {
        return -1;
    }
    VirnWire wire;
    std::memcpy(&wire, datagram.data(), sizeof(wire));
    if (wire.magic != VIRN_WIRE_MAGIC || wire.length != uint32_t(got) - sizeof(wire)) {
        return -1;
    }
    // A status is the library's own news for its user, not a message.
    if (wire.type == VIRN_TYPE_STATUS) {
        if (g_statusCallback != nullptr) {
            g_statusCallback(int(wire.value), g_statusContext);
        }
        return -1;
    }
    *header = {wire.type,   wire.code,         wire.kind,  wire.result, wire.receiverId, wire.service,
               wire.linkId, wire.connectionId, wire.flags, wire.value,  wire.length};
    const int n = int(wire.length) < length ? int(wire.length) : length;
    if (n > 0 && payload != nullptr) {
        std::memcpy(payload, datagram.data() + sizeof(wire), size_t(n));
    }
    return payload != nullptr ? n : 0;
}

EXPORT int VIRN_Connect(void* handle, uint32_t receiverId, int, int windowSize, int, uint32_t linkId,
                        const void* properties, int propertiesLength) {
    auto* session = static_cast<VirnSession*>(handle);
    if (session == nullptr || receiverId == 0 || receiverId > 0xFFFF || propertiesLength < 0 ||
        (propertiesLength > 0 && properties == nullptr)) {
        return 0;
    }
    session->peerPort = uint16_t(receiverId);
    VirnWire wire = {};
    wire.type = VIRN_TYPE_CONNECT;
    wire.receiverId = receiverId;
    wire.linkId = linkId;
    wire.value = uint32_t(windowSize);
    return SendWire(session, session->peerPort, wire, properties, uint32_t(propertiesLength)) ? 1 : 0;
}

EXPORT int VIRN_Add_ConnectionId(void* handle, int connectionId) {
    auto* session = static_cast<VirnSession*>(handle);
    if (session == nullptr) {
        return 0;
    }
    session->connectionId = uint32_t(connectionId);
    return 1;
}

EXPORT int VIRN_Disconnect(void* handle) {
    auto* session = static_cast<VirnSession*>(handle);
    if (session == nullptr || session->peerPort == 0) {
        return 0;
    }
    VirnWire wire = {};
    wire.type = VIRN_TYPE_DISCONNECT;
    wire.receiverId = session->peerPort;
    const bool sent = SendWire(session, session->peerPort, wire, nullptr, 0);
    session->peerPort = 0;
    return sent ? 1 : 0;
}

// Receivers here have no replacement when they leave.
EXPORT int VIRN_Update_Device_Remove(uint32_t) {
    return -1;
}
