// CMatrixDecoder: the stage of the engine's mixing graph between a mix stage
// (its upstream) and the main output bus. Once per block it pulls the
// upstream's mix and upmixes it into eight channel buffers, which the bus
// then pulls like a voice's: Pro Logic IIx while that group is enabled and
// active, else the stereo spread. The stage of a multichannel mix derives
// the back pair of a 7.1 layout from the surround pair.
#pragma once

#include <ntddk.h>

#include "FxInterfaces.h"
#include "FxUnknown.h"

class CFxEngineCore;
class CFxParams;
class CNeoDecoder;
class CPl2xDecoder;

#define MATRIX_CHANNELS 8

// The matrix decoder of a stereo (Source 0) or multichannel (Source 1)
// node: *Decoder is the element the engine attaches to the primary node.
HRESULT FxCreateMatrixDecoder(CFxEngineCore* Engine, PFXMIXERNODE Node, ULONG Code, ULONG Rate, ULONG OutputChannels,
                              ULONG Source, PUNKNOWN* Decoder);

class CMatrixDecoder : public IFxAudioElement, public IFxAudioSink, public CFxUnknown {
public:
    CMatrixDecoder();
    ~CMatrixDecoder() override;
    DECLARE_FX_UNKNOWN()
    HRESULT NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) override;

    // Upstream is the mix stage whose mix this stage decodes (not held);
    // SourceMode 0 takes its front pair, 1 its four pairs.
    HRESULT Create(CFxEngineCore* Engine, PUNKNOWN Upstream, UCHAR SpeakerConfig, ULONG SampleRate,
                   ULONG EngineChannels, ULONG SourceMode);

    // IFxAudioElement: the link to the main bus, and the pulls of the
    // decoded pairs.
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

    // IFxAudioSink: what the upstream stage tells its parent link. Play and
    // Stop go to the link; Write is the per-block entry.
    STDMETHODIMP_(NTSTATUS) Start() override;
    STDMETHODIMP_(NTSTATUS) Stop(ULONG Flags) override;
    STDMETHODIMP_(NTSTATUS) Write() override;
    STDMETHODIMP_(NTSTATUS) SetFrequency(ULONG SampleRate) override;
    STDMETHODIMP_(NTSTATUS) SetValuePair(const ULONG* Pair) override;
    STDMETHODIMP_(NTSTATUS) GetQueued(PULONG Frames) override;
    STDMETHODIMP_(NTSTATUS) SetWritePosition(ULONG Frames) override;
    STDMETHODIMP_(NTSTATUS) Hold() override;
    STDMETHODIMP_(NTSTATUS) EndHold(IFxAudioSink* Other) override;
    STDMETHODIMP_(BOOL) HasRoom(ULONG Frames) override;

    ULONG BlockFrames() const { return m_ulFrames; }
    ULONG DelayFrames() const { return m_ulDelayFrames; }
    BOOL HasPl2xDecoder() const { return m_pPl2x != NULL; }
    CNeoDecoder* NeoDecoder() const { return m_pNeo; }

private:
    // A caller's pair and its holds-data flag.
    struct PAIR {
        FLOAT* Left;
        FLOAT* Right;
        PULONG Flag;
    };

    VOID ProcessBlock();
    VOID Emit(PAIR* Pairs, ULONG Count);
    VOID ApplySpreadParams();
    VOID ApplyPl2xParams();
    VOID CreatePl2xDecoder();
    VOID DestroyPl2xDecoder();
    VOID ApplyNeoParams();
    VOID DestroyNeoDecoder();
    VOID RunPl2x();
    VOID Spread();
    VOID SpreadPairs(FLOAT Front, FLOAT Centre, FLOAT Surround, BOOL WithCentre, BOOL Backs);
    VOID Zero(ULONG First, ULONG Last);
    VOID Scale(ULONG Channel, FLOAT Gain);
    VOID AddDenormalGuard();
    BOOL Pl2xRuns() const;
    BOOL Pl2xFromFiveOne() const { return m_ulSourceMode == 1 && m_ulSpeakerConfig == 7; }

    IFxAudioElement* m_pUpstream;
    IFxAudioSink* m_pLink;
    CFxEngineCore* m_pEngine;
    CFxParams* m_pParams;
    CPl2xDecoder* m_pPl2x;
    CNeoDecoder* m_pNeo;
    ULONG m_Pl2xParams[5];
    ULONG m_NeoParams[4];
    ULONG m_SpreadParams[3];
    ULONG m_PairFlags[4];
    ULONG m_ulSpeakerConfig;
    ULONG m_ulOutChannels;
    ULONG m_ulEngineChannels;
    ULONG m_ulSourceMode;
    ULONG m_ulFrames;
    ULONG m_ulDelayFrames;
    ULONG m_ulSampleRate;
    PVOID m_pChannelBlock;
    FLOAT* m_Chan[MATRIX_CHANNELS];
    FLOAT* m_Delayed[MATRIX_CHANNELS];
    FLOAT m_QuadFront, m_QuadRear;
    FLOAT m_FiveFront, m_FiveCentre, m_FiveSurround;
    FLOAT m_SevenFront, m_SevenCentre, m_SevenSurround;
    ULONG m_ulChangeMask;
    // A block was decoded that the bus has not pulled yet.
    BOOL m_bBlockReady;
};
