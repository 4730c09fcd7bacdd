// The DMA engines the adapter hands to streams: the engine interface, the
// request a stream opens one with, the ASIO buffer object's interface, and
// what the engine objects need from the adapter that owns them.
#pragma once

#include <ntddk.h>
#include <portcls.h>
#include <ksmedia.h>

// {F5E81E58-7348-4876-9C70-3DF3BABA60BA}
DEFINE_GUID(IID_IStreamEngine, 0xF5E81E58, 0x7348, 0x4876, 0x9C, 0x70, 0x3D, 0xF3, 0xBA, 0xBA, 0x60, 0xBA);

// {3C9E0B57-4B0F-4E0D-A6C2-7319A5D0D7A1}
DEFINE_GUID(IID_IAsioDma, 0x3C9E0B57, 0x4B0F, 0x4E0D, 0xA6, 0xC2, 0x73, 0x19, 0xA5, 0xD0, 0xD7, 0xA1);

// Format tags the engines and the format programming single out.
#define WAVE_FORMAT_ASIO_DMA     0x777A
#define WAVE_FORMAT_CAPTURE_4816 0x8888

inline BOOLEAN IsCompressedTag(USHORT Tag) {
    return Tag == 0x0092 || Tag == 0x0008 || Tag == 0x0241 || Tag == 0x0164;
}

// Called with a capture format the chip now delivers.
typedef NTSTATUS (*PFN_CAPTURE_FORMAT_CHANGE)(PVOID Context, PWAVEFORMATEX Format);

typedef struct _STREAM_ENGINE_CALLBACK {
    PFN_CAPTURE_FORMAT_CHANGE Callback;
    PVOID Context;
} STREAM_ENGINE_CALLBACK, *PSTREAM_ENGINE_CALLBACK;
static_assert(sizeof(STREAM_ENGINE_CALLBACK) == 16, "the callback record is 16 bytes");

// Request kinds.
#define STREAM_ENGINE_KIND_ANALOG   0
#define STREAM_ENGINE_KIND_DIGITAL  1
#define STREAM_ENGINE_KIND_PRIORITY 4

// What a stream asks IAdapterCommon::NewStreamEngine for. A capture request
// comes back with the format the chip will deliver.
struct STREAM_ENGINE_REQUEST {
    ULONG Kind;
    UCHAR Capture;
    UCHAR Digital;                     // compressed data
    PSTREAM_ENGINE_CALLBACK Callback;  // optional
    WAVEFORMATEX Format;
};
static_assert(FIELD_OFFSET(STREAM_ENGINE_REQUEST, Callback) == 8, "the callback pointer sits at byte 8");
static_assert(FIELD_OFFSET(STREAM_ENGINE_REQUEST, Format) == 16, "the format starts at byte 16");

// IHalAsio::NewAsioDma takes the same record; it sets the tag itself.
struct ASIO_DMA_REQUEST : STREAM_ENGINE_REQUEST {};

DECLARE_INTERFACE_(IStreamEngine, IUnknown) {
    STDMETHOD_(NTSTATUS, Init)(THIS_ PPORTWAVECYCLIC Port) PURE;
    // Second is the request's digital flag; Callback is kept by engines
    // opened without it.
    STDMETHOD_(NTSTATUS, Open)
    (THIS_ const WAVEFORMATEX* Format, BOOLEAN Capture, BOOLEAN Second, PSTREAM_ENGINE_CALLBACK Callback) PURE;
    STDMETHOD_(NTSTATUS, Close)(THIS) PURE;
    STDMETHOD_(NTSTATUS, Start)(THIS) PURE;
    STDMETHOD_(NTSTATUS, Stop)(THIS) PURE;
    // The DMA work item's call after the engine's channel raised its
    // interrupt. The engines move their data on the 2 ms copy tick, so theirs
    // answers STATUS_NOT_IMPLEMENTED.
    STDMETHOD_(NTSTATUS, ServiceInterrupt)(THIS) PURE;
    STDMETHOD_(NTSTATUS, Reserved9)(THIS) PURE;
    STDMETHOD_(NTSTATUS, Reserved10)(THIS) PURE;
    STDMETHOD_(NTSTATUS, SetFormat)(THIS_ const WAVEFORMATEX* Format) PURE;
    // Bytes into the stream data the channel has reached; at IRQL <=
    // DISPATCH_LEVEL (the copy tick asks it).
    STDMETHOD_(ULONG, GetPosition)(THIS) PURE;
    STDMETHOD_(NTSTATUS, SetAsioRunState)(THIS_ ULONG Run) PURE;
};
typedef IStreamEngine* PSTREAMENGINE;

// The ASIO buffer object of an engine opened with WAVE_FORMAT_ASIO_DMA.
DECLARE_INTERFACE_(IAsioDma, IUnknown) {
    // *Header receives the engine's block: {ULONG data size, ULONG position},
    // then the data.
    STDMETHOD_(NTSTATUS, GetBuffer)(THIS_ PVOID * Header) PURE;
    STDMETHOD_(NTSTATUS, Start)(THIS) PURE;
    STDMETHOD_(NTSTATUS, Stop)(THIS) PURE;
    STDMETHOD_(NTSTATUS, GetFormat)(THIS_ PWAVEFORMATEX Format) PURE;
};
typedef IAsioDma* PASIODMA;

// Flags the adapter shares with its engines.
typedef struct _DMA_ENGINE_FLAGS {
    BOOLEAN OutputGuard;      // save register 0x70 bit 1 across a render run
    BOOLEAN DigitalMirror;    // and clear it while the run lasts
    UCHAR DigitalSourceMode;  // 1: the digital output carries the engine's data as is
    BOOLEAN CaptureMute;      // capture reads give silence
    volatile LONG CompressedDigitalOutput;
    volatile LONG CompressedOnMultichannel;
    volatile LONG AsioRender;
    volatile LONG AsioCapture;
    volatile LONG DigitalInUse;
    volatile LONG PositionCounter;
    volatile LONG InterruptCounters[3];
} DMA_ENGINE_FLAGS, *PDMA_ENGINE_FLAGS;

// What an engine asks of its adapter. The register accesses hold the
// adapter's register lock and may be called at IRQL <= DISPATCH_LEVEL.
class IDmaEngineHost {
public:
    virtual NTSTATUS EngineWriteByte(UCHAR Offset, UCHAR Value, UCHAR Mask) = 0;
    // Sets or clears a channel's ASIO-mode bit, which lives in the interrupt
    // enable word.
    virtual VOID EngineSetAsioMode(UCHAR ChannelBit, BOOLEAN Asio) = 0;
    virtual NTSTATUS EngineWriteWord(UCHAR Offset, USHORT Value) = 0;
    virtual NTSTATUS EngineWriteDword(UCHAR Offset, ULONG Value) = 0;
    virtual UCHAR EngineReadByte(UCHAR Offset) = 0;
    virtual ULONG EngineReadDword(UCHAR Offset) = 0;
    // Recomputes register 0xC0's digital-output bits.
    virtual VOID UpdateRegC0() = 0;
    virtual PDMA_ENGINE_FLAGS EngineFlags() = 0;
    // Capture reads give silence: the capture is muted or the recording
    // anti-pop runs.
    virtual BOOLEAN CaptureSilenced() = 0;
    // The DMA mode of the direction, which is also its chip channel id.
    virtual UCHAR EngineDmaMode(BOOLEAN Capture) = 0;
    // Programs rates, widths, channel counts and the codecs for a format
    // about to play or record in mode Mode.
    virtual NTSTATUS ProgramEngineFormat(UCHAR Mode, BOOLEAN Capture, const WAVEFORMATEX* Format) = 0;

protected:
    ~IDmaEngineHost() = default;
};

// The engine objects, made by the adapter. Each answers IID_IStreamEngine
// with one reference in *Engine; Init still has to run.
NTSTATUS NewHalDmaEngine(IDmaEngineHost* Host, BOOLEAN Digital, PSTREAMENGINE* Engine);
NTSTATUS NewHalVirtualDmaEngine(IDmaEngineHost* Host, PSTREAMENGINE Physical, BOOLEAN Priority, PSTREAMENGINE* Engine);
