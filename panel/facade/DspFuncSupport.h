// The rules of the control panel's DSP functions over the facade: which
// functions the analog output allows, the matrix decoders' music parameters
// on a 0-to-1 scale, the output-type bookkeeping of the speaker
// configuration, the Vista endpoint's channels and volume, the S/PDIF
// encoder state and the card's hardware id. Access functions take a flag:
// 0 reads into the value, 1 writes it.
#pragma once

#include <afxwin.h>

// DSP function ids of checkDspFunctionAllowed.
enum : int {
    DSP_FUNC_VIRTUAL_SPEAKER = 1001,
    DSP_FUNC_PLIIX = 1002,
    DSP_FUNC_NEO_PC = 1003,
    DSP_FUNC_DOLBY_HEADPHONE = 1004,
    DSP_FUNC_DOLBY_VIRTUAL_SPEAKER = 1005,
    DSP_FUNC_ALWAYS_1 = 1100,
    DSP_FUNC_ALWAYS_2 = 1101,
};

// Posted to the main window with wParam TRUE while the S/PDIF output runs an
// encoder.
const UINT WM_SPDIF_ENCODER_STATE = 5141;

namespace CDspFuncSupport {

BOOL accessPLIIxEnable(BOOL bSet, DWORD* pValue);
BOOL accessPLIIxMode(DWORD* pValue, BOOL bSet);
// The panorama only; a write keeps the dimension and centre width.
BOOL accessPLIIxParams(DWORD* pPanorama, BOOL bSet);
BOOL accessDTSNeoPCEnable(BOOL bSet, DWORD* pValue);
BOOL accessDTSNeoPCMode(DWORD* pValue, BOOL bSet);
BOOL accessVirtualSpeakerEnable(BOOL bSet, DWORD* pValue);
BOOL accessDolbyHeadphoneEnable(BOOL bSet, DWORD* pValue);
BOOL accessDolbyVirtualSpeakerEnable(BOOL bSet, DWORD* pValue);
BOOL accessSampleRate(BOOL bSet, DWORD* pRate);
BOOL accessSpdifOutputMode(BOOL bSet, int* pMode);
BOOL getSupportedSampleRates(DWORD* pMask);
BOOL getSpeakerConfig(int* pConfig);
BOOL setSpeakerConfig(int nConfig);
BOOL applySpeakerConfig(int nConfig);
// Whether the device takes the configuration; the one in force stays.
BOOL querySpeakerCapability(int nConfig);

BOOL isMusicMode(int nMode);
BOOL isMovieOrMatrixMode(int nMode);
int getMusicModeId();
int getMode3Id();
int getMode1Id();
BOOL isPLIIxEnabled(int* pEnabled);
BOOL isDTSNeoPCEnabled(int* pEnabled);
BOOL getOtherUpmixEnable(int* pEnabled);

// The power read: a card that answers counts as powered (the state it
// reports is the headphone sense); FALSE when it cannot be read.
BOOL getAuxPowerConnected(int* pConnected);
BOOL isAuxPowerConnected();
BOOL getVocalFxState();

// 0 headphone, 1 two, 2 four, 3 six, 4 eight channels; -1 unknown.
int getAnalogChannelIndex();
BOOL setAnalogChannelByType(int nType);
int getSpdifOutputMode();
BOOL isSpdifEncoderOn();
int getActiveVirtualizer();
BOOL isVirtualizerOn();
BOOL isEightChannelCapable();
BOOL getAnalogOutput(int* pVs, int* pPLIIx, int* pNeo, int* pDh, int* pDvs);
// FALSE, after switching the function off, when the output does not allow it.
BOOL checkDspFunctionAllowed(int nId);
void getChannelName(CString* pName, int nCode);
BOOL setSpdifOutputModeAndNotify(int nMode);

int accessVistaMasterVolume(BOOL bSet, int* pPercent);
int accessVistaMasterMute(BOOL bSet, BOOL* pMute);
int accessVistaSpeakerChannel(BOOL bSet, int* pCode);
int getVistaSpeakerChannelCount();
int getVistaSpeakerChannelValue(int nIndex);
int getVistaSpeakerChannelIndex();
BOOL setVistaSpeakerChannelIndex(int nIndex);

BOOL getCustomerSpdifValue(int* pValue);
BOOL readDdlUpmixPLIIx(int* pValue);
BOOL writeDdlUpmixPLIIx(int nValue);
BOOL setDdlUpmixPLIIx(int nValue);
BOOL getDdlUpmixPLIIxCached(int* pValue);

int getPLIIxDimMaxValue();
BOOL accessPLIIxMusicParams(float* pCenter, float* pDimension, BOOL bSet);
BOOL accessDTSNeoPCMusicParams(float* pLevel, float* pCenter, BOOL bSet);
BOOL accessUpmixMusicParams(float* p, float* q, BOOL bSet);
BOOL accessVirtualSpeakerPosition(BOOL bSet, int nSpeaker, float* pX, float* pY, float* pZ);
BOOL accessVirtualSpeakerListener(BOOL bSet, float* pX, float* pY, float* pZ);
BOOL getVirtualSpeakerGain(BOOL bSet, int nSpeaker, int* pGain);

}  // namespace CDspFuncSupport

// Posts WM_SPDIF_ENCODER_STATE to the window, or to the main window when
// NULL; nothing when the format cannot be read.
void NotifySpdifEncoderState(HWND hWnd);
// The card's "VEN_%s&DEV_%s&SUBSYS_%s", built once.
BOOL ParseHardwareId(CString& strId);
BOOL SplitHardwareId(const CString& strId, CString* pVendor, CString* pDevice, CString* pSubsystem);
