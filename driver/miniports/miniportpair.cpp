// CMiniportPair: descriptors, bridge pins, service-group notification,
// subdevice names and power state of a wave/topology pair.
#include "miniportpair.h"

#include <ksmedia.h>

STDMETHODIMP_(NTSTATUS) CMiniportPair::GetDescription(PPCFILTER_DESCRIPTOR* Description) {
    PAGED_CODE();
    // Port class asks once per filter: the wave filter registers first.
    if (m_bWaveReady && !m_bWaveHandedOut) {
        m_bWaveHandedOut = TRUE;
        *Description = m_pWaveDescriptor;
        return STATUS_SUCCESS;
    }
    if (m_bTopoReady && !m_bTopoHandedOut) {
        m_bTopoHandedOut = TRUE;
        *Description = m_pTopoDescriptor;
        return STATUS_SUCCESS;
    }
    return STATUS_DEVICE_CONFIGURATION_ERROR;
}

STDMETHODIMP_(NTSTATUS)
CMiniportPair::GetBridgePins(PULONG P1, PULONG P2, PULONG P3, PULONG P4, PULONG P5, PULONG P6) {
    if (m_pWavePinMap == NULL || m_pTopoPinMap == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    // The logical ids of the bridge pins are the same in every pair.
    PULONG outputs[] = {P1, P2, P3, P4, P5, P6};
    const ULONG logical[] = {3, 1, 5, 0, 14, 12};
    for (ULONG i = 0; i < RTL_NUMBER_OF(outputs); ++i) {
        if (outputs[i] != NULL) {
            *outputs[i] = LookupIdPair(i < 3 ? m_pWavePinMap : m_pTopoPinMap, logical[i]);
        }
    }
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CMiniportPair::NotifyServiceGroup(PSERVICEGROUP ServiceGroup) {
    if (ServiceGroup == NULL || m_pWavePort == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    m_pWavePort->Notify(ServiceGroup);
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CMiniportPair::GetSubdeviceNames(PWSTR WaveName, PWSTR TopologyName) {
    if (WaveName != NULL) {
        RtlCopyMemory(WaveName, m_WaveName, (RtlWcslen(m_WaveName) + 1) * sizeof(WCHAR));
    }
    if (TopologyName != NULL) {
        RtlCopyMemory(TopologyName, m_TopologyName, (RtlWcslen(m_TopologyName) + 1) * sizeof(WCHAR));
    }
    return STATUS_SUCCESS;
}

STDMETHODIMP_(void) CMiniportPair::PowerChangeNotify(POWER_STATE PowerState) {
    const ULONG state = static_cast<ULONG>(PowerState.DeviceState);
    if (state < 1 || state > 4 || state == m_ulPowerState) {
        return;
    }
    OnPowerStateChange(state);
    m_ulPowerState = state;
}

PWAVEFORMATEX CMiniportPair::FindWaveFormat(PKSDATAFORMAT DataFormat, PULONG Offset) {
    ULONG offset;
    switch (DataFormat->FormatSize) {
    case 82:
    case 104:
        offset = sizeof(KSDATAFORMAT);
        break;
    case 90:
        offset = sizeof(KSDATAFORMAT) + 8;
        break;
    default:
        return NULL;
    }
    if (Offset != NULL) {
        *Offset = offset;
    }
    return reinterpret_cast<PWAVEFORMATEX>(reinterpret_cast<PUCHAR>(DataFormat) + offset);
}

BOOLEAN CMiniportPair::IsStereoCardFormat(const WAVEFORMATEX* Wave) {
    const ULONG rate = Wave->nSamplesPerSec;
    const ULONG bits = Wave->wBitsPerSample;
    return (rate == 44100 || rate == 48000 || rate == 96000 || rate == 192000) &&
           (bits == 16 || bits == 24 || bits == 32) && Wave->nChannels == 2;
}
