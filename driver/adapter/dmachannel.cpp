// CDmaChannelBuffer: a port master channel or a plain pool buffer behind the
// IDmaChannel the port moves stream data through.
#include "dmachannel.h"

#include "pooltag.h"

#define DMA_POOL_TAG PoolTag("CDMA")

CDmaChannelBuffer::CDmaChannelBuffer(PUNKNOWN OuterUnknown) : CUnknown(OuterUnknown) {}

CDmaChannelBuffer::~CDmaChannelBuffer() {
    if (m_pPortChannel != NULL) {
        m_pPortChannel->Release();
        m_pPortChannel = NULL;
    }
    if (m_pPoolBuffer != NULL) {
        ExFreePoolWithTag(m_pPoolBuffer, DMA_POOL_TAG);
        m_pPoolBuffer = NULL;
    }
}

NTSTATUS CDmaChannelBuffer::Create(PPORTWAVECYCLIC Port, PDMACHANNEL* Channel) {
    *Channel = NULL;
    auto channel = new (NonPagedPool, DMA_POOL_TAG) CDmaChannelBuffer(NULL);
    if (channel == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    channel->NonDelegatingAddRef();
    NTSTATUS status = channel->Init(Port);
    if (NT_SUCCESS(status)) {
        status = channel->NonDelegatingQueryInterface(IID_IDmaChannel, reinterpret_cast<PVOID*>(Channel));
    }
    channel->NonDelegatingRelease();
    return status;
}

STDMETHODIMP_(NTSTATUS) CDmaChannelBuffer::NonDelegatingQueryInterface(REFIID Iid, PVOID* Object) {
    if (IsEqualGUIDAligned(Iid, IID_IUnknown) || IsEqualGUIDAligned(Iid, IID_IDmaChannel)) {
        *Object = PVOID(static_cast<PDMACHANNEL>(this));
        AddRef();
        return STATUS_SUCCESS;
    }
    *Object = NULL;
    return STATUS_INVALID_PARAMETER;
}

NTSTATUS CDmaChannelBuffer::Init(PPORTWAVECYCLIC Port) {
    NTSTATUS status;
    if (Port != NULL) {
        m_ulAllocatedSize = m_ulBufferSize = DMA_CHANNEL_MAXIMUM;
        status = Port->NewMasterDmaChannel(&m_pPortChannel, NULL, NULL, DMA_CHANNEL_MAXIMUM, TRUE, FALSE, Width8Bits,
                                           Compatible);
        if (NT_SUCCESS(status)) {
            status = m_pPortChannel->AllocateBuffer(DMA_CHANNEL_MAXIMUM, NULL);
        }
    } else {
        m_ulAllocatedSize = m_ulBufferSize = DMA_CHANNEL_POOL_SIZE;
        m_pPoolBuffer = ExAllocatePoolWithTag(NonPagedPoolCacheAligned, DMA_CHANNEL_POOL_SIZE, DMA_POOL_TAG);
        status = m_pPoolBuffer != NULL ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
        if (NT_SUCCESS(status)) {
            RtlZeroMemory(m_pPoolBuffer, DMA_CHANNEL_POOL_SIZE);
        }
    }
    if (!NT_SUCCESS(status)) {
        if (m_pPortChannel != NULL) {
            m_pPortChannel->Release();
            m_pPortChannel = NULL;
        }
        m_ulAllocatedSize = m_ulBufferSize = 0;
    }
    return status;
}

STDMETHODIMP_(NTSTATUS)
CDmaChannelBuffer::AllocateBuffer(ULONG BufferSize, PPHYSICAL_ADDRESS PhysicalAddressConstraint) {
    if (m_pPortChannel == NULL) {
        PVOID buffer = ExAllocatePoolWithTag(NonPagedPoolCacheAligned, BufferSize, DMA_POOL_TAG);
        if (buffer == NULL) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        if (m_pPoolBuffer != NULL) {
            ExFreePoolWithTag(m_pPoolBuffer, DMA_POOL_TAG);
        }
        m_pPoolBuffer = buffer;
    } else if (BufferSize > DMA_CHANNEL_MAXIMUM) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    m_ulAllocatedSize = m_ulBufferSize = BufferSize;
    RtlZeroMemory(SystemAddress(), BufferSize);
    return STATUS_SUCCESS;
}

STDMETHODIMP_(void) CDmaChannelBuffer::FreeBuffer() {
    if (m_pPortChannel == NULL && m_pPoolBuffer != NULL) {
        ExFreePoolWithTag(m_pPoolBuffer, DMA_POOL_TAG);
        m_pPoolBuffer = NULL;
    }
    m_ulAllocatedSize = m_ulBufferSize = 0;
}

STDMETHODIMP_(ULONG) CDmaChannelBuffer::TransferCount() {
    return m_ulAllocatedSize;
}

STDMETHODIMP_(ULONG) CDmaChannelBuffer::MaximumBufferSize() {
    return DMA_CHANNEL_MAXIMUM;
}

STDMETHODIMP_(ULONG) CDmaChannelBuffer::AllocatedBufferSize() {
    return m_ulAllocatedSize;
}

STDMETHODIMP_(ULONG) CDmaChannelBuffer::BufferSize() {
    return m_ulBufferSize != 0 ? m_ulBufferSize : m_ulAllocatedSize;
}

STDMETHODIMP_(void) CDmaChannelBuffer::SetBufferSize(ULONG BufferSize) {
    // A size past the allocation would let copies and the hardware run off
    // the buffer's end.
    m_ulBufferSize = BufferSize < m_ulAllocatedSize ? BufferSize : m_ulAllocatedSize;
}

STDMETHODIMP_(PVOID) CDmaChannelBuffer::SystemAddress() {
    if (m_ulAllocatedSize == 0) {
        return NULL;
    }
    return m_pPortChannel != NULL ? m_pPortChannel->SystemAddress() : m_pPoolBuffer;
}

STDMETHODIMP_(PHYSICAL_ADDRESS) CDmaChannelBuffer::PhysicalAddress() {
    if (m_pPortChannel != NULL && m_ulAllocatedSize != 0) {
        return m_pPortChannel->PhysicalAddress();
    }
    PHYSICAL_ADDRESS none;
    none.QuadPart = 0;
    return none;
}

STDMETHODIMP_(PADAPTER_OBJECT) CDmaChannelBuffer::GetAdapterObject() {
    return m_pPortChannel != NULL ? m_pPortChannel->GetAdapterObject() : NULL;
}

BOOLEAN CDmaChannelBuffer::SpanInside(PVOID Pointer, ULONG Count) {
    auto base = static_cast<PUCHAR>(SystemAddress());
    auto at = static_cast<PUCHAR>(Pointer);
    if (base == NULL || at == NULL || at < base || at > base + m_ulAllocatedSize) {
        return FALSE;
    }
    return Count <= static_cast<ULONG>(base + m_ulAllocatedSize - at);
}

STDMETHODIMP_(void) CDmaChannelBuffer::CopyTo(PVOID Destination, PVOID Source, ULONG ByteCount) {
    if (m_pPortChannel != NULL) {
        m_pPortChannel->CopyTo(Destination, Source, ByteCount);
    } else if (Source != NULL && SpanInside(Destination, ByteCount)) {
        RtlCopyMemory(Destination, Source, ByteCount);
    }
}

STDMETHODIMP_(void) CDmaChannelBuffer::CopyFrom(PVOID Destination, PVOID Source, ULONG ByteCount) {
    if (m_pPortChannel != NULL) {
        m_pPortChannel->CopyFrom(Destination, Source, ByteCount);
    } else if (Destination != NULL && SpanInside(Source, ByteCount)) {
        RtlCopyMemory(Destination, Source, ByteCount);
    }
}
