// The 3D renderer's mixing buses: one stereo bus per sample rate and channel
// pair (CFxRateBus), and the links (CFxBusLink) through which voices attach
// to a bus and are rendered into it once per block.
#pragma once

#include <ntddk.h>

#include "FxInterfaces.h"
#include "FxParams.h"
#include "FxUnknown.h"

#define FX_BUS_HISTORY     72   // samples kept in front of each channel buffer
#define FX_BUS_FIFO_FRAMES 256  // 44.1/48 kHz converter output queue, per channel
#define FX_BUS_RAMP        128  // steps of the gain crossfade ramps
#define FX_BUS_XFEED_LINE  20   // crossfeed delay-line length

// Process flags.
#define FX_BUS_BEGIN      1  // new block: clear the active flags
#define FX_BUS_MIX        2  // render every link (pass 1) and run the crossfeed
#define FX_BUS_MIX_DIRECT 4  // links without paramA (pass 0)
#define FX_BUS_MIX_PASS   8  // by the mixer's pass mode (pass 0)

class CFxRateBus;

class CFxBusLink;

// A link's place in its bus's list.
typedef struct _FX_BUS_NODE {
    struct _FX_BUS_NODE* Previous;
    struct _FX_BUS_NODE* Next;
    CFxBusLink* Link;
} FX_BUS_NODE;

// Links attached to a bus, newest first.
class CFxBusList {
public:
    CFxBusList() : Head(NULL), Cursor(NULL), Count(0) {}
    virtual ~CFxBusList() { Head = Cursor = NULL, Count = 0; }
    FX_BUS_NODE* Head;
    FX_BUS_NODE* Cursor;
    ULONG Count;
};

// What every bus-like object answers; the renderer's other sinks derive from
// it and keep these defaults.
class CFxRateBusBase {
public:
    CFxRateBusBase() : m_FifoLevel(0) {}
    virtual VOID SetCrossfeedTarget() {}
    virtual VOID Reset() {}
    virtual VOID ProcessCrossfeed() {}
    virtual ~CFxRateBusBase() {}
    virtual const FLOAT* GetFadeInRamp() const { return NULL; }
    virtual const FLOAT* GetFadeOutRamp() const { return NULL; }
    virtual ULONG GetFifoLevel() const { return m_FifoLevel; }

    static PVOID operator new(size_t Size) noexcept { return FxAlloc(Size); }
    static VOID operator delete(PVOID Block) {
        if (Block != NULL) {
            FxFree(Block);
        }
    }

protected:
    ULONG m_FifoLevel;  // frames waiting in the 44.1/48 kHz converter queue
};

// The voice interface a bus drives.
typedef IFxAudioElement IFxBusVoice;

class CFxBusLink : public IFxAudioSink, public CFxUnknown {
public:
    CFxBusLink();
    ~CFxBusLink() override;
    DECLARE_FX_UNKNOWN()
    HRESULT NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) override;

    // Links a voice into Bus's list and hands the link to the voice, which
    // keeps the only reference. Answers the voice's AttachLink result.
    static HRESULT AttachVoice(CFxRateBus* Bus, IFxBusVoice* Voice, ULONG ParamA, ULONG ParamB);
    // Set-up of a link the engine owns itself (Bus may be NULL).
    VOID InitLink(CFxRateBus* Bus, IFxBusVoice* Voice, ULONG ParamA, ULONG ParamB);
    NTSTATUS Render(FLOAT* Left, FLOAT* Right, PULONG ActiveFlag, ULONG Frames, ULONG Pass);

    static CFxBusLink* FromNode(FX_BUS_NODE* Node);

    // The link's primary interface: Enable, Disable and fixed answers.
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

    FX_BUS_NODE m_Node;
    CFxRateBus* m_Bus;
    IFxBusVoice* m_Voice;
    ULONG m_Enabled;
    ULONG m_ParamA;
    ULONG m_ParamB;  // 1: the voice writes float samples
};

class CFxRateBus : public CFxRateBusBase {
public:
    CFxRateBus();
    ~CFxRateBus() override;

    HRESULT Init(ULONG Rate, CFxRateBus* FirstChild, CFxRateBus* SecondChild, CFxRateBus* ThirdChild, CFxParams* Params,
                 ULONG PassMode);
    VOID Process(ULONG Flags, ULONG Frames);
    VOID MixLink(CFxBusLink* Link, ULONG Pass);
    VOID ConvertToFloat();
    VOID SetCrossfeedMode(UCHAR OutputMode);
    VOID ReadOut(FLOAT* OutLeft, FLOAT* OutRight);
    ULONG MixOut(FLOAT* OutLeft, FLOAT* OutRight, PULONG Flag);
    VOID ReadOutGroup(BOOL ApplyTransitions, FLOAT* OutLeft, FLOAT* OutRight, ULONG Count);
    // Set from the engine's float-mixing flag: voices write floats and the
    // integer-to-float conversion never runs.
    VOID SetFloatMixing(ULONG FloatMixing) { m_FloatMixing = FloatMixing; }

    VOID SetCrossfeedTarget() override;
    VOID Reset() override;
    VOID ProcessCrossfeed() override;
    const FLOAT* GetFadeInRamp() const override { return m_FadeIn; }
    const FLOAT* GetFadeOutRamp() const override { return m_FadeOut; }

    ULONG Rate() const { return m_Rate; }
    ULONG MaxFrames() const { return m_MaxFrames; }
    ULONG Frames() const { return m_Frames; }
    ULONG IsActive() const { return m_Active; }
    VOID SetActive(ULONG Active) { m_Active = Active; }
    FLOAT* Left() const { return m_Left; }
    FLOAT* Right() const { return m_Right; }
    FLOAT* FifoLeft() const { return m_FifoLeft; }
    FLOAT* FifoRight() const { return m_FifoRight; }
    ULONG LinkCount() const { return m_VoiceList.Count; }
    ULONG InputPos() const { return m_InputPos; }
    ULONG Phase() const { return m_Phase; }
    ULONG CrossfeedOn() const { return m_CrossfeedOn; }
    VOID SetChildCrossfeedOff(ULONG Off) { m_ChildCrossfeedOff = Off; }

    // Rate conversion between buses works on the buffers, the queue and
    // the converter state directly.
    friend ULONG ConvertByTwo(CFxRateBus* Destination, CFxRateBus* Source, ULONG Direction);
    friend ULONG ConvertUp147(CFxRateBus* Source, CFxRateBus* Destination, ULONG Frames);
    friend ULONG ConvertDown147(CFxRateBus* Source, CFxRateBus* Destination, ULONG Frames);
    friend VOID MixFifo(CFxRateBus* Source, CFxRateBus* Destination, ULONG Frames);
    friend class CFxBusLink;

private:
    VOID ApplyTransition();
    template <typename Filter>
    VOID RenderLinks(Filter Wanted, ULONG Pass);
    VOID ClearFrames(FLOAT* Left, FLOAT* Right);

    ULONG m_WasActive;
    ULONG m_VoicesWereActive;
    ULONG m_ChildActive[3];
    ULONG m_ResetDone;
    ULONG m_ChildCrossfeedOff;
    ULONG m_PassMode;
    CFxRateBus* m_Child[3];
    FLOAT* m_ChildBuf[3][2];
    CFxParams* m_Params;
    ULONG m_FloatMixing;
    ULONG m_Active;
    ULONG m_Rate;
    ULONG m_MaxFrames;
    ULONG m_Frames;
    ULONG m_HistoryLen;
    ULONG m_CrossfeedDelay;
    ULONG m_CrossfeedOn;
    PUCHAR m_Block;
    FLOAT* m_Left;
    FLOAT* m_Right;
    FLOAT* m_FifoLeft;
    FLOAT* m_FifoRight;
    CFxBusList m_VoiceList;
    ULONG m_InputPos;
    ULONG m_BlockLen;
    ULONG m_Phase;
    FLOAT m_LowPassLeft;
    FLOAT m_LowPassRight;
    FLOAT m_DelayLeft[FX_BUS_XFEED_LINE];
    FLOAT m_DelayRight[FX_BUS_XFEED_LINE];
    ULONG m_DelayIndex;
    FLOAT m_CrossfeedGain;
    FLOAT m_CrossfeedCoef;
    FLOAT m_FadeIn[FX_BUS_RAMP];
    FLOAT m_FadeOut[FX_BUS_RAMP];
    FLOAT* m_CrossfeedOutLeft;
    FLOAT* m_CrossfeedOutRight;
};
