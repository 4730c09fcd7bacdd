// The chip's bus-master DMA channels.
//
// Each channel has an address register (written: the buffer's bus address; read:
// the channel's current address), a size register and a fragment register, both
// counted in 32-bit words minus one. Register 0x40 holds the start bits and
// 0xE1 the reset bits, one bit per channel; the same bit is the channel's
// interrupt source, raised each time the channel crosses a fragment boundary or
// the end of its buffer.
//
//   id   address  size        fragment    bit   direction, format registers
//   0    0x20     0x24 dword  0x28 dword  0x10  playback, 0x43 channels, 0x4B bits 2-3 width, 0x60 rate
//   1    0x18     0x1C word   0x1E word   0x08  playback (S/PDIF), 0x4B bits 0-1 width, 0x73 rate
//   3    0x30     0x34 word   0x36 word   0x20  playback (AC'97 link), 48 kHz 16-bit stereo
//   4    0x00     0x04 word   0x06 word   0x01  capture, 0x4A bits 0-1 width, 0x62 rate
//   6,7  0x08     0x0C word   0x0E word   0x02  capture, 0x4A bits 2-3 width, 0x64 rate
//   8    0x10     0x14 word   0x16 word   0x04  capture (S/PDIF in), 0x4A bits 4-5 width, receiver rate
//
// Channel 0 carries (0x43 bits 0-1 + 1) x 2 channels, the others two. A width
// field of 0 means 16-bit samples, any other value 24-bit samples in 32-bit
// words (the low byte carries nothing). Rate codes 0..7 are 32000, 44100, 48000,
// 64000, 88200, 96000, 176400, 192000 Hz. The transmitter's non-audio bits (0x74
// bit 1 with 0x76 bit 0) mark a playback stream as compressed data.
//
// A channel latches its format, buffer and fragment size when it starts;
// changes while it runs take effect at the next start. A start without a reset
// in between goes on from the current address.
//
// Data move on the machine clock: whenever a channel is looked at (a register
// read, a fragment boundary, a test taking the played signal) it first moves
// every frame that is due by now, so the current address always tells which
// bytes the chip has read or written.
//
// Bus addresses: by default a bus address is the kernel layer's kArenaBusBase
// plus the offset of a non-paged block in the machine's shared arena
// (BusAddressOf); tests may map their own memory with SetBusTranslator.
#pragma once

#include <array>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "card/register_file.h"
#include "card/signal.h"
#include "card/spdif.h"
#include "wdk/sim.h"

namespace card {

class Card;
class CardTimer;
class SpdifReceiver;
class DmaController;

using wdk::kArenaBusBase;
// The bus address of a non-paged block, 0 for memory outside the arena.
ULONG BusAddressOf(const void* p);

// Host memory behind a bus address range, or null when nothing is mapped there.
using BusTranslator = std::function<PBYTE(ULONG busAddress, ULONG length)>;
// Maps bus addresses onto the machine's shared arena (BusAddressOf's inverse).
BusTranslator DefaultBusTranslator();

enum class DmaDirection { Playback, Capture };

class DmaChannel {
public:
    struct Layout {
        UCHAR id;
        UCHAR addressRegister;
        UCHAR sizeRegister;
        UCHAR fragmentRegister;
        bool dwordCounts;  // size and fragment registers are 32-bit (else 16-bit)
        UCHAR bit;         // in 0x40, 0xE1 and the interrupt registers
        DmaDirection direction;
    };

    DmaChannel(const Layout& layout, DmaController& controller);
    ~DmaChannel();

    const Layout& GetLayout() const { return m_Layout; }
    bool IsRunning() const { return m_bRunning; }
    // The programmed buffer was not mapped at start: the channel runs and
    // interrupts, but moves no data.
    bool IsFaulted() const { return m_bFaulted; }
    const DmaFormat& Format() const { return m_Format; }
    bool NonAudio() const { return m_bNonAudio; }
    ULONG BufferBytes() const { return m_ulBufferBytes; }
    ULONG FragmentBytes() const { return m_ulFragmentBytes; }
    ULONG FragmentCount() const { return m_ulFragments; }
    // Bytes moved since the last reset.
    ULONGLONG TransferredBytes() const { return m_Transferred; }

private:
    friend class DmaController;

    struct Programming {
        ULONG address;
        ULONG sizeWords;
        ULONG fragmentWords;
        DmaFormat format;
        bool nonAudio;
    };

    ULONG CurrentAddress(ULONG programmedAddress);
    void Start(const Programming& programming, PBYTE memory);
    void Stop();
    void Reset();
    void Sync();
    void Move(ULONGLONG from, ULONGLONG to);
    // Adds a piece to the played signal, dropping its oldest part past the limit.
    void KeepPlayed(std::vector<BYTE> bytes);
    ULONGLONG NextBoundaryAfter(ULONGLONG bytes) const;
    LONGLONG BoundaryTime() const;
    void ScheduleBoundary();
    void OnBoundary();
    LoopbackFifo& Loopback();

    Layout m_Layout;
    DmaController& m_Controller;
    bool m_bRunning = false;
    bool m_bHasPosition = false;  // started since the last reset
    bool m_bFaulted = false;
    ULONG m_ulBase = 0;
    ULONG m_ulBufferBytes = 0;
    ULONG m_ulFragmentBytes = 0;
    ULONG m_ulFragments = 0;
    DmaFormat m_Format;
    bool m_bNonAudio = false;
    PBYTE m_pMemory = nullptr;
    LONGLONG m_StartTime = 0;
    ULONGLONG m_StartBytes = 0;
    ULONGLONG m_Transferred = 0;
    ULONGLONG m_NextBoundary = 0;
    std::unique_ptr<CardTimer> m_Timer;
    // What the channel has played in one format, in the pieces it was read
    // in: appending and dropping the oldest cost no copy of the rest, so a
    // long untaken signal never stalls the card's timeline.
    struct KeptSignal {
        DmaFormat format;
        bool nonAudio = false;
        std::deque<std::vector<BYTE>> pieces;
        size_t bytes = 0;
    };
    // What the channel has played since it was last taken, oldest first: a
    // start in another format begins a new signal and keeps the ones before
    // it for the taker. Never empty; the last is the one being played.
    std::deque<KeptSignal> m_Played{1};
    size_t m_PlayedBytes = 0;  // over all of them
    std::unique_ptr<SignalSource> m_Source;
    std::unique_ptr<LoopbackFifo> m_Loopback;
};

class DmaController final : public RegisterBlock {
public:
    DmaController(Card& card, SpdifReceiver& spdifIn);

    // Channels by the ids the driver uses: 0, 1, 3, 4, 6, 7, 8 (6 and 7 are one
    // channel). Null for any other id.
    DmaChannel* Channel(ULONG id);

    void SetBusTranslator(BusTranslator translator);

    // Capture sources (silence until set). A source's frame count starts again
    // at each start of the channel.
    bool SetSilence(ULONG captureId);
    bool SetTone(ULONG captureId, double frequency, double amplitude);
    bool SetSamples(ULONG captureId, std::vector<INT32> samples, USHORT channels, bool loop);
    bool SetWavFile(ULONG captureId, const std::string& path, bool loop);
    // Records what playback channel `playbackId` plays from now on.
    bool SetLoopback(ULONG captureId, ULONG playbackId);

    // What a playback channel played since the last take, one format at a
    // time: a start with a different format begins a new signal, which the
    // take after the old one's gives (`followed` says one waits). Untaken,
    // the channel keeps its most recent 16 MiB or more.
    PlayedSignal TakePlayed(ULONG playbackId);
    bool WritePlayedWav(ULONG playbackId, const std::string& path);
    // What the S/PDIF transmitter sent since the last take (spdif.h says
    // what it sends); untaken, the most recent 16 MiB or more are kept.
    std::vector<SpdifOutPiece> TakeSpdifOut();

    // The chip lost power: channels stop and every register reads zero.
    void PowerLoss();

    ULONG ReadRegister(ULONG offset, ULONG width) override;
    void WriteRegister(ULONG offset, ULONG width, ULONG value) override;

private:
    friend class DmaChannel;

    UCHAR ReadByte(ULONG offset);
    void WriteByte(ULONG offset, UCHAR value);
    void OnStartBits(UCHAR bits);
    void OnResetBits(UCHAR bits);
    DmaChannel::Programming Program(const DmaChannel& channel) const;
    DmaChannel* ChannelFor(ULONG id, DmaDirection direction);
    bool SetSource(ULONG captureId, std::unique_ptr<SignalSource> source);
    void FeedTransmitter(const DmaChannel& channel, const std::vector<BYTE>& bytes);

    Card& m_Card;
    SpdifReceiver& m_SpdifIn;
    BusTranslator m_Translator;
    std::array<UCHAR, REG_DMA_REGISTER_BLOCK> m_Registers{};
    UCHAR m_bStartBits = 0;
    UCHAR m_bResetBits = 0;
    std::array<std::unique_ptr<DmaChannel>, 6> m_Channels;
    std::vector<SpdifOutPiece> m_SpdifOut;
    size_t m_SpdifOutBytes = 0;
};

// Rate code of 0x60/0x62/0x64/0x73 bits 0-2 in Hz.
ULONG RateFromCode(ULONG code);

}  // namespace card
