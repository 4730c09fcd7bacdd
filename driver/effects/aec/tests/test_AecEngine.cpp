// The echo canceller: configuration limits, the frame path's carried samples
// and saturation, adaptation on an echo and its absence on silence, passes
// of more than 8192 frames, the same output whatever the call size and the
// vector loops, and processing before a configuration.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "AecEngine.h"
#include "ipp/kit.h"
#include "pooltag.h"

namespace {

class AecTest : public ::testing::Test {
protected:
    void SetUp() override {
        engine = static_cast<CAecEngine*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(CAecEngine), PoolTag("WAEC")));
        RtlZeroMemory(engine, sizeof(CAecEngine));
        for (ULONG i = 0; i < 4; ++i) {
            CAecEngine::ResetResampler(engine->ResamplerState(i));
        }
        ASSERT_EQ(AEC_OK, CAecEngine::Init(engine, 48000));
    }
    void TearDown() override {
        CAecEngine::Free(engine);
        ExFreePoolWithTag(engine, PoolTag("WAEC"));
    }
    LONG ConfigureDefault() {
        return CAecEngine::Configure(engine, 48000, 0.0f, 5.0f, 32.0f, 2.5f, 64.0f, 0x0400000F, 1024);
    }

    CAecEngine* engine = nullptr;
};

TEST_F(AecTest, ConfigurationLimitsAndTheDefaultShape) {
    ASSERT_EQ(AEC_OK, ConfigureDefault());
    EXPECT_EQ(672, engine->TapCount());
    EXPECT_EQ(26, engine->LagCount());
    EXPECT_EQ(128, engine->Window());
    EXPECT_EQ(1.0f, engine->OutputGain());
    EXPECT_EQ(1024, engine->LimitThreshold());

    ASSERT_EQ(AEC_OK, CAecEngine::Configure(engine, 48000, 0.0f, 50.0f, 256.0f, 100.0f, 256.0f, 0x3F00, 8192));
    EXPECT_EQ(2048, engine->TapCount()) << "clamped";
    EXPECT_EQ(401, engine->LagCount());
    EXPECT_EQ(8.875f, engine->OutputGain());

    struct Bad {
        FLOAT reserved, delay, tail, lag, window;
    };
    const Bad bad[] = {{-1, 5, 32, 2.5f, 64}, {51, 5, 32, 2.5f, 64}, {0, 50.5f, 32, 2.5f, 64}, {0, 5, 0, 2.5f, 64},
                       {0, 5, 257, 2.5f, 64}, {0, 5, 32, 101, 64},   {0, 5, 32, -1, 64},       {0, 5, 32, 2.5f, 0},
                       {0, 5, 32, 2.5f, 300}, {0, NAN, 32, 2.5f, 64}};
    for (const Bad& b : bad) {
        EXPECT_EQ(AEC_BAD_VALUE,
                  CAecEngine::Configure(engine, 48000, b.reserved, b.delay, b.tail, b.lag, b.window, 0x0400000F, 1024));
        EXPECT_EQ(2048, engine->TapCount()) << "the previous configuration stays";
    }
}

TEST_F(AecTest, ProcessingNeedsAConfiguration) {
    std::vector<SHORT> block(2 * 256, 1234);
    EXPECT_EQ(AEC_UNCONFIGURED, CAecEngine::Process(engine, block.data(), block.data(), 256, 4, 0, 0));
    EXPECT_EQ(std::vector<SHORT>(2 * 256, 1234), block);
}

TEST_F(AecTest, TheFirstFramesAreTheCarriedZerosAndLoudInputSaturates) {
    ASSERT_EQ(AEC_OK, CAecEngine::Configure(engine, 48000, 0.0f, 5.0f, 32.0f, 2.5f, 64.0f, 0, 1024));
    // A full-scale square microphone with no reference: the band-limited
    // right channel overshoots and must clip, not wrap.
    std::vector<SHORT> block(2 * 4800);
    for (size_t i = 0; i < 4800; ++i) {
        block[2 * i + 1] = (i / 24) % 2 ? 32767 : -32768;
    }
    ASSERT_EQ(AEC_OK, CAecEngine::Process(engine, block.data(), block.data(), 4800, 4, 0, 0));
    EXPECT_EQ(0, block[0]);
    EXPECT_EQ(0, block[1]);
    EXPECT_EQ(0, block[2]);
    EXPECT_EQ(0, block[3]);
    int clippedHigh = 0, clippedLow = 0;
    for (size_t i = 2000; i < 4800; ++i) {
        const SHORT right = block[2 * i + 1];
        clippedHigh += right == 32767;
        clippedLow += right == -32768;
        if (i > 2000) {
            // A wrapped sample jumps across the whole range.
            ASSERT_LT(std::abs(int(right) - int(block[2 * i - 1])), 40000) << i;
        }
    }
    EXPECT_GT(clippedHigh, 0);
    EXPECT_GT(clippedLow, 0);
}

TEST_F(AecTest, ASilentReferenceNeverAdapts) {
    ASSERT_EQ(AEC_OK, ConfigureDefault());
    std::mt19937 random(7);
    std::normal_distribution<float> noise(0.0f, 3000.0f);
    std::vector<SHORT> block(2 * 48000);
    for (size_t i = 0; i < 48000; ++i) {
        block[2 * i + 1] = SHORT(noise(random));
    }
    ASSERT_EQ(AEC_OK, CAecEngine::Process(engine, block.data(), block.data(), 48000, 4, 0, 0));
    EXPECT_FALSE(engine->FarEnd());
    for (LONG j = 0; j < engine->TapCount(); ++j) {
        ASSERT_EQ(0.0f, engine->Weights()[j]);
    }
    EXPECT_GT(engine->Zeta(), 0.5f) << "the residual factor rose towards 1";
}

// Far-end noise, its echo 2 ms later at half level on the microphone.
double EchoRemaining(CAecEngine* engine, ULONG framesPerCall) {
    std::mt19937 random(11);
    std::normal_distribution<float> noise(0.0f, 4000.0f);
    const size_t frames = 48000 * 4;
    std::vector<float> far(frames);
    for (float& s : far) {
        s = noise(random);
    }
    std::vector<SHORT> block(2 * frames);
    for (size_t i = 0; i < frames; ++i) {
        block[2 * i] = SHORT(far[i]);
        block[2 * i + 1] = i >= 96 ? SHORT(0.5f * far[i - 96]) : 0;
    }
    std::vector<SHORT> in = block;
    for (size_t done = 0; done < frames; done += framesPerCall) {
        const ULONG count = ULONG(std::min<size_t>(framesPerCall, frames - done));
        CAecEngine::Process(engine, block.data() + 2 * done, block.data() + 2 * done, count, 4, 0, 0);
    }
    double micEnergy = 0, outEnergy = 0;
    for (size_t i = frames - 48000; i < frames; ++i) {
        micEnergy += double(in[2 * i + 1]) * in[2 * i + 1];
        outEnergy += double(block[2 * i]) * block[2 * i];
    }
    return 10.0 * std::log10(micEnergy / (outEnergy + 1.0));
}

TEST_F(AecTest, AnEchoIsCancelledInBlocksOfAnySize) {
    ASSERT_EQ(AEC_OK, ConfigureDefault());
    const double erle = EchoRemaining(engine, 480);
    EXPECT_GT(erle, 20.0);
    EXPECT_TRUE(engine->Talk());

    // One call of more than 8192 frames runs in passes.
    TearDown();
    SetUp();
    ASSERT_EQ(AEC_OK, ConfigureDefault());
    EXPECT_GT(EchoRemaining(engine, 20000), 20.0);
}

// Low-passed noise, so that neighbouring samples correlate, and its echo
// along two paths; the output of the echo-cancelled channel.
std::vector<SHORT> CancelledOutput(CAecEngine* engine, ULONG framesPerCall) {
    std::mt19937 random(5);
    std::normal_distribution<float> noise(0.0f, 6000.0f);
    const size_t frames = 48000 * 2;
    std::vector<float> far(frames);
    float low = 0.0f;
    for (float& s : far) {
        low = 0.9f * low + 0.1f * noise(random);
        s = 3.0f * low;
    }
    std::vector<SHORT> block(2 * frames);
    for (size_t i = 0; i < frames; ++i) {
        block[2 * i] = SHORT(far[i]);
        block[2 * i + 1] = i >= 300 ? SHORT(0.5f * far[i - 96] + 0.2f * far[i - 300]) : 0;
    }
    for (size_t done = 0; done < frames; done += framesPerCall) {
        const ULONG count = ULONG(std::min<size_t>(framesPerCall, frames - done));
        CAecEngine::Process(engine, block.data() + 2 * done, block.data() + 2 * done, count, 4, 0, 0);
    }
    std::vector<SHORT> left(frames);
    for (size_t i = 0; i < frames; ++i) {
        left[i] = block[2 * i];
    }
    return left;
}

// Three frames a call make one 16 kHz sample a pass, which the filter adapts
// on its own; longer passes run its pass over the taps a sample ahead and
// correct the estimate for the step it has not seen. Both, and the vector
// loops of each processor variant, must give the same output but for
// rounding.
TEST_F(AecTest, TheOutputDoesNotDependOnTheCallSizeOrTheVectorLoops) {
    ASSERT_EQ(AEC_OK, ConfigureDefault());
    const std::vector<SHORT> reference = CancelledOutput(engine, 3);
    double referenceEnergy = 0.0;
    for (SHORT s : reference) {
        referenceEnergy += double(s) * s;
    }
    ASSERT_GT(referenceEnergy, 0.0);

    struct Case {
        ULONG framesPerCall;
        KitCpuVariant variant;
    };
    const KitCpuVariant best = GetCpuVariant();
    const Case cases[] = {{480, best}, {20000, best}, {480, KIT_CPU_SSE2}, {3, KIT_CPU_SSE2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.framesPerCall << " frames a call, variant " << c.variant);
        ASSERT_EQ(KIT_STS_NO_ERR, SetCpuVariant(c.variant));
        TearDown();
        SetUp();
        ASSERT_EQ(AEC_OK, ConfigureDefault());
        const std::vector<SHORT> output = CancelledOutput(engine, c.framesPerCall);
        ASSERT_EQ(KIT_STS_NO_ERR, SetCpuVariant(best));
        double difference = 0.0;
        for (size_t i = 0; i < output.size(); ++i) {
            const double d = double(output[i]) - reference[i];
            difference += d * d;
        }
        EXPECT_GT(10.0 * std::log10(referenceEnergy / (difference + 1.0)), 40.0);
    }
}

}  // namespace
