// Heap probe for tests of paths that must not allocate: while armed, the
// sanitizer run-time counts every heap allocation of the process. Only the
// sanitizer builds have the hooks; elsewhere InstallHeapProbe answers false.
#pragma once

#include <atomic>
#include <cstddef>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*Malloc)(const volatile void*, size_t),
                                                         void (*Free)(const volatile void*));
#endif

namespace wdk::testing {

inline std::atomic<bool> g_ProbeArmed{false};
inline std::atomic<unsigned long> g_HeapAllocations{0};

// Installs the probe once per process; true when the run-time took it.
inline bool InstallHeapProbe() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    static const bool installed = __sanitizer_install_malloc_and_free_hooks(
                                      [](const volatile void*, size_t) {
                                          if (g_ProbeArmed) {
                                              ++g_HeapAllocations;
                                          }
                                      },
                                      [](const volatile void*) {}) != 0;
    return installed;
#else
    return false;
#endif
}

}  // namespace wdk::testing
