// What a parameter row of an effect dialog holds apart from its place: the
// dialogs keep their rows as tables of these and lay them out by index.
#pragma once

#include "DialogTiveoFrame.h"

#include <vector>

struct TiveoRowSpec {
    BOOL (CTiveoData::*pfnAccessInt)(int*, BOOL);
    BOOL (CTiveoData::*pfnAccessFloat)(float*, BOOL);
    size_t nValueOffset;
    float fMin;
    float fMax;
    float fStep;
    UINT nDecimals;
    int nEditLength;
    int nInputType;
    LPCWSTR pszLabelKey;
    LPCWSTR pszTipKey;
    LPCWSTR pszUnitKey;
    LPCWSTR pszCaptionKey;
    LPCWSTR pszMinText;
    LPCWSTR pszMaxText;
    float fReset;
};

// Where row i lies and which ids it has.
struct TiveoRowPlace {
    UINT nSliderId;
    UINT nEditId;
    RECT rcSlider;
    RECT rcEdit;
    RECT rcLabel;
    RECT rcUnit;
};

template <class Place>
std::vector<TiveoDialogRow> BuildTiveoRows(const TiveoRowSpec* pSpecs, int nRows, Place place) {
    std::vector<TiveoDialogRow> rows;
    for (int i = 0; i < nRows; ++i) {
        const TiveoRowSpec& s = pSpecs[i];
        const TiveoRowPlace p = place(i);
        rows.push_back({p.nSliderId,    p.nEditId,      p.rcSlider,     p.rcEdit,      p.rcLabel,      p.rcUnit,
                        s.pfnAccessInt, s.pfnAccessFloat, s.nValueOffset, s.fMin,        s.fMax,         s.fStep,
                        s.nDecimals,    s.nEditLength,  s.nInputType,   s.pszLabelKey, s.pszTipKey,    s.pszUnitKey,
                        s.pszCaptionKey, s.pszMinText,  s.pszMaxText,   s.fReset});
    }
    return rows;
}
