// The switch lists the hot keys offer (S/PDIF sample rates, analog output
// channels, smart volume, mute), filtered by what the device supports, and
// the output jacks: their last states and the analog output a jack change
// calls for.
#pragma once

#include <afx.h>

// One analog-channel entry: output type (0 headphone, 1 two channels, 2 four,
// 3 six, 4 eight), front-panel flag, Dolby Headphone flag, spare.
struct TIVEO_ANALOG_CHANNEL_ITEM {
    int nOutputType;
    int bFrontPanel;
    int bDolbyHeadphone;
    int nReserved;
};
static_assert(sizeof(TIVEO_ANALOG_CHANNEL_ITEM) == 16, "an analog-channel entry is 16 bytes");

// Plug-flag kinds of SetPlugFlag.
enum : int {
    TIVEO_PLUG_FRONT_HEADPHONE = 100,
    TIVEO_PLUG_JACK1 = 200,  // jacks 1..4 are 200..203
};

class CTiveoMusicHandler {
public:
    static CTiveoMusicHandler* GetInstance();
    // Ends the handler before process exit; the next GetInstance makes a new
    // one that reads the saved jack status again.
    static void DestroyInstance();
    virtual ~CTiveoMusicHandler();

    // Builds the four lists once: sample rates, analog channels (ending with a
    // jack reading), smart volume and mute.
    void BuildSwitchLists();

    int GetSampleRateCount() const;
    bool GetSampleRateName(CString& name, int i) const;
    bool GetSampleRateValue(DWORD& value, int i) const;
    // The position of the device's rate, or -1.
    int GetCurrentSampleRateIndex() const;

    int GetAnalogChannelCount() const;
    bool GetAnalogChannelName(CString& name, int i) const;
    bool GetAnalogChannelItem(const TIVEO_ANALOG_CHANNEL_ITEM** item, int i) const;
    // Whether the jacks plugged now serve the output at position i.
    bool IsAnalogChannelAvailable(int i) const;
    // The first position of the output type; a headphone entry must also
    // match the device's front-panel and Dolby Headphone states. -1 for none.
    int FindAnalogChannelIndex(int nOutputType) const;
    int GetCurrentAnalogChannelIndex() const;
    // Sets the device to the entry at position i: its output type, then its
    // front-panel and Dolby Headphone flags where they differ. The jack
    // decision and the hot keys' analog-channel choice both take this road.
    bool ApplyAnalogChannel(int i);

    int GetSmartVolumeStateCount() const;
    bool GetSmartVolumeStateName(CString& name, int i) const;
    int GetSmartVolumeStateValue(int i) const;
    // The position of the value, or 0 when no entry has it.
    int FindSmartVolumeState(int value) const;

    int GetMuteStateCount() const;
    bool GetMuteStateName(CString& name, int i) const;
    int GetMuteStateValue(int i) const;
    int FindMuteState(int value) const;

    DWORD GetJackStatus() const { return m_dwJackStatus; }
    // The current status becomes the previous one; with bApply the output
    // follows the jacks.
    void SetJackStatus(DWORD dwStatus, bool bApply);
    void SaveJackStatus() const;
    // The table row the jacks call for, or -1 to keep the output.
    int ChooseAnalogChannel() const;
    void ApplyJackDecision();

private:
    CTiveoMusicHandler();
    void BuildSampleRateList();
    void BuildAnalogChannelList();
    void BuildSwitchList(CStringArray& names, CDWordArray& values, LPCWSTR pszKey);
    void SetPlugFlag(int nKind, bool bPlugged);
    // The availability rule of a table row.
    bool IsRowAvailable(int nRow) const;

    CStringArray m_sampleRateNames;
    CDWordArray m_sampleRateValues;
    CStringArray m_analogChannelNames;
    CArray<TIVEO_ANALOG_CHANNEL_ITEM> m_analogChannelItems;
    CDWordArray m_analogChannelRows;  // the table row of each entry
    CStringArray m_smartVolumeNames;
    CDWordArray m_smartVolumeValues;
    CStringArray m_muteNames;
    CDWordArray m_muteValues;

    DWORD m_dwPrevJackStatus = 0;
    DWORD m_dwJackStatus = 0;
    bool m_bFrontHeadphone = false;
    bool m_bJack[4] = {};
};
