// CHAL7319::Control: what each code answers, and how the karaoke chain codes
// reach the DSP and persist.
#include <functional>
#include <map>
#include <optional>
#include <set>

#include <gtest/gtest-spi.h>

#include "board_fixture.h"

namespace {

class ControlTest : public BoardTest {
protected:
    NTSTATUS Control(ULONG code, PVOID buffer, ULONG length) { return HalControl()->Control(code, buffer, length); }
    template <typename T>
    NTSTATUS Control(ULONG code, T& buffer) {
        return Control(code, &buffer, sizeof(buffer));
    }
    std::optional<ULONG> Param(USHORT slot) { return card->Dsp()->Parameter(slot); }
};

// Codes asked with no buffer on a DSP board (7319 chip, main vendor).
TEST_F(ControlTest, EveryCodeAnswersAsTheBoardAllows) {
    StartCard(DspBoard());
    const std::set<ULONG> supported = {0,  7,  8,  10, 12, 13, 14, 15, 16, 17, 19, 20, 21, 23, 25, 26, 27, 32, 33,
                                       35, 41, 42, 43, 44, 45, 46, 47, 48, 49, 50, 51, 52, 53, 54, 55, 56, 57};
    for (ULONG code = 0; code < 80; ++code) {
        NTSTATUS expected = supported.count(code) ? STATUS_SUCCESS : STATUS_NOT_IMPLEMENTED;
        if (code == CONTROL_GET_HEADPHONE_IMPEDANCE) {
            expected = STATUS_INVALID_PARAMETER;  // answered on this board, into a buffer only
        }
        EXPECT_EQ(Control(code, nullptr, 0), expected) << "code " << code;
    }
    EXPECT_EQ(Control(0xFFFFFFFF, nullptr, 0), STATUS_NOT_IMPLEMENTED);
}

TEST_F(ControlTest, BoardQueriesFollowTheDesign) {
    struct Case {
        USHORT subsystem;
        ULONG code;
        NTSTATUS status;
    };
    const Case cases[] = {
        {0xA105, 7, STATUS_NOT_IMPLEMENTED},  {0xA10B, 13, STATUS_NOT_IMPLEMENTED},
        {0xA103, 16, STATUS_SUCCESS},         {0xA105, 16, STATUS_NOT_IMPLEMENTED},
        {0xA104, 27, STATUS_NOT_IMPLEMENTED}, {0xA103, 28, STATUS_SUCCESS},
        {0xA104, 41, STATUS_NOT_IMPLEMENTED}, {0xA10B, 45, STATUS_NOT_IMPLEMENTED},
        {0xA101, 53, STATUS_NOT_IMPLEMENTED}, {0xA101, 45, STATUS_SUCCESS},
        {0xA10B, 43, STATUS_NOT_IMPLEMENTED}, {0xA103, 43, STATUS_SUCCESS},
    };
    for (const Case& c : cases) {
        StartCard(Board(0x5E27, c.subsystem));
        EXPECT_EQ(Control(c.code, nullptr, 0), c.status) << "code " << c.code << " on " << std::hex << c.subsystem;
        TearDown();
    }
}

TEST_F(ControlTest, BoardValuesAreAnsweredAndKept) {
    StartCard(DspBoard());
    ULONG model = 0;
    ASSERT_EQ(Control(0, model), STATUS_SUCCESS);
    EXPECT_EQ(model, 7319u);

    ULONG block[7] = {};
    ASSERT_EQ(Control(19, block), STATUS_SUCCESS);
    EXPECT_EQ(std::vector<ULONG>(block, block + 7), (std::vector<ULONG>{28, 0x3FF, 0xF0, 0xF0, 6, 0x7F, 1}));

    UCHAR ids[8] = {0xAA, 0xAA, 0xAA, 0xAA};
    ASSERT_EQ(Control(33, ids), STATUS_SUCCESS);
    EXPECT_EQ(std::vector<UCHAR>(ids, ids + 8), (std::vector<UCHAR>{0xAA, 0xAA, 0xAA, 0xAA, 0x27, 0x5E, 0x02, 0xA1}));

    UCHAR front = 1;
    ASSERT_EQ(Control(14, front), STATUS_SUCCESS);
    front = 0;
    ASSERT_EQ(Control(15, front), STATUS_SUCCESS);
    EXPECT_EQ(front, 1);

    struct {
        ULONG Op;
        UCHAR Value;
    } panel = {2, 1};
    ASSERT_EQ(Control(43, &panel, 5), STATUS_SUCCESS);
    panel = {1, 0};
    ASSERT_EQ(Control(43, &panel, 5), STATUS_SUCCESS);
    EXPECT_EQ(panel.Value, 1);

    WAVEFORMATEX format = {WAVE_FORMAT_PCM, 2, 192000, 768000, 4, 16, 0};
    EXPECT_EQ(Control(22, &format, 18), STATUS_NOT_IMPLEMENTED);
    format.nSamplesPerSec = 88200;
    EXPECT_EQ(Control(22, &format, 18), STATUS_SUCCESS);

    ULONG jacks[5] = {};
    ASSERT_EQ(Control(39, jacks), STATUS_SUCCESS);
    EXPECT_EQ(jacks[3], 0u) << "nothing plugged";
}

TEST_F(ControlTest, AShortBufferIsRefused) {
    StartCard(DspBoard());
    ULONG hpf[2] = {1, 300};
    EXPECT_EQ(Control(45, hpf, 4), STATUS_INVALID_PARAMETER);
    EXPECT_FALSE(Param(0x17D) == 300u);
    UCHAR eq[100] = {};
    EXPECT_EQ(Control(48, eq, sizeof(eq)), STATUS_INVALID_PARAMETER);
    ULONG model = 0;
    EXPECT_EQ(Control(0, &model, 2), STATUS_INVALID_PARAMETER);
}

// The smallest buffer of every code that reads or writes one, as the callers
// rely on it; the adapter's own table must agree row for row.
struct MinimumLength {
    ULONG code;
    ULONG length;
};
const MinimumLength kMinimumLengths[] = {
    {0, 4},   {10, 4},  {14, 1},  {15, 1},   {19, 28}, {20, 18}, {22, 18}, {24, 4},   {25, 4},  {29, 12},
    {30, 4},  {31, 31}, {32, 1},  {33, 8},   {34, 4},  {35, 4},  {39, 20}, {40, 516}, {43, 5},  {44, 8},
    {45, 8},  {46, 8},  {47, 8},  {48, 124}, {49, 40}, {50, 40}, {51, 40}, {52, 1},   {53, 12}, {54, 24},
    {55, 24}, {56, 24}, {57, 24}, {58, 4},   {59, 4},  {60, 4},  {61, 4},
};

TEST_F(ControlTest, EveryCodeRefusesABufferOneByteShort) {
    StartCard(Board(0x5E27, 0xA102));
    for (const MinimumLength& m : kMinimumLengths) {
        std::vector<UCHAR> buffer(m.length, 0);
        EXPECT_EQ(Control(m.code, buffer.data(), m.length - 1), STATUS_INVALID_PARAMETER) << "code " << m.code;
        EXPECT_NE(Control(m.code, buffer.data(), m.length), STATUS_INVALID_PARAMETER) << "code " << m.code;
    }
}

TEST_F(ControlTest, TheDispatchTableNamesEveryLength) {
    ULONG count = 0;
    const CONTROL_CODE_ENTRY* rows = CHAL7319::ControlCodes(&count);
    std::map<ULONG, ULONG> table;
    for (ULONG i = 0; i < count; ++i) {
        EXPECT_TRUE(i == 0 || rows[i - 1].Code < rows[i].Code) << "rows out of code order at " << rows[i].Code;
        if (rows[i].MinimumLength != 0) {
            table[rows[i].Code] = rows[i].MinimumLength;
        }
    }
    std::map<ULONG, ULONG> expected;
    for (const MinimumLength& m : kMinimumLengths) {
        expected[m.code] = m.length;
    }
    EXPECT_EQ(table, expected);
}

// Routines that may touch pageable memory say so; called at DISPATCH_LEVEL,
// each is a verifier finding of its own before it does anything else.
TEST_F(ControlTest, PassiveRoutinesCalledAtDispatchLevelAreFindings) {
    StartCard(DspBoard());
    ULONG value = 0;
    HANDLE file = NULL;
    const ULONG words[2] = {0xF0000120, DSP_UNITY_GAIN};
    const std::pair<const char*, std::function<void()>> calls[] = {
        {"Control", [&] { Control(0, value); }},
        {"settings", [&] { RegAccessDeviceSettingBinary(fdo, REGACCESS_READ, &value, sizeof(value), WSTR("HPF")); }},
        {"file", [&] { CHAL7319::OpenFileForRead(WSTR("\\SystemRoot\\TiveoX\\none.txt"), &file); }},
        {"DSP command", [&] { Adapter()->CS470XXCmd(words, 2, TRUE); }},
    };
    for (const auto& [name, call] : calls) {
        ::testing::TestPartResultArray failures;
        {
            ::testing::ScopedFakeTestPartResultReporter reporter(
                ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            call();
            KeLowerIrql(old);
        }
        ASSERT_GE(failures.size(), 1) << name;
        EXPECT_NE(std::string(failures.GetTestPartResult(0).message()).find("pageable code called above APC_LEVEL"),
                  std::string::npos)
            << name << ": " << failures.GetTestPartResult(0).message();
    }
    if (file != NULL) {
        CHAL7319::CloseFile(&file);
    }
}

// One chain setter: what it sends to which DSP slots and what it persists.
struct ChainCase {
    const char* name;
    ULONG code;
    std::vector<ULONG> value;
    std::vector<std::pair<USHORT, ULONG>> slots;
    PCWSTR setting;  // persisted value, or null
    ULONG getCode;   // 0: none
};

std::vector<ULONG> Ramp(ULONG base) {
    std::vector<ULONG> values;
    for (ULONG i = 0; i < 10; ++i) {
        values.push_back(base + i);
    }
    return values;
}

std::vector<std::pair<USHORT, ULONG>> RampSlots(USHORT setA, USHORT setB, ULONG base) {
    std::vector<std::pair<USHORT, ULONG>> slots;
    for (USHORT i = 0; i < 10; ++i) {
        slots.push_back({static_cast<USHORT>(setA + i), base + i});
        slots.push_back({static_cast<USHORT>(setB + i), base + i});
    }
    return slots;
}

class ChainCodeTest : public ControlTest, public ::testing::WithParamInterface<ChainCase> {};

TEST_P(ChainCodeTest, ReachesTheDspAndPersists) {
    const ChainCase& c = GetParam();
    StartCard(DspBoard());
    std::vector<ULONG> value = c.value;
    NTSTATUS expected = c.code >= 58 ? STATUS_NOT_IMPLEMENTED : STATUS_SUCCESS;
    ASSERT_EQ(Control(c.code, value.data(), static_cast<ULONG>(value.size() * sizeof(ULONG))), expected);
    for (const auto& [slot, word] : c.slots) {
        EXPECT_EQ(Param(slot), word) << "slot 0x" << std::hex << slot;
        EXPECT_EQ(Adapter()->DspCodec()->Data()->Replay[slot].Value, word) << "replay slot 0x" << std::hex << slot;
    }
    if (c.setting != nullptr) {
        std::vector<ULONG> stored(value.size());
        ASSERT_EQ(RegAccessDeviceSettingBinary(fdo, REGACCESS_READ, stored.data(),
                                               static_cast<ULONG>(stored.size() * sizeof(ULONG)), c.setting),
                  STATUS_SUCCESS);
        EXPECT_EQ(stored, value);
    }
    if (c.getCode != 0) {
        std::vector<ULONG> got(31);
        ASSERT_EQ(Control(c.getCode, got.data(), static_cast<ULONG>(got.size() * sizeof(ULONG))), STATUS_SUCCESS);
        ULONG offset = c.code == 50 ? 10 : (c.code == 51 ? 20 : 0);
        EXPECT_EQ(std::vector<ULONG>(got.begin() + offset, got.begin() + offset + value.size()), value);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Codes, ChainCodeTest,
    ::testing::Values(
        ChainCase{"Hpf", 45, {1, 300}, {{0x169, 3}, {0x16A, 4}, {0x17D, 300}, {0x181, 300}}, WSTR("HPF"), 44},
        ChainCase{"Lpf", 47, {0, 15000}, {{0x166, 1}, {0x167, 2}, {0x17B, 15000}, {0x17F, 15000}}, WSTR("LPF"), 46},
        ChainCase{"EqQ", 49, Ramp(0x100), RampSlots(22, 105, 0x100), WSTR("EQ_Q"), 48},
        ChainCase{"EqFrequency", 50, Ramp(0x200), RampSlots(2, 85, 0x200), WSTR("EQ_Frequency"), 48},
        ChainCase{"EqGain", 51, Ramp(0x300), RampSlots(12, 95, 0x300), WSTR("EQ_Gain"), 48},
        ChainCase{"DBoost",
                  55,
                  {1, 2, 3, 4, 5, 6},
                  {{0x16C, 3}, {0x16D, 4}, {0x128, 1}, {0x12D, 6}, {0x130, 1}, {0x135, 6}},
                  WSTR("DBoost"),
                  54},
        ChainCase{"Compressor",
                  57,
                  {7, 8, 9, 10, 11, 0},
                  {{0x160, 1}, {0x161, 2}, {0x140, 7}, {0x144, 11}, {0x148, 7}, {0x14C, 11}},
                  WSTR("Compressor"),
                  56},
        ChainCase{"VoiceSwitch", 58, {1}, {{0x15B, 1}}, nullptr, 0},
        ChainCase{"VoiceGain",
                  61,
                  {1},
                  {{0x120, 0x653160EB}, {0x121, 0x653160EB}, {0x13A, 0x653160EB}, {0x13D, 0x653160EB}},
                  nullptr,
                  0}),
    [](const ::testing::TestParamInfo<ChainCase>& info) { return std::string(info.param.name); });

TEST_F(ControlTest, OneEqValueAndTheBypassTravelAlone) {
    StartCard(DspBoard());
    ULONG one[3] = {2, 3, 0x1234};
    ASSERT_EQ(Control(53, one), STATUS_SUCCESS);
    EXPECT_EQ(Param(0x0F), 0x1234u);
    EXPECT_EQ(Param(0x62), 0x1234u);
    ULONG gains[10] = {};
    ASSERT_TRUE(ReadSetting(WSTR("EQ_Gain"), &gains));
    EXPECT_EQ(gains[3], 0x1234u);

    size_t frames = card->Dsp()->Frames().size();
    ULONG outOfRange[3] = {2, 10, 0x99};
    EXPECT_EQ(Control(53, outOfRange), STATUS_SUCCESS);
    EXPECT_EQ(card->Dsp()->Frames().size(), frames) << "band 10 changes nothing";

    UCHAR bypass = 1;
    ASSERT_EQ(Control(52, &bypass, 1), STATUS_SUCCESS);
    EXPECT_EQ(Param(0x163), 3u);
    EXPECT_EQ(Param(0x164), 4u);
    UCHAR persisted = 0;
    ASSERT_TRUE(ReadSetting(WSTR("EQ_Bypass"), &persisted));
    EXPECT_EQ(persisted, 1);
    KARAOKE_EQ eq = {};
    ASSERT_EQ(Control(48, eq), STATUS_SUCCESS);
    EXPECT_EQ(eq.Bypass, 1);
    EXPECT_EQ(eq.Gain[3], 0x1234u);
}

TEST_F(ControlTest, AnUnchangedCompressorSendsOnlyItsModeWords) {
    StartCard(DspBoard());
    ULONG compressor[6] = {1, 2, 3, 4, 5, 0};
    ASSERT_EQ(Control(57, compressor), STATUS_SUCCESS);
    size_t frames = card->Dsp()->Frames().size();
    ASSERT_EQ(Control(57, compressor), STATUS_SUCCESS);
    EXPECT_EQ(DspWrites(frames), (std::vector<std::vector<ULONG>>{{0xF0000160, 1}, {0xF0000161, 2}}));
}

TEST_F(ControlTest, ChainCodesOffTheDspBoardsTouchNothing) {
    StartCard(Board(0x5E27, 0xA103));
    for (ULONG code = 44; code <= 61; ++code) {
        ULONG buffer[31] = {};
        EXPECT_EQ(Control(code, buffer), STATUS_NOT_IMPLEMENTED) << "code " << code;
    }
    ULONG stored[2] = {};
    EXPECT_FALSE(ReadSetting(WSTR("HPF"), &stored));
}

TEST_F(ControlTest, StartPushesTheStoredChainInItsOrder) {
    AddCard(DspBoard());
    ULONG hpf[2] = {1, 123};
    ASSERT_EQ(RegAccessDeviceSettingBinary(fdo, REGACCESS_WRITE, hpf, sizeof(hpf), WSTR("HPF")), STATUS_SUCCESS);
    ULONG compressor[6] = {9, 9, 9, 9, 9, 1};
    ASSERT_EQ(RegAccessDeviceSettingBinary(fdo, REGACCESS_WRITE, compressor, sizeof(compressor), WSTR("Compressor")),
              STATUS_SUCCESS);
    ASSERT_EQ(Start(), STATUS_SUCCESS);

    EXPECT_EQ(Param(0x17D), 123u);
    EXPECT_EQ(Param(0x145), 1u);
    EXPECT_EQ(Param(0x14C), 9u);
    EXPECT_EQ(Param(0x12B), 0x4324348u) << "the default dynamic boost goes out in full";
    // Dynamic boost, compressor, EQ Q, frequency, gain, bypass, LPF, HPF.
    const ULONG firstWords[] = {0xF000016C, 0xF0000160, 0xF0000016, 0xF0000002,
                                0xF000000C, 0xF0000163, 0xF0000166, 0xF0000169};
    auto writes = DspWrites();
    size_t at = 0;
    for (ULONG word : firstWords) {
        while (at < writes.size() && writes[at][0] != word) {
            ++at;
        }
        EXPECT_LT(at, writes.size()) << "0x" << std::hex << word << " out of order";
    }
}

}  // namespace
