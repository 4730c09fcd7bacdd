// The analog settings: the start-up loader and the settings groups the
// private properties drive.
#include "analog.h"
#include "FxOutputNodes.h"
#include "controlcodes.h"

#include "regaccess.h"

#define GLOBAL_REVERB_OFF 28
#define REVERB_ROOM_SIZES 3
#define REVERB_PRESETS    28

namespace {

// The preset record of environment 0 in every room size: reverb off.
const FX_ENVIRONMENT kReverbOff = {-10000, -10000, 0.0f,   0.1f,   0.5f,   -10000,
                                   0.02f,  -10000, 0.001f, 100.0f, 100.0f, 5000.0f};

// Decay time in seconds and reverb level of environments 1..27 in the middle
// room size; the small room takes half the decay, the large one 2.7 times.
struct ReverbShape {
    FLOAT DecayTime;
    FLOAT DecayHFRatio;
    LONG Reflections;
    LONG Reverb;
};
const ReverbShape kReverbShapes[REVERB_PRESETS - 1] = {
    {1.49f, 0.83f, -1479, 200},   {0.17f, 0.10f, -2976, -1680}, {0.40f, 0.83f, -1478, 1180},
    {1.49f, 0.54f, -2006, 420},   {2.31f, 0.64f, -1406, 80},    {4.32f, 0.59f, -1302, -400},
    {3.92f, 0.70f, -1170, -80},   {2.91f, 1.30f, -602, 120},    {7.24f, 0.33f, -1166, -340},
    {10.05f, 0.23f, -602, -330},  {0.30f, 0.10f, -2976, -730},  {1.49f, 0.59f, -1219, 120},
    {1.49f, 0.91f, -1000, -1000}, {1.49f, 0.54f, -1800, -300},  {2.70f, 0.79f, -1200, -400},
    {1.49f, 0.21f, -2000, -1400}, {1.49f, 0.50f, -1638, -400},  {1.65f, 1.50f, -1520, -800},
    {2.81f, 0.14f, -1400, -900},  {1.49f, 0.10f, -2273, -2900}, {1.49f, 0.83f, -2780, -1700},
    {1.44f, 1.00f, -1300, -1000}, {1.49f, 0.31f, -1500, -900},  {4.62f, 0.64f, -600, -200},
    {3.57f, 1.12f, -1200, -400},  {2.00f, 0.77f, -1400, -600},  {1.48f, 0.59f, -1821, -161}};
const FLOAT kRoomDecayScale[REVERB_ROOM_SIZES] = {0.5067f, 1.0f, 2.7f};

// Default virtual speaker positions {x, y, z, flag}.
const VIRTUAL_SPEAKER kDefaultSpeakers[VIRTUAL_SPEAKERS] = {
    {-0.303f, 0.05f, 0.303f, 1, {}},   {0.303f, 0.05f, 0.303f, 1, {}},   {0.0f, 0.05f, 0.42857143f, 0, {}},
    {0.42857143f, 0.05f, 0.0f, 0, {}}, {-0.303f, 0.05f, -0.303f, 0, {}}, {0.303f, 0.05f, -0.303f, 0, {}},
    {-0.111f, 0.05f, -0.414f, 0, {}},  {0.111f, 0.05f, -0.414f, 0, {}}};
const ULONG kSpeakerLoadOrder[VIRTUAL_SPEAKERS] = {0, 1, 4, 5, 2, 3, 6, 7};

// Speaker configurations, the adapter port each needs (MAXULONG: none) and
// its bit in the disable masks.
struct SpeakerConfigRow {
    ULONG Config;
    ULONG Port;
    UCHAR MaskBit;
};
const SpeakerConfigRow kSpeakerConfigs[] = {{1, MAXULONG, 0x01}, {3, 9, 0x04},  {4, MAXULONG, 0x02}, {5, 9, 0x04},
                                            {6, 10, 0x08},       {7, 11, 0x40}, {19, 10, 0x20},      {20, 10, 0x10}};

const SpeakerConfigRow* FindSpeakerConfig(ULONG Config) {
    for (const SpeakerConfigRow& row : kSpeakerConfigs) {
        if (row.Config == Config) {
            return &row;
        }
    }
    return NULL;
}

// A configuration to check may come as the system's speaker value, with a
// geometry in byte 2 (stereo as 0x140004): the layout is its low byte.
const SpeakerConfigRow* FindSpeakerLayout(ULONG Config) {
    if ((Config & 0xFF00FF00) != 0) {
        return NULL;
    }
    return FindSpeakerConfig(Config & 0xFF);
}

}  // namespace

// A preset record of the reverb tables; RoomSize must be 0..2 and Preset
// below 28.
static FX_ENVIRONMENT ReverbPreset(ULONG RoomSize, ULONG Preset) {
    // Records the small and the large room keep as measured.
    static const FX_ENVIRONMENT kSmallRoomFirst = {-1000, -100, 0.0f,   0.755f, 0.83f,  -889,
                                                   0.01f, 790,  0.015f, 100.0f, 100.0f, 5000.0f};
    static const FX_ENVIRONMENT kLargeRoomLast = {-1000,  -300, 0.0f,   4.0f,  0.59f,  -1821,
                                                  0.014f, -161, 0.022f, 20.0f, 100.0f, 5000.0f};
    if (Preset == 0) {
        return kReverbOff;
    }
    if (RoomSize == 0 && Preset == 1) {
        return kSmallRoomFirst;
    }
    if (RoomSize == 2 && Preset == REVERB_PRESETS - 1) {
        return kLargeRoomLast;
    }
    const ReverbShape& shape = kReverbShapes[Preset - 1];
    FX_ENVIRONMENT record = {-1000,
                             -100,
                             0.0f,
                             shape.DecayTime * kRoomDecayScale[RoomSize],
                             shape.DecayHFRatio,
                             shape.Reflections,
                             0.02f,
                             shape.Reverb,
                             0.03f,
                             100.0f,
                             100.0f,
                             5000.0f};
    if (RoomSize == 0) {
        record.ReflectionsDelay = 0.01f;
        record.ReverbDelay = 0.015f;
    }
    return record;
}

// ---------------------------------------------------------------- loader

VOID CAnalogMiniport::LoadSettings() {
    PAGED_CODE();
    m_bLoading = TRUE;
    m_EarphonePlusMask = ReadSettingDword(WSTR("EarphonePlusMask"), 0);

    ULONG reverb[2] = {GLOBAL_REVERB_OFF, 1};
    ReadSetting(WSTR("GlobalReverb"), reverb, sizeof(reverb));
    reverb[1] = ReadSettingDword(WSTR("RoomSize"), 1);
    if (m_pGlobalReverb != NULL) {
        ReverbGroup(GROUP_SET, reverb);
    }

    if (m_pEqualizer != NULL) {
        ReadSetting(WSTR("EqEnable"), &m_EqEnable, 1);
        m_pEqualizer->SetEqEnable(m_EqEnable);
        ReadSetting(WSTR("EqGain"), m_EqGain, sizeof(m_EqGain));
        for (ULONG band = 0; band < EQ_BAND_COUNT; ++band) {
            m_pEqualizer->SetBandGain(band, static_cast<LONG>(m_EqGain[band]));
        }
    }
    m_CutMsSpeaker = ReadSettingDword(WSTR("CutMsSpeaker"), 1);

    // The defaults are applied first, so that a stored configuration the
    // group refuses leaves them in effect.
    SPEAKER_RECORD speaker = {1, 4, 0, 0, 0, 0};
    m_Speaker = speaker;
    SpeakerGroup(GROUP_SET, &speaker);
    speaker.ListenerMode = ReadSettingDword(WSTR("ListenerMode"), speaker.ListenerMode);
    speaker.SpeakerConfig = ReadSettingDword(WSTR("SpeakerConfig"), speaker.SpeakerConfig);
    speaker.CenterBassXchg = static_cast<UCHAR>(ReadSettingDword(WSTR("CenterBassXchg"), 0));
    speaker.FrontRearXchg = static_cast<UCHAR>(ReadSettingDword(WSTR("FrontRearXchg"), 0));
    speaker.HeadphonesAsRear = static_cast<UCHAR>(ReadSettingDword(WSTR("HeadphonesAsRear"), 0));
    SpeakerGroup(GROUP_SET, &speaker);

    Load3DSettings();
    if (ReadSettingDword(WSTR("KaraokeSupport"), 1) != 0) {
        InitKaraokeSettings();
    }

    static const ULONG kPl2xDefaults[5] = {0, 2, 7, 3, 0};
    RtlCopyMemory(m_Pl2x, kPl2xDefaults, sizeof(m_Pl2x));
    if (m_pProLogic2x != NULL) {
        ReadSetting(WSTR("Pl2xParam"), m_Pl2x, sizeof(m_Pl2x));
        m_pProLogic2x->SetPl2xParams(m_Pl2x);
    }
    m_DHRoom = 1;
    if (m_pDolbyHeadphone != NULL) {
        m_DHEnable = ReadSettingDword(WSTR("DHEnable"), 0) & 0xFF;
        m_DHRoom = ReadSettingDword(WSTR("DHRoom"), 1);
        m_pDolbyHeadphone->SetDHEnable(m_DHEnable);
        m_pDolbyHeadphone->SetDHRoom(m_DHRoom);
    }
    m_DVSMode = 5;
    if (m_pDolbyVirtualSpeaker != NULL) {
        m_DVSEnable = ReadSettingDword(WSTR("DVSEnable"), 0) & 0xFF;
        m_DVSMode = ReadSettingDword(WSTR("DVSMode"), 5);
        m_pDolbyVirtualSpeaker->SetDVSEnable(m_DVSEnable);
        m_pDolbyVirtualSpeaker->SetDVSMode(m_DVSMode);
    }

    // The bass level is the stored one: the loader applies what the user
    // last set.
    ULONG bass[5] = {ReadSettingDword(WSTR("BassManagement"), 0), 0, ReadSettingDword(WSTR("BassCornerFrequency"), 120),
                     0, ReadSettingDword(WSTR("BassBasedBLevel"), 0)};
    BassGroup(GROUP_SET, bass);

    const BOOLEAN noChannelFeatures = !Supports(8) && !Supports(12) && !Supports(16) && !Supports(21);
    m_Dual2D = static_cast<UCHAR>(ReadSettingDword(WSTR("Dual2D"), noChannelFeatures ? 1 : 0));
    m_MuteSubwoofer = static_cast<UCHAR>(ReadSettingDword(WSTR("MuteSubwoofer"), 0));
    m_HeadphoneLRXchg = static_cast<UCHAR>(ReadSettingDword(WSTR("HeadphoneLRXchg"), 0));
    m_HeadphoneMuteRear = static_cast<UCHAR>(ReadSettingDword(WSTR("HeadphoneMuteRear"), 1));
    m_SideRearXchg = static_cast<UCHAR>(ReadSettingDword(WSTR("SideRearXchg"), 0));
    UCHAR muteRear[5] = {2, 0, 0, 0, m_HeadphoneMuteRear};
    Control(CONTROL_HEADPHONE_MUTE_REAR, muteRear, sizeof(muteRear));
    if (m_pEngine != NULL) {
        m_pEngine->SetDual2D(m_Dual2D);
        m_pEngine->SetMuteSubwoofer(m_MuteSubwoofer);
        m_pEngine->SetDolbyBoost3dB(ReadSettingDword(WSTR("DolbyBoost3dB"), 1));
    }

    m_WaveoutChannelsLimit = 2;
    ULONG value = ReadSettingDword(WSTR("WaveoutChannelsLimit"), 2);
    if (value >= 2 && value <= 8) {
        m_WaveoutChannelsLimit = value;
    }
    m_FrontPanelSampleRateLimit = 192000;
    value = ReadSettingDword(WSTR("FrontPanelSampleRateLimit"), 192000);
    if (value >= 100 && value <= 192000) {
        m_FrontPanelSampleRateLimit = value;
    }
    m_FrontPanelBitDepthLimit = 32;
    value = ReadSettingDword(WSTR("FrontPanelBitDepthLimit"), 32);
    if (value == 16 || value == 24 || value == 32) {
        m_FrontPanelBitDepthLimit = value;
    }

    m_bLoading = FALSE;
    m_PanelConfig = static_cast<UCHAR>(ReadSettingDword(WSTR("PanelConfig"), 0));
    Control(CONTROL_SET_FRONT_HEADPHONE, &m_PanelConfig, sizeof(m_PanelConfig));
    LoadDigitalOutputSettings();
}

VOID CAnalogMiniport::Load3DSettings() {
    RtlCopyMemory(m_VSpeakers, kDefaultSpeakers, sizeof(m_VSpeakers));
    m_OrbelDist0dB = 0.42857143f;
    if (m_pSpeakerSetup == NULL) {
        return;
    }
    ReadSetting(WSTR("VSpeakerPos"), m_VSpeakers, sizeof(m_VSpeakers));
    ReadSetting(WSTR("HeadPos"), m_HeadPos, sizeof(m_HeadPos));
    m_EnableOrbel3D = static_cast<UCHAR>(ReadSettingDword(WSTR("EnableOrbel3D"), 0));
    ReadSetting(WSTR("OrbelDist0dB"), &m_OrbelDist0dB, sizeof(m_OrbelDist0dB));
    m_pSpeakerSetup->SetSpeakerSetupWord(m_EnableOrbel3D);
    m_pSpeakerSetup->SetDistanceScale(m_OrbelDist0dB);
    for (ULONG index : kSpeakerLoadOrder) {
        const VIRTUAL_SPEAKER& speaker = m_VSpeakers[index];
        m_pSpeakerSetup->SetSpeakerPosition(index, speaker.X - m_HeadPos[0], speaker.Y - m_HeadPos[1],
                                            speaker.Z - m_HeadPos[2]);
    }
}

VOID CAnalogMiniport::InitKaraokeSettings() {
    m_VocalCancelLevel = 50;
    if (m_pKaraoke == NULL) {
        return;
    }
    m_EnableKaraoke = static_cast<UCHAR>(ReadSettingDword(WSTR("EnableKaraoke"), 0));
    m_KeyShiftLevel = ReadSettingDword(WSTR("KeyShiftLevel"), 0);
    m_EnableKeyShift = static_cast<UCHAR>(ReadSettingDword(WSTR("EnableKeyShift"), 0));
    m_VocalCancelLevel = ReadSettingDword(WSTR("VocalCancelLevel"), 50);
    m_EnableVocalCancel = static_cast<UCHAR>(ReadSettingDword(WSTR("EnableVocalCancel"), 0));
    m_pKaraoke->SetKaraokeEnable(m_EnableKaraoke);
    m_pKaraoke->SetKeyShiftLevel(m_KeyShiftLevel);
    m_pKaraoke->SetKeyShiftEnable(m_EnableKeyShift);
    m_pKaraoke->SetVocalCancelLevel(m_VocalCancelLevel);
    m_pKaraoke->SetVocalCancelEnable(m_EnableVocalCancel);
}

// ---------------------------------------------------------------- groups

NTSTATUS CAnalogMiniport::ReverbGroup(ULONG Op, PULONG Payload) {
    if (Op == GROUP_GET) {
        Payload[0] = m_GlobalReverb;
        Payload[1] = m_RoomSize;
        return STATUS_SUCCESS;
    }
    if (Op != GROUP_SET) {
        return STATUS_INVALID_PARAMETER;
    }
    // A room size without a preset table is refused: the engine would be
    // handed no record.
    if (Payload[1] >= REVERB_ROOM_SIZES) {
        return STATUS_INVALID_PARAMETER;
    }
    if (Payload[0] == m_GlobalReverb && Payload[1] == m_RoomSize && !m_bLoading) {
        return STATUS_SUCCESS;
    }
    const BOOLEAN bothOff = Payload[0] >= GLOBAL_REVERB_OFF && m_GlobalReverb >= GLOBAL_REVERB_OFF;
    m_GlobalReverb = Payload[0];
    m_RoomSize = Payload[1];
    if (!bothOff || m_bLoading) {
        ApplyReverbPreset();
    }
    if (!m_bLoading) {
        ULONG pair[2] = {m_GlobalReverb, m_RoomSize};
        PersistSetting(WSTR("GlobalReverb"), pair, sizeof(pair));
        PersistSetting(WSTR("RoomSize"), &m_RoomSize, sizeof(m_RoomSize));
    }
    return STATUS_SUCCESS;
}

VOID CAnalogMiniport::ApplyReverbPreset() {
    KeWaitForSingleObject(&m_Mutex, Executive, KernelMode, FALSE, NULL);
    if (m_pGlobalReverb != NULL) {
        if (m_GlobalReverb >= GLOBAL_REVERB_OFF) {
            m_pGlobalReverb->SetEnvironment(&kReverbOff, 0);
        } else {
            const FX_ENVIRONMENT record = ReverbPreset(m_RoomSize, m_GlobalReverb);
            m_pGlobalReverb->SetEnvironment(&record, 2);
        }
    }
    KeReleaseMutex(&m_Mutex, FALSE);
}

NTSTATUS CAnalogMiniport::SpeakerGroup(ULONG Op, PSPEAKER_RECORD Payload) {
    switch (Op) {
    case GROUP_GET:
        *Payload = m_Speaker;
        return STATUS_SUCCESS;
    case GROUP_SET: {
        // A configuration the device has no layout for is refused and nothing
        // of the request is kept.
        if (FindSpeakerConfig(Payload->SpeakerConfig) == NULL) {
            return STATUS_INVALID_PARAMETER;
        }
        SPEAKER_RECORD next = *Payload;
        next.Reserved = m_Speaker.Reserved;
        if (next.ListenerMode != 1) {
            next.FrontRearXchg = 0;
        }
        if (!m_bLoading && RtlEqualMemory(&next, &m_Speaker, sizeof(next))) {
            return STATUS_SUCCESS;
        }
        m_Speaker = next;
        Control(CONTROL_SPEAKER_CONFIG, &m_Speaker.SpeakerConfig, sizeof(ULONG));
        ULONG frontRear = m_Speaker.FrontRearXchg;
        Control(CONTROL_FRONT_REAR_EXCHANGE, &frontRear, sizeof(frontRear));
        if (m_pEngine != NULL) {
            ULONG map[8];
            BuildChannelMap(map);
            m_pEngine->SetChannelMap(map);
        }
        if (!m_bLoading) {
            const ULONG values[5] = {m_Speaker.ListenerMode, m_Speaker.SpeakerConfig, m_Speaker.CenterBassXchg,
                                     m_Speaker.FrontRearXchg, m_Speaker.HeadphonesAsRear};
            static const PCWSTR kNames[5] = {WSTR("ListenerMode"), WSTR("SpeakerConfig"), WSTR("CenterBassXchg"),
                                             WSTR("FrontRearXchg"), WSTR("HeadphonesAsRear")};
            for (ULONG i = 0; i < 5; ++i) {
                PersistSetting(kNames[i], &values[i], sizeof(ULONG));
            }
        }
        // The engine plays the new configuration's channels.
        if (m_pCaptureTap != NULL) {
            ReapplyOutputFormat();
        } else {
            ApplyOutputFormat();
        }
        return STATUS_SUCCESS;
    }
    case GROUP_VALIDATE: {
        if (Payload->HeadphonesAsRear != 0) {
            return STATUS_INVALID_PARAMETER;
        }
        const SpeakerConfigRow* row = FindSpeakerLayout(Payload->SpeakerConfig);
        if (row == NULL || (row->Port != MAXULONG && m_pHalControl->ApplyInputDisables(0, row->Port) == 0)) {
            return STATUS_INVALID_PARAMETER;
        }
        if ((Payload->ListenerMode == 1 && (m_DisableOrbelSpk & row->MaskBit)) ||
            (Payload->ListenerMode == 0 && (m_DisableCommSpk & row->MaskBit))) {
            return STATUS_INVALID_PARAMETER;
        }
        return STATUS_SUCCESS;
    }
    default:
        return STATUS_INVALID_PARAMETER;
    }
}

NTSTATUS CAnalogMiniport::EqualizerGroup(ULONG Op, PULONG Payload) {
    if (m_pEqualizer == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    const ULONG band = Payload[0];
    if (band > EQ_BAND_COUNT || (Op != GROUP_GET && Op != GROUP_SET)) {
        return STATUS_INVALID_PARAMETER;
    }
    if (Op == GROUP_GET) {
        if (band == EQ_BAND_COUNT) {
            reinterpret_cast<PUCHAR>(Payload)[4] = m_EqEnable;
        } else {
            Payload[1] = m_EqGain[band];
        }
        return STATUS_SUCCESS;
    }
    if (band == EQ_BAND_COUNT) {
        const UCHAR enable = reinterpret_cast<PUCHAR>(Payload)[4];
        if (m_pEqualizer->SetEqEnable(enable) < 0) {
            return STATUS_UNSUCCESSFUL;
        }
        m_EqEnable = enable;
        PersistSetting(WSTR("EqEnable"), &m_EqEnable, 1);
        return STATUS_SUCCESS;
    }
    if (m_pEqualizer->SetBandGain(band, static_cast<LONG>(Payload[1])) < 0) {
        return STATUS_UNSUCCESSFUL;
    }
    m_EqGain[band] = Payload[1];
    PersistSetting(WSTR("EqGain"), m_EqGain, sizeof(m_EqGain));
    return STATUS_SUCCESS;
}

NTSTATUS CAnalogMiniport::Spatial3DGroup(ULONG Op, PULONG Payload) {
    if (m_pSpeakerSetup == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    const ULONG index = Payload[0] & 0x7FFFFFFF;
    const ULONG item = Payload[1];
    auto floats = reinterpret_cast<FLOAT*>(&Payload[2]);
    auto flag = reinterpret_cast<PUCHAR>(&Payload[2]);
    if (Op == GROUP_GET) {
        if (index < VIRTUAL_SPEAKERS && item == 0) {
            floats[0] = m_VSpeakers[index].X;
            floats[1] = m_VSpeakers[index].Y;
            floats[2] = m_VSpeakers[index].Z;
        } else if (index < VIRTUAL_SPEAKERS && item == 1) {
            *flag = m_VSpeakers[index].Flag;
        } else if (index < VIRTUAL_SPEAKERS && item == 2) {
            return m_pSpeakerSetup->GetSpeakerLevel(index, &Payload[2]) < 0 ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
        } else if (index == 8 && item == 3) {
            *flag = m_EnableOrbel3D;
        } else if (index == 8 && item == 4) {
            floats[0] = m_OrbelDist0dB;
        } else if (index == 9 && item == 0) {
            RtlCopyMemory(floats, m_HeadPos, 3 * sizeof(FLOAT));
        } else {
            return STATUS_INVALID_PARAMETER;
        }
        return STATUS_SUCCESS;
    }
    if (Op != GROUP_SET || m_Speaker.ListenerMode != 1) {
        return STATUS_INVALID_PARAMETER;
    }
    if (index < VIRTUAL_SPEAKERS && item == 0) {
        m_pSpeakerSetup->SetSpeakerPosition(index, floats[0] - m_HeadPos[0], floats[1] - m_HeadPos[1],
                                            floats[2] - m_HeadPos[2]);
        m_VSpeakers[index].X = floats[0];
        m_VSpeakers[index].Y = floats[1];
        m_VSpeakers[index].Z = floats[2];
        return RegAccessDeviceSettingBinary(m_pDeviceObject, REGACCESS_WRITE, m_VSpeakers, sizeof(m_VSpeakers),
                                            WSTR("VSpeakerPos"));
    }
    if (index < VIRTUAL_SPEAKERS && item == 1) {
        m_VSpeakers[index].Flag = *flag;
        return STATUS_SUCCESS;
    }
    if (index == 8 && item == 3) {
        if (m_pSpeakerSetup->SetSpeakerSetupWord(*flag) < 0) {
            return STATUS_UNSUCCESSFUL;
        }
        m_EnableOrbel3D = *flag;
        ULONG stored = m_EnableOrbel3D;
        return RegAccessDeviceSettingBinary(m_pDeviceObject, REGACCESS_WRITE, &stored, sizeof(stored),
                                            WSTR("EnableOrbel3D"));
    }
    if (index == 8 && item == 4) {
        if (m_pSpeakerSetup->SetDistanceScale(floats[0]) < 0) {
            return STATUS_UNSUCCESSFUL;
        }
        m_OrbelDist0dB = floats[0];
        return RegAccessDeviceSettingBinary(m_pDeviceObject, REGACCESS_WRITE, &m_OrbelDist0dB, sizeof(m_OrbelDist0dB),
                                            WSTR("OrbelDist0dB"));
    }
    if (index == 9 && item == 0) {
        RtlCopyMemory(m_HeadPos, floats, 3 * sizeof(FLOAT));
        for (ULONG speaker = 0; speaker < VIRTUAL_SPEAKERS; ++speaker) {
            m_pSpeakerSetup->SetSpeakerPosition(speaker, m_VSpeakers[speaker].X - m_HeadPos[0],
                                                m_VSpeakers[speaker].Y - m_HeadPos[1],
                                                m_VSpeakers[speaker].Z - m_HeadPos[2]);
        }
        return RegAccessDeviceSettingBinary(m_pDeviceObject, REGACCESS_WRITE, m_HeadPos, sizeof(m_HeadPos),
                                            WSTR("HeadPos"));
    }
    return STATUS_INVALID_PARAMETER;
}

NTSTATUS CAnalogMiniport::KaraokeGroup(ULONG Op, PULONG Payload) {
    if (m_pKaraoke == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    const ULONG item = Payload[0] & 0x7FFFFFFF;
    const BOOLEAN isByte = item == 0 || item == 1 || item == 3;
    if (item > 4 || (Op != GROUP_GET && Op != GROUP_SET)) {
        return STATUS_INVALID_PARAMETER;
    }
    PUCHAR bytes[5] = {&m_EnableKaraoke, &m_EnableKeyShift, NULL, &m_EnableVocalCancel, NULL};
    PULONG words[5] = {NULL, NULL, &m_KeyShiftLevel, NULL, &m_VocalCancelLevel};
    if (Op == GROUP_GET) {
        if (isByte) {
            reinterpret_cast<PUCHAR>(Payload)[4] = *bytes[item];
        } else {
            Payload[1] = *words[item];
        }
        return STATUS_SUCCESS;
    }
    ULONG value = isByte ? reinterpret_cast<PUCHAR>(Payload)[4] : Payload[1];
    static const PCWSTR kNames[5] = {WSTR("EnableKaraoke"), WSTR("EnableKeyShift"), WSTR("KeyShiftLevel"),
                                     WSTR("EnableVocalCancel"), WSTR("VocalCancelLevel")};
    switch (item) {
    case 0:
        m_pKaraoke->SetKaraokeEnable(value);
        break;
    case 1:
        m_pKaraoke->SetKeyShiftEnable(value);
        break;
    case 2:
        m_pKaraoke->SetKeyShiftLevel(value);
        break;
    case 3:
        m_pKaraoke->SetVocalCancelEnable(value);
        break;
    default:
        m_pKaraoke->SetVocalCancelLevel(value);
        break;
    }
    if (isByte) {
        *bytes[item] = static_cast<UCHAR>(value);
    } else {
        *words[item] = value;
    }
    PersistSetting(kNames[item], &value, sizeof(value));
    return STATUS_SUCCESS;
}

NTSTATUS CAnalogMiniport::GetOutputState(PUCHAR Result) {
    RtlZeroMemory(Result, 24);
    ULONG channels;
    if (m_DigitalOutput[0] & 0x30) {
        channels = 6;  // a coded stream on the digital output
    } else {
        switch (m_Speaker.SpeakerConfig) {
        case 1:
        case 4:
            channels = 2;
            break;
        case 3:
        case 5:
            channels = 4;
            break;
        case 6:
            channels = 6;
            break;
        case 7:
            channels = 8;
            break;
        default:
            channels = 0;
            break;
        }
    }
    RtlCopyMemory(Result, &channels, sizeof(channels));
    // The engine's peaks while it plays for someone, then the recording's.
    KeWaitForSingleObject(&m_Mutex, Executive, KernelMode, FALSE, NULL);
    if (m_ulEngineUsers != 0 && m_pEngine != NULL && channels != 0) {
        USHORT peaks[8] = {};
        m_pEngine->GetPeakLevels(peaks, channels);
        RtlCopyMemory(Result + 4, peaks, sizeof(peaks));
    }
    KeReleaseMutex(&m_Mutex, FALSE);
    if (m_pCaptureRouter != NULL) {
        USHORT levels[2];
        m_pCaptureRouter->GetRecordingLevels(levels);
        RtlCopyMemory(Result + 20, levels, sizeof(levels));
    }
    return STATUS_SUCCESS;
}

NTSTATUS CAnalogMiniport::Pl2xGroup(ULONG Op, PULONG Payload) {
    if (m_pProLogic2x == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    if (Op == GROUP_GET) {
        RtlCopyMemory(Payload, m_Pl2x, sizeof(m_Pl2x));
        return STATUS_SUCCESS;
    }
    m_pProLogic2x->SetPl2xParams(Payload);
    RtlCopyMemory(m_Pl2x, Payload, sizeof(m_Pl2x));
    PersistSetting(WSTR("Pl2xParam"), m_Pl2x, sizeof(m_Pl2x));
    return STATUS_SUCCESS;
}

NTSTATUS CAnalogMiniport::DolbyHeadphoneGroup(ULONG Op, PULONG Payload) {
    if (m_pDolbyHeadphone == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    if (Op == GROUP_GET) {
        Payload[0] = m_DHEnable;
        Payload[1] = m_DHRoom;
        return STATUS_SUCCESS;
    }
    m_DHEnable = Payload[0] & 0xFF;
    m_DHRoom = Payload[1];
    PersistSetting(WSTR("DHEnable"), &m_DHEnable, sizeof(ULONG));
    PersistSetting(WSTR("DHRoom"), &m_DHRoom, sizeof(ULONG));
    m_pDolbyHeadphone->SetDHEnable(m_DHEnable);
    m_pDolbyHeadphone->SetDHRoom(m_DHRoom);
    return STATUS_SUCCESS;
}

NTSTATUS CAnalogMiniport::DolbyVirtualSpeakerGroup(ULONG Op, PULONG Payload) {
    if (m_pDolbyVirtualSpeaker == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    if (Op == GROUP_GET) {
        Payload[0] = m_DVSEnable;
        Payload[1] = m_DVSMode;
        return STATUS_SUCCESS;
    }
    m_DVSEnable = Payload[0] & 0xFF;
    m_DVSMode = Payload[1];
    PersistSetting(WSTR("DVSEnable"), &m_DVSEnable, sizeof(ULONG));
    PersistSetting(WSTR("DVSMode"), &m_DVSMode, sizeof(ULONG));
    m_pDolbyVirtualSpeaker->SetDVSEnable(m_DVSEnable);
    m_pDolbyVirtualSpeaker->SetDVSMode(m_DVSMode);
    return STATUS_SUCCESS;
}

NTSTATUS CAnalogMiniport::BassGroup(ULONG Op, PULONG Payload) {
    if (Op != GROUP_SET) {
        return STATUS_INVALID_PARAMETER;
    }
    // The channel-volume node takes the level as it wishes; its answer is
    // not the group's.
    IFxParamNode* volume = FindParamNode(FX_PROPERTY_CHANNEL_VOLUME);
    // The bass node sets the engine's corner and enable too, so the engine
    // is given them even when this group's copy is unchanged: what a get of
    // the group reports is then what plays.
    if (Payload[2] != m_BassCornerFrequency && !m_bLoading) {
        PersistSetting(WSTR("BassCornerFrequency"), &Payload[2], sizeof(ULONG));
    }
    m_BassCornerFrequency = Payload[2];
    if (m_pEngine != NULL) {
        m_pEngine->SetBassCornerFrequency(m_BassCornerFrequency);
    }
    if (Payload[4] != m_BassBasedBLevel || m_bLoading) {
        m_BassBasedBLevel = Payload[4];
        if (!m_bLoading) {
            PersistSetting(WSTR("BassBasedBLevel"), &m_BassBasedBLevel, sizeof(ULONG));
        }
        if (volume != NULL) {
            volume->SetProperty(&m_BassBasedBLevel, sizeof(ULONG), NULL);
        }
    }
    if (Payload[0] != m_BassManagement || m_bLoading) {
        m_BassManagement = Payload[0];
        if (!m_bLoading) {
            PersistSetting(WSTR("BassManagement"), &m_BassManagement, sizeof(ULONG));
        }
        if (m_BassManagement == 0 && volume != NULL) {
            ULONG level = 0;
            volume->SetProperty(&level, sizeof(level), NULL);
        }
    }
    if (m_pEngine != NULL) {
        m_pEngine->SetBassManagement(m_BassManagement, 0);
    }
    return STATUS_SUCCESS;
}
