// A preset with a distinct value in every field, each exact in the file's
// number of decimals, for the round-trip and golden-file tests; and the
// damaged forms of a good file that every load refuses.
#pragma once

#include "TiveoPresetFormat.h"

#include <string>
#include <vector>

inline TiveoPresetGroups SampleGroups() {
    TiveoPresetGroups g;
    g.hp = {1, 3, u"", {120}};
    g.lp = {0, 2005, u"", {9000}};
    g.compressor = {1, 2001, u"", {-20, 4, 15, 300, 6}};
    g.dynamicBoost = {1, 2002, u"", {-12, 2.5f, 20, 250, 3}};
    g.eq.nEnable = 1;
    g.eq.nIndex = 2003;
    for (int b = 0; b < TIVEO_EQ_BANDS; ++b) {
        g.eq.values.fGain[b] = -4.5f + b;
    }
    g.reverb = {1, 2004, u"", {-1000, 0.125f, -2602, 0.25f, 1.5f, 0.75f, 5000, 100, 90, -1000, -100, 0.5f}};
    g.special = {1, 2, u"", {5, 6, 7, 8, -30, 3, 10, 200, 4, 3000, 2}};
    return g;
}

// Where a good file's text goes wrong: the effect name that becomes an
// unknown one, a float that becomes 1e400 and another that becomes nan, an
// int that overflows, a value that becomes a bad character reference, and
// the element before which foreign elements go.
struct DamageAnchors {
    std::string effect;
    std::string unknownEffect;
    std::string floatValue;
    std::string nanValue;
    std::string intValue;
    std::string referenceValue;
    std::string element;
};

struct DamagedFile {
    const char* what;
    std::vector<uint8_t> bytes;
};

// The fifteen damaged files made from a good file's ANSI text.
inline std::vector<DamagedFile> MakeDamagedFiles(const std::string& good, const DamageAnchors& a) {
    auto edited = [&](const std::string& from, const std::string& to) {
        std::string text = good;
        size_t at = text.find(from);
        if (at != std::string::npos) {
            text.replace(at, from.size(), to);
        }
        return TiveoScrambleText(text);
    };
    auto inside = [&](const std::string& element) { return edited(a.element, element + a.element); };
    std::vector<uint8_t> valid = TiveoScrambleText(good);

    std::vector<uint8_t> cut(valid.begin(), valid.end() - 1);
    std::vector<uint8_t> flipped = valid;
    flipped.back() ^= 0x01;
    std::vector<uint8_t> otherKey(good.begin(), good.end());
    otherKey.push_back(0);
    otherKey.push_back(0);
    for (size_t i = 0; i < otherKey.size(); ++i) {
        otherKey[i] ^= static_cast<uint8_t>(0x11 + i % 8);
    }
    std::vector<uint8_t> allNul(64, 0);
    ScrambleFileBuffer(allNul.data(), allNul.size());
    std::vector<uint8_t> huge = TiveoScrambleText(good + std::string(2 * 1024 * 1024, ' '));
    std::string longName(8000, 'n');
    std::string nested;
    for (int i = 0; i < 100000; ++i) {
        nested += "<e>";
    }
    for (int i = 0; i < 100000; ++i) {
        nested += "</e>";
    }
    return {
        {"empty", {}},
        {"all NUL", allNul},
        {"plain XML", std::vector<uint8_t>(good.begin(), good.end())},
        {"last byte cut", cut},
        {"tail byte flipped", flipped},
        {"another key", otherKey},
        {"2 MiB", huge},
        {"unknown effect name", edited(a.effect, a.unknownEffect)},
        {"1e400", edited(a.floatValue, "Value=\"1e400\"")},
        {"nan", edited(a.nanValue, "Value=\"nan\"")},
        {"99999999999", edited(a.intValue, "Value=\"99999999999\"")},
        {"8,000-character end tag", inside("<" + longName + "></" + longName + ">")},
        {"&#xD800;", edited(a.referenceValue, "Value=\"&#xD800;\"")},
        {"&#1114112;", edited(a.referenceValue, "Value=\"&#1114112;\"")},
        {"100,000 nested elements", inside(nested)},
    };
}

// The anchors in the text of SampleGroups' preset.
inline DamageAnchors SamplePresetAnchors() {
    return {"<Effect Name=\"EQ\">", "<Effect Name=\"eq\">",       "Value=\"0.125\"", "Value=\"2.5\"", "Value=\"9000\"",
            "Value=\"120\"",        "<Effect Name=\"HP_Filter\">"};
}
