// The control panel's one way to the device library: the process-wide
// facade over instance 0 of the card's analog category and its audio hub.
// Every wrapper returns TRUE when the library's call succeeded and writes its
// out-values only then; with no hub every wrapper returns FALSE.
#pragma once

#include <afx.h>

#include "LxAudio.h"

class CDeviceParameters;

class CDriverInstance2 {
public:
    static CDriverInstance2* GetInstance();
    static void DestroyInstance();
    virtual ~CDriverInstance2();

    ILxAudio* Initialize();
    // The hub, or NULL (and nothing held) when the card cannot be reached.
    ILxAudio* GetAudio();
    void ReleaseAll();
    BOOL RegisterNotifyWindow(HWND hWnd);

    // Snapshot files. A load applies nothing unless the whole file was read;
    // a save reads the device first and replaces the file only with a whole
    // snapshot, never with no card.
    BOOL LoadParamsFile(LPCWSTR lpszPath);
    BOOL SaveParamsFile(LPCWSTR lpszPath);
    void BackupCurrentParams();
    void RestoreCurrentParams();
    BOOL ReadDeviceParams(CDeviceParameters* pParams);
    BOOL ApplyDeviceParams(CDeviceParameters* pParams);

    // Hub, S/PDIF, miscellaneous, instance and root.
    BOOL GetSampleRate(DWORD* pRate);
    BOOL SetSampleRate(DWORD dwRate);
    BOOL GetSupportedSampleRates(DWORD* pMask);
    BOOL IsOutputFormatSupported(int nFormat);
    BOOL GetOutputFormat(int* pFormat);
    BOOL SetOutputFormat(int nFormat);
    BOOL GetDriverValue(LPCSTR lpszName, DWORD* pValue);
    BOOL SetMiscSetting(int nValue);
    BOOL GetMiscSettings(int values[10]);
    BOOL GetDriverKeyName(CString* pText);
    BOOL GetDeviceInterfaceDetail(LxDevicePathRecord* pRecord);
    BOOL GetHardwareId(CString* pText);
    BOOL Get3DCapability(CString* pText);
    BOOL GetDriverVersion(CString* pText);
    BOOL GetDriverFileName(CString* pText);
    BOOL GetDirectXVersion(CString* pText);

    // The XP mixer (before Vista only).
    BOOL Open(HWND hCallback, LPCSTR lpszMixerName);
    BOOL Close();
    BOOL GetMasterVolume(DWORD* pVolume, LONG* pBalance);
    BOOL SetMasterVolume(DWORD dwVolume, LONG nBalance);
    BOOL GetMasterMute(BOOL* pMute);
    BOOL SetMasterMute(BOOL bMute);
    BOOL GetMixerName(CString& strName);

    // Speakers.
    BOOL GetSpeakerConfig(int* pConfig);
    BOOL SetSpeakerConfig(int nConfig);
    BOOL GetChannelLevel(int nChannel, int* pLevel);
    BOOL SetChannelLevel(int nChannel, int nLevel);
    BOOL ApplySpeakerConfig(int nConfig);

    BOOL GetKernLibHeadphoneEnable(DWORD* pEnable);
    BOOL SetKernLibHeadphoneEnable(DWORD dwEnable);
    BOOL GetKernLibHeadphoneMode(int* pMode);
    BOOL SetKernLibHeadphoneMode(int nMode);
    BOOL GetKernLibVirtualSpeakerEnable(DWORD* pEnable);
    BOOL SetKernLibVirtualSpeakerEnable(DWORD dwEnable);
    BOOL GetKernLibVirtualSpeakerMode(DWORD* pMode);
    BOOL SetKernLibVirtualSpeakerMode(DWORD dwMode);

    BOOL GetFlexBassEnable(BOOL* pEnable);
    BOOL SetFlexBassEnable(DWORD dwEnable);
    BOOL GetCrossoverFrequency(DWORD* pHertz);
    BOOL SetCrossoverFrequency(DWORD dwHertz);
    BOOL GetSpeakerSize(int nSpeaker, DWORD* pSize);
    BOOL SetSpeakerSize(int nSpeaker, DWORD dwSize);

    // Karaoke.
    BOOL GetKaraokeEnable(BOOL* pEnable);
    BOOL SetKaraokeEnable(BOOL bEnable);
    BOOL GetKeyShiftEnable(int* pEnable);
    BOOL SetKeyShiftEnable(int nEnable);
    BOOL GetKeyShiftLevel(int* pLevel);
    BOOL SetKeyShiftLevel(int nLevel);
    BOOL GetVocalCancelEnable(int* pEnable);
    BOOL SetVocalCancelEnable(int nEnable);
    BOOL GetVocalCancelLevel(int* pLevel);
    BOOL SetVocalCancelLevel(int nLevel);
    // Never asks the library on this product's board: 0 and FALSE.
    BOOL GetMicEffectEnable(int* pEnable);
    BOOL SetMicEffectEnable(int nEnable);
    BOOL GetMicEchoLevel(int* pLevel);
    BOOL SetMicEchoLevel(int nLevel);
    BOOL GetMicEffectGain(int* pGain);
    BOOL SetMicEffectGain(int nGain);
    BOOL GetMagicVoiceType(int* pType);
    BOOL SetMagicVoiceType(int nType);

    // Surround and virtualisers.
    BOOL GetDolbyHeadphoneEnable(DWORD* pEnable);
    // Tells other programs (the registered Dolby Headphone message) on success.
    BOOL SetDolbyHeadphoneEnable(int nEnable);
    BOOL GetDolbyHeadphoneRoom(int* pRoom);
    BOOL SetDolbyHeadphoneRoom(int nRoom);
    BOOL GetNeoPCEnable(DWORD* pEnable);
    BOOL SetNeoPCEnable(DWORD dwEnable);
    BOOL GetNeoPCMode(DWORD* pMode);
    BOOL SetNeoPCMode(DWORD dwMode);
    // The panel's centre gain: 1.0 minus the library's.
    BOOL GetNeoPCCenterGain(float* pGain);
    BOOL SetNeoPCCenterGain(float fGain);
    BOOL GetNeoPCDimension(DWORD* pDimension);
    BOOL SetNeoPCDimension(DWORD dwDimension);
    BOOL GetPrologicIIxEnable(DWORD* pEnable);
    BOOL SetPrologicIIxEnable(DWORD dwEnable);
    BOOL GetPrologicIIxMode(DWORD* pMode);
    BOOL SetPrologicIIxMode(DWORD dwMode);
    BOOL GetPrologicIIxParams(DWORD* pDimension, DWORD* pCenterWidth, DWORD* pPanorama);
    BOOL SetPrologicIIxParams(DWORD dwDimension, DWORD dwCenterWidth, DWORD dwPanorama);
    BOOL GetSmartVolumeEnable(int* pEnable);
    BOOL SetSmartVolumeEnable(int nEnable);
    BOOL GetDVSEnable(DWORD* pEnable);
    BOOL SetDVSEnable(DWORD dwEnable);
    BOOL GetDVSMode(DWORD* pMode);
    BOOL SetDVSMode(DWORD dwMode);
    BOOL GetVirtualSpeakerEnable(DWORD* pEnable);
    BOOL SetVirtualSpeakerEnable(DWORD dwEnable);
    BOOL GetSpeakerPosition(int nSpeaker, float* pX, float* pY, float* pZ);
    // The height sent is always 0.05.
    BOOL SetSpeakerPosition(int nSpeaker, float fX, float fY, float fZ);
    BOOL GetHeadPosition(float* pX, float* pY, float* pZ);
    BOOL SetHeadPosition(float fX, float fY, float fZ);
    BOOL GetSpeakerParam(int nSpeaker, DWORD* pValue);
    BOOL GetRoomEffectEnable(DWORD* pEnable);
    BOOL SetRoomEffectEnable(DWORD dwEnable);
    BOOL GetEnvironment(DWORD* pEnvironment);
    BOOL SetEnvironment(DWORD dwEnvironment);
    BOOL GetEnvironmentSize(DWORD* pSize);
    BOOL SetEnvironmentSize(DWORD dwSize);
    BOOL GetEQEnable(BOOL* pEnable);
    BOOL SetEQEnable(BOOL bEnable);
    BOOL GetEQMode(int* pMode);
    BOOL SetEQMode(int nMode);
    BOOL GetEQBands(int bands[10]);
    BOOL SetEQBands(const int bands[10]);
    BOOL SetHifiMode(DWORD dwMode);

    // Vocal effects and board features.
    BOOL GetVoiceExEnable(DWORD* pEnable);
    BOOL GetMicEchoEnable(int* pEnable);
    BOOL SetMicEchoEnable(int nEnable);
    BOOL GetMicEchoGain(int* pGain);
    BOOL SetMicEchoGain(int nGain);
    BOOL GetHDMIStatus4(DWORD* pStatus);
    BOOL GetHPImpedance(DWORD* pImpedance);
    BOOL SetHPImpedance(DWORD dwImpedance);
    BOOL GetFrontPanelEnable(int* pEnable);
    BOOL SetFrontPanelEnable(int nEnable);
    BOOL GetPowerState(DWORD* pState);
    BOOL EnableJackNotify(BOOL bEnable);
    // The 20-byte jack record.
    BOOL GetJackChange(BYTE* pBuffer, int nSize);

    // The karaoke effect chain in the dialogs' units; a value with no DSP
    // word is refused before anything is sent.
    BOOL GetHPFBypass(int* pEnable);
    BOOL SetHPFBypass(int nEnable);
    BOOL GetHPFFrequency(int* pHertz);
    BOOL SetHPFFrequency(int nHertz);
    BOOL GetLPFBypass(int* pEnable);
    BOOL SetLPFBypass(int nEnable);
    BOOL GetLPFFrequency(int* pHertz);
    BOOL SetLPFFrequency(int nHertz);
    BOOL GetEQBypass(int* pEnable);
    BOOL SetEQBypass(int nEnable);
    BOOL GetEQ(float* pGain, int nBand);
    BOOL SetEQ(float fGain, int nBand);
    // Q 1.41 and the fixed centre frequencies on all ten bands; TRUE only
    // when every one of the twenty calls succeeded.
    BOOL SetEQQFreq();
    BOOL GetDynamicBoostBypass(int* pEnable);
    BOOL SetDynamicBoostBypass(int nEnable);
    BOOL GetDynamicBoostThreshold(int* pDb);
    BOOL SetDynamicBoostThreshold(int nDb);
    BOOL GetDynamicBoostRatio(float* pRatio);
    BOOL SetDynamicBoostRatio(float fRatio);
    BOOL GetDynamicBoostAttack(int* pMs);
    BOOL SetDynamicBoostAttack(int nMs);
    BOOL GetDynamicBoostRelease(int* pMs);
    BOOL SetDynamicBoostRelease(int nMs);
    BOOL GetDynamicBoostSoftKnee(int* pDb);
    BOOL SetDynamicBoostSoftKnee(int nDb);
    BOOL GetCompressorBypass(int* pEnable);
    BOOL SetCompressorBypass(int nEnable);
    BOOL GetCompressorThreshold(int* pDb);
    BOOL SetCompressorThreshold(int nDb);
    BOOL GetCompressorRatio(int* pRatio);
    BOOL SetCompressorRatio(int nRatio);
    BOOL GetCompressorAttack(int* pMs);
    BOOL SetCompressorAttack(int nMs);
    BOOL GetCompressorRelease(int* pMs);
    BOOL SetCompressorRelease(int nMs);
    BOOL GetCompressorSoftKnee(int* pDb);
    BOOL SetCompressorSoftKnee(int nDb);
    BOOL GetReverbEnable(int* pEnable);
    BOOL SetReverbEnable(int nEnable);
    BOOL GetReverbRoom(int* pValue);
    BOOL SetReverbRoom(int nValue);
    BOOL GetReverbRoomHF(int* pValue);
    BOOL SetReverbRoomHF(int nValue);
    BOOL GetReverbRoomRolloffFactor(float* pValue);
    BOOL SetReverbRoomRolloffFactor(float fValue);
    BOOL GetReverbDecayTime(float* pValue);
    BOOL SetReverbDecayTime(float fValue);
    BOOL GetReverbDecayHFRatio(float* pValue);
    BOOL SetReverbDecayHFRatio(float fValue);
    BOOL GetReverbReflections(int* pValue);
    BOOL SetReverbReflections(int nValue);
    BOOL GetReverbReflectionsDelay(float* pValue);
    BOOL SetReverbReflectionsDelay(float fValue);
    BOOL GetReverbReverb(int* pValue);
    BOOL SetReverbReverb(int nValue);
    BOOL GetReverbReverbDelay(float* pValue);
    BOOL SetReverbReverbDelay(float fValue);
    BOOL GetReverbDiffusion(int* pValue);
    BOOL SetReverbDiffusion(int nValue);
    BOOL GetReverbDensity(int* pValue);
    BOOL SetReverbDensity(int nValue);
    BOOL GetReverbHFReference(int* pHertz);
    BOOL SetReverbHFReference(int nHertz);

    ILxDevice* m_pDevice = nullptr;
    ILxDeviceCategory* m_pCategory = nullptr;
    ILxDeviceInstance* m_pInstance = nullptr;
    ILxAudio* m_pAudio = nullptr;
    ILxMiscellaneous* m_pMisc = nullptr;
    ILxMixer* m_pMixer = nullptr;
    ILxXPMixer* m_pXPMixer = nullptr;
    // Held while jack notifications are on: the monitor lives with it.
    ILxJackCtrl* m_pJackCtrl = nullptr;
    ILxSPDIF* m_pSPDIF = nullptr;

private:
    CDriverInstance2() = default;
    CDriverInstance2(const CDriverInstance2&) = delete;
    CDriverInstance2& operator=(const CDriverInstance2&) = delete;
};
