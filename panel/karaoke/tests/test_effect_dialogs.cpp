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
#include "SkinComboBox.h"
#include "TiveoData.h"
#include "TiveoPresetFile.h"
#include "TiveoPresetManager.h"
#include "TiveoProfileStore.h"
#include "karaoke_dialog_test.h"
#include "list_test.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstdlib>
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
    // The thumb's centre on the slider's face.
    COLORREF ThumbFace(int row) {
        CMySlider* slider = this->m_sliders[row].get();
        const CPoint c = slider->m_rcThumb.CenterPoint();
        HDC dc = ::GetDC(slider->GetSafeHwnd());
        const COLORREF colour = ::GetPixel(dc, c.x, c.y);
        ::ReleaseDC(slider->GetSafeHwnd(), dc);
        return colour;
    }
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

// A reverb dialog whose profile list opens its inline edit when told.
class CReverbWithInlineEdit : public CCounted<CDialogTiveoReverb> {
public:
    static const UINT kMsgOpenInlineEdit = WM_APP + 40;
    CReverbWithInlineEdit() : CCounted(nullptr) {}

protected:
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override {
        if (message == kMsgOpenInlineEdit) {
            m_pProfileList->ShowEditBox(TRUE);
            return 0;
        }
        return CCounted::WindowProc(message, wParam, lParam);
    }
};

// A press on the dialog's background ends the profile list's inline edit.
TEST_F(EffectDialogTest, APressOnTheReverbDialogClosesTheProfileListsInlineEdit) {
    CReverbWithInlineEdit dlg;
    bool opened = false, closed = false;
    RunKaraokeDialog(dlg, CDialogTiveoReverb::kFirstEditId, [&](HWND h) {
        ::SendMessageW(h, CReverbWithInlineEdit::kMsgOpenInlineEdit, 0, 0);
        const HWND hEdit = ::GetDlgItem(::GetDlgItem(h, CDialogTiveoReverb::kProfileListId), CxSkinComboBox::ID_EDIT);
        opened = hEdit != nullptr && ::IsWindowVisible(hEdit);
        POINT background = {10, 60};
        ::ClientToScreen(h, &background);
        ClickAt(background.x, background.y);
        closed = opened && WaitUntil([&] { return !::IsWindowVisible(hEdit); });
        ::PostMessageW(h, WM_COMMAND, IDOK, 0);
    });
    EXPECT_TRUE(opened);
    EXPECT_TRUE(closed) << "the inline edit stays open after a press on the dialog";
}

std::array<LONG, 4> Sides(const RECT& rc) {
    return {rc.left, rc.top, rc.right, rc.bottom};
}

// A reverb dialog that tells where a row lies: its controls, its name as
// measured in the dialog's font, the name's tip, and what is painted over
// the background left of the sliders.
class CReverbRows : public CCounted<CDialogTiveoReverb> {
public:
    CReverbRows() : CCounted(nullptr) {}
    // In client coordinates.
    CRect ControlRect(UINT id) {
        CRect rc;
        ::GetWindowRect(::GetDlgItem(GetSafeHwnd(), static_cast<int>(id)), &rc);
        ::MapWindowPoints(nullptr, GetSafeHwnd(), reinterpret_cast<POINT*>(&rc), 2);
        return rc;
    }
    CSize NameExtent(int row) {
        const CString name = theApp.GetStringByKey(Table().pRows[row].pszLabelKey);
        HDC dc = ::GetDC(GetSafeHwnd());
        HGDIOBJ old = ::SelectObject(dc, m_fontDialog.GetSafeHandle());
        SIZE size{};
        ::GetTextExtentPoint32W(dc, name, name.GetLength(), &size);
        ::SelectObject(dc, old);
        ::ReleaseDC(GetSafeHwnd(), dc);
        return size;
    }
    CRect TipRect(int row) {
        TOOLINFOW ti{};
        ti.cbSize = sizeof ti;
        ti.hwnd = GetSafeHwnd();
        ti.uId = kFirstTipId + row;
        ::SendMessageW(m_toolTip.GetSafeHwnd(), TTM_GETTOOLINFOW, 0, reinterpret_cast<LPARAM>(&ti));
        return ti.rect;
    }
    // The bounds of the pixels on screen that stand out from the background
    // within the band; empty when none does.
    CRect PaintedWithin(const CRect& band) {
        CRect onScreen = band;
        ClientToScreen(&onScreen);
        const std::vector<DWORD> shown = ScreenPixels(onScreen);
        const std::vector<DWORD> background = DcPixels(m_dcBackground.GetSafeHdc(), band);
        const int w = band.Width(), h = band.Height();
        CRect bounds;
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                const DWORD a = shown[size_t(y) * w + x], b = background[size_t(y) * w + x];
                int difference = 0;
                for (int shift : {0, 8, 16})
                    difference += std::abs(int((a >> shift) & 0xff) - int((b >> shift) & 0xff));
                if (difference < 96)
                    continue;
                const CRect pixel(band.left + x, band.top + y, band.left + x + 1, band.top + y + 1);
                if (bounds.IsRectEmpty())
                    bounds = pixel;
                else
                    ::UnionRect(&bounds, &bounds, &pixel);
            }
        }
        return bounds;
    }
};

// The reverb's rows take their size from the slider images: with the
// skin's track (160 x 8) and thumb (14 x 18), and with a 200 x 30 track in
// a skin folder of its own over the skin. Each slider is as large as the
// larger image each way, its edit stands 3 pixels past it, and each name is
// painted, and covered by its tip, at 30 in a rectangle of its extent whose
// top is 8 pixels above the slider's middle.
TEST_F(EffectDialogTest, TheReverbRowsTakeTheirPlacesFromTheSliderImagesAndTheirNames) {
    const CString skin = theApp.m_strSkinPath;
    const CString tallTrack = m_strAppData + L"skin\\";
    ::SHCreateDirectoryExW(nullptr, tallTrack + L"Tiveo", nullptr);
    SavePng((tallTrack + L"Tiveo\\SlideBar.png").GetString(), 200, 30, 0xff808080);
    // Files the folder lacks come from the skin, for this case only.
    theApp.m_strBaseSkinPath = skin;
    struct BaseSkin {
        ~BaseSkin() { theApp.m_strBaseSkinPath.Empty(); }
    } baseSkin;
    const struct Case {
        const char* name;
        CString folder;
        int width;
        int height;
        int nameTop;
    } cases[] = {{"the skin's images", skin, 160, 18, 81}, {"a 200 x 30 track", tallTrack, 200, 30, 87}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        theApp.m_strSkinPath = c.folder;
        CReverbRows dlg;
        struct Seen {
            CRect slider, edit, tip, painted;
            CSize name;
        };
        std::vector<Seen> seen;
        RunKaraokeDialog(dlg, CDialogTiveoReverb::kFirstEditId, [&](HWND h) {
            ShowPainted(h);
            for (int row : {0, 11}) {
                Seen s;
                s.slider = dlg.ControlRect(CDialogTiveoReverb::kFirstSliderId + row);
                s.edit = dlg.ControlRect(CDialogTiveoReverb::kFirstEditId + row);
                s.name = dlg.NameExtent(row);
                WaitUntil([&] { return !dlg.TipRect(row).IsRectEmpty(); });
                s.tip = dlg.TipRect(row);
                s.painted = dlg.PaintedWithin(CRect(0, 75 + 30 * row, CDialogTiveoReverb::kSliderLeft, 105 + 30 * row));
                seen.push_back(s);
            }
            ::PostMessageW(h, WM_COMMAND, IDOK, 0);
        });
        ASSERT_EQ(seen.size(), 2u);
        for (int i = 0; i < 2; ++i) {
            const int row = i == 0 ? 0 : 11, top = 80 + 30 * row, nameTop = c.nameTop + 30 * row;
            SCOPED_TRACE(testing::Message() << "row " << row);
            const Seen& s = seen[size_t(i)];
            EXPECT_EQ(Sides(s.slider), Sides(CRect(150, top, 150 + c.width, top + c.height)));
            const int editLeft = 150 + c.width + 3;
            EXPECT_EQ(Sides(s.edit), Sides(CRect(editLeft, top, editLeft + 50, top + 18)));
            EXPECT_EQ(Sides(s.tip), Sides(CRect(30, nameTop, 30 + s.name.cx, nameTop + s.name.cy)));
            // A glyph may overhang its advance by a pixel.
            CRect tip = s.tip;
            tip.InflateRect(1, 0);
            CRect both;
            ::IntersectRect(&both, &s.painted, &tip);
            EXPECT_FALSE(s.painted.IsRectEmpty()) << "no name painted";
            EXPECT_TRUE(both.EqualRect(&s.painted))
                << "painted at " << testing::PrintToString(Sides(s.painted)) << ", off its tip";
        }
    }
}

// The dynamic boost's ratio keeps one decimal, truncated; Enter commits it
// without closing, and Esc closes with the change kept.
// The filters' thumb shows its hover face under the pointer and its
// pressed face while held.
TEST_F(EffectDialogTest, TheFiltersThumbShowsItsHoverAndPressedFaces) {
    COLORREF faces[3];
    const wchar_t* const files[] = {L"Tiveo\\slider_thumb.png", L"Tiveo\\slider_thumb3.png",
                                    L"Tiveo\\slider_thumb2.png"};
    for (int i = 0; i < 3; ++i) {
        Gdiplus::Bitmap image(CString(TIVEOX_SKIN_DIR) + files[i]);
        ASSERT_EQ(image.GetLastStatus(), Gdiplus::Ok) << i;
        faces[i] = Blended(image, static_cast<int>(image.GetWidth() / 2), static_cast<int>(image.GetHeight() / 2), 0);
    }
    ASSERT_FALSE(Near(faces[0], faces[1]));
    ASSERT_FALSE(Near(faces[0], faces[2]));
    ASSERT_FALSE(Near(faces[1], faces[2]));
    for (Kind kind : {kHighPass, kLowPass}) {
        SCOPED_TRACE(kind == kHighPass ? "high-pass" : "low-pass");
        auto* dialog = new CCounted<CDialogTiveoHPFilter>(kind == kHighPass, nullptr);
        Opened o = Make(dialog, CDialogTiveoHPFilter::kEditId, CDialogTiveoHPFilter::kProfileListId, L"filter");
        bool normal = false, hover = false, pressed = false, released = false;
        Run(o, [&](HWND) {
            normal = WaitUntil([&] { return Near(dialog->ThumbFace(0), faces[0]); });
            const POINT at = dialog->ThumbOf(0);
            MouseMoveTo(at.x, at.y);
            hover = WaitUntil([&] { return Near(dialog->ThumbFace(0), faces[1]); });
            MouseButton(MOUSEEVENTF_LEFTDOWN);
            pressed = WaitUntil([&] { return Near(dialog->ThumbFace(0), faces[2]); });
            MouseButton(MOUSEEVENTF_LEFTUP);
            released = WaitUntil([&] { return !Near(dialog->ThumbFace(0), faces[2]); });
            Tap(VK_ESCAPE);
        });
        EXPECT_TRUE(normal);
        EXPECT_TRUE(hover);
        EXPECT_TRUE(pressed);
        EXPECT_TRUE(released);
    }
}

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
        Settle(h);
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

// A commit the row refuses shows the notice and puts the edit back on what
// it showed; one it accepts shows the value as the row normalises it and
// stores it. Typed with real keys, or pasted with Ctrl+V.
struct CommitCase {
    int row;
    const wchar_t* typed;
    // NULL: refused.
    const wchar_t* shown;
    double stored;
    bool paste = false;
};

struct CommitSeen {
    double storedBefore = 0;
    std::wstring before;
    std::wstring after;
    bool notice = false;
    double stored = 0;
};

// Runs the cases in order in one dialog on the manual row; the case whose
// typed text is shotOf gets a screenshot of the dialog with its notice.
std::vector<CommitSeen> RunCommits(Kind kind, const std::vector<CommitCase>& cases, const wchar_t* shotOf = nullptr) {
    Opened o = Open(kind);
    std::vector<CommitSeen> seen;
    std::atomic<bool> shot{shotOf == nullptr};
    TiveoPresetGroups& g = CTiveoPresetManager::GetInstance()->GetCurrentPreset()->m_groups;
    EXPECT_EQ(o.run([&](HWND h) {
        for (const CommitCase& c : cases) {
            const UINT edit = o.firstEdit + c.row;
            CommitSeen s;
            s.before = ItemText(h, edit);
            s.storedBefore = StoredValue(g, kind, c.row);
            if (c.paste)
                PasteCommit(h, edit, c.typed);
            else
                CommitEdit(h, edit, c.typed);
            if (c.shown == nullptr) {
                HWND notice = WaitForForeground(CDialogTiveoMessage::kYesId, h);
                s.notice = notice != nullptr;
                if (notice != nullptr) {
                    if (!shot && std::wcscmp(c.typed, shotOf) == 0) {
                        ShowPainted(notice);
                        RECT frame, box, both;
                        ::GetWindowRect(h, &frame);
                        ::GetWindowRect(notice, &box);
                        ::UnionRect(&both, &frame, &box);
                        shot =
                            SaveScreenshot(both, CString(SCREENSHOT_DIR) + L"\\tiveo_" + o.shot + L"_range_notice.png");
                    }
                    Tap(VK_RETURN);
                    WaitUntil([&] { return !::IsWindow(notice); });
                }
            } else {
                // The typed text may read as the normalised one before Enter
                // is handled: the stored value says the commit is done.
                WaitUntil([&] {
                    return ItemText(h, edit) == c.shown && std::fabs(StoredValue(g, kind, c.row) - c.stored) < 1e-6;
                });
            }
            Settle(h);
            s.after = ItemText(h, edit);
            s.stored = StoredValue(g, kind, c.row);
            seen.push_back(s);
        }
        Tap(VK_ESCAPE);
    }),
              IDOK);
    EXPECT_TRUE(shot.load());
    return seen;
}

void ExpectCommits(Kind kind, const std::vector<CommitCase>& cases, const std::vector<CommitSeen>& seen) {
    ASSERT_EQ(seen.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        const CommitCase& c = cases[i];
        SCOPED_TRACE(testing::Message() << "row " << c.row << " \"" << CString(c.typed).GetString() << "\"");
        if (c.shown == nullptr) {
            EXPECT_TRUE(seen[i].notice);
            EXPECT_EQ(seen[i].after, seen[i].before);
            EXPECT_EQ(seen[i].stored, seen[i].storedBefore) << "a refused commit changes nothing";
        } else {
            EXPECT_FALSE(seen[i].notice);
            EXPECT_EQ(seen[i].after, c.shown);
            EXPECT_NEAR(seen[i].stored, c.stored, 1e-6);
        }
    }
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
            ShowPainted(h);
            shots += SaveScreenshot(frame, CString(SCREENSHOT_DIR) + L"\\tiveo_" + o.shot + L"_factory.png");
            DragThumb(o.thumb(0), -40);
            WaitUntil([&] { return !g_replaced.empty(); });
            ShowPainted(h);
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

namespace {

// The compressor's and the dynamic boost's tables: a minus alone (and two
// typed, which the key filter makes one), the bounds on each side, a commit
// right after a refused one in the same edit, the ratio truncated to its
// decimal, and the knee's -1 pasted, which the paste's own commit of the
// text before it puts back before Enter can take it.
TEST_F(EffectDialogTest, TypedCommitsOnTheCompressorAndDynamicBoostFollowTheirRanges) {
    UseManual();
    const std::vector<CommitCase> compressor = {
        {0, L"-", nullptr, 0},          {0, L"--", nullptr, 0}, {0, L"24", nullptr, 0},
        {0, L"-100", L"-100", -100},    {0, L"23", L"23", 23},  {1, L"0", nullptr, 0},
        {1, L"101", nullptr, 0},        {1, L"1", L"1", 1},     {1, L"100", L"100", 100},
        {2, L"0", nullptr, 0},          {2, L"1", L"1", 1},     {3, L"9", nullptr, 0},
        {3, L"30000", L"30000", 30000}, {4, L"12", L"12", 12},  {4, L"-1", L"12", 12, true},
        {4, L"24", L"24", 24},
    };
    ExpectCommits(kCompressor, compressor, RunCommits(kCompressor, compressor, L"24"));
    EXPECT_EQ(Working().compressor.values.nSoftKnee, 24);

    const std::vector<CommitCase> dynamic = {
        {1, L"0.9", nullptr, 0},   {1, L"10.1", nullptr, 0},   {1, L"1.0", L"1.0", 1},
        {1, L"10.0", L"10.0", 10}, {1, L"2.79", L"2.7", 2.7f}, {4, L"-1", L"6", 6, true},
    };
    ExpectCommits(kDynamic, dynamic, RunCommits(kDynamic, dynamic, L"10.1"));
}

TEST_F(EffectDialogTest, TypedCommitsOnTheFiltersFollowTheirRanges) {
    UseManual();
    const std::vector<CommitCase> high = {
        {0, L"19", nullptr, 0},
        {0, L"501", nullptr, 0},
        {0, L"20", L"20", 20},
        {0, L"500", L"500", 500},
    };
    ExpectCommits(kHighPass, high, RunCommits(kHighPass, high, L"19"));
    const std::vector<CommitCase> low = {
        {0, L"9999", nullptr, 0},       {0, L"20001", nullptr, 0},      {0, L"", nullptr, 0},
        {0, L"10000", L"10000", 10000}, {0, L"20000", L"20000", 20000},
    };
    ExpectCommits(kLowPass, low, RunCommits(kLowPass, low, L"20001"));
}

// The reverb's bounds: 2001 on Reverb and 1 on Room, 0.35 on the
// reflections' delay (its bounds shown with three decimals), a minus alone
// in an int row, 0.1234 on the decay time shown as the slider rounds it,
// and the exact minimum of the decay time and its HF ratio, which the reset
// button itself shows.
TEST_F(EffectDialogTest, TypedCommitsOnTheReverbFollowTheirRanges) {
    UseManual();
    const std::vector<CommitCase> reverb = {
        {0, L"2001", nullptr, 0},    {0, L"-", nullptr, 0},       {9, L"1", nullptr, 0},
        {3, L"0.35", nullptr, 0},    {3, L"0.3", L"0.300", 0.3f}, {4, L"0.1234", L"0.123", 0.123f},
        {4, L"0.1", L"0.100", 0.1f}, {5, L"0.1", L"0.10", 0.1f},
    };
    ExpectCommits(kReverb, reverb, RunCommits(kReverb, reverb, L"0.35"));
}

}  // namespace
