// CTiveoMusicHandler: the hot keys' switch lists and the jack decision.
#include "TiveoMusicHandler.h"

#include "DriverInstance2.h"
#include "DspFuncSupport.h"
#include "KestroAudioCenter.h"
#include "LxLog.h"
#include "LxAudio.h"

#include <cstdlib>
#include <iterator>

namespace {

CTiveoMusicHandler* g_pMusicHandler = nullptr;
// Stays set after DestroyInstance, so a handler made later does not register the exit hook a
// second time. The hook deletes whatever g_pMusicHandler holds at exit, so one registration covers
// every later instance.
bool g_bExitHookSet = false;

const wchar_t kJackSection[] = L"Tiveo";
const wchar_t kJackKey[] = L"JACK_STATUS";

// Front-panel headphone and jacks 1..4 in a jack status word.
constexpr DWORD kFrontHeadphoneBit = 0x20;

struct SampleRateRow {
    DWORD bit;
    const wchar_t* key;
};
// Table order is list order, and the bit doubles as the list value. A supported mask of 0xC gives
// two entries, 44K at position 0 and 48K at position 1.
const SampleRateRow kSampleRates[] = {
    {0x1, L"IDS_DSP_FUNC_TITLE_SPDIF_PCM_8K"},   {0x2, L"IDS_DSP_FUNC_TITLE_SPDIF_PCM_22K"},
    {0x4, L"IDS_DSP_FUNC_TITLE_SPDIF_PCM_44K"},  {0x8, L"IDS_DSP_FUNC_TITLE_SPDIF_PCM_48K"},
    {0x10, L"IDS_DSP_FUNC_TITLE_SPDIF_PCM_96K"}, {0x20, L"IDS_DSP_FUNC_TITLE_SPDIF_PCM_192K"},
};

// One possible analog output. The two keys are joined into the display name, testCode is the
// question put to querySpeakerCapability, and item holds what ApplyAnalogChannel sends to the
// device.
struct AnalogChannelRow {
    const wchar_t* firstKey;
    const wchar_t* secondKey;
    int testCode;
    TIVEO_ANALOG_CHANNEL_ITEM item;
};
// Rows 0..7; the availability rule and the jack decision speak of these rows.
const AnalogChannelRow kAnalogChannels[] = {
    {L"IDS_MUSIC_MAIN_HEADPHONE_RP", L"", 1, {0, 0, 0, 0}},
    {L"IDS_MUSIC_MAIN_HEADPHONE_FP", L"", 1, {0, 1, 0, 0}},
    {L"IDS_MUSIC_MAIN_HEADPHONE_RP_DOLBY", L"", 1, {0, 0, 1, 0}},
    {L"IDS_MUSIC_MAIN_HEADPHONE_FP_DOLBY", L"", 1, {0, 1, 1, 0}},
    {L"IDS_DSP_FUNC_TITLE_2CH", L"IDS_DSP_FUNC_TITLE_Speakers", 0x140004, {1, 0, 0, 0}},
    {L"IDS_DSP_FUNC_TITLE_4CH", L"IDS_DSP_FUNC_TITLE_Speakers", 3, {2, 0, 0, 0}},
    {L"IDS_DSP_FUNC_TITLE_6CH", L"IDS_DSP_FUNC_TITLE_Speakers", 6, {3, 0, 0, 0}},
    {L"IDS_DSP_FUNC_TITLE_8CH", L"IDS_DSP_FUNC_TITLE_Speakers", 7, {4, 0, 0, 0}},
};
// Must stay the index of the front-panel entry without Dolby in kAnalogChannels. The row numbers
// in IsRowAvailable and ChooseAnalogChannel depend on the table order in the same way.
constexpr int kFrontHeadphoneRow = 1;

// An empty key gives an empty text without a lookup, which is what the headphone rows rely on for
// their second key.
CString TextOf(const wchar_t* key) {
    return key[0] != L'\0' ? theApp.GetStringByKey(key) : CString();
}

CString JoinTexts(const wchar_t* firstKey, const wchar_t* secondKey) {
    CString name;
    name.Format(L"%s %s", static_cast<LPCWSTR>(TextOf(firstKey)), static_cast<LPCWSTR>(TextOf(secondKey)));
    return name;
}

bool InRange(INT_PTR i, INT_PTR count) {
    return i >= 0 && i < count;
}

}  // namespace

CTiveoMusicHandler* CTiveoMusicHandler::GetInstance() {
    if (g_pMusicHandler == nullptr) {
        g_pMusicHandler = new CTiveoMusicHandler;
        if (!g_bExitHookSet) {
            g_bExitHookSet = true;
            std::atexit(&CTiveoMusicHandler::DestroyInstance);
        }
    }
    return g_pMusicHandler;
}

// Clearing the pointer lets GetInstance build a new handler, and makes the exit hook harmless
// after an earlier explicit call, since deleting null does nothing.
void CTiveoMusicHandler::DestroyInstance() {
    delete g_pMusicHandler;
    g_pMusicHandler = nullptr;
}

// Both statuses start from the saved word, or 0 when the key is absent, so the first jack reading
// is compared with the state last saved. The plug flags are not derived here; they stay false
// until SetJackStatus runs.
CTiveoMusicHandler::CTiveoMusicHandler() {
    m_dwJackStatus = static_cast<DWORD>(::GetPrivateProfileIntW(kJackSection, kJackKey, 0, theApp.m_strIniPath));
    m_dwPrevJackStatus = m_dwJackStatus;
}

CTiveoMusicHandler::~CTiveoMusicHandler() = default;

void CTiveoMusicHandler::BuildSwitchLists() {
    BuildSampleRateList();
    BuildAnalogChannelList();
    BuildSwitchList(m_smartVolumeNames, m_smartVolumeValues, L"IDS_STATUS_SMART_VOLUME");
    BuildSwitchList(m_muteNames, m_muteValues, L"IDS_VOLUME_MUTE");
}

// Names and values are filled in step, so one position serves both. When the device gives no mask
// both lists stay empty and GetCurrentSampleRateIndex returns -1.
void CTiveoMusicHandler::BuildSampleRateList() {
    m_sampleRateNames.RemoveAll();
    m_sampleRateValues.RemoveAll();
    DWORD mask = 0;
    if (!CDriverInstance2::GetInstance()->GetSupportedSampleRates(&mask)) {
        LXLOG(L"[CTiveoMusicHandler::BuildSampleRateList] no supported rates");
        return;
    }
    for (const SampleRateRow& row : kSampleRates) {
        if (mask & row.bit) {
            m_sampleRateNames.Add(TextOf(row.key));
            m_sampleRateValues.Add(row.bit);
        }
    }
}

// The three arrays run in parallel. The table row is kept for each entry because positions shift
// when the device lacks a row: without row 1, position 1 holds row 2. The jack reading comes last,
// since applying its decision searches the lists filled here.
void CTiveoMusicHandler::BuildAnalogChannelList() {
    m_analogChannelNames.RemoveAll();
    m_analogChannelItems.RemoveAll();
    m_analogChannelRows.RemoveAll();
    for (int row = 0; row < static_cast<int>(std::size(kAnalogChannels)); ++row) {
        const AnalogChannelRow& r = kAnalogChannels[row];
        if (CDspFuncSupport::querySpeakerCapability(r.testCode)) {
            m_analogChannelNames.Add(JoinTexts(r.firstKey, r.secondKey));
            m_analogChannelItems.Add(r.item);
            m_analogChannelRows.Add(static_cast<DWORD>(row));
        }
    }
    LxJackChangeInfo jacks{};
    if (!CDriverInstance2::GetInstance()->GetJackChange(reinterpret_cast<BYTE*>(&jacks), sizeof(jacks))) {
        LXLOG(L"[CTiveoMusicHandler::BuildAnalogChannelList] no jack reading, status 0x%lx kept", m_dwJackStatus);
        return;
    }
    // The jacks as the user left them keep the output as the user left it.
    const DWORD status = jacks.values[3];
    // The comparison is evaluated before the call overwrites m_dwJackStatus. With 0x1 saved, a
    // reading of 0x1 only refreshes the flags, while 0x3 also lets the jack decision change the
    // output.
    SetJackStatus(status, status != m_dwJackStatus);
}

// "On" goes to position 0 and "off" to position 1. The Find functions fall back to position 0, so
// changing this order changes what an unknown value maps to.
void CTiveoMusicHandler::BuildSwitchList(CStringArray& names, CDWordArray& values, LPCWSTR pszKey) {
    names.RemoveAll();
    values.RemoveAll();
    names.Add(JoinTexts(pszKey, L"IDS_TIVEO_SWITCH_ON"));
    values.Add(1);
    names.Add(JoinTexts(pszKey, L"IDS_TIVEO_SWITCH_OFF"));
    values.Add(0);
}

int CTiveoMusicHandler::GetSampleRateCount() const {
    return static_cast<int>(m_sampleRateValues.GetSize());
}

bool CTiveoMusicHandler::GetSampleRateName(CString& name, int i) const {
    if (!InRange(i, m_sampleRateNames.GetSize())) {
        return false;
    }
    name = m_sampleRateNames[i];
    return true;
}

bool CTiveoMusicHandler::GetSampleRateValue(DWORD& value, int i) const {
    if (!InRange(i, m_sampleRateValues.GetSize())) {
        return false;
    }
    value = m_sampleRateValues[i];
    return true;
}

// The device's rate must equal a listed bit exactly; a rate that the supported mask left out gives
// -1.
int CTiveoMusicHandler::GetCurrentSampleRateIndex() const {
    DWORD rate = 0;
    if (m_sampleRateValues.IsEmpty() || !CDriverInstance2::GetInstance()->GetSampleRate(&rate)) {
        return -1;
    }
    for (int i = 0; i < GetSampleRateCount(); ++i) {
        if (m_sampleRateValues[i] == rate) {
            return i;
        }
    }
    return -1;
}

int CTiveoMusicHandler::GetAnalogChannelCount() const {
    return static_cast<int>(m_analogChannelItems.GetSize());
}

bool CTiveoMusicHandler::GetAnalogChannelName(CString& name, int i) const {
    if (!InRange(i, m_analogChannelNames.GetSize())) {
        return false;
    }
    name = m_analogChannelNames[i];
    return true;
}

// Hands out a pointer into the list's own storage, so it holds only until BuildAnalogChannelList
// empties and refills the array.
bool CTiveoMusicHandler::GetAnalogChannelItem(const TIVEO_ANALOG_CHANNEL_ITEM** item, int i) const {
    if (item == nullptr || !InRange(i, m_analogChannelItems.GetSize())) {
        return false;
    }
    *item = &m_analogChannelItems[i];
    return true;
}

bool CTiveoMusicHandler::IsAnalogChannelAvailable(int i) const {
    return InRange(i, m_analogChannelRows.GetSize()) && IsRowAvailable(static_cast<int>(m_analogChannelRows[i]));
}

// Rows 1 and 3 depend on the front headphone alone. The others need jack 1, and the speaker rows
// need one more jack for each step up. With only jacks 1 and 2 plugged, rows 0, 2, 4 and 5 are
// available and 6 and 7 are not.
bool CTiveoMusicHandler::IsRowAvailable(int nRow) const {
    if (nRow == 1 || nRow == 3) {
        return m_bFrontHeadphone;
    }
    if (!m_bJack[0]) {
        return false;
    }
    switch (nRow) {
    case 0:
    case 2:
    case 4:
        return true;
    case 5:
        return m_bJack[1];
    case 6:
        return m_bJack[1] && m_bJack[2];
    case 7:
        return m_bJack[1] && m_bJack[2] && m_bJack[3];
    default:
        return false;
    }
}

// Speaker types match on the type alone. Type 0 is shared by four rows, so the two device flags
// tell them apart: front panel 1 with Dolby 0 finds the entry of row 1, if the list has it.
int CTiveoMusicHandler::FindAnalogChannelIndex(int nOutputType) const {
    CDriverInstance2* facade = CDriverInstance2::GetInstance();
    int frontPanel = 0;
    DWORD dolbyHeadphone = 0;
    facade->GetFrontPanelEnable(&frontPanel);
    facade->GetDolbyHeadphoneEnable(&dolbyHeadphone);
    for (int i = 0; i < GetAnalogChannelCount(); ++i) {
        const TIVEO_ANALOG_CHANNEL_ITEM& item = m_analogChannelItems[i];
        if (item.nOutputType != nOutputType) {
            continue;
        }
        if (nOutputType != 0 ||
            (item.bFrontPanel == frontPanel && item.bDolbyHeadphone == static_cast<int>(dolbyHeadphone))) {
            return i;
        }
    }
    return -1;
}

int CTiveoMusicHandler::GetCurrentAnalogChannelIndex() const {
    return FindAnalogChannelIndex(CDspFuncSupport::getAnalogChannelIndex());
}

// The output type goes first, and a refusal leaves both flags untouched. Each flag is written only
// when it could be read and differs from the entry. The result reports the position and the output
// type, not the flag writes.
bool CTiveoMusicHandler::ApplyAnalogChannel(int i) {
    const TIVEO_ANALOG_CHANNEL_ITEM* item = nullptr;
    if (!GetAnalogChannelItem(&item, i)) {
        return false;
    }
    if (!CDspFuncSupport::setAnalogChannelByType(item->nOutputType)) {
        LXLOG(L"[CTiveoMusicHandler::ApplyAnalogChannel] output type %d refused", item->nOutputType);
        return false;
    }
    CDriverInstance2* facade = CDriverInstance2::GetInstance();
    int frontPanel = 0;
    if (facade->GetFrontPanelEnable(&frontPanel) && frontPanel != item->bFrontPanel) {
        facade->SetFrontPanelEnable(item->bFrontPanel);
    }
    DWORD dolbyHeadphone = 0;
    if (facade->GetDolbyHeadphoneEnable(&dolbyHeadphone) && static_cast<int>(dolbyHeadphone) != item->bDolbyHeadphone) {
        facade->SetDolbyHeadphoneEnable(item->bDolbyHeadphone);
    }
    return true;
}

int CTiveoMusicHandler::GetSmartVolumeStateCount() const {
    return static_cast<int>(m_smartVolumeValues.GetSize());
}

bool CTiveoMusicHandler::GetSmartVolumeStateName(CString& name, int i) const {
    if (!InRange(i, m_smartVolumeNames.GetSize())) {
        return false;
    }
    name = m_smartVolumeNames[i];
    return true;
}

int CTiveoMusicHandler::GetSmartVolumeStateValue(int i) const {
    return InRange(i, m_smartVolumeValues.GetSize()) ? static_cast<int>(m_smartVolumeValues[i]) : -1;
}

// Position 0 is the "on" entry once the list is built. An empty list also gives 0, so a caller
// still has to check the count or the result of the name lookup.
int CTiveoMusicHandler::FindSmartVolumeState(int value) const {
    for (int i = 0; i < GetSmartVolumeStateCount(); ++i) {
        if (static_cast<int>(m_smartVolumeValues[i]) == value) {
            return i;
        }
    }
    return 0;
}

int CTiveoMusicHandler::GetMuteStateCount() const {
    return static_cast<int>(m_muteValues.GetSize());
}

bool CTiveoMusicHandler::GetMuteStateName(CString& name, int i) const {
    if (!InRange(i, m_muteNames.GetSize())) {
        return false;
    }
    name = m_muteNames[i];
    return true;
}

int CTiveoMusicHandler::GetMuteStateValue(int i) const {
    return InRange(i, m_muteValues.GetSize()) ? static_cast<int>(m_muteValues[i]) : -1;
}

int CTiveoMusicHandler::FindMuteState(int value) const {
    for (int i = 0; i < GetMuteStateCount(); ++i) {
        if (static_cast<int>(m_muteValues[i]) == value) {
            return i;
        }
    }
    return 0;
}

// The order matters: the old word is saved before it is overwritten, and the flags are set before
// the decision, because ChooseAnalogChannel compares the previous word with the current flags. A
// status of 0x21 means front headphone and jack 1.
void CTiveoMusicHandler::SetJackStatus(DWORD dwStatus, bool bApply) {
    m_dwPrevJackStatus = m_dwJackStatus;
    m_dwJackStatus = dwStatus;
    SetPlugFlag(TIVEO_PLUG_FRONT_HEADPHONE, (dwStatus & kFrontHeadphoneBit) != 0);
    for (int jack = 0; jack < 4; ++jack) {
        SetPlugFlag(TIVEO_PLUG_JACK1 + jack, (dwStatus & (1u << jack)) != 0);
    }
    LXLOG(L"[CTiveoMusicHandler::SetJackStatus] 0x%lx -> 0x%lx%s", m_dwPrevJackStatus, m_dwJackStatus,
          bApply ? L", applying" : L"");
    if (bApply) {
        ApplyJackDecision();
    }
}

// Kinds map to array slots by offset, so 202 sets m_bJack[2], which is jack 3. Any other kind is
// ignored.
void CTiveoMusicHandler::SetPlugFlag(int nKind, bool bPlugged) {
    if (nKind == TIVEO_PLUG_FRONT_HEADPHONE) {
        m_bFrontHeadphone = bPlugged;
    } else if (nKind >= TIVEO_PLUG_JACK1 && nKind < TIVEO_PLUG_JACK1 + 4) {
        m_bJack[nKind - TIVEO_PLUG_JACK1] = bPlugged;
    }
}

// Written in decimal, so 0x21 is stored as 33, which the constructor reads back. SetJackStatus
// does not call this; saving is a separate step for the caller.
void CTiveoMusicHandler::SaveJackStatus() const {
    CString value;
    value.Format(L"%d", static_cast<int>(m_dwJackStatus));
    WriteIniString(theApp.m_strIniPath, kJackSection, kJackKey, value);
}

// Finds what changed by comparing the previous word with the current flags. From 0x1 to 0x3
// nothing was unplugged, so the jack count decides: row 5. From 0x7 to 0x3 a six-channel output is
// no longer served and row 5 follows, but a two-channel output is kept.
int CTiveoMusicHandler::ChooseAnalogChannel() const {
    const DWORD old = m_dwPrevJackStatus;
    const bool oldFront = (old & kFrontHeadphoneBit) != 0;
    bool rearUnplugged = false;
    for (int jack = 0; jack < 4; ++jack) {
        rearUnplugged = rearUnplugged || ((old & (1u << jack)) != 0 && !m_bJack[jack]);
    }
    if ((oldFront && !m_bFrontHeadphone) || rearUnplugged) {
        // An output the jacks left still serves: keep it.
        if (IsAnalogChannelAvailable(GetCurrentAnalogChannelIndex())) {
            return -1;
        }
    }
    // The front headphone wins when it was just plugged in, or when it is still in and a rear jack
    // was pulled. If it was already in and a rear jack is added, as from 0x20 to 0x21, the rear
    // jacks decide and row 0 results.
    if (m_bFrontHeadphone && (!oldFront || rearUnplugged)) {
        return kFrontHeadphoneRow;
    }
    if (!m_bJack[0]) {
        return -1;
    }
    if (!m_bJack[1]) {
        return 0;
    }
    // Jack 4 without jack 3 fits no speaker row, so the choice falls back to row 0, the rear
    // headphone.
    if (!m_bJack[2]) {
        return m_bJack[3] ? 0 : 5;
    }
    return m_bJack[3] ? 7 : 6;
}

// ChooseAnalogChannel answers with a table row while ApplyAnalogChannel takes a list position, so
// the row is looked up in m_analogChannelRows first.
void CTiveoMusicHandler::ApplyJackDecision() {
    const int row = ChooseAnalogChannel();
    if (row < 0) {
        return;
    }
    // The entry of the row; a row the device does not take applies nothing.
    for (int i = 0; i < GetAnalogChannelCount(); ++i) {
        if (static_cast<int>(m_analogChannelRows[i]) == row) {
            ApplyAnalogChannel(i);
            return;
        }
    }
    LXLOG(L"[CTiveoMusicHandler::ApplyJackDecision] row %d is not in the device's list", row);
}
