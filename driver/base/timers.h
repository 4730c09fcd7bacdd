// Kernel timers with DPC-level callbacks: a one-shot timer and the device's
// shared 2 ms periodic timer. While a timer object exists it holds a 2 ms timer
// resolution request.
#pragma once

#include <ntddk.h>
#include <stdunk.h>

// {95461F6F-C2EB-49AB-A54A-ED15B46A6683}
DEFINE_GUID(IID_ITimerCallbacks, 0x95461F6F, 0xC2EB, 0x49AB, 0xA5, 0x4A, 0xED, 0x15, 0xB4, 0x6A, 0x66, 0x83);

// Called at DISPATCH_LEVEL from the timer's DPC with (context, NULL, 0).
typedef VOID (*PFN_TIMER_CALLBACK)(PVOID Context, PVOID Reserved, ULONG Flags);

typedef struct _TIMER_CALLBACK_RECORD {
    LONGLONG Delay;  // 100-ns units, low 32 bits used; ignored by the periodic timer
    PVOID Context;
    PFN_TIMER_CALLBACK Callback;
} TIMER_CALLBACK_RECORD, *PTIMER_CALLBACK_RECORD;

#define PERIODIC_TIMER_SLOTS 16

// Primary interface of CTimerOneShot, answered for IID_ITimerCallbacks.
DECLARE_INTERFACE_(ITimerOneShot, IUnknown) {
    // Arms the timer with the record. A pending timer is re-armed with the new
    // record and the call reports STATUS_INVALID_PARAMETER with *Result 0xFFFFFFFF.
    STDMETHOD_(NTSTATUS, Set)(THIS_ const TIMER_CALLBACK_RECORD* Record, PULONG Result) PURE;
    STDMETHOD_(NTSTATUS, Cancel)(THIS) PURE;
};
typedef ITimerOneShot* PTIMERONESHOT;

// Primary interface of CTimerPeriodic, answered for IID_ITimerCallbacks.
DECLARE_INTERFACE_(ITimerPeriodic, IUnknown) {
    // Takes the first free slot; STATUS_INVALID_PARAMETER when all are taken,
    // which a caller must treat as a failed start.
    STDMETHOD_(NTSTATUS, AddCallback)(THIS_ const TIMER_CALLBACK_RECORD* Record, PULONG Slot) PURE;
    // Below DISPATCH_LEVEL it returns only after a tick already calling the
    // slot has ended, so the caller may free the callback's context.
    STDMETHOD_(NTSTATUS, RemoveCallback)(THIS_ ULONG Slot) PURE;
};
typedef ITimerPeriodic* PTIMERPERIODIC;

class CTimerOneShot : public ITimerOneShot, public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    explicit CTimerOneShot(PUNKNOWN OuterUnknown);
    ~CTimerOneShot();

    // Creates a timer; *Timer receives its IUnknown with one reference.
    static NTSTATUS Create(PUNKNOWN* Timer);

    STDMETHODIMP_(NTSTATUS) Set(const TIMER_CALLBACK_RECORD* Record, PULONG Result) override;
    STDMETHODIMP_(NTSTATUS) Cancel() override;

private:
    static VOID TimerDpc(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2);

    KTIMER m_Timer;
    KDPC m_Dpc;
    KSPIN_LOCK m_RecordLock;  // the record, between its setters and the DPC
    TIMER_CALLBACK_RECORD m_Record;
};

class CTimerPeriodic : public ITimerPeriodic, public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    explicit CTimerPeriodic(PUNKNOWN OuterUnknown);
    ~CTimerPeriodic();

    static NTSTATUS Create(PUNKNOWN* Timer);

    STDMETHODIMP_(NTSTATUS) AddCallback(const TIMER_CALLBACK_RECORD* Record, PULONG Slot) override;
    STDMETHODIMP_(NTSTATUS) RemoveCallback(ULONG Slot) override;

private:
    static VOID TimerDpc(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2);

    ULONG m_ulPeriodMs;
    KTIMER m_Timer;
    KDPC m_Dpc;
    KSPIN_LOCK m_SlotLock;  // the slots, the count and the ticks in flight
    KEVENT m_TickIdle;      // set while no tick is calling callbacks
    LONG m_lTicksInFlight;
    LONG m_lOccupied;
    TIMER_CALLBACK_RECORD m_Slots[PERIODIC_TIMER_SLOTS];
};
