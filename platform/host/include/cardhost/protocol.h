// The card host's wire protocol, spoken over loopback TCP between the card host
// (which runs the driver on the simulated card) and user-mode clients: the
// Windows programs' transport and the native command-line tool. Both sides
// include this header; it uses fixed-width types only.
//
// Every message is a frame: FrameHeader followed by `length` payload bytes,
// little-endian. A client's first frame must be Hello carrying the secret the
// host wrote to its owner-only secret file at start; anything else closes the
// connection before it reaches the driver. Each connection is one client
// process for the driver. Replies carry the request's `sequence`.
//
// While a request is in progress the host may send the client a MapRequest
// (the driver maps a non-paged block into the client's process): the client
// maps the region of the shared arena file and answers MapReply with the local
// address, then goes on waiting for its reply. UnmapRequest has no answer.
// EventSignal arrives at any time: the driver set an event the client passed.
#pragma once

#include <cstddef>
#include <cstdint>

namespace cardhost {

constexpr uint32_t kFrameMagic = 0x48585654;  // "TVXH"
// Version 2 adds the client's host process id to Hello; version 1 clients
// are still served.
constexpr uint32_t kProtocolVersion = 2;
constexpr uint32_t kMaxPayload = 16u << 20;  // larger frames are refused
constexpr uint32_t kSecretBytes = 32;        // raw bytes; the file holds 64 hex digits

enum class MessageType : uint32_t {
    // client -> host
    Hello = 1,           // HelloRequest                      -> HelloReply
    EnumInterfaces = 2,  // EnumRequest                       -> EnumReply
    Open = 3,            // OpenRequest + UTF-8 path          -> OpenReply
    Close = 4,           // CloseRequest                      -> StatusReply
    DeviceControl = 5,   // IoctlRequest + input + output bytes -> IoctlReply + output bytes
    MapReply = 6,        // MapReplyBody (answers MapRequest)
    Stream = 7,          // StreamRequest [+ PCM to play]     -> StreamReply [+ PCM recorded]
    Machine = 8,         // MachineRequest [+ data]           -> MachineReply [+ data]
    PinOpen = 9,         // PinOpenRequest + KSDATAFORMAT     -> OpenReply (the pin's handle)
    PinState = 10,       // PinStateRequest                   -> PinStatusReply
    PinWrite = 11,       // PinHandle + PCM to queue          -> PinStatusReply
    PinRead = 12,        // PinReadRequest                    -> PinStatusReply + PCM recorded
    PinStatus = 13,      // PinHandle                         -> PinStatusReply
    EnumDevices = 14,    // no payload                        -> DeviceList
    HidWrite = 15,       // HidWriteRequest + output report   -> StatusReply
    LastReason = 16,     // no payload                        -> StatusReply + UTF-8 text: the
                         //   last log line of the client's latest refused request
    // host -> client
    HelloReply = 101,
    EnumReply = 102,
    OpenReply = 103,
    StatusReply = 104,
    IoctlReply = 105,
    MapRequest = 106,    // MapRequestBody
    UnmapRequest = 107,  // UnmapRequestBody
    EventSignal = 108,   // EventSignalBody
    StreamReply = 109,
    MachineReply = 110,
    PinStatusReply = 111,
    DeviceList = 112,
    HidInput = 113,  // HidInputBody + input report
    Error = 199,     // StatusReply: malformed frame, unknown handle, ...
};

#pragma pack(push, 1)

struct FrameHeader {
    uint32_t magic;
    uint32_t type;      // MessageType
    uint32_t sequence;  // chosen by the requester, echoed in the reply
    uint32_t length;    // payload bytes that follow
};
static_assert(sizeof(FrameHeader) == 16);

struct HelloRequest {
    uint32_t version;    // kProtocolVersion
    uint32_t processId;  // the client's own id, for logs
    uint8_t secret[kSecretBytes];
    // Version 2: the client's process as the host's system numbers it (0:
    // not known). Its end ends the connection, even while another process
    // still holds the socket.
    uint32_t hostProcessId;
};
// A version 1 Hello ends before hostProcessId.
constexpr uint32_t kHelloV1Bytes = offsetof(HelloRequest, hostProcessId);

struct HelloReply {
    int32_t status;     // NTSTATUS
    uint32_t clientId;  // the driver's view of this client
    // UTF-8 path of the shared non-paged arena file follows (to the frame's end)
};

// Device-interface enumeration by category (KSCATEGORY_AUDIO, _RENDER, ...).
struct EnumRequest {
    uint8_t category[16];  // GUID
};

// EnumReply: uint32_t count, then per interface an EnumEntry followed by its
// UTF-8 path ("\\?\pci#ven_...#{category}\reference") and UTF-8 instance id.
struct EnumEntry {
    uint8_t category[16];
    uint32_t pathBytes;
    uint32_t instanceIdBytes;
};

// DeviceList: uint32_t count, then per device node of the machine a
// DeviceNodeEntry followed by its UTF-8 texts in the order of the fields. A
// multi-string holds each id followed by a NUL. The root node is not listed: a
// node whose parent is empty hangs from it. A parent comes before its
// children, and siblings are listed in the bus's order.
struct DeviceNodeEntry {
    uint32_t instanceIdBytes;     // "PCI\VEN_1B00&DEV_7319&SUBSYS_A1015E27&REV_00\4&1A2B3C4D&0&00E0"
    uint32_t parentBytes;         // the parent's instance id
    uint32_t hardwareIdsBytes;    // multi-string, most specific first
    uint32_t compatibleIdsBytes;  // multi-string
    uint32_t serviceBytes;        // the function driver's service ("TiveoX")
    uint32_t driverKeyBytes;      // "{4D36E96C-E325-11CE-BFC1-08002BE10318}\0000"; empty: no driver
    uint32_t descriptionBytes;    // the device description
    uint32_t friendlyNameBytes;   // empty: none
};

// Open a device interface path (as enumerated), optionally with a further file
// name the driver sees on its create request; the path follows as UTF-8.
struct OpenRequest {
    uint32_t pathBytes;
};

struct OpenReply {
    int32_t status;
    uint32_t reserved;
    uint64_t handle;  // host-side handle for this client; 0 on failure
};

struct CloseRequest {
    uint64_t handle;
};

struct StatusReply {
    int32_t status;
};

struct IoctlRequest {
    uint64_t handle;
    uint32_t ioControlCode;
    uint32_t inputBytes;   // input buffer bytes follow this record
    uint32_t outputBytes;  // the caller's output buffer size
    // Then the output buffer's current contents (outputBytes bytes): a driver
    // reads them on METHOD_NEITHER and direct-I/O codes; a KS property SET
    // carries its value there.
};

struct IoctlReply {
    int32_t status;
    uint32_t information;  // IoStatus.Information as the driver set it
    // Then the bytes returned: min(information, outputBytes) when `status`
    // succeeds, none otherwise. A size query (outputBytes 0) answers
    // STATUS_BUFFER_OVERFLOW with the size it needs in `information`.
};

struct MapRequestBody {
    uint64_t mappingId;
    uint64_t arenaOffset;  // byte offset of the block in the arena file
    uint64_t length;
};

struct MapReplyBody {
    uint64_t mappingId;
    uint64_t address;  // where the block lies in the client's process; 0 on failure
};

struct UnmapRequestBody {
    uint64_t mappingId;
};

struct EventSignalBody {
    uint64_t handle;  // the client's own event handle value, as it passed it
};

// The host's audio client, standing in for the system's audio engine, opens
// pin `pinId` of an open wave filter with this PCM format, runs it and plays
// the `frames` interleaved frames that follow (a render pin), or records
// `frames` frames (a capture pin) that come back in the reply. The pin is
// stopped and closed before the reply.
struct StreamRequest {
    uint64_t filter;  // a handle from OpenReply
    uint32_t pinId;
    uint32_t sampleRate;
    uint16_t channels;
    uint16_t bitsPerSample;
    uint32_t frames;
};

struct StreamReply {
    int32_t status;
    uint32_t frames;  // frames played, or recorded (their PCM follows)
};

// A pin session: the host, standing in for the system's audio engine, opens
// pin `pinId` of an open wave filter with the KSDATAFORMAT that follows (its
// FormatSize bytes, as a client builds it: PCM, extensible, DSOUND or a
// compressed format). The pin's handle is the client's like any other: it
// takes DeviceControl (properties of the pin and its nodes) and Close, which
// ends the session. While the pin runs, the host keeps it fed from the bytes
// the client queued (a render pin) or keeps what it records (a capture pin);
// a render pin whose queue ran dry while the card played it counts an
// underrun. A client holds several sessions at once.
struct PinOpenRequest {
    uint64_t filter;  // a handle from OpenReply
    uint32_t pinId;
    uint32_t formatBytes;  // the KSDATAFORMAT's bytes that follow
};

struct PinHandle {
    uint64_t pin;
};

struct PinStateRequest {
    uint64_t pin;
    uint32_t state;  // KSSTATE: 0 stop, 1 acquire, 2 pause, 3 run
};

struct PinReadRequest {
    uint64_t pin;
    uint32_t maxBytes;  // at most this much of what was recorded comes back
};

// Every pin request's answer; a read's bytes follow it.
struct PinStatusReply {
    int32_t status;
    uint32_t state;        // the state the host last set
    uint64_t queued;       // bytes queued and not yet taken by the pin (render), or recorded and not read (capture)
    uint64_t transferred;  // bytes the pin took (render) or gave (capture) since it opened
    uint64_t position;     // the pin's play or record offset in bytes
    uint32_t underruns;    // times the render queue ran dry while the pin ran
    uint32_t bytes;        // data that follows (PinRead)
};

// A USB HID device's path (the HID class's interfaces) opens like any other;
// its handle takes output reports by HidWrite, answers the HID class's
// collection-information, collection-descriptor and flush-queue requests by
// DeviceControl, and gets every input report the device sends while it is
// open as a HidInput frame, in order. A HidInput with no report says the
// device is gone: the handle takes nothing more.
struct HidWriteRequest {
    uint64_t handle;
};

struct HidInputBody {
    uint64_t handle;
};

// What the collection-descriptor request answers: the report lengths, with
// the report id byte, as the device's descriptor gives them.
struct HidCollectionDescriptor {
    uint32_t magic;  // kHidDescriptorMagic
    uint16_t inputReportBytes;
    uint16_t outputReportBytes;
    uint16_t featureReportBytes;
    uint16_t usagePage;
    uint16_t usage;
    uint16_t reserved;
};
constexpr uint32_t kHidDescriptorMagic = 0x44494854;  // "THID"

// A request about the machine itself, answered by the host from the card and
// never passed to the driver; served only by a host started with test hooks
// (else STATUS_ACCESS_DENIED).
enum class MachineOp : uint32_t {
    PlugJack = 1,           // arg0 jack index, arg1 1 plugged / 0 unplugged
    PlugHeadphone = 2,      // arg0 1 plugged / 0 unplugged
    DspParameters = 3,      // reply data: {uint32 slot, uint32 value} per parameter the DSP holds
    ChipRegister = 4,       // arg0 offset, arg1 width 1, 2 or 4; reply data: uint32 value as read
    SerialRegisters = 5,    // arg0 SerialBus, arg1 SPI chip select, two-wire address or AC'97 codec
                            // index; reply data: {uint32 register, uint32 value} per register it holds
    GpioLevels = 6,         // reply data: GpioState
    PlayedSignal = 8,       // arg0 playback DMA channel; reply data: PlayedSignalHeader, then the bytes
                            // the channel played since the last take, as read from its buffer
    Suspend = 9,            // the machine sleeps: D3 down the device stack, then the card loses power
    Resume = 10,            // the card regains power, then D0 goes down the device stack
    FlashRead = 11,         // reply data: the HDMI controller's flash image
    FlashWrite = 12,        // arg0 offset; the bytes follow the request and replace the image's there
    FlashCorrupt = 13,      // arg0 offset, arg1 a non-zero mask XORed into the image's byte there
    HdmiMessages = 14,      // arg0 first message; reply data: HdmiMessageHeader and its frame per message,
                            // as many as a reply holds
    HdmiState = 15,         // reply data: HdmiControllerState
    HdmiFault = 16,         // arg0 HdmiFaultKind; Silent and NoAcknowledge: arg1 1 on / 0 off;
                            // Noise: the bytes follow the request
    RemoveCard = 17,        // the card leaves the bus: the system removes its device (its handles fail, the
                            // programs' views of its memory stay mapped), then it loses power
    InsertCard = 18,        // the card is back: powered, then added and started as at boot
    KernelState = 19,       // reply data: KernelCounts
    CaptureSource = 20,     // arg0 capture channel 4, 6, 7 or 8; the source follows as text: "silence",
                            // "tone:HZ", "noise:SEED" (seeded 24-bit noise, 10 s looped), "wav:PATH"
                            // or "loopback:PLAYBACK-CHANNEL"
    SpdifInput = 21,        // arg0 S/PDIF receiver input 0 or 1, arg1 its sample rate; 0 = not locked
    SpdifTransmitter = 22,  // reply data: SpdifTransmitterStatus
    RegistryKey = 23,       // the key's path follows as text ("\\Registry\\Machine\\..."); reply data: a
                            // RegistryEntryHeader, its name (UTF-8) and, for a value, its data, per subkey
                            // and then per value the key holds
    SpdifOutput = 24,       // reply data: per piece a SpdifOutputPieceHeader and its bytes: what the S/PDIF
                            // transmitter sent since the last take (as much as a reply holds)
    // The USB devices of --usb-device, by arg0 = their index on the command line.
    UsbPlug = 25,        // arg1 1 plugged / 0 unplugged (its nodes and interfaces go, its handles fail)
    UsbGpioInputs = 26,  // arg1 the W2 chip's GPIO input lines (bits 0-3)
    UsbKey = 27,         // arg1 row | column << 8 | pressed << 16: a key of the W2 chip's matrix
    UsbReplyFault = 28,  // arg1 count | kind << 16: the next count replies are lost (kind 0) or, on
                         // the W1 chip, name another register (kind 1)
    UsbChipState = 29,   // reply data: UsbChipStatus
    UsbEeprom = 30,      // bytes that follow are written at arg1; reply data: the W2 chip's EEPROM
    UsbRegister = 31,    // arg1 register | value << 16: sets a W1 chip's register
    UsbSpiAnswer = 32,   // arg1 the three bytes the W2 chip's SPI slave answers, first in bits 0-7
    UsbSendReport = 33,  // the bytes that follow: an input report the chip sends unasked (its input length)
    // The stepped clock (--clock stepped); a wall-clock host answers STATUS_INVALID_DEVICE_STATE.
    ClockAdvance = 34,  // arg0 microseconds: the machine's time moves on, everything due on the way runs in
                        // time order; reply data: ClockTime. While a Stream request of the same connection
                        // runs, these two are served between its turns, and the StreamReply comes before
                        // the reply to the request that ended the stream.
    ClockIdle = 35,     // runs what is due now without moving the time; reply data: ClockTime
    ClockStall = 36,    // arg0 microseconds: the machine's processor spins that long at DISPATCH_LEVEL, the
                        // card going on meanwhile while DPCs, work items and the host's turns wait; then
                        // they run, late (a late tick); reply data: ClockTime
};

inline bool IsClockOp(uint32_t op) {
    return op == uint32_t(MachineOp::ClockAdvance) || op == uint32_t(MachineOp::ClockIdle) ||
           op == uint32_t(MachineOp::ClockStall);
}

// The machine's time after a clock request, in 100-ns units since it started.
struct ClockTime {
    uint64_t now;
};

// A USB HID chip's state, for tests.
struct UsbChipStatus {
    uint32_t plugged;
    uint32_t reportsTaken;  // W2: output reports taken; W1: register reads answered
    uint8_t reportMode;
    uint8_t outputBits;
    uint16_t gpioOutput;
    uint16_t gpioDirection;
    uint8_t gpioInputs;
    uint8_t buzzerPattern[6];
    uint8_t ledTiming[2];
    uint8_t ledBlink[3][2];
    uint8_t spiTransfer[4];  // W2: the last SPI transfer's three bytes and its control byte
};

// What the S/PDIF transmitter sends as the driver has set it up.
struct SpdifTransmitterStatus {
    uint32_t sampleRate;        // from its rate code
    uint8_t channelStatusRate;  // the channel-status rate byte (the code in bits 4-7)
    uint8_t nonAudio;           // 1: the channel status says non-audio
    uint8_t gateOpen;           // 1: the transmitter sends
    uint8_t reserved;
};

// A stretch of the transmitter's output under one channel status; 16-bit
// little-endian stereo follows.
struct SpdifOutputPieceHeader {
    SpdifTransmitterStatus status;
    uint32_t bytes;
};

constexpr uint32_t kRegistrySubkey = 0xFFFFFFFF;  // RegistryEntryHeader::type of a subkey

struct RegistryEntryHeader {
    uint32_t type;  // kRegistrySubkey, or the value's type (REG_SZ 1, REG_BINARY 3, REG_DWORD 4, ...)
    uint16_t nameBytes;
    uint16_t reserved;
    uint32_t dataBytes;  // 0 for a subkey; a string value's data stays UTF-16LE
};

enum class HdmiFaultKind : uint32_t {
    Noise = 0,          // bytes the controller sends ahead of its next reply
    Silent = 1,         // the controller never replies
    NoAcknowledge = 2,  // the UART never acknowledges a command
};

struct HdmiMessageHeader {
    uint16_t length;   // frame bytes that follow, framing and checksum included
    uint8_t accepted;  // 1: answered "OK"
    uint8_t reserved;
};

struct HdmiControllerState {
    uint8_t poweredOn;
    uint8_t configuration;
    uint8_t mode;
    uint8_t uartMode;  // the chip's UART is in UART mode
    uint32_t sampleRate;
    uint16_t channels;
    uint16_t bitsCode;  // the width code as sent
    uint32_t messages;  // messages received so far
};

// What the driver holds from the kernel layer, for checks that it gives back
// what it takes.
struct KernelCounts {
    uint64_t poolBytes;  // pool still allocated
    uint32_t poolBlocks;
    uint32_t timerResolutions;  // ExSetTimerResolution requests in force
    uint32_t interrupts;        // interrupts connected to the card's vector
    uint32_t findings;          // verifier findings since the host started
};

enum class SerialBus : uint32_t {
    Spi = 0,
    TwoWire = 1,
    Ac97 = 2,
};

struct GpioState {
    uint16_t levels;     // 0xA6 pin levels
    uint16_t latch;      // 0xA6 output latch
    uint16_t direction;  // 0xA8
    uint8_t auxLevels;   // 0xA4
    uint8_t reserved;
};

struct PlayedSignalHeader {
    uint32_t sampleRate;
    uint16_t channels;
    uint16_t containerBytes;  // 2: 16-bit samples; 4: 24 bits left-justified in 32-bit words
    uint32_t flags;           // PlayedSignalFlags
};

enum PlayedSignalFlags : uint32_t {
    PlayedNonAudio = 1,   // flagged as compressed data
    PlayedTruncated = 2,  // more was played than a reply holds: the oldest part is here, the rest is gone
    PlayedFollowed = 4,   // the channel played on in another format: the next request takes that signal
};

// Flash writes and noise carry their bytes after the record; other requests
// carry none.
struct MachineRequest {
    uint32_t op;  // MachineOp
    uint32_t arg0;
    uint32_t arg1;
};

struct MachineReply {
    int32_t status;
    uint32_t bytes;  // data that follows
};

#pragma pack(pop)

}  // namespace cardhost
