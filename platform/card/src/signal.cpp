// Signals into and out of the DMA channels: sources for capture, the played signal and WAV files.
#include "card/signal.h"

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numbers>

namespace card {

void SilenceSource::Render(INT32* out, ULONG frames, const DmaFormat& format) {
    std::fill_n(out, size_t(frames) * format.channels, 0);
}

INT32 ToneSource::Sample(double frequency, double amplitude, ULONG sampleRate, ULONGLONG frame) {
    const double phase = 2.0 * std::numbers::pi * frequency * double(frame) / double(sampleRate);
    const double value = std::lround(amplitude * 2147483647.0 * std::sin(phase));
    return INT32(std::clamp(value, -2147483648.0, 2147483647.0));
}

void ToneSource::Render(INT32* out, ULONG frames, const DmaFormat& format) {
    for (ULONG i = 0; i < frames; ++i, ++m_ullFrame) {
        const INT32 v = Sample(m_dFrequency, m_dAmplitude, format.sampleRate, m_ullFrame);
        std::fill_n(out + size_t(i) * format.channels, format.channels, v);
    }
}

SampleSource::SampleSource(std::vector<INT32> samples, USHORT channels, bool loop)
    : m_Samples(std::move(samples)), m_wChannels(channels ? channels : 1), m_bLoop(loop) {}

void SampleSource::Render(INT32* out, ULONG frames, const DmaFormat& format) {
    const size_t total = m_Samples.size() / m_wChannels;
    for (ULONG i = 0; i < frames; ++i) {
        INT32* frame = out + size_t(i) * format.channels;
        if (m_ullFrame >= total && m_bLoop && total) {
            m_ullFrame = 0;
        }
        if (m_ullFrame >= total) {
            std::fill_n(frame, format.channels, 0);
            continue;
        }
        const INT32* src = &m_Samples[m_ullFrame * m_wChannels];
        for (USHORT c = 0; c < format.channels; ++c) {
            frame[c] = c < m_wChannels ? src[c] : 0;
        }
        ++m_ullFrame;
    }
}

std::unique_ptr<SampleSource> OpenWavSource(const std::string& path, bool loop) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (!file) {
        return nullptr;
    }
    std::vector<INT32> samples(size_t(info.frames) * info.channels);
    const sf_count_t read = sf_readf_int(file, samples.data(), info.frames);
    sf_close(file);
    if (read < 0 || info.channels <= 0 || info.channels > 0xFFFF) {
        return nullptr;
    }
    samples.resize(size_t(read) * info.channels);
    return std::make_unique<SampleSource>(std::move(samples), USHORT(info.channels), loop);
}

std::vector<INT32> PlayedSignal::Samples() const {
    std::vector<INT32> samples;
    if (format.containerBytes == 4) {
        samples.resize(bytes.size() / 4);
        for (size_t i = 0; i < samples.size(); ++i) {
            ULONG v;
            std::memcpy(&v, &bytes[i * 4], 4);
            samples[i] = INT32(v);
        }
    } else {
        samples.resize(bytes.size() / 2);
        for (size_t i = 0; i < samples.size(); ++i) {
            USHORT v;
            std::memcpy(&v, &bytes[i * 2], 2);
            samples[i] = INT32(ULONG(v) << 16);
        }
    }
    return samples;
}

bool WriteWavFile(const std::string& path, const PlayedSignal& signal) {
    WavRecorder recorder(path);
    return recorder.Append(signal);
}

WavRecorder::~WavRecorder() {
    if (m_File) {
        sf_close(static_cast<SNDFILE*>(m_File));
    }
}

bool WavRecorder::Append(const PlayedSignal& piece) {
    if (!m_File) {
        SF_INFO info{};
        info.samplerate = int(piece.format.sampleRate);
        info.channels = piece.format.channels;
        info.format = SF_FORMAT_WAV | (piece.format.containerBytes == 4 ? SF_FORMAT_PCM_32 : SF_FORMAT_PCM_16);
        // The sizes in the header follow every write, so the file can be
        // read while the card still plays. The header written on opening
        // counts no header (a RIFF size of 8): the file takes its name only
        // once its header is whole, so a reader never finds that one.
        const std::string part = m_Path + ".part";
        m_File = sf_open(part.c_str(), SFM_WRITE, &info);
        if (!m_File) {
            return false;
        }
        sf_command(static_cast<SNDFILE*>(m_File), SFC_SET_UPDATE_HEADER_AUTO, nullptr, SF_TRUE);
        sf_command(static_cast<SNDFILE*>(m_File), SFC_UPDATE_HEADER_NOW, nullptr, 0);
        if (std::rename(part.c_str(), m_Path.c_str()) != 0) {
            sf_close(static_cast<SNDFILE*>(m_File));
            m_File = nullptr;
            std::remove(part.c_str());
            return false;
        }
        m_Format = piece.format;
    } else if (piece.format != m_Format) {
        return false;
    }
    const std::vector<INT32> samples = piece.Samples();
    const sf_count_t frames = sf_count_t(samples.size() / m_Format.channels);
    return sf_writef_int(static_cast<SNDFILE*>(m_File), samples.data(), frames) == frames;
}

void LoopbackFifo::Push(const INT32* samples, ULONG frames, USHORT channels, ULONG rate) {
    if (rate != m_Rate) {
        Clear();
        m_Rate = rate;
    }
    for (ULONG i = 0; i < frames; ++i) {
        std::array<INT32, kMaxChannels> frame{};
        std::copy_n(samples + size_t(i) * channels, std::min(channels, kMaxChannels), frame.begin());
        m_Frames.push_back(frame);
    }
    // A recorder that stopped pulling must not make the player grow without bound.
    while (m_Frames.size() > m_MaxFrames) {
        m_Frames.pop_front();
    }
}

void LoopbackFifo::Pop(INT32* out, ULONG frames, USHORT channels, ULONG rate) {
    if (m_Rate == 0 || rate == 0 || rate == m_Rate) {
        for (ULONG i = 0; i < frames; ++i) {
            INT32* frame = out + size_t(i) * channels;
            if (m_Frames.empty()) {
                std::fill_n(frame, channels, 0);
                continue;
            }
            const auto& src = m_Frames.front();
            for (USHORT c = 0; c < channels; ++c) {
                frame[c] = c < kMaxChannels ? src[c] : 0;
            }
            m_Frames.pop_front();
        }
        return;
    }
    const double step = double(m_Rate) / double(rate);
    for (ULONG i = 0; i < frames; ++i) {
        INT32* frame = out + size_t(i) * channels;
        const size_t at = size_t(m_Position);
        if (at + 1 >= m_Frames.size()) {
            std::fill_n(frame, channels, 0);
            continue;
        }
        const double weight = m_Position - double(at);
        for (USHORT c = 0; c < channels; ++c) {
            frame[c] = c < kMaxChannels ? INT32(std::lround(double(m_Frames[at][c]) * (1.0 - weight) +
                                                            double(m_Frames[at + 1][c]) * weight))
                                        : 0;
        }
        m_Position += step;
        const size_t used = std::min(size_t(m_Position), m_Frames.size() - 1);
        m_Frames.erase(m_Frames.begin(), m_Frames.begin() + ptrdiff_t(used));
        m_Position -= double(used);
    }
}

}  // namespace card
