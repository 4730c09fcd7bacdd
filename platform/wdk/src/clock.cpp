// The clock and the dispatcher: scheduled events, DPCs, timers, work items,
// dispatcher objects and waits, on the virtual (stepped) or real-time clock.
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <list>
#include <map>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal.h"
#include "wdk/zw.h"

struct _IO_WORKITEM {
    PDEVICE_OBJECT DeviceObject;
    PIO_WORKITEM_ROUTINE Routine;
    PVOID Context;
    // Set by IoQueueWorkItem and cleared by the worker just before the routine runs, so a running
    // item may be queued again or freed.
    bool Queued;
    bool DeviceReferenced;  // the device object stays until the routine has run
};

namespace wdk::detail {
namespace {

// Serves both as the deadline of a wait without a timeout and as NextDueTime's answer when nothing
// is due.
constexpr LONGLONG kInfinite = INT64_MAX;
constexpr ULONG kMaximumResolution = 156250;  // 15.625 ms
constexpr ULONG kMinimumResolution = 5000;    // 0.5 ms
// Once this many workers exist and none is idle, queued items cannot start, and Quiescent no
// longer counts them as runnable.
constexpr size_t kMaximumWorkers = 16;
// An infinite wait on the machine's thread that the clock has carried this far
// without satisfying it is taken for a test that hangs.
constexpr LONGLONG kStuckWait = 60LL * 10000000;
// 2026-01-01 00:00:00 UTC in 100-ns units since 1601: the virtual machine's boot time.
constexpr LONGLONG kVirtualBootSystemTime = 134116992000000000LL;

// One blocked WaitForObjects call. It lives on the waiting thread's stack and sits in
// Dispatcher::waiters only while that call is in its loop. The deadline is in interrupt time, and
// kInfinite means none.
struct Waiter {
    ThreadState* thread;
    ULONG count;
    PVOID* objects;
    WAIT_TYPE type;
    LONGLONG deadline;
    // On the real-time clock the waiting thread sleeps on its own variable:
    // only a change of what it waits for wakes it.
    std::condition_variable cv;
};

struct ScheduledEvent {
    std::function<void()> callback;
};

// The state shared by all threads of the machine. Everything that is not atomic is guarded by
// `lock`. The stepping thread, the workers, the clock thread and virtual-clock waiters all sleep
// on the one `cv`, which is why changes use notify_all and every sleeper tests its condition again
// on waking.
struct Dispatcher {
    std::mutex lock;
    std::condition_variable cv;

    std::atomic<clock::Mode> mode{clock::Mode::Virtual};
    // Interrupt time in 100-ns units since the last reset. On the real-time clock it is only a
    // cached value that NowLocked refreshes.
    std::atomic<LONGLONG> now{0};
    // The steady-clock instant at which interrupt time was, or would have been, zero.
    std::chrono::steady_clock::time_point realEpoch;
    std::atomic<LONGLONG> bootSystemTime{kVirtualBootSystemTime};
    // The system time is the wall clock's on the virtual clock too.
    std::atomic<bool> systemTimeFromWall{false};

    // Not rewound by ResetClock, so an id kept from before a reset does not match a later event.
    ULONGLONG nextEventId = 1;
    // Keyed by due time and then id, so events due at the same instant run in the order they were
    // scheduled.
    std::map<std::pair<LONGLONG, ULONGLONG>, ScheduledEvent> events;
    // Maps an event id to its due time, which CancelLocked needs to rebuild the key in `events`.
    // Both maps gain and lose entries together.
    std::unordered_map<ULONGLONG, LONGLONG> eventTimes;

    std::deque<PKDPC> dpcs;
    // DPCs already taken off the queue whose routines have not returned yet.
    int dpcsRunning = 0;

    std::unordered_map<PKTIMER, ULONGLONG> timers;  // set timers -> their event
    std::vector<ULONG> resolutionRequests;

    std::deque<PIO_WORKITEM> work;
    std::vector<std::thread> workers;
    // Workers asleep at the end of WorkerMain's loop; those blocked inside a routine's wait are
    // not included.
    size_t idleWorkers = 0;
    int runningItems = 0;  // work items on a worker, blocked or not
    // Virtual mode: workers run one at a time, each in a turn the stepping
    // thread gives it and waits out.
    PIO_WORKITEM handed = nullptr;  // the next idle worker takes it, and the turn
    ThreadState* turn = nullptr;    // the worker running now

    std::list<Waiter*> waiters;
    std::function<void()> waitHook;
    // The holder of StepperRole, or null while nobody is stepping.
    ThreadState* stepper = nullptr;
    // The thread that drives the virtual clock from its waits and stalls: the
    // one that reset the machine (or first stepped it).
    ThreadState* owner = nullptr;

    std::thread clockThread;
    bool clockThreadStop = false;
    bool eventRunning = false;  // clock events run one at a time, on whichever thread
};

Dispatcher& D() {
    static Dispatcher* d = new Dispatcher;  // outlives detached worker threads
    return *d;
}

LONGLONG RealNow(Dispatcher& d) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - d.realEpoch)
               .count() /
           100;
}

LONGLONG NowLocked(Dispatcher& d) {
    // Storing the value matters on the real-time clock: RunDueEvent compares due times with d.now
    // and does not read the steady clock itself.
    if (d.mode == clock::Mode::RealTime)
        d.now = RealNow(d);
    return d.now;
}

// The wall clock's UTC time in 100-ns units since 1601.
LONGLONG WallSystemTime() {
    const auto wall = std::chrono::system_clock::now().time_since_epoch();
    // system_clock counts from 1970, so the distance between the two epochs is added before the
    // units match.
    return 116444736000000000LL + std::chrono::duration_cast<std::chrono::nanoseconds>(wall).count() / 100;
}

// What the interrupt time `now` is added to for the system time.
LONGLONG SystemTimeBias(Dispatcher& d, LONGLONG now) {
    // In the first case adding `now` back gives the wall time itself; in the second the bias is
    // fixed, so system time moves exactly with interrupt time.
    return d.systemTimeFromWall ? WallSystemTime() - now : LONGLONG(d.bootSystemTime);
}

// The inverse of RealNow: an interrupt time of 50 lies 5000 ns after the epoch. Callers must keep
// kInfinite out, because multiplying it by 100 overflows.
std::chrono::steady_clock::time_point WallTime(Dispatcher& d, LONGLONG when) {
    return d.realEpoch + std::chrono::nanoseconds(when * 100);
}

// ------------------------------------------------------------ dispatcher objects

bool IsSignalled(PVOID object, ThreadState* thread) {
    auto* header = static_cast<DISPATCHER_HEADER*>(object);
    if (header->Type == MutantObject) {
        auto* mutex = static_cast<PKMUTEX>(object);
        // The owner may take its mutex again although the state is zero or below, so a recursive
        // wait does not block on itself.
        return header->SignalState > 0 || mutex->OwnerThread == reinterpret_cast<PKTHREAD>(thread);
    }
    return header->SignalState > 0;
}

// Applies the side effect of a successful wait. The caller must have seen IsSignalled return true
// under the same hold of the lock, otherwise the counts go wrong.
void Consume(PVOID object, ThreadState* thread) {
    auto* header = static_cast<DISPATCHER_HEADER*>(object);
    switch (header->Type) {
    case EventSynchronizationObject:
    case TimerSynchronizationObject:
        header->SignalState = 0;
        break;
    case SemaphoreObject:
        header->SignalState--;
        break;
    case MutantObject:
        // A free mutex goes from 1 to 0, and each recursive acquisition takes it one lower, to -1
        // and so on. KeReleaseMutex counts back up.
        header->SignalState--;
        static_cast<PKMUTEX>(object)->OwnerThread = reinterpret_cast<PKTHREAD>(thread);
        break;
    // Notification events and timers stay signalled, so one signal can release many waiters.
    default:
        break;
    }
}

// A dispatcher object's state changed. On the virtual clock the stepping
// thread and every waiter look again; on the real-time clock only the threads
// waiting on that object wake, never the clock thread or idle workers.
void ObjectChanged(Dispatcher& d, PVOID object) {
    if (d.mode == clock::Mode::Virtual) {
        d.cv.notify_all();
        return;
    }
    // Each waiter has its own condition variable with a single sleeper, so notify_one is enough.
    for (Waiter* w : d.waiters)
        if (std::find(w->objects, w->objects + w->count, object) != w->objects + w->count)
            w->cv.notify_one();
}

// Every thread that sleeps on the dispatcher looks again (the clock's mode
// changed).
void WakeEveryone(Dispatcher& d) {
    d.cv.notify_all();
    for (Waiter* w : d.waiters)
        w->cv.notify_one();
}

// Tells whether the wait could end now, by timeout or by its objects, without consuming anything.
// The waiting thread itself takes the objects later through TrySatisfy.
bool Satisfiable(const Waiter& w, LONGLONG now) {
    if (now >= w.deadline)
        return true;
    // A pure delay has no objects, so only its deadline ends it. Without this test the WaitAll
    // loop below would report an empty set as satisfied.
    if (w.count == 0)
        return false;
    if (w.type == WaitAny) {
        for (ULONG i = 0; i < w.count; ++i)
            if (IsSignalled(w.objects[i], w.thread))
                return true;
        return false;
    }
    for (ULONG i = 0; i < w.count; ++i)
        if (!IsSignalled(w.objects[i], w.thread))
            return false;
    return true;
}

// Takes what the wait asks for when it can; STATUS_PENDING otherwise.
NTSTATUS TrySatisfy(ULONG count, PVOID* objects, WAIT_TYPE type, ThreadState* thread) {
    if (count == 0)
        return STATUS_PENDING;
    if (type == WaitAny) {
        // The lowest signalled index wins and only that object is consumed. With objects 1 and 2
        // signalled the result is STATUS_WAIT_0 + 1, and object 2 stays as it was.
        for (ULONG i = 0; i < count; ++i) {
            if (IsSignalled(objects[i], thread)) {
                Consume(objects[i], thread);
                return STATUS_WAIT_0 + LONG(i);
            }
        }
        return STATUS_PENDING;
    }
    // All objects are tested before any is consumed, so a wait for all that cannot complete leaves
    // no partial effect.
    for (ULONG i = 0; i < count; ++i)
        if (!IsSignalled(objects[i], thread))
            return STATUS_PENDING;
    for (ULONG i = 0; i < count; ++i)
        Consume(objects[i], thread);
    return STATUS_WAIT_0;
}

// ------------------------------------------------------------ stepping

// Nothing runnable is left: no DPC, no deferred interrupt, no work item that is
// running or could start, no waiter (other than `self`) whose wait is satisfied.
bool Quiescent(Dispatcher& d, ThreadState* self) {
    if (!d.dpcs.empty() || d.dpcsRunning > 0)
        return false;
    if (InterruptsPending())
        return false;
    // A worker holds the turn, or an item is on its way to one.
    if (d.turn != nullptr || d.handed != nullptr)
        return false;
    int blockedWorkers = 0;
    LONGLONG now = d.now;
    for (Waiter* w : d.waiters) {
        if (w->thread == self)
            continue;
        // That thread has been released but has not left the waiter list yet. Time must not move
        // until it has run.
        if (Satisfiable(*w, now))
            return false;
        if (w->thread->isWorker)
            ++blockedWorkers;
    }
    // runningItems includes blocked workers. With three items running and two of their workers in
    // the waiter list, one is still executing.
    if (d.runningItems > blockedWorkers)
        return false;
    if (!d.work.empty() && (d.idleWorkers > 0 || d.workers.size() < kMaximumWorkers))
        return false;
    return true;
}

void WorkerMain();

void SpawnWorkerIfNeeded(Dispatcher& d) {
    // On the virtual clock only the item handed over waits for a worker.
    size_t waiting = d.mode == clock::Mode::RealTime ? d.work.size() : (d.handed != nullptr ? 1 : 0);
    if (d.idleWorkers < waiting && d.workers.size() < kMaximumWorkers) {
        // The new thread first needs the lock the caller holds, so it looks for work only after
        // the caller lets go. Workers do not exit, so the vector serves as a count of the threads
        // started.
        d.workers.emplace_back(WorkerMain);
        d.workers.back().detach();
    }
}

void RunOneDpc(Dispatcher& d, std::unique_lock<std::mutex>& lk) {
    PKDPC dpc = d.dpcs.front();
    d.dpcs.pop_front();
    // Marks the DPC as no longer queued before its routine runs, so the routine may queue it
    // again.
    dpc->DpcData = nullptr;
    // Copied under the lock, because once it is dropped another insertion may overwrite the
    // arguments or the routine may free the DPC.
    PKDEFERRED_ROUTINE routine = dpc->DeferredRoutine;
    PVOID context = dpc->DeferredContext;
    PVOID arg1 = dpc->SystemArgument1;
    PVOID arg2 = dpc->SystemArgument2;
    // Raised before unlocking so that Quiescent and KeFlushQueuedDpcs do not miss the DPC while it
    // is in neither the queue nor finished.
    d.dpcsRunning++;
    lk.unlock();
    RunAtDispatch("DPC routine", [&] { routine(dpc, context, arg1, arg2); });
    lk.lock();
    d.dpcsRunning--;
    d.cv.notify_all();
}

// Runs the next queued DPC, or else delivers the deferred interrupts; false
// when neither was waiting.
bool RunDpcOrInterrupts(Dispatcher& d, std::unique_lock<std::mutex>& lk) {
    if (!d.dpcs.empty()) {
        RunOneDpc(d, lk);
        return true;
    }
    if (!InterruptsPending())
        return false;
    // Handlers may call back into the dispatcher, for instance to queue a DPC, and the lock is not
    // recursive.
    lk.unlock();
    DeliverDeferredInterrupts();
    lk.lock();
    return true;
}

// Runs the earliest clock event if it is due and no other event is running.
// Events run at DISPATCH_LEVEL, or at the caller's IRQL when that is higher (a
// stall inside an interrupt service routine).
bool RunDueEvent(Dispatcher& d, std::unique_lock<std::mutex>& lk) {
    if (d.eventRunning || d.events.empty() || d.events.begin()->first.first > d.now)
        return false;
    auto it = d.events.begin();
    // The event leaves both maps before its callback runs. From here on Cancel returns false for
    // it, and the callback is free to schedule new events.
    std::function<void()> callback = std::move(it->second.callback);
    d.eventTimes.erase(it->first.second);
    d.events.erase(it);
    // Keeps a second thread, or a stall inside this very callback, from starting another event
    // while the lock is dropped.
    d.eventRunning = true;
    lk.unlock();
    ThreadState& self = Self();
    KIRQL previous = self.irql;
    KIRQL level = std::max<KIRQL>(previous, DISPATCH_LEVEL);
    self.irql = level;
    callback();
    if (self.irql != level) {
        Finding("clock event", Printf("returned at IRQL %u instead of %u", unsigned(self.irql), unsigned(level)));
    }
    // Restores the caller's level even if the callback returned at a wrong one, so one faulty
    // event does not disturb what runs next.
    self.irql = previous;
    lk.lock();
    d.eventRunning = false;
    d.cv.notify_all();
    return true;
}

// Gives the turn to the next worker that can run: the first whose wait is
// satisfied, in the order they began waiting, else one taking the next queued
// item. Returns once that worker has finished its item or waits again; false
// when no worker could run.
bool RunWorkerTurn(Dispatcher& d, std::unique_lock<std::mutex>& lk) {
    // Waiters are appended as they begin to wait, so the first match has waited longest.
    auto ready = std::find_if(d.waiters.begin(), d.waiters.end(),
                              [&](Waiter* w) { return w->thread->isWorker && Satisfiable(*w, d.now); });
    if (ready != d.waiters.end()) {
        // A blocked worker is given the turn directly, since it is known which thread must go on.
        // A new item goes through `handed`, because whichever idle worker wakes first will take
        // it.
        d.turn = (*ready)->thread;
    } else if (!d.work.empty() && (d.idleWorkers > 0 || d.workers.size() < kMaximumWorkers)) {
        d.handed = d.work.front();
        d.work.pop_front();
        SpawnWorkerIfNeeded(d);
    } else {
        return false;
    }
    d.cv.notify_all();
    // Releases the lock while the worker runs. The worker swaps `handed` for `turn` in one hold of
    // the lock, so both are null only when its turn is over.
    d.cv.wait(lk, [&] { return d.turn == nullptr && d.handed == nullptr; });
    return true;
}

// Runs DPCs and deferred interrupts, then one worker's turn, and again, until
// nothing runnable is left.
void Drain(Dispatcher& d, std::unique_lock<std::mutex>& lk, ThreadState* self) {
    for (;;) {
        // DPCs and interrupts are looked at again after each worker's turn, so whatever an item
        // queued runs before the next worker does.
        if (RunDpcOrInterrupts(d, lk))
            continue;
        if (RunWorkerTurn(d, lk))
            continue;
        if (Quiescent(d, self))
            break;
        // Something is still under way on another thread, such as a released waiter that has not
        // left its wait. Its change of state notifies the variable.
        d.cv.wait(lk);
    }
}

LONGLONG NextDueTime(Dispatcher& d, ThreadState* self) {
    LONGLONG next = kInfinite;
    if (!d.events.empty())
        next = d.events.begin()->first.first;
    for (Waiter* w : d.waiters) {
        // The caller's own deadline is left out because StepUntil already has it as the target.
        // Other waiters' deadlines count, so their timeouts happen on time.
        if (w->thread != self)
            next = std::min(next, w->deadline);
    }
    return next;
}

// Moves the virtual clock toward `target`, running everything due on the way,
// until `done` holds. Returns false when nothing is left to happen before the
// target; the clock then stands at the target when `jump` is set, else at the
// last thing that happened.
template <typename Done>
bool StepUntil(Dispatcher& d, std::unique_lock<std::mutex>& lk, ThreadState* self, LONGLONG target, Done done,
               bool jump = true) {
    // Each round settles everything runnable at the current instant before time moves. From 0 to a
    // target of 100 with an event at 40, the clock goes to 40, runs the event, drains what it
    // caused, and only then goes on to 100.
    for (;;) {
        Drain(d, lk, self);
        if (done())
            return true;
        LONGLONG due = NextDueTime(d, self);
        LONGLONG next = std::min(due, target);
        // Without `jump` the clock must not pass into an empty stretch: with the next event beyond
        // the target it stays at the last thing that happened. Two infinite values mean that there
        // is nothing to step to.
        if (next == kInfinite || (!jump && due > target))
            return false;
        // A due time may already lie behind the clock after a stall; time does not move backwards
        // for it.
        if (next > d.now) {
            d.now = next;
            d.cv.notify_all();
        }
        if (!d.events.empty() && d.events.begin()->first.first <= d.now) {
            // Another thread's stall may be running one: wait for it.
            if (!RunDueEvent(d, lk))
                d.cv.wait(lk);
            continue;
        }
        if (d.now >= target) {
            // Reaching the target may have released other threads, so they run before the final
            // answer is given.
            Drain(d, lk, self);
            return done();
        }
    }
}

// A worker on the virtual clock goes on only in its turn.
bool AwaitsTurn(Dispatcher& d, ThreadState& self) {
    return d.mode == clock::Mode::Virtual && self.isWorker && d.turn != &self;
}

// Has no effect for a thread without the turn, so workers can call it in either clock mode.
// Clearing the turn lets RunWorkerTurn return.
void EndTurn(Dispatcher& d, ThreadState& self) {
    if (d.turn == &self) {
        d.turn = nullptr;
        d.cv.notify_all();
    }
}

// May this thread step the clock from a wait or stall right now?
bool MayDrive(Dispatcher& d, ThreadState& self) {
    // A thread already stepping is refused because its DPCs and events run inside StepUntil;
    // stepping again from there would nest one drain in another.
    if (d.mode != clock::Mode::Virtual || self.isWorker || self.stepping || d.stepper != nullptr)
        return false;
    // With no owner recorded, the first thread that may step becomes the owner, and other threads'
    // waits then only sleep.
    if (d.owner == nullptr)
        d.owner = &self;
    return d.owner == &self;
}

// Holds the stepping role for a scope, so that one thread at a time moves the virtual clock. The
// destructor changes shared state, so the lock must be held when the scope ends.
class StepperRole {
public:
    StepperRole(Dispatcher& d, std::unique_lock<std::mutex>& lk, ThreadState* self) : d_(d), self_(self) {
        d_.cv.wait(lk, [&] { return d_.stepper == nullptr; });
        d_.stepper = self_;
        self_->stepping = true;
    }
    ~StepperRole() {
        d_.stepper = nullptr;
        self_->stepping = false;
        d_.cv.notify_all();
    }

private:
    Dispatcher& d_;
    ThreadState* self_;
};

// ------------------------------------------------------------ workers

void WorkerMain() {
    Dispatcher& d = D();
    ThreadState& self = Self();
    self.isWorker = true;
    std::unique_lock<std::mutex> lk(d.lock);
    for (;;) {
        PIO_WORKITEM item = nullptr;
        // In real time any free worker takes the oldest item. On the virtual clock workers leave
        // the queue alone and start only what RunWorkerTurn hands over.
        if (d.mode == clock::Mode::RealTime && !d.work.empty()) {
            item = d.work.front();
            d.work.pop_front();
        } else if (d.mode == clock::Mode::Virtual && d.handed != nullptr) {
            item = d.handed;
            d.handed = nullptr;
            // Set in the same hold of the lock that clears `handed`; a gap between them would let
            // the stepping thread go on while the item runs.
            d.turn = &self;
        }
        if (item != nullptr) {
            // Cleared before the routine starts, since the routine may queue the item again or
            // free it with IoFreeWorkItem.
            item->Queued = false;
            d.runningItems++;
            // Everything needed later is copied now, because the item may be gone when the routine
            // returns.
            PIO_WORKITEM_ROUTINE routine = item->Routine;
            PDEVICE_OBJECT device = item->DeviceObject;
            PVOID context = item->Context;
            bool referenced = item->DeviceReferenced;
            lk.unlock();
            self.irql = PASSIVE_LEVEL;
            routine(device, context);
            if (referenced)
                ObfDereferenceObject(device);
            if (self.irql != PASSIVE_LEVEL) {
                Finding("work item routine",
                        Printf("returned at IRQL %u instead of PASSIVE_LEVEL", unsigned(self.irql)));
                self.irql = PASSIVE_LEVEL;
            }
            // The routine may have freed its own item: it is not touched again.
            lk.lock();
            d.runningItems--;
            EndTurn(d, self);
            d.cv.notify_all();
            continue;
        }
        // Counted only around the sleep, all under the lock, so a positive count means that a
        // notification will find a worker to take the item.
        d.idleWorkers++;
        d.cv.wait(lk);
        d.idleWorkers--;
    }
}

// ------------------------------------------------------------ real-time clock thread

void ClockThreadMain() {
    Dispatcher& d = D();
    std::unique_lock<std::mutex> lk(d.lock);
    while (!d.clockThreadStop) {
        // Also refreshes d.now, against which RunDueEvent tests the event.
        LONGLONG now = NowLocked(d);
        if (RunDpcOrInterrupts(d, lk))
            continue;
        if (!d.events.empty() && d.events.begin()->first.first <= now) {
            // The event is due, so false means that another one is still running. Its end notifies
            // the variable.
            if (!RunDueEvent(d, lk))
                d.cv.wait(lk);
            continue;
        }
        SpawnWorkerIfNeeded(d);
        if (d.events.empty()) {
            d.cv.wait(lk);
        } else {
            // Sleeps until the earliest event. Scheduling any event notifies the variable, so an
            // earlier one shortens the sleep.
            d.cv.wait_until(lk, WallTime(d, d.events.begin()->first.first));
        }
    }
}

ULONG CurrentResolution(Dispatcher& d) {
    if (d.resolutionRequests.empty())
        return kMaximumResolution;
    // The smallest request wins, within the limits. Requests of 10000 and 1000 give 1000, which is
    // raised to kMinimumResolution, 5000.
    ULONG finest = *std::min_element(d.resolutionRequests.begin(), d.resolutionRequests.end());
    return std::clamp(finest, kMinimumResolution, kMaximumResolution);
}

// Requires the lock. A time already past is accepted; the event then runs at the next opportunity.
ULONGLONG ScheduleLocked(Dispatcher& d, LONGLONG when, std::function<void()> callback) {
    ULONGLONG id = d.nextEventId++;
    d.events.emplace(std::make_pair(when, id), ScheduledEvent{std::move(callback)});
    d.eventTimes.emplace(id, when);
    d.cv.notify_all();
    return id;
}

// False means that the event has started, has finished or was cancelled before. A callback already
// running is not waited for.
bool CancelLocked(Dispatcher& d, ULONGLONG id) {
    auto it = d.eventTimes.find(id);
    if (it == d.eventTimes.end())
        return false;
    d.events.erase(std::make_pair(it->second, id));
    d.eventTimes.erase(it);
    return true;
}

BOOLEAN InsertDpcLocked(Dispatcher& d, PRKDPC dpc, PVOID arg1, PVOID arg2) {
    // A DPC can be queued once at a time; a second insertion changes nothing, and the arguments of
    // the first remain.
    if (dpc->DpcData != nullptr)
        return FALSE;
    dpc->SystemArgument1 = arg1;
    dpc->SystemArgument2 = arg2;
    // Any non-null value marks the DPC as queued; the pointer to itself serves as that mark.
    dpc->DpcData = dpc;
    if (dpc->Importance == HighImportance) {
        d.dpcs.push_front(dpc);
    } else {
        d.dpcs.push_back(dpc);
    }
    d.cv.notify_all();
    return TRUE;
}

void FireTimer(PKTIMER timer, ULONGLONG id);

void ArmTimerLocked(Dispatcher& d, PKTIMER timer, LONGLONG due) {
    timer->DueTime.QuadPart = ULONGLONG(due);
    // The callback must carry its own id, yet ScheduleLocked returns it only after taking the
    // callback. Reading it ahead is right only because the lock is held across both lines.
    ULONGLONG id = d.nextEventId;  // the id ScheduleLocked hands out next
    ScheduleLocked(d, due, [timer, id] { FireTimer(timer, id); });
    d.timers[timer] = id;
    timer->Header.Inserted = TRUE;
}

void FireTimer(PKTIMER timer, ULONGLONG id) {
    Dispatcher& d = D();
    std::unique_lock<std::mutex> lk(d.lock);
    auto it = d.timers.find(timer);
    // RunDueEvent drops the lock before this runs, so the timer may have been cancelled or set
    // again meanwhile. The id then differs or the entry is missing, and the timer's memory is not
    // touched.
    if (it == d.timers.end() || it->second != id)
        return;
    timer->Header.SignalState = 1;
    // Read before re-arming, which overwrites DueTime with the next expiry.
    LONGLONG due = LONGLONG(timer->DueTime.QuadPart);
    if (timer->Period > 0) {
        // The next expiry is counted from the last due time and not from the present, so late
        // delivery does not add up. Due at 50000 with a period of 1 ms, the timer is next due at
        // 60000.
        ArmTimerLocked(d, timer, due + LONGLONG(timer->Period) * 10000);
    } else {
        d.timers.erase(it);
        timer->Header.Inserted = FALSE;
    }
    ObjectChanged(d, timer);
    if (timer->Dpc != nullptr) {
        LARGE_INTEGER expiry;
        // The DPC gets the due time as system time, split into its low and high halves. If the DPC
        // is still queued from an earlier expiry, this insertion is dropped and that expiry's
        // arguments stay.
        expiry.QuadPart = due + SystemTimeBias(d, d.now);
        InsertDpcLocked(d, timer->Dpc, reinterpret_cast<PVOID>(ULONG_PTR(expiry.LowPart)),
                        reinterpret_cast<PVOID>(ULONG_PTR(ULONG(expiry.HighPart))));
    }
}

LONGLONG DeadlineFrom(Dispatcher& d, PLARGE_INTEGER timeout) {
    if (timeout == nullptr)
        return kInfinite;
    LONGLONG t = timeout->QuadPart;
    LONGLONG now = NowLocked(d);
    if (t < 0)
        return (t == INT64_MIN || now > kInfinite + t) ? kInfinite : now - t;
    if (t == 0)
        return now;
    // A positive timeout is a system time and is converted to interrupt time. One that has already
    // passed becomes `now`.
    return std::max(now, t - SystemTimeBias(d, now));
}

}  // namespace

std::mutex& DispatcherLock() {
    return D().lock;
}
std::condition_variable& DispatcherCv() {
    return D().cv;
}
LONGLONG BootSystemTime() {
    return D().bootSystemTime;
}

NTSTATUS WaitForObjects(const char* call, ULONG count, PVOID objects[], WAIT_TYPE waitType, PLARGE_INTEGER timeout,
                        bool checkIrql) {
    Dispatcher& d = D();
    ThreadState& self = Self();
    // A zero timeout asks only for the present state and does not block.
    bool polling = timeout != nullptr && timeout->QuadPart == 0;
    if (checkIrql) {
        if (!polling && self.irql >= DISPATCH_LEVEL) {
            Finding(call, Printf("wait with a non-zero timeout at IRQL %u (%s); only a zero timeout is allowed "
                                 "at DISPATCH_LEVEL",
                                 unsigned(self.irql), IrqlName(self.irql)));
            // After the report the call goes on as a poll, so a wait at too high an IRQL returns
            // at once instead of blocking the machine.
            polling = true;
        } else if (self.irql > DISPATCH_LEVEL) {
            Finding(call, Printf("called at IRQL %u (%s)", unsigned(self.irql), IrqlName(self.irql)));
        }
    }
    for (ULONG i = 0; i < count; ++i) {
        auto* header = static_cast<DISPATCHER_HEADER*>(objects[i]);
        if (header == nullptr || header->Type > TimerSynchronizationObject || header->Type == ProcessObject ||
            header->Type == QueueObject || header->Type == ThreadObject) {
            Finding(call, Printf("object %p is not an event, mutex, semaphore or timer", objects[i]));
            return STATUS_INVALID_PARAMETER;
        }
    }

    std::unique_lock<std::mutex> lk(d.lock);
    // An object that is already signalled is taken without calling the wait hook or joining the
    // waiter list.
    NTSTATUS status = TrySatisfy(count, objects, waitType, &self);
    if (status != STATUS_PENDING)
        return status;
    LONGLONG deadline = polling ? NowLocked(d) : DeadlineFrom(d, timeout);
    if (deadline <= NowLocked(d)) {
        if (d.mode == clock::Mode::RealTime && count == 0) {
            lk.unlock();
            std::this_thread::yield();
        }
        return STATUS_TIMEOUT;
    }

    if (d.waitHook) {
        // Copied and called without the lock, so the hook may signal objects or use the clock. The
        // loop below tests the objects again afterwards.
        std::function<void()> hook = d.waitHook;
        lk.unlock();
        hook();
        lk.lock();
    }
    Waiter w{&self, count, objects, waitType, deadline, {}};
    // The start of the kStuckWait limit, which covers the whole wait even if the loop steps the
    // clock several times.
    const LONGLONG started = d.now;
    d.waiters.push_back(&w);
    // Only the virtual clock's stepping thread counts the waiters.
    if (d.mode == clock::Mode::Virtual)
        d.cv.notify_all();
    for (;;) {
        // A worker stays asleep even when its wait is satisfied, until RunWorkerTurn chooses it.
        // This keeps the order of workers repeatable on the virtual clock.
        if (AwaitsTurn(d, self)) {
            d.cv.wait(lk);
            continue;
        }
        // Tried before the deadline is tested, so an object signalled at the very instant of the
        // timeout still counts as success.
        status = TrySatisfy(count, objects, waitType, &self);
        if (status != STATUS_PENDING)
            break;
        if (NowLocked(d) >= deadline) {
            status = STATUS_TIMEOUT;
            break;
        }
        if (d.mode == clock::Mode::RealTime) {
            if (deadline == kInfinite) {
                // Waking without cause does no harm, as the loop tests everything again. A change
                // of clock mode wakes this variable too, through WakeEveryone.
                w.cv.wait(lk);
            } else {
                w.cv.wait_until(lk, WallTime(d, deadline));
            }
            continue;
        }
        if (!MayDrive(d, self)) {
            // A worker that blocks hands its turn back here; otherwise the stepping thread would
            // wait for it without end.
            EndTurn(d, self);
            d.cv.wait(lk);
            continue;
        }
        bool progressed;
        bool stuck = false;
        {
            // Stepping only finds out that the wait can end. The objects are taken at the top of
            // the loop, after the role is given up.
            StepperRole role(d, lk, &self);
            if (deadline != kInfinite) {
                progressed = StepUntil(d, lk, &self, deadline, [&] { return Satisfiable(w, d.now); });
            } else {
                progressed = StepUntil(
                    d, lk, &self, started + kStuckWait, [&] { return Satisfiable(w, d.now); }, false);
                // Only a machine that still has something due beyond the limit, such as a far-off
                // timer, counts as stuck. With nothing due at all, another thread may yet signal
                // the object, so the wait goes on sleeping.
                stuck = !progressed && NextDueTime(d, &self) != kInfinite;
            }
        }
        if (stuck) {
            lk.unlock();
            Finding(call, Printf("waited without a timeout through %lld s of machine time and nothing satisfied "
                                 "the wait; giving up",
                                 static_cast<long long>(kStuckWait / 10000000)));
            lk.lock();
            status = STATUS_TIMEOUT;
            break;
        }
        if (!progressed && !Satisfiable(w, d.now))
            d.cv.wait(lk);
    }
    // `w` is on this stack, so it must leave the list before the return. The notification then
    // lets a stepping thread in Drain see that this released waiter has gone.
    d.waiters.remove(&w);
    if (d.mode == clock::Mode::Virtual)
        d.cv.notify_all();
    return status;
}

void ResetClock() {
    Dispatcher& d = D();
    {
        // What is still queued belongs to a test that has ended: it is
        // reported and dropped, never run (its memory may be gone).
        std::unique_lock<std::mutex> lk(d.lock);
        if (d.runningItems > 0)
            Finding("ResetMachine", Printf("%d work item(s) still running", d.runningItems));
        if (!d.work.empty())
            Finding("ResetMachine", Printf("%zu work item(s) still queued", d.work.size()));
        if (!d.dpcs.empty())
            Finding("ResetMachine", Printf("%zu DPC(s) still queued", d.dpcs.size()));
        if (!d.timers.empty())
            Finding("ResetMachine", Printf("%zu timer(s) still set", d.timers.size()));
        d.clockThreadStop = true;
        d.cv.notify_all();
    }
    // Joined with the lock released, since the clock thread needs it to wake and see the stop
    // flag.
    if (d.clockThread.joinable())
        d.clockThread.join();
    std::unique_lock<std::mutex> lk(d.lock);
    d.clockThreadStop = false;
    d.mode = clock::Mode::Virtual;
    // The thread that resets the machine becomes the one whose waits drive the virtual clock.
    d.owner = &Self();
    d.now = 0;
    d.bootSystemTime = kVirtualBootSystemTime;
    d.systemTimeFromWall = false;
    d.events.clear();
    d.eventTimes.clear();
    d.dpcs.clear();
    d.timers.clear();
    d.resolutionRequests.clear();
    d.work.clear();
    d.waitHook = nullptr;
    WakeEveryone(d);
}

// Reports each set timer, queued DPC and queued work item context that lies in the block, and
// returns false if there was any, so that the caller keeps the memory.
bool CheckBlockFree(const char* call, const void* block, SIZE_T bytes) {
    Dispatcher& d = D();
    auto inside = [&](const void* p) {
        auto a = reinterpret_cast<ULONG_PTR>(p);
        auto b = reinterpret_cast<ULONG_PTR>(block);
        // The end is exclusive: a block of 16 bytes at 0x1000 covers 0x1000 to 0x100F.
        return a >= b && a < b + bytes;
    };
    std::vector<std::string> problems;
    {
        std::lock_guard<std::mutex> lk(d.lock);
        for (auto& [timer, id] : d.timers)
            if (inside(timer))
                problems.push_back(
                    Printf("block %p holds timer %p, which is still set", block, static_cast<void*>(timer)));
        for (PKDPC dpc : d.dpcs)
            if (inside(dpc))
                problems.push_back(
                    Printf("block %p holds DPC %p, which is still queued", block, static_cast<void*>(dpc)));
        for (PIO_WORKITEM item : d.work)
            if (inside(item->Context) && item->Context != nullptr)
                problems.push_back(Printf("block %p is the context of a queued work item", block));
    }
    // Reported only after the lock is released; the messages were built while the containers could
    // not change.
    for (auto& p : problems)
        Finding(call, p + "; the block is not freed");
    return problems.empty();
}

}  // namespace wdk::detail

using namespace wdk::detail;

// ------------------------------------------------------------ wdk::clock

namespace wdk::clock {

void SetMode(Mode mode) {
    Dispatcher& d = D();
    std::unique_lock<std::mutex> lk(d.lock);
    if (d.mode == mode)
        return;
    if (mode == Mode::RealTime) {
        LONGLONG now = d.now;
        // Places the epoch so that time continues without a jump: with now at 5000000 it lies half
        // a second in the past, and RealNow goes on from 5000000.
        d.realEpoch = std::chrono::steady_clock::now() - std::chrono::nanoseconds(now * 100);
        // Interrupt time is continuous across the switch, but system time moves to the wall clock.
        d.bootSystemTime = WallSystemTime() - now;
        d.mode = mode;
        d.clockThreadStop = false;
        // The new thread blocks on the lock until this function returns, so it starts with the
        // switch complete.
        d.clockThread = std::thread(ClockThreadMain);
        // Named for whoever counts its wake-ups (the card host's benchmark).
        pthread_setname_np(d.clockThread.native_handle(), "wdk clock");
    } else {
        // Must come before the mode changes, because NowLocked reads the steady clock only in
        // real-time mode. This freezes the last real time as the virtual time.
        d.now = NowLocked(d);
        d.mode = mode;
        d.clockThreadStop = true;
        d.cv.notify_all();
        lk.unlock();
        if (d.clockThread.joinable())
            d.clockThread.join();
        lk.lock();
        d.clockThreadStop = false;
    }
    // Real-time waiters sleep on their own variable and virtual ones on the shared one, so all
    // must wake and choose again.
    WakeEveryone(d);
}

void SetSystemTimeFollowsWallClock(bool follow) {
    D().systemTimeFromWall = follow;
}

Mode GetMode() {
    std::lock_guard<std::mutex> lk(D().lock);
    return D().mode;
}

// Takes no lock: the mode and the virtual time are atomic, and in real time the value is computed
// afresh.
LONGLONG Now() {
    Dispatcher& d = D();
    if (d.mode == Mode::RealTime)
        return RealNow(d);
    return d.now;
}

// `when` is an absolute interrupt time. The callback runs without the lock, on whichever thread
// runs clock events, at DISPATCH_LEVEL or above.
EventId ScheduleAt(LONGLONG when, std::function<void()> callback) {
    Dispatcher& d = D();
    std::lock_guard<std::mutex> lk(d.lock);
    return ScheduleLocked(d, when, std::move(callback));
}

bool Cancel(EventId id) {
    Dispatcher& d = D();
    std::lock_guard<std::mutex> lk(d.lock);
    return CancelLocked(d, id);
}

void Advance(LONGLONG delta) {
    Dispatcher& d = D();
    ThreadState& self = Self();
    if (delta < 0) {
        Finding("clock::Advance", "negative step");
        return;
    }
    std::unique_lock<std::mutex> lk(d.lock);
    if (d.mode != Mode::Virtual) {
        Finding("clock::Advance", "the clock follows real time");
        return;
    }
    // Code called from a step runs on the stepping thread or during a worker's turn, so waiting
    // for the stepping role here would never end.
    if (self.stepping || self.isWorker) {
        Finding("clock::Advance", "called from a DPC, clock event or work item");
        return;
    }
    // Declared after `lk` and so destroyed before it, which means the role is given up while the
    // lock is still held.
    StepperRole role(d, lk, &self);
    LONGLONG target = d.now + delta;
    // The condition never holds, so stepping goes all the way to the target. A delta of 0 runs
    // what is already due without moving time.
    StepUntil(d, lk, &self, target, [] { return false; });
    if (d.now < target) {
        d.now = target;
        d.cv.notify_all();
    }
}

void SetWaitHook(std::function<void()> hook) {
    std::lock_guard<std::mutex> lk(D().lock);
    D().waitHook = std::move(hook);
}

void RunPending() {
    Dispatcher& d = D();
    ThreadState& self = Self();
    std::unique_lock<std::mutex> lk(d.lock);
    if (d.mode != Mode::Virtual || self.stepping || self.isWorker)
        return;
    StepperRole role(d, lk, &self);
    // With the present time as the target, this runs queued DPCs, deferred interrupts, work items
    // and events already due, but does not move on to later ones.
    StepUntil(d, lk, &self, d.now, [] { return false; });
}

void SetMachineThread() {
    Dispatcher& d = D();
    std::lock_guard<std::mutex> lk(d.lock);
    // From now on only this thread's waits and stalls may step the virtual clock; MayDrive refuses
    // the others.
    d.owner = &Self();
}

}  // namespace wdk::clock

namespace wdk {

ULONG TimerResolution() {
    std::lock_guard<std::mutex> lk(D().lock);
    return CurrentResolution(D());
}

ULONG OutstandingTimerResolutionRequests() {
    std::lock_guard<std::mutex> lk(D().lock);
    return ULONG(D().resolutionRequests.size());
}

}  // namespace wdk

// ------------------------------------------------------------ time

VOID KeQuerySystemTime(PLARGE_INTEGER CurrentTime) {
    // Read once and used for both the bias and the sum; two readings could differ on the real-time
    // clock.
    const LONGLONG now = wdk::clock::Now();
    CurrentTime->QuadPart = now + SystemTimeBias(D(), now);
}

ULONGLONG KeQueryInterruptTime() {
    return ULONGLONG(wdk::clock::Now());
}

LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER PerformanceFrequency) {
    if (PerformanceFrequency != nullptr)
        PerformanceFrequency->QuadPart = 10000000;
    LARGE_INTEGER counter;
    counter.QuadPart = wdk::clock::Now();
    return counter;
}

VOID KeQueryTickCount(PLARGE_INTEGER TickCount) {
    // Whole ticks, rounded down: a time of 400000 gives 2. The tick length is the one
    // KeQueryTimeIncrement reports, whatever resolution has been requested.
    TickCount->QuadPart = wdk::clock::Now() / kMaximumResolution;
}

ULONG KeQueryTimeIncrement() {
    return kMaximumResolution;
}

ULONG ExSetTimerResolution(ULONG DesiredTime, BOOLEAN SetResolution) {
    Dispatcher& d = D();
    std::lock_guard<std::mutex> lk(d.lock);
    if (SetResolution) {
        d.resolutionRequests.push_back(DesiredTime);
    } else if (!d.resolutionRequests.empty()) {
        d.resolutionRequests.pop_back();
    }
    return CurrentResolution(d);
}

VOID KeStallExecutionProcessor(ULONG MicroSeconds) {
    Dispatcher& d = D();
    ThreadState& self = Self();
    // Microseconds become 100-ns units, so a stall of 50 advances the clock by 500.
    LONGLONG delta = LONGLONG(MicroSeconds) * 10;
    if (d.mode == wdk::clock::Mode::RealTime) {
        auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(MicroSeconds);
        // Spins instead of sleeping, so the thread does not give up its processor to the scheduler
        // on purpose.
        while (std::chrono::steady_clock::now() < until) {
        }
        return;
    }
    std::unique_lock<std::mutex> lk(d.lock);
    // The owning thread below DISPATCH_LEVEL can be interrupted, so its stall is a full step in
    // which DPCs and work items run too. The lock is dropped first because Advance takes it.
    if (self.irql < DISPATCH_LEVEL && MayDrive(d, self)) {
        lk.unlock();
        wdk::clock::Advance(delta);
        return;
    }
    // The devices keep going while this processor spins: what falls due runs
    // now (DPCs and work items wait for the clock's next step).
    d.now += delta;
    d.cv.notify_all();
    // Each event may schedule another that is already due, so this repeats until none is left. A
    // stall made inside an event runs no others, because one is already running.
    while (RunDueEvent(d, lk)) {
    }
}

// ------------------------------------------------------------ events, mutexes, semaphores

VOID KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State) {
    // The type decides what Consume does: a synchronization event is reset by the wait it
    // satisfies, while a notification event stays set until it is reset.
    Event->Header.Type = Type == NotificationEvent ? EventNotificationObject : EventSynchronizationObject;
    Event->Header.Absolute = 0;
    Event->Header.Size = sizeof(KEVENT) / sizeof(LONG);
    Event->Header.Inserted = 0;
    Event->Header.SignalState = State ? 1 : 0;
    InitializeListHead(&Event->Header.WaitListHead);
}

LONG KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait) {
    CheckIrql("KeSetEvent", DISPATCH_LEVEL);
    LONG previous;
    {
        std::lock_guard<std::mutex> lk(D().lock);
        previous = Event->Header.SignalState;
        Event->Header.SignalState = 1;
        ObjectChanged(D(), Event);
    }
    // Called after the lock is released, when waiters can already see the new state.
    NotifyEventSignalled(Event);
    return previous;
}

LONG KeResetEvent(PRKEVENT Event) {
    std::lock_guard<std::mutex> lk(D().lock);
    LONG previous = Event->Header.SignalState;
    // Nobody is notified, since clearing an event cannot satisfy a wait.
    Event->Header.SignalState = 0;
    return previous;
}

VOID KeClearEvent(PRKEVENT Event) {
    KeResetEvent(Event);
}

LONG KeReadStateEvent(PRKEVENT Event) {
    std::lock_guard<std::mutex> lk(D().lock);
    return Event->Header.SignalState;
}

VOID KeInitializeMutex(PRKMUTEX Mutex, ULONG Level) {
    Mutex->Header.Type = MutantObject;
    Mutex->Header.Absolute = 0;
    Mutex->Header.Size = sizeof(KMUTEX) / sizeof(LONG);
    Mutex->Header.Inserted = 0;
    // 1 means free, 0 held once, and lower values mean recursive ownership.
    Mutex->Header.SignalState = 1;
    InitializeListHead(&Mutex->Header.WaitListHead);
    InitializeListHead(&Mutex->MutantListEntry);
    Mutex->OwnerThread = nullptr;
    Mutex->Abandoned = FALSE;
    Mutex->ApcDisable = 1;
}

LONG KeReleaseMutex(PRKMUTEX Mutex, BOOLEAN Wait) {
    std::lock_guard<std::mutex> lk(D().lock);
    if (Mutex->OwnerThread != SelfThread()) {
        Finding("KeReleaseMutex", Printf("mutex %p is not owned by the calling thread", static_cast<void*>(Mutex)));
        return Mutex->Header.SignalState;
    }
    LONG previous = Mutex->Header.SignalState;
    Mutex->Header.SignalState++;
    // Only the release that matches the first acquisition frees the mutex. Taken twice, it stands
    // at -1; the first release gives 0 and keeps the owner, the second gives 1.
    if (Mutex->Header.SignalState == 1)
        Mutex->OwnerThread = nullptr;
    ObjectChanged(D(), Mutex);
    return previous;
}

LONG KeReadStateMutex(PRKMUTEX Mutex) {
    std::lock_guard<std::mutex> lk(D().lock);
    return Mutex->Header.SignalState;
}

VOID KeInitializeSemaphore(PRKSEMAPHORE Semaphore, LONG Count, LONG Limit) {
    Semaphore->Header.Type = SemaphoreObject;
    Semaphore->Header.Absolute = 0;
    Semaphore->Header.Size = sizeof(KSEMAPHORE) / sizeof(LONG);
    Semaphore->Header.Inserted = 0;
    Semaphore->Header.SignalState = Count;
    InitializeListHead(&Semaphore->Header.WaitListHead);
    Semaphore->Limit = Limit;
}

LONG KeReleaseSemaphore(PRKSEMAPHORE Semaphore, KPRIORITY Increment, LONG Adjustment, BOOLEAN Wait) {
    std::lock_guard<std::mutex> lk(D().lock);
    LONG previous = Semaphore->Header.SignalState;
    // Compared by subtraction so that a large adjustment cannot overflow the sum. With a limit of
    // 5 and a count of 4, a release of 2 is refused because 4 > 3, and the count stays unchanged.
    if (Adjustment <= 0 || previous > Semaphore->Limit - Adjustment) {
        Finding("KeReleaseSemaphore", "the release would exceed the semaphore's limit");
        return previous;
    }
    Semaphore->Header.SignalState += Adjustment;
    ObjectChanged(D(), Semaphore);
    return previous;
}

LONG KeReadStateSemaphore(PRKSEMAPHORE Semaphore) {
    std::lock_guard<std::mutex> lk(D().lock);
    return Semaphore->Header.SignalState;
}

// ------------------------------------------------------------ waits

NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                               PLARGE_INTEGER Timeout) {
    // A wait for any of one object, so success is plain STATUS_WAIT_0.
    PVOID objects[1] = {Object};
    return WaitForObjects("KeWaitForSingleObject", 1, objects, WaitAny, Timeout, true);
}

NTSTATUS KeWaitForMultipleObjects(ULONG Count, PVOID Object[], WAIT_TYPE WaitType, KWAIT_REASON WaitReason,
                                  KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Timeout,
                                  PKWAIT_BLOCK WaitBlockArray) {
    // Up to THREAD_WAIT_OBJECTS objects need no array from the caller; beyond that one is
    // required, although the wait itself does not use it.
    if (Count == 0 || Count > MAXIMUM_WAIT_OBJECTS || (Count > THREAD_WAIT_OBJECTS && WaitBlockArray == nullptr)) {
        Finding("KeWaitForMultipleObjects", Printf("%u objects without a wait block array", Count));
        return STATUS_INVALID_PARAMETER;
    }
    return WaitForObjects("KeWaitForMultipleObjects", Count, Object, WaitType, Timeout, true);
}

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Interval) {
    if (!CheckIrql("KeDelayExecutionThread", APC_LEVEL))
        return STATUS_SUCCESS;
    NTSTATUS status = WaitForObjects("KeDelayExecutionThread", 0, nullptr, WaitAny, Interval, true);
    // With no objects to wait for, reaching the deadline is the normal end of a delay and is
    // reported as success.
    return status == STATUS_TIMEOUT ? STATUS_SUCCESS : status;
}

// ------------------------------------------------------------ DPCs

VOID KeInitializeDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext) {
    {
        std::lock_guard<std::mutex> lk(D().lock);
        // Searches the queue instead of reading DpcData, because the memory may not have been
        // initialised yet. Clearing a queued DPC would lose its routine and its queued mark.
        if (std::find(D().dpcs.begin(), D().dpcs.end(), Dpc) != D().dpcs.end()) {
            Finding("KeInitializeDpc", Printf("DPC %p is queued", static_cast<void*>(Dpc)));
            return;
        }
    }
    std::memset(Dpc, 0, sizeof(*Dpc));
    Dpc->Type = 0x13;
    Dpc->Importance = MediumImportance;
    Dpc->DeferredRoutine = DeferredRoutine;
    Dpc->DeferredContext = DeferredContext;
}

VOID KeSetImportanceDpc(PRKDPC Dpc, KDPC_IMPORTANCE Importance) {
    // Takes effect at the next insertion; a DPC already queued keeps its place.
    Dpc->Importance = UCHAR(Importance);
}

BOOLEAN KeInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2) {
    std::lock_guard<std::mutex> lk(D().lock);
    return InsertDpcLocked(D(), Dpc, SystemArgument1, SystemArgument2);
}

BOOLEAN KeRemoveQueueDpc(PRKDPC Dpc) {
    Dispatcher& d = D();
    std::lock_guard<std::mutex> lk(d.lock);
    // Also the case for a DPC whose routine is running now, since the mark is cleared before the
    // call. The routine is not waited for.
    if (Dpc->DpcData == nullptr)
        return FALSE;
    d.dpcs.erase(std::find(d.dpcs.begin(), d.dpcs.end(), Dpc));
    Dpc->DpcData = nullptr;
    d.cv.notify_all();
    return TRUE;
}

VOID KeFlushQueuedDpcs() {
    if (!CheckIrql("KeFlushQueuedDpcs", PASSIVE_LEVEL))
        return;
    Dispatcher& d = D();
    ThreadState& self = Self();
    std::unique_lock<std::mutex> lk(d.lock);
    if (MayDrive(d, self)) {
        StepperRole role(d, lk, &self);
        // Includes DPCs that these routines queue in turn.
        while (!d.dpcs.empty())
            RunOneDpc(d, lk);
        return;
    }
    // The stepping thread runs no DPC during a worker's turn: the worker runs
    // them itself.
    if (d.mode == wdk::clock::Mode::Virtual && d.turn == &self) {
        while (!d.dpcs.empty())
            RunOneDpc(d, lk);
        return;
    }
    // Other threads cannot run DPCs themselves, so they wait until the queue is empty and the last
    // routine has returned.
    d.cv.wait(lk, [&] { return d.dpcs.empty() && d.dpcsRunning == 0; });
}

// ------------------------------------------------------------ timers

VOID KeInitializeTimer(PKTIMER Timer) {
    KeInitializeTimerEx(Timer, NotificationTimer);
}

VOID KeInitializeTimerEx(PKTIMER Timer, TIMER_TYPE Type) {
    {
        std::lock_guard<std::mutex> lk(D().lock);
        // Looked up by address, as the contents may not be initialised. Clearing a set timer would
        // wipe fields its pending expiry still reads.
        if (D().timers.count(Timer) != 0) {
            Finding("KeInitializeTimer", Printf("timer %p is set", static_cast<void*>(Timer)));
            return;
        }
    }
    std::memset(Timer, 0, sizeof(*Timer));
    Timer->Header.Type = Type == NotificationTimer ? TimerNotificationObject : TimerSynchronizationObject;
    Timer->Header.Size = sizeof(KTIMER) / sizeof(LONG);
    InitializeListHead(&Timer->Header.WaitListHead);
    InitializeListHead(&Timer->TimerListEntry);
}

BOOLEAN KeSetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc) {
    return KeSetTimerEx(Timer, DueTime, 0, Dpc);
}

BOOLEAN KeSetTimerEx(PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period, PKDPC Dpc) {
    CheckIrql("KeSetTimerEx", DISPATCH_LEVEL);
    if (Period < 0) {
        Finding("KeSetTimerEx", "negative period");
        Period = 0;
    }
    Dispatcher& d = D();
    std::lock_guard<std::mutex> lk(d.lock);
    BOOLEAN wasSet = FALSE;
    auto it = d.timers.find(Timer);
    if (it != d.timers.end()) {
        // An earlier expiry whose callback has already been taken off the schedule cannot be
        // cancelled here, but its id no longer matches and FireTimer ignores it.
        CancelLocked(d, it->second);
        d.timers.erase(it);
        wasSet = TRUE;
    }
    LONGLONG now = NowLocked(d);
    // -20000 at time 5000 gives 25000. Zero or a system time already past gives `now`, so the
    // timer expires as soon as events run.
    LONGLONG due =
        DueTime.QuadPart < 0 ? now - DueTime.QuadPart : std::max(now, DueTime.QuadPart - SystemTimeBias(d, now));
    // Setting a timer again clears an earlier expiry, so waits block until the new one.
    Timer->Header.SignalState = 0;
    Timer->Header.Absolute = DueTime.QuadPart > 0;
    Timer->Dpc = Dpc;
    Timer->Period = Period;
    ArmTimerLocked(d, Timer, due);
    return wasSet;
}

BOOLEAN KeCancelTimer(PKTIMER Timer) {
    Dispatcher& d = D();
    std::lock_guard<std::mutex> lk(d.lock);
    auto it = d.timers.find(Timer);
    if (it == d.timers.end())
        return FALSE;
    // Only future expiries stop. A DPC that the timer has already queued stays queued, and the
    // signal state is left as it is.
    CancelLocked(d, it->second);
    d.timers.erase(it);
    Timer->Header.Inserted = FALSE;
    return TRUE;
}

BOOLEAN KeReadStateTimer(PKTIMER Timer) {
    std::lock_guard<std::mutex> lk(D().lock);
    return Timer->Header.SignalState != 0;
}

// ------------------------------------------------------------ work items

PIO_WORKITEM IoAllocateWorkItem(PDEVICE_OBJECT DeviceObject) {
    auto* item = static_cast<PIO_WORKITEM>(ExAllocatePoolWithTag(NonPagedPool, sizeof(IO_WORKITEM), 'kWoI'));
    if (item == nullptr)
        return nullptr;
    *item = IO_WORKITEM{DeviceObject, nullptr, nullptr, false, false};
    return item;
}

VOID IoFreeWorkItem(PIO_WORKITEM IoWorkItem) {
    {
        std::lock_guard<std::mutex> lk(D().lock);
        // The flag is clear while the routine runs, so a routine may free its own item.
        if (IoWorkItem->Queued) {
            Finding("IoFreeWorkItem", Printf("work item %p is still queued", static_cast<void*>(IoWorkItem)));
            return;
        }
    }
    ExFreePoolWithTag(IoWorkItem, 'kWoI');
}

VOID IoQueueWorkItem(PIO_WORKITEM IoWorkItem, PIO_WORKITEM_ROUTINE WorkerRoutine, WORK_QUEUE_TYPE QueueType,
                     PVOID Context) {
    CheckIrql("IoQueueWorkItem", DISPATCH_LEVEL);
    Dispatcher& d = D();
    std::unique_lock<std::mutex> lk(d.lock);
    if (IoWorkItem->Queued) {
        lk.unlock();
        Finding("IoQueueWorkItem", Printf("work item %p is already queued", static_cast<void*>(IoWorkItem)));
        return;
    }
    // Set before the lock is dropped, so a second attempt to queue the item in the meantime is
    // refused.
    IoWorkItem->Queued = true;
    lk.unlock();
    // As on Windows, the device object outlives a queued item's routine.
    bool referenced = IoWorkItem->DeviceObject != nullptr && TryReferenceObject(IoWorkItem->DeviceObject);
    lk.lock();
    // The fields are filled in before the item enters the queue, because a worker may take it as
    // soon as the lock is free.
    IoWorkItem->Routine = WorkerRoutine;
    IoWorkItem->Context = Context;
    // Remembers whether a reference was really taken, so the worker releases it only then. Without
    // one the item still runs.
    IoWorkItem->DeviceReferenced = referenced;
    d.work.push_back(IoWorkItem);
    // On the virtual clock this does not start a thread for the new item, which waits until the
    // stepping thread hands it over.
    SpawnWorkerIfNeeded(d);
    d.cv.notify_all();
}
