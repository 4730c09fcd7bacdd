// CFxFile: synchronous reads (and writes) of one file through the kernel's file
// services, addressed by an ANSI path and a 32-bit byte position. PASSIVE_LEVEL.
#pragma once

#include <ntddk.h>

#include "FxAlloc.h"

class CFxFile {
public:
    CFxFile();
    virtual ~CFxFile();

    CFxFile(const CFxFile&) = delete;
    CFxFile& operator=(const CFxFile&) = delete;

    // With UseSystemRoot the path is "\SystemRoot\" + Name. Read mode opens an
    // existing file shared for reading; write mode replaces or creates it.
    BOOLEAN Open(PCSTR Name, BOOLEAN UseSystemRoot, BOOLEAN ForRead);
    // Origin 0: from the start; 1: from the position; 2: from the end of file.
    ULONG Seek(LONG Offset, ULONG Origin);
    BOOLEAN Read(PVOID Buffer, ULONG Size, PULONG BytesRead);
    BOOLEAN Close();

    static PVOID operator new(size_t Size) noexcept { return FxAlloc(Size); }
    static VOID operator delete(PVOID Block) {
        if (Block != NULL) {
            FxFree(Block);
        }
    }

private:
    HANDLE m_hFile;
    ULONG m_ulPosition;
};
