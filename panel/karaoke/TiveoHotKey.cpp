// Hot-key table: defaults, key names, [Tiveo_HotKey] persistence and lookup.
#include "TiveoHotKey.h"

#include "KestroAudioCenter.h"
#include "LxLog.h"
#include "SharedStrings.h"

#include <cstdlib>
#include <cwctype>

namespace {

// The single table, created by the first GetInstance call and deleted at exit. Callers must not
// delete it.
CTiveoHotKey* g_pHotKey = nullptr;

// name serves as the ini key as well as the item's name, so changing it makes LoadHotKeys miss a
// setting the user already stored. titleKey looks up the displayed title.
struct FunctionRow {
    int id;
    const wchar_t* name;
    const wchar_t* titleKey;
    const wchar_t* defaultValue;
};
// Defaults are MOD_ flags and a virtual-key code: "2,49" is MOD_CONTROL with the 1 key, Ctrl+1.
// Row order matters, since LoadHotKeys lets an earlier row keep a key that a later one also wants.
const FunctionRow kFunctions[] = {
    {2001, L"Switch Master Preset", L"IDS_TIVEO_HOTKEY_SWITCH_MASTER_PRESET", L"2,49"},
    {2002, L"Switch Sample Rate", L"IDS_TIVEO_HOTKEY_SWITCH_SAMPLE_RATE", L"2,50"},
    {2003, L"Switch Analog Channel", L"IDS_TIVEO_HOTKEY_SWITCH_ANALOG_OUTPUT", L"2,51"},
    {2004, L"Switch QLV", L"IDS_TIVEO_HOTKEY_SWITCH_QLV", L"2,52"},
    {2005, L"Switch Mute", L"IDS_TIVEO_HOTKEY_SWITCH_MUTE", L"2,53"},
};

struct PunctuationRow {
    int key;
    const wchar_t* name;
};
// Virtual-key codes with the characters they carry on a US keyboard; the last four belong to the
// numeric keypad.
const PunctuationRow kPunctuation[] = {
    {186, L";"}, {187, L"="}, {188, L","}, {190, L"."},    {191, L"/"},    {192, L"`"},    {219, L"["},    {220, L"\\"},
    {221, L"]"}, {222, L"'"}, {189, L"-"}, {106, L"Num*"}, {107, L"Num+"}, {109, L"Num-"}, {111, L"Num/"},
};

void DestroyAtExit() {
    delete g_pHotKey;
    g_pHotKey = nullptr;
}

// A decimal number as the table reads it: text that is not a number is 0.
bool ParseNumber(const CString& text, int& value) {
    CString t = text;
    t.Trim();
    const wchar_t* p = t.GetString();
    wchar_t* end = nullptr;
    long v = wcstol(p, &end, 10);
    // Without digits wcstol leaves end at p, which gives 0. Text after the digits is ignored, so
    // "12x" reads as 12.
    value = end == p ? 0 : static_cast<int>(v);
    // wcstol stops at the limits of long on overflow, so 99999999999 becomes 2147483647 and fails
    // this range test instead of wrapping to a plausible key.
    return end == p || (v >= -1000000 && v <= 1000000);
}

// A function's default, "modifiers,key".
void ParseDefault(const FunctionRow& row, int& modifiers, int& key) {
    const CString value = row.defaultValue;
    // For "2,49" the comma is at 1, so Left(1) is "2" and Mid(2) is "49". Each default must
    // contain a comma.
    const int comma = value.Find(L',');
    modifiers = _wtoi(value.Left(comma));
    key = _wtoi(value.Mid(comma + 1));
}

}  // namespace

void CTiveoHotKeyItem::CopyFrom(const CTiveoHotKeyItem& item) {
    m_strName = item.m_strName;
    m_strTitle = item.m_strTitle;
    m_strKeyText = item.m_strKeyText;
    m_nFunctionId = item.m_nFunctionId;
    m_nModifiers = item.m_nModifiers;
    m_nKey = item.m_nKey;
}

CTiveoHotKey* CTiveoHotKey::GetInstance() {
    if (g_pHotKey == nullptr) {
        g_pHotKey = new CTiveoHotKey;
        std::atexit(&DestroyAtExit);
    }
    return g_pHotKey;
}

// Builds the list of keys that can be named, which is also the list of keys that can be hot keys.
// It adds 12 function keys, 26 letters, 10 digits, 10 keypad digits and 15 punctuation keys, 73 in
// all. add does not check bounds, so m_keyNames must have room for any key added here.
CTiveoHotKey::CTiveoHotKey() {
    auto add = [this](int key, const CString& name) {
        m_keyNames[m_nKeyNameCount].key = key;
        m_keyNames[m_nKeyNameCount].name = name;
        ++m_nKeyNameCount;
    };
    CString name;
    for (int key = 112; key <= 123; ++key) {
        name.Format(L"F%d", key - 111);
        add(key, name);
    }
    for (int key = 65; key <= 90; ++key) {
        name.Format(L"%c", key);
        add(key, name);
    }
    for (int key = 48; key <= 57; ++key) {
        name.Format(L"%d", key - 48);
        add(key, name);
    }
    for (int key = 96; key <= 105; ++key) {
        name.Format(L"Num%d", key - 96);
        add(key, name);
    }
    for (const PunctuationRow& row : kPunctuation)
        add(row.key, row.name);
}

CTiveoHotKey::~CTiveoHotKey() = default;

// Rebuilds the table in row order, so item i matches kFunctions[i]. Pointers from GetItem are dead
// after a reload. m_nFunctionCount must not exceed the number of rows.
void CTiveoHotKey::LoadHotKeys() {
    m_items.clear();
    for (int f = 0; f < m_nFunctionCount; ++f) {
        const FunctionRow& row = kFunctions[f];
        wchar_t buffer[260] = {};
        DWORD n = ::GetPrivateProfileStringW(g_strHotKeySection, row.name, L"", buffer, 260, theApp.m_strIniPath);
        CString value = buffer;
        // The API returns the buffer size less one, 259, when it had to cut the text, so a value
        // of that length cannot be trusted to be whole.
        if (n >= 259) {
            LXLOG(L"[CTiveoHotKey::LoadHotKeys] [%s] %s is too long, using the default", g_strHotKeySection.GetString(),
                  row.name);
            value.Empty();
        }
        if (value.IsEmpty())
            value = row.defaultValue;

        int modifiers = 0, key = 0;
        int comma = value.Find(L',');
        // A value without a comma is a key with no modifiers. "abc" gives key 0, which passes the
        // range test but has no name and so ends up at the default.
        bool inRange = comma < 0 ? ParseNumber(value, key)
                                 : ParseNumber(value.Left(comma), modifiers) && ParseNumber(value.Mid(comma + 1), key);
        // 7 is MOD_ALT, MOD_CONTROL and MOD_SHIFT together (1 + 2 + 4).
        if (!inRange || modifiers < 0 || modifiers > 7 || key < 0 || key > 255) {
            LXLOG(L"[CTiveoHotKey::LoadHotKeys] [%s] %s = \"%s\" is out of range, using the default",
                  g_strHotKeySection.GetString(), row.name, value.GetString());
            ParseDefault(row, modifiers, key);
        } else if (!IsUsableHotKey(modifiers, key) || IsTaken(modifiers, key)) {
            // A stored key that typing needs, that closes windows, that has no
            // name or that an earlier function has would take keys from the
            // user or give one press two functions.
            LXLOG(L"[CTiveoHotKey::LoadHotKeys] [%s] %s = \"%s\" cannot be a hot key here, using the default",
                  g_strHotKeySection.GetString(), row.name, value.GetString());
            ParseDefault(row, modifiers, key);
        }
        // Defaults need this second test. If the first function is stored as "2,50" and the second
        // has no entry, the second's default "2,50" is already taken and it is left without a key.
        if (IsTaken(modifiers, key)) {
            LXLOG(L"[CTiveoHotKey::LoadHotKeys] [%s] %s: its default is taken, it has no key",
                  g_strHotKeySection.GetString(), row.name);
            modifiers = 0;
            key = 0;
        }

        auto item = std::make_unique<CTiveoHotKeyItem>();
        item->m_strName = row.name;
        item->m_strTitle = theApp.GetStringByKey(row.titleKey);
        item->m_nFunctionId = row.id;
        item->m_nModifiers = modifiers;
        item->m_nKey = key;
        m_items.push_back(std::move(item));
    }
}

// Alt+F4 is refused only in that exact form, because it closes windows; F4 with other modifiers
// passes.
bool CTiveoHotKey::IsUsableHotKey(int modifiers, int key) const {
    return FindKeyIndex(key) >= 0 && !IsReservedHotKey(modifiers, key) && !(modifiers == MOD_ALT && key == VK_F4);
}

// Sees only the items in m_items, which during LoadHotKeys are the functions already loaded.
bool CTiveoHotKey::IsTaken(int modifiers, int key) const {
    for (const std::unique_ptr<CTiveoHotKeyItem>& item : m_items) {
        if (item->m_nModifiers == modifiers && item->m_nKey == key)
            return true;
    }
    return false;
}

CTiveoHotKeyItem* CTiveoHotKey::GetItem(int i) const {
    if (i < 0 || i >= GetCount())
        return nullptr;
    return m_items[i].get();
}

bool CTiveoHotKey::GetItemTitle(CString& title, int i) const {
    CTiveoHotKeyItem* item = GetItem(i);
    if (item == nullptr)
        return false;
    title = item->m_strTitle;
    return true;
}

// The text of the item's combination (its key-text field is the dialog's
// working copy and stays empty in the table).
bool CTiveoHotKey::GetItemKeyText(CString& text, int i) const {
    CTiveoHotKeyItem* item = GetItem(i);
    if (item == nullptr)
        return false;
    // The result is ignored: an item without a key gives empty text and still returns true.
    GetKeyText(text, item->m_nModifiers, item->m_nKey);
    return true;
}

// On false the text may still be filled: Alt+F4 is spelled out in full, and a key without a name
// leaves just the prefix, such as "Ctrl+".
bool CTiveoHotKey::GetKeyText(CString& text, int modifiers, int key) const {
    if (modifiers == MOD_ALT && key == VK_F4) {
        text = L"Alt+F4";
        return false;
    }
    text.Empty();
    if (modifiers & MOD_CONTROL)
        text += L"Ctrl+";
    if (modifiers & MOD_ALT)
        text += L"Alt+";
    if (modifiers & MOD_SHIFT)
        text += L"Shift+";
    CString name;
    if (!GetKeyName(name, key))
        return false;
    text += name;
    return true;
}

bool CTiveoHotKey::GetKeyName(CString& name, int key) const {
    int i = FindKeyIndex(key);
    if (i < 0)
        return false;
    name = m_keyNames[i].name;
    return true;
}

int CTiveoHotKey::FindKeyIndex(int key) const {
    for (int i = 0; i < m_nKeyNameCount; ++i) {
        if (m_keyNames[i].key == key)
            return i;
    }
    return -1;
}

// False also means that nothing changed. The combination is not checked here, so call
// IsUsableHotKey and IsTaken first.
bool CTiveoHotKey::SetHotKey(const CTiveoHotKeyItem* pSource, int i) {
    CTiveoHotKeyItem* item = GetItem(i);
    if (pSource == nullptr || item == nullptr)
        return false;
    if (item->m_nModifiers == pSource->m_nModifiers && item->m_nKey == pSource->m_nKey)
        return false;
    item->m_nModifiers = pSource->m_nModifiers;
    item->m_nKey = pSource->m_nKey;
    CString value;
    value.Format(L"%d,%d", item->m_nModifiers, item->m_nKey);
    // Written in the "modifiers,key" form that LoadHotKeys parses, under the same ini key.
    WriteIniString(theApp.m_strIniPath, g_strHotKeySection, item->m_strName, value);
    return true;
}

// The modifiers held must match exactly: Ctrl+Shift+1 does not trigger a function set to Ctrl+1.
// Returns -1 when no function has the key.
int CTiveoHotKey::FindFunctionByKey(int key) const {
    const int modifiers = GetCurrentHotKeyModifiers();
    for (const std::unique_ptr<CTiveoHotKeyItem>& item : m_items) {
        if (item->m_nModifiers == modifiers && item->m_nKey == key)
            return item->m_nFunctionId;
    }
    return -1;
}

// GetKeyState is negative while a key is down, as of the messages this thread has taken from its
// queue. Call it while handling the key message.
int GetCurrentHotKeyModifiers() {
    int modifiers = 0;
    if (::GetKeyState(VK_CONTROL) < 0)
        modifiers |= MOD_CONTROL;
    if (::GetKeyState(VK_MENU) < 0)
        modifiers |= MOD_ALT;
    if (::GetKeyState(VK_SHIFT) < 0)
        modifiers |= MOD_SHIFT;
    return modifiers;
}

bool IsReservedHotKey(int modifiers, int key) {
    if (modifiers == 0)
        return (key >= 48 && key <= 56) || (key >= 65 && key <= 89);
    // Ctrl alone with C, V or X stays with copy, paste and cut; Ctrl+Shift+C is not reserved.
    if (modifiers == MOD_CONTROL)
        return key == 'C' || key == 'V' || key == 'X';
    return false;
}

bool IsReservedHotKeyNow(int key) {
    return IsReservedHotKey(GetCurrentHotKeyModifiers(), key);
}
