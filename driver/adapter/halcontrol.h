// The adapter's node-control objects: listeners of the analog topology's
// node values that turn them into codec, DSP, AC'97 and GPIO writes, with the
// node tables they keep per adapter.
#pragma once

#include <ntddk.h>
#include <portcls.h>
#include <stdunk.h>

#include "FxParamNode.h"
#include "interfaces.h"

class CHAL7319;

// One stored node value per setting index, and the codec that carries it.
struct HalNodeRecord {
    volatile LONG Left;
    LONG Right;
    ULONG Index;
    PCODEC Target;  // no reference; NULL = no hardware
};

// The 32-byte record of a node query.
#pragma pack(push, 1)
typedef struct _NODE_QUERY_RECORD {
    ULONG SettingIndex;
    ULONG Reserved1;
    ULONG TwoChannels;
    ULONG Reserved2;
    LONG FirstLevel;  // 16.16 dB
    LONG SecondLevel;
    UCHAR Zero[8];
} NODE_QUERY_RECORD, *PNODE_QUERY_RECORD;
#pragma pack(pop)
static_assert(sizeof(NODE_QUERY_RECORD) == 32, "the node query record is 32 bytes");

#define HAL_CODEC_NODES 38
#define HAL_AC97_NODES  19
// LastRecordSource before any routing was applied.
#define RECORD_SOURCE_NONE 15

// Base of both objects: the IFxParamNode slots they leave alone and the
// node table lookup.
class CHalNodeControl : public IFxParamNode, public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    CHalNodeControl(CHAL7319* Adapter, HalNodeRecord* Nodes, ULONG Count);

    STDMETHODIMP_(NTSTATUS) SetProperty(PVOID Value, ULONG ValueSize, PPCPROPERTY_REQUEST Request) override;
    STDMETHODIMP_(NTSTATUS) ProcessCapture(PVOID Buffer, ULONG Frames) override;
    STDMETHODIMP_(NTSTATUS) Reset() override;

    HalNodeRecord* Find(ULONG Index);
    VOID SetTarget(ULONG Index, PCODEC Target);
    LONG Left(ULONG Index);

protected:
    // Stores the given values; TRUE when at least one was given.
    static BOOLEAN Store(HalNodeRecord* Node, const ULONG* Left, const ULONG* Right);
    // The non-DSP master mute: index 0 when muted, else node 20's level.
    VOID WriteMuteGain(HalNodeRecord* Node, ULONG Channel, ULONG Value, ULONG* MasterMuted);

    CHAL7319* m_pAdapter;  // no reference
    HalNodeRecord* m_pNodes;
    ULONG m_ulCount;
};

// The codec node table's listener.
class CHalControlObject : public CHalNodeControl {
public:
    explicit CHalControlObject(CHAL7319* Adapter);
    static CHalControlObject* Create(CHAL7319* Adapter);

    STDMETHODIMP_(NTSTATUS) NotifyNodeValue(const ULONG* Left, const ULONG* Right, ULONG Index) override;
    STDMETHODIMP_(NTSTATUS) GetProperty(PVOID Value, ULONG ValueSize, PPCPROPERTY_REQUEST Request) override;

    ULONG RecordSource() { return static_cast<ULONG>(InterlockedOr(&Find(23)->Left, 0)); }

private:
    VOID WriteVolume(HalNodeRecord* Node, ULONG Channel, ULONG Value);
    VOID WriteMasterMute(HalNodeRecord* Node, ULONG Channel, ULONG Value);
    NTSTATUS WriteMicBoost(HalNodeRecord* Node, ULONG Value);
    // What one record source sets on the board, planned before any write.
    struct RECORD_ROUTE {
        ULONG Mode = 0;  // the capture DMA mode
        ULONG Selector = 16;
        UCHAR Boost = 0xCF;
        USHORT Mixer = 0;
        BOOLEAN RecordSelectSet = FALSE;
        USHORT RecordSelect = 0;
        USHORT SpdifPath = 0;
        USHORT SpdifMonitorPath = 0;
        USHORT GpioSpdif = 0;
        USHORT GpioHdmi = 0;
        UCHAR Monitor = 0;
        LONG Offset = 0;
        BOOLEAN Notify = TRUE;  // report the new source on node 23
    };

    NTSTATUS ApplyRecordRouting();
    VOID PlanRecordRoute(ULONG Source, RECORD_ROUTE* Route);
    VOID PlanMicrophoneRoute(RECORD_ROUTE* Route);
    VOID PlanSpdifInRoute(RECORD_ROUTE* Route);
    VOID SwitchInputMultiplexer(ULONG Source);
    VOID ProgramInputCodec(const RECORD_ROUTE& Route);
    VOID SelectDspInput(ULONG Selector);

    ULONG m_ulMasterMuted;
    ULONG m_ulLastRecordSource;
    LONG m_DspMaster[2];
    HalNodeRecord m_Table[HAL_CODEC_NODES];
};

// The AC'97 node table's listener, for the boards that carry both AC'97 codecs.
class CHalControlObject2 : public CHalNodeControl {
public:
    explicit CHalControlObject2(CHAL7319* Adapter);
    static CHalControlObject2* Create(CHAL7319* Adapter);

    STDMETHODIMP_(NTSTATUS) NotifyNodeValue(const ULONG* Left, const ULONG* Right, ULONG Index) override;
    STDMETHODIMP_(NTSTATUS) GetProperty(PVOID Value, ULONG ValueSize, PPCPROPERTY_REQUEST Request) override;

private:
    ULONG m_ulMasterMuted;
    HalNodeRecord m_Table[HAL_AC97_NODES];
};
