// Settings folder and INI, skin folder, text colours, UI language and texts.
#include "AppProgram.h"
#include "DrawHelpers.h"
#include "KestroAudioCenter.h"
#include "settings_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

CString ReadSetting(LPCWSTR section, LPCWSTR key) {
    wchar_t value[260] = {};
    ::GetPrivateProfileStringW(section, key, L"<none>", value, 260, theApp.m_strIniPath);
    return value;
}

using Settings = SettingsFixture;

TEST_F(Settings, FirstStartMakesTheFolderAndCopiesTheDefaults) {
    EXPECT_EQ(theApp.m_strSettingsPath, m_strAppData + L"KESTRO\\Pellar TiveoX Audio Center\\");
    // The settings file is plain INI text in spite of its extension.
    EXPECT_EQ(theApp.m_strIniPath, theApp.m_strSettingsPath + L"KestroAudioCenter.dll");
    EXPECT_EQ(ReadSetting(L"Tiveo_HotKey", L"Switch Mute"), L"2,53");
    // No ".new" file may remain beside the settings once the defaults are in place.
    EXPECT_EQ(::GetFileAttributesW(theApp.m_strIniPath + L".new"), INVALID_FILE_ATTRIBUTES);

    // A later start keeps the user's file and makes it writable again.
    ASSERT_TRUE(theApp.WriteSetting(L"AppMain", L"ShowMainDlg", L"1"));
    ::SetFileAttributesW(theApp.m_strIniPath, FILE_ATTRIBUTE_READONLY);
    // Runs the set-up a second time over an existing, read-only file. Copying the defaults again
    // would lose the value just written.
    theApp.SetUpSettingsFiles(m_strAppData);
    EXPECT_EQ(ReadSetting(L"AppMain", L"ShowMainDlg"), L"1");
    EXPECT_EQ(::GetFileAttributesW(theApp.m_strIniPath) & FILE_ATTRIBUTE_READONLY, 0u);
}

TEST_F(Settings, WriterReplacesTheFileAndKeepsTheOtherKeys) {
    ASSERT_TRUE(WriteIniString(theApp.m_strIniPath, L"CUSTOMER", L"APP_MODE", L"2"));
    // The second write goes to the same section, so it shows that replacing the file carries the
    // first key over. The hot key checked below shows the same for another section.
    ASSERT_TRUE(WriteIniString(theApp.m_strIniPath, L"CUSTOMER", L"SETTING_INDEX", L"4"));
    EXPECT_EQ(ReadSetting(L"CUSTOMER", L"APP_MODE"), L"2");
    EXPECT_EQ(ReadSetting(L"CUSTOMER", L"SETTING_INDEX"), L"4");
    EXPECT_EQ(ReadSetting(L"Tiveo_HotKey", L"Switch Master Preset"), L"2,49");
    EXPECT_EQ(::GetFileAttributesW(theApp.m_strIniPath + L".new"), INVALID_FILE_ATTRIBUTES);
    // A file that does not exist yet is made.
    CString fresh = m_strAppData + L"fresh.ini";
    ASSERT_TRUE(WriteIniString(fresh, L"A", L"B", L"C"));
    wchar_t value[16] = {};
    ::GetPrivateProfileStringW(L"A", L"B", L"", value, 16, fresh);
    EXPECT_STREQ(value, L"C");
}

TEST_F(Settings, LanguageIndexChoosesTheFileAndFallsBackToEnglish) {
    struct Case {
        int index;
        const wchar_t* code;
        int id;
        int storedIndex;
        const wchar_t* exitText;
    };
    // A fallback sets code, id and index together: asking for 3 stores index 0, not 3, so the
    // stored index names the language in use rather than the one asked for.
    const Case cases[] = {
        {0, L"Enu", 9, 0, L"Exit"},  {4, L"Deu", 7, 4, L"Beenden"},  // a file beside the program
        {3, L"Enu", 9, 0, L"Exit"},                                  // Fra has no file
        {20, L"Enu", 9, 0, L"Exit"},                                 // nor has Bulgarian
        {99, L"Enu", 9, 0, L"Exit"},                                 // past the table
        {21, L"Enu", 9, 0, L"Exit"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index);
        // The old table is freed and cleared first, so the text checked below cannot come from the
        // previous case's language.
        delete theApp.m_pStringTable;
        theApp.m_pStringTable = nullptr;
        ASSERT_TRUE(theApp.LoadLanguage(c.index));
        EXPECT_EQ(theApp.m_strLanguageCode, c.code);
        EXPECT_EQ(theApp.m_nLanguageId, c.id);
        EXPECT_EQ(theApp.m_nLanguageIndex, c.storedIndex);
        EXPECT_EQ(theApp.GetStringByKey(L"IDS_MENU_EXIT"), c.exitText);
    }
}

TEST_F(Settings, SystemLanguageWhenTheSettingIsAbsent) {
    // An empty value counts as no setting and reads as -1, which makes LoadLanguage take the
    // system's language.
    WriteSettings("[LANGUAGE]\r\nDEFAULT=\r\n");
    EXPECT_EQ(theApp.ReadLanguageSetting(), -1);
    ASSERT_TRUE(theApp.LoadLanguage(-1));
    // The prefix runs in English: the English file, and the system's own id.
    EXPECT_EQ(theApp.m_strLanguageCode, L"Enu");
    // Only the primary part of the system's language counts: 0x0409, US English, gives 9.
    EXPECT_EQ(theApp.m_nLanguageId, PRIMARYLANGID(LANGIDFROMLCID(::GetSystemDefaultLCID())));
    EXPECT_EQ(theApp.m_nLanguageIndex, 0);
}

TEST_F(Settings, LanguageSettingReadsNumbersOnly) {
    struct Case {
        const char* value;
        int index;
    };
    // The whole value must be a number that fits: "3x" is refused rather than read as 3, and the
    // long run of nines is too big for an int. A negative number passes through, so -2 stays
    // distinct from the -1 that stands for no usable value.
    const Case cases[] = {{"3", 3},   {" 12 ", 12},          {"", -1}, {"-2", -2}, {"abc", -1},
                          {"3x", -1}, {"99999999999999", -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        WriteSettings((std::string("[LANGUAGE]\r\nDEFAULT=") + c.value + "\r\n").c_str());
        EXPECT_EQ(theApp.ReadLanguageSetting(), c.index);
    }
}

TEST_F(Settings, TextsByKey) {
    ASSERT_TRUE(theApp.LoadLanguage(0));
    EXPECT_EQ(theApp.GetStringByKey(L"IDS_MESSAGEBOX_DEFAULT_CAPTION"), L"TiveoX");
    // The caption is found whatever the case of its key, while IDS_MENU_RESTORE below must match
    // exactly. A key that is not found gives an empty text.
    EXPECT_EQ(theApp.GetStringByKey(L"ids_messagebox_default_caption"), L"TiveoX");
    EXPECT_EQ(theApp.GetStringByKey(L"IDS_MENU_RESTORE"), L"Restore");
    EXPECT_EQ(theApp.GetStringByKey(L"ids_menu_restore"), L"");
    EXPECT_EQ(theApp.GetStringByKey(L"IDS_NO_SUCH_TEXT"), L"");
}

TEST_F(Settings, SkinFolderAndTextColours) {
    struct Case {
        const char* ini;
        const wchar_t* skin;  // relative to the application folder
        COLORREF text, active, disable;
    };
    // An absent colour key gives that colour's own default, but a malformed one gives white:
    // "10,20" has too few parts and "1,2,3,4" too many. Parts are not range-checked; RGB keeps the
    // low byte, so 300 becomes 300 - 256 = 44. The refused skin folders include a drive, a server
    // share and a climb written with forward slashes.
    const Case cases[] = {
        {"", L"Skin\\", RGB(192, 192, 192), RGB(255, 255, 255), RGB(128, 128, 128)},
        {"[SKIN]\r\nDEFAULT=Dark\r\n[COLOR]\r\nTEXT_COLOR=10,20,30\r\nTEXT_DISABLE_COLOR=300,0,0\r\n", L"Dark\\",
         RGB(10, 20, 30), RGB(255, 255, 255), RGB(44, 0, 0)},
        {"[COLOR]\r\nTEXT_COLOR=10,20\r\nTEXT_ACTIVE_COLOR=1,2,3,4\r\n", L"Skin\\", RGB(255, 255, 255),
         RGB(255, 255, 255), RGB(128, 128, 128)},
        // A skin folder may not leave the application folder.
        {"[SKIN]\r\nDEFAULT=..\\..\\elsewhere\r\n", L"Skin\\", RGB(192, 192, 192), RGB(255, 255, 255),
         RGB(128, 128, 128)},
        {"[SKIN]\r\nDEFAULT=C:\\windows\r\n", L"Skin\\", RGB(192, 192, 192), RGB(255, 255, 255), RGB(128, 128, 128)},
        {"[SKIN]\r\nDEFAULT=\\\\server\\share\r\n", L"Skin\\", RGB(192, 192, 192), RGB(255, 255, 255),
         RGB(128, 128, 128)},
        {"[SKIN]\r\nDEFAULT=Blue/../..\r\n", L"Skin\\", RGB(192, 192, 192), RGB(255, 255, 255), RGB(128, 128, 128)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ini);
        WriteSettings(c.ini);
        theApp.SetUpSkin();
        // The base folder stays "Skin" whichever skin is chosen; it is also what a refused folder
        // falls back to.
        EXPECT_EQ(theApp.m_strBaseSkinPath, theApp.m_strAppPath + L"Skin\\");
        EXPECT_EQ(theApp.m_strSkinPath, theApp.m_strAppPath + c.skin);
        EXPECT_EQ(theApp.m_crText, c.text);
        EXPECT_EQ(theApp.m_crTextActive, c.active);
        EXPECT_EQ(theApp.m_crTextDisable, c.disable);
    }
}

TEST(ShellFolders, ValuesExpandLikeTheRegistryLookup) {
    ::SetEnvironmentVariableW(L"PANEL_TEST_PROFILE", L"C:\\users\\tester");
    ::SetEnvironmentVariableW(L"PANEL_TEST_EMPTY", nullptr);
    struct Case {
        const wchar_t* value;
        const wchar_t* expected;
    };
    // The variable's value replaces everything up to its closing percent sign, so "junk" in front
    // of it disappears, and a backslash is added at the end. An unset variable, a missing closing
    // sign and an empty value each give the fallback.
    const Case cases[] = {
        {L"C:\\users\\tester\\AppData\\Roaming", L"C:\\users\\tester\\AppData\\Roaming\\"},
        {L"%PANEL_TEST_PROFILE%\\Application Data", L"C:\\users\\tester\\Application Data\\"},
        {L"junk%PANEL_TEST_PROFILE%", L"C:\\users\\tester\\"},
        {L"%PANEL_TEST_EMPTY%\\x", L"<fallback>"},
        {L"%PANEL_TEST_PROFILE", L"<fallback>"},
        {L"", L"<fallback>"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ExpandShellFolderValue(c.value, L"<fallback>"), c.expected) << CString(c.value).ToAnsi();
    // The prefix's own value names a folder that exists.
    CString appData = GetAppDataFolder(L"<fallback>");
    EXPECT_NE(appData, L"<fallback>");
    EXPECT_NE(::GetFileAttributesW(appData), INVALID_FILE_ATTRIBUTES) << appData.ToAnsi();
}

TEST(BoardModel, CheckedModelIs152) {
    // The code is -1 until CheckBoardModel has run, so this case needs a process in which nothing
    // has called it yet.
    EXPECT_EQ(GetBoardModelCode(), -1);
    EXPECT_TRUE(theApp.CheckBoardModel());
    EXPECT_EQ(GetBoardModelCode(), 152);
}

TEST(AppObject, ConstructionDefaults) {
    EXPECT_EQ(theApp.m_nHandCursorId, 5049);
    EXPECT_EQ(theApp.m_pszFontName, L"Tahoma");
    EXPECT_STREQ(theApp.m_szFontFace, L"Tahoma");
    EXPECT_EQ(theApp.m_nFontSize, 90);
    EXPECT_EQ(theApp.m_strMixerName, L"Quorvel Audio");
    EXPECT_EQ(theApp.m_strVendorFolder, L"KESTRO");
    EXPECT_EQ(theApp.m_dScaleX, 1.0);
    EXPECT_EQ(theApp.m_dScaleY, 1.0);
    // 96 is Windows' standard number of pixels per inch, which goes with the scale of 1.0 on both
    // axes.
    EXPECT_EQ(theApp.m_nLogPixelsY, 96);
    EXPECT_EQ(theApp.m_nLanguageIndex, -1);
    EXPECT_EQ(theApp.m_pStringTable, nullptr);
    EXPECT_FALSE(theApp.m_bConverterOn);
    EXPECT_TRUE(theApp.m_bPerUserFolder);
    EXPECT_FALSE(theApp.m_bQuietExit);
    EXPECT_EQ(GetAppWindowTitle(), L"Pellar TiveoX Audio Center");
    // MFC registers the application object when it is constructed, so AfxGetApp must already give
    // this global.
    EXPECT_EQ(AfxGetApp(), &theApp);
}

TEST(AppObject, WideTextLanguages) {
    struct Case {
        int id;
        BOOL wide;
        BOOL wideExceptKorean;
    };
    // Ids are primary language ids. Of those tried, only 9 (English) and 4 (Chinese) are narrow;
    // even 0 counts as wide. Korean, 18, is wide until it is named as the exception.
    const Case cases[] = {{9, FALSE, FALSE}, {4, FALSE, FALSE}, {7, TRUE, TRUE}, {18, TRUE, FALSE}, {0, TRUE, TRUE}};
    for (const Case& c : cases) {
        theApp.m_nLanguageId = c.id;
        EXPECT_EQ(theApp.IsWideTextLanguage(), c.wide) << c.id;
        EXPECT_EQ(theApp.IsWideTextLanguageExcept(18), c.wideExceptKorean) << c.id;
    }
}

TEST(AppObject, OpenDialogList) {
    CDialog a, b, c;
    EXPECT_EQ(theApp.GetTopOpenDialog(), nullptr);
    theApp.PushOpenDialog(&a);
    theApp.PushOpenDialog(&b);
    // A dialog may be in the list more than once, which makes a, b, a, c. Removing a takes the
    // oldest entry and leaves b, a, c, so the top does not change.
    theApp.PushOpenDialog(&a);
    theApp.PushOpenDialog(&c);
    EXPECT_EQ(theApp.GetTopOpenDialog(), &c);
    theApp.PopOpenDialog(&a);  // the first entry equal to it
    // Asserted because the lines below index into the list.
    ASSERT_EQ(theApp.GetOpenDialogCount(), 3);
    EXPECT_EQ(theApp.m_openDialogs[0], &b);
    EXPECT_EQ(theApp.m_openDialogs[1], &a);
    theApp.PopOpenDialog(&c);
    EXPECT_EQ(theApp.GetTopOpenDialog(), &a);
    theApp.PopOpenDialog(&a);
    theApp.PopOpenDialog(&b);
    theApp.PopOpenDialog(&b);  // not in the list: nothing happens
    EXPECT_EQ(theApp.GetOpenDialogCount(), 0);
    EXPECT_EQ(theApp.GetTopOpenDialog(), nullptr);
}

// Stands in for the program behind the application object. It counts starts and ends, keeps the
// EnablePanels values in order, and gives fixed answers that the test can recognise when they come
// back through theApp.
class RecordingProgram : public CAppProgram {
public:
    BOOL InitInstance() override {
        ++inits;
        return TRUE;
    }
    int ExitInstance() override {
        ++exits;
        // A value other than 0, so the test can tell that ExitInstance passes the program's own
        // exit code on.
        return 7;
    }
    void EnablePanels(BOOL bEnable) override { panels.push_back(bEnable); }
    int GetCurrentAppMode() override { return 2; }
    BOOL GetEffectPageEqName(CString& name) override {
        name = L"ROCK";
        return TRUE;
    }

    int inits = 0;
    int exits = 0;
    std::vector<BOOL> panels;
};

// The application object starts and ends through the registered program,
// has it turn the main window's panels off with every dialog it opens and on
// again once the last one has closed, and asks it for the main window's mode
// and effects page.
TEST(AppObject, RunsThroughTheRegisteredProgram) {
    // With no program registered, each request has its own answer for "nothing there": FALSE for
    // starting and for the effects page, -1 for the mode.
    EXPECT_FALSE(theApp.InitInstance()) << "without a program nothing starts";
    CString name;
    EXPECT_EQ(theApp.GetCurrentAppMode(), -1);
    EXPECT_FALSE(theApp.GetEffectPageEqName(name));
    RecordingProgram program;
    CAppProgram::Set(&program);
    EXPECT_EQ(theApp.GetCurrentAppMode(), 2);
    EXPECT_TRUE(theApp.GetEffectPageEqName(name));
    EXPECT_STREQ(name.GetString(), L"ROCK");
    const BOOL started = theApp.InitInstance();
    const int exitCode = theApp.ExitInstance();
    CDialog a, b;
    theApp.PushOpenDialog(&a);
    theApp.PushOpenDialog(&b);
    theApp.PopOpenDialog(&b);
    theApp.PopOpenDialog(&a);
    // The program is a local object, so it is unregistered before it goes out of scope; theApp
    // would otherwise be left with a dangling pointer.
    CAppProgram::Set(nullptr);
    EXPECT_TRUE(started);
    EXPECT_EQ(exitCode, 7);
    EXPECT_EQ(program.inits, 1);
    EXPECT_EQ(program.exits, 1);
    // Each of the two pushes adds FALSE. Closing b adds nothing because a is still open, and
    // closing a adds the single TRUE.
    EXPECT_EQ(program.panels, (std::vector<BOOL>{FALSE, FALSE, TRUE}));
}

}  // namespace
