// The periodic and one-shot kernel timers on the virtual clock.
#include "timers.h"

#include <atomic>
#include <thread>

#include "machine.h"

namespace {

// Counts its own callbacks: Record passes the Counter as the record's context and Callback casts
// it back. A Counter must therefore stay alive for as long as the clock can still run its
// callback.
struct Counter {
    int Calls = 0;
    static VOID Callback(PVOID Context, PVOID Reserved, ULONG Flags) { ++static_cast<Counter*>(Context)->Calls; }
};

// The delay counts 100 ns units, so 5 * 10000 means 5 ms. The periodic tests leave it at 0.
TIMER_CALLBACK_RECORD Record(Counter* counter, LONGLONG delay = 0) {
    return TIMER_CALLBACK_RECORD{delay, counter, Counter::Callback};
}

// Create yields an IUnknown, QueryInterface adds a second reference for the typed pointer, and the
// Release drops the first, so the caller owns exactly one. Both timer kinds are asked for with the
// same IID. The checks are EXPECT because a gtest ASSERT cannot be used in a function that returns
// a value.
template <typename Interface, typename Timer>
Interface* CreateTimer() {
    PUNKNOWN unknown = nullptr;
    EXPECT_EQ(Timer::Create(&unknown), STATUS_SUCCESS);
    Interface* timer = nullptr;
    EXPECT_EQ(unknown->QueryInterface(IID_ITimerCallbacks, reinterpret_cast<PVOID*>(&timer)), STATUS_SUCCESS);
    unknown->Release();
    return timer;
}

class PeriodicTimerTest : public ::testing::Test {
protected:
    void SetUp() override { timer = CreateTimer<ITimerPeriodic, CTimerPeriodic>(); }
    void TearDown() override {
        // The release test gives up the timer itself and sets the pointer to null, so a second
        // Release must not happen here.
        if (timer != nullptr) {
            timer->Release();
        }
    }
    ITimerPeriodic* timer = nullptr;
};

// The slot starts at 99 so that a returned 0 is known to have been written by AddCallback.
TEST_F(PeriodicTimerTest, FirstCallbackRunsAtOnceThenEveryTwoMilliseconds) {
    Counter counter;
    ULONG slot = 99;
    TIMER_CALLBACK_RECORD record = Record(&counter);
    ASSERT_EQ(timer->AddCallback(&record, &slot), STATUS_SUCCESS);
    EXPECT_EQ(slot, 0u);

    wdk::clock::RunPending();
    EXPECT_EQ(counter.Calls, 1);
    // The ticks at 2, 4, 6, 8 and 10 ms add five calls to the one made at time 0, which makes six.
    wdk::clock::AdvanceMilliseconds(10);
    EXPECT_EQ(counter.Calls, 6);
}

// Fills slots 0 to 15 in order, then offers one record too many. Despite its name, seventh is the
// seventeenth record.
TEST_F(PeriodicTimerTest, CallbackPastTheTableIsRefusedUntilASlotIsFreed) {
    static_assert(PERIODIC_TIMER_SLOTS == 16, "one timer serves every periodic user of a device");
    Counter counters[PERIODIC_TIMER_SLOTS + 1];
    for (ULONG i = 0; i < PERIODIC_TIMER_SLOTS; ++i) {
        ULONG slot = 99;
        TIMER_CALLBACK_RECORD record = Record(&counters[i]);
        ASSERT_EQ(timer->AddCallback(&record, &slot), STATUS_SUCCESS);
        EXPECT_EQ(slot, i);
    }
    ULONG slot = 99;
    TIMER_CALLBACK_RECORD seventh = Record(&counters[PERIODIC_TIMER_SLOTS]);
    EXPECT_EQ(timer->AddCallback(&seventh, &slot), STATUS_INVALID_PARAMETER);
    // A refused add leaves the caller's slot variable untouched.
    EXPECT_EQ(slot, 99u);

    // Freeing a slot in the middle shows that the table reuses the hole, since the next add gets 2
    // again.
    ASSERT_EQ(timer->RemoveCallback(2), STATUS_SUCCESS);
    ASSERT_EQ(timer->AddCallback(&seventh, &slot), STATUS_SUCCESS);
    EXPECT_EQ(slot, 2u);

    // Counter 2 was removed before the clock first ran, so it stays at 0. The newcomer in its slot
    // must be called just as often as counter 0, which was there from the start.
    wdk::clock::AdvanceMilliseconds(2);
    EXPECT_EQ(counters[2].Calls, 0);
    EXPECT_GT(counters[PERIODIC_TIMER_SLOTS].Calls, 0);
    EXPECT_EQ(counters[0].Calls, counters[PERIODIC_TIMER_SLOTS].Calls);
}

// A callback that holds its tick until the remover has called in, then
// lingers: RemoveCallback may return only after it ends.
struct Lingerer {
    std::atomic<bool> entered{false};
    std::atomic<bool> removing{false};
    std::atomic<bool> done{false};
    static VOID Callback(PVOID Context, PVOID Reserved, ULONG Flags) {
        auto self = static_cast<Lingerer*>(Context);
        // Ticks after the first return at once, so the handshake below is played through a single
        // time.
        if (self->done) {
            return;
        }
        self->entered = true;
        while (!self->removing) {
            std::this_thread::yield();
        }
        // The extra yields keep the callback running well after removing is set. A RemoveCallback
        // that did not wait would return in this window, with done still false.
        for (int i = 0; i < 2000; ++i) {
            std::this_thread::yield();
        }
        self->done = true;
    }
};

// One thread runs the tick and a second removes the slot in the middle of it. The main thread
// starts the remover only once entered is set, so the removal is certain to meet a running
// callback.
TEST_F(PeriodicTimerTest, RemoveWaitsForATickStillCallingTheSlot) {
    Lingerer lingerer;
    TIMER_CALLBACK_RECORD record{0, &lingerer, Lingerer::Callback};
    ULONG slot = 0;
    ASSERT_EQ(timer->AddCallback(&record, &slot), STATUS_SUCCESS);
    std::thread ticker([] { wdk::clock::RunPending(); });
    while (!lingerer.entered) {
        std::this_thread::yield();
    }
    // A plain bool is enough: the remover writes it and the main thread reads it after the join.
    bool doneWhenRemoved = false;
    std::thread remover([&] {
        lingerer.removing = true;
        EXPECT_EQ(timer->RemoveCallback(slot), STATUS_SUCCESS);
        doneWhenRemoved = lingerer.done;
    });
    remover.join();
    ticker.join();
    EXPECT_TRUE(doneWhenRemoved);
}

TEST_F(PeriodicTimerTest, RemoveRefusesBadSlots) {
    Counter counter;
    ULONG slot = 0;
    TIMER_CALLBACK_RECORD record = Record(&counter);
    ASSERT_EQ(timer->AddCallback(&record, &slot), STATUS_SUCCESS);
    // Three kinds of bad slot are tried: 16 is past the table, 1 is in range but empty, and 0 is
    // refused the second time because the first removal emptied it.
    EXPECT_EQ(timer->RemoveCallback(PERIODIC_TIMER_SLOTS), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(timer->RemoveCallback(1), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(timer->RemoveCallback(0), STATUS_SUCCESS);
    EXPECT_EQ(timer->RemoveCallback(0), STATUS_INVALID_PARAMETER);
}

TEST_F(PeriodicTimerTest, LastRemoveStopsTheTimerAndAddStartsItAgain) {
    Counter counter;
    ULONG slot = 0;
    TIMER_CALLBACK_RECORD record = Record(&counter);
    ASSERT_EQ(timer->AddCallback(&record, &slot), STATUS_SUCCESS);
    wdk::clock::AdvanceMilliseconds(4);
    ASSERT_EQ(timer->RemoveCallback(slot), STATUS_SUCCESS);
    int stoppedAt = counter.Calls;

    wdk::clock::AdvanceMilliseconds(20);
    EXPECT_EQ(counter.Calls, stoppedAt);

    ASSERT_EQ(timer->AddCallback(&record, &slot), STATUS_SUCCESS);
    // The clock has not moved since the add, so this one call shows that a restarted timer again
    // ticks at once and not after a full period.
    wdk::clock::RunPending();
    EXPECT_EQ(counter.Calls, stoppedAt + 1);
}

TEST_F(PeriodicTimerTest, ReleaseWithCallbacksStopsThemAndWithdrawsTheResolution) {
    // The resolution request is held from the timer's creation, before a callback is added, and it
    // has to be gone after the last Release.
    EXPECT_EQ(wdk::OutstandingTimerResolutionRequests(), 1u);
    Counter counter;
    ULONG slot = 0;
    TIMER_CALLBACK_RECORD record = Record(&counter);
    ASSERT_EQ(timer->AddCallback(&record, &slot), STATUS_SUCCESS);
    wdk::clock::AdvanceMilliseconds(2);

    timer->Release();
    timer = nullptr;
    int releasedAt = counter.Calls;
    wdk::clock::AdvanceMilliseconds(10);
    EXPECT_EQ(counter.Calls, releasedAt);
    EXPECT_EQ(wdk::OutstandingTimerResolutionRequests(), 0u);
}

// Advances the clock by Milliseconds and checks the callback ran at that
// moment, not before, and never again.
void ExpectFiresOnceAfter(const Counter& counter, ULONG Milliseconds) {
    // With 5 ms the checks fall at 4, 5 and 25 ms. Milliseconds must be at least 1, as 0 - 1 would
    // wrap in a ULONG, and no time may have passed since Set.
    wdk::clock::AdvanceMilliseconds(Milliseconds - 1);
    EXPECT_EQ(counter.Calls, 0);
    wdk::clock::AdvanceMilliseconds(1);
    EXPECT_EQ(counter.Calls, 1);
    wdk::clock::AdvanceMilliseconds(20);
    EXPECT_EQ(counter.Calls, 1);
}

class OneShotTimerTest : public ::testing::Test {
protected:
    void SetUp() override { timer = CreateTimer<ITimerOneShot, CTimerOneShot>(); }
    void TearDown() override { timer->Release(); }
    ITimerOneShot* timer = nullptr;
};

TEST_F(OneShotTimerTest, CallbackRunsOnceAfterItsDelay) {
    Counter counter;
    ULONG result = 99;
    TIMER_CALLBACK_RECORD record = Record(&counter, 5 * 10000);
    ASSERT_EQ(timer->Set(&record, &result), STATUS_SUCCESS);
    EXPECT_EQ(result, 0u);

    ExpectFiresOnceAfter(counter, 5);
    // The callback has already run, so nothing is pending and Cancel reports an error.
    EXPECT_EQ(timer->Cancel(), STATUS_INVALID_PARAMETER);
}

TEST_F(OneShotTimerTest, SetWhilePendingReArmsWithTheNewRecord) {
    Counter first;
    Counter second;
    ULONG result = 0;
    TIMER_CALLBACK_RECORD firstRecord = Record(&first, 5 * 10000);
    TIMER_CALLBACK_RECORD secondRecord = Record(&second, 8 * 10000);
    ASSERT_EQ(timer->Set(&firstRecord, &result), STATUS_SUCCESS);
    wdk::clock::AdvanceMilliseconds(1);
    // The error status and the 0xFFFFFFFF result say that a callback was pending, yet the new
    // record still takes over. The second callback runs 8 ms after this call, at 9 ms in all, and
    // the first, due at 5 ms, does not run.
    EXPECT_EQ(timer->Set(&secondRecord, &result), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(result, 0xFFFFFFFFu);

    ExpectFiresOnceAfter(second, 8);
    EXPECT_EQ(first.Calls, 0);
}

TEST_F(OneShotTimerTest, CancelStopsAPendingCallback) {
    Counter counter;
    ULONG result = 0;
    TIMER_CALLBACK_RECORD record = Record(&counter, 5 * 10000);
    ASSERT_EQ(timer->Set(&record, &result), STATUS_SUCCESS);
    EXPECT_EQ(timer->Cancel(), STATUS_SUCCESS);
    // Running to 10 ms passes the 5 ms at which the cancelled callback was due.
    wdk::clock::AdvanceMilliseconds(10);
    EXPECT_EQ(counter.Calls, 0);
}

TEST_F(OneShotTimerTest, QueryForOtherInterfacesIsRefused) {
    static const GUID other = {0x12345678, 0x1234, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}};
    // Starting from a non-null value proves that the refused query writes null to the output.
    PVOID object = reinterpret_cast<PVOID>(1);
    EXPECT_EQ(timer->QueryInterface(other, &object), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(object, nullptr);
}
}  // namespace
