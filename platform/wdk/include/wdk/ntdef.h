// Basic kernel types with the Windows names and widths (LLP64: ULONG is 32 bits,
// pointers and SIZE_T are 64 bits), status codes, counted strings, GUIDs and lists.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#define IN
#define OUT
#define OPTIONAL
#define UNREFERENCED_PARAMETER(P) ((void)(P))
#define NTAPI
#define STDMETHODCALLTYPE
#define FORCEINLINE                             inline
#define DECLSPEC_ALIGN(x)                       alignas(x)
#define FIELD_OFFSET(type, field)               ((LONG)offsetof(type, field))
#define RTL_NUMBER_OF(a)                        (sizeof(a) / sizeof((a)[0]))
#define ARRAYSIZE(a)                            RTL_NUMBER_OF(a)
#define CONTAINING_RECORD(address, type, field) ((type*)((PCHAR)(address) - (ULONG_PTR)(&((type*)0)->field)))

typedef void VOID, *PVOID, *LPVOID;
typedef const void* PCVOID;
typedef char CHAR, *PCHAR, *PSTR, *LPSTR;
typedef const char *PCSTR, *PCSZ, *LPCSTR;
typedef unsigned char UCHAR, *PUCHAR, BYTE, *PBYTE;
typedef short SHORT, *PSHORT;
typedef unsigned short USHORT, *PUSHORT, WORD, *PWORD;
typedef int LONG, *PLONG, INT, *PINT;
typedef unsigned int ULONG, *PULONG, UINT, *PUINT, DWORD, *PDWORD;
typedef int BOOL, *PBOOL;
typedef int32_t LONG32, INT32;
typedef uint32_t ULONG32, UINT32, DWORD32;
typedef int64_t LONGLONG, *PLONGLONG, LONG64, INT64, *PLONG64;
typedef uint64_t ULONGLONG, *PULONGLONG, ULONG64, UINT64, DWORD64, *PULONG64, DWORDLONG;
typedef intptr_t LONG_PTR, INT_PTR, *PLONG_PTR;
typedef uintptr_t ULONG_PTR, UINT_PTR, DWORD_PTR, *PULONG_PTR, KAFFINITY;
typedef ULONG_PTR SIZE_T, *PSIZE_T;
typedef LONG_PTR SSIZE_T;
typedef uint16_t WCHAR, *PWCHAR, *PWSTR, *LPWSTR;
typedef const WCHAR *PCWSTR, *LPCWSTR;
typedef UCHAR BOOLEAN, *PBOOLEAN;
typedef LONG NTSTATUS, *PNTSTATUS;
typedef LONG HRESULT;
typedef PVOID HANDLE, *PHANDLE;
typedef ULONG ACCESS_MASK;
typedef UCHAR KIRQL, *PKIRQL;
typedef char CCHAR;
typedef LONG KPRIORITY;
typedef UCHAR KPROCESSOR_MODE;
typedef float FLOAT;
typedef double DOUBLE;

static_assert(sizeof(ULONG) == 4 && sizeof(LONG) == 4, "ULONG and LONG are 32 bits");
static_assert(sizeof(WCHAR) == 2, "WCHAR is 16 bits");
static_assert(sizeof(ULONG_PTR) == sizeof(void*), "ULONG_PTR holds a pointer");

#define TRUE  1
#define FALSE 0
#ifndef NULL
#define NULL nullptr
#endif

#define MAXULONG  0xFFFFFFFFu
#define MAXLONG   0x7FFFFFFF
#define MAXUSHORT 0xFFFF
#define MAXUCHAR  0xFF

#define KernelMode ((KPROCESSOR_MODE)0)
#define UserMode   ((KPROCESSOR_MODE)1)

typedef union _LARGE_INTEGER {
    struct {
        ULONG LowPart;
        LONG HighPart;
    };
    struct {
        ULONG LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;

typedef union _ULARGE_INTEGER {
    struct {
        ULONG LowPart;
        ULONG HighPart;
    };
    struct {
        ULONG LowPart;
        ULONG HighPart;
    } u;
    ULONGLONG QuadPart;
} ULARGE_INTEGER, *PULARGE_INTEGER;

typedef LARGE_INTEGER PHYSICAL_ADDRESS, *PPHYSICAL_ADDRESS;

// ---------------------------------------------------------------- status codes

#define NT_SUCCESS(Status)     (((NTSTATUS)(Status)) >= 0)
#define NT_INFORMATION(Status) ((((ULONG)(Status)) >> 30) == 1)
#define NT_WARNING(Status)     ((((ULONG)(Status)) >> 30) == 2)
#define NT_ERROR(Status)       ((((ULONG)(Status)) >> 30) == 3)

#define STATUS_SUCCESS                         ((NTSTATUS)0x00000000L)
#define STATUS_WAIT_0                          ((NTSTATUS)0x00000000L)
#define STATUS_WAIT_1                          ((NTSTATUS)0x00000001L)
#define STATUS_ABANDONED                       ((NTSTATUS)0x00000080L)
#define STATUS_ALERTED                         ((NTSTATUS)0x00000101L)
#define STATUS_TIMEOUT                         ((NTSTATUS)0x00000102L)
#define STATUS_PENDING                         ((NTSTATUS)0x00000103L)
#define STATUS_REPARSE                         ((NTSTATUS)0x00000104L)
#define STATUS_MORE_ENTRIES                    ((NTSTATUS)0x00000105L)
#define STATUS_NOT_ALL_ASSIGNED                ((NTSTATUS)0x00000106L)
#define STATUS_SOME_NOT_MAPPED                 ((NTSTATUS)0x00000107L)
#define STATUS_OBJECT_NAME_EXISTS              ((NTSTATUS)0x40000000L)
#define STATUS_BUFFER_OVERFLOW                 ((NTSTATUS)0x80000005L)
#define STATUS_NO_MORE_FILES                   ((NTSTATUS)0x80000006L)
#define STATUS_NO_MORE_ENTRIES                 ((NTSTATUS)0x8000001AL)
#define STATUS_UNSUCCESSFUL                    ((NTSTATUS)0xC0000001L)
#define STATUS_NOT_IMPLEMENTED                 ((NTSTATUS)0xC0000002L)
#define STATUS_INVALID_INFO_CLASS              ((NTSTATUS)0xC0000003L)
#define STATUS_INFO_LENGTH_MISMATCH            ((NTSTATUS)0xC0000004L)
#define STATUS_ACCESS_VIOLATION                ((NTSTATUS)0xC0000005L)
#define STATUS_INVALID_HANDLE                  ((NTSTATUS)0xC0000008L)
#define STATUS_INVALID_PARAMETER               ((NTSTATUS)0xC000000DL)
#define STATUS_NO_SUCH_DEVICE                  ((NTSTATUS)0xC000000EL)
#define STATUS_NO_SUCH_FILE                    ((NTSTATUS)0xC000000FL)
#define STATUS_INVALID_DEVICE_REQUEST          ((NTSTATUS)0xC0000010L)
#define STATUS_END_OF_FILE                     ((NTSTATUS)0xC0000011L)
#define STATUS_NO_MEMORY                       ((NTSTATUS)0xC0000017L)
#define STATUS_ACCESS_DENIED                   ((NTSTATUS)0xC0000022L)
#define STATUS_BUFFER_TOO_SMALL                ((NTSTATUS)0xC0000023L)
#define STATUS_OBJECT_TYPE_MISMATCH            ((NTSTATUS)0xC0000024L)
#define STATUS_OBJECT_NAME_INVALID             ((NTSTATUS)0xC0000033L)
#define STATUS_OBJECT_NAME_NOT_FOUND           ((NTSTATUS)0xC0000034L)
#define STATUS_OBJECT_NAME_COLLISION           ((NTSTATUS)0xC0000035L)
#define STATUS_OBJECT_PATH_INVALID             ((NTSTATUS)0xC0000039L)
#define STATUS_OBJECT_PATH_NOT_FOUND           ((NTSTATUS)0xC000003AL)
#define STATUS_OBJECT_PATH_SYNTAX_BAD          ((NTSTATUS)0xC000003BL)
#define STATUS_DATA_ERROR                      ((NTSTATUS)0xC000003EL)
#define STATUS_SHARING_VIOLATION               ((NTSTATUS)0xC0000043L)
#define STATUS_MUTANT_NOT_OWNED                ((NTSTATUS)0xC0000046L)
#define STATUS_INSUFFICIENT_RESOURCES          ((NTSTATUS)0xC000009AL)
#define STATUS_DEVICE_NOT_READY                ((NTSTATUS)0xC00000A3L)
#define STATUS_IO_TIMEOUT                      ((NTSTATUS)0xC00000B5L)
#define STATUS_FILE_IS_A_DIRECTORY             ((NTSTATUS)0xC00000BAL)
#define STATUS_NOT_SUPPORTED                   ((NTSTATUS)0xC00000BBL)
#define STATUS_INTERNAL_ERROR                  ((NTSTATUS)0xC00000E5L)
#define STATUS_INVALID_PARAMETER_1             ((NTSTATUS)0xC00000EFL)
#define STATUS_INVALID_PARAMETER_2             ((NTSTATUS)0xC00000F0L)
#define STATUS_INVALID_PARAMETER_3             ((NTSTATUS)0xC00000F1L)
#define STATUS_NOT_A_DIRECTORY                 ((NTSTATUS)0xC0000103L)
#define STATUS_CANCELLED                       ((NTSTATUS)0xC0000120L)
#define STATUS_DEVICE_DOES_NOT_EXIST           ((NTSTATUS)0xC00000C0L)
#define STATUS_INVALID_DEVICE_STATE            ((NTSTATUS)0xC0000184L)
#define STATUS_IO_DEVICE_ERROR                 ((NTSTATUS)0xC0000185L)
#define STATUS_DEVICE_PROTOCOL_ERROR           ((NTSTATUS)0xC0000186L)
#define STATUS_INVALID_BUFFER_SIZE             ((NTSTATUS)0xC0000206L)
#define STATUS_NOT_FOUND                       ((NTSTATUS)0xC0000225L)
#define STATUS_DEVICE_BUSY                     ((NTSTATUS)0x80000011L)
#define STATUS_REQUEST_ABORTED                 ((NTSTATUS)0xC0000240L)
#define STATUS_DRIVER_INTERNAL_ERROR           ((NTSTATUS)0xC0000183L)
#define STATUS_DEVICE_CONFIGURATION_ERROR      ((NTSTATUS)0xC0000182L)
#define STATUS_INVALID_DEVICE_OBJECT_PARAMETER ((NTSTATUS)0xC0000369L)
#define STATUS_REGISTRY_CORRUPT                ((NTSTATUS)0xC000014CL)
#define STATUS_KEY_DELETED                     ((NTSTATUS)0xC000017CL)
#define STATUS_CANNOT_DELETE                   ((NTSTATUS)0xC0000121L)
#define STATUS_DISK_FULL                       ((NTSTATUS)0xC000007FL)

// ---------------------------------------------------------------- counted strings

typedef struct _UNICODE_STRING {
    USHORT Length;         // bytes, without a terminator
    USHORT MaximumLength;  // bytes
    PWSTR Buffer;
} UNICODE_STRING, *PUNICODE_STRING;
typedef const UNICODE_STRING* PCUNICODE_STRING;

typedef struct _STRING {
    USHORT Length;
    USHORT MaximumLength;
    PCHAR Buffer;
} STRING, ANSI_STRING, *PANSI_STRING, OEM_STRING, *PSTRING;
typedef const ANSI_STRING* PCANSI_STRING;

// A UTF-16 literal the way L"" reads in driver code: u"" gives char16_t, which
// has the width and values of WCHAR.
#define WSTR(s) reinterpret_cast<PCWSTR>(u"" s)

// ---------------------------------------------------------------- GUIDs

typedef struct _GUID {
    ULONG Data1;
    USHORT Data2;
    USHORT Data3;
    UCHAR Data4[8];
} GUID, *PGUID, IID, *PIID, CLSID;
typedef const GUID *LPCGUID, *REFGUID_PTR;
typedef const GUID& REFGUID;
typedef const GUID& REFIID;
typedef const GUID& REFCLSID;
static_assert(sizeof(GUID) == 16, "GUID is 16 bytes");

inline bool IsEqualGUIDAligned(const GUID& a, const GUID& b) {
    return std::memcmp(&a, &b, sizeof(GUID)) == 0;
}
inline bool IsEqualGUID(const GUID& a, const GUID& b) {
    return std::memcmp(&a, &b, sizeof(GUID)) == 0;
}
#define IsEqualIID(a, b) IsEqualGUID(a, b)
inline bool operator==(const GUID& a, const GUID& b) {
    return IsEqualGUID(a, b);
}

#define DEFINE_GUID_VALUE(l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8) \
    GUID {                                                           \
        l, w1, w2, {                                                 \
            b1, b2, b3, b4, b5, b6, b7, b8                           \
        }                                                            \
    }
// One definition per GUID for the whole program (C++17 inline variables).
#define DEFINE_GUID(name, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8) \
    inline constexpr GUID name = DEFINE_GUID_VALUE(l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8)
#define DEFINE_GUIDSTRUCT(guid, name) struct name
#define DEFINE_GUIDNAMED(name)        name

// ---------------------------------------------------------------- lists

typedef struct _LIST_ENTRY {
    struct _LIST_ENTRY* Flink;
    struct _LIST_ENTRY* Blink;
} LIST_ENTRY, *PLIST_ENTRY;

typedef struct _SINGLE_LIST_ENTRY {
    struct _SINGLE_LIST_ENTRY* Next;
} SINGLE_LIST_ENTRY, *PSINGLE_LIST_ENTRY;

inline VOID InitializeListHead(PLIST_ENTRY ListHead) {
    ListHead->Flink = ListHead->Blink = ListHead;
}
inline BOOLEAN IsListEmpty(const LIST_ENTRY* ListHead) {
    return ListHead->Flink == ListHead;
}
inline BOOLEAN RemoveEntryList(PLIST_ENTRY Entry) {
    PLIST_ENTRY Blink = Entry->Blink;
    PLIST_ENTRY Flink = Entry->Flink;
    Blink->Flink = Flink;
    Flink->Blink = Blink;
    return Flink == Blink;
}
inline PLIST_ENTRY RemoveHeadList(PLIST_ENTRY ListHead) {
    PLIST_ENTRY Entry = ListHead->Flink;
    RemoveEntryList(Entry);
    return Entry;
}
inline PLIST_ENTRY RemoveTailList(PLIST_ENTRY ListHead) {
    PLIST_ENTRY Entry = ListHead->Blink;
    RemoveEntryList(Entry);
    return Entry;
}
inline VOID InsertTailList(PLIST_ENTRY ListHead, PLIST_ENTRY Entry) {
    PLIST_ENTRY Blink = ListHead->Blink;
    Entry->Flink = ListHead;
    Entry->Blink = Blink;
    Blink->Flink = Entry;
    ListHead->Blink = Entry;
}
inline VOID InsertHeadList(PLIST_ENTRY ListHead, PLIST_ENTRY Entry) {
    PLIST_ENTRY Flink = ListHead->Flink;
    Entry->Flink = Flink;
    Entry->Blink = ListHead;
    Flink->Blink = Entry;
    ListHead->Flink = Entry;
}

// ---------------------------------------------------------------- control codes

#define CTL_CODE(DeviceType, Function, Method, Access) \
    (((ULONG)(DeviceType) << 16) | ((ULONG)(Access) << 14) | ((ULONG)(Function) << 2) | (ULONG)(Method))
#define DEVICE_TYPE_FROM_CTL_CODE(ctrlCode) (((ULONG)(ctrlCode)&0xffff0000) >> 16)
#define METHOD_FROM_CTL_CODE(ctrlCode)      ((ULONG)((ctrlCode)&3))

#define METHOD_BUFFERED   0
#define METHOD_IN_DIRECT  1
#define METHOD_OUT_DIRECT 2
#define METHOD_NEITHER    3

#define FILE_ANY_ACCESS   0
#define FILE_READ_ACCESS  0x0001
#define FILE_WRITE_ACCESS 0x0002

#define FILE_DEVICE_UNKNOWN 0x00000022
#define FILE_DEVICE_KS      0x0000002f
#define FILE_DEVICE_SOUND   0x0000001d

// ---------------------------------------------------------------- memory helpers

#define RtlCopyMemory(Destination, Source, Length)  std::memcpy((Destination), (Source), (Length))
#define RtlMoveMemory(Destination, Source, Length)  std::memmove((Destination), (Source), (Length))
#define RtlFillMemory(Destination, Length, Fill)    std::memset((Destination), (Fill), (Length))
#define RtlZeroMemory(Destination, Length)          std::memset((Destination), 0, (Length))
#define RtlEqualMemory(Destination, Source, Length) (!std::memcmp((Destination), (Source), (Length)))
inline SIZE_T RtlCompareMemory(const VOID* Source1, const VOID* Source2, SIZE_T Length) {
    const UCHAR* a = static_cast<const UCHAR*>(Source1);
    const UCHAR* b = static_cast<const UCHAR*>(Source2);
    SIZE_T i = 0;
    while (i < Length && a[i] == b[i])
        ++i;
    return i;
}
