// The kit's allocations for filter and transform states, through the memory
// hooks when they are set.
#pragma once

#include <stddef.h>

namespace kit {

void* Allocate(size_t size);
// count * size bytes, or null when that product overflows.
void* AllocateArray(size_t count, size_t size);
void Free(void* block);

template <typename T>
T* AllocateArrayOf(size_t count) {
    return static_cast<T*>(AllocateArray(count, sizeof(T)));
}

}  // namespace kit
