// The card: its blocks on the register file, PCI configuration, attach and detach, power and the test hooks.
#include "card/card.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "wdk/rtl.h"

namespace card {

namespace {

// Revision (0xE6) and variant sensing (0xE4): fixed by the chip and the board.
class IdentityRegisters final : public RegisterBlock {
public:
    IdentityRegisters(RegisterFile& registers, UCHAR revision, UCHAR variant)
        : m_bRevision(revision), m_bVariant(variant) {
        registers.Claim(Card::kVariantRegister, 1, this);
        registers.Claim(Card::kRevisionRegister, 1, this);
    }

    ULONG ReadRegister(ULONG offset, ULONG width) override {
        return ExtractAccess(Card::kVariantRegister, 1, m_bVariant, offset, width) |
               ExtractAccess(Card::kRevisionRegister, 1, m_bRevision, offset, width);
    }

    void WriteRegister(ULONG offset, ULONG width, ULONG value) override {}

private:
    UCHAR m_bRevision;
    UCHAR m_bVariant;
};

std::string Hex(ULONG value) {
    char text[16];
    std::snprintf(text, sizeof(text), "%02X", value);
    return text;
}

}  // namespace

std::string PciIdentity::HardwareId() const {
    char text[64];
    std::snprintf(text, sizeof(text), "PCI\\VEN_%04X&DEV_%04X&SUBSYS_%04X%04X&REV_%02X", VendorId, DeviceId,
                  SubsystemId, SubsystemVendorId, Revision);
    return text;
}

std::vector<std::string> PciIdentity::HardwareIds() const {
    char device[40];
    std::snprintf(device, sizeof(device), "PCI\\VEN_%04X&DEV_%04X", VendorId, DeviceId);
    char subsystem[24];
    std::snprintf(subsystem, sizeof(subsystem), "&SUBSYS_%04X%04X", SubsystemId, SubsystemVendorId);
    std::string prefix = device;
    return {HardwareId(), prefix + subsystem, prefix + "&CC_040100", prefix + "&CC_0401"};
}

std::vector<std::string> PciIdentity::CompatibleIds() const {
    char vendor[24];
    std::snprintf(vendor, sizeof(vendor), "PCI\\VEN_%04X", VendorId);
    char device[16];
    std::snprintf(device, sizeof(device), "&DEV_%04X", DeviceId);
    char revision[12];
    std::snprintf(revision, sizeof(revision), "&REV_%02X", Revision);
    std::string prefix = std::string(vendor) + device;
    return {
        prefix + revision, prefix,        std::string(vendor) + "&CC_040100", std::string(vendor) + "&CC_0401", vendor,
        "PCI\\CC_040100",  "PCI\\CC_0401"};
}

Card::Card(const CardConfig& config)
    : m_Config(config), m_Board(FindBoard(config.Pci.SubsystemVendorId, config.Pci.SubsystemId)) {
    m_Interrupts = std::make_unique<InterruptController>(*this);
    m_Gpio = std::make_unique<GpioPort>(*this);
    m_Spi = std::make_unique<SpiMaster>(*this);
    m_TwoWire = std::make_unique<TwoWireMaster>(*this);
    m_Ac97 = std::make_unique<Ac97Link>(*this);
    m_Identity = std::make_unique<IdentityRegisters>(m_Registers, config.RevisionCode, config.VariantCode);

    const PciIdentity& pci = config.Pci;
    auto put16 = [this](ULONG offset, USHORT value) {
        m_PciConfig[offset] = static_cast<UCHAR>(value);
        m_PciConfig[offset + 1] = static_cast<UCHAR>(value >> 8);
    };
    put16(0x00, pci.VendorId);
    put16(0x02, pci.DeviceId);
    m_PciConfig[0x08] = pci.Revision;
    m_PciConfig[0x0A] = 0x01;  // audio device
    m_PciConfig[0x0B] = 0x04;  // multimedia
    m_PciConfig[0x10] = 0x01;  // BAR0: I/O space
    put16(0x2C, pci.SubsystemVendorId);
    put16(0x2E, pci.SubsystemId);
    m_PciConfig[0x3D] = 0x01;  // INTA#
    // Power management capability: D1, D2 and D3hot through PMCSR (0x54).
    m_PciConfig[0x06] = 0x10;  // status: capability list
    m_PciConfig[0x34] = 0x50;
    m_PciConfig[0x50] = 0x01;
    put16(0x52, 0x0603);

    m_Gpio->SetInputs(GpioBank::Data, 0xFFFF, m_Board.DataInputs);
    m_Gpio->SetInputs(GpioBank::Aux, 0xFF, m_Board.AuxInputs);

    UCHAR ac97 = config.Ac97Codecs.value_or(m_Board.Ac97Codecs);
    for (ULONG i = 0; i < m_Ac97Codecs.size(); ++i) {
        if ((ac97 >> i) & 1) {
            m_Ac97Codecs[i] = std::make_unique<Ac97Codec>();
            m_Ac97->Attach(i, m_Ac97Codecs[i].get());
        }
    }

    for (const BoardChip& chip : m_Board.Chips) {
        auto codec = std::make_unique<SerialCodec>(*this, chip.Name, chip.Format, chip.ChipAddress);
        if (chip.SpiSelect) {
            m_Spi->Attach(*chip.SpiSelect, codec.get());
        }
        if (chip.TwoWireAddress) {
            m_TwoWire->Attach(*chip.TwoWireAddress, codec.get());
        }
        m_Chips.push_back(std::move(codec));
    }

    if (m_Board.HasDsp) {
        m_Dsp = std::make_unique<Dsp47028>(*this);
        m_Spi->Attach(Dsp47028::kChipSelect, m_Dsp.get());
    }

    m_Power = std::make_unique<PowerControl>(*this);
    m_SpdifIn = std::make_unique<SpdifReceiver>(*this);
    m_Dma = std::make_unique<DmaController>(*this, *m_SpdifIn);
    // The HDMI boards carry the controller on the UART line and its programming port.
    const bool hdmiController = m_Board.Design == BoardDesign::DesignA108 || m_Board.Design == BoardDesign::DesignA10A;
    m_Uart = std::make_unique<Uart>(*this, hdmiController);
    m_Flash = std::make_unique<FlashPeer>(*this, hdmiController);
    m_Power->OnPowerLoss([this] {
        // The chip's own registers return to their power-on values; change
        // enables go first so that falling pins raise nothing.
        m_Registers.ClearLatched();
        m_Gpio->WriteRegister(REG_GPIO_CHANGE_ENABLE, 2, 0);
        m_Gpio->WriteRegister(REG_GPIO_AUX_CHANGE_ENABLE, 1, 0);
        m_Gpio->WriteRegister(REG_GPIO_DATA, 2, 0);
        m_Gpio->WriteRegister(REG_GPIO_DIRECTION, 2, 0);
        m_Interrupts->PowerLoss();
        m_Dma->PowerLoss();
        m_SpdifIn->PowerLoss();
        m_Uart->PowerLoss();
        m_Spi->PowerLoss();
        m_Ac97->PowerLoss();
        for (auto& codec : m_Ac97Codecs) {
            if (codec) {
                codec->PowerLoss();
            }
        }
        if (m_Dsp) {
            m_Dsp->PowerLoss();
        }
    });
}

Card::~Card() {
    Detach();
    // The DSP and the masters cancel their pending timers as they go.
    m_Dsp.reset();
}

void Card::CardLock::lock() {
    m_Card.m_pLock->lock();
    ++m_Card.m_ulLockDepth;
}

void Card::CardLock::unlock() {
    bool outermost = --m_Card.m_ulLockDepth == 0;
    m_Card.m_pLock->unlock();
    if (outermost) {
        m_Card.PublishLine();
    }
}

Card::Guard::Guard(Card& card) : m_Card(card) {
    m_Card.m_CardLock.lock();
}

Card::Guard::~Guard() {
    m_Card.m_CardLock.unlock();
}

void Card::PublishLine() {
    ULONG vector;
    {
        // Each publisher reads the level the card wants now, not the one it
        // made, so the last to take the lock leaves the line as the card is.
        std::lock_guard<std::mutex> lock(m_LineLock);
        bool wanted = m_bAttached && m_bLineWanted.load();
        if (wanted == m_bLineReported) {
            return;
        }
        m_bLineReported = wanted;
        vector = m_ulVector;
        wdk::SetInterruptLineLevel(vector, wanted);
        if (!wanted) {
            return;
        }
    }
    // Service routines spin for the interrupt's lock, whose holder may be
    // waiting for this one: they run with the line lock released.
    wdk::ServiceInterruptLine(vector);
}

void Card::Attach(ULONG_PTR portBase, ULONG vector) {
    Detach();
    {
        std::lock_guard<std::mutex> lock(m_LineLock);
        m_PortBase = portBase;
        m_ulVector = vector;
        m_bAttached = true;
    }
    {
        Guard guard(*this);
        ULONG bar = static_cast<ULONG>(portBase) | 0x01;
        std::memcpy(m_PciConfig.data() + 0x10, &bar, sizeof(bar));
        m_PciConfig[0x3C] = static_cast<UCHAR>(vector);
    }
    wdk::AttachPortIoDevice(portBase, kIoPortLength, this);
    PublishLine();
}

void Card::Detach() {
    {
        std::lock_guard<std::mutex> lock(m_LineLock);
        if (!m_bAttached) {
            return;
        }
        m_bAttached = false;
    }
    PublishLine();
    wdk::DetachPortIoDevice(this);
}

void Card::RunOverdueTimers() {
    LONGLONG now = wdk::clock::Now();
    for (;;) {
        CardTimer* next = nullptr;
        for (CardTimer* timer : m_Timers) {
            if (timer->m_bPending && timer->m_llDue <= now && (next == nullptr || timer->m_llDue < next->m_llDue)) {
                next = timer;
            }
        }
        if (next == nullptr) {
            return;
        }
        next->Fire();
    }
}

CardTimer::CardTimer(Card& card) : m_Card(card) {
    Card::Guard guard(m_Card);
    m_Card.m_Timers.push_back(this);
}

CardTimer::~CardTimer() {
    Card::Guard guard(m_Card);
    Cancel();
    std::erase(m_Card.m_Timers, this);
}

void CardTimer::Start(LONGLONG delay, std::function<void()> step) {
    Card::Guard guard(m_Card);
    Cancel();
    m_bPending = true;
    m_llDue = wdk::clock::Now() + delay;
    m_Step = std::move(step);
    auto armed = std::make_shared<bool>(true);
    m_pArmed = armed;
    m_Event = wdk::clock::ScheduleAt(m_llDue, [this, lock = m_Card.m_pLock, armed] {
        std::unique_lock<std::recursive_mutex> held(*lock);
        // A step that already ran, was replaced or went with its timer (and
        // perhaps its card) leaves its late callback nothing to do.
        if (!*armed) {
            return;
        }
        // Armed, the timer and its card are alive: the hold becomes the
        // card's own, whose release tells the machine about the line (with
        // the lock given up first, as every release does).
        Card& card = m_Card;
        held.release();
        ++card.m_ulLockDepth;
        m_Event = 0;
        Fire();
        card.m_CardLock.unlock();
    });
}

void CardTimer::Cancel() {
    if (m_pArmed) {
        *m_pArmed = false;
        m_pArmed.reset();
    }
    m_bPending = false;
    m_Step = nullptr;
    if (m_Event != 0) {
        wdk::clock::Cancel(m_Event);
        m_Event = 0;
    }
}

void CardTimer::Fire() {
    if (!m_bPending) {
        return;
    }
    std::function<void()> step = std::move(m_Step);
    Cancel();
    step();
}

ULONG Card::ReadConfig(ULONG offset, PVOID buffer, ULONG length) {
    Guard guard(*this);
    m_PciConfig[0x54] = static_cast<UCHAR>((m_PciConfig[0x54] & ~0x03) | ((m_Power->DeviceState() - 1) & 0x03));
    ULONG count = offset < m_PciConfig.size() ? std::min<ULONG>(length, m_PciConfig.size() - offset) : 0;
    std::memcpy(buffer, m_PciConfig.data() + offset, count);
    return count;
}

ULONG Card::WriteConfig(ULONG offset, const VOID* buffer, ULONG length) {
    Guard guard(*this);
    ULONG count = offset < m_PciConfig.size() ? std::min<ULONG>(length, m_PciConfig.size() - offset) : 0;
    const UCHAR* bytes = static_cast<const UCHAR*>(buffer);
    for (ULONG i = 0; i < count; ++i) {
        ULONG at = offset + i;
        // Command word, cache line size, latency timer and interrupt line; the
        // rest of the header is read-only.
        if (at == 0x04 || at == 0x05 || at == 0x0C || at == 0x0D || at == 0x3C) {
            m_PciConfig[at] = bytes[i];
        } else if (at == 0x54) {
            // PMCSR power state: 0 = D0 ... 3 = D3hot.
            m_PciConfig[at] = static_cast<UCHAR>(bytes[i] & 0x03);
            m_Power->SetDeviceState((bytes[i] & 0x03) + 1u);
        }
    }
    return count;
}

Ac97Codec* Card::Ac97Device(ULONG index) {
    return index < m_Ac97Codecs.size() ? m_Ac97Codecs[index].get() : nullptr;
}

SerialCodec* Card::Chip(const std::string& name) {
    for (auto& chip : m_Chips) {
        if (chip->Name() == name) {
            return chip.get();
        }
    }
    return nullptr;
}

void Card::SetPin(const BoardPin& pin, bool active) {
    bool high = active != pin.ActiveLow;
    USHORT mask = static_cast<USHORT>(1u << pin.Bit);
    m_Gpio->SetInputs(pin.Bank, mask, high ? mask : 0);
}

bool Card::PlugJack(ULONG index, bool plugged) {
    Guard guard(*this);
    if (index >= m_Board.Jacks.size()) {
        return false;
    }
    SetPin(m_Board.Jacks[index], plugged);
    return true;
}

bool Card::PlugHeadphone(bool plugged) {
    Guard guard(*this);
    if (!m_Board.Headphone) {
        return false;
    }
    SetPin(*m_Board.Headphone, plugged);
    return true;
}

void Card::ReportProtocolError(const std::string& what) {
    Guard guard(*this);
    DbgPrint("[Card::ReportProtocolError] %s\n", what.c_str());
    m_ProtocolErrors.push_back(what);
}

// An unpowered chip (D3) does not answer on the bus: reads float to all ones,
// writes are lost, and the access itself is the driver's mistake.
ULONG Card::ReadPort(ULONG offset, ULONG width) {
    Guard guard(*this);
    RunOverdueTimers();
    if (m_Power->DeviceState() == 4) {
        ReportProtocolError("port read at 0x" + Hex(offset) + " while the chip is in D3");
        return width >= 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1;
    }
    return m_Registers.Read(offset, width);
}

void Card::WritePort(ULONG offset, ULONG width, ULONG value) {
    Guard guard(*this);
    RunOverdueTimers();
    if (m_Power->DeviceState() == 4) {
        ReportProtocolError("port write at 0x" + Hex(offset) + " while the chip is in D3");
        return;
    }
    m_Registers.Write(offset, width, value);
}

}  // namespace card
