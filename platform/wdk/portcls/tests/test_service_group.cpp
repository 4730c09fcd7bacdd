// Service groups: what a pass does to its members' references.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "portcls.h"

namespace {

// A member that holds the pass inside its service until told to go on, and
// records where its last reference was released.
class CHeldSink : public IServiceSink {
public:
    STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID, PVOID* Interface) override {
        *Interface = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ULONG(++m_Refs); }
    STDMETHODIMP_(ULONG) Release() override {
        const LONG refs = --m_Refs;
        if (refs == 0) {
            m_FinalIrql = KeGetCurrentIrql();
            m_FinalThread = std::this_thread::get_id();
        }
        return ULONG(refs);
    }
    STDMETHODIMP_(void) RequestService() override {
        std::unique_lock<std::mutex> lk(m_Mutex);
        m_Entered = true;
        m_Changed.notify_all();
        m_Changed.wait_for(lk, std::chrono::milliseconds(300), [this] { return m_GoOn; });
    }

    void WaitEntered() {
        std::unique_lock<std::mutex> lk(m_Mutex);
        m_Changed.wait(lk, [this] { return m_Entered; });
    }
    void GoOn() {
        std::lock_guard<std::mutex> lk(m_Mutex);
        m_GoOn = true;
        m_Changed.notify_all();
    }

    std::atomic<LONG> m_Refs{1};
    std::atomic<KIRQL> m_FinalIrql{HIGH_LEVEL};
    std::thread::id m_FinalThread;

private:
    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    bool m_Entered = false;
    bool m_GoOn = false;
};

// A stream closed while a DPC services its group: the closing thread's
// removal waits for the pass, so the member's teardown stays at
// PASSIVE_LEVEL on that thread and never runs in the DPC.
TEST(ServiceGroup, AMemberRemovedDuringAPassIsLastReleasedByTheRemover) {
    PSERVICEGROUP group = nullptr;
    ASSERT_EQ(PcNewServiceGroup(&group, nullptr), STATUS_SUCCESS);
    CHeldSink sink;
    ASSERT_EQ(group->AddMember(&sink), STATUS_SUCCESS);

    std::thread pass([&] { group->RequestService(); });
    sink.WaitEntered();
    std::thread::id remover;
    std::thread close([&] {
        remover = std::this_thread::get_id();
        group->RemoveMember(&sink);
        sink.Release();
        // The pass may go on now; with the removal not waiting, it would
        // hold the last reference.
        sink.GoOn();
    });
    close.join();
    pass.join();

    EXPECT_EQ(sink.m_Refs.load(), 0);
    EXPECT_EQ(sink.m_FinalIrql.load(), PASSIVE_LEVEL) << "the last reference fell to the service pass";
    EXPECT_EQ(sink.m_FinalThread, remover);
    group->Release();
}

}  // namespace
