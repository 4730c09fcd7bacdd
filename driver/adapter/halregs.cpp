// CHAL7319 register access: locked writes with a read-modify-write mask and the
// per-adapter register shadow, and the SPI, two-wire and AC'97 masters built on
// them.
#include "hal7319.h"

#define SPI_IDLE_POLLS 1024
// AC'97 completion wait, in PcGetTimeInterval units (100 ns).
#define AC97_WAIT_TIME 1000

NTSTATUS CHAL7319::ReadRegByte(UCHAR Offset, PUCHAR Value) {
    *Value = READ_PORT_UCHAR(RegisterAddress(Offset));
    return STATUS_SUCCESS;
}

NTSTATUS CHAL7319::ReadRegWord(UCHAR Offset, PUSHORT Value) {
    *Value = READ_PORT_USHORT(reinterpret_cast<PUSHORT>(RegisterAddress(Offset)));
    return STATUS_SUCCESS;
}

BOOLEAN CHAL7319::WriteFitsShadow(UCHAR Offset, ULONG Width) const {
    return static_cast<ULONG>(Offset) + Width <= REGISTER_SPACE;
}

// One byte of the written map covers eight registers, which writers under
// different locks share (the service routine's 0x44 and the engines' 0x40):
// its bits are set atomically.
VOID CHAL7319::StoreShadow(UCHAR Offset, ULONG Value, ULONG Width) {
    for (ULONG i = 0; i < Width; ++i) {
        m_RegShadow[Offset + i] = static_cast<UCHAR>(Value >> (8 * i));
        InterlockedOr8(reinterpret_cast<CHAR volatile*>(&m_RegWritten[(Offset + i) / 8]),
                       static_cast<CHAR>(1 << ((Offset + i) % 8)));
    }
}

namespace {

UCHAR ReadPort(PUCHAR Port) {
    return READ_PORT_UCHAR(Port);
}

USHORT ReadPort(PUSHORT Port) {
    return READ_PORT_USHORT(Port);
}

VOID WritePort(PUCHAR Port, UCHAR Value) {
    WRITE_PORT_UCHAR(Port, Value);
}

VOID WritePort(PUSHORT Port, USHORT Value) {
    WRITE_PORT_USHORT(Port, Value);
}

}  // namespace

// Writes the bits of Mask (all of them without a read); a zero mask writes
// nothing.
template <typename Register>
NTSTATUS CHAL7319::WriteRegMasked(UCHAR Offset, Register Value, Register Mask) {
    // No register straddles the end of the range; such a write would also
    // run past the shadow.
    if (!WriteFitsShadow(Offset, sizeof(Register))) {
        return STATUS_INVALID_PARAMETER;
    }
    KIRQL oldIrql;
    KeAcquireSpinLock(&m_RegisterLock, &oldIrql);
    if (Mask == 0) {
        KeReleaseSpinLock(&m_RegisterLock, oldIrql);
        return STATUS_INVALID_PARAMETER;
    }
    auto port = reinterpret_cast<Register*>(RegisterAddress(Offset));
    Register newValue = Value;
    if (Mask != static_cast<Register>(~Register(0))) {
        newValue = static_cast<Register>((ReadPort(port) & ~Mask) | (Value & Mask));
    }
    WritePort(port, newValue);
    StoreShadow(Offset, newValue, sizeof(Register));
    KeReleaseSpinLock(&m_RegisterLock, oldIrql);
    return STATUS_SUCCESS;
}

NTSTATUS CHAL7319::WriteRegByte(UCHAR Offset, UCHAR Value, UCHAR Mask) {
    return WriteRegMasked(Offset, Value, Mask);
}

NTSTATUS CHAL7319::WriteRegWord(UCHAR Offset, USHORT Value, USHORT Mask) {
    return WriteRegMasked(Offset, Value, Mask);
}

NTSTATUS CHAL7319::WriteRegDword(UCHAR Offset, ULONG Value) {
    if (!WriteFitsShadow(Offset, sizeof(ULONG))) {
        return STATUS_INVALID_PARAMETER;
    }
    KIRQL oldIrql;
    KeAcquireSpinLock(&m_RegisterLock, &oldIrql);
    WRITE_PORT_ULONG(reinterpret_cast<PULONG>(RegisterAddress(Offset)), Value);
    StoreShadow(Offset, Value, sizeof(ULONG));
    KeReleaseSpinLock(&m_RegisterLock, oldIrql);
    return STATUS_SUCCESS;
}

VOID CHAL7319::Delay(ULONG Microseconds) {
    ULONGLONG start = PcGetTimeInterval(0);
    while (PcGetTimeInterval(start) < static_cast<ULONGLONG>(Microseconds) * 10) {
        KeStallExecutionProcessor(1);
    }
}

NTSTATUS CHAL7319::WaitSpiIdle() {
    UCHAR control = 0;
    ReadRegByte(REG_SPI_CONTROL, &control);
    for (ULONG polls = 1; (control & SPI_BUSY) && polls < SPI_IDLE_POLLS; ++polls) {
        if (KeGetCurrentIrql() >= DISPATCH_LEVEL) {
            Delay(1);
        } else {
            // An absolute time long past: only gives up the processor.
            LARGE_INTEGER interval;
            interval.QuadPart = 10;
            KeDelayExecutionThread(KernelMode, FALSE, &interval);
        }
        ReadRegByte(REG_SPI_CONTROL, &control);
    }
    return (control & SPI_BUSY) ? STATUS_IO_TIMEOUT : STATUS_SUCCESS;
}

// ---------------------------------------------------------------- IHalRegisters

STDMETHODIMP_(ULONG) CHAL7319::Reserved1() {
    return 0;
}

STDMETHODIMP_(ULONG) CHAL7319::Reserved4() {
    return 0;
}

STDMETHODIMP_(NTSTATUS) CHAL7319::WriteSpiDword(ULONG Data, UCHAR Control) {
    if (WaitSpiIdle() == STATUS_IO_TIMEOUT) {
        return STATUS_IO_TIMEOUT;
    }
    WriteRegDword(REG_SPI_DATA, Data);
    WriteRegByte(REG_SPI_CONTROL, Control, 0xFF);
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CHAL7319::WriteSpiWord(USHORT Data, UCHAR Control) {
    if (WaitSpiIdle() == STATUS_IO_TIMEOUT) {
        return STATUS_IO_TIMEOUT;
    }
    WriteRegWord(REG_SPI_DATA, Data, 0xFFFF);
    WriteRegByte(REG_SPI_CONTROL, Control, 0xFF);
    return STATUS_SUCCESS;
}

// The data register's width sets the transfer's data width.
template <typename Data>
NTSTATUS CHAL7319::WriteTwoWire(UCHAR Register, Data Value, UCHAR DeviceAddress) {
    Delay(1);
    WriteRegByte(REG_TWI_REGISTER, Register, 0xFF);
    WriteRegMasked(REG_TWI_DATA, Value, static_cast<Data>(~Data(0)));
    WriteRegByte(REG_TWI_DEVICE, DeviceAddress, 0xFF);
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CHAL7319::WriteTwoWireByte(UCHAR Register, UCHAR Data, UCHAR DeviceAddress) {
    return WriteTwoWire(Register, Data, DeviceAddress);
}

STDMETHODIMP_(NTSTATUS) CHAL7319::WriteTwoWireWord(UCHAR Register, USHORT Data, UCHAR DeviceAddress) {
    return WriteTwoWire(Register, Data, DeviceAddress);
}

namespace {

// Polls the AC'97 status for Bit until it is seen or the wait time is over;
// a read of the status is followed by 5 µs, plus ExtraStall µs while the bit
// is clear. The bit seen at the last poll counts.
NTSTATUS WaitAc97(CHAL7319* Adapter, UCHAR Bit, ULONG ExtraStall) {
    ULONGLONG start = PcGetTimeInterval(0);
    UCHAR status = 0;
    for (;;) {
        Adapter->ReadRegByte(REG_AC97_STATUS, &status);
        KeStallExecutionProcessor(5);
        if (status & Bit) {
            return STATUS_SUCCESS;
        }
        if (ExtraStall != 0) {
            KeStallExecutionProcessor(ExtraStall);
        }
        if (PcGetTimeInterval(start) >= AC97_WAIT_TIME) {
            return STATUS_UNSUCCESSFUL;
        }
    }
}

}  // namespace

STDMETHODIMP_(NTSTATUS) CHAL7319::ReadCodecReg(ULONG CodecIndex, UCHAR Register, PUSHORT Value) {
    KeStallExecutionProcessor(5);
    ULONG command = (CodecIndex << 24) + (static_cast<ULONG>(Register | 0x80) << 16) + *Value;
    WriteRegDword(REG_AC97_COMMAND, command);
    KeStallExecutionProcessor(10);

    NTSTATUS status = WaitAc97(this, AC97_READ_DONE, 10);
    if (!NT_SUCCESS(status)) {
        KeStallExecutionProcessor(5);
        WriteRegDword(REG_AC97_COMMAND, command);
        status = WaitAc97(this, AC97_READ_DONE, 10);
    }
    ReadRegWord(REG_AC97_COMMAND, Value);
    return status;
}

STDMETHODIMP_(NTSTATUS) CHAL7319::WriteCodecReg(ULONG CodecIndex, UCHAR Register, USHORT Value, USHORT Mask) {
    KeStallExecutionProcessor(5);

    USHORT newValue = Value;
    if (Mask != 0xFFFF) {
        USHORT old = 0;
        ReadCodecReg(CodecIndex, Register, &old);
        newValue = static_cast<USHORT>((old & ~Mask) | (Value & Mask));
    }

    ULONG command = (CodecIndex << 24) + (static_cast<ULONG>(Register) << 16) + newValue;
    WriteRegDword(REG_AC97_COMMAND, command);
    if (!NT_SUCCESS(WaitAc97(this, AC97_WRITE_DONE, 0))) {
        KeStallExecutionProcessor(5);
        WriteRegDword(REG_AC97_COMMAND, command);
        WaitAc97(this, AC97_WRITE_DONE, 0);
    }

    if (CodecIndex < AC97_SLOTS && m_pAc97Codecs[CodecIndex] != NULL) {
        m_pAc97Codecs[CodecIndex]->SetShadowRegister(Register, newValue);
    }
    return STATUS_SUCCESS;
}
