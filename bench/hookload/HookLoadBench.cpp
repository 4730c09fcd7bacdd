// Hooked render streams under load in one card host (the driver TiveoX):
// how many 48 kHz stereo streams it plays at once, each fed by a client
// thread paced by the driver's read position, and the fewest frames (the
// ring a request got) one stream plays steadily on that path. A run is
// steady when every stream's read position moved at 48 kHz (within 0.5 %
// and a ring) for the whole run and no feeder found the reader within a
// quarter ring of its last write.
//
//     hookload_bench [--seconds S] [--max-streams N]   (3 s, 256 streams)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cardhost/client.h"
#include "host_process.h"

namespace {

constexpr uint32_t kGroup = 1;
constexpr uint32_t kRate = 48000;
constexpr uint32_t kBlock = 4;  // stereo, 16 bits

struct Stream {
    uint64_t target = 0;
    cardhost::SharedRing ring;
    uint32_t frames = 0;
};

struct Outcome {
    bool opened = false;
    bool ran = false;
    bool steady = false;
    uint32_t ring = 0;     // the frames the first stream holds (the stream may raise the request)
    double worstRate = 0;  // lowest read rate over the run, in frames a second
    uint32_t closeCalls = 0;
};

uint32_t Position(const Stream& stream) {
    return __atomic_load_n(reinterpret_cast<const uint32_t*>(stream.ring.area + 4), __ATOMIC_ACQUIRE) %
           stream.ring.frames;
}

// Feeds one stream for `seconds`: refills what the reader took, notes how
// close it came, and measures the read rate.
void Feed(const Stream& stream, double seconds, std::atomic<bool>* steady, std::atomic<uint32_t>* closeCalls,
          double* rate) {
    const uint32_t size = stream.ring.frames;
    uint8_t* data = stream.ring.area + 8;
    uint64_t consumed = 0;
    uint64_t written = size;
    uint32_t last = Position(stream);
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::microseconds(500));
        const uint32_t now = Position(stream);
        const uint32_t delta = (now + size - last) % size;
        last = now;
        consumed += delta;
        if (4 * delta >= 3 * uint64_t(size)) {
            closeCalls->fetch_add(1);
        }
        for (; written < consumed + size; ++written) {
            int16_t* frame = reinterpret_cast<int16_t*>(data + (written % size) * kBlock);
            frame[0] = frame[1] = int16_t((written % 96) < 48 ? 2000 : -2000);
        }
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    *rate = double(consumed) / elapsed;
    const double expected = kRate * elapsed;
    if (std::fabs(double(consumed) - expected) > expected * 0.005 + size) {
        steady->store(false);
    }
}

// Opens `count` streams of `frames` requested frames, runs them for
// `seconds` and closes them.
Outcome Run(cardhost::Client& client, uint64_t filter, const std::string& path, uint32_t count, uint32_t frames,
            double seconds) {
    Outcome outcome;
    std::vector<Stream> streams(count);
    bool ok = true;
    for (Stream& stream : streams) {
        stream.frames = frames;
        const cardhost::UvekStreamFormat format = {2, kRate, kBlock, 16, 1};
        ok = ok && client.HookTarget(filter, kGroup, path, &stream.target) == 0 &&
             client.UvekCreateStream(filter, kGroup, stream.target, true, format, &stream.frames) == 0 &&
             client.UvekMap(filter, kGroup, stream.target, kBlock, &stream.ring) == 0 && stream.ring.frames != 0;
        if (!ok) {
            break;
        }
        std::memset(stream.ring.area + 8, 0, size_t(stream.ring.frames) * kBlock);
    }
    outcome.opened = ok;
    outcome.ring = ok && count != 0 ? streams[0].ring.frames : 0;
    if (ok) {
        for (Stream& stream : streams) {
            ok = ok && client.UvekRun(filter, kGroup, stream.target, true) == 0;
        }
    }
    outcome.ran = ok;
    if (ok) {
        std::atomic<bool> steady{true};
        std::atomic<uint32_t> closeCalls{0};
        std::vector<double> rates(count);
        std::vector<std::thread> feeders;
        for (uint32_t i = 0; i < count; ++i) {
            feeders.emplace_back(Feed, std::cref(streams[i]), seconds, &steady, &closeCalls, &rates[i]);
        }
        for (std::thread& feeder : feeders) {
            feeder.join();
        }
        outcome.worstRate = *std::min_element(rates.begin(), rates.end());
        outcome.closeCalls = closeCalls.load();
        outcome.steady = steady.load() && closeCalls.load() == 0;
    }
    for (Stream& stream : streams) {
        if (stream.target != 0) {
            client.UvekCloseStream(filter, kGroup, stream.target);
            client.UvekRemoveObject(filter, kGroup, stream.target);
        }
    }
    return outcome;
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 3.0;
    uint32_t maxStreams = 256;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--seconds") == 0) {
            seconds = std::atof(argv[i + 1]);
        } else if (std::strcmp(argv[i], "--max-streams") == 0) {
            maxStreams = uint32_t(std::atoi(argv[i + 1]));
        }
    }
    CHostProcess host;
    if (!host.StartDriver({"--board", "A101", "--driver-setting", "SpDigitalOut:1", "--driver-setting",
                           "PcmBitDepth:16", "--driver-setting", "SpeakerConfig:4"})) {
        std::fputs("hookload_bench: the card host did not start\n", stderr);
        return 1;
    }
    std::string list;
    host.Cardctl("list topology", &list);
    std::istringstream lines(list);
    std::string category, path, instance, analog;
    while (lines >> category >> path >> instance) {
        if (path.ends_with("\\aa_topology")) {
            analog = path;
        }
    }
    cardhost::Client client;
    uint64_t filter = 0;
    if (analog.empty() || !host.Connect(&client) || client.Open(analog, &filter) != 0) {
        std::fputs("hookload_bench: no analog topology filter\n", stderr);
        return 1;
    }

    std::printf("hooked 48 kHz stereo render streams in one card host, %.1f s a run\n", seconds);
    std::printf("%-10s %-8s %-8s %-13s %-14s %s\n", "streams", "frames", "ring", "steady", "worst rate", "close calls");
    auto report = [](uint32_t count, uint32_t frames, const Outcome& outcome) {
        const char* state = !outcome.opened  ? "open refused"
                            : !outcome.ran   ? "run refused"
                            : outcome.steady ? "yes"
                                             : "no";
        std::printf("%-10u %-8u %-8u %-13s %-14.0f %u\n", count, frames, outcome.ring, state, outcome.worstRate,
                    outcome.closeCalls);
    };
    // Doubling until a run is not steady, then halving the gap.
    uint32_t mostSteady = 0;
    uint32_t firstUnsteady = 0;
    for (uint32_t count = 1; count <= maxStreams; count *= 2) {
        const Outcome outcome = Run(client, filter, analog, count, 0, seconds);
        report(count, 2048, outcome);
        if (!outcome.steady) {
            firstUnsteady = count;
            break;
        }
        mostSteady = count;
    }
    while (firstUnsteady != 0 && firstUnsteady - mostSteady > 1) {
        const uint32_t count = (mostSteady + firstUnsteady) / 2;
        const Outcome outcome = Run(client, filter, analog, count, 0, seconds);
        report(count, 2048, outcome);
        (outcome.steady ? mostSteady : firstUnsteady) = count;
    }
    // A request below what the engine pulls in a period is raised to that:
    // the figure is the ring the fewest steady request got.
    uint32_t fewestFrames = 0;
    uint32_t fewestRing = 0;
    auto note = [&](uint32_t frames, const Outcome& outcome) {
        const bool steady = outcome.opened && outcome.steady;
        if (steady) {
            fewestFrames = frames;
            fewestRing = outcome.ring;
        }
        return steady;
    };
    for (uint32_t frames = 2048; frames >= 32; frames /= 2) {
        const Outcome outcome = Run(client, filter, analog, 1, frames, seconds);
        report(1, frames, outcome);
        note(frames, outcome);
    }
    // Between the fewest steady power of two and its half, to a frame.
    for (uint32_t unsteady = fewestFrames / 2; fewestFrames - unsteady > 1;) {
        const uint32_t frames = (fewestFrames + unsteady) / 2;
        const Outcome outcome = Run(client, filter, analog, 1, frames, seconds);
        report(1, frames, outcome);
        if (!note(frames, outcome)) {
            unsteady = frames;
        }
    }
    std::printf("most steady streams: %u%s; fewest steady frames: %u (%.2f ms; requested %u)\n", mostSteady,
                firstUnsteady == 0 ? " (all tried)" : "", fewestRing, fewestRing * 1000.0 / kRate, fewestFrames);
    client.Close(filter);
    return host.Stop() == 0 ? 0 : 1;
}
