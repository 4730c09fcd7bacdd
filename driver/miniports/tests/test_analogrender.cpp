// The analog miniport's render side on the simulated card: internal PCM
// streams play through the effect engine, which starts with the first and
// stops with the last at the format the digital output mode chooses; the
// mode itself (id 2) with its refusals, its lock and its persistence; and
// the streams that forbid digital output.
#include <algorithm>
#include <cstring>
#include <vector>

#include "analog.h"
#include "analog_access.h"
#include "board_fixture.h"
#include "burstcheck.h"
#include "ks.h"

namespace {

using wdk::iomgr::FileHandle;

// Passed to OpenFile as the client that opens the topology filter.
constexpr ULONG kClient = 11;
// Node indexes that NodeValue looks up: the tests read them to see what a mode or a stream's
// rights did to the digital output.
constexpr ULONG kDigitalSwitch = 58;
constexpr ULONG kSpdifMonitor = 62;

// The byte rate and the block size follow from the other fields: 48000 Hz, 2 channels and 16 bits
// give 192000 bytes a second and 4 bytes a frame.
WAVEFORMATEX Pcm(ULONG rate, USHORT channels, USHORT bits) {
    return {WAVE_FORMAT_PCM, channels, rate, rate * channels * bits / 8, USHORT(channels * bits / 8), bits, 0};
}

class AnalogRenderTest : public BoardTest {
protected:
    // Streams go first, then the topology handle, then the board under them. Clearing the vector
    // and zeroing the handle lets this run twice: the tests that loop over boards call it after
    // each case and gtest calls it once more at the end.
    void TearDown() override {
        for (PUNKNOWN stream : streams) {
            stream->Release();
        }
        streams.clear();
        if (topology != 0) {
            wdk::iomgr::CloseFile(topology);
            topology = 0;
        }
        BoardTest::TearDown();
    }

    // The settings are written after the card is added and before the driver starts, so the start
    // already sees them. A failed ASSERT in here leaves only this helper, not the test that called
    // it.
    void StartBoard(USHORT subsystem, std::initializer_list<std::pair<PCWSTR, ULONG>> settings = {}) {
        InstallFirmwareFiles();
        AddCard(Board(0x5E27, subsystem));
        for (const auto& [name, value] : settings) {
            WriteSetting(name, value);
        }
        ASSERT_EQ(Start(), STATUS_SUCCESS);
        for (const wdk::iomgr::DeviceInterface& entry : wdk::iomgr::EnumerateInterfaces()) {
            if (entry.referenceString == u"AA_Topology") {
                ASSERT_EQ(wdk::iomgr::OpenFile(kClient, entry.path, &topology), STATUS_SUCCESS);
            }
        }
    }

    // Takes the whole driver down and starts it again on the same card. Every stream and the
    // topology handle must be let go before the device is removed. No setting is written on the
    // way, so what the second start finds is what the first run stored.
    void Restart(USHORT subsystem) {
        for (PUNKNOWN stream : streams) {
            stream->Release();
        }
        streams.clear();
        wdk::iomgr::CloseFile(topology);
        topology = 0;
        ASSERT_EQ(wdk::iomgr::RemoveDevice(pdo), STATUS_SUCCESS);
        pdo = nullptr;
        wdk::iomgr::UnloadDriver(driver);
        driver = nullptr;
        wdk::iomgr::Reset();
        card->Detach();
        StartCard(Board(0x5E27, subsystem));
        for (const wdk::iomgr::DeviceInterface& entry : wdk::iomgr::EnumerateInterfaces()) {
            if (entry.referenceString == u"AA_Topology") {
                ASSERT_EQ(wdk::iomgr::OpenFile(kClient, entry.path, &topology), STATUS_SUCCESS);
            }
        }
    }

    CAnalogMiniport* Miniport() { return static_cast<CAnalogMiniport*>(Context()->MiniportExts[PAIR_SLOT_ANALOG]); }

    // The mode travels in the first byte of a 12-byte record whose other bytes are zero. The
    // status goes back unchecked, because some callers expect a refusal.
    NTSTATUS SetMode(UCHAR mode) {
        UCHAR record[12] = {mode};
        KSPROPERTY property{KSPROPSETID_LxAudio, 2, KSPROPERTY_TYPE_SET};
        ULONG returned = 0;
        return wdk::iomgr::DeviceIoControl(topology, IOCTL_KS_PROPERTY, &property, sizeof(property), record,
                                           sizeof(record), &returned);
    }
    // A failed read returns 0, which is also the value of a real mode; the EXPECT is what tells
    // the two apart.
    UCHAR Mode() {
        UCHAR record[12] = {};
        KSPROPERTY property{KSPROPSETID_LxAudio, 2, KSPROPERTY_TYPE_GET};
        ULONG returned = 0;
        EXPECT_EQ(wdk::iomgr::DeviceIoControl(topology, IOCTL_KS_PROPERTY, &property, sizeof(property), record,
                                              sizeof(record), &returned),
                  STATUS_SUCCESS);
        return record[0];
    }

    // Reads the miniport's node store directly rather than through a property request. A missing
    // node gives MAXULONG, which matches none of the values the tests expect, and only the left
    // value is looked at.
    ULONG NodeValue(ULONG index) {
        NodeValueRecord* record = nullptr;
        EXPECT_EQ(FindTopologyNode(Miniport()->NodeStore(), index, &record), STATUS_SUCCESS) << index;
        return record != nullptr ? record->Left : MAXULONG;
    }

    // An internal PCM stream of the analog device, running a tone.
    CRenderStream* Internal(WAVEFORMATEX format, ULONG kind = RENDER_STREAM_INTERNAL) {
        // The samples form a sawtooth of 37 steps from -5000 to 5800, so a buffer that gets
        // through holds bytes other than zero. The kind is passed on unchanged.
        PUNKNOWN stream =
            CAnalogMiniportTestAccess::InternalStream(Context()->MiniportExts[PAIR_SLOT_ANALOG], format, kind,
                                                      [](ULONG i) { return SHORT((i % 37) * 300 - 5000); });
        EXPECT_NE(stream, nullptr);
        // EXPECT_NE does not end the test, so callers have to check the result before they use it.
        if (stream == nullptr) {
            return nullptr;
        }
        // The fixture keeps this reference and TearDown releases it. A test that releases a stream
        // itself must also take it out of the vector.
        streams.push_back(stream);
        // The pointer is first taken as the stream interface it stands for, and only then cast
        // down, so that the second cast can adjust it to the start of the CRenderStream.
        return static_cast<CRenderStream*>(reinterpret_cast<PMINIPORTWAVECYCLICSTREAM>(stream));
    }

    FileHandle topology = 0;
    std::vector<PUNKNOWN> streams;
};

TEST_F(AnalogRenderTest, TheEngineStartsWithTheFirstStreamAtTheModesFormatAndStopsWithTheLast) {
    struct Case {
        ULONG mode;
        ULONG bits;
        ULONG speakers;
        ULONG rate;
        USHORT channels;
    } cases[] = {{1, 16, 4, 48000, 2}, {2, 16, 4, 44100, 2}, {64, 24, 6, 96000, 6}};
    // The two streams run at 48000 and 44100 Hz, so in each case at least one differs from the
    // engine. Mode 2 gives 44100 Hz although the first stream has 48000, which shows that the mode
    // sets the rate and not the stream.
    for (const Case& c : cases) {
        StartBoard(
            0xA104,
            {{WSTR("SpDigitalOut"), c.mode}, {WSTR("PcmBitDepth"), c.bits}, {WSTR("SpeakerConfig"), c.speakers}});
        CRenderStream* first = Internal(Pcm(48000, 2, 16));
        CRenderStream* second = Internal(Pcm(44100, 2, 16));
        ASSERT_NE(second, nullptr);
        ASSERT_EQ(first->SetState(KSSTATE_RUN), STATUS_SUCCESS);
        ASSERT_EQ(second->SetState(KSSTATE_RUN), STATUS_SUCCESS);
        wdk::clock::AdvanceMilliseconds(100);
        EXPECT_TRUE(card->Dma().Channel(0)->IsRunning());
        const card::PlayedSignal played = card->Dma().TakePlayed(0);
        EXPECT_EQ(played.format.sampleRate, c.rate);
        EXPECT_EQ(played.format.channels, c.channels);
        // At least one byte must differ from zero. An empty recording fails too, since its count
        // of 0 equals its size of 0.
        EXPECT_NE(std::count(played.bytes.begin(), played.bytes.end(), 0), ptrdiff_t(played.bytes.size()))
            << "the voices' tone reaches the card";
        // The voices pulled what they played from the streams' buffers.
        ULONG position = 0;
        first->GetPosition(&position);
        EXPECT_NE(position, 0u);

        ASSERT_EQ(first->SetState(KSSTATE_STOP), STATUS_SUCCESS);
        streams[0]->Release();
        // Erasing the first entry moves the second stream to index 0, so the next release is the
        // second stream's.
        streams.erase(streams.begin());
        wdk::clock::AdvanceMilliseconds(10);
        EXPECT_TRUE(card->Dma().Channel(0)->IsRunning()) << "one stream still plays";
        // This stream is still in RUN: its release alone has to end its playing and, as it is the
        // last, stop the engine.
        streams[0]->Release();
        streams.clear();
        wdk::clock::AdvanceMilliseconds(10);
        EXPECT_FALSE(card->Dma().Channel(0)->IsRunning()) << "the last stream stopped the engine";
        // The next case starts a board of its own, so this one has to be gone first.
        TearDown();
    }
}

TEST_F(AnalogRenderTest, DigitalOutputModesAreStoredAndANonModeChangesNothing) {
    StartBoard(0xA104);
    EXPECT_EQ(Mode(), 64) << "the default";
    // The rows build on each other: a refused request must leave the mode of the row before.
    // Request 3 keeps mode 4 with its monitor on, and request 200 keeps mode 0 with the switch
    // off.
    struct Case {
        UCHAR request;
        NTSTATUS status;
        UCHAR mode;
        ULONG digitalSwitch;
        ULONG monitor;
    } cases[] = {
        {1, STATUS_SUCCESS, 1, 1, 0},   {4, STATUS_SUCCESS, 4, 1, 1},        {3, STATUS_UNSUCCESSFUL, 4, 1, 1},
        {0, STATUS_SUCCESS, 0, 0, 0},   {200, STATUS_UNSUCCESSFUL, 0, 0, 0}, {128, STATUS_SUCCESS, 128, 1, 0},
        {64, STATUS_SUCCESS, 64, 1, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SetMode(c.request), c.status) << int(c.request);
        EXPECT_EQ(Mode(), c.mode) << int(c.request);
        EXPECT_EQ(NodeValue(kDigitalSwitch), c.digitalSwitch) << int(c.request);
        EXPECT_EQ(NodeValue(kSpdifMonitor), c.monitor) << int(c.request);
    }
    // The table ends on 64, which is also the default. Mode 1 differs from it, so a setting lost
    // in the restart would show.
    ASSERT_EQ(SetMode(1), STATUS_SUCCESS);
    Restart(0xA104);
    EXPECT_EQ(Mode(), 1) << "SpDigitalOut is kept over a restart";
}

TEST_F(AnalogRenderTest, AModeChangeMovesTheRunningEngineToItsRate) {
    StartBoard(0xA104);
    CRenderStream* stream = Internal(Pcm(48000, 2, 16));
    ASSERT_NE(stream, nullptr);
    ASSERT_EQ(stream->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    // The first pass sets the mode the board already has and so confirms the starting rate; the
    // later ones change it under a running stream.
    for (const auto& [mode, rate] : {std::pair<UCHAR, ULONG>{64, 96000}, {1, 48000}, {2, 44100}, {64, 96000}}) {
        ASSERT_EQ(SetMode(mode), STATUS_SUCCESS);
        wdk::clock::AdvanceMilliseconds(20);
        // Discards what was played around the change, so that the format checked below belongs to
        // the new mode alone.
        card->Dma().TakePlayed(0);
        wdk::clock::AdvanceMilliseconds(20);
        EXPECT_EQ(card->Dma().TakePlayed(0).format.sampleRate, rate) << int(mode);
    }
}

// Direct outputs announce their format: while any is announced the engine
// runs at the kept format's rate. An announcement without a format keeps the
// last one, and a withdrawal with none announced leaves the count at 0.
TEST_F(AnalogRenderTest, AnnouncedStreamFormatsSetTheEngineRateWhileAnyIsAnnounced) {
    StartBoard(0xA104);
    // Mode 1 runs the engine at 48000 Hz, which differs from both announced rates, so each step
    // shows whether an announcement is in force.
    ASSERT_EQ(SetMode(1), STATUS_SUCCESS);
    CRenderStream* stream = Internal(Pcm(48000, 2, 16));
    ASSERT_NE(stream, nullptr);
    ASSERT_EQ(stream->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    PANALOGNODECONTROL control = nullptr;
    ASSERT_EQ(Context()->MiniportExts[PAIR_SLOT_ANALOG]->QueryInterface(IID_IAnalogNodeControl,
                                                                        reinterpret_cast<PVOID*>(&control)),
              STATUS_SUCCESS);
    WAVEFORMATEX cd = Pcm(44100, 2, 16), high = Pcm(96000, 2, 24);
    // The count goes 1, 2, 1, 0, 0, 1, 0. The fifth step withdraws with none announced; had the
    // count dropped to -1 there, the 96000 Hz announcement would only bring it back to 0 and the
    // rate would stay at 48000. The last step passes a format with a withdrawal, and the engine
    // still returns to the mode's rate.
    struct Step {
        ULONG open;
        PWAVEFORMATEX format;
        ULONG rate;
    } steps[] = {
        {1, &cd, 44100},     {1, nullptr, 44100}, {0, nullptr, 44100}, {0, nullptr, 48000},
        {0, nullptr, 48000}, {1, &high, 96000},   {0, &cd, 48000},
    };
    for (const Step& step : steps) {
        EXPECT_EQ(control->NotifyStreamFormat(step.open, step.format), STATUS_SUCCESS);
        wdk::clock::AdvanceMilliseconds(20);
        card->Dma().TakePlayed(0);
        wdk::clock::AdvanceMilliseconds(20);
        EXPECT_EQ(card->Dma().TakePlayed(0).format.sampleRate, step.rate)
            << step.open << " " << (step.format != nullptr ? step.format->nSamplesPerSec : 0);
    }
    control->Release();
}

TEST_F(AnalogRenderTest, TheFrontPanelLockTurnsFreeRatesIntoFortyEightKilohertz) {
    StartBoard(0xA104, {{WSTR("PanelConfig"), 1}, {WSTR("FrontPanelSampleRateLimit"), 48000}});
    EXPECT_EQ(Mode(), 1) << "the stored 96 kHz mode gives way to the lock";
    // Under the lock this request is not refused: it succeeds and mode 1 takes its place. Mode 16
    // below goes through as it is and reaches the stored setting.
    ASSERT_EQ(SetMode(64), STATUS_SUCCESS);
    EXPECT_EQ(Mode(), 1);
    ASSERT_EQ(SetMode(16), STATUS_SUCCESS);
    EXPECT_EQ(Mode(), 16);
    ULONG stored = 0;
    ASSERT_TRUE(ReadSetting(WSTR("SpDigitalOut"), &stored));
    EXPECT_EQ(stored, 16u);
}

TEST_F(AnalogRenderTest, DigitalOutputStaysOffUntilTheLastStreamThatForbidsItAllowsIt) {
    StartBoard(0xA104);
    CRenderStream* first = Internal(Pcm(48000, 2, 16));
    CRenderStream* second = Internal(Pcm(48000, 2, 16));
    ASSERT_NE(second, nullptr);
    // The third field is the one that disables digital output; copy protection stays off in both
    // records.
    DRMRIGHTS forbid{FALSE, 0, TRUE};
    DRMRIGHTS allow{FALSE, 0, FALSE};
    EXPECT_EQ(NodeValue(kDigitalSwitch), 1u);
    ASSERT_EQ(first->SetContentId(1, &forbid), STATUS_SUCCESS);
    EXPECT_EQ(NodeValue(kDigitalSwitch), 0u);
    ASSERT_EQ(second->SetContentId(2, &forbid), STATUS_SUCCESS);
    // The new rights replace the ones this stream set before, so of two streams that forbid, one
    // is left.
    ASSERT_EQ(first->SetContentId(3, &allow), STATUS_SUCCESS);
    EXPECT_EQ(NodeValue(kDigitalSwitch), 0u) << "the second stream still forbids it";
    // A stream that goes gives its rights back.
    streams[1]->Release();
    // Internal adds streams in order, so the last entry is the second stream; dropping it keeps
    // TearDown from releasing it again.
    streams.pop_back();
    EXPECT_EQ(NodeValue(kDigitalSwitch), 1u);
    EXPECT_EQ(Mode(), 64) << "the mode itself is unchanged";
}

// The AC-3 mode codes what the engine renders: the card plays IEC 61937
// bursts marked non-audio at 48 kHz. A PCM mode, and the DTS mode on a board
// without DTS, play PCM.
TEST_F(AnalogRenderTest, TheAc3ModePlaysBurstsAndOtherModesPlayPcm) {
    struct Case {
        USHORT board;
        ULONG mode;
        bool bursts;
    } cases[] = {{0xA101, 16, true}, {0xA101, 1, false}, {0xA104, 32, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.board << " mode " << std::dec << c.mode);
        StartBoard(c.board, {{WSTR("SpDigitalOut"), c.mode}});
        CRenderStream* stream = Internal(Pcm(48000, 2, 16));
        ASSERT_NE(stream, nullptr);
        ASSERT_EQ(stream->SetState(KSSTATE_RUN), STATUS_SUCCESS);
        // An AC-3 burst stands for 1536 frames, 32 ms at 48 kHz. The 200 ms thus have room for
        // about six, and the check below asks for two to allow for the start.
        wdk::clock::AdvanceMilliseconds(200);
        const card::PlayedSignal played = card->Dma().TakePlayed(0);
        EXPECT_EQ(played.nonAudio, c.bursts);
        EXPECT_EQ(played.format.sampleRate, 48000u);
        // The check runs on the PCM cases too, where it must find no burst at all.
        const burstcheck::Report report = burstcheck::Check(played.bytes.data(), played.bytes.size());
        if (c.bursts) {
            EXPECT_EQ(played.format.channels, 2);
            EXPECT_EQ(played.format.containerBytes, 2);
            for (const std::string& error : report.errors) {
                ADD_FAILURE() << error;
            }
            EXPECT_GE(report.bursts.size(), 2u);
            EXPECT_EQ(report.gaps, 0u);
        } else {
            EXPECT_TRUE(report.bursts.empty());
        }
        ASSERT_EQ(stream->SetState(KSSTATE_STOP), STATUS_SUCCESS);
        TearDown();
    }
}

}  // namespace
