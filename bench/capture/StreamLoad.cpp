// How many 48 kHz 16-bit stereo sessions the analog wave filter's render pin
// plays at once on the card host (kernel 5.1, every effect off, the engine at
// 48 kHz 16-bit): at each step of a ladder, N sessions each play a constant
// of their own, and the step passes when no session ran dry and every frame
// channel 0 played over the measured window is the predicted mix, the sum of
// the constants. Beside it, the host's CPU per second over the window, and
// per stream over the same host with no stream running (the last of up to
// three tries of a step). The ladder ends at the pin's 129 instances; one
// open past them must be refused.
//
//   stream_load [--seconds N] [--max N]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ProcessCpu.h"
#include "host_process.h"

namespace {

constexpr uint32_t kRenderPin = 2;
constexpr uint32_t kRate = 48000;
constexpr int16_t kStep = 40;  // session k plays kStep * (k % 3 + 1)

template <typename T>
void Put(std::vector<uint8_t>* out, const T& value) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(&value);
    out->insert(out->end(), bytes, bytes + sizeof(T));
}

// KSDATAFORMAT_WAVEFORMATEX for 48 kHz 16-bit stereo PCM.
std::vector<uint8_t> Format() {
    std::vector<uint8_t> format;
    Put(&format, uint32_t(64 + 18));
    Put(&format, uint32_t(0));
    Put(&format, uint32_t(4));
    Put(&format, uint32_t(0));
    for (const char* text : {"{73647561-0000-0010-8000-00AA00389B71}", "{00000001-0000-0010-8000-00AA00389B71}",
                             "{05589F81-C356-11CE-BF01-00AA0055595A}"}) {
        cardhost::Guid guid{};
        cardhost::ParseGuid(text, &guid);
        format.insert(format.end(), guid.begin(), guid.end());
    }
    Put(&format, uint16_t(1));
    Put(&format, uint16_t(2));
    Put(&format, kRate);
    Put(&format, kRate * 4);
    Put(&format, uint16_t(4));
    Put(&format, uint16_t(16));
    Put(&format, uint16_t(0));
    return format;
}

// Channel 0's samples since the last take (16-bit stereo), or empty.
std::vector<int16_t> TakePlayed(cardhost::Client& client) {
    std::vector<uint8_t> data;
    cardhost::PlayedSignalHeader header{};
    if (client.Machine(cardhost::MachineOp::PlayedSignal, 0, 0, &data) != 0 || data.size() < sizeof(header)) {
        return {};
    }
    std::memcpy(&header, data.data(), sizeof(header));
    if (header.containerBytes != 2) {
        return {};
    }
    std::vector<int16_t> samples((data.size() - sizeof(header)) / 2);
    std::memcpy(samples.data(), data.data() + sizeof(header), samples.size() * 2);
    return samples;
}

struct StepResult {
    size_t opened = 0;  // sessions the pin took
    uint32_t underruns = 0;
    size_t frames = 0;     // frames checked
    size_t off = 0;        // frames not the predicted mix
    double cpuMsPerS = 0;  // host CPU while the sessions run
};

StepResult Step(CHostProcess& host, cardhost::Client& client, uint64_t wave, uint32_t count, double seconds) {
    StepResult result;
    std::vector<uint64_t> pins;
    int32_t mix = 0;
    // Enough data for the settling time, the window and a margin.
    const size_t frames = size_t(kRate * (seconds + 1.5));
    for (uint32_t k = 0; k < count; ++k) {
        uint64_t pin = 0;
        if (client.PinOpen(wave, kRenderPin, Format(), &pin) != 0) {
            break;
        }
        pins.push_back(pin);
        const int16_t value = int16_t(kStep * (k % 3 + 1));
        mix += value;
        std::vector<uint8_t> bytes(frames * 4);
        for (size_t i = 0; i < frames * 2; ++i) {
            std::memcpy(&bytes[i * 2], &value, 2);
        }
        if (client.PinWrite(pin, bytes) != 0) {
            break;
        }
    }
    result.opened = pins.size();
    if (result.opened == count) {
        for (uint64_t pin : pins) {
            client.PinState(pin, 3);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        TakePlayed(client);
        const double cpuStart = ProcessCpuSeconds(host.Pid());
        const auto start = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - start < std::chrono::duration<double>(seconds)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            const std::vector<int16_t> played = TakePlayed(client);
            for (size_t i = 0; i + 1 < played.size(); i += 2) {
                ++result.frames;
                result.off += played[i] != mix || played[i + 1] != mix;
            }
        }
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        result.cpuMsPerS = (ProcessCpuSeconds(host.Pid()) - cpuStart) * 1000 / elapsed;
        for (uint64_t pin : pins) {
            cardhost::PinStatusReply status{};
            client.PinStatus(pin, &status);
            result.underruns += status.underruns;
        }
    }
    for (uint64_t pin : pins) {
        client.Close(pin);
    }
    return result;
}

// Opens sessions until one is refused, at most `attempts`; returns how many
// the pin took and the refusal's status (0 when none was refused).
size_t OpenUntilRefused(cardhost::Client& client, uint64_t wave, uint32_t attempts, int32_t* refusal) {
    std::vector<uint64_t> pins;
    *refusal = 0;
    while (pins.size() < attempts && *refusal == 0) {
        uint64_t pin = 0;
        *refusal = client.PinOpen(wave, kRenderPin, Format(), &pin);
        if (*refusal == 0) {
            pins.push_back(pin);
        }
    }
    for (uint64_t pin : pins) {
        client.Close(pin);
    }
    return pins.size();
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 3;
    uint32_t most = 129;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--seconds") == 0) {
            seconds = std::atof(argv[i + 1]);
        } else if (std::strcmp(argv[i], "--max") == 0) {
            most = uint32_t(std::stoul(argv[i + 1]));
        }
    }
    CHostProcess host;
    std::vector<std::string> args = {"--board", "A101", "--test-hooks", "--kernel-version", "5.1.2600"};
    for (const char* setting :
         {"SpDigitalOut:1", "PcmBitDepth:16", "SpeakerConfig:4", "BassManagement:0", "SpeakerCompensation:0"}) {
        args.insert(args.end(), {"--driver-setting", setting});
    }
    if (!host.StartDriver(args)) {
        std::fprintf(stderr, "stream_load: the host did not start\n");
        return 1;
    }
    cardhost::Client client;
    std::vector<cardhost::InterfaceInfo> interfaces;
    uint64_t wave = 0;
    if (!host.Connect(&client) || client.Enumerate({}, &interfaces) != 0) {
        std::fprintf(stderr, "stream_load: no connection to the host\n");
        return 1;
    }
    for (const auto& item : interfaces) {
        if (wave == 0 && item.path.ends_with("\\aa_wave")) {
            client.Open(item.path, &wave);
        }
    }
    if (wave == 0) {
        std::fprintf(stderr, "stream_load: no analog wave filter\n");
        return 1;
    }
    const double idleStart = ProcessCpuSeconds(host.Pid());
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double idle = (ProcessCpuSeconds(host.Pid()) - idleStart) * 1000;

    std::printf("%-8s %8s %10s %10s %10s %14s %16s %6s\n", "streams", "opened", "underruns", "frames", "off mix",
                "host CPU ms/s", "per stream ms/s", "tries");
    uint32_t passed = 0;
    double perStream = 0;
    for (uint32_t count : {1u, 2u, 4u, 8u, 16u, 32u, 48u, 64u, 80u, 96u, 112u, 128u, 129u}) {
        if (count > most) {
            break;
        }
        // The machine is shared: a step is tried up to three times, so that
        // a host starved once by other work does not end the ladder.
        StepResult step;
        bool exact = false;
        int tries = 0;
        while (!exact && tries < 3) {
            step = Step(host, client, wave, count, seconds);
            ++tries;
            exact = step.opened == count && step.underruns == 0 && step.frames >= size_t(kRate * seconds * 0.9) &&
                    step.off == 0;
        }
        const double each = (step.cpuMsPerS - idle) / count;
        std::printf("%-8u %8zu %10u %10zu %10zu %14.1f %16.2f %6d\n", count, step.opened, step.underruns, step.frames,
                    step.off, step.cpuMsPerS, each, tries);
        std::fflush(stdout);
        if (!exact) {
            break;
        }
        passed = count;
        perStream = each;
    }
    std::printf("\nidle host %.1f ms/s; %u streams at once exact, %.2f ms CPU per stream per second\n", idle, passed,
                perStream);
    int32_t refusal = 0;
    const size_t taken = OpenUntilRefused(client, wave, 130, &refusal);
    std::printf("130 opens: %zu taken, then 0x%08X\n", taken, uint32_t(refusal));
    return host.Stop() == 0 ? 0 : 1;
}
