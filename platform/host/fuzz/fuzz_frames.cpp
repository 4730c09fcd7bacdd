// Fuzz target: whatever bytes a signed-in client sends, as frames into one
// connection of a running card host with the test driver behind it. Each
// input is one connection: Hello with the secret, an open wave and topology
// filter, the input, the end of the client's side; the host answers what it
// can delimit and closes. The eight bytes "WAVEHNDL" and "TOPOHNDL" in an
// input stand for the two filters' handles, so requests reach the driver. A reply
// the protocol does not allow, a connection that does not end, a host that
// stops serving other clients, or any sanitizer or verifier report is a
// finding.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "cardhost/client.h"
#include "machine.h"
#include "server.h"
#include "wdk/sim.h"

namespace {

// How long one input's connection may take to end after the client's side has.
constexpr int kEndMilliseconds = 8000;
// Another client checks that the host still serves every so many inputs.
constexpr unsigned kLivenessEvery = 100;

struct Host {
    cardhost::CHostClock clock{false};
    cardhost::CMachine machine{clock};
    cardhost::CServer server{clock};
    std::array<uint8_t, cardhost::kSecretBytes> secret{};
};

Host* g_Host = nullptr;

[[noreturn]] void Finding(const char* what) {
    std::fprintf(stderr, "fuzz_frames: %s\n", what);
    std::abort();
}

bool SignIn(cardhost::Client* client) {
    return client->Connect(g_Host->server.Port()) && client->Hello(g_Host->secret) == 0;
}

bool ReplyAllowed(uint32_t type) {
    switch (cardhost::MessageType(type)) {
    case cardhost::MessageType::EnumReply:
    case cardhost::MessageType::OpenReply:
    case cardhost::MessageType::StatusReply:
    case cardhost::MessageType::IoctlReply:
    case cardhost::MessageType::MapRequest:
    case cardhost::MessageType::UnmapRequest:
    case cardhost::MessageType::EventSignal:
    case cardhost::MessageType::StreamReply:
    case cardhost::MessageType::Error:
        return true;
    default:
        return false;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::string dir = std::filesystem::temp_directory_path().string() + "/cardhost-fuzz-XXXXXX";
    if (::mkdtemp(dir.data()) == nullptr)
        Finding("cannot make a folder for the host");
    // The verifier's findings end the run.
    g_Host = new Host;
    wdk::SetVerifierHandler([](const std::string& finding) {
        std::fprintf(stderr, "fuzz_frames: verifier: %s\n", finding.c_str());
        std::abort();
    });
    cardhost::HostSettings settings;
    settings.prefix = dir + "/prefix";
    settings.runDir = dir + "/run";
    settings.testDriver = true;
    if (!NT_SUCCESS(g_Host->machine.Start(settings)) || !g_Host->server.Start(settings.runDir, 0) ||
        !cardhost::ReadSecretFile(g_Host->server.SecretPath(), &g_Host->secret))
        Finding("the host did not start");
    // Clients disconnected, device removed and driver unloaded before the
    // layer's own state goes at exit.
    std::atexit([] {
        g_Host->server.Stop();
        g_Host->machine.Stop();
        delete g_Host;
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static unsigned inputs = 0;
    cardhost::Client client;
    if (!SignIn(&client))
        Finding("a client cannot sign in");
    std::vector<cardhost::InterfaceInfo> interfaces;
    uint64_t wave = 0;
    uint64_t topology = 0;
    if (client.Enumerate({}, &interfaces) != 0 || interfaces.size() != 5 ||
        client.Open(interfaces[2].path, &wave) != 0 || client.Open(interfaces[1].path, &topology) != 0)
        Finding("the filters do not open");
    std::vector<uint8_t> input(data, data + size);
    for (size_t at = 0; at + 8 <= input.size(); ++at) {
        const bool isWave = std::memcmp(&input[at], "WAVEHNDL", 8) == 0;
        if (isWave || std::memcmp(&input[at], "TOPOHNDL", 8) == 0)
            std::memcpy(&input[at], isWave ? &wave : &topology, 8);
    }
    data = input.data();
    const int socket = client.Socket();
    size_t sent = 0;
    while (sent < size) {
        const ssize_t n = ::send(socket, data + sent, size - sent, MSG_NOSIGNAL);
        if (n <= 0)
            break;  // the host ended the connection early: a frame it could not delimit
        sent += size_t(n);
    }
    ::shutdown(socket, SHUT_WR);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kEndMilliseconds);
    for (;;) {
        pollfd wait = {socket, POLLIN, 0};
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || ::poll(&wait, 1, int(left.count())) <= 0)
            Finding("the connection did not end");
        cardhost::Frame frame;
        cardhost::FrameHeader header{};
        if (!cardhost::ReceiveFrame(socket, &frame, &header)) {
            if (header.magic != 0 && header.magic != cardhost::kFrameMagic)
                Finding("a reply with a wrong magic");
            if (header.length > cardhost::kMaxPayload)
                Finding("a reply longer than the largest frame");
            break;
        }
        if (!ReplyAllowed(frame.type))
            Finding("a reply of a type the host does not send");
    }
    if (++inputs % kLivenessEvery == 0) {
        cardhost::Client watch;
        std::vector<cardhost::InterfaceInfo> interfaces;
        if (!SignIn(&watch) || watch.Enumerate({}, &interfaces) != 0 || interfaces.size() != 5)
            Finding("the host stopped serving");
    }
    return 0;
}
