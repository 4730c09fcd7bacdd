// A full start of every board design against its golden trace, and the
// recording routing of each record source: the chip's register writes, the
// words on the SPI, two-wire and AC'97 buses and the frames the DSP received. Set TIVEOX_UPDATE_GOLDEN=1 to rewrite the
// traces (the run then fails, so an update never passes for a test).
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <sstream>

#include "board_fixture.h"
#include "halcontrol.h"

namespace {

struct GoldenBoard {
    const char* name;
    USHORT vendor;
    USHORT subsystem;
};

// One board of each design of the board table, and one of none.
const GoldenBoard kBoards[] = {
    {"A101", 0x5E27, 0xA101},  {"A102", 0x5E27, 0xA102},   {"A103", 0x5E27, 0xA103},   {"A104", 0x5E27, 0xA104},
    {"A105", 0x5E27, 0xA105},  {"A110", 0x5E27, 0xA110},   {"A107", 0x5E27, 0xA107},   {"A108", 0x5E27, 0xA108},
    {"A10B", 0x5E27, 0xA10B},  {"A10A", 0x5E27, 0xA10A},   {"A10D", 0x5E27, 0xA10C},   {"D7284", 0x7284, 0x9783},
    {"D5431", 0x5431, 0x017A}, {"D14C3A", 0x14C3, 0x1711}, {"D14C3B", 0x14C3, 0x1713}, {"None", 0x7284, 0x5550},
};

bool BusRegister(ULONG offset) {
    return (offset >= 0x90 && offset <= 0x93) || (offset >= 0x98 && offset <= 0x9C) || offset >= 0xDC;
}

ULONG Checksum(const std::vector<ULONG>& words) {
    ULONG sum = 0x811C9DC5;
    for (ULONG word : words) {
        sum = (sum ^ word) * 0x01000193;
    }
    return sum;
}

class GoldenTraceTest : public BoardTest, public ::testing::WithParamInterface<GoldenBoard> {
protected:
    // Compares with the golden file line by line; TIVEOX_UPDATE_GOLDEN=1
    // rewrites it and fails.
    void ExpectGolden(const std::string& trace, const std::string& path) {
        const char* update = std::getenv("TIVEOX_UPDATE_GOLDEN");
        if (update != nullptr && std::string(update) == "1") {
            std::ofstream(path, std::ios::binary) << trace;
            FAIL() << "rewrote " << path << ": review the change, then run again without TIVEOX_UPDATE_GOLDEN";
        }
        std::ifstream in(path, std::ios::binary);
        ASSERT_TRUE(in.good()) << "no golden trace " << path;
        std::string golden((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (trace == golden) {
            return;
        }
        std::istringstream got(trace);
        std::istringstream want(golden);
        std::string gotLine;
        std::string wantLine;
        for (int line = 1;; ++line) {
            bool moreGot = static_cast<bool>(std::getline(got, gotLine));
            bool moreWant = static_cast<bool>(std::getline(want, wantLine));
            if (!moreGot && !moreWant) {
                break;
            }
            if (gotLine != wantLine || moreGot != moreWant) {
                FAIL() << path << ":" << line << ": expected \"" << (moreWant ? wantLine : "<end>") << "\", got \""
                       << (moreGot ? gotLine : "<end>") << "\"";
            }
        }
    }

    // The start's traffic in a compact text form, one line per event:
    //   R offset width value   register write (bus data registers left out)
    //   S control word         SPI word (the DSP's words are in its frames)
    //   T device reg:data      two-wire word
    //   A command              AC'97 command
    //   D words...             DSP frame; long frames as "D #count checksum"
    std::string Trace(size_t firstFrame = 0) {
        std::ostringstream out;
        out << std::hex;
        USHORT gpio = 0;
        bool gpioKnown = false;
        for (const auto& access : card->Registers().Trace()) {
            if (!access.Write || BusRegister(access.Offset)) {
                continue;
            }
            if (access.Offset == REG_GPIO_DATA && access.Width == 2) {
                // Mailbox gate toggles are part of the DSP frames.
                USHORT value = static_cast<USHORT>(access.Value);
                bool gateOnly = gpioKnown && ((value ^ gpio) & ~0x40) == 0 && card->Dsp() != nullptr;
                gpio = value;
                gpioKnown = true;
                if (gateOnly) {
                    continue;
                }
            }
            out << "R " << access.Offset << ' ' << access.Width << ' ' << access.Value << '\n';
        }
        for (const auto& transfer : card->Spi().Trace()) {
            if ((transfer.Target & 0xFC) != card::Dsp47028::kChipSelect) {
                out << "S " << transfer.Target << ' ' << transfer.Word << '\n';
            }
        }
        for (const auto& transfer : card->TwoWire().Trace()) {
            out << "T " << transfer.Target << ' ' << transfer.Word << '\n';
        }
        for (const auto& transfer : card->Ac97().Trace()) {
            out << "A " << transfer.Word << '\n';
        }
        if (card->Dsp() != nullptr) {
            const auto& frames = card->Dsp()->Frames();
            for (size_t i = firstFrame; i < frames.size(); ++i) {
                const auto& frame = frames[i];
                if (frame.Words.size() > 4) {
                    out << "D #" << std::dec << frame.Words.size() << std::hex << ' ' << Checksum(frame.Words) << '\n';
                    continue;
                }
                out << (frame.Read ? "Q" : "D");
                for (ULONG word : frame.Words) {
                    out << ' ' << word;
                }
                out << '\n';
            }
        }
        return out.str();
    }
};

TEST_P(GoldenTraceTest, AFullStartMatchesTheGoldenTrace) {
    const GoldenBoard& board = GetParam();
    AddCard(Board(board.vendor, board.subsystem));
    card->Registers().SetTracing(true);
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    wdk::clock::AdvanceMilliseconds(1);  // the last bus words complete
    EXPECT_TRUE(card->ProtocolErrors().empty()) << card->ProtocolErrors().front();

    ExpectGolden(Trace(), std::string(TIVEOX_GOLDEN_DIR) + "/start-" + board.name + ".txt");
}

// The recording routing of each source, one section per source, after a start
// whose anti-pop sequences have ended.
TEST_P(GoldenTraceTest, RecordSourcesMatchTheGoldenTrace) {
    const GoldenBoard& board = GetParam();
    StartCard(Board(board.vendor, board.subsystem));
    wdk::clock::AdvanceMilliseconds(3000);
    card->Registers().SetTracing(true);
    std::string trace;
    for (ULONG source : {2, 3, 4, 5, 9, 11}) {
        card->Registers().ClearTrace();
        card->Spi().ClearTrace();
        card->TwoWire().ClearTrace();
        card->Ac97().ClearTrace();
        const size_t frames = card->Dsp() != nullptr ? card->Dsp()->Frames().size() : 0;
        ASSERT_EQ(Adapter()->HalControlObject()->NotifyNodeValue(&source, nullptr, 23), STATUS_SUCCESS);
        wdk::clock::AdvanceMilliseconds(1);
        trace += "# source " + std::to_string(source) + "\n" + Trace(frames);
    }
    EXPECT_TRUE(card->ProtocolErrors().empty()) << card->ProtocolErrors().front();
    ExpectGolden(trace, std::string(TIVEOX_GOLDEN_DIR) + "/record-" + board.name + ".txt");
}

INSTANTIATE_TEST_SUITE_P(Boards, GoldenTraceTest, ::testing::ValuesIn(kBoards),
                         [](const ::testing::TestParamInfo<GoldenBoard>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
