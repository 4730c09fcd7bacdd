// What the wireless connection's tests share as its client: a window that
// records the messages the connection posts, the receiver list its callback
// hears, waits that pump the window, this program run again as a second
// process with a connection of its own, and a fixture that sets up the
// network and ASIO stand-ins' settings and takes them down again.
#pragma once

// The receiver's header first: it brings Winsock ahead of windows.h.
#include "virnreceiver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "LxZephon.h"
#include "test_network.h"
#include "asiodrv.h"
#include "virnwire.h"
#include "viru2ve.h"
#include "wireless/asio2ds.h"

namespace zephonclient {

inline void SetKnob(const char* key, const char* name, DWORD value) {
    ASSERT_EQ(RegSetKeyValueA(HKEY_CURRENT_USER, key, name, REG_DWORD, &value, sizeof(value)), ERROR_SUCCESS);
}

// The messages the connection posted to the client window, in order.
inline std::vector<UINT> g_messages;

inline LRESULT CALLBACK ClientWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message >= WM_ZEPHON_RECEIVER_REMOVED && message <= WM_ZEPHON_FORMAT_CHANGED) {
        g_messages.push_back(message);
        return 0;
    }
    return DefWindowProcA(window, message, wParam, lParam);
}

inline HWND MakeWindow(const char* title) {
    WNDCLASSA wc = {};
    wc.lpfnWndProc = ClientWindowProc;
    wc.hInstance = GetModuleHandleA(nullptr);
    wc.lpszClassName = "ZephonClientTestWindow";
    RegisterClassA(&wc);
    return CreateWindowA(wc.lpszClassName, title, WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr, wc.hInstance, nullptr);
}

inline void Pump() {
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
}

// Waits, pumping the window's messages, up to tenths / 10 seconds.
template <typename F>
bool Eventually(F condition, int tenths) {
    for (int i = 0; i < tenths * 10; ++i) {
        Pump();
        if (condition()) {
            return true;
        }
        Sleep(10);
    }
    Pump();
    return condition();
}

inline bool Posted(UINT message) {
    return std::find(g_messages.begin(), g_messages.end(), message) != g_messages.end();
}

// The receivers the client callback last heard of.
inline std::mutex g_listLock;
inline std::vector<ZephonReceiverSummary> g_receivers;

inline void CALLBACK ClientCallback(DWORD code, const void* data, ULONG_PTR value) {
    if (code != 1 && code != 2) {
        return;
    }
    const auto* list = static_cast<const ZephonReceiverSummary*>(data);
    std::lock_guard<std::mutex> lock(g_listLock);
    g_receivers.assign(list, list + value);
}

inline bool Listed(const char* name) {
    std::lock_guard<std::mutex> lock(g_listLock);
    return std::any_of(g_receivers.begin(), g_receivers.end(),
                       [name](const ZephonReceiverSummary& r) { return std::strcmp(r.name, name) == 0; });
}

// This program again as a second process, told the receiver's MAC by the
// environment variable `variable`: its exit code is 0 when its connection
// could not stream to the receiver. The first process pumps its messages
// meanwhile.
inline DWORD RunChild(const char* variable, const BYTE mac[6], DWORD timeoutMs) {
    char self[MAX_PATH];
    GetModuleFileNameA(nullptr, self, MAX_PATH);
    std::string command = std::string("\"") + self + "\"";
    char macText[16];
    std::snprintf(macText, sizeof(macText), "%02X", mac[5]);
    SetEnvironmentVariableA(variable, macText);
    STARTUPINFOA si = {};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi = {};
    const BOOL started =
        CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi);
    SetEnvironmentVariableA(variable, nullptr);
    if (!started) {
        return DWORD(-1);
    }
    while (MsgWaitForMultipleObjects(1, &pi.hProcess, FALSE, timeoutMs, QS_ALLINPUT) == WAIT_OBJECT_0 + 1) {
        Pump();
    }
    DWORD code = DWORD(-1);
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return code;
}

// The second process: a Connection (Make(), then its `connection`) of its
// own selects the receiver, which the first process streams to.
template <typename Connection>
int ChildMain(const char* macText) {
    if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {
        return 2;
    }
    int result = 3;
    {
        Connection c;
        if (SUCCEEDED(c.Make())) {
            HWND window = MakeWindow("second");
            c.connection->Open(window, nullptr);
            c.connection->RefreshReceivers();
            // Its engine is refused, so no event comes to wait for: the select
            // follows the second an engine of its own would take to hear the receiver.
            Sleep(1000);
            BYTE mac[6] = {0x00, 0x1D, 0x43, 0x00, 0x00, BYTE(std::strtoul(macText, nullptr, 16))};
            int index = 5;
            result = c.connection->SelectDevice(mac, &index) == E_FAIL && index == -1 ? 0 : 1;
        }
    }
    CoUninitialize();
    return result;
}

// The child when `variable` is set, else the tests.
template <typename Connection>
int Main(const char* variable, int argc, char** argv) {
    if (const char* mac = std::getenv(variable)) {
        return ChildMain<Connection>(mac);
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

// The client's window and the receiver stand-in, with the network on ports
// of the case's own and the ASIO stand-in's inputs set for the test; the
// waits last up to `waitTenths` / 10 seconds unless a test says otherwise.
class ClientTest : public ::testing::Test {
protected:
    ClientTest(DWORD asioInputs, int waitTenths) : m_asioInputs(asioInputs), m_waitTenths(waitTenths) {}

    void SetUp() override {
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
        SetKnob(VIRN_SETTINGS_KEY, VIRN_NETWORK_PORT, wirelesstest::FreeNetworkPort(4));
        SetKnob(VIRN_SETTINGS_KEY, VIRN_NETWORK_SIZE, 4);
        SetKnob(VIRN_SETTINGS_KEY, VIRN_RECV_TIMEOUT_MS, 50);
        SetKnob(ASIO_STANDIN_SETTINGS_KEY, ASIO_STANDIN_INPUTS, m_asioInputs);
        g_messages.clear();
        g_receivers.clear();
        window = MakeWindow("client");
        ASSERT_NE(window, nullptr);
    }
    // After the test's own connection is gone.
    void TearDown() override {
        receiver.Stop();
        // The bridge program that Open started ends with the test.
        while (HWND bridge = FindWindowA(VIRU2VE_WINDOW_NAME, VIRU2VE_WINDOW_NAME)) {
            SendMessageA(bridge, VIRU2VE_MSG_DESTROY, 0, 0);
            WaitAsio2DsWindowGone(100);
        }
        DestroyWindow(window);
        RegDeleteTreeA(HKEY_CURRENT_USER, VIRN_SETTINGS_KEY);
        RegDeleteTreeA(HKEY_CURRENT_USER, ASIO_STANDIN_SETTINGS_KEY);
        CoUninitialize();
    }

    template <typename F>
    bool Eventually(F condition, int tenths = 0) {
        return zephonclient::Eventually(condition, tenths != 0 ? tenths : m_waitTenths);
    }

    // Lists the receiver and streams to it through the connection `c`.
    void StreamTo(ILxZephonConnection* c, const VirnReceiverConfig& config) {
        ASSERT_EQ(c->RefreshReceivers(), S_OK);
        ASSERT_TRUE(Eventually([&] { return Listed(config.name.c_str()); })) << "the receiver was not listed";
        int index = 5;
        ASSERT_EQ(c->SelectDevice(config.mac, &index), S_OK);
        EXPECT_EQ(index, 0) << "the wireless category lists the converter filter";
        ASSERT_TRUE(Eventually([] { return Posted(WM_ZEPHON_STREAM_STARTED); }));
        ASSERT_TRUE(Eventually([&] { return receiver.Samples().size() >= 4800u * size_t(receiver.Channels()); }));
    }

    HWND window = nullptr;
    VirnReceiver receiver;

private:
    DWORD m_asioInputs;
    int m_waitTenths;
};

}  // namespace zephonclient
