// In-circuit programming of the board controller's flash: control code 40 and
// the two-wire bit sequences on GPIO 0xA6 (bit 7 data, bit 6 clock, bit 5 the
// controller's programming enable).
#include "hal7319.h"
#include "pooltag.h"

namespace {

constexpr UCHAR kIcpData = 0x80;
constexpr UCHAR kIcpClock = 0x40;
constexpr UCHAR kIcpEnable = 0x20;
constexpr ULONG kIcpImageTag = PoolTag(" BIN");
constexpr ULONG kRestartPulseUs = 50 * 1000;

}  // namespace

NTSTATUS CHAL7319::IcpOpenImage(PCWSTR Path) {
    PAGED_CODE();
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, Path);
    OBJECT_ATTRIBUTES attributes;
    // A kernel handle: the request comes from a user process, whose handle
    // table must not see (or close) the image.
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
    NTSTATUS status =
        ZwCreateFile(&m_hIcpImage, GENERIC_READ, &attributes, &m_IcpIoStatus, NULL, FILE_ATTRIBUTE_NORMAL,
                     FILE_SHARE_READ, FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE, NULL, 0);
    if (!NT_SUCCESS(status)) {
        m_hIcpImage = NULL;
        DbgPrint("[CHAL7319::IcpOpenImage] open failed 0x%08X\n", status);
        return status;
    }
    m_IcpReadOffset.QuadPart = 0;
    m_ulIcpReadLimit = m_ulMaxRomSize;
    return STATUS_SUCCESS;
}

VOID CHAL7319::IcpCloseImage() {
    if (m_hIcpImage != NULL) {
        ZwClose(m_hIcpImage);
        m_hIcpImage = NULL;
    }
}

VOID CHAL7319::IcpPins(UCHAR Value, UCHAR Mask) {
    WriteRegByte(REG_GPIO_DATA, Value, Mask);
}

// Bit timing is busy-waited; the long holds give up the processor.
VOID CHAL7319::IcpWait(ULONG Microseconds) {
    if (Microseconds != 0) {
        KeStallExecutionProcessor(Microseconds);
    }
}

VOID CHAL7319::IcpSleep(ULONG Microseconds) {
    PAGED_CODE();
    LARGE_INTEGER interval;
    interval.QuadPart = -10LL * Microseconds;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

VOID CHAL7319::IcpClockBit(BOOLEAN Data, ULONG A, ULONG B, ULONG C) {
    IcpPins(Data ? kIcpData : 0, kIcpData);
    IcpWait(A);
    IcpPins(0, kIcpClock);
    IcpWait(B);
    IcpPins(kIcpClock, kIcpClock);
    IcpWait(C);
}

// Sends the low Count bits of Bits, most significant first.
VOID CHAL7319::IcpSendBits(ULONG Bits, ULONG Count, ULONG A, ULONG B, ULONG C) {
    for (ULONG i = Count; i-- > 0;) {
        IcpClockBit((Bits >> i) & 1, A, B, C);
    }
}

VOID CHAL7319::IcpEnter() {
    const ULONG P = m_ulIcpClockPeriod, Q = m_ulIcpClockPeriod2;
    IcpWait(Q);
    IcpSendBits(0x5AA5, 16, Q, P + Q, 2 * P);
    IcpWait(500);
}

VOID CHAL7319::IcpProgramSetup() {
    const ULONG P = m_ulIcpClockPeriod, Q = m_ulIcpClockPeriod2;
    IcpWait(Q);
    IcpSendBits(0xFD00, 16, Q, P + Q, 2 * P);
    IcpWait(P);
    IcpSendBits(0x21, 7, Q, P + Q, 2 * P);
    IcpWait(P);
    IcpSendBits(0xBC, 8, Q, P, P + Q);
    IcpWait(Q);
    IcpPins(kIcpData, kIcpData);
    IcpPins(0, kIcpClock);
    IcpWait(20);
    IcpPins(kIcpClock, kIcpClock);
    IcpWait(30);
}

VOID CHAL7319::IcpProgram() {
    const ULONG P = m_ulIcpClockPeriod, Q = m_ulIcpClockPeriod2;
    IcpWait(Q);
    IcpWait(Q);
    IcpSendBits(0, 16, Q, Q + P, 2 * P);
    IcpWait(Q);
    IcpSendBits(0x21, 7, Q, Q + P, 2 * P);
    IcpWait(Q);
    IcpSendImage(TRUE);
}

ULONG CHAL7319::IcpSendImage(BOOLEAN Send) {
    PAGED_CODE();
    const ULONG P = m_ulIcpClockPeriod, Q = m_ulIcpClockPeriod2;
    ULONG count = 0;
    IcpWait(Q);
    for (;;) {
        if (m_IcpReadOffset.QuadPart >= m_ulIcpReadLimit) {
            break;
        }
        NTSTATUS status =
            ZwReadFile(m_hIcpImage, NULL, NULL, NULL, &m_IcpIoStatus, m_pIcpBuffer + count, 1, &m_IcpReadOffset, NULL);
        if (!NT_SUCCESS(status) || m_IcpIoStatus.Information != 1) {
            break;
        }
        if (Send) {
            IcpWait(Q);
            IcpSendBits(m_pIcpBuffer[count], 8, 0, P, P);
            IcpPins(0, kIcpData | kIcpClock);
            IcpWait(Q);
            IcpPins(kIcpClock, kIcpClock);
            IcpWait(P);
        }
        m_IcpReadOffset.QuadPart += 1;
        ++count;
    }
    m_IcpReadOffset.QuadPart = 0;
    m_ulIcpReadLimit = m_ulMaxRomSize;
    return count;
}

VOID CHAL7319::IcpErase() {
    const ULONG P = m_ulIcpClockPeriod, Q = m_ulIcpClockPeriod2;
    IcpWait(Q);
    IcpWait(Q);
    // 31 bits; bits 18, 21 and 22 (counted from 1) are set.
    for (ULONG i = 1; i <= 31; ++i) {
        IcpClockBit(i == 18 || i == 21 || i == 22, P, P + Q, 2 * P);
    }
    IcpWait(Q);
    IcpPins(0, kIcpClock);
    IcpSleep(3000 * P);
    IcpPins(kIcpClock, kIcpClock);
    IcpSleep(500 * P);
}

NTSTATUS CHAL7319::IcpVerify(ULONG Count) {
    PAGED_CODE();
    const ULONG P = m_ulIcpClockPeriod;
    // The setting may narrow the comparison, never widen it past the bytes read.
    ULONG n = ReadSettingDword(WSTR("VerifyRomSize"), 0);
    if (n < 1 || n > FLASH_VERIFY_LIMIT_BYTES || n > m_ulMaxRomSize) {
        n = Count;
    }
    WriteRegWord(REG_GPIO_DIRECTION, 0xC0, 0xC0);
    IcpSendBits(0, 16, 0, P, P);
    IcpSendBits(0x0A, 7, 0, P, P);
    NTSTATUS status = STATUS_SUCCESS;
    for (ULONG i = 0; i < n; ++i) {
        WriteRegWord(REG_GPIO_DIRECTION, 0x40, 0xC0);
        UCHAR byte = 0;
        for (ULONG bit = 0; bit < 8; ++bit) {
            IcpPins(0, kIcpClock);
            IcpWait(P);
            IcpPins(kIcpClock, kIcpClock);
            IcpWait(P);
            UCHAR pins = 0;
            ReadRegByte(REG_GPIO_DATA, &pins);
            byte = UCHAR((byte << 1) | ((pins & kIcpData) ? 1 : 0));
        }
        const BOOLEAN same = byte == m_pIcpBuffer[i];
        WriteRegWord(REG_GPIO_DIRECTION, 0xC0, 0xC0);
        IcpPins(0, kIcpData | kIcpClock);
        IcpWait(20);
        IcpPins(kIcpClock, kIcpClock);
        if (!same) {
            DbgPrint("[CHAL7319::IcpVerify] byte %u reads 0x%02X, image 0x%02X\n", i, byte, m_pIcpBuffer[i]);
            status = STATUS_UNSUCCESSFUL;
            break;
        }
    }
    return status;
}

NTSTATUS CHAL7319::ControlFlashProgram(ULONG Code, PVOID Buffer) {
    PAGED_CODE();
    if (!m_bEnableFlashIcp) {
        return STATUS_NOT_IMPLEMENTED;
    }
    if (Buffer == NULL) {
        DbgPrint("[CHAL7319::ControlFlashProgram] no request\n");
        return STATUS_INVALID_PARAMETER;
    }
    // The path must end inside its field.
    auto path = static_cast<PCWSTR>(Buffer);
    ULONG chars = 0;
    while (chars < FLASH_REQUEST_PATH_BYTES / sizeof(WCHAR) && path[chars] != 0) {
        ++chars;
    }
    if (chars == FLASH_REQUEST_PATH_BYTES / sizeof(WCHAR)) {
        DbgPrint("[CHAL7319::ControlFlashProgram] path not terminated\n");
        return STATUS_INVALID_PARAMETER;
    }

    NTSTATUS status = STATUS_NOT_IMPLEMENTED;
    m_pIcpBuffer = static_cast<PUCHAR>(ExAllocatePoolWithTag(PagedPool, m_ulMaxRomSize, kIcpImageTag));
    if (m_pIcpBuffer == NULL) {
        IcpPins(0, kIcpEnable);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(m_pIcpBuffer, m_ulMaxRomSize);
    RtlCopyMemory(m_IcpRequest, Buffer, FLASH_REQUEST_BYTES);
    ULONG operation = 0;
    RtlCopyMemory(&operation, m_IcpRequest + FLASH_REQUEST_PATH_BYTES, sizeof(operation));
    auto imagePath = reinterpret_cast<PCWSTR>(m_IcpRequest);
    const ULONG Q = m_ulIcpClockPeriod2;

    IcpPins(kIcpEnable, kIcpEnable);
    BOOLEAN restart = FALSE;
    if (operation == FLASH_OP_PROGRAM) {
        if (NT_SUCCESS(IcpOpenImage(imagePath))) {
            IcpWait(Q);
            IcpEnter();
            IcpProgramSetup();
            IcpProgram();
            status = STATUS_SUCCESS;
        }
        IcpCloseImage();
    } else if (operation == FLASH_OP_VERIFY) {
        status = IcpOpenImage(imagePath);
        if (NT_SUCCESS(status)) {
            IcpWait(Q);
            IcpEnter();
            status = IcpVerify(IcpSendImage(FALSE));
        }
        restart = TRUE;
    } else if (operation == FLASH_OP_ERASE) {
        if (NT_SUCCESS(IcpOpenImage(imagePath))) {
            IcpWait(Q);
            IcpEnter();
            IcpErase();
            status = STATUS_SUCCESS;
        }
        restart = TRUE;
    }
    if (restart) {
        IcpCloseImage();
        IcpPins(0, kIcpEnable);
        IcpSleep(kRestartPulseUs);
        IcpPins(kIcpEnable, kIcpEnable);
        IcpSleep(kRestartPulseUs);
    }
    ExFreePoolWithTag(m_pIcpBuffer, kIcpImageTag);
    m_pIcpBuffer = NULL;
    IcpPins(0, kIcpEnable);
    DbgPrint("[CHAL7319::ControlFlashProgram] operation %u: 0x%08X\n", operation, status);
    return status;
}
