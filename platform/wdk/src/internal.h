// Shared state and helpers of the kernel layer's modules.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "wdk/ex.h"
#include "wdk/ke.h"
#include "wdk/sim.h"

namespace wdk::detail {

// What the kernel knows about a thread. Its address is the thread's KTHREAD.
struct ThreadState {
    KIRQL irql = PASSIVE_LEVEL;
    bool isWorker = false;  // a system worker thread running work items
    bool stepping = false;  // this thread is stepping the virtual clock
    ULONG client = 0;
    int spinLocksHeld = 0;
};
ThreadState& Self();
inline PKTHREAD SelfThread() {
    return reinterpret_cast<PKTHREAD>(&Self());
}

// The dispatcher lock: guards the clock, the queues, dispatcher objects and
// waits. Every change a waiter may care about notifies DispatcherCv.
std::mutex& DispatcherLock();
std::condition_variable& DispatcherCv();

// printf-style (C library specifiers) for the layer's own messages.
std::string Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// "<call>: <message>" as a verifier finding.
void Finding(const char* call, const std::string& message);
// Takes `word` for the current thread, spinning while another thread holds
// it. A holder that keeps it past the spin limit has deadlocked the machine:
// like a bug check, the machine stops with a finding that names `lock`,
// rather than leaving its caller hanging. False (and a finding) when this
// thread holds it already.
bool SpinForLockWord(const char* call, PKSPIN_LOCK word, const std::string& lock);
// Records a finding when the current IRQL is above `maximum`; returns false then.
bool CheckIrql(const char* call, KIRQL maximum);
const char* IrqlName(KIRQL irql);

// Appends DbgPrint output to the log.
void LogWrite(const std::string& text);
// A line from the layer itself ("[Class::Method] ...").
void LogLine(const std::string& line);

// Runs `routine` at DISPATCH_LEVEL on this thread and checks it returns there.
template <typename F>
void RunAtDispatch(const char* what, F&& routine);

// Interrupt lines asserted while they could not be serviced; the stepping
// thread calls this (without the dispatcher lock) to deliver them.
bool DeliverDeferredInterrupts();
bool InterruptsPending();

// Verifier checks on a block about to be freed: no set timer, queued DPC or
// queued work item may live in it. False (and findings) when one does.
bool CheckBlockFree(const char* call, const void* block, SIZE_T bytes);

// Kernel handles (registry keys, files).
struct HandleObject {
    virtual ~HandleObject() = default;
    virtual std::string Describe() const = 0;
};
HANDLE InsertHandle(std::shared_ptr<HandleObject> object);
std::shared_ptr<HandleObject> LookupHandle(HANDLE handle);
template <typename T>
std::shared_ptr<T> LookupHandleAs(HANDLE handle) {
    return std::dynamic_pointer_cast<T>(LookupHandle(handle));
}

// Takes a reference on an object the object manager counts; false (and no
// finding) for any other pointer.
bool TryReferenceObject(PVOID object);

// Bound-event hooks (object.cpp).
void NotifyEventSignalled(PKEVENT event);

// Module resets, called by ResetMachine in dependency order.
void ResetClock();
void ResetPool();
void ResetHal();
void ResetObjects();
void ResetRegistry();
void ResetFiles();

// Loads the registry store from `path` (empty: in memory only).
void OpenRegistryStore(const std::string& path);

// Case folding for names (ASCII and Latin-1).
inline WCHAR FoldCase(WCHAR c) {
    if (c >= 'a' && c <= 'z')
        return WCHAR(c - 'a' + 'A');
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7)
        return WCHAR(c - 0x20);
    return c;
}
inline bool EqualNoCase(const std::u16string& a, const std::u16string& b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (FoldCase(a[i]) != FoldCase(b[i]))
            return false;
    return true;
}
std::string ToUtf8(const std::u16string& text);
std::u16string FromUtf8(const std::string& text);
void ResetKernel();

// Interrupt time <-> system time.
LONGLONG BootSystemTime();

// Internal wait without the caller-IRQL rule (fast mutexes raise first).
NTSTATUS WaitForObjects(const char* call, ULONG count, PVOID objects[], WAIT_TYPE waitType, PLARGE_INTEGER timeout,
                        bool checkIrql);

template <typename F>
void RunAtDispatch(const char* what, F&& routine) {
    ThreadState& self = Self();
    KIRQL previous = self.irql;
    self.irql = DISPATCH_LEVEL;
    routine();
    if (self.irql != DISPATCH_LEVEL) {
        Finding(what, Printf("returned at IRQL %u instead of DISPATCH_LEVEL", unsigned(self.irql)));
    }
    self.irql = previous;
}

}  // namespace wdk::detail
