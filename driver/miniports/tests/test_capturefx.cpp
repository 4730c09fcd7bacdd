// The capture effects on the analog capture pin: the router runs the echo
// canceller, the vocal effect and the microphone effect on what the chip
// records, as the parameter nodes have them set, before the pin's converter;
// and mixes in what the card plays while the recording flag is set.
#include <algorithm>
#include <functional>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "FxParamNode.h"
#include "FxVoiceNodes.h"
#include "analog.h"
#include "analog_access.h"
#include "board_fixture.h"
#include "hal7319.h"
#include "ks.h"
#include "wdk/portcls_sim.h"

// The adapter's kept echo-cancellation state.
class CHalTestAccess {
public:
    static ULONG EchoCancelState(CHAL7319* Adapter) { return Adapter->m_ulCode25Value; }
};

namespace {

using wdk::iomgr::FileHandle;

KSDATAFORMAT_WAVEFORMATEX Pcm48k16() {
    KSDATAFORMAT_WAVEFORMATEX wave{};
    wave.DataFormat.FormatSize = sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEX);
    wave.DataFormat.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    wave.DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    wave.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    wave.WaveFormatEx = {WAVE_FORMAT_PCM, 2, 48000, 192000, 4, 16, 0};
    wave.DataFormat.SampleSize = 4;
    return wave;
}

// Seeded noise on the chip's 32-bit scale, about -12 dB.
std::vector<INT32> Noise(size_t samples, ULONG seed) {
    std::vector<INT32> noise(samples);
    for (INT32& sample : noise) {
        seed = seed * 1103515245 + 12345;
        sample = INT32(seed & 0xFFFF0000u) / 4;
    }
    return noise;
}

// A client of the router that keeps what it is handed.
class Collector : public ICaptureSink {
public:
    VOID OnData(PUCHAR Data, ULONG Bytes) override { bytes.insert(bytes.end(), Data, Data + Bytes); }
    NTSTATUS OnFormatChange(const WAVEFORMATEX* Format) override { return STATUS_SUCCESS; }
    std::vector<UCHAR> bytes;
};

// A microphone effect whose copy is a fixed pair: what it adds is known.
class FixedEffectNode : public IFxParamNode {
public:
    FixedEffectNode(SHORT Left, SHORT Right) : left(Left), right(Right) {}
    STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID, PVOID* Object) override {
        *Object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 1; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP_(NTSTATUS) SetProperty(PVOID, ULONG, PPCPROPERTY_REQUEST) override { return STATUS_SUCCESS; }
    STDMETHODIMP_(NTSTATUS) NotifyNodeValue(const ULONG*, const ULONG*, ULONG) override { return STATUS_SUCCESS; }
    STDMETHODIMP_(NTSTATUS) GetProperty(PVOID, ULONG, PPCPROPERTY_REQUEST) override { return STATUS_SUCCESS; }
    STDMETHODIMP_(NTSTATUS) ProcessCapture(PVOID Buffer, ULONG Frames) override {
        auto samples = static_cast<SHORT*>(Buffer);
        for (ULONG frame = 0; frame < Frames; ++frame) {
            samples[2 * frame] = left;
            samples[2 * frame + 1] = right;
        }
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) Reset() override { return STATUS_SUCCESS; }

private:
    SHORT left;
    SHORT right;
};

// The top 16 bits of each sample of a router block of `sampleBytes`-byte
// samples.
std::vector<SHORT> Tops(const std::vector<UCHAR>& bytes, ULONG sampleBytes) {
    std::vector<SHORT> tops(bytes.size() / sampleBytes);
    for (size_t i = 0; i < tops.size(); ++i) {
        std::memcpy(&tops[i], bytes.data() + i * sampleBytes + sampleBytes - 2, 2);
    }
    return tops;
}

class CaptureEffectsTest : public BoardTest {
protected:
    void TearDown() override {
        for (PUNKNOWN stream : streams) {
            stream->Release();
        }
        streams.clear();
        if (pin != 0) {
            wdk::iomgr::CloseFile(pin);
        }
        if (filter != 0) {
            wdk::iomgr::CloseFile(filter);
        }
        BoardTest::TearDown();
    }

    // By default a board that offers the echo canceller and the vocal effect.
    void StartBoard(std::initializer_list<std::pair<PCWSTR, ULONG>> settings = {}, USHORT subsystem = 0xA103) {
        InstallFirmwareFiles();
        AddCard(Board(0x5E27, subsystem));
        for (const auto& [name, value] : settings) {
            WriteSetting(name, value);
        }
        ASSERT_EQ(Start(), STATUS_SUCCESS);
        for (const wdk::iomgr::DeviceInterface& entry : wdk::iomgr::EnumerateInterfaces()) {
            if (entry.referenceString == u"AA_Wave") {
                ASSERT_EQ(wdk::iomgr::OpenFile(1, entry.path, &filter), STATUS_SUCCESS);
            }
        }
        if (subsystem == 0xA103) {
            ASSERT_NE(Node(100), nullptr);
            ASSERT_NE(Node(112), nullptr);
        }
    }

    CAnalogMiniport* Miniport() { return static_cast<CAnalogMiniport*>(Context()->MiniportExts[PAIR_SLOT_ANALOG]); }
    IFxParamNode* Node(ULONG id) { return Miniport()->FindParamNode(id); }

    ULONG CapturePin() {
        for (ULONG id = 0; id < 8; ++id) {
            KSP_PIN request{};
            request.Property = {KSPROPSETID_Pin, KSPROPERTY_PIN_DATAFLOW, KSPROPERTY_TYPE_GET};
            request.PinId = id;
            KSPIN_DATAFLOW flow{};
            ULONG returned = 0;
            if (!NT_SUCCESS(wdk::iomgr::DeviceIoControl(filter, IOCTL_KS_PROPERTY, &request, sizeof(request), &flow,
                                                        sizeof(flow), &returned)) ||
                flow != KSPIN_DATAFLOW_OUT) {
                continue;
            }
            request.Property.Id = KSPROPERTY_PIN_COMMUNICATION;
            KSPIN_COMMUNICATION communication{};
            wdk::iomgr::DeviceIoControl(filter, IOCTL_KS_PROPERTY, &request, sizeof(request), &communication,
                                        sizeof(communication), &returned);
            if (communication != KSPIN_COMMUNICATION_NONE) {
                return id;
            }
        }
        return MAXULONG;
    }

    // Records `frames` frames of 48 kHz 16-bit stereo from the source set on
    // capture channel 6.
    std::vector<SHORT> Record(const std::vector<INT32>& source, size_t frames) {
        EXPECT_TRUE(card->Dma().SetSamples(6, source, 2, true));
        KSPIN_CONNECT connect{};
        connect.Interface.Set = KSINTERFACESETID_Standard;
        connect.Medium.Set = KSMEDIUMSETID_Standard;
        connect.PinId = CapturePin();
        connect.Priority = {KSPRIORITY_NORMAL, 1};
        const KSDATAFORMAT_WAVEFORMATEX format = Pcm48k16();
        EXPECT_EQ(wdk::portcls::CreatePin(filter, &connect, &format.DataFormat, &pin), STATUS_SUCCESS);
        SetState(KSSTATE_RUN);
        std::vector<UCHAR> bytes;
        for (int step = 0; step < 2000 && bytes.size() < frames * 4; ++step) {
            wdk::clock::AdvanceMilliseconds(2);
            UCHAR block[8192];
            const ULONG got = wdk::portcls::ReadPinData(pin, block, sizeof(block));
            bytes.insert(bytes.end(), block, block + got);
        }
        SetState(KSSTATE_STOP);
        wdk::iomgr::CloseFile(pin);
        pin = 0;
        EXPECT_GE(bytes.size(), frames * 4);
        std::vector<SHORT> samples(frames * 2);
        std::memcpy(samples.data(), bytes.data(), std::min(bytes.size(), samples.size() * 2));
        return samples;
    }
    void SetState(KSSTATE state) {
        KSPROPERTY request{KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_SET};
        ULONG returned = 0;
        EXPECT_EQ(wdk::iomgr::DeviceIoControl(pin, IOCTL_KS_PROPERTY, &request, sizeof(request), &state, sizeof(state),
                                              &returned),
                  STATUS_SUCCESS);
    }

    // The 1-based multiplexer position of a record source; 0 when the board
    // has none.
    ULONG PositionOf(ULONG source) {
        for (ULONG i = 0; i < Miniport()->RecordSourceCount(); ++i) {
            if (Miniport()->RecordSources()[i] == source) {
                return i + 1;
            }
        }
        return 0;
    }
    // Selects a record source and waits out the recording anti-pop.
    void SelectSource(ULONG source) {
        NodeValueRecord* selector = nullptr;
        ASSERT_EQ(FindTopologyNode(Miniport()->NodeStore(), 23, &selector), STATUS_SUCCESS);
        const ULONG position = PositionOf(source);
        ASSERT_NE(position, 0u) << "no record source " << source;
        ASSERT_EQ(Miniport()->SetRecordSource(selector, position), STATUS_SUCCESS);
        wdk::clock::AdvanceMilliseconds(700);
    }
    // Sets a boolean topology control (a recording switch, the master mute).
    void SetSwitch(ULONG control, ULONG value) {
        NodeValueRecord* record = nullptr;
        ASSERT_EQ(FindTopologyNode(Miniport()->NodeStore(), control, &record), STATUS_SUCCESS) << control;
        ASSERT_EQ(Miniport()->SetNodeBool(record, value, MAXULONG), STATUS_SUCCESS) << control;
    }

    // Plays seeded noise at 48 kHz 16-bit stereo through an internal stream
    // of the analog device, looping over its buffer.
    void PlayNoise() {
        const std::vector<INT32> noise = Noise(0x10000, 5);
        PUNKNOWN stream = CAnalogMiniportTestAccess::InternalStream(
            Context()->MiniportExts[PAIR_SLOT_ANALOG], WAVEFORMATEX{WAVE_FORMAT_PCM, 2, 48000, 192000, 4, 16, 0},
            RENDER_STREAM_INTERNAL, [&](ULONG i) { return SHORT(noise[i % noise.size()] >> 16); });
        ASSERT_NE(stream, nullptr);
        streams.push_back(stream);
        ASSERT_EQ(reinterpret_cast<PMINIPORTWAVECYCLICSTREAM>(stream)->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    }

    // Runs `client` as a router client asking for 48 kHz 16-bit stereo for
    // `ms` milliseconds; `running` is called just before it stops. The
    // format the router gave it.
    WAVEFORMATEX RecordThroughRouter(Collector* client, ULONG ms, const std::function<void()>& running = {}) {
        PCAPTUREROUTER router = CAnalogMiniportTestAccess::Router(Miniport());
        PCAPTURECONTROL control = nullptr;
        EXPECT_EQ(router->QueryInterface(IID_ICaptureControl, reinterpret_cast<PVOID*>(&control)), STATUS_SUCCESS);
        WAVEFORMATEX format{WAVE_FORMAT_PCM, 2, 48000, 192000, 4, 16, 0};
        EXPECT_EQ(router->RegisterStream(client, &format), STATUS_SUCCESS);
        EXPECT_EQ(control->StreamStarted(client), STATUS_SUCCESS);
        wdk::clock::AdvanceMilliseconds(ms);
        if (running) {
            running();
        }
        control->StreamStopped(client);
        router->UnregisterStream(client);
        control->Release();
        return format;
    }

    // Records `ms` milliseconds through a router client in 48 kHz 16-bit
    // stereo; `played` gets the front pair of what the card played since
    // the client started, as 16-bit samples.
    std::vector<SHORT> RecordWhilePlaying(ULONG ms, std::vector<SHORT>* played) {
        Collector client;
        card->Dma().TakePlayed(0);
        const WAVEFORMATEX format = RecordThroughRouter(&client, ms);
        EXPECT_EQ(format.nSamplesPerSec, 48000u);
        EXPECT_EQ(format.wBitsPerSample, 16u);
        const card::PlayedSignal signal = card->Dma().TakePlayed(0);
        const std::vector<INT32> samples = signal.Samples();
        const size_t channels = signal.format.channels;
        played->clear();
        for (size_t at = 0; channels >= 2 && at + channels <= samples.size(); at += channels) {
            played->push_back(SHORT(samples[at] >> 16));
            played->push_back(SHORT(samples[at + 1] >> 16));
        }
        std::vector<SHORT> recorded(client.bytes.size() / 2);
        std::memcpy(recorded.data(), client.bytes.data(), recorded.size() * 2);
        return recorded;
    }

    FileHandle filter = 0;
    FileHandle pin = 0;
    std::vector<PUNKNOWN> streams;
};

constexpr long kNoMatch = LONG_MIN;

// The frame offset d of least size at which each sample i of the last
// `frames` frames of `recorded` is mix(i, played sample i + 2d), or kNoMatch.
// What plays loops over its stream buffer: d is found within one loop.
template <typename Mix>
long Delay(const std::vector<SHORT>& recorded, const std::vector<SHORT>& played, size_t frames, Mix mix) {
    const long first = long(recorded.size() / 2 - frames);
    auto matches = [&](long d) {
        if (first + d < 0 || first + d + long(frames) > long(played.size() / 2)) {
            return false;
        }
        for (size_t i = size_t(2 * first); i < recorded.size(); ++i) {
            if (recorded[i] != mix(i, played[size_t(long(i) + 2 * d)])) {
                return false;
            }
        }
        return true;
    };
    for (long size = 0; size <= long(played.size() / 2); ++size) {
        if (matches(-size)) {
            return -size;
        }
        if (matches(size)) {
            return size;
        }
    }
    return kNoMatch;
}

// While a client records, the features record's last two words are the
// recording's peak per channel in the last tick (after the recording level,
// at 0 dB here); with no recording running they read 0.
TEST_F(CaptureEffectsTest, TheFeaturesRecordReadsThePeaksOfWhatIsRecorded) {
    StartBoard({}, 0xA101);
    wdk::clock::AdvanceMilliseconds(700);
    std::vector<INT32> source(2 * 480);
    for (size_t frame = 0; frame < source.size() / 2; ++frame) {
        const double wave = std::sin(frame * 2 * M_PI / 48);
        source[2 * frame] = INT32(12000 * wave) * 65536;
        source[2 * frame + 1] = INT32(-3000 * wave) * 65536;
    }
    ASSERT_TRUE(card->Dma().SetSamples(6, source, 2, true));
    const auto levels = [&] {
        UCHAR features[24] = {};
        EXPECT_EQ(Miniport()->GetOutputState(features), STATUS_SUCCESS);
        USHORT peaks[2];
        std::memcpy(peaks, features + 20, sizeof(peaks));
        return std::vector<USHORT>{peaks[0], peaks[1]};
    };
    EXPECT_EQ(levels(), (std::vector<USHORT>{0, 0}));

    Collector client;
    std::vector<USHORT> recording;
    RecordThroughRouter(&client, 20, [&] { recording = levels(); });
    EXPECT_EQ(recording, (std::vector<USHORT>{12000, 3000}));
    EXPECT_EQ(levels(), (std::vector<USHORT>{0, 0})) << "nothing records";
}

// The vocal effect in mode 3 with its local reverb on at -100 dB: the
// recording is the input x 7 >> 3, exactly 128 frames late; off, the input
// unchanged and undelayed.
TEST_F(CaptureEffectsTest, TheVocalEffectShapesTheRecording) {
    StartBoard();
    const std::vector<INT32> source = Noise(48000 * 2, 99);
    const size_t frames = 4800;
    auto top = [&](size_t sample) { return SHORT(source[sample] >> 16); };

    const std::vector<SHORT> off = Record(source, frames);
    for (size_t i = 0; i < frames * 2; ++i) {
        ASSERT_EQ(off[i], top(i)) << "sample " << i;
    }

    ULONG local[4] = {5, 1, ULONG(-100 * 65536), 0};
    ASSERT_EQ(Node(112)->SetProperty(local, sizeof(local), nullptr), STATUS_SUCCESS);
    const std::vector<SHORT> on = Record(source, frames);
    for (size_t i = 0; i < 128 * 2; ++i) {
        ASSERT_EQ(on[i], 0) << "sample " << i;
    }
    for (size_t i = 128 * 2; i < frames * 2; ++i) {
        ASSERT_EQ(on[i], SHORT((LONG(top(i - 256)) * 7) >> 3)) << "sample " << i;
    }
}

// The smallest period in frames of the last half of what played (its stream
// loops over one buffer, after the output's first silence); 0 when there is
// none.
size_t PlayedPeriod(const std::vector<SHORT>& played) {
    const size_t first = played.size() / 4 * 2;
    for (size_t period = 1; first + 4 * period <= played.size(); ++period) {
        bool repeats = true;
        for (size_t i = first; repeats && i + 2 * period < played.size(); ++i) {
            repeats = played[i] == played[i + 2 * period];
        }
        if (repeats) {
            return period;
        }
    }
    return 0;
}

// Echo cancellation records 16-bit stereo at 48 kHz and takes what the card
// plays, its front pair mixed to one, as the reference. The microphone
// (right) hears the playback at half level, at some lag within one loop of
// the played buffer; the left input carries unrelated noise, which the
// reference replaces. Once the canceller has converged the recording keeps
// at least 40 dB less of the echo (its suppression alone, on a wrong
// reference, gives some 29 dB), in both channels. A record source other
// than a microphone stops it, and the microphone then fills both channels.
TEST_F(CaptureEffectsTest, TheEchoCancellerRemovesWhatPlaysFromTheMicrophone) {
    StartBoard();
    for (ULONG channel = 4; channel < 16; ++channel) {
        card->Dma().SetSilence(channel);
    }
    ULONG settings[10] = {0, 0, 1, 0, 0x40A00000, 0x42000000, 0x40200000, 0x42800000, 0x0400000F, 0};
    ASSERT_EQ(Node(100)->SetProperty(settings, sizeof(settings), nullptr), STATUS_SUCCESS);
    ASSERT_NO_FATAL_FAILURE(SelectSource(4));
    ASSERT_NO_FATAL_FAILURE(PlayNoise());
    std::vector<SHORT> played;
    RecordWhilePlaying(200, &played);
    const size_t period = PlayedPeriod(played);
    ASSERT_NE(period, 0u) << "what plays does not loop";

    std::vector<INT32> source(2 * period);
    const std::vector<INT32> unrelated = Noise(period, 11);
    std::vector<double> echo(period);
    const size_t last = played.size() / 2 - period;
    for (size_t frame = 0; frame < period; ++frame) {
        echo[frame] = (played[2 * (last + frame)] + played[2 * (last + frame) + 1]) / 4;
        source[2 * frame] = unrelated[frame];
        source[2 * frame + 1] = INT32(echo[frame]) * 65536;
    }
    const size_t frames = 48000;
    const std::vector<SHORT> engaged = Record(source, frames);
    double in = 0, out = 0;
    for (size_t frame = frames / 2; frame < frames; ++frame) {
        ASSERT_EQ(engaged[2 * frame], engaged[2 * frame + 1]) << "frame " << frame;
        in += echo[frame % period] * echo[frame % period];
        out += double(engaged[2 * frame]) * engaged[2 * frame];
    }
    std::printf("echo %.1f dB down\n", 10.0 * std::log10(in / std::max(out, 1.0)));
    EXPECT_LT(out, in / 10000) << "at least 40 dB less echo";

    const ULONG five = 5;
    Node(100)->NotifyNodeValue(&five, nullptr, 23);
    const std::vector<SHORT> disengaged = Record(source, 4800);
    for (size_t frame = 0; frame < 4800; ++frame) {
        ASSERT_EQ(disengaged[2 * frame], SHORT(echo[frame % period])) << "frame " << frame;
        ASSERT_EQ(disengaged[2 * frame + 1], disengaged[2 * frame]) << "frame " << frame;
    }
}

// The echo-cancellation state the adapter is told follows the record source:
// on for the sources that carry the playback while the canceller is enabled.
TEST_F(CaptureEffectsTest, TheEchoCancellationStateFollowsTheRecordSource) {
    StartBoard();
    ULONG settings[10] = {0, 0, 1, 0, 0x40A00000, 0x42000000, 0x40200000, 0x42800000, 0x0400000F, 0};
    ASSERT_EQ(Node(100)->SetProperty(settings, sizeof(settings), nullptr), STATUS_SUCCESS);
    NodeValueRecord* selector = nullptr;
    ASSERT_EQ(FindTopologyNode(Miniport()->NodeStore(), 23, &selector), STATUS_SUCCESS);
    ULONG stereoMix = 0;
    ULONG microphone = 0;
    for (ULONG i = 0; i < Miniport()->RecordSourceCount(); ++i) {
        const ULONG source = Miniport()->RecordSources()[i];
        if (source == 4) {
            stereoMix = i + 1;
        } else if (source != 11 && microphone == 0) {
            microphone = i + 1;
        }
    }
    ASSERT_NE(stereoMix, 0u);
    ASSERT_NE(microphone, 0u);
    const struct {
        ULONG position;
        ULONG enable;
        ULONG state;
    } steps[] = {{stereoMix, 1, 1}, {microphone, 1, 0}, {stereoMix, 0, 0}, {stereoMix, 1, 1}};
    for (const auto& step : steps) {
        settings[2] = step.enable;
        ASSERT_EQ(Node(100)->SetProperty(settings, sizeof(settings), nullptr), STATUS_SUCCESS);
        ASSERT_EQ(Miniport()->SetRecordSource(selector, step.position), STATUS_SUCCESS);
        EXPECT_EQ(CHalTestAccess::EchoCancelState(Adapter()), step.state) << step.position << " " << step.enable;
    }
}

// On a board with the microphone effect and no vocal effect, what the
// microphone effect makes is added to the recording sample by sample,
// clipping at full scale (30000 + 10000 gives 32767), and the capture tap's
// slot hears the effect alone. While the effect is off the recording is the
// input and the slot hears the input too.
TEST_F(CaptureEffectsTest, TheMicrophoneEffectIsAddedToTheRecordingClippingAtFullScale) {
    StartBoard({}, 0xA101);
    ASSERT_EQ(Node(112), nullptr);
    wdk::clock::AdvanceMilliseconds(700);
    std::vector<INT32> source(2 * 480);
    for (size_t frame = 0; frame < source.size() / 2; ++frame) {
        source[2 * frame] = 30000 * 65536;
        source[2 * frame + 1] = (frame % 2 == 0 ? 1000 : -30000) * 65536;
    }
    ASSERT_TRUE(card->Dma().SetSamples(6, source, 2, true));
    // 20 ms through a client and the effect-copy slot: the top 16 bits of
    // what each received.
    auto record = [&](std::vector<SHORT>* recorded, std::vector<SHORT>* copy) {
        PCAPTUREROUTER router = CAnalogMiniportTestAccess::Router(Miniport());
        PCAPTURECONTROL control = nullptr;
        ASSERT_EQ(router->QueryInterface(IID_ICaptureControl, reinterpret_cast<PVOID*>(&control)), STATUS_SUCCESS);
        Collector client;
        Collector tap;
        WAVEFORMATEX format{WAVE_FORMAT_PCM, 2, 48000, 192000, 4, 16, 0};
        WAVEFORMATEX zero{};
        ASSERT_EQ(router->RegisterStream(&client, &format), STATUS_SUCCESS);
        ASSERT_EQ(router->RegisterStream(&tap, &zero), STATUS_SUCCESS);
        ASSERT_EQ(control->StreamStarted(&client), STATUS_SUCCESS);
        wdk::clock::AdvanceMilliseconds(20);
        control->StreamStopped(&client);
        router->UnregisterStream(&tap);
        router->UnregisterStream(&client);
        control->Release();
        *recorded = Tops(client.bytes, format.wBitsPerSample / 8);
        *copy = Tops(tap.bytes, format.wBitsPerSample / 8);
        ASSERT_GE(recorded->size(), 2u * 480);
        ASSERT_EQ(copy->size(), recorded->size());
    };
    auto inputAt = [&](const std::vector<SHORT>& recorded, size_t i) {
        return recorded[i] == SHORT(source[i % 2] >> 16) || recorded[i] == SHORT(source[2 + i % 2] >> 16);
    };

    std::vector<SHORT> recorded, copy;
    ASSERT_NO_FATAL_FAILURE(record(&recorded, &copy));
    for (size_t i = 0; i < recorded.size(); ++i) {
        ASSERT_TRUE(inputAt(recorded, i)) << "the effect is off: sample " << i << " is " << recorded[i];
    }
    EXPECT_EQ(copy, recorded);

    FixedEffectNode effect(10000, -10000);
    IFxParamNode* real = CAnalogMiniportTestAccess::SwapParamNode(Miniport(), 24, &effect);
    ASSERT_NE(real, nullptr) << "the board has a microphone effect";
    record(&recorded, &copy);
    CAnalogMiniportTestAccess::SwapParamNode(Miniport(), 24, real);
    size_t clipped = 0;
    for (size_t i = 0; i < recorded.size(); i += 2) {
        ASSERT_EQ(recorded[i], 32767) << "frame " << i / 2;
        ASSERT_TRUE(recorded[i + 1] == 1000 - 10000 || recorded[i + 1] == -32768) << "frame " << i / 2;
        clipped += recorded[i + 1] == -32768;
        ASSERT_EQ(copy[i], 10000) << "frame " << i / 2;
        ASSERT_EQ(copy[i + 1], -10000) << "frame " << i / 2;
    }
    EXPECT_NEAR(double(clipped), double(recorded.size()) / 4, 1.0) << "every other right sample clips at -32768";
}

// The stereo mix records what plays; muted, the output gives it nothing.
// The microphone records the playback only with its recording switch on,
// the two added with saturation. Each recording holds what the card played,
// sample for sample, at a fixed offset (printed; 0 on the stepped clock).
TEST_F(CaptureEffectsTest, TheRecordingFlagMixesWhatPlaysIntoTheRecording) {
    // The board's recording switch of the microphone.
    StartBoard({{WSTR("MixWave"), 1}});
    for (ULONG channel = 4; channel < 16; ++channel) {
        card->Dma().SetSilence(channel);
    }
    ASSERT_NO_FATAL_FAILURE(PlayNoise());
    constexpr size_t kFrames = 4800;
    std::vector<SHORT> played;

    ASSERT_NO_FATAL_FAILURE(SelectSource(5));
    std::vector<SHORT> recorded = RecordWhilePlaying(200, &played);
    ASSERT_GE(recorded.size(), 2 * kFrames);
    const long stereoMix = Delay(recorded, played, kFrames, [](size_t, SHORT p) { return p; });
    ASSERT_NE(stereoMix, kNoMatch) << "the stereo mix does not record what plays";
    std::printf("stereo mix: recorded frame n is the frame the card plays at n %+ld\n", stereoMix);

    SetSwitch(21, 1);
    recorded = RecordWhilePlaying(200, &played);
    ASSERT_GE(recorded.size(), 2 * kFrames);
    EXPECT_EQ(std::count(recorded.begin(), recorded.end(), 0), ptrdiff_t(recorded.size()))
        << "the muted output is recorded";
    SetSwitch(21, 0);

    // The microphone hears a tone of its own.
    std::vector<INT32> tone(2 * 480);
    for (size_t frame = 0; frame < tone.size() / 2; ++frame) {
        tone[2 * frame] = tone[2 * frame + 1] = INT32(20000 * std::sin(frame * 2 * M_PI / 48)) * 65536;
    }
    for (ULONG channel = 4; channel < 16; ++channel) {
        card->Dma().SetSamples(channel, tone, 2, true);
    }
    ASSERT_NO_FATAL_FAILURE(SelectSource(4));
    SetSwitch(77, 0);
    recorded = RecordWhilePlaying(200, &played);
    ASSERT_GE(recorded.size(), 2 * kFrames);
    EXPECT_EQ(Delay(recorded, played, kFrames, [](size_t, SHORT p) { return p; }), kNoMatch);
    auto toneAt = [&](size_t sample, long phase) { return SHORT(tone[(sample + 2 * phase) % tone.size()] >> 16); };
    long phase = -1;
    for (long p = 0; p < 48 && phase < 0; ++p) {
        bool match = true;
        for (size_t i = 0; match && i < recorded.size(); ++i) {
            match = recorded[i] == toneAt(i, p);
        }
        phase = match ? p : -1;
    }
    ASSERT_GE(phase, 0) << "with the switch off the microphone alone is recorded";

    SetSwitch(77, 1);
    wdk::clock::AdvanceMilliseconds(700);
    recorded = RecordWhilePlaying(200, &played);
    ASSERT_GE(recorded.size(), 2 * kFrames);
    long withMic = kNoMatch;
    for (long p = 0; p < 48 && withMic == kNoMatch; ++p) {
        withMic = Delay(recorded, played, kFrames, [&](size_t i, SHORT s) {
            return SHORT(std::clamp(int(toneAt(i, p)) + int(s), -32768, 32767));
        });
    }
    ASSERT_NE(withMic, kNoMatch) << "the microphone and the playback are not added";
    std::printf("microphone with its recording switch: the played frame at n %+ld is added\n", withMic);
}

// The vocal effect's clients reach the miniport's capture tap: a voice
// client with the local voice on hears itself through the tap; a chat
// client and nobody leave the tap to the record source's gate, which is
// closed.
TEST_F(CaptureEffectsTest, AVoiceClientWithTheLocalVoiceOpensTheCaptureTap) {
    StartBoard();
    auto set = [&](ULONG selector, ULONG value, ULONG id) {
        ULONG request[4] = {selector, value, id, 0};
        return Node(112)->SetProperty(request, sizeof(request), nullptr);
    };
    ASSERT_EQ(set(2, 1, 0), STATUS_SUCCESS);
    EXPECT_EQ(CAnalogMiniportTestAccess::Tap(Miniport()), nullptr);
    ASSERT_EQ(set(6, 0, 41), STATUS_SUCCESS);  // a voice client
    EXPECT_NE(CAnalogMiniportTestAccess::Tap(Miniport()), nullptr);
    ASSERT_EQ(set(6, 1, 42), STATUS_SUCCESS);  // a chat client
    EXPECT_EQ(CAnalogMiniportTestAccess::Tap(Miniport()), nullptr);
    ASSERT_EQ(set(6, 3, 42), STATUS_SUCCESS);  // the voice client is served again
    EXPECT_NE(CAnalogMiniportTestAccess::Tap(Miniport()), nullptr);
    ASSERT_EQ(set(2, 0, 0), STATUS_SUCCESS);
    EXPECT_EQ(CAnalogMiniportTestAccess::Tap(Miniport()), nullptr);
    ASSERT_EQ(set(2, 1, 0), STATUS_SUCCESS);
    EXPECT_NE(CAnalogMiniportTestAccess::Tap(Miniport()), nullptr);
    ASSERT_EQ(set(6, 3, 41), STATUS_SUCCESS);
    EXPECT_EQ(CAnalogMiniportTestAccess::Tap(Miniport()), nullptr);
}

// The microphone effect's own tap plays its echo of the microphone while
// the effect is on and a microphone is the record source; its 4-byte set
// suspends the tap (the engine stops with its last stream) and reopens it.
TEST_F(CaptureEffectsTest, TheMicrophoneEffectsTapPlaysItsEchoAndSuspends) {
    StartBoard({}, 0xA101);
    ASSERT_NE(Node(24), nullptr);
    for (ULONG channel = 4; channel < 16; ++channel) {
        card->Dma().SetTone(channel, 500.0, 0.5);
    }
    ASSERT_NO_FATAL_FAILURE(SelectSource(4));
    auto playing = [&] {
        card->Dma().TakePlayed(0);
        wdk::clock::AdvanceMilliseconds(300);
        const card::PlayedSignal played = card->Dma().TakePlayed(0);
        const std::vector<INT32> samples = played.Samples();
        return card->Dma().Channel(0)->IsRunning() &&
               std::any_of(samples.begin(), samples.end(), [](INT32 sample) { return sample != 0; });
    };
    EXPECT_FALSE(playing()) << "the effect is off";
    UCHAR echo[FX_MIC_REQUEST_BYTES] = {2, 0, 0, 0, 1};
    ASSERT_EQ(Node(24)->SetProperty(echo, sizeof(echo), nullptr), STATUS_SUCCESS);
    EXPECT_TRUE(playing()) << "the echo is not played";
    ULONG suspend = 0;
    ASSERT_EQ(Node(24)->SetProperty(&suspend, sizeof(suspend), nullptr), STATUS_SUCCESS);
    EXPECT_FALSE(playing()) << "the suspended tap plays";
    suspend = 1;
    ASSERT_EQ(Node(24)->SetProperty(&suspend, sizeof(suspend), nullptr), STATUS_SUCCESS);
    EXPECT_TRUE(playing()) << "the reopened tap is silent";
}

}  // namespace
