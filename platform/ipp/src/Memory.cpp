// The kit's state allocations through the memory hooks, or the process heap.
#include "Memory.h"

#include <atomic>
#include <cstdlib>

#include "ipp/kit.h"

namespace {

std::atomic<const KitMemoryHooks*> g_hooks{nullptr};

}  // namespace

void SetMemoryHooks(const KitMemoryHooks* hooks) {
    g_hooks.store(hooks);
}

namespace kit {

void* Allocate(size_t size) {
    const KitMemoryHooks* hooks = g_hooks.load();
    return hooks ? hooks->Allocate(size) : std::malloc(size);
}

void* AllocateArray(size_t count, size_t size) {
    if (size != 0 && count > size_t(-1) / size)
        return nullptr;
    const KitMemoryHooks* hooks = g_hooks.load();
    return hooks ? hooks->AllocateArray(count, size) : std::malloc(count * size);
}

void Free(void* block) {
    if (!block)
        return;
    const KitMemoryHooks* hooks = g_hooks.load();
    if (hooks) {
        hooks->Free(block);
    } else {
        std::free(block);
    }
}

}  // namespace kit
