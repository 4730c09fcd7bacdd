// CDmaChannelBuffer: a port master channel or a plain pool buffer behind the
// IDmaChannel the port moves stream data through.
#include "dmachannel.h"

#include "pooltag.h"

// Tag for the separate channel objects that Create makes and for the pool blocks of channels built
// with the short constructor. An allocation and its free must use the same tag, so the object
// keeps its own copy in m_ulPoolTag.
#define DMA_POOL_TAG PoolTag("CDMA")

CDmaChannelBuffer::CDmaChannelBuffer(PUNKNOWN OuterUnknown)
    : CDmaChannelBuffer(OuterUnknown, DMA_POOL_TAG, DMA_CHANNEL_MAXIMUM) {}

CDmaChannelBuffer::CDmaChannelBuffer(PUNKNOWN OuterUnknown, ULONG Tag, ULONG MaximumSize)
    : CUnknown(OuterUnknown),
      m_pPortChannel(NULL),
      m_ulAllocatedSize(0),
      m_ulBufferSize(0),
      m_pPoolBuffer(NULL),
      m_pData(NULL),
      m_pHolder(NULL),
      m_ulPoolTag(Tag),
      m_ulMaximumSize(MaximumSize),
      m_ulHeaderBytes(0),
      m_pBufferLock(NULL) {}

// The port channel, the pool block and the holder are each owned by this object. The holder's
// reference is the one taken over in AdoptBuffer. The buffer lock belongs to the stream and is
// left alone.
CDmaChannelBuffer::~CDmaChannelBuffer() {
    if (m_pPortChannel != NULL) {
        m_pPortChannel->Release();
        m_pPortChannel = NULL;
    }
    if (m_pPoolBuffer != NULL) {
        ExFreePoolWithTag(m_pPoolBuffer, m_ulPoolTag);
        m_pPoolBuffer = NULL;
    }
    if (m_pHolder != NULL) {
        m_pHolder->Release();
        m_pHolder = NULL;
    }
}

// The object starts with a count of zero. The reference added here keeps it alive through Init,
// the query adds the caller's, and the final release drops the first. On success the count goes 1,
// 2, 1. If Init or the query fails it goes 1, 0, which destroys the object and leaves *Channel
// NULL.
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

// Picks the form of the channel for its lifetime: with a port the storage comes from a master
// channel, without one it is a pool block. Later methods tell the two apart by whether
// m_pPortChannel is NULL.
NTSTATUS CDmaChannelBuffer::Init(PPORTWAVECYCLIC Port) {
    NTSTATUS status;
    if (Port != NULL) {
        m_ulAllocatedSize = m_ulBufferSize = DMA_CHANNEL_MAXIMUM;
        // Asks for 32-bit but not 64-bit DMA addresses, which fits the engines, since they program
        // just the low half of the physical address.
        status = Port->NewMasterDmaChannel(&m_pPortChannel, NULL, NULL, DMA_CHANNEL_MAXIMUM, TRUE, FALSE, Width8Bits,
                                           Compatible);
        if (NT_SUCCESS(status)) {
            status = m_pPortChannel->AllocateBuffer(DMA_CHANNEL_MAXIMUM, NULL);
        }
    } else {
        m_ulAllocatedSize = m_ulBufferSize = DMA_CHANNEL_POOL_SIZE;
        m_pPoolBuffer = ExAllocatePoolWithTag(NonPagedPoolCacheAligned, DMA_CHANNEL_POOL_SIZE, m_ulPoolTag);
        m_pData = static_cast<PUCHAR>(m_pPoolBuffer);
        status = m_pPoolBuffer != NULL ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
        if (NT_SUCCESS(status)) {
            RtlZeroMemory(m_pPoolBuffer, DMA_CHANNEL_POOL_SIZE);
        }
    }
    // A failed AllocateBuffer can leave a port channel already made, so it is released here. The
    // sizes go back to zero so that SystemAddress returns NULL instead of a buffer that does not
    // exist.
    if (!NT_SUCCESS(status)) {
        if (m_pPortChannel != NULL) {
            m_pPortChannel->Release();
            m_pPortChannel = NULL;
        }
        m_ulAllocatedSize = m_ulBufferSize = 0;
    }
    return status;
}

// Replaces storage, holder, data pointer and size as one step under the stream's lock, so a reader
// holding that lock never sees a new pointer with an old size. Ownership of Block and of Holder's
// reference passes to the channel.
VOID CDmaChannelBuffer::SwapBuffer(PUCHAR Block, PUNKNOWN Holder, PUCHAR Data, ULONG Size) {
    KIRQL irql = PASSIVE_LEVEL;
    if (m_pBufferLock != NULL) {
        KeAcquireSpinLock(m_pBufferLock, &irql);
    }
    PVOID oldBlock = m_pPoolBuffer;
    PUNKNOWN oldHolder = m_pHolder;
    m_pPoolBuffer = Block;
    m_pHolder = Holder;
    m_pData = Data;
    m_ulAllocatedSize = Size;
    // Drops any smaller size set for the old buffer, so BufferSize reports the new allocation in
    // full.
    m_ulBufferSize = 0;
    // With a lock set this runs at DISPATCH_LEVEL, so an override must not wait, touch paged
    // memory or take the same lock again.
    BufferChanged();
    if (m_pBufferLock != NULL) {
        KeReleaseSpinLock(m_pBufferLock, irql);
    }
    // Freed only once the stream can no longer reach it.
    if (oldBlock != NULL) {
        ExFreePoolWithTag(oldBlock, m_ulPoolTag);
    }
    if (oldHolder != NULL) {
        oldHolder->Release();
    }
}

VOID CDmaChannelBuffer::AdoptBuffer(PUNKNOWN Holder, PVOID Data, ULONG Size) {
    SwapBuffer(NULL, Holder, static_cast<PUCHAR>(Data), Size);
}

// An adopted buffer leaves m_pPoolBuffer NULL, so the result is NULL for it even when header bytes
// are configured.
PULONG CDmaChannelBuffer::Header() const {
    return m_ulHeaderBytes != 0 ? static_cast<PULONG>(m_pPoolBuffer) : NULL;
}

STDMETHODIMP_(NTSTATUS)
CDmaChannelBuffer::AllocateBuffer(ULONG BufferSize, PPHYSICAL_ADDRESS PhysicalAddressConstraint) {
    UNREFERENCED_PARAMETER(PhysicalAddressConstraint);
    if (m_pPortChannel == NULL) {
        // The sum can wrap in 32 bits: 0xFFFFFFFC data bytes plus an 8-byte header give 4. A sum
        // below BufferSize reveals that, and the request is refused.
        const ULONG bytes = BufferSize + m_ulHeaderBytes;
        if (BufferSize == 0 || bytes < BufferSize) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        // The new block is obtained and filled before the old one is given up, so a failed
        // allocation leaves the current buffer in use.
        auto block = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPoolCacheAligned, bytes, m_ulPoolTag));
        if (block == NULL) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        if (m_ulHeaderBytes != 0) {
            RtlZeroMemory(block, m_ulHeaderBytes);
            reinterpret_cast<PULONG>(block)[0] = BufferSize;
        }
        RtlFillMemory(block + m_ulHeaderBytes, BufferSize, FillByte());
        SwapBuffer(block, NULL, block + m_ulHeaderBytes, BufferSize);
        return STATUS_SUCCESS;
    }
    if (BufferSize > DMA_CHANNEL_MAXIMUM) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The master channel's memory was allocated once in Init, so resizing just changes the sizes.
    // They must be set before the clearing below, because SystemAddress returns NULL while the
    // allocated size is zero.
    m_ulAllocatedSize = m_ulBufferSize = BufferSize;
    RtlZeroMemory(SystemAddress(), BufferSize);
    return STATUS_SUCCESS;
}

// In the port form the common buffer stays with the master channel. Zero sizes hide it, and a
// later AllocateBuffer brings it back into use.
STDMETHODIMP_(void) CDmaChannelBuffer::FreeBuffer() {
    if (m_pPortChannel == NULL) {
        SwapBuffer(NULL, NULL, NULL, 0);
    }
    m_ulAllocatedSize = m_ulBufferSize = 0;
}

STDMETHODIMP_(ULONG) CDmaChannelBuffer::TransferCount() {
    return m_ulAllocatedSize;
}

STDMETHODIMP_(ULONG) CDmaChannelBuffer::MaximumBufferSize() {
    return m_ulMaximumSize;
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
    return m_pPortChannel != NULL ? m_pPortChannel->SystemAddress() : m_pData;
}

// A pool block has no address to hand to the hardware, so zero is reported for it, as for a port
// channel whose buffer was freed.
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
    // Comparing Count with the space left avoids adding it to a pointer, which could wrap. With
    // 16384 bytes allocated and Pointer at offset 16000, a Count of 384 passes and 385 fails. A
    // Count of zero passes even at the very end.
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
