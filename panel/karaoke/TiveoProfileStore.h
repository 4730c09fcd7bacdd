// The factory and manual effect profiles, one list per karaoke effect type:
// filled once at start-up from the factory .profile files and the user's
// .manual files; the manual entries are kept in their files.
#pragma once

#include <afx.h>

#include "TiveoPresetFormat.h"

class CTiveoProfileStore {
public:
    static CTiveoProfileStore* GetInstance();
    static void DestroyInstance();

    // Copies missing .manual files from the factory folder, reads the
    // factory profiles and the manual files, and gives each list's last
    // entry the manual id. An empty list is skipped (logged).
    BOOL LoadProfiles();
    // The working preset's manual values of one effect into its manual entry
    // and file; TRUE with nothing done for a factory id or another type.
    BOOL SaveManualProfile(int type);
    // The types 0, 2, 1, 3, 4, 5 in that order.
    void SaveAllManualProfiles();
    // The last entry of the type's list to its .manual file.
    BOOL WriteManualFile(int type);

    int FindHPProfile(int id) const { return m_lists.Find(TIVEO_EFFECT_HP, id); }
    int FindLPProfile(int id) const { return m_lists.Find(TIVEO_EFFECT_LP, id); }
    int FindCompressorProfile(int id) const { return m_lists.Find(TIVEO_EFFECT_COMPRESSOR, id); }
    int FindDynamicBoostProfile(int id) const { return m_lists.Find(TIVEO_EFFECT_DYNAMIC_BOOST, id); }
    int FindEQProfile(int id) const { return m_lists.Find(TIVEO_EFFECT_EQ, id); }
    int FindReverbProfile(int id) const { return m_lists.Find(TIVEO_EFFECT_REVERB, id); }

    TiveoProfileLists m_lists;

private:
    CTiveoProfileStore() = default;
};
