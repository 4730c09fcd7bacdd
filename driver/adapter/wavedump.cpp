// WAV dump writer: the queued kernel file with its buffer ring and transfer
// work items, and the RIFF/WAVE header, trailer and header parse over it.
#include "wavedump.h"

namespace {

// Chunk ids are packed like pool tags, so they can be written and compared as one ULONG. The array
// size of 5 admits only literals of four characters plus the terminator.
constexpr ULONG FourCc(const char (&Text)[5]) {
    return PoolTag(Text);
}

constexpr ULONG kMakerBytes = sizeof(WAVE_DUMP_MAKER) - 1;  // 24, no terminator
// With the wait below, a drain gives up after 1000 polls of 1 us, nominally about 1 ms.
constexpr ULONG kDrainPolls = 1000;
constexpr LONGLONG kDrainPollWait = -10;     // 1 us, relative
constexpr LONGLONG kCloseWait = -10 * 1000;  // 1 ms, relative
constexpr ULONG kAcquireAttempts = 5;

}  // namespace

// Zeroes the block before the constructor runs, as the constructor body sets only some of the
// fields. Being noexcept, a NULL return makes the new expression yield NULL without running the
// constructor.
PVOID CQueuedFile::operator new(size_t Size, POOL_TYPE PoolType, ULONG Tag) noexcept {
    PVOID block = ExAllocatePoolWithTag(PoolType, Size, Tag);
    if (block != NULL) {
        RtlZeroMemory(block, Size);
    }
    return block;
}

void CQueuedFile::operator delete(PVOID Block) {
    ExFreePool(Block);
}

CQueuedFile::CQueuedFile(PDEVICE_OBJECT DeviceObject) : m_DeviceObject(DeviceObject) {
    m_FileHandle = NULL;
    m_Open = 0;
    m_DrainState = 0;
    m_InFlight = 0;
    for (ULONG i = 0; i < QUEUED_FILE_SLOTS; ++i) {
        m_Buffers[i] = NULL;
        m_Slots[i] = NULL;
        m_BufferQueued[i] = 0;
    }
    KeInitializeMutex(&m_Mutex, 0);
    KeInitializeEvent(&m_DrainEvent, NotificationEvent, FALSE);
}

CQueuedFile::~CQueuedFile() {
    Close();
}

// Waits without a time limit, so it must not be called at DISPATCH_LEVEL. The path from WriteBlock
// through QueueTransfer and AcquireSlot can run there, which is why it uses interlocked operations
// in place of this mutex.
VOID CQueuedFile::Lock() {
    KeWaitForSingleObject(&m_Mutex, Executive, KernelMode, FALSE, NULL);
}

VOID CQueuedFile::Unlock() {
    KeReleaseMutex(&m_Mutex, FALSE);
}

// Clears each pointer after freeing it, so that a second Close frees nothing twice and WriteBlock
// and ReadBytes can tell that no buffer is there.
VOID CQueuedFile::FreeBuffers() {
    for (ULONG i = 0; i < QUEUED_FILE_SLOTS; ++i) {
        if (m_Buffers[i] != NULL) {
            ExFreePoolWithTag(m_Buffers[i], QUEUED_FILE_BUFFER_TAG);
            m_Buffers[i] = NULL;
        }
        if (m_Slots[i] != NULL) {
            ExFreePoolWithTag(m_Slots[i], QUEUED_FILE_BUFFER_TAG);
            m_Slots[i] = NULL;
        }
    }
}

// A drain that timed out leaves transfers running on the buffers; they are
// waited for, never freed under a running transfer.
VOID CQueuedFile::WaitForTransfers() {
    PAGED_CODE();
    ULONG waited = 0;
    // Comparing and exchanging 0 with 0 changes nothing and serves as an atomic read.
    while (InterlockedCompareExchange(&m_InFlight, 0, 0) != 0) {
        LARGE_INTEGER wait;
        wait.QuadPart = kCloseWait;
        KeDelayExecutionThread(KernelMode, FALSE, &wait);
        // At 1 ms per wait, this reports about once a second.
        if (++waited % 1000 == 0) {
            DbgPrint("[CQueuedFile::Close] still waiting for %ld transfers\n", m_InFlight);
        }
    }
}

// Closes a file that is still open, allocates the ring, opens the file and then resets the
// positions and counters. An existing file is overwritten in write mode and must already exist in
// read mode. On failure, Close releases whatever was obtained up to that point.
NTSTATUS CQueuedFile::Open(PCUNICODE_STRING Path, BOOLEAN Write) {
    PAGED_CODE();
    if (m_Open) {
        Close();
    }
    Lock();
    NTSTATUS status = STATUS_SUCCESS;
    if (Path == NULL) {
        status = STATUS_UNSUCCESSFUL;
    }
    if (NT_SUCCESS(status)) {
        m_BufferSize = QUEUED_FILE_BUFFER_BYTES;
        for (ULONG i = 0; i < QUEUED_FILE_SLOTS && NT_SUCCESS(status); ++i) {
            m_Buffers[i] = static_cast<PUCHAR>(
                ExAllocatePoolWithTag(NonPagedPoolCacheAligned, m_BufferSize, QUEUED_FILE_BUFFER_TAG));
            m_Slots[i] = static_cast<QUEUED_TRANSFER*>(
                ExAllocatePoolWithTag(NonPagedPoolCacheAligned, sizeof(QUEUED_TRANSFER), QUEUED_FILE_BUFFER_TAG));
            if (m_Buffers[i] == NULL || m_Slots[i] == NULL) {
                status = STATUS_UNSUCCESSFUL;
            } else {
                RtlZeroMemory(m_Buffers[i], m_BufferSize);
                RtlZeroMemory(m_Slots[i], sizeof(QUEUED_TRANSFER));
                // The work item receives only the slot as its context and finds its way back to
                // the file through Owner.
                m_Slots[i]->Owner = this;
            }
        }
    }
    if (NT_SUCCESS(status)) {
        m_Mode = Write ? 1 : 0;
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, const_cast<PUNICODE_STRING>(Path),
                                   OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
        if (Write) {
            // Synchronous I/O means that each later read or write has finished when the call
            // returns, so m_IoStatus can be used at once and the buffer reused.
            status = ZwCreateFile(&m_FileHandle, GENERIC_WRITE, &attributes, &m_IoStatus, NULL, FILE_ATTRIBUTE_NORMAL,
                                  0, FILE_OVERWRITE_IF, FILE_SYNCHRONOUS_IO_NONALERT, NULL, 0);
        } else {
            status = ZwCreateFile(&m_FileHandle, GENERIC_READ, &attributes, &m_IoStatus, NULL, FILE_ATTRIBUTE_NORMAL,
                                  FILE_SHARE_READ, FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT, NULL, 0);
        }
        if (NT_SUCCESS(status)) {
            m_Open = 1;
        } else {
            m_FileHandle = NULL;
        }
    }
    m_CurrentIndex = 0;
    m_Offset = 0;
    m_HighestSlot = 0;
    m_ByteCount = 0;
    m_Error = 0;
    m_DrainState = 0;
    m_NextOffset = 0;
    for (ULONG i = 0; i < QUEUED_FILE_SLOTS; ++i) {
        // Slots can be NULL here when an allocation failed partway through the ring.
        if (m_Slots[i] != NULL) {
            m_Slots[i]->References = 0;
        }
        m_BufferQueued[i] = 0;
    }
    Unlock();
    if (!NT_SUCCESS(status)) {
        DbgPrint("[CQueuedFile::Open] failed 0x%08X\n", status);
        // Comes after Unlock because Close waits for transfers, and their workers need the mutex.
        Close();
    }
    return status;
}

VOID CQueuedFile::Close() {
    PAGED_CODE();
    // Transfers a timed-out drain left running end first; then the drain (or
    // the WAV layer's finalize) runs with nothing in flight.
    WaitForTransfers();
    // State 1 is left by a drain that timed out. Drain refuses to start in any state but 0, so it
    // is set back for another try now that the transfers have ended.
    if (m_DrainState == 1) {
        m_DrainState = 0;
    }
    // State 2 means the drain has completed, so it is not run a second time.
    if (m_DrainState != 2) {
        Drain();
    }
    Lock();
    m_Open = 0;
    FreeBuffers();
    if (m_FileHandle != NULL) {
        ZwClose(m_FileHandle);
        m_FileHandle = NULL;
    }
    Unlock();
}

// The buffers only grow; a request at or below the current size changes nothing. No transfer may
// be queued, as the old buffers are freed here. OpenWave keeps to this by calling it after the
// header is parsed and before Prefetch and the first ReadBytes. After a failure the ring is
// incomplete, and OpenWave closes the file.
NTSTATUS CQueuedFile::SetBufferSize(ULONG Size) {
    PAGED_CODE();
    if (Size <= m_BufferSize) {
        return STATUS_SUCCESS;
    }
    for (ULONG i = 0; i < QUEUED_FILE_SLOTS; ++i) {
        if (m_Buffers[i] != NULL) {
            ExFreePoolWithTag(m_Buffers[i], QUEUED_FILE_BUFFER_TAG);
        }
        m_Buffers[i] =
            static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPoolCacheAligned, Size, QUEUED_FILE_BUFFER_TAG));
        if (m_Buffers[i] == NULL) {
            return STATUS_UNSUCCESSFUL;
        }
        RtlZeroMemory(m_Buffers[i], Size);
    }
    m_BufferSize = Size;
    return STATUS_SUCCESS;
}

// Fills buffers 0 and 1 directly, so that ReadBytes has data at once and one more buffer ready
// while the next is being fetched.
NTSTATUS CQueuedFile::Prefetch() {
    PAGED_CODE();
    Lock();
    m_ByteCount = 0;
    const BOOLEAN ready = m_Open && m_FileHandle != NULL;
    Unlock();
    if (!ready) {
        return STATUS_UNSUCCESSFUL;
    }
    for (ULONG i = 0; i < 2; ++i) {
        ULONG read = 0;
        LARGE_INTEGER offset;
        offset.QuadPart = m_NextOffset;
        NTSTATUS status = Read(m_Buffers[i], m_BufferSize, &read, &offset);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        // A short read near the end of the file leaves the rest of the buffer as zeros. The offset
        // still moves on by a whole buffer, so buffer i keeps its fixed place in the file.
        RtlZeroMemory(m_Buffers[i] + read, m_BufferSize - read);
        m_NextOffset = m_NextOffset + m_BufferSize;
    }
    m_CurrentIndex = 0;
    m_Offset = 0;
    return STATUS_SUCCESS;
}

NTSTATUS CQueuedFile::ResetByteCount() {
    Lock();
    m_ByteCount = 0;
    Unlock();
    return STATUS_SUCCESS;
}

// Any failure other than end of file sets m_Error, which refuses all further reads and writes
// until the next Open.
NTSTATUS CQueuedFile::Read(PVOID Buffer, ULONG Bytes, PULONG BytesRead, PLARGE_INTEGER ByteOffset) {
    PAGED_CODE();
    Lock();
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    if (m_Open && !m_Error && m_FileHandle != NULL) {
        status = ZwReadFile(m_FileHandle, NULL, NULL, NULL, &m_IoStatus, Buffer, Bytes, ByteOffset, NULL);
        if (status == STATUS_END_OF_FILE) {
            // Read-ahead past the last byte: nothing to add, not an error.
            m_IoStatus.Information = 0;
            status = STATUS_SUCCESS;
        }
        if (NT_SUCCESS(status)) {
            m_ByteCount += m_IoStatus.Information;
            if (BytesRead != NULL) {
                *BytesRead = ULONG(m_IoStatus.Information);
            }
        } else {
            m_Error = 1;
            if (BytesRead != NULL) {
                *BytesRead = 0;
            }
        }
    }
    Unlock();
    return status;
}

// Adds every successful write to m_ByteCount, header pieces included. That is why OpenWave resets
// the count after writing the header.
NTSTATUS CQueuedFile::Write(PVOID Buffer, ULONG Bytes, PULONG BytesWritten, PLARGE_INTEGER ByteOffset) {
    PAGED_CODE();
    Lock();
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    if (m_Open && !m_Error && m_FileHandle != NULL) {
        status = ZwWriteFile(m_FileHandle, NULL, NULL, NULL, &m_IoStatus, Buffer, Bytes, ByteOffset, NULL);
        if (NT_SUCCESS(status)) {
            m_ByteCount += m_IoStatus.Information;
            if (BytesWritten != NULL) {
                *BytesWritten = ULONG(m_IoStatus.Information);
            }
        } else {
            DbgPrint("[CQueuedFile::Write] failed 0x%08X; no further file I/O\n", status);
            m_Error = 1;
        }
    }
    Unlock();
    return status;
}

// Takes one reference on every slot for itself and polls until no transfer holds another. The
// state and these references both keep AcquireSlot from handing out slots in the meantime.
// STATUS_TIMEOUT means that transfers are still queued or running.
NTSTATUS CQueuedFile::Drain() {
    PAGED_CODE();
    Lock();
    if (!m_Open || m_FileHandle == NULL || m_DrainState != 0) {
        m_DrainState = 0;
        Unlock();
        return STATUS_UNSUCCESSFUL;
    }
    m_DrainState = 1;
    for (ULONG i = 0; i < QUEUED_FILE_SLOTS; ++i) {
        InterlockedIncrement(&m_Slots[i]->References);
    }
    KeResetEvent(&m_DrainEvent);
    Unlock();

    BOOLEAN busy = TRUE;
    for (ULONG poll = 0; poll < kDrainPolls && busy; ++poll) {
        busy = FALSE;
        for (ULONG i = 0; i < QUEUED_FILE_SLOTS; ++i) {
            // An idle slot holds just the drain's reference, so this trial increment gives 2. A
            // slot with a transfer holds two, and the increment gives 3.
            if (InterlockedIncrement(&m_Slots[i]->References) != 2) {
                busy = TRUE;
            }
            InterlockedDecrement(&m_Slots[i]->References);
        }
        if (busy) {
            LARGE_INTEGER wait;
            wait.QuadPart = kDrainPollWait;
            // Pauses for 1 us between polls. The mutex is not held here, so the workers can take
            // it and finish.
            KeWaitForSingleObject(&m_DrainEvent, Executive, KernelMode, FALSE, &wait);
        }
    }

    Lock();
    NTSTATUS status = STATUS_SUCCESS;
    if (busy) {
        for (ULONG i = 0; i < QUEUED_FILE_SLOTS; ++i) {
            // Gives back the drain's references, so each slot counts only its own transfer again.
            // The state stays at 1, which keeps refusing new transfers until Close resets it.
            InterlockedDecrement(&m_Slots[i]->References);
        }
        DbgPrint("[CQueuedFile::Drain] transfers still queued\n");
        status = STATUS_TIMEOUT;
    } else {
        m_DrainState = 2;
    }
    Unlock();
    return status;
}

NTSTATUS CQueuedFile::GetByteCount(PULONGLONG Count) {
    if (Count == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    Lock();
    *Count = m_ByteCount;
    Unlock();
    return STATUS_SUCCESS;
}

NTSTATUS CQueuedFile::GetLastSlot(PULONG Slot) {
    if (Slot == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    Lock();
    *Slot = m_LastSlot;
    Unlock();
    return STATUS_SUCCESS;
}

// Copies out of the current buffer and, each time one is used up, queues a refill two places
// ahead. When buffer 0 is done, buffer 2 is fetched while reading goes on in buffer 1.
NTSTATUS CQueuedFile::ReadBytes(PVOID Destination, ULONG Bytes) {
    auto out = static_cast<PUCHAR>(Destination);
    while (Bytes != 0 && m_Open) {
        PUCHAR buffer = m_Buffers[m_CurrentIndex];
        if (buffer == NULL) {
            break;
        }
        const ULONG held = m_BufferSize - m_Offset;
        // When Bytes equals held, the offset ends at the buffer's end. The next call then finds 0
        // bytes held, queues the refill and moves on before it copies anything.
        if (held >= Bytes) {
            RtlCopyMemory(out, buffer + m_Offset, Bytes);
            m_Offset += Bytes;
            return STATUS_SUCCESS;
        }
        RtlCopyMemory(out, buffer + m_Offset, held);
        out += held;
        Bytes -= held;
        m_Offset = 0;
        NTSTATUS status = QueueTransfer((m_CurrentIndex + 2) % QUEUED_FILE_SLOTS, m_BufferSize);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        m_CurrentIndex = (m_CurrentIndex + 1) % QUEUED_FILE_SLOTS;
    }
    return STATUS_SUCCESS;
}

// Copies the block into the current buffer and queues it, so the caller may reuse Data on return.
// Each block takes a whole buffer, however small it is. Blocks must be handed over one at a time,
// since m_CurrentIndex is changed without a lock. A refused block moves neither the index nor the
// file offset.
NTSTATUS CQueuedFile::WriteBlock(const VOID* Data, ULONG Bytes) {
    if (!m_Open) {
        return STATUS_UNSUCCESSFUL;
    }
    PUCHAR buffer = m_Buffers[m_CurrentIndex];
    if (buffer == NULL || Bytes == 0 || Bytes > m_BufferSize) {
        return STATUS_UNSUCCESSFUL;
    }
    // A buffer whose transfer has not run yet is not refilled: the block is
    // refused as when every slot is busy.
    if (InterlockedCompareExchange(&m_BufferQueued[m_CurrentIndex], 0, 0) != 0) {
        return STATUS_UNSUCCESSFUL;
    }
    RtlCopyMemory(buffer, Data, Bytes);
    NTSTATUS status = QueueTransfer(m_CurrentIndex, Bytes);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    m_CurrentIndex = (m_CurrentIndex + 1) % QUEUED_FILE_SLOTS;
    return STATUS_SUCCESS;
}

NTSTATUS CQueuedFile::QueueTransfer(ULONG BufferIndex, ULONG Bytes) {
    PUCHAR buffer = m_Buffers[BufferIndex];
    if (buffer == NULL || Bytes == 0) {
        return STATUS_UNSUCCESSFUL;
    }
    ULONG slot = 0;
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    // Another caller's trial increment can make a free slot look taken for a moment, so the search
    // is repeated a few times before giving up.
    for (ULONG attempt = 0; attempt < kAcquireAttempts && !NT_SUCCESS(status); ++attempt) {
        status = AcquireSlot(&slot);
    }
    if (!NT_SUCCESS(status)) {
        return STATUS_UNSUCCESSFUL;
    }
    QUEUED_TRANSFER* transfer = m_Slots[slot];
    transfer->Buffer = buffer;
    transfer->Bytes = Bytes;
    transfer->BufferIndex = BufferIndex;
    // Allocated before the file offset is claimed, so a failure here hands back the slot without
    // leaving a gap in the file.
    transfer->WorkItem = IoAllocateWorkItem(m_DeviceObject);
    if (transfer->WorkItem == NULL) {
        ReleaseSlot(slot);
        return STATUS_UNSUCCESSFUL;
    }
    // The block's place in the file is fixed now, in the order blocks are
    // handed over, whatever order the work items run in.
    transfer->Offset = InterlockedExchangeAdd64(&m_NextOffset, Bytes);
    // Both marks are set before the work item is queued, because it may run at once and clear
    // them. Set afterwards, the buffer could stay marked as queued with no transfer left to clear
    // it.
    InterlockedExchange(&m_BufferQueued[BufferIndex], 1);
    InterlockedIncrement(&m_InFlight);
    IoQueueWorkItem(transfer->WorkItem, TransferWorker, DelayedWorkQueue, transfer);
    return STATUS_SUCCESS;
}

NTSTATUS CQueuedFile::AcquireSlot(PULONG Slot) {
    if (m_DrainState != 0) {
        return STATUS_UNSUCCESSFUL;
    }
    for (ULONG i = 0; i < QUEUED_FILE_SLOTS; ++i) {
        // Whoever raises the count from 0 to 1 owns the slot. Anyone who gets a higher number
        // undoes the increment and tries the next slot.
        if (InterlockedIncrement(&m_Slots[i]->References) == 1) {
            m_LastSlot = i;
            if (i > m_HighestSlot) {
                m_HighestSlot = i;
            }
            *Slot = i;
            return STATUS_SUCCESS;
        }
        InterlockedDecrement(&m_Slots[i]->References);
    }
    return STATUS_UNSUCCESSFUL;
}

// Used when no work item could be allocated. Otherwise the worker drops the slot's reference
// itself.
VOID CQueuedFile::ReleaseSlot(ULONG Slot) {
    InterlockedDecrement(&m_Slots[Slot]->References);
}

// Runs one queued transfer in a system worker thread, where the mutex and file I/O are allowed.
// Errors do not reach whoever queued the transfer; Read and Write record them in m_Error.
VOID CQueuedFile::TransferWorker(PDEVICE_OBJECT DeviceObject, PVOID Context) {
    PAGED_CODE();
    auto transfer = static_cast<QUEUED_TRANSFER*>(Context);
    CQueuedFile* file = transfer->Owner;
    LARGE_INTEGER offset;
    offset.QuadPart = transfer->Offset;
    if (file->m_Mode == 1) {
        file->Write(transfer->Buffer, transfer->Bytes, NULL, &offset);
    } else {
        ULONG read = 0;
        file->Read(transfer->Buffer, transfer->Bytes, &read, &offset);
        // After a short or failed read the rest of the buffer becomes zeros, so ReadBytes does not
        // hand out what an earlier transfer left there.
        RtlZeroMemory(static_cast<PUCHAR>(transfer->Buffer) + read, transfer->Bytes - read);
    }
    // Done while the slot is still held, since its next owner will store a new work item in the
    // same field.
    IoFreeWorkItem(transfer->WorkItem);
    transfer->WorkItem = NULL;
    InterlockedExchange(&file->m_BufferQueued[transfer->BufferIndex], 0);
    InterlockedDecrement(&transfer->References);
    // Must come last: Close frees the slots once this count is zero, so neither the transfer nor
    // the file may be touched afterwards.
    InterlockedDecrement(&file->m_InFlight);
}

CWaveFileWriter::CWaveFileWriter(PDEVICE_OBJECT DeviceObject) : CQueuedFile(DeviceObject) {
    m_RiffId = FourCc("RIFF");
    m_RiffSize = 0;
    m_WaveId = FourCc("WAVE");
    m_FmtId = FourCc("fmt ");
    m_FmtSize = sizeof(WAVEFORMATEXTENSIBLE);
    m_DataId = FourCc("data");
    m_DataSize = 0;
    m_ListId = FourCc("LIST");
    m_IcopSize = kMakerBytes;
    // The extra 12 bytes are the INFO id (4) and the ICOP chunk header (8), giving 24 + 12 = 36.
    m_ListSize = m_IcopSize + 12;
    m_InfoId = FourCc("INFO");
    m_IcopId = FourCc("ICOP");
    RtlZeroMemory(m_Format, sizeof(m_Format));
}

CWaveFileWriter::~CWaveFileWriter() {}

// Format is the input when writing and the output when reading. In read mode it must have room for
// a whole WAVEFORMATEXTENSIBLE, as that many bytes are cleared even if parsing then fails.
NTSTATUS CWaveFileWriter::OpenWave(PCUNICODE_STRING Path, BOOLEAN Write, PWAVEFORMATEX Format) {
    PAGED_CODE();
    if (Format == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    // The format field holds a WAVEFORMATEXTENSIBLE at most.
    if (Write && Format->cbSize > sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX)) {
        DbgPrint("[CWaveFileWriter::OpenWave] cbSize %u refused\n", Format->cbSize);
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status = Open(Path, Write);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (Write) {
        m_FmtSize = sizeof(WAVEFORMATEX) + Format->cbSize;
        RtlZeroMemory(m_Format, sizeof(m_Format));
        RtlCopyMemory(m_Format, Format, m_FmtSize);
        // The sizes are not known yet, so the header goes out with a data size of 0. Finalize
        // writes it again with the real one.
        status = WriteHeader(0);
        if (NT_SUCCESS(status)) {
            // The first block follows the RIFF header (12), the format chunk header (8), the
            // format and the data chunk header (8). An 18-byte format puts it at 46 and a 40-byte
            // one at 68.
            m_NextOffset = 28 + m_FmtSize;
            // Finalize takes the byte count as the data size, so the header's own bytes must not
            // stay in it.
            ResetByteCount();
        }
    } else {
        RtlZeroMemory(Format, sizeof(WAVEFORMATEXTENSIBLE));
        status = ParseHeader();
        if (NT_SUCCESS(status)) {
            RtlCopyMemory(Format, m_Format, sizeof(m_Format));
            const ULONG perSecond = reinterpret_cast<PWAVEFORMATEX>(m_Format)->nAvgBytesPerSec;
            if (perSecond != 0) {
                if (perSecond / 4 != 0) {
                    // Asks for a quarter of a second per buffer, 48000 bytes at 192000 bytes per
                    // second. This comes before Prefetch, which fills the buffers and steps
                    // through the file by their size.
                    status = SetBufferSize(perSecond / 4);
                }
                if (NT_SUCCESS(status)) {
                    status = Prefetch();
                }
            }
        }
    }
    if (!NT_SUCCESS(status)) {
        Close();
    }
    return status;
}

NTSTATUS CWaveFileWriter::WriteHeader(ULONG DataSize) {
    m_DataSize = DataSize;
    // The 40 bytes are the WAVE id (4), the format, data and LIST chunk headers (8 each), the INFO
    // id (4) and the ICOP header (8). For 1000 data bytes and an 18-byte format the size is 24 +
    // 18 + 1000 + 40 = 1082.
    m_RiffSize = m_IcopSize + m_FmtSize + DataSize + 40;
    ULONG riff[3] = {m_RiffId, m_RiffSize, m_WaveId};
    ULONG fmt[2] = {m_FmtId, m_FmtSize};
    ULONG data[2] = {m_DataId, m_DataSize};
    struct Piece {
        PVOID Bytes;
        ULONG Length;
    } pieces[] = {{riff, sizeof(riff)}, {fmt, sizeof(fmt)}, {m_Format, m_FmtSize}, {data, sizeof(data)}};
    LARGE_INTEGER offset;
    offset.QuadPart = 0;
    for (const Piece& piece : pieces) {
        NTSTATUS status = Write(piece.Bytes, piece.Length, NULL, &offset);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        offset.QuadPart += piece.Length;
    }
    return STATUS_SUCCESS;
}

// Writes 12 + 8 + 24 = 44 bytes at Offset. The text's terminator is left out, as m_IcopSize does
// not count it.
NTSTATUS CWaveFileWriter::WriteTrailer(LONGLONG Offset) {
    ULONG list[3] = {m_ListId, m_ListSize, m_InfoId};
    ULONG icop[2] = {m_IcopId, m_IcopSize};
    CHAR maker[] = WAVE_DUMP_MAKER;
    struct Piece {
        PVOID Bytes;
        ULONG Length;
    } pieces[] = {{list, sizeof(list)}, {icop, sizeof(icop)}, {maker, m_IcopSize}};
    LARGE_INTEGER offset;
    offset.QuadPart = Offset;
    for (const Piece& piece : pieces) {
        NTSTATUS status = Write(piece.Bytes, piece.Length, NULL, &offset);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        offset.QuadPart += piece.Length;
    }
    return STATUS_SUCCESS;
}

// Close drains through this method, so closing a written file also completes its trailer and
// header.
NTSTATUS CWaveFileWriter::Drain() {
    return Finalize();
}

NTSTATUS CWaveFileWriter::Finalize() {
    PAGED_CODE();
    // STATUS_TIMEOUT counts as success to NT_SUCCESS, but transfers are
    // still running then: the header and trailer wait for a full drain.
    NTSTATUS status = CQueuedFile::Drain();
    // In read mode there is nothing to add to the file, so the drain's result is returned as it
    // is.
    if (status != STATUS_SUCCESS || m_Mode != 1) {
        return status;
    }
    ULONGLONG dataSize = 0;
    // Read before the trailer is written, because Write would add the trailer's bytes to the
    // count.
    GetByteCount(&dataSize);
    // The blocks were placed one after another from the end of the header;
    // the trailer follows the last of them.
    status = WriteTrailer(28 + m_FmtSize + LONGLONG(dataSize));
    if (NT_SUCCESS(status)) {
        // Rewrites the header in place with the final sizes, after the trailer has succeeded. With
        // 1000 bytes from offset 46, the trailer starts at 1046 and the data size field changes
        // from 0 to 1000.
        status = WriteHeader(ULONG(dataSize));
    }
    return status;
}

NTSTATUS CWaveFileWriter::ReadChunkHeader(LONGLONG Offset, PULONG Id, PULONG Size) {
    ULONG header[2] = {0, 0};
    ULONG read = 0;
    LARGE_INTEGER offset;
    offset.QuadPart = Offset;
    NTSTATUS status = Read(header, sizeof(header), &read, &offset);
    // Read reports the end of the file as success with 0 bytes. Turning a short header into an
    // error is what ends the chunk walks in ParseHeader.
    if (NT_SUCCESS(status) && read < sizeof(header)) {
        status = STATUS_END_OF_FILE;
    }
    *Id = header[0];
    *Size = header[1];
    return status;
}

// Walks the chunks twice from byte 12, first for the format and then for the data, so the two may
// come in either order. On success m_Format is filled and m_NextOffset points at the first data
// byte. A file that lacks either chunk ends in STATUS_END_OF_FILE.
NTSTATUS CWaveFileWriter::ParseHeader() {
    PAGED_CODE();
    ULONG riff[3];
    ULONG read = 0;
    LARGE_INTEGER offset;
    offset.QuadPart = 0;
    NTSTATUS status = Read(riff, sizeof(riff), &read, &offset);
    // The format chunk's size comes from the file: one that runs past its end
    // is a damaged header, never an allocation size.
    FILE_STANDARD_INFORMATION information;
    RtlZeroMemory(&information, sizeof(information));
    IO_STATUS_BLOCK ioStatus;
    if (NT_SUCCESS(status)) {
        status =
            ZwQueryInformationFile(m_FileHandle, &ioStatus, &information, sizeof(information), FileStandardInformation);
    }
    const LONGLONG fileBytes = information.EndOfFile.QuadPart;
    LONGLONG position = sizeof(riff);
    ULONG id = 0;
    ULONG size = 0;
    while (NT_SUCCESS(status)) {
        status = ReadChunkHeader(position, &id, &size);
        if (!NT_SUCCESS(status)) {
            break;
        }
        // Steps over the chunk's id and size. In a file with a 40-byte format, this goes from 12
        // to 20.
        position += 8;
        if (id == m_FmtId) {
            if (LONGLONG(size) > fileBytes - position) {
                DbgPrint("[CWaveFileWriter::ParseHeader] format chunk of %lu bytes at %lld runs past the file's %lld\n",
                         size, position, fileBytes);
                return STATUS_DATA_ERROR;
            }
            // Only the WAVEFORMATEX part (cbSize included) is taken.
            PUCHAR body = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, size + 1, WAVE_HEADER_CHUNK_TAG));
            if (body == NULL) {
                return STATUS_UNSUCCESSFUL;
            }
            // The extra byte keeps the allocation from being empty when the chunk's size is 0.
            RtlZeroMemory(body, size + 1);
            offset.QuadPart = position;
            status = Read(body, size, &read, &offset);
            if (NT_SUCCESS(status)) {
                RtlZeroMemory(m_Format, sizeof(m_Format));
                // Copies at most 18 bytes. A shorter chunk leaves the remaining fields at zero
                // from the clearing above.
                RtlCopyMemory(m_Format, body, read < sizeof(WAVEFORMATEX) ? read : sizeof(WAVEFORMATEX));
            }
            ExFreePoolWithTag(body, WAVE_HEADER_CHUNK_TAG);
            break;
        }
        position += size;
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    position = sizeof(riff);
    for (;;) {
        status = ReadChunkHeader(position, &id, &size);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        position += 8;
        if (id == m_DataId) {
            m_NextOffset = position;
            return STATUS_SUCCESS;
        }
        // The position is 64 bits wide, so a huge chunk size carries it past the end of the file,
        // where the next header read fails, and does not wrap it back to an earlier chunk.
        position += size;
    }
}
