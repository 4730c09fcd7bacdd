// The host's periodic work on the wall or the stepped clock.
#include "hostclock.h"

#include <algorithm>
#include <limits>

#include "wdk/sim.h"

namespace cardhost {

namespace {

constexpr LONGLONG kNever = std::numeric_limits<LONGLONG>::max();
// What the host's own thread moves the clock on by while it waits at exit.
constexpr ULONGLONG kExitStepMicroseconds = 1000;

}  // namespace

CHostClock::TurnId CHostClock::AddTurn(LONGLONG period, Turn turn) {
    std::lock_guard lock(m_TurnLock);
    const LONGLONG now = wdk::clock::Now();
    const TurnId id = m_NextId++;
    m_Turns.emplace(id, Registered{(now / period + 1) * period, period, std::make_shared<Turn>(std::move(turn))});
    return id;
}

VOID CHostClock::RemoveTurn(TurnId id) {
    std::unique_lock lock(m_TurnLock);
    m_Turns.erase(id);
    if (m_RunningOn != std::this_thread::get_id()) {
        m_TurnDone.wait(lock, [&] { return m_Running != id; });
    }
}

LONGLONG CHostClock::NextDue() {
    std::lock_guard lock(m_TurnLock);
    LONGLONG due = kNever;
    for (const auto& [id, registered] : m_Turns) {
        due = std::min(due, registered.due);
    }
    return due;
}

VOID CHostClock::RunDueTurns() {
    std::unique_lock lock(m_TurnLock);
    for (;;) {
        const LONGLONG now = wdk::clock::Now();
        auto next = m_Turns.end();
        for (auto it = m_Turns.begin(); it != m_Turns.end(); ++it) {
            if (it->second.due <= now && (next == m_Turns.end() || it->second.due < next->second.due)) {
                next = it;
            }
        }
        if (next == m_Turns.end()) {
            return;
        }
        next->second.due += next->second.period;
        const std::shared_ptr<Turn> turn = next->second.turn;
        m_Running = next->first;
        m_RunningOn = std::this_thread::get_id();
        lock.unlock();
        (*turn)();
        lock.lock();
        m_Running = 0;
        m_RunningOn = std::thread::id();
        m_TurnDone.notify_all();
    }
}

NTSTATUS CHostClock::Advance(ULONGLONG microseconds, ULONGLONG* now) {
    if (!m_bStepped) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    std::lock_guard step(m_StepLock);
    const LONGLONG target = wdk::clock::Now() + LONGLONG(microseconds) * 10;
    for (;;) {
        const LONGLONG at = wdk::clock::Now();
        const LONGLONG next = std::min(target, NextDue());
        if (next > at) {
            wdk::clock::Advance(next - at);
        } else {
            wdk::clock::RunPending();
        }
        RunDueTurns();
        if (wdk::clock::Now() >= target) {
            // What the last turns queued runs before the answer.
            wdk::clock::RunPending();
            break;
        }
    }
    *now = ULONGLONG(wdk::clock::Now());
    return STATUS_SUCCESS;
}

NTSTATUS CHostClock::RunUntilIdle(ULONGLONG* now) {
    if (!m_bStepped) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    std::lock_guard step(m_StepLock);
    wdk::clock::RunPending();
    RunDueTurns();
    wdk::clock::RunPending();
    *now = ULONGLONG(wdk::clock::Now());
    return STATUS_SUCCESS;
}

NTSTATUS CHostClock::Stall(ULONG microseconds, ULONGLONG* now) {
    if (!m_bStepped) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    std::lock_guard step(m_StepLock);
    KIRQL irql = PASSIVE_LEVEL;
    KeRaiseIrql(DISPATCH_LEVEL, &irql);
    KeStallExecutionProcessor(microseconds);
    KeLowerIrql(irql);
    // Then what waited runs, late.
    wdk::clock::RunPending();
    RunDueTurns();
    wdk::clock::RunPending();
    *now = ULONGLONG(wdk::clock::Now());
    return STATUS_SUCCESS;
}

VOID CHostClock::StepUntil(const std::function<bool()>& done) {
    ULONGLONG now = 0;
    while (m_bStepped && !done()) {
        Advance(kExitStepMicroseconds, &now);
    }
}

}  // namespace cardhost
