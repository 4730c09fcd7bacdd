// Test helpers around the produced filter-parameter file: its bytes, its
// reference data, and a block table loaded from it.
#pragma once

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FilterBlocks.h"
#include "FilterFileKey.h"

namespace filterfile {

inline std::string Path(const std::string& name) {
    return std::string(FILTER_FILE_DIR) + "/" + name;
}

inline std::vector<UCHAR> ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << path;
    return std::vector<UCHAR>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

template <typename T>
std::vector<T> ReadValues(const std::string& name) {
    const auto bytes = ReadBytes(Path(name));
    std::vector<T> values(bytes.size() / sizeof(T));
    std::memcpy(values.data(), bytes.data(), values.size() * sizeof(T));
    return values;
}

// The file from the first block on: scrambled as stored.
inline std::vector<UCHAR> ScrambledRegion() {
    const auto file = ReadBytes(Path("LxiFltr_TiveoX.dll"));
    return std::vector<UCHAR>(file.begin() + FILTER_FILE_FIRST_BLOCK, file.end());
}

// Scrambling and descrambling are the same XOR.
inline void Scramble(std::vector<UCHAR>* region) {
    for (size_t i = 0; i < region->size(); ++i)
        (*region)[i] ^= UCHAR(g_FilterFileKey[i % FILTER_FILE_KEY_BYTES] + i / FILTER_FILE_KEY_BYTES);
}

inline std::vector<UCHAR> PlainRegion() {
    auto region = ScrambledRegion();
    Scramble(&region);
    return region;
}

// Offsets of the 13 blocks in the plain region.
inline std::vector<size_t> BlockOffsets(const std::vector<UCHAR>& plain) {
    std::vector<size_t> offsets;
    size_t at = 0;
    for (int b = 0; b < FILTER_BLOCK_COUNT; ++b) {
        offsets.push_back(at);
        ULONG length;
        std::memcpy(&length, plain.data() + at + 1, 4);
        at += length;
    }
    return offsets;
}

// A table loaded from the produced file; frees its blocks at the end.
struct LoadedTable {
    LoadedTable() {
        const auto region = ScrambledRegion();
        loaded = LoadFilterBlocksFromBuffer(&table, region.data(), ULONG(region.size()), "LxiFltr_TiveoX.dll");
    }
    ~LoadedTable() { FreeFilterBlocks(&table); }
    FILTER_BLOCK_TABLE table = {};
    BOOLEAN loaded = FALSE;
};

// Partitions a block's stream holds.
inline ULONG PartitionCount(const FILTER_BLOCK_INFO& info) {
    ULONG count = (info.Flags & FILTER_FLAG_TAIL) ? 2 * FILTER_TAIL_PARTITIONS : 0;
    for (ULONG i = 0; i < FILTER_INPUTS; ++i)
        count += (info.Flags & FilterInputFlag(i)) ? 4 : 0;
    return count;
}

}  // namespace filterfile
