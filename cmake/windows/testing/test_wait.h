// Waits of the Windows tree's tests: on what a case judges, bounded by one
// watchdog for the whole case rather than one bound per wait. The bound is
// generous for a loaded machine; a case gone wrong then ends with its
// messages before ctest's timeout ends it without them.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <functional>
#include <mutex>

namespace testwait {

inline constexpr ULONGLONG kCaseWatchdogMs = 200000;
// A bound of a wait that has none of its own: the case's watchdog.
inline constexpr int kUntilWatchdog = -1;

// The tick the running case's watchdog fires at. Each case runs in a program
// of its own; its first wait starts the watchdog.
inline ULONGLONG WatchdogDeadline() {
    static std::mutex lock;
    static const ::testing::TestInfo* watched = nullptr;
    static ULONGLONG deadline = 0;
    const ::testing::TestInfo* running = ::testing::UnitTest::GetInstance()->current_test_info();
    std::lock_guard<std::mutex> hold(lock);
    if (running != watched || deadline == 0) {
        watched = running;
        deadline = ::GetTickCount64() + kCaseWatchdogMs;
    }
    return deadline;
}

inline ULONGLONG WaitDeadline(int timeoutMs) {
    return timeoutMs == kUntilWatchdog ? WatchdogDeadline() : ::GetTickCount64() + static_cast<ULONGLONG>(timeoutMs);
}

// Re-checks done() until it holds, or timeoutMs passed when given; the
// caller reports the miss.
inline bool WaitUntil(const std::function<bool()>& done, int timeoutMs = kUntilWatchdog) {
    const ULONGLONG end = WaitDeadline(timeoutMs);
    while (!done()) {
        if (::GetTickCount64() > end)
            return false;
        ::Sleep(10);
    }
    return true;
}

// Waits for the object to be signalled, or timeoutMs to pass when given.
inline bool WaitForObject(HANDLE object, int timeoutMs = kUntilWatchdog) {
    const ULONGLONG end = WaitDeadline(timeoutMs);
    const ULONGLONG now = ::GetTickCount64();
    return ::WaitForSingleObject(object, end > now ? static_cast<DWORD>(end - now) : 0) == WAIT_OBJECT_0;
}

}  // namespace testwait
