// Plain PCM through the analog wave filter's render pin: the port fills the
// stream's buffer, the effect engine pulls it as a voice on its 2 ms tick
// and writes the output ring the chip plays. Also the tick's behaviour under
// a held miniport mutex, a full timer, the class-A stream's refused formats
// and shared buffers, and the gains.
#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "analog.h"
#include "board_fixture.h"
#include "ks.h"
#include "pcm_format.h"
#include "wavestream.h"
#include "wdk/portcls_sim.h"

namespace {

using wdk::iomgr::FileHandle;

// A signal whose every sample differs from its neighbours, so a dropped or
// repeated span shows.
std::vector<BYTE> Ramp(ULONG frames, USHORT channels, USHORT bits) {
    std::vector<BYTE> bytes;
    const ULONG sampleBytes = bits / 8;
    for (ULONG i = 0; i < frames * channels; ++i) {
        const ULONG value = 0x10101 * (i + 1) + 0x55;
        for (ULONG b = 0; b < sampleBytes; ++b) {
            bytes.push_back(BYTE(value >> (8 * b)));
        }
    }
    return bytes;
}

// The played samples as the file's bytes: 16-bit containers as they are,
// 32-bit containers carrying 24 bits back to 3 bytes.
std::vector<BYTE> AsFileBytes(const card::PlayedSignal& played, USHORT bits) {
    if (bits == 16 || played.format.containerBytes == 2) {
        return played.bytes;
    }
    std::vector<BYTE> out;
    for (size_t i = 0; i + 4 <= played.bytes.size(); i += 4) {
        out.insert(out.end(), {played.bytes[i + 1], played.bytes[i + 2], played.bytes[i + 3]});
    }
    return out;
}

class WaveStreamTest : public BoardTest {
protected:
    void TearDown() override {
        if (pin != 0) {
            SetState(KSSTATE_STOP);
            wdk::iomgr::CloseFile(pin);
        }
        if (filter != 0) {
            wdk::iomgr::CloseFile(filter);
        }
        BoardTest::TearDown();
    }

    void StartBoard(USHORT subsystem, const std::vector<std::pair<PCWSTR, ULONG>>& settings = {},
                    const std::u16string& wave = u"AA_Wave") {
        InstallFirmwareFiles();
        AddCard(Board(0x5E27, subsystem));
        for (const auto& [name, value] : settings) {
            WriteSetting(name, value);
        }
        ASSERT_EQ(Start(), STATUS_SUCCESS);
        for (const wdk::iomgr::DeviceInterface& entry : wdk::iomgr::EnumerateInterfaces()) {
            if (entry.referenceString == wave) {
                ASSERT_EQ(wdk::iomgr::OpenFile(1, entry.path, &filter), STATUS_SUCCESS);
            }
        }
        ASSERT_NE(filter, 0u);
    }

    // Opens the first render pin that takes the format.
    NTSTATUS OpenPin(const KSDATAFORMAT_WAVEFORMATEX& format) {
        NTSTATUS status = STATUS_NOT_FOUND;
        for (ULONG id = 0; id < 8 && pin == 0; ++id) {
            KSP_PIN request{};
            request.Property = {KSPROPSETID_Pin, KSPROPERTY_PIN_DATAFLOW, KSPROPERTY_TYPE_GET};
            request.PinId = id;
            KSPIN_DATAFLOW flow{};
            ULONG returned = 0;
            if (!NT_SUCCESS(wdk::iomgr::DeviceIoControl(filter, IOCTL_KS_PROPERTY, &request, sizeof(request), &flow,
                                                        sizeof(flow), &returned)) ||
                flow != KSPIN_DATAFLOW_IN) {
                continue;
            }
            KSPIN_CONNECT connect{};
            connect.Interface.Set = KSINTERFACESETID_Standard;
            connect.Medium.Set = KSMEDIUMSETID_Standard;
            connect.PinId = id;
            connect.Priority = {KSPRIORITY_NORMAL, 1};
            status = wdk::portcls::CreatePin(filter, &connect, &format.DataFormat, &pin);
            if (!NT_SUCCESS(status)) {
                pin = 0;
            }
        }
        return status;
    }

    NTSTATUS SetState(KSSTATE state) {
        KSPROPERTY request{KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_SET};
        ULONG returned = 0;
        return wdk::iomgr::DeviceIoControl(pin, IOCTL_KS_PROPERTY, &request, sizeof(request), &state, sizeof(state),
                                           &returned);
    }

    ULONGLONG PlayOffset() {
        KSPROPERTY request{KSPROPSETID_Audio, KSPROPERTY_AUDIO_POSITION, KSPROPERTY_TYPE_GET};
        KSAUDIO_POSITION position{};
        ULONG returned = 0;
        EXPECT_EQ(wdk::iomgr::DeviceIoControl(pin, IOCTL_KS_PROPERTY, &request, sizeof(request), &position,
                                              sizeof(position), &returned),
                  STATUS_SUCCESS);
        return position.PlayOffset;
    }

    // Writes what the pin takes of the data from `written` on.
    void Feed(const std::vector<BYTE>& data, size_t* written) {
        while (*written < data.size()) {
            const ULONG n = wdk::portcls::WritePinData(pin, data.data() + *written, ULONG(data.size() - *written));
            if (n == 0) {
                break;
            }
            *written += n;
        }
    }

    // Plays the data through the pin in 2 ms steps, with `during` called at
    // each step, and returns what channel 0 played.
    card::PlayedSignal Play(const std::vector<BYTE>& data, ULONG byteRate,
                            const std::function<void(int)>& during = {}) {
        size_t written = 0;
        Feed(data, &written);
        // Another user keeps the timer running, so the stream starts between
        // two ticks and the ring wraps between ticks too.
        ITimerPeriodic* timer = nullptr;
        EXPECT_EQ(Context()->PeriodicTimer->QueryInterface(IID_ITimerCallbacks, reinterpret_cast<PVOID*>(&timer)),
                  STATUS_SUCCESS);
        TIMER_CALLBACK_RECORD other{0, nullptr, [](PVOID, PVOID, ULONG) {}};
        ULONG otherSlot = 0;
        EXPECT_EQ(timer->AddCallback(&other, &otherSlot), STATUS_SUCCESS);
        wdk::clock::AdvanceMicroseconds(700);
        EXPECT_EQ(SetState(KSSTATE_RUN), STATUS_SUCCESS);
        const int steps = int(ULONGLONG(data.size()) * 500 / byteRate) + 60;
        for (int step = 0; step < steps; ++step) {
            wdk::clock::AdvanceMilliseconds(2);
            if (during) {
                during(step);
            }
            Feed(data, &written);
        }
        EXPECT_EQ(SetState(KSSTATE_STOP), STATUS_SUCCESS);
        timer->RemoveCallback(otherSlot);
        timer->Release();
        return card->Dma().TakePlayed(playback);
    }

    // The played bytes from the first non-silent one equal the data.
    static void ExpectPlayedEquals(const card::PlayedSignal& played, const std::vector<BYTE>& data, USHORT bits) {
        const std::vector<BYTE> bytes = AsFileBytes(played, bits);
        size_t start = 0;
        while (start < bytes.size() && bytes[start] == 0) {
            ++start;
        }
        ASSERT_GE(bytes.size() - start, data.size()) << "the whole signal did not play";
        EXPECT_TRUE(std::equal(data.begin(), data.end(), bytes.begin() + ptrdiff_t(start)))
            << "played signal differs from the data";
    }

    CAnalogMiniport* Miniport() { return static_cast<CAnalogMiniport*>(Context()->MiniportExts[PAIR_SLOT_ANALOG]); }

    FileHandle filter = 0;
    FileHandle pin = 0;
    ULONG playback = 0;  // the chip's playback channel the pin plays on
};

// The engine runs at the stream's own format with these, and with the bass
// manager's crossover and delays (on by default) off.
std::vector<std::pair<PCWSTR, ULONG>> StreamFormatSettings(ULONG DigitalOut, ULONG Bits, ULONG Speakers) {
    return {{WSTR("SpDigitalOut"), DigitalOut},
            {WSTR("PcmBitDepth"), Bits},
            {WSTR("SpeakerConfig"), Speakers},
            {WSTR("BassManagement"), 0},
            {WSTR("SpeakerCompensation"), 0}};
}

struct PlayCase {
    USHORT subsystem;
    ULONG rate;
    USHORT channels;
    USHORT bits;
    UCHAR rateCode;
    ULONG digitalOut;  // the digital output mode that runs the engine at the rate
    ULONG speakers;
};

class WaveStreamPlayTest : public WaveStreamTest, public ::testing::WithParamInterface<PlayCase> {};

TEST_P(WaveStreamPlayTest, PlayedSignalEqualsTheData) {
    const PlayCase& c = GetParam();
    StartBoard(c.subsystem, StreamFormatSettings(c.digitalOut, c.bits, c.speakers));
    const KSDATAFORMAT_WAVEFORMATEX format = PcmFormat(c.rate, c.channels, c.bits);
    ASSERT_EQ(OpenPin(format), STATUS_SUCCESS);
    const std::vector<BYTE> data = Ramp(c.rate / 5, c.channels, c.bits);  // 200 ms: four laps of the ring
    const card::PlayedSignal played = Play(data, format.WaveFormatEx.nAvgBytesPerSec);
    EXPECT_EQ(played.format.sampleRate, c.rate);
    EXPECT_EQ(played.format.channels, c.channels);
    ExpectPlayedEquals(played, data, c.bits);

    EXPECT_EQ(card->Registers().Byte(REG_PLAYBACK_CHANNELS) & 3, c.channels / 2 - 1);
    EXPECT_EQ(card->Registers().Byte(REG_PLAYBACK_FORMAT) & 7, c.rateCode);
    EXPECT_EQ(card->Registers().Byte(REG_OUTPUT_ROUTING + 1), c.channels <= 4 ? 0xE4 : 0xD8);
    EXPECT_EQ((card->Registers().Byte(REG_PLAYBACK_WIDTH) >> 2) & 3, c.bits == 16 ? 0 : 2);
}

INSTANTIATE_TEST_SUITE_P(Formats, WaveStreamPlayTest,
                         ::testing::Values(PlayCase{0xA101, 44100, 2, 16, 1, 2, FX_CONFIG_STEREO},
                                           PlayCase{0xA101, 48000, 2, 16, 2, 1, FX_CONFIG_STEREO},
                                           PlayCase{0xA104, 48000, 6, 16, 2, 1, FX_CONFIG_5POINT1},
                                           PlayCase{0xA104, 48000, 8, 16, 2, 1, FX_CONFIG_7POINT1}));

// The pin plays through the effect engine: with vocal cancel at 100 % both
// channels carry right minus left, sample for sample.
TEST_F(WaveStreamTest, VocalCancelAtFullLevelPlaysRightMinusLeftOnBothChannels) {
    StartBoard(0xA101, StreamFormatSettings(1, 16, FX_CONFIG_STEREO));
    FileHandle topology = 0;
    for (const wdk::iomgr::DeviceInterface& entry : wdk::iomgr::EnumerateInterfaces()) {
        if (entry.referenceString == u"AA_Topology") {
            ASSERT_EQ(wdk::iomgr::OpenFile(1, entry.path, &topology), STATUS_SUCCESS);
        }
    }
    // Items: 0 karaoke on, 3 vocal cancel on (a byte), 4 its level in percent.
    const ULONG items[3][2] = {{0, 1}, {3, 1}, {4, 100}};
    for (const auto& item : items) {
        KSPROPERTY request{KSPROPSETID_LxAudio, 16, KSPROPERTY_TYPE_SET};
        ULONG value[2] = {item[0], item[1]};
        ULONG returned = 0;
        EXPECT_EQ(wdk::iomgr::DeviceIoControl(topology, IOCTL_KS_PROPERTY, &request, sizeof(request), value,
                                              sizeof(value), &returned),
                  STATUS_SUCCESS)
            << "item " << item[0];
    }
    wdk::iomgr::CloseFile(topology);

    const KSDATAFORMAT_WAVEFORMATEX format = PcmFormat(48000, 2, 16);
    ASSERT_EQ(OpenPin(format), STATUS_SUCCESS);
    // Within half of full scale, so that right minus left never clips.
    std::vector<BYTE> data;
    std::vector<BYTE> expected;
    ULONG seed = 99;
    for (ULONG n = 0; n < 48000 / 5; ++n) {
        seed = seed * 1103515245u + 12345u;
        const SHORT left = SHORT(LONG(seed >> 16) % 16000);
        seed = seed * 1103515245u + 12345u;
        const SHORT right = SHORT(n == 0 ? left + 1 : LONG(seed >> 16) % 16000 - 8000);
        const SHORT difference = SHORT(right - left);
        data.insert(data.end(), {BYTE(left), BYTE(left >> 8), BYTE(right), BYTE(right >> 8)});
        expected.insert(expected.end(),
                        {BYTE(difference), BYTE(difference >> 8), BYTE(difference), BYTE(difference >> 8)});
    }
    ExpectPlayedEquals(Play(data, format.WaveFormatEx.nAvgBytesPerSec), expected, 16);
}

// At 96 kHz the engine mixes at 48 kHz and the output stage doubles the
// rate again: the stream comes out band-limited, so an in-band tone keeps
// its level and shape, and the chip runs at 96 kHz with 24 bits.
TEST_F(WaveStreamTest, At96kHzAnInBandTonePlaysAtItsLevelThroughThe48kHzMix) {
    StartBoard(0xA104, StreamFormatSettings(64, 24, FX_CONFIG_STEREO));
    const KSDATAFORMAT_WAVEFORMATEX format = PcmFormat(96000, 2, 24);
    ASSERT_EQ(OpenPin(format), STATUS_SUCCESS);
    const double frequency = 1000.0;
    const double amplitude = 4194304.0;  // -6 dB of 24-bit full scale
    std::vector<BYTE> data;
    for (ULONG n = 0; n < 96000 / 5; ++n) {
        const LONG v = LONG(lround(amplitude * std::sin(2 * M_PI * frequency * n / 96000)));
        for (int channel = 0; channel < 2; ++channel) {
            data.insert(data.end(), {BYTE(v), BYTE(v >> 8), BYTE(v >> 16)});
        }
    }
    const card::PlayedSignal played = Play(data, format.WaveFormatEx.nAvgBytesPerSec);
    EXPECT_EQ(played.format.sampleRate, 96000u);
    EXPECT_EQ(played.format.channels, 2u);
    EXPECT_EQ(card->Registers().Byte(REG_PLAYBACK_FORMAT) & 7, 5);
    EXPECT_EQ((card->Registers().Byte(REG_PLAYBACK_WIDTH) >> 2) & 3, 2);

    // Fit the tone over 100 ms of the steady part of each channel: its level
    // and what is left besides it.
    const std::vector<INT32> samples = played.Samples();
    size_t start = 0;
    while (start < samples.size() && samples[start] == 0) {
        ++start;
    }
    start -= start % 2;
    ASSERT_GE(samples.size(), start + 2 * 14400) << "the tone did not play";
    for (size_t channel = 0; channel < 2; ++channel) {
        double s = 0, c = 0;
        const size_t first = start + 2 * 4800 + channel;
        const size_t frames = 9600;
        for (size_t i = 0; i < frames; ++i) {
            const double x = samples[first + 2 * i] / 256.0;
            s += x * std::sin(2 * M_PI * frequency * double(i) / 96000);
            c += x * std::cos(2 * M_PI * frequency * double(i) / 96000);
        }
        s *= 2.0 / frames;
        c *= 2.0 / frames;
        EXPECT_NEAR(20 * std::log10(std::sqrt(s * s + c * c) / amplitude), 0.0, 0.05) << "channel " << channel;
        double residual = 0;
        for (size_t i = 0; i < frames; ++i) {
            const double fit = s * std::sin(2 * M_PI * frequency * double(i) / 96000) +
                               c * std::cos(2 * M_PI * frequency * double(i) / 96000);
            const double e = samples[first + 2 * i] / 256.0 - fit;
            residual += e * e;
        }
        EXPECT_LT(10 * std::log10(residual / frames / (amplitude * amplitude / 2)), -80.0) << "channel " << channel;
    }
}

// While another thread holds the miniport mutex the engine's tick skips:
// the voice pulls nothing. What the output ring holds covers a hold shorter
// than the latency, so the signal plays on without a gap.
TEST_F(WaveStreamTest, TickSkipsWhileTheMiniportIsHeldAndPlaysOnWithoutAGap) {
    StartBoard(0xA104, StreamFormatSettings(1, 16, FX_CONFIG_STEREO));
    const KSDATAFORMAT_WAVEFORMATEX format = PcmFormat(48000, 2, 16);
    ASSERT_EQ(OpenPin(format), STATUS_SUCCESS);
    const std::vector<BYTE> data = Ramp(48000 / 5, 2, 16);

    std::atomic<int> phase{0};  // 1: take the mutex, 2: held, 3: let go
    std::thread holder([&] {
        while (phase != 1) {
            std::this_thread::yield();
        }
        KeWaitForSingleObject(Miniport()->Mutex(), Executive, KernelMode, FALSE, nullptr);
        phase = 2;
        while (phase != 3) {
            std::this_thread::yield();
        }
        KeReleaseMutex(Miniport()->Mutex(), FALSE);
    });
    ULONGLONG heldAt = 0;
    const card::PlayedSignal played = Play(data, format.WaveFormatEx.nAvgBytesPerSec, [&](int step) {
        if (step == 20) {
            phase = 1;
            while (phase != 2) {
                std::this_thread::yield();
            }
            heldAt = PlayOffset();
        } else if (step == 25) {
            // 10 ms held: the engine pulled nothing from the stream.
            EXPECT_EQ(PlayOffset(), heldAt);
            phase = 3;
            holder.join();
        } else if (step == 26) {
            EXPECT_GT(PlayOffset(), heldAt);
        }
    });
    ExpectPlayedEquals(played, data, 16);
}

// The first render pin starts the engine, whose tick needs a slot of the
// periodic timer: without one the pin is refused and nothing runs.
TEST_F(WaveStreamTest, APinIsRefusedCleanlyWhenNoTimerSlotIsFree) {
    StartBoard(0xA104, StreamFormatSettings(1, 16, FX_CONFIG_STEREO));
    ITimerPeriodic* timer = nullptr;
    ASSERT_EQ(Context()->PeriodicTimer->QueryInterface(IID_ITimerCallbacks, reinterpret_cast<PVOID*>(&timer)),
              STATUS_SUCCESS);
    static ULONG calls = 0;
    TIMER_CALLBACK_RECORD record{0, nullptr, [](PVOID, PVOID, ULONG) { ++calls; }};
    std::vector<ULONG> slots;
    ULONG slot = 0;
    while (NT_SUCCESS(timer->AddCallback(&record, &slot))) {
        slots.push_back(slot);
    }
    // Other users (the digital pair's pending endpoint naming) may hold slots.
    EXPECT_FALSE(slots.empty());

    EXPECT_EQ(OpenPin(PcmFormat(48000, 2, 16)), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(pin, 0u);
    EXPECT_FALSE(card->Dma().Channel(0)->IsRunning());

    // One slot free again: the pin opens and runs.
    if (!slots.empty()) {
        EXPECT_EQ(timer->RemoveCallback(slots.back()), STATUS_SUCCESS);
        slots.pop_back();
    }
    EXPECT_EQ(OpenPin(PcmFormat(48000, 2, 16)), STATUS_SUCCESS);
    EXPECT_EQ(SetState(KSSTATE_RUN), STATUS_SUCCESS);
    wdk::clock::AdvanceMilliseconds(10);
    EXPECT_TRUE(card->Dma().Channel(0)->IsRunning());
    EXPECT_EQ(SetState(KSSTATE_STOP), STATUS_SUCCESS);
    for (ULONG taken : slots) {
        timer->RemoveCallback(taken);
    }
    timer->Release();
}

TEST_F(WaveStreamTest, InternalStreamWithoutARateIsRefusedAndLeavesItsEngineFree) {
    StartBoard(0xA104);
    WAVEFORMATEX ac3{};
    ac3.wFormatTag = 0x0092;
    ac3.nChannels = 2;
    ac3.wBitsPerSample = 16;
    ac3.nBlockAlign = 4;
    PUNKNOWN stream = nullptr;
    PDMACHANNEL channel = nullptr;
    PSERVICEGROUP group = nullptr;
    PMINIPORTEXT ext = Context()->MiniportExts[PAIR_SLOT_ANALOG];
    EXPECT_EQ(ext->NewInternalStream(&stream, &channel, &group, &ac3, FALSE, 0, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(stream, nullptr);

    ac3.nSamplesPerSec = 48000;
    ac3.nAvgBytesPerSec = 48000 * 4;
    ASSERT_EQ(ext->NewInternalStream(&stream, &channel, &group, &ac3, FALSE, 0, 0), STATUS_SUCCESS);
    EXPECT_EQ(static_cast<CWaveStream*>(reinterpret_cast<PMINIPORTWAVECYCLICSTREAM>(stream))->RingSize(), 9600u);
    channel->Release();
    group->Release();
    stream->Release();
}

// Internal compressed streams of kinds 7 and 8 keep their buffer in a shared
// block a client maps: the stream hands the block out and publishes the
// frames it has read into the header's second word. Other kinds have no
// shared block.
TEST_F(WaveStreamTest, SharedBufferStreamsPublishTheirReadPositionInFrames) {
    StartBoard(0xA104);
    WAVEFORMATEX ac3{};
    ac3.wFormatTag = 0x0092;
    ac3.nChannels = 2;
    ac3.wBitsPerSample = 16;
    ac3.nBlockAlign = 4;
    ac3.nSamplesPerSec = 48000;
    ac3.nAvgBytesPerSec = 48000 * 4;
    PMINIPORTEXT ext = Context()->MiniportExts[PAIR_SLOT_ANALOG];
    for (ULONG kind : {0u, 7u, 8u}) {
        SCOPED_TRACE(kind);
        const bool shared = kind != 0;
        PUNKNOWN stream = nullptr;
        PDMACHANNEL channel = nullptr;
        PSERVICEGROUP group = nullptr;
        ASSERT_EQ(ext->NewInternalStream(&stream, &channel, &group, &ac3, FALSE, kind, 4 * 2048), STATUS_SUCCESS);
        ASSERT_EQ(channel->AllocateBuffer(8192, nullptr), STATUS_SUCCESS);
        PSHAREDBUFFER block = nullptr;
        EXPECT_EQ(NT_SUCCESS(stream->QueryInterface(IID_ISharedBuffer, reinterpret_cast<PVOID*>(&block))), shared);
        if (block != nullptr) {
            EXPECT_EQ(block->GetData(), channel->SystemAddress()) << "the stream's buffer is the shared block";
            EXPECT_EQ(block->GetSize(), 8192u);
        }
        auto stateful = reinterpret_cast<PMINIPORTWAVECYCLICSTREAM>(stream);
        ASSERT_EQ(stateful->SetState(KSSTATE_RUN), STATUS_SUCCESS);
        for (int step = 0; step < 3; ++step) {
            wdk::clock::AdvanceMilliseconds(12);
            ULONG position = 0;
            ASSERT_EQ(stateful->GetPosition(&position), STATUS_SUCCESS);
            if (block != nullptr) {
                const ULONG frames = static_cast<const ULONG*>(block->GetData())[-1];
                EXPECT_EQ(frames, position / 4) << "step " << step;
                EXPECT_NE(frames, 0u) << "step " << step;
            }
        }
        ASSERT_EQ(stateful->SetState(KSSTATE_STOP), STATUS_SUCCESS);
        if (block != nullptr) {
            block->Release();
        }
        channel->Release();
        group->Release();
        stream->Release();
    }
}

TEST(GainHelpers, LevelsBecomeInterpolatedGains) {
    const LONG dB = 65536;
    struct Case {
        LONG a;
        LONG b;
        ULONG gain;
    } cases[] = {{0, 0, 0xFFFF},    {-6 * dB, 0, 0x804D},    {-3 * dB, -3 * dB, 0x804D}, {5 * dB, 0, 0xFFFF},
                 {-100 * dB, 0, 0}, {-60 * dB, -40 * dB, 0}, {LONG(0x80000000), 0, 0}};
    for (const Case& c : cases) {
        EXPECT_EQ(DbPairToLinear(c.a, c.b), c.gain) << c.a << " + " << c.b;
    }
    const float oneDb = DbToLinearFloat(-1 * dB);
    const float twoDb = DbToLinearFloat(-2 * dB);
    EXPECT_NEAR(DbToLinearFloat(-3 * dB / 2), (oneDb + twoDb) / 2, 1e-4);
    EXPECT_NEAR(oneDb, std::pow(10.0, -1.0 / 20), 1e-4);
    EXPECT_EQ(DbToLinearFloat(0), 1.0f);
    EXPECT_EQ(DbToLinearFloat(LONG(0x80000000)), 0.0f);
}

// The class-A stream (the digital device's pins) refuses a format it could
// not divide by.
TEST_F(WaveStreamTest, ANewFormatWithoutABlockAlignIsRefused) {
    StartBoard(0xA104, {{WSTR("SpDigitalOut"), 1}}, u"AB_Wave");
    playback = 1;
    ASSERT_EQ(OpenPin(PcmFormat(48000, 2, 16)), STATUS_SUCCESS);
    KSDATAFORMAT_WAVEFORMATEX next = PcmFormat(44100, 2, 16);
    next.WaveFormatEx.nBlockAlign = 0;
    KSPROPERTY request{KSPROPSETID_Connection, KSPROPERTY_CONNECTION_DATAFORMAT, KSPROPERTY_TYPE_SET};
    ULONG returned = 0;
    EXPECT_NE(
        wdk::iomgr::DeviceIoControl(pin, IOCTL_KS_PROPERTY, &request, sizeof(request), &next, sizeof(next), &returned),
        STATUS_SUCCESS);
    // The stream plays on in its format.
    const std::vector<BYTE> data = Ramp(48000 / 10, 2, 16);
    ExpectPlayedEquals(Play(data, 48000 * 4), data, 16);
}

}  // namespace
