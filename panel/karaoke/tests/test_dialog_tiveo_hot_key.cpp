// The hot-key dialog under a real desktop: combinations typed on a row by
// real keys, each refusal's notice (its text, its caption), what OK, the
// close button, Cancel and Esc store, and a notice ended from outside.
#include "DialogTiveoHotKey.h"
#include "DialogTiveoMessage.h"
#include "SkinListBox.h"
#include "TiveoNotice.h"
#include "karaoke_dialog_test.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace uitest;

namespace {

// The dialog with its list in reach of the input thread.
class CTestHotKeyDialog : public CCountingDialog<CDialogTiveoHotKey> {
public:
    using CCountingDialog::CCountingDialog;
    CxSkinListBox* List() const { return m_pList.get(); }
};

class HotKeyDialogTest : public KaraokeDialogTest {
protected:
    void SetUp() override {
        KaraokeDialogTest::SetUp();
        CTiveoHotKey::GetInstance()->LoadHotKeys();
    }

    // Clicks the start of a row's keys, where capturing starts in phase 0.
    static void ClickRowKeys(CTestHotKeyDialog& dlg, int row) {
        CxSkinListBox* pList = dlg.List();
        WaitUntil([&] { return pList->GetItem(row)->rcBox.Width() > 0; });  // drawn once
        CRect box = pList->GetItem(row)->rcBox;
        ASSERT_GT(box.Width(), 0);
        CPoint at(box.left + 3, box.CenterPoint().y);
        ::ClientToScreen(pList->GetSafeHwnd(), &at);
        ClickAt(at.x, at.y);
        WaitUntil([&] { return pList->GetBlink() != 0 && pList->GetCurSel() == row; });
    }
    static CString RowKeys(CTestHotKeyDialog& dlg, int row) { return dlg.List()->GetItem(row)->strText2; }
    // The notice the capture shows: its caption and text, then OK on it.
    struct Notice {
        CString caption;
        CString text;
    };
    Notice AnswerNotice(CDialogTiveoHotKey& dlg) {
        Notice n;
        CDialogTiveoMessage* notice = nullptr;
        WaitUntil([&] { return (notice = dlg.m_pOpenNotice) != nullptr; });
        if (notice == nullptr) {
            return n;
        }
        n.caption = notice->GetCaption();
        n.text = notice->GetMessage();
        HWND box = WaitForForeground(CDialogTiveoMessage::kYesId);
        WaitForFocusIn(box);
        Tap(VK_RETURN);
        WaitUntil([&] { return !::IsWindow(box) && dlg.m_pOpenNotice == nullptr; });
        Settle(dlg.GetSafeHwnd());
        return n;
    }
    static void Chord(WORD modifier, WORD key) {
        Key(modifier, false);
        Tap(key);
        Key(modifier, true);
    }
    static CString Stored(const wchar_t* function) {
        wchar_t value[64] = {};
        ::GetPrivateProfileStringW(L"Tiveo_HotKey", function, L"", value, 64, theApp.m_strIniPath);
        return value;
    }
    static CString Text(const wchar_t* key) { return theApp.GetStringByKey(key); }
};

// Ctrl then 7 on the first row shows Ctrl+7; only OK stores it.
TEST_F(HotKeyDialogTest, ANewCombinationIsStoredOnlyByOk) {
    struct Case {
        const char* what;
        UINT closeBy;  // 0: Esc
        INT_PTR result;
        bool stored;
    } cases[] = {
        {"OK", CDialogTiveoHotKey::kOkId, IDOK, true},
        {"close", CDialogTiveoHotKey::kCloseId, IDOK, false},
        {"Cancel", CDialogTiveoHotKey::kCancelId, IDCANCEL, false},
        {"Esc while capturing", 0, IDCANCEL, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ::DeleteFileW(theApp.m_strIniPath);
        CTiveoHotKey::GetInstance()->LoadHotKeys();
        CTestHotKeyDialog dlg(nullptr);
        CString shown;
        const INT_PTR result = RunKaraokeDialog(dlg, CDialogTiveoHotKey::kListId, [&](HWND h) {
            ClickRowKeys(dlg, 0);
            Chord(VK_CONTROL, '7');
            WaitUntil([&] { return RowKeys(dlg, 0) == L"Ctrl+7"; });
            shown = RowKeys(dlg, 0);
            if (c.closeBy == CDialogTiveoHotKey::kOkId) {
                ShowPainted(h);
                RECT rc;
                ::GetWindowRect(h, &rc);
                SaveScreenshot(rc, SCREENSHOT_DIR L"\\tiveo_hot_key.png");
            }
            if (c.closeBy == 0) {
                Tap(VK_ESCAPE);
            } else {
                ClickControl(h, c.closeBy);
            }
        });
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(shown, L"Ctrl+7");
        const CTiveoHotKeyItem* item = CTiveoHotKey::GetInstance()->GetItem(0);
        EXPECT_EQ(item->m_nKey, c.stored ? '7' : '1');
        EXPECT_EQ(Stored(L"Switch Master Preset"), c.stored ? L"2,55" : L"");
    }
}

// Each refused key gives its notice and leaves the row as it was; a
// function key alone is taken.
TEST_F(HotKeyDialogTest, RefusedKeysGiveTheirNotices) {
    CTestHotKeyDialog dlg(nullptr);
    std::vector<Notice> notices;
    std::vector<CString> rows;
    RunKaraokeDialog(dlg, CDialogTiveoHotKey::kListId, [&](HWND h) {
        ClickRowKeys(dlg, 0);
        Tap('A');  // phase 0 wants a modifier or a function key
        notices.push_back(AnswerNotice(dlg));
        Key(VK_CONTROL, false);  // Ctrl (phase 1), then Shift while it is held
        Tap(VK_SHIFT);
        notices.push_back(AnswerNotice(dlg));
        Key(VK_CONTROL, true);
        Tap(VK_MENU);  // a second modifier in phase 1
        notices.push_back(AnswerNotice(dlg));
        ClickRowKeys(dlg, 0);  // phase 0 again: Alt, then F4
        Tap(VK_MENU);
        WaitUntil([&] { return RowKeys(dlg, 0) == L"Alt+1"; });
        rows.push_back(RowKeys(dlg, 0));
        Tap(VK_F4);
        notices.push_back(AnswerNotice(dlg));
        Tap('8');  // phase 2 takes nothing more
        WaitUntil([&] { return RowKeys(dlg, 0) == L"Alt+8"; });
        rows.push_back(RowKeys(dlg, 0));
        Tap('9');
        notices.push_back(AnswerNotice(dlg));
        ClickRowKeys(dlg, 1);  // F7 alone on the second row
        Tap(VK_F7);
        WaitUntil([&] { return RowKeys(dlg, 1) == L"F7"; });
        rows.push_back(RowKeys(dlg, 1));
        ClickControl(h, CDialogTiveoHotKey::kOkId);
    });
    ASSERT_EQ(notices.size(), 5u);
    EXPECT_EQ(notices[0].text, Text(L"IDS_TIVEO_HOTKEY_CANT_ACCEPT_EXCEPT_FUNC_KEY"));
    EXPECT_EQ(notices[1].text, Text(L"IDS_TIVEO_HOTKEY_CANT_PRESS_2_FUNC_KEY_AT_A_TIME"));
    EXPECT_EQ(notices[2].text, Text(L"IDS_TIVEO_HOTKEY_CANT_ACCEPT_FUNC_KEY"));
    EXPECT_EQ(notices[3].text, L"Alt+F4 cannot be used as a hot key.");
    EXPECT_EQ(notices[4].text, Text(L"IDS_TIVEO_HOTKEY_CANT_ACCEPT_ANY_KEY"));
    EXPECT_EQ(notices[0].caption, Text(L"IDS_MESSAGEBOX_DEFAULT_CAPTION"));
    EXPECT_EQ(rows, (std::vector<CString>{L"Alt+1", L"Alt+8", L"F7"}));
    EXPECT_EQ(Stored(L"Switch Master Preset"), L"1,56");
    EXPECT_EQ(Stored(L"Switch Sample Rate"), L"0,118");
}

// Ctrl with C, V or X is refused as an illegal hot key (the table drops it
// at the next start); the row keeps its own keys.
TEST_F(HotKeyDialogTest, TheClipboardKeysAreRefused) {
    CTestHotKeyDialog dlg(nullptr);
    std::vector<Notice> notices;
    std::vector<CString> rows;
    RunKaraokeDialog(dlg, CDialogTiveoHotKey::kListId, [&](HWND h) {
        for (WORD key : {WORD{'C'}, WORD{'V'}, WORD{'X'}}) {
            ClickRowKeys(dlg, 0);
            Chord(VK_CONTROL, key);
            notices.push_back(AnswerNotice(dlg));
            rows.push_back(RowKeys(dlg, 0));
        }
        ClickControl(h, CDialogTiveoHotKey::kOkId);
    });
    ASSERT_EQ(notices.size(), 3u);
    const wchar_t* const refused[] = {L"Ctrl+C", L"Ctrl+V", L"Ctrl+X"};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(notices[i].text, FormatNoticeText(Text(L"IDS_TIVEO_HOTKEY_ILEAGAL_HOTKEY"), {CString(refused[i])}));
        EXPECT_EQ(notices[i].caption, Text(L"IDS_MESSAGEBOX_DEFAULT_CAPTION"));
    }
    EXPECT_EQ(rows, (std::vector<CString>{L"Ctrl+1", L"Ctrl+1", L"Ctrl+1"}));
    const CString stored = Stored(L"Switch Master Preset");
    EXPECT_TRUE(stored.IsEmpty() || stored == L"2,49") << stored.GetString();
}

// Another function's keys are refused with an uncaptioned notice, after the
// key and after a modifier alone; the row shows its own keys again.
TEST_F(HotKeyDialogTest, AnotherFunctionsKeysAreRefused) {
    CTestHotKeyDialog dlg(nullptr);
    std::vector<Notice> notices;
    std::vector<CString> rows;
    RunKaraokeDialog(dlg, CDialogTiveoHotKey::kListId, [&](HWND h) {
        ClickRowKeys(dlg, 0);
        Chord(VK_CONTROL, '2');
        notices.push_back(AnswerNotice(dlg));
        rows.push_back(RowKeys(dlg, 0));
        // Row 2 (Ctrl+3) made Alt+1, then row 1 (Ctrl+2) retyped to Alt:
        // its key is 2, and Alt+2 is free; Alt on row 0 (key 1) meets Alt+1.
        ClickRowKeys(dlg, 2);
        Tap(VK_MENU);
        Tap('1');
        WaitUntil([&] { return RowKeys(dlg, 2) == L"Alt+1"; });
        ClickRowKeys(dlg, 0);
        Tap(VK_MENU);
        notices.push_back(AnswerNotice(dlg));
        rows.push_back(RowKeys(dlg, 0));
        ClickControl(h, CDialogTiveoHotKey::kOkId);
    });
    ASSERT_EQ(notices.size(), 2u);
    for (const Notice& n : notices) {
        EXPECT_EQ(n.text, Text(L"IDS_TIVEO_MESSAGE_HOTKEY_SAME_AS_OTHERS"));
        EXPECT_EQ(n.caption, L"");
    }
    EXPECT_EQ(rows, (std::vector<CString>{L"Ctrl+1", L"Ctrl+1"}));
    EXPECT_EQ(Stored(L"Switch Master Preset"), L"");
    EXPECT_EQ(Stored(L"Switch Analog Channel"), L"1,49");
}

// The main window's close message ends a notice the capture holds; the
// dialog, ended next, stores nothing.
TEST_F(HotKeyDialogTest, TheCloseMessageEndsAnOpenNotice) {
    CTestHotKeyDialog dlg(nullptr);
    bool ended = false;
    const INT_PTR result = RunKaraokeDialog(dlg, CDialogTiveoHotKey::kListId, [&](HWND h) {
        ClickRowKeys(dlg, 0);
        Tap('A');
        WaitUntil([&] { return dlg.m_pOpenNotice != nullptr; });
        ::SendMessageW(h, WM_HOTKEYDLG_CLOSE_NOTICE, 0, 0);
        ended = WaitUntil([&] { return dlg.m_pOpenNotice == nullptr; });
        ::PostMessageW(h, WM_COMMAND, IDCANCEL, 0);
    });
    EXPECT_TRUE(ended);
    EXPECT_EQ(result, IDCANCEL);
    EXPECT_EQ(Stored(L"Switch Master Preset"), L"");
}

}  // namespace
