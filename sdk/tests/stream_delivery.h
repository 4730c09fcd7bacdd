// What an audio stream's callback delivered, in order: the length of each
// call and all the bytes. Tests point g_delivery at theirs while they stream.
#pragma once

#include <windows.h>

#include <mutex>
#include <vector>

struct Delivery {
    std::mutex lock;
    std::vector<ULONG> spans;
    std::vector<BYTE> bytes;
};
inline Delivery* g_delivery = nullptr;

inline void CALLBACK Collect(BYTE* data, BYTE*, ULONG count) {
    std::lock_guard<std::mutex> guard(g_delivery->lock);
    g_delivery->spans.push_back(count);
    g_delivery->bytes.insert(g_delivery->bytes.end(), data, data + count);
}
