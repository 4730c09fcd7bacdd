/*
 * Turns the panel's requests into calls on the CDriverInstance2 singleton, the Vista endpoint
 * functions and the settings INI file, and makes the decisions that need more than one driver
 * value. Those decisions start from getAnalogChannelIndex, which maps the speaker configuration to
 * an output type, and from isSpdifEncoderOn, which overrides that type. getAnalogOutput joins both
 * with the Vista channel count into five permission flags, and checkDspFunctionAllowed acts on
 * them. The last configuration per output type, the decoder's dimension maximum, the upmix flag
 * and the hardware id are kept in file-level variables between calls.
 */
#include "DspFuncSupport.h"

#include "DevEvent.h"
#include "DriverInstance2.h"
#include "KestroAudioCenter.h"
#include "LxLog.h"
#include "VDeckFunc.h"

#include <cmath>

namespace {

// DirectSound speaker configurations the library uses.
constexpr int kSpeakerHeadphone = 1;
constexpr int kSpeakerQuad = 3;
constexpr int kSpeakerStereo = 4;
// DirectSound packs the speaker geometry into the high word: 0x140004 is stereo (4) with an angle
// of 0x14, or 20 degrees.
constexpr int kSpeakerStereoWide = 0x140004;
constexpr int kSpeakerSurround = 5;
constexpr int kSpeaker51 = 6;
constexpr int kSpeaker71 = 7;

constexpr int kSpdifDolbyDigitalLive = 16;
constexpr int kSpdifDts = 32;

constexpr int kDefaultPLIIxDimMax = 14;
// The matrix dimension runs from 0 to 7 in the driver; the panel sees it divided by this number.
constexpr int kMatrixDimensionSteps = 7;

// The configuration last seen for each output type.
int g_nTypeConfig[5] = {kSpeakerHeadphone, kSpeakerStereo, kSpeakerQuad, kSpeaker51, kSpeaker71};
// Position in this table is the index the panel uses, the entry is the channel code the endpoint
// takes: index 2 stands for 6 channels.
const int kVistaChannels[4] = {2, 4, 6, 8};
// 0 means not asked yet; getPLIIxDimMaxValue fills it in.
int g_nPLIIxDimMax = 0;
// Follows setDdlUpmixPLIIx; reading the INI value through readDdlUpmixPLIIx leaves it as it is.
int g_nDdlUpmixPLIIx = 1;
CString g_strHardwareId;

CDriverInstance2* Facade() {
    return CDriverInstance2::GetInstance();
}

// Rounds half up, the fraction compared with 0.5.
DWORD RoundHalfUp(float value) {
    // 6.5 gives 7 and 6.49 gives 6. The value must not be negative, since converting a negative
    // float to DWORD is undefined.
    float whole = std::floor(value);
    return static_cast<DWORD>(value - whole >= 0.5f ? whole + 1 : whole);
}

const wchar_t kCustomerSection[] = L"CUSTOMER";

}  // namespace

namespace CDspFuncSupport {

BOOL accessPLIIxEnable(BOOL bSet, DWORD* pValue) {
    return bSet ? Facade()->SetPrologicIIxEnable(*pValue) : Facade()->GetPrologicIIxEnable(pValue);
}
// The value comes before the flag here and in accessDTSNeoPCMode and accessPLIIxParams, the
// reverse of the enable functions.
BOOL accessPLIIxMode(DWORD* pValue, BOOL bSet) {
    return bSet ? Facade()->SetPrologicIIxMode(*pValue) : Facade()->GetPrologicIIxMode(pValue);
}
BOOL accessPLIIxParams(DWORD* pPanorama, BOOL bSet) {
    DWORD dimension = 0, width = 0, panorama = 0;
    if (!bSet) {
        if (!Facade()->GetPrologicIIxParams(&dimension, &width, &panorama)) {
            return FALSE;
        }
        *pPanorama = panorama;
        return TRUE;
    }
    // The facade sets all three parameters in one call, so the dimension and width are fetched
    // first and sent back with the new panorama. Without this read both would be written as 0.
    Facade()->GetPrologicIIxParams(&dimension, &width, &panorama);
    return Facade()->SetPrologicIIxParams(dimension, width, *pPanorama);
}
BOOL accessDTSNeoPCEnable(BOOL bSet, DWORD* pValue) {
    return bSet ? Facade()->SetNeoPCEnable(*pValue) : Facade()->GetNeoPCEnable(pValue);
}
BOOL accessDTSNeoPCMode(DWORD* pValue, BOOL bSet) {
    return bSet ? Facade()->SetNeoPCMode(*pValue) : Facade()->GetNeoPCMode(pValue);
}
BOOL accessVirtualSpeakerEnable(BOOL bSet, DWORD* pValue) {
    return bSet ? Facade()->SetVirtualSpeakerEnable(*pValue) : Facade()->GetVirtualSpeakerEnable(pValue);
}
BOOL accessDolbyHeadphoneEnable(BOOL bSet, DWORD* pValue) {
    return bSet ? Facade()->SetDolbyHeadphoneEnable(static_cast<int>(*pValue))
                : Facade()->GetDolbyHeadphoneEnable(pValue);
}
BOOL accessDolbyVirtualSpeakerEnable(BOOL bSet, DWORD* pValue) {
    return bSet ? Facade()->SetDVSEnable(*pValue) : Facade()->GetDVSEnable(pValue);
}
BOOL accessSampleRate(BOOL bSet, DWORD* pRate) {
    return bSet ? Facade()->SetSampleRate(*pRate) : Facade()->GetSampleRate(pRate);
}
BOOL accessSpdifOutputMode(BOOL bSet, int* pMode) {
    return bSet ? Facade()->SetOutputFormat(*pMode) : Facade()->GetOutputFormat(pMode);
}
BOOL getSupportedSampleRates(DWORD* pMask) {
    return Facade()->GetSupportedSampleRates(pMask);
}
BOOL getSpeakerConfig(int* pConfig) {
    return Facade()->GetSpeakerConfig(pConfig);
}
BOOL setSpeakerConfig(int nConfig) {
    return Facade()->SetSpeakerConfig(nConfig);
}
BOOL applySpeakerConfig(int nConfig) {
    return Facade()->ApplySpeakerConfig(nConfig);
}

// The answer comes from actually applying the configuration, so a successful probe changes the
// device for a moment and has to be undone.
BOOL querySpeakerCapability(int nConfig) {
    int before = 0;
    BOOL bKnown = Facade()->GetSpeakerConfig(&before);
    BOOL bTaken = Facade()->ApplySpeakerConfig(nConfig);
    // Nothing to undo when the device refused the probe or it was already in force; with an
    // unreadable earlier configuration there is nothing to go back to.
    if (!bKnown || !bTaken || nConfig == before) {
        return bTaken;
    }
    // The probe applied another configuration: put back the one in force.
    int after = 0;
    // If the reported configuration changed as well, it has to be set again; if only the applied
    // state moved, applying is enough. Probing 6 with 4 in force: a report of 6 leads to
    // SetSpeakerConfig(4), a report of 4 to ApplySpeakerConfig(4).
    if (!Facade()->GetSpeakerConfig(&after) || after != before) {
        Facade()->SetSpeakerConfig(before);
    } else {
        Facade()->ApplySpeakerConfig(before);
    }
    return bTaken;
}

// Mode 2 is the one in which the music parameters can be read or written; both MusicParams
// functions test it first.
BOOL isMusicMode(int nMode) {
    return nMode == 2;
}
BOOL isMovieOrMatrixMode(int nMode) {
    return nMode == 3 || nMode == 1;
}
int getMusicModeId() {
    return 2;
}
int getMode3Id() {
    return 3;
}
int getMode1Id() {
    return 1;
}
BOOL isPLIIxEnabled(int* pEnabled) {
    *pEnabled = 0;
    // The result was cleared above, so a caller that ignores FALSE sees the decoder as off.
    DWORD value = 0;
    if (!Facade()->GetPrologicIIxEnable(&value)) {
        return FALSE;
    }
    *pEnabled = static_cast<int>(value);
    return TRUE;
}
BOOL isDTSNeoPCEnabled(int* pEnabled) {
    *pEnabled = 0;
    DWORD value = 0;
    if (!Facade()->GetNeoPCEnable(&value)) {
        return FALSE;
    }
    *pEnabled = static_cast<int>(value);
    return TRUE;
}
BOOL getOtherUpmixEnable(int* pEnabled) {
    *pEnabled = 0;
    return FALSE;
}

BOOL getAuxPowerConnected(int* pConnected) {
    DWORD state = 0;
    BOOL bRead = Facade()->GetPowerState(&state);
    *pConnected = bRead ? 1 : 0;
    return bRead;
}
BOOL isAuxPowerConnected() {
    int connected = 0;
    return getAuxPowerConnected(&connected);
}
BOOL getVocalFxState() {
    DWORD enable = 0;
    return Facade()->GetVoiceExEnable(&enable);
}

// More than a query: it also records which stereo or four-channel variant is in force, and
// setAnalogChannelByType depends on that record.
int getAnalogChannelIndex() {
    int config = 0;
    if (!Facade()->GetSpeakerConfig(&config)) {
        return -1;
    }
    switch (config) {
    case kSpeakerHeadphone:
        return 0;
    case kSpeakerStereo:
    case kSpeakerStereoWide:
        // Two configurations share this type, so the one seen is kept. After 0x140004 was read
        // here, setAnalogChannelByType(1) selects the wide variant again instead of plain 4.
        g_nTypeConfig[1] = config;
        return 1;
    case kSpeakerQuad:
    case kSpeakerSurround:
        // Quad (3) and surround (5) both count as four channels; the one in use is remembered in
        // the same way.
        g_nTypeConfig[2] = config;
        return 2;
    case kSpeaker51:
        return 3;
    case kSpeaker71:
        return 4;
    default:
        return -1;
    }
}

BOOL setAnalogChannelByType(int nType) {
    // The type indexes g_nTypeConfig, which has five entries, so the -1 of an unknown output is
    // turned away here.
    if (nType < 0 || nType > 4) {
        return FALSE;
    }
    return Facade()->SetSpeakerConfig(g_nTypeConfig[nType]);
}

int getSpdifOutputMode() {
    int mode = 0;
    // An unreadable format comes back as 0, which isSpdifEncoderOn takes as no encoder.
    return Facade()->GetOutputFormat(&mode) ? mode : 0;
}
BOOL isSpdifEncoderOn() {
    int mode = getSpdifOutputMode();
    return mode == kSpdifDolbyDigitalLive || mode == kSpdifDts;
}

// Answers 1 whenever an encoder runs or the output is neither headphone nor stereo, an unknown one
// included. For those two the driver's own enable value is returned, 0 if the read fails.
int getActiveVirtualizer() {
    if (isSpdifEncoderOn()) {
        return 1;
    }
    DWORD enable = 0;
    switch (getAnalogChannelIndex()) {
    case 0:
        Facade()->GetDolbyHeadphoneEnable(&enable);
        return static_cast<int>(enable);
    case 1:
        Facade()->GetDVSEnable(&enable);
        return static_cast<int>(enable);
    default:
        return 1;
    }
}

// Follows the same path as getActiveVirtualizer, except that on stereo either of the two speaker
// virtualizers counts.
BOOL isVirtualizerOn() {
    if (isSpdifEncoderOn()) {
        return TRUE;
    }
    DWORD dh = 0, vs = 0, dvs = 0;
    switch (getAnalogChannelIndex()) {
    case 0:
        Facade()->GetDolbyHeadphoneEnable(&dh);
        return dh != 0;
    case 1:
        Facade()->GetVirtualSpeakerEnable(&vs);
        Facade()->GetDVSEnable(&dvs);
        return vs != 0 || dvs != 0;
    default:
        return TRUE;
    }
}

BOOL isEightChannelCapable() {
    DWORD status = 0;
    // A failed read and any status other than exactly 8 both give FALSE.
    return Facade()->GetHDMIStatus4(&status) && status == 8;
}

// Sets the five flags to defaults (virtual speaker and both upmixers allowed, both Dolby
// virtualizers not), then adjusts them by output type and Vista channel count. The return value is
// TRUE on each path, so the answer is in the flags alone.
BOOL getAnalogOutput(int* pVs, int* pPLIIx, int* pNeo, int* pDh, int* pDvs) {
    *pVs = 1;
    *pPLIIx = 1;
    *pNeo = 1;
    *pDh = 0;
    *pDvs = 0;
    int c = -1;
    if (IsOSVistaOrLater() && !accessVistaSpeakerChannel(FALSE, &c)) {
        // 9 matches none of the channel tests below, so an unreadable channel count leaves the
        // upmixer flags at their defaults, just as the -1 of an older Windows does.
        c = 9;
    }
    int t = getAnalogChannelIndex();
    if (isSpdifEncoderOn()) {
        // Type 3 also replaces an unknown analog type here, so a running encoder gets past the
        // range test below.
        t = 3;  // the encoder's analog output counts as six channels
    } else if (t < 0 || t > 4) {
        return TRUE;
    }
    // A source of four or more channels; in the cases below it closes the upmixers, apart from
    // some on eight-channel output.
    BOOL bMulti = c == 4 || c == 6 || c == 8;
    auto upmix = [&](int pl, int neo) {
        *pPLIIx = pl;
        *pNeo = neo;
    };
    switch (t) {
    case 0:
        *pDh = 1;
        if (c == 2) {
            upmix(1, 1);
        } else if (bMulti) {
            upmix(0, 0);
        }
        break;
    case 1:
        *pDvs = 1;
        // Stereo output closes both upmixers for 2 channels too, unlike the other types. With c at
        // -1 or 9 they stay allowed.
        if (c == 2 || bMulti) {
            upmix(0, 0);
        }
        break;
    case 2:
    case 3:
        if (c == 2) {
            upmix(1, 1);
        } else if (bMulti) {
            upmix(0, 0);
        }
        break;
    default:
        // Eight-channel output is the one type that treats the two upmixers differently: a
        // 6-channel source gives PLIIx 1 and Neo 0, an 8-channel source gives 0 for both.
        if (c == 2) {
            upmix(1, 1);
        } else if (c == 4 || c == 6) {
            upmix(1, 0);
        } else if (c == 8) {
            upmix(0, 0);
        }
        break;
    }
    return TRUE;
}

// Has a side effect: a function the output does not permit is written as disabled to the driver
// before FALSE is returned. Ids outside the known range return FALSE without touching the driver.
BOOL checkDspFunctionAllowed(int nId) {
    if (nId == DSP_FUNC_ALWAYS_1 || nId == DSP_FUNC_ALWAYS_2) {
        return TRUE;
    }
    if (nId < DSP_FUNC_VIRTUAL_SPEAKER || nId > DSP_FUNC_DOLBY_VIRTUAL_SPEAKER) {
        return FALSE;
    }
    // The order of the flags must match the order of the ids 1001 to 1005. Id 1004 gives index 3,
    // the headphone flag.
    int flags[5];
    getAnalogOutput(&flags[0], &flags[1], &flags[2], &flags[3], &flags[4]);
    int index = nId - DSP_FUNC_VIRTUAL_SPEAKER;
    if (flags[index] != 0) {
        return TRUE;
    }
    DWORD off = 0;
    switch (nId) {
    case DSP_FUNC_VIRTUAL_SPEAKER:
        accessVirtualSpeakerEnable(TRUE, &off);
        break;
    case DSP_FUNC_PLIIX:
        accessPLIIxEnable(TRUE, &off);
        break;
    case DSP_FUNC_NEO_PC:
        accessDTSNeoPCEnable(TRUE, &off);
        break;
    case DSP_FUNC_DOLBY_HEADPHONE:
        accessDolbyHeadphoneEnable(TRUE, &off);
        break;
    default:
        accessDolbyVirtualSpeakerEnable(TRUE, &off);
        break;
    }
    return FALSE;
}

// Names the channel codes of kVistaChannels plus 9; an unlisted code gives an empty name.
void getChannelName(CString* pName, int nCode) {
    switch (nCode) {
    case 2:
        *pName = L"2 CH";
        break;
    case 4:
        *pName = L"4 CH";
        break;
    case 6:
        *pName = L"5.1 CH";
        break;
    case 8:
        *pName = L"7.1 CH";
        break;
    case 9:
        *pName = L"SPDIF IN";
        break;
    default:
        pName->Empty();
        break;
    }
}

BOOL setSpdifOutputModeAndNotify(int nMode) {
    // Listeners are notified only after the driver has taken the mode; a refused one raises no
    // event.
    if (!Facade()->SetOutputFormat(nMode)) {
        return FALSE;
    }
    CDevEventInstance::GetInstance()->FireSettingChanged(nullptr, -1, CString());
    return TRUE;
}

int accessVistaMasterVolume(BOOL bSet, int* pPercent) {
    VDECKHANDLE handle = CVDeckFunc::GetDefaultDeviceHandle();
    if (handle == nullptr) {
        return 0;
    }
    float scalar = 0;
    if (bSet) {
        scalar = *pPercent / 100.0f;
        // Percentages outside 0 to 100 are held at the ends: 150 is sent as 1.0. The caller's
        // value is not corrected.
        scalar = scalar < 0.0f ? 0.0f : scalar > 1.0f ? 1.0f : scalar;
        return CVDeckFunc::s_VistaSetMasterVolumeScalar(handle, TRUE, &scalar);
    }
    // The same endpoint function reads when its flag is FALSE. The percentage is rounded, 0.336
    // giving 34, and is left alone if the call fails.
    int rc = CVDeckFunc::s_VistaSetMasterVolumeScalar(handle, FALSE, &scalar);
    if (rc) {
        *pPercent = static_cast<int>(scalar * 100 + 0.5f);
    }
    return rc;
}
int accessVistaMasterMute(BOOL bSet, BOOL* pMute) {
    VDECKHANDLE handle = CVDeckFunc::GetDefaultDeviceHandle();
    return handle == nullptr ? 0 : CVDeckFunc::s_VistaSetMasterVolumeMute(handle, bSet, pMute);
}
int accessVistaSpeakerChannel(BOOL bSet, int* pCode) {
    VDECKHANDLE handle = CVDeckFunc::GetDefaultDeviceHandle();
    return handle == nullptr ? 0 : CVDeckFunc::s_VistaSetSpeakerChannel(handle, bSet, pCode);
}
int getVistaSpeakerChannelCount() {
    // Equals the number of entries in kVistaChannels. The checks and the loop below repeat this 4,
    // so a longer table needs all of them changed.
    return 4;
}
int getVistaSpeakerChannelValue(int nIndex) {
    return nIndex >= 0 && nIndex < 4 ? kVistaChannels[nIndex] : -1;
}
int getVistaSpeakerChannelIndex() {
    // Returns the table position, so a code of 6 gives 2. Both an unreadable code and one missing
    // from the table give -1.
    int code = 0;
    if (!accessVistaSpeakerChannel(FALSE, &code)) {
        return -1;
    }
    for (int i = 0; i < 4; ++i) {
        if (kVistaChannels[i] == code) {
            return i;
        }
    }
    return -1;
}
BOOL setVistaSpeakerChannelIndex(int nIndex) {
    if (nIndex < 0 || nIndex >= 4) {
        return FALSE;
    }
    int code = kVistaChannels[nIndex];
    return accessVistaSpeakerChannel(TRUE, &code) != 0;
}

BOOL getCustomerSpdifValue(int* pValue) {
    wchar_t text[261] = {};
    ::GetPrivateProfileStringW(kCustomerSection, L"VAL_SPDIF", L"", text, 260, theApp.m_strIniPath);
    // Read as text rather than as a number so that a missing or blank key can be told apart from a
    // stored 0.
    if (text[0] == L'\0') {
        return FALSE;
    }
    *pValue = _wtoi(text);
    return TRUE;
}
BOOL readDdlUpmixPLIIx(int* pValue) {
    *pValue = static_cast<int>(::GetPrivateProfileIntW(kCustomerSection, L"DDL_UPMIX_PROLIIx", 0, theApp.m_strIniPath));
    return TRUE;
}
BOOL writeDdlUpmixPLIIx(int nValue) {
    CString text;
    text.Format(L"%d", nValue);
    return WriteIniString(theApp.m_strIniPath, kCustomerSection, L"DDL_UPMIX_PROLIIx", text);
}
BOOL setDdlUpmixPLIIx(int nValue) {
    // The cached value changes even when writing the INI file then fails; the return value speaks
    // for the file alone.
    g_nDdlUpmixPLIIx = nValue;
    return writeDdlUpmixPLIIx(nValue);
}
BOOL getDdlUpmixPLIIxCached(int* pValue) {
    *pValue = g_nDdlUpmixPLIIx;
    return TRUE;
}

// The driver's top value for the centre width, and the divisor of the 0-to-1 scale in both
// MusicParams functions, so it must not be 0.
int getPLIIxDimMaxValue() {
    if (g_nPLIIxDimMax != 0) {
        return g_nPLIIxDimMax;
    }
    DWORD value = 0;
    if (!Facade()->GetDriverValue("PLIIXDimMaxValue", &value)) {
        // A failed read is remembered as 14 and not repeated, whereas a reported 0 yields 14 for
        // this call only.
        g_nPLIIxDimMax = kDefaultPLIIxDimMax;
        return g_nPLIIxDimMax;
    }
    if (value == 0) {
        // Never a divisor; asked again next time.
        return kDefaultPLIIxDimMax;
    }
    g_nPLIIxDimMax = static_cast<int>(value);
    return g_nPLIIxDimMax;
}

// The centre maps to a width of 0 to the driver's maximum, the dimension to 0 to 7. Outside music
// mode both values are replaced by 0.5 and 0, on a write as well, and nothing is sent.
BOOL accessPLIIxMusicParams(float* pCenter, float* pDimension, BOOL bSet) {
    DWORD mode = 0;
    Facade()->GetPrologicIIxMode(&mode);
    if (!isMusicMode(static_cast<int>(mode))) {
        *pCenter = 0.5f;
        *pDimension = 0;
        return FALSE;
    }
    int max = getPLIIxDimMaxValue();
    DWORD dimension = 0, width = 0, panorama = 0;
    if (!bSet) {
        BOOL bRead = Facade()->GetPrologicIIxParams(&dimension, &width, &panorama);
        *pCenter = static_cast<float>(width) / static_cast<float>(max);
        *pDimension = static_cast<float>(dimension) / kMatrixDimensionSteps;
        return bRead;
    }
    // With a maximum of 14, a centre of 0.5 becomes 7. A dimension of 0.5 becomes 3.5, is rounded
    // to 4 and reads back as 4/7, about 0.57.
    DWORD a = RoundHalfUp(max * *pCenter);
    DWORD b = RoundHalfUp(kMatrixDimensionSteps * *pDimension);
    // Needed for the panorama, which must be sent along. The new values are already in a and b, so
    // overwriting the other two locals does no harm.
    Facade()->GetPrologicIIxParams(&dimension, &width, &panorama);
    return Facade()->SetPrologicIIxParams(b, a, panorama);
}

// The level uses the same maximum as PLIIx and is stored as the dimension; the centre gain goes to
// the driver unscaled.
BOOL accessDTSNeoPCMusicParams(float* pLevel, float* pCenter, BOOL bSet) {
    DWORD mode = 0;
    Facade()->GetNeoPCMode(&mode);
    if (!isMusicMode(static_cast<int>(mode))) {
        *pLevel = 0.5f;
        *pCenter = 0;
        return FALSE;
    }
    int max = getPLIIxDimMaxValue();
    if (bSet) {
        Facade()->SetNeoPCCenterGain(*pCenter);
        Facade()->SetNeoPCDimension(RoundHalfUp(max * *pLevel));
        float unused = 0;
        Facade()->GetNeoPCCenterGain(&unused);
        return TRUE;
    }
    float gain = 0;
    DWORD dimension = 0;
    // Either value counts as 0 when it cannot be read, and the function still returns TRUE.
    if (!Facade()->GetNeoPCCenterGain(&gain)) {
        gain = 0;
    }
    if (!Facade()->GetNeoPCDimension(&dimension)) {
        dimension = 0;
    }
    *pLevel = static_cast<float>(dimension) / static_cast<float>(max);
    *pCenter = gain;
    // A gain near 0.5 is shown as 3/7 and also written back, so a plain read can change the
    // driver's setting.
    if (gain >= 0.49f && gain < 0.52f) {
        // The panel's neutral centre is 3/7.
        *pCenter = 0.42857143f;
        Facade()->SetNeoPCCenterGain(*pCenter);
    }
    return TRUE;
}

// PLIIx is asked first and wins if both decoders are enabled. TRUE means that one of them is on,
// not that the inner call succeeded: outside music mode the caller gets 0.5 and 0 with TRUE.
BOOL accessUpmixMusicParams(float* p, float* q, BOOL bSet) {
    int enabled = 0;
    if (isPLIIxEnabled(&enabled) && enabled) {
        accessPLIIxMusicParams(p, q, bSet);
    } else if (isDTSNeoPCEnabled(&enabled) && enabled) {
        accessDTSNeoPCMusicParams(p, q, bSet);
    } else {
        return FALSE;
    }
    // Out-of-range readings fall to 0 rather than to the nearest end: 1.2 becomes 0, not 1.
    if (!bSet) {
        *p = *p < 0.0f || *p > 1.0f ? 0.0f : *p;
        *q = *q < 0.0f || *q > 1.0f ? 0.0f : *q;
    }
    return TRUE;
}

// Speakers lie in one plane: the height is 0.05 whatever the caller passes or the driver reports,
// and *pY is overwritten in both directions.
BOOL accessVirtualSpeakerPosition(BOOL bSet, int nSpeaker, float* pX, float* pY, float* pZ) {
    if (nSpeaker > 7) {
        return FALSE;
    }
    if (bSet) {
        *pY = 0.05f;
        return Facade()->SetSpeakerPosition(nSpeaker, *pX, 0.05f, *pZ);
    }
    BOOL bRead = Facade()->GetSpeakerPosition(nSpeaker, pX, pY, pZ);
    *pY = 0.05f;
    return bRead;
}

// The listener's height is held at 0 in the same way, slightly below the speakers' 0.05.
BOOL accessVirtualSpeakerListener(BOOL bSet, float* pX, float* pY, float* pZ) {
    if (bSet) {
        *pY = 0;
        return Facade()->SetHeadPosition(*pX, 0, *pZ);
    }
    BOOL bRead = Facade()->GetHeadPosition(pX, pY, pZ);
    *pY = 0;
    return bRead;
}

BOOL getVirtualSpeakerGain(BOOL bSet, int nSpeaker, int* pGain) {
    // Gains can only be read; a write request is refused.
    if (bSet || nSpeaker > 7) {
        return FALSE;
    }
    DWORD value = 0;
    // The word carries 16 fraction bits, which the signed division drops towards zero: 0x00018000
    // gives 1.
    if (!Facade()->GetSpeakerParam(nSpeaker, &value)) {
        return FALSE;
    }
    *pGain = static_cast<int>(value) / 65536;
    return TRUE;
}

}  // namespace CDspFuncSupport

void NotifySpdifEncoderState(HWND hWnd) {
    int mode = 0;
    if (!CDriverInstance2::GetInstance()->GetOutputFormat(&mode)) {
        return;
    }
    if (hWnd == nullptr) {
        // #32770 is the system's window class for dialogs, so the main window is looked up as a
        // dialog with the application's title. If there is none, nothing is posted.
        hWnd = ::FindWindowW(L"#32770", GetAppWindowTitle());
        if (hWnd == nullptr) {
            return;
        }
    }
    ::PostMessageW(hWnd, WM_SPDIF_ENCODER_STATE, mode == kSpdifDolbyDigitalLive || mode == kSpdifDts, 0);
}

// Cuts the id at each '&' and takes what follows a known key, so PCI and USB ids both work:
// "USB\VID_1234&PID_5678" gives vendor 1234 and device 5678. Outputs whose key is absent are left
// alone, and one hit is enough for TRUE.
BOOL SplitHardwareId(const CString& strId, CString* pVendor, CString* pDevice, CString* pSubsystem) {
    CString id = strId;
    id.MakeUpper();
    BOOL bVendor = FALSE, bDevice = FALSE, bSubsystem = FALSE;
    int start = 0;
    while (start <= id.GetLength() && !(bVendor && bDevice && bSubsystem)) {
        int end = id.Find(L'&', start);
        CString part = end < 0 ? id.Mid(start) : id.Mid(start, end - start);
        auto after = [&part](LPCWSTR key, CString* out) {
            // The key may stand anywhere in the part, which skips a bus prefix such as "PCI\" in
            // front of the first key.
            int at = part.Find(key);
            if (at < 0) {
                return FALSE;
            }
            *out = part.Mid(at + static_cast<int>(wcslen(key)));
            return TRUE;
        };
        if (after(L"DEV_", pDevice) || after(L"PID_", pDevice)) {
            bDevice = TRUE;
        } else if (after(L"VEN_", pVendor) || after(L"VID_", pVendor)) {
            bVendor = TRUE;
        } else if (after(L"SUBSYS_", pSubsystem)) {
            bSubsystem = TRUE;
        }
        if (end < 0) {
            break;
        }
        start = end + 1;
    }
    return bVendor || bDevice || bSubsystem;
}

BOOL ParseHardwareId(CString& strId) {
    // A failed driver read stores nothing, so the next call tries again. Once built, the string is
    // reused without asking the driver.
    if (g_strHardwareId.IsEmpty()) {
        CString id;
        if (!CDriverInstance2::GetInstance()->GetHardwareId(&id)) {
            return FALSE;
        }
        CString vendor, device, subsystem;
        // A key missing from the driver's id leaves its field empty, giving for example
        // "VEN_1234&DEV_5678&SUBSYS_".
        SplitHardwareId(id, &vendor, &device, &subsystem);
        g_strHardwareId.Format(L"VEN_%s&DEV_%s&SUBSYS_%s", vendor.GetString(), device.GetString(),
                               subsystem.GetString());
        g_strHardwareId.MakeUpper();
    }
    strId = g_strHardwareId;
    return !strId.IsEmpty();
}
