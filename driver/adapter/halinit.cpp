// CHAL7319 initialisation: board table, settings, I/O ports, interrupt, the
// device's timers and the chip revision.
#include "hal7319.h"

#include "devicecontext.h"
#include "dspcodec.h"
#include "regaccess.h"

namespace {

// One row of the board table; the columns not given keep their defaults.
struct BoardRow {
    USHORT SubsystemVendor;
    USHORT Subsystem;
    BoardDesign Design;
    UCHAR DacCount;
    CHAR Hdmi;  // -1: the setting decides
    UCHAR Uart;
    UCHAR Headphone;
    UCHAR Jack;
    USHORT AntiPopMask;
    USHORT AntiPopDelayMs;
    UCHAR RecSilence;
    USHORT RecDelayMs;
    USHORT SpkDelayMs;
    UCHAR FrontHeadphone;
};

// clang-format off
const BoardRow kBoardTable[] = {
    {0x5E27, 0xA101, DesignA101, 1,  0, 0, 0, 1, 0x100, 2500, 1, 600,   0, 1},
    {0x5E27, 0xA102, DesignA102, 1,  0, 0, 0, 1, 0x100, 2500, 1, 600,   0, 1},
    {0x5E27, 0xA103, DesignA103, 2,  0, 0, 0, 1, 0x100, 2500, 1, 600,   0, 1},
    {0x5E27, 0xA10F, DesignA103, 2,  0, 0, 0, 1, 0x100, 2500, 1, 600,   0, 1},
    {0x5E27, 0xA104, DesignA104, 2,  0, 0, 1, 0, 0x031,  600, 1, 600, 100, 1},
    {0x5E27, 0xA105, DesignA105, 2, -1, 0, 0, 1, 0x180,  300, 1, 600,   0, 1},
    {0x5E27, 0xA110, DesignA110, 2, -1, 0, 0, 1, 0x180,  300, 1, 600,   0, 1},
    {0x5E27, 0xA106, DesignA107, 1,  0, 0, 1, 0, 0x001,  100, 1, 600,   0, 1},
    {0x5E27, 0xA107, DesignA107, 1,  0, 0, 1, 0, 0x001,  800, 1, 600,   0, 1},
    {0x5E27, 0xA108, DesignA108, 1,  1, 1, 0, 0, 0x002,  300, 0,   0,   0, 1},
    {0x5E27, 0xA109, DesignA10B, 2, -1, 0, 0, 0, 0x001,  800, 1, 600,   0, 1},
    {0x5E27, 0xA10A, DesignA10A, 1,  1, 1, 1, 0, 0x001,  100, 1, 600,   0, 1},
    {0x5E27, 0xA10B, DesignA10B, 2, -1, 0, 1, 0, 0x001,  800, 1, 600,   0, 1},
    {0x5E27, 0xA10C, DesignA10D, 4, -1, 0, 1, 0, 0x100,  300, 0,   0,   0, 0},
    {0x5E27, 0xA10D, DesignA10D, 4, -1, 0, 0, 0, 0x100,  300, 0,   0,   0, 0},
    {0x5E27, 0xA10E, DesignA10B, 2,  1, 0, 1, 0, 0x001,  800, 1, 600,   0, 1},
    {0x7284, 0x5550, DesignNone, 4, -1, 0, 0, 0, 0x100,  300, 0,   0,   0, 0},
    {0x7284, 0x9781, DesignNone, 4, -1, 0, 0, 0, 0x100,  300, 0,   0,   0, 0},
    {0x7284, 0x9783, Design7284, 2, -1, 0, 0, 0, 0x003,  300, 0,   0,   0, 0},
    {0x7284, 0x9787, Design7284, 2, -1, 0, 0, 0, 0x003,  300, 0,   0,   0, 0},
    {0x5431, 0x017A, Design5431, 4, -1, 0, 0, 0, 0x000,  300, 0,   0,   0, 0},
    {0x14C3, 0x1711, Design14C3A, 1, -1, 0, 0, 0, 0x000, 300, 0,   0,   0, 0},
    {0x14C3, 0x1713, Design14C3B, 1, -1, 0, 0, 0, 0x100, 1000, 0,  0,   0, 0},
};
// clang-format on

struct PortTableRow {
    ULONGLONG Value;
    PCWSTR SettingName;
};

const PortTableRow kPortTable[16] = {
    {0, WSTR("DisableLineIn")},    {0, WSTR("DisableAUX")},       {0, WSTR("DisableCD")},
    {0, WSTR("DisableMic")},       {0, WSTR("DisablePCBeep")},    {0, WSTR("DisableVideo")},
    {0, WSTR("DisableStereoMix")}, {0, WSTR("DisableMonoMix")},   {0, WSTR("DisablePhone")},
    {1, WSTR("DisableSurround")},  {1, WSTR("DisableCenterLfe")}, {1, WSTR("DisableBack")},
    {0, WSTR("DisableSpdifOut")},  {0, WSTR("DisableSpdifIn")},   {0, WSTR("DisableMic2")},
    {0, WSTR("DisableAlt")},
};

// Milliseconds to 100-ns units.
constexpr ULONG MsToTicks(ULONG Ms) {
    return Ms * 10000;
}

}  // namespace

VOID CHAL7319::ApplyBoardTable() {
    m_BoardDesign = DesignNone;
    for (const BoardRow& row : kBoardTable) {
        if (row.SubsystemVendor != m_HardwareIds.SubsystemVendorId || row.Subsystem != m_HardwareIds.SubsystemId) {
            continue;
        }
        m_BoardDesign = row.Design;
        m_ulDacCount = row.DacCount;
        if (row.Hdmi >= 0) {
            m_bHdmiSupport = static_cast<BOOLEAN>(row.Hdmi);
        }
        m_bEnableUartPort = row.Uart;
        m_bEnableFlashIcp = row.Design == DesignA108;  // its board controller is programmable in circuit
        m_bHasHeadphoneGpio = row.Headphone;
        m_bHasJackGpio = row.Jack;
        m_usGpioAntipop = row.AntiPopMask;
        m_ulAntiPopDelay = MsToTicks(row.AntiPopDelayMs);
        m_ucRecSilenceForAntipop = row.RecSilence;
        m_ulRecAntiPopDelay = MsToTicks(row.RecDelayMs);
        m_ulSpkAntiPopDelay = MsToTicks(row.SpkDelayMs);
        m_bHasFrontHeadphoneOut = row.FrontHeadphone;
        if (row.Design == DesignA107) {
            // Output pairs are present only on the four-DAC variant.
            m_PortTable[9].Value = m_PortTable[10].Value = m_PortTable[11].Value = 0;
        }
        break;
    }
}

VOID CHAL7319::ReadSettings() {
    ULONG antiPopMask = ReadSettingDword(WSTR("GpioAntipop"), m_usGpioAntipop);
    m_usGpioAntipop = static_cast<USHORT>(antiPopMask);
    if (m_usGpioAntipop != 0) {
        m_ulAntiPopDelay = MsToTicks(ReadSettingDword(WSTR("AntiPopDelayInterval"), m_ulAntiPopDelay / 10000));
    }
    m_ulSpkAntiPopDelay = MsToTicks(ReadSettingDword(WSTR("SpkAntiPopDelayInterval"), m_ulSpkAntiPopDelay / 10000));
    m_ucRecSilenceForAntipop =
        static_cast<UCHAR>(ReadSettingDword(WSTR("RecSilenceForAntipop"), m_ucRecSilenceForAntipop));
    if (m_ucRecSilenceForAntipop != 0) {
        m_ulRecAntiPopDelay = MsToTicks(ReadSettingDword(WSTR("RecAntiPopDelayInterval"), m_ulRecAntiPopDelay / 10000));
    }
    m_bEnableUartPort = ReadSettingDword(WSTR("EnableUartPort"), m_bEnableUartPort) != 0;
    m_bEnableFlashIcp = ReadSettingDword(WSTR("EnableFlashICP"), m_bEnableFlashIcp) != 0;
    // The image buffer's size comes from the registry: a size outside what the
    // controller's port can take falls back to the default.
    m_ulMaxRomSize = ReadSettingDword(WSTR("MaxRomSize"), FLASH_DEFAULT_ROM_BYTES);
    if (m_ulMaxRomSize == 0 || m_ulMaxRomSize > FLASH_MAX_ROM_BYTES) {
        m_ulMaxRomSize = FLASH_DEFAULT_ROM_BYTES;
    }
    m_ulIcpClockPeriod = ReadSettingDword(WSTR("IcpClockPeriod"), 200);
    m_ulIcpClockPeriod2 = ReadSettingDword(WSTR("IcpClockPeriod2"), 100);
}

STDMETHODIMP_(NTSTATUS)
CHAL7319::Init(PRESOURCELIST ResourceList, PDEVICE_OBJECT DeviceObject, const HardwareIds* Ids) {
    PAGED_CODE();
    m_pDeviceObject = DeviceObject;
    m_ulStarted = 1;
    m_HardwareIds = *Ids;
    m_ulChipModel = 0xFFFFFFFF;
    for (ULONG i = 0; i < RTL_NUMBER_OF(kPortTable); ++i) {
        m_PortTable[i].Value = kPortTable[i].Value;
        m_PortTable[i].SettingName = kPortTable[i].SettingName;
    }
    for (ULONG i = 0; i < RTL_NUMBER_OF(m_lAntiPopSlot); ++i) {
        m_lAntiPopSlot[i] = ANTIPOP_IDLE;
    }
    m_ulDacCount = DAC_SLOTS;
    m_ulAntiPopDelay = MsToTicks(300);
    m_ucRecSilenceForAntipop = 0;

    m_bHdmiSupport = static_cast<UCHAR>(ReadSettingDword(WSTR("HDMISupport"), 0)) != 0;
    m_ulHpImpedanceModeRear = ReadSettingDword(WSTR("HpImpedanceModeRear"), 0);
    m_ulHpImpedanceModeFront = ReadSettingDword(WSTR("HpImpedanceModeFront"), 0);
    m_ulSpeakerConfig = ReadSettingDword(WSTR("SpeakerConfig"), 0);
    m_ulDisableMicBoost = ReadSettingDword(WSTR("DisableMicBoost"), 0);
    m_ulMixWave = ReadSettingDword(WSTR("MixWave"), 0);
    m_ulSpeakerChangeMute = ReadSettingDword(WSTR("SpeakerChangeMute"), 0);

    ApplyBoardTable();
    ReadSettings();
    m_ulOsLevel = GetOsVersionLevel();

    PCM_PARTIAL_RESOURCE_DESCRIPTOR port = ResourceList->FindTranslatedPort(0);
    if (port == NULL) {
        DbgPrint("[CHAL7319::Init] no I/O port range\n");
        return STATUS_DEVICE_CONFIGURATION_ERROR;
    }
    m_ulIoBase = port->u.Port.Start.LowPart;

    KeInitializeMutex(&m_AdapterMutex, 0);

    NTSTATUS status = PcNewInterruptSync(&m_pInterruptSync, NULL, ResourceList, 0, InterruptSyncModeNormal);
    if (NT_SUCCESS(status)) {
        status = m_pInterruptSync->RegisterServiceRoutine(InterruptService, this, FALSE);
    }
    if (NT_SUCCESS(status)) {
        status = m_pInterruptSync->Connect();
        m_bInterruptConnected = NT_SUCCESS(status);
    }
    if (!NT_SUCCESS(status)) {
        DbgPrint("[CHAL7319::Init] interrupt sync failed 0x%08X\n", status);
        if (m_pInterruptSync != NULL) {
            m_pInterruptSync->Release();
            m_pInterruptSync = NULL;
        }
        return status;
    }

    InitializeDpcs();

    PDeviceContext context = GetDeviceContext(DeviceObject);
    if (context != NULL) {
        for (ULONG i = 0; i < ONE_SHOT_TIMERS; ++i) {
            if (context->OneShotTimers[i] != NULL) {
                context->OneShotTimers[i]->QueryInterface(IID_ITimerCallbacks,
                                                          reinterpret_cast<PVOID*>(&m_pOneShotTimers[i]));
            }
        }
        if (context->PeriodicTimer != NULL) {
            context->PeriodicTimer->QueryInterface(IID_ITimerCallbacks, reinterpret_cast<PVOID*>(&m_pPeriodicTimer));
        }
        m_pNotificationList = context->NotificationList;
    }

    CreateCodecSet();
    CreateAc97Codecs();
    CreateNodeControls();
    ReadBoardSettings();
    if (m_bEnableFlashIcp) {
        WriteRegWord(REG_GPIO_DIRECTION, 0xC0, 0xC0);
    }
    SetUpGpio();

    if (IsDesign(DesignA102, DesignA101)) {
        SetChainDefaults();
        ReadChainSettings();
        if (m_pDspCodec != NULL) {
            m_pDspCodec->Initialize();
        }
        NTSTATUS chain = PushChain();
        if (!NT_SUCCESS(chain)) {
            DbgPrint("[CHAL7319::Init] the karaoke chain did not reach the DSP: 0x%08X\n", chain);
        }
    }

    if (IsDesign(DesignA10B, DesignA10A, DesignA107, DesignA104, Design7284)) {
        m_ulOutputChannels = 6;
    } else {
        UCHAR variant = 0;
        ReadRegByte(REG_CHIP_VARIANT, &variant);
        m_ulOutputChannels = variant == 6 ? 6 : 4;
    }

    UCHAR revision = 0;
    ReadRegByte(REG_CHIP_REVISION, &revision);
    switch (revision) {
    case 12:
        m_ulChipModel = 7317;
        break;
    case 14:
        m_ulChipModel = IsDesign(DesignA10B, DesignA107, DesignA105, DesignA104, DesignA110) ? 7319 : 7318;
        break;
    case 15:
        m_ulChipModel = 7319;
        break;
    default:
        DbgPrint("[CHAL7319::Init] unknown chip revision %u\n", revision);
        return STATUS_NOT_SUPPORTED;
    }

    m_ManualSpdifInFormat = {WAVE_FORMAT_PCM, 2, 96000, 96000 * 8, 8, 32, 0};
    m_SecondCaptureFormat = {WAVE_FORMAT_PCM, 2, 96000, 96000 * 4, 4, 16, 0};
    m_ulHeadphonePlugged = m_bHasHeadphoneGpio ? ReadHeadphoneLevel() : 0;

    if (IsDesign(DesignA108)) {
        WriteRegByte(REG_BOARD_BITS, 0x40, 0x40);
        WriteTwoWireByte(0x1A, 0, 0x34);
        m_ulOutputChannels = 4;
    } else if (IsDesign(DesignA105, DesignA110)) {
        WriteSpiWord(0x1A00, 0x11);
        m_ulOutputChannels = 4;
    }
    StartHdmiLink();
    return STATUS_SUCCESS;
}
