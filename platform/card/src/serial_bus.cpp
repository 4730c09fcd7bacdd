// The SPI, two-wire and AC'97 masters and the chips they reach.
#include "card/serial_bus.h"

#include "card/card.h"

namespace card {

// ------------------------------------------------------------------ SPI master

SpiMaster::SpiMaster(Card& card) : m_Card(card), m_Timer(card) {
    card.Registers().Claim(kControlRegister, 5, this);  // 0x98 control, 0x99..0x9C data
}

void SpiMaster::Attach(UCHAR chipSelect, SpiTarget* target) {
    m_Targets[chipSelect & 0xFC] = target;
}

void SpiMaster::InjectStuckBusy(bool stuck) {
    Card::Guard guard(m_Card);
    m_bStuckBusy = stuck;
    if (stuck && m_bBusy) {
        // The transfer in flight never finishes.
        m_Timer.Cancel();
        m_bBusy = false;
    }
}

void SpiMaster::PowerLoss() {
    m_Timer.Cancel();
    m_bBusy = false;
    m_bControl = 0;
    m_ulData = 0;
}

ULONG SpiMaster::ReadRegister(ULONG offset, ULONG width) {
    if (offset <= kControlRegister && kControlRegister < offset + width && m_bBusy) {
        // Each status read occupies the bus; a transfer whose bits have been
        // shifted meanwhile ends here even when the poller does not move the clock.
        m_llPolled += kStatusReadTime;
        if (wdk::clock::Now() - m_llStart + m_llPolled >= static_cast<LONGLONG>(m_ulActiveBits) * kBitTime) {
            Complete();
        }
    }
    UCHAR control = static_cast<UCHAR>((m_bControl & ~1u) | (Busy() ? 1u : 0u));
    return ExtractAccess(kControlRegister, 1, control, offset, width) |
           ExtractAccess(kDataRegister, 4, m_ulData, offset, width);
}

void SpiMaster::WriteRegister(ULONG offset, ULONG width, ULONG value) {
    ULONG data = m_ulData;
    if (MergeAccess(kDataRegister, 4, offset, width, value, data)) {
        if (Busy()) {
            m_Card.ReportProtocolError("SPI data register written while a transfer runs");
        }
        m_ulData = data;
    }
    if (MergeAccess(kControlRegister, 1, offset, width, value, m_bControl) && (m_bControl & 1) != 0) {
        Start(m_bControl);
    }
}

void SpiMaster::Start(UCHAR control) {
    if (Busy()) {
        m_Card.ReportProtocolError("SPI transfer started while the master is busy");
        return;
    }
    m_bBusy = true;
    m_bActiveControl = control;
    m_ulActiveBits = (control & 2) != 0 ? 24 : 16;
    m_llStart = wdk::clock::Now();
    m_llPolled = 0;
    m_Timer.Start(static_cast<LONGLONG>(m_ulActiveBits) * kBitTime, [this] { Complete(); });
}

void SpiMaster::Complete() {
    m_Timer.Cancel();
    m_bBusy = false;
    ULONG mask = WidthMask(m_ulActiveBits / 8);
    ULONG word = m_ulData & mask;
    auto it = m_Targets.find(m_bActiveControl & 0xFC);
    SpiTarget* target = it != m_Targets.end() ? it->second : nullptr;
    m_Trace.push_back({wdk::clock::Now(), m_bActiveControl, word, m_ulActiveBits, target != nullptr});
    // Nothing drives the return line without a device: it reads all ones.
    ULONG reply = target != nullptr ? target->SpiTransfer(m_bActiveControl, word, m_ulActiveBits) : mask;
    m_ulData = (m_ulData & ~mask) | (reply & mask);
}

// ------------------------------------------------------------------ two-wire master

TwoWireMaster::TwoWireMaster(Card& card) : m_Card(card) {
    card.Registers().Claim(kDeviceRegister, 4, this);  // 0x90 device, 0x91 register, 0x92..0x93 data
}

void TwoWireMaster::Attach(UCHAR deviceAddress, TwoWireTarget* target) {
    m_Targets[deviceAddress] = target;
}

ULONG TwoWireMaster::ReadRegister(ULONG offset, ULONG width) {
    return ExtractAccess(kDeviceRegister, 1, m_bDevice, offset, width) |
           ExtractAccess(kAddressRegister, 1, m_bRegister, offset, width) |
           ExtractAccess(kDataRegister, 2, m_ulData, offset, width);
}

void TwoWireMaster::WriteRegister(ULONG offset, ULONG width, ULONG value) {
    MergeAccess(kAddressRegister, 1, offset, width, value, m_bRegister);
    if (MergeAccess(kDataRegister, 2, offset, width, value, m_ulData)) {
        // The width of the last data write decides the transfer's data width.
        m_ulDataBits = (offset <= kDataRegister + 1 && kDataRegister + 1 < offset + width) ? 16 : 8;
        if (m_ulDataBits == 8) {
            m_ulData &= 0xFF;
        }
    }
    if (!MergeAccess(kDeviceRegister, 1, offset, width, value, m_bDevice)) {
        return;
    }
    auto it = m_Targets.find(m_bDevice);
    TwoWireTarget* target = it != m_Targets.end() ? it->second : nullptr;
    m_Trace.push_back({wdk::clock::Now(), m_bDevice, (static_cast<ULONG>(m_bRegister) << 16) | m_ulData, m_ulDataBits,
                       target != nullptr});
    if (target != nullptr) {
        target->TwoWireWrite(m_bRegister, m_ulData, m_ulDataBits);
    }
}

// ------------------------------------------------------------------ AC'97 link

Ac97Link::Ac97Link(Card& card) : m_Card(card), m_Timer(card) {
    card.Registers().Claim(kControlRegister, 1, this);
    card.Registers().Claim(kStatusRegister, 1, this);
    card.Registers().Claim(kCommandRegister, 4, this);
}

void Ac97Link::Attach(ULONG index, Ac97Codec* codec) {
    if (index < m_Codecs.size()) {
        m_Codecs[index] = codec;
    }
}

void Ac97Link::InjectNeverDone(bool never) {
    Card::Guard guard(m_Card);
    m_bNeverDone = never;
}

void Ac97Link::PowerLoss() {
    m_Timer.Cancel();
    m_bControl = 0;
    m_bStatus = 0;
    m_ulCommand = 0;
}

ULONG Ac97Link::ReadRegister(ULONG offset, ULONG width) {
    UCHAR control = static_cast<UCHAR>(m_bControl & ~0x30);
    control |= m_Codecs[0] != nullptr ? 0x10 : 0;
    control |= m_Codecs[1] != nullptr ? 0x20 : 0;
    return ExtractAccess(kControlRegister, 1, control, offset, width) |
           ExtractAccess(kStatusRegister, 1, m_bStatus, offset, width) |
           ExtractAccess(kCommandRegister, 4, m_ulCommand, offset, width);
}

void Ac97Link::WriteRegister(ULONG offset, ULONG width, ULONG value) {
    MergeAccess(kControlRegister, 1, offset, width, value, m_bControl);
    if (MergeAccess(kCommandRegister, 4, offset, width, value, m_ulCommand)) {
        if (offset <= kCommandRegister + 3 && kCommandRegister + 3 < offset + width) {
            Start();
        }
    }
}

void Ac97Link::Start() {
    if (m_Timer.Pending()) {
        m_Card.ReportProtocolError("AC'97 command issued before the previous one was answered");
        m_Timer.Cancel();
    }
    m_bStatus = 0;
    ULONG index = m_ulCommand >> 24;
    bool present = index < m_Codecs.size() && m_Codecs[index] != nullptr;
    m_Trace.push_back({wdk::clock::Now(), index, m_ulCommand, 32, present});
    if (!present || m_bNeverDone) {
        return;
    }
    m_Timer.Start(kAnswerTime, [this] { Complete(); });
}

void Ac97Link::Complete() {
    Ac97Codec* codec = m_Codecs[m_ulCommand >> 24];
    if (codec == nullptr) {
        return;
    }
    UCHAR reg = static_cast<UCHAR>((m_ulCommand >> 16) & 0x7F);
    if ((m_ulCommand & 0x00800000) != 0) {
        m_ulCommand = (m_ulCommand & 0xFFFF0000) | codec->Read(reg);
        m_bStatus |= kReadDone;
    } else {
        codec->Write(reg, static_cast<USHORT>(m_ulCommand));
        m_bStatus |= kWriteDone;
    }
}

}  // namespace card
