// Hooked streams: the client's buffer played through an internal render
// stream of the target pair (plain or 3D), or filled by the capture router.
#include "hookstream.h"

#include "ksmedia.h"
#include "pooltag.h"
#include "renderstream.h"

#define HOOK_RENDER_TAG  PoolTag("HukR")
#define HOOK_3D_TAG      PoolTag("Huk3")
#define HOOK_CAPTURE_TAG PoolTag("HukC")

#define FULL_VOLUME         65535
#define SILENT_LEVEL        LONG(0x80000000)
#define HOOK_RENDER_FRAMES  2048
#define HOOK_CAPTURE_FRAMES 2048
#define DS3D_ALL_BYTES      60
#define DS3D_ALLOCATION     8
#define LISTENER_ALL_WORD   64
#define KS_REQUEST_BYTES    24

namespace {

// The 3D commands of the hook command protocol.
enum Hook3dCommand : ULONG {
    BufferAll = 272,
    BufferLast = 280,
    ListenerAll = 288,
    ListenerLast = 294,
    ListenerCommit = 295,
    KsPropertyValue = 304,
    KsPropertySupport = 305,
};

// Where each buffer and listener property lives in its 60-byte record.
struct DS3D_FIELD {
    ULONG Id;
    ULONG Needed;
    ULONG Offset;
};
const DS3D_FIELD kBufferFields[] = {{1, 12, 0}, {2, 12, 12}, {3, 8, 24}, {4, 12, 32},
                                    {5, 4, 44}, {6, 4, 48},  {7, 4, 52}, {8, 4, 56}};
const DS3D_FIELD kListenerFields[] = {{1, 12, 0}, {2, 12, 12}, {3, 24, 24}, {4, 4, 48}, {5, 4, 52}, {6, 4, 56}};

BOOLEAN RangeFits(ULONG BlockAlign, ULONG Frames, PULONG Bytes) {
    const ULONGLONG bytes = static_cast<ULONGLONG>(BlockAlign) * Frames;
    if (bytes == 0 || bytes > MAXULONG) {
        return FALSE;
    }
    *Bytes = static_cast<ULONG>(bytes);
    return TRUE;
}

FX_WAVE_FORMAT FxFormat(const UVEK_STREAM_DESCRIPTION& Description) {
    FX_WAVE_FORMAT format;
    format.wFormatTag = static_cast<USHORT>(Description.FormatTag);
    format.nChannels = static_cast<USHORT>(Description.Channels);
    format.nSamplesPerSec = Description.SampleRate;
    format.nAvgBytesPerSec = Description.BlockAlign * Description.SampleRate;
    format.nBlockAlign = static_cast<USHORT>(Description.BlockAlign);
    format.wBitsPerSample = static_cast<USHORT>(Description.BitsPerSample);
    return format;
}

}  // namespace

NTSTATUS BuildHookDataFormat(const UVEK_STREAM_DESCRIPTION* Description, PHOOK_DATA_FORMAT Format) {
    if (Description == NULL || Format == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    RtlZeroMemory(Format, sizeof(*Format));
    const USHORT tag = static_cast<USHORT>(Description->FormatTag);
    Format->DataFormat.FormatSize = sizeof(HOOK_DATA_FORMAT);
    Format->DataFormat.SampleSize = Description->BlockAlign;
    Format->DataFormat.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    Format->DataFormat.SubFormat = tag == WAVE_FORMAT_PCM || tag == WAVE_FORMAT_EXTENSIBLE
                                       ? KSDATAFORMAT_SUBTYPE_PCM
                                       : KSDATAFORMAT_SUBTYPE_DOLBY_AC3_SPDIF;
    Format->DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_DSOUND;
    Format->WaveFormat.wFormatTag = tag;
    Format->WaveFormat.nChannels = static_cast<USHORT>(Description->Channels);
    Format->WaveFormat.nSamplesPerSec = Description->SampleRate;
    Format->WaveFormat.nAvgBytesPerSec = Description->BlockAlign * Description->SampleRate;
    Format->WaveFormat.nBlockAlign = static_cast<USHORT>(Description->BlockAlign);
    Format->WaveFormat.wBitsPerSample = static_cast<USHORT>(Description->BitsPerSample);
    Format->WaveFormat.cbSize = 0;
    return STATUS_SUCCESS;
}

LONG HundredthsDbToFixed(LONG Value) {
    return static_cast<LONG>(static_cast<double>(static_cast<float>(Value)) * 655.36);
}

// ---------------------------------------------------------------- creation

namespace {

template <typename T, typename... Args>
NTSTATUS CreateStream(PSHAREDBUFFERUSER* Stream, ULONG Tag, Args... InitArgs) {
    PAGED_CODE();
    if (Stream == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    *Stream = NULL;
    auto stream = new (NonPagedPool, Tag) T(NULL);
    if (stream == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    stream->NonDelegatingAddRef();
    NTSTATUS status = stream->Init(InitArgs...);
    if (NT_SUCCESS(status)) {
        status = stream->NonDelegatingQueryInterface(IID_ISharedBufferUser, reinterpret_cast<PVOID*>(Stream));
    }
    stream->NonDelegatingRelease();
    return status;
}

}  // namespace

NTSTATUS CreateHookRenderStream(PSHAREDBUFFERUSER* Stream, const UVEK_STREAM_DESCRIPTION* Description, PULONG Frames,
                                PMINIPORTEXT Target, const HOOK_CONFIG* Config, const ULONG* Volume,
                                const ULONG* Mute) {
    return CreateStream<CHookRenderStream>(Stream, HOOK_RENDER_TAG, Description, Frames, Target, Config, Volume, Mute);
}

NTSTATUS CreateHook3dStream(PSHAREDBUFFERUSER* Stream, const UVEK_STREAM_DESCRIPTION* Description, PULONG Frames,
                            PMINIPORTEXT Target, const HOOK_CONFIG* Config, const ULONG* Volume, const ULONG* Mute,
                            PUNKNOWN Partner) {
    return CreateStream<CHook3dStream>(Stream, HOOK_3D_TAG, Description, Frames, Target, Config, Volume, Mute, Partner);
}

NTSTATUS CreateHookCaptureStream(PSHAREDBUFFERUSER* Stream, const UVEK_STREAM_DESCRIPTION* Description, PULONG Frames,
                                 PMINIPORTEXT Target, const HOOK_CONFIG* Config) {
    return CreateStream<CHookCaptureStream>(Stream, HOOK_CAPTURE_TAG, Description, Frames, Target, Config);
}

// ---------------------------------------------------------------- CHookRenderStream

CHookRenderStream::CHookRenderStream(PUNKNOWN OuterUnknown) : CSharedBufferUser(OuterUnknown) {
    m_Volume[0] = m_Volume[1] = FULL_VOLUME;
}

CHookRenderStream::~CHookRenderStream() {
    CleanUp();
}

STDMETHODIMP_(NTSTATUS) CHookRenderStream::NonDelegatingQueryInterface(REFIID Iid, PVOID* Object) {
    if (IsEqualGUIDAligned(Iid, IID_IHookStreamControl)) {
        *Object = PVOID(static_cast<PHOOKSTREAMCONTROL>(this));
        AddRef();
        return STATUS_SUCCESS;
    }
    return CSharedBufferUser::NonDelegatingQueryInterface(Iid, Object);
}

NTSTATUS CHookRenderStream::Init(const UVEK_STREAM_DESCRIPTION* Description, PULONG Frames, PMINIPORTEXT Target,
                                 const HOOK_CONFIG* Config, const ULONG* Volume, const ULONG* Mute) {
    PAGED_CODE();
    if (Description == NULL || Target == NULL || Config == NULL || Frames == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    m_pTarget = Target;
    m_Config = *Config;
    if (Volume != NULL) {
        m_Volume[0] = Volume[0];
        m_Volume[1] = Volume[1];
    }
    if (Mute != NULL) {
        m_Mute[0] = Mute[0];
        m_Mute[1] = Mute[1];
    }
    NTSTATUS status = Attach(Description, Frames);
    if (!NT_SUCCESS(status)) {
        DbgPrint("[CHookRenderStream::Init] 0x%08X\n", status);
        CleanUp();
    }
    return status;
}

STDMETHODIMP_(NTSTATUS)
CHookRenderStream::OnCreateDma(const UVEK_STREAM_DESCRIPTION* Description, PULONG Frames, PSHAREDBUFFER* Buffer) {
    PAGED_CODE();
    if (Description == NULL || Frames == NULL || Buffer == NULL || m_pTarget == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    *Buffer = NULL;
    HOOK_DATA_FORMAT format;
    PWAVEFORMATEX wave = NULL;
    NTSTATUS status = BuildHookDataFormat(Description, &format);
    if (NT_SUCCESS(status)) {
        status = m_pTarget->ValidateFormat(FALSE, &format.DataFormat, &wave);
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ULONG frames = *Frames;
    if (frames == 0) {
        // 2,048 frames at 48 kHz, scaled to higher rates.
        frames = Description->SampleRate > 48000 ? Description->SampleRate * 16 / 375 : HOOK_RENDER_FRAMES;
    }
    ULONG bytes = 0;
    if (!RangeFits(Description->BlockAlign, frames, &bytes)) {
        return STATUS_INVALID_PARAMETER;
    }
    PUNKNOWN stream = NULL;
    const ULONG kind = (m_Config.Flags & HOOK_FLAG_DIRECT) ? RENDER_STREAM_DIRECT : RENDER_STREAM_SHARED;
    status = m_pTarget->NewInternalStream(&stream, &m_pDmaChannel, &m_pServiceGroup, wave, FALSE, kind, bytes);
    if (!NT_SUCCESS(status)) {
        m_pDmaChannel = NULL;
        m_pServiceGroup = NULL;
        return status;
    }
    m_pStream = reinterpret_cast<PMINIPORTWAVECYCLICSTREAM>(stream);
    status = m_pDmaChannel->AllocateBuffer(bytes, NULL);
    PSHAREDBUFFER shared = NULL;
    if (NT_SUCCESS(status)) {
        status = m_pStream->QueryInterface(IID_ISharedBuffer, reinterpret_cast<PVOID*>(&shared));
    }
    if (!NT_SUCCESS(status) || shared == NULL) {
        CleanUp();
        return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
    }
    if (shared->GetData() != NULL) {
        m_pStream->Silence(shared->GetData(), shared->GetSize());
    }
    // The internal stream holds more than asked where fewer frames would
    // never play; the client gets the frames it holds.
    const ULONG held = shared->GetSize() / Description->BlockAlign;
    if (held > frames) {
        frames = held;
    }
    // The volume calls fan out over the stream's channels.
    m_Description = *Description;
    if (m_Volume[0] != FULL_VOLUME || m_Volume[1] != FULL_VOLUME) {
        ULONG volume[2] = {m_Volume[0], m_Volume[1]};
        Volume(volume, FALSE, 1);
    }
    if (m_Mute[0] != 0 || m_Mute[1] != 0) {
        ULONG mute[2] = {m_Mute[0], m_Mute[1]};
        Mute(mute, FALSE, 1);
    }
    m_ulFrames = frames;
    *Frames = frames;
    *Buffer = shared;
    return STATUS_SUCCESS;
}

VOID CHookRenderStream::CleanUp() {
    if (m_ulRunState != 0) {
        OnSetState(0);
    }
    if (m_pStream != NULL) {
        m_pStream->Release();
        m_pStream = NULL;
    }
    if (m_pDmaChannel != NULL) {
        m_pDmaChannel->Release();
        m_pDmaChannel = NULL;
    }
    if (m_pServiceGroup != NULL) {
        m_pServiceGroup->Release();
        m_pServiceGroup = NULL;
    }
}

STDMETHODIMP_(ULONG) CHookRenderStream::GetFrames() {
    return m_ulFrames;
}

STDMETHODIMP_(NTSTATUS) CHookRenderStream::OnSetState(ULONG State) {
    PAGED_CODE();
    if (State == m_ulRunState) {
        return STATUS_SUCCESS;
    }
    if (m_pStream == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status;
    if (State != 0) {
        m_pStream->SetState(KSSTATE_PAUSE);
        m_pStream->SetState(KSSTATE_ACQUIRE);
        status = m_pStream->SetState(KSSTATE_RUN);
    } else {
        m_pStream->SetState(KSSTATE_ACQUIRE);
        m_pStream->SetState(KSSTATE_PAUSE);
        m_pStream->SetState(KSSTATE_STOP);
        PSHAREDBUFFER shared = NULL;
        status = m_pStream->QueryInterface(IID_ISharedBuffer, reinterpret_cast<PVOID*>(&shared));
        if (NT_SUCCESS(status) && shared != NULL) {
            if (shared->GetData() != NULL) {
                m_pStream->Silence(shared->GetData(), shared->GetSize());
            }
            shared->Release();
        }
    }
    if (NT_SUCCESS(status)) {
        m_ulRunState = State;
    }
    return status;
}

PSTREAMVOLUMECONTROL CHookRenderStream::VolumeControl() {
    PSTREAMVOLUMECONTROL control = NULL;
    if (m_pStream == NULL ||
        !NT_SUCCESS(m_pStream->QueryInterface(IID_IStreamVolumeControl, reinterpret_cast<PVOID*>(&control)))) {
        return NULL;
    }
    return control;
}

STDMETHODIMP_(NTSTATUS) CHookRenderStream::SampleRate(PULONG Data, BOOLEAN Get) {
    PSTREAMVOLUMECONTROL control = Data != NULL ? VolumeControl() : NULL;
    if (control == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    const NTSTATUS status = control->SamplingRate(Get ? STREAM_VERB_GET : STREAM_VERB_SET, Data);
    control->Release();
    return status;
}

STDMETHODIMP_(NTSTATUS) CHookRenderStream::Volume(PULONG Data, BOOLEAN Get, ULONG Mode) {
    PSTREAMVOLUMECONTROL control = Data != NULL ? VolumeControl() : NULL;
    if (control == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status = STATUS_SUCCESS;
    if (Get) {
        if (Mode == 0) {
            Data[0] = static_cast<ULONG>(m_lMasterVolume);
        } else if (Mode == 1) {
            Data[0] = m_Volume[0];
            Data[1] = m_Volume[1];
        } else {
            status = STATUS_INVALID_PARAMETER;
        }
        control->Release();
        return status;
    }
    const ULONG channels = m_Description.Channels;
    for (ULONG c = 0; c < channels; ++c) {
        const LONG value = Mode == 0 ? static_cast<LONG>(Data[0]) : m_lMasterVolume;
        const ULONG scale = Mode == 1 ? Data[c & 1] : m_Volume[c & 1];
        LONG level = m_Mute[c & 1] != 0 || scale == 0 ? SILENT_LEVEL : HundredthsDbToFixed(value);
        status = control->ChannelVolume(STREAM_VERB_SET, channels == 1 ? -1 : static_cast<LONG>(c), &level, scale + 1);
    }
    control->Release();
    if (NT_SUCCESS(status)) {
        if (Mode == 0) {
            m_lMasterVolume = static_cast<LONG>(Data[0]);
        } else if (Mode == 1) {
            m_Volume[0] = Data[0];
            m_Volume[1] = Data[1];
        }
    }
    return status;
}

STDMETHODIMP_(NTSTATUS) CHookRenderStream::Balance(PULONG Data, BOOLEAN Get) {
    PSTREAMVOLUMECONTROL control = Data != NULL ? VolumeControl() : NULL;
    if (control == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    if (Get) {
        Data[0] = static_cast<ULONG>(m_lBalance);
        control->Release();
        return STATUS_SUCCESS;
    }
    const LONG balance = static_cast<LONG>(Data[0]);
    LONG left = 0;
    LONG right = 0;
    if (balance < 0) {
        right = HundredthsDbToFixed(balance);
    } else if (balance > 0) {
        left = HundredthsDbToFixed(-balance);
    }
    const ULONG channels = m_Description.Channels == 1 ? 2 : m_Description.Channels;
    NTSTATUS status = STATUS_SUCCESS;
    for (ULONG c = 0; c < channels; ++c) {
        LONG level = (c & 1) == 0 ? left : right;
        status = control->ChannelLevel(STREAM_VERB_SET, static_cast<LONG>(c), &level);
    }
    control->Release();
    if (NT_SUCCESS(status)) {
        m_lBalance = balance;
    }
    return status;
}

STDMETHODIMP_(NTSTATUS) CHookRenderStream::Mute(PULONG Data, BOOLEAN Get, ULONG Mode) {
    if (Data == NULL || Mode != 1) {
        return STATUS_INVALID_PARAMETER;
    }
    if (Get) {
        Data[0] = m_Mute[0];
        Data[1] = m_Mute[1];
        return STATUS_SUCCESS;
    }
    m_Mute[0] = Data[0];
    m_Mute[1] = Data[1];
    ULONG volume[2] = {m_Volume[0], m_Volume[1]};
    return Volume(volume, FALSE, 1);
}

// ---------------------------------------------------------------- CHook3dStream

CHook3dStream::CHook3dStream(PUNKNOWN OuterUnknown) : CHookRenderStream(OuterUnknown) {
    KeInitializeMutex(&m_Mutex, 0);
    m_BufferCache.InsideConeAngle = 360;
    m_BufferCache.OutsideConeAngle = 360;
    m_BufferCache.ConeOrientation[2] = 1.0f;
    m_BufferCache.MinDistance = 1.0f;
    m_BufferCache.MaxDistance = 1.0e9f;
    m_ListenerCache.Front[2] = 1.0f;
    m_ListenerCache.Top[1] = 1.0f;
    m_ListenerCache.DistanceFactor = 1.0f;
    m_ListenerCache.RolloffFactor = 1.0f;
    m_ListenerCache.DopplerFactor = 1.0f;
}

CHook3dStream::~CHook3dStream() {
    CleanUp3d();
    if (m_pPartnerTarget != NULL) {
        m_pPartnerTarget->Release();
        m_pPartnerTarget = NULL;
    }
}

STDMETHODIMP_(NTSTATUS) CHook3dStream::NonDelegatingQueryInterface(REFIID Iid, PVOID* Object) {
    if (IsEqualGUIDAligned(Iid, IID_IHook3dControl)) {
        *Object = PVOID(static_cast<PHOOK3DCONTROL>(this));
        AddRef();
        return STATUS_SUCCESS;
    }
    return CHookRenderStream::NonDelegatingQueryInterface(Iid, Object);
}

NTSTATUS CHook3dStream::Init(const UVEK_STREAM_DESCRIPTION* Description, PULONG Frames, PMINIPORTEXT Target,
                             const HOOK_CONFIG* Config, const ULONG* Volume, const ULONG* Mute, PUNKNOWN Partner) {
    m_pPartnerTarget = Partner;
    if (Partner != NULL) {
        Partner->AddRef();
    }
    NTSTATUS status = CHookRenderStream::Init(Description, Frames, Target, Config, Volume, Mute);
    if (!NT_SUCCESS(status)) {
        CleanUp3d();
    }
    if (m_pPartnerTarget != NULL) {
        m_pPartnerTarget->Release();
        m_pPartnerTarget = NULL;
    }
    return status;
}

STDMETHODIMP_(NTSTATUS)
CHook3dStream::OnCreateDma(const UVEK_STREAM_DESCRIPTION* Description, PULONG Frames, PSHAREDBUFFER* Buffer) {
    PAGED_CODE();
    if (Buffer == NULL || m_bOpened) {
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status = CHookRenderStream::OnCreateDma(Description, Frames, Buffer);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = SetStream3d(1);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (m_Config.Flags & HOOK_FLAG_PRIMARY) {
        status = SetListenerAllocation(1);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    } else if (m_pPartnerTarget != NULL) {
        // The partner target's 3D stream, when it has one.
        PUVEKREQUESTOBJECT partner = NULL;
        if (NT_SUCCESS(m_pPartnerTarget->QueryInterface(IID_IUvekRequestObject, reinterpret_cast<PVOID*>(&partner))) &&
            partner != NULL) {
            if (!NT_SUCCESS(partner->QueryInterface(IID_IHook3dControl, reinterpret_cast<PVOID*>(&m_pPartner)))) {
                m_pPartner = NULL;
            }
            partner->Release();
        }
        if (m_pPartner != NULL && NT_SUCCESS(m_pPartner->AddLinkedStream(this))) {
            m_bLinkedToPartner = TRUE;
        }
    } else {
        m_Config.Partner = reinterpret_cast<ULONG_PTR>(static_cast<PHOOK3DCONTROL>(this));
    }
    m_bOpened = TRUE;
    return STATUS_SUCCESS;
}

VOID CHook3dStream::CleanUp3d() {
    KeWaitForSingleObject(&m_Mutex, Executive, KernelMode, FALSE, NULL);
    while (m_pLinked != NULL) {
        PLINKED_STREAM node = m_pLinked;
        m_pLinked = node->Next;
        ExFreePoolWithTag(node, HOOK_3D_TAG);
    }
    KeReleaseMutex(&m_Mutex, FALSE);
    SetListenerAllocation(0);
    SetStream3d(0);
    if (m_pPartner != NULL) {
        if (m_bLinkedToPartner) {
            m_pPartner->RemoveLinkedStream(this);
            m_bLinkedToPartner = FALSE;
        }
        m_pPartner->Release();
        m_pPartner = NULL;
    }
    m_bOpened = FALSE;
}

NTSTATUS CHook3dStream::SetStream3d(ULONG State) {
    PSTREAM3DCONTROL control = NULL;
    if (m_pStream == NULL ||
        !NT_SUCCESS(m_pStream->QueryInterface(IID_IStream3dControl, reinterpret_cast<PVOID*>(&control))) ||
        control == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status = STATUS_SUCCESS;
    if (State != m_ul3dState) {
        ULONG value = State;
        status = control->Enable3D(STREAM_VERB_SET, &value);
        if (NT_SUCCESS(status)) {
            m_ul3dState = State;
        }
    }
    control->Release();
    return status;
}

NTSTATUS CHook3dStream::SetListenerAllocation(ULONG State) {
    if (State == m_ulListenerAllocated) {
        return STATUS_SUCCESS;
    }
    if (!(m_Config.Flags & HOOK_FLAG_PRIMARY)) {
        return STATUS_UNSUCCESSFUL;
    }
    ULONG value = State;
    NTSTATUS status = SendProperty(SendListener, KSPROPERTY_TYPE_SET, KSPROPSETID_DirectSound3DListener,
                                   DS3D_ALLOCATION, sizeof(value), &value);
    if (NT_SUCCESS(status)) {
        m_ulListenerAllocated = State;
        if (State != 0) {
            SendProperty(SendBuffer, KSPROPERTY_TYPE_GET, KSPROPSETID_DirectSound3DBuffer, 0, DS3D_ALL_BYTES,
                         &m_BufferCache);
            SendProperty(SendListener, KSPROPERTY_TYPE_GET, KSPROPSETID_DirectSound3DListener, 0, DS3D_ALL_BYTES,
                         &m_ListenerCache);
        }
    }
    return status;
}

NTSTATUS CHook3dStream::SendProperty(SendKind Kind, ULONG Verb, REFGUID Set, ULONG Id, ULONG ValueSize, PVOID Value) {
    if (m_pTarget == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    if (m_pStream == NULL) {
        return STATUS_SUCCESS;
    }
    PMINIPORTWAVECYCLIC miniport = NULL;
    PSTREAM3DCONTROL control = NULL;
    if (!NT_SUCCESS(m_pTarget->QueryInterface(IID_IMiniportWaveCyclic, reinterpret_cast<PVOID*>(&miniport))) ||
        !NT_SUCCESS(m_pStream->QueryInterface(IID_IStream3dControl, reinterpret_cast<PVOID*>(&control))) ||
        miniport == NULL || control == NULL) {
        if (miniport != NULL) {
            miniport->Release();
        }
        if (control != NULL) {
            control->Release();
        }
        return STATUS_INVALID_PARAMETER;
    }
    const BOOLEAN ds3d = Kind == SendBuffer || Kind == SendListener;
    PCPROPERTY_ITEM item = {&Set, Id,
                            ds3d ? ULONG(KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET)
                                 : ULONG(KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT),
                            NULL};
    PCPROPERTY_REQUEST request;
    RtlZeroMemory(&request, sizeof(request));
    request.MajorTarget = miniport;
    request.MinorTarget = m_pStream;
    request.Node = ULONG(-1);
    request.PropertyItem = &item;
    request.Verb = Verb;
    // Every 3D stream of one primary names the same listener.
    request.InstanceSize = sizeof(m_Config.Partner);
    request.Instance = &m_Config.Partner;
    request.ValueSize = ValueSize;
    request.Value = Value;
    NTSTATUS status;
    switch (Kind) {
    case SendBuffer:
        status = control->Ds3dBufferProperty(&request);
        break;
    case SendListener:
        status = control->Ds3dListenerProperty(&request);
        break;
    case SendOther:
        status = control->VoiceProperty(&request);
        break;
    default:
        status = control->VoicePropertySupport(&request);
        break;
    }
    control->Release();
    miniport->Release();
    return status;
}

NTSTATUS CHook3dStream::Forward(SendKind Kind, ULONG Verb, REFGUID Set, ULONG Id, ULONG GivenSize, ULONG NeededSize,
                                PVOID Data, PVOID CacheSlot) {
    if (GivenSize == 0 || Data == NULL || CacheSlot == NULL || GivenSize < NeededSize) {
        return STATUS_INVALID_PARAMETER;
    }
    switch (Verb) {
    case 1:
        return SendProperty(Kind, KSPROPERTY_TYPE_GET, Set, Id, NeededSize, Data);
    case 2: {
        const NTSTATUS status = SendProperty(Kind, KSPROPERTY_TYPE_SET, Set, Id, NeededSize, Data);
        if (NT_SUCCESS(status) && CacheSlot != Data) {
            RtlCopyMemory(CacheSlot, Data, NeededSize);
        }
        return status;
    }
    case 4:
        // Deferred: kept until the commit sends the whole record.
        RtlCopyMemory(CacheSlot, Data, NeededSize);
        if (IsEqualGUIDAligned(Set, KSPROPSETID_DirectSound3DBuffer)) {
            m_bBufferDirty = TRUE;
        } else {
            m_bListenerDirty = TRUE;
        }
        return STATUS_SUCCESS;
    default:
        return STATUS_INVALID_PARAMETER;
    }
}

STDMETHODIMP_(NTSTATUS) CHook3dStream::Ds3dBuffer(ULONG Command, ULONG Verb, PVOID Data, ULONG Length) {
    PAGED_CODE();
    if (Data == NULL || Length == 0 || m_ul3dState == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    auto bytes = static_cast<PUCHAR>(Data);
    auto cache = reinterpret_cast<PUCHAR>(&m_BufferCache);
    if (Command == BufferAll) {
        // A 4-byte word, then the record: shorter data cannot hold it.
        if (Length < sizeof(ULONG)) {
            return STATUS_INVALID_PARAMETER;
        }
        return Forward(SendBuffer, Verb, KSPROPSETID_DirectSound3DBuffer, 0, Length - sizeof(ULONG), DS3D_ALL_BYTES,
                       bytes + sizeof(ULONG), cache);
    }
    for (const DS3D_FIELD& field : kBufferFields) {
        if (Command == BufferAll + field.Id) {
            return Forward(SendBuffer, Verb, KSPROPSETID_DirectSound3DBuffer, field.Id, Length, field.Needed, Data,
                           cache + field.Offset);
        }
    }
    return STATUS_INVALID_PARAMETER;
}

STDMETHODIMP_(NTSTATUS) CHook3dStream::Ds3dListener(ULONG Command, ULONG Verb, PVOID Data, ULONG Length) {
    PAGED_CODE();
    if (m_ul3dState == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    if (Command == ListenerCommit) {
        return CommitDeferred();
    }
    auto bytes = static_cast<PUCHAR>(Data);
    auto cache = reinterpret_cast<PUCHAR>(&m_ListenerCache);
    if (Command == ListenerAll) {
        if (Data == NULL || Length < sizeof(ULONG)) {
            return STATUS_INVALID_PARAMETER;
        }
        const NTSTATUS status = Forward(SendListener, Verb, KSPROPSETID_DirectSound3DListener, 0,
                                        Length - sizeof(ULONG), DS3D_ALL_BYTES, bytes + sizeof(ULONG), cache);
        if (NT_SUCCESS(status) && Verb == 1) {
            *static_cast<PULONG>(Data) = LISTENER_ALL_WORD;
        }
        return status;
    }
    for (const DS3D_FIELD& field : kListenerFields) {
        if (Command == ListenerAll + field.Id) {
            return Forward(SendListener, Verb, KSPROPSETID_DirectSound3DListener, field.Id, Length, field.Needed, Data,
                           cache + field.Offset);
        }
    }
    return STATUS_INVALID_PARAMETER;
}

STDMETHODIMP_(NTSTATUS) CHook3dStream::KsProperty(ULONG Command, ULONG Verb, PVOID Request, ULONG Length) {
    PAGED_CODE();
    if (Request == NULL || Length == 0 || m_ul3dState == 0 || Length < KS_REQUEST_BYTES) {
        return STATUS_INVALID_PARAMETER;
    }
    // {set GUID; u32 id; u32 value size; value}
    auto bytes = static_cast<PUCHAR>(Request);
    GUID set;
    ULONG id;
    ULONG valueSize;
    RtlCopyMemory(&set, bytes, sizeof(set));
    RtlCopyMemory(&id, bytes + 16, sizeof(id));
    RtlCopyMemory(&valueSize, bytes + 20, sizeof(valueSize));
    if (Command == KsPropertyValue) {
        // Compared without forming size + 24, which could wrap.
        if (valueSize > Length - KS_REQUEST_BYTES) {
            return STATUS_INVALID_PARAMETER;
        }
        return SendProperty(SendOther, Verb == 1 ? KSPROPERTY_TYPE_GET : KSPROPERTY_TYPE_SET, set, id, valueSize,
                            bytes + KS_REQUEST_BYTES);
    }
    if (Command == KsPropertySupport) {
        KSPROPERTY_DESCRIPTION description;
        RtlZeroMemory(&description, sizeof(description));
        const NTSTATUS status =
            SendProperty(SendSupport, KSPROPERTY_TYPE_BASICSUPPORT, set, id, sizeof(description), &description);
        if (NT_SUCCESS(status)) {
            RtlCopyMemory(bytes + 20, &description.AccessFlags, sizeof(ULONG));
        }
        return status;
    }
    return STATUS_INVALID_PARAMETER;
}

STDMETHODIMP_(NTSTATUS) CHook3dStream::CommitDeferred() {
    PAGED_CODE();
    if (m_bListenerDirty) {
        m_bListenerDirty = FALSE;
        const NTSTATUS status = Forward(SendListener, 2, KSPROPSETID_DirectSound3DListener, 0, DS3D_ALL_BYTES,
                                        DS3D_ALL_BYTES, &m_ListenerCache, &m_ListenerCache);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    if (m_bBufferDirty) {
        m_bBufferDirty = FALSE;
        const NTSTATUS status = Forward(SendBuffer, 2, KSPROPSETID_DirectSound3DBuffer, 0, DS3D_ALL_BYTES,
                                        DS3D_ALL_BYTES, &m_BufferCache, &m_BufferCache);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    KeWaitForSingleObject(&m_Mutex, Executive, KernelMode, FALSE, NULL);
    for (PLINKED_STREAM node = m_pLinked; node != NULL; node = node->Next) {
        node->Stream->CommitDeferred();
    }
    KeReleaseMutex(&m_Mutex, FALSE);
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CHook3dStream::AddLinkedStream(IHook3dControl* Stream) {
    PAGED_CODE();
    if (Stream == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    auto node = static_cast<PLINKED_STREAM>(ExAllocatePoolWithTag(NonPagedPool, sizeof(LINKED_STREAM), HOOK_3D_TAG));
    if (node == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    node->Stream = Stream;
    node->Next = NULL;
    KeWaitForSingleObject(&m_Mutex, Executive, KernelMode, FALSE, NULL);
    PLINKED_STREAM* tail = &m_pLinked;
    while (*tail != NULL) {
        tail = &(*tail)->Next;
    }
    *tail = node;
    KeReleaseMutex(&m_Mutex, FALSE);
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CHook3dStream::RemoveLinkedStream(IHook3dControl* Stream) {
    PAGED_CODE();
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    KeWaitForSingleObject(&m_Mutex, Executive, KernelMode, FALSE, NULL);
    for (PLINKED_STREAM* link = &m_pLinked; Stream != NULL && *link != NULL; link = &(*link)->Next) {
        if ((*link)->Stream == Stream) {
            PLINKED_STREAM node = *link;
            *link = node->Next;
            ExFreePoolWithTag(node, HOOK_3D_TAG);
            status = STATUS_SUCCESS;
            break;
        }
    }
    KeReleaseMutex(&m_Mutex, FALSE);
    return status;
}

// ---------------------------------------------------------------- CHookCaptureStream

CHookCaptureStream::CHookCaptureStream(PUNKNOWN OuterUnknown) : CSharedBufferUser(OuterUnknown) {}

CHookCaptureStream::~CHookCaptureStream() {
    CleanUp();
}

NTSTATUS CHookCaptureStream::Init(const UVEK_STREAM_DESCRIPTION* Description, PULONG Frames, PMINIPORTEXT Target,
                                  const HOOK_CONFIG* Config) {
    PAGED_CODE();
    if (Description == NULL || Target == NULL || Config == NULL || Frames == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    m_pTarget = Target;
    m_Config = *Config;
    NTSTATUS status = Target->QueryInterface(IID_ICaptureRouter, reinterpret_cast<PVOID*>(&m_pRouter));
    if (NT_SUCCESS(status)) {
        status = m_pRouter->QueryInterface(IID_ICaptureControl, reinterpret_cast<PVOID*>(&m_pControl));
    } else {
        m_pRouter = NULL;
    }
    if (NT_SUCCESS(status)) {
        status = Attach(Description, Frames);
    } else {
        m_pControl = NULL;
    }
    if (!NT_SUCCESS(status)) {
        DbgPrint("[CHookCaptureStream::Init] 0x%08X\n", status);
        CleanUp();
    }
    return status;
}

NTSTATUS CHookCaptureStream::CreateConverter(const WAVEFORMATEX* Source, PSRC_FORMAT_RECORD Record,
                                             PFXSTAGE* Converter) {
    Record->Ring = &m_Ring;
    Record->ClientFormat.wFormatTag = Source->wFormatTag;
    Record->ClientFormat.nChannels = Source->nChannels;
    Record->ClientFormat.nSamplesPerSec = Source->nSamplesPerSec;
    Record->ClientFormat.wBitsPerSample = Source->wBitsPerSample;
    Record->ClientFormat.nBlockAlign = static_cast<USHORT>(Source->wBitsPerSample * Source->nChannels / 8);
    Record->ClientFormat.nAvgBytesPerSec = Record->ClientFormat.nBlockAlign * Source->nSamplesPerSec;
    PFXSTAGE converter = NULL;
    NTSTATUS status = CreateSampleRateConverter(&converter, NULL);
    if (NT_SUCCESS(status)) {
        status = converter->SetFormat(Record, sizeof(*Record));
    }
    if (!NT_SUCCESS(status)) {
        if (converter != NULL) {
            converter->Release();
        }
        return status;
    }
    *Converter = converter;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS)
CHookCaptureStream::OnCreateDma(const UVEK_STREAM_DESCRIPTION* Description, PULONG Frames, PSHAREDBUFFER* Buffer) {
    PAGED_CODE();
    if (Description == NULL || Frames == NULL || Buffer == NULL || m_pTarget == NULL || m_pRouter == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    *Buffer = NULL;
    HOOK_DATA_FORMAT format;
    PWAVEFORMATEX wave = NULL;
    NTSTATUS status = BuildHookDataFormat(Description, &format);
    if (NT_SUCCESS(status)) {
        status = m_pTarget->ValidateFormat(TRUE, &format.DataFormat, &wave);
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ULONG frames = *Frames;
    if (frames == 0) {
        // 50 ms at 48 kHz and above.
        frames = Description->SampleRate >= 48000 ? Description->SampleRate / 20 : HOOK_CAPTURE_FRAMES;
    }
    ULONG bytes = 0;
    if (!RangeFits(Description->BlockAlign, frames, &bytes)) {
        return STATUS_INVALID_PARAMETER;
    }
    status = CSharedBuffer::Create(&m_pShared, 0, bytes);
    if (!NT_SUCCESS(status) || m_pShared == NULL) {
        m_pShared = NULL;
        return NT_SUCCESS(status) ? STATUS_INSUFFICIENT_RESOURCES : status;
    }
    m_pShared->SetHeaderValue1(0);
    m_Ring.Buffer = static_cast<PUCHAR>(m_pShared->GetData());
    m_Ring.Size = static_cast<LONG>(bytes);
    m_Ring.WritePos = 0;
    m_Ring.Format = FxFormat(*Description);

    // The router answers with its own format in place of the request.
    WAVEFORMATEX router = *wave;
    router.wFormatTag =
        (m_Config.Flags & HOOK_FLAG_DIRECT) ? CAPTURE_TAG_PLAIN : static_cast<USHORT>(Description->FormatTag);
    status = m_pRouter->RegisterStream(this, &router);
    router.wFormatTag = wave->wFormatTag;
    if (!NT_SUCCESS(status)) {
        CleanUp();
        return status;
    }
    m_bRegistered = TRUE;
    if (router.nSamplesPerSec == m_Ring.Format.nSamplesPerSec &&
        router.wBitsPerSample == m_Ring.Format.wBitsPerSample) {
        m_Source.Ring = &m_Ring;
        m_Source.ClientFormat = m_Ring.Format;
    } else {
        PFXSTAGE converter = NULL;
        status = CreateConverter(&router, &m_Source, &converter);
        if (!NT_SUCCESS(status)) {
            CleanUp();
            return status;
        }
        m_pConverter = converter;
    }
    m_ulFrames = frames;
    *Frames = frames;
    m_pShared->AddRef();
    *Buffer = m_pShared;
    return STATUS_SUCCESS;
}

VOID CHookCaptureStream::CleanUp() {
    if (RunState() != 0) {
        OnSetState(0);
    }
    if (m_pControl != NULL) {
        m_pControl->Release();
        m_pControl = NULL;
    }
    if (m_pRouter != NULL) {
        if (m_bRegistered) {
            m_pRouter->UnregisterStream(this);
            m_bRegistered = FALSE;
        }
        m_pRouter->Release();
        m_pRouter = NULL;
    }
    PFXSTAGE converter =
        static_cast<PFXSTAGE>(InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&m_pConverter), NULL));
    if (converter != NULL) {
        converter->Release();
    }
    if (m_pShared != NULL) {
        m_pShared->Release();
        m_pShared = NULL;
    }
    m_Ring.Buffer = NULL;
    m_Ring.Size = 0;
}

STDMETHODIMP_(ULONG) CHookCaptureStream::GetFrames() {
    return m_ulFrames;
}

STDMETHODIMP_(NTSTATUS) CHookCaptureStream::OnSetState(ULONG State) {
    PAGED_CODE();
    if (State == RunState()) {
        return STATUS_SUCCESS;
    }
    if (m_pShared == NULL || m_pControl == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status;
    if (State != 0) {
        status = m_pControl->StreamStarted(this);
    } else {
        // The router's tick stops writing before the ring is cleared.
        InterlockedExchange(&m_lRunState, 0);
        m_pControl->StreamStopped(this);
        m_Ring.WritePos = 0;
        m_pShared->SetHeaderValue1(0);
        if (m_Ring.Buffer != NULL) {
            RtlFillMemory(m_Ring.Buffer, static_cast<SIZE_T>(m_Ring.Size),
                          m_Ring.Format.wBitsPerSample == 8 ? 0x80 : 0);
        }
        status = STATUS_SUCCESS;
    }
    if (NT_SUCCESS(status)) {
        InterlockedExchange(&m_lRunState, LONG(State));
    }
    return status;
}

NTSTATUS CHookCaptureStream::Write(PVOID Data, ULONG Bytes) {
    if (RunState() == 0 || Data == NULL || Bytes == 0 || m_Ring.Buffer == NULL || m_Ring.Size <= 0) {
        return STATUS_SUCCESS;
    }
    PFXSTAGE converter = m_pConverter;
    if (converter != NULL) {
        if (m_Source.ClientFormat.nBlockAlign != 0) {
            converter->Process(Data, Bytes / m_Source.ClientFormat.nBlockAlign);
        }
    } else {
        // A piece longer than the ring keeps wrapping inside it.
        const ULONG size = static_cast<ULONG>(m_Ring.Size);
        auto source = static_cast<const UCHAR*>(Data);
        ULONG offset = static_cast<ULONG>(m_Ring.WritePos) % size;
        while (Bytes != 0) {
            const ULONG piece = Bytes < size - offset ? Bytes : size - offset;
            RtlCopyMemory(m_Ring.Buffer + offset, source, piece);
            source += piece;
            Bytes -= piece;
            offset = (offset + piece) % size;
        }
        m_Ring.WritePos = static_cast<LONG>(offset);
    }
    if (m_pShared != NULL && m_Ring.Format.nBlockAlign != 0) {
        // The client reads the position (in frames) before the data.
        m_pShared->SetHeaderValue1(static_cast<ULONG>(m_Ring.WritePos) / m_Ring.Format.nBlockAlign);
    }
    return STATUS_SUCCESS;
}

NTSTATUS CHookCaptureStream::FormatChanged(const WAVEFORMATEX* Format) {
    if (Format == NULL) {
        return STATUS_NOT_IMPLEMENTED;
    }
    if (Format->nSamplesPerSec == m_Source.ClientFormat.nSamplesPerSec &&
        Format->wBitsPerSample == m_Source.ClientFormat.wBitsPerSample) {
        return STATUS_SUCCESS;
    }
    SRC_FORMAT_RECORD record;
    PFXSTAGE converter = NULL;
    NTSTATUS status = CreateConverter(Format, &record, &converter);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    PFXSTAGE old =
        static_cast<PFXSTAGE>(InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&m_pConverter), NULL));
    m_Source = record;
    InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&m_pConverter), converter);
    if (m_pShared != NULL) {
        // Tells the client that the source's format changed.
        m_pShared->SetHeaderValue0(2);
    }
    if (old != NULL) {
        old->Release();
    }
    return STATUS_SUCCESS;
}
