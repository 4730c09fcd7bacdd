// The native side of the card host's protocol: frame I/O on a socket, the
// secret and port files of a host's run folder, GUID text, and a client
// connection that the command-line tool and the host's tests use. A client
// answers the host's MapRequest by mapping the arena file itself and records
// the EventSignal frames it receives.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "cardhost/protocol.h"

namespace cardhost {

using Guid = std::array<uint8_t, 16>;  // in Windows memory layout

struct Frame {
    uint32_t type = 0;
    uint32_t sequence = 0;
    std::vector<uint8_t> payload;
};

// Writes one frame (header, then `first` and `second` back to back); false when
// the socket failed.
bool SendFrame(int socket, MessageType type, uint32_t sequence, const void* first, size_t firstBytes,
               const void* second = nullptr, size_t secondBytes = 0);
// Reads one frame. False on end of stream, a socket error, a wrong magic or a
// length over `maxPayload`; `header` then says what arrived.
bool ReceiveFrame(int socket, Frame* frame, FrameHeader* header = nullptr, uint32_t maxPayload = kMaxPayload);

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (braces optional) to a GUID.
bool ParseGuid(const std::string& text, Guid* guid);
std::string FormatGuid(const Guid& guid);

// The 64 hex digits of a secret file.
bool ReadSecretFile(const std::string& path, std::array<uint8_t, kSecretBytes>* secret);
// The port a host wrote into its run folder's port file; 0 when unreadable.
uint16_t ReadPortFile(const std::string& path);

// "STATUS_INVALID_PARAMETER" for the status codes the host and the driver
// answer with; nullptr for others.
const char* StatusName(int32_t status);

// A converter ring mapped into this process: its block starts with the
// driver's 32-byte header (write offset at byte 8).
struct ConverterRing {
    const uint8_t* block = nullptr;
    uint32_t size = 0;
};

// The shared area of a low-latency stream mapped into this process: word 0
// status bits, word 1 the driver's position in frames, the ring from byte 8.
struct SharedRing {
    uint8_t* area = nullptr;
    uint32_t frames = 0;  // ring length
    uint32_t block = 0;   // bytes per frame, as the client asked
};

// Stream description of a low-latency stream (command 33).
struct UvekStreamFormat {
    uint32_t channels;
    uint32_t rate;
    uint32_t block;
    uint32_t bits;
    uint32_t tag;  // 1 PCM, 0xFFFE extensible
};

struct InterfaceInfo {
    Guid category;
    std::string path;
    std::string instanceId;
};

class Client {
public:
    Client() = default;
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Connects to 127.0.0.1:`port`; false when nobody listens.
    bool Connect(uint16_t port);
    // Sends Hello; returns the host's status (STATUS_SUCCESS = 0), or
    // kNoAnswer when the host closed the connection instead.
    int32_t Hello(const std::array<uint8_t, kSecretBytes>& secret);
    static constexpr int32_t kNoAnswer = int32_t(0xC000020C);  // STATUS_CONNECTION_DISCONNECTED

    // Every call below returns an NTSTATUS; kNoAnswer when the connection broke.

    // The last log line the host or the driver wrote while refusing this
    // client's latest refused request (empty when none wrote one).
    int32_t LastReason(std::string* text);
    int32_t Enumerate(const Guid& category, std::vector<InterfaceInfo>* interfaces);
    int32_t Open(const std::string& path, uint64_t* handle, const std::vector<uint8_t>& extra = {});
    int32_t Close(uint64_t handle);
    // `output` goes in as the caller's output buffer and comes back with the
    // returned bytes; `information` is the driver's count, which a size query
    // (empty `output`, STATUS_BUFFER_OVERFLOW) sets to the size it needs.
    int32_t DeviceControl(uint64_t handle, uint32_t code, const std::vector<uint8_t>& input,
                          std::vector<uint8_t>* output, uint32_t* information);
    // Plays interleaved PCM (`pcm`) into a render pin, or records `frames`
    // frames of a capture pin into `pcm`. On a stepped host this call moves
    // the clock itself, on this connection, until the stream has ended.
    int32_t Stream(uint64_t filter, uint32_t pin, uint32_t rate, uint16_t channels, uint16_t bits, uint32_t frames,
                   std::vector<uint8_t>* pcm, bool capture);

    // A pin session: opens pin `pin` of `filter` with the KSDATAFORMAT bytes
    // in `format`; the pin's handle takes DeviceControl and Close as well.
    int32_t PinOpen(uint64_t filter, uint32_t pin, const std::vector<uint8_t>& format, uint64_t* handle);
    // Each answers the session's status in `status` (may be null).
    int32_t PinState(uint64_t pin, uint32_t state, PinStatusReply* status = nullptr);
    int32_t PinWrite(uint64_t pin, const std::vector<uint8_t>& pcm, PinStatusReply* status = nullptr);
    int32_t PinRead(uint64_t pin, uint32_t maxBytes, std::vector<uint8_t>* pcm, PinStatusReply* status = nullptr);
    int32_t PinStatus(uint64_t pin, PinStatusReply* status);
    // The converter connection on an open converter topology filter: open
    // (the connection id and the number of converters), map a converter's
    // ring with an event handle (0: none), unmap, close, and the speed
    // (direction 1 get, 2 set, 3 check).
    int32_t ConverterOpen(uint64_t filter, uint16_t* connection, uint16_t* converters);
    int32_t ConverterMap(uint64_t filter, uint16_t connection, uint16_t index, uint64_t event, ConverterRing* ring);
    int32_t ConverterUnmap(uint64_t filter, uint16_t connection, uint16_t index);
    int32_t ConverterClose(uint64_t filter, uint16_t connection);
    int32_t ConverterSpeed(uint64_t filter, uint32_t direction, uint32_t* speed);
    // Appends what the driver wrote into the ring since *readOffset (the
    // header's write offset when last read) and moves *readOffset on.
    static void ConverterRead(const ConverterRing& ring, uint32_t* readOffset, std::vector<uint8_t>* data);

    // The stream-hook groups (1 and 4) of the low-latency channel on an open
    // analog topology filter: a target for a device path (its handle, valid
    // in this process only), and a hook command (`data` in and out).
    int32_t HookTarget(uint64_t filter, uint32_t group, const std::string& path, uint64_t* target);
    int32_t HookCommand(uint64_t filter, uint32_t group, uint64_t target, uint32_t command, uint32_t verb,
                        std::vector<uint8_t>* data);

    // Low-latency channel requests on an open topology filter (24-byte
    // header, then the payload, answered in place). `object` goes in as the
    // header's handle and comes back as the reply's; `payload` comes back
    // with the driver's answer.
    int32_t UvekCall(uint64_t filter, uint32_t group, uint32_t command, uint64_t* object, uint32_t direction,
                     std::vector<uint8_t>* payload);
    // The per-client objects of a group (exclusive streams: group 5): create
    // one (its handle), its capability words for a direction, a stream on it
    // (the frames the driver chose come back in *frames), the stream's shared
    // area mapped into this process, run (true) or stop, close the stream and
    // remove the object.
    int32_t UvekCreateObject(uint64_t filter, uint32_t group, uint64_t* object);
    int32_t UvekCaps(uint64_t filter, uint32_t group, uint64_t object, uint32_t direction, uint32_t caps[3]);
    int32_t UvekCreateStream(uint64_t filter, uint32_t group, uint64_t object, bool playback,
                             const UvekStreamFormat& format, uint32_t* frames);
    int32_t UvekMap(uint64_t filter, uint32_t group, uint64_t object, uint32_t block, SharedRing* ring);
    int32_t UvekRun(uint64_t filter, uint32_t group, uint64_t object, bool run);
    int32_t UvekCloseStream(uint64_t filter, uint32_t group, uint64_t object);
    int32_t UvekRemoveObject(uint64_t filter, uint32_t group, uint64_t object);
    // Paced by the driver's position (word 1): writes the frames from
    // *index up to it from `data` (silence once `data` is used up) into a
    // playback ring, or appends them to `data` from a capture ring; moves
    // *index on and returns the frames moved.
    static uint32_t SharedRingFeed(const SharedRing& ring, uint32_t* index, const std::vector<uint8_t>& data,
                                   size_t* offset);
    static uint32_t SharedRingDrain(const SharedRing& ring, uint32_t* index, std::vector<uint8_t>* data);

    // Sends any frame and waits for the answer with its sequence number.
    // A machine request (plug a jack, read the DSP's parameters); the reply's
    // data goes to `data`. `input` follows the request (a flash write's bytes).
    int32_t Machine(MachineOp op, uint32_t arg0, uint32_t arg1, std::vector<uint8_t>* data = nullptr,
                    const std::vector<uint8_t>& input = {});
    bool Transact(MessageType type, const std::vector<uint8_t>& payload, Frame* reply);

    // The stepped clock (a host started with --clock stepped): moves the
    // machine's time on by `microseconds`, everything due on the way running
    // in time order, or runs what is due now without moving it. `now` gets
    // the machine's time in 100-ns units.
    int32_t AdvanceClock(uint32_t microseconds, uint64_t* now = nullptr);
    int32_t RunClockUntilIdle(uint64_t* now = nullptr);
    // Holds the machine's processor for `microseconds` (a late tick): the
    // card goes on, DPCs and the host's turns wait.
    int32_t StallClock(uint32_t microseconds, uint64_t* now = nullptr);
    // Whether the host's clock is stepped; asked of the host once.
    bool SteppedClock();
    // An output report to an open USB HID collection.
    int32_t HidWrite(uint64_t handle, const std::vector<uint8_t>& report);
    // The handle values of the EventSignal frames received so far.
    const std::vector<uint64_t>& Signals() const { return m_Signals; }
    // The HidInput frames received so far: handle and report (empty: the device went).
    const std::vector<std::pair<uint64_t, std::vector<uint8_t>>>& HidInputs() const { return m_HidInputs; }
    const std::string& ArenaPath() const { return m_ArenaPath; }
    // The host's number for this client, from its Hello reply (its log lines name it).
    uint32_t Id() const { return m_Id; }
    int Socket() const { return m_Socket; }

private:
    // Reads frames, handling what the host sends unasked, until the answer
    // with `sequence`; one with `alsoSequence` met on the way goes to `also`.
    bool Await(uint32_t sequence, Frame* reply, uint32_t alsoSequence = 0, Frame* also = nullptr);
    int32_t ClockRequest(MachineOp op, uint32_t microseconds, uint64_t* now);
    void AnswerMapRequest(const Frame& frame);
    int32_t PinRequest(MessageType type, const std::vector<uint8_t>& payload, PinStatusReply* status,
                       std::vector<uint8_t>* data);
    int32_t ConverterRequest(uint64_t filter, uint16_t connection, uint16_t index, uint32_t command, uint32_t direction,
                             std::vector<uint8_t>* payload);

    int m_Socket = -1;
    uint32_t m_Sequence = 1;
    int m_SteppedClock = -1;  // not asked yet
    std::string m_ArenaPath;
    uint32_t m_Id = 0;
    std::vector<uint64_t> m_Signals;
    std::vector<std::pair<uint64_t, std::vector<uint8_t>>> m_HidInputs;
    struct View {
        uint64_t mappingId;
        void* base;
        size_t length;
    };
    std::vector<View> m_Views;
};

}  // namespace cardhost
