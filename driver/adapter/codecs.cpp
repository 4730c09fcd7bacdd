// Codec objects of the converter chips: SPI, two-wire and AC'97 protocols.
#include "codecs.h"

#include "hal7319.h"
#include "pooltag.h"
#include "controlcodes.h"

namespace {

// Bus pause after each word of the 4245, in microseconds.
const ULONG kCs4245Pause = 10;

VOID StallMicroseconds(ULONG Microseconds) {
    KeStallExecutionProcessor(Microseconds);
}

// ---------------------------------------------------------------- 4396 gain table

struct GainRow {
    USHORT Threshold;  // attenuation in hundredths of a dB
    UCHAR Value;
};

// clang-format off
const GainRow kCs4396Gains[] = {
    {0, 255},    {25, 227},   {50, 202},   {75, 180},   {101, 160},  {128, 143},  {157, 127},  {186, 113},
    {216, 101},  {248, 90},   {280, 80},   {314, 71},   {349, 64},   {386, 56},   {425, 50},   {464, 45},
    {506, 40},   {551, 36},   {596, 32},   {646, 28},   {697, 25},   {753, 22},   {813, 20},   {875, 18},
    {944, 16},   {1020, 14},  {1099, 12},  {1190, 11},  {1287, 10},  {1402, 9},   {1534, 8},   {1683, 7},
    {1871, 6},   {2111, 5},   {2429, 4},   {2962, 3},   {4443, 2},   {65535, 0},
};
// clang-format on

// ---------------------------------------------------------------- classes

class Codec8785 : public CCodec {
public:
    Codec8785(PUNKNOWN Outer, PHALREGISTERS Registers) : CCodec(Outer, Registers) {}

    STDMETHODIMP_(NTSTATUS) SetFormat(PWAVEFORMATEX Format, UCHAR Mode) override {
        m_pRegisters->WriteSpiWord(0x0E01, kControl);
        ULONG rate = Format->nSamplesPerSec;
        USHORT value = rate == 96000 ? 0x08 : (rate == 192000 ? 0x10 : 0);
        value |= Mode == 2 ? 0 : (Mode == 3 ? 0x40 : 0x20);
        m_Shadow[0] = value;
        m_pRegisters->WriteSpiWord(value, kControl);
        switch (Format->wBitsPerSample) {
        case 20:
            value = 1;
            break;
        case 24:
            value = 2;
            break;
        case 32:
            value = 3;
            break;
        default:
            value = 0;
            break;
        }
        m_Shadow[1] = value;
        m_pRegisters->WriteSpiWord(static_cast<USHORT>(0x0200 | value), kControl);
        return STATUS_SUCCESS;
    }

    STDMETHODIMP_(VOID) RestoreRegisters() override {
        for (USHORT r = 0; r < 3; ++r) {
            m_pRegisters->WriteSpiWord(static_cast<USHORT>((r << 9) + m_Shadow[r]), kControl);
        }
    }

private:
    static const UCHAR kControl = 0x31;
};

// The 4396 DACs: volume on registers 3 (left) and 4 (right) of nodes 20 and 21.
class Codec4396 : public CCodec {
public:
    Codec4396(PUNKNOWN Outer, PHALREGISTERS Registers, UCHAR Address, BOOLEAN Alternate)
        : CCodec(Outer, Registers), m_ucControl(static_cast<UCHAR>(Address | 0x81)), m_bAlternate(Alternate) {}

    STDMETHODIMP_(VOID) SetNodeValue(ULONG NodeId, ULONG Channel, UCHAR Value) override {
        if ((NodeId != 20 && NodeId != 21) || Channel > 1) {
            return;
        }
        ULONG reg = 3 + Channel;
        if (m_Shadow[reg] != Value) {
            m_pRegisters->WriteSpiWord(static_cast<USHORT>(((reg | 0x20) << 8) | Value), m_ucControl);
        }
        m_Shadow[reg] = Value;
    }

    STDMETHODIMP_(UCHAR) DbToGainIndex(LONG Level, ULONG, ULONG, ULONG) override { return Cs4396GainIndex(Level); }

    STDMETHODIMP_(NTSTATUS) SetFormat(PWAVEFORMATEX Format, UCHAR) override {
        USHORT word;
        if (m_bAlternate) {
            word = Format->wBitsPerSample == 32 ? 0x208D : 0x2085;
        } else if (Format->nSamplesPerSec <= 54000) {
            word = 0x2102;
        } else if (Format->nSamplesPerSec < 120000) {
            word = 0x210A;
        } else {
            word = 0x2112;
        }
        m_pRegisters->WriteSpiWord(word, m_ucControl);
        return STATUS_SUCCESS;
    }

    STDMETHODIMP_(UCHAR) GetRateFlags(ULONG SampleRate) override {
        if (!m_bAlternate) {
            return CCodec::GetRateFlags(SampleRate);
        }
        return SampleRate <= 54000 ? 0x20 : (SampleRate <= 108000 ? 0x10 : 0);
    }

    STDMETHODIMP_(VOID) RestoreRegisters() override {
        for (ULONG reg = 3; reg <= 4; ++reg) {
            m_pRegisters->WriteSpiWord(static_cast<USHORT>(((reg | 0x20) << 8) | m_Shadow[reg]), m_ucControl);
        }
    }

private:
    UCHAR m_ucControl;
    BOOLEAN m_bAlternate;  // the '4396A' form the 14C3 boards carry
};

class Codec4245 : public CCodec {
public:
    Codec4245(PUNKNOWN Outer, PHALREGISTERS Registers, ULONG Side)
        : CCodec(Outer, Registers), m_bAdcSide(Side == 1), m_bFormatDisabled(FALSE) {}

    STDMETHODIMP_(NTSTATUS) SetFormat(PWAVEFORMATEX Format, UCHAR) override {
        if (m_bFormatDisabled) {
            return STATUS_SUCCESS;
        }
        ULONG word = m_bAdcSide ? 0x9E0400 : 0x9E0300;
        ULONG rate = Format->nSamplesPerSec;
        if (rate >= 100000) {
            word |= 0x80;
        } else if (rate > 50000) {
            word |= 0x40;
        }
        Send(word);
        return STATUS_SUCCESS;
    }

    STDMETHODIMP_(UCHAR) GetRateFlags(ULONG SampleRate) override { return SampleRate <= 48000 ? 0x10 : 0; }

    STDMETHODIMP_(VOID) Initialize() override {
        StallMicroseconds(kCs4245Pause);
        Send(0x9E0200);
        Send(0x9E0601);
        Send(0x9E0CE0);
    }

    STDMETHODIMP_(VOID) SetGainOffset(LONG Steps) override {
        if (m_bAdcSide) {
            LONG n = Steps < -24 ? -24 : (Steps > 24 ? 24 : Steps);
            ULONG v = static_cast<ULONG>(n) & 63;
            Send(0x9E0700 | v);
            Send(0x9E0800 | v);
        } else {
            LONG n = Steps < -255 ? -255 : (Steps > 0 ? 0 : Steps);
            ULONG v = static_cast<ULONG>(-n);
            Send(0x9E0A00 | v);
            Send(0x9E0B00 | v);
        }
    }

protected:
    VOID OnPowerStateChange(ULONG State) override {
        if (State == 1) {
            Initialize();
        }
    }

private:
    VOID Send(ULONG Word) {
        m_pRegisters->WriteSpiDword(Word, 0x8F);
        StallMicroseconds(kCs4245Pause);
    }

    BOOLEAN m_bAdcSide;
    BOOLEAN m_bFormatDisabled;
};

class Codec4398 : public CCodec {
public:
    Codec4398(PUNKNOWN Outer, PHALREGISTERS Registers) : CCodec(Outer, Registers) {}

    STDMETHODIMP_(NTSTATUS) SetFormat(PWAVEFORMATEX Format, UCHAR) override {
        ULONG rate = Format->nSamplesPerSec;
        Write(2, rate <= 50000 ? 0 : (rate < 100000 ? 1 : 2));
        return STATUS_SUCCESS;
    }

    STDMETHODIMP_(VOID) Initialize() override {
        Write(8, 0xC0);
        Write(4, 0x42);
        Write(8, 0x40);
    }

    STDMETHODIMP_(VOID) SetLinearOutput(UCHAR Pcm) override { Write(4, Pcm ? 0xD8 : 0xC0); }

protected:
    VOID OnPowerStateChange(ULONG State) override {
        if (State == 1) {
            Initialize();
        }
    }

private:
    VOID Write(UCHAR Register, UCHAR Value) { m_pRegisters->WriteTwoWireByte(Register, Value, 0x9E); }
};

class Codec4362 : public CCodec {
public:
    Codec4362(PUNKNOWN Outer, PHALREGISTERS Registers, ULONG Selector)
        : CCodec(Outer, Registers), m_bTwoWire(Selector != 0) {}

    ~Codec4362() override { PowerDown(); }

    STDMETHODIMP_(NTSTATUS) SetFormat(PWAVEFORMATEX Format, UCHAR) override {
        ULONG rate = Format->nSamplesPerSec;
        UCHAR v = rate <= 50000 ? 36 : (rate < 100000 ? 37 : 38);
        Write(6, v);
        Write(9, v);
        Write(12, v);
        return STATUS_SUCCESS;
    }

    STDMETHODIMP_(VOID) Initialize() override {
        Write(1, 0x81);
        Write(3, 0xB4);
        Write(4, 0x01);
        Write(1, 0x80);
    }

    STDMETHODIMP_(VOID) SetLinearOutput(UCHAR Pcm) override {
        Write(7, Pcm ? 0x80 : 0);
        Write(8, Pcm ? 0x80 : 0);
    }

protected:
    VOID OnPowerStateChange(ULONG State) override {
        if (State == 1) {
            Initialize();
        } else {
            PowerDown();
        }
    }

private:
    VOID PowerDown() { Write(1, 0x81); }

    VOID Write(UCHAR Register, UCHAR Value) {
        if (m_bTwoWire) {
            m_pRegisters->WriteTwoWireByte(Register, Value, 0x30);
        } else {
            m_pRegisters->WriteSpiDword(0x300000 | (static_cast<ULONG>(Register) << 8) | Value, 0x9F);
        }
    }

    BOOLEAN m_bTwoWire;
};

class Codec1796 : public CCodec {
public:
    Codec1796(PUNKNOWN Outer, PHALREGISTERS Registers, UCHAR Address, ULONG Mode)
        : CCodec(Outer, Registers), m_ucAddress(Address), m_bTwoWire(Mode != 0) {}

    STDMETHODIMP_(NTSTATUS) SetFormat(PWAVEFORMATEX Format, UCHAR) override {
        ULONG rate = Format->nSamplesPerSec;
        UCHAR bit = (rate == 96000 || rate == 192000) ? 1 : 0;
        if (m_bTwoWire) {
            m_pRegisters->WriteTwoWireByte(20, bit, m_ucAddress);
        } else {
            m_pRegisters->WriteSpiWord(static_cast<USHORT>(0x1400 | bit), SpiControl());
        }
        return STATUS_SUCCESS;
    }

    STDMETHODIMP_(VOID) RestoreRegisters() override {
        if (m_bTwoWire) {
            return;
        }
        for (ULONG reg = 16; reg <= 21; ++reg) {
            m_pRegisters->WriteSpiWord(static_cast<USHORT>(0x8000 | (reg << 8) | m_Shadow[reg]), SpiControl());
        }
    }

    STDMETHODIMP_(VOID) SetLinearOutput(UCHAR Pcm) override {
        if (m_bTwoWire) {
            m_pRegisters->WriteTwoWireByte(18, Pcm ? 0xD1 : 0xD0, m_ucAddress);
        }
    }

private:
    UCHAR SpiControl() const { return static_cast<UCHAR>(m_ucAddress | 0x81); }

    UCHAR m_ucAddress;
    BOOLEAN m_bTwoWire;
};

// ---------------------------------------------------------------- AC'97

struct Ac97Field {
    UCHAR Register;  // 0xFF: none
    UCHAR Shift;
    UCHAR Width;
};

class CodecAC97 : public CCodec {
public:
    CodecAC97(PUNKNOWN Outer, PHALREGISTERS Registers, ULONG Index, CHAL7319* Adapter)
        : CCodec(Outer, Registers), m_pAdapter(Adapter), m_ulIndex(Index), m_usVendorId1(0), m_usVendorId2(0) {
        m_pRegisters->ReadCodecReg(m_ulIndex, 0x7C, &m_usVendorId1);
        m_pRegisters->ReadCodecReg(m_ulIndex, 0x7E, &m_usVendorId2);
    }

    STDMETHODIMP_(UCHAR) GetRateFlags(ULONG) override { return 0; }

    STDMETHODIMP_(VOID) Initialize() override {
        if (m_ulIndex == 0) {
            Write(0x70, 0x0300, 0x0300);
            Write(0x64, 0x8043, 0x8043);
            Write(0x62, 0x180F, 0x180F);
            Write(0x02, 0, 0x8000);
            Write(0x0A, 0x8000, 0x8000);
        } else {
            Write(0x1C, 0, 0x8000);
            Write(0x6A, 0x0040, 0x0040);
        }
    }

    STDMETHODIMP_(VOID) RestoreRegisters() override {
        if (m_ulIndex != 0) {
            static const UCHAR kRegisters[] = {0x04, 0x1A, 0x1C, 0x6A};
            for (UCHAR reg : kRegisters) {
                Write(reg, m_Shadow[reg], 0xFFFF);
            }
            return;
        }
        // 0x0A last: the beep mute Initialize sets would otherwise be lost at
        // every resume.
        static const UCHAR kVerified[] = {0x70, 0x62, 0x64, 0x0E, 0x02, 0x14, 0x16, 0x10, 0x12, 0x72, 0x0A};
        for (UCHAR reg : kVerified) {
            USHORT value = m_Shadow[reg];
            for (ULONG attempt = 0; attempt < 5; ++attempt) {
                if (attempt != 0) {
                    StallMicroseconds(100);
                }
                Write(reg, value, 0xFFFF);
                USHORT readBack = 0;
                m_pRegisters->ReadCodecReg(m_ulIndex, reg, &readBack);
                if (readBack == value) {
                    break;
                }
            }
        }
    }

    STDMETHODIMP_(VOID) SetNodeValue(ULONG NodeId, ULONG Channel, UCHAR Value) override {
        if (Channel > 1) {
            return;
        }
        if (NodeId == 10 || NodeId == 11) {
            if (Channel == 0) {
                Write(0x0E, static_cast<USHORT>(Value << 6), 0x0040);
            }
            return;
        }
        if (NodeId == 23) {
            RouteRecordSource(Value);
        }
    }

private:
    VOID Write(UCHAR Register, USHORT Value, USHORT Mask) {
        m_pRegisters->WriteCodecReg(m_ulIndex, Register, Value, Mask);
    }

    VOID RouteRecordSource(UCHAR Source);

    CHAL7319* m_pAdapter;
    ULONG m_ulIndex;
    USHORT m_usVendorId1;
    USHORT m_usVendorId2;
};

VOID CodecAC97::RouteRecordSource(UCHAR Source) {
    const USHORT M = m_pAdapter->MicinHardwareGain();
    const BoardDesign design = m_pAdapter->Design();
    const BOOLEAN F = design == DesignA104;
    const UCHAR R = design == DesignA10D ? 0x14 : 0x12;

    // Values for 0x0E, 0x10, R, 0x16, 0x14 (with F) and 0x72.
    USHORT v0E, v10, vR, v16, v14, v72;
    switch (Source) {
    case 2:
        v0E = 0x8000 | M;
        v10 = 0x0808;
        vR = 0x8808;
        v16 = 0x8808;
        v14 = 0x8808;
        v72 = 0;
        break;
    case 3:
        v0E = 0x8000 | M;
        v10 = 0x8808;
        vR = 0x8808;
        v16 = 0x0808;
        v14 = 0x8808;
        v72 = F ? 3 : 1;
        break;
    case 4:
        v0E = F ? 0x8808 : M;
        v10 = 0x8808;
        vR = 0x8808;
        v16 = 0x8808;
        v14 = 0x8808;
        v72 = 1;
        break;
    case 5:
        v0E = 0x0808;
        v10 = 0x0808;
        vR = 0x0808;
        v16 = 0x0808;
        v14 = 0x0808;
        v72 = F ? 3 : 1;
        break;
    case 6:
        v0E = 0x8000 | M;
        v10 = 0x8808;
        vR = 0x0808;
        v16 = 0x8808;
        v14 = 0x8808;
        v72 = 1;
        break;
    case 10:
        v0E = 0x8000;
        v10 = 0x8000;
        vR = 0x8000;
        v16 = 0x8000;
        v14 = 0x8808;
        v72 = 0;
        break;
    case 11:
        v0E = M;
        v10 = 0x8808;
        vR = 0x8808;
        v16 = 0x8808;
        v14 = 0x8808;
        v72 = 3;
        break;
    default:
        // No routing is defined for other sources: leave the mixer as it is.
        return;
    }
    Write(0x0E, v0E, 0x9F1F);
    Write(0x10, v10, 0x8808);
    Write(R, vR, 0x8808);
    Write(0x16, v16, 0x8808);
    if (F) {
        Write(0x14, v14, 0x8808);
    }
    Write(0x72, v72, 0x0003);

    if (design == DesignA10B || design == DesignA10A || design == DesignA107 || design == DesignA104) {
        USHORT gpio;
        if (F) {
            gpio = (Source == 4 || Source == 5) ? 0x0100 : 0;
        } else {
            gpio = Source != 2 ? 0x0100 : 0;
        }
        if (Source == 2 || Source == 4 || Source == 11 || F) {
            m_pAdapter->Control(CONTROL_ARM_RECORD_ANTIPOP, NULL, 0);
        }
        m_pAdapter->WriteRegWord(REG_GPIO_DATA, gpio, 0x0100);
    }
}

}  // namespace

// ---------------------------------------------------------------- CCodec

CCodec::CCodec(PUNKNOWN OuterUnknown, PHALREGISTERS Registers)
    : CUnknown(OuterUnknown), m_pRegisters(Registers), m_ulPowerState(0), m_Shadow{} {}

STDMETHODIMP_(NTSTATUS) CCodec::NonDelegatingQueryInterface(REFIID Iid, PVOID* Object) {
    if (IsEqualGUIDAligned(Iid, IID_IUnknown) || IsEqualGUIDAligned(Iid, IID_ICodec)) {
        *Object = PVOID(static_cast<PCODEC>(this));
        AddRef();
        return STATUS_SUCCESS;
    }
    *Object = NULL;
    return STATUS_UNSUCCESSFUL;
}

STDMETHODIMP_(NTSTATUS) CCodec::SetControl(ULONG, ULONG, LONG) {
    return STATUS_SUCCESS;
}

STDMETHODIMP_(VOID) CCodec::Reserved4() {}

STDMETHODIMP_(VOID) CCodec::SetNodeValue(ULONG, ULONG, UCHAR) {}

STDMETHODIMP_(UCHAR) CCodec::DbToGainIndex(LONG, ULONG, ULONG, ULONG) {
    return 0;
}

STDMETHODIMP_(ULONG) CCodec::DbToDspGain(LONG) {
    return 0;
}

STDMETHODIMP_(NTSTATUS) CCodec::SetFormat(PWAVEFORMATEX, UCHAR) {
    return STATUS_SUCCESS;
}

STDMETHODIMP_(UCHAR) CCodec::GetRateFlags(ULONG SampleRate) {
    return SampleRate <= 96000 ? 0x10 : 0;
}

STDMETHODIMP_(VOID) CCodec::RestoreRegisters() {}

STDMETHODIMP_(VOID) CCodec::SetShadowRegister(ULONG Register, ULONG Value) {
    if (Register < kShadowSize) {
        m_Shadow[Register] = static_cast<USHORT>(Value);
    }
}

STDMETHODIMP_(VOID) CCodec::Initialize() {}

STDMETHODIMP_(VOID) CCodec::SetLinearOutput(UCHAR) {}

STDMETHODIMP_(VOID) CCodec::SetPowerState(ULONG State) {
    if (State < 1 || State > 4 || State == m_ulPowerState) {
        return;
    }
    m_ulPowerState = State;
    OnPowerStateChange(State);
}

STDMETHODIMP_(VOID) CCodec::SetGainOffset(LONG) {}

VOID CCodec::OnPowerStateChange(ULONG) {}

UCHAR Cs4396GainIndex(LONG Level) {
    if (static_cast<ULONG>(Level) == 0x80000000) {
        return 0;
    }
    USHORT attenuation = static_cast<USHORT>((Level >> 12) * -100 / 16);
    for (const GainRow& row : kCs4396Gains) {
        if (row.Threshold >= attenuation) {
            return row.Value;
        }
    }
    return 0;
}

// ---------------------------------------------------------------- creator

NTSTATUS NewCodec(CodecKind Kind, PHALREGISTERS Registers, UCHAR Address, ULONG Option, CHAL7319* Adapter,
                  PCODEC* Codec) {
    *Codec = NULL;
    CCodec* codec = NULL;
    switch (Kind) {
    case CodecKind8785:
        codec = new (NonPagedPool, PoolTag("8785")) Codec8785(NULL, Registers);
        break;
    case CodecKind4396A:
        codec = new (NonPagedPool, PoolTag("4396")) Codec4396(NULL, Registers, Address, TRUE);
        break;
    case CodecKind5381:
        codec = new (NonPagedPool, PoolTag("5381")) CCodec(NULL, Registers);
        break;
    case CodecKind5385:
        codec = new (NonPagedPool, PoolTag("5385")) CCodec(NULL, Registers);
        break;
    case CodecKind4396:
        codec = new (NonPagedPool, PoolTag("4396")) Codec4396(NULL, Registers, Address, FALSE);
        break;
    case CodecKind4396Ext:
        codec = new (NonPagedPool, PoolTag("4396")) CCodec(NULL, Registers);
        break;
    case CodecKind4245:
        codec = new (NonPagedPool, PoolTag("4245")) Codec4245(NULL, Registers, Option);
        break;
    case CodecKind4398:
        codec = new (NonPagedPool, PoolTag("4398")) Codec4398(NULL, Registers);
        break;
    case CodecKind4362:
        codec = new (NonPagedPool, PoolTag("4362")) Codec4362(NULL, Registers, Option);
        break;
    case CodecKind1796:
        codec = new (NonPagedPool, PoolTag("1796")) Codec1796(NULL, Registers, Address, Option);
        break;
    case CodecKindAC97:
        codec = new (NonPagedPool, PoolTag("AC97")) CodecAC97(NULL, Registers, Option, Adapter);
        break;
    }
    if (codec == NULL) {
        DbgPrint("[NewCodec] kind %u could not be created\n", Kind);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *Codec = static_cast<PCODEC>(codec);
    codec->AddRef();
    return STATUS_SUCCESS;
}
