// The wireless streaming engine, one per process: keeps the receivers heard
// on the network, links and connects a stream session to the chosen one,
// and moves the card's captured audio to it in whole blocks, losslessly
// packed for stereo, FLAC-coded for 4 and 6 channels, or raw.
#pragma once

#include <windows.h>

#include <cstdint>

#include "streamformat.h"

// Notification codes to the engine's callback.
enum : DWORD {
    ZEPHON_NOTIFY_RECEIVER = 1,      // data: ZephonReceiverRecord
    ZEPHON_NOTIFY_REMOVED = 2,       // data: the MAC address
    ZEPHON_NOTIFY_STREAMING = 3,     // data: {MAC, 9999}
    ZEPHON_NOTIFY_STREAM_ENDED = 4,  // data: {receiver id, name}
    ZEPHON_NOTIFY_FORMAT = 8,        // data: the new stream format
    ZEPHON_NOTIFY_TIMER = 16,
};

typedef void (*ZEPHON_ENGINE_CALLBACK)(DWORD code, const void* data, void* context);

// Set (auto-reset) each time the process's engine has shut down.
#define ZEPHON_ENGINE_ENDED_EVENT "{0b9f7c35-784f-11db-969a-00e08161165f}"

#pragma pack(push, 2)
struct ZephonReceiverFormat {
    uint16_t waveFormatFlag;
    uint16_t channels;
    uint32_t bits;
    uint32_t rate;
};

// What the engine tells the connection of a receiver (344 bytes).
struct ZephonReceiverRecord {
    uint16_t mac[3];
    char name[32];
    ZephonReceiverFormat formats[6];
    uint32_t recordSize;
    uint16_t zero;
    char hostName[32];
    uint32_t entryValue;
    uint32_t bufferSize;
    uint32_t modelValue;
    uint32_t modelWords[2];
    char description[32];
    uint8_t rest[344 - 200];  // model words and code, zero
};
#pragma pack(pop)
static_assert(sizeof(ZephonReceiverRecord) == 344);

struct ZephonStreamStarted {
    BYTE mac[6];
    DWORD value;  // 9999
};

struct ZephonStreamEnded {
    uint32_t receiverId;
    char name[32];
};

// 0 started, 1 failed, 4 another process's engine runs.
DWORD ZephonCreateEngine(ZEPHON_ENGINE_CALLBACK callback, void* context);
void ZephonEngineShutdown();
// Opens the card's ASIO capture into the engine's ring.
BOOL ZephonOpenCapture();
// Asks every receiver to announce itself; with shortStaleness the next
// timer pass drops receivers that do not answer within 5000 ms.
BOOL ZephonScanRequest(BOOL shortStaleness);
// 0 connected, 1 failed, 2 no such receiver or the engine is not running.
// The driver's two model words (may be null) stay with the target for
// later reconnects.
DWORD ZephonConnectStream(const BYTE mac[6], const ZephonStreamFormat& format, DWORD bufferTimeMs, BOOL connect,
                          const ULONG modelWords[2]);
// Connects the target again with a new buffer time: 0 connected, 1 failed
// or no target.
DWORD ZephonReconnectWithBuffer(DWORD bufferTimeMs, const ULONG modelWords[2]);
// Connects the target again with its stored values when it streams; the
// library asks for it with its status 5.
void ZephonReconnectAll();
// 0, or 1 when the receiver is not in the table.
DWORD ZephonDisconnectStream(const BYTE mac[6]);
// One pass of the engine's 5000 ms timer (its own thread runs them): drops
// receivers silent for 15000 ms on the wireless clock (5000 ms after a
// short-staleness scan), closing a stream to one first.
void ZephonEngineTimerPass();
// The receiver's last reported level in bytes.
DWORD ZephonReceiverLevel();
