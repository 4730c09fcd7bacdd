// Application-mode names, the persisted current mode and the command line's
// Hi-Fi toggle.
#include "AppMode.h"

#include "DriverInstance2.h"
#include "KestroAudioCenter.h"
#include "LxLog.h"

namespace {

const wchar_t kCustomerSection[] = L"CUSTOMER";
const wchar_t kAppModeKey[] = L"APP_MODE";
const wchar_t* const kModeNames[] = {L"MOVIE", L"MUSIC", L"GAME", L"Hi-Fi"};

// What this process found before it turned Hi-Fi on; a process that only
// turns it off found nothing.
int g_nModeBeforeHifi = APP_MODE_NONE;

}  // namespace

CString GetAppModeName(int mode) {
    if (mode < APP_MODE_MOVIE || mode > APP_MODE_HIFI) {
        return CString();
    }
    return kModeNames[mode];
}

void WriteAppModeSetting(int mode) {
    CString value;
    value.Format(L"%d", mode);
    theApp.WriteSetting(kCustomerSection, kAppModeKey, value);
}

BOOL ReadAppModeSetting(int* pMode) {
    wchar_t value[32] = {};
    ::GetPrivateProfileStringW(kCustomerSection, kAppModeKey, L"\x01", value, 32, theApp.m_strIniPath);
    if (value[0] == L'\x01' && value[1] == L'\0') {
        return FALSE;
    }
    *pMode = _wtoi(value);
    return TRUE;
}

CString GetUserParamsPath() {
    return theApp.m_strSettingsPath + L"PARAMS_" + theApp.m_strVendorFolder + L".DAT";
}

void ToggleHiFiModeFromCommandLine() {
    int mode = APP_MODE_NONE;
    ReadAppModeSetting(&mode);
    CDriverInstance2* facade = CDriverInstance2::GetInstance();
    if (mode == APP_MODE_HIFI) {
        WriteAppModeSetting(g_nModeBeforeHifi);
        if (!facade->LoadParamsFile(GetUserParamsPath())) {
            LXLOG(L"[ToggleHiFiModeFromCommandLine] the user's settings did not load\n");
        }
    } else {
        g_nModeBeforeHifi = mode;
        if (!facade->SaveParamsFile(GetUserParamsPath())) {
            LXLOG(L"[ToggleHiFiModeFromCommandLine] the user's settings were not saved\n");
        }
        CString hifi;
        hifi.Format(L"%s\\AppMode\\Hifi.dat", theApp.m_strAppPath.GetString());
        if (!facade->LoadParamsFile(hifi)) {
            LXLOG(L"[ToggleHiFiModeFromCommandLine] %s did not load\n", hifi.GetString());
        }
        WriteAppModeSetting(APP_MODE_HIFI);
    }
    const BOOL bOn = mode != APP_MODE_HIFI;
    if (!IsOSVistaOrLater()) {
        ::PostMessageW(HWND_BROADCAST, ::RegisterWindowMessageW(L"Quorvel HiFi Led Message"), bOn, 0);
    }
    facade->SetHifiMode(bOn);
}
