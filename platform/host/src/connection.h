// One client process of the card host (see server.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cardhost/client.h"
#include "cardhost/protocol.h"
#include "ntddk.h"
#include "wdk/iomgr_sim.h"

namespace cardhost {

class CServer;

// UTF-8 to UTF-16; false on a malformed sequence.
bool Utf8ToUtf16(const uint8_t* text, size_t bytes, std::u16string* out);
std::string Utf16ToUtf8(const std::u16string& text);

// What goes back for a device-control request: the status, the count and the
// bytes. A failure carries no bytes and a count of 0, except a size answer
// (STATUS_BUFFER_OVERFLOW, STATUS_BUFFER_TOO_SMALL), whose count is the size
// the caller needs.
std::vector<uint8_t> IoctlReplyPayload(NTSTATUS status, ULONG_PTR information, const uint8_t* output, ULONG returned);

class CConnection {
public:
    // Bounds on what one client may hold at a time.
    static constexpr size_t kMaxHandles = 256;
    // Complete requests read ahead while the connection waits for a MapReply;
    // otherwise the host reads a client's next request only after answering
    // the one before.
    static constexpr size_t kMaxReadAhead = 64;
    // Frames queued for a client by other threads (event signals, unmaps)
    // that it does not take; past this it is disconnected.
    static constexpr size_t kMaxPosted = 4096;

    CConnection(CServer& server, int socket, ULONG client);
    ~CConnection();
    CConnection(const CConnection&) = delete;
    CConnection& operator=(const CConnection&) = delete;

    // Starts the connection's thread: it reads the client's frames, makes the
    // driver requests in the client's name and writes the answers.
    bool Start();
    // Ends the connection from the host's side (host shutdown).
    VOID Shutdown();
    // The thread has ended and the client is disconnected.
    bool Finished() const { return m_bFinished; }
    VOID Join();

    ULONG Client() const { return m_Client; }
    // Queues a frame for the client from any thread without blocking; dropped
    // once the connection is closing. An event already queued is not queued twice.
    VOID Post(MessageType type, uint32_t sequence, std::vector<uint8_t> payload);
    // Sends MapRequest and waits for the client's MapReply, without holding
    // the driver; 0 when it cannot map.
    ULONGLONG Map(const wdk::iomgr::UserMapping& mapping);

private:
    VOID Run();
    bool Authenticate();
    // Takes a handle on the client's process, so its end is seen at once;
    // false when it has already ended.
    bool WatchProcess(uint32_t processId);
    // The watched process has ended (by a poll's events on its handle).
    bool ProcessEnded(short revents);
    VOID Close();

    // Reads what has arrived (waiting up to `timeoutMs`, -1 for ever) and
    // sends queued frames; false once the connection is over.
    bool Pump(int timeoutMs);
    // Moves the complete frames read so far into m_ReadAhead (MapReply is
    // routed at once), up to the read-ahead bound.
    VOID ParseFrames();
    bool Send(MessageType type, uint32_t sequence, const std::vector<uint8_t>& payload);
    bool SendPosted();
    bool WriteAll(const uint8_t* data, size_t bytes);
    // Between two turns of a stream: sends queued frames; false when the
    // client has gone or the host is stopping. On the stepped clock it also
    // serves the clock requests the client sends while its stream runs.
    bool StreamGoesOn();
    // The answer to a machine request: its type and payload.
    VOID AnswerMachine(const Frame& request, MessageType* type, std::vector<uint8_t>* payload);
    // Sends the answer to a clock request served during a stream.
    VOID SendDeferred();

    VOID RouteMapReply(const Frame& frame);
    VOID SendStatus(MessageType type, uint32_t sequence, NTSTATUS status);

    VOID Handle(const Frame& request);
    VOID HandleEnum(const Frame& request);
    VOID HandleEnumDevices(const Frame& request);
    VOID HandleOpen(const Frame& request);
    VOID HandleClose(const Frame& request);
    VOID HandleDeviceControl(const Frame& request);
    VOID HandleStream(const Frame& request);
    VOID HandleMachine(const Frame& request);
    VOID HandleHidWrite(const Frame& request);
    VOID HandlePin(const Frame& request);
    VOID HandleRequest(const Frame& request);

    CServer& m_Server;
    int m_Socket;
    int m_Wake = -1;     // eventfd: frames were posted
    int m_Process = -1;  // pidfd of the client's process, when it told it
    ULONG m_Client;
    std::thread m_Thread;
    std::thread::id m_ThreadId;
    std::atomic<bool> m_bFinished{false};
    std::atomic<bool> m_bStopping{false};

    // Used by the connection's thread only.
    std::vector<uint8_t> m_In;  // [m_InStart, m_InEnd): bytes read and not yet taken as frames
    size_t m_InStart = 0;
    size_t m_InEnd = 0;
    bool m_bSignedIn = false;
    bool m_bInputEnded = false;  // end of stream, socket error or a frame that cannot be delimited
    bool m_bBroken = false;      // the client cannot be written to
    FrameHeader m_Bad{};         // the header that could not be delimited, if any
    std::deque<Frame> m_ReadAhead;
    std::set<uint64_t> m_MapsPending;
    std::map<uint64_t, uint64_t> m_MapReplies;  // mapping id -> address, once answered
    uint32_t m_MapSequence = 0x80000000;
    std::set<wdk::iomgr::FileHandle> m_Handles;  // handles this client opened
    std::set<uint64_t> m_HidHandles;             // USB HID collections it opened
    // The request being handled and the status its answer carried.
    uint32_t m_Handling = 0;
    NTSTATUS m_HandledStatus = STATUS_SUCCESS;
    // The last log line of the client's latest refused request: the reason
    // the driver or the host gave.
    std::string m_LastReason;
    // The answer to a clock request served during a stream: it goes after
    // the stream's own answer when that request ended the stream.
    bool m_bDeferred = false;
    MessageType m_DeferredType{};
    uint32_t m_DeferredSequence = 0;
    std::vector<uint8_t> m_DeferredPayload;

    // Frames other threads queue for the client.
    std::mutex m_Lock;
    bool m_bClosing = false;
    std::deque<std::vector<uint8_t>> m_Posted;
    std::set<uint64_t> m_PostedSignals;
};

}  // namespace cardhost
