// The analog miniport's render side: the render streams it makes and what
// they use of it, the engine start on the first of them and the stop on the
// last, and the digital output mode with the output format the engine runs at.
#include "analog.h"
#include "controlcodes.h"
#include "devicecontext.h"
#include "digital.h"

#include "pooltag.h"

// Digital output modes.
#define DIGITAL_OFF        0
// Each mode is a single bit, so the same constants serve as the mode byte in m_DigitalOutput[0]
// and as bits of the unavailable mask in m_DigitalOutput[1].
#define DIGITAL_PCM_48K    1
#define DIGITAL_PCM_44K    2
#define DIGITAL_SPDIF_IN   4
#define DIGITAL_AC3        16
#define DIGITAL_DTS        32
#define DIGITAL_PCM_96K    64
#define DIGITAL_PCM_192K   128
#define DIGITAL_CODED_MASK (DIGITAL_AC3 | DIGITAL_DTS)

// Node-value records the digital output drives.
#define RECORD_SOURCE_INDEX  23
#define MASTER_MUTE_INDEX    21
#define DIGITAL_SWITCH_INDEX 58
#define SPDIF_MONITOR_INDEX  62

namespace {

const ULONG kBaseChannelMap[8] = {0, 1, 4, 5, 2, 3, 6, 7};

// Swaps by value, not by slot: exchanging 4 and 5 in the base map gives 0, 1, 5, 4, 2, 3, 6, 7.
// The else keeps an entry just changed to B from being changed back. Both values must be in the
// map, or one of them ends up in it twice.
VOID ExchangeValues(ULONG Map[8], ULONG A, ULONG B) {
    for (ULONG i = 0; i < 8; ++i) {
        if (Map[i] == A) {
            Map[i] = B;
        } else if (Map[i] == B) {
            Map[i] = A;
        }
    }
}

}  // namespace

// ---------------------------------------------------------------- streams

NTSTATUS CAnalogMiniport::NewRenderStream(ULONG PinId, PWAVEFORMATEX Format, ULONG Mode, POOL_TYPE PoolType, ULONG Tag,
                                          PUNKNOWN* Stream, PDMACHANNEL* DmaChannel, PSERVICEGROUP* ServiceGroup) {
    PAGED_CODE();
    auto stream = new (PoolType, Tag) CRenderStream(NULL);
    if (stream == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // This reference belongs to the method and is dropped near its end. On success the interfaces
    // handed out keep the stream alive; on failure that release is what destroys it.
    stream->NonDelegatingAddRef();
    // Read before Init, so it tells whether any counted render stream existed ahead of this one.
    const BOOLEAN first = m_lRenderStreams == 0;
    NTSTATUS status = stream->Init(this, PinId, Format, first, Mode);
    if (NT_SUCCESS(status)) {
        status = stream->NonDelegatingQueryInterface(IID_IDmaChannel, reinterpret_cast<PVOID*>(DmaChannel));
    }
    if (NT_SUCCESS(status)) {
        // The stream gives its use of the engine back when it goes, also when
        // the start failed.
        stream->MarkEngineUse();
        // StartEngine counts a user even when it fails, which matches the mark just set: the dying
        // stream's release brings the count back down.
        status = StartEngine();
        if (!NT_SUCCESS(status)) {
            (*DmaChannel)->Release();
            *DmaChannel = NULL;
        }
    }
    if (NT_SUCCESS(status)) {
        // The stream interface is fetched last, so the only thing to undo when it fails is the DMA
        // channel reference.
        status = stream->NonDelegatingQueryInterface(IID_IMiniportWaveCyclicStream, reinterpret_cast<PVOID*>(Stream));
        if (!NT_SUCCESS(status)) {
            (*DmaChannel)->Release();
            *DmaChannel = NULL;
        }
    }
    stream->NonDelegatingRelease();
    if (NT_SUCCESS(status)) {
        // The caller gets its own reference to the group, and only on full success, so the error
        // paths have no group to release.
        m_pRenderGroup->AddRef();
        *ServiceGroup = m_pRenderGroup;
    }
    return status;
}

// Counts one more engine user and starts the engine for the first. Without an engine object it
// still counts and succeeds. The caller owes one ReleaseEngineUse, whatever the status.
NTSTATUS CAnalogMiniport::StartEngine() {
    PAGED_CODE();
    KeWaitForSingleObject(&m_Mutex, Executive, KernelMode, FALSE, NULL);
    NTSTATUS status = STATUS_SUCCESS;
    // The compare-exchange of 0 with 0 changes nothing; it is an atomic read of the flag.
    if (m_ulEngineUsers == 0 && InterlockedCompareExchange(&m_lEngineRunning, 0, 0) == 0 && m_pEngine != NULL) {
        WAVEFORMATEX format;
        ULONG config = 0;
        GetDigitalOutputFormat(&format, &config);
        // 24 and 32 bits select mode 2, anything else mode 0. DTS output at 24 bits therefore
        // takes mode 2, and AC3 at 16 bits mode 0.
        m_pEngine->SetBitDepthMode(format.wBitsPerSample == 24 || format.wBitsPerSample == 32 ? 2 : 0);
        const HRESULT result = m_pEngine->Start(format.nSamplesPerSec, config, 0);
        if (result >= 0) {
            InterlockedExchange(&m_lEngineRunning, 1);
            // The run state interface is optional. Its reference is held until ReleaseEngineUse,
            // and NULL records that the engine has none.
            if (NT_SUCCESS(m_pEngine->QueryInterface(IID_IFxRunState, reinterpret_cast<PVOID*>(&m_pRunState)))) {
                m_pRunState->SetRunState(1);
            } else {
                m_pRunState = NULL;
            }
        } else {
            DbgPrint("[CAnalogMiniport::StartEngine] %luHz config %lu: 0x%08X\n", format.nSamplesPerSec, config,
                     result);
            // A failed HRESULT is negative, as a failed NTSTATUS is, so the cast still reads as a
            // failure to NT_SUCCESS.
            status = static_cast<NTSTATUS>(result);
        }
    }
    // Counted after a failed start as well. Once that stream has given its use back the count is 0
    // again, and the next stream retries the start.
    ++m_ulEngineUsers;
    KeReleaseMutex(&m_Mutex, FALSE);
    return status;
}

// Counterpart of StartEngine, to be called with m_Mutex held. The test for 0 comes first so the
// decrement can't wrap. With two users, the first call goes from 2 to 1 and returns; the second
// reaches 0 and stops the engine.
VOID CAnalogMiniport::ReleaseEngineUse() {
    // The stream holds the miniport mutex; the render tick reads the running
    // flag without it, so it is only ever touched interlocked.
    if (m_ulEngineUsers == 0 || --m_ulEngineUsers != 0 || InterlockedCompareExchange(&m_lEngineRunning, 0, 0) == 0) {
        return;
    }
    // Cleared before Stop, so a tick that reads the flag from here on finds the engine not
    // running.
    InterlockedExchange(&m_lEngineRunning, 0);
    if (m_pRunState != NULL) {
        m_pRunState->Release();
        m_pRunState = NULL;
    }
    // There is no null check: m_pEngine must stay set for as long as the running flag is.
    m_pEngine->Stop();
}

// Keeps two separate counts. A pin or multichannel stream enters both, an internal or mix tap
// stream neither, and other modes only m_lEngineStreams. Delta must be the same size with opposite
// sign when the stream goes.
VOID CAnalogMiniport::CountStream(ULONG Mode, LONG Delta) {
    if (Mode == RENDER_STREAM_PIN || Mode == RENDER_STREAM_MULTICHANNEL) {
        InterlockedExchangeAdd(&m_lRenderStreams, Delta);
    }
    if (Mode != RENDER_STREAM_INTERNAL && Mode != RENDER_STREAM_MIX_TAP) {
        InterlockedExchangeAdd(&m_lEngineStreams, Delta);
    }
}

VOID CAnalogMiniport::CountContentRights(LONG CopyProtect, LONG DigitalOutputDisable) {
    if (CopyProtect != 0) {
        InterlockedExchangeAdd(&m_lCopyProtected, CopyProtect);
    }
    if (DigitalOutputDisable == 0) {
        return;
    }
    // The interlocked add returns the old value, so the change is added again to get the new one.
    // Deciding on that result, not on a fresh read of the member, lets one caller alone see a
    // given step.
    const LONG count = InterlockedExchangeAdd(&m_lDigitalOutputDisabled, DigitalOutputDisable) + DigitalOutputDisable;
    // The first stream that forbids digital output switches it off; it comes
    // back when the last one allows it again.
    if ((DigitalOutputDisable > 0 && count == 1) || (DigitalOutputDisable < 0 && count == 0)) {
        // Passing the current mode back leaves it unchanged, so only the second argument has a new
        // effect. A step from 1 to 2 never gets here. ApplyDigitalOutputMode is paged code, so
        // callers that can cross the edge must run below DISPATCH_LEVEL.
        ApplyDigitalOutputMode(m_DigitalOutput, count == 1 ? 1 : 0);
    }
}

VOID CAnalogMiniport::NotifyStreamFormat(ULONG Announce, const WAVEFORMATEX* Format) {
    PAGED_CODE();
    // Streams announce and withdraw on their own threads while the output
    // format is read under the mutex: count and format change under it too.
    KeWaitForSingleObject(&m_Mutex, Executive, KernelMode, FALSE, NULL);
    if (Announce != 0) {
        // The count tells GetDigitalOutputFormat whether m_StreamFormat applies. After the last
        // withdrawal the old format stays in the member but is ignored. The check in the other
        // branch keeps an extra withdrawal from going below zero.
        ++m_lStreamFormats;
    } else if (m_lStreamFormats > 0) {
        --m_lStreamFormats;
    }
    if (m_lStreamFormats != 0 && Format != NULL) {
        // The latest format wins when several streams have announced one. Only the fixed
        // WAVEFORMATEX part is copied, not extra bytes that cbSize may describe.
        m_StreamFormat = *Format;
    }
    KeReleaseMutex(&m_Mutex, FALSE);
    // The engine follows the announced rate, and the tap the engine.
    if (m_pCaptureTap != NULL) {
        ReapplyOutputFormat();
    } else {
        ApplyOutputFormat();
    }
}

// ---------------------------------------------------------------- digital output

VOID CAnalogMiniport::BuildChannelMap(ULONG Map[8]) {
    // The size is taken from the constant because Map is a pointer here, and its sizeof would be
    // that of a pointer.
    RtlCopyMemory(Map, kBaseChannelMap, sizeof(kBaseChannelMap));
    const UCHAR mode = m_DigitalOutput[0];
    // The three exchanges touch separate values, so their order doesn't matter. With all of them
    // active the map becomes 1, 0, 5, 4, 6, 7, 2, 3. The coded modes leave out only this first
    // one.
    if (m_Speaker.CenterBassXchg != 0 && mode != DIGITAL_AC3 && mode != DIGITAL_DTS) {
        ExchangeValues(Map, 4, 5);
    }
    if (m_SideRearXchg != 0) {
        ExchangeValues(Map, 2, 6);
        ExchangeValues(Map, 3, 7);
    }
    if (m_HeadphoneLRXchg != 0 && m_Speaker.SpeakerConfig == FX_CONFIG_HEADPHONE) {
        ExchangeValues(Map, 0, 1);
    }
}

// Reads just the first byte of Record, which may be m_DigitalOutput itself. The unavailable mask
// isn't consulted here; a coded mode without its encoder is accepted and turns into PCM in
// GetDigitalOutputFormat.
NTSTATUS CAnalogMiniport::ApplyDigitalOutputMode(const UCHAR* Record, ULONG PassThrough) {
    PAGED_CODE();
    const UCHAR requested = Record[0];
    UCHAR mode = m_DigitalOutput[0];
    ULONG digitalSwitch = 1;
    ULONG monitor = 0;
    BOOLEAN off = FALSE;
    switch (requested) {
    case DIGITAL_OFF:
        mode = DIGITAL_OFF;
        digitalSwitch = 0;
        off = TRUE;
        break;
    case DIGITAL_PCM_48K:
    case DIGITAL_AC3:
    case DIGITAL_DTS:
        mode = requested;
        break;
    case DIGITAL_PCM_44K:
    case DIGITAL_SPDIF_IN:
    case DIGITAL_PCM_96K:
    case DIGITAL_PCM_192K:
        monitor = requested == DIGITAL_SPDIF_IN ? 1 : 0;
        // A locked front panel turns a new request for one of these modes into 48 kHz PCM. Asking
        // for the mode already in force keeps it, so reapplying the current mode never changes it.
        if (mode != requested) {
            mode = FrontPanelLocked() ? DIGITAL_PCM_48K : requested;
        }
        break;
    default:
        // Not a mode: nothing is stored or switched.
        DbgPrint("[CAnalogMiniport::ApplyDigitalOutputMode] %u is not a mode\n", requested);
        return STATUS_UNSUCCESSFUL;
    }
    // Must be worked out before the next line overwrites the old mode.
    const BOOLEAN changed = mode != m_DigitalOutput[0];
    m_DigitalOutput[0] = mode;
    // Widened to a ULONG because LoadDigitalOutputSettings reads the setting back as a dword.
    const ULONG stored = mode;
    PersistSetting(WSTR("SpDigitalOut"), &stored, sizeof(stored));
    if (m_pEngine != NULL) {
        ULONG map[8];
        // Built after the new mode is stored, since BuildChannelMap looks at m_DigitalOutput[0] to
        // decide on the center and bass exchange.
        BuildChannelMap(map);
        m_pEngine->SetChannelMap(map);
    }
    NodeValueRecord* record = NULL;
    if (NT_SUCCESS(FindTopologyNode(m_pNodeStore, DIGITAL_SWITCH_INDEX, &record))) {
        // The switch ends at 0 either when the mode is off or when PassThrough is set, whatever
        // the mode.
        record->SetValue(PassThrough != 0 ? 0 : digitalSwitch, 0);
    }
    if (NT_SUCCESS(FindTopologyNode(m_pNodeStore, SPDIF_MONITOR_INDEX, &record))) {
        record->SetValue(monitor, 0);
    }
    // Only a real change reaches the output format. Setting, channel map, nodes and mute are
    // written on each accepted call, so a repeated call can refresh them.
    if (changed) {
        DbgPrint("[CAnalogMiniport::ApplyDigitalOutputMode] mode %u%s\n", mode, off ? " (off)" : "");
        if (m_pCaptureTap != NULL) {
            ReapplyOutputFormat();
        } else {
            ApplyOutputFormat();
        }
    }
    ApplyDigitalMute();
    return STATUS_SUCCESS;
}

VOID CAnalogMiniport::ApplyDigitalMute() {
    // The digital pair plays silence while the digital output is off.
    PDeviceContext context = GetDeviceContext(m_pDeviceObject);
    // With no device context or an empty slot there is nothing to mute, and the call does nothing.
    if (context != NULL && context->MiniportExts[PAIR_SLOT_DIGITAL] != NULL) {
        static_cast<CDigitalMiniport*>(context->MiniportExts[PAIR_SLOT_DIGITAL])
            ->SetPropertyMute(m_DigitalOutput[0] == DIGITAL_OFF ? 1 : 0);
    }
}

VOID CAnalogMiniport::LoadDigitalOutputSettings() {
    PAGED_CODE();
    // Byte 1 is the mask of modes that are not available. It starts with every bit set, so no mode
    // is on offer until the mask has been worked out.
    m_DigitalOutput[1] = m_DigitalOutput[5] = m_DigitalOutput[9] = 0xFF;
    UCHAR unavailable;
    if (FrontPanelLocked()) {
        // This mask rules out 44.1, 96 and 192 kHz PCM as well as both coded modes; the encoder
        // checks further down can still clear the coded bits.
        unavailable = 0xFA;
    } else {
        BOOLEAN spdifIn = FALSE;
        for (ULONG i = 0; i < m_ulMuxInputs && i < RTL_NUMBER_OF(m_RecordSources); ++i) {
            spdifIn = spdifIn || m_RecordSources[i] == 9;
        }
        // The two masks differ in bit 4, DIGITAL_SPDIF_IN, which is available only if a record
        // source with value 9 was found.
        unavailable = spdifIn ? 0x38 : 0x3C;
        // Bit 0x80 of the mask is DIGITAL_PCM_192K, so 192 kHz is ruled out unless the capability
        // byte has its own 0x80 bit set.
        if ((m_CapabilityBlock[4] & 0x80) == 0) {
            unavailable |= 0x80;
        }
    }
    // These checks only clear bits and apply to both branches. A mask of 0x38 becomes 0x08 when
    // both coded modes are supported.
    if (Supports(13)) {
        unavailable &= ~DIGITAL_DTS;
    }
    if (Supports(7)) {
        unavailable &= ~DIGITAL_AC3;
    }
    m_DigitalOutput[1] = unavailable;
    // Only the low byte of the setting is kept, so a stored 0x101 is read as mode 1.
    UCHAR mode = static_cast<UCHAR>(ReadSettingDword(WSTR("SpDigitalOut"), DIGITAL_PCM_96K));
    m_OutputFormat[0] = ReadSettingDword(WSTR("OutputFormat"), 96000);
    // The limit is needed here because ApplyDigitalOutputMode leaves a mode alone that equals the
    // current one, and the next assignment makes them equal.
    if (FrontPanelLocked() && mode != DIGITAL_OFF && mode != DIGITAL_PCM_48K && mode != DIGITAL_AC3 &&
        mode != DIGITAL_DTS) {
        mode = DIGITAL_PCM_48K;
    }
    // Stored ahead of the call, so the mode counts as unchanged: switch, map and mute are sent
    // out, but the output format isn't reapplied.
    m_DigitalOutput[0] = mode;
    if (!NT_SUCCESS(ApplyDigitalOutputMode(m_DigitalOutput, 0))) {
        // A stored byte that is not a mode gives way to the default.
        UCHAR request[sizeof(m_DigitalOutput)];
        // Changing a copy keeps the bad byte in m_DigitalOutput[0], so the default counts as a
        // change and the output format is applied with it.
        RtlCopyMemory(request, m_DigitalOutput, sizeof(request));
        request[0] = DIGITAL_PCM_96K;
        ApplyDigitalOutputMode(request, 0);
    }
}

// Returns TRUE only when the output really carries a coded format. In a PCM mode Format is left
// untouched, but a coded mode without its encoder fills it with PCM and still returns FALSE.
BOOLEAN CAnalogMiniport::CodedOutputFormat(PVOID Context, PWAVEFORMATEX Format) {
    auto miniport = static_cast<CAnalogMiniport*>(Context);
    const UCHAR mode = miniport->m_DigitalOutput[0];
    if (mode != DIGITAL_AC3 && mode != DIGITAL_DTS) {
        return FALSE;
    }
    // A board without the mode's encoder gets PCM from GetDigitalOutputFormat.
    return NT_SUCCESS(miniport->GetDigitalOutputFormat(Format, NULL)) &&
           (Format->wFormatTag == WAVE_FORMAT_DOLBY_AC3_SPDIF || Format->wFormatTag == WAVE_FORMAT_DTS);
}

ULONG CAnalogMiniport::OwnerEngineRate() {
    // The engine starts at, and follows, the digital output's rate.
    WAVEFORMATEX format;
    return NT_SUCCESS(GetDigitalOutputFormat(&format, NULL)) ? format.nSamplesPerSec : 0;
}

// Coded modes return early with fixed formats. For PCM, later steps override earlier ones: the
// mode's rate, then an announced stream's, then the front panel limit, then capture needs. An
// announced 96000 thus drops to 48000 while recording. SpeakerConfig may be NULL.
NTSTATUS CAnalogMiniport::GetDigitalOutputFormat(PWAVEFORMATEX Format, PULONG SpeakerConfig) {
    const UCHAR mode = m_DigitalOutput[0];
    const UCHAR unavailable = m_DigitalOutput[1];
    // Coded data travels as a two-channel carrier while the engine is told to run 5.1. For AC3,
    // 48000 frames of 4 bytes make 192000 bytes a second.
    if (mode == DIGITAL_AC3 && (unavailable & DIGITAL_AC3) == 0) {
        *Format = {0x0092, 2, 48000, 192000, 4, 16, 0};
        if (SpeakerConfig != NULL) {
            *SpeakerConfig = FX_CONFIG_5POINT1;
        }
        return STATUS_SUCCESS;
    }
    // The DTS carrier uses 24-bit samples: 2 channels of 3 bytes make 6 bytes a frame, or 288000
    // bytes a second.
    if (mode == DIGITAL_DTS && (unavailable & DIGITAL_DTS) == 0) {
        *Format = {0x0008, 2, 48000, 288000, 6, 24, 0};
        if (SpeakerConfig != NULL) {
            *SpeakerConfig = FX_CONFIG_5POINT1;
        }
        return STATUS_SUCCESS;
    }
    ULONG bits = ReadSettingDword(WSTR("PcmBitDepth"), 32);
    ULONG rate;
    switch (mode) {
    // The engine still needs a rate with the digital output off, so the stored output format
    // supplies it.
    case DIGITAL_OFF:
        rate = m_OutputFormat[0];
        break;
    case DIGITAL_PCM_44K:
        rate = 44100;
        break;
    case DIGITAL_PCM_96K:
        rate = 96000;
        break;
    case DIGITAL_PCM_192K:
        rate = 192000;
        break;
    // Covers 48 kHz PCM, S/PDIF input and the coded modes whose encoder is unavailable.
    default:
        rate = 48000;
        break;
    }
    if (m_lStreamFormats != 0) {
        rate = m_StreamFormat.nSamplesPerSec;
    }
    // Preset to 0, so the speaker configuration decides the channel count if Control writes
    // nothing.
    UCHAR frontPanel = 0;
    Control(CONTROL_GET_FRONT_HEADPHONE, &frontPanel, sizeof(frontPanel));
    if (FrontPanelLocked()) {
        rate = 48000;
        bits = m_FrontPanelBitDepthLimit == 16 ? 16 : 32;
    }
    ULONG channels;
    switch (m_Speaker.SpeakerConfig) {
    case FX_CONFIG_QUAD:
    case FX_CONFIG_SURROUND:
        channels = 4;
        break;
    case FX_CONFIG_5POINT1:
    case FX_CONFIG_SIX_B:
    case FX_CONFIG_SIX_C:
        channels = 6;
        break;
    case FX_CONFIG_7POINT1:
        channels = 8;
        break;
    default:
        channels = 2;
        break;
    }
    if (frontPanel == 1) {
        channels = 2;
    }
    NodeValueRecord* record = NULL;
    // Without the node the source is 0, which can't match the stereo mix test below.
    const ULONG source = NT_SUCCESS(FindTopologyNode(m_pNodeStore, RECORD_SOURCE_INDEX, &record)) ? record->Left : 0;
    // The played signal is mixed into a capture that runs at 48 kHz, 16 bits,
    // or is the echo canceller's reference on one.
    if ((m_pRecording != NULL && m_pRecording->Recording()) || m_ulEchoCancelState != 0) {
        bits = 16;
        rate = 48000;
    }
    // Source 5 needs the capture format only while m_bMagicVoiceStereoMix is set; GateNodeOf ties
    // that source to the same flag.
    if (m_bMagicVoiceStereoMix && source == 5) {
        bits = 16;
        rate = 48000;
    }
    Format->wFormatTag = WAVE_FORMAT_PCM;
    Format->nChannels = static_cast<USHORT>(channels);
    Format->nSamplesPerSec = rate;
    Format->wBitsPerSample = static_cast<USHORT>(bits);
    // Computed from the final values, so it has to follow all overrides. Six channels at 32 bits
    // give 24 bytes a frame, and at 48000 Hz 1152000 bytes a second.
    Format->nBlockAlign = static_cast<USHORT>(channels * bits / 8);
    Format->nAvgBytesPerSec = Format->nBlockAlign * rate;
    Format->cbSize = 0;
    if (SpeakerConfig != NULL) {
        *SpeakerConfig = m_Speaker.SpeakerConfig;
    }
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------- capture

NTSTATUS CAnalogMiniport::CreateCaptureRouter() {
    PAGED_CODE();
    // The callbacks capture nothing and get the miniport through the context argument. The
    // structure is a local, so its address must not be used after this method returns.
    // m_pRecording is read now; a later change to the member doesn't alter this copy.
    CAPTURE_OWNER owner = {
        &m_Mutex,
        m_pAdapterCommon,
        [](PVOID Context, ULONG PropertyId) {
            return static_cast<CAnalogMiniport*>(Context)->FindParamNode(PropertyId);
        },
        this,
        m_pRecording,
        [](PVOID Context) {
            return static_cast<BOOLEAN>(static_cast<CAnalogMiniport*>(Context)->NodeValue(MASTER_MUTE_INDEX) != 0);
        }};
    auto router = new (NonPagedPool, PoolTag("WAVE")) CCaptureRouter(NULL, &owner);
    if (router == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    router->NonDelegatingAddRef();
    const NTSTATUS status = router->Init();
    if (!NT_SUCCESS(status)) {
        DbgPrint("[CAnalogMiniport::CreateCaptureRouter] failed 0x%08X\n", status);
        router->NonDelegatingRelease();
        return status;
    }
    router->AttachLevelListener(static_cast<PMINIPORTEXT>(this));
    // Published only after Init succeeded, and the reference taken above passes to the member.
    // NewCaptureStream and UpdateCaptureTap read NULL as no router.
    m_pCaptureRouter = router;
    return STATUS_SUCCESS;
}

NTSTATUS CAnalogMiniport::NewCaptureStream(PWAVEFORMATEX Format, POOL_TYPE PoolType, PMINIPORTWAVECYCLICSTREAM* Stream,
                                           PDMACHANNEL* DmaChannel, PSERVICEGROUP* ServiceGroup) {
    PAGED_CODE();
    if (m_pCaptureRouter == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    auto stream = new (PoolType, PoolTag("PcNw")) CCaptureStream(NULL);
    if (stream == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    stream->NonDelegatingAddRef();
    // Another local that must not be referred to later. The inner cast selects which base of the
    // router supplies the IUnknown pointer.
    CAPTURE_STREAM_OWNER owner = {static_cast<PMINIPORTEXT>(this), m_pCaptureGroup, m_pDeviceObject,
                                  static_cast<PUNKNOWN>(static_cast<PCAPTUREROUTER>(m_pCaptureRouter)), NULL};
    NTSTATUS status = stream->Init(&owner, Format);
    if (NT_SUCCESS(status)) {
        status = stream->NonDelegatingQueryInterface(IID_IDmaChannel, reinterpret_cast<PVOID*>(DmaChannel));
    }
    if (NT_SUCCESS(status)) {
        status = stream->NonDelegatingQueryInterface(IID_IMiniportWaveCyclicStream, reinterpret_cast<PVOID*>(Stream));
        if (!NT_SUCCESS(status)) {
            (*DmaChannel)->Release();
            *DmaChannel = NULL;
        }
    }
    if (NT_SUCCESS(status)) {
        // The stream clears the flag when it goes.
        m_bCaptureOpen = TRUE;
        // The stream gets the address of a member, so the miniport must outlive it.
        stream->SetCaptureOpenFlag(&m_bCaptureOpen);
        m_pCaptureGroup->AddRef();
        *ServiceGroup = m_pCaptureGroup;
    }
    stream->NonDelegatingRelease();
    return status;
}

// Finds the node that gates a record source: source 2 gives 42. MAXULONG means the source is known
// but has no gate. An unknown source returns FALSE and leaves Gate as it was.
BOOLEAN CAnalogMiniport::GateNodeOf(ULONG Source, BOOLEAN Conditional, PULONG Gate) {
    static const ULONG kGates[][2] = {{1, MAXULONG}, {2, 42}, {3, 43}, {4, 45},        {5, 49}, {6, 44},
                                      {7, 46},       {8, 47}, {9, 48}, {10, MAXULONG}, {11, 50}};
    for (const ULONG* row : kGates) {
        if (row[0] != Source) {
            continue;
        }
        *Gate = row[1];
        // With Conditional set, sources 5 and 9 lose their gate depending on the current state;
        // without it the table value stands.
        if (Conditional &&
            ((Source == 5 && !m_bMagicVoiceStereoMix) || (Source == 9 && Supports(CONTROL_SPDIF_IN_MONITOR_SUPPORT)))) {
            *Gate = MAXULONG;
        }
        return TRUE;
    }
    return FALSE;
}

VOID CAnalogMiniport::UpdateCaptureTap() {
    PAGED_CODE();
    ULONG gate = MAXULONG;
    BOOLEAN run = m_pCaptureRouter != NULL && GateNodeOf(NodeValue(RECORD_SOURCE_INDEX), TRUE, &gate);
    // Monitor mode 1 runs the tap for any known source, mode 0 never does, and other modes follow
    // the gate. The MAXULONG test must precede NodeValue, as it isn't a node index. With source 2
    // in mode 2, the tap runs only while node 42 is nonzero.
    if (run && m_ulMonitorMode != 1) {
        run = m_ulMonitorMode != 0 && gate != MAXULONG && NodeValue(gate) != 0;
    }
    if (!run) {
        CCaptureTap::Destroy(m_pCaptureTap);
        // Other methods test this pointer to choose between ReapplyOutputFormat and
        // ApplyOutputFormat, so it must not outlast the tap.
        m_pCaptureTap = NULL;
        return;
    }
    // The tap plays 16-bit stereo at the engine's family of rates.
    WAVEFORMATEX output;
    GetDigitalOutputFormat(&output, NULL);
    // Only 44100 keeps its own rate; 96000 and 192000 both give 48000. A frame is 4 bytes, hence
    // rate * 4 bytes a second.
    const ULONG rate = output.nSamplesPerSec == 44100 ? 44100 : 48000;
    const WAVEFORMATEX format = {WAVE_FORMAT_PCM, 2, rate, rate * 4, 4, 16, 0};
    if (m_pCaptureTap != NULL) {
        // An existing tap is closed and opened again below, because the rate may have changed
        // since it was opened.
        m_pCaptureTap->Close();
    } else {
        const CAPTURE_TAP_OWNER owner = {static_cast<PMINIPORTEXT>(this), m_pNodeStore,
                                         static_cast<PCAPTUREROUTER>(m_pCaptureRouter)};
        m_pCaptureTap = CCaptureTap::Create(&owner);
        // The member stays NULL after a failure, so the next call tries to create the tap again.
        if (m_pCaptureTap == NULL) {
            return;
        }
    }
    m_pCaptureTap->Open(&format);
}
