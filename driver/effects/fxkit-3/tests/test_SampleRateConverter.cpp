// The rate converter's formats, block sizes, ring handling and number rules.
#include <algorithm>
#include <cmath>

#include <gtest/gtest.h>

#include <wdk/sim.h>

#include "ConverterHarness.h"
#include "src/SampleRateConverter.h"

namespace {

std::vector<SHORT> Tone16(ULONG frames, double cyclesPerFrame, double amplitude) {
    std::vector<SHORT> v(2 * frames);
    for (ULONG n = 0; n < frames; ++n) {
        v[2 * n] = SHORT(std::lround(amplitude * std::sin(2 * 3.14159265358979 * cyclesPerFrame * n)));
        v[2 * n + 1] = SHORT(-v[2 * n]);
    }
    return v;
}

struct CountCase {
    ULONG inRate;
    ULONG outRate;
    ULONG inFrames;
    ULONG outFrames;
};

class ConverterCounts : public ::testing::TestWithParam<CountCase> {};

TEST_P(ConverterCounts, BlockFromResetGivesExactFrames) {
    const auto c = GetParam();
    ConverterHarness h(c.inRate, 16, c.outRate, 16, 4096);
    ASSERT_EQ(STATUS_SUCCESS, h.Configure());
    const auto out = h.Convert(Tone16(c.inFrames, 0.01, 10000));
    EXPECT_EQ(2 * c.outFrames, out.size());
    EXPECT_EQ(LONG(c.outFrames * 4), h.Descriptor().WritePos);
}

INSTANTIATE_TEST_SUITE_P(Pairs, ConverterCounts,
                         ::testing::Values(CountCase{44100, 48000, 147, 160}, CountCase{48000, 44100, 160, 147},
                                           CountCase{48000, 96000, 128, 256}, CountCase{96000, 48000, 256, 128},
                                           CountCase{48000, 192000, 128, 512}, CountCase{8000, 48000, 22, 132},
                                           CountCase{44100, 96000, 147, 320}, CountCase{192000, 44100, 640, 147}));

TEST(Converter, EqualRatesWidenSixteenToTwentyFour) {
    ConverterHarness h(48000, 16, 48000, 24, 12);
    ASSERT_EQ(STATUS_SUCCESS, h.Configure());
    std::vector<SHORT> in(24, 0);
    in[0] = -32768;
    in[1] = 32767;
    h.Stage()->Process(in.data(), 12);
    // Twelve 6-byte frames fill the 72-byte ring exactly: back at the start.
    EXPECT_EQ(0, h.Descriptor().WritePos);
    const UCHAR expected[6] = {0x00, 0x00, 0x80, 0x00, 0xFF, 0x7F};  // -0x800000, 0x7FFF00
    EXPECT_EQ(0, std::memcmp(h.Ring().data(), expected, 6));
    EXPECT_EQ(0, h.Ring()[71]);
}

TEST(Converter, EqualRatesOtherDepths) {
    ConverterHarness narrow(96000, 32, 96000, 16, 8);
    ASSERT_EQ(STATUS_SUCCESS, narrow.Configure());
    const auto a = narrow.Convert(std::vector<LONG>{0x12345678, LONG(0x80000000u)});
    EXPECT_EQ(0x1234, a[0]);
    EXPECT_EQ(-32768, a[1]);

    ConverterHarness to24(96000, 32, 96000, 24, 8);
    ASSERT_EQ(STATUS_SUCCESS, to24.Configure());
    const auto b = to24.Convert(std::vector<LONG>{0x12345678, -256});
    EXPECT_EQ(0x123456, b[0]);
    EXPECT_EQ(-1, b[1]);

    ConverterHarness wide(44100, 16, 44100, 32, 8);
    ASSERT_EQ(STATUS_SUCCESS, wide.Configure());
    const auto c = wide.Convert(std::vector<SHORT>{-1, 0x1234});
    EXPECT_EQ(-65536, c[0]);
    EXPECT_EQ(0x12340000, c[1]);
}

TEST(Converter, EqualFormatsCopyBytesSplitAtTheRingEnd) {
    ConverterHarness h(48000, 16, 48000, 16, 16);  // 64-byte ring
    ASSERT_EQ(STATUS_SUCCESS, h.Configure());
    h.Descriptor().WritePos = 48;
    std::vector<SHORT> in(16);
    for (int i = 0; i < 16; ++i)
        in[i] = SHORT(0x0101 * (i + 1));
    h.Stage()->Process(in.data(), 8);
    EXPECT_EQ(16, h.Descriptor().WritePos);
    EXPECT_EQ(0, std::memcmp(h.Ring().data() + 48, in.data(), 16));
    EXPECT_EQ(0, std::memcmp(h.Ring().data(), in.data() + 8, 16));
    EXPECT_EQ(0xEE, h.Ring()[16]);
}

TEST(Converter, MoreThanARingOfEqualFormatsKeepsTheNewest) {
    ConverterHarness h(48000, 16, 48000, 16, 4);  // 16-byte ring
    ASSERT_EQ(STATUS_SUCCESS, h.Configure());
    h.Descriptor().WritePos = 4;
    std::vector<SHORT> in(12);
    for (int i = 0; i < 12; ++i)
        in[i] = SHORT(i + 1);
    h.Stage()->Process(in.data(), 6);
    // As if written frame by frame: frames 3..6 remain where they would have
    // landed, and the write position follows frame 6.
    EXPECT_EQ(12, h.Descriptor().WritePos);
    const auto* ring = reinterpret_cast<const SHORT*>(h.Ring().data());
    const SHORT expected[8] = {7, 8, 9, 10, 11, 12, 5, 6};
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(expected[i], ring[i]) << i;
}

struct RefusedCase {
    const char* name;
    ULONG inRate;
    USHORT inBits;
    ULONG outRate;
    USHORT outBits;
    NTSTATUS status;
};

class ConverterRefuses : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(ConverterRefuses, FormatsWithoutAConversion) {
    const auto c = GetParam();
    ConverterHarness h(c.inRate, c.inBits, c.outRate, c.outBits, 64);
    EXPECT_EQ(c.status, h.Configure());
    std::vector<SHORT> in(256, 1000);
    h.Stage()->Process(in.data(), 64);
    EXPECT_EQ(0, h.Descriptor().WritePos);
    EXPECT_EQ(0xEE, h.Ring()[0]);
}

INSTANTIATE_TEST_SUITE_P(Formats, ConverterRefuses,
                         ::testing::Values(RefusedCase{"rate32000", 32000, 16, 32000, 16,
                                                       STATUS_INSUFFICIENT_RESOURCES},
                                           RefusedCase{"in88200", 88200, 16, 48000, 16, STATUS_INSUFFICIENT_RESOURCES},
                                           RefusedCase{"out88200", 48000, 16, 88200, 16, STATUS_NOT_SUPPORTED},
                                           RefusedCase{"out176400", 44100, 16, 176400, 16, STATUS_NOT_SUPPORTED},
                                           RefusedCase{"out32000", 48000, 16, 32000, 16, STATUS_NOT_SUPPORTED},
                                           RefusedCase{"in24", 44100, 24, 48000, 16, STATUS_NOT_SUPPORTED},
                                           RefusedCase{"out8", 44100, 16, 48000, 8, STATUS_NOT_SUPPORTED},
                                           RefusedCase{"same24to16", 48000, 24, 48000, 16, STATUS_NOT_SUPPORTED},
                                           RefusedCase{"same8to16", 48000, 8, 48000, 16, STATUS_NOT_SUPPORTED}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Converter, ShortRecordsAndBadRings) {
    ConverterHarness h(44100, 16, 48000, 16, 256);
    SRC_FORMAT_RECORD record = {&h.Descriptor(), PcmFormat(44100, 16)};
    EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, h.Stage()->SetFormat(&record, 23));

    h.Descriptor().Size = 1022;  // not whole 4-byte frames
    EXPECT_EQ(STATUS_INVALID_PARAMETER, h.Stage()->SetFormat(&record, sizeof(record)));
    h.Descriptor().Size = 1024;
    // A failed configuration leaves the stage unconfigured: it can still be set.
    EXPECT_EQ(STATUS_SUCCESS, h.Stage()->SetFormat(&record, sizeof(record)));
}

TEST(Converter, SecondFormatKeepsTheFirst) {
    ConverterHarness h(44100, 16, 48000, 16, 4096);
    ASSERT_EQ(STATUS_SUCCESS, h.Configure());
    SRC_OUTPUT_RING other = h.Descriptor();
    other.Format = PcmFormat(96000, 32);
    SRC_FORMAT_RECORD record = {&other, PcmFormat(8000, 32)};
    EXPECT_EQ(STATUS_SUCCESS, h.Stage()->SetFormat(&record, sizeof(record)));
    EXPECT_EQ(320u, h.Convert(Tone16(147, 0.01, 1000)).size());
}

TEST(Converter, ResetThenSilenceGivesSilence) {
    ConverterHarness h(48000, 16, 44100, 16, 4096);
    ASSERT_EQ(STATUS_SUCCESS, h.Configure());
    h.Convert(Tone16(480, 0.05, 30000));
    EXPECT_EQ(STATUS_SUCCESS, h.Stage()->Reset());
    const auto out = h.Convert(std::vector<SHORT>(960, 0));
    ASSERT_FALSE(out.empty());
    for (LONG v : out)
        ASSERT_EQ(0, v);
}

// A block longer than the chain's input capacity is converted whole: the
// ring and its write position end as when the block arrives in small pieces.
TEST(Converter, LongBlocksLoseNothing) {
    ConverterHarness whole(44100, 16, 96000, 16, 512);
    ConverterHarness pieces(44100, 16, 96000, 16, 512);
    ASSERT_EQ(STATUS_SUCCESS, whole.Configure());
    ASSERT_EQ(STATUS_SUCCESS, pieces.Configure());
    const ULONG pass = static_cast<CSampleRateConverter*>(whole.Stage())->PassFrames();
    ASSERT_GT(pass, 0u);
    const ULONG frames = 2 * pass + 37;
    const auto input = Tone16(frames, 0.013, 12000);

    whole.Stage()->Process(const_cast<SHORT*>(input.data()), frames);
    size_t written = 0;
    for (ULONG at = 0; at < frames; at += 50) {
        const ULONG n = std::min(50u, frames - at);
        written += pieces.Convert(std::vector<SHORT>(input.begin() + 2 * at, input.begin() + 2 * (at + n))).size() / 2;
    }
    // 44.1 -> 96 kHz: 320 out per 147 in, to within the carried fraction.
    EXPECT_NEAR(double(frames) * 320 / 147, double(written), 2.0);
    EXPECT_EQ(LONG(written * 4 % 2048), whole.Descriptor().WritePos);
    EXPECT_EQ(pieces.Descriptor().WritePos, whole.Descriptor().WritePos);
    EXPECT_EQ(pieces.Ring(), whole.Ring());
}

TEST(Converter, SaturationAndRoundingOfTheOutput) {
    // A full-scale square wave overshoots in the interpolator and saturates,
    // to 32767 / -32768, 0x7FFFFF / -0x800000 and 0x7FFFFFFF / 0x80000001.
    const struct {
        USHORT bits;
        LONG high;
        LONG low;
    } depths[] = {{16, 32767, -32768}, {24, 0x7FFFFF, -0x800000}, {32, 0x7FFFFFFF, LONG(0x80000001u)}};
    std::vector<SHORT> square(2 * 480);
    for (ULONG n = 0; n < 480; ++n)
        square[2 * n] = square[2 * n + 1] = (n / 24) % 2 ? -32768 : 32767;
    for (const auto& d : depths) {
        ConverterHarness h(48000, 16, 96000, d.bits, 2048);
        ASSERT_EQ(STATUS_SUCCESS, h.Configure());
        const auto out = h.Convert(square);
        EXPECT_EQ(d.high, *std::max_element(out.begin(), out.end())) << d.bits;
        EXPECT_EQ(d.low, *std::min_element(out.begin(), out.end())) << d.bits;
    }

    // 16-bit output rounds half away from zero: a steady level of x.25 or x.75
    // (32-bit input carries the fraction) settles on the nearer integer.
    const struct {
        double level;
        LONG expected;
    } levels[] = {{100.25, 100}, {100.75, 101}, {-100.25, -100}, {-100.75, -101}};
    for (const auto& l : levels) {
        ConverterHarness h(44100, 32, 48000, 16, 2048);
        ASSERT_EQ(STATUS_SUCCESS, h.Configure());
        const auto out = h.Convert(std::vector<LONG>(2 * 441, LONG(l.level * 65536)));
        EXPECT_EQ(l.expected, out[out.size() - 2]) << l.level;
    }
}

TEST(Converter, ProcessingAllocatesNothing) {
    // Interpolators, decimators and the 160/147 walk both ways.
    const struct {
        ULONG inRate;
        ULONG outRate;
        USHORT outBits;
    } chains[] = {{44100, 192000, 24}, {192000, 44100, 16}, {8000, 44100, 32}};
    for (const auto& c : chains) {
        ConverterHarness h(c.inRate, 16, c.outRate, c.outBits, 2048);
        ASSERT_EQ(STATUS_SUCCESS, h.Configure());
        ULONG allocations = 0;
        wdk::SetPoolAllocationFilter([&](POOL_TYPE, SIZE_T, ULONG) {
            ++allocations;
            return true;
        });
        for (int i = 0; i < 20; ++i)
            h.Convert(Tone16(c.inRate / 100, 0.02, 8000));
        h.Stage()->Reset();
        wdk::SetPoolAllocationFilter(nullptr);
        EXPECT_EQ(0u, allocations) << c.inRate << " -> " << c.outRate;
    }
}

}  // namespace
