// Loading, descrambling and checking the filter-parameter file's blocks.
#include "FilterBlocks.h"

#include "FxFile.h"
#include "FilterFileKey.h"

namespace {

// No block of the format comes near this; anything longer is damage.
constexpr ULONG kMaxBlockBytes = 1u << 20;

// The key position runs on over the whole region, headers and bodies alike.
class CDescrambler {
public:
    VOID Apply(PUCHAR Bytes, ULONG Count) {
        for (ULONG i = 0; i < Count; ++i) {
            Bytes[i] ^= UCHAR(g_FilterFileKey[m_ulPosition] + m_ulCycle);
            if (++m_ulPosition == FILTER_FILE_KEY_BYTES) {
                m_ulPosition = 0;
                ++m_ulCycle;
            }
        }
    }

private:
    ULONG m_ulPosition = 0;
    ULONG m_ulCycle = 0;
};

// Where the scrambled bytes come from.
class CFilterSource {
public:
    virtual ~CFilterSource() = default;
    // TRUE only when all Size bytes were read.
    virtual BOOLEAN ReadExactly(PVOID Buffer, ULONG Size) = 0;
    ULONG m_ulBytesLeft = 0;
};

class CFileSource : public CFilterSource {
public:
    explicit CFileSource(CFxFile* File) : m_pFile(File) {}
    BOOLEAN ReadExactly(PVOID Buffer, ULONG Size) override {
        ULONG read = 0;
        if (Size > m_ulBytesLeft || !m_pFile->Read(Buffer, Size, &read) || read != Size) {
            return FALSE;
        }
        m_ulBytesLeft -= Size;
        return TRUE;
    }

private:
    CFxFile* m_pFile;
};

class CBufferSource : public CFilterSource {
public:
    CBufferSource(const UCHAR* Bytes, ULONG Size) : m_pNext(Bytes) { m_ulBytesLeft = Size; }
    BOOLEAN ReadExactly(PVOID Buffer, ULONG Size) override {
        if (Size > m_ulBytesLeft) {
            return FALSE;
        }
        RtlCopyMemory(Buffer, m_pNext, Size);
        m_pNext += Size;
        m_ulBytesLeft -= Size;
        return TRUE;
    }

private:
    const UCHAR* m_pNext;
};

BOOLEAN Refuse(FILTER_BLOCK_TABLE* Table, PCSTR Name, ULONG Block, PCSTR Reason) {
    DbgPrint("[LoadFilterBlocks] %s: block %lu: %s\n", Name, Block, Reason);
    FreeFilterBlocks(Table);
    return FALSE;
}

BOOLEAN ReadBlocks(FILTER_BLOCK_TABLE* Table, CFilterSource* Source, PCSTR Name) {
    CDescrambler descrambler;
    for (ULONG b = 0; b < FILTER_BLOCK_COUNT; ++b) {
        UCHAR header[FILTER_BLOCK_HEADER_BYTES];
        if (!Source->ReadExactly(header, sizeof(header))) {
            return Refuse(Table, Name, b, "short header");
        }
        descrambler.Apply(header, sizeof(header));
        const ULONG length =
            ULONG(header[1]) | (ULONG(header[2]) << 8) | (ULONG(header[3]) << 16) | (ULONG(header[4]) << 24);
        if (length < FILTER_BLOCK_HEADER_BYTES) {
            return Refuse(Table, Name, b, "length below the header");
        }
        if (length > kMaxBlockBytes || length - FILTER_BLOCK_HEADER_BYTES > Source->m_ulBytesLeft) {
            return Refuse(Table, Name, b, "length beyond the file");
        }
        auto* block = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, length, FILTER_BLOCK_POOL_TAG));
        if (block == NULL) {
            return Refuse(Table, Name, b, "out of memory");
        }
        Table->Blocks[b] = block;
        RtlCopyMemory(block, header, sizeof(header));
        if (!Source->ReadExactly(block + sizeof(header), length - sizeof(header))) {
            return Refuse(Table, Name, b, "short body");
        }
        descrambler.Apply(block + sizeof(header), length - sizeof(header));
        FILTER_BLOCK_INFO info;
        const FILTER_BLOCK_STATUS status = ParseFilterBlock(block, length, &info);
        if (status != FilterBlockOk) {
            return Refuse(Table, Name, b, FilterBlockStatusText(status));
        }
    }
    return TRUE;
}

BOOLEAN OpenFilterFile(CFxFile* File, PCSTR FileName) {
    if (File->Open(FileName, FALSE, TRUE)) {
        return TRUE;
    }
    static const CHAR kFolder[] = "System\\";
    CHAR path[FILTER_FILE_NAME_BYTES];
    SIZE_T used = sizeof(kFolder) - 1;
    RtlCopyMemory(path, kFolder, used);
    for (SIZE_T i = 0;; ++i) {
        if (used + i >= sizeof(path)) {
            DbgPrint("[LoadFilterBlocks] %s: name too long\n", FileName);
            return FALSE;
        }
        path[used + i] = FileName[i];
        if (FileName[i] == '\0') {
            break;
        }
    }
    return File->Open(path, TRUE, TRUE);
}

}  // namespace

BOOLEAN LoadFilterBlocks(FILTER_BLOCK_TABLE* Table, PCSTR FileName) {
    PAGED_CODE();
    if (IsFilterBlockTableLoaded(Table)) {
        return TRUE;
    }
    if (FileName == NULL) {
        return FALSE;
    }
    CFxFile file;
    if (!OpenFilterFile(&file, FileName)) {
        DbgPrint("[LoadFilterBlocks] %s: not found\n", FileName);
        return FALSE;
    }
    const ULONG size = file.Seek(0, 2);
    BOOLEAN loaded = FALSE;
    if (size < FILTER_FILE_FIRST_BLOCK) {
        Refuse(Table, FileName, 0, "short header");
    } else {
        file.Seek(FILTER_FILE_FIRST_BLOCK, 0);
        CFileSource source(&file);
        source.m_ulBytesLeft = size - FILTER_FILE_FIRST_BLOCK;
        loaded = ReadBlocks(Table, &source, FileName);
    }
    file.Close();
    return loaded;
}

BOOLEAN LoadFilterBlocksFromBuffer(FILTER_BLOCK_TABLE* Table, const UCHAR* Region, ULONG Size, PCSTR Name) {
    if (IsFilterBlockTableLoaded(Table)) {
        return TRUE;
    }
    if (Region == NULL && Size != 0) {
        return FALSE;
    }
    CBufferSource source(Region, Size);
    return ReadBlocks(Table, &source, Name);
}

VOID FreeFilterBlocks(FILTER_BLOCK_TABLE* Table) {
    for (ULONG b = 0; b < FILTER_BLOCK_COUNT; ++b) {
        if (Table->Blocks[b] != NULL) {
            ExFreePoolWithTag(Table->Blocks[b], FILTER_BLOCK_POOL_TAG);
            Table->Blocks[b] = NULL;
        }
    }
}
