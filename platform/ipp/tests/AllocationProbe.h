// Counts heap allocations made by the calling program between Start and Stop,
// through the sanitizer's allocation hooks. Without the sanitizer runtime the
// probe is unavailable and Available() is false.
#pragma once

#include <atomic>
#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's hook registration (GCC ships no header for it).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                                         void (*free_hook)(const volatile void*));
#define ALLOCATION_PROBE_AVAILABLE 1
#else
#define ALLOCATION_PROBE_AVAILABLE 0
#endif

class AllocationProbe {
public:
    static bool Available() { return ALLOCATION_PROBE_AVAILABLE != 0; }

    AllocationProbe() {
#if ALLOCATION_PROBE_AVAILABLE
        static bool installed = (__sanitizer_install_malloc_and_free_hooks(&OnMalloc, &OnFree), true);
        (void)installed;
#endif
        Counter() = 0;
        Active() = true;
    }
    ~AllocationProbe() {
        Active() = false;
    }

    size_t Count() const {
        return Counter().load();
    }

private:
    static std::atomic<size_t>& Counter() {
        static std::atomic<size_t> counter{0};
        return counter;
    }
    static std::atomic<bool>& Active() {
        static std::atomic<bool> active{false};
        return active;
    }
    static void OnMalloc(const volatile void*, size_t) {
        if (Active().load())
            ++Counter();
    }
    static void OnFree(const volatile void*) {}
};
