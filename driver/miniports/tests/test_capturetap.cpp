// The capture tap on the simulated card: the recording source's gate brings
// what the chip records into the played signal and takes it out again; the
// refresh an HDMI set gives it; the capture-monitor mode; the tap's ring,
// its stream kind and a start that fails half-way.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "analog.h"
#include "analog_access.h"
#include "board_fixture.h"
#include "ks.h"
#include "pooltag.h"

namespace {

using wdk::iomgr::FileHandle;
using Access = CAnalogMiniportTestAccess;

constexpr ULONG kTopologyFlag = 0x10000000;  // KSPROPERTY_TYPE_TOPOLOGY
constexpr ULONG kRecordSource = 23;
// The default recording source records through capture channel 6.
constexpr ULONG kCaptureChannel = 6;

class Collector : public ICaptureSink {
public:
    VOID OnData(PUCHAR, ULONG) override {}
    NTSTATUS OnFormatChange(const WAVEFORMATEX*) override { return STATUS_SUCCESS; }
};

WAVEFORMATEX Pcm(ULONG rate, USHORT bits) {
    return {WAVE_FORMAT_PCM, 2, rate, rate * 2 * bits / 8, USHORT(2 * bits / 8), bits, 0};
}

class CaptureTapTest : public BoardTest {
protected:
    void TearDown() override {
        if (topology != 0) {
            wdk::iomgr::CloseFile(topology);
            topology = 0;
        }
        BoardTest::TearDown();
    }

    void StartBoard() {
        InstallFirmwareFiles();
        StartCard(Board(0x5E27, 0xA104));
        // Selecting the start's recording source arms the recording anti-pop,
        // whose 600 ms record silence: the cases record after it.
        wdk::clock::AdvanceMilliseconds(600);
        for (const wdk::iomgr::DeviceInterface& entry : wdk::iomgr::EnumerateInterfaces()) {
            if (entry.referenceString == u"AA_Topology") {
                ASSERT_EQ(wdk::iomgr::OpenFile(1, entry.path, &topology), STATUS_SUCCESS);
            }
        }
    }

    CAnalogMiniport* Miniport() { return static_cast<CAnalogMiniport*>(Context()->MiniportExts[PAIR_SLOT_ANALOG]); }

    NodeValueRecord* Record(ULONG control) {
        NodeValueRecord* record = nullptr;
        FindTopologyNode(Miniport()->NodeStore(), control, &record);
        return record;
    }

    ULONG Gate() {
        ULONG gate = MAXULONG;
        EXPECT_TRUE(Miniport()->GateNodeOf(Record(kRecordSource)->Left, TRUE, &gate));
        return gate;
    }

    // The gate switch through the topology filter, as a client sets it.
    NTSTATUS SetGate(ULONG value) {
        const ULONG gate = Gate();
        NodeValueRecord* record = Record(gate);
        EXPECT_NE(record, nullptr) << gate;
        if (record == nullptr) {
            return STATUS_NOT_FOUND;
        }
        struct {
            KSNODEPROPERTY node;
            ULONG channel[2];
        } request{{{KSPROPSETID_Audio, KSPROPERTY_AUDIO_AGC, KSPROPERTY_TYPE_SET | kTopologyFlag}, record->Node, 0},
                  {0, 0}};
        ULONG returned = 0;
        return wdk::iomgr::DeviceIoControl(topology, IOCTL_KS_PROPERTY, &request, sizeof(request), &value,
                                           sizeof(value), &returned);
    }

    struct Played {
        double level = 0;     // RMS of channel 0, full scale 1
        double residual = 0;  // the worst 2 ms window's share not on the tone
    };

    // Channel 0 of what the card plays over `ms`, measured against a tone of
    // `frequency`: in each 2 ms window the best-fitting sinusoid (and
    // offset) is taken out, and what remains is the window's residual.
    Played Measure(ULONG ms, double frequency) {
        card->Dma().TakePlayed(0);
        for (ULONG t = 0; t < ms; t += 2) {
            wdk::clock::AdvanceMilliseconds(2);
        }
        const card::PlayedSignal played = card->Dma().TakePlayed(0);
        const std::vector<INT32> samples = played.Samples();
        const ULONG channels = played.format.channels != 0 ? played.format.channels : 1;
        std::vector<double> x;
        for (size_t i = 0; i < samples.size(); i += channels) {
            x.push_back(samples[i] / 2147483648.0);
        }
        Played result;
        double sum = 0;
        for (double v : x) {
            sum += v * v;
        }
        result.level = x.empty() ? 0 : std::sqrt(sum / x.size());
        const size_t window = played.format.sampleRate / 500;
        const double w = 2 * M_PI * frequency / played.format.sampleRate;
        for (size_t start = 0; window != 0 && start + window <= x.size(); start += window) {
            // Least squares over {cos, sin, 1} by the normal equations.
            double m[3][4] = {};
            for (size_t n = 0; n < window; ++n) {
                const double basis[3] = {std::cos(w * (start + n)), std::sin(w * (start + n)), 1.0};
                for (int r = 0; r < 3; ++r) {
                    for (int c = 0; c < 3; ++c) {
                        m[r][c] += basis[r] * basis[c];
                    }
                    m[r][3] += basis[r] * x[start + n];
                }
            }
            for (int p = 0; p < 3; ++p) {
                for (int r = p + 1; r < 3; ++r) {
                    const double f = m[r][p] / m[p][p];
                    for (int c = p; c < 4; ++c) {
                        m[r][c] -= f * m[p][c];
                    }
                }
            }
            double k[3];
            for (int r = 2; r >= 0; --r) {
                k[r] = m[r][3];
                for (int c = r + 1; c < 3; ++c) {
                    k[r] -= m[r][c] * k[c];
                }
                k[r] /= m[r][r];
            }
            double energy = 0, error = 0;
            for (size_t n = 0; n < window; ++n) {
                const double v = x[start + n];
                const double fit = k[0] * std::cos(w * (start + n)) + k[1] * std::sin(w * (start + n)) + k[2];
                energy += v * v;
                error += (v - fit) * (v - fit);
            }
            if (energy > 0) {
                result.residual = std::max(result.residual, error / energy);
            }
        }
        return result;
    }

    FileHandle topology = 0;
};

TEST_F(CaptureTapTest, TheSourcesGateBringsItIntoThePlayedSignalAndTakesItOut) {
    StartBoard();
    ASSERT_TRUE(card->Dma().SetTone(kCaptureChannel, 1000.0, 0.5));
    ASSERT_EQ(Access::Tap(Miniport()), nullptr);
    ASSERT_EQ(SetGate(1), STATUS_SUCCESS);
    ASSERT_NE(Access::Tap(Miniport()), nullptr) << "the open gate starts the tap";
    wdk::clock::AdvanceMilliseconds(100);
    // Long enough for the stream's buffer to wrap several times.
    const Played on = Measure(300, 1000.0);
    EXPECT_GT(on.level, 0.05) << "the 1 kHz tone at half scale is heard";
    EXPECT_LT(on.residual, 0.01) << "without a gap or a jump";

    ASSERT_EQ(SetGate(0), STATUS_SUCCESS);
    EXPECT_EQ(Access::Tap(Miniport()), nullptr);
    wdk::clock::AdvanceMilliseconds(100);
    EXPECT_LT(Measure(200, 1000.0).level, 0.001) << "the closed gate leaves silence";

    // Open again and leave it open: the teardown closes the tap before the
    // router goes.
    ASSERT_EQ(SetGate(1), STATUS_SUCCESS);
    wdk::clock::AdvanceMilliseconds(100);
    EXPECT_GT(Measure(200, 1000.0).level, 0.05);
}

TEST_F(CaptureTapTest, ADigitalModeChangeMovesTheEngineAndRestartsTheTap) {
    StartBoard();
    ASSERT_TRUE(card->Dma().SetTone(kCaptureChannel, 1000.0, 0.5));
    ASSERT_EQ(SetGate(1), STATUS_SUCCESS);
    wdk::clock::AdvanceMilliseconds(50);
    card->Dma().TakePlayed(0);
    wdk::clock::AdvanceMilliseconds(20);
    EXPECT_EQ(card->Dma().TakePlayed(0).format.sampleRate, 96000u) << "the default mode 64";
    for (const auto& [mode, rate] : {std::pair<UCHAR, ULONG>{1, 48000}, {64, 96000}}) {
        UCHAR record[12] = {mode};
        KSPROPERTY property{KSPROPSETID_LxAudio, 2, KSPROPERTY_TYPE_SET};
        ULONG returned = 0;
        ASSERT_EQ(wdk::iomgr::DeviceIoControl(topology, IOCTL_KS_PROPERTY, &property, sizeof(property), record,
                                              sizeof(record), &returned),
                  STATUS_SUCCESS);
        EXPECT_NE(Access::Tap(Miniport()), nullptr) << "the tap came back";
        EXPECT_EQ(Record(Gate())->Left, 1u) << "the gate is open again";
        wdk::clock::AdvanceMilliseconds(100);
        card->Dma().TakePlayed(0);
        wdk::clock::AdvanceMilliseconds(20);
        EXPECT_EQ(card->Dma().TakePlayed(0).format.sampleRate, rate) << int(mode);
        const Played played = Measure(200, 1000.0);
        EXPECT_GT(played.level, 0.05) << int(mode);
        EXPECT_LT(played.residual, 0.01) << int(mode);
    }
}

// An HDMI set (id 114) refreshes a running tap: it is closed and opened
// again, its gate open as before, and goes on playing what the chip
// records. The centre/bass exchange follows the set's first word.
TEST_F(CaptureTapTest, AnHdmiSetRefreshesTheRunningTap) {
    StartBoard();
    ASSERT_TRUE(card->Dma().SetTone(kCaptureChannel, 1000.0, 0.5));
    ASSERT_EQ(SetGate(1), STATUS_SUCCESS);
    ASSERT_NE(Access::Tap(Miniport()), nullptr);
    auto opened = std::make_shared<int>(0);
    wdk::SetPoolAllocationFilter([opened](POOL_TYPE, SIZE_T bytes, ULONG tag) {
        *opened += tag == PoolTag("TOPO") && bytes == sizeof(CCaptureTap) ? 1 : 0;
        return true;
    });
    for (ULONG first : {1u, 0u}) {
        SCOPED_TRACE(first);
        const int before = *opened;
        ULONG hdmi[3] = {first, 0, 0};
        KSPROPERTY property{KSPROPSETID_LxAudio, 114, KSPROPERTY_TYPE_SET};
        ULONG returned = 0;
        EXPECT_EQ(wdk::iomgr::DeviceIoControl(topology, IOCTL_KS_PROPERTY, &property, sizeof(property), hdmi,
                                              sizeof(hdmi), &returned),
                  STATUS_NOT_IMPLEMENTED)
            << "the board has no HDMI controller: the control code's answer";
        EXPECT_EQ(*opened, before + 1) << "the tap opened again";
        EXPECT_NE(Access::Tap(Miniport()), nullptr);
        EXPECT_EQ(Record(Gate())->Left, 1u) << "the gate is open again";
        SPEAKER_RECORD speaker{};
        property = {KSPROPSETID_LxAudio, 4, KSPROPERTY_TYPE_GET};
        ASSERT_EQ(wdk::iomgr::DeviceIoControl(topology, IOCTL_KS_PROPERTY, &property, sizeof(property), &speaker,
                                              sizeof(speaker), &returned),
                  STATUS_SUCCESS);
        EXPECT_EQ(speaker.CenterBassXchg, first);
        wdk::clock::AdvanceMilliseconds(100);
        EXPECT_GT(Measure(200, 1000.0).level, 0.05) << "the tap plays on";
    }
    wdk::SetPoolAllocationFilter(nullptr);
}

TEST_F(CaptureTapTest, TheMonitorModeDecidesWithTheGate) {
    StartBoard();
    struct Case {
        ULONG mode;
        ULONG source;
        ULONG gateValue;
        bool tap;
    } cases[] = {
        {2, 3, 1, true},  {2, 3, 0, false},  {0, 3, 1, false},  {1, 3, 0, true},
        {1, 10, 0, true}, {2, 10, 0, false}, {1, 12, 0, false}, {1, 1, 0, true},
    };
    for (const Case& c : cases) {
        Record(kRecordSource)->Left = c.source;
        ULONG gate = MAXULONG;
        if (Miniport()->GateNodeOf(c.source, TRUE, &gate) && gate != MAXULONG && Record(gate) != nullptr) {
            Record(gate)->Left = c.gateValue;
        }
        ASSERT_EQ(Miniport()->SetMonitorMode(c.mode), STATUS_SUCCESS);
        EXPECT_EQ(Access::Tap(Miniport()) != nullptr, c.tap)
            << "mode " << c.mode << " source " << c.source << " gate " << c.gateValue;
    }
    ASSERT_EQ(Miniport()->SetMonitorMode(0), STATUS_SUCCESS);
}

TEST_F(CaptureTapTest, TheRingHoldsTwentyFiveMillisecondsAndTheMicrophoneUsesTheMixTap) {
    StartBoard();
    const CAPTURE_TAP_OWNER owner = {static_cast<PMINIPORTEXT>(Miniport()), Access::Store(Miniport()),
                                     Access::Router(Miniport())};
    struct Case {
        ULONG rate;
        ULONG source;
        ULONG ring;
        ULONG kind;
    } cases[] = {{48000, 3, 4800, 3}, {44100, 3, 4408, 3}, {48000, 4, 4800, 5}, {48000, 11, 4800, 5}};
    for (const Case& c : cases) {
        Record(kRecordSource)->Left = c.source;
        CCaptureTap* tap = CCaptureTap::Create(&owner);
        ASSERT_NE(tap, nullptr);
        const WAVEFORMATEX format = Pcm(c.rate, 16);
        ASSERT_EQ(tap->Open(&format), STATUS_SUCCESS) << c.rate;
        EXPECT_EQ(tap->RingSize(), c.ring) << c.rate;
        EXPECT_EQ(tap->ReadOffset(), c.ring - 1024) << c.rate;
        EXPECT_EQ(tap->StreamKind(), c.kind) << c.source;
        // An unchanged rate and width keep the ring where it is; a new one
        // starts it again.
        Collector reader;
        WAVEFORMATEX router{};
        ASSERT_EQ(Access::Router(Miniport())->RegisterStream(&reader, &router), STATUS_SUCCESS);
        Access::Router(Miniport())->UnregisterStream(&reader);
        wdk::clock::AdvanceMilliseconds(50);
        const ULONG moved = tap->ReadOffset();
        EXPECT_EQ(tap->OnFormatChange(&router), STATUS_SUCCESS);
        EXPECT_EQ(tap->ReadOffset(), moved);
        router = Pcm(router.nSamplesPerSec == 44100 ? 48000 : 44100, 16);
        EXPECT_EQ(tap->OnFormatChange(&router), STATUS_SUCCESS);
        EXPECT_EQ(tap->ReadOffset(), c.ring - 1024);
        CCaptureTap::Destroy(tap);
    }
}

TEST_F(CaptureTapTest, AnOpenThatFailsHalfWayLeavesNothingBehind) {
    StartBoard();
    const CAPTURE_TAP_OWNER owner = {static_cast<PMINIPORTEXT>(Miniport()), Access::Store(Miniport()),
                                     Access::Router(Miniport())};
    CCaptureTap* tap = CCaptureTap::Create(&owner);
    ASSERT_NE(tap, nullptr);
    // A width under a byte names no frame.
    WAVEFORMATEX format = Pcm(48000, 0);
    EXPECT_EQ(tap->Open(&format), STATUS_INVALID_PARAMETER);

    // Every router slot taken: the stream was opened, the registration fails.
    std::vector<std::unique_ptr<Collector>> clients;
    for (ULONG i = 0; i < 32; ++i) {
        clients.push_back(std::make_unique<Collector>());
        WAVEFORMATEX record{};
        ASSERT_EQ(Access::Router(Miniport())->RegisterStream(clients.back().get(), &record), STATUS_SUCCESS) << i;
    }
    format = Pcm(48000, 16);
    EXPECT_EQ(tap->Open(&format), STATUS_INSUFFICIENT_RESOURCES);
    ULONG render = 0, capture = 0, internal = 0;
    ASSERT_EQ(Miniport()->GetStreamState(&render, &capture, &internal), STATUS_SUCCESS);
    EXPECT_EQ(internal, 0u) << "the internal stream was released";
    EXPECT_EQ(tap->Close(), STATUS_SUCCESS) << "closing again finds nothing to release";
    for (const auto& client : clients) {
        Access::Router(Miniport())->UnregisterStream(client.get());
    }
    // The same record opens once a slot is free.
    EXPECT_EQ(tap->Open(&format), STATUS_SUCCESS);
    CCaptureTap::Destroy(tap);
}

}  // namespace
