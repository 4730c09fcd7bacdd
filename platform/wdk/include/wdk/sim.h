// The simulated machine behind the kernel layer: the one clock, the devices on
// the I/O bus, interrupt lines, the machine's folders and the verifier's findings.
// Tests, the simulated card and the card host use this; driver code never does.
#pragma once

#include <functional>
#include <string>
#include <vector>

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
inline void AdvanceMicroseconds(LONGLONG us) { Advance(us * 10); }
inline void AdvanceMilliseconds(LONGLONG ms) { Advance(ms * 10000); }

// Virtual mode only: runs what is due now (queued DPCs and work items) without
// moving the clock.
void RunPending();

}  // namespace clock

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
// the line drops.
void SetInterruptLine(ULONG vector, bool asserted);
bool IsInterruptLineAsserted(ULONG vector);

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

// ------------------------------------------------------------------ log and verifier

// Everything DbgPrint/KdPrint wrote since the last ClearLog.
std::vector<std::string> LogLines();
void ClearLog();
// Also echo the log to stderr (the card host turns this on).
void SetLogEcho(bool echo);

// Rule breaks found by the verifier checks (wrong IRQL, double free, leaks...),
// each naming the call. In tests a finding also fails the running test.
std::vector<std::string> VerifierFindings();
void ClearVerifierFindings();
// Called on each finding; the test support sets this to fail the running test.
void SetVerifierHandler(std::function<void(const std::string&)> handler);

// Pool blocks still allocated, by tag; the unload check reports each as a leak.
struct PoolLeak {
    ULONG tag;
    SIZE_T bytes;
    ULONG blocks;
};
std::vector<PoolLeak> OutstandingPool();

// Resets the machine between tests: clock at zero in virtual mode, no devices,
// no pending events, empty log and findings. Pool must already be empty.
void ResetMachine();

}  // namespace wdk
