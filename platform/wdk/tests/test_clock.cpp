// The clock and the dispatcher: timers, DPCs, work items, waits and mutexes on
// the virtual clock, and who wakes for a signal on the real-time clock.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ntddk.h"
#include "wdk/sim.h"

namespace {

LARGE_INTEGER Relative(LONGLONG hundredNs) {
    LARGE_INTEGER t;
    t.QuadPart = -hundredNs;
    return t;
}

struct TimerRecord {
    std::vector<LONGLONG> fireTimes;
    std::vector<KIRQL> irqls;
};

VOID RecordTimer(PKDPC, PVOID context, PVOID, PVOID) {
    auto* record = static_cast<TimerRecord*>(context);
    record->fireTimes.push_back(LONGLONG(KeQueryInterruptTime()));
    record->irqls.push_back(KeGetCurrentIrql());
}

TEST(Timer, TwoMillisecondPeriodicTimerFires500TimesInOneSecondAtDispatch) {
    ASSERT_EQ(ExSetTimerResolution(20000, TRUE), 20000u);
    TimerRecord record;
    KTIMER timer;
    KDPC dpc;
    KeInitializeTimer(&timer);
    KeInitializeDpc(&dpc, RecordTimer, &record);
    KeSetTimerEx(&timer, Relative(20000), 2, &dpc);

    wdk::clock::AdvanceMilliseconds(1000);

    ASSERT_EQ(record.fireTimes.size(), 500u);
    for (size_t i = 0; i < record.fireTimes.size(); ++i) {
        EXPECT_EQ(record.fireTimes[i], LONGLONG(i + 1) * 20000) << "firing " << i;
        EXPECT_EQ(record.irqls[i], DISPATCH_LEVEL) << "firing " << i;
    }
    EXPECT_TRUE(KeCancelTimer(&timer));
    EXPECT_FALSE(KeCancelTimer(&timer));
    ExSetTimerResolution(0, FALSE);
}

// The wall clock's UTC time in 100-ns units since 1601.
LONGLONG WallSystemTime() {
    const auto wall = std::chrono::system_clock::now().time_since_epoch();
    return 116444736000000000LL + std::chrono::duration_cast<std::chrono::nanoseconds>(wall).count() / 100;
}

// A virtual clock whose system time follows the wall clock: the system time
// reads the wall clock however far the clock moves, timers keep to the
// virtual clock, an absolute due time counts from the system time, and a
// reset brings back the fixed boot date.
TEST(Timer, SystemTimeCanFollowTheWallClockWhileTimersKeepTheVirtualClock) {
    LARGE_INTEGER fixed;
    KeQuerySystemTime(&fixed);
    EXPECT_EQ(fixed.QuadPart, 134116992000000000LL);

    wdk::clock::SetSystemTimeFollowsWallClock(true);
    wdk::clock::AdvanceMilliseconds(10000);
    LARGE_INTEGER now;
    const LONGLONG before = WallSystemTime();
    KeQuerySystemTime(&now);
    const LONGLONG after = WallSystemTime();
    EXPECT_GE(now.QuadPart, before);
    EXPECT_LE(now.QuadPart, after);

    TimerRecord record;
    KTIMER timer;
    KDPC dpc;
    KeInitializeTimer(&timer);
    KeInitializeDpc(&dpc, RecordTimer, &record);
    KeSetTimer(&timer, Relative(20000), &dpc);
    wdk::clock::AdvanceMilliseconds(2);
    ASSERT_EQ(record.fireTimes.size(), 1u);
    EXPECT_EQ(record.fireTimes[0], 100020000);

    // 30 ms after the system time: due 30 ms on, less the moments spent
    // between the reading and the set.
    LARGE_INTEGER due;
    KeQuerySystemTime(&due);
    due.QuadPart += 300000;
    KeSetTimer(&timer, due, &dpc);
    wdk::clock::AdvanceMilliseconds(25);
    EXPECT_EQ(record.fireTimes.size(), 1u);
    wdk::clock::AdvanceMilliseconds(5);
    ASSERT_EQ(record.fireTimes.size(), 2u);
    EXPECT_GT(record.fireTimes[1], 100270000);

    wdk::ResetMachine();
    KeQuerySystemTime(&now);
    EXPECT_EQ(now.QuadPart, 134116992000000000LL);
}

TEST(Timer, ResolutionRequestsAreCounted) {
    EXPECT_EQ(wdk::TimerResolution(), 156250u);
    EXPECT_EQ(ExSetTimerResolution(20000, TRUE), 20000u);
    EXPECT_EQ(ExSetTimerResolution(10000, TRUE), 10000u);
    EXPECT_EQ(ExSetTimerResolution(1000, TRUE), 5000u);
    EXPECT_EQ(ExSetTimerResolution(0, FALSE), 10000u);
    EXPECT_EQ(ExSetTimerResolution(0, FALSE), 20000u);
    EXPECT_EQ(wdk::OutstandingTimerResolutionRequests(), 1u);
    EXPECT_EQ(ExSetTimerResolution(0, FALSE), 156250u);
    // Withdrawing more than was requested changes nothing.
    EXPECT_EQ(ExSetTimerResolution(0, FALSE), 156250u);
}

TEST(Timer, ResettingASetTimerReplacesItsDueTime) {
    TimerRecord record;
    KTIMER timer;
    KDPC dpc;
    KeInitializeTimer(&timer);
    KeInitializeDpc(&dpc, RecordTimer, &record);
    EXPECT_FALSE(KeSetTimer(&timer, Relative(50000), &dpc));
    EXPECT_TRUE(KeSetTimer(&timer, Relative(30000), &dpc));
    wdk::clock::AdvanceMilliseconds(10);
    ASSERT_EQ(record.fireTimes.size(), 1u);
    EXPECT_EQ(record.fireTimes[0], 30000);

    // An absolute due time in the past fires at once.
    LARGE_INTEGER past;
    KeQuerySystemTime(&past);
    past.QuadPart -= 10000;
    KeSetTimer(&timer, past, &dpc);
    wdk::clock::RunPending();
    EXPECT_EQ(record.fireTimes.size(), 2u);
    EXPECT_TRUE(KeReadStateTimer(&timer));
}

struct Counter {
    std::atomic<int> runs{0};
    std::atomic<int> irql{-1};
};

VOID CountingDpc(PKDPC, PVOID context, PVOID, PVOID) {
    static_cast<Counter*>(context)->runs++;
}

TEST(Dpc, IsQueuedOnceAndRunsWhenTheClockRuns) {
    Counter counter;
    KDPC dpc;
    KeInitializeDpc(&dpc, CountingDpc, &counter);
    EXPECT_TRUE(KeInsertQueueDpc(&dpc, nullptr, nullptr));
    EXPECT_FALSE(KeInsertQueueDpc(&dpc, nullptr, nullptr));
    EXPECT_EQ(counter.runs, 0);
    KeFlushQueuedDpcs();
    EXPECT_EQ(counter.runs, 1);

    EXPECT_TRUE(KeInsertQueueDpc(&dpc, nullptr, nullptr));
    EXPECT_TRUE(KeRemoveQueueDpc(&dpc));
    EXPECT_FALSE(KeRemoveQueueDpc(&dpc));
    wdk::clock::RunPending();
    EXPECT_EQ(counter.runs, 1);
}

struct WorkFromDpc {
    PIO_WORKITEM item;
    Counter counter;
    LONGLONG ranAt = -1;
};

VOID WorkRoutine(PDEVICE_OBJECT, PVOID context) {
    auto* work = static_cast<WorkFromDpc*>(context);
    work->counter.irql = KeGetCurrentIrql();
    work->ranAt = LONGLONG(KeQueryInterruptTime());
    work->counter.runs++;
}

VOID QueueWorkDpc(PKDPC, PVOID context, PVOID, PVOID) {
    auto* work = static_cast<WorkFromDpc*>(context);
    IoQueueWorkItem(work->item, WorkRoutine, DelayedWorkQueue, work);
}

TEST(WorkItem, QueuedFromADpcRunsAtPassiveBeforeTheStepReturns) {
    WorkFromDpc work;
    work.item = IoAllocateWorkItem(nullptr);
    ASSERT_NE(work.item, nullptr);
    KTIMER timer;
    KDPC dpc;
    KeInitializeTimer(&timer);
    KeInitializeDpc(&dpc, QueueWorkDpc, &work);
    KeSetTimer(&timer, Relative(50000), &dpc);

    wdk::clock::AdvanceMilliseconds(4);
    EXPECT_EQ(work.counter.runs, 0);
    wdk::clock::AdvanceMilliseconds(2);
    EXPECT_EQ(work.counter.runs, 1);
    EXPECT_EQ(work.counter.irql, PASSIVE_LEVEL);
    EXPECT_EQ(work.ranAt, 50000);

    IoFreeWorkItem(work.item);
}

struct Sleeper {
    KEVENT done;
    LONGLONG wokeAt = -1;
};

VOID SleepingWork(PDEVICE_OBJECT, PVOID context) {
    auto* sleeper = static_cast<Sleeper*>(context);
    LARGE_INTEGER interval = Relative(30000);
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
    sleeper->wokeAt = LONGLONG(KeQueryInterruptTime());
    KeSetEvent(&sleeper->done, IO_NO_INCREMENT, FALSE);
}

TEST(WorkItem, DelayOnAWorkerEndsWhenTheClockReachesIt) {
    Sleeper sleeper;
    KeInitializeEvent(&sleeper.done, NotificationEvent, FALSE);
    PIO_WORKITEM item = IoAllocateWorkItem(nullptr);
    IoQueueWorkItem(item, SleepingWork, DelayedWorkQueue, &sleeper);

    wdk::clock::AdvanceMilliseconds(2);
    EXPECT_EQ(KeReadStateEvent(&sleeper.done), 0);
    wdk::clock::AdvanceMilliseconds(2);
    EXPECT_EQ(KeReadStateEvent(&sleeper.done), 1);
    EXPECT_EQ(sleeper.wokeAt, 30000);
    IoFreeWorkItem(item);
}

struct Handshake {
    KEVENT ping;
    KEVENT pong;
    std::mutex lock;
    std::vector<std::string> finished;

    void Finish(const char* name) {
        std::lock_guard<std::mutex> held(lock);
        finished.push_back(name);
    }
};

VOID WaitForPing(PDEVICE_OBJECT, PVOID context) {
    auto* h = static_cast<Handshake*>(context);
    KeWaitForSingleObject(&h->ping, Executive, KernelMode, FALSE, nullptr);
    KeSetEvent(&h->pong, 0, FALSE);
    h->Finish("waiter");
}

VOID SendPing(PDEVICE_OBJECT, PVOID context) {
    auto* h = static_cast<Handshake*>(context);
    KeSetEvent(&h->ping, 0, FALSE);
    h->Finish("sender");
}

TEST(WorkItem, AnItemWaitingForALaterOneResumesOnceThatOneHasEnded) {
    Handshake h;
    KeInitializeEvent(&h.ping, NotificationEvent, FALSE);
    KeInitializeEvent(&h.pong, NotificationEvent, FALSE);
    PIO_WORKITEM waiter = IoAllocateWorkItem(nullptr);
    PIO_WORKITEM sender = IoAllocateWorkItem(nullptr);
    // The first blocks until the second runs: one worker alone would deadlock.
    IoQueueWorkItem(waiter, WaitForPing, DelayedWorkQueue, &h);
    IoQueueWorkItem(sender, SendPing, DelayedWorkQueue, &h);
    EXPECT_TRUE(h.finished.empty());
    wdk::clock::RunPending();
    EXPECT_EQ(h.finished, (std::vector<std::string>{"sender", "waiter"}));
    EXPECT_EQ(KeReadStateEvent(&h.pong), 1);
    IoFreeWorkItem(waiter);
    IoFreeWorkItem(sender);
}

// Work items and DPCs of a step, each noting when it ran and whether another
// machine thread ran at the same time.
struct Turns {
    KDPC dpc;
    std::atomic<int> inside{0};
    std::mutex lock;
    std::vector<std::string> order;
    bool overlapped = false;

    // `hold` keeps the caller inside for up to 100 ms of real time, long
    // enough for any other machine thread let loose meanwhile to come in.
    void Run(const char* name, bool hold) {
        bool alone = inside++ == 0;
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(hold ? 100 : 0);
        while (alone && inside == 1 && std::chrono::steady_clock::now() < until) {
            std::this_thread::yield();
        }
        alone = alone && inside == 1;
        {
            std::lock_guard<std::mutex> held(lock);
            order.push_back(name);
            overlapped = overlapped || !alone;
        }
        --inside;
    }
};

VOID TurnDpc(PKDPC, PVOID context, PVOID, PVOID) {
    static_cast<Turns*>(context)->Run("dpc", false);
}

VOID FirstTurn(PDEVICE_OBJECT, PVOID context) {
    auto* turns = static_cast<Turns*>(context);
    KeInsertQueueDpc(&turns->dpc, nullptr, nullptr);
    turns->Run("first", true);
}

VOID SecondTurn(PDEVICE_OBJECT, PVOID context) {
    static_cast<Turns*>(context)->Run("second", false);
}

TEST(WorkItem, AStepRunsOneMachineThreadAtATimeInAFixedOrder) {
    Turns turns;
    KeInitializeDpc(&turns.dpc, TurnDpc, &turns);
    PIO_WORKITEM first = IoAllocateWorkItem(nullptr);
    PIO_WORKITEM second = IoAllocateWorkItem(nullptr);
    IoQueueWorkItem(first, FirstTurn, DelayedWorkQueue, &turns);
    IoQueueWorkItem(second, SecondTurn, DelayedWorkQueue, &turns);
    wdk::clock::RunPending();
    // The DPC the first item queued runs once that item has ended, before the
    // next item starts.
    EXPECT_EQ(turns.order, (std::vector<std::string>{"first", "dpc", "second"}));
    EXPECT_FALSE(turns.overlapped);
    IoFreeWorkItem(first);
    IoFreeWorkItem(second);
}

struct Flush {
    KDPC dpc;
    Counter counter;
    int runsSeenAfterFlush = -1;
};

VOID FlushingWork(PDEVICE_OBJECT, PVOID context) {
    auto* flush = static_cast<Flush*>(context);
    KeInsertQueueDpc(&flush->dpc, nullptr, nullptr);
    KeFlushQueuedDpcs();
    flush->runsSeenAfterFlush = flush->counter.runs;
}

TEST(WorkItem, FlushingTheDpcQueueInItsTurnRunsTheQueuedDpcs) {
    Flush flush;
    KeInitializeDpc(&flush.dpc, CountingDpc, &flush.counter);
    PIO_WORKITEM item = IoAllocateWorkItem(nullptr);
    IoQueueWorkItem(item, FlushingWork, DelayedWorkQueue, &flush);
    wdk::clock::RunPending();
    EXPECT_EQ(flush.runsSeenAfterFlush, 1);
    EXPECT_EQ(flush.counter.runs, 1);
    IoFreeWorkItem(item);
}

TEST(WorkItem, HoldsItsDeviceObjectUntilTheRoutineHasRun) {
    alignas(16) UCHAR deviceStorage[64] = {};
    auto* device = reinterpret_cast<PDEVICE_OBJECT>(deviceStorage);
    bool deleted = false;
    wdk::RegisterKernelObject(device, [&](PVOID) { deleted = true; });
    Handshake h;
    KeInitializeEvent(&h.ping, NotificationEvent, FALSE);
    PIO_WORKITEM item = IoAllocateWorkItem(device);
    IoQueueWorkItem(item, SendPing, DelayedWorkQueue, &h);
    ObDereferenceObject(device);  // the driver deletes its device
    EXPECT_FALSE(deleted);
    wdk::clock::RunPending();
    EXPECT_EQ(h.finished, std::vector<std::string>{"sender"});
    EXPECT_TRUE(deleted);
    IoFreeWorkItem(item);
}

TEST(WorkItem, QueueingAQueuedItemAgainIsAFinding) {
    Handshake h;
    KeInitializeEvent(&h.ping, NotificationEvent, FALSE);
    PIO_WORKITEM item = IoAllocateWorkItem(nullptr);
    IoQueueWorkItem(item, SendPing, DelayedWorkQueue, &h);
    EXPECT_NONFATAL_FAILURE(IoQueueWorkItem(item, SendPing, DelayedWorkQueue, &h), "is already queued");
    wdk::clock::RunPending();
    EXPECT_EQ(h.finished, std::vector<std::string>{"sender"});
    IoFreeWorkItem(item);
}

TEST(Wait, TheWaitingTestThreadStepsTheClockToTheTimeout) {
    KEVENT event;
    KeInitializeEvent(&event, SynchronizationEvent, FALSE);
    LARGE_INTEGER timeout = Relative(70000);
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout), STATUS_TIMEOUT);
    EXPECT_EQ(LONGLONG(KeQueryInterruptTime()), 70000);

    // A past absolute time only polls.
    LARGE_INTEGER past;
    KeQuerySystemTime(&past);
    past.QuadPart -= 1;
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &past), STATUS_TIMEOUT);
    EXPECT_EQ(LONGLONG(KeQueryInterruptTime()), 70000);
}

VOID SetEventDpc(PKDPC, PVOID context, PVOID, PVOID) {
    KeSetEvent(static_cast<PKEVENT>(context), 0, FALSE);
}

TEST(Wait, IsSatisfiedByATimerDpcOnTheWay) {
    KEVENT event;
    KeInitializeEvent(&event, SynchronizationEvent, FALSE);
    KTIMER timer;
    KDPC dpc;
    KeInitializeTimer(&timer);
    KeInitializeDpc(&dpc, SetEventDpc, &event);
    KeSetTimer(&timer, Relative(40000), &dpc);

    LARGE_INTEGER timeout = Relative(1000000);
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout), STATUS_WAIT_0);
    EXPECT_EQ(LONGLONG(KeQueryInterruptTime()), 40000);
    // A synchronization event is reset by the wait it satisfies.
    EXPECT_EQ(KeReadStateEvent(&event), 0);
}

TEST(Wait, AnInfiniteWaitNothingSatisfiesEndsWithAFindingInsteadOfHanging) {
    ExSetTimerResolution(20000, TRUE);
    TimerRecord record;
    KTIMER timer;
    KDPC dpc;
    KeInitializeTimer(&timer);
    KeInitializeDpc(&dpc, RecordTimer, &record);
    KeSetTimerEx(&timer, Relative(10000000), 1000, &dpc);
    KEVENT never;
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    NTSTATUS status = STATUS_SUCCESS;
    EXPECT_NONFATAL_FAILURE(status = KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, nullptr),
                            "KeWaitForSingleObject: waited without a timeout");
    EXPECT_EQ(status, STATUS_TIMEOUT);
    EXPECT_EQ(record.fireTimes.size(), 60u);
    KeCancelTimer(&timer);
    ExSetTimerResolution(0, FALSE);
}

TEST(Wait, TheWaitHookRunsOnlyOnAThreadAboutToBlock) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, TRUE);
    int hooked = 0;
    wdk::clock::SetWaitHook([&] { hooked++; });
    LARGE_INTEGER timeout = Relative(1000);
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout), STATUS_SUCCESS);
    EXPECT_EQ(hooked, 0);
    KeClearEvent(&event);
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout), STATUS_TIMEOUT);
    EXPECT_EQ(hooked, 1);
}

TEST(Wait, WaitAnyReportsTheSignalledObjectAndWaitAllNeedsAll) {
    KEVENT a, b;
    KeInitializeEvent(&a, NotificationEvent, FALSE);
    KeInitializeEvent(&b, NotificationEvent, TRUE);
    PVOID objects[2] = {&a, &b};
    LARGE_INTEGER zero = Relative(0);
    EXPECT_EQ(KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, &zero, nullptr),
              STATUS_WAIT_1);
    EXPECT_EQ(KeWaitForMultipleObjects(2, objects, WaitAll, Executive, KernelMode, FALSE, &zero, nullptr),
              STATUS_TIMEOUT);
    KeSetEvent(&a, 0, FALSE);
    EXPECT_EQ(KeWaitForMultipleObjects(2, objects, WaitAll, Executive, KernelMode, FALSE, &zero, nullptr),
              STATUS_WAIT_0);
}

TEST(Wait, AtDispatchWithATimeoutIsAVerifierFinding) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    LARGE_INTEGER timeout = Relative(10000);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    EXPECT_NONFATAL_FAILURE(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout),
                            "KeWaitForSingleObject: wait with a non-zero timeout at IRQL 2");
    KeLowerIrql(old);
    // The clock did not move: the wait was turned into a poll, not a hang.
    EXPECT_EQ(KeQueryInterruptTime(), 0u);
}

TEST(Mutex, IsReentrantForItsOwner) {
    KMUTEX mutex;
    KeInitializeMutex(&mutex, 0);
    EXPECT_EQ(KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(KeReadStateMutex(&mutex), -1);
    KeReleaseMutex(&mutex, FALSE);
    KeReleaseMutex(&mutex, FALSE);
    EXPECT_EQ(KeReadStateMutex(&mutex), 1);
    EXPECT_NONFATAL_FAILURE(KeReleaseMutex(&mutex, FALSE), "KeReleaseMutex: mutex");
}

TEST(Mutex, ZeroTimeoutTryAtDispatchFailsWhileAnotherThreadHoldsIt) {
    KMUTEX mutex;
    KeInitializeMutex(&mutex, 0);
    KEVENT held, release;
    KeInitializeEvent(&held, NotificationEvent, FALSE);
    KeInitializeEvent(&release, NotificationEvent, FALSE);
    std::thread holder([&] {
        KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr);
        KeSetEvent(&held, 0, FALSE);
        KeWaitForSingleObject(&release, Executive, KernelMode, FALSE, nullptr);
        KeReleaseMutex(&mutex, FALSE);
    });
    KeWaitForSingleObject(&held, Executive, KernelMode, FALSE, nullptr);

    LARGE_INTEGER zero = Relative(0);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    EXPECT_EQ(KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
    KeLowerIrql(old);

    KeSetEvent(&release, 0, FALSE);
    holder.join();
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    EXPECT_EQ(KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, &zero), STATUS_SUCCESS);
    KeLowerIrql(old);
    KeReleaseMutex(&mutex, FALSE);
}

TEST(FastMutex, RaisesToApcAndCatchesASecondAcquire) {
    FAST_MUTEX mutex;
    ExInitializeFastMutex(&mutex);
    ExAcquireFastMutex(&mutex);
    EXPECT_EQ(KeGetCurrentIrql(), APC_LEVEL);
    EXPECT_NONFATAL_FAILURE(ExAcquireFastMutex(&mutex), "already held by this thread");
    ExReleaseFastMutex(&mutex);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    EXPECT_TRUE(ExTryToAcquireFastMutex(&mutex));
    ExReleaseFastMutex(&mutex);
}

TEST(SpinLock, RaisesToDispatchAndChecksTheReleaseLevel) {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KIRQL old;
    KeAcquireSpinLock(&lock, &old);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    EXPECT_EQ(old, PASSIVE_LEVEL);
    KeReleaseSpinLock(&lock, old);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);

    // Released at PASSIVE (acquired at DPC level from a lowered IRQL).
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    KeAcquireSpinLockAtDpcLevel(&lock);
    EXPECT_NONFATAL_FAILURE(KeLowerIrql(PASSIVE_LEVEL), "while holding 1 spin lock");
    EXPECT_NONFATAL_FAILURE(KeReleaseSpinLock(&lock, PASSIVE_LEVEL), "KeReleaseSpinLock: called at IRQL 0");
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    EXPECT_NONFATAL_FAILURE(KeReleaseSpinLock(&lock, PASSIVE_LEVEL), "is not held");
}

TEST(SpinLock, LoweringBelowDispatchWhileHoldingOneIsAFinding) {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KIRQL old;
    KeAcquireSpinLock(&lock, &old);
    EXPECT_NONFATAL_FAILURE(KeLowerIrql(PASSIVE_LEVEL), "KeLowerIrql: lowers to IRQL 0 while holding 1 spin lock");
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    KeReleaseSpinLock(&lock, PASSIVE_LEVEL);
}

TEST(Irql, PagedCodeAboveApcLevelIsAFinding) {
    PAGED_CODE();
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    EXPECT_NONFATAL_FAILURE(PAGED_CODE(), "pageable code called above APC_LEVEL");
    KeLowerIrql(old);
}

TEST(Timer, ReinitializingASetTimerIsAFinding) {
    KTIMER timer;
    KeInitializeTimer(&timer);
    KeSetTimer(&timer, Relative(10000), nullptr);
    EXPECT_NONFATAL_FAILURE(KeInitializeTimer(&timer), "KeInitializeTimer: timer");
    EXPECT_TRUE(KeCancelTimer(&timer));
}

TEST(Stall, AdvancesTheVirtualClockAndRunsWhatFallsDue) {
    Counter counter;
    wdk::clock::ScheduleAt(500, [&] { counter.runs++; });
    KeStallExecutionProcessor(100);
    EXPECT_EQ(KeQueryInterruptTime(), 1000u);
    EXPECT_EQ(counter.runs, 1);
    LARGE_INTEGER frequency;
    EXPECT_EQ(KeQueryPerformanceCounter(&frequency).QuadPart, 1000);
    EXPECT_EQ(frequency.QuadPart, 10000000);
}

struct Poller {
    std::atomic<bool> ready{false};
    int polls = 0;
    LONGLONG readyAt = -1;
};

void PollUntilReady(Poller* p) {
    while (!p->ready && p->polls < 1000) {
        KeStallExecutionProcessor(10);
        p->polls++;
    }
    p->readyAt = LONGLONG(KeQueryInterruptTime());
}

VOID PollingWork(PDEVICE_OBJECT, PVOID context) {
    PollUntilReady(static_cast<Poller*>(context));
}
VOID PollingDpc(PKDPC, PVOID context, PVOID, PVOID) {
    PollUntilReady(static_cast<Poller*>(context));
}

TEST(Stall, TheDeviceKeepsGoingWhileAWorkerOrADpcSpins) {
    Poller fromWork, fromDpc;
    wdk::clock::ScheduleAt(500, [&] { fromWork.ready = true; });
    PIO_WORKITEM item = IoAllocateWorkItem(nullptr);
    IoQueueWorkItem(item, PollingWork, DelayedWorkQueue, &fromWork);
    wdk::clock::RunPending();
    EXPECT_EQ(fromWork.polls, 5);
    EXPECT_EQ(fromWork.readyAt, 500);
    IoFreeWorkItem(item);

    KDPC dpc;
    KeInitializeDpc(&dpc, PollingDpc, &fromDpc);
    wdk::clock::ScheduleAt(1000, [&] { fromDpc.ready = true; });
    KeInsertQueueDpc(&dpc, nullptr, nullptr);
    wdk::clock::RunPending();
    EXPECT_EQ(fromDpc.polls, 5);
    EXPECT_EQ(fromDpc.readyAt, 1000);
}

TEST(Clock, EventsAtTheSameTimeRunInTheOrderScheduled) {
    std::vector<int> order;
    wdk::clock::ScheduleAt(100, [&] { order.push_back(2); });
    wdk::clock::ScheduleAt(50, [&] { order.push_back(1); });
    auto cancelled = wdk::clock::ScheduleAt(100, [&] { order.push_back(99); });
    wdk::clock::ScheduleAt(100, [&] { order.push_back(3); });
    EXPECT_TRUE(wdk::clock::Cancel(cancelled));
    EXPECT_FALSE(wdk::clock::Cancel(cancelled));
    wdk::clock::Advance(100);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

// A thread of this process from /proc: its state letter and its voluntary
// context switches (each a sleep it woke from).
struct TaskState {
    char state = '?';
    long long wakeUps = -1;
};

TaskState ReadTask(const std::filesystem::path& task) {
    TaskState t;
    std::ifstream status(task / "status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("State:", 0) == 0)
            t.state = line[line.find_first_not_of(" \t", 6)];
        else if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
            t.wakeUps = std::stoll(line.substr(line.find(':') + 1));
    }
    return t;
}

TaskState ClockThread() {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (std::getline(comm, name) && name == "wdk clock")
            return ReadTask(task.path());
    }
    return {};
}

// On the real-time clock a completed request signals its caller's event,
// whoever waits: nobody may wake for it but a thread waiting on that event.
TEST(RealTimeWait, ASignalNobodyWaitsForLeavesTheClockThreadAsleep) {
    wdk::clock::SetMode(wdk::clock::Mode::RealTime);
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    while (ClockThread().state != 'S') {
        std::this_thread::yield();
    }
    const long long before = ClockThread().wakeUps;
    ASSERT_GE(before, 0) << "no clock thread";
    for (int i = 0; i < 100; ++i) {
        KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
        KeClearEvent(&event);
        // A thread a signal woke is runnable at once: it is asleep again
        // only once it has run.
        while (ClockThread().state != 'S') {
            std::this_thread::yield();
        }
    }
    // Nothing else is scheduled: the clock thread had no reason to wake.
    EXPECT_LT(ClockThread().wakeUps - before, 10);
}

// Each kind of dispatcher object wakes the thread asleep on it.
TEST(RealTimeWait, EachSignalWakesTheThreadAsleepOnItsObject) {
    wdk::clock::SetMode(wdk::clock::Mode::RealTime);
    KEVENT event;
    KSEMAPHORE semaphore;
    KMUTEX mutex;
    KTIMER timer;
    struct Case {
        const char* name;
        PVOID object;
        std::function<void()> signal;
    };
    const Case cases[] = {
        {"event", &event, [&] { KeSetEvent(&event, IO_NO_INCREMENT, FALSE); }},
        {"semaphore", &semaphore, [&] { KeReleaseSemaphore(&semaphore, IO_NO_INCREMENT, 1, FALSE); }},
        {"mutex", &mutex, [&] { KeReleaseMutex(&mutex, FALSE); }},
        {"timer", &timer, [&] { KeSetTimer(&timer, Relative(1), nullptr); }},
    };
    for (const Case& c : cases) {
        KeInitializeEvent(&event, SynchronizationEvent, FALSE);
        KeInitializeSemaphore(&semaphore, 0, 1);
        KeInitializeMutex(&mutex, 0);
        KeInitializeTimer(&timer);
        KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr);
        std::atomic<pid_t> waiter{0};
        wdk::clock::SetWaitHook([&] { waiter = pid_t(::syscall(SYS_gettid)); });
        // A minute only stands in for a wake-up that never comes: a waiter
        // the signal missed finds its object signalled when that ends.
        const LONGLONG watchdog = 60LL * 10000000;
        NTSTATUS status = STATUS_PENDING;
        LONGLONG waited = watchdog;
        std::thread thread([&] {
            const ULONGLONG started = KeQueryInterruptTime();
            LARGE_INTEGER timeout = Relative(watchdog);
            status = KeWaitForSingleObject(c.object, Executive, KernelMode, FALSE, &timeout);
            waited = LONGLONG(KeQueryInterruptTime() - started);
            if (c.object == &mutex && status == STATUS_SUCCESS)
                KeReleaseMutex(&mutex, FALSE);
        });
        while (waiter == 0 || ReadTask("/proc/self/task/" + std::to_string(waiter)).state != 'S') {
            std::this_thread::yield();
        }
        wdk::clock::SetWaitHook(nullptr);
        c.signal();
        if (c.object != &mutex)
            KeReleaseMutex(&mutex, FALSE);
        thread.join();
        EXPECT_EQ(status, STATUS_SUCCESS) << c.name;
        EXPECT_LT(waited, watchdog) << c.name << ": the signal did not wake the waiter";
    }
}

TEST(Pool, FreeingABlockThatHoldsASetTimerIsRefused) {
    auto* timer = static_cast<PKTIMER>(ExAllocatePoolWithTag(NonPagedPool, sizeof(KTIMER), 'rmiT'));
    KeInitializeTimer(timer);
    KeSetTimer(timer, Relative(10000000), nullptr);
    EXPECT_NONFATAL_FAILURE(ExFreePoolWithTag(timer, 'rmiT'), "still set; the block is not freed");
    EXPECT_TRUE(KeCancelTimer(timer));
    ExFreePoolWithTag(timer, 'rmiT');
}

}  // namespace
