// A card host inside a test process, for the seam's and the library's tests.
#include "fakecardhost.h"

#include <ws2tcpip.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <random>

using cardhost::FrameHeader;
using cardhost::MessageType;

namespace {

constexpr int32_t kStatusSuccess = 0;
constexpr int32_t kStatusInvalidHandle = static_cast<int32_t>(0xC0000008);
constexpr int32_t kStatusInvalidDeviceRequest = static_cast<int32_t>(0xC0000010);
constexpr int32_t kStatusObjectNameNotFound = static_cast<int32_t>(0xC0000034);
constexpr int32_t kStatusInvalidParameter = static_cast<int32_t>(0xC000000D);
constexpr int32_t kStatusNoMatch = static_cast<int32_t>(0xC0000272);
constexpr int32_t kStatusDeviceRemoved = static_cast<int32_t>(0xC00002B6);
// KSPROPSETID_Topology, KSPROPSETID_Audio, KSPROPSETID_Connection, KSNODETYPE_DAC
constexpr GUID kTopologySet = {0x720D4AC0, 0x7533, 0x11D0, {0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00}};
constexpr GUID kAudioSet = {0x45FFAAA0, 0x6E1B, 0x11D0, {0xBC, 0xF2, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};
constexpr GUID kConnectionSet = {0x1D58C920, 0xAC9B, 0x11CF, {0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00}};
constexpr GUID kDacNode = {0x507AE360, 0xC554, 0x11D0, {0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1}};
constexpr DWORD kArenaBytes = 512 * 1024;

struct Frame {
    FrameHeader header{};
    std::vector<BYTE> payload;
};

bool ReceiveAll(SOCKET s, void* data, size_t bytes) {
    char* p = static_cast<char*>(data);
    while (bytes > 0) {
        int got = recv(s, p, static_cast<int>(bytes), 0);
        if (got <= 0) {
            return false;
        }
        p += got;
        bytes -= got;
    }
    return true;
}

bool ReceiveFrame(SOCKET s, Frame* frame) {
    if (!ReceiveAll(s, &frame->header, sizeof(frame->header)) || frame->header.magic != cardhost::kFrameMagic ||
        frame->header.length > cardhost::kMaxPayload) {
        return false;
    }
    frame->payload.resize(frame->header.length);
    return ReceiveAll(s, frame->payload.data(), frame->payload.size());
}

void WriteTextFile(const std::string& path, const std::string& text) {
    HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD written = 0;
    WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    CloseHandle(h);
}

std::string Hex(const BYTE* bytes, size_t n) {
    std::string text;
    char two[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(two, sizeof(two), "%02x", bytes[i]);
        text += two;
    }
    return text;
}

template <typename T>
void Append(std::vector<BYTE>* body, const T& value) {
    const BYTE* p = reinterpret_cast<const BYTE*>(&value);
    body->insert(body->end(), p, p + sizeof(T));
}

void Append(std::vector<BYTE>* body, const std::string& text) {
    body->insert(body->end(), text.begin(), text.end());
}

}  // namespace

struct CFakeCardHost::Connection {
    SOCKET s = INVALID_SOCKET;
    std::mutex sendLock;
    std::deque<Frame> deferred;  // frames that arrived while a map was pending
    std::vector<std::pair<uint64_t, std::string>> handles;
};

namespace {
thread_local CFakeCardHost::Connection* t_serving = nullptr;
}

CFakeCardHost::CFakeCardHost() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    static LONG s_instance = 0;
    LONG instance = InterlockedIncrement(&s_instance);

    char temp[MAX_PATH];
    GetTempPathA(sizeof(temp), temp);
    m_dir =
        std::string(temp) + "tiveox-fakehost-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(instance);
    CreateDirectoryA(m_dir.c_str(), nullptr);
    std::random_device random;
    for (auto& b : m_secret) {
        b = static_cast<BYTE>(random());
    }
    WriteTextFile(m_dir + "\\secret", Hex(m_secret, sizeof(m_secret)) + "\n");

    // The real host keeps its arena in /dev/shm; clients reach it by the Unix
    // path. /dev/shm is shared by every Wine prefix, whose process numbers
    // repeat, so the name is random and must be new.
    BYTE token[8];
    for (auto& b : token) {
        b = static_cast<BYTE>(random());
    }
    m_arenaUnix = "/dev/shm/tiveox-fakehost-" + Hex(token, sizeof(token));
    std::wstring arenaWindows = L"Z:";
    for (char c : m_arenaUnix) {
        arenaWindows += c == '/' ? L'\\' : static_cast<wchar_t>(c);
    }
    m_hArena = CreateFileW(arenaWindows.c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (m_hArena == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "CFakeCardHost: cannot create the arena %s (%lu)\n", m_arenaUnix.c_str(), GetLastError());
    }
    LARGE_INTEGER size;
    size.QuadPart = kArenaBytes;
    SetFilePointerEx(m_hArena, size, nullptr, FILE_BEGIN);
    SetEndOfFile(m_hArena);

    m_listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(m_listener, reinterpret_cast<sockaddr*>(&where), sizeof(where));
    int length = sizeof(where);
    getsockname(m_listener, reinterpret_cast<sockaddr*>(&where), &length);
    m_port = ntohs(where.sin_port);
    listen(m_listener, 8);
    WriteTextFile(m_dir + "\\port", std::to_string(m_port) + "\n");

    m_acceptThread = std::thread([this] { AcceptLoop(); });
}

CFakeCardHost::~CFakeCardHost() {
    // A blocked accept does not wake for a close everywhere: stop the loop,
    // then wake it with one last connection.
    m_bStopping = true;
    SOCKET wake = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    where.sin_port = htons(m_port);
    connect(wake, reinterpret_cast<sockaddr*>(&where), sizeof(where));
    m_acceptThread.join();
    closesocket(wake);
    closesocket(m_listener);
    // Closing, not only shutting down, is what wakes a blocked receive
    // everywhere; the serving threads touch their socket no more after that.
    {
        std::lock_guard<std::mutex> guard(m_lock);
        for (auto& c : m_connections) {
            shutdown(c->s, SD_BOTH);
            closesocket(c->s);
        }
    }
    for (auto& t : m_serveThreads) {
        t.join();
    }
    CloseHandle(m_hArena);
    DeleteFileA((m_dir + "\\secret").c_str());
    DeleteFileA((m_dir + "\\secret-wrong").c_str());
    DeleteFileA((m_dir + "\\port").c_str());
    RemoveDirectoryA(m_dir.c_str());
}

win::CardHostSettings CFakeCardHost::Settings() const {
    win::CardHostSettings settings;
    settings.address = "127.0.0.1";
    settings.port = 0;
    settings.portFile = m_dir + "\\port";
    settings.secretFile = m_dir + "\\secret";
    return settings;
}

std::string CFakeCardHost::WriteWrongSecretFile() const {
    BYTE wrong[cardhost::kSecretBytes];
    std::memcpy(wrong, m_secret, sizeof(wrong));
    wrong[5] ^= 0x40;
    std::string path = m_dir + "\\secret-wrong";
    WriteTextFile(path, Hex(wrong, sizeof(wrong)));
    return path;
}

void CFakeCardHost::AddInterface(const GUID& category, const std::string& path, const std::string& instanceId) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_interfaces.push_back({category, path, instanceId});
}

void CFakeCardHost::AddDeviceNode(const DeviceNode& node) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_nodes.push_back(node);
}

int CFakeCardHost::DeviceListCount() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_deviceLists;
}

void CFakeCardHost::AddOpenablePath(const std::string& path) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_openable.push_back(path);
}

void CFakeCardHost::SetPinHandler(PinHandler handler) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_pinHandler = std::move(handler);
}

void CFakeCardHost::AnswerPin(Connection& c, const std::vector<BYTE>& payload, MessageType type, uint32_t sequence) {
    PinRequest request;
    request.type = type;
    PinHandler handler;
    const size_t head = type == MessageType::PinOpen ? sizeof(cardhost::PinOpenRequest) : sizeof(uint64_t);
    bool known = false;
    std::vector<BYTE> body;
    if (payload.size() >= head) {
        uint64_t handle = 0;
        std::memcpy(&handle, payload.data(), sizeof(handle));
        request.data.assign(payload.begin() + ptrdiff_t(head), payload.end());
        if (type == MessageType::PinOpen) {
            std::memcpy(&request.pinId, payload.data() + 8, sizeof(request.pinId));
        } else {
            request.pin = handle;
            if (type == MessageType::PinState && request.data.size() >= sizeof(request.state)) {
                std::memcpy(&request.state, request.data.data(), sizeof(request.state));
            }
        }
        std::lock_guard<std::mutex> guard(m_lock);
        for (const auto& h : c.handles) {
            if (h.first == handle) {
                request.path = h.second;
                known = true;
            }
        }
        handler = m_pinHandler;
    }
    if (!known || !handler) {
        Append(&body, cardhost::StatusReply{kStatusInvalidHandle});
        Answer(c, MessageType::Error, sequence, body);
        return;
    }
    const int32_t status = handler(request);
    if (type == MessageType::PinOpen) {
        cardhost::OpenReply reply{status, 0, 0};
        if (status >= 0) {
            std::lock_guard<std::mutex> guard(m_lock);
            reply.handle = m_nextHandle++;
            c.handles.emplace_back(reply.handle, request.path);
            ++m_openHandles;
        }
        Append(&body, reply);
        Answer(c, MessageType::OpenReply, sequence, body);
        return;
    }
    if (status == kStatusInvalidHandle) {
        Append(&body, cardhost::StatusReply{status});
        Answer(c, MessageType::Error, sequence, body);
        return;
    }
    request.reply.status = status;
    request.reply.bytes = 0;
    Append(&body, request.reply);
    Answer(c, MessageType::PinStatusReply, sequence, body);
}

void CFakeCardHost::SetIoctlHandler(IoctlHandler handler) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_handler = std::move(handler);
}

std::vector<CFakeCardHost::Ioctl> CFakeCardHost::Requests() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_requests;
}

int CFakeCardHost::HelloCount() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_hellos;
}

int CFakeCardHost::RefusedCount() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_refused;
}

int CFakeCardHost::OpenHandleCount() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_openHandles;
}

void CFakeCardHost::WriteArena(uint64_t offset, const void* data, DWORD bytes) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD written = 0;
    WriteFile(m_hArena, data, bytes, &written, &at);
}

void CFakeCardHost::AcceptLoop() {
    for (;;) {
        SOCKET s = accept(m_listener, nullptr, nullptr);
        if (s == INVALID_SOCKET) {
            return;
        }
        if (m_bStopping) {
            closesocket(s);
            return;
        }
        // Answers go out as header and body; without this the body waits
        // for the client's delayed acknowledgement (tens of milliseconds).
        BOOL noDelay = TRUE;
        setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&noDelay), sizeof(noDelay));
        auto connection = std::make_shared<Connection>();
        connection->s = s;
        std::lock_guard<std::mutex> guard(m_lock);
        m_connections.push_back(connection);
        m_serveThreads.emplace_back([this, connection] { Serve(connection); });
    }
}

bool CFakeCardHost::Answer(Connection& c, MessageType type, uint32_t sequence, const std::vector<BYTE>& body) {
    FrameHeader header{cardhost::kFrameMagic, static_cast<uint32_t>(type), sequence,
                       static_cast<uint32_t>(body.size())};
    std::lock_guard<std::mutex> guard(c.sendLock);
    return send(c.s, reinterpret_cast<const char*>(&header), sizeof(header), 0) == sizeof(header) &&
           (body.empty() || send(c.s, reinterpret_cast<const char*>(body.data()), static_cast<int>(body.size()), 0) ==
                                static_cast<int>(body.size()));
}

std::vector<BYTE> CFakeCardHost::ListInterfaces(const BYTE* category) {
    std::lock_guard<std::mutex> guard(m_lock);
    std::vector<BYTE> body;
    uint32_t count = 0;
    Append(&body, count);
    const GUID none{};
    bool all = std::memcmp(category, &none, sizeof(GUID)) == 0;
    for (const auto& i : m_interfaces) {
        if (!all && std::memcmp(&i.category, category, sizeof(GUID)) != 0) {
            continue;
        }
        cardhost::EnumEntry entry{};
        std::memcpy(entry.category, &i.category, sizeof(GUID));
        entry.pathBytes = static_cast<uint32_t>(i.path.size());
        entry.instanceIdBytes = static_cast<uint32_t>(i.instanceId.size());
        Append(&body, entry);
        Append(&body, i.path);
        Append(&body, i.instanceId);
        ++count;
    }
    std::memcpy(body.data(), &count, sizeof(count));
    return body;
}

std::vector<BYTE> CFakeCardHost::ListDeviceNodes() {
    std::lock_guard<std::mutex> guard(m_lock);
    ++m_deviceLists;
    auto multi = [](const std::vector<std::string>& ids) {
        std::string text;
        for (const std::string& id : ids) {
            text += id;
            text.push_back('\0');
        }
        return text;
    };
    std::vector<BYTE> body;
    Append(&body, static_cast<uint32_t>(m_nodes.size()));
    for (const DeviceNode& node : m_nodes) {
        const std::string hardwareIds = multi(node.hardwareIds);
        const std::string compatibleIds = multi(node.compatibleIds);
        cardhost::DeviceNodeEntry entry{};
        entry.instanceIdBytes = static_cast<uint32_t>(node.instanceId.size());
        entry.parentBytes = static_cast<uint32_t>(node.parent.size());
        entry.hardwareIdsBytes = static_cast<uint32_t>(hardwareIds.size());
        entry.compatibleIdsBytes = static_cast<uint32_t>(compatibleIds.size());
        entry.serviceBytes = static_cast<uint32_t>(node.service.size());
        entry.driverKeyBytes = static_cast<uint32_t>(node.driverKey.size());
        entry.descriptionBytes = static_cast<uint32_t>(node.description.size());
        entry.friendlyNameBytes = static_cast<uint32_t>(node.friendlyName.size());
        Append(&body, entry);
        for (const std::string* text : {&node.instanceId, &node.parent, &hardwareIds, &compatibleIds, &node.service,
                                        &node.driverKey, &node.description, &node.friendlyName}) {
            Append(&body, *text);
        }
    }
    return body;
}

void CFakeCardHost::Serve(std::shared_ptr<Connection> connection) {
    Connection& c = *connection;
    Frame frame;
    cardhost::HelloRequest hello{};
    if (!ReceiveFrame(c.s, &frame) || frame.header.type != static_cast<uint32_t>(MessageType::Hello) ||
        frame.payload.size() != sizeof(hello)) {
        std::lock_guard<std::mutex> guard(m_lock);
        ++m_refused;
        shutdown(c.s, SD_BOTH);
        return;
    }
    std::memcpy(&hello, frame.payload.data(), sizeof(hello));
    if (hello.version != cardhost::kProtocolVersion || std::memcmp(hello.secret, m_secret, sizeof(m_secret)) != 0) {
        std::lock_guard<std::mutex> guard(m_lock);
        ++m_refused;
        shutdown(c.s, SD_BOTH);
        return;
    }
    {
        std::lock_guard<std::mutex> guard(m_lock);
        ++m_hellos;
        m_latest = connection;
    }
    std::vector<BYTE> body;
    Append(&body, cardhost::HelloReply{kStatusSuccess, 1});
    Append(&body, m_arenaUnix);
    Answer(c, MessageType::HelloReply, frame.header.sequence, body);

    for (;;) {
        if (!c.deferred.empty()) {
            frame = std::move(c.deferred.front());
            c.deferred.pop_front();
        } else if (!ReceiveFrame(c.s, &frame)) {
            break;
        }
        body.clear();
        const BYTE* p = frame.payload.data();
        size_t n = frame.payload.size();
        switch (static_cast<MessageType>(frame.header.type)) {
        case MessageType::EnumInterfaces:
            if (n >= sizeof(cardhost::EnumRequest)) {
                Answer(c, MessageType::EnumReply, frame.header.sequence, ListInterfaces(p));
            }
            break;
        case MessageType::EnumDevices:
            Answer(c, MessageType::DeviceList, frame.header.sequence, ListDeviceNodes());
            break;
        case MessageType::Open: {
            cardhost::OpenRequest request{};
            std::memcpy(&request, p, sizeof(request));
            std::string path(reinterpret_cast<const char*>(p + sizeof(request)), request.pathBytes);
            cardhost::OpenReply reply{kStatusObjectNameNotFound, 0, 0};
            std::lock_guard<std::mutex> guard(m_lock);
            bool known = false;
            for (const auto& i : m_interfaces) {
                known |= lstrcmpiA(i.path.c_str(), path.c_str()) == 0;
            }
            for (const auto& o : m_openable) {
                known |= lstrcmpiA(o.c_str(), path.c_str()) == 0;
            }
            if (known) {
                reply = {kStatusSuccess, 0, m_nextHandle++};
                c.handles.emplace_back(reply.handle, path);
                ++m_openHandles;
            }
            Append(&body, reply);
            Answer(c, MessageType::OpenReply, frame.header.sequence, body);
            break;
        }
        case MessageType::Close: {
            cardhost::CloseRequest request{};
            std::memcpy(&request, p, sizeof(request));
            int32_t status = kStatusInvalidHandle;
            std::lock_guard<std::mutex> guard(m_lock);
            std::erase_if(c.handles, [&](const auto& h) {
                if (h.first != request.handle)
                    return false;
                status = kStatusSuccess;
                --m_openHandles;
                return true;
            });
            Append(&body, cardhost::StatusReply{status});
            Answer(c, status < 0 ? MessageType::Error : MessageType::StatusReply, frame.header.sequence, body);
            break;
        }
        case MessageType::DeviceControl: {
            cardhost::IoctlRequest request{};
            std::memcpy(&request, p, sizeof(request));
            Ioctl ioctl;
            ioctl.code = request.ioControlCode;
            ioctl.input.assign(p + sizeof(request), p + sizeof(request) + request.inputBytes);
            ioctl.output.assign(p + sizeof(request) + request.inputBytes,
                                p + sizeof(request) + request.inputBytes + request.outputBytes);
            IoctlHandler handler;
            bool known = false;
            {
                std::lock_guard<std::mutex> guard(m_lock);
                for (const auto& h : c.handles) {
                    if (h.first == request.handle) {
                        ioctl.path = h.second;
                        known = true;
                    }
                }
                m_requests.push_back(ioctl);
                handler = m_handler;
                if (known && m_holdFilter && m_holdFilter(ioctl)) {
                    m_held.push_back({connection, frame.header.sequence, request.outputBytes, ioctl});
                    m_heldChanged.notify_all();
                    break;
                }
            }
            if (!known) {
                Append(&body, cardhost::StatusReply{kStatusInvalidHandle});
                Answer(c, MessageType::Error, frame.header.sequence, body);
                break;
            }
            t_serving = &c;
            AnswerIoctl(c, frame.header.sequence, request.outputBytes, ioctl, handler);
            t_serving = nullptr;
            break;
        }
        case MessageType::PinOpen:
        case MessageType::PinState:
        case MessageType::PinWrite:
        case MessageType::PinStatus:
            AnswerPin(c, frame.payload, static_cast<MessageType>(frame.header.type), frame.header.sequence);
            break;
        default:
            break;
        }
    }
}

void CFakeCardHost::AnswerIoctl(Connection& c, uint32_t sequence, uint32_t outputBytes, Ioctl& ioctl,
                                const IoctlHandler& handler) {
    const int32_t status = handler ? handler(ioctl) : kStatusInvalidDeviceRequest;
    const uint32_t information = static_cast<uint32_t>(std::min<size_t>(ioctl.output.size(), outputBytes));
    std::vector<BYTE> body;
    Append(&body, cardhost::IoctlReply{status, information});
    body.insert(body.end(), ioctl.output.begin(), ioctl.output.begin() + information);
    Answer(c, MessageType::IoctlReply, sequence, body);
}

void CFakeCardHost::HoldRequests(HoldFilter filter) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_holdFilter = std::move(filter);
}

bool CFakeCardHost::WaitHeld(size_t count, DWORD timeoutMs) {
    std::unique_lock<std::mutex> guard(m_lock);
    return m_heldChanged.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] { return m_held.size() >= count; });
}

void CFakeCardHost::AnswerHeld(const std::vector<size_t>& order) {
    std::vector<Held> answering;
    IoctlHandler handler;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        for (size_t index : order) {
            answering.push_back(m_held.at(index));
        }
        std::vector<Held> kept;
        for (size_t i = 0; i < m_held.size(); ++i) {
            if (std::find(order.begin(), order.end(), i) == order.end()) {
                kept.push_back(std::move(m_held[i]));
            }
        }
        m_held = std::move(kept);
        handler = m_handler;
    }
    for (Held& held : answering) {
        AnswerIoctl(*held.connection, held.sequence, held.outputBytes, held.ioctl, handler);
    }
}

uint64_t CFakeCardHost::MapToClient(uint64_t mappingId, uint64_t arenaOffset, uint64_t length) {
    Connection& c = *t_serving;
    std::vector<BYTE> body;
    Append(&body, cardhost::MapRequestBody{mappingId, arenaOffset, length});
    const uint32_t sequence = 0x80000000u | static_cast<uint32_t>(mappingId);
    Answer(c, MessageType::MapRequest, sequence, body);
    Frame frame;
    while (ReceiveFrame(c.s, &frame)) {
        if (frame.header.type == static_cast<uint32_t>(MessageType::MapReply) && frame.header.sequence == sequence &&
            frame.payload.size() >= sizeof(cardhost::MapReplyBody)) {
            cardhost::MapReplyBody reply;
            std::memcpy(&reply, frame.payload.data(), sizeof(reply));
            return reply.mappingId == mappingId ? reply.address : 0;
        }
        c.deferred.push_back(std::move(frame));
    }
    return 0;
}

void CFakeCardHost::SignalEvent(uint64_t clientHandle) {
    std::shared_ptr<Connection> c;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        c = m_latest;
    }
    if (c) {
        std::vector<BYTE> body;
        Append(&body, cardhost::EventSignalBody{clientHandle});
        Answer(*c, MessageType::EventSignal, 0, body);
    }
}

void CFakeRenderPin::Attach(CFakeCardHost& host) {
    host.SetPinHandler([this](CFakeCardHost::PinRequest& r) { return Request(r); });
    host.SetIoctlHandler([this](CFakeCardHost::Ioctl& r) { return Properties(r); });
}

std::vector<BYTE> CFakeRenderPin::Written() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_written;
}

int32_t CFakeRenderPin::Properties(CFakeCardHost::Ioctl& r) {
    struct {
        GUID set;
        ULONG id;
        ULONG flags;
        ULONG pin;
        ULONG reserved;
    } request{};
    std::memcpy(&request, r.input.data(), std::min(r.input.size(), sizeof(request)));
    // The filter's one node is its DAC, which takes any audio property.
    if (IsEqualGUID(request.set, kTopologySet) && request.id == 1 && r.output.size() >= 8 + sizeof(GUID)) {
        const ULONG header[2] = {8 + sizeof(GUID), 1};
        std::memcpy(r.output.data(), header, sizeof(header));
        std::memcpy(r.output.data() + 8, &kDacNode, sizeof(GUID));
        r.output.resize(8 + sizeof(GUID));
        return kStatusSuccess;
    }
    if (IsEqualGUID(request.set, kAudioSet)) {
        return kStatusSuccess;
    }
    // A session's state, while its card is there.
    if (IsEqualGUID(request.set, kConnectionSet) && request.id == 0 && r.output.size() == 4) {
        std::lock_guard<std::mutex> guard(m_lock);
        std::memcpy(r.output.data(), &m_state, sizeof(m_state));
        return statusFailure == kStatusDeviceRemoved ? kStatusDeviceRemoved : kStatusSuccess;
    }
    if (r.output.size() != 4 || r.input.size() != sizeof(request)) {
        return kStatusInvalidParameter;
    }
    if (request.pin > 1) {
        return kStatusInvalidParameter;
    }
    ULONG value = 0;
    switch (request.id) {
    case 1:  // the pin count
        value = 2;
        break;
    case 2:  // the data flow: out, then in
        value = request.pin == 0 ? 2 : 1;
        break;
    case 7:  // the communication: sink
        value = 1;
        break;
    default:
        return kStatusInvalidParameter;
    }
    std::memcpy(r.output.data(), &value, sizeof(value));
    return kStatusSuccess;
}

int32_t CFakeRenderPin::Request(CFakeCardHost::PinRequest& r) {
    std::lock_guard<std::mutex> guard(m_lock);
    switch (r.type) {
    case MessageType::PinOpen: {
        DWORD formatRate = 0;
        WORD blockAlign = 0;
        if (r.data.size() < 64 + 16) {
            return kStatusInvalidParameter;
        }
        std::memcpy(&formatRate, r.data.data() + 64 + 4, sizeof(formatRate));
        std::memcpy(&blockAlign, r.data.data() + 64 + 12, sizeof(blockAlign));
        ++opens;
        if (r.pinId != 1 || formatRate != rate || opensLeft <= 0) {
            return kStatusNoMatch;
        }
        --opensLeft;
        m_state = 0;
        m_played = 0;
        m_base = m_written.size();
        m_frameBytes = blockAlign;
        return kStatusSuccess;
    }
    case MessageType::PinState:
        m_state = r.state;
        runs += r.state == 3 ? 1 : 0;
        break;
    case MessageType::PinWrite:
        m_written.insert(m_written.end(), r.data.begin(), r.data.end());
        break;
    default:
        if (statusFailure != 0) {
            return statusFailure;
        }
        if (m_state == 3) {
            m_played = std::min<uint64_t>(m_written.size() - m_base, m_played + uint64_t(rate) / 100 * m_frameBytes);
        }
        break;
    }
    r.reply.state = m_state;
    r.reply.position = m_played;
    r.reply.transferred = m_written.size() - m_base;
    return kStatusSuccess;
}
