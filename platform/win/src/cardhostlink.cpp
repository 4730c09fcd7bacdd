// One connection from this process to the card host, shared by every thread.
#include "cardhostlink.h"

#include <ws2tcpip.h>
#include <winternl.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

namespace win {

using cardhost::FrameHeader;
using cardhost::MessageType;

namespace {

// How long a host may take to answer Hello before the process gives up on it
// and carries on as a machine without a card.
constexpr DWORD kHelloTimeoutMs = 5000;

std::once_flag g_winsockOnce;
bool g_bWinsockReady = false;

bool StartWinsock() {
    std::call_once(g_winsockOnce, [] {
        WSADATA data;
        g_bWinsockReady = WSAStartup(MAKEWORD(2, 2), &data) == 0;
    });
    return g_bWinsockReady;
}

// Reads a small text file whole; FALSE when it cannot be read.
BOOL ReadSmallTextFile(const std::string& path, std::string* text) {
    HANDLE h = ::CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return FALSE;
    }
    char buffer[256];
    DWORD read = 0;
    BOOL ok = ReadFile(h, buffer, sizeof(buffer), &read, nullptr);
    ::CloseHandle(h);
    if (!ok) {
        return FALSE;
    }
    text->assign(buffer, read);
    while (!text->empty() && (text->back() == '\n' || text->back() == '\r' || text->back() == ' ')) {
        text->pop_back();
    }
    return TRUE;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

BOOL ReadSecret(const std::string& path, BYTE* secret) {
    std::string text;
    if (!ReadSmallTextFile(path, &text) || text.size() != 2 * cardhost::kSecretBytes) {
        return FALSE;
    }
    for (uint32_t i = 0; i < cardhost::kSecretBytes; ++i) {
        int hi = HexDigit(text[2 * i]);
        int lo = HexDigit(text[2 * i + 1]);
        if (hi < 0 || lo < 0) {
            return FALSE;
        }
        secret[i] = static_cast<BYTE>(hi << 4 | lo);
    }
    return TRUE;
}

BOOL ReadPort(const CardHostSettings& settings, USHORT* port) {
    DWORD value = settings.port;
    if (value == 0) {
        std::string text;
        if (settings.portFile.empty() || !ReadSmallTextFile(settings.portFile, &text) || text.empty() ||
            text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) {
            return FALSE;
        }
        value = std::strtoul(text.c_str(), nullptr, 10);
    }
    if (value == 0 || value > 65535) {
        return FALSE;
    }
    *port = static_cast<USHORT>(value);
    return TRUE;
}

// The host names its arena by its own (Unix) path; this process reaches the
// same file through the drive that maps the Unix root.
std::wstring ArenaPathForThisProcess(const std::string& hostPath) {
    std::wstring wide;
    int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, hostPath.data(), static_cast<int>(hostPath.size()),
                                nullptr, 0);
    if (n <= 0) {
        return wide;
    }
    wide.resize(n);
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, hostPath.data(), static_cast<int>(hostPath.size()), wide.data(),
                        n);
    if (!wide.empty() && wide[0] == L'/') {
        for (auto& c : wide) {
            if (c == L'/')
                c = L'\\';
        }
        wide.insert(0, L"Z:");
    }
    return wide;
}

// This process as the host's system numbers it, 0 when it is not known (a
// Windows machine has no such system). Wine serves the Unix root as Z:, and
// resolves a path's "self" here, in this process, when it looks up a file's
// attributes: of the processes listed, this one is the one whose main thread
// (numbered as its process) is among its own threads.
DWORD HostProcessId() {
    std::vector<DWORD> processes;
    WIN32_FIND_DATAW entry;
    HANDLE hFind = FindFirstFileW(L"Z:\\proc\\*", &entry);
    if (hFind == INVALID_HANDLE_VALUE) {
        return 0;
    }
    do {
        wchar_t* end = nullptr;
        const unsigned long id = wcstoul(entry.cFileName, &end, 10);
        if (*end == L'\0' && id != 0) {
            processes.push_back(id);
        }
    } while (FindNextFileW(hFind, &entry));
    FindClose(hFind);
    // The newest processes are listed last, and this one is among them.
    for (auto it = processes.rbegin(); it != processes.rend(); ++it) {
        wchar_t path[64];
        swprintf(path, 64, L"Z:\\proc\\self\\task\\%lu", static_cast<unsigned long>(*it));
        if (GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES) {
            return *it;
        }
    }
    return 0;
}

}  // namespace

void SeamTrace(const char* format, ...) {
    char line[512];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    OutputDebugStringA(line);
}

DWORD NtStatusToWin32(int32_t status) {
    return RtlNtStatusToDosError(static_cast<NTSTATUS>(status));
}

CCardHostLink::CCardHostLink(SOCKET s) : m_socket(s) {}

CCardHostLink::~CCardHostLink() {
    closesocket(m_socket);
    if (m_hArena != INVALID_HANDLE_VALUE) {
        ::CloseHandle(m_hArena);
    }
    // Views stay mapped: the program may still hold pointers into them, and
    // an access after the host went away must not fault.
}

std::shared_ptr<CCardHostLink> CCardHostLink::Connect(const CardHostSettings& settings) {
    USHORT port = 0;
    BYTE secret[cardhost::kSecretBytes];
    if (!ReadPort(settings, &port) || !ReadSecret(settings.secretFile, secret) || !StartWinsock()) {
        SeamTrace("[CCardHostLink::Connect] no card host configured or running\n");
        return nullptr;
    }

    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(port);
    if (inet_pton(AF_INET, settings.address.empty() ? "127.0.0.1" : settings.address.c_str(), &where.sin_addr) != 1) {
        SeamTrace("[CCardHostLink::Connect] bad address '%s'\n", settings.address.c_str());
        return nullptr;
    }
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) {
        return nullptr;
    }
    if (connect(s, reinterpret_cast<sockaddr*>(&where), sizeof(where)) != 0) {
        SeamTrace("[CCardHostLink::Connect] connect to port %u failed (%d)\n", port, WSAGetLastError());
        closesocket(s);
        return nullptr;
    }
    BOOL noDelay = TRUE;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&noDelay), sizeof(noDelay));

    std::shared_ptr<CCardHostLink> link(new CCardHostLink(s));
    DWORD timeout = kHelloTimeoutMs;
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof(timeout));
    BOOL helloOk = link->Hello(secret);
    SecureZeroMemory(secret, sizeof(secret));
    if (!helloOk) {
        return nullptr;
    }
    timeout = 0;
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof(timeout));

    // The reader thread keeps the module loaded while it runs, so the library
    // can be unloaded under it only after the connection ended.
    HMODULE hModule = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                            reinterpret_cast<LPCWSTR>(&CCardHostLink::ReaderThread), &hModule)) {
        return nullptr;
    }
    auto* holder = new std::shared_ptr<CCardHostLink>(link);
    HANDLE hThread = CreateThread(nullptr, 0, &CCardHostLink::ReaderThread, holder, 0, nullptr);
    if (hThread == nullptr) {
        delete holder;
        FreeLibrary(hModule);
        return nullptr;
    }
    ::CloseHandle(hThread);
    return link;
}

BOOL CCardHostLink::Hello(const BYTE* secret) {
    cardhost::HelloRequest hello{};
    hello.version = cardhost::kProtocolVersion;
    hello.processId = GetCurrentProcessId();
    // The process's number does not change: it is looked up (a scan of the
    // process list) once, not for every connection.
    static const DWORD hostProcessId = HostProcessId();
    hello.hostProcessId = hostProcessId;
    std::memcpy(hello.secret, secret, cardhost::kSecretBytes);
    uint32_t sequence = m_nextSequence++;
    BOOL sent = SendFrame(MessageType::Hello, sequence, {{&hello, sizeof(hello)}});
    SecureZeroMemory(&hello, sizeof(hello));

    FrameHeader header{};
    std::vector<BYTE> payload;
    if (!sent || !ReceiveFrame(&header, &payload) || header.type != static_cast<uint32_t>(MessageType::HelloReply) ||
        header.sequence != sequence || payload.size() < sizeof(cardhost::HelloReply)) {
        SeamTrace("[CCardHostLink::Hello] the card host refused this client\n");
        return FALSE;
    }
    cardhost::HelloReply reply;
    std::memcpy(&reply, payload.data(), sizeof(reply));
    if (reply.status < 0) {
        SeamTrace("[CCardHostLink::Hello] refused with status 0x%08lX\n", static_cast<unsigned long>(reply.status));
        return FALSE;
    }
    m_arenaPath.assign(reinterpret_cast<const char*>(payload.data()) + sizeof(reply), payload.size() - sizeof(reply));
    return TRUE;
}

BOOL CCardHostLink::SendFrame(MessageType type, uint32_t sequence, std::initializer_list<FramePiece> pieces) {
    uint64_t length = 0;
    for (const auto& piece : pieces) {
        length += piece.bytes;
    }
    if (length > cardhost::kMaxPayload) {
        return FALSE;
    }
    FrameHeader header{cardhost::kFrameMagic, static_cast<uint32_t>(type), sequence, static_cast<uint32_t>(length)};

    auto sendAll = [this](const void* data, size_t bytes) {
        const char* p = static_cast<const char*>(data);
        while (bytes > 0) {
            int chunk = bytes > 0x40000000 ? 0x40000000 : static_cast<int>(bytes);
            int sent = send(m_socket, p, chunk, 0);
            if (sent <= 0) {
                return false;
            }
            p += sent;
            bytes -= sent;
        }
        return true;
    };

    std::lock_guard<std::mutex> guard(m_sendLock);
    if (!sendAll(&header, sizeof(header))) {
        return FALSE;
    }
    for (const auto& piece : pieces) {
        if (piece.bytes != 0 && !sendAll(piece.data, piece.bytes)) {
            return FALSE;
        }
    }
    return TRUE;
}

BOOL CCardHostLink::ReceiveFrame(FrameHeader* header, std::vector<BYTE>* payload) {
    auto receiveAll = [this](void* data, size_t bytes) {
        char* p = static_cast<char*>(data);
        while (bytes > 0) {
            int chunk = bytes > 0x40000000 ? 0x40000000 : static_cast<int>(bytes);
            int got = recv(m_socket, p, chunk, 0);
            if (got <= 0) {
                return false;
            }
            p += got;
            bytes -= got;
        }
        return true;
    };

    if (!receiveAll(header, sizeof(*header))) {
        return FALSE;
    }
    if (header->magic != cardhost::kFrameMagic || header->length > cardhost::kMaxPayload) {
        SeamTrace("[CCardHostLink::ReceiveFrame] malformed frame from the card host\n");
        return FALSE;
    }
    payload->resize(header->length);
    return receiveAll(payload->data(), payload->size());
}

BOOL CCardHostLink::Transact(MessageType type, std::initializer_list<FramePiece> pieces, HostReply* reply) {
    PendingReply slot;
    uint32_t sequence = m_nextSequence++;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_bBroken) {
            return FALSE;
        }
        m_pending[sequence] = &slot;
    }
    if (!SendFrame(type, sequence, pieces)) {
        Shutdown();
    }
    std::unique_lock<std::mutex> guard(m_lock);
    m_replyArrived.wait(guard, [&] { return slot.bDone; });
    if (slot.bOk) {
        *reply = std::move(slot.reply);
    }
    return slot.bOk ? TRUE : FALSE;
}

void CCardHostLink::Shutdown() {
    shutdown(m_socket, SD_BOTH);
    FailAll();
}

bool CCardHostLink::IsBroken() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_bBroken;
}

void CCardHostLink::FailAll() {
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_bBroken = true;
        for (auto& [sequence, slot] : m_pending) {
            slot->bDone = true;
            slot->bOk = false;
        }
        m_pending.clear();
        m_replyArrived.notify_all();
    }
    HidLinkLost(this);
}

DWORD WINAPI CCardHostLink::ReaderThread(LPVOID context) {
    auto* holder = static_cast<std::shared_ptr<CCardHostLink>*>(context);
    (*holder)->ReadLoop();
    delete holder;

    HMODULE hModule = nullptr;
    if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           reinterpret_cast<LPCWSTR>(&CCardHostLink::ReaderThread), &hModule)) {
        FreeLibraryAndExitThread(hModule, 0);
    }
    return 0;
}

void CCardHostLink::ReadLoop() {
    FrameHeader header{};
    std::vector<BYTE> payload;
    while (ReceiveFrame(&header, &payload)) {
        switch (static_cast<MessageType>(header.type)) {
        case MessageType::MapRequest:
            OnMapRequest(header.sequence, payload);
            break;
        case MessageType::UnmapRequest:
            OnUnmapRequest(payload);
            break;
        case MessageType::EventSignal:
            if (payload.size() >= sizeof(cardhost::EventSignalBody)) {
                cardhost::EventSignalBody body;
                std::memcpy(&body, payload.data(), sizeof(body));
                SignalRegisteredEvent(body.handle);
            }
            break;
        case MessageType::HidInput:
            if (payload.size() >= sizeof(cardhost::HidInputBody)) {
                cardhost::HidInputBody body;
                std::memcpy(&body, payload.data(), sizeof(body));
                DeliverHidInput(this, body.handle, std::vector<BYTE>(payload.begin() + sizeof(body), payload.end()));
            }
            break;
        default: {
            std::lock_guard<std::mutex> guard(m_lock);
            auto it = m_pending.find(header.sequence);
            if (it == m_pending.end()) {
                SeamTrace("[CCardHostLink::ReadLoop] unexpected frame type %u sequence %u\n", header.type,
                          header.sequence);
                break;
            }
            it->second->reply.type = static_cast<MessageType>(header.type);
            it->second->reply.payload = std::move(payload);
            it->second->bDone = true;
            it->second->bOk = true;
            m_pending.erase(it);
            m_replyArrived.notify_all();
            payload = {};
            break;
        }
        }
    }
    SeamTrace("[CCardHostLink::ReadLoop] connection to the card host ended\n");
    FailAll();
}

void* CCardHostLink::MapArenaBlock(uint64_t offset, uint64_t length) {
    if (length == 0 || offset + length < offset || length > SIZE_MAX / 2) {
        return nullptr;
    }
    if (m_hArena == INVALID_HANDLE_VALUE) {
        std::wstring path = ArenaPathForThisProcess(m_arenaPath);
        if (path.empty()) {
            return nullptr;
        }
        // The host may remove the file's name while the arena lives on.
        m_hArena = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
        if (m_hArena == INVALID_HANDLE_VALUE) {
            SeamTrace("[CCardHostLink::MapArenaBlock] cannot open the arena '%s' (%lu)\n", m_arenaPath.c_str(),
                      GetLastError());
            return nullptr;
        }
    }
    // Size 0: the mapping covers the file as it is now, never growing it.
    HANDLE hMapping = CreateFileMappingW(m_hArena, nullptr, PAGE_READWRITE, 0, 0, nullptr);
    if (hMapping == nullptr) {
        return nullptr;
    }
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    uint64_t start = offset - offset % info.dwAllocationGranularity;
    uint64_t lead = offset - start;
    void* base = MapViewOfFile(hMapping, FILE_MAP_READ | FILE_MAP_WRITE, static_cast<DWORD>(start >> 32),
                               static_cast<DWORD>(start), static_cast<SIZE_T>(lead + length));
    ::CloseHandle(hMapping);
    if (base == nullptr) {
        SeamTrace("[CCardHostLink::MapArenaBlock] offset 0x%llX length 0x%llX does not map (%lu)\n",
                  static_cast<unsigned long long>(offset), static_cast<unsigned long long>(length), GetLastError());
        return nullptr;
    }
    return base;
}

void CCardHostLink::OnMapRequest(uint32_t sequence, const std::vector<BYTE>& payload) {
    cardhost::MapReplyBody answer{};
    if (payload.size() >= sizeof(cardhost::MapRequestBody)) {
        cardhost::MapRequestBody request;
        std::memcpy(&request, payload.data(), sizeof(request));
        answer.mappingId = request.mappingId;
        if (m_views.count(request.mappingId) == 0) {
            void* base = MapArenaBlock(request.arenaOffset, request.length);
            if (base != nullptr) {
                SYSTEM_INFO info;
                GetSystemInfo(&info);
                m_views[request.mappingId] = base;
                answer.address = reinterpret_cast<uint64_t>(base) + request.arenaOffset % info.dwAllocationGranularity;
            }
        }
    }
    SendFrame(MessageType::MapReply, sequence, {{&answer, sizeof(answer)}});
}

void CCardHostLink::OnUnmapRequest(const std::vector<BYTE>& payload) {
    if (payload.size() < sizeof(cardhost::UnmapRequestBody)) {
        return;
    }
    cardhost::UnmapRequestBody request;
    std::memcpy(&request, payload.data(), sizeof(request));
    auto it = m_views.find(request.mappingId);
    if (it != m_views.end()) {
        UnmapViewOfFile(it->second);
        m_views.erase(it);
    }
}

}  // namespace win
