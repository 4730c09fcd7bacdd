// The engine's Pro Logic IIx decoder: against its model, its delays, boost
// and 80 Hz high-pass measured from the output, where it steers passive
// matrix signals, and what it leaves alone.
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <wdk/sim.h>

#include "FxParams.h"
#include "Pl2xDecoder.h"

namespace {

// 48 blocks of 128 give 6144 frames. The input files hold a left run of kFrames samples followed
// by a right run, and a model file holds eight such runs, one per output channel.
constexpr ULONG kBlocks = 48;
constexpr ULONG kFrames = kBlocks * 128;
constexpr double kPi = 3.14159265358979323846;

using Channels = std::vector<std::vector<float>>;

// A file that cannot be opened is reported as a failure but does not stop the test: the result is
// then an empty vector. Bytes left over after the last whole float are dropped, because the byte
// count is divided by sizeof(float) first. The samples are taken in the machine's own float
// format.
std::vector<float> ReadModel(const std::string& name) {
    std::ifstream in(std::string(MATRIX_MODEL_DIR) + "/" + name, std::ios::binary);
    EXPECT_TRUE(in.good()) << name;
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> values(bytes.size() / sizeof(float));
    std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
    return values;
}

// MatchesTheModel fills this by position, so the order of the fields matters: nearly all are
// ULONG, and swapping two would still compile while changing what the cases mean. The defaults
// describe a 48 kHz, eight-channel decode in mode 3.
struct Settings {
    ULONG rate = 48000, variant = 9, sourceMode = 0, channels = 8, virtualizer = 0, boost = 0;
    ULONG mode = 3, dimension = 7, centreWidth = 0, panorama = 0;
    const PL2X_MODE_SET* set = &g_Pl2xMode3Set;
    ULONG fromFiveOne = 0;
};

// The decoder is given a pointer to params, so params is declared first: members are destroyed in
// reverse order and the record outlives the decoder. Tests that compare two configurations build a
// fresh Harness for each, so no filter or delay state carries over.
struct Harness {
    CFxParams params{NULL};
    std::unique_ptr<CPl2xDecoder> decoder;

    explicit Harness(const Settings& s) {
        // The parameter record is filled before the decoder is built, so its constructor, Init and
        // Process see the same values whichever of them reads it.
        params.DolbyBoost3dB = s.boost;
        params.VirtualizerFlags = s.virtualizer ? 1 : 0;
        params.OutputMode = 3;
        decoder.reset(new CPl2xDecoder(&params, s.channels));
        // EXPECT is used rather than ASSERT because a fatal assertion returns from the function,
        // which GoogleTest does not support in a constructor.
        EXPECT_EQ(decoder->Init(s.variant, s.sourceMode, s.rate), 1u);
        decoder->SetEnable(1);
        decoder->SetMode(s.mode);
        decoder->SetDimension(s.dimension);
        decoder->SetCentreWidth(s.centreWidth);
        decoder->SetPanorama(s.panorama);
        decoder->SetModeFlags(s.set);
    }

    // Decodes left/right in calls of Call frames; the eight output channels
    // start each call at Fill.
    Channels Decode(const std::vector<float>& left, const std::vector<float>& right, ULONG fromFiveOne = 0,
                    ULONG call = 128, float fill = 0.0f) {
        // The length must be a multiple of call, since each pass hands over and copies back a full
        // call. The tests keep to this: 6144 frames is 48 calls of 128 or 12 of 512, and other
        // lengths are rounded down to a multiple of 128.
        const size_t n = left.size();
        Channels out(8, std::vector<float>(n));
        std::vector<float> block[8];
        for (auto& b : block)
            b.resize(call);
        for (size_t at = 0; at < n; at += call) {
            // Process takes non-const pointers, and the caller's vectors are passed without a
            // copy. Tests decode the same input several times and compare the results, so they
            // depend on Process leaving these samples as they are.
            FLOAT* in[2] = {const_cast<float*>(left.data() + at), const_cast<float*>(right.data() + at)};
            FLOAT* o[8];
            for (int c = 0; c < 8; ++c) {
                // Refilling before each call tells three behaviours apart: an untouched channel
                // reads Fill, an overwritten one shows no trace of it, and one that is added to
                // comes out as its signal plus Fill. Without the refill, an adding channel would
                // pile up from call to call.
                std::fill(block[c].begin(), block[c].end(), fill);
                o[c] = block[c].data();
            }
            EXPECT_EQ(decoder->Process(in, o, call, fromFiveOne), 1u);
            for (int c = 0; c < 8; ++c)
                std::copy(block[c].begin(), block[c].end(), out[c].begin() + at);
        }
        return out;
    }
};

std::vector<float> Slice(const std::vector<float>& v, size_t from, size_t count) {
    return std::vector<float>(v.begin() + from, v.begin() + from + count);
}

// Callers pass from to skip the part where the decoder is still settling. It must be below
// v.size(), or the mean divides by zero. The sum is kept in double so that thousands of large
// squares do not lose precision.
double Rms(const std::vector<float>& v, size_t from = 0) {
    double sum = 0;
    for (size_t i = from; i < v.size(); ++i)
        sum += double(v[i]) * v[i];
    return std::sqrt(sum / double(v.size() - from));
}

// The ratio is one of amplitudes, hence 20 and not 10: 0.707 gives about -3 dB. A ratio of 0 gives
// minus infinity, which still passes a "below -20 dB" check.
double Db(double ratio) {
    return 20 * std::log10(ratio);
}

// The lag (0..maxLag) at which b best matches a delayed copy of a.
size_t BestLag(const std::vector<float>& a, const std::vector<float>& b, size_t maxLag) {
    // The score is the plain sum of products, which peaks where the two signals line up. If b is a
    // delayed by 480 samples, each product at lag 480 is a square and nothing cancels. The strict
    // comparison keeps the smallest lag on a tie, so silent signals give 0. a must be at least as
    // long as b.
    size_t best = 0;
    double bestScore = -1;
    for (size_t lag = 0; lag <= maxLag; ++lag) {
        double score = 0;
        for (size_t i = 0; i + lag < b.size(); ++i)
            score += double(a[i]) * b[i + lag];
        if (score > bestScore) {
            bestScore = score;
            best = lag;
        }
    }
    return best;
}

TEST(Pl2xDecoder, MatchesTheModel) {
    // The cases keep a pointer to this copy, so it has to live as long as they do.
    const PL2X_MODE_SET music51 = g_Pl2xMusicSetFiveOne;
    struct Case {
        const char* name;
        Settings setup;
    };
    // Values follow the field order of Settings. The second row, for example, reads: 44100 Hz,
    // variant 7, source mode 0, 6 channels, virtualizer off, boost on, mode 3, dimension 7, centre
    // width 3, panorama off.
    const Case cases[] = {
        {"pl2x-mode3-48k-71", {48000, 9, 0, 8, 0, 0, 3, 7, 3, 0, &g_Pl2xMode3Set, 0}},
        {"pl2x-mode3-44k-51-boost", {44100, 7, 0, 6, 0, 1, 3, 7, 3, 0, &g_Pl2xMode3Set, 0}},
        {"pl2x-mode2-48k-71-narrow", {48000, 9, 0, 8, 0, 0, 2, 2, 3, 0, &g_Pl2xMusicSet, 0}},
        {"pl2x-mode7-48k-71-wide-virtualizer", {48000, 9, 0, 8, 1, 0, 7, 12, 5, 1, &g_Pl2xMusicSet, 0}},
        {"pl2x-mode2-44k-from51", {44100, 6, 1, 8, 0, 0, 2, 9, 4, 0, &music51, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto input = ReadModel("input-" + std::to_string(c.setup.rate) + ".bin");
        const auto model = ReadModel(std::string(c.name) + ".bin");
        // Fatal, because the loop below indexes the model as ch * kFrames + i and would run past
        // the end of a short file. The expected size is 8 * 6144 = 49152 floats.
        ASSERT_EQ(model.size(), 8 * kFrames);
        Harness h(c.setup);
        const auto out = h.Decode(Slice(input, 0, kFrames), Slice(input, kFrames, kFrames), c.setup.fromFiveOne);
        for (int ch = 0; ch < 8; ++ch) {
            // The permitted error follows the channel's peak: 20000 allows 0.04. Below a peak of
            // 500 the fixed floor of 0.001 takes over, so quiet or silent channels are not held to
            // an impossibly small bound.
            double peak = 0, worst = 0;
            for (ULONG i = 0; i < kFrames; ++i) {
                peak = std::max(peak, double(std::fabs(model[ch * kFrames + i])));
                worst = std::max(worst, std::fabs(double(out[ch][i]) - model[ch * kFrames + i]));
            }
            // The crossovers' single-precision design may differ in its last bit.
            EXPECT_LT(worst, std::max(1e-3, 2e-6 * peak)) << "channel " << ch;
        }
    }
}

TEST(Pl2xDecoder, DelaysTheSurroundAndBackPairsByMode) {
    // Settings under which modes 2, 3 and 7 steer alike, so only the output
    // stage's delays differ; each measured by cross-correlation.
    const PL2X_MODE_SET plain = {0, 0, 0, 0};
    for (ULONG rate : {48000u, 44100u}) {
        SCOPED_TRACE(rate);
        const auto input = ReadModel("input-" + std::to_string(rate) + ".bin");
        const auto left = Slice(input, 0, kFrames), right = Slice(input, kFrames, kFrames);
        // Indexed by position in modes, not by mode number: out[0] is mode 2, out[1] is mode 3 and
        // out[2] is mode 7.
        Channels out[3];
        const ULONG modes[3] = {2, 3, 7};
        for (int m = 0; m < 3; ++m) {
            Settings s;
            s.rate = rate;
            s.mode = modes[m];
            s.set = &plain;
            out[m] = Harness(s).Decode(left, right);
        }
        // Ten milliseconds in samples: 480 at 48 kHz and 441 at 44.1 kHz. The search limit of 1000
        // used below must stay above twice this, 960 at the higher rate, or the twenty millisecond
        // delay could not be found.
        const size_t ten = rate / 100;
        // Surrounds: mode 2 none, modes 3 and 7 ten ms.
        for (int ch : {2, 3}) {
            EXPECT_EQ(BestLag(out[0][ch], out[1][ch], 1000), ten) << ch;
            EXPECT_EQ(BestLag(out[0][ch], out[2][ch], 1000), ten) << ch;
        }
        // Backs: mode 7 none, mode 2 ten ms, mode 3 twenty.
        for (int ch : {6, 7}) {
            EXPECT_EQ(BestLag(out[2][ch], out[0][ch], 1000), ten) << ch;
            EXPECT_EQ(BestLag(out[2][ch], out[1][ch], 1000), 2 * ten) << ch;
        }
        // The front pair and the centre must match sample for sample, which shows both that the
        // steering is the same in the three modes and that these outputs get no delay that depends
        // on the mode.
        for (int ch : {0, 1, 4}) {
            EXPECT_EQ(out[0][ch], out[1][ch]) << ch;
            EXPECT_EQ(out[0][ch], out[2][ch]) << ch;
        }
    }
}

// Passively encoded test signals: a tone set s with its Hilbert transform h
// (each tone shifted by 90 degrees) for the surrounds.
enum Signal { Centre, LeftOnly, LeftSurround, RightSurround, AntiPhase };

// Four tones of amplitude 6000 can sum to at most 24000, which stays inside the 16-bit sample
// range. Subtracting the cosine gives the 90 degree lag, as sin(a - 90°) = -cos(a).
void Encode(Signal signal, ULONG rate, ULONG frames, std::vector<float>* lt, std::vector<float>* rt) {
    lt->assign(frames, 0.0f);
    rt->assign(frames, 0.0f);
    for (ULONG i = 0; i < frames; ++i) {
        double x = 0, h = 0;
        for (double hz : {220.0, 550.0, 1300.0, 3100.0}) {
            x += 6000 * std::sin(2 * kPi * hz * i / rate);
            h -= 6000 * std::cos(2 * kPi * hz * i / rate);
        }
        // Rows are picked by the value of signal, so they must stay in the order of the enum. The
        // surround rows put opposite signs on the two channels, with the larger share on the
        // signal's own side; 0.8718² + 0.4903² is about 1, so their total power matches that of
        // the other rows.
        const double pairs[5][2] = {
            {0.707 * x, 0.707 * x},  {x, 0}, {0.8718 * h, -0.4903 * h}, {0.4903 * h, -0.8718 * h},
            {0.707 * x, -0.707 * x},
        };
        (*lt)[i] = float(pairs[signal][0]);
        (*rt)[i] = float(pairs[signal][1]);
    }
}

TEST(Pl2xDecoder, SteersPassiveMatrixSignalsToTheirOutputs) {
    // Mode 3, and mode 2 at neutral dimension, centre width 0 and no
    // panorama, on 5.1 and 7.1: each signal reaches its outputs, every other
    // non-LFE output at least 20 dB down once settled (after 0.2 s, in 10 ms
    // windows).
    enum : USHORT { L = 1, R = 2, Ls = 4, Rs = 8, C = 16, Lb = 64, Rb = 128 };
    struct Expect {
        Signal signal;
        USHORT five, seven;  // target outputs
    };
    const Expect expects[] = {
        {Centre, C, C},
        {LeftOnly, L, L},
        {LeftSurround, Ls, Ls | Lb},
        {RightSurround, Rs, Rs | Rb},
        {AntiPhase, Ls | Rs, Ls | Rs | Lb | Rb},
    };
    for (ULONG rate : {48000u, 44100u}) {
        for (ULONG mode : {3u, 2u}) {
            for (bool seven : {false, true}) {
                Settings s;
                s.rate = rate;
                s.mode = mode;
                s.set = mode == 3 ? &g_Pl2xMode3Set : &g_Pl2xMusicSet;
                s.variant = seven ? PL2X_VARIANT_SEVEN : PL2X_VARIANT_FIVE;
                s.channels = seven ? 8 : 6;
                for (const Expect& e : expects) {
                    SCOPED_TRACE(testing::Message() << rate << " Hz, mode " << mode << (seven ? ", 7.1" : ", 5.1")
                                                    << ", signal " << int(e.signal));
                    // One second, cut down to whole calls as Decode needs: 48000 stays 48000,
                    // while 44100 becomes 344 * 128 = 44032.
                    const ULONG n = rate / 128 * 128;
                    std::vector<float> lt, rt;
                    Encode(e.signal, rate, n, &lt, &rt);
                    const auto out = Harness(s).Decode(lt, rt);
                    const USHORT targets = seven ? e.seven : e.five;
                    const ULONG window = rate / 100;
                    // At 48 kHz this checks 80 windows of 480 frames, starting at frame 9600.
                    // Short windows catch a brief steering error that an average over the whole
                    // second would hide.
                    for (ULONG from = rate / 5; from + window <= n; from += window) {
                        // top is the loudest of the target outputs and rest the loudest of the
                        // others. With top at 8000, rest has to stay below 800.
                        double top = 0, rest = 0;
                        for (int c = 0; c < (seven ? 8 : 6); ++c) {
                            if (c == 5) {
                                continue;
                            }
                            const double level = Rms(Slice(out[c], from, window));
                            if ((targets >> c) & 1) {
                                top = std::max(top, level);
                            } else {
                                rest = std::max(rest, level);
                            }
                        }
                        // Checked before the ratio so that a silent decode fails here, instead of
                        // dividing by zero below.
                        ASSERT_GT(top, 1000.0) << from;
                        ASSERT_LT(Db(rest / top), -20.0) << from;
                    }
                }
            }
        }
    }
}

// The same tone on both inputs is a pure centre signal. The expected gain, 46286 / 32768 =
// 1.41254, is 3 dB. Levels are taken from the second half, frames 3072 onwards, after the steering
// has settled.
TEST(Pl2xDecoder, BoostRaisesTheDecodedCentreBy3dB) {
    std::vector<float> tone(kFrames);
    for (ULONG i = 0; i < kFrames; ++i)
        tone[i] = float(20000 * std::sin(2 * kPi * 1000 * i / 48000));
    Settings s;
    const auto plain = Harness(s).Decode(tone, tone);
    s.boost = 1;
    const auto boosted = Harness(s).Decode(tone, tone);
    // Makes sure that the centre really carries the tone, so the ratio on the next line is not
    // taken between two near-silent outputs.
    EXPECT_GT(Rms(plain[4], kFrames / 2), 10000.0);
    EXPECT_NEAR(Rms(boosted[4], kFrames / 2) / Rms(plain[4], kFrames / 2), 46286.0 / 32768.0, 1e-6);
}

TEST(Pl2xDecoder, HighPassesTheSurroundsAt80HzAndTheBacksUnlessVirtualized) {
    // Anti-phase tones reach the surround and back pairs; the backs with the
    // virtualizer active are not filtered, and the surrounds always are. The
    // ratio of the backs without and with it is the high-pass's response.
    struct {
        // The response must lie strictly between the two limits: at least 20 dB down at 20 Hz,
        // within half a decibel of -3 dB at the 80 Hz corner, and flat to 0.1 dB at 1 kHz. The
        // -200 floor fails an output that is fully silent.
        double hz, lowDb, highDb;
    } points[] = {{20, -200, -20}, {80, -3.5, -2.5}, {1000, -0.1, 0.1}};
    for (const auto& p : points) {
        SCOPED_TRACE(p.hz);
        // Two seconds, of which the second is measured. That is a whole number of cycles at 20, 80
        // and 1000 Hz, so no partial cycle skews the RMS, and the start-up of the filter is left
        // out.
        const ULONG n = 48000 * 2 / 128 * 128;
        std::vector<float> left(n), right(n);
        for (ULONG i = 0; i < n; ++i) {
            left[i] = float(12000 * std::sin(2 * kPi * p.hz * i / 48000));
            right[i] = -left[i];
        }
        Settings s;
        const auto filtered = Harness(s).Decode(left, right);
        s.virtualizer = 1;
        const auto open = Harness(s).Decode(left, right);
        // Steering gains and delays are common to both decodes and cancel in the ratio, leaving
        // the filter alone.
        const double db = Db(Rms(filtered[6], n / 2) / Rms(open[6], n / 2));
        EXPECT_GT(db, p.lowDb);
        EXPECT_LT(db, p.highDb);
        EXPECT_EQ(filtered[2], open[2]) << "the surrounds are filtered either way";
    }
}

TEST(Pl2xDecoder, OtherModesLeaveTheOutputAsItWas) {
    const auto input = ReadModel("input-48000.bin");
    // The mode numbers from 0 to 10 apart from 2, 3 and 7, which the other tests decode.
    for (ULONG mode : {0u, 1u, 4u, 5u, 6u, 8u, 9u, 10u}) {
        Settings s;
        s.mode = mode;
        // A non-zero fill is needed: over zeros, a mode that cleared the output would look the
        // same as one that left it alone.
        const auto out = Harness(s).Decode(Slice(input, 0, kFrames), Slice(input, kFrames, kFrames), 0, 128, 3.0f);
        for (int ch = 0; ch < 8; ++ch)
            EXPECT_EQ(out[ch], std::vector<float>(kFrames, 3.0f)) << mode << " channel " << ch;
    }
}

TEST(Pl2xDecoder, AFiveOneSourceOverwritesTheSurroundsAndAddsToTheBacks) {
    const auto input = ReadModel("input-48000.bin");
    const auto left = Slice(input, 0, kFrames), right = Slice(input, kFrames, kFrames);
    Settings s;
    s.variant = PL2X_VARIANT_FIVE_ONE_SOURCE;
    s.sourceMode = 1;
    s.mode = 2;
    s.set = &g_Pl2xMusicSetFiveOne;
    // The two decodes differ just in what the output buffers hold beforehand, so comparing them
    // shows how each channel treats existing content.
    const auto onZero = Harness(s).Decode(left, right, 1, 128, 0.0f);
    const auto onFive = Harness(s).Decode(left, right, 1, 128, 5.0f);
    // Fronts, centre and LFE still hold the fill, so with this source the caller's own samples in
    // those channels pass through unchanged.
    for (int ch : {0, 1, 4, 5})
        EXPECT_EQ(onFive[ch], std::vector<float>(kFrames, 5.0f)) << ch;
    for (int ch : {2, 3}) {
        EXPECT_EQ(onFive[ch], onZero[ch]) << ch;
        EXPECT_GT(Rms(onZero[ch]), 100.0) << ch;
    }
    // The level check rules out a silent back pair, which would meet the sum below trivially. The
    // sum has a tolerance because adding 5 to a large float rounds: between 16384 and 32768,
    // neighbouring floats are about 0.002 apart.
    for (int ch : {6, 7}) {
        EXPECT_GT(Rms(onZero[ch]), 100.0) << ch;
        for (ULONG i = 0; i < kFrames; ++i)
            ASSERT_NEAR(onFive[ch][i], onZero[ch][i] + 5.0f, 1e-2) << ch;
    }
}

TEST(Pl2xDecoder, SettersClampTheirValues) {
    const auto input = ReadModel("input-48000.bin");
    const auto left = Slice(input, 0, kFrames), right = Slice(input, kFrames, kFrames);
    struct Pair {
        const char* name;
        // A pointer to the setter lets one loop drive both of them. over is one step past the
        // largest accepted value, top.
        void (CPl2xDecoder::*set)(ULONG);
        ULONG over, top;
    };
    const Pair pairs[] = {
        {"dimension", &CPl2xDecoder::SetDimension, 15, 14},
        {"centre width", &CPl2xDecoder::SetCentreWidth, 8, 7},
    };
    for (const Pair& p : pairs) {
        SCOPED_TRACE(p.name);
        Settings s;
        s.mode = 7;
        s.set = &g_Pl2xMusicSet;
        Harness over(s), top(s);
        (over.decoder.get()->*p.set)(p.over);
        (top.decoder.get()->*p.set)(p.top);
        // Equal output shows that 15 acts as 14 and 8 as 7, rather than wrapping or reading past a
        // table. The finite check adds something to this, since two infinities would also compare
        // equal.
        const auto a = over.Decode(left, right), b = top.Decode(left, right);
        EXPECT_EQ(a, b);
        for (const auto& ch : a)
            for (float v : ch)
                ASSERT_TRUE(std::isfinite(v));
    }
}

TEST(Pl2xDecoder, ReEnablingClearsTheDelayLines) {
    // Anti-phase noise fills the 20 ms back line (left unfiltered with the
    // virtualizer active); after a re-enable the line gives silence.
    const auto input = ReadModel("input-48000.bin");
    const auto noise = Slice(input, 0, kFrames);
    std::vector<float> inverted(kFrames);
    for (ULONG i = 0; i < kFrames; ++i)
        inverted[i] = -noise[i];
    // 896 frames is seven calls and shorter than the 960 frames of the 20 ms line at 48 kHz, so
    // whatever the backs give during this stretch was still stored in the line when the silence
    // began.
    const std::vector<float> silence(896);
    double rms[2];
    // The first pass is the control without a re-enable: it proves that the line held noise, so
    // the zero from the second pass means something.
    for (int reenable = 0; reenable < 2; ++reenable) {
        Settings s;
        s.virtualizer = 1;
        Harness h(s);
        h.Decode(noise, inverted);
        if (reenable) {
            h.decoder->SetEnable(0);
            h.decoder->SetEnable(1);
        }
        rms[reenable] = Rms(h.Decode(silence, silence)[6]);
    }
    EXPECT_GT(rms[0], 1000.0);
    EXPECT_EQ(rms[1], 0.0);
}

TEST(Pl2xDecoder, LongCallsRunInBlocksAndAnUninitialisedDecoderDoesNothing) {
    const auto input = ReadModel("input-48000.bin");
    const auto left = Slice(input, 0, kFrames), right = Slice(input, kFrames, kFrames);
    Settings s;
    // Each 512-frame call covers four blocks of 128. Exact equality means that splitting the input
    // into calls differently has no effect on the steering or the delays.
    EXPECT_EQ(Harness(s).Decode(left, right, 0, 512), Harness(s).Decode(left, right, 0, 128));

    CFxParams params{NULL};
    // Init is left out on purpose. Process must still return 1 and leave the buffers alone, and
    // the delete at the end covers destroying a decoder that was never set up.
    CPl2xDecoder* raw = new CPl2xDecoder(&params, 8);
    float buffers[8][128];
    float* channels[8];
    for (int c = 0; c < 8; ++c) {
        std::fill(std::begin(buffers[c]), std::end(buffers[c]), 2.0f);
        channels[c] = buffers[c];
    }
    EXPECT_EQ(raw->Process(channels, channels, 128, 0), 1u);
    for (auto& ch : buffers)
        for (float v : ch)
            ASSERT_EQ(v, 2.0f);
    delete raw;
}

TEST(Pl2xDecoder, AFailedAllocationFailsInit) {
    CFxParams params{NULL};
    // Lets 0 to 4 allocations succeed before one is refused, so each of the first five that Init
    // makes gets its turn to fail.
    for (int allowed = 0; allowed < 5; ++allowed) {
        CPl2xDecoder* decoder = new CPl2xDecoder(&params, 8);
        ASSERT_NE(decoder, nullptr);
        int left = allowed;
        // Installed after the decoder object has been created, so that this allocation is not
        // counted. The filter refers to the local left, so it has to be removed again before left
        // goes out of scope, and the delete then runs without it.
        wdk::SetPoolAllocationFilter([&](POOL_TYPE, SIZE_T, ULONG) { return left-- > 0; });
        EXPECT_EQ(decoder->Init(9, 0, 48000), 0u) << allowed;
        wdk::SetPoolAllocationFilter(nullptr);
        delete decoder;
    }
}

}  // namespace
