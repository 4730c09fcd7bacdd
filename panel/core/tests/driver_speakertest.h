// The speaker-test cases against the real driver: COM, the facade's device
// and a message window for the ends a player tells.
#pragma once

#include "Asio2Impl.h"
#include "DriverInstance2.h"
#include "uvek_test_support.h"

#include <gtest/gtest.h>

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

    // A clip of about 2 s played out on the wall clock, with room for a
    // loaded machine; a wait ends 300 ms after the ends it waits for.
    static constexpr DWORD kClipEndMs = 6000;

    std::vector<WPARAM> Ends(DWORD ms, size_t count = 1) {
        return WaitForMessages(window, WM_LOWLATENCY_END, ms, count);
    }

    HWND window = nullptr;
};
