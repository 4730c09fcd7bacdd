// The loopback network a wireless case runs its receivers on: ports of its
// own, so that a case of another test run on the same machine, or a socket
// the system numbered itself, never answers in its place.
#pragma once

// Winsock ahead of windows.h.
#include <winsock2.h>
#include <windows.h>

#include <random>

namespace wirelesstest {

// The first of `size` loopback UDP ports free at this moment, drawn at random
// below the range the system hands out to sockets bound to port 0.
inline DWORD FreeNetworkPort(DWORD size) {
    constexpr DWORD kLowest = 20000, kHighest = 32000;
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) {
        return 0;
    }
    std::random_device random;
    std::uniform_int_distribution<DWORD> draw(kLowest, kHighest - size);
    DWORD first = 0;
    while (first == 0) {
        const DWORD candidate = draw(random);
        bool free = true;
        for (DWORD port = candidate; port < candidate + size && free; ++port) {
            SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
            sockaddr_in address = {};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            address.sin_port = htons(static_cast<u_short>(port));
            free = bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
            closesocket(s);
        }
        first = free ? candidate : 0;
    }
    WSACleanup();
    return first;
}

}  // namespace wirelesstest
