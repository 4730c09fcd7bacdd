// CDmaChannelBuffer: the driver's own IDmaChannel, either a thin wrapper over
// a master channel of the port or a plain buffer in non-paged pool. Streams and
// the adapter's DMA engines embed it and replace single operations.
#pragma once

#include <ntddk.h>
#include <portcls.h>
#include <stdunk.h>

// The port master channel's fixed common buffer.
#define DMA_CHANNEL_MAXIMUM 0x50000
// The pool buffer of a channel without a port.
#define DMA_CHANNEL_POOL_SIZE 16384

class CDmaChannelBuffer : public IDmaChannel, public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    explicit CDmaChannelBuffer(PUNKNOWN OuterUnknown);
    ~CDmaChannelBuffer() override;

    // Makes a separate channel object; *Channel receives its IDmaChannel.
    static NTSTATUS Create(PPORTWAVECYCLIC Port, PDMACHANNEL* Channel);

    NTSTATUS Init(PPORTWAVECYCLIC Port);

    STDMETHODIMP_(NTSTATUS) AllocateBuffer(ULONG BufferSize, PPHYSICAL_ADDRESS PhysicalAddressConstraint) override;
    STDMETHODIMP_(void) FreeBuffer() override;
    STDMETHODIMP_(ULONG) TransferCount() override;
    STDMETHODIMP_(ULONG) MaximumBufferSize() override;
    STDMETHODIMP_(ULONG) AllocatedBufferSize() override;
    STDMETHODIMP_(ULONG) BufferSize() override;
    STDMETHODIMP_(void) SetBufferSize(ULONG BufferSize) override;
    STDMETHODIMP_(PVOID) SystemAddress() override;
    STDMETHODIMP_(PHYSICAL_ADDRESS) PhysicalAddress() override;
    STDMETHODIMP_(PADAPTER_OBJECT) GetAdapterObject() override;
    STDMETHODIMP_(void) CopyTo(PVOID Destination, PVOID Source, ULONG ByteCount) override;
    STDMETHODIMP_(void) CopyFrom(PVOID Destination, PVOID Source, ULONG ByteCount) override;

    // True when [Pointer, Pointer + Count) lies inside the allocated buffer.
    BOOLEAN SpanInside(PVOID Pointer, ULONG Count);

private:
    PDMACHANNEL m_pPortChannel;
    ULONG m_ulAllocatedSize;
    ULONG m_ulBufferSize;  // 0: the allocated size applies
    PVOID m_pPoolBuffer;
};
