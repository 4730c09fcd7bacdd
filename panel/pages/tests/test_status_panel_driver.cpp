// The status panel in the installed program against the real driver on A102:
// where it stands beside the main window, the arrow that slides it and
// keeps its state, dragging it (and not, while the main window is
// minimised), the converter screen while another client streams from the
// converter, the meter while a tone plays on the card, the preset row's
// ellipsis and "*", the movie button that loads its mode file into the
// driver and, pressed again, the user's own values, and the main window's
// smart-volume button on the sound the card plays. Every step is real
// input; the driver is read back through the facade.
#include "DriverInstance2.h"
#include "KestroAudioCenter.h"
#include "LxAudio.h"
#include "MixerSupport.h"
#include "WndTiveoMainSetting.h"
#include "installed_program.h"
#include "record_source.h"
#include "card_tool.h"
#include "played_signal.h"
#include "WeightingTables.h"
#include "ui_test.h"

#include <shlobj.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <optional>
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

// The skin's panel and its place beside the main window.
const int kPanelWidth = 660;
const int kPanelHeight = 300;
const int kOffsetX = 7;
const int kOffsetY = 11;
const int kExpandHeight = 253;
// The arrow's centre: 27-pixel button, 16 from the right, 10 from the bottom.
const POINT kArrow = {kPanelWidth - 16 - 14, kPanelHeight - 10 - 14};

// Where the minimise and information buttons (27 pixels, from 8 below the
// top, left of the close button) show above the collapsed main window.
const POINT kMinimize = {kPanelWidth - 15 - 27 - 29 + 13, 9};
const POINT kInformation = {kPanelWidth - 15 - 27 - 2 * 29 + 13, 9};

// A visible dialog of the program besides the main window and the panel.
HWND OtherDialog(HWND hMain, HWND hPanel) {
    DWORD pid = 0;
    ::GetWindowThreadProcessId(hMain, &pid);
    for (HWND h : uitest::TopWindows(L"#32770")) {
        DWORD owner = 0;
        ::GetWindowThreadProcessId(h, &owner);
        if (owner == pid && h != hMain && h != hPanel && ::IsWindowVisible(h))
            return h;
    }
    return nullptr;
}

// The information panel, once it shows.
HWND InformationPanel() {
    for (HWND h : uitest::TopWindows(L"#32770")) {
        if (::IsWindowVisible(h) && ::GetDlgItem(h, 5062) != nullptr)
            return h;
    }
    return nullptr;
}

RECT WindowRect(HWND h) {
    RECT rc{};
    ::GetWindowRect(h, &rc);
    return rc;
}

// A click at the screen point, the pointer out of the way after.
void ClickAt(int x, int y) {
    uitest::ClickAt(x, y);
    uitest::MouseMoveTo(5, 5);
}

void ClickControl(HWND hMain, int id) {
    RECT rc = WindowRect(::GetDlgItem(hMain, id));
    ClickAt((rc.left + rc.right) / 2, (rc.top + rc.bottom) / 2);
}

// Presses at `grip`, moves 40 pixels left and down in four steps and lets go.
void DragFrom(POINT grip) {
    EXPECT_TRUE(uitest::DragWindow(grip, {grip.x - 40, grip.y + 40}, 4)) << "the window did not follow the drag";
}

bool PanelStandsAt(HWND hMain, HWND hPanel, bool expanded) {
    const RECT main = WindowRect(hMain);
    const RECT panel = WindowRect(hPanel);
    return panel.left == main.left - kOffsetX && panel.top == main.top - kOffsetY - (expanded ? kExpandHeight : 0);
}

RECT Union(HWND a, HWND b) {
    const RECT ra = WindowRect(a), rb = WindowRect(b);
    RECT u;
    ::UnionRect(&u, &ra, &rb);
    return u;
}

// As white as the converter screen's text.
bool IsWhite(DWORD p) {
    return (p & 0xFF) >= 240 && ((p >> 8) & 0xFF) >= 240 && ((p >> 16) & 0xFF) >= 240;
}

// The panel's accent blue over its dark skin, antialiased edges included:
// red under 0.4 of blue (the meter's lit blue has more red).
bool IsAccent(DWORD p) {
    const int b = p & 0xFF, r = (p >> 16) & 0xFF;
    return b >= 80 && r * 10 < b * 4;
}

int CountPixels(const RECT& rc, bool (*is)(DWORD)) {
    const std::vector<DWORD> pixels = uitest::ScreenPixels(rc);
    return static_cast<int>(std::count_if(pixels.begin(), pixels.end(), is));
}

// The lines the web handler's stand-in recorded.
int RecordedLines(const CString& file) {
    FILE* f = _wfopen(file, L"rb");
    if (f == nullptr)
        return 0;
    int lines = 0;
    for (int c = fgetc(f); c != EOF; c = fgetc(f))
        lines += c == '\n';
    fclose(f);
    return lines;
}

// The stand-ins (command interpreters) still running.
int RunningHandlers() {
    HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return -1;
    int count = 0;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Process32FirstW(snapshot, &entry); more; more = ::Process32NextW(snapshot, &entry))
        count += _wcsicmp(entry.szExeFile, L"cmd.exe") == 0;
    ::CloseHandle(snapshot);
    return count;
}

// The preset row's ink, column by column: the rows of each column of the
// screen rectangle that carry the accent blue (red under 0.4 of blue), -1
// where a column has none.
struct RowInk {
    std::vector<int> top, bottom;
    int First() const {
        for (size_t i = 0; i < top.size(); ++i)
            if (top[i] >= 0)
                return static_cast<int>(i);
        return -1;
    }
    int Last() const {
        for (size_t i = top.size(); i-- > 0;)
            if (top[i] >= 0)
                return static_cast<int>(i);
        return -1;
    }
};

RowInk AccentInk(const RECT& rc) {
    const int w = rc.right - rc.left, h = rc.bottom - rc.top;
    RowInk ink{std::vector<int>(w, -1), std::vector<int>(w, -1)};
    const std::vector<DWORD> pixels = uitest::ScreenPixels(rc);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            if (!IsAccent(pixels[static_cast<size_t>(y) * w + x]))
                continue;
            if (ink.top[x] < 0)
                ink.top[x] = y;
            ink.bottom[x] = y;
        }
    }
    return ink;
}

// The columns from first to last that carry ink only within rows
// [fromRow, toRow], in at least `runs` separate runs: the ellipsis' dots on
// the baseline, or the "*" above it.
bool InkWithin(const RowInk& ink, int first, int last, int fromRow, int toRow, int runs) {
    int found = 0;
    bool inRun = false;
    for (int x = std::max(first, 0); x <= last && x < static_cast<int>(ink.top.size()); ++x) {
        if (ink.top[x] < 0) {
            inRun = false;
            continue;
        }
        if (ink.top[x] < fromRow || ink.bottom[x] > toRow)
            return false;
        if (!inRun)
            ++found;
        inRun = true;
    }
    return found >= runs;
}

// The start of the last run of ink columns.
int LastRunStart(const RowInk& ink) {
    int x = ink.Last();
    while (x > 0 && ink.top[x - 1] >= 0)
        --x;
    return x;
}

std::string Describe(const RowInk& ink) {
    std::string text;
    for (size_t x = 0; x < ink.top.size(); ++x)
        text +=
            ink.top[x] < 0 ? std::string(".") : std::to_string(ink.top[x]) + "-" + std::to_string(ink.bottom[x]) + " ";
    return text;
}

// The level meter as the skin's layout puts it, right of the rows: the
// rectangle's bottom, the top of its rows (28 pixels below its top), 7-pixel
// rows and bars 12 pixels wide every 20 pixels from its left.
const int kMeterLeft = 425;
const int kMeterBottom = 235;
const int kMeterRowsTop = 48 + 28;
const int kMeterRowPitch = 7;
const int kMeterRows = 23;
const int kMeterBarPitch = 20;
const int kMeterBarWidth = 12;
const int kFirstReadBar = 0;
const int kBars = 10;

// The rows each bar shows lit, from the bottom, read from the screen; -1 for
// a bar with a lit row above an unlit one. A segment is lit when its bluest
// pixel on its middle line is bluer than the skin beside the bar: an unlit
// segment darkens the skin, a lit one (even row 0's faint blue) brightens
// it.
std::vector<int> MeterRowsOnScreen(const RECT& panel) {
    const RECT rc = {panel.left + kMeterLeft, panel.top + kMeterRowsTop,
                     panel.left + kMeterLeft + kBars * kMeterBarPitch, panel.top + kMeterBottom};
    const int w = rc.right - rc.left;
    const std::vector<DWORD> pixels = uitest::ScreenPixels(rc);
    auto bluest = [&](int y, int fromX, int toX) {
        int most = 0;
        for (int x = fromX; x < toX; ++x)
            most = std::max(most, static_cast<int>(pixels[static_cast<size_t>(y) * w + x] & 0xFF));
        return most;
    };
    std::vector<int> rows;
    for (int bar = kFirstReadBar; bar < kBars; ++bar) {
        const int left = bar * kMeterBarPitch;
        int lit = 0;
        bool broken = false;
        for (int k = 0; k < kMeterRows; ++k) {
            const int top = std::max(kMeterBottom - (k + 1) * kMeterRowPitch + 1, kMeterRowsTop);
            const int y = (top + kMeterBottom - k * kMeterRowPitch - 1) / 2 - kMeterRowsTop;
            const bool on =
                bluest(y, left, left + kMeterBarWidth) >= bluest(y, left + kMeterBarWidth, left + kMeterBarPitch) + 2;
            broken = broken || (on && lit < k);
            lit += on;
        }
        rows.push_back(broken ? -1 : lit);
    }
    return rows;
}

// The rows the engine's levels light, for the bars read from the screen:
// whole decibels toward zero within -40..0, a row every 2 dB above -40.
std::vector<int> MeterRowsOfLevels(const int raw[kBars]) {
    std::vector<int> rows;
    for (int bar = kFirstReadBar; bar < kBars; ++bar) {
        const int db = std::clamp(raw[bar] / 65536, -40, 0);
        rows.push_back((db + 41) / 2);
    }
    return rows;
}

std::string Describe(const std::vector<int>& rows) {
    std::string text;
    for (int n : rows)
        text += std::to_string(n) + " ";
    return text;
}

// A sine tone as a 16-bit stereo WAV file at 48 kHz.
bool WriteTone(const std::string& unixPath, double hz, double amplitude, int ms) {
    const uint32_t rate = 48000, frames = rate / 1000 * static_cast<uint32_t>(ms), bytes = frames * 4;
    std::ofstream file(WindowsPath(unixPath), std::ios::binary | std::ios::trunc);
    auto put = [&](uint32_t v, int size) { file.write(reinterpret_cast<const char*>(&v), size); };
    file.write("RIFF", 4);
    put(36 + bytes, 4);
    file.write("WAVEfmt ", 8);
    put(16, 4);
    put(1, 2);
    put(2, 2);
    put(rate, 4);
    put(rate * 4, 4);
    put(4, 2);
    put(16, 2);
    file.write("data", 4);
    put(bytes, 4);
    for (uint32_t i = 0; i < frames; ++i) {
        const auto sample =
            static_cast<int16_t>(std::lround(amplitude * 32767.0 * std::sin(6.283185307179586 * hz * i / rate)));
        put(static_cast<uint16_t>(sample), 2);
        put(static_cast<uint16_t>(sample), 2);
    }
    return file.good();
}

// A WAV file played on the card's wave filter by the native card control
// tool, at the first of its render pins that takes the file.
class CardPlayer {
public:
    bool Start(const std::string& wav) {
        return m_tool.Start("play",
                            "play() {\n  w=$(c list render | awk '$2 ~ /\\\\aa_wave$/ { print $2 }')\n"
                            "  for pin in 0 1 2 3; do c play \"$w\" $pin '" +
                                wav + "' && return 0; done\n  return 1\n}\n");
    }
    // Whether the play ended; the tool's output with its exit code.
    bool Ended(std::string* output) const { return m_tool.Ended(output); }

private:
    CCardTool m_tool{CARDCTL, STATUS_RUN_DIR, STATUS_WORK_DIR, "play"};
};

// The card's output channel 0 as it plays on, in 16-bit units with the
// fraction its 32-bit words keep, gathered through the test hooks.
class PlayedChannel {
public:
    PlayedChannel() { TakePlayed(); }
    // The peak the channel settles on once it no longer plays `previous`
    // (within 0.05 dB): the same peak in each of the last ten 20 ms windows;
    // 0 when it does not settle in time. What was gathered before is let go.
    double SettledPeakAfter(double previous) {
        m_samples.clear();
        double settled = 0;
        uitest::WaitUntil([&] {
            Gather();
            settled = SteadyPeak();
            return settled > 0 && std::fabs(20.0 * std::log10(settled / std::max(previous, 1e-9))) > 0.05;
        });
        return settled;
    }
    ULONG Rate() const { return m_rate; }
    // The peaks of the last ten 20 ms windows, the latest first.
    std::string LastPeaks() const {
        std::string text;
        const size_t window = m_rate / 50;
        for (size_t w = 0; window != 0 && w < 10 && (w + 1) * window <= m_samples.size(); ++w) {
            const size_t end = m_samples.size() - w * window;
            text += std::to_string(WindowPeak(end - window, end)) + " ";
        }
        return text;
    }

private:
    double WindowPeak(size_t from, size_t to) const {
        double peak = 0;
        for (size_t n = from; n < to; ++n)
            peak = std::max(peak, std::fabs(m_samples[n]));
        return peak;
    }
    void Gather() {
        const PlayedSignal played = TakePlayed();
        const size_t frame = size_t(played.channels) * size_t(played.container);
        for (size_t at = 0; frame != 0 && at + frame <= played.bytes.size(); at += frame) {
            if (played.container == 4) {
                LONG word;
                std::memcpy(&word, played.bytes.data() + at, 4);
                m_samples.push_back(double(word) / 65536.0);
            } else {
                SHORT sample;
                std::memcpy(&sample, played.bytes.data() + at, 2);
                m_samples.push_back(sample);
            }
        }
        if (played.rate != 0)
            m_rate = played.rate;
    }
    // The peak of the last ten 20 ms windows when they all have it, else 0.
    double SteadyPeak() const {
        const size_t window = m_rate / 50;
        if (window == 0 || m_samples.size() < 10 * window)
            return 0;
        double first = -1;
        for (size_t w = 0; w < 10; ++w) {
            const size_t end = m_samples.size() - w * window;
            const double peak = WindowPeak(end - window, end);
            if (first < 0)
                first = peak;
            else if (std::fabs(peak - first) > 1e-4 * first)
                return 0;
        }
        return first;
    }

    std::vector<double> m_samples;
    ULONG m_rate = 0;
};

// The gain smart volume settles on for a steady tone of peak `peak` at `hz`
// on a channel at unity gain, the output at `rate`: the square root of the
// target level (full scale) over the tone's weighted peak, capped by the
// target over the peak and by 8. The weighting is the stage's loudness
// filter, twice the engine's table for its rate (at 48 kHz with its first
// tap made 1).
double SmartVolumeGain(double peak, double hz, ULONG rate) {
    const double kTarget = 32768.0;
    std::complex<double> h = 0;
    for (int k = 0; k < WEIGHTING_TAPS; ++k) {
        double tap = 2.0 * (rate == 48000 ? g_WeightingTable48[k] : g_WeightingTable44[k]);
        if (rate == 48000 && k == 0)
            tap = 1.0;
        h += tap * std::polar(1.0, -2.0 * 3.141592653589793 * hz * k / double(rate));
    }
    return std::min({std::sqrt(kTarget / (peak * std::abs(h))), kTarget / peak, 8.0});
}

double Db(double ratio) {
    return 20.0 * std::log10(ratio);
}

// Both containers' main pages are child 10007: the karaoke one has the
// stage switches.
HWND KaraokeMainPage(HWND hMain) {
    for (HWND h = ::GetWindow(hMain, GW_CHILD); h != nullptr; h = ::GetWindow(h, GW_HWNDNEXT)) {
        if (::GetDlgCtrlID(h) == 10007 && ::GetDlgItem(h, 2905) != nullptr)
            return h;
    }
    return nullptr;
}

// The program's Windows version for one test, put back after.
class ProgramVersionOverride {
public:
    explicit ProgramVersionOverride(LPCWSTR version) {
        wchar_t old[64] = {};
        DWORD size = sizeof old;
        m_bHad =
            ::RegGetValueW(HKEY_CURRENT_USER, kKey, L"Version", RRF_RT_REG_SZ, nullptr, old, &size) == ERROR_SUCCESS;
        m_old = old;
        Write(version);
    }
    ~ProgramVersionOverride() {
        if (m_bHad)
            Write(m_old);
        else
            ::RegDeleteKeyValueW(HKEY_CURRENT_USER, kKey, L"Version");
    }
    ProgramVersionOverride(const ProgramVersionOverride&) = delete;
    ProgramVersionOverride& operator=(const ProgramVersionOverride&) = delete;

private:
    static void Write(const CString& value) {
        EXPECT_EQ(::RegSetKeyValueW(HKEY_CURRENT_USER, kKey, L"Version", REG_SZ, value.GetString(),
                                    static_cast<DWORD>((value.GetLength() + 1) * sizeof(wchar_t))),
                  ERROR_SUCCESS);
    }
    static constexpr const wchar_t* kKey = L"Software\\Wine\\AppDefaults\\KestroAudioCenter.exe";
    bool m_bHad = false;
    CString m_old;
};

// A converter stream of this process, a second client of the library beside
// the program: its start and stop tell the program's window.
class ConverterStream {
public:
    explicit ConverterStream(ILxAudio* audio) {
        if (audio != nullptr)
            audio->QueryInterface(IID_ILxAudioStream, reinterpret_cast<void**>(&m_pStream));
    }
    ~ConverterStream() {
        Stop();
        if (m_pStream != nullptr)
            m_pStream->Release();
    }
    ConverterStream(const ConverterStream&) = delete;
    ConverterStream& operator=(const ConverterStream&) = delete;

    bool Start() {
        return m_pStream != nullptr && m_pStream->OpenStream(&m_pRecord) == S_OK &&
               m_pStream->StartStream(m_pRecord, Discard) == S_OK;
    }
    bool Stop() { return m_pRecord == nullptr || m_pStream->StopStream(&m_pRecord) == S_OK; }

private:
    static void CALLBACK Discard(BYTE*, BYTE*, ULONG) {}

    ILxAudioStream* m_pStream = nullptr;
    LxStreamRecord* m_pRecord = nullptr;
};

class StatusPanelDriverTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(MainWindow(), nullptr) << "a copy of the program is still running";
        ASSERT_TRUE(SUCCEEDED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
        facade = CDriverInstance2::GetInstance();
        ASSERT_NE(facade->GetAudio(), nullptr);
        ::SHCreateDirectoryExW(nullptr, SettingsFolder(), nullptr);
        ASSERT_TRUE(WriteIniString(SettingsIni(), L"CUSTOMER", L"STATUS_PANEL_OPEN", L"false"));
        ::WritePrivateProfileStringW(L"CUSTOMER", L"APP_MODE", nullptr, SettingsIni());
        ::RegSetKeyValueW(HKEY_CURRENT_USER, kProgramX11Key, L"Managed", REG_SZ, L"N", 4);
        uitest::MouseMoveTo(5, 5);
    }
    void TearDown() override {
        if (!m_strAddedPreset.IsEmpty())
            ::DeleteFileW(m_strAddedPreset);
        ::WritePrivateProfileStringW(L"Tiveo", L"Master Preset Title", nullptr, SettingsIni());
        ::WritePrivateProfileStringW(L"CUSTOMER", L"SETTING_TAB_MUSIC_TIVEO", nullptr, SettingsIni());
        m_recorder.reset();
        ::WritePrivateProfileStringW(L"WEB", L"Website", nullptr, SettingsIni());
        ::RegDeleteKeyValueW(HKEY_CURRENT_USER, kProgramX11Key, L"Managed");
        CDriverInstance2::DestroyInstance();
        ::CoUninitialize();
    }
    // Started, shown in front, with its panel.
    bool Start(Program&, HWND* phMain, HWND* phPanel) {
        return uitest::WaitUntil([&] {
            *phMain = MainWindow();
            *phPanel = *phMain != nullptr ? StatusPanelOf(*phMain) : nullptr;
            return *phPanel != nullptr && ::IsWindowVisible(*phMain) && ::GetForegroundWindow() == *phMain;
        });
    }
    // Start, with the main window moved to (200, 400): room above it for the
    // open panel. The closed panel has followed it once this returns true.
    bool StartWithRoomAbove(Program& program, HWND* phMain, HWND* phPanel) {
        if (!Start(program, phMain, phPanel)) {
            return false;
        }
        ::SetWindowPos(*phMain, nullptr, 200, 400, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
        return uitest::WaitUntil(
            [&] { return WindowRect(*phMain).top == 400 && PanelStandsAt(*phMain, *phPanel, false); });
    }
    // Whether the driver's virtual speaker is `enable` in `mode`.
    bool VirtualSpeakerIs(DWORD enable, DWORD mode) {
        DWORD e = 99, m = 99;
        return facade->GetDVSEnable(&e) && facade->GetDVSMode(&m) && e == enable && m == mode;
    }
    void Exit(HWND hMain, Program& program) {
        ::PostMessageW(hMain, WM_COMMAND, 32888, 0);
        EXPECT_TRUE(uitest::WaitUntil([&] { return !::IsWindow(hMain); }))
            << "the main window stays, " << (::IsWindowVisible(hMain) ? "shown" : "hidden");
        EXPECT_TRUE(program.Ended());
    }

    CDriverInstance2* facade = nullptr;
    std::optional<uitest::WebAddressRecorder> m_recorder;
    // A preset file the test put in the user's preset folder.
    CString m_strAddedPreset;
};

TEST_F(StatusPanelDriverTest, TheArrowSlidesThePanelFromBehindTheMainWindowAndKeepsItsState) {
    Program program;
    HWND hMain = nullptr, hPanel = nullptr;
    ASSERT_TRUE(StartWithRoomAbove(program, &hMain, &hPanel));
    RECT panel = WindowRect(hPanel);
    EXPECT_EQ(panel.right - panel.left, kPanelWidth);
    EXPECT_EQ(panel.bottom - panel.top, kPanelHeight);
    // Collapsed, the main window covers the panel; its right column shows.
    const RECT main = WindowRect(hMain);
    const POINT inside = {(main.left + main.right) / 2, main.top + 100};
    EXPECT_EQ(::GetAncestor(::WindowFromPoint(inside), GA_ROOT), hMain);
    const POINT arrow = {panel.left + kArrow.x, panel.top + kArrow.y};
    EXPECT_EQ(::GetAncestor(::WindowFromPoint(arrow), GA_ROOT), hPanel);
    EXPECT_TRUE(
        uitest::SaveScreenshot(Union(hMain, hPanel), CString(SCREENSHOT_DIR) + L"\\status_panel_collapsed.png"));

    ClickAt(arrow.x, arrow.y);
    EXPECT_TRUE(uitest::WaitUntil([&] { return ReadSetting(L"CUSTOMER", L"STATUS_PANEL_OPEN") == L"true"; }));
    EXPECT_TRUE(uitest::WaitUntil([&] { return PanelStandsAt(hMain, hPanel, true); }));
    // Open, the main window is still in front where they meet.
    const POINT meeting = {main.left + 300, main.top + 20};
    EXPECT_TRUE(uitest::WaitUntil([&] { return ::GetAncestor(::WindowFromPoint(meeting), GA_ROOT) == hMain; }));
    ::RedrawWindow(hMain, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN);
    ::RedrawWindow(hPanel, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN);
    EXPECT_TRUE(uitest::SaveScreenshot(Union(hMain, hPanel), CString(SCREENSHOT_DIR) + L"\\status_panel_expanded.png"));

    // Dragging the panel's surface takes the main window along.
    panel = WindowRect(hPanel);
    const RECT before = WindowRect(hMain);
    const POINT grip = {panel.left + kPanelWidth - 20, panel.top + 120};
    ASSERT_EQ(::GetAncestor(::WindowFromPoint(grip), GA_ROOT), hPanel);
    DragFrom(grip);
    // The windows move, and together.
    EXPECT_TRUE(uitest::WaitUntil([&] {
        const RECT now = WindowRect(hMain);
        return now.left <= before.left - 20 && now.top >= before.top + 20;
    })) << "the main window stays at "
        << WindowRect(hMain).left << "," << WindowRect(hMain).top << " from " << before.left << "," << before.top;
    EXPECT_TRUE(uitest::WaitUntil([&] { return PanelStandsAt(hMain, hPanel, true); }));

    panel = WindowRect(hPanel);
    ClickAt(panel.left + kArrow.x, panel.top + kArrow.y);
    EXPECT_TRUE(uitest::WaitUntil([&] { return ReadSetting(L"CUSTOMER", L"STATUS_PANEL_OPEN") == L"false"; }));
    EXPECT_TRUE(uitest::WaitUntil([&] { return PanelStandsAt(hMain, hPanel, false); }));
    Exit(hMain, program);
}

// The open panel's meter follows a tone played on the card: dark before
// it, lit in the rows the engine's levels give while it plays (a louder
// tone lighting more rows in its band's bar), dark again once it ended; the
// levels are read through the facade beside the screen. Then the panel's
// information button opens the information panel over the program, with
// the card's driver in its rows; its close button ends it.
TEST_F(StatusPanelDriverTest, TheMeterFollowsAToneOnTheCardAndTheInformationButtonOpensItsPanel) {
    const std::string work = STATUS_WORK_DIR;
    ::CreateDirectoryA(WindowsPath(work).c_str(), nullptr);
    // 4 kHz falls in the eighth band (bar 7).
    const int kToneBar = 7 - kFirstReadBar;
    const struct {
        const char* what;
        double amplitude;
    } tones[] = {{"quiet", 0.06}, {"loud", 0.3}};
    for (const auto& t : tones)
        ASSERT_TRUE(WriteTone(work + "/" + t.what + ".wav", 4000.0, t.amplitude, 4000)) << t.what;

    Program program;
    HWND hMain = nullptr, hPanel = nullptr;
    ASSERT_TRUE(StartWithRoomAbove(program, &hMain, &hPanel));
    RECT panel = WindowRect(hPanel);
    ClickAt(panel.left + kArrow.x, panel.top + kArrow.y);
    ASSERT_TRUE(uitest::WaitUntil([&] { return PanelStandsAt(hMain, hPanel, true); }));
    panel = WindowRect(hPanel);
    const std::vector<int> dark(kBars - kFirstReadBar, 0);
    std::vector<int> meter;
    auto isDark = [&] { return (meter = MeterRowsOnScreen(panel)) == dark; };
    EXPECT_TRUE(uitest::WaitUntil(isDark)) << "lit before any sound: " << Describe(meter);
    std::vector<int> rowsOf[2];
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(tones[i].what);
        CardPlayer player;
        ASSERT_TRUE(player.Start(work + "/" + tones[i].what + ".wav"));
        // The screen is taken between two reads of the levels that light
        // the same rows, the tone's bar among them: a steady tone's.
        std::vector<int> levels, shownForLevels;
        const bool matched = uitest::WaitUntil([&] {
            int before[kBars] = {}, after[kBars] = {};
            if (!facade->GetMiscSettings(before))
                return false;
            meter = MeterRowsOnScreen(panel);
            if (!facade->GetMiscSettings(after) || MeterRowsOfLevels(after) != MeterRowsOfLevels(before) ||
                MeterRowsOfLevels(after)[kToneBar] == 0)
                return false;
            levels = MeterRowsOfLevels(after);
            shownForLevels = meter;
            return meter == levels;
        });
        EXPECT_TRUE(matched) << "shown " << Describe(shownForLevels) << "for the levels' " << Describe(levels);
        rowsOf[i] = meter;
        EXPECT_TRUE(uitest::SaveScreenshot(
            panel, CString(SCREENSHOT_DIR) + L"\\status_panel_meter_" + CString(tones[i].what) + L".png"));
        std::string output;
        EXPECT_TRUE(uitest::WaitUntil([&] { return player.Ended(&output); })) << output;
        EXPECT_TRUE(output.ends_with("exit 0\n")) << output;
        EXPECT_TRUE(uitest::WaitUntil(isDark)) << "lit after the tone: " << Describe(meter);
    }
    EXPECT_GT(rowsOf[1][kToneBar], rowsOf[0][kToneBar]) << "the louder tone lights no more rows";

    ClickControl(hPanel, 1060);
    HWND hInfo = nullptr;
    const bool shown = uitest::WaitUntil([&] { return (hInfo = InformationPanel()) != nullptr; });
    if (!shown)
        Exit(hMain, program);
    ASSERT_TRUE(shown) << "no information panel";
    wchar_t controller[64] = L"", driver[64] = L"";
    ::GetDlgItemTextW(hInfo, 3603, controller, 64);
    ::GetDlgItemTextW(hInfo, 3602, driver, 64);
    EXPECT_STREQ(controller, L"Pellar Audio Processing Unit");
    EXPECT_NE(driver[0], L'\0') << "no driver version";
    // The program runs as Windows 7 here, and the prefix holds neither the
    // hook service's libraries nor the ASIO driver's.
    wchar_t directx[64] = L"", hook[64] = L"", asio[64] = L"";
    ::GetDlgItemTextW(hInfo, 3604, directx, 64);
    ::GetDlgItemTextW(hInfo, 3605, hook, 64);
    ::GetDlgItemTextW(hInfo, 3606, asio, 64);
    EXPECT_STREQ(directx, L"DirectX 11");
    EXPECT_STREQ(hook, L"N/A");
    EXPECT_STREQ(asio, L"N/A");
    ::RedrawWindow(hInfo, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN);
    EXPECT_TRUE(uitest::SaveScreenshot(WindowRect(hInfo), CString(SCREENSHOT_DIR) + L"\\information_panel.png"));
    ClickControl(hInfo, IDOK);
    EXPECT_TRUE(uitest::WaitUntil([&] { return !::IsWindow(hInfo); }));
    Exit(hMain, program);
}

// The audio road: a tone plays on the card's wave filter while the main
// window's smart-volume button is clicked on and off. Off, the card plays
// the tone as the road gives it; on, the driver's enable follows, the knob
// turns to its smart-volume thumb and the tone comes out at the gain smart
// volume's model gives its level; off again, as before.
TEST_F(StatusPanelDriverTest, SmartVolumeFromTheMainWindowLevelsAToneOnTheCardAsItsModelPredicts) {
    constexpr int kSmartVolume = 1061;
    constexpr double kHz = 1000.0, kAmplitude = 0.1;
    int enable = 1;
    ASSERT_TRUE(facade->GetSmartVolumeEnable(&enable));
    ASSERT_TRUE(enable == 0 || facade->SetSmartVolumeEnable(0));
    // A room would add its tail to the tone the model levels: the road is dry.
    ASSERT_TRUE(facade->SetEnvironment(28));
    const std::string work = STATUS_WORK_DIR;
    ::CreateDirectoryA(WindowsPath(work).c_str(), nullptr);
    ASSERT_TRUE(WriteTone(work + "/smart.wav", kHz, kAmplitude, 8000));

    Program program;
    HWND hMain = nullptr, hPanel = nullptr;
    ASSERT_TRUE(Start(program, &hMain, &hPanel));
    // The knob's face around its centre, in the main window's client area,
    // and its thumb's pixels of the image for each state: the thumb images'
    // fill, grey (200, 200, 200) or blue (79, 179, 255).
    POINT knob = {531, 100};
    ::ClientToScreen(hMain, &knob);
    const RECT face = {knob.x - 45, knob.y - 45, knob.x + 45, knob.y + 45};
    auto isGreyThumb = [](DWORD p) { return (p & 0xFFFFFF) == 0xC8C8C8; };
    auto isBlueThumb = [](DWORD p) { return (p & 0xFFFFFF) == 0x4FB3FF; };
    auto thumbShows = [&](bool (*fill)(DWORD)) {
        return uitest::WaitUntil([&] { return CountPixels(face, fill) >= 40; });
    };
    EXPECT_TRUE(thumbShows(isGreyThumb)) << CountPixels(face, isGreyThumb) << " grey thumb pixels before";
    EXPECT_EQ(CountPixels(face, isBlueThumb), 0);

    PlayedChannel played;
    CardPlayer player;
    ASSERT_TRUE(player.Start(work + "/smart.wav"));
    // Each state's level: the peak the card settles on once the driver
    // holds the state and the card no longer plays the last level.
    auto levelWith = [&](int on, double last) {
        EXPECT_TRUE(uitest::WaitUntil([&] {
            int now = 1 - on;
            return facade->GetSmartVolumeEnable(&now) && now == on;
        })) << "the driver's enable stays at "
            << 1 - on;
        return played.SettledPeakAfter(last);
    };
    // Off, smart volume passes what the stages before it made of the tone:
    // the tone at its amplitude through a plain road, higher or lower where
    // an earlier case left an effect on. That level is the stage's input.
    const double off = levelWith(0, 0.0);
    if (off <= 0) {
        std::string output;
        player.Ended(&output);
        Exit(hMain, program);
        FAIL() << "the card never played the tone steadily (the last windows' peaks: " << played.LastPeaks()
               << "); the player said: " << output;
    }

    ClickControl(hMain, kSmartVolume);
    const double on = levelWith(1, off);
    EXPECT_TRUE(thumbShows(isBlueThumb)) << CountPixels(face, isBlueThumb) << " blue thumb pixels with smart volume";
    EXPECT_EQ(CountPixels(face, isGreyThumb), 0);
    EXPECT_TRUE(uitest::SaveScreenshot(WindowRect(hMain), CString(SCREENSHOT_DIR) + L"\\main_smart_volume_on.png"));
    const double model = SmartVolumeGain(off, kHz, played.Rate());
    std::printf("smart volume at %lu Hz: a peak of %.3f off, %.3f on; a gain of %.5f, the model's %.5f\n",
                played.Rate(), off, on, on / off, model);
    EXPECT_NEAR(Db(on / off), Db(model), 0.02)
        << "on: a peak of " << on << " for " << off << " off, the model's gain " << model;

    ClickControl(hMain, kSmartVolume);
    const double offAgain = levelWith(0, on);
    EXPECT_NEAR(Db(offAgain / off), 0.0, 0.01) << "off again: a peak of " << offAgain << " for " << off;
    EXPECT_TRUE(thumbShows(isGreyThumb)) << CountPixels(face, isGreyThumb) << " grey thumb pixels after";
    EXPECT_EQ(CountPixels(face, isBlueThumb), 0);
    std::string output;
    EXPECT_TRUE(uitest::WaitUntil([&] { return player.Ended(&output); })) << output;
    Exit(hMain, program);
}

// Another client's converter stream takes the panel over: the converter
// screen stands in its status while the stream runs, and a real click on the
// arrow or on the web link does nothing; the stream's stop brings the status
// back, and both work again.
TEST_F(StatusPanelDriverTest, AConverterStreamShowsTheConverterScreenAndBlocksArrowAndLink) {
    ASSERT_TRUE(WriteIniString(SettingsIni(), L"WEB", L"Website", L"http://www.example.com/kestro"));
    const CString opened = SettingsFolder() + L"opened.txt";
    ::DeleteFileW(opened);
    m_recorder.emplace(opened);
    ASSERT_TRUE(m_recorder->IsSet());
    ConverterStream stream(facade->GetAudio());

    Program program;
    HWND hMain = nullptr, hPanel = nullptr;
    ASSERT_TRUE(StartWithRoomAbove(program, &hMain, &hPanel));
    const RECT panel = WindowRect(hPanel);
    const RECT title = {panel.left + 144, panel.top + 104, panel.left + 300, panel.top + 120};
    // The preset row's name in the accent blue (the first master preset).
    const RECT presetRow = {panel.left + 300, panel.top + 99, panel.left + 416, panel.top + 112};
    auto statusShown = [&] { return CountPixels(title, IsWhite) == 0 && CountPixels(presetRow, IsAccent) > 10; };
    auto converterShown = [&] { return CountPixels(title, IsWhite) > 100 && CountPixels(presetRow, IsAccent) == 0; };
    const POINT arrow = {panel.left + kArrow.x, panel.top + kArrow.y};
    const POINT link = {panel.left + 38, panel.top + 38};
    // Collapsed, the main window covers the panel's status and its link: it
    // steps aside while the test looks and clicks, and comes back without
    // being activated. What shows is what the panel painted by itself.
    auto stepAside = [&](const std::function<bool()>& shown, const wchar_t* shot) {
        ::ShowWindow(hMain, SW_HIDE);
        const bool seen = uitest::WaitUntil(shown);
        EXPECT_TRUE(uitest::SaveScreenshot(panel, CString(SCREENSHOT_DIR) + shot));
        EXPECT_EQ(::GetAncestor(::WindowFromPoint(link), GA_ROOT), hPanel);
        return seen;
    };
    auto comeBack = [&] {
        ::ShowWindow(hMain, SW_SHOWNA);
        EXPECT_TRUE(uitest::WaitUntil([&] { return ::IsWindowVisible(hMain) != FALSE; }));
    };
    EXPECT_TRUE(stepAside(statusShown, L"\\status_panel_before_converter.png"))
        << "no status: " << CountPixels(presetRow, IsAccent) << " accent pixels in the preset row";
    comeBack();

    ASSERT_TRUE(stream.Start()) << "no converter stream";
    EXPECT_TRUE(stepAside(converterShown, L"\\status_panel_converter.png"))
        << "no converter screen: " << CountPixels(title, IsWhite) << " white pixels in its title";
    ClickAt(arrow.x, arrow.y);
    ClickAt(link.x, link.y);
    // The information button still works; its panel opening says the clicks
    // before it were handled, before the main window comes back over the
    // link.
    ClickAt(panel.left + kInformation.x, panel.top + kInformation.y);
    HWND hInfo = nullptr;
    const bool info = uitest::WaitUntil([&] { return (hInfo = InformationPanel()) != nullptr; });
    EXPECT_TRUE(info) << "no information panel";
    if (info) {
        ClickControl(hInfo, IDOK);
        EXPECT_TRUE(uitest::WaitUntil([&] { return !::IsWindow(hInfo); }));
    }
    comeBack();
    EXPECT_EQ(ReadSetting(L"CUSTOMER", L"STATUS_PANEL_OPEN"), L"false");
    EXPECT_TRUE(PanelStandsAt(hMain, hPanel, false));

    ASSERT_TRUE(stream.Stop());
    EXPECT_TRUE(stepAside(statusShown, L"\\status_panel_converter_ended.png"))
        << "the converter screen stays: " << CountPixels(title, IsWhite) << " white pixels in its title";
    const std::string before = InputState(hPanel, link);
    ClickAt(link.x, link.y);
    EXPECT_TRUE(uitest::WaitUntil([&] { return RecordedLines(opened) > 0; }))
        << "the link opens nothing after the stream's stop; before the click: " << before
        << "; after: " << InputState(hPanel, link);
    comeBack();
    ClickAt(arrow.x, arrow.y);
    EXPECT_TRUE(uitest::WaitUntil([&] { return ReadSetting(L"CUSTOMER", L"STATUS_PANEL_OPEN") == L"true"; }));
    EXPECT_TRUE(uitest::WaitUntil([&] { return PanelStandsAt(hMain, hPanel, true); }));
    Exit(hMain, program);
    // Whatever handler a click while converting started, the program started
    // it before it ended: once every handler has ended, one address is
    // recorded.
    EXPECT_TRUE(uitest::WaitUntil([] { return RunningHandlers() == 0; }));
    EXPECT_EQ(RecordedLines(opened), 1) << "the link opened while converting";
}

// A preset with a name too long for the preset row, selected at the start:
// the row ends in an ellipsis within its box. A karaoke switch flipped on
// the karaoke page makes the working preset differ from it: the box narrows
// and "*" follows the visible name. The program runs as Windows XP with the
// microphone as the card mixer's recording source, so the karaoke page's
// switches are enabled.
TEST_F(StatusPanelDriverTest, ALongPresetNameEndsInAnEllipsisAndAModifiedPresetShowsAStar) {
    ProgramVersionOverride xp(L"winxp64");
    ASSERT_NO_FATAL_FAILURE(SelectRecordSource(true));
    const CString name = L"WWWWWWWWWWWWWWWWWWWW";
    const CString store = GetAppDataFolder(L"") + L"KESTRO\\Tiveo\\";
    ::SHCreateDirectoryExW(nullptr, store, nullptr);
    CString programDir = PROGRAM_PATH;
    programDir = programDir.Left(programDir.ReverseFind(L'\\') + 1);
    m_strAddedPreset = store + name + L".preset";
    ASSERT_TRUE(::CopyFileW(programDir + L"Tiveo\\Rock.preset", m_strAddedPreset, FALSE));
    ASSERT_TRUE(WriteIniString(SettingsIni(), L"Tiveo", L"Master Preset Title", name));
    ASSERT_TRUE(WriteIniString(SettingsIni(), L"CUSTOMER", L"SETTING_TAB_MUSIC_TIVEO", L"1"));

    Program program;
    HWND hMain = nullptr, hPanel = nullptr;
    ASSERT_TRUE(StartWithRoomAbove(program, &hMain, &hPanel));
    HWND hPage = nullptr;
    const bool page = uitest::WaitUntil([&] {
        hPage = KaraokeMainPage(hMain);
        return hPage != nullptr && ::IsWindowVisible(hPage) && ::IsWindowEnabled(::GetDlgItem(hPage, 2905));
    });
    if (!page)
        Exit(hMain, program);
    ASSERT_TRUE(page) << "no karaoke page with its switches enabled";

    // Open, the panel's status stands above the main window.
    RECT panel = WindowRect(hPanel);
    ClickAt(panel.left + kArrow.x, panel.top + kArrow.y);
    ASSERT_TRUE(uitest::WaitUntil([&] { return PanelStandsAt(hMain, hPanel, true); }));
    panel = WindowRect(hPanel);
    // The row's box from DSP_MODE_POS, a little wider for the "*".
    const int x0 = 300, y0 = 99;
    const RECT row = {panel.left + x0, panel.top + y0 - 2, panel.left + x0 + 130, panel.top + y0 + 16};
    // The row is checked once it shows as expected or the wait ends.
    auto look = [&](const wchar_t* shot, const std::function<bool(const RowInk&)>& shown) {
        RowInk ink;
        uitest::WaitUntil([&] {
            ink = AccentInk(row);
            return shown(ink);
        });
        RECT status = {panel.left + 60, panel.top + 60, panel.left + 470, panel.top + 270};
        EXPECT_TRUE(uitest::SaveScreenshot(status, CString(SCREENSHOT_DIR) + shot));
        return ink;
    };
    // The name's "W"s give the cap height and the baseline.
    int capTop = 0, baseline = 0;
    auto glyphs = [&](const RowInk& ink) {
        const int first = ink.First();
        if (first < 0 || first > 3)
            return false;
        capTop = ink.top[first];
        baseline = ink.bottom[first];
        for (int x = first; x < first + 8; ++x) {
            if (ink.top[x] >= 0) {
                capTop = std::min(capTop, ink.top[x]);
                baseline = std::max(baseline, ink.bottom[x]);
            }
        }
        return baseline - capTop >= 5;
    };
    // Unmodified: the name is cut within 116 pixels, and its last glyph is
    // the ellipsis: dots on the baseline.
    const RowInk plain = look(L"\\status_panel_preset_long.png", [&](const RowInk& ink) {
        return glyphs(ink) && ink.Last() <= 116 &&
               InkWithin(ink, ink.Last() - 8, ink.Last(), baseline - 2, baseline, 3);
    });
    EXPECT_TRUE(glyphs(plain) && plain.Last() <= 116 && plain.Last() >= 100)
        << "the name is not cut to its box: " << Describe(plain);
    EXPECT_TRUE(InkWithin(plain, plain.Last() - 8, plain.Last(), baseline - 2, baseline, 3))
        << "no ellipsis at the end: " << Describe(plain);

    // A stage switch flipped: the working preset differs from the selected.
    // The page's preset box marks the change: the click was handled.
    const RECT rcCheck = WindowRect(::GetDlgItem(hPage, 2905));
    const RECT rcCombo = WindowRect(::GetDlgItem(hPage, CWndTiveoMainSetting::kPresetComboId));
    const std::vector<DWORD> combo = uitest::ScreenPixels(rcCombo);
    ClickAt((rcCheck.left + rcCheck.right) / 2, (rcCheck.top + rcCheck.bottom) / 2);
    EXPECT_TRUE(uitest::WaitUntil([&] { return uitest::ScreenPixels(rcCombo) != combo; }))
        << "the switch changed nothing";
    // Cut within 104 pixels, and "*" after the dots, above the baseline.
    auto starred = [&](const RowInk& ink) {
        const int star = LastRunStart(ink);
        return glyphs(ink) && ink.Last() <= 116 && star <= 106 &&
               InkWithin(ink, star, ink.Last(), capTop - 1, (capTop + baseline) / 2 + 1, 1) &&
               InkWithin(ink, star - 12, star - 1, baseline - 2, baseline, 3);
    };
    const RowInk modified = look(L"\\status_panel_preset_modified.png", starred);
    EXPECT_TRUE(starred(modified)) << "no \"*\" after the cut name: " << Describe(modified);
    EXPECT_LT(LastRunStart(modified), plain.Last()) << "the box did not narrow";

    // Ending, the program asks whether to save the changed preset: not now.
    ::PostMessageW(hMain, WM_COMMAND, 32888, 0);
    HWND hAsk = nullptr;
    EXPECT_TRUE(uitest::WaitUntil([&] { return (hAsk = OtherDialog(hMain, hPanel)) != nullptr; }))
        << "no question about the changed preset";
    if (hAsk != nullptr)
        ::PostMessageW(hAsk, WM_COMMAND, IDCANCEL, 0);
    EXPECT_TRUE(program.Ended());
}

// A minimised main window takes the panel out of sight; dragged all the
// same, the panel leaves the main window where it is, and the restored main
// window has it back at its side.
TEST_F(StatusPanelDriverTest, DraggingThePanelLeavesAMinimisedMainWindowAlone) {
    Program program;
    HWND hMain = nullptr, hPanel = nullptr;
    ASSERT_TRUE(StartWithRoomAbove(program, &hMain, &hPanel));
    const RECT panel = WindowRect(hPanel);
    ClickAt(panel.left + kMinimize.x, panel.top + kMinimize.y);
    ASSERT_TRUE(uitest::WaitUntil([&] { return ::IsIconic(hMain) != FALSE; })) << "not minimised";
    EXPECT_TRUE(uitest::WaitUntil([&] { return !::IsWindowVisible(hPanel); })) << "the panel stays in sight";
    WINDOWPLACEMENT before{};
    before.length = sizeof before;
    ASSERT_TRUE(::GetWindowPlacement(hMain, &before));
    const RECT minimised = WindowRect(hMain);

    // Shown again by hand and dragged by its right column.
    ::ShowWindow(hPanel, SW_SHOWNA);
    ASSERT_TRUE(uitest::WaitUntil([&] { return ::IsWindowVisible(hPanel) != FALSE; }));
    const POINT grip = {panel.left + kPanelWidth - 20, panel.top + 120};
    ASSERT_TRUE(uitest::WaitUntil([&] { return ::GetAncestor(::WindowFromPoint(grip), GA_ROOT) == hPanel; }));
    DragFrom(grip);
    // The panel itself moves: the drag reached it.
    EXPECT_TRUE(uitest::WaitUntil([&] { return WindowRect(hPanel).top >= panel.top + 20; }))
        << "the drag did not reach the panel";
    WINDOWPLACEMENT after{};
    after.length = sizeof after;
    ASSERT_TRUE(::GetWindowPlacement(hMain, &after));
    EXPECT_TRUE(::IsIconic(hMain));
    EXPECT_TRUE(::EqualRect(&after.rcNormalPosition, &before.rcNormalPosition))
        << "restored it would stand at " << after.rcNormalPosition.left << "," << after.rcNormalPosition.top;
    const RECT now = WindowRect(hMain);
    EXPECT_TRUE(::EqualRect(&now, &minimised)) << "the minimised main window moved to " << now.left << "," << now.top;

    ::ShowWindow(hMain, SW_RESTORE);
    EXPECT_TRUE(uitest::WaitUntil([&] { return !::IsIconic(hMain) && ::IsWindowVisible(hPanel); }));
    EXPECT_TRUE(uitest::WaitUntil([&] { return PanelStandsAt(hMain, hPanel, false); }));
    Exit(hMain, program);
}

TEST_F(StatusPanelDriverTest, TheMovieButtonLoadsItsFileAndPressedAgainTheUsersValuesReturn) {
    // Two speakers: the movie file is DVD2CH, which switches the virtual
    // speaker on in its mode 5. The user's values differ.
    ASSERT_TRUE(facade->SetSpeakerConfig(4));
    ASSERT_TRUE(facade->SetDVSEnable(0));
    ASSERT_TRUE(facade->SetDVSMode(4));
    const CString backup = SettingsFolder() + L"PARAMS_KESTRO.DAT";
    ::DeleteFileW(backup);

    ASSERT_TRUE(VirtualSpeakerIs(0, 4));

    Program program;
    HWND hMain = nullptr, hPanel = nullptr;
    ASSERT_TRUE(Start(program, &hMain, &hPanel));
    ASSERT_TRUE(VirtualSpeakerIs(0, 4)) << "the program's start changed them";
    ClickControl(hMain, 1062);
    EXPECT_TRUE(uitest::WaitUntil([&] { return ReadSetting(L"CUSTOMER", L"APP_MODE") == L"0"; }));
    EXPECT_TRUE(uitest::WaitUntil([&] { return VirtualSpeakerIs(1, 5); })) << "DVD2CH's virtual speaker";
    EXPECT_NE(::GetFileAttributesW(backup), INVALID_FILE_ATTRIBUTES);

    ClickControl(hMain, 1062);
    EXPECT_TRUE(uitest::WaitUntil([&] { return ReadSetting(L"CUSTOMER", L"APP_MODE") == L"-1"; }));
    EXPECT_TRUE(uitest::WaitUntil([&] { return VirtualSpeakerIs(0, 4); })) << "the user's values";
    Exit(hMain, program);
}

// A setting changed on a page while a mode is on ends the mode: APP_MODE
// goes back to -1, and the values the mode loaded stay, the user's own not
// loaded back. Each time the user's values are set afresh before the mode.
TEST_F(StatusPanelDriverTest, ASettingChangedOnAPageEndsTheModeAndLoadsNothing) {
    ASSERT_TRUE(facade->SetSpeakerConfig(4));
    ASSERT_TRUE(WriteIniString(SettingsIni(), L"CUSTOMER", L"SETTING_TAB_MUSIC_TIVEO", L"0"));
    Program program;
    HWND hMain = nullptr, hPanel = nullptr;
    ASSERT_TRUE(Start(program, &hMain, &hPanel));
    // The effects tab: the environment's room buttons and the equalizer's
    // presets.
    ClickControl(hMain, 1012);
    const struct {
        const char* what;
        int id;
    } changes[] = {{"a room button", 7001}, {"the equalizer's rock preset", 7025}};
    for (const auto& c : changes) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(facade->SetDVSEnable(0));
        ASSERT_TRUE(facade->SetDVSMode(4));
        ClickControl(hMain, 1062);
        ASSERT_TRUE(uitest::WaitUntil([&] { return ReadSetting(L"CUSTOMER", L"APP_MODE") == L"0"; }));
        ASSERT_TRUE(uitest::WaitUntil([&] { return VirtualSpeakerIs(1, 5); })) << "DVD2CH's virtual speaker";
        HWND hControl = nullptr;
        ASSERT_TRUE(uitest::WaitUntil([&] { return (hControl = FindVisibleControl(hMain, c.id)) != nullptr; }));
        const RECT rc = WindowRect(hControl);
        ClickAt((rc.left + rc.right) / 2, (rc.top + rc.bottom) / 2);
        EXPECT_TRUE(uitest::WaitUntil([&] { return ReadSetting(L"CUSTOMER", L"APP_MODE") == L"-1"; }))
            << "the mode goes on after a page's change";
        EXPECT_TRUE(VirtualSpeakerIs(1, 5)) << "the user's values were loaded back";
    }
    Exit(hMain, program);
}

// Movie, then an environment button, then a page change: the room the user
// lit before the mode is off once the movie file is in, so the button plays
// its room, the mode ends, and the page shown again still lights it.
TEST_F(StatusPanelDriverTest, AnEnvironmentButtonAfterAModePlaysItsRoom) {
    const DWORD kRoom = 4;  // the first environment button's
    // The cases after this one find the card's room and speakers as it
    // found them.
    struct CardRoom {
        CDriverInstance2* facade;
        DWORD environment = 28;
        int speakers = 4;
        ~CardRoom() {
            facade->SetEnvironment(environment);
            facade->SetSpeakerConfig(speakers);
        }
    } before{facade};
    ASSERT_TRUE(facade->GetEnvironment(&before.environment) && facade->GetSpeakerConfig(&before.speakers));
    ASSERT_TRUE(facade->SetSpeakerConfig(4));
    ASSERT_TRUE(facade->SetEnvironment(kRoom));
    ASSERT_TRUE(WriteIniString(SettingsIni(), L"CUSTOMER", L"SETTING_TAB_MUSIC_TIVEO", L"0"));
    auto environmentIs = [&](DWORD want) {
        DWORD environment = 0;
        return facade->GetEnvironment(&environment) && environment == want;
    };
    Program program;
    HWND hMain = nullptr, hPanel = nullptr;
    ASSERT_TRUE(Start(program, &hMain, &hPanel));
    ClickControl(hMain, 1012);
    HWND hButton = nullptr;
    ASSERT_TRUE(uitest::WaitUntil([&] { return (hButton = FindVisibleControl(hMain, 7000)) != nullptr; }));

    ClickControl(hMain, 1062);
    ASSERT_TRUE(uitest::WaitUntil([&] { return ReadSetting(L"CUSTOMER", L"APP_MODE") == L"0"; }));
    ASSERT_TRUE(uitest::WaitUntil([&] { return environmentIs(28); })) << "the movie file's room";
    const RECT rc = WindowRect(hButton);
    ClickAt((rc.left + rc.right) / 2, (rc.top + rc.bottom) / 2);
    EXPECT_TRUE(uitest::WaitUntil([&] { return ReadSetting(L"CUSTOMER", L"APP_MODE") == L"-1"; }));
    EXPECT_TRUE(uitest::WaitUntil([&] { return environmentIs(kRoom); })) << "the button did not play its room";

    ClickControl(hMain, 1010);
    ClickControl(hMain, 1012);
    ASSERT_TRUE(uitest::WaitUntil([&] { return FindVisibleControl(hMain, 7000) != nullptr; }));
    EXPECT_TRUE(environmentIs(kRoom));
    EXPECT_EQ(ReadSetting(L"CUSTOMER", L"APP_MODE"), L"-1");
    Exit(hMain, program);
}

// The tray's Exit while a karaoke dialog the main page opened runs its own
// loop: the dialog returns to the page before the pages go, and the program
// ends with code 0.
TEST_F(StatusPanelDriverTest, ATrayExitWhileAPagesKaraokeDialogIsOpenEndsCleanly) {
    // The XP road reads the microphone from the card's mixer, which the test sets.
    ProgramVersionOverride xp(L"winxp64");
    ASSERT_NO_FATAL_FAILURE(SelectRecordSource(true));
    ASSERT_TRUE(WriteIniString(SettingsIni(), L"CUSTOMER", L"SETTING_TAB_MUSIC_TIVEO", L"1"));
    ASSERT_TRUE(WriteIniString(SettingsIni(), L"CUSTOMER", L"SETTING_TIVEO_INDEX", L"0"));
    Program program;
    HWND hMain = nullptr, hPanel = nullptr;
    ASSERT_TRUE(Start(program, &hMain, &hPanel));
    HWND hEdit = nullptr;
    const bool page = uitest::WaitUntil([&] {
        const HWND hPage = KaraokeMainPage(hMain);
        hEdit = hPage != nullptr ? ::GetDlgItem(hPage, 2904) : nullptr;
        return hEdit != nullptr && ::IsWindowVisible(hEdit) && ::IsWindowEnabled(hEdit);
    });
    if (!page)
        Exit(hMain, program);
    ASSERT_TRUE(page) << "no karaoke page with its high-pass button enabled";
    const RECT rc = WindowRect(hEdit);
    ClickAt((rc.left + rc.right) / 2, (rc.top + rc.bottom) / 2);
    HWND hDialog = nullptr;
    EXPECT_TRUE(uitest::WaitUntil([&] { return (hDialog = OtherDialog(hMain, hPanel)) != nullptr; }))
        << "the high-pass dialog did not open";

    ::PostMessageW(hMain, WM_COMMAND, 32888, 0);
    ASSERT_TRUE(program.Ended());
    EXPECT_EQ(program.ExitCode(), 0u);
}

}  // namespace
