// The user-event notification list, its object list and the debug print helpers.
#include "notify.h"

#include <stdunk.h>

#include <map>
#include <string>

#include "machine.h"
#include "pooltag.h"

namespace {

class NotificationListTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (ULONG i = 0; i < 2; ++i) {
            KeInitializeEvent(&events[i], NotificationEvent, FALSE);
            handles[kFirstHandle + i] = &events[i];
        }
        wdk::EventHandleBinding binding;
        // Client 2's handle values name the other event.
        binding.resolve = [this](HANDLE handle, ULONG client) -> PKEVENT {
            auto it = handles.find(reinterpret_cast<ULONGLONG>(handle));
            if (it == handles.end()) {
                return nullptr;
            }
            return client == 2 ? &events[1 - (it->second - events)] : it->second;
        };
        binding.release = [](PKEVENT) {};
        binding.signalled = [](PKEVENT) {};
        wdk::SetEventHandleBinding(binding);
        InitializeProcessExitCallbacks();
        list = CNotificationList::Create();
        ASSERT_NE(list, nullptr);
    }

    void TearDown() override {
        CNotificationList::Destroy(list);
        CNotificationList::Free(list);
    }

    NTSTATUS Request(ULONGLONG handle, ULONG operation, ULONG eventClass, ULONG code, ULONG size = 24) {
        EVENT_REGISTRATION record = {handle, operation, 0, code, eventClass};
        return list->HandleEventRequest(&record, size);
    }

    bool IsSet(ULONG index) { return KeReadStateEvent(&events[index]) != 0; }
    void ClearAll() {
        KeClearEvent(&events[0]);
        KeClearEvent(&events[1]);
    }

    static constexpr ULONGLONG kFirstHandle = 0x40;
    static constexpr ULONGLONG kNotAnEvent = 0x99;
    KEVENT events[2];
    std::map<ULONGLONG, PKEVENT> handles;
    CNotificationList* list = nullptr;
};

TEST_F(NotificationListTest, SignalSetsOnlyEventsOfThatKey) {
    ASSERT_EQ(Request(kFirstHandle, 1, NOTIFY_CLASS_HARDWARE, NOTIFY_CODE_JACK), STATUS_SUCCESS);
    ASSERT_EQ(Request(kFirstHandle + 1, 1, NOTIFY_CLASS_SETTINGS, NOTIFY_CODE_SPEAKER), STATUS_SUCCESS);

    EXPECT_EQ(list->Signal(NOTIFY_CLASS_HARDWARE, NOTIFY_CODE_JACK), STATUS_SUCCESS);
    EXPECT_TRUE(IsSet(0));
    EXPECT_FALSE(IsSet(1));

    ClearAll();
    EXPECT_EQ(list->Signal(NOTIFY_CLASS_HARDWARE, NOTIFY_CODE_DMA), STATUS_SUCCESS);
    EXPECT_FALSE(IsSet(0));
    EXPECT_FALSE(IsSet(1));
}

TEST_F(NotificationListTest, EachRegistrationIsRemovedByItsOwnUnregister) {
    ASSERT_EQ(Request(kFirstHandle, 1, NOTIFY_CLASS_HARDWARE, NOTIFY_CODE_JACK), STATUS_SUCCESS);
    ASSERT_EQ(Request(kFirstHandle, 1, NOTIFY_CLASS_HARDWARE, NOTIFY_CODE_JACK), STATUS_SUCCESS);

    EXPECT_EQ(Request(kFirstHandle, 0, 0, 0), STATUS_SUCCESS);
    list->Signal(NOTIFY_CLASS_HARDWARE, NOTIFY_CODE_JACK);
    EXPECT_TRUE(IsSet(0)) << "the second registration still signals";

    ClearAll();
    EXPECT_EQ(Request(kFirstHandle, 0, 0, 0), STATUS_SUCCESS);
    list->Signal(NOTIFY_CLASS_HARDWARE, NOTIFY_CODE_JACK);
    EXPECT_FALSE(IsSet(0));

    EXPECT_EQ(Request(kFirstHandle + 1, 0, 0, 0), STATUS_SUCCESS) << "never registered";
}

TEST_F(NotificationListTest, RegistrationsBelongToTheirProcessAndGoWithIt) {
    for (ULONG client : {1u, 2u}) {
        wdk::ScopedClient scope(client);
        ASSERT_EQ(Request(kFirstHandle, 1, NOTIFY_CLASS_HARDWARE, NOTIFY_CODE_JACK), STATUS_SUCCESS);
    }
    {
        wdk::ScopedClient scope(2);
        EXPECT_EQ(Request(kFirstHandle, 0, 0, 0), STATUS_SUCCESS);
    }
    list->Signal(NOTIFY_CLASS_HARDWARE, NOTIFY_CODE_JACK);
    EXPECT_TRUE(IsSet(0)) << "client 1's registration of the same handle value stays";
    EXPECT_FALSE(IsSet(1)) << "client 2 removed its own";

    {
        wdk::ScopedClient scope(2);
        ASSERT_EQ(Request(kFirstHandle, 1, NOTIFY_CLASS_HARDWARE, NOTIFY_CODE_JACK), STATUS_SUCCESS);
    }
    ClearAll();
    wdk::RaiseProcessExit(1);
    list->Signal(NOTIFY_CLASS_HARDWARE, NOTIFY_CODE_JACK);
    EXPECT_FALSE(IsSet(0)) << "client 1 exited";
    EXPECT_TRUE(IsSet(1));
}

TEST_F(NotificationListTest, MalformedRequestsAreRefused) {
    struct Case {
        ULONGLONG Handle;
        ULONG Operation;
        ULONG Size;
    };
    const Case cases[] = {
        {kFirstHandle, 1, 20},  // short record
        {kFirstHandle, 2, 24},  // unknown operation
        {0, 1, 24},             // no handle
        {kNotAnEvent, 1, 24},   // a handle that names no event of the caller
        {0, 0, 24},             // unregister without a handle
    };
    for (const Case& c : cases) {
        EXPECT_NE(Request(c.Handle, c.Operation, NOTIFY_CLASS_HARDWARE, NOTIFY_CODE_JACK, c.Size), STATUS_SUCCESS)
            << "handle " << c.Handle << " operation " << c.Operation << " size " << c.Size;
    }
    EXPECT_EQ(list->HandleEventRequest(nullptr, 24), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Request(kFirstHandle, 1, NOTIFY_CLASS_HARDWARE, NOTIFY_CODE_JACK, 20), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Request(kFirstHandle, 2, NOTIFY_CLASS_HARDWARE, NOTIFY_CODE_JACK), STATUS_UNSUCCESSFUL);

    list->Signal(NOTIFY_CLASS_HARDWARE, NOTIFY_CODE_JACK);
    EXPECT_FALSE(IsSet(0)) << "nothing was kept";
}

TEST_F(NotificationListTest, DestroyReleasesEveryRegistration) {
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(Request(kFirstHandle, 1, NOTIFY_CLASS_HARDWARE, NOTIFY_CODE_HEADPHONE + i), STATUS_SUCCESS);
    }
    CNotificationList::Destroy(list);
    EXPECT_EQ(list->Signal(NOTIFY_CLASS_HARDWARE, NOTIFY_CODE_HEADPHONE), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Request(kFirstHandle, 1, NOTIFY_CLASS_HARDWARE, NOTIFY_CODE_JACK), STATUS_UNSUCCESSFUL);
}

// An IUnknown that counts its references, for a reference-counting list.
struct CountedItem : IUnknown {
    LONG References = 1;
    STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID, PVOID*) override { return STATUS_INVALID_PARAMETER; }
    STDMETHODIMP_(ULONG) AddRef() override { return ++References; }
    STDMETHODIMP_(ULONG) Release() override { return --References; }
};

TEST(AdapterHelpers, ObjectListKeepsOrderAndCountsReferences) {
    int freed = 0;
    ObjectList* list = ObjectList::Create(PoolTag("Test"), OBJECT_LIST_LOCKED | OBJECT_LIST_REFCOUNT, &freed,
                                          [](PVOID context, PVOID) { ++*static_cast<int*>(context); });
    ASSERT_NE(list, nullptr);
    CountedItem items[3];
    for (CountedItem& item : items) {
        ASSERT_EQ(list->Insert(&item), STATUS_SUCCESS);
        EXPECT_EQ(item.References, 2);
    }
    EXPECT_EQ(list->Insert(nullptr), STATUS_INVALID_PARAMETER);

    EXPECT_EQ(list->First(), &items[0]);
    EXPECT_EQ(list->Next(&items[0]), &items[1]);
    EXPECT_EQ(list->Next(&items[2]), nullptr);

    EXPECT_EQ(list->Remove(&items[1]), STATUS_SUCCESS);
    EXPECT_EQ(items[1].References, 1);
    EXPECT_EQ(freed, 1);
    EXPECT_EQ(list->Remove(&items[1]), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(list->Next(&items[0]), &items[2]);

    ObjectList::Destroy(list);
    EXPECT_EQ(items[0].References, 1);
    EXPECT_EQ(items[2].References, 1);
    EXPECT_EQ(freed, 3);
}

TEST(AdapterHelpers, DebugLogLineDropsTrailingLineFeedsAndAddsItsPrefix) {
    wdk::ClearLog();
    DebugLogLine("volume %d\n\n", 7);
    ASSERT_FALSE(wdk::LogLines().empty());
    std::string all;
    for (const std::string& line : wdk::LogLines()) {
        all += line;
    }
    // The log keeps lines without their CR LF; no line feed of the message is left.
    EXPECT_NE(all.find(":0$\tvolume 7"), std::string::npos) << all;
    EXPECT_EQ(all.find("volume 7\n"), std::string::npos) << all;
}

TEST(AdapterHelpers, DebugPrintfCutsLongTextToItsBuffer) {
    std::string longText(400, 'x');
    EXPECT_EQ(DebugPrintf("%s", longText.c_str()), 255u);
}
// Pool blocks outstanding under one tag.
ULONG BlocksTagged(ULONG tag) {
    for (const wdk::PoolLeak& entry : wdk::OutstandingPool()) {
        if (entry.tag == tag) {
            return entry.blocks;
        }
    }
    return 0;
}

TEST(AdapterHelpers, EventTripleMakesThreeSignalledEventsAndFreesThem) {
    EventTriple triple;
    ClearEventTriple(&triple);
    ASSERT_TRUE(CreateEventTriple(&triple));
    EXPECT_EQ(BlocksTagged(PoolTag("Wdm ")), 3u) << "the events are engine blocks";
    for (ULONG i = 0; i < 3; ++i) {
        EXPECT_NE(KeReadStateEvent(triple.Events[i]), 0) << "event " << i;
        EXPECT_EQ(WaitEventTriple(&triple, i), STATUS_SUCCESS) << "event " << i;
    }
    EXPECT_EQ(WaitEventTriple(&triple, 3), STATUS_INVALID_PARAMETER);
    FreeEventTriple(&triple);
    EXPECT_EQ(triple.Events[0], nullptr);
    EXPECT_EQ(WaitEventTriple(&triple, 0), STATUS_INVALID_PARAMETER) << "a freed event is not waited on";
    FreeEventTriple(&triple);  // nothing left to free twice
}

TEST(AdapterHelpers, EventTripleKeepsTheEventsMadeBeforeAFailure) {
    int allowed = 2;
    wdk::SetPoolAllocationFilter([&](POOL_TYPE, SIZE_T, ULONG) { return allowed-- > 0; });
    EventTriple triple;
    ClearEventTriple(&triple);
    EXPECT_FALSE(CreateEventTriple(&triple));
    EXPECT_NE(triple.Events[1], nullptr);
    EXPECT_EQ(triple.Events[2], nullptr);
    wdk::SetPoolAllocationFilter(nullptr);
    FreeEventTriple(&triple);  // the leak check sees the first two go
}

TEST(AdapterHelpers, KitMemoryHooksServeTheKitFromNonPagedPool) {
    EXPECT_EQ(KitAllocateArray(SIZE_T(1) << 40, SIZE_T(1) << 40), nullptr) << "count times size overflows";
    EXPECT_EQ(KitReallocate(nullptr, 16), nullptr);

    SIZE_T arrayBytes = 0;
    ULONG arrayTag = 0;
    wdk::SetPoolAllocationFilter([&](POOL_TYPE type, SIZE_T bytes, ULONG tag) {
        EXPECT_EQ(type, NonPagedPool);
        if (tag != PoolTag("DDIC")) {
            arrayBytes += bytes;
            arrayTag = tag;
        }
        return true;
    });
    SetMemoryHooks(&g_KitMemoryHooks);
    const float taps[5] = {1, 2, 3, 4, 5};
    FirState32f* fir = nullptr;
    KitStatus created = FirCreate32f(&fir, taps, 5, nullptr);
    EXPECT_EQ(created, KIT_STS_NO_ERR);
    EXPECT_EQ(BlocksTagged(PoolTag("DDIC")), 1u) << "the filter state";
    EXPECT_EQ(arrayBytes, 15 * sizeof(float)) << "the taps and the doubled history";
    EXPECT_EQ(arrayTag, PoolTag("DDIA"));
    if (created == KIT_STS_NO_ERR) {
        FirFree32f(fir);
    }
    SetMemoryHooks(nullptr);
    wdk::SetPoolAllocationFilter(nullptr);
}

TEST(AdapterHelpers, UnicodeNameHolderFreesItsNameAndItself) {
    {
        UnicodeNameHolder holder;
        EXPECT_EQ(holder.Name()->Buffer, nullptr);
        ASSERT_EQ(holder.Build("\\SystemRoot\\TiveoX\\uldOS.txt"), STATUS_SUCCESS);
        ASSERT_EQ(holder.Build("\\SystemRoot\\a.bin"), STATUS_SUCCESS) << "the first name is freed";
        const UNICODE_STRING* name = holder.Name();
        EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(name->Buffer), name->Length / 2),
                  u"\\SystemRoot\\a.bin");
    }
    auto holder = new UnicodeNameHolder;
    ASSERT_NE(holder, nullptr);
    ASSERT_EQ(holder->Build("C:\\x"), STATUS_SUCCESS);
    delete holder;  // frees the name and the holder; the leak check sees both go
}
}  // namespace
