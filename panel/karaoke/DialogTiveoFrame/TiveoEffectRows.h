// The effect dialogs keep their rows as tables of rules and lay them out
// by index.
#pragma once

#include "DialogTiveoFrame.h"

#include <vector>

template <class Place>
std::vector<TiveoDialogRow> BuildTiveoRows(const TiveoRowRule* pRules, int nRows, Place place) {
    std::vector<TiveoDialogRow> rows;
    for (int i = 0; i < nRows; ++i) {
        rows.push_back({place(i), pRules[i]});
    }
    return rows;
}
