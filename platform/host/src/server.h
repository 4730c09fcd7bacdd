// The card host's door for user-mode clients: a listener on 127.0.0.1, the
// owner-only secret and port files in the run folder, and one connection per
// client process. A connection's reader thread checks every frame, a worker
// thread makes the driver requests in the client's name, and a writer thread
// sends replies, map requests and event signals in order.
//
// The server also answers the layer's hooks: event handles the driver
// references while serving client C are bound to C and their KeSetEvent
// becomes an EventSignal to C; a mapping the driver makes for C becomes a
// MapRequest to C, whose MapReply gives the address in C's process.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cardhost/protocol.h"
#include "ntddk.h"
#include "wdk/iomgr_sim.h"

namespace cardhost {

class CConnection;

class CServer {
public:
    CServer() = default;
    ~CServer();
    CServer(const CServer&) = delete;
    CServer& operator=(const CServer&) = delete;

    // Writes a fresh secret file, listens on 127.0.0.1:`port` (0: any free
    // port), then writes the port file, and starts accepting clients.
    bool Start(const std::string& runDir, unsigned port);
    // Disconnects every client (their files closed, mappings and event
    // bindings undone) and stops listening.
    VOID Stop();

    uint16_t Port() const { return m_Port; }
    std::string SecretPath() const { return m_RunDir + "/secret"; }
    std::string PortPath() const { return m_RunDir + "/port"; }

private:
    friend class CConnection;

    struct EventBinding {
        ULONG client;
        uint64_t handle;
        bool alive;
    };

    bool WriteSecret();
    bool WritePortFile();
    VOID AcceptLoop();
    VOID ReapFinished();
    std::shared_ptr<CConnection> Find(ULONG client);

    // The layer's hooks.
    PKEVENT ResolveEvent(HANDLE handle, ULONG client);
    VOID ReleaseEvent(PKEVENT event);
    VOID EventSignalled(PKEVENT event);
    VOID ClientGone(ULONG client);
    ULONGLONG MapForClient(const wdk::iomgr::UserMapping& mapping);
    VOID UnmapForClient(const wdk::iomgr::UserMapping& mapping);

    std::string m_RunDir;
    std::array<uint8_t, kSecretBytes> m_Secret{};
    int m_Listener = -1;
    int m_WakePipe[2] = {-1, -1};
    uint16_t m_Port = 0;
    std::thread m_AcceptThread;
    std::mutex m_Lock;
    std::map<ULONG, std::shared_ptr<CConnection>> m_Connections;
    ULONG m_NextClient = 100;
    std::map<PKEVENT, EventBinding> m_Events;
    bool m_bStarted = false;
    // Driver requests are made one at a time.
    std::mutex m_DriverLock;
};

}  // namespace cardhost
