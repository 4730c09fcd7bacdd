// CRenderStream: the analog device's PCM render stream. It programs no
// hardware: while it runs an engine voice pulls its frames from the stream's
// cyclic buffer. It also carries the stream's volume, playback rate and the
// DirectSound 3D properties of its voice.
#pragma once

#include <ntddk.h>
#include <portcls.h>
#include <stdunk.h>

#include "FxInterfaces.h"
#include "interfaces.h"
#include "SharedBuffer.h"
#include "dmachannel.h"

// {1A0F1178-D969-4222-A360-D6379339B37D}
DEFINE_GUID(IID_IStreamVolumeControl, 0x1A0F1178, 0xD969, 0x4222, 0xA3, 0x60, 0xD6, 0x37, 0x93, 0x39, 0xB3, 0x7D);
// {1A0F1179-D969-4222-A360-D6379339B37D}
DEFINE_GUID(IID_IStream3dControl, 0x1A0F1179, 0xD969, 0x4222, 0xA3, 0x60, 0xD6, 0x37, 0x93, 0x39, 0xB3, 0x7D);

// Verbs of the stream's volume and rate operations.
#define STREAM_VERB_GET 1
#define STREAM_VERB_SET 2

// Per-stream volume (16.16 dB values, Q16 scales) and the playback rate.
DECLARE_INTERFACE_(IStreamVolumeControl, IUnknown) {
    STDMETHOD_(NTSTATUS, ChannelVolume)(THIS_ ULONG Verb, LONG Channel, PLONG Value, ULONG Scale) PURE;
    STDMETHOD_(NTSTATUS, ChannelLevel)(THIS_ ULONG Verb, LONG Channel, PLONG Value) PURE;
    STDMETHOD_(NTSTATUS, SamplingRate)(THIS_ ULONG Verb, PULONG Value) PURE;
};
typedef IStreamVolumeControl* PSTREAMVOLUMECONTROL;

// The 3D side of a stream: each operation takes the whole property request.
DECLARE_INTERFACE_(IStream3dControl, IUnknown) {
    STDMETHOD_(NTSTATUS, Enable3D)(THIS_ ULONG Verb, PULONG Value) PURE;
    STDMETHOD_(NTSTATUS, Ds3dBufferProperty)(THIS_ PPCPROPERTY_REQUEST Request) PURE;
    STDMETHOD_(NTSTATUS, Ds3dListenerProperty)(THIS_ PPCPROPERTY_REQUEST Request) PURE;
    STDMETHOD_(NTSTATUS, VoiceProperty)(THIS_ PPCPROPERTY_REQUEST Request) PURE;
    STDMETHOD_(NTSTATUS, VoicePropertySupport)(THIS_ PPCPROPERTY_REQUEST Request) PURE;
};
typedef IStream3dControl* PSTREAM3DCONTROL;

// Buffer modes of a render stream.
#define RENDER_STREAM_PIN          1  // an ordinary pin stream
#define RENDER_STREAM_MULTICHANNEL 2  // the first 8-channel pin stream: a multichannel voice
#define RENDER_STREAM_INTERNAL     3
#define RENDER_STREAM_MIX_TAP      5
#define RENDER_STREAM_HEADER_BLOCK 6  // buffer behind an 8-byte {size, read offset} header
#define RENDER_STREAM_SHARED       7  // buffer inside a CSharedBuffer
#define RENDER_STREAM_DIRECT       8  // likewise, played by a direct output

// The logical pin id of internal streams.
#define RENDER_STREAM_NO_PIN 0xFFFFFFFF

// What a render stream uses of the miniport that made it.
class IRenderStreamOwner {
public:
    // Referenced while a pin stream lives.
    virtual PUNKNOWN OwnerUnknown() = 0;
    virtual PDEVICE_OBJECT OwnerDevice() = 0;
    virtual PKMUTEX OwnerMutex() = 0;
    // The effect engine, or NULL; no reference.
    virtual IFxEngine* OwnerEngine() = 0;
    // The engine's global reverb, or NULL; no reference.
    virtual IFxGlobalReverb* OwnerGlobalReverb() = 0;
    // The rate the engine runs at, or starts at when it is stopped; 0 when
    // not known.
    virtual ULONG OwnerEngineRate() = 0;
    virtual NTSTATUS OwnerValidateFormat(PKSDATAFORMAT DataFormat, PWAVEFORMATEX* WaveFormat) = 0;
    // Counts a stream of the mode in (+1) or out (-1).
    virtual VOID CountStream(ULONG Mode, LONG Delta) = 0;
    // The stream gives back its engine use; called under the owner's mutex.
    virtual VOID ReleaseEngineUse() = 0;
    // Changes the counts of copy-protected streams and of streams that forbid
    // digital output.
    virtual VOID CountContentRights(LONG CopyProtect, LONG DigitalOutputDisable) = 0;
    // A direct output announces (1) or withdraws (0) its format.
    virtual VOID NotifyStreamFormat(ULONG Announce, const WAVEFORMATEX* Format) = 0;

protected:
    ~IRenderStreamOwner() = default;
};

class CRenderStream : public IMiniportWaveCyclicStream,
                      public IDrmAudioStream,
                      public IStreamVolumeControl,
                      public IStream3dControl,
                      public IRenderPullSource,
                      public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    explicit CRenderStream(PUNKNOWN OuterUnknown);
    ~CRenderStream() override;

    NTSTATUS Init(IRenderStreamOwner* Owner, ULONG PinId, PWAVEFORMATEX Format, BOOLEAN FirstStream, ULONG BufferMode);

    IMP_IMiniportWaveCyclicStream;
    IMP_IDrmAudioStream;

    // ---- IStreamVolumeControl
    STDMETHODIMP_(NTSTATUS) ChannelVolume(ULONG Verb, LONG Channel, PLONG Value, ULONG Scale) override;
    STDMETHODIMP_(NTSTATUS) ChannelLevel(ULONG Verb, LONG Channel, PLONG Value) override;
    STDMETHODIMP_(NTSTATUS) SamplingRate(ULONG Verb, PULONG Value) override;

    // ---- IStream3dControl
    STDMETHODIMP_(NTSTATUS) Enable3D(ULONG Verb, PULONG Value) override;
    STDMETHODIMP_(NTSTATUS) Ds3dBufferProperty(PPCPROPERTY_REQUEST Request) override;
    STDMETHODIMP_(NTSTATUS) Ds3dListenerProperty(PPCPROPERTY_REQUEST Request) override;
    STDMETHODIMP_(NTSTATUS) VoiceProperty(PPCPROPERTY_REQUEST Request) override;
    STDMETHODIMP_(NTSTATUS) VoicePropertySupport(PPCPROPERTY_REQUEST Request) override;

    // ---- IRenderPullSource (never handed out by QueryInterface)
    STDMETHODIMP_(NTSTATUS) ReadFrames(PVOID Destination, ULONG Frames) override;
    STDMETHODIMP_(NTSTATUS) SetConsumer(IFxVoice* Consumer) override;

    // The pull interface the engine's voice is given.
    IRenderPullSource* PullSource() { return static_cast<IRenderPullSource*>(this); }
    // The stream holds one use of the engine, given back at destruction.
    VOID MarkEngineUse();

private:
    NTSTATUS ApplyFormat(PWAVEFORMATEX Format);
    NTSTATUS CreateStreamVoice();
    VOID PushChannelGains();
    ULONG ChannelCount() const;
    VOID FanOut(PLONG Values, BOOLEAN Larger);
    NTSTATUS Ds3dProperty(PPCPROPERTY_REQUEST Request, REFGUID VoiceSet);
    NTSTATUS VoicePropertyInterface(IFxVoiceProperties** Properties);
    VOID PublishReadOffset();
    ULONG VirtualPosition();

    IRenderStreamOwner* m_pOwner;
    PUNKNOWN m_pOwnerReference;  // the owner, referenced for pin streams
    ULONG m_ulPinId;
    ULONG m_ulBufferMode;
    WAVEFORMATEXTENSIBLE m_Format;  // the extensible tail only for extensible formats
    volatile LONG m_lState;
    ULONG m_ulInterval;

    // The stream's own buffer, handed to the port as its DMA channel: in
    // modes 7 and 8 inside a shared buffer, in mode 6 behind the header. A
    // new buffer holds silence; the port transfers the stream's own count.
    class CChannel : public CDmaChannelBuffer {
    public:
        CChannel(PUNKNOWN OuterUnknown, CRenderStream* Stream);
        STDMETHODIMP_(NTSTATUS) AllocateBuffer(ULONG BufferSize, PPHYSICAL_ADDRESS PhysicalAddressConstraint) override;
        STDMETHODIMP_(ULONG) TransferCount() override { return m_pStream->m_ulTransferCount; }
        // Modes 7 and 8: the shared buffer the data live in.
        PSHAREDBUFFER SharedBuffer() const { return static_cast<PSHAREDBUFFER>(Holder()); }

    protected:
        UCHAR FillByte() override { return m_pStream->m_Format.Format.wBitsPerSample == 8 ? 0x80 : 0; }
        VOID BufferChanged() override { m_pStream->m_ulReadOffset = 0; }

    private:
        CRenderStream* m_pStream;
    };

    CChannel m_Channel;
    ULONG m_ulReadOffset;
    ULONG m_ulTransferCount;

    IFxVoice* m_pConsumer;
    IFxVoice* m_pVoice;
    ULONG m_ul3D;
    ULONG m_ulVoice3D;  // the 3D flag when the voice was made
    ULONG m_ulRateOverride;
    ULONG m_Scale[8];
    LONG m_Volume[8];
    LONG m_Level[8];
    ULONG m_ulMinSensGain;
    ULONG m_ulMaxSensGain;
    BOOLEAN m_bCopyProtect;
    BOOLEAN m_bDigitalOutputDisable;
    BOOLEAN m_bFormatAnnounced;
    BOOLEAN m_bCounted;
    BOOLEAN m_bEngineUse;

    ULONG m_ulVirtMode;
    LONG m_lVirtDeltaMs;
    KSPIN_LOCK m_VirtLock;
    ULONGLONG m_ullVirtRunTime;
    ULONGLONG m_ullLastReadTime;
    BOOLEAN m_bVirtMoving;
};
