// The card host with the real driver that a test program's ctest fixture
// started: the seam is pointed at it, instance 0 of the card's analog filter
// is opened, and a window of the test's thread collects the notifications
// the library posts to it.
#pragma once

#include "LxAudio.h"
#include "device/lxdevice.h"

#include <win/devio.h>

#include "test_wait.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

// Points the seam at the card host whose run folder the fixture names in
// TIVEOX_DRIVER_RUN_DIR; false when no fixture named one.
inline bool UseDriverHost() {
    const char* runDir = std::getenv("TIVEOX_DRIVER_RUN_DIR");
    if (runDir == nullptr) {
        return false;
    }
    win::CardHostSettings settings;
    settings.address = "127.0.0.1";
    settings.portFile = std::string(runDir) + "\\port";
    settings.secretFile = std::string(runDir) + "\\secret";
    win::UseCardHost(settings);
    return true;
}

// A window of this thread that collects the notifications it receives.
class NotifyWindow {
public:
    NotifyWindow() { hwnd = CreateWindowExA(0, "STATIC", "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr); }
    ~NotifyWindow() { DestroyWindow(hwnd); }
    NotifyWindow(const NotifyWindow&) = delete;
    NotifyWindow& operator=(const NotifyWindow&) = delete;

    // The sub-codes that arrive within `waits` waits of 100 ms, ending early
    // once `until` arrived.
    std::vector<WPARAM> Drain(int waits, WPARAM until = 0) {
        std::vector<WPARAM> got;
        for (int i = 0; i < waits; ++i) {
            MsgWaitForMultipleObjects(0, nullptr, FALSE, 100, QS_POSTMESSAGE);
            Take(&got);
            if (until != 0 && std::find(got.begin(), got.end(), until) != got.end()) {
                break;
            }
        }
        return got;
    }

    // The sub-codes that arrived until `until` did, waiting for it as long as
    // the case's watchdog allows.
    std::vector<WPARAM> WaitFor(WPARAM until) {
        std::vector<WPARAM> got;
        testwait::WaitUntil([&] {
            MsgWaitForMultipleObjects(0, nullptr, FALSE, 100, QS_POSTMESSAGE);
            Take(&got);
            return std::find(got.begin(), got.end(), until) != got.end();
        });
        return got;
    }

    // The sub-codes already queued, without waiting.
    std::vector<WPARAM> Queued() {
        std::vector<WPARAM> got;
        Take(&got);
        return got;
    }

    ULONG Value() const { return static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(hwnd)); }

    HWND hwnd;

private:
    void Take(std::vector<WPARAM>* got) {
        MSG msg;
        while (PeekMessageA(&msg, hwnd, WM_LXI_NOTIFY, WM_LXI_NOTIFY, PM_REMOVE)) {
            got->push_back(msg.wParam);
        }
    }
};

// Instance 0 of the card, with the window registered for its notifications.
// Every object must be gone at its final Release.
class DriverHostTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(UseDriverHost()) << "the fixture names the card host's run folder in TIVEOX_DRIVER_RUN_DIR";
        device = new CLxDevice;
        device->AddRef();
        ASSERT_EQ(device->QueryInterface(LXCATEGORY_LxAudio, reinterpret_cast<void**>(&category)), S_OK);
        ASSERT_EQ(category->GetInstance(0, &instance), S_OK);
        ASSERT_NE(window.hwnd, nullptr);
        ASSERT_EQ(instance->RegisterNotifyWindow(window.hwnd), S_OK);
    }

    void TearDown() override {
        if (instance != nullptr) {
            EXPECT_EQ(instance->Release(), 0u);
        }
        if (category != nullptr) {
            EXPECT_EQ(category->Release(), 0u);
        }
        if (device != nullptr) {
            EXPECT_EQ(device->Release(), 0u);
        }
    }

    NotifyWindow window;
    CLxDevice* device = nullptr;
    ILxDeviceCategory* category = nullptr;
    ILxDeviceInstance* instance = nullptr;
};
