// The simulated sound card: a register-level model of the 7319 audio controller
// and the board around it, answering the machine's I/O bus and interrupt line.
//
// How a block plugs in (DMA channels, S/PDIF, UART, peers on the GPIO pins...):
//  - Write it as a class that takes `Card&` in its constructor; the card creates
//    it in Card::Card after the core blocks and owns it (or a test owns it).
//  - Registers: derive from RegisterBlock and call
//    card.Registers().Claim(first, count, this); the block then decodes every
//    access to those offsets (MergeAccess/ExtractAccess split partial accesses).
//    To react to a register that stays plain (latched), use
//    card.Registers().Observe(first, count, callback).
//  - Interrupts: card.Interrupts().Raise(source) for an event,
//    card.Interrupts().SetLevel(source, on) for a level source.
//  - GPIO: card.Gpio().SetInputs(bank, mask, levels) drives input pins;
//    card.Gpio().Observe(callback) sees every change of the 0xA6 pin levels.
//  - Time: only wdk::clock (100-ns units). Use CardTimer for a timed state
//    change: it fires from the clock and also on the next port access that
//    finds it overdue (a driver stalling at DISPATCH_LEVEL moves the clock
//    without running events). Anything the driver observes must therefore be
//    computed from wdk::clock::Now() or a CardTimer, never assumed to have run.
//  - Locking: every entry into the card from outside a port access (clock
//    callbacks, test and host hooks) holds a Card::Guard (or
//    std::lock_guard on card.Lock()); port accesses already do. The lock is
//    re-entrant; the interrupt line is updated on the machine only when the
//    outermost hold is released, outside the card's lock, so a service routine
//    that runs at once can read the card. Lock order: the interrupt's spin
//    lock, the card's lock, the line lock; service routines run with neither
//    of the card's locks held.
//
// Putting a card on the machine: construct it with a CardConfig (the PCI
// subsystem ids select the board design), call Attach(portBase, vector) and
// start the driver with an I/O range of kIoPortLength bytes at portBase and a
// shared level-triggered interrupt on vector. Test hooks: Plug*, the Inject*
// faults of the masters and the DSP, the bus traces, Chip(...) and Ac97Device(...)
// register sets, Dsp() tables, Registers() latched values and port trace.
//  - Protocol breaches (a wrong sequence) go to card.ReportProtocolError(text):
//    the card does not "just work" when driven wrongly, and tests look there.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "card/board.h"
#include "card/card_timer.h"
#include "card/codecs.h"
#include "card/dma.h"
#include "card/dsp47028.h"
#include "card/flash_peer.h"
#include "card/gpio.h"
#include "card/interrupts.h"
#include "card/power.h"
#include "card/register_file.h"
#include "card/serial_bus.h"
#include "card/spdif.h"
#include "card/uart_hdmi.h"
#include "wdk/sim.h"

namespace card {

class Card;

// The card's PCI identity.
struct PciIdentity {
    USHORT VendorId = 0x1B00;
    USHORT DeviceId = 0x7319;
    USHORT SubsystemVendorId = 0x5E27;
    USHORT SubsystemId = 0xA101;
    UCHAR Revision = 0;

    // "PCI\VEN_vvvv&DEV_dddd&SUBSYS_ssssvvvv&REV_rr" (upper-case hex digits).
    std::string HardwareId() const;
    // The ids the bus reports for the function, most specific first, as the
    // hardware ids and then the compatible ids.
    std::vector<std::string> HardwareIds() const;
    std::vector<std::string> CompatibleIds() const;
};

// The resources the card claims at start: one I/O port range and one shared,
// level-triggered interrupt.
struct CardResources {
    ULONG IoPortLength;
    bool InterruptShared;
    bool InterruptLevelTriggered;
};

struct CardConfig {
    PciIdentity Pci;
    UCHAR RevisionCode = 15;  // register 0xE6 (12, 14 or 15 on shipped chips)
    UCHAR VariantCode = 6;    // register 0xE4
    // Overrides the board's AC'97 codecs (bit 0 codec 0, bit 1 codec 1).
    std::optional<UCHAR> Ac97Codecs;
};

class Card final : public wdk::PortIoDevice {
public:
    static constexpr ULONG kIoPortLength = RegisterFile::kSize;
    static constexpr ULONG kRevisionRegister = REG_CHIP_REVISION;
    static constexpr ULONG kVariantRegister = REG_CHIP_VARIANT;
    static constexpr ULONG kBoardFunctionRegister = REG_BOARD_BITS;

    explicit Card(const CardConfig& config = {});
    ~Card() override;
    Card(const Card&) = delete;
    Card& operator=(const Card&) = delete;

    // Puts the card on the machine: its registers at `portBase` (READ_PORT_* and
    // WRITE_PORT_* reach them) and its interrupt on `vector`.
    void Attach(ULONG_PTR portBase, ULONG vector);
    void Detach();
    bool IsAttached() const { return m_bAttached; }
    ULONG_PTR PortBase() const { return m_PortBase; }
    ULONG Vector() const { return m_ulVector; }

    const CardConfig& Config() const { return m_Config; }
    const PciIdentity& Pci() const { return m_Config.Pci; }
    std::string HardwareId() const { return m_Config.Pci.HardwareId(); }
    CardResources Resources() const { return {kIoPortLength, true, true}; }

    // PCI configuration space (256 bytes): identity, class (multimedia audio),
    // the I/O BAR at the attached port base and the interrupt pin. The command
    // word, cache line size, latency timer and interrupt line are writable, and
    // so is the power state in PMCSR (0x54), which moves Power() as the bus does.
    // Both return the bytes transferred.
    ULONG ReadConfig(ULONG offset, PVOID buffer, ULONG length);
    ULONG WriteConfig(ULONG offset, const VOID* buffer, ULONG length);
    const BoardInfo& Board() const { return m_Board; }

    RegisterFile& Registers() { return m_Registers; }
    InterruptController& Interrupts() { return *m_Interrupts; }
    GpioPort& Gpio() { return *m_Gpio; }
    SpiMaster& Spi() { return *m_Spi; }
    TwoWireMaster& TwoWire() { return *m_TwoWire; }
    Ac97Link& Ac97() { return *m_Ac97; }
    // AC'97 codec 0 or 1; null when the board does not carry it.
    Ac97Codec* Ac97Device(ULONG index);
    // The chip named as in the board's chip list (e.g. "dac0"), or null.
    SerialCodec* Chip(const std::string& name);
    // The DSP on DSP boards, else null.
    Dsp47028* Dsp() { return m_Dsp.get(); }
    DmaController& Dma() { return *m_Dma; }
    SpdifReceiver& SpdifIn() { return *m_SpdifIn; }
    Uart& UartPort() { return *m_Uart; }
    FlashPeer& Flash() { return *m_Flash; }
    PowerControl& Power() { return *m_Power; }

    // Board side of the jacks: plug or unplug jack `index` (board.h lists the
    // pins in index order) or the headphones. A change of a sensed pin raises
    // interrupt source 0x0800 when the driver enabled that pin's change interrupt.
    // False when the board has no such jack.
    bool PlugJack(ULONG index, bool plugged);
    bool PlugHeadphone(bool plugged);

    // The card's lock (re-entrant, BasicLockable: std::lock_guard lock(card.Lock())).
    // Releasing the outermost hold tells the machine about the interrupt line.
    class CardLock {
    public:
        void lock();
        void unlock();

    private:
        friend class Card;
        explicit CardLock(Card& card) : m_Card(card) {}
        Card& m_Card;
    };
    CardLock& Lock() { return m_CardLock; }

    // Holds the card's lock for a scope.
    class Guard {
    public:
        explicit Guard(Card& card);
        ~Guard();
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;

    private:
        Card& m_Card;
    };

    void ReportProtocolError(const std::string& what);
    const std::vector<std::string>& ProtocolErrors() const { return m_ProtocolErrors; }
    void ClearProtocolErrors() { m_ProtocolErrors.clear(); }

    ULONG ReadPort(ULONG offset, ULONG width) override;
    void WritePort(ULONG offset, ULONG width, ULONG value) override;

private:
    friend class CardTimer;
    friend class InterruptController;

    void SetPin(const BoardPin& pin, bool active);
    void RunOverdueTimers();
    void PublishLine();

    // Shared with the clock events of the card's timers: a late event locks
    // it to learn that its timer went, even after the card itself is gone.
    std::shared_ptr<std::recursive_mutex> m_pLock = std::make_shared<std::recursive_mutex>();
    ULONG m_ulLockDepth = 0;
    CardLock m_CardLock{*this};
    std::vector<CardTimer*> m_Timers;
    // The line as the interrupt block wants it, and as the machine was told.
    std::atomic<bool> m_bLineWanted{false};
    std::mutex m_LineLock;
    bool m_bLineReported = false;
    CardConfig m_Config;
    BoardInfo m_Board;
    RegisterFile m_Registers;
    std::unique_ptr<InterruptController> m_Interrupts;
    std::unique_ptr<GpioPort> m_Gpio;
    std::unique_ptr<SpiMaster> m_Spi;
    std::unique_ptr<TwoWireMaster> m_TwoWire;
    std::unique_ptr<Ac97Link> m_Ac97;
    std::unique_ptr<RegisterBlock> m_Identity;
    std::array<std::unique_ptr<Ac97Codec>, 2> m_Ac97Codecs;
    std::vector<std::unique_ptr<SerialCodec>> m_Chips;
    std::unique_ptr<Dsp47028> m_Dsp;
    std::unique_ptr<PowerControl> m_Power;
    std::unique_ptr<SpdifReceiver> m_SpdifIn;
    std::unique_ptr<DmaController> m_Dma;
    std::unique_ptr<Uart> m_Uart;
    std::unique_ptr<FlashPeer> m_Flash;
    std::vector<std::string> m_ProtocolErrors;
    std::array<UCHAR, 256> m_PciConfig{};
    bool m_bAttached = false;
    ULONG_PTR m_PortBase = 0;
    ULONG m_ulVector = 0;
};

}  // namespace card
