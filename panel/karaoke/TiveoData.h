// One karaoke preset: for each stage of the DSP's karaoke chain whether it
// is on, which profile it uses and its values, plus the special effects kept
// with the preset. Setters send through the facade's karaoke wrappers.
#pragma once

#include <afx.h>

#include "TiveoPresetFormat.h"

// The six stages in chain order, indexes of m_bStageTouched.
const int TIVEO_STAGE_COUNT = 6;

class CTiveoData {
public:
    CTiveoData() = default;
    CTiveoData(const CTiveoData&) = delete;
    CTiveoData& operator=(const CTiveoData&) = delete;

    BOOL AccessHPEnable(BOOL* pValue, BOOL bGet);
    BOOL AccessHPProfileIndex(int* pValue, BOOL bGet);
    BOOL AccessHPCentreFrequency(int* pValue, BOOL bGet);
    BOOL AccessLPEnable(BOOL* pValue, BOOL bGet);
    BOOL AccessLPProfileIndex(int* pValue, BOOL bGet);
    BOOL AccessLPCentreFrequency(int* pValue, BOOL bGet);
    BOOL AccessCompressorEnable(BOOL* pValue, BOOL bGet);
    BOOL AccessCompressorProfileIndex(int* pValue, BOOL bGet);
    BOOL AccessCompressorThreshold(int* pValue, BOOL bGet);
    BOOL AccessCompressorRatio(int* pValue, BOOL bGet);
    BOOL AccessCompressorAttack(int* pValue, BOOL bGet);
    BOOL AccessCompressorRelease(int* pValue, BOOL bGet);
    BOOL AccessCompressorSoftKnee(int* pValue, BOOL bGet);
    BOOL AccessDynamicBoostEnable(BOOL* pValue, BOOL bGet);
    BOOL AccessDynamicBoostProfileIndex(int* pValue, BOOL bGet);
    BOOL AccessDynamicBoostThreshold(int* pValue, BOOL bGet);
    BOOL AccessDynamicBoostRatio(float* pValue, BOOL bGet);
    BOOL AccessDynamicBoostAttack(int* pValue, BOOL bGet);
    BOOL AccessDynamicBoostRelease(int* pValue, BOOL bGet);
    BOOL AccessDynamicBoostSoftKnee(int* pValue, BOOL bGet);
    BOOL AccessEQEnable(BOOL* pValue, BOOL bGet);
    BOOL AccessEQProfileIndex(int* pValue, BOOL bGet);
    // FALSE for a band above 9, with nothing sent or stored.
    BOOL AccessEQBand(float* pValue, UINT nBand, BOOL bGet);
    BOOL AccessReverbEnable(BOOL* pValue, BOOL bGet);
    BOOL AccessReverbProfileIndex(int* pValue, BOOL bGet);
    BOOL AccessReverbReverb(int* pValue, BOOL bGet);
    BOOL AccessReverbReverbDelay(float* pValue, BOOL bGet);
    BOOL AccessReverbReflections(int* pValue, BOOL bGet);
    BOOL AccessReverbReflectionsDelay(float* pValue, BOOL bGet);
    BOOL AccessReverbDecayTime(float* pValue, BOOL bGet);
    BOOL AccessReverbDecayRatio(float* pValue, BOOL bGet);
    BOOL AccessReverbHFReference(int* pValue, BOOL bGet);
    BOOL AccessReverbDiffusion(int* pValue, BOOL bGet);
    BOOL AccessReverbDensity(int* pValue, BOOL bGet);
    BOOL AccessReverbRoom(int* pValue, BOOL bGet);
    BOOL AccessReverbRoomHF(int* pValue, BOOL bGet);
    BOOL AccessReverbRoomRolloffFactor(float* pValue, BOOL bGet);
    BOOL AccessSpecialEnable(BOOL* pValue, BOOL bGet);
    // The selector 0..3; anything else is stored, or read back, as 0.
    BOOL AccessSpecialIndex(int* pValue, BOOL bGet);
    BOOL AccessTremoloSpeed(int* pValue, BOOL bGet);
    BOOL AccessTremoloTremble(int* pValue, BOOL bGet);
    BOOL AccessAsymmetricClipGain(int* pValue, BOOL bGet);
    BOOL AccessAsymmetricClipDCOffset(int* pValue, BOOL bGet);
    BOOL AccessExpanderThreshold(int* pValue, BOOL bGet);
    BOOL AccessExpanderRatio(int* pValue, BOOL bGet);
    BOOL AccessExpanderAttack(int* pValue, BOOL bGet);
    BOOL AccessExpanderRelease(int* pValue, BOOL bGet);
    BOOL AccessExpanderSoftKnee(int* pValue, BOOL bGet);
    BOOL AccessSpecialLPCentreFrequency(int* pValue, BOOL bGet);
    BOOL AccessSpecialLPQ(int* pValue, BOOL bGet);

    // Blocks of a group's values in field order; FALSE for NULL.
    BOOL AccessHPParams(TiveoFilterValues* pBlock, BOOL bGet);
    BOOL AccessLPParams(TiveoFilterValues* pBlock, BOOL bGet);
    BOOL AccessCompressorParams(TiveoCompressorValues* pBlock, BOOL bGet);
    BOOL AccessDynamicBoostParams(TiveoDynamicBoostValues* pBlock, BOOL bGet);
    BOOL AccessEQBands(TiveoEQValues* pBlock, BOOL bGet);
    BOOL AccessReverbParams(TiveoReverbValues* pBlock, BOOL bGet);

    CString GetFilePath() const { return m_strFilePath; }
    void SetFilePath(const CString& path) { m_strFilePath = path; }
    CString GetName();
    void SetName(const CString& name);
    BOOL IsLoaded() const { return m_bLoaded; }
    BOOL IsModified() const { return m_bModified; }
    void SetModified(BOOL bModified) { m_bModified = bModified; }
    void ClearStageTouched();

    BOOL CopyFrom(const CTiveoData* pSource);
    BOOL IsSameAs(const CTiveoData* pOther) const;
    // Sends every stage in chain order; a factory id the profile store lacks
    // skips that stage's values and the chain goes on. Always FALSE.
    BOOL ApplyToDevice() const;
    // Fills the target from the driver; FALSE for NULL.
    static BOOL ReadFromDevice(CTiveoData* pTarget);

    BOOL m_bStageTouched[TIVEO_STAGE_COUNT] = {};
    CString m_strFilePath;
    BOOL m_bLoaded = FALSE;
    BOOL m_bMaster = FALSE;
    BOOL m_bModified = FALSE;
    CString m_strName;
    TiveoPresetGroups m_groups;
};

// Between the panel's wide text and the core's UTF-16.
std::u16string ToU16(const CString& text);
CString FromU16(const std::u16string& text);
