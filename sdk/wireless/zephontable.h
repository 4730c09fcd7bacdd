// The table of wireless receivers heard on the network, shared by the
// protocol client and the streaming engine, under its own lock.
#pragma once

#include <windows.h>

#include <cstdint>
#include <cstring>
#include <mutex>

constexpr int ZEPHON_TABLE_SIZE = 20;

struct ZephonReceiverEntry {
    uint32_t receiverId;
    DWORD connected;
    uint32_t linkId;  // 0: not linked
    DWORD lastSeen;   // milliseconds since start-up
    char name[32];
    char hostName[32];  // the computer streaming to it, as it last said
    BYTE mac[6];
    uint16_t services;  // bit n: service n
    void* streamSession;
    DWORD streaming;
};

struct ZephonReceiverTable {
    std::mutex lock;
    int count = 0;
    ZephonReceiverEntry entries[ZEPHON_TABLE_SIZE] = {};

    // Call with the lock held.
    ZephonReceiverEntry* FindById(uint32_t id) {
        for (int i = 0; i < count; ++i) {
            if (entries[i].receiverId == id) {
                return &entries[i];
            }
        }
        return nullptr;
    }
    ZephonReceiverEntry* FindByMac(const BYTE* mac) {
        for (int i = 0; i < count; ++i) {
            if (std::memcmp(entries[i].mac, mac, 6) == 0) {
                return &entries[i];
            }
        }
        return nullptr;
    }
};

// The process's table.
ZephonReceiverTable& TheZephonReceiverTable();

// The wireless link's clock in milliseconds: GetTickCount, or a clock a
// test steps (nullptr puts GetTickCount back). Last-seen times and the
// engine's time-outs all read it.
typedef DWORD (*ZEPHON_CLOCK)();
void SetZephonClock(ZEPHON_CLOCK clock);
DWORD ZephonNow();

// A program that loads the library may publish the wireless clock for its
// own process: a section of this name (with its process id) holding the
// milliseconds as one DWORD, which its tests step. An engine start binds it
// when it exists, for the rest of the process; GetTickCount serves without one.
#define ZEPHON_CLOCK_SECTION "Local\\ZephonClock.%lu"
void BindPublishedZephonClock();
