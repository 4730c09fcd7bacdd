// A lock for the library's objects with no handle behind it. The toolchain's
// std::mutex makes an event the first time two threads meet on it and never
// closes it, so an object that is made and freed again and again leaks one
// handle each time its lock was contended.
#pragma once

#include <windows.h>

class CSrwLock {
public:
    CSrwLock() = default;
    CSrwLock(const CSrwLock&) = delete;
    CSrwLock& operator=(const CSrwLock&) = delete;

    void lock() { AcquireSRWLockExclusive(&m_lock); }
    void unlock() { ReleaseSRWLockExclusive(&m_lock); }

private:
    SRWLOCK m_lock = SRWLOCK_INIT;
};
