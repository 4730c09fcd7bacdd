// A preset with a distinct value in every field, each exact in the file's
// number of decimals, for the round-trip and golden-file tests.
#pragma once

#include "TiveoPresetFormat.h"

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
