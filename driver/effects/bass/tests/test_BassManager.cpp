// The bass manager measured from its output: band split, redirection levels,
// distance delays and the pass-through cases.
#include <cmath>
#include <functional>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "BassManager.h"
#include "FxParams.h"

namespace {

using Signal = std::function<float(ULONG channel, size_t n)>;
using Outputs = std::vector<std::vector<float>>;

struct Setting {
    ULONG Slots = 5;
    ULONG Subwoofer = 1;
    ULONG Rate = 48000;
    ULONG Enable = 1;
    ULONG Mode = 0;
    ULONG Compensate = 0;
    ULONG Large[FX_CHANNELS] = {};
    ULONG Delays[3] = {};  // centre, surround, back in ms
};

struct Rig {
    CFxParams Params{NULL};
    std::unique_ptr<CFxBassManager> Manager;

    explicit Rig(const Setting& s) {
        Params.BassManagement = s.Enable;
        Params.BassManagementAux = s.Mode;
        Params.SpeakerCompensation = s.Compensate;
        for (ULONG c = 0; c < FX_CHANNELS; ++c)
            Params.SpeakerSize[c] = s.Large[c];
        Params.CenterDelay = s.Delays[0];
        Params.LsRsDelay = s.Delays[1];
        Params.LbRbDelay = s.Delays[2];
        Manager.reset(new CFxBassManager(&Params, s.Slots, s.Subwoofer, 100.0f, s.Rate, 0, 1));
    }

    // Runs Frames frames in calls of Block frames.
    Outputs Run(const Signal& in, size_t frames, ULONG block = 128) {
        Outputs out(FX_CHANNELS, std::vector<float>(frames));
        std::vector<std::vector<float>> buffers(FX_CHANNELS, std::vector<float>(block));
        FLOAT* pointers[FX_CHANNELS];
        for (ULONG c = 0; c < FX_CHANNELS; ++c)
            pointers[c] = buffers[c].data();
        for (size_t at = 0; at < frames; at += block) {
            for (ULONG c = 0; c < FX_CHANNELS; ++c)
                for (ULONG n = 0; n < block; ++n)
                    buffers[c][n] = in(c, at + n);
            Manager->Process(pointers, block);
            for (ULONG c = 0; c < FX_CHANNELS; ++c)
                for (ULONG n = 0; n < block && at + n < frames; ++n)
                    out[c][at + n] = buffers[c][n];
        }
        return out;
    }
};

Signal Sine(ULONG channel, double f, double rate = 48000.0) {
    return [=](ULONG c, size_t n) {
        return c == channel ? float(1000.0 * std::sin(2 * M_PI * f * double(n) / rate)) : 0.0f;
    };
}

// Level in dB against the 1000-unit input, over the second half (whole periods
// of the test tones).
double Level(const std::vector<float>& y, double f, double rate = 48000.0) {
    const size_t start = y.size() / 2;
    double s = 0, c = 0;
    for (size_t n = start; n < y.size(); ++n) {
        s += y[n] * std::sin(2 * M_PI * f * double(n) / rate);
        c += y[n] * std::cos(2 * M_PI * f * double(n) / rate);
    }
    return 20 * std::log10(2 * std::hypot(s, c) / double(y.size() - start) / 1000.0);
}

constexpr size_t kSecond = 48000;

TEST(BassManager, SmallSpeakersSplitIntoHighBandAndSubwoofer) {
    Setting s;  // 5.1, every speaker small
    struct Case {
        double f;
        double High, Tolerance;  // dB on the driven speaker
    } cases[] = {{20, -200, 0}, {50, -34.0, 0.5}, {100, -3.01, 0.02}, {200, -0.002, 0.01}, {1000, 0, 0.01}};
    for (const auto& c : cases) {
        Rig rig(s);
        ASSERT_EQ(rig.Manager->Setup(), 1u);
        const Outputs out = rig.Run(Sine(FX_CH_C, c.f), 2 * kSecond);
        // High band plus the redirected low band restored to unity is an
        // all-pass: flat at every frequency.
        std::vector<float> whole(out[FX_CH_C].size());
        for (size_t n = 0; n < whole.size(); ++n)
            whole[n] = out[FX_CH_C][n] + out[FX_CH_LFE][n] / 0.31622776f;
        EXPECT_NEAR(Level(whole, c.f), 0.0, 0.01) << c.f << " Hz";
        if (c.Tolerance == 0) {
            EXPECT_LT(Level(out[FX_CH_C], c.f), -40) << c.f << " Hz";
        } else {
            EXPECT_NEAR(Level(out[FX_CH_C], c.f), c.High, c.Tolerance) << c.f << " Hz";
        }
        for (ULONG ch : {FX_CH_FL, FX_CH_FR, FX_CH_RL, FX_CH_RR})
            EXPECT_LT(std::fabs(out[ch][kSecond]), 1e-9f);
    }
    Rig rig(s);
    ASSERT_EQ(rig.Manager->Setup(), 1u);
    const Outputs out = rig.Run(Sine(FX_CH_FL, 20), 2 * kSecond);
    EXPECT_NEAR(Level(out[FX_CH_LFE], 20), -10.0, 0.01);
}

TEST(BassManager, LargeSpeakersAndModeFlag) {
    struct Case {
        const char* Name;
        ULONG Subwoofer, Mode;
        double DrivenSmall;  // dB at 20 Hz on the small, driven front left
        double Large;        // on the large front right
        double Lfe;          // on the subwoofer (or -inf)
    } cases[] = {
        {"subwoofer", 1, 0, -60, -200, -10.0},
        {"subwoofer, mode", 1, 1, 0.0, -200, -10.0},
        {"no subwoofer", 0, 0, -60, -4.5, -200},
        {"no subwoofer, mode", 0, 1, 0.0, 0.0, -200},
    };
    for (const auto& c : cases) {
        Setting s;
        s.Slots = 4;
        s.Subwoofer = c.Subwoofer;
        s.Mode = c.Mode;
        s.Large[FX_CH_FR] = 1;
        Rig rig(s);
        ASSERT_EQ(rig.Manager->Setup(), 1u);
        Outputs out = rig.Run(Sine(FX_CH_FL, 20), 2 * kSecond);
        auto level = [&](ULONG ch) {
            double v = Level(out[ch], 20);
            return std::isfinite(v) && v > -200 ? v : -200.0;
        };
        if (c.DrivenSmall < -20) {
            EXPECT_LT(level(FX_CH_FL), -20) << c.Name;
        } else {
            EXPECT_NEAR(level(FX_CH_FL), c.DrivenSmall, 0.01) << c.Name;
        }
        // At 20 Hz the small speaker's low band is within 0.01 dB of unity.
        if (c.Large < -100) {
            EXPECT_LT(level(FX_CH_FR), -100) << c.Name;
        } else {
            EXPECT_NEAR(level(FX_CH_FR), c.Large, 0.02) << c.Name;
        }
        if (c.Lfe < -100) {
            EXPECT_EQ(out[FX_CH_LFE][kSecond], 0.0f) << c.Name << ": the LFE is not touched";
        } else {
            EXPECT_NEAR(level(FX_CH_LFE), c.Lfe, 0.02) << c.Name;
        }
    }
}

TEST(BassManager, SmallSpeakersWithNowhereToSendTheirBassKeepIt) {
    // Stereo and quad without a subwoofer, every speaker small: the bass
    // stays where it was rather than being lost.
    for (ULONG slots : {2u, 4u}) {
        for (double f : {50.0, 100.0}) {
            Setting s;
            s.Slots = slots;
            s.Subwoofer = 0;
            Rig rig(s);
            ASSERT_EQ(rig.Manager->Setup(), 1u);
            const Outputs out = rig.Run(Sine(FX_CH_FL, f), 2 * kSecond);
            EXPECT_NEAR(Level(out[FX_CH_FL], f), 0.0, 0.01) << slots << " speakers, " << f << " Hz";
        }
    }
}

TEST(BassManager, LargeSpeakerPassesUnfilteredAndModeDoublesTheLfe) {
    Setting s;
    s.Large[FX_CH_FL] = 1;
    Rig rig(s);
    ASSERT_EQ(rig.Manager->Setup(), 1u);
    Signal in = [](ULONG c, size_t n) {
        return c == FX_CH_FL    ? float(n % 97)
               : c == FX_CH_LFE ? float(1000.0 * std::sin(2 * M_PI * 20 * n / 48000.0))
                                : 0.0f;
    };
    Outputs out = rig.Run(in, 2 * kSecond);
    for (size_t n = 0; n < out[0].size(); n += 101)
        ASSERT_EQ(out[FX_CH_FL][n], float(n % 97));
    const double lfe = Level(out[FX_CH_LFE], 20);

    s.Mode = 1;
    s.Large[FX_CH_FL] = 0;
    Rig doubled(s);
    ASSERT_EQ(doubled.Manager->Setup(), 1u);
    out = doubled.Run(Sine(FX_CH_LFE, 20), 2 * kSecond);
    EXPECT_NEAR(Level(out[FX_CH_LFE], 20) - lfe, 20 * std::log10(2.0), 0.01);
}

TEST(BassManager, DistanceDelaysAreExactAndHeldToTheLine) {
    struct Case {
        ULONG Slots, Rate, Centre, Surround, Back;
        ULONG CentreLag, SurroundLag, BackLag;
    } cases[] = {
        {5, 48000, 10, 5, 0, 480, 240, 0}, {7, 48000, 0, 1, 20, 0, 48, 960},
        {7, 44100, 10, 0, 7, 441, 0, 308}, {7, 48000, 25, 400, 1000, 960, 960, 960},  // held at L - 1
        {2, 48000, 10, 10, 10, 0, 0, 0},
    };
    for (const auto& c : cases) {
        Setting s;
        s.Slots = c.Slots;
        s.Rate = c.Rate;
        s.Enable = 0;
        s.Compensate = 1;
        s.Delays[0] = c.Centre;
        s.Delays[1] = c.Surround;
        s.Delays[2] = c.Back;
        Rig rig(s);
        ASSERT_EQ(rig.Manager->Setup(), 1u);
        EXPECT_EQ(rig.Manager->DelayLineLength(), c.Rate == 48000 ? 961u : 883u);
        Signal impulse = [](ULONG, size_t n) { return n == 3 ? 1.0f : 0.0f; };
        const Outputs out = rig.Run(impulse, 1280);
        // Frames from the impulse to the first non-zero output, which must
        // be the impulse itself.
        auto lag = [&](ULONG ch) {
            for (size_t n = 0; n < out[ch].size(); ++n) {
                if (out[ch][n] != 0.0f) {
                    return out[ch][n] == 1.0f ? ULONG(n - 3) : ~1u;
                }
            }
            return ~0u;
        };
        EXPECT_EQ(lag(FX_CH_FL), 0u);
        EXPECT_EQ(lag(FX_CH_FR), 0u);
        if (c.Slots >= 4) {
            EXPECT_EQ(lag(FX_CH_RL), c.SurroundLag) << c.Surround;
            EXPECT_EQ(lag(FX_CH_RR), c.SurroundLag) << c.Surround;
        }
        if (c.Slots >= 5) {
            EXPECT_EQ(lag(FX_CH_C), c.CentreLag) << c.Centre;
        }
        if (c.Slots == 7) {
            EXPECT_EQ(lag(FX_CH_SL), c.BackLag) << c.Back;
            EXPECT_EQ(lag(FX_CH_SR), c.BackLag) << c.Back;
        }
        EXPECT_EQ(lag(FX_CH_LFE), 0u) << "the LFE is never delayed";
    }
}

TEST(BassManager, LongBlocksRunInPiecesAndOffLeavesBuffersAlone) {
    Signal noise = [](ULONG c, size_t n) { return float(int((n * 2654435761u + c * 40503u) >> 20) % 2001 - 1000); };
    Setting s;
    s.Slots = 7;
    s.Compensate = 1;
    s.Delays[0] = 3;
    Rig whole(s), pieces(s);
    ASSERT_EQ(whole.Manager->Setup(), 1u);
    ASSERT_EQ(pieces.Manager->Setup(), 1u);
    const Outputs a = whole.Run(noise, 4096, 512);
    const Outputs b = pieces.Run(noise, 4096, 128);
    EXPECT_EQ(a, b);
    EXPECT_NE(a[FX_CH_C], b[FX_CH_FL]);

    s.Enable = 0;
    s.Compensate = 0;
    Rig off(s);
    ASSERT_EQ(off.Manager->Setup(), 1u);
    const Outputs passed = off.Run(noise, 1024, 256);
    for (ULONG c = 0; c < FX_CHANNELS; ++c)
        for (size_t n = 0; n < 1024; ++n)
            ASSERT_EQ(passed[c][n], noise(c, n));
}

TEST(BassManager, ChangesArriveByTheirBits) {
    Setting s;
    Rig rig(s);
    ASSERT_EQ(rig.Manager->Setup(), 1u);
    EXPECT_EQ(rig.Params.BassChangeBits & ~FX_BASS_LEVEL_DELAY, 0u);
    // A corner outside 40..1000 Hz is ignored; one inside moves the -3 dB point.
    for (ULONG corner : {30u, 1200u, 200u}) {
        rig.Params.BassCornerFrequency = corner;
        CFxParams::RaiseBits(rig.Params.BassChangeBits, FX_BASS_CORNER);
        const Outputs out = rig.Run(Sine(FX_CH_C, corner == 200 ? 200 : 100), 2 * kSecond);
        EXPECT_NEAR(Level(out[FX_CH_C], corner == 200 ? 200 : 100), -3.01, 0.05) << corner;
    }
    rig.Params.BassManagement = 0;
    CFxParams::RaiseBits(rig.Params.BassChangeBits, FX_BASS_ENABLE);
    const Outputs off = rig.Run(Sine(FX_CH_C, 100), 1024);
    EXPECT_EQ(off[FX_CH_C][500], Sine(FX_CH_C, 100)(FX_CH_C, 500));
}

TEST(BassManager, SetupRefusesOtherLayouts) {
    for (ULONG slots : {0u, 1u, 3u, 6u, 8u}) {
        Setting s;
        s.Slots = slots;
        Rig rig(s);
        EXPECT_EQ(rig.Manager->Setup(), 0u) << slots;
    }
}

}  // namespace
