// The karaoke files on disk: their folders and names, and the scrambled
// .preset, .manual and .profile files. Saves write a copy, flush it and
// rename it over the file, so a stopped save leaves the old file whole.
#pragma once

#include <afx.h>

class CTiveoData;
class CTiveoProfileStore;

// The user's data folder ("...\<vendor>\Tiveo\"), created once per folder.
CString GetTiveoDataFolder();
// The same folder; the first call for a folder records it in the
// application folder's "TiveoConfig.ini".
CString GetPresetStoreFolder();
// The user's "Manual\" folder under it, created on every call.
CString GetManualFolder();
// The application folder's "Tiveo\": the factory files.
CString GetFactoryTiveoFolder();
CString MakePresetFilePath(const CString& name);
// Paths compare ignoring case, with doubled separators taken as one.
BOOL IsSamePresetPath(const CString& a, const CString& b);

BOOL BuildPresetXml(CString& text, const CTiveoData* pRecord);
BOOL ParsePresetXml(const CString& text, CTiveoData* pRecord);
// Clears the record's "modified" flag once the file is in place.
BOOL SavePresetFile(LPCWSTR path, CTiveoData* pRecord);
// Sets the record's path, then reads the file; the values change only when
// the whole file is good.
BOOL LoadPresetFile(LPCWSTR path, CTiveoData* pRecord);
BOOL WriteScrambledTextFile(LPCWSTR path, const CString& text);
BOOL ReadScrambledTextFile(LPCWSTR path, CString* pText);
BOOL ReadProfileFile(LPCWSTR path, CTiveoProfileStore* pStore);

// Called between the flushed copy and its rename; a FALSE stops the save
// there (tests stop a save before its rename).
typedef BOOL (*PFN_TIVEO_BEFORE_REPLACE)(LPCWSTR copy, LPCWSTR target);
void SetTiveoBeforeReplaceHook(PFN_TIVEO_BEFORE_REPLACE pfn);
