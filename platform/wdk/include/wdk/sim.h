// The simulated machine behind the kernel layer: the one clock, the devices on
// the I/O bus, interrupt lines, the machine's folders and the verifier's findings.
// Tests, the simulated card and the card host use this; driver code never does.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "wdk/ex.h"
#include "wdk/ke.h"
#include "wdk/ntdef.h"

namespace wdk {

// ------------------------------------------------------------------ the clock
//
// One clock drives every timer, DPC, work item, stall, the card's DMA and its
// interrupts. Time is counted in 100-ns units since the machine started (the
// interrupt time). In virtual mode (the default, for tests) time moves only when
// a test advances it, and everything due in between happens in time order;
// busy-wait stalls advance it too. In real-time mode (the card host) a clock
// thread follows the wall clock.
namespace clock {

enum class Mode { Virtual, RealTime };

void SetMode(Mode mode);
Mode GetMode();

// The system time (KeQuerySystemTime, absolute due times) is the interrupt
// time after a boot time: a fixed date in virtual mode, the wall clock's date
// in real-time mode. With `follow` it is the wall clock's time in virtual
// mode too, while timers, DPCs and waits stay on the virtual clock: a card
// host on the virtual clock serves programs whose stamps come from the wall
// clock. ResetMachine turns it off.
void SetSystemTimeFollowsWallClock(bool follow);

// Current interrupt time in 100-ns units.
LONGLONG Now();

using EventId = ULONGLONG;

// Runs `callback` at absolute time `when` (100-ns units) at DISPATCH_LEVEL on the
// clock's thread. Events due at the same time run in the order they were
// scheduled. Returns an id for Cancel; never 0.
EventId ScheduleAt(LONGLONG when, std::function<void()> callback);
// Returns true when the event was still pending.
bool Cancel(EventId id);

// Virtual mode only: moves the clock forward by `delta` (100-ns units), running
// every event, DPC and work item that falls due on the way, in order. Returns
// once everything due up to the new time has run, work items included.
void Advance(LONGLONG delta);
inline void AdvanceMicroseconds(LONGLONG us) {
    Advance(us * 10);
}
inline void AdvanceMilliseconds(LONGLONG ms) {
    Advance(ms * 10000);
}

// Virtual mode only: runs what is due now (clock events, queued DPCs and work
// items) without moving the clock.
void RunPending();

// Makes the calling thread the machine's own thread (below), as ResetMachine
// does for the thread that calls it: the card host's main thread, which boots
// and stops the machine while its clients' threads only wait.
void SetMachineThread();

// Waits and stalls on the virtual clock
// -------------------------------------
// Only one thread steps the clock at a time: the thread inside Advance or
// RunPending, or a waiting thread that took over stepping (below). A step is
// one interleaving, the same every run, with one machine thread running at a
// time: DPCs, timer DPCs, ScheduleAt callbacks and deferred interrupts run on
// the stepping thread at DISPATCH_LEVEL, in queue and time order; when none is
// left, it gives one worker thread its turn (the first worker whose wait is
// satisfied, in the order they began waiting, else a worker taking the next
// queued work item) and waits until that worker finishes its item or blocks
// in a wait, then goes on. A DPC or work item queued outside a step, or a
// worker's wait satisfied outside one, waits for the next step, so tests stay
// deterministic. A worker that calls KeFlushQueuedDpcs in its turn runs the
// queued DPCs itself.
//
// - A wait with a timeout on a worker thread registers its deadline; the
//   stepping thread moves the clock to it and the wait times out there.
// - A wait on the machine's own thread (the one that called ResetMachine,
//   i.e. the test's thread; before any reset, the first thread to step) when
//   nobody else is stepping makes that thread step the clock itself: it runs
//   what is due, then moves time on, event by event, until the wait is
//   satisfied or its timeout is reached. An infinite wait with nothing left to
//   run blocks until another thread signals the object; one that the clock
//   carries through 60 s of machine time unsatisfied (a periodic timer keeps
//   it going) is taken for a hung test: a verifier finding, STATUS_TIMEOUT.
// - A wait on any other thread just registers its deadline and blocks; the
//   machine's thread moves the clock. Such threads (a test's own, a host's
//   connections) are not machine threads: they run beside the step.
// - KeStallExecutionProcessor below DISPATCH_LEVEL on the machine's thread
//   behaves like Advance(stall); elsewhere (other threads, DISPATCH_LEVEL and
//   above, inside a step) it moves the clock forward and runs the clock events
//   that fell due (the devices keep going while the processor spins) on the
//   stalling thread, at its IRQL if above DISPATCH_LEVEL; queued DPCs and
//   work items wait for the next step. A stall may leave Advance ending
//   slightly past its target.
// - Advance and RunPending return only when no work item is running or
//   runnable: every worker is idle or blocked in a wait that cannot be
//   satisfied yet.
//
// In real-time mode a clock thread runs timers and DPCs, work items run on
// worker threads as soon as they are queued, several at once, and waits
// follow the wall clock.

// A hook on waits that block: runs on a thread whose wait finds its objects
// not signalled, just before it blocks. Tests use it to know that a thread is
// held at a lock. An empty hook removes it; ResetMachine clears it.
void SetWaitHook(std::function<void()> hook);

}  // namespace clock

// ------------------------------------------------------------------ timer resolution

// The resolution timers run at now (100-ns units) and the requests made through
// ExSetTimerResolution that are still in force.
ULONG TimerResolution();
ULONG OutstandingTimerResolutionRequests();

// ------------------------------------------------------------------ the I/O bus
//
// A device answering a range of I/O ports (READ_PORT_* / WRITE_PORT_*).
// `width` is 1, 2 or 4 bytes; `offset` is relative to the range's base.
class PortIoDevice {
public:
    virtual ~PortIoDevice() = default;
    virtual ULONG ReadPort(ULONG offset, ULONG width) = 0;
    virtual void WritePort(ULONG offset, ULONG width, ULONG value) = 0;
};

void AttachPortIoDevice(ULONG_PTR base, ULONG length, PortIoDevice* device);
void DetachPortIoDevice(PortIoDevice* device);

// Level-triggered interrupt lines: a device asserts its line while it has a
// pending source. While a line is asserted and interrupts are connected to it,
// their service routines run at the line's device IRQL until one claims it and
// the line drops. Asserting runs them at once on the calling thread when its
// IRQL is below the line's; otherwise (say, inside KeSynchronizeExecution) as
// soon as the interrupt spin lock is released or the clock next runs. A line
// that stays asserted after every routine declined it, or after 10000 claims
// in a row, is a verifier finding and is left alone until it drops.
void SetInterruptLine(ULONG vector, bool asserted);
// SetInterruptLine in two halves, for a device that decides its line under a
// lock of its own: the level is set under that lock, so the machine hears
// rises and drops in the order the device made them; the service routines run
// from ServiceInterruptLine, called with none of the device's locks held, as
// they take the interrupt's spin lock (which a synchronized writer may hold
// while it waits for the device) and read the device.
void SetInterruptLineLevel(ULONG vector, bool asserted);
void ServiceInterruptLine(ULONG vector);
bool IsInterruptLineAsserted(ULONG vector);
// The interrupts connected to `vector` now.
ULONG ConnectedInterrupts(ULONG vector);
// True while no interrupt is connected to `vector`, or while the calling thread
// holds the spin lock of one that is (in its service routine or inside
// KeSynchronizeExecution). A device asks it to check that registers its
// service routine also writes are written in step with it.
bool InterruptLineSynchronized(ULONG vector);

// ------------------------------------------------------------------ machine folders
//
// Kernel paths ("\SystemRoot\...", "\DosDevices\C:\...", "\??\C:\...") map into
// these folders; the registry store persists to `registryFile`.
struct MachineRoots {
    std::string driveC;        // the C: drive
    std::string systemRoot;    // \SystemRoot, normally <driveC>/windows
    std::string registryFile;  // the persisted registry store; empty keeps it in memory
};
void SetMachineRoots(const MachineRoots& roots);
const MachineRoots& GetMachineRoots();

// A hook on file writes: before each ZwWriteFile to a file whose host path
// ends with `pathSuffix`, the hook runs on the writing thread with the length
// asked for. It may wait on the machine's clock to delay the write; a failure
// status it returns fails the write with nothing written. An empty hook
// removes it; ResetMachine clears it.
using FileWriteHook = std::function<NTSTATUS(ULONG length)>;
void SetFileWriteHook(const std::string& pathSuffix, FileWriteHook hook);

// Simulates a crash of the machine in the middle of the next store write: the
// write stops after `bytesWritten` bytes of the new content, the store on disk
// is left as it was, and the in-memory store goes back to the disk content.
// The call that caused the write fails with STATUS_IO_DEVICE_ERROR.
void SimulateCrashDuringNextRegistryWrite(SIZE_T bytesWritten);
// Throws the in-memory store away and loads it again from `registryFile`, as
// a restart does. A store file that cannot be read is renamed aside
// (<file>.corrupt-<n>), reported in the log, and the store starts empty.
void ReloadRegistry();

// ------------------------------------------------------------------ clients
//
// The card host serves several client processes. The thread handling a request
// marks whose it is; PsGetCurrentProcessId returns it and
// ObReferenceObjectByHandle resolves handles in that client's name.
void SetCurrentClient(ULONG clientId);
ULONG CurrentClient();
// The client's process has exited: every routine registered with
// PsSetCreateProcessNotifyRoutineEx is told, in the client's name.
void RaiseProcessExit(ULONG clientId);
class ScopedClient {
public:
    explicit ScopedClient(ULONG clientId) : previous_(CurrentClient()) { SetCurrentClient(clientId); }
    ~ScopedClient() { SetCurrentClient(previous_); }
    ScopedClient(const ScopedClient&) = delete;
    ScopedClient& operator=(const ScopedClient&) = delete;

private:
    ULONG previous_;
};

// How the object manager reaches events behind client handles.
struct EventHandleBinding {
    // The event `handle` names in client `clientId`'s process, or nullptr when
    // it names none (the reference then fails with STATUS_INVALID_HANDLE).
    std::function<PKEVENT(HANDLE handle, ULONG clientId)> resolve;
    // The driver dropped its last reference to an event `resolve` returned.
    std::function<void(PKEVENT event)> release;
    // KeSetEvent signalled an event `resolve` returned that the
    // driver still references. Runs on the signalling thread, at any IRQL up to
    // DISPATCH_LEVEL: it must not block.
    std::function<void(PKEVENT event)> signalled;
};
void SetEventHandleBinding(EventHandleBinding binding);

// Reference counting for other kernel objects (the I/O manager's): the object
// starts with one reference; when ObDereferenceObject drops the last one,
// `onLastReference` runs.
void RegisterKernelObject(PVOID object, std::function<void(PVOID object)> onLastReference);

// ------------------------------------------------------------------ kernel version

struct KernelVersion {
    ULONG major = 6;
    ULONG minor = 1;
    ULONG build = 7601;
    ULONG servicePack = 1;
    bool checkedBuild = false;
    // Whether MmGetSystemRoutineAddress finds RtlIsNtDdiVersionAvailable.
    bool exportsRtlIsNtDdiVersionAvailable = true;
};
void SetKernelVersion(const KernelVersion& version);
const KernelVersion& GetKernelVersion();

// ------------------------------------------------------------------ pool

// Size of the shared arena behind non-paged pool (default 64 MiB); takes effect
// when the arena is next created (first use, or ResetMachine with no blocks).
void SetArenaSize(SIZE_T bytes);
// The arena's file under /dev/shm, created on first use; other processes may
// map it. Offsets of non-paged blocks within it, -1 for any other pointer.
std::string ArenaPath();
LONGLONG ArenaOffsetOf(const void* p);
PVOID ArenaBase();
SIZE_T ArenaSize();
// The card's bus sees the arena from this address up (below 4 GiB).
constexpr ULONGLONG kArenaBusBase = 0x10000000;
// The bus address of arena memory; 0 for any other pointer.
ULONGLONG ArenaBusAddress(const void* p);
// The arena memory at a bus address, or null unless all `length` bytes from
// there lie in the arena.
PVOID ArenaAtBusAddress(ULONGLONG address, SIZE_T length);

// Decides whether an allocation may succeed (tests use it to make allocations
// fail); cleared by ResetMachine.
void SetPoolAllocationFilter(std::function<bool(POOL_TYPE type, SIZE_T bytes, ULONG tag)> allow);

// ------------------------------------------------------------------ log and verifier

// What DbgPrint/KdPrint wrote since the last ClearLog, one line each (without
// the '\n'; the most recent 100000 lines at most).
std::vector<std::string> LogLines();
void ClearLog();
// Also echo the log to stderr (the card host turns this on).
void SetLogEcho(bool echo);
// While it lives, what this thread writes to the log is also appended to
// `text` (the card host keeps what a client's request made the driver say).
class ScopedLogCapture {
public:
    explicit ScopedLogCapture(std::string* text);
    ~ScopedLogCapture();
    ScopedLogCapture(const ScopedLogCapture&) = delete;
    ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;

private:
    std::string* previous_;
};

// Rule breaks found by the verifier checks (wrong IRQL, double free, leaks...),
// each naming the call. In tests a finding also fails the running test.
std::vector<std::string> VerifierFindings();
void ClearVerifierFindings();
// Called on each finding; the test support sets this to fail the running test.
// Without a handler findings go to stderr.
void SetVerifierHandler(std::function<void(const std::string&)> handler);
// Records a finding; other parts of the platform layer report their own rule
// breaks through this. Name the call first: "IoCompleteRequest: ...".
void ReportVerifierFinding(const std::string& finding);

// Pool blocks still allocated, by tag; the unload check reports each as a leak.
struct PoolLeak {
    ULONG tag;
    SIZE_T bytes;
    ULONG blocks;
};
std::vector<PoolLeak> OutstandingPool();

// Kernel handles (keys, files) the driver has not closed, one line each.
std::vector<std::string> OpenHandles();

// Resets the machine between tests: clock at zero in virtual mode, no devices,
// no interrupt lines, no pending events, timer resolution requests or client
// bindings, an empty in-memory registry, no machine folders, default kernel
// version, empty log and findings. Pool should already be empty; blocks left
// over are released.
void ResetMachine();

}  // namespace wdk
