// The stereo block packer against the receivers' unpacker: sizes, the wire
// layout of known blocks, exact round trips and the output's bound.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "losslessunpack.h"
#include "losslesspack.h"

namespace {

std::vector<int16_t> Noise(int channels, int frames, int amplitude, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> value(-amplitude, amplitude - 1);
    std::vector<int16_t> s(size_t(channels) * frames);
    for (auto& v : s) {
        v = int16_t(value(rng));
    }
    return s;
}

// Tones with a little noise, as music leaves the card.
std::vector<int16_t> Tones(int channels, int frames, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0.0, 40.0);
    std::vector<int16_t> s(size_t(channels) * frames);
    for (int k = 0; k < frames; ++k) {
        for (int ch = 0; ch < channels; ++ch) {
            const double t = double(k) / 48000.0;
            const double v = 9000.0 * std::sin(2 * 3.14159265358979 * (220.0 * (ch + 1)) * t) + noise(rng);
            s[size_t(k) * channels + ch] = int16_t(v);
        }
    }
    return s;
}

std::vector<uint8_t> Pack(const LosslessPackState& state, const std::vector<int16_t>& s) {
    std::vector<uint8_t> out(LosslessPackMaxBytes(state.channels, state.frames));
    const int n = LosslessPack(&state, s.data(), out.data(), out.size());
    EXPECT_GT(n, 0);
    out.resize(n > 0 ? size_t(n) : 0);
    return out;
}

}  // namespace

TEST(LosslessPackTest, SignificantBitsCountsBitsBesideTheSign) {
    const struct {
        int16_t value;
        int bits;
    } cases[] = {{0, 0},   {1, 1},    {2, 2},   {3, 2},      {-1, 0},     {-2, 1},     {-3, 2},
                 {127, 7}, {-128, 7}, {128, 8}, {16383, 14}, {16384, 15}, {32767, 15}, {-32768, 15}};
    for (const auto& c : cases) {
        EXPECT_EQ(SignificantBits(c.value), c.bits) << c.value;
    }
}

TEST(LosslessPackTest, DescriptorCarriesChannelsAndBlockCode) {
    const struct {
        int channels, frames;
        uint16_t descriptor;
    } cases[] = {
        {2, 338, 0x0986},                                      // 336 = 7 x 48
        {4, 338, 0x4986},  {6, 338, 0x8986}, {2, 50, 0x0980},  // 48 = 1 x 48: code 0
        {2, 322, 0x09A4},                                      // 320 = 5 x 64, not a multiple of 48
        {6, 194, 0x8983},                                      // 192 = 4 x 48
        {2, 12, 0x09C0},                                       // 10: no block code
        {2, 1538, 0x09B7},                                     // 1536 = 32 x 48, too many: 24 x 64
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LosslessDescriptor(c.channels, c.frames), c.descriptor) << c.channels << "/" << c.frames;
    }
}

TEST(LosslessPackTest, SilenceAndConstantSlopesPackOneBytePerGroup) {
    LosslessPackState state;
    ASSERT_TRUE(LosslessPackInit(2, 338, &state));
    EXPECT_EQ(state.groups, 42);
    EXPECT_EQ(state.bound, 1216);

    const std::vector<int16_t> silence(2 * 338, 0);
    const std::vector<uint8_t> packed = Pack(state, silence);
    ASSERT_EQ(packed.size(), 138u);  // 2 + 2 x (4 + 21 + 42 + 1)
    std::vector<uint8_t> expected = {0x09, 0x86};
    for (int ch = 0; ch < 2; ++ch) {
        expected.insert(expected.end(), 4 + 21 + 42, 0x00);
        expected.push_back(0xE2);
    }
    EXPECT_EQ(packed, expected);

    // Second differences of -1 everywhere: class 0, each group one byte of ones.
    std::vector<int16_t> bend(2 * 338);
    for (int k = 2; k < 338; ++k) {
        for (int ch = 0; ch < 2; ++ch) {
            bend[2 * k + ch] = int16_t(2 * bend[2 * (k - 1) + ch] - bend[2 * (k - 2) + ch] - 1);
        }
    }
    const std::vector<uint8_t> curve = Pack(state, bend);
    ASSERT_EQ(curve.size(), 138u);
    EXPECT_EQ(curve[2 + 4], 0x00);       // class nibbles
    EXPECT_EQ(curve[2 + 4 + 21], 0xFF);  // first group: eight -1 in one bit each
}

// One group per channel, from two start samples and the eight second
// differences: the class nibble, then the values most significant bit first.
TEST(LosslessPackTest, GroupsAreLaidOutByClass) {
    const int16_t start[2][2] = {{5, 5}, {-1, 0}};
    const int16_t diffs[2][8] = {{1, 0, 0, 0, 0, 0, 0, -2}, {0, 0, 300, 0, 0, 0, 0, 0}};
    std::vector<int16_t> s(2 * 10);
    for (int ch = 0; ch < 2; ++ch) {
        s[ch] = start[ch][0];
        s[2 + ch] = start[ch][1];
        for (int k = 2; k < 10; ++k) {
            s[2 * k + ch] = int16_t(2 * s[2 * (k - 1) + ch] - s[2 * (k - 2) + ch] + diffs[ch][k - 2]);
        }
    }
    LosslessPackState state;
    ASSERT_TRUE(LosslessPackInit(2, 10, &state));
    const std::vector<uint8_t> expected = {0x09, 0xC0,                                      // 2 channels, no block code
                                           0x00, 0x05, 0x00, 0x05, 0x10, 0x40, 0x02, 0xE2,  // class 1: two bits each
                                           0xFF, 0xFF, 0x00, 0x00, 0x90,                    // class 9:
                                           0x00, 0x00, 0x2C, 0x00, 0x00, 0x00, 0x00, 0x00,  //   low bytes as they are,
                                           0x04, 0x00, 0xE2};                               //   high bytes in two bits
    EXPECT_EQ(Pack(state, s), expected);
}

TEST(LosslessPackTest, BlocksComeBackExactly) {
    const struct {
        const char* name;
        int channels, frames;
        std::vector<int16_t> samples;
    } cases[] = {
        {"stereo tones", 2, 338, Tones(2, 338, 1)},
        {"stereo quiet noise", 2, 338, Noise(2, 338, 200, 2)},
        {"stereo full-scale noise", 2, 338, Noise(2, 338, 32768, 3)},
        {"four channels", 4, 338, Tones(4, 338, 4)},
        {"six channels", 6, 194, Noise(6, 194, 4000, 5)},
        {"odd group count with leftover frames", 2, 31, Noise(2, 31, 3000, 6)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LosslessPackState state;
        ASSERT_TRUE(LosslessPackInit(c.channels, c.frames, &state));
        const std::vector<uint8_t> packed = Pack(state, c.samples);
        std::vector<int16_t> back(c.samples.size(), 0x5A5A);
        ASSERT_TRUE(LosslessUnpack(packed.data(), packed.size(), c.channels, c.frames, back.data()));
        std::vector<int16_t> expected = c.samples;
        for (int k = 2 + state.groups * 8; k < c.frames; ++k) {
            for (int ch = 0; ch < c.channels; ++ch) {
                expected[size_t(k) * c.channels + ch] = 0;  // not carried
            }
        }
        EXPECT_EQ(back, expected);
    }
}

TEST(LosslessPackTest, ABlockThatWouldOutgrowItsOutputIsReportedLarger) {
    LosslessPackState state;
    ASSERT_TRUE(LosslessPackInit(2, 338, &state));
    // Full-scale noise needs the widest classes: 1398 bytes, over the bound
    // and over the raw block's 1352.
    const std::vector<int16_t> noise = Noise(2, 338, 32768, 7);
    const std::vector<uint8_t> packed = Pack(state, noise);
    EXPECT_GT(packed.size(), size_t(state.bound));
    EXPECT_GT(packed.size(), 2u * 338u * 2u);
    EXPECT_LE(packed.size(), LosslessPackMaxBytes(2, 338));

    for (size_t capacity : {size_t(state.bound), packed.size() - 1, size_t(1), size_t(0)}) {
        std::vector<uint8_t> out(capacity + 64, 0xCC);
        EXPECT_EQ(LosslessPack(&state, noise.data(), out.data(), capacity), LOSSLESS_PACK_LARGER) << capacity;
        for (size_t i = capacity; i < out.size(); ++i) {
            ASSERT_EQ(out[i], 0xCC) << "written past the capacity " << capacity << " at " << i;
        }
    }
    std::vector<uint8_t> exact(packed.size());
    EXPECT_EQ(LosslessPack(&state, noise.data(), exact.data(), exact.size()), int(packed.size()));
    EXPECT_EQ(exact, packed);
}

TEST(LosslessPackTest, ShapesWithoutAWholeGroupAreRefused) {
    LosslessPackState state;
    EXPECT_FALSE(LosslessPackInit(1, 338, &state));
    EXPECT_FALSE(LosslessPackInit(9, 338, &state));
    EXPECT_FALSE(LosslessPackInit(2, 9, &state));
    EXPECT_FALSE(LosslessPackInit(2, 338, nullptr));
    EXPECT_TRUE(LosslessPackInit(2, 10, &state));
}

TEST(LosslessPackTest, UnpackRefusesMalformedBlocks) {
    LosslessPackState state;
    ASSERT_TRUE(LosslessPackInit(2, 338, &state));
    const std::vector<uint8_t> good = Pack(state, Tones(2, 338, 8));
    std::vector<int16_t> out(2 * 338);
    ASSERT_TRUE(LosslessUnpack(good.data(), good.size(), 2, 338, out.data()));

    std::vector<uint8_t> other = good;
    other[1] = 0x87;  // another block code
    EXPECT_FALSE(LosslessUnpack(other.data(), other.size(), 2, 338, out.data()));
    EXPECT_FALSE(LosslessUnpack(good.data(), good.size(), 4, 338, out.data()));
    EXPECT_FALSE(LosslessUnpack(good.data(), good.size() - 1, 2, 338, out.data()));
    std::vector<uint8_t> longer = good;
    longer.push_back(0);
    EXPECT_FALSE(LosslessUnpack(longer.data(), longer.size(), 2, 338, out.data()));
    std::vector<uint8_t> unmarked = good;
    unmarked.back() = 0;
    EXPECT_FALSE(LosslessUnpack(unmarked.data(), unmarked.size(), 2, 338, out.data()));
    // Widest classes announced for every group of a short block: the data runs out.
    std::vector<uint8_t> greedy = good;
    std::memset(greedy.data() + 6, 0xFF, 21);
    EXPECT_FALSE(LosslessUnpack(greedy.data(), greedy.size(), 2, 338, out.data()));
}
