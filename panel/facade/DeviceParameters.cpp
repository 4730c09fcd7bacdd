/*
 * Reads and writes the settings as one flat sequence of values in a CArchive, with a version
 * number in front. Storing writes every item in a fixed order; loading follows the same order and
 * uses the version to skip items that older files lack. There are no tags or lengths for the
 * numbers, so both branches of Serialize must stay in step, item by item.
 */
#include "DeviceParameters.h"

// The schema number 1 is MFC's own and separate from kVersion, which Serialize writes and tests
// itself.
IMPLEMENT_SERIAL(CDeviceParameters, CObject, 1)

namespace {

// R1..R9 travel in the order R1, R2, R3, R4, R6, R7, R5, R8, R9.
const int kReservedFileOrder[9] = {0, 1, 2, 3, 5, 6, 4, 7, 8};

// No element count is written, so the array's size is part of the file format.
template <class T, int N>
void Store(CArchive& ar, const T (&values)[N]) {
    for (const T& value : values) {
        ar << value;
    }
}

template <class T, int N>
void Load(CArchive& ar, T (&values)[N]) {
    for (T& value : values) {
        ar >> value;
    }
}

}  // namespace

void CDeviceParameters::Serialize(CArchive& ar) {
    if (ar.IsStoring()) {
        ar << kVersion << m_strReserved1 << m_nSpeakerConfig << m_nSpdifOutputFormat << m_nVirtualSpeakerEnable;
        ar << m_fHeadX << m_fHeadY << m_fHeadZ;
        for (int i = 0; i < 8; ++i) {
            ar << m_fSpeakerX[i] << m_fSpeakerY[i] << m_fSpeakerZ[i];
        }
        ar << m_nRoomEffectEnable << m_nEnvironment << m_nEnvironmentSize << m_nEQEnable << m_nEQMode;
        Store(ar, m_nEQBands);
        ar << m_nKaraokeEnable;
        Store(ar, m_nReserved1);
        ar << m_nMicEffectEnable << m_nMicEchoLevel << m_nMicEffectGain << m_nMagicVoiceType;
        ar << m_nDolbyHeadphoneEnable << m_nDolbyHeadphoneRoom << m_nKernLibHeadphoneEnable << m_nKernLibHeadphoneMode;
        ar << m_nNeoPCEnable << m_nNeoPCMode << m_fNeoPCCenterGain << m_nNeoPCDimension;
        ar << m_nPLIIxEnable << m_nPLIIxMode << m_nPLIIxDimension << m_nPLIIxCenterWidth << m_nPLIIxPanorama;
        ar << m_nDVSEnable << m_nDVSMode << m_nKernLibVirtualSpeakerEnable << m_nKernLibVirtualSpeakerMode;
        ar << m_nFlexBassEnable << m_nReserved2;
        Store(ar, m_nReserved3);
        Store(ar, m_nChannelLevels);
        // The fifth value written is element 5 (R6), and element 4 (R5) follows as the seventh.
        // Loading walks the same table, which puts each value back in its place.
        for (int index : kReservedFileOrder) {
            ar << m_nReservedR[index];
        }
        ar << m_nReserved4 << m_strReserved2;
        return;
    }

    // Items missing from an older file keep the values the object already had. CArchive throws
    // when the data ends early, leaving the items read so far overwritten.
    int version = 0;
    ar >> version >> m_strReserved1 >> m_nSpeakerConfig >> m_nSpdifOutputFormat >> m_nVirtualSpeakerEnable;
    ar >> m_fHeadX >> m_fHeadY >> m_fHeadZ;
    for (int i = 0; i < 8; ++i) {
        ar >> m_fSpeakerX[i] >> m_fSpeakerY[i] >> m_fSpeakerZ[i];
    }
    ar >> m_nRoomEffectEnable >> m_nEnvironment >> m_nEnvironmentSize >> m_nEQEnable >> m_nEQMode;
    if (m_nEnvironmentSize < 0) {
        m_nEnvironmentSize = 1;
    }
    if (version >= 14) {
        Load(ar, m_nEQBands);
    }
    ar >> m_nKaraokeEnable;
    Load(ar, m_nReserved1);
    if (version >= 15) {
        ar >> m_nMicEffectEnable >> m_nMicEchoLevel >> m_nMicEffectGain >> m_nMagicVoiceType;
    }
    ar >> m_nDolbyHeadphoneEnable >> m_nDolbyHeadphoneRoom;
    // Rooms run from 1 to 3; anything else becomes 3.
    if (m_nDolbyHeadphoneRoom < 1 || m_nDolbyHeadphoneRoom > 3) {
        m_nDolbyHeadphoneRoom = 3;
    }
    if (version >= 11) {
        ar >> m_nKernLibHeadphoneEnable >> m_nKernLibHeadphoneMode;
        if (m_nKernLibHeadphoneMode < 0 || m_nKernLibHeadphoneMode > 2) {
            m_nKernLibHeadphoneMode = 0;
        }
    }
    ar >> m_nNeoPCEnable >> m_nNeoPCMode >> m_fNeoPCCenterGain >> m_nNeoPCDimension;
    ar >> m_nPLIIxEnable >> m_nPLIIxMode >> m_nPLIIxDimension >> m_nPLIIxCenterWidth >> m_nPLIIxPanorama;
    ar >> m_nDVSEnable >> m_nDVSMode;
    // The cast turns a negative mode into a huge number, so -1 fails the upper test and becomes 5;
    // 4, 5 and 6 pass.
    if (static_cast<unsigned>(m_nDVSMode) < 4 || static_cast<unsigned>(m_nDVSMode) > 6) {
        m_nDVSMode = 5;
    }
    if (version >= 11) {
        ar >> m_nKernLibVirtualSpeakerEnable >> m_nKernLibVirtualSpeakerMode;
        if (static_cast<unsigned>(m_nKernLibVirtualSpeakerMode) > 2) {
            m_nKernLibVirtualSpeakerMode = 0;
        }
    }
    ar >> m_nFlexBassEnable >> m_nReserved2;
    Load(ar, m_nReserved3);
    // A version 11 file goes straight from m_nReserved3 to the m_nReservedR values.
    if (version >= 12) {
        Load(ar, m_nChannelLevels);
    }
    for (int index : kReservedFileOrder) {
        ar >> m_nReservedR[index];
    }
    if (version >= 14) {
        ar >> m_nReserved4 >> m_strReserved2;
    }
}
