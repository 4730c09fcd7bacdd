// Counted strings and the safe string functions that do not format.
#include <string>

#include "internal.h"
#include "wdk/rtl.h"

namespace {

constexpr ULONG kStringTag = 'grtS';

WCHAR Upcase(WCHAR c) {
    if (c >= 'a' && c <= 'z')
        return WCHAR(c - 'a' + 'A');
    // Latin-1 letters (not the multiplication/division signs, not y-diaeresis).
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7)
        return WCHAR(c - 0x20);
    return c;
}

}  // namespace

SIZE_T RtlWcslen(PCWSTR String) {
    SIZE_T n = 0;
    while (String[n] != 0)
        ++n;
    return n;
}

VOID RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString) {
    DestinationString->Buffer = const_cast<PWSTR>(SourceString);
    if (SourceString == nullptr) {
        DestinationString->Length = DestinationString->MaximumLength = 0;
        return;
    }
    SIZE_T bytes = std::min<SIZE_T>(RtlWcslen(SourceString) * sizeof(WCHAR), MAXUSHORT - 1 - sizeof(WCHAR));
    DestinationString->Length = USHORT(bytes);
    DestinationString->MaximumLength = USHORT(bytes + sizeof(WCHAR));
}

VOID RtlInitAnsiString(PANSI_STRING DestinationString, PCSZ SourceString) {
    DestinationString->Buffer = const_cast<PCHAR>(SourceString);
    if (SourceString == nullptr) {
        DestinationString->Length = DestinationString->MaximumLength = 0;
        return;
    }
    SIZE_T bytes = std::min<SIZE_T>(std::strlen(SourceString), MAXUSHORT - 1);
    DestinationString->Length = USHORT(bytes);
    DestinationString->MaximumLength = USHORT(bytes + 1);
}

VOID RtlInitString(PSTRING DestinationString, PCSZ SourceString) {
    RtlInitAnsiString(DestinationString, SourceString);
}

VOID RtlCopyUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString) {
    if (SourceString == nullptr) {
        DestinationString->Length = 0;
        return;
    }
    USHORT bytes = std::min(SourceString->Length, DestinationString->MaximumLength);
    bytes &= USHORT(~1u);
    std::memmove(DestinationString->Buffer, SourceString->Buffer, bytes);
    DestinationString->Length = bytes;
    if (bytes + sizeof(WCHAR) <= DestinationString->MaximumLength)
        DestinationString->Buffer[bytes / sizeof(WCHAR)] = 0;
}

NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING Destination, PCUNICODE_STRING Source) {
    if (Source == nullptr || Source->Length == 0)
        return STATUS_SUCCESS;
    ULONG total = ULONG(Destination->Length) + Source->Length;
    if (total > Destination->MaximumLength)
        return STATUS_BUFFER_TOO_SMALL;
    std::memmove(reinterpret_cast<UCHAR*>(Destination->Buffer) + Destination->Length, Source->Buffer, Source->Length);
    Destination->Length = USHORT(total);
    if (total + sizeof(WCHAR) <= Destination->MaximumLength)
        Destination->Buffer[total / sizeof(WCHAR)] = 0;
    return STATUS_SUCCESS;
}

NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING Destination, PCWSTR Source) {
    if (Source == nullptr)
        return STATUS_SUCCESS;
    UNICODE_STRING source;
    RtlInitUnicodeString(&source, Source);
    return RtlAppendUnicodeStringToString(Destination, &source);
}

WCHAR RtlUpcaseUnicodeChar(WCHAR SourceCharacter) {
    return Upcase(SourceCharacter);
}

LONG RtlCompareUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive) {
    USHORT n1 = String1->Length / sizeof(WCHAR);
    USHORT n2 = String2->Length / sizeof(WCHAR);
    for (USHORT i = 0; i < std::min(n1, n2); ++i) {
        WCHAR a = String1->Buffer[i];
        WCHAR b = String2->Buffer[i];
        if (CaseInSensitive) {
            a = Upcase(a);
            b = Upcase(b);
        }
        if (a != b)
            return LONG(a) - LONG(b);
    }
    return LONG(n1) - LONG(n2);
}

BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive) {
    return String1->Length == String2->Length && RtlCompareUnicodeString(String1, String2, CaseInSensitive) == 0;
}

BOOLEAN RtlPrefixUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive) {
    if (String1->Length > String2->Length)
        return FALSE;
    UNICODE_STRING head = *String2;
    head.Length = String1->Length;
    return RtlEqualUnicodeString(String1, &head, CaseInSensitive);
}

NTSTATUS RtlUpcaseUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString,
                                BOOLEAN AllocateDestinationString) {
    if (AllocateDestinationString) {
        DestinationString->MaximumLength = SourceString->Length;
        DestinationString->Buffer =
            static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, std::max<SIZE_T>(SourceString->Length, 1), kStringTag));
        if (DestinationString->Buffer == nullptr)
            return STATUS_NO_MEMORY;
    } else if (DestinationString->MaximumLength < SourceString->Length) {
        return STATUS_BUFFER_OVERFLOW;
    }
    for (USHORT i = 0; i < SourceString->Length / sizeof(WCHAR); ++i)
        DestinationString->Buffer[i] = Upcase(SourceString->Buffer[i]);
    DestinationString->Length = SourceString->Length;
    return STATUS_SUCCESS;
}

namespace {

// Parses an optional sign, a base prefix (0x, 0o, 0b) when Base is 0, and
// digits, after leading blanks; stops at the first character that is not a
// digit of the base.
template <typename CharT>
NTSTATUS ParseInteger(const CharT* text, size_t length, ULONG Base, PULONG Value) {
    size_t i = 0;
    while (i < length && (text[i] == ' ' || text[i] == '\t'))
        ++i;
    bool negative = false;
    if (i < length && (text[i] == '-' || text[i] == '+'))
        negative = text[i++] == '-';
    ULONG base = Base;
    if (base == 0) {
        base = 10;
        if (i + 1 < length && text[i] == '0') {
            CharT p = text[i + 1];
            if (p == 'x' || p == 'X')
                base = 16;
            else if (p == 'o' || p == 'O')
                base = 8;
            else if (p == 'b' || p == 'B')
                base = 2;
            if (base != 10)
                i += 2;
        }
    } else if (base != 2 && base != 8 && base != 10 && base != 16) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG result = 0;
    for (; i < length; ++i) {
        CharT c = text[i];
        ULONG digit;
        if (c >= '0' && c <= '9')
            digit = ULONG(c - '0');
        else if (c >= 'a' && c <= 'f')
            digit = ULONG(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            digit = ULONG(c - 'A' + 10);
        else
            break;
        if (digit >= base)
            break;
        result = result * base + digit;
    }
    *Value = negative ? ULONG(0) - result : result;
    return STATUS_SUCCESS;
}

NTSTATUS IntegerToString(ULONGLONG Value, ULONG Base, PUNICODE_STRING String) {
    if (Base == 0)
        Base = 10;
    if (Base != 2 && Base != 8 && Base != 10 && Base != 16)
        return STATUS_INVALID_PARAMETER;
    std::u16string digits;
    do {
        digits.insert(digits.begin(), char16_t("0123456789ABCDEF"[Value % Base]));
        Value /= Base;
    } while (Value != 0);
    SIZE_T bytes = digits.size() * sizeof(WCHAR);
    if (bytes > String->MaximumLength)
        return STATUS_BUFFER_OVERFLOW;
    std::memcpy(String->Buffer, digits.data(), bytes);
    String->Length = USHORT(bytes);
    if (bytes + sizeof(WCHAR) <= String->MaximumLength)
        String->Buffer[digits.size()] = 0;
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS RtlUnicodeStringToInteger(PCUNICODE_STRING String, ULONG Base, PULONG Value) {
    return ParseInteger(String->Buffer, String->Length / sizeof(WCHAR), Base, Value);
}

NTSTATUS RtlCharToInteger(PCSZ String, ULONG Base, PULONG Value) {
    return ParseInteger(String, std::strlen(String), Base, Value);
}

NTSTATUS RtlIntegerToUnicodeString(ULONG Value, ULONG Base, PUNICODE_STRING String) {
    return IntegerToString(Value, Base, String);
}

NTSTATUS RtlInt64ToUnicodeString(ULONGLONG Value, ULONG Base, PUNICODE_STRING String) {
    return IntegerToString(Value, Base, String);
}

NTSTATUS RtlUnicodeStringToAnsiString(PANSI_STRING DestinationString, PCUNICODE_STRING SourceString,
                                      BOOLEAN AllocateDestinationString) {
    USHORT count = SourceString->Length / sizeof(WCHAR);
    if (AllocateDestinationString) {
        DestinationString->MaximumLength = USHORT(count + 1);
        DestinationString->Buffer = static_cast<PCHAR>(ExAllocatePoolWithTag(PagedPool, count + 1u, kStringTag));
        if (DestinationString->Buffer == nullptr)
            return STATUS_NO_MEMORY;
    }
    NTSTATUS status = STATUS_SUCCESS;
    USHORT room = DestinationString->MaximumLength;
    if (count >= room) {
        if (room == 0)
            return STATUS_BUFFER_OVERFLOW;
        count = USHORT(room - 1);
        status = STATUS_BUFFER_OVERFLOW;
    }
    for (USHORT i = 0; i < count; ++i) {
        WCHAR c = SourceString->Buffer[i];
        DestinationString->Buffer[i] = c <= 0xFF ? char(c) : '?';
    }
    DestinationString->Buffer[count] = 0;
    DestinationString->Length = count;
    return status;
}

NTSTATUS RtlAnsiStringToUnicodeString(PUNICODE_STRING DestinationString, PCANSI_STRING SourceString,
                                      BOOLEAN AllocateDestinationString) {
    ULONG bytes = ULONG(SourceString->Length) * sizeof(WCHAR);
    if (bytes + sizeof(WCHAR) > MAXUSHORT)
        return STATUS_INVALID_PARAMETER_2;
    if (AllocateDestinationString) {
        DestinationString->MaximumLength = USHORT(bytes + sizeof(WCHAR));
        DestinationString->Buffer =
            static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, bytes + sizeof(WCHAR), kStringTag));
        if (DestinationString->Buffer == nullptr)
            return STATUS_NO_MEMORY;
    } else if (bytes > DestinationString->MaximumLength) {
        return STATUS_BUFFER_OVERFLOW;
    }
    for (USHORT i = 0; i < SourceString->Length; ++i)
        DestinationString->Buffer[i] = WCHAR(UCHAR(SourceString->Buffer[i]));
    DestinationString->Length = USHORT(bytes);
    if (bytes + sizeof(WCHAR) <= DestinationString->MaximumLength)
        DestinationString->Buffer[SourceString->Length] = 0;
    return STATUS_SUCCESS;
}

BOOLEAN RtlCreateUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString) {
    SIZE_T bytes = (RtlWcslen(SourceString) + 1) * sizeof(WCHAR);
    if (bytes > MAXUSHORT)
        return FALSE;
    auto* buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, bytes, kStringTag));
    if (buffer == nullptr)
        return FALSE;
    std::memcpy(buffer, SourceString, bytes);
    DestinationString->Buffer = buffer;
    DestinationString->Length = USHORT(bytes - sizeof(WCHAR));
    DestinationString->MaximumLength = USHORT(bytes);
    return TRUE;
}

VOID RtlFreeUnicodeString(PUNICODE_STRING UnicodeString) {
    if (UnicodeString->Buffer != nullptr)
        ExFreePoolWithTag(UnicodeString->Buffer, kStringTag);
    UnicodeString->Buffer = nullptr;
    UnicodeString->Length = UnicodeString->MaximumLength = 0;
}

VOID RtlFreeAnsiString(PANSI_STRING AnsiString) {
    if (AnsiString->Buffer != nullptr)
        ExFreePoolWithTag(AnsiString->Buffer, kStringTag);
    AnsiString->Buffer = nullptr;
    AnsiString->Length = AnsiString->MaximumLength = 0;
}

NTSTATUS RtlStringFromGUID(REFGUID Guid, PUNICODE_STRING GuidString) {
    char text[40];
    std::snprintf(text, sizeof(text), "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", Guid.Data1, Guid.Data2,
                  Guid.Data3, Guid.Data4[0], Guid.Data4[1], Guid.Data4[2], Guid.Data4[3], Guid.Data4[4], Guid.Data4[5],
                  Guid.Data4[6], Guid.Data4[7]);
    ANSI_STRING ansi;
    RtlInitAnsiString(&ansi, text);
    return RtlAnsiStringToUnicodeString(GuidString, &ansi, TRUE);
}

NTSTATUS RtlGUIDFromString(PCUNICODE_STRING GuidString, GUID* Guid) {
    if (GuidString->Length != 38 * sizeof(WCHAR))
        return STATUS_INVALID_PARAMETER;
    char text[39];
    for (int i = 0; i < 38; ++i) {
        WCHAR c = GuidString->Buffer[i];
        if (c > 0x7F)
            return STATUS_INVALID_PARAMETER;
        text[i] = char(c);
    }
    text[38] = 0;
    unsigned d1, d2, d3, b[8];
    int consumed = 0;
    if (std::sscanf(text, "{%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x}%n", &d1, &d2, &d3, &b[0], &b[1], &b[2], &b[3], &b[4],
                    &b[5], &b[6], &b[7], &consumed) != 11 ||
        consumed != 38) {
        return STATUS_INVALID_PARAMETER;
    }
    Guid->Data1 = d1;
    Guid->Data2 = USHORT(d2);
    Guid->Data3 = USHORT(d3);
    for (int i = 0; i < 8; ++i)
        Guid->Data4[i] = UCHAR(b[i]);
    return STATUS_SUCCESS;
}

// ------------------------------------------------------------ safe string functions

namespace {

template <typename CharT>
NTSTATUS CopyString(CharT* destination, size_t cch, const CharT* source) {
    if (destination == nullptr || cch == 0 || cch > NTSTRSAFE_MAX_CCH)
        return STATUS_INVALID_PARAMETER;
    size_t i = 0;
    while (i + 1 < cch && source[i] != 0) {
        destination[i] = source[i];
        ++i;
    }
    destination[i] = 0;
    return source[i] == 0 ? STATUS_SUCCESS : STATUS_BUFFER_OVERFLOW;
}

template <typename CharT>
NTSTATUS CatString(CharT* destination, size_t cch, const CharT* source) {
    if (destination == nullptr || cch == 0 || cch > NTSTRSAFE_MAX_CCH)
        return STATUS_INVALID_PARAMETER;
    size_t used = 0;
    while (used < cch && destination[used] != 0)
        ++used;
    if (used == cch)
        return STATUS_INVALID_PARAMETER;
    return CopyString(destination + used, cch - used, source);
}

template <typename CharT>
NTSTATUS StringLength(const CharT* text, size_t cchMax, size_t* length) {
    if (text == nullptr || cchMax > NTSTRSAFE_MAX_CCH) {
        if (length != nullptr)
            *length = 0;
        return STATUS_INVALID_PARAMETER;
    }
    size_t n = 0;
    while (n < cchMax && text[n] != 0)
        ++n;
    if (n == cchMax) {
        if (length != nullptr)
            *length = 0;
        return STATUS_INVALID_PARAMETER;
    }
    if (length != nullptr)
        *length = n;
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS RtlStringCbCopyA(NTSTRSAFE_PSTR pszDest, size_t cbDest, NTSTRSAFE_PCSTR pszSrc) {
    return CopyString(pszDest, cbDest, pszSrc);
}
NTSTATUS RtlStringCbCopyW(NTSTRSAFE_PWSTR pszDest, size_t cbDest, NTSTRSAFE_PCWSTR pszSrc) {
    return CopyString(pszDest, cbDest / sizeof(WCHAR), pszSrc);
}
NTSTATUS RtlStringCchCopyA(NTSTRSAFE_PSTR pszDest, size_t cchDest, NTSTRSAFE_PCSTR pszSrc) {
    return CopyString(pszDest, cchDest, pszSrc);
}
NTSTATUS RtlStringCchCopyW(NTSTRSAFE_PWSTR pszDest, size_t cchDest, NTSTRSAFE_PCWSTR pszSrc) {
    return CopyString(pszDest, cchDest, pszSrc);
}
NTSTATUS RtlStringCbCatA(NTSTRSAFE_PSTR pszDest, size_t cbDest, NTSTRSAFE_PCSTR pszSrc) {
    return CatString(pszDest, cbDest, pszSrc);
}
NTSTATUS RtlStringCbCatW(NTSTRSAFE_PWSTR pszDest, size_t cbDest, NTSTRSAFE_PCWSTR pszSrc) {
    return CatString(pszDest, cbDest / sizeof(WCHAR), pszSrc);
}
NTSTATUS RtlStringCchCatW(NTSTRSAFE_PWSTR pszDest, size_t cchDest, NTSTRSAFE_PCWSTR pszSrc) {
    return CatString(pszDest, cchDest, pszSrc);
}
NTSTATUS RtlStringCbLengthA(NTSTRSAFE_PCSTR psz, size_t cbMax, size_t* pcbLength) {
    return StringLength(psz, cbMax, pcbLength);
}
NTSTATUS RtlStringCbLengthW(NTSTRSAFE_PCWSTR psz, size_t cbMax, size_t* pcbLength) {
    size_t cch = 0;
    NTSTATUS status = StringLength(psz, cbMax / sizeof(WCHAR), &cch);
    if (pcbLength != nullptr)
        *pcbLength = cch * sizeof(WCHAR);
    return status;
}
NTSTATUS RtlStringCchLengthW(NTSTRSAFE_PCWSTR psz, size_t cchMax, size_t* pcchLength) {
    return StringLength(psz, cchMax, pcchLength);
}
