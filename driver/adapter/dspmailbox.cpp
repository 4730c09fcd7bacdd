// CHAL7319's DSP command mailbox: 32-bit command words over the SPI master,
// gated by GPIO 0xA6 bit 6 and paced by the DSP's ready and read-busy bits.
#include "dspcodec.h"
#include "hal7319.h"

#define MAILBOX_POLLS 100

VOID CHAL7319::SetMailboxGate(BOOLEAN Idle) {
    WriteRegWord(REG_GPIO_DATA, Idle ? GPIO_MAILBOX_GATE : 0, GPIO_MAILBOX_GATE);
}

// Polls 0xA6 until (bits & Mask) == Wanted; FALSE after 100 polls.
BOOLEAN CHAL7319::PollGpio(USHORT Mask, USHORT Wanted, PCSTR Caller, PCSTR What) {
    USHORT levels = 0;
    ReadRegWord(REG_GPIO_DATA, &levels);
    if ((levels & Mask) == Wanted) {
        return TRUE;
    }
    ULONG polls = 0;
    while (polls < MAILBOX_POLLS) {
        Delay(1);
        ++polls;
        ReadRegWord(REG_GPIO_DATA, &levels);
        if ((levels & Mask) == Wanted) {
            break;
        }
    }
    DbgPrint("%s: %s BUSY Count = %d\n", Caller, What, polls);
    return (levels & Mask) == Wanted;
}

// One SPI transfer to the DSP; data and control are written under the
// register lock so that no other register writer comes in between.
NTSTATUS CHAL7319::DspTransfer(ULONG Data, BOOLEAN Start) {
    KIRQL oldIrql;
    KeAcquireSpinLock(&m_RegisterLock, &oldIrql);
    if (Start) {
        WRITE_PORT_ULONG(reinterpret_cast<PULONG>(RegisterAddress(REG_SPI_DATA)), Data);
        StoreShadow(REG_SPI_DATA, Data, sizeof(ULONG));
    } else {
        WRITE_PORT_USHORT(reinterpret_cast<PUSHORT>(RegisterAddress(REG_SPI_DATA)), static_cast<USHORT>(Data));
        StoreShadow(REG_SPI_DATA, Data, sizeof(USHORT));
    }
    UCHAR control = Start ? SPI_START_DSP_24 : SPI_START_DSP_16;
    WRITE_PORT_UCHAR(RegisterAddress(REG_SPI_CONTROL), control);
    StoreShadow(REG_SPI_CONTROL, control, 1);
    KeReleaseSpinLock(&m_RegisterLock, oldIrql);
    return WaitSpiIdle();
}

NTSTATUS CHAL7319::CS470XXCmd(const ULONG* Words, ULONG Count, BOOLEAN NoReplay) {
    PAGED_CODE();
    if (Words == NULL || Count == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    // One command at a time: the words of two requests' commands must not mix.
    KeWaitForSingleObject(&m_DspCommandMutex, Executive, KernelMode, FALSE, NULL);
    SetMailboxGate(FALSE);

    NTSTATUS status = STATUS_SUCCESS;
    for (ULONG i = 0; i < Count && NT_SUCCESS(status); ++i) {
        if (!PollGpio(GPIO_DSP_READY, GPIO_DSP_READY, "CHAL7319::CS470XXCmd", "Write")) {
            status = STATUS_IO_TIMEOUT;
            break;
        }
        ULONG high = Words[i] >> 16;
        ULONG low = Words[i] & 0xFFFF;
        status = i == 0 ? DspTransfer(high | 0x800000, TRUE) : DspTransfer(high, FALSE);
        if (NT_SUCCESS(status)) {
            status = DspTransfer(low, FALSE);
        }
    }

    if (NT_SUCCESS(status) && !NoReplay && m_pDspCodec != NULL) {
        m_pDspCodec->RecordCommand(Words, Count);
    }
    SetMailboxGate(TRUE);
    KeReleaseMutex(&m_DspCommandMutex, FALSE);
    if (!NT_SUCCESS(status)) {
        DbgPrint("[CHAL7319::CS470XXCmd] command 0x%08X failed 0x%08X\n", Words[0], status);
    }
    return status;
}

NTSTATUS CHAL7319::CS470XXCmdRead(USHORT High, USHORT Low, PULONG Answer) {
    PAGED_CODE();
    KeWaitForSingleObject(&m_DspCommandMutex, Executive, KernelMode, FALSE, NULL);
    NTSTATUS status = STATUS_IO_TIMEOUT;
    if (PollGpio(GPIO_DSP_BUSY, 0, "CHAL7319::CS470XXCmdRead", "Read")) {
        SetMailboxGate(FALSE);
        status = DspTransfer(static_cast<ULONG>(High) | 0x810000, TRUE);
        if (NT_SUCCESS(status)) {
            status = DspTransfer(Low, FALSE);
        }
        if (NT_SUCCESS(status)) {
            USHORT answer = 0;
            ReadRegWord(REG_SPI_DATA, &answer);
            *Answer = answer;
        }
        SetMailboxGate(TRUE);
    }
    KeReleaseMutex(&m_DspCommandMutex, FALSE);
    return status;
}
