// What leaves the card host's S/PDIF transmitter: an IEC 61937 AC-3 burst
// stream played into AB_Wave comes out whole, marked non-audio at 48 kHz,
// through the capture request (cardctl machine spdif-capture) and through
// --spdif-out.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "burstcheck.h"
#include "host_process.h"
#include "host_test_util.h"

namespace {

// Plays a synthetic AC-3 burst stream into a render pin and checks that the same bytes leave the
// transmitter. Each test starts the host first, since PlayBursts connects to it, then hands the
// captured file to ExpectBursts. The tests differ in how they get that file: one asks the running
// host for a capture, the other has the host write it and reads it after the host stops.
constexpr uint32_t kStop = 0;
constexpr uint32_t kRun = 3;

// KSDATAFORMAT_WAVEFORMATEX for AC-3 over S/PDIF: 2 channels, 16 bits, 48 kHz.
std::vector<uint8_t> Ac3SpdifFormat() {
    // 64 bytes of KSDATAFORMAT followed by an 18-byte WAVEFORMATEX.
    std::vector<uint8_t> format(82);
    const uint32_t header[4] = {82, 0, 0, 0};
    std::memcpy(format.data(), header, sizeof(header));
    const uint8_t audio[16] = {0x61, 0x75, 0x64, 0x73, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71};
    const uint8_t sub[16] = {0x92, 0, 0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71};
    const uint8_t waveformatex[16] = {0x81, 0x9F, 0x58, 0x05, 0x56, 0xC3, 0xCE, 0x11,
                                      0xBF, 0x01, 0x00, 0xAA, 0x00, 0x55, 0x59, 0x5A};
    std::memcpy(format.data() + 16, audio, 16);
    std::memcpy(format.data() + 32, sub, 16);
    std::memcpy(format.data() + 48, waveformatex, 16);
    // The 32-bit fields are split into little-endian halves: 192000 is 2 * 65536 + 0xEE00. Nine
    // 16-bit words fill the 18 bytes without padding.
    const uint16_t wave[9] = {0x92, 2, 48000 & 0xFFFF, 0, 0xEE00, 2, 4, 16, 0};  // 192000 bytes a second
    std::memcpy(format.data() + 64, wave, sizeof(wave));
    return format;
}

// Bursts of a made-up 2560-byte AC-3 frame each.
std::vector<uint8_t> Bursts(int count) {
    // 6144 bytes are 1536 stereo 16-bit frames, the span of one AC-3 frame. The zero fill serves
    // as the stuffing after each payload.
    std::vector<uint8_t> stream(size_t(count) * 6144, 0);
    for (int b = 0; b < count; ++b) {
        uint8_t* burst = stream.data() + size_t(b) * 6144;
        // The length word counts bits: 20480 is 2560 bytes. The fifth word is already payload, the
        // AC-3 sync word.
        const uint16_t preamble[5] = {burstcheck::kPa, burstcheck::kPb, 1, 20480, 0x0B77};
        std::memcpy(burst, preamble, sizeof(preamble));
        // Starts behind the 8-byte preamble and the 2-byte sync word and ends at byte 2568,
        // leaving 3576 zero bytes.
        for (int i = 10; i < 8 + 2560; ++i) {
            // Adding b makes the bursts differ, so a repeated or swapped burst breaks the match in
            // ExpectBursts.
            burst[i] = uint8_t(i * 13 + b);
        }
    }
    return stream;
}

std::vector<uint8_t> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // The extra parentheses keep this from being parsed as a function declaration. A file that
    // cannot be opened gives an empty vector.
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class SpdifOutHostTest : public ::testing::Test {
protected:
    // Plays the bursts into AB_Wave and waits until the card has played them.
    void PlayBursts(const std::vector<uint8_t>& stream) {
        cardhost::Client client;
        ASSERT_TRUE(host.Connect(&client));
        std::vector<cardhost::InterfaceInfo> interfaces;
        ASSERT_EQ(client.Enumerate({}, &interfaces), 0);
        std::string path;
        for (const auto& item : interfaces) {
            if (item.path.ends_with("\\ab_wave")) {
                path = item.path;
            }
        }
        ASSERT_FALSE(path.empty());
        uint64_t filter = 0;
        ASSERT_EQ(client.Open(path, &filter), 0);
        uint64_t pin = 0;
        ASSERT_EQ(client.PinOpen(filter, 0, Ac3SpdifFormat(), &pin), 0);
        // Queued before the pin runs, so data is waiting when playback starts. Five bursts are
        // 30720 bytes, or 160 ms.
        ASSERT_EQ(client.PinWrite(pin, stream), 0);
        ASSERT_EQ(client.PinState(pin, kRun), 0);
        PlayOut(client, pin, stream.size(), 100);
        ASSERT_EQ(client.PinState(pin, kStop), 0);
        ASSERT_EQ(client.Close(pin), 0);
        ASSERT_EQ(client.Close(filter), 0);
    }

    // The played bursts are all in the capture, whole and in order.
    static void ExpectBursts(const std::vector<uint8_t>& captured, const std::vector<uint8_t>& stream) {
        PrintDigest("S/PDIF sent", captured.data(), captured.size());
        const burstcheck::Report report = burstcheck::Check(captured.data(), captured.size());
        for (const std::string& error : report.errors) {
            ADD_FAILURE() << error;
        }
        EXPECT_GE(report.bursts.size(), 4u);
        // The whole stream, stuffing included, must appear as one unbroken run; whatever was sent
        // before or after it does not matter. This is stricter than the count above, which accepts
        // four bursts.
        EXPECT_NE(std::search(captured.begin(), captured.end(), stream.begin(), stream.end()), captured.end());
    }

    CHostProcess host;
};

TEST_F(SpdifOutHostTest, TheCaptureRequestTakesWhatTheTransmitterSent) {
    // The stepped clock is accepted only together with --test-hooks.
    ASSERT_TRUE(host.StartDriver({"--board", "A101", "--test-hooks", "--clock", "stepped"}));
    const std::vector<uint8_t> stream = Bursts(5);
    PlayBursts(stream);
    const std::string file = host.RunDir() + "/capture.raw";
    std::string out;
    ASSERT_EQ(host.Cardctl("machine spdif-capture " + file, &out), 0) << out;
    EXPECT_NE(out.find("at 48000 Hz, status-rate 20, non-audio"), std::string::npos) << out;
    ExpectBursts(ReadFile(file), stream);
}

TEST_F(SpdifOutHostTest, SpdifOutWritesWhatTheTransmitterSent) {
    // The process id keeps test runs going on at the same time from sharing a file.
    const std::string file = ::testing::TempDir() + "spdif_out_" + std::to_string(::getpid()) + ".raw";
    ASSERT_TRUE(host.StartDriver({"--board", "A101", "--test-hooks", "--clock", "stepped", "--spdif-out", file}));
    const std::vector<uint8_t> stream = Bursts(5);
    PlayBursts(stream);
    // Stopping comes before reading, so the host has finished writing the file.
    EXPECT_EQ(host.Stop(), 0);
    ExpectBursts(ReadFile(file), stream);
    std::remove(file.c_str());
}

}  // namespace
