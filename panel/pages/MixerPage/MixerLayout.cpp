/*
 * Computes the rectangles of mixer strips, captions, tabs and the reset button, the order of
 * endpoints and the levels a reset applies. GetStripAt turns a strip index into a point, and the
 * element and caption functions offset from such a point. Nothing here draws or keeps state;
 * results depend on the arguments alone.
 */
#include "MixerLayout.h"

#include <algorithm>

namespace mixerlayout {

StripOrigin GetStripOrigin(BOOL bVista) {
    if (bVista)
        return {32, 25, 25, 45, 45};
    return {12, 30, 30, 38, 39};
}

POINT GetStripAt(BOOL bVista, BOOL bRecordView, int k) {
    const StripOrigin o = GetStripOrigin(bVista);
    const int pitch = bRecordView ? o.nRecordPitch : o.nPlaybackPitch;
    return {o.nOriginX + k * pitch, bRecordView ? o.nRecordTop : o.nPlaybackTop};
}

RECT GetElementRect(POINT strip, Element element) {
    const LONG l = strip.x;
    const LONG t = strip.y;
    // The LED, volume and button rects lie inside the panel rect, so change them together.
    switch (element) {
    case ELEM_LEFT_TEXT:
        return {l - 3, t + 12, l + 10, t + 25};
    case ELEM_RIGHT_TEXT:
        return {l + 18, t + 12, l + 31, t + 25};
    case ELEM_BALANCE:
        return {l + 2, t + 22, l + 23, t + 31};
    case ELEM_PANEL:
        return {l, t + 32, l + 25, t + 130};
    case ELEM_LED:
        return {l + 8, t + 35, l + 16, t + 43};
    case ELEM_VOLUME:
        return {l + 6, t + 44, l + 20, t + 110};
    case ELEM_BUTTON:
        return {l + 6, t + 113, l + 19, t + 125};
    case ELEM_MONITOR:
        return {l, t + 131, l + 25, t + 146};
    case ELEM_ADVANCED:
        return {l + 25, t + 131, l + 35, t + 146};
    }
    return {};
}

RECT GetCaptionRect(POINT strip, int nChars, BOOL bRecordView) {
    // Record captions start at 147, just below the monitor element, which ends at 146.
    const LONG top = strip.y + (bRecordView ? 147 : 132);
    const LONG left = nChars > 5 ? strip.x - 5 : strip.x;
    const LONG right = nChars < 6 ? strip.x + 30 : strip.x + 40;
    return {left, top, right, top + 26};
}

RECT GetEndpointCaptionRect(POINT strip, int nRow, int nChars, BOOL bHasAdvanced) {
    const LONG top = strip.y + (nRow == 0 ? 147 : 159);
    const BOOL bShort = nChars < 5;
    // Names of five or more characters get a width of 45: x-5 to x+40 with the advanced element,
    // x-8 to x+37 without. Shorter ones span x to x+30.
    const LONG h = bShort ? 0 : (bHasAdvanced ? 5 : 8);
    const LONG right = strip.x + 45 - h - (bShort ? 15 : 0);
    return {strip.x - h, top, right, top + 26};
}

int GetTabWidth(int nLanguageId) {
    return nLanguageId == 0x19 ? 110 : 80;
}

RECT GetTabRect(BOOL bVista, BOOL bRecordTab, int nLanguageId) {
    const int w = GetTabWidth(nLanguageId);
    // The tabs are 20 apart: at width 80 the record tab starts 100 right of the other.
    const int left = GetStripOrigin(bVista).nOriginX - 2 + (bRecordTab ? w + 20 : 0);
    return {left, 12, left + w, 40};
}

RECT GetResetRect(BOOL bWideText) {
    return {300, 18, bWideText ? 369 : 345, 38};
}

int OrderEndpoints(const int* formFactors, int nCount, int* order) {
    // Endpoints past kMaxStrips are dropped; order needs room for n entries.
    const int n = std::clamp(nCount, 0, kMaxStrips);
    bool placed[kMaxStrips] = {};
    int next = 0;
    // The first endpoint of each wanted kind leads, the rest follow in their own order: line,
    // microphone, microphone, SPDIF gives 3, 1, 0, 2.
    for (int wanted : {kFormFactorSpdif, kFormFactorMicrophone, kFormFactorLineLevel}) {
        for (int i = 0; i < n; ++i) {
            if (!placed[i] && formFactors[i] == wanted) {
                placed[i] = true;
                order[next++] = i;
                break;
            }
        }
    }
    for (int i = 0; i < n; ++i) {
        if (!placed[i])
            order[next++] = i;
    }
    return n;
}

int GetResetRecordVolume(DWORD dwComponentType) {
    return dwComponentType == kMicComponentType ? kMicResetVolume : kFullVolume;
}

// A microphone resets to a twentieth of what other endpoints get.
float GetResetEndpointScalar(int nFormFactor) {
    return nFormFactor == kFormFactorMicrophone ? 0.05f : 1.0f;
}

}  // namespace mixerlayout
