// The speaker channels: their labels and the eight channel levels of the
// card's speaker feature. The device keeps whole decibels; the class keeps
// 16.16 fixed point and the list of channels the speaker layout has.
#pragma once

#include <afx.h>

class CSpkAdvanceFunc {
public:
    enum { CHANNELS = 8, LEVEL_FLOOR_DB = -40, LEVEL_OFF_DB = -96 };

    CSpkAdvanceFunc();
    virtual ~CSpkAdvanceFunc() = default;

    // "LEFT", "RIGHT", "CENTER", "WOOFER", "Ls", "Rs", "Lb", "Rb".
    void GetChannelName(CString* out, int nChannel) const;

    void ResetChannelMap();
    // Levels first, then the channel map of the speaker configuration; a
    // configuration with no layout keeps the map it had.
    void Reload();
    int GetChannelCount() const;
    const int* GetChannelMap() const { return m_nChannelMap; }
    int GetLevelDb(int nChannel) const;
    // Stores the level (the floor and below mean off) and writes all eight.
    void SetLevelDb(int nChannel, int nDb);
    void ResetLevels();
    // Reads or writes the eight levels (16.16 dB); the result of the last
    // device call.
    BOOL AccessChannelLevels(BOOL bSet, int levels[CHANNELS]);
    // Present channels for a layout of nLayout speakers (3: the pair and the
    // woofer).
    void BuildChannelMap(int nLayout);

    int m_nLevels[CHANNELS] = {};
    BOOL m_bPresent[CHANNELS] = {};
    int m_nChannelMap[CHANNELS];
};
