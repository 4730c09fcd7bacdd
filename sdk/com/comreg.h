// Self-registration of the server's class under HKEY_CLASSES_ROOT.
#pragma once

#include <windows.h>

// The braced text of a class id ("{...}"), at most 39 bytes with its NUL.
BOOL ClsidToText(REFCLSID clsid, char* text, int cbText);

// Creates HKEY_CLASSES_ROOT\key (or key\subKey) and sets its default value
// when one is given. FALSE when the key cannot be created or written.
BOOL SetClassesRootKey(const char* key, const char* subKey, const char* value);

// Deletes parent\name with all its subkeys, deepest first.
LSTATUS DeleteRegistryTree(HKEY parent, const char* name);

void RegisterComServer(REFCLSID clsid, const char* friendlyName, const char* versionIndependentProgId,
                       const char* progId);
void UnregisterComServer(REFCLSID clsid, const char* versionIndependentProgId, const char* progId);
