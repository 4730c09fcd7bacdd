// The receiver stand-in's protocol side and its stream decoder.
#include "virnreceiver.h"

#include <ws2tcpip.h>

#include <cstdio>
#include <cstring>

#include "losslessunpack.h"
#include "settings.h"
#include "virnwire.h"

namespace {

constexpr char kFlacMagic[4] = {'F', 'L', 'S', '1'};
constexpr uint8_t kFormatLossless = 0x20;
constexpr uint8_t kFormatFlac = 0x40;
constexpr uint32_t kCodedFlag = 4;

uint32_t Big32(const char* p) {
    const auto* b = reinterpret_cast<const uint8_t*>(p);
    return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
}

void PutBig32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

}  // namespace

VirnReceiver::~VirnReceiver() {
    Stop();
}

bool VirnReceiver::Start(const VirnReceiverConfig& config) {
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) {
        return false;
    }
    m_config = config;
    const DWORD first = VirnSetting(VIRN_NETWORK_PORT, VIRN_DEFAULT_NETWORK_PORT);
    const DWORD size = VirnSetting(VIRN_NETWORK_SIZE, VIRN_DEFAULT_NETWORK_SIZE);
    for (DWORD port = first; port < first + size && port <= 0xFFFF; ++port) {
        SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(uint16_t(port));
        BOOL exclusive = TRUE;
        setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof(exclusive));
        if (bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
            const DWORD timeout = 50;
            setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof(timeout));
            // Seconds of a stream's blocks: a busy machine may keep this
            // thread from its socket a while, and the datagrams that come
            // meanwhile must wait, not be dropped.
            const int queue = 4 << 20;
            setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&queue), sizeof(queue));
            m_socket = s;
            m_port = uint16_t(port);
            break;
        }
        closesocket(s);
    }
    if (m_socket == INVALID_SOCKET) {
        WSACleanup();
        return false;
    }
    m_stop = false;
    m_thread = std::thread([this] { Run(); });
    return true;
}

void VirnReceiver::Stop() {
    if (m_socket == INVALID_SOCKET) {
        return;
    }
    m_stop = true;
    m_thread.join();
    closesocket(m_socket);
    m_socket = INVALID_SOCKET;
    WSACleanup();
    WriteWav();
}

void VirnReceiver::Run() {
    std::vector<char> buffer(sizeof(VirnWire) + VIRN_MAX_PAYLOAD);
    while (!m_stop) {
        sockaddr_in from = {};
        int fromLength = sizeof(from);
        const int got =
            recvfrom(m_socket, buffer.data(), int(buffer.size()), 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (got >= int(sizeof(VirnWire)) && !m_silent) {
            OnDatagram(buffer.data(), got, from);
        }
    }
}

void VirnReceiver::Reply(const sockaddr_in& to, uint32_t type, uint32_t code, uint32_t kind, uint32_t result,
                         uint32_t service, uint32_t linkId, const void* payload, uint32_t length) {
    VirnWire wire = {};
    wire.magic = VIRN_WIRE_MAGIC;
    wire.type = type;
    wire.code = code;
    wire.kind = kind;
    wire.result = result;
    wire.receiverId = m_port;
    wire.service = service;
    wire.linkId = linkId;
    wire.length = length;
    std::vector<char> datagram(sizeof(wire) + length);
    std::memcpy(datagram.data(), &wire, sizeof(wire));
    if (length > 0) {
        std::memcpy(datagram.data() + sizeof(wire), payload, length);
    }
    sendto(m_socket, datagram.data(), int(datagram.size()), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
}

void VirnReceiver::OnDatagram(const char* data, int length, const sockaddr_in& from) {
    VirnWire wire;
    std::memcpy(&wire, data, sizeof(wire));
    if (wire.magic != VIRN_WIRE_MAGIC || wire.length != uint32_t(length) - sizeof(wire)) {
        return;
    }
    const char* payload = data + sizeof(wire);
    uint16_t fields[3] = {};
    if (wire.type == VIRN_TYPE_REQUEST && wire.length >= sizeof(fields)) {
        std::memcpy(fields, payload, sizeof(fields));
    }
    VirnAnnouncement a = {};
    std::snprintf(a.name, sizeof(a.name), "%s", m_config.name.c_str());
    std::snprintf(a.description, sizeof(a.description), "%s", m_config.description.c_str());
    std::memcpy(a.mac, m_config.mac, sizeof(a.mac));
    a.services = m_config.services;
    a.systemAddress = m_config.systemAddress;
    a.capabilities[0] = 0x83;
    a.capabilities[1] = 4;
    PutBig32(a.capabilities + 2, m_config.hardwareCapability);
    a.capabilities[6] = 0x84;
    a.capabilities[7] = 4;
    PutBig32(a.capabilities + 8, m_config.dspWord);

    switch (wire.type) {
    case VIRN_TYPE_REQUEST:
        switch (wire.code) {
        case 0:
            if (wire.length == 0) {
                Reply(from, VIRN_TYPE_SERVICE, VIRN_MSG_ANNOUNCE, 0, 0, 0, 0, &a, sizeof(a));
            } else if (m_config.services & (1u << fields[1])) {
                ++m_serviceAnswers;
                Reply(from, VIRN_TYPE_SERVICE, VIRN_MSG_ANNOUNCE, 1, 0, fields[1], 0, &a, sizeof(a));
            }
            break;
        case 10:
            Reply(from, VIRN_TYPE_SERVICE, VIRN_MSG_ANNOUNCE, 1, 0, fields[1], 0, &a, sizeof(a));
            break;
        case 14:
            if (m_config.answerLink) {
                Reply(from, VIRN_TYPE_SERVICE, VIRN_MSG_LINK_RESPONSE, 0, m_config.linkResult, fields[1],
                      m_config.linkResult == 0 ? ++m_nextLink : 0, nullptr, 0);
            }
            break;
        case 16:
            Reply(from, VIRN_TYPE_SERVICE, VIRN_MSG_UNLINK_RESPONSE, 0, 0, fields[1], fields[2], nullptr, 0);
            break;
        default:
            break;
        }
        break;
    case VIRN_TYPE_CONNECT:
        if (!m_config.answerConnect) {
            break;
        }
        if (wire.service == 2) {
            std::lock_guard<std::mutex> lock(m_lock);
            m_streamPeer = from;
        }
        OnConnect(payload, wire.length, wire.service);
        Reply(from, VIRN_TYPE_SERVICE, VIRN_MSG_CONNECT_RESPONSE, 0, m_config.connectResult, wire.service, wire.linkId,
              nullptr, 0);
        if (m_config.connectResult == 0) {
            m_connected = true;
            if (wire.service == 1 && !m_config.userDataXml.empty()) {
                Reply(from, VIRN_TYPE_USER_DATA, 0, 0, 0, 1, 0, m_config.userDataXml.data(),
                      uint32_t(m_config.userDataXml.size()));
            }
        }
        break;
    case VIRN_TYPE_DISCONNECT:
        m_connected = false;
        break;
    case VIRN_TYPE_AUDIO:
        OnAudio(wire.flags, wire.value, reinterpret_cast<const uint8_t*>(payload), wire.length);
        break;
    default:
        break;
    }
}

// Stream properties: {0x80, 4, format flags} {0x81, 2, format byte x2}
// {0x82, 8, bytes per buffer, block length, window}.
void VirnReceiver::OnConnect(const char* properties, uint32_t length, uint32_t service) {
    if (service != 2) {
        return;
    }
    for (uint32_t at = 0; at + 2 <= length; at += 2 + uint8_t(properties[at + 1])) {
        const uint8_t tag = uint8_t(properties[at]);
        const uint8_t size = uint8_t(properties[at + 1]);
        if (at + 2 + size > length) {
            break;
        }
        if (tag == 0x80 && size == 4) {
            const uint32_t flags = Big32(properties + at + 2);
            m_channels = (flags & 0x00400000) ? 2 : (flags & 0x00200000) ? 4 : (flags & 0x00100000) ? 6 : 0;
            m_rate = (flags & 0x40) ? 48000 : (flags & 0x80) ? 44100 : 0;
        } else if (tag == 0x81 && size >= 1) {
            m_compression = uint8_t(properties[at + 2]);
        } else if (tag == 0x82 && size >= 4) {
            m_bufferBytes = Big32(properties + at + 2);
        }
    }
    ++m_streamConnects;
}

void VirnReceiver::OnAudio(uint32_t flags, uint32_t rawLength, const uint8_t* block, uint32_t length) {
    const int channels = m_channels;
    if (channels == 0 || rawLength % (uint32_t(channels) * 2) != 0) {
        ++m_badBlocks;
        return;
    }
    const int frames = int(rawLength / (uint32_t(channels) * 2));
    std::vector<int16_t> samples(size_t(frames) * channels);
    bool ok = false;
    if (!(flags & kCodedFlag)) {
        ok = length == rawLength;
        if (ok) {
            std::memcpy(samples.data(), block, length);
            ++m_rawBlocks;
        }
    } else if ((m_compression & ~8) == kFormatLossless) {
        ok = LosslessUnpack(block, length, channels, frames, samples.data());
        if (ok) {
            ++m_packedBlocks;
        }
    } else if ((m_compression & ~8) == kFormatFlac) {
        uint32_t n = 0;
        ok = length >= 8 && std::memcmp(block, kFlacMagic, 4) == 0;
        if (ok) {
            std::memcpy(&n, block + 4, 4);
            ok = n == rawLength && length == n + 8;
        }
        if (ok) {
            std::memcpy(samples.data(), block + 8, n);
            ++m_codedBlocks;
        }
    }
    if (!ok) {
        ++m_badBlocks;
        return;
    }
    std::lock_guard<std::mutex> lock(m_lock);
    m_samples.insert(m_samples.end(), samples.begin(), samples.end());
}

bool VirnReceiver::ReportLevel(uint32_t bytes) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_silent || m_streamPeer.sin_port == 0) {
        return false;
    }
    VirnWire wire = {};
    wire.magic = VIRN_WIRE_MAGIC;
    wire.type = VIRN_TYPE_STREAM_TIMING;
    wire.flags = VIRN_TIMING_LEVEL;
    wire.receiverId = m_port;
    wire.value = bytes;
    return sendto(m_socket, reinterpret_cast<const char*>(&wire), sizeof(wire), 0,
                  reinterpret_cast<const sockaddr*>(&m_streamPeer), sizeof(m_streamPeer)) == sizeof(wire);
}

bool VirnReceiver::ReportPreBuffer(uint32_t bytes) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_silent || m_streamPeer.sin_port == 0) {
        return false;
    }
    VirnWire wire = {};
    wire.magic = VIRN_WIRE_MAGIC;
    wire.type = VIRN_TYPE_STREAM_TIMING;
    wire.flags = VIRN_TIMING_PREBUFFER;
    wire.receiverId = m_port;
    wire.kind = 1;  // receivers counted
    wire.value = bytes;
    return sendto(m_socket, reinterpret_cast<const char*>(&wire), sizeof(wire), 0,
                  reinterpret_cast<const sockaddr*>(&m_streamPeer), sizeof(m_streamPeer)) == sizeof(wire);
}

bool VirnReceiver::SendNotice(uint32_t code, uint32_t result, const std::string& text) {
    sockaddr_in peer;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_silent || m_streamPeer.sin_port == 0) {
            return false;
        }
        peer = m_streamPeer;
    }
    Reply(peer, VIRN_TYPE_SERVICE, code, 0, result, 2, 0, text.data(), uint32_t(text.size()));
    return true;
}

bool VirnReceiver::SendStatus(uint32_t status) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_streamPeer.sin_port == 0) {
        return false;
    }
    VirnWire wire = {};
    wire.magic = VIRN_WIRE_MAGIC;
    wire.type = VIRN_TYPE_STATUS;
    wire.value = status;
    return sendto(m_socket, reinterpret_cast<const char*>(&wire), sizeof(wire), 0,
                  reinterpret_cast<const sockaddr*>(&m_streamPeer), sizeof(m_streamPeer)) == sizeof(wire);
}

std::vector<int16_t> VirnReceiver::Samples() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_samples;
}

void VirnReceiver::WriteWav() {
    if (m_config.wavPath.empty() || m_channels == 0) {
        return;
    }
    FILE* f = std::fopen(m_config.wavPath.c_str(), "wb");
    if (f == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> lock(m_lock);
    const uint32_t data = uint32_t(m_samples.size() * sizeof(int16_t));
    const uint16_t channels = uint16_t(m_channels.load());
    const uint32_t rate = m_rate;
    const uint32_t byteRate = rate * channels * 2;
    const uint16_t align = uint16_t(channels * 2);
    const uint16_t bits = 16, pcm = 1;
    const uint32_t riff = 36 + data, fmt = 16;
    std::fwrite("RIFF", 1, 4, f);
    std::fwrite(&riff, 4, 1, f);
    std::fwrite("WAVEfmt ", 1, 8, f);
    std::fwrite(&fmt, 4, 1, f);
    std::fwrite(&pcm, 2, 1, f);
    std::fwrite(&channels, 2, 1, f);
    std::fwrite(&rate, 4, 1, f);
    std::fwrite(&byteRate, 4, 1, f);
    std::fwrite(&align, 2, 1, f);
    std::fwrite(&bits, 2, 1, f);
    std::fwrite("data", 1, 4, f);
    std::fwrite(&data, 4, 1, f);
    std::fwrite(m_samples.data(), 1, data, f);
    std::fclose(f);
}
