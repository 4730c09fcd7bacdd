// CFxFile: synchronous file reads and writes through the kernel's file services.
#include "FxFile.h"

namespace {

// Prefix, name and terminating NUL.
constexpr SIZE_T kPathBufferBytes = 272;
const CHAR kSystemRootPrefix[] = "\\SystemRoot\\";

}  // namespace

CFxFile::CFxFile() : m_hFile(NULL), m_ulPosition(0) {}

CFxFile::~CFxFile() {
    if (m_hFile != NULL) {
        ZwClose(m_hFile);
        m_hFile = NULL;
    }
}

BOOLEAN CFxFile::Open(PCSTR Name, BOOLEAN UseSystemRoot, BOOLEAN ForRead) {
    // A handle still open would otherwise be lost.
    Close();
    m_ulPosition = 0;

    CHAR path[kPathBufferBytes];
    SIZE_T used = 0;
    if (UseSystemRoot) {
        used = sizeof(kSystemRootPrefix) - 1;
        RtlCopyMemory(path, kSystemRootPrefix, used);
    }
    SIZE_T nameLength = 0;
    while (Name[nameLength] != '\0') {
        if (used + nameLength + 1 >= kPathBufferBytes) {
            DbgPrint("[CFxFile::Open] name too long\n");
            return FALSE;
        }
        ++nameLength;
    }
    RtlCopyMemory(path + used, Name, nameLength + 1);

    ANSI_STRING ansiPath;
    RtlInitAnsiString(&ansiPath, path);
    UNICODE_STRING unicodePath;
    if (!NT_SUCCESS(RtlAnsiStringToUnicodeString(&unicodePath, &ansiPath, TRUE))) {
        return FALSE;
    }

    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &unicodePath, OBJ_CASE_INSENSITIVE, NULL, NULL);
    IO_STATUS_BLOCK ioStatus;
    NTSTATUS status;
    if (ForRead) {
        status = ZwCreateFile(&m_hFile, FILE_GENERIC_READ, &attributes, &ioStatus, NULL, 0, FILE_SHARE_READ, FILE_OPEN,
                              FILE_SYNCHRONOUS_IO_NONALERT, NULL, 0);
    } else {
        status = ZwCreateFile(&m_hFile, FILE_GENERIC_WRITE, &attributes, &ioStatus, NULL, FILE_ATTRIBUTE_NORMAL, 0,
                              FILE_OVERWRITE_IF, FILE_SYNCHRONOUS_IO_NONALERT, NULL, 0);
    }
    RtlFreeUnicodeString(&unicodePath);
    if (!NT_SUCCESS(status)) {
        m_hFile = NULL;
        return FALSE;
    }
    return TRUE;
}

ULONG CFxFile::Seek(LONG Offset, ULONG Origin) {
    switch (Origin) {
    case 0:
        m_ulPosition = ULONG(Offset);
        break;
    case 1:
        m_ulPosition += ULONG(Offset);
        break;
    case 2: {
        FILE_STANDARD_INFORMATION information = {};
        IO_STATUS_BLOCK ioStatus;
        ZwQueryInformationFile(m_hFile, &ioStatus, &information, sizeof(information), FileStandardInformation);
        m_ulPosition = information.EndOfFile.LowPart + ULONG(Offset);
        break;
    }
    default:
        break;
    }
    return m_ulPosition;
}

BOOLEAN CFxFile::Read(PVOID Buffer, ULONG Size, PULONG BytesRead) {
    IO_STATUS_BLOCK ioStatus = {};
    LARGE_INTEGER offset;
    offset.QuadPart = m_ulPosition;
    const NTSTATUS status = ZwReadFile(m_hFile, NULL, NULL, NULL, &ioStatus, Buffer, Size, &offset, NULL);
    if (!NT_SUCCESS(status)) {
        // A failed read need not fill the status block: report nothing read.
        *BytesRead = 0;
        return FALSE;
    }
    *BytesRead = ULONG(ioStatus.Information);
    m_ulPosition += *BytesRead;
    return TRUE;
}

BOOLEAN CFxFile::Close() {
    if (m_hFile == NULL) {
        return TRUE;
    }
    const NTSTATUS status = ZwClose(m_hFile);
    m_hFile = NULL;
    return NT_SUCCESS(status);
}
