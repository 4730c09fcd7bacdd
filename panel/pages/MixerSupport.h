// The card's mixer as the panel sees it: which playback and record sources
// it has, how each is labelled, which record source is the microphone and
// which the stereo mix, and whether a record source is monitored. Before
// Vista it goes through the card's mixer functions (win/mixer.h), opened by
// the card's mixer name; from Vista on through the endpoint library. The
// free functions below are the small steps over the mixer that the mixer
// pages share.
#pragma once

#include <afxwin.h>

#include <mmsystem.h>

#include <vdeck/RarezE8.h>

BOOL MixerOpenDevice(HMIXER* phOut, HWND hCallback, LPCWSTR pszName);
BOOL MixerCloseDevice(HMIXER* ph);
BOOL MixerGetSourceCount(HMIXER hmx, DWORD dwDstType, int* pnCount);
BOOL MixerEnumSourceLines(HMIXER hmx, DWORD dwDstType, int nMax, CString* names, DWORD* ids, DWORD* types);
BOOL MixerGetSourceLineInfo(HMIXER hmx, DWORD dwDstType, DWORD dwLineId, MIXERLINEW* pLine);
// Volumes are the control's raw 0..65535; balance 0 (left only) .. 50 ..
// 100 (right only), -1 read from a one-channel line.
BOOL MixerAccessLineVolume(HMIXER hmx, const MIXERLINEW& line, BOOL bSet, int* pnVolume, int* pnBalance);
BOOL MixerAccessLineMute(HMIXER hmx, const MIXERLINEW& line, BOOL bSet, int* pnMute);
BOOL MixerAccessMonitoring(HMIXER hmx, const MIXERLINEW& line, BOOL bSet, int* pnValue);
BOOL MixerHasAdvancedControls(HMIXER hmx, const MIXERLINEW& line);
BOOL MixerAccessMasterVolume(HMIXER hmx, BOOL bSet, int* pnVolume, int* pnBalance);
BOOL MixerAccessMasterMute(HMIXER hmx, BOOL bSet, int* pnMute);
BOOL MixerAccessSourceVolume(HMIXER hmx, DWORD dwDstType, BOOL bSet, DWORD dwLineId, int* pnVolume, int* pnBalance);
BOOL MixerAccessSourceMute(HMIXER hmx, BOOL bSet, DWORD dwLineId, int* pnMute);
// The wave-in multiplexer's selected source line; always TRUE.
BOOL MixerAccessRecordMux(HMIXER hmx, BOOL bSet, DWORD* pdwLineId);

// The two channel values of a volume and balance, and back.
void MixerBalanceToChannels(int nVolume, int nBalance, DWORD* pdwLeft, DWORD* pdwRight);
void MixerChannelsToBalance(DWORD dwLeft, DWORD dwRight, int* pnVolume, int* pnBalance);

BOOL IsSameTextNoCase(CString a, CString b);
BOOL IsShownMixerSource(DWORD dwComponentType, CString name);
CString GetMixerSourceLabel(DWORD dwComponentType, CString name, BOOL bPlayback);
BOOL GetEndpointLabel(CString* pOut, int nFormFactor, CString name);

class CMixerSupport {
public:
    static constexpr int kMaxLines = 30;

    // Built, scanned and opened on first use; the tables keep the sources
    // present then.
    static CMixerSupport* GetInstance();
    static void DeleteInstance();
    virtual ~CMixerSupport();

    BOOL Open(HWND hCallback);
    BOOL ScanPlaybackLines();
    BOOL ScanRecordLines();
    BOOL ScanVistaPlaybackEndpoints();
    BOOL ScanVistaRecordEndpoints();
    BOOL ScanVistaEndpoints();
    int GetRecordLineCount() const;
    // TRUE when any record source's monitoring is on.
    BOOL UpdateLineStates();
    BOOL GetRecordSourceIndex(int* pnIndex);
    BOOL SetRecordSourceIndex(int nIndex);
    BOOL SelectMicRecord(BOOL bSet, BOOL* pbIsMic);
    BOOL IsMicSelected();
    BOOL IsStereoMixSelected();
    void AccessRememberedValue(int* pnValue, BOOL bSet);

    BOOL m_bMonitoring[kMaxLines] = {};
    int m_nMonitoringValue[kMaxLines] = {};
    HMIXER m_hMixer = nullptr;
    int m_nPlaybackCount = 0;
    DWORD m_dwPlaybackLineId[kMaxLines] = {};
    DWORD m_dwPlaybackType[kMaxLines] = {};
    CString m_strPlaybackName[kMaxLines];
    CString m_strPlaybackLabel[kMaxLines];
    int m_nRecordCount = 0;
    DWORD m_dwRecordLineId[kMaxLines] = {};
    DWORD m_dwRecordType[kMaxLines] = {};
    CString m_strRecordName[kMaxLines];
    CString m_strRecordLabel[kMaxLines];
    int m_nMicIndex = -1;
    int m_nStereoMixIndex = -1;
    int m_nVistaPlaybackCount = 0;
    VDECKHANDLE m_hVistaPlayback[kMaxLines] = {};
    int m_nVistaPlaybackFormFactor[kMaxLines] = {};
    GUID m_guidVistaPlayback[kMaxLines] = {};
    int m_nVistaRecordCount = 0;
    VDECKHANDLE m_hVistaRecord[kMaxLines] = {};
    int m_nVistaRecordFormFactor[kMaxLines] = {};
    GUID m_guidVistaRecord[kMaxLines] = {};
    int m_nLastRecordSource = -1;

private:
    CMixerSupport() = default;
    // One direction's endpoints into its table; FALSE when the count cannot
    // be read.
    BOOL ScanVistaDirection(int nFlow, int* pnCount, VDECKHANDLE* handles, int* formFactors, GUID* guids);
    // The source lines of the destination kept by the labelling rules.
    int ScanLines(DWORD dwDstType, BOOL bPlayback, DWORD* ids, DWORD* types, CString* names, CString* labels);
};

// Vista: the default recording endpoint is one of the card's microphones;
// before: the card mixer's record source is the microphone.
BOOL IsMicRecordSelected();
