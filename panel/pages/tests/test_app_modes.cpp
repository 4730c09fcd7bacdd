// The application modes of the status panel against a card host in the test:
// which snapshot each press loads for the speaker configuration the driver
// reports, the backup of the user's settings, APP_MODE, and the reload
// notices around every load. A load is recognised by the requests it sends:
// each mode file holds different settings.
#include "fake_card_fixture.h"

#include "AppMode.h"
#include "DevEvent.h"
#include "KestroAudioCenter.h"
#include "StatusPanel.h"
#include "files.h"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <mutex>
#include <vector>

namespace {

constexpr ULONG kPropertySpeaker = 4;

constexpr ULONG kPropertyRoom = 5;

// A write of the room effect's record (environment, size): only a load
// writes it, and each mode file of the test has an environment of its own.
struct Sent {
    ULONG environment;
    ULONG size;
    bool operator==(const Sent& o) const { return environment == o.environment && size == o.size; }
};

void PrintTo(const Sent& s, std::ostream* os) {
    *os << "room " << s.environment << "/" << s.size;
}

class ReloadCounter : public CDevEventNotify {
public:
    void OnBeforeParamsReload() override { ++before; }
    void OnAfterParamsReload() override {
        ++after;
        EXPECT_EQ(before, after) << "an after without its before";
    }
    int before = 0;
    int after = 0;
};

class AppModeTest : public FakeCardFixture {
protected:
    void SetUp() override {
        m_folder = TempPath(L"appmode\\");
        ::CreateDirectoryW(m_folder.c_str(), nullptr);
        ::CreateDirectoryW((m_folder + L"AppMode").c_str(), nullptr);
        theApp.m_strIniPath = (m_folder + L"settings.ini").c_str();
        theApp.m_strSettingsPath = m_folder.c_str();
        theApp.m_strSkinPath = m_folder.c_str();
        theApp.m_strAppPath = m_folder.c_str();
        FakeCardFixture::SetUp();
        ASSERT_NE(CDriverInstance2::GetInstance()->GetAudio(), nullptr);
        // Each mode file differs in the room effect's environment.
        const std::pair<const wchar_t*, int> files[] = {
            {L"DVD2CH.dat", 3}, {L"Game2CH.dat", 5}, {L"Hifi.dat", 7}, {L"Music2CH.dat", 9}};
        for (const auto& f : files) {
            CDeviceParameters params;
            params.m_nRoomEffectEnable = 1;
            params.m_nEnvironment = f.second;
            ASSERT_TRUE(WriteBytes(ModeFile(f.first), StoreSnapshot(params)));
        }
    }
    void TearDown() override {
        FakeCardFixture::TearDown();
        for (const wchar_t* name : {L"DVD2CH.dat", L"Game2CH.dat", L"Hifi.dat", L"Music2CH.dat"})
            ::DeleteFileW(ModeFile(name).c_str());
        ::DeleteFileW(Backup().c_str());
        ::DeleteFileW(theApp.m_strIniPath);
        ::RemoveDirectoryW((m_folder + L"AppMode").c_str());
        ::RemoveDirectoryW(m_folder.c_str());
    }

    // The speaker configuration the card reports, refused while m_speaker is
    // -1; every other read gives zeros, every write is taken, and the room
    // effect's writes are logged.
    int32_t Driver(CFakeCardHost::Ioctl& r) override {
        KSPROPERTY p;
        if (!PropertyOf(r, &p))
            return kStatusInvalidParameter;
        if (AnswerIdentification(p, r))
            return 0;
        std::lock_guard<std::mutex> guard(m_lock);
        if (p.Flags == KSPROPERTY_TYPE_SET) {
            if (p.Id == kPropertyRoom && r.output.size() == 8) {
                Sent sent;
                std::memcpy(&sent.environment, r.output.data(), 4);
                std::memcpy(&sent.size, r.output.data() + 4, 4);
                m_sets.push_back(sent);
            }
            return 0;
        }
        r.output.assign(r.output.size(), 0);
        if (p.Id == kPropertySpeaker && r.output.size() == 12) {
            if (m_speaker < 0)
                return kStatusInvalidParameter;
            std::memcpy(r.output.data() + 4, &m_speaker, 4);
        }
        return 0;
    }

    std::wstring ModeFile(const wchar_t* name) { return m_folder + L"AppMode\\" + name; }
    std::wstring Backup() { return std::wstring(GetUserParamsPath().GetString()); }

    // The room effect's writes since the last call.
    std::vector<Sent> TakeSets() {
        std::lock_guard<std::mutex> guard(m_lock);
        std::vector<Sent> sets;
        sets.swap(m_sets);
        return sets;
    }
    // The room effect's writes a load of the file sends.
    std::vector<Sent> SetsOfLoading(const std::wstring& path) {
        TakeSets();
        EXPECT_TRUE(CDriverInstance2::GetInstance()->LoadParamsFile(path.c_str()));
        return TakeSets();
    }
    CString AppModeSetting() {
        wchar_t value[32] = {};
        ::GetPrivateProfileStringW(L"CUSTOMER", L"APP_MODE", L"", value, 32, theApp.m_strIniPath);
        return value;
    }

    std::wstring m_folder;
    std::mutex m_lock;
    std::vector<Sent> m_sets;
    int m_speaker = 4;
};

TEST_F(AppModeTest, TheSequenceLoadsTheModeFilesAndTheBackupInPairsOfNotices) {
    const std::vector<Sent> dvd = SetsOfLoading(ModeFile(L"DVD2CH.dat"));
    const std::vector<Sent> game = SetsOfLoading(ModeFile(L"Game2CH.dat"));
    const std::vector<Sent> hifi = SetsOfLoading(ModeFile(L"Hifi.dat"));
    ASSERT_FALSE(dvd.empty());
    ASSERT_NE(dvd, game);
    ASSERT_NE(dvd, hifi);

    ReloadCounter counter;
    CStatusPanel panel(nullptr);
    ASSERT_EQ(panel.GetCurrentAppMode(), APP_MODE_NONE);
    TakeSets();

    // Movie with speakers 4: the user's settings kept, DVD2CH loaded.
    panel.SelectAppMode(APP_MODE_MOVIE, FALSE);
    EXPECT_EQ(TakeSets(), dvd);
    EXPECT_EQ(ReadBytes(Backup()).size(), 408u);
    EXPECT_STREQ(AppModeSetting(), L"0");
    EXPECT_EQ(panel.GetCurrentAppMode(), APP_MODE_MOVIE);

    // Game from movie: its file, the backup left as it was.
    const std::vector<BYTE> marked(408, 0x5A);
    ASSERT_TRUE(WriteBytes(Backup(), marked));
    panel.SelectAppMode(APP_MODE_GAME, FALSE);
    EXPECT_EQ(TakeSets(), game);
    EXPECT_EQ(ReadBytes(Backup()), marked);
    EXPECT_STREQ(AppModeSetting(), L"2");

    // Game again: the backup comes back (a real snapshot for the load).
    CDeviceParameters user;
    user.m_nEnvironment = 11;
    ASSERT_TRUE(WriteBytes(Backup(), StoreSnapshot(user)));
    const std::vector<Sent> restored = SetsOfLoading(Backup());
    panel.SelectAppMode(APP_MODE_GAME, FALSE);
    EXPECT_EQ(TakeSets(), restored);
    EXPECT_STREQ(AppModeSetting(), L"-1");
    EXPECT_EQ(panel.GetCurrentAppMode(), APP_MODE_NONE);
    EXPECT_FALSE(ReadBytes(Backup()).empty());  // the backup stays

    // Music with two speakers (configuration 2): no file, the mode current.
    m_speaker = 2;
    panel.SelectAppMode(APP_MODE_MUSIC, FALSE);
    EXPECT_EQ(TakeSets(), std::vector<Sent>{}) << "nothing loaded";
    EXPECT_STREQ(AppModeSetting(), L"1");
    EXPECT_EQ(panel.GetCurrentAppMode(), APP_MODE_MUSIC);

    // Hi-Fi while the speaker query fails: Hifi.dat all the same.
    m_speaker = -1;
    panel.SelectAppMode(APP_MODE_HIFI, FALSE);
    EXPECT_EQ(TakeSets(), hifi);
    EXPECT_STREQ(AppModeSetting(), L"3");

    // A device-state change re-applies the mode for the new speakers.
    m_speaker = 0x140004;
    panel.SelectAppMode(APP_MODE_HIFI, TRUE);
    EXPECT_EQ(TakeSets(), hifi);
    EXPECT_EQ(panel.GetCurrentAppMode(), APP_MODE_HIFI);

    EXPECT_GT(counter.before, 0);
    EXPECT_EQ(counter.before, counter.after);
}

TEST_F(AppModeTest, AChangeOnAPageEndsTheModeWithoutTouchingTheDevice) {
    ReloadCounter counter;
    CStatusPanel panel(nullptr);
    panel.SelectAppMode(APP_MODE_MUSIC, FALSE);
    ASSERT_EQ(panel.GetCurrentAppMode(), APP_MODE_MUSIC);
    TakeSets();
    const int reloads = counter.after;
    CDevEventInstance::GetInstance()->FireSettingChanged(nullptr, -1, CString());
    EXPECT_EQ(panel.GetCurrentAppMode(), APP_MODE_NONE);
    EXPECT_STREQ(AppModeSetting(), L"-1");
    EXPECT_TRUE(TakeSets().empty());
    EXPECT_EQ(counter.after, reloads);
    EXPECT_EQ(counter.before, counter.after);
}

TEST_F(AppModeTest, OnlyModes0To3SurviveARestart) {
    const struct {
        const wchar_t* stored;
        int mode;
    } cases[] = {{L"7", APP_MODE_NONE},  {L"-1", APP_MODE_NONE}, {L"", APP_MODE_NONE}, {L"2", APP_MODE_GAME},
                 {L"x", APP_MODE_MOVIE}, {L"3", APP_MODE_HIFI},  {L"4", APP_MODE_NONE}};
    for (const auto& c : cases) {
        ASSERT_TRUE(::WritePrivateProfileStringW(L"CUSTOMER", L"APP_MODE", c.stored, theApp.m_strIniPath));
        CStatusPanel panel(nullptr);
        EXPECT_EQ(panel.GetCurrentAppMode(), c.mode) << CString(c.stored).ToAnsi();
    }
}

TEST(AppModeFileTest, TheFileFollowsTheModeAndTheSpeakers) {
    const struct {
        int mode, speakers;
        const wchar_t* file;
    } cases[] = {{0, 1, L"DVDHeadphone.dat"},
                 {0, 3, L"DVD4CH.dat"},
                 {0, 5, L"DVD4CH.dat"},
                 {0, 4, L"DVD2CH.dat"},
                 {0, 0x140004, L"DVD2CH.dat"},
                 {0, 6, L"DVD6CH.dat"},
                 {0, 7, L"DVD8CH.dat"},
                 {0, 2, L""},
                 {0, -1, L""},
                 {1, 1, L"MusicHeadphone.dat"},
                 {1, 6, L"Music6CH.dat"},
                 {2, 5, L"Game4CH.dat"},
                 {2, 7, L"Game8CH.dat"},
                 {3, 2, L"Hifi.dat"},
                 {3, -1, L"Hifi.dat"},
                 {3, 1, L"Hifi.dat"},
                 {-1, 4, L""},
                 {4, 4, L""}};
    for (const auto& c : cases)
        EXPECT_STREQ(CStatusPanel::GetAppModeFileName(c.mode, c.speakers), c.file) << c.mode << " " << c.speakers;
}

}  // namespace
