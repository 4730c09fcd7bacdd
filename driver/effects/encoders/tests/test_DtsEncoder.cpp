// CDtsEncoder in-process: the burst and frame layout read back bit by bit,
// the allocation's bit count against the bits written, input widths,
// repeatability, the false-sync guard, the subband analysis against a
// numpy model of its formula, and the ADPCM prediction and its codebook
// search.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "DtsEncoder.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

// 512 interleaved frames (FL, FR, FC, LFE, BL, BR) of 16-bit samples: a
// tone per channel and some noise, a different phase per frame.
std::vector<int16_t> Pcm16(ULONG frame, double level = 0.3) {
    std::vector<int16_t> pcm(DTS_FRAME_SAMPLES * DTS_INPUT_CHANNELS);
    std::mt19937 rng(frame + 7);
    std::uniform_real_distribution<double> noise(-0.02, 0.02);
    for (ULONG n = 0; n < DTS_FRAME_SAMPLES; ++n) {
        const double t = double(frame * DTS_FRAME_SAMPLES + n) / 48000.0;
        for (ULONG ch = 0; ch < DTS_INPUT_CHANNELS; ++ch) {
            const double f = ch == 3 ? 60.0 : 300.0 * (ch + 1);
            pcm[n * DTS_INPUT_CHANNELS + ch] = int16_t(lround(32767.0 * (level * sin(2 * kPi * f * t) + noise(rng))));
        }
    }
    return pcm;
}

std::vector<int32_t> Widen(const std::vector<int16_t>& pcm) {
    std::vector<int32_t> wide(pcm.size());
    for (size_t i = 0; i < pcm.size(); ++i) {
        wide[i] = int32_t(pcm[i]) * 65536;
    }
    return wide;
}

struct Encoder {
    explicit Encoder(ULONG bits) { EXPECT_EQ(CDtsEncoder::Create(bits, &p), STATUS_SUCCESS); }
    ~Encoder() { p->Free(); }
    CDtsEncoder* operator->() const { return p; }
    CDtsEncoder* p = nullptr;
};

// The frame a burst carries, as 32-bit words.
std::vector<uint32_t> FrameWords(const uint8_t* burst) {
    const auto* w = reinterpret_cast<const uint16_t*>(burst);
    std::vector<uint32_t> words;
    for (int i = 0; i < DTS_BURST_WORDS; ++i) {
        words.push_back(uint32_t(w[4 + 2 * i]) << 16 | w[5 + 2 * i]);
    }
    return words;
}

class BitReader {
public:
    explicit BitReader(const std::vector<uint32_t>& words) : m_words(words) {}
    uint32_t Get(int bits) {
        uint32_t v = 0;
        for (int i = 0; i < bits; ++i, ++m_pos) {
            v = v << 1 | ((m_words[m_pos / 32] >> (31 - m_pos % 32)) & 1u);
        }
        return v;
    }
    size_t Position() const { return m_pos; }

private:
    const std::vector<uint32_t>& m_words;
    size_t m_pos = 0;
};

bool HasSyncAfterFirstWord(const std::vector<uint32_t>& w) {
    for (size_t i = 0; i + 1 < w.size(); ++i) {
        if ((i > 0 && w[i] == DTS_SYNC_WORD) || ((w[i] & 0xFFFF) == 0x7FFE && (w[i + 1] >> 16) == 0x8001)) {
            return true;
        }
    }
    return false;
}

TEST(DtsEncoder, BurstHeaderAndSideInformationReadBack) {
    for (ULONG bits : {16u, 32u}) {
        Encoder encoder(bits);
        uint8_t burst[DTS_BURST_BYTES];
        for (ULONG f = 0; f < 6; ++f) {
            memset(burst, 0xA5, sizeof(burst));
            const auto pcm = Pcm16(f, f == 5 ? 0.0 : 0.3);
            const auto wide = Widen(pcm);
            encoder->EncodeFrame(bits == 16 ? static_cast<const VOID*>(pcm.data()) : wide.data(), burst);
            const auto* w = reinterpret_cast<const uint16_t*>(burst);
            EXPECT_EQ(w[0], 0xF872);
            EXPECT_EQ(w[1], 0x4E1F);
            EXPECT_EQ(w[2], 0x000B);
            EXPECT_EQ(w[3], 0x3F78);
            const auto words = FrameWords(burst);
            BitReader r(words);
            EXPECT_EQ(r.Get(32), DTS_SYNC_WORD);
            EXPECT_EQ(r.Get(1), 1u);      // normal frame
            EXPECT_EQ(r.Get(5), 31u);     // not short
            EXPECT_EQ(r.Get(1), 0u);      // no CRC
            EXPECT_EQ(r.Get(7), 15u);     // 16 blocks of 32
            EXPECT_EQ(r.Get(14), 2030u);  // frame size - 1
            EXPECT_EQ(r.Get(6), 9u);      // 3/2
            EXPECT_EQ(r.Get(4), 13u);     // 48 kHz
            EXPECT_EQ(r.Get(5), 24u);
            EXPECT_EQ(r.Get(9), 0u);  // flags, extension id, extension
            EXPECT_EQ(r.Get(1), 1u);  // DSYNC per subsubframe
            EXPECT_EQ(r.Get(2), 2u);  // LFE
            EXPECT_EQ(r.Get(1), 1u);
            EXPECT_EQ(r.Get(1), 0u);
            EXPECT_EQ(r.Get(4), 7u);
            EXPECT_EQ(r.Get(2), 1u);
            EXPECT_EQ(r.Get(3), bits == 16 ? 0u : 6u);
            EXPECT_EQ(r.Get(6), 0u);  // sums, dialogue normalisation
            EXPECT_EQ(r.Get(4), 0u);  // one subframe
            EXPECT_EQ(r.Get(3), 4u);  // five channels
            for (uint32_t value : {30u, 29u}) {
                for (int ch = 0; ch < 5; ++ch) {
                    EXPECT_EQ(r.Get(5), value);
                }
            }
            r.Get(5 * (3 + 2 + 3 + 3) + 5 + 40 + 75);
            EXPECT_EQ(r.Position(), encoder->HeaderBits());
            // Audio part: SSC, PSC, the prediction flags and vectors, then
            // the allocation, all as the encoder reports them.
            EXPECT_EQ(r.Get(5), 0x8u);
            ULONG predicted = 0;
            for (ULONG ch = 0; ch < 5; ++ch) {
                for (ULONG sb = 0; sb < DTS_SUBBANDS; ++sb) {
                    EXPECT_EQ(r.Get(1), encoder->Predicted(ch, sb) ? 1u : 0u);
                    predicted += encoder->Predicted(ch, sb) ? 1u : 0u;
                }
            }
            EXPECT_EQ(predicted, encoder->PredictedSubbands());
            for (ULONG ch = 0; ch < 5; ++ch) {
                for (ULONG sb = 0; sb < DTS_SUBBANDS; ++sb) {
                    if (encoder->Predicted(ch, sb)) {
                        EXPECT_EQ(r.Get(12), encoder->CodebookIndex(ch, sb));
                    }
                }
            }
            for (ULONG ch = 0; ch < 5; ++ch) {
                for (ULONG sb = 0; sb < DTS_CODED_SUBBANDS; ++sb) {
                    const uint32_t abits = r.Get(5);
                    EXPECT_EQ(abits, encoder->Allocation(ch, sb));
                    EXPECT_LE(abits, 26u);
                }
            }
            // The allocation's count is exactly what was written, the frame
            // fits, and everything after it is zero.
            EXPECT_EQ(encoder->AllocatedBits(), encoder->AudioEndBit());
            EXPECT_LE(encoder->AudioEndBit(), ULONG(DTS_FRAME_BYTES * 8));
            EXPECT_GE(encoder->AllocatedBits(), ULONG(DTS_ALLOCATION_LIMIT));
            for (size_t bit = encoder->AudioEndBit(); bit < words.size() * 32; ++bit) {
                ASSERT_EQ((words[bit / 32] >> (31 - bit % 32)) & 1u, 0u) << "bit " << bit << " frame " << f;
            }
            EXPECT_FALSE(HasSyncAfterFirstWord(words));
        }
    }
}

TEST(DtsEncoder, SixteenAndThirtyTwoBitInputGiveTheSameSubbandsAndRepeat) {
    Encoder narrow(16), wide(32), again(16);
    std::vector<uint8_t> a(DTS_BURST_BYTES), b(DTS_BURST_BYTES), c(DTS_BURST_BYTES);
    for (ULONG f = 0; f < 4; ++f) {
        const auto pcm = Pcm16(f);
        const auto pcm32 = Widen(pcm);
        narrow->EncodeFrame(pcm.data(), a.data());
        wide->EncodeFrame(pcm32.data(), b.data());
        again->EncodeFrame(pcm.data(), c.data());
        EXPECT_EQ(a, c) << "frame " << f;
        for (ULONG ch = 0; ch < DTS_PRIMARY_CHANNELS; ++ch) {
            for (ULONG sb = 0; sb < DTS_SUBBANDS; ++sb) {
                ASSERT_EQ(memcmp(narrow->Subband(ch, sb), wide->Subband(ch, sb), DTS_SUBBAND_SAMPLES * sizeof(double)),
                          0);
            }
        }
        // Only the source resolution field (frame bits 95-97) differs.
        auto narrowWords = FrameWords(a.data()), wideWords = FrameWords(b.data());
        const auto pcmr = [](const std::vector<uint32_t>& w) { return (w[2] & 1u) << 2 | w[3] >> 30; };
        EXPECT_EQ(pcmr(narrowWords), 0u);
        EXPECT_EQ(pcmr(wideWords), 6u);
        for (auto* w : {&narrowWords, &wideWords}) {
            (*w)[2] &= ~1u;
            (*w)[3] &= 0x3FFFFFFFu;
        }
        EXPECT_EQ(narrowWords, wideWords);
    }
}

TEST(DtsEncoder, StepOntoALoudToneGivesTwoScalesAndDigitalSilenceOnlyTheCentreOffset) {
    Encoder encoder(16);
    uint8_t burst[DTS_BURST_BYTES];
    std::vector<int16_t> pcm(DTS_FRAME_SAMPLES * DTS_INPUT_CHANNELS, 0);
    encoder->EncodeFrame(pcm.data(), burst);
    for (ULONG ch = 1; ch < DTS_PRIMARY_CHANNELS; ++ch) {
        for (ULONG sb = 0; sb < DTS_SUBBANDS; ++sb) {
            for (ULONG n = 0; n < DTS_SUBBAND_SAMPLES; ++n) {
                ASSERT_EQ(encoder->Subband(ch, sb)[n], 0.0);
            }
        }
    }
    double centre = 0.0;
    for (ULONG n = 0; n < DTS_SUBBAND_SAMPLES; ++n) {
        centre += fabs(encoder->Subband(0, 0)[n]);
    }
    EXPECT_GT(centre, 0.0);
    // Silence, then a 1.9 kHz tone (subband 2) on L from the frame's
    // second half.
    encoder->EncodeFrame(pcm.data(), burst);
    for (ULONG n = DTS_FRAME_SAMPLES / 2; n < DTS_FRAME_SAMPLES; ++n) {
        pcm[n * DTS_INPUT_CHANNELS] = int16_t(lround(16000.0 * sin(2 * kPi * 1875.0 * n / 48000.0)));
    }
    encoder->EncodeFrame(pcm.data(), burst);
    EXPECT_EQ(encoder->TransientMode(1, 2), 1);
    EXPECT_GT(encoder->ScaleIndex(1, 2, 1), encoder->ScaleIndex(1, 2, 0) + 20);
    // Steady, the same tone is not transient.
    for (ULONG n = 0; n < DTS_FRAME_SAMPLES; ++n) {
        pcm[n * DTS_INPUT_CHANNELS] = int16_t(lround(16000.0 * sin(2 * kPi * 1875.0 * n / 48000.0)));
    }
    encoder->EncodeFrame(pcm.data(), burst);
    encoder->EncodeFrame(pcm.data(), burst);
    EXPECT_EQ(encoder->TransientMode(1, 2), 0);
}

struct Plant {
    ULONG Passes = 0;  // passes to plant in
    ULONG Seen = 0;
};

VOID PlantSyncWord(ULONG* Words, ULONG Pass, PVOID Context) {
    auto* plant = static_cast<Plant*>(Context);
    ++plant->Seen;
    if (Pass < plant->Passes) {
        // Half-word aligned, across two words of the payload.
        Words[300] = (Words[300] & 0xFFFF0000u) | 0x7FFE;
        Words[301] = (Words[301] & 0x0000FFFFu) | 0x80010000u;
    }
}

TEST(DtsEncoder, PayloadHoldingTheSyncWordIsWrittenAgainWithOneMoreTransient) {
    const auto pcm = Pcm16(3);
    // A predicted subband keeps its single scale.
    auto transients = [](const Encoder& e) {
        ULONG n = 0;
        for (ULONG ch = 0; ch < DTS_PRIMARY_CHANNELS; ++ch) {
            for (ULONG sb = 0; sb < DTS_CODED_SUBBANDS; ++sb) {
                n += e->TransientMode(ch, sb);
                EXPECT_FALSE(e->TransientMode(ch, sb) != 0 && e->Predicted(ch, sb)) << ch << ", " << sb;
            }
        }
        return n;
    };
    Encoder plain(16);
    uint8_t reference[DTS_BURST_BYTES];
    plain->EncodeFrame(pcm.data(), reference);
    EXPECT_EQ(plain->Reencodes(), 0u);

    struct {
        ULONG passes, reencodes;
    } cases[] = {{1, 1}, {2, 2}, {100, DTS_MAX_REENCODES}};
    for (const auto& c : cases) {
        Encoder encoder(16);
        Plant plant{c.passes};
        encoder->SetFrameProbe(PlantSyncWord, &plant);
        uint8_t burst[DTS_BURST_BYTES];
        encoder->EncodeFrame(pcm.data(), burst);
        EXPECT_EQ(encoder->Reencodes(), c.reencodes);
        EXPECT_EQ(plant.Seen, c.reencodes + 1);
        EXPECT_EQ(transients(encoder), transients(plain) + c.reencodes);
        EXPECT_EQ(encoder->PredictedSubbands(), plain->PredictedSubbands());
        EXPECT_EQ(encoder->AllocatedBits(), encoder->AudioEndBit());
        EXPECT_LE(encoder->AudioEndBit(), ULONG(DTS_FRAME_BYTES * 8));
        if (c.passes <= c.reencodes) {
            EXPECT_FALSE(HasSyncAfterFirstWord(FrameWords(burst)));
            EXPECT_NE(memcmp(burst, reference, sizeof(burst)), 0);
        }
    }
}

TEST(DtsEncoder, SubbandsEqualTheNumpyModelOfTheAnalysis) {
    const std::string base = "/tmp/dts_model_" + std::to_string(getpid());
    Encoder encoder(32);
    std::vector<double> centre, expected;
    std::vector<double> ours;
    uint8_t burst[DTS_BURST_BYTES];
    std::mt19937 rng(5);
    std::uniform_int_distribution<int32_t> any(-0x7FFFFF00, 0x7FFFFF00);
    for (ULONG f = 0; f < 3; ++f) {
        std::vector<int32_t> pcm(DTS_FRAME_SAMPLES * DTS_INPUT_CHANNELS);
        for (ULONG n = 0; n < DTS_FRAME_SAMPLES; ++n) {
            const double t = double(f * DTS_FRAME_SAMPLES + n);
            pcm[n * 6 + 2] = f == 1 ? any(rng) : int32_t(lround(1.5e9 * sin(2 * kPi * 5100.0 * t / 48000.0)));
            centre.push_back(double((pcm[n * 6 + 2] >> 8) + 1));
        }
        encoder->EncodeFrame(pcm.data(), burst);
        for (ULONG sb = 0; sb < DTS_SUBBANDS; ++sb) {
            ours.insert(ours.end(), encoder->Subband(0, sb), encoder->Subband(0, sb) + DTS_SUBBAND_SAMPLES);
        }
    }
    auto write = [](const std::string& path, const double* data, size_t count) {
        FILE* file = fopen(path.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        fwrite(data, sizeof(double), count, file);
        fclose(file);
    };
    write(base + ".win", g_NeoPrototype, NEO_PROTOTYPE_TAPS);
    write(base + ".in", centre.data(), centre.size());
    char gain[64];
    snprintf(gain, sizeof(gain), "%.17g", DTS_ANALYSIS_GAIN);
    const std::string command =
        "/usr/bin/python3 " TIVEOX_DTS_MODEL " " + base + ".win " + base + ".in " + base + ".out " + gain;
    ASSERT_EQ(system(command.c_str()), 0);
    expected.resize(ours.size());
    FILE* file = fopen((base + ".out").c_str(), "rb");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(fread(expected.data(), sizeof(double), expected.size(), file), expected.size());
    fclose(file);
    for (const char* suffix : {".win", ".in", ".out"}) {
        remove((base + suffix).c_str());
    }
    double peak = 0.0, error = 0.0;
    for (size_t i = 0; i < ours.size(); ++i) {
        peak = std::max(peak, fabs(expected[i]));
        error = std::max(error, fabs(ours[i] - expected[i]));
    }
    EXPECT_GT(peak, 1e5);
    EXPECT_LT(error, peak * 1e-12);
}

// The residual mean square a codebook vector leaves over a subband's 16
// samples, predicting each from the four before it: the reconstructed
// history, then the samples themselves.
double ResidualPower(const double* history, const double* samples, const SHORT* vector) {
    double x[DTS_PREDICTOR_ORDER + DTS_SUBBAND_SAMPLES];
    std::copy(history, history + DTS_PREDICTOR_ORDER, x);
    std::copy(samples, samples + DTS_SUBBAND_SAMPLES, x + DTS_PREDICTOR_ORDER);
    double sum = 0.0;
    for (int n = DTS_PREDICTOR_ORDER; n < DTS_PREDICTOR_ORDER + DTS_SUBBAND_SAMPLES; ++n) {
        double p = 0.0;
        for (int i = 0; i < DTS_PREDICTOR_ORDER; ++i) {
            p += vector[i] * x[n - 1 - i];
        }
        p = std::clamp(std::floor(p / 8192.0 + 0.5), -8388608.0, 8388607.0);
        sum += (x[n] - p) * (x[n] - p);
    }
    return sum / DTS_SUBBAND_SAMPLES;
}

// The 7-bit scale index of an RMS level: the first decision threshold
// (midpoint of adjacent table entries) at or above it.
ULONG ScaleIndexOf(double rms) {
    ULONG i = 0;
    while (i < 124 && (double(g_DtsScaleFactors[i]) + g_DtsScaleFactors[i + 1]) / 2.0 < rms) {
        ++i;
    }
    return i;
}

// Steady tones on L in subband 2 and on R in subband 17, and on SL a tone
// that sets in halfway through frame 4 (two scales in subband 5 there).
// Only low subbands coded with one scale are predicted, L's tone among
// them; a predicted subband's scale is the RMS of what its vector leaves,
// and the vector takes the power down by more than 4.5 dB.
TEST(DtsEncoder, SteadyLowSubbandsArePredictedAndScaledByTheirVectorsResidual) {
    Encoder encoder(16);
    uint8_t burst[DTS_BURST_BYTES];
    std::vector<int16_t> pcm(DTS_FRAME_SAMPLES * DTS_INPUT_CHANNELS);
    double history[DTS_PRIMARY_CHANNELS][DTS_PREDICTED_SUBBANDS][DTS_PREDICTOR_ORDER];
    ULONG predictedInAll = 0;
    for (ULONG f = 0; f < 8; ++f) {
        for (ULONG n = 0; n < DTS_FRAME_SAMPLES; ++n) {
            const double t = double(f * DTS_FRAME_SAMPLES + n) / 48000.0;
            int16_t* frame = &pcm[n * DTS_INPUT_CHANNELS];
            frame[0] = int16_t(lround(12000.0 * sin(2 * kPi * 1875.0 * t)));
            frame[1] = int16_t(lround(12000.0 * sin(2 * kPi * 13125.0 * t)));
            const bool on = f > 4 || (f == 4 && n >= DTS_FRAME_SAMPLES / 2);
            frame[4] = on ? int16_t(lround(12000.0 * sin(2 * kPi * 4125.0 * t))) : 0;
        }
        for (ULONG ch = 0; ch < DTS_PRIMARY_CHANNELS; ++ch) {
            for (ULONG sb = 0; sb < DTS_PREDICTED_SUBBANDS; ++sb) {
                std::copy_n(encoder->AdpcmHistory(ch, sb), DTS_PREDICTOR_ORDER, history[ch][sb]);
            }
        }
        encoder->EncodeFrame(pcm.data(), burst);
        SCOPED_TRACE(testing::Message() << "frame " << f);
        if (f > 0) {
            EXPECT_TRUE(encoder->Predicted(1, 2));
        }
        if (f == 4) {
            EXPECT_EQ(encoder->TransientMode(3, 5), 1);
        }
        ULONG predicted = 0;
        for (ULONG ch = 0; ch < DTS_PRIMARY_CHANNELS; ++ch) {
            for (ULONG sb = 0; sb < DTS_SUBBANDS; ++sb) {
                if (!encoder->Predicted(ch, sb)) {
                    continue;
                }
                ++predicted;
                ASSERT_LT(sb, 15u) << "channel " << ch;
                ASSERT_EQ(encoder->TransientMode(ch, sb), 0) << "channel " << ch << ", subband " << sb;
                const double* s = encoder->Subband(ch, sb);
                double power = 0.0;
                for (ULONG n = 0; n < DTS_SUBBAND_SAMPLES; ++n) {
                    power += s[n] * s[n];
                }
                power /= DTS_SUBBAND_SAMPLES;
                const double residual =
                    ResidualPower(history[ch][sb], s, g_DtsAdpcmCodebook[encoder->CodebookIndex(ch, sb)]);
                EXPECT_GT(power, residual * 2.8284271) << "channel " << ch << ", subband " << sb;
                EXPECT_EQ(encoder->ScaleIndex(ch, sb, 0), ScaleIndexOf(std::sqrt(residual)))
                    << "channel " << ch << ", subband " << sb;
            }
        }
        EXPECT_EQ(predicted, encoder->PredictedSubbands());
        predictedInAll += predicted;
    }
    EXPECT_GT(predictedInAll, 7u);
}

// The search takes the nearest group representative, then the nearest of
// that group's 64 vectors, the earlier of two at the same distance: against
// a brute force over the chosen group, for every vector, the midpoint of
// each vector and its nearest neighbour in the group, the midpoint of each
// representative and its nearest (exact ties), and random targets.
TEST(DtsEncoder, CodebookSearchTakesTheNearestVectorOfTheNearestGroup) {
    Encoder encoder(16);
    using Vector = std::array<double, DTS_PREDICTOR_ORDER>;
    const auto distance = [](const Vector& t, const SHORT* v) {
        double d = 0.0;
        for (int i = 0; i < DTS_PREDICTOR_ORDER; ++i) {
            d += (t[size_t(i)] - v[i]) * (t[size_t(i)] - v[i]);
        }
        return d;
    };
    const auto nearest = [&](const Vector& t, auto vectorOf, ULONG first, ULONG count) {
        ULONG best = first;
        for (ULONG i = first + 1; i < first + count; ++i) {
            if (distance(t, vectorOf(i)) < distance(t, vectorOf(best))) {
                best = i;
            }
        }
        return best;
    };
    const auto entry = [](ULONG i) { return g_DtsAdpcmCodebook[i]; };
    const auto group = [&](ULONG g) { return encoder->GroupRepresentative(g); };
    const auto midpoint = [](const SHORT* a, const SHORT* b) {
        Vector m;
        for (int i = 0; i < DTS_PREDICTOR_ORDER; ++i) {
            m[size_t(i)] = (double(a[i]) + b[i]) / 2.0;
        }
        return m;
    };
    // The midpoint of vector i and its nearest other among [first, first + count).
    const auto midpointToNeighbour = [&](auto vectorOf, ULONG i, ULONG first, ULONG count) {
        const Vector self = midpoint(vectorOf(i), vectorOf(i));
        ULONG neighbour = i == first ? first + 1 : first;
        for (ULONG j = first; j < first + count; ++j) {
            if (j != i && distance(self, vectorOf(j)) < distance(self, vectorOf(neighbour))) {
                neighbour = j;
            }
        }
        return midpoint(vectorOf(i), vectorOf(neighbour));
    };
    std::vector<Vector> targets;
    for (ULONG i = 0; i < DTS_CODEBOOK_VECTORS; ++i) {
        targets.push_back(midpoint(entry(i), entry(i)));
        targets.push_back(midpointToNeighbour(entry, i, i - i % DTS_GROUP_VECTORS, DTS_GROUP_VECTORS));
    }
    for (ULONG g = 0; g < DTS_CODEBOOK_GROUPS; ++g) {
        targets.push_back(midpointToNeighbour(group, g, 0, DTS_CODEBOOK_GROUPS));
    }
    std::mt19937 rng(30);
    std::uniform_real_distribution<double> any(-16384.0, 16384.0);
    for (int i = 0; i < 4000; ++i) {
        targets.push_back({any(rng), any(rng), any(rng), any(rng)});
    }
    // Representatives of groups 0, 1 and 63 as published with the format
    // lie within their groups' spread of the means: each is nearest its own
    // group's mean, and by a wide margin.
    const std::pair<ULONG, Vector> published[] = {
        {0, {10465, -2174, -1230, -993}}, {1, {8199, -400, -3950, 461}}, {63, {9434, -10091, 4817, -2186}}};
    for (const auto& [g, v] : published) {
        std::vector<double> d;
        for (ULONG h = 0; h < DTS_CODEBOOK_GROUPS; ++h) {
            d.push_back(distance(v, group(h)));
        }
        EXPECT_EQ(nearest(v, group, 0, DTS_CODEBOOK_GROUPS), g);
        std::sort(d.begin(), d.end());
        EXPECT_LT(4 * d[0], d[1]) << "group " << g;
    }
    for (const Vector& t : targets) {
        const ULONG g = nearest(t, group, 0, DTS_CODEBOOK_GROUPS);
        ASSERT_EQ(encoder->NearestVector(t.data()), nearest(t, entry, g * DTS_GROUP_VECTORS, DTS_GROUP_VECTORS))
            << t[0] << ", " << t[1] << ", " << t[2] << ", " << t[3];
    }
}

}  // namespace
