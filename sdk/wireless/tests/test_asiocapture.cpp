// ASIO capture against the card's driver stand-in as installed: the driver
// list, the worker's start and stop, the interleaved capture, the card's
// format messages and the rate rules.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "test_wait.h"
#include "wireless/asiocapture.h"

namespace {

void SetKnob(const char* name, DWORD value) {
    ASSERT_EQ(RegSetKeyValueA(HKEY_CURRENT_USER, ASIO_STANDIN_SETTINGS_KEY, name, REG_DWORD, &value, sizeof(value)),
              ERROR_SUCCESS);
}

struct Capture {
    std::mutex lock;
    std::vector<int16_t> samples;
    static void Callback(void* context, const int16_t* samples, DWORD bytes) {
        auto* self = static_cast<Capture*>(context);
        std::lock_guard<std::mutex> lock(self->lock);
        self->samples.insert(self->samples.end(), samples, samples + bytes / 2);
    }
    size_t Size() {
        std::lock_guard<std::mutex> lock(this->lock);
        return samples.size();
    }
};

std::vector<uint16_t> g_formats;
void OnFormat(uint16_t code, uint16_t channels) {
    g_formats.push_back(code);
    g_formats.push_back(channels);
}

class AsioCaptureTest : public ::testing::Test {
protected:
    void SetUp() override {
        RegDeleteTreeA(HKEY_CURRENT_USER, ASIO_STANDIN_SETTINGS_KEY);
        g_formats.clear();
        SetAsioFormatListener(OnFormat);
        StartAsioWorker();
    }
    void TearDown() override {
        ExitAsioWorker();
        SetAsioFormatListener(nullptr);
        RegDeleteTreeA(HKEY_CURRENT_USER, ASIO_STANDIN_SETTINGS_KEY);
    }

    // Captures until frames frames have come in.
    std::vector<int16_t> CaptureFrames(Capture& capture, int channels, size_t frames) {
        EXPECT_NE(OpenAsioCapture(Capture::Callback, &capture), nullptr);
        EXPECT_EQ(StartAsioStream(&capture, 0x2021003, 7), 0);
        testwait::WaitUntil([&] { return capture.Size() >= frames * channels; });
        StopAsioStream();
        std::lock_guard<std::mutex> lock(capture.lock);
        return capture.samples;
    }
};

}  // namespace

TEST_F(AsioCaptureTest, CapturedChannelsArriveInterleavedInOrder) {
    for (int channels : {2, 6}) {
        SCOPED_TRACE(channels);
        SetKnob(ASIO_STANDIN_INPUTS, DWORD(channels));
        ASSERT_EQ(SetCaptureFormat(FALSE, channels, 16, 48000), 0);
        Capture capture;
        const std::vector<int16_t> got = CaptureFrames(capture, channels, 4 * ASIO_STANDIN_BUFFER_FRAMES);
        ASSERT_GE(got.size(), size_t(4 * ASIO_STANDIN_BUFFER_FRAMES * channels));
        ASSERT_EQ(got.size() % (ASIO_STANDIN_BUFFER_FRAMES * channels), 0u);
        for (size_t k = 0; k < got.size() / channels; ++k) {
            for (int c = 0; c < channels; ++c) {
                ASSERT_EQ(got[k * channels + c], AsioStandInSample(c, int64_t(k))) << "frame " << k << " channel " << c;
            }
        }
        CloseAsioCapture();
    }
    // The host's capability block, as the driver asked for it at start.
    const BYTE* block = AsioCapabilityBlock();
    EXPECT_EQ(std::memcmp(block, "VIRN", 4), 0);
    DWORD words[4];
    std::memcpy(words, block + 4, sizeof(words));
    EXPECT_EQ(words[0], 20u);
    EXPECT_EQ(words[2], 0x2021003u);
    EXPECT_EQ(words[3], 7u);
}

TEST_F(AsioCaptureTest, FormatReportsAndRates) {
    // A pass-through report sets the capture to its channels, once per change.
    SetKnob(ASIO_STANDIN_FORMAT, 146 | 2 << 16);
    SetKnob(ASIO_STANDIN_INPUTS, 4);
    ASSERT_EQ(SetCaptureFormat(FALSE, 4, 16, 48000), 0);
    Capture capture;
    ASSERT_NE(OpenAsioCapture(Capture::Callback, &capture), nullptr);
    ASSERT_EQ(StartAsioStream(&capture, 0, 0), 0);
    EXPECT_EQ(AsioDriverSampleRate(), 48000.0);
    EXPECT_EQ(g_formats, (std::vector<uint16_t>{146, 2}));
    EXPECT_EQ(AsioLastFormatCode(), 146);
    EXPECT_EQ(AsioCaptureChannels(), 2);
    EXPECT_EQ(StartAsioStream(&capture, 0, 0), 0) << "a started stream starts again";

    for (double refused : {47000.0, 48500.0, 44100.0}) {
        AdjustAsioRate(refused);
        EXPECT_EQ(AsioDriverSampleRate(), 48000.0) << refused;
    }
    AdjustAsioRate(47999.5);
    EXPECT_EQ(AsioDriverSampleRate(), 47999.5);

    EXPECT_EQ(SetCaptureFormat(TRUE, 6, 16, 44100), ASIO_RATE_REFUSED);
    EXPECT_EQ(AsioCaptureChannels(), 2);
    StopAsioStream();
    EXPECT_EQ(AsioDriverSampleRate(), -1.0) << "stopping the capture unloads the driver";
}

TEST_F(AsioCaptureTest, TheDriverListFindsOnlyAnInstalledServer) {
    {
        AsioDriverList list(CLSID_TiveoXAsio);
        ASSERT_EQ(list.Count(), 1);
        IAsioDriver* driver = nullptr;
        ASSERT_EQ(list.Open(0, &driver), 0);
        ASSERT_NE(driver, nullptr);
        IAsioDriver* again = nullptr;
        EXPECT_EQ(list.Open(0, &again), ASIO_LIST_ALREADY_OPEN);
        EXPECT_EQ(list.Open(0, nullptr), ASIO_LIST_INVALID_PARAMETER);
        EXPECT_EQ(list.Open(1, &again), ASIO_LIST_NOT_FOUND);
        list.Close(0);
        EXPECT_EQ(list.Open(0, &again), 0);
    }
    // {00000000-...}: no such registration.
    AsioDriverList none(GUID{});
    EXPECT_EQ(none.Count(), 0);

    // A registration whose server file is gone lists nothing, and capture
    // cannot open.
    std::string path;
    {
        AsioDriverList list(CLSID_TiveoXAsio);
        ASSERT_EQ(list.Count(), 1);
        path = list.ServerPath(0);
    }
    const std::string aside = path + ".aside";
    ASSERT_TRUE(MoveFileA(path.c_str(), aside.c_str())) << path;
    AsioDriverList missing(CLSID_TiveoXAsio);
    const long count = missing.Count();
    Capture capture;
    AsioState* state = OpenAsioCapture(Capture::Callback, &capture);
    MoveFileA(aside.c_str(), path.c_str());
    EXPECT_EQ(count, 0);
    EXPECT_EQ(state, nullptr);
}
