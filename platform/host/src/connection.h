// One client process of the card host (see server.h).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "cardhost/client.h"
#include "cardhost/protocol.h"
#include "ntddk.h"
#include "wdk/iomgr_sim.h"

namespace cardhost {

class CServer;

class CConnection {
public:
    CConnection(CServer& server, int socket, ULONG client);
    ~CConnection();
    CConnection(const CConnection&) = delete;
    CConnection& operator=(const CConnection&) = delete;

    VOID Start();
    // Ends the connection from the host's side (host shutdown).
    VOID Shutdown();
    // The reader, worker and writer have ended and the client is disconnected.
    bool Finished() const { return m_bFinished; }
    VOID Join();

    ULONG Client() const { return m_Client; }
    // Queues a frame for the client; dropped once the connection is closing.
    VOID Post(MessageType type, uint32_t sequence, std::vector<uint8_t> payload);
    // Sends MapRequest and waits for the client's MapReply; 0 when it cannot map.
    ULONGLONG Map(const wdk::iomgr::UserMapping& mapping);

private:
    VOID ReadLoop();
    VOID WorkLoop();
    VOID WriteLoop();
    bool Authenticate();
    VOID RouteMapReply(const Frame& frame);
    VOID PostStatus(MessageType type, uint32_t sequence, NTSTATUS status);
    VOID Close();

    VOID Handle(const Frame& request);
    VOID HandleEnum(const Frame& request);
    VOID HandleOpen(const Frame& request);
    VOID HandleClose(const Frame& request);
    VOID HandleDeviceControl(const Frame& request);
    VOID HandleStream(const Frame& request);

    CServer& m_Server;
    int m_Socket;
    ULONG m_Client;
    std::thread m_Reader;
    std::thread m_Worker;
    std::thread m_Writer;
    std::atomic<bool> m_bFinished{false};

    std::mutex m_Lock;
    std::condition_variable m_Changed;
    bool m_bClosing = false;
    std::deque<Frame> m_Requests;
    std::deque<std::vector<uint8_t>> m_Outgoing;
    std::map<uint64_t, uint64_t> m_MapReplies;  // mapping id -> address, once answered
    std::set<uint64_t> m_MapsPending;
    uint32_t m_MapSequence = 0x80000000;
    // Handles this client opened.
    std::set<wdk::iomgr::FileHandle> m_Handles;
    std::atomic<bool> m_bCancelStream{false};
};

}  // namespace cardhost
