/*
 * Holds the preset list in memory and moves the selected preset between its file, the driver and
 * the working copy that the dialogs edit. LoadPresets fills the list with names and paths and
 * reads values for the preset it starts with; SelectPreset reads another one when it is first
 * chosen. Edits go to the working copy, UpdateModifiedFlag compares it with the selected entry,
 * and SaveWorkingToSelected carries it back. The chosen name and the bypass switch stay in the
 * application's ini file for the next start.
 */
#include "TiveoPresetManager.h"

#include <gdiplus.h>

#include "DrawHelpers.h"
#include "KestroAudioCenter.h"
#include "LxLog.h"
#include "SkinImage.h"
#include "TiveoData.h"
#include "TiveoPresetFile.h"
#include "TiveoSkinFiles.h"

namespace {

CTiveoPresetManager* g_pPresetManager = nullptr;

// The constructor pairs this table with tiveoskinfiles::kMasterIcons by index, so ballad gets the
// first icon. A name moved here must move there too.
const wchar_t* const kMasterNames[] = {L"ballad", L"ballad_Pro", L"Rock", L"Rock_Pro", L"Special"};
const int kPresetNameLimit = 20;

const wchar_t kSection[] = L"Tiveo";
const wchar_t kMasterTitleKey[] = L"Master Preset Title";
const wchar_t kBypassKey[] = L"TIVEO_BYPASS_TEMPORARILY";

}  // namespace

BOOL IsMasterPresetName(const CString& name) {
    for (const wchar_t* master : kMasterNames) {
        if (name.CompareNoCase(master) == 0) {
            return TRUE;
        }
    }
    return FALSE;
}

CString TrimPresetName(const CString& name) {
    CString trimmed = name;
    trimmed.Trim();
    return trimmed.Left(kPresetNameLimit);
}

// The number is tested against the files in the user's folder, not against the list: with a
// working copy named Rock and Rock(1).preset on disk, the result is Rock(2). Without a working
// copy the base is empty and the names start at (1).
CString MakeUniquePresetName() {
    CTiveoData* pWorking = CTiveoPresetManager::GetInstance()->GetCurrentPreset();
    CString base = pWorking ? pWorking->GetName() : CString();
    const CString folder = GetPresetStoreFolder();
    CString name;
    for (int n = 1; n <= 1000; ++n) {
        name.Format(L"%s(%d)", base.GetString(), n);
        CString path;
        path.Format(L"%s\\%s.preset", folder.GetString(), name.GetString());
        if (::GetFileAttributesW(path) == INVALID_FILE_ATTRIBUTES) {
            break;
        }
    }
    return name;
}

// Stores the name that LoadPresets looks up at the next start. SelectPreset passes user presets
// here as well as masters, whatever the key is called.
BOOL SaveMasterPresetTitle(CTiveoData* p) {
    if (p == nullptr) {
        return FALSE;
    }
    WriteIniString(theApp.m_strIniPath, kSection, kMasterTitleKey, p->GetName());
    return TRUE;
}

CTiveoPresetManager* CTiveoPresetManager::GetInstance() {
    if (g_pPresetManager == nullptr) {
        g_pPresetManager = new CTiveoPresetManager;
    }
    return g_pPresetManager;
}

void CTiveoPresetManager::DestroyInstance() {
    delete g_pPresetManager;
    g_pPresetManager = nullptr;
}

CTiveoPresetManager::CTiveoPresetManager() {
    for (int i = 0; i < m_nMasterCount; ++i) {
        m_strMasterNames[i] = kMasterNames[i];
        m_pMasterIcons[i].reset(LoadImageFile(theApp.SkinFilePath(tiveoskinfiles::kMasterIcons[i])));
    }
    CSystemTray::SetMasterPresetSource(&CTiveoPresetManager::GetTrayMasterPresets);
}

CTiveoPresetManager::~CTiveoPresetManager() {
    // Taken back first, so that the tray cannot ask for names and icons that are being destroyed.
    CSystemTray::SetMasterPresetSource(nullptr);
    ClearPresets();
}

// Static so that the tray can hold it as a plain callback. It fills at most maxCount entries: five
// masters and room for three give three. The icons stay owned by the manager and end with it.
int CTiveoPresetManager::GetTrayMasterPresets(TrayMasterPreset* presets, int maxCount) {
    CTiveoPresetManager* self = GetInstance();
    int count = self->m_nMasterCount < maxCount ? self->m_nMasterCount : maxCount;
    for (int i = 0; i < count; ++i) {
        presets[i].name = self->m_strMasterNames[i];
        presets[i].pIcon = self->m_pMasterIcons[i].get();
    }
    return count;
}

// The range check also serves callers that pass m_nCurrentIndex, which is -1 when nothing is
// selected; they get nullptr.
CTiveoData* CTiveoPresetManager::GetPreset(int i) const {
    return (i >= 0 && i < GetPresetCount()) ? m_arrPresets[i].get() : nullptr;
}

CString CTiveoPresetManager::GetPresetName(int i) const {
    CTiveoData* p = GetPreset(i);
    return p ? p->GetName() : CString();
}

BOOL CTiveoPresetManager::IsMasterPreset(int i) const {
    CTiveoData* p = GetPreset(i);
    return p != nullptr && p->m_bMaster;
}

// Looks only at the first m_nLoadedMasterCount entries. A name that only a user preset holds gives
// FALSE; FindPreset searches the whole list.
BOOL CTiveoPresetManager::IsNameUsed(const CString& name) const {
    for (int i = 0; i < m_nLoadedMasterCount && i < GetPresetCount(); ++i) {
        CTiveoData* p = m_arrPresets[i].get();
        if (p != nullptr && p->GetName().CompareNoCase(name) == 0) {
            return TRUE;
        }
    }
    return FALSE;
}

BOOL CTiveoPresetManager::FindPreset(const CString& name, int* pIndex) const {
    CString trimmed = name;
    trimmed.Trim();
    *pIndex = -1;
    const CString path = MakePresetFilePath(trimmed);
    for (int i = 0; i < GetPresetCount(); ++i) {
        CTiveoData* p = m_arrPresets[i].get();
        if (p == nullptr) {
            continue;
        }
        CString filePath = p->GetFilePath();
        filePath.Trim();
        // Either match is enough. The two can differ, since ScanFolder cuts a name to 20
        // characters but keeps the file's full path.
        if (p->GetName().CompareNoCase(trimmed) == 0 || IsSamePresetPath(filePath, path)) {
            *pIndex = i;
            return TRUE;
        }
    }
    return FALSE;
}

BOOL CTiveoPresetManager::AddPreset(CTiveoData* p) {
    if (p == nullptr) {
        return FALSE;
    }
    m_arrPresets.emplace_back(p);
    return TRUE;
}

void CTiveoPresetManager::ClearPresets() {
    m_arrPresets.clear();
    m_nCurrentIndex = -1;
}

// The new copy is complete before it replaces the old one. Pointers from an earlier
// GetCurrentPreset dangle afterwards and must be fetched again.
void CTiveoPresetManager::ReplaceWorkingCopy(const CTiveoData* pSource) {
    auto pWorking = std::make_unique<CTiveoData>();
    if (pSource != nullptr) {
        pWorking->CopyFrom(pSource);
    } else {
        CTiveoData::ReadFromDevice(pWorking.get());
    }
    pWorking->SetModified(FALSE);
    pWorking->ClearStageTouched();
    m_pWorkingPreset = std::move(pWorking);
}

void CTiveoPresetManager::ScanFolder(const CString& folder, BOOL bFactory) {
    CString pattern;
    pattern.Format(L"%s\\*.preset", folder.GetString());
    WIN32_FIND_DATAW found;
    HANDLE h = ::FindFirstFileW(pattern, &found);
    if (h == INVALID_HANDLE_VALUE) {
        return;
    }
    do {
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            continue;
        }
        CString title = found.cFileName;
        title = title.Left(title.ReverseFind(L'.'));
        title.Trim();
        CString name = TrimPresetName(title);
        int existing = -1;
        // A factory file counts only under a master name. FindPreset drops duplicates, so of two
        // files whose names agree in their first 20 characters only the one found first is listed.
        if (title.IsEmpty() || (bFactory && !IsMasterPresetName(name)) || FindPreset(name, &existing)) {
            continue;
        }
        auto p = std::make_unique<CTiveoData>();
        p->SetName(name);
        // Joined without a separator, so folder must end in one.
        p->SetFilePath(folder + found.cFileName);
        p->m_bMaster = bFactory;
        m_arrPresets.push_back(std::move(p));
        if (bFactory) {
            ++m_nLoadedMasterCount;
        }
    } while (::FindNextFileW(h, &found));
    ::FindClose(h);
}

void CTiveoPresetManager::LoadBypassTemporarily() {
    m_bBypassTemporarily = ::GetPrivateProfileIntW(kSection, kBypassKey, 0, theApp.m_strIniPath) != 0;
}

void CTiveoPresetManager::SetBypassTemporarily(BOOL bBypass) {
    // Any non-zero value becomes TRUE, so passing 5 while the switch is on compares equal and
    // writes nothing.
    bBypass = bBypass ? TRUE : FALSE;
    if (bBypass == m_bBypassTemporarily) {
        return;
    }
    m_bBypassTemporarily = bBypass;
    CString value;
    value.Format(L"%d", bBypass);
    WriteIniString(theApp.m_strIniPath, kSection, kBypassKey, value);
}

BOOL CTiveoPresetManager::LoadPresets() {
    ClearPresets();
    LoadBypassTemporarily();
    m_nLoadedMasterCount = 0;
    // The factory folder must come first: IsNameUsed expects the masters at the head of the list,
    // and a master then wins over a user file of the same name.
    ScanFolder(GetFactoryTiveoFolder(), TRUE);
    ScanFolder(GetPresetStoreFolder(), FALSE);

    if (GetPresetCount() == 0) {
        LXLOG(L"CTiveoPresetManager::LoadPresets: no preset; the working copy follows the device\n");
        ReplaceWorkingCopy(nullptr);
        return TRUE;
    }
    wchar_t title[260] = L"";
    ::GetPrivateProfileStringW(kSection, kMasterTitleKey, L"", title, 260, theApp.m_strIniPath);
    int start = 0;
    if (title[0] != L'\0' && !FindPreset(title, &start)) {
        // The miss left -1 in start, which would index before the list.
        start = 0;
    }
    CTiveoData* p = m_arrPresets[start].get();
    // If the remembered preset's file cannot be read, the first preset takes over.
    if (!p->IsLoaded() && !LoadPresetFile(p->GetFilePath(), p) && start != 0) {
        start = 0;
        p = m_arrPresets[0].get();
        if (!p->IsLoaded()) {
            LoadPresetFile(p->GetFilePath(), p);
        }
    }
    p->m_bLoaded = TRUE;
    m_nCurrentIndex = start;

    CTiveoData device;
    CTiveoData::ReadFromDevice(&device);
    if (!p->IsSameAs(&device)) {
        p->ApplyToDevice();
    }
    ReplaceWorkingCopy(p);
    return TRUE;
}

void CTiveoPresetManager::SelectPreset(int i) {
    if (i < 0 || i >= GetPresetCount()) {
        return;
    }
    m_nCurrentIndex = i;
    CTiveoData* p = m_arrPresets[i].get();
    if (p == nullptr) {
        return;
    }
    if (!p->IsLoaded()) {
        LoadPresetFile(p->GetFilePath(), p);
    }
    p->ApplyToDevice();
    ReplaceWorkingCopy(p);
    SaveMasterPresetTitle(p);
}

BOOL CTiveoPresetManager::RemovePreset(int i, BOOL bDeleteFile) {
    if (i < 0 || i >= GetPresetCount()) {
        return FALSE;
    }
    CTiveoData* p = m_arrPresets[i].get();
    if (p != nullptr && bDeleteFile && !::DeleteFileW(p->GetFilePath()) && ::GetLastError() != ERROR_FILE_NOT_FOUND) {
        LXLOG(L"CTiveoPresetManager::RemovePreset: cannot delete %s (%lu)\n", p->GetFilePath().GetString(),
              ::GetLastError());
        return FALSE;
    }
    if (p != nullptr) {
        if (GetPresetCount() > 1) {
            if (i == m_nCurrentIndex) {
                SelectPreset(0);
            } else if (i < m_nCurrentIndex) {
                // The erase below shifts later entries down by one: with entry 4 selected,
                // removing entry 2 leaves the same preset at 3.
                --m_nCurrentIndex;
            }
        } else {
            m_nCurrentIndex = -1;
            // The working copy takes the last preset's values while p still exists; the erase
            // destroys it.
            ReplaceWorkingCopy(p);
        }
    }
    m_arrPresets.erase(m_arrPresets.begin() + i);
    return TRUE;
}

BOOL CTiveoPresetManager::UpdateModifiedFlag() {
    if (m_pWorkingPreset == nullptr) {
        return FALSE;
    }
    CTiveoData* pSelected = GetPreset(m_nCurrentIndex);
    // Without a selection there is nothing to match, so the copy counts as modified.
    BOOL bModified = pSelected == nullptr || !m_pWorkingPreset->IsSameAs(pSelected);
    m_pWorkingPreset->SetModified(bModified);
    return bModified;
}

BOOL CTiveoPresetManager::SaveWorkingToSelected() {
    CTiveoData* pSelected = GetPreset(m_nCurrentIndex);
    if (pSelected == nullptr || m_pWorkingPreset == nullptr || pSelected->m_bMaster) {
        return FALSE;
    }
    CTiveoData saved;
    saved.CopyFrom(pSelected);
    pSelected->CopyFrom(m_pWorkingPreset.get());
    // The entry keeps its own name and file, whatever the working copy carries.
    pSelected->SetFilePath(saved.GetFilePath());
    pSelected->SetName(saved.GetName());
    if (!SavePresetFile(pSelected->GetFilePath(), pSelected)) {
        // A failed save puts the old values back, so the list does not claim values the disk
        // lacks.
        pSelected->CopyFrom(&saved);
        return FALSE;
    }
    m_pWorkingPreset->SetModified(FALSE);
    return TRUE;
}
