// The effect dialogs against the real driver: the installed library on a
// card host on board A102, driven with real drags, typed commits and
// profile picks; each change is read back from the DSP's parameter table
// (the reverb's values through the driver's getters) as it is made. A drag
// step's time, from the slider's message to the handler's return after the
// driver wrote the word, is printed.
#include "DialogTiveoCompressor.h"
#include "DialogTiveoEQ.h"
#include "DialogTiveoHPFilter.h"
#include "DialogTiveoReverb.h"
#include "DriverInstance2.h"
#include "KestroAudioCenter.h"
#include "MySlider.h"
#include "SkinComboBox.h"
#include "TiveoData.h"
#include "TiveoPresetManager.h"
#include "TiveoProfileStore.h"
#include "karaoke_dialog_test.h"
#include "karaoke_driver_words.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

using namespace uitest;

namespace {

const UINT kSelectRow = WM_APP + 8;

// The dialog with its slider messages timed and checked: after each one,
// on the dialog's thread, check() says whether the driver holds what the
// working preset holds.
template <class Dialog>
class CDriven : public CCountingDialog<Dialog> {
public:
    using CCountingDialog<Dialog>::CCountingDialog;
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override {
        if (message == WM_SLIDER_CHANGED) {
            LARGE_INTEGER frequency, begin, end;
            ::QueryPerformanceFrequency(&frequency);
            ::QueryPerformanceCounter(&begin);
            const LRESULT result = CCountingDialog<Dialog>::WindowProc(message, wParam, lParam);
            ::QueryPerformanceCounter(&end);
            stepMs.push_back(1000.0 * static_cast<double>(end.QuadPart - begin.QuadPart) /
                             static_cast<double>(frequency.QuadPart));
            stepsHeld += check && check() ? 1 : 0;
            return result;
        }
        if (message == kSelectRow) {
            this->m_pProfileList->SetCurSel(static_cast<int>(wParam));
            this->SendMessage(WM_COMMAND, MAKEWPARAM(this->m_table.nProfileListId, CBN_SELCHANGE),
                              reinterpret_cast<LPARAM>(this->m_pProfileList->GetSafeHwnd()));
            return 0;
        }
        return CCountingDialog<Dialog>::WindowProc(message, wParam, lParam);
    }
    POINT ThumbOf(int row) {
        CPoint c = this->m_sliders[row]->m_rcThumb.CenterPoint();
        this->m_sliders[row]->ClientToScreen(&c);
        return c;
    }

    std::function<bool()> check;
    std::vector<double> stepMs;
    int stepsHeld = 0;
};

TiveoPresetGroups& WorkingGroups() {
    return CTiveoPresetManager::GetInstance()->GetCurrentPreset()->m_groups;
}

class DialogsDriverTest : public KaraokeDialogTest {
protected:
    void SetUp() override {
        KaraokeDialogTest::SetUp();
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
        ASSERT_NE(CDriverInstance2::GetInstance()->GetAudio(), nullptr);
        CopyFactoryFiles(m_strFactory);
        ASSERT_TRUE(CTiveoProfileStore::GetInstance()->LoadProfiles());
        ASSERT_TRUE(CTiveoPresetManager::GetInstance()->LoadPresets());
        TiveoPresetGroups& g = Working();
        g.hp.nIndex = g.lp.nIndex = g.compressor.nIndex = g.dynamicBoost.nIndex = g.eq.nIndex = g.reverb.nIndex =
            TIVEO_MANUAL_PROFILE_ID;
    }
    void TearDown() override {
        CTiveoPresetManager::DestroyInstance();
        CTiveoProfileStore::DestroyInstance();
        CDriverInstance2::DestroyInstance();
        CoUninitialize();
        KaraokeDialogTest::TearDown();
    }
    static TiveoPresetGroups& Working() { return WorkingGroups(); }
    // Runs the dialog; every slider step must have reached the driver.
    template <class Dialog>
    void Run(CDriven<Dialog>& dlg, UINT id, const std::function<void(HWND)>& act) {
        EXPECT_EQ(RunKaraokeDialog(dlg, id, act), IDOK);
        EXPECT_GT(dlg.stepMs.size(), 0u);
        EXPECT_EQ(dlg.stepsHeld, static_cast<int>(dlg.stepMs.size())) << "every drag step reached the DSP";
    }
    // Commits the text and waits until the working preset holds it. The
    // dialog has first handled what came before (a drag's steps read the
    // DSP's table each, well behind the pointer).
    static void Commit(HWND h, UINT edit, const wchar_t* text, const std::function<bool()>& stored) {
        Settle(h);
        CommitEdit(h, edit, text);
        WaitUntil(stored);
        Settle(h);
    }
};

std::array<ULONG, TIVEO_EQ_BANDS> GainWords(const TiveoEQValues& v) {
    std::array<ULONG, TIVEO_EQ_BANDS> words;
    for (int band = 0; band < TIVEO_EQ_BANDS; ++band)
        words[band] = GainWord(v.fGain[band]);
    return words;
}

TEST_F(DialogsDriverTest, FilterFrequenciesReachTheDspAsTheyAreMade) {
    for (const bool high : {true, false}) {
        SCOPED_TRACE(high ? "high-pass" : "low-pass");
        const StageSlots& slots = high ? kHpfSlots : kLpfSlots;
        auto hertz = [high] {
            return high ? Working().hp.values.nCentreFrequency : Working().lp.values.nCentreFrequency;
        };
        CDriven<CDialogTiveoHPFilter> dlg(high, nullptr);
        dlg.check = [&] { return FilterHeld(slots, hertz()); };
        std::vector<bool> committed;
        Run(dlg, CDialogTiveoHPFilter::kEditId, [&](HWND h) {
            DragThumb(dlg.ThumbOf(0), high ? 40 : -40);
            Commit(h, CDialogTiveoHPFilter::kEditId, high ? L"123" : L"15000",
                   [&] { return hertz() == (high ? 123 : 15000); });
            committed.push_back(FilterHeld(slots, hertz()));
            Tap(VK_ESCAPE);
        });
        EXPECT_EQ(hertz(), high ? 123 : 15000);
        EXPECT_EQ(committed, std::vector<bool>{true});
    }
}

// The manual row is picked first, which sends its whole set: a stage the
// start-up left off keeps older words than the preset's.
TEST_F(DialogsDriverTest, DynamicsWordsReachTheDspAsTheyAreMade) {
    const TiveoProfileLists& lists = CTiveoProfileStore::GetInstance()->m_lists;
    {
        CDriven<CDialogTiveoCompressor> dlg(nullptr);
        dlg.check = [] { return SetsHold(kCompressorSlots, CompressorWords(Working().compressor.values)); };
        bool committed = false;
        Run(dlg, CDialogTiveoCompressor::kFirstEditId, [&](HWND h) {
            ::SendMessageW(h, kSelectRow, lists.compressor.size() - 1, 0);
            DragThumb(dlg.ThumbOf(0), 40);
            Commit(h, CDialogTiveoCompressor::kFirstEditId + 2, L"10",
                   [] { return Working().compressor.values.nAttack == 10; });
            committed = SetsHold(kCompressorSlots, CompressorWords(Working().compressor.values));
            Tap(VK_ESCAPE);
        });
        EXPECT_TRUE(committed);
        EXPECT_EQ(Working().compressor.values.nAttack, 10);
    }
    CDriven<CDialogTiveoDynamic> dlg(nullptr);
    dlg.check = [] { return SetsHold(kBoostSlots, DynamicBoostWords(Working().dynamicBoost.values)); };
    bool committed = false;
    Run(dlg, CDialogTiveoCompressor::kFirstEditId, [&](HWND h) {
        ::SendMessageW(h, kSelectRow, lists.dynamicBoost.size() - 1, 0);
        DragThumb(dlg.ThumbOf(1), 40);
        Commit(h, CDialogTiveoCompressor::kFirstEditId + 3, L"5000",
               [] { return Working().dynamicBoost.values.nRelease == 5000; });
        committed = SetsHold(kBoostSlots, DynamicBoostWords(Working().dynamicBoost.values));
        Tap(VK_ESCAPE);
    });
    EXPECT_TRUE(committed);
    EXPECT_EQ(Working().dynamicBoost.values.nRelease, 5000);
}

// The reverb's values live in the driver, not in the DSP's table: the
// driver's getters give all twelve after a profile pick, each drag step and
// a commit.
bool ReverbHeld() {
    CTiveoData device;
    if (!CTiveoData::ReadFromDevice(&device))
        return false;
    const TiveoReverbValues& d = device.m_groups.reverb.values;
    const TiveoReverbValues& w = WorkingGroups().reverb.values;
    auto same = [](float a, float b) { return std::fabs(a - b) < 1e-4f; };
    return d.nReverb == w.nReverb && same(d.fReverbDelay, w.fReverbDelay) && d.nReflections == w.nReflections &&
           same(d.fReflectionsDelay, w.fReflectionsDelay) && same(d.fDecayTime, w.fDecayTime) &&
           same(d.fDecayRatio, w.fDecayRatio) && d.nHFReference == w.nHFReference && d.nDiffusion == w.nDiffusion &&
           d.nDensity == w.nDensity && d.nRoom == w.nRoom && d.nRoomHF == w.nRoomHF &&
           same(d.fRoomRolloffFactor, w.fRoomRolloffFactor);
}

TEST_F(DialogsDriverTest, TheTwelveReverbValuesReachTheDriverAsTheyAreMade) {
    CDriven<CDialogTiveoReverb> dlg(nullptr);
    dlg.check = ReverbHeld;
    std::vector<bool> held;
    Run(dlg, CDialogTiveoReverb::kFirstEditId, [&](HWND h) {
        ::SendMessageW(h, kSelectRow, 1, 0);
        held.push_back(ReverbHeld());
        DragThumb(dlg.ThumbOf(11), 40);
        Commit(h, CDialogTiveoReverb::kFirstEditId + 4, L"2.5",
               [] { return Working().reverb.values.fDecayTime == 2.5f; });
        held.push_back(ReverbHeld());
        Tap(VK_ESCAPE);
    });
    EXPECT_EQ(held, (std::vector<bool>{true, true}));
    EXPECT_FLOAT_EQ(Working().reverb.values.fDecayTime, 2.5f);
    EXPECT_GT(Working().reverb.values.fRoomRolloffFactor, 0.0f);
}

// A profile pick sends the profile's whole set: the compressor's five words
// in both sets and the equalizer's ten gains; a band's drag follows.
TEST_F(DialogsDriverTest, AProfilePickSendsItsWholeSet) {
    const TiveoProfileLists& lists = CTiveoProfileStore::GetInstance()->m_lists;
    {
        CDriven<CDialogTiveoCompressor> dlg(nullptr);
        dlg.check = [] { return SetsHold(kCompressorSlots, CompressorWords(Working().compressor.values)); };
        bool held = false;
        Run(dlg, CDialogTiveoCompressor::kFirstEditId, [&](HWND h) {
            ::SendMessageW(h, kSelectRow, 2, 0);
            held = SetsHold(kCompressorSlots, CompressorWords(lists.compressor[2]->values));
            DragThumb(dlg.ThumbOf(4), 40);
            Tap(VK_ESCAPE);
        });
        EXPECT_TRUE(held);
    }
    CDriven<CDialogTiveoEQ> dlg(nullptr);
    dlg.check = [] { return SetsHold(kEqGainSlots, GainWords(Working().eq.values)); };
    bool held = false;
    Run(dlg, CDialogTiveoEQ::kFirstSliderId, [&](HWND h) {
        ::SendMessageW(h, kSelectRow, 3, 0);
        held = SetsHold(kEqGainSlots, GainWords(lists.eq[3]->values));
        POINT thumb = dlg.ThumbOf(6);
        DragThumbTo(thumb, {thumb.x, thumb.y - 40});
        Tap(VK_ESCAPE);
    });
    EXPECT_TRUE(held);
}

// Four drags of the compressor's threshold, back and forth: the median and
// the worst step, every one of them in the DSP's table when it ends.
TEST_F(DialogsDriverTest, DragStepTimes) {
    CDriven<CDialogTiveoCompressor> dlg(nullptr);
    dlg.check = [] { return SetsHold(kCompressorSlots, CompressorWords(Working().compressor.values)); };
    Run(dlg, CDialogTiveoCompressor::kFirstEditId, [&](HWND h) {
        for (int dx : {60, -60, 60, -60})
            DragThumb(dlg.ThumbOf(0), dx);
        Settle(h);
        Tap(VK_ESCAPE);
    });
    std::vector<double> ms = dlg.stepMs;
    ASSERT_GE(ms.size(), 10u);
    std::sort(ms.begin(), ms.end());
    std::printf("drag step, slider message to DSP word written: median %.2f ms, worst %.2f ms over %zu steps\n",
                ms[ms.size() / 2], ms.back(), ms.size());
}

}  // namespace
