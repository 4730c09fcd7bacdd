#include "WndSoundEffect.h"

#include "KestroAudioCenter.h"
#include "LxLog.h"
#include "PageSettings.h"
#include "SkinComboBox.h"

#include <algorithm>

namespace {

constexpr wchar_t kSection[] = L"LXI_EQ";
constexpr int kFixedOne = 65536;
constexpr int kBandLimit = 20 * kFixedOne;
constexpr int kNameChars = 260;

// Button order: the device's equalizer mode and the name it reports.
struct BuiltInPreset {
    int nEqMode;
    const wchar_t* pszName;
    short bands[CWndSoundEffect::BANDS];  // tenths of a dB, 30 Hz to 16 kHz
};
const BuiltInPreset kBuiltIn[CWndSoundEffect::BUILT_IN_PRESETS] = {
    {0, L"DEFAULT", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    {1, L"BASS", {112, 72, 28, 0, 0, -56, -100, -96, -16, -16}},
    {3, L"TREBLE", {-96, -108, -120, -60, 24, 76, 128, 132, 108, 140}},
    {2, L"DANCE", {52, 20, 0, -100, -48, -4, 56, 96, 116, 112}},
    {4, L"OPERA", {-60, 0, 44, 76, 92, 88, 48, 28, 24, 8}},
    {5, L"ROCK", {60, 28, -80, -120, -44, 32, 80, 104, 100, 68}},
    {6, L"SOFT ROCK", {52, 48, 20, -20, -76, -116, -44, 0, 44, 88}},
    {7, L"JAZZ", {-84, 60, 0, 80, -80, 96, -16, 128, 84, 8}},
    {10, L"CLASSIC", {0, 72, -8, -68, -124, -76, 0, 104, 44, -52}},
    {9, L"RAP", {-128, -92, -40, 20, 76, 116, 24, -112, -20, 84}},
    {8, L"METAL", {124, 72, -28, 44, 132, 80, 28, -28, 80, 116}},
    {11, L"HEAVY METAL", {-132, -80, 0, 56, 140, 44, -36, -72, -80, -96}},
};
constexpr wchar_t kUserDefine[] = L"USER DEFINE";

int ReadInt(const CString& path, const CString& key, int nDefault) {
    return ReadIniNumber(path, kSection, key, nDefault);
}

int ReadBand(const CString& path, const CString& key) {
    const int nValue = ReadInt(path, key, 0);
    if (nValue < -kBandLimit || nValue > kBandLimit)
        LXLOG(L"[CWndSoundEffect::LoadEqIni] %s = %d is outside +-20 dB; clamped\n", key.GetString(), nValue);
    return std::clamp(nValue, -kBandLimit, kBandLimit);
}

CString Number(int n) {
    CString text;
    text.Format(L"%d", n);
    return text;
}

CString NameKey(int i) {
    CString key;
    key.Format(L"EQITEMNAME%d", i);
    return key;
}

CString DataKey(const CString& nameKey, int j) {
    CString key;
    key.Format(L"%s_Data%d", nameKey.GetString(), j);
    return key;
}

CString GainKey(int j) {
    CString key;
    key.Format(L"ComboGain%d", j);
    return key;
}

}  // namespace

CWndSoundEffect::CWndSoundEffect() {
    for (int k = 0; k < BUILT_IN_PRESETS; ++k) {
        for (int j = 0; j < BANDS; ++j)
            m_aPresetBands[k][j] = kBuiltIn[k].bands[j] * kFixedOne / 10;
    }
}

CWndSoundEffect::~CWndSoundEffect() {
    if (m_pComboUser) {
        FreeListValues();
        delete m_pComboUser;
    }
    DeleteUserPresets();
}

CString CWndSoundEffect::GetCurrentEqName() {
    if (!m_bEqOn)
        return L"";
    if (m_nCurPreset >= 0 && m_nCurPreset < BUILT_IN_PRESETS)
        return kBuiltIn[m_nCurPreset].pszName;
    CString name = kUserDefine;
    const int nItem = m_nCurPreset - FIRST_USER_PRESET;
    if (m_pComboUser && nItem >= 0 && nItem < m_pComboUser->GetCount())
        m_pComboUser->GetLBText(nItem, &name);
    return name;
}

void CWndSoundEffect::DeleteUserPresets() {
    for (INT_PTR i = 0; i < m_arrUserPresets.GetSize(); ++i)
        delete m_arrUserPresets[i];
    m_arrUserPresets.RemoveAll();
}

void CWndSoundEffect::FreeListValues() {
    for (int i = 0; i < m_pComboUser->GetCount(); ++i) {
        delete[] reinterpret_cast<int*>(static_cast<DWORD_PTR>(m_pComboUser->GetItemData(i)));
        m_pComboUser->SetItemData(i, 0);
    }
}

void CWndSoundEffect::FillUserPresetList() {
    FreeListValues();
    m_pComboUser->ResetContent();
    for (INT_PTR i = 0; i < m_arrUserPresets.GetSize(); ++i) {
        const CEqData* pPreset = m_arrUserPresets[i];
        const int nItem = m_pComboUser->AddString(pPreset->m_strName);
        if (nItem < 0)
            continue;
        int* pValues = new int[BANDS];
        std::copy(pPreset->m_nBands, pPreset->m_nBands + BANDS, pValues);
        m_pComboUser->SetItemData(nItem, reinterpret_cast<DWORD_PTR>(pValues));
    }
    m_pComboUser->SetCurSel(-1);
}

void CWndSoundEffect::LoadEqIni() {
    int nCount = ReadInt(m_strIniPath, L"CustomerEQCount", 0);
    if (nCount < 0 || nCount > MAX_USER_PRESETS) {
        LXLOG(L"[CWndSoundEffect::LoadEqIni] CustomerEQCount %d; reading at most %d presets\n", nCount,
              static_cast<int>(MAX_USER_PRESETS));
        nCount = std::clamp(nCount, 0, static_cast<int>(MAX_USER_PRESETS));
    }
    DeleteUserPresets();

    m_nCurPreset = ReadInt(m_strIniPath, L"CurrentEQMode", m_nCurPreset);
    m_bCustom = m_nCurPreset < 0 || m_nCurPreset >= BUILT_IN_PRESETS;

    for (int i = 0; i < nCount; ++i) {
        const CString nameKey = NameKey(i);
        wchar_t name[kNameChars + 1] = {};
        ::GetPrivateProfileStringW(kSection, nameKey, L"", name, kNameChars + 1, m_strIniPath);
        if (name[0] == L'\0')
            continue;
        auto* pPreset = new CEqData;
        pPreset->m_strName = name;
        pPreset->m_strName.Replace(L"\\'", L"'");
        for (int j = 0; j < BANDS; ++j)
            pPreset->m_nBands[j] = ReadBand(m_strIniPath, DataKey(nameKey, j));
        m_arrUserPresets.Add(pPreset);
    }

    if (m_pComboUser) {
        FillUserPresetList();
        const int nSelect = ReadInt(m_strIniPath, L"ComboSelectMode", -1);
        if (nSelect >= -1 && nSelect < m_pComboUser->GetCount())
            m_pComboUser->SetCurSel(nSelect);
        else
            LXLOG(L"[CWndSoundEffect::LoadEqIni] ComboSelectMode %d names no preset; ignored\n", nSelect);
    }

    for (int j = 0; j < BANDS; ++j)
        m_aManualBands[j] = ReadBand(m_strIniPath, GainKey(j));
}

BOOL CWndSoundEffect::SaveEqIni() {
    if (m_strIniPath.IsEmpty())
        return FALSE;
    CStringArray keys;
    CStringArray values;
    auto put = [&](const CString& key, const CString& value) {
        keys.Add(key);
        values.Add(value);
    };
    put(L"CustomerEQCount", Number(static_cast<int>(m_arrUserPresets.GetSize())));
    put(L"CurrentEQMode", Number(m_nCurPreset));
    put(L"ComboSelectMode", Number(m_pComboUser ? m_pComboUser->GetCurSel() : -1));
    for (int j = 0; j < BANDS; ++j)
        put(GainKey(j), Number(m_aManualBands[j]));
    for (INT_PTR i = 0; i < m_arrUserPresets.GetSize(); ++i) {
        const CEqData* pPreset = m_arrUserPresets[i];
        if (pPreset->m_strName.IsEmpty())
            continue;
        const CString nameKey = NameKey(static_cast<int>(i));
        // The reader strips quotes around a value; the back slash keeps them.
        CString name = pPreset->m_strName;
        name.Replace(L"'", L"\\'");
        put(nameKey, name);
        for (int j = 0; j < BANDS; ++j)
            put(DataKey(nameKey, j), Number(pPreset->m_nBands[j]));
    }
    if (!WriteIniStrings(m_strIniPath, kSection, keys, values)) {
        LXLOG(L"[CWndSoundEffect::SaveEqIni] cannot write %s\n", m_strIniPath.GetString());
        return FALSE;
    }
    return TRUE;
}

void CWndSoundEffect::ApplyModelEqPreset(int nPreviousMode, int nNewMode) {
    if (nPreviousMode < 0 && nNewMode >= 0) {
        m_bSavedCustom = m_bCustom;
        m_nSavedPreset = m_nCurPreset;
        m_bSaved = TRUE;
    } else if (nPreviousMode >= 0 && nNewMode < 0 && m_bSaved) {
        m_bCustom = m_bSavedCustom;
        m_nCurPreset = m_nSavedPreset;
        m_bSaved = FALSE;
    }
}
