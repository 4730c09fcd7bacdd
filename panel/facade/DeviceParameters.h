// A snapshot of the card's effect and speaker settings: the format of every
// parameter file of the control panel (application modes, the start-up
// backup, the parameter dialog's files).
#pragma once

#include <afx.h>

class CDeviceParameters : public CObject {
    DECLARE_SERIAL(CDeviceParameters)
public:
    // The version every store writes.
    static const int kVersion = 15;

    CDeviceParameters() = default;
    // Stores every item (version 15), or loads the items the file's version
    // has, replacing the out-of-range values of the checked ones.
    void Serialize(CArchive& ar) override;

    CString m_strReserved1;
    int m_nSpeakerConfig = 0;
    int m_nSpdifOutputFormat = 0;
    int m_nVirtualSpeakerEnable = 0;
    float m_fHeadX = 0, m_fHeadY = 0, m_fHeadZ = 0;
    float m_fSpeakerX[8] = {};
    float m_fSpeakerY[8] = {};
    float m_fSpeakerZ[8] = {};
    int m_nRoomEffectEnable = 0;
    int m_nEnvironment = 0;
    int m_nEnvironmentSize = 0;
    int m_nEQEnable = 0;
    int m_nEQMode = 0;
    int m_nEQBands[10] = {};
    int m_nKaraokeEnable = 0;
    int m_nReserved1[4] = {};
    int m_nMicEffectEnable = 0;
    int m_nMicEchoLevel = 0;
    int m_nMicEffectGain = 0;
    int m_nMagicVoiceType = 0;
    int m_nDolbyHeadphoneEnable = 0;
    int m_nDolbyHeadphoneRoom = 0;
    int m_nKernLibHeadphoneEnable = 0;
    int m_nKernLibHeadphoneMode = 0;
    int m_nNeoPCEnable = 0;
    int m_nNeoPCMode = 0;
    float m_fNeoPCCenterGain = 0;  // the panel's convention: 1.0 - the library's
    int m_nNeoPCDimension = 0;
    int m_nPLIIxEnable = 0;
    int m_nPLIIxMode = 0;
    int m_nPLIIxDimension = 0;
    int m_nPLIIxCenterWidth = 0;
    int m_nPLIIxPanorama = 0;
    int m_nDVSEnable = 0;
    int m_nDVSMode = 0;
    int m_nKernLibVirtualSpeakerEnable = 0;
    int m_nKernLibVirtualSpeakerMode = 0;
    int m_nFlexBassEnable = 0;
    int m_nReserved2 = 0;
    int m_nReserved3[8] = {};
    int m_nReservedR[9] = {};  // R1 to R9
    int m_nChannelLevels[8] = {};
    int m_nReserved4 = 0;
    CString m_strReserved2;
};
