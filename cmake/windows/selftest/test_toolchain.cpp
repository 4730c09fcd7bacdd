// Checks that the Windows toolchain's programs run under Wine: threads, windows, the prefix.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

TEST(WindowsToolchain, RunsUnderWineWithThePrefixSystemFolder) {
    // Wine exports its version from ntdll; the tests must never run natively.
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    ASSERT_NE(ntdll, nullptr);
    EXPECT_NE(GetProcAddress(ntdll, "wine_get_version"), nullptr);

    wchar_t system[MAX_PATH] = {};
    ASSERT_GT(GetSystemDirectoryW(system, MAX_PATH), 0u);
    EXPECT_EQ(std::wstring(system), L"C:\\windows\\system32");
}

TEST(WindowsToolchain, PosixThreadsRunConcurrently) {
    std::atomic<int> count{0};
    std::thread a([&] { count.fetch_add(1); });
    std::thread b([&] { count.fetch_add(1); });
    a.join();
    b.join();
    EXPECT_EQ(count.load(), 2);
}

TEST(WindowsToolchain, DesktopTakesATopLevelWindow) {
    HWND hwnd = CreateWindowExW(0, L"STATIC", L"probe", WS_OVERLAPPEDWINDOW, 0, 0, 100, 50, nullptr, nullptr,
                                GetModuleHandleW(nullptr), nullptr);
    ASSERT_NE(hwnd, nullptr);
    RECT rc{};
    EXPECT_TRUE(GetClientRect(hwnd, &rc));
    EXPECT_GT(rc.right, 0);
    DestroyWindow(hwnd);
}

}  // namespace
