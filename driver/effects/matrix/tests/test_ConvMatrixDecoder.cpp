// The Pro Logic IIx steering core against its double-precision model on
// panned noise, and the rules of its modes, widths, delays and rates.
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <wdk/sim.h>

#include "ConvMatrixDecoder.h"

namespace {

constexpr ULONG kBlocks = 48;
constexpr ULONG kFrames = kBlocks * 128;

std::vector<float> ReadFloats(const std::string& name) {
    std::ifstream in(std::string(MATRIX_MODEL_DIR) + "/" + name, std::ios::binary);
    EXPECT_TRUE(in.good()) << name;
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> values(bytes.size() / sizeof(float));
    std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
    return values;
}

struct Settings {
    ULONG rate = 48000, mode = 3, width = 7, dimension = 3, panorama = 0, shelf = 1, boost = 0;
};

struct DecoderDeleter {
    void operator()(CConvMatrixDecoder* d) const { CConvMatrixDecoder::Free(d); }
};

// Six engine channels (L, R, Ls, Rs, C, LFE) of kFrames, channel after channel.
std::vector<std::vector<float>> Decode(const Settings& s, const std::vector<float>& input) {
    std::unique_ptr<CConvMatrixDecoder, DecoderDeleter> decoder(CConvMatrixDecoder::Create());
    EXPECT_NE(decoder, nullptr);
    decoder->m_ulTwoCrossovers = 1;
    EXPECT_TRUE(decoder->Init(s.rate, BOOLEAN(s.boost)));
    decoder->m_ulBalanceHold = 1;
    decoder->m_ulShelfAllowed = s.shelf;
    decoder->m_ulSurroundPolarity = 1;
    decoder->m_ulAlternateMatrix = 0;
    decoder->m_ulEnable = 1;
    decoder->m_ulMode = s.mode;
    decoder->m_ulCentreWidth = s.width;
    decoder->m_ulDimension = s.dimension;
    decoder->m_ulPanorama = s.panorama;
    std::vector<std::vector<float>> out(6, std::vector<float>(kFrames));
    float buffers[8][128];
    float* channels[8];
    for (int c = 0; c < 8; ++c)
        channels[c] = buffers[c];
    for (ULONG b = 0; b < kBlocks; ++b) {
        std::memset(buffers, 0, sizeof(buffers));
        std::memcpy(buffers[0], input.data() + b * 128, sizeof(buffers[0]));
        std::memcpy(buffers[1], input.data() + kFrames + b * 128, sizeof(buffers[1]));
        decoder->Process(channels, channels, 128);
        for (int c = 0; c < 6; ++c)
            std::memcpy(out[c].data() + b * 128, buffers[c], sizeof(buffers[c]));
    }
    return out;
}

double LargestDifference(const std::vector<float>& a, const std::vector<float>& b, size_t shift = 0) {
    double worst = 0;
    for (size_t n = 0; n + shift < a.size(); ++n)
        worst = std::max(worst, std::fabs(double(a[n + shift]) - b[n]));
    return worst;
}

TEST(ConvMatrixDecoder, MatchesTheModelOnPannedNoise) {
    struct Case {
        const char* name;
        Settings settings;
    };
    const Case cases[] = {
        {"mode3-48k", {48000, 3, 7, 3, 0, 1, 0}},          {"mode2-48k-narrow", {48000, 2, 2, 5, 0, 1, 0}},
        {"mode2-44k-wide", {44100, 2, 12, 1, 0, 1, 1}},    {"mode7-48k-panorama", {48000, 7, 9, 6, 1, 1, 0}},
        {"mode7-48k-width13", {48000, 7, 13, 0, 0, 1, 0}}, {"mode3-192k", {192000, 3, 7, 3, 0, 1, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto input = ReadFloats("input-" + std::to_string(c.settings.rate) + ".bin");
        ASSERT_EQ(input.size(), 2 * kFrames);
        const auto model = ReadFloats(std::string(c.name) + ".bin");
        ASSERT_EQ(model.size(), 6 * kFrames);
        const auto out = Decode(c.settings, input);
        for (int ch = 0; ch < 6; ++ch) {
            const std::vector<float> expect(model.begin() + ch * kFrames, model.begin() + (ch + 1) * kFrames);
            double peak = 0;
            for (float v : expect)
                peak = std::max(peak, double(std::fabs(v)));
            if (ch != 5) {
                EXPECT_GT(peak, 100.0) << "channel " << ch << " carries signal";
            }
            // Within a thousandth of a 16-bit step, or 2e-6 of the peak where the
            // crossover's single-precision design differs in its last bit.
            EXPECT_LT(LargestDifference(out[ch], expect), std::max(1e-3, 2e-6 * peak)) << "channel " << ch;
        }
    }
}

TEST(ConvMatrixDecoder, OnlyModes237ReachTheOutput) {
    const auto input = ReadFloats("input-48000.bin");
    for (ULONG mode : {0u, 1u, 4u, 5u, 6u, 8u, 9u, 10u}) {
        Settings s;
        s.mode = mode;
        const auto out = Decode(s, input);
        EXPECT_EQ(out[0], std::vector<float>(input.begin(), input.begin() + kFrames)) << mode;
        EXPECT_EQ(out[1], std::vector<float>(input.begin() + kFrames, input.end())) << mode;
        for (int ch = 2; ch < 6; ++ch)
            EXPECT_LT(LargestDifference(out[ch], std::vector<float>(kFrames)), 1e-4) << mode << " channel " << ch;
    }
}

TEST(ConvMatrixDecoder, SettingsThatChangeNothing) {
    const auto input = ReadFloats("input-48000.bin");
    struct Pair {
        const char* name;
        Settings a, b;
    };
    const Pair pairs[] = {
        {"mode 3 ignores width, dimension and panorama", {48000, 3, 7, 3, 0, 1, 0}, {48000, 3, 0, 7, 1, 1, 0}},
        {"width 14 has no shelf", {48000, 7, 14, 2, 0, 1, 0}, {48000, 7, 14, 2, 0, 0, 0}},
        {"width 2 has no shelf", {48000, 2, 2, 2, 0, 1, 0}, {48000, 2, 2, 2, 0, 0, 0}},
    };
    for (const auto& p : pairs) {
        SCOPED_TRACE(p.name);
        EXPECT_EQ(Decode(p.a, input), Decode(p.b, input));
    }
    Settings shelved{48000, 7, 9, 2, 0, 1, 0}, flat{48000, 7, 9, 2, 0, 0, 0};
    EXPECT_GT(LargestDifference(Decode(shelved, input)[2], Decode(flat, input)[2]), 10.0) << "width 9 shelves";
}

TEST(ConvMatrixDecoder, Modes3And7DelayTheSurroundsBy10Ms) {
    for (ULONG rate : {48000u, 44100u}) {
        SCOPED_TRACE(rate);
        const auto input = ReadFloats("input-" + std::to_string(rate) + ".bin");
        const Settings two{rate, 2, 9, 2, 0, 1, 0}, seven{rate, 7, 9, 2, 0, 1, 0};
        const auto direct = Decode(two, input), delayed = Decode(seven, input);
        const size_t frames = rate / 100;
        for (int ch : {2, 3}) {
            EXPECT_LT(LargestDifference(delayed[ch], direct[ch], frames), 1e-3) << ch;
            EXPECT_GT(LargestDifference(delayed[ch], direct[ch]), 10.0) << ch;
        }
        for (int ch : {0, 1, 4})
            EXPECT_EQ(delayed[ch], direct[ch]) << ch;
    }
}

TEST(ConvMatrixDecoder, EveryRateBut44100UsesThe48kSet) {
    const auto input = ReadFloats("input-48000.bin");
    const Settings at48{48000, 2, 7, 3, 0, 1, 0}, at96{96000, 2, 7, 3, 0, 1, 0}, at44{44100, 2, 7, 3, 0, 1, 0};
    const auto a = Decode(at48, input), b = Decode(at96, input), c = Decode(at44, input);
    for (int ch : {0, 1, 4}) {
        EXPECT_EQ(a[ch], b[ch]) << ch;
        EXPECT_NE(a[ch], c[ch]) << ch;
    }
}

TEST(ConvMatrixDecoder, ScaledLogAndExponent) {
    struct {
        double x, log2;
    } logs[] = {{1.0, 0}, {0.999969, 0}, {1.0 / 65536, -1}, {0.5, -0.0625}, {0.25, -0.125}, {0.75, -0.02607891}};
    for (const auto& c : logs)
        EXPECT_NEAR(Pl2xLog2(c.x), c.log2, 1e-7) << c.x;
    struct {
        double x, exp2;
    } exps[] = {{-1, 1.0 / 65536}, {0, 0.999969}, {-0.0625, 0.499969}, {-0.125, 0.2499845}, {-0.03125, 0.707075775}};
    for (const auto& c : exps)
        // Whole multiples of 1/16 take the upper end of the lower segment.
        EXPECT_NEAR(Pl2xExp2(c.x), c.exp2, 1e-8) << c.x;
}

TEST(ConvMatrixDecoder, AFailedAllocationFailsInitAndFreesClean) {
    for (int allowed = 0; allowed < 4; ++allowed) {
        CConvMatrixDecoder* decoder = CConvMatrixDecoder::Create();
        ASSERT_NE(decoder, nullptr);
        decoder->m_ulTwoCrossovers = 1;
        int left = allowed;
        wdk::SetPoolAllocationFilter([&](POOL_TYPE, SIZE_T, ULONG) { return left-- > 0; });
        EXPECT_FALSE(decoder->Init(48000, FALSE)) << allowed;
        wdk::SetPoolAllocationFilter(nullptr);
        CConvMatrixDecoder::Free(decoder);
    }
}

}  // namespace
