// CFxPanner: the output stage of an engine voice. Attached to the rate bus
// of the voice's rate, it pulls one block from the voice when the bus
// renders and mixes it into the bus's channel pairs, either per channel with
// a gain each or, for 3D voices, as a mono signal with a delay and gain per
// ear. Gain and delay changes crossfade over the first half of a block.
#pragma once

#include <ntddk.h>
#include <ksmedia.h>

#include "FxInterfaces.h"
#include "FxRateBus.h"
#include "FxRenderInterfaces.h"
#include "FxUnknown.h"

#define FX_PANNER_HISTORY 64  // input samples kept for the per-ear delays

// commitState
#define FX_PANNER_NOTHING   0
#define FX_PANNER_APPLY     1
#define FX_PANNER_CROSSFADE 2

class CFxPanner : public IFxVoice, public IFxAudioElement, public IFx3DPanner, public CFxUnknown {
public:
    explicit CFxPanner(PUNKNOWN UnknownOuter);
    ~CFxPanner() override;
    DECLARE_FX_UNKNOWN()
    HRESULT NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) override;

    // Connects to Owner and attaches to Bus. Stage answers position queries
    // (may be NULL). FloatMixing: the bus mixes floats.
    HRESULT Init(IFxAudioSink* Stage, IFxVoice** OutPanner, IFxSourceNode* Owner, const WAVEFORMATEX* SourceFormat,
                 ULONG DelayMode, ULONG PanLawRequest, CFxRateBus* Bus, ULONG FloatMixing, ULONG OutputChannels);

    // The voice interface: Play, Stop, a slot answering 0, SetFrequency,
    // SetVolume, GetPosition, a slot answering E_NOTIMPL, Hold, EndHold, a
    // slot answering 1, SetChannelVolume.
    STDMETHODIMP_(NTSTATUS) Start() override;
    STDMETHODIMP_(NTSTATUS) Stop(ULONG Flags) override;
    STDMETHODIMP_(NTSTATUS) Write() override;
    STDMETHODIMP_(NTSTATUS) SetFrequency(ULONG Frequency) override;
    STDMETHODIMP_(NTSTATUS) SetValuePair(const ULONG* Pair) override;
    STDMETHODIMP_(NTSTATUS) GetQueued(PULONG Position) override;
    STDMETHODIMP_(NTSTATUS) SetWritePosition(ULONG Frames) override;
    STDMETHODIMP_(NTSTATUS) Hold() override;
    STDMETHODIMP_(NTSTATUS) EndHold(IFxAudioSink* Other) override;
    STDMETHODIMP_(BOOL) HasRoom(ULONG Frames) override;
    STDMETHODIMP_(NTSTATUS) SetChannelVolume(LONG Channel, ULONG Value) override;

    // The bus-voice interface: AttachLink and the four render calls.
    STDMETHODIMP_(NTSTATUS) SetSink(IFxAudioSink* Link) override;
    STDMETHODIMP_(NTSTATUS) MixPair(FLOAT* Left, FLOAT* Right, PULONG Flag, ULONG Frames, ULONG Pass) override;
    STDMETHODIMP_(NTSTATUS)
    MixQuad(FLOAT* Left, FLOAT* Right, PULONG Flag, FLOAT* Left2, FLOAT* Right2, PULONG Flag2, ULONG Frames,
            ULONG Pass) override;
    STDMETHODIMP_(NTSTATUS)
    MixSix(FLOAT* Left, FLOAT* Right, PULONG Flag, FLOAT* Left2, FLOAT* Right2, PULONG Flag2, FLOAT* Left3,
           FLOAT* Right3, PULONG Flag3, ULONG Frames, ULONG Pass) override;
    STDMETHODIMP_(NTSTATUS)
    MixEight(FLOAT* Left, FLOAT* Right, PULONG Flag, FLOAT* Left2, FLOAT* Right2, PULONG Flag2, FLOAT* Left3,
             FLOAT* Right3, PULONG Flag3, FLOAT* Left4, FLOAT* Right4, PULONG Flag4, ULONG Frames, ULONG Pass) override;

    // IFx3DPanner
    STDMETHODIMP_(HRESULT)
    SetPosition3D(LONG Azimuth, LONG Elevation, USHORT DelayLeft, USHORT DelayRight, ULONG GainLeft, ULONG GainRight,
                  ULONG Front, ULONG Rear) override;

    ULONG StagedGain(ULONG Index) const { return m_StagedGain[Index]; }
    ULONG CommitState() const { return m_CommitState; }
    BOOL IsPlaying() const { return m_Playing; }
    ULONG FadeLength() const { return m_FadeLen; }

private:
    struct DelayRecord {
        ULONG DelayLeft, DelayRight;
        FLOAT GainLeft, GainRight, SendLeft, SendRight;
        ULONG Valid;
    };
    // Output pairs of a render call: entry 2p and 2p + 1 with flag p.
    struct Outputs {
        FLOAT* Out[8];
        PULONG Flag[4];
    };

    VOID CommitIfChanged();
    NTSTATUS Render(Outputs& Pairs, ULONG Frames, ULONG Pass);
    VOID RenderGains(Outputs& Pairs);
    VOID RenderDelayed(Outputs& Pairs);
    VOID DelayMix(const FLOAT* Ramp, ULONG From, ULONG Count, ULONG Delay, FLOAT Gain, FLOAT Send, FLOAT* Direct,
                  BOOL AccDirect, FLOAT* SendOut, BOOL AccSend);
    VOID RenderRecord(const DelayRecord& Record, const FLOAT* Ramp, ULONG From, ULONG Count, Outputs& Pairs,
                      const BOOL* Accumulate);
    FLOAT RampAt(const FLOAT* Ramp, ULONG Index) const;

    IFxSourceNode* m_pOwner;
    IFxAudioSink* m_pStage;
    IFxAudioSink* m_pLink;
    ULONG m_HoldFlag;
    ULONG m_SecondPair;
    ULONG m_PanLaw;
    ULONG m_Frames;
    ULONG m_MaxFrames;
    ULONG m_FadeLen;
    ULONG m_Rate;
    ULONG m_SourceChannels;
    ULONG m_OutputChannels;
    ULONG m_Playing;
    ULONG m_DelayMode;
    ULONG m_CommitState;
    ULONG m_CommittedGain[8];
    USHORT m_CommittedDelay[2];
    USHORT m_StagedDelay[2];
    ULONG m_StagedGain[8];
    WAVEFORMATEX m_SourceFormat;
    WAVEFORMATEX m_OutputFormat;
    const FLOAT* m_FadeIn;
    const FLOAT* m_FadeOut;
    DelayRecord m_RecordA;
    DelayRecord m_RecordB;
    DelayRecord* m_pCurrent;
    DelayRecord* m_pNext;
    FLOAT m_CurGain[8];
    FLOAT m_NewGain[8];
    FLOAT* m_pInput;
    FLOAT* m_pInputAlloc;
    FLOAT* m_ChanBuf[8];
};
