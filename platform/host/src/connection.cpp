#include "connection.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "audioclient.h"
#include "server.h"
#include "wdk/sim.h"

namespace cardhost {

namespace {

// Requests a client may have queued before it gets Error/STATUS_DEVICE_BUSY.
constexpr size_t kMaxQueuedRequests = 64;
// How long a client may take to say Hello, or to answer a MapRequest.
constexpr int kHelloSeconds = 5;
constexpr auto kMapReplyTimeout = std::chrono::seconds(5);

template <typename T>
bool Take(const std::vector<uint8_t>& in, size_t offset, T* value) {
    if (offset > in.size() || in.size() - offset < sizeof(T))
        return false;
    std::memcpy(value, in.data() + offset, sizeof(T));
    return true;
}

template <typename T>
void Append(std::vector<uint8_t>* out, const T& value) {
    const auto* p = reinterpret_cast<const uint8_t*>(&value);
    out->insert(out->end(), p, p + sizeof(T));
}

// UTF-8 to UTF-16; false on a malformed sequence.
bool Utf8ToUtf16(const uint8_t* text, size_t bytes, std::u16string* out) {
    out->clear();
    for (size_t i = 0; i < bytes;) {
        const uint8_t lead = text[i];
        uint32_t code = 0;
        size_t extra = 0;
        if (lead < 0x80) {
            code = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            code = lead & 0x1F;
            extra = 1;
        } else if ((lead & 0xF0) == 0xE0) {
            code = lead & 0x0F;
            extra = 2;
        } else if ((lead & 0xF8) == 0xF0) {
            code = lead & 0x07;
            extra = 3;
        } else {
            return false;
        }
        if (bytes - i <= extra)
            return false;
        for (size_t k = 1; k <= extra; ++k) {
            if ((text[i + k] & 0xC0) != 0x80)
                return false;
            code = (code << 6) | (text[i + k] & 0x3F);
        }
        i += extra + 1;
        if (code == 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            return false;
        if (code >= 0x10000) {
            code -= 0x10000;
            out->push_back(char16_t(0xD800 + (code >> 10)));
            out->push_back(char16_t(0xDC00 + (code & 0x3FF)));
        } else {
            out->push_back(char16_t(code));
        }
    }
    return true;
}

std::string Utf16ToUtf8(const std::u16string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t code = text[i];
        if (code >= 0xD800 && code <= 0xDBFF && i + 1 < text.size())
            code = 0x10000 + ((code - 0xD800) << 10) + (text[++i] - 0xDC00);
        if (code < 0x80) {
            out += char(code);
        } else if (code < 0x800) {
            out += char(0xC0 | (code >> 6));
            out += char(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            out += char(0xE0 | (code >> 12));
            out += char(0x80 | ((code >> 6) & 0x3F));
            out += char(0x80 | (code & 0x3F));
        } else {
            out += char(0xF0 | (code >> 18));
            out += char(0x80 | ((code >> 12) & 0x3F));
            out += char(0x80 | ((code >> 6) & 0x3F));
            out += char(0x80 | (code & 0x3F));
        }
    }
    return out;
}

// Device paths as user mode sees them: lower case, as the system lists them.
std::string LowerPath(const std::u16string& path) {
    std::string text = Utf16ToUtf8(path);
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return text;
}

bool SecretsEqual(const uint8_t* a, const uint8_t* b) {
    uint8_t difference = 0;
    for (uint32_t i = 0; i < kSecretBytes; ++i)
        difference |= uint8_t(a[i] ^ b[i]);
    return difference == 0;
}

}  // namespace

CConnection::CConnection(CServer& server, int socket, ULONG client)
    : m_Server(server), m_Socket(socket), m_Client(client) {}

CConnection::~CConnection() {
    ::close(m_Socket);
}

VOID CConnection::Start() {
    m_Writer = std::thread([this] { WriteLoop(); });
    m_Reader = std::thread([this] { ReadLoop(); });
}

VOID CConnection::Shutdown() {
    m_bCancelStream = true;
    ::shutdown(m_Socket, SHUT_RDWR);
}

VOID CConnection::Join() {
    if (m_Reader.joinable())
        m_Reader.join();
}

VOID CConnection::Post(MessageType type, uint32_t sequence, std::vector<uint8_t> payload) {
    const FrameHeader header = {kFrameMagic, uint32_t(type), sequence, uint32_t(payload.size())};
    const auto* bytes = reinterpret_cast<const uint8_t*>(&header);
    payload.insert(payload.begin(), bytes, bytes + sizeof(header));
    {
        std::lock_guard lock(m_Lock);
        if (m_bClosing)
            return;
        m_Outgoing.push_back(std::move(payload));
    }
    m_Changed.notify_all();
}

VOID CConnection::PostStatus(MessageType type, uint32_t sequence, NTSTATUS status) {
    std::vector<uint8_t> payload;
    Append(&payload, StatusReply{status});
    Post(type, sequence, std::move(payload));
}

VOID CConnection::WriteLoop() {
    std::unique_lock lock(m_Lock);
    for (;;) {
        m_Changed.wait(lock, [this] { return !m_Outgoing.empty() || m_bClosing; });
        if (m_Outgoing.empty())
            return;
        std::vector<uint8_t> frame = std::move(m_Outgoing.front());
        m_Outgoing.pop_front();
        lock.unlock();
        size_t sent = 0;
        while (sent < frame.size()) {
            const ssize_t n = ::send(m_Socket, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            sent += size_t(n);
        }
        lock.lock();
        if (sent < frame.size()) {
            // The client went away; the reader sees it too.
            m_Outgoing.clear();
            ::shutdown(m_Socket, SHUT_RDWR);
        }
    }
}

bool CConnection::Authenticate() {
    timeval timeout{kHelloSeconds, 0};
    ::setsockopt(m_Socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    Frame frame;
    HelloRequest hello{};
    const bool received = ReceiveFrame(m_Socket, &frame, nullptr, sizeof(HelloRequest));
    const bool valid = received && frame.type == uint32_t(MessageType::Hello) && Take(frame.payload, 0, &hello) &&
                       frame.payload.size() == sizeof(hello) && hello.version == kProtocolVersion;
    if (!valid || !SecretsEqual(hello.secret, m_Server.m_Secret.data())) {
        DbgPrint("[CConnection::Authenticate] client %u refused\n", m_Client);
        if (received) {
            std::vector<uint8_t> payload;
            Append(&payload, HelloReply{STATUS_ACCESS_DENIED, 0});
            Post(MessageType::HelloReply, frame.sequence, std::move(payload));
        }
        return false;
    }
    timeout = {0, 0};
    ::setsockopt(m_Socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    std::vector<uint8_t> payload;
    Append(&payload, HelloReply{STATUS_SUCCESS, m_Client});
    const std::string arena = wdk::ArenaPath();
    payload.insert(payload.end(), arena.begin(), arena.end());
    Post(MessageType::HelloReply, frame.sequence, std::move(payload));
    DbgPrint("[CConnection::Authenticate] client %u (process %u) connected\n", m_Client, hello.processId);
    return true;
}

VOID CConnection::ReadLoop() {
    if (Authenticate()) {
        m_Worker = std::thread([this] { WorkLoop(); });
        for (;;) {
            Frame frame;
            FrameHeader header{};
            if (!ReceiveFrame(m_Socket, &frame, &header)) {
                // A frame that cannot be delimited ends the connection; say why first.
                if (header.magic != 0 && header.magic != kFrameMagic)
                    PostStatus(MessageType::Error, header.sequence, STATUS_INVALID_PARAMETER);
                else if (header.length > kMaxPayload)
                    PostStatus(MessageType::Error, header.sequence, STATUS_INVALID_BUFFER_SIZE);
                break;
            }
            switch (MessageType(frame.type)) {
            case MessageType::MapReply:
                RouteMapReply(frame);
                break;
            case MessageType::EnumInterfaces:
            case MessageType::Open:
            case MessageType::Close:
            case MessageType::DeviceControl:
            case MessageType::Stream: {
                std::unique_lock lock(m_Lock);
                if (m_Requests.size() >= kMaxQueuedRequests) {
                    lock.unlock();
                    PostStatus(MessageType::Error, frame.sequence, STATUS_DEVICE_BUSY);
                    break;
                }
                m_Requests.push_back(std::move(frame));
                lock.unlock();
                m_Changed.notify_all();
                break;
            }
            default:
                PostStatus(MessageType::Error, frame.sequence, STATUS_INVALID_DEVICE_REQUEST);
                break;
            }
        }
    }
    Close();
}

VOID CConnection::Close() {
    m_bCancelStream = true;
    // The worker finishes its request (a map wait ends at once) and stops;
    // the writer sends what is queued, then stops.
    {
        std::lock_guard lock(m_Lock);
        m_Requests.clear();
        m_bClosing = true;
    }
    m_Changed.notify_all();
    if (m_Worker.joinable())
        m_Worker.join();
    m_Writer.join();
    ::shutdown(m_Socket, SHUT_RDWR);
    m_Server.ClientGone(m_Client);
    DbgPrint("[CConnection::Close] client %u disconnected\n", m_Client);
    m_bFinished = true;
}

VOID CConnection::WorkLoop() {
    std::unique_lock lock(m_Lock);
    for (;;) {
        m_Changed.wait(lock, [this] { return !m_Requests.empty() || m_bClosing; });
        if (m_bClosing)
            return;
        Frame request = std::move(m_Requests.front());
        m_Requests.pop_front();
        lock.unlock();
        {
            wdk::ScopedClient client(m_Client);
            Handle(request);
        }
        lock.lock();
    }
}

VOID CConnection::Handle(const Frame& request) {
    switch (MessageType(request.type)) {
    case MessageType::EnumInterfaces:
        HandleEnum(request);
        break;
    case MessageType::Open:
        HandleOpen(request);
        break;
    case MessageType::Close:
        HandleClose(request);
        break;
    case MessageType::DeviceControl:
        HandleDeviceControl(request);
        break;
    default:
        HandleStream(request);
        break;
    }
}

VOID CConnection::HandleEnum(const Frame& request) {
    EnumRequest body{};
    if (request.payload.size() != sizeof(body)) {
        PostStatus(MessageType::Error, request.sequence, STATUS_INVALID_PARAMETER);
        return;
    }
    std::memcpy(&body, request.payload.data(), sizeof(body));
    GUID category{};
    std::memcpy(&category, body.category, sizeof(category));
    // The null GUID lists every category.
    const GUID none{};
    std::vector<wdk::iomgr::DeviceInterface> interfaces;
    {
        std::lock_guard driver(m_Server.m_DriverLock);
        interfaces =
            wdk::iomgr::EnumerateInterfaces(std::memcmp(&category, &none, sizeof(GUID)) == 0 ? nullptr : &category);
    }
    std::vector<uint8_t> payload;
    Append(&payload, uint32_t(interfaces.size()));
    for (const auto& item : interfaces) {
        const std::string path = LowerPath(item.path);
        const std::string instance = Utf16ToUtf8(item.instanceId);
        EnumEntry entry{};
        std::memcpy(entry.category, &item.category, sizeof(entry.category));
        entry.pathBytes = uint32_t(path.size());
        entry.instanceIdBytes = uint32_t(instance.size());
        Append(&payload, entry);
        payload.insert(payload.end(), path.begin(), path.end());
        payload.insert(payload.end(), instance.begin(), instance.end());
    }
    Post(MessageType::EnumReply, request.sequence, std::move(payload));
}

VOID CConnection::HandleOpen(const Frame& request) {
    OpenRequest body{};
    std::u16string path;
    if (!Take(request.payload, 0, &body) || body.pathBytes == 0 ||
        request.payload.size() - sizeof(body) < body.pathBytes ||
        !Utf8ToUtf16(request.payload.data() + sizeof(body), body.pathBytes, &path)) {
        PostStatus(MessageType::Error, request.sequence, STATUS_INVALID_PARAMETER);
        return;
    }
    // Bytes after the path are the create request's further parameters.
    const size_t extraAt = sizeof(body) + body.pathBytes;
    const ULONG extraBytes = ULONG(request.payload.size() - extraAt);
    wdk::iomgr::FileHandle handle = 0;
    NTSTATUS status;
    {
        std::lock_guard driver(m_Server.m_DriverLock);
        status = wdk::iomgr::OpenFile(m_Client, path, &handle,
                                      extraBytes != 0 ? request.payload.data() + extraAt : nullptr, extraBytes);
    }
    if (NT_SUCCESS(status)) {
        std::lock_guard lock(m_Lock);
        m_Handles.insert(handle);
    } else {
        handle = 0;
    }
    std::vector<uint8_t> payload;
    Append(&payload, OpenReply{status, 0, handle});
    Post(MessageType::OpenReply, request.sequence, std::move(payload));
}

VOID CConnection::HandleClose(const Frame& request) {
    CloseRequest body{};
    if (request.payload.size() != sizeof(body)) {
        PostStatus(MessageType::Error, request.sequence, STATUS_INVALID_PARAMETER);
        return;
    }
    std::memcpy(&body, request.payload.data(), sizeof(body));
    bool owned;
    {
        std::lock_guard lock(m_Lock);
        owned = m_Handles.erase(body.handle) != 0;
    }
    if (!owned) {
        PostStatus(MessageType::Error, request.sequence, STATUS_INVALID_HANDLE);
        return;
    }
    NTSTATUS status;
    {
        std::lock_guard driver(m_Server.m_DriverLock);
        status = wdk::iomgr::CloseFile(body.handle);
    }
    PostStatus(MessageType::StatusReply, request.sequence, status);
}

VOID CConnection::HandleDeviceControl(const Frame& request) {
    IoctlRequest body{};
    if (!Take(request.payload, 0, &body) ||
        request.payload.size() - sizeof(body) != uint64_t(body.inputBytes) + body.outputBytes) {
        PostStatus(MessageType::Error, request.sequence, STATUS_INVALID_PARAMETER);
        return;
    }
    bool owned;
    {
        std::lock_guard lock(m_Lock);
        owned = m_Handles.count(body.handle) != 0;
    }
    if (!owned) {
        PostStatus(MessageType::Error, request.sequence, STATUS_INVALID_HANDLE);
        return;
    }
    const uint8_t* input = request.payload.data() + sizeof(body);
    std::vector<uint8_t> output(input + body.inputBytes, input + body.inputBytes + body.outputBytes);
    ULONG returned = 0;
    ULONG_PTR information = 0;
    NTSTATUS status;
    {
        std::lock_guard driver(m_Server.m_DriverLock);
        status = wdk::iomgr::DeviceIoControl(body.handle, body.ioControlCode, body.inputBytes != 0 ? input : nullptr,
                                             body.inputBytes, output.empty() ? nullptr : output.data(),
                                             body.outputBytes, &returned, &information);
    }
    // `information` goes back as the driver set it: a size query's answer is
    // the size it needs, with no bytes. The bytes are those the layer returned.
    std::vector<uint8_t> payload;
    Append(&payload, IoctlReply{status, uint32_t(std::min<ULONG_PTR>(information, UINT32_MAX))});
    payload.insert(payload.end(), output.begin(), output.begin() + returned);
    Post(MessageType::IoctlReply, request.sequence, std::move(payload));
}

VOID CConnection::HandleStream(const Frame& request) {
    StreamRequest body{};
    if (!Take(request.payload, 0, &body)) {
        PostStatus(MessageType::Error, request.sequence, STATUS_INVALID_PARAMETER);
        return;
    }
    const PcmFormat format{body.sampleRate, body.channels, body.bitsPerSample};
    const uint64_t bytes = uint64_t(body.frames) * format.FrameBytes();
    const uint64_t carried = request.payload.size() - sizeof(body);
    bool owned;
    {
        std::lock_guard lock(m_Lock);
        owned = m_Handles.count(body.filter) != 0;
    }
    // Render carries its frames; a capture's reply must fit in one frame.
    const bool capture = carried == 0 && body.frames != 0;
    if (format.FrameBytes() == 0 || bytes > kMaxPayload - sizeof(StreamReply) || (!capture && carried != bytes)) {
        PostStatus(MessageType::Error, request.sequence, STATUS_INVALID_PARAMETER);
        return;
    }
    if (!owned) {
        PostStatus(MessageType::Error, request.sequence, STATUS_INVALID_HANDLE);
        return;
    }
    CAudioClient engine(m_Server.m_DriverLock, m_bCancelStream);
    std::vector<uint8_t> payload(sizeof(StreamReply));
    NTSTATUS status;
    std::vector<BYTE> recorded;
    if (capture) {
        status = engine.Record(body.filter, body.pinId, format, body.frames, &recorded);
    } else {
        status = engine.Play(body.filter, body.pinId, format, request.payload.data() + sizeof(body), SIZE_T(bytes));
    }
    const StreamReply reply{status, capture ? uint32_t(recorded.size() / format.FrameBytes()) : body.frames};
    std::memcpy(payload.data(), &reply, sizeof(reply));
    payload.insert(payload.end(), recorded.begin(), recorded.end());
    Post(MessageType::StreamReply, request.sequence, std::move(payload));
}

VOID CConnection::RouteMapReply(const Frame& frame) {
    MapReplyBody body{};
    if (frame.payload.size() != sizeof(body)) {
        PostStatus(MessageType::Error, frame.sequence, STATUS_INVALID_PARAMETER);
        return;
    }
    std::memcpy(&body, frame.payload.data(), sizeof(body));
    {
        std::lock_guard lock(m_Lock);
        // Only a reply to a request still waiting counts.
        if (m_MapsPending.count(body.mappingId) == 0)
            return;
        m_MapReplies[body.mappingId] = body.address;
    }
    m_Changed.notify_all();
}

ULONGLONG CConnection::Map(const wdk::iomgr::UserMapping& mapping) {
    const MapRequestBody body{mapping.mappingId, uint64_t(mapping.arenaOffset), uint64_t(mapping.length)};
    std::vector<uint8_t> payload;
    Append(&payload, body);
    std::unique_lock lock(m_Lock);
    if (m_bClosing || mapping.arenaOffset < 0)
        return 0;
    m_MapsPending.insert(mapping.mappingId);
    const uint32_t sequence = m_MapSequence++;
    lock.unlock();
    Post(MessageType::MapRequest, sequence, std::move(payload));
    lock.lock();
    m_Changed.wait_for(lock, kMapReplyTimeout,
                       [&] { return m_bClosing || m_MapReplies.count(mapping.mappingId) != 0; });
    ULONGLONG address = 0;
    auto it = m_MapReplies.find(mapping.mappingId);
    if (it != m_MapReplies.end()) {
        address = it->second;
        m_MapReplies.erase(it);
    }
    m_MapsPending.erase(mapping.mappingId);
    return address;
}

}  // namespace cardhost
