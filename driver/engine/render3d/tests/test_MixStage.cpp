// The 3D mix stage with real voices and panners: a tone from a voice at
// every mix rate reaches the channel buffers at every output rate, formats
// the stage refuses, the groups it builds, frame planning and the fixed
// answers of its forwarders.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <vector>

#include <wdk/sim.h>

#include "FxHighRateSink.h"
#include "FxMixStage.h"
#include "VoiceFixture.h"

using namespace fxtest;

namespace {

class MixStageTest : public ::testing::Test {
protected:
    void TearDown() override {
        if (m_Voice != NULL) {
            m_Voice->Release();
        }
        if (m_Stage != NULL) {
            m_Stage->NonDelegatingRelease();
        }
    }
    VOID MakeStage(ULONG OutputRate, ULONG Channels, ULONG SpeakerMode = 0) {
        m_Stage = new CFx3DMixBus();
        m_Stage->NonDelegatingAddRef();
        ASSERT_EQ(0, m_Stage->Init(&m_Host.params, 4, OutputRate, Channels, SpeakerMode));
        m_Host.Place = [this](IFxSourceNode* Node, PWAVEFORMATEX Format) {
            return m_Stage->AttachVoice(Node, Format, m_Is3D, 4);
        };
    }
    // A 1 kHz tone of amplitude 10000 from a mono voice at Rate.
    VOID MakeVoice(ULONG Rate, ULONG Is3D) {
        m_Is3D = Is3D;
        const ULONG frames = Rate * 2;
        for (ULONG n = 0; n < frames; ++n) {
            m_Source.samples.push_back(LONG(lround(10000.0 * sin(2 * M_PI * 1000.0 * n / Rate))));
        }
        WAVEFORMATEXTENSIBLE format = MakeFormat(1, 16, Rate);
        PUNKNOWN out = NULL;
        ASSERT_EQ(0, FxCreateVoice(&m_Host, Is3D ? FX_VOICE_MODE_3D : FX_VOICE_MODE_STEREO, &out, &m_Source,
                                   &format.Format, Is3D, 0));
        m_Voice = AsVoice(out);
        ASSERT_TRUE(m_Voice->HasSink());
        ASSERT_EQ(0, m_Voice->Start());
    }
    // Periods of the output rate's block into two channel buffers.
    std::vector<FLOAT> Run(ULONG OutputRate, ULONG Periods) {
        const ULONG block = OutputRate == 192000 ? 512 : OutputRate == 96000 ? 256 : 128;
        std::vector<FLOAT> left(block), right(block), out;
        FLOAT* buffers[2] = {left.data(), right.data()};
        for (ULONG p = 0; p < Periods; ++p) {
            m_Stage->MixChannels(buffers, block);
            out.insert(out.end(), left.begin(), left.end());
        }
        return out;
    }

    TestHost m_Host;
    TestSource m_Source{1, 16};
    CFx3DMixBus* m_Stage = NULL;
    CFxVoice* m_Voice = NULL;
    ULONG m_Is3D = 0;
};

// Amplitude of Frequency in Signal by a least-squares sine fit, and the
// residual's level below it in dB.
VOID FitTone(const std::vector<FLOAT>& Signal, ULONG Rate, DOUBLE Frequency, DOUBLE* Amplitude, DOUBLE* SnrDb) {
    DOUBLE s = 0, c = 0;
    const size_t n = Signal.size();
    for (size_t i = 0; i < n; ++i) {
        s += Signal[i] * sin(2 * M_PI * Frequency * i / Rate);
        c += Signal[i] * cos(2 * M_PI * Frequency * i / Rate);
    }
    s *= 2.0 / n, c *= 2.0 / n;
    DOUBLE residual = 0, power = 0;
    for (size_t i = 0; i < n; ++i) {
        const DOUBLE fit = s * sin(2 * M_PI * Frequency * i / Rate) + c * cos(2 * M_PI * Frequency * i / Rate);
        residual += (Signal[i] - fit) * (Signal[i] - fit);
        power += fit * fit;
    }
    *Amplitude = sqrt(s * s + c * c);
    *SnrDb = 10 * log10(power / (residual + 1e-30));
}

TEST_F(MixStageTest, AToneFromEveryMixRateReachesEveryOutputRate) {
    for (ULONG output : {44100u, 48000u, 96000u, 192000u}) {
        for (ULONG rate : {11025u, 22050u, 44100u, 48000u, 96000u, 192000u}) {
            SCOPED_TRACE(::testing::Message() << rate << " Hz into " << output << " Hz");
            m_Source.samples.clear();
            m_Source.position = 0;
            MakeStage(output, 2);
            MakeVoice(rate, 0);
            EXPECT_EQ(rate, m_Voice->RenderFormat().Format.nSamplesPerSec);
            const ULONG periods = output / 128 / (output >= 96000 ? output / 48000 : 1) / 4;  // about 0.25 s
            std::vector<FLOAT> out = Run(output, periods);
            out.erase(out.begin(), out.begin() + out.size() / 3);  // past the filters' start
            DOUBLE amplitude, snr;
            FitTone(out, output, 1000.0, &amplitude, &snr);
            EXPECT_NEAR(20 * log10(amplitude / 10000.0), 0.0, 0.7);
            EXPECT_GT(snr, 40.0);
            printf("[ tone ] %6u Hz -> %6u Hz: level %+.3f dB, SNR %.1f dB\n", rate, output,
                   20 * log10(amplitude / 10000.0), snr);
            m_Voice->Release();
            m_Voice = NULL;
            m_Stage->NonDelegatingRelease();
            m_Stage = NULL;
        }
    }
}

// At 48 kHz a 22050 Hz voice's bus is converted up to 44100 and on to 48000:
// nothing else is active on the way.
TEST_F(MixStageTest, A22050HzVoiceReaches48kThrough44100) {
    MakeStage(48000, 2);
    MakeVoice(22050, 1);
    Run(48000, 4);
    EXPECT_TRUE(m_Stage->MainBus(22050)->IsActive());
    EXPECT_TRUE(m_Stage->MainBus(44100)->IsActive());
    EXPECT_TRUE(m_Stage->MainBus(48000)->IsActive());
    EXPECT_FALSE(m_Stage->MainBus(11025)->IsActive());
    EXPECT_FALSE(m_Stage->MainBus(96000)->IsActive());
    EXPECT_GT(m_Stage->MainBus(44100)->GetFifoLevel(), 0u);
}

TEST_F(MixStageTest, RefusedFormatsGroupsAndForwarders) {
    MakeStage(48000, 2);
    for (auto [bits, rate] : {std::pair{24u, 44100u}, {8u, 44100u}, {16u, 32000u}}) {
        WAVEFORMATEX format = {WAVE_FORMAT_PCM, 1, rate, 0, 0, USHORT(bits), 0};
        EXPECT_EQ(FXERR_RENDERER_REFUSED, m_Stage->AttachVoice(NULL, &format, 0, 4)) << bits << " " << rate;
    }
    EXPECT_EQ(6u, m_Stage->GroupCount());
    EXPECT_EQ(E_OUTOFMEMORY, m_Stage->Start());  // no parent link
    EXPECT_EQ(E_NOTIMPL, m_Stage->Fill());
    EXPECT_EQ(0u, m_Stage->Flush());
    EXPECT_TRUE(m_Stage->PositionTest());
    m_Stage->NonDelegatingRelease();

    // Speaker mode 1: three groups whatever the record says.
    m_Host.params.BusGroupCount = 6;
    MakeStage(44100, 2, 1);
    EXPECT_EQ(3u, m_Stage->GroupCount());
    EXPECT_EQ(nullptr, m_Stage->MainBus(48000));
    EXPECT_EQ(0u, m_Stage->FramesFor48k(128));
    m_Stage->NonDelegatingRelease();

    // Output 44100 with an empty 48 kHz queue asks that group for twice the
    // frames.
    MakeStage(44100, 2);
    EXPECT_EQ(256u, m_Stage->FramesFor48k(128));
    EXPECT_EQ(128u, m_Stage->FramesFor44k(128));
}

// The high-rate node's sink adds the node's pair into the output stage's
// buffers while the node is started, and nothing before.
TEST_F(MixStageTest, HighRateSinkAddsTheNodesPairWhileStarted) {
    MakeStage(96000, 2);
    MakeVoice(96000, 0);
    IFxHighRateSink* sink = NULL;
    ASSERT_EQ(0, FxCreateHighRateSink(m_Stage, &sink));
    m_Stage->SetSink(sink);
    std::vector<FLOAT> left(256, 1.0f), right(256, 1.0f);
    sink->MixInto(left.data(), right.data(), 256, 0);
    EXPECT_EQ(1.0f, left[100]);
    ASSERT_EQ(0, m_Stage->Start());
    std::vector<FLOAT> tone;
    for (int block = 0; block < 40; ++block) {
        std::fill(left.begin(), left.end(), 1.0f);
        sink->MixInto(left.data(), right.data(), 256, 0);
        for (FLOAT v : left) {
            tone.push_back(v - 1.0f);
        }
    }
    tone.erase(tone.begin(), tone.begin() + 2048);
    DOUBLE amplitude, snr;
    FitTone(tone, 96000, 1000.0, &amplitude, &snr);
    EXPECT_NEAR(20 * log10(amplitude / 10000.0), 0.0, 0.1);
    m_Stage->SetSink(NULL);
    sink->Release();
}

}  // namespace
