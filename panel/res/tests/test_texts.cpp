// Tests of the UI text files and the default settings.
#include <afx.h>

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace {

// The program reads the [STRING] section in one call into a buffer of this
// many characters; entries longer than 249 characters are cut.
const DWORD kSectionBuffer = 80240;
const size_t kMaxEntry = 249;

std::vector<CString> ReadSection(LPCWSTR file, LPCWSTR section, DWORD& used) {
    std::vector<wchar_t> buf(kSectionBuffer);
    used = ::GetPrivateProfileSectionW(section, buf.data(), kSectionBuffer, file);
    std::vector<CString> entries;
    for (const wchar_t* p = buf.data(); *p; p += wcslen(p) + 1)
        entries.emplace_back(p);
    return entries;
}

TEST(PanelTexts, EnglishFileLoadsWhole) {
    CString file = CString(TIVEOX_PANEL_DIR) + L"KestroAudioCenterResEnu.dll";
    DWORD used = 0;
    std::vector<CString> entries = ReadSection(file, L"STRING", used);
    ASSERT_GT(entries.size(), 250u);
    EXPECT_LT(used, kSectionBuffer - 2);  // not cut short

    CMapStringToString table;
    std::set<CString> keys;
    for (const CString& e : entries) {
        SCOPED_TRACE(e.ToAnsi());
        EXPECT_LE(static_cast<size_t>(e.GetLength()), kMaxEntry);
        int eq = e.Find(L'=');
        ASSERT_GT(eq, 4);
        CString key = e.Left(eq);
        EXPECT_EQ(key.Left(4), L"IDS_");
        EXPECT_TRUE(keys.insert(key).second) << "duplicate key";
        table.SetAt(key, e.Mid(eq + 1));
    }
    struct Case {
        const wchar_t* key;
        const wchar_t* text;
    };
    const Case cases[] = {
        {L"IDS_VOLUME_MUTE", L"Mute"},
        {L"IDS_GLOBAL_TITLE5", L"Living Room"},
        {L"IDS_TIVEO_MESSAGE_PARAM_RANGE_NOTICE", L"Please enter a value from %s to %s."},
    };
    for (const Case& c : cases) {
        CString value;
        EXPECT_TRUE(table.Lookup(c.key, value)) << CString(c.key).ToAnsi();
        EXPECT_EQ(value, c.text);
    }
}

TEST(PanelTexts, DefaultSettingsHoldTheDocumentedDefaults) {
    CString file = CString(TIVEOX_PANEL_DIR) + L"KestroAudioCenter.dll";
    wchar_t value[260] = {};
    ::GetPrivateProfileStringW(L"Tiveo_HotKey", L"Switch Mute", L"", value, 260, file);
    EXPECT_STREQ(value, L"2,53");
    EXPECT_EQ(::GetPrivateProfileIntW(L"KARAOKE", L"SHOW_MIC_NOTICE", 0, file), 1u);
    ::GetPrivateProfileStringW(L"LANGUAGE", L"DEFAULT", L"x", value, 260, file);
    EXPECT_STREQ(value, L"");  // present and empty: the system language decides
    CString config = CString(TIVEOX_PANEL_DIR) + L"DavIravO.ini";
    EXPECT_EQ(::GetPrivateProfileIntW(L"driver", L"VerFromInf", 0, config), 1u);
}

}  // namespace
