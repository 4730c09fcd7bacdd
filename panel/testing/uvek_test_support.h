// What the low-latency channel's tests share: the channel's log lines caught
// in the test, the analog filter an in-test host lists, and the end
// messages a window receives.
#pragma once

#include "UvekClient.h"
#include "test_wait.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

// {DDA54A40-1E4C-11D1-A050-405705C10000}
inline constexpr GUID kTopologyCategory = {
    0xDDA54A40, 0x1E4C, 0x11D1, {0xA0, 0x50, 0x40, 0x57, 0x05, 0xC1, 0x00, 0x00}};
inline constexpr char kFakeAnalogPath[] =
    "\\\\?\\pci#ven_1b00&dev_7319#4&1&0#{dda54a40-1e4c-11d1-a050-405705c10000}\\aa_topology";
inline constexpr char kFakeInstance[] = "PCI\\VEN_1B00&DEV_7319&SUBSYS_A1025E27&REV_00\\4&1&0";

// The channel's log lines since the last ClearUvekLog, once CaptureUvekLog
// is its sink.
inline std::mutex g_uvekLogLock;
inline std::vector<std::string> g_uvekLog;

inline void CaptureUvekLog(const char* line) {
    std::lock_guard<std::mutex> guard(g_uvekLogLock);
    g_uvekLog.emplace_back(line);
}

inline void ClearUvekLog() {
    std::lock_guard<std::mutex> guard(g_uvekLogLock);
    g_uvekLog.clear();
}

inline bool Logged(const std::string& text) {
    std::lock_guard<std::mutex> guard(g_uvekLogLock);
    for (const std::string& line : g_uvekLog) {
        if (line.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// The driver's freshness lines in `log`, a part of the card host's log. A
// token built with the driver's key on the machine's clock is never forged
// nor ahead of it; the 5 ms it lives are the driver's rule, which a loaded
// machine can outlast between the stamp and the check, never by seconds.
// Returns how many tokens were refused.
inline size_t ExpectOnlyLateTokens(const std::string& log) {
    size_t refused = 0;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("[CUvekSys::CheckFreshness]") == std::string::npos) {
            continue;
        }
        ++refused;
        unsigned long long age = 0;
        EXPECT_EQ(std::sscanf(line.c_str(), "[CUvekSys::CheckFreshness] refused a token %llu units old", &age), 1)
            << line;
        EXPECT_LT(age, 100000000ull) << line;  // 10 s
    }
    return refused;
}

// The window's messages once `count` have come (this thread's window).
inline std::vector<WPARAM> TakeMessages(HWND window, UINT message, size_t count = 1) {
    std::vector<WPARAM> received;
    testwait::WaitUntil([&] {
        MSG msg;
        while (received.size() < count && PeekMessageW(&msg, window, message, message, PM_REMOVE))
            received.push_back(msg.wParam);
        return received.size() == count;
    });
    return received;
}

// The window's messages already posted, without waiting.
inline std::vector<WPARAM> PendingMessages(HWND window, UINT message) {
    std::vector<WPARAM> received;
    MSG msg;
    while (PeekMessageW(&msg, window, message, message, PM_REMOVE))
        received.push_back(msg.wParam);
    return received;
}
