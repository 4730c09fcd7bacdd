// The speaker-test cases against the real driver: COM, the facade's device
// and a message window for the ends a player tells.
#pragma once

#include "Asio2Impl.h"
#include "SpkTest.h"
#include "DriverInstance2.h"
#include "played_signal.h"
#include "uvek_test_support.h"

#include <win/machine.h>

#include <cardhost/protocol.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <cwchar>
#include <functional>
#include <string>
#include <vector>

// The speaker walks the driver cases play: a channel count, the speaker
// configuration that matches it (DSSPEAKER_STEREO, _QUAD, _5POINT1) and the
// speakers the test page offers there.
struct SpeakerWalk {
    int channels;
    int speakerConfig;
    std::vector<int> speakers;
};

inline const SpeakerWalk kSpeakerWalks[] = {{2, 4, {0, 1}}, {4, 3, {0, 1, 6, 7}}, {6, 6, {0, 1, 2, 3, 6, 7}}};

// The walk of a host that starts in one walk's speaker configuration.
inline void FindHostsWalk(size_t* index) {
    int config = 0;
    ASSERT_TRUE(CDriverInstance2::GetInstance()->GetSpeakerConfig(&config));
    const auto walk = std::find_if(std::begin(kSpeakerWalks), std::end(kSpeakerWalks),
                                   [&](const SpeakerWalk& w) { return w.speakerConfig == config; });
    ASSERT_NE(walk, std::end(kSpeakerWalks)) << "the host starts in configuration " << config;
    *index = size_t(walk - std::begin(kSpeakerWalks));
}

// Waits until the player's stream's feeder has made a pass begun after
// `passes` were counted, or has ended; false when it does neither (a stuck
// feeder). On a card whose clock moves only with the test, each step of the
// clock followed by such a pass keeps the ring from going round unfed.
inline bool FeederCaughtUp(const CWavePlayerUVEK& player, ULONG passes) {
    return testwait::WaitUntil([&] {
        const CAsio2Impl* stream = player.Stream();
        return stream == nullptr || !stream->IsRunning() || stream->FeederPasses() >= passes + 2;
    });
}

class DriverSpeakerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
        ASSERT_NE(CDriverInstance2::GetInstance()->GetAudio(), nullptr);
        window = CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    }
    void TearDown() override {
        DestroyWindow(window);
        CDriverInstance2::DestroyInstance();
        CoUninitialize();
    }

    // The players' end messages once `count` have come.
    std::vector<WPARAM> Ends(size_t count = 1) { return TakeMessages(window, WM_LOWLATENCY_END, count); }
    // The end messages told beyond those taken, without waiting.
    std::vector<WPARAM> MoreEnds() { return PendingMessages(window, WM_LOWLATENCY_END); }

    // What the driver holds in the kernel.
    static cardhost::KernelCounts Kernel() {
        constexpr ULONG kMachineKernelState = 19;
        std::vector<BYTE> data;
        cardhost::KernelCounts counts{};
        EXPECT_EQ(win::MachineRequestForTest(kMachineKernelState, 0, 0, &data), 0);
        if (data.size() >= sizeof(counts)) {
            std::memcpy(&counts, data.data(), sizeof(counts));
        }
        return counts;
    }

    // A panel (the speaker-test peer playing speaker 0's clip with `player`,
    // "lowlatency" or "dsound") killed mid-clip: the host ends what its
    // process held (its stream or pin, ring and mappings; the pool is back
    // where it was, with no finding of the verifier) and the card falls
    // silent: speaker 0's channel is silent while `playNext` plays a clip
    // of speaker 1 to its end. With `holdHandles` this process
    // holds copies of the panel's handles, its socket to the host among
    // them, until that is seen: a dead program's socket left open elsewhere,
    // as Wine's server now and then leaves it.
    void KillPanelMidClip(LPCWSTR player, LPCWSTR folder, bool holdHandles, const std::function<void()>& playNext) {
        // Without the folder's last backslash, which would quote the quote.
        std::wstring peerFolder = folder;
        while (!peerFolder.empty() && peerFolder.back() == L'\\') {
            peerFolder.pop_back();
        }
        const cardhost::KernelCounts before = Kernel();
        wchar_t command[MAX_PATH * 2];
        std::swprintf(command, MAX_PATH * 2, L"panel_speakertest_peer.exe %ls 0 \"%ls\"", player, peerFolder.c_str());
        STARTUPINFOW startup{};
        startup.cb = sizeof(startup);
        PROCESS_INFORMATION process{};
        ASSERT_TRUE(CreateProcessW(nullptr, command, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process));
        // Mid-clip once the clip is heard (a loaded machine starts the peer
        // late).
        const bool heard = HearTone(0, 250.0);
        std::vector<HANDLE> held;
        for (ULONG_PTR value = 4; holdHandles && value < 0x2000; value += 4) {
            HANDLE copy = nullptr;
            if (DuplicateHandle(process.hProcess, reinterpret_cast<HANDLE>(value), GetCurrentProcess(), &copy, 0, FALSE,
                                DUPLICATE_SAME_ACCESS)) {
                held.push_back(copy);
            }
        }
        DWORD exitCode = 0;
        GetExitCodeProcess(process.hProcess, &exitCode);
        TerminateProcess(process.hProcess, 9);
        testwait::WaitForObject(process.hProcess);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
        EXPECT_TRUE(heard) << "the peer's clip did not play (peer: " << exitCode << ")";
        EXPECT_EQ(holdHandles, !held.empty()) << "the peer's handles held";

        cardhost::KernelCounts after = Kernel();
        testwait::WaitUntil([&] { return (after = Kernel()).poolBytes == before.poolBytes; });
        EXPECT_EQ(after.poolBytes, before.poolBytes);
        EXPECT_EQ(after.poolBlocks, before.poolBlocks);
        EXPECT_EQ(after.findings, before.findings);
        // What the card had been given of the killed clip plays out first;
        // from the next clip's first sample on, speaker 0's channel is silent.
        TakePlayed();
        playNext();
        const PlayedSignal next = TakePlayed();
        const std::vector<int> left = next.Channel(0);
        const size_t start = FirstSound(next.Channel(1));
        ASSERT_LT(start, left.size()) << "the next clip played";
        EXPECT_LT(Rms(std::vector<int>(left.begin() + ptrdiff_t(start), left.end())), 1.0)
            << "the killed panel's clip stopped";
        for (HANDLE copy : held) {
            CloseHandle(copy);
        }
    }

    HWND window = nullptr;
};
