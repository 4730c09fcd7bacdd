// CSharedBuffer: a stream's sample block and its read and write positions.
#include "SharedBuffer.h"
#include "pooltag.h"

#include <new>

namespace {

constexpr ULONG kSharedBufferTag = PoolTag("UveB");
constexpr ULONG kHeaderBytes = 8;

}  // namespace

NTSTATUS CSharedBuffer::Create(PSHAREDBUFFER* Out, ULONG Reserved, ULONG Size) {
    UNREFERENCED_PARAMETER(Reserved);
    if (Out == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The pool block is taken here so that an exhausted pool never reaches
    // the constructor, which initialises every member.
    PVOID block = ExAllocatePoolWithTag(NonPagedPool, sizeof(CSharedBuffer), kSharedBufferTag);
    if (block == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    CSharedBuffer* buffer = ::new (block) CSharedBuffer(NULL);
    NTSTATUS status = buffer->Init(Size);
    if (NT_SUCCESS(status)) {
        status = buffer->NonDelegatingQueryInterface(IID_ISharedBuffer, reinterpret_cast<PVOID*>(Out));
    }
    if (!NT_SUCCESS(status)) {
        delete buffer;
    }
    return status;
}

CSharedBuffer::~CSharedBuffer() {
    if (m_pBlock != NULL) {
        Unmap();
        ExFreePoolWithTag(m_pBlock, kSharedBufferTag);
        m_pBlock = NULL;
    }
    m_bInitialized = 0;
}

STDMETHODIMP_(NTSTATUS) CSharedBuffer::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) {
    if (IsEqualGUIDAligned(InterfaceId, IID_IUnknown) || IsEqualGUIDAligned(InterfaceId, IID_ISharedBuffer)) {
        *Interface = static_cast<PSHAREDBUFFER>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    *Interface = NULL;
    return STATUS_INVALID_PARAMETER;
}

NTSTATUS CSharedBuffer::Init(ULONG Size) {
    if (Size == 0 || m_bInitialized || Size > MAXULONG - kHeaderBytes) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    m_ulSize = Size;
    m_pBlock =
        static_cast<PULONG>(ExAllocatePoolWithTag(NonPagedPoolCacheAligned, Size + kHeaderBytes, kSharedBufferTag));
    if (m_pBlock == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(m_pBlock, Size + kHeaderBytes);
    m_bInitialized = 1;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(PVOID) CSharedBuffer::GetData() {
    return m_pBlock != NULL ? reinterpret_cast<PUCHAR>(m_pBlock) + kHeaderBytes : NULL;
}

STDMETHODIMP_(ULONG) CSharedBuffer::GetSize() {
    return m_ulSize;
}

STDMETHODIMP_(NTSTATUS) CSharedBuffer::SetHeaderValue1(ULONG Value) {
    if (m_pBlock == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    m_pBlock[1] = Value;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CSharedBuffer::SetHeaderValue0(ULONG Value) {
    if (m_pBlock == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    m_pBlock[0] = Value;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CSharedBuffer::MapToUser(PULONG HeaderSize, PVOID* UserAddress) {
    if (m_pBlock == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    if (m_pUserAddress == NULL) {
        const NTSTATUS status = Map(m_pBlock, m_ulSize + kHeaderBytes);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        m_hMappedProcess = PsGetCurrentProcessId();
    } else if (PsGetCurrentProcessId() != m_hMappedProcess) {
        // The view lives in its client's address space only.
        return STATUS_ACCESS_DENIED;
    }
    *HeaderSize = kHeaderBytes;
    *UserAddress = m_pUserAddress;
    return STATUS_SUCCESS;
}

NTSTATUS CSharedBuffer::Map(PVOID Block, ULONG Length) {
    Unmap();
    if (Block == NULL || Length == 0) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    m_pMdl = IoAllocateMdl(Block, Length, FALSE, TRUE, NULL);
    if (m_pMdl == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    MmBuildMdlForNonPagedPool(m_pMdl);
    m_pUserAddress = MmMapLockedPagesSpecifyCache(m_pMdl, UserMode, MmCached, NULL, FALSE, HighPagePriority);
    if (m_pUserAddress == NULL) {
        DbgPrint("[CSharedBuffer::Map] mapping %lu bytes failed\n", Length);
        Unmap();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return STATUS_SUCCESS;
}

VOID CSharedBuffer::Unmap() {
    if (m_pMdl == NULL) {
        return;
    }
    if (m_pUserAddress != NULL) {
        MmUnmapLockedPages(m_pUserAddress, m_pMdl);
        m_pUserAddress = NULL;
    }
    IoFreeMdl(m_pMdl);
    m_pMdl = NULL;
}
