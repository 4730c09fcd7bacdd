// The card host's listener, run-folder files and connection limits.
#include "server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "connection.h"
#include "usbdevices.h"
#include "wdk/sim.h"

namespace cardhost {

namespace {

// Connections turned away and not yet answered; more are closed at once.
constexpr size_t kMaxRefused = 16;
// AcceptLoop polls at 100 ms while somebody is waiting, so a silent client is dropped on the first
// pass after the five seconds are up, not at the exact moment.
constexpr auto kRefusedHelloTimeout = std::chrono::seconds(5);

}  // namespace

// Closing the descriptor gives up the flock. The lock file itself stays in the folder, which does
// no harm: the lock on it counts, not its existence.
CRunFolderLock::~CRunFolderLock() {
    if (m_File >= 0)
        ::close(m_File);
}

// The flock decides who owns the folder; the process number in the file serves only the message to
// the loser. The kernel drops the lock when its holder dies, so a file left by a crashed host does
// not block the next one.
bool CRunFolderLock::Acquire(const std::string& runDir, std::string* error) {
    std::error_code failed;
    std::filesystem::create_directories(runDir, failed);
    const std::string path = runDir + "/lock";
    // No O_TRUNC here: the lock is not ours yet, and truncating would wipe the number of the host
    // that holds it. O_CLOEXEC keeps a program started from this process from inheriting the
    // descriptor and, with it, the lock.
    m_File = failed ? -1 : ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (m_File < 0) {
        *error = "cannot create " + path;
        return false;
    }
    // LOCK_NB makes a second host fail at once instead of waiting for the first to exit.
    if (::flock(m_File, LOCK_EX | LOCK_NB) != 0) {
        // The buffer is zeroed and one byte is held back from the read, so strtoul finds a
        // terminator. An empty file, as when the holder has locked it but not yet written, is
        // reported as process 0.
        char text[32] = {};
        const ssize_t n = ::pread(m_File, text, sizeof(text) - 1, 0);
        const unsigned long holder = n > 0 ? std::strtoul(text, nullptr, 10) : 0;
        *error = "another card host (process " + std::to_string(holder) + ") is running with the run folder " + runDir +
                 "; stop it first";
        ::close(m_File);
        // Without this the destructor would close the same descriptor number again, which by then
        // may belong to another file.
        m_File = -1;
        return false;
    }
    const std::string pid = std::to_string(::getpid()) + "\n";
    // The old text goes first because a shorter number would leave its tail behind: "99\n" over
    // "12345\n" would read "99\n45\n".
    if (::ftruncate(m_File, 0) != 0 || ::pwrite(m_File, pid.data(), pid.size(), 0) != ssize_t(pid.size())) {
        *error = "cannot write " + path;
        return false;
    }
    return true;
}

// Stop joins the accept and connection threads first. The hooks capture this server, so they are
// taken out before the events they work on are deleted.
CServer::~CServer() {
    Stop();
    // The driver is gone by now; events it never released go with the server.
    wdk::SetEventHandleBinding({});
    wdk::iomgr::SetUserMapper({});
    for (auto& [event, binding] : m_Events)
        delete event;
}

// Fills m_Secret and writes it as lower-case hex, two digits a byte, with a newline; false when
// the file cannot be created or written whole.
bool CServer::WriteSecret() {
    std::random_device random;
    for (uint8_t& byte : m_Secret)
        byte = uint8_t(random());
    std::string text;
    // Two digits and the terminator; %02x keeps a leading zero, so byte 10 becomes "0a" and the
    // text has a fixed length.
    char digits[3];
    for (uint8_t byte : m_Secret) {
        std::snprintf(digits, sizeof(digits), "%02x", byte);
        text += digits;
    }
    text += '\n';
    // Created afresh, so no reader of the old file keeps a handle on the new secret.
    const std::string path = SecretPath();
    ::unlink(path.c_str());
    // O_EXCL fails if something has appeared at the path since the unlink, and the mode is given
    // at creation, so there is no moment when other users could open the file.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0)
        return false;
    const bool written = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
    // close stands first so that the descriptor is released even after a short write; an error
    // from either makes the result false.
    return ::close(fd) == 0 && written;
}

// Written under a temporary name and renamed over the real one, so a reader sees the old file or
// the complete new one, not half a number. The inner block closes the stream before the rename.
bool CServer::WritePortFile() {
    const std::string path = PortPath();
    const std::string temporary = path + ".tmp";
    {
        std::ofstream file(temporary, std::ios::trunc);
        file << m_Port << '\n';
        if (!file.flush())
            return false;
    }
    return ::rename(temporary.c_str(), path.c_str()) == 0;
}

// The order matters: the secret is on disk and the socket listens before the port file appears, so
// a client that waits for that file can connect and find the matching secret. The hooks and the
// pin sessions are in place before the accept thread can take the first client.
bool CServer::Start(const std::string& runDir, unsigned port, unsigned maxClients) {
    m_RunDir = runDir;
    m_MaxClients = maxClients;
    std::error_code error;
    std::filesystem::create_directories(runDir, error);
    if (error || !WriteSecret()) {
        DbgPrint("[CServer::Start] cannot write the secret file in %s\n", runDir.c_str());
        return false;
    }
    // A failed socket is caught with the bind below; setsockopt on -1 merely fails.
    m_Listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(m_Listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    // getsockname overwrites the address with the one really bound, which is how port 0 turns into
    // the number the system chose.
    if (m_Listener < 0 || ::bind(m_Listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(m_Listener, 128) != 0 ||
        ::getsockname(m_Listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        DbgPrint("[CServer::Start] cannot listen on 127.0.0.1:%u\n", port);
        return false;
    }
    m_Port = ntohs(address.sin_port);
    // Both ends of the pipe are non-blocking, so a thread that wakes the accept loop does not hang
    // on a full pipe.
    if (!WritePortFile() || ::pipe2(m_WakePipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        DbgPrint("[CServer::Start] cannot write the port file in %s\n", runDir.c_str());
        return false;
    }

    wdk::SetEventHandleBinding({[this](HANDLE handle, ULONG client) { return ResolveEvent(handle, client); },
                                [this](PKEVENT event) { ReleaseEvent(event); },
                                [this](PKEVENT event) { EventSignalled(event); }});
    wdk::iomgr::SetUserMapper({[this](const wdk::iomgr::UserMapping& mapping) { return MapForClient(mapping); },
                               [this](const wdk::iomgr::UserMapping& mapping) { UnmapForClient(mapping); }});
    m_bStarted = true;
    m_Pins.Start(m_Clock);
    m_AcceptThread = std::thread([this] { AcceptLoop(); });
    return true;
}

// Runs on the accept thread, the one place where connections are accepted, refused ones answered
// and finished ones joined while the server runs. It ends when Stop sets m_bStopping and writes to
// the pipe, or when poll or the pipe fails.
VOID CServer::AcceptLoop() {
    std::vector<pollfd> waits;
    for (;;) {
        // Slots 0 and 1 are the listener and the pipe, which the code below counts on; the refused
        // sockets follow. The list is rebuilt each pass because m_Refused changes.
        waits.assign({{m_Listener, POLLIN, 0}, {m_WakePipe[0], POLLIN, 0}});
        for (const Refused& refused : m_Refused)
            waits.push_back({refused.socket, POLLIN, 0});
        // With nobody refused the thread sleeps until something happens. Otherwise it wakes every
        // 100 ms, since a client that sends nothing raises no event and its deadline must still be
        // noticed.
        if (::poll(waits.data(), nfds_t(waits.size()), m_Refused.empty() ? -1 : 100) < 0 && errno != EINTR)
            break;
        // One read may swallow several wake-ups, which is fine: a single pass reaps every finished
        // connection. Bytes beyond 64 make the next poll return at once.
        if (waits[1].revents != 0) {
            char drained[64];
            if (::read(m_WakePipe[0], drained, sizeof(drained)) < 0 && errno != EINTR)
                break;
        }
        if (m_bStopping)
            break;
        // Reaping comes before accepting, so a place freed by a departed client is open to one
        // arriving in the same pass.
        ReapFinished();
        const auto now = std::chrono::steady_clock::now();
        // Walks backwards so that an erase moves only entries already visited: removing index 1 of
        // 3 shifts the old index 2, which has been handled.
        for (size_t i = m_Refused.size(); i-- > 0;) {
            if (AnswerRefused(m_Refused[i], now >= m_Refused[i].deadline)) {
                ::close(m_Refused[i].socket);
                m_Refused.erase(m_Refused.begin() + ptrdiff_t(i));
            }
        }
        if ((waits[0].revents & POLLIN) != 0)
            Accept();
    }
    for (const Refused& refused : m_Refused)
        ::close(refused.socket);
    m_Refused.clear();
}

VOID CServer::Accept() {
    // Non-blocking because AnswerRefused reads from this socket on the accept thread, where one
    // quiet client must not hold up the others.
    const int socket = ::accept4(m_Listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (socket < 0)
        return;
    std::shared_ptr<CConnection> connection;
    {
        std::lock_guard lock(m_Lock);
        // Finished connections count towards the limit until ReapFinished removes them.
        if (m_Connections.size() < m_MaxClients) {
            const ULONG client = m_NextClient++;
            // Entered in the map before its thread starts, because the hooks look a client up by
            // number and ignore one that is not there.
            connection = std::make_shared<CConnection>(*this, socket, client);
            m_Connections[client] = connection;
        }
    }
    if (!connection) {
        DbgPrint("[CServer::Accept] %u clients connected; refusing another\n", m_MaxClients);
        // From here m_Refused owns the socket, and AcceptLoop closes it.
        if (m_Refused.size() < kMaxRefused)
            m_Refused.push_back({socket, std::chrono::steady_clock::now() + kRefusedHelloTimeout});
        else
            ::close(socket);
        return;
    }
    if (!connection->Start()) {
        DbgPrint("[CServer::Accept] cannot serve client %u\n", connection->Client());
        std::lock_guard lock(m_Lock);
        m_Connections.erase(connection->Client());
    }
}

// Called on each pass until it returns true, whereupon the caller closes the socket. False means
// the Hello is incomplete and the deadline has not passed.
bool CServer::AnswerRefused(const Refused& refused, bool expired) {
    // The whole Hello is read first, so closing does not throw the answer away.
    uint8_t frame[sizeof(FrameHeader) + sizeof(HelloRequest)];
    // MSG_PEEK leaves the bytes in the socket, so a Hello arriving in pieces is measured from its
    // start each time and no partial state has to be kept.
    const ssize_t n = ::recv(refused.socket, frame, sizeof(frame), MSG_PEEK);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK))
        return true;
    FrameHeader header{};
    // Also taken when nothing has arrived yet: n is then -1, which the signed comparison puts
    // below the header size.
    if (n < ssize_t(sizeof(header)))
        return expired;
    std::memcpy(&header, frame, sizeof(header));
    // The length comes from the client; this bound keeps the second recv within the frame buffer.
    if (header.magic != kFrameMagic || header.length > sizeof(HelloRequest))
        return true;
    if (n < ssize_t(sizeof(header) + header.length))
        return expired;
    // Takes the peeked frame out of the socket, as closing with unread bytes makes TCP reset the
    // connection.
    if (::recv(refused.socket, frame, sizeof(header) + header.length, 0) < 0)
        return true;
    // The reply carries the request's sequence number, so the client can match it to its Hello.
    struct {
        FrameHeader header;
        HelloReply reply;
    } answer = {{kFrameMagic, uint32_t(MessageType::HelloReply), header.sequence, sizeof(HelloReply)},
                {STATUS_CONNECTION_COUNT_LIMIT, 0}};
    // MSG_NOSIGNAL turns a vanished peer into an error return; a SIGPIPE would by default end the
    // host.
    if (::send(refused.socket, &answer, sizeof(answer), MSG_NOSIGNAL) != ssize_t(sizeof(answer)))
        DbgPrint("[CServer::AnswerRefused] the refused client did not take its answer\n");
    ::shutdown(refused.socket, SHUT_WR);
    return true;
}

// A thread cannot join itself, so the ending connection leaves that to the accept loop. Its
// Finished() must be true before this call, or the loop may find nothing to reap and go back to
// sleep.
VOID CServer::ConnectionFinished() {
    const char wake = 1;
    if (::write(m_WakePipe[1], &wake, 1) != 1)
        DbgPrint("[CServer::ConnectionFinished] cannot wake the accept loop\n");
}

// Finished connections leave the map under m_Lock but are joined after it is released, so a join
// does not hold up Find and the hooks.
VOID CServer::ReapFinished() {
    std::vector<std::shared_ptr<CConnection>> finished;
    {
        std::lock_guard lock(m_Lock);
        for (auto it = m_Connections.begin(); it != m_Connections.end();) {
            if (it->second->Finished()) {
                finished.push_back(it->second);
                it = m_Connections.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const auto& connection : finished)
        connection->Join();
}

// Needs a non-null `usb` that outlives this server, since Stop, which the destructor also runs,
// uses the pointer again.
VOID CServer::SetUsbDevices(CUsbDevices* usb) {
    m_Usb = usb;
    m_Usb->SetPoster([this](ULONG client, uint64_t handle, const std::vector<uint8_t>& report) {
        // The shared pointer keeps the connection alive through the Post even if it is reaped
        // meanwhile. A report for a client that has left is dropped.
        if (std::shared_ptr<CConnection> connection = Find(client)) {
            std::vector<uint8_t> payload(sizeof(HidInputBody) + report.size());
            const HidInputBody body{handle};
            std::memcpy(payload.data(), &body, sizeof(body));
            if (!report.empty())
                std::memcpy(payload.data() + sizeof(body), report.data(), report.size());
            connection->Post(MessageType::HidInput, 0, std::move(payload));
        }
    });
}

// May be called twice, as when the destructor follows an explicit Stop: the second call only
// clears the poster again and returns.
VOID CServer::Stop() {
    // Nothing is posted to a server that is going.
    if (m_Usb != nullptr)
        m_Usb->SetPoster(nullptr);
    if (!m_bStarted)
        return;
    m_bStarted = false;
    // Set before the wake byte is written, so the accept loop sees it on the pass that byte
    // causes.
    m_bStopping = true;
    const char wake = 1;
    if (::write(m_WakePipe[1], &wake, 1) != 1)
        DbgPrint("[CServer::Stop] cannot wake the listener\n");
    // Once this thread is joined no client can be added or reaped, so the swap below takes them
    // all. From the swap on Find returns null, and the hooks drop what they would have sent.
    m_AcceptThread.join();
    std::map<ULONG, std::shared_ptr<CConnection>> connections;
    {
        std::lock_guard lock(m_Lock);
        connections.swap(m_Connections);
    }
    // All are told to shut down before any is waited for, so they wind up side by side.
    for (auto& [client, connection] : connections)
        connection->Shutdown();
    // On the stepped clock what a departing client's clean-up waits for
    // happens only as the clock moves: this thread moves it.
    m_Clock.StepUntil([&connections] {
        return std::all_of(connections.begin(), connections.end(),
                           [](const auto& entry) { return entry.second->Finished(); });
    });
    for (auto& [client, connection] : connections)
        connection->Join();
    m_Pins.Stop();
    ::close(m_Listener);
    ::close(m_WakePipe[0]);
    ::close(m_WakePipe[1]);
    m_Listener = m_WakePipe[0] = m_WakePipe[1] = -1;
    ::unlink(PortPath().c_str());
}

// Returns a counted reference, so the caller may use the connection after m_Lock is released.
std::shared_ptr<CConnection> CServer::Find(ULONG client) {
    std::lock_guard lock(m_Lock);
    auto it = m_Connections.find(client);
    return it == m_Connections.end() ? nullptr : it->second;
}

// Gives the driver one KEVENT for each live pair of client and handle: a second reference to the
// same handle yields the same event. Null for a null handle or an unknown client.
PKEVENT CServer::ResolveEvent(HANDLE handle, ULONG client) {
    // Find takes m_Lock itself and the mutex is not recursive, so this check has to come before
    // the lock below.
    if (handle == nullptr || Find(client) == nullptr)
        return nullptr;
    const uint64_t value = uint64_t(reinterpret_cast<uintptr_t>(handle));
    std::lock_guard lock(m_Lock);
    for (auto& [event, binding] : m_Events)
        if (binding.alive && binding.client == client && binding.handle == value)
            return event;
    auto* event = new KEVENT;
    KeInitializeEvent(event, NotificationEvent, FALSE);
    m_Events[event] = {client, value, true};
    return event;
}

// Deletes only events still in m_Events, so a pointer that ResolveEvent did not make, or one
// already released, is ignored.
VOID CServer::ReleaseEvent(PKEVENT event) {
    std::lock_guard lock(m_Lock);
    if (m_Events.erase(event) != 0)
        delete event;
}

// Copies the handle and the connection under m_Lock and posts after releasing it. The client is
// looked up in the map directly, as Find would lock again.
VOID CServer::EventSignalled(PKEVENT event) {
    std::shared_ptr<CConnection> connection;
    uint64_t handle = 0;
    {
        std::lock_guard lock(m_Lock);
        auto it = m_Events.find(event);
        if (it == m_Events.end() || !it->second.alive)
            return;
        handle = it->second.handle;
        auto found = m_Connections.find(it->second.client);
        if (found == m_Connections.end())
            return;
        connection = found->second;
    }
    const EventSignalBody body{handle};
    const auto* bytes = reinterpret_cast<const uint8_t*>(&body);
    connection->Post(MessageType::EventSignal, 0, std::vector<uint8_t>(bytes, bytes + sizeof(body)));
}

// The bindings are marked dead but kept, because the driver may still hold the KEVENT pointers;
// ReleaseEvent or the destructor frees them. Dead entries no longer match in ResolveEvent. m_Lock
// is released before the driver is called, since the hooks its clean-up may run take that lock.
VOID CServer::ClientGone(ULONG client) {
    {
        std::lock_guard lock(m_Lock);
        // Its bindings die: a later KeSetEvent tells nobody.
        for (auto& [event, binding] : m_Events)
            if (binding.client == client)
                binding.alive = false;
    }
    // A thread mapping for another client may hold a driver mutex this
    // clean-up waits on; let it finish first.
    m_DriverLock.LockWhenNoneWaiting();
    // The lock is already held; adopt_lock makes the guard only release it.
    std::lock_guard driver(m_DriverLock, std::adopt_lock);
    wdk::iomgr::DisconnectClient(client);
}

// The answer is the address in the client's process, or 0 when that client is gone.
ULONGLONG CServer::MapForClient(const wdk::iomgr::UserMapping& mapping) {
    std::shared_ptr<CConnection> connection = Find(mapping.client);
    return connection ? connection->Map(mapping) : 0;
}

// Unlike MapForClient this needs no result from the client: the request is posted and the call
// returns.
VOID CServer::UnmapForClient(const wdk::iomgr::UserMapping& mapping) {
    std::shared_ptr<CConnection> connection = Find(mapping.client);
    if (!connection || m_bKeepClientViews)
        return;
    const UnmapRequestBody body{mapping.mappingId};
    const auto* bytes = reinterpret_cast<const uint8_t*>(&body);
    connection->Post(MessageType::UnmapRequest, 0, std::vector<uint8_t>(bytes, bytes + sizeof(body)));
}

}  // namespace cardhost
