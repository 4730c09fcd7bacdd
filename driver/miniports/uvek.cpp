// The low-latency channel's group routing and the group-0 system handler.
#include "uvek.h"

#include "devicecontext.h"
#include "pooltag.h"
#include "regaccess.h"

#define UVEK_POOL_TAG PoolTag("UVEK")

namespace {

const UCHAR kHelloTag[4] = {'U', 'V', 'E', 'K'};
const UCHAR kInterfaceVersion[4] = {1, 0, 0, 5};

ULONG ReadWord(const UCHAR* Bytes) {
    ULONG value;
    RtlCopyMemory(&value, Bytes, sizeof(value));
    return value;
}

}  // namespace

// ---------------------------------------------------------------- CUvekChannel

NTSTATUS CreateUvekChannel(CUvekChannel** Channel, PUNKNOWN OuterUnknown, PDEVICE_OBJECT DeviceObject) {
    PAGED_CODE();
    *Channel = NULL;
    auto channel = new (NonPagedPool, UVEK_POOL_TAG) CUvekChannel(OuterUnknown);
    if (channel == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    channel->NonDelegatingAddRef();
    NTSTATUS status = channel->Init(DeviceObject);
    if (!NT_SUCCESS(status)) {
        channel->NonDelegatingRelease();
        return status;
    }
    *Channel = channel;
    return STATUS_SUCCESS;
}

CUvekChannel::~CUvekChannel() {
    if (m_bExitRegistered) {
        UnregisterProcessExitCallback(&m_ProcessExit);
    }
    if (m_pContext != NULL) {
        m_pContext->UvekChannel = NULL;
    }
}

STDMETHODIMP_(NTSTATUS) CUvekChannel::NonDelegatingQueryInterface(REFIID Iid, PVOID* Object) {
    if (IsEqualGUIDAligned(Iid, IID_IUnknown)) {
        *Object = PVOID(PUNKNOWN(static_cast<PUVEKCHANNELREGISTER>(this)));
    } else if (IsEqualGUIDAligned(Iid, IID_IUvekChannelRegister)) {
        *Object = PVOID(static_cast<PUVEKCHANNELREGISTER>(this));
    } else if (IsEqualGUIDAligned(Iid, IID_IUvekChannelDispatch)) {
        *Object = PVOID(static_cast<PUVEKCHANNELDISPATCH>(this));
    } else {
        *Object = NULL;
        return STATUS_INVALID_PARAMETER;
    }
    static_cast<PUNKNOWN>(*Object)->AddRef();
    return STATUS_SUCCESS;
}

NTSTATUS CUvekChannel::Init(PDEVICE_OBJECT DeviceObject) {
    PDeviceContext context = GetDeviceContext(DeviceObject);
    if (context == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    m_pContext = context;
    // No reference: the field lives only as long as this object.
    context->UvekChannel = static_cast<PUVEKCHANNELDISPATCH>(this);
    m_bExitRegistered = NT_SUCCESS(RegisterProcessExitCallback(&m_ProcessExit, OnProcessExit, this));
    return STATUS_SUCCESS;
}

VOID CUvekChannel::OnProcessExit(PVOID Context, HANDLE ProcessId) {
    PAGED_CODE();
    auto self = static_cast<CUvekChannel*>(Context);
    for (PUVEKCHANNELDISPATCH handler : self->m_Handlers) {
        PUVEKPROCESSDISCONNECT disconnect = NULL;
        if (handler != NULL &&
            NT_SUCCESS(handler->QueryInterface(IID_IUvekProcessDisconnect, reinterpret_cast<PVOID*>(&disconnect)))) {
            disconnect->DisconnectProcess(ProcessId);
            disconnect->Release();
        }
    }
}

STDMETHODIMP_(NTSTATUS) CUvekChannel::Register(ULONG Group, PUVEKCHANNELDISPATCH Handler) {
    if (Group >= UVEK_GROUPS) {
        return STATUS_UNSUCCESSFUL;
    }
    if (Handler != NULL) {
        if (m_Handlers[Group] != NULL) {
            return STATUS_UNSUCCESSFUL;
        }
        m_Handlers[Group] = Handler;
        return STATUS_SUCCESS;
    }
    if (m_Handlers[Group] == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    m_Handlers[Group] = NULL;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CUvekChannel::Dispatch(PVOID Buffer, ULONG Length) {
    if (Buffer == NULL || Length < UVEK_HEADER_BYTES) {
        return STATUS_UNSUCCESSFUL;
    }
    UVEK_HEADER header;
    RtlCopyMemory(&header, Buffer, sizeof(header));
    // Compared without forming 24 + payload length, which could wrap.
    if (header.Group >= UVEK_GROUPS || header.PayloadLength > Length - UVEK_HEADER_BYTES) {
        return STATUS_UNSUCCESSFUL;
    }
    PUVEKCHANNELDISPATCH handler = m_Handlers[header.Group];
    if (handler == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    handler->AddRef();
    NTSTATUS status = handler->Dispatch(Buffer, Length);
    handler->Release();
    return status;
}

STDMETHODIMP_(NTSTATUS) CUvekChannel::DisconnectAll() {
    for (PUVEKCHANNELDISPATCH handler : m_Handlers) {
        if (handler != NULL) {
            handler->AddRef();
            handler->DisconnectAll();
            handler->Release();
        }
    }
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------- CUvekSys

NTSTATUS CreateUvekSys(CUvekSys** Sys, PUNKNOWN OuterUnknown, PDEVICE_OBJECT DeviceObject, CUvekChannel* Channel,
                       const GUID* Identity, ULONG Flags) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(Flags);
    *Sys = NULL;
    ULONG enabled = 0;
    RegAccessDeviceSettingBinary(DeviceObject, REGACCESS_READ, &enabled, sizeof(enabled), WSTR("UvekSys"));
    if (enabled == 0) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    auto sys = new (NonPagedPool, UVEK_POOL_TAG) CUvekSys(OuterUnknown);
    if (sys == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    sys->NonDelegatingAddRef();
    NTSTATUS status = sys->Init(DeviceObject, Channel, Identity);
    if (!NT_SUCCESS(status)) {
        sys->NonDelegatingRelease();
        return status;
    }
    *Sys = sys;
    return STATUS_SUCCESS;
}

CUvekSys::~CUvekSys() {
    if (m_pChannel != NULL) {
        if (m_bRegistered) {
            m_pChannel->Register(m_ulGroup, NULL);
        }
        m_pChannel->Release();
    }
}

STDMETHODIMP_(NTSTATUS) CUvekSys::NonDelegatingQueryInterface(REFIID Iid, PVOID* Object) {
    if (IsEqualGUIDAligned(Iid, IID_IUnknown) || IsEqualGUIDAligned(Iid, IID_IUvekChannelDispatch)) {
        *Object = PVOID(static_cast<PUVEKCHANNELDISPATCH>(this));
    } else {
        *Object = NULL;
        return STATUS_INVALID_PARAMETER;
    }
    static_cast<PUNKNOWN>(*Object)->AddRef();
    return STATUS_SUCCESS;
}

NTSTATUS CUvekSys::Init(PDEVICE_OBJECT DeviceObject, PUVEKCHANNELREGISTER Channel, const GUID* Identity) {
    if (DeviceObject == NULL || Channel == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    m_pDeviceObject = DeviceObject;
    m_pChannel = Channel;
    m_pChannel->AddRef();
    m_Identity = *Identity;
    m_ulGroup = 0;
    // The check key is a setting rather than a constant built into the
    // driver; without one the shipped default applies.
    m_CheckKey = UVEK_DEFAULT_CHECK_KEY;
    RegAccessDeviceSettingBinary(DeviceObject, REGACCESS_READ, &m_CheckKey, sizeof(m_CheckKey), WSTR("UvekCheckKey"));
    NTSTATUS status = m_pChannel->Register(m_ulGroup, static_cast<PUVEKCHANNELDISPATCH>(this));
    m_bRegistered = NT_SUCCESS(status);
    return status;
}

STDMETHODIMP_(NTSTATUS) CUvekSys::Dispatch(PVOID Buffer, ULONG Length) {
    if (Buffer == NULL || Length == 0 || Length < UVEK_HEADER_BYTES) {
        return STATUS_INVALID_PARAMETER;
    }
    UVEK_HEADER header;
    RtlCopyMemory(&header, Buffer, sizeof(header));
    if (header.PayloadLength > Length - UVEK_HEADER_BYTES || header.Command != 0 || header.Direction != 2) {
        return STATUS_INVALID_PARAMETER;
    }
    return DispatchPayload(static_cast<PUCHAR>(Buffer) + UVEK_HEADER_BYTES, header.PayloadLength);
}

STDMETHODIMP_(NTSTATUS) CUvekSys::DisconnectAll() {
    return STATUS_SUCCESS;
}

NTSTATUS CUvekSys::DispatchPayload(PUCHAR Payload, ULONG PayloadLength) {
    if (PayloadLength < UVEK_PAYLOAD_BYTES) {
        return STATUS_INVALID_PARAMETER;
    }
    const ULONG command = ReadWord(Payload);
    const ULONG version = ReadWord(Payload + 4);
    const ULONG dataLength = ReadWord(Payload + 8);
    // The data must lie inside the payload it claims to be part of.
    if (dataLength > PayloadLength - UVEK_PAYLOAD_BYTES) {
        return STATUS_INVALID_PARAMETER;
    }
    PUCHAR data = Payload + UVEK_PAYLOAD_BYTES;
    if (command == 1 && dataLength >= 24 && version == 1) {
        return Hello(data);
    }
    if (command == 2 && dataLength >= 16 && version == 2) {
        return CheckFreshness(data);
    }
    if (command == 3 && dataLength >= 4 && version == 1) {
        return GetTotalLatency(data);
    }
    return STATUS_INVALID_PARAMETER;
}

NTSTATUS CUvekSys::Hello(PUCHAR Data) {
    if (!RtlEqualMemory(Data, kHelloTag, sizeof(kHelloTag))) {
        return STATUS_INVALID_PARAMETER;
    }
    RtlCopyMemory(Data + 4, kInterfaceVersion, sizeof(kInterfaceVersion));
    RtlCopyMemory(Data + 8, &m_Identity, sizeof(m_Identity));
    return STATUS_SUCCESS;
}

NTSTATUS CUvekSys::CheckFreshness(PUCHAR Data) {
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    ULONGLONG stamp;
    ULONGLONG check;
    RtlCopyMemory(&stamp, Data, sizeof(stamp));
    RtlCopyMemory(&check, Data + 8, sizeof(check));
    if (check != (stamp ^ m_CheckKey)) {
        DbgPrint("[CUvekSys::CheckFreshness] refused a forged token\n");
        return STATUS_INVALID_PARAMETER;
    }
    const ULONGLONG current = static_cast<ULONGLONG>(now.QuadPart);
    if (stamp > current) {
        DbgPrint("[CUvekSys::CheckFreshness] refused a token %llu units ahead\n", stamp - current);
        return STATUS_INVALID_PARAMETER;
    }
    if (current - stamp > UVEK_FRESHNESS_WINDOW) {
        DbgPrint("[CUvekSys::CheckFreshness] refused a token %llu units old\n", current - stamp);
        return STATUS_INVALID_PARAMETER;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CUvekSys::GetTotalLatency(PUCHAR Data) {
    PDeviceContext context = GetDeviceContext(m_pDeviceObject);
    if (context == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG total = 0;
    for (PMINIPORTEXT ext : context->MiniportExts) {
        if (ext == NULL) {
            continue;
        }
        ext->AddRef();
        ULONG counters[3] = {};
        if (NT_SUCCESS(ext->GetStreamState(&counters[0], &counters[1], &counters[2]))) {
            total += counters[0] + counters[1] + counters[2];
        }
        ext->Release();
    }
    RtlCopyMemory(Data, &total, sizeof(total));
    return STATUS_SUCCESS;
}
