// A client process that holds two connections to a card host, each with a
// running pin session of a wave filter (a render pin with a second queued, a
// capture pin), says "ready" and then waits to be killed. With "shared" a
// child process holds the sockets too and outlives it, until its input ends.
//
//     cardhost_held_client RUN-DIR PORT FILTER-SUFFIX RENDER-PIN CAPTURE-PIN [shared]
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cardhost/client.h"
#include "host_test_util.h"

namespace {

bool OpenSession(cardhost::Client& client, uint16_t port, const std::array<uint8_t, cardhost::kSecretBytes>& secret,
                 const std::string& suffix, uint32_t pinId, bool render) {
    if (!client.Connect(port) || client.Hello(secret) != 0)
        return false;
    std::vector<cardhost::InterfaceInfo> interfaces;
    if (client.Enumerate({}, &interfaces) != 0)
        return false;
    for (const auto& item : interfaces) {
        uint64_t wave = 0;
        uint64_t pin = 0;
        if (item.path.ends_with(suffix))
            return client.Open(item.path, &wave) == 0 &&
                   client.PinOpen(wave, pinId, WaveFormat(1, 48000, 2, 16), &pin) == 0 &&
                   (!render || client.PinWrite(pin, std::vector<uint8_t>(48000 * 4)) == 0) &&
                   client.PinState(pin, 3) == 0;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    std::array<uint8_t, cardhost::kSecretBytes> secret{};
    const bool shared = argc == 7 && std::string(argv[6]) == "shared";
    if ((argc != 6 && !shared) || !cardhost::ReadSecretFile(std::string(argv[1]) + "/secret", &secret))
        return 2;
    const uint16_t port = uint16_t(std::atoi(argv[2]));
    cardhost::Client render;
    cardhost::Client capture;
    if (!OpenSession(render, port, secret, argv[3], uint32_t(std::atoi(argv[4])), true) ||
        !OpenSession(capture, port, secret, argv[3], uint32_t(std::atoi(argv[5])), false))
        return 1;
    if (shared && ::fork() == 0) {
        char byte;
        while (::read(STDIN_FILENO, &byte, 1) > 0) {
        }
        ::_exit(0);
    }
    std::puts("ready");
    std::fflush(stdout);
    // Until the test kills it, or closes its end of the pipe.
    char byte;
    while (::read(STDIN_FILENO, &byte, 1) > 0) {
    }
    return 0;
}
