// engine-model: plays a 16-bit PCM clip through the driver's engine offline,
// as the card's 48 kHz 16-bit output plays a render stream's voice alone, in
// the speaker configuration of the clip's channels: the engine starts with
// the voice, which reads `lead` frames of silence before the clip, and every
// effect is off. Writes the 16-bit samples the engine plays from its first
// period on, to a WAV file.
//
// Usage: engine-model CLIP.wav LEAD PLAYED.wav
#include <sndfile.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "FakeRenderHub.h"
#include "FxEngine.h"

namespace {

constexpr ULONG kDeviceRate = 48000;
constexpr ULONG kPeriodFrames = 128;
// Played after the clip: the rate stages' delay and more.
constexpr ULONG kTailFrames = kDeviceRate / 10;

// The clip after `lead` frames of silence, then silence.
class CClipSource : public IRenderPullSource {
public:
    CClipSource(std::vector<SHORT> samples, ULONG channels, ULONG lead)
        : m_Samples(std::move(samples)), m_Channels(channels), m_Lead(size_t(lead) * channels) {}
    STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID, PVOID*) override { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(ULONG) AddRef() override { return 1; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP_(NTSTATUS) ReadFrames(PVOID Destination, ULONG Frames) override {
        auto out = static_cast<SHORT*>(Destination);
        for (ULONG i = 0; i < Frames * m_Channels; ++i, ++m_Position) {
            out[i] =
                m_Position >= m_Lead && m_Position - m_Lead < m_Samples.size() ? m_Samples[m_Position - m_Lead] : 0;
        }
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) SetConsumer(IFxVoice*) override { return STATUS_SUCCESS; }

private:
    std::vector<SHORT> m_Samples;
    ULONG m_Channels;
    size_t m_Lead;
    size_t m_Position = 0;
};

// The speaker configuration whose outputs the clip's channels are.
ULONG SpeakerConfiguration(int channels) {
    switch (channels) {
    case 2:
        return FX_CONFIG_STEREO;
    case 4:
        return FX_CONFIG_QUAD;
    case 6:
        return FX_CONFIG_5POINT1;
    default:
        return 0;
    }
}

int Fail(const char* what) {
    std::fprintf(stderr, "engine-model: %s\n", what);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: engine-model CLIP.wav LEAD PLAYED.wav\n");
        return 2;
    }
    SF_INFO info{};
    SNDFILE* clip = sf_open(argv[1], SFM_READ, &info);
    if (clip == nullptr || (info.format & SF_FORMAT_SUBMASK) != SF_FORMAT_PCM_16 ||
        SpeakerConfiguration(info.channels) == 0) {
        return Fail("the clip is no 16-bit PCM wave of two, four or six channels");
    }
    std::vector<SHORT> samples(size_t(info.frames) * size_t(info.channels));
    sf_readf_short(clip, samples.data(), info.frames);
    sf_close(clip);
    const ULONG lead = ULONG(std::strtoul(argv[2], nullptr, 10));

    FakeRenderHub hub;
    PFXENGINE engine = NULL;
    if (CreateFxEngine(&engine, &hub, NULL) != 0) {
        return Fail("the engine was not made");
    }
    // As the analog miniport configures and starts it for 16-bit output.
    engine->Configure(129, 129, 0, 0, MAXULONG, 0, 0, 192000, 192000, 20);
    engine->SetBitDepthMode(0);
    if (engine->Start(kDeviceRate, SpeakerConfiguration(info.channels), 0) != 0) {
        return Fail("the engine did not start");
    }
    CClipSource source(std::move(samples), ULONG(info.channels), lead);
    WAVEFORMATEX format{};
    format.wFormatTag = WAVE_FORMAT_PCM;
    format.nChannels = USHORT(info.channels);
    format.nSamplesPerSec = ULONG(info.samplerate);
    format.wBitsPerSample = 16;
    format.nBlockAlign = USHORT(2 * info.channels);
    format.nAvgBytesPerSec = format.nSamplesPerSec * format.nBlockAlign;
    PUNKNOWN voice = NULL;
    if (engine->CreateVoice(&voice, &source, &format, 0, 0) != 0 || static_cast<IFxVoice*>(voice)->Start() != 0) {
        return Fail("the voice did not start");
    }
    // The voice is there before the engine's first period. Each tick the
    // device plays one period and the engine renders it again.
    const ULONGLONG frames =
        (ULONGLONG(lead) + ULONGLONG(info.frames)) * kDeviceRate / ULONG(info.samplerate) + kTailFrames;
    for (ULONGLONG rendered = 0; rendered < frames; rendered += kPeriodFrames) {
        if (hub.Stream() != NULL) {
            hub.Stream()->Drain(kPeriodFrames);
        }
        KIRQL irql;
        KeRaiseIrql(DISPATCH_LEVEL, &irql);
        engine->ProcessTick();
        KeLowerIrql(irql);
    }
    if (hub.Stream() == NULL) {
        voice->Release();
        engine->Release();
        return Fail("the engine opened no output");
    }
    const std::vector<UCHAR>& played = hub.Stream()->m_Played;
    const WAVEFORMATEX& out = hub.Stream()->m_Format;
    SF_INFO outInfo{};
    outInfo.samplerate = int(out.nSamplesPerSec);
    outInfo.channels = out.nChannels;
    outInfo.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    std::vector<SHORT> outSamples(played.size() / 2);
    std::memcpy(outSamples.data(), played.data(), outSamples.size() * 2);
    SNDFILE* file = sf_open(argv[3], SFM_WRITE, &outInfo);
    if (file == nullptr || out.wBitsPerSample != 16) {
        voice->Release();
        engine->Release();
        return Fail("the played file cannot be written");
    }
    sf_writef_short(file, outSamples.data(), sf_count_t(outSamples.size() / out.nChannels));
    sf_close(file);
    voice->Release();
    engine->Stop();
    engine->Release();
    return 0;
}
