// Installation INI import: the reader over the plain or scrambled source, the
// line and value parsers, and the copy of the board's sections into the
// device's settings.
#include "iniimport.h"

#include "scramble/iniscramble.h"
#include "regaccess.h"

namespace {

// The key that names the board in the section "QUORVEL".
const CHAR kPciKeyTemplate[] = "PCI\\VEN_xxxx&DEV_xxxx&SUBSYS_xxxxxxxx";
constexpr ULONG kPciKeyChars = sizeof(kPciKeyTemplate) - 1;  // 37
constexpr LONG kPlainBlockEnd = 0x7FFFFFFF;
constexpr LONG kEndOfSource = -1;

BOOLEAN IsBlank(CHAR c) {
    return c == ' ' || c == '\t';
}

BOOLEAN EndsToken(CHAR c) {
    return c == '\r' || c == ' ' || c == '\t' || c == ';' || c == ',';
}

CHAR LowerAscii(CHAR c) {
    return (c >= 'A' && c <= 'Z') ? CHAR(c - 'A' + 'a') : c;
}

ULONG DigitValue(CHAR c) {
    if (c >= '0' && c <= '9') {
        return ULONG(c - '0');
    }
    if (c >= 'a' && c <= 'f') {
        return ULONG(c - 'a' + 10);
    }
    if (c >= 'A' && c <= 'F') {
        return ULONG(c - 'A' + 10);
    }
    return 0;
}

VOID WriteHex4(CHAR* Out, USHORT Value) {
    static const CHAR digits[] = "0123456789abcdef";
    for (int i = 3; i >= 0; --i) {
        Out[i] = digits[Value & 0xF];
        Value = USHORT(Value >> 4);
    }
}

// The value of one key line as it goes to the registry.
struct IniValue {
    ULONG Type;
    ULONG Size;
    UCHAR Data[INI_VALUE_BYTES];
};

}  // namespace

ULONG IniParseNumber(const CHAR* Token, ULONG Length) {
    if (Length == 0) {
        return 0;
    }
    ULONG value = 0;
    if (Length >= 3 && Token[0] == '0' && (Token[1] == 'x' || Token[1] == 'X')) {
        for (ULONG i = 2; i < Length; ++i) {
            value = value * 16 + DigitValue(Token[i]);
        }
        return value;
    }
    if (Token[0] < '0' || Token[0] > '9') {
        return 0;
    }
    for (ULONG i = 0; i < Length; ++i) {
        value = value * 10 + ULONG(Token[i] - '0');
    }
    return value;
}

// Reads the chosen source line by line. Every scan over the line buffer is
// bounded by m_LineBytes: a line longer than the buffer comes back without its
// CR LF.
class IniReader {
public:
    static IniReader* Create(PDEVICE_OBJECT DeviceObject);
    static VOID Destroy(IniReader* Reader);

    ULONG SelectSource(PBOOLEAN Plain);
    BOOLEAN OpenDeviceSection(const HardwareIds* Ids);
    BOOLEAN ImportSection(PLONG Carried);
    VOID Close();

private:
    BOOLEAN Open(PCWSTR Path);
    BOOLEAN FindEmbeddedBlock();
    BOOLEAN ReadAt(ULONG Offset, PVOID Buffer, ULONG Bytes, PULONG Read);
    LONG ReadLine();
    BOOLEAN FindSection(const CHAR* Name);
    BOOLEAN FindDeviceSection(const CHAR* Key);
    BOOLEAN IsHeaderOf(const CHAR* Name, PBOOLEAN SubKeyForm) const;
    ULONG ReadSourceVersion(PCWSTR Path);
    BOOLEAN ParseVersionLine(PULONG Version) const;
    BOOLEAN ParseKeyValue(PWCHAR KeyName, IniValue* Value) const;
    BOOLEAN KeyLineStart(PULONG NameStart, PULONG NameEnd, PULONG ValueStart) const;

    CHAR At(ULONG Index) const { return Index < m_LineBytes ? m_Line[Index] : '\r'; }

    HANDLE m_File;
    IO_STATUS_BLOCK m_IoStatus;
    CHAR* m_Line;
    CHAR m_SectionName[INI_SECTION_CHARS + 1];
    ULONG m_CurrentOffset;
    ULONG m_BlockStart;
    LONG m_BlockEnd;
    PDEVICE_OBJECT m_DeviceObject;
    ULONG m_Plain;
    ULONG m_LineBytes;  // valid bytes in m_Line, the CR LF included when present
    BOOLEAN m_LineCut;  // the line ran past the buffer and continues in the next one
};

IniReader* IniReader::Create(PDEVICE_OBJECT DeviceObject) {
    PAGED_CODE();
    auto reader = static_cast<IniReader*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(IniReader), INI_READER_POOL_TAG));
    if (reader == NULL) {
        return NULL;
    }
    RtlZeroMemory(reader, sizeof(IniReader));
    reader->m_Line = static_cast<CHAR*>(ExAllocatePoolWithTag(PagedPool, INI_LINE_BUFFER_BYTES, INI_LINE_POOL_TAG));
    if (reader->m_Line == NULL) {
        ExFreePoolWithTag(reader, INI_READER_POOL_TAG);
        return NULL;
    }
    RtlZeroMemory(reader->m_Line, INI_LINE_BUFFER_BYTES);
    reader->m_DeviceObject = DeviceObject;
    return reader;
}

VOID IniReader::Destroy(IniReader* Reader) {
    Reader->Close();
    ExFreePoolWithTag(Reader->m_Line, INI_LINE_POOL_TAG);
    ExFreePoolWithTag(Reader, INI_READER_POOL_TAG);
}

VOID IniReader::Close() {
    if (m_File != NULL) {
        ZwClose(m_File);
        m_File = NULL;
    }
}

BOOLEAN IniReader::ReadAt(ULONG Offset, PVOID Buffer, ULONG Bytes, PULONG Read) {
    LARGE_INTEGER position;
    position.QuadPart = Offset;
    NTSTATUS status = ZwReadFile(m_File, NULL, NULL, NULL, &m_IoStatus, Buffer, Bytes, &position, NULL);
    *Read = NT_SUCCESS(status) ? ULONG(m_IoStatus.Information) : 0;
    return NT_SUCCESS(status);
}

BOOLEAN IniReader::Open(PCWSTR Path) {
    PAGED_CODE();
    Close();
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, Path);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
    NTSTATUS status = ZwCreateFile(&m_File, GENERIC_READ, &attributes, &m_IoStatus, NULL, FILE_ATTRIBUTE_NORMAL,
                                   FILE_SHARE_READ, FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT, NULL, 0);
    if (!NT_SUCCESS(status)) {
        m_File = NULL;
        return FALSE;
    }
    if (m_Plain) {
        m_BlockStart = 0;
        m_BlockEnd = kPlainBlockEnd;
    } else if (!FindEmbeddedBlock()) {
        Close();
        return FALSE;
    }
    m_CurrentOffset = m_BlockStart;
    return TRUE;
}

BOOLEAN IniReader::FindEmbeddedBlock() {
    CHAR marker[kIniBlockMarkerBytes];
    for (ULONG i = 0; i < kIniBlockMarkerBytes; ++i) {
        marker[i] = CHAR(kIniBlockMarker[i] ^ kIniScrambleByte);
    }
    FILE_STANDARD_INFORMATION info;
    if (!NT_SUCCESS(ZwQueryInformationFile(m_File, &m_IoStatus, &info, sizeof(info), FileStandardInformation))) {
        return FALSE;
    }
    const LONGLONG fileBytes = info.EndOfFile.QuadPart;

    CHAR probe[kIniBlockMarkerBytes];
    for (ULONG k = 0; LONGLONG(k) + kIniBlockMarkerBytes <= fileBytes && k < ULONG(kPlainBlockEnd); ++k) {
        ULONG read = 0;
        if (!ReadAt(k, probe, kIniBlockMarkerBytes, &read) || read < kIniBlockMarkerBytes) {
            return FALSE;
        }
        if (RtlCompareMemory(probe, marker, kIniBlockMarkerBytes) != kIniBlockMarkerBytes) {
            continue;
        }
        CHAR field[kIniBlockLengthBytes];
        if (!ReadAt(k + kIniBlockMarkerBytes, field, kIniBlockLengthBytes, &read) || read < kIniBlockLengthBytes) {
            return FALSE;
        }
        ULONG digits = 0;
        while (digits < kIniBlockLengthBytes) {
            field[digits] = CHAR(field[digits] ^ kIniScrambleByte);
            if (field[digits] == 0 || EndsToken(field[digits])) {
                break;
            }
            ++digits;
        }
        const ULONG length = IniParseNumber(field, digits);
        // A length that runs past the file, or past what the reader's offsets
        // can hold, makes the block (and so the source) absent.
        const LONGLONG start = LONGLONG(k) + kIniBlockHeaderBytes;
        if (start + length > fileBytes || start + length > kPlainBlockEnd) {
            DbgPrint("[IniReader::FindEmbeddedBlock] block of %lu bytes at %lu runs past the file\n", length, k);
            return FALSE;
        }
        m_BlockStart = ULONG(start);
        m_BlockEnd = LONG(start + length);
        return TRUE;
    }
    return FALSE;
}

LONG IniReader::ReadLine() {
    ULONG count = 0;
    m_LineBytes = 0;
    m_LineCut = FALSE;
    for (;;) {
        CHAR byte = 0;
        ULONG read = 0;
        if (m_CurrentOffset >= ULONG(m_BlockEnd) || !ReadAt(m_CurrentOffset, &byte, 1, &read) || read == 0) {
            if (count == 0) {
                return kEndOfSource;
            }
            m_Line[count] = '\r';
            m_Line[count + 1] = '\n';
            m_LineBytes = count + 2;
            return LONG(count);
        }
        if (!m_Plain) {
            byte = CHAR(byte ^ kIniScrambleByte);
        }
        if (byte == '\r') {
            m_CurrentOffset += 2;
            m_Line[count] = '\r';
            m_Line[count + 1] = '\n';
            m_LineBytes = count + 2;
            return LONG(count);
        }
        m_CurrentOffset += 1;
        m_Line[count++] = byte;
        if (count == INI_LINE_BYTES + 1) {
            m_LineBytes = count;
            m_LineCut = TRUE;
            return LONG(count);
        }
    }
}

BOOLEAN IniReader::IsHeaderOf(const CHAR* Name, PBOOLEAN SubKeyForm) const {
    if (At(0) != '[') {
        return FALSE;
    }
    ULONG i = 0;
    for (; Name[i] != 0; ++i) {
        if (At(i + 1) != Name[i]) {
            return FALSE;
        }
    }
    // The pattern ends with "]" or ":" and the line holds all of it.
    const CHAR close = At(i + 1);
    if (i + 2 > m_LineBytes || (close != ']' && close != ':')) {
        return FALSE;
    }
    if (SubKeyForm != NULL) {
        *SubKeyForm = close == ':';
    }
    return TRUE;
}

BOOLEAN IniReader::FindSection(const CHAR* Name) {
    for (LONG length = ReadLine(); length != kEndOfSource; length = ReadLine()) {
        BOOLEAN subKey = FALSE;
        if (IsHeaderOf(Name, &subKey) && !subKey) {
            return TRUE;
        }
    }
    return FALSE;
}

// Finds where a key line's name and value list start; FALSE when the line is
// not a key line (blank, comment, no "=", a name longer than the limit, or a
// line too long for the buffer, whose value would be cut).
BOOLEAN IniReader::KeyLineStart(PULONG NameStart, PULONG NameEnd, PULONG ValueStart) const {
    if (m_LineCut) {
        return FALSE;
    }
    ULONG i = 0;
    while (At(i) == ' ') {
        ++i;
    }
    if (At(i) == '\r' || At(i) == ';') {
        return FALSE;
    }
    *NameStart = i;
    while (At(i) != ' ' && At(i) != '=' && At(i) != '\t' && At(i) != '\r') {
        ++i;
    }
    *NameEnd = i;
    if (*NameEnd - *NameStart > INI_KEY_CHARS) {
        return FALSE;
    }
    while (At(i) != '=' && i < m_LineBytes) {
        ++i;
    }
    if (At(i) != '=') {
        return FALSE;
    }
    ++i;
    while (IsBlank(At(i))) {
        ++i;
    }
    *ValueStart = i;
    return TRUE;
}

BOOLEAN IniReader::ParseVersionLine(PULONG Version) const {
    ULONG nameStart = 0, nameEnd = 0, i = 0;
    if (!KeyLineStart(&nameStart, &nameEnd, &i)) {
        return FALSE;
    }
    *Version = 0;
    while (At(i) == ',' || IsBlank(At(i))) {
        ++i;
    }
    if (At(i) == '\r' || At(i) == ';') {
        return TRUE;
    }
    ULONG start = i;
    while (!EndsToken(At(i))) {
        ++i;
    }
    const CHAR* token = m_Line + start;
    ULONG length = i - start;
    ULONG value = IniParseNumber(token, length);
    if (length == 4 && token[0] == '0' && (token[1] == 'x' || token[1] == 'X')) {
        value &= 0xFF;
    }
    *Version = value;
    return TRUE;
}

BOOLEAN IniReader::ParseKeyValue(PWCHAR KeyName, IniValue* Value) const {
    ULONG nameStart = 0, nameEnd = 0, i = 0;
    if (!KeyLineStart(&nameStart, &nameEnd, &i)) {
        return FALSE;
    }
    for (ULONG c = nameStart; c < nameEnd; ++c) {
        KeyName[c - nameStart] = WCHAR(UCHAR(m_Line[c]));
    }
    KeyName[nameEnd - nameStart] = 0;

    // Numbers and text each fill the data buffer from its start; the type of
    // the last token decides what is stored.
    Value->Type = REG_BINARY;
    ULONG binaryBytes = 0;
    ULONG textChars = 0;
    BOOLEAN text = FALSE;
    auto wide = reinterpret_cast<PWCHAR>(Value->Data);
    for (;;) {
        while (At(i) == ',' || IsBlank(At(i))) {
            ++i;
        }
        if (At(i) == '\r' || At(i) == ';') {
            break;
        }
        const ULONG start = i;
        while (!EndsToken(At(i))) {
            ++i;
        }
        const CHAR* token = m_Line + start;
        const ULONG length = i - start;
        if (length == 4 && token[0] == '0' && (token[1] == 'x' || token[1] == 'X')) {
            if (binaryBytes + 1 > INI_VALUE_BYTES) {
                return FALSE;
            }
            Value->Data[binaryBytes++] = UCHAR(IniParseNumber(token, length));
            text = FALSE;
        } else if (token[0] >= '0' && token[0] <= '9') {
            if (binaryBytes + sizeof(ULONG) > INI_VALUE_BYTES) {
                return FALSE;
            }
            const ULONG number = IniParseNumber(token, length);
            for (ULONG b = 0; b < sizeof(ULONG); ++b) {
                Value->Data[binaryBytes++] = UCHAR(number >> (8 * b));
            }
            text = FALSE;
        } else {
            // The text and its terminator must fit.
            if ((textChars + length + 1) * sizeof(WCHAR) > INI_VALUE_BYTES) {
                return FALSE;
            }
            for (ULONG c = 0; c < length; ++c) {
                wide[textChars++] = WCHAR(UCHAR(token[c]));
            }
            wide[textChars] = 0;
            text = TRUE;
        }
    }
    if (text) {
        Value->Type = REG_SZ;
        Value->Size = (textChars + 1) * sizeof(WCHAR);
    } else {
        Value->Size = binaryBytes;
    }
    return TRUE;
}

ULONG IniReader::ReadSourceVersion(PCWSTR Path) {
    ULONG version = 0;
    if (!Open(Path)) {
        return 0;
    }
    if (FindSection("VERSION")) {
        for (LONG length = ReadLine(); length != kEndOfSource && At(0) != '['; length = ReadLine()) {
            if (ParseVersionLine(&version)) {
                break;
            }
        }
    }
    Close();
    return version;
}

ULONG IniReader::SelectSource(PBOOLEAN Plain) {
    PAGED_CODE();
    m_Plain = 1;
    const ULONG plainVersion = ReadSourceVersion(INI_PLAIN_SOURCE);
    m_Plain = 0;
    const ULONG scrambledVersion = ReadSourceVersion(INI_SCRAMBLED_SOURCE);
    if (plainVersion < scrambledVersion) {
        *Plain = FALSE;
        return scrambledVersion;
    }
    m_Plain = 1;
    *Plain = TRUE;
    return plainVersion;
}

BOOLEAN IniReader::FindDeviceSection(const CHAR* Key) {
    if (!FindSection("QUORVEL")) {
        return FALSE;
    }
    for (LONG length = ReadLine(); length != kEndOfSource; length = ReadLine()) {
        if (At(0) == '[') {
            return FALSE;
        }
        if (ULONG(length) < kPciKeyChars || m_LineBytes < kPciKeyChars) {
            continue;
        }
        ULONG i = 0;
        while (i < kPciKeyChars && LowerAscii(m_Line[i]) == LowerAscii(Key[i])) {
            ++i;
        }
        if (i < kPciKeyChars) {
            continue;
        }
        while (IsBlank(At(i))) {
            ++i;
        }
        ++i;  // the "="
        while (IsBlank(At(i))) {
            ++i;
        }
        ULONG chars = 0;
        while (At(i) != ';' && !IsBlank(At(i)) && At(i) != '\r') {
            if (chars == INI_SECTION_CHARS) {
                DbgPrint("[IniReader::FindDeviceSection] section name over %d characters\n", INI_SECTION_CHARS);
                return FALSE;
            }
            m_SectionName[chars++] = At(i++);
        }
        m_SectionName[chars] = 0;
        return chars != 0;
    }
    return FALSE;
}

BOOLEAN IniReader::OpenDeviceSection(const HardwareIds* Ids) {
    PAGED_CODE();
    CHAR key[kPciKeyChars + 1];
    RtlCopyMemory(key, kPciKeyTemplate, sizeof(key));
    WriteHex4(key + 8, Ids->VendorId);
    WriteHex4(key + 17, Ids->DeviceId);
    WriteHex4(key + 29, Ids->SubsystemId);
    WriteHex4(key + 33, Ids->SubsystemVendorId);
    if (!Open(m_Plain ? INI_PLAIN_SOURCE : INI_SCRAMBLED_SOURCE)) {
        return FALSE;
    }
    if (!FindDeviceSection(key)) {
        DbgPrint("[IniReader::OpenDeviceSection] no section for %s\n", key);
        Close();
        return FALSE;
    }
    return TRUE;
}

BOOLEAN IniReader::ImportSection(PLONG Carried) {
    PAGED_CODE();
    LONG length = *Carried;
    if (length <= 0) {
        length = ReadLine();
    }
    BOOLEAN subKeyForm = FALSE;
    WCHAR subKey[INI_SUBKEY_CHARS + 1];
    for (;; length = ReadLine()) {
        if (length == kEndOfSource) {
            return FALSE;
        }
        if (!IsHeaderOf(m_SectionName, &subKeyForm)) {
            continue;
        }
        if (!subKeyForm) {
            break;
        }
        // "[Section:SubKey]": the subkey runs from the colon to the closing
        // bracket within the header's first 128 bytes.
        ULONG i = 2;
        while (m_SectionName[i - 2] != 0) {
            ++i;
        }
        ULONG chars = 0;
        while (i < 128 && At(i) != ']' && At(i) != '\r' && chars <= INI_SUBKEY_CHARS) {
            if (chars < INI_SUBKEY_CHARS) {
                subKey[chars] = WCHAR(UCHAR(At(i)));
            }
            ++chars;
            ++i;
        }
        if (chars > INI_SUBKEY_CHARS) {
            DbgPrint("[IniReader::ImportSection] subkey name over %d characters\n", INI_SUBKEY_CHARS);
            continue;
        }
        subKey[chars] = 0;
        break;
    }

    IniValue* value = static_cast<IniValue*>(ExAllocatePoolWithTag(PagedPool, sizeof(IniValue), INI_LINE_POOL_TAG));
    if (value == NULL) {
        return FALSE;
    }
    WCHAR keyName[INI_KEY_CHARS + 1];
    for (;;) {
        length = ReadLine();
        if (length == kEndOfSource || At(0) == '[') {
            *Carried = length;
            break;
        }
        if (!ParseKeyValue(keyName, value)) {
            *Carried = 0;
            break;
        }
        RegAccessDeviceSetting(m_DeviceObject, REGACCESS_WRITE, subKeyForm && subKey[0] != 0 ? subKey : NULL, keyName,
                               value->Type, value->Data, value->Size);
    }
    ExFreePoolWithTag(value, INI_LINE_POOL_TAG);
    return TRUE;
}

VOID ImportInstallationIni(PDEVICE_OBJECT DeviceObject, const HardwareIds* Ids) {
    PAGED_CODE();
    IniReader* reader = IniReader::Create(DeviceObject);
    if (reader == NULL) {
        DbgPrint("[ImportInstallationIni] no memory for the reader\n");
        return;
    }
    BOOLEAN plain = TRUE;
    const ULONG version = reader->SelectSource(&plain);
    ULONG stored = 0;
    RegAccessDeviceSettingBinary(DeviceObject, REGACCESS_READ, &stored, sizeof(stored), WSTR("IniVersion"));
    if (stored >= version) {
        IniReader::Destroy(reader);
        return;
    }
    if (reader->OpenDeviceSection(Ids)) {
        DbgPrint("[ImportInstallationIni] importing version %lu from the %s source\n", version,
                 plain ? "plain" : "scrambled");
        LONG carried = 0;
        while (reader->ImportSection(&carried)) {
        }
        ULONG imported = version;
        RegAccessDeviceSettingBinary(DeviceObject, REGACCESS_WRITE, &imported, sizeof(imported), WSTR("IniVersion"));
    }
    IniReader::Destroy(reader);
}
