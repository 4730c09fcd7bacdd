// Register access for the card's tests, in the manner of the driver's locked writes.
#include "chip_access.h"

#include "wdk/sim.h"

namespace cardtest {

namespace {
constexpr ULONG kGpioData = 0xA6;
constexpr UCHAR kGate = 0x40;
constexpr UCHAR kReady = 0x10;
constexpr UCHAR kReadBusy = 0x04;
}  // namespace

ChipAccess::ChipAccess(ULONG_PTR base) : m_Base(base) {
    KeInitializeSpinLock(&m_Lock);
}

UCHAR ChipAccess::ReadByte(ULONG offset) const {
    return READ_PORT_UCHAR(Port(offset));
}

USHORT ChipAccess::ReadWord(ULONG offset) const {
    return READ_PORT_USHORT(reinterpret_cast<PUSHORT>(Port(offset)));
}

ULONG ChipAccess::ReadDword(ULONG offset) const {
    return READ_PORT_ULONG(reinterpret_cast<PULONG>(Port(offset)));
}

void ChipAccess::PortByte(ULONG offset, UCHAR value) {
    WRITE_PORT_UCHAR(Port(offset), value);
}

void ChipAccess::PortWord(ULONG offset, USHORT value) {
    WRITE_PORT_USHORT(reinterpret_cast<PUSHORT>(Port(offset)), value);
}

void ChipAccess::PortDword(ULONG offset, ULONG value) {
    WRITE_PORT_ULONG(reinterpret_cast<PULONG>(Port(offset)), value);
}

NTSTATUS ChipAccess::WriteRegByte(ULONG offset, UCHAR value, UCHAR mask) {
    KIRQL irql;
    KeAcquireSpinLock(&m_Lock, &irql);
    if (mask == 0) {
        KeReleaseSpinLock(&m_Lock, irql);
        return STATUS_INVALID_PARAMETER;
    }
    if (mask != 0xFF) {
        value = static_cast<UCHAR>((ReadByte(offset) & ~mask) | (value & mask));
    }
    PortByte(offset, value);
    KeReleaseSpinLock(&m_Lock, irql);
    return STATUS_SUCCESS;
}

NTSTATUS ChipAccess::WriteRegWord(ULONG offset, USHORT value, USHORT mask) {
    KIRQL irql;
    KeAcquireSpinLock(&m_Lock, &irql);
    if (mask == 0) {
        KeReleaseSpinLock(&m_Lock, irql);
        return STATUS_INVALID_PARAMETER;
    }
    if (mask != 0xFFFF) {
        value = static_cast<USHORT>((ReadWord(offset) & ~mask) | (value & mask));
    }
    PortWord(offset, value);
    KeReleaseSpinLock(&m_Lock, irql);
    return STATUS_SUCCESS;
}

void ChipAccess::WriteRegDword(ULONG offset, ULONG value) {
    KIRQL irql;
    KeAcquireSpinLock(&m_Lock, &irql);
    PortDword(offset, value);
    KeReleaseSpinLock(&m_Lock, irql);
}

void ChipAccess::Delay(ULONG us) {
    LONGLONG start = wdk::clock::Now();
    while (wdk::clock::Now() - start < static_cast<LONGLONG>(us) * 10) {
        KeStallExecutionProcessor(1);
    }
}

NTSTATUS ChipAccess::WaitSpiIdle() {
    UCHAR control = ReadByte(0x98);
    for (ULONG polls = 0; (control & 1) != 0 && polls < 1024; ++polls) {
        if (KeGetCurrentIrql() >= DISPATCH_LEVEL) {
            Delay(1);
        } else {
            LARGE_INTEGER interval;
            interval.QuadPart = 10;  // an absolute time long past: only yields
            KeDelayExecutionThread(KernelMode, FALSE, &interval);
        }
        control = ReadByte(0x98);
    }
    return (control & 1) != 0 ? STATUS_IO_TIMEOUT : STATUS_SUCCESS;
}

NTSTATUS ChipAccess::WriteSpiWord(USHORT data, UCHAR control) {
    NTSTATUS status = WaitSpiIdle();
    if (!NT_SUCCESS(status)) {
        return status;
    }
    WriteRegWord(0x99, data, 0xFFFF);
    WriteRegByte(0x98, control, 0xFF);
    return STATUS_SUCCESS;
}

NTSTATUS ChipAccess::WriteSpiDword(ULONG data, UCHAR control) {
    NTSTATUS status = WaitSpiIdle();
    if (!NT_SUCCESS(status)) {
        return status;
    }
    WriteRegDword(0x99, data);
    WriteRegByte(0x98, control, 0xFF);
    return STATUS_SUCCESS;
}

void ChipAccess::WriteTwoWireByte(UCHAR reg, UCHAR data, UCHAR device) {
    Delay(1);
    WriteRegByte(0x91, reg, 0xFF);
    WriteRegByte(0x92, data, 0xFF);
    WriteRegByte(0x90, device, 0xFF);
}

void ChipAccess::WriteTwoWireWord(UCHAR reg, USHORT data, UCHAR device) {
    Delay(1);
    WriteRegByte(0x91, reg, 0xFF);
    WriteRegWord(0x92, data, 0xFFFF);
    WriteRegByte(0x90, device, 0xFF);
}

NTSTATUS ChipAccess::ReadCodecReg(ULONG codec, UCHAR reg, USHORT* value) {
    ULONG command = (codec << 24) + (static_cast<ULONG>(reg | 0x80) << 16) + *value;
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    KeStallExecutionProcessor(5);
    for (int attempt = 0; attempt < 2 && !NT_SUCCESS(status); ++attempt) {
        if (attempt > 0) {
            KeStallExecutionProcessor(5);
        }
        WriteRegDword(0xDC, command);
        KeStallExecutionProcessor(10);
        LONGLONG start = wdk::clock::Now();
        bool done = false;
        for (;;) {
            done = (ReadByte(0xD3) & 1) != 0;
            KeStallExecutionProcessor(5);
            if (done || wdk::clock::Now() - start >= 1000) {
                break;
            }
            KeStallExecutionProcessor(10);
        }
        status = done ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    }
    *value = ReadWord(0xDC);
    return status;
}

NTSTATUS ChipAccess::WriteCodecReg(ULONG codec, UCHAR reg, USHORT value, USHORT mask) {
    KeStallExecutionProcessor(5);
    if (mask != 0xFFFF) {
        USHORT old = 0;
        ReadCodecReg(codec, reg, &old);
        value = static_cast<USHORT>((old & ~mask) | (value & mask));
    }
    ULONG command = (codec << 24) + (static_cast<ULONG>(reg) << 16) + value;
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (attempt > 0) {
            KeStallExecutionProcessor(5);
        }
        WriteRegDword(0xDC, command);
        LONGLONG start = wdk::clock::Now();
        bool done = false;
        for (;;) {
            done = (ReadByte(0xD3) & 2) != 0;
            KeStallExecutionProcessor(5);
            if (done || wdk::clock::Now() - start >= 1000) {
                break;
            }
        }
        if (done) {
            break;
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS ChipAccess::DspCommand(const std::vector<ULONG>& words) {
    WriteRegByte(kGpioData, 0, kGate);
    m_ulReadyPolls = 0;
    for (size_t i = 0; i < words.size(); ++i) {
        if ((ReadByte(kGpioData) & kReady) == 0) {
            ULONG polls = 0;
            bool ready = false;
            while (polls < 100 && !ready) {
                Delay(1);
                ++polls;
                ready = (ReadByte(kGpioData) & kReady) != 0;
            }
            m_ulReadyPolls += polls;
            if (!ready) {
                WriteRegByte(kGpioData, kGate, kGate);
                return STATUS_IO_TIMEOUT;
            }
        }
        ULONG high = words[i] >> 16;
        ULONG low = words[i] & 0xFFFF;
        KIRQL irql;
        KeAcquireSpinLock(&m_Lock, &irql);
        if (i == 0) {
            PortDword(0x99, high | 0x800000);
            PortByte(0x98, 0x97);
        } else {
            PortWord(0x99, static_cast<USHORT>(high));
            PortByte(0x98, 0x95);
        }
        KeReleaseSpinLock(&m_Lock, irql);
        NTSTATUS status = WaitSpiIdle();
        if (NT_SUCCESS(status)) {
            KeAcquireSpinLock(&m_Lock, &irql);
            PortWord(0x99, static_cast<USHORT>(low));
            PortByte(0x98, 0x95);
            KeReleaseSpinLock(&m_Lock, irql);
            status = WaitSpiIdle();
        }
        if (!NT_SUCCESS(status)) {
            WriteRegByte(kGpioData, kGate, kGate);
            return status;
        }
    }
    WriteRegByte(kGpioData, kGate, kGate);
    return STATUS_SUCCESS;
}

NTSTATUS ChipAccess::DspRead(ULONG request, ULONG* answer) {
    m_ulReadBusyPolls = 0;
    if ((ReadByte(kGpioData) & kReadBusy) != 0) {
        bool busy = true;
        while (busy && m_ulReadBusyPolls < 100) {
            Delay(1);
            ++m_ulReadBusyPolls;
            busy = (ReadByte(kGpioData) & kReadBusy) != 0;
        }
        if (busy) {
            return STATUS_IO_TIMEOUT;
        }
    }
    WriteRegByte(kGpioData, 0, kGate);
    KIRQL irql;
    KeAcquireSpinLock(&m_Lock, &irql);
    PortDword(0x99, (request >> 16) | 0x810000);
    PortByte(0x98, 0x97);
    KeReleaseSpinLock(&m_Lock, irql);
    NTSTATUS status = WaitSpiIdle();
    if (NT_SUCCESS(status)) {
        KeAcquireSpinLock(&m_Lock, &irql);
        PortWord(0x99, static_cast<USHORT>(request & 0xFFFF));
        PortByte(0x98, 0x95);
        KeReleaseSpinLock(&m_Lock, irql);
        status = WaitSpiIdle();
    }
    if (NT_SUCCESS(status)) {
        *answer = ReadWord(0x99);
    }
    WriteRegByte(kGpioData, kGate, kGate);
    return status;
}

void ChipAccess::SetUpDspBoard() {
    WriteRegWord(0xA8, 0x1E0, 0x1FF);
    WriteRegByte(kGpioData, kGate, kGate);
}

void ChipAccess::ResetDsp() {
    WriteRegByte(0x50, 0x80, 0x82);
    Delay(100);
    WriteRegByte(0x50, 0x82, 0x82);
}

bool ChipAccess::DownloadDspFirmware(const std::vector<ULONG>& boot, const std::vector<ULONG>& project,
                                     const std::vector<std::vector<ULONG>>& configurations) {
    WriteRegByte(0x98, 0x96, 0xFF);
    bool started = false;
    for (int attempt = 0; attempt < 2 && !started; ++attempt) {
        ResetDsp();
        for (int knock = 0; knock < 3 && m_ulLastAnswer != 1; ++knock) {
            DspCommand({card::Dsp47028::kCommandDownload});
            DspRead(0, &m_ulLastAnswer);
        }
        if (m_ulLastAnswer != 1) {
            continue;
        }
        DspCommand(boot);
        DspRead(0, &m_ulLastAnswer);
        if (m_ulLastAnswer != 2) {
            continue;
        }
        DspCommand({card::Dsp47028::kCommandDownload});
        DspRead(0, &m_ulLastAnswer);
        if (m_ulLastAnswer == 1) {
            DspCommand(project);
        }
        DspRead(0, &m_ulLastAnswer);
        if (m_ulLastAnswer != 2) {
            continue;
        }
        DspCommand({card::Dsp47028::kCommandStart});
        DspRead(0, &m_ulLastAnswer);
        for (int again = 0; again < 10 && m_ulLastAnswer != 4; ++again) {
            DspRead(0, &m_ulLastAnswer);
        }
        started = m_ulLastAnswer == 4;
    }
    if (started) {
        for (const auto& configuration : configurations) {
            DspCommand(configuration);
        }
    }
    return started;
}

void CardTest::TearDown() {
    m_Card.reset();
}

card::Card& CardTest::Attach(USHORT subsystemId, USHORT subsystemVendorId, card::CardConfig config) {
    config.Pci.SubsystemId = subsystemId;
    config.Pci.SubsystemVendorId = subsystemVendorId;
    m_Card = std::make_unique<card::Card>(config);
    m_Card->Attach(kPortBase, kVector);
    return *m_Card;
}

std::vector<ULONG> ImageWords(ULONG count, ULONG seed) {
    std::vector<ULONG> words(count);
    for (ULONG i = 0; i < count; ++i) {
        words[i] = (seed << 24) ^ (i * 2654435761u);
    }
    return words;
}

}  // namespace cardtest
