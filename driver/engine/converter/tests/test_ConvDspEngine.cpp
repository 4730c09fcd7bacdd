// The converter engine: block framing and its delay, settings and their
// re-application, the virtualizer switch, and running without a filter file.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include <wdk/sim.h>

#include "ConvDspEngine.h"
#include "FxEngine.h"

namespace {

namespace fs = std::filesystem;

class ConvDspEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("convengine-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(root_ / "windows" / "System");
        wdk::SetMachineRoots({root_.string(), (root_ / "windows").string(), ""});
    }
    void TearDown() override { fs::remove_all(root_); }

    void InstallFilterFile() {
        fs::copy_file(std::string(FILTER_FILE_DIR) + "/LxiFltr_TiveoX.dll",
                      root_ / "windows" / "System" / "LxiFltr_TiveoX.dll");
    }

    static WAVEFORMATEX Format(USHORT channels = 2, ULONG rate = 48000) {
        return {WAVE_FORMAT_PCM, channels, rate, rate * channels * 2, USHORT(channels * 2), 16, 0};
    }

    fs::path root_;
};

struct EngineDeleter {
    void operator()(CConvDspEngine* e) const { delete e; }
};
using EnginePtr = std::unique_ptr<CConvDspEngine, EngineDeleter>;

std::vector<SHORT> Noise(size_t frames) {
    std::vector<SHORT> samples(2 * frames);
    unsigned seed = 99;
    for (auto& s : samples) {
        seed = seed * 1664525u + 1013904223u;
        s = SHORT(seed >> 16);
    }
    return samples;
}

// Plays the stream through the engine in place, in spans of the given sizes
// (repeated); returns what came out.
std::vector<SHORT> Play(CConvDspEngine* engine, std::vector<SHORT> stream, const std::vector<ULONG>& spans) {
    size_t at = 0, next = 0;
    const size_t frames = stream.size() / 2;
    while (at < frames) {
        const ULONG n = ULONG(std::min<size_t>(spans[next++ % spans.size()], frames - at));
        engine->Process(stream.data() + 2 * at, stream.data() + 2 * at, n * 4);
        at += n;
    }
    return stream;
}

TEST_F(ConvDspEngineTest, WithNoEffectTheInputComesOut128FramesLate) {
    EnginePtr engine(new CConvDspEngine);
    ASSERT_NE(engine, nullptr);
    const auto format = Format();
    ASSERT_EQ(engine->Init(&format, &format, 1, FALSE), 0u);
    const auto input = Noise(4096);
    const std::vector<std::vector<ULONG>> patterns = {{128}, {1}, {50, 78}, {127, 2, 200}, {300}, {128, 64, 64}};
    for (const auto& spans : patterns) {
        SCOPED_TRACE(spans.size() > 1 ? spans[1] : spans[0]);
        ASSERT_EQ(engine->Init(&format, &format, 1, FALSE), 0u);
        const auto out = Play(engine.get(), input, spans);
        for (size_t i = 0; i < 2 * 128; ++i)
            ASSERT_EQ(out[i], 0) << i;
        for (size_t i = 2 * 128; i < out.size(); ++i)
            ASSERT_EQ(out[i], input[i - 2 * 128]) << i;
    }
}

TEST_F(ConvDspEngineTest, WithoutTheFileHeadphoneAndSpeakerAreRefusedAndTheRestWorks) {
    EnginePtr engine(new CConvDspEngine);
    EXPECT_FALSE(engine->HasFilters());
    ConvVirtualSetting setting = {1, {0, 0, 0}, 3};
    EXPECT_EQ(engine->DolbyHeadphone(&setting, FALSE), 1u);
    EXPECT_EQ(engine->DolbyHeadphone(&setting, TRUE), 1u);
    EXPECT_EQ(engine->DolbyVirtualSpeaker(&setting, FALSE), 1u);
    Pl2xParam pl2x = {1, 11, 20, 9, 1};
    EXPECT_EQ(engine->Pl2xParams(&pl2x, FALSE), 0u);
    Pl2xParam back = {};
    EXPECT_EQ(engine->Pl2xParams(&back, TRUE), 0u);
    EXPECT_EQ(back.Mode, 11u) << "stored as sent";
    EXPECT_EQ(back.CenterWidth, 20u);
    ULONG smart = 1;
    EXPECT_EQ(engine->SmartVolume(&smart, FALSE), 0u);
    ConvLevelBlock levels = {2, {}, {}};
    EXPECT_EQ(engine->ChannelLevels(&levels, FALSE), 1u);
    EXPECT_EQ(engine->ChannelLevels(&levels, TRUE), 1u);
    EXPECT_EQ(engine->ChannelLevels(nullptr, TRUE), 1u);
    const auto format = Format();
    ASSERT_EQ(engine->Init(&format, &format, 1, FALSE), 0u);
    // Pro Logic IIx mode 10 (from 11) leaves the stereo pair; smart volume runs.
    const auto input = Noise(2048);
    const auto out = Play(engine.get(), input, {128});
    double energy = 0;
    for (size_t i = 2 * 1024; i < out.size(); ++i)
        energy += double(out[i]) * out[i];
    EXPECT_GT(energy, 0.0);
}

TEST_F(ConvDspEngineTest, HeadphoneAndSpeakerSelection) {
    InstallFilterFile();
    EnginePtr engine(new CConvDspEngine);
    ASSERT_TRUE(engine->HasFilters());
    struct Step {
        bool headphone;
        UCHAR enable;
        bool expectHeadphoneMode;
    };
    const Step steps[] = {
        {false, 1, false},                    // speaker on
        {true, 1, true},                      // headphone on
        {true, 0, false},                     // headphone off, speaker still on
        {false, 0, false},                    // both off: the mode stays
        {true, 1, true},   {false, 0, true},  // speaker off, headphone on
    };
    for (const auto& s : steps) {
        ConvVirtualSetting setting = {s.enable, {0, 0, 0}, s.headphone ? 3u : 6u};
        EXPECT_EQ(s.headphone ? engine->DolbyHeadphone(&setting, FALSE) : engine->DolbyVirtualSpeaker(&setting, FALSE),
                  0u);
        EXPECT_EQ(bool(engine->HeadphoneMode()), s.expectHeadphoneMode);
    }
}

// Room 4 is a matrix block: left = 0.9 L + 0.1 R, right = 0.1 L + 0.9 R, 384
// frames after the engine's own 128.
TEST_F(ConvDspEngineTest, HeadphoneSetBeforeInitIsAppliedAndMixes512FramesLate) {
    InstallFilterFile();
    EnginePtr engine(new CConvDspEngine);
    ConvVirtualSetting setting = {1, {0, 0, 0}, 4};
    ASSERT_EQ(engine->DolbyHeadphone(&setting, FALSE), 0u);
    const auto format = Format();
    ASSERT_EQ(engine->Init(&format, &format, 1, FALSE), 0u);
    auto input = Noise(4096);
    for (auto& s : input)
        s = SHORT(s / 2);
    const auto out = Play(engine.get(), input, {100, 28, 128});
    const double m[2][2] = {{14746 / 16384.0, 1638 / 16384.0}, {1638 / 16384.0, 14746 / 16384.0}};
    for (size_t n = 512; n < 4096; ++n) {
        for (int o = 0; o < 2; ++o) {
            const double expect = m[o][0] * input[2 * (n - 512)] + m[o][1] * input[2 * (n - 512) + 1];
            ASSERT_NEAR(out[2 * n + o], expect, 1.01) << "frame " << n << " output " << o;
        }
    }

    // Switching the headphone off brings back the plain 128-frame path.
    setting.Enable = 0;
    ASSERT_EQ(engine->DolbyHeadphone(&setting, FALSE), 0u);
    const auto plain = Play(engine.get(), input, {128});
    for (size_t i = 2 * 256; i < plain.size(); ++i)
        ASSERT_EQ(plain[i], input[i - 2 * 128]) << i;
}

TEST_F(ConvDspEngineTest, TheEngineHoldsTheKitForItsTransforms) {
    InstallFilterFile();
    const LONG before = FxKitUsers();
    {
        EnginePtr engine(new CConvDspEngine);
        EXPECT_EQ(FxKitUsers(), before + 1);
        const auto format = Format();
        ASSERT_EQ(engine->Init(&format, &format, 1, FALSE), 0u);
        // The virtualizer's transform was planned from pool through the hooks.
        bool fromPool = false;
        for (const auto& block : wdk::OutstandingPool())
            fromPool |= block.tag != CONV_ENGINE_POOL_TAG && block.tag != FILTER_BLOCK_POOL_TAG &&
                        block.tag != MATRIX_CROSSOVER_POOL_TAG && block.tag != SMART_VOLUME_BUFFER_POOL_TAG;
        EXPECT_TRUE(fromPool);
    }
    EXPECT_EQ(FxKitUsers(), before);
}

// The installed file's room 1 through the whole engine: the model's output
// (computed in float64 from the produced coefficients) 128 + 384 frames late,
// within one step of the 16-bit output.
TEST_F(ConvDspEngineTest, HeadphonePlaysTheModelOfTheInstalledFile) {
    InstallFilterFile();
    EnginePtr engine(new CConvDspEngine);
    const auto format = Format();
    ASSERT_EQ(engine->Init(&format, &format, 1, FALSE), 0u);
    ConvVirtualSetting setting = {1, {0, 0, 0}, 1};
    ASSERT_EQ(engine->DolbyHeadphone(&setting, FALSE), 0u);

    std::ifstream in(std::string(FILTER_FILE_DIR) + "/engine-input.bin", std::ios::binary);
    std::vector<SHORT> input(2 * 8192);
    in.read(reinterpret_cast<char*>(input.data()), std::streamsize(input.size() * sizeof(SHORT)));
    std::ifstream modelFile(std::string(FILTER_FILE_DIR) + "/model-engine-room1.bin", std::ios::binary);
    std::vector<double> model(2 * 8192);
    modelFile.read(reinterpret_cast<char*>(model.data()), std::streamsize(model.size() * sizeof(double)));
    ASSERT_TRUE(in.good() && modelFile.good());

    const auto out = Play(engine.get(), input, {96});
    double peak = 0;
    for (size_t n = 0; n + 128 < 8192; ++n) {
        for (int o = 0; o < 2; ++o) {
            // The engine truncates toward zero; float rounding may land one step off.
            const double expect = std::trunc(std::clamp(model[o * 8192 + n], -32768.0, 32767.0));
            peak = std::max(peak, std::fabs(expect));
            ASSERT_NEAR(out[2 * (n + 128) + o], expect, 1.0) << "frame " << n + 128 << " output " << o;
        }
    }
    EXPECT_GT(peak, 1000.0);
}

TEST_F(ConvDspEngineTest, InitRefusals) {
    EnginePtr engine(new CConvDspEngine);
    const auto stereo = Format(), mono = Format(1), six = Format(6);
    EXPECT_EQ(engine->Init(nullptr, &stereo, 1, FALSE), 1u);
    EXPECT_EQ(engine->Init(&stereo, &stereo, 0, FALSE), 1u);
    EXPECT_EQ(engine->Init(&mono, &stereo, 1, FALSE), 1u) << "4 bytes a frame: stereo only";
    EXPECT_EQ(engine->Init(&six, &six, 1, FALSE), 1u);
    EXPECT_FALSE(engine->IsReady());

    // Smart volume's buffers missing: Init fails instead of running the stage.
    wdk::SetPoolAllocationFilter([](POOL_TYPE, SIZE_T, ULONG tag) { return tag != SMART_VOLUME_BUFFER_POOL_TAG; });
    EXPECT_EQ(engine->Init(&stereo, &stereo, 1, FALSE), 1u);
    wdk::SetPoolAllocationFilter(nullptr);
    EXPECT_FALSE(engine->IsReady());
    // Not ready: the audio passes unchanged.
    const auto input = Noise(256);
    EXPECT_EQ(Play(engine.get(), input, {128}), input);
}

TEST_F(ConvDspEngineTest, ProcessAllocatesNothing) {
    InstallFilterFile();
    EnginePtr engine(new CConvDspEngine);
    const auto format = Format();
    ConvVirtualSetting setting = {1, {0, 0, 0}, 3};
    engine->DolbyHeadphone(&setting, FALSE);
    Pl2xParam pl2x = {1, 3, 7, 3, 0};
    engine->Pl2xParams(&pl2x, FALSE);
    ULONG smart = 1;
    engine->SmartVolume(&smart, FALSE);
    ASSERT_EQ(engine->Init(&format, &format, 1, FALSE), 0u);
    int allocations = 0;
    wdk::SetPoolAllocationFilter([&](POOL_TYPE, SIZE_T, ULONG) {
        ++allocations;
        return false;
    });
    Play(engine.get(), Noise(2048), {100});
    wdk::SetPoolAllocationFilter(nullptr);
    EXPECT_EQ(allocations, 0);
}

}  // namespace
