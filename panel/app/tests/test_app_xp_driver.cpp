// The installed control panel program run as Windows XP 64-bit against the
// real driver on A102 told it runs on Windows XP: the mixer monitor it
// starts and closes, the knob that works the card's master volume through
// the card mixer, and the exit when the card is taken away. The test works
// the program by real input and reads the driver's node and the DSP's
// parameter table past the program.
#include "DriverInstance2.h"
#include "installed_program.h"
#include "ui_test.h"

#include <win/devio.h>
#include <win/machine.h>

#include <gtest/gtest.h>

#include <cmath>
#include <map>

namespace {

constexpr ULONG kMachineRemoveCard = 17;
constexpr ULONG kMachineInsertCard = 18;
constexpr wchar_t kMonitorTitle[] = L"MixerMonitor";
constexpr UINT kMixerControlChange = 977;  // MM_MIXM_CONTROL_CHANGE

HWND MonitorWindow() {
    return ::FindWindowW(L"#32770", kMonitorTitle);
}

// ---------------------------------------------------------------- the card's master volume

struct KsProperty {
    GUID set;
    ULONG id;
    ULONG flags;
};
struct KsNodeProperty {
    KsProperty property;
    ULONG node;
    ULONG reserved;
};
struct KsChannelProperty {
    KsNodeProperty node;
    LONG channel;
    ULONG reserved;
};

constexpr DWORD kIoctlKsProperty = 0x002F0003;
constexpr ULONG kGet = 0x1;
constexpr ULONG kTopologyFlag = 0x10000000;
constexpr GUID kTopologySet = {0x720D4AC0, 0x7533, 0x11D0, {0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00}};
constexpr GUID kAudioSet = {0x45FFAAA0, 0x6E1B, 0x11D0, {0xBC, 0xF2, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};
constexpr ULONG kTopologyName = 3;
constexpr ULONG kAudioVolume = 4;

// The card's analog topology filter, opened past the library.
class TopologyFilter {
public:
    explicit TopologyFilter(CDriverInstance2* facade) {
        LxDevicePathRecord path{};
        EXPECT_TRUE(facade->GetDeviceInterfaceDetail(&path));
        m_hFilter =
            win::CreateFileA(path.DevicePath, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        EXPECT_NE(m_hFilter, INVALID_HANDLE_VALUE);
    }
    ~TopologyFilter() {
        if (m_hFilter != INVALID_HANDLE_VALUE)
            win::CloseHandle(m_hFilter);
    }
    TopologyFilter(const TopologyFilter&) = delete;
    TopologyFilter& operator=(const TopologyFilter&) = delete;

    // The node the filter names "Master Volume"; -1 when none of the first
    // 64 does.
    LONG MasterVolumeNode() {
        for (ULONG node = 0; node < 64; ++node) {
            KsNodeProperty p{{kTopologySet, kTopologyName, kGet}, node, 0};
            WCHAR name[128] = {};
            // Nodes without a name answer none.
            if (Send(&p, sizeof p, name, sizeof name - sizeof(WCHAR)) && wcscmp(name, L"Master Volume") == 0)
                return static_cast<LONG>(node);
        }
        return -1;
    }
    // A channel's level in 1/65536 dB.
    bool Volume(ULONG node, LONG channel, LONG* level) {
        KsChannelProperty p{{{kAudioSet, kAudioVolume, kGet | kTopologyFlag}, node, 0}, channel, 0};
        return Send(&p, sizeof p, level, sizeof *level);
    }

private:
    bool Send(void* request, DWORD size, void* out, DWORD outSize) {
        DWORD returned = 0;
        return win::DeviceIoControl(m_hFilter, kIoctlKsProperty, request, size, out, outSize, &returned, nullptr) !=
               FALSE;
    }
    HANDLE m_hFilter = INVALID_HANDLE_VALUE;
};

// The DSP's master gain word for a level in 16.16 dB: the level lowered by
// 3.0781368 dB, taken up to the next point of a grid that runs from -48 dB
// in steps of 100/128 dB, as 2^29 x 10^(dB / 20); silence below the grid,
// 0 above it.
ULONG CoarseMasterGain(LONG level) {
    const ULONG kSilence = 5368;
    if (static_cast<ULONG>(level) == 0x80000000)
        return kSilence;
    const LONGLONG units = static_cast<LONGLONG>(level >> 16) * 10000000 + ((level >> 8) & 0xFF) * 39062LL;
    const LONGLONG x = units + 120000000 - 150781368;
    if (x < -480000000)
        return kSilence;
    for (LONGLONG row = 0; row <= 7600; row += 100) {
        const LONGLONG rowLevel = -480000000 + row * 78125;
        if (rowLevel >= x)
            return static_cast<ULONG>(std::llround(536870912.0 * std::pow(10.0, rowLevel / 1e7 / 20.0)));
    }
    return 0;
}

// Whether the DSP holds the master words both channels' levels give: each
// channel's three words and the two words of the louder channel.
bool DspHoldsMaster(LONG left, LONG right) {
    std::map<ULONG, ULONG> words;
    if (win::DspParametersForTest(&words) != 0)
        return false;
    const ULONG gLeft = CoarseMasterGain(left);
    const ULONG gRight = CoarseMasterGain(right);
    const ULONG gBoth = CoarseMasterGain(std::max(left, right));
    return words[0xD7] == gLeft && words[0xDB] == gLeft && words[0xDD] == gLeft && words[0xD8] == gRight &&
           words[0xDC] == gRight && words[0xDE] == gRight && words[0xD9] == gBoth && words[0xDA] == gBoth;
}

// The process behind a window, opened to wait for its end, read its exit
// code and end what was left running.
HANDLE OpenWindowProcess(HWND hWnd) {
    DWORD pid = 0;
    ::GetWindowThreadProcessId(hWnd, &pid);
    return ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE, FALSE, pid);
}

class AppXpDriverTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(MainWindow(), nullptr) << "a copy of the program is still running";
        ASSERT_EQ(MonitorWindow(), nullptr) << "a mixer monitor is still running";
        ASSERT_TRUE(SUCCEEDED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
        facade = CDriverInstance2::GetInstance();
        ASSERT_NE(facade->GetAudio(), nullptr);
    }
    void TearDown() override {
        CDriverInstance2::DestroyInstance();
        ::CoUninitialize();
    }

    CDriverInstance2* facade = nullptr;
};

}  // namespace

// Before Vista the program starts the mixer monitor beside it, and its knob
// is the card mixer's master volume: each wheel step over it moves the
// volume node by the knob's step, and the DSP's master words follow the
// node's level. The exit closes the monitor.
TEST_F(AppXpDriverTest, TheKnobWorksTheCardMasterVolumeAndTheMonitorComesAndGoes) {
    // Both channels alike and away from the ends, so that steps both ways
    // land inside the range; two thirds of the range is -32 dB exactly, which
    // the program reads back as the value set.
    const DWORD kStart = 43690;
    ASSERT_TRUE(facade->Open(nullptr, nullptr));
    ASSERT_TRUE(facade->SetMasterVolume(kStart, 50));
    ASSERT_TRUE(facade->SetMasterMute(FALSE));
    TopologyFilter filter(facade);
    const LONG node = filter.MasterVolumeNode();
    ASSERT_GE(node, 0);
    auto level = [&](LONG channel) {
        LONG value = 0;
        EXPECT_TRUE(filter.Volume(static_cast<ULONG>(node), channel, &value));
        return value;
    };

    Program program(L"");
    const HWND hMain = ForegroundMainWindow();
    ASSERT_NE(hMain, nullptr);
    HWND hMonitor = nullptr;
    ASSERT_TRUE(uitest::WaitUntil([&] { return (hMonitor = MonitorWindow()) != nullptr; }));
    HANDLE hMonitorProcess = OpenWindowProcess(hMonitor);
    ASSERT_NE(hMonitorProcess, nullptr);
    EXPECT_FALSE(::IsWindowVisible(hMonitor)) << "the monitor stays out of the panel's way";
    EXPECT_EQ(::GetForegroundWindow(), hMain);

    // Without the low-latency channel there is no hook switch: the volume
    // buttons and the mode diamond stand where they stand without it.
    EXPECT_EQ(::GetDlgItem(hMain, 1066), nullptr);
    ::RedrawWindow(hMain, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN);
    RECT rcWindow;
    ::GetWindowRect(hMain, &rcWindow);
    EXPECT_TRUE(uitest::SaveScreenshot(rcWindow, CString(SCREENSHOT_DIR) + L"\\main_window_without_hook_switch.png"));
    const struct {
        int id;
        RECT place;
    } buttons[] = {{1061, {482, 190, 528, 216}}, {1025, {538, 190, 584, 216}}, {1063, {520, 220, 548, 248}},
                   {1064, {492, 236, 520, 264}}, {1062, {548, 236, 576, 264}}, {1065, {520, 252, 548, 280}}};
    for (const auto& button : buttons) {
        RECT rc{};
        ::GetWindowRect(::GetDlgItem(hMain, button.id), &rc);
        ::MapWindowPoints(nullptr, hMain, reinterpret_cast<POINT*>(&rc), 2);
        EXPECT_TRUE(::EqualRect(&rc, &button.place))
            << button.id << " stands at " << rc.left << "," << rc.top << "-" << rc.right << "," << rc.bottom;
    }

    // The knob's centre in the main window's client area.
    POINT knob = {531, 100};
    ::ClientToScreen(hMain, &knob);
    uitest::MouseMoveTo(knob.x, knob.y);

    // A knob step is a 36th of the range from the value rounded, and the
    // knob holds whole values, rounded half away from zero: a step down from
    // 47330 lands on 45510 (45509.58), not 45509. The card mixer spreads the
    // knob's 0 to 65535 evenly over the master node's -96 dB to 0 dB.
    const float kStep = 65535.0f / 36.0f;
    const LONG kMinimum = -96 * 65536;
    const auto levelOf = [&](float knob) {
        return kMinimum + static_cast<LONG>(-static_cast<LONGLONG>(kMinimum) * static_cast<LONG>(knob) / 65535);
    };
    float value = static_cast<float>(kStart);
    LONG before = level(0);
    for (int delta : {WHEEL_DELTA, WHEEL_DELTA, -WHEEL_DELTA, -WHEEL_DELTA, -WHEEL_DELTA}) {
        value = std::round(std::round(value) + (delta > 0 ? kStep : -kStep));
        const LONG expected = levelOf(value);
        uitest::MouseWheel(delta);
        LONG left = before;
        LONG right = before;
        EXPECT_TRUE(uitest::WaitUntil([&] {
            left = level(0);
            right = level(1);
            return left == right && left == expected;
        })) << "wheel "
            << delta << ": " << left << " " << right << ", expected " << expected << " after " << before;
        EXPECT_TRUE(uitest::WaitUntil([&] { return DspHoldsMaster(left, right); }))
            << "levels " << left << " " << right;
        before = left;
    }

    // The system's mixer tells of a change from a thread of its own, so its
    // message may come between a step and the knob's posted notice of it:
    // the step still reaches the card. The wheel is posted here, as real
    // input cannot be placed ahead of that message.
    const HWND hKnob = ::GetDlgItem(hMain, 2630);
    ASSERT_NE(hKnob, nullptr);
    value = std::round(std::round(value) - kStep);
    const LONG expected = levelOf(value);
    ::PostMessageW(hKnob, WM_MOUSEWHEEL, MAKEWPARAM(0, static_cast<WORD>(-WHEEL_DELTA)), MAKELPARAM(knob.x, knob.y));
    ::PostMessageW(hMain, kMixerControlChange, 0, 0);
    LONG left = before;
    EXPECT_TRUE(uitest::WaitUntil([&] {
        left = level(0);
        return left == level(1) && left == expected;
    })) << "a mixer change told between the step and its notice: "
        << left << ", expected " << expected << " after " << before;

    ::PostMessageW(hMain, WM_COMMAND, 32888, 0);
    EXPECT_TRUE(program.Ended());
    const bool ended = uitest::WaitForObject(hMonitorProcess);
    EXPECT_TRUE(ended) << "the exit closes the monitor";
    EXPECT_EQ(MonitorWindow(), nullptr);
    if (!ended)
        ::TerminateProcess(hMonitorProcess, 1);
    ::CloseHandle(hMonitorProcess);
    facade->Close();
}

// The card taken away under the running program: the program learns of it
// from the system, ends on its own without a word and with a clean exit.
TEST_F(AppXpDriverTest, TheProgramEndsCleanlyWhenTheCardIsTakenAway) {
    Program program(L"");
    ASSERT_NE(ForegroundMainWindow(), nullptr);
    ASSERT_TRUE(uitest::WaitUntil([] { return MonitorWindow() != nullptr; }));

    ASSERT_EQ(win::MachineRequestForTest(kMachineRemoveCard, 0, 0), 0);
    EXPECT_TRUE(program.Ended());
    EXPECT_EQ(program.ExitCode(), 0u);
    EXPECT_TRUE(uitest::WaitUntil([] { return MonitorWindow() == nullptr; })) << "the exit closes the monitor";
    if (HWND hMonitor = MonitorWindow())
        ::PostMessageW(hMonitor, WM_CLOSE, 0, 0);
    ASSERT_EQ(win::MachineRequestForTest(kMachineInsertCard, 0, 0), 0);
}
