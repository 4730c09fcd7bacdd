// A card host inside a test process: it listens on loopback, writes a fresh
// secret and port file like the real host, lists the interfaces a test adds,
// opens their paths, hands device-control requests to the test's handler and
// can map blocks of its arena into the client and signal the client's events.
#pragma once

// Winsock first: it must precede windows.h.
#include <winsock2.h>

#include "win/devio.h"

#include <cardhost/protocol.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class CFakeCardHost {
public:
    struct Ioctl {
        std::string path;
        ULONG code = 0;
        std::vector<BYTE> input;
        std::vector<BYTE> output;  // the caller's buffer as sent; the handler leaves the answer here
    };
    // Answers one request with an NTSTATUS; runs on the connection's thread.
    using IoctlHandler = std::function<int32_t(Ioctl& request)>;

    CFakeCardHost();
    ~CFakeCardHost();
    CFakeCardHost(const CFakeCardHost&) = delete;
    CFakeCardHost& operator=(const CFakeCardHost&) = delete;

    // Settings that reach this host through its port file and secret file.
    win::CardHostSettings Settings() const;
    // A secret file holding a different secret, for refusal tests.
    std::string WriteWrongSecretFile() const;

    void AddInterface(const GUID& category, const std::string& path, const std::string& instanceId);
    // A device node of the machine, listed after those added before it.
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
    void AddDeviceNode(const DeviceNode& node);
    int DeviceListCount();  // EnumDevices requests answered so far
    // A path that opens without being listed (a filter reached by name only).
    void AddOpenablePath(const std::string& path);
    void SetIoctlHandler(IoctlHandler handler);
    // Pin sessions: the handler answers each pin request (its status and
    // the counters in `reply`); a PinOpen it answers with success gets a new
    // handle, which Close ends like any other.
    struct PinRequest {
        cardhost::MessageType type{};
        uint64_t pin = 0;        // the session (0 for PinOpen)
        std::string path;        // PinOpen: the filter's path
        uint32_t pinId = 0;      // PinOpen
        uint32_t state = 0;      // PinState
        std::vector<BYTE> data;  // PinOpen: the KSDATAFORMAT; PinWrite: the bytes
        cardhost::PinStatusReply reply{};
    };
    using PinHandler = std::function<int32_t(PinRequest& request)>;
    void SetPinHandler(PinHandler handler);

    // Chosen device-control requests are held: no answer goes out and the
    // connection serves its next requests. AnswerHeld answers them later
    // through the handler (which must not map then), in the order given.
    using HoldFilter = std::function<bool(const Ioctl& request)>;
    void HoldRequests(HoldFilter filter);
    // Waits up to `timeoutMs` until `count` requests are held.
    bool WaitHeld(size_t count, DWORD timeoutMs);
    // `order` lists indexes of the held requests, oldest 0; those answered
    // are no longer held.
    void AnswerHeld(const std::vector<size_t>& order);

    // From inside a handler: maps the arena block into the client and returns
    // the client's address for it (0 when the client refused).
    uint64_t MapToClient(uint64_t mappingId, uint64_t arenaOffset, uint64_t length);
    // Tells the latest client that the driver set its event.
    void SignalEvent(uint64_t clientHandle);
    void WriteArena(uint64_t offset, const void* data, DWORD bytes);

    std::vector<Ioctl> Requests();  // every device-control request so far, in order
    int HelloCount();
    int RefusedCount();
    int OpenHandleCount();

    struct Connection;

private:
    void AcceptLoop();
    void Serve(std::shared_ptr<Connection> connection);
    bool Answer(Connection& c, cardhost::MessageType type, uint32_t sequence, const std::vector<BYTE>& body);
    void AnswerIoctl(Connection& c, uint32_t sequence, uint32_t outputBytes, Ioctl& ioctl, const IoctlHandler& handler);
    std::vector<BYTE> ListInterfaces(const BYTE* category);
    std::vector<BYTE> ListDeviceNodes();
    void AnswerPin(Connection& c, const std::vector<BYTE>& payload, cardhost::MessageType type, uint32_t sequence);

    SOCKET m_listener = INVALID_SOCKET;
    USHORT m_port = 0;
    BYTE m_secret[cardhost::kSecretBytes]{};
    std::string m_dir;        // Windows path of this host's run folder
    std::string m_arenaUnix;  // the arena as the real host would name it
    HANDLE m_hArena = INVALID_HANDLE_VALUE;

    std::mutex m_lock;
    struct Interface {
        GUID category;
        std::string path;
        std::string instanceId;
    };
    std::vector<Interface> m_interfaces;
    std::vector<std::string> m_openable;
    std::vector<DeviceNode> m_nodes;
    int m_deviceLists = 0;
    IoctlHandler m_handler;
    PinHandler m_pinHandler;
    std::vector<Ioctl> m_requests;
    HoldFilter m_holdFilter;
    struct Held {
        std::shared_ptr<Connection> connection;
        uint32_t sequence = 0;
        uint32_t outputBytes = 0;
        Ioctl ioctl;
    };
    std::vector<Held> m_held;
    std::condition_variable m_heldChanged;
    std::vector<std::shared_ptr<Connection>> m_connections;
    std::shared_ptr<Connection> m_latest;
    int m_hellos = 0;
    int m_refused = 0;
    int m_openHandles = 0;
    uint64_t m_nextHandle = 0x100;

    std::atomic<bool> m_bStopping{false};
    std::thread m_acceptThread;
    std::vector<std::thread> m_serveThreads;
};

// A wave filter's pins as the host runs them, for a test to attach to its
// host: pin 0 captures, pin 1 renders and takes the formats of one rate;
// its one node, a DAC, takes the speaker configuration. It
// keeps what every session was given and, while a session runs, plays 10 ms
// of it at each status request. The public fields steer the next requests.
class CFakeRenderPin {
public:
    // Answers the filter's pin properties and the pin requests of `host`.
    void Attach(CFakeCardHost& host);
    std::vector<BYTE> Written();  // every session's bytes, in order

    std::atomic<DWORD> rate{48000};
    std::atomic<int> opensLeft{1000};       // sessions it still opens
    std::atomic<int32_t> statusFailure{0};  // the status requests' answer, when not 0
    std::atomic<int> opens{0};              // PinOpen requests
    std::atomic<int> runs{0};               // requests to run

private:
    int32_t Properties(CFakeCardHost::Ioctl& r);
    int32_t Request(CFakeCardHost::PinRequest& r);

    std::mutex m_lock;
    uint32_t m_state = 0;
    uint64_t m_played = 0;
    size_t m_base = 0;  // where the current session's bytes start
    WORD m_frameBytes = 4;
    std::vector<BYTE> m_written;
};
