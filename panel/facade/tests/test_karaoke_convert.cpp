// The karaoke dialogs' units against the DSP's fixed-point words: the
// documented examples exact, and inputs with no word refused.
#include "KaraokeConvert.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

// An equalizer gain word is the dB value times 2^26, with the fraction dropped: 6.0 gives
// 402653184, and 31.9 gives 2140772761.6, stored as 2140772761.
TEST(KaraokeConvertTest, EqualizerGainsAreWholeWordsBothWays) {
    struct Case {
        double dB;
        LONG word;
    } cases[] = {{6.0, 402653184}, {-3.5, -234881024}, {0.0, 0}, {31.9, 2140772761}};
    for (const Case& c : cases) {
        LONG word = 0;
        ASSERT_TRUE(Tiveo_PEQ_Gain_UIVal_To_SDKVal(c.dB, &word)) << c.dB;
        EXPECT_EQ(word, c.word) << c.dB;
        double back = 0;
        ASSERT_TRUE(Tiveo_PEQ_Gain_SDKVal_To_UIVal(word, &back));
        // One word step is about 1.5e-8 dB, so the tolerance admits the dropped fraction but not a
        // wrong scale.
        EXPECT_NEAR(back, c.dB, 1e-7) << c.dB;
    }
}

// The word holds (1 / ratio - 1) times 2^31, so 1:1 is 0 and 4:1 is -0.75 * 2^31 = -1610612736.
// For 100:1 the fraction of -2126008811.52 is dropped, which is why it reads back just under 100.
TEST(KaraokeConvertTest, RatiosMatchTheDocumentedWords) {
    struct Case {
        double ratio;
        LONG word;
        double back;
    } cases[] = {{1.0, 0, 1.0}, {4.0, -1610612736, 4.0}, {100.0, -2126008811, 99.99999758}};
    for (const Case& c : cases) {
        // Starts at 1 because the first case expects 0; a converter that wrote nothing would
        // otherwise pass.
        LONG word = 1;
        ASSERT_TRUE(Tiveo_Ratio_UIVal_To_SDKVal(c.ratio, &word)) << c.ratio;
        EXPECT_EQ(word, c.word) << c.ratio;
        double back = 0;
        ASSERT_TRUE(Tiveo_Ratio_SDKVal_To_UIVal(word, &back));
        EXPECT_NEAR(back, c.back, 1e-8) << c.ratio;
    }
    double ratio = 0;
    ASSERT_TRUE(Tiveo_Ratio_SDKVal_To_UIVal(-2126008811, &ratio));
    // A plain cast to int shows 99 for a ratio entered as 100, so a caller that wants the entered
    // number has to round.
    EXPECT_EQ(static_cast<int>(ratio), 99);
}

// The gain word is 10^(dB / 20) times 2^23: 0 dB gives 8388608, and 6 dB, a factor of about
// 1.99526, gives 16737473.
TEST(KaraokeConvertTest, GainsAndThresholdsMatchTheDocumentedWords) {
    LONG word = 0;
    ASSERT_TRUE(Tiveo_GainDb_UIVal_To_SDKVal(0, 23, &word));
    EXPECT_EQ(word, 8388608);
    ASSERT_TRUE(Tiveo_GainDb_UIVal_To_SDKVal(6, 23, &word));
    EXPECT_EQ(word, 16737473);
    double dB = 0;
    ASSERT_TRUE(Tiveo_GainDb_SDKVal_To_UIVal(16737473, 23, &dB));
    EXPECT_NEAR(dB, 5.9999998, 1e-7);
    EXPECT_EQ(static_cast<int>(dB), 5);
    // The word is read unsigned: the top bit is gain, not sign.
    ASSERT_TRUE(Tiveo_GainDb_SDKVal_To_UIVal(static_cast<LONG>(0x80000000u), 23, &dB));
    // 0x80000000 over 2^23 is a factor of 256, about 48.2 dB; read as signed it would be negative
    // and have no logarithm.
    EXPECT_NEAR(dB, 20 * std::log10(256.0), 1e-9);

    int back = 0;
    ASSERT_TRUE(Tiveo_Compressor_Threshold_UIVal_To_SDKVal(-10, &word));
    // The compressor scale is 2^23 per dB, and this pair is a true round trip.
    EXPECT_EQ(word, -83886080);
    ASSERT_TRUE(Tiveo_Compressor_Threshold_SDKVal_To_UIVal(word, &back));
    EXPECT_EQ(back, -10);
    ASSERT_TRUE(Tiveo_Dynamic_Threshold_UIVal_To_SDKVal(-10, &word));
    // The dynamic scale is 2^22 per dB, half the compressor's. The two directions are not
    // inverses: the word made from -10 reads back as -30, so neither can be checked by a round
    // trip.
    EXPECT_EQ(word, -41943040);
    ASSERT_TRUE(Tiveo_Dynamic_Threshold_SDKVal_To_UIVal(word, &back));
    EXPECT_EQ(back, -30);
}

TEST(KaraokeConvertTest, TimesSurviveARoundTrip) {
    for (int ms : {1, 10, 100, 1000}) {
        LONG word = 0;
        int back = 0;
        ASSERT_TRUE(Tiveo_AttackTime_UIVal_To_SDKVal(ms, &word)) << ms;
        ASSERT_TRUE(Tiveo_AttackTime_SDKVal_To_UIVal(word, &back)) << ms;
        EXPECT_EQ(back, ms) << "attack";
        ASSERT_TRUE(Tiveo_ReleaseTime_UIVal_To_SDKVal(ms, &word)) << ms;
        ASSERT_TRUE(Tiveo_ReleaseTime_SDKVal_To_UIVal(word, &back)) << ms;
        EXPECT_EQ(back, ms) << "release";
    }
    LONG word = 0;
    ASSERT_TRUE(Tiveo_ReleaseTime_UIVal_To_SDKVal(100, &word));
    // Pins the word itself, since a round trip would also pass if both directions shared the same
    // wrong scale.
    EXPECT_NEAR(word, 16419452, 2);
}

// Limits follow from the scales: 32 dB * 2^26 and 512 * 2^22 are both 2^31, one past the largest
// LONG. The equalizer also refuses -32 dB, although -2^31 would fit. A ratio of 0.4 needs 1.5 *
// 2^31.
TEST(KaraokeConvertTest, InputsWithNoWordAreRefusedAndLeaveTheOutValue) {
    constexpr LONG kUntouched = 0x5A5A5A5A;
    struct Case {
        const char* what;
        // Lambdas without captures convert to this plain pointer, giving converters with different
        // parameters one shape.
        BOOL (*convert)(LONG*);
    } cases[] = {
        {"0 ms attack", [](LONG* w) { return Tiveo_AttackTime_UIVal_To_SDKVal(0, w); }},
        {"negative attack", [](LONG* w) { return Tiveo_AttackTime_UIVal_To_SDKVal(-5, w); }},
        {"0 ms release", [](LONG* w) { return Tiveo_ReleaseTime_UIVal_To_SDKVal(0, w); }},
        {"ratio 0", [](LONG* w) { return Tiveo_Ratio_UIVal_To_SDKVal(0.0, w); }},
        {"negative ratio", [](LONG* w) { return Tiveo_Ratio_UIVal_To_SDKVal(-2.0, w); }},
        {"ratio below 1:2 overflows", [](LONG* w) { return Tiveo_Ratio_UIVal_To_SDKVal(0.4, w); }},
        {"EQ gain of 32 dB", [](LONG* w) { return Tiveo_PEQ_Gain_UIVal_To_SDKVal(32.0, w); }},
        {"EQ gain of -32 dB", [](LONG* w) { return Tiveo_PEQ_Gain_UIVal_To_SDKVal(-32.0, w); }},
        {"EQ gain of -40 dB", [](LONG* w) { return Tiveo_PEQ_Gain_UIVal_To_SDKVal(-40.0, w); }},
        {"soft knee past 32 bits", [](LONG* w) { return Tiveo_GainDb_UIVal_To_SDKVal(49.0, 23, w); }},
        {"threshold past 32 bits", [](LONG* w) { return Tiveo_Dynamic_Threshold_UIVal_To_SDKVal(512, w); }},
        {"compressor threshold past 32 bits",
         [](LONG* w) { return Tiveo_Compressor_Threshold_UIVal_To_SDKVal(-257, w); }},
        {"infinite gain",
         [](LONG* w) { return Tiveo_PEQ_Gain_UIVal_To_SDKVal(std::numeric_limits<double>::infinity(), w); }},
        {"gain that is not a number",
         [](LONG* w) { return Tiveo_GainDb_UIVal_To_SDKVal(std::numeric_limits<double>::quiet_NaN(), 23, w); }},
    };
    for (const Case& c : cases) {
        // Set afresh for each case, so a write by one converter cannot affect the next check.
        LONG word = kUntouched;
        EXPECT_FALSE(c.convert(&word)) << c.what;
        EXPECT_EQ(word, kUntouched) << c.what;
    }
}

TEST(KaraokeConvertTest, WordsWithNoValueAreRefusedAndLeaveTheOutValue) {
    constexpr int kUntouched = 777;
    int ms = kUntouched;
    EXPECT_FALSE(Tiveo_AttackTime_SDKVal_To_UIVal(0, &ms));  // log(1) = 0: no time
    EXPECT_FALSE(Tiveo_ReleaseTime_SDKVal_To_UIVal(0, &ms));
    EXPECT_EQ(ms, kUntouched);
    double value = kUntouched;
    EXPECT_FALSE(Tiveo_GainDb_SDKVal_To_UIVal(0, 23, &value));     // log(0)
    // INT32_MIN stands for -1 in the ratio scale, so 1 / ratio comes to 0.
    EXPECT_FALSE(Tiveo_Ratio_SDKVal_To_UIVal(INT32_MIN, &value));  // 1 / 0
    EXPECT_EQ(value, kUntouched);
}

}  // namespace
