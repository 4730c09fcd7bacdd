// The DSP behind the SPI mailbox: framing, handshakes, the boot sequence, the
// parameter table and the injected faults.
#include "chip_access.h"

namespace cardtest {
namespace {

using card::DspStage;
using card::DspState;

class DspTest : public CardTest {
protected:
    void SetUp() override {
        CardTest::SetUp();
        Attach(0xA101);
        m_Chip.SetUpDspBoard();
        m_Dsp = m_Card->Dsp();
        ASSERT_NE(m_Dsp, nullptr);
    }

    bool Boot() { return m_Chip.DownloadDspFirmware(m_BootImage, m_ProjectImage, m_Configurations); }

    card::Dsp47028* m_Dsp = nullptr;
    std::vector<ULONG> m_BootImage = ImageWords(2526, 1);
    std::vector<ULONG> m_ProjectImage = ImageWords(3615, 2);
    // Configuration images are message streams: parameter blocks and control words.
    std::vector<std::vector<ULONG>> m_Configurations = {
        {0xF0020010, 0x11, 0x12, 0x13, 0x81000003, 0},
        {0xF0000020, 0x20000000},
    };
};

TEST_F(DspTest, HeldInResetUntilReleased) {
    EXPECT_EQ(m_Dsp->State(), DspState::Reset);
    EXPECT_EQ(m_Chip.ReadByte(0xA6) & 0x14, 0);  // neither ready nor busy
    EXPECT_EQ(m_Chip.DspCommand({0x80000000}), STATUS_IO_TIMEOUT);
    EXPECT_EQ(m_Chip.ReadByte(0xA6) & 0x40, 0x40);  // the gate is idle again

    m_Chip.ResetDsp();
    EXPECT_EQ(m_Chip.DspCommand({0x80000000}), STATUS_SUCCESS);
    EXPECT_GT(m_Chip.LastReadyPolls(), 0u);  // the boot ROM took a moment to come up
    EXPECT_EQ(m_Dsp->State(), DspState::BootRom);
}

TEST_F(DspTest, FullBootAnswersEachStageInOrder) {
    ASSERT_TRUE(Boot());

    EXPECT_EQ(m_Dsp->State(), DspState::Running);
    std::vector<USHORT> answers = {1, 2, 1, 2, 4};
    EXPECT_EQ(m_Dsp->Answers(), answers);

    ASSERT_EQ(m_Dsp->Boots().size(), 1u);
    const card::DspBoot& boot = m_Dsp->Boots()[0];
    EXPECT_EQ(boot.BootImage, m_BootImage);
    EXPECT_EQ(boot.ProjectImage, m_ProjectImage);
    EXPECT_TRUE(boot.ApplicationStarted);
    EXPECT_EQ(boot.Commands, m_Configurations);

    EXPECT_EQ(m_Dsp->Parameter(0x10), 0x11u);
    EXPECT_EQ(m_Dsp->Parameter(0x12), 0x13u);
    EXPECT_EQ(m_Dsp->Parameter(0x20), 0x20000000u);
    EXPECT_EQ(m_Dsp->ControlWord(0x0003), 0u);
    EXPECT_TRUE(m_Card->ProtocolErrors().empty()) << m_Card->ProtocolErrors().front();
}

TEST_F(DspTest, ParameterWordReachesTheTable) {
    ASSERT_TRUE(Boot());
    m_Card->Spi().ClearTrace();

    ASSERT_EQ(m_Chip.DspCommand({0xF0000012, 0x00001234}), STATUS_SUCCESS);

    std::vector<std::pair<ULONG, ULONG>> carried;
    for (const auto& transfer : m_Card->Spi().Trace()) {
        carried.emplace_back(transfer.Target, transfer.Word);
    }
    std::vector<std::pair<ULONG, ULONG>> expected = {{0x97, 0x80F000}, {0x95, 0x0012}, {0x95, 0x0000}, {0x95, 0x1234}};
    EXPECT_EQ(carried, expected);
    EXPECT_EQ(m_Dsp->Parameter(0x12), 0x1234u);

    // A block write: seven words starting at slot 0x140.
    ASSERT_EQ(m_Chip.DspCommand({0xF0050140, 1, 2, 3, 4, 5, 6}), STATUS_SUCCESS);
    for (USHORT slot = 0; slot < 6; ++slot) {
        EXPECT_EQ(m_Dsp->Parameter(0x140 + slot), slot + 1u);
    }
    // Several pairs in one command.
    ASSERT_EQ(m_Chip.DspCommand({0xF0000157, 3, 0xF0000158, 4}), STATUS_SUCCESS);
    EXPECT_EQ(m_Dsp->Parameter(0x157), 3u);
    EXPECT_EQ(m_Dsp->Parameter(0x158), 4u);
    EXPECT_TRUE(m_Card->ProtocolErrors().empty());
}

TEST_F(DspTest, ResetLosesTheParameters) {
    ASSERT_TRUE(Boot());
    ASSERT_EQ(m_Chip.DspCommand({0xF0000012, 0x1234}), STATUS_SUCCESS);
    m_Chip.WriteRegByte(0x50, 0x80, 0x82);
    EXPECT_EQ(m_Dsp->State(), DspState::Reset);
    EXPECT_FALSE(m_Dsp->Parameter(0x12).has_value());

    // A reload boots again from a fresh reset.
    ASSERT_TRUE(Boot());
    EXPECT_EQ(m_Dsp->Boots().size(), 2u);
}

TEST_F(DspTest, NeverReadyTimesOutTheMailbox) {
    m_Dsp->InjectNeverReady(true);
    m_Chip.ResetDsp();
    LONGLONG start = wdk::clock::Now();
    EXPECT_EQ(m_Chip.DspCommand({0x80000000}), STATUS_IO_TIMEOUT);
    EXPECT_GE(wdk::clock::Now() - start, 100 * 10);
    EXPECT_EQ(m_Chip.LastReadyPolls(), 100u);
    EXPECT_EQ(m_Chip.ReadByte(0xA6) & 0x40, 0x40);
    EXPECT_TRUE(m_Card->Spi().Trace().empty());
    EXPECT_FALSE(Boot());
}

struct StageCase {
    DspStage Stage;
    ULONG Times;
    bool Boots;
    size_t Resets;
};

std::string StageName(const ::testing::TestParamInfo<StageCase>& info) {
    static const char* const kNames[] = {"Handshake", "BootImage", "ProjectImage", "ApplicationStart"};
    return std::string(kNames[static_cast<int>(info.param.Stage)]) + "Fails" + std::to_string(info.param.Times) +
           "Times";
}

class DspStageFailure : public DspTest, public ::testing::WithParamInterface<StageCase> {};

TEST_P(DspStageFailure, FailedStageMakesTheDriverRetry) {
    const StageCase& c = GetParam();
    m_Dsp->InjectStageFailure(c.Stage, c.Times);
    EXPECT_EQ(Boot(), c.Boots);
    EXPECT_EQ(m_Dsp->Boots().size(), c.Resets);
    EXPECT_EQ(m_Dsp->State() == DspState::Running, c.Boots);
    if (!c.Boots) {
        EXPECT_TRUE(m_Dsp->Boots().back().Commands.empty());  // no configuration sent
    }
}

INSTANTIATE_TEST_SUITE_P(
    Stages, DspStageFailure,
    ::testing::Values(StageCase{DspStage::BootImage, 1, true, 2}, StageCase{DspStage::ProjectImage, 1, true, 2},
                      StageCase{DspStage::ApplicationStart, 1, true, 2}, StageCase{DspStage::Handshake, 3, true, 2},
                      StageCase{DspStage::BootImage, 2, false, 2}, StageCase{DspStage::ApplicationStart, 2, false, 2}),
    StageName);

TEST_F(DspTest, ReadBusyHoldsOffTheNextRead) {
    ASSERT_TRUE(Boot());
    m_Dsp->SetReadBusyTime(50);  // 5 µs
    ULONG answer = 0;
    ASSERT_EQ(m_Chip.DspRead(0, &answer), STATUS_SUCCESS);
    EXPECT_EQ(answer, 4u);
    ASSERT_EQ(m_Chip.DspRead(0, &answer), STATUS_SUCCESS);
    EXPECT_GT(m_Chip.LastReadBusyPolls(), 0u);
    EXPECT_EQ(answer, 4u);
}

TEST_F(DspTest, BrokenFramingIsRejected) {
    ASSERT_TRUE(Boot());
    m_Card->ClearProtocolErrors();
    // A frame that opens with a 16-bit transfer.
    m_Chip.WriteRegByte(0xA6, 0, 0x40);
    m_Chip.WriteSpiWord(0xF000, 0x95);
    m_Chip.WriteSpiWord(0x0077, 0x95);
    m_Chip.WaitSpiIdle();
    m_Chip.WriteRegByte(0xA6, 0x40, 0x40);
    // A word outside any frame.
    m_Chip.WriteSpiWord(0x1234, 0x95);
    m_Chip.WaitSpiIdle();

    EXPECT_EQ(m_Card->ProtocolErrors().size(), 2u);
    ASSERT_FALSE(m_Dsp->Frames().empty());
    EXPECT_TRUE(m_Dsp->Frames().back().Malformed);
    EXPECT_FALSE(m_Dsp->Parameter(0x77).has_value());
}

TEST_F(DspTest, UnknownMessagesAreKeptUnparsed) {
    ASSERT_TRUE(Boot());
    m_Card->ClearProtocolErrors();
    std::vector<ULONG> opaque = {0x12345678, 0xF0000001, 7};
    ASSERT_EQ(m_Chip.DspCommand(opaque), STATUS_SUCCESS);
    EXPECT_EQ(m_Dsp->Boots().back().Commands.back(), opaque);
    EXPECT_FALSE(m_Dsp->Parameter(1).has_value());
    EXPECT_TRUE(m_Card->ProtocolErrors().empty());
}

TEST_F(DspTest, PowerLossHoldsTheDspInReset) {
    ASSERT_TRUE(Boot());
    m_Card->Power().SetDeviceState(4);
    EXPECT_EQ(m_Dsp->State(), DspState::Reset);
    EXPECT_TRUE(m_Dsp->Parameters().empty());
    m_Card->Power().SetDeviceState(1);
    m_Chip.SetUpDspBoard();
    EXPECT_TRUE(Boot());  // a reload after the return to D0 boots it again
}

}  // namespace
}  // namespace cardtest
