// The bus-master DMA channels: their registers, formats and data moved on the machine clock.
#include "card/dma.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "card/card.h"
#include "card/spdif.h"

namespace card {

namespace {

constexpr LONGLONG kUnitsPerSecond = 10'000'000;
// The longest a recording channel may lag behind the channel it records.
constexpr size_t kLoopbackFrames = 192000;
// The most of a played signal kept for a taker that does not come.
constexpr size_t kPlayedBytes = 16u << 20;
// The size at which the S/PDIF output kept for its taker starts a new piece.
constexpr size_t kSpdifPieceBytes = 64u << 10;

constexpr DmaChannel::Layout kLayouts[] = {
    {0, REG_DMA_PLAYBACK_ADDRESS, REG_DMA_PLAYBACK_SIZE, REG_DMA_PLAYBACK_FRAGMENT, true, INT_PLAYBACK_DMA,
     DmaDirection::Playback},
    {1, REG_DMA_SPDIF_OUT_ADDRESS, REG_DMA_SPDIF_OUT_SIZE, REG_DMA_SPDIF_OUT_FRAGMENT, false, INT_DIGITAL_DMA,
     DmaDirection::Playback},
    {3, REG_DMA_AC97_ADDRESS, REG_DMA_AC97_SIZE, REG_DMA_AC97_FRAGMENT, false, INT_AC97_DMA, DmaDirection::Playback},
    {4, REG_DMA_CAPTURE_ADDRESS, REG_DMA_CAPTURE_SIZE, REG_DMA_CAPTURE_FRAGMENT, false, INT_CAPTURE_DMA0,
     DmaDirection::Capture},
    {6, REG_DMA_CAPTURE2_ADDRESS, REG_DMA_CAPTURE2_SIZE, REG_DMA_CAPTURE2_FRAGMENT, false, INT_CAPTURE_DMA1,
     DmaDirection::Capture},
    {8, REG_DMA_SPDIF_IN_ADDRESS, REG_DMA_SPDIF_IN_SIZE, REG_DMA_SPDIF_IN_FRAGMENT, false, INT_SPDIF_DMA,
     DmaDirection::Capture},
};

USHORT ContainerBytes(UCHAR widthField) {
    return widthField ? 4 : 2;
}

ULONG ReadLe(const std::array<UCHAR, REG_DMA_REGISTER_BLOCK>& regs, ULONG offset, ULONG bytes) {
    ULONG value = 0;
    for (ULONG i = 0; i < bytes; ++i) {
        value |= ULONG(regs[offset + i]) << (8 * i);
    }
    return value;
}

// Left-justified sample from a container, and back.
INT32 Unpack(const BYTE* p, USHORT containerBytes) {
    if (containerBytes == 4) {
        ULONG v;
        std::memcpy(&v, p, 4);
        return INT32(v);
    }
    USHORT v;
    std::memcpy(&v, p, 2);
    return INT32(ULONG(v) << 16);
}

void Pack(BYTE* p, INT32 sample, USHORT containerBytes) {
    if (containerBytes == 4) {
        // 24 significant bits; the low byte of the word carries nothing.
        const ULONG v = ULONG(sample) & 0xFFFFFF00u;
        std::memcpy(p, &v, 4);
    } else {
        const USHORT v = USHORT(ULONG(sample) >> 16);
        std::memcpy(p, &v, 2);
    }
}

}  // namespace

ULONG RateFromCode(ULONG code) {
    static constexpr ULONG kRates[] = {32000, 44100, 48000, 64000, 88200, 96000, 176400, 192000};
    return kRates[code & 7];
}

// ------------------------------------------------------------------ DmaChannel

DmaChannel::DmaChannel(const Layout& layout, DmaController& controller)
    : m_Layout(layout),
      m_Controller(controller),
      m_Timer(std::make_unique<CardTimer>(controller.m_Card)),
      m_Source(std::make_unique<SilenceSource>()) {}

DmaChannel::~DmaChannel() = default;

ULONG DmaChannel::CurrentAddress(ULONG programmedAddress) {
    if (!m_bHasPosition) {
        return programmedAddress;
    }
    Sync();
    return m_ulBase + ULONG(m_Transferred % m_ulBufferBytes);
}

void DmaChannel::Start(const Programming& programming, PBYTE memory) {
    if (m_bHasPosition && (programming.address != m_ulBase || programming.sizeWords * 4 != m_ulBufferBytes)) {
        // A new buffer without a reset in between starts at its beginning.
        m_Transferred = 0;
    }
    m_ulBase = programming.address;
    m_ulBufferBytes = programming.sizeWords * 4;
    m_ulFragmentBytes = std::min(programming.fragmentWords * 4, m_ulBufferBytes);
    m_Format = programming.format;
    m_bNonAudio = programming.nonAudio;
    m_pMemory = memory;
    m_bFaulted = memory == nullptr;
    m_bHasPosition = true;
    m_bRunning = true;
    m_StartTime = wdk::clock::Now();
    m_StartBytes = m_Transferred;

    if (m_Layout.direction == DmaDirection::Playback) {
        KeptSignal& current = m_Played.back();
        if (current.bytes == 0) {
            current.format = m_Format;
            current.nonAudio = m_bNonAudio;
        } else if (current.format != m_Format || current.nonAudio != m_bNonAudio) {
            m_Played.push_back(KeptSignal{m_Format, m_bNonAudio, {}, 0});
        }
    } else {
        m_Source->Restart();
    }

    m_NextBoundary = NextBoundaryAfter(m_Transferred);
    ScheduleBoundary();
}

void DmaChannel::Stop() {
    if (!m_bRunning) {
        return;
    }
    Sync();
    m_Timer->Cancel();
    m_bRunning = false;
}

void DmaChannel::Reset() {
    Stop();
    m_bHasPosition = false;
    m_Transferred = 0;
    if (m_Loopback) {
        m_Loopback->Clear();
    }
}

void DmaChannel::Sync() {
    if (!m_bRunning) {
        return;
    }
    const ULONGLONG elapsed = ULONGLONG(wdk::clock::Now() - m_StartTime);
    const ULONGLONG frames = elapsed * m_Format.sampleRate / kUnitsPerSecond;
    const ULONGLONG target = m_StartBytes + frames * m_Format.FrameBytes();
    if (target > m_Transferred) {
        Move(m_Transferred, target);
        m_Transferred = target;
    }
}

void DmaChannel::Move(ULONGLONG from, ULONGLONG to) {
    const ULONGLONG count = to - from;
    const ULONG frameBytes = m_Format.FrameBytes();
    const ULONG frames = ULONG(count / frameBytes);
    std::vector<BYTE> bytes(count);

    if (m_Layout.direction == DmaDirection::Capture) {
        std::vector<INT32> samples(size_t(frames) * m_Format.channels);
        // An unlocked receiver delivers silence and leaves its source where it is.
        if (m_Layout.id != 8 || m_Controller.m_SpdifIn.SelectedLocked()) {
            m_Source->Render(samples.data(), frames, m_Format);
        }
        for (size_t i = 0; i < samples.size(); ++i) {
            Pack(&bytes[i * m_Format.containerBytes], samples[i], m_Format.containerBytes);
        }
    }

    // Through the ring, in at most two pieces per lap.
    ULONGLONG done = 0;
    while (done < count && m_pMemory) {
        const ULONG offset = ULONG((from + done) % m_ulBufferBytes);
        const ULONG piece = ULONG(std::min<ULONGLONG>(m_ulBufferBytes - offset, count - done));
        if (m_Layout.direction == DmaDirection::Capture) {
            std::memcpy(m_pMemory + offset, &bytes[done], piece);
        } else {
            std::memcpy(&bytes[done], m_pMemory + offset, piece);
        }
        done += piece;
    }

    if (m_Layout.direction == DmaDirection::Playback) {
        m_Controller.FeedTransmitter(*this, bytes);
        if (m_Loopback) {
            std::vector<INT32> samples(size_t(frames) * m_Format.channels);
            for (size_t i = 0; i < samples.size(); ++i) {
                samples[i] = Unpack(&bytes[i * m_Format.containerBytes], m_Format.containerBytes);
            }
            m_Loopback->Push(samples.data(), frames, m_Format.channels, m_Format.sampleRate);
        }
        KeepPlayed(std::move(bytes));
    }
}

void DmaChannel::KeepPlayed(std::vector<BYTE> bytes) {
    m_PlayedBytes += bytes.size();
    m_Played.back().bytes += bytes.size();
    m_Played.back().pieces.push_back(std::move(bytes));
    if (m_PlayedBytes <= 2 * kPlayedBytes) {
        return;
    }
    // Nobody takes the signal: keep its most recent part, whole frames.
    // Older signals go whole; less than the one being played is dropped, so
    // a piece of it always remains.
    size_t drop = m_PlayedBytes - kPlayedBytes;
    while (m_Played.size() > 1 && m_Played.front().bytes <= drop) {
        drop -= m_Played.front().bytes;
        m_PlayedBytes -= m_Played.front().bytes;
        m_Played.pop_front();
    }
    KeptSignal& oldest = m_Played.front();
    const size_t frameBytes = oldest.format.FrameBytes();
    drop = drop / frameBytes * frameBytes;
    m_PlayedBytes -= drop;
    oldest.bytes -= drop;
    while (oldest.pieces.front().size() <= drop) {
        drop -= oldest.pieces.front().size();
        oldest.pieces.pop_front();
    }
    std::vector<BYTE>& piece = oldest.pieces.front();
    piece.erase(piece.begin(), piece.begin() + ptrdiff_t(drop));
}

// Fragment boundaries lie at every multiple of the fragment size within the
// buffer and at its end.
ULONGLONG DmaChannel::NextBoundaryAfter(ULONGLONG bytes) const {
    const ULONGLONG inLap = bytes % m_ulBufferBytes;
    return bytes - inLap + std::min<ULONGLONG>(m_ulBufferBytes, (inLap / m_ulFragmentBytes + 1) * m_ulFragmentBytes);
}

// When the transfer count reaches the next boundary.
LONGLONG DmaChannel::BoundaryTime() const {
    const ULONGLONG frameBytes = m_Format.FrameBytes();
    const ULONGLONG frames = (m_NextBoundary - m_StartBytes + frameBytes - 1) / frameBytes;
    const ULONGLONG units = (frames * kUnitsPerSecond + m_Format.sampleRate - 1) / m_Format.sampleRate;
    return m_StartTime + LONGLONG(units);
}

void DmaChannel::ScheduleBoundary() {
    m_Timer->Start(BoundaryTime() - wdk::clock::Now(), [this] { OnBoundary(); });
}

void DmaChannel::OnBoundary() {
    if (!m_bRunning) {
        return;
    }
    Sync();
    // A late look (the clock moved in a stall) may find several boundaries passed.
    while (BoundaryTime() <= wdk::clock::Now()) {
        ++m_ulFragments;
        m_NextBoundary = NextBoundaryAfter(m_NextBoundary);
    }
    m_Controller.m_Card.Interrupts().Raise(m_Layout.bit);
    ScheduleBoundary();
}

LoopbackFifo& DmaChannel::Loopback() {
    if (!m_Loopback) {
        m_Loopback = std::make_unique<LoopbackFifo>(kLoopbackFrames);
    }
    return *m_Loopback;
}

// ------------------------------------------------------------------ DmaController

namespace {

// Records what a playback channel plays.
class LoopbackSource final : public SignalSource {
public:
    LoopbackSource(LoopbackFifo& fifo, std::function<void()> syncPlayer)
        : m_Fifo(fifo), m_SyncPlayer(std::move(syncPlayer)) {}
    void Render(INT32* out, ULONG frames, const DmaFormat& format) override {
        m_SyncPlayer();
        m_Fifo.Pop(out, frames, format.channels, format.sampleRate);
    }
    // A recording starts with what plays from then on.
    void Restart() override {
        m_SyncPlayer();
        m_Fifo.Clear();
    }

private:
    LoopbackFifo& m_Fifo;
    std::function<void()> m_SyncPlayer;
};

PBYTE TranslateArena(ULONG busAddress, ULONG length) {
    return static_cast<PBYTE>(wdk::ArenaAtBusAddress(busAddress, length));
}

}  // namespace

BusTranslator DefaultBusTranslator() {
    return TranslateArena;
}

ULONG BusAddressOf(const void* p) {
    return ULONG(wdk::ArenaBusAddress(p));
}

DmaController::DmaController(Card& card, SpdifReceiver& spdifIn)
    : m_Card(card), m_SpdifIn(spdifIn), m_Translator(TranslateArena) {
    for (size_t i = 0; i < m_Channels.size(); ++i) {
        m_Channels[i] = std::make_unique<DmaChannel>(kLayouts[i], *this);
    }
    card.Registers().Claim(REG_DMA_CAPTURE_ADDRESS, ULONG(m_Registers.size()), this);
    card.Registers().Claim(REG_DMA_START, 1, this);
    card.Registers().Claim(REG_DMA_RESET, 1, this);
}

void DmaController::SetBusTranslator(BusTranslator translator) {
    Card::Guard guard(m_Card);
    m_Translator = std::move(translator);
}

ULONG DmaController::ReadRegister(ULONG offset, ULONG width) {
    // A whole read of an address register is one look at the channel: on a
    // real-time clock, bytes looked at one by one would mix two positions.
    for (auto& channel : m_Channels) {
        const ULONG reg = channel->m_Layout.addressRegister;
        if (offset == reg && width == 4) {
            return channel->CurrentAddress(ReadLe(m_Registers, reg, 4));
        }
    }
    ULONG value = 0;
    for (ULONG i = 0; i < width; ++i) {
        value |= ULONG(ReadByte(offset + i)) << (8 * i);
    }
    return value;
}

void DmaController::WriteRegister(ULONG offset, ULONG width, ULONG value) {
    for (ULONG i = 0; i < width; ++i) {
        WriteByte(offset + i, UCHAR(value >> (8 * i)));
    }
}

UCHAR DmaController::ReadByte(ULONG offset) {
    if (offset == REG_DMA_START) {
        return m_bStartBits;
    }
    if (offset == REG_DMA_RESET) {
        return m_bResetBits;
    }
    if (offset >= m_Registers.size()) {
        return 0;
    }
    for (auto& channel : m_Channels) {
        const ULONG reg = channel->m_Layout.addressRegister;
        if (offset >= reg && offset < reg + 4) {
            const ULONG current = channel->CurrentAddress(ReadLe(m_Registers, reg, 4));
            return UCHAR(current >> (8 * (offset - reg)));
        }
    }
    return m_Registers[offset];
}

void DmaController::WriteByte(ULONG offset, UCHAR value) {
    if (offset == REG_DMA_START) {
        OnStartBits(value);
    } else if (offset == REG_DMA_RESET) {
        OnResetBits(value);
    } else if (offset < m_Registers.size()) {
        m_Registers[offset] = value;
    }
}

DmaChannel::Programming DmaController::Program(const DmaChannel& channel) const {
    const auto& layout = channel.m_Layout;
    const RegisterFile& regs = m_Card.Registers();
    const ULONG countBytes = layout.dwordCounts ? 4 : 2;
    DmaChannel::Programming p{};
    p.address = ReadLe(m_Registers, layout.addressRegister, 4);
    p.sizeWords = ReadLe(m_Registers, layout.sizeRegister, countBytes) + 1;
    p.fragmentWords = ReadLe(m_Registers, layout.fragmentRegister, countBytes) + 1;
    DmaFormat& f = p.format;
    const UCHAR fmt4A = regs.Byte(REG_CAPTURE_WIDTH);
    const UCHAR fmt4B = regs.Byte(REG_PLAYBACK_WIDTH);
    switch (layout.id) {
    case 0:
        f.channels = USHORT(((regs.Byte(REG_PLAYBACK_CHANNELS) & 3) + 1) * 2);
        f.containerBytes = ContainerBytes((fmt4B >> 2) & 3);
        f.sampleRate = RateFromCode(regs.Byte(REG_PLAYBACK_FORMAT));
        break;
    case 1:
        f.containerBytes = ContainerBytes(fmt4B & 3);
        f.sampleRate = RateFromCode(regs.Byte(REG_SPDIF_OUT_RATE));
        break;
    case 3:
        break;  // the AC'97 link runs at 48 kHz, 16-bit stereo
    case 4:
        f.containerBytes = ContainerBytes(fmt4A & 3);
        f.sampleRate = RateFromCode(regs.Byte(REG_CAPTURE_FORMAT));
        break;
    case 6:
        f.containerBytes = ContainerBytes((fmt4A >> 2) & 3);
        f.sampleRate = RateFromCode(regs.Byte(REG_CAPTURE2_FORMAT));
        break;
    case 8:
        f.containerBytes = ContainerBytes((fmt4A >> 4) & 3);
        // Without a locked input the receiver's clock free-runs at 48 kHz.
        f.sampleRate = m_SpdifIn.SelectedLocked() ? m_SpdifIn.SelectedRate() : 48000;
        break;
    }
    p.nonAudio = (regs.Byte(REG_SPDIF_OUT_NON_AUDIO) & 0x02) && (regs.Byte(REG_SPDIF_OUT_NON_AUDIO2) & 0x01);
    return p;
}

void DmaController::OnStartBits(UCHAR bits) {
    const UCHAR changed = bits ^ m_bStartBits;
    m_bStartBits = bits;
    for (auto& channel : m_Channels) {
        const UCHAR bit = channel->m_Layout.bit;
        if (!(changed & bit)) {
            continue;
        }
        if (!(bits & bit)) {
            channel->Stop();
            continue;
        }
        if (m_bResetBits & bit) {
            m_Card.ReportProtocolError("DMA channel started while held in reset");
            continue;
        }
        const DmaChannel::Programming p = Program(*channel);
        if (p.sizeWords * 4 < p.format.FrameBytes()) {
            m_Card.ReportProtocolError("DMA channel started with a buffer smaller than one frame");
            continue;
        }
        PBYTE memory = m_Translator ? m_Translator(p.address, p.sizeWords * 4) : nullptr;
        if (!memory) {
            m_Card.ReportProtocolError("DMA channel started on an unmapped bus address");
        }
        channel->Start(p, memory);
    }
}

void DmaController::OnResetBits(UCHAR bits) {
    const UCHAR rising = bits & ~m_bResetBits;
    m_bResetBits = bits;
    for (auto& channel : m_Channels) {
        if (rising & channel->m_Layout.bit) {
            channel->Reset();
            m_bStartBits &= UCHAR(~channel->m_Layout.bit);
        }
    }
}

DmaChannel* DmaController::Channel(ULONG id) {
    if (id == 7) {
        id = 6;
    }
    for (auto& channel : m_Channels) {
        if (channel->m_Layout.id == id) {
            return channel.get();
        }
    }
    return nullptr;
}

DmaChannel* DmaController::ChannelFor(ULONG id, DmaDirection direction) {
    DmaChannel* channel = Channel(id);
    return channel && channel->m_Layout.direction == direction ? channel : nullptr;
}

bool DmaController::SetSource(ULONG captureId, std::unique_ptr<SignalSource> source) {
    Card::Guard guard(m_Card);
    DmaChannel* channel = ChannelFor(captureId, DmaDirection::Capture);
    if (!channel || !source) {
        return false;
    }
    channel->Sync();  // what is due so far came from the old source
    channel->m_Source = std::move(source);
    return true;
}

bool DmaController::SetSilence(ULONG captureId) {
    return SetSource(captureId, std::make_unique<SilenceSource>());
}

bool DmaController::SetTone(ULONG captureId, double frequency, double amplitude) {
    return SetSource(captureId, std::make_unique<ToneSource>(frequency, amplitude));
}

bool DmaController::SetSamples(ULONG captureId, std::vector<INT32> samples, USHORT channels, bool loop) {
    return SetSource(captureId, std::make_unique<SampleSource>(std::move(samples), channels, loop));
}

bool DmaController::SetWavFile(ULONG captureId, const std::string& path, bool loop) {
    return SetSource(captureId, OpenWavSource(path, loop));
}

bool DmaController::SetLoopback(ULONG captureId, ULONG playbackId) {
    Card::Guard guard(m_Card);
    DmaChannel* player = ChannelFor(playbackId, DmaDirection::Playback);
    if (!player || !ChannelFor(captureId, DmaDirection::Capture)) {
        return false;
    }
    player->Sync();
    player->Loopback().Clear();
    return SetSource(captureId, std::make_unique<LoopbackSource>(player->Loopback(), [player] { player->Sync(); }));
}

PlayedSignal DmaController::TakePlayed(ULONG playbackId) {
    Card::Guard guard(m_Card);
    DmaChannel* channel = ChannelFor(playbackId, DmaDirection::Playback);
    if (!channel) {
        return {};
    }
    channel->Sync();
    DmaChannel::KeptSignal& oldest = channel->m_Played.front();
    PlayedSignal taken{oldest.format, oldest.nonAudio, {}};
    taken.bytes.reserve(oldest.bytes);
    for (const std::vector<BYTE>& piece : oldest.pieces) {
        taken.bytes.insert(taken.bytes.end(), piece.begin(), piece.end());
    }
    channel->m_PlayedBytes -= oldest.bytes;
    taken.followed = channel->m_Played.size() > 1;
    if (taken.followed) {
        channel->m_Played.pop_front();
    } else {
        // The signal being played stays, with its format, for what follows.
        oldest.pieces.clear();
        oldest.bytes = 0;
    }
    return taken;
}

void DmaController::FeedTransmitter(const DmaChannel& channel, const std::vector<BYTE>& bytes) {
    const DmaChannel* digital = ChannelFor(1, DmaDirection::Playback);
    const bool feeds = channel.m_Layout.id == 1 || (channel.m_Layout.id == 0 && !(digital && digital->m_bRunning));
    const SpdifTransmitterState status = ReadSpdifTransmitter(m_Card.Registers());
    const ULONG frameBytes = channel.m_Format.FrameBytes();
    const ULONG container = channel.m_Format.containerBytes;
    if (!feeds || !status.gateOpen || frameBytes == 0 || channel.m_Format.channels < 2) {
        return;
    }
    const auto same = [&status](const SpdifTransmitterState& other) {
        return other.sampleRate == status.sampleRate && other.channelStatusRate == status.channelStatusRate &&
               other.nonAudio == status.nonAudio;
    };
    // Bounded pieces: a long untaken output drops its oldest ones, and
    // growing never copies more than a piece.
    if (m_SpdifOut.empty() || !same(m_SpdifOut.back().status) || m_SpdifOut.back().bytes.size() >= kSpdifPieceBytes) {
        m_SpdifOut.push_back(SpdifOutPiece{status, {}});
        m_SpdifOut.back().bytes.reserve(kSpdifPieceBytes);
    }
    std::vector<BYTE>& out = m_SpdifOut.back().bytes;
    for (size_t frame = 0; frame + frameBytes <= bytes.size(); frame += frameBytes) {
        for (ULONG side = 0; side < 2; ++side) {
            // The sample's top 16 bits, little-endian.
            const BYTE* sample = &bytes[frame + side * container];
            out.push_back(container >= 2 ? sample[container - 2] : 0);
            out.push_back(sample[container - 1]);
        }
    }
    m_SpdifOutBytes += bytes.size() / frameBytes * 4;
    while (m_SpdifOutBytes > 2 * kPlayedBytes && m_SpdifOut.size() > 1) {
        // Nobody takes the signal: drop its oldest pieces.
        m_SpdifOutBytes -= m_SpdifOut.front().bytes.size();
        m_SpdifOut.erase(m_SpdifOut.begin());
    }
}

std::vector<SpdifOutPiece> DmaController::TakeSpdifOut() {
    Card::Guard guard(m_Card);
    for (auto& channel : m_Channels) {
        if (channel->m_Layout.direction == DmaDirection::Playback) {
            channel->Sync();
        }
    }
    std::vector<SpdifOutPiece> taken;
    std::swap(taken, m_SpdifOut);
    m_SpdifOutBytes = 0;
    return taken;
}

bool DmaController::WritePlayedWav(ULONG playbackId, const std::string& path) {
    return WriteWavFile(path, TakePlayed(playbackId));
}

void DmaController::PowerLoss() {
    Card::Guard guard(m_Card);
    for (auto& channel : m_Channels) {
        channel->Reset();
    }
    m_Registers.fill(0);
    m_bStartBits = 0;
    m_bResetBits = 0;
}

}  // namespace card
