/*
 * Keeps eight channel levels in 16.16 fixed point, exchanges them with the device as whole
 * decibels and lists the channels the speaker layout has. Reload reads both, while the setters
 * change the member array first and then write it out through AccessChannelLevels. The channel map
 * is packed, channel numbers first and -1 after them, which GetChannelCount relies on.
 */
#include "SpkAdvanceFunc.h"

#include "DriverInstance2.h"
#include "LxLog.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr int kFixedOne = 65536;
const wchar_t* const kChannelNames[CSpkAdvanceFunc::CHANNELS] = {L"LEFT", L"RIGHT", L"CENTER", L"WOOFER",
                                                                 L"Ls",   L"Rs",    L"Lb",     L"Rb"};

// The speaker layout of a configuration code, 0 for a code with none.
int LayoutOfSpeakerConfig(int nConfig) {
    // The low byte picks the case, so 0x140004 counts as 4 and gives layout 2. The whole value
    // matters just for 20, whose low byte matches no case.
    switch (nConfig & 0xFF) {
    case 1:
        return 1;
    case 3:
    case 5:
        return 4;
    case 4:
        return 2;
    case 6:
        return 6;
    case 7:
        return 8;
    default:
        return nConfig == 20 ? 3 : 0;
    }
}

BOOL IsChannel(int nChannel) {
    return nChannel >= 0 && nChannel < CSpkAdvanceFunc::CHANNELS;
}

}  // namespace

CSpkAdvanceFunc::CSpkAdvanceFunc() {
    ResetChannelMap();
}

void CSpkAdvanceFunc::GetChannelName(CString* out, int nChannel) const {
    *out = IsChannel(nChannel) ? kChannelNames[nChannel] : L"";
}

void CSpkAdvanceFunc::ResetChannelMap() {
    for (int c = 0; c < CHANNELS; ++c) {
        m_bPresent[c] = FALSE;
        m_nChannelMap[c] = -1;
    }
}

void CSpkAdvanceFunc::Reload() {
    AccessChannelLevels(FALSE, m_nLevels);
    int nConfig = 0;
    CDriverInstance2::GetInstance()->GetSpeakerConfig(&nConfig);
    const int nLayout = LayoutOfSpeakerConfig(nConfig);
    if (nLayout == 0) {
        LXLOG(L"[CSpkAdvanceFunc::Reload] speaker configuration 0x%X has no layout; the channel map stays\n", nConfig);
        return;
    }
    BuildChannelMap(nLayout);
}

int CSpkAdvanceFunc::GetChannelCount() const {
    int n = 0;
    while (n < CHANNELS && IsChannel(m_nChannelMap[n]))
        ++n;
    return n;
}

int CSpkAdvanceFunc::GetLevelDb(int nChannel) const {
    if (!IsChannel(nChannel))
        return 0;
    // Nearest whole decibel, so a stored -40 reads -40.
    return static_cast<int>(std::lround(static_cast<double>(m_nLevels[nChannel]) / kFixedOne));
}

void CSpkAdvanceFunc::SetLevelDb(int nChannel, int nDb) {
    if (!IsChannel(nChannel))
        return;
    // SetLevelDb(2, -40) stores -96 * 65536 = -6291456. The next read from the device clamps at
    // the floor, so the level then shows as -40.
    m_nLevels[nChannel] = (nDb <= LEVEL_FLOOR_DB ? LEVEL_OFF_DB : nDb) * kFixedOne;
    AccessChannelLevels(TRUE, m_nLevels);
}

void CSpkAdvanceFunc::ResetLevels() {
    int levels[CHANNELS] = {};
    // The local array is a probe: if the read fails, the stored levels stay and nothing is
    // written.
    if (!AccessChannelLevels(FALSE, levels))
        return;
    std::fill(m_nLevels, m_nLevels + CHANNELS, 0);
    AccessChannelLevels(TRUE, m_nLevels);
}

BOOL CSpkAdvanceFunc::AccessChannelLevels(BOOL bSet, int levels[CHANNELS]) {
    CDriverInstance2* pFacade = CDriverInstance2::GetInstance();
    BOOL bResult = FALSE;
    for (int c = 0; c < CHANNELS; ++c) {
        if (bSet) {
            const int nDb = levels[c] / kFixedOne;
            bResult = pFacade->SetChannelLevel(c, nDb <= LEVEL_FLOOR_DB ? LEVEL_OFF_DB : nDb);
        } else {
            int nDb = 0;
            bResult = pFacade->GetChannelLevel(c, &nDb);
            levels[c] = std::max(nDb, static_cast<int>(LEVEL_FLOOR_DB)) * kFixedOne;
        }
    }
    return bResult;
}

void CSpkAdvanceFunc::BuildChannelMap(int nLayout) {
    const BOOL bFull = nLayout >= 6;
    m_bPresent[0] = m_bPresent[1] = TRUE;
    m_bPresent[2] = bFull;
    m_bPresent[3] = bFull || nLayout == 3 || nLayout == 5;
    m_bPresent[4] = m_bPresent[5] = nLayout >= 4;
    m_bPresent[6] = m_bPresent[7] = nLayout >= 8;
    int n = 0;
    for (int c = 0; c < CHANNELS; ++c) {
        if (m_bPresent[c])
            m_nChannelMap[n++] = c;
    }
    // Layout 4 has channels 0, 1, 4 and 5, so the map becomes 0, 1, 4, 5, -1, -1, -1, -1 and the
    // count 4.
    std::fill(m_nChannelMap + n, m_nChannelMap + CHANNELS, -1);
}
