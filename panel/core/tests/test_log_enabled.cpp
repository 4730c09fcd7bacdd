// With the log switched on (a ".imi" configuration beside the Windows
// folder): messages are cut at 255 characters, and damaged settings are
// read as their defaults with a log line each. The cases change the
// prefix's Windows folder, so they run alone.
#include "KestroAudioCenter.h"
#include "LxLog.h"
#include "TiveoHotKey.h"
#include "log_enabled_fixture.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Runs the application's own readers on oversized or damaged input and then reads the log back as
// lines. The number of lines is checked exactly, so an extra message fails a case just as a
// missing one does. Time prefixes vary from run to run, so the checks either cut the line after
// its first ": " or search inside it. The fixture supplies the override file, the settings writer
// and the log reader that the cases share.
TEST_F(LogEnabled, OverrideFileIsFoundAndMessagesAreCut) {
    wchar_t path[MAX_PATH];
    ASSERT_TRUE(GetLxiConfigIniPath(path));
    EXPECT_EQ(CString(path), m_strOverride);
    EXPECT_EQ(IsLogOutputEnabled(), 1);
    std::wstring longText(400, L'x');
    // The result counts the characters kept, not those asked for: 255 of 400 here, and 7 for
    // "short 7" below.
    EXPECT_EQ(LxLogImpl::GetInstance()->Printf(L"%s", longText.c_str()), 255);
    EXPECT_EQ(LxLogImpl::GetInstance()->Printf(L"short %d", 7), 7);
    std::vector<std::string> lines = ReadLogLines();
    ASSERT_EQ(lines.size(), 2u);
    // The prefix ends at the first colon followed by a space; the colon between its two times has
    // no space after it.
    std::string first = lines[0].substr(lines[0].find(": ") + 2);
    EXPECT_EQ(first.size(), 255u);
    EXPECT_EQ(first, std::string(255, 'x'));
    EXPECT_EQ(lines[1].substr(lines[1].find(": ") + 2), "short 7");
}

TEST_F(LogEnabled, DamagedSettingsReadAsDefaultsWithALogLineEach) {
    std::string longValue(400, '7');
    // Each entry is damaged in its own way: a word for a number, a folder leading outside, a
    // colour with parts missing, values too long to read, and number pairs out of range.
    WriteSettings(("[LANGUAGE]\r\nDEFAULT=fr\r\n"
                   "[SKIN]\r\nDEFAULT=..\\..\\outside\r\n"
                   "[COLOR]\r\nTEXT_COLOR=12,\r\nTEXT_ACTIVE_COLOR=" +
                   longValue +
                   "\r\n"
                   "[Tiveo_HotKey]\r\nSwitch Master Preset=2,99999\r\nSwitch Sample Rate=-3,50\r\n"
                   "Switch QLV=" +
                   longValue + "\r\n")
                      .c_str());
    EXPECT_EQ(theApp.ReadLanguageSetting(), -1);
    theApp.SetUpSkin();
    EXPECT_EQ(theApp.m_strSkinPath, theApp.m_strBaseSkinPath);
    EXPECT_EQ(theApp.m_crText, RGB(255, 255, 255));  // a malformed colour is white
    EXPECT_EQ(theApp.m_crTextActive, RGB(255, 255, 255));
    CTiveoHotKey* keys = CTiveoHotKey::GetInstance();
    keys->LoadHotKeys();
    // All five hot keys must come out as defaults, both the three damaged ones and the two absent
    // from the file. The absent ones add no line to the log.
    const int defaults[5][2] = {{2, 49}, {2, 50}, {2, 51}, {2, 52}, {2, 53}};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(keys->GetItem(i)->m_nModifiers, defaults[i][0]) << i;
        EXPECT_EQ(keys->GetItem(i)->m_nKey, defaults[i][1]) << i;
    }

    std::vector<std::string> lines = ReadLogLines();
    // Listed in the order of the calls above, since line i is compared with entry i.
    const char* expected[] = {
        "[CKestroAudioCenterApp::ReadLanguageSetting] [LANGUAGE] DEFAULT \"fr\"",
        "[CKestroAudioCenterApp::SetUpSkin] skin folder \"..\\..\\outside\"",
        "[CKestroAudioCenterApp::SetUpSkin] [COLOR] TEXT_COLOR \"12,\"",
        "[CKestroAudioCenterApp::ReadIniValue] [COLOR] TEXT_ACTIVE_COLOR is too long",
        "[CTiveoHotKey::LoadHotKeys] [Tiveo_HotKey] Switch Master Preset = \"2,99999\" is out of range",
        "[CTiveoHotKey::LoadHotKeys] [Tiveo_HotKey] Switch Sample Rate = \"-3,50\" is out of range",
        "[CTiveoHotKey::LoadHotKeys] [Tiveo_HotKey] Switch QLV is too long",
    };
    // Stops the case on a different count, as the loop below would otherwise index past the
    // expected texts.
    ASSERT_EQ(lines.size(), std::size(expected));
    for (size_t i = 0; i < lines.size(); ++i)
        EXPECT_NE(lines[i].find(expected[i]), std::string::npos) << lines[i];
}

TEST_F(LogEnabled, CutTextsAreLogged) {
    CString file = m_strAppData + L"texts.ini";
    std::string text = "[STRING]\r\nIDS_SHORT=ok\r\nIDS_LONG=" + std::string(300, 'y') + "\r\n";
    FILE* f = _wfopen(file, L"wb");
    ASSERT_NE(f, nullptr);
    fputs(text.c_str(), f);
    // Closing the file writes out the buffered text, which must be on disk before
    // LoadStringSection reads it.
    fclose(f);
    // LoadStringSection makes the map, and the caller deletes it.
    CMapStringToString* map = nullptr;
    ASSERT_TRUE(LoadStringSection(map, file));
    CString value;
    ASSERT_TRUE(map->Lookup(L"IDS_LONG", value));
    // "IDS_LONG=" takes 9 of the 249 characters, so 240 of the 300 letters remain.
    EXPECT_EQ(value.GetLength(), 249 - 9);  // the entry, key included, is cut at 249
    ASSERT_TRUE(map->Lookup(L"IDS_SHORT", value));
    EXPECT_EQ(value, L"ok");
    delete map;
    std::vector<std::string> lines = ReadLogLines();
    // The short entry fits and logs nothing.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("[LoadStringSection] entry cut at 249 characters: IDS_LONG="), std::string::npos);
}

}  // namespace
