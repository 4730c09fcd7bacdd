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
    // A stream's own buffer: pool blocks tagged Tag, MaximumSize the largest
    // buffer the channel reports.
    CDmaChannelBuffer(PUNKNOWN OuterUnknown, ULONG Tag, ULONG MaximumSize);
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

    // ---- the stream form
    VOID SetMaximumBufferSize(ULONG MaximumSize) { m_ulMaximumSize = MaximumSize; }
    // The pool block carries HeaderBytes in front of the data; AllocateBuffer
    // writes the data size into its first ULONG and zeroes the rest.
    VOID SetHeaderBytes(ULONG HeaderBytes) { m_ulHeaderBytes = HeaderBytes; }
    // The stream's lock: the buffer changes, and BufferChanged runs, under it.
    VOID SetBufferLock(PKSPIN_LOCK Lock) { m_pBufferLock = Lock; }
    // Takes a buffer whose samples live in an object of the stream's (one that
    // can be mapped to a client): Data, Size bytes, kept alive by Holder,
    // whose reference the channel takes over and releases with the buffer.
    VOID AdoptBuffer(PUNKNOWN Holder, PVOID Data, ULONG Size);
    // The data, the pool block's header (NULL without one) and the holder of
    // an adopted buffer (NULL for a pool block), as the stream sees them.
    PUCHAR Data() const { return m_pData; }
    PULONG Header() const;
    PUNKNOWN Holder() const { return m_pHolder; }
    ULONG Allocated() const { return m_ulAllocatedSize; }

protected:
    // The byte a new buffer's data are filled with.
    virtual UCHAR FillByte() { return 0; }
    // Runs after every change of the buffer (under the buffer lock, if any),
    // before the old storage is freed.
    virtual VOID BufferChanged() {}

private:
    VOID SwapBuffer(PUCHAR Block, PUNKNOWN Holder, PUCHAR Data, ULONG Size);

    PDMACHANNEL m_pPortChannel;
    ULONG m_ulAllocatedSize;
    ULONG m_ulBufferSize;  // 0: the allocated size applies
    PVOID m_pPoolBuffer;
    PUCHAR m_pData;      // the data of a pool block or of an adopted buffer
    PUNKNOWN m_pHolder;  // keeps an adopted buffer alive
    ULONG m_ulPoolTag;
    ULONG m_ulMaximumSize;
    ULONG m_ulHeaderBytes;
    PKSPIN_LOCK m_pBufferLock;
};
