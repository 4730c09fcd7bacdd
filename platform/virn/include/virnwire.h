// The datagrams between the wireless library stand-in and the receiver
// stand-ins on 127.0.0.1, and the settings key both read. A receiver's id
// is its port; the "network" is a range of ports the scan is sent to.
#pragma once

#include <cstdint>

#include "virn.h"

#define VIRN_SETTINGS_KEY    "Software\\TiveoX\\StandIns\\VIRN"
#define VIRN_NETWORK_PORT    "NetworkPort"    // DWORD: first port of the network
#define VIRN_NETWORK_SIZE    "NetworkSize"    // DWORD: ports in it
#define VIRN_RECV_TIMEOUT_MS "RecvTimeoutMs"  // DWORD: VIRN_Recv_Data's own time-out

constexpr uint16_t VIRN_DEFAULT_NETWORK_PORT = 47810;
constexpr uint32_t VIRN_DEFAULT_NETWORK_SIZE = 8;
constexpr uint32_t VIRN_DEFAULT_RECV_TIMEOUT_MS = 100;
constexpr uint32_t VIRN_WIRE_MAGIC = 0x314E5256;  // "VRN1"
constexpr uint32_t VIRN_MAX_PAYLOAD = 16384;

// Message types: what VIRN_Recv_Data reports (0 stream timing, 1 service,
// 2 user data, 8 base timing), and what only the stand-ins exchange.
enum : uint32_t {
    VIRN_TYPE_STREAM_TIMING = 0,
    VIRN_TYPE_SERVICE = 1,
    VIRN_TYPE_USER_DATA = 2,
    VIRN_TYPE_BASE_TIMING = 8,
    VIRN_TYPE_REQUEST = 100,  // code = request code; payload = three 16-bit fields
    VIRN_TYPE_CONNECT = 101,  // payload = the connect properties
    VIRN_TYPE_DISCONNECT = 102,
    VIRN_TYPE_AUDIO = 103,   // flags = the audio header's flags; payload = the block
    VIRN_TYPE_STATUS = 104,  // value = a status for the library's status callback
};

// Service message codes.
enum : uint32_t {
    VIRN_MSG_ANNOUNCE = 1,
    VIRN_MSG_CONNECT_RESPONSE = 3,
    VIRN_MSG_DISCONNECT_NOTICE = 4,
    VIRN_MSG_STOP = 5,
    VIRN_MSG_NAME = 11,
    VIRN_MSG_ANNOUNCE2 = 12,
    VIRN_MSG_LINK_RESPONSE = 15,
    VIRN_MSG_UNLINK_RESPONSE = 17,
};

// Timing flags.
enum : uint32_t { VIRN_TIMING_PREBUFFER = 48, VIRN_TIMING_LEVEL = 49 };

struct VirnWire {
    uint32_t magic;
    uint32_t type;
    uint32_t code;
    uint32_t kind;
    uint32_t result;
    uint32_t receiverId;
    uint32_t service;
    uint32_t linkId;
    uint32_t connectionId;
    uint32_t flags;
    uint32_t value;
    uint32_t length;  // payload bytes after this record
};

using VirnAnnouncement = VIRN_ANNOUNCEMENT;
