// The wireless streaming engine. The base and stream receive threads hear
// the receivers, the sender thread moves whole blocks from the ring to the
// stream session, and the ASIO capture fills the ring. Locks: the table
// lock (receiver and capability tables), the library lock (sessions,
// connect, disconnect), the connect lock (one connect at a time), the send
// lock (one send at a time) and the ring lock.
#include "skyrelengine.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "asiocapture.h"
#include "losslesspack.h"
#include "virnbinding.h"
#include "zephontable.h"

namespace {

constexpr char kEngineMutex[] = "{5719EE00-241F-440e-AFA2-0382BF3F5BA8}";
constexpr uint16_t kEngineNumber = 58548;
constexpr uint16_t kServiceAudio = 2;
constexpr DWORD kRingCapacity = 576000;
constexpr DWORD kLinkWaitMs = 500;
constexpr DWORD kDefaultCapability = 0x2021003;
constexpr DWORD kTimerPeriodMs = 5000;
constexpr DWORD kSilentMs = 15000;
constexpr DWORD kSilentAfterScanMs = 5000;
constexpr DWORD kReconnectPauseMs = 1000;

class WorkerThread {
public:
    template <typename F>
    void Start(F body, int priority) {
        m_stop = false;
        m_thread = std::thread([this, body, priority] {
            SetThreadPriority(GetCurrentThread(), priority);
            body();
        });
    }
    bool Running() const { return m_thread.joinable(); }
    bool Stopping() const { return m_stop; }
    void Stop() {
        m_stop = true;
        if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id()) {
            m_thread.join();
        }
    }

private:
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
};

struct CapabilityEntry {
    uint32_t receiverId;
    DWORD hardwareCapability;
    DWORD dspWord;
};

// The ring the capture fills and the sender empties.
struct ZephonRingBuffer {
    std::mutex lock;
    std::vector<uint8_t> data;
    DWORD write = 0, read = 0, fill = 0, size = 0;
    bool enabled = false;

    void Reset(DWORD bytes) {
        std::lock_guard<std::mutex> guard(lock);
        data.assign(kRingCapacity, 0);
        size = bytes < kRingCapacity ? bytes : kRingCapacity;
        write = read = fill = 0;
    }
    void Write(const uint8_t* p, DWORD n) {
        std::lock_guard<std::mutex> guard(lock);
        if (!enabled || size == 0) {
            return;
        }
        for (DWORD i = 0; i < n && fill < size; ++i) {
            data[write] = p[i];
            write = (write + 1) % size;
            ++fill;
        }
    }
    bool Read(uint8_t* p, DWORD n) {
        std::lock_guard<std::mutex> guard(lock);
        if (fill < n) {
            return false;
        }
        for (DWORD i = 0; i < n; ++i) {
            p[i] = data[read];
            read = (read + 1) % size;
        }
        fill -= n;
        return true;
    }
};

struct Engine {
    std::atomic<bool> running{false};
    HANDLE mutex = nullptr;
    VirnLibrary virn;
    FlacLibrary flac;
    ZEPHON_ENGINE_CALLBACK callback = nullptr;
    void* context = nullptr;
    void* baseSession = nullptr;
    void* streamSession = nullptr;
    WorkerThread baseThread, streamThread, senderThread;
    std::mutex libraryLock, connectLock, sendLock;
    std::vector<CapabilityEntry> capabilities;  // under the table lock
    HANDLE linkEvent = nullptr;                 // manual reset
    // The current target.
    BYTE targetMac[6] = {};
    bool hasTarget = false;
    ZephonStreamFormat format = {};
    DWORD bufferTimeMs = 1000;
    ULONG modelWords[2] = {};
    bool linkFlag = true;
    ZephonSenderShape shape = {};
    LosslessPackState pack = {};
    DWORD capabilityWord = kDefaultCapability, dspWord = 0;
    ZephonRingBuffer ring;
    // The receiver's reports and the rate measured from them.
    std::atomic<DWORD> level{0};
    ZephonRateEstimator rate;
    std::mutex rateLock;
    std::atomic<bool> shortStaleness{false};
    // The last format the card reported.
    uint16_t lastWaveFormatFlag = 0, lastChannels = 0;
    // The timer: one pass every 5000 ms while the engine runs. The same
    // thread reconnects when the library asks for it.
    std::thread timer;
    HANDLE timerStop = nullptr;
    HANDLE reconnectEvent = nullptr;  // auto reset
    std::mutex timerLock;             // one pass at a time
    HANDLE endedEvent = nullptr;
};

Engine g_engine;

void Notify(DWORD code, const void* data) {
    if (g_engine.callback != nullptr) {
        g_engine.callback(code, data, g_engine.context);
    }
}

bool SendRequest(void* session, uint32_t code, uint16_t a, uint16_t b, uint16_t c) {
    const uint32_t header[2] = {1, code};
    const uint16_t fields[3] = {a, b, c};
    std::lock_guard<std::mutex> lock(g_engine.sendLock);
    return session != nullptr && g_engine.virn.SendData(session, header, fields, sizeof(fields)) != 0;
}

ZephonReceiverRecord RecordOf(const ZephonReceiverEntry& e) {
    ZephonReceiverRecord r = {};
    std::memcpy(r.mac, e.mac, 6);
    std::memcpy(r.name, e.name, sizeof(r.name));
    std::memcpy(r.hostName, e.hostName, sizeof(r.hostName));
    const ZephonReceiverFormat formats[6] = {{0, 2, 16, 48000}, {0, 6, 16, 44100}, {0, 6, 16, 48000},
                                             {0, 4, 16, 44100}, {0, 4, 16, 48000}, {0, 2, 16, 44100}};
    std::memcpy(r.formats, formats, sizeof(formats));
    r.recordSize = sizeof(ZephonReceiverRecord);
    r.bufferSize = kRingCapacity;
    r.modelValue = 220;
    r.modelWords[0] = r.modelWords[1] = 54;
    return r;
}

void OnAnnouncement(const VIRN_RECV_HEADER& h, const uint8_t* payload, int length) {
    if (length < int(sizeof(VIRN_ANNOUNCEMENT))) {
        return;
    }
    VIRN_ANNOUNCEMENT a;
    std::memcpy(&a, payload, sizeof(a));
    ZephonReceiverTable& table = TheZephonReceiverTable();
    ZephonReceiverRecord record;
    bool update = false;
    uint16_t services = 0;
    {
        std::lock_guard<std::mutex> lock(table.lock);
        ZephonReceiverEntry* entry = table.FindById(h.receiverId);
        if (h.kind == 1) {
            if (entry == nullptr) {
                return;
            }
            entry->lastSeen = ZephonNow();
            CapabilityEntry cap = {h.receiverId, kDefaultCapability, 0};
            ParseCapabilities(a.capabilities, sizeof(a.capabilities), &cap.hardwareCapability, &cap.dspWord);
            bool replaced = false;
            for (CapabilityEntry& c : g_engine.capabilities) {
                if (c.receiverId == cap.receiverId) {
                    c = cap;
                    replaced = true;
                }
            }
            if (!replaced) {
                g_engine.capabilities.push_back(cap);
            }
            record = RecordOf(*entry);
            update = true;
        } else {
            if (entry == nullptr) {
                if (table.count >= ZEPHON_TABLE_SIZE) {
                    return;
                }
                entry = &table.entries[table.count++];
                std::memset(entry, 0, sizeof(*entry));
                entry->receiverId = h.receiverId;
                std::memcpy(entry->name, a.name, sizeof(entry->name) - 1);
                std::memcpy(entry->mac, a.mac, 6);
                entry->services = a.services;
            }
            entry->lastSeen = ZephonNow();
            services = entry->services;
        }
    }
    if (update) {
        Notify(ZEPHON_NOTIFY_RECEIVER, &record);
        SendRequest(g_engine.baseSession, 10, uint16_t(h.receiverId), kServiceAudio, 0xFFFF);
    } else if (services & (1u << kServiceAudio)) {
        SendRequest(g_engine.baseSession, 0, uint16_t(h.receiverId), kServiceAudio, 0xFFFF);
    }
}

void RingBufferCallback(void*, const int16_t* samples, DWORD bytes) {
    g_engine.ring.Write(reinterpret_cast<const uint8_t*>(samples), bytes);
}

void StreamSenderThread() {
    Engine& e = g_engine;
    const DWORD block = e.shape.blockLength;
    std::vector<uint8_t> raw(block), coded(block + 64);
    while (!e.senderThread.Stopping()) {
        if (!e.ring.Read(raw.data(), block)) {
            Sleep(5);
            continue;
        }
        uint32_t header[4] = {2, 0, block, block};
        const void* payload = raw.data();
        if (e.shape.compression == ZEPHON_COMPRESSION_LOSSLESS) {
            // A block that would not pack smaller than it is goes raw.
            const int n = LosslessPack(&e.pack, reinterpret_cast<const int16_t*>(raw.data()), coded.data(), block);
            if (n > 0 && DWORD(n) <= block) {
                header[1] = 4;
                header[3] = DWORD(n);
                payload = coded.data();
            }
        } else if (e.shape.compression == ZEPHON_COMPRESSION_FLAC && e.flac.Stream != nullptr) {
            int n = int(coded.size());
            if (e.flac.Stream(raw.data(), int(block), coded.data(), &n) == 0) {
                header[1] = 4;
                header[3] = DWORD(n);
                payload = coded.data();
            }
        }
        std::lock_guard<std::mutex> lock(e.sendLock);
        e.virn.SendData(e.streamSession, header, payload, int(header[3]));
    }
}

void StartStreaming(uint32_t receiverId) {
    Engine& e = g_engine;
    ZephonReceiverTable& table = TheZephonReceiverTable();
    ZephonStreamStarted started = {};
    ZephonReceiverRecord record;
    {
        std::lock_guard<std::mutex> lock(table.lock);
        ZephonReceiverEntry* entry = table.FindById(receiverId);
        if (entry == nullptr || entry->streaming) {
            return;
        }
        entry->streaming = 1;
        entry->lastSeen = ZephonNow();
        std::memcpy(started.mac, entry->mac, 6);
        record = RecordOf(*entry);
    }
    {
        std::lock_guard<std::mutex> lock(e.ring.lock);
        e.ring.enabled = true;
    }
    StartAsioStream(&e, e.capabilityWord, e.dspWord);
    if (!e.senderThread.Running()) {
        e.senderThread.Start(StreamSenderThread, THREAD_PRIORITY_HIGHEST);
    }
    started.value = 9999;
    Notify(ZEPHON_NOTIFY_STREAMING, &started);
    Notify(ZEPHON_NOTIFY_RECEIVER, &record);
}

// The receiver stopped the stream itself.
void OnReceiverStop(uint32_t receiverId) {
    ZephonReceiverTable& table = TheZephonReceiverTable();
    ZephonStreamEnded ended = {};
    ZephonReceiverRecord record;
    {
        std::lock_guard<std::mutex> lock(table.lock);
        ZephonReceiverEntry* entry = table.FindById(receiverId);
        if (entry == nullptr) {
            return;
        }
        entry->connected = 0;
        ended.receiverId = receiverId;
        std::memcpy(ended.name, entry->name, sizeof(ended.name));
    }
    StopAsioStream();
    {
        std::lock_guard<std::mutex> lock(table.lock);
        ZephonReceiverEntry* entry = table.FindById(receiverId);
        if (entry == nullptr) {
            return;
        }
        record = RecordOf(*entry);
    }
    Notify(ZEPHON_NOTIFY_STREAM_ENDED, &ended);
    Notify(ZEPHON_NOTIFY_RECEIVER, &record);
}

void OnServiceMessage(const VIRN_RECV_HEADER& h, const uint8_t* payload, int length) {
    ZephonReceiverTable& table = TheZephonReceiverTable();
    switch (h.code) {
    case 1:
    case 12:
        OnAnnouncement(h, payload, length);
        break;
    case 15:
        if (h.result == 0 || h.result == 6) {
            {
                std::lock_guard<std::mutex> lock(table.lock);
                if (ZephonReceiverEntry* entry = table.FindById(h.receiverId)) {
                    entry->linkId = h.linkId;
                }
            }
            SetEvent(g_engine.linkEvent);
        }
        break;
    case 17:
        if (h.result == 0 || h.result == 6) {
            std::lock_guard<std::mutex> lock(table.lock);
            ZephonReceiverEntry* entry = table.FindById(h.receiverId);
            if (entry != nullptr && entry->linkId == h.linkId) {
                entry->linkId = 0;
            }
        }
        break;
    case 3:
        if (h.service == kServiceAudio && h.result == 0) {
            StartStreaming(h.receiverId);
        }
        break;
    case 5:
        OnReceiverStop(h.receiverId);
        break;
    case 11: {
        // The receiver's word on who streams to it; an empty text clears it.
        ZephonReceiverRecord record;
        {
            std::lock_guard<std::mutex> lock(table.lock);
            ZephonReceiverEntry* entry = table.FindById(h.receiverId);
            if (entry == nullptr) {
                return;
            }
            const size_t n = std::min<size_t>(size_t(length), sizeof(entry->hostName) - 1);
            std::memcpy(entry->hostName, payload, n);
            entry->hostName[n] = 0;
            record = RecordOf(*entry);
        }
        Notify(ZEPHON_NOTIFY_RECEIVER, &record);
        break;
    }
    default:
        break;
    }
}

// The receiver's consumption, measured over more than 20 s of its
// pre-buffer counts, steers the ASIO rate when it is within tolerance.
void PreBufferSync(DWORD byteCount) {
    Engine& e = g_engine;
    ZephonReceiverTable& table = TheZephonReceiverTable();
    const DWORD now = ZephonNow();
    {
        std::lock_guard<std::mutex> lock(table.lock);
        for (int i = 0; i < table.count; ++i) {
            table.entries[i].lastSeen = now;
        }
    }
    DWORD measured = 0;
    {
        std::lock_guard<std::mutex> lock(e.rateLock);
        if (!e.rate.Report(now, byteCount, &measured)) {
            return;
        }
    }
    const double frames = MeasuredFrameRate(measured, e.format);
    if (frames > 0) {
        AdjustAsioRate(frames);
    }
}

void OnTiming(const VIRN_RECV_HEADER& h) {
    ZephonReceiverTable& table = TheZephonReceiverTable();
    if (h.flags == 49) {
        g_engine.level = h.value;
        std::lock_guard<std::mutex> lock(table.lock);
        if (ZephonReceiverEntry* entry = table.FindById(h.receiverId)) {
            entry->lastSeen = ZephonNow();
        }
    } else if (h.flags == 48) {
        PreBufferSync(h.value);
    }
}

void ReceiveLoop(void* session, WorkerThread* self) {
    std::vector<uint8_t> payload(16384);
    while (!self->Stopping()) {
        VIRN_RECV_HEADER h = {};
        const int n = g_engine.virn.RecvData(session, &h, payload.data(), int(payload.size()));
        if (n < 0) {
            continue;
        }
        if (h.type == 1) {
            OnServiceMessage(h, payload.data(), n);
        } else if (h.type == 0 || h.type == 8) {
            OnTiming(h);
        }
    }
}

// Closes the stream session and its threads (the library lock held).
void CloseStreamSession(uint32_t receiverId, uint32_t linkId) {
    Engine& e = g_engine;
    e.senderThread.Stop();
    e.streamThread.Stop();
    if (e.streamSession != nullptr) {
        e.virn.Disconnect(e.streamSession);
        if (e.linkFlag && linkId != 0) {
            SendRequest(e.baseSession, 16, uint16_t(receiverId), kServiceAudio, uint16_t(linkId));
        }
        e.virn.DestroySession(e.streamSession);
        e.streamSession = nullptr;
    }
}

// The card reported a new stream format: a new pass-through flag or
// channel count updates the target's format and tells the client.
void AfcConnect(DWORD word) {
    Engine& e = g_engine;
    const uint16_t waveFormatFlag = uint16_t(word >> 27 & 0x1F);
    const uint16_t channels = uint16_t(word >> 23 & 0xF);
    if (waveFormatFlag == e.lastWaveFormatFlag && channels == e.lastChannels) {
        return;
    }
    e.lastWaveFormatFlag = waveFormatFlag;
    e.lastChannels = channels;
    if (!e.hasTarget) {
        return;
    }
    e.format.waveFormatFlag = waveFormatFlag;
    e.format.channels = channels;
    e.format.bits = word >> 18 & 0x1F;
    e.format.rate = word & 0x3FFFF;
    const ZephonStreamFormat format = e.format;
    Notify(ZEPHON_NOTIFY_FORMAT, &format);
}

void OnAsioFormat(uint16_t code, uint16_t channels) {
    AfcConnect(PackedFormatWord({uint16_t(code == 146 ? 1 : 0), channels, 16, 48000}));
}

// The library's status reports arrive on its receiving threads. A reconnect
// sleeps and waits for answers those threads deliver, so status 5 only
// wakes the engine's timer thread, which reconnects.
void OnLibraryStatus(int status, void*) {
    if (status == 5 && g_engine.reconnectEvent != nullptr) {
        SetEvent(g_engine.reconnectEvent);
    }
}

void TimerThread() {
    Engine& e = g_engine;
    const HANDLE events[2] = {e.timerStop, e.reconnectEvent};
    DWORD due = GetTickCount() + kTimerPeriodMs;
    for (;;) {
        const DWORD left = LONG(due - GetTickCount()) > 0 ? due - GetTickCount() : 0;
        const DWORD woke = WaitForMultipleObjects(2, events, FALSE, left);
        if (woke == WAIT_OBJECT_0 + 1) {
            ZephonReconnectAll();
        } else if (woke == WAIT_TIMEOUT) {
            ZephonEngineTimerPass();
            due = GetTickCount() + kTimerPeriodMs;
        } else {
            return;
        }
    }
}

DWORD ConnectStreamLocked(const BYTE mac[6], const ZephonStreamFormat& format, DWORD bufferTimeMs,
                          const ULONG modelWords[2]);

}  // namespace

DWORD ZephonCreateEngine(ZEPHON_ENGINE_CALLBACK callback, void* context) {
    Engine& e = g_engine;
    if (HANDLE other = OpenMutexA(SYNCHRONIZE, FALSE, kEngineMutex)) {
        CloseHandle(other);
        return 4;
    }
    if (e.running) {
        return 0;
    }
    e.mutex = CreateMutexA(nullptr, TRUE, kEngineMutex);
    BindPublishedZephonClock();
    e.linkEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    StartAsioWorker();
    SetAsioFormatListener(OnAsioFormat);
    e.lastWaveFormatFlag = e.lastChannels = 0;
    e.callback = callback;
    e.context = context;
    auto fail = [&e] {
        ExitAsioWorker();
        UnbindVirnLibrary(&e.virn);
        UnbindFlacLibrary(&e.flac);
        CloseHandle(e.linkEvent);
        e.linkEvent = nullptr;
        CloseHandle(e.reconnectEvent);
        e.reconnectEvent = nullptr;
        CloseHandle(e.mutex);
        e.mutex = nullptr;
        return DWORD(1);
    };
    e.reconnectEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (!BindVirnLibrary(&e.virn) || !BindFlacLibrary(&e.flac) ||
        e.virn.Initialize(kEngineNumber, OnLibraryStatus, &e) != 1) {
        return fail();
    }
    e.baseSession = e.virn.CreateSession(0, 277, 0);
    if (e.baseSession == nullptr) {
        e.virn.Exit();
        return fail();
    }
    void* session = e.baseSession;
    e.baseThread.Start([session] { ReceiveLoop(session, &g_engine.baseThread); }, THREAD_PRIORITY_ABOVE_NORMAL);
    {
        ZephonReceiverTable& table = TheZephonReceiverTable();
        std::lock_guard<std::mutex> lock(table.lock);
        table.count = 0;
        e.capabilities.clear();
    }
    {
        std::lock_guard<std::mutex> lock(e.rateLock);
        e.rate.Reset();
    }
    e.running = true;
    // The engine's own timer thread, so no caller's message loop is needed.
    e.timerStop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    e.timer = std::thread(TimerThread);
    // Kept open past the shutdown that sets it, so that a waiter sees it.
    if (e.endedEvent == nullptr) {
        e.endedEvent = CreateEventA(nullptr, FALSE, FALSE, ZEPHON_ENGINE_ENDED_EVENT);
    }
    return 0;
}

BOOL ZephonOpenCapture() {
    return OpenAsioCapture(RingBufferCallback, &g_engine) != nullptr;
}

BOOL ZephonScanRequest(BOOL shortStaleness) {
    g_engine.shortStaleness = shortStaleness != FALSE;
    const uint32_t header[2] = {1, 0};
    std::lock_guard<std::mutex> lock(g_engine.sendLock);
    return g_engine.running && g_engine.virn.SendData(g_engine.baseSession, header, nullptr, 0) != 0;
}

DWORD ZephonConnectStream(const BYTE mac[6], const ZephonStreamFormat& format, DWORD bufferTimeMs, BOOL,
                          const ULONG modelWords[2]) {
    std::lock_guard<std::mutex> connect(g_engine.connectLock);
    return ConnectStreamLocked(mac, format, bufferTimeMs, modelWords);
}

namespace {

// One connect at a time: the caller holds the connect lock.
DWORD ConnectStreamLocked(const BYTE mac[6], const ZephonStreamFormat& format, DWORD bufferTimeMs,
                          const ULONG modelWords[2]) {
    Engine& e = g_engine;
    ZephonReceiverTable& table = TheZephonReceiverTable();
    uint32_t receiverId = 0;
    {
        std::lock_guard<std::mutex> lock(table.lock);
        ZephonReceiverEntry* entry = mac != nullptr ? table.FindByMac(mac) : nullptr;
        if (!e.running || entry == nullptr) {
            return 2;
        }
        receiverId = entry->receiverId;
    }
    std::memcpy(e.targetMac, mac, 6);
    e.hasTarget = true;
    e.format = format;
    e.bufferTimeMs = bufferTimeMs;
    if (modelWords != nullptr) {
        e.modelWords[0] = modelWords[0];
        e.modelWords[1] = modelWords[1];
    }
    SetCaptureFormat(AsioLastFormatCode() == 146, format.channels, 16, int(format.rate));
    e.shape = ChooseSenderShape(format);
    if (e.shape.compression == ZEPHON_COMPRESSION_FLAC) {
        e.flac.StreamInit(format.channels, int(format.rate / 1000));
    } else if (e.shape.compression == ZEPHON_COMPRESSION_LOSSLESS) {
        LosslessPackInit(2, int(e.shape.frames), &e.pack);
    }
    // The ring holds the buffer time, in whole 10 ms steps.
    e.ring.Reset(DWORD(uint64_t(bufferTimeMs) * (BytesPerSecond(format) / 100) / 10));
    std::lock_guard<std::mutex> library(e.libraryLock);
    if (e.streamSession != nullptr) {
        return 1;
    }
    e.streamSession = e.virn.CreateSession(2, 320, 0);
    if (e.streamSession == nullptr) {
        return 1;
    }
    void* session = e.streamSession;
    e.streamThread.Start([session] { ReceiveLoop(session, &g_engine.streamThread); }, THREAD_PRIORITY_ABOVE_NORMAL);
    e.virn.AddConnectionId(session, 1);
    uint32_t linkId = 0;
    {
        std::lock_guard<std::mutex> lock(table.lock);
        if (ZephonReceiverEntry* entry = table.FindById(receiverId)) {
            entry->connected = 1;
            entry->streamSession = session;
        }
    }
    if (e.linkFlag) {
        ResetEvent(e.linkEvent);
        if (!SendRequest(e.baseSession, 14, uint16_t(receiverId), kServiceAudio, 0) ||
            WaitForSingleObject(e.linkEvent, kLinkWaitMs) != WAIT_OBJECT_0) {
            CloseStreamSession(receiverId, 0);
            return 1;
        }
        std::lock_guard<std::mutex> lock(table.lock);
        if (ZephonReceiverEntry* entry = table.FindById(receiverId)) {
            linkId = entry->linkId;
        }
    }
    e.capabilityWord = kDefaultCapability;
    e.dspWord = 0;
    {
        std::lock_guard<std::mutex> lock(table.lock);
        for (const CapabilityEntry& c : e.capabilities) {
            if (c.receiverId == receiverId) {
                e.capabilityWord = c.hardwareCapability;
                e.dspWord = c.dspWord;
            }
        }
    }
    uint8_t properties[ZEPHON_STREAM_PROPERTIES];
    BuildStreamProperties(format, bufferTimeMs, e.shape, properties);
    if (e.virn.Connect(session, receiverId, 0, StreamWindowSize(format, bufferTimeMs), 0, linkId, properties,
                       sizeof(properties)) != 0) {
        return 0;
    }
    if (e.shape.compression == ZEPHON_COMPRESSION_FLAC) {
        e.flac.StreamExit(0);
    }
    CloseStreamSession(receiverId, linkId);
    return 1;
}

}  // namespace

DWORD ZephonReconnectWithBuffer(DWORD bufferTimeMs, const ULONG modelWords[2]) {
    Engine& e = g_engine;
    std::lock_guard<std::mutex> connect(e.connectLock);
    if (modelWords != nullptr) {
        e.modelWords[0] = modelWords[0];
        e.modelWords[1] = modelWords[1];
    }
    if (!e.running || !e.hasTarget) {
        return 1;
    }
    BYTE mac[6];
    std::memcpy(mac, e.targetMac, sizeof(mac));
    const ZephonStreamFormat format = e.format;
    ZephonDisconnectStream(mac);
    if (ConnectStreamLocked(mac, format, bufferTimeMs, e.modelWords) != 0) {
        return 1;
    }
    e.linkFlag = true;
    e.bufferTimeMs = bufferTimeMs;
    return 0;
}

void ZephonReconnectAll() {
    Engine& e = g_engine;
    std::lock_guard<std::mutex> connect(e.connectLock);
    if (!e.running || !e.hasTarget) {
        return;
    }
    BYTE mac[6];
    std::memcpy(mac, e.targetMac, sizeof(mac));
    {
        ZephonReceiverTable& table = TheZephonReceiverTable();
        std::lock_guard<std::mutex> lock(table.lock);
        const ZephonReceiverEntry* entry = table.FindByMac(mac);
        if (entry == nullptr || !entry->streaming) {
            return;
        }
    }
    const ZephonStreamFormat format = e.format;
    ZephonDisconnectStream(mac);
    Sleep(kReconnectPauseMs);
    ConnectStreamLocked(mac, format, e.bufferTimeMs, e.modelWords);
}

DWORD ZephonDisconnectStream(const BYTE mac[6]) {
    Engine& e = g_engine;
    ZephonReceiverTable& table = TheZephonReceiverTable();
    ZephonStreamEnded ended = {};
    uint32_t linkId = 0;
    {
        std::lock_guard<std::mutex> lock(table.lock);
        ZephonReceiverEntry* entry = mac != nullptr ? table.FindByMac(mac) : nullptr;
        if (entry == nullptr) {
            return 1;
        }
        ended.receiverId = entry->receiverId;
        std::memcpy(ended.name, entry->name, sizeof(ended.name));
        linkId = entry->linkId;
    }
    {
        std::lock_guard<std::mutex> lock(e.ring.lock);
        e.ring.enabled = false;
    }
    StopAsioStream();
    {
        std::lock_guard<std::mutex> library(e.libraryLock);
        CloseStreamSession(ended.receiverId, linkId);
    }
    ZephonReceiverRecord record;
    {
        std::lock_guard<std::mutex> lock(table.lock);
        ZephonReceiverEntry* entry = table.FindById(ended.receiverId);
        if (entry == nullptr) {
            return 0;
        }
        entry->streamSession = nullptr;
        entry->connected = 0;
        entry->streaming = 0;
        record = RecordOf(*entry);
    }
    Notify(ZEPHON_NOTIFY_STREAM_ENDED, &ended);
    Notify(ZEPHON_NOTIFY_RECEIVER, &record);
    return 0;
}

void ZephonEngineTimerPass() {
    Engine& e = g_engine;
    std::lock_guard<std::mutex> pass(e.timerLock);
    if (!e.running) {
        return;
    }
    Notify(ZEPHON_NOTIFY_TIMER, nullptr);
    const DWORD limit = e.shortStaleness ? kSilentAfterScanMs : kSilentMs;
    const DWORD now = ZephonNow();
    struct Stale {
        BYTE mac[6];
        uint32_t id;
        bool streaming;
    };
    std::vector<Stale> stale;
    ZephonReceiverTable& table = TheZephonReceiverTable();
    {
        std::lock_guard<std::mutex> lock(table.lock);
        for (int i = 0; i < table.count; ++i) {
            const ZephonReceiverEntry& entry = table.entries[i];
            if (now - entry.lastSeen >= limit) {
                Stale s = {{}, entry.receiverId, entry.streaming != 0};
                std::memcpy(s.mac, entry.mac, 6);
                stale.push_back(s);
            }
        }
    }
    for (const Stale& s : stale) {
        if (s.streaming) {
            e.linkFlag = true;
            ZephonDisconnectStream(s.mac);
        }
        e.virn.UpdateDeviceRemove(s.id);
        {
            std::lock_guard<std::mutex> lock(table.lock);
            for (size_t i = 0; i < e.capabilities.size(); ++i) {
                if (e.capabilities[i].receiverId == s.id) {
                    e.capabilities.erase(e.capabilities.begin() + long(i));
                    break;
                }
            }
            for (int i = 0; i < table.count; ++i) {
                if (std::memcmp(table.entries[i].mac, s.mac, 6) == 0) {
                    for (int j = i + 1; j < table.count; ++j) {
                        table.entries[j - 1] = table.entries[j];
                    }
                    --table.count;
                    std::memset(&table.entries[table.count], 0, sizeof(ZephonReceiverEntry));
                    break;
                }
            }
        }
        Notify(ZEPHON_NOTIFY_REMOVED, s.mac);
    }
    e.shortStaleness = false;
}

DWORD ZephonReceiverLevel() {
    return g_engine.level;
}

void ZephonEngineShutdown() {
    Engine& e = g_engine;
    if (!e.running) {
        return;
    }
    SetEvent(e.timerStop);
    if (e.timer.joinable()) {
        e.timer.join();
    }
    CloseHandle(e.timerStop);
    e.timerStop = nullptr;
    StopAsioStream();
    CloseAsioCapture();
    {
        std::lock_guard<std::mutex> library(e.libraryLock);
        e.senderThread.Stop();
        e.streamThread.Stop();
        if (e.streamSession != nullptr) {
            e.virn.Disconnect(e.streamSession);
            e.virn.DestroySession(e.streamSession);
            e.streamSession = nullptr;
        }
    }
    ExitAsioWorker();
    SetAsioFormatListener(nullptr);
    e.baseThread.Stop();
    {
        std::lock_guard<std::mutex> library(e.libraryLock);
        e.virn.DestroySession(e.baseSession);
        e.baseSession = nullptr;
        e.virn.Exit();
    }
    {
        ZephonReceiverTable& table = TheZephonReceiverTable();
        std::lock_guard<std::mutex> lock(table.lock);
        table.count = 0;
        e.capabilities.clear();
    }
    UnbindVirnLibrary(&e.virn);
    UnbindFlacLibrary(&e.flac);
    CloseHandle(e.linkEvent);
    e.linkEvent = nullptr;
    // The receive threads that report the library's status have ended.
    CloseHandle(e.reconnectEvent);
    e.reconnectEvent = nullptr;
    CloseHandle(e.mutex);
    e.mutex = nullptr;
    e.hasTarget = false;
    e.running = false;
    SetEvent(e.endedEvent);
}
