// CWaveInMiniport's wave filter "WI_Wave": its descriptor and formats, the
// connection to the analog pair's capture source, the node parameters, and
// the capture stream's creation.
#include "waveinprivate.h"

#include "analog.h"
#include "boardrates.h"
#include "devicecontext.h"
#include "nodehelpers.h"
#include "regaccess.h"

// One PCM range: up to 2 channels, 16 to 24 bits, 44100 to 192000 Hz. The two uses below differ
// only in Specifier, so their limits change here together.
#define CAPTURE_RANGE(Specifier)                                                                                       \
    {                                                                                                                  \
        {sizeof(KSDATARANGE_AUDIO), 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_PCM, Specifier}, 2, 16, 24, \
            44100, 192000                                                                                              \
    }

namespace {

// A bare KSDATARANGE, shorter than KSDATARANGE_AUDIO. DataRangeIntersection checks FormatSize
// before it casts, so this range ends there with STATUS_NO_MATCH.
constexpr KSDATARANGE kAnalogRange = {
    {sizeof(KSDATARANGE), 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_ANALOG, KSDATAFORMAT_SPECIFIER_NONE}};

ULONG Smaller(ULONG A, ULONG B) {
    return A < B ? A : B;
}

}  // namespace

// The list type wants non-const pointers, hence the cast; the range itself is constexpr, so
// nothing may write through this list.
const PKSDATARANGE g_WaveInAnalogList[] = {const_cast<PKSDATARANGE>(&kAnalogRange)};

namespace {

// The capture pin's ranges (WAVEFORMATEX and DirectSound specifiers) before
// they are narrowed to the board's rates.
constexpr KSDATARANGE_AUDIO kCaptureRanges[] = {CAPTURE_RANGE(KSDATAFORMAT_SPECIFIER_WAVEFORMATEX),
                                                CAPTURE_RANGE(KSDATAFORMAT_SPECIFIER_DSOUND)};
const PCNODE_DESCRIPTOR kWaveNodes[] = {{0, NULL, &KSNODETYPE_ADC, NULL}};
// Bridge -> ADC -> capture pin.
const PCCONNECTION_DESCRIPTOR kWaveConnections[] = {
    {PCFILTER_NODE, 1, 0, 1},
    {0, 0, PCFILTER_NODE, 0},
};

// The capture pin's ranges are the miniport's, narrowed to the rates the
// board records (the adapter's capability block), so there is a wave filter
// for each set of rates.
struct WaveInWave {
    static constexpr const auto& kRanges = kCaptureRanges;
    // The order is the pin numbering: capture is pin 0, the bridge pin 1. kWaveConnections and the
    // pairs in BuildWaveDescriptor use the same numbers, so the three must change together.
    static constexpr PCPIN_DESCRIPTOR kPins[] = {
        WaveInPin(KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_SINK, &PINNAME_WAVEIN_CAPTURE, &NAME_WAVEIN_CAPTURE, 1),
        WaveInPin(KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_NONE, &KSCATEGORY_AUDIO, NULL, 0),
    };
    static constexpr const auto& kNodes = kWaveNodes;
    static constexpr const auto& kConnections = kWaveConnections;
};

}  // namespace

// Works in two parts. Up to BuildWaveDescriptor a failure undoes what was taken and is returned.
// The analog connection and the node parameters after it report nothing, so the filter comes up
// even without them. m_bWaveReady is set last and makes a second Init fail.
STDMETHODIMP_(NTSTATUS)
CWaveInMiniport::Init(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTWAVECYCLIC Port) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(ResourceList);
    m_ulPowerState = PowerDeviceD0;
    if (m_bWaveReady || Port == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    m_pWavePort = Port;
    m_pWavePort->AddRef();
    NTSTATUS status = PcNewServiceGroup(&m_pRenderGroup, NULL);
    if (NT_SUCCESS(status)) {
        status = PcNewServiceGroup(&m_pCaptureGroup, NULL);
    }
    if (NT_SUCCESS(status)) {
        status = UnknownAdapter->QueryInterface(IID_IAdapterCommon, reinterpret_cast<PVOID*>(&m_pAdapterCommon));
    }
    if (NT_SUCCESS(status)) {
        // The rate mask comes from the adapter's capability block, as on
        // the digital pair; the feature byte stays 0 (this pair has no engine).
        PHALCONTROL hal = NULL;
        // Zeroed so that an adapter without IID_IHalControl yields a rate mask of 0, not stack
        // contents; Init carries on in that case. DisableRecording is called here for the block it
        // is handed, whose element 4 becomes the mask.
        ULONG block[13] = {};
        if (NT_SUCCESS(UnknownAdapter->QueryInterface(IID_IHalControl, reinterpret_cast<PVOID*>(&hal)))) {
            hal->DisableRecording(0, block);
            hal->Release();
        }
        m_ulRateMask = block[4];
        status = BuildWaveDescriptor();
    }
    // Any step above may have failed, so each slot is tested for NULL before its release. Clearing
    // the slots lets a later Init start from nothing.
    if (!NT_SUCCESS(status)) {
        FreeWave();
        PUNKNOWN* held[] = {reinterpret_cast<PUNKNOWN*>(&m_pRenderGroup), reinterpret_cast<PUNKNOWN*>(&m_pCaptureGroup),
                            reinterpret_cast<PUNKNOWN*>(&m_pWavePort), reinterpret_cast<PUNKNOWN*>(&m_pAdapterCommon)};
        for (PUNKNOWN* slot : held) {
            if (*slot != NULL) {
                (*slot)->Release();
                *slot = NULL;
            }
        }
        return status;
    }
    ReadEndpointNameSettings(&m_Naming, m_pDeviceObject);
    ConnectAnalog();
    AttachNodeParams();
    // The filter is picked from a constant table by the board's rate set, so m_ulRateMask must be
    // final by now.
    m_pWaveDescriptor = const_cast<PPCFILTER_DESCRIPTOR>(BoardWaveFilters<WaveInWave>[BoardRateSet(m_ulRateMask)]);
    m_bWaveReady = TRUE;
    return STATUS_SUCCESS;
}

// Maps logical pin and node ids to their places in the descriptor's arrays. A failure part way
// leaves the pairs already appended, which Init frees through FreeWave.
NTSTATUS CWaveInMiniport::BuildWaveDescriptor() {
    NTSTATUS status = AppendIdPair(&m_pWavePinMap, LOGICAL_CAPTURE_PIN, 0);
    if (NT_SUCCESS(status)) {
        status = AppendIdPair(&m_pWavePinMap, LOGICAL_WAVE_BRIDGE, 1);
    }
    if (NT_SUCCESS(status)) {
        status = AppendIdPair(&m_pWaveNodeMap, 0, 0);
    }
    return status;
}

// Covers the id maps and the descriptor only; Init releases the port, groups and adapter itself.
// The descriptor is a constant table, so its pointer is cleared and not freed.
VOID CWaveInMiniport::FreeWave() {
    FreeIdPairs(&m_pWavePinMap);
    FreeIdPairs(&m_pWaveNodeMap);
    m_pWaveDescriptor = NULL;
}

// Each step needs the one before: the analog miniport, then its mutex, then the capture source
// built on that mutex. A step runs only while its own member is still NULL, so a repeated call
// fills in what was missing and takes no second reference.
VOID CWaveInMiniport::ConnectAnalog() {
    PAGED_CODE();
    PDeviceContext context = GetDeviceContext(m_pDeviceObject);
    if (m_pAnalog == NULL && context != NULL && context->MiniportExts[PAIR_SLOT_ANALOG] != NULL) {
        m_pAnalog = context->MiniportExts[PAIR_SLOT_ANALOG];
        m_pAnalog->AddRef();
    }
    if (m_pAnalog != NULL && m_pAnalogMutex == NULL) {
        // The analog miniport's mutex, which its periodic paths share.
        m_pAnalogMutex = static_cast<CAnalogMiniport*>(m_pAnalog)->Mutex();
    }
    if (m_pSource == NULL && m_pAnalogMutex != NULL) {
        CWaveInCaptureSource::Create(&m_pSource, m_pDeviceObject, m_pAnalogMutex);
    }
}

// Creates the volume and mute objects where they are missing, then asks each how it is to be
// attached. The probe goes in with PROBE_MAGIC and comes back with the value for AttachNodeObject
// in element 1 and flags in element 2. An object that could not be allocated or that refuses the
// probe is skipped.
VOID CWaveInMiniport::AttachNodeParams() {
    PAGED_CODE();
    if (m_NodeParams[0] == NULL) {
        // The object gets the address of m_Gain, and NewStream hands the same array to the stream,
        // so both work on one set of values. The mute below is shared in the same way.
        m_NodeParams[0] = new (NonPagedPool, PARAM_TAG) CWaveInNodeParam(NULL, NODE_VOLUME, const_cast<FLOAT*>(m_Gain));
        if (m_NodeParams[0] != NULL) {
            // A CUnknown starts with a count of 0; this is the miniport's own reference.
            m_NodeParams[0]->NonDelegatingAddRef();
        }
    }
    if (m_NodeParams[1] == NULL) {
        m_NodeParams[1] = new (NonPagedPool, PARAM_TAG) CWaveInNodeParam(NULL, NODE_MUTE, const_cast<ULONG*>(m_Mute));
        if (m_NodeParams[1] != NULL) {
            m_NodeParams[1]->NonDelegatingAddRef();
        }
    }
    for (CWaveInNodeParam* param : m_NodeParams) {
        if (param == NULL) {
            continue;
        }
        ULONG probe[3] = {PROBE_MAGIC, 0, 0};
        if (!NT_SUCCESS(param->GetProperty(probe, sizeof(probe), NULL))) {
            continue;
        }
        // FLAG_REGISTER wins when both flags are set; an object with neither stays unattached.
        if (probe[2] & FLAG_REGISTER) {
            AttachNodeObject(probe[1], static_cast<IFxParamNode*>(param), TRUE);
        } else if (probe[2] & FLAG_LISTENER) {
            AttachNodeObject(probe[1], static_cast<IFxParamNode*>(param), FALSE);
        }
    }
}

// Builds one format from the smaller maximum of the two ranges. A client offering 8 channels,
// 192000 Hz and 32 bits against 2, 192000 and 24 gets 2 channels at 192000 Hz and 24 bits:
// nBlockAlign is 2 * 24 / 8 = 6 and nAvgBytesPerSec 6 * 192000 = 1152000.
STDMETHODIMP_(NTSTATUS)
CWaveInMiniport::DataRangeIntersection(ULONG PinId, PKSDATARANGE ClientDataRange, PKSDATARANGE MyDataRange,
                                       ULONG OutputBufferLength, PVOID ResultantFormat, PULONG ResultantFormatLength) {
    PAGED_CODE();
    if (EndpointNamesPending(&m_Naming)) {
        WriteEndpointProperties(&m_Naming);
    }
    if (ClientDataRange == NULL || MyDataRange == NULL || ResultantFormatLength == NULL ||
        ClientDataRange->FormatSize < sizeof(KSDATARANGE_AUDIO) ||
        MyDataRange->FormatSize < sizeof(KSDATARANGE_AUDIO)) {
        return STATUS_NO_MATCH;
    }
    if (!IsEqualGUIDAligned(ClientDataRange->MajorFormat, KSDATAFORMAT_TYPE_AUDIO) ||
        !IsEqualGUIDAligned(ClientDataRange->SubFormat, KSDATAFORMAT_SUBTYPE_PCM)) {
        return STATUS_INVALID_PARAMETER;
    }
    const BOOLEAN dsound = IsEqualGUIDAligned(ClientDataRange->Specifier, KSDATAFORMAT_SPECIFIER_DSOUND);
    // A DirectSound format has two ULONGs, flags and control, between the header and the wave
    // format. The 8 here and the 8 in the pointer step further down must agree.
    const ULONG size = dsound ? sizeof(KSDATAFORMAT) + 8 + sizeof(WAVEFORMATEXTENSIBLE)
                              : sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEXTENSIBLE);
    // A zero length asks only for the size. It is answered before channels and rate are looked at,
    // so getting a size does not promise a match.
    if (OutputBufferLength == 0) {
        *ResultantFormatLength = size;
        return STATUS_BUFFER_OVERFLOW;
    }
    if (OutputBufferLength < size || ResultantFormat == NULL) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    auto client = reinterpret_cast<PKSDATARANGE_AUDIO>(ClientDataRange);
    auto mine = reinterpret_cast<PKSDATARANGE_AUDIO>(MyDataRange);
    const ULONG channels = Smaller(client->MaximumChannels, mine->MaximumChannels);
    const ULONG rate = Smaller(client->MaximumSampleFrequency, mine->MaximumSampleFrequency);
    const ULONG bits = Smaller(client->MaximumBitsPerSample, mine->MaximumBitsPerSample);
    // The capture pin is stereo only: a client limited to mono brings the minimum down to 1 and
    // finds no match.
    if (PinId == LookupIdPair(m_pWavePinMap, LOGICAL_CAPTURE_PIN) && channels != 2) {
        return STATUS_NO_MATCH;
    }
    ULONG mask;
    switch (channels) {
    case 2:
        mask = 0x3;
        break;
    case 4:
        mask = 0x33;
        break;
    case 6:
        mask = m_ulOsLevel == 1 ? 0x60F : 0x3F;
        break;
    case 8:
        mask = 0x63F;
        break;
    default:
        return STATUS_NO_MATCH;
    }
    // The smaller maximum has to be exactly one of these rates; 50000, for instance, is not
    // rounded down to 48000.
    if (rate != 44100 && rate != 48000 && rate != 96000 && rate != 192000) {
        return STATUS_NO_MATCH;
    }
    auto header = static_cast<PKSDATAFORMAT>(ResultantFormat);
    RtlZeroMemory(header, size);
    // The client's header supplies the major format and subformat. Its FormatSize and Specifier
    // describe a range, so both are replaced below.
    RtlCopyMemory(header, ClientDataRange, sizeof(KSDATAFORMAT));
    header->FormatSize = size;
    PWAVEFORMATEXTENSIBLE wave;
    if (dsound) {
        header->Specifier = KSDATAFORMAT_SPECIFIER_DSOUND;
        wave = reinterpret_cast<PWAVEFORMATEXTENSIBLE>(reinterpret_cast<PUCHAR>(header + 1) + 8);
    } else {
        header->Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
        wave = reinterpret_cast<PWAVEFORMATEXTENSIBLE>(header + 1);
    }
    wave->Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    wave->Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
    wave->Format.nChannels = static_cast<USHORT>(channels);
    wave->SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    wave->dwChannelMask = mask;
    wave->Format.nSamplesPerSec = rate;
    wave->Format.wBitsPerSample = static_cast<USHORT>(bits);
    wave->Samples.wValidBitsPerSample = static_cast<USHORT>(m_ulOsLevel == 1 ? bits : 16);
    wave->Format.nBlockAlign = static_cast<USHORT>(bits * channels / 8);
    wave->Format.nAvgBytesPerSec = wave->Format.nBlockAlign * rate;
    header->SampleSize = wave->Format.nBlockAlign;
    *ResultantFormatLength = size;
    return STATUS_SUCCESS;
}

// Accepts PCM capture formats only, so a playback request fails here whatever its format.
// *WaveFormat is written only on success.
STDMETHODIMP_(NTSTATUS)
CWaveInMiniport::ValidateFormat(BOOLEAN Capture, PKSDATAFORMAT DataFormat, PWAVEFORMATEX* WaveFormat) {
    if (DataFormat == NULL || WaveFormat == NULL) {
        return STATUS_NO_MATCH;
    }
    PWAVEFORMATEX wave = FindWaveFormat(DataFormat, NULL);
    if (wave == NULL) {
        return STATUS_NO_MATCH;
    }
    if (!Capture || !IsEqualGUIDAligned(DataFormat->MajorFormat, KSDATAFORMAT_TYPE_AUDIO) ||
        !IsEqualGUIDAligned(DataFormat->SubFormat, KSDATAFORMAT_SUBTYPE_PCM) ||
        (wave->wFormatTag != WAVE_FORMAT_PCM && wave->wFormatTag != WAVE_FORMAT_EXTENSIBLE) ||
        !IsStereoCardFormat(wave)) {
        return STATUS_NO_MATCH;
    }
    *WaveFormat = wave;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS)
CWaveInMiniport::NewStream(PMINIPORTWAVECYCLICSTREAM* Stream, PUNKNOWN OuterUnknown, POOL_TYPE PoolType, ULONG Pin,
                           BOOLEAN Capture, PKSDATAFORMAT DataFormat, PDMACHANNEL* DmaChannel,
                           PSERVICEGROUP* ServiceGroup) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(OuterUnknown);
    UNREFERENCED_PARAMETER(Pin);
    *Stream = NULL;
    // One capture stream at a time. This method only reads the flag; the stream receives its
    // address in the owner record.
    if (Capture && m_bCaptureOpen) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    PWAVEFORMATEX wave = NULL;
    NTSTATUS status = ValidateFormat(Capture, DataFormat, &wave);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    auto stream = new (PoolType, WAVEIN_STREAM_TAG) CWaveInStream(NULL);
    if (stream == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The creation reference keeps the stream alive through Init and both queries. Its release
    // below leaves just the caller's references, or destroys the stream if a step failed.
    stream->NonDelegatingAddRef();
    const WAVEIN_STREAM_OWNER owner = {static_cast<PMINIPORTEXT>(this),
                                       m_pWavePort,
                                       m_pCaptureGroup,
                                       m_pDeviceObject,
                                       m_pAnalogMutex,
                                       m_pSource,
                                       m_Gain,
                                       m_Mute,
                                       &m_bCaptureOpen};
    status = stream->Init(&owner, Capture, DataFormat);
    if (NT_SUCCESS(status)) {
        status = stream->NonDelegatingQueryInterface(IID_IDmaChannel, reinterpret_cast<PVOID*>(DmaChannel));
    }
    if (NT_SUCCESS(status)) {
        status = stream->NonDelegatingQueryInterface(IID_IMiniportWaveCyclicStream, reinterpret_cast<PVOID*>(Stream));
        // The first query already gave the caller a channel reference, which must be taken back or
        // the stream would never be destroyed.
        if (!NT_SUCCESS(status)) {
            (*DmaChannel)->Release();
            *DmaChannel = NULL;
        }
    }
    stream->NonDelegatingRelease();
    if (NT_SUCCESS(status)) {
        // The caller gets a group reference of its own; on failure *ServiceGroup is not written.
        m_pCaptureGroup->AddRef();
        *ServiceGroup = m_pCaptureGroup;
    }
    return status;
}
