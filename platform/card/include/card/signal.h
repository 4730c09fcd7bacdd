// Signals that enter and leave the card's DMA channels: what a capture channel
// records (silence, a tone, a WAV file, prepared samples or the played signal of
// another channel) and the played signal a playback channel leaves behind.
// Samples travel as left-justified 32-bit values; a channel cuts them to its
// container (the top 16 bits, or the top 24 bits of a 32-bit word).
#pragma once

#include <array>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "wdk/ntdef.h"

namespace card {

struct DmaFormat {
    ULONG sampleRate = 48000;
    USHORT channels = 2;
    USHORT containerBytes = 2;  // 2: 16-bit samples; 4: 24-bit samples in 32-bit words
    ULONG FrameBytes() const { return ULONG(channels) * containerBytes; }
    bool operator==(const DmaFormat&) const = default;
};

// Frames a capture channel records, produced on demand.
class SignalSource {
public:
    virtual ~SignalSource() = default;
    // Fills `frames` frames of `format.channels` left-justified samples.
    virtual void Render(INT32* out, ULONG frames, const DmaFormat& format) = 0;
    // The channel (re)starts: sources that count frames begin again at frame 0.
    virtual void Restart() {}
};

class SilenceSource final : public SignalSource {
public:
    void Render(INT32* out, ULONG frames, const DmaFormat& format) override;
};

// Frame n of every channel holds round(amplitude * 0x7FFFFFFF * sin(2*pi*f*n/rate)),
// n counted from the channel's start; amplitude is a fraction of full scale.
class ToneSource final : public SignalSource {
public:
    ToneSource(double frequency, double amplitude) : m_dFrequency(frequency), m_dAmplitude(amplitude) {}
    static INT32 Sample(double frequency, double amplitude, ULONG sampleRate, ULONGLONG frame);
    void Render(INT32* out, ULONG frames, const DmaFormat& format) override;
    void Restart() override { m_ullFrame = 0; }

private:
    double m_dFrequency;
    double m_dAmplitude;
    ULONGLONG m_ullFrame = 0;
};

// Interleaved left-justified samples, played once (then silence) or looped.
// Channels beyond the data's count are silent; extra data channels are dropped.
// The data are taken at the channel's rate as they stand (no rate conversion).
class SampleSource : public SignalSource {
public:
    SampleSource(std::vector<INT32> samples, USHORT channels, bool loop);
    void Render(INT32* out, ULONG frames, const DmaFormat& format) override;
    void Restart() override { m_ullFrame = 0; }

private:
    std::vector<INT32> m_Samples;
    USHORT m_wChannels;
    bool m_bLoop;
    ULONGLONG m_ullFrame = 0;
};

// Reads a WAV file (any width libsndfile reads) into a SampleSource; null when
// the file cannot be read.
std::unique_ptr<SampleSource> OpenWavSource(const std::string& path, bool loop);

// What a playback channel has played since it was last taken.
struct PlayedSignal {
    DmaFormat format;
    bool nonAudio = false;    // the stream was flagged as compressed data
    std::vector<BYTE> bytes;  // exactly as read from the DMA buffer
    // The channel played on in another format after this signal: that one
    // waits for the next take.
    bool followed = false;
    // The bytes as left-justified samples, interleaved.
    std::vector<INT32> Samples() const;
};

// Writes a played signal to a WAV file (16-bit, or 32-bit for 32-bit containers).
bool WriteWavFile(const std::string& path, const PlayedSignal& signal);

// Appends the pieces of a played signal, as they are taken, to one WAV file;
// the file is opened with the first piece's format, and pieces of another
// format are refused.
class WavRecorder {
public:
    explicit WavRecorder(std::string path) : m_Path(std::move(path)) {}
    ~WavRecorder();
    WavRecorder(const WavRecorder&) = delete;
    WavRecorder& operator=(const WavRecorder&) = delete;

    bool Append(const PlayedSignal& piece);

private:
    std::string m_Path;
    void* m_File = nullptr;  // SNDFILE
    DmaFormat m_Format;
};

// Frames handed from a playback channel to a capture channel that records it.
// A capture at another rate than the playback hears it converted (linear
// interpolation), so a tone keeps its pitch.
class LoopbackFifo {
public:
    explicit LoopbackFifo(size_t maxFrames) : m_MaxFrames(maxFrames) {}
    // Frames played at `rate`; a new rate begins a new signal.
    void Push(const INT32* samples, ULONG frames, USHORT channels, ULONG rate);
    // Pops `frames` frames at `rate`, mapped to `channels`; what has not been
    // played yet is silence.
    void Pop(INT32* out, ULONG frames, USHORT channels, ULONG rate);
    void Clear() {
        m_Frames.clear();
        m_Position = 0.0;
    }

private:
    static constexpr USHORT kMaxChannels = 8;
    size_t m_MaxFrames;
    std::deque<std::array<INT32, kMaxChannels>> m_Frames;
    ULONG m_Rate = 0;
    double m_Position = 0.0;  // of the next output frame, in played frames from the front
};

}  // namespace card
