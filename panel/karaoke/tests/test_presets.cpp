// The karaoke preset model on disk, with no card: the preset files and their
// saves, the preset manager's list, selection and removal, and the profile
// store's loading and manual files, over the factory files the build writes.
#include "KestroAudioCenter.h"
#include "TiveoData.h"
#include "TiveoNotice.h"
#include "TiveoPresetFile.h"
#include "TiveoPresetManager.h"
#include "TiveoProfileStore.h"
#include "files.h"
#include "settings_fixture.h"

#include <gtest/gtest.h>

#include <shlobj.h>

#include <string>
#include <vector>

namespace {

// Runs the preset manager and the profile store over real files in a folder of the test's own. A
// test first copies the factory files it needs and adds user presets, then loads the shared
// instances, changes the working copy and checks both memory and disk. A hook called just before a
// save replaces its target lets a test record the targets or stop the save there. The instances
// and the hook outlive a test, so the fixture resets them each time. The last tests use plain
// records and text helpers and need no factory files.
std::vector<CString> g_replaced;

// Returning TRUE lets the save go on, so the list gets the targets in the order they are replaced.
BOOL RecordReplace(LPCWSTR, LPCWSTR target) {
    g_replaced.push_back(target);
    return TRUE;
}
// Returning FALSE makes the save fail at the last point where the old file is still in place.
BOOL StopBeforeReplace(LPCWSTR, LPCWSTR) {
    return FALSE;
}

// Gives each test an application folder with a factory folder inside it, and removes the shared
// instances and the hook afterwards.
class Presets : public SettingsFixture {
protected:
    void SetUp() override {
        SettingsFixture::SetUp();
        // The base SetUp has to run first because this path is built on its m_strAppData. The
        // closing backslash is needed, since file names are appended to these paths directly.
        theApp.m_strAppPath = m_strAppData + L"app\\";
        m_factory = theApp.m_strAppPath + L"Tiveo\\";
        ::SHCreateDirectoryExW(nullptr, m_factory, nullptr);
        // The list is a global, so targets recorded by an earlier test would otherwise count in
        // this one.
        g_replaced.clear();
    }
    void TearDown() override {
        // The hook is cleared before anything else; left in place, StopBeforeReplace would fail
        // the saves of later tests.
        SetTiveoBeforeReplaceHook(nullptr);
        CTiveoPresetManager::DestroyInstance();
        CTiveoProfileStore::DestroyInstance();
        SettingsFixture::TearDown();
    }
    // The build's factory files into the test's application folder.
    void CopyFactory(std::initializer_list<const wchar_t*> names) {
        for (const wchar_t* name : names) {
            ASSERT_TRUE(::CopyFileW(CString(FACTORY_DIR) + L"\\" + name, m_factory + name, FALSE)) << name;
        }
    }
    void CopyAllFactory() {
        CopyFactory({L"ballad.preset", L"ballad_Pro.preset", L"Rock.preset", L"Rock_Pro.preset", L"Special.preset",
                     L"HP_Filter.profile", L"LP_Filter.profile", L"Compressor.profile", L"EQ.profile",
                     L"Reverb.profile", L"HP_Filter.manual", L"LP_Filter.manual", L"Compressor.manual",
                     L"DynamicBoost.manual", L"EQ.manual", L"Reverb.manual"});
    }
    // A user preset file holding the factory "ballad" values.
    CString AddUserPreset(const CString& title) {
        // The title goes into the file name uncut, so a file can have a longer title than the 20
        // characters the manager shows.
        CString path = GetPresetStoreFolder() + title + L".preset";
        EXPECT_TRUE(::CopyFileW(CString(FACTORY_DIR) + L"\\ballad.preset", path, FALSE));
        return path;
    }
    // Reads the names in list order, so a position in the result is also the preset's index in the
    // manager.
    std::vector<CString> Names() {
        std::vector<CString> names;
        CTiveoPresetManager* m = CTiveoPresetManager::GetInstance();
        for (int i = 0; i < m->GetPresetCount(); ++i) {
            names.push_back(m->GetPresetName(i));
        }
        return names;
    }

    CString m_factory;
};

// Five files beyond the two masters' own would suggest more entries, but only three remain.
// Demo.preset lies in the factory folder without being a master and is not listed. The user's ROCK
// has the name of the master Rock in other letter case and is dropped. The two 25-character titles
// are both cut to the same 20 characters, so one entry stands for them.
TEST_F(Presets, FactoryFolderListsMastersAndUserNamesAreCut) {
    CopyFactory({L"ballad.preset", L"Rock.preset"});
    ASSERT_TRUE(::CopyFileW(m_factory + L"Rock.preset", m_factory + L"Demo.preset", FALSE));
    AddUserPreset(L"ROCK");
    AddUserPreset(L"A title of twenty-five ch");
    AddUserPreset(L"A title of twenty-five xx");
    CTiveoPresetManager* m = CTiveoPresetManager::GetInstance();
    ASSERT_TRUE(m->LoadPresets());
    EXPECT_EQ(m->GetLoadedMasterCount(), 2);
    std::vector<CString> names = Names();
    ASSERT_EQ(names.size(), 3u);
    EXPECT_TRUE(m->IsMasterPreset(0));
    EXPECT_TRUE(m->IsMasterPreset(1));
    EXPECT_EQ(names[2], L"A title of twenty-fi");
    EXPECT_FALSE(m->IsMasterPreset(2));
    EXPECT_FALSE(m->IsMasterPreset(3));
    EXPECT_FALSE(m->IsMasterPreset(-1));
    EXPECT_TRUE(m->IsNameUsed(L"rock"));
    // The lookup ignores letter case but does not trim: the leading space makes this another name.
    EXPECT_FALSE(m->IsNameUsed(L" rock"));
    // Special was not copied, so its name is not in use here, yet it still counts as a master name
    // in the next check.
    EXPECT_FALSE(m->IsNameUsed(L"Special"));
    EXPECT_TRUE(IsMasterPresetName(L"SPECIAL"));
}

// Runs three starts: a remembered title that exists, one that no preset has, and no settings at
// all. The last two must fall back to index 0.
TEST_F(Presets, StartUpSelectsTheRememberedPresetElseTheFirst) {
    CopyAllFactory();
    struct Case {
        const char* settings;
        const wchar_t* selected;
    } cases[] = {
        {"[Tiveo]\r\nMaster Preset Title=Rock_Pro\r\n", L"Rock_Pro"},
        {"[Tiveo]\r\nMaster Preset Title=Gone\r\n", nullptr},
        {"", nullptr},
    };
    for (const Case& c : cases) {
        WriteSettings(c.settings);
        CTiveoPresetManager* m = CTiveoPresetManager::GetInstance();
        ASSERT_TRUE(m->LoadPresets());
        CString expected = c.selected ? CString(c.selected) : m->GetPresetName(0);
        int index = m->GetCurrentIndex();
        ASSERT_GE(index, 0) << c.settings;
        EXPECT_EQ(m->GetPresetName(index), expected) << c.settings;
        CTiveoData* working = m->GetCurrentPreset();
        ASSERT_NE(working, nullptr);
        // The working copy must equal the selected entry and start unmodified, or a fresh start
        // would look like an unsaved edit.
        EXPECT_TRUE(working->IsSameAs(m->GetPreset(index)));
        EXPECT_TRUE(m->GetPreset(index)->IsLoaded());
        EXPECT_FALSE(working->IsModified());
        // The next round needs a new instance, so that the selection is made again from the
        // settings just written.
        CTiveoPresetManager::DestroyInstance();
    }
}

// With no files, loading still succeeds and the selection is -1. The working copy exists all the
// same, so callers get a record, and it counts as modified. Selecting or removing index 0 has no
// effect on an empty list.
TEST_F(Presets, NoPresetLeavesNoSelectionAndAWorkingCopy) {
    CTiveoPresetManager* m = CTiveoPresetManager::GetInstance();
    ASSERT_TRUE(m->LoadPresets());
    EXPECT_EQ(m->GetPresetCount(), 0);
    EXPECT_EQ(m->GetCurrentIndex(), -1);
    ASSERT_NE(m->GetCurrentPreset(), nullptr);
    EXPECT_TRUE(m->UpdateModifiedFlag());
    m->SelectPreset(0);
    EXPECT_EQ(m->GetCurrentIndex(), -1);
    EXPECT_FALSE(m->RemovePreset(0, TRUE));
}

TEST_F(Presets, RemovalMovesTheSelectionAndAFailedDeleteChangesNothing) {
    CopyAllFactory();
    AddUserPreset(L"u1");
    AddUserPreset(L"u2");
    CString locked = AddUserPreset(L"u3");
    CTiveoPresetManager* m = CTiveoPresetManager::GetInstance();
    ASSERT_TRUE(m->LoadPresets());
    // Five factory presets and three user presets.
    ASSERT_EQ(m->GetPresetCount(), 8);
    int u2 = -1, u3 = -1;
    ASSERT_TRUE(m->FindPreset(L"u2", &u2));
    // FindPreset trims the name and ignores letter case, so this finds u3.
    ASSERT_TRUE(m->FindPreset(L" U3 ", &u3));
    m->SelectPreset(u3);
    CTiveoData* working = m->GetCurrentPreset();
    // This edit is a marker: if a removal reloaded the working copy from its file, the 5.5 would
    // be gone.
    working->m_groups.eq.values.fGain[0] = 5.5f;

    // The file of u3 is held open without delete sharing: its removal fails.
    HANDLE h = ::CreateFileW(locked, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // The file is deleted before the list is touched, or at least nothing is lost when that fails:
    // the count, the selection and the working copy are checked to be the same as before.
    EXPECT_FALSE(m->RemovePreset(u3, TRUE));
    ::CloseHandle(h);
    EXPECT_EQ(m->GetPresetCount(), 8);
    EXPECT_EQ(m->GetCurrentIndex(), u3);
    EXPECT_EQ(m->GetCurrentPreset(), working);

    // A preset before the selected one: the index follows, the working copy stays.
    ASSERT_TRUE(m->RemovePreset(u2, TRUE));
    EXPECT_EQ(::GetFileAttributesW(GetPresetStoreFolder() + L"u2.preset"), INVALID_FILE_ATTRIBUTES);
    // The entry in front is gone, so the selected preset moves down by one place; an index left at
    // u3 would point past it.
    EXPECT_EQ(m->GetCurrentIndex(), u3 - 1);
    EXPECT_EQ(m->GetCurrentPreset(), working);
    EXPECT_EQ(working->m_groups.eq.values.fGain[0], 5.5f);
}

// A preset found under its cut name must be written back to the file it came from, whose name
// holds the full 25-character title.
TEST_F(Presets, ASelectedUserPresetSavesToItsOwnFile) {
    CopyAllFactory();
    CString path = AddUserPreset(L"A title of twenty-five ch");
    CTiveoPresetManager* m = CTiveoPresetManager::GetInstance();
    ASSERT_TRUE(m->LoadPresets());
    int i = -1;
    ASSERT_TRUE(m->FindPreset(L"A title of twenty-fi", &i));
    // Its whole title finds it by its file, whose path has one separator
    // where the store's file name has two.
    int byFile = -1;
    ASSERT_TRUE(m->FindPreset(L"A title of twenty-five ch", &byFile));
    EXPECT_EQ(byFile, i);
    m->SelectPreset(i);
    m->GetCurrentPreset()->m_groups.hp.values.nCentreFrequency = 333;
    m->GetCurrentPreset()->m_groups.hp.nIndex = 2001;
    // The flag is worked out by comparing the working copy with the selected preset, so the two
    // direct field changes above are enough to raise it.
    ASSERT_TRUE(m->UpdateModifiedFlag());
    ASSERT_TRUE(m->SaveWorkingToSelected());
    EXPECT_FALSE(m->GetCurrentPreset()->IsModified());
    // A file under the cut name would mean that the save made a second preset and left the
    // original with its old values.
    EXPECT_EQ(::GetFileAttributesW(MakePresetFilePath(L"A title of twenty-fi")), INVALID_FILE_ATTRIBUTES);
    CTiveoData read;
    ASSERT_TRUE(LoadPresetFile(path, &read));
    EXPECT_EQ(read.m_groups.hp.values.nCentreFrequency, 333);
    // A master is never written.
    m->SelectPreset(0);
    // Flipping the switch makes the working copy differ from the master, so the refusal below is
    // not just a case of nothing to save.
    m->GetCurrentPreset()->m_groups.hp.nEnable = !m->GetCurrentPreset()->m_groups.hp.nEnable;
    EXPECT_FALSE(m->SaveWorkingToSelected());
}

TEST_F(Presets, UniqueNamesBypassSwitchAndPaths) {
    CopyFactory({L"ballad.preset"});
    CTiveoPresetManager* m = CTiveoPresetManager::GetInstance();
    ASSERT_TRUE(m->LoadPresets());
    m->GetCurrentPreset()->SetName(L"My");
    // Both files are added after the load, so the taken numbers can only be learned from the
    // folder. Numbering starts at (1) even though plain My is free; with (1) and (2) taken the
    // result is My(3).
    AddUserPreset(L"My(1)");
    AddUserPreset(L"My(2)");
    EXPECT_EQ(MakeUniquePresetName(), L"My(3)");

    m->SetBypassTemporarily(TRUE);
    // The default of 7 tells a missing key from a stored 0 or 1.
    EXPECT_EQ(::GetPrivateProfileIntW(L"Tiveo", L"TIVEO_BYPASS_TEMPORARILY", 7, theApp.m_strIniPath), 1u);
    ::DeleteFileW(theApp.m_strIniPath);
    // Setting the value it already has writes nothing, which shows in the deleted settings file
    // not coming back.
    m->SetBypassTemporarily(TRUE);
    EXPECT_EQ(::GetFileAttributesW(theApp.m_strIniPath), INVALID_FILE_ATTRIBUTES);

    // The comparison ignores letter case and treats a doubled separator as one, whichever side has
    // it. A separator that is missing altogether still makes the paths differ.
    EXPECT_TRUE(IsSamePresetPath(L"C:\\a\\\\b.preset", L"c:\\A\\B.PRESET"));
    EXPECT_TRUE(IsSamePresetPath(L"c:\\A\\B.PRESET", L"C:\\a\\\\b.preset"));
    EXPECT_FALSE(IsSamePresetPath(L"C:\\a\\b.preset", L"C:\\ab.preset"));
    // Spaces are trimmed before the cut to 20 characters. The trimmed text has 21 characters and
    // loses its last letter; cutting first would spend two places on the leading spaces and leave
    // only 18 letters' worth.
    EXPECT_EQ(TrimPresetName(L"  twenty-two characters  "), L"twenty-two character");
    // The store folder is recorded in the application folder's TiveoConfig.ini.
    wchar_t recorded[MAX_PATH] = L"";
    ::GetPrivateProfileStringW(L"Preset Store", L"Path", L"", recorded, MAX_PATH,
                               theApp.m_strAppPath + L"TiveoConfig.ini");
    EXPECT_EQ(CString(recorded), GetPresetStoreFolder());
}

// A save goes to a flushed copy renamed over the file: stopped before the
// rename it leaves the old file whole and the record still modified.
TEST_F(Presets, AStoppedSaveKeepsTheOldFileAndModified) {
    CopyFactory({L"Special.preset"});
    CString path = m_factory + L"Special.preset";
    CTiveoData record;
    ASSERT_TRUE(LoadPresetFile(path, &record));
    std::vector<BYTE> before = ReadBytes(std::wstring(path));
    ASSERT_FALSE(before.empty());

    // The name is part of the text a save writes, so it is set to the factory title before the
    // bytes are compared.
    record.SetName(L"Special");
    ASSERT_TRUE(SavePresetFile(path, &record));
    EXPECT_EQ(ReadBytes(std::wstring(path)), before);  // written, read, written again: the same bytes

    record.m_groups.reverb.values.nRoom = -4321;
    // The field was changed directly, so the flag is raised by hand; the checks below need it up
    // to show that a failed save leaves it so.
    record.SetModified(TRUE);
    SetTiveoBeforeReplaceHook(&StopBeforeReplace);
    EXPECT_FALSE(SavePresetFile(path, &record));
    EXPECT_TRUE(record.IsModified());
    EXPECT_EQ(ReadBytes(std::wstring(path)), before);
    // The stopped save also removes its own copy, so no stray .new file is left beside the preset.
    EXPECT_EQ(::GetFileAttributesW(path + L".new"), INVALID_FILE_ATTRIBUTES);

    SetTiveoBeforeReplaceHook(nullptr);
    ASSERT_TRUE(SavePresetFile(path, &record));
    // The flag falls only when the file has really been replaced.
    EXPECT_FALSE(record.IsModified());
    CTiveoData read;
    ASSERT_TRUE(LoadPresetFile(path, &read));
    EXPECT_EQ(read.m_groups.reverb.values.nRoom, -4321);
}

// A writer killed in a save, its new copy written and the file not yet
// replaced, leaves the file the save before wrote, whole.
TEST_F(Presets, AKilledWriterLeavesAWholeFile) {
    wchar_t exe[MAX_PATH];
    ::GetModuleFileNameW(nullptr, exe, MAX_PATH);
    CString writer = exe;
    // Keeps everything up to and including the last backslash, so the writer program is taken from
    // the test's own folder.
    writer = writer.Left(writer.ReverseFind(L'\\') + 1) + L"panel_karaoke_preset_writer.exe";
    CString path = m_strAppData + L"killed.preset";
    CString eventName;
    // The process id keeps test runs at the same time from waking each other.
    eventName.Format(L"panel-karaoke-writer-%lu", ::GetCurrentProcessId());
    // The event resets itself when a wait takes it, so each round starts with it unsignalled.
    HANDLE stopped = ::CreateEventW(nullptr, FALSE, FALSE, eventName);
    ASSERT_NE(stopped, nullptr);
    for (unsigned save = 1; save <= 4; ++save) {
        CString command;
        command.Format(L"\"%s\" \"%s\" %u %s", writer.GetString(), path.GetString(), save, eventName.GetString());
        STARTUPINFOW si{};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi{};
        ASSERT_TRUE(
            ::CreateProcessW(nullptr, command.GetBuffer(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
        command.ReleaseBuffer();
        // Waiting on the process as well ends the wait if the writer exits early, which would
        // otherwise hang here. The event comes first because the lowest signalled index is the one
        // returned.
        HANDLE both[2] = {stopped, pi.hProcess};
        const DWORD woke = ::WaitForMultipleObjects(2, both, FALSE, INFINITE);
        EXPECT_EQ(woke, WAIT_OBJECT_0) << "the writer ended before its save " << save;
        ::TerminateProcess(pi.hProcess, 9);
        ::WaitForSingleObject(pi.hProcess, INFINITE);
        ::CloseHandle(pi.hThread);
        ::CloseHandle(pi.hProcess);
        // The process has been waited for after the kill, since TerminateProcess returns before
        // the process is gone, so the file is read with the writer no longer running.
        CTiveoData read;
        ASSERT_TRUE(LoadPresetFile(path, &read)) << save;
        // The file must hold the values of save - 1. Round 1 expects save 0 and a room of 0, round
        // 2 expects save 1 and -4321, and rounds 3 and 4 repeat the pair.
        EXPECT_EQ(read.m_groups.reverb.values.nRoom, (save - 1) % 2 == 0 ? 0 : -4321) << save;
    }
    ::CloseHandle(stopped);
}

TEST_F(Presets, ProfilesLoadFactoryThenManualEntries) {
    CopyAllFactory();
    CTiveoProfileStore* store = CTiveoProfileStore::GetInstance();
    ASSERT_TRUE(store->LoadProfiles());
    const TiveoProfileLists& lists = store->m_lists;
    // The manual entry is counted and comes last, so a count of 4 means three factory profiles and
    // the manual one at index 3. The count of 1 is the type copied without a .profile file: its
    // manual entry sits at index 0.
    const int counts[TIVEO_EFFECT_TYPES] = {4, 4, 4, 1, 5, 4};
    for (int type = 0; type < TIVEO_EFFECT_TYPES; ++type) {
        ASSERT_EQ(lists.GetCount(type), counts[type]) << type;
        EXPECT_EQ(lists.Find(type, TIVEO_MANUAL_PROFILE_ID), counts[type] - 1) << type;
    }
    EXPECT_EQ(store->FindDynamicBoostProfile(2001), 0);
    EXPECT_EQ(store->FindHPProfile(2), 1);
    // An id that no entry has gives -1.
    EXPECT_EQ(store->FindHPProfile(7), -1);
    EXPECT_EQ(FromU16(lists.hp.back()->strName), L"Manual");

    // The user's manual files were copied from the factory ones.
    EXPECT_NE(::GetFileAttributesW(GetManualFolder() + L"\\EQ.manual"), INVALID_FILE_ATTRIBUTES);
}

TEST_F(Presets, ADeletedManualFileComesBackAndAFactoryIdWritesNothing) {
    CopyAllFactory();
    // This first load creates the user's manual files; dropping the instance lets the next one go
    // through the copying again.
    CTiveoProfileStore::GetInstance()->LoadProfiles();
    CTiveoProfileStore::DestroyInstance();
    CString eq = GetManualFolder() + L"\\EQ.manual";
    ASSERT_TRUE(::DeleteFileW(eq));
    CTiveoProfileStore* store = CTiveoProfileStore::GetInstance();
    store->LoadProfiles();
    EXPECT_EQ(ReadBytes(std::wstring(eq)), ReadBytes(std::wstring(m_factory + L"EQ.manual")));

    CTiveoPresetManager::GetInstance()->LoadPresets();
    CTiveoData* working = CTiveoPresetManager::GetInstance()->GetCurrentPreset();
    // Id 5 is a factory profile, so there are no manual values to keep: the save reports success
    // without replacing a file.
    working->m_groups.eq.nIndex = 5;
    // The hook is set after the loads, so whatever it records comes from the save below.
    SetTiveoBeforeReplaceHook(&RecordReplace);
    EXPECT_TRUE(store->SaveManualProfile(TIVEO_EFFECT_EQ));
    EXPECT_TRUE(g_replaced.empty());
}

TEST_F(Presets, ManualValuesAreSavedCompressorBeforeLowPass) {
    CopyAllFactory();
    CTiveoProfileStore* store = CTiveoProfileStore::GetInstance();
    store->LoadProfiles();
    CTiveoPresetManager::GetInstance()->LoadPresets();
    TiveoPresetGroups& g = CTiveoPresetManager::GetInstance()->GetCurrentPreset()->m_groups;
    // Each of the six types must point at a manual entry, or SaveAllManualProfiles would leave it
    // out and the count of six would not be reached.
    g.hp.nIndex = g.lp.nIndex = g.compressor.nIndex = g.dynamicBoost.nIndex = g.eq.nIndex = g.reverb.nIndex = 2500;
    g.compressor.values.nRatio = 9;
    SetTiveoBeforeReplaceHook(&RecordReplace);
    store->SaveAllManualProfiles();
    // The order the files are replaced in, with the compressor ahead of the low-pass filter.
    const wchar_t* order[] = {L"HP_Filter", L"Compressor", L"LP_Filter", L"DynamicBoost", L"EQ", L"Reverb"};
    ASSERT_EQ(g_replaced.size(), 6u);
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_NE(g_replaced[i].Find(order[i]), -1) << i;
    }
    // The save also updates the list in memory; the reload with a new instance below shows that
    // the same ratio reached the file.
    EXPECT_EQ(store->m_lists.compressor.back()->values.nRatio, 9);
    CTiveoProfileStore::DestroyInstance();
    CTiveoProfileStore::GetInstance()->LoadProfiles();
    EXPECT_EQ(CTiveoProfileStore::GetInstance()->m_lists.compressor.back()->values.nRatio, 9);
}

// A type with neither a profile nor a manual file is skipped, not raised.
TEST_F(Presets, AnEmptyListIsSkippedAtLoad) {
    // Covers three states: the low-pass type has both files, EQ has only its manual file, and the
    // high-pass type has neither.
    CopyFactory({L"LP_Filter.profile", L"LP_Filter.manual", L"EQ.manual"});
    CTiveoProfileStore* store = CTiveoProfileStore::GetInstance();
    EXPECT_TRUE(store->LoadProfiles());
    EXPECT_EQ(store->m_lists.GetCount(TIVEO_EFFECT_HP), 0);
    EXPECT_EQ(store->FindHPProfile(2001), -1);
    EXPECT_EQ(store->m_lists.lp.back()->nId, TIVEO_MANUAL_PROFILE_ID);
    EXPECT_EQ(store->m_lists.eq.back()->nId, TIVEO_MANUAL_PROFILE_ID);
    // An empty list has no manual entry to write, and that counts as success.
    EXPECT_TRUE(store->WriteManualFile(TIVEO_EFFECT_HP));
}

// Preset files hold text in the ANSI code page: the test machine is pinned
// to the one every user of the factory files has (en-US, 1252).
TEST(WineLocale, AnsiCodePageIsWesternEuropean) {
    EXPECT_EQ(::GetACP(), 1252u);
    wchar_t name[LOCALE_NAME_MAX_LENGTH] = L"";
    ASSERT_GT(::GetUserDefaultLocaleName(name, LOCALE_NAME_MAX_LENGTH), 0);
    EXPECT_STREQ(name, L"en-US");
    CTiveoData record;
    record.SetName(L"Caf\u00e9");
    CString text;
    ASSERT_TRUE(BuildPresetXml(text, &record));
    wchar_t temp[MAX_PATH];
    ::GetTempPathW(MAX_PATH, temp);
    CString path = CString(temp) + L"locale.preset";
    ASSERT_TRUE(WriteScrambledTextFile(path, text));
    std::vector<BYTE> bytes = ReadBytes(std::wstring(path));
    ::DeleteFileW(path);
    // Each character takes one byte in this code page, plus two bytes for the file. In UTF-8 the
    // accented letter would take two and the size would be one more.
    ASSERT_EQ(bytes.size(), static_cast<size_t>(text.GetLength()) + 2);
    std::string ansi;
    std::string error;
    ASSERT_TRUE(TiveoUnscrambleFile(bytes.data(), bytes.size(), &ansi, &error)) << error;
    // In code page 1252 the accented letter is the single byte E9.
    EXPECT_NE(ansi.find("Caf\xe9"), std::string::npos);
}

// A language text is never a printf format: its "%s" marks take the
// arguments as they stand, every other character stays.
TEST(NoticeText, ArgumentsGoInAtTheMarks) {
    // The mark inside the first argument is not filled again with the second one, and the %d and
    // %% stay as they are.
    EXPECT_EQ(FormatNoticeText(L"%s is %d%% of %s", {L"a%s", L"b"}), L"a%s is %d%% of b");
    // With too few arguments a mark stays in the text; in the next check a surplus argument is
    // ignored.
    EXPECT_EQ(FormatNoticeText(L"%s and %s", {L"one"}), L"one and %s");
    EXPECT_EQ(FormatNoticeText(L"100%", {L"x"}), L"100%");
}

// The record's accessors with no card: the driver calls fail and the
// record still takes the values.
TEST(TiveoDataTest, AccessorsStoreWhatTheDriverRefusesAndGuardTheirInputs) {
    CTiveoData record;
    int ratio = 12;
    // The last argument gives the direction: FALSE stores the caller's value in the record, TRUE
    // reads the record's value out.
    EXPECT_TRUE(record.AccessCompressorRatio(&ratio, FALSE));
    EXPECT_EQ(record.m_groups.compressor.values.nRatio, 12);

    float gain = 3.5f;
    // Bands run from 0 to 9, so 10 is refused; a refused read below also leaves the caller's
    // variable untouched.
    EXPECT_FALSE(record.AccessEQBand(&gain, 10, FALSE));
    EXPECT_TRUE(record.AccessEQBand(&gain, 9, FALSE));
    EXPECT_EQ(record.m_groups.eq.values.fGain[9], 3.5f);
    float read = 0;
    EXPECT_FALSE(record.AccessEQBand(&read, 10, TRUE));
    EXPECT_EQ(read, 0.0f);
    EXPECT_FALSE(record.AccessReverbParams(nullptr, FALSE));

    struct Case {
        int set;
        int stored;
    } selectors[] = {{4, 0}, {-1, 0}, {3, 3}, {0, 0}};
    // A selector outside 0 to 3 is stored as 0 and the call still succeeds: 4 and -1 become 0, 3
    // stays 3.
    for (const Case& c : selectors) {
        int value = c.set;
        EXPECT_TRUE(record.AccessSpecialIndex(&value, FALSE));
        EXPECT_EQ(record.m_groups.special.nIndex, c.stored) << c.set;
    }
    // The bad index is put in directly, past the accessor. Reading it returns 0 and also corrects
    // the record, and the -5 shows that the caller's variable really is written.
    record.m_groups.special.nIndex = 7;
    int selector = -5;
    EXPECT_TRUE(record.AccessSpecialIndex(&selector, TRUE));
    EXPECT_EQ(selector, 0);
    EXPECT_EQ(record.m_groups.special.nIndex, 0);

    TiveoDynamicBoostValues block{-20, 2.5f, 10, 200, 3};
    EXPECT_TRUE(record.AccessDynamicBoostParams(&block, FALSE));
    TiveoDynamicBoostValues back{};
    EXPECT_TRUE(record.AccessDynamicBoostParams(&back, TRUE));
    EXPECT_EQ(back.fRatio, 2.5f);
    EXPECT_EQ(back.nRelease, 200);

    record.SetName(L"  spaced  ");
    EXPECT_EQ(record.GetName(), L"spaced");
    CTiveoData master;
    master.m_bMaster = TRUE;
    master.m_bModified = TRUE;
    // These flags belong to the target: CopyFrom takes over the name and the values, but the
    // master, modified and touched marks set here must survive it.
    master.m_bStageTouched[2] = TRUE;
    EXPECT_FALSE(master.CopyFrom(nullptr));
    EXPECT_TRUE(master.CopyFrom(&record));
    EXPECT_TRUE(master.m_bMaster);
    // A filled copy counts as loaded although it was not read from a file.
    EXPECT_TRUE(master.IsLoaded());
    EXPECT_TRUE(master.IsModified());
    EXPECT_TRUE(master.m_bStageTouched[2]);
    EXPECT_EQ(master.GetName(), L"spaced");
    EXPECT_EQ(master.m_groups.eq.values.fGain[9], 3.5f);
    EXPECT_FALSE(CTiveoData::ReadFromDevice(nullptr));
}

}  // namespace
