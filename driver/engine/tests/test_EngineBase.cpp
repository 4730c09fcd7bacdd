// Aligned engine allocations and the engine's reference-counted base object.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include <wdk/sim.h>

#include "FxUnknown.h"

namespace {

ULONG OutstandingBlocks(ULONG tag) {
    for (const auto& leak : wdk::OutstandingPool()) {
        if (leak.tag == tag)
            return leak.blocks;
    }
    return 0;
}

TEST(FxAlloc, AlignsWithinTheRawBlockAndTagsWdm) {
    for (ULONGLONG size : {0ull, 1ull, 15ull, 16ull, 100ull, 4096ull}) {
        PUCHAR block = static_cast<PUCHAR>(FxAllocTagged(size, 0x41524150u /* "PARA" */));
        ASSERT_NE(nullptr, block) << size;
        EXPECT_EQ(0u, reinterpret_cast<ULONG_PTR>(block) % 16) << size;
        PUCHAR raw;
        std::memcpy(&raw, block - 24, sizeof(raw));
        const ptrdiff_t above = block - raw;
        EXPECT_GE(above, 24) << size;
        EXPECT_LE(above, 39) << size;
        // The pool knows the block by "Wdm " whatever tag the caller named.
        EXPECT_EQ(1u, OutstandingBlocks(FX_POOL_TAG));
        std::memset(block, 0xA5, size);  // the whole request is usable
        FxFree(block);
        EXPECT_EQ(0u, OutstandingBlocks(FX_POOL_TAG));
    }
}

TEST(FxAlloc, ExhaustedPoolGivesNull) {
    wdk::SetPoolAllocationFilter([](POOL_TYPE, SIZE_T, ULONG) { return false; });
    EXPECT_EQ(nullptr, FxAlloc(64));
    wdk::SetPoolAllocationFilter(nullptr);
}

class CProbe : public CFxUnknown {
public:
    explicit CProbe(bool* destroyed) : m_pDestroyed(destroyed) {}
    ~CProbe() override { *m_pDestroyed = true; }

private:
    bool* m_pDestroyed;
};

TEST(FxUnknown, AnswersIUnknownAloneAndDiesWithItsLastReference) {
    bool destroyed = false;
    CProbe* probe = new CProbe(&destroyed);
    ASSERT_NE(nullptr, probe);
    EXPECT_EQ(probe->GetNonDelegatingUnknown(), probe->GetOuterUnknown());

    PVOID unknown = nullptr;
    ASSERT_EQ(0, probe->NonDelegatingQueryInterface(IID_IUnknown, &unknown));
    EXPECT_EQ(probe->GetNonDelegatingUnknown(), unknown);

    // {F289CF21-C5D5-11D3-AF00-0050044F07BE}: any other interface id.
    const GUID other = DEFINE_GUID_VALUE(0xF289CF21, 0xC5D5, 0x11D3, 0xAF, 0x00, 0x00, 0x50, 0x04, 0x4F, 0x07, 0xBE);
    PVOID none = probe;
    EXPECT_EQ(E_NOINTERFACE, probe->NonDelegatingQueryInterface(other, &none));
    EXPECT_EQ(nullptr, none);

    EXPECT_EQ(2u, probe->NonDelegatingAddRef());
    EXPECT_EQ(1u, probe->NonDelegatingRelease());
    EXPECT_FALSE(destroyed);
    EXPECT_EQ(0u, static_cast<PUNKNOWN>(unknown)->Release());
    EXPECT_TRUE(destroyed);
    EXPECT_EQ(0u, OutstandingBlocks(FX_POOL_TAG));
}

TEST(FxUnknown, CountsReferencesFromManyThreads) {
    bool destroyed = false;
    CProbe* probe = new CProbe(&destroyed);
    probe->NonDelegatingAddRef();
    std::vector<std::thread> threads;
    std::atomic<int> ready{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([probe, &ready] {
            // Start together so the counts really overlap.
            ++ready;
            while (ready < 4) {
            }
            for (int i = 0; i < 200000; ++i) {
                probe->NonDelegatingAddRef();
                probe->NonDelegatingRelease();
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_FALSE(destroyed);
    EXPECT_EQ(0u, probe->NonDelegatingRelease());
    EXPECT_TRUE(destroyed);
}

TEST(FxUnknown, AggregatedObjectKeepsItsOuterUnknown) {
    bool destroyed = false;
    CProbe* outer = new CProbe(&destroyed);
    outer->NonDelegatingAddRef();
    {
        CFxUnknown inner(outer->GetNonDelegatingUnknown());
        EXPECT_EQ(outer->GetNonDelegatingUnknown(), inner.GetOuterUnknown());
        EXPECT_NE(inner.GetNonDelegatingUnknown(), inner.GetOuterUnknown());
    }
    outer->NonDelegatingRelease();
    EXPECT_TRUE(destroyed);
}

}  // namespace
