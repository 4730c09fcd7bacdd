// Self-registration of the server's class under HKEY_CLASSES_ROOT.
#include "com/comreg.h"

#include "com/server.h"

#include <objbase.h>

#include <cstdio>
#include <cstring>

BOOL ClsidToText(REFCLSID clsid, char* text, int cbText) {
    WCHAR wide[40];
    if (StringFromGUID2(clsid, wide, 40) == 0) {
        return FALSE;
    }
    return WideCharToMultiByte(CP_ACP, 0, wide, -1, text, cbText < 39 ? cbText : 39, nullptr, nullptr) != 0;
}

BOOL SetClassesRootKey(const char* key, const char* subKey, const char* value) {
    char path[512];
    if (subKey != nullptr) {
        std::snprintf(path, sizeof(path), "%s\\%s", key, subKey);
    } else {
        std::snprintf(path, sizeof(path), "%s", key);
    }
    HKEY hKey = nullptr;
    if (RegCreateKeyExA(HKEY_CLASSES_ROOT, path, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &hKey,
                        nullptr) != ERROR_SUCCESS) {
        return FALSE;
    }
    LSTATUS status = ERROR_SUCCESS;
    if (value != nullptr) {
        status = RegSetValueExA(hKey, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value),
                                static_cast<DWORD>(std::strlen(value) + 1));
    }
    RegCloseKey(hKey);
    return status == ERROR_SUCCESS;
}

LSTATUS DeleteRegistryTree(HKEY parent, const char* name) {
    HKEY hKey = nullptr;
    LSTATUS status = RegOpenKeyExA(parent, name, 0, KEY_ALL_ACCESS, &hKey);
    if (status != ERROR_SUCCESS) {
        return status;
    }
    for (;;) {
        char child[256];
        DWORD cchChild = sizeof(child);
        if (RegEnumKeyExA(hKey, 0, child, &cchChild, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
            RegCloseKey(hKey);
            return RegDeleteKeyA(parent, name);
        }
        status = DeleteRegistryTree(hKey, child);
        if (status != ERROR_SUCCESS) {
            RegCloseKey(hKey);
            return status;
        }
    }
}

void RegisterComServer(REFCLSID clsid, const char* friendlyName, const char* versionIndependentProgId,
                       const char* progId) {
    char modulePath[512];
    DWORD cch = GetModuleFileNameA(g_hModule, modulePath, sizeof(modulePath));
    if (cch == 0 || cch >= sizeof(modulePath)) {
        return;
    }
    char clsidText[39];
    if (!ClsidToText(clsid, clsidText, sizeof(clsidText))) {
        return;
    }
    char classKey[64];
    std::snprintf(classKey, sizeof(classKey), "CLSID\\%s", clsidText);

    // A failed entry does not stop the others.
    SetClassesRootKey(classKey, nullptr, friendlyName);
    SetClassesRootKey(classKey, "InprocServer32", modulePath);
    SetClassesRootKey(classKey, "ProgID", progId);
    SetClassesRootKey(classKey, "VersionIndependentProgID", versionIndependentProgId);
    SetClassesRootKey(versionIndependentProgId, nullptr, friendlyName);
    SetClassesRootKey(versionIndependentProgId, "CLSID", clsidText);
    SetClassesRootKey(versionIndependentProgId, "CurVer", progId);
    SetClassesRootKey(progId, nullptr, friendlyName);
    SetClassesRootKey(progId, "CLSID", clsidText);
}

void UnregisterComServer(REFCLSID clsid, const char* versionIndependentProgId, const char* progId) {
    char clsidText[39];
    if (ClsidToText(clsid, clsidText, sizeof(clsidText))) {
        char classKey[64];
        std::snprintf(classKey, sizeof(classKey), "CLSID\\%s", clsidText);
        DeleteRegistryTree(HKEY_CLASSES_ROOT, classKey);
    }
    DeleteRegistryTree(HKEY_CLASSES_ROOT, versionIndependentProgId);
    DeleteRegistryTree(HKEY_CLASSES_ROOT, progId);
}
