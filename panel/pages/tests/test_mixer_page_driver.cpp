// The mixer page in the music container, under a real desktop, against the
// real driver before Vista: the installed library on the karaoke tests' card
// host, the program running as Windows XP so that the page works on the
// card's own mixer. Every step is real input; what reaches the driver is
// read back through the card's mixer on a handle of the test's own, or with
// the card control tool on the driver's topology nodes.
#include "DevEvent.h"
#include "DriverInstance2.h"
#include "KestroAudioCenter.h"
#include "LxLog.h"
#include "MixerPage.h"
#include "MixerProperty.h"
#include "MixerSupport.h"
#include "MySlider.h"
#include "PageSkinFiles.h"
#include "SettingContainer.h"
#include "SkinButton.h"
#include "SpkAdvanceFunc.h"
#include "card_tool.h"
#include "karaoke_dialog_test.h"

#include <win/mixer.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace uitest;

namespace {

const UINT kMixerTabCommand = 1011;

// The main window's part for the music tabs: their buttons' commands go to
// the container.
class CTabHost : public CWnd {
public:
    CSettingContainer* pContainer = nullptr;

protected:
    BOOL OnCommand(WPARAM wParam, LPARAM lParam) override {
        const UINT id = LOWORD(wParam);
        if (pContainer != nullptr && id >= 1010 && id <= 1018)
            pContainer->SelectTabAndSave(id);
        return CWnd::OnCommand(wParam, lParam);
    }
};

// Counts the application-mode notices the page sends.
class CModeListener : public CDevEventNotify {
public:
    void OnAppModeChanged(int) override { ++notices; }
    int notices = 0;
};

// The card control tool on the test's host: the driver's switch nodes of the
// analog topology filter (KSPROPERTY_AUDIO_AGC), read and set from outside
// this process; $F names the filter in the tool's commands.
class CCardControl {
public:
    bool Run(const std::string& body, std::string* output) {
        return m_tool.Run(body, output, "F='" + m_filter + "'\n");
    }
    // The analog topology filter and its switch nodes.
    bool FindSwitchNodes(std::string* output) {
        if (!Run("c list topology", output))
            return false;
        const size_t end = output->find("\\aa_topology");
        const size_t begin = output->rfind(' ', end);
        if (end == std::string::npos || begin == std::string::npos)
            return false;
        m_filter = output->substr(begin + 1, end + 12 - begin - 1);
        // KSPROPERTY_TOPOLOGY_NODES: size, count, then the node types.
        if (!Run("c get \"$F\" 720D4AC0-7533-11D0-A5D6-28DB04C10000 1 --size 4096", output))
            return false;
        const std::string hex = output->substr(0, output->find('\n'));
        const std::string agc = "a09b8ce857c5d0118a2b00a0c9255ac1";
        for (size_t node = 0; 16 + 32 * (node + 1) <= hex.size(); ++node) {
            if (hex.compare(16 + 32 * node, 32, agc) == 0)
                m_nodes.push_back(static_cast<ULONG>(node));
        }
        return !m_nodes.empty();
    }
    // Each switch node's value.
    bool ReadSwitches(std::map<ULONG, int>* values, std::string* output) {
        std::string body = "for n in";
        for (ULONG node : m_nodes)
            body += " " + std::to_string(node);
        body += "; do printf '%s ' $n; c get \"$F\" " + kAudio + " 21 --node $n " + kChannel0 + " --size 4; done";
        if (!Run(body, output))
            return false;
        values->clear();
        size_t at = 0;
        for (ULONG node : m_nodes) {
            unsigned n = 0, b0 = 0;
            if (std::sscanf(output->c_str() + at, "%u %2x", &n, &b0) != 2 || n != node)
                return false;
            (*values)[node] = static_cast<int>(b0);
            at = output->find('\n', at) + 1;
        }
        return true;
    }
    bool SetSwitch(ULONG node, int value, std::string* output) {
        return Run("c set \"$F\" " + kAudio + " 21 " + (value ? "01000000" : "00000000") + " --node " +
                       std::to_string(node) + " " + kChannel0,
                   output);
    }

private:
    const std::string kAudio = "45FFAAA0-6E1B-11D0-BCF2-444553540000";
    const std::string kChannel0 = "--instance 0000000000000000";
    CCardTool m_tool{CARDCTL, MIXER_RUN_DIR, MIXER_WORK_DIR};
    std::string m_filter;
    std::vector<ULONG> m_nodes;
};

// The record line's controls that the advanced dialog shows, by name, read
// on the test's own handle.
std::vector<CString> SwitchesOf(HMIXER hmx, DWORD dwLineId) {
    std::vector<CString> names;
    MIXERLINEW line{};
    if (!MixerGetSourceLineInfo(hmx, MIXERLINE_COMPONENTTYPE_DST_WAVEIN, dwLineId, &line) || line.cControls == 0)
        return names;
    std::vector<MIXERCONTROLA> controls(line.cControls);
    MIXERLINECONTROLSA request{};
    request.cbStruct = sizeof request;
    request.dwLineID = dwLineId;
    request.cControls = line.cControls;
    request.cbmxctrl = sizeof(MIXERCONTROLA);
    request.pamxctrl = controls.data();
    if (win::mixerGetLineControlsA(reinterpret_cast<HMIXEROBJ>(hmx), &request,
                                   MIXER_GETLINECONTROLSF_ALL | MIXER_OBJECTF_HMIXER) != MMSYSERR_NOERROR)
        return names;
    for (const MIXERCONTROLA& control : controls) {
        const CString name = AnsiToCString(control.szName);
        if (mixerproperty::IsShownControl(control.dwControlType, name))
            names.push_back(name);
    }
    return names;
}

// A spot of the advanced dialog below two rows and clear of the close
// button.
const POINT kEmptySpot = {200, 180};

COLORREF SkinPixelAt(LPCWSTR file, POINT pt) {
    Gdiplus::Bitmap image((CString(TIVEOX_SKIN_DIR) + file).GetString());
    Gdiplus::Color c;
    image.GetPixel(pt.x, pt.y, &c);
    return RGB(c.GetR(), c.GetG(), c.GetB());
}

HWND WaitForWindow(LPCWSTR title) {
    HWND h = nullptr;
    WaitUntil([&] {
        h = ::FindWindowW(nullptr, title);
        return h != nullptr && ::IsWindowVisible(h);
    });
    return h != nullptr && ::IsWindowVisible(h) ? h : nullptr;
}

// The advanced dialog's check of control slot i, read while it runs; -1
// without one.
int SwitchCheck(int i) {
    auto* pDlg = dynamic_cast<CMixerProperty*>(theApp.GetTopOpenDialog());
    if (pDlg == nullptr || pDlg->m_slots[i].pButton == nullptr)
        return -1;
    return static_cast<int>(pDlg->m_slots[i].pButton->GetCheck());
}

class MixerPageDriverTest : public KaraokeDialogTest {
protected:
    void SetUp() override {
        KaraokeDialogTest::SetUp();
        ASSERT_FALSE(IsOSVistaOrLater()) << "the program must run as Windows XP";
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
        ASSERT_NE(CDriverInstance2::GetInstance()->GetAudio(), nullptr);
        // The installed library names no mixer: the card's, by its own name.
        MIXERCAPSA caps{};
        ASSERT_EQ(win::mixerGetDevCapsA(0, &caps, sizeof caps), MMSYSERR_NOERROR);
        theApp.m_strMixerName = AnsiToCString(caps.szPname);
        ASSERT_TRUE(MixerOpenDevice(&m_hMixer, nullptr, theApp.m_strMixerName));
        ASSERT_TRUE(m_host.CreateEx(0, AfxRegisterWndClass(0), L"dialog", WS_POPUP | WS_VISIBLE,
                                    CRect(50, 50, 50 + 650, 50 + 330), nullptr, 0));
        CClientDC dc(&m_host);
        m_background.CreateCompatibleDC(&dc);
        m_bitmap.CreateCompatibleBitmap(&dc, 650, 330);
        m_old = ::SelectObject(m_background.GetSafeHdc(), m_bitmap.GetSafeHandle());
        m_background.FillSolidRect(CRect(0, 0, 650, 330), RGB(40, 40, 40));
        m_host.pContainer = &m_container;
        ASSERT_TRUE(m_container.Create(&m_host, 40, 54, 466, 251, &m_background, &m_background));
        PumpIdle();
    }
    void TearDown() override {
        m_container.DestroyAll();
        if (m_host.GetSafeHwnd())
            m_host.DestroyWindow();
        ::SelectObject(m_background.GetSafeHdc(), m_old);
        MixerCloseDevice(&m_hMixer);
        CMixerSupport::DeleteInstance();
        CDriverInstance2::DestroyInstance();
        CoUninitialize();
        KaraokeDialogTest::TearDown();
    }
    void Act(const std::function<void()>& steps) {
        InputScript script(steps);
        PumpUntil([&] { return script.Finished(); });
        PumpIdle();
    }
    void Click(HWND parent, UINT id) {
        Act([=] { ClickControl(parent, id); });
    }
    // The mixer tab clicked; the page, once shown with its strips.
    CMixerPage* OpenMixerTab() {
        const ULONGLONG start = ::GetTickCount64();
        Click(m_host.GetSafeHwnd(), kMixerTabCommand);
        auto* pPage = dynamic_cast<CMixerPage*>(m_container.GetMixerPage());
        PumpUntil([&] {
            return pPage != nullptr && pPage->IsWindowVisible() &&
                   pPage->GetPlaybackCount() + pPage->GetChannelStripCount() > 0;
        });
        std::printf("mixer tab click to page shown with %d strips: %llu ms\n",
                    pPage != nullptr ? pPage->GetPlaybackCount() + pPage->GetChannelStripCount() : 0,
                    ::GetTickCount64() - start);
        return pPage;
    }
    // Line k of a destination as the page lists it: sources with a volume.
    DWORD LineOf(DWORD dwDst, int k, BOOL bShownOnly) {
        int n = 0;
        MixerGetSourceCount(m_hMixer, dwDst, &n);
        CString names[30];
        DWORD ids[30] = {};
        DWORD types[30] = {};
        n = std::min(n, 30);
        MixerEnumSourceLines(m_hMixer, dwDst, n, names, ids, types);
        int index = 0;
        for (int i = 0; i < n; ++i) {
            int volume = 0, balance = 0;
            const BOOL bRead = MixerAccessSourceVolume(m_hMixer, dwDst, FALSE, ids[i], &volume, &balance);
            if (bShownOnly ? !IsShownMixerSource(types[i], names[i]) : !bRead)
                continue;
            if (index++ == k)
                return ids[i];
        }
        return 0;
    }
    POINT ThumbOf(CMySlider* pSlider) {
        CPoint pt = pSlider->m_rcThumb.CenterPoint();
        pSlider->ClientToScreen(&pt);
        return pt;
    }

    CTabHost m_host;
    CSettingContainer m_container;
    CDC m_background;
    CBitmap m_bitmap;
    HGDIOBJ m_old = nullptr;
    HMIXER m_hMixer = nullptr;
};

// The card's mixer has one playback source, the wave line, with no volume
// of its own: the playback view shows no source strip, only the speaker
// channels' levels, and a drag of one reaches the driver's levels.
TEST_F(MixerPageDriverTest, PlaybackViewShowsTheChannelLevelsAndADragReachesTheDriver) {
    CMixerPage* pPage = OpenMixerTab();
    ASSERT_NE(pPage, nullptr);
    EXPECT_EQ(pPage->GetPlaybackCount(), 0);
    ASSERT_GT(pPage->GetChannelStripCount(), 0);
    EXPECT_EQ(pPage->GetDlgItem(CMixerPage::ID_PLAY_VOLUME), nullptr);

    CSpkAdvanceFunc levels;
    levels.Reload();
    const int channel = levels.GetChannelMap()[0];
    const int before = levels.GetLevelDb(channel);
    auto* pSlider = static_cast<CMySlider*>(pPage->GetDlgItem(CMixerPage::ID_CHANNEL_LEVEL));
    ASSERT_NE(pSlider, nullptr);
    ASSERT_TRUE(pSlider->IsWindowVisible());
    const POINT thumb = ThumbOf(pSlider);
    Act([=] { DragThumbTo(thumb, {thumb.x, thumb.y + 20}); });
    levels.Reload();
    const int after = levels.GetLevelDb(channel);
    EXPECT_LT(after, before);
    EXPECT_EQ(after, static_cast<int>(pSlider->m_fValue));

    // Reset in the playback view sets every level back to 0 dB.
    Click(pPage->GetSafeHwnd(), CMixerPage::ID_RESET);
    levels.Reload();
    EXPECT_EQ(levels.GetLevelDb(channel), 0);
    EXPECT_EQ(static_cast<int>(pSlider->m_fValue), 0);
}

TEST_F(MixerPageDriverTest, RecordSelectMovesTheDriversSelectorAndASecondPressFiresNothing) {
    CMixerPage* pPage = OpenMixerTab();
    ASSERT_NE(pPage, nullptr);
    Click(pPage->GetSafeHwnd(), CMixerPage::ID_TAB_RECORD);
    ASSERT_EQ(pPage->GetView(), CMixerPage::VIEW_RECORD);
    ASSERT_GE(pPage->GetRecordCount(), 2);
    // The first strip's source selected from here, whatever earlier cases
    // left; the second strip's is the one the page selects.
    DWORD selected = pPage->GetRecordLineId(0);
    ASSERT_TRUE(MixerAccessRecordMux(m_hMixer, TRUE, &selected));
    // The driver's change comes back to the page, which shows it.
    auto* pFirst = static_cast<CxSkinButton*>(pPage->GetDlgItem(CMixerPage::ID_REC_SELECT));
    ASSERT_TRUE(PumpUntil([&] { return pFirst->GetCheck() == 1; }));
    const int k = 1;
    const DWORD target = pPage->GetRecordLineId(k);

    CModeListener listener;
    Click(pPage->GetSafeHwnd(), CMixerPage::ID_REC_SELECT + k);
    MixerAccessRecordMux(m_hMixer, FALSE, &selected);
    EXPECT_EQ(selected, target);
    EXPECT_EQ(listener.notices, 1);
    EXPECT_EQ(static_cast<CxSkinButton*>(pPage->GetDlgItem(CMixerPage::ID_REC_SELECT + k))->GetCheck(), 1u);

    Click(pPage->GetSafeHwnd(), CMixerPage::ID_REC_SELECT + k);
    MixerAccessRecordMux(m_hMixer, FALSE, &selected);
    EXPECT_EQ(selected, target);
    EXPECT_EQ(listener.notices, 1);
}

// A record volume set by someone else comes back to the page as a mixer
// change message and moves its slider.
TEST_F(MixerPageDriverTest, ARecordVolumeSetElsewhereMovesItsSlider) {
    CMixerPage* pPage = OpenMixerTab();
    ASSERT_NE(pPage, nullptr);
    Click(pPage->GetSafeHwnd(), CMixerPage::ID_TAB_RECORD);
    ASSERT_GE(pPage->GetRecordCount(), 1);
    auto* pSlider = static_cast<CMySlider*>(pPage->GetDlgItem(CMixerPage::ID_REC_VOLUME));
    ASSERT_NE(pSlider, nullptr);
    ASSERT_TRUE(pSlider->IsActive());
    const DWORD line = LineOf(MIXERLINE_COMPONENTTYPE_DST_WAVEIN, 0, TRUE);
    int volume = 0, balance = 50;
    ASSERT_TRUE(MixerAccessSourceVolume(m_hMixer, MIXERLINE_COMPONENTTYPE_DST_WAVEIN, FALSE, line, &volume, &balance));
    int target = volume > 40000 ? 20000 : 50000;
    ASSERT_TRUE(MixerAccessSourceVolume(m_hMixer, MIXERLINE_COMPONENTTYPE_DST_WAVEIN, TRUE, line, &target, &balance));
    EXPECT_TRUE(PumpUntil([&] { return std::abs(static_cast<int>(pSlider->m_fValue) - target) <= 2; }))
        << pSlider->m_fValue << " for " << target;
}

// The microphone's record line carries switches besides its volume and
// monitoring. Its strip's advanced button opens the dialog on that line:
// a row per switch from y = 45, 30 apart; a real click on a check turns
// its node in the driver; the tool turning the node back from outside
// brings the check back.
TEST_F(MixerPageDriverTest, TheAdvancedDialogListsTheLinesSwitchesAndAToggleReachesItsNode) {
    // The dialog's texts from the language file beside the test program.
    wchar_t exe[MAX_PATH] = L"";
    ::GetModuleFileNameW(nullptr, exe, MAX_PATH);
    CString language = exe;
    language = language.Left(language.ReverseFind(L'\\') + 1) + L"KestroAudioCenterResEnu.dll";
    ASSERT_TRUE(::CopyFileW(language, theApp.m_strAppPath + L"KestroAudioCenterResEnu.dll", FALSE));
    ASSERT_TRUE(theApp.LoadLanguage(0));

    CCardControl tool;
    std::string out;
    ASSERT_TRUE(tool.FindSwitchNodes(&out)) << out;

    CMixerPage* pPage = OpenMixerTab();
    ASSERT_NE(pPage, nullptr);
    Click(pPage->GetSafeHwnd(), CMixerPage::ID_TAB_RECORD);
    int k = -1;
    for (int i = 0; i < pPage->GetRecordCount() && k < 0; ++i) {
        if (pPage->GetDlgItem(CMixerPage::ID_REC_ADVANCED + i) != nullptr)
            k = i;
    }
    ASSERT_GE(k, 0) << "no record strip has an advanced button";
    const std::vector<CString> switches = SwitchesOf(m_hMixer, pPage->GetRecordLineId(k));
    for (const CString& name : switches)
        std::printf("record strip %d switch: %ls\n", k, name.GetString());
    ASSERT_GE(switches.size(), 2u);
    std::map<ULONG, int> before;
    ASSERT_TRUE(tool.ReadSwitches(&before, &out)) << out;

    std::vector<LONG> tops;
    std::vector<CString> labels;
    int firstSlot = -1, checkBefore = -1, checkAfterClick = -1, checkAfterTool = -1;
    std::map<ULONG, int> afterClick;
    std::string toolOutput;
    bool closed = false;
    SIZE size{};
    COLORREF backgroundPixel = 0;
    HWND page = pPage->GetSafeHwnd();
    InputScript script([&] {
        ClickControl(page, CMixerPage::ID_REC_ADVANCED + static_cast<UINT>(k));
        HWND h = WaitForWindow(L"Advance Setting");
        if (h == nullptr)
            return;
        auto* pDlg = dynamic_cast<CMixerProperty*>(theApp.GetTopOpenDialog());
        for (int i = 0; i < mixerproperty::kMaxControlSlots; ++i) {
            HWND button = ::GetDlgItem(h, CMixerProperty::ID_FIRST_SWITCH + i);
            if (button == nullptr)
                continue;
            RECT rc;
            ::GetWindowRect(button, &rc);
            POINT pt = {rc.left, rc.top};
            ::ScreenToClient(h, &pt);
            tops.push_back(pt.y);
            if (pDlg != nullptr)
                labels.push_back(pDlg->m_slots[i].strLabel);
            if (firstSlot < 0)
                firstSlot = i;
        }
        ShowPainted(h);
        RECT frame;
        ::GetWindowRect(h, &frame);
        size = {frame.right - frame.left, frame.bottom - frame.top};
        SaveScreenshot(frame, CString(SCREENSHOT_DIR) + L"mixer_advanced_dialog_xp.png");
        POINT empty = kEmptySpot;
        ::ClientToScreen(h, &empty);
        backgroundPixel = ScreenPixel(empty.x, empty.y);
        if (firstSlot >= 0) {
            // A real click on the first row's check.
            checkBefore = SwitchCheck(firstSlot);
            ClickControl(h, CMixerProperty::ID_FIRST_SWITCH + static_cast<UINT>(firstSlot));
            WaitUntil([&] { return SwitchCheck(firstSlot) != checkBefore; });
            checkAfterClick = SwitchCheck(firstSlot);
            if (tool.ReadSwitches(&afterClick, &toolOutput)) {
                // The tool turns that node back; the driver's change comes
                // back to the dialog.
                for (const auto& [node, value] : afterClick) {
                    if (before.count(node) != 0 && before.at(node) != value)
                        tool.SetSwitch(node, before.at(node), &toolOutput);
                }
            }
            WaitUntil([&] { return SwitchCheck(firstSlot) == checkBefore; });
            checkAfterTool = SwitchCheck(firstSlot);
        }
        ClickControl(h, 1001);
        closed = WaitUntil([&] { return !::IsWindow(h); });
    });
    EXPECT_TRUE(PumpUntil([&] { return script.Finished(); }));
    EXPECT_TRUE(closed) << "the dialog did not come up or did not close";

    // The dialog stands on its skin: its size and a spot no row covers.
    EXPECT_EQ(size.cx, 360);
    EXPECT_EQ(size.cy, 260);
    EXPECT_TRUE(Near(backgroundPixel, SkinPixelAt(pageskinfiles::kMixerAdvanceDialog, kEmptySpot), 6));
    ASSERT_EQ(tops.size(), switches.size());
    for (size_t i = 0; i < tops.size(); ++i)
        EXPECT_EQ(tops[i], static_cast<LONG>(45 + 30 * i)) << "row " << i;
    ASSERT_EQ(labels.size(), switches.size());
    for (size_t i = 0; i < labels.size(); ++i) {
        const CString key = mixerproperty::GetSwitchLabelKey(switches[i]);
        EXPECT_STREQ(labels[i].GetString(), (key.IsEmpty() ? switches[i] : theApp.GetStringByKey(key)).GetString());
    }
    ASSERT_GE(checkBefore, 0);
    EXPECT_EQ(checkAfterClick, 1 - checkBefore);
    // Exactly one switch node of the driver moved, to the check's state.
    std::vector<ULONG> moved;
    for (const auto& [node, value] : afterClick) {
        if (before.count(node) != 0 && before.at(node) != value) {
            moved.push_back(node);
            EXPECT_EQ(value != 0 ? 1 : 0, checkAfterClick) << "node " << node;
        }
    }
    EXPECT_EQ(moved.size(), 1u) << toolOutput;
    EXPECT_EQ(checkAfterTool, checkBefore) << "the tool's change did not reach the dialog";
}

// A record line whose only controls besides its volume are mute or
// monitoring gets no advanced button, and the dialog run on it anyway
// shows no row: monitoring has its own button on the strip.
TEST_F(MixerPageDriverTest, ALineWithOnlyMonitoringBesideItsVolumeShowsNoRow) {
    CMixerPage* pPage = OpenMixerTab();
    ASSERT_NE(pPage, nullptr);
    Click(pPage->GetSafeHwnd(), CMixerPage::ID_TAB_RECORD);
    int k = -1;
    for (int i = 0; i < pPage->GetRecordCount() && k < 0; ++i) {
        MIXERLINEW line{};
        int monitoring = 0;
        if (pPage->GetDlgItem(CMixerPage::ID_REC_ADVANCED + i) == nullptr &&
            MixerGetSourceLineInfo(m_hMixer, MIXERLINE_COMPONENTTYPE_DST_WAVEIN, pPage->GetRecordLineId(i), &line) &&
            MixerAccessMonitoring(m_hMixer, line, FALSE, &monitoring))
            k = i;
    }
    ASSERT_GE(k, 0) << "no record line has monitoring and nothing else";
    EXPECT_TRUE(SwitchesOf(m_hMixer, pPage->GetRecordLineId(k)).empty());

    CMixerProperty dlg(pPage);
    dlg.m_dwLineId = pPage->GetRecordLineId(k);
    wcsncpy_s(dlg.m_szMixerName, theApp.m_strMixerName, _TRUNCATE);
    int rows = -1;
    bool closed = false;
    InputScript script([&] {
        HWND h = WaitForWindow(L"Advance Setting");
        if (h == nullptr)
            return;
        rows = 0;
        for (int i = 0; i < mixerproperty::kMaxControlSlots; ++i)
            rows += ::GetDlgItem(h, CMixerProperty::ID_FIRST_SWITCH + i) != nullptr;
        ClickControl(h, 1001);
        closed = WaitUntil([&] { return !::IsWindow(h); });
    });
    EXPECT_EQ(dlg.DoModal(), IDCANCEL);
    PumpUntil([&] { return script.Finished(); });
    EXPECT_TRUE(closed);
    EXPECT_EQ(rows, 0);
    EXPECT_GT(dlg.m_nControlCount, 1) << "the line's controls were read";
}

}  // namespace
