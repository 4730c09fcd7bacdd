#include "server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include "connection.h"
#include "wdk/sim.h"

namespace cardhost {

CServer::~CServer() {
    Stop();
    // The driver is gone by now; events it never released go with the server.
    wdk::SetEventHandleBinding({});
    wdk::iomgr::SetUserMapper({});
    for (auto& [event, binding] : m_Events)
        delete event;
}

bool CServer::WriteSecret() {
    std::random_device random;
    for (uint8_t& byte : m_Secret)
        byte = uint8_t(random());
    std::string text;
    char digits[3];
    for (uint8_t byte : m_Secret) {
        std::snprintf(digits, sizeof(digits), "%02x", byte);
        text += digits;
    }
    text += '\n';
    // Created afresh, so no reader of the old file keeps a handle on the new secret.
    const std::string path = SecretPath();
    ::unlink(path.c_str());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0)
        return false;
    const bool written = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
    return ::close(fd) == 0 && written;
}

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

bool CServer::Start(const std::string& runDir, unsigned port) {
    m_RunDir = runDir;
    std::error_code error;
    std::filesystem::create_directories(runDir, error);
    if (error || !WriteSecret()) {
        DbgPrint("[CServer::Start] cannot write the secret file in %s\n", runDir.c_str());
        return false;
    }
    m_Listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(m_Listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (m_Listener < 0 || ::bind(m_Listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(m_Listener, 16) != 0 ||
        ::getsockname(m_Listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        DbgPrint("[CServer::Start] cannot listen on 127.0.0.1:%u\n", port);
        return false;
    }
    m_Port = ntohs(address.sin_port);
    if (!WritePortFile() || ::pipe2(m_WakePipe, O_CLOEXEC) != 0) {
        DbgPrint("[CServer::Start] cannot write the port file in %s\n", runDir.c_str());
        return false;
    }

    wdk::SetEventHandleBinding({[this](HANDLE handle, ULONG client) { return ResolveEvent(handle, client); },
                                [this](PKEVENT event) { ReleaseEvent(event); },
                                [this](PKEVENT event) { EventSignalled(event); }});
    wdk::iomgr::SetUserMapper({[this](const wdk::iomgr::UserMapping& mapping) { return MapForClient(mapping); },
                               [this](const wdk::iomgr::UserMapping& mapping) { UnmapForClient(mapping); }});
    m_bStarted = true;
    m_AcceptThread = std::thread([this] { AcceptLoop(); });
    return true;
}

VOID CServer::AcceptLoop() {
    for (;;) {
        pollfd waits[2] = {{m_Listener, POLLIN, 0}, {m_WakePipe[0], POLLIN, 0}};
        if (::poll(waits, 2, 1000) < 0 && errno != EINTR)
            break;
        if (waits[1].revents != 0)
            break;
        ReapFinished();
        if ((waits[0].revents & POLLIN) == 0)
            continue;
        const int socket = ::accept4(m_Listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (socket < 0)
            continue;
        std::shared_ptr<CConnection> connection;
        {
            std::lock_guard lock(m_Lock);
            const ULONG client = m_NextClient++;
            connection = std::make_shared<CConnection>(*this, socket, client);
            m_Connections[client] = connection;
        }
        connection->Start();
    }
}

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

VOID CServer::Stop() {
    if (!m_bStarted)
        return;
    m_bStarted = false;
    const char wake = 1;
    if (::write(m_WakePipe[1], &wake, 1) != 1)
        DbgPrint("[CServer::Stop] cannot wake the listener\n");
    m_AcceptThread.join();
    std::map<ULONG, std::shared_ptr<CConnection>> connections;
    {
        std::lock_guard lock(m_Lock);
        connections.swap(m_Connections);
    }
    for (auto& [client, connection] : connections)
        connection->Shutdown();
    for (auto& [client, connection] : connections)
        connection->Join();
    ::close(m_Listener);
    ::close(m_WakePipe[0]);
    ::close(m_WakePipe[1]);
    m_Listener = m_WakePipe[0] = m_WakePipe[1] = -1;
    ::unlink(PortPath().c_str());
}

std::shared_ptr<CConnection> CServer::Find(ULONG client) {
    std::lock_guard lock(m_Lock);
    auto it = m_Connections.find(client);
    return it == m_Connections.end() ? nullptr : it->second;
}

PKEVENT CServer::ResolveEvent(HANDLE handle, ULONG client) {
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

VOID CServer::ReleaseEvent(PKEVENT event) {
    std::lock_guard lock(m_Lock);
    if (m_Events.erase(event) != 0)
        delete event;
}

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

VOID CServer::ClientGone(ULONG client) {
    {
        std::lock_guard lock(m_Lock);
        // Its bindings die: a later KeSetEvent tells nobody.
        for (auto& [event, binding] : m_Events)
            if (binding.client == client)
                binding.alive = false;
    }
    std::lock_guard driver(m_DriverLock);
    wdk::iomgr::DisconnectClient(client);
}

ULONGLONG CServer::MapForClient(const wdk::iomgr::UserMapping& mapping) {
    std::shared_ptr<CConnection> connection = Find(mapping.client);
    return connection ? connection->Map(mapping) : 0;
}

VOID CServer::UnmapForClient(const wdk::iomgr::UserMapping& mapping) {
    std::shared_ptr<CConnection> connection = Find(mapping.client);
    if (!connection)
        return;
    const UnmapRequestBody body{mapping.mappingId};
    const auto* bytes = reinterpret_cast<const uint8_t*>(&body);
    connection->Post(MessageType::UnmapRequest, 0, std::vector<uint8_t>(bytes, bytes + sizeof(body)));
}

}  // namespace cardhost
