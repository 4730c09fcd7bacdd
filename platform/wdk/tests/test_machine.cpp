// Pool, port I/O, interrupts, object references, the kernel's version and the
// unload check.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <vector>

#include "ntddk.h"
#include "wdk/sim.h"
#include "wdk/testing.h"

namespace {

TEST(Pool, NonPagedBlocksLiveInTheSharedArena) {
    auto* a = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, 100, 'AxoT'));
    auto* b = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPoolCacheAligned, 100, 'BxoT'));
    auto* page = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, 3 * PAGE_SIZE, 'CxoT'));
    auto* paged = static_cast<UCHAR*>(ExAllocatePoolWithTag(PagedPool, 100, 'DxoT'));
    ASSERT_TRUE(a && b && page && paged);
    EXPECT_EQ(reinterpret_cast<ULONG_PTR>(a) % 16, 0u);
    EXPECT_EQ(reinterpret_cast<ULONG_PTR>(b) % 64, 0u);
    EXPECT_EQ(wdk::ArenaOffsetOf(page) % PAGE_SIZE, 0);
    EXPECT_GE(wdk::ArenaOffsetOf(a), 0);
    EXPECT_EQ(wdk::ArenaOffsetOf(paged), -1);
    EXPECT_EQ(wdk::ArenaOffsetOf(&a), -1);

    // Another mapping of the arena file sees what the driver writes.
    std::memset(page, 0x5A, 3 * PAGE_SIZE);
    int fd = open(wdk::ArenaPath().c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    void* view = mmap(nullptr, wdk::ArenaSize(), PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    ASSERT_NE(view, MAP_FAILED);
    EXPECT_EQ(static_cast<UCHAR*>(view)[wdk::ArenaOffsetOf(page) + PAGE_SIZE], 0x5A);
    munmap(view, wdk::ArenaSize());

    auto leaks = wdk::OutstandingPool();
    ASSERT_EQ(leaks.size(), 4u);
    ExFreePoolWithTag(a, 'AxoT');
    ExFreePoolWithTag(b, 'BxoT');
    ExFreePool(page);
    ExFreePoolWithTag(paged, 'DxoT');
    EXPECT_TRUE(wdk::OutstandingPool().empty());
}

TEST(Pool, DoubleForeignAndMistaggedFreesAreFindings) {
    void* block = ExAllocatePoolWithTag(NonPagedPool, 32, 'gaTA');
    EXPECT_NONFATAL_FAILURE(ExFreePoolWithTag(block, 'gaTB'), "freed with tag 'BTag'");
    EXPECT_NONFATAL_FAILURE(ExFreePool(block), "is freed twice");
    int local = 0;
    EXPECT_NONFATAL_FAILURE(ExFreePool(&local), "was not allocated from pool");
    auto* inside = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, 64, 'gaTC'));
    EXPECT_NONFATAL_FAILURE(ExFreePool(inside + 8), "is not the start of a pool block");
    ExFreePool(inside);
}

#if defined(__SANITIZE_ADDRESS__)
TEST(PoolDeathTest, TouchingPastOrAfterANonPagedBlockIsCaught) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            auto* block = static_cast<volatile UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, 20, 'nuRO'));
            block[20] = 1;
        },
        "AddressSanitizer: use-after-poison");
    EXPECT_DEATH(
        {
            auto* block = static_cast<volatile UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, 20, 'FAU '));
            ExFreePool(const_cast<UCHAR*>(block));
            block[0] = 1;
        },
        "AddressSanitizer: use-after-poison");
}
#else
TEST(Pool, WritingPastANonPagedBlockIsFoundWhenItIsFreed) {
    auto* block = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, 20, 'nuRO'));
    block[20] = 1;
    EXPECT_NONFATAL_FAILURE(ExFreePool(block), "was written past its end");
}
#endif

TEST(Pool, PagedAllocationAtDispatchIsAFinding) {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    void* block = nullptr;
    EXPECT_NONFATAL_FAILURE(block = ExAllocatePoolWithTag(PagedPool, 8, 'gaPX'),
                            "ExAllocatePoolWithTag: called at IRQL 2");
    void* nonPaged = ExAllocatePoolWithTag(NonPagedPool, 8, 'gaPX');
    EXPECT_NE(nonPaged, nullptr);
    ExFreePool(nonPaged);
    KeLowerIrql(old);
    ExFreePool(block);
}

TEST(Pool, AnImpossibleSizeFailsInsteadOfWrapping) {
    EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPool, SIZE_T(-8), 'giB '), nullptr);
    EXPECT_EQ(ExAllocatePoolWithTag(PagedPool, SIZE_T(-8), 'giB '), nullptr);
    EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPool, wdk::ArenaSize() + 1, 'giB '), nullptr);
}

TEST(Pool, TheAllocationFilterMakesAllocationsFail) {
    wdk::SetPoolAllocationFilter([](POOL_TYPE, SIZE_T, ULONG tag) { return tag != 'liaF'; });
    EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPool, 8, 'liaF'), nullptr);
    void* ok = ExAllocatePoolWithTag(NonPagedPool, 8, 'dooG');
    EXPECT_NE(ok, nullptr);
    ExFreePool(ok);
}

void* g_leaked = nullptr;

TEST(UnloadCheck, ALeakedBlockFailsTheTestNamingItsTag) {
    g_leaked = ExAllocatePoolWithTag(NonPagedPool, 24, 'NEVE');
    ASSERT_NE(g_leaked, nullptr);
    auto failures = wdk::testing::UnloadCheckFailures();
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0], "pool tag 'EVEN' leaks 1 block(s), 24 bytes");
    ExSetTimerResolution(20000, TRUE);
    EXPECT_EQ(wdk::testing::UnloadCheckFailures().size(), 2u);
    ExSetTimerResolution(0, FALSE);
    EXPECT_NONFATAL_FAILURE(wdk::testing::CheckUnload(), "unload check: pool tag 'EVEN' leaks 1 block(s)");
    ExFreePool(g_leaked);
    EXPECT_TRUE(wdk::testing::UnloadCheckFailures().empty());
}

// ------------------------------------------------------------ port I/O and interrupts

constexpr ULONG kVector = 17;
constexpr ULONG_PTR kPortBase = 0xD000;

// A device with a status register (offset 0) whose bit 0 asks for an
// interrupt; writing the bit back acknowledges it.
class Device : public wdk::PortIoDevice {
public:
    ULONG ReadPort(ULONG offset, ULONG width) override {
        reads.push_back({offset, width});
        return offset == 0 ? status : 0xFFFFFFFFu >> (32 - 8 * width);
    }
    void WritePort(ULONG offset, ULONG width, ULONG value) override {
        writes.push_back({offset, value});
        if (offset == 0) {
            status &= ~value;
            wdk::SetInterruptLine(kVector, status != 0);
        }
    }
    void Raise(ULONG bits) {
        status |= bits;
        wdk::SetInterruptLine(kVector, true);
    }
    ULONG status = 0;
    std::vector<std::pair<ULONG, ULONG>> reads;
    std::vector<std::pair<ULONG, ULONG>> writes;
};

TEST(PortIo, ReachesTheAttachedDeviceAtItsOffsets) {
    Device device;
    wdk::AttachPortIoDevice(kPortBase, 16, &device);
    device.status = 0x1234;
    EXPECT_EQ(READ_PORT_USHORT(reinterpret_cast<PUSHORT>(kPortBase)), 0x1234);
    EXPECT_EQ(READ_PORT_UCHAR(reinterpret_cast<PUCHAR>(kPortBase + 3)), 0xFF);
    WRITE_PORT_ULONG(reinterpret_cast<PULONG>(kPortBase + 8), 0xCAFEF00D);
    ASSERT_EQ(device.writes.size(), 1u);
    EXPECT_EQ(device.writes[0], (std::pair<ULONG, ULONG>{8, 0xCAFEF00D}));
    // Nothing answers outside the range.
    EXPECT_EQ(READ_PORT_ULONG(reinterpret_cast<PULONG>(kPortBase + 16)), 0xFFFFFFFFu);
    wdk::DetachPortIoDevice(&device);
    EXPECT_EQ(READ_PORT_UCHAR(reinterpret_cast<PUCHAR>(kPortBase)), 0xFF);
}

struct Isr {
    Device* device = nullptr;
    bool claims = true;
    int calls = 0;
    KIRQL irql = 0;
    KDPC dpc;
    int dpcs = 0;
};

BOOLEAN ServiceRoutine(PKINTERRUPT, PVOID context) {
    auto* isr = static_cast<Isr*>(context);
    isr->calls++;
    isr->irql = KeGetCurrentIrql();
    if (!isr->claims)
        return FALSE;
    ULONG status = READ_PORT_ULONG(reinterpret_cast<PULONG>(kPortBase));
    if (status == 0)
        return FALSE;
    WRITE_PORT_ULONG(reinterpret_cast<PULONG>(kPortBase), status);
    KeInsertQueueDpc(&isr->dpc, nullptr, nullptr);
    return TRUE;
}

VOID IsrDpc(PKDPC, PVOID context, PVOID, PVOID) {
    static_cast<Isr*>(context)->dpcs++;
}

TEST(Interrupt, SharedLineRunsRoutinesUntilOneClaimsAndTheDpcFollows) {
    Device device;
    wdk::AttachPortIoDevice(kPortBase, 16, &device);
    Isr other, mine;
    other.claims = false;
    KeInitializeDpc(&other.dpc, IsrDpc, &other);
    KeInitializeDpc(&mine.dpc, IsrDpc, &mine);
    PKINTERRUPT first = nullptr, second = nullptr;
    ASSERT_EQ(
        IoConnectInterrupt(&first, ServiceRoutine, &other, nullptr, kVector, 5, 5, LevelSensitive, TRUE, 1, FALSE),
        STATUS_SUCCESS);
    ASSERT_EQ(
        IoConnectInterrupt(&second, ServiceRoutine, &mine, nullptr, kVector, 6, 6, LevelSensitive, TRUE, 1, FALSE),
        STATUS_SUCCESS);

    // Raised from a clock event, as the card does.
    wdk::clock::ScheduleAt(100, [&] { device.Raise(1); });
    wdk::clock::Advance(100);
    EXPECT_EQ(other.calls, 1);
    EXPECT_EQ(mine.calls, 1);
    EXPECT_EQ(mine.irql, 6);
    EXPECT_EQ(mine.dpcs, 1);
    EXPECT_FALSE(wdk::IsInterruptLineAsserted(kVector));

    // KeSynchronizeExecution holds the interrupt off: it comes in afterwards.
    struct Sync {
        Device* device;
        Isr* isr;
        int callsInside = -1;
    } sync{&device, &mine};
    KeSynchronizeExecution(
        second,
        [](PVOID context) -> BOOLEAN {
            auto* s = static_cast<Sync*>(context);
            s->device->Raise(1);
            s->callsInside = s->isr->calls;
            return TRUE;
        },
        &sync);
    EXPECT_EQ(sync.callsInside, 1);
    EXPECT_EQ(mine.calls, 2);

    IoDisconnectInterrupt(first);
    IoDisconnectInterrupt(second);
    wdk::clock::RunPending();
    wdk::DetachPortIoDevice(&device);
}

TEST(Interrupt, ALineNobodyClaimsIsReportedInsteadOfHanging) {
    Device device;
    wdk::AttachPortIoDevice(kPortBase, 16, &device);
    Isr isr;
    isr.claims = false;
    KeInitializeDpc(&isr.dpc, IsrDpc, &isr);
    PKINTERRUPT interrupt = nullptr;
    ASSERT_EQ(
        IoConnectInterrupt(&interrupt, ServiceRoutine, &isr, nullptr, kVector, 5, 5, LevelSensitive, FALSE, 1, FALSE),
        STATUS_SUCCESS);
    // An exclusive vector takes no second connection.
    PKINTERRUPT again = nullptr;
    EXPECT_EQ(IoConnectInterrupt(&again, ServiceRoutine, &isr, nullptr, kVector, 5, 5, LevelSensitive, TRUE, 1, FALSE),
              STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_NONFATAL_FAILURE(device.Raise(1), "line 17 stays asserted and no service routine claimed it");
    EXPECT_EQ(isr.calls, 1);
    IoDisconnectInterrupt(interrupt);
    wdk::DetachPortIoDevice(&device);
}

BOOLEAN ClaimWithoutAcknowledging(PKINTERRUPT, PVOID context) {
    static_cast<Isr*>(context)->calls++;
    return TRUE;
}

TEST(Interrupt, ALineThatStaysAssertedAfterClaimsIsReportedInsteadOfLooping) {
    Isr isr;
    PKINTERRUPT interrupt = nullptr;
    ASSERT_EQ(IoConnectInterrupt(&interrupt, ClaimWithoutAcknowledging, &isr, nullptr, kVector, 5, 5, LevelSensitive,
                                 FALSE, 1, FALSE),
              STATUS_SUCCESS);
    EXPECT_NONFATAL_FAILURE(wdk::SetInterruptLine(kVector, true), "stays asserted after 10000 claimed interrupts");
    EXPECT_EQ(isr.calls, 10000);
    // Left alone until the device drops the line; a new edge is serviced again.
    wdk::clock::RunPending();
    EXPECT_EQ(isr.calls, 10000);
    wdk::SetInterruptLine(kVector, false);
    EXPECT_NONFATAL_FAILURE(wdk::SetInterruptLine(kVector, true), "stays asserted");
    EXPECT_EQ(isr.calls, 20000);
    wdk::SetInterruptLine(kVector, false);
    IoDisconnectInterrupt(interrupt);
}

// ------------------------------------------------------------ object references

TEST(Object, ClientEventHandlesResolveForTheirClientAndAreReleased) {
    KEVENT clientEvent;
    KeInitializeEvent(&clientEvent, NotificationEvent, FALSE);
    std::vector<PKEVENT> released, signalled;
    wdk::SetEventHandleBinding({
        [&](HANDLE handle, ULONG client) -> PKEVENT {
            return handle == reinterpret_cast<HANDLE>(0x44) && client == 7 ? &clientEvent : nullptr;
        },
        [&](PKEVENT event) { released.push_back(event); },
        [&](PKEVENT event) { signalled.push_back(event); },
    });

    PVOID object = nullptr;
    EXPECT_EQ(ObReferenceObjectByHandle(reinterpret_cast<HANDLE>(0x44), EVENT_MODIFY_STATE, *ExEventObjectType,
                                        UserMode, &object, nullptr),
              STATUS_INVALID_HANDLE);
    {
        wdk::ScopedClient client(7);
        EXPECT_EQ(PsGetCurrentProcessId(), reinterpret_cast<HANDLE>(7));
        ASSERT_EQ(ObReferenceObjectByHandle(reinterpret_cast<HANDLE>(0x44), EVENT_MODIFY_STATE, *ExEventObjectType,
                                            UserMode, &object, nullptr),
                  STATUS_SUCCESS);
    }
    EXPECT_EQ(object, &clientEvent);
    KeSetEvent(static_cast<PKEVENT>(object), IO_NO_INCREMENT, FALSE);
    EXPECT_EQ(signalled, std::vector<PKEVENT>{&clientEvent});
    ObReferenceObject(object);
    ObDereferenceObject(object);
    EXPECT_TRUE(released.empty());
    ObDereferenceObject(object);
    EXPECT_EQ(released, std::vector<PKEVENT>{&clientEvent});
    EXPECT_NONFATAL_FAILURE(ObDereferenceObject(object), "ObDereferenceObject");
}

std::vector<ULONG> g_ExitedProcesses;
VOID RecordProcessExit(PEPROCESS, HANDLE ProcessId, PPS_CREATE_NOTIFY_INFO CreateInfo) {
    EXPECT_EQ(CreateInfo, nullptr);
    EXPECT_EQ(PsGetCurrentProcessId(), ProcessId);
    g_ExitedProcesses.push_back(ULONG(reinterpret_cast<ULONG_PTR>(ProcessId)));
}

TEST(Object, ProcessExitReachesRegisteredRoutinesInTheClientsName) {
    g_ExitedProcesses.clear();
    wdk::RaiseProcessExit(3);
    ASSERT_EQ(PsSetCreateProcessNotifyRoutineEx(RecordProcessExit, FALSE), STATUS_SUCCESS);
    EXPECT_EQ(PsSetCreateProcessNotifyRoutineEx(RecordProcessExit, FALSE), STATUS_INVALID_PARAMETER);
    wdk::RaiseProcessExit(7);
    EXPECT_EQ(PsGetCurrentProcessId(), nullptr);
    ASSERT_EQ(PsSetCreateProcessNotifyRoutineEx(RecordProcessExit, TRUE), STATUS_SUCCESS);
    EXPECT_EQ(PsSetCreateProcessNotifyRoutineEx(RecordProcessExit, TRUE), STATUS_INVALID_PARAMETER);
    wdk::RaiseProcessExit(8);
    EXPECT_EQ(g_ExitedProcesses, std::vector<ULONG>{7});
}

TEST(Object, ARoutineLeftRegisteredIsAFinding) {
    ASSERT_EQ(PsSetCreateProcessNotifyRoutineEx(RecordProcessExit, FALSE), STATUS_SUCCESS);
    EXPECT_NONFATAL_FAILURE(wdk::ResetMachine(), "process notify routine");
}

// ------------------------------------------------------------ version

TEST(Version, AnswersFromTheMachineSetting) {
    ULONG major = 0, minor = 0, build = 0;
    EXPECT_FALSE(PsGetVersion(&major, &minor, &build, nullptr));
    EXPECT_EQ(major, 6u);
    EXPECT_EQ(minor, 1u);
    EXPECT_TRUE(IoIsWdmVersionAvailable(6, 0));
    EXPECT_TRUE(IoIsWdmVersionAvailable(1, 0x20));
    EXPECT_TRUE(RtlIsNtDdiVersionAvailable(NTDDI_WIN7));
    EXPECT_FALSE(RtlIsNtDdiVersionAvailable(NTDDI_WIN8));

    UNICODE_STRING name;
    RtlInitUnicodeString(&name, WSTR("RtlIsNtDdiVersionAvailable"));
    EXPECT_EQ(MmGetSystemRoutineAddress(&name), reinterpret_cast<PVOID>(&RtlIsNtDdiVersionAvailable));

    wdk::KernelVersion xp;
    xp.major = 5;
    xp.minor = 1;
    xp.build = 2600;
    xp.exportsRtlIsNtDdiVersionAvailable = false;
    wdk::SetKernelVersion(xp);
    EXPECT_EQ(MmGetSystemRoutineAddress(&name), nullptr);
    EXPECT_FALSE(IoIsWdmVersionAvailable(6, 0));
    EXPECT_TRUE(IoIsWdmVersionAvailable(1, 0x20));
    EXPECT_FALSE(IoIsWdmVersionAvailable(1, 0x30));
}

}  // namespace
