// The hooked render stream: the client's buffer played through an internal
// render stream of the target pair.
#include "hookstream.h"

#include "ksmedia.h"
#include "renderstream.h"

#define FULL_VOLUME        65535
#define SILENT_LEVEL       LONG(0x80000000)
#define HOOK_RENDER_FRAMES 2048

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
    if (!HookBufferBytes(Description->BlockAlign, frames, &bytes)) {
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
