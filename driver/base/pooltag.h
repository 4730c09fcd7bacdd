// Pool tags as they read in a pool dump: PoolTag("help") stores 'h' first.
#pragma once

#include <ntddk.h>

constexpr ULONG PoolTag(const char (&Text)[5]) {
    return static_cast<ULONG>(static_cast<UCHAR>(Text[0])) | (static_cast<ULONG>(static_cast<UCHAR>(Text[1])) << 8) |
           (static_cast<ULONG>(static_cast<UCHAR>(Text[2])) << 16) |
           (static_cast<ULONG>(static_cast<UCHAR>(Text[3])) << 24);
}
