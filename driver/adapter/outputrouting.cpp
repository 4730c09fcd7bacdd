// CHAL7319 output routing: speaker relays, headphone amplifiers and impedance
// modes, and the three anti-pop sequences on one-shot timers.
#include "dspcodec.h"
#include "hal7319.h"
#include "regaccess.h"

#define SPI_IDLE_POLLS 1024

// Two-wire address of the headphone amplifier on the two-wire boards.
#define HEADPHONE_AMP_DEVICE 0x98

// ---------------------------------------------------------------- routing

CHAL7319::ROUTING_STATE CHAL7319::RoutingState() {
    KIRQL oldIrql;
    KeAcquireSpinLock(&m_RegisterLock, &oldIrql);
    ROUTING_STATE state = {m_ulSpeakerConfig, static_cast<BOOLEAN>(m_ucFrontHeadphone)};
    KeReleaseSpinLock(&m_RegisterLock, oldIrql);
    return state;
}

VOID CHAL7319::SetRoutingState(const ULONG* SpeakerConfig, const UCHAR* Front) {
    KIRQL oldIrql;
    KeAcquireSpinLock(&m_RegisterLock, &oldIrql);
    if (SpeakerConfig != NULL) {
        m_ulSpeakerConfig = *SpeakerConfig;
    }
    if (Front != NULL) {
        m_ucFrontHeadphone = *Front;
    }
    KeReleaseSpinLock(&m_RegisterLock, oldIrql);
}

// The relay bits of 0xA6 that the routing compares, and their wanted state.
USHORT CHAL7319::WantedRelayState(const ROUTING_STATE& State, PUSHORT Bits) const {
    if (IsDesign(DesignA101)) {
        *Bits = 0x80;
        return (State.SpeakerConfig == 1 && State.Front == 1) ? 0 : 0x80;
    }
    *Bits = 0x82;
    if (State.Front != 0) {
        return IsDesign(DesignA107) ? 0x80 : 0;
    }
    if (State.SpeakerConfig == 1) {
        return IsDesign(DesignA107) ? 0x82 : (IsDesign(DesignA104) ? 0x02 : 0);
    }
    return IsDesign(DesignA104) ? 0x80 : 0;
}

// Value of the headphone amplifier's registers 0x10 and 0x11.
UCHAR CHAL7319::HeadphoneAmpValue() const {
    if (m_ulSpeakerConfig != 1) {
        if (FrontActive() && m_ulSpeakerConfig == 4) {
            return 0xE9;
        }
        return IsDesign(DesignA104) ? 0xFE : 0xFF;
    }
    switch (ImpedanceMode()) {
    case 0:
        return 0xDB;
    case 1:
        return 0xF3;
    case 3:
        return 0xE7;
    default:
        return 0xFF;
    }
}

// Gain offset of DAC slot 0 for the active output.
LONG CHAL7319::HeadphoneGainOffset() const {
    if (m_ulSpeakerConfig == 1) {
        ULONG mode = ImpedanceMode();
        return mode == 0 ? -32 : (mode == 1 ? -14 : 0);
    }
    if (FrontActive()) {
        return m_ulSpeakerConfig == 4 ? -11 : 0;
    }
    return 0;
}

VOID CHAL7319::MuteAntiPopOutputs() {
    if (m_usGpioAntipop != 0) {
        WriteRegWord(REG_GPIO_DATA, 0, m_usGpioAntipop);
    }
}

VOID CHAL7319::CheckSpeakerRelays() {
    USHORT bits = 0;
    USHORT wanted = WantedRelayState(RoutingState(), &bits);
    USHORT gpio = 0;
    ReadRegWord(REG_GPIO_DATA, &gpio);
    if ((gpio & bits) == wanted) {
        return;
    }
    // The relays switch when the speaker sequence ends, with the outputs muted.
    MuteAntiPopOutputs();
    ArmAntiPop(TimerSpeakerAntiPop);
    ArmAntiPop(TimerOutputAntiPop);
}

VOID CHAL7319::ApplyOutputRouting() {
    PAGED_CODE();
    const BOOLEAN front = FrontActive();
    switch (m_BoardDesign) {
    case DesignA107:
    case DesignA104: {
        CheckSpeakerRelays();
        UCHAR amp = HeadphoneAmpValue();
        WriteTwoWireByte(0x10, amp, HEADPHONE_AMP_DEVICE);
        WriteTwoWireByte(0x11, amp, HEADPHONE_AMP_DEVICE);
        break;
    }
    case DesignA105:
    case DesignA110:
        WriteSpiWord(front ? 0x1A00 : 0x1A08, 0x11);
        WriteRegWord(REG_GPIO_DATA, front ? 0 : 0x80, 0x80);
        break;
    case DesignA103: {
        if (m_ulSpeakerChangeMute != 0) {
            MuteAntiPopOutputs();
            ArmAntiPop(TimerOutputAntiPop);
        }
        if (m_pDacs[0] != NULL) {
            m_pDacs[0]->SetGainOffset(HeadphoneGainOffset());
        }
        WriteRegWord(REG_GPIO_DATA, (m_ulSpeakerConfig == 1 && !front) ? 0x80 : 0, 0x80);
        UCHAR pairs = 0xE4;
        if (!front && m_ulSpeakerConfig == 4) {
            pairs = 0x18;
        } else if (!front && m_ulSpeakerConfig != 1) {
            pairs = 0x24;
        }
        WriteRegByte(REG_OUTPUT_PAIR_ROUTING, pairs, 0xFF);
        // The output path is set up by the first output sequence; until then
        // the transfer would race it.
        if (InterlockedOr(&m_lOutputPathReady, 0) != 0) {
            WriteSpiByHand(6, front ? 0x21 : 0x01);
        }
        break;
    }
    case DesignA102:
    case DesignA101: {
        if (m_ulSpeakerChangeMute != 0) {
            MuteAntiPopOutputs();
            ArmAntiPop(TimerOutputAntiPop);
        }
        if (IsDesign(DesignA101)) {
            CheckSpeakerRelays();
        }
        if (m_ucFrontHeadphone <= 1) {
            const BOOLEAN toFront = m_ucFrontHeadphone == 1;
            const ULONG level = toFront ? DSP_SILENCE_GAIN : DSP_UNITY_GAIN;
            const ULONG words[4][2] = {{0xF0000157, toFront ? 1u : 3u},
                                       {0xF0000158, toFront ? 2u : 4u},
                                       {0xF00000FA, level},
                                       {0xF00000FB, level}};
            for (const auto& word : words) {
                CS470XXCmd(word, 2, FALSE);
            }
        }
        if (m_pDacs[0] != NULL) {
            m_pDacs[0]->SetGainOffset(HeadphoneGainOffset());
        }
        break;
    }
    case DesignA108:
        WriteRegWord(REG_GPIO_DATA, m_ulSpeakerConfig == 1 ? 1 : 0, 0x01);
        break;
    case Design14C3B: {
        USHORT wanted = static_cast<USHORT>((m_ulSpeakerConfig == 1 ? 0x40 : 0) | (ImpedanceMode() == 1 ? 0x80 : 0));
        USHORT gpio = 0;
        ReadRegWord(REG_GPIO_DATA, &gpio);
        if ((gpio & 0xC0) != wanted) {
            WriteRegWord(REG_GPIO_DATA, wanted, 0xC0);
        }
        break;
    }
    case Design7284:
        WriteRegWord(REG_GPIO_DATA, front ? 0x02 : 0, 0x02);
        break;
    default:
        break;
    }
}

// One SPI transfer of the word 0x9E:Middle:Low with control 0x8F, written byte
// by byte. The busy check and the writes share one hold of the register lock,
// so no other transfer can start in between; a busy master is polled with the
// lock released.
NTSTATUS CHAL7319::WriteSpiByHand(UCHAR Middle, UCHAR Low) {
    const UCHAR bytes[4][2] = {
        {REG_SPI_DATA + 2, 0x9E}, {REG_SPI_DATA + 1, Middle}, {REG_SPI_DATA, Low}, {REG_SPI_CONTROL, 0x8F}};
    for (ULONG polls = 0; polls < SPI_IDLE_POLLS; ++polls) {
        KIRQL oldIrql;
        KeAcquireSpinLock(&m_RegisterLock, &oldIrql);
        if ((READ_PORT_UCHAR(RegisterAddress(REG_SPI_CONTROL)) & SPI_BUSY) == 0) {
            for (const auto& byte : bytes) {
                WRITE_PORT_UCHAR(RegisterAddress(byte[0]), byte[1]);
                StoreShadow(byte[0], byte[1], 1);
            }
            KeReleaseSpinLock(&m_RegisterLock, oldIrql);
            return STATUS_SUCCESS;
        }
        KeReleaseSpinLock(&m_RegisterLock, oldIrql);
        if (KeGetCurrentIrql() >= DISPATCH_LEVEL) {
            Delay(1);
        } else {
            LARGE_INTEGER interval;
            interval.QuadPart = 10;
            KeDelayExecutionThread(KernelMode, FALSE, &interval);
        }
    }
    DbgPrint("[CHAL7319::WriteSpiByHand] the SPI master stays busy\n");
    return STATUS_IO_TIMEOUT;
}

// ---------------------------------------------------------------- impedance

BOOLEAN CHAL7319::ImpedanceModeSupported() const {
    return IsDesign(DesignA107, DesignA104, DesignA103, Design14C3B, DesignA102, DesignA101);
}

VOID CHAL7319::ApplyImpedanceMode() {
    switch (m_BoardDesign) {
    case DesignA107:
    case DesignA104: {
        UCHAR amp = HeadphoneAmpValue();
        WriteTwoWireByte(0x10, amp, HEADPHONE_AMP_DEVICE);
        WriteTwoWireByte(0x11, amp, HEADPHONE_AMP_DEVICE);
        break;
    }
    case Design14C3B: {
        USHORT wanted = ImpedanceMode() == 1 ? 0x80 : 0;
        USHORT gpio = 0;
        ReadRegWord(REG_GPIO_DATA, &gpio);
        if ((gpio & 0x80) != wanted) {
            WriteRegWord(REG_GPIO_DATA, wanted, 0x80);
        }
        break;
    }
    default:
        if (m_pDacs[0] != NULL) {
            m_pDacs[0]->SetGainOffset(m_ulSpeakerConfig == 1 ? HeadphoneGainOffset() : 0);
        }
        break;
    }
}

NTSTATUS CHAL7319::ControlGetImpedance(ULONG Code, PVOID Buffer) {
    if (!ImpedanceModeSupported()) {
        return STATUS_NOT_IMPLEMENTED;
    }
    if (Buffer == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    *static_cast<PULONG>(Buffer) = ImpedanceMode();
    return STATUS_SUCCESS;
}

NTSTATUS CHAL7319::ControlSetImpedance(ULONG Code, PVOID Buffer) {
    if (!ImpedanceModeSupported()) {
        return STATUS_NOT_IMPLEMENTED;
    }
    const BOOLEAN front = FrontActive();
    if (Buffer != NULL) {
        (front ? m_ulHpImpedanceModeFront : m_ulHpImpedanceModeRear) = *static_cast<PULONG>(Buffer);
    }
    ApplyImpedanceMode();
    ULONG mode = ImpedanceMode();
    PersistSetting(front ? WSTR("HpImpedanceModeFront") : WSTR("HpImpedanceModeRear"), &mode, sizeof(mode));
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------- anti-pop

NTSTATUS CHAL7319::ControlAntiPop(ULONG Code, PVOID Buffer) {
    switch (Code) {
    case CONTROL_ARM_OUTPUT_ANTIPOP:
        return ArmAntiPop(TimerOutputAntiPop);
    case CONTROL_ARM_RECORD_ANTIPOP:
        return ArmAntiPop(TimerRecordAntiPop);
    default:
        return ArmAntiPop(TimerSpeakerAntiPop);
    }
}

// Arms one sequence unless it is already running: a burst of changes gives one
// delay, counted from the first.
NTSTATUS CHAL7319::ArmAntiPop(AdapterTimer Timer) {
    TIMER_CALLBACK_RECORD record = {0, this, NULL};
    switch (Timer) {
    case TimerOutputAntiPop:
        if (m_usGpioAntipop == 0) {
            return STATUS_SUCCESS;
        }
        record.Delay = m_ulAntiPopDelay;
        record.Callback = OutputAntiPopDone;
        break;
    case TimerSpeakerAntiPop:
        record.Delay = m_ulSpkAntiPopDelay;
        record.Callback = SpeakerAntiPopDone;
        break;
    default:
        if (m_ucRecSilenceForAntipop == 0) {
            return STATUS_SUCCESS;
        }
        record.Delay = m_ulRecAntiPopDelay;
        record.Callback = RecordAntiPopDone;
        break;
    }
    // Marking the slot armed is the check: only the caller that moves it off
    // idle sets the timer.
    if (m_pOneShotTimers[Timer] == NULL ||
        InterlockedCompareExchange(&m_lAntiPopSlot[Timer], 0, ANTIPOP_IDLE) != ANTIPOP_IDLE) {
        return STATUS_SUCCESS;
    }
    if (Timer == TimerRecordAntiPop) {
        InterlockedExchange(&m_lRecordSilenceActive, 1);
    }
    ULONG slot = 0;
    m_pOneShotTimers[Timer]->Set(&record, &slot);
    return STATUS_SUCCESS;
}

VOID CHAL7319::OutputAntiPopDone(PVOID Context, PVOID Reserved, ULONG Flags) {
    auto adapter = static_cast<CHAL7319*>(Context);
    if (adapter == NULL) {
        return;
    }
    const USHORT mask = adapter->m_usGpioAntipop;
    adapter->WriteRegWord(REG_GPIO_DIRECTION, mask, mask);
    switch (adapter->m_BoardDesign) {
    case DesignA105:
    case DesignA110: {
        USHORT value = adapter->RoutingState().Front ? 0x100 : 0x180;
        adapter->WriteRegWord(REG_GPIO_DATA, value, value);
        break;
    }
    case DesignA103:
        // The SPI transfer waits for the master, which a timer DPC must not do:
        // the rest of the sequence runs at passive level.
        if (NT_SUCCESS(adapter->QueueWork(OutputPathWork, NULL))) {
            return;
        }
        DbgPrint("[CHAL7319::OutputAntiPopDone] no work item: the outputs stay muted\n");
        break;
    default:
        adapter->WriteRegWord(REG_GPIO_DATA, mask, mask);
        break;
    }
    InterlockedExchange(&adapter->m_lAntiPopSlot[TimerOutputAntiPop], ANTIPOP_IDLE);
}

VOID CHAL7319::OutputPathWork(CHAL7319* Adapter, PVOID Context) {
    const ROUTING_STATE state = Adapter->RoutingState();
    Adapter->WriteSpiByHand(6, state.Front ? 0x21 : 0x01);
    const USHORT mask = Adapter->m_usGpioAntipop;
    USHORT value = static_cast<USHORT>(mask | ((state.SpeakerConfig == 1 && !state.Front) ? 0x80 : 0));
    Adapter->WriteRegWord(REG_GPIO_DATA, value, static_cast<USHORT>(mask | 0x80));
    InterlockedExchange(&Adapter->m_lOutputPathReady, 1);
    InterlockedExchange(&Adapter->m_lAntiPopSlot[TimerOutputAntiPop], ANTIPOP_IDLE);
}

VOID CHAL7319::SpeakerAntiPopDone(PVOID Context, PVOID Reserved, ULONG Flags) {
    auto adapter = static_cast<CHAL7319*>(Context);
    if (adapter == NULL) {
        return;
    }
    USHORT bits = 0;
    USHORT wanted = adapter->WantedRelayState(adapter->RoutingState(), &bits);
    adapter->WriteRegByte(REG_GPIO_DATA, static_cast<UCHAR>(wanted), static_cast<UCHAR>(bits));
    InterlockedExchange(&adapter->m_lAntiPopSlot[TimerSpeakerAntiPop], ANTIPOP_IDLE);
}

VOID CHAL7319::RecordAntiPopDone(PVOID Context, PVOID Reserved, ULONG Flags) {
    auto adapter = static_cast<CHAL7319*>(Context);
    if (adapter == NULL) {
        return;
    }
    InterlockedExchange(&adapter->m_lRecordSilenceActive, 0);
    InterlockedExchange(&adapter->m_lAntiPopSlot[TimerRecordAntiPop], ANTIPOP_IDLE);
}
