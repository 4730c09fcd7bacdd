// CHAL7319::Control: chip identity and feature queries, board values and the
// karaoke effect chain of the DSP boards, persisted under "Settings".
#include "dspcodec.h"
#include "hal7319.h"
#include "regaccess.h"

namespace {

const ULONG kSubsystemVendorMain = 0x5E27;

// DSP parameter slots of one chain block.
struct ChainSlots {
    USHORT Mode[2];
    USHORT SetA;
    USHORT SetB;
};

const ChainSlots kHpfSlots = {{0x169, 0x16A}, 0x17D, 0x181};
const ChainSlots kLpfSlots = {{0x166, 0x167}, 0x17B, 0x17F};
const ChainSlots kEqSlots = {{0x163, 0x164}, 0, 0};
const ChainSlots kDBoostSlots = {{0x16C, 0x16D}, 0x128, 0x130};
const ChainSlots kCompressorSlots = {{0x160, 0x161}, 0x140, 0x148};

// First set-A and set-B slot of each EQ array (Q, frequency, gain).
const USHORT kEqSetA[3] = {22, 2, 12};
const USHORT kEqSetB[3] = {105, 85, 95};

// Smallest buffer each code that takes one reads or writes.
ULONG RequiredLength(ULONG Code) {
    switch (Code) {
    case 0:
    case 10:
    case 24:
    case 25:
    case 30:
    case 34:
    case 35:
    case 58:
    case 59:
    case 60:
    case 61:
        return sizeof(ULONG);
    case 14:
    case 15:
    case 52:
        return 1;
    case 19:
        return 28;
    case 20:
    case 22:
        return 18;
    case 33:
    case 44:
    case 45:
    case 46:
    case 47:
        return 8;
    case 39:
        return 20;
    case 43:
        return 5;
    case 48:
        return sizeof(KARAOKE_EQ);
    case 49:
    case 50:
    case 51:
        return 40;
    case 53:
        return 12;
    case 54:
    case 55:
    case 56:
    case 57:
        return 24;
    default:
        return 0;
    }
}

}  // namespace

VOID CHAL7319::SetChainDefaults() {
    m_Hpf[0] = 0;
    m_Hpf[1] = 20;
    m_Lpf[0] = 0;
    m_Lpf[1] = 20000;
    static const ULONG kFrequencies[EQ_BANDS] = {0x20000,  0x3F000,  0x7D000,  0xFA000,   0x1F4000,
                                                 0x3E8000, 0x7D0000, 0xFA0000, 0x1F40000, 0x3E80000};
    RtlZeroMemory(&m_Eq, sizeof(m_Eq));
    for (ULONG band = 0; band < EQ_BANDS; ++band) {
        m_Eq.Q[band] = 0x05A3D70A;
        m_Eq.Frequency[band] = kFrequencies[band];
    }
    static const ULONG kDynamics[6] = {0x400000, 0x400000, 0, 0x4324348, 0xFA8A7C, 0};
    RtlCopyMemory(m_DBoost, kDynamics, sizeof(m_DBoost));
    RtlCopyMemory(m_Compressor, kDynamics, sizeof(m_Compressor));
}

VOID CHAL7319::ReadChainSettings() {
    RegAccessDeviceSettingBinary(m_pDeviceObject, REGACCESS_READ, m_Hpf, sizeof(m_Hpf), WSTR("HPF"));
    RegAccessDeviceSettingBinary(m_pDeviceObject, REGACCESS_READ, m_Lpf, sizeof(m_Lpf), WSTR("LPF"));
    RegAccessDeviceSettingBinary(m_pDeviceObject, REGACCESS_READ, &m_Eq.Bypass, 1, WSTR("EQ_Bypass"));
    RegAccessDeviceSettingBinary(m_pDeviceObject, REGACCESS_READ, m_Eq.Q, sizeof(m_Eq.Q), WSTR("EQ_Q"));
    RegAccessDeviceSettingBinary(m_pDeviceObject, REGACCESS_READ, m_Eq.Frequency, sizeof(m_Eq.Frequency),
                                 WSTR("EQ_Frequency"));
    RegAccessDeviceSettingBinary(m_pDeviceObject, REGACCESS_READ, m_Eq.Gain, sizeof(m_Eq.Gain), WSTR("EQ_Gain"));
    RegAccessDeviceSettingBinary(m_pDeviceObject, REGACCESS_READ, m_DBoost, sizeof(m_DBoost), WSTR("DBoost"));
    RegAccessDeviceSettingBinary(m_pDeviceObject, REGACCESS_READ, m_Compressor, sizeof(m_Compressor),
                                 WSTR("Compressor"));
}

VOID CHAL7319::PersistSetting(PCWSTR Name, PVOID Value, ULONG Size) {
    NTSTATUS status = RegAccessDeviceSettingBinary(m_pDeviceObject, REGACCESS_WRITE, Value, Size, Name);
    if (!NT_SUCCESS(status)) {
        DbgPrint("[CHAL7319::Control] a chain setting could not be persisted: 0x%08X\n", status);
    }
}

NTSTATUS CHAL7319::SendDspParameter(ULONG Slot, ULONG Value) {
    ULONG words[2] = {0xF0000000 | Slot, Value};
    return CS470XXCmd(words, 2, FALSE);
}

NTSTATUS CHAL7319::SendModeWords(const USHORT* ModeSlots, ULONG Bypass) {
    NTSTATUS status = SendDspParameter(ModeSlots[0], Bypass != 0 ? 3 : 1);
    if (NT_SUCCESS(status)) {
        status = SendDspParameter(ModeSlots[1], Bypass != 0 ? 4 : 2);
    }
    return status;
}

// HPF and LPF: {bypass, frequency}.
NTSTATUS CHAL7319::SetFilter(ULONG* State, const ULONG* Value, BOOLEAN HighPass) {
    const ChainSlots& slots = HighPass ? kHpfSlots : kLpfSlots;
    NTSTATUS status = SendModeWords(slots.Mode, Value[0]);
    if (NT_SUCCESS(status)) {
        status = SendDspParameter(slots.SetA, Value[1]);
    }
    if (NT_SUCCESS(status)) {
        status = SendDspParameter(slots.SetB, Value[1]);
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    State[0] = Value[0];
    State[1] = Value[1];
    PersistSetting(HighPass ? WSTR("HPF") : WSTR("LPF"), State, 2 * sizeof(ULONG));
    return STATUS_SUCCESS;
}

// One EQ array: type 0 Q, 1 frequency, 2 gain.
NTSTATUS CHAL7319::SetEqArray(ULONG Type, const ULONG* Values) {
    static const PCWSTR kNames[3] = {WSTR("EQ_Q"), WSTR("EQ_Frequency"), WSTR("EQ_Gain")};
    for (ULONG band = 0; band < EQ_BANDS; ++band) {
        NTSTATUS status = SendDspParameter(kEqSetA[Type] + band, Values[band]);
        if (NT_SUCCESS(status)) {
            status = SendDspParameter(kEqSetB[Type] + band, Values[band]);
        }
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    PULONG array = EqArray(Type);
    RtlCopyMemory(array, Values, EQ_BANDS * sizeof(ULONG));
    PersistSetting(kNames[Type], array, EQ_BANDS * sizeof(ULONG));
    return STATUS_SUCCESS;
}

PULONG CHAL7319::EqArray(ULONG Type) {
    return Type == 0 ? m_Eq.Q : (Type == 1 ? m_Eq.Frequency : m_Eq.Gain);
}

NTSTATUS CHAL7319::SetEqValue(const ULONG* Request) {
    static const PCWSTR kNames[3] = {WSTR("EQ_Q"), WSTR("EQ_Frequency"), WSTR("EQ_Gain")};
    ULONG type = Request[0];
    ULONG band = Request[1];
    ULONG value = Request[2];
    if (band >= EQ_BANDS || type > 2) {
        return STATUS_SUCCESS;
    }
    NTSTATUS status = SendDspParameter(kEqSetA[type] + band, value);
    if (NT_SUCCESS(status)) {
        status = SendDspParameter(kEqSetB[type] + band, value);
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    PULONG array = EqArray(type);
    array[band] = value;
    PersistSetting(kNames[type], array, EQ_BANDS * sizeof(ULONG));
    return STATUS_SUCCESS;
}

// Dynamic boost and compressor: six words, the sixth the bypass. Only the
// words that changed travel (all of them with All), set A in one command and
// set B in another.
NTSTATUS CHAL7319::SetDynamics(ULONG* State, const ULONG* Value, BOOLEAN Compressor, BOOLEAN All) {
    const ChainSlots& slots = Compressor ? kCompressorSlots : kDBoostSlots;
    NTSTATUS status = SendModeWords(slots.Mode, Value[5]);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ULONG setA[12];
    ULONG setB[12];
    ULONG count = 0;
    for (ULONG i = 0; i < 6; ++i) {
        if (All || Value[i] != State[i]) {
            setA[count] = 0xF0000000 | (slots.SetA + i);
            setB[count] = 0xF0000000 | (slots.SetB + i);
            setA[count + 1] = setB[count + 1] = Value[i];
            count += 2;
        }
    }
    if (count != 0) {
        status = CS470XXCmd(setA, count, FALSE);
        if (NT_SUCCESS(status)) {
            status = CS470XXCmd(setB, count, FALSE);
        }
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    RtlCopyMemory(State, Value, 6 * sizeof(ULONG));
    PersistSetting(Compressor ? WSTR("Compressor") : WSTR("DBoost"), State, 6 * sizeof(ULONG));
    return STATUS_SUCCESS;
}

NTSTATUS CHAL7319::PushChain() {
    // Copies: the setters take the stored values as the new ones.
    ULONG dboost[6];
    ULONG compressor[6];
    RtlCopyMemory(dboost, m_DBoost, sizeof(dboost));
    RtlCopyMemory(compressor, m_Compressor, sizeof(compressor));
    KARAOKE_EQ eq = m_Eq;
    ULONG lpf[2] = {m_Lpf[0], m_Lpf[1]};
    ULONG hpf[2] = {m_Hpf[0], m_Hpf[1]};

    NTSTATUS status = STATUS_SUCCESS;
    auto keep = [&status](NTSTATUS next) {
        if (NT_SUCCESS(status)) {
            status = next;
        }
    };
    keep(SetDynamics(m_DBoost, dboost, FALSE, TRUE));
    keep(SetDynamics(m_Compressor, compressor, TRUE, TRUE));
    keep(SetEqArray(0, eq.Q));
    keep(SetEqArray(1, eq.Frequency));
    keep(SetEqArray(2, eq.Gain));
    keep(SetEqBypass(eq.Bypass));
    keep(SetFilter(m_Lpf, lpf, FALSE));
    keep(SetFilter(m_Hpf, hpf, TRUE));
    return status;
}

NTSTATUS CHAL7319::SetEqBypass(UCHAR Bypass) {
    NTSTATUS status = SendModeWords(kEqSlots.Mode, Bypass);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    m_Eq.Bypass = Bypass;
    PersistSetting(WSTR("EQ_Bypass"), &m_Eq.Bypass, 1);
    return STATUS_SUCCESS;
}

// 1 when the support query of code 27, 28 or 41 is answered yes.
BOOLEAN CHAL7319::EffectSupported(ULONG Code) {
    if (m_HardwareIds.SubsystemVendorId == kSubsystemVendorMain) {
        switch (Code) {
        case 27:
            return !IsDesign(DesignA108, DesignA107, DesignA105, DesignA104, DesignA110);
        case 28:
            return !IsDesign(DesignA104, DesignA102, DesignA101);
        default:
            return !IsDesign(DesignA104);
        }
    }
    PCWSTR name = Code == 27 ? WSTR("Enable_AEC_Support")
                             : (Code == 28 ? WSTR("Enable_VOCALFX_Support") : WSTR("Enable_MAGICVOICE_Support"));
    return ReadSettingDword(name, 0) != 0;
}

STDMETHODIMP_(NTSTATUS) CHAL7319::Control(ULONG Code, PVOID Buffer, ULONG BufferLength) {
    if (Buffer != NULL && BufferLength < RequiredLength(Code)) {
        DbgPrint("[CHAL7319::Control] code %u: buffer of %u bytes is too small\n", Code, BufferLength);
        return STATUS_INVALID_PARAMETER;
    }
    const BOOLEAN oldChip = m_ulChipModel == 7317 || m_ulChipModel == 7318;
    const BOOLEAN dspBoard = IsDesign(DesignA102, DesignA101);
    auto words = static_cast<PULONG>(Buffer);
    auto bytes = static_cast<PUCHAR>(Buffer);

    switch (Code) {
    case 0:
        if (Buffer != NULL) {
            *words = m_ulChipModel;
        }
        return STATUS_SUCCESS;
    case 7:
    case 8:
    case 12:
        return (oldChip || IsDesign(DesignA105, DesignA110)) ? STATUS_NOT_IMPLEMENTED : STATUS_SUCCESS;
    case 10:
        if (Buffer != NULL) {
            m_ulSpeakerConfig = *words;
        }
        return STATUS_SUCCESS;
    case 13:
    case 21:
        return (oldChip || IsDesign(DesignA10B, DesignA107, DesignA104)) ? STATUS_NOT_IMPLEMENTED : STATUS_SUCCESS;
    case 14:
        if (Buffer != NULL) {
            m_ucFrontHeadphone = *bytes;
        }
        return STATUS_SUCCESS;
    case 15:
        if (Buffer != NULL) {
            *bytes = (m_pAc97Codecs[1] == NULL && !m_bHasFrontHeadphoneOut) ? 0xFF : m_ucFrontHeadphone;
        }
        return STATUS_SUCCESS;
    case 16: {
        BOOLEAN board = (m_HardwareIds.SubsystemVendorId == 0x10B0 && m_HardwareIds.SubsystemId == 0x0217) ||
                        IsDesign(DesignA103, DesignA102, DesignA101);
        return (board && !IsDesign(DesignA105, DesignA110)) ? STATUS_SUCCESS : STATUS_NOT_IMPLEMENTED;
    }
    case 17:
        return m_ucHwSpdifInMonitor != 0 ? STATUS_SUCCESS : STATUS_NOT_IMPLEMENTED;
    case 18:
        return m_ucHwWaveInMonitor != 0 ? STATUS_SUCCESS : STATUS_NOT_IMPLEMENTED;
    case 19:
        if (Buffer != NULL) {
            ULONG rateMask = m_ulChipModel == 7317 ? 0x70 : 0xF0;
            ULONG sixth = oldChip ? 0 : (IsDesign(DesignA10B, DesignA107, DesignA104) ? 0x1F : 0x7F);
            const ULONG block[7] = {28, 0x3FF, rateMask, rateMask, 6, sixth, 1};
            RtlCopyMemory(Buffer, block, sizeof(block));
        }
        return STATUS_SUCCESS;
    case 20:
        if (Buffer != NULL && m_ucManualSetSpdifinFormat != 0) {
            RtlCopyMemory(&m_ManualSpdifInFormat, Buffer, 18);
        }
        return STATUS_SUCCESS;
    case 22: {
        if (Buffer == NULL) {
            return STATUS_NOT_IMPLEMENTED;
        }
        WAVEFORMATEX format;
        RtlCopyMemory(&format, Buffer, 18);
        ULONG rate = format.nSamplesPerSec;
        if (format.nChannels != 2 || (format.wBitsPerSample != 16 && format.wBitsPerSample != 32) ||
            (rate != 44100 && rate != 48000 && rate != 88200 && rate != 96000)) {
            return STATUS_NOT_IMPLEMENTED;
        }
        m_SecondCaptureFormat = format;
        return STATUS_SUCCESS;
    }
    case 24:
        if (!m_bHasHeadphoneGpio || Buffer == NULL) {
            return STATUS_NOT_IMPLEMENTED;
        }
        *words = m_ulHeadphonePlugged;
        return STATUS_SUCCESS;
    case 25:
        if (Buffer != NULL) {
            m_ulCode25Value = *words;
        }
        return STATUS_SUCCESS;
    case 27:
    case 28:
    case 41:
        return EffectSupported(Code) ? STATUS_SUCCESS : STATUS_NOT_IMPLEMENTED;
    case 33:
        if (Buffer != NULL) {
            RtlCopyMemory(bytes + 4, &m_HardwareIds.SubsystemVendorId, sizeof(USHORT));
            RtlCopyMemory(bytes + 6, &m_HardwareIds.SubsystemId, sizeof(USHORT));
        }
        return STATUS_SUCCESS;
    case 39:
        if (!m_bHasJackGpio || Buffer == NULL) {
            return STATUS_NOT_IMPLEMENTED;
        }
        RtlCopyMemory(Buffer, m_JackStatus, sizeof(m_JackStatus));
        return STATUS_SUCCESS;
    case 43:
        if (!IsDesign(DesignA103, DesignA102, DesignA101)) {
            return STATUS_NOT_IMPLEMENTED;
        }
        if (Buffer != NULL) {
            if (words[0] == 1) {
                bytes[4] = m_ucFrontPanelType;
            } else if (words[0] == 2) {
                m_ucFrontPanelType = bytes[4];
            }
        }
        return STATUS_SUCCESS;
    default:
        break;
    }

    if (Code < 44 || Code > 61) {
        // Codes 23, 26, 29-32, 34, 35, 40 and 42 belong to the output routing,
        // anti-pop, HDMI and flash paths, which this adapter does not carry yet.
        return STATUS_NOT_IMPLEMENTED;
    }

    // The karaoke chain of the DSP boards.
    if (!dspBoard || (Code == 53 && !IsDesign(DesignA102))) {
        return STATUS_NOT_IMPLEMENTED;
    }
    if (Buffer == NULL) {
        // Codes 58 to 61 answer "not implemented" whatever they send.
        return Code >= 58 ? STATUS_NOT_IMPLEMENTED : STATUS_SUCCESS;
    }
    switch (Code) {
    case 44:
        RtlCopyMemory(Buffer, m_Hpf, sizeof(m_Hpf));
        return STATUS_SUCCESS;
    case 45:
        return SetFilter(m_Hpf, words, TRUE);
    case 46:
        RtlCopyMemory(Buffer, m_Lpf, sizeof(m_Lpf));
        return STATUS_SUCCESS;
    case 47:
        return SetFilter(m_Lpf, words, FALSE);
    case 48:
        RtlCopyMemory(Buffer, &m_Eq, sizeof(m_Eq));
        return STATUS_SUCCESS;
    case 49:
    case 50:
    case 51:
        return SetEqArray(Code - 49, words);
    case 52:
        return SetEqBypass(*bytes);
    case 53:
        return SetEqValue(words);
    case 54:
        RtlCopyMemory(Buffer, m_DBoost, sizeof(m_DBoost));
        return STATUS_SUCCESS;
    case 55:
        return SetDynamics(m_DBoost, words, FALSE, FALSE);
    case 56:
        RtlCopyMemory(Buffer, m_Compressor, sizeof(m_Compressor));
        return STATUS_SUCCESS;
    case 57:
        return SetDynamics(m_Compressor, words, TRUE, FALSE);
    case 58:
    case 59:
        SendDspParameter(0x15B, *words != 0 ? 1 : 2);
        return STATUS_NOT_IMPLEMENTED;
    default: {  // 60, 61
        ULONG value = *words != 0 ? 0x653160EB : DSP_UNITY_GAIN;
        static const USHORT kSlots[4] = {0x120, 0x121, 0x13A, 0x13D};
        for (USHORT slot : kSlots) {
            SendDspParameter(slot, value);
        }
        return STATUS_NOT_IMPLEMENTED;
    }
    }
}
