// WAV dump writer: CQueuedFile, a kernel file that hands blocks between the
// caller and the file through a ring of buffers and system work items (so
// blocks may be handed over at DISPATCH_LEVEL), and CWaveFileWriter, the
// RIFF/WAVE layer over it.
#pragma once

#include <ntddk.h>
#include <ksmedia.h>

#include "pooltag.h"

#define WAVE_DUMP_POOL_TAG       PoolTag("PRMD")
#define QUEUED_FILE_BUFFER_TAG   PoolTag("FBAS")
#define WAVE_HEADER_CHUNK_TAG    PoolTag("FWAV")
#define QUEUED_FILE_SLOTS        32
#define QUEUED_FILE_BUFFER_BYTES 24000

// The maker string of every WAV file written (RIFF INFO copyright field).
#define WAVE_DUMP_MAKER "Quorvel Electronics Inc."

class CQueuedFile;

// One queued transfer: the work item that runs it and what it moves. The
// offset and buffer index are fixed when the transfer is queued.
struct QUEUED_TRANSFER {
    PIO_WORKITEM WorkItem;
    CQueuedFile* Owner;
    PVOID Buffer;
    ULONG Bytes;
    volatile LONG References;  // 0 = free
    LONGLONG Offset;
    ULONG BufferIndex;
};

class CQueuedFile {
public:
    explicit CQueuedFile(PDEVICE_OBJECT DeviceObject);

    static PVOID operator new(size_t Size, POOL_TYPE PoolType, ULONG Tag) noexcept;
    static void operator delete(PVOID Block);

    virtual ~CQueuedFile();
    virtual NTSTATUS Open(PCUNICODE_STRING Path, BOOLEAN Write);
    virtual VOID Close();
    virtual NTSTATUS SetBufferSize(ULONG Size);
    virtual NTSTATUS Prefetch();
    virtual NTSTATUS ResetByteCount();
    virtual NTSTATUS Read(PVOID Buffer, ULONG Bytes, PULONG BytesRead, PLARGE_INTEGER ByteOffset);
    virtual NTSTATUS Write(PVOID Buffer, ULONG Bytes, PULONG BytesWritten, PLARGE_INTEGER ByteOffset);
    virtual NTSTATUS Drain();
    virtual NTSTATUS GetByteCount(PULONGLONG Count);
    virtual NTSTATUS GetLastSlot(PULONG Slot);
    virtual NTSTATUS ReadBytes(PVOID Destination, ULONG Bytes);
    virtual NTSTATUS WriteBlock(const VOID* Data, ULONG Bytes);

protected:
    NTSTATUS QueueTransfer(ULONG BufferIndex, ULONG Bytes);
    NTSTATUS AcquireSlot(PULONG Slot);
    VOID ReleaseSlot(ULONG Slot);
    static IO_WORKITEM_ROUTINE TransferWorker;
    VOID Lock();
    VOID Unlock();
    VOID FreeBuffers();
    VOID WaitForTransfers();

    PDEVICE_OBJECT m_DeviceObject;
    HANDLE m_FileHandle;
    IO_STATUS_BLOCK m_IoStatus;
    PUCHAR m_Buffers[QUEUED_FILE_SLOTS];
    ULONG m_CurrentIndex;
    ULONG m_Offset;
    ULONG m_BufferSize;
    ULONG m_HighestSlot;
    ULONG m_LastSlot;
    ULONGLONG m_ByteCount;
    ULONG m_Open;
    ULONG m_DrainState;  // 0 accepting, 1 draining, 2 drained
    KMUTEX m_Mutex;
    KEVENT m_DrainEvent;
    QUEUED_TRANSFER* m_Slots[QUEUED_FILE_SLOTS];
    ULONG m_Mode;  // 1 write, 0 read
    ULONG m_Error;
    // Where the next queued transfer goes in the file, and the transfers
    // queued and not yet finished (Close waits for them before freeing).
    volatile LONG64 m_NextOffset;
    volatile LONG m_InFlight;
    volatile LONG m_BufferQueued[QUEUED_FILE_SLOTS];
};

class CWaveFileWriter : public CQueuedFile {
public:
    explicit CWaveFileWriter(PDEVICE_OBJECT DeviceObject);
    ~CWaveFileWriter() override;

    NTSTATUS Drain() override;  // Finalize takes the drain's place
    virtual NTSTATUS OpenWave(PCUNICODE_STRING Path, BOOLEAN Write, PWAVEFORMATEX Format);

private:
    NTSTATUS Finalize();
    NTSTATUS WriteHeader(ULONG DataSize);
    NTSTATUS WriteTrailer(LONGLONG Offset);
    NTSTATUS ParseHeader();
    NTSTATUS ReadChunkHeader(LONGLONG Offset, PULONG Id, PULONG Size);

    ULONG m_RiffId;
    ULONG m_RiffSize;
    ULONG m_WaveId;
    ULONG m_FmtId;
    ULONG m_FmtSize;
    ULONG m_DataId;
    ULONG m_DataSize;
    ULONG m_ListId;
    ULONG m_ListSize;
    ULONG m_InfoId;
    ULONG m_IcopId;
    ULONG m_IcopSize;
    UCHAR m_Format[sizeof(WAVEFORMATEXTENSIBLE)];
};
