// What the karaoke tests against the real driver share: where the chain's
// words lie in the DSP's parameter table, the words the panel's values
// give, and the factory files in the application's Tiveo folder.
#pragma once

#include "DriverInstance2.h"
#include "KaraokeConvert.h"
#include "TiveoData.h"

#include <win/machine.h>

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <map>
#include <vector>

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
inline const StageSlots kHpfSlots = {{0x169, 0x16A}, 0x17D, 0x181};
inline const StageSlots kLpfSlots = {{0x166, 0x167}, 0x17B, 0x17F};
inline const StageSlots kEqSlots = {{0x163, 0x164}, 0, 0};
inline const StageSlots kBoostSlots = {{0x16C, 0x16D}, 0x128, 0x130};
inline const StageSlots kCompressorSlots = {{0x160, 0x161}, 0x140, 0x148};
inline const StageSlots kEqQSlots = {{}, 22, 105};
inline const StageSlots kEqFrequencySlots = {{}, 2, 85};
inline const StageSlots kEqGainSlots = {{}, 12, 95};
inline const ULONG kDynamicsBypassWord = 5;
// The fixed Q (1.41 in 2.26 fixed point) and band frequencies (Hz × 4096).
inline const ULONG kEqQ = 94623498;
inline const ULONG kEqHertz[TIVEO_EQ_BANDS] = {32, 63, 125, 250, 500, 1000, 2000, 4000, 8000, 16000};

inline std::map<ULONG, ULONG> DspWords() {
    std::map<ULONG, ULONG> words;
    EXPECT_EQ(win::DspParametersForTest(&words), 0);
    return words;
}

// Whether the filter's frequency stands in both sets.
inline bool FilterHeld(const StageSlots& slots, int hertz) {
    std::map<ULONG, ULONG> words = DspWords();
    return words[slots.setA] == static_cast<ULONG>(hertz) && words[slots.setB] == static_cast<ULONG>(hertz);
}

// Whether both sets hold the words, from their first slot on.
template <size_t N>
inline bool SetsHold(const StageSlots& slots, const std::array<ULONG, N>& expected) {
    std::map<ULONG, ULONG> words = DspWords();
    for (ULONG i = 0; i < N; ++i) {
        if (words[slots.setA + i] != expected[i] || words[slots.setB + i] != expected[i])
            return false;
    }
    return true;
}

inline ULONG GainWord(float dB) {
    return static_cast<ULONG>(static_cast<LONG>(std::trunc(dB * 67108864.0)));
}

// The words a converter gives; a value without a word fails the test.
template <class T, class Convert>
inline ULONG Word(T value, Convert convert) {
    LONG word = 0;
    EXPECT_TRUE(convert(value, &word)) << value;
    return static_cast<ULONG>(word);
}

// The dynamics' five words in set order: threshold, soft knee, ratio,
// attack, release.
inline std::array<ULONG, 5> CompressorWords(const TiveoCompressorValues& c) {
    return {Word(c.nThreshold, Tiveo_Compressor_Threshold_UIVal_To_SDKVal),
            Word(c.nSoftKnee, [](int dB, LONG* p) { return Tiveo_GainDb_UIVal_To_SDKVal(dB, 23, p); }),
            Word(static_cast<double>(c.nRatio), Tiveo_Ratio_UIVal_To_SDKVal),
            Word(c.nAttack, Tiveo_AttackTime_UIVal_To_SDKVal), Word(c.nRelease, Tiveo_ReleaseTime_UIVal_To_SDKVal)};
}

inline std::array<ULONG, 5> DynamicBoostWords(const TiveoDynamicBoostValues& d) {
    return {Word(d.nThreshold, Tiveo_Dynamic_Threshold_UIVal_To_SDKVal),
            Word(d.nSoftKnee, [](int dB, LONG* p) { return Tiveo_GainDb_UIVal_To_SDKVal(dB, 22, p); }),
            Word(static_cast<double>(d.fRatio), Tiveo_Ratio_UIVal_To_SDKVal),
            Word(d.nAttack, Tiveo_AttackTime_UIVal_To_SDKVal), Word(d.nRelease, Tiveo_ReleaseTime_UIVal_To_SDKVal)};
}

// Each chain stage on (true) or bypassed in the driver, in stage order (HP,
// LP, compressor, dynamic boost, EQ, reverb); the reverb's switch lives in
// the driver, not in the table.
inline std::vector<bool> DriverStages() {
    std::map<ULONG, ULONG> words = DspWords();
    std::vector<bool> on;
    for (const StageSlots* slots : {&kHpfSlots, &kLpfSlots, &kCompressorSlots, &kBoostSlots, &kEqSlots})
        on.push_back(words[slots->mode[0]] == 1 && words[slots->mode[1]] == 2);
    int reverb = -1;
    EXPECT_TRUE(CDriverInstance2::GetInstance()->GetReverbEnable(&reverb));
    on.push_back(reverb != 0);
    return on;
}

#ifdef FACTORY_DIR
// Every factory file the build wrote, into the folder.
inline void CopyFactoryFiles(const CString& folder) {
    WIN32_FIND_DATAW found;
    HANDLE h = ::FindFirstFileW(CString(FACTORY_DIR) + L"\\*.*", &found);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    do {
        if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
            ::CopyFileW(CString(FACTORY_DIR) + L"\\" + found.cFileName, folder + found.cFileName, FALSE);
        }
    } while (::FindNextFileW(h, &found));
    ::FindClose(h);
}
#endif
