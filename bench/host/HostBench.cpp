// The card host's round trip against its floor: a kernel-streaming property
// GET through the host (test driver, wave filter, pin 0's data flow) and a
// bare loopback echo that moves the same bytes each way, timed request by
// request, the two taking turns for each repetition; prints median, p99 and
// their ratios (medians of the repetitions), and how often the kernel
// layer's clock thread woke per GET (from its voluntary context switches;
// the same count over the echo, the host idle, beside it).
//
//     host_bench [--host PATH] [--requests N] [--repetitions N]
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchSummary.h"
#include "cardhost/client.h"
#include "host_process.h"

namespace {

constexpr uint32_t kIoctlKsProperty = 0x002F0003;
// The kernel layer names the thread that runs the real-time clock so.
constexpr const char* kClockThreadName = "wdk clock";

struct Figures {
    double median;
    double p99;
};

Figures Summarise(std::vector<double> micros) {
    std::sort(micros.begin(), micros.end());
    return {micros[micros.size() / 2], micros[std::min(micros.size() - 1, micros.size() * 99 / 100)]};
}

// The voluntary context switches so far of the host's thread named `name`
// (each one a sleep the thread woke from), -1 when it has none.
long long VoluntarySwitches(pid_t pid, const std::string& name) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        if (!std::getline(comm, line) || line != name)
            continue;
        std::ifstream status(task.path() / "status");
        while (std::getline(status, line))
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                return std::atoll(line.c_str() + line.find(':') + 1);
    }
    return -1;
}

std::vector<uint8_t> DataflowRequest(uint64_t filter) {
    cardhost::Guid set{};
    cardhost::ParseGuid("8C134960-51AD-11CF-878A-94F801C10000", &set);
    const cardhost::IoctlRequest header{filter, kIoctlKsProperty, 32, 4};
    std::vector<uint8_t> payload(reinterpret_cast<const uint8_t*>(&header),
                                 reinterpret_cast<const uint8_t*>(&header) + sizeof(header));
    payload.insert(payload.end(), set.begin(), set.end());
    for (uint32_t word : {2u, 1u, 0u, 0u, 0u})
        payload.insert(payload.end(), reinterpret_cast<uint8_t*>(&word), reinterpret_cast<uint8_t*>(&word) + 4);
    return payload;
}

bool TimeHost(const CHostProcess& host, int requests, std::vector<double>* micros, size_t* replyBytes,
              size_t* requestBytes) {
    cardhost::Client client;
    if (!host.Connect(&client))
        return false;
    std::vector<cardhost::InterfaceInfo> interfaces;
    uint64_t wave = 0;
    if (client.Enumerate({}, &interfaces) != 0)
        return false;
    for (const auto& item : interfaces)
        if (item.path.ends_with("\\wave") && wave == 0 && client.Open(item.path, &wave) != 0)
            return false;
    const std::vector<uint8_t> request = DataflowRequest(wave);
    *requestBytes = request.size();
    cardhost::Frame reply;
    for (int i = -requests / 10; i < requests; ++i) {
        const auto start = std::chrono::steady_clock::now();
        if (!client.Transact(cardhost::MessageType::DeviceControl, request, &reply) || reply.payload.size() != 12)
            return false;
        const auto end = std::chrono::steady_clock::now();
        if (i >= 0)
            micros->push_back(std::chrono::duration<double, std::micro>(end - start).count());
    }
    *replyBytes = reply.payload.size();
    return true;
}

// The floor: a thread that answers each frame with a frame of the reply's size.
bool TimeEcho(int requests, size_t requestBytes, size_t replyBytes, std::vector<double>* micros) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return false;
    std::thread server([&] {
        const int socket = ::accept(listener, nullptr, nullptr);
        const int one = 1;
        ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        const std::vector<uint8_t> answer(replyBytes);
        cardhost::Frame frame;
        while (cardhost::ReceiveFrame(socket, &frame))
            cardhost::SendFrame(socket, cardhost::MessageType::IoctlReply, frame.sequence, answer.data(),
                                answer.size());
        ::close(socket);
    });
    cardhost::Client client;
    bool ok = client.Connect(ntohs(address.sin_port));
    const std::vector<uint8_t> request(requestBytes);
    cardhost::Frame reply;
    for (int i = -requests / 10; ok && i < requests; ++i) {
        const auto start = std::chrono::steady_clock::now();
        ok = client.Transact(cardhost::MessageType::DeviceControl, request, &reply);
        const auto end = std::chrono::steady_clock::now();
        if (i >= 0)
            micros->push_back(std::chrono::duration<double, std::micro>(end - start).count());
    }
    ::shutdown(client.Socket(), SHUT_RDWR);
    server.join();
    ::close(listener);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    std::string program = CARDHOST_PROGRAM;
    int requests = 10000;
    int repetitions = 1;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--host") == 0)
            program = argv[++i];
        else if (std::strcmp(argv[i], "--requests") == 0)
            requests = std::max(10, std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--repetitions") == 0)
            repetitions = std::max(1, std::atoi(argv[++i]));
    }
    CHostProcess host(program);
    if (!host.Start()) {
        std::fprintf(stderr, "host_bench: the card host did not start: %s\n", program.c_str());
        return 1;
    }
    std::vector<Figures> hosts, echoes;
    std::vector<double> medianRatios, p99Ratios, wakesPerGet, wakesPerEcho;
    size_t replyBytes = 0;
    size_t requestBytes = 0;
    for (int r = 0; r < repetitions; ++r) {
        std::vector<double> through;
        std::vector<double> echo;
        const long long beforeHost = VoluntarySwitches(host.Pid(), kClockThreadName);
        if (!TimeHost(host, requests, &through, &replyBytes, &requestBytes)) {
            std::fprintf(stderr, "host_bench: a round trip through the host failed\n");
            return 1;
        }
        const long long beforeEcho = VoluntarySwitches(host.Pid(), kClockThreadName);
        if (!TimeEcho(requests, requestBytes, replyBytes, &echo)) {
            std::fprintf(stderr, "host_bench: a loopback round trip failed\n");
            return 1;
        }
        const long long afterEcho = VoluntarySwitches(host.Pid(), kClockThreadName);
        // The warm-up's requests count too.
        const double sent = double(requests + requests / 10);
        if (beforeHost >= 0 && afterEcho >= 0) {
            wakesPerGet.push_back(double(beforeEcho - beforeHost) / sent);
            wakesPerEcho.push_back(double(afterEcho - beforeEcho) / sent);
        }
        hosts.push_back(Summarise(through));
        echoes.push_back(Summarise(echo));
        medianRatios.push_back(hosts.back().median / echoes.back().median);
        p99Ratios.push_back(hosts.back().p99 / echoes.back().p99);
    }
    auto median = [](const std::vector<Figures>& figures, double Figures::*field) {
        std::vector<double> values;
        for (const Figures& f : figures)
            values.push_back(f.*field);
        return BenchMedian(values);
    };
    std::printf("%-34s %10s %10s  (medians of %d repetition(s))\n", "round trip (us), 10% warm-up", "median", "p99",
                repetitions);
    std::printf("%-34s %10.1f %10.1f\n", "property GET through the host", median(hosts, &Figures::median),
                median(hosts, &Figures::p99));
    std::printf("%-34s %10.1f %10.1f\n", "loopback echo, same sizes", median(echoes, &Figures::median),
                median(echoes, &Figures::p99));
    std::printf("%-34s %10.2f %10.2f\n", "ratio host / echo", BenchMedian(medianRatios), BenchMedian(p99Ratios));
    if (!wakesPerGet.empty()) {
        std::printf("%-34s %10.3f %10s\n", "clock thread wake-ups per GET", BenchMedian(wakesPerGet), "");
        std::printf("%-34s %10.3f %10s\n", "  the same over the echo (idle)", BenchMedian(wakesPerEcho), "");
    }
    BenchSummaryRow("host", "property GET median", "loopback echo", BenchRatio::Time, medianRatios);
    BenchSummaryRow("host", "property GET p99", "loopback echo", BenchRatio::Time, p99Ratios);
    std::printf("(%d requests of %zu bytes, replies of %zu bytes)\n", requests, requestBytes + 16, replyBytes + 16);
    return 0;
}
