// Pin sessions: pins a client opened through the host with a format of its
// own, which the host keeps fed (render) or drained (capture) every 2 ms while
// they run, as the system's audio engine would, counting the times a render
// pin's queue ran dry.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "cardhost/protocol.h"
#include "driverlock.h"
#include "hostclock.h"
#include "ntddk.h"
#include "wdk/iomgr_sim.h"

namespace cardhost {

class CPinSessions {
public:
    // Bytes a session holds at most: queued to play, or recorded and not read.
    static constexpr uint64_t kMaxQueued = 32u << 20;

    explicit CPinSessions(CDriverLock& driverLock) : m_DriverLock(driverLock) {}
    ~CPinSessions() { Stop(); }
    CPinSessions(const CPinSessions&) = delete;
    CPinSessions& operator=(const CPinSessions&) = delete;

    // Feeds the running sessions every 2 ms of `clock`'s time until Stop.
    VOID Start(CHostClock& clock);
    VOID Stop();

    // Opens pin `pinId` of `filter` with the KSDATAFORMAT in `format` for the
    // calling client (the caller has made it current); the pin's handle goes
    // to `pin`.
    NTSTATUS Open(ULONG client, wdk::iomgr::FileHandle filter, ULONG pinId, const std::vector<uint8_t>& format,
                  wdk::iomgr::FileHandle* pin);
    // The requests on an open session; STATUS_INVALID_HANDLE for a pin that
    // is not one of the client's sessions.
    NTSTATUS SetState(ULONG client, uint64_t pin, uint32_t state, PinStatusReply* reply);
    NTSTATUS Write(ULONG client, uint64_t pin, const uint8_t* data, size_t bytes, PinStatusReply* reply);
    NTSTATUS Read(ULONG client, uint64_t pin, uint32_t maxBytes, std::vector<uint8_t>* data, PinStatusReply* reply);
    NTSTATUS Status(ULONG client, uint64_t pin, PinStatusReply* reply);
    bool Owns(ULONG client, uint64_t pin);
    // Forgets a session whose handle is about to close, or all of a client's.
    VOID Remove(ULONG client, uint64_t pin);
    VOID RemoveClient(ULONG client);

private:
    struct Session {
        ULONG client;
        bool capture;
        uint32_t state = 0;         // KSSTATE_STOP
        std::deque<uint8_t> queue;  // to play, or recorded and not yet read
        uint64_t transferred = 0;
        uint64_t position = 0;
        uint32_t underruns = 0;
        bool dry = false;
    };

    VOID Run();
    // Whether a session is in KSSTATE_RUN; m_Lock is held.
    bool AnyRunning() const;
    // One turn of every running session.
    VOID Turn();
    // One turn of a running session; the driver lock is held.
    VOID Service(wdk::iomgr::FileHandle pin, Session* session);
    VOID Fill(const Session& session, PinStatusReply* reply);
    Session* Find(ULONG client, uint64_t pin);

    CDriverLock& m_DriverLock;
    std::mutex m_Lock;  // taken before the driver lock, never after it
    std::map<wdk::iomgr::FileHandle, Session> m_Sessions;
    std::thread m_Thread;
    std::atomic<bool> m_bStopping{false};
    std::condition_variable m_Wake;  // a session runs, or the host stops
    CHostClock* m_Clock = nullptr;
    CHostClock::TurnId m_TurnId = 0;
};

}  // namespace cardhost
