// CHAL7319::Control: chip identity and feature queries, board values and the
// karaoke effect chain of the DSP boards, persisted under "Settings".
#include "dspcodec.h"
#include "hal7319.h"
#include "regaccess.h"

namespace {

// DSP parameter slots of one chain block.
struct ChainSlots {
    // SendModeWords writes 1 or 3 to the first slot and 2 or 4 to the second, so the order of the
    // pair matters.
    USHORT Mode[2];
    // The DSP takes each parameter twice, once in set A and once in set B, with equal values. For
    // a filter this is a single slot, for the dynamics blocks the first of six consecutive ones.
    USHORT SetA;
    USHORT SetB;
};

const ChainSlots kHpfSlots = {{0x169, 0x16A}, 0x17D, 0x181};
const ChainSlots kLpfSlots = {{0x166, 0x167}, 0x17B, 0x17F};
// The zeros are placeholders: SetEqBypass reads only Mode from this entry, and the band slots come
// from kEqSetA and kEqSetB.
const ChainSlots kEqSlots = {{0x163, 0x164}, 0, 0};
// SetDynamics adds the word index to these bases, so DBoost covers 0x128 to 0x12D in set A and
// 0x130 to 0x135 in set B.
const ChainSlots kDBoostSlots = {{0x16C, 0x16D}, 0x128, 0x130};
const ChainSlots kCompressorSlots = {{0x160, 0x161}, 0x140, 0x148};

// First set-A and set-B slot of each EQ array (Q, frequency, gain).
const USHORT kEqSetA[3] = {22, 2, 12};
// The index is the EQ type and the band number is added to the base. With ten bands, set B runs 85
// to 94 for frequency, 95 to 104 for gain and 105 to 114 for Q, each array ending right where the
// next begins.
const USHORT kEqSetB[3] = {105, 85, 95};

}  // namespace

// Fills the members only; nothing goes to the DSP or the registry until a setter or PushChain
// runs. Called after ReadChainSettings it would discard the loaded values.
VOID CHAL7319::SetChainDefaults() {
    m_Hpf[0] = 0;
    m_Hpf[1] = 20;
    m_Lpf[0] = 0;
    m_Lpf[1] = 20000;
    // EQ frequencies are scaled by 4096, unlike the plain numbers of the filters: 0x20000 / 4096 =
    // 32, 0x3F000 / 4096 = 63, and so on up to 16000.
    static const ULONG kFrequencies[EQ_BANDS] = {0x20000,  0x3F000,  0x7D000,  0xFA000,   0x1F4000,
                                                 0x3E8000, 0x7D0000, 0xFA0000, 0x1F40000, 0x3E80000};
    // Leaves gain and bypass at zero; a zero bypass makes SendModeWords choose the words 1 and 2.
    RtlZeroMemory(&m_Eq, sizeof(m_Eq));
    for (ULONG band = 0; band < EQ_BANDS; ++band) {
        m_Eq.Q[band] = 0x05A3D70A;
        m_Eq.Frequency[band] = kFrequencies[band];
    }
    // Both dynamics blocks start from the same six words. The last is the bypass, so zero leaves
    // the block switched in.
    static const ULONG kDynamics[6] = {0x400000, 0x400000, 0, 0x4324348, 0xFA8A7C, 0};
    RtlCopyMemory(m_DBoost, kDynamics, sizeof(m_DBoost));
    RtlCopyMemory(m_Compressor, kDynamics, sizeof(m_Compressor));
}

// Loads straight into the members, so PushChain must run afterwards for the DSP to see the values.
// The names and sizes have to match those the setters pass to PersistSetting, or a saved setting
// is not found again.
VOID CHAL7319::ReadChainSettings() {
    PAGED_CODE();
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

// A failed write is only logged, because by now the DSP and the member already hold the value; the
// setter still reports success and the setting is merely lost at the next load. Being paged code,
// this also ties its callers to an IRQL below DISPATCH_LEVEL.
VOID CHAL7319::PersistSetting(PCWSTR Name, PVOID Value, ULONG Size) {
    PAGED_CODE();
    NTSTATUS status = RegAccessDeviceSettingBinary(m_pDeviceObject, REGACCESS_WRITE, Value, Size, Name);
    if (!NT_SUCCESS(status)) {
        DbgPrint("[CHAL7319::Control] a chain setting could not be persisted: 0x%08X\n", status);
    }
}

NTSTATUS CHAL7319::SendDspParameter(ULONG Slot, ULONG Value) {
    // A parameter write is two words, the slot tagged with 0xF0000000 and then the value: slot
    // 0x17D with value 20 becomes 0xF000017D, 0x14. The slot is ORed in, so it must stay clear of
    // the top four bits.
    ULONG words[2] = {0xF0000000 | Slot, Value};
    return CS470XXCmd(words, 2, FALSE);
}

NTSTATUS CHAL7319::SendModeWords(const USHORT* ModeSlots, ULONG Bypass) {
    // Any nonzero bypass counts. Bypassing the LPF sends 3 to slot 0x166 and 4 to 0x167; switching
    // it back in sends 1 and 2. The second word is skipped if the first fails.
    NTSTATUS status = SendDspParameter(ModeSlots[0], Bypass != 0 ? 3 : 1);
    if (NT_SUCCESS(status)) {
        status = SendDspParameter(ModeSlots[1], Bypass != 0 ? 4 : 2);
    }
    return status;
}

// HPF and LPF: {bypass, frequency}.
NTSTATUS CHAL7319::SetFilter(ULONG* State, const ULONG* Value, BOOLEAN HighPass) {
    const ChainSlots& slots = HighPass ? kHpfSlots : kLpfSlots;
    // Mode goes first, then the same frequency to both sets; each step runs only if the one before
    // succeeded.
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
    // Reached only when the DSP took all the words, so the member and the registry never record a
    // refused setting.
    State[0] = Value[0];
    State[1] = Value[1];
    PersistSetting(HighPass ? WSTR("HPF") : WSTR("LPF"), State, 2 * sizeof(ULONG));
    return STATUS_SUCCESS;
}

// One EQ array: type 0 Q, 1 frequency, 2 gain.
NTSTATUS CHAL7319::SetEqArray(ULONG Type, const ULONG* Values) {
    // Indexed by the same type number as kEqSetA, kEqSetB and EqArray; the order Q, frequency,
    // gain must stay the same in all of them.
    static const PCWSTR kNames[3] = {WSTR("EQ_Q"), WSTR("EQ_Frequency"), WSTR("EQ_Gain")};
    for (ULONG band = 0; band < EQ_BANDS; ++band) {
        // Type 1, band 3 goes to slot 2 + 3 = 5 here and to 85 + 3 = 88 in set B. The first
        // failure ends the loop with m_Eq untouched.
        NTSTATUS status = SendDspParameter(kEqSetA[Type] + band, Values[band]);
        if (NT_SUCCESS(status)) {
            status = SendDspParameter(kEqSetB[Type] + band, Values[band]);
        }
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    PULONG array = EqArray(Type);
    // RtlCopyMemory does not allow overlap, so Values must not point into m_Eq itself; PushChain
    // passes a local copy for that reason.
    RtlCopyMemory(array, Values, EQ_BANDS * sizeof(ULONG));
    PersistSetting(kNames[Type], array, EQ_BANDS * sizeof(ULONG));
    return STATUS_SUCCESS;
}

// Any type other than 0 and 1 yields the gain array, so callers have to keep the type within 0 to
// 2 beforehand.
PULONG CHAL7319::EqArray(ULONG Type) {
    return Type == 0 ? m_Eq.Q : (Type == 1 ? m_Eq.Frequency : m_Eq.Gain);
}

// Changes one band. Request holds type, band and value, in that order.
NTSTATUS CHAL7319::SetEqValue(const ULONG* Request) {
    static const PCWSTR kNames[3] = {WSTR("EQ_Q"), WSTR("EQ_Frequency"), WSTR("EQ_Gain")};
    ULONG type = Request[0];
    ULONG band = Request[1];
    ULONG value = Request[2];
    // An unknown band or type is ignored yet answered with success. The test has to precede the
    // sends, since both numbers index arrays below.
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
    // The registry value holds all the bands as one block, so the whole array is written even for
    // a single change.
    PersistSetting(kNames[type], array, EQ_BANDS * sizeof(ULONG));
    return STATUS_SUCCESS;
}

// Dynamic boost and compressor: six words, the sixth the bypass. Only the
// words that changed travel (all of them with All), set A in one command and
// set B in another.
NTSTATUS CHAL7319::SetDynamics(ULONG* State, const ULONG* Value, BOOLEAN Compressor, BOOLEAN All) {
    const ChainSlots& slots = Compressor ? kCompressorSlots : kDBoostSlots;
    // The mode words are sent on every call, even if the bypass did not change. The bypass also
    // travels as an ordinary parameter, the sixth word in the loop below.
    NTSTATUS status = SendModeWords(slots.Mode, Value[5]);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // Room for six slot and value pairs; count is in words, not pairs.
    ULONG setA[12];
    ULONG setB[12];
    ULONG count = 0;
    for (ULONG i = 0; i < 6; ++i) {
        // Example: if only word 3 of the compressor differs, set A becomes {0xF0000143, value},
        // set B {0xF000014B, value}, and count is 2.
        if (All || Value[i] != State[i]) {
            setA[count] = 0xF0000000 | (slots.SetA + i);
            setB[count] = 0xF0000000 | (slots.SetB + i);
            setA[count + 1] = setB[count + 1] = Value[i];
            count += 2;
        }
    }
    // With nothing changed no parameter command is sent, but the state is still written to the
    // registry below.
    if (count != 0) {
        status = CS470XXCmd(setA, count, FALSE);
        if (NT_SUCCESS(status)) {
            status = CS470XXCmd(setB, count, FALSE);
        }
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    // Updated only after both commands succeed, because the next call compares against it: a word
    // recorded here but refused by the DSP would be taken as unchanged and not sent again.
    RtlCopyMemory(State, Value, 6 * sizeof(ULONG));
    PersistSetting(Compressor ? WSTR("Compressor") : WSTR("DBoost"), State, 6 * sizeof(ULONG));
    return STATUS_SUCCESS;
}

// Sends the whole stored chain to the DSP. It goes through the normal setters, so each block that
// succeeds is written to the registry again as well.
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
    // Keeps the first failure. The setter is evaluated as the argument before this body runs, so
    // the later blocks are still sent after an earlier one failed.
    auto keep = [&status](NTSTATUS next) {
        if (NT_SUCCESS(status)) {
            status = next;
        }
    };
    // All must be TRUE here: the copy equals the stored state, so a comparison would find no
    // difference and send no parameters.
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

// Touches the two mode slots only; the band values stay as they are in the DSP and in m_Eq.
NTSTATUS CHAL7319::SetEqBypass(UCHAR Bypass) {
    NTSTATUS status = SendModeWords(kEqSlots.Mode, Bypass);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    m_Eq.Bypass = Bypass;
    PersistSetting(WSTR("EQ_Bypass"), &m_Eq.Bypass, 1);
    return STATUS_SUCCESS;
}

// TRUE when the support query of an effect code is answered yes.
BOOLEAN CHAL7319::EffectSupported(ULONG Code) {
    // Boards with the main subsystem vendor ID are answered from their design, which the registry
    // cannot override. Other boards are answered from a registry switch that defaults to 0,
    // meaning not supported.
    if (m_HardwareIds.SubsystemVendorId == kSubsystemVendorMain) {
        switch (Code) {
        case CONTROL_ECHO_CANCEL_SUPPORT:
            return !IsDesign(DesignA108, DesignA107, DesignA105, DesignA104, DesignA110);
        case CONTROL_VOCAL_FX_SUPPORT:
            return !IsDesign(DesignA104, DesignA102, DesignA101);
        // Of the codes the table sends here, only CONTROL_MAGIC_VOICE_SUPPORT lands in this case.
        default:
            return !IsDesign(DesignA104);
        }
    }
    PCWSTR name = Code == CONTROL_ECHO_CANCEL_SUPPORT ? WSTR("Enable_AEC_Support")
                  : Code == CONTROL_VOCAL_FX_SUPPORT  ? WSTR("Enable_VOCALFX_Support")
                                                      : WSTR("Enable_MAGICVOICE_Support");
    return ReadSettingDword(name, 0) != 0;
}

// ---------------------------------------------------------------- dispatch

#define CONTROL_ROW(Code, Length, Handler) \
    { Code, Length, &CHAL7319::Handler }

// Each row gives a code, the least buffer length and the handler. A handler may touch only as many
// bytes as its row demands unless it checks m_ulControlBufferLength, so a handler that grows needs
// its row changed too. The order of rows does not matter to the lookup as long as codes are
// unique.
const CONTROL_CODE_ENTRY CHAL7319::s_ControlCodes[] = {
    CONTROL_ROW(CONTROL_CHIP_MODEL, sizeof(ULONG), ControlChipModel),
    CONTROL_ROW(CONTROL_AC3_OUTPUT_SUPPORT, 0, ControlChipFeature),
    CONTROL_ROW(CONTROL_SURROUND_SUPPORT, 0, ControlChipFeature),
    CONTROL_ROW(CONTROL_SPEAKER_CONFIG, sizeof(ULONG), ControlSpeakerConfig),
    CONTROL_ROW(CONTROL_OUTPUT_FEATURE_SUPPORT, 0, ControlChipFeature),
    CONTROL_ROW(CONTROL_DTS_OUTPUT_SUPPORT, 0, ControlDigitalFeature),
    CONTROL_ROW(CONTROL_SET_FRONT_HEADPHONE, sizeof(UCHAR), ControlSetFrontHeadphone),
    CONTROL_ROW(CONTROL_GET_FRONT_HEADPHONE, sizeof(UCHAR), ControlGetFrontHeadphone),
    CONTROL_ROW(CONTROL_HEADPHONE_SURROUND_SUPPORT, 0, ControlHeadphoneSurround),
    CONTROL_ROW(CONTROL_SPDIF_IN_MONITOR_SUPPORT, 0, ControlMonitorSupport),
    CONTROL_ROW(CONTROL_WAVE_IN_MONITOR_SUPPORT, 0, ControlMonitorSupport),
    CONTROL_ROW(CONTROL_CAPABILITIES, 7 * sizeof(ULONG), ControlCapabilities),
    CONTROL_ROW(CONTROL_MANUAL_SPDIF_IN_FORMAT, 18, ControlManualSpdifInFormat),
    CONTROL_ROW(CONTROL_DTS_NEO_SUPPORT, 0, ControlDigitalFeature),
    CONTROL_ROW(CONTROL_SECOND_CAPTURE_FORMAT, 18, ControlSecondCaptureFormat),
    CONTROL_ROW(CONTROL_ARM_OUTPUT_ANTIPOP, 0, ControlAntiPop),
    CONTROL_ROW(CONTROL_HEADPHONE_PLUGGED, sizeof(ULONG), ControlHeadphonePlugged),
    CONTROL_ROW(CONTROL_ECHO_CANCEL_STATE, sizeof(ULONG), ControlEchoCancelState),
    CONTROL_ROW(CONTROL_ARM_RECORD_ANTIPOP, 0, ControlAntiPop),
    CONTROL_ROW(CONTROL_ECHO_CANCEL_SUPPORT, 0, ControlEffectSupport),
    CONTROL_ROW(CONTROL_VOCAL_FX_SUPPORT, 0, ControlEffectSupport),
    CONTROL_ROW(CONTROL_GET_HDMI, sizeof(HDMI_BLOCK), ControlGetHdmi),
    CONTROL_ROW(CONTROL_SET_HDMI_MODE, sizeof(ULONG), ControlSetHdmiMode),
    CONTROL_ROW(CONTROL_GET_UART_REPLY, 1 + UART_REPLY_BYTES, ControlGetUartReply),
    CONTROL_ROW(CONTROL_SEND_UART, 1, ControlSendUart),
    CONTROL_ROW(CONTROL_SUBSYSTEM_IDS, 8, ControlSubsystemIds),
    CONTROL_ROW(CONTROL_GET_HEADPHONE_IMPEDANCE, sizeof(ULONG), ControlGetImpedance),
    CONTROL_ROW(CONTROL_SET_HEADPHONE_IMPEDANCE, sizeof(ULONG), ControlSetImpedance),
    CONTROL_ROW(CONTROL_JACK_STATUS, 5 * sizeof(ULONG), ControlJackStatus),
    CONTROL_ROW(CONTROL_FLASH_PROGRAM, FLASH_REQUEST_BYTES, ControlFlashProgram),
    CONTROL_ROW(CONTROL_MAGIC_VOICE_SUPPORT, 0, ControlEffectSupport),
    CONTROL_ROW(CONTROL_ARM_SPEAKER_ANTIPOP, 0, ControlAntiPop),
    CONTROL_ROW(CONTROL_FRONT_PANEL_TYPE, 5, ControlFrontPanelType),
    CONTROL_ROW(CONTROL_GET_HPF, 2 * sizeof(ULONG), ControlGetChainState),
    CONTROL_ROW(CONTROL_SET_HPF, 2 * sizeof(ULONG), ControlSetFilter),
    CONTROL_ROW(CONTROL_GET_LPF, 2 * sizeof(ULONG), ControlGetChainState),
    CONTROL_ROW(CONTROL_SET_LPF, 2 * sizeof(ULONG), ControlSetFilter),
    CONTROL_ROW(CONTROL_GET_EQ, sizeof(KARAOKE_EQ), ControlGetChainState),
    CONTROL_ROW(CONTROL_SET_EQ_Q, EQ_BANDS * sizeof(ULONG), ControlSetEqArray),
    CONTROL_ROW(CONTROL_SET_EQ_FREQUENCY, EQ_BANDS * sizeof(ULONG), ControlSetEqArray),
    CONTROL_ROW(CONTROL_SET_EQ_GAIN, EQ_BANDS * sizeof(ULONG), ControlSetEqArray),
    CONTROL_ROW(CONTROL_SET_EQ_BYPASS, sizeof(UCHAR), ControlSetEqBypass),
    CONTROL_ROW(CONTROL_SET_EQ_VALUE, 3 * sizeof(ULONG), ControlSetEqValue),
    CONTROL_ROW(CONTROL_GET_DBOOST, 6 * sizeof(ULONG), ControlGetChainState),
    CONTROL_ROW(CONTROL_SET_DBOOST, 6 * sizeof(ULONG), ControlSetDynamics),
    CONTROL_ROW(CONTROL_GET_COMPRESSOR, 6 * sizeof(ULONG), ControlGetChainState),
    CONTROL_ROW(CONTROL_SET_COMPRESSOR, 6 * sizeof(ULONG), ControlSetDynamics),
    CONTROL_ROW(CONTROL_DSP_SWITCH_A, sizeof(ULONG), ControlDspSwitch),
    CONTROL_ROW(CONTROL_DSP_SWITCH_B, sizeof(ULONG), ControlDspSwitch),
    CONTROL_ROW(CONTROL_DSP_GAIN_A, sizeof(ULONG), ControlDspGain),
    CONTROL_ROW(CONTROL_DSP_GAIN_B, sizeof(ULONG), ControlDspGain),
};

#undef CONTROL_ROW

// Hands out the static table itself, so the caller must not free it.
const CONTROL_CODE_ENTRY* CHAL7319::ControlCodes(PULONG Count) {
    *Count = ARRAYSIZE(s_ControlCodes);
    return s_ControlCodes;
}

// Looks the code up, checks the buffer length and calls the handler. An unknown code gets
// STATUS_NOT_IMPLEMENTED, the same answer the support queries use for "no".
STDMETHODIMP_(NTSTATUS) CHAL7319::Control(ULONG Code, PVOID Buffer, ULONG BufferLength) {
    PAGED_CODE();
    const CONTROL_CODE_ENTRY* entry = NULL;
    for (const CONTROL_CODE_ENTRY& row : s_ControlCodes) {
        if (row.Code == Code) {
            entry = &row;
            break;
        }
    }
    if (entry == NULL) {
        return STATUS_NOT_IMPLEMENTED;
    }
    // A NULL buffer passes whatever its length, so each handler must cope with NULL.
    // CONTROL_GET_HPF with a 4-byte buffer fails here, as its row asks for 8.
    if (Buffer != NULL && BufferLength < entry->MinimumLength) {
        DbgPrint("[CHAL7319::Control] code %u: buffer of %u bytes is too small\n", Code, BufferLength);
        return STATUS_INVALID_PARAMETER;
    }
    // Handlers receive only the code and the buffer; this member carries the length to them and so
    // must be set before the call.
    m_ulControlBufferLength = Buffer != NULL ? BufferLength : 0;
    return (this->*entry->Handler)(Code, Buffer);
}

// ---------------------------------------------------------------- board values

BOOLEAN CHAL7319::IsOldChip() const {
    return m_ulChipModel == 7317 || m_ulChipModel == 7318;
}

NTSTATUS CHAL7319::ControlChipModel(ULONG Code, PVOID Buffer) {
    if (Buffer != NULL) {
        *static_cast<PULONG>(Buffer) = m_ulChipModel;
    }
    return STATUS_SUCCESS;
}

// The status is the whole answer; the buffer is not used. One handler serves several codes, which
// therefore always agree on a given board.
NTSTATUS CHAL7319::ControlChipFeature(ULONG Code, PVOID Buffer) {
    return (IsOldChip() || IsDesign(DesignA105, DesignA110)) ? STATUS_NOT_IMPLEMENTED : STATUS_SUCCESS;
}

NTSTATUS CHAL7319::ControlDigitalFeature(ULONG Code, PVOID Buffer) {
    return (IsOldChip() || IsDesign(DesignA10B, DesignA107, DesignA104)) ? STATUS_NOT_IMPLEMENTED : STATUS_SUCCESS;
}

NTSTATUS CHAL7319::ControlSpeakerConfig(ULONG Code, PVOID Buffer) {
    if (Buffer != NULL) {
        // Only the speaker word is passed and the headphone argument is NULL;
        // ControlSetFrontHeadphone does the reverse. The routing is applied after the state is
        // set, so that it works from the new state.
        SetRoutingState(static_cast<PULONG>(Buffer), NULL);
        ApplyOutputRouting();
    }
    return STATUS_SUCCESS;
}

NTSTATUS CHAL7319::ControlSetFrontHeadphone(ULONG Code, PVOID Buffer) {
    if (Buffer != NULL) {
        SetRoutingState(NULL, static_cast<PUCHAR>(Buffer));
        ApplyOutputRouting();
    }
    return STATUS_SUCCESS;
}

NTSTATUS CHAL7319::ControlGetFrontHeadphone(ULONG Code, PVOID Buffer) {
    // 0xFF tells the caller that the board has neither a second AC'97 codec nor a front headphone
    // output; otherwise the current setting is returned.
    if (Buffer != NULL) {
        *static_cast<PUCHAR>(Buffer) =
            (m_pAc97Codecs[1] == NULL && !m_bHasFrontHeadphoneOut) ? 0xFF : m_ucFrontHeadphone;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CHAL7319::ControlHeadphoneSurround(ULONG Code, PVOID Buffer) {
    // Matches one exact subsystem ID pair or one of three designs; the A105 and A110 exclusion
    // below overrides either match.
    BOOLEAN board = (m_HardwareIds.SubsystemVendorId == 0x10B0 && m_HardwareIds.SubsystemId == 0x0217) ||
                    IsDesign(DesignA103, DesignA102, DesignA101);
    return (board && !IsDesign(DesignA105, DesignA110)) ? STATUS_SUCCESS : STATUS_NOT_IMPLEMENTED;
}

NTSTATUS CHAL7319::ControlMonitorSupport(ULONG Code, PVOID Buffer) {
    UCHAR setting = Code == CONTROL_SPDIF_IN_MONITOR_SUPPORT ? m_ucHwSpdifInMonitor : m_ucHwWaveInMonitor;
    return setting != 0 ? STATUS_SUCCESS : STATUS_NOT_IMPLEMENTED;
}

NTSTATUS CHAL7319::ControlCapabilities(ULONG Code, PVOID Buffer) {
    if (Buffer != NULL) {
        // A 7317 reports 0x70, which is 0xF0 without bit 7. A 7318 keeps 0xF0 but, being an old
        // chip too, gets 0 as the sixth word.
        ULONG rateMask = m_ulChipModel == 7317 ? 0x70 : 0xF0;
        ULONG sixth = IsOldChip() ? 0 : (IsDesign(DesignA10B, DesignA107, DesignA104) ? 0x1F : 0x7F);
        // Seven words, 28 bytes, the length the table row demands; the first word equals that
        // size.
        const ULONG block[7] = {28, 0x3FF, rateMask, rateMask, 6, sixth, 1};
        RtlCopyMemory(Buffer, block, sizeof(block));
    }
    return STATUS_SUCCESS;
}

NTSTATUS CHAL7319::ControlManualSpdifInFormat(ULONG Code, PVOID Buffer) {
    // With the manual setting off, the format is dropped and the caller still gets success.
    if (Buffer != NULL && m_ucManualSetSpdifinFormat != 0) {
        RtlCopyMemory(&m_ManualSpdifInFormat, Buffer, 18);
    }
    return STATUS_SUCCESS;
}

NTSTATUS CHAL7319::ControlSecondCaptureFormat(ULONG Code, PVOID Buffer) {
    // Unlike most setters here, a missing buffer is answered with "not implemented" rather than
    // success.
    if (Buffer == NULL) {
        return STATUS_NOT_IMPLEMENTED;
    }
    WAVEFORMATEX format;
    // 18 bytes is a WAVEFORMATEX without extra data. Working on a local copy lets the checks run
    // before the member changes.
    RtlCopyMemory(&format, Buffer, 18);
    ULONG rate = format.nSamplesPerSec;
    // Accepts stereo at 16 or 32 bits and four rates. A 24-bit stereo format at 48000 is refused,
    // and the previous format stays in place.
    if (format.nChannels != 2 || (format.wBitsPerSample != 16 && format.wBitsPerSample != 32) ||
        (rate != 44100 && rate != 48000 && rate != 88200 && rate != 96000)) {
        return STATUS_NOT_IMPLEMENTED;
    }
    m_SecondCaptureFormat = format;
    return STATUS_SUCCESS;
}

NTSTATUS CHAL7319::ControlHeadphonePlugged(ULONG Code, PVOID Buffer) {
    // A board without the detection line and a call without a buffer get the same answer.
    if (!m_bHasHeadphoneGpio || Buffer == NULL) {
        return STATUS_NOT_IMPLEMENTED;
    }
    *static_cast<PULONG>(Buffer) = m_ulHeadphonePlugged;
    return STATUS_SUCCESS;
}

NTSTATUS CHAL7319::ControlEchoCancelState(ULONG Code, PVOID Buffer) {
    if (Buffer != NULL) {
        // The caller's word is stored as it is; nothing is applied to the hardware here.
        m_ulCode25Value = *static_cast<PULONG>(Buffer);
    }
    return STATUS_SUCCESS;
}

NTSTATUS CHAL7319::ControlEffectSupport(ULONG Code, PVOID Buffer) {
    return EffectSupported(Code) ? STATUS_SUCCESS : STATUS_NOT_IMPLEMENTED;
}

NTSTATUS CHAL7319::ControlSubsystemIds(ULONG Code, PVOID Buffer) {
    if (Buffer != NULL) {
        auto bytes = static_cast<PUCHAR>(Buffer);
        // Only bytes 4 to 7 are written, vendor ID first and then subsystem ID; the first four
        // bytes keep what the caller put there.
        RtlCopyMemory(bytes + 4, &m_HardwareIds.SubsystemVendorId, sizeof(USHORT));
        RtlCopyMemory(bytes + 6, &m_HardwareIds.SubsystemId, sizeof(USHORT));
    }
    return STATUS_SUCCESS;
}

NTSTATUS CHAL7319::ControlJackStatus(ULONG Code, PVOID Buffer) {
    if (!m_bHasJackGpio || Buffer == NULL) {
        return STATUS_NOT_IMPLEMENTED;
    }
    RtlCopyMemory(Buffer, m_JackStatus, sizeof(m_JackStatus));
    return STATUS_SUCCESS;
}

// {ULONG operation, UCHAR value}: operation 1 reads the type, 2 sets it.
NTSTATUS CHAL7319::ControlFrontPanelType(ULONG Code, PVOID Buffer) {
    if (!IsDesign(DesignA103, DesignA102, DesignA101)) {
        return STATUS_NOT_IMPLEMENTED;
    }
    if (Buffer != NULL) {
        auto bytes = static_cast<PUCHAR>(Buffer);
        // The operation takes bytes 0 to 3 and the value byte 4, hence the 5-byte minimum in the
        // table. Any other operation changes nothing and still succeeds.
        ULONG operation = *static_cast<PULONG>(Buffer);
        if (operation == 1) {
            bytes[4] = m_ucFrontPanelType;
        } else if (operation == 2) {
            m_ucFrontPanelType = bytes[4];
        }
    }
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------- karaoke chain

// Chain codes run only on the DSP boards (code 53 only on one of them); with no
// buffer the setters and getters succeed without touching anything, codes 58
// to 61 answer "not implemented" whatever they send.
BOOLEAN CHAL7319::ChainCodeRuns(ULONG Code, PVOID Buffer, NTSTATUS* Status) {
    // Gate for the chain handlers. On FALSE the caller returns *Status at once; on TRUE *Status is
    // left unwritten and must not be read.
    if (!IsDesign(DesignA102, DesignA101) || (Code == CONTROL_SET_EQ_VALUE && !IsDesign(DesignA102))) {
        *Status = STATUS_NOT_IMPLEMENTED;
        return FALSE;
    }
    if (Buffer == NULL) {
        *Status = Code >= CONTROL_DSP_SWITCH_A ? STATUS_NOT_IMPLEMENTED : STATUS_SUCCESS;
        return FALSE;
    }
    return TRUE;
}

NTSTATUS CHAL7319::ControlGetChainState(ULONG Code, PVOID Buffer) {
    NTSTATUS status;
    if (!ChainCodeRuns(Code, Buffer, &status)) {
        return status;
    }
    switch (Code) {
    case CONTROL_GET_HPF:
        RtlCopyMemory(Buffer, m_Hpf, sizeof(m_Hpf));
        break;
    case CONTROL_GET_LPF:
        RtlCopyMemory(Buffer, m_Lpf, sizeof(m_Lpf));
        break;
    case CONTROL_GET_EQ:
        RtlCopyMemory(Buffer, &m_Eq, sizeof(m_Eq));
        break;
    case CONTROL_GET_DBOOST:
        RtlCopyMemory(Buffer, m_DBoost, sizeof(m_DBoost));
        break;
    // Only CONTROL_GET_COMPRESSOR arrives here, since the table sends no other code to this
    // handler.
    default:
        RtlCopyMemory(Buffer, m_Compressor, sizeof(m_Compressor));
        break;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CHAL7319::ControlSetFilter(ULONG Code, PVOID Buffer) {
    NTSTATUS status;
    if (!ChainCodeRuns(Code, Buffer, &status)) {
        return status;
    }
    BOOLEAN highPass = Code == CONTROL_SET_HPF;
    return SetFilter(highPass ? m_Hpf : m_Lpf, static_cast<PULONG>(Buffer), highPass);
}

NTSTATUS CHAL7319::ControlSetEqArray(ULONG Code, PVOID Buffer) {
    NTSTATUS status;
    if (!ChainCodeRuns(Code, Buffer, &status)) {
        return status;
    }
    // Turns the code into the EQ type, so the three array codes must stay consecutive in the order
    // Q, frequency, gain: one above CONTROL_SET_EQ_Q gives type 1, frequency.
    return SetEqArray(Code - CONTROL_SET_EQ_Q, static_cast<PULONG>(Buffer));
}

NTSTATUS CHAL7319::ControlSetEqBypass(ULONG Code, PVOID Buffer) {
    NTSTATUS status;
    if (!ChainCodeRuns(Code, Buffer, &status)) {
        return status;
    }
    return SetEqBypass(*static_cast<PUCHAR>(Buffer));
}

NTSTATUS CHAL7319::ControlSetEqValue(ULONG Code, PVOID Buffer) {
    NTSTATUS status;
    if (!ChainCodeRuns(Code, Buffer, &status)) {
        return status;
    }
    return SetEqValue(static_cast<PULONG>(Buffer));
}

NTSTATUS CHAL7319::ControlSetDynamics(ULONG Code, PVOID Buffer) {
    NTSTATUS status;
    if (!ChainCodeRuns(Code, Buffer, &status)) {
        return status;
    }
    BOOLEAN compressor = Code == CONTROL_SET_COMPRESSOR;
    // All is FALSE, so the request is compared with the stored state and only the words that
    // differ are sent.
    return SetDynamics(compressor ? m_Compressor : m_DBoost, static_cast<PULONG>(Buffer), compressor, FALSE);
}

NTSTATUS CHAL7319::ControlDspSwitch(ULONG Code, PVOID Buffer) {
    NTSTATUS status;
    if (!ChainCodeRuns(Code, Buffer, &status)) {
        return status;
    }
    // Nonzero sends 1 and zero sends 2, to the same slot for both switch codes. The value is kept
    // in no member, so PushChain does not resend it.
    SendDspParameter(0x15B, *static_cast<PULONG>(Buffer) != 0 ? 1 : 2);
    return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS CHAL7319::ControlDspGain(ULONG Code, PVOID Buffer) {
    NTSTATUS status;
    if (!ChainCodeRuns(Code, Buffer, &status)) {
        return status;
    }
    // Nonzero selects the fixed gain word, zero returns to unity; the caller's number itself is
    // not sent. Both gain codes write the same four slots, and like the switch the choice is not
    // stored.
    ULONG value = *static_cast<PULONG>(Buffer) != 0 ? 0x653160EB : DSP_UNITY_GAIN;
    static const USHORT kSlots[4] = {0x120, 0x121, 0x13A, 0x13D};
    for (USHORT slot : kSlots) {
        SendDspParameter(slot, value);
    }
    return STATUS_NOT_IMPLEMENTED;
}
