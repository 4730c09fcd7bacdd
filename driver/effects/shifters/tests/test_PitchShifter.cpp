// The pitch shifter measured from its output: pitch of shifted tones, frames
// out equal frames in, the fixed latency and the edge cases of its input.
#include <cmath>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "PitchShifter.h"

namespace {

constexpr double kRate = 48000.0;

// Runs Channels channels of Frames frames through a shifter in calls of Block
// frames; Input gives each sample.
template <typename F>
std::vector<std::vector<float>> Shift(CFxPitchShifter& shifter, ULONG channels, size_t frames, ULONG block, F input) {
    std::vector<std::vector<float>> out(channels, std::vector<float>(frames));
    std::vector<std::vector<float>> buffers(channels, std::vector<float>(block));
    FLOAT* pointers[8];
    for (ULONG c = 0; c < channels; ++c)
        pointers[c] = buffers[c].data();
    for (size_t at = 0; at + block <= frames; at += block) {
        for (ULONG c = 0; c < channels; ++c)
            for (ULONG n = 0; n < block; ++n)
                buffers[c][n] = input(c, at + n);
        EXPECT_EQ(shifter.ProcessInPlace(pointers, block), block);
        for (ULONG c = 0; c < channels; ++c)
            for (ULONG n = 0; n < block; ++n)
                out[c][at + n] = buffers[c][n];
    }
    return out;
}

// Frequency from the upward zero crossings (linearly interpolated) of y[from..].
double Frequency(const std::vector<float>& y, size_t from) {
    double first = -1, last = -1;
    size_t count = 0;
    for (size_t n = from + 1; n < y.size(); ++n) {
        if (y[n - 1] < 0 && y[n] >= 0) {
            const double t = double(n - 1) + y[n - 1] / (y[n - 1] - y[n]);
            if (first < 0)
                first = t;
            last = t;
            ++count;
        }
    }
    return count < 2 ? 0.0 : double(count - 1) * kRate / (last - first);
}

TEST(PitchShifter, ShiftedTonesHoldTheirPitch) {
    const LONG keys[] = {1, -1, 7, -7, 12, -12};
    // Tones whose shifted period (or a multiple) lies in the 500..750-sample
    // search window; measured after the first second, which holds the
    // start-up underrun of the initially half-full output.
    const double tones[] = {300.0, 440.0};
    for (const double f : tones) {
        for (const LONG key : keys) {
            CFxPitchShifter shifter(NULL);
            ASSERT_EQ(shifter.Init(2, 140, 1), 1u);
            shifter.SetKeyShift(key);
            const auto out = Shift(shifter, 2, size_t(3 * kRate), 128, [&](ULONG, size_t n) {
                return float(8000.0 * std::sin(2 * M_PI * f * double(n) / kRate));
            });
            const double cents = 1200.0 * std::log2(Frequency(out[0], size_t(kRate)) / f) - 100.0 * key;
            EXPECT_NEAR(cents, 0.0, 3.0) << f << " Hz, key " << key;
            EXPECT_EQ(out[0], out[1]);
        }
    }
}

TEST(PitchShifter, DroppedAndRepeatedPeriodsJoinWithoutSteps) {
    // On a slow ramp every crossfade must start where the output stands and
    // end where the copy resumes, and an output that runs dry holds its last
    // sample: no step anywhere once running.
    for (LONG key : {-12, -5, 5, 7, 12}) {
        CFxPitchShifter shifter(NULL);
        ASSERT_EQ(shifter.Init(2, 140, 1), 1u);
        shifter.SetKeyShift(key);
        const auto out = Shift(shifter, 2, size_t(2 * kRate), 128,
                               [](ULONG, size_t n) { return float(-12000.0 + 0.25 * double(n)); });
        float step = 0;
        for (size_t n = size_t(kRate); n < out[0].size(); ++n)
            step = std::max(step, std::fabs(out[0][n] - out[0][n - 1]));
        EXPECT_LE(step, 4.0f) << key;
    }
}

TEST(PitchShifter, KeyZeroIsAPureDelayOfTheLatency) {
    struct Case {
        ULONG Channels, FrameLength, Mode, Block;
        size_t Latency;
    } cases[] = {{8, 140, 1, 128, 1780}, {2, 256, 0, 256, 1412}, {6, 140, 1, 100, 1780}};
    for (const auto& c : cases) {
        CFxPitchShifter shifter(NULL);
        ASSERT_EQ(shifter.Init(c.Channels, c.FrameLength, c.Mode), 1u);
        EXPECT_EQ(shifter.Latency(), c.Latency);
        auto input = [](ULONG ch, size_t n) { return float(int((n * 7919 + ch * 104729) % 20001) - 10000); };
        const auto out = Shift(shifter, c.Channels, 8000, c.Block, input);
        for (ULONG ch = 0; ch < c.Channels; ++ch) {
            for (size_t n = 0; n + c.Latency < 8000 - c.Block; ++n)
                ASSERT_EQ(out[ch][n + c.Latency], input(ch, n)) << ch << " at " << n;
            EXPECT_LT(std::fabs(out[ch][c.Latency - 1]), 1e-6f);
        }
    }
}

TEST(PitchShifter, LongCallsRunInPiecesAndInputSaturates) {
    // A 512-frame call equals four 128-frame calls, at every key.
    for (LONG key : {0, 5, -5}) {
        CFxPitchShifter whole(NULL), pieces(NULL);
        ASSERT_EQ(whole.Init(2, 128, 1), 1u);
        ASSERT_EQ(pieces.Init(2, 128, 1), 1u);
        whole.SetKeyShift(key);
        pieces.SetKeyShift(key);
        auto tone = [](ULONG, size_t n) { return float(50000.0 * std::sin(n * 0.031)); };
        EXPECT_EQ(Shift(whole, 2, 8192, 512, tone), Shift(pieces, 2, 8192, 128, tone)) << key;
    }
    // Input beyond the 16-bit range saturates before it is shifted.
    CFxPitchShifter shifter(NULL);
    ASSERT_EQ(shifter.Init(2, 140, 1), 1u);
    const auto out = Shift(shifter, 2, 4096, 128, [](ULONG c, size_t) { return c == 0 ? 40000.0f : -40000.0f; });
    EXPECT_EQ(out[0][3000], 32767.0f);
    EXPECT_EQ(out[1][3000], -32768.0f);
}

TEST(PitchShifter, SixteenBitPathKeysAndLifecycle) {
    CFxPitchShifter shifter(NULL);
    EXPECT_EQ(shifter.Init(3, 256, 0), 0u);
    EXPECT_EQ(shifter.Init(1, 256, 0), 0u);
    ASSERT_EQ(shifter.Init(2, 256, 0), 1u);
    // The 16-bit path on the effects' configuration: key +12 doubles the
    // pitch, and the period is measured on channel 0 even when only channel
    // 1 carries the tone.
    shifter.SetKeyShift(20);  // held at 12
    std::vector<SHORT> left(256), right(256);
    std::vector<float> heard;
    SHORT* pointers[2] = {left.data(), right.data()};
    for (size_t at = 0; at < size_t(2 * kRate); at += 256) {
        for (size_t n = 0; n < 256; ++n) {
            left[n] = SHORT(8000.0 * std::sin(2 * M_PI * 200.0 * double(at + n) / kRate));
            right[n] = left[n];
        }
        EXPECT_EQ(shifter.Process(pointers, 256), 256u);
        heard.insert(heard.end(), right.begin(), right.end());
    }
    EXPECT_NEAR(1200.0 * std::log2(Frequency(heard, 4000) / 400.0), 0.0, 3.0);

    // Free ends the shifter; it may be set up again.
    shifter.Free();
    EXPECT_EQ(shifter.ProcessInPlace(NULL, 128), 0u);
    ASSERT_EQ(shifter.Init(2, 140, 1), 1u);
    EXPECT_EQ(shifter.Latency(), 1780u);
}

}  // namespace
