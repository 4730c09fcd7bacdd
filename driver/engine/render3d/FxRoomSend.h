// The room sends: a 3D voice's (or the listener's) mono signal split block by
// block into the direct path and a send queue, which a rate bus of the
// reverb's send mix pulls, panned by the send direction, with crossfaded
// gains. CFxSendVoice is the bus-voice frame; CFxRoomSend adds the two
// one-pole filters, the pan gains and the mixing kernel.
#pragma once

#include <ntddk.h>

#include "FxInterfaces.h"
#include "FxUnknown.h"
#include "FxVoice.h"

// flags
#define FX_SEND_SUBMITTED   0x1
#define FX_SEND_RUNNING     0x2
#define FX_SEND_LAST_PAIR   0x4
#define FX_SEND_LAST_QUAD   0x8
#define FX_SEND_GAINS_DIRTY 0x10

// Filter modes.
#define FX_FILTER_PASS    0
#define FX_FILTER_MUTE    1
#define FX_FILTER_GAIN    2
#define FX_FILTER_ONEPOLE 3

// One path's filter: feedback a, input gain b, one state per channel.
typedef struct _FX_SEND_FILTER {
    FLOAT A;
    FLOAT B;
    FLOAT* State;
    ULONG Mode;
    FLOAT States[2];
} FX_SEND_FILTER;

// The one-pole design of a path: gain at DC Level, about Level + HfLevel at
// Frequency (all levels in millibels).
VOID FxDesignOnePole(LONG Level, LONG HfLevel, FLOAT Frequency, FLOAT Rate, PULONG Mode, FLOAT* A, FLOAT* B);

class CFxSendVoice : public IFxAudioElement, public CFxUnknown {
public:
    CFxSendVoice();
    ~CFxSendVoice() override;
    DECLARE_FX_UNKNOWN()
    HRESULT NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) override;

    // IFxAudioElement: the link that attaches the voice to its bus, and the
    // renders of one and two pairs.
    STDMETHODIMP_(NTSTATUS) SetSink(IFxAudioSink* Link) override;
    STDMETHODIMP_(NTSTATUS) MixPair(FLOAT* Left, FLOAT* Right, PULONG Flag, ULONG Frames, ULONG Pass) override;
    STDMETHODIMP_(NTSTATUS)
    MixQuad(FLOAT* Left, FLOAT* Right, PULONG Flag, FLOAT* Left2, FLOAT* Right2, PULONG Flag2, ULONG Frames,
            ULONG Pass) override;

    VOID Start();
    VOID Stop();
    // The side the owning voice drives, and back.
    IFxVoiceSendVoice* VoiceSide() { return &m_VoiceSide; }
    static CFxSendVoice* FromVoiceSide(IFxVoiceSendVoice* Side) { return static_cast<CVoiceSide*>(Side)->m_pOwner; }

    virtual ULONG Init(ULONG Rate, ULONG Frames, ULONG Channels);
    VOID Reset();
    virtual ULONG FilterMonoBlock(FLOAT* DirectOut, FLOAT* Input, ULONG Frames);
    virtual ULONG FilterStereoBlock(FLOAT* DirectOut, FLOAT* Input, ULONG Frames);
    virtual ULONG ComputeStereoGains();
    virtual ULONG ComputeQuadGains();
    virtual ULONG MixChannel(ULONG RampMode, FLOAT* Out, const FLOAT* In, ULONG GainIndex, ULONG Frames,
                             ULONG Accumulate);
    VOID FreeBuffers();
    virtual ULONG SetDirectFilter(LONG HfLevel, FLOAT Reference);
    virtual ULONG SetRoomFilter(LONG HfLevel, FLOAT Reference);
    VOID SetLevels(ULONG Left, ULONG Right);
    VOID SetVolume(FLOAT Volume, const FLOAT* Direction);

    // The owner's block: the direct path into DirectOut (which may be Input
    // itself), the room path onto the send queue.
    ULONG Submit(FLOAT* DirectOut, FLOAT* Input, ULONG Frames);
    // The send into one pair, overwriting it.
    ULONG RenderOnce(FLOAT* Left, FLOAT* Right, ULONG Frames);

    ULONG Flags() const { return m_Flags; }
    FLOAT Volume() const { return m_Volume; }
    const FLOAT* Gains() const { return m_pGains; }
    const FX_SEND_FILTER* DirectFilter() const { return m_pDirectFilter; }
    const FX_SEND_FILTER* RoomFilter() const { return m_pRoomFilter; }
    ULONG Rate() const { return m_Rate; }
    ULONG BlockFrames() const { return m_Frames; }

protected:
    class CVoiceSide : public IFxVoiceSendVoice {
    public:
        explicit CVoiceSide(CFxSendVoice* Owner) : m_pOwner(Owner) {}
        VOID Start() override { m_pOwner->Start(); }
        VOID Stop() override { m_pOwner->Stop(); }
        VOID Process(FLOAT* Mono, ULONG Frames) override { m_pOwner->Submit(Mono, Mono, Frames); }
        VOID Release() override { m_pOwner->NonDelegatingRelease(); }
        CFxSendVoice* m_pOwner;
    };

    VOID RenderStereo(FLOAT* Left, FLOAT* Right, PULONG Flag, ULONG Frames);
    VOID RenderQuad(FLOAT* Left, FLOAT* Right, PULONG Flag, FLOAT* Left2, FLOAT* Right2, PULONG Flag2, ULONG Frames);
    ULONG AllocBuffers(ULONG Rate, ULONG Frames, ULONG Channels, ULONG BytesPerFrame, ULONG BytesPerSample,
                       ULONG GainCount, ULONG RecordSize);
    // Takes room for a block of Frames at the queue's end, where the room
    // path goes; the oldest frames are dropped when it would overflow.
    FLOAT* QueueEnd(ULONG Frames);
    // Moves the oldest Frames of the queue into the send buffer, silence
    // where the queue runs short.
    VOID TakeQueued(ULONG Frames);

    ULONG m_Rate;
    ULONG m_Frames;
    ULONG m_Channels;
    PUCHAR m_pSendAlloc;
    PUCHAR m_pParamAlloc;
    FLOAT* m_pSendBuf;
    // Submitted and not yet pulled: two blocks of room. The bus may pull a
    // block of another length than the owner submitted (a 44.1 kHz bus
    // under a 48 kHz output halves some blocks), so the send keeps the
    // frames in order instead of handing out the last block again.
    FLOAT* m_pQueue;
    ULONG m_QueuedFrames;
    PUCHAR m_pParamArea;
    ULONG m_BytesPerFrame;
    ULONG m_BytesPerSample;
    ULONG m_GainCount;
    ULONG m_Align;
    FLOAT m_Volume;
    ULONG m_LevelLeft;
    ULONG m_LevelRight;
    FX_SEND_FILTER* m_pDirectFilter;
    FX_SEND_FILTER* m_pRoomFilter;
    ULONG m_Flags;
    const FLOAT* m_pDirection;
    IFxAudioSink* m_pLink;
    FLOAT* m_pGains;
    CVoiceSide m_VoiceSide;
};

class CFxRoomSend : public CFxSendVoice {
public:
    ULONG Init(ULONG Rate, ULONG Frames, ULONG Channels) override;
    ULONG FilterMonoBlock(FLOAT* DirectOut, FLOAT* Input, ULONG Frames) override;
    ULONG FilterStereoBlock(FLOAT* DirectOut, FLOAT* Input, ULONG Frames) override;
    ULONG ComputeStereoGains() override;
    ULONG ComputeQuadGains() override;
    ULONG MixChannel(ULONG RampMode, FLOAT* Out, const FLOAT* In, ULONG GainIndex, ULONG Frames,
                     ULONG Accumulate) override;
    ULONG SetDirectFilter(LONG HfLevel, FLOAT Reference) override;
    ULONG SetRoomFilter(LONG HfLevel, FLOAT Reference) override;

private:
    static VOID FilterInto(FLOAT* Out, const FLOAT* In, ULONG Frames, FX_SEND_FILTER* Record, ULONG Channel,
                           ULONG Stride);
};

// A room send for Rate, made, reset and set up for Frames of mono input;
// one reference. E_OUTOFMEMORY when it cannot be had.
HRESULT FxCreateRoomSend(ULONG Rate, ULONG Frames, CFxRoomSend** Send);
