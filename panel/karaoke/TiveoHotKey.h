// The control panel's five keyboard shortcuts: their table with defaults,
// key names, reserved combinations, persistence and lookup by key press.
#pragma once

#include <afx.h>

#include <memory>
#include <vector>

class CTiveoHotKeyItem {
public:
    void CopyFrom(const CTiveoHotKeyItem& item);
    // The same modifiers and key.
    bool IsSameKey(const CTiveoHotKeyItem& item) const {
        return m_nModifiers == item.m_nModifiers && m_nKey == item.m_nKey;
    }

    CString m_strName;     // function name, also the INI key
    CString m_strTitle;    // display title
    CString m_strKeyText;  // working copy for the hot-key dialog
    int m_nFunctionId = 0;
    int m_nModifiers = 0;  // MOD_ALT 1, MOD_CONTROL 2, MOD_SHIFT 4
    int m_nKey = 0;        // virtual-key code
};

class CTiveoHotKey {
public:
    static CTiveoHotKey* GetInstance();
    virtual ~CTiveoHotKey();

    void LoadHotKeys();
    int GetCount() const { return static_cast<int>(m_items.size()); }
    CTiveoHotKeyItem* GetItem(int i) const;
    bool GetItemTitle(CString& title, int i) const;
    bool GetItemKeyText(CString& text, int i) const;
    bool GetKeyText(CString& text, int modifiers, int key) const;
    bool GetKeyName(CString& name, int key) const;
    int FindKeyIndex(int key) const;
    bool SetHotKey(const CTiveoHotKeyItem* pSource, int i);
    // The first function whose combination is the key with exactly the
    // modifiers held now, or -1.
    int FindFunctionByKey(int key) const;

private:
    CTiveoHotKey();
    // A combination a stored value may give: a named key that typing does
    // not need, and not Alt+F4.
    bool IsUsableHotKey(int modifiers, int key) const;
    // An item loaded so far has the combination.
    bool IsTaken(int modifiers, int key) const;

    struct KeyName {
        int key;
        CString name;
    };
    std::vector<std::unique_ptr<CTiveoHotKeyItem>> m_items;
    KeyName m_keyNames[256];
    int m_nKeyNameCount = 0;
    int m_nFunctionCount = 5;
};

bool IsReservedHotKey(int modifiers, int key);
bool IsReservedHotKeyNow(int key);
// The modifiers held now (Ctrl 2, Alt 1, Shift 4).
int GetCurrentHotKeyModifiers();
