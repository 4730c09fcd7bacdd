// The converter on each processor variant of its kernels: the same bytes
// whatever the block sizes, and the variants apart by rounding only. The
// environment also runs the whole program on the variant TIVEOX_KIT_CPU names
// (sse2 or avx2), so every other converter test covers that variant too.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "ConverterHarness.h"
#include "ipp/kit.h"
#include "ipp/kit_variant_environment.h"
#include "ipp/kit_variant_scope.h"
#include "src/SrcStage.h"

namespace {

// Runs the body with the given variant, then restores the one in force.
class Variant : public KitCpuVariantScope {
public:
    explicit Variant(KitCpuVariant variant) : KitCpuVariantScope(variant) {
        EXPECT_EQ(KIT_STS_NO_ERR, Status()) << "this processor cannot run variant " << variant;
    }
};

const KitCpuVariant kVariants[] = {KIT_CPU_SSE2, KIT_CPU_AVX2};

struct RatePair {
    ULONG in;
    ULONG out;
};

const RatePair kPairs[] = {
    {192000, 96000}, {192000, 48000}, {192000, 44100}, {96000, 192000}, {96000, 48000},  {96000, 44100}, {48000, 96000},
    {48000, 192000}, {48000, 44100},  {44100, 48000},  {44100, 96000},  {44100, 192000}, {8000, 48000},  {8000, 44100},
};

// Noise near full scale on 32 bits, so that every bit the converter's floats
// carry reaches the 32-bit output.
std::vector<LONG> Noise32(ULONG frames, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<LONG> d(-0x7FFF0000, 0x7FFF0000);
    std::vector<LONG> v(2 * frames);
    for (auto& x : v)
        x = d(rng);
    return v;
}

std::vector<LONG> ConvertInBlocks(KitCpuVariant variant, const RatePair& pair, const std::vector<LONG>& input,
                                  const std::vector<ULONG>& sizes, ULONG ringFrames) {
    Variant use(variant);
    ConverterHarness h(pair.in, 32, pair.out, 32, ringFrames);
    EXPECT_EQ(STATUS_SUCCESS, h.Configure());
    std::vector<LONG> out;
    const ULONG frames = ULONG(input.size() / 2);
    size_t next = 0;
    for (ULONG at = 0; at < frames;) {
        const ULONG n = std::min(sizes[next++ % sizes.size()], frames - at);
        const auto part = h.Convert(std::vector<LONG>(input.begin() + 2 * at, input.begin() + 2 * (at + n)));
        out.insert(out.end(), part.begin(), part.end());
        at += n;
    }
    return out;
}

TEST(ConverterVariants, BlockSizesGiveTheBytesOfOneCall) {
    const ULONG frames = 3 * 4095 + 7;
    const auto input = Noise32(frames, 21);
    std::mt19937 rng(22);
    std::uniform_int_distribution<ULONG> d(1, 1000);
    std::vector<ULONG> random(64);
    for (auto& n : random)
        n = d(rng);
    const std::pair<const char*, std::vector<ULONG>> blockings[] = {
        {"1", {1}},     {"2", {2}},     {"3", {3}},       {"37", {37}},
        {"147", {147}}, {"441", {441}}, {"4095", {4095}}, {"random", random},
    };
    for (KitCpuVariant variant : kVariants) {
        for (const RatePair& pair : kPairs) {
            // A ring longer than the whole output: one call's output stays whole.
            const ULONG ringFrames = ULONG(ULONGLONG(frames) * pair.out / pair.in + 64);
            const auto whole = ConvertInBlocks(variant, pair, input, {frames}, ringFrames);
            // Exact to within the positions the chain carries into the next block.
            ASSERT_NEAR(double(frames) * pair.out / pair.in, double(whole.size() / 2), 6.0);
            for (const auto& [name, sizes] : blockings) {
                const auto blocked = ConvertInBlocks(variant, pair, input, sizes, ringFrames);
                ASSERT_EQ(whole.size(), blocked.size()) << pair.in << " -> " << pair.out << ", blocks " << name;
                EXPECT_EQ(0, std::memcmp(whole.data(), blocked.data(), whole.size() * sizeof(LONG)))
                    << pair.in << " -> " << pair.out << ", blocks " << name << ", variant " << variant;
            }
        }
    }
}

// The AVX2 kernels fuse each multiply into its add and sum the 160/147 rows
// in another order; on noise within a step of full scale that moves a value
// by at most 1/32 of a 16-bit step (0.012 measured), so 16-bit output differs
// by one step at most, and only next to a rounding boundary.
TEST(ConverterVariants, DifferByRoundingOnly) {
    const ULONG frames = 4800;
    const auto input = Noise32(frames, 23);
    bool differ = false;
    for (const RatePair& pair : kPairs) {
        const ULONG ringFrames = ULONG(ULONGLONG(frames) * pair.out / pair.in + 64);
        const auto sse2 = ConvertInBlocks(KIT_CPU_SSE2, pair, input, {441}, ringFrames);
        const auto avx2 = ConvertInBlocks(KIT_CPU_AVX2, pair, input, {441}, ringFrames);
        ASSERT_EQ(sse2.size(), avx2.size());
        double largest = 0;
        for (size_t i = 0; i < sse2.size(); ++i) {
            largest = std::max(largest, std::fabs(double(sse2[i]) - double(avx2[i])) / 65536.0);
            differ |= sse2[i] != avx2[i];
        }
        EXPECT_LE(largest, 1.0 / 32) << pair.in << " -> " << pair.out;
    }
    // Identical output everywhere would mean one variant ran twice.
    EXPECT_TRUE(differ);
}

}  // namespace
