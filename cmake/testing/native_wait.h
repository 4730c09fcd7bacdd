// Waits of the native tree's tests on what the host's or a library's own
// threads do: the case re-checks what it judges until it holds, bounded by a
// watchdog that only a fault reaches.
#pragma once

#include <chrono>
#include <thread>

namespace testwait {

// Re-checks `condition` until it holds; false when the watchdog ran out.
template <typename F>
bool WaitUntil(F condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace testwait
