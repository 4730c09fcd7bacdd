// Behaviour across processes: settings writes that survive a killed writer,
// and registered messages that carry between programs.
#include "KestroAudioCenter.h"
#include "SharedStrings.h"
#include "settings_fixture.h"

#include <gtest/gtest.h>

#include <string>

namespace {

CString PeerPath() {
    wchar_t self[MAX_PATH];
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    CString path(self);
    return path.Left(path.ReverseFind(L'\\') + 1) + L"panel_core_peer.exe";
}

PROCESS_INFORMATION StartPeer(const CString& args) {
    CString command = L"\"" + PeerPath() + L"\" " + args;
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    EXPECT_TRUE(::CreateProcessW(nullptr, command.GetBuffer(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
    command.ReleaseBuffer();
    return pi;
}

class CrossProcess : public SettingsFixture {
protected:
    void ExpectWhole(int keys) {
        std::vector<wchar_t> section(1 << 16);
        ::GetPrivateProfileSectionW(L"Burst", section.data(), static_cast<DWORD>(section.size()), theApp.m_strIniPath);
        int count = 0;
        for (const wchar_t* e = section.data(); *e; e += wcslen(e) + 1) {
            const wchar_t* value = wcschr(e, L'=') + 1;
            EXPECT_TRUE(wcscmp(value, L"old") == 0 || wcscmp(value, L"new") == 0) << CString(e).ToAnsi();
            ++count;
        }
        EXPECT_EQ(count, keys);
        EXPECT_EQ(::GetPrivateProfileIntW(L"Padding1499", L"P", 0, theApp.m_strIniPath), 1u);
    }
};

// The settings file has many sections, each written on its own when the
// file is saved, so that a rewrite in place would stand cut for most of the
// time a write takes. Each kill lands mid-burst.
TEST_F(CrossProcess, WriterKilledMidBurstLeavesEveryKeyOldOrNew) {
    const int kKeys = 1400;
    std::string text = "[Burst]\r\n";
    for (int i = 0; i < kKeys; ++i)
        text += "K" + std::to_string(i) + "=old\r\n";
    for (int i = 0; i < 1500; ++i)
        text += "[Padding" + std::to_string(i) + "]\r\nP=1\r\n";
    WriteSettings(text.c_str());

    CString eventName;
    eventName.Format(L"panel-core-burst-%lu", ::GetCurrentProcessId());
    HANDLE written = ::CreateEventW(nullptr, FALSE, FALSE, eventName);
    ASSERT_NE(written, nullptr);
    for (int kill = 0; kill < 4; ++kill) {
        SCOPED_TRACE(kill);
        PROCESS_INFORMATION pi = StartPeer(L"write \"" + theApp.m_strIniPath + L"\" " + eventName);
        for (int i = 0; i < 3 + 5 * kill; ++i)
            ASSERT_EQ(::WaitForSingleObject(written, 30000), WAIT_OBJECT_0);
        // A reader during the burst never finds the file cut either.
        for (int read = 0; read < 20; ++read) {
            ASSERT_EQ(::WaitForSingleObject(written, 30000), WAIT_OBJECT_0);
            ExpectWhole(kKeys);
        }
        ::TerminateProcess(pi.hProcess, 9);
        ::WaitForSingleObject(pi.hProcess, INFINITE);
        DWORD code = 0;
        ::GetExitCodeProcess(pi.hProcess, &code);
        EXPECT_EQ(code, 9u) << "the writer failed";
        ::CloseHandle(pi.hThread);
        ::CloseHandle(pi.hProcess);
        ExpectWhole(kKeys);
    }
    ::CloseHandle(written);
}

class CRequestWnd : public CWnd {
public:
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override {
        if (message == WM_LX_APP_MONITOR_MAIN_WND) {
            ++m_nRequests;
            return static_cast<LRESULT>(wParam);
        }
        return CWnd::WindowProc(message, wParam, lParam);
    }
    int m_nRequests = 0;
};

TEST(RegisteredMessages, OneNumberPerNameInEveryProcess) {
    EXPECT_GE(WM_LX_APP_MONITOR_MAIN_WND, 0xC000u);
    const UINT all[] = {WM_LX_APP_MONITOR_MAIN_WND, WM_QUORVEL_HIFI,         WM_QUORVEL_HIFI_LED,
                        WM_QUORVEL_USB_DH,          WM_QUORVEL_USB_DH_TO_UI, WM_KESTRO_TRAY_NOTIFICATION};
    for (size_t i = 0; i < 6; ++i)
        for (size_t j = i + 1; j < 6; ++j)
            EXPECT_NE(all[i], all[j]);
    EXPECT_EQ(::RegisterWindowMessageW(L"Quorvel USB DH Message to ui"), WM_QUORVEL_USB_DH_TO_UI);

    CRequestWnd wnd;
    ASSERT_TRUE(wnd.CreateEx(0, nullptr, L"request target", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr));
    CString args;
    args.Format(L"send %llu", static_cast<unsigned long long>(reinterpret_cast<UINT_PTR>(wnd.m_hWnd)));
    PROCESS_INFORMATION pi = StartPeer(args);
    // The peer's SendMessage is served while this thread pumps.
    while (::MsgWaitForMultipleObjects(1, &pi.hProcess, FALSE, 30000, QS_ALLINPUT) == WAIT_OBJECT_0 + 1) {
        MSG msg;
        while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
            ::DispatchMessageW(&msg);
    }
    DWORD code = 0;
    ::GetExitCodeProcess(pi.hProcess, &code);
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
    EXPECT_EQ(code, WM_LX_APP_MONITOR_MAIN_WND);
    EXPECT_EQ(wnd.m_nRequests, 1);
    wnd.DestroyWindow();
}

}  // namespace
