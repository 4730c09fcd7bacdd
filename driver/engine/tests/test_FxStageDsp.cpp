// The output stage's level table, rounding, rate converters, dither and
// equalizer, measured against direct formulas; ctest runs the program on each
// processor variant of their kernels.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "FxAlloc.h"
#include "FxStageDsp.h"
#include "ipp/kit_variant_environment.h"
#include "ipp/kit_variant_scope.h"
#include "src/SrcTables.h"

namespace {

const double kPi = 3.14159265358979323846;

TEST(FxStageDsp, LevelTableInterpolatesInQ10) {
    struct Case {
        LONG level;
        ULONG gain;
    };
    const Case cases[] = {
        {0, 1024},           {-6553600, 0},      // -100 dB
        {-6553599 - 1, 0},                       // below -100 dB
        {0x170000, 14464},                       // +23 dB and above
        {0x7FFFFFFF, 14464}, {-6 * 65536, 513},  // round(262144 * 0.501187) >> 8
        {20 * 65536, 10240},                     // +20 dB
        {-65536 / 2, 968},                       // half-way between 1024 and 912 (-1 dB)
    };
    for (const Case& c : cases) {
        EXPECT_NEAR(double(c.gain), double(FxDbToGain(c.level)), 1.0) << c.level;
    }
}

TEST(FxStageDsp, RoundsHalfAwayFromZeroAndSaturates) {
    const std::pair<FLOAT, SHORT> cases[] = {{32767.0f, 32767}, {-32768.0f, -32768}, {1.5f, 2},  {-1.5f, -2},
                                             {40000.0f, 32767}, {-40000.f, -32768},  {0.49f, 0}, {-0.5f, -1}};
    for (const auto& c : cases) {
        EXPECT_EQ(c.second, FxRoundToInt16(c.first)) << c.first;
    }
}

// Amplitude of the tone at Frequency in x (sample rate Rate), by correlation.
double ToneAmplitude(const std::vector<float>& x, double Frequency, double Rate, size_t From) {
    std::complex<double> sum = 0.0;
    for (size_t n = From; n < x.size(); ++n) {
        sum += double(x[n]) * std::polar(1.0, -2.0 * kPi * Frequency * double(n) / Rate);
    }
    return 2.0 * std::abs(sum) / double(x.size() - From);
}

std::vector<float> Sine(size_t Count, double Frequency, double Rate, double Amplitude) {
    std::vector<float> x(Count);
    for (size_t n = 0; n < Count; ++n) {
        x[n] = float(Amplitude * std::sin(2.0 * kPi * Frequency * double(n) / Rate));
    }
    return x;
}

TEST(FxUpsampler4x, ImpulseArrivesSixtyFourOutputsLate) {
    CFxUpsampler4x* up = new CFxUpsampler4x();
    std::vector<float> in(128, 0.0f), out(512);
    in[0] = 1.0f;
    up->Process(in.data(), out.data());
    EXPECT_FLOAT_EQ(1.0f, out[64]);
    EXPECT_FLOAT_EQ(0.0f, out[60]);  // the other integer positions of the kernel
    EXPECT_FLOAT_EQ(0.0f, out[68]);
    EXPECT_NEAR(0.89924103f, out[63], 1e-6);   // h(0.25)
    EXPECT_NEAR(0.633583248f, out[66], 1e-6);  // h(0.5)
    delete up;
}

TEST(FxUpsampler4x, KeepsTheToneAndRejectsItsImages) {
    CFxUpsampler4x* up = new CFxUpsampler4x();
    const double f = 1000.0;
    std::vector<float> in = Sine(128 * 32, f, 48000.0, 10000.0), out(512 * 32);
    for (size_t b = 0; b < 32; ++b) {
        up->Process(&in[b * 128], &out[b * 512]);
    }
    EXPECT_NEAR(10000.0, ToneAmplitude(out, f, 192000.0, 512), 10.0);
    for (double image : {48000.0 - f, 48000.0 + f, 96000.0 - f}) {
        EXPECT_LT(ToneAmplitude(out, image, 192000.0, 512), 10000.0 * 1e-3) << image;  // below -60 dB
    }
    // A constant passes on all four phases once the window is full.
    std::vector<float> dc(128, 0.25f), dcOut(512);
    up->Process(dc.data(), dcOut.data());
    up->Process(dc.data(), dcOut.data());
    for (size_t i = 0; i < 512; ++i) {
        EXPECT_NEAR(0.25f, dcOut[i], 0.25e-5) << i;
    }
    delete up;
}

TEST(FxDecimator6, CountsAndPhaseCarryOver) {
    CFxDecimator6* d = new CFxDecimator6(1);
    std::vector<float> in(128, 0.0f), out(32);
    const FLOAT* input = in.data();
    FLOAT* output = out.data();
    EXPECT_EQ(21u, d->Process(&input, &output, 128));
    EXPECT_EQ(2u, d->Phase());
    EXPECT_EQ(21u, d->Process(&input, &output, 128));
    EXPECT_EQ(22u, d->Process(&input, &output, 128));
    delete d;
}

TEST(FxDecimator6, PassesBelowFourKilohertzAndStopsAboveFive) {
    struct Case {
        double frequency;
        double minGain, maxGain;
    };
    const Case cases[] = {{500.0, 0.99, 1.01}, {4000.0, 0.45, 0.55}, {5000.0, 0.0, 0.01}, {9000.0, 0.0, 0.01}};
    for (const Case& c : cases) {
        CFxDecimator6* d = new CFxDecimator6(1);
        // At 4 kHz (the output's Nyquist rate) a cosine keeps its samples off the zero crossings.
        std::vector<float> in = Sine(128 * 120, c.frequency, 48000.0, 10000.0);
        if (c.frequency == 4000.0) {
            for (size_t n = 0; n < in.size(); ++n) {
                in[n] = float(10000.0 * std::cos(2.0 * kPi * 4000.0 * double(n) / 48000.0));
            }
        }
        std::vector<float> out;
        std::vector<float> block(32);
        for (size_t b = 0; b < 120; ++b) {
            const FLOAT* input = &in[b * 128];
            FLOAT* output = block.data();
            const ULONG n = d->Process(&input, &output, 128);
            out.insert(out.end(), block.begin(), block.begin() + n);
        }
        ASSERT_EQ(size_t(128 * 120 / 6), out.size());
        // Above 4 kHz the tone folds to |f - 8000|.
        const double alias = c.frequency > 4000.0 ? std::fabs(c.frequency - 8000.0) : c.frequency;
        double gain = ToneAmplitude(out, alias, 8000.0, 64) / 10000.0;
        if (c.frequency == 4000.0) {
            double sum = 0.0;
            for (size_t m = 64; m < out.size(); ++m) {
                sum += std::fabs(out[m]);
            }
            gain = sum / double(out.size() - 64) / 10000.0;
        }
        EXPECT_GE(gain, c.minGain) << c.frequency;
        EXPECT_LE(gain, c.maxGain) << c.frequency;
        delete d;
    }
}

TEST(FxDither, QuantizesWithErrorFeedback) {
    CFxDither dither;
    EXPECT_EQ(0.0f, dither.Quantize(0.0f, (32767 - 32767) >> 8));
    EXPECT_EQ(0, dither.Error());
    CFxDither loud;
    EXPECT_EQ(32767.0f, loud.Quantize(32767.9f, 127));
    EXPECT_EQ(26, loud.Error());  // the unclamped difference
}

TEST(FxDither, RunsOverTheWholeBufferAndKeepsTheMean) {
    CFxDither* dither = new CFxDither();
    CFxDitherRandom random(7);
    std::vector<float> buffer(FX_DITHER_SAMPLES, 100.3f);
    double sum = 0.0;
    for (int block = 0; block < 40; ++block) {
        std::fill(buffer.begin(), buffer.end(), 100.3f);
        dither->Process(buffer.data(), buffer.data(), &random);
        for (float v : buffer) {
            EXPECT_EQ(v, std::floor(v));  // whole 16-bit steps
            sum += v;
        }
    }
    EXPECT_NEAR(100.3, sum / (40.0 * FX_DITHER_SAMPLES), 0.01);
    EXPECT_NE(100.3f, buffer[FX_DITHER_SAMPLES - 1]);
    delete dither;
}

TEST(FxDither, ChannelsTogetherKeepEachMeanAndTheirOwnErrors) {
    for (ULONG channels : {2u, 6u, 8u}) {
        std::vector<CFxDither*> dithers(channels);
        std::vector<std::vector<float>> buffers(channels, std::vector<float>(FX_DITHER_SAMPLES));
        std::vector<FLOAT*> pointers(channels);
        std::vector<LONG> work(channels * FX_DITHER_SAMPLES);
        std::vector<double> sums(channels, 0.0);
        for (ULONG c = 0; c < channels; ++c) {
            dithers[c] = new CFxDither();
            pointers[c] = buffers[c].data();
        }
        CFxDitherRandom random(3);
        for (int block = 0; block < 40; ++block) {
            for (ULONG c = 0; c < channels; ++c) {
                std::fill(buffers[c].begin(), buffers[c].end(), float(c) * 1000.0f - 2000.3f);
            }
            CFxDither::ProcessChannels(FxStageKernelsFor(GetCpuVariant()), dithers.data(), pointers.data(), channels,
                                       FX_DITHER_SAMPLES, &random, work.data());
            for (ULONG c = 0; c < channels; ++c) {
                for (float v : buffers[c]) {
                    ASSERT_EQ(v, std::floor(v));
                    ASSERT_LE(std::fabs(v - (float(c) * 1000.0f - 2000.3f)), 2.0f);
                    sums[c] += v;
                }
            }
        }
        for (ULONG c = 0; c < channels; ++c) {
            EXPECT_NEAR(double(c) * 1000.0 - 2000.3, sums[c] / (40.0 * FX_DITHER_SAMPLES), 0.01)
                << channels << " " << c;
            delete dithers[c];
        }
    }
}

// A block shorter than the dither's buffers (the stage's 48, 96 and 8 kHz
// blocks) dithers only its samples: what lies past them holds whole numbers,
// whatever they are, and the generator and the errors must end as the whole
// buffer would leave them, so every later block matches sample for sample.
TEST(FxDither, ShortBlocksEndAsTheWholeBufferWould) {
    const FX_STAGE_KERNELS* kernels = FxStageKernelsFor(GetCpuVariant());
    std::mt19937 random(5);
    std::uniform_real_distribution<float> level(-40000.0f, 40000.0f);
    std::uniform_int_distribution<int> whole(-32768, 32767);
    for (ULONG channels : {2u, 6u, 8u}) {
        for (ULONG frames : {21u, 22u, 128u, 256u}) {
            struct Side {
                std::vector<CFxDither*> dithers;
                std::vector<std::vector<float>> buffers;
                std::vector<FLOAT*> pointers;
                std::vector<LONG> work;
                CFxDitherRandom generator{9};
            } whole512, shortBlock;
            for (Side* side : {&whole512, &shortBlock}) {
                side->buffers.assign(channels, std::vector<float>(FX_DITHER_SAMPLES));
                side->work.resize(channels * FX_DITHER_SAMPLES);
                for (ULONG c = 0; c < channels; ++c) {
                    side->dithers.push_back(new CFxDither());
                    side->pointers.push_back(side->buffers[c].data());
                    for (float& x : side->buffers[c]) {
                        x = float(whole(random));
                    }
                }
            }
            for (int block = 0; block < 6; ++block) {
                for (ULONG c = 0; c < channels; ++c) {
                    for (ULONG i = 0; i < frames; ++i) {
                        whole512.buffers[c][i] = shortBlock.buffers[c][i] = level(random);
                    }
                }
                const std::vector<std::vector<float>> before = shortBlock.buffers;
                CFxDither::ProcessChannels(kernels, whole512.dithers.data(), whole512.pointers.data(), channels,
                                           FX_DITHER_SAMPLES, &whole512.generator, whole512.work.data());
                CFxDither::ProcessChannels(kernels, shortBlock.dithers.data(), shortBlock.pointers.data(), channels,
                                           frames, &shortBlock.generator, shortBlock.work.data());
                for (ULONG c = 0; c < channels; ++c) {
                    ASSERT_TRUE(std::equal(shortBlock.buffers[c].begin(), shortBlock.buffers[c].begin() + frames,
                                           whole512.buffers[c].begin()))
                        << channels << " channels, " << frames << " frames, block " << block << ", channel " << c;
                    ASSERT_EQ(whole512.dithers[c]->Error(), shortBlock.dithers[c]->Error())
                        << channels << " channels, " << frames << " frames, block " << block << ", channel " << c;
                    // Past the kernels' whole steps nothing is written.
                    const ULONG steps = (frames + 7) & ~7u;
                    ASSERT_TRUE(std::equal(shortBlock.buffers[c].begin() + steps, shortBlock.buffers[c].end(),
                                           before[c].begin() + steps));
                }
            }
            for (Side* side : {&whole512, &shortBlock}) {
                for (CFxDither* dither : side->dithers) {
                    delete dither;
                }
            }
        }
    }
}

struct EqFixture {
    CFxParams* params;
    CFxEqualizer* eq;
    std::vector<std::vector<float>> storage;
    FLOAT* buffers[8];

    explicit EqFixture(ULONG Frames, ULONG Rate = 48000) : storage(8, std::vector<float>(Frames)) {
        params = new (FxAlloc(sizeof(CFxParams))) CFxParams(NULL);
        for (int c = 0; c < 8; ++c) {
            buffers[c] = storage[c].data();
        }
        eq = new CFxEqualizer();
        eq->Init(buffers, 8, params, Rate);
    }
    ~EqFixture() {
        delete eq;
        FxFree(params);
    }
};

// |H| of the equalizer for one channel: 1 + sum_k G_k (1 - z^-2) / (1 + A_k z^-1 + B_k z^-2).
double EqResponse(const CFxEqualizer& Eq, ULONG Channel, const double* A, const double* B, double Frequency,
                  double Rate) {
    const std::complex<double> z1 = std::polar(1.0, -2.0 * kPi * Frequency / Rate);
    const std::complex<double> z2 = z1 * z1;
    std::complex<double> h = 1.0;
    for (ULONG k = 0; k < FX_EQ_BANDS; ++k) {
        h += double(Eq.BandGain(Channel, k)) * (1.0 - z2) / (1.0 + A[k] * z1 + B[k] * z2);
    }
    return std::abs(h);
}

TEST(FxEqualizer, BandGainsFollowTheResponseOfTheirFilters) {
    const double A[10] = {-1.99570501, -1.99139202, -1.98271191, -1.96513808,  -1.92915213,
                          -1.85395861, -1.69168699, -1.32711816, -0.494424701, 0.790367484};
    const double B[10] = {0.995723248, 0.991464734, 0.983001769, 0.966287553, 0.933673978,
                          0.871464372, 0.757446468, 0.560805798, 0.241332889, -0.0272993483};
    const ULONG frames = 128;
    EqFixture f(frames);
    f.params->EqEnable = 1;
    f.params->EqEffectiveGain[0][5] = 12 * 65536;  // +12 dB at about 905 Hz
    f.params->EqEffectiveGain[0][8] = -6 * 65536;
    f.params->EqChangeBits = 1;
    for (double frequency : {100.0, 452.0, 905.0, 1816.0, 7972.0, 15000.0}) {
        const std::vector<float> tone = Sine(frames * 200, frequency, 48000.0, 1000.0);
        std::vector<float> out;
        for (size_t b = 0; b < 200; ++b) {
            std::copy(&tone[b * frames], &tone[(b + 1) * frames], f.buffers[0]);
            f.eq->Run(frames);
            out.insert(out.end(), f.buffers[0], f.buffers[0] + frames);
        }
        const double measured = ToneAmplitude(out, frequency, 48000.0, frames * 100) / 1000.0;
        EXPECT_NEAR(EqResponse(*f.eq, 0, A, B, frequency, 48000.0), measured, 0.01) << frequency;
    }
    // Overlapping bands: the boosted band lifts its centre, the cut band lowers its own.
    EXPECT_GT(EqResponse(*f.eq, 0, A, B, 905.0, 48000.0), 2.0);
    EXPECT_LT(EqResponse(*f.eq, 0, A, B, 7972.0, 48000.0), 0.9);
}

TEST(FxEqualizer, MetersWithoutEqualizingAndLfeUntouched) {
    const ULONG frames = 128;
    EqFixture f(frames);
    f.params->EqEnable = 0;
    f.params->LevelMetersEnable = 1;
    f.params->EqEffectiveGain[0][3] = 12 * 65536;
    f.params->EqChangeBits = 0xFF;
    const std::vector<float> tone = Sine(frames, 226.0, 48000.0, 20000.0);
    std::copy(tone.begin(), tone.end(), f.buffers[0]);
    std::copy(tone.begin(), tone.end(), f.buffers[5]);
    f.eq->Run(frames);
    EXPECT_TRUE(std::equal(tone.begin(), tone.end(), f.buffers[0]));  // samples pass unchanged
    EXPECT_TRUE(std::equal(tone.begin(), tone.end(), f.buffers[5]));
    EXPECT_GT(f.params->LevelMeters[3], LONG(0xFFA00000));  // the band moved
    for (LONG level : f.params->LevelMeters) {
        EXPECT_LE(level, 0);  // never above 0 dB
    }

    // The LFE channel alone is neither filtered nor measured.
    EqFixture lfe(frames);
    lfe.params->LevelMetersEnable = 1;
    std::copy(tone.begin(), tone.end(), lfe.buffers[5]);
    lfe.eq->Run(frames);
    for (LONG level : lfe.params->LevelMeters) {
        EXPECT_EQ(LONG(0xFFA00000), level);
    }
}

TEST(FxEqualizer, NothingRunsWhenBothSwitchesAreOff) {
    EqFixture f(128);
    f.params->EqEffectiveGain[0][0] = 12 * 65536;
    f.params->EqChangeBits = 1;
    f.eq->Run(128);
    EXPECT_EQ(1u, f.params->EqChangeBits);  // gains not even recomputed
}

TEST(FxUpsample2x, InterpolatesInTimeOrder) {
    // 36 samples of history, then the block.
    std::vector<float> buffer(36 + 128, 0.0f), out(256);
    const double f = 1000.0;
    std::vector<float> all;
    const std::vector<float> tone = Sine(128 * 40, f, 48000.0, 10000.0);
    for (int block = 0; block < 40; ++block) {
        std::copy(&tone[block * 128], &tone[(block + 1) * 128], &buffer[36]);
        FxUpsample2x(FxStageKernelsFor(GetCpuVariant()), &buffer[36], 128, out.data());
        all.insert(all.end(), out.begin(), out.end());
    }
    EXPECT_NEAR(10000.0, ToneAmplitude(all, f, 96000.0, 256), 20.0);
    EXPECT_LT(ToneAmplitude(all, 48000.0 - f, 96000.0, 256), 10.0);  // the image, below -60 dB
}

// The rate stages on each processor variant against their plain loops: the
// kernels sum every output's taps in the loops' order and must give the same
// floats. The decimator takes one to eight channels at once, each its own
// signal, in blocks of varying size, so that its phase, its history and the
// channels' places in its vectors cross every boundary.
TEST(FxStageKernels, EachVariantGivesThePlainLoopsValues) {
    std::mt19937 random(7);
    std::uniform_real_distribution<float> level(-30000.0f, 30000.0f);
    std::vector<float> input(128 * 48);
    for (float& x : input) {
        x = level(random);
    }
    const size_t blocks = input.size() / 128;

    // 2x: pair n is the half-band sum over x[n - 35 .. n], then x[n - 17].
    std::vector<float> want2(input.size() * 2);
    // 4x: x[n - 16] delayed, then the three phases over x[n - 31 .. n].
    std::vector<float> want4(input.size() * 4);
    const FLOAT* taps4 = FxUpsampler4xTaps();
    auto at = [&](long i) { return i < 0 ? 0.0f : input[size_t(i)]; };
    for (long n = 0; n < long(input.size()); ++n) {
        float sum = 0.0f;
        for (long k = 0; k < 18; ++k) {
            sum += g_FxHalfBand[k] * (at(n - 35 + k) + at(n - k));
        }
        want2[2 * n] = sum;
        want2[2 * n + 1] = at(n - 17);
        float phase[3] = {};
        for (long j = 0; j < 32; ++j) {
            for (long p = 0; p < 3; ++p) {
                phase[p] += taps4[32 * p + j] * at(n - 31 + j);
            }
        }
        want4[4 * n] = at(n - 16);
        for (long p = 0; p < 3; ++p) {
            want4[4 * n + 1 + p] = phase[p];
        }
    }
    // /6: every sixth input ends an output, newest tap first. Channel c
    // plays the input from sample 97 c on, round the end.
    auto channelInput = [&](ULONG c) {
        std::vector<float> x(input.size());
        for (size_t n = 0; n < x.size(); ++n) {
            x[n] = input[(n + 97 * c) % input.size()];
        }
        return x;
    };
    std::vector<std::vector<float>> want6(FX_CHANNELS);
    for (ULONG c = 0; c < FX_CHANNELS; ++c) {
        const std::vector<float> x = channelInput(c);
        for (long n = 5; n < long(x.size()); n += 6) {
            float sum = 0.0f;
            for (long k = 0; k < SRC_X6_TAPS; ++k) {
                sum += (n - k < 0 ? 0.0f : x[size_t(n - k)]) * g_SrcX6Taps[k];
            }
            want6[c].push_back(sum);
        }
    }
    std::vector<std::vector<float>> inputs6;
    for (ULONG c = 0; c < FX_CHANNELS; ++c) {
        inputs6.push_back(channelInput(c));
    }

    const ULONG decimatorBlocks[] = {128, 1, 7, 300, 5, 128, 263, 128, 576};
    const ULONG decimatorChannels[] = {1, 2, 3, 6, 8};
    for (KitCpuVariant variant : {KIT_CPU_SSE2, KIT_CPU_AVX2}) {
        KitCpuVariantScope scope(variant);
        ASSERT_EQ(KIT_STS_NO_ERR, scope.Status()) << "this processor cannot run variant " << variant;
        auto expectSame = [&](const std::vector<float>& got, const std::vector<float>& want, const char* stage) {
            ASSERT_EQ(want.size(), got.size()) << stage;
            const auto differs = std::mismatch(want.begin(), want.end(), got.begin());
            EXPECT_TRUE(differs.first == want.end())
                << stage << " variant " << variant << " output " << (differs.first - want.begin()) << ": "
                << *differs.second << " vs " << *differs.first;
        };

        std::vector<float> history(FX_UPSAMPLE2X_HISTORY + 128, 0.0f), got2, got4;
        CFxUpsampler4x* up = new CFxUpsampler4x();
        std::vector<float> block(512);
        for (size_t b = 0; b < blocks; ++b) {
            std::memcpy(&history[FX_UPSAMPLE2X_HISTORY], &input[b * 128], 128 * sizeof(float));
            FxUpsample2x(FxStageKernelsFor(GetCpuVariant()), &history[FX_UPSAMPLE2X_HISTORY], 128, block.data());
            got2.insert(got2.end(), block.begin(), block.begin() + 256);
            up->Process(&input[b * 128], block.data());
            got4.insert(got4.end(), block.begin(), block.begin() + 512);
        }
        delete up;
        expectSame(got2, want2, "2x");
        expectSame(got4, want4, "4x");

        for (ULONG channels : decimatorChannels) {
            CFxDecimator6* down = new CFxDecimator6(channels);
            std::vector<std::vector<float>> got6(channels);
            size_t used = 0;
            while (used < input.size()) {
                for (ULONG count : decimatorBlocks) {
                    std::vector<std::vector<float>> out(channels, std::vector<float>(count / 6 + 1));
                    std::vector<const FLOAT*> from;
                    std::vector<FLOAT*> to;
                    for (ULONG c = 0; c < channels; ++c) {
                        from.push_back(&inputs6[c][used]);
                        to.push_back(out[c].data());
                    }
                    const ULONG n = down->Process(from.data(), to.data(), count);
                    for (ULONG c = 0; c < channels; ++c) {
                        got6[c].insert(got6[c].end(), out[c].begin(), out[c].begin() + n);
                    }
                    used += count;
                }
            }
            ASSERT_EQ(input.size(), used);
            delete down;
            for (ULONG c = 0; c < channels; ++c) {
                const std::string stage = "/6, channel " + std::to_string(c) + " of " + std::to_string(channels);
                expectSame(got6[c], want6[c], stage.c_str());
            }
        }
    }
}

// The dither and the equalizer take channels side by side, four a pass on
// SSE2 and eight on AVX2, with the same operations on each lane: both
// variants give the same samples and meters for every channel count, so a
// lane, a transposed sample or a generator step out of place shows.
TEST(FxStageKernels, DitherAndEqualizerAgreeOnEachVariant) {
    struct Run {
        std::vector<std::vector<float>> dithered[3];
        std::vector<std::vector<float>> equalized[3];
        LONG meters[3][FX_EQ_BANDS];
    };
    const ULONG counts[3] = {2, 6, 8};
    auto run = [&](KitCpuVariant variant, Run& out) {
        KitCpuVariantScope scope(variant);
        ASSERT_EQ(KIT_STS_NO_ERR, scope.Status()) << "this processor cannot run variant " << variant;
        const FX_STAGE_KERNELS* kernels = FxStageKernelsFor(GetCpuVariant());
        std::mt19937 random(11);
        std::uniform_real_distribution<float> level(-30000.0f, 30000.0f);
        for (ULONG i = 0; i < 3; ++i) {
            const ULONG channels = counts[i];
            std::vector<CFxDither*> dithers(channels);
            std::vector<std::vector<float>> buffers(channels, std::vector<float>(FX_DITHER_SAMPLES));
            std::vector<FLOAT*> pointers(channels);
            std::vector<LONG> work(channels * FX_DITHER_SAMPLES);
            for (ULONG c = 0; c < channels; ++c) {
                dithers[c] = new CFxDither();
                pointers[c] = buffers[c].data();
            }
            CFxDitherRandom generator(3);
            for (int block = 0; block < 3; ++block) {
                for (auto& buffer : buffers) {
                    for (float& x : buffer) {
                        x = level(random);
                    }
                }
                CFxDither::ProcessChannels(kernels, dithers.data(), pointers.data(), channels, FX_DITHER_SAMPLES,
                                           &generator, work.data());
                for (auto& buffer : buffers) {
                    out.dithered[i].push_back(buffer);
                }
            }
            for (CFxDither* dither : dithers) {
                delete dither;
            }

            // 130-frame blocks leave the kernels a tail past their whole vectors.
            EqFixture f(130);
            f.eq->Init(f.buffers, channels, f.params, 48000);
            f.params->EqEnable = 1;
            f.params->LevelMetersEnable = 1;
            for (ULONG c = 0; c < 8; ++c) {
                for (ULONG k = 0; k < FX_EQ_BANDS; ++k) {
                    f.params->EqEffectiveGain[c][k] = LONG((c * 7 + k * 3) % 25 - 12) * 65536;
                }
            }
            f.params->EqChangeBits = 0xFF;
            for (int block = 0; block < 20; ++block) {
                for (auto& buffer : f.storage) {
                    for (float& x : buffer) {
                        x = level(random) / 4.0f;
                    }
                }
                f.eq->Run(130);
                for (auto& buffer : f.storage) {
                    out.equalized[i].push_back(buffer);
                }
            }
            std::copy(std::begin(f.params->LevelMeters), std::end(f.params->LevelMeters), out.meters[i]);
        }
    };
    Run sse2;
    Run avx2;
    run(KIT_CPU_SSE2, sse2);
    run(KIT_CPU_AVX2, avx2);
    for (ULONG i = 0; i < 3; ++i) {
        EXPECT_EQ(sse2.dithered[i], avx2.dithered[i]) << counts[i] << " channels";
        EXPECT_EQ(sse2.equalized[i], avx2.equalized[i]) << counts[i] << " channels";
        EXPECT_TRUE(std::equal(std::begin(sse2.meters[i]), std::end(sse2.meters[i]), avx2.meters[i]))
            << counts[i] << " channels";
    }
}

}  // namespace
