// CHAL7319 board initialisation: the codec set of each board design, the
// AC'97 codecs, the board settings read after them and the GPIO set-up.
#include "codecs.h"
#include "dspcodec.h"
#include "hal7319.h"
#include "regaccess.h"

#define PCI_LATENCY_TIMER 0x0D  // PCI configuration space

PCODEC CHAL7319::NewAdapterCodec(ULONG Kind, UCHAR Address, ULONG Option) {
    PCODEC codec = NULL;
    NewCodec(static_cast<CodecKind>(Kind), static_cast<PHALREGISTERS>(this), Address, Option, this, &codec);
    return codec;
}

namespace {

const UCHAR kSpiAddresses[DAC_SLOTS] = {0x00, 0x10, 0x20, 0x40};
const UCHAR kTwoWireAddresses[DAC_SLOTS] = {0x98, 0x9A, 0x9C, 0x9E};
// The DACs after the first on the boards that carry a second kind.
const UCHAR kSecondaryAddresses[DAC_SLOTS] = {0x10, 0x10, 0x10, 0x10};

}  // namespace

// Fills DAC slots First to the DAC count with one kind of codec.
VOID CHAL7319::CreateDacs(ULONG Kind, ULONG First, const UCHAR* Addresses, ULONG Option) {
    for (ULONG i = First; i < m_ulDacCount; ++i) {
        m_pDacs[i] = NewAdapterCodec(Kind, Addresses[i], Option);
    }
}

// GPIO 0xA6 bits 4-5 tell how many DACs the board carries.
ULONG CHAL7319::ReadDacStrapping() {
    USHORT gpio = 0;
    ReadRegWord(REG_GPIO_DATA, &gpio);
    return gpio & 0x30;
}

VOID CHAL7319::CreateCodecSet() {
    if (CreateBoardCodecs()) {
        for (ULONG i = 0; i < m_ulDacCount; ++i) {
            if (m_pDacs[i] != NULL) {
                m_pDacs[i]->Initialize();
            }
        }
    }
    FinishCodecSet();
}

// The DACs and the auxiliary codec of the board's design; TRUE when the DACs
// are to be initialised at once.
BOOLEAN CHAL7319::CreateBoardCodecs() {
    BOOLEAN initialise = FALSE;
    ULONG strapping = 0;

    switch (m_BoardDesign) {
    case DesignA10D:
        CreateDacs(CodecKind1796, 0, kSpiAddresses, 0);
        m_pAuxCodec = NewAdapterCodec(CodecKind5385, 0, 0);
        break;

    case DesignA10A:
        strapping = ReadDacStrapping();
        if (strapping == 0x20) {
            m_ulDacCount = 2;
            m_pDacs[0] = NewAdapterCodec(CodecKind1796, 0x98, 1);
            m_pDacs[1] = NewAdapterCodec(CodecKind4362, 0x10, 1);
            WriteRegByte(REG_PLAYBACK_FORMAT, 0xDA, 0xF7);
            WriteRegByte(REG_SERIAL_MODE, 0, 0x01);
        } else {
            m_ulDacCount = strapping != 0 ? 1 : DAC_SLOTS;
            CreateDacs(CodecKind1796, 0, kTwoWireAddresses, 1);
        }
        m_pAuxCodec = NewAdapterCodec(CodecKind5385, 0, 0);
        WriteRegByte(REG_BOARD_BITS, 0x42, 0x42);
        initialise = TRUE;
        break;

    case DesignA104:
        WriteRegByte(REG_PLAYBACK_FORMAT, 0xDA, 0xF7);
        WriteRegByte(REG_CAPTURE_FORMAT, 0xDA, 0xF7);
        WriteRegByte(REG_BOARD_BITS, 0x42, 0x42);
        m_pDacs[0] = NewAdapterCodec(CodecKind1796, 0x98, 1);
        m_pDacs[1] = NewAdapterCodec(CodecKind4362, 0x10, 1);
        m_pAuxCodec = NewAdapterCodec(CodecKind5385, 0, 0);
        initialise = TRUE;
        break;

    case DesignA10B:
        WriteRegByte(REG_PLAYBACK_FORMAT, 0xDA, 0xF7);
        WriteRegByte(REG_SERIAL_MODE, 0, 0x01);
        WriteRegByte(REG_BOARD_BITS, 0x42, 0x42);
        m_pDacs[0] = NewAdapterCodec(CodecKind4398, 0x9E, 0);
        CreateDacs(CodecKind4362, 1, kSecondaryAddresses, 1);
        m_pAuxCodec = NewAdapterCodec(CodecKind5385, 0, 0);
        initialise = TRUE;
        break;

    case DesignA107:
        WriteRegByte(REG_PLAYBACK_FORMAT, 0x10, 0x30);
        WriteRegByte(REG_BOARD_BITS, 0x42, 0x42);
        m_ulDacCount = ReadDacStrapping() != 0 ? 1 : DAC_SLOTS;
        CreateDacs(CodecKind1796, 0, kTwoWireAddresses, 1);
        if (m_ulDacCount == DAC_SLOTS) {
            m_PortTable[9].Value = m_PortTable[10].Value = m_PortTable[11].Value = 1;
        }
        m_pAuxCodec = NewAdapterCodec(CodecKind5385, 0, 0);
        initialise = TRUE;
        break;

    case DesignA103:
        m_pDacs[0] = NewAdapterCodec(CodecKind4245, 0x8F, 0);
        m_pDacs[1] = NewAdapterCodec(CodecKind4396Ext, 0x10, 0);
        m_pAuxCodec = NewAdapterCodec(CodecKind4245, 0x8F, 1);
        break;

    case DesignA102:
    case DesignA101: {
        PCODEC dsp = NULL;
        if (NT_SUCCESS(NewDspCodec(this, 0, &dsp))) {
            m_pDacs[0] = dsp;
            m_pDspCodec = static_cast<Codec47028*>(dsp);
        }
        NewDspCodec(this, 1, &m_pAuxCodec);
        break;
    }

    case Design7284:
        m_pDacs[0] = NewAdapterCodec(CodecKind4396, 0, 0);
        CreateDacs(CodecKind4362, 1, kSecondaryAddresses, 1);
        m_pAuxCodec = NewAdapterCodec(CodecKind5385, 0, 0);
        WriteRegByte(REG_BOARD_BITS, 0x82, 0x82);
        initialise = TRUE;
        break;

    case Design5431:
        CreateDacs(CodecKind4396, 0, kSpiAddresses, 0);
        m_pAuxCodec = NewAdapterCodec(CodecKind5385, 0, 0);
        break;

    case Design14C3A:
    case Design14C3B:
        WriteRegByte(REG_BOARD_BITS, 0x82, 0x82);
        CreateDacs(CodecKind4396A, 0, kSpiAddresses, 0);
        m_pAuxCodec = NewAdapterCodec(CodecKind8785, 0x30, 0);
        break;

    default:
        CreateDacs(CodecKind4396, 0, kSpiAddresses, 0);
        m_pAuxCodec = NewAdapterCodec(CodecKind8785, 0x30, 0);
        break;
    }

    return initialise;
}

// Writes that follow the codec set.
VOID CHAL7319::FinishCodecSet() {
    switch (m_BoardDesign) {
    case DesignA104:
    case DesignA107:
        WriteTwoWireByte(3, 1, 0x9C);
        WriteTwoWireByte(5, 1, 0x9C);
        WriteTwoWireByte(7, 0x10, 0x9C);
        WriteTwoWireByte(0x16, 0x10, 0x9C);
        WriteTwoWireByte(0x12, 0xD0, 0x98);
        if (m_BoardDesign == DesignA104) {
            WriteTwoWireByte(0x16, 0x10, 0x9C);
            WriteRegByte(REG_CAPTURE_FORMAT, 1, 0x37);
            WriteTwoWireByte(2, 0x42, 0x9C);
        }
        break;
    case DesignA103:
        WriteRegByte(REG_BOARD_BITS, 0x82, 0x82);
        if (m_pDacs[0] != NULL) {
            m_pDacs[0]->Initialize();
        }
        WriteSpiDword(0x9E0621, 0x8F);
        break;
    default:
        break;
    }
}

VOID CHAL7319::CreateAc97Codecs() {
    UCHAR control = 0;
    ReadRegByte(REG_AC97_CONTROL, &control);
    if ((control & 0x30) == 0) {
        WriteRegByte(REG_AC97_CONTROL, 0x08, 0x08);
        ReadRegByte(REG_AC97_CONTROL, &control);
    }
    switch (control & 0x30) {
    case 0x30:
        m_pAc97Codecs[0] = NewAdapterCodec(CodecKindAC97, 0, 0);
        m_pAc97Codecs[1] = NewAdapterCodec(CodecKindAC97, 0, 1);
        break;
    case 0x20:
        m_pAc97Codecs[1] = NewAdapterCodec(CodecKindAC97, 0, 1);
        WriteRegByte(REG_AC97_CONTROL, 0x08, 0x08);
        break;
    case 0x10:
        m_pAc97Codecs[0] = NewAdapterCodec(CodecKindAC97, 0, 0);
        break;
    default:
        break;
    }
}

VOID CHAL7319::ReadBoardSettings() {
    m_ucFernoCDSpdifIn = static_cast<UCHAR>(ReadSettingDword(WSTR("FernoCDSpdifIn"), 0));
    m_ucGpio6SpdifIn = static_cast<UCHAR>(ReadSettingDword(WSTR("Gpio6SpdifIn"), 0));
    m_ucHwSpdifInMonitor = static_cast<UCHAR>(ReadSettingDword(WSTR("HwSpdifInMonitor"), 1));
    m_ucHwWaveInMonitor = static_cast<UCHAR>(ReadSettingDword(WSTR("HwWaveInMonitor"), 0));
    m_ucManualSetSpdifinFormat = static_cast<UCHAR>(ReadSettingDword(WSTR("ManualSetSpdifinFormat"), 0));
    m_usMicinHardwareGain = static_cast<USHORT>(ReadSettingDword(WSTR("MicinHardwareGain"), 0x0808));
    m_ucFrontPanelType = static_cast<UCHAR>(ReadSettingDword(WSTR("FrontPanelType"), 0));
}

VOID CHAL7319::SetUpGpio() {
    SetUpLinks();
    if (m_ucFernoCDSpdifIn != 0) {
        WriteRegWord(REG_GPIO_DIRECTION, 0x50, 0x50);
    }
    if (m_ucGpio6SpdifIn != 0) {
        WriteRegWord(REG_GPIO_DIRECTION, 0x40, 0x40);
    }
    SetUpBoardPins();
    if (m_bHasJackGpio) {
        UpdateJackStatus();
    }
    if (m_ulOsLevel == 1) {
        WriteRegByte(REG_SPDIF_CONTROL, 0x02, 0x02);
    }
}

// The PCI latency, the AC'97 link and its codecs, and the S/PDIF receiver.
VOID CHAL7319::SetUpLinks() {
    UCHAR latency = 0x20;
    WritePciConfig(m_pDeviceObject, &latency, PCI_LATENCY_TIMER, sizeof(latency));

    if (!IsDesign(DesignA10B, DesignA10A, DesignA108, DesignA107, DesignA104, DesignA103, Design7284, DesignA102,
                  DesignA101)) {
        WriteRegByte(REG_BOARD_BITS, 0x82, 0x82);
    }
    Control(CONTROL_ARM_OUTPUT_ANTIPOP, NULL, 0);

    if (m_pAc97Codecs[1] != NULL) {
        WriteRegByte(REG_AC97_LINK_OPTIONS0, 0x11, 0x11);
        WriteRegByte(REG_AC97_LINK_OPTIONS1, 0x11, 0x11);
        USHORT volume = ReadSettingDword(WSTR("SmartGpioVolume"), 1) != 0 ? 1 : 3;
        WriteCodecReg(1, 0x7A, static_cast<USHORT>(volume << 12), 0x3000);
    }

    WriteRegByte(REG_CAPTURE_ROUTING, 0x10, 0x10);
    for (ULONG i = 0; i < AC97_SLOTS; ++i) {
        if (m_pAc97Codecs[i] != NULL) {
            m_pAc97Codecs[i]->Initialize();
        }
    }
    UnmaskSources(INT_SPDIF_IN);
    WriteRegByte(REG_SPDIF_CONTROL, 0x20, 0x20);
    if (m_pAc97Codecs[1] != NULL) {
        WriteCodecReg(1, 0x0E, 0x0300, 0x0300);
    }
}

// The pins each board design drives and the input changes it is told about.
VOID CHAL7319::SetUpBoardPins() {
    switch (m_BoardDesign) {
    case DesignA10B:
        WriteRegWord(REG_GPIO_DIRECTION, 0x1CC, 0x1CC);
        UnmaskSources(INT_GPIO);
        WriteRegByte(REG_GPIO_AUX_CHANGE_ENABLE, 1, 1);
        break;
    case DesignA10A:
    case DesignA107:
        WriteRegWord(REG_GPIO_DIRECTION, 0x1CC, 0x1FC);
        UnmaskSources(INT_GPIO);
        WriteRegByte(REG_GPIO_AUX_CHANGE_ENABLE, 1, 1);
        if (IsDesign(DesignA107)) {
            Control(CONTROL_SET_HEADPHONE_IMPEDANCE, NULL, 0);
        }
        break;
    case DesignA104:
        WriteRegWord(REG_GPIO_DIRECTION, 0x1FC, 0x1FC);
        UnmaskSources(INT_GPIO);
        WriteRegByte(REG_GPIO_AUX_CHANGE_ENABLE, 1, 1);
        break;
    case DesignA10D:
        if (m_pAc97Codecs[0] != NULL) {
            WriteCodecReg(0, 0x62, 0x0080, 0x0080);
        }
        WriteRegWord(REG_GPIO_DIRECTION, 0x8C, 0x8C);
        if (m_bHasHeadphoneGpio) {
            WriteRegWord(REG_GPIO_DIRECTION, 0, 0x20);
            UnmaskSources(INT_GPIO);
            WriteRegWord(REG_GPIO_CHANGE_ENABLE, 0x20, 0x20);
        }
        break;
    case DesignA105:
    case DesignA110:
        WriteRegWord(REG_GPIO_DIRECTION, 0x40, 0x40);
        if (m_bHasJackGpio) {
            UnmaskSources(INT_GPIO);
            WriteRegWord(REG_GPIO_CHANGE_ENABLE, 0x10, 0x10);
        }
        break;
    case DesignA103:
        WriteRegWord(REG_GPIO_DIRECTION, 0x1E0, 0x1F8);
        if (m_bHasJackGpio) {
            UnmaskSources(INT_GPIO);
            WriteRegWord(REG_GPIO_CHANGE_ENABLE, 0x10, 0x10);
        }
        break;
    case DesignA102:
    case DesignA101:
        WriteRegWord(REG_GPIO_DIRECTION, 0x1E0, 0x1FF);
        WriteRegWord(REG_GPIO_DATA, 0x40, 0x40);  // the mailbox gate idles high
        if (m_bHasJackGpio) {
            UnmaskSources(INT_GPIO);
            WriteRegWord(REG_GPIO_CHANGE_ENABLE, 0x03, 0x03);
            WriteRegByte(REG_GPIO_AUX_CHANGE_ENABLE, 0x0F, 0xFF);
        }
        break;
    case Design7284:
        WriteRegWord(REG_GPIO_DIRECTION, 0x0F, 0x0F);
        break;
    case Design5431:
        WriteRegWord(REG_GPIO_DIRECTION, 0x2F, 0x2F);
        break;
    case Design14C3B:
        WriteRegWord(REG_GPIO_DIRECTION, 0x1C0, 0x1C0);
        break;
    default:
        break;
    }
}
