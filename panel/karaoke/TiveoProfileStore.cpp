/*
 * Fills one profile list per effect type from disk and later carries the user's manual values from
 * the working preset back to their entry and file. Factory profiles are read before the manual
 * files, which puts the manual entry last in its list; the id assignment, the lookup and
 * WriteManualFile all rest on that position. LoadProfiles does not empty the lists first, so it is
 * meant to run once, before the save methods.
 */
#include "TiveoProfileStore.h"

#include "LxLog.h"
#include "TiveoData.h"
#include "TiveoPresetFile.h"
#include "TiveoPresetManager.h"

namespace {

CTiveoProfileStore* g_pProfileStore = nullptr;

// Only the values change; the entry keeps its id and name. An empty slot is left alone.
template <class V, class P>
void CopyValues(const TiveoGroup<V>& group, std::vector<std::unique_ptr<P>>& list, int position) {
    if (list[position]) {
        list[position]->values = group.values;
    }
}

}  // namespace

CTiveoProfileStore* CTiveoProfileStore::GetInstance() {
    if (g_pProfileStore == nullptr) {
        g_pProfileStore = new CTiveoProfileStore;
    }
    return g_pProfileStore;
}

void CTiveoProfileStore::DestroyInstance() {
    delete g_pProfileStore;
    g_pProfileStore = nullptr;
}

BOOL CTiveoProfileStore::LoadProfiles() {
    const CString factory = GetFactoryTiveoFolder();
    const CString manual = GetManualFolder();
    // Only a missing file is copied, so values the user saved earlier survive a restart.
    for (const char16_t* name : kTiveoManualFileNames) {
        CString target = manual + FromU16(name);
        if (::GetFileAttributesW(target) == INVALID_FILE_ATTRIBUTES) {
            ::CopyFileW(factory + FromU16(name), target, FALSE);
        }
    }
    // Dynamic boost is left out because its entry in kTiveoProfileFileNames is nullptr; its list
    // comes from the manual file alone.
    for (int type : {TIVEO_EFFECT_HP, TIVEO_EFFECT_LP, TIVEO_EFFECT_COMPRESSOR, TIVEO_EFFECT_EQ, TIVEO_EFFECT_REVERB}) {
        ReadProfileFile(factory + FromU16(kTiveoProfileFileNames[type]), this);
    }
    for (const char16_t* name : kTiveoManualFileNames) {
        ReadProfileFile(manual + FromU16(name), this);
    }
    for (int type : {TIVEO_EFFECT_HP, TIVEO_EFFECT_COMPRESSOR, TIVEO_EFFECT_LP, TIVEO_EFFECT_DYNAMIC_BOOST,
                     TIVEO_EFFECT_EQ, TIVEO_EFFECT_REVERB}) {
        // The check for zero matters: the last position of an empty list would be -1, which IdAt
        // does not catch.
        int count = m_lists.GetCount(type);
        if (count == 0) {
            LXLOG(L"CTiveoProfileStore::LoadProfiles: no %s profile and no manual file\n",
                  FromU16(kTiveoEffectNames[type]).GetString());
            continue;
        }
        *m_lists.IdAt(type, count - 1) = TIVEO_MANUAL_PROFILE_ID;
    }
    return TRUE;
}

BOOL CTiveoProfileStore::SaveManualProfile(int type) {
    CTiveoData* pWorking = CTiveoPresetManager::GetInstance()->GetCurrentPreset();
    if (pWorking == nullptr) {
        return FALSE;
    }
    if (type < 0 || type >= TIVEO_EFFECT_TYPES) {
        return TRUE;
    }
    const TiveoPresetGroups& g = pWorking->m_groups;
    // Indexed by effect type, so the order must follow the TIVEO_EFFECT_ numbers: hp 0, lp 1,
    // compressor 2, and so on.
    const int indexes[TIVEO_EFFECT_TYPES] = {g.hp.nIndex,           g.lp.nIndex, g.compressor.nIndex,
                                             g.dynamicBoost.nIndex, g.eq.nIndex, g.reverb.nIndex};
    if (!IsManualProfileIndex(indexes[type])) {
        return TRUE;
    }
    // A manual id without an exact match falls back to the last entry, so -1 comes back only for
    // an empty list.
    int position = m_lists.Find(type, indexes[type]);
    if (position < 0) {
        LXLOG(L"CTiveoProfileStore::SaveManualProfile: no manual %s entry\n",
              FromU16(kTiveoEffectNames[type]).GetString());
        return FALSE;
    }
    switch (type) {
    case TIVEO_EFFECT_HP:
        CopyValues(g.hp, m_lists.hp, position);
        break;
    case TIVEO_EFFECT_LP:
        CopyValues(g.lp, m_lists.lp, position);
        break;
    case TIVEO_EFFECT_COMPRESSOR:
        CopyValues(g.compressor, m_lists.compressor, position);
        break;
    case TIVEO_EFFECT_DYNAMIC_BOOST:
        CopyValues(g.dynamicBoost, m_lists.dynamicBoost, position);
        break;
    case TIVEO_EFFECT_EQ:
        CopyValues(g.eq, m_lists.eq, position);
        break;
    default:
        CopyValues(g.reverb, m_lists.reverb, position);
        break;
    }
    std::u16string text = TiveoBuildManualXml(type, m_lists, position);
    if (!text.empty()) {
        WriteScrambledTextFile(GetManualFolder() + FromU16(kTiveoManualFileNames[type]), FromU16(text));
    }
    return TRUE;
}

// Each result is ignored, so one effect without a manual entry does not keep the others from being
// saved.
void CTiveoProfileStore::SaveAllManualProfiles() {
    for (int type : {TIVEO_EFFECT_HP, TIVEO_EFFECT_COMPRESSOR, TIVEO_EFFECT_LP, TIVEO_EFFECT_DYNAMIC_BOOST,
                     TIVEO_EFFECT_EQ, TIVEO_EFFECT_REVERB}) {
        SaveManualProfile(type);
    }
}

// For an empty list or an unknown type the position is -1; the builder answers that with empty
// text and no file is touched.
BOOL CTiveoProfileStore::WriteManualFile(int type) {
    std::u16string text = TiveoBuildManualXml(type, m_lists, m_lists.GetCount(type) - 1);
    if (!text.empty()) {
        WriteScrambledTextFile(GetManualFolder() + FromU16(kTiveoManualFileNames[type]), FromU16(text));
    }
    return TRUE;
}
