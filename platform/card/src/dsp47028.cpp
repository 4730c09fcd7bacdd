// The karaoke DSP: the mailbox frames, the boot sequence and the running application's parameters.
#include "card/dsp47028.h"

#include "card/card.h"

namespace card {

namespace {
constexpr USHORT kGateMask = 1u << BoardInfo::kMailboxGateBit;
constexpr USHORT kReadyMask = 1u << BoardInfo::kDspReadyBit;
constexpr USHORT kReadBusyMask = 1u << BoardInfo::kDspReadBusyBit;
constexpr UCHAR kResetReleaseBit = 0x02;  // bit 1 of 0x50: low holds the DSP in reset
constexpr ULONG kWriteStart = 0x800000;
constexpr ULONG kReadFlag = 0x010000;
constexpr UCHAR kParameterSpace = 0xF0;
constexpr UCHAR kControlSpace = 0x81;
}  // namespace

Dsp47028::Dsp47028(Card& card) : m_Card(card), m_StepTimer(card), m_ReadBusyTimer(card), m_PauseTimer(card) {
    card.Registers().Observe(Card::kBoardFunctionRegister, 1, [this](ULONG, ULONG, ULONG) {
        OnResetLine((m_Card.Registers().Byte(Card::kBoardFunctionRegister) & kResetReleaseBit) != 0);
    });
    card.Gpio().Observe([this](USHORT before, USHORT after) {
        if (((before ^ after) & kGateMask) != 0) {
            OnGate((after & kGateMask) == 0);
        }
    });
    m_bGateLow = (card.Gpio().Levels() & kGateMask) == 0;
    SetPins();
}

bool Dsp47028::Ready() const {
    return !m_bInReset && m_State != DspState::Reset && !m_bLoading && !m_bNeverReady && !m_bPaused;
}

std::optional<ULONG> Dsp47028::Parameter(USHORT slot) const {
    auto it = m_Parameters.find(slot);
    return it != m_Parameters.end() ? std::optional<ULONG>(it->second) : std::nullopt;
}

std::optional<ULONG> Dsp47028::ControlWord(USHORT address) const {
    auto it = m_Controls.find(address);
    return it != m_Controls.end() ? std::optional<ULONG>(it->second) : std::nullopt;
}

void Dsp47028::InjectNeverReady(bool never) {
    Card::Guard guard(m_Card);
    m_bNeverReady = never;
    SetPins();
}

void Dsp47028::InjectStageFailure(DspStage stage, ULONG times) {
    Card::Guard guard(m_Card);
    m_Failures[stage] = times;
}

void Dsp47028::SetPins() {
    USHORT levels = static_cast<USHORT>((Ready() ? kReadyMask : 0) | (ReadBusy() ? kReadBusyMask : 0));
    m_Card.Gpio().SetInputs(GpioBank::Data, kReadyMask | kReadBusyMask, levels);
}

void Dsp47028::Error(const char* what) {
    m_Card.ReportProtocolError(std::string("DSP: ") + what);
}

void Dsp47028::OnResetLine(bool released) {
    if (!released) {
        if (m_bInReset) {
            return;
        }
        // Reset loses everything the DSP held.
        m_StepTimer.Cancel();
        m_ReadBusyTimer.Cancel();
        m_PauseTimer.Cancel();
        m_bPaused = false;
        m_bInReset = true;
        m_State = DspState::Reset;
        m_bLoading = false;
        m_bReadBusy = false;
        m_wAnswer = 0;
        m_bFrameStarted = false;
        m_Parameters.clear();
        m_Controls.clear();
        SetPins();
        return;
    }
    if (!m_bInReset) {
        return;
    }
    m_bInReset = false;
    m_Boots.push_back({wdk::clock::Now(), {}, {}, false, {}});
    m_StepTimer.Start(kBootRomStartTime, [this] { BootRomStarted(); });
}

void Dsp47028::PowerLoss() {
    OnResetLine(false);
}

void Dsp47028::BootRomStarted() {
    m_State = DspState::BootRom;
    SetPins();
}

void Dsp47028::OnGate(bool low) {
    m_bGateLow = low;
    if (low) {
        m_bFrameStarted = false;
        m_bFrameRead = false;
        m_bFrameMalformed = false;
        m_bHalfPending = false;
        m_bAnswerShifted = false;
        m_FrameWords.clear();
    } else {
        EndFrame();
    }
}

void Dsp47028::AfterFrameWord(size_t word, LONGLONG pause, std::function<void()> action) {
    m_AfterWord = word;
    m_llAfterWordPause = pause;
    m_AfterWordAction = std::move(action);
}

ULONG Dsp47028::SpiTransfer(UCHAR control, ULONG word, ULONG bits) {
    if (m_State == DspState::Reset) {
        Error("word sent while the DSP is in reset");
        return 0xFFFF;  // nothing drives the return line
    }
    if (!m_bGateLow) {
        Error("word sent outside a mailbox frame");
        return 0;
    }
    if (!m_bFrameStarted) {
        if (bits != 24 || (word & kWriteStart) == 0) {
            Error("frame does not open with a 24-bit start word");
            m_bFrameStarted = true;
            m_bFrameMalformed = true;
            return 0;
        }
        m_bFrameStarted = true;
        m_bFrameRead = (word & kReadFlag) != 0;
        m_ulHalf = word & 0xFFFF;
        m_bHalfPending = true;
        if (m_bFrameRead ? ReadBusy() : !Ready()) {
            Error(m_bFrameRead ? "read request while the DSP is busy" : "word sent while the DSP is not ready");
            m_bFrameMalformed = true;
        }
        return 0;
    }
    if (bits != 16) {
        Error("second start word within one frame");
        m_bFrameMalformed = true;
        return 0;
    }
    if (m_bFrameRead) {
        if (m_bAnswerShifted) {
            Error("extra transfer in a read frame");
            m_bFrameMalformed = true;
            return 0;
        }
        m_FrameWords.push_back((m_ulHalf << 16) | (word & 0xFFFF));
        m_bAnswerShifted = true;
        m_bHalfPending = false;
        m_Answers.push_back(m_wAnswer);
        if (m_llReadBusyTime > 0) {
            m_bReadBusy = true;
            SetPins();
            m_ReadBusyTimer.Start(m_llReadBusyTime, [this] { ReadBusyEnded(); });
        }
        return m_wAnswer;
    }
    if (m_bHalfPending) {
        if (!Ready()) {
            Error("word sent while the DSP is not ready");
            m_bFrameMalformed = true;
        }
        m_FrameWords.push_back((m_ulHalf << 16) | (word & 0xFFFF));
        m_bHalfPending = false;
        if (m_AfterWordAction && m_FrameWords.size() == m_AfterWord) {
            std::function<void()> action = std::move(m_AfterWordAction);
            m_AfterWordAction = nullptr;
            action();
            m_bPaused = true;
            SetPins();
            m_PauseTimer.Start(m_llAfterWordPause, [this] {
                m_bPaused = false;
                SetPins();
            });
        }
    } else {
        if (!Ready()) {
            Error("word sent while the DSP is not ready");
            m_bFrameMalformed = true;
        }
        m_ulHalf = word & 0xFFFF;
        m_bHalfPending = true;
    }
    return 0;
}

void Dsp47028::ReadBusyEnded() {
    m_bReadBusy = false;
    SetPins();
}

void Dsp47028::EndFrame() {
    if (!m_bFrameStarted) {
        return;  // the gate pulsed without a word
    }
    m_bFrameStarted = false;
    if (m_bHalfPending && !m_bFrameMalformed) {
        Error(m_bFrameRead ? "read frame closed before the answer" : "frame closed on half a word");
        m_bFrameMalformed = true;
    }
    m_Frames.push_back({wdk::clock::Now(), m_State, m_bFrameRead, m_bFrameMalformed, m_FrameWords});
    if (m_bFrameMalformed || m_bFrameRead || m_State == DspState::Reset) {
        return;
    }
    ProcessWrite(m_FrameWords);
}

bool Dsp47028::ConsumeFailure(DspStage stage) {
    auto it = m_Failures.find(stage);
    if (it == m_Failures.end() || it->second == 0) {
        return false;
    }
    --it->second;
    return true;
}

void Dsp47028::ProcessWrite(const std::vector<ULONG>& words) {
    bool download = words.size() == 1 && words[0] == kCommandDownload;
    bool start = words.size() == 1 && words[0] == kCommandStart;
    switch (m_State) {
    case DspState::BootRom:
    case DspState::BootLoaded: {
        if (download) {
            if (!ConsumeFailure(DspStage::Handshake)) {
                m_wAnswer = kAnswerReady;
            }
            return;
        }
        if (start) {
            Error("application start before the project image");
            return;
        }
        // Anything else is the image the boot ROM waits for.
        bool boot = m_State == DspState::BootRom;
        DspBoot& record = m_Boots.back();
        (boot ? record.BootImage : record.ProjectImage) = words;
        bool failed = ConsumeFailure(boot ? DspStage::BootImage : DspStage::ProjectImage);
        m_wPendingAnswer = failed ? m_wAnswer : kAnswerLoaded;
        m_PendingState = failed ? m_State : (boot ? DspState::BootLoaded : DspState::ProjectLoaded);
        m_bLoading = true;
        SetPins();
        m_StepTimer.Start(kImageLoadTime, [this] { ImageLoaded(); });
        return;
    }
    case DspState::ProjectLoaded:
        if (!start) {
            Error("command before the application runs");
            return;
        }
        if (ConsumeFailure(DspStage::ApplicationStart)) {
            return;
        }
        m_State = DspState::Starting;
        SetPins();
        m_StepTimer.Start(kApplicationStartTime, [this] { ApplicationStarted(); });
        return;
    case DspState::Starting:
        Error("command while the application starts");
        return;
    case DspState::Running:
        m_Boots.back().Commands.push_back(words);
        RunMessages(words);
        return;
    case DspState::Reset:
        return;
    }
}

void Dsp47028::ImageLoaded() {
    m_bLoading = false;
    m_wAnswer = m_wPendingAnswer;
    m_State = m_PendingState;
    SetPins();
}

void Dsp47028::ApplicationStarted() {
    m_State = DspState::Running;
    m_wAnswer = kAnswerRunning;
    m_Boots.back().ApplicationStarted = true;
    SetPins();
}

void Dsp47028::RunMessages(const std::vector<ULONG>& words) {
    size_t i = 0;
    while (i < words.size()) {
        ULONG header = words[i];
        UCHAR space = static_cast<UCHAR>(header >> 24);
        if (space != kParameterSpace && space != kControlSpace) {
            return;  // not a message this application decodes; kept in Boots()
        }
        size_t count = ((header >> 16) & 0xFF) + 1;
        if (i + count >= words.size()) {
            Error("message cut short");
            return;
        }
        auto& table = space == kParameterSpace ? m_Parameters : m_Controls;
        for (size_t k = 0; k < count; ++k) {
            table[static_cast<USHORT>((header & 0xFFFF) + k)] = words[i + 1 + k];
        }
        i += 1 + count;
    }
}

}  // namespace card
