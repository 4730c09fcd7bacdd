// CMiniportPair: what every wave/topology pair of the card shares. One object
// serves both filters of a pair: it hands port class the wave filter's
// descriptor first and the topology filter's after it, maps the bridge pins
// through its pin maps, notifies the wave port for its streams, names its two
// subdevices and keeps the device power state.
#pragma once

#include <ntddk.h>
#include <portcls.h>

#include "interfaces.h"
#include "nodelist.h"

class CMiniportPair : public IMiniportWaveCyclic, public IMiniportTopology, public IMiniportExt, public IPowerNotify {
public:
    // ---- IMiniport
    STDMETHODIMP_(NTSTATUS) GetDescription(PPCFILTER_DESCRIPTOR* Description) override;

    // ---- IMiniportExt
    STDMETHODIMP_(NTSTATUS) GetBridgePins(PULONG P1, PULONG P2, PULONG P3, PULONG P4, PULONG P5, PULONG P6) override;
    STDMETHODIMP_(NTSTATUS) NotifyServiceGroup(PSERVICEGROUP ServiceGroup) override;
    STDMETHODIMP_(NTSTATUS) GetSubdeviceNames(PWSTR WaveName, PWSTR TopologyName) override;

    // ---- IPowerNotify
    STDMETHODIMP_(void) PowerChangeNotify(POWER_STATE PowerState) override;

protected:
    // The names GetSubdeviceNames copies out, with their terminators.
    CMiniportPair(PCWSTR WaveName, PCWSTR TopologyName) : m_WaveName(WaveName), m_TopologyName(TopologyName) {}
    virtual ~CMiniportPair() = default;

    // A new device state (1..4, not the current one) before it is kept.
    virtual VOID OnPowerStateChange(ULONG State) { UNREFERENCED_PARAMETER(State); }

    // The WAVEFORMATEX inside a data format of one of the sizes the pairs'
    // ranges produce (82 and 104 bytes: right after the header; 90 bytes:
    // 8 bytes later); NULL for any other size. Offset gets where it starts.
    static PWAVEFORMATEX FindWaveFormat(PKSDATAFORMAT DataFormat, PULONG Offset);
    // Two channels at 44.1, 48, 96 or 192 kHz with 16, 24 or 32 bits.
    static BOOLEAN IsStereoCardFormat(const WAVEFORMATEX* Wave);

    // How long the extensible format an intersection answers is for the
    // client's specifier (a DirectSound answer carries 8 more bytes) and
    // whether the caller's buffer takes it: STATUS_SUCCESS, STATUS_NO_MATCH
    // for another specifier, STATUS_BUFFER_OVERFLOW with the length when the
    // caller asks for it (length 0), or STATUS_BUFFER_TOO_SMALL.
    static NTSTATUS ExtensibleAnswerSize(PKSDATARANGE ClientDataRange, ULONG OutputBufferLength, PVOID ResultantFormat,
                                         PULONG ResultantFormatLength, PULONG Size, PBOOLEAN DirectSound);
    // Writes that answer: the header (the client's own for a WAVEFORMATEX
    // answer) and the extensible format of the given values behind it.
    static VOID WriteExtensibleAnswer(PKSDATARANGE ClientDataRange, BOOLEAN DirectSound, ULONG Size, ULONG Rate,
                                      ULONG Channels, ULONG Bits, ULONG ChannelMask, const GUID& SubFormat,
                                      PVOID ResultantFormat);

    PPORTWAVECYCLIC m_pWavePort;
    PPCFILTER_DESCRIPTOR m_pWaveDescriptor;
    PPCFILTER_DESCRIPTOR m_pTopoDescriptor;
    BOOLEAN m_bWaveReady;
    BOOLEAN m_bWaveHandedOut;
    BOOLEAN m_bTopoReady;
    BOOLEAN m_bTopoHandedOut;
    PID_PAIR m_pWavePinMap;
    PID_PAIR m_pTopoPinMap;
    ULONG m_ulPowerState;

private:
    PCWSTR m_WaveName;
    PCWSTR m_TopologyName;
};
