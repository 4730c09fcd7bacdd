// The equalizer dialog under a real desktop, over the factory files: a real
// drag on a factory profile, the bands' snap points, the ways out (Enter
// among them) and the reset against the manual file.
#include "DialogTiveoEQ.h"
#include "KestroAudioCenter.h"
#include "MySlider.h"
#include "TiveoData.h"
#include "TiveoPresetFile.h"
#include "TiveoPresetManager.h"
#include "TiveoProfileStore.h"
#include "karaoke_dialog_test.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

using namespace uitest;

namespace {

const UINT kBandValue = WM_APP + 9;

class CEQUnderTest : public CCountingDialog<CDialogTiveoEQ> {
public:
    using CCountingDialog::CCountingDialog;
    // The band slider's position in tenths of a decibel.
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override {
        if (message == kBandValue) {
            return std::lround(m_sliders[wParam]->m_fValue * 10);
        }
        return CCountingDialog::WindowProc(message, wParam, lParam);
    }
    // Where the pointer, the capture and the band's thumb stand, for a drag
    // that changed nothing.
    std::string DragState(int band) {
        const CMySlider& s = *m_sliders[band];
        POINT cursor{};
        ::GetCursorPos(&cursor);
        GUITHREADINFO info{};
        info.cbSize = sizeof info;
        ::GetGUIThreadInfo(::GetWindowThreadProcessId(s.m_hWnd, nullptr), &info);
        int holder = -1;
        for (int i = 0; i < kBands; ++i) {
            if (info.hwndCapture == m_sliders[i]->m_hWnd)
                holder = i;
        }
        const POINT thumb = ThumbOf(band);
        return "pointer " + std::to_string(cursor.x) + "," + std::to_string(cursor.y) + ", thumb " +
               std::to_string(thumb.x) + "," + std::to_string(thumb.y) + ", value " + std::to_string(s.m_fValue) +
               (s.m_bTracking ? ", tracking" : "") + ", capture " +
               (info.hwndCapture == nullptr ? std::string("none")
                : holder >= 0               ? "band " + std::to_string(holder)
                                            : "other");
    }
    POINT ThumbOf(int band) {
        CPoint c = m_sliders[band]->m_rcThumb.CenterPoint();
        m_sliders[band]->ClientToScreen(&c);
        return c;
    }
    // Where a press on the thumb's centre must be dragged for the drag's
    // gain nearest the target: one pixel of travel is 24 dB over its height.
    // *pRaw gets that gain before the slider snaps and rounds it.
    POINT PointFor(int band, float target, float* pRaw) {
        const CMySlider& s = *m_sliders[band];
        const int height = s.m_rcTravel.Height();
        int best = 0;
        for (int k = 0; k <= height; ++k) {
            if (std::fabs(RawAt(s, k) - target) < std::fabs(RawAt(s, best) - target))
                best = k;
        }
        *pRaw = RawAt(s, best);
        CPoint p(s.m_rcThumb.CenterPoint().x, s.m_rcTravel.top + best);
        s.ClientToScreen(&p);
        return p;
    }

private:
    static float RawAt(const CMySlider& s, int k) {
        return s.m_fMax - (s.m_fMax - s.m_fMin) * static_cast<float>(k) / static_cast<float>(s.m_rcTravel.Height());
    }
};

std::vector<CString> g_replaced;
BOOL RecordReplace(LPCWSTR, LPCWSTR target) {
    g_replaced.push_back(target);
    return TRUE;
}

float BandOf(HWND h, int band) {
    return static_cast<float>(::SendMessageW(h, kBandValue, band, 0)) / 10;
}

class EQDialogTest : public KaraokeDialogTest {
protected:
    void SetUp() override {
        KaraokeDialogTest::SetUp();
        CopyFactory({L"ballad.preset", L"EQ.profile", L"EQ.manual"});
        ASSERT_TRUE(CTiveoProfileStore::GetInstance()->LoadProfiles());
        ASSERT_TRUE(CTiveoPresetManager::GetInstance()->LoadPresets());
        g_replaced.clear();
        SetTiveoBeforeReplaceHook(&RecordReplace);
    }
    void TearDown() override {
        SetTiveoBeforeReplaceHook(nullptr);
        KaraokeDialogTest::TearDown();
    }
    TiveoGroup<TiveoEQValues>& Working() { return CTiveoPresetManager::GetInstance()->GetCurrentPreset()->m_groups.eq; }
    TiveoEQValues& ManualEntry() { return CTiveoProfileStore::GetInstance()->m_lists.eq.back()->values; }
    void UseProfile(int position) {
        const CTiveoProf_EQ& p = *CTiveoProfileStore::GetInstance()->m_lists.eq[position];
        Working().nIndex = p.nId;
        Working().values = p.values;
    }
    INT_PTR Run(CEQUnderTest& dlg, const std::function<void(HWND)>& act) {
        return RunKaraokeDialog(dlg, CDialogTiveoEQ::kFirstSliderId, act);
    }
};

// Dragging the 500 Hz band on "Warm Vocal" turns the list to the manual
// row: all ten bands as the sliders show them go to the manual entry and
// the preset, with the dragged one's new gain, and the release writes the
// manual file once. Screenshots before and after.
TEST_F(EQDialogTest, ADragOnAFactoryProfileWritesAllTenBandsAsManual) {
    UseProfile(1);
    const TiveoEQValues warm = Working().values;
    const int band = 4;
    CEQUnderTest dlg(nullptr);
    std::wstring before, after;
    std::atomic<bool> resetBefore{true}, resetAfter{false};
    std::atomic<int> shots{0};
    float raw = 0;
    EXPECT_EQ(Run(dlg,
                  [&](HWND h) {
                      HWND list = ::GetDlgItem(h, CDialogTiveoEQ::kProfileListId);
                      before = TextOf(list);
                      resetBefore = IsShown(h, CDialogTiveoFrame::kResetId);
                      RECT frame;
                      ::GetWindowRect(h, &frame);
                      ShowPainted(h);
                      shots += SaveScreenshot(frame, SCREENSHOT_DIR L"\\tiveo_eq_factory.png");
                      DragThumbTo(dlg.ThumbOf(band), dlg.PointFor(band, 6.2f, &raw));
                      WaitUntil([&] { return !g_replaced.empty(); });
                      ShowPainted(h);
                      after = TextOf(list);
                      resetAfter = IsShown(h, CDialogTiveoFrame::kResetId);
                      shots += SaveScreenshot(frame, SCREENSHOT_DIR L"\\tiveo_eq_manual.png");
                      Tap(VK_ESCAPE);
                  }),
              IDOK);
    EXPECT_EQ(shots.load(), 2);
    EXPECT_EQ(before, L"Warm Vocal");
    EXPECT_FALSE(resetBefore.load());
    EXPECT_EQ(after, L"Manual");
    EXPECT_TRUE(resetAfter.load());
    EXPECT_EQ(Working().nIndex, TIVEO_MANUAL_PROFILE_ID);
    const TiveoEQValues onDisk = ManualFileLists(TIVEO_EFFECT_EQ).eq.back()->values;
    for (int i = 0; i < CDialogTiveoEQ::kBands; ++i) {
        SCOPED_TRACE(i);
        const float expected = i == band ? std::round(raw * 10) / 10 : warm.fGain[i];
        EXPECT_NEAR(Working().values.fGain[i], expected, 1e-4);
        EXPECT_EQ(ManualEntry().fGain[i], Working().values.fGain[i]);
        EXPECT_EQ(onDisk.fGain[i], Working().values.fGain[i]);
    }
    ASSERT_EQ(g_replaced.size(), 1u);
    EXPECT_NE(g_replaced[0].Find(L"EQ.manual"), -1);
}

// A real drag to the pixel whose gain is nearest each target: within half a
// decibel of -12, 0 or +12 (strictly) the band takes that value, elsewhere
// it keeps the gain rounded to one decimal.
TEST_F(EQDialogTest, BandsSnapWithinHalfADecibelOfTheEndsAndZero) {
    UseProfile(CTiveoProfileStore::GetInstance()->m_lists.GetCount(TIVEO_EFFECT_EQ) - 1);
    struct Case {
        int band;
        float target;
        float expected;
    } cases[] = {{0, 0.3f, 0.0f}, {1, 11.6f, 12.0f}, {2, 11.4f, 11.4f}, {3, -11.6f, -12.0f}, {4, 0.6f, 0.6f}};
    CEQUnderTest dlg(nullptr);
    std::vector<float> raw(std::size(cases)), shown(std::size(cases));
    Run(dlg, [&](HWND h) {
        for (size_t i = 0; i < std::size(cases); ++i) {
            g_replaced.clear();
            DragThumbTo(dlg.ThumbOf(cases[i].band), dlg.PointFor(cases[i].band, cases[i].target, &raw[i]));
            if (!WaitUntil([&] { return !g_replaced.empty(); }))
                ADD_FAILURE() << "band " << cases[i].band << " saved nothing: " << dlg.DragState(cases[i].band);
            shown[i] = BandOf(h, cases[i].band);
        }
        Tap(VK_ESCAPE);
    });
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].target);
        // The pixel's gain shows one decimal as the target does.
        EXPECT_NEAR(raw[i], cases[i].target, 0.1f);
        EXPECT_NEAR(shown[i], cases[i].expected, 1e-4);
        EXPECT_NEAR(Working().values.fGain[cases[i].band], cases[i].expected, 1e-4);
        EXPECT_NEAR(ManualEntry().fGain[cases[i].band], cases[i].expected, 1e-4);
    }
}

// Unlike the other effect dialogs, Enter closes the equalizer; every way
// out but closing all open dialogs gives IDOK.
TEST_F(EQDialogTest, EnterEscAndTheCloseButtonGiveOk) {
    struct Case {
        const char* what;
        std::function<void(HWND)> act;
        INT_PTR answer;
    } cases[] = {
        {"Enter", [](HWND) { Tap(VK_RETURN); }, IDOK},
        {"Esc", [](HWND) { Tap(VK_ESCAPE); }, IDOK},
        {"close button", [](HWND h) { ClickControl(h, CDialogTiveoEQ::kCloseId); }, IDOK},
        {"all open dialogs closed", [](HWND h) { ::PostMessageW(h, kCloseAllDialogs, 0, 0); }, IDCANCEL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CEQUnderTest dlg(nullptr);
        std::atomic<bool> closedByAct{false};
        EXPECT_EQ(Run(dlg,
                      [&](HWND h) {
                          c.act(h);
                          // Ended: the dialog hides at once, and goes once the act returns.
                          closedByAct = WaitUntil([&] { return !::IsWindowVisible(h); });
                      }),
                  c.answer);
        EXPECT_TRUE(closedByAct.load());
        ::SetCursorPos(5, 5);
    }
}

// Reset puts every band at 0 dB in the sliders, the preset and the manual
// entry; the file keeps what the last drag's release wrote.
TEST_F(EQDialogTest, ResetZeroesTheBandsAndLeavesTheManualFileStale) {
    Working().nIndex = TIVEO_MANUAL_PROFILE_ID;
    CEQUnderTest dlg(nullptr);
    std::vector<float> shown;
    float raw = 0;
    Run(dlg, [&](HWND h) {
        DragThumbTo(dlg.ThumbOf(0), dlg.PointFor(0, 12.0f, &raw));
        WaitUntil([&] { return !g_replaced.empty(); });
        // Reset shows once the drag has turned the list to the manual row.
        WaitUntil([&] { return IsShown(h, CDialogTiveoFrame::kResetId); });
        ClickControl(h, CDialogTiveoFrame::kResetId);
        WaitUntil([&] { return BandOf(h, 0) == 0.0f; });
        for (int i = 0; i < CDialogTiveoEQ::kBands; ++i)
            shown.push_back(BandOf(h, i));
        Tap(VK_ESCAPE);
    });
    EXPECT_EQ(shown, std::vector<float>(CDialogTiveoEQ::kBands, 0.0f));
    for (int i = 0; i < CDialogTiveoEQ::kBands; ++i) {
        EXPECT_EQ(Working().values.fGain[i], 0.0f) << i;
        EXPECT_EQ(ManualEntry().fGain[i], 0.0f) << i;
    }
    EXPECT_EQ(Working().nIndex, TIVEO_MANUAL_PROFILE_ID);
    EXPECT_EQ(ManualFileLists(TIVEO_EFFECT_EQ).eq.back()->values.fGain[0], 12.0f);
}

}  // namespace
