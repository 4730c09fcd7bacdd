// HAL: port I/O dispatched to the devices on the bus, and interrupt delivery on
// shared level-triggered lines.
#include <atomic>
#include <list>
#include <map>
#include <thread>
#include <vector>

#include "internal.h"

// Routes port reads and writes to the attached device whose range covers them, and runs connected
// service routines while their interrupt line stays asserted. One state object, guarded by a
// single non-recursive mutex, holds the port ranges and the lines; the mutex is released before a
// device or a service routine is called, since these may call back in. Raising a line either
// delivers at once, when the thread's IRQL is low enough, or sets a deferred flag that is picked
// up later. An interrupt must be connected before it can be delivered, and disconnecting waits for
// running service routines before the object is freed.
struct _KINTERRUPT {
    PKSERVICE_ROUTINE ServiceRoutine;
    PVOID ServiceContext;
    PKSPIN_LOCK ActualLock;
    KSPIN_LOCK SpinLock;
    ULONG Vector;
    KIRQL Irql;
    KIRQL SynchronizeIrql;
    KINTERRUPT_MODE Mode;
    BOOLEAN ShareVector;
    int InService;  // deliveries under way; guarded by the HAL lock
};

namespace wdk::detail {
namespace {

// Service routines that claim an interrupt while their line stays asserted
// this many times in a row make a storm.
constexpr int kStormLimit = 10000;

// Covers ports from base up to but not including base + length. The device is only pointed to and
// is never deleted here, so it has to outlive its attachment.
struct PortRange {
    ULONG_PTR base;
    ULONG length;
    PortIoDevice* device;
};

struct Line {
    bool asserted = false;
    // Set while one thread runs the line's routines. Other threads, and calls made from within a
    // routine, then leave the line to that thread, which checks the level again after each pass.
    bool delivering = false;
    bool stormed = false;  // left alone until the device drops the line
    std::list<PKINTERRUPT> interrupts;
};

struct HalState {
    std::mutex lock;
    std::vector<PortRange> ports;
    std::map<ULONG, Line> lines;
    // Written under the lock but atomic, so that InterruptsPending can poll it without locking.
    std::atomic<bool> deferred{false};
};

HalState& H() {
    // Allocated once and not destroyed, so the state remains usable while static objects are torn
    // down at process exit.
    static HalState* h = new HalState;
    return *h;
}

PortIoDevice* FindPort(ULONG_PTR port, ULONG width, ULONG& offset) {
    HalState& h = H();
    std::lock_guard<std::mutex> lk(h.lock);
    for (const PortRange& r : h.ports) {
        // The whole access has to lie inside one range. With base 0x3F8 and length 8, a 2-byte
        // access at 0x3FF ends at 0x401, beyond 0x400, and finds no device. The offset is set only
        // on a match.
        if (port >= r.base && port + width <= r.base + r.length) {
            offset = ULONG(port - r.base);
            return r.device;
        }
    }
    return nullptr;
}

ULONG ReadPort(ULONG_PTR port, ULONG width) {
    ULONG offset = 0;
    PortIoDevice* device = FindPort(port, width, offset);
    if (device == nullptr)
        return width == 4 ? 0xFFFFFFFFu : (1u << (width * 8)) - 1;
    return device->ReadPort(offset, width);
}

void WritePort(ULONG_PTR port, ULONG width, ULONG value) {
    ULONG offset = 0;
    PortIoDevice* device = FindPort(port, width, offset);
    // A write to a port without a device is dropped silently.
    if (device != nullptr)
        device->WritePort(offset, width, value);
}

// The caller holds the HAL lock. The condition has to match the one in DeliverDeferredInterrupts,
// or the flag would announce work that is then not picked up.
bool AnyDeferredLocked(HalState& h) {
    for (auto& [vector, line] : h.lines)
        if (line.asserted && !line.delivering && !line.stormed && !line.interrupts.empty())
            return true;
    return false;
}

std::string InterruptLockName(PKINTERRUPT Interrupt) {
    return Printf("the interrupt spin lock of vector %u", unsigned(Interrupt->Vector));
}

// Runs the service routines of `vector` until the line drops. The caller's IRQL
// must be below the line's.
void Deliver(ULONG vector) {
    HalState& h = H();
    std::unique_lock<std::mutex> lk(h.lock);
    // The reference stays valid while the lock is released below, because std::map does not move
    // its entries when others are added.
    Line& line = h.lines[vector];
    if (line.delivering || line.stormed)
        return;
    line.delivering = true;
    int claimsWhileAsserted = 0;
    while (line.asserted && !line.interrupts.empty()) {
        // The routines run with the lock released, and the list can change meanwhile, so the pass
        // walks a copy. The check that follows only compares pointers; an object that has gone
        // from the list is not dereferenced.
        std::vector<PKINTERRUPT> routines(line.interrupts.begin(), line.interrupts.end());
        bool claimed = false;
        for (PKINTERRUPT interrupt : routines) {
            // Disconnected by a routine that ran before it?
            if (std::find(line.interrupts.begin(), line.interrupts.end(), interrupt) == line.interrupts.end())
                continue;
            // Counted while the lock is still held. This keeps the object alive during the call,
            // as IoDisconnectInterrupt frees it only once the count is back to zero.
            interrupt->InService++;
            // The service routine usually makes its device drop the line, and changing a line's
            // level takes this same mutex.
            lk.unlock();
            ThreadState& self = Self();
            KIRQL previous = self.irql;
            self.irql = interrupt->SynchronizeIrql;
            PKSPIN_LOCK spinLock = interrupt->ActualLock;
            std::atomic_ref<ULONG_PTR> word(*spinLock);
            // The lock word is 0 when free and otherwise holds the owning thread. The exchange
            // takes a free lock in one step; if it is held, SpinForLockWord deals with the wait.
            ULONG_PTR expected = 0;
            if (!word.compare_exchange_strong(expected, reinterpret_cast<ULONG_PTR>(SelfThread()))) {
                SpinForLockWord("interrupt service routine", spinLock, InterruptLockName(interrupt));
            }
            BOOLEAN result = interrupt->ServiceRoutine(interrupt, interrupt->ServiceContext);
            word.store(0);
            // A service routine has to return at the IRQL it was entered with. A mismatch is
            // reported, and the thread's earlier IRQL is restored either way.
            if (self.irql != interrupt->SynchronizeIrql) {
                Finding("interrupt service routine", Printf("returned at IRQL %u instead of %u", unsigned(self.irql),
                                                            unsigned(interrupt->SynchronizeIrql)));
            }
            self.irql = previous;
            lk.lock();
            // Once the lock is next released the object may be freed, so it must not be used after
            // this line.
            interrupt->InService--;
            if (result) {
                claimed = true;
                // The first routine that claims the interrupt ends the pass. If the line is still
                // asserted, another device may be sharing it, and the next pass starts again from
                // the first routine.
                break;
            }
        }
        if (!line.asserted)
            break;
        if (!claimed) {
            // With the line still up and no routine claiming it, another pass would repeat without
            // end. The line is left alone until its level drops.
            line.stormed = true;
            Finding("interrupt", Printf("line %u stays asserted and no service routine claimed it", vector));
            break;
        }
        if (++claimsWhileAsserted >= kStormLimit) {
            line.stormed = true;
            Finding("interrupt",
                    Printf("line %u stays asserted after %d claimed interrupts in a row", vector, claimsWhileAsserted));
            break;
        }
    }
    line.delivering = false;
    // Worked out anew because other lines may still be waiting; simply clearing the flag would
    // lose them.
    h.deferred = AnyDeferredLocked(h);
}

// Takes the highest SynchronizeIrql on the line, so a thread below it is below the level of each
// routine that may run. The caller holds the HAL lock.
KIRQL LineIrql(HalState& h, ULONG vector) {
    KIRQL irql = 0;
    for (PKINTERRUPT i : h.lines[vector].interrupts)
        irql = std::max(irql, i->SynchronizeIrql);
    return irql;
}

}  // namespace

bool InterruptsPending() {
    return H().deferred.load();
}

// Gathers the waiting lines under the lock and delivers after releasing it, as Deliver locks for
// itself. A line that drops in between does no harm, because Deliver checks the level again. The
// result says whether a line was waiting, not whether its interrupt was claimed.
bool DeliverDeferredInterrupts() {
    HalState& h = H();
    std::vector<ULONG> vectors;
    {
        std::lock_guard<std::mutex> lk(h.lock);
        for (auto& [vector, line] : h.lines)
            if (line.asserted && !line.delivering && !line.stormed && !line.interrupts.empty())
                vectors.push_back(vector);
        // Cleared before delivery starts, so an interrupt deferred from now on sets the flag again
        // and is not lost.
        h.deferred = false;
    }
    for (ULONG vector : vectors)
        Deliver(vector);
    return !vectors.empty();
}

void ResetHal() {
    HalState& h = H();
    std::lock_guard<std::mutex> lk(h.lock);
    h.ports.clear();
    for (auto& [vector, line] : h.lines) {
        if (!line.interrupts.empty()) {
            Finding("ResetMachine",
                    Printf("%zu interrupt(s) on line %u still connected", line.interrupts.size(), vector));
        }
    }
    // Also forgets levels and storm marks. Deliver keeps a reference to its line while unlocked,
    // so no delivery may be under way here.
    h.lines.clear();
    h.deferred = false;
}

}  // namespace wdk::detail

using namespace wdk::detail;

namespace wdk {

void AttachPortIoDevice(ULONG_PTR base, ULONG length, PortIoDevice* device) {
    HalState& h = H();
    std::lock_guard<std::mutex> lk(h.lock);
    for (const PortRange& r : h.ports) {
        // Two ranges overlap when each starts before the other ends. Ports 0x3F8-0x3FF and
        // 0x400-0x407 only touch, so both are accepted. On an overlap the earlier device stays and
        // the new one is not attached.
        if (base < r.base + r.length && r.base < base + length) {
            Finding("AttachPortIoDevice",
                    Printf("ports 0x%lx-0x%lx overlap a device already attached", static_cast<unsigned long>(base),
                           static_cast<unsigned long>(base + length - 1)));
            return;
        }
    }
    h.ports.push_back(PortRange{base, length, device});
}

void DetachPortIoDevice(PortIoDevice* device) {
    HalState& h = H();
    std::lock_guard<std::mutex> lk(h.lock);
    // Removes all ranges of the device, since one device may be attached at several bases.
    std::erase_if(h.ports, [&](const PortRange& r) { return r.device == device; });
}

void SetInterruptLine(ULONG vector, bool asserted) {
    SetInterruptLineLevel(vector, asserted);
    if (asserted)
        ServiceInterruptLine(vector);
}

// Records the level only. After raising a line this way the caller needs ServiceInterruptLine to
// have it delivered; SetInterruptLine does both steps.
void SetInterruptLineLevel(ULONG vector, bool asserted) {
    HalState& h = H();
    std::lock_guard<std::mutex> lk(h.lock);
    Line& line = h.lines[vector];
    line.asserted = asserted;
    if (!asserted)
        line.stormed = false;
}

void ServiceInterruptLine(ULONG vector) {
    HalState& h = H();
    bool deliverNow = false;
    {
        std::lock_guard<std::mutex> lk(h.lock);
        Line& line = h.lines[vector];
        // A line that is being delivered needs nothing more, since the delivering thread sees the
        // level itself.
        if (!line.asserted || line.delivering || line.stormed || line.interrupts.empty())
            return;
        // Delivered here when this thread's IRQL lets the interrupt in;
        // otherwise by the clock as soon as it runs next.
        deliverNow = Self().irql < LineIrql(h, vector);
        if (!deliverNow)
            h.deferred = true;
    }
    // Delivery and wake-up both happen after the lock is released. For example, a thread at IRQL 2
    // delivers a line of IRQL 5 itself, while a thread already at 5 defers it and wakes the
    // waiters.
    if (deliverNow) {
        Deliver(vector);
    } else {
        DispatcherCv().notify_all();
    }
}

bool IsInterruptLineAsserted(ULONG vector) {
    HalState& h = H();
    std::lock_guard<std::mutex> lk(h.lock);
    // Uses find rather than indexing, so that a query does not create an entry for an unknown
    // line; such a line counts as not asserted.
    auto it = h.lines.find(vector);
    return it != h.lines.end() && it->second.asserted;
}

ULONG ConnectedInterrupts(ULONG vector) {
    HalState& h = H();
    std::lock_guard<std::mutex> lk(h.lock);
    auto it = h.lines.find(vector);
    return it == h.lines.end() ? 0 : ULONG(it->second.interrupts.size());
}

// Tells whether the calling thread is protected against the line's service routines. With none
// connected there is nothing to exclude and the answer is true; otherwise holding the lock of one
// of its interrupts is enough.
bool InterruptLineSynchronized(ULONG vector) {
    HalState& h = H();
    std::lock_guard<std::mutex> lk(h.lock);
    auto it = h.lines.find(vector);
    if (it == h.lines.end() || it->second.interrupts.empty())
        return true;
    auto self = reinterpret_cast<ULONG_PTR>(SelfThread());
    for (PKINTERRUPT interrupt : it->second.interrupts) {
        if (std::atomic_ref<ULONG_PTR>(*interrupt->ActualLock).load() == self)
            return true;
    }
    return false;
}

}  // namespace wdk

// ------------------------------------------------------------ ports

UCHAR READ_PORT_UCHAR(PUCHAR Port) {
    // The pointer is just the port number in pointer form; it is not dereferenced.
    return UCHAR(ReadPort(ULONG_PTR(Port), 1));
}
USHORT READ_PORT_USHORT(PUSHORT Port) {
    return USHORT(ReadPort(ULONG_PTR(Port), 2));
}
ULONG READ_PORT_ULONG(PULONG Port) {
    return ReadPort(ULONG_PTR(Port), 4);
}
VOID WRITE_PORT_UCHAR(PUCHAR Port, UCHAR Value) {
    WritePort(ULONG_PTR(Port), 1, Value);
}
VOID WRITE_PORT_USHORT(PUSHORT Port, USHORT Value) {
    WritePort(ULONG_PTR(Port), 2, Value);
}
VOID WRITE_PORT_ULONG(PULONG Port, ULONG Value) {
    WritePort(ULONG_PTR(Port), 4, Value);
}

// Reads the same port Count times. Only the buffer position advances, as suits a device that hands
// out its data through a single port. Count is in elements of the port's width, not in bytes.
VOID READ_PORT_BUFFER_UCHAR(PUCHAR Port, PUCHAR Buffer, ULONG Count) {
    for (ULONG i = 0; i < Count; ++i)
        Buffer[i] = READ_PORT_UCHAR(Port);
}
VOID READ_PORT_BUFFER_USHORT(PUSHORT Port, PUSHORT Buffer, ULONG Count) {
    for (ULONG i = 0; i < Count; ++i)
        Buffer[i] = READ_PORT_USHORT(Port);
}
VOID READ_PORT_BUFFER_ULONG(PULONG Port, PULONG Buffer, ULONG Count) {
    for (ULONG i = 0; i < Count; ++i)
        Buffer[i] = READ_PORT_ULONG(Port);
}
VOID WRITE_PORT_BUFFER_UCHAR(PUCHAR Port, PUCHAR Buffer, ULONG Count) {
    for (ULONG i = 0; i < Count; ++i)
        WRITE_PORT_UCHAR(Port, Buffer[i]);
}
VOID WRITE_PORT_BUFFER_USHORT(PUSHORT Port, PUSHORT Buffer, ULONG Count) {
    for (ULONG i = 0; i < Count; ++i)
        WRITE_PORT_USHORT(Port, Buffer[i]);
}
// Writes the elements in buffer order to one unchanging port; here Count is in 4-byte units.
VOID WRITE_PORT_BUFFER_ULONG(PULONG Port, PULONG Buffer, ULONG Count) {
    for (ULONG i = 0; i < Count; ++i)
        WRITE_PORT_ULONG(Port, Buffer[i]);
}

// ------------------------------------------------------------ interrupts

NTSTATUS IoConnectInterrupt(PKINTERRUPT* InterruptObject, PKSERVICE_ROUTINE ServiceRoutine, PVOID ServiceContext,
                            PKSPIN_LOCK SpinLock, ULONG Vector, KIRQL Irql, KIRQL SynchronizeIrql,
                            KINTERRUPT_MODE InterruptMode, BOOLEAN ShareVector, KAFFINITY ProcessorEnableMask,
                            BOOLEAN FloatingSave) {
    if (!CheckIrql("IoConnectInterrupt", PASSIVE_LEVEL))
        return STATUS_INVALID_DEVICE_STATE;
    // The interrupt's IRQL must lie strictly between DISPATCH_LEVEL and PROFILE_LEVEL, and the
    // level its routine runs at may not be below it.
    if (InterruptObject == nullptr || ServiceRoutine == nullptr || SynchronizeIrql < Irql || Irql <= DISPATCH_LEVEL ||
        Irql >= PROFILE_LEVEL) {
        return STATUS_INVALID_PARAMETER;
    }
    HalState& h = H();
    {
        std::lock_guard<std::mutex> lk(h.lock);
        Line& line = h.lines[Vector];
        // Sharing needs both sides to agree: the new interrupt and the one at the front of the
        // list. An empty line accepts either kind.
        bool exclusive = !line.interrupts.empty() && (!ShareVector || !line.interrupts.front()->ShareVector);
        if (exclusive)
            return STATUS_INSUFFICIENT_RESOURCES;
    }
    auto* interrupt = static_cast<PKINTERRUPT>(ExAllocatePoolWithTag(NonPagedPool, sizeof(KINTERRUPT), 'tnIK'));
    if (interrupt == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    *interrupt = KINTERRUPT{ServiceRoutine, ServiceContext,  nullptr,       0,           Vector,
                            Irql,           SynchronizeIrql, InterruptMode, ShareVector, 0};
    // The interrupt's own lock can be used only now that the object has its final address. A lock
    // passed by the caller lets several interrupts exclude one another.
    interrupt->ActualLock = SpinLock != nullptr ? SpinLock : &interrupt->SpinLock;
    bool deliver;
    {
        std::lock_guard<std::mutex> lk(h.lock);
        Line& line = h.lines[Vector];
        line.interrupts.push_back(interrupt);
        // The line may already be up when its first routine arrives. Delivery is then left to the
        // deferred path instead of running the routine inside this call.
        deliver = line.asserted && !line.delivering;
        if (deliver)
            h.deferred = true;
    }
    *InterruptObject = interrupt;
    if (deliver)
        DispatcherCv().notify_all();
    return STATUS_SUCCESS;
}

VOID IoDisconnectInterrupt(PKINTERRUPT InterruptObject) {
    if (!CheckIrql("IoDisconnectInterrupt", PASSIVE_LEVEL))
        return;
    HalState& h = H();
    {
        std::unique_lock<std::mutex> lk(h.lock);
        auto it = h.lines.find(InterruptObject->Vector);
        bool found = it != h.lines.end() && std::find(it->second.interrupts.begin(), it->second.interrupts.end(),
                                                      InterruptObject) != it->second.interrupts.end();
        if (!found) {
            lk.unlock();
            Finding("IoDisconnectInterrupt",
                    Printf("interrupt %p is not connected", static_cast<void*>(InterruptObject)));
            return;
        }
        // Taken off the list before waiting, so that no new delivery of it can begin; after that
        // the in-service count can only fall.
        it->second.interrupts.remove(InterruptObject);
    }
    // A service routine running on another thread finishes before the object goes.
    for (;;) {
        {
            std::lock_guard<std::mutex> lk(h.lock);
            if (InterruptObject->InService == 0)
                break;
        }
        // The lock is free between the checks, as Deliver needs it to lower the count.
        std::this_thread::yield();
    }
    ExFreePoolWithTag(InterruptObject, 'tnIK');
}

// Returns the previous IRQL, which the caller must pass to KeReleaseInterruptSpinLock.
KIRQL KeAcquireInterruptSpinLock(PKINTERRUPT Interrupt) {
    ThreadState& self = Self();
    KIRQL old = self.irql;
    if (old > Interrupt->SynchronizeIrql) {
        Finding("KeAcquireInterruptSpinLock", Printf("called at IRQL %u, above the interrupt's IRQL %u", unsigned(old),
                                                     unsigned(Interrupt->SynchronizeIrql)));
    }
    // Raised before the lock is taken. Otherwise the interrupt could be delivered on this thread
    // while it holds the lock, and the service routine would wait for its own thread. The maximum
    // ensures that the IRQL is never lowered here.
    self.irql = std::max(old, Interrupt->SynchronizeIrql);
    std::atomic_ref<ULONG_PTR> word(*Interrupt->ActualLock);
    ULONG_PTR expected = 0;
    if (!word.compare_exchange_strong(expected, reinterpret_cast<ULONG_PTR>(SelfThread()))) {
        SpinForLockWord("KeAcquireInterruptSpinLock", Interrupt->ActualLock, InterruptLockName(Interrupt));
    }
    return old;
}

VOID KeReleaseInterruptSpinLock(PKINTERRUPT Interrupt, KIRQL OldIrql) {
    std::atomic_ref<ULONG_PTR> word(*Interrupt->ActualLock);
    // A thread that does not own the lock leaves both the lock word and its IRQL untouched.
    if (word.load() != reinterpret_cast<ULONG_PTR>(SelfThread())) {
        Finding("KeReleaseInterruptSpinLock", "the interrupt spin lock is not held by this thread");
        return;
    }
    // The lock must be free before deferred interrupts are delivered below, because their service
    // routine takes it again on this same thread.
    word.store(0);
    Self().irql = OldIrql;
    // An interrupt that came in while the lock was held is taken now.
    if (InterruptsPending() && OldIrql < Interrupt->Irql && !Self().stepping)
        DeliverDeferredInterrupts();
}

BOOLEAN KeSynchronizeExecution(PKINTERRUPT Interrupt, PKSYNCHRONIZE_ROUTINE SynchronizeRoutine,
                               PVOID SynchronizeContext) {
    // While the lock is held and the IRQL raised, the interrupt's service routine cannot run
    // alongside SynchronizeRoutine, so the two can share data. The routine's result is passed back
    // unchanged.
    KIRQL old = KeAcquireInterruptSpinLock(Interrupt);
    BOOLEAN result = SynchronizeRoutine(SynchronizeContext);
    KeReleaseInterruptSpinLock(Interrupt, old);
    return result;
}
