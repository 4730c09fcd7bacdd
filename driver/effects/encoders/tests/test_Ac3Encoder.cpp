// CAc3Encoder: frame layout and CRCs, decoded quality and channel isolation,
// the block transform against its defining sum, transient handling, the
// bit budget, configuration refusals and pool failure.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "Ac3Checker.h"
#include "Ac3Encoder.h"
#include "Ac3Material.h"
#include "wdk/sim.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr int kLfe = 5;

// Six channels in encoder order (L, C, R, Ls, Rs, LFE), one vector each.
using Material = std::vector<std::vector<double>>;

Material Silence(int blocks) {
    return Material(6, std::vector<double>(size_t(blocks) * 256, 0.0));
}

Material Tones(int blocks, const double (&freq)[6], double amplitude) {
    Material m = Silence(blocks);
    for (int ch = 0; ch < 6; ++ch) {
        for (size_t n = 0; n < m[ch].size(); ++n) {
            m[ch][n] = freq[ch] > 0 ? amplitude * std::sin(2 * kPi * freq[ch] * double(n) / 48000.0) : 0.0;
        }
    }
    return m;
}

struct Encoded {
    std::vector<std::vector<uint16_t>> frames;
    std::vector<AC3_CHANNEL_STATE> states;  // per block, the channel given to Encode
    std::vector<LONG> offsets;              // per block
};

class Encoder {
public:
    Encoder() { EXPECT_EQ(CAc3Encoder::Create(&m_encoder), STATUS_SUCCESS); }
    ~Encoder() {
        if (m_encoder) {
            m_encoder->Free();
        }
    }
    CAc3Encoder* operator->() { return m_encoder; }

    // Encodes whole frames; channels shorter than the material's length are
    // absent (stride 0) when absent[ch] is set.
    Encoded Encode(const Material& m, int watch = 0, const bool (&absent)[6] = {}) {
        Encoded out;
        const size_t blocks = m[0].size() / 256;
        std::vector<uint16_t> frame(AC3_FRAME_WORDS + 8, 0xDEAD);
        AC3_ENCODE_PARAMS params = {};
        for (size_t b = 0; b < blocks; ++b) {
            double* in = m_encoder->InputBuffer();
            for (int n = 0; n < 256; ++n) {
                for (int ch = 0; ch < 6; ++ch) {
                    in[6 * n + ch] = m[ch][b * 256 + n];
                }
            }
            params.Version = AC3_ENCODE_PARAMS_VERSION;
            for (int ch = 0; ch < 6; ++ch) {
                params.Channels[ch] = {in + ch, absent[ch] ? 0u : 6u};
            }
            params.ModeWord = AC3_MODE_3_2_LFE_48K;
            params.BsiWord = AC3_BSI_DIALNORM31_BW9;
            params.BlockIndex = ULONG(b % 6);
            if (b % 6 == 0) {
                std::fill(frame.begin(), frame.end(), 0xDEAD);
                params.pOutput = frame.data();
                params.FrameWords = 0;
            }
            const AC3_ENCODE_RESULT result = m_encoder->EncodeAudioBlock(&params);
            EXPECT_EQ(result.Status, ULONG(AC3_STATUS_OK));
            out.states.push_back(m_encoder->ChannelState(ULONG(watch)));
            out.offsets.push_back(m_encoder->SnrOffset());
            if (b % 6 == 5) {
                EXPECT_EQ(result.FrameWords, ULONG(AC3_FRAME_WORDS));
                EXPECT_EQ(frame[AC3_FRAME_WORDS], 0xDEAD) << "nothing written past the frame";
                out.frames.emplace_back(frame.begin(), frame.begin() + AC3_FRAME_WORDS);
            }
        }
        return out;
    }

private:
    CAc3Encoder* m_encoder = nullptr;
};

// Decodes every frame; the checker's transmission order for 3/2 is L C R Ls
// Rs, then LFE, which is the encoder's channel order.
Material Decode(const Encoded& e) {
    Material pcm(6);
    ac3check::Decoder decoder;
    for (const auto& words : e.frames) {
        const ac3check::Frame f = ac3check::CheckFrame(words.data(), &decoder);
        EXPECT_EQ(f.error, "");
        for (int ch = 0; ch < 6; ++ch) {
            pcm[ch].insert(pcm[ch].end(), f.pcm[ch].begin(), f.pcm[ch].end());
        }
    }
    return pcm;
}

// SNR of decoded against input after the encoder's 256-sample delay and its
// input gain, skipping the first frame, over what lies below 'top' in level.
double SnrDb(const std::vector<double>& input, const std::vector<double>& decoded) {
    double signal = 0.0;
    double noise = 0.0;
    for (size_t n = 1536; n < decoded.size(); ++n) {
        const double ref = 0.49975 * input[n - 256];
        signal += ref * ref;
        noise += (decoded[n] - ref) * (decoded[n] - ref);
    }
    return 10.0 * std::log10(signal / (noise + 1e-300));
}

double RmsDb(const std::vector<double>& v, size_t from) {
    double sum = 0.0;
    for (size_t n = from; n < v.size(); ++n) {
        sum += v[n] * v[n];
    }
    return 10.0 * std::log10(sum / double(v.size() - from) + 1e-300);
}

double PeakDbfs(const std::vector<double>& v, size_t from) {
    double peak = 0.0;
    for (size_t n = from; n < v.size(); ++n) {
        peak = std::max(peak, std::fabs(v[n]));
    }
    return 20.0 * std::log10(peak + 1e-300);
}

TEST(Ac3Encoder, EveryFrameIsAWholeCheckedFrameWhateverTheMaterial) {
    std::mt19937 rng(7);
    std::normal_distribution<double> gauss(0.0, 0.2);
    const double freq[6] = {440, 554, 659, 880, 1108, 60};
    Material noise = Silence(24);
    Material quietNoise = Silence(24);
    for (int ch = 0; ch < 6; ++ch) {
        for (size_t n = 0; n < noise[ch].size(); ++n) {
            noise[ch][n] = std::clamp(gauss(rng), -1.0, 0.99);
            quietNoise[ch][n] = noise[ch][n] / 64;
        }
    }
    // Loud bins just above a quiet DC bin: the DC exponent must come down.
    const double bass[6] = {140, 190, 0, 0, 0, 0};
    Material full = Silence(24);
    for (auto& ch : full) {
        for (size_t n = 0; n < ch.size(); ++n) {
            ch[n] = (n / 256) % 2 ? 0.99 : -1.0;  // full-scale square: clipped coefficients
        }
    }
    const struct {
        const char* name;
        Material material;
    } cases[] = {
        {"silence", Silence(24)},    {"tones", Tones(24, freq, 0.5)}, {"noise", noise},
        {"quiet noise", quietNoise}, {"bass", Tones(24, bass, 0.9)},  {"full scale", full},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Encoder encoder;
        const Encoded e = encoder.Encode(c.material);
        ASSERT_EQ(e.frames.size(), 4u);
        ac3check::Decoder decoder;
        for (const auto& words : e.frames) {
            const ac3check::Frame f = ac3check::CheckFrame(words.data(), &decoder, false);
            EXPECT_EQ(f.error, "");
            EXPECT_TRUE(f.crc1Ok);
            EXPECT_TRUE(f.crc2Ok);
            EXPECT_EQ(words[0], 0x0B77);
            EXPECT_EQ(f.bsid, 4);
            EXPECT_EQ(f.bsmod, 0);
            EXPECT_EQ(f.acmod, 7);
            EXPECT_EQ(f.lfeon, 1);
            EXPECT_EQ(f.dialnorm, 31);
            // Each block ends within the 8 bits it may carry over of its
            // budget: 20393 audio bits, 3391 a block, 47 more in block 3.
            int budget = 69;
            for (int b = 0; b < 6; ++b) {
                budget += 3391 + (b == 3 ? 47 : 0);
                EXPECT_LE(f.blocks[b].endBit, budget) << "block " << b;
                EXPECT_GT(f.blocks[b].endBit, budget - 9) << "block " << b;
            }
        }
    }
}

TEST(Ac3Encoder, BrokenCrcWordsAreCaughtByTheChecker) {
    Encoder encoder;
    const double freq[6] = {1000, 0, 0, 0, 0, 0};
    Encoded e = encoder.Encode(Tones(6, freq, 0.3));
    ASSERT_EQ(e.frames.size(), 1u);
    const std::pair<int, bool> flips[] = {{1, true}, {500, true}, {799, true}, {800, false}, {1279, false}};
    for (const auto& [word, first] : flips) {
        std::vector<uint16_t> w = e.frames[0];
        w[word] ^= 0x0100;
        ac3check::Decoder decoder;
        const ac3check::Frame f = ac3check::CheckFrame(w.data(), &decoder, false);
        EXPECT_EQ(f.crc1Ok, !first) << "word " << word;
        EXPECT_EQ(f.crc2Ok, first) << "word " << word;
    }
}

TEST(Ac3Encoder, DecodedChannelsFollowTheirInputs) {
    const double freq[6] = {440, 1000, 2500, 5000, 9000, 70};
    const Material in = Tones(48, freq, 0.5);
    Encoder encoder;
    const Material out = Decode(encoder.Encode(in));
    for (int ch = 0; ch < kLfe; ++ch) {
        ASSERT_EQ(out[ch].size(), in[ch].size());
        EXPECT_GT(SnrDb(in[ch], out[ch]), 20.0) << "channel " << ch;
    }
    // The LFE's low-pass shifts the phase: compare levels.
    EXPECT_NEAR(RmsDb(out[kLfe], 3072), RmsDb(in[kLfe], 3072) + 20.0 * std::log10(0.49975), 0.5);
}

TEST(Ac3Encoder, DecodedNoiseKeepsItsSnr) {
    // Dense partials up to 15 kHz (inside the coded band) fill the budget:
    // the figure rests on the quantiser's rounding and on the search using
    // the budget it has.
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    Material in = Silence(36);
    for (int ch = 0; ch < kLfe; ++ch) {
        for (int partial = 0; partial < 64; ++partial) {
            const double f = 50.0 + 14950.0 * uniform(rng);
            const double phase = 2 * kPi * uniform(rng);
            for (size_t n = 0; n < in[ch].size(); ++n) {
                in[ch][n] += 0.02 * std::sin(2 * kPi * f * double(n) / 48000.0 + phase);
            }
        }
    }
    Encoder encoder;
    const Material out = Decode(encoder.Encode(in));
    for (int ch = 0; ch < kLfe; ++ch) {
        EXPECT_GT(SnrDb(in[ch], out[ch]), 14.5) << "channel " << ch;
    }
}

TEST(Ac3Encoder, AToneInOneChannelDecodesInThatChannelOnly) {
    for (int lit = 0; lit < 6; ++lit) {
        SCOPED_TRACE(lit);
        double freq[6] = {};
        freq[lit] = lit == kLfe ? 50.0 : 1000.0;
        Encoder encoder;
        const Material out = Decode(encoder.Encode(Tones(18, freq, 0.7)));
        for (int ch = 0; ch < 6; ++ch) {
            if (ch == lit) {
                EXPECT_GT(PeakDbfs(out[ch], 1536), -10.0);
            } else {
                EXPECT_LT(PeakDbfs(out[ch], 0), -100.0) << "channel " << ch;
            }
        }
    }
}

TEST(Ac3Encoder, TheLfeChannelCarriesOnlyTheLowBand) {
    double freq[6] = {};
    freq[kLfe] = 1000.0;
    Encoder encoder;
    const Material out = Decode(encoder.Encode(Tones(96, freq, 0.7)));
    // Past the low-pass filter's ringing from the tone's onset; what is left
    // is the input DC tracker settling from that onset (about -89 dB).
    EXPECT_LT(PeakDbfs(out[kLfe], 16384), -80.0);
}

TEST(Ac3Encoder, TransformEqualsItsDefiningSum) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    double x[512];
    for (double& v : x) {
        v = uniform(rng);
    }
    // X[k] = -(4/N) sum x[n] cos(2 pi (2n+1)(2k+1)/4N + pi (2k+1)(1+alpha)/4)
    auto direct = [](const double* in, int N, int alpha, int k) {
        double sum = 0.0;
        for (int n = 0; n < N; ++n) {
            sum += in[n] *
                   std::cos(2 * kPi * (2 * n + 1) * (2 * k + 1) / (4.0 * N) + kPi * (2 * k + 1) * (1 + alpha) / 4.0);
        }
        return -4.0 / N * sum;
    };
    Encoder encoder;
    double coefficients[256];
    encoder->Transform(x, FALSE, coefficients);
    for (int k = 0; k < 256; ++k) {
        EXPECT_NEAR(coefficients[k], direct(x, 512, 0, k), 1e-12) << "long " << k;
    }
    encoder->Transform(x, TRUE, coefficients);
    for (int k = 0; k < 128; ++k) {
        EXPECT_NEAR(coefficients[2 * k], direct(x, 256, -1, k), 1e-12) << "first short " << k;
        EXPECT_NEAR(coefficients[2 * k + 1], direct(x + 256, 256, 1, k), 1e-12) << "second short " << k;
    }
}

TEST(Ac3Encoder, AClickSwitchesOnlyItsChannelToShortBlocks) {
    Material m = Silence(12);
    const int clickChannel = 3;
    const int clickBlock = 8;  // block 2 of the second frame
    for (int n = 0; n < 16; ++n) {
        m[clickChannel][clickBlock * 256 + 100 + n] = 0.8;
        // A weaker click in the next block brings less energy: no switch.
        m[clickChannel][(clickBlock + 1) * 256 + 200 + n] = 0.3;
    }
    for (int watch = 0; watch < 5; ++watch) {
        SCOPED_TRACE(watch);
        Encoder encoder;
        const Encoded e = encoder.Encode(m, watch);
        for (int b = 0; b < 12; ++b) {
            const AC3_CHANNEL_STATE& s = e.states[b];
            const bool clicked = watch == clickChannel && b == clickBlock;
            EXPECT_EQ(s.ShortBlock, clicked ? 1 : 0) << "block " << b;
            const bool d45 = watch == clickChannel && (b == clickBlock || b == clickBlock + 1);
            EXPECT_EQ(s.ExponentStrategy, d45 ? 3 : 2) << "block " << b;
            EXPECT_EQ(s.Dither, watch == clickChannel && (b == clickBlock || b == clickBlock + 1) ? 0 : 1)
                << "block " << b;
        }
        // The decoder sees the same switch.
        ac3check::Decoder decoder;
        const ac3check::Frame f = ac3check::CheckFrame(e.frames[1].data(), &decoder, false);
        EXPECT_EQ(f.error, "");
        EXPECT_EQ(f.blocks[clickBlock - 6].blksw[watch], watch == clickChannel ? 1 : 0);
    }
}

TEST(Ac3Encoder, SilenceTakesTheTopOffsetWithNoMantissas) {
    Encoder encoder;
    const Encoded e = encoder.Encode(Silence(12), kLfe);
    ac3check::Decoder decoder;
    for (const auto& words : e.frames) {
        const ac3check::Frame f = ac3check::CheckFrame(words.data(), &decoder, false);
        EXPECT_EQ(f.error, "");
        for (const ac3check::BlockInfo& b : f.blocks) {
            EXPECT_EQ(b.csnroffst, 15);
            for (int ch = 0; ch < 6; ++ch) {
                EXPECT_EQ(b.fsnroffst[ch], 15);
                const int end = ch == kLfe ? 7 : 181;
                for (int bin = 0; bin < end; ++bin) {
                    EXPECT_EQ(b.bap[ch][bin], 0);
                }
                EXPECT_EQ(b.exps[ch][0], 15) << "the DC exponent's ceiling";
                EXPECT_EQ(b.exps[ch][end - 1], 24);
            }
            for (int ch = 0; ch < 5; ++ch) {
                EXPECT_EQ(b.blksw[ch], 0);
                EXPECT_EQ(b.dithflag[ch], 1);
                EXPECT_EQ(b.expstr[ch], 2);
            }
        }
    }
    for (LONG offset : e.offsets) {
        EXPECT_EQ(offset, 15);
    }
}

TEST(Ac3Encoder, TwoChannelInputLeavesTheOtherChannelsSilent) {
    const double freq[6] = {700, 0, 1300, 0, 0, 0};
    const bool absent[6] = {false, true, false, true, true, true};
    Encoder encoder;
    const Encoded e = encoder.Encode(Tones(12, freq, 0.5), 1, absent);
    for (const AC3_CHANNEL_STATE& s : e.states) {
        // The DC exponent's ceiling of 15, then up by 2 per pair of bins.
        EXPECT_EQ(s.Exponents[0], 15);
        for (int bin = 1; bin < 181; ++bin) {
            EXPECT_EQ(s.Exponents[bin], std::min(24, 15 + 2 * (1 + (bin - 1) / 2))) << bin;
        }
    }
    const Material out = Decode(e);
    EXPECT_GT(PeakDbfs(out[0], 1536), -13.0);
    EXPECT_GT(PeakDbfs(out[2], 1536), -13.0);
    for (int ch : {1, 3, 4, 5}) {
        EXPECT_LT(PeakDbfs(out[ch], 0), -100.0) << "channel " << ch;
    }
}

TEST(Ac3Encoder, LoudBroadbandMaterialStillFitsTheBudget) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> uniform(-0.95, 0.95);
    Material m = Silence(30);
    for (auto& ch : m) {
        for (double& s : ch) {
            s = uniform(rng);
        }
    }
    Encoder encoder;
    const Encoded e = encoder.Encode(m);
    ac3check::Decoder decoder;
    for (const auto& words : e.frames) {
        EXPECT_EQ(ac3check::CheckFrame(words.data(), &decoder, false).error, "");
    }
    for (LONG offset : e.offsets) {
        EXPECT_LT(offset, 15) << "white noise cannot reach the top offset";
        EXPECT_GT(offset, -240);
    }
}

TEST(Ac3Encoder, RefusedConfigurationsWriteNothing) {
    const struct {
        ULONG mode;
        ULONG bsi;
        ULONG status;
    } cases[] = {
        {0x100F, AC3_BSI_DIALNORM31_BW9, AC3_STATUS_BAD_FSCOD},
        {0x000E, AC3_BSI_DIALNORM31_BW9, AC3_STATUS_BAD_ACMOD},
        {0x0001, AC3_BSI_DIALNORM31_BW9, AC3_STATUS_BAD_ACMOD},
        {AC3_MODE_3_2_LFE_48K, 0x0480, AC3_STATUS_BAD_DIALNORM},
        {AC3_MODE_3_2_LFE_48K, 0x051F, AC3_STATUS_BAD_BANDWIDTH_CODE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        Encoder encoder;
        std::vector<uint16_t> frame(AC3_FRAME_WORDS, 0xDEAD);
        AC3_ENCODE_PARAMS params = {};
        params.Version = AC3_ENCODE_PARAMS_VERSION;
        params.ModeWord = c.mode;
        params.BsiWord = c.bsi;
        params.pOutput = frame.data();
        for (int b = 0; b < 6; ++b) {
            const AC3_ENCODE_RESULT result = encoder->EncodeAudioBlock(&params);
            EXPECT_EQ(result.Status, c.status);
            EXPECT_EQ(result.FrameWords, 0u);
        }
        for (uint16_t w : frame) {
            ASSERT_EQ(w, 0xDEAD);
        }
    }
}

TEST(Ac3Encoder, StereoModeCodesTwoChannels) {
    const double freq[6] = {800, 0, 1200, 0, 0, 0};
    const Material in = Tones(12, freq, 0.5);
    CAc3Encoder* encoder = nullptr;
    ASSERT_EQ(CAc3Encoder::Create(&encoder), STATUS_SUCCESS);
    std::vector<uint16_t> frame(AC3_FRAME_WORDS);
    Material out(6);
    ac3check::Decoder decoder;
    for (int b = 0; b < 12; ++b) {
        AC3_ENCODE_PARAMS params = {};
        params.Version = AC3_ENCODE_PARAMS_VERSION;
        params.Channels[0] = {in[0].data() + 256 * b, 1};
        params.Channels[2] = {in[2].data() + 256 * b, 1};
        params.ModeWord = 0x0002;  // acmod 2, no LFE
        params.BsiWord = AC3_BSI_DIALNORM31_BW9;
        params.pOutput = frame.data();
        ASSERT_EQ(encoder->EncodeAudioBlock(&params).Status, ULONG(AC3_STATUS_OK));
        if (b % 6 == 5) {
            const ac3check::Frame f = ac3check::CheckFrame(frame.data(), &decoder);
            EXPECT_EQ(f.error, "");
            EXPECT_EQ(f.acmod, 2);
            EXPECT_EQ(f.lfeon, 0);
            out[0].insert(out[0].end(), f.pcm[0].begin(), f.pcm[0].end());
            out[2].insert(out[2].end(), f.pcm[1].begin(), f.pcm[1].end());
        }
    }
    encoder->Free();
    EXPECT_GT(SnrDb(in[0], out[0]), 40.0);
    EXPECT_GT(SnrDb(in[2], out[2]), 40.0);
}

TEST(Ac3Tables, LogAdditionTableFollowsThePublishedValues) {
    SHORT table[256];
    Ac3BuildLogAddTable(table);
    // The published table's first fourteen entries, then where it reaches 1
    // and 0; truncation (not rounding) makes entries 10-13.
    const SHORT first[14] = {0x40, 0x3F, 0x3E, 0x3D, 0x3C, 0x3B, 0x3A, 0x39, 0x38, 0x37, 0x36, 0x35, 0x34, 0x34};
    for (int i = 0; i < 14; ++i) {
        EXPECT_EQ(table[i], first[i]) << i;
    }
    EXPECT_EQ(table[177], 2);
    EXPECT_EQ(table[178], 1);
    EXPECT_EQ(table[209], 1);
    EXPECT_EQ(table[210], 0);
    EXPECT_EQ(table[255], 0);
}

TEST(Ac3Encoder, TheFirstFrameGoesIntoTheSecondBurstHalf) {
    Encoder encoder;
    UCHAR* ring = encoder->BurstRing();
    const UCHAR* expected[] = {ring + AC3_BURST_HALF_BYTES, ring, ring + AC3_BURST_HALF_BYTES};
    for (const UCHAR* half : expected) {
        EXPECT_EQ(encoder->FillHalf(), half);
        encoder->SwitchHalf();
    }
}

TEST(Ac3Encoder, AnExhaustedPoolFailsCreationCleanly) {
    wdk::SetPoolAllocationFilter([](POOL_TYPE, SIZE_T, ULONG) { return false; });
    CAc3Encoder* encoder = reinterpret_cast<CAc3Encoder*>(1);
    EXPECT_EQ(CAc3Encoder::Create(&encoder), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(encoder, nullptr);
    wdk::SetPoolAllocationFilter(nullptr);
}

}  // namespace

// The encoder's output is fixed bit for bit: the test material (tones, noise
// bursts, clicks that switch blocks) and loud noise (the long mantissas)
// hash to the values recorded when the fast paths replaced the plain ones.
// A change here is a change of the coded stream and must be meant.
TEST(Ac3Encoder, TheCodedStreamStaysBitExact) {
    const auto hash = [](const Encoded& e) {
        uint64_t h = 1469598103934665603ull;
        for (const auto& words : e.frames) {
            for (uint16_t word : words) {
                h = (h ^ word) * 1099511628211ull;
            }
        }
        return h;
    };
    Material noise = Silence(5 * 6);
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> uniform(-0.95, 0.95);
    for (auto& ch : noise) {
        for (double& s : ch) {
            s = uniform(rng);
        }
    }
    Encoder material;
    Encoder loud;
    EXPECT_EQ(hash(material.Encode(ac3material::Make(30 * 1536))), 0xA7696615ED64AA35ull);
    EXPECT_EQ(hash(loud.Encode(noise)), 0x1AE50B7A275C4609ull);
}
