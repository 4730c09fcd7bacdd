// The preset model against the real driver: the installed library created
// through COM, a card host on a board whose DSP takes single equalizer
// values, the DSP's words read through the host's machine requests.
#include "DriverInstance2.h"
#include "KaraokeConvert.h"
#include "KestroAudioCenter.h"
#include "TiveoData.h"
#include "TiveoPresetFile.h"
#include "TiveoPresetManager.h"
#include "TiveoProfileStore.h"
#include "karaoke_driver_words.h"
#include "settings_fixture.h"

#include <LxAudio.h>
#include <win/machine.h>

#include <gtest/gtest.h>

#include <shlobj.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <set>

namespace {

class ChainWords {
public:
    void Both(const StageSlots& s, ULONG offset, ULONG value) {
        m_words[s.setA + offset] = value;
        m_words[s.setB + offset] = value;
    }
    void Switch(const StageSlots& s, int nEnable) {
        m_words[s.mode[0]] = nEnable ? 1 : 3;
        m_words[s.mode[1]] = nEnable ? 2 : 4;
    }
    void Dynamics(const StageSlots& s, int nEnable, const std::array<ULONG, 5>& values) {
        Switch(s, nEnable);
        for (ULONG i = 0; i < 5; ++i) {
            Both(s, i, values[i]);
        }
        Both(s, kDynamicsBypassWord, nEnable ? 0 : 1);
    }
    void EqSetUp() {
        for (ULONG band = 0; band < TIVEO_EQ_BANDS; ++band) {
            Both(kEqQSlots, band, kEqQ);
            Both(kEqFrequencySlots, band, kEqHertz[band] * 4096);
        }
    }
    const std::map<ULONG, ULONG>& Words() const { return m_words; }

private:
    std::map<ULONG, ULONG> m_words;
};

// Every word the DSP holds for a preset whose stages are all on with their
// own values.
std::map<ULONG, ULONG> PresetWords(const TiveoPresetGroups& g) {
    ChainWords w;
    w.Switch(kHpfSlots, g.hp.nEnable);
    w.Both(kHpfSlots, 0, g.hp.values.nCentreFrequency);
    w.Switch(kLpfSlots, g.lp.nEnable);
    w.Both(kLpfSlots, 0, g.lp.values.nCentreFrequency);
    w.Dynamics(kCompressorSlots, g.compressor.nEnable, CompressorWords(g.compressor.values));
    w.Dynamics(kBoostSlots, g.dynamicBoost.nEnable, DynamicBoostWords(g.dynamicBoost.values));
    w.Switch(kEqSlots, g.eq.nEnable);
    w.EqSetUp();
    for (ULONG band = 0; band < TIVEO_EQ_BANDS; ++band) {
        w.Both(kEqGainSlots, band, GainWord(g.eq.values.fGain[band]));
    }
    return w.Words();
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
        CopyFactoryFiles(factory);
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
    // Every stage of ballad_Pro is on with its own values: the DSP holds each
    // of them, word by word, and the driver what sending the preset itself
    // gives.
    const TiveoPresetGroups& g = selected->m_groups;
    for (int index : {g.hp.nIndex, g.lp.nIndex, g.compressor.nIndex, g.dynamicBoost.nIndex, g.eq.nIndex}) {
        ASSERT_TRUE(IsManualProfileIndex(index)) << index;
    }
    std::map<ULONG, ULONG> words = DspWords();
    const std::map<ULONG, ULONG> expected = PresetWords(g);
    EXPECT_EQ(expected.size(), 2u * 5 + 2 * 2 + 2 * 2 * 6 + 3 * 2 * 10);
    for (const auto& word : expected) {
        ASSERT_EQ(words.count(word.first), 1u) << std::hex << word.first;
        EXPECT_EQ(words[word.first], word.second) << std::hex << word.first;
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
    EXPECT_EQ(DspWords()[kEqGainSlots.setA + 3], GainWord(9.5f));
    ASSERT_TRUE(m->LoadPresets());
    EXPECT_EQ(DspWords()[kEqGainSlots.setA + 3], GainWord(gain3));
    CTiveoData restored;
    ReadDeviceState(&restored);
    EXPECT_TRUE(restored.IsSameAs(&sent));
}

TEST_F(PresetsDriver, AnAllOffRecordSendsOnlyTheSwitchesAndTheEqualizerSetUp) {
    StartUp();
    CTiveoData before;
    ReadDeviceState(&before);
    // Another client moves a Q and a band frequency off the fixed set-up.
    ILxTiveoAudioEffect* pEffect = nullptr;
    ASSERT_TRUE(SUCCEEDED(CDriverInstance2::GetInstance()->GetAudio()->QueryInterface(
        IID_ILxTiveoAudioEffect, reinterpret_cast<void**>(&pEffect))));
    ASSERT_TRUE(SUCCEEDED(pEffect->SetEQ(0, 4, 12345)));
    ASSERT_TRUE(SUCCEEDED(pEffect->SetEQ(1, 7, 777 * 4096)));
    pEffect->Release();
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

    // In the DSP's table the switches (the five stages' mode words and the
    // dynamics' bypass words) go off and the equalizer's set-up is sent
    // again; every other word stays as it was.
    ChainWords sent;
    for (const StageSlots* s : {&kHpfSlots, &kLpfSlots, &kEqSlots, &kBoostSlots, &kCompressorSlots}) {
        sent.Switch(*s, 0);
    }
    for (const StageSlots* s : {&kBoostSlots, &kCompressorSlots}) {
        sent.Both(*s, kDynamicsBypassWord, 1);
    }
    sent.EqSetUp();
    std::map<ULONG, ULONG> wordsAfter = DspWords();
    std::set<ULONG> slots;
    for (const auto& word : wordsBefore) {
        slots.insert(word.first);
    }
    for (const auto& word : wordsAfter) {
        slots.insert(word.first);
    }
    std::set<ULONG> changed;
    for (ULONG slot : slots) {
        auto it = sent.Words().find(slot);
        if (it != sent.Words().end()) {
            EXPECT_EQ(wordsAfter[slot], it->second) << std::hex << slot;
        } else {
            EXPECT_EQ(wordsAfter[slot], wordsBefore[slot]) << std::hex << slot;
        }
        if (wordsAfter[slot] != wordsBefore[slot]) {
            changed.insert(slot);
        }
    }
    // The moved Q and frequency words came back, so the set-up was sent.
    for (ULONG slot :
         {kEqQSlots.setA + 3, kEqQSlots.setB + 3, kEqFrequencySlots.setA + 6, kEqFrequencySlots.setB + 6}) {
        EXPECT_EQ(changed.count(slot), 1u) << std::hex << slot;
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
        EXPECT_EQ(words[kEqGainSlots.setA + band], GainWord(lists.eq[warm]->values.fGain[band])) << band;
    }

    g.eq.nIndex = 2001;
    g.hp = {1, 77, u"", {321}};
    g.reverb = {1, 2001, u"", {-1234, 0.05f, -2345, 0.07f, 2.5f, 0.9f, 6000, 70, 60, -2000, -700, 1.5f}};
    record.ApplyToDevice();
    words = DspWords();
    for (int band = 0; band < TIVEO_EQ_BANDS; ++band) {
        EXPECT_EQ(words[kEqGainSlots.setA + band], GainWord(7.5f)) << band;
    }
    int room = 0;
    ASSERT_TRUE(CDriverInstance2::GetInstance()->GetReverbRoom(&room));
    EXPECT_EQ(room, -2000);
    int hertz = 0;
    ASSERT_TRUE(CDriverInstance2::GetInstance()->GetHPFFrequency(&hertz));
    EXPECT_NE(hertz, 321);
}

}  // namespace
