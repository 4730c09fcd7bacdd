// Output routing through the private set: speaker configuration (id 4), the
// front-headphone flag (id 40) and the impedance mode (id 118) reach each
// board's relays, amplifiers, SPI, GPIO and DSP, and the anti-pop sequences
// mute and unmute around them.
#include <algorithm>
#include <cstring>
#include <vector>

#include "analog.h"
#include "board_fixture.h"
#include "streamengine.h"

namespace {

using wdk::iomgr::FileHandle;

// Client number under which the topology file is opened. The private-set requests in these tests
// go through that one handle.
constexpr ULONG kClient = 21;
// Compared with a transfer's Target exactly as it is, with no shift or mask.
constexpr UCHAR kAmplifier = 0x98;

class RoutingTest : public BoardTest {
protected:
    // The handle goes before the base class takes the card away. Zeroing it lets a test call
    // TearDown itself to change boards, as the anti-pop test does, without the framework's later
    // call closing it twice.
    void TearDown() override {
        if (topology != 0) {
            wdk::iomgr::CloseFile(topology);
            topology = 0;
        }
        BoardTest::TearDown();
    }

    // An ASSERT in here returns from this helper and not from the test, so after a failed start
    // the test still runs on, with topology left at 0.
    void StartBoard(USHORT subsystem) {
        if (subsystem == 0xA101) {
            InstallFirmwareFiles();
        }
        StartCard(Board(0x5E27, subsystem));
        wdk::clock::AdvanceMilliseconds(3000);  // the start's anti-pop sequences end
        for (const wdk::iomgr::DeviceInterface& entry : wdk::iomgr::EnumerateInterfaces()) {
            if (entry.referenceString == u"AA_Topology") {
                ASSERT_EQ(wdk::iomgr::OpenFile(kClient, entry.path, &topology), STATUS_SUCCESS);
            }
        }
        // If no interface carried the reference string the loop opened nothing, and this is where
        // it shows.
        ASSERT_NE(topology, 0u);
    }

    // The KSPROPERTY travels as the input buffer and the value as the output buffer, for a set as
    // well as for a get. The returned byte count is dropped, so callers here judge by the status.
    NTSTATUS Property(ULONG id, ULONG flags, PVOID value, ULONG bytes) {
        KSPROPERTY property{KSPROPSETID_LxAudio, id, flags};
        ULONG returned = 0;
        return wdk::iomgr::DeviceIoControl(topology, IOCTL_KS_PROPERTY, &property, sizeof(property), value, bytes,
                                           &returned);
    }
    // Reads the record, changes one field and writes it back, so the other fields keep what the
    // driver reported.
    NTSTATUS SetSpeakerConfig(ULONG config) {
        SPEAKER_RECORD record = {};
        EXPECT_EQ(Property(4, KSPROPERTY_TYPE_GET, &record, sizeof(record)), STATUS_SUCCESS);
        record.SpeakerConfig = config;
        return Property(4, KSPROPERTY_TYPE_SET, &record, sizeof(record));
    }
    // The flag is the third ULONG of a 12-byte value; the two before it are sent as zero.
    NTSTATUS SetFront(ULONG front) {
        ULONG words[3] = {0, 0, front};
        return Property(40, KSPROPERTY_TYPE_SET, words, sizeof(words));
    }
    NTSTATUS SetImpedance(ULONG mode) { return Property(118, KSPROPERTY_TYPE_SET, &mode, sizeof(mode)); }
    ULONG GetImpedance() {
        // Starts at a value no test expects, so a get that wrote nothing cannot pass for mode 0.
        ULONG mode = 0xFFFF;
        EXPECT_EQ(Property(118, KSPROPERTY_TYPE_GET, &mode, sizeof(mode)), STATUS_SUCCESS);
        return mode;
    }

    // The last value written to one of the headphone amplifier's registers.
    int Amplifier(UCHAR reg) {
        // -1 means the register was never written. A trace word holds the register above bit 16
        // and the value in the low byte: 0x1000E7 is register 0x10 set to 0xE7. The scan runs to
        // the end, so later writes replace earlier ones.
        int value = -1;
        for (const card::BusTransfer& transfer : card->TwoWire().Trace()) {
            if (transfer.Target == kAmplifier && (transfer.Word >> 16) == reg) {
                value = int(transfer.Word & 0xFF);
            }
        }
        return value;
    }
    USHORT Latch() { return card->Gpio().OutputLatch(); }
    std::vector<ULONG> HandWrittenSpi() { return SpiWords(0x8F); }

    // 0 while no topology file is open.
    FileHandle topology = 0;
};

// Headphones on the rear jack of a two-wire board with impedance mode 3.
TEST_F(RoutingTest, HeadphonesOnTheRearJackOfA104SetTheAmplifierAndTheRelays) {
    StartBoard(0xA104);
    // The jack is chosen before the impedance mode, because the mode is kept for the jack active
    // at that moment; that is why the stored setting below is the rear one.
    ASSERT_EQ(SetFront(0), STATUS_SUCCESS);
    ASSERT_EQ(SetSpeakerConfig(1), STATUS_SUCCESS);
    ASSERT_EQ(SetImpedance(3), STATUS_SUCCESS);
    EXPECT_EQ(Amplifier(0x10), 0xE7);
    EXPECT_EQ(Amplifier(0x11), 0xE7);
    EXPECT_EQ(GetImpedance(), 3u);
    ULONG stored = 0;
    ASSERT_TRUE(ReadSetting(WSTR("HpImpedanceModeRear"), &stored));
    EXPECT_EQ(stored, 3u);

    EXPECT_EQ(Latch() & 0x31, 0) << "the outputs are muted while the relays move";
    // Passes the 600 ms output delay of this board.
    wdk::clock::AdvanceMilliseconds(700);
    // The mask takes bits 1 and 7 together: bit 1 must be set and bit 7 clear.
    EXPECT_EQ(Latch() & 0x82, 0x02);
    EXPECT_EQ(Latch() & 0x31, 0x31) << "unmuted after the output delay";
}

TEST_F(RoutingTest, TwoSpeakersWithFrontHeadphonesOnA107) {
    StartBoard(0xA107);
    ASSERT_EQ(SetSpeakerConfig(4), STATUS_SUCCESS);
    ASSERT_EQ(SetFront(1), STATUS_SUCCESS);
    EXPECT_EQ(Amplifier(0x10), 0xE9);
    wdk::clock::AdvanceMilliseconds(900);
    // Bit 1 is an input on this board: only the rear relay's bit is driven.
    EXPECT_EQ(card->Gpio().Levels() & 0x80, 0x80);

    // The impedance mode belongs to the active jack and changes nothing here:
    // the amplifier value follows the configuration.
    ASSERT_EQ(SetImpedance(1), STATUS_SUCCESS);
    EXPECT_EQ(Amplifier(0x11), 0xE9);
    // Mode 1 was set while the front jack was active, so going back to the rear must read 0 and
    // not 1.
    ASSERT_EQ(SetFront(0), STATUS_SUCCESS);
    EXPECT_EQ(GetImpedance(), 0u) << "the rear jack keeps its own mode";
}

TEST_F(RoutingTest, A103SendsTheOutputPathOverSpiWithoutDisturbingAnotherTransfer) {
    StartBoard(0xA103);
    // Drops the words sent during the start, so that the front word found below comes from this
    // test's calls.
    card->Spi().ClearTrace();
    ASSERT_EQ(SetSpeakerConfig(1), STATUS_SUCCESS);
    ASSERT_EQ(SetFront(1), STATUS_SUCCESS);
    // Gives the transfer for the front jack time to end, so that the busy state met next is the
    // injected one.
    wdk::clock::AdvanceMicroseconds(100);
    // While the master stays busy the transfer is not written over it.
    card->Spi().InjectStuckBusy(true);
    ASSERT_EQ(SetFront(0), STATUS_SUCCESS);
    card->Spi().InjectStuckBusy(false);
    // The message calls front() on the list, which is fine because gtest evaluates it just when
    // the check fails, and then the list has an entry.
    EXPECT_TRUE(card->ProtocolErrors().empty()) << card->ProtocolErrors().front();
    // Repeats the request now that the master is free, so the rear word must be the last one in
    // the trace.
    ASSERT_EQ(SetFront(0), STATUS_SUCCESS);
    const std::vector<ULONG> words = HandWrittenSpi();
    ASSERT_GE(words.size(), 2u);
    EXPECT_NE(std::find(words.begin(), words.end(), 0x9E0621u), words.end()) << "front";
    EXPECT_EQ(words.back(), 0x9E0601u) << "rear";
    EXPECT_EQ(Latch() & 0x80, 0x80) << "headphones on the rear";
    EXPECT_EQ(card->Registers().Read(REG_OUTPUT_PAIR_ROUTING, 1), 0xE4u);
    EXPECT_TRUE(card->ProtocolErrors().empty()) << card->ProtocolErrors().front();
    EXPECT_EQ(GetImpedance(), 0u);
}

TEST_F(RoutingTest, A103WaitsForTheFirstOutputSequenceBeforeTheHandWrittenTransfer) {
    InstallFirmwareFiles();
    AddCard(Board(0x5E27, 0xA103));
    // StartBoard is avoided here because it advances the clock by 3 seconds; this test needs the
    // start's output sequence still pending.
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    card->Spi().ClearTrace();
    UCHAR front = 1;
    // No topology file is open in this test, so the flag goes straight to the adapter as a single
    // byte.
    ASSERT_EQ(Adapter()->Control(CONTROL_SET_FRONT_HEADPHONE, &front, 1), STATUS_SUCCESS);
    std::vector<ULONG> words = SpiWords(0x8F);
    EXPECT_EQ(std::count(words.begin(), words.end(), 0x9E0621u), 0) << "before the output path is ready";
    wdk::clock::AdvanceMilliseconds(2600);
    words = SpiWords(0x8F);
    EXPECT_EQ(std::count(words.begin(), words.end(), 0x9E0621u), 1) << "the output sequence sends it";
    EXPECT_TRUE(card->ProtocolErrors().empty()) << card->ProtocolErrors().front();
}

TEST_F(RoutingTest, A101SwitchesTheDspAndTheRelayForFrontHeadphones) {
    StartBoard(0xA101);
    ASSERT_EQ(SetSpeakerConfig(1), STATUS_SUCCESS);
    // Frames up to here belong to the start and the speaker configuration; DspWrites is given this
    // index to look at what follows.
    const size_t first = card->Dsp()->Frames().size();
    ASSERT_EQ(SetFront(1), STATUS_SUCCESS);
    // The whole list is compared, so an extra write, a missing one or a changed order fails as
    // well as a wrong value.
    const std::vector<std::vector<ULONG>> expected = {
        {0xF0000157, 1}, {0xF0000158, 2}, {0xF00000FA, DSP_SILENCE_GAIN}, {0xF00000FB, DSP_SILENCE_GAIN}};
    EXPECT_EQ(DspWrites(first), expected);
    wdk::clock::AdvanceMilliseconds(3000);
    EXPECT_EQ(Latch() & 0x80, 0);

    const size_t next = card->Dsp()->Frames().size();
    ASSERT_EQ(SetFront(0), STATUS_SUCCESS);
    const std::vector<std::vector<ULONG>> rear = {
        {0xF0000157, 3}, {0xF0000158, 4}, {0xF00000FA, DSP_UNITY_GAIN}, {0xF00000FB, DSP_UNITY_GAIN}};
    EXPECT_EQ(DspWrites(next), rear);
    // The way back to the rear sets bit 7 within 10 ms, while the check for the front waited out 3
    // seconds.
    wdk::clock::AdvanceMilliseconds(10);
    EXPECT_EQ(Latch() & 0x80, 0x80);
}

// Front headphones on a board without a front headphone output play through
// the AC'97 channel: analog render engines take playback mode 3.
TEST_F(RoutingTest, FrontHeadphonesWithoutAFrontOutputMovePlaybackToTheAc97Channel) {
    StartCard(Board(0x5E27, 0xA10D));
    // The flag is cleared first, which gives mode 0 as the baseline before the flag turns it into
    // 3.
    for (UCHAR front : {UCHAR(0), UCHAR(1)}) {
        ASSERT_EQ(Adapter()->Control(CONTROL_SET_FRONT_HEADPHONE, &front, 1), STATUS_SUCCESS);
        STREAM_ENGINE_REQUEST request{};
        request.Kind = STREAM_ENGINE_KIND_ANALOG;
        request.Format = {WAVE_FORMAT_PCM, 2, 48000, 192000, 4, 16, 0};
        PSTREAMENGINE engine = nullptr;
        ASSERT_EQ(Adapter()->NewStreamEngine(&request, &engine), STATUS_SUCCESS);
        EXPECT_EQ(Adapter()->GetPlaybackDmaMode(), front != 0 ? 3 : 0);
        // Closes the engine before the next round asks for a new one.
        engine->Close();
    }
}

// Every change mutes at once; the outputs come back one delay after the first.
TEST_F(RoutingTest, ABurstOfChangesGivesOneAntiPopDelay) {
    StartBoard(0xA104);  // output delay 600 ms
    // Turned on after the start, so the start's own register writes are not counted below.
    card->Registers().SetTracing(true);
    const ULONG configs[] = {1, 4, 1, 4, 1};
    for (ULONG config : configs) {
        ASSERT_EQ(SetSpeakerConfig(config), STATUS_SUCCESS);
        ASSERT_EQ(SetFront(config == 4 ? 1 : 0), STATUS_SUCCESS);
        wdk::clock::AdvanceMilliseconds(50);
    }
    EXPECT_EQ(Latch() & 0x31, 0);
    // Five rounds of 50 ms have used 250 ms, so this step reaches 599 ms after the first change
    // and the next reaches 600. A delay restarted by the last round, at 200 ms, would end at 800
    // instead.
    wdk::clock::AdvanceMilliseconds(600 - 250 - 1);
    EXPECT_EQ(Latch() & 0x31, 0) << "still inside the delay counted from the first change";
    wdk::clock::AdvanceMilliseconds(1);
    EXPECT_EQ(Latch() & 0x31, 0x31);
    int unmutes = 0;
    for (const auto& access : card->Registers().Trace()) {
        // Adds 1 for a write to the direction register and 0 for other accesses; the whole burst
        // may produce one such write.
        unmutes += access.Write && access.Offset == REG_GPIO_DIRECTION;
    }
    EXPECT_EQ(unmutes, 1);
}

TEST_F(RoutingTest, AntiPopCodesArmOnlyWhatTheBoardHas) {
    StartBoard(0xA108);  // no recording anti-pop
    // Arming succeeds even where there is nothing to arm, so the silence state must be read to see
    // the difference.
    EXPECT_EQ(Adapter()->Control(CONTROL_ARM_RECORD_ANTIPOP, nullptr, 0), STATUS_SUCCESS);
    EXPECT_EQ(Adapter()->RecordSilenceActive(), 0u);
    ULONG mode = 0;
    EXPECT_EQ(Adapter()->Control(CONTROL_GET_HEADPHONE_IMPEDANCE, &mode, sizeof(mode)), STATUS_NOT_IMPLEMENTED);
    // Takes the first board down so that a second can start within the same test.
    TearDown();

    StartBoard(0xA104);  // recording delay 600 ms
    EXPECT_EQ(Adapter()->Control(CONTROL_ARM_RECORD_ANTIPOP, nullptr, 0), STATUS_SUCCESS);
    EXPECT_EQ(Adapter()->RecordSilenceActive(), 1u);
    wdk::clock::AdvanceMilliseconds(600);
    EXPECT_EQ(Adapter()->RecordSilenceActive(), 0u);
}

}  // namespace
