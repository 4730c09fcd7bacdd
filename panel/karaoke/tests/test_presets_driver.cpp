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

// The karaoke chain's words in the DSP's parameter table: each stage's two
// mode words (1 and 2 on, 3 and 4 bypassed), a filter's frequency in set A
// and set B, the dynamics' six words in each set (threshold, soft knee,
// ratio, attack, release, bypass), and the equalizer's Q, frequency and
// gain of band b at set A + b and set B + b.
struct StageSlots {
    ULONG mode[2];
    ULONG setA;
    ULONG setB;
};
const StageSlots kHpfSlots = {{0x169, 0x16A}, 0x17D, 0x181};
const StageSlots kLpfSlots = {{0x166, 0x167}, 0x17B, 0x17F};
const StageSlots kEqSlots = {{0x163, 0x164}, 0, 0};
const StageSlots kBoostSlots = {{0x16C, 0x16D}, 0x128, 0x130};
const StageSlots kCompressorSlots = {{0x160, 0x161}, 0x140, 0x148};
const StageSlots kEqQSlots = {{}, 22, 105};
const StageSlots kEqFrequencySlots = {{}, 2, 85};
const StageSlots kEqGainSlots = {{}, 12, 95};
const ULONG kDynamicsBypassWord = 5;
// The fixed Q (1.41 in 2.26 fixed point) and band frequencies (Hz × 4096).
const ULONG kEqQ = 94623498;
const ULONG kEqHertz[TIVEO_EQ_BANDS] = {32, 63, 125, 250, 500, 1000, 2000, 4000, 8000, 16000};

std::map<ULONG, ULONG> DspWords() {
    std::map<ULONG, ULONG> words;
    EXPECT_EQ(win::DspParametersForTest(&words), 0);
    return words;
}

ULONG GainWord(float dB) {
    return static_cast<ULONG>(static_cast<LONG>(std::trunc(dB * 67108864.0)));
}

// The words a converter gives; a value without a word fails the test.
template <class T, class Convert>
ULONG Word(T value, Convert convert) {
    LONG word = 0;
    EXPECT_TRUE(convert(value, &word)) << value;
    return static_cast<ULONG>(word);
}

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
    void Dynamics(const StageSlots& s, int nEnable, const ULONG (&values)[5]) {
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
    const TiveoCompressorValues& c = g.compressor.values;
    w.Dynamics(
        kCompressorSlots, g.compressor.nEnable,
        {Word(c.nThreshold, Tiveo_Compressor_Threshold_UIVal_To_SDKVal),
         Word(c.nSoftKnee, [](int dB, LONG* p) { return Tiveo_GainDb_UIVal_To_SDKVal(dB, 23, p); }),
         Word(static_cast<double>(c.nRatio), Tiveo_Ratio_UIVal_To_SDKVal),
         Word(c.nAttack, Tiveo_AttackTime_UIVal_To_SDKVal), Word(c.nRelease, Tiveo_ReleaseTime_UIVal_To_SDKVal)});
    const TiveoDynamicBoostValues& d = g.dynamicBoost.values;
    w.Dynamics(
        kBoostSlots, g.dynamicBoost.nEnable,
        {Word(d.nThreshold, Tiveo_Dynamic_Threshold_UIVal_To_SDKVal),
         Word(d.nSoftKnee, [](int dB, LONG* p) { return Tiveo_GainDb_UIVal_To_SDKVal(dB, 22, p); }),
         Word(static_cast<double>(d.fRatio), Tiveo_Ratio_UIVal_To_SDKVal),
         Word(d.nAttack, Tiveo_AttackTime_UIVal_To_SDKVal), Word(d.nRelease, Tiveo_ReleaseTime_UIVal_To_SDKVal)});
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
