// The hot-key table: defaults and INI values, key texts, reserved keys,
// writes, and lookup with modifiers held by real key presses.
#include "KestroAudioCenter.h"
#include "TiveoHotKey.h"

#include <gtest/gtest.h>

#include <shellapi.h>

#include <string>

namespace {

// Each test points the application's INI path at a temp file of its own, so the hot-key table can
// be loaded and written without touching real settings. The table comes from a GetInstance call
// and outlives a single test, so tests that read its entries call LoadHotKeys first to rebuild
// them from the current file. Results are checked as numbers, as key text and, for writes, in the
// INI file itself. The lookup test also needs a foreground window, because lookup is given just
// the key and takes the modifiers from the keyboard.
class HotKeys : public testing::Test {
protected:
    void SetUp() override {
        wchar_t temp[MAX_PATH];
        ::GetTempPathW(MAX_PATH, temp);
        const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
        // Test name and process id keep parallel runs apart; the delete that follows clears a
        // leftover file, so a test starts with no settings at all.
        theApp.m_strIniPath.Format(L"%spanel-hotkey-%hs-%lu.ini", temp, info->name(), ::GetCurrentProcessId());
        ::DeleteFileW(theApp.m_strIniPath);
    }
    void TearDown() override { ::DeleteFileW(theApp.m_strIniPath); }
    void WriteSettings(const std::string& text) {
        // Binary mode keeps the \r\n in the test strings as written; text mode would turn each
        // into \r\r\n.
        FILE* f = _wfopen(theApp.m_strIniPath, L"wb");
        ASSERT_NE(f, nullptr);
        fputs(text.c_str(), f);
        fclose(f);
    }
    // The item is used without a null check, so i must be a valid index, 0 to 4. GetKeyText's
    // result is ignored, which lets an entry without a key (0,0) come back as empty text.
    CString KeyText(int i) {
        CTiveoHotKeyItem* item = CTiveoHotKey::GetInstance()->GetItem(i);
        CString text;
        CTiveoHotKey::GetInstance()->GetKeyText(text, item->m_nModifiers, item->m_nKey);
        return text;
    }
};

TEST_F(HotKeys, EmptySettingsGiveCtrl1ToCtrl5) {
    CTiveoHotKey* keys = CTiveoHotKey::GetInstance();
    keys->LoadHotKeys();
    ASSERT_EQ(keys->GetCount(), 5);
    const wchar_t* names[] = {L"Switch Master Preset", L"Switch Sample Rate", L"Switch Analog Channel", L"Switch QLV",
                              L"Switch Mute"};
    for (int i = 0; i < 5; ++i) {
        CTiveoHotKeyItem* item = keys->GetItem(i);
        EXPECT_EQ(item->m_strName, names[i]);
        EXPECT_EQ(item->m_nFunctionId, 2001 + i);
        EXPECT_EQ(KeyText(i), CString(L"Ctrl+") + static_cast<wchar_t>(L'1' + i));
        CString shown;
        ASSERT_TRUE(keys->GetItemKeyText(shown, i));
        EXPECT_EQ(shown, CString(L"Ctrl+") + static_cast<wchar_t>(L'1' + i));
    }
    // Both ends are checked: one past the last entry and a negative index give null instead of an
    // item.
    EXPECT_EQ(keys->GetItem(5), nullptr);
    EXPECT_EQ(keys->GetItem(-1), nullptr);
    CString title;
    EXPECT_FALSE(keys->GetItemTitle(title, 5));
}

// What each stored value loads as: a key without a name, one that typing
// needs, Alt+F4, a value out of range and a repeat of an earlier function's
// keys give the function's default, and no key at all when an earlier
// function has that default.
TEST_F(HotKeys, SettingsValuesAndKeysThatCannotBeHotKeys) {
    struct Case {
        const char* settings;
        struct Item {
            int modifiers, key;
            const wchar_t* text;
        } items[5];
    };
    // Values are "modifiers,key" with Alt 1, Ctrl 2 and Shift 4 added up, so 3,112 is Ctrl+Alt+F1;
    // a lone 112 means no modifiers. In the second set 9 exceeds the largest sum, 7, and 2,67 is
    // refused as Ctrl+C. In the third, the first function holds Ctrl+2, which is both the second
    // one's stored value and its default, so that one ends as 0,0, while the repeated Z falls back
    // to a free Ctrl+4.
    const Case cases[] = {
        {"Switch Master Preset=3,112\r\nSwitch Sample Rate=112\r\nSwitch Analog Channel=2,200\r\n"
         "Switch QLV=abc\r\nSwitch Mute=\r\n",
         {{3, 112, L"Ctrl+Alt+F1"}, {0, 112, L"F1"}, {2, 51, L"Ctrl+3"}, {2, 52, L"Ctrl+4"}, {2, 53, L"Ctrl+5"}}},
        {"Switch Master Preset=6,112\r\nSwitch Sample Rate=0,65\r\nSwitch Analog Channel=1,115\r\n"
         "Switch QLV=9,49\r\nSwitch Mute=2,67\r\n",
         {{6, 112, L"Ctrl+Shift+F1"}, {2, 50, L"Ctrl+2"}, {2, 51, L"Ctrl+3"}, {2, 52, L"Ctrl+4"}, {2, 53, L"Ctrl+5"}}},
        {"Switch Master Preset=2,50\r\nSwitch Sample Rate=2,50\r\nSwitch Analog Channel=0,90\r\n"
         "Switch QLV=0,90\r\nSwitch Mute=0,57\r\n",
         {{2, 50, L"Ctrl+2"}, {0, 0, L""}, {0, 90, L"Z"}, {2, 52, L"Ctrl+4"}, {0, 57, L"9"}}},
    };
    CTiveoHotKey* keys = CTiveoHotKey::GetInstance();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings);
        WriteSettings(std::string("[Tiveo_HotKey]\r\n") + c.settings);
        keys->LoadHotKeys();
        for (int i = 0; i < 5; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(keys->GetItem(i)->m_nModifiers, c.items[i].modifiers);
            EXPECT_EQ(keys->GetItem(i)->m_nKey, c.items[i].key);
            EXPECT_EQ(KeyText(i), c.items[i].text) << KeyText(i).ToAnsi();
        }
        // A bare A, stored as "0,65" or not, never answers a press of A.
        EXPECT_EQ(keys->FindFunctionByKey('A'), -1);
    }
}

TEST_F(HotKeys, KeyTextsAndNames) {
    CTiveoHotKey* keys = CTiveoHotKey::GetInstance();
    struct Case {
        int modifiers, key;
        bool ok;
        const wchar_t* text;
    };
    // A false result does not mean empty text: Alt+F4 is still spelled out though refused, and the
    // nameless key 200 leaves just the "Ctrl+" prefix.
    const Case cases[] = {
        {7, 65, true, L"Ctrl+Alt+Shift+A"}, {1, 115, false, L"Alt+F4"}, {3, 115, true, L"Ctrl+Alt+F4"},
        {4, 96, true, L"Shift+Num0"},       {2, 220, true, L"Ctrl+\\"}, {0, 111, true, L"Num/"},
        {2, 200, false, L"Ctrl+"},          {0, 123, true, L"F12"},     {0, 57, true, L"9"},
    };
    for (const Case& c : cases) {
        CString text;
        EXPECT_EQ(keys->GetKeyText(text, c.modifiers, c.key), c.ok) << c.modifiers << "," << c.key;
        EXPECT_EQ(text, c.text) << c.modifiers << "," << c.key;
    }
    EXPECT_EQ(keys->FindKeyIndex(112), 0);
    EXPECT_EQ(keys->FindKeyIndex(111), 72);  // the last of 73 names
    EXPECT_EQ(keys->FindKeyIndex(200), -1);
}

TEST_F(HotKeys, ReservedKeys) {
    struct Case {
        int modifiers, key;
        bool reserved;
    };
    // Without modifiers, 9, Z and F1 are free while 8, 0, A and Y are reserved. With Ctrl alone C,
    // V and X are reserved, but adding Shift frees C again, so the modifiers are compared exactly.
    const Case cases[] = {{0, 57, false}, {0, 56, true},  {0, 48, true},  {0, 65, true}, {0, 89, true},
                          {0, 90, false}, {2, 67, true},  {2, 86, true},  {2, 88, true}, {2, 65, false},
                          {4, 67, false}, {6, 67, false}, {0, 112, false}};
    for (const Case& c : cases)
        EXPECT_EQ(IsReservedHotKey(c.modifiers, c.key), c.reserved) << c.modifiers << "," << c.key;
}

// SetHotKey returns TRUE for a real change only; equal keys, a null item and an index past the end
// all give FALSE. The INI file does not exist at the start, so its absence after the first call
// proves that nothing was written.
TEST_F(HotKeys, ChangesAreWrittenOnlyWhenTheyChangeSomething) {
    CTiveoHotKey* keys = CTiveoHotKey::GetInstance();
    keys->LoadHotKeys();
    CTiveoHotKeyItem same;
    same.CopyFrom(*keys->GetItem(0));
    EXPECT_FALSE(keys->SetHotKey(&same, 0));
    EXPECT_EQ(::GetFileAttributesW(theApp.m_strIniPath), INVALID_FILE_ATTRIBUTES);  // untouched
    EXPECT_FALSE(keys->SetHotKey(nullptr, 0));
    EXPECT_FALSE(keys->SetHotKey(&same, 5));

    // Only the keys are set here, yet the value is then found under "Switch QLV": the entry's own
    // name picks the INI line, not the passed item's.
    CTiveoHotKeyItem other;
    other.m_nModifiers = 6;
    other.m_nKey = 112;
    EXPECT_TRUE(keys->SetHotKey(&other, 3));
    EXPECT_EQ(KeyText(3), L"Ctrl+Shift+F1") << KeyText(3).ToAnsi();  // Ctrl 2 | Shift 4
    wchar_t value[32] = {};
    ::GetPrivateProfileStringW(L"Tiveo_HotKey", L"Switch QLV", L"", value, 32, theApp.m_strIniPath);
    EXPECT_STREQ(value, L"6,112");
    // Reloading shows that the stored text reads back to the same keys, not just that memory was
    // updated.
    keys->LoadHotKeys();
    EXPECT_EQ(KeyText(3), L"Ctrl+Shift+F1") << KeyText(3).ToAnsi();
}

// Real key presses through the input queue of a foreground window.
class KeyboardWnd {
public:
    KeyboardWnd() {
        m_hWnd = ::CreateWindowExW(0, L"STATIC", L"hot keys", WS_POPUP | WS_VISIBLE, 0, 0, 50, 50, nullptr, nullptr,
                                   nullptr, nullptr);
        ::SetForegroundWindow(m_hWnd);
        ::SetFocus(m_hWnd);
        Pump();
    }
    // Injected keys stay down for the whole desktop, so they are released before the window goes;
    // otherwise a held Ctrl would leak into later tests.
    ~KeyboardWnd() {
        for (auto it = m_held.rbegin(); it != m_held.rend(); ++it)
            Key(*it, KEYEVENTF_KEYUP);
        Pump();
        ::DestroyWindow(m_hWnd);
    }
    // Replaces the held set rather than adding to it: old keys go up in reverse order, then the
    // new ones go down. An empty list just releases everything.
    void Hold(std::initializer_list<WORD> keys) {
        for (auto it = m_held.rbegin(); it != m_held.rend(); ++it)
            Key(*it, KEYEVENTF_KEYUP);
        m_held.assign(keys);
        for (WORD k : m_held)
            Key(k, 0);
        Pump();
    }
    static void Key(WORD vk, DWORD flags) {
        INPUT in{};
        in.type = INPUT_KEYBOARD;
        in.ki.wVk = vk;
        in.ki.dwFlags = flags;
        ::SendInput(1, &in, sizeof in);
    }
    // Takes the queued key messages, which updates the thread's key state.
    void Pump() {
        ::PostMessageW(m_hWnd, WM_NULL, 0, 0);
        MSG msg;
        // GetMessageW blocks on an empty queue, so the WM_NULL posted above guarantees that this
        // loop ends.
        while (::GetMessageW(&msg, nullptr, 0, 0)) {
            ::DispatchMessageW(&msg);
            if (msg.message == WM_NULL && msg.hwnd == m_hWnd)
                break;
        }
        // Posted messages are retrieved ahead of keyboard input, so the marker can come back
        // before the keys do; this loop takes what is still queued.
        while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
            ::DispatchMessageW(&msg);
    }

    HWND m_hWnd;
    std::vector<WORD> m_held;
};

TEST_F(HotKeys, FunctionByKeyWithTheModifiersHeld) {
    CTiveoHotKey* keys = CTiveoHotKey::GetInstance();
    keys->LoadHotKeys();
    KeyboardWnd keyboard;
    // SendInput feeds whichever window is in the foreground, so without this the presses would
    // land elsewhere.
    ASSERT_EQ(::GetForegroundWindow(), keyboard.m_hWnd);

    EXPECT_EQ(keys->FindFunctionByKey('1'), -1);  // nothing held
    keyboard.Hold({VK_CONTROL});
    // GetKeyState sets the top bit for a key that is down, which makes the SHORT negative.
    ASSERT_LT(::GetKeyState(VK_CONTROL), 0) << "the key press did not arrive";
    // Virtual-key codes of digits and letters equal their characters, so '1' + i is the key
    // itself.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(keys->FindFunctionByKey('1' + i), 2001 + i);
    EXPECT_EQ(keys->FindFunctionByKey('6'), -1);
    EXPECT_FALSE(IsReservedHotKeyNow('A'));
    EXPECT_TRUE(IsReservedHotKeyNow('C'));

    keyboard.Hold({VK_CONTROL, VK_SHIFT});
    EXPECT_EQ(keys->FindFunctionByKey('1'), -1);  // the modifiers must match exactly

    keyboard.Hold({VK_MENU});
    EXPECT_EQ(keys->FindFunctionByKey('1'), -1);
    // With nothing held A is a typing key again and reserved, whereas it was free under Ctrl.
    keyboard.Hold({});
    EXPECT_TRUE(IsReservedHotKeyNow('A'));
}

}  // namespace
