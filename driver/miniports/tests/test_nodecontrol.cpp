// The adapter's node control behind the analog topology: stored node values
// reach the chip at start, the record-source list answers ids 42-44, and the
// S/PDIF input's rate is read while it is the record source.
#include <cstring>
#include <initializer_list>
#include <vector>

#include "analog.h"
#include "board_fixture.h"
#include "halcontrol.h"

namespace {

using wdk::iomgr::FileHandle;

constexpr ULONG kClient = 31;
constexpr ULONG kMinus10Db = 0xFFF60000;
constexpr ULONG kMinus20Db = 0xFFEC0000;

class NodeControlTest : public BoardTest {
protected:
    void TearDown() override {
        if (topology != 0) {
            wdk::iomgr::CloseFile(topology);
            topology = 0;
        }
        BoardTest::TearDown();
    }

    void OpenTopology() {
        for (const wdk::iomgr::DeviceInterface& entry : wdk::iomgr::EnumerateInterfaces()) {
            if (entry.referenceString == u"AA_Topology") {
                ASSERT_EQ(wdk::iomgr::OpenFile(kClient, entry.path, &topology), STATUS_SUCCESS);
            }
        }
        ASSERT_NE(topology, 0u);
    }

    NTSTATUS Property(ULONG id, ULONG flags, PVOID value, ULONG bytes, ULONG* returned = nullptr) {
        KSPROPERTY property{KSPROPSETID_LxAudio, id, flags};
        ULONG got = 0;
        NTSTATUS status =
            wdk::iomgr::DeviceIoControl(topology, IOCTL_KS_PROPERTY, &property, sizeof(property), value, bytes, &got);
        if (returned != nullptr) {
            *returned = got;
        }
        return status;
    }

    ULONG DspParameter(USHORT slot) { return card->Dsp()->Parameter(slot).value_or(0xDEAD); }

    FileHandle topology = 0;
};

TEST_F(NodeControlTest, StoredMasterValuesReachTheDspAtStart) {
    struct Case {
        ULONG mute;
        ULONG left;
        ULONG right;
    } cases[] = {
        {0, Codec47028::CoarseGain(LONG(kMinus10Db)), Codec47028::CoarseGain(LONG(kMinus20Db))},
        {1, DSP_SILENCE_GAIN, DSP_SILENCE_GAIN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mute);
        AddCard(Board(0x5E27, 0xA101));
        WriteSetting(WSTR("MasterVolL"), kMinus10Db);
        WriteSetting(WSTR("MasterVolR"), kMinus20Db);
        WriteSetting(WSTR("MasterMute"), c.mute);
        ASSERT_EQ(Start(), STATUS_SUCCESS);
        EXPECT_EQ(DspParameter(0xD7), c.left);
        EXPECT_EQ(DspParameter(0xD8), c.right);
        TearDown();
    }
}

TEST_F(NodeControlTest, UnmutingWritesBackTheLastMasterLevel) {
    AddCard(Board(0x5E27, 0xA101));
    WriteSetting(WSTR("MasterVolL"), kMinus10Db);
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    CHalControlObject* control = Adapter()->HalControlObject();
    ULONG muted = 1;
    ASSERT_EQ(control->NotifyNodeValue(&muted, nullptr, 21), STATUS_SUCCESS);
    EXPECT_EQ(DspParameter(0xD7), DSP_SILENCE_GAIN);
    ULONG level = kMinus20Db;
    ASSERT_EQ(control->NotifyNodeValue(&level, nullptr, 20), STATUS_SUCCESS);
    EXPECT_EQ(DspParameter(0xD7), DSP_SILENCE_GAIN) << "a level change while muted is only remembered";
    muted = 0;
    ASSERT_EQ(control->NotifyNodeValue(&muted, nullptr, 21), STATUS_SUCCESS);
    EXPECT_EQ(DspParameter(0xD7), Codec47028::CoarseGain(LONG(kMinus20Db)));
}

// Without the DSP, the topology's master nodes have no hardware of their own.
TEST_F(NodeControlTest, BoardsWithoutTheDspDetachTheMasterNodes) {
    StartCard(Board(0x5E27, 0xA10B));
    CHalControlObject* control = Adapter()->HalControlObject();
    EXPECT_EQ(control->Find(20)->Target, nullptr);
    EXPECT_EQ(control->Find(21)->Target, nullptr);
    EXPECT_NE(control->Find(23)->Target, nullptr) << "the record source still reaches the AC'97 codec";
    card->Spi().ClearTrace();
    card->TwoWire().ClearTrace();
    card->Ac97().ClearTrace();
    ULONG level = kMinus10Db;
    EXPECT_EQ(control->NotifyNodeValue(&level, &level, 20), STATUS_SUCCESS);
    EXPECT_TRUE(card->Spi().Trace().empty() && card->TwoWire().Trace().empty() && card->Ac97().Trace().empty());
    EXPECT_EQ(control->NotifyNodeValue(&level, nullptr, 13), STATUS_UNSUCCESSFUL) << "not in the table";
}

TEST_F(NodeControlTest, TheStoredMicrophoneBoostReachesTheAc97Codec) {
    for (ULONG boost : {0u, 1u}) {
        SCOPED_TRACE(boost);
        card::CardConfig config = Board(0x5E27, 0xA10B);
        config.Ac97Codecs = 3;
        AddCard(config);
        WriteSetting(WSTR("MicBoost"), boost);
        ASSERT_EQ(Start(), STATUS_SUCCESS);
        EXPECT_EQ(card->Ac97Device(1)->Register(0x0E) & 0x40, boost != 0 ? 0x40 : 0);
        TearDown();
    }
}

// A103's ADC takes the boost as a gain offset: with the microphone select on,
// +24 with boost and 0 without.
TEST_F(NodeControlTest, TheMicrophoneBoostOnA103IsAnAdcGainOffset) {
    StartCard(Board(0x5E27, 0xA103));
    CHalControlObject* control = Adapter()->HalControlObject();
    ULONG microphone = 4;
    ULONG select = 1;
    ASSERT_EQ(control->NotifyNodeValue(&microphone, nullptr, 23), STATUS_SUCCESS);
    ASSERT_EQ(control->NotifyNodeValue(&select, nullptr, 12), STATUS_SUCCESS);
    struct Case {
        ULONG boost;
        ULONG offset;
    } cases[] = {{1, 24}, {0, 0}};
    for (const Case& c : cases) {
        card->Spi().ClearTrace();
        ULONG boost = c.boost;
        ASSERT_EQ(control->NotifyNodeValue(&boost, nullptr, 10), STATUS_SUCCESS);
        EXPECT_EQ(SpiWords(0x8F), (std::vector<ULONG>{0x9E0700 | c.offset, 0x9E0800 | c.offset})) << c.boost;
    }
}

TEST_F(NodeControlTest, TheRecordSourceListAnswersIds42To44) {
    StartCard(Board(0x5E27, 0xA104));
    OpenTopology();
    ULONG needed = 0;
    ASSERT_EQ(Property(42, KSPROPERTY_TYPE_GET, &needed, sizeof(needed)), STATUS_SUCCESS);
    EXPECT_EQ(needed, 6u * 12 + 16);

    std::vector<ULONG> list(needed / 4, 0xAAAA);
    ASSERT_EQ(Property(42, KSPROPERTY_TYPE_GET, list.data(), needed), STATUS_SUCCESS);
    EXPECT_EQ(list, (std::vector<ULONG>{0, 1, 0, 6, 0, 0, 2, 1, 0, 3, 2, 0, 1, 3, 0, 4, 4, 0, 7, 5, 0, 5}));
    ASSERT_EQ(Property(43, KSPROPERTY_TYPE_GET, list.data(), needed), STATUS_SUCCESS);
    EXPECT_EQ(list, (std::vector<ULONG>{0, 1, 0, 6, 0, 0x40, 0x40, 1, 0x80, 0x80, 2, 1, 1, 3, 2, 2, 4, 8, 8, 5, 4, 4}));
    EXPECT_EQ(Property(42, KSPROPERTY_TYPE_GET, list.data(), needed - 4), STATUS_INVALID_PARAMETER);

    ULONG select[3] = {0, 0, 3};
    ASSERT_EQ(Property(44, KSPROPERTY_TYPE_SET, select, sizeof(select)), STATUS_SUCCESS);
    ULONG current[5] = {};
    ASSERT_EQ(Property(44, KSPROPERTY_TYPE_GET, current, sizeof(current)), STATUS_SUCCESS);
    EXPECT_EQ(std::vector<ULONG>(current, current + 5), (std::vector<ULONG>{0, 0, 3, 2, 2}));
    EXPECT_EQ(Property(44, KSPROPERTY_TYPE_GET, current, sizeof(current)), STATUS_INVALID_PARAMETER)
        << "answered once per selection";
    ULONG outside[3] = {0, 0, 6};
    EXPECT_EQ(Property(44, KSPROPERTY_TYPE_SET, outside, sizeof(outside)), STATUS_INVALID_PARAMETER);
}

// While the S/PDIF input is the record source, an input change makes the
// work item read the receiver's rate.
TEST_F(NodeControlTest, TheSpdifInputWorkItemReadsTheRateOnlyForItsSource) {
    StartCard(Board(0x5E27, 0xA104));
    CHalControlObject* control = Adapter()->HalControlObject();
    for (ULONG source : {2u, 9u}) {
        SCOPED_TRACE(source);
        ASSERT_EQ(control->NotifyNodeValue(&source, nullptr, 23), STATUS_SUCCESS);
        card->Registers().SetTracing(true);
        card->Registers().ClearTrace();
        card->SpdifIn().SetInput(0, true, source == 9 ? 44100 : 96000);
        wdk::clock::AdvanceMilliseconds(1);
        bool rateRead = false;
        for (const auto& access : card->Registers().Trace()) {
            rateRead |=
                !access.Write && (access.Offset == REG_SPDIF_IN_MEASURED || access.Offset == REG_SPDIF_IN_STATUS_RATE);
        }
        EXPECT_EQ(rateRead, source == 9);
    }
}

}  // namespace
