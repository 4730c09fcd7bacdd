// The preset model against the real driver: the installed library created
// through COM, a card host on a board whose DSP takes single equalizer
// values, the DSP's words read through the host's machine requests.
#include "DriverInstance2.h"
#include "KestroAudioCenter.h"
#include "TiveoData.h"
#include "TiveoPresetFile.h"
#include "TiveoPresetManager.h"
#include "TiveoProfileStore.h"
#include "settings_fixture.h"

#include <win/machine.h>

#include <gtest/gtest.h>

#include <shlobj.h>

#include <cmath>
#include <cstdio>
#include <map>

namespace {

// The DSP's equalizer gain words: band b at slot 12 + b and 95 + b.
const ULONG kEqGainSlots[2] = {12, 95};

std::map<ULONG, ULONG> DspWords() {
    std::map<ULONG, ULONG> words;
    EXPECT_EQ(win::DspParametersForTest(&words), 0);
    return words;
}

ULONG GainWord(float dB) {
    return static_cast<ULONG>(static_cast<LONG>(std::trunc(dB * 67108864.0)));
}

// The values the driver holds, with every stage taken as manual so that
// the comparison covers them all.
void ReadDeviceState(CTiveoData* pDevice) {
    CTiveoData::ReadFromDevice(pDevice);
    TiveoPresetGroups& g = pDevice->m_groups;
    g.hp.nIndex = g.lp.nIndex = g.compressor.nIndex = g.dynamicBoost.nIndex = g.eq.nIndex = g.reverb.nIndex = 2001;
}

class PresetsDriver : public SettingsFixture {
protected:
    void SetUp() override {
        SettingsFixture::SetUp();
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
        ASSERT_NE(CDriverInstance2::GetInstance()->GetAudio(), nullptr);
        theApp.m_strAppPath = m_strAppData + L"app\\";
        CString factory = theApp.m_strAppPath + L"Tiveo\\";
        ::SHCreateDirectoryExW(nullptr, factory, nullptr);
        WIN32_FIND_DATAW found;
        HANDLE h = ::FindFirstFileW(CString(FACTORY_DIR) + L"\\*.*", &found);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        do {
            if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
                ::CopyFileW(CString(FACTORY_DIR) + L"\\" + found.cFileName, factory + found.cFileName, FALSE);
            }
        } while (::FindNextFileW(h, &found));
        ::FindClose(h);
    }
    void TearDown() override {
        CTiveoPresetManager::DestroyInstance();
        CTiveoProfileStore::DestroyInstance();
        CDriverInstance2::DestroyInstance();
        CoUninitialize();
        SettingsFixture::TearDown();
    }
    // The main dialog's start-up: profiles, then presets; the time it took.
    double StartUp() {
        LARGE_INTEGER frequency, begin, end;
        ::QueryPerformanceFrequency(&frequency);
        ::QueryPerformanceCounter(&begin);
        EXPECT_TRUE(CTiveoProfileStore::GetInstance()->LoadProfiles());
        EXPECT_TRUE(CTiveoPresetManager::GetInstance()->LoadPresets());
        ::QueryPerformanceCounter(&end);
        return 1000.0 * static_cast<double>(end.QuadPart - begin.QuadPart) / static_cast<double>(frequency.QuadPart);
    }
};

TEST_F(PresetsDriver, StartUpSendsTheRememberedPresetAndAChangedGainIsRestored) {
    // Another preset first, so that start-up has to send.
    CTiveoData rock;
    ASSERT_TRUE(LoadPresetFile(theApp.m_strAppPath + L"Tiveo\\Rock.preset", &rock));
    rock.m_groups.eq.nIndex = 2001;
    rock.ApplyToDevice();
    CTiveoData rockState;
    ReadDeviceState(&rockState);
    WriteSettings("[Tiveo]\r\nMaster Preset Title=ballad_Pro\r\n");

    double ms = StartUp();
    std::printf("LoadProfiles + LoadPresets with the factory set: %.1f ms\n", ms);
    CTiveoPresetManager* m = CTiveoPresetManager::GetInstance();
    ASSERT_GE(m->GetCurrentIndex(), 0);
    CTiveoData* selected = m->GetPreset(m->GetCurrentIndex());
    EXPECT_EQ(selected->GetName(), L"ballad_Pro");
    // Every stage of ballad_Pro is on with its own values: the DSP holds its
    // equalizer gains, and the driver what sending the preset itself gives.
    std::map<ULONG, ULONG> words = DspWords();
    for (int band = 0; band < TIVEO_EQ_BANDS; ++band) {
        for (ULONG slot : kEqGainSlots) {
            EXPECT_EQ(words[slot + band], GainWord(selected->m_groups.eq.values.fGain[band])) << band;
        }
    }
    CTiveoData started;
    ReadDeviceState(&started);
    selected->ApplyToDevice();
    CTiveoData sent;
    ReadDeviceState(&sent);
    EXPECT_TRUE(started.IsSameAs(&sent));
    EXPECT_FALSE(rockState.IsSameAs(&sent));
    EXPECT_EQ(started.m_groups.hp.values.nCentreFrequency, selected->m_groups.hp.values.nCentreFrequency);
    EXPECT_EQ(started.m_groups.reverb.values.nRoom, selected->m_groups.reverb.values.nRoom);

    // Another client's change of one gain; the next start-up scan sees the
    // difference and sends the preset again.
    const float gain3 = selected->m_groups.eq.values.fGain[3];
    ASSERT_TRUE(CDriverInstance2::GetInstance()->SetEQ(9.5f, 3));
    EXPECT_EQ(DspWords()[kEqGainSlots[0] + 3], GainWord(9.5f));
    ASSERT_TRUE(m->LoadPresets());
    EXPECT_EQ(DspWords()[kEqGainSlots[0] + 3], GainWord(gain3));
    CTiveoData restored;
    ReadDeviceState(&restored);
    EXPECT_TRUE(restored.IsSameAs(&sent));
}

TEST_F(PresetsDriver, AnAllOffRecordSendsOnlyTheSwitchesAndTheEqualizerSetUp) {
    StartUp();
    CTiveoData before;
    ReadDeviceState(&before);
    std::map<ULONG, ULONG> wordsBefore = DspWords();

    CTiveoData off;
    TiveoPresetGroups& g = off.m_groups;
    g.hp = {0, 2001, u"", {499}};
    g.lp = {0, 2001, u"", {10001}};
    g.compressor = {0, 2001, u"", {-99, 99, 999, 29999, 23}};
    g.dynamicBoost = {0, 2001, u"", {-99, 9.5f, 999, 29999, 23}};
    g.eq.nIndex = g.reverb.nIndex = 2001;
    for (float& gain : g.eq.values.fGain) {
        gain = -11.5f;
    }
    g.reverb.values.nRoom = -9999;
    off.ApplyToDevice();

    CTiveoData after;
    ReadDeviceState(&after);
    const TiveoPresetGroups& a = after.m_groups;
    EXPECT_EQ(
        a.hp.nEnable + a.lp.nEnable + a.compressor.nEnable + a.dynamicBoost.nEnable + a.eq.nEnable + a.reverb.nEnable,
        0);
    // Switched off, the stages keep the values they had.
    CTiveoData expected;
    expected.CopyFrom(&before);
    expected.m_groups.hp.nEnable = expected.m_groups.lp.nEnable = expected.m_groups.compressor.nEnable = 0;
    expected.m_groups.dynamicBoost.nEnable = expected.m_groups.eq.nEnable = expected.m_groups.reverb.nEnable = 0;
    EXPECT_TRUE(after.IsSameAs(&expected));
    std::map<ULONG, ULONG> wordsAfter = DspWords();
    for (int band = 0; band < TIVEO_EQ_BANDS; ++band) {
        for (ULONG slot : kEqGainSlots) {
            EXPECT_EQ(wordsAfter[slot + band], wordsBefore[slot + band]) << band;
        }
    }
}

// A factory id takes the store's values, a manual one the record's; an id
// the store lacks skips that stage's values and the later stages still go.
TEST_F(PresetsDriver, FactoryIdsTakeTheStoresValuesAndAMissingOneSkipsOnlyItsStage) {
    StartUp();
    const TiveoProfileLists& lists = CTiveoProfileStore::GetInstance()->m_lists;
    const int warm = lists.Find(TIVEO_EFFECT_EQ, 2);
    ASSERT_GE(warm, 0);
    CTiveoData record;
    TiveoPresetGroups& g = record.m_groups;
    g.eq.nEnable = 1;
    g.eq.nIndex = 2;
    for (float& gain : g.eq.values.fGain) {
        gain = 7.5f;
    }
    record.ApplyToDevice();
    std::map<ULONG, ULONG> words = DspWords();
    for (int band = 0; band < TIVEO_EQ_BANDS; ++band) {
        EXPECT_EQ(words[kEqGainSlots[0] + band], GainWord(lists.eq[warm]->values.fGain[band])) << band;
    }

    g.eq.nIndex = 2001;
    g.hp = {1, 77, u"", {321}};
    g.reverb = {1, 2001, u"", {-1234, 0.05f, -2345, 0.07f, 2.5f, 0.9f, 6000, 70, 60, -2000, -700, 1.5f}};
    record.ApplyToDevice();
    words = DspWords();
    for (int band = 0; band < TIVEO_EQ_BANDS; ++band) {
        EXPECT_EQ(words[kEqGainSlots[0] + band], GainWord(7.5f)) << band;
    }
    int room = 0;
    ASSERT_TRUE(CDriverInstance2::GetInstance()->GetReverbRoom(&room));
    EXPECT_EQ(room, -2000);
    int hertz = 0;
    ASSERT_TRUE(CDriverInstance2::GetInstance()->GetHPFFrequency(&hertz));
    EXPECT_NE(hertz, 321);
}

}  // namespace
