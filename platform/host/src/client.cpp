// The native side of the card host's protocol: frames, run-folder files and a client.
#include "cardhost/client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

namespace cardhost {

namespace {

constexpr int32_t kStatusSuccess = 0;
// How far a stream on a stepped host moves the clock at a time.
constexpr uint32_t kStreamStepMicroseconds = 10000;

bool WriteAll(int socket, const void* data, size_t bytes) {
    const auto* p = static_cast<const uint8_t*>(data);
    while (bytes != 0) {
        const ssize_t n = ::send(socket, p, bytes, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        bytes -= size_t(n);
    }
    return true;
}

bool ReadAll(int socket, void* data, size_t bytes) {
    auto* p = static_cast<uint8_t*>(data);
    while (bytes != 0) {
        const ssize_t n = ::recv(socket, p, bytes, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        bytes -= size_t(n);
    }
    return true;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

template <typename T>
void Append(std::vector<uint8_t>* out, const T& value) {
    const auto* p = reinterpret_cast<const uint8_t*>(&value);
    out->insert(out->end(), p, p + sizeof(T));
}

// The status of an Error frame, or of a reply too short for its record.
int32_t StatusOf(const Frame& reply) {
    int32_t status = Client::kNoAnswer;
    if (reply.payload.size() >= sizeof(status))
        std::memcpy(&status, reply.payload.data(), sizeof(status));
    return status;
}

template <typename T>
bool Take(const std::vector<uint8_t>& in, size_t offset, T* value) {
    if (offset > in.size() || in.size() - offset < sizeof(T))
        return false;
    std::memcpy(value, in.data() + offset, sizeof(T));
    return true;
}

struct NamedStatus {
    uint32_t status;
    const char* name;
};

const NamedStatus kStatusNames[] = {
    {0x00000000, "STATUS_SUCCESS"},
    {0x00000102, "STATUS_TIMEOUT"},
    {0x00000103, "STATUS_PENDING"},
    {0x00000105, "STATUS_MORE_ENTRIES"},
    {0x40000000, "STATUS_OBJECT_NAME_EXISTS"},
    {0x80000005, "STATUS_BUFFER_OVERFLOW"},
    {0x80000006, "STATUS_NO_MORE_FILES"},
    {0x80000011, "STATUS_DEVICE_BUSY"},
    {0x8000001A, "STATUS_NO_MORE_ENTRIES"},
    {0xC0000001, "STATUS_UNSUCCESSFUL"},
    {0xC0000002, "STATUS_NOT_IMPLEMENTED"},
    {0xC0000003, "STATUS_INVALID_INFO_CLASS"},
    {0xC0000004, "STATUS_INFO_LENGTH_MISMATCH"},
    {0xC0000005, "STATUS_ACCESS_VIOLATION"},
    {0xC0000008, "STATUS_INVALID_HANDLE"},
    {0xC000000D, "STATUS_INVALID_PARAMETER"},
    {0xC000000E, "STATUS_NO_SUCH_DEVICE"},
    {0xC000000F, "STATUS_NO_SUCH_FILE"},
    {0xC0000010, "STATUS_INVALID_DEVICE_REQUEST"},
    {0xC0000011, "STATUS_END_OF_FILE"},
    {0xC0000017, "STATUS_NO_MEMORY"},
    {0xC0000022, "STATUS_ACCESS_DENIED"},
    {0xC0000023, "STATUS_BUFFER_TOO_SMALL"},
    {0xC0000024, "STATUS_OBJECT_TYPE_MISMATCH"},
    {0xC0000033, "STATUS_OBJECT_NAME_INVALID"},
    {0xC0000034, "STATUS_OBJECT_NAME_NOT_FOUND"},
    {0xC0000035, "STATUS_OBJECT_NAME_COLLISION"},
    {0xC0000039, "STATUS_OBJECT_PATH_INVALID"},
    {0xC000003A, "STATUS_OBJECT_PATH_NOT_FOUND"},
    {0xC000003B, "STATUS_OBJECT_PATH_SYNTAX_BAD"},
    {0xC000003E, "STATUS_DATA_ERROR"},
    {0xC0000043, "STATUS_SHARING_VIOLATION"},
    {0xC0000044, "STATUS_QUOTA_EXCEEDED"},
    {0xC000007F, "STATUS_DISK_FULL"},
    {0xC000009A, "STATUS_INSUFFICIENT_RESOURCES"},
    {0xC00000A3, "STATUS_DEVICE_NOT_READY"},
    {0xC00000B5, "STATUS_IO_TIMEOUT"},
    {0xC00000BA, "STATUS_FILE_IS_A_DIRECTORY"},
    {0xC00000BB, "STATUS_NOT_SUPPORTED"},
    {0xC00000C0, "STATUS_DEVICE_DOES_NOT_EXIST"},
    {0xC00000E5, "STATUS_INTERNAL_ERROR"},
    {0xC00000EF, "STATUS_INVALID_PARAMETER_1"},
    {0xC00000F0, "STATUS_INVALID_PARAMETER_2"},
    {0xC00000F1, "STATUS_INVALID_PARAMETER_3"},
    {0xC0000103, "STATUS_NOT_A_DIRECTORY"},
    {0xC0000120, "STATUS_CANCELLED"},
    {0xC0000121, "STATUS_CANNOT_DELETE"},
    {0xC000014C, "STATUS_REGISTRY_CORRUPT"},
    {0xC000017C, "STATUS_KEY_DELETED"},
    {0xC0000182, "STATUS_DEVICE_CONFIGURATION_ERROR"},
    {0xC0000183, "STATUS_DRIVER_INTERNAL_ERROR"},
    {0xC0000184, "STATUS_INVALID_DEVICE_STATE"},
    {0xC0000185, "STATUS_IO_DEVICE_ERROR"},
    {0xC0000186, "STATUS_DEVICE_PROTOCOL_ERROR"},
    {0xC0000206, "STATUS_INVALID_BUFFER_SIZE"},
    {0xC000020C, "STATUS_CONNECTION_DISCONNECTED"},
    {0xC0000225, "STATUS_NOT_FOUND"},
    {0xC0000230, "STATUS_PROPSET_NOT_FOUND"},
    {0xC0000240, "STATUS_REQUEST_ABORTED"},
    {0xC0000246, "STATUS_CONNECTION_COUNT_LIMIT"},
    {0xC0000272, "STATUS_NO_MATCH"},
    {0xC0000369, "STATUS_INVALID_DEVICE_OBJECT_PARAMETER"},
};

}  // namespace

const char* StatusName(int32_t status) {
    for (const NamedStatus& named : kStatusNames)
        if (named.status == uint32_t(status))
            return named.name;
    return nullptr;
}

bool SendFrame(int socket, MessageType type, uint32_t sequence, const void* first, size_t firstBytes,
               const void* second, size_t secondBytes) {
    // The host refuses larger frames; the bound also keeps the sizes below
    // from wrapping.
    if (firstBytes > kMaxPayload || secondBytes > kMaxPayload - firstBytes)
        return false;
    const FrameHeader header = {kFrameMagic, uint32_t(type), sequence, uint32_t(firstBytes + secondBytes)};
    std::vector<uint8_t> frame(sizeof(header) + firstBytes + secondBytes);
    std::memcpy(frame.data(), &header, sizeof(header));
    if (firstBytes != 0)
        std::memcpy(frame.data() + sizeof(header), first, firstBytes);
    if (secondBytes != 0)
        std::memcpy(frame.data() + sizeof(header) + firstBytes, second, secondBytes);
    return WriteAll(socket, frame.data(), frame.size());
}

bool ReceiveFrame(int socket, Frame* frame, FrameHeader* header, uint32_t maxPayload) {
    FrameHeader h{};
    if (!ReadAll(socket, &h, sizeof(h)))
        return false;
    if (header != nullptr)
        *header = h;
    if (h.magic != kFrameMagic || h.length > maxPayload)
        return false;
    frame->type = h.type;
    frame->sequence = h.sequence;
    frame->payload.resize(h.length);
    return h.length == 0 || ReadAll(socket, frame->payload.data(), h.length);
}

bool ParseGuid(const std::string& text, Guid* guid) {
    std::string digits;
    std::string body = text;
    if (body.size() == 38 && body.front() == '{' && body.back() == '}')
        body = body.substr(1, 36);
    if (body.size() != 36)
        return false;
    for (size_t i = 0; i < body.size(); ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (body[i] != '-')
                return false;
        } else if (HexValue(body[i]) < 0) {
            return false;
        } else {
            digits += body[i];
        }
    }
    uint8_t raw[16];
    for (int i = 0; i < 16; ++i)
        raw[i] = uint8_t(HexValue(digits[2 * i]) * 16 + HexValue(digits[2 * i + 1]));
    // Data1, Data2 and Data3 are little-endian in memory; Data4 stays in order.
    const int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    for (int i = 0; i < 16; ++i)
        (*guid)[i] = raw[order[i]];
    return true;
}

std::string FormatGuid(const Guid& g) {
    char text[40];
    std::snprintf(text, sizeof(text), "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g[3],
                  g[2], g[1], g[0], g[5], g[4], g[7], g[6], g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15]);
    return text;
}

bool ReadSecretFile(const std::string& path, std::array<uint8_t, kSecretBytes>* secret) {
    std::ifstream file(path);
    std::string text;
    if (!(file >> text) || text.size() != 2 * kSecretBytes)
        return false;
    for (size_t i = 0; i < kSecretBytes; ++i) {
        const int high = HexValue(text[2 * i]);
        const int low = HexValue(text[2 * i + 1]);
        if (high < 0 || low < 0)
            return false;
        (*secret)[i] = uint8_t(high * 16 + low);
    }
    return true;
}

uint16_t ReadPortFile(const std::string& path) {
    std::ifstream file(path);
    unsigned long port = 0;
    if (!(file >> port) || port > 65535)
        return 0;
    return uint16_t(port);
}

Client::~Client() {
    for (const View& view : m_Views)
        ::munmap(view.base, view.length);
    if (m_Socket >= 0)
        ::close(m_Socket);
}

bool Client::Connect(uint16_t port) {
    m_Socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_Socket < 0)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(m_Socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(m_Socket);
        m_Socket = -1;
        return false;
    }
    const int one = 1;
    ::setsockopt(m_Socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return true;
}

bool Client::Transact(MessageType type, const std::vector<uint8_t>& payload, Frame* reply) {
    const uint32_t sequence = m_Sequence++;
    if (!SendFrame(m_Socket, type, sequence, payload.data(), payload.size()))
        return false;
    return Await(sequence, reply);
}

bool Client::Await(uint32_t sequence, Frame* reply, uint32_t alsoSequence, Frame* also) {
    for (;;) {
        if (!ReceiveFrame(m_Socket, reply))
            return false;
        if (reply->type == uint32_t(MessageType::MapRequest)) {
            AnswerMapRequest(*reply);
        } else if (reply->type == uint32_t(MessageType::UnmapRequest)) {
            uint64_t id = 0;
            if (Take(reply->payload, 0, &id)) {
                for (auto it = m_Views.begin(); it != m_Views.end(); ++it) {
                    if (it->mappingId != id)
                        continue;
                    ::munmap(it->base, it->length);
                    m_Views.erase(it);
                    break;
                }
            }
        } else if (reply->type == uint32_t(MessageType::EventSignal)) {
            uint64_t handle = 0;
            if (Take(reply->payload, 0, &handle))
                m_Signals.push_back(handle);
        } else if (reply->type == uint32_t(MessageType::HidInput)) {
            HidInputBody body{};
            if (Take(reply->payload, 0, &body))
                m_HidInputs.emplace_back(
                    body.handle, std::vector<uint8_t>(reply->payload.begin() + sizeof(body), reply->payload.end()));
        } else if (reply->sequence == sequence) {
            return true;
        } else if (also != nullptr && reply->sequence == alsoSequence) {
            *also = std::move(*reply);
        }
    }
}

void Client::AnswerMapRequest(const Frame& frame) {
    MapRequestBody request{};
    MapReplyBody answer{};
    if (Take(frame.payload, 0, &request)) {
        answer.mappingId = request.mappingId;
        const int fd = ::open(m_ArenaPath.c_str(), O_RDWR | O_CLOEXEC);
        const uint64_t page = uint64_t(::sysconf(_SC_PAGESIZE));
        const uint64_t start = request.arenaOffset / page * page;
        const size_t length = size_t(request.arenaOffset - start + request.length);
        if (fd >= 0) {
            void* base = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, off_t(start));
            ::close(fd);
            if (base != MAP_FAILED) {
                m_Views.push_back({request.mappingId, base, length});
                answer.address = uint64_t(reinterpret_cast<uintptr_t>(base)) + (request.arenaOffset - start);
            }
        }
    }
    SendFrame(m_Socket, MessageType::MapReply, frame.sequence, &answer, sizeof(answer));
}

int32_t Client::LastReason(std::string* text) {
    Frame reply;
    StatusReply answer{};
    if (!Transact(MessageType::LastReason, {}, &reply) || !Take(reply.payload, 0, &answer))
        return kNoAnswer;
    text->assign(reply.payload.begin() + sizeof(answer), reply.payload.end());
    return answer.status;
}

int32_t Client::Hello(const std::array<uint8_t, kSecretBytes>& secret) {
    HelloRequest request{kProtocolVersion, uint32_t(::getpid()), {}, uint32_t(::getpid())};
    std::memcpy(request.secret, secret.data(), kSecretBytes);
    std::vector<uint8_t> payload;
    Append(&payload, request);
    Frame reply;
    HelloReply answer{};
    if (!Transact(MessageType::Hello, payload, &reply) || !Take(reply.payload, 0, &answer))
        return kNoAnswer;
    m_ArenaPath.assign(reply.payload.begin() + sizeof(answer), reply.payload.end());
    m_Id = answer.clientId;
    return answer.status;
}

int32_t Client::Enumerate(const Guid& category, std::vector<InterfaceInfo>* interfaces) {
    std::vector<uint8_t> payload(category.begin(), category.end());
    Frame reply;
    uint32_t count = 0;
    if (!Transact(MessageType::EnumInterfaces, payload, &reply))
        return kNoAnswer;
    if (reply.type != uint32_t(MessageType::EnumReply))
        return StatusOf(reply);
    if (!Take(reply.payload, 0, &count))
        return kNoAnswer;
    size_t at = sizeof(count);
    interfaces->clear();
    for (uint32_t i = 0; i < count; ++i) {
        EnumEntry entry{};
        if (!Take(reply.payload, at, &entry))
            return kNoAnswer;
        at += sizeof(entry);
        if (reply.payload.size() - at < uint64_t(entry.pathBytes) + entry.instanceIdBytes)
            return kNoAnswer;
        InterfaceInfo info;
        std::memcpy(info.category.data(), entry.category, 16);
        info.path.assign(reply.payload.begin() + at, reply.payload.begin() + at + entry.pathBytes);
        at += entry.pathBytes;
        info.instanceId.assign(reply.payload.begin() + at, reply.payload.begin() + at + entry.instanceIdBytes);
        at += entry.instanceIdBytes;
        interfaces->push_back(std::move(info));
    }
    return kStatusSuccess;
}

int32_t Client::Open(const std::string& path, uint64_t* handle, const std::vector<uint8_t>& extra) {
    std::vector<uint8_t> payload;
    Append(&payload, OpenRequest{uint32_t(path.size())});
    payload.insert(payload.end(), path.begin(), path.end());
    payload.insert(payload.end(), extra.begin(), extra.end());
    Frame reply;
    OpenReply answer{};
    if (!Transact(MessageType::Open, payload, &reply))
        return kNoAnswer;
    if (reply.type != uint32_t(MessageType::OpenReply))
        return StatusOf(reply);
    if (!Take(reply.payload, 0, &answer))
        return kNoAnswer;
    *handle = answer.handle;
    return answer.status;
}

int32_t Client::Close(uint64_t handle) {
    std::vector<uint8_t> payload;
    Append(&payload, CloseRequest{handle});
    Frame reply;
    if (!Transact(MessageType::Close, payload, &reply))
        return kNoAnswer;
    return StatusOf(reply);
}

int32_t Client::DeviceControl(uint64_t handle, uint32_t code, const std::vector<uint8_t>& input,
                              std::vector<uint8_t>* output, uint32_t* information) {
    std::vector<uint8_t> payload;
    Append(&payload, IoctlRequest{handle, code, uint32_t(input.size()), uint32_t(output->size())});
    payload.insert(payload.end(), input.begin(), input.end());
    payload.insert(payload.end(), output->begin(), output->end());
    Frame reply;
    IoctlReply answer{};
    *information = 0;
    if (!Transact(MessageType::DeviceControl, payload, &reply))
        return kNoAnswer;
    if (reply.type != uint32_t(MessageType::IoctlReply) || !Take(reply.payload, 0, &answer))
        return StatusOf(reply);
    const size_t returned = reply.payload.size() - sizeof(answer);
    if (returned > output->size())
        return kNoAnswer;
    if (returned != 0)
        std::memcpy(output->data(), reply.payload.data() + sizeof(answer), returned);
    *information = answer.information;
    return answer.status;
}

namespace {
constexpr uint32_t kIoctlStreamRequest = 0x222088;
constexpr uint32_t kConverterHeaderBytes = 32;
}  // namespace

int32_t Client::ConverterRequest(uint64_t filter, uint16_t connection, uint16_t index, uint32_t command,
                                 uint32_t direction, std::vector<uint8_t>* payload) {
    std::vector<uint8_t> request(16);
    const uint32_t words[] = {command, direction, uint32_t(payload->size())};
    std::memcpy(request.data(), &index, 2);
    std::memcpy(request.data() + 2, &connection, 2);
    std::memcpy(request.data() + 4, words, sizeof(words));
    request.insert(request.end(), payload->begin(), payload->end());
    std::vector<uint8_t> output = request;
    uint32_t information = 0;
    const int32_t status = DeviceControl(filter, kIoctlStreamRequest, request, &output, &information);
    if (status == 0 && !payload->empty()) {
        std::memcpy(payload->data(), output.data() + 16, payload->size());
    }
    return status;
}

namespace {
constexpr uint32_t kIoctlUvekRequest = 0x22208C;
constexpr size_t kUvekHeaderBytes = 24;
constexpr size_t kHookPathBytes = 512;

std::vector<uint8_t> UvekRequest(uint32_t group, uint32_t command, uint64_t object, uint32_t direction,
                                 const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> request(kUvekHeaderBytes + payload.size());
    const uint32_t length = uint32_t(payload.size());
    std::memcpy(request.data(), &group, 4);
    std::memcpy(request.data() + 4, &command, 4);
    std::memcpy(request.data() + 8, &object, 8);
    std::memcpy(request.data() + 16, &direction, 4);
    std::memcpy(request.data() + 20, &length, 4);
    if (!payload.empty())
        std::memcpy(request.data() + kUvekHeaderBytes, payload.data(), payload.size());
    return request;
}
}  // namespace

int32_t Client::HookTarget(uint64_t filter, uint32_t group, const std::string& path, uint64_t* target) {
    std::vector<uint8_t> payload(kHookPathBytes, 0);
    std::memcpy(payload.data(), path.data(), std::min(path.size(), kHookPathBytes - 1));
    const std::vector<uint8_t> request = UvekRequest(group, 18, 0, 2, payload);
    std::vector<uint8_t> output = request;
    uint32_t information = 0;
    const int32_t status = DeviceControl(filter, kIoctlUvekRequest, request, &output, &information);
    if (status == 0) {
        std::memcpy(target, output.data() + 8, 8);
    }
    return status;
}

int32_t Client::HookCommand(uint64_t filter, uint32_t group, uint64_t target, uint32_t command, uint32_t verb,
                            std::vector<uint8_t>* data) {
    std::vector<uint8_t> payload(12);
    const uint32_t head[3] = {command, verb, uint32_t(data->size())};
    std::memcpy(payload.data(), head, sizeof(head));
    payload.insert(payload.end(), data->begin(), data->end());
    const std::vector<uint8_t> request = UvekRequest(group, 0, target, 2, payload);
    std::vector<uint8_t> output = request;
    uint32_t information = 0;
    const int32_t status = DeviceControl(filter, kIoctlUvekRequest, request, &output, &information);
    if (status == 0 && !data->empty()) {
        std::memcpy(data->data(), output.data() + kUvekHeaderBytes + 12, data->size());
    }
    return status;
}

int32_t Client::UvekCall(uint64_t filter, uint32_t group, uint32_t command, uint64_t* object, uint32_t direction,
                         std::vector<uint8_t>* payload) {
    const std::vector<uint8_t> request = UvekRequest(group, command, *object, direction, *payload);
    std::vector<uint8_t> output = request;
    uint32_t information = 0;
    const int32_t status = DeviceControl(filter, kIoctlUvekRequest, request, &output, &information);
    if (status == 0 && output.size() >= kUvekHeaderBytes) {
        std::memcpy(object, output.data() + 8, 8);
        payload->assign(output.begin() + kUvekHeaderBytes, output.end());
    }
    return status;
}

int32_t Client::UvekCreateObject(uint64_t filter, uint32_t group, uint64_t* object) {
    std::vector<uint8_t> payload(kHookPathBytes);
    *object = 0;
    return UvekCall(filter, group, 18, object, 2, &payload);
}

int32_t Client::UvekCaps(uint64_t filter, uint32_t group, uint64_t object, uint32_t direction, uint32_t caps[3]) {
    std::vector<uint8_t> payload(16);
    std::memcpy(payload.data(), &direction, 4);
    const int32_t status = UvekCall(filter, group, 32, &object, 1, &payload);
    if (status == 0)
        std::memcpy(caps, payload.data() + 4, 12);
    return status;
}

int32_t Client::UvekCreateStream(uint64_t filter, uint32_t group, uint64_t object, bool playback,
                                 const UvekStreamFormat& format, uint32_t* frames) {
    std::vector<uint8_t> payload(28);
    const uint32_t direction = playback ? 1 : 0;
    std::memcpy(payload.data(), &direction, 4);
    std::memcpy(payload.data() + 4, &format, sizeof(format));
    std::memcpy(payload.data() + 24, frames, 4);
    const int32_t status = UvekCall(filter, group, 33, &object, 2, &payload);
    if (status == 0)
        std::memcpy(frames, payload.data() + 24, 4);
    return status;
}

int32_t Client::UvekMap(uint64_t filter, uint32_t group, uint64_t object, uint32_t block, SharedRing* ring) {
    std::vector<uint8_t> payload(16);
    const int32_t status = UvekCall(filter, group, 35, &object, 1, &payload);
    if (status == 0) {
        uint64_t address = 0;
        std::memcpy(&ring->frames, payload.data(), 4);
        std::memcpy(&address, payload.data() + 8, 8);
        ring->area = reinterpret_cast<uint8_t*>(uintptr_t(address));
        ring->block = block;
    }
    return status;
}

int32_t Client::UvekRun(uint64_t filter, uint32_t group, uint64_t object, bool run) {
    std::vector<uint8_t> payload(4);
    payload[0] = run ? 2 : 1;
    return UvekCall(filter, group, 36, &object, 2, &payload);
}

int32_t Client::UvekCloseStream(uint64_t filter, uint32_t group, uint64_t object) {
    std::vector<uint8_t> payload;
    return UvekCall(filter, group, 34, &object, 2, &payload);
}

int32_t Client::UvekRemoveObject(uint64_t filter, uint32_t group, uint64_t object) {
    std::vector<uint8_t> payload;
    return UvekCall(filter, group, 17, &object, 2, &payload);
}

namespace {
// The frames between *index and the driver's position (word 1).
uint32_t FramesDue(const SharedRing& ring, uint32_t index) {
    if (ring.area == nullptr || ring.frames == 0 || ring.block == 0)
        return 0;
    uint32_t position = 0;
    std::memcpy(&position, ring.area + 4, 4);
    return (position % ring.frames + ring.frames - index % ring.frames) % ring.frames;
}
}  // namespace

uint32_t Client::SharedRingFeed(const SharedRing& ring, uint32_t* index, const std::vector<uint8_t>& data,
                                size_t* offset) {
    const uint32_t due = FramesDue(ring, *index);
    for (uint32_t i = 0; i < due; ++i) {
        uint8_t* slot = ring.area + 8 + size_t((*index + i) % ring.frames) * ring.block;
        if (*offset + ring.block <= data.size()) {
            std::memcpy(slot, data.data() + *offset, ring.block);
            *offset += ring.block;
        } else {
            std::memset(slot, 0, ring.block);
        }
    }
    *index = (*index + due) % std::max<uint32_t>(ring.frames, 1);
    return due;
}

uint32_t Client::SharedRingDrain(const SharedRing& ring, uint32_t* index, std::vector<uint8_t>* data) {
    const uint32_t due = FramesDue(ring, *index);
    for (uint32_t i = 0; i < due; ++i) {
        const uint8_t* slot = ring.area + 8 + size_t((*index + i) % ring.frames) * ring.block;
        data->insert(data->end(), slot, slot + ring.block);
    }
    *index = (*index + due) % std::max<uint32_t>(ring.frames, 1);
    return due;
}

int32_t Client::ConverterOpen(uint64_t filter, uint16_t* connection, uint16_t* converters) {
    std::vector<uint8_t> payload(8);
    const int32_t status = ConverterRequest(filter, 0, 0, 1, 1, &payload);
    if (status == 0) {
        std::memcpy(converters, payload.data(), 2);
        std::memcpy(connection, payload.data() + 4, 2);
    }
    return status;
}

int32_t Client::ConverterMap(uint64_t filter, uint16_t connection, uint16_t index, uint64_t event,
                             ConverterRing* ring) {
    std::vector<uint8_t> payload(24);
    std::memcpy(payload.data(), &event, 8);
    const int32_t status = ConverterRequest(filter, connection, index, 3, 1, &payload);
    if (status == 0) {
        uint64_t address = 0;
        std::memcpy(&ring->size, payload.data() + 8, 4);
        std::memcpy(&address, payload.data() + 16, 8);
        ring->block = reinterpret_cast<const uint8_t*>(uintptr_t(address));
    }
    return status;
}

int32_t Client::ConverterUnmap(uint64_t filter, uint16_t connection, uint16_t index) {
    std::vector<uint8_t> payload;
    return ConverterRequest(filter, connection, index, 4, 2, &payload);
}

int32_t Client::ConverterClose(uint64_t filter, uint16_t connection) {
    std::vector<uint8_t> payload;
    return ConverterRequest(filter, connection, 0, 2, 2, &payload);
}

int32_t Client::ConverterSpeed(uint64_t filter, uint32_t direction, uint32_t* speed) {
    std::vector<uint8_t> payload(4);
    std::memcpy(payload.data(), speed, 4);
    const int32_t status = ConverterRequest(filter, 0, 0, 6, direction, &payload);
    if (status == 0) {
        std::memcpy(speed, payload.data(), 4);
    }
    return status;
}

void Client::ConverterRead(const ConverterRing& ring, uint32_t* readOffset, std::vector<uint8_t>* data) {
    if (ring.block == nullptr || ring.size < kConverterHeaderBytes) {
        return;
    }
    uint32_t length = 0;
    std::memcpy(&length, ring.block + 4, 4);
    // The offset first, then the data it covers.
    const uint32_t written = __atomic_load_n(reinterpret_cast<const uint32_t*>(ring.block + 8), __ATOMIC_ACQUIRE);
    if (length == 0 || length > ring.size - kConverterHeaderBytes || written >= length || *readOffset >= length) {
        return;
    }
    const uint8_t* area = ring.block + kConverterHeaderBytes;
    uint32_t at = *readOffset;
    while (at != written) {
        const uint32_t end = written > at ? written : length;
        data->insert(data->end(), area + at, area + end);
        at = end % length;
    }
    *readOffset = written;
}

int32_t Client::Stream(uint64_t filter, uint32_t pin, uint32_t rate, uint16_t channels, uint16_t bits, uint32_t frames,
                       std::vector<uint8_t>* pcm, bool capture) {
    std::vector<uint8_t> payload;
    Append(&payload, StreamRequest{filter, pin, rate, channels, bits, frames});
    if (!capture)
        payload.insert(payload.end(), pcm->begin(), pcm->end());
    Frame reply;
    StreamReply answer{};
    if (!SteppedClock()) {
        if (!Transact(MessageType::Stream, payload, &reply))
            return kNoAnswer;
    } else {
        // The host serves this connection's clock requests between the
        // stream's turns and answers the stream before the request that
        // ended it, so the clock moves no further than the stream needs.
        const uint32_t sequence = m_Sequence++;
        if (!SendFrame(m_Socket, MessageType::Stream, sequence, payload.data(), payload.size()))
            return kNoAnswer;
        while (reply.type == 0) {
            std::vector<uint8_t> step;
            Append(&step, MachineRequest{uint32_t(MachineOp::ClockAdvance), kStreamStepMicroseconds, 0});
            const uint32_t stepSequence = m_Sequence++;
            Frame stepReply;
            if (!SendFrame(m_Socket, MessageType::Machine, stepSequence, step.data(), step.size()) ||
                !Await(stepSequence, &stepReply, sequence, &reply))
                return kNoAnswer;
        }
    }
    if (reply.type != uint32_t(MessageType::StreamReply) || !Take(reply.payload, 0, &answer))
        return StatusOf(reply);
    if (capture)
        pcm->assign(reply.payload.begin() + std::min(reply.payload.size(), sizeof(answer)), reply.payload.end());
    return answer.status;
}

int32_t Client::ClockRequest(MachineOp op, uint32_t microseconds, uint64_t* now) {
    std::vector<uint8_t> data;
    const int32_t status = Machine(op, microseconds, 0, &data);
    ClockTime time{};
    if (status == kStatusSuccess && now != nullptr) {
        if (!Take(data, 0, &time))
            return kNoAnswer;
        *now = time.now;
    }
    return status;
}

int32_t Client::AdvanceClock(uint32_t microseconds, uint64_t* now) {
    return ClockRequest(MachineOp::ClockAdvance, microseconds, now);
}

int32_t Client::RunClockUntilIdle(uint64_t* now) {
    return ClockRequest(MachineOp::ClockIdle, 0, now);
}

int32_t Client::StallClock(uint32_t microseconds, uint64_t* now) {
    return ClockRequest(MachineOp::ClockStall, microseconds, now);
}

bool Client::SteppedClock() {
    if (m_SteppedClock < 0) {
        m_SteppedClock = RunClockUntilIdle() == kStatusSuccess ? 1 : 0;
    }
    return m_SteppedClock == 1;
}

int32_t Client::HidWrite(uint64_t handle, const std::vector<uint8_t>& report) {
    std::vector<uint8_t> payload;
    Append(&payload, HidWriteRequest{handle});
    payload.insert(payload.end(), report.begin(), report.end());
    Frame reply;
    if (!Transact(MessageType::HidWrite, payload, &reply))
        return kNoAnswer;
    return StatusOf(reply);
}

int32_t Client::Machine(MachineOp op, uint32_t arg0, uint32_t arg1, std::vector<uint8_t>* data,
                        const std::vector<uint8_t>& input) {
    std::vector<uint8_t> payload;
    Append(&payload, MachineRequest{uint32_t(op), arg0, arg1});
    payload.insert(payload.end(), input.begin(), input.end());
    Frame reply;
    MachineReply answer{};
    if (!Transact(MessageType::Machine, payload, &reply))
        return kNoAnswer;
    if (reply.type != uint32_t(MessageType::MachineReply) || !Take(reply.payload, 0, &answer))
        return StatusOf(reply);
    if (answer.bytes != reply.payload.size() - sizeof(answer))
        return kNoAnswer;
    if (data != nullptr)
        data->assign(reply.payload.begin() + sizeof(answer), reply.payload.end());
    return answer.status;
}

int32_t Client::PinOpen(uint64_t filter, uint32_t pin, const std::vector<uint8_t>& format, uint64_t* handle) {
    std::vector<uint8_t> payload;
    Append(&payload, PinOpenRequest{filter, pin, uint32_t(format.size())});
    payload.insert(payload.end(), format.begin(), format.end());
    Frame reply;
    OpenReply answer{};
    *handle = 0;
    if (!Transact(MessageType::PinOpen, payload, &reply))
        return kNoAnswer;
    if (reply.type != uint32_t(MessageType::OpenReply) || !Take(reply.payload, 0, &answer))
        return StatusOf(reply);
    *handle = answer.handle;
    return answer.status;
}

int32_t Client::PinRequest(MessageType type, const std::vector<uint8_t>& payload, PinStatusReply* status,
                           std::vector<uint8_t>* data) {
    Frame reply;
    PinStatusReply answer{};
    if (!Transact(type, payload, &reply))
        return kNoAnswer;
    if (reply.type != uint32_t(MessageType::PinStatusReply) || !Take(reply.payload, 0, &answer))
        return StatusOf(reply);
    if (answer.bytes != reply.payload.size() - sizeof(answer))
        return kNoAnswer;
    if (status != nullptr)
        *status = answer;
    if (data != nullptr)
        data->assign(reply.payload.begin() + sizeof(answer), reply.payload.end());
    return answer.status;
}

int32_t Client::PinState(uint64_t pin, uint32_t state, PinStatusReply* status) {
    std::vector<uint8_t> payload;
    Append(&payload, PinStateRequest{pin, state});
    return PinRequest(MessageType::PinState, payload, status, nullptr);
}

int32_t Client::PinWrite(uint64_t pin, const std::vector<uint8_t>& pcm, PinStatusReply* status) {
    std::vector<uint8_t> payload;
    Append(&payload, PinHandle{pin});
    payload.insert(payload.end(), pcm.begin(), pcm.end());
    return PinRequest(MessageType::PinWrite, payload, status, nullptr);
}

int32_t Client::PinRead(uint64_t pin, uint32_t maxBytes, std::vector<uint8_t>* pcm, PinStatusReply* status) {
    std::vector<uint8_t> payload;
    Append(&payload, PinReadRequest{pin, maxBytes});
    return PinRequest(MessageType::PinRead, payload, status, pcm);
}

int32_t Client::PinStatus(uint64_t pin, PinStatusReply* status) {
    std::vector<uint8_t> payload;
    Append(&payload, PinHandle{pin});
    return PinRequest(MessageType::PinStatus, payload, status, nullptr);
}

}  // namespace cardhost
