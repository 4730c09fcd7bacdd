// cardhost_soak: a long, bounded run against a card host that is already
// running. A client sends random and malformed requests; every 1,000 of
// them another client checks that the host still answers, and how fast;
// meanwhile a hostile client holds half-sent frames, sits on mapping
// requests, opens handles up to its bound, fills client slots and sends
// requests ahead of their answers. Then clients connect, sign in and leave
// over and over. The host's memory is sampled throughout.
//
//   cardhost_soak --run-dir DIR [--requests N] [--cycles N] [--seconds S]
//                 [--hostile] [--seed N] [--memory-bound-kb N]
//
// Exits 0 when every request was answered, every liveness check came within
// 100 ms and the host's memory over the second half of the connect cycles
// grew less than the bound (default 4096 kB).
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cardhost/client.h"

namespace {

using cardhost::Frame;
using cardhost::MessageType;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kIoctlKsProperty = 0x002F0003;
constexpr uint32_t kIoctlKsMethod = 0x002F000F;
constexpr uint32_t kIoctlKsEnableEvent = 0x002F0007;
constexpr uint32_t kIoctlKsDisableEvent = 0x002F000B;
constexpr uint32_t kIoctlMapBlock = 0x00222408;  // the test driver's
constexpr int32_t kQuotaExceeded = int32_t(0xC0000044);
constexpr double kLivenessLimitMs = 100.0;
constexpr int kLivenessEvery = 1000;

// Property sets the driver and the port answer, as raw GUIDs.
const uint8_t kSets[][16] = {
    {0x60, 0x49, 0x13, 0x8C, 0xAD, 0x51, 0xCF, 0x11, 0x87, 0x8A, 0x94, 0xF8, 0x01, 0xC1, 0x00, 0x00},  // Pin
    {0xA0, 0xAA, 0xFF, 0x45, 0x1B, 0x6E, 0xD0, 0x11, 0xBC, 0xF2, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00},  // Audio
    {0x20, 0x09, 0xB2, 0x1D, 0x60, 0x4C, 0xCF, 0x11, 0x87, 0x98, 0xA8, 0x49, 0xDD, 0x5A, 0x4B, 0x00},  // Connection
    {0xC0, 0x66, 0x0F, 0x72, 0xAD, 0x71, 0xCF, 0x11, 0x87, 0x8A, 0x94, 0xF8, 0x01, 0xC1, 0x00, 0x00},  // Topology
    {0x1F, 0x15, 0x09, 0x1C, 0x51, 0x6B, 0xD1, 0x11, 0xA8, 0x4F, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96},  // General
};

struct Options {
    std::string runDir;
    long requests = 1000000;
    long cycles = 200000;
    int seconds = 1800;
    bool hostile = false;
    unsigned seed = 7319;
    long memoryBoundKb = 4096;
};

struct Host {
    uint16_t port = 0;
    std::array<uint8_t, cardhost::kSecretBytes> secret{};
    long pid = 0;
};

long HostRssKb(const Host& host) {
    std::ifstream file("/proc/" + std::to_string(host.pid) + "/status");
    std::string line;
    while (std::getline(file, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

void LimitWaits(int socket, int seconds) {
    timeval timeout{seconds, 0};
    ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
}

bool SignIn(const Host& host, cardhost::Client* client) {
    if (!client->Connect(host.port))
        return false;
    LimitWaits(client->Socket(), 10);
    return client->Hello(host.secret) == 0;
}

template <typename T>
void Append(std::vector<uint8_t>* out, const T& value) {
    const auto* p = reinterpret_cast<const uint8_t*>(&value);
    out->insert(out->end(), p, p + sizeof(T));
}

std::vector<uint8_t> Random(std::mt19937& random, size_t count) {
    std::vector<uint8_t> bytes(count);
    for (uint8_t& b : bytes)
        b = uint8_t(random());
    return bytes;
}

// ------------------------------------------------------------------ liveness

struct Liveness {
    long checks = 0;
    long late = 0;
    long failed = 0;
    double worstMs = 0;
};

void CheckLiveness(const Host& host, std::unique_ptr<cardhost::Client>& watch, Liveness* liveness) {
    ++liveness->checks;
    const auto start = Clock::now();
    std::vector<cardhost::InterfaceInfo> interfaces;
    if (!watch || watch->Enumerate({}, &interfaces) != 0 || interfaces.empty()) {
        ++liveness->failed;
        watch = std::make_unique<cardhost::Client>();
        if (!SignIn(host, watch.get()))
            watch.reset();
        return;
    }
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    liveness->worstMs = std::max(liveness->worstMs, ms);
    if (ms > kLivenessLimitMs)
        ++liveness->late;
}

// ------------------------------------------------------------------ the fuzzing client

struct FuzzCounts {
    long sent = 0;
    long answered = 0;
    long errors = 0;      // answered with a failure status
    long ended = 0;       // connections ended by a frame that could not be delimited (as meant)
    long unanswered = 0;  // a request the host neither answered nor ended the connection for
};

class Fuzzer {
public:
    Fuzzer(const Host& host, unsigned seed) : m_Host(host), m_Random(seed) {}

    // Signs in again after a connection ended; while the hostile client holds
    // every slot the host refuses, so it tries for a few seconds.
    bool Connect() {
        m_Handles.clear();
        for (int attempt = 0;; ++attempt) {
            m_Client = std::make_unique<cardhost::Client>();
            if (SignIn(m_Host, m_Client.get()))
                break;
            if (attempt == 500)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (m_Client->Enumerate({}, &m_Interfaces) != 0 || m_Interfaces.empty())
            return false;
        for (const auto& item : m_Interfaces) {
            uint64_t handle = 0;
            if (m_Client->Open(item.path, &handle) == 0)
                m_Handles.push_back(handle);
        }
        return !m_Handles.empty();
    }

    // One request; false when the connection had to be made again and could not.
    bool Step(FuzzCounts* counts) {
        ++counts->sent;
        const unsigned kind = m_Random() % 100;
        if (kind < 2) {
            // A frame that cannot be delimited: an Error, then the end.
            cardhost::FrameHeader header{kind == 0 ? 0xDEADBEEFu : cardhost::kFrameMagic,
                                         uint32_t(MessageType::DeviceControl), 9, kind == 0 ? 0u : 0xFFFFFFF0u};
            ::send(m_Client->Socket(), &header, sizeof(header), MSG_NOSIGNAL);
            Frame frame;
            while (cardhost::ReceiveFrame(m_Client->Socket(), &frame)) {
            }
            ++counts->ended;
            ++counts->answered;
            return Connect();
        }
        MessageType type;
        std::vector<uint8_t> payload = Request(kind, &type);
        Frame reply;
        if (!m_Client->Transact(type, payload, &reply)) {
            ++counts->unanswered;
            std::fprintf(stderr, "cardhost_soak: request %ld (type %u, %zu bytes) got no answer\n", counts->sent,
                         unsigned(type), payload.size());
            return Connect();
        }
        ++counts->answered;
        int32_t status = 0;
        if (reply.payload.size() >= sizeof(status))
            std::memcpy(&status, reply.payload.data(), sizeof(status));
        if (status < 0)
            ++counts->errors;
        if (type == MessageType::Open && reply.type == uint32_t(MessageType::OpenReply) && status == 0 &&
            reply.payload.size() >= 16) {
            uint64_t handle = 0;
            std::memcpy(&handle, reply.payload.data() + 8, sizeof(handle));
            // Keep a few; close the rest straight away.
            if (m_Handles.size() < 32)
                m_Handles.push_back(handle);
            else
                m_Client->Close(handle);
        }
        return true;
    }

private:
    uint64_t AnyHandle() {
        if (m_Random() % 20 == 0)
            return m_Random() % 4096;
        return m_Handles[m_Random() % m_Handles.size()];
    }

    std::vector<uint8_t> Property() {
        std::vector<uint8_t> input;
        const unsigned pick = m_Random() % (std::size(kSets) + 1);
        const std::vector<uint8_t> set =
            pick < std::size(kSets) ? std::vector<uint8_t>(kSets[pick], kSets[pick] + 16) : Random(m_Random, 16);
        input.insert(input.end(), set.begin(), set.end());
        const uint32_t flags[] = {1, 2, 0x200, 0x10000001, 0x10000002, uint32_t(m_Random())};
        Append(&input, uint32_t(m_Random() % 24));
        Append(&input, flags[m_Random() % std::size(flags)]);
        // KSP_PIN's or KSNODEPROPERTY's words, sometimes more instance bytes.
        const size_t extra = m_Random() % 3 == 0 ? 0 : (m_Random() % 3 == 0 ? m_Random() % 40 : 8);
        for (size_t i = 0; i < extra / 4; ++i)
            Append(&input, uint32_t(m_Random() % 8 == 0 ? m_Random() : m_Random() % 4));
        return input;
    }

    std::vector<uint8_t> Request(unsigned kind, MessageType* type) {
        std::vector<uint8_t> payload;
        if (kind < 50) {
            *type = MessageType::DeviceControl;
            const uint32_t codes[] = {kIoctlKsMethod, kIoctlKsEnableEvent, kIoctlKsDisableEvent, uint32_t(m_Random())};
            const bool property = kind < 40;
            const std::vector<uint8_t> input = property ? Property() : Random(m_Random, m_Random() % 64);
            const std::vector<uint8_t> output = Random(m_Random, m_Random() % 3 == 0 ? 0 : m_Random() % 96);
            Append(&payload, cardhost::IoctlRequest{AnyHandle(), property ? kIoctlKsProperty : codes[m_Random() % 4],
                                                    uint32_t(input.size()), uint32_t(output.size())});
            payload.insert(payload.end(), input.begin(), input.end());
            payload.insert(payload.end(), output.begin(), output.end());
        } else if (kind < 62) {
            *type = MessageType::Open;
            std::string path = m_Interfaces[m_Random() % m_Interfaces.size()].path;
            if (m_Random() % 4 == 0)
                path += m_Random() % 2 == 0 ? "\\{8C134960-51AD-11CF-878A-94F801C10000}" : "\\x";
            const std::vector<uint8_t> extra = Random(m_Random, m_Random() % 2 == 0 ? 0 : m_Random() % 96);
            Append(&payload, cardhost::OpenRequest{uint32_t(path.size())});
            payload.insert(payload.end(), path.begin(), path.end());
            payload.insert(payload.end(), extra.begin(), extra.end());
        } else if (kind < 70) {
            *type = MessageType::Close;
            // Not one of the kept handles: those stay for the requests.
            Append(&payload, cardhost::CloseRequest{m_Random() % 4096});
        } else if (kind < 76) {
            *type = MessageType::EnumInterfaces;
            payload = m_Random() % 2 == 0 ? std::vector<uint8_t>(16) : Random(m_Random, 16);
        } else if (kind < 80) {
            *type = MessageType::Stream;
            const uint16_t channels = uint16_t(1 + m_Random() % 4);
            const uint16_t bits = uint16_t(8 * (1 + m_Random() % 4));
            const uint32_t frames = m_Random() % 64;
            Append(&payload, cardhost::StreamRequest{AnyHandle(), uint32_t(m_Random() % 4),
                                                     uint32_t(8000 + m_Random() % 184000), channels, bits, frames});
            if (m_Random() % 2 == 0) {
                const std::vector<uint8_t> pcm = Random(m_Random, size_t(frames) * channels * bits / 8);
                payload.insert(payload.end(), pcm.begin(), pcm.end());
            }
        } else {
            const MessageType types[] = {MessageType::EnumInterfaces, MessageType::Open,   MessageType::Close,
                                         MessageType::DeviceControl,  MessageType::Stream, MessageType(77),
                                         MessageType::EventSignal};
            *type = types[m_Random() % std::size(types)];
            payload = Random(m_Random, m_Random() % 64);
        }
        return payload;
    }

    const Host& m_Host;
    std::mt19937 m_Random;
    std::unique_ptr<cardhost::Client> m_Client;
    std::vector<cardhost::InterfaceInfo> m_Interfaces;
    std::vector<uint64_t> m_Handles;
};

// ------------------------------------------------------------------ the hostile client

struct HostileCounts {
    long halfFrames = 0;
    long unansweredMaps = 0;
    long handleFloods = 0;
    long idleClients = 0;
    long refusedClients = 0;
    long aheadBursts = 0;
};

// Runs until `stop`, each misbehaviour in turn.
void Hostile(const Host& host, const std::atomic<bool>& stop, HostileCounts* counts) {
    std::vector<std::unique_ptr<cardhost::Client>> held;
    // Frames announced at the largest size, one byte of them sent.
    for (int i = 0; i < 8; ++i) {
        auto client = std::make_unique<cardhost::Client>();
        if (!SignIn(host, client.get()))
            continue;
        const cardhost::FrameHeader header{cardhost::kFrameMagic, uint32_t(MessageType::DeviceControl), 1,
                                           cardhost::kMaxPayload};
        ::send(client->Socket(), &header, sizeof(header), MSG_NOSIGNAL);
        ::send(client->Socket(), "x", 1, MSG_NOSIGNAL);
        held.push_back(std::move(client));
        ++counts->halfFrames;
    }
    // Idle clients up to a few short of the limit; past it, refusals.
    for (int i = 0; i < 60; ++i) {
        auto client = std::make_unique<cardhost::Client>();
        if (!client->Connect(host.port))
            break;
        LimitWaits(client->Socket(), 10);
        if (client->Hello(host.secret) != 0) {
            ++counts->refusedClients;
            break;
        }
        held.push_back(std::move(client));
        ++counts->idleClients;
    }
    // Free a few slots for the rounds below and the other clients.
    held.resize(held.size() > 6 ? held.size() - 6 : held.size());

    std::mt19937 random(99);
    while (!stop) {
        cardhost::Client client;
        if (!SignIn(host, &client)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        std::vector<cardhost::InterfaceInfo> interfaces;
        if (client.Enumerate({}, &interfaces) != 0 || interfaces.empty())
            continue;
        // The wave filter where there is one: the test driver maps a block on request.
        std::string path = interfaces[random() % interfaces.size()].path;
        for (const auto& item : interfaces)
            if (item.path.ends_with("\\wave"))
                path = item.path;
        uint64_t handle = 0;
        if (client.Open(path, &handle) != 0)
            continue;
        // Handles until the bound says no.
        int32_t status = 0;
        for (int i = 0; i < 1000 && status == 0 && !stop; ++i) {
            uint64_t more = 0;
            status = client.Open(path, &more);
        }
        if (status == kQuotaExceeded)
            ++counts->handleFloods;
        // Requests sent ahead of their answers.
        std::vector<uint8_t> request;
        Append(&request, cardhost::IoctlRequest{handle, kIoctlKsProperty, 32, 4});
        request.insert(request.end(), kSets[0], kSets[0] + 16);
        for (uint32_t word : {2u, 1u, 0u, 0u, 0u})
            Append(&request, word);
        for (uint32_t i = 0; i < 100; ++i)
            cardhost::SendFrame(client.Socket(), MessageType::DeviceControl, 5000 + i, request.data(), request.size());
        Frame frame;
        int replies = 0;
        while (replies < 100 && cardhost::ReceiveFrame(client.Socket(), &frame))
            replies += frame.sequence >= 5000 && frame.sequence < 5100 ? 1 : 0;
        ++counts->aheadBursts;
        // A mapping it never answers (where the driver maps on request), then it leaves.
        std::vector<uint8_t> map;
        Append(&map, cardhost::IoctlRequest{handle, kIoctlMapBlock, 0, 8});
        map.resize(map.size() + 8);
        cardhost::SendFrame(client.Socket(), MessageType::DeviceControl, 9000, map.data(), map.size());
        pollfd wait = {client.Socket(), POLLIN, 0};
        if (::poll(&wait, 1, 200) > 0 && cardhost::ReceiveFrame(client.Socket(), &frame) &&
            frame.type == uint32_t(MessageType::MapRequest)) {
            ++counts->unansweredMaps;
            // Sit on it for a while, then go away without an answer.
            for (int i = 0; i < 30 && !stop; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
}

bool ParseOptions(int argc, char** argv, Options* options) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--hostile") {
            options->hostile = true;
            continue;
        }
        if (i + 1 >= argc)
            return false;
        const char* value = argv[++i];
        if (arg == "--run-dir")
            options->runDir = value;
        else if (arg == "--requests")
            options->requests = std::atol(value);
        else if (arg == "--cycles")
            options->cycles = std::atol(value);
        else if (arg == "--seconds")
            options->seconds = std::atoi(value);
        else if (arg == "--seed")
            options->seed = unsigned(std::atol(value));
        else if (arg == "--memory-bound-kb")
            options->memoryBoundKb = std::atol(value);
        else
            return false;
    }
    return !options->runDir.empty();
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!ParseOptions(argc, argv, &options)) {
        std::fputs(
            "usage: cardhost_soak --run-dir DIR [--requests N] [--cycles N] [--seconds S] [--hostile]\n"
            "                     [--seed N] [--memory-bound-kb N]\n",
            stderr);
        return 2;
    }
    Host host;
    host.port = cardhost::ReadPortFile(options.runDir + "/port");
    std::ifstream lock(options.runDir + "/lock");
    lock >> host.pid;
    if (host.port == 0 || host.pid <= 0 || !cardhost::ReadSecretFile(options.runDir + "/secret", &host.secret)) {
        std::fprintf(stderr, "cardhost_soak: no card host is running with the run folder %s\n", options.runDir.c_str());
        return 1;
    }
    const auto deadline = Clock::now() + std::chrono::seconds(options.seconds);
    const auto started = Clock::now();
    const long rssStart = HostRssKb(host);

    // Fuzzing, watched, with the hostile client alongside.
    std::unique_ptr<cardhost::Client> watch = std::make_unique<cardhost::Client>();
    if (!SignIn(host, watch.get()))
        watch.reset();
    Liveness liveness;
    FuzzCounts counts;
    Fuzzer fuzzer(host, options.seed);
    bool connected = fuzzer.Connect();
    std::atomic<bool> stop{false};
    HostileCounts hostile;
    std::thread hostileThread;
    if (options.hostile)
        hostileThread = std::thread([&] { Hostile(host, stop, &hostile); });
    while (connected && counts.sent < options.requests && Clock::now() < deadline) {
        connected = fuzzer.Step(&counts);
        if (counts.sent % kLivenessEvery == 0)
            CheckLiveness(host, watch, &liveness);
    }
    stop = true;
    if (hostileThread.joinable())
        hostileThread.join();
    const double fuzzSeconds = std::chrono::duration<double>(Clock::now() - started).count();
    const long rssAfterFuzz = HostRssKb(host);

    // Connect, sign in, leave.
    long cycles = 0;
    long failedCycles = 0;
    long rssHalf = -1;
    const auto cyclesStarted = Clock::now();
    while (cycles < options.cycles && Clock::now() < deadline) {
        cardhost::Client client;
        if (!client.Connect(host.port) || client.Hello(host.secret) != 0)
            ++failedCycles;
        ++cycles;
        if (cycles == options.cycles / 2)
            rssHalf = HostRssKb(host);
        if (cycles % kLivenessEvery == 0)
            CheckLiveness(host, watch, &liveness);
    }
    // The host reaps the last connections on its own threads.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long rssEnd = HostRssKb(host);
    const double cycleSeconds = std::chrono::duration<double>(Clock::now() - cyclesStarted).count();

    std::printf(
        "fuzz:      %ld requests in %.1f s: %ld answered (%ld with a failure status), %ld connections "
        "ended by undelimitable frames, %ld unanswered\n",
        counts.sent, fuzzSeconds, counts.answered, counts.errors, counts.ended, counts.unanswered);
    if (options.hostile)
        std::printf(
            "hostile:   %ld half-sent 16 MiB frames held, %ld idle clients held, %ld refused at the limit, "
            "%ld handle floods stopped at the bound, %ld bursts of 100 requests ahead, %ld mapping "
            "requests left unanswered\n",
            hostile.halfFrames, hostile.idleClients, hostile.refusedClients, hostile.handleFloods, hostile.aheadBursts,
            hostile.unansweredMaps);
    std::printf("cycles:    %ld connect-Hello-close in %.1f s, %ld failed\n", cycles, cycleSeconds, failedCycles);
    std::printf("liveness:  %ld checks, worst %.2f ms, %ld over %.0f ms, %ld failed\n", liveness.checks,
                liveness.worstMs, liveness.late, kLivenessLimitMs, liveness.failed);
    std::printf(
        "memory:    host RSS %ld kB at start, %ld kB after fuzzing, %ld kB at half the cycles, %ld kB at "
        "the end (bound on the second half: %ld kB)\n",
        rssStart, rssAfterFuzz, rssHalf, rssEnd, options.memoryBoundKb);
    const bool memoryFlat = rssHalf < 0 || rssEnd - rssHalf < options.memoryBoundKb;
    const bool pass = counts.unanswered == 0 && counts.sent >= options.requests && cycles >= options.cycles &&
                      failedCycles == 0 && liveness.late == 0 && liveness.failed == 0 && memoryFlat;
    std::printf("verdict:   %s\n", pass ? "pass" : "FAIL");
    return pass ? 0 : 1;
}
