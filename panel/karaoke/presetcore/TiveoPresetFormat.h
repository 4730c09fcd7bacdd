// The karaoke preset model's portable core: the seven effect groups of a
// preset and their comparison, the profile entries and their lookup, the
// scrambled file form and the XML of the .preset, .manual and .profile files.
// Text is UTF-16 (char16_t); file I/O and code-page conversion belong to the
// caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Karaoke effect types, used as indexes throughout the karaoke side.
enum TiveoEffectType {
    TIVEO_EFFECT_HP = 0,
    TIVEO_EFFECT_LP = 1,
    TIVEO_EFFECT_COMPRESSOR = 2,
    TIVEO_EFFECT_DYNAMIC_BOOST = 3,
    TIVEO_EFFECT_EQ = 4,
    TIVEO_EFFECT_REVERB = 5,
    TIVEO_EFFECT_TYPES = 6
};

// An ID_Index above the limit means the preset's own values; the manual entry
// of every profile list carries TIVEO_MANUAL_PROFILE_ID.
const int TIVEO_MANUAL_INDEX_LIMIT = 2000;
const int TIVEO_MANUAL_PROFILE_ID = 9999;
const int TIVEO_EQ_BANDS = 10;
inline bool IsManualProfileIndex(int index) {
    return index > TIVEO_MANUAL_INDEX_LIMIT;
}

struct TiveoFilterValues {
    int32_t nCentreFrequency;
};
struct TiveoCompressorValues {
    int32_t nThreshold;
    int32_t nRatio;
    int32_t nAttack;
    int32_t nRelease;
    int32_t nSoftKnee;
};
struct TiveoDynamicBoostValues {
    int32_t nThreshold;
    float fRatio;
    int32_t nAttack;
    int32_t nRelease;
    int32_t nSoftKnee;
};
struct TiveoEQValues {
    float fGain[TIVEO_EQ_BANDS];
};
struct TiveoReverbValues {
    int32_t nReverb;
    float fReverbDelay;
    int32_t nReflections;
    float fReflectionsDelay;
    float fDecayTime;
    float fDecayRatio;
    int32_t nHFReference;
    int32_t nDiffusion;
    int32_t nDensity;
    int32_t nRoom;
    int32_t nRoomHF;
    float fRoomRolloffFactor;
};
struct TiveoSpecialValues {
    int32_t nTremoloSpeed;
    int32_t nTremoloTremble;
    int32_t nAsymmetricClipGain;
    int32_t nAsymmetricClipDCOffset;
    int32_t nExpanderThreshold;
    int32_t nExpanderRatio;
    int32_t nExpanderAttack;
    int32_t nExpanderRelease;
    int32_t nExpanderSoftKnee;
    int32_t nLPCentreFrequency;
    int32_t nLPQ;
};

// One stage of a preset: on or off, which profile (or the selector 0..3 for
// the special effects), the profile name a file may carry, and the values.
template <class V>
struct TiveoGroup {
    int32_t nEnable = 0;
    int32_t nIndex = 0;
    std::u16string strIdName;
    V values{};
};

struct TiveoPresetGroups {
    TiveoGroup<TiveoFilterValues> hp;
    TiveoGroup<TiveoFilterValues> lp;
    TiveoGroup<TiveoCompressorValues> compressor;
    TiveoGroup<TiveoDynamicBoostValues> dynamicBoost;
    TiveoGroup<TiveoEQValues> eq;
    TiveoGroup<TiveoReverbValues> reverb;
    TiveoGroup<TiveoSpecialValues> special;
};

// The equality behind a working copy's "modified" flag: the six stages'
// switches and profile ids, and for a manual stage its values (EQ gains and
// the reverb's floats within 0.0001, everything else exactly).
bool TiveoGroupsSame(const TiveoPresetGroups& a, const TiveoPresetGroups& b);

// One profile: its id, display name and values (zeroed until a file sets them).
template <class V>
struct TiveoProfile {
    int32_t nId = 0;
    std::u16string strName;
    V values{};
};
typedef TiveoProfile<TiveoFilterValues> CTiveoProf_HP;
typedef TiveoProfile<TiveoFilterValues> CTiveoProf_LP;
typedef TiveoProfile<TiveoCompressorValues> CTiveoProf_Compre;
typedef TiveoProfile<TiveoDynamicBoostValues> CTiveoProf_Dynamic;
typedef TiveoProfile<TiveoEQValues> CTiveoProf_EQ;
typedef TiveoProfile<TiveoReverbValues> CTiveoProf_Reverb;

// The factory profiles of each effect in file order, the manual entry last.
struct TiveoProfileLists {
    std::vector<std::unique_ptr<CTiveoProf_HP>> hp;
    std::vector<std::unique_ptr<CTiveoProf_LP>> lp;
    std::vector<std::unique_ptr<CTiveoProf_Compre>> compressor;
    std::vector<std::unique_ptr<CTiveoProf_Dynamic>> dynamicBoost;
    std::vector<std::unique_ptr<CTiveoProf_EQ>> eq;
    std::vector<std::unique_ptr<CTiveoProf_Reverb>> reverb;

    int GetCount(int type) const;
    // The position of the first entry with that id; for a manual id without
    // one, the last position (the manual entry); otherwise -1.
    int Find(int type, int id) const;
    // The id of the entry at a position (the caller has checked it).
    int32_t* IdAt(int type, int position);
};

// The file form: the text in the ANSI code page, two NULs, scrambled with the
// 8-byte key from its first byte. Loads refuse anything longer than
// TIVEO_MAX_FILE_BYTES.
const size_t TIVEO_MAX_FILE_BYTES = 1u << 20;
void ScrambleFileBuffer(uint8_t* bytes, size_t length);
std::vector<uint8_t> TiveoScrambleText(const std::string& ansiText);
// The ANSI text of a file's bytes, or false with the reason: over the size
// limit, or not text followed by exactly two NULs once unscrambled (cut,
// padded or another key's files).
bool TiveoUnscrambleFile(const uint8_t* bytes, size_t length, std::string* pAnsiText, std::string* pError);

extern const char16_t* const kTiveoEffectNames[TIVEO_EFFECT_TYPES];
extern const char16_t* const kTiveoManualFileNames[TIVEO_EFFECT_TYPES];   // "\HP_Filter.manual"...
extern const char16_t* const kTiveoProfileFileNames[TIVEO_EFFECT_TYPES];  // no dynamic-boost file: NULL

// A whole preset. The parse works on a copy and commits only when the whole
// file is good: well-formed XML with a Preset root, known effect names, every
// property value a whole number or a finite float in its field's range.
std::u16string TiveoBuildPresetXml(const TiveoPresetGroups& groups, const std::u16string& name);
bool TiveoParsePresetXml(const std::u16string& text, TiveoPresetGroups* pGroups, std::string* pError);

// A .manual file's text for the entry at a position of a type's list (the
// manual entry is the last); empty for a bad type, position or empty slot.
std::u16string TiveoBuildManualXml(int type, const TiveoProfileLists& lists, int position);
// A .profile file's text: the type's factory entries (ids up to 2000).
std::u16string TiveoBuildProfileXml(int type, const TiveoProfileLists& lists);
// Appends a .profile or .manual file's entries to the list its root Effect
// names, all or nothing. *pType is the effect type read.
bool TiveoParseProfileXml(const std::u16string& text, TiveoProfileLists* pLists, int* pType, std::string* pError);

// Text of bytes 0..255 and back, for the tools and tests that stand in for
// the code-page conversion (factory texts are ASCII).
std::u16string TiveoWidenLatin1(const std::string& text);
bool TiveoNarrowLatin1(const std::u16string& text, std::string* pOut);
