/*
 * Turns an equalizer mode number into a preset name and finds the name in use now.
 * GetCurrentEqName tries the effect page first and the device second, and a mode read from the
 * device goes through GetPresetName. One object, built on first use, serves the process.
 */
#include "SoundEffectInstance.h"

#include "DriverInstance2.h"
#include "KestroAudioCenter.h"

#include <cstdlib>
#include <iterator>
#include <memory>

namespace {

const wchar_t kUserDefine[] = L"USER DEFINE";
const wchar_t* const kPresetNames[] = {L"DEFAULT",   L"BASS", L"DANCE", L"TREBLE", L"OPERA",   L"ROCK",
                                       L"SOFT ROCK", L"JAZZ", L"METAL", L"RAP",    L"CLASSIC", L"HEAVY METAL"};

std::unique_ptr<CSoundEffectInstance> g_pInstance;

}  // namespace

CSoundEffectInstance* CSoundEffectInstance::GetInstance() {
    if (g_pInstance == nullptr) {
        // The constructor is private, out of std::make_unique's reach.
        g_pInstance.reset(new CSoundEffectInstance);
        std::atexit(&CSoundEffectInstance::DestroyInstance);
    }
    return g_pInstance.get();
}

void CSoundEffectInstance::DestroyInstance() {
    g_pInstance.reset();
}

void CSoundEffectInstance::GetUserDefineName(CString* out) const {
    *out = kUserDefine;
}

BOOL CSoundEffectInstance::GetPresetName(int nEqMode, CString* out) const {
    // Mode 4 gives OPERA and mode 11 HEAVY METAL; 12 or -1 takes the user-defined name.
    if (nEqMode >= 0 && nEqMode < static_cast<int>(std::size(kPresetNames)))
        *out = kPresetNames[nEqMode];
    else
        GetUserDefineName(out);
    return TRUE;
}

void CSoundEffectInstance::GetCurrentEqName(CString* out) const {
    CString name;
    if (theApp.GetCurrentAppMode() < 0 && theApp.GetEffectPageEqName(name)) {
        *out = name;
        return;
    }
    // Cleared before the device is asked, so the early return below leaves an empty string, not
    // the caller's old text.
    out->Empty();
    CDriverInstance2* pFacade = CDriverInstance2::GetInstance();
    BOOL bEnable = FALSE;
    int nMode = -1;
    if (!pFacade->GetEQEnable(&bEnable) || !bEnable || !pFacade->GetEQMode(&nMode) || nMode == -1)
        return;
    GetPresetName(nMode, out);
}
