// Binding of the Vista endpoint library loaded at run time, the karaoke
// recording-endpoint records and the remembered endpoint names, plus the
// driver-version flag, the hook-monitor starter and the GUID text form.
#pragma once

#include <afxwin.h>

#include <vdeck/RarezE8.h>

#include <vector>

class CVDeckFunc {
public:
    // The library module, loading it on first use on Vista and later; NULL
    // on older systems, when it is missing, and after Unload for good.
    static HMODULE EnsureLoaded();
    static HMODULE LoadLibraryAndBind();
    // Closes the cached render endpoint and frees the library.
    static void Unload();
    // The card's render endpoint (speakers that are not a converter).
    static VDECKHANDLE GetDefaultDeviceHandle();

    // Each forwards to the export of the same name; 0 when the library or
    // the export is missing.
    static int s_VistaGetNumberAudioDevices(int flow, int* count, const char* text);
    static int s_VistaGetAudioDeviceHandleByIndex(VDECKHANDLE* handle, int flow, int index, const char* text);
    static int s_VistaQueryAudioDeviceInfo(VDECKHANDLE handle, int info, void* buffer);
    static int s_VistaGetDefaultAudioDeviceHandle(VDECKHANDLE* handle, int flow);
    static int s_VistaCloseAudioDeviceHandle(VDECKHANDLE* handle);
    static int s_VistaSetDefaultAudioDevice(VDECKHANDLE handle);
    static int s_VistaIsConverterDevice(VDECKHANDLE handle);
    static int s_VistaSetSpeakerChannel(VDECKHANDLE handle, int set, int* channel);
    static int s_VistaSetMasterVolumeScalar(VDECKHANDLE handle, int set, float* level);
    static int s_VistaSetMasterVolumeMute(VDECKHANDLE handle, int set, BOOL* mute);
    static int s_VistaSetAudioMonitor(VDECKHANDLE handle, int set, BOOL* monitor);
    static int s_VistaSetAudioCallback(VDECKHANDLE handle);
    static int s_VistaAddAudioCallback(VDECKHANDLE handle);
    static int s_VistaDeleteAudioCallback(VDECKHANDLE handle);
    static int s_VistaGetUnitCount(VDECKHANDLE handle, int kind, int* count);
    static int s_VistaGetUnitName(VDECKHANDLE handle, int kind, int index, char* name, int* value);
    static int s_VistaSetUnitEnable(VDECKHANDLE handle, int kind, int set, int index, BOOL* enable);
    static int s_VistaSetAudioCallbackMsg(HWND window);
};

// The card's recording endpoints for karaoke (capture flow), found once.
class CVistaKaraoakeFunc {
public:
    static const int kMaxDevices = 30;
    struct Record {
        int index = -1;  // into the endpoint table
        GUID guid{};
    };

    static CVistaKaraoakeFunc* GetInstance();
    static void DeleteInstance();

    BOOL IsMicrophoneDefault();
    BOOL IsStereoMixDefault();
    int QueryMicVolume(float* level);
    int SetMicAsDefault();
    int SetStereoMixAsDefault();
    BOOL FindDefaultDeviceIndex(int* index);
    void* GetCallbackTarget() const { return m_pCallbackTarget; }
    void SetCallbackTarget(void* target) { m_pCallbackTarget = target; }

    Record m_microphone, m_frontMicrophone, m_stereoMix, m_aux, m_lineIn;
    int m_nDeviceCount = 0;
    VDECKHANDLE m_handles[kMaxDevices] = {};
    DWORD m_types[kMaxDevices] = {};
    GUID m_guids[kMaxDevices] = {};
    // The last microphone-effect enable the device accepted; the mixer page
    // reads it back here.
    int m_nMicEffectEnable = 0;

private:
    CVistaKaraoakeFunc() = default;
    ~CVistaKaraoakeFunc();
    void CreateVDeckDevHandleRecord();
    BOOL GetDefaultCaptureGuid(GUID* guid);

    void* m_pCallbackTarget = nullptr;
};

// Recording-endpoint names remembered by endpoint GUID in [vista-device].
class CVistaRecordFunc {
public:
    struct DeviceList {
        int count = 0;
        std::vector<GUID> guids;
        std::vector<CString> names;
    };

    void SetIniFilePath(const CString& path) { m_strIniPath = path; }
    void LoadDeviceNames();
    BOOL SetDeviceList(const GUID* guids, const CString* names, int count);
    BOOL SaveRecordDeviceNames();
    BOOL FindDeviceName(const GUID& guid, CString& name) const;
    BOOL IsFirstRun() const { return m_bFirstRun; }

private:
    CString m_strIniPath;
    BOOL m_bFirstRun = TRUE;
    DeviceList m_record;
    DeviceList m_playback;
};

// [driver] VerFromInf of the configuration INI, 1 by default.
int ReadVerFromInf();
// Starts the hook monitor from the Windows system folder unless its window
// is there.
void StartHookWardenIfAbsent();
CString GuidToString(const GUID& guid);
// Reads a GUID with or without braces; the null GUID when unreadable.
GUID StringToGuid(const CString& text);
