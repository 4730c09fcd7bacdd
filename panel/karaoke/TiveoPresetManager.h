// The process's karaoke presets: the five master presets that ship with the
// panel (listed first), the user's presets, the selection with the working
// copy every karaoke dialog edits, and the bypass-temporarily switch.
#pragma once

#include <afxwin.h>

#include <memory>
#include <vector>

#include "SystemTray.h"

class CTiveoData;
namespace Gdiplus {
class Image;
}

class CTiveoPresetManager {
public:
    static const int kMaxMasterNames = 10;

    static CTiveoPresetManager* GetInstance();
    static void DestroyInstance();

    // Scans the factory and the user's folders, selects the preset the
    // settings remember (else the first) and makes the driver hold it. With
    // no preset at all there is no selection and the working copy is read
    // from the device.
    BOOL LoadPresets();

    int GetPresetCount() const { return static_cast<int>(m_arrPresets.size()); }
    CTiveoData* GetPreset(int i) const;
    CString GetPresetName(int i) const;
    int GetCurrentIndex() const { return m_nCurrentIndex; }
    CTiveoData* GetCurrentPreset() const { return m_pWorkingPreset.get(); }
    // FALSE for a position outside the list or an empty slot.
    BOOL IsMasterPreset(int i) const;
    int GetMasterPresetCount() const { return m_nMasterCount; }
    // How many master presets the last scan listed (the first entries).
    int GetLoadedMasterCount() const { return m_nLoadedMasterCount; }
    const CString* GetMasterPresetNames() const { return m_strMasterNames; }
    const std::unique_ptr<Gdiplus::Image>* GetMasterPresetIcons() const { return m_pMasterIcons; }
    BOOL IsNameUsed(const CString& name) const;
    BOOL FindPreset(const CString& name, int* pIndex) const;
    // The list takes p.
    BOOL AddPreset(CTiveoData* p);
    // With bDeleteFile the file goes first; when it cannot be deleted the
    // list and the selection stay as they were and the result is FALSE.
    BOOL RemovePreset(int i, BOOL bDeleteFile);
    void SelectPreset(int i);
    BOOL UpdateModifiedFlag();
    // The selected preset takes the working copy's values and is written
    // back to its own file; "modified" is cleared once the file is in place.
    BOOL SaveWorkingToSelected();
    void ClearPresets();
    BOOL IsBypassTemporarily() const { return m_bBypassTemporarily; }
    void SetBypassTemporarily(BOOL bBypass);

private:
    CTiveoPresetManager();
    ~CTiveoPresetManager();
    void ScanFolder(const CString& folder, BOOL bFactory);
    void LoadBypassTemporarily();
    void ReplaceWorkingCopy(const CTiveoData* pSource);
    static int GetTrayMasterPresets(TrayMasterPreset* presets, int maxCount);

    int m_nCurrentIndex = -1;
    std::unique_ptr<CTiveoData> m_pWorkingPreset;
    std::vector<std::unique_ptr<CTiveoData>> m_arrPresets;
    int m_nLoadedMasterCount = 0;
    int m_nMasterCount = 5;
    CString m_strMasterNames[kMaxMasterNames];
    std::unique_ptr<Gdiplus::Image> m_pMasterIcons[kMaxMasterNames];
    BOOL m_bBypassTemporarily = FALSE;
};

// TRUE when name is one of the five master names, in any letter case.
BOOL IsMasterPresetName(const CString& name);
// The characters a preset name, and so its file name, may not hold.
inline constexpr wchar_t kPresetNameForbidden[] = L"\\/:*?\"<>|";
// The name trimmed and cut to its first 20 characters.
CString TrimPresetName(const CString& name);
// A free "<working name>(n)" for saving the working copy as a new preset.
CString MakeUniquePresetName();
BOOL SaveMasterPresetTitle(CTiveoData* p);
