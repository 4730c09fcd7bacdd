// The list guard excludes a second holder and runs its holder at
// DISPATCH_LEVEL.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "FxListLock.h"

namespace {

TEST(FxListLock, RaisesToDispatchAndRestores) {
    FxListLock lock;
    EXPECT_TRUE(lock.Init());
    const KIRQL before = KeGetCurrentIrql();
    const KIRQL old = lock.Acquire();
    EXPECT_EQ(DISPATCH_LEVEL, KeGetCurrentIrql());
    lock.Release(old);
    EXPECT_EQ(before, KeGetCurrentIrql());
}

TEST(FxListLock, KeepsAListChangeWhole) {
    // Two writers each change a two-field record (a list head and its
    // count) in steps; with the guard, every reader sees them agree.
    FxListLock lock;
    volatile ULONG head = 0, count = 0;
    ULONG torn = 0;
    auto writer = [&] {
        for (int i = 0; i < 2000; ++i) {
            const KIRQL old = lock.Acquire();
            const ULONG h = head;
            std::this_thread::yield();
            head = h + 1;
            count = count + 1;
            lock.Release(old);
        }
    };
    auto reader = [&] {
        for (int i = 0; i < 2000; ++i) {
            const KIRQL old = lock.Acquire();
            torn += head != count;
            lock.Release(old);
        }
    };
    std::vector<std::thread> threads;
    threads.emplace_back(writer);
    threads.emplace_back(writer);
    threads.emplace_back(reader);
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(4000u, head);
    EXPECT_EQ(4000u, count);
    EXPECT_EQ(0u, torn);
}

}  // namespace
