// Pool: non-paged blocks from the machine's shared arena, paged blocks from the
// heap, both counted by tag, with checks on every free.
#include <dirent.h>
#include <fcntl.h>
#include <sanitizer/asan_interface.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <deque>
#include <map>
#include <unordered_map>

#include "internal.h"

namespace wdk::detail {
namespace {

constexpr SIZE_T kDefaultArenaSize = 64u << 20;
constexpr SIZE_T kRedZone = 16;                // poisoned (or guard-filled) bytes after each block
constexpr SIZE_T kQuarantineBytes = 1u << 20;  // freed arena memory kept poisoned before reuse
constexpr UCHAR kGuardByte = 0xFD;
constexpr ULONG kProtectedPoolBit = 0x80000000u;
constexpr SIZE_T kLargestBlock = SIZE_T(1) << 30;  // more than any pool would grant

// g++ defines __SANITIZE_ADDRESS__; clang (the fuzz builds) reports the feature.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define WDK_POOL_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(WDK_POOL_ASAN)
constexpr bool kAsan = true;
#else
constexpr bool kAsan = false;
#endif

struct Block {
    SIZE_T bytes;       // as requested
    SIZE_T spanOffset;  // arena only: the reserved range, alignment and red zone included
    SIZE_T spanBytes;
    ULONG tag;
    POOL_TYPE type;
    bool arena;
};

struct PoolState {
    std::mutex lock;
    // The arena.
    SIZE_T requestedSize = kDefaultArenaSize;
    std::string path;
    UCHAR* base = nullptr;
    SIZE_T size = 0;
    std::map<SIZE_T, SIZE_T> freeRanges;  // offset -> length
    std::deque<std::pair<SIZE_T, SIZE_T>> quarantine;
    SIZE_T quarantined = 0;
    // Live blocks of both kinds, by address.
    std::unordered_map<const void*, Block> blocks;
    std::deque<const void*> recentlyFreed;
    std::function<bool(POOL_TYPE, SIZE_T, ULONG)> filter;
};

PoolState& P() {
    static PoolState* p = new PoolState;
    return *p;
}

bool IsPagedType(POOL_TYPE type) {
    return (type & 1) != 0;
}
bool IsCacheAlignedType(POOL_TYPE type) {
    return (type & 4) != 0;
}

void RemoveArenaFile() {
    if (!P().path.empty())
        unlink(P().path.c_str());
}

// Arena files of processes that are gone.
void RemoveStaleArenas() {
    DIR* dir = opendir("/dev/shm");
    if (dir == nullptr)
        return;
    while (dirent* entry = readdir(dir)) {
        int pid = 0;
        int n = 0;
        if (std::sscanf(entry->d_name, "tiveox-arena-%d-%d", &pid, &n) != 2)
            continue;
        if (pid == getpid() || kill(pid, 0) == 0 || errno != ESRCH)
            continue;
        unlink((std::string("/dev/shm/") + entry->d_name).c_str());
    }
    closedir(dir);
}

bool CreateArenaLocked(PoolState& p) {
    static int generation = 0;
    if (p.base == nullptr)
        RemoveStaleArenas();
    std::string path = Printf("/dev/shm/tiveox-arena-%d-%d", int(getpid()), ++generation);
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    if (ftruncate(fd, off_t(p.requestedSize)) != 0) {
        close(fd);
        unlink(path.c_str());
        return false;
    }
    void* base = mmap(nullptr, p.requestedSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (base == MAP_FAILED) {
        unlink(path.c_str());
        return false;
    }
    if (p.base != nullptr) {
        ASAN_UNPOISON_MEMORY_REGION(p.base, p.size);
        munmap(p.base, p.size);
        unlink(p.path.c_str());
    } else {
        std::atexit(RemoveArenaFile);
    }
    p.base = static_cast<UCHAR*>(base);
    p.size = p.requestedSize;
    p.path = path;
    p.freeRanges.clear();
    p.freeRanges.emplace(0, p.size);
    p.quarantine.clear();
    p.quarantined = 0;
    ASAN_POISON_MEMORY_REGION(p.base, p.size);
    return true;
}

bool EnsureArenaLocked(PoolState& p) {
    return p.base != nullptr || CreateArenaLocked(p);
}

void ReleaseRangeLocked(PoolState& p, SIZE_T offset, SIZE_T length) {
    auto next = p.freeRanges.lower_bound(offset);
    if (next != p.freeRanges.end() && offset + length == next->first) {
        length += next->second;
        next = p.freeRanges.erase(next);
    }
    if (next != p.freeRanges.begin()) {
        auto previous = std::prev(next);
        if (previous->first + previous->second == offset) {
            previous->second += length;
            return;
        }
    }
    p.freeRanges.emplace(offset, length);
}

void* ArenaAllocateLocked(PoolState& p, SIZE_T bytes, SIZE_T alignment, Block& block) {
    if (!EnsureArenaLocked(p))
        return nullptr;
    SIZE_T need = bytes + kRedZone;
    for (int attempt = 0; attempt < 2; ++attempt) {
        for (auto it = p.freeRanges.begin(); it != p.freeRanges.end(); ++it) {
            SIZE_T start = (it->first + alignment - 1) / alignment * alignment;
            SIZE_T end = (start + need + 15) / 16 * 16;
            if (end > it->first + it->second)
                continue;
            SIZE_T rangeStart = it->first;
            SIZE_T rangeEnd = it->first + it->second;
            p.freeRanges.erase(it);
            if (start > rangeStart)
                p.freeRanges.emplace(rangeStart, start - rangeStart);
            if (rangeEnd > end)
                p.freeRanges.emplace(end, rangeEnd - end);
            block.spanOffset = start;
            block.spanBytes = end - start;
            UCHAR* address = p.base + start;
            ASAN_UNPOISON_MEMORY_REGION(address, bytes);
            if (!kAsan)
                std::memset(address + bytes, kGuardByte, block.spanBytes - bytes);
            return address;
        }
        // Out of room: give the quarantine back and try once more.
        for (auto& [offset, length] : p.quarantine)
            ReleaseRangeLocked(p, offset, length);
        p.quarantine.clear();
        p.quarantined = 0;
    }
    return nullptr;
}

void ArenaFreeLocked(PoolState& p, const void* address, const Block& block) {
    if (!kAsan) {
        const UCHAR* guard = static_cast<const UCHAR*>(address) + block.bytes;
        for (SIZE_T i = 0; i < block.spanBytes - block.bytes; ++i) {
            if (guard[i] != kGuardByte) {
                Finding("ExFreePool", Printf("block %p (tag %.4s, %zu bytes) was written past its end", address,
                                             reinterpret_cast<const char*>(&block.tag), block.bytes));
                break;
            }
        }
    }
    ASAN_POISON_MEMORY_REGION(p.base + block.spanOffset, block.spanBytes);
    p.quarantine.emplace_back(block.spanOffset, block.spanBytes);
    p.quarantined += block.spanBytes;
    while (p.quarantined > kQuarantineBytes) {
        auto [offset, length] = p.quarantine.front();
        p.quarantine.pop_front();
        p.quarantined -= length;
        ReleaseRangeLocked(p, offset, length);
    }
}

void* HeapAllocate(SIZE_T bytes, SIZE_T alignment) {
    SIZE_T total = (bytes + kRedZone + alignment - 1) / alignment * alignment;
    void* address = std::aligned_alloc(alignment, total);
    if (address != nullptr && !kAsan)
        std::memset(static_cast<UCHAR*>(address) + bytes, kGuardByte, kRedZone);
    return address;
}

void HeapFree(const void* address, const Block& block) {
    if (!kAsan) {
        const UCHAR* guard = static_cast<const UCHAR*>(address) + block.bytes;
        for (SIZE_T i = 0; i < kRedZone; ++i) {
            if (guard[i] != kGuardByte) {
                Finding("ExFreePool", Printf("block %p (tag %.4s, %zu bytes) was written past its end", address,
                                             reinterpret_cast<const char*>(&block.tag), block.bytes));
                break;
            }
        }
    }
    std::free(const_cast<void*>(address));
}

void FreeBlock(const char* call, PVOID P_, const ULONG* expectedTag) {
    PoolState& p = P();
    if (P_ == nullptr) {
        Finding(call, "freeing a NULL pointer");
        return;
    }
    Block block;
    {
        std::lock_guard<std::mutex> lk(p.lock);
        auto it = p.blocks.find(P_);
        if (it == p.blocks.end()) {
            bool recent = std::find(p.recentlyFreed.begin(), p.recentlyFreed.end(), P_) != p.recentlyFreed.end();
            bool inArena =
                p.base != nullptr && static_cast<UCHAR*>(P_) >= p.base && static_cast<UCHAR*>(P_) < p.base + p.size;
            Finding(call, recent    ? Printf("block %p is freed twice", P_)
                          : inArena ? Printf("%p is not the start of a pool block", P_)
                                    : Printf("%p was not allocated from pool", P_));
            return;
        }
        block = it->second;
    }
    if (expectedTag != nullptr && (*expectedTag & ~kProtectedPoolBit) != (block.tag & ~kProtectedPoolBit)) {
        Finding(call, Printf("block %p has tag '%.4s', freed with tag '%.4s'", P_,
                             reinterpret_cast<const char*>(&block.tag), reinterpret_cast<const char*>(expectedTag)));
    }
    CheckIrql(call, IsPagedType(block.type) ? APC_LEVEL : DISPATCH_LEVEL);
    if (!CheckBlockFree(call, P_, block.bytes))
        return;
    std::lock_guard<std::mutex> lk(p.lock);
    if (p.blocks.erase(P_) == 0)
        return;
    p.recentlyFreed.push_back(P_);
    if (p.recentlyFreed.size() > 256)
        p.recentlyFreed.pop_front();
    if (block.arena) {
        ArenaFreeLocked(p, P_, block);
    } else {
        HeapFree(P_, block);
    }
}

}  // namespace

void ResetPool() {
    PoolState& p = P();
    std::lock_guard<std::mutex> lk(p.lock);
    for (auto& [address, block] : p.blocks) {
        if (block.arena) {
            ASAN_POISON_MEMORY_REGION(p.base + block.spanOffset, block.spanBytes);
        } else {
            std::free(const_cast<void*>(address));
        }
    }
    p.blocks.clear();
    p.recentlyFreed.clear();
    p.filter = nullptr;
    if (p.base != nullptr) {
        if (p.requestedSize != p.size) {
            CreateArenaLocked(p);
        } else {
            p.freeRanges.clear();
            p.freeRanges.emplace(0, p.size);
            p.quarantine.clear();
            p.quarantined = 0;
        }
    }
}

}  // namespace wdk::detail

using namespace wdk::detail;

PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag) {
    bool paged = IsPagedType(PoolType);
    CheckIrql("ExAllocatePoolWithTag", paged ? APC_LEVEL : DISPATCH_LEVEL);
    PoolState& p = P();
    std::function<bool(POOL_TYPE, SIZE_T, ULONG)> filter;
    {
        std::lock_guard<std::mutex> lk(p.lock);
        filter = p.filter;
    }
    if (filter && !filter(PoolType, NumberOfBytes, Tag))
        return nullptr;
    if (NumberOfBytes > kLargestBlock)
        return nullptr;
    SIZE_T bytes = std::max<SIZE_T>(NumberOfBytes, 1);
    SIZE_T alignment = bytes >= PAGE_SIZE ? PAGE_SIZE : IsCacheAlignedType(PoolType) ? 64 : 16;
    Block block{bytes, 0, 0, Tag, PoolType, !paged};
    std::lock_guard<std::mutex> lk(p.lock);
    void* address = paged ? HeapAllocate(bytes, alignment) : ArenaAllocateLocked(p, bytes, alignment, block);
    if (address == nullptr)
        return nullptr;
    p.blocks.emplace(address, block);
    return address;
}

PVOID ExAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes) {
    return ExAllocatePoolWithTag(PoolType, NumberOfBytes, 'enoN');
}

VOID ExFreePoolWithTag(PVOID P, ULONG Tag) {
    FreeBlock("ExFreePoolWithTag", P, &Tag);
}

VOID ExFreePool(PVOID P) {
    FreeBlock("ExFreePool", P, nullptr);
}

namespace wdk {

std::vector<PoolLeak> OutstandingPool() {
    PoolState& p = P();
    std::lock_guard<std::mutex> lk(p.lock);
    std::map<ULONG, PoolLeak> byTag;
    for (auto& [address, block] : p.blocks) {
        PoolLeak& leak = byTag.try_emplace(block.tag, PoolLeak{block.tag, 0, 0}).first->second;
        leak.bytes += block.bytes;
        leak.blocks++;
    }
    std::vector<PoolLeak> leaks;
    for (auto& [tag, leak] : byTag)
        leaks.push_back(leak);
    return leaks;
}

void SetArenaSize(SIZE_T bytes) {
    PoolState& p = P();
    std::lock_guard<std::mutex> lk(p.lock);
    p.requestedSize = ROUND_TO_PAGES(bytes);
    bool anyArenaBlock = false;
    for (auto& [address, block] : p.blocks)
        anyArenaBlock |= block.arena;
    if (p.base != nullptr && !anyArenaBlock && p.requestedSize != p.size)
        CreateArenaLocked(p);
}

std::string ArenaPath() {
    PoolState& p = P();
    std::lock_guard<std::mutex> lk(p.lock);
    EnsureArenaLocked(p);
    return p.path;
}

LONGLONG ArenaOffsetOf(const void* address) {
    PoolState& p = P();
    std::lock_guard<std::mutex> lk(p.lock);
    auto* a = static_cast<const UCHAR*>(address);
    if (p.base == nullptr || a < p.base || a >= p.base + p.size)
        return -1;
    return LONGLONG(a - p.base);
}

PVOID ArenaBase() {
    PoolState& p = P();
    std::lock_guard<std::mutex> lk(p.lock);
    EnsureArenaLocked(p);
    return p.base;
}

SIZE_T ArenaSize() {
    PoolState& p = P();
    std::lock_guard<std::mutex> lk(p.lock);
    EnsureArenaLocked(p);
    return p.size;
}

ULONGLONG ArenaBusAddress(const void* address) {
    const LONGLONG offset = ArenaOffsetOf(address);
    return offset < 0 ? 0 : kArenaBusBase + ULONGLONG(offset);
}

PVOID ArenaAtBusAddress(ULONGLONG address, SIZE_T length) {
    const SIZE_T size = ArenaSize();
    if (address < kArenaBusBase || address - kArenaBusBase > size || length > size - (address - kArenaBusBase))
        return nullptr;
    return static_cast<PUCHAR>(ArenaBase()) + (address - kArenaBusBase);
}

void SetPoolAllocationFilter(std::function<bool(POOL_TYPE type, SIZE_T bytes, ULONG tag)> allow) {
    PoolState& p = P();
    std::lock_guard<std::mutex> lk(p.lock);
    p.filter = std::move(allow);
}

}  // namespace wdk
