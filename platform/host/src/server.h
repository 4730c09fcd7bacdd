// The card host's door for user-mode clients: a listener on 127.0.0.1, the
// owner-only secret and port files in the run folder, and one connection per
// client process, up to a limit. Each connection has one thread: it reads the
// client's frames, makes the driver requests in the client's name and sends
// the answers, with the map requests and event signals queued for it.
//
// The server also answers the layer's hooks: event handles the driver
// references while serving client C are bound to C and their KeSetEvent
// becomes an EventSignal to C; a mapping the driver makes for C becomes a
// MapRequest to C, whose MapReply gives the address in C's process.
#pragma once

#include <functional>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cardhost/protocol.h"
#include "driverlock.h"
#include "hostclock.h"
#include "pinsession.h"
#include "ntddk.h"
#include "wdk/iomgr_sim.h"

// A client past its bound on open handles; a client past the host's limit.
#ifndef STATUS_QUOTA_EXCEEDED
#define STATUS_QUOTA_EXCEEDED ((NTSTATUS)0xC0000044L)
#endif
#ifndef STATUS_CONNECTION_COUNT_LIMIT
#define STATUS_CONNECTION_COUNT_LIMIT ((NTSTATUS)0xC0000246L)
#endif

namespace cardhost {

// The run folder belongs to one host at a time: a lock file in it, held while
// the host runs, names the process that holds it.
class CRunFolderLock {
public:
    CRunFolderLock() = default;
    ~CRunFolderLock();
    CRunFolderLock(const CRunFolderLock&) = delete;
    CRunFolderLock& operator=(const CRunFolderLock&) = delete;

    // Creates the folder if needed and takes its lock; false with the reason
    // (naming the host that holds it) when it cannot.
    bool Acquire(const std::string& runDir, std::string* error);

private:
    int m_File = -1;
};

class CConnection;
class CUsbDevices;

// One node of the machine's device tree as clients see it.
struct DeviceNode {
    std::string instanceId;
    std::string parent;  // empty: a child of the root
    std::vector<std::string> hardwareIds;
    std::vector<std::string> compatibleIds;
    std::string service;
    std::string driverKey;
    std::string description;
    std::string friendlyName;
};

class CServer {
public:
    // The pin sessions and streams follow `clock`.
    explicit CServer(CHostClock& clock) : m_Clock(clock) {}
    ~CServer();
    CServer(const CServer&) = delete;
    CServer& operator=(const CServer&) = delete;

    static constexpr unsigned kDefaultMaxClients = 64;

    // Writes a fresh secret file, listens on 127.0.0.1:`port` (0: any free
    // port), then writes the port file, and starts accepting clients. Past
    // `maxClients` connections a new one gets a HelloReply with
    // STATUS_CONNECTION_COUNT_LIMIT and is closed.
    bool Start(const std::string& runDir, unsigned port, unsigned maxClients = kDefaultMaxClients);
    // Disconnects every client (their files closed, mappings and event
    // bindings undone) and stops listening.
    VOID Stop();

    // Machine requests are answered only when a handler is set (the host was
    // started with test hooks). The handler runs holding the driver lock;
    // `input` holds the bytes that followed the request's record.
    using MachineHandler = std::function<NTSTATUS(const MachineRequest& request, const std::vector<uint8_t>& input,
                                                  std::vector<uint8_t>* data)>;
    VOID SetMachineHandler(MachineHandler handler) { m_MachineHandler = std::move(handler); }

    // While set, the driver's unmapping of a program's view does not reach
    // the program: a card pulled from the bus leaves the memory it shared
    // readable to a program that still looks at it, as its handles fail.
    VOID KeepClientViews(bool keep) { m_bKeepClientViews = keep; }

    // The machine's device nodes, listed at each EnumDevices (under the
    // driver lock); none without a lister.
    using DeviceLister = std::function<std::vector<DeviceNode>()>;
    VOID SetDeviceLister(DeviceLister lister) { m_DeviceLister = std::move(lister); }

    // The machine's USB devices: their HID collections are listed, opened and
    // written through the connections, and their input reports posted to the
    // clients that hold them open. Set before Start.
    VOID SetUsbDevices(CUsbDevices* usb);

    uint16_t Port() const { return m_Port; }
    std::string SecretPath() const { return m_RunDir + "/secret"; }
    std::string PortPath() const { return m_RunDir + "/port"; }

private:
    friend class CConnection;

    MachineHandler m_MachineHandler;
    DeviceLister m_DeviceLister;
    CUsbDevices* m_Usb = nullptr;

    struct EventBinding {
        ULONG client;
        uint64_t handle;
        bool alive;
    };

    // A connection turned away for the client limit, waiting for its Hello.
    struct Refused {
        int socket;
        std::chrono::steady_clock::time_point deadline;
    };

    bool WriteSecret();
    bool WritePortFile();
    VOID AcceptLoop();
    VOID Accept();
    // Answers a refused connection's Hello once it has all arrived; true when done with it.
    bool AnswerRefused(const Refused& refused, bool expired);
    VOID ReapFinished();
    // A connection's thread has ended: the accept loop reaps it now.
    VOID ConnectionFinished();
    std::shared_ptr<CConnection> Find(ULONG client);

    // The layer's hooks.
    PKEVENT ResolveEvent(HANDLE handle, ULONG client);
    VOID ReleaseEvent(PKEVENT event);
    VOID EventSignalled(PKEVENT event);
    VOID ClientGone(ULONG client);
    ULONGLONG MapForClient(const wdk::iomgr::UserMapping& mapping);
    VOID UnmapForClient(const wdk::iomgr::UserMapping& mapping);

    CHostClock& m_Clock;
    std::string m_RunDir;
    std::array<uint8_t, kSecretBytes> m_Secret{};
    int m_Listener = -1;
    int m_WakePipe[2] = {-1, -1};
    uint16_t m_Port = 0;
    unsigned m_MaxClients = kDefaultMaxClients;
    std::atomic<bool> m_bStopping{false};
    std::vector<Refused> m_Refused;  // the accept thread's own
    std::thread m_AcceptThread;
    std::mutex m_Lock;
    std::map<ULONG, std::shared_ptr<CConnection>> m_Connections;
    ULONG m_NextClient = 100;
    std::map<PKEVENT, EventBinding> m_Events;
    bool m_bStarted = false;
    std::atomic<bool> m_bKeepClientViews{false};
    // Driver requests are made one at a time.
    CDriverLock m_DriverLock;
    // The clients' pin sessions, fed while they run.
    CPinSessions m_Pins{m_DriverLock};
};

}  // namespace cardhost
