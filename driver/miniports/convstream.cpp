// CConvStream: the converter's render stream, its buffer, its attach to
// converter 0 at RUN, the pull the DSP host makes, and its channel levels.
#include "convstream.h"

#include "convdsphost.h"
#include "pooltag.h"
#include "regaccess.h"
#include "wavestream.h"

#define CONV_STREAM_POOL_TAG PoolTag("CvSt")
#define UNITY_SCALE          0x10000

FLOAT DbToGain(LONG Level) {
    return DbToLinearFloat(Level);
}

CConvStream::CChannel::CChannel(PUNKNOWN OuterUnknown, CConvStream* Stream)
    : CDmaChannelBuffer(OuterUnknown, CONV_STREAM_POOL_TAG, 0), m_pStream(Stream) {}

CConvStream::CConvStream(PUNKNOWN OuterUnknown) : CUnknown(OuterUnknown), m_Channel(GetOuterUnknown(), this) {}

CConvStream::~CConvStream() {
    if (m_pMutex != NULL) {
        KeWaitForSingleObject(m_pMutex, Executive, KernelMode, FALSE, NULL);
        InterlockedExchange(&m_lState, KSSTATE_STOP);
        if (m_pConverter != NULL) {
            Disconnect();
        }
        KeReleaseMutex(m_pMutex, FALSE);
    }
    m_Channel.FreeBuffer();
    PUNKNOWN* held[] = {reinterpret_cast<PUNKNOWN*>(&m_pManager), reinterpret_cast<PUNKNOWN*>(&m_pServiceGroup),
                        reinterpret_cast<PUNKNOWN*>(&m_pPort), reinterpret_cast<PUNKNOWN*>(&m_pExtension)};
    for (PUNKNOWN* slot : held) {
        if (*slot != NULL) {
            (*slot)->Release();
            *slot = NULL;
        }
    }
}

STDMETHODIMP_(NTSTATUS) CConvStream::NonDelegatingQueryInterface(REFIID Iid, PVOID* Object) {
    if (IsEqualGUIDAligned(Iid, IID_IUnknown) || IsEqualGUIDAligned(Iid, IID_IMiniportWaveCyclicStream)) {
        *Object = PVOID(static_cast<IMiniportWaveCyclicStream*>(this));
    } else if (IsEqualGUIDAligned(Iid, IID_IDmaChannel)) {
        *Object = PVOID(static_cast<IDmaChannel*>(&m_Channel));
    } else if (IsEqualGUIDAligned(Iid, IID_IDrmAudioStream)) {
        *Object = PVOID(static_cast<IDrmAudioStream*>(this));
    } else if (IsEqualGUIDAligned(Iid, IID_IStreamVolumeControl)) {
        *Object = PVOID(static_cast<IStreamVolumeControl*>(this));
    } else {
        *Object = NULL;
        return STATUS_INVALID_PARAMETER;
    }
    AddRef();
    return STATUS_SUCCESS;
}

NTSTATUS CConvStream::ValidateFormat(PKSDATAFORMAT DataFormat, PWAVEFORMATEX* Format) {
    NTSTATUS status = m_pExtension->ValidateFormat(m_bCapture, DataFormat, Format);
    if (NT_SUCCESS(status)) {
        status = m_pManager->IsFormatSupported(m_bCapture, *Format);
    }
    return NT_SUCCESS(status) ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

NTSTATUS CConvStream::Init(PMINIPORTEXT Extension, PPORTWAVECYCLIC Port, PSERVICEGROUP ServiceGroup, ULONG PinId,
                           BOOLEAN Capture, PKSDATAFORMAT DataFormat, PDEVICE_OBJECT DeviceObject, PKMUTEX Mutex,
                           PCONVMANAGER Manager) {
    PAGED_CODE();
    m_ulPinId = PinId;
    m_bCapture = Capture;
    m_lState = KSSTATE_STOP;
    m_ulNotifyInterval = 2;
    m_ulPosition = 0;
    for (ULONG& scale : m_Scale) {
        scale = UNITY_SCALE;
    }
    if (Extension == NULL || Port == NULL || ServiceGroup == NULL || Manager == NULL || Mutex == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    m_pExtension = Extension;
    m_pPort = Port;
    m_pServiceGroup = ServiceGroup;
    m_pManager = Manager;
    m_pMutex = Mutex;
    Extension->AddRef();
    Port->AddRef();
    ServiceGroup->AddRef();
    Manager->AddRef();

    PWAVEFORMATEX wave = NULL;
    NTSTATUS status = ValidateFormat(DataFormat, &wave);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    m_Format = *wave;
    m_Format.cbSize = 0;
    m_AttachFormat = m_RateFormat = m_Format;

    ULONG size;
    const ULONG osLevel = GetOsVersionLevel();
    if (osLevel == 5 || osLevel == 6) {
        size = 3072;
    } else {
        size = m_Format.nBlockAlign * 2048;
        if (m_Format.nSamplesPerSec > 48000) {
            size *= m_Format.nSamplesPerSec / 48000;
        }
    }
    m_Channel.SetMaximumBufferSize(2 * size);
    status = m_Channel.AllocateBuffer(2 * size, NULL);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    KeWaitForSingleObject(m_pMutex, Executive, KernelMode, FALSE, NULL);
    m_pManager->CountFreeConverters();
    KeReleaseMutex(m_pMutex, FALSE);
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------- state

STDMETHODIMP_(NTSTATUS) CConvStream::SetState(KSSTATE State) {
    PAGED_CODE();
    KeWaitForSingleObject(m_pMutex, Executive, KernelMode, FALSE, NULL);
    NTSTATUS status = STATUS_SUCCESS;
    const KSSTATE current = CurrentState();
    if (State != current) {
        if (State == KSSTATE_STOP) {
            m_ulPosition = 0;
        }
        if (State != KSSTATE_RUN && m_pConverter != NULL) {
            Disconnect();
        }
        if (State == KSSTATE_RUN) {
            status = Connect();
        }
        if (NT_SUCCESS(status)) {
            InterlockedExchange(&m_lState, State);
        }
    }
    KeReleaseMutex(m_pMutex, FALSE);
    return status;
}

NTSTATUS CConvStream::Connect() {
    if (CurrentState() == KSSTATE_RUN) {
        return STATUS_SUCCESS;
    }
    if (m_Format.nBlockAlign == 0 || m_pConverter != NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    CONV_ATTACH_REQUEST request;
    RtlZeroMemory(&request, sizeof(request));
    request.Capture = m_bCapture ? 1 : 0;
    request.Format = m_AttachFormat;
    NTSTATUS status = m_pManager->Attach(&request, &m_pConverter);
    if (!NT_SUCCESS(status)) {
        m_pConverter = NULL;
        DbgPrint("[CConvStream::Connect] no converter for the stream 0x%08X\n", status);
        return status;
    }
    PCONVDSPSOURCE source = NULL;
    if (NT_SUCCESS(m_pConverter->QueryInterface(IID_IConvDspSource, reinterpret_cast<PVOID*>(&source))) &&
        source != NULL) {
        source->SetSource(static_cast<IConvPullSource*>(this));
        source->Release();
    }
    SendInputLevels();
    status = m_pConverter->Start();
    if (!NT_SUCCESS(status)) {
        Disconnect();
    }
    return status;
}

// Stops and gives back the converter; the caller holds the mutex.
VOID CConvStream::Disconnect() {
    PCONVSTAGE converter = m_pConverter;
    converter->Stop();
    PCONVDSPSOURCE source = NULL;
    if (NT_SUCCESS(converter->QueryInterface(IID_IConvDspSource, reinterpret_cast<PVOID*>(&source))) &&
        source != NULL) {
        source->SetSource(NULL);
        source->Release();
    }
    m_pManager->Detach(converter);
    m_pConverter = NULL;
    converter->Release();
}

STDMETHODIMP_(NTSTATUS) CConvStream::SetFormat(PKSDATAFORMAT DataFormat) {
    PAGED_CODE();
    if (CurrentState() == KSSTATE_RUN) {
        return STATUS_UNSUCCESSFUL;
    }
    PWAVEFORMATEX wave = NULL;
    NTSTATUS status = ValidateFormat(DataFormat, &wave);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (wave->nSamplesPerSec == m_Format.nSamplesPerSec && wave->nChannels == m_Format.nChannels &&
        wave->wBitsPerSample == m_Format.wBitsPerSample) {
        return STATUS_SUCCESS;
    }
    m_Format = *wave;
    m_Format.cbSize = 0;
    m_AttachFormat = m_RateFormat = m_Format;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(ULONG) CConvStream::SetNotificationFreq(ULONG Interval, PULONG FramingSize) {
    if (FramingSize != NULL) {
        *FramingSize =
            m_Format.nSamplesPerSec * m_ulNotifyInterval / 1000 * (m_Format.wBitsPerSample / 8) * m_Format.nChannels;
    }
    return m_ulNotifyInterval;
}

STDMETHODIMP_(NTSTATUS) CConvStream::GetPosition(PULONG Position) {
    if (Position == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    *Position = m_ulPosition;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CConvStream::NormalizePhysicalPosition(PLONGLONG PhysicalPosition) {
    const LONGLONG frameBytes = static_cast<LONGLONG>(m_Format.nChannels) * (m_Format.wBitsPerSample / 8);
    if (frameBytes == 0 || m_Format.nSamplesPerSec == 0) {
        return STATUS_UNSUCCESSFUL;
    }
    *PhysicalPosition = (10000000 / frameBytes) * *PhysicalPosition / static_cast<LONGLONG>(m_Format.nSamplesPerSec);
    return STATUS_SUCCESS;
}

STDMETHODIMP_(void) CConvStream::Silence(PVOID Buffer, ULONG ByteCount) {
    if (m_Channel.SpanInside(Buffer, ByteCount)) {
        RtlFillMemory(Buffer, ByteCount, m_Format.wBitsPerSample == 8 ? 0x80 : 0);
    }
}

STDMETHODIMP_(NTSTATUS) CConvStream::SetContentId(ULONG ContentId, PCDRMRIGHTS DrmRights) {
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------- the pull

STDMETHODIMP_(NTSTATUS) CConvStream::ReadData(PVOID* Destination, PULONG ByteCount) {
    if (Destination == NULL || ByteCount == NULL || *Destination == NULL || *ByteCount == 0) {
        return STATUS_UNSUCCESSFUL;
    }
    const ULONG size = m_Channel.BufferSize();
    auto out = static_cast<PUCHAR>(*Destination);
    if (m_Channel.Data() == NULL || size == 0) {
        RtlZeroMemory(out, *ByteCount);
        return STATUS_SUCCESS;
    }
    // However much is asked for, every copy stays inside the buffer.
    ULONG position = m_ulPosition % size;
    ULONG left = *ByteCount;
    while (left != 0) {
        const ULONG piece = left < size - position ? left : size - position;
        RtlCopyMemory(out, m_Channel.Data() + position, piece);
        out += piece;
        left -= piece;
        position = (position + piece) % size;
    }
    m_ulPosition = position;
    if (CurrentState() == KSSTATE_RUN) {
        m_pPort->Notify(m_pServiceGroup);
    }
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------- levels

ULONG CConvStream::ChannelCount() const {
    const ULONG count = m_Format.nChannels < 2 ? 2 : m_Format.nChannels;
    return count > CONV_STREAM_CHANNELS ? CONV_STREAM_CHANNELS : count;
}

BOOLEAN CConvStream::StoreMirrored(LONG* Table, LONG Channel, LONG Value) {
    const ULONG count = ChannelCount();
    if (Channel < 0 || static_cast<ULONG>(Channel) >= count) {
        return FALSE;
    }
    Table[Channel] = Value;
    if (count >= 4) {
        Table[2] = Table[0];
        Table[3] = Table[1];
    }
    if (count >= 6) {
        Table[4] = Table[0];
        Table[5] = Table[1];
        const LONG louder = Table[0] > Table[1] ? Table[0] : Table[1];
        Table[2] = Table[3] = louder;
    }
    if (count >= 8) {
        Table[6] = Table[0];
        Table[7] = Table[1];
    }
    return TRUE;
}

VOID CConvStream::SendInputLevels() {
    if (m_pConverter == NULL) {
        return;
    }
    PCONVDSPCONTROL control = NULL;
    if (!NT_SUCCESS(m_pConverter->QueryInterface(IID_IConvDspControl, reinterpret_cast<PVOID*>(&control))) ||
        control == NULL) {
        return;
    }
    ConvLevelBlock levels;
    RtlZeroMemory(&levels, sizeof(levels));
    levels.Selector = 1;
    const ULONG channels = m_Format.nChannels < CONV_STREAM_CHANNELS ? m_Format.nChannels : CONV_STREAM_CHANNELS;
    for (ULONG i = 0; i < channels; ++i) {
        levels.Gain[i] = DbToGain(m_Volume[i]);
        if (m_Scale[i] != UNITY_SCALE) {
            levels.Gain[i] *= static_cast<FLOAT>(m_Scale[i]) / 65536.0f;
        }
    }
    control->ChannelLevels(CONV_OP_SET, &levels);
    control->Release();
}

STDMETHODIMP_(NTSTATUS) CConvStream::ChannelVolume(ULONG Verb, LONG Channel, PLONG Value, ULONG Scale) {
    if (Value == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    const ULONG count = ChannelCount();
    if (Verb == CONV_OP_GET) {
        if (Channel == -1) {
            *Value = m_Volume[0];
        } else if (Channel >= 0 && static_cast<ULONG>(Channel) < count) {
            *Value = m_Volume[Channel];
        } else {
            return STATUS_INVALID_PARAMETER;
        }
        return STATUS_SUCCESS;
    }
    if (Verb != CONV_OP_SET) {
        return STATUS_INVALID_PARAMETER;
    }
    if (Channel == -1) {
        for (ULONG i = 0; i < count; ++i) {
            m_Volume[i] = *Value;
            m_Scale[i] = Scale;
        }
    } else {
        if (!StoreMirrored(m_Volume, Channel, *Value)) {
            return STATUS_INVALID_PARAMETER;
        }
        m_Scale[Channel] = Scale;
        // The mirrored pairs take the front pair's scales.
        for (ULONG i = 2; i < count; ++i) {
            m_Scale[i] = m_Scale[i % 2];
        }
    }
    SendInputLevels();
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CConvStream::ChannelLevel(ULONG Verb, LONG Channel, PLONG Value) {
    if (Value == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    const ULONG count = ChannelCount();
    if (Verb == CONV_OP_GET) {
        if (Channel == -1) {
            *Value = m_Level[0];
        } else if (Channel >= 0 && static_cast<ULONG>(Channel) < count) {
            *Value = m_Level[Channel];
        } else {
            return STATUS_INVALID_PARAMETER;
        }
        return STATUS_SUCCESS;
    }
    if (Verb != CONV_OP_SET) {
        return STATUS_INVALID_PARAMETER;
    }
    if (Channel == -1) {
        for (ULONG i = 0; i < count; ++i) {
            m_Level[i] = *Value;
        }
        return STATUS_SUCCESS;
    }
    return StoreMirrored(m_Level, Channel, *Value) ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

STDMETHODIMP_(NTSTATUS) CConvStream::SamplingRate(ULONG Verb, PULONG Value) {
    if (Value == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    if (Verb == CONV_OP_GET) {
        *Value = m_RateFormat.nSamplesPerSec;
    } else if (Verb == CONV_OP_SET) {
        m_RateFormat.nSamplesPerSec = *Value;
    } else {
        return STATUS_INVALID_PARAMETER;
    }
    return STATUS_SUCCESS;
}
