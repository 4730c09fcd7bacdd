// CFx3DMixBus: the 3D renderer's mix stage. It owns one group of rate buses
// per supported rate (a main bus for channel pair 1 and child buses for the
// further pairs), places voices on the group of their rate through panners,
// chains the groups towards its output rate every period and reads the
// output-rate group out, either into its parent bus's pairs or into a table
// of channel buffers.
#pragma once

#include <ntddk.h>
#include <ksmedia.h>

#include "FxInterfaces.h"
#include "FxParams.h"
#include "FxRateBus.h"
#include "FxUnknown.h"

#define FX_MIX_GROUPS 6

class CFx3DMixBus : public IFxMixerNode, public IFxAudioElement, public CFxUnknown {
public:
    CFx3DMixBus();
    ~CFx3DMixBus() override;
    DECLARE_FX_UNKNOWN()
    HRESULT NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) override;

    // Params is the engine's record; OutputMode its speaker configuration.
    HRESULT Init(CFxParams* Params, UCHAR OutputMode, ULONG OutputRate, ULONG Channels, ULONG SpeakerMode);

    // IFxMixerNode. AttachVoice is the stage's wave-voice creation: a panner
    // for the voice's source node on the group of the format's rate.
    STDMETHODIMP_(NTSTATUS) Prepare() override;
    STDMETHODIMP_(HRESULT) AttachChild(PUNKNOWN Element, ULONG Rate, ULONG FlagA, ULONG FlagB) override;
    STDMETHODIMP_(HRESULT) AttachVoice(PUNKNOWN Voice, PWAVEFORMATEX Format, ULONG Is3D, ULONG Code) override;
    STDMETHODIMP_(HRESULT) Start() override;
    STDMETHODIMP_(HRESULT) Stop() override;
    STDMETHODIMP_(HRESULT) SetLatency(ULONG Frames) override;
    STDMETHODIMP_(ULONG) Render(ULONG Frames) override;
    STDMETHODIMP_(VOID) SetParameter(ULONG Id, ULONG Value) override;
    STDMETHODIMP_(VOID) GetBlockHints(ULONG Frames, PULONG Frames44k, PULONG FramesOther) override;

    // IFxAudioElement (the bus-voice interface): the parent link, the pair
    // renders and the channel-table forms.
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
    STDMETHODIMP_(NTSTATUS) MixSixChannels(FLOAT** Buffers, ULONG Frames) override;
    STDMETHODIMP_(NTSTATUS) MixChannels(FLOAT** Buffers, ULONG Frames) override;

    // The fill, flush and position-test forwarders: the parent link answers
    // them with fixed values.
    HRESULT Fill();
    ULONG Flush();
    BOOL PositionTest();

    VOID SetSpeakerConfig(UCHAR OutputMode);
    // Frames the 44100 and 48000 Hz groups render when the period is Frames
    // at 44.1/48 kHz.
    ULONG FramesFor44k(ULONG Frames) const;
    ULONG FramesFor48k(ULONG Frames) const;

    ULONG GroupCount() const { return m_GroupCount; }
    CFxRateBus* MainBus(ULONG Rate) const;
    ULONG OutputRate() const { return m_OutputRate; }

private:
    static LONG GroupOf(ULONG Rate);
    VOID RenderGroups(ULONG OutputFrames);
    VOID Chain(ULONG Pair);
    CFxRateBus* Bus(ULONG Group, ULONG Pair) const { return m_Groups[Group][Pair]; }

    CFxParams* m_pParams;
    ULONG m_OutputRate;
    ULONG m_RateIndex;
    ULONG m_Channels;
    ULONG m_Frames;
    ULONG m_FloatMixing;
    IFxAudioSink* m_pLink;
    ULONG m_ModeFlags;
    ULONG m_SpeakerMode;
    ULONG m_GroupCount;
    ULONG m_LatencyFrames;
    ULONG m_GroupFrames[FX_MIX_GROUPS];
    CFxRateBus* m_Groups[FX_MIX_GROUPS][4];
};

class CFxEngine;
// The engine's mixer node of Kind (the stage's speaker mode) at Rate with
// Channels: a mix stage over the engine's record; *Node holds one
// reference.
HRESULT FxCreateMixStageNode(CFxEngine* Engine, ULONG Rate, ULONG Channels, ULONG Flag, ULONG Kind, PFXMIXERNODE* Node);
