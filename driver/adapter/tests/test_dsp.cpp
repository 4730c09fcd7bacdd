// The DSP mailbox, its replay table and the firmware download on a DSP board.
#include <cmath>
#include <fstream>

#include "board_fixture.h"

namespace {

// The tests hold two views of one DSP against each other: the driver's codec object and the
// simulated chip on the card. Most tests act through the driver and then check what the chip
// received, so an expected value can be wrong on either side of the link.
class DspTest : public BoardTest {
protected:
    Codec47028* Dsp() { return Adapter()->DspCodec(); }
    // Dereferences without a check, so a card that carries a DSP must have been added first.
    card::Dsp47028& Chip() { return *card->Dsp(); }
    // The length handed over is a count of 32-bit words, not bytes. The vector is taken by value,
    // which gives the call a writable buffer of its own and leaves the caller's words unchanged
    // for later comparison.
    NTSTATUS Send(std::vector<ULONG> words, BOOLEAN noReplay = FALSE) {
        return Adapter()->CS470XXCmd(words.data(), static_cast<ULONG>(words.size()), noReplay);
    }

    // The count in the table is in words as well, so the copy can be compared directly with what
    // the chip recorded.
    static std::vector<ULONG> Builtin(ULONG image) {
        const DSP_BUILTIN_IMAGE& builtin = g_DspBuiltinImages[image];
        return std::vector<ULONG>(builtin.Words, builtin.Words + builtin.Count);
    }
    // Reads the file as raw 32-bit words in the machine's byte order. One to three bytes left over
    // at the end are dropped, and a file that cannot be opened gives an empty vector, not an
    // error.
    static std::vector<ULONG> FileImage(const char* name) {
        std::ifstream in(std::string(TIVEOX_DSP_FIRMWARE_DIR) + "/" + name, std::ios::binary);
        std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::vector<ULONG> words(bytes.size() / 4);
        memcpy(words.data(), bytes.data(), words.size() * 4);
        return words;
    }

    // The 16.16 dB level of `db`.
    static LONG Level(double db) { return static_cast<LONG>(std::lround(db * 65536)); }
    // Unity gain is 2^29, or 0x20000000, and each 20 dB is a factor of ten. At 12 dB the factor is
    // about 3.98, which gives roughly 2.137e9, just under 2^31; above about 18 dB the result would
    // no longer fit a ULONG.
    static ULONG GainWord(double db) { return static_cast<ULONG>(std::llround(536870912.0 * std::pow(10.0, db / 20))); }
};

// ---------------------------------------------------------------- mailbox

class MailboxTest : public DspTest {
protected:
    // Starting the card already downloads firmware and sends parameters, so the SPI trace and the
    // log are cleared last. What a test then finds in them comes from its own commands.
    void SetUp() override {
        StartCard(DspBoard());
        ASSERT_NE(Dsp(), nullptr);
        card->Spi().ClearTrace();
        wdk::ClearLog();
    }
};

// The two words go out as four 16-bit halves: 0xF000, 0x0012, 0x0000, 0x1234. The first half
// appears under 0x97 with 0x80 above it, and the other three follow in order under 0x95.
TEST_F(MailboxTest, ATwoWordCommandTravelsHighHalfFirstAndIsRecorded) {
    ASSERT_EQ(Send({0xF0000012, 0x00001234}), STATUS_SUCCESS);
    EXPECT_EQ(SpiWords(0x97), (std::vector<ULONG>{0x80F000}));
    EXPECT_EQ(SpiWords(0x95), (std::vector<ULONG>{0x0012, 0x0000, 0x1234}));
    // The replay entry is picked by the low part of the command word: 0x12 is index 18. The full
    // command word is kept beside the value, so an entry whose Address is 0 is unused.
    EXPECT_EQ(Dsp()->Data()->Replay[18].Address, 0xF0000012u);
    EXPECT_EQ(Dsp()->Data()->Replay[18].Value, 0x1234u);
    EXPECT_EQ(Chip().Parameter(0x12), 0x1234u);
    EXPECT_EQ(card->Gpio().OutputLatch() & 0x40, 0x40) << "the gate idles high";
}

TEST_F(MailboxTest, WhatTheTableCannotHoldIsSentButNotRecorded) {
    // Index 0x182 is 386, past what the table accepts. The chip must still get the value and the
    // call must still succeed; only the recording is skipped, with a log line.
    ASSERT_EQ(Send({0xF0000182, 7}), STATUS_SUCCESS);
    EXPECT_EQ(Chip().Parameter(0x182), 7u);
    EXPECT_EQ(Dsp()->Data()->Replay[386 - 4].Address, 0u);
    EXPECT_TRUE(LogContains("index > CSLastInApi"));

    // Index 0x20 would fit the table, so here it is the flag alone that keeps the entry empty.
    ASSERT_EQ(Send({0xF0000020, 5}, TRUE), STATUS_SUCCESS);
    EXPECT_EQ(Dsp()->Data()->Replay[0x20].Address, 0u) << "no-replay commands stay out of the table";
}

// A compressor command is one command word and six values, and all seven words are stored, command
// word included. Block 0 starts at 0x140 and block 1 at 0x148, so the sixth value of this command
// lands in 0x148 + 5 = 0x14D.
TEST_F(MailboxTest, CompressorCommandsFillTheirBlock) {
    const std::vector<ULONG> block1 = {0xF0050148, 1, 2, 3, 4, 5, 6};
    ASSERT_EQ(Send(block1), STATUS_SUCCESS);
    EXPECT_EQ(std::vector<ULONG>(Dsp()->Data()->Compressor[1], Dsp()->Data()->Compressor[1] + 7), block1);
    EXPECT_EQ(Chip().Parameter(0x14D), 6u);

    // One value short: six words instead of seven. The send still reports success, but nothing is
    // stored, not even the command word, so a later replay cannot pick up a partial block.
    ASSERT_EQ(Send({0xF0050140, 1, 2, 3, 4, 5}), STATUS_SUCCESS);
    EXPECT_TRUE(LogContains("Store Compressor setting Failed!"));
    EXPECT_EQ(Dsp()->Data()->Compressor[0][0], 0u);
    card->ClearProtocolErrors();  // the DSP too finds the message short
}

TEST_F(MailboxTest, ANeverReadyDspFailsTheCommandAndTheControlCode) {
    Chip().InjectNeverReady(true);
    LONGLONG before = wdk::clock::Now();
    EXPECT_EQ(Send({0xF0000012, 1}), STATUS_IO_TIMEOUT);
    LONGLONG elapsed = wdk::clock::Now() - before;
    // The simulated clock counts in 100 ns units, so the wait must last between 0.1 ms and 0.3 ms
    // before the command gives up.
    EXPECT_GE(elapsed, 1000);
    EXPECT_LT(elapsed, 3000);
    EXPECT_EQ(card->Gpio().OutputLatch() & 0x40, 0x40) << "the gate is raised again";
    EXPECT_TRUE(LogContains("Write BUSY Count = 100"));

    // Control code 45 sets this pair and 44 reads it back. After the timeout the driver must still
    // report 20 as the second value, so it may take over a new one only once the DSP has accepted
    // it.
    ULONG hpf[2] = {1, 300};
    EXPECT_EQ(HalControl()->Control(45, hpf, sizeof(hpf)), STATUS_IO_TIMEOUT);
    ULONG stored[2] = {};
    ASSERT_EQ(HalControl()->Control(44, stored, sizeof(stored)), STATUS_SUCCESS);
    EXPECT_EQ(stored[1], 20u) << "a value the DSP never took is not kept";
    ULONG persisted[2] = {};
    // Passes when the setting does not exist or holds something other than 300; the stored value
    // is looked at only if the read succeeded.
    EXPECT_FALSE(ReadSetting(WSTR("HPF"), &persisted) && persisted[1] == 300);

    // The same request goes through once the DSP answers again, which shows that a timeout leaves
    // the mailbox usable.
    Chip().InjectNeverReady(false);
    EXPECT_EQ(HalControl()->Control(45, hpf, sizeof(hpf)), STATUS_SUCCESS);
    EXPECT_EQ(Chip().Parameter(0x17D), 300u);
}

// Shared between the test body and the work item, so it has to outlive the work item. Status
// starts as STATUS_PENDING so that a send which never finished cannot pass for a successful one.
struct ConcurrentSend {
    std::vector<ULONG> Words;
    bool Started = false;
    NTSTATUS Status = STATUS_PENDING;
};

VOID SendFromWorkItem(CHAL7319* Adapter, PVOID Context) {
    auto send = static_cast<ConcurrentSend*>(Context);
    // Set before the send, so the flag is already true while the command is still waiting for its
    // turn.
    send->Started = true;
    send->Status = Adapter->CS470XXCmd(send->Words.data(), static_cast<ULONG>(send->Words.size()), FALSE);
}

// The second request is queued once the first has sent its tenth word, and
// the DSP makes the first wait there: the second runs in the middle of the
// first one's frame.
TEST_F(MailboxTest, CommandsFromTwoRequestsDoNotInterleave) {
    ConcurrentSend first;
    ConcurrentSend second;
    // Both requests write the same 40 addresses, with values from 0x1000 and from 0x2000. A word
    // that strays into the wrong frame therefore shows which request it came from.
    for (ULONG i = 0; i < 40; ++i) {
        first.Words.insert(first.Words.end(), {0xF0000100 + i, 0x1000 + i});
        second.Words.insert(second.Words.end(), {0xF0000100 + i, 0x2000 + i});
    }
    // The count so far marks where this test's frames begin; those of the start-up download lie
    // before it.
    size_t frames = Chip().Frames().size();
    Chip().AfterFrameWord(10, 50 * 10,
                          [&] { EXPECT_EQ(Adapter()->QueueWork(SendFromWorkItem, &second), STATUS_SUCCESS); });
    first.Status = Adapter()->CS470XXCmd(first.Words.data(), static_cast<ULONG>(first.Words.size()), FALSE);
    // Checked before the clock is advanced: the second request must already have begun by the time
    // the first returns, or the two never overlapped and the test proves nothing.
    EXPECT_TRUE(second.Started) << "the second request ran only after the first";
    // Gives the second request time to finish before its status and its frame are read.
    wdk::clock::AdvanceMilliseconds(10);
    EXPECT_EQ(first.Status, STATUS_SUCCESS);
    EXPECT_EQ(second.Status, STATUS_SUCCESS);
    // Two whole frames are expected, the first request's and then the second's, although the
    // second began in the middle of the first.
    EXPECT_EQ(DspWrites(frames), (std::vector<std::vector<ULONG>>{first.Words, second.Words}));
    EXPECT_TRUE(card->ProtocolErrors().empty());
}

// ---------------------------------------------------------------- firmware

TEST_F(DspTest, BootsFromTheBuiltInImagesWhenNoFileExists) {
    StartCard(DspBoard());
    ASSERT_EQ(Chip().Boots().size(), 1u);
    const card::DspBoot& boot = Chip().Boots().back();
    EXPECT_EQ(boot.BootImage, Builtin(DspImageBoot));
    EXPECT_EQ(boot.ProjectImage, Builtin(DspImageProject));
    EXPECT_TRUE(boot.ApplicationStarted);
    ASSERT_GE(boot.Commands.size(), 3u);
    // Relies on the three configuration images having consecutive numbers from DspImageConfig1.
    // The size assertion above keeps the index within the recorded commands.
    for (ULONG i = 0; i < 3; ++i) {
        EXPECT_EQ(boot.Commands[i], Builtin(DspImageConfig1 + i)) << "configuration " << i + 1;
    }
    EXPECT_TRUE(LogContains("[Tamb] OPEN uldOS.txt fail"));
    EXPECT_TRUE(LogContains("[Tamb] OPEN 4.cfg fail"));
    EXPECT_FALSE(Dsp()->DownloadPending());
    EXPECT_EQ(Chip().Parameter(0x15B), 2u) << "the post-download parameters follow";
    EXPECT_EQ(Chip().Parameter(0x11B), DSP_UNITY_GAIN);
    EXPECT_TRUE(card->ProtocolErrors().empty());
}

TEST_F(DspTest, BootsFromTheFirmwareFiles) {
    // Has to come before the start, because the download runs during it.
    InstallFirmwareFiles();
    StartCard(DspBoard());
    const card::DspBoot& boot = Chip().Boots().back();
    EXPECT_EQ(boot.BootImage, FileImage("uldOS.txt"));
    EXPECT_EQ(boot.ProjectImage, FileImage("uldProject.txt"));
    ASSERT_GE(boot.Commands.size(), 4u);
    // The built-in set is checked for three configurations; with files present a fourth, taken
    // from 4.cfg, follows them at index 3.
    EXPECT_EQ(boot.Commands[3], FileImage("4.cfg"));
    EXPECT_TRUE(LogContains("CFGs[4] ulFileDataSize = 50"));
    EXPECT_TRUE(card->ProtocolErrors().empty());
}

TEST_F(DspTest, IsRestoredFromTheCacheAfterAReset) {
    InstallFirmwareFiles();
    StartCard(DspBoard());
    // Two kinds of state are put in place: a filter setting made through a control code and a
    // compressor block sent as a raw command. Both must come back after the reload.
    ULONG hpf[2] = {1, 300};
    ASSERT_EQ(HalControl()->Control(45, hpf, sizeof(hpf)), STATUS_SUCCESS);
    const std::vector<ULONG> compressor = {0xF0050140, 9, 8, 7, 6, 5, 4};
    ASSERT_EQ(Send(compressor), STATUS_SUCCESS);

    // The files go away: a reload must not need them.
    std::filesystem::remove_all(machineRoot / "windows" / "TiveoX");
    wdk::ClearLog();
    // Going to state 4 and back to 1 is what causes the second boot.
    Dsp()->SetPowerState(4);
    Dsp()->SetPowerState(1);

    ASSERT_EQ(Chip().Boots().size(), 2u);
    EXPECT_TRUE(Chip().Boots().back().ApplicationStarted);
    EXPECT_EQ(Chip().Boots().back().BootImage, FileImage("uldOS.txt"));
    EXPECT_TRUE(LogContains("Download m_pCS47028FWData->uldOS"));
    // A failed open writes an OPEN line, as the built-in image test shows. The files are gone and
    // the log was just cleared, so any attempt to reach them would appear here.
    EXPECT_FALSE(LogContains("OPEN"));
    EXPECT_EQ(Chip().Parameter(0x169), 3u);
    EXPECT_EQ(Chip().Parameter(0x17D), 300u);
    // The one value 300 is held in two parameters, 0x17D and 0x181, and both have to be restored.
    EXPECT_EQ(Chip().Parameter(0x181), 300u);
    // The last of the six compressor values: 0x140 + 5 = 0x145 holds 4.
    EXPECT_EQ(Chip().Parameter(0x145), 4u);
    // The line input, the default record source, was selected at start.
    EXPECT_EQ(Chip().ControlWord(0x6D), 0x1083Cu) << "the input selection closes the replay";
    EXPECT_TRUE(card->ProtocolErrors().empty());
}

// A reload starts the DSP from its defaults whichever images it came from:
// the parameters the driver set go back after it.
TEST_F(DspTest, ReloadFromBuiltInImagesRestoresTheParameters) {
    StartCard(DspBoard());
    ULONG hpf[2] = {1, 300};
    ASSERT_EQ(HalControl()->Control(45, hpf, sizeof(hpf)), STATUS_SUCCESS);
    Dsp()->SetPowerState(4);
    Dsp()->SetPowerState(1);
    // Without a second boot the 300 could simply be left over from the first, so the count is
    // asserted before the parameter is checked.
    ASSERT_EQ(Chip().Boots().size(), 2u);
    EXPECT_EQ(Chip().Boots().back().BootImage, Builtin(DspImageBoot));
    EXPECT_EQ(Chip().Parameter(0x17D), 300u);
}

TEST_F(DspTest, AFailedStageIsRetriedAfterANewReset) {
    AddCard(DspBoard());
    // The failure must be armed between adding the card and starting it, since the start runs the
    // download. A failed attempt counts as a boot too, so one failure and one success make two.
    card->Dsp()->InjectStageFailure(card::DspStage::BootImage, 1);
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    ASSERT_EQ(Chip().Boots().size(), 2u);
    EXPECT_TRUE(Chip().Boots().back().ApplicationStarted);
    EXPECT_TRUE(LogContains("RetryCount = 1"));
}

TEST_F(DspTest, ADspThatNeverStartsLeavesTheDownloadFailedButTheStartGoesOn) {
    AddCard(DspBoard());
    // Two failures use up both attempts: the count stays at two and no third boot follows. The
    // adapter still starts, and the download is no longer pending.
    card->Dsp()->InjectStageFailure(card::DspStage::ApplicationStart, 2);
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    EXPECT_EQ(Chip().Boots().size(), 2u);
    EXPECT_FALSE(Chip().Boots().back().ApplicationStarted);
    EXPECT_TRUE(LogContains("the DSP did not start"));
    EXPECT_FALSE(Dsp()->DownloadPending());
}

// ---------------------------------------------------------------- gains

TEST_F(DspTest, GainWords) {
    StartCard(DspBoard());
    struct Case {
        LONG level;
        ULONG gain;
    };
    // Levels are 16.16 dB. -100 dB and the lowest LONG both give the silence word, 12 dB is still
    // converted, and 12.5 dB gives 0. The comparison is exact, so the driver's rounding has to
    // match GainWord to the last bit.
    const Case cases[] = {
        {0, 0x20000000},
        {Level(-100), DSP_SILENCE_GAIN},
        {static_cast<LONG>(0x80000000), DSP_SILENCE_GAIN},
        {Level(12), GainWord(12)},
        {Level(12.5), 0},
        {Level(-6), GainWord(-6)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Dsp()->DbToDspGain(c.level), c.gain) << "level " << c.level;
    }
    // On the coarse scale level 0 is not unity but -2.6875 dB, a factor of about 0.734. The node
    // 20 checks in the next test expect the same figure.
    EXPECT_EQ(Codec47028::CoarseGain(0), GainWord(-2.6875));
    EXPECT_EQ(Codec47028::CoarseGain(static_cast<LONG>(0x80000000)), DSP_SILENCE_GAIN);
}

TEST_F(DspTest, ControlsReachTheirParameters) {
    StartCard(DspBoard());
    ASSERT_EQ(Dsp()->SetControl(36, 0, Level(-20)), STATUS_SUCCESS);
    EXPECT_EQ(Chip().Parameter(0xDB), DSP_UNITY_GAIN) << "node 36 ignores the level";

    ASSERT_EQ(Dsp()->SetControl(20, 1, 0), STATUS_SUCCESS);
    EXPECT_EQ(Chip().Parameter(0xD8), GainWord(-2.6875));
    EXPECT_EQ(Chip().Parameter(0xDC), GainWord(-2.6875));
    EXPECT_EQ(Chip().Parameter(0xDE), GainWord(-2.6875));
    EXPECT_EQ(Chip().Parameter(0xDA), GainWord(-2.6875)) << "the louder side sets the combined gain";

    WAVEFORMATEX format = {WAVE_FORMAT_PCM, 2, 48000, 192000, 4, 16, 0};
    ASSERT_EQ(Dsp()->SetFormat(&format, 1), STATUS_SUCCESS);
    EXPECT_EQ(Chip().ControlWord(3), 0u);
    // Only the sample rate field changes; the byte rate stays at the 192000 of 48 kHz. The control
    // word must follow nSamplesPerSec alone.
    format.nSamplesPerSec = 44100;
    ASSERT_EQ(Dsp()->SetFormat(&format, 1), STATUS_SUCCESS);
    EXPECT_EQ(Chip().ControlWord(3), 1u);
}

}  // namespace
