// tiveo-factory OUT_DIR: writes the control panel's factory karaoke files
// from the table below: the five master presets, the five .profile files and
// the six default .manual files, scrambled as the panel reads them. The
// table is checked first: values within the effect dialogs' ranges, unique
// names ("Manual" is the manual entry's), factory ids from 1 to 2000.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "TiveoPresetFormat.h"

namespace {

namespace fs = std::filesystem;

// The effect dialogs' ranges.
struct Range {
    double min, max;
};
const Range kHPRange = {20, 500};
const Range kLPRange = {10000, 20000};
const Range kCompressor[5] = {{-100, 23}, {1, 100}, {1, 1000}, {10, 30000}, {0, 24}};
const Range kDynamicBoost[5] = {{-100, 23}, {1, 10}, {1, 1000}, {10, 30000}, {0, 24}};
const Range kEQGain = {-12, 12};
const Range kReverb[12] = {{-10000, 2000}, {0, 0.1}, {-10000, 1000}, {0, 0.3},    {0.1, 20},   {0.1, 2},
                           {20, 20000},    {0, 100}, {0, 100},       {-10000, 0}, {-10000, 0}, {0, 10}};

bool g_ok = true;

void Check(bool condition, const std::string& what) {
    if (!condition) {
        std::fprintf(stderr, "tiveo-factory: %s\n", what.c_str());
        g_ok = false;
    }
}

void CheckRange(double value, Range r, const std::string& what) {
    Check(value >= r.min && value <= r.max, what + " out of range");
}

std::string Name(const std::u16string& s) {
    return std::string(s.begin(), s.end());
}

// The factory profiles: id, name, values.
void FillProfiles(TiveoProfileLists& lists) {
    auto hp = [&](int id, const char16_t* name, int hz) {
        lists.hp.push_back(std::make_unique<CTiveoProf_HP>(CTiveoProf_HP{id, name, {hz}}));
    };
    hp(1, u"Rumble Cut 40 Hz", 40);
    hp(2, u"Voice Clean 100 Hz", 100);
    hp(3, u"Thin 250 Hz", 250);
    auto lp = [&](int id, const char16_t* name, int hz) {
        lists.lp.push_back(std::make_unique<CTiveoProf_LP>(CTiveoProf_LP{id, name, {hz}}));
    };
    lp(1, u"Open 20 kHz", 20000);
    lp(2, u"Soft 16 kHz", 16000);
    lp(3, u"Warm 12 kHz", 12000);
    auto comp = [&](int id, const char16_t* name, TiveoCompressorValues v) {
        lists.compressor.push_back(std::make_unique<CTiveoProf_Compre>(CTiveoProf_Compre{id, name, v}));
    };
    comp(1, u"Gentle", {-18, 2, 20, 300, 6});
    comp(2, u"Vocal Leveller", {-24, 4, 10, 250, 4});
    comp(3, u"Hard Limit", {-6, 20, 1, 100, 0});
    auto eq = [&](int id, const char16_t* name, TiveoEQValues v) {
        lists.eq.push_back(std::make_unique<CTiveoProf_EQ>(CTiveoProf_EQ{id, name, v}));
    };
    eq(1, u"Flat", {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0}});
    eq(2, u"Warm Vocal", {{-3, -2, 0, 1.5f, 2, 2.5f, 1, 0, -1, -2}});
    eq(3, u"Bright", {{-2, -1, 0, 0, 0, 1, 2.5f, 4, 5, 6}});
    eq(4, u"Bass Boost", {{6, 5, 3.5f, 1.5f, 0, 0, 0, 0, 0, 0}});
    auto rev = [&](int id, const char16_t* name, TiveoReverbValues v) {
        lists.reverb.push_back(std::make_unique<CTiveoProf_Reverb>(CTiveoProf_Reverb{id, name, v}));
    };
    rev(1, u"Small Room", {-1200, 0.011f, -1000, 0.002f, 0.4f, 0.83f, 5000, 100, 100, -1000, -600, 0.0f});
    rev(2, u"Hall", {-800, 0.03f, -1800, 0.02f, 1.5f, 0.83f, 5000, 100, 100, -1000, -300, 0.0f});
    rev(3, u"Stadium", {-600, 0.04f, -2500, 0.06f, 3.5f, 0.65f, 5000, 100, 80, -1000, -800, 0.0f});
}

// The default manual entries (id 9999), one per effect type.
void FillManuals(TiveoProfileLists& lists) {
    lists.hp.push_back(std::make_unique<CTiveoProf_HP>(CTiveoProf_HP{TIVEO_MANUAL_PROFILE_ID, u"Manual", {80}}));
    lists.lp.push_back(std::make_unique<CTiveoProf_LP>(CTiveoProf_LP{TIVEO_MANUAL_PROFILE_ID, u"Manual", {18000}}));
    lists.compressor.push_back(std::make_unique<CTiveoProf_Compre>(
        CTiveoProf_Compre{TIVEO_MANUAL_PROFILE_ID, u"Manual", {-20, 3, 15, 300, 6}}));
    lists.dynamicBoost.push_back(std::make_unique<CTiveoProf_Dynamic>(
        CTiveoProf_Dynamic{TIVEO_MANUAL_PROFILE_ID, u"Manual", {-30, 2.0f, 20, 400, 6}}));
    lists.eq.push_back(std::make_unique<CTiveoProf_EQ>(
        CTiveoProf_EQ{TIVEO_MANUAL_PROFILE_ID, u"Manual", {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}}));
    lists.reverb.push_back(std::make_unique<CTiveoProf_Reverb>(
        CTiveoProf_Reverb{TIVEO_MANUAL_PROFILE_ID,
                          u"Manual",
                          {-1000, 0.02f, -1500, 0.01f, 1.2f, 0.8f, 5000, 100, 100, -1000, -400, 0.0f}}));
}

struct Master {
    const char16_t* name;
    TiveoPresetGroups groups;
};

// The five masters. Stages use factory profiles by id or, with an id above
// 2000, their own values.
std::vector<Master> Masters() {
    std::vector<Master> masters;
    TiveoPresetGroups g;
    g.hp = {1, 2, u"", {100}};
    g.lp = {1, 2, u"", {16000}};
    g.compressor = {1, 1, u"", {-18, 2, 20, 300, 6}};
    g.dynamicBoost = {0, 2001, u"", {-30, 2.0f, 20, 400, 6}};
    g.eq = {1, 2, u"", {{-3, -2, 0, 1.5f, 2, 2.5f, 1, 0, -1, -2}}};
    g.reverb = {1, 2, u"", {-800, 0.03f, -1800, 0.02f, 1.5f, 0.83f, 5000, 100, 100, -1000, -300, 0.0f}};
    masters.push_back({u"ballad", g});

    // Every stage on with its own values: what the driver holds shows all of them.
    g.hp = {1, 2001, u"", {120}};
    g.lp = {1, 2001, u"", {15000}};
    g.compressor = {1, 2001, u"", {-22, 3, 12, 280, 5}};
    g.dynamicBoost = {1, 2001, u"", {-28, 2.5f, 25, 350, 4}};
    g.eq = {1, 2001, u"", {{-2.5f, -1.5f, 0.5f, 2, 3, 2.5f, 1.5f, 0.5f, -0.5f, -1}}};
    g.reverb = {1, 2001, u"", {-700, 0.025f, -1600, 0.015f, 1.8f, 0.75f, 4000, 90, 95, -900, -350, 0.5f}};
    masters.push_back({u"ballad_Pro", g});

    g = TiveoPresetGroups();
    g.hp = {1, 1, u"", {40}};
    g.lp = {0, 1, u"", {20000}};
    g.compressor = {1, 3, u"", {-6, 20, 1, 100, 0}};
    g.dynamicBoost = {1, 2001, u"", {-20, 3.0f, 10, 200, 3}};
    g.eq = {1, 3, u"", {{-2, -1, 0, 0, 0, 1, 2.5f, 4, 5, 6}}};
    g.reverb = {1, 1, u"", {-1200, 0.011f, -1000, 0.002f, 0.4f, 0.83f, 5000, 100, 100, -1000, -600, 0.0f}};
    masters.push_back({u"Rock", g});

    g.eq = {1, 2001, u"", {{4, 3, 1, 0, -1, 0, 1.5f, 3, 3.5f, 3}}};
    g.reverb = {1, 2001, u"", {-900, 0.02f, -2000, 0.03f, 1.1f, 0.7f, 6000, 100, 85, -1000, -500, 1.0f}};
    masters.push_back({u"Rock_Pro", g});

    g = TiveoPresetGroups();
    g.hp = {1, 3, u"", {250}};
    g.lp = {1, 3, u"", {12000}};
    g.compressor = {0, 2, u"", {-24, 4, 10, 250, 4}};
    g.dynamicBoost = {0, 2001, u"", {-30, 2.0f, 20, 400, 6}};
    g.eq = {1, 4, u"", {{6, 5, 3.5f, 1.5f, 0, 0, 0, 0, 0, 0}}};
    g.reverb = {1, 3, u"", {-600, 0.04f, -2500, 0.06f, 3.5f, 0.65f, 5000, 100, 80, -1000, -800, 0.0f}};
    g.special = {1, 2, u"", {5, 3, 2, 0, -40, 2, 5, 100, 3, 3000, 1}};
    masters.push_back({u"Special", g});
    return masters;
}

void CheckValues(const TiveoFilterValues& v, Range r, const std::string& what) {
    CheckRange(v.nCentreFrequency, r, what);
}
void CheckValues(const TiveoCompressorValues& v, const std::string& what) {
    const double x[5] = {double(v.nThreshold), double(v.nRatio), double(v.nAttack), double(v.nRelease),
                         double(v.nSoftKnee)};
    for (int i = 0; i < 5; ++i) {
        CheckRange(x[i], kCompressor[i], what + " value " + std::to_string(i));
    }
}
void CheckValues(const TiveoDynamicBoostValues& v, const std::string& what) {
    const double x[5] = {double(v.nThreshold), v.fRatio, double(v.nAttack), double(v.nRelease), double(v.nSoftKnee)};
    for (int i = 0; i < 5; ++i) {
        CheckRange(x[i], kDynamicBoost[i], what + " value " + std::to_string(i));
    }
}
void CheckValues(const TiveoEQValues& v, const std::string& what) {
    for (float gain : v.fGain) {
        CheckRange(gain, kEQGain, what + " gain");
    }
}
void CheckValues(const TiveoReverbValues& v, const std::string& what) {
    const double x[12] = {double(v.nReverb),  v.fReverbDelay,  double(v.nReflections), v.fReflectionsDelay,
                          v.fDecayTime,       v.fDecayRatio,   double(v.nHFReference), double(v.nDiffusion),
                          double(v.nDensity), double(v.nRoom), double(v.nRoomHF),      v.fRoomRolloffFactor};
    for (int i = 0; i < 12; ++i) {
        CheckRange(x[i], kReverb[i], what + " value " + std::to_string(i));
    }
}

template <class P, class... R>
void CheckList(const std::vector<std::unique_ptr<P>>& list, const char* effect, R... range) {
    for (size_t i = 0; i < list.size(); ++i) {
        const P& p = *list[i];
        std::string what = std::string(effect) + " profile \"" + Name(p.strName) + "\"";
        bool manual = i + 1 == list.size();
        Check(manual ? p.nId == TIVEO_MANUAL_PROFILE_ID : (p.nId >= 1 && p.nId <= TIVEO_MANUAL_INDEX_LIMIT),
              what + " has id " + std::to_string(p.nId));
        std::u16string lower;
        for (char16_t c : p.strName) {
            lower += (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c;
        }
        Check(manual == (lower == u"manual"), what + ": only the manual entry is named Manual");
        for (size_t k = 0; k < i; ++k) {
            Check(list[k]->strName != p.strName, what + " is listed twice");
            Check(list[k]->nId != p.nId, what + " repeats an id");
        }
        CheckValues(p.values, range..., what);
    }
}

void CheckMaster(const Master& m, const TiveoProfileLists& lists) {
    const std::string what = "master \"" + Name(m.name) + "\"";
    const TiveoPresetGroups& g = m.groups;
    const int indexes[TIVEO_EFFECT_TYPES] = {g.hp.nIndex,           g.lp.nIndex, g.compressor.nIndex,
                                             g.dynamicBoost.nIndex, g.eq.nIndex, g.reverb.nIndex};
    for (int type = 0; type < TIVEO_EFFECT_TYPES; ++type) {
        Check(lists.Find(type, indexes[type]) >= 0, what + " names a missing profile");
    }
    CheckValues(g.hp.values, kHPRange, what);
    CheckValues(g.lp.values, kLPRange, what);
    CheckValues(g.compressor.values, what);
    CheckValues(g.dynamicBoost.values, what);
    CheckValues(g.eq.values, what);
    CheckValues(g.reverb.values, what);
}

bool WriteFile(const fs::path& path, const std::u16string& text) {
    std::string ansi;
    if (!TiveoNarrowLatin1(text, &ansi)) {
        Check(false, path.string() + ": text outside the code page");
        return false;
    }
    std::vector<uint8_t> bytes = TiveoScrambleText(ansi);
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: tiveo-factory OUT_DIR\n");
        return 2;
    }
    TiveoProfileLists lists;
    FillProfiles(lists);
    FillManuals(lists);
    CheckList(lists.hp, "HP_Filter", kHPRange);
    CheckList(lists.lp, "LP_Filter", kLPRange);
    CheckList(lists.compressor, "Compressor");
    CheckList(lists.dynamicBoost, "DynamicBoost");
    CheckList(lists.eq, "EQ");
    CheckList(lists.reverb, "Reverb");
    std::vector<Master> masters = Masters();
    for (const Master& m : masters) {
        CheckMaster(m, lists);
    }
    if (!g_ok) {
        return 1;
    }

    fs::path out = argv[1];
    fs::create_directories(out);
    for (const Master& m : masters) {
        WriteFile(out / (Name(m.name) + ".preset"), TiveoBuildPresetXml(m.groups, m.name));
    }
    for (int type = 0; type < TIVEO_EFFECT_TYPES; ++type) {
        if (kTiveoProfileFileNames[type] != nullptr) {
            WriteFile(out / Name(std::u16string(kTiveoProfileFileNames[type]).substr(1)),
                      TiveoBuildProfileXml(type, lists));
        }
        WriteFile(out / Name(std::u16string(kTiveoManualFileNames[type]).substr(1)),
                  TiveoBuildManualXml(type, lists, lists.GetCount(type) - 1));
    }
    return g_ok ? 0 : 1;
}
