// The speaker shifter's routing, levels, LFE fold and crossfade, measured from
// its output.
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "FxParams.h"
#include "SpeakerShifter.h"

namespace {

struct Shifter {
    CFxSpeakerShifter Object;
    std::vector<std::vector<float>> Data = std::vector<std::vector<float>>(FX_CHANNELS);
    FLOAT* Buffers[FX_CHANNELS];

    Shifter(ULONG channels, ULONG configuration) {
        Object.Init(channels, configuration);
        EXPECT_TRUE(Object.AllocBuffers());
    }
    // One call of Frames frames with channel Channel at 1000, others silent.
    void Run(ULONG frames, ULONG channel) {
        for (ULONG c = 0; c < FX_CHANNELS; ++c) {
            Data[c].assign(frames, c == channel ? 1000.0f : 0.0f);
            Buffers[c] = Data[c].data();
        }
        Object.Process(Buffers, frames);
    }
    double Db(ULONG channel, ULONG frame) const { return 20 * std::log10(std::fabs(Data[channel][frame]) / 1000.0); }
};

TEST(SpeakerShifter, PlacesSourcesWithConstantPower) {
    struct Case {
        ULONG Configuration;
        FLOAT Azimuth, Level;
        ULONG Lower, Upper;  // output positions
        double LowerShare;   // fraction of the power on Lower
    } cases[] = {
        {6, -45, 1.0f, 0, 0, 1.0},       // on a speaker: all on it
        {6, -90, 1.0f, 2, 0, 0.5},       // halfway between -135 and -45
        {6, 200, 0.5f, 3, 2, 0.277778},  // -160: 65 of 90 degrees from 135 round to -135
        {6, -22.5f, 0.8f, 0, 4, 0.5},    // between -45 and the centre
        {7, 180, 1.0f, 6, 5, 0.5},       // between 165 and -165
        {7, 150, 2.0f, 3, 6, 0.5},       // between 135 and 165
        {19, 10, 1.0f, 0, 1, 0.388889},  // 55 of 90 degrees from -45 to 45
    };
    for (const auto& c : cases) {
        Shifter s(8, c.Configuration);
        s.Object.SetSpeakerAngle(0, c.Azimuth, c.Level);
        const SHIFTER_ROUTE& r = s.Object.Route(0);
        const double power = double(r.LowerGain) * r.LowerGain + double(r.UpperGain) * r.UpperGain;
        EXPECT_NEAR(10 * std::log10(power), 20 * std::log10(c.Level), 0.01) << c.Azimuth;
        // Measured from the output after the crossfade call.
        s.Run(128, FX_CH_FL);
        s.Run(128, FX_CH_FL);
        auto channel = [](ULONG position) { return position < 5 ? position : position + 1; };
        const double lower = s.Data[channel(c.Lower)][64] / 1000.0;
        const double upper = c.Upper == c.Lower ? 0.0 : s.Data[channel(c.Upper)][64] / 1000.0;
        EXPECT_NEAR(lower * lower + upper * upper, double(c.Level) * c.Level, 1e-4) << c.Azimuth;
        if (c.LowerShare < 1.0) {
            EXPECT_NEAR(lower * lower / (double(c.Level) * c.Level), c.LowerShare, 1e-3) << c.Azimuth;
        } else {
            EXPECT_NEAR(lower, c.Level, 1e-6) << c.Azimuth;
        }
    }
}

TEST(SpeakerShifter, LfeFoldsIntoTheFrontPairOnlyInTheFoldConfigurations) {
    struct Case {
        ULONG Channels, Configuration;
        BOOL Folds;
    } cases[] = {{6, 1, TRUE}, {6, 4, TRUE}, {6, 5, TRUE}, {6, 6, FALSE}, {8, 7, FALSE}, {6, 19, FALSE}};
    for (const auto& c : cases) {
        Shifter s(c.Channels, c.Configuration);
        s.Object.SetSpeakerAngle(SHIFTER_LFE_SOURCE, 0, 1.0f);
        s.Run(128, FX_CH_LFE);
        s.Run(128, FX_CH_LFE);
        if (c.Folds) {
            EXPECT_NEAR(s.Data[FX_CH_FL][5], 707.95f, 1e-2) << c.Configuration;
            EXPECT_NEAR(s.Data[FX_CH_FR][5], 707.95f, 1e-2) << c.Configuration;
            EXPECT_EQ(s.Data[FX_CH_LFE][5], 0.0f) << c.Configuration;
        } else {
            EXPECT_EQ(s.Data[FX_CH_LFE][5], 1000.0f) << c.Configuration;
            EXPECT_EQ(s.Data[FX_CH_FL][5], 0.0f) << c.Configuration;
        }
    }
}

TEST(SpeakerShifter, ChangesCrossfadeOverOneCall) {
    Shifter s(6, 6);
    s.Run(128, FX_CH_FL);
    EXPECT_EQ(s.Data[FX_CH_FL][100], 1000.0f);
    s.Object.SetSpeakerAngle(0, -45, 0.0f);
    s.Run(128, FX_CH_FL);
    for (ULONG t = 0; t < 128; ++t) {
        ASSERT_NEAR(s.Data[FX_CH_FL][t], 1000.0f * (1.0f - float(t) / 128.0f), 1e-2) << t;
    }
    s.Run(128, FX_CH_FL);
    EXPECT_LT(std::fabs(s.Data[FX_CH_FL][100]), 1e-6f);

    // Moved from the front left to the right surround: out of one, into the
    // other, within the one call.
    Shifter m(6, 6);
    m.Object.SetSpeakerAngle(0, 135, 1.0f);
    m.Run(128, FX_CH_FL);
    EXPECT_NEAR(m.Data[FX_CH_FL][64], 500.0f, 0.01f);
    EXPECT_NEAR(m.Data[FX_CH_RR][64], 500.0f, 0.01f);
    m.Run(128, FX_CH_FL);
    EXPECT_EQ(m.Data[FX_CH_RR][64], 1000.0f);
}

TEST(SpeakerShifter, EvenlySpacedSpeakersOutsideTheLayouts) {
    Shifter s(4, 1);  // three outputs at 0, 120 and 240 (= -120) degrees
    ASSERT_EQ(s.Object.Speakers(), 3u);
    s.Object.SetSpeakerAngle(0, 120, 1.0f);
    EXPECT_EQ(s.Object.Route(0).Lower, 1u);
    EXPECT_EQ(s.Object.Route(0).LowerGain, 1.0f);
    s.Object.SetSpeakerAngle(0, 60, 1.0f);
    EXPECT_EQ(s.Object.Route(0).Lower, 0u);
    EXPECT_EQ(s.Object.Route(0).Upper, 1u);
    EXPECT_NEAR(s.Object.Route(0).LowerGain, std::sqrt(0.5f), 1e-6);
}

TEST(SpeakerShifter, LongBlocksRunInPiecesAndUnknownConfigurationsAreRefused) {
    Shifter whole(8, 7), pieces(8, 7);
    whole.Object.SetSpeakerAngle(2, -90, 1.0f);
    pieces.Object.SetSpeakerAngle(2, -90, 1.0f);
    whole.Run(512, FX_CH_RL);
    std::vector<float> joined;
    for (int k = 0; k < 4; ++k) {
        pieces.Run(128, FX_CH_RL);
        joined.insert(joined.end(), pieces.Data[FX_CH_FL].begin(), pieces.Data[FX_CH_FL].end());
    }
    EXPECT_EQ(whole.Data[FX_CH_FL], joined);
    EXPECT_NEAR(whole.Data[FX_CH_FL][300], 707.107f, 0.01f);

    for (ULONG configuration : {0u, 2u, 8u, 21u}) {
        CFxSpeakerShifter s;
        EXPECT_EQ(s.Init(8, configuration), 0u);
        EXPECT_FALSE(s.AllocBuffers()) << configuration;
    }
}

}  // namespace
