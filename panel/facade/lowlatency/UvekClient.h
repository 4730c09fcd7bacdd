// The client of the driver's low-latency channel (IOCTL_UVEK_REQUEST): a
// device object holding one handle on the card's topology filter, the
// connections it opens on a request group and the shared ring a connection
// acquires. The objects are reference counted in the manner of COM but are
// made by plain functions, never by class id.
#pragma once

#include <windows.h>

#include <LxDevice.h>

#define IOCTL_UVEK_REQUEST 0x22208C

// Request codes of a connection.
#define UVEK_REQUEST_COMMAND        0
#define UVEK_REQUEST_OPEN           16
#define UVEK_REQUEST_CLOSE          17
#define UVEK_REQUEST_OPEN_NAMED     18
#define UVEK_REQUEST_INFORMATION    32
#define UVEK_REQUEST_ACQUIRE_BUFFER 33
#define UVEK_REQUEST_RELEASE_BUFFER 34
#define UVEK_REQUEST_MAP_BUFFER     35
#define UVEK_REQUEST_SET_STATE      36

#define UVEK_REQUEST_SLOTS 32
#define UVEK_NAME_BYTES    512

// Run states of a shared ring.
#define UVEK_DMA_STOPPED 1
#define UVEK_DMA_RUNNING 2

// The default of the key a freshness token is checked with; the installation
// writes the driver's own under HKLM\Software\TiveoX as "UvekCheckKey".
#define UVEK_DEFAULT_CHECK_KEY 0x6C5E1A93D27F48B1ull

#pragma pack(push, 1)
struct UvekRequestHeader {
    ULONG Group;
    ULONG Code;
    ULONGLONG Connection;  // 0 until the driver names the connection
    ULONG Version;
    ULONG PayloadLength;
};
static_assert(sizeof(UvekRequestHeader) == 24, "the request header is 24 bytes");

struct UvekStreamFormat {
    ULONG Channels;
    ULONG SampleRate;
    ULONG BlockAlign;
    ULONG BitsPerSample;
    ULONG FormatTag;  // always 1
};
static_assert(sizeof(UvekStreamFormat) == 20, "the stream format is 20 bytes");

// Payload of the driver's system commands and of connection commands:
// command, version or operation, data length, then the data.
struct UvekCommandBlock {
    ULONG Command;
    ULONG Version;
    ULONG DataLength;
    BYTE Data[1];
};

// Payload and answer of an acquire request.
struct UvekAcquireBlock {
    ULONG Direction;  // 1 playback, 0 capture
    UvekStreamFormat Format;
    ULONG BufferSize;  // frames asked for; the driver answers what it holds
};
static_assert(sizeof(UvekAcquireBlock) == 28, "the acquire payload is 28 bytes");
#pragma pack(pop)

// What the driver maps into the process: status bits, its position in frames,
// then the ring of interleaved frames.
struct UvekSharedArea {
    volatile ULONG Status;
    volatile ULONG HardwarePosition;
    BYTE Ring[1];
};
#define UVEK_RING_OFFSET 8

typedef void (*UvekCallback)(void* context);

// {BA600001-D6C1-492F-9E36-2B750E6ED76C}
inline constexpr IID IID_IUvekDev = {0xBA600001, 0xD6C1, 0x492F, {0x9E, 0x36, 0x2B, 0x75, 0x0E, 0x6E, 0xD7, 0x6C}};
// {BA600002-D6C1-492F-9E36-2B750E6ED76C}
inline constexpr IID IID_IUvekConnection = {
    0xBA600002, 0xD6C1, 0x492F, {0x9E, 0x36, 0x2B, 0x75, 0x0E, 0x6E, 0xD7, 0x6C}};
// {BA600003-D6C1-492F-9E36-2B750E6ED76C}
inline constexpr IID IID_IUvekDma = {0xBA600003, 0xD6C1, 0x492F, {0x9E, 0x36, 0x2B, 0x75, 0x0E, 0x6E, 0xD7, 0x6C}};

struct IUvekDma : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Start() = 0;
    virtual HRESULT STDMETHODCALLTYPE Stop() = 0;
    virtual ULONG STDMETHODCALLTYPE GetDmaSize() = 0;
    virtual ULONG STDMETHODCALLTYPE GetAvailable() = 0;
    virtual HRESULT STDMETHODCALLTYPE Transfer(void* buffer, ULONG frames) = 0;
};

struct IUvekConnection : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetInfo(ULONG selector, ULONG info[3]) = 0;
    virtual HRESULT STDMETHODCALLTYPE AcquireDma(ULONG direction, UvekStreamFormat* format, ULONG bufferSize,
                                                 IUvekDma** dma, void* context, UvekCallback callback) = 0;
    virtual HRESULT STDMETHODCALLTYPE SendCommand(UvekCommandBlock* block, ULONG length) = 0;
};

struct IUvekDev : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE AcquireConnection(IUvekConnection** connection, ULONG group) = 0;
};

// Opens the channel on the record's topology filter and greets the driver.
// E_INVALIDARG for a null pointer, a record smaller than 516 bytes or a path
// that does not end within its 512 bytes; E_FAIL when the filter cannot be
// opened or the driver does not answer the greeting.
HRESULT OpenUvekDevice(IUvekDev** device, const LxDevicePathRecord* record);

// The same on a path, with what the greeting answered: `expected`, when
// given, must be the driver's identifier (and the version 1.0); `version`
// (4 bytes) and `identifier` receive the answer when given.
HRESULT CreateUvekDevice(IUvekDev** device, const char* path, const GUID* expected, BYTE* version, GUID* identifier);

// The check key a freshness token is combined with: HKLM\Software\TiveoX
// "UvekCheckKey" (a QWORD, 64-bit view), else the default.
ULONGLONG ReadUvekCheckKey();

// Where the channel's diagnostics go; by default the debugger output.
typedef void (*UvekLogSink)(const char* line);
void SetUvekLogSink(UvekLogSink sink);
