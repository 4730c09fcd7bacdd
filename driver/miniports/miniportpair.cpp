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

NTSTATUS CMiniportPair::ExtensibleAnswerSize(PKSDATARANGE ClientDataRange, ULONG OutputBufferLength,
                                             PVOID ResultantFormat, PULONG ResultantFormatLength, PULONG Size,
                                             PBOOLEAN DirectSound) {
    if (IsEqualGUIDAligned(ClientDataRange->Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX) ||
        IsEqualGUIDAligned(ClientDataRange->Specifier, KSDATAFORMAT_SPECIFIER_WILDCARD)) {
        *DirectSound = FALSE;
    } else if (IsEqualGUIDAligned(ClientDataRange->Specifier, KSDATAFORMAT_SPECIFIER_DSOUND)) {
        *DirectSound = TRUE;
    } else {
        return STATUS_NO_MATCH;
    }
    *Size = *DirectSound ? sizeof(KSDATAFORMAT) + 8 + sizeof(WAVEFORMATEXTENSIBLE)
                         : sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEXTENSIBLE);
    if (OutputBufferLength == 0) {
        *ResultantFormatLength = *Size;
        return STATUS_BUFFER_OVERFLOW;
    }
    if (OutputBufferLength < *Size || ResultantFormat == NULL) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    return STATUS_SUCCESS;
}

VOID CMiniportPair::WriteExtensibleAnswer(PKSDATARANGE ClientDataRange, BOOLEAN DirectSound, ULONG Size, ULONG Rate,
                                          ULONG Channels, ULONG Bits, ULONG ChannelMask, const GUID& SubFormat,
                                          PVOID ResultantFormat) {
    auto header = static_cast<PKSDATAFORMAT>(ResultantFormat);
    PWAVEFORMATEXTENSIBLE wave;
    if (DirectSound) {
        RtlZeroMemory(header, Size);
        header->Specifier = KSDATAFORMAT_SPECIFIER_DSOUND;
        wave = reinterpret_cast<PWAVEFORMATEXTENSIBLE>(reinterpret_cast<PUCHAR>(header + 1) + 8);
    } else {
        RtlCopyMemory(header, ClientDataRange, sizeof(KSDATAFORMAT));
        header->Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
        wave = reinterpret_cast<PWAVEFORMATEXTENSIBLE>(header + 1);
        RtlZeroMemory(wave, sizeof(*wave));
    }
    header->FormatSize = Size;
    header->Flags = 0;
    header->Reserved = 0;
    header->MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    header->SubFormat = SubFormat;

    wave->Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    wave->Format.nSamplesPerSec = Rate;
    wave->Format.nChannels = static_cast<USHORT>(Channels);
    wave->Format.wBitsPerSample = static_cast<USHORT>(Bits);
    wave->Format.nBlockAlign = static_cast<USHORT>(Channels * Bits / 8);
    wave->Format.nAvgBytesPerSec = wave->Format.nBlockAlign * Rate;
    wave->Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
    wave->Samples.wValidBitsPerSample = static_cast<USHORT>(Bits < 24 ? Bits : 24);
    wave->dwChannelMask = ChannelMask;
    wave->SubFormat = SubFormat;
    header->SampleSize = wave->Format.nBlockAlign;
}
