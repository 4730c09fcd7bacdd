// Where the mixer page puts its strips and what it decides without a window:
// the strips' rectangles in both views, the captions' boxes, the tab and reset
// buttons, the order in which recording endpoints stand, and the volumes a
// reset gives.
#pragma once

#include <afxwin.h>

namespace mixerlayout {

inline constexpr int kMaxStrips = 30;
// A microphone line resets to 5% of full scale, every other line to full.
inline constexpr int kMicResetVolume = 3276;
inline constexpr int kFullVolume = 65535;
inline constexpr DWORD kMicComponentType = 0x1003;
inline constexpr int kFormFactorLineLevel = 2;
inline constexpr int kFormFactorMicrophone = 4;
inline constexpr int kFormFactorSpdif = 8;

struct StripOrigin {
    int nOriginX;
    int nPlaybackTop;
    int nRecordTop;
    int nPlaybackPitch;
    int nRecordPitch;
};
StripOrigin GetStripOrigin(BOOL bVista);

enum Element {
    ELEM_LEFT_TEXT,
    ELEM_RIGHT_TEXT,
    ELEM_BALANCE,
    ELEM_PANEL,
    ELEM_LED,
    ELEM_VOLUME,
    ELEM_BUTTON,  // mute, record select or make default
    ELEM_MONITOR,
    ELEM_ADVANCED,
};
// Strip k's left and top in a view.
POINT GetStripAt(BOOL bVista, BOOL bRecordView, int k);
RECT GetElementRect(POINT strip, Element element);
// The caption under a strip, narrower for a short one; record captions stand
// below the monitoring buttons.
RECT GetCaptionRect(POINT strip, int nChars, BOOL bRecordView);
// One of an endpoint strip's two caption rows.
RECT GetEndpointCaptionRect(POINT strip, int nRow, int nChars, BOOL bHasAdvanced);

int GetTabWidth(int nLanguageId);
RECT GetTabRect(BOOL bVista, BOOL bRecordTab, int nLanguageId);
RECT GetResetRect(BOOL bWideText);

// The order the endpoints stand in: the first S/PDIF, the first microphone
// and the first line-level endpoint, each when present, then the rest in the
// library's order. nCount is clamped to kMaxStrips; returns the number
// ordered.
int OrderEndpoints(const int* formFactors, int nCount, int* order);

int GetResetRecordVolume(DWORD dwComponentType);
float GetResetEndpointScalar(int nFormFactor);

}  // namespace mixerlayout
