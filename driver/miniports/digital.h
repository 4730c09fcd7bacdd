// CDigitalMiniport: the card's S/PDIF output, one object behind the "AB_Wave"
// and "AB_Topology" filters, with its render streams on the digital engine,
// its mute node, its optical jack and the naming of its endpoint.
#pragma once

#include <ntddk.h>
#include <portcls.h>
#include <stdunk.h>

#include "endpointnaming.h"
#include "interfaces.h"
#include "miniportpair.h"
#include "nodelist.h"

#define DIGITAL_WAVE_NAME     "AB_Wave"
#define DIGITAL_TOPOLOGY_NAME "AB_Topology"

// Creator registered by device start under "AB_Topology" and "AB_Wave".
NTSTATUS CreateDigitalMiniport(PUNKNOWN* Unknown, REFCLSID ClassId, PUNKNOWN OuterUnknown, POOL_TYPE PoolType);

// One object serves two port drivers, and the two Init overloads are told apart by the port's
// type. The topology one must succeed first, since it obtains the interfaces that the wave one and
// the streams use.
class CDigitalMiniport : public CMiniportPair, public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    explicit CDigitalMiniport(PUNKNOWN UnknownOuter);
    ~CDigitalMiniport() override;

    // Gives NULL for a NULL target, which the property handlers must test for.
    static CDigitalMiniport* FromTarget(PUNKNOWN MajorTarget);

    // ---- IMiniport, IMiniportWaveCyclic, IMiniportTopology
    STDMETHODIMP_(NTSTATUS)
    DataRangeIntersection(ULONG PinId, PKSDATARANGE ClientDataRange, PKSDATARANGE MyDataRange, ULONG OutputBufferLength,
                          PVOID ResultantFormat, PULONG ResultantFormatLength) override;
    STDMETHODIMP_(NTSTATUS) Init(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTWAVECYCLIC Port) override;
    STDMETHODIMP_(NTSTATUS)
    NewStream(PMINIPORTWAVECYCLICSTREAM* Stream, PUNKNOWN OuterUnknown, POOL_TYPE PoolType, ULONG Pin, BOOLEAN Capture,
              PKSDATAFORMAT DataFormat, PDMACHANNEL* DmaChannel, PSERVICEGROUP* ServiceGroup) override;
    STDMETHODIMP_(NTSTATUS) Init(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTTOPOLOGY Port) override;

    // ---- IMiniportExt
    STDMETHODIMP_(NTSTATUS) AttachNodeObject(ULONG Id, PUNKNOWN Object, ULONG Register) override;
    STDMETHODIMP_(NTSTATUS) GetEffectEngine(PVOID* Engine) override;
    STDMETHODIMP_(NTSTATUS)
    ValidateFormat(BOOLEAN Capture, PKSDATAFORMAT DataFormat, PWAVEFORMATEX* WaveFormat) override;
    STDMETHODIMP_(NTSTATUS) OnStartComplete() override;
    STDMETHODIMP_(NTSTATUS)
    NewInternalStream(PUNKNOWN* Stream, PDMACHANNEL* DmaChannel, PSERVICEGROUP* ServiceGroup, PWAVEFORMATEX Format,
                      BOOLEAN Capture, ULONG StreamKind, ULONG_PTR Extra) override;
    STDMETHODIMP_(NTSTATUS) GetStreamState(PULONG RenderStreams, PULONG CaptureOpen, PULONG InternalStreams) override;

    // The digital output mode's mute; the streams play silence while it or
    // the node mute is set.
    VOID SetPropertyMute(ULONG Mute);
    // A snapshot for other code; the streams hold the address of the word itself.
    ULONG CombinedMute() const { return m_ulCombinedMute; }

    // Static because the automation tables need plain function pointers; the object is recovered
    // from the request's MajorTarget.
    static NTSTATUS PropertyMute(PPCPROPERTY_REQUEST Request);
    static NTSTATUS PropertyJack(PPCPROPERTY_REQUEST Request);

private:
    NTSTATUS BuildTopologyDescriptor();
    NTSTATUS BuildWaveDescriptor();
    // Both free functions may be called on a half that was never built.
    VOID FreeTopology();
    VOID FreeWave();
    // Shared end of NewStream and NewInternalStream, which check direction and the stream count
    // before calling it. On success the caller owns a reference to each of the three results.
    NTSTATUS CreateStream(const WAVEFORMATEX* Format, BOOLEAN Capture, ULONG Kind, PUNKNOWN* Stream,
                          PDMACHANNEL* DmaChannel, PSERVICEGROUP* ServiceGroup);

    PPORTTOPOLOGY m_pTopologyPort;
    // Obtained by the topology Init; NULL afterwards means that a setup failed, and streams are
    // refused.
    PADAPTERCOMMON m_pAdapterCommon;
    PHALCONTROL m_pHalControl;
    PDEVICE_OBJECT m_pDeviceObject;
    // Passed to the HAL in the topology Init; word 4 selects the wave filter.
    ULONG m_CapabilityBlock[13];
    PSERVICEGROUP m_pRenderGroup;
    PSERVICEGROUP m_pCaptureGroup;
    KMUTEX m_Mutex;
    ULONG m_ulOsLevel;

    PID_PAIR m_pWaveNodeMap;
    CNodeValueStore* m_pNodeStore;

    // This class only reads the count, through interlocked operations; its address goes to each
    // render stream.
    volatile LONG m_lRenderStreams;
    UCHAR m_bCaptureOpen;
    // The combined word is the bitwise or of the other two and must be recomputed whenever either
    // changes.
    volatile ULONG m_ulNodeMute;
    volatile ULONG m_ulPropertyMute;
    volatile ULONG m_ulCombinedMute;

    ENDPOINT_NAMING m_Naming;
};
