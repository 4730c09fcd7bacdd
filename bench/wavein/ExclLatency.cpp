// The lowest latency an exclusive stream keeps exact: for each rate, the card
// host is started with the setting "Latency" (ms) at each step of a ladder,
// and a native client plays a ring of each requested size, fed by the
// driver's position in word 1, for the given time (60 s by default). The run
// passes when channel 0 plays every frame the client wrote, in order, with no
// gap; the first passing (latency, frames) per rate is the figure. Beside it,
// the host's CPU per second while the stream runs, over the same host idle.
//
//   wavein_latency [--seconds N] [--rates 48000,192000]
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ProcessCpu.h"
#include "host_process.h"

namespace {

constexpr uint32_t kGroup = 5;
constexpr uint32_t kBlock = 4;  // 16-bit stereo
// Past the default of 20 ms, up to the hardware buffer's 42.7 ms, so that a
// machine whose scheduling cannot keep the default still gives a figure.
const uint32_t kLatencies[] = {2, 3, 5, 10, 20, 30, 40};
const uint32_t kRingMs[] = {5, 10, 20, 40, 80};

// One second of stereo frames, no sample zero and no two alike nearby.
std::vector<uint8_t> Signal(uint32_t rate) {
    std::vector<uint8_t> bytes;
    for (uint32_t i = 0; i < rate * 2; ++i) {
        const int16_t value = int16_t((i * 7919u) % 60000u - 30000 + ((i * 7919u) % 60000u == 30000 ? 1 : 0));
        bytes.push_back(uint8_t(value));
        bytes.push_back(uint8_t(uint16_t(value) >> 8));
    }
    return bytes;
}

struct RunResult {
    bool exact = false;
    double seconds = 0;     // of signal checked
    double cpuMsPerS = 0;   // host CPU while streaming
    double idleMsPerS = 0;  // host CPU idle, same host
};

// Compares what channel 0 played with the signal, across takes.
class Checker {
public:
    explicit Checker(const std::vector<uint8_t>& signal) : m_Signal(signal) {}
    // False at the first byte out of place.
    bool Take(const std::vector<uint8_t>& played) {
        size_t i = 0;
        if (!m_bStarted) {
            while (i + kBlock <= played.size() && std::memcmp(played.data() + i, m_Signal.data(), kBlock) != 0) {
                i += kBlock;
            }
            if (i + kBlock > played.size()) {
                return true;  // still the silence ahead of the stream
            }
            m_bStarted = true;
        }
        for (; i < played.size(); ++i, ++m_Checked) {
            if (played[i] != m_Signal[m_Checked % m_Signal.size()]) {
                Report(played, i);
                return false;
            }
        }
        return true;
    }
    uint64_t Checked() const { return m_Checked; }

private:
    // Where the played signal first left the written one, and where in the
    // signal what was played instead comes from (a repeat, a skip, silence).
    void Report(const std::vector<uint8_t>& played, size_t at) const {
        const size_t frame = at / kBlock * kBlock;
        int32_t found = -1;
        if (frame + kBlock <= played.size()) {
            for (size_t s = 0; s + kBlock <= m_Signal.size(); s += kBlock) {
                if (std::memcmp(m_Signal.data() + s, played.data() + frame, kBlock) == 0) {
                    found = int32_t(s / kBlock);
                    break;
                }
            }
        }
        const uint64_t expected = m_Checked / kBlock;
        std::fprintf(
            stderr, "wavein_latency: frame %llu differs; it holds signal frame %d (expected %llu, %+lld)\n",
            static_cast<unsigned long long>(expected), found,
            static_cast<unsigned long long>(expected % (m_Signal.size() / kBlock)),
            found < 0 ? 0LL
                      : static_cast<long long>(found) - static_cast<long long>(expected % (m_Signal.size() / kBlock)));
    }

public:
private:
    const std::vector<uint8_t>& m_Signal;
    bool m_bStarted = false;
    uint64_t m_Checked = 0;
};

bool TakePlayed(cardhost::Client& client, std::vector<uint8_t>* bytes) {
    std::vector<uint8_t> data;
    if (client.Machine(cardhost::MachineOp::PlayedSignal, 0, 0, &data) != 0 ||
        data.size() < sizeof(cardhost::PlayedSignalHeader)) {
        return false;
    }
    bytes->assign(data.begin() + sizeof(cardhost::PlayedSignalHeader), data.end());
    return true;
}

RunResult Run(uint32_t rate, uint32_t latencyMs, uint32_t frames, double seconds) {
    RunResult result;
    CHostProcess host;
    if (!host.StartDriver(
            {"--board", "A101", "--test-hooks", "--driver-setting", "Latency:" + std::to_string(latencyMs)})) {
        std::fprintf(stderr, "wavein_latency: the host did not start\n");
        return result;
    }
    cardhost::Client client;
    uint64_t filter = 0;
    std::vector<cardhost::InterfaceInfo> interfaces;
    if (!host.Connect(&client) || client.Enumerate({}, &interfaces) != 0) {
        return result;
    }
    for (const auto& item : interfaces) {
        if (item.path.ends_with("\\aa_topology")) {
            client.Open(item.path, &filter);
        }
    }
    const double idleStart = ProcessCpuSeconds(host.Pid());
    std::this_thread::sleep_for(std::chrono::seconds(1));
    result.idleMsPerS = (ProcessCpuSeconds(host.Pid()) - idleStart) * 1000;

    uint64_t object = 0;
    cardhost::SharedRing ring;
    if (filter == 0 || client.UvekCreateObject(filter, kGroup, &object) != 0 ||
        client.UvekCreateStream(filter, kGroup, object, true, {2, rate, kBlock, 16, 1}, &frames) != 0 ||
        client.UvekMap(filter, kGroup, object, kBlock, &ring) != 0 || ring.area == nullptr) {
        std::fprintf(stderr, "wavein_latency: no stream at %u Hz, %u frames\n", rate, frames);
        return result;
    }
    const std::vector<uint8_t> signal = Signal(rate);
    std::vector<uint8_t> twice = signal;
    twice.insert(twice.end(), signal.begin(), signal.end());
    Checker checker(signal);
    std::vector<uint8_t> played;
    TakePlayed(client, &played);  // what start played
    size_t offset = 0;
    uint32_t index = 0;
    for (uint32_t i = 0; i < ring.frames; ++i) {
        std::memcpy(ring.area + 8 + size_t(i) * kBlock, signal.data() + offset, kBlock);
        offset = (offset + kBlock) % signal.size();
    }
    const double cpuStart = ProcessCpuSeconds(host.Pid());
    const auto start = std::chrono::steady_clock::now();
    client.UvekRun(filter, kGroup, object, true);
    auto nextTake = start + std::chrono::milliseconds(250);
    bool exact = true;
    while (exact && std::chrono::steady_clock::now() - start < std::chrono::duration<double>(seconds)) {
        std::this_thread::sleep_for(std::chrono::microseconds(500));
        // The signal repeats each second: fed from two copies, the offset
        // steps back a second before it could run out.
        cardhost::Client::SharedRingFeed(ring, &index, twice, &offset);
        if (offset >= signal.size()) {
            offset -= signal.size();
        }
        if (std::chrono::steady_clock::now() >= nextTake) {
            nextTake += std::chrono::milliseconds(250);
            exact = TakePlayed(client, &played) && checker.Take(played);
        }
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    result.cpuMsPerS = (ProcessCpuSeconds(host.Pid()) - cpuStart) * 1000 / elapsed;
    client.UvekRun(filter, kGroup, object, false);
    client.UvekCloseStream(filter, kGroup, object);
    client.UvekRemoveObject(filter, kGroup, object);
    result.seconds = double(checker.Checked()) / kBlock / rate;
    result.exact = exact && result.seconds >= seconds - 1;
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 60;
    std::vector<uint32_t> rates = {48000, 192000};
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--seconds") == 0) {
            seconds = std::atof(argv[i + 1]);
        } else if (std::strcmp(argv[i], "--rates") == 0) {
            rates.clear();
            std::istringstream list(argv[i + 1]);
            std::string rate;
            while (std::getline(list, rate, ',')) {
                rates.push_back(uint32_t(std::stoul(rate)));
            }
        }
    }
    std::printf("%-8s %10s %10s %8s %12s %14s %14s\n", "rate", "Latency ms", "frames", "exact", "checked s",
                "host CPU ms/s", "idle ms/s");
    for (const uint32_t rate : rates) {
        bool found = false;
        for (const uint32_t latency : kLatencies) {
            for (const uint32_t ringMs : kRingMs) {
                const uint32_t frames = rate / 1000 * ringMs;
                const RunResult run = Run(rate, latency, frames, seconds);
                std::printf("%-8u %10u %10u %8s %12.1f %14.1f %14.1f\n", rate, latency, frames,
                            run.exact ? "yes" : "no", run.seconds, run.cpuMsPerS, run.idleMsPerS);
                std::fflush(stdout);
                if (run.exact) {
                    found = true;
                    break;
                }
            }
            if (found) {
                break;
            }
        }
    }
    return 0;
}
