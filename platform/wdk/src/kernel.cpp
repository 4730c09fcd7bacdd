// IRQL, spin locks, fast mutexes, the verifier's findings, the log, threads,
// the kernel's version and the machine reset.
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "internal.h"
#include "wdk/rtl.h"
#include "wdk/zw.h"

namespace wdk::detail {
namespace {

struct KernelState {
    std::mutex lock;
    std::vector<std::string> log;
    std::string partialLine;
    bool echo = false;
    std::vector<std::string> findings;
    std::function<void(const std::string&)> handler;
    KernelVersion version;
    std::vector<PCREATE_PROCESS_NOTIFY_ROUTINE_EX> processRoutines;
};

KernelState& K() {
    static KernelState* k = new KernelState;
    return *k;
}

// The log keeps the most recent lines only, so a long-running machine does
// not grow without bound.
constexpr size_t kLogLines = 100000;

void AppendLogLocked(KernelState& k, const std::string& text) {
    for (char c : text) {
        if (c == '\n') {
            if (k.echo)
                std::fprintf(stderr, "%s\n", k.partialLine.c_str());
            if (k.log.size() == kLogLines)
                k.log.erase(k.log.begin(), k.log.begin() + kLogLines / 10);
            k.log.push_back(std::move(k.partialLine));
            k.partialLine.clear();
        } else {
            k.partialLine.push_back(c);
        }
    }
}

}  // namespace

ThreadState& Self() {
    thread_local ThreadState state;
    return state;
}

std::string Printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text(size_t(std::max(length, 0)), '\0');
    std::vsnprintf(text.data(), text.size() + 1, format, args);
    va_end(args);
    return text;
}

const char* IrqlName(KIRQL irql) {
    switch (irql) {
    case PASSIVE_LEVEL:
        return "PASSIVE_LEVEL";
    case APC_LEVEL:
        return "APC_LEVEL";
    case DISPATCH_LEVEL:
        return "DISPATCH_LEVEL";
    case HIGH_LEVEL:
        return "HIGH_LEVEL";
    default:
        return irql < PROFILE_LEVEL ? "a device IRQL" : "a system IRQL";
    }
}

void Finding(const char* call, const std::string& message) {
    std::string finding = std::string(call) + ": " + message;
    std::function<void(const std::string&)> handler;
    {
        KernelState& k = K();
        std::lock_guard<std::mutex> lk(k.lock);
        k.findings.push_back(finding);
        AppendLogLocked(k, "[Verifier] " + finding + "\n");
        handler = k.handler;
    }
    if (handler) {
        handler(finding);
    } else {
        std::fprintf(stderr, "wdk verifier: %s\n", finding.c_str());
    }
}

bool SpinForLockWord(const char* call, PKSPIN_LOCK word, const std::string& lock) {
    // Far past any hold a lock's holder needs, on however loaded a machine.
    constexpr auto kSpinLimit = std::chrono::seconds(10);
    const auto owner = reinterpret_cast<ULONG_PTR>(SelfThread());
    std::atomic_ref<ULONG_PTR> held(*word);
    const auto start = std::chrono::steady_clock::now();
    for (unsigned spins = 1;; ++spins) {
        ULONG_PTR expected = 0;
        if (held.compare_exchange_weak(expected, owner, std::memory_order_acquire)) {
            return true;
        }
        if (expected == owner) {
            Finding(call, lock + " is already held by this thread");
            return false;
        }
        if (spins % 1024 == 0 && std::chrono::steady_clock::now() - start > kSpinLimit) {
            Finding(call, Printf("waited %lld s for %s, which another thread holds: the machine is deadlocked",
                                 static_cast<long long>(kSpinLimit.count()), lock.c_str()));
            std::fflush(stdout);
            std::abort();
        }
        sched_yield();
    }
}

bool CheckIrql(const char* call, KIRQL maximum) {
    KIRQL irql = Self().irql;
    if (irql <= maximum)
        return true;
    Finding(call, Printf("called at IRQL %u (%s); allowed up to %u (%s)", unsigned(irql), IrqlName(irql),
                         unsigned(maximum), IrqlName(maximum)));
    return false;
}

namespace {
thread_local std::string* t_LogCapture = nullptr;
}  // namespace

void LogWrite(const std::string& text) {
    if (t_LogCapture != nullptr)
        t_LogCapture->append(text);
    KernelState& k = K();
    std::lock_guard<std::mutex> lk(k.lock);
    AppendLogLocked(k, text);
}

void LogLine(const std::string& line) {
    LogWrite(line + "\n");
}

void ResetKernel() {
    KernelState& k = K();
    bool routinesLeft;
    {
        std::lock_guard<std::mutex> lk(k.lock);
        routinesLeft = !k.processRoutines.empty();
        k.processRoutines.clear();
    }
    if (routinesLeft)
        Finding("PsSetCreateProcessNotifyRoutineEx", "a driver left a process notify routine registered");
    std::lock_guard<std::mutex> lk(k.lock);
    k.log.clear();
    k.partialLine.clear();
    k.findings.clear();
    k.version = KernelVersion{};
    Self().irql = PASSIVE_LEVEL;
    Self().client = 0;
}

}  // namespace wdk::detail

using namespace wdk::detail;

// ------------------------------------------------------------ wdk:: machine API

namespace wdk {

std::vector<std::string> LogLines() {
    KernelState& k = K();
    std::lock_guard<std::mutex> lk(k.lock);
    std::vector<std::string> lines = k.log;
    if (!k.partialLine.empty())
        lines.push_back(k.partialLine);
    return lines;
}

void ClearLog() {
    KernelState& k = K();
    std::lock_guard<std::mutex> lk(k.lock);
    k.log.clear();
    k.partialLine.clear();
}

void SetLogEcho(bool echo) {
    KernelState& k = K();
    std::lock_guard<std::mutex> lk(k.lock);
    k.echo = echo;
}

ScopedLogCapture::ScopedLogCapture(std::string* text) : previous_(t_LogCapture) {
    t_LogCapture = text;
}

ScopedLogCapture::~ScopedLogCapture() {
    t_LogCapture = previous_;
}

std::vector<std::string> VerifierFindings() {
    KernelState& k = K();
    std::lock_guard<std::mutex> lk(k.lock);
    return k.findings;
}

void ClearVerifierFindings() {
    KernelState& k = K();
    std::lock_guard<std::mutex> lk(k.lock);
    k.findings.clear();
}

void SetVerifierHandler(std::function<void(const std::string&)> handler) {
    KernelState& k = K();
    std::lock_guard<std::mutex> lk(k.lock);
    k.handler = std::move(handler);
}

void ReportVerifierFinding(const std::string& finding) {
    auto colon = finding.find(": ");
    if (colon == std::string::npos) {
        Finding("platform", finding);
    } else {
        Finding(finding.substr(0, colon).c_str(), finding.substr(colon + 2));
    }
}

void SetCurrentClient(ULONG clientId) {
    Self().client = clientId;
}
ULONG CurrentClient() {
    return Self().client;
}

void RaiseProcessExit(ULONG clientId) {
    std::vector<PCREATE_PROCESS_NOTIFY_ROUTINE_EX> routines;
    {
        KernelState& k = K();
        std::lock_guard<std::mutex> lk(k.lock);
        routines = k.processRoutines;
    }
    ScopedClient client(clientId);
    for (PCREATE_PROCESS_NOTIFY_ROUTINE_EX routine : routines) {
        routine(nullptr, reinterpret_cast<HANDLE>(ULONG_PTR(clientId)), nullptr);
    }
}

void SetKernelVersion(const KernelVersion& version) {
    KernelState& k = K();
    std::lock_guard<std::mutex> lk(k.lock);
    k.version = version;
}

const KernelVersion& GetKernelVersion() {
    return K().version;
}

void ResetMachine() {
    ResetClock();
    ResetHal();
    ResetObjects();
    ResetPool();
    ResetFiles();
    ResetRegistry();
    ResetKernel();
}

}  // namespace wdk

// ------------------------------------------------------------ IRQL

KIRQL KeGetCurrentIrql() {
    return Self().irql;
}

VOID KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql) {
    ThreadState& self = Self();
    if (NewIrql < self.irql) {
        Finding("KeRaiseIrql",
                Printf("new IRQL %u is below the current IRQL %u", unsigned(NewIrql), unsigned(self.irql)));
    }
    *OldIrql = self.irql;
    self.irql = NewIrql;
}

VOID KeLowerIrql(KIRQL NewIrql) {
    ThreadState& self = Self();
    if (NewIrql > self.irql) {
        Finding("KeLowerIrql",
                Printf("new IRQL %u is above the current IRQL %u", unsigned(NewIrql), unsigned(self.irql)));
    }
    if (NewIrql < DISPATCH_LEVEL && self.spinLocksHeld > 0) {
        Finding("KeLowerIrql",
                Printf("lowers to IRQL %u while holding %d spin lock(s)", unsigned(NewIrql), self.spinLocksHeld));
    }
    self.irql = NewIrql;
}

KIRQL KeRaiseIrqlToDpcLevel() {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    return old;
}

// ------------------------------------------------------------ threads

PKTHREAD KeGetCurrentThread() {
    return SelfThread();
}
HANDLE PsGetCurrentThreadId() {
    return reinterpret_cast<HANDLE>(&Self());
}
NTSTATUS PsSetCreateProcessNotifyRoutineEx(PCREATE_PROCESS_NOTIFY_ROUTINE_EX NotifyRoutine, BOOLEAN Remove) {
    if (!CheckIrql("PsSetCreateProcessNotifyRoutineEx", PASSIVE_LEVEL) || NotifyRoutine == nullptr)
        return STATUS_INVALID_PARAMETER;
    KernelState& k = K();
    std::lock_guard<std::mutex> lk(k.lock);
    auto it = std::find(k.processRoutines.begin(), k.processRoutines.end(), NotifyRoutine);
    if (Remove) {
        if (it == k.processRoutines.end())
            return STATUS_INVALID_PARAMETER;
        k.processRoutines.erase(it);
        return STATUS_SUCCESS;
    }
    if (it != k.processRoutines.end())
        return STATUS_INVALID_PARAMETER;
    k.processRoutines.push_back(NotifyRoutine);
    return STATUS_SUCCESS;
}

HANDLE PsGetCurrentProcessId() {
    return reinterpret_cast<HANDLE>(ULONG_PTR(Self().client));
}
ULONG KeGetCurrentProcessorNumber() {
    return 0;
}

// ------------------------------------------------------------ spin locks
//
// The lock word holds the owning thread, so a second acquisition by the owner
// and a release by anyone else are caught rather than deadlocking.

namespace {

bool AcquireLockWord(const char* call, PKSPIN_LOCK SpinLock, bool spin) {
    auto owner = reinterpret_cast<ULONG_PTR>(SelfThread());
    std::atomic_ref<ULONG_PTR> word(*SpinLock);
    ULONG_PTR expected = 0;
    if (!word.compare_exchange_strong(expected, owner, std::memory_order_acquire)) {
        if (expected == owner) {
            Finding(call, Printf("spin lock %p is already held by this thread", static_cast<void*>(SpinLock)));
            return false;
        }
        if (!spin || !SpinForLockWord(call, SpinLock, Printf("spin lock %p", static_cast<void*>(SpinLock))))
            return false;
    }
    Self().spinLocksHeld++;
    return true;
}

void ReleaseLockWord(const char* call, PKSPIN_LOCK SpinLock) {
    auto owner = reinterpret_cast<ULONG_PTR>(SelfThread());
    std::atomic_ref<ULONG_PTR> word(*SpinLock);
    ULONG_PTR held = word.load(std::memory_order_relaxed);
    if (held != owner) {
        Finding(call, held == 0 ? Printf("spin lock %p is not held", static_cast<void*>(SpinLock))
                                : Printf("spin lock %p is held by another thread", static_cast<void*>(SpinLock)));
        return;
    }
    word.store(0, std::memory_order_release);
    Self().spinLocksHeld--;
}

}  // namespace

VOID KeInitializeSpinLock(PKSPIN_LOCK SpinLock) {
    *SpinLock = 0;
}

KIRQL KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK SpinLock) {
    CheckIrql("KeAcquireSpinLock", DISPATCH_LEVEL);
    KIRQL old = Self().irql;
    Self().irql = std::max<KIRQL>(old, DISPATCH_LEVEL);
    AcquireLockWord("KeAcquireSpinLock", SpinLock, true);
    return old;
}

VOID KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql) {
    if (Self().irql != DISPATCH_LEVEL) {
        Finding("KeReleaseSpinLock", Printf("called at IRQL %u (%s); a spin lock is released at DISPATCH_LEVEL",
                                            unsigned(Self().irql), IrqlName(Self().irql)));
    }
    ReleaseLockWord("KeReleaseSpinLock", SpinLock);
    if (NewIrql < DISPATCH_LEVEL && Self().spinLocksHeld > 0) {
        Finding("KeReleaseSpinLock", Printf("returns to IRQL %u while %d other spin lock(s) are held",
                                            unsigned(NewIrql), Self().spinLocksHeld));
    }
    if (NewIrql > DISPATCH_LEVEL) {
        Finding("KeReleaseSpinLock", Printf("returns to IRQL %u, above DISPATCH_LEVEL", unsigned(NewIrql)));
    }
    Self().irql = NewIrql;
}

VOID KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock) {
    if (Self().irql < DISPATCH_LEVEL) {
        Finding("KeAcquireSpinLockAtDpcLevel",
                Printf("called at IRQL %u (%s), below DISPATCH_LEVEL", unsigned(Self().irql), IrqlName(Self().irql)));
    }
    AcquireLockWord("KeAcquireSpinLockAtDpcLevel", SpinLock, true);
}

VOID KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock) {
    if (Self().irql < DISPATCH_LEVEL) {
        Finding("KeReleaseSpinLockFromDpcLevel",
                Printf("called at IRQL %u (%s), below DISPATCH_LEVEL", unsigned(Self().irql), IrqlName(Self().irql)));
    }
    ReleaseLockWord("KeReleaseSpinLockFromDpcLevel", SpinLock);
}

BOOLEAN KeTryToAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock) {
    if (Self().irql < DISPATCH_LEVEL) {
        Finding("KeTryToAcquireSpinLockAtDpcLevel",
                Printf("called at IRQL %u (%s), below DISPATCH_LEVEL", unsigned(Self().irql), IrqlName(Self().irql)));
    }
    return AcquireLockWord("KeTryToAcquireSpinLockAtDpcLevel", SpinLock, false) ? TRUE : FALSE;
}

VOID KeAcquireInStackQueuedSpinLock(PKSPIN_LOCK SpinLock, PKLOCK_QUEUE_HANDLE LockHandle) {
    LockHandle->LockQueue.Lock = SpinLock;
    LockHandle->LockQueue.Next = nullptr;
    LockHandle->OldIrql = KeAcquireSpinLockRaiseToDpc(SpinLock);
}

VOID KeReleaseInStackQueuedSpinLock(PKLOCK_QUEUE_HANDLE LockHandle) {
    KeReleaseSpinLock(LockHandle->LockQueue.Lock, LockHandle->OldIrql);
}

VOID KeAcquireInStackQueuedSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock, PKLOCK_QUEUE_HANDLE LockHandle) {
    LockHandle->LockQueue.Lock = SpinLock;
    LockHandle->LockQueue.Next = nullptr;
    KeAcquireSpinLockAtDpcLevel(SpinLock);
}

VOID KeReleaseInStackQueuedSpinLockFromDpcLevel(PKLOCK_QUEUE_HANDLE LockHandle) {
    KeReleaseSpinLockFromDpcLevel(LockHandle->LockQueue.Lock);
}

// ------------------------------------------------------------ fast mutexes

VOID ExInitializeFastMutex(PFAST_MUTEX FastMutex) {
    FastMutex->Count = 1;
    FastMutex->Owner = nullptr;
    FastMutex->Contention = 0;
    KeInitializeEvent(&FastMutex->Event, SynchronizationEvent, TRUE);
    FastMutex->OldIrql = PASSIVE_LEVEL;
}

namespace {

bool AcquireFastMutex(const char* call, PFAST_MUTEX FastMutex, bool wait) {
    if (FastMutex->Owner == SelfThread()) {
        Finding(call, Printf("fast mutex %p is already held by this thread", static_cast<void*>(FastMutex)));
        return false;
    }
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    PVOID object = &FastMutex->Event;
    if (WaitForObjects(call, 1, &object, WaitAny, wait ? nullptr : &zero, false) != STATUS_WAIT_0)
        return false;
    FastMutex->Owner = SelfThread();
    FastMutex->Count = 0;
    return true;
}

void ReleaseFastMutex(const char* call, PFAST_MUTEX FastMutex) {
    if (FastMutex->Owner != SelfThread()) {
        Finding(call, Printf("fast mutex %p is not held by this thread", static_cast<void*>(FastMutex)));
        return;
    }
    FastMutex->Owner = nullptr;
    FastMutex->Count = 1;
    KeSetEvent(&FastMutex->Event, 0, FALSE);
}

}  // namespace

VOID ExAcquireFastMutex(PFAST_MUTEX FastMutex) {
    CheckIrql("ExAcquireFastMutex", APC_LEVEL);
    KIRQL old = Self().irql;
    if (AcquireFastMutex("ExAcquireFastMutex", FastMutex, true)) {
        FastMutex->OldIrql = old;
        Self().irql = std::max<KIRQL>(old, APC_LEVEL);
    }
}

VOID ExReleaseFastMutex(PFAST_MUTEX FastMutex) {
    if (Self().irql != APC_LEVEL) {
        Finding("ExReleaseFastMutex", Printf("called at IRQL %u (%s); a fast mutex is released at APC_LEVEL",
                                             unsigned(Self().irql), IrqlName(Self().irql)));
    }
    KIRQL old = KIRQL(FastMutex->OldIrql);
    ReleaseFastMutex("ExReleaseFastMutex", FastMutex);
    Self().irql = old;
}

BOOLEAN ExTryToAcquireFastMutex(PFAST_MUTEX FastMutex) {
    CheckIrql("ExTryToAcquireFastMutex", APC_LEVEL);
    KIRQL old = Self().irql;
    if (!AcquireFastMutex("ExTryToAcquireFastMutex", FastMutex, false))
        return FALSE;
    FastMutex->OldIrql = old;
    Self().irql = std::max<KIRQL>(old, APC_LEVEL);
    return TRUE;
}

VOID ExAcquireFastMutexUnsafe(PFAST_MUTEX FastMutex) {
    CheckIrql("ExAcquireFastMutexUnsafe", APC_LEVEL);
    AcquireFastMutex("ExAcquireFastMutexUnsafe", FastMutex, true);
}

VOID ExReleaseFastMutexUnsafe(PFAST_MUTEX FastMutex) {
    ReleaseFastMutex("ExReleaseFastMutexUnsafe", FastMutex);
}

// ------------------------------------------------------------ interlocked lists

PLIST_ENTRY ExInterlockedInsertHeadList(PLIST_ENTRY ListHead, PLIST_ENTRY ListEntry, PKSPIN_LOCK Lock) {
    KIRQL old;
    KeAcquireSpinLock(Lock, &old);
    PLIST_ENTRY first = IsListEmpty(ListHead) ? nullptr : ListHead->Flink;
    InsertHeadList(ListHead, ListEntry);
    KeReleaseSpinLock(Lock, old);
    return first;
}

PLIST_ENTRY ExInterlockedInsertTailList(PLIST_ENTRY ListHead, PLIST_ENTRY ListEntry, PKSPIN_LOCK Lock) {
    KIRQL old;
    KeAcquireSpinLock(Lock, &old);
    PLIST_ENTRY last = IsListEmpty(ListHead) ? nullptr : ListHead->Blink;
    InsertTailList(ListHead, ListEntry);
    KeReleaseSpinLock(Lock, old);
    return last;
}

PLIST_ENTRY ExInterlockedRemoveHeadList(PLIST_ENTRY ListHead, PKSPIN_LOCK Lock) {
    KIRQL old;
    KeAcquireSpinLock(Lock, &old);
    PLIST_ENTRY entry = IsListEmpty(ListHead) ? nullptr : RemoveHeadList(ListHead);
    KeReleaseSpinLock(Lock, old);
    return entry;
}

// ------------------------------------------------------------ version

BOOLEAN PsGetVersion(PULONG MajorVersion, PULONG MinorVersion, PULONG BuildNumber, PUNICODE_STRING CSDVersion) {
    const wdk::KernelVersion& v = wdk::GetKernelVersion();
    if (MajorVersion != nullptr)
        *MajorVersion = v.major;
    if (MinorVersion != nullptr)
        *MinorVersion = v.minor;
    if (BuildNumber != nullptr)
        *BuildNumber = v.build;
    if (CSDVersion != nullptr && CSDVersion->Buffer != nullptr && CSDVersion->MaximumLength >= sizeof(WCHAR)) {
        std::string text = v.servicePack ? Printf("Service Pack %u", v.servicePack) : std::string();
        USHORT length = USHORT(std::min<size_t>(text.size(), CSDVersion->MaximumLength / sizeof(WCHAR) - 1));
        for (USHORT i = 0; i < length; ++i)
            CSDVersion->Buffer[i] = WCHAR(text[i]);
        CSDVersion->Buffer[length] = 0;
        CSDVersion->Length = USHORT(length * sizeof(WCHAR));
    }
    return v.checkedBuild ? TRUE : FALSE;
}

BOOLEAN RtlIsNtDdiVersionAvailable(ULONG Version) {
    const wdk::KernelVersion& v = wdk::GetKernelVersion();
    ULONG current = (v.major << 24) | (v.minor << 16) | (v.servicePack << 8);
    return current >= Version ? TRUE : FALSE;
}

BOOLEAN IoIsWdmVersionAvailable(UCHAR MajorVersion, UCHAR MinorVersion) {
    // From Vista on the WDM version is the system's; before it: 1.10 (2000),
    // 1.20 (XP), 1.30 (Server 2003).
    const wdk::KernelVersion& v = wdk::GetKernelVersion();
    ULONG wdm;
    if (v.major >= 6) {
        wdm = v.major << 8 | v.minor;
    } else if (v.major == 5) {
        wdm = v.minor == 0 ? 0x0110 : v.minor == 1 ? 0x0120 : 0x0130;
    } else {
        wdm = 0x0100;
    }
    return (ULONG(MajorVersion) << 8 | MinorVersion) <= wdm ? TRUE : FALSE;
}

PVOID MmGetSystemRoutineAddress(PUNICODE_STRING SystemRoutineName) {
    static const struct {
        const char* name;
        PVOID routine;
    } exports[] = {
        {"RtlIsNtDdiVersionAvailable", reinterpret_cast<PVOID>(&RtlIsNtDdiVersionAvailable)},
        {"PsGetVersion", reinterpret_cast<PVOID>(&PsGetVersion)},
        {"IoIsWdmVersionAvailable", reinterpret_cast<PVOID>(&IoIsWdmVersionAvailable)},
        {"KeQueryInterruptTime", reinterpret_cast<PVOID>(&KeQueryInterruptTime)},
        {"ExSetTimerResolution", reinterpret_cast<PVOID>(&ExSetTimerResolution)},
    };
    if (SystemRoutineName == nullptr || SystemRoutineName->Buffer == nullptr)
        return nullptr;
    std::string name;
    for (USHORT i = 0; i < SystemRoutineName->Length / sizeof(WCHAR); ++i) {
        WCHAR c = SystemRoutineName->Buffer[i];
        if (c > 0x7F)
            return nullptr;
        name.push_back(char(c));
    }
    for (const auto& e : exports) {
        if (name != e.name)
            continue;
        if (name == "RtlIsNtDdiVersionAvailable" && !wdk::GetKernelVersion().exportsRtlIsNtDdiVersionAvailable)
            return nullptr;
        return e.routine;
    }
    return nullptr;
}

// ------------------------------------------------------------ assertions

VOID RtlAssert(PVOID FailedAssertion, PVOID FileName, ULONG LineNumber, PSTR Message) {
    Finding("ASSERT",
            Printf("%s failed at %s:%u%s%s", static_cast<const char*>(FailedAssertion),
                   static_cast<const char*>(FileName), LineNumber, Message ? ": " : "", Message ? Message : ""));
}
