// The karaoke DSP of the DSP boards, behind the SPI mailbox.
//
// Mailbox: the chip drives 0xA6 bit 6 (the gate) low for the length of one
// command. Within it the first transfer is 24 bits with bit 23 set: for a write
// its low 16 bits are the high half of the first word and 16-bit transfers carry
// the remaining halves, high half first; with bit 16 also set it is a read, and
// the DSP shifts its 16-bit answer back during the one 16-bit transfer that
// follows. The DSP raises 0xA6 bit 4 while it can take a word and bit 2 while it
// is busy preparing an answer. It is held in reset while 0x50 bit 1 is low.
//
// Boot: after reset the boot ROM answers 1 to the one-word command 0x80000000
// (ready for an image); the next frame is the boot image (answer 2 once loaded),
// then again 0x80000000 (1) and the project image (2); 0x40000000 starts the
// application, which answers 4 once it runs. While an image loads or the
// application starts the DSP is read-busy. Images are taken as sent, checked
// only for their framing. The running application treats every frame as a stream
// of messages: 0xF0nnAAAA followed by nn + 1 words writes parameters AAAA onward,
// 0x81nnAAAA likewise writes control words; anything else is kept unparsed.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "card/card_timer.h"
#include "card/serial_bus.h"

namespace card {

class Card;

enum class DspState {
    Reset,          // held in reset, or the boot ROM still starting
    BootRom,        // waiting for the boot image
    BootLoaded,     // waiting for the project image
    ProjectLoaded,  // waiting for the application start
    Starting,       // application starting
    Running,
};

enum class DspStage { Handshake, BootImage, ProjectImage, ApplicationStart };

struct DspFrame {
    LONGLONG Time;             // when the gate rose
    DspState State;            // state when the frame arrived
    bool Read;                 // a read request
    bool Malformed;            // the framing was broken
    std::vector<ULONG> Words;  // read: the one request word
};

// What one boot (from a reset) delivered.
struct DspBoot {
    LONGLONG ResetTime = 0;
    std::vector<ULONG> BootImage;
    std::vector<ULONG> ProjectImage;
    bool ApplicationStarted = false;
    // Frames received after the start: configuration images and commands.
    std::vector<std::vector<ULONG>> Commands;
};

class Dsp47028 final : public SpiTarget {
public:
    static constexpr UCHAR kChipSelect = 0x94;
    static constexpr USHORT kAnswerReady = 1;
    static constexpr USHORT kAnswerLoaded = 2;
    static constexpr USHORT kAnswerRunning = 4;
    static constexpr ULONG kCommandDownload = 0x80000000;
    static constexpr ULONG kCommandStart = 0x40000000;

    // Timings in 100-ns units.
    static constexpr LONGLONG kBootRomStartTime = 100;  // reset release to ready
    static constexpr LONGLONG kImageLoadTime = 200;     // image frame to answer 2
    static constexpr LONGLONG kApplicationStartTime = 300;

    explicit Dsp47028(Card& card);

    DspState State() const { return m_State; }
    USHORT Answer() const { return m_wAnswer; }
    bool Ready() const;
    // Busy after a read (see SetReadBusyTime), while an image loads and while the
    // application starts.
    bool ReadBusy() const { return m_bReadBusy || m_bLoading || m_State == DspState::Starting; }

    // The parameter space as the application holds it (cleared by a reset).
    std::optional<ULONG> Parameter(USHORT slot) const;
    const std::map<USHORT, ULONG>& Parameters() const { return m_Parameters; }
    std::optional<ULONG> ControlWord(USHORT address) const;

    const std::vector<DspFrame>& Frames() const { return m_Frames; }
    const std::vector<DspBoot>& Boots() const { return m_Boots; }
    // Every answer shifted out by a read, in order.
    const std::vector<USHORT>& Answers() const { return m_Answers; }

    // The card lost power: the DSP is held in reset like the line it follows.
    void PowerLoss();

    // Faults: never raise the ready bit; fail a boot stage the next `times` times
    // it is reached (a failed stage leaves the answer where it was).
    void InjectNeverReady(bool never);
    void InjectStageFailure(DspStage stage, ULONG times);
    // Time the read-busy bit stays up after each read (100-ns units; default 0).
    void SetReadBusyTime(LONGLONG time) { m_llReadBusyTime = time; }
    // Runs `action` once, right after word `word` (counted from 1) of the next
    // write frame has arrived, and then holds the ready bit low for `pause`
    // (100-ns units) so that the sender waits there. The action runs on the
    // sending thread inside its SPI transfer, with the card held: queue work
    // there, do not wait for it.
    void AfterFrameWord(size_t word, LONGLONG pause, std::function<void()> action);

    ULONG SpiTransfer(UCHAR control, ULONG word, ULONG bits) override;

private:
    void OnGate(bool low);
    void OnResetLine(bool released);
    void EndFrame();
    void ProcessWrite(const std::vector<ULONG>& words);
    void RunMessages(const std::vector<ULONG>& words);
    bool ConsumeFailure(DspStage stage);
    void SetPins();
    void BootRomStarted();
    void ImageLoaded();
    void ApplicationStarted();
    void ReadBusyEnded();
    void Error(const char* what);

    Card& m_Card;
    DspState m_State = DspState::Reset;
    bool m_bInReset = true;
    bool m_bLoading = false;
    bool m_bReadBusy = false;
    bool m_bNeverReady = false;
    USHORT m_wAnswer = 0;
    USHORT m_wPendingAnswer = 0;
    DspState m_PendingState = DspState::Reset;
    LONGLONG m_llReadBusyTime = 0;
    std::map<DspStage, ULONG> m_Failures;

    // Frame assembly.
    bool m_bGateLow = false;
    bool m_bFrameStarted = false;
    bool m_bFrameRead = false;
    bool m_bFrameMalformed = false;
    bool m_bHalfPending = false;
    bool m_bAnswerShifted = false;
    ULONG m_ulHalf = 0;
    std::vector<ULONG> m_FrameWords;
    size_t m_AfterWord = 0;
    LONGLONG m_llAfterWordPause = 0;
    std::function<void()> m_AfterWordAction;
    bool m_bPaused = false;

    std::map<USHORT, ULONG> m_Parameters;
    std::map<USHORT, ULONG> m_Controls;
    std::vector<DspFrame> m_Frames;
    std::vector<DspBoot> m_Boots;
    std::vector<USHORT> m_Answers;
    CardTimer m_StepTimer;
    CardTimer m_ReadBusyTimer;
    CardTimer m_PauseTimer;
};

}  // namespace card
