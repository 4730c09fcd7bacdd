// The compressor, dynamic boost, filter and reverb dialogs under a real
// desktop, over the factory files: the dynamic boost's ratio commit, the
// reverb's reset, and a real drag on a factory profile that turns the list
// to the manual row and writes its file once.
#include "DialogTiveoCompressor.h"
#include "DialogTiveoHPFilter.h"
#include "DialogTiveoMessage.h"
#include "DialogTiveoReverb.h"
#include "KestroAudioCenter.h"
#include "MySlider.h"
#include "TiveoData.h"
#include "TiveoPresetFile.h"
#include "TiveoPresetManager.h"
#include "TiveoProfileStore.h"
#include "karaoke_dialog_test.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace uitest;

namespace {

enum Kind { kCompressor, kDynamic, kHighPass, kLowPass, kReverb };

// A dialog of the kind, with the counting and closing of the frame's test.
template <class Dialog>
class CCounted : public CCountingDialog<Dialog> {
public:
    using CCountingDialog<Dialog>::CCountingDialog;
    // The thumb's centre on screen.
    POINT ThumbOf(int row) {
        CPoint c = this->m_sliders[row]->m_rcThumb.CenterPoint();
        this->m_sliders[row]->ClientToScreen(&c);
        return c;
    }
};

struct Opened {
    std::unique_ptr<CDialogTiveoFrame> dialog;
    std::function<POINT(int)> thumb;
    std::function<INT_PTR(const std::function<void(HWND)>&)> run;
    UINT firstEdit;
    UINT listId;
    const wchar_t* shot;
};

template <class Dialog>
Opened Make(CCounted<Dialog>* d, UINT firstEdit, UINT listId, const wchar_t* shot) {
    return {std::unique_ptr<CDialogTiveoFrame>(d),
            [d](int row) { return d->ThumbOf(row); },
            [d, firstEdit](const std::function<void(HWND)>& act) { return RunKaraokeDialog(*d, firstEdit, act); },
            firstEdit,
            listId,
            shot};
}

Opened Open(Kind kind) {
    switch (kind) {
    case kCompressor:
        return Make(new CCounted<CDialogTiveoCompressor>(nullptr), CDialogTiveoCompressor::kFirstEditId,
                    CDialogTiveoCompressor::kProfileListId, L"compressor");
    case kDynamic:
        return Make(new CCounted<CDialogTiveoDynamic>(nullptr), CDialogTiveoCompressor::kFirstEditId,
                    CDialogTiveoCompressor::kProfileListId, L"dynamic_boost");
    case kHighPass:
    case kLowPass:
        return Make(new CCounted<CDialogTiveoHPFilter>(kind == kHighPass, nullptr), CDialogTiveoHPFilter::kEditId,
                    CDialogTiveoHPFilter::kProfileListId, kind == kHighPass ? L"high_pass" : L"low_pass");
    default:
        return Make(new CCounted<CDialogTiveoReverb>(nullptr), CDialogTiveoReverb::kFirstEditId,
                    CDialogTiveoReverb::kProfileListId, L"reverb");
    }
}

class EffectDialogTest : public KaraokeDialogTest {
protected:
    void SetUp() override {
        KaraokeDialogTest::SetUp();
        CopyFactory({L"ballad.preset", L"HP_Filter.profile", L"LP_Filter.profile", L"Compressor.profile",
                     L"Reverb.profile", L"HP_Filter.manual", L"LP_Filter.manual", L"Compressor.manual",
                     L"DynamicBoost.manual", L"Reverb.manual"});
        ASSERT_TRUE(CTiveoProfileStore::GetInstance()->LoadProfiles());
        ASSERT_TRUE(CTiveoPresetManager::GetInstance()->LoadPresets());
    }
    TiveoPresetGroups& Working() { return CTiveoPresetManager::GetInstance()->GetCurrentPreset()->m_groups; }
    void UseManual() {
        TiveoPresetGroups& g = Working();
        g.hp.nIndex = g.lp.nIndex = g.compressor.nIndex = g.dynamicBoost.nIndex = g.reverb.nIndex =
            TIVEO_MANUAL_PROFILE_ID;
    }
    // The dialog must close with IDOK.
    void Run(Opened& o, const std::function<void(HWND)>& act) { EXPECT_EQ(o.run(act), IDOK); }
};

double StoredValue(const TiveoPresetGroups& g, Kind kind, int row) {
    switch (kind) {
    case kCompressor: {
        const TiveoCompressorValues& c = g.compressor.values;
        const double values[] = {double(c.nThreshold), double(c.nRatio), double(c.nAttack), double(c.nRelease),
                                 double(c.nSoftKnee)};
        return values[row];
    }
    case kDynamic: {
        const TiveoDynamicBoostValues& d = g.dynamicBoost.values;
        const double values[] = {double(d.nThreshold), d.fRatio, double(d.nAttack), double(d.nRelease),
                                 double(d.nSoftKnee)};
        return values[row];
    }
    case kHighPass:
        return g.hp.values.nCentreFrequency;
    case kLowPass:
        return g.lp.values.nCentreFrequency;
    default: {
        const TiveoReverbValues& r = g.reverb.values;
        const double values[] = {double(r.nReverb),  r.fReverbDelay,  double(r.nReflections), r.fReflectionsDelay,
                                 r.fDecayTime,       r.fDecayRatio,   double(r.nHFReference), double(r.nDiffusion),
                                 double(r.nDensity), double(r.nRoom), double(r.nRoomHF),      r.fRoomRolloffFactor};
        return values[row];
    }
    }
}

// The dynamic boost's ratio keeps one decimal, truncated; Enter commits it
// without closing, and Esc closes with the change kept.
TEST_F(EffectDialogTest, TheDynamicBoostRatioIsTruncatedAndEnterDoesNotClose) {
    UseManual();
    Opened o = Open(kDynamic);
    const UINT ratio = o.firstEdit + 1;
    std::wstring shown;
    std::atomic<bool> open{false};
    Run(o, [&](HWND h) {
        open = CommitStaysOpen(h, ratio, L"2.79", L"2.7", &shown);
        Tap(VK_ESCAPE);
    });
    EXPECT_TRUE(open.load());
    EXPECT_EQ(shown, L"2.7");
    EXPECT_FLOAT_EQ(Working().dynamicBoost.values.fRatio, 2.7f);
    EXPECT_FLOAT_EQ(CTiveoProfileStore::GetInstance()->m_lists.dynamicBoost.back()->values.fRatio, 2.7f);
}

TEST_F(EffectDialogTest, ReverbResetGivesTheResetVector) {
    UseManual();
    Opened o = Open(kReverb);
    std::vector<std::wstring> shown;
    Run(o, [&](HWND h) {
        ClickControl(h, CDialogTiveoFrame::kResetId);
        WaitUntil([&] { return ItemText(h, o.firstEdit) == L"-10000"; });
        ::SendMessageW(h, WM_NULL, 0, 0);
        for (int i = 0; i < CDialogTiveoReverb::kRows; ++i)
            shown.push_back(ItemText(h, o.firstEdit + i));
        Tap(VK_ESCAPE);
    });
    const std::vector<std::wstring> expected = {L"-10000", L"0.000", L"-10000", L"0.000",  L"0.100",  L"0.10",
                                                L"20",     L"0",     L"0",      L"-10000", L"-10000", L"0.0"};
    EXPECT_EQ(shown, expected);
    const double values[] = {-10000, 0, -10000, 0, 0.1, 0.1, 20, 0, 0, -10000, -10000, 0};
    for (int i = 0; i < CDialogTiveoReverb::kRows; ++i)
        EXPECT_FLOAT_EQ(static_cast<float>(StoredValue(Working(), kReverb, i)), static_cast<float>(values[i])) << i;
    EXPECT_EQ(Working().reverb.nIndex, TIVEO_MANUAL_PROFILE_ID);
}

std::vector<CString> g_replaced;
BOOL RecordReplace(LPCWSTR, LPCWSTR target) {
    g_replaced.push_back(target);
    return TRUE;
}

// Each dialog on a factory profile, then a real drag of its first row's
// thumb to the left (the low-pass profile is at its maximum): the list turns to "Manual" with the reset button, and the
// drag's end writes the effect's manual file once. Screenshots before and after.
TEST_F(EffectDialogTest, ADragOnAFactoryProfileTurnsToManualAndWritesItsFileOnce) {
    struct Case {
        Kind kind;
        const wchar_t* manualFile;
    } cases[] = {{kCompressor, L"Compressor.manual"},
                 {kHighPass, L"HP_Filter.manual"},
                 {kLowPass, L"LP_Filter.manual"},
                 {kReverb, L"Reverb.manual"}};
    SetTiveoBeforeReplaceHook(&RecordReplace);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        TiveoPresetGroups& g = Working();
        g.compressor.nIndex = g.hp.nIndex = g.lp.nIndex = g.reverb.nIndex = 1;
        g_replaced.clear();
        Opened o = Open(c.kind);
        std::wstring before, after;
        std::atomic<bool> resetBefore{true}, resetAfter{false};
        std::atomic<int> shots{0};
        Run(o, [&](HWND h) {
            HWND list = ::GetDlgItem(h, static_cast<int>(o.listId));
            before = TextOf(list);
            resetBefore = IsShown(h, CDialogTiveoFrame::kResetId);
            RECT frame;
            ::GetWindowRect(h, &frame);
            ::Sleep(200);
            shots += SaveScreenshot(frame, CString(SCREENSHOT_DIR) + L"\\tiveo_" + o.shot + L"_factory.png");
            DragThumb(o.thumb(0), -40);
            WaitUntil([&] { return !g_replaced.empty(); });
            ::Sleep(200);
            after = TextOf(list);
            resetAfter = IsShown(h, CDialogTiveoFrame::kResetId);
            shots += SaveScreenshot(frame, CString(SCREENSHOT_DIR) + L"\\tiveo_" + o.shot + L"_manual.png");
            Tap(VK_ESCAPE);
        });
        EXPECT_EQ(shots.load(), 2);
        EXPECT_NE(before, L"Manual");
        EXPECT_FALSE(resetBefore.load());
        EXPECT_EQ(after, L"Manual");
        EXPECT_TRUE(resetAfter.load());
        ASSERT_EQ(g_replaced.size(), 1u);
        EXPECT_NE(g_replaced[0].Find(c.manualFile), -1);
    }
    SetTiveoBeforeReplaceHook(nullptr);
}

}  // namespace
