// The lock that lets one thread at a time into the driver. A thread that must
// wait for a client while inside the driver (a mapping the client has to
// answer) lets go of it for the wait, so no client stalls the others.
#pragma once

#include <condition_variable>
#include <mutex>

namespace cardhost {

class CDriverLock {
public:
    void lock() {
        m_Mutex.lock();
        t_Holder = this;
    }
    void unlock() {
        t_Holder = nullptr;
        m_Mutex.unlock();
    }
    bool HeldHere() const { return t_Holder == this; }

    // Takes the lock once no thread is inside the driver waiting on a client.
    // Such a thread may hold driver mutexes that the caller's work waits on
    // (a departed client's clean-up), and it needs this lock back before it
    // can let go of them.
    void LockWhenNoneWaiting() {
        std::unique_lock guard(m_Mutex);
        m_NoneWaiting.wait(guard, [this] { return m_ulWaiting == 0; });
        guard.release();
        t_Holder = this;
    }

    // Lets go of the lock for a scope when this thread holds it, and takes it
    // back at the scope's end.
    class CReleased {
    public:
        explicit CReleased(CDriverLock& lock) : m_Lock(lock), m_bHeld(lock.HeldHere()) {
            if (m_bHeld) {
                ++m_Lock.m_ulWaiting;
                m_Lock.unlock();
            }
        }
        ~CReleased() {
            if (m_bHeld) {
                m_Lock.lock();
                --m_Lock.m_ulWaiting;
                m_Lock.m_NoneWaiting.notify_all();
            }
        }
        CReleased(const CReleased&) = delete;
        CReleased& operator=(const CReleased&) = delete;

    private:
        CDriverLock& m_Lock;
        bool m_bHeld;
    };

private:
    std::mutex m_Mutex;
    std::condition_variable m_NoneWaiting;
    unsigned m_ulWaiting = 0;  // threads inside a CReleased scope, under m_Mutex
    static inline thread_local CDriverLock* t_Holder = nullptr;
};

}  // namespace cardhost
