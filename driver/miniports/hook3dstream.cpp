// The hooked 3D stream: a hooked render stream whose 3D buffer and listener
// properties reach the target pair's 3D renderer.
#include "hookstream.h"

#include "ksmedia.h"
#include "renderstream.h"

#define DS3D_ALL_BYTES    60
#define DS3D_ALLOCATION   8
#define LISTENER_ALL_WORD 64
#define KS_REQUEST_BYTES  24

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

}  // namespace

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
