// Kernel timers: CTimerOneShot and CTimerPeriodic.
#include "timers.h"

#include "pooltag.h"

#define TIMER_POOL_TAG PoolTag("TIME")

// 2 ms in 100-ns units, the resolution every timer object asks for.
#define TIMER_RESOLUTION 20000

namespace {

// The new object starts with no reference, and the query for IID_IUnknown adds the single one the
// caller receives. Neither constructor sets the record, the slots or the counts that later methods
// read, so they depend on this pool allocation arriving zeroed.
template <typename T>
NTSTATUS CreateTimer(PUNKNOWN* Timer) {
    if (Timer == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    T* timer = new (NonPagedPool, TIMER_POOL_TAG) T(NULL);
    if (timer == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NTSTATUS status = timer->NonDelegatingQueryInterface(IID_IUnknown, reinterpret_cast<PVOID*>(Timer));
    if (!NT_SUCCESS(status)) {
        delete timer;
    }
    return status;
}

}  // namespace

// ---------------------------------------------------------------- one-shot timer

CTimerOneShot::CTimerOneShot(PUNKNOWN OuterUnknown) : CUnknown(OuterUnknown) {
    KeInitializeSpinLock(&m_RecordLock);
    KeInitializeDpc(&m_Dpc, TimerDpc, this);
    KeInitializeTimer(&m_Timer);
    ExSetTimerResolution(TIMER_RESOLUTION, TRUE);
}

// KeFlushQueuedDpcs needs PASSIVE_LEVEL, so the last reference has to be released there.
// Cancelling comes before flushing, so that the timer cannot queue another DPC behind the flush.
CTimerOneShot::~CTimerOneShot() {
    ExSetTimerResolution(0, FALSE);
    KeCancelTimer(&m_Timer);
    // The DPC may already be queued; it must not run on freed memory.
    KeFlushQueuedDpcs();
}

NTSTATUS CTimerOneShot::Create(PUNKNOWN* Timer) {
    return CreateTimer<CTimerOneShot>(Timer);
}

STDMETHODIMP_(NTSTATUS) CTimerOneShot::NonDelegatingQueryInterface(REFIID Iid, PVOID* Object) {
    if (IsEqualGUIDAligned(Iid, IID_IUnknown) || IsEqualGUIDAligned(Iid, IID_ITimerCallbacks)) {
        *Object = PVOID(static_cast<PTIMERONESHOT>(this));
        AddRef();
        return STATUS_SUCCESS;
    }
    *Object = NULL;
    return STATUS_INVALID_PARAMETER;
}

STDMETHODIMP_(NTSTATUS) CTimerOneShot::Set(const TIMER_CALLBACK_RECORD* Record, PULONG Result) {
    KIRQL irql;
    KeAcquireSpinLock(&m_RecordLock, &irql);
    // The record is stored before the timer is set, because even the shortest delay must find it
    // in place when the DPC runs.
    m_Record = *Record;
    KeReleaseSpinLock(&m_RecordLock, irql);
    *Result = 0;
    LARGE_INTEGER dueTime;
    // Negative due times are relative. A Delay of 20000 becomes -20000, 2 ms from now; the cast to
    // ULONG caps the wait at about 429 seconds.
    dueTime.QuadPart = -static_cast<LONGLONG>(static_cast<ULONG>(Record->Delay));
    // KeSetTimer returns TRUE when the timer was still pending; it has then already been re-armed,
    // so this failure status still leaves a running timer.
    if (KeSetTimer(&m_Timer, dueTime, &m_Dpc)) {
        *Result = 0xFFFFFFFF;
        return STATUS_INVALID_PARAMETER;
    }
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CTimerOneShot::Cancel() {
    KIRQL irql;
    KeAcquireSpinLock(&m_RecordLock, &irql);
    // A non-null callback means armed. TimerDpc clears it when it fires, so cancelling after that
    // reports STATUS_INVALID_PARAMETER.
    const BOOLEAN armed = m_Record.Callback != NULL;
    // Clearing the callback also disarms a DPC that is already queued, which KeCancelTimer cannot
    // recall. A callback already taken by the DPC is not waited for.
    m_Record.Callback = NULL;
    KeReleaseSpinLock(&m_RecordLock, irql);
    if (!armed) {
        return STATUS_INVALID_PARAMETER;
    }
    KeCancelTimer(&m_Timer);
    return STATUS_SUCCESS;
}

VOID CTimerOneShot::TimerDpc(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2) {
    auto timer = static_cast<CTimerOneShot*>(DeferredContext);
    // Taken before the call: a callback, or a caller meanwhile, may arm the
    // timer again, and that arm must stand.
    KeAcquireSpinLockAtDpcLevel(&timer->m_RecordLock);
    const TIMER_CALLBACK_RECORD record = timer->m_Record;
    timer->m_Record.Callback = NULL;
    KeReleaseSpinLockFromDpcLevel(&timer->m_RecordLock);
    if (record.Callback != NULL) {
        // Runs with the lock released, since the callback may call Set or Cancel, which acquire
        // the same lock.
        record.Callback(record.Context, NULL, 0);
    }
}

// ---------------------------------------------------------------- periodic timer

CTimerPeriodic::CTimerPeriodic(PUNKNOWN OuterUnknown) : CUnknown(OuterUnknown) {
    KeInitializeSpinLock(&m_SlotLock);
    // Starts signalled, matching a count of zero ticks in flight.
    KeInitializeEvent(&m_TickIdle, NotificationEvent, TRUE);
    KeInitializeDpc(&m_Dpc, TimerDpc, this);
    KeInitializeTimer(&m_Timer);
    ExSetTimerResolution(TIMER_RESOLUTION, TRUE);
    m_ulPeriodMs = 2;
}

CTimerPeriodic::~CTimerPeriodic() {
    for (auto& slot : m_Slots) {
        slot.Callback = NULL;
    }
    KeCancelTimer(&m_Timer);
    // A DPC still queued sees zero here and returns without calling anything; one already past
    // that test is waited out by the flush below.
    m_lOccupied = 0;
    ExSetTimerResolution(0, FALSE);
    KeFlushQueuedDpcs();
}

NTSTATUS CTimerPeriodic::Create(PUNKNOWN* Timer) {
    return CreateTimer<CTimerPeriodic>(Timer);
}

STDMETHODIMP_(NTSTATUS) CTimerPeriodic::NonDelegatingQueryInterface(REFIID Iid, PVOID* Object) {
    if (IsEqualGUIDAligned(Iid, IID_IUnknown) || IsEqualGUIDAligned(Iid, IID_ITimerCallbacks)) {
        *Object = PVOID(static_cast<PTIMERPERIODIC>(this));
        AddRef();
        return STATUS_SUCCESS;
    }
    *Object = NULL;
    return STATUS_INVALID_PARAMETER;
}

STDMETHODIMP_(NTSTATUS) CTimerPeriodic::AddCallback(const TIMER_CALLBACK_RECORD* Record, PULONG Slot) {
    KIRQL oldIrql;
    KeAcquireSpinLock(&m_SlotLock, &oldIrql);
    ULONG index = 0;
    // A null callback marks a free slot, so Record must carry a non-null one. The lowest free
    // index is used, and a removed slot's index can be handed out again.
    while (index < PERIODIC_TIMER_SLOTS && m_Slots[index].Callback != NULL) {
        ++index;
    }
    if (index == PERIODIC_TIMER_SLOTS) {
        KeReleaseSpinLock(&m_SlotLock, oldIrql);
        DbgPrint("[CTimerPeriodic::AddCallback] all %d slots are taken\n", PERIODIC_TIMER_SLOTS);
        return STATUS_INVALID_PARAMETER;
    }

    m_Slots[index] = *Record;
    *Slot = index;
    if (m_lOccupied == 0) {
        // A positive due time is absolute; one long past fires at once.
        LARGE_INTEGER dueTime;
        dueTime.QuadPart = static_cast<LONGLONG>(m_ulPeriodMs) * 10000;
        // The period is in milliseconds, unlike the due time. The first tick may fire at once, but
        // it needs m_SlotLock and so sees the count only after the increment below.
        KeSetTimerEx(&m_Timer, dueTime, static_cast<LONG>(m_ulPeriodMs), &m_Dpc);
    }
    ++m_lOccupied;
    KeReleaseSpinLock(&m_SlotLock, oldIrql);
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CTimerPeriodic::RemoveCallback(ULONG Slot) {
    KIRQL oldIrql;
    KeAcquireSpinLock(&m_SlotLock, &oldIrql);
    if (Slot >= PERIODIC_TIMER_SLOTS || m_Slots[Slot].Callback == NULL) {
        KeReleaseSpinLock(&m_SlotLock, oldIrql);
        return STATUS_INVALID_PARAMETER;
    }
    m_Slots[Slot].Callback = NULL;
    if (--m_lOccupied == 0) {
        KeCancelTimer(&m_Timer);
    }
    // Sampled under the lock that cleared the slot, so a tick holding an older copy is counted
    // here.
    const BOOLEAN ticking = m_lTicksInFlight != 0;
    KeReleaseSpinLock(&m_SlotLock, oldIrql);

    // A tick that took its copy of the slots before the removal may still be
    // calling this callback; ticks that start now no longer see it.
    if (ticking && oldIrql < DISPATCH_LEVEL) {
        // Waiting is not allowed at DISPATCH_LEVEL, where a callback removing itself would also
        // wait for its own tick. Such callers skip this and must keep the context alive until the
        // tick ends.
        KeWaitForSingleObject(&m_TickIdle, Executive, KernelMode, FALSE, NULL);
    }
    return STATUS_SUCCESS;
}

VOID CTimerPeriodic::TimerDpc(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2) {
    auto timer = static_cast<CTimerPeriodic*>(DeferredContext);
    TIMER_CALLBACK_RECORD slots[PERIODIC_TIMER_SLOTS];
    KeAcquireSpinLockAtDpcLevel(&timer->m_SlotLock);
    // The last removal can cancel the timer after this DPC was queued.
    if (timer->m_lOccupied <= 0) {
        KeReleaseSpinLockFromDpcLevel(&timer->m_SlotLock);
        return;
    }
    RtlCopyMemory(slots, timer->m_Slots, sizeof(slots));
    // Ticks can overlap on different processors: the count goes 0, 1, 2, and only the first clears
    // the event.
    if (timer->m_lTicksInFlight++ == 0) {
        KeClearEvent(&timer->m_TickIdle);
    }
    KeReleaseSpinLockFromDpcLevel(&timer->m_SlotLock);

    // The calls use the private copy without the lock, so callbacks may add or remove slots; a
    // change shows from the next tick.
    for (const auto& slot : slots) {
        if (slot.Callback != NULL) {
            slot.Callback(slot.Context, NULL, 0);
        }
    }

    KeAcquireSpinLockAtDpcLevel(&timer->m_SlotLock);
    // Only the last overlapping tick signals. Doing so under the lock keeps the event in step with
    // the count, so a new tick cannot clear it in between.
    if (--timer->m_lTicksInFlight == 0) {
        KeSetEvent(&timer->m_TickIdle, IO_NO_INCREMENT, FALSE);
    }
    KeReleaseSpinLockFromDpcLevel(&timer->m_SlotLock);
}
