// Run as a program Wine reports as Windows XP: calls every endpoint wrapper
// and exits with 1 when the Vista paths are taken, 2 when any wrapper
// answered, 4 when the library got loaded (or-ed together), else 0.
#include "LxLog.h"
#include "VDeckFunc.h"

int main() {
    int result = IsOSVistaOrLater() ? 1 : 0;
    VDECKHANDLE h = nullptr;
    int n = 0;
    float level = 0;
    BOOL flag = FALSE;
    char name[VDECK_NAME_BYTES] = {};
    int answers =
        CVDeckFunc::s_VistaGetNumberAudioDevices(0, &n, "xp") +
        CVDeckFunc::s_VistaGetAudioDeviceHandleByIndex(&h, 0, 0, "xp") +
        CVDeckFunc::s_VistaQueryAudioDeviceInfo(h, 1, &n) + CVDeckFunc::s_VistaGetDefaultAudioDeviceHandle(&h, 0) +
        CVDeckFunc::s_VistaCloseAudioDeviceHandle(&h) + CVDeckFunc::s_VistaSetDefaultAudioDevice(h) +
        CVDeckFunc::s_VistaIsConverterDevice(h) + CVDeckFunc::s_VistaSetSpeakerChannel(h, 0, &n) +
        CVDeckFunc::s_VistaSetMasterVolumeScalar(h, 0, &level) + CVDeckFunc::s_VistaSetMasterVolumeMute(h, 0, &flag) +
        CVDeckFunc::s_VistaSetAudioMonitor(h, 0, &flag) + CVDeckFunc::s_VistaSetAudioCallback(h) +
        CVDeckFunc::s_VistaAddAudioCallback(h) + CVDeckFunc::s_VistaDeleteAudioCallback(h) +
        CVDeckFunc::s_VistaGetUnitCount(h, 1, &n) + CVDeckFunc::s_VistaGetUnitName(h, 1, 0, name, &n) +
        CVDeckFunc::s_VistaSetUnitEnable(h, 1, 0, 0, &flag) + CVDeckFunc::s_VistaSetAudioCallbackMsg(nullptr);
    if (answers != 0 || CVDeckFunc::GetDefaultDeviceHandle() != nullptr)
        result |= 2;
    if (::GetModuleHandleW(L"RarezE8.dll") != nullptr)
        result |= 4;
    return result;
}
