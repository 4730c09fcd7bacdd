// The card host's round trip against its floor: a kernel-streaming property
// GET through the host (test driver, wave filter, pin 0's data flow) and a
// bare loopback echo that moves the same bytes each way, timed request by
// request in the same run; prints median, p99 and their ratios.
//
//     host_bench [--host PATH] [--requests N]
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "BenchSummary.h"
#include "cardhost/client.h"
#include "host_process.h"

namespace {

constexpr uint32_t kIoctlKsProperty = 0x002F0003;

struct Figures {
    double median;
    double p99;
};

Figures Summarise(std::vector<double> micros) {
    std::sort(micros.begin(), micros.end());
    return {micros[micros.size() / 2], micros[std::min(micros.size() - 1, micros.size() * 99 / 100)]};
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
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--host") == 0)
            program = argv[++i];
        else if (std::strcmp(argv[i], "--requests") == 0)
            requests = std::max(10, std::atoi(argv[++i]));
    }
    CHostProcess host(program);
    if (!host.Start()) {
        std::fprintf(stderr, "host_bench: the card host did not start: %s\n", program.c_str());
        return 1;
    }
    std::vector<double> through;
    std::vector<double> echo;
    size_t replyBytes = 0;
    size_t requestBytes = 0;
    if (!TimeHost(host, requests, &through, &replyBytes, &requestBytes) ||
        !TimeEcho(requests, requestBytes, replyBytes, &echo)) {
        std::fprintf(stderr, "host_bench: a round trip failed\n");
        return 1;
    }
    const Figures h = Summarise(through);
    const Figures e = Summarise(echo);
    std::printf("%-34s %10s %10s\n", "round trip (us), 10% warm-up", "median", "p99");
    std::printf("%-34s %10.1f %10.1f\n", "property GET through the host", h.median, h.p99);
    std::printf("%-34s %10.1f %10.1f\n", "loopback echo, same sizes", e.median, e.p99);
    std::printf("%-34s %10.2f %10.2f\n", "ratio host / echo", h.median / e.median, h.p99 / e.p99);
    BenchSummaryRow("host", "property GET median", "loopback echo", BenchRatio::Time, h.median / e.median);
    BenchSummaryRow("host", "property GET p99", "loopback echo", BenchRatio::Time, h.p99 / e.p99);
    std::printf("(%d requests of %zu bytes, replies of %zu bytes)\n", requests, requestBytes + 16, replyBytes + 16);
    return 0;
}
