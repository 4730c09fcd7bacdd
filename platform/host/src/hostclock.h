// The time the host's own periodic work follows: the pin sessions' pump, the
// Stream client's turns and the played-signal recorder. On the wall clock
// (what a user runs) each keeps a thread of its own that sleeps between
// turns. On the stepped clock the layer's clock is virtual and moves only
// when a client asks (a machine request): the turns registered here then run
// at their machine times, at PASSIVE_LEVEL, on the thread that moves the
// clock, so what a pin plays or records depends on the requests alone.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "ntddk.h"

namespace cardhost {

class CHostClock {
public:
    explicit CHostClock(bool stepped) : m_bStepped(stepped) {}
    CHostClock(const CHostClock&) = delete;
    CHostClock& operator=(const CHostClock&) = delete;

    bool Stepped() const { return m_bStepped; }

    using Turn = std::function<void()>;
    using TurnId = ULONGLONG;
    // Stepped clock: runs `turn` every `period` (100-ns units) of machine
    // time, first at the next multiple of the period. Turns due at the same
    // time run in the order they were added.
    TurnId AddTurn(LONGLONG period, Turn turn);
    // Once it returns the turn is not running and never runs again (a turn
    // may remove itself).
    VOID RemoveTurn(TurnId id);

    // Machine requests of the stepped clock: moves it on by `microseconds`,
    // running everything due on the way in time order (the card's DMA and
    // interrupts, timers, DPCs, work items and the turns above), or runs
    // what is due now without moving it. `now` gets the machine's time (100-ns
    // units). STATUS_INVALID_DEVICE_STATE on the wall clock.
    NTSTATUS Advance(ULONGLONG microseconds, ULONGLONG* now);
    NTSTATUS RunUntilIdle(ULONGLONG* now);
    // The machine's processor spins for `microseconds` at DISPATCH_LEVEL:
    // the card's DMA and interrupts go on while DPCs, work items and the
    // turns wait, as behind a DPC that ran long; then they run, late.
    NTSTATUS Stall(ULONG microseconds, ULONGLONG* now);

    // The host's own thread moves the clock on, a millisecond at a time,
    // until `done` holds: the clients' departures at exit complete by
    // themselves. Returns at once on the wall clock.
    VOID StepUntil(const std::function<bool()>& done);

private:
    struct Registered {
        LONGLONG due;
        LONGLONG period;
        std::shared_ptr<Turn> turn;
    };

    // Runs the turns due by now, earliest first.
    VOID RunDueTurns();
    LONGLONG NextDue();

    const bool m_bStepped;
    std::mutex m_StepLock;  // one thread moves the clock at a time
    std::mutex m_TurnLock;  // the turns; never held while one runs
    std::condition_variable m_TurnDone;
    std::map<TurnId, Registered> m_Turns;
    TurnId m_NextId = 1;
    TurnId m_Running = 0;
    std::thread::id m_RunningOn;
};

}  // namespace cardhost
