// The virtualizer core against the float64 model of its block convolution on
// the produced filter file, and its framing, matrix, boost and selection rules.
#include <cmath>
#include <memory>

#include <gtest/gtest.h>

#include "ConvVirtualizer.h"
#include "FilterFileFixture.h"

namespace {

using namespace filterfile;

constexpr ULONG kCall = 128;
constexpr ULONG kFrames = 8192;

struct VirtualizerDeleter {
    void operator()(CConvVirtualizer* v) const { CConvVirtualizer::Free(v); }
};
using VirtualizerPtr = std::unique_ptr<CConvVirtualizer, VirtualizerDeleter>;

VirtualizerPtr MakeVirtualizer(LoadedTable* loaded) {
    VirtualizerPtr v(CConvVirtualizer::Create(&loaded->table));
    EXPECT_NE(v, nullptr);
    if (v) {
        EXPECT_EQ(CopyFilterBlockTable(&loaded->table, v->BlockPointers()), 13u);
        EXPECT_TRUE(v->LoadFilters());
    }
    return v;
}

// Runs kFrames of six input channels through 128-frame calls; returns the
// left and right outputs.
std::vector<std::vector<float>> RunCalls(CConvVirtualizer* v, const std::vector<std::vector<float>>& in,
                                         BOOLEAN headphone) {
    std::vector<std::vector<float>> out(2, std::vector<float>(in[0].size()));
    std::vector<std::vector<float>> buffers(8, std::vector<float>(kCall));
    float* channels[8];
    for (int c = 0; c < 8; ++c)
        channels[c] = buffers[c].data();
    for (size_t at = 0; at + kCall <= in[0].size(); at += kCall) {
        for (int c = 0; c < 8; ++c)
            for (ULONG n = 0; n < kCall; ++n)
                channels[c][n] = c < 6 ? in[c][at + n] : 0.0f;
        v->Process(channels, channels, kCall, headphone);
        for (int o = 0; o < 2; ++o)
            std::copy(channels[o], channels[o] + kCall, out[o].begin() + std::ptrdiff_t(at));
    }
    return out;
}

std::vector<std::vector<float>> NoiseInput() {
    const auto raw = ReadValues<float>("input.bin");
    std::vector<std::vector<float>> in(6);
    for (int c = 0; c < 6; ++c)
        in[c].assign(raw.begin() + c * kFrames, raw.begin() + (c + 1) * kFrames);
    return in;
}

double Peak(const std::vector<float>& v) {
    double peak = 0;
    for (float x : v)
        peak = std::max(peak, double(std::fabs(x)));
    return peak;
}

TEST(ConvVirtualizer, MatchesTheModelOnTheProducedFilters) {
    struct Case {
        const char* model;
        ULONG mode, rate;
        BOOLEAN headphone, boost;
    };
    const Case cases[] = {
        {"mode1-48k", 1, 48000, TRUE, FALSE},  {"mode0-48k", 0, 48000, TRUE, FALSE},
        {"mode2-44k", 2, 44100, FALSE, FALSE}, {"mode6-44k", 6, 44100, TRUE, FALSE},
        {"mode1-96k", 1, 96000, TRUE, TRUE},
    };
    LoadedTable loaded;
    ASSERT_TRUE(loaded.loaded);
    const auto in = NoiseInput();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        auto v = MakeVirtualizer(&loaded);
        ASSERT_NE(v, nullptr);
        v->SetBoost(c.boost);
        v->RequestFilter(c.mode, c.rate);
        const auto out = RunCalls(v.get(), in, c.headphone);
        const auto model = ReadValues<double>(std::string("model-") + c.model + ".bin");
        ASSERT_EQ(model.size(), 2 * kFrames);
        double peak = 0, error = 0;
        for (int o = 0; o < 2; ++o)
            for (ULONG n = 0; n < kFrames; ++n) {
                peak = std::max(peak, std::fabs(model[o * kFrames + n]));
                error = std::max(error, std::fabs(model[o * kFrames + n] - out[o][n]));
            }
        EXPECT_GT(peak, 1000.0) << "the model case carries signal";
        EXPECT_LT(error, 2e-5 * peak) << "largest difference " << error << " of peak " << peak;
    }
}

TEST(ConvVirtualizer, ExpandedPartitionsEqualTheReferenceSpectra) {
    LoadedTable loaded;
    ASSERT_TRUE(loaded.loaded);
    const auto spectra = ReadValues<double>("spectra-block1.bin");
    const auto coefficients = ReadValues<float>("coefficients.bin");
    // Block 0 (a matrix) has no partitions, so block 1's come first.
    FftSpecC32f* fft = nullptr;
    ASSERT_EQ(FftCreateComplex32f(&fft, 9, KIT_FFT_NODIV_BY_ANY, KIT_ALG_HINT_ACCURATE), KIT_STS_NO_ERR);
    const size_t partitions = spectra.size() / (2 * FILTER_PARTITION_POINTS);
    ASSERT_EQ(partitions, 44u);
    for (size_t p = 0; p < partitions; ++p) {
        Complex32f X[FILTER_PARTITION_POINTS];
        PreTwiddlePartition(coefficients.data() + p * FILTER_PARTITION_POINTS, X);
        FftFwdComplex32f(X, X, fft, nullptr);
        double largest = 0, error = 0;
        for (ULONG k = 0; k < FILTER_PARTITION_POINTS; ++k) {
            const double re = spectra[2 * (p * FILTER_PARTITION_POINTS + k)];
            const double im = spectra[2 * (p * FILTER_PARTITION_POINTS + k) + 1];
            largest = std::max(largest, std::hypot(re, im));
            error = std::max(error, std::hypot(re - X[k].re, im - X[k].im));
        }
        EXPECT_LE(error, 1e-6 * largest + 1e-12) << "partition " << p;
    }
    FftFreeComplex32f(fft);
}

// One impulse on the left input at frame t gives the same response, shifted,
// wherever t falls in the 512-frame blocks. Exactly so for partitions that
// cover every bin; a band-limited tail partition is cut in the frequency
// domain and so depends on the block alignment (block 12 covers every bin).
TEST(ConvVirtualizer, ResponseIsTheSameAcrossBlockBoundaries) {
    LoadedTable loaded;
    ASSERT_TRUE(loaded.loaded);
    const ULONG starts[] = {0, 128, 511, 512, 700};
    std::vector<std::vector<float>> reference;
    for (ULONG t : starts) {
        SCOPED_TRACE(t);
        auto v = MakeVirtualizer(&loaded);
        ASSERT_NE(v, nullptr);
        v->RequestFilter(1, 96000);
        std::vector<std::vector<float>> in(6, std::vector<float>(kFrames));
        in[0][t] = 10000.0f;
        in[3][t + 3] = -5000.0f;
        auto out = RunCalls(v.get(), in, TRUE);
        for (auto& channel : out)
            channel.erase(channel.begin(), channel.begin() + t);
        if (reference.empty()) {
            reference = out;
            ASSERT_GT(Peak(reference[0]), 100.0);
            continue;
        }
        const double tolerance = 1e-5 * Peak(reference[0]);
        for (int o = 0; o < 2; ++o)
            for (size_t n = 0; n < kFrames - 1024; ++n)
                ASSERT_NEAR(out[o][n], reference[o][n], tolerance) << "output " << o << " frame " << n;
    }
}

TEST(ConvVirtualizer, MatrixBlocksMixTheInputs384FramesLate) {
    LoadedTable loaded;
    ASSERT_TRUE(loaded.loaded);
    const auto in = NoiseInput();
    const auto plain = PlainRegion();
    for (ULONG mode : {0u, 4u}) {
        SCOPED_TRACE(mode);
        const size_t block = BlockOffsets(plain)[mode == 0 ? 0 : 7];
        SHORT matrix[10];
        std::memcpy(matrix, plain.data() + block + 48, sizeof(matrix));
        auto v = MakeVirtualizer(&loaded);
        ASSERT_NE(v, nullptr);
        v->RequestFilter(mode, 44100);
        const auto out = RunCalls(v.get(), in, TRUE);
        // Engine order L, R, Ls, Rs, C, LFE; the matrix's inputs L, C, R, Ls, Rs.
        for (ULONG n = 0; n + 384 < kFrames; ++n) {
            const double x[5] = {in[0][n] + in[5][n], in[4][n], in[1][n] + in[5][n], in[2][n], in[3][n]};
            for (int o = 0; o < 2; ++o) {
                double expect = 0;
                for (int i = 0; i < 5; ++i)
                    expect += x[i] * matrix[2 * i + o] / 16384.0;
                ASSERT_NEAR(out[o][n + 384], expect, 0.02) << "output " << o << " frame " << n;
            }
        }
        for (ULONG n = 0; n < 384; ++n)
            ASSERT_EQ(out[0][n], 0.0f);
    }
}

TEST(ConvVirtualizer, BoostDoublesTheLfeNeedsTheHeadphoneFlagAndUnknownModesKeepTheFilters) {
    LoadedTable loaded;
    ASSERT_TRUE(loaded.loaded);
    const auto in = NoiseInput();
    auto silentLfe = in;
    std::fill(silentLfe[5].begin(), silentLfe[5].end(), 0.0f);

    auto plainRun = [&](BOOLEAN boost, BOOLEAN headphone, const std::vector<std::vector<float>>& input, LONG mode) {
        auto v = MakeVirtualizer(&loaded);
        v->SetBoost(boost);
        if (mode >= 0)
            v->RequestFilter(ULONG(mode), 48000);
        auto out = RunCalls(v.get(), input, headphone);
        EXPECT_EQ(v->CurrentModeId(), 1);
        return out;
    };
    const auto base = plainRun(FALSE, FALSE, in, -1);
    const auto boosted = plainRun(TRUE, FALSE, in, -1);
    for (int o = 0; o < 2; ++o)
        for (ULONG n = 0; n < kFrames; ++n)
            ASSERT_EQ(boosted[o][n], 2.0f * base[o][n]) << n;
    EXPECT_EQ(plainRun(FALSE, FALSE, silentLfe, -1), base) << "without the flag the LFE is not heard";
    EXPECT_NE(plainRun(FALSE, TRUE, in, -1), plainRun(FALSE, TRUE, silentLfe, -1)) << "with it, it is";
    EXPECT_EQ(plainRun(FALSE, FALSE, in, 9), base) << "mode 9 has no block: the filters stay";
}

TEST(ConvVirtualizer, LoadFiltersNeedsEveryBlockAndTheDefaultSelection) {
    LoadedTable loaded;
    ASSERT_TRUE(loaded.loaded);
    VirtualizerPtr v(CConvVirtualizer::Create(&loaded.table));
    ASSERT_NE(v, nullptr);
    CopyFilterBlockTable(&loaded.table, v->BlockPointers());
    v->BlockPointers()[12] = nullptr;
    EXPECT_FALSE(v->LoadFilters()) << "a missing block";
    EXPECT_EQ(v->CurrentModeId(), 1) << "the default still selected";
    EXPECT_EQ(v->SelectFilter(1, 96000), 0u) << "the missing block is not found";
    EXPECT_EQ(v->SelectFilter(3, 44100), 1u);
    EXPECT_EQ(v->CurrentModeId(), 3);
}

}  // namespace
