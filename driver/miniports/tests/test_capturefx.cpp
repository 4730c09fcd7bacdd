// The capture effects on the analog capture pin: the router runs the echo
// canceller and the vocal effect on what the chip records, as the parameter
// nodes have them set, before the pin's converter.
#include <cstring>
#include <vector>

#include "FxParamNode.h"
#include "analog.h"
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

class CaptureEffectsTest : public BoardTest {
protected:
    void TearDown() override {
        if (pin != 0) {
            wdk::iomgr::CloseFile(pin);
        }
        if (filter != 0) {
            wdk::iomgr::CloseFile(filter);
        }
        BoardTest::TearDown();
    }

    // A board that offers the echo canceller and the vocal effect.
    void StartBoard() {
        InstallFirmwareFiles();
        AddCard(Board(0x5E27, 0xA103));
        ASSERT_EQ(Start(), STATUS_SUCCESS);
        for (const wdk::iomgr::DeviceInterface& entry : wdk::iomgr::EnumerateInterfaces()) {
            if (entry.referenceString == u"AA_Wave") {
                ASSERT_EQ(wdk::iomgr::OpenFile(1, entry.path, &filter), STATUS_SUCCESS);
            }
        }
        ASSERT_NE(Node(100), nullptr);
        ASSERT_NE(Node(112), nullptr);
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

    FileHandle filter = 0;
    FileHandle pin = 0;
};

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

// Echo cancellation records 16-bit stereo at 48 kHz. Enabled by SET it runs
// whatever the record source; a record source other than a microphone stops
// it, and the microphone (right) then fills both channels.
TEST_F(CaptureEffectsTest, TheEchoCancellerRunsOnTheRecordingWhileEngaged) {
    StartBoard();
    // Left the reference, right its echo at half level.
    std::vector<INT32> source(48000 * 2 * 2);
    const std::vector<INT32> far = Noise(source.size() / 2, 7);
    for (size_t frame = 0; frame < far.size(); ++frame) {
        source[2 * frame] = far[frame];
        source[2 * frame + 1] = far[frame] / 2;
    }
    const ULONG five = 5;
    Node(100)->NotifyNodeValue(&five, nullptr, 23);
    ULONG settings[10] = {0, 0, 1, 0, 0x40A00000, 0x42000000, 0x40200000, 0x42800000, 0x0400000F, 0};
    ASSERT_EQ(Node(100)->SetProperty(settings, sizeof(settings), nullptr), STATUS_SUCCESS);

    const size_t frames = 48000;
    const std::vector<SHORT> engaged = Record(source, frames);
    double in = 0, out = 0;
    for (size_t frame = frames / 2; frame < frames; ++frame) {
        ASSERT_EQ(engaged[2 * frame], engaged[2 * frame + 1]) << "frame " << frame;
        const double mic = double(far[frame] / 2 >> 16);
        in += mic * mic;
        out += double(engaged[2 * frame]) * engaged[2 * frame];
    }
    EXPECT_LT(out, in / 100) << "at least 20 dB less echo";

    Node(100)->NotifyNodeValue(&five, nullptr, 23);
    const std::vector<SHORT> disengaged = Record(source, 4800);
    for (size_t frame = 0; frame < 4800; ++frame) {
        ASSERT_EQ(disengaged[2 * frame], SHORT((far[frame] / 2) >> 16)) << "frame " << frame;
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

}  // namespace
