// CFxOutputStage: sits between the primary node and the engine's output; runs
// the effect chain on every block, converts the rate and writes the device's
// output ring.
#pragma once

#include <ntddk.h>

#include "FxAlgorithms.h"
#include "FxInterfaces.h"
#include "FxMix.h"
#include "FxParams.h"
#include "FxStageDsp.h"
#include "FxUnknown.h"

// A forward declaration is enough here because this header only takes and stores pointers to the
// engine; a member call or a by-value use would need the full type.
class CFxEngine;

#define FX_STAGE_CLIENT_BIT 8

// Works in both directions at once: the host pulls audio through the IFxAudioElement methods,
// while the primary node sees the same object as its IFxAudioSink.
class CFxOutputStage : public IFxAudioElement, public IFxAudioSink, public CFxUnknown {
public:
    CFxOutputStage();
    // The override compiles only because a base destructor is virtual, so deleting through that
    // base also runs this one.
    ~CFxOutputStage() override;
    DECLARE_FX_UNKNOWN()
    HRESULT NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) override;

    // The constructor takes no arguments and cannot return a status, so the engine, node, rates
    // and channel count arrive here, where failure can be reported as an HRESULT.
    HRESULT Init(CFxEngine* Engine, PUNKNOWN PrimaryNode, ULONG Code, ULONG ProcessingRate, ULONG DeviceRate,
                 ULONG OutputChannels);

    // IFxAudioElement, towards the host.
    STDMETHODIMP_(NTSTATUS) SetSink(IFxAudioSink* Sink) override;
    STDMETHODIMP_(NTSTATUS) FillBlock(PUCHAR Ring, ULONG RingSize, PULONG Position) override;
    // All three fill entry points end in FillBlock, so which one the host calls has no effect on
    // the output, and a change there reaches every one of them.
    STDMETHODIMP_(NTSTATUS) FillQuad(PUCHAR Ring, ULONG RingSize, PULONG Position) override {
        return FillBlock(Ring, RingSize, Position);
    }
    STDMETHODIMP_(NTSTATUS) FillSixChannel(PUCHAR Ring, ULONG RingSize, PULONG Position) override {
        return FillBlock(Ring, RingSize, Position);
    }

    // IFxAudioSink, towards the primary node: forwarded to the host's sink.
    STDMETHODIMP_(NTSTATUS) Start() override;
    STDMETHODIMP_(NTSTATUS) Stop(ULONG Flags) override;
    STDMETHODIMP_(NTSTATUS) Write() override;
    STDMETHODIMP_(NTSTATUS) GetQueued(PULONG Frames) override;
    STDMETHODIMP_(NTSTATUS) SetWritePosition(ULONG Frames) override;
    STDMETHODIMP_(BOOL) HasRoom(ULONG Frames) override;

    // One block into the ring; returns the number of ring wraps.
    ULONG Process(PUCHAR Ring, ULONG RingSize, PULONG Position);

    // No length is passed, so the caller and the stage must agree on the entry count; the stored
    // map has room for FX_CHANNELS.
    VOID SetChannelMap(const ULONG* Map);
    HRESULT GetPeakLevels(PUSHORT Levels, ULONG Count);
    VOID SetSpeakerAngle(ULONG Index, FLOAT Azimuth, FLOAT Elevation, FLOAT Gain);
    HRESULT SetKeyShift(ULONG On);
    VOID SetKeyShiftLevel(ULONG Level);
    ULONG EnableVirtualizer(ULONG On);
    VOID SetVirtualizerMode(ULONG Mode);
    VOID SetSmartVolume(ULONG Level);
    // Only stores the value: nothing is recomputed and no lock is taken here.
    VOID SetStageValue(ULONG Value) { m_ulStageValue = Value; }
    NTSTATUS AttachMixTap(PUNKNOWN Tap);
    NTSTATUS AttachDirectOutput(PUNKNOWN Tap);
    VOID DetachMixTap();
    VOID DetachDirectOutput();
    // Creates the high-rate node's sink and makes it the node's sink; the
    // stage mixes what the node renders into its first two outputs.
    HRESULT AttachHighRateNode(PFXMIXERNODE Node);

    ULONG MixChannels() const { return m_ulMixChannels; }
    ULONG BlockFrames() const { return m_ulBlockFrames; }
    ULONG BytesPerFrame() const;
    const ULONG* OutputOrder() const { return m_OutputOrder; }
    // The const covers the pointer table, not the samples: a caller cannot redirect a channel but
    // can write into its buffer. No copy is made, so the result must not outlive the stage.
    FLOAT* const* ProcessingBuffers() const { return m_Buffers; }
    const FLOAT* ChannelGains() const { return m_ChannelGains; }
    BOOL KeyShiftRunning() const { return m_bKeyShiftRunning; }
    ULONG Mode() const { return m_ulMode; }

private:
    VOID PollParameters();
    VOID HandMixToTap();
    VOID Downmix();
    ULONG ConvertRate();
    // The count is an argument because rate conversion can change a block's length; going from
    // 48000 to 96000, for example, doubles the frames.
    VOID WriteFrames(PUCHAR Destination, ULONG Frames);
    // Taking the slot's address lets one routine fill either m_pMixTap or m_pDirectOutput.
    NTSTATUS AttachTap(PUNKNOWN Tap, IFxAudioElement** Slot);
    VOID FreeObjects();

    CFxEngine* m_pEngine;
    CFxParams* m_pParams;
    // These are raw interface pointers, so assigning one changes no reference count; any reference
    // held has to be released explicitly.
    IFxAudioElement* m_pPrimary;
    IFxAudioSink* m_pHostSink;
    IFxAudioElement* m_pMixTap;
    IFxAudioElement* m_pDirectOutput;
    IFxHighRateSink* m_pHighRateSink;

    CSpeakerShifter* m_pSpeakerShifter;
    CFxEqualizer* m_pEqualizer;
    CPitchShifter* m_pPitchShifter;
    CBassManager* m_pBassManager;
    CFftVirtualizer* m_pVirtualizer;
    CSmartVolume* m_pSmartVolume;
    CFxUpsampler4x* m_pUpsamplers[FX_CHANNELS];
    CFxDecimator6* m_pDecimator;
    const FX_STAGE_KERNELS* m_pKernels;
    CFxDither* m_pDithers[FX_CHANNELS];
    // Held by value, unlike the per-channel dithers, so it needs no separate allocation and there
    // is one for the whole stage.
    CFxDitherRandom m_Random;

    ULONG m_ulClientBit;
    ULONG m_ulMode;
    ULONG m_ulMixChannels;
    ULONG m_ulOutputChannels;
    ULONG m_ulBassLayout;
    ULONG m_ulBassFlag;
    ULONG m_ulBlockFrames;
    ULONG m_ulProcessingRate;
    ULONG m_ulDeviceRate;
    ULONG m_ulBitDepthMode;
    ULONG m_ulRendererValue;

    PUCHAR m_pBlock;
    // The channel arrays have a fixed size, so an index must stay below FX_CHANNELS whatever the
    // current channel counts are.
    FLOAT* m_Buffers[FX_CHANNELS];
    FLOAT* m_OutBuffers[FX_CHANNELS];
    PUCHAR m_pScratch;
    // These point to 32-bit integers, unlike the FLOAT channel buffers, so samples need a numeric
    // conversion between the two and not a raw memory copy.
    PLONG m_pDirectLeft;
    PLONG m_pDirectRight;

    ULONG m_ChannelMap[FX_CHANNELS];
    ULONG m_OutputOrder[FX_CHANNELS];
    FLOAT m_ChannelGains[FX_CHANNELS];
    FLOAT m_Factors[FX_CHANNELS];
    ULONG m_ulSpeakerSetupWord;
    BOOL m_bVocalCancel;
    ULONG m_ulVocalCancelLevel;
    BOOL m_bKeyShiftRunning;
    ULONG m_ulKeyShiftLevel;
    ULONG m_ulStageValue;
    ULONG m_ulBassEnable;
    BOOL m_bNotified;
};
